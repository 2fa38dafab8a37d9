#include <malloc.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "Factories.h"
#include "ReIdTestSupport.h"
#include "TaskFunc/ReIdRunLoop.h"
#include "TaskFunc/TaskFuncReId.h"
#include "platform/media/MmzMemory.h"

namespace {

// Bytes of heap held by live allocations (under AddressSanitizer without its quarantine of
// freed blocks, which grows the resident size on its own).
long live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long>(mallinfo2().uordblks);
#endif
}

class ReIdLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    open_reid_config();
    image = produce_mmz_ImageYuv420sp(128, 256, nullptr);
    task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  }
  std::shared_ptr<ImageBase> image;
  std::shared_ptr<TaskFuncReId> task;
};

TEST_F(ReIdLoop, PassesCountFromZeroOnOneImageAndTask) {
  ReIdRunLoop loop(task, image, std::chrono::nanoseconds(0));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) loop.pass();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(loop.count(), 3u);
  const size_t a = log.find("Run ipu count: 0\n"), b = log.find("Run ipu count: 1\n"), c = log.find("Run ipu count: 2\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(log.find("Run ipu count: 3"), std::string::npos);
  EXPECT_NE(log.find("W"), std::string::npos);  // warning severity
  EXPECT_EQ(log.rfind("W", a), log.rfind("\n", a) + 1);
  // The same image and task every pass: the task holds no per-pass state of its own.
  EXPECT_EQ(image.use_count(), 2);
}

extern "C" void on_alarm(int) {}

// A signal that interrupts the pause does not shorten it.
TEST_F(ReIdLoop, InterruptedPauseSleepsTheRest) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: nanosleep returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  ReIdRunLoop loop(task, image, std::chrono::milliseconds(150));
  itimerval timer{};
  timer.it_value.tv_usec = 20000;  // 20 ms, then every 20 ms
  timer.it_interval.tv_usec = 20000;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  loop.pass();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
}

// 10,000 passes: no media memory or heap growth after the first ones (leaks are reported by
// the leak checker at exit in the AddressSanitizer tree).
TEST_F(ReIdLoop, SoakOfTenThousandPassesKeepsMemoryFlat) {
  ReIdRunLoop loop(task, image, std::chrono::nanoseconds(0));
  const int quiet = FLAGS_minloglevel;
  for (int i = 0; i < 100; ++i) loop.pass();
  const MmzPoolStats mmzBefore = mmz_pool_stats();
  const long heapBefore = live_heap_bytes();
  // The log line is formatted every pass; its output is left out to keep the test's log short.
  FLAGS_minloglevel = google::GLOG_ERROR;
  for (int i = 100; i < 10000; ++i) loop.pass();
  FLAGS_minloglevel = quiet;
  const MmzPoolStats mmzAfter = mmz_pool_stats();
  const long heapAfter = live_heap_bytes();
  EXPECT_EQ(loop.count(), 10000u);
  EXPECT_EQ(mmzAfter.blocks, mmzBefore.blocks);
  EXPECT_EQ(mmzAfter.used, mmzBefore.used);
  EXPECT_LT(heapAfter - heapBefore, 64L << 10) << "the heap grew by " << (heapAfter - heapBefore) << " bytes";
}

}  // namespace
