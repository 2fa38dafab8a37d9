// The running service as a black box: trkhost in its own process on temporary roots, a
// simulated device on the device bus. A device sets the auto-zoom speed; the setting reaches
// the persistent settings file and survives a restart of the service.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/devsim/BusPeer.h"
#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes i32(int32_t v) {
  const uint32_t u = uint32_t(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

// One trkhost process with its output in a file; killed when the object goes.
class Service {
 public:
  Service(const std::string& bin, const std::string& data, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args{TRKHOST_PATH, "--binaryRootPath=" + bin, "--userdataRootPath=" + data,
                                  "--glogStderrThreshold=WARNING"};
    args = trktest::emulated(args);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Service() { stop(); }
  bool started() const { return pid_ > 0; }
  // Killed, as the service is on the board: it has no orderly stop.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class HubEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    helper::path_create_directory(bin.path() + "/config/common");
    for (const char* f : {"default.json", "enum.json", "param_horizontal.json", "networks.json"}) {
      filebuffer::write(bin.path() + "/config/common/" + f,
                        filebuffer::read(std::string(TRK_SOURCE_DIR) + "/config/common/" + f), true);
    }
    // No listener beyond the device bus's Unix socket.
    const std::string cfg = bin.path() + "/config/common/default.json";
    nlohmann::json j = nlohmann::json::parse(filebuffer::read(cfg));
    j["AIPrivateServer"]["port"] = 0;
    filebuffer::write(cfg, j.dump(2), true);
    log = data.path() + "/trkhost.log";
  }
  // The service's output goes into the test's own, so that a sanitizer report of the service
  // fails the test.
  void TearDown() override { std::cout << "---- trkhost output\n" << filebuffer::read(log) << "---- end\n"; }

  std::string bus() const { return data.path() + "/run/devbus.sock"; }
  std::string settingsFile() const { return data.path() + "/config/usetting.json"; }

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
    if (!helper::path_exists(settingsFile())) return -1;
    try {
      const nlohmann::json j = nlohmann::json::parse(filebuffer::read(settingsFile()));
      return j.at("func_set").at("autozoom_speed").get<int>();
    } catch (const std::exception&) {
      return -1;
    }
  }

  TempDir bin{"hub_e2e_bin"};
  TempDir data{"hub_e2e_data"};
  std::string log;
  uint16_t seq = 100;
};

TEST_F(HubEndToEnd, AutoZoomSpeedIsSetStoredAndSurvivesARestart) {
  {
    Service service(bin.path(), data.path(), log);
    ASSERT_TRUE(service.started());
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
  }  // killed

  Service restarted(bin.path(), data.path(), log);
  ASSERT_TRUE(restarted.started());
  devsim::BusPeer device;
  connect(device);
  if (HasFatalFailure()) return;
  EXPECT_EQ(request(device, 0xA3, {}), (Bytes{0, 42, 0, 0, 0}));
  device.close();
}

}  // namespace
