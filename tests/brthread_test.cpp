#include "brthread.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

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
                  EXPECT_EQ(brthread__getstack(brthread__current(), &p->addr, &p->size), BRERR_NONE);
                  return nullptr;
                },
                &probe, "STACK"),
            0);
  ASSERT_EQ(brthread__join(t), BRERR_NONE);
  EXPECT_NE(probe.addr, nullptr);
  EXPECT_GE(probe.size, BRTHREAD_STACK_SIZE);
  EXPECT_LT(probe.size, BRTHREAD_STACK_SIZE + 65536);
}

TEST(BrThread, ForeignThreadRecordAndSetName) {
  std::string before, after;
  std::thread foreign([&] {
    before = brthread__getname(brthread__current());
    EXPECT_EQ(brthread__setname("MAIN"), BRERR_NONE);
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
  cleaned = 0;
  static brsemaphore_s* release;
  ASSERT_EQ(brsemaphore__new(&release, 0), BRERR_NONE);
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
  ASSERT_EQ(brthread__join(t), BRERR_NONE);
  brsemaphore__destroy(release);
  EXPECT_EQ(cleaned.load(), 1);
}

// Whoever comes second of "the function returned" and "detached" frees the
// record, exactly once (ASan checks): each order is made to happen, the
// detach before the end (the thread held at a gate) and after it.
TEST(BrThread, DetachedThreadsFreeThemselvesWhicheverEndsFirst) {
  struct Run {
    brsemaphore_s* gate = nullptr;  // holds the thread until the test opens it
    brsemaphore_s* ran = nullptr;   // one up per thread whose function ran
  } run;
  ASSERT_EQ(brsemaphore__new(&run.gate, 0), BRERR_NONE);
  ASSERT_EQ(brsemaphore__new(&run.ran, 0), BRERR_NONE);
  auto body = [](void* arg) -> void* {
    Run* r = static_cast<Run*>(arg);
    brsemaphore__down(r->gate);
    brsemaphore__up(r->ran);
    return nullptr;
  };
  const int kThreads = 50;
  for (int i = 0; i < kThreads; ++i) {
    brthread_s* t = nullptr;
    ASSERT_EQ(brthread__new(&t, body, &run, "DETACH"), BRERR_NONE);
    const bool detach_after_end = i % 2;
    if (detach_after_end) {
      brsemaphore__up(run.gate);
      while (__atomic_load_n(&t->running, __ATOMIC_SEQ_CST)) sched_yield();
      ASSERT_EQ(brthread__detach(t), BRERR_NONE);
    } else {
      ASSERT_EQ(brthread__detach(t), BRERR_NONE);
      brsemaphore__up(run.gate);
    }
  }
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(brsemaphore__timeddown(run.ran, 10000), BRERR_NONE) << i;
  // Counting itself is each thread's last use of the semaphores.
  brsemaphore__destroy(run.gate);
  brsemaphore__destroy(run.ran);
}

// A refused detach is an error (negative), not the OS's positive error
// number, which a caller testing for a negative result would take for
// success; the record is left as it was.
TEST(BrThread, RefusedDetachIsAnError) {
  brsemaphore_s* go = nullptr;
  brsemaphore_s* done = nullptr;
  ASSERT_EQ(brsemaphore__new(&go, 0), BRERR_NONE);
  ASSERT_EQ(brsemaphore__new(&done, 0), BRERR_NONE);
  brerror_t rc = BRERR_NONE;
  std::thread foreign([&] {
    brsemaphore__down(go);
    rc = brthread__detach(brthread__current());  // already detached below
    brsemaphore__up(done);
  });
  foreign.detach();
  brsemaphore__up(go);
  brsemaphore__down(done);
  EXPECT_EQ(rc, BRERR_UNSPECIFIED);
  brsemaphore__destroy(go);
  brsemaphore__destroy(done);
}

TEST(BrTls, SlotsDestructorsAndExhaustion) {
  static std::vector<intptr_t> destroyed;
  destroyed.clear();
  brtls_s* slot = nullptr;
  ASSERT_EQ(brtls__new(&slot, [](void* v) { destroyed.push_back((intptr_t)v); }), 0);
  EXPECT_EQ(brtls__get(slot), nullptr);
  ASSERT_EQ(brtls__set(slot, nullptr), BRERR_NONE);  // NULL over NULL calls nothing
  EXPECT_TRUE(destroyed.empty());
  ASSERT_EQ(brtls__set(slot, (void*)1), BRERR_NONE);
  ASSERT_EQ(brtls__set(slot, (void*)2), BRERR_NONE);
  EXPECT_EQ(destroyed, std::vector<intptr_t>{1});
  EXPECT_EQ(brtls__get(slot), (void*)2);
  // Another thread sees its own value.
  std::thread([&] { EXPECT_EQ(brtls__get(slot), nullptr); }).join();
  ASSERT_EQ(brtls__set(slot, nullptr), BRERR_NONE);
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
  EXPECT_EQ(brtls__new(&s, nullptr), BRERR_UNSPECIFIED);
  EXPECT_EQ(all.back()->slot, BRTLS_MAX_SLOTS - 1);
  for (brtls_s* h : all) brtls__destroy(h);
}

// A held mutex refuses trylock from another thread; once released it is had.
static void expectExclusion(brmutex_s* m) {
  brmutex__lock(m);
  std::thread([&] { EXPECT_EQ(brmutex__trylock(m), BRERR_HANDLED); }).join();
  brmutex__unlock(m);
  std::thread([&] {
    bool had = false;
    if (brmutex__trylock(m) == 0) {  // 0 for the lock analysis, which reads no enum
      had = true;
      brmutex__unlock(m);
    }
    EXPECT_TRUE(had);
  }).join();
}

TEST(BrLocks, MutexTrylockFromAnotherThread) {
  brmutex_s* m = nullptr;
  ASSERT_EQ(brmutex__new_named(&m, "brthread_test.cpp:1234567890123456789012345"), 0);
  EXPECT_EQ(strlen(m->name), 31u);
  expectExclusion(m);
  brmutex__destroy(m);
}

// The guard holds the mutex inside its scope and gives it back on every way
// out of it: the early return as well as the end.
TEST(BrLocks, GuardReleasesOnEveryExit) {
  brmutex_s* m = nullptr;
  ASSERT_EQ(brmutex__new_named(&m, "test:guard"), BRERR_NONE);
  auto freeElsewhere = [m] {
    bool free = false;
    std::thread([&] {
      if (brmutex__trylock(m) == 0) {  // 0 for the lock analysis, which reads no enum
        free = true;
        brmutex__unlock(m);
      }
    }).join();
    return free;
  };
  auto guarded = [&](bool early) -> int {
    BRLockGuard hold(m);
    if (freeElsewhere()) return -1;
    if (early) return 1;
    return 2;
  };
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "early return" : "end of scope");
    EXPECT_EQ(guarded(early), early ? 1 : 2);
    ASSERT_TRUE(freeElsewhere());  // else the next round would wait on itself
  }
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

// The makers for creators that cannot return an error hand out working locks.
TEST(BrLocks, MakersHandOutWorkingLocks) {
  brmutex_s* m = brmutex__make("made");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name, "made");
  expectExclusion(m);
  brcond_s* c = brcond__make("made");
  ASSERT_NE(c, nullptr);
  brmutex__lock(m);
  EXPECT_EQ(brcond__timedwait(c, m, 0), BRERR_TRYAGAIN);
  brmutex__unlock(m);
  brcond__destroy(c);
  brmutex__destroy(m);
}

