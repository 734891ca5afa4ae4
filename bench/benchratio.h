// The console reporters of the benchmarks that compare the system's own code
// with a named peer in the same run.
#ifndef BENCH_BENCHRATIO_H
#define BENCH_BENCHRATIO_H

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "benchstats.h"

// A console reporter that remembers the rows that failed (SkipWithError), so
// main ends with a failing status: a peer row that failed would otherwise
// leave a ratio unprinted, or printed against nothing, under a clean exit.
class FailAwareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.error_occurred) failed_.push_back(r.benchmark_name() + ": " + r.error_message);
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when every row ran; otherwise names the failed rows on standard error
  // and returns 1, for main to return.
  int exitStatus() const {
    for (const std::string& f : failed_) fprintf(stderr, "failed row %s\n", f.c_str());
    return failed_.empty() ? 0 : 1;
  }

 private:
  std::vector<std::string> failed_;
};

// Keeps one rate of every run by function name (arguments left out), so main
// can print own/peer ratios at the end: the named counter, or by default
// items per second where counted, else bytes per second; of a repeated run,
// the median.
class RatioReporter : public FailAwareReporter {
 public:
  RatioReporter() {}
  explicit RatioReporter(const char* counter) : counter_(counter) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string& name = r.run_name.function_name;
      if (!counter_.empty()) {
        auto it = r.counters.find(counter_);
        if (it != r.counters.end()) rates[name] = it->second;
        continue;
      }
      auto items = r.counters.find("items_per_second");
      auto bytes = r.counters.find("bytes_per_second");
      if (items != r.counters.end()) rates[name] = items->second;
      else if (bytes != r.counters.end()) rates[name] = bytes->second;
    }
    FailAwareReporter::ReportRuns(runs);
  }
  // The rate of a run, 0 when it did not run.
  double rate(const std::string& name) const {
    auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }
  // Prints "what: own/peer = R x" when both ran; returns the ratio or 0.
  double printRatio(const char* own, const char* peer, const char* what) {
    double o = rate(own), p = rate(peer);
    if (o <= 0 || p <= 0) return 0;
    printf("%s: own %.3g/s, peer %.3g/s, own/peer = %.2fx\n", what, o, p, o / p);
    return o / p;
  }
  // Prints "what: own .../s, peer .../s, time own/peer = R x" when both ran,
  // R being our time over the peer's for the same work (below 1: ours is
  // faster); returns R or 0.
  double printTimeRatio(const char* own, const char* peer, const char* what) {
    double o = rate(own), p = rate(peer);
    if (o <= 0 || p <= 0) return 0;
    printf("%s: own %.3g/s, peer %.3g/s, time own/peer = %.2fx\n", what, o, p, p / o);
    return p / o;
  }
  std::map<std::string, double> rates;

 private:
  std::string counter_;
};

// For benchmarks whose runs come in pairs named <own prefix><rest> and
// <peer prefix><rest> (arguments included): after the usual table it prints
// one ratio a pair.
class PairRatioReporter : public FailAwareReporter {
 public:
  // throughput false: own real time / peer real time (below 1: own faster);
  // true: peer time / own time, the throughput ratio (above 1: own faster).
  PairRatioReporter(std::string ownPrefix, std::string peerPrefix, std::string title, bool throughput)
      : own_(std::move(ownPrefix)), peer_(std::move(peerPrefix)), title_(std::move(title)), throughput_(throughput) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    FailAwareReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // The adjusted real time of a run by its full name, 0 when it did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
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

// The real time of every round of benchmarks whose sides run in rounds,
// registered as <side>/round:<r> (with any arguments after), by "<side>"
// or, with arguments, "<side>/<args>", in the order they ran.
class RoundTimes {
 public:
  void add(const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
    for (const benchmark::BenchmarkReporter::Run& r : runs)
      if (!r.error_occurred && r.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration) {
        const std::string& fn = r.run_name.function_name;
        std::string key = fn.substr(0, fn.find('/'));
        if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
        times_[key].push_back(r.GetAdjustedRealTime());
      }
  }
  // Adds a round's time of side measured inside a run, for a benchmark whose
  // sides take turns within one row.
  void addTime(const std::string& side, double ms) { times_[side].push_back(ms); }
  // Every round's time of side (see above), in the order they ran.
  const std::vector<double>& times(const std::string& side) { return times_[side]; }
  // Prints "what: own A/B ms, peer C/D ms (min/median of n, m), time
  // own/peer E/Fx" when both ran; returns the median ratio or 0.
  double printTimeRatio(const std::string& own, const std::string& peer, const std::string& what) {
    const std::vector<double>& o = times_[own];
    const std::vector<double>& p = times_[peer];
    if (o.empty() || p.empty() || min_of(p) <= 0 || median_of(p) <= 0) return 0;
    printf("%s: own %.4g/%.4g ms, peer %.4g/%.4g ms (min/median of %zu, %zu), time own/peer %.2f/%.2fx\n",
           what.c_str(), min_of(o), median_of(o), min_of(p), median_of(p), o.size(), p.size(), min_of(o) / min_of(p),
           median_of(o) / median_of(p));
    return median_of(o) / median_of(p);
  }
  // The same as throughput, for sides that move the same bytes: "what: own
  // A/B MB/s, peer C/D MB/s (min/median of n, m), own/peer E/Fx", the best
  // round's and the median round's rate; returns the median ratio or 0.
  double printRateRatio(const std::string& own, const std::string& peer, double bytes, const std::string& what) {
    const std::vector<double>& o = times_[own];
    const std::vector<double>& p = times_[peer];
    if (o.empty() || p.empty() || min_of(o) <= 0 || median_of(o) <= 0) return 0;
    const double mb = bytes / 1e6;
    printf("%s: own %.4g/%.4g MB/s, peer %.4g/%.4g MB/s (best/median round of %zu, %zu), own/peer %.2f/%.2fx\n",
           what.c_str(), mb * 1000 / min_of(o), mb * 1000 / median_of(o), mb * 1000 / min_of(p),
           mb * 1000 / median_of(p), o.size(), p.size(), min_of(p) / min_of(o), median_of(p) / median_of(o));
    return median_of(p) / median_of(o);
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

// For benchmarks whose sides run in rounds (see RoundTimes): prints our
// time over the peer's as min/median of the rounds.
class RoundsReporter : public FailAwareReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    FailAwareReporter::ReportRuns(runs);
    rounds_.add(runs);
  }
  const std::vector<double>& times(const std::string& side) { return rounds_.times(side); }
  void addTime(const std::string& side, double ms) { rounds_.addTime(side, ms); }
  double printTimeRatio(const std::string& own, const std::string& peer, const std::string& what) {
    return rounds_.printTimeRatio(own, peer, what);
  }

 private:
  RoundTimes rounds_;
};

#endif
