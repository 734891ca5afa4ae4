// Importing many small and a few large files (kind "other", originals) into
// the emulated service: the upload pipeline (createFile, then one PUT per
// file through the pool) beside libcurl making the same createFile POST and
// PUT per file over one kept-alive connection, in the same run, against the
// same service; and "rclone copy" into "rclone serve webdav" of the same
// folders as a second figure.  Each row runs kRounds times, the three sides
// taking turns (a different one first each round), so the load of a busy
// machine falls on all alike; prints our time over each peer's, min/median.
// The files, the WebDAV root and everything else live in a folder private to
// the run, removed however the run ends.
//
// Run with --big, it times only ten 100 MiB files, ours beside libcurl file
// by file (about a minute and a half on two cores, so it does not fit the
// default run's two minutes).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchproc.h"
#include "benchratio.h"
#include "cmdoracle.h"
#include "devservice.h"
#include "qxclienttask.h"
#include "qximport.h"
#include "qxsvccache.h"
#include "zvhttpconnpool.h"

namespace {

// Sized so the whole run, every row in rounds, ends within two minutes on
// two cores: rclone moves small files at some 30 a second.
const int kSmallFiles = 500;
const int kSmallSize = 64 * 1024;
const int kLargeFiles = 5;
const int kLargeSize = 100 * 1024 * 1024;
// The --big row: enough large files that a cost paid per megabyte (a copy,
// a small write, a wake-up of the service) outweighs the per-file calls.
const int kBigFiles = 10;
// Rounds of our rows and libcurl's; rclone, a yardstick far from both, runs
// kRcloneRounds of them.
const int kRounds = 3;
const int kRcloneRounds = 2;

// The run's private folder (made in main).
std::string g_root;

struct FileSet {
  std::string dir;
  std::vector<std::string> paths;
  int64_t bytes = 0;
  FileSet(const char* name, int count, int size) {
    dir = g_root + "/" + name;
    run_command("mkdir -p '" + dir + "'");
    std::vector<char> buf((size_t)size);
    for (int i = 0; i < count; i++) {
      for (size_t j = 0; j < buf.size(); j += 4096) buf[j] = (char)(i + j);
      std::string p = dir + "/f" + std::to_string(i) + ".bin";
      FILE* f = fopen(p.c_str(), "wb");
      if (f == NULL || fwrite(buf.data(), 1, buf.size(), f) != buf.size()) abort();
      fclose(f);
      paths.push_back(p);
      bytes += size;
    }
  }
  ~FileSet() { run_command("rm -rf '" + dir + "'"); }
};

// The emulated service; each run starts from its reset state.
struct Service {
  DevService* svc = new DevService();
  ~Service() { delete svc; }
};

Service& service() {
  static Service s;
  return s;
}

FileSet& smallSet() {
  static FileSet s("small", kSmallFiles, kSmallSize);
  return s;
}
FileSet& largeSet() {
  static FileSet s("large", kLargeFiles, kLargeSize);
  return s;
}
FileSet& bigSet() {
  static FileSet s("big", kBigFiles, kLargeSize);
  return s;
}

void warmUp(FileSet& set);

void setUpOwn() {
  static bool done = false;
  if (done) return;
  done = true;
  IZVURL* api = NULL;
  if (ZVURL__newFromString(&api, service().svc->apiURL().c_str()) != BRERR_NONE) abort();
  zvsvcurl__set(api, NULL);
  api->dnref();
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 8);
  BENCH_REQUIRE(ZVHTTPConnPool__setInstance(pool));
  pool->dnref();
  BENCH_REQUIRE(qxsvccache__init(service().svc->valtoken().c_str(), 0));
  qxsvccache__updateCacheNow();
}

// One file through the upload pipeline; whether it went.
bool ownOne(const std::string& token, const std::string& path) {
  std::atomic<int> cancel{0};
  std::atomic<int64_t> sent{0};
  std::atomic<int> progress{0};
  qximport__args_t a;
  memset(&a, 0, sizeof a);
  a.valtoken = token.c_str();
  a.deviceid = DevService::kDevice;
  a.serviceid = DevService::kHome;
  a.cancel = &cancel;
  a.flags = QXCLIENTTASK_FLAG_ORIGINALS;
  a.bytesSent = &sent;
  a.progressState = &progress;
  return qximport__perform(&a, path.c_str()) == BRERR_NONE;
}

