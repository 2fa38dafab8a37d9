// The executor's thread and its callers on several threads: the thread stops and is joined
// when the executor goes (also at the process's exit), and the frame step, posts, the record
// and the thread's pass run at once on their own threads (ThreadSanitizer's view).

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Launchpad/LPExecutor.h"
#include "ProcessOptions.h"
#include "tests/Launchpad/PadRig.h"
#include "tests/support/SendCapture.h"
#include "tests/support/Wait.h"

namespace {

int threadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  ::closedir(d);
  return n;
}

// A joined thread's entry under /proc/self/task can outlive the join by a moment (the kernel
// wakes the joiner before it removes the task): the count is awaited, not read once.
bool noThreadNamed(const std::string& name) {
  return trktest::waitFor([&] { return threadsNamed(name) == 0; });
}

// Ports of no device: a counter of the thread's passes.
LPadExecutor::Options counting(std::shared_ptr<std::atomic<int>> passes) {
  LPadExecutor::Options o;
  o.targetCount = [passes] {
    ++*passes;
    return 0;
  };
  o.cameraStatus = [] {
    CameraStatus s{};
    s.mainWorkMode = 1;
    return s;
  };
  return o;
}

TEST(ExecutorThread, DestructionStopsAndJoinsTheThread) {
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto ex = std::make_unique<LPadExecutor>(counting(passes));
  ASSERT_TRUE(trktest::waitFor([&] { return passes->load() >= 2; }, std::chrono::milliseconds(3000)));
  EXPECT_EQ(threadsNamed("launchpad"), 1);
  ex.reset();  // the period's wait ends at once; the thread is joined
  EXPECT_TRUE(noThreadNamed("launchpad"));
  const int after = passes->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(passes->load(), after);
}

// The process's executor (Get) is destroyed with the process's statics: its thread is joined
// first, so nothing runs on a freed executor (AddressSanitizer watches the child's exit).
TEST(ExecutorThreadDeathTest, ProcessExitJoinsTheThread) {
  EXPECT_EXIT(
      {
        auto passes = std::make_shared<std::atomic<int>>(0);
        ProcessOptions<LPadExecutor::Options>::set(counting(passes));
        LPadExecutor::Get();
        while (passes->load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

class ExecutorThreads : public padtest::PadRig {};

TEST_F(ExecutorThreads, PlayPostSerializeAndRefreshAtOnce) {
  start();
  trktest::SendCapture capture;  // the pads' requests and the pushes stay in the process
  setRatio(1.0f);
  std::atomic<int> targets{0};
  std::atomic<uint8_t> mode{1};
  LPadExecutor::Options o = wiring::launchpadExecutorOptions();
  o.targetCount = [&] { return targets.load(); };
  o.cameraStatus = [&] {
    CameraStatus s{};
    s.mainWorkMode = mode.load();
    return s;
  };
  auto ex = std::make_unique<LPadExecutor>(o);  // with its thread
  std::atomic<bool> stop{false};

  std::thread poster([&] {
    const LPadCategory cats[] = {US_ZOOM_IN_OUT_CYCLE, ROLL_ROTATE_LR_CYCLE, MOVE_OBJECT_UP, MOVE_OBJECT_IN,
                                 TSM_SWITCH, FIXED_ZOOM_10, ZOOM_AND_ROLL_ROTATE, MOVE_OBJECT_LEFT};
    for (int i = 0; !stop; ++i) {
      const LPadCategory c = cats[i % 8];
      ex->post(c, i % 3 == 2 ? LPAD_EXIT : LPAD_LOAD);
      ex->support(c);
      ex->is_running(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread reader([&] {
    unsigned char buf[1024];
    while (!stop) {
      int n = 0;
      ex->serialize(buf, &n);
      EXPECT_GE(n, 175);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread refresher([&] {
    for (int i = 0; !stop; ++i) {
      targets = i % 3;
      mode = i % 5 == 4 ? 0 : 1;
      ex->runOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  for (int f = 0; f < 90; ++f) {  // three seconds at 30 Hz
    frame(33);
    const std::vector<bool> free = ex->play(in, &out);
    EXPECT_EQ(free.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  stop = true;
  poster.join();
  reader.join();
  refresher.join();
  ex.reset();
  EXPECT_TRUE(noThreadNamed("launchpad"));
}

// Two pushes whose records differ: the first one's send is held up; the second, serialised
// from a newer state, must not go out before it (device 5 would keep the older state).
TEST_F(ExecutorThreads, PushesGoOutInTheOrderOfTheirRecords) {
  start();
  LPadExecutor::Options o;
  o.startThread = false;
  auto ex = std::make_unique<LPadExecutor>(o);

  struct Gate {
    std::mutex mtx;
    std::condition_variable cv;
    bool held = false;  // the first push waits in its send
    bool open = false;
    std::vector<std::vector<uint8_t>> sent;
  };
  auto gate = std::make_shared<Gate>();
  Transceiver::Instance()->setSendHook([gate](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
    if (h.commandSet != 3 || h.commandId != 0x68 || !p) return;
    std::unique_lock<std::mutex> lk(gate->mtx);
    if (!gate->held) {
      gate->held = true;
      gate->cv.notify_all();
      gate->cv.wait(lk, [&] { return gate->open; });
    }
    gate->sent.emplace_back(p->data(), p->data() + p->size());
  });
  const auto sentCount = [gate] {
    std::lock_guard<std::mutex> lk(gate->mtx);
    return gate->sent.size();
  };

  std::thread older([&] { ex->pushStatus(5); });  // nothing prepared
  {
    std::unique_lock<std::mutex> lk(gate->mtx);
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate->held; }));
  }
  ASSERT_EQ(ex->post(US_ZOOM_IN_OUT_CYCLE, LPAD_LOAD), 0);
  std::thread newer([&] { ex->pushStatus(5); });  // category 2 prepared
  // A newer push that could overtake would be sent by now; one that waits is never sent here.
  trktest::waitFor([&] { return sentCount() > 0; }, std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> lk(gate->mtx);
    gate->open = true;
  }
  gate->cv.notify_all();
  older.join();
  newer.join();
  Transceiver::Instance()->setSendHook(nullptr);

  ASSERT_EQ(gate->sent.size(), 2u);
  const size_t prepared = 134;  // the prepared list's block: 2, then its entries
  EXPECT_EQ(gate->sent[0][prepared + 1], 0xFF);
  EXPECT_EQ(gate->sent[1][prepared + 1], 2);
}

}  // namespace
