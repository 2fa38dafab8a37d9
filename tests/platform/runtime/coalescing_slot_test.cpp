// The coalescing slot: one task of a kind running and one waiting, the newest taking the
// waiting one's place; every task posted either runs or hears that it was let go, exactly
// once, whatever the pool does with the slot's runner.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/CoalescingSlot.h"
#include "platform/runtime/WorkThreadPool.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using trktest::waitFor;

namespace {

// A pool stand-in that keeps the runners it is handed until the test runs or drops them.
struct HeldPool {
  std::mutex mtx;
  std::vector<std::function<void()>> runners;
  int handed = 0;
  CoalescingSlot::Poster poster() {
    return [this](std::function<void()> run) {
      std::lock_guard<std::mutex> lk(mtx);
      ++handed;
      runners.push_back(std::move(run));
    };
  }
  std::vector<std::function<void()>> take() {
    std::lock_guard<std::mutex> lk(mtx);
    std::vector<std::function<void()>> out;
    out.swap(runners);
    return out;
  }
  size_t held() {
    std::lock_guard<std::mutex> lk(mtx);
    return runners.size();
  }
};

// What happened to each numbered task: ran or let go (with its callback).
struct Fates {
  std::mutex mtx;
  std::vector<int> ran, dropped;
  std::function<void()> task(int n) {
    return [this, n] {
      std::lock_guard<std::mutex> lk(mtx);
      ran.push_back(n);
    };
  }
  std::function<void()> drop(int n) {
    return [this, n] {
      std::lock_guard<std::mutex> lk(mtx);
      dropped.push_back(n);
    };
  }
};

// A flood while one task runs: the pool is handed one runner, the first and the last task
// run, every one between is let go with its callback, at once and in order.
TEST(CoalescingSlot, TheLastOneAskedForWins) {
  HeldPool pool;
  Fates fates;
  CoalescingSlot slot("test", pool.poster());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  slot.post([&, released] {
    entered.set_value();
    released.wait();
    fates.task(0)();
  });
  EXPECT_EQ(slot.waitingCount(), 1u);
  std::vector<std::function<void()>> runners = pool.take();
  ASSERT_EQ(runners.size(), 1u);
  std::thread worker([&] { runners[0](); });
  entered.get_future().wait();
  EXPECT_TRUE(slot.isRunning());
  EXPECT_FALSE(slot.newerWaiting());

  for (int n = 1; n <= 100; ++n) {
    slot.post(fates.task(n), fates.drop(n));
    EXPECT_EQ(slot.waitingCount(), 1u);
  }
  EXPECT_TRUE(slot.newerWaiting());
  {
    std::lock_guard<std::mutex> lk(fates.mtx);
    std::vector<int> expected;
    for (int n = 1; n < 100; ++n) expected.push_back(n);
    EXPECT_EQ(fates.dropped, expected) << "each replaced one hears of it when replaced";
  }
  EXPECT_EQ(pool.held(), 0u) << "the runner under way takes the next task itself";
  release.set_value();
  worker.join();
  EXPECT_EQ(fates.ran, (std::vector<int>{0, 100}));
  EXPECT_EQ(fates.dropped.size(), 99u);
  EXPECT_EQ(slot.replacedCount(), 99u);
  EXPECT_EQ(slot.waitingCount(), 0u);
  EXPECT_FALSE(slot.isRunning());
  EXPECT_EQ(pool.handed, 1);

  // Idle again: the next post hands the pool a new runner.
  slot.post(fates.task(101));
  runners = pool.take();
  ASSERT_EQ(runners.size(), 1u);
  runners[0]();
  EXPECT_EQ(fates.ran.back(), 101);
}

// The slot's runner let go by the pool (a full pool refuses it, a stopping owner drops it,
// a post that throws): the task waiting for it is let go with its callback, once, and the slot
// hands the pool a new runner for the next post. What the poster throws stays in the slot.
TEST(CoalescingSlot, ARunnerLetGoDropsTheWaitingTask) {
  trktest::LogCapture logs;
  enum Fate { kKept, kDropped, kThrown, kKeptAndThrown };
  Fate fate = kDropped;
  std::vector<std::function<void()>> kept;
  Fates fates;
  CoalescingSlot slot("test slot", [&](std::function<void()> run) {
    if (fate == kKept || fate == kKeptAndThrown) kept.push_back(std::move(run));
    if (fate == kThrown || fate == kKeptAndThrown) throw std::runtime_error("no room");
  });

  slot.post(fates.task(1), fates.drop(1));  // dropped at once by the pool
  EXPECT_EQ(fates.dropped, std::vector<int>{1});
  EXPECT_EQ(slot.droppedCount(), 1u);
  EXPECT_EQ(slot.waitingCount(), 0u);

  fate = kThrown;
  EXPECT_NO_THROW(slot.post(fates.task(2), fates.drop(2)));
  EXPECT_EQ(fates.dropped, (std::vector<int>{1, 2}));
  EXPECT_TRUE(logs.has("test slot: the work pool reported: no room", google::GLOG_ERROR)) << logs.all();

  fate = kKeptAndThrown;  // kept all the same: it runs, nobody is told it was dropped
  slot.post(fates.task(3), fates.drop(3));
  fate = kKept;
  slot.post(fates.task(4), fates.drop(4));  // replaces 3 behind the kept runner
  ASSERT_EQ(kept.size(), 1u);
  kept[0]();
  EXPECT_EQ(fates.ran, std::vector<int>{4});
  EXPECT_EQ(fates.dropped, (std::vector<int>{1, 2, 3}));

  // A kept runner destroyed unrun later (the pool going) lets its task go.
  slot.post(fates.task(5), fates.drop(5));
  ASSERT_EQ(kept.size(), 2u);
  kept.clear();
  EXPECT_EQ(fates.dropped, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(fates.ran, std::vector<int>{4});
}

// close(): the waiting task goes without its callback (its owner is going), later posts the
// same way; the task running finishes. A task that throws is logged and the next one runs.
TEST(CoalescingSlot, CloseLetsGoQuietlyAndAThrowingTaskStopsNothing) {
  trktest::LogCapture logs;
  HeldPool pool;
  Fates fates;
  {
    CoalescingSlot slot("thrower", pool.poster());
    slot.post([&] {
      slot.post(fates.task(1));  // waits behind the thrower, for the same runner
      throw std::runtime_error("bad");
    });
    std::vector<std::function<void()>> runners = pool.take();
    ASSERT_EQ(runners.size(), 1u);
    runners[0]();
    EXPECT_EQ(fates.ran, std::vector<int>{1});
    EXPECT_TRUE(logs.has("thrower task threw: bad", google::GLOG_ERROR));
  }
  CoalescingSlot slot("closing", pool.poster());
  slot.post(fates.task(2), fates.drop(2));
  slot.close();
  slot.post(fates.task(3), fates.drop(3));
  for (auto& r : pool.take()) r();
  EXPECT_EQ(fates.ran, std::vector<int>{1});
  EXPECT_TRUE(fates.dropped.empty());
  EXPECT_EQ(slot.waitingCount(), 0u);
}

// Many threads posting at once on the real pool: every task runs or is let go exactly once,
// never two of them at the same time, and the slot never holds more than one pool thread.
TEST(CoalescingSlot, ConcurrentPostersOnTheWorkPool) {
  WorkThreadPool pool(1, 4, 8);
  std::atomic<int> handed{0}, ran{0}, dropped{0}, inside{0}, most{0};
  CoalescingSlot slot("busy", [&](std::function<void()> run) {
    ++handed;
    pool.post(std::move(run));
  });
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i)
        slot.post(
            [&] {
              const int now = ++inside;
              int seen = most.load();
              while (now > seen && !most.compare_exchange_weak(seen, now)) {
              }
              std::this_thread::sleep_for(std::chrono::microseconds(50));
              --inside;
              ++ran;
            },
            [&] { ++dropped; });
    });
  for (auto& p : posters) p.join();
  EXPECT_TRUE(waitFor([&] { return ran.load() + dropped.load() == kThreads * kPosts; }, 20000ms))
      << ran.load() << " ran, " << dropped.load() << " dropped";
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(ran.load(), 1);
  EXPECT_EQ(uint64_t(dropped.load()), slot.replacedCount() + slot.droppedCount());
  EXPECT_LE(pool.busyCount(), 1u);
  EXPECT_EQ(pool.refusedCount(), 0u) << "one runner at a time never fills the pool";
  EXPECT_LE(handed.load(), ran.load()) << "a runner per task that ran, at most";
}

}  // namespace
