// The drive core beside its peers, in one run against the emulated service:
// - a complete listing of a folder of 10,000 files through the core (200
//   listFiles pages of 50, every entry entered into the node tables and the
//   caches) beside the same 200 listFiles calls made with the RPC client
//   alone (goal: at most 1.15x their time), both as the first listing of a
//   new core (every node made) and as a relisting (every node found);
// - 10,000 cached lookups by name from 8 threads beside a std::unordered_map
//   under one mutex (goal: within 3x).
// Each listing is one repetition of one listing, and the repetitions of all
// benchmarks run in a shuffled order, so a change of the machine's load falls
// on every side alike; the ratios are of the medians.  Prints the ratios, the
// client CPU per listed entry and the service calls per operation.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "devservice.h"
#include "qxfsapp.h"
#include "qxfssettings.h"
#include "qxfsstatus.h"
#include "zvhttpconnpool.h"
#include "zvrpcgeneric.h"

namespace {

const int kFiles = 10000;
// Repetitions of each listing: its median is the figure.  Five, not more:
// each listing is 200 calls to the emulated service, and the whole run ends
// within two minutes on two cores.
const int kRounds = 5;
const char* kHome = DevService::kHome;
const char* kDevice = DevService::kDevice;

struct World {
  DevService svc;
  ZVHTTPConnPool* pool = NULL;
  QXFSApp* core = NULL;
  std::string folderId;
  uint64_t folderNode = 0;
  std::vector<std::string> names;
  bool ok = false;
  const char* why = "emulated service not started";  // the failed setup step, while !ok
  int64_t listedAt = 0;  // when the core last listed the folder (monotonic ms)

  World() {
    if (!svc.ok()) return;
    snprintf(g_svcurl, sizeof g_svcurl, "%s", svc.apiURL().c_str());
    snprintf(g_svcfileurl, sizeof g_svcfileurl, "%s/svc/files", svc.base().c_str());
    pool = new ZVHTTPConnPool(NULL, -1, 16);
    g_pool = pool;
    why = "seeding the folder failed";
    if (!seed()) return;
    qxfsstatus__begin(kDevice, kHome, 1, 0);
    qxfsstatus__finish();
    core = newCore(&folderNode);
    why = "starting the core failed";
    if (core == NULL) return;
    // The lookups measure names the cache holds.
    why = "the first listing failed";
    ok = listAll(core, folderNode) == kFiles;
    listedAt = QXFSApp::coarseTicks();
  }
  // The names stay cached 60 s after their last listing, and the shuffled
  // order may leave longer between two relistings: list again when half of
  // that has passed, so the lookups measure cached names.
  void keepNamesCached() {
    if (QXFSApp::coarseTicks() - listedAt < QXFSCACHE_EXPIRE_MS / 2) return;
    if (listAll(core, folderNode) == kFiles) listedAt = QXFSApp::coarseTicks();
  }
  // A started core and the node id of "big" in it, or NULL.
  QXFSApp* newCore(uint64_t* folder) {
    QXFSApp* c = new QXFSApp(svc.valtoken().c_str(), kDevice, kHome, 0, NULL);
    IQXFSNode* n = c->start() == BRERR_NONE ? c->lookupChild(QXFS_ROOT_ID, "big") : NULL;
    if (n == NULL) {
      dropCore(c);
      return NULL;
    }
    *folder = n->getNodeID();
    n->dnref();
    return c;
  }
  static void dropCore(QXFSApp* c) {
    c->shutdownNow();
    c->dnref();
  }
  // The entries of one complete listing of the folder, -1 when it failed.
  static int64_t listAll(QXFSApp* c, uint64_t folderId) {
    IQXFSNode* folder = c->getNodeByID(folderId);
    IQXFSOpenDirectory* d = folder != NULL ? c->openDirectory(folder) : NULL;
    if (folder != NULL) folder->dnref();
    if (d == NULL) return -1;
    IQXFSNode* out[64];
    int64_t entries = 0;
    int got;
    while ((got = d->getManyNextChildNodes(out, 64)) > 0) {
      for (int i = 0; i < got; i++) out[i]->dnref();
      entries += got;
    }
    BENCH_REQUIRE(c->releaseOpenDirectory(d->getDirectoryDescriptor()));
    d->dnref();
    return got == BRERR_RANGE ? entries : -1;
  }
  // One folder "big" of kFiles files, made with the RPC client from 8
  // threads (setting up is not measured).
  bool seed() {
    ZVRPCGeneric* rpc = new ZVRPCGeneric(g_svcurl, NULL, NULL, pool, 0);
    const char* tok = svc.valtoken().c_str();
    bool good = rpc->syncOp("createFile", "valtoken", tok, "deviceid", kDevice, "serviceid", kHome, "parentid", "0",
                            "filename", "big", "type", "1", (const char*)NULL) == 0;
    IZVMap* f = good ? rpc->getArgumentMap("file") : NULL;
    if (f != NULL) {
      folderId = f->getStringAtKey("fileid");
      f->dnref();
    }
    rpc->dnref();
    if (!good || folderId.empty()) return false;
    for (int i = 0; i < kFiles; i++) names.push_back("file-" + std::to_string(i) + ".jpg");
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        ZVRPCGeneric* c = new ZVRPCGeneric(g_svcurl, NULL, NULL, pool, 0);
        for (int i = t; i < kFiles; i += 8)
          if (c->syncOp("createFile", "valtoken", tok, "deviceid", kDevice, "serviceid", kHome, "parentid",
                        folderId.c_str(), "filename", names[(size_t)i].c_str(), "type", "0", (const char*)NULL) != 0)
            failed++;
        c->dnref();
      });
    for (auto& th : threads) th.join();
    return failed == 0;
  }
  int listFilesCalls() {
    std::string log = svc.control("GET", "/log?kind=rpc&method=listFiles");
    int n = 0;
    for (size_t at = 0; (at = log.find("\"method\": \"listFiles\"", at)) != std::string::npos; at++) n++;
    return n;
  }
};

