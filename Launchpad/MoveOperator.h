#pragma once
// The object and axis moves (categories 50 to 59, 80, 81 and the internal 91): each starts
// one motion in its preparation (a constant gimbal speed on one or two axes, a zoom run to an
// end of the range, or a timed return to the rest attitude), watches the gimbal or camera
// status until the motion has reached its end, and stops the device in its exit. Gimbal moves
// suspend tracking (block byte 2) and zoom moves switch auto zoom off (byte 22); both are left
// so, a hand-over to the user (91 excepted).
//
// PanHistory remembers the gimbal's yaw before a sideways move (the executor activates it
// before the preparation of 52 to 55), so that the axis reset (80) can turn back to it.

#include <atomic>
#include <memory>

#include "Launchpad/LPadBase.h"

class PanHistory {
 public:
  static std::shared_ptr<PanHistory> Get();
  // Remembers the gimbal's current yaw; logs "HISTORY PAN: ".
  void activate();

  std::atomic<float> pan{0.0f};
  std::atomic<bool> active{false};
};

class MoveOperator : public LPadBase {
 public:
  // 0..3 -> 50..53, 4 -> 55, 5 -> 54, 8, 9 -> 56, 57, 10, 11 -> 58, 59, 13 -> 81, 14 -> 91,
  // anything else -> 80.
  explicit MoveOperator(int argument);
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  // Zoom speed of the zoom reset (81) from the current ratio: -1 (nothing to do) below 1.02.
  static int zoomResetSpeed(float ratio);

  int32_t resetMs = 1000;
  bool usesGimbal = false;
  bool usesZoom = false;
};
