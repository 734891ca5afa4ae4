// Requests per second of the embedded HTTP server beside nginx, in one run:
// wrk keeps four keep-alive connections busy (the monitor serves four
// clients) on a fixed 200 answer of two bytes.  The two take turns, five
// rounds each, so that a busy machine weighs on both alike; prints each
// round's time per request own/nginx and their min/median at the end.
//
// Then the worst case of many clients: wrk -t2 -c64 -d10s on a 1 KiB answer,
// the server with 128 records and four pool threads, nginx with one worker;
// prints the median and 99th percentile latency of each and own/nginx (a
// connection that kept its thread for ever made the others wait seconds).
//
// Then slow peers against the monitor's shape (4 records, 4 pool threads, a
// local socket): 4 that connect and send nothing and 4 that drip a request
// head a byte every 200 ms, each connecting again at once when closed,
// while one good client makes 54 calls, each on a new connection as the
// monitor's client does (tried again at once when closed unanswered).
// Prints the share of calls answered within 1 s and the median and 95th
// percentile of the call time, beside the same calls with no slow peer.
//
// wrk runs on cores of its own: the cores the process may use are split in
// two, the servers (ours and nginx alike) on the first half, wrk on the
// second, so the client never takes a core from the server it measures.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "benchcheck.h"
#include "benchstats.h"
#include "cmdoracle.h"
#include "nginxpeer.h"
#include "tcpharness.h"
#include "zvhttpserver.h"

namespace {

const char kWrkSeconds[] = "3";
const int kRounds = 5;
const std::string kKiB(1024, 'k');

// "taskset -c <wrk's cores> " before each wrk command; empty when the
// process has a single core to share.
std::string g_wrkPrefix;

// Splits the cores the process may use: this thread (and so the server
// threads and nginx it starts later) keeps the first half, wrk gets the
// rest.  Prints the split.
void splitCores() {
  cpu_set_t have;
  if (sched_getaffinity(0, sizeof have, &have) != 0) return;
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &have)) cores.push_back(c);
  if (cores.size() < 2) {
    printf("one core: wrk shares it with the server\n");
    return;
  }
  cpu_set_t server;
  CPU_ZERO(&server);
  std::string serverList, wrkList;
  for (size_t i = 0; i < cores.size(); i++) {
    std::string& list = i < cores.size() / 2 ? serverList : wrkList;
    if (i < cores.size() / 2) CPU_SET(cores[i], &server);
    list += (list.empty() ? "" : ",") + std::to_string(cores[i]);
  }
  if (sched_setaffinity(0, sizeof server, &server) != 0) return;
  g_wrkPrefix = "taskset -c " + wrkList + " ";
  printf("servers on cores %s, wrk on cores %s\n", serverList.c_str(), wrkList.c_str());
}

// A fixed 200 answer.
class FixedHandler : public ZVObjBase<IZVHTTPServerHandler> {
 public:
  explicit FixedHandler(std::string body) : body_(std::move(body)) {}
  brerror_t notifyHTTPHeaderComplete(IZVHTTPServerClient*, IZVHTTPServerRequest*) override { return 0; }
  brerror_t handleHTTPRequest(IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) override {
    brerror_t rc = r->addResponseHeader("Content-Length", std::to_string(body_.size()).c_str());
    if (rc != BRERR_NONE) return rc;
    return r->write(body_.data(), (brsize_t)body_.size()) == (brssize_t)body_.size() ? 0 : BRERR_IO;
  }

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }

 private:
  std::string body_;
};

// The embedded server answering body at /r on a loopback port, for one run.
class OwnServer {
 public:
  OwnServer(unsigned slots, const std::string& body) : h_(slots, 60000, "TCP-BENCH"), handler_(new FixedHandler(body)) {
    BENCH_REQUIRE(ZVHTTPServer__new(&http_));
    BENCH_REQUIRE(http_->registerHandler("/r", handler_));
    BENCH_REQUIRE(h_.server()->addClientFactory(http_, 0));
    port_ = h_.listenLoopback();
    BENCH_REQUIRE(h_.server()->startupServer());
  }
  ~OwnServer() {
    // Teardown after the measurement: nothing is left to check.
    brerror__discard(h_.server()->shutdownServer());
    brerror__discard(http_->unregisterHandler("/r", handler_));
    handler_->dnref();
    http_->dnref();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }

 private:
  TcpHarness h_;
  FixedHandler* handler_;
  IZVHTTPServer* http_ = nullptr;
  uint16_t port_ = 0;
};

// Runs wrk against url; returns its requests per second, or -1 (with the
// reason in *why) when it failed or reported errors.
double run_wrk(const std::string& url, std::string* why) {
  std::string out = run_command(g_wrkPrefix + "wrk -t2 -c4 -d" + kWrkSeconds + "s " + url + " 2>&1");
  std::smatch m;
  if (out.find("Socket errors") != std::string::npos || out.find("Non-2xx") != std::string::npos ||
      !std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) {
    *why = out;
    return -1;
  }
  return atof(m[1].str().c_str());
}

