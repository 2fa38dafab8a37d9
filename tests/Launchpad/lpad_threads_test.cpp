// The pads' phases stepped on one thread while other threads change the hub's block and the
// simulated devices' status replies arrive on the bus threads: every shared record is read and
// written through its owner (ThreadSanitizer's view).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Launchpad/CompositionMove.h"
#include "Launchpad/LPShot.h"
#include "Launchpad/MoveOperator.h"
#include "Launchpad/RollActions.h"
#include "Launchpad/TsmActions.h"
#include "Launchpad/ZoomActions.h"
#include "tests/Launchpad/PadRig.h"

namespace {

// Adds nothing to the rig and only names the suite. The test checks no values: its worth lies in
// running under ThreadSanitizer, while an ordinary build only shows that all phases complete.
class PadThreads : public padtest::PadRig {};

TEST_F(PadThreads, PhasesWhileTheHubAndTheDevicesChange) {
  start("{\"SHOT_YMINREF\": 0.3, \"SHOT_YMAXREF\": 0.8}", true);
  LPadParams::Get()->fillForTest({{{1, 1}, {"COMPOSITION_L_TO_R_2/COMPOSITION_MS", 2100}},
                                  {{1, 2}, {"MOVE_OBJECT_DOWN/MOVE_SPD", 20}},
                                  {{1, 3}, {"ROLL_ROTATE_LR_CYCLE/ROLL_ROTATE_MS", 200}}});
  // The bottom sits on SHOT_YMAXREF and the top, 0.2, has not passed 0.3, so the upper scan starts
  // aligned and is not over at its first play.
  in.target.bodyRoi->box = BoundBox<float>(0.4f, 0.2f, 0.6f, 0.8f);
  out.scale = 0.5f;
  std::atomic<bool> stop{false};
  std::thread hub([&] {
    int i = 0;
    while (!stop) {
      // The counter is captured by value; speedMode cycles through 0 to 5 while trackingOff
      // alternates between 0 and 1.
      editBlock([i](AIStatusStru& b) {
        b.speedMode = uint8_t(i % 6);
        b.trackingOff = uint8_t(i % 2);
      });
      ++i;
      std::this_thread::yield();
    }
  });
  std::thread devices([&] {
    while (!stop) {
      Gimbal::Instance()->queryStatus();
      Camera::Instance()->fetchHybridRatio();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<std::shared_ptr<LPadBase>> pads = {
      std::make_shared<TsmSwitch>(),       std::make_shared<TsmLazy>(),      std::make_shared<CompositionMove>(2),
      std::make_shared<MoveOperator>(1),  std::make_shared<MoveOperator>(11), std::make_shared<LPShot>(2),
      std::make_shared<LPRollRotationLRCycle>(), std::make_shared<LPUSZoomInOutCycle>()};
  // All pads are prepared before any plays, so they overlap on the same block and output.
  for (auto& pad : pads) pad->prepare(in, &out);
  for (int f = 0; f < 100; ++f) {
    frame(40);
    for (auto& pad : pads) pad->play(in, &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& pad : pads) pad->exit(in, &out);
  // Set after the exits, so these also run against live writers. Both threads use locals and the
  // fixture, so they must be joined before the test returns.
  stop = true;
  hub.join();
  devices.join();
  SUCCEED();
}

}  // namespace
