// The executor end to end, with this test as the per-frame caller outside the service: the
// process's clients on a private bus, the simulated camera (video) and gimbal moving in
// wall-clock time, a peer as device 5 recording the launch-pad pushes, and the process's
// executor (LPadExecutor::Get, wired as the service wires it, with its thread) made once the
// camera's status has arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "Launchpad/LPExecutor.h"
#include "tests/Launchpad/PadRig.h"
#include "tests/support/Bytes.h"
#include "tests/support/Wait.h"

namespace {

using trktest::Bytes;
using Pitch = devsim::SimGimbalModel;

class ExecutorE2E : public padtest::PadRig {
 protected:
  void begin() {
    start("{}", true);
    ASSERT_TRUE(device5.connect(bus(), {5}));
    ASSERT_TRUE(device5.waitDeclared());
    ASSERT_TRUE(simCamera->sendStatusUpdate());
    Camera* c = Camera::Instance();
    ASSERT_TRUE(trktest::waitFor([c] { return c->getCameraStatus().mainWorkMode == 1; },
                                 std::chrono::milliseconds(3000)));
    Gimbal::Instance()->queryStatus();
    ASSERT_TRUE(trktest::waitFor([] { return Gimbal::Instance()->status().view == 0; },
                                 std::chrono::milliseconds(3000)));
    lp = LPadExecutor::Get();
  }
  void TearDown() override {
    device5.close();
    padtest::PadRig::TearDown();
  }
  std::string bus() const { return root + "/bus.sock"; }

  // The launch-pad pushes that reached device 5 within ms.
  std::vector<Bytes> pushes(int ms) {
    std::vector<Bytes> got;
    devsim::Packet p;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !device5.next(p, left)) break;
      if (p.header.commandSet != 3 || p.header.commandId != 0x68) continue;
      EXPECT_EQ(p.header.packetType, 0x10);
      EXPECT_EQ(p.header.source, 3);
      got.push_back(p.payload);
    }
    return got;
  }
  // One 30 Hz frame: the gimbal client asks for the status, the caller steps the pads; the
  // number of pushes that arrived meanwhile.
  size_t step() {
    Gimbal::Instance()->queryStatus();
    frame(33);
    lp->play(in, &out);
    return pushes(33).size();
  }
  static std::vector<int> list(const Bytes& r, int n) {
    std::vector<int> v;
    for (size_t k = 0; k < 10 && r[53 + 41 * n + 4 * k] != 0xFF; ++k) v.push_back(r[53 + 41 * n + 4 * k]);
    return v;
  }

  devsim::BusPeer device5;
  std::shared_ptr<LPadExecutor> lp;
};

TEST_F(ExecutorE2E, AMoveTurnsTheGimbalAndEachListMoveIsPushedOnce) {
  begin();
  LPadParams::Get()->fillForTest({{{1, 1}, {"MOVE_OBJECT_UP/MOVE_SPD", 90}}});
  EXPECT_TRUE(pushes(300).empty());  // (0 targets, video): as constructed, nothing to push
  ASSERT_EQ(lp->post(MOVE_OBJECT_UP, LPAD_LOAD), 0);
  EXPECT_TRUE(pushes(100).empty());  // a post alone pushes nothing

  // prepared -> running: one push.
  EXPECT_EQ(step(), 1u);
  EXPECT_TRUE(lp->is_running(MOVE_OBJECT_UP));
  // Playing until the gimbal rests at the top: no push in between, one when it ends.
  int frames = 0;
  size_t between = 0, ended = 0;
  while (lp->is_running(MOVE_OBJECT_UP) && frames < 300) {
    const size_t n = step();
    (lp->is_running(MOVE_OBJECT_UP) ? between : ended) += n;
    ++frames;
  }
  ASSERT_LT(frames, 300);
  EXPECT_EQ(between, 0u);
  EXPECT_EQ(ended, 1u);  // running -> exit
  EXPECT_LT(simGimbal->angle(Pitch::PITCH), -45.0f);
  // The exit phase: the pad is dropped (one push), the gimbal told to stop.
  size_t afterEnd = 0;
  for (int i = 0; i < 3; ++i) afterEnd += step();
  EXPECT_EQ(afterEnd, 1u);
  {
    std::lock_guard<std::mutex> lk(lp->mutex);
    EXPECT_TRUE(lp->exit_list.empty());
  }
  EXPECT_TRUE(trktest::waitFor([this] { return simGimbal->count(0x07) >= 1; }, std::chrono::milliseconds(2000)));

  // A second move, ended early by the caller: the exit phase stops the gimbal mid-way.
  simGimbal->setAngle(Pitch::PITCH, 0.0f);
  const int stops = simGimbal->count(0x07);
  ASSERT_EQ(lp->post(MOVE_OBJECT_UP, LPAD_LOAD), 0);
  EXPECT_EQ(step(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(), 0u);
  const float moving = simGimbal->angle(Pitch::PITCH);
  EXPECT_LT(moving, 0.0f);
  EXPECT_GT(moving, -45.0f);
  ASSERT_EQ(lp->post(MOVE_OBJECT_UP, LPAD_EXIT), 0);
  EXPECT_EQ(pushes(100).size(), 0u);
  EXPECT_EQ(step(), 1u);  // dropped after its exit
  ASSERT_TRUE(trktest::waitFor([&] { return simGimbal->count(0x07) == stops + 1; }, std::chrono::milliseconds(2000)));
  const float stopped = simGimbal->angle(Pitch::PITCH);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(simGimbal->angle(Pitch::PITCH), stopped);
  LPadParams::Get()->fillForTest({});
}

// The camera turned to snapshot: the thread refreshes, nothing is supported, and the loaded
// pads go to the exit list, all in one push.
TEST_F(ExecutorE2E, SnapshotModeEndsThePads) {
  begin();
  setRatio(1.0f);
  ASSERT_EQ(lp->post(US_ZOOM_IN_OUT_CYCLE, LPAD_LOAD), 0);
  ASSERT_EQ(lp->post(ROLL_ROTATE_LR_CYCLE, LPAD_LOAD), 0);
  EXPECT_TRUE(pushes(300).empty());
  ASSERT_TRUE(simCamera->switchWorkMode(0));
  const std::vector<Bytes> got = pushes(1000);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 175u);
  EXPECT_EQ(Bytes(got[0].begin() + 2, got[0].begin() + 52), Bytes(50, 0xFF));
  EXPECT_EQ(list(got[0], 0), std::vector<int>({2, 12}));
  EXPECT_TRUE(list(got[0], 2).empty());
  EXPECT_EQ(lp->post(US_ZOOM_IN_OUT_CYCLE, LPAD_LOAD), -1);
}

}  // namespace