// The latency at percentile pct ("50", "99") of wrk's --latency output, in
// ms; -1 when the output has no such line.
double percentile_ms(const std::string& out, const char* pct) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(std::string("\\n\\s*") + pct + "%\\s+([0-9.]+)(us|ms|s)"))) return -1;
  double v = atof(m[1].str().c_str());
  return m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
}

// The 99th percentile latency of wrk -t2 -c64 -d10s --latency against url,
// in ms, and the median in *p50; -1 (the output in *why) when wrk failed.
// Time-outs and socket errors are kept in *timeouts and *errors: they are
// latency wrk cannot show.
double run_wrk_p99(const std::string& url, std::string* why, double* p50, double* timeouts, double* errors) {
  std::string out = run_command(g_wrkPrefix + "wrk -t2 -c64 -d10s --latency " + url + " 2>&1");
  const double ms = percentile_ms(out, "99");
  *p50 = percentile_ms(out, "50");
  if (ms < 0 || *p50 < 0) {
    *why = out;
    return -1;
  }
  std::smatch t;
  *timeouts = std::regex_search(out, t, std::regex("timeout ([0-9]+)")) ? atof(t[1].str().c_str()) : 0;
  // Connections the server closed or refused are no latency either.
  if (std::regex_search(out, t, std::regex("connect ([0-9]+), read ([0-9]+), write ([0-9]+)")))
    *errors = atof(t[1].str().c_str()) + atof(t[2].str().c_str()) + atof(t[3].str().c_str());
  return ms;
}

// One wrk run against url into the run's counters: requests per second
// with four clients, or the 99th percentile latency with 64.
void measure(benchmark::State& state, const std::string& url, bool latency) {
  std::string why;
  double v = 0, p50 = 0, timeouts = 0, errors = 0;
  for (auto _ : state) v = latency ? run_wrk_p99(url, &why, &p50, &timeouts, &errors) : run_wrk(url, &why);
  if (v < 0) state.SkipWithError(why.c_str());
  if (latency) {
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = v;
    state.counters["timeouts"] = timeouts;
    state.counters["errors"] = errors;
  } else {
    state.counters["req_per_s"] = v;
  }
}

void runOwn(benchmark::State& state, unsigned slots, const std::string& body, bool latency) {
  OwnServer own(slots, body);
  measure(state, own.url(), latency);
}

void runNginx(benchmark::State& state, const std::string& body, bool latency) {
  NginxPeer nginx(nullptr, "    location = /r { return 200 \"" + body + "\"; }\n");
  if (!nginx.ok()) {
    state.SkipWithError("nginx did not start");
    for (auto _ : state) {
    }
    return;
  }
  measure(state, "http://127.0.0.1:" + std::to_string(nginx.port()) + "/r", latency);
}

void BM_Own(benchmark::State& state) { runOwn(state, 4, "ok", false); }
void BM_Nginx(benchmark::State& state) { runNginx(state, "ok", false); }
void BM_OwnLatency(benchmark::State& state) { runOwn(state, 128, kKiB, true); }
void BM_NginxLatency(benchmark::State& state) { runNginx(state, kKiB, true); }

const int kGoodCalls = 54;
const int kCallGiveUpMs = 5000;

// A peer that holds a record as long as the server lets it: connects, sends
// opening, then drip every 200 ms (nothing when empty) until the server
// closes it, and connects again at once.
class SlowPeerLoop {
 public:
  SlowPeerLoop(const std::string& path, std::string opening, std::string drip)
      : t_([this, path, opening, drip] { run(path, opening, drip); }) {}
  ~SlowPeerLoop() {
    stop_ = true;
    t_.join();
  }

