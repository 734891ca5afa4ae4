// Dispatch cost of the thread pool and the message queue, each beside the
// same work through a plain std::mutex + std::condition_variable queue.
// The process runs on as many cores as the pool has workers plus one (the
// producer), so neither side gains from idle cores the other cannot use;
// each pair of rows runs in rounds, ours and the peer's taking turns (the
// one that goes first swapped every round), so a load that comes and goes on
// the machine (which our queue reads to decide whether to spin) falls on
// both alike; the ratio of our time over the peer's is printed as min/median
// with both sides' spread.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "brmsgqueue.h"
#include "brthreadpool.h"

namespace {

constexpr int kItems = 1000000;
constexpr int kWorkers = 4;

std::atomic<int> g_done{0};
void tiny(void*) { g_done.fetch_add(1, std::memory_order_relaxed); }

void BM_brtp_dispatch(benchmark::State& state) {
  for (auto _ : state) {
    brtp_s* tp = nullptr;
    BENCH_REQUIRE(brtp__new(&tp, "BENCH", kWorkers, -1));
    g_done = 0;
    for (int i = 0; i < kItems; ++i) BENCH_REQUIRE(brtp__dowork(tp, tiny, nullptr));
    while (g_done.load() < kItems) std::this_thread::yield();
    BENCH_REQUIRE(brtp__shutdown(tp, 1));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The peer: the textbook pool over std primitives.
class StdPool {
 public:
  explicit StdPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~StdPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(void (*fn)(void*), void* arg) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back({fn, arg});
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !items_.empty(); });
      if (stop_) return;
      auto item = items_.front();
      items_.pop_front();
      lock.unlock();
      item.first(item.second);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<void (*)(void*), void*>> items_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

void BM_std_pool_dispatch(benchmark::State& state) {
  for (auto _ : state) {
    StdPool pool(kWorkers);
    g_done = 0;
    for (int i = 0; i < kItems; ++i) pool.post(tiny, nullptr);
    while (g_done.load() < kItems) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// kItems messages from `pairs` producers to as many consumers (each moves
// kItems / pairs).
void brmsgqueueStream(benchmark::State& state, int pairs) {
  for (auto _ : state) {
    brmsgqueue_s* q = nullptr;
    BENCH_REQUIRE(brmsgqueue__new(&q, 128));
    std::vector<std::thread> threads;
    for (int c = 0; c < pairs; ++c)
      threads.emplace_back([q, pairs] {
        uint64_t id;
        void* data;
        for (int i = 0; i < kItems / pairs; ++i) BENCH_REQUIRE(brmsgqueue__get(q, &id, &data, -1));
      });
    for (int p = 1; p < pairs; ++p)
      threads.emplace_back([q, pairs] {
        for (int i = 0; i < kItems / pairs; ++i) BENCH_REQUIRE(brmsgqueue__put(q, (uint64_t)i, nullptr, 1));
      });
    for (int i = 0; i < kItems / pairs; ++i) BENCH_REQUIRE(brmsgqueue__put(q, (uint64_t)i, nullptr, 1));
    for (auto& t : threads) t.join();
    brmsgqueue__destroy(q);
  }
  state.SetItemsProcessed(state.iterations() * (kItems / pairs) * pairs);
}
void BM_brmsgqueue_stream(benchmark::State& state) { brmsgqueueStream(state, 1); }

class StdQueue {
 public:
  explicit StdQueue(size_t cap) : cap_(cap) {}
  void put(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    notfull_.wait(lock, [this] { return q_.size() < cap_; });
    q_.push_back(id);
    notempty_.notify_one();
  }
  uint64_t get() {
    std::unique_lock<std::mutex> lock(mu_);
    notempty_.wait(lock, [this] { return !q_.empty(); });
    uint64_t id = q_.front();
    q_.pop_front();
    notfull_.notify_one();
    return id;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notempty_, notfull_;
  std::deque<uint64_t> q_;
};

void stdQueueStream(benchmark::State& state, int pairs) {
  for (auto _ : state) {
    StdQueue q(128);
    std::vector<std::thread> threads;
    for (int c = 0; c < pairs; ++c)
      threads.emplace_back([&q, pairs] {
        for (int i = 0; i < kItems / pairs; ++i) q.get();
      });
    for (int p = 1; p < pairs; ++p)
      threads.emplace_back([&q, pairs] {
        for (int i = 0; i < kItems / pairs; ++i) q.put((uint64_t)i);
      });
    for (int i = 0; i < kItems / pairs; ++i) q.put((uint64_t)i);
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * (kItems / pairs) * pairs);
}
void BM_std_queue_stream(benchmark::State& state) { stdQueueStream(state, 1); }

// The same stream on a machine with more runnable threads than cores: seven
// busy threads a core the process has (14 on two) run beside it, on the
// same cores, for both sides alike.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t have;
    int n = 7 * (sched_getaffinity(0, sizeof have, &have) == 0 ? CPU_COUNT(&have) : 2);
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_brmsgqueue_stream_busy(benchmark::State& state) {
  BusyCores busy;
  BM_brmsgqueue_stream(state);
}

void BM_std_queue_stream_busy(benchmark::State& state) {
  BusyCores busy;
  BM_std_queue_stream(state);
}

// Eight producers and eight consumers on the one queue.
void BM_brmsgqueue_stream8x8(benchmark::State& state) { brmsgqueueStream(state, 8); }
void BM_std_queue_stream8x8(benchmark::State& state) { stdQueueStream(state, 8); }

}  // namespace

namespace {

constexpr int kRounds = 5;

struct Pair {
  const char* own;
  void (*ownFn)(benchmark::State&);
  const char* peer;
  void (*peerFn)(benchmark::State&);
};

const Pair kPairs[] = {
    {"BM_brtp_dispatch", BM_brtp_dispatch, "BM_std_pool_dispatch", BM_std_pool_dispatch},
    {"BM_brmsgqueue_stream", BM_brmsgqueue_stream, "BM_std_queue_stream", BM_std_queue_stream},
    {"BM_brmsgqueue_stream_busy", BM_brmsgqueue_stream_busy, "BM_std_queue_stream_busy", BM_std_queue_stream_busy},
    {"BM_brmsgqueue_stream8x8", BM_brmsgqueue_stream8x8, "BM_std_queue_stream8x8", BM_std_queue_stream8x8},
};

// Each pair's rounds, one after the other: round r of ours and of the peer,
// the peer first in odd rounds.  Rows are named <side>/round:<r>.
void registerRounds() {
  for (const Pair& p : kPairs)
    for (int r = 0; r < kRounds; r++)
      for (int turn = 0; turn < 2; turn++) {
        const bool ownTurn = (turn == 0) == (r % 2 == 0);
        const std::string name = std::string(ownTurn ? p.own : p.peer) + "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(name.c_str(), ownTurn ? p.ownFn : p.peerFn)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
      }
}

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[96];
  snprintf(buf, sizeof buf, "%.0f..%.0f ms (median %.0f)", v.front(), v.back(), median_of(v));
  return buf;
}

// Our time over the peer's, min/median of the rounds, and both sides' spread.
void printPair(RoundsReporter& rep, const Pair& p) {
  const std::vector<double>& o = rep.times(p.own);
  const std::vector<double>& q = rep.times(p.peer);
  if (o.empty() || q.empty()) return;
  printf("%-22s / %-22s min/median %.2f/%.2fx   own %s   peer %s\n", p.own, p.peer, min_of(o) / min_of(q),
         median_of(o) / median_of(q), spread(o).c_str(), spread(q).c_str());
}

// Keeps the first kWorkers + 1 cores the process may use.
void pinCores() {
  cpu_set_t have, use;
  if (sched_getaffinity(0, sizeof have, &have) != 0) return;
  CPU_ZERO(&use);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < kWorkers + 1; c++)
    if (CPU_ISSET(c, &have)) {
      CPU_SET(c, &use);
      n++;
    }
  if (sched_setaffinity(0, sizeof use, &use) == 0) printf("running on %d cores\n", n);
}

}  // namespace

int main(int argc, char** argv) {
  pinCores();
  benchmark::Initialize(&argc, argv);
  registerRounds();
  RoundsReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\nreal time per run, own / peer, %d rounds in turns:\n", kRounds);
  for (const Pair& p : kPairs) printPair(rep, p);
  benchmark::Shutdown();
  return rep.exitStatus();
}
