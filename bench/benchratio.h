// The console reporter of the benchmarks that run beside a peer.  It keeps
// every run's rate and time, so a benchmark can print own/peer ratios after
// the run: by pairs of names given at construction (<own prefix><rest> beside
// <peer prefix><rest>, printed at the end) or one pair at a time through
// printRatio.
#ifndef BENCH_BENCHRATIO_H
#define BENCH_BENCHRATIO_H

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : throughput_(false) {}
  // throughput false: own real time / peer real time (below 1: own faster);
  // true: peer time / own time, the throughput ratio (above 1: own faster).
  RatioReporter(std::string ownPrefix, std::string peerPrefix, std::string title, bool throughput)
      : own_(std::move(ownPrefix)), peer_(std::move(peerPrefix)), title_(std::move(title)), throughput_(throughput) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      auto items = r.counters.find("items_per_second");
      auto bytes = r.counters.find("bytes_per_second");
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      if (items != r.counters.end()) rates[name] = items->second;
      else if (bytes != r.counters.end()) rates[name] = bytes->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (own_.empty()) return;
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

  // Prints "what: own/peer = R x" from the rates (items, else bytes, per
  // second) of the two names (without their "/..." suffix) when both ran;
  // returns the ratio or 0.
  double printRatio(const char* own, const char* peer, const char* what) {
    if (!rates.count(own) || !rates.count(peer) || rates[peer] <= 0) return 0;
    double r = rates[own] / rates[peer];
    printf("%s: own %.3g/s, peer %.3g/s, own/peer = %.2fx\n", what, rates[own], rates[peer], r);
    return r;
  }

  std::map<std::string, double> rates;

 private:
  std::string own_, peer_, title_;
  bool throughput_;
  std::map<std::string, double> times_;
};

#endif
