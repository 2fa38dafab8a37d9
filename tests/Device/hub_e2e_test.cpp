// The running service as a black box: trkhost in its own process on temporary roots, simulated
// devices on the device bus. A device sets the auto-zoom speed; the setting reaches the
// persistent settings file and survives a restart of the service. On a lossy bus the start-up
// moves still converge and a duplicated settings command is answered twice, stored once.

#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "platform/devsim/SimGimbal.h"
#include "tests/support/Bytes.h"
#include "tests/support/TrkhostProcess.h"
#include "tests/support/Wait.h"

namespace {

using trktest::Bytes;
using trktest::i32;
using trktest::readText;
using Clock = std::chrono::steady_clock;

class HubEndToEnd : public ::testing::Test {
 protected:
  // The service's output goes into the test's own, so that a sanitizer report of the service
  // fails the test.
  void TearDown() override { std::cout << "---- trkhost output\n" << host.output() << "---- end\n"; }

  std::string bus() const { return host.bus; }
  std::string settingsFile() const { return host.dataRoot + "/config/usetting.json"; }

  // Connects as device 5 once the service answers on the bus.
  void connect(devsim::BusPeer& peer) {
    ASSERT_TRUE(peer.connect(bus(), {5}, 60000)) << "no device bus at " << bus();
    // The hub comes up with the service: ask until it answers.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    devsim::Packet reply;
    while (Clock::now() < end) {
      if (peer.request(devsim::makePacket(0x12, 5, 3, 3, 0x50, {}, ++seq), reply, 500)) return;
    }
    FAIL() << "the hub never answered";
  }

  // One request of set 3; the reply's payload (empty when none came).
  Bytes request(devsim::BusPeer& peer, uint16_t id, const Bytes& payload) {
    devsim::Packet reply;
    const uint16_t s = ++seq;
    if (!peer.request(devsim::makePacket(0x12, 5, 3, 3, id, payload, s), reply, 5000)) return {};
    EXPECT_EQ(reply.header.packetType, 0x13);
    EXPECT_EQ(reply.header.source, 3);
    EXPECT_EQ(reply.header.destination, 5);
    return reply.payload;
  }

  int storedSpeed() {
    try {
      const nlohmann::json j = nlohmann::json::parse(readText(settingsFile()));
      return j.at("func_set").at("autozoom_speed").get<int>();
    } catch (const std::exception&) {
      return -1;
    }
  }

