// The stop signals' thread, in the child process of a death test: a signal ignored at start
// stays ignored (never queued, never taken), and a second stop signal ends the process at once
// while the first one's work waits on a settings store whose writer has stalled.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/runtime/StopSignals.h"
#include "platform/util/helper.h"
#include "tests/support/SettingsStoreFixture.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

// Ends the child with `code` when the process has not ended by a signal within the bound.
[[noreturn]] void exitUnlessEndedBySignal(int code) {
  std::this_thread::sleep_for(10s);
  _exit(code);
}

bool ignored(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

struct IgnoredRow {
  int ignored;  // ignored by whoever started the process
  int taken;
};

// In the child: the ignored signal is sent first, before the thread waits, then the taken one.
[[noreturn]] void ignoredStaysIgnored(const IgnoredRow& row) {
  signal(row.ignored, SIG_IGN);
  const StopSignals stop = StopSignals::blockAtStart();
  kill(getpid(), row.ignored);
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, row.ignored) == 1) _exit(2);  // queued: sigwait would take it
  stop.startThread([row](int sig) {
    if (sig != row.taken) _exit(3);
    if (!ignored(row.ignored)) _exit(4);
    // Returning ends the process by the signal.
  });
  kill(getpid(), row.taken);
  exitUnlessEndedBySignal(5);
}

TEST(StopSignalsDeathTest, ASignalIgnoredAtStartStaysIgnored) {
  for (const IgnoredRow& row : {IgnoredRow{SIGINT, SIGTERM}, IgnoredRow{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(row.ignored);
    EXPECT_EXIT(ignoredStaysIgnored(row), ::testing::KilledBySignal(row.taken), "");
  }
}

class StopSignalsStalledStoreDeathTest : public trktest::SettingsStoreFixture {};

struct SecondRow {
  int first, second;
};

// In the child, as the service does: the first signal's work waits for the store, held by an
// edit that never ends (a write stalled on the medium holds the stop's write the same way).
[[noreturn]] void secondSignalWhileStalled(trktest::SettingsStoreFixture& fixture, const SecondRow& row) {
  const StopSignals stop = StopSignals::blockAtStart();
  std::shared_ptr<UsetPB> store = fixture.openStore();
  // Nothing is written from here on: the child's own folder can go now.
  helper::path_remove(fixture.root);
  std::atomic<bool> stalled{false}, stopping{false};
  std::thread([&] {
    store->update([&](uset::USetting&) {
      stalled = true;
      for (;;) std::this_thread::sleep_for(1h);
    });
  }).detach();
  if (!trktest::waitFor([&] { return stalled.load(); })) _exit(2);
  stop.startThread([&](int) {
    stopping = true;
    store->writePendingThen([](bool, bool) { _exit(3); });  // never: the lock stays taken
  });
  kill(getpid(), row.first);
  if (!trktest::waitFor([&] { return stopping.load(); })) _exit(4);
  kill(getpid(), row.second);
  exitUnlessEndedBySignal(5);
}

TEST_F(StopSignalsStalledStoreDeathTest, ASecondSignalEndsTheProcessAtOnce) {
  for (const SecondRow& row : {SecondRow{SIGTERM, SIGTERM}, SecondRow{SIGINT, SIGINT}, SecondRow{SIGINT, SIGTERM},
                               SecondRow{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(::testing::Message() << row.first << " then " << row.second);
    EXPECT_EXIT(secondSignalWhileStalled(*this, row), ::testing::KilledBySignal(row.second), "");
  }
}

}  // namespace