#ifndef NDEBUG
// Debug builds know who holds a mutex: through lock, trylock and the waits,
// which let it go and take it back, across all three kinds of mutex.
TEST(BrLocks, AssertHeldPassesForTheHolder) {
  brmutex_s* plain = nullptr;
  brmutex_s* spinning = nullptr;
  struct {
    brmutex_s m;
  } inside;
  ASSERT_EQ(brmutex__new_named(&plain, "plain"), BRERR_NONE);
  ASSERT_EQ(brmutex__new_spinning(&spinning, "spinning"), BRERR_NONE);
  brmutex__init(&inside.m, "inside");
  brcond_s* c = nullptr;
  ASSERT_EQ(brcond__new(&c), BRERR_NONE);
  for (brmutex_s* m : {plain, spinning, &inside.m}) {
    SCOPED_TRACE(m->name);
    brmutex__lock(m);
    brmutex__assertHeld(m);
    EXPECT_EQ(brcond__timedwait(c, m, 1), BRERR_TRYAGAIN);
    brmutex__assertHeld(m);
    // Another thread that waits on it meanwhile does not take the record.
    std::thread other([&] {
      brmutex__lock(m);
      brmutex__assertHeld(m);
      brcond__signal(c);
      brmutex__unlock(m);
    });
    brcond__wait(c, m);
    brmutex__assertHeld(m);
    brmutex__unlock(m);
    other.join();
    ASSERT_EQ(brmutex__trylock(m), BRERR_NONE);
    brmutex__assertHeld(m);
    brmutex__unlock(m);
  }
  brcond__destroy(c);
  brmutex__fini(&inside.m);
  brmutex__destroy(spinning);
  brmutex__destroy(plain);
}

