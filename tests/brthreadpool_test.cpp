#include "brthreadpool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brmsgqueue.h"
#include "logcapture.h"

namespace {

// Waits are bounded only so that a lost wake-up fails the test instead of
// hanging it; no outcome depends on the bound.
const int kWaitMs = 10000;

// A gate that work items block on until the test opens it.
struct Gate {
  brsemaphore_s* sem = nullptr;
  brsemaphore_s* arrived = nullptr;  // one up per item that reached the gate
  std::atomic<int> entered{0};
  Gate() {
    EXPECT_EQ(brsemaphore__new(&sem, 0), BRERR_NONE);
    EXPECT_EQ(brsemaphore__new(&arrived, 0), BRERR_NONE);
  }
  ~Gate() {
    brsemaphore__destroy(sem);
    brsemaphore__destroy(arrived);
  }
  void open(int n) {
    for (int i = 0; i < n; ++i) brsemaphore__up(sem);
  }
  void wait_entered(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(brsemaphore__timeddown(arrived, kWaitMs), BRERR_NONE) << i;
    ASSERT_EQ(entered.load(), n);
  }
  static void block(void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    g->entered++;
    brsemaphore__up(g->arrived);
    brsemaphore__down(g->sem);
  }
};

struct Counter {
  std::atomic<int> ran{0};
  std::atomic<int> cleaned{0};
  brsemaphore_s* ran_one = nullptr;  // one up per item run
  Counter() { EXPECT_EQ(brsemaphore__new(&ran_one, 0), BRERR_NONE); }
  ~Counter() { brsemaphore__destroy(ran_one); }
  static void run(void* arg) {
    Counter* c = static_cast<Counter*>(arg);
    c->ran++;
    brsemaphore__up(c->ran_one);
  }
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
  ASSERT_EQ(brsemaphore__timeddown(counter.ran_one, kWaitMs), BRERR_NONE);
  EXPECT_EQ(brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &counter), BRERR_NONE);
  gate.open(3);
  EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
  EXPECT_EQ(counter.ran + counter.cleaned, 253);
}

TEST_F(BrThreadPool, BoundsZeroAndUnbounded) {
  brtp_s* tp = nullptr;
  Counter counter;
  ASSERT_EQ(brtp__new(&tp, "ZERO", 1, 0), 0);
  EXPECT_EQ(brtp__dowork(tp, Counter::run, &counter), BRERR_NOSPACE);
  EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
  ASSERT_EQ(brtp__new(&tp, "ANY", 1, -1), 0);
  Gate gate;
  ASSERT_EQ(brtp__dowork(tp, Gate::block, &gate), 0);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &counter), 0);
  gate.open(1);
  EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
  EXPECT_EQ(counter.ran + counter.cleaned, 10000);
}

TEST_F(BrThreadPool, WorkerNames) {
  // Each item stays until both have started, so the two run on two workers.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> names;
    int started = 0;
    static void run(void* arg) {
      Seen* s = static_cast<Seen*>(arg);
      std::unique_lock<std::mutex> lock(s->mu);
      s->names.insert(brthread__getname(brthread__current()));
      s->started++;
      s->cv.notify_all();
      s->cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [s] { return s->started == 2; });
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
    ASSERT_EQ(brtp__dowork(tp, Seen::run, &seen), BRERR_NONE);
    ASSERT_EQ(brtp__dowork(tp, Seen::run, &seen), BRERR_NONE);
    {
      // Both items under way before the shutdown, which would drop a pending one.
      std::unique_lock<std::mutex> lock(seen.mu);
      seen.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return seen.started == 2; });
    }
    EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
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
  ASSERT_EQ(brtp__dowork(tp, Gate::block, &gate), BRERR_NONE);
  static Order* current;
  current = &order;
  for (int i = 0; i < 100; ++i) {
    order.values[i] = i;
    ASSERT_EQ(brtp__dowork(tp, [](void* arg) { current->seen.push_back(*static_cast<int*>(arg)); },
                           &order.values[i]),
              BRERR_NONE);
  }
  gate.open(1);
  // An item queued last tells us the others ran.
  brsemaphore_s* done = nullptr;
  ASSERT_EQ(brsemaphore__new(&done, 0), BRERR_NONE);
  ASSERT_EQ(brtp__dowork(tp, [](void* arg) { brsemaphore__up(static_cast<brsemaphore_s*>(arg)); }, done),
            BRERR_NONE);
  brsemaphore__down(done);
  EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
  brsemaphore__destroy(done);  // after the join: the item's up has returned
  ASSERT_EQ(order.seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order.seen[i], i);
}

