// Framing shots (see LPShot.h).

#include "Launchpad/LPShot.h"

#include <glog/logging.h>

#include <cmath>

#include "Launchpad/LPadDevices.h"
#include "TaskFunc/CallbackCtrl.h"
#include "platform/config/ParamStore.h"

namespace {

// Steps a pad that tilts the gimbal by the error between one edge of the body box and a configured
// height while a zoom stepper runs beside it. The preparation repeats until zoomDone and
// gimbalDone hold in the same frame, then clears both, because the exit reads the same flags as
// its own work still to do. Play either goes on correcting the held edge or, for a scan, ramps a
// tilt until the other edge passes its reference. Preparation and play share yFilter, so play
// carries on from the state the preparation left.
float param(const char* name) { return float(singleton_ParamStore()->fetch_single(name, 0.0)); }

struct ShotRefs {
  float yMinRef, yMaxRef, noise, kp;
};
ShotRefs readRefs() { return {param("SHOT_YMINREF"), param("SHOT_YMAXREF"), param("SHOT_YKLFNOISE"), param("SHOT_YKLFKP")}; }

// The frame carries what a shot reads: a living target with a body box, finite edges, scale
// and dx. Anything else is skipped (no filter update, no command) or ends the phase.
bool bodyKnown(const CtrlIn& in) { return lpad::targetAlive(in) && in.target.bodyRoi; }
// Dereferences the body box and takes a real output record, so bodyKnown and nullOut have to pass
// first; both phases keep that order.
bool frameFinite(const CtrlIn& in, const CtrlOut& out) {
  const BoundBox<float>& b = in.target.bodyRoi->box;
  return std::isfinite(b.ymin) && std::isfinite(b.ymax) && std::isfinite(out.scale) && std::isfinite(out.dx);
}

}  // namespace

float LPShot::shotZoomBound() { return Camera::Instance()->getZoomStatus().reservedRatio1; }

// Kinds 0, 1 and 2 give directions 1, -1 and 11, anything else -11; scan() looks for the two
// values of magnitude 11. The stepper takes the wired zoom port here, and an incomplete port is
// fatal, so wiring must come before the first shot is made.
LPShot::LPShot(int kind)
    : zoomer(std::make_shared<AutoZoomController>(0, shotZoomBound(), 0.1f, lpad::wiredZoomPort())),
      yFilter(std::make_shared<KLFScalar>(KLFScalar{0.0f, 0.01f, 10.0f})),
      direction(kind == 0 ? 1 : kind == 1 ? -1 : kind == 2 ? 11 : -11) {
  category = SHOT_UPPER_BODY + kind;
  actions = {LP_ACTION_ZOOM, LP_ACTION_GIMBAL};
}

float LPShot::verticalStep(bool topEdge, float yMinRef, float yMaxRef, float noise, float kp, float gain,
                           const CtrlIn& in, CtrlOut* out) {
  const BoundBox<float>& b = in.target.bodyRoi->box;
  const float e = topEdge ? b.ymin - yMinRef : b.ymax - yMaxRef;
  const float x = yFilter->update(e, noise);
  float d = 0.0f;
  // Taking the band edge off keeps the output continuous: a filtered error of 0.15 gives 0.10,
  // -0.06 gives -0.01, and anything inside 0.05 gives 0. With kp 2 and gain 0.3 the first becomes
  // a dy of 0.06.
  if (!(std::fabs(x) < 0.05f)) d = x > 0.0f ? x - 0.05f : x + 0.05f;
  out->dy = d * kp * gain;
  // Halves the caller's value in place, so a second call in the same frame would quarter it.
  out->dx = out->dx * 0.5f;
  return e;
}

