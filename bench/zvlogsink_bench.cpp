// Log lines per second through the process sink with 1, 4 and 8 writing
// threads, beside spdlog's file sink flushed after every line, in one run.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "brthread.h"
#include "zvlogsink.h"

namespace {

// Runs the same load through two loggers, each writing to a file in a temporary directory of its
// own. Both rows pass a captureless lambda to run_threads, which starts and joins new threads in
// every iteration, so that cost is timed on both sides alike. With 4 threads an iteration counts 4
// x 20,000 = 80,000 items.
constexpr int kLinesPerThread = 20000;

// mkdtemp rewrites the X's in place, so the template must be a writable array; the returned string
// copies it.
std::string temp_dir() {
  char tmpl[] = "/tmp/logbench-XXXXXX";
  return mkdtemp(tmpl);
}

void run_threads(int n, void (*body)(int)) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
  for (auto& t : threads) t.join();
}

void BM_zvlogsink(benchmark::State& state) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/bench.log";
  zvlogsink__init("bench", path.c_str(), nullptr, 0);
  for (auto _ : state) {
    run_threads((int)state.range(0), [](int t) {
      brthread__setname("BENCH");
      for (int i = 0; i < kLinesPerThread; ++i) __brlog("BENCH", BRLOG_SEVERITY_INFO, "line %d of thread %d\n", i, t);
    });
  }
  zvlogsink__destroy();
  state.SetItemsProcessed(state.iterations() * state.range(0) * kLinesPerThread);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

// Global because run_threads takes a plain function pointer, so the lambda cannot capture the
// logger.
std::shared_ptr<spdlog::logger> g_spd;

void BM_spdlog_file_flush_each(benchmark::State& state) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/spd.log";
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
  g_spd = std::make_shared<spdlog::logger>("bench", sink);
  g_spd->set_pattern("[%Y%m%d-%H%M%S.%e][%t][BENCH ][08] %v");
  // Trace is the lowest level, so the info lines below each trigger a flush.
  g_spd->flush_on(spdlog::level::trace);
  for (auto _ : state) {
    run_threads((int)state.range(0), [](int t) {
      for (int i = 0; i < kLinesPerThread; ++i) g_spd->info("line {} of thread {}", i, t);
    });
  }
  // The local sink still holds the file open here; unlink removes its name, which leaves the
  // directory empty for rmdir.
  g_spd.reset();
  state.SetItemsProcessed(state.iterations() * state.range(0) * kLinesPerThread);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_zvlogsink)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_spdlog_file_flush_each)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