TEST_F(BrThreadPool, ShutdownRunsNoPendingItemAndCleansEachOnce) {
  LogCapture cap;
  brtp_s* tp = nullptr;
  ASSERT_EQ(brtp__new(&tp, "SHUT", 2, -1), 0);
  Gate gate;
  ASSERT_EQ(brtp__dowork(tp, Gate::block, &gate), BRERR_NONE);
  ASSERT_EQ(brtp__dowork(tp, Gate::block, &gate), BRERR_NONE);
  gate.wait_entered(2);
  Counter counter;
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &counter), BRERR_NONE);
  std::thread closer([&] { EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE); });
  // The shutdown has begun once the pool refuses work (it waits for the
  // gated workers, so the pool is still there to ask).  Probes queued before
  // that are pending items like the others.
  Counter probe;
  int probes = 0;
  for (;;) {
    const brerror_t rc = brtp__dowork_cleanup(tp, Counter::run, Counter::cleanup, &probe);
    if (rc != BRERR_NONE) {
      EXPECT_EQ(rc, BRERR_BADSTATE);
      break;
    }
    probes++;
    sched_yield();
  }
  // The running items finish; the pending ones never start.
  gate.open(2);
  closer.join();
  EXPECT_EQ(counter.ran.load(), 0);
  EXPECT_EQ(counter.cleaned.load(), 10);
  EXPECT_EQ(probe.ran.load(), 0);
  EXPECT_EQ(probe.cleaned.load(), probes);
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
  ASSERT_EQ(brsemaphore__new(&late.go, 0), BRERR_NONE);
  ASSERT_EQ(brsemaphore__new(&late.done, 0), BRERR_NONE);
  ASSERT_EQ(brsemaphore__new(&late.entered, 0), BRERR_NONE);
  LogCapture cap;
  ASSERT_EQ(brtp__new(&late.tp, "LATE", 1, -1), 0);
  ASSERT_EQ(brtp__dowork(late.tp,
                         [](void* arg) {
                           Late* l = static_cast<Late*>(arg);
                           brsemaphore__up(l->entered);
                           brsemaphore__down(l->go);
                           l->rc = brtp__dowork(l->tp, Counter::run, &l->counter);
                           brsemaphore__up(l->done);
                         },
                         &late),
            BRERR_NONE);
  brsemaphore__down(late.entered);
  EXPECT_EQ(brtp__shutdown(late.tp, 0), BRERR_NONE);
  brsemaphore__up(late.go);
  brsemaphore__down(late.done);
  EXPECT_EQ(late.rc, BRERR_BADSTATE);
  // The detached worker, the pool's last holder, destroys it once it has
  // left the item: from then on nothing of the test's is in its hands.
  EXPECT_TRUE(cap.waitFor("Destroying Thread Pool 'LATE' [1, -1]\n", kWaitMs / 1000));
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
  ASSERT_EQ(brsemaphore__new(&done, 0), BRERR_NONE);
  ASSERT_EQ(brtp__dowork(tp,
                         [](void* arg) {
                           brtp__nameworkitem("0123456789012345678901234567890123456789");
                           seen = brtp__getworkitemname();
                           brsemaphore__up(static_cast<brsemaphore_s*>(arg));
                         },
                         done),
            BRERR_NONE);
  brsemaphore__down(done);
  EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
  brsemaphore__destroy(done);  // after the join: the item's up has returned
  EXPECT_EQ(seen, std::string("0123456789012345678901234567890123456789", 31));
}

TEST_F(BrThreadPool, DefaultPool) {
  Counter counter;
  ASSERT_EQ(brtps__setinstance(nullptr), BRERR_NONE);
  EXPECT_EQ(brtps__dowork(Counter::run, &counter), BRERR_BADSTATE);
  brtp_s* tp = nullptr;
  ASSERT_EQ(brtp__new(&tp, "MTP", 2, 8), 0);
  ASSERT_EQ(brtps__setinstance(tp), BRERR_NONE);
  EXPECT_EQ(brtps__dowork_cleanup(Counter::run, Counter::cleanup, &counter), 0);
  ASSERT_EQ(brtps__setinstance(nullptr), BRERR_NONE);
  EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
  EXPECT_EQ(counter.ran + counter.cleaned, 1);
}

