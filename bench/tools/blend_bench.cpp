// The guided-filter blends at 1920 x 1080 against memcpy of 64 MiB in the same run. The
// blend moves 9.5 bytes a pixel (reads: coefficients 4, Y, B0, background Y, both UV halves;
// writes: Y, UV), memcpy the bytes it copies. Goal: the NEON form at 50% or more of memcpy's
// rate. NEON/scalar is printed too (no goal: off ARM the NEON form runs on SIMDe).
#include <benchmark/benchmark.h>

#include "bench/support/RateReporter.h"

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/common/Blend.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr double kBytesPerPixel = 9.5;

struct Frame {
  Frame() {
    const size_t luma = size_t(kW) * kH;
    std::mt19937 rng(5);
    auto fill = [&](std::vector<uint8_t>& v, size_t n) {
      v.resize(n);
      for (auto& b : v) b = uint8_t(rng());
    };
    fill(fg, luma * 3 / 2);
    fill(bg, luma * 3 / 2);
    fill(coef, 4 * luma);
    fill(b0, luma);
    for (size_t i = 0; i < luma; ++i) coef[4 * i + 3] = 255;
    dst.assign(luma * 3 / 2, 0);
    d.dstY = dst.data();
    d.dstUV = dst.data() + luma;
    d.fgY = fg.data();
    d.fgUV = fg.data() + luma;
    d.bgY = bg.data();
    d.bgUV = bg.data() + luma;
    d.coef = coef.data();
    d.b0 = b0.data();
    d.width = kW;
    d.height = kH;
  }
  std::vector<uint8_t> fg, bg, coef, b0, dst;
  _Orvi_Media_Blend_Data_s_ d{};
};

void BM_Memcpy64MiB(benchmark::State& state) {
  const size_t n = size_t(64) << 20;
  std::vector<uint8_t> src(n, 1), dst(n, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_BlendNeon(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    Orvi_Media_Blend_NV12_Asm_GF(&f.d);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(double(state.iterations()) * kW * kH * kBytesPerPixel));
}

void BM_BlendScalar(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    blend_nv12_using_cpu(&f.d);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(double(state.iterations()) * kW * kH * kBytesPerPixel));
}

BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlendNeon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlendScalar)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double copy = reporter.rates["BM_Memcpy64MiB"], neon = reporter.rates["BM_BlendNeon"],
               scalar = reporter.rates["BM_BlendScalar"];
  if (copy > 0 && neon > 0) {
    std::cout << "NEON blend / memcpy byte rate: " << neon / copy << " (goal >= 0.5)\n";
  }
  if (neon > 0 && scalar > 0) std::cout << "NEON / scalar blend: " << neon / scalar << "\n";
  return 0;
}
