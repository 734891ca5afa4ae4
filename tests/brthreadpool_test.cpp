#include "brthreadpool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brmsgqueue.h"
#include "logcapture.h"

namespace {

// A gate that work items block on until the test opens it.
struct Gate {
  brsemaphore_s* sem = nullptr;
  std::atomic<int> entered{0};
  Gate() { brsemaphore__new(&sem, 0); }
  ~Gate() { brsemaphore__destroy(sem); }
  void open(int n) {
    for (int i = 0; i < n; ++i) brsemaphore__up(sem);
  }
  void wait_entered(int n) {
    for (int i = 0; i < 5000 && entered.load() < n; ++i) usleep(1000);
    ASSERT_EQ(entered.load(), n);
  }
  static void block(void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    g->entered++;
    brsemaphore__down(g->sem);
  }
};

struct Counter {
  std::atomic<int> ran{0};
  std::atomic<int> cleaned{0};
  static void run(void* arg) { static_cast<Counter*>(arg)->ran++; }
  static void cleanup(void* arg) { static_cast<Counter*>(arg)->cleaned++; }
};

class BrThreadPool : public ::testing::Test {
 protected:
  void SetUp() override { brlog_setverbosity(19); }
  void TearDown() override { brlog_setverbosity(8); }
};

}  // namespace

TEST_F(BrThreadPool, FullQueueRefusesWithTheLogLine) {
  LogCapture cap;
  brtp_s* tp = nullptr;
  ASSERT_EQ(brtp__new(&tp, "MTP", 4, 256), 0);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(brtp__dowork(tp, Gate::block, &gate), 0);
  gate.wait_entered(4);
  Counter counter;
  for (int i = 0; i < 252; ++i)
    ASSERT_EQ(brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &counter), 0);
  EXPECT_EQ(brtp__dowork(tp, Counter::run, &counter), BRERR_NOSPACE);
  EXPECT_TRUE(cap.contains("No Room in Queue: [256, 0, 252, 4]\n"));
  gate.open(1);
  // Once a worker has taken the next item there is room again.
  brerror_t rc = BRERR_NOSPACE;
  for (int i = 0; i < 5000 && rc == BRERR_NOSPACE; ++i) {
    rc = brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &counter);
    if (rc == BRERR_NOSPACE) usleep(1000);
  }
  EXPECT_EQ(rc, 0);
  gate.open(3);
  brtp__shutdown(tp, 1);
  EXPECT_EQ(counter.ran + counter.cleaned, 253);
}

TEST_F(BrThreadPool, BoundsZeroAndUnbounded) {
  brtp_s* tp = nullptr;
  Counter counter;
  ASSERT_EQ(brtp__new(&tp, "ZERO", 1, 0), 0);
  EXPECT_EQ(brtp__dowork(tp, Counter::run, &counter), BRERR_NOSPACE);
  brtp__shutdown(tp, 1);
  ASSERT_EQ(brtp__new(&tp, "ANY", 1, -1), 0);
  Gate gate;
  ASSERT_EQ(brtp__dowork(tp, Gate::block, &gate), 0);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &counter), 0);
  gate.open(1);
  brtp__shutdown(tp, 1);
  EXPECT_EQ(counter.ran + counter.cleaned, 10000);
}

TEST_F(BrThreadPool, WorkerNames) {
  struct Seen {
    std::mutex mu;
    std::set<std::string> names;
    static void run(void* arg) {
      Seen* s = static_cast<Seen*>(arg);
      std::lock_guard<std::mutex> lock(s->mu);
      s->names.insert(brthread__getname(brthread__current()));
      usleep(20000);  // keep this worker busy so the others take the rest
    }
  };
  const struct {
    const char* name;
    std::string prefix;
  } cases[] = {
      {"0123456789012345678901234567890123456789", "0123456789012345678901234567"},
      {nullptr, "TP"},
      {"MTP", "MTP"},
  };
  for (const auto& c : cases) {
    Seen seen;
    brtp_s* tp = nullptr;
    ASSERT_EQ(brtp__new(&tp, c.name, 2, -1), 0);
    brtp__dowork(tp, Seen::run, &seen);
    brtp__dowork(tp, Seen::run, &seen);
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(seen.mu);
        if (seen.names.size() == 2) break;
      }
      usleep(1000);
    }
    brtp__shutdown(tp, 1);
    EXPECT_EQ(seen.names, (std::set<std::string>{c.prefix + "00", c.prefix + "01"}));
  }
}