TEST(BrMsgQueue, CapacityOrderAndTimeouts) {
  brmsgqueue_s* q = nullptr;
  ASSERT_EQ(brmsgqueue__new(&q, 2), 0);
  int a, b, c;
  EXPECT_EQ(brmsgqueue__put(q, 1, &a, 0), 0);
  EXPECT_EQ(brmsgqueue__put(q, 2, &b, 0), 0);
  EXPECT_EQ(brmsgqueue__put(q, 3, &c, 0), BRERR_UNSPECIFIED);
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
        brsemaphore_s* done = nullptr;
        ASSERT_EQ(brsemaphore__new(&done, 0), BRERR_NONE);
        brerror_t put = -99;
        std::thread writer([&] {
          started = 1;
          put = brmsgqueue__put(q, 200, nullptr, 1);
          brsemaphore__up(done);
        });
        while (!started) {
        }
        spinFor(d);
        ASSERT_EQ(brmsgqueue__get(q, &id, &data, 0), 0);
        EXPECT_EQ(id, 100u);
        const bool woke = brsemaphore__timeddown(done, 3000) == BRERR_NONE;
        if (!woke) {  // unblock it: a full queue again, then room with a signal
          EXPECT_EQ(brmsgqueue__put(q, 300, nullptr, 0), BRERR_NONE);
          EXPECT_EQ(brmsgqueue__get(q, &id, &data, 0), BRERR_NONE);
        }
        writer.join();
        brsemaphore__destroy(done);
        ASSERT_TRUE(woke) << "writer missed the room made after " << d << " us";
        ASSERT_EQ(put, BRERR_NONE);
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
      for (int i = 1; i <= kPerWriter; ++i)
        ASSERT_EQ(brmsgqueue__put(q, (uint64_t)w << 32 | (uint64_t)i, nullptr, 1), BRERR_NONE);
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
    for (int i = 1; i <= kMessages; ++i) ASSERT_EQ(brmsgqueue__put(q, (uint64_t)i, nullptr, 1), BRERR_NONE);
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
    // A full queue refuses the filler: then the writer is not the one stuck.
    if (brmsgqueue__get(q, &id, &data, 100) != 0) brerror__discard(brmsgqueue__put(q, 0, nullptr, 0));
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
        ASSERT_EQ(brmsgqueue__put(q, (uint64_t)p * kPerProducer + i + 1, nullptr, 1), BRERR_NONE);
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
  for (int c = 0; c < 4; ++c) ASSERT_EQ(brmsgqueue__put(q, 0, nullptr, 1), BRERR_NONE);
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

// The watch before a wait gives way when the machine has no idle processor,
// as /proc/loadavg's runnable count shows it (the reading thread is one of
// them).
TEST(BrMsgQueue, IdleProcessorsFromTheLoadAverageText) {
  struct Case {
    const char* text;
    int processors;
    int idle;
  } cases[] = {
      {"0.00 0.01 0.05 1/80 1234\n", 8, 8},       // only the reader runs
      {"3.10 2.00 1.00 8/300 999\n", 8, 1},       // seven others on eight
      {"9.00 9.00 9.00 9/300 999\n", 8, 0},       // eight others: none idle
      {"45.14 42.16 34.89 39/425 13452\n", 8, 0}, // far more runnable than processors
      {"1.00 1.00 1.00 2/50 7\n", 1, 0},          // one other on the one processor
      {"0.00 0.00 0.00 0/80 1234\n", 8, -1},      // the reader itself is missing
      {"0.00 0.00 0.00\n", 8, -1},                // cut short
      {"", 8, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(brmsgqueue__idle_processors(c.text, c.processors), c.idle) << c.text;
  // The kernel's own text has that form.
  FILE* f = fopen("/proc/loadavg", "r");
  ASSERT_NE(f, nullptr);
  char text[128] = {};
  ASSERT_NE(fgets(text, sizeof text, f), nullptr);
  fclose(f);
  EXPECT_GE(brmsgqueue__idle_processors(text, 1 << 20), 1) << text;
}
