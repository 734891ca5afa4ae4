// JSON text into a map: the reader beside RapidJSON's DOM and nlohmann-json,
// on 1 MB and 50 MB documents, from one whole buffer and from 4 KiB reads.
// From a whole buffer the strongest peer is RapidJSON's in-place parse
// (ParseInsitu), which like ours decodes strings into the input itself.  Two
// rows of ours face it: ZVJSON__parseBuffer, whose tree copies its texts
// and outlives the input, and ZVJSON__parseInPlace, whose tree points into
// the input as the peer's does.  Each peer line gives the time ratio
// (own/peer) and the memory each tree holds over the input (our arena, the
// peer's pool allocator).
// Each iteration builds the tree and releases it.
//
// The in-place comparison that the goals name runs as one row of its own at
// 1, 10 and 50 MB (BM_InPlaceTurns): both sides in turns in one process, so
// the machine's load falls on both alike; it prints our time over the peer's,
// min/median.  zvjson_loop runs the same two calls in a plain loop outside
// the framework; the two should agree within a fifth.  RapidJSON's parses
// are compiled apart (zvjson_rapidjson.cpp says why).
//
// Fair to every side: each row runs in a process of its own, so no side
// inherits a heap shaped by another.  The steady-state rows hold the heap
// the same way on every side: glibc keeps what it took (no trimming, no
// separate mappings), so no side pays for memory handed back to the kernel
// and faulted in again.  Without that, RapidJSON's default parse, whose
// stacks grow by realloc at the heap's top, gave its pages back and took
// them again a dozen times a document (45 MB/s instead of 300 on 1 MB), and
// at 50 MB each side's blocks went back to the kernel after every document.
// The first parse in a fresh process, with glibc's default heap, is a row
// of its own (the *Cold rows), run in several fresh processes.
// Allocations per document are counted during one extra parse outside the
// timing; the malloc wrapper counts nothing while the loop runs.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchjsondoc.h"
#include "benchratio.h"
#include "streamfakes.h"
#include "zvjson.h"
#include "zvjson_rapidjson.h"
#include "zvmap.h"
#include "zvstream.h"

// --- allocation counting ----------------------------------------------------------------

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

static std::atomic<long> g_allocs{0};
static bool g_counting = false;  // only around the one counted parse

