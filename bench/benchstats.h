// Figures of repeated measurements, shared by the benchmarks and the plain
// loops that check them outside the benchmark framework.
#ifndef BENCH_BENCHSTATS_H
#define BENCH_BENCHSTATS_H

#include <algorithm>
#include <vector>

// The middle of values (the upper one of an even count); 0 for none.
inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The least of values; 0 for none.
inline double min_of(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

#endif
