// Event pollers, timers, the work pool, named threads, the stopwatch and the sleep helper.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/EventPoller.h"
#include "platform/runtime/Sleep.h"
#include "platform/runtime/ThreadPtr.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/WorkThreadPool.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

using namespace std::chrono;
using namespace std::chrono_literals;

using trktest::waitFor;

TEST(EventPollerTest, PoolHasAtLeastTwoPollersAndRunsTasksOnThem) {
  auto& pool = EventPollerPool::Instance();
  ASSERT_GE(pool.getExecutorSize(), 2u);
  auto poller = pool.getPoller();
  std::promise<bool> onThread;
  poller->async([&] { onThread.set_value(poller->isCurrentThread()); });
  EXPECT_TRUE(onThread.get_future().get());
  EXPECT_FALSE(poller->isCurrentThread());
  // On a poller thread getPoller() answers that poller.
  std::promise<EventPoller::Ptr> same;
  poller->async([&] { same.set_value(EventPollerPool::Instance().getPoller()); });
  EXPECT_EQ(same.get_future().get(), poller);
}

TEST(EventPollerTest, TaskThatThrowsDoesNotStopThePoller) {
  auto poller = std::make_shared<EventPoller>("throwing");
  poller->async([] { throw std::runtime_error("boom"); }, false);
  std::promise<void> ran;
  poller->async([&] { ran.set_value(); }, false);
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

namespace {
// Built before the pool, so destroyed by exit() after the pool's own stop: like the I/O
// library's static objects that the pollers' threads use.
struct ExitSentinel {
  std::atomic<bool> alive{true};
  std::atomic<bool> seenDead{false};
  std::atomic<size_t> ticks{0};
  ~ExitSentinel() {
    alive = false;
    // Time for a poller that still runs to come across the destroyed object.
    waitFor([&] { return seenDead.load(); }, 500ms);
  }
};

// Looks at the sentinel and queues itself again on its poller.
struct SentinelTick {
  EventPoller* poller;
  ExitSentinel* sentinel;
  void operator()() const {
    if (!sentinel->alive) {
      sentinel->seenDead = true;
      std::fputs("a pool task ran while exit destroyed static objects\n", stderr);
      std::_Exit(3);
    }
    ++sentinel->ticks;
    std::this_thread::sleep_for(100us);
    poller->async(*this, false);
  }
};
}  // namespace

// exit() stops the pool's pollers before it destroys the static objects built before the
// pool; a poller that went on running would touch them (on 32-bit ARM the I/O library's
// per-thread record is one, and a completion handled after it was gone crashed the process).
TEST(EventPollerPoolDeathTest, NoTaskRunsWhileExitDestroysStaticObjects) {
  EXPECT_EXIT(
      {
        static ExitSentinel sentinel;
        auto& pool = EventPollerPool::Instance();
        for (auto& e : pool.getExecutors()) {
          auto* poller = static_cast<EventPoller*>(e.get());
          poller->async(SentinelTick{poller, &sentinel}, false);
        }
        waitFor([&] { return sentinel.ticks.load() >= 4 * pool.getExecutorSize(); }, 20000ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TimerTest, RunsOncePerPeriodWhileCallbackReturnsTrue) {
  std::atomic<int> count{0};
  std::vector<steady_clock::time_point> ticks;
  std::mutex mtx;
  auto start = steady_clock::now();
  auto timer = std::make_shared<Timer>(0.02f, [&] {
    std::lock_guard<std::mutex> lk(mtx);
    ticks.push_back(steady_clock::now());
    return ++count < 5;
  }, nullptr, true);
  ASSERT_TRUE(waitFor([&] { return count.load() >= 5; }));
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(count.load(), 5) << "a callback returning false stops the timer";
  std::lock_guard<std::mutex> lk(mtx);
  // Fixed rate: tick k comes no earlier than k periods after the start.
  for (size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_GE(ticks[k] - start, milliseconds(20 * (k + 1)) - 1ms) << k;
  }
}

TEST(TimerTest, ReleasingTheTimerStopsIt) {
  std::atomic<int> count{0};
  auto timer = std::make_shared<Timer>(0.01f, [&] {
    ++count;
    return true;
  }, nullptr, true);
  ASSERT_TRUE(waitFor([&] { return count.load() >= 2; }));
  timer.reset();
  int seen = count.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(count.load(), seen);
}

TEST(TimerTest, ReleasedFromInsideItsOwnCallback) {
  std::atomic<int> count{0};
  std::shared_ptr<Timer> timer;
  std::mutex mtx;
  std::lock_guard<std::mutex> hold(mtx);
  timer = std::make_shared<Timer>(0.01f, [&] {
    ++count;
    std::lock_guard<std::mutex> lk(mtx);
    timer.reset();  // the owner lets go from inside the callback
    return true;
  }, nullptr, false);
  // The callback waits for the mutex so that `timer` is assigned before it runs.
  mtx.unlock();
  ASSERT_TRUE(waitFor([&] { return count.load() >= 1; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(count.load(), 1);
  mtx.lock();
}

TEST(TimerTest, ThrowingCallbackIsLoggedAndTheTimerGoesOn) {
  std::atomic<int> count{0};
  auto timer = std::make_shared<Timer>(0.01f, [&]() -> bool {
    if (++count == 1) throw std::runtime_error("first tick fails");
    return true;
  }, nullptr, true);
  EXPECT_TRUE(waitFor([&] { return count.load() >= 3; }));
}

TEST(TimerTest, DestructorWaitsForACallbackRunningElsewhere) {
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  auto timer = std::make_shared<Timer>(0.005f, [&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
    return true;
  }, nullptr, true);
  ASSERT_TRUE(waitFor([&] { return inside.load(); }));
  timer.reset();
  EXPECT_TRUE(finished.load()) << "the owner may free what the callback uses once the Timer is gone";
}

TEST(WorkThreadPoolTest, PostReturnsAtOnceAndBlockingTaskStarvesNoOther) {
  auto exec = WorkThreadPool::Instance().getPoller();
  std::mutex mtx;
  std::condition_variable cv;
  bool release = false;
  // More blockers than the pool's base threads: the pool must grow (one thread is left for
  // the other task).
  const int blockers = int(WorkThreadPool::kMaxThreads) - 1;
  std::atomic<int> blocked{0};
  // The posts come from another thread, so that a post that waited for its task could not
  // hang the test: every blocker is held until all the posts have returned.
  auto posting = std::async(std::launch::async, [&] {
    for (int i = 0; i < blockers; ++i) {
      exec->async([&] {
        ++blocked;
        std::unique_lock<std::mutex> lk(mtx);
        cv.wait(lk, [&] { return release; });
      }, true);
    }
  });
  const bool postsReturned = posting.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(postsReturned) << "a post waited for its task";
  if (postsReturned) {
    std::promise<void> other;
    exec->async([&] { other.set_value(); }, true);
    EXPECT_EQ(other.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waitFor([&] { return blocked.load() == blockers; }, 20000ms));
  }
  {
    std::lock_guard<std::mutex> lk(mtx);
    release = true;
  }
  cv.notify_all();
  posting.wait();
  EXPECT_TRUE(waitFor([&] { return WorkThreadPool::Instance().busyCount() == 0; }));
}

// Blocks every task posted through it until released; counts those that ran.
struct Gate {
  std::mutex mtx;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> ran{0};
  std::function<void()> task() {
    return [this] {
      ++entered;
      std::unique_lock<std::mutex> lk(mtx);
      cv.wait(lk, [this] { return open; });
      ++ran;
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mtx);
      open = true;
    }
    cv.notify_all();
  }
};

// The caps: at most maxThreads threads; beyond them at most maxWaiting tasks wait; a task
// past both is refused: post() says so, the task is destroyed unrun, one WARNING line starts
// the run of refusals and one line gives its count when the pool takes a task again.
TEST(WorkThreadPoolTest, ThreadsAndWaitingTasksAreCappedAndTheRestRefused) {
  trktest::LogCapture logs;
  WorkThreadPool pool(1, 3, 4);
  Gate gate;
  for (int i = 0; i < 3 + 4; ++i) EXPECT_TRUE(pool.post(gate.task())) << i;
  ASSERT_TRUE(waitFor([&] { return gate.entered.load() == 3; }));
  EXPECT_EQ(pool.threadCount(), 3u);
  EXPECT_EQ(pool.busyCount(), 3u);
  EXPECT_EQ(pool.waitingCount(), 4u);
  EXPECT_EQ(pool.refusedCount(), 0u);

  auto held = std::make_shared<int>(0);  // held by each refused task while it exists
  std::atomic<int> refusedRan{0};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pool.post([held, &refusedRan] { ++refusedRan; })) << i;
  EXPECT_EQ(held.use_count(), 1) << "a refused task is let go at once";
  EXPECT_EQ(pool.refusedCount(), 5u);
  EXPECT_EQ(pool.threadCount(), 3u);
  EXPECT_EQ(pool.waitingCount(), 4u);
  EXPECT_EQ(logs.count("work pool: 4 tasks wait", google::GLOG_WARNING), 1u) << logs.all();
  EXPECT_EQ(logs.count("refused while it was full"), 0u);

  gate.release();
  ASSERT_TRUE(waitFor([&] { return gate.ran.load() == 7; }));
  std::promise<void> after;
  EXPECT_TRUE(pool.post([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(logs.count("work pool: taking tasks again; 5 refused while it was full", google::GLOG_WARNING), 1u)
      << logs.all();
  EXPECT_EQ(refusedRan.load(), 0);
  EXPECT_EQ(pool.refusedCount(), 5u);
  EXPECT_LE(pool.threadCount(), 3u);
}

// The process's pool has the caps its header gives: a flood of blocking tasks makes
// kMaxThreads threads, kMaxWaiting wait, the rest are refused.
TEST(WorkThreadPoolTest, TheProcessPoolIsBounded) {
  WorkThreadPool& pool = WorkThreadPool::Instance();
  Gate gate;
  const size_t total = WorkThreadPool::kMaxThreads + WorkThreadPool::kMaxWaiting + 100;
  size_t taken = 0;
  for (size_t i = 0; i < total; ++i) taken += pool.post(gate.task()) ? 1 : 0;
  ASSERT_TRUE(waitFor([&] { return gate.entered.load() == int(WorkThreadPool::kMaxThreads); }));
  EXPECT_EQ(taken, WorkThreadPool::kMaxThreads + WorkThreadPool::kMaxWaiting);
  EXPECT_EQ(pool.threadCount(), WorkThreadPool::kMaxThreads);
  EXPECT_EQ(pool.waitingCount(), WorkThreadPool::kMaxWaiting);
  EXPECT_EQ(pool.refusedCount(), 100u);
  gate.release();
  EXPECT_TRUE(waitFor([&] { return gate.ran.load() == int(taken); }, 20000ms));
}

// Every pool thread runs on a stack of kThreadStackBytes, not the system's 8 MiB default
// (ThreadSanitizer adds some room of its own to a stack it is asked for).
TEST(WorkThreadPoolTest, PoolThreadsHaveTheBoundedStack) {
  std::promise<size_t> size;
  WorkThreadPool::Instance().post([&] {
    pthread_attr_t attr;
    size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &bytes);
      pthread_attr_destroy(&attr);
    }
    size.set_value(bytes);
  });
  const size_t bytes = size.get_future().get();
  EXPECT_GE(bytes, WorkThreadPool::kThreadStackBytes);
  EXPECT_LT(bytes, size_t(2) * 1024 * 1024);
}

TEST(WorkThreadPoolTest, ThrowingTaskDoesNotKillThePool) {
  WorkThreadPool pool(1, 1);
  pool.post([] { throw std::runtime_error("bad task"); });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// A thread the pool cannot create is not counted. With threads running, the task waits for
// one of them (logged once per run of failures); with none at all, the post throws and the
// task is let go without running. Either way the pool can still be destroyed.
TEST(WorkThreadPoolTest, AThreadThatCannotBeCreatedIsNotCounted) {
  trktest::LogCapture logs;
  auto failing = std::make_shared<std::atomic<bool>>(true);
  WorkThreadPool pool(1, 4);
  pool.setThreadCheckForTest([failing] { return failing->load() ? EAGAIN : 0; });
  std::atomic<int> ran{0};
  std::atomic<bool> refusedRan{false};

  auto held = std::make_shared<int>(0);  // held by the task while the pool keeps it
  EXPECT_THROW(pool.post([held, &refusedRan] { refusedRan = true; }), std::system_error);
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_EQ(held.use_count(), 1) << "a task that was not taken is let go";

  failing->store(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.post([released] { released.wait(); });
  ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 1; }));
  EXPECT_EQ(pool.threadCount(), 1u);

  failing->store(true);
  for (int i = 0; i < 3; ++i) pool.post([&ran] { ++ran; });  // no thread for them: they wait
  EXPECT_EQ(pool.threadCount(), 1u);
  EXPECT_EQ(logs.count("work pool: cannot start another thread"), 1u) << logs.all();
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  EXPECT_TRUE(waitFor([&] { return ran.load() == 3; }));
  EXPECT_FALSE(refusedRan.load()) << "the task refused first never runs";
}

TEST(ThreadPtrTest, ThreadNameIsVisibleToTheOs) {
  std::promise<std::string> name;
  std::promise<void> done;
  auto th = produce_ThreadPtr([&] {
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name.set_value(buf);
    done.set_value();
  }, "GimbalInitReset");
  EXPECT_EQ(name.get_future().get(), "GimbalInitReset");
  done.get_future().wait();
  th->join();
}

TEST(ThreadPtrTest, DroppingTheHandleOfARunningThreadDoesNotTerminate) {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  auto th = produce_ThreadPtr([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
    ended = true;
  }, "Camera");
  th.reset();
  stop = true;
  EXPECT_TRUE(waitFor([&] { return ended.load(); }));
  std::this_thread::sleep_for(5ms);  // let the detached thread leave its body
}

TEST(ClockTest, MeasuresElapsedTimeAndResets) {
  const auto ms = [](steady_clock::duration d) { return duration<double, std::milli>(d).count(); };
  const auto made = steady_clock::now();
  Clock<steady_clock> clock;
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(clock.elapsed_ms(), 19.0);
  // Seconds and milliseconds read the same stopwatch: each reading lies between its neighbours.
  const double before = clock.elapsed_ms();
  const double seconds = clock.elapsed_s();
  const double after = clock.elapsed_ms();
  EXPECT_LE(before, seconds * 1000.0);
  EXPECT_LE(seconds * 1000.0, after);
  EXPECT_LE(after, ms(steady_clock::now() - made));
  // Reset starts again from zero: no more than has passed since just before the reset.
  const auto resetAt = steady_clock::now();
  clock.reset();
  const double sinceReset = clock.elapsed_ms();
  EXPECT_LE(sinceReset, ms(steady_clock::now() - resetAt));
}

namespace {
void onAlarm(int) {}
}  // namespace

TEST(SleepTest, ResumesAfterASignalForTheRemainingTime) {
  struct sigaction sa {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: nanosleep is interrupted
  sigaction(SIGUSR1, &sa, nullptr);
  pthread_t self = pthread_self();
  std::thread signaller([self] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(10ms);
      pthread_kill(self, SIGUSR1);
    }
  });
  auto t0 = steady_clock::now();
  sleep_ms(120);
  auto slept = steady_clock::now() - t0;
  signaller.join();
  EXPECT_GE(slept, 119ms);
}
