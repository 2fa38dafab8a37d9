// End to end: the service program on temporary roots with the simulated gimbal on its
// device bus (or with no gimbal at all).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/devsim/SimGimbal.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GimbalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char binTmpl[] = "/tmp/gimbal_e2e_bin.XXXXXX";
    char dataTmpl[] = "/tmp/gimbal_e2e_data.XXXXXX";
    ASSERT_NE(::mkdtemp(binTmpl), nullptr);
    ASSERT_NE(::mkdtemp(dataTmpl), nullptr);
    binRoot = binTmpl;
    dataRoot = dataTmpl;
    const std::string cfgDir = binRoot + "/config/common";
    boost::filesystem::create_directories(cfgDir);
    for (const char* f : {"enum.json", "param_horizontal.json", "networks.json"})
      boost::filesystem::copy_file(std::string(TRK_SOURCE_DIR) + "/config/common/" + f, cfgDir + "/" + f);
    nlohmann::json cfg = nlohmann::json::parse(readText(std::string(TRK_SOURCE_DIR) + "/config/common/default.json"));
    cfg["AIPrivateServer"]["port"] = 0;
    cfg["DeviceBus"]["socketPath"] = "run/devbus.sock";
    std::ofstream(cfgDir + "/default.json") << cfg.dump(2);
    bus = dataRoot + "/run/devbus.sock";
    log = dataRoot + "/trkhost.log";
  }

  void startHost() {
    const std::string binArg = "--binaryRootPath=" + binRoot;
    const std::string dataArg = "--userdataRootPath=" + dataRoot;
    host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(TRKHOST_PATH, TRKHOST_PATH, binArg.c_str(), dataArg.c_str(), "--glogStderrThreshold=WARNING",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  void TearDown() override {
    if (host > 0) {
      ::kill(host, SIGKILL);
      ::waitpid(host, nullptr, 0);
    }
    boost::system::error_code ec;
    boost::filesystem::remove_all(binRoot, ec);
    boost::filesystem::remove_all(dataRoot, ec);
  }

  // Waits for a line of the service's log; the time it was first seen.
  bool waitLog(const std::string& text, int timeoutMs, Clock::time_point* seen = nullptr) {
    const auto end = Clock::now() + Ms(timeoutMs);
    while (Clock::now() < end) {
      if (readText(log).find(text) != std::string::npos) {
        if (seen) *seen = Clock::now();
        return true;
      }
      std::this_thread::sleep_for(Ms(20));
    }
    return false;
  }

  std::string binRoot, dataRoot, bus, log;
  pid_t host = -1;
};

TEST_F(GimbalEndToEnd, InitialMoveOpensTheGateAndTheGimbalIsPolled) {
  devsim::SimGimbal sim(devsim::SimGimbalModel::Config(), 10);
  sim.setAngle(devsim::SimGimbalModel::YAW, 30.0f);
  sim.setAngle(devsim::SimGimbalModel::PITCH, 10.0f);
  startHost();
  ASSERT_TRUE(sim.start(bus, 30000)) << readText(log);
  const auto connected = Clock::now();

  // The factory settings put preset -1 at pose 0, 0, 0: the gimbal is driven there, the
  // service sees it arrive in a polled status and opens its gate.
  ASSERT_TRUE(waitLog("Gimbal Init Reset Finished.", 15000)) << readText(log);
  EXPECT_NEAR(sim.angle(devsim::SimGimbalModel::YAW), 0.0f, 0.01f);
  EXPECT_NEAR(sim.angle(devsim::SimGimbalModel::PITCH), 0.0f, 0.01f);
  EXPECT_GE(sim.count(0x06), 1);
  const std::string text = readText(log);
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
  EXPECT_EQ(readText(log).find("Sanitizer"), std::string::npos);
}

TEST_F(GimbalEndToEnd, WithoutAGimbalTheGateOpensAfterTenSeconds) {
  startHost();
  Clock::time_point begun, finished;
  ASSERT_TRUE(waitLog("Gimbal Init Reset Begin ...", 30000, &begun)) << readText(log);
  ASSERT_TRUE(waitLog("Gimbal Init Reset Finished.", 20000, &finished)) << readText(log);
  const double took = std::chrono::duration<double>(finished - begun).count();
  // First trigger 0 ms: checks every 1.5 s, given up after the check at 10.5 s.
  EXPECT_GT(took, 9.5);
  EXPECT_LT(took, 13.0);
  const std::string text = readText(log);
  EXPECT_NE(text.find("Gimbal Init reset to preset -1 failed."), std::string::npos) << text;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

}  // namespace
