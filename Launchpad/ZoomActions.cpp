// Zoom pads (see ZoomActions.h).

#include "Launchpad/ZoomActions.h"

#include <algorithm>
#include <cmath>

#include "Launchpad/LPadDevices.h"
#include "platform/config/ParamStore.h"

namespace {

// The present zoom in steps of 0.01 above 1x, on 0..255.
int currentSteps() {
  // A ratio of 2.5 is 150 steps; 3.55 and more is held at 255.
  const float steps = (lpad::cameraRatio() - 1.0f) * 100.0f;
  // Written as a negated test so that a NaN ratio also ends here; converting NaN to int would be
  // undefined.
  if (!(steps > 0.0f)) return 0;
  if (steps >= 255.0f) return 255;
  return int(steps);
}

}  // namespace

// ---- once ----

LPUSZoomInOrOutOnce::LPUSZoomInOrOutOnce(int direction_) {
  direction = direction_;
  category = direction == 1 ? US_ZOOM_IN_ONCE : direction == -1 ? US_ZOOM_OUT_ONCE : US_ZOOM_RESET;
  actions = {LP_ACTION_ZOOM};
}

// Works out a target in zoom steps and the speed to cover the distance in the set time, then sends
// a single command. Play only waits for the time to pass.
LPStep LPUSZoomInOrOutOnce::prepare(const CtrlIn&, CtrlOut*) {
  const std::shared_ptr<LPadParams> params = LPadParams::Get();
  // Kept in 64 bits so that adding or subtracting a large step parameter cannot overflow before
  // the limits below apply.
  const int64_t cur = currentSteps();
  int64_t target = 0;
  if (direction == 1) {
    duration_ms = params->lookup("US_ZOOM_IN_ONCE/ZOOM_MS");
    step = params->lookup("US_ZOOM_IN_ONCE/ZOOM_STEP");
    speed = get_vpeak_speed(step, duration_ms);
    // From 200 steps, a step of 100 is held at 255, a ratio of 3.55. The speed above still comes
    // from the full step, not from the shortened distance.
    target = std::min<int64_t>(cur + step, 255);
  } else if (direction == -1) {
    duration_ms = params->lookup("US_ZOOM_OUT_ONCE/ZOOM_MS");
    step = params->lookup("US_ZOOM_OUT_ONCE/ZOOM_STEP");
    speed = get_vpeak_speed(step, duration_ms);
    target = std::max<int64_t>(cur - step, 0);
  } else {
    duration_ms = params->lookup("US_ZOOM_RESET/ZOOM_MS");
    // A reset has no step parameter: the distance is the whole present zoom, 150 steps when the
    // camera is at 2.5x.
    speed = get_vpeak_speed(int(cur), duration_ms);
    target = 0;
  }
  active = true;
  timer->restart();
  // A negative speed means there is nothing to send, yet the pad still runs for its full time.
  // Otherwise a target of 150 becomes a ratio of 2.5.
  if (speed >= 0) Camera::Instance()->setHybridZoomRatio(speed, 1.0f + float(lpad::saturate(target)) * 0.01f, false);
  started = true;
  return lpad::step(false, true, true);
}

LPStep LPUSZoomInOrOutOnce::play(const CtrlIn&, CtrlOut*) {
  return lpad::step(false, true, timer->elapsed_ms() > float(duration_ms));
}

LPStep LPUSZoomInOrOutOnce::exit(const CtrlIn&, CtrlOut*) {
  // Sends a stop rather than a ratio, so the zoom is not taken back to where it was before the
  // pad.
  if (started) Camera::Instance()->stopZoom(false);
  return lpad::step(false, true, true);
}

// ---- cycle ----

LPUSZoomInOutCycle::LPUSZoomInOutCycle() {
  category = US_ZOOM_IN_OUT_CYCLE;
  actions = {LP_ACTION_ZOOM};
}

LPStep LPUSZoomInOutCycle::prepare(const CtrlIn&, CtrlOut*) {
  start_ratio = lpad::cameraRatio();
  step = LPadParams::Get()->lookup("US_ZOOM_IN_OUT_CYCLE/ZOOM_STEP");
  speed = 20;
  // A step of 255 gives 3.499, and 100 gives 1.98.
  target_ratio = 1.0f + float(step) * 0.0098f;
  // Already at or beyond the target, the cycle begins with the way out to 1x.
  if (target_ratio > start_ratio) {
    direction = 1;
    Camera::Instance()->setHybridZoomRatio(20, target_ratio, false);
  } else {
    direction = -1;
    Camera::Instance()->setHybridZoomRatio(20, 1.0f, false);
  }
  active = true;
  timer->restart();
  started = true;
  return lpad::step(false, true, true);
}

// Turns on the measured ratio, not on a timer, so the length of a leg depends on how fast the
// camera really zooms. The command is repeated on every call, not only at a turn.
LPStep LPUSZoomInOutCycle::play(const CtrlIn&, CtrlOut*) {
  const float r = lpad::cameraRatio();
  float ratio;
  if (direction == 1) {
    // The margin of 0.02 lets the turn happen when the camera settles just short of the target:
    // for 3.499 it comes at 3.479. The way out has the same margin above 1x.
    if (r >= target_ratio - 0.02f) {
      direction = -1;
      ratio = 1.0f;
    } else {
      ratio = target_ratio;
    }
  } else {
    if (r <= 1.02f) {
      direction = -direction;
      ratio = target_ratio;
    } else {
      ratio = 1.0f;
    }
  }
  Camera::Instance()->setHybridZoomRatio(speed, ratio, false);
  return lpad::step(false, true, false);
}

LPStep LPUSZoomInOutCycle::exit(const CtrlIn&, CtrlOut*) {
  if (started) Camera::Instance()->setHybridZoomRatio(speed, 1.0f, false);
  return lpad::step(false, true, true);
}

// ---- fixed scale ----

FixedZoomController::FixedZoomController(int s)
    : autozoom(std::make_shared<AutoZoomController>(0, lpad::cameraMaxRatio(), 0.1f, lpad::wiredZoomPort())),
      scale(s) {
  category = s == 7 ? FIXED_ZOOM_7 : s == 10 ? FIXED_ZOOM_10 : FIXED_ZOOM_12;
  actions = {LP_ACTION_ZOOM};
}

const char* FixedZoomController::scaleName() const {
  switch (scale) {
    case 5: return "SCALE_5";
    case 7: return "SCALE_7";
    case 12: return "SCALE_12";
    // Serves 10 and every scale not listed above.
    default: return "SCALE_10";
  }
}

// Sends no zoom command; the work starts with the first play that has a live target.
LPStep FixedZoomController::prepare(const CtrlIn&, CtrlOut*) {
  started = true;
  return lpad::step(false, true, true);
}

LPStep FixedZoomController::play(const CtrlIn& in, CtrlOut* out) {
  // Losing the target ends the pad. This is tested before the output pointer, so a null output
  // with no live target also reports finished, while a null output with a live one keeps the pad
  // running without a zoom step.
  if (!lpad::targetAlive(in)) return lpad::step(false, true, true);
  if (lpad::nullOut(out, "FixedZoomController")) return lpad::step(false, true, false);
  const float ref = float(singleton_ParamStore()->fetch_single(scaleName(), 0.0));
  // The scale is taken from the output structure, so it must be filled in before this pad is
  // played.
  autozoom->step(out->scale, ref, 30);
  return lpad::step(false, true, false);
}

LPStep FixedZoomController::exit(const CtrlIn&, CtrlOut*) { return lpad::step(false, true, true); }
