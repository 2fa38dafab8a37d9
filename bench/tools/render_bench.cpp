// The NV12 mask renderer at 1920 x 1080 on 1, 2 and 4 threads with the cpu and the neon
// kernel, in the same run. Goal: 4 threads at least twice as fast as 1 (on 4 cores or more).
// The thread start-up of every render call is part of the measured time, as in the tool.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/RenderMask.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Images {
  Images() {
    std::mt19937 rng(9);
    for (auto* v : {&in, &bg, &mask}) {
      v->resize(size_t(kW) * kH * 3 / 2);
      for (auto& b : *v) b = uint8_t(rng());
    }
    out.assign(size_t(kW) * kH * 3 / 2, 0);
  }
  std::vector<uint8_t> in, bg, mask, out;
};

void BM_Render(benchmark::State& state) {
  static Images img;
  const int threads = int(state.range(0)), type = int(state.range(1));
  const size_t luma = size_t(kW) * kH;
  for (auto _ : state) {
    orvi_vismat_render_mask_nv12(threads, type, img.in.data(), img.in.data() + luma, kW, kW, kH, kW, img.bg.data(),
                                 img.bg.data() + luma, kW, kW, kH, kW, img.mask.data(), kW, kH, kW, img.out.data(),
                                 img.out.data() + luma, kW, kW, kH, kW);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

BENCHMARK(BM_Render)
    ->ArgNames({"threads", "type"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  TimeReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "hardware threads: " << std::thread::hardware_concurrency() << "\n";
  for (const char* type : {"0", "1"}) {
    const std::string name = std::string(type) == "0" ? "cpu" : "neon";
    const double one = reporter.times["BM_Render/threads:1/type:" + std::string(type) + "/real_time"];
    const double four = reporter.times["BM_Render/threads:4/type:" + std::string(type) + "/real_time"];
    if (one > 0 && four > 0) std::cout << name << ": 4 threads / 1 thread speed-up " << one / four << " (goal >= 2)\n";
  }
  return 0;
}
