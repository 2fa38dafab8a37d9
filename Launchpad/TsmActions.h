#pragma once
// The pads that override the tracking speed mode (byte 9 of the hub's block) while they run:
// TsmLazy holds it at 0 (category 6), TsmSwitch sets 4 (category 90). Both put back the mode
// read when the pad was built, over any change made meanwhile. They occupy neither the zoom
// nor the gimbal.

#include <cstdint>

#include "Launchpad/LPadBase.h"

class TsmLazy : public LPadBase {
 public:
  TsmLazy();
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  uint8_t saved_speed_mode;
};

class TsmSwitch : public LPadBase {
 public:
  TsmSwitch();
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  uint8_t saved_speed_mode;
};
