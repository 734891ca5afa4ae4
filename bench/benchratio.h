// The console reporter of the benchmarks that run beside a peer: after the
// usual table it prints one ratio for every pair of runs named
// <own prefix><rest> and <peer prefix><rest>.
#ifndef BENCH_BENCHRATIO_H
#define BENCH_BENCHRATIO_H

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // throughput false: own real time / peer real time (below 1: own faster);
  // true: peer time / own time, the throughput ratio (above 1: own faster).
  RatioReporter(std::string ownPrefix, std::string peerPrefix, std::string title, bool throughput)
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
