// Requests per second of the embedded HTTP server beside nginx, in one run:
// wrk keeps four keep-alive connections busy (the monitor serves four
// clients) on a fixed 200 answer of two bytes.  The two take turns, five
// rounds each, so that a busy machine weighs on both alike; prints each
// round's own/nginx and their median at the end.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <vector>
#include <regex>
#include <string>

#include "cmdoracle.h"
#include "nginxpeer.h"
#include "tcpharness.h"
#include "zvhttpserver.h"

namespace {

const char kWrkSeconds[] = "3";
const int kRounds = 5;

// The fixed answer.
class OkHandler : public ZVObjBase<IZVHTTPServerHandler> {
 public:
  brerror_t notifyHTTPHeaderComplete(IZVHTTPServerClient*, IZVHTTPServerRequest*) override { return 0; }
  brerror_t handleHTTPRequest(IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) override {
    r->addResponseHeader("Content-Length", "2");
    return r->write("ok", 2) == 2 ? 0 : BRERR_IO;
  }

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }
};

// Runs wrk against url; returns its requests per second, or -1 (with the
// reason in *why) when it failed or reported errors.
double run_wrk(const std::string& url, std::string* why) {
  std::string out = run_command(std::string("wrk -t2 -c4 -d") + kWrkSeconds + "s " + url + " 2>&1");
  std::smatch m;
  if (out.find("Socket errors") != std::string::npos || out.find("Non-2xx") != std::string::npos ||
      !std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) {
    *why = out;
    return -1;
  }
  return atof(m[1].str().c_str());
}

void BM_Own(benchmark::State& state) {
  TcpHarness h(4, 60000, "TCP-BENCH");
  IZVHTTPServer* http = nullptr;
  ZVHTTPServer__new(&http);
  OkHandler* ok = new OkHandler;
  http->registerHandler("/ok", ok);
  h.server()->addClientFactory(http, 0);
  uint16_t port = h.listenLoopback();
  h.server()->startupServer();
  std::string why;
  double rps = 0;
  for (auto _ : state) rps = run_wrk("http://127.0.0.1:" + std::to_string(port) + "/ok", &why);
  if (rps < 0) state.SkipWithError(why.c_str());
  state.counters["req_per_s"] = rps;
  h.server()->shutdownServer();
  http->unregisterHandler("/ok", ok);
  ok->dnref();
  http->dnref();
}

void BM_Nginx(benchmark::State& state) {
  NginxPeer nginx(nullptr, "    location = /ok { return 200 \"ok\"; }\n");
  if (!nginx.ok()) {
    state.SkipWithError("nginx did not start");
    for (auto _ : state) {
    }
    return;
  }
  std::string why;
  double rps = 0;
  for (auto _ : state) rps = run_wrk("http://127.0.0.1:" + std::to_string(nginx.port()) + "/ok", &why);
  if (rps < 0) state.SkipWithError(why.c_str());
  state.counters["req_per_s"] = rps;
}

// Keeps each run's rate so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("req_per_s");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
      if (r.error_occurred) fprintf(stderr, "%s: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 0; i < kRounds; i++) {
    std::string round = "/round:" + std::to_string(i);
    benchmark::RegisterBenchmark(("BM_Own" + round).c_str(), BM_Own)
        ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Nginx" + round).c_str(), BM_Nginx)
        ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; i++) {
    std::string round = "/round:" + std::to_string(i) + "/iterations:1/real_time";
    double own = rep.rates["BM_Own" + round], peer = rep.rates["BM_Nginx" + round];
    if (own <= 0 || peer <= 0) continue;
    printf("round %d: own %.0f req/s, nginx %.0f req/s, own/nginx %.2f\n", i, own, peer, own / peer);
    ratios.push_back(own / peer);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    printf("keep-alive 200, wrk -c4: median own/nginx %.2f over %zu rounds\n", ratios[ratios.size() / 2],
           ratios.size());
  }
  return 0;
}
