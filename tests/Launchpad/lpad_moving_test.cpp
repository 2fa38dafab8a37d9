// Moves in moving time: the pads play against the simulated gimbal and camera models, which
// turn and zoom in wall-clock time, while the clients ask for their status as the service's
// threads would; the pads end on the status they see.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Launchpad/MoveOperator.h"
#include "tests/support/Wait.h"
#include "tests/Launchpad/PadRig.h"

namespace {

class Moving : public padtest::PadRig {
 protected:
  // Plays the pad once per 20 ms frame (asking for the status each frame) until it ends.
  bool playUntilDone(LPadBase& pad, const std::function<void()>& ask, int maxFrames = 500) {
    for (int i = 0; i < maxFrames; ++i) {
      frame(20);
      if (pad.play(in, &out)[2]) return true;
      ask();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(Moving, DownMoveEndsWhenTheGimbalRestsBelow) {
  start("{}", true);
  LPadParams::Get()->fillForTest({{{1, 1}, {"MOVE_OBJECT_DOWN/MOVE_SPD", 80}}});
  Gimbal* g = Gimbal::Instance();
  MoveOperator pad(1);
  pad.prepare(in, &out);
  ASSERT_TRUE(playUntilDone(pad, [g] { g->queryStatus(); }));
  const GimbalStatus s = g->status();
  EXPECT_GT(s.pitch_d, 40.0f);
  EXPECT_LT(std::fabs(s.pitch_v), 1.0f);
  EXPECT_GT(simGimbal->angle(devsim::SimGimbalModel::PITCH), 40.0f);
  pad.exit(in, &out);
  EXPECT_TRUE(trktest::waitFor([this] { return simGimbal->count(0x07) == 1; }, std::chrono::milliseconds(3000)));
  const float rest = simGimbal->angle(devsim::SimGimbalModel::PITCH);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(simGimbal->angle(devsim::SimGimbalModel::PITCH), rest);  // stopped
}

TEST_F(Moving, OutMoveBringsTheCameraBackToWide) {
  start("{}", true);
  simCamera->zoomTo(100, 3.0f);
  ASSERT_TRUE(trktest::waitFor([this] { return simCamera->ratio() >= 3.0f; }));
  Camera* c = Camera::Instance();
  c->fetchHybridRatio();
  ASSERT_TRUE(trktest::waitFor([c] { return c->getZoomStatus().ratio >= 2.9f; }, std::chrono::milliseconds(3000)));
  LPadParams::Get()->fillForTest({{{1, 1}, {"MOVE_OBJECT_OUT/ZOOM_SPD", 100}}});
  MoveOperator pad(11);
  pad.prepare(in, &out);
  ASSERT_TRUE(playUntilDone(pad, [c] { c->fetchHybridRatio(); }));
  EXPECT_LE(simCamera->ratio(), 1.02f);
  pad.exit(in, &out);
}

}  // namespace