World& world() {
  static World w;
  return w;
}

void setListingCounters(benchmark::State& state, World& w, int64_t entries) {
  state.SetItemsProcessed(entries);
  state.counters["listFiles_per_listing"] = (double)w.listFilesCalls() / (double)state.iterations();
}

// The first listing of the folder by a new core: every record, node and name
// entry is made.  Starting the core is not measured.
void BM_CoreFirstListing(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError(w.why);
  int64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t folder = 0;
    QXFSApp* c = w.newCore(&folder);
    w.svc.clearLog();
    state.ResumeTiming();
    int64_t n = c != NULL ? World::listAll(c, folder) : -1;
    state.PauseTiming();
    if (c != NULL) World::dropCore(c);
    state.ResumeTiming();
    if (n != kFiles) return state.SkipWithError("listing failed");
    entries += n;
  }
  setListingCounters(state, w, entries);
}

// A relisting by the core that listed the folder before: every node is found.
void BM_CoreListing(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError(w.why);
  w.svc.clearLog();
  int64_t entries = 0;
  for (auto _ : state) {
    int64_t n = World::listAll(w.core, w.folderNode);
    if (n != kFiles) return state.SkipWithError("listing failed");
    w.listedAt = QXFSApp::coarseTicks();
    entries += n;
  }
  setListingCounters(state, w, entries);
}

void BM_RPCListing(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError(w.why);
  static const ZVSoapType_s kTypes[] = {{"files", 1}, {NULL, 0}};
  w.svc.clearLog();
  int64_t entries = 0;
  const char* tok = w.svc.valtoken().c_str();
  for (auto _ : state) {
    for (int offset = 0;; offset += 50) {
      ZVRPCGeneric* rpc = new ZVRPCGeneric(g_svcurl, NULL, NULL, w.pool, 0);
      BENCH_REQUIRE(rpc->useTypeList(kTypes));
      std::string off = std::to_string(offset);
      int rc = rpc->syncOp("listFiles", "valtoken", tok, "deviceid", kDevice, "serviceid", kHome, "parentid",
                           w.folderId.c_str(), "offset", off.c_str(), "maxcount", "50", "showhidden", "1",
                           "omitcount", "1", (const char*)NULL);
      if (rc != 0) {
        rpc->dnref();
        return state.SkipWithError("listFiles failed");
      }
      const char* count = rpc->getArgumentByName("count");
      IZVIter* files = rpc->getArgumentIterator("files");
      int page = 0;
      zvtype_t type = ZVTYPE_IID_IZVMAP;
      IZVMap* m = NULL;
      while (files != NULL && files->getNext(&type, (void**)&m) == BRERR_NONE) {
        benchmark::DoNotOptimize(m->getStringAtKey("filename"));
        m->dnref();
        page++;
      }
      if (files != NULL) files->dnref();
      rpc->dnref();
      entries += page;
      if (page == 0 || (count != NULL && strcmp(count, "0") == 0)) break;
    }
  }
  setListingCounters(state, w, entries);
}

