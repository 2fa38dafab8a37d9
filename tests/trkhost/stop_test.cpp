// Stopping the service program by SIGTERM or SIGINT, as a process: a setting acknowledged a
// moment before the signal (long before the persistent copy's quiet time is over) is written
// on the way out and read back after a restart; the process ends by the signal it was sent,
// with one line in its log. Started with SIGINT ignored, it stays ignored.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/devsim/BusPeer.h"
#include "tests/support/Bytes.h"
#include "tests/support/TrkhostProcess.h"

namespace {

using trktest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr size_t kSpeedModeByte = 1 + 9;  // result byte, then the status block's byte 9

// Connects as device 5 and waits until the hub answers.
bool connect(devsim::BusPeer& peer, const trktest::TrkhostProcess& host, uint16_t& seq) {
  if (!peer.connect(host.bus, {5}, 60000)) return false;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  devsim::Packet reply;
  while (Clock::now() < end) {
    if (peer.request(devsim::makePacket(0x12, 5, 3, 3, 0x50, {}, ++seq), reply, 500)) return true;
  }
  return false;
}

Bytes request(devsim::BusPeer& peer, uint16_t id, const Bytes& payload, uint16_t& seq) {
  devsim::Packet reply;
  if (!peer.request(devsim::makePacket(0x12, 5, 3, 3, id, payload, ++seq), reply, 5000)) return {};
  return reply.payload;
}

int storedSpeedMode(const trktest::TrkhostProcess& host) {
  try {
    const nlohmann::json j = nlohmann::json::parse(trktest::readText(host.dataRoot + "/config/usetting.json"));
    return j.at("func_set").at("speedMode").get<int>();
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(TrkhostStop, ASettingAcknowledgedJustBeforeTheSignalSurvivesARestart) {
  struct Row {
    int sig;
    const char* name;
    int ignoredAtStart;  // 0, or a signal ignored from the start and sent before the change
  };
  for (const Row& row : {Row{SIGTERM, "SIGTERM", 0}, Row{SIGINT, "SIGINT", 0}, Row{SIGTERM, "SIGTERM", SIGINT}}) {
    SCOPED_TRACE(std::string(row.name) + (row.ignoredAtStart ? ", SIGINT ignored at start" : ""));
    trktest::TrkhostProcess host;
    if (row.ignoredAtStart) host.ignoredSignals = {row.ignoredAtStart};
    uint16_t seq = 100;
    ASSERT_TRUE(host.start());
    {
      devsim::BusPeer device;
      ASSERT_TRUE(connect(device, host, seq)) << host.output();
      ASSERT_EQ(storedSpeedMode(host), 5);
      // An ignored signal changes nothing: the service goes on taking changes.
      if (row.ignoredAtStart) ::kill(host.pid, row.ignoredAtStart);
      // Speed mode 4 (the factory value is 5), then the signal at once.
      ASSERT_EQ(request(device, 0x55, {4}, seq), Bytes{0}) << host.output();
      const int status = host.kill(row.sig);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << "status " << status;
      device.close();
    }
    if (row.ignoredAtStart) {
      EXPECT_EQ(host.output().find("Stopping on SIGINT"), std::string::npos) << host.output();
    }
    const std::string line = std::string("Stopping on ") + row.name + ": pending settings written";
    EXPECT_NE(host.output().find(line), std::string::npos) << host.output();
    EXPECT_EQ(storedSpeedMode(host), 4);

    ASSERT_TRUE(host.start());
    devsim::BusPeer device;
    ASSERT_TRUE(connect(device, host, seq)) << host.output();
    const Bytes status = request(device, 0x6C, {}, seq);
    ASSERT_GT(status.size(), kSpeedModeByte);
    EXPECT_EQ(status[kSpeedModeByte], 4);
    device.close();
    // The service's output goes into the test's own, so that a sanitizer report fails it.
    std::cout << "---- trkhost output\n" << host.output() << "---- end\n";
  }
}

}  // namespace
