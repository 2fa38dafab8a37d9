// Feature-map distance and similarity on 1x512 (a re-identification feature) and 64x64
// maps, against a plain double-precision loop over the same packed elements as baseline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "BlobBase.h"

namespace {

// The fixed seed makes the generator repeat its sequence, so benchmarks that pass the same shape
// and seed work on equal data.
std::shared_ptr<BlobGeneral<float>> randomBlob(int rows, int cols, unsigned seed) {
  auto b = std::make_shared<BlobGeneral<float>>(std::vector<int>{rows, cols}, false, 0, "bench");
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  const auto s = b->underneath();
  for (size_t i = 0; i < s->count; ++i) s->pData[i] = n(rng);
  return b;
}

// Seeds 1 and 2 give two different maps, and both are built before the loop, so only the distance
// call is timed.
void BM_Distance(benchmark::State& state) {
  auto a = randomBlob(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
  auto b = randomBlob(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(a->distance(*b));
  // Counts elements rather than calls: 512 per iteration for 1x512 and 4096 for 64x64, which makes
  // the two shapes comparable per element.
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void BM_Similarity(benchmark::State& state) {
  auto a = randomBlob(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
  auto b = randomBlob(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(a->similarity(*b));
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

// Baseline: cosine in double over the packed elements, no shape check, no rows.
void BM_BaselineDoubleCosine(benchmark::State& state) {
  auto a = randomBlob(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
  auto b = randomBlob(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 2);
  const float* pa = a->underneath()->pData;
  const float* pb = b->underneath()->pData;
  const size_t n = a->underneath()->count;
  for (auto _ : state) {
    double aa = 0, ab = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
      // Widening one factor first makes the product itself double; float times float would round
      // before the sum.
      aa += double(pa[i]) * pa[i];
      ab += double(pa[i]) * pb[i];
      bb += double(pb[i]) * pb[i];
    }
    // One root of the product replaces two separate roots. An all-zero map would give 0/0, a NaN.
    // DoNotOptimize keeps the otherwise unused result, and so the loop, from being removed.
    benchmark::DoNotOptimize(ab / std::sqrt(aa * bb));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

}  // namespace

// Args are rows, then columns; keep them the same in all three registrations, or a result loses
// its matching baseline.
BENCHMARK(BM_Distance)->Args({1, 512})->Args({64, 64});
BENCHMARK(BM_Similarity)->Args({1, 512})->Args({64, 64});
BENCHMARK(BM_BaselineDoubleCosine)->Args({1, 512})->Args({64, 64});
