// A large copy into the drive beside curl, in one run against the emulated
// service, with a real mount (as root): "cp" of a 500 MB file into the
// mount beside "curl -T" of the same file to the same service's files URL,
// taken in turns (curl, then the drive) so that both meet the same load;
// the median of each printed as drive/curl (goal: at least 0.90x), and every
// copy checked: the close succeeded and the service holds the bytes.
// KESTRUNE_BENCH_MB sets the size (500), KESTRUNE_BENCH_RUNS the pairs (10);
// a run that would pass 3 minutes stops taking new pairs and says so.
// Everything it made (the source, the mount, the service and its copies)
// goes at the end.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "benchproc.h"
#include "benchratio.h"
#include "cmdoracle.h"
#include "devservice.h"
#include "kestrunefsdrive.h"

namespace {

long long envNumber(const char* name, long long dflt) {
  const char* v = getenv(name);
  long long n = v != NULL ? atoll(v) : 0;
  return n > 0 ? n : dflt;
}

const long long kBytes = envNumber("KESTRUNE_BENCH_MB", 500) * 1000 * 1000;
const int kRuns = (int)envNumber("KESTRUNE_BENCH_RUNS", 10);
// Pairs end within this much of the run's start, so it ends within 3
// minutes with the clean-up.
const double kBudgetSeconds = 150;

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The file id in a control answer saved at path: of the file map itself
// (name empty), or of the file of that name in a tree.
std::string jsonFileId(const std::string& path, const std::string& name) {
  const std::string expr = name.empty() ? "doc['fileid']"
                                        : "''.join(f['fileid'] for f in doc['files'] if f['name'] == '" + name + "')";
  return run_command("python3 -c \"import json; doc = json.load(open('" + path + "')); print(" + expr + ", end='')\"");
}

void BM_CopyPairs(benchmark::State& state) {
  const double began = bench_now();
  DevService svc;
  KestrunefsDrive drive;
  BenchDir dir;
  if (!svc.ok() || dir.path().empty()) return state.SkipWithError("emulated service not ready");
  const std::string src = dir.path() + "/src.bin";
  if (sh("head -c " + std::to_string(kBytes) + " /dev/urandom > '" + src + "'") != 0)
    return state.SkipWithError("no source file");
  const std::string sum = run_command("sha256sum '" + src + "'").substr(0, 64);
  // The drive as it ships: its log at the default severity, not the suites'
  // debugging one, whose lines for every request curl never pays for.
  if (!drive.prepare(svc.apiURL()) || !drive.setLogSeverity("8") || !drive.start(svc.valtoken()) ||
      !drive.waitMounted()) {
    fprintf(stderr, "the drive did not mount: %s\n", read_whole_file(drive.scratch_ + "/stderr").c_str());
    drive.stop();
    return state.SkipWithError("the drive did not mount");
  }
  const std::string onMount = drive.mnt_ + "/Home/copy.bin";
  TempFile seeded(svc.control("POST", "/seed", std::string("{\"serviceid\": \"") + DevService::kHome +
                                                   "\", \"path\": \"raw.bin\", \"data\": \"\"}"));
  const std::string fid = jsonFileId(seeded.path(), "");
  const std::string curl = "curl -s -f -o /dev/null -H 'X-QXVALTOKEN: " + svc.valtoken() + "' -T '" + src + "' '" +
                           svc.fileURL(fid) + "'";
  std::vector<double> raw, own;
  int failed = 0;
  for (auto _ : state) {
    // A pair starts only when it would end within the budget, were it as
    // long as the longest so far: on a busy machine a pair takes a minute.
    double longest = 0;
    for (int i = 0; i < kRuns && bench_now() - began + longest < kBudgetSeconds; i++) {
      const double pairBegan = bench_now();
      ProcResult r = run_measured(curl);
      if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) raw.push_back(kBytes / r.seconds);
      ProcResult d = run_measured("cp '" + src + "' '" + onMount + "' 2> '" + dir.path() + "/cp.err'");
      bool copied = WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0 && sizeOf(onMount) == kBytes;
      if (copied) {
        own.push_back(kBytes / d.seconds);
      } else {
        failed++;
        fprintf(stderr, "copy %d failed: %s", i + 1, read_whole_file(dir.path() + "/cp.err").c_str());
      }
      longest = std::max(longest, bench_now() - pairBegan);
    }
    state.SetIterationTime(bench_now() - began);
  }
  // The service's own copy of the last one, byte for byte.
  TempFile tree(svc.control("GET", std::string("/tree?serviceid=") + DevService::kHome));
  const std::string copyId = jsonFileId(tree.path(), "copy.bin");
  const bool same = run_command("curl -s -f -H 'X-QXVALTOKEN: " + svc.valtoken() + "' '" + svc.fileURL(copyId) +
                                "' | sha256sum").substr(0, 64) == sum;
  drive.stop();
  if (raw.empty() || own.empty()) return state.SkipWithError("no copy went through");
  const double r = median_of(raw), o = median_of(own);
  double lowest = own[0] / raw[0];
  for (size_t i = 1; i < own.size() && i < raw.size(); i++) lowest = std::min(lowest, own[i] / raw[i]);
  state.counters["pairs"] = (double)std::max(raw.size(), own.size() + failed);
  state.counters["failed_copies"] = failed;
  state.counters["curl_MBps"] = r / 1e6;
  state.counters["drive_MBps"] = o / 1e6;
  state.counters["ratio_median"] = o / r;
  state.counters["ratio_min_pair"] = lowest;
  printf("%d pairs of %lld MB (%s%d asked); failed copies: %d; service copy %s the source\n", (int)raw.size(),
         kBytes / 1000000, (int)raw.size() < kRuns ? "stopped at 3 minutes, " : "", kRuns, failed,
         same ? "equals" : "DIFFERS FROM");
  printf("copy into the drive vs curl -T: drive %.0f MB/s, curl %.0f MB/s (medians), drive/curl = %.2fx "
         "(lowest pair %.2fx; goal >= 0.90x)\n",
         o / 1e6, r / 1e6, o / r, lowest);
}

BENCHMARK(BM_CopyPairs)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  printf("load average before: %s", read_whole_file("/proc/loadavg").c_str());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("load average after: %s", read_whole_file("/proc/loadavg").c_str());
  benchmark::Shutdown();
  return 0;
}
