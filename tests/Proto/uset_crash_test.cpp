// A process killed with SIGKILL while it saves and syncs settings leaves a persistent copy
// that parses and holds the document of the last completed sync or of the one in flight.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "UsetFixture.h"

namespace {

using namespace usettest;

// Every entry of masterNames carries the counter, so a mix of two documents shows.
void fill(uset::USetting& d, int counter) {
  d.mutable_func_set()->set_autozoom_speed(counter);
  d.mutable_func_set()->clear_masternames();
  for (int i = 0; i < 64; ++i) d.mutable_func_set()->add_masternames("name-" + std::to_string(counter));
}

[[noreturn]] void child(UsetFixture* f, int reportFd, double* clock) {
  UsetPB::Options options;
  options.now = [clock] { return *clock; };
  options.startTimer = false;
  options.waitForSync = true;
  UsetPB s(f->io(), options);
  int counter = s.get().func_set().autozoom_speed();
  for (;;) {
    ++counter;
    s.update([counter](uset::USetting& d) { fill(d, counter); });
    *clock += 2.0;
    s.syncTick();
    if (!s.dirty()) {
      // Completed sync of `counter`.
      (void)!::write(reportFd, &counter, sizeof counter);
    }
  }
}

TEST_F(UsetFixture, SigkillLeavesWholeDocument) {
  open();
  store.reset();
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> pause(0, 4000);  // microseconds
  int lastReported = 10;  // the defaults' autozoom_speed
  for (int round = 0; round < 50; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      double clock = 100.0;
      child(this, fds[1], &clock);
    }
    ::close(fds[1]);
    // Wait for the child's first completed sync, so the kill lands amid saves and syncs.
    int value = 0;
    pollfd pfd{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "child never synced";
    ASSERT_EQ(::read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    lastReported = value;
    ::usleep(static_cast<useconds_t>(pause(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) lastReported = value;
    ::close(fds[0]);

    bool ok = false;
    const uset::USetting got = parseFile(persistent, &ok);
    ASSERT_TRUE(ok) << "round " << round << ": persistent copy does not parse";
    const int counter = got.func_set().autozoom_speed();
    EXPECT_TRUE(counter == lastReported || counter == lastReported + 1)
        << "round " << round << ": holds " << counter << ", last completed sync " << lastReported;
    if (counter != 10 || got.func_set().masternames_size() != 0) {
      ASSERT_EQ(got.func_set().masternames_size(), 64) << "round " << round;
      for (const auto& n : got.func_set().masternames()) EXPECT_EQ(n, "name-" + std::to_string(counter));
    }
    lastReported = counter;
  }
  // Every child completed at least one sync before it was killed.
  EXPECT_GE(lastReported, 10 + 50);
}

}  // namespace
