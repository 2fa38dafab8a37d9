// Roll pads (see RollActions.h).

#include "Launchpad/RollActions.h"

#include "Launchpad/LPadDevices.h"

namespace {

// Roll to angle a in t milliseconds; pitch and yaw left alone.
void rollTo(int64_t a, int t) { Gimbal::Instance()->setTimeEulerDegree(float(lpad::saturate(a)), 1000.0f, 1000.0f, t, 0, 0, 0, 0, 0); }

// The amplitude on an upright camera is measured from 90; 136 and more become 134.
int upright(int angle, bool horizontal) {
  // The sum is made in 64 bits, so adding 90 to an angle near the int limit cannot overflow. An
  // amplitude of 30 stays 30 on a horizontal camera and becomes 120 on an upright one.
  int64_t a = angle;
  if (!horizontal) a += 90;
  // The cap applies to both views: 135 passes unchanged, while an upright 50 gives 140 and so 134.
  // There is no lower limit here.
  if (a >= 136) a = 134;
  return lpad::saturate(a);
}

// The swing's target on the side away from +angle.
int64_t otherSide(int angle, bool horizontal) { return horizontal ? -int64_t(angle) : 180 - int64_t(angle); }

}  // namespace

// ---- once ----

LPRollRotationLOrROnce::LPRollRotationLOrROnce(int direction_) {
  direction = direction_;
  category = direction == -1 ? ROLL_ROTATE_R_ONCE : ROLL_ROTATE_L_ONCE;
  actions = {LP_ACTION_GIMBAL};
}

// Sends the whole roll as one timed speed command; play then only watches the clock, and exit
// stops the axis.
LPStep LPRollRotationLOrROnce::prepare(const CtrlIn&, CtrlOut*) {
  const std::shared_ptr<LPadParams> params = LPadParams::Get();
  if (direction == 1) {
    duration_ms = params->lookup("ROLL_ROTATE_L_ONCE/ROLL_ROTATE_MS");
    angle = params->lookup("ROLL_ROTATE_L_ONCE/ROLL_ROTATE_ANGLE");
  } else if (direction == -1) {
    duration_ms = params->lookup("ROLL_ROTATE_R_ONCE/ROLL_ROTATE_MS");
    // The right roll is the same movement with a negative angle, so a parameter of 90 gives -90.
    // Negating in 64 bits matters because the negative of the lowest int does not fit an int.
    angle = lpad::saturate(-int64_t(params->lookup("ROLL_ROTATE_R_ONCE/ROLL_ROTATE_ANGLE")));
  }
  // The speed is the angle over the whole seconds of the time; below one second there is no
  // speed to send, and the play is still timed for duration_ms.
  const int seconds = duration_ms / 1000;
  // The test also keeps the division below from dividing by zero.
  if (seconds > 0) {
    // Integer division drops the fraction: 90 degrees in 2000 ms gives 45 degrees a second, 100
    // degrees in 3000 ms gives 33.
    float speed = float(angle / seconds);
    if (speed > 179.0f) speed = 179.0f;
    Gimbal::Instance()->setSpeedTime(speed, 200.0f, 200.0f, duration_ms, 0, 0);
  }
  active = true;
  timer->restart();
  started = true;
  return lpad::step(true, false, true);
}

// Sends nothing. The last flag turns true once the time has passed, whatever angle the gimbal has
// reached.
LPStep LPRollRotationLOrROnce::play(const CtrlIn&, CtrlOut*) {
  return lpad::step(true, false, timer->elapsed_ms() > float(duration_ms));
}

LPStep LPRollRotationLOrROnce::exit(const CtrlIn&, CtrlOut*) {
  // The pad can be left before its time is up, so the axis is stopped explicitly. Without a prior
  // prepare no command of this pad is running, and nothing is sent.
  if (started) Gimbal::Instance()->setSpeed(0.0f, 1000.0f, 1000.0f);
  active = false;
  timer->restart();
  return lpad::step(true, false, true);
}

// ---- cycle ----

LPRollRotationLRCycle::LPRollRotationLRCycle() {
  category = ROLL_ROTATE_LR_CYCLE;
  actions = {LP_ACTION_GIMBAL};
}

LPStep LPRollRotationLRCycle::prepare(const CtrlIn&, CtrlOut*) {
  const std::shared_ptr<LPadParams> params = LPadParams::Get();
  duration_ms = params->lookup("ROLL_ROTATE_LR_CYCLE/ROLL_ROTATE_MS");
  angle = params->lookup("ROLL_ROTATE_LR_CYCLE/ROLL_ROTATE_ANGLE");
  // The view is kept for the whole swing, so both end points are computed for the same camera
  // position even if the view byte changes meanwhile.
  horizontal = lpad::gimbalView() == 0;
  direction = horizontal ? 1 : -1;
  angle = upright(angle, horizontal);
  // One cycle is two legs, so each leg gets half of the time.
  rollTo(angle, duration_ms / 2);
  active = true;
  timer->restart();
  started = true;
  return lpad::step(true, false, true);
}

