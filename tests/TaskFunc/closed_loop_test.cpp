// The closed loop: each scenario run in a process of its own (a child of the test), its
// metrics printed as a table row. Each converges without oscillating; two runs agree to the
// bit; the 20-degree step centres within 3 s.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/TaskFunc/ClosedLoop.h"

namespace {

using namespace ctrlharness;

// Runs scenario `index` in a fresh child process; its metrics come back through a pipe.
Metrics inFreshProcess(size_t index, const std::string& paramsFile = "") {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ControlHarness::Options o;
    o.paramsFile = paramsFile;
    ControlHarness::instance(o);
    const Metrics m = runScenario(baselineScenarios()[index]);
    ssize_t n = ::write(fds[1], &m, sizeof m);
    ::_exit(n == ssize_t(sizeof m) ? 0 : 1);
  }
  ::close(fds[1]);
  Metrics m;
  Metrics got;
  ssize_t n = ::read(fds[0], &got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (n == ssize_t(sizeof got)) std::memcpy(static_cast<void*>(&m), &got, sizeof m);
  return m;
}

TEST(ClosedLoop, ScenariosConvergeWithoutOscillatingAndRepeat) {
  const std::vector<Scenario> scenarios = baselineScenarios();
  std::printf("%s\n", tableHeader().c_str());
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    const Metrics a = inFreshProcess(i);
    const Metrics b = inFreshProcess(i);
    std::printf("%s\n", a.row(s.name).c_str());
    EXPECT_EQ(a.row(s.name), b.row(s.name)) << "two runs differ";
    EXPECT_GE(a.timeToCentre, 0.0) << s.name;
    EXPECT_GE(a.settleTime, 0.0) << s.name << ": not centred at the end";
    EXPECT_LE(a.oscillations, 1) << s.name;
    EXPECT_LE(a.zoomReversals, 1) << s.name;
    EXPECT_TRUE(a.alwaysInFrame) << s.name;
    if (s.name.find("step") != std::string::npos) {
      EXPECT_LE(a.timeToCentre, 3.0) << s.name;
    }
  }
}

// The shipped configuration tracks: an outside caller on it centres a 20-degree step.
TEST(ClosedLoop, TheShippedConfigurationTracks) {
  const std::string shipped = std::string(TRK_SOURCE_DIR) + "/config/common/param_horizontal.json";
  const std::vector<Scenario> scenarios = baselineScenarios();
  std::printf("%s\n", tableHeader().c_str());
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const Metrics m = inFreshProcess(i, shipped);
    std::printf("%s\n", m.row(scenarios[i].name).c_str());
    EXPECT_GE(m.settleTime, 0.0) << scenarios[i].name;
    EXPECT_LE(m.oscillations, 1) << scenarios[i].name;
    if (scenarios[i].name.find("step") != std::string::npos) {
      EXPECT_GE(m.timeToCentre, 0.0) << scenarios[i].name;
      EXPECT_LE(m.timeToCentre, 3.0) << scenarios[i].name;
    }
  }
}

}  // namespace
