// End to end: the service program on temporary roots with the simulated gimbal on its
// device bus (or with no gimbal at all).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/devsim/SimGimbal.h"
#include "tests/support/TrkhostProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class GimbalEndToEnd : public ::testing::Test {
 protected:
  trktest::TrkhostProcess host;
};

TEST_F(GimbalEndToEnd, InitialMoveOpensTheGateAndTheGimbalIsPolled) {
  devsim::SimGimbal sim(devsim::SimGimbalModel::Config(), 10);
  sim.setAngle(devsim::SimGimbalModel::YAW, 30.0f);
  sim.setAngle(devsim::SimGimbalModel::PITCH, 10.0f);
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(sim.start(host.bus, 30000)) << host.output();
  const auto connected = Clock::now();

  // The factory settings put preset -1 at pose 0, 0, 0: the gimbal is driven there, the
  // service sees it arrive in a polled status and opens its gate.
  ASSERT_TRUE(host.waitFor("Gimbal Init Reset Finished.", 15000)) << host.output();
  EXPECT_NEAR(sim.angle(devsim::SimGimbalModel::YAW), 0.0f, 0.01f);
  EXPECT_NEAR(sim.angle(devsim::SimGimbalModel::PITCH), 0.0f, 0.01f);
  EXPECT_GE(sim.count(0x06), 1);
  const std::string text = host.output();
  EXPECT_EQ(text.find("Gimbal Init reset to preset -1 failed."), std::string::npos) << text;
  EXPECT_LT(text.find("Gimbal Init Successfully."), text.find("Gimbal Init Reset Finished."));

  // Status every 2 s, version once.
  const int before = sim.count(0x01);
  std::this_thread::sleep_for(Ms(4100));
  const int polls = sim.count(0x01) - before;
  EXPECT_GE(polls, 2);
  EXPECT_LE(polls, 3);
  const double seconds = std::chrono::duration<double>(Clock::now() - connected).count();
  EXPECT_LE(sim.count(0x01), int(seconds / 2.0) + 2);
  EXPECT_LE(sim.count(0x40), 1);
  if (sim.count(0x01) >= int(seconds / 2.0) + 1) {
    EXPECT_EQ(sim.count(0x40), 1) << "the first pass reached the gimbal, its version query with it";
  }
  EXPECT_EQ(host.output().find("Sanitizer"), std::string::npos);
}

TEST_F(GimbalEndToEnd, WithoutAGimbalTheGateOpensAfterTenSeconds) {
  ASSERT_TRUE(host.start());
  Clock::time_point begun, finished;
  ASSERT_TRUE(host.waitFor("Gimbal Init Reset Begin ...", 30000, &begun)) << host.output();
  ASSERT_TRUE(host.waitFor("Gimbal Init Reset Finished.", 20000, &finished)) << host.output();
  const double took = std::chrono::duration<double>(finished - begun).count();
  // First trigger 0 ms: checks every 1.5 s, given up after the check at 10.5 s.
  EXPECT_GT(took, 9.5);
  EXPECT_LT(took, 13.0);
  const std::string text = host.output();
  EXPECT_NE(text.find("Gimbal Init reset to preset -1 failed."), std::string::npos) << text;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

}  // namespace
