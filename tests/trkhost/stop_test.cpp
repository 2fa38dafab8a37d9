// Stopping the service program by SIGTERM or SIGINT, as a process: a setting acknowledged a
// moment before the signal (long before the persistent copy's quiet time is over) is written
// on the way out and read back after a restart; the process ends by the signal it was sent,
// with one line in its log. Started with SIGINT ignored, it stays ignored. A client flooding the
// private server when the signal comes: the count of its lines left out is logged first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/devsim/BusPeer.h"
#include "platform/link/LinkNames.h"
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

// A stop signal while a client floods the private server with frames of a command it does not
// know: the count of the lines left out comes before the process ends by the signal (no quiet
// second could have brought it).
TEST(TrkhostStop, TheCountOfTheLinesAClientCausedComesBeforeTheEnd) {
  trktest::TrkhostProcess host;
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);  // a free port, taken and released
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  host.setPrivatePort(ntohs(addr.sin_port));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.waitFor("Descriptor limit ", 60000)) << host.output();  // after the server started
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  Bytes frame = {0xAA, 0x01, 0x00, 0x00, 0x00, 0x01, 0x33};  // type 0, no payload, command 0x33
  frame.push_back(getcrc8(frame.data(), 7));
  Bytes frames;
  for (int i = 0; i < 512; ++i) frames.insert(frames.end(), frame.begin(), frame.end());
  std::thread client([fd, &frames] {
    while (::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  EXPECT_TRUE(host.waitFor("CommandID = 0x33 is not found.", 60000)) << host.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lines being left out by now
  const int status = host.kill(SIGTERM);
  ::shutdown(fd, SHUT_RDWR);
  client.join();
  ::close(fd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  const std::string out = host.output();
  const size_t count = out.find(": lines of unknown commands: ");
  EXPECT_NE(count, std::string::npos) << out;
  EXPECT_LT(count, out.find("Stopping on SIGTERM")) << out;
  std::cout << "---- trkhost output (its last 4 KiB)\n" << out.substr(out.size() > 4096 ? out.size() - 4096 : 0)
            << "---- end\n";
}

}  // namespace
