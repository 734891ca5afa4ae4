// The console reporter of the benchmarks that compare the system's own code
// with a named peer in the same run: it keeps one counter of every run by
// function name, so main can print own/peer ratios at the end.
#ifndef BENCH_RATIOREPORTER_H
#define BENCH_RATIOREPORTER_H

#include <benchmark/benchmark.h>
#include <stdio.h>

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

// The reporter of benchmarks whose runs come in pairs named <own prefix><rest>
// and <peer prefix><rest> (arguments included): after the usual table it
// prints one ratio a pair.
class PairRatioReporter : public benchmark::ConsoleReporter {
 public:
  // throughput false: own real time / peer real time (below 1: own faster);
  // true: peer time / own time, the throughput ratio (above 1: own faster).
  PairRatioReporter(std::string ownPrefix, std::string peerPrefix, std::string title, bool throughput)
      : own_(std::move(ownPrefix)), peer_(std::move(peerPrefix)), title_(std::move(title)), throughput_(throughput) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%s\n", title_.c_str());
    for (const auto& kv : times_) {
      const std::string& name = kv.first;
      if (name.rfind(own_, 0) != 0) continue;
      auto it = times_.find(peer_ + name.substr(own_.size()));
      if (it == times_.end() || it->second <= 0 || kv.second <= 0) continue;
      double ratio = throughput_ ? it->second / kv.second : kv.second / it->second;
      printf("  %-40s %6.2fx\n", name.substr(own_.size()).c_str(), ratio);
    }
  }

 private:
  std::string own_, peer_, title_;
  bool throughput_;
  std::map<std::string, double> times_;
};

#endif