TEST_F(BrThreadPool, OneWorkerRunsItemsInOrder) {
  struct Order {
    std::vector<int> seen;
    int values[100];
  } order;
  brtp_s* tp = nullptr;
  ASSERT_EQ(brtp__new(&tp, "ORD", 1, -1), 0);
  Gate gate;
  brtp__dowork(tp, Gate::block, &gate);
  static Order* current;
  current = &order;
  for (int i = 0; i < 100; ++i) {
    order.values[i] = i;
    brtp__dowork(tp, [](void* arg) { current->seen.push_back(*static_cast<int*>(arg)); },
                 &order.values[i]);
  }
  gate.open(1);
  // An item queued last tells us the others ran.
  brsemaphore_s* done = nullptr;
  brsemaphore__new(&done, 0);
  brtp__dowork(tp, [](void* arg) { brsemaphore__up(static_cast<brsemaphore_s*>(arg)); }, done);
  brsemaphore__down(done);
  brsemaphore__destroy(done);
  brtp__shutdown(tp, 1);
  ASSERT_EQ(order.seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order.seen[i], i);
}

TEST_F(BrThreadPool, ShutdownRunsNoPendingItemAndCleansEachOnce) {
  LogCapture cap;
  brtp_s* tp = nullptr;
  ASSERT_EQ(brtp__new(&tp, "SHUT", 2, -1), 0);
  Gate gate;
  brtp__dowork(tp, Gate::block, &gate);
  brtp__dowork(tp, Gate::block, &gate);
  gate.wait_entered(2);
  Counter counter;
  for (int i = 0; i < 10; ++i) brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &counter);
  std::thread closer([&] { brtp__shutdown(tp, 1); });
  // The running items finish; the pending ones never start.
  usleep(20000);
  gate.open(2);
  closer.join();
  EXPECT_EQ(counter.ran.load(), 0);
  EXPECT_EQ(counter.cleaned.load(), 10);
  EXPECT_TRUE(cap.contains("Shutdown complete\n"));
  EXPECT_TRUE(cap.contains("Destroying Thread Pool 'SHUT' [2, -1]\n"));
}

TEST_F(BrThreadPool, WorkAfterShutdownBeganIsRefused) {
  // The running item keeps the pool alive past the caller's shutdown, so it
  // is the one place that may still queue on it.
  struct Late {
    brtp_s* tp = nullptr;
    brsemaphore_s* go = nullptr;
    brsemaphore_s* done = nullptr;
    brsemaphore_s* entered = nullptr;
    brerror_t rc = 1;
    Counter counter;
  } late;
  brsemaphore__new(&late.go, 0);
  brsemaphore__new(&late.done, 0);
  brsemaphore__new(&late.entered, 0);
  ASSERT_EQ(brtp__new(&late.tp, "LATE", 1, -1), 0);
  brtp__dowork(late.tp,
               [](void* arg) {
                 Late* l = static_cast<Late*>(arg);
                 brsemaphore__up(l->entered);
                 brsemaphore__down(l->go);
                 l->rc = brtp__dowork(l->tp, Counter::run, &l->counter);
                 brsemaphore__up(l->done);
               },
               &late);
  brsemaphore__down(late.entered);
  brtp__shutdown(late.tp, 0);
  brsemaphore__up(late.go);
  brsemaphore__down(late.done);
  EXPECT_EQ(late.rc, BRERR_BADSTATE);
  usleep(20000);  // let the detached worker finish before the semaphores go
  EXPECT_EQ(late.counter.ran.load(), 0);
  brsemaphore__destroy(late.go);
  brsemaphore__destroy(late.done);
  brsemaphore__destroy(late.entered);
}

TEST_F(BrThreadPool, NameWorkItemOnlyInsideAnItem) {
  brtp__nameworkitem("outside");
  EXPECT_EQ(brtp__getworkitemname(), nullptr);
  brtp_s* tp = nullptr;
  ASSERT_EQ(brtp__new(&tp, "NAME", 1, -1), 0);
  static std::string seen;
  brsemaphore_s* done = nullptr;
  brsemaphore__new(&done, 0);
  brtp__dowork(tp,
               [](void* arg) {
                 brtp__nameworkitem("0123456789012345678901234567890123456789");
                 seen = brtp__getworkitemname();
                 brsemaphore__up(static_cast<brsemaphore_s*>(arg));
               },
               done);
  brsemaphore__down(done);
  brsemaphore__destroy(done);
  brtp__shutdown(tp, 1);
  EXPECT_EQ(seen, std::string("0123456789012345678901234567890123456789", 31));
}

