// The rates of a benchmark run by benchmark name (without its "/..." suffix),
// items per second where counted, else bytes per second, so that a bench
// can print its own/peer ratios after the run.
#ifndef BENCH_BENCHRATIO_H
#define BENCH_BENCHRATIO_H

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto items = r.counters.find("items_per_second");
      auto bytes = r.counters.find("bytes_per_second");
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      if (items != r.counters.end()) rates[name] = items->second;
      else if (bytes != r.counters.end()) rates[name] = bytes->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "what: own/peer = R x" when both ran; returns the ratio or 0.
  double printRatio(const char* own, const char* peer, const char* what) {
    if (!rates.count(own) || !rates.count(peer) || rates[peer] <= 0) return 0;
    double r = rates[own] / rates[peer];
    printf("%s: own %.3g/s, peer %.3g/s, own/peer = %.2fx\n", what, rates[own], rates[peer], r);
    return r;
  }
  std::map<std::string, double> rates;
};

#endif
