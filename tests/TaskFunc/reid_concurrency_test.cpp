#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Factories.h"
#include "ReIdTestSupport.h"
#include "TaskFunc/TaskFuncReId.h"

namespace {

// Tasks on several threads share the scratch blob, the frame resource store and the output
// buffer of run_once_alone; each still gets the feature of its own picture.
TEST(ReIdConcurrency, TasksOnSeveralThreadsKeepTheirOwnResults) {
  open_reid_config();
  auto picture = smooth_picture(320, 240, 21);
  auto whole = produce_mmz_ImageYuv420sp(128, 256, nullptr);
  const BoundBox<float> box(0.2f, 0.1f, 0.5f, 0.9f);
  auto reference = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test")->run_once(picture, box);
  ASSERT_TRUE(reference);

  constexpr int kThreads = 4;
  std::vector<double> worst(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
      for (int i = 0; i < 20; ++i) {
        task->run_once_alone(whole);
        auto f = task->run_once(picture, box);
        worst[t] = std::max(worst[t], f ? f->distance(*reference) : 1e9);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_LT(worst[t], 1e-6) << t;
}

}  // namespace
