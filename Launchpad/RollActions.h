#pragma once
// The pads that turn the gimbal's roll axis: roll once to one side (categories 10, 11), swing
// left and right in a cycle (12), and swing while zooming in and out in step (60). Angles are
// degrees; the view byte of the gimbal status tells a horizontal camera (0) from an upright
// one (anything else, 255 included).

#include "Launchpad/LPadBase.h"

class LPRollRotationLOrROnce : public LPadBase {
 public:
  // Direction +1 rolls left (category 10), -1 right (category 11); any other direction keeps
  // the built-in angle and time and shows as category 10.
  explicit LPRollRotationLOrROnce(int direction);
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  int angle = 0;
  int duration_ms = 2000;
  int direction = 0;
};

class LPRollRotationLRCycle : public LPadBase {
 public:
  LPRollRotationLRCycle();
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  int angle = 0;
  int duration_ms = 2000;
  bool horizontal = true;
  int direction = 0;
};

class ZoomAndRollRatate : public LPadBase {
 public:
  ZoomAndRollRatate();
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  int duration_ms = 0;
  int angle = 0;
  int step = 0;
  float target_ratio = 3.5f;
  int speed = 0;
  float start_ratio = 1.0f;
  int zoom_direction = 0;
  bool horizontal = true;
};
