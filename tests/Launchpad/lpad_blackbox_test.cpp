// The launch pad in the running service, seen from the bus: the simulated camera in video
// mode, a peer as device 5 asking for the launch-pad status and recording the pushes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <vector>

#include "platform/devsim/BusPeer.h"
#include "platform/devsim/SimCamera.h"
#include "tests/support/Bytes.h"
#include "tests/support/TrkhostProcess.h"
#include "tests/support/Wait.h"

namespace {

using trktest::Bytes;
using Clock = std::chrono::steady_clock;

class LaunchpadBlackBox : public ::testing::Test {
 protected:
  // The service's output goes into the test's own, so that a sanitizer report fails the test.
  void TearDown() override { std::cout << "---- trkhost output\n" << host.output() << "---- end\n"; }

  // The launch-pad pushes (set 3, 0x68) device 5 receives within ms.
  std::vector<Bytes> pushes(devsim::BusPeer& peer, int ms) {
    std::vector<Bytes> got;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    devsim::Packet p;
    for (;;) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0 || !peer.next(p, left)) break;
      if (p.header.commandSet == 3 && p.header.commandId == 0x68) got.push_back(p.payload);
    }
    return got;
  }

  trktest::TrkhostProcess host;
};

TEST_F(LaunchpadBlackBox, StatusFetchThenASnapshotSwitchPushesOnce) {
  ASSERT_TRUE(host.start());
  devsim::SimCamera camera(devsim::SimCameraModel::Config(), 20);
  ASSERT_TRUE(camera.start(host.bus, 60000)) << host.output();
  // The camera client has had the camera's status (video) before anyone asks for the launch pad.
  ASSERT_TRUE(trktest::waitFor([&] { return camera.count(0xCE) >= 2; }, std::chrono::seconds(60))) << host.output();

  devsim::BusPeer device5;
  ASSERT_TRUE(device5.connect(host.bus, {5}, 60000));
  devsim::Packet reply;
  bool answered = false;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  uint16_t seq = 200;
  while (!answered && Clock::now() < end)
    answered = device5.request(devsim::makePacket(0x12, 5, 3, 3, 0x69, {}, ++seq), reply, 1000);
  ASSERT_TRUE(answered) << host.output();
  ASSERT_EQ(reply.payload.size(), 176u);
  EXPECT_EQ(reply.payload[0], 0);
  EXPECT_EQ(reply.payload[1], 1);  // pan
  EXPECT_EQ(reply.payload[2], 1);  // pitch
  const Bytes supported(reply.payload.begin() + 3, reply.payload.begin() + 53);
  Bytes want = {2, 12, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 80, 81, 90};
  want.resize(50, 0xFF);
  EXPECT_EQ(supported, want);

  // Nothing changes: nothing is pushed.
  EXPECT_TRUE(pushes(device5, 1000).empty());
  // The camera turns to snapshot: one push with nothing supported.
  ASSERT_TRUE(camera.switchWorkMode(0));
  const std::vector<Bytes> got = pushes(device5, 1500);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 175u);
  EXPECT_EQ(Bytes(got[0].begin() + 2, got[0].begin() + 52), Bytes(50, 0xFF));

  device5.close();
  camera.stop();
  // The service has no orderly stop: SIGTERM ends it, nothing aborted before.
  const int status = host.kill(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(host.output().find("AddressSanitizer"), std::string::npos);
  EXPECT_EQ(host.output().find("Check failed"), std::string::npos);
}

}  // namespace
