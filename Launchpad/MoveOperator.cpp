// Move pads and the pan history (see MoveOperator.h).

#include "Launchpad/MoveOperator.h"

#include <glog/logging.h>

#include <cmath>

#include "Launchpad/LPadDevices.h"

namespace {

// Runs one gimbal or zoom motion per pad, with speeds from the parameter table. The constructor
// turns its argument into a category and from that decides which single device the pad uses; the
// three phases branch on that choice. Preparation sets the hub byte, sends the command and
// finishes in one call. Play then polls the device status, or the timer for the axis reset, and
// exit stops the device where the motion would not end by itself. The pan history is one record
// per process, written before a move and read by a later axis reset.
int lookup(const char* name) { return LPadParams::Get()->lookup(name); }
// A looked-up speed, negated in 64 bits and saturated, as float.
float neg(int v) { return float(lpad::saturate(-int64_t(v))); }

}  // namespace

std::shared_ptr<PanHistory> PanHistory::Get() {
  static std::shared_ptr<PanHistory> history = std::make_shared<PanHistory>();
  return history;
}

void PanHistory::activate() {
  // The yaw is stored before active is set, so a reader that sees active also gets the new yaw.
  pan = lpad::gimbalStatus().yaw_d;
  LOG(WARNING) << "HISTORY PAN: " << pan.load();
  active = true;
}

MoveOperator::MoveOperator(int argument) {
  switch (argument) {
    case 0: category = MOVE_OBJECT_UP; break;
    case 1: category = MOVE_OBJECT_DOWN; break;
    case 2: category = MOVE_OBJECT_LEFT; break;
    case 3: category = MOVE_OBJECT_RIGHT; break;
    case 4: category = MOVE_OBJECT_UP_LEFT; break;   // the generator passes 4 for 55
    case 5: category = MOVE_OBJECT_UP_RIGHT; break;  // and 5 for 54
    case 8: category = MOVE_OBJECT_CIRCLE_CW; break;
    case 9: category = MOVE_OBJECT_CIRCLE_CCW; break;
    case 10: category = MOVE_OBJECT_IN; break;
    case 11: category = MOVE_OBJECT_OUT; break;
    case 13: category = ZOOM_LP_RESET; break;
    case 14: category = MOVE_INTERNAL; break;
    default: category = GIMBAL_LP_RESET; break;
  }
  const int c = category;
  // Exactly one of the two flags ends up true, and the step results rely on that to hold one
  // device and free the other.
  usesZoom = c == MOVE_OBJECT_IN || c == MOVE_OBJECT_OUT || c == ZOOM_LP_RESET;
  usesGimbal = !usesZoom;
  actions = {usesZoom ? LP_ACTION_ZOOM : LP_ACTION_GIMBAL};
}

int MoveOperator::zoomResetSpeed(float r) {
  if (double(r) < 1.02) return -1;
  // A ratio of 3 gives 2 * 42.55 * 0.5 - 2.06 = 40.49, returned as 40. A ratio of 1.05 comes out
  // negative and gives 0, while 6 gives about 104 and is capped at 100.
  const float s = (r - 1.0f) * 42.55f * 0.5f - 2.06f;
  if (s > 100.0f) return 100;
  if (s < 0.0f) return 0;
  return int(s);
}

LPStep MoveOperator::prepare(const CtrlIn&, CtrlOut*) {
  // The hub is edited before any motion command goes out, so that tracking or auto zoom is already
  // told to let go when the move begins.
  if (usesGimbal) lpad::editHub([](AIStatusStru& b) { b.trackingOff = 1; });
  if (usesZoom) lpad::editHub([](AIStatusStru& b) { b.autoZoom = 0; });
  Gimbal* g = nullptr;
  switch (int(category)) {
    // Up is negative and down positive in the second argument; left is positive and right negative
    // in the third. The slots a move has no speed for get 1000.0f. A name missing from the table
    // gives speed 0.
    case MOVE_OBJECT_UP: Gimbal::Instance()->setSpeed(1000.0f, neg(lookup("MOVE_OBJECT_UP/MOVE_SPD")), 1000.0f); break;
    case MOVE_OBJECT_DOWN: Gimbal::Instance()->setSpeed(1000.0f, float(lookup("MOVE_OBJECT_DOWN/MOVE_SPD")), 1000.0f); break;
    case MOVE_OBJECT_LEFT: Gimbal::Instance()->setSpeed(1000.0f, 1000.0f, float(lookup("MOVE_OBJECT_LEFT/MOVE_SPD"))); break;
    case MOVE_OBJECT_RIGHT: Gimbal::Instance()->setSpeed(1000.0f, 1000.0f, neg(lookup("MOVE_OBJECT_RIGHT/MOVE_SPD"))); break;
    case MOVE_OBJECT_UP_RIGHT:
      Gimbal::Instance()->setSpeed(1000.0f, neg(lookup("MOVE_OBJECT_UP_RIGHT/MOVE_SPD_Y")),
                                   neg(lookup("MOVE_OBJECT_UP_RIGHT/MOVE_SPD_X")));
      break;
    case MOVE_OBJECT_UP_LEFT:
      Gimbal::Instance()->setSpeed(1000.0f, neg(lookup("MOVE_OBJECT_UP_LEFT/MOVE_SPD_Y")),
                                   float(lookup("MOVE_OBJECT_UP_LEFT/MOVE_SPD_X")));
      break;
    case MOVE_OBJECT_CIRCLE_CW: Gimbal::Instance()->setSpeed(neg(lookup("MOVE_OBJECT_CIRCLE_CW/MOVE_SPD")), 1000.0f, 1000.0f); break;
    case MOVE_OBJECT_CIRCLE_CCW: Gimbal::Instance()->setSpeed(float(lookup("MOVE_OBJECT_CIRCLE_CCW/MOVE_SPD")), 1000.0f, 1000.0f); break;
    case MOVE_OBJECT_IN: {
      const int z = lookup("MOVE_OBJECT_IN/ZOOM_SPD");
      Camera::Instance()->setHybridZoomRatio(z, lpad::cameraMaxRatio(), false);
      break;
    }
    case MOVE_OBJECT_OUT: Camera::Instance()->setHybridZoomRatio(lookup("MOVE_OBJECT_OUT/ZOOM_SPD"), 1.0f, false); break;
    case ZOOM_LP_RESET: {
      // Below 1.02 the zoom is at 1x already: a speed of -1 would go out as 0xFFFF, which the
      // camera's zoom command does not take.
      const int speed = zoomResetSpeed(lpad::cameraRatio());
      if (speed >= 0) Camera::Instance()->setHybridZoomRatio(speed, 1.0f, false);
      break;
    }
    case MOVE_INTERNAL: break;
    default: {
      resetMs = lookup("GIMBAL_LP_RESET/AXIS_RESET_MS");
      g = Gimbal::Instance();
      // The rest attitude depends on the view: any non-zero view returns to a roll of 90 degrees,
      // view 0 to 0.
      const float roll = g->status().view != 0 ? 90.0f : 0.0f;
      float yaw = 1000.0f;
      std::shared_ptr<PanHistory> history = PanHistory::Get();
      // Without a remembered pan the yaw argument stays at 1000.0f; with one, the reset turns back
      // to that yaw.
      if (history->active) {
        yaw = history->pan;
        LOG(WARNING) << "BACK PAN: " << yaw;
      }
      g->setTimeEulerDegree(roll, 0.0f, yaw, resetMs, resetMs, resetMs, 0, 0, 0);
      break;
    }
  }
  active = true;
  // Restarted after the command was sent, so the axis reset's wait in play counts from the start
  // of the motion.
  timer->restart();
  started = true;
  // The pad's own device is reported busy and the other one free: a zoom move returns {false,
  // true, true}.
  return lpad::step(!usesZoom, !usesGimbal, true);
}

