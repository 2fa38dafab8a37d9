// Composition pads (see CompositionMove.h).

#include "Launchpad/CompositionMove.h"

#include <cmath>
#include <string>

#include "Launchpad/LPadDevices.h"

namespace {

const char* padName(int direction) {
  switch (direction) {
    case 1: return "COMPOSITION_L_TO_R_1";
    case 2: return "COMPOSITION_L_TO_R_2";
    case 3: return "COMPOSITION_L_TO_R_3";
    case -1: return "COMPOSITION_R_TO_L_1";
    case -2: return "COMPOSITION_R_TO_L_2";
    case -3: return "COMPOSITION_R_TO_L_3";
    default: return "COMPOSITION_RANDOM";
  }
}

void writeOffset(float x) {
  lpad::editHub([x](AIStatusStru& b) { b.xoffset = x; });
}

}  // namespace

CompositionMove::CompositionMove(int d) : direction(d) {
  actions = {LP_ACTION_GIMBAL};
  switch (d) {
    case 1: category = COMPOSITION_L_TO_R_1; break;
    case 2: category = COMPOSITION_L_TO_R_2; break;
    case 3: category = COMPOSITION_L_TO_R_3; break;
    case -1: category = COMPOSITION_R_TO_L_1; break;
    case -2: category = COMPOSITION_R_TO_L_2; break;
    case -3: category = COMPOSITION_R_TO_L_3; break;
    case 0: category = COMPOSITION_RANDOM; break;
    default: break;
  }
}

LPStep CompositionMove::prepare(const CtrlIn&, CtrlOut*) {
  // The pad's name and the parameter's name form the lookup key: direction 2 reads
  // COMPOSITION_L_TO_R_2/COMPOSITION_MS.
  compositionMs = LPadParams::Get()->lookup(std::string(padName(direction)) + "/COMPOSITION_MS");
  if (direction == 1 || direction == -1) offset = 0.0f;
  else if (direction == 2 || direction == -3) offset = -0.3f;
  else if (direction == 3 || direction == -2) offset = 0.3f;
  // No time to cover: no step (the division would give an infinite or reversed one, and the
  // framing controller reads the offset every frame).
  step = compositionMs > 0 ? 21.0f / float(compositionMs) : 0.0f;
  active = true;
  timer->restart();
  writeOffset(offset);
  started = true;
  return lpad::step(true, false, true);
}

LPStep CompositionMove::play(const CtrlIn&, CtrlOut*) {
  // A call within 30 ms of the last step moves nothing but still claims the gimbal. With 2100 ms
  // the step is 21 / 2100 = 0.01, so a sweep over 0.3 takes about 30 steps, 0.9 s at the earliest.
  if (timer->elapsed_ms() <= 30.0f) return lpad::step(true, false, false);
  timer->restart();
  if (direction == 0 || step == 0.0f) return lpad::step(true, false, true);
  if (direction == -3 || direction == -1 || direction == 2) offset = offset + step;
  else offset = offset - step;
  writeOffset(offset);
  // Directions 2 and -2 start 0.3 off centre, but their first small step goes inwards before this
  // test, so they end at the far edge.
  if (std::fabs(offset) >= 0.3f) return lpad::step(true, false, true);
  // Directions 3 and -3 head for the centre and stop within one step of it; without this test they
  // would run on to the opposite edge.
  if ((direction == 3 || direction == -3) && step >= std::fabs(offset)) return lpad::step(true, false, true);
  return lpad::step(true, false, false);
}

LPStep CompositionMove::exit(const CtrlIn&, CtrlOut*) {
  // A pad sent to the exit list before its prepare ran has written no offset, so it must not reset
  // one that another pad may be using.
  if (started) writeOffset(0.0f);
  return lpad::step(true, false, true);
}
