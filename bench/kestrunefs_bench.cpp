// The drive program's streaming beside plain HTTP, in one run against the
// emulated service, with a real mount (as root) and the drive at its
// default log severity:
// - a sequential write of one file through the mount ("dd bs=1M
//   conv=fsync") beside curl's chunked PUT of the same bytes on the files
//   URL;
// - a sequential read of it through the mount ("dd bs=1M") beside curl's
//   GET of the raw copy, with the service's GETs per read counted
//   (GETs_per_read): each GET asks twice as much as the one before while
//   the reader goes on where it ended, up to 64 MiB, so a read of the file
//   costs a handful (6 for 32 MiB), and a read out of order one more;
// taken in rounds (5; KESTRUNE_BENCH_ROUNDS sets another number), each a
// curl transfer and then the drive's, so that both meet the same load;
// printed as drive/raw throughput of the best and the median round (goal:
// at least 0.90x);
// - random 64 KiB reads through the mount (read-ahead off) beside curl
//   reading the same ranges, in the same order, on one kept-alive
//   connection (goal: at least 0.90x);
// - fio's random 64 KiB reads through the mount, once over the whole file
//   (20 s at most), reported as IOPS and completion latency;
// - random 64 KiB reads as a program reading a little of a large file makes
//   them: 10 through a new open each ("dd skip=... count=1", a process a
//   read) beside a curl process a range, and 40 through one handle (pread
//   in this process) beside one curl asking the same ranges on one
//   kept-alive connection; each the median of 3, printed as time own/peer
//   (goal: at most 1.5x).  The reads of each row are new to the drive.
// The file is 32 MiB (KESTRUNE_BENCH_MIB sets another size): both sides
// move it at hundreds of MB/s on loopback, a round in well under a second
// and the whole run in about a minute; a larger file gives the sequential
// rounds steadier times.  The load average is printed before and after the
// rows, and at the end whether the file read through the mount equals the
// source.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "benchproc.h"
#include "benchratio.h"
#include "cmdoracle.h"
#include "devservice.h"
#include "kestrunefsdrive.h"

namespace {

long long fileMiB() {
  const char* v = getenv("KESTRUNE_BENCH_MIB");
  long long n = v != NULL ? atoll(v) : 0;
  return n > 0 ? n : 32;
}

const long long kBytes = fileMiB() * 1024 * 1024;

// The output of a Python script given one argument.  The tests' own
// Python oracle reports through the test framework, which benchmarks lack.
std::string python(const std::string& script, const std::string& arg) {
  TempFile code(script), text(arg);
  return run_command("python3 '" + code.path() + "' \"$(cat '" + text.path() + "')\"");
}

// The service, a local source file of random bytes, a raw copy on the
// service for curl and the drive mounted; every process and the mount go
// with stop.
struct World {
  DevService svc;
  KestrunefsDrive drive;
  BenchDir dir;
  std::string src, rawURL, onMount;
  bool ok = false;

