// Export of a service folder from the emulated service: 2,000 files of
// 64 KiB (files per second) and 10 files of 100 MiB (bytes per second), by
// the export task (walk, folders, exclusive create, GET, times), beside curl
// fetching the same URLs over one kept-alive connection into files, in the
// same run against the same service.  Prints both ratios.  Each side's time
// is measured around its own transfer only.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchproc.h"
#include "benchratio.h"
#include "childprocess.h"
#include "cmdoracle.h"
#include "qxexport.h"
#include "qximport.h"
#include "zvhttpconnpool.h"

namespace {

// Both ids form the path of every file URL, and kHome is also the service id that seed() fills and
// lists, so a changed value has to stay one the service accepts.
const char kDevice[] = "d0000000-0000-4000-8000-000000000001";
const char kHome[] = "50000000-0000-4000-8000-000000000001";
const int kSmallFiles = 2000;
const long kSmallSize = 64 << 10;
const int kBigFiles = 10;
// 100L << 20 is 104,857,600 bytes; it feeds both the upload size and the bytes counted per
// iteration.
const long kBigSize = 100L << 20;

// Cuts the compile-time path of this source at its last "/bench/", so /src/bench/x.cpp gives /src.
// The path given to the compiler must contain that part with a slash before it.
std::string sourceDir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/bench/"));
}

// mkstemp replaces the six X characters in place and creates the file, which reserves the name.
// Only the descriptor is closed here; the caller fills the file by name and unlinks it.
std::string tempPath(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  int fd = mkstemp(&t[0]);
  if (fd >= 0) close(fd);
  return t;
}

// One set of seeded files: the folder's id and each file's name and id.
struct Set {
  std::string folder;
  std::vector<std::pair<std::string, std::string>> files;
};

struct Service {
  // exec replaces the shell with the Python process, so no extra shell stays between this program
  // and the service.
  ChildProcess proc{"cd '" + sourceDir() + "' && exec python3 -m tools.devservice --port 0 2>/dev/null", "ready"};
  std::string api, base, control, valtoken;
  Set small, big;
  bool seeded = false;

  // The first line printed is taken as the API URL; the control URL and the token are found by
  // their prefixes, 8 and 9 characters long. Without a control line nothing can be seeded, so
  // seeded stays false and measure() skips each benchmark.
  Service() {
    for (const std::string& l : proc.lines()) {
      if (api.empty()) api = l;
      if (l.rfind("control=", 0) == 0) control = l.substr(8);
      if (l.rfind("valtoken=", 0) == 0) valtoken = l.substr(9);
    }
    if (control.empty()) return;
    // Keeps what stands before "/svc/api", the root that fileURL() extends with "/svc/files/".
    base = api.substr(0, api.find("/svc/api"));
    seeded = seed();
  }

  std::string fileURL(const std::string& id) const {
    return base + "/svc/files/" + kDevice + "/" + kHome + "/" + id;
  }

