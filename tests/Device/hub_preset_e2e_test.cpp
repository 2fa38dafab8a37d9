// End to end: the service program with the simulated gimbal and camera on its device bus. A
// device stores a preset, triggers it, and the simulated gimbal arrives there; the init
// preset's trigger brings it back.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <string>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "platform/devsim/SimGimbal.h"
#include "tests/support/Bytes.h"
#include "tests/support/TrkhostProcess.h"
#include "tests/support/Wait.h"

namespace {

using trktest::Bytes;
using trktest::cat;
using trktest::f32;
using trktest::i32;
using Clock = std::chrono::steady_clock;
using Sim = devsim::SimGimbalModel;

class PresetEndToEnd : public ::testing::Test {
 protected:
  // The service's output goes into the test's own, so that a sanitizer report of the service
  // fails the test.
  void TearDown() override { std::cout << "---- trkhost output\n" << host.output() << "---- end\n"; }

  // One request of set 3 from device 5; the reply's payload (empty when none came).
  Bytes request(uint16_t id, const Bytes& payload) {
    devsim::Packet reply;
    if (!app.request(devsim::makePacket(0x12, 5, 3, 3, id, payload, ++seq), reply, 5000)) return {};
    return reply.payload;
  }

  bool poseIs(const devsim::SimGimbal& g, float pitch, float yaw) {
    return std::fabs(g.angle(Sim::PITCH) - pitch) < 0.05f && std::fabs(g.angle(Sim::YAW) - yaw) < 0.05f;
  }

  trktest::TrkhostProcess host;
  devsim::BusPeer app;
  uint16_t seq = 100;
};

TEST_F(PresetEndToEnd, ADeviceTriggersAStoredPresetAndTheGimbalArrives) {
  devsim::SimGimbal gimbal(Sim::Config(), 10);
  devsim::SimCamera camera(devsim::SimCameraModel::Config(), 20);
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(gimbal.start(host.bus, 30000)) << host.output();
  ASSERT_TRUE(camera.start(host.bus, 30000)) << host.output();
  ASSERT_TRUE(host.waitFor("Gimbal Init Reset Finished.", 30000)) << host.output();
  ASSERT_TRUE(app.connect(host.bus, {5}, 30000));
  // The hub comes up with the service: ask until it answers.
  ASSERT_TRUE(trktest::waitFor([&] { return !request(0x50, {}).empty(); }, std::chrono::milliseconds(30000)));

  // Preset 3: roll 0, pitch 15, yaw 45, ratio 1.
  const Bytes entry = cat(cat(cat(cat(i32(3), f32(0.0f)), f32(15.0f)), f32(45.0f)), f32(1.0f));
  ASSERT_EQ(request(0x30, entry), Bytes{0});
  EXPECT_EQ(request(0x32, {}), cat(cat({0}, i32(1)), entry));
  const int moves = gimbal.count(0x06);

  const Clock::time_point sent = Clock::now();
  EXPECT_EQ(request(0x33, i32(3)), Bytes{0});
  EXPECT_TRUE(trktest::waitFor([&] { return gimbal.count(0x06) > moves; }, std::chrono::milliseconds(5000)));
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(100));  // the trigger's delay
  EXPECT_TRUE(trktest::waitFor([&] { return poseIs(gimbal, 15.0f, 45.0f); }, std::chrono::milliseconds(10000)))
      << gimbal.angle(Sim::PITCH) << ", " << gimbal.angle(Sim::YAW);
  EXPECT_TRUE(host.waitFor("Trigger Preset ID: 3", 20000));

  // TRG_LOST goes to the init preset (the factory pose 0, 0).
  EXPECT_EQ(request(0x3B, {}), Bytes{0});
  EXPECT_TRUE(trktest::waitFor([&] { return poseIs(gimbal, 0.0f, 0.0f); }, std::chrono::milliseconds(10000)))
      << gimbal.angle(Sim::PITCH) << ", " << gimbal.angle(Sim::YAW);
  EXPECT_EQ(host.output().find("Sanitizer"), std::string::npos);
  app.close();
}

}  // namespace
