// The running service's mirror command end to end: trkhost in its own process, the simulated
// camera and gimbal and a device on the device bus. A change the camera follows answers 0 and
// shows in the camera's status and in the service's copy of it; one the camera ignores answers
// 255 after about 2 s; the service ends on SIGTERM while such a change waits.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "platform/devsim/SimGimbal.h"
#include "tests/support/Bytes.h"
#include "tests/support/TrkhostProcess.h"
#include "tests/support/Wait.h"

namespace {

using trktest::Bytes;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class HubCameraEndToEnd : public ::testing::Test {
 protected:
  // The service's output goes into the test's own, so that a sanitizer report of the service
  // fails the test.
  void TearDown() override { std::cout << "---- trkhost output\n" << host.output() << "---- end\n"; }

  // The service with the simulated gimbal and this camera; device 5 connected once the hub
  // answers and the camera client has the camera's status (it asks for the ratio from then on).
  void start(const devsim::SimCameraModel::Config& config) {
    camera = std::make_unique<devsim::SimCamera>(config, 10);
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(gimbal.start(host.bus, 30000)) << host.output();
    ASSERT_TRUE(camera->start(host.bus, 30000)) << host.output();
    ASSERT_TRUE(device.connect(host.bus, {5}, 60000));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    devsim::Packet reply;
    bool answered = false;
    while (!answered && Clock::now() < end)
      answered = device.request(devsim::makePacket(0x12, 5, 3, 3, 0x50, {}, ++seq), reply, 500);
    ASSERT_TRUE(answered) << "the hub never answered";
    ASSERT_TRUE(trktest::waitFor([&] { return camera->count(0xD1) > 0; }, Ms(30000))) << host.output();
  }

  // The mirror command; the reply's payload (empty when none came within 15 s).
  Bytes setMirror(uint8_t mirror) {
    devsim::Packet reply;
    if (!device.request(devsim::makePacket(0x12, 5, 3, 3, 0x44, {mirror}, ++seq), reply, 15000)) return {};
    return reply.payload;
  }

  // Byte 12 of the camera's own status record, asked of the camera by another device.
  int cameraMirrorByte() {
    devsim::BusPeer other;
    if (!other.connect(host.bus, {9})) return -1;
    devsim::Packet reply;
    if (!other.request(devsim::makePacket(0x12, 9, 1, 3, 0xCE, {}, ++seq), reply, 3000)) return -1;
    if (reply.payload.size() != 33) return -1;
    return reply.payload[1 + 12];
  }

  trktest::TrkhostProcess host;
  devsim::SimGimbal gimbal{devsim::SimGimbalModel::Config(), 10};
  std::unique_ptr<devsim::SimCamera> camera;
  devsim::BusPeer device;
  uint16_t seq = 100;
};

TEST_F(HubCameraEndToEnd, MirrorChangeShowsInTheCameraAndTheServicesCopy) {
  start(devsim::SimCameraModel::Config());
  if (HasFatalFailure()) return;
  EXPECT_EQ(setMirror(1), Bytes{0});
  EXPECT_TRUE(camera->mirror());
  EXPECT_EQ(cameraMirrorByte(), 1);
  // The service's copy of the camera's status shows the mirror: asking again sends nothing.
  const int requests = camera->count(0xC2);
  EXPECT_EQ(setMirror(1), Bytes{0});
  EXPECT_EQ(camera->count(0xC2), requests);

  EXPECT_EQ(setMirror(0), Bytes{0});
  EXPECT_EQ(cameraMirrorByte(), 0);
}

TEST_F(HubCameraEndToEnd, IgnoredMirrorChangeAnswers255AfterAboutTwoSeconds) {
  devsim::SimCameraModel::Config config;
  config.ignoredMirrorRequests = -1;
  start(config);
  if (HasFatalFailure()) return;
  const int before = camera->count(0xC2);
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(setMirror(1), Bytes{255});
  const auto ms = std::chrono::duration_cast<Ms>(Clock::now() - asked).count();
  EXPECT_GE(ms, 2000);
  EXPECT_LT(ms, 8000);
  EXPECT_TRUE(trktest::waitFor([&] { return camera->count(0xC2) == before + 5; })) << camera->count(0xC2);
  EXPECT_EQ(cameraMirrorByte(), 0);

  // SIGTERM while the next change waits between its requests: the service ends by the signal,
  // nothing aborted before.
  ASSERT_TRUE(device.send(devsim::makePacket(0x12, 5, 3, 3, 0x44, {1}, ++seq)));
  ASSERT_TRUE(trktest::waitFor([&] { return camera->count(0xC2) > before + 5; }, Ms(5000)));
  const int status = host.kill(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  const std::string text = host.output();
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos);
  EXPECT_EQ(text.find("Check failed"), std::string::npos);
  EXPECT_EQ(text.find("terminate called"), std::string::npos);
}

}  // namespace