LPStep LPShot::prepare(const CtrlIn& in, CtrlOut* out) {
  // Read once per process, at the first preparation of any shot; later changes in the store are
  // not picked up.
  static const ShotRefs refs = readRefs();
  static const float scale5 = param("SCALE_5");
  // Losing the body ends the phase, while the two checks below only wait for a better frame. If it
  // was never seen, started is still false and the exit returns at once.
  if (!bodyKnown(in)) return lpad::step(true, true, true);
  if (lpad::nullOut(out, "LPShot prepare")) return lpad::step(false, false, false);
  if (!frameFinite(in, *out)) return lpad::step(false, false, false);

  // Latches: once the stepper reports 0 it is not called again, whereas gimbalDone is judged
  // afresh in each frame.
  if (!zoomDone) zoomDone = zoomer->step(out->scale, scale5 + 0.08f, 30) == 0;
  shotMs = LPadParams::Get()->lookup(direction == 1 || direction == -11 ? "SHOT_UPPER_BODY/SHOT_MS"
                                                                        : "SHOT_LOWER_BODY/SHOT_MS");
  // A scan starts from the edge opposite to the one it ends on, so SCAN_LOWER (-11) lines up the
  // top edge first.
  const bool top = direction == 1 || direction == -11;
  const float e = verticalStep(top, refs.yMinRef, refs.yMaxRef, refs.noise, refs.kp, 0.3f, in, out);
  gimbalDone = std::fabs(double(e)) < 0.05;
  // Set before the preparation is complete, so that one cut short still gets its wind-down in the
  // exit.
  started = true;
  if (!(zoomDone && gimbalDone)) return lpad::step(false, false, false);

  active = true;
  timer->restart();
  zoomer->state = 0;
  zoomDone = gimbalDone = false;
  if (scan()) {
    scanProgress = 0.0f;
    lpad::editHub([this](AIStatusStru& b) {
      // Despite its name, true means the byte was already set by someone else, and the exit must
      // then leave it alone.
      hadTracking = b.trackingOff != 0;
      if (!hadTracking) {
        b.trackingOff = 1;
        setTracking = true;
      }
    });
  }
  return lpad::step(false, false, true);
}

LPStep LPShot::play(const CtrlIn& in, CtrlOut* out) {
  static const ShotRefs refs = readRefs();
  if (!bodyKnown(in)) return lpad::step(true, true, true);
  if (lpad::nullOut(out, "LPShot play")) return lpad::step(false, false, false);
  if (!frameFinite(in, *out)) return lpad::step(false, false, false);

  // A held shot does not finish by itself while the body stays known.
  if (!scan()) {
    verticalStep(direction == 1, refs.yMinRef, refs.yMaxRef, refs.noise, refs.kp, 0.5f, in, out);
    Gimbal::Instance()->setSpeedTime(1000.0f, out->dy, out->dx, 0, 150, 150);
    return lpad::step(false, false, false);
  }
  // Ramps the tilt over about 50 frames: with t at 10, dy has size 0.2 in the first frame, 5 in
  // the 25th and 10 from about the 50th on.
  scanProgress = float(double(scanProgress) + 0.02);
  if (scanProgress > 1.0f) scanProgress = 1.0f;
  const float t = float(scanMs / 1000);
  out->dx = 0.0f;
  out->dy = direction == 11 ? -(t * scanProgress) : t * scanProgress;
  scanMs = LPadParams::Get()->lookup(direction == 11 ? "SCAN_UPPER/SCAN_MS" : "SCAN_LOWER/SCAN_MS");
  const BoundBox<float>& b = in.target.bodyRoi->box;
  const bool finished = direction == 11 ? refs.yMinRef < b.ymin : refs.yMaxRef > b.ymax;
  // Leaves before the gimbal command, so the last frame sends no further tilt.
  if (finished) return lpad::step(false, false, true);
  Gimbal::Instance()->setSpeedTime(1000.0f, out->dy, 0.0f, 0, 150, 150);
  return lpad::step(false, false, false);
}

void LPShot::endTiltAndTracking() {
  if (scan()) {
    // Only a suspension this pad made is lifted: one made by the sleep move or a move pad
    // before the preparation ended stays.
    lpad::editHub([this](AIStatusStru& b) {
      if (setTracking && !hadTracking && b.trackingOff != 0) b.trackingOff = 0;
    });
    setTracking = false;
  }
  if (!gimbalDone) {
    singleton_GimbalController()->decayY(0.25f, 5.0f);
    gimbalDone = true;
  }
}

LPStep LPShot::exit(const CtrlIn&, CtrlOut* out) {
  static const float scale12 = param("SCALE_12");
  if (!started) return lpad::step(true, true, true);
  const bool noOut = lpad::nullOut(out, "LPShot exit");
  bool skipped = noOut;
  if (!noOut) {
    endTiltAndTracking();
    if (!zoomDone) {
      if (std::isfinite(out->scale))
        zoomDone = zoomer->step(out->scale, scale12, 10) == 0;
      else
        skipped = true;
    }
  }
  // One usable frame sets the count back to 0, so only an unbroken run reaches the limit.
  _exitSkips = skipped ? _exitSkips + 1 : 0;
  const bool givenUp = _exitSkips >= kExitSkipLimit;
  if (givenUp) {
    LOG(WARNING) << "LPShot " << category.load() << ": exit ends after " << kExitSkipLimit
                 << " frames in a row without an output record or a finite scale; the zoom stays where it is";
    // Frames without an output record never got to the call above, so the tilt and the tracking
    // byte are settled here; a repeat changes nothing.
    endTiltAndTracking();
  }
  if (!givenUp && !(zoomDone && gimbalDone)) return lpad::step(false, false, false);
  active = false;
  timer->restart();
  return lpad::step(false, false, true);
}