  // Empty files in bulk, then their bytes through the files URL on one
  // connection (control bodies are bounded).
  bool seed() {
    std::string paths = tempPath("qxexport_bench_");
    FILE* f = fopen(paths.c_str(), "w");
    fprintf(f, "{\"serviceid\": \"%s\", \"paths\": [", kHome);
    // Only the first small path goes without a leading comma. The big paths always start with one,
    // so the JSON is valid only while kSmallFiles is at least 1.
    for (int i = 0; i < kSmallFiles; i++) fprintf(f, "%s\"small/f%04d.bin\"", i ? "," : "", i);
    for (int i = 0; i < kBigFiles; i++) fprintf(f, ",\"big/b%02d.bin\"", i);
    fprintf(f, "]}");
    fclose(f);
    run_command("curl -s -X POST -H 'Content-Type: application/json' --data-binary @" + paths + " '" + control +
          "/seedmany'");
    unlink(paths.c_str());
    std::string tree = tempPath("qxexport_tree_");
    run_command("curl -s -o " + tree + " '" + control + "/tree?serviceid=" + kHome + "'");
    // Turns the JSON tree into one line per entry: type, parent's name, own name, id, as in "0
    // small f0000.bin <id>". An entry whose parent is not in the tree gets "-", which keeps four
    // fields on the line for sscanf.
    std::string listing = run_command(
        "python3 -c \"import json,sys\nt=json.load(open('" + tree + "'))['files']\n"
        "ids={m['fileid']:m for m in t}\nfor m in t:\n"
        "  p=ids.get(m['parentid'])\n  print(m['type'], p['name'] if p else '-', m['name'], m['fileid'])\"");
    unlink(tree.c_str());
    // The widths in the sscanf format, 7 and 63, are one less than these buffers, leaving room for
    // the terminating null. Fields split at white space, which the seeded names do not contain.
    char type[8], parent[64], name[64], id[64];
    for (size_t at = 0; at < listing.size();) {
      size_t nl = listing.find('\n', at);
      std::string line = listing.substr(at, nl - at);
      // A last line without a newline gives npos: substr then takes the rest, and at jumps to the
      // end to stop the loop.
      at = nl == std::string::npos ? listing.size() : nl + 1;
      if (sscanf(line.c_str(), "%7s %63s %63s %63s", type, parent, name, id) != 4) continue;
      // Type 1 is a folder and 0 a file. Files are matched by their parent's name rather than by
      // the folder id, so the order of the lines does not matter.
      if (strcmp(type, "1") == 0 && strcmp(name, "small") == 0) small.folder = id;
      if (strcmp(type, "1") == 0 && strcmp(name, "big") == 0) big.folder = id;
      if (strcmp(type, "0") == 0 && strcmp(parent, "small") == 0) small.files.push_back({name, id});
      if (strcmp(type, "0") == 0 && strcmp(parent, "big") == 0) big.files.push_back({name, id});
    }
    // The rates are later computed from the constants, not from the sets, so a partly seeded
    // service must not be measured.
    if ((int)small.files.size() != kSmallFiles || (int)big.files.size() != kBigFiles) return false;
    return upload(small, kSmallSize) && upload(big, kBigSize);
  }

  // One file of random bytes serves as the body for the whole set, so only size bytes are written
  // to disk however many files are sent.
  bool upload(const Set& set, long size) {
    std::string data = tempPath("qxexport_data_");
    run_command("head -c " + std::to_string(size) + " /dev/urandom > " + data);
    std::string cfg = tempPath("qxexport_put_");
    FILE* f = fopen(cfg.c_str(), "w");
    // Each upload-file line pairs with the url line after it. Listing all pairs in one config lets
    // a single curl process reuse its connection.
    for (const auto& file : set.files) fprintf(f, "upload-file = \"%s\"\nurl = \"%s\"\n", data.c_str(), fileURL(file.second).c_str());
    fclose(f);
    std::string codes = run_command("curl -s -o /dev/null -w '%{http_code}\\n' -b 'valtoken=" + valtoken + "' -K " + cfg);
    unlink(cfg.c_str());
    unlink(data.c_str());
    return codes.find("200") != std::string::npos && codes.find_first_not_of("200\n") == std::string::npos;
  }
};

// The service starts and is seeded on the first call, and all four benchmarks then share it.
Service& service() {
  static Service s;
  return s;
}

// One export of set into a fresh folder; the seconds its run took.
double runExport(Service& s, const Set& set, bool* ok) {
  char dir[] = "/tmp/qxexport_out_XXXXXX";
  // Returning early leaves *ok false, as measure() set it, so the 0 seconds is reported as a
  // failure and not as a fast run.
  if (mkdtemp(dir) == NULL) return 0;
  QXClientTaskReference* ref = new QXClientTaskReference("bench", NULL, NULL, 0);
  IZVVQURI* uri = NULL;
  BENCH_REQUIRE(ZVVQURI__newForFile(&uri, kDevice, kHome, set.folder.c_str()));
  BENCH_REQUIRE(ref->appendURI(uri));
  uri->dnref();
  IZVURL* dest = NULL;
  BENCH_REQUIRE(ZVURL__newFileURL(&dest, dir));
  QXClientTask* task = NULL;
  BENCH_REQUIRE(QXClientExportTask__new(&task, "bench", ref, dest));
  double t0 = bench_now();
  task->runTask(s.valtoken.c_str());
  // The clock stops before the result is checked. A finished state alone is not enough: the task
  // must also report no errors and as many files as the set holds.
  double seconds = bench_now() - t0;
  *ok = task->getTaskState() == QXCLIENTTASK_STATE_FINISHED && task->getTaskErrorCount() == 0 &&
        task->getTaskTotalFiles() == (int)set.files.size();
  task->dnref();
  dest->dnref();
  ref->dnref();
  // A big run leaves about 1,000 MiB behind, so the folder goes after each run, outside the
  // measured time.
  run_command(std::string("rm -rf '") + dir + "'");
  return seconds;
}