void runOwn(benchmark::State& state, FileSet& set) {
  if (!service().svc->ok()) return state.SkipWithError("devservice did not start");
  setUpOwn();
  warmUp(set);
  const std::string token = service().svc->valtoken();
  for (auto _ : state) {
    state.PauseTiming();
    service().svc->control("POST", "/reset");
    qxsvccache__updateCacheNow();
    state.ResumeTiming();
    for (const std::string& p : set.paths)
      if (!ownOne(token, p)) return state.SkipWithError("upload failed");
  }
}

// ---- the libcurl peer ------------------------------------------------------------------

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

std::string createEnvelope(const std::string& token, const std::string& name, int64_t size, int64_t mtime) {
  auto arg = [](const char* k, const std::string& v) { return std::string("<") + k + ">" + v + "</" + k + ">"; };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><createFile>" +
         arg("valtoken", token) + arg("deviceid", DevService::kDevice) + arg("serviceid", DevService::kHome) +
         arg("filename", name) + arg("origin", "bench") + arg("type", "0") + arg("size", std::to_string(size)) +
         arg("mtime", std::to_string(mtime)) + arg("mimetype", "application/octet-stream") +
         "</createFile></soapenv:Body></soapenv:Envelope>";
}

// The text of the reply's first <name> element, whether bare or typed
// (<name xsi:type="xsd:string">, as the service writes it); empty when absent.
std::string elementText(const std::string& reply, const std::string& name) {
  size_t at = 0;
  while ((at = reply.find("<" + name, at)) != std::string::npos) {
    at += 1 + name.size();
    if (at < reply.size() && (reply[at] == '>' || reply[at] == ' ')) break;
  }
  size_t open = at == std::string::npos ? at : reply.find('>', at);
  if (open == std::string::npos || reply[open - 1] == '/') return std::string();
  size_t close = reply.find('<', open + 1);
  if (close == std::string::npos) return std::string();
  return reply.substr(open + 1, close - open - 1);
}

bool curlOne(CURL* c, const std::string& api, const std::string& files, const std::string& token,
             const std::string& path, curl_slist* soapHeaders, curl_slist* putHeaders) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::string reply;
  std::string body = createEnvelope(token, path.substr(path.rfind('/') + 1), st.st_size, st.st_mtime * 1000LL);
  curl_easy_setopt(c, CURLOPT_URL, api.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, soapHeaders);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)body.size());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  const CURLcode posted = curl_easy_perform(c);
  if (posted != CURLE_OK) {
    fprintf(stderr, "curl peer: createFile: %s\n", curl_easy_strerror(posted));
    return false;
  }
  std::string fileid = elementText(reply, "fileid");
  if (fileid.empty()) {
    fprintf(stderr, "curl peer: no fileid in the createFile reply: %.300s\n", reply.c_str());
    return false;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return false;
  std::string url = files + "/" + DevService::kDevice + "/" + DevService::kHome + "/" + fileid;
  reply.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, putHeaders);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READDATA, f);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, (curl_off_t)st.st_size);
  CURLcode rc = curl_easy_perform(c);
  fclose(f);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const bool ok = rc == CURLE_OK && status >= 200 && status < 300;
  if (!ok) fprintf(stderr, "curl peer: PUT %s: %s, status %ld\n", url.c_str(), curl_easy_strerror(rc), status);
  return ok;
}

// One kept-alive libcurl handle with the service's headers.
struct CurlPeer {
  std::string api = service().svc->apiURL();
  std::string files = service().svc->base() + "/svc/files";
  std::string token = service().svc->valtoken();
  curl_slist* soap = curl_slist_append(NULL, "Content-Type: text/xml; charset=\"utf-8\"");
  curl_slist* put = NULL;
  CURL* c = curl_easy_init();
  CurlPeer() {
    put = curl_slist_append(NULL, ("Cookie: valtoken=" + token).c_str());
    put = curl_slist_append(put, ("X-QXVALTOKEN: " + token).c_str());
    put = curl_slist_append(put, "Expect:");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  }
  ~CurlPeer() {
    curl_easy_cleanup(c);
    curl_slist_free_all(soap);
    curl_slist_free_all(put);
  }
  bool uploadOne(const std::string& path) { return curlOne(c, api, files, token, path, soap, put); }
  bool upload(const FileSet& set) {
    for (const std::string& p : set.paths)
      if (!uploadOne(p)) return false;
    return true;
  }
};

