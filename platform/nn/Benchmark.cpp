/*
 * Adds each probe's lifetime to a process-wide map of statistics by identifier, with one mutex
 * guarding updates, reads and resets.
 */
#include "platform/nn/Benchmark.h"

#include <map>
#include <mutex>

namespace {

std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}

std::map<int, BenchmarkStats>& stats_map() {
  // Never deleted, so a probe that ends during static destruction still finds the map.
  static auto* m = new std::map<int, BenchmarkStats>();
  return *m;
}

}  // namespace

Benchmark::Benchmark(int id) : _id(id), _start(std::chrono::steady_clock::now()) {}

Benchmark::~Benchmark() {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _start).count();
  std::lock_guard<std::mutex> lock(stats_mutex());
  BenchmarkStats& s = stats_map()[_id];
  s.count += 1;
  s.totalMs += ms;
  s.lastMs = ms;
  if (ms > s.maxMs) s.maxMs = ms;
}

BenchmarkStats Benchmark::stats(int id) {
  std::lock_guard<std::mutex> lock(stats_mutex());
  // Uses find() rather than [], so asking about an unknown identifier adds no entry.
  auto it = stats_map().find(id);
  return it == stats_map().end() ? BenchmarkStats() : it->second;
}

void Benchmark::reset_all() {
  std::lock_guard<std::mutex> lock(stats_mutex());
  stats_map().clear();
}
