// ZVMap against std::map<std::string, std::string>: building a map of string
// keys and values, looking every key up, and walking the keys, for 10^5 and
// 10^6 keys, and the documents of small ordered records that the readers
// build (keys are counted as records x members).  Each ZVMap keeps
// everything in one arena.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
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
  for (size_t i = 0; i < d.keys.size(); i++) BENCH_REQUIRE(m->setAtKey(d.keys[i].c_str(), d.values[i].c_str(), 0));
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
    BENCH_REQUIRE(m->iterateKeys(&it));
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
    BENCH_REQUIRE(root->setFlags(ZVMAP_FLAG_ORDERED));
    size_t total = 0;
    for (size_t r = 0; r < n; r++) {
      ZVMap* rec = root->createChild(NULL);
      for (int k = 0; k < kMembersPerRecord; k++) {
        const std::string& v = vals[r * kMembersPerRecord + k];
        BENCH_REQUIRE(rec->setStringAtKey(kMembers[k], v.data(), (unsigned)v.size(), 0));
      }
      for (int k = 0; k < kMembersPerRecord; k++) total += rec->getStringAtKey(kMembers[k])[0];
      IZVIter* it = NULL;
      BENCH_REQUIRE(rec->iterateKeys(&it));
      zvtype_t t = ZVTYPE_STRING;
      void* key = NULL;
      while (it->getNext(&t, &key) == 0) total += ((const char*)key)[0];
      it->dnref();
      BENCH_REQUIRE(root->setAtKey(("r" + std::to_string(r)).c_str(), ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(rec), 0));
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

// Each row runs in rounds, ZVMap and std::map taking turns (the one that goes
// first swapped every round), so a load that comes and goes on the shared
// machine falls on both alike; a row's iterations are fixed, so no row runs
// again and again to find its count (the lookup and walk rows build their
// 10^6-key maps on every run).  Rows are named BM_<op>_<side>/round:<r>/<n>.
struct Row {
  const char* op;
  void (*zv)(benchmark::State&);
  void (*peer)(benchmark::State&);
  int n;
  int iterations;
  int rounds;
};
const Row kRows[] = {
    {"Insert", BM_Insert_ZVMap, BM_Insert_StdMap, 100000, 5, 3},
    {"Insert", BM_Insert_ZVMap, BM_Insert_StdMap, 1000000, 1, 3},
    {"Lookup", BM_Lookup_ZVMap, BM_Lookup_StdMap, 100000, 5, 3},
    {"Lookup", BM_Lookup_ZVMap, BM_Lookup_StdMap, 1000000, 1, 3},
    {"Iterate", BM_Iterate_ZVMap, BM_Iterate_StdMap, 100000, 20, 3},
    {"Iterate", BM_Iterate_ZVMap, BM_Iterate_StdMap, 1000000, 2, 3},
    {"Records", BM_Records_ZVMap, BM_Records_StdMap, 1000, 20, 5},
    {"Records", BM_Records_ZVMap, BM_Records_StdMap, 10000, 3, 5},
};

void registerRounds() {
  for (const Row& row : kRows)
    for (int r = 0; r < row.rounds; r++)
      for (int turn = 0; turn < 2; turn++) {
        const bool zvTurn = (turn == 0) == (r % 2 == 0);
        const std::string name =
            std::string("BM_") + row.op + (zvTurn ? "_ZVMap" : "_StdMap") + "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(name.c_str(), zvTurn ? row.zv : row.peer)
            ->Arg(row.n)->Iterations(row.iterations)->Unit(benchmark::kMillisecond);
      }
}

// Our time over std::map's per batch, min/median of the rounds.
void printRatio(RoundsReporter& rep, const Row& row) {
  const std::string n = std::to_string(row.n);
  rep.printTimeRatio(std::string("BM_") + row.op + "_ZVMap/" + n, std::string("BM_") + row.op + "_StdMap/" + n,
                     std::string(row.op) + " " + n + (strcmp(row.op, "Records") == 0 ? " records" : " keys") +
                         ", ZVMap beside std::map");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerRounds();
  RoundsReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const Row& row : kRows) printRatio(rep, row);
  benchmark::Shutdown();
  return rep.exitStatus();
}
