// The console reporter of the benchmarks that compare the system's own code
// with a named peer in the same run: it keeps one counter of every run by
// function name, so main can print own/peer ratios at the end.
#ifndef BENCH_RATIOREPORTER_H
#define BENCH_RATIOREPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(const char* counter) : counter_(counter) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find(counter_);
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The counter of a run, 0 when it did not run.
  double rate(const std::string& name) const {
    auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates;

 private:
  std::string counter_;
};

#endif
