// The pages poll the task lists: every poll writes the value objects of every
// task as the JSON the page bridge hands over.  1,000 task snapshots written
// as one document, by the shell (through its framework values, and straight
// from the snapshots), beside RapidJSON's Writer writing the same document
// straight (the strongest peer) and nlohmann::json building it.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "benchtaskjson.h"
#include "kestrunescript.h"
#include "vqtesttask.h"
#include "zvmemstream.h"

namespace {

// Both the length of the snapshot list and the items counted per iteration, so the reported rates
// are tasks per second. The ratio titles in main spell out 1,000 as text and must be changed along
// with it.
const int kTasks = 1000;

// Built on the first call and then kept, so the four writers read the same snapshots. main calls
// each writer once before the benchmarks run, which keeps the building out of the timed loops.
const std::vector<KestruneScriptTask>& tasks() {
  static const std::vector<KestruneScriptTask> t = vqtest_snapshots(kTasks, true);
  return t;
}

// Builds a value for each task and collects them in one array before any text is written, so its
// time covers that tree as well as the writing.
std::string ownThroughValues() {
  VQValue list = VQValue::array();
  list.reserve(tasks().size());
  for (const KestruneScriptTask& t : tasks()) list.append(t.toValue());
  return list.toJSON();
}

std::string ownDirect() {
  // rapid() gives its buffer the same 1 << 20 (1,048,576).
  ZVMemStream s(ZVSTREAM_WRITE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE, nullptr, 1 << 20,
                nullptr);
  BENCH_REQUIRE(s.write("[", 1));
  bool first = true;
  for (const KestruneScriptTask& t : tasks()) {
    // The comma goes before each task except the first, so two tasks give [a,b] and an empty list
    // gives [].
    if (!first) BENCH_REQUIRE(s.write(",", 1));
    first = false;
    BENCH_REQUIRE(t.writeJSON(&s));
  }
  BENCH_REQUIRE(s.write("]", 1));
  void* d = nullptr;
  brsize_t n = 0;
  BENCH_REQUIRE(s.getBuffer(&d, &n));
  // Copied by length while the stream still exists; rapid() ends with a similar copy, so both pay
  // for one.
  return std::string(static_cast<const char*>(d), n);
}

std::string peer() {
  // ordered_json keeps keys in insertion order, where plain json would sort them. The assignments
  // below therefore set the key order, which must match the other writers' for the comparison in
  // main to pass.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const KestruneScriptTask& t : tasks()) {
    nlohmann::ordered_json o;
    o["taskid"] = t.taskid;
    o["finished"] = t.finished;
    o["running"] = t.running;
    o["cancelled"] = t.cancelled;
    o["totfiles"] = t.totfiles;
    o["currfileidx"] = t.currfileidx;
    o["currentfile"] = t.currentfile;
    o["errors"] = t.errors;
    o["errormask"] = t.errormask;
    o["skipped"] = t.skipped;
    o["sourceid"] = t.sourceid;
    o["type"] = t.type;
    o["state"] = t.state;
    o["taskclass"] = t.taskclass;
    o["flags"] = t.flags;
    o["currentfileprogress"] = t.currentfileprogress;
    o["overallprogress"] = t.overallprogress;
    o["progressstate"] = t.progressstate;
    // The key is written either way: hasSrcuris, not the content of srcuris, decides between the
    // value and null.
    if (t.hasSrcuris) {
      o["srcuris"] = t.srcuris;
    } else {
      o["srcuris"] = nullptr;
    }
    o["desturi"] = t.desturi;
    o["timestamp"] = t.timestamp;
    list.push_back(std::move(o));
  }
  return list.dump();
}

std::string rapid() {
  rapidjson::StringBuffer buf(nullptr, 1 << 20);
  bench_writeTasksRapid(&buf, tasks());
  return std::string(buf.GetString(), buf.GetSize());
}

void BM_Own_ThroughValues(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from dropping the unused result.
  for (auto _ : state) benchmark::DoNotOptimize(ownThroughValues());
  state.SetItemsProcessed(state.iterations() * kTasks);
}
void BM_Own_Direct(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ownDirect());
  state.SetItemsProcessed(state.iterations() * kTasks);
}
void BM_RapidJSON_Writer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rapid());
  state.SetItemsProcessed(state.iterations() * kTasks);
}
void BM_nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(peer());
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_Own_ThroughValues);
BENCHMARK(BM_Own_Direct);
BENCHMARK(BM_RapidJSON_Writer);
BENCHMARK(BM_nlohmann);

}  // namespace

int main(int argc, char** argv) {
  // All four writers must write the same document, or the race means nothing.
  const std::string a = ownThroughValues(), b = ownDirect(), c = peer(), d = rapid();
  // Comparing the other three with the first is enough to prove all four equal, byte for byte, key
  // order and number format included.
  if (a != b || a != c || a != d) {
    fprintf(stderr, "documents differ (%zu, %zu, %zu, %zu bytes)\n", a.size(), b.size(), c.size(), d.size());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered benchmarks, and the ratios can only be printed after the
  // run has filled the reporter.
  reporter.printTimeRatio("BM_Own_ThroughValues", "BM_RapidJSON_Writer", "1,000 tasks as page JSON, through values, vs RapidJSON Writer");
  reporter.printTimeRatio("BM_Own_Direct", "BM_RapidJSON_Writer", "1,000 tasks as page JSON, straight, vs RapidJSON Writer");
  reporter.printTimeRatio("BM_Own_ThroughValues", "BM_nlohmann", "1,000 tasks as page JSON, through values, vs nlohmann::json (yardstick)");
  reporter.printTimeRatio("BM_Own_Direct", "BM_nlohmann", "1,000 tasks as page JSON, straight, vs nlohmann::json (yardstick)");
  benchmark::Shutdown();
  return 0;
}
