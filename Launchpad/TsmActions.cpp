// Tracking-speed pads (see TsmActions.h).

#include "Launchpad/TsmActions.h"

#include "Launchpad/LPadDevices.h"

namespace {

void setSpeedMode(uint8_t mode) {
  // Only this byte is changed inside the edit; the other fields of the block are left as the edit
  // finds them.
  lpad::editHub([mode](AIStatusStru& b) { b.speedMode = mode; });
}

}  // namespace

TsmLazy::TsmLazy() : saved_speed_mode(lpad::hubBlock().speedMode) { category = TSM_LAZY; }

LPStep TsmLazy::prepare(const CtrlIn&, CtrlOut*) {
  setSpeedMode(0);
  started = true;
  return lpad::step(true, true, true);
}

// Checks on every call, so a mode set by someone else lasts only until the next play. The byte is
// written only when it differs.
LPStep TsmLazy::play(const CtrlIn&, CtrlOut*) {
  lpad::editHub([](AIStatusStru& b) {
    if (b.speedMode != 0) b.speedMode = 0;
  });
  return lpad::step(true, true, false);
}

LPStep TsmLazy::exit(const CtrlIn&, CtrlOut*) {
  // Without a prior prepare the mode was never overridden, so nothing is put back.
  if (started) setSpeedMode(saved_speed_mode);
  return lpad::step(true, true, true);
}

TsmSwitch::TsmSwitch() : saved_speed_mode(lpad::hubBlock().speedMode) { category = TSM_SWITCH; }

LPStep TsmSwitch::prepare(const CtrlIn&, CtrlOut*) {
  setSpeedMode(4);
  started = true;
  return lpad::step(true, true, true);
}

// Unlike TsmLazy, this does not enforce the mode: a change made while the pad runs stays until
// exit.
LPStep TsmSwitch::play(const CtrlIn&, CtrlOut*) { return lpad::step(true, true, false); }

LPStep TsmSwitch::exit(const CtrlIn&, CtrlOut*) {
  if (started) setSpeedMode(saved_speed_mode);
  return lpad::step(true, true, true);
}
