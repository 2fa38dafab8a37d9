// The selection status: set forms, copies and waits for the busy flag.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Select/SelectStatus.h"
#include "tests/UserInfo/TrackingFixture.h"

namespace {

using namespace std::chrono_literals;
using datashared::SelectTarget_Mode_SELECTION_APP_PICK;
using datashared::SelectTarget_Mode_SELECTION_LARGEST;
using datashared::SelectTarget_Mode_SELECTION_MASTER;

TEST(SelectStatus, SetFormsAndGet) {
  SelectStatus s;
  EXPECT_EQ(s.get(), SelectStatus::Status(SelectTarget_Mode_SELECTION_APP_PICK, false));
  s.set(SelectTarget_Mode_SELECTION_LARGEST, true);
  EXPECT_EQ(s.get(), SelectStatus::Status(SelectTarget_Mode_SELECTION_LARGEST, true));
  // The one-argument form changes only the busy flag; the mode set above must survive it.
  s.set(false);
  EXPECT_EQ(s.get(), SelectStatus::Status(SelectTarget_Mode_SELECTION_LARGEST, false));
}

TEST(SelectStatus, SingletonIsOneObjectStartingIdle) {
  // The capture has to be in place before the first call, because the three calls below write one
  // line between them.
  trktest::LogCapture log(google::GLOG_WARNING);
  auto a = singleton_SelectStatus();
  EXPECT_EQ(a.get(), singleton_SelectStatus().get());
  EXPECT_EQ(a->get(), SelectStatus::Status(SelectTarget_Mode_SELECTION_APP_PICK, false));
  EXPECT_TRUE(log.contains("singleton_SelectStatus"));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(SelectStatus, WaitUntilFalseOnAFreshStatusReturnsAtOnce) {
  SelectStatus s;
  SelectStatus::Status got;
  // The time limit turns a wait that never ends into a failure instead of a hung test.
  EXPECT_TRUE(trktest::finishesWithin([&] { got = s.wait_until(false); }, 10s));
  EXPECT_EQ(got, SelectStatus::Status(SelectTarget_Mode_SELECTION_APP_PICK, false));
}

TEST(SelectStatus, WaitUntilTrueReturnsTheModeThatWasSet) {
  SelectStatus s;
  std::atomic<bool> done{false};
  SelectStatus::Status got;
  std::thread waiter([&] {
    got = s.wait_until(true);
    done = true;
  });
  // Gives the waiter time to block. If it has not started yet, the check below still passes, so a
  // slow machine cannot cause a false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  s.set(SelectTarget_Mode_SELECTION_MASTER, true);
  ASSERT_TRUE(trktest::waitFor([&] { return done.load(); }, 10s));
  waiter.join();
  // Read only after join, so the waiter's write to got is complete.
  EXPECT_EQ(got, SelectStatus::Status(SelectTarget_Mode_SELECTION_MASTER, true));
}

TEST(SelectStatus, OneSetReleasesEveryWaiter) {
  SelectStatus s;
  // Busy must be set before the threads start, or wait_until(false) would return at once.
  s.set(SelectTarget_Mode_SELECTION_LARGEST, true);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      s.wait_until(false);
      ++released;
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 0);
  // One call has to wake both waiters; waking a single one would leave released at 1.
  s.set(false);
  EXPECT_TRUE(trktest::waitFor([&] { return released.load() == 2; }, 10s));
  for (auto& w : waiters) w.join();
}

}  // namespace
