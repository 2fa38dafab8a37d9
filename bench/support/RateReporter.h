#pragma once
// A console reporter that also keeps each benchmark's rate (one of its counters, such as
// "items_per_second" or "bytes_per_second") by function name and by run name, for the ratios a
// benchmark prints after its runs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::string counter)
      : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular), counter_(std::move(counter)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find(counter_);
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      rates[r.run_name.function_name] = it->second;
      byName[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // By function name (the last run of a family with arguments wins), and by the run's whole
  // name ("BM_Change/1000", "BM_Change/1000/real_time").
  std::map<std::string, double> rates;
  std::map<std::string, double> byName;

 private:
  std::string counter_;
};