// A Locked function entered without its lock, or with the lock held by
// another thread, ends the process naming the mutex.
TEST(BrLocksDeathTest, AssertHeldAbortsWithoutTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brmutex_s* m = nullptr;
  ASSERT_EQ(brmutex__new_named(&m, "brtp:queue"), BRERR_NONE);
  EXPECT_DEATH(
      {
        log_to_stderr();
        brmutex__assertHeld(m);
      },
      "THREAD: mutex \"brtp:queue\" is not held by this thread\n(.|\n)*brmutex__assertHeld:[0-9]+ +\\.ABORTING\\.");
  EXPECT_DEATH(
      {
        log_to_stderr();
        brmutex__lock(m);
        brmutex__unlock(m);
        brmutex__assertHeld(m);
      },
      "mutex \"brtp:queue\" is not held by this thread");
  EXPECT_DEATH(
      {
        log_to_stderr();
        brsemaphore_s* held = nullptr;
        if (brsemaphore__new(&held, 0) != BRERR_NONE) abort();
        // Holds m until the process ends.
        std::thread holder([&]() BR_NO_LOCK_ANALYSIS {
          brmutex__lock(m);
          brsemaphore__up(held);
          pause();
        });
        brsemaphore__down(held);
        brmutex__assertHeld(m);
      },
      "mutex \"brtp:queue\" is not held by this thread");
  brmutex__destroy(m);
}
#endif

TEST(BrLocks, ConditionTimedWait) {
  brmutex_s* m = nullptr;
  brcond_s* c = nullptr;
  ASSERT_EQ(brmutex__new(&m), BRERR_NONE);
  ASSERT_EQ(brcond__new(&c), BRERR_NONE);
  brmutex__lock(m);
  int64_t start = brthread__getticks();
  EXPECT_EQ(brcond__timedwait(c, m, 0), BRERR_TRYAGAIN);
  EXPECT_EQ(brcond__timedwait(c, m, 30), BRERR_TRYAGAIN);
  EXPECT_GE(brthread__getticks() - start, 29);

  // The signaller can take m only once this thread has let it go inside the
  // wait: the signal comes to a waiting thread.
  bool flag = false;
  std::thread signaller([&] {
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
  EXPECT_EQ(brsemaphore__trydown(s), BRERR_UNSPECIFIED);
  EXPECT_EQ(brsemaphore__timeddown(s, 10), BRERR_UNSPECIFIED);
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
  EXPECT_EQ(brsemaphore__trydown(s), BRERR_UNSPECIFIED);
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