 private:
  void run(const std::string& path, const std::string& opening, const std::string& drip) {
    while (!stop_) {
      TestClient c = TestClient::local(path);
      if (!c.ok() || !c.send(opening)) {
        brthread__sleep(1);
        continue;
      }
      int64_t next = brthread__getticks() + 200;
      while (!stop_) {
        pollfd p = {c.fd(), POLLIN, 0};
        char byte;
        if (poll(&p, 1, 20) > 0 && ::recv(c.fd(), &byte, 1, 0) <= 0) break;  // closed: nothing is ever answered
        if (drip.empty() || brthread__getticks() < next) continue;
        if (!c.send(drip)) break;
        next += 200;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread t_;
};

// One call on a new local connection, tried again while the server closes
// it unanswered; its time in ms, or -1 when no answer came in kCallGiveUpMs.
double good_call(const std::string& path) {
  const int64_t start = brthread__getticks();
  while (brthread__getticks() - start < kCallGiveUpMs) {
    TestClient c = TestClient::local(path);
    if (c.ok() && c.send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n") &&
        c.recv(kCallGiveUpMs, nullptr, "\r\n\r\nok").find("\r\n\r\nok") != std::string::npos)
      return (double)(brthread__getticks() - start);
  }
  return -1;
}

// The good client's calls against the monitor's shape, with the slow peers
// when slow: the share answered within 1 s (%), median and 95th percentile
// of the call time (ms; a call given up counts as kCallGiveUpMs).
void BM_SlowPeers(benchmark::State& state, bool slow) {
  TcpHarness h(4, 60000, "TCP-SLOWBENCH");
  IZVHTTPServer* http = nullptr;
  FixedHandler* handler = new FixedHandler("ok");
  BENCH_REQUIRE(ZVHTTPServer__new(&http));
  BENCH_REQUIRE(http->registerHandler("/r", handler));
  BENCH_REQUIRE(h.server()->addClientFactory(http, 0));
  const std::string name = "kestrune-slowbench." + std::to_string(getpid());
  const std::string path = "/tmp/" + name;
  unlink(path.c_str());
  BENCH_REQUIRE(h.listenLocal(name));
  BENCH_REQUIRE(h.server()->startupServer());
  std::vector<double> ms;
  for (auto _ : state) {
    std::vector<std::unique_ptr<SlowPeerLoop>> peers;
    for (int i = 0; slow && i < 4; i++) peers.emplace_back(new SlowPeerLoop(path, "", ""));
    for (int i = 0; slow && i < 4; i++)
      peers.emplace_back(new SlowPeerLoop(path, "GET /r HTTP/1.1\r\nHost: x\r\nX-Slow: ", "s"));
    brthread__sleep(500);  // the slow peers hold every record first
    for (int i = 0; i < kGoodCalls; i++) {
      const double t = good_call(path);
      ms.push_back(t < 0 ? kCallGiveUpMs : t);
      brthread__sleep(100);
    }
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double within = (double)std::count_if(ms.begin(), ms.end(), [](double t) { return t <= 1000; });
  state.counters["served_1s_pct"] = 100.0 * within / (double)ms.size();
  state.counters["p50_ms"] = median_of(ms);
  state.counters["p95_ms"] = sorted[(size_t)(0.95 * (double)(sorted.size() - 1))];
  brerror__discard(h.server()->shutdownServer());
  brerror__discard(http->unregisterHandler("/r", handler));
  handler->dnref();
  http->dnref();
  unlink(path.c_str());
}
void BM_GoodCallsAlone(benchmark::State& state) {
  BM_SlowPeers(state, false);
}
void BM_GoodCallsAmongSlowPeers(benchmark::State& state) {
  BM_SlowPeers(state, true);
}

// Keeps each run's rate so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("req_per_s");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
      auto lat = r.counters.find("p99_ms");
      if (lat != r.counters.end()) p99[r.benchmark_name()] = lat->second.value;
      auto mid = r.counters.find("p50_ms");
      if (mid != r.counters.end()) p50[r.benchmark_name()] = mid->second.value;
      if (r.error_occurred) fprintf(stderr, "%s: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> p99;
  std::map<std::string, double> p50;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  splitCores();
  for (int i = 0; i < kRounds; i++) {
    std::string round = "/round:" + std::to_string(i);
    // nginx goes first in odd rounds.
    for (int turn = 0; turn < 2; turn++) {
      const bool ownTurn = (turn == 0) == (i % 2 == 0);
      benchmark::RegisterBenchmark(((ownTurn ? "BM_Own" : "BM_Nginx") + round).c_str(), ownTurn ? BM_Own : BM_Nginx)
          ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("BM_OwnLatency", BM_OwnLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_NginxLatency", BM_NginxLatency)
      ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_GoodCallsAlone", BM_GoodCallsAlone)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_GoodCallsAmongSlowPeers", BM_GoodCallsAmongSlowPeers)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string own = "BM_OwnLatency/iterations:1/real_time", peer = "BM_NginxLatency/iterations:1/real_time";
  if (rep.p99[own] > 0 && rep.p99[peer] > 0 && rep.p50[own] > 0 && rep.p50[peer] > 0)
    printf("1 KiB 200, wrk -t2 -c64 -d10s: p50 own %.2f ms, nginx %.2f ms, own/nginx %.2f; "
           "p99 own %.2f ms, nginx %.2f ms, own/nginx %.2f\n",
           rep.p50[own], rep.p50[peer], rep.p50[own] / rep.p50[peer], rep.p99[own], rep.p99[peer],
           rep.p99[own] / rep.p99[peer]);
  // Time per request, ours over nginx's: the rates turned over.
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; i++) {
    std::string round = "/round:" + std::to_string(i) + "/iterations:1/real_time";
    double ownRate = rep.rates["BM_Own" + round], peerRate = rep.rates["BM_Nginx" + round];
    if (ownRate <= 0 || peerRate <= 0) continue;
    printf("round %d: own %.0f req/s, nginx %.0f req/s, time per request own/nginx %.2f\n", i, ownRate, peerRate,
           peerRate / ownRate);
    ratios.push_back(peerRate / ownRate);
  }
  if (!ratios.empty())
    printf("keep-alive 200, wrk -c4: time per request own/nginx min/median %.2f/%.2f over %zu rounds\n",
           min_of(ratios), median_of(ratios), ratios.size());
  return 0;
}
