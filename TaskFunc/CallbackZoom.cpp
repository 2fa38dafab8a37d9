/*
 * Decides frame by frame when the camera zooms to bring a measured scale back to its reference.
 * StaticZoomController::run() watches a band around the reference; a measure outside it sets
 * zooming, and from then on each frame goes to AutoZoomController::step() until that returns 0.
 * Camera and hub are reached through a ZoomPort whose empty members are filled at construction, so
 * the steps call them without testing for null.
 */
#include "TaskFunc/CallbackZoom.h"

#include <glog/logging.h>

#include "ProcessOptions.h"
#include "platform/config/ParamStore.h"
#include "platform/util/logtext.h"

ZoomPort completeZoomPort(ZoomPort port) {
  const ZoomPort wired = ProcessOptions<ZoomPort>::get();
  // A member the caller has set wins, then the process's wired one, then the harmless fallback.
  auto fill = [](auto& member, const auto& from, auto fallback) {
    if (member) return;
    if (from)
      member = from;
    else
      member = fallback;
  };
  fill(port.ratio, wired.ratio, [] { return 1.0f; });
  fill(port.maxRatio, wired.maxRatio, [] { return 1.0f; });
  fill(port.setZoomRatio, wired.setZoomRatio, [](int, float, bool) {});
  fill(port.stopZoom, wired.stopZoom, [](bool) {});
  fill(port.autoZoomOn, wired.autoZoomOn, [] { return false; });
  fill(port.refScale, wired.refScale, [] { return 0.35f; });
  fill(port.refSpeed, wired.refSpeed, [] { return int32_t(10); });
  return port;
}

// ---- the stepper ----

AutoZoomController::AutoZoomController(int32_t state, float maxRatio, float third, ZoomPort port)
    : state(state), maxRatio(maxRatio), third(third), port_(completeZoomPort(std::move(port))) {}

int32_t AutoZoomController::step(float scale, float ref, int32_t speed) {
  // Read once, at the first step of any stepper, and shared by them all; a later change of the
  // parameter has no effect.
  static const float threshold = float(singleton_ParamStore()->fetch_single("AutoZoomControl_Threshold", 0.0));
  const float t = threshold;
  helper::LogText line;  // written every frame: the text of the stream, put together cheaply
  line << "scale: " << double(scale) << ", ref: " << double(ref);
  LOG(WARNING) << line.view();

  int32_t next = 0;
  switch (state) {
    // Example with ref 0.35 and t 0.05: holding turns to zooming in below 0.30; zooming in ends
    // once the scale is above 0.30, and a scale above 0.45 reverses it to zooming out without a
    // hold between. State -1 mirrors this.
    case 0: {
      const float d = ref - scale;
      if (d > t) {
        next = 1;
        LOG(WARNING) << "ZOOM 0 -> +1";
      } else if (d < -t) {
        next = -1;
        LOG(WARNING) << "ZOOM 0 -> -1";
      }
      break;
    }
    case 1:
      if (scale > ref + 2.0f * t) {
        next = -1;
        LOG(WARNING) << "ZOOM +1 -> -1";
      } else if (scale > ref - t) {
        next = 0;
        LOG(WARNING) << "ZOOM +1 -> 0";
      } else {
        next = 1;
      }
      break;
    case -1:
      if (scale < ref - 2.0f * t) {
        next = 1;
        LOG(WARNING) << "ZOOM -1 -> +1";
      } else if (scale < ref + t) {
        next = 0;
        LOG(WARNING) << "ZOOM -1 -> 0";
      } else {
        next = -1;
      }
      break;
    default:
      next = 0;
      break;
  }

  const float r = port_.ratio();
  if (next == 0) {
    LOG(WARNING) << "ZOOM STOPPED.";
    port_.stopZoom(false);
    state = 0;
    return 0;
  }
  if (next == 1) {
    // Within 0.02 of the end counts as arrived: with maxRatio 4.0 a ratio of 3.99 sends no command
    // and returns 0, though state stays 1.
    const float tele = maxRatio - 0.02f;
    if (r < tele) {
      LOG(WARNING) << "ZOOM -> TELE";
      port_.setZoomRatio(speed, maxRatio, false);
    }
    state = 1;
    return r <= tele ? 1 : 0;
  }
  if (r > 1.02f) {
    LOG(WARNING) << "ZOOM -> WIDE";
    port_.setZoomRatio(speed, 1.0f, false);
  }
  state = -1;
  return r >= 1.02f ? 1 : 0;
}

// ---- the static controller ----

StaticZoomController::StaticZoomController() : StaticZoomController(completeZoomPort({})) {}

// refScale and refSpeed are called here before the port is completed, so a caller must have set
// both; the default constructor completes its port first.
StaticZoomController::StaticZoomController(const ZoomPort& port)
    : StaticZoomController(port.refScale(), port.refSpeed(), port) {}

StaticZoomController::StaticZoomController(float scale, int32_t speed, ZoomPort port)
    : port_(completeZoomPort(std::move(port))) {
  zooming = false;
  set_zoomscale(scale);
  zoomSpeed.store(speed);
  stepper = std::make_shared<AutoZoomController>(0, port_.maxRatio(), 0.1f, port_);
}

void StaticZoomController::set_zoomscale(float scale) {
  zoomScale.store(scale);
  // The margin is 40 % of the reference but at least 0.15: a reference of 0.35 gives 0.14, raised
  // to 0.15, hence the band 0.20 to 0.50.
  float margin = 0.4f * scale;
  if (double(margin) < 0.15) margin = 0.15f;
  lowerBound.store(scale - margin);
  upperBound.store(scale + margin);
}

int32_t StaticZoomController::run(float scale) {
  if (!port_.autoZoomOn()) return 0;
  const float r = port_.ratio();
  helper::LogText line;  // written every frame: the text of the stream, put together cheaply
  line << "$$$$$$$$$$$$$$$$$$$$$$$ Scale: " << double(scale) << ", Ratio = " << double(r);
  LOG(WARNING) << line.view();
  // The band only starts a zoom. Once started, it goes on inside the band too, so that it ends
  // near the reference and not at the band's edge.
  if (scale < lowerBound.load() || scale > upperBound.load()) {
    if (!zooming) {
      LOG(WARNING) << "ZOOM STARTS ...";
      zooming = true;
    }
  } else if (!zooming) {
    return 0;
  }
  if (stepper->step(scale, zoomScale.load(), zoomSpeed.load()) == 0) {
    zooming = false;
    // step() can return 0 at the end of the zoom range with its state still 1 or -1; the next zoom
    // has to start from hold.
    stepper->state = 0;
  }
  return 0;
}

// ---- the singleton ----

namespace {
// Set once the singleton exists, so that the hub can reach it without creating it.
std::shared_ptr<StaticZoomController> g_zoomController;
}  // namespace

std::shared_ptr<StaticZoomController> singleton_StaticZoomController() {
  static const std::shared_ptr<StaticZoomController> controller = [] {
    LOG(INFO) << "singleton_StaticZoomController ctor";
    auto c = std::make_shared<StaticZoomController>();
    // Published only after construction is complete, so a reader on another thread gets either
    // null or a finished controller.
    std::atomic_store(&g_zoomController, c);
    return c;
  }();
  return controller;
}

std::shared_ptr<StaticZoomController> existing_StaticZoomController() { return std::atomic_load(&g_zoomController); }