// curl fetching every file of set into a fresh folder on one connection.
double runCurl(Service& s, const Set& set, bool* ok) {
  char dir[] = "/tmp/qxexport_curl_XXXXXX";
  if (mkdtemp(dir) == NULL) return 0;
  std::string cfg = tempPath("qxexport_get_");
  FILE* f = fopen(cfg.c_str(), "w");
  for (const auto& file : set.files)
    fprintf(f, "url = \"%s\"\noutput = \"%s/%s\"\n", s.fileURL(file.second).c_str(), dir, file.first.c_str());
  fclose(f);
  double t0 = bench_now();
  // The bodies go to the output files, so stdout carries only the status codes. Each is three
  // digits and a newline: 2,000 files must give 8,000 characters.
  std::string codes = run_command("curl -s -w '%{http_code}\\n' -b 'valtoken=" + s.valtoken + "' -K " + cfg);
  double seconds = bench_now() - t0;
  *ok = codes.find_first_not_of("200\n") == std::string::npos && codes.size() == set.files.size() * 4;
  unlink(cfg.c_str());
  run_command(std::string("rm -rf '") + dir + "'");
  return seconds;
}

// The service URLs and a keep-alive pool, as the application sets them up.
void setUp(Service& s) {
  IZVURL* api = NULL;
  BENCH_REQUIRE(ZVURL__newFromString(&api, s.api.c_str()));
  zvsvcurl__set(api, NULL);
  api->dnref();
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 4);
  BENCH_REQUIRE(ZVHTTPConnPool__setInstance(pool));
  pool->dnref();
}

// The pool is withdrawn as the shared instance before it is shut down, so later lookups no longer
// get it. The reference from getInstance is dropped last, after the final use of the pointer.
void tearDown() {
  IZVHTTPConnPool* pool = NULL;
  if (ZVHTTPConnPool__getInstance(&pool) == BRERR_NONE) {
    brerror__discard(ZVHTTPConnPool__setInstance(NULL));  // teardown after the measurement
    brerror__discard(pool->shutdown());  // teardown after the measurement
    pool->dnref();
  }
  zvsvcurl__set(NULL, NULL);
}

// The side to run is a template argument, so export and curl go through identical setup, checks
// and counting.
template <double (*Run)(Service&, const Set&, bool*)>
void measure(benchmark::State& state, bool big) {
  Service& s = service();
  if (!s.seeded) return state.SkipWithError("the emulated service did not start or seed");
  setUp(s);
  const Set& set = big ? s.big : s.small;
  for (auto _ : state) {
    bool ok = false;
    // Passes on the seconds the side measured itself; the benchmarks are registered with
    // UseManualTime, so folder creation and removal do not enter the rate.
    state.SetIterationTime(Run(s, set, &ok));
    if (!ok) {
      state.SkipWithError("transfer failed or incomplete");
      // Leaves the loop instead of returning, so that tearDown() still runs.
      break;
    }
  }
  if (big) {
    // Two iterations of the big set count 2 x 10 x 104,857,600 = 2,097,152,000 bytes.
    state.SetBytesProcessed(state.iterations() * kBigFiles * kBigSize);
  } else {
    state.SetItemsProcessed(state.iterations() * kSmallFiles);
  }
  tearDown();
}

// main() looks the results up by these function names, so renaming one means changing its string
// there too.
void BM_ExportSmallFiles(benchmark::State& state) { measure<runExport>(state, false); }
void BM_CurlSmallFiles(benchmark::State& state) { measure<runCurl>(state, false); }
void BM_ExportBigFiles(benchmark::State& state) { measure<runExport>(state, true); }
void BM_CurlBigFiles(benchmark::State& state) { measure<runCurl>(state, true); }

BENCHMARK(BM_ExportSmallFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSmallFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportBigFiles)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlBigFiles)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter collects the results while the benchmarks run, so the ratios can be printed only
  // afterwards.
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.printTimeRatio("BM_ExportSmallFiles", "BM_CurlSmallFiles",
                     "2,000 files of 64 KiB from the emulated service, export task beside curl on one connection (files/s; "
                     "yardstick: curl gets a ready URL list, the export lists the folders itself)");
  rep.printTimeRatio("BM_ExportBigFiles", "BM_CurlBigFiles",
                     "10 files of 100 MiB from the emulated service, export task beside curl on one connection (bytes/s; "
                     "yardstick: curl gets a ready URL list)");
  benchmark::Shutdown();
  return 0;
}
