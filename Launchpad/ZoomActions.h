#pragma once
// The pads that drive only the camera zoom and leave the gimbal free: zoom in, out or back to
// 1x once (categories 0, 1, 3), zoom in and out in a cycle (2), and hold a fixed framing scale
// with the auto-zoom stepper (7, 8, 9). Built by the generator, stepped by the executor.

#include <memory>

#include "Launchpad/LPadBase.h"

class LPUSZoomInOrOutOnce : public LPadBase {
 public:
  // Direction +1 zooms in (category 0), -1 out (category 1), 0 back to 1x (category 3); any
  // other direction prepares as 0 does and shows as category 3.
  explicit LPUSZoomInOrOutOnce(int direction);
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  int step = 0;
  int duration_ms = 5000;
  int speed = 0;  // -1: no command
  int direction = 0;
};

class LPUSZoomInOutCycle : public LPadBase {
 public:
  LPUSZoomInOutCycle();
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  int speed = 100;
  float start_ratio = 1.0f;
  int step = 255;
  float target_ratio = 3.5f;
  int direction = 0;
};

class FixedZoomController : public LPadBase {
 public:
  // scale 7 -> category 7, 10 -> 8, anything else -> 9. The stepper takes the zoom port the
  // wiring place set (LaunchpadOptions).
  explicit FixedZoomController(int scale);
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  // The tuning parameter that holds the reference scale of this pad.
  const char* scaleName() const;

  std::shared_ptr<AutoZoomController> autozoom;
  int scale;
};
