#pragma once
// The pad factory: a category number in, a new pad of the category's class out, made with
// std::make_shared of the concrete class. The executor calls it from load() once the category
// passed its support test; tests call it directly.
//
//   std::shared_ptr<LPadBase> pad = lpadGenerator(MOVE_OBJECT_UP_RIGHT);  // MoveOperator(5)
//
// A category without a class (20, 70, 71 and any number outside the table) ends the process
// with "Error - LPadType Unknown: <n>": the executor never asks for one, since neither of its
// support tables holds them. 91 has a class here (MoveOperator 14) though the category
// validator refuses it, so only a direct call makes it.
//
// The zoom steppers' pads (7 to 9, 30 to 33) take the zoom port that the wiring place set
// (LaunchpadOptions); the speed-mode pads (6, 90) read the hub's speed mode when made.

#include <memory>

#include "Launchpad/LPadBase.h"

std::shared_ptr<LPadBase> lpadGenerator(LPadCategory category);
