// JSON text into a map: the reader beside RapidJSON's DOM and nlohmann-json,
// on 1 MB and 50 MB documents, from one whole buffer and from 4 KiB reads.
// Each iteration builds the tree and releases it.  Allocations per document
// are counted by wrapping malloc for one extra parse outside the timing.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include "streamfakes.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvstream.h"

// --- allocation counting ----------------------------------------------------------------

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

static std::atomic<long> g_allocs{0};

extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

// --- documents --------------------------------------------------------------------------

// A listing such as the service returns: an array of file records with
// texts (some escaped), numbers, literals, a tag list and a nested map.
std::string makeDocument(size_t target) {
  std::string s = "{\"status\":\"ok\",\"count\":0,\"files\":[";
  unsigned long x = 88172645463325252UL;
  auto rnd = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  char rec[1024];
  for (unsigned i = 0; s.size() < target; i++) {
    snprintf(rec, sizeof rec,
             "%s{\"id\":\"%016lx\",\"name\":\"IMG_%05u \\\"copy\\\".jpg\",\"path\":\"/Photos/%lu/"
             "Trip\\/Day %u\",\"size\":%lu,\"mtime\":%lu,\"ratio\":%lu.%02lu,\"temp\":-%lu.5e-3,"
             "\"hidden\":%s,\"owner\":null,\"tags\":[\"t%lu\",\"caf\\u00e9\",\"x\"],"
             "\"meta\":{\"w\":%lu,\"h\":%lu,\"desc\":\"line one\\nline two\\tend\"}}",
             i ? "," : "", rnd(), i, rnd() % 3000, i % 31, rnd() % 100000000, 1700000000000UL + rnd() % 1000000,
             rnd() % 10, rnd() % 100, rnd() % 1000, (rnd() & 1) ? "true" : "false", rnd() % 50,
             rnd() % 8000, rnd() % 6000);
    s += rec;
  }
  s += "]}";
  return s;
}

const std::string& document(int64_t mb) {
  static std::map<int64_t, std::string> docs;
  auto it = docs.find(mb);
  if (it == docs.end()) it = docs.emplace(mb, makeDocument((size_t)mb * 1000 * 1000)).first;
  return it->second;
}

// A read-only stream over a text, handing out what each read asks for.

// --- one parse of each kind; each returns a check value --------------------------------

// The reader decodes escapes in place, so it is given a fresh copy.
long zvWhole(const std::string& doc, std::vector<char>& scratch) {
  ZVMap* root = NULL;
  if (ZVJSON__parseBuffer(&root, scratch.data(), (unsigned)doc.size()) < 0) abort();
  long n = root->getMapSize();
  root->dnref();
  return n;
}

long zvStream(const std::string& doc) {
  TextSource s(doc);
  ZVMap* root = NULL;
  if (ZVJSON__parseStream(&root, &s) != 0) abort();
  long n = root->getMapSize();
  root->dnref();
  return n;
}

long rjWhole(const std::string& doc) {
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  if (d.HasParseError()) abort();
  return (long)d.MemberCount();
}

FILE* openText(const std::string& doc) {
  FILE* f = fmemopen((void*)doc.data(), doc.size(), "r");
  if (!f) abort();
  return f;
}

long rjChunks(const std::string& doc) {
  FILE* f = openText(doc);
  char buf[4096];
  rapidjson::FileReadStream in(f, buf, sizeof buf);
  rapidjson::Document d;
  d.ParseStream(in);
  fclose(f);
  if (d.HasParseError()) abort();
  return (long)d.MemberCount();
}

long nlWhole(const std::string& doc) {
  nlohmann::json j = nlohmann::json::parse(doc.begin(), doc.end());
  return (long)j.size();
}

long nlChunks(const std::string& doc) {
  FILE* f = openText(doc);
  setvbuf(f, NULL, _IOFBF, 4096);
  nlohmann::json j = nlohmann::json::parse(f);
  fclose(f);
  return (long)j.size();
}

template <typename F>
long allocationsOf(F parse) {
  long before = g_allocs.load();
  benchmark::DoNotOptimize(parse());
  return g_allocs.load() - before;
}

template <typename F>
void runParse(benchmark::State& state, const std::string& doc, F parse) {
  state.counters["allocs_per_doc"] = (double)allocationsOf(parse);
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

void BM_ZVJSON_Whole(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  std::vector<char> scratch(doc.begin(), doc.end());
  auto parse = [&] {
    long n = zvWhole(doc, scratch);
    state.PauseTiming();
    memcpy(scratch.data(), doc.data(), doc.size());
    state.ResumeTiming();
    return n;
  };
  // The copy between runs is outside the timing but not the count.
  long before = g_allocs.load();
  benchmark::DoNotOptimize(zvWhole(doc, scratch));
  state.counters["allocs_per_doc"] = (double)(g_allocs.load() - before);
  memcpy(scratch.data(), doc.data(), doc.size());
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
void BM_ZVJSON_Chunks4K(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  runParse(state, doc, [&] { return zvStream(doc); });
}
void BM_RapidJSON_Whole(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  runParse(state, doc, [&] { return rjWhole(doc); });
}
void BM_RapidJSON_Chunks4K(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  runParse(state, doc, [&] { return rjChunks(doc); });
}
void BM_nlohmann_Whole(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  runParse(state, doc, [&] { return nlWhole(doc); });
}
void BM_nlohmann_Chunks4K(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  runParse(state, doc, [&] { return nlChunks(doc); });
}

#define SIZES Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(BM_ZVJSON_Whole)->SIZES;
BENCHMARK(BM_RapidJSON_Whole)->SIZES;
BENCHMARK(BM_nlohmann_Whole)->SIZES;
BENCHMARK(BM_ZVJSON_Chunks4K)->SIZES;
BENCHMARK(BM_RapidJSON_Chunks4K)->SIZES;
BENCHMARK(BM_nlohmann_Chunks4K)->SIZES;

// Keeps each run's throughput and allocation count for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto rate = r.counters.find("bytes_per_second");
      auto allocs = r.counters.find("allocs_per_doc");
      if (rate != r.counters.end()) rates[r.benchmark_name()] = rate->second;
      if (allocs != r.counters.end()) allocations[r.benchmark_name()] = allocs->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> allocations;
};

void printRatios(const RatioReporter& rep, const char* mode, int mb) {
  const std::string suffix = std::string("_") + mode + "/" + std::to_string(mb) + "/min_time:1.000";
  const std::string own = "BM_ZVJSON" + suffix;
  auto o = rep.rates.find(own);
  if (o == rep.rates.end() || o->second <= 0) return;
  for (const char* peer : {"BM_RapidJSON", "BM_nlohmann"}) {
    auto p = rep.rates.find(peer + suffix);
    if (p == rep.rates.end()) continue;
    printf("%s %d MB: own %.0f MB/s (%.0f allocs/doc), %s %.0f MB/s (%.0f allocs/doc), own/peer = %.2fx\n",
           mode, mb, o->second / 1e6, rep.allocations.at(own), peer + 3, p->second / 1e6,
           rep.allocations.at(peer + suffix), o->second / p->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* mode : {"Whole", "Chunks4K"})
    for (int mb : {1, 50}) printRatios(rep, mode, mb);
  benchmark::Shutdown();
  return 0;
}