  World() {
    if (!svc.ok() || dir.path().empty()) return;
    src = dir.path() + "/src.bin";
    if (sh("head -c " + std::to_string(kBytes) + " /dev/urandom > '" + src + "'") != 0) return;
    std::string fid = python("import json, sys\nprint(json.loads(sys.argv[1])['fileid'], end='')",
                             svc.control("POST", "/seed",
                                         std::string("{\"serviceid\": \"") + DevService::kHome +
                                             "\", \"path\": \"raw.bin\", \"data\": \"\"}"));
    if (fid.empty()) return;
    rawURL = svc.fileURL(fid);
    if (!drive.prepare(svc.apiURL())) return;
    // The drive as it ships: its log at the default severity, not the
    // suites' debugging one, whose lines for every request cost the drive
    // what curl never pays.
    if (!drive.setLogSeverity("8")) return;
    if (!drive.start(svc.valtoken()) || !drive.waitMounted()) {
      fprintf(stderr, "the drive did not mount: %s\n", read_whole_file(drive.scratch_ + "/stderr").c_str());
      return;
    }
    onMount = drive.mnt_ + "/Home/bench.bin";
    ok = true;
  }
  void stop() { drive.stop(); }
  // The files requests of an HTTP method logged since the last clearLog.
  int requests(const std::string& verb) const {
    std::string log = svc.control("GET", "/log?kind=files");
    int n = 0;
    for (size_t at = 0; (at = log.find("\"http_method\": \"" + verb + "\"", at)) != std::string::npos; at++) n++;
    return n;
  }
  std::string curl(const std::string& args) const {
    return "curl -s -f -o /dev/null -H 'X-QXVALTOKEN: " + svc.valtoken() + "' " + args + " '" + rawURL + "'";
  }
};

World* g_world;

World& world() {
  if (g_world == NULL) g_world = new World();
  return *g_world;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One timed run of cmd an iteration; the whole file counts as processed.
void runCommand(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    ProcResult r = run_measured(cmd);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
    state.SetIterationTime(r.seconds);
  }
  state.SetBytesProcessed(kBytes * (int64_t)state.iterations());
}

void BM_RawPut(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  runCommand(state, w.curl("-T '" + w.src + "' -H 'Transfer-Encoding: chunked'"));
}

void BM_DriveWrite(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  runCommand(state, "dd if='" + w.src + "' of='" + w.onMount + "' bs=1M conv=fsync status=none");
  if (sizeOf(w.onMount) != kBytes) state.SkipWithError("the file on the mount has the wrong size");
}

void BM_RawGet(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  runCommand(state, w.curl(""));
}

void BM_DriveRead(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  w.svc.clearLog();
  runCommand(state, "dd if='" + w.onMount + "' of=/dev/null bs=1M status=none");
  state.counters["GETs_per_read"] = w.requests("GET") / (double)state.iterations();
}

const long long kBlock = 64 * 1024;

// The offsets of the ranged reads: distinct 64 KiB blocks in an order of
// a fixed seed, a quarter of the file's blocks.
std::vector<long long> rangeOffsets() {
  std::vector<long long> blocks;
  for (long long b = 0; b < kBytes / kBlock; b++) blocks.push_back(b * kBlock);
  std::mt19937 rng(44);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  blocks.resize(blocks.size() / 4);
  return blocks;
}

// curl reads the ranges in one run, every transfer after the first on the
// connection the first opened.
void BM_RawRanges64K(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  std::string cfg;
  for (long long off : rangeOffsets()) {
    if (!cfg.empty()) cfg += "next\n";
    cfg += "url = \"" + w.rawURL + "\"\nheader = \"X-QXVALTOKEN: " + w.svc.valtoken() + "\"\nrange = " +
           std::to_string(off) + "-" + std::to_string(off + kBlock - 1) + "\noutput = /dev/null\nfail\n";
  }
  TempFile config(cfg);
  for (auto _ : state) {
    ProcResult r = run_measured("curl -s -K '" + config.path() + "'");
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return state.SkipWithError("curl failed");
    state.SetIterationTime(r.seconds);
  }
  state.SetBytesProcessed((int64_t)rangeOffsets().size() * kBlock * (int64_t)state.iterations());
}

// The same ranges by pread on the mount, read-ahead off so that each read
// asks the drive for its own 64 KiB.
void BM_DriveRanges64K(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  std::vector<long long> offsets = rangeOffsets();
  std::vector<char> buf(kBlock);
  for (auto _ : state) {
    int fd = open(w.onMount.c_str(), O_RDONLY);
    if (fd < 0) return state.SkipWithError("the file on the mount does not open");
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long long off : offsets) {
      if (pread(fd, buf.data(), kBlock, off) != kBlock) {
        close(fd);
        return state.SkipWithError("a read on the mount came back short");
      }
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    close(fd);
    state.SetIterationTime((double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
  }
  state.SetBytesProcessed((int64_t)offsets.size() * kBlock * (int64_t)state.iterations());
}

// fio reads every 64 KiB block once in random order (its random map), with
// read-ahead off by its fadvise hint, so each read reaches the drive.
void BM_DriveRandomRead64K(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  std::string out = w.dir.path() + "/fio.json";
  std::string cmd = "fio --name=randread --filename='" + w.onMount + "' --readonly --rw=randread --bs=64k --size=" +
                    std::to_string(kBytes) + " --ioengine=psync --runtime=20 --output-format=json --output='" + out +
                    "'";
  for (auto _ : state) {
    ProcResult r = run_measured(cmd);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return state.SkipWithError("fio failed");
    std::string fields = python("import json, sys\nr = json.load(open(sys.argv[1]))['jobs'][0]['read']\n"
                                "c = r['clat_ns']\n"
                                "print(r['iops'], r['io_bytes'], r['runtime'], c['mean'] / 1e6,\n"
                                "      c.get('percentile', {}).get('99.000000', 0) / 1e6)",
                                out);
    double iops = 0, bytes = 0, ms = 0, mean = 0, p99 = 0;
    if (sscanf(fields.c_str(), "%lf %lf %lf %lf %lf", &iops, &bytes, &ms, &mean, &p99) != 5 || ms <= 0)
      return state.SkipWithError("fio's report could not be read");
    state.SetIterationTime(ms / 1000);
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["iops"] = iops;
    state.counters["lat_mean_ms"] = mean;
    state.counters["lat_p99_ms"] = p99;
  }
}

// count distinct 64 KiB blocks in an order of the seed, anywhere in the
// file.
std::vector<long long> randomBlocks(size_t count, unsigned seed) {
  std::vector<long long> blocks;
  for (long long b = 0; b < kBytes / kBlock; b++) blocks.push_back(b * kBlock);
  std::mt19937 rng(seed);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  if (blocks.size() > count) blocks.resize(count);
  return blocks;
}

const size_t kOpenReads = 10;
const size_t kHandleReads = 40;
// Each repetition reads blocks of its own, so none comes from what an
// earlier one left in the service's or the kernel's caches.
int g_openRun = 0, g_rawOpenRun = 0, g_handleRun = 0, g_rawHandleRun = 0;

std::string rangeOf(long long off) {
  return std::to_string(off) + "-" + std::to_string(off + kBlock - 1);
}

// One process a read, each opening the file for its block: commandAt's
// command for each of the run's random blocks (*run numbers the run, so
// both sides read the same blocks in their turn), timed; a command that
// fails skips the benchmark with failed.
void timeOpeningReads(benchmark::State& state, int* run, const char* failed,
                      const std::function<std::string(World&, long long)>& commandAt) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  for (auto _ : state) {
    double took = 0;
    for (long long off : randomBlocks(kOpenReads, 100 + *run)) {
      ProcResult r = run_measured(commandAt(w, off));
      if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return state.SkipWithError(failed);
      took += r.seconds;
    }
    (*run)++;
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed((int64_t)kOpenReads * kBlock * (int64_t)state.iterations());
}

// A curl process a range: as a program that opens the file for each read.
void BM_RawOpens64K(benchmark::State& state) {
  timeOpeningReads(state, &g_rawOpenRun, "curl failed",
                   [](World& w, long long off) { return w.curl("-r " + rangeOf(off)); });
}

// A dd process a read, each opening the file on the mount.
void BM_DriveOpens64K(benchmark::State& state) {
  timeOpeningReads(state, &g_openRun, "dd failed", [](World& w, long long off) {
    return "dd if='" + w.onMount + "' of=/dev/null bs=64k count=1 iflag=skip_bytes skip=" + std::to_string(off) +
           " status=none";
  });
}

// One curl on one kept-alive connection for all the handle's ranges.
void BM_RawHandle64K(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  for (auto _ : state) {
    std::string cfg;
    for (long long off : randomBlocks(kHandleReads, 200 + g_rawHandleRun)) {
      if (!cfg.empty()) cfg += "next\n";
      cfg += "url = \"" + w.rawURL + "\"\nheader = \"X-QXVALTOKEN: " + w.svc.valtoken() +
             "\"\nrange = " + rangeOf(off) + "\noutput = /dev/null\nfail\n";
    }
    g_rawHandleRun++;
    TempFile config(cfg);
    ProcResult r = run_measured("curl -s -K '" + config.path() + "'");
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return state.SkipWithError("curl failed");
    state.SetIterationTime(r.seconds);
  }
  state.SetBytesProcessed((int64_t)kHandleReads * kBlock * (int64_t)state.iterations());
}

// The same number of reads by pread on one handle of the mount, as a
// program reads (no hint to the kernel).
void BM_DriveHandle64K(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("emulated service or drive not ready");
  std::vector<char> buf(kBlock);
  for (auto _ : state) {
    std::vector<long long> offsets = randomBlocks(kHandleReads, 200 + g_handleRun++);
    const double a = bench_now();
    int fd = open(w.onMount.c_str(), O_RDONLY);
    if (fd < 0) return state.SkipWithError("the file on the mount does not open");
    for (long long off : offsets) {
      if (pread(fd, buf.data(), kBlock, off) != kBlock) {
        close(fd);
        return state.SkipWithError("a read on the mount came back short");
      }
    }
    close(fd);
    state.SetIterationTime(bench_now() - a);
  }
  state.SetBytesProcessed((int64_t)kHandleReads * kBlock * (int64_t)state.iterations());
}

}  // namespace

// The random rows read the files the sequential rounds wrote (the raw copy
// and the one on the mount), so they are registered after them: rows run
// in the order they were registered.  Each pair runs one after the other,
// the raw transfer first.
void registerRandomRows() {
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
    int repetitions;
  } rows[] = {{"BM_RawRanges64K", BM_RawRanges64K, 3},
              {"BM_DriveRanges64K", BM_DriveRanges64K, 3},
              {"BM_DriveRandomRead64K", BM_DriveRandomRead64K, 1},
              {"BM_RawOpens64K", BM_RawOpens64K, 3},
              {"BM_DriveOpens64K", BM_DriveOpens64K, 3},
              {"BM_RawHandle64K", BM_RawHandle64K, 3},
              {"BM_DriveHandle64K", BM_DriveHandle64K, 3}};
  for (const auto& row : rows) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(row.name, row.fn);
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
    if (row.repetitions > 1) b->Repetitions(row.repetitions);
  }
}

