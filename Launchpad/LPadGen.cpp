// The pad factory (see LPadGen.h).

#include "Launchpad/LPadGen.h"

#include <glog/logging.h>

#include "Launchpad/CompositionMove.h"
#include "Launchpad/LPShot.h"
#include "Launchpad/MoveOperator.h"
#include "Launchpad/RollActions.h"
#include "Launchpad/TsmActions.h"
#include "Launchpad/ZoomActions.h"

// Turns a category number into a new pad of the matching class, handing the variant over as a
// constructor argument. Related categories share a class, so the argument must agree with what
// that class's constructor expects. A number without a case is fatal, so callers have to check the
// category beforehand.
std::shared_ptr<LPadBase> lpadGenerator(LPadCategory category) {
  const int c = int(category);
  switch (c) {
    // In, out and reset share one class and differ only in the argument: 1, -1 and 0.
    case US_ZOOM_IN_ONCE: return std::make_shared<LPUSZoomInOrOutOnce>(1);
    case US_ZOOM_OUT_ONCE: return std::make_shared<LPUSZoomInOrOutOnce>(-1);
    case US_ZOOM_RESET: return std::make_shared<LPUSZoomInOrOutOnce>(0);
    case US_ZOOM_IN_OUT_CYCLE:
      return std::make_shared<LPUSZoomInOutCycle>();
    case TSM_LAZY:
      return std::make_shared<TsmLazy>();
    case FIXED_ZOOM_7:
      // The argument follows the number in the name, not the enum value: FIXED_ZOOM_10 is category
      // 8 but passes 10.
      return std::make_shared<FixedZoomController>(7);
    case FIXED_ZOOM_10:
      return std::make_shared<FixedZoomController>(10);
    case FIXED_ZOOM_12:
      return std::make_shared<FixedZoomController>(12);
    case ROLL_ROTATE_L_ONCE: return std::make_shared<LPRollRotationLOrROnce>(1);
    case ROLL_ROTATE_R_ONCE: return std::make_shared<LPRollRotationLOrROnce>(-1);
    case ROLL_ROTATE_LR_CYCLE:
      return std::make_shared<LPRollRotationLRCycle>();
    case SHOT_UPPER_BODY:
    case SHOT_LOWER_BODY:
    case SCAN_UPPER:
    case SCAN_LOWER:
      // Relies on the four values being consecutive: SCAN_UPPER gives 32 - 30 = 2, from which
      // LPShot rebuilds category 32 and direction 11.
      return std::make_shared<LPShot>(c - SHOT_UPPER_BODY);
    // The sign tells the two directions apart and the size the variant; 0 is left for the random
    // one.
    case COMPOSITION_L_TO_R_1: return std::make_shared<CompositionMove>(1);
    case COMPOSITION_L_TO_R_2: return std::make_shared<CompositionMove>(2);
    case COMPOSITION_L_TO_R_3: return std::make_shared<CompositionMove>(3);
    case COMPOSITION_R_TO_L_1: return std::make_shared<CompositionMove>(-1);
    case COMPOSITION_R_TO_L_2: return std::make_shared<CompositionMove>(-2);
    case COMPOSITION_R_TO_L_3: return std::make_shared<CompositionMove>(-3);
    case COMPOSITION_RANDOM: return std::make_shared<CompositionMove>(0);
    case MOVE_OBJECT_UP:
    case MOVE_OBJECT_DOWN:
    case MOVE_OBJECT_LEFT:
    case MOVE_OBJECT_RIGHT:
      // The same arithmetic on consecutive values: MOVE_OBJECT_LEFT gives 52 - 50 = 2.
      return std::make_shared<MoveOperator>(c - MOVE_OBJECT_UP);
    // 54 and 55 take each other's operator number; MoveOperator maps them back.
    case MOVE_OBJECT_UP_RIGHT: return std::make_shared<MoveOperator>(5);
    case MOVE_OBJECT_UP_LEFT: return std::make_shared<MoveOperator>(4);
    case MOVE_OBJECT_CIRCLE_CW: return std::make_shared<MoveOperator>(8);
    case MOVE_OBJECT_CIRCLE_CCW: return std::make_shared<MoveOperator>(9);
    case MOVE_OBJECT_IN: return std::make_shared<MoveOperator>(10);
    case MOVE_OBJECT_OUT: return std::make_shared<MoveOperator>(11);
    case ZOOM_AND_ROLL_ROTATE:
      return std::make_shared<ZoomAndRollRatate>();
    // MoveOperator has no case for 12; its default branch makes it the axis reset.
    case GIMBAL_LP_RESET: return std::make_shared<MoveOperator>(12);
    case ZOOM_LP_RESET: return std::make_shared<MoveOperator>(13);
    case TSM_SWITCH:
      return std::make_shared<TsmSwitch>();
    case MOVE_INTERNAL: return std::make_shared<MoveOperator>(14);
    default:
      break;
  }
  // A fatal log ends the process, so the return below only completes the function and no caller
  // receives its null.
  LOG(FATAL) << "Error - LPadType Unknown: " << c;
  return nullptr;
}
