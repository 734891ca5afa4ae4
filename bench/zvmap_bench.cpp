// ZVMap against std::map<std::string, std::string>: building a map of string
// keys and values, looking every key up, and walking the keys, for 10^5 and
// 10^6 keys, and the documents of small ordered records that the readers
// build (keys are counted as records x members).  Each ZVMap keeps
// everything in one arena.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zvmap.h"

namespace {

// Arena buffers of 4 MiB: a million entries cost a few dozen mallocs.
const int kArenaGrow = 4 << 20;

struct Data {
  std::vector<std::string> keys;    // in random order
  std::vector<std::string> values;
};

const Data& dataFor(size_t n) {
  static std::map<size_t, Data> cache;
  Data& d = cache[n];
  if (d.keys.empty()) {
    std::mt19937 rng(12345);
    for (size_t i = 0; i < n; i++) {
      d.keys.push_back("user/" + std::to_string(rng()) + "/file-" + std::to_string(i));
      d.values.push_back("value-" + std::to_string(i));
    }
  }
  return d;
}

ZVMap* buildZVMap(const Data& d) {
  ZVMap* m = new ZVMap(NULL, kArenaGrow, kArenaGrow, NULL);
  for (size_t i = 0; i < d.keys.size(); i++) m->setAtKey(d.keys[i].c_str(), d.values[i].c_str(), 0);
  return m;
}

std::map<std::string, std::string>* buildStdMap(const Data& d) {
  auto* m = new std::map<std::string, std::string>();
  for (size_t i = 0; i < d.keys.size(); i++) m->emplace(d.keys[i], d.values[i]);
  return m;
}

void BM_Insert_ZVMap(benchmark::State& state) {
  const Data& d = dataFor((size_t)state.range(0));
  for (auto _ : state) {
    ZVMap* m = buildZVMap(d);
    benchmark::DoNotOptimize(m);
    m->dnref();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Insert_StdMap(benchmark::State& state) {
  const Data& d = dataFor((size_t)state.range(0));
  for (auto _ : state) {
    auto* m = buildStdMap(d);
    benchmark::DoNotOptimize(m);
    delete m;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Lookup_ZVMap(benchmark::State& state) {
  const Data& d = dataFor((size_t)state.range(0));
  ZVMap* m = buildZVMap(d);
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& k : d.keys) total += m->getStringAtKey(k.c_str())[0];
    benchmark::DoNotOptimize(total);
  }
  m->dnref();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Lookup_StdMap(benchmark::State& state) {
  const Data& d = dataFor((size_t)state.range(0));
  auto* m = buildStdMap(d);
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& k : d.keys) total += m->find(k)->second[0];
    benchmark::DoNotOptimize(total);
  }
  delete m;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Iterate_ZVMap(benchmark::State& state) {
  const Data& d = dataFor((size_t)state.range(0));
  ZVMap* m = buildZVMap(d);
  for (auto _ : state) {
    size_t total = 0;
    IZVIter* it = NULL;
    m->iterateKeys(&it);
    zvtype_t t = ZVTYPE_STRING;
    void* key = NULL;
    while (it->getNext(&t, &key) == 0) total += ((const char*)key)[0];
    it->dnref();
    benchmark::DoNotOptimize(total);
  }
  m->dnref();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Iterate_StdMap(benchmark::State& state) {
  const Data& d = dataFor((size_t)state.range(0));
  auto* m = buildStdMap(d);
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& kv : *m) total += kv.first[0];
    benchmark::DoNotOptimize(total);
  }
  delete m;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// --- the way the readers use maps ------------------------------------------------------
// A reply reader builds many small records (a dozen members each, stored in
// insertion order) as children on one arena sized as the stream reader sizes
// it, reads each member back by name, walks each record in order and
// releases the whole document.  The peer keeps the same records as
// std::map<std::string, std::string> in a vector.

const char* const kMembers[] = {"id", "name", "path", "size", "mtime", "ratio", "temp",
                                "hidden", "owner", "kind", "etag", "parent", "rev"};
const int kMembersPerRecord = 13;

const std::vector<std::string>& recordValues(size_t records) {
  static std::map<size_t, std::vector<std::string>> cache;
  std::vector<std::string>& v = cache[records];
  if (v.empty())
    for (size_t i = 0; i < records * kMembersPerRecord; i++) v.push_back("value-" + std::to_string(i * 7919));
  return v;
}

void BM_Records_ZVMap(benchmark::State& state) {
  const size_t n = (size_t)state.range(0);
  const std::vector<std::string>& vals = recordValues(n);
  for (auto _ : state) {
    ZVMap* root = new ZVMap(NULL, 1024, 1024, NULL);  // as the stream reader makes its root
    root->setFlags(ZVMAP_FLAG_ORDERED);
    size_t total = 0;
    for (size_t r = 0; r < n; r++) {
      ZVMap* rec = root->createChild(NULL);
      for (int k = 0; k < kMembersPerRecord; k++) {
        const std::string& v = vals[r * kMembersPerRecord + k];
        rec->setStringAtKey(kMembers[k], v.data(), (unsigned)v.size(), 0);
      }
      for (int k = 0; k < kMembersPerRecord; k++) total += rec->getStringAtKey(kMembers[k])[0];
      IZVIter* it = NULL;
      rec->iterateKeys(&it);
      zvtype_t t = ZVTYPE_STRING;
      void* key = NULL;
      while (it->getNext(&t, &key) == 0) total += ((const char*)key)[0];
      it->dnref();
      root->setAtKey(("r" + std::to_string(r)).c_str(), ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(rec), 0);
      rec->dnref();
    }
    benchmark::DoNotOptimize(total);
    root->dnref();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n * kMembersPerRecord);
}

void BM_Records_StdMap(benchmark::State& state) {
  const size_t n = (size_t)state.range(0);
  const std::vector<std::string>& vals = recordValues(n);
  for (auto _ : state) {
    auto* root = new std::map<std::string, std::map<std::string, std::string>>();
    size_t total = 0;
    for (size_t r = 0; r < n; r++) {
      std::map<std::string, std::string> rec;
      for (int k = 0; k < kMembersPerRecord; k++) rec.emplace(kMembers[k], vals[r * kMembersPerRecord + k]);
      for (int k = 0; k < kMembersPerRecord; k++) total += rec.find(kMembers[k])->second[0];
      for (const auto& kv : rec) total += kv.first[0];
      root->emplace("r" + std::to_string(r), std::move(rec));
    }
    benchmark::DoNotOptimize(total);
    delete root;
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n * kMembersPerRecord);
}

// Medians of five runs: the two peers run interleaved on a shared machine.
#define SIZES ->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Repetitions(3)
BENCHMARK(BM_Insert_ZVMap) SIZES;
BENCHMARK(BM_Insert_StdMap) SIZES;
BENCHMARK(BM_Lookup_ZVMap) SIZES;
BENCHMARK(BM_Lookup_StdMap) SIZES;
BENCHMARK(BM_Iterate_ZVMap) SIZES;
BENCHMARK(BM_Iterate_StdMap) SIZES;
#define RECORDS ->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(5)
BENCHMARK(BM_Records_ZVMap) RECORDS;
BENCHMARK(BM_Records_StdMap) RECORDS;

// Keeps each benchmark's median time per batch (or its single run's) so that
// the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.run_name.function_name + "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times[name] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Iteration && !times.count(name))
        times[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

void printRatio(const RatioReporter& rep, const char* op, const char* n) {
  std::string own = std::string("BM_") + op + "_ZVMap/" + n, peer = std::string("BM_") + op + "_StdMap/" + n;
  auto o = rep.times.find(own), p = rep.times.find(peer);
  if (o == rep.times.end() || p == rep.times.end() || o->second <= 0) return;
  printf("%-7s %7s keys: ZVMap %8.2f ms, std::map %8.2f ms, std::map/ZVMap = %.2fx\n", op, n, o->second,
         p->second, p->second / o->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* op : {"Insert", "Lookup", "Iterate"})
    for (const char* n : {"100000", "1000000"}) printRatio(rep, op, n);
  for (const char* n : {"1000", "10000"}) printRatio(rep, "Records", n);
  benchmark::Shutdown();
  return 0;
}
