// 1,000 getDriveStatus calls through the monitor client (a fresh connection
// each) beside one curl --unix-socket run of the same 1,000 requests with
// "Connection: close", against the monitor's service thread in this
// process; and the reload time of 62 stub drives.  Prints the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "benchratio.h"
#include "childprocess.h"
#include "devservice.h"
#include "kmonservice.h"
#include "kmonsuper.h"
#include "kmontestmonitor.h"
#include "testpaths.h"
#include "vqtestenv.h"
#include "zvmoncontrol.h"

namespace {

// Times status calls, the same calls through curl, and a stop and start of the drives, all against
// services that main sets up. Main writes the config, starts the device service as a child, reads
// its address and token from the child's output, then starts the monitor and sets the user. All of
// this must precede the benchmark run, because the rows read g_path and the drive state.
const int kCalls = 1000;
std::string g_path;

void BM_ZVMonControl(benchmark::State& state) {
  ZVMonControl* mc = ZVMonControl::sharedControl();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; i++) {
      ZVMonDriveStatus st;
      if (mc->getDriveStatus(&st) != 0) {
        state.SkipWithError("call failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_ZVMonControl)->Unit(benchmark::kMillisecond)->UseRealTime();

// All 1,000 URLs go on one command line, built outside the timing, so an iteration pays for one
// shell and one curl start.
void BM_CurlUnixSocket(benchmark::State& state) {
  std::string cmd = "curl -s --unix-socket '" + g_path + "' -H 'Connection: close'";
  for (int i = 0; i < kCalls; i++) cmd += " http://x/svc/zvmon/json/getDriveStatus";
  cmd += " > /dev/null";
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_CurlUnixSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stop and start are both timed. The count is read as soon as startDrive returns, so a drive not
// yet running by then ends the row with an error.
void BM_Reload62StubDrives(benchmark::State& state) {
  for (auto _ : state) {
    kmonsuper__stopDrive();
    kmonsuper__startDrive();
    if (kmonsuper__getRunningChildCount() != 62) {
      state.SkipWithError("not 62 drives");
      return;
    }
  }
  state.counters["drives"] = kmonsuper__getRunningChildCount();
}
BENCHMARK(BM_Reload62StubDrives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ScratchFolder cfg("kmonbench");
  std::string services = "[";
  // The config lists 70 services, eight more than the 62 the reload row expects to run. The padded
  // counter keeps each id distinct: 7 ends in 000000000007.
  for (int i = 1; i <= 70; i++) {
    char id[64];
    snprintf(id, sizeof id, "50000000-0000-4000-8000-%012d", i);
    services += std::string(i > 1 ? "," : "") + "{\"serviceid\": \"" + id +
                "\", \"deviceid\": \"d0000000-0000-4000-8000-000000000001\", \"name\": \"S" + std::to_string(i) +
                "\", \"type\": \"xqx:kestfs\", \"online\": \"1\"}";
  }
  std::ofstream(cfg.at("cfg.json")) << "{\"albums\": [], \"services\": " << services << "]}";
  // Port 0 lets the system pick a free port, which is why the address is read from the output.
  ChildProcess svc(std::string("cd '") + testpaths__sourceDir() + "' && exec python3 -m tools.devservice --port 0 --config '" +
                       cfg.at("cfg.json") + "' 2>/dev/null",
                   "ready");
  std::string api, token;
  for (const std::string& l : svc.lines()) {
    // The first non-empty line is the address; the token is what follows the 9 characters of
    // "valtoken=".
    if (api.empty()) api = l;
    if (l.rfind("valtoken=", 0) == 0) token = l.substr(9);
  }
  VQTestEnv env;
  env.useService(api);
  env.start();
  KMonTestMonitor mon(env, "kmonbench." + std::to_string(getpid()));
  g_path = mon.path();
  // The reload runs on this thread; the service thread only answers.
  kmonsuper__changeUser(strdup(token.c_str()));

  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.printTimeRatio("BM_ZVMonControl", "BM_CurlUnixSocket", "1,000 getDriveStatus, a connection each");

  // Stops the drives while the monitor, environment and device service still exist; these locals
  // are destroyed on return.
  kmonsuper__stopDrive();
  return 0;
}
