// End to end: the service program on temporary roots, the simulated camera and a receiver
// for device 5 on the device bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "platform/devsim/SimGimbal.h"
#include "tests/Device/CameraTestSupport.h"
#include "tests/support/TrkhostProcess.h"
#include "tests/support/Wait.h"

namespace {

using Ms = std::chrono::milliseconds;
using trktest::readText;

class CameraEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    bus = service.bus;
    log = service.log;
  }
  // Stops the service the way it is stopped (SIGTERM); its wait status.
  int stopHost() { return service.kill(SIGTERM); }

  trktest::TrkhostProcess service;
  std::string bus, log;
};

// The value of the next zoom push to device 5, or -1.
int nextPush(devsim::BusPeer& app, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + Ms(timeoutMs);
  devsim::Packet p;
  while (std::chrono::steady_clock::now() < end) {
    if (!app.next(p, 100)) continue;
    if (p.header.commandSet == 3 && p.header.commandId == 0x7A && p.payload.size() == 2) {
      EXPECT_EQ(p.header.destination, 5);
      EXPECT_EQ(p.header.packetType, 0x10);
      return p.payload[0] | p.payload[1] << 8;
    }
  }
  return -1;
}

TEST_F(CameraEndToEnd, ServicePollsTheSimulatedCameraAndPushesItsZoom) {
  devsim::BusPeer app;
  ASSERT_TRUE(app.connect(bus, {5}, 30000)) << readText(log);
  devsim::SimCamera camera(devsim::SimCameraModel::Config(), 20);
  ASSERT_TRUE(camera.start(bus, 5000));
  // The gimbal lets the service's initial move (which also sets the zoom) end early.
  devsim::SimGimbal gimbal;
  ASSERT_TRUE(gimbal.start(bus, 5000));

  // The service gets the status and from then on asks for the ratio on every pass.
  ASSERT_TRUE(trktest::waitFor([&] { return camera.count(0xD1) > 0; }, Ms(5000))) << readText(log);
  EXPECT_GE(camera.count(0xCE), 1);
  const int before = camera.count(0xD1);
  std::this_thread::sleep_for(Ms(1000));
  const int perSecond = camera.count(0xD1) - before;
  EXPECT_GE(perSecond, 5);
  EXPECT_LE(perSecond, 12);

  // The first push carries the ratio 1.0; a steady ratio is pushed about once a second.
  EXPECT_EQ(nextPush(app, 3000), 10);

  // Once the initial move is over nothing else in the service drives the zoom.
  ASSERT_TRUE(service.waitFor("Gimbal Init Reset Finished", 20000));

  // The camera zooms on its own: device 5 hears the ratio move up to 3.0.
  camera.zoomTo(100, 3.0f);
  std::vector<int> seen;
  const auto end = std::chrono::steady_clock::now() + Ms(10000);
  while ((seen.empty() || seen.back() != 30) && std::chrono::steady_clock::now() < end) {
    const int v = nextPush(app, 3000);
    if (v >= 0) seen.push_back(v);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 30);
  std::set<int> distinct(seen.begin(), seen.end());
  EXPECT_GE(distinct.size(), 3u) << "intermediate ratios are pushed";
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);

  // Another device sets mirror and flip on the camera through the bus; its status shows them.
  devsim::BusPeer other;
  ASSERT_TRUE(other.connect(bus, {9}, 5000));
  devsim::Packet reply;
  ASSERT_TRUE(other.request(devsim::makePacket(0x12, 9, 1, 3, 0xC2, {1, 1}, 5), reply, 3000));
  EXPECT_EQ(reply.header.source, 1);
  EXPECT_EQ(reply.payload, std::vector<uint8_t>({0}));
  EXPECT_TRUE(camera.mirror() && camera.flip());
  ASSERT_TRUE(other.request(devsim::makePacket(0x12, 9, 1, 3, 0xCE, {}, 6), reply, 3000));
  ASSERT_EQ(reply.payload.size(), 33u);
  EXPECT_EQ(reply.payload[13], 1);
  EXPECT_EQ(reply.payload[14], 1);

  // The service has no orderly stop: SIGTERM ends it, and nothing aborted before.
  const int status = stopHost();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status << "\n" << readText(log);
  const std::string text = readText(log);
  EXPECT_NE(text.find("Camera Init Successfully."), std::string::npos);
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
  EXPECT_EQ(text.find("Check failed"), std::string::npos) << text;
}

}  // namespace