TEST_F(BrThreadPool, DefaultPool) {
  Counter counter;
  brtps__setinstance(nullptr);
  EXPECT_EQ(brtps__dowork(Counter::run, &counter), BRERR_BADSTATE);
  brtp_s* tp = nullptr;
  ASSERT_EQ(brtp__new(&tp, "MTP", 2, 8), 0);
  brtps__setinstance(tp);
  EXPECT_EQ(brtps__dowork_cleanup(Counter::run, Counter::cleanup, &counter), 0);
  brtps__setinstance(nullptr);
  brtp__shutdown(tp, 1);
  EXPECT_EQ(counter.ran + counter.cleaned, 1);
}

TEST(BrMsgQueue, CapacityOrderAndTimeouts) {
  brmsgqueue_s* q = nullptr;
  ASSERT_EQ(brmsgqueue__new(&q, 2), 0);
  int a, b, c;
  EXPECT_EQ(brmsgqueue__put(q, 1, &a, 0), 0);
  EXPECT_EQ(brmsgqueue__put(q, 2, &b, 0), 0);
  EXPECT_EQ(brmsgqueue__put(q, 3, &c, 0), -1);
  EXPECT_EQ(brmsgqueue__length(q), 2);
  uint64_t id = 99;
  void* data = nullptr;
  ASSERT_EQ(brmsgqueue__get(q, &id, &data, 0), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(data, &a);
  ASSERT_EQ(brmsgqueue__get(q, &id, &data, 0), 0);
  EXPECT_EQ(id, 2u);
  id = 77;
  data = &c;
  const int64_t start = brthread__getticks();
  EXPECT_EQ(brmsgqueue__get(q, &id, &data, 0), BRERR_TRYAGAIN);
  EXPECT_EQ(brmsgqueue__get(q, &id, &data, 30), BRERR_TRYAGAIN);
  EXPECT_GE(brthread__getticks() - start, 29);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(data, &c);
  // Wrap-around keeps order.
  for (uint64_t i = 10; i < 30; ++i) {
    ASSERT_EQ(brmsgqueue__put(q, i, nullptr, 0), 0);
    ASSERT_EQ(brmsgqueue__get(q, &id, &data, 0), 0);
    ASSERT_EQ(id, i);
  }
  brmsgqueue__destroy(q);
}

// Busy for us microseconds: the hand-overs below land before, inside and
// after the few microseconds a waiting reader or writer watches the count.
void spinFor(int us) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// A message put (or room made) while the other side watches the count, or
// just as it gives up watching and goes to sleep, still reaches it: a lost
// wake-up shows as a reader's timeout or a writer that never returns.
// Both kinds of queue: any number of readers, and a lone reader that takes
// without the lock.
const struct QueueKind {
  const char* name;
  brerror_t (*make)(brmsgqueue_s**, int);
} kQueueKinds[] = {{"shared", brmsgqueue__new}, {"single reader", brmsgqueue__new_single_reader}};

TEST(BrMsgQueue, HandOverAtAnyMomentOfTheWait) {
  const int kDelaysUs[] = {0, 1, 3, 6, 9, 11, 14, 25, 60};
  const int kRounds = 30;
  for (const QueueKind& kind : kQueueKinds) {
    SCOPED_TRACE(kind.name);
    brmsgqueue_s* q = nullptr;
    ASSERT_EQ(kind.make(&q, 1), 0);
    for (int d : kDelaysUs) {
      for (int r = 0; r < kRounds; ++r) {
        // A reader waiting on an empty queue.
        std::atomic<int> started{0};
        brerror_t rc = -99;
        uint64_t id = 0;
        void* data = nullptr;
        std::thread reader([&] {
          started = 1;
          rc = brmsgqueue__get(q, &id, &data, 3000);
        });
        while (!started) {
        }
        spinFor(d);
        ASSERT_EQ(brmsgqueue__put(q, (uint64_t)r + 1, nullptr, 0), 0);
        reader.join();
        ASSERT_EQ(rc, 0) << "reader missed a message put after " << d << " us";
        ASSERT_EQ(id, (uint64_t)r + 1);

        // A writer waiting on a full queue.
        ASSERT_EQ(brmsgqueue__put(q, 100, nullptr, 0), 0);
        started = 0;
        std::atomic<int> done{0};
        std::thread writer([&] {
          started = 1;
          brmsgqueue__put(q, 200, nullptr, 1);
          done = 1;
        });
        while (!started) {
        }
        spinFor(d);
        ASSERT_EQ(brmsgqueue__get(q, &id, &data, 0), 0);
        EXPECT_EQ(id, 100u);
        for (int i = 0; i < 3000 && !done; ++i) usleep(1000);
        const bool woke = done.load();
        if (!woke) {  // unblock it: a full queue again, then room with a signal
          brmsgqueue__put(q, 300, nullptr, 0);
          brmsgqueue__get(q, &id, &data, 0);
        }
        writer.join();
        ASSERT_TRUE(woke) << "writer missed the room made after " << d << " us";
        ASSERT_EQ(brmsgqueue__get(q, &id, &data, 0), 0);
        ASSERT_EQ(id, 200u);
      }
    }
    brmsgqueue__destroy(q);
  }
}

// Writers that meet a full queue and a lone reader that takes without the
// lock: every message arrives once, each writer's in the order it put them.
TEST(BrMsgQueue, SingleReaderGetsEveryWriterInOrder) {
  brmsgqueue_s* q = nullptr;
  ASSERT_EQ(brmsgqueue__new_single_reader(&q, 4), 0);
  const int kWriters = 4, kPerWriter = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([q, w] {
      for (int i = 1; i <= kPerWriter; ++i) brmsgqueue__put(q, (uint64_t)w << 32 | (uint64_t)i, nullptr, 1);
    });
  std::vector<uint64_t> last(kWriters, 0);
  for (int n = 0; n < kWriters * kPerWriter; ++n) {
    uint64_t id = 0;
    void* data = nullptr;
    ASSERT_EQ(brmsgqueue__get(q, &id, &data, 5000), 0) << "after " << n << " messages";
    const uint64_t w = id >> 32, i = id & 0xffffffffu;
    ASSERT_LT(w, (uint64_t)kWriters);
    ASSERT_EQ(i, last[w] + 1) << "writer " << w;
    last[w] = i;
  }
  for (std::thread& t : writers) t.join();
  uint64_t id;
  void* data;
  EXPECT_EQ(brmsgqueue__get(q, &id, &data, 0), BRERR_TRYAGAIN);
  EXPECT_EQ(brmsgqueue__length(q), 0);
  brmsgqueue__destroy(q);
}

// A lone writer on a full queue, and a lone reader that makes room at every
// moment of the writer's watch, its look at the lock and its sleep: no other
// waiter's wake-up can hide one the writer missed.
TEST(BrMsgQueue, SingleReaderWakesTheLoneWriter) {
  brmsgqueue_s* q = nullptr;
  ASSERT_EQ(brmsgqueue__new_single_reader(&q, 1), 0);
  const int kMessages = 20000;
  std::thread writer([q] {
    for (int i = 1; i <= kMessages; ++i) brmsgqueue__put(q, (uint64_t)i, nullptr, 1);
  });
  int n = 0;
  for (; n < kMessages; ++n) {
    spinFor(n % 16);
    uint64_t id = 0;
    void* data = nullptr;
    if (brmsgqueue__get(q, &id, &data, 3000) != 0 || id != (uint64_t)n + 1) break;
  }
  // Lets a writer that missed its wake-up finish: filling the queue and
  // taking from it again signals it.
  for (uint64_t id = 0; n < kMessages && id != (uint64_t)kMessages;) {
    void* data;
    if (brmsgqueue__get(q, &id, &data, 100) != 0) brmsgqueue__put(q, 0, nullptr, 0);
  }
  writer.join();
  EXPECT_EQ(n, kMessages) << "the writer stopped after a message it was not woken for";
  brmsgqueue__destroy(q);
}

TEST(BrMsgQueue, ProducersAndConsumersDeliverEveryIdOnce) {
  brmsgqueue_s* q = nullptr;
  ASSERT_EQ(brmsgqueue__new(&q, 16), 0);
  const int kPerProducer = 20000;
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(4);
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([q, p] {
      for (int i = 0; i < kPerProducer; ++i)
        brmsgqueue__put(q, (uint64_t)p * kPerProducer + i + 1, nullptr, 1);
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([q, c, &got] {
      for (;;) {
        uint64_t id;
        void* data;
        if (brmsgqueue__get(q, &id, &data, -1) != 0) continue;
        if (id == 0) return;  // stop marker
        got[c].push_back(id);
      }
    });
  }
  for (int p = 0; p < 4; ++p) threads[p].join();
  for (int c = 0; c < 4; ++c) brmsgqueue__put(q, 0, nullptr, 1);
  for (int c = 4; c < 8; ++c) threads[c].join();
  std::vector<char> seen(4 * kPerProducer + 1, 0);
  size_t total = 0;
  for (const auto& v : got) {
    total += v.size();
    for (uint64_t id : v) {
      ASSERT_EQ(seen[id], 0) << id;
      seen[id] = 1;
    }
  }
  EXPECT_EQ(total, (size_t)4 * kPerProducer);
  brmsgqueue__destroy(q);
}
