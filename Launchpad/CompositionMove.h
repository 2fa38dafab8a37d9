#pragma once
// The composition pads (categories 40 to 46): they slide the hub's horizontal framing offset
// (`xoffset`, block bytes 10-13) a step per frame, at most one step per 30 ms, so that the
// framing controller lets the person drift across the picture. Directions 1, 2, 3 sweep left
// to right (0 -> -0.3, -0.3 -> +0.3, +0.3 -> about 0), -1, -2, -3 the mirror image, 0 sets the
// offset once. The exit puts the offset back to 0.0.

#include "Launchpad/LPadBase.h"

class CompositionMove : public LPadBase {
 public:
  explicit CompositionMove(int direction);
  LPStep prepare(const CtrlIn& in, CtrlOut* out) override;
  LPStep play(const CtrlIn& in, CtrlOut* out) override;
  LPStep exit(const CtrlIn& in, CtrlOut* out) override;

  int32_t compositionMs = 0;
  float offset = 0.0f;
  float step = 0.0f;
  int32_t direction;
};