static inline void countOne() {
  if (__builtin_expect(g_counting, 0)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
extern "C" void* malloc(size_t n) {
  countOne();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  countOne();
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  countOne();
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

// --- documents --------------------------------------------------------------------------

const std::string& document(int64_t mb) {
  static std::map<int64_t, std::string> docs;
  auto it = docs.find(mb);
  if (it == docs.end()) it = docs.emplace(mb, bench_jsonListing((size_t)mb * 1000 * 1000)).first;
  return it->second;
}

// A read-only stream over a text, handing out what each read asks for.

// --- one parse of each kind; each returns a check value --------------------------------

// The reader decodes escapes in place, so it is given a fresh copy.
// The arena of the last tree, against its input's size.
double g_arenaRatio = 0;

// inPlace: the tree points into scratch for its strings (ZVJSON__parseInPlace)
// as RapidJSON's in-place tree does; else its texts are copies.
long zvWhole(const std::string& doc, std::vector<char>& scratch, bool inPlace) {
  ZVMap* root = NULL;
  if ((inPlace ? ZVJSON__parseInPlace : ZVJSON__parseBuffer)(&root, scratch.data(), (unsigned)doc.size()) < 0) abort();
  long n = root->getMapSize();
  g_arenaRatio = (double)root->getStringAllocator()->getAllocatedSize() / (double)doc.size();
  root->dnref();
  return n;
}

long zvStream(const std::string& doc) {
  TextSource s(doc);
  ZVMap* root = NULL;
  if (ZVJSON__parseStream(&root, &s) != 0) abort();
  long n = root->getMapSize();
  g_arenaRatio = (double)root->getStringAllocator()->getAllocatedSize() / (double)doc.size();
  root->dnref();
  return n;
}

// What a RapidJSON tree holds in its pool allocator, against its input's size.
double g_peerMemRatio = 0;

long rjWhole(const std::string& doc) { return bench_rjWhole(doc.data(), doc.size(), &g_peerMemRatio); }

// scratch holds the text and a NUL, refreshed between runs like ours.
long rjInsitu(std::vector<char>& scratch) {
  return bench_rjInsitu(scratch.data(), scratch.size() - 1, &g_peerMemRatio);
}

FILE* openText(const std::string& doc) {
  FILE* f = fmemopen((void*)doc.data(), doc.size(), "r");
  if (!f) abort();
  return f;
}

long rjChunks(const std::string& doc) {
  FILE* f = openText(doc);
  long n = bench_rjChunks(f);
  fclose(f);
  return n;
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
  g_counting = true;
  benchmark::DoNotOptimize(parse());
  g_counting = false;
  return g_allocs.load() - before;
}

// Set by the *Cold rows: the row's one timed iteration is the first parse
// in its process, with nothing run before it.
bool g_cold = false;

template <typename F>
void runParse(benchmark::State& state, const std::string& doc, F parse) {
  if (!g_cold) state.counters["allocs_per_doc"] = (double)allocationsOf(parse);
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

void zvWholeRow(benchmark::State& state, bool inPlace) {
  const std::string& doc = document(state.range(0));
  std::vector<char> scratch(doc.begin(), doc.end());
  auto parse = [&] {
    long n = zvWhole(doc, scratch, inPlace);
    state.PauseTiming();
    memcpy(scratch.data(), doc.data(), doc.size());
    state.ResumeTiming();
    return n;
  };
  if (!g_cold) {
    // The copy between runs is outside the timing and the count.
    state.counters["allocs_per_doc"] = (double)allocationsOf([&] { return zvWhole(doc, scratch, inPlace); });
    state.counters["arena_per_input"] = g_arenaRatio;
    memcpy(scratch.data(), doc.data(), doc.size());
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
void BM_ZVJSON_Whole(benchmark::State& state) { zvWholeRow(state, false); }
void BM_ZVJSONInPlace_Whole(benchmark::State& state) { zvWholeRow(state, true); }
void BM_RapidJSONInsitu_Whole(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  std::vector<char> scratch(doc.begin(), doc.end());
  scratch.push_back('\0');
  auto refresh = [&] { memcpy(scratch.data(), doc.data(), doc.size()); };
  if (!g_cold) {
    state.counters["allocs_per_doc"] = (double)allocationsOf([&] { return rjInsitu(scratch); });
    state.counters["arena_per_input"] = g_peerMemRatio;
    refresh();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(rjInsitu(scratch));
    state.PauseTiming();
    refresh();
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
void BM_ZVJSON_Chunks4K(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  runParse(state, doc, [&] { return zvStream(doc); });
  state.counters["arena_per_input"] = g_arenaRatio;
}
void BM_RapidJSON_Whole(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  runParse(state, doc, [&] { return rjWhole(doc); });
  state.counters["arena_per_input"] = g_peerMemRatio;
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

double secondsNow() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The two in-place parses taking turns, one parse each an iteration, each
// timed on its own (the input refreshed outside the timing), the side that
// goes first swapped every iteration: a load that comes and goes on a busy
// machine falls on both alike, where rows run one after the other did not.
// Keeps each side's least and median ms per MB.
void BM_InPlaceTurns(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  std::vector<char> own(doc.size() + 1), peer(doc.size() + 1);
  std::vector<double> ownMs, peerMs;
  const double mb = (double)doc.size() / 1e6;
  // One untimed parse a side first: the first one pays for faulting in
  // the heap it grows.
  memcpy(own.data(), doc.data(), doc.size() + 1);
  memcpy(peer.data(), doc.data(), doc.size() + 1);
  benchmark::DoNotOptimize(zvWhole(doc, own, true) + rjInsitu(peer));
  for (auto _ : state) {
    const bool ownFirst = ownMs.size() % 2 == 0;
    for (int turn = 0; turn < 2; turn++) {
      const bool ownTurn = (turn == 0) == ownFirst;
      // Each side's input is refreshed right before its parse, so each
      // finds it equally warm in the cache.
      std::vector<char>& text = ownTurn ? own : peer;
      memcpy(text.data(), doc.data(), doc.size() + 1);
      const double t0 = secondsNow();
      benchmark::DoNotOptimize(ownTurn ? zvWhole(doc, own, true) : rjInsitu(peer));
      (ownTurn ? ownMs : peerMs).push_back((secondsNow() - t0) * 1000 / mb);
    }
    state.SetIterationTime((ownMs.back() + peerMs.back()) * mb / 1000);
  }
  state.counters["own_min"] = min_of(ownMs);
  state.counters["own_median"] = median_of(ownMs);
  state.counters["peer_min"] = min_of(peerMs);
  state.counters["peer_median"] = median_of(peerMs);
}
// Turns a size: enough for a median at 50 MB, under a second at 1 MB.
int turnsOf(int mb) { return std::max(5, 200 / mb); }

// Steady-state rows; each also has a *Cold twin (registered in main) whose
// one iteration is the first parse in a fresh process.
#define SIZES Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->MinTime(0.3)
BENCHMARK(BM_ZVJSON_Whole)->SIZES;
BENCHMARK(BM_ZVJSONInPlace_Whole)->SIZES;
BENCHMARK(BM_RapidJSON_Whole)->SIZES;
BENCHMARK(BM_RapidJSONInsitu_Whole)->SIZES;
BENCHMARK(BM_nlohmann_Whole)->SIZES;
BENCHMARK(BM_ZVJSON_Chunks4K)->SIZES;
BENCHMARK(BM_RapidJSON_Chunks4K)->SIZES;
BENCHMARK(BM_nlohmann_Chunks4K)->SIZES;

// Fresh processes per cold row (the median is kept): three at 1 MB, one at
// 50 MB, whose first parse alone takes seconds, to end within three minutes.
int coldProcesses(int mb) { return mb == 1 ? 3 : 1; }

typedef std::map<std::string, std::map<std::string, double>> Figures;

// Keeps each run's figures for the ratios at the end.
class FigureReporter : public FailAwareReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      for (const char* c : {"bytes_per_second", "allocs_per_doc", "arena_per_input", "own_min", "own_median",
                            "peer_min", "peer_median"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) figures[r.run_name.function_name + "/" + r.run_name.args][c] = it->second;
      }
    }
    FailAwareReporter::ReportRuns(runs);
  }
  Figures figures;
};

// The heap of a steady-state row: glibc keeps every page it took (no trim)
// and serves large blocks from the heap too (no separate mappings), on
// every side alike.
void holdHeap() {
  if (mallopt(M_TRIM_THRESHOLD, INT_MAX) != 1 || mallopt(M_MMAP_MAX, 0) != 1) {
    fprintf(stderr, "mallopt refused\n");
    _exit(1);
  }
}

// One row in a child process of its own; its figures come back through a
// pipe as "name counter value" lines.  Returns false when the row failed.
bool runRowAlone(const std::string& spec, bool cold, Figures* into) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    close(fds[0]);
    g_cold = cold;
    if (!cold) holdHeap();
    FigureReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep, spec);
    fflush(stdout);
    FILE* out = fdopen(fds[1], "w");
    for (auto& row : rep.figures)
      for (auto& f : row.second) fprintf(out, "%s %s %.17g\n", row.first.c_str(), f.first.c_str(), f.second);
    fclose(out);
    _exit(rep.exitStatus());
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char name[256], counter[64];
  double value;
  while (fscanf(in, "%255s %63s %lf", name, counter, &value) == 3) (*into)[name][counter] = value;
  fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The cold row of side/mode/mb in coldProcesses(mb) fresh processes; keeps the
// median rate under its name and the least under "<name> min".
bool runColdRow(const std::string& row, int mb, Figures* into) {
  std::vector<double> rates;
  for (int i = 0; i < coldProcesses(mb); i++) {
    Figures one;
    if (!runRowAlone("^" + row + "/", true, &one)) return false;
    rates.push_back(one[row]["bytes_per_second"]);
  }
  (*into)[row]["bytes_per_second"] = median_of(rates);
  (*into)[row]["min"] = *std::min_element(rates.begin(), rates.end());
  return true;
}

std::string rowName(const char* side, const char* mode, int mb, bool cold) {
  return std::string("BM_") + side + "_" + mode + (cold ? "Cold/" : "/") + std::to_string(mb);
}

// ownSide: the row of ours the peers are set against ("ZVJSON" copies its
// texts, "ZVJSONInPlace" keeps them in its input as the in-place peer does).
void printRatios(Figures& fig, const char* ownSide, const char* mode, int mb) {
  auto& o = fig[rowName(ownSide, mode, mb, false)];
  auto& oc = fig[rowName(ownSide, mode, mb, true)];
  if (o["bytes_per_second"] <= 0) return;
  printf("%s %s %d MB: own %.0f MB/s (cold %.0f MB/s, %.0f allocs/doc, arena %.2fx input)\n", ownSide, mode, mb,
         o["bytes_per_second"] / 1e6, oc["bytes_per_second"] / 1e6, o["allocs_per_doc"], o["arena_per_input"]);
  for (const char* peer : {"RapidJSONInsitu", "RapidJSON", "nlohmann"}) {
    auto& p = fig[rowName(peer, mode, mb, false)];
    auto& pc = fig[rowName(peer, mode, mb, true)];
    if (p["bytes_per_second"] <= 0) continue;
    // The time ratio is the speed one turned over; memory is what each tree
    // holds beside its input (our arena, the peer's pool allocator).
    printf("    %-16s %.0f MB/s (%.0f allocs/doc): own time/peer steady %.2fx", peer, p["bytes_per_second"] / 1e6,
           p["allocs_per_doc"], p["bytes_per_second"] / o["bytes_per_second"]);
    if (oc["bytes_per_second"] > 0 && pc["bytes_per_second"] > 0)
      printf(", cold %.2fx", pc["bytes_per_second"] / oc["bytes_per_second"]);
    if (p["arena_per_input"] > 0)
      printf(", memory %.2fx input, own memory/peer %.2fx", p["arena_per_input"],
             o["arena_per_input"] / p["arena_per_input"]);
    printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The cold twins: the same functions, one iteration, named apart.
  std::vector<std::pair<std::string, void (*)(benchmark::State&)>> sides = {
      {"ZVJSON_Whole", BM_ZVJSON_Whole},           {"ZVJSONInPlace_Whole", BM_ZVJSONInPlace_Whole},
      {"RapidJSON_Whole", BM_RapidJSON_Whole},     {"RapidJSONInsitu_Whole", BM_RapidJSONInsitu_Whole},
      {"nlohmann_Whole", BM_nlohmann_Whole},       {"ZVJSON_Chunks4K", BM_ZVJSON_Chunks4K},
      {"RapidJSON_Chunks4K", BM_RapidJSON_Chunks4K}, {"nlohmann_Chunks4K", BM_nlohmann_Chunks4K}};
  for (auto& side : sides)
    benchmark::RegisterBenchmark(("BM_" + side.first + "Cold").c_str(), side.second)
        ->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
  for (int mb : {1, 10, 50})
    benchmark::RegisterBenchmark("BM_InPlaceTurns", BM_InPlaceTurns)
        ->Arg(mb)->Iterations(turnsOf(mb))->UseManualTime()->Unit(benchmark::kMillisecond);
  // Made once, before the rows' processes are forked: each inherits them.
  document(1);
  document(50);
  document(10);
  Figures fig;
  bool ok = true;
  for (int mb : {1, 10, 50}) {
    const std::string turns = "BM_InPlaceTurns/" + std::to_string(mb);
    if (argc > 1 && (turns + "/").find(argv[1]) == std::string::npos) continue;
    ok = runRowAlone("^" + turns + "/", false, &fig) && ok;
  }
  for (const char* mode : {"Whole", "Chunks4K"})
    for (int mb : {1, 50})
      for (const char* side : {"ZVJSON", "ZVJSONInPlace", "RapidJSONInsitu", "RapidJSON", "nlohmann"}) {
        const std::string steady = rowName(side, mode, mb, false);
        // An argument left over names a part of the rows to run ("/1").
        if (argc > 1 && (steady + "/").find(argv[1]) == std::string::npos) continue;
        const std::string sideMode = std::string(side) + "_" + mode;
        if (std::none_of(sides.begin(), sides.end(), [&](const auto& s) { return s.first == sideMode; })) continue;
        ok = runRowAlone("^" + steady + "/", false, &fig) && ok;
        // nlohmann's first 50 MB parse takes 10 s a process, and it is not
        // the peer the goals name: its cold row is kept to 1 MB.
        if (mb == 50 && strcmp(side, "nlohmann") == 0) continue;
        ok = runColdRow(rowName(side, mode, mb, true), mb, &fig) && ok;
      }
  for (int mb : {1, 10, 50}) {
    auto& t = fig["BM_InPlaceTurns/" + std::to_string(mb)];
    if (t["peer_min"] <= 0 || t["peer_median"] <= 0) continue;
    printf("in place, in turns, %d MB: ZVJSON__parseInPlace %.2f/%.2f ms/MB, RapidJSON ParseInsitu %.2f/%.2f ms/MB "
           "(min/median): own time/peer %.2f/%.2fx\n",
           mb, t["own_min"], t["own_median"], t["peer_min"], t["peer_median"], t["own_min"] / t["peer_min"],
           t["own_median"] / t["peer_median"]);
  }
  printf("\nsteady = the timed loop, heap held on every side; cold = the first parse in a fresh process "
         "(median of %d at 1 MB, one at 50 MB)\n", coldProcesses(1));
  for (const char* mode : {"Whole", "Chunks4K"})
    for (int mb : {1, 50})
      for (const char* ownSide : {"ZVJSON", "ZVJSONInPlace"}) printRatios(fig, ownSide, mode, mb);
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
