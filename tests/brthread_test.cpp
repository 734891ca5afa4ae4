#include "brthread.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>


namespace {

void* record_name(void* arg) {
  std::string* out = static_cast<std::string*>(arg);
  *out = brthread__getname(brthread__current());
  return nullptr;
}

}  // namespace

TEST(BrThread, NamesAreCutTo31Characters) {
  std::string seen;
  brthread_s* t = nullptr;
  const char* forty = "0123456789012345678901234567890123456789";
  ASSERT_EQ(brthread__new(&t, record_name, &seen, forty), 0);
  EXPECT_EQ(std::string(brthread__getname(t)), std::string(forty, 31));
  ASSERT_EQ(brthread__join(t), 0);
  EXPECT_EQ(seen, std::string(forty, 31));
}

TEST(BrThread, StackIsTheConfiguredSize) {
  struct Probe {
    void* addr = nullptr;
    int size = 0;
  } probe;
  brthread_s* t = nullptr;
  ASSERT_EQ(brthread__new(
                &t,
                [](void* arg) -> void* {
                  Probe* p = static_cast<Probe*>(arg);
                  brthread__getstack(brthread__current(), &p->addr, &p->size);
                  return nullptr;
                },
                &probe, "STACK"),
            0);
  brthread__join(t);
  EXPECT_NE(probe.addr, nullptr);
  EXPECT_GE(probe.size, BRTHREAD_STACK_SIZE);
  EXPECT_LT(probe.size, BRTHREAD_STACK_SIZE + 65536);
}

TEST(BrThread, ForeignThreadRecordAndSetName) {
  std::string before, after;
  std::thread foreign([&] {
    before = brthread__getname(brthread__current());
    brthread__setname("MAIN");
    after = brthread__getname(brthread__current());
    EXPECT_EQ(brthread__current(), brthread__current());
  });
  const unsigned long handle = (unsigned long)foreign.native_handle();
  foreign.join();
  char expect[32];
  snprintf(expect, 31, "%lu", handle);
  EXPECT_EQ(before, expect);
  EXPECT_EQ(after, "MAIN");
}

TEST(BrThread, CleanupRunsOnceAndDetachedThreadsFreeThemselves) {
  static std::atomic<int> cleaned{0};
  static std::atomic<int> ran{0};
  cleaned = 0;
  ran = 0;
  auto body = [](void*) -> void* {
    ran++;
    return nullptr;
  };
  static brsemaphore_s* release;
  brsemaphore__new(&release, 0);
  brthread_s* t = nullptr;
  ASSERT_EQ(brthread__new(
                &t,
                [](void*) -> void* {
                  brsemaphore__down(release);
                  return nullptr;
                },
                nullptr, "CLEAN"),
            0);
  EXPECT_EQ(brthread__set_cleanup_func(t, [](void*) { cleaned++; }), 0);
  EXPECT_EQ(brthread__set_cleanup_func(t, [](void*) { cleaned++; }), BRERR_HANDLED);
  brsemaphore__up(release);
  brthread__join(t);
  brsemaphore__destroy(release);
  EXPECT_EQ(cleaned.load(), 1);
  // Racing the end of each thread with its detach on purpose: the record is
  // freed exactly once whichever side comes second (ASan checks).
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(brthread__new(&t, body, nullptr, "DETACH"), 0);
    if (i % 2) usleep(200);
    ASSERT_EQ(brthread__detatch(t), 0);
  }
  for (int i = 0; i < 1000 && ran.load() < 50; ++i) usleep(1000);
  EXPECT_EQ(ran.load(), 50);
}