// Turns by time, not by measured angle, and sends a roll command only at a turn. The timer
// restarts there, so each leg is timed from its own command.
LPStep LPRollRotationLRCycle::play(const CtrlIn&, CtrlOut*) {
  const int half = duration_ms / 2;
  if (timer->elapsed_ms() > float(half)) {
    direction = -direction;
    timer->restart();
    // An amplitude of 30 swings between 30 and -30 on a horizontal camera. Upright, the stored
    // angle is 120 and the other side is 180 - 120 = 60.
    rollTo(direction == 1 ? int64_t(angle) : otherSide(angle, horizontal), half);
  }
  // The cycle never reports itself finished; it lasts until the pad is taken out of play.
  return lpad::step(true, false, false);
}

LPStep LPRollRotationLRCycle::exit(const CtrlIn&, CtrlOut*) {
  if (started) {
    const uint8_t view = lpad::gimbalView();
    rollTo(view >= 1 && view <= 254 ? 90 : 0, 1000);
  }
  active = false;
  timer->restart();
  return lpad::step(true, false, true);
}

// ---- zoom and roll ----

ZoomAndRollRatate::ZoomAndRollRatate() {
  category = ZOOM_AND_ROLL_ROTATE;
  actions = {LP_ACTION_ZOOM, LP_ACTION_GIMBAL};
}

LPStep ZoomAndRollRatate::prepare(const CtrlIn&, CtrlOut*) {
  const std::shared_ptr<LPadParams> params = LPadParams::Get();
  duration_ms = params->lookup("ZOOM_AND_ROLL_ROTATE/ZOOM_ROLL_MS");
  angle = params->lookup("ZOOM_AND_ROLL_ROTATE/ZOOM_ROLL_ANGLE");
  step = params->lookup("ZOOM_AND_ROLL_ROTATE/ZOOM_ROLL_STEP");
  // A step of 100 gives a ratio of 1.98, and 255 gives about 3.5.
  target_ratio = 1.0f + float(step) * 0.0098f;
  start_ratio = lpad::cameraRatio();
  horizontal = lpad::gimbalView() == 0;
  angle = upright(angle, horizontal);
  speed = 20;
  // The first zoom leg depends on where the camera stands: with a target of 1.98 it zooms in from
  // 1x, but goes out to 1x first from 2.5x.
  if (target_ratio > start_ratio) {
    zoom_direction = 1;
    Camera::Instance()->setHybridZoomRatio(20, target_ratio, false);
  } else {
    zoom_direction = -1;
    Camera::Instance()->setHybridZoomRatio(20, 1.0f, false);
  }
  active = true;
  timer->restart();
  rollTo(angle, duration_ms / 2);
  started = true;
  return lpad::step(false, false, true);
}

// Zoom and roll share one timer and turn together every half period, whether or not the zoom has
// arrived. Between turns the zoom command is repeated on each call, while the roll command is sent
// only at the turn.
LPStep ZoomAndRollRatate::play(const CtrlIn&, CtrlOut*) {
  const int half = duration_ms / 2;
  const bool turn = timer->elapsed_ms() > float(half);
  if (zoom_direction == 1) {
    if (turn) {
      zoom_direction = -1;
      timer->restart();
      Camera::Instance()->setHybridZoomRatio(speed, 1.0f, false);
      rollTo(otherSide(angle, horizontal), half);
    } else {
      Camera::Instance()->setHybridZoomRatio(speed, 3.5f, false);
    }
  } else {
    if (turn) {
      zoom_direction = -zoom_direction;
      timer->restart();
      Camera::Instance()->setHybridZoomRatio(speed, 3.5f, false);
      rollTo(angle, half);
    } else {
      Camera::Instance()->setHybridZoomRatio(speed, 1.0f, false);
    }
  }
  return lpad::step(false, false, false);
}

LPStep ZoomAndRollRatate::exit(const CtrlIn&, CtrlOut*) {
  if (started) {
    // The speed is the one prepare stored; before that it is 0, another reason for the started
    // test.
    Camera::Instance()->setHybridZoomRatio(speed, 1.0f, false);
    rollTo(lpad::gimbalView() != 0 ? 90 : 0, 1000);
  }
  return lpad::step(false, false, true);
}