// The service's first large run pays for growing its memory: one untimed
// pass before whichever side runs first, so neither side carries it.
void warmUp(FileSet& set) {
  static bool warm = false;
  if (warm || set.bytes < (int64_t)kLargeSize) return;
  warm = true;
  CurlPeer peer;
  service().svc->control("POST", "/reset");
  peer.upload(set);
}

void runCurl(benchmark::State& state, FileSet& set) {
  if (!service().svc->ok()) return state.SkipWithError("devservice did not start");
  warmUp(set);
  CurlPeer peer;
  for (auto _ : state) {
    state.PauseTiming();
    service().svc->control("POST", "/reset");
    state.ResumeTiming();
    if (!peer.upload(set)) return state.SkipWithError("curl upload failed");
  }
}

// ---- rclone into its own WebDAV server -------------------------------------------------

void runRclone(benchmark::State& state, FileSet& set) {
  std::string port = run_command(
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  port.erase(port.find_last_not_of("\n") + 1);
  const std::string root = g_root + "/webdav";
  run_command("rm -rf " + root + " && mkdir -p " + root);
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen("/dev/null", "w", stdout) == NULL || freopen("/dev/null", "w", stderr) == NULL) _exit(127);
    execlp("rclone", "rclone", "serve", "webdav", root.c_str(), "--addr", ("127.0.0.1:" + port).c_str(), (char*)NULL);
    _exit(127);
  }
  for (int i = 0; i < 100; i++) {
    int st = 0;
    run_command("curl -sf -o /dev/null http://127.0.0.1:" + port + "/", &st);
    if (st == 0) break;
    usleep(50000);
  }
  const std::string copy = "rclone copy --transfers 1 --checkers 1 --webdav-url http://127.0.0.1:" + port + " '" +
                           set.dir + "' :webdav:dst";
  for (auto _ : state) {
    state.PauseTiming();
    run_command("rm -rf " + root + "/dst");
    state.ResumeTiming();
    ProcResult r = run_measured(copy);
    if (r.status != 0) state.SkipWithError("rclone copy failed");
  }
  kill(pid, SIGTERM);
  waitpid(pid, NULL, 0);
  run_command("rm -rf " + root);
}

void setCounts(benchmark::State& state, FileSet& set, bool files) {
  if (files) state.SetItemsProcessed(state.iterations() * (int64_t)set.paths.size());
  else state.SetBytesProcessed(state.iterations() * set.bytes);
}

void BM_Own_Small(benchmark::State& s) { runOwn(s, smallSet()); setCounts(s, smallSet(), true); }
void BM_Curl_Small(benchmark::State& s) { runCurl(s, smallSet()); setCounts(s, smallSet(), true); }
void BM_Rclone_Small(benchmark::State& s) { runRclone(s, smallSet()); setCounts(s, smallSet(), true); }
void BM_Own_Large(benchmark::State& s) { runOwn(s, largeSet()); setCounts(s, largeSet(), false); }
void BM_Curl_Large(benchmark::State& s) { runCurl(s, largeSet()); setCounts(s, largeSet(), false); }
void BM_Rclone_Large(benchmark::State& s) { runRclone(s, largeSet()); setCounts(s, largeSet(), false); }

// The --big row: each round (the benchmark's argument) sends every file once
// through each side, the sides taking turns file by file (a different one
// first from file to file and round to round), each upload into a freshly
// reset service.  A busy machine's load thus falls on both sides within
// seconds of each other, not minutes apart as whole rows would.  Each
// side's sum goes to the reporter as that side's round, and each file's
// own/peer ratio to g_fileRatios, whose median a load swing in one round
// moves least.
RoundsReporter* g_rounds = NULL;
std::vector<double> g_fileRatios;

