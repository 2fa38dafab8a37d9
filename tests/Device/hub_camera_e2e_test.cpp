// The running service's mirror command end to end: trkhost in its own process, the simulated
// camera and gimbal and a device on the device bus. A change the camera follows answers 0 and
// shows in the camera's status and in the service's copy of it; one the camera ignores answers
// 255 after about 2 s; the service ends on SIGTERM while such a change waits; a flood of
// changes ends at the last one asked for.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The threads of a process, from /proc/PID/status (-1 when unreadable).
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
  return -1;
}

// A flood of mirror requests from one device, alternating, 64 to a write, the last asking
// for mirror on, its replies read as they come: every request is answered once (0 for a
// change carried out, 254 for one a newer request replaced before it began), the camera
// ends mirrored, and the service's threads stay within the work pool's bound.
TEST_F(HubCameraEndToEnd, MirrorFloodEndsAtTheLastOneAskedFor) {
  start(devsim::SimCameraModel::Config());
  if (HasFatalFailure()) return;
  const int threadsBefore = threadsOf(host.pid);
  ASSERT_GT(threadsBefore, 0);
  std::mutex mtx;
  std::map<uint16_t, std::vector<uint8_t>> answers;
  device.setOnPacket([&](const devsim::Packet& p) {
    if (p.header.commandId != 0x44) return;
    std::lock_guard<std::mutex> lk(mtx);
    answers[p.header.sequence].push_back(p.payload.size() == 1 ? p.payload[0] : 0xEE);
  });
  auto answered = [&] {
    std::lock_guard<std::mutex> lk(mtx);
    return answers.size();
  };
  int threadsMost = threadsBefore;
  constexpr int kBatches = 40, kPerWrite = 64, kFlood = kBatches * kPerWrite;
  const uint16_t first = uint16_t(seq + 1);
  for (int b = 0; b < kBatches; ++b) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kPerWrite; ++i) {
      const uint8_t mirror = uint8_t((b * kPerWrite + i) % 2);  // the last one: 1
      const std::vector<uint8_t> frame = devsim::encodeFrame(devsim::makePacket(0x12, 5, 3, 3, 0x44, {mirror}, ++seq));
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(device.sendRaw(bytes.data(), bytes.size()));
    threadsMost = std::max(threadsMost, threadsOf(host.pid));
  }
  const uint16_t last = seq;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  while (answered() < size_t(kFlood) && Clock::now() < end) {
    threadsMost = std::max(threadsMost, threadsOf(host.pid));
    std::this_thread::sleep_for(Ms(20));
  }
  ASSERT_EQ(answered(), size_t(kFlood)) << host.output();
  EXPECT_TRUE(trktest::waitFor([&] { return camera->mirror(); }, Ms(5000)));
  EXPECT_EQ(cameraMirrorByte(), 1);
  std::this_thread::sleep_for(Ms(300));  // a request answered twice would show by now
  std::lock_guard<std::mutex> lk(mtx);
  EXPECT_EQ(answers.size(), size_t(kFlood));
  int replaced = 0;
  for (uint16_t s = first;; ++s) {
    const std::vector<uint8_t>& a = answers[s];
    ASSERT_EQ(a.size(), 1u) << "request " << s;
    EXPECT_TRUE(a[0] == 0 || a[0] == 254) << "request " << s << ": " << int(a[0]);
    replaced += a[0] == 254 ? 1 : 0;
    if (s == last) break;
  }
  EXPECT_EQ(answers[last], std::vector<uint8_t>{0});
  EXPECT_GT(replaced, kFlood / 2) << "most of the flood was replaced, not carried out";
  EXPECT_LE(threadsMost, threadsBefore + 12) << "threads " << threadsBefore << " -> " << threadsMost;
}

}  // namespace