TEST(BrTls, SlotsDestructorsAndExhaustion) {
  static std::vector<intptr_t> destroyed;
  destroyed.clear();
  brtls_s* slot = nullptr;
  ASSERT_EQ(brtls__new(&slot, [](void* v) { destroyed.push_back((intptr_t)v); }), 0);
  EXPECT_EQ(brtls__get(slot), nullptr);
  brtls__set(slot, nullptr);  // NULL over NULL calls nothing
  EXPECT_TRUE(destroyed.empty());
  brtls__set(slot, (void*)1);
  brtls__set(slot, (void*)2);
  EXPECT_EQ(destroyed, std::vector<intptr_t>{1});
  EXPECT_EQ(brtls__get(slot), (void*)2);
  // Another thread sees its own value.
  std::thread([&] { EXPECT_EQ(brtls__get(slot), nullptr); }).join();
  brtls__set(slot, nullptr);
  EXPECT_EQ(destroyed, (std::vector<intptr_t>{1, 2}));

  // Slots are never reused: exhaust the 31, the next is refused.
  const int first = slot->slot;
  brtls__destroy(slot);
  std::vector<brtls_s*> all;
  brtls_s* s = nullptr;
  while (brtls__new(&s, nullptr) == 0) {
    EXPECT_GT(s->slot, first);
    all.push_back(s);
  }
  EXPECT_EQ(brtls__new(&s, nullptr), -1);
  EXPECT_EQ(all.back()->slot, BRTLS_MAX_SLOTS - 1);
  for (brtls_s* h : all) brtls__destroy(h);
}

// A held mutex refuses trylock from another thread; once released it is had.
static void expectExclusion(brmutex_s* m) {
  brmutex__lock(m);
  std::thread([&] { EXPECT_EQ(brmutex__trylock(m), BRERR_HANDLED); }).join();
  brmutex__unlock(m);
  std::thread([&] {
    EXPECT_EQ(brmutex__trylock(m), 0);
    brmutex__unlock(m);
  }).join();
}

TEST(BrLocks, MutexTrylockFromAnotherThread) {
  brmutex_s* m = nullptr;
  ASSERT_EQ(brmutex__new_named(&m, "brthread_test.cpp:1234567890123456789012345"), 0);
  EXPECT_EQ(strlen(m->name), 31u);
  expectExclusion(m);
  brmutex__destroy(m);
}

// The spinning mutex under contention: every increment of a plain counter
// made under it survives.
TEST(BrLocks, SpinningMutexExcludes) {
  brmutex_s* m = nullptr;
  ASSERT_EQ(brmutex__new_spinning(&m, "spinning"), 0);
  EXPECT_STREQ(m->name, "spinning");
  expectExclusion(m);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        brmutex__lock(m);
        counter = counter + 1;
        brmutex__unlock(m);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 200000);
  brmutex__destroy(m);
}

TEST(BrLocks, MutexInsideAnotherObject) {
  struct Holder {
    char before[8];
    brmutex_s m;
    char after[8];
  } h;
  memset(&h, 0x5A, sizeof h);
  brmutex__init(&h.m, "holder:1234567890123456789012345678");
  EXPECT_STREQ(h.m.name, "holder:123456789012345678901234");
  expectExclusion(&h.m);
  brmutex__fini(&h.m);
  for (char c : h.before) EXPECT_EQ(c, 0x5A);
  for (char c : h.after) EXPECT_EQ(c, 0x5A);
  brmutex__init(&h.m, NULL);
  EXPECT_STREQ(h.m.name, "");
  brmutex__fini(&h.m);
}

TEST(BrLocks, ConditionTimedWait) {
  brmutex_s* m = nullptr;
  brcond_s* c = nullptr;
  brmutex__new(&m);
  brcond__new(&c);
  brmutex__lock(m);
  int64_t start = brthread__getticks();
  EXPECT_EQ(brcond__timedwait(c, m, 0), BRERR_TRYAGAIN);
  EXPECT_EQ(brcond__timedwait(c, m, 30), BRERR_TRYAGAIN);
  EXPECT_GE(brthread__getticks() - start, 29);

  bool flag = false;
  std::thread signaller([&] {
    usleep(20000);
    brmutex__lock(m);
    flag = true;
    brcond__signal(c);
    brmutex__unlock(m);
  });
  while (!flag) EXPECT_EQ(brcond__timedwait(c, m, -1), 0);
  brmutex__unlock(m);
  signaller.join();
  brcond__destroy(c);
  brmutex__destroy(m);
}