void BM_Big(benchmark::State& state) {
  if (!service().svc->ok()) return state.SkipWithError("devservice did not start");
  FileSet& set = bigSet();
  setUpOwn();
  warmUp(set);
  CurlPeer peer;
  const std::string token = service().svc->valtoken();
  for (auto _ : state) {
    double ms[2] = {0, 0};
    for (size_t i = 0; i < set.paths.size(); i++) {
      double file[2] = {0, 0};
      for (size_t k = 0; k < 2; k++) {
        const size_t side = (i + k + (size_t)state.range(0)) % 2;
        service().svc->control("POST", "/reset");
        if (side == 0) qxsvccache__updateCacheNow();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = side == 0 ? ownOne(token, set.paths[i]) : peer.uploadOne(set.paths[i]);
        file[side] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) return state.SkipWithError(side == 0 ? "upload failed" : "curl upload failed");
      }
      ms[0] += file[0];
      ms[1] += file[1];
      g_fileRatios.push_back(file[0] / file[1]);
    }
    state.SetIterationTime((ms[0] + ms[1]) / 1000);
    g_rounds->addTime("BM_Own_Big", ms[0]);
    g_rounds->addTime("BM_Curl_Big", ms[1]);
  }
  state.SetBytesProcessed(state.iterations() * set.bytes * 2);
}

struct Side {
  const char* name;
  void (*fn)(benchmark::State&);
  int rounds;
};
const Side kSmall[] = {{"BM_Own_Small", BM_Own_Small, kRounds}, {"BM_Curl_Small", BM_Curl_Small, kRounds},
                       {"BM_Rclone_Small", BM_Rclone_Small, kRcloneRounds}};
const Side kLarge[] = {{"BM_Own_Large", BM_Own_Large, kRounds}, {"BM_Curl_Large", BM_Curl_Large, kRounds},
                       {"BM_Rclone_Large", BM_Rclone_Large, kRcloneRounds}};

// kRounds rounds of each set, the sides rotated so that each goes first in
// one round.  Rows are named <side>/round:<r>.
void registerRounds() {
  for (const Side* set : {kSmall, kLarge})
    for (int r = 0; r < kRounds; r++)
      for (int i = 0; i < 3; i++) {
        const Side& side = set[(r + i) % 3];
        if (r >= side.rounds) continue;
        benchmark::RegisterBenchmark((std::string(side.name) + "/round:" + std::to_string(r)).c_str(), side.fn)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
      }
}

// Takes --big out of the arguments; whether it was there.
bool takeBigFlag(int* argc, char** argv) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < *argc; i++) {
    if (i > 0 && strcmp(argv[i], "--big") == 0)
      found = true;
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  BenchDir dir;
  if (dir.path().empty()) return 1;
  g_root = dir.path();
  bench_remove_when_done(g_root);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool big = takeBigFlag(&argc, argv);
  benchmark::Initialize(&argc, argv);
  RoundsReporter rep;
  g_rounds = &rep;
  if (big) {
    for (int r = 0; r < kRounds; r++)
      benchmark::RegisterBenchmark("BM_Big/round", BM_Big)
          ->Arg(r)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  } else {
    registerRounds();
  }
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string bigRow = std::to_string(kBigFiles) + " x " + std::to_string(kLargeSize >> 20) + " MiB";
  if (rep.printTimeRatio("BM_Own_Big", "BM_Curl_Big", bigRow + " beside libcurl (goal <= 1.11x)") > 0)
    printf("%s, file by file: time own/peer median %.2fx of %zu files\n", bigRow.c_str(), median_of(g_fileRatios),
           g_fileRatios.size());
  const std::string small = std::to_string(kSmallFiles) + " x " + std::to_string(kSmallSize >> 10) + " KiB";
  const std::string large = std::to_string(kLargeFiles) + " x " + std::to_string(kLargeSize >> 20) + " MiB";
  rep.printTimeRatio("BM_Own_Small", "BM_Curl_Small", small + " beside libcurl (goal <= 1.25x)");
  rep.printTimeRatio("BM_Own_Large", "BM_Curl_Large", large + " beside libcurl (goal <= 1.11x)");
  rep.printTimeRatio("BM_Own_Small", "BM_Rclone_Small", small + " beside rclone webdav");
  rep.printTimeRatio("BM_Own_Large", "BM_Rclone_Large", large + " beside rclone webdav");
  benchmark::Shutdown();
  curl_global_cleanup();
  return rep.exitStatus();
}