LPStep MoveOperator::play(const CtrlIn&, CtrlOut*) {
  const int c = category;
  if (usesZoom) {
    const CameraZoomStatus z = Camera::Instance()->getZoomStatus();
    if (c == MOVE_OBJECT_IN) {
      // The margin lets a reading just short of the end count as arrived: with a range of 10 the
      // move ends from 9.98 on. Until then the command is sent again in each frame.
      if (double(z.ratio) >= double(z.ratioRange) - 0.02) return lpad::step(false, true, true);
      Camera::Instance()->setHybridZoomRatio(lookup("MOVE_OBJECT_IN/ZOOM_SPD"), z.ratioRange, false);
      return lpad::step(false, true, false);
    }
    // Zoom out and zoom reset both end here, once the ratio is 1.02 or lower.
    if (z.ratio > 1.02f) {
      Camera::Instance()->setHybridZoomRatio(lookup("MOVE_OBJECT_OUT/ZOOM_SPD"), 1.0f, false);
      return lpad::step(false, true, false);
    }
    return lpad::step(false, true, true);
  }
  // Does not finish by itself; the phase has to be ended from outside.
  if (c == MOVE_INTERNAL) return lpad::step(true, false, false);
  // Waits a tenth longer than the commanded time: a resetMs of 1000 finishes after 1100 ms.
  if (c == GIMBAL_LP_RESET) return lpad::step(true, false, double(timer->elapsed_ms()) > double(resetMs) * 1.1);
  const GimbalStatus s = lpad::gimbalStatus();
  bool finished = false;
  switch (c) {
    case MOVE_OBJECT_UP:
    case MOVE_OBJECT_UP_RIGHT:
    // Needs both the angle and near standstill, so passing the limit at speed does not count: a
    // pitch of -46 at speed 5 goes on, at speed 0.4 it ends. The diagonal moves are judged by
    // pitch alone.
    case MOVE_OBJECT_UP_LEFT: finished = s.pitch_d < -45.0f && std::fabs(s.pitch_v) < 1.0f; break;
    case MOVE_OBJECT_DOWN: finished = s.pitch_d > 40.0f && std::fabs(s.pitch_v) < 1.0f; break;
    case MOVE_OBJECT_CIRCLE_CW:
    // Either sign of roll counts, so one test serves both turning directions.
    case MOVE_OBJECT_CIRCLE_CCW: finished = (s.roll_d > 120.0f || s.roll_d < -120.0f) && std::fabs(s.roll_v) < 1.0f; break;
    default: break;  // 52, 53: until the executor ends them
  }
  return lpad::step(true, false, finished);
}

LPStep MoveOperator::exit(const CtrlIn&, CtrlOut*) {
  // A pad that was never prepared has moved nothing, so no stop is sent that could cut off someone
  // else's motion.
  if (started) {
    if (usesGimbal) {
      if (category == MOVE_INTERNAL) {
        // The internal move sends no stop; it clears the tracking suspension and sets the pan and
        // pitch bytes in the same edit.
        lpad::editHub([](AIStatusStru& b) {
          b.trackingOff = 0;
          b.pan = 1;
          b.pitch = 1;
        });
      } else if (category != GIMBAL_LP_RESET) {
        // The axis reset is left out because its command carries its own duration, while a
        // constant speed needs an explicit stop.
        Gimbal::Instance()->stop();
      }
    }
    if (usesZoom) Camera::Instance()->stopZoom(false);
  }
  return lpad::step(!usesZoom, !usesGimbal, true);
}
