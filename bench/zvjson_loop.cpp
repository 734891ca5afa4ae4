// A plain loop, outside the benchmark framework, of the two in-place parses
// that zvjson_bench sets side by side (ZVJSON__parseInPlace and RapidJSON's
// ParseInsitu) on the same generated listing: the yardstick the benchmark's
// ratio is checked against.  The sides take turns, one parse each, with the
// input refreshed outside the timing; prints ms per MB, min and median, and
// own/peer.  Usage: zvjson_loop [MB [runs]].
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>


#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "benchstats.h"
#include "zvjson.h"
#include "benchjsondoc.h"
#include "zvmap.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

long own(std::vector<char>& scratch, size_t size) {
  ZVMap* root = NULL;
  if (ZVJSON__parseInPlace(&root, scratch.data(), (unsigned)size) < 0) abort();
  long n = root->getMapSize();
  root->dnref();
  return n;
}

long peer(std::vector<char>& scratch) {
  rapidjson::Document d;
  d.ParseInsitu(scratch.data());
  if (d.HasParseError()) abort();
  return (long)d.MemberCount();
}

}  // namespace

int main(int argc, char** argv) {
  const int mb = argc > 1 ? atoi(argv[1]) : 1;
  const int runs = argc > 2 ? atoi(argv[2]) : 200;
  // The heap held as the benchmark's rows hold it: no trimming, no
  // separate mappings for large blocks.
  if (mallopt(M_TRIM_THRESHOLD, INT_MAX) != 1 || mallopt(M_MMAP_MAX, 0) != 1) return 1;
  const std::string doc = bench_jsonListing((size_t)mb * 1000 * 1000);
  std::vector<char> scratch(doc.size() + 1);
  std::vector<double> ownMs, peerMs;
  long check = 0;
  for (int i = 0; i < runs; i++) {
    for (int side = 0; side < 2; side++) {
      memcpy(scratch.data(), doc.data(), doc.size() + 1);
      double t0 = now();
      check += side == 0 ? own(scratch, doc.size()) : peer(scratch);
      double ms = (now() - t0) * 1000 / mb;
      (side == 0 ? ownMs : peerMs).push_back(ms);
    }
  }
  double omin = min_of(ownMs);
  double pmin = min_of(peerMs);
  printf("%d MB x %d, interleaved: own %.2f/%.2f ms/MB, RapidJSON in place %.2f/%.2f ms/MB (min/median); "
         "own/peer %.2f/%.2fx (check %ld)\n",
         mb, runs, omin, median_of(ownMs), pmin, median_of(peerMs), omin / pmin, median_of(ownMs) / median_of(peerMs),
         check);
  return 0;
}