void BM_CoreCachedLookups(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError(w.why);
  // The other threads wait for this one at the start of the timed loop.
  if (state.thread_index() == 0) w.keepNamesCached();
  const int per = kFiles / state.threads();
  int64_t found = 0;
  for (auto _ : state) {
    for (int i = 0; i < per; i++) {
      IQXFSNode* n = w.core->lookupChild(w.folderNode, w.names[(size_t)(state.thread_index() * per + i)].c_str());
      if (n != NULL) {
        found++;
        n->dnref();
      }
    }
  }
  if (found != (int64_t)per * state.iterations()) state.SkipWithError("a cached name was not found");
  state.SetItemsProcessed((int64_t)per * state.iterations());
}

std::mutex g_mapMu;
std::unordered_map<std::string, uint64_t>* g_map;

void BM_MapLookups(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError(w.why);
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> g(g_mapMu);
    if (g_map == NULL) {
      g_map = new std::unordered_map<std::string, uint64_t>();
      for (size_t i = 0; i < w.names.size(); i++) (*g_map)[w.names[i]] = 64 + i;
    }
  }
  const int per = kFiles / state.threads();
  int64_t found = 0;
  for (auto _ : state) {
    for (int i = 0; i < per; i++) {
      std::lock_guard<std::mutex> g(g_mapMu);
      if (g_map != NULL) found += g_map->count(w.names[(size_t)(state.thread_index() * per + i)]);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed((int64_t)per * state.iterations());
}

// One listing a repetition; the CPU column is the whole process's (the
// client's every thread, not the service's).
#define LISTING Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)->Repetitions(kRounds)
BENCHMARK(BM_CoreFirstListing)->LISTING;
BENCHMARK(BM_CoreListing)->LISTING;
BENCHMARK(BM_RPCListing)->LISTING;
// A tenth of a second a repetition is thousands of rounds of the 10,000 names.
BENCHMARK(BM_CoreCachedLookups)->Threads(8)->UseRealTime()->MinTime(0.1)->Repetitions(kRounds);
BENCHMARK(BM_MapLookups)->Threads(8)->UseRealTime()->MinTime(0.1)->Repetitions(kRounds);

// Keeps the median CPU time of each listing as well, for the CPU per entry.
class ListingReporter : public RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        cpuMs[r.run_name.function_name] = r.GetAdjustedCPUTime();
    RatioReporter::ReportRuns(runs);
  }
  // Microseconds of client CPU per listed entry, 0 when the listing did not run.
  double cpuPerEntry(const std::string& name) const {
    auto it = cpuMs.find(name);
    return it == cpuMs.end() ? 0 : it->second * 1000.0 / kFiles;
  }
  std::map<std::string, double> cpuMs;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions run in a shuffled order unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = (int)args.size();
  args.push_back(NULL);
  benchmark::Initialize(&n, args.data());
  ListingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Time ratios (own time / peer time) from the medians of the throughput rates.
  double lp = reporter.rate("BM_RPCListing");
  for (const char* own : {"BM_CoreFirstListing", "BM_CoreListing"}) {
    double l = reporter.rate(own);
    if (l > 0 && lp > 0)
      printf("%s of %d files: core time / RPC client time = %.2fx (goal <= 1.15x); client CPU per entry %.1f us vs %.1f us\n",
             strcmp(own, "BM_CoreListing") == 0 ? "relisting" : "first listing", kFiles, lp / l,
             reporter.cpuPerEntry(own), reporter.cpuPerEntry("BM_RPCListing"));
  }
  double c = reporter.rate("BM_CoreCachedLookups"), cp = reporter.rate("BM_MapLookups");
  if (c > 0 && cp > 0) printf("cached lookups, 8 threads: core time / locked map time = %.2fx (goal <= 3x)\n", cp / c);
  if (world().core != NULL) {
    world().core->shutdownNow();
    world().core->dnref();
  }
  benchmark::Shutdown();
  return 0;
}