// The sequential rows in rounds, registered as <side>/round:<r>: a machine
// whose load comes and goes weighs on both sides of a pair alike.
void registerSequentialRounds() {
  const char* v = getenv("KESTRUNE_BENCH_ROUNDS");
  const int rounds = v != NULL && atoi(v) > 0 ? atoi(v) : 5;
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } sides[] = {{"BM_RawPut", BM_RawPut},
               {"BM_DriveWrite", BM_DriveWrite},
               {"BM_RawGet", BM_RawGet},
               {"BM_DriveRead", BM_DriveRead}};
  for (int r = 0; r < rounds; r++)
    for (const auto& side : sides)
      benchmark::RegisterBenchmark((side.name + std::string("/round:") + std::to_string(r)).c_str(), side.fn)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(1);
}

// The ratio reporter, with the rounds' times kept beside.
class DriveReporter : public RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    rounds.add(runs);
  }
  RoundTimes rounds;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerSequentialRounds();
  registerRandomRows();
  DriveReporter reporter;
  printf("file size %lld MiB; load average before: %s", kBytes >> 20, read_whole_file("/proc/loadavg").c_str());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("load average after: %s", read_whole_file("/proc/loadavg").c_str());
  double w = reporter.rounds.printRateRatio("BM_DriveWrite", "BM_RawPut", (double)kBytes,
                                            "sequential write, drive vs curl chunked PUT");
  double r =
      reporter.rounds.printRateRatio("BM_DriveRead", "BM_RawGet", (double)kBytes, "sequential read, drive vs curl GET");
  double x = reporter.printRatio("BM_DriveRanges64K", "BM_RawRanges64K",
                                 "random 64 KiB reads, drive vs curl on one connection");
  // Time ratios: the rates' inverse.
  double o = reporter.printRatio("BM_RawOpens64K", "BM_DriveOpens64K",
                                 "random 64 KiB reads through new opens, curl vs drive (rate)");
  double h = reporter.printRatio("BM_RawHandle64K", "BM_DriveHandle64K",
                                 "random 64 KiB reads through one handle, curl vs drive (rate)");
  if (o > 0) printf("random reads through new opens: time own/peer = %.2fx (goal <= 1.5x)\n", o);
  if (h > 0) printf("random reads through one handle: time own/peer = %.2fx (goal <= 1.5x)\n", h);
  if (w > 0) printf("write: drive/raw = %.0f %% (goal >= 90 %%)\n", w * 100);
  if (r > 0) printf("read: drive/raw = %.0f %% (goal >= 90 %%)\n", r * 100);
  if (x > 0) printf("random reads: drive/raw = %.0f %% (goal >= 90 %%)\n", x * 100);
  if (g_world != NULL) {
    if (g_world->ok)
      printf("file through the mount %s the source\n",
             sh("cmp -s '" + g_world->src + "' '" + g_world->onMount + "'") == 0 ? "equals" : "DIFFERS FROM");
    g_world->stop();
    delete g_world;
  }
  benchmark::Shutdown();
  return 0;
}
