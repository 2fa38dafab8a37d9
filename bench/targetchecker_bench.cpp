// The target checker's update after the worst shrink of its window: a full window of
// 54000 samples (0x83 with 3600 s at 15 samples a second) cut to one sample at once.
// Baseline: an ordinary update of the same full window (one sample out, one in).
// The shrink should cost about as much as the baseline, not thousands of times more.
#include <benchmark/benchmark.h>

#include <vector>

#include "UserInfo/TargetMonitor.h"

namespace {

constexpr int kFullWindow = 3600 * 15;

// A full window of kFullWindow samples, the oldest failed, the rest passed.
std::vector<bool> fullWindow() {
  TargetChecker c(true, kFullWindow);
  c.update(false);
  for (int i = 1; i < kFullWindow; ++i) c.update(true);
  return c.window;
}

void BM_UpdateAfterShrinkToOne(benchmark::State& state) {
  const std::vector<bool> full = fullWindow();
  TargetChecker c(true, kFullWindow);
  for (auto _ : state) {
    state.PauseTiming();
    c.window = full;
    c.resize(kFullWindow);
    c.resize(int(state.range(0)));
    state.ResumeTiming();
    c.update(false);
    benchmark::DoNotOptimize(c.window);
  }
  if (c.window.size() != size_t(state.range(0))) state.SkipWithError("window not shrunk");
}
BENCHMARK(BM_UpdateAfterShrinkToOne)->Arg(1)->Arg(15)->ArgName("newWindow");

void BM_Baseline_UpdateFullWindow(benchmark::State& state) {
  const std::vector<bool> full = fullWindow();
  TargetChecker c(true, kFullWindow);
  for (auto _ : state) {
    state.PauseTiming();
    c.window = full;
    state.ResumeTiming();
    c.update(false);
    benchmark::DoNotOptimize(c.window);
  }
}
BENCHMARK(BM_Baseline_UpdateFullWindow);

}  // namespace
