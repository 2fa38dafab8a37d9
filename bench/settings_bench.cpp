// One settings change through the store (`UsetPB::update`, the one settings door) with 0, 1,000
// and 3,275 gimbal presets stored (3,275: the gimbal client's cap): its time and the heap it
// needs on top of what is live before it (peak_heap_kb, largest over the iterations, counted
// over every thread through operator new and delete). The store's files are on /dev/shm where
// there is one (the device's /tmp is in RAM), else under /tmp.
//
//   BM_SettingsChange/N   speed mode changed with N presets stored (the baseline: N = 0), in
//                         wall-clock time (the work is on the store's writer thread)
//   BM_Text_Protobuf/N    the document's JSON text by protobuf's printer (the baseline of ...)
//   BM_Text_Direct/N      ... the store's own printer (the same bytes)
//
// Prints, after the runs, the time of a change with N presets as a ratio to the baseline, and
// the direct printer's time as a ratio to protobuf's.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "Proto/UsetJson.h"
#include "Proto/UsetPB.h"
#include "bench/support/RateReporter.h"
#include "platform/util/base64.h"

// Live and peak bytes allocated through operator new, over every thread.
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long long> gLive{0};
static std::atomic<long long> gPeak{0};

void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const long long now = gLive.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

std::string benchFolder() {
  std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/settings_bench.XXXXXX");
  if (!::mkdtemp(&tmpl[0])) return std::string();
  return tmpl;
}

// The table as the gimbal client saves it: ids 0..n-1, poses that need every digit, short names.
void fillPresets(uset::USetting& s, int n) {
  s.clear_gimbal_preset();
  for (int i = 0; i < n; ++i) {
    uset::GimbalPreset* p = s.add_gimbal_preset();
    p->set_id(i);
    p->set_pan(-180.0f + 0.1097f * static_cast<float>(i % 3283));
    p->set_pitch(-45.0f + 0.0271f * static_cast<float>(i % 3319));
    p->set_roll(0.0f);
    p->set_ratio(1.0f + 0.0013f * static_cast<float>(i % 2999));
    char name[32];
    std::snprintf(name, sizeof name, "preset %04d", i);
    p->set_name(encode_base64(name));
  }
}

void BM_SettingsChange(benchmark::State& state) {
  const std::string root = benchFolder();
  if (root.empty()) {
    state.SkipWithError("no folder for the settings files");
    return;
  }
  {
    UsetPB::Options o;
    o.startTimer = false;
    UsetPB store(UsetIO(root + "/ai", "config/usetting.json", root + "/app/config/usetting.json"), o);
    const int presets = static_cast<int>(state.range(0));
    store.update([presets](uset::USetting& s) { fillPresets(s, presets); });
    int mode = 0;
    long long worst = 0;
    for (auto _ : state) {
      const long long before = gLive.load();
      gPeak.store(before);
      store.update([&mode](uset::USetting& s) { s.mutable_func_set()->set_speedmode(1 + mode++ % 5); });
      worst = std::max(worst, gPeak.load() - before);
    }
    state.counters["peak_heap_kb"] = static_cast<double>(worst) / 1024.0;
    state.counters["file_kb"] =
        static_cast<double>(boost::filesystem::file_size(root + "/ai/config/usetting.json")) / 1024.0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  }
  boost::system::error_code ec;
  boost::filesystem::remove_all(root, ec);
}

// The document's text alone, made by `print` into a string kept across iterations.
template <typename Print>
void text(benchmark::State& state, Print print) {
  uset::USetting s;
  usetFactoryDefaults(&s);
  fillPresets(s, static_cast<int>(state.range(0)));
  std::string out;
  print(s, &out);  // the string's room, as the store keeps it
  long long worst = 0;
  for (auto _ : state) {
    out.clear();
    const long long before = gLive.load();
    gPeak.store(before);
    print(s, &out);
    worst = std::max(worst, gPeak.load() - before);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["peak_heap_kb"] = static_cast<double>(worst) / 1024.0;
  state.counters["file_kb"] = static_cast<double>(out.size()) / 1024.0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Text_Protobuf(benchmark::State& state) {
  text(state, [](const uset::USetting& s, std::string* out) {
    google::protobuf::util::MessageToJsonString(s, out, defaultJsonOptions());
  });
}

void BM_Text_Direct(benchmark::State& state) {
  text(state, [](const uset::USetting& s, std::string* out) { settingsJsonText(s, out); });
}

BENCHMARK(BM_SettingsChange)->Arg(0)->Arg(1000)->Arg(3275)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Text_Protobuf)->Arg(0)->Arg(1000)->Arg(3275)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Text_Direct)->Arg(0)->Arg(1000)->Arg(3275)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_ERROR;
  google::InitGoogleLogging(argv[0]);
  benchmark::Initialize(&argc, argv);
  RateReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.byName;
  const double base = r["BM_SettingsChange/0/real_time"];
  for (const char* n : {"1000", "3275"}) {
    const double rate = r[std::string("BM_SettingsChange/") + n + "/real_time"];
    if (base > 0 && rate > 0)
      std::cout << "a change with " << n << " presets takes " << base / rate << " x the time of one with none\n";
  }
  for (const char* n : {"0", "1000", "3275"}) {
    const double protobuf = r[std::string("BM_Text_Protobuf/") + n];
    const double direct = r[std::string("BM_Text_Direct/") + n];
    if (protobuf > 0 && direct > 0)
      std::cout << "the text of " << n << " presets: the direct printer takes " << protobuf / direct
                << " of the time protobuf's takes\n";
  }
  return 0;
}
