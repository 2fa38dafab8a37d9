#pragma once
// Scoped timing probe: the time from construction to destruction is added to the
// statistics of the probe's identifier (process-wide, thread-safe).

#include <chrono>
#include <cstdint>

struct BenchmarkStats {
  uint64_t count = 0;
  double totalMs = 0.0;
  double maxMs = 0.0;
  double lastMs = 0.0;
};

class Benchmark {
 public:
  explicit Benchmark(int id);
  ~Benchmark();
  Benchmark(const Benchmark&) = delete;
  Benchmark& operator=(const Benchmark&) = delete;

  // The statistics of an identifier so far (zero when it never ran).
  static BenchmarkStats stats(int id);
  static void reset_all();

 private:
  int _id;
  std::chrono::steady_clock::time_point _start;
};