TEST(BrLocks, Semaphore) {
  brsemaphore_s* s = nullptr;
  ASSERT_EQ(brsemaphore__new(&s, 1), 0);
  EXPECT_EQ(brsemaphore__trydown(s), 0);
  EXPECT_EQ(brsemaphore__trydown(s), -1);
  EXPECT_EQ(brsemaphore__timeddown(s, 10), -1);
  std::thread upper([&] {
    usleep(10000);
    brsemaphore__up(s);
  });
  EXPECT_EQ(brsemaphore__timeddown(s, 5000), 0);
  upper.join();
  brsemaphore__up(s);
  brsemaphore__up(s);
  brsemaphore__down(s);
  EXPECT_EQ(brsemaphore__timeddown(s, -1), 0);
  EXPECT_EQ(brsemaphore__trydown(s), -1);
  brsemaphore__destroy(s);
}

TEST(BrLocks, ReaderWriterLockExcludesWriters) {
  brrwlock_s* l = nullptr;
  ASSERT_EQ(brrwlock__new(&l), 0);
  int value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        brrwlock__wrlock(l);
        value++;
        brrwlock__unlock(l);
        brrwlock__rdlock(l);
        EXPECT_GE(value, 1);
        brrwlock__unlock(l);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 40000);
  brrwlock__destroy(l);
}

TEST(BrAtomics, ReturnNewValues) {
  int v = 1;
  EXPECT_EQ(brthread__atomicdec(&v), 0);
  v = 3;
  EXPECT_EQ(brthread__atomicincby(&v, -5), -2);
  EXPECT_EQ(brthread__atomicinc(&v), -1);
  int64_t w = INT64_C(0x7fffffff);
  EXPECT_EQ(brthread__atomicinc64(&w), INT64_C(0x80000000));
  EXPECT_EQ(brthread__atomicincby64(&w, -INT64_C(0x80000001)), -1);
  EXPECT_EQ(brthread__atomicdec64(&w), -2);

  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) brthread__atomicinc(&counter);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800000);
}

TEST(BrClock, TicksAndWallClockAreMilliseconds) {
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t ticks = brthread__getticks();
  EXPECT_NEAR((double)ticks, (double)mono.tv_sec * 1000 + mono.tv_nsec / 1e6, 50);
  const brtime_t now = brthread__getnowtime();
  EXPECT_NEAR((double)now, (double)time(nullptr) * 1000, 2000);
  int64_t last = brthread__getticks();
  for (int i = 0; i < 100000; ++i) {
    const int64_t t = brthread__getticks();
    ASSERT_GE(t, last);
    last = t;
  }
  const int64_t before = brthread__getticks();
  brthread__sleep(25);
  EXPECT_GE(brthread__getticks() - before, 25);
}

// The coarse clock is what the kernel last stored at a timer tick: never
// ahead of the fine clock, never going back.  How far it trails depends on
// when the tick comes, which a busy guest can deliver several ticks late;
// its one user budgets in seconds, so the bound here is a tenth of one.
TEST(BrClock, CoarseTicksNeverLeadAndTrailLittle) {
  const int64_t boundMs = 100;
  int64_t last = brthread__getcoarseticks();
  for (int i = 0; i < 100000; ++i) {
    const int64_t before = brthread__getticks();
    const int64_t coarse = brthread__getcoarseticks();
    const int64_t after = brthread__getticks();
    ASSERT_GE(coarse, last);
    ASSERT_LE(coarse, after);
    ASSERT_GE(coarse, before - boundMs);
    last = coarse;
  }
}