  // The stored settings document, as parsed JSON (null when there is none yet).
  nlohmann::json storedSettings() {
    try {
      return nlohmann::json::parse(readText(settingsFile()));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  trktest::TrkhostProcess host;
  uint16_t seq = 100;
};

TEST_F(HubEndToEnd, AutoZoomSpeedIsSetStoredAndSurvivesARestart) {
  {
    ASSERT_TRUE(host.start());
    devsim::BusPeer device;
    connect(device);
    if (HasFatalFailure()) return;

    EXPECT_EQ(request(device, 0xA2, i32(0)), Bytes{0});
    EXPECT_EQ(request(device, 0xA3, {}), (Bytes{0, 1, 0, 0, 0}));  // 0 is stored as 1
    EXPECT_EQ(request(device, 0xA2, i32(250)), Bytes{0});
    EXPECT_EQ(request(device, 0xA3, {}), (Bytes{0, 100, 0, 0, 0}));  // 250 as 100
    EXPECT_EQ(request(device, 0xA2, {42, 0, 0}), Bytes{255});       // a 3-byte payload
    EXPECT_EQ(request(device, 0xA3, {}), (Bytes{0, 100, 0, 0, 0}));
    EXPECT_EQ(request(device, 0xA2, i32(42)), Bytes{0});

    // The persistent copy follows at the first sync more than a second after the last save.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (storedSpeed() != 42 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(storedSpeed(), 42);
    device.close();
  }
  host.kill(SIGKILL);  // the service has no orderly stop

  ASSERT_TRUE(host.start());
  devsim::BusPeer device;
  connect(device);
  if (HasFatalFailure()) return;
  EXPECT_EQ(request(device, 0xA3, {}), (Bytes{0, 42, 0, 0, 0}));
  device.close();
}

// A lossy bus: the gimbal's and the camera's links each drop a fifth of their packets, both
// ways. The gimbal's initial move and the camera's status wait still converge (the service
// asks again), and a settings command that arrives twice is answered twice and leaves the
// same stored settings as a single one.
TEST_F(HubEndToEnd, OnALossyBusStartUpConvergesAndADuplicatedCommandIsStoredAsOne) {
  devsim::SimGimbal gimbal(devsim::SimGimbalModel::Config(), 10);
  gimbal.setAngle(devsim::SimGimbalModel::YAW, 30.0f);
  gimbal.setAngle(devsim::SimGimbalModel::PITCH, 10.0f);
  gimbal.setFilter(devsim::BusPeer::dropping(20, 7));
  devsim::SimCamera camera(devsim::SimCameraModel::Config(), 20);
  camera.setFilter(devsim::BusPeer::dropping(20, 11));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(gimbal.start(bus(), 30000)) << host.output();
  ASSERT_TRUE(camera.start(bus(), 30000)) << host.output();

  // The gimbal reaches preset -1 (pose 0, 0, 0) and the service opens its gate.
  ASSERT_TRUE(host.waitFor("Gimbal Init Reset Finished.", 30000)) << host.output();
  EXPECT_EQ(host.output().find("Gimbal Init reset to preset -1 failed."), std::string::npos);
  EXPECT_NEAR(gimbal.angle(devsim::SimGimbalModel::YAW), 0.0f, 0.01f);
  EXPECT_NEAR(gimbal.angle(devsim::SimGimbalModel::PITCH), 0.0f, 0.01f);
  // The camera's status got through: the service has moved on to asking for the zoom ratio.
  EXPECT_TRUE(trktest::waitFor([&] { return camera.count(0xD1) > 0; }, std::chrono::milliseconds(15000)))
      << host.output();

  devsim::BusPeer app;
  connect(app);
  if (HasFatalFailure()) return;
  // Stored as a single command stores it (with another value between, so that it is written).
  EXPECT_EQ(request(app, 0xA2, i32(43)), Bytes{0});
  EXPECT_TRUE(trktest::waitFor([&] { return storedSpeed() == 43; }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(request(app, 0xA2, i32(42)), Bytes{0});
  EXPECT_TRUE(trktest::waitFor([&] { return storedSpeed() == 42; }, std::chrono::milliseconds(10000)));
  const nlohmann::json single = storedSettings();
  EXPECT_EQ(request(app, 0xA2, i32(43)), Bytes{0});
  EXPECT_TRUE(trktest::waitFor([&] { return storedSpeed() == 43; }, std::chrono::milliseconds(10000)));

  // The same command, duplicated on the way: two replies, one stored setting.
  app.setFilter(devsim::BusPeer::duplicatingSends());
  const uint16_t s = ++seq;
  ASSERT_TRUE(app.send(devsim::makePacket(0x12, 5, 3, 3, 0xA2, i32(42), s)));
  app.setFilter(nullptr);
  int replies = 0;
  devsim::Packet p;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end && replies < 3) {
    if (!app.next(p, 200)) continue;
    if ((p.header.packetType & 1) && p.header.commandId == 0xA2 && p.header.sequence == s) {
      EXPECT_EQ(p.payload, Bytes{0});
      ++replies;
    }
  }
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(request(app, 0xA3, {}), (Bytes{0, 42, 0, 0, 0}));
  EXPECT_TRUE(trktest::waitFor([&] { return storedSpeed() == 42; }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(storedSettings(), single);
  app.close();
}

}  // namespace
