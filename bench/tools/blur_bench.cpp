// One box-blur run of mt_blur_bench at 1920 x 1080 (the three integrals and the blur of Y,
// U and V) against baselines in the same run:
//   - cv::blur with the same windows (Y 38 x 38, UV 18 x 18 as two channels) on one thread,
//     built when OpenCV's imgproc headers and libraries are found. Goal: our run <= cv::blur.
//   - the same run with a plain division per pixel (no goal; shows the reciprocal's share).
// The two steps are also timed on their own (no goal). Run with --benchmark_repetitions=10 on a
// busy machine: the ratios are then taken from the fastest repetitions.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <iostream>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/common/BoxBlur.h"

#ifdef TRK_HAVE_OPENCV_IMGPROC
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kW = 1920, kH = 1080;

struct Picture {
  Picture() : nv12(size_t(kW) * kH * 3 / 2), out(nv12.size()), iy(size_t(kW) * kH), iu(size_t(kW / 2) * (kH / 2)),
              iv(iu.size()) {
    std::mt19937 rng(4);
    for (auto& b : nv12) b = uint8_t(rng());
  }
  const uint8_t* y() const { return nv12.data(); }
  const uint8_t* uv() const { return nv12.data() + size_t(kW) * kH; }
  std::vector<uint8_t> nv12, out;
  std::vector<int> iy, iu, iv;
};

// With repetitions each benchmark also reports its fastest repetition ("min").
double fastest_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_BoxBlurRun(benchmark::State& state) {
  Picture p;
  const BoxBlurNv12 t{p.iy.data(), p.iu.data(), p.iv.data()};
  for (auto _ : state) {
    box_blur_integrals(p.y(), p.uv(), kW, kW, kH, t);
    box_blur_planes(p.y(), p.uv(), kW, kW, kH, t, p.out.data(), p.out.data() + size_t(kW) * kH, kW);
    benchmark::ClobberMemory();
  }
}

// The run's two steps on their own (no goal; shows where the time goes).
void BM_BoxBlurIntegrals(benchmark::State& state) {
  Picture p;
  const BoxBlurNv12 t{p.iy.data(), p.iu.data(), p.iv.data()};
  for (auto _ : state) {
    box_blur_integrals(p.y(), p.uv(), kW, kW, kH, t);
    benchmark::ClobberMemory();
  }
}

void BM_BoxBlurPlanes(benchmark::State& state) {
  Picture p;
  const BoxBlurNv12 t{p.iy.data(), p.iu.data(), p.iv.data()};
  box_blur_integrals(p.y(), p.uv(), kW, kW, kH, t);
  for (auto _ : state) {
    box_blur_planes(p.y(), p.uv(), kW, kW, kH, t, p.out.data(), p.out.data() + size_t(kW) * kH, kW);
    benchmark::ClobberMemory();
  }
}

// The window mean with a division for every pixel, on the same integrals.
void plain_plane(const int* I, int w, int h, int r, uint8_t* dst, int dstStep, int pitch) {
  for (int y = 0; y < h; ++y) {
    const int top = y <= r ? 0 : y - r, bottom = y < h - r - 1 ? y + r : h - 1;
    for (int x = 0; x < w; ++x) {
      const int left = x <= r ? 0 : x - r, right = x < w - r - 1 ? x + r : w - 1;
      const uint32_t sum = uint32_t(I[bottom * w + right]) - uint32_t(I[top * w + right]) -
                           uint32_t(I[bottom * w + left]) + uint32_t(I[top * w + left]);
      dst[y * dstStep + x * pitch] = uint8_t(sum / uint32_t((right - left) * (bottom - top)));
    }
  }
}

void BM_BoxBlurRunPlainDivision(benchmark::State& state) {
  Picture p;
  const BoxBlurNv12 t{p.iy.data(), p.iu.data(), p.iv.data()};
  uint8_t* outUV = p.out.data() + size_t(kW) * kH;
  for (auto _ : state) {
    box_blur_integrals(p.y(), p.uv(), kW, kW, kH, t);
    plain_plane(p.iy.data(), kW, kH, kBlurRadiusY, p.out.data(), kW, 1);
    plain_plane(p.iu.data(), kW / 2, kH / 2, kBlurRadiusUV, outUV, kW, 2);
    plain_plane(p.iv.data(), kW / 2, kH / 2, kBlurRadiusUV, outUV + 1, kW, 2);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_BoxBlurRun)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest_of);
BENCHMARK(BM_BoxBlurIntegrals)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest_of);
BENCHMARK(BM_BoxBlurPlanes)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest_of);
BENCHMARK(BM_BoxBlurRunPlainDivision)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest_of);

#ifdef TRK_HAVE_OPENCV_IMGPROC
void BM_CvBlur(benchmark::State& state) {
  cv::setNumThreads(1);
  Picture p;
  cv::Mat y(kH, kW, CV_8UC1, p.nv12.data(), size_t(kW));
  cv::Mat uv(kH / 2, kW / 2, CV_8UC2, p.nv12.data() + size_t(kW) * kH, size_t(kW));
  cv::Mat outY(kH, kW, CV_8UC1, p.out.data(), size_t(kW));
  cv::Mat outUV(kH / 2, kW / 2, CV_8UC2, p.out.data() + size_t(kW) * kH, size_t(kW));
  for (auto _ : state) {
    cv::blur(y, outY, cv::Size(2 * kBlurRadiusY, 2 * kBlurRadiusY));
    cv::blur(uv, outUV, cv::Size(2 * kBlurRadiusUV, 2 * kBlurRadiusUV));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvBlur)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest_of);
#endif

// The time of each benchmark: with repetitions the fastest one (other processes on the machine
// only ever add time), else the single run's.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  TimeReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && !fastest.count(name))
        times[name] = r.GetAdjustedCPUTime();
      else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        times[name] = r.GetAdjustedCPUTime();
        fastest.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> fastest;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With --benchmark_repetitions=N the ratios are of the fastest repetitions.
  const double ours = reporter.times["BM_BoxBlurRun"], plain = reporter.times["BM_BoxBlurRunPlainDivision"];
  if (ours > 0 && plain > 0) std::cout << "plain division / our run time: " << plain / ours << "\n";
#ifdef TRK_HAVE_OPENCV_IMGPROC
  const double cvTime = reporter.times["BM_CvBlur"];
  if (ours > 0 && cvTime > 0) std::cout << "our run / cv::blur time: " << ours / cvTime << " (goal <= 1)\n";
#else
  std::cout << "cv::blur baseline not built (OpenCV imgproc not found)\n";
#endif
  return 0;
}
