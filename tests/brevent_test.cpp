#include "brevent.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"

namespace {

// Threads of the library's own kind, so their records are freed at exit.
class Thread {
 public:
  explicit Thread(std::function<void()> fn) : fn_(std::move(fn)) {
    EXPECT_EQ(brthread__new(&t_, &Thread::run, this, "evtest"), 0);
  }
  ~Thread() { join(); }
  void join() {
    if (t_ != nullptr) { EXPECT_EQ(brthread__join(t_), BRERR_NONE); }
    t_ = nullptr;
  }

 private:
  static void* run(void* arg) {
    static_cast<Thread*>(arg)->fn_();
    return nullptr;
  }
  std::function<void()> fn_;
  brthread_s* t_ = nullptr;
};

struct Pair {
  int a = -1, b = -1;  // a is watched, b is the far end
  Pair() {
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    a = sp[0];
    b = sp[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

struct Call {
  brevent_type_t type;
  unsigned fired;
  int64_t tick;
};

// Records every call; reads what arrived so readiness does not repeat.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<int> n{0};
  bool remove_self = false;
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

brint_t record(brevent_t* ev, brevent_type_t type, bruint_t fired, bruint_t, void*) {
  Recorder* r = static_cast<Recorder*>(ev->data);
  if (type == BREVENT_TYPE_SOCKET && (fired & BREVENT_FLAG_READ)) {
    char buf[64];
    while (recv((int)ev->value, buf, sizeof(buf), 0) > 0) {
    }
  }
  {
    std::lock_guard<std::mutex> l(r->mu);
    r->calls.push_back({type, fired, ev->owner->ticks(ev->owner->tickctx)});
  }
  r->n++;
  if (r->remove_self) { EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE); }
  return 0;
}

std::atomic<int> g_destroyed{0};
void count_destroy(void*) { g_destroyed++; }

// The clock the tests drive; it counts its reads.
struct FakeClock {
  int64_t now = 1000000;
  int reads = 0;
  static int64_t read(void* c) {
    FakeClock* f = static_cast<FakeClock*>(c);
    f->reads++;
    return f->now;
  }
};

// One pass that must not fail; the number of callbacks it called.
int pass_on(brem_s* em, int timeout_ms) {
  const brerror_t r = brem__dispatch(em, 0, timeout_ms);
  EXPECT_GE(r, 0) << "a failed pass";
  return r;
}

// Runs passes until done() or the deadline (ms) passes.
void run_until(brem_s* em, const std::function<bool()>& done, int deadline_ms) {
  int64_t end = brthread__getticks() + deadline_ms;
  while (!done() && brthread__getticks() < end) pass_on(em, 10);
}

class BrEm : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = 0;
    ASSERT_EQ(brem__new(&em_, 64), 0);
  }
  void TearDown() override {
    if (em_ != nullptr) { EXPECT_EQ(brem__destroy(em_), BRERR_NONE); }
  }
  // Time moves only when the test says so; passes never wait.
  void driveClock() { EXPECT_EQ(brem__setTickSource(em_, &FakeClock::read, &clock_), BRERR_NONE); }
  int pass() { return brem__dispatch(em_, 0, 0); }
  brem_s* em_ = nullptr;
  FakeClock clock_;
};

}  // namespace

// --- registration -------------------------------------------------------------------

TEST_F(BrEm, RegistrationArguments) {
  const struct {
    brevent_type_t type;
    unsigned flags;
    int timeout;
    brerror_t want;
  } cases[] = {
      {BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, 100, BRERR_INVAL},
      {BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, -1, BRERR_INVAL},
      {BREVENT_TYPE_TIMER, 0, -1, BRERR_INVAL},
      {4, 0, 0, BRERR_INVAL},
      {0, 0, 0, BRERR_INVAL},
      {BREVENT_TYPE_VALUE, 0, 5, BRERR_INVAL},
      {BREVENT_TYPE_TIMER, 0, 0, 0},
      {BREVENT_TYPE_TIMER, 0, 1000, 0},
      {BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, 0, 0},
      {BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 0, 0},
      {BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1, 0},
      {BREVENT_TYPE_VALUE, BREVENT_FLAG_TIMEOUT, 5, 0},
  };
  Pair p;
  Recorder r;
  for (const auto& c : cases) {
    brevent_t* ev = nullptr;
    brerror_t rc = brem__newEvent(em_, &ev, "arg", c.type, c.flags, c.timeout, (brpointer_t)(intptr_t)p.a,
                                  record, &r);
    EXPECT_EQ(rc, c.want) << c.type << " 0x" << std::hex << c.flags << std::dec << " " << c.timeout;
    if (rc != 0) {
      EXPECT_EQ(ev, nullptr) << "nothing handed out";
      continue;
    }
    EXPECT_EQ(ev->flags & BREVENT_STATE_PENDADD, (unsigned)BREVENT_STATE_PENDADD);
    if (c.type == BREVENT_TYPE_TIMER) {
      EXPECT_TRUE(ev->flags & BREVENT_FLAG_TIMEOUT) << "forced on for timers";
    }
    EXPECT_EQ(brem__removeEvent(ev, 0), 0);
    brevent__dnref(ev);
  }
}

// A socket event removed before its first pass was never polled: a removal
// that asks for the close still closes the socket.
TEST(BrEmPool, RemovingAPendingSocketEventHonoursTheClose) {
  brem_s* em = nullptr;
  ASSERT_EQ(brem__new(&em, 4), 0);
  Pair p;
  Pair q;
  brevent_t *ev = nullptr, *kept = nullptr;
  ASSERT_EQ(brem__newEvent(em, &ev, "pending", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                           (brpointer_t)(intptr_t)p.a, record, nullptr),
            0);
  ASSERT_EQ(brem__newEvent(em, &kept, "kept", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                           (brpointer_t)(intptr_t)q.a, record, nullptr),
            0);
  EXPECT_EQ(brem__removeEvent(ev, BREVENT_REMOVE_CLOSE), 0);
  EXPECT_EQ(fcntl(p.a, F_GETFD), -1);  // closed
  p.a = -1;
  EXPECT_EQ(brem__removeEvent(kept, 0), 0);
  EXPECT_NE(fcntl(q.a, F_GETFD), -1);  // the control: no close asked, none done
  brevent__dnref(ev);
  brevent__dnref(kept);
  EXPECT_EQ(brem__destroy(em), BRERR_NONE);
}

TEST(BrEmPool, ThirdEventOfTwoIsRefusedAndThePoolLogged) {
  brem_s* em = nullptr;
  ASSERT_EQ(brem__new(&em, 2), 0);
  Recorder r;
  brevent_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(brem__newEvent(em, &a, "first", BREVENT_TYPE_TIMER, 0, 5000, nullptr, record, &r), 0);
  ASSERT_EQ(brem__newEvent(em, &b, "second", BREVENT_TYPE_TIMER, 0, 5000, nullptr, record, &r), 0);
  pass_on(em, 0);  // activates both
  LogCapture logs;
  EXPECT_EQ(brem__newEvent(em, &c, "third", BREVENT_TYPE_TIMER, 0, 5000, nullptr, record, &r), BRERR_NOSPACE);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(logs.contains("**** No room to creating event [third]"));
  EXPECT_TRUE(logs.contains("[  0][first] 1 0x1004 5000 0 TIME TREE"));
  EXPECT_TRUE(logs.contains("[  1][second] 1 0x1004 5000 0 TIME TREE"));
  // A removed event goes back to the pool once its last reference is gone.
  EXPECT_EQ(brem__removeEvent(a, 0), 0);
  EXPECT_EQ(brem__newEvent(em, &c, "third", BREVENT_TYPE_TIMER, 0, 5000, nullptr, record, &r), BRERR_NOSPACE);
  brevent__dnref(a);
  EXPECT_EQ(brem__newEvent(em, &c, "third", BREVENT_TYPE_TIMER, 0, 5000, nullptr, record, &r), 0);
  brevent__dnref(b);
  brevent__dnref(c);
  EXPECT_EQ(brem__destroy(em), BRERR_NONE);
}

TEST(BrEmCreate, LowHandlerChoice) {
  Verbosity v(8);
  {
    LogCapture logs;
    brem_s* em = nullptr;
    ASSERT_EQ(brem__newex(&em, 4, "epoll"), 0);
    EXPECT_EQ(std::string(em->low->name), "generic");
    EXPECT_FALSE(logs.contains("Using Low Handler"));
    EXPECT_EQ(brem__destroy(em), BRERR_NONE);
  }
  {
    LogCapture logs;
    brem_s* em = nullptr;
    ASSERT_EQ(brem__newex(&em, 4, "generic"), 0);
    EXPECT_TRUE(logs.contains("Using Low Handler 'generic'"));
    EXPECT_EQ(brem__destroy(em), BRERR_NONE);
  }
  brem_s* em = nullptr;
  EXPECT_EQ(brem__new(&em, 0), BRERR_INVAL);
}

// The kernel's own socket table is the oracle: the break socket listens on
// 127.0.0.1 only.
TEST(BrEmCreate, BreakSocketIsOnLoopback) {
  Verbosity v(32);
  LogCapture logs;
  brem_s* em = nullptr;
  ASSERT_EQ(brem__new(&em, 4), 0);
  unsigned port = 0;
  for (const LogLine& l : logs.lines())
    if (sscanf(l.text.c_str(), "Bound Break socket on 127.0.0.1:%u", &port) == 1) break;
  ASSERT_NE(port, 0u) << "bound-line missing";
  char want[32];
  snprintf(want, sizeof(want), "0100007F:%04X", port);
  FILE* f = fopen("/proc/net/udp", "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  bool found = false;
  while (fgets(line, sizeof(line), f) != nullptr) found = found || strstr(line, want) != nullptr;
  fclose(f);
  EXPECT_TRUE(found) << want;
  EXPECT_EQ(brem__destroy(em), BRERR_NONE);
}

// --- timers -------------------------------------------------------------------------

namespace {

// A timer whose callback takes work ms of the driven clock.
struct Busy {
  FakeClock* clock;
  int work;
  std::vector<int64_t> now;  // the tick each call was handed
};

brint_t busy_cb(brevent_t* ev, brevent_type_t type, bruint_t fired, bruint_t, void* now) {
  Busy* b = static_cast<Busy*>(ev->data);
  EXPECT_EQ(type, BREVENT_TYPE_TIMER);
  EXPECT_EQ(fired, (unsigned)BREVENT_FLAG_TIMEOUT);
  b->now.push_back(*(int64_t*)now);
  b->clock->now += b->work;
  return 0;
}

}  // namespace

// A repeat timer is due its timeout after its callback ended, never before.
TEST_F(BrEm, RepeatTimerIsDueATimeoutAfterEachCallbackEnds) {
  driveClock();
  const int64_t t0 = clock_.now;
  Busy b{&clock_, 30, {}};
  brevent_t* ev = nullptr;
  ASSERT_EQ(brem__newEvent(em_, &ev, "tick", BREVENT_TYPE_TIMER, 0, 100, nullptr, busy_cb, &b), 0);
  EXPECT_EQ(pass(), 0) << "activated, not due";
  EXPECT_EQ(ev->due, t0 + 100);
  const struct {
    int64_t at;
    int fires;
  } steps[] = {{t0 + 99, 0}, {t0 + 100, 1}, {t0 + 229, 0}, {t0 + 230, 1}, {t0 + 359, 0}, {t0 + 360, 1}};
  int64_t expect_due = t0 + 100;
  for (const auto& st : steps) {
    clock_.now = st.at;
    EXPECT_EQ(pass(), st.fires) << "at +" << st.at - t0;
    if (st.fires) expect_due = st.at + 30 + 100;  // counted from the callback's end
    EXPECT_EQ(ev->due, expect_due) << "at +" << st.at - t0;
  }
  EXPECT_EQ(b.now, (std::vector<int64_t>{t0 + 100, t0 + 230, t0 + 360}));
  EXPECT_EQ(ev->stats.nfired, 3u);
  EXPECT_EQ(ev->stats.durationsum, 90);
  EXPECT_EQ(ev->stats.durationmin, 30);
  EXPECT_EQ(ev->stats.gapsum, 300) << "from activation, then from each end";
  EXPECT_EQ(ev->stats.gapmax, 100);
  EXPECT_EQ(ev->stats.lastend, t0 + 390);
  EXPECT_EQ(brem__removeEvent(ev, 0), 0);
  EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NOENT) << "second removal";
  brevent__dnref(ev);
}

// Callbacks fired in one pass chain their ticks: the end of one is the start
// of the next, and the clock is read once per callback.
TEST_F(BrEm, OnePassReadsTheClockOncePerCallback) {
  driveClock();
  const int64_t t0 = clock_.now;
  const int kTimers = 5;
  std::vector<Busy> busy(kTimers, Busy{&clock_, 7, {}});
  std::vector<brevent_t*> evs(kTimers, nullptr);
  for (int i = 0; i < kTimers; i++)
    ASSERT_EQ(brem__newEvent(em_, &evs[i], "chain", BREVENT_TYPE_TIMER, 0, 50, nullptr, busy_cb, &busy[i]), 0);
  EXPECT_EQ(pass(), 0);
  clock_.now = t0 + 50;
  clock_.reads = 0;
  EXPECT_EQ(pass(), kTimers);
  EXPECT_LE(clock_.reads, kTimers + 2) << "one read per callback, plus the pass's own";
  for (int i = 0; i < kTimers; i++) {
    EXPECT_EQ(busy[i].now, std::vector<int64_t>{t0 + 50}) << "every callback of the pass sees its tick";
    EXPECT_EQ(evs[i]->stats.gapsum, 50 + 7 * i) << i << " started when " << i - 1 << " ended";
    EXPECT_EQ(evs[i]->stats.durationsum, 7);
    EXPECT_EQ(evs[i]->due, t0 + 50 + 7 * (i + 1) + 50);
  }
  for (brevent_t* ev : evs) {
    EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
    brevent__dnref(ev);
  }
}

TEST_F(BrEm, ZeroTimersFireInTheActivatingPassInOrder) {
  std::vector<std::string> order;
  struct Ctx {
    std::vector<std::string>* order;
  } ctx{&order};
  auto cb = [](brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void* now) -> brint_t {
    Ctx* c = static_cast<Ctx*>(ev->data);
    c->order->push_back(ev->name);
    EXPECT_NE(now, nullptr);
    EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
    return 0;
  };
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(brem__newEvent(em_, nullptr, n, BREVENT_TYPE_TIMER, 0, 0, nullptr, cb, &ctx), 0);
  EXPECT_EQ(brem__dispatch(em_, 0, 5000), 3) << "one pass, three callbacks";
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
}

namespace {

// A timer that records its name and then acts on the others by index.
struct OrderCtx;
struct OrderTimer {
  OrderCtx* ctx;
  std::vector<int> removes;  // others removed on the loop thread
  int remove_from_thread = -1;  // one other removed from another thread
  int retime = -1;              // >= 0: keeps itself with this timeout
};
struct OrderCtx {
  std::vector<std::string> order;
  std::vector<brevent_t*> evs;
};

brint_t order_cb(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  OrderTimer* t = static_cast<OrderTimer*>(ev->data);
  t->ctx->order.push_back(ev->name);
  for (int i : t->removes) EXPECT_EQ(brem__removeEvent(t->ctx->evs[i], 0), 0) << ev->name << " removing " << i;
  if (t->remove_from_thread >= 0) {
    brevent_t* other = t->ctx->evs[t->remove_from_thread];
    Thread th([other] { EXPECT_EQ(brem__removeEvent(other, 0), 0); });
  }
  if (t->retime >= 0)
    EXPECT_EQ(brem__updateEvent(ev, 0, t->retime), BRERR_NONE);
  else
    EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
  return 0;
}

}  // namespace

// Timers due at one tick fire in registration order, whatever else shares
// the tree and whichever of them go before their turn.
TEST_F(BrEm, TimersSharingATickKeepRegistrationOrderThroughRemovals) {
  OrderCtx ctx;
  std::vector<OrderTimer> timers(14, OrderTimer{&ctx, {}, -1, -1});
  // 0 ms timers t0..t9 with two long ones after t2 and t5 and two more
  // after t7 and t9, so the due tick's run is broken up three times.
  const struct {
    const char* name;
    int timeout;
  } regs[] = {{"t0", 0}, {"t1", 0}, {"t2", 0},    {"L0", 60000}, {"t3", 0}, {"t4", 0}, {"t5", 0},
              {"L1", 60000}, {"t6", 0}, {"t7", 0}, {"L2", 60000}, {"t8", 0}, {"t9", 0}, {"L3", 60000}};
  timers[0].retime = 60000;                    // moves off the tick
  timers[1].removes = {2, 9};                  // the next one, and one further on
  timers[5].removes = {6, 8};                  // the next one, and the head of the next run
  timers[11].remove_from_thread = 12;          // queued: only taken out of the tree
  for (size_t i = 0; i < timers.size(); i++) {
    brevent_t* ev = nullptr;
    ASSERT_EQ(brem__newEventNRemove(em_, &ev, regs[i].name, BREVENT_TYPE_TIMER, 0, regs[i].timeout, nullptr,
                                    order_cb, &timers[i], count_destroy),
              0);
    ctx.evs.push_back(ev);
  }
  EXPECT_EQ(brem__dispatch(em_, 0, 5000), 5);
  EXPECT_EQ(ctx.order, (std::vector<std::string>{"t0", "t1", "t3", "t4", "t8"}));
  EXPECT_EQ(g_destroyed.load(), 9) << "t1..t9 gone, t0 kept";
  // The long ones and the retimed t0 are still there, in the time tree.
  for (int i : {0, 3, 7, 10, 13}) {
    EXPECT_EQ(ctx.evs[i]->flags & BREVENT_STATE_ACTIVE, (unsigned)BREVENT_STATE_ACTIVE) << regs[i].name;
    EXPECT_EQ(ctx.evs[i]->timeout, 60000) << regs[i].name;
    EXPECT_EQ(brem__removeEvent(ctx.evs[i], 0), 0) << regs[i].name;
  }
  EXPECT_EQ(g_destroyed.load(), 14);
  EXPECT_EQ(brem__dispatch(em_, 0, 0), 0) << "nothing left to fire";
  for (brevent_t* ev : ctx.evs) brevent__dnref(ev);
  EXPECT_EQ(em_->freelist->count, em_->maxevents) << "every record back in the pool";
}

TEST_F(BrEm, APassWithoutLimitEndsAtTheEarliestTimer) {
  Recorder r, late;
  brevent_t *ev = nullptr, *ev2 = nullptr;
  ASSERT_EQ(brem__newEvent(em_, &ev2, "late", BREVENT_TYPE_TIMER, 0, 60000, nullptr, record, &late), 0);
  ASSERT_EQ(brem__newEvent(em_, &ev, "soon", BREVENT_TYPE_TIMER, 0, 50, nullptr, record, &r), 0);
  pass_on(em_, 0);  // activates both
  int64_t start = brthread__getticks();
  std::atomic<bool> done{false};
  Thread watchdog([&] {  // a wrong wait would sleep for a minute: cut it short
    for (int i = 0; i < 300 && !done; i++) brthread__sleep(10);
    if (!done) { EXPECT_EQ(brem__signalExit(em_, 1), BRERR_NONE); }
  });
  int n = 0;
  while (n == 0 && brthread__getticks() - start < 3000) n = brem__dispatch(em_, 0, -1);
  done = true;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(r.n.load(), 1);
  EXPECT_EQ(late.n.load(), 0);
  EXPECT_LT(brthread__getticks() - start, 2500) << "slept past the timer, until the watchdog";
  for (brevent_t* e : {ev, ev2}) {
    EXPECT_EQ(brem__removeEvent(e, 0), BRERR_NONE);
    brevent__dnref(e);
  }
}

TEST_F(BrEm, UpdateInOwnCallbackChangesThePeriod) {
  driveClock();
  const int64_t t0 = clock_.now;
  struct Ctx {
    std::vector<int64_t> ticks;
  } ctx;
  auto cb = [](brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void* now) -> brint_t {
    Ctx* c = static_cast<Ctx*>(ev->data);
    c->ticks.push_back(*(int64_t*)now);
    if (c->ticks.size() == 1) {
      EXPECT_EQ(brem__updateEvent(ev, 0, 300), 0);
    }
    return 0;
  };
  brevent_t* ev = nullptr;
  ASSERT_EQ(brem__newEvent(em_, &ev, "slow", BREVENT_TYPE_TIMER, 0, 20, nullptr, cb, &ctx), 0);
  pass();
  for (int64_t at : {t0 + 20, t0 + 40, t0 + 319, t0 + 320}) {
    clock_.now = at;
    pass();
  }
  EXPECT_EQ(ctx.ticks, (std::vector<int64_t>{t0 + 20, t0 + 320}));
  EXPECT_EQ(ev->timeout, 300);
  EXPECT_EQ(ev->due, t0 + 620);
  EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
  brevent__dnref(ev);
}

// The reference rules: one for the caller, one per tree the event sits in,
// one while an update is queued; nothing left over once all are dropped.
TEST_F(BrEm, UpdatesInAndOutOfTheTimeTreeKeepTheReferenceCount) {
  Pair p;
  Recorder r;
  brevent_t *t = nullptr, *s = nullptr;
  ASSERT_EQ(brem__newEvent(em_, &t, "t", BREVENT_TYPE_TIMER, 0, 60000, nullptr, record, &r), 0);
  ASSERT_EQ(brem__newEvent(em_, &s, "s", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 60000,
                           (brpointer_t)(intptr_t)p.a, record, &r),
            0);
  EXPECT_EQ(t->refcount, 2) << "pending list and caller";
  pass_on(em_, 0);
  EXPECT_EQ(t->refcount, 2) << "time tree and caller";
  EXPECT_EQ(s->refcount, 3) << "both trees and caller";
  const struct {
    brevent_t** ev;
    unsigned flags;
    int timeout;
    bool other_thread;
    int refs;
    bool in_time_tree;
  } steps[] = {
      {&s, BREVENT_FLAG_READ, -1, false, 2, false},
      {&s, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 500, false, 3, true},
      {&t, 0, 30000, false, 2, true},
      {&s, BREVENT_FLAG_READ, -1, true, 2, false},
      {&s, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 700, true, 3, true},
      {&t, 0, 40000, true, 2, true},
  };
  for (const auto& st : steps) {
    brevent_t* ev = *st.ev;
    if (st.other_thread) {
      int before = ev->refcount;
      Thread th([&] { EXPECT_EQ(brem__updateEvent(ev, st.flags, st.timeout), 0); });
      th.join();
      EXPECT_EQ(ev->refcount, before + 1) << ev->name << ": the queued update holds one";
      pass_on(em_, 0);
    } else {
      EXPECT_EQ(brem__updateEvent(ev, st.flags, st.timeout), 0);
    }
    EXPECT_EQ(ev->refcount, st.refs) << ev->name << " " << st.timeout;
    EXPECT_EQ(ev->timekey != 0, st.in_time_tree) << ev->name << " " << st.timeout;
    EXPECT_EQ(ev->timeout, st.timeout);
  }
  for (brevent_t* ev : {t, s}) {
    EXPECT_EQ(brem__removeEvent(ev, 0), 0);
    EXPECT_EQ(ev->refcount, 1) << ev->name << ": the caller's alone";
    brevent__dnref(ev);
  }
  EXPECT_EQ(em_->freelist->count, em_->maxevents);
}

TEST_F(BrEm, UnchangedUpdateIsLoggedAndIgnored) {
  Recorder r;
  Pair p;
  brevent_t* ev = nullptr;
  ASSERT_EQ(brem__newEvent(em_, &ev, "same", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 5000,
                           (brpointer_t)(intptr_t)p.a, record, &r),
            0);
  pass_on(em_, 0);
  Verbosity v(32);
  LogCapture logs;
  EXPECT_EQ(brem__updateEvent(ev, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 5000), 0);
  EXPECT_TRUE(logs.contains("++++ Ignoring update -- already in that state [")) << "logged";
  EXPECT_FALSE(logs.contains("++++ Updating event ["));
  EXPECT_EQ(ev->flags, (unsigned)(BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT | BREVENT_STATE_ACTIVE));
  EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
  brevent__dnref(ev);
}

// --- sockets ----------------------------------------------------------------------

TEST_F(BrEm, IdleTimeoutOnlyAfterSilence) {
  driveClock();
  Pair p;
  Recorder r;
  brevent_t* ev = nullptr;
  ASSERT_EQ(brem__newEvent(em_, &ev, "idle", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 600,
                           (brpointer_t)(intptr_t)p.a, record, &r),
            0);
  pass();
  // Data every 100 ms for 1200 ms: two idle periods' worth, no timeout.
  for (int i = 0; i < 12; i++) {
    clock_.now += 100;
    ASSERT_EQ(write(p.b, "x", 1), 1);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(ev->due, clock_.now + 600);
  }
  std::vector<Call> busy = r.snapshot();
  ASSERT_EQ(busy.size(), 12u);
  for (const Call& c : busy) EXPECT_EQ(c.type, BREVENT_TYPE_SOCKET) << "a timeout while data flowed";
  const int64_t last_read = clock_.now;
  clock_.now = last_read + 599;
  EXPECT_EQ(pass(), 0);
  clock_.now = last_read + 600;
  EXPECT_EQ(pass(), 1);
  std::vector<Call> all = r.snapshot();
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all[12].type, BREVENT_TYPE_TIMER);
  EXPECT_EQ(all[12].fired, (unsigned)BREVENT_FLAG_TIMEOUT);
  EXPECT_EQ(all[12].tick, last_read + 600);
  EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
  brevent__dnref(ev);
}

TEST_F(BrEm, HangUpIsDeliveredToAWriteOnlyEvent) {
  Pair p;
  char fill[4096];
  memset(fill, 'f', sizeof(fill));
  while (send(p.a, fill, sizeof(fill), MSG_NOSIGNAL) > 0) {
  }  // not writable any more
  Recorder r;
  brevent_t* ev = nullptr;
  ASSERT_EQ(brem__newEvent(em_, &ev, "w", BREVENT_TYPE_SOCKET, BREVENT_FLAG_WRITE, -1, (brpointer_t)(intptr_t)p.a,
                           record, &r),
            0);
  EXPECT_EQ(brem__dispatch(em_, 0, 50), 0);
  close(p.b);
  p.b = -1;
  run_until(em_, [&] { return r.n > 0; }, 2000);
  std::vector<Call> calls = r.snapshot();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].type, BREVENT_TYPE_SOCKET);
  EXPECT_TRUE(calls[0].fired & BREVENT_FLAG_HANGUP) << std::hex << calls[0].fired;
  EXPECT_FALSE(calls[0].fired & BREVENT_FLAG_READ) << "read was not asked for";
  EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
  brevent__dnref(ev);
}

TEST_F(BrEm, ReadinessFromAnotherThreadWakesTheLoop) {
  Pair p;
  Recorder r;
  ASSERT_EQ(brem__newEvent(em_, nullptr, "rd", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                           (brpointer_t)(intptr_t)p.a, record, &r),
            0);
  pass_on(em_, 0);
  Thread t([&] {
    brthread__sleep(50);
    EXPECT_EQ(write(p.b, "y", 1), 1);
  });
  // One pass with no time limit: only the data can end it.
  EXPECT_EQ(brem__dispatch(em_, 0, -1), 1);
  EXPECT_EQ(r.n.load(), 1);
  EXPECT_EQ(r.snapshot()[0].fired, (unsigned)BREVENT_FLAG_READ);
}

namespace {

// Toggles another event out of and back into the poll set from inside a
// callback, where removed entries linger until the scan ends.
struct Toggler {
  brevent_t* other = nullptr;
  std::vector<brerror_t> results;
};

brint_t toggle_cb(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  Toggler* t = static_cast<Toggler*>(ev->data);
  char buf[16];
  while (recv((int)ev->value, buf, sizeof(buf), 0) > 0) {
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(brem__updateEvent(t->other, 0, -1), 0);
    t->results.push_back(brem__updateEvent(t->other, BREVENT_FLAG_READ, -1));
    if (t->results.back() != 0) break;
  }
  return 0;
}

brerror_t refuse_add(brem_s*, brevent_t*) { return BRERR_NOSPACE; }

}  // namespace

// A full poll set refuses an update: the event keeps the interest it had,
// and once the set has room again the same update works and is polled.
TEST(BrEmPollSet, FullSetRefusesAnUpdateAndLeavesTheEventAsItWas) {
  brem_s* em = nullptr;
  ASSERT_EQ(brem__new(&em, 2), 0);  // room for 2 x 2 entries beside the break socket
  Pair pa, pb;
  Toggler tog;
  Recorder rb;
  brevent_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(brem__newEvent(em, &a, "a", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1, (brpointer_t)(intptr_t)pa.a,
                           toggle_cb, &tog),
            0);
  ASSERT_EQ(brem__newEvent(em, &b, "b", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1, (brpointer_t)(intptr_t)pb.a,
                           record, &rb),
            0);
  tog.other = b;
  pass_on(em, 0);
  ASSERT_EQ(write(pa.b, "x", 1), 1);
  {
    LogCapture logs;
    EXPECT_EQ(brem__dispatch(em, 0, 1000), 1);
    EXPECT_EQ(tog.results, (std::vector<brerror_t>{0, 0, BRERR_NOSPACE}));
    EXPECT_TRUE(logs.contains("**** Update refused by the poll set: -12 [")) << "logged";
  }
  EXPECT_EQ(b->flags & (BREVENT_FLAG_READ | BREVENT_STATE_ACTIVE), (unsigned)BREVENT_STATE_ACTIVE)
      << "the refused interest is not claimed";
  // The pass is over: the set has room, and b is polled once it asks again.
  EXPECT_EQ(brem__updateEvent(b, BREVENT_FLAG_READ, -1), 0);
  ASSERT_EQ(write(pb.b, "y", 1), 1);
  EXPECT_EQ(brem__dispatch(em, 0, 1000), 1);
  EXPECT_EQ(rb.n.load(), 1);
  for (brevent_t* ev : {a, b}) {
    EXPECT_EQ(brem__removeEvent(ev, 0), 0);
    brevent__dnref(ev);
  }
  EXPECT_EQ(em->freelist->count, em->maxevents);
  EXPECT_EQ(brem__destroy(em), BRERR_NONE);
}

// A socket the poll set refuses at activation is not left active and
// unpolled: it is logged and removed, its destroy callback runs once.
TEST_F(BrEm, SocketTheSetRefusesAtActivationIsRemoved) {
  bremlow_handler_s full = *em_->low;
  full.addEvent = refuse_add;
  em_->low = &full;
  Pair p;
  Recorder r;
  brevent_t* ev = nullptr;
  ASSERT_EQ(brem__newEventNRemove(em_, &ev, "refused", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                                  (brpointer_t)(intptr_t)p.a, record, &r, count_destroy),
            0);
  LogCapture logs;
  pass_on(em_, 0);
  EXPECT_TRUE(logs.contains("**** Poll set refused event: -12 [")) << "logged";
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(ev->flags & (BREVENT_STATE_ACTIVE | BREVENT_STATE_PENDADD), 0u);
  EXPECT_EQ(ev->socknode, nullptr);
  EXPECT_EQ(ev->refcount, 1) << "the caller's alone";
  EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NOENT);
  EXPECT_EQ(g_destroyed.load(), 1);
  brevent__dnref(ev);
  EXPECT_EQ(em_->freelist->count, em_->maxevents);
  em_->low = &g_bremlow__generic;
}

// --- removal and the destroy callback ---------------------------------------------------

TEST_F(BrEm, RemoveWaitAndCloseFromAnotherThread) {
  Pair p;
  Recorder r;
  brevent_t* ev = nullptr;
  int fd = p.a;
  p.a = -1;  // the reactor closes it
  ASSERT_EQ(brem__newEventNRemove(em_, &ev, "rmw", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                                  (brpointer_t)(intptr_t)fd, record, &r, count_destroy),
            0);
  pass_on(em_, 0);
  std::atomic<bool> returned{false};
  std::atomic<int> fd_state{0};
  Thread t([&] {
    EXPECT_EQ(brem__removeEvent(ev, BREVENT_REMOVE_WAIT | BREVENT_REMOVE_CLOSE), 0);
    fd_state = fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 1 : 2;
    returned = true;
  });
  // Once the removal waits, only a pass can release it.
  for (bool waiting = false; !waiting; brthread__sleep(1)) {
    brmutex__lock(em_->mutex);
    waiting = ev->rmwaiter != nullptr;
    brmutex__unlock(em_->mutex);
  }
  EXPECT_FALSE(returned.load()) << "returned before the loop ran";
  run_until(em_, [&] { return returned.load() && g_destroyed.load() == 1; }, 2000);
  t.join();
  EXPECT_EQ(fd_state.load(), 1) << "descriptor closed by the time the call returned";
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(ev->value, -1);
  EXPECT_EQ(ev->flags & (BREVENT_STATE_ACTIVE | BREVENT_STATE_PENDREMOVE), 0u);
  brevent__dnref(ev);
}

TEST_F(BrEm, DestroyCallbackRunsExactlyOnceOnEveryPath) {
  Recorder r;
  auto make = [&](const char* name, brevent_t** ev) {
    ASSERT_EQ(brem__newEventNRemove(em_, ev, name, BREVENT_TYPE_TIMER, 0, 60000, nullptr, record, &r,
                                    count_destroy),
              0);
  };
  brevent_t* ev = nullptr;

  // Never activated, removed on the owner thread: at once.
  make("pend-owner", &ev);
  EXPECT_EQ(brem__removeEvent(ev, 0), 0);
  EXPECT_EQ(g_destroyed.load(), 1);
  brevent__dnref(ev);

  // Never activated, removed on another thread: at once, on that thread.
  make("pend-other", &ev);
  Thread t1([&] {
    EXPECT_EQ(brem__removeEvent(ev, 0), 0);
    EXPECT_EQ(g_destroyed.load(), 2) << "called within the removing call";
  });
  t1.join();
  EXPECT_EQ(g_destroyed.load(), 2);
  brevent__dnref(ev);

  // Active, removed on the owner thread: at once.
  make("act-owner", &ev);
  pass_on(em_, 0);
  EXPECT_EQ(brem__removeEvent(ev, 0), 0);
  EXPECT_EQ(g_destroyed.load(), 3);
  brevent__dnref(ev);

  // Active, removed in its own callback.
  Recorder self;
  self.remove_self = true;
  ASSERT_EQ(brem__newEventNRemove(em_, &ev, "self", BREVENT_TYPE_TIMER, 0, 0, nullptr, record, &self, count_destroy), 0);
  pass_on(em_, 0);
  EXPECT_EQ(self.n.load(), 1);
  EXPECT_EQ(g_destroyed.load(), 4);
  brevent__dnref(ev);

  // Active, removed from another thread: by the loop's next pass.
  make("act-other", &ev);
  pass_on(em_, 0);
  Thread t2([&] { EXPECT_EQ(brem__removeEvent(ev, 0), 0); });
  t2.join();
  EXPECT_EQ(g_destroyed.load(), 4) << "not before the loop removed it";
  pass_on(em_, 0);
  EXPECT_EQ(g_destroyed.load(), 5);
  EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NOENT);
  brevent__dnref(ev);

  // Still queued for removal when the manager goes: by brem__destroy.
  make("queued", &ev);
  pass_on(em_, 0);
  Thread t3([&] { EXPECT_EQ(brem__removeEvent(ev, 0), 0); });
  t3.join();
  // Still registered when the manager goes: no callback.
  brevent_t* kept = nullptr;
  make("kept", &kept);
  pass_on(em_, 0);
  EXPECT_EQ(brem__destroy(em_), BRERR_NONE);
  em_ = nullptr;
  EXPECT_EQ(g_destroyed.load(), 6);
}

// --- threads, signals, misuse ------------------------------------------------------------

namespace {

struct StressEvent {
  std::atomic<int> reads{0};
  std::atomic<int> timeouts{0};
};

brint_t stress_cb(brevent_t* ev, brevent_type_t type, bruint_t fired, bruint_t, void*) {
  StressEvent* s = static_cast<StressEvent*>(ev->data);
  if (type == BREVENT_TYPE_TIMER) {
    s->timeouts++;
    return 0;
  }
  if (fired & BREVENT_FLAG_READ) {
    char buf[16];
    while (recv((int)ev->value, buf, sizeof(buf), 0) > 0) {
    }
    s->reads++;
  }
  return 0;
}

bool wait_for(const std::atomic<int>& v, int at_least, int ms) {
  int64_t end = brthread__getticks() + ms;
  while (v.load() < at_least) {
    if (brthread__getticks() > end) return false;
    brthread__sleep(1);
  }
  return true;
}

}  // namespace

// Four threads add, change and remove events while the owner runs the loop.
TEST_F(BrEm, FourThreadsChangeEventsWhileTheLoopRuns) {
  const int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0}, created{0}, finished{0};
  std::vector<std::unique_ptr<Thread>> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back(new Thread([&, t] {
      Pair p;
      for (int i = 0; i < kRounds; i++) {
        StressEvent s;
        brevent_t* ev = nullptr;
        if (brem__newEventNRemove(em_, &ev, "stress", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                                  (brpointer_t)(intptr_t)p.a, stress_cb, &s, count_destroy) != 0) {
          failures++;
          continue;
        }
        created++;
        // Active once it has read; changed once it times out; then removed.
        if (write(p.b, "d", 1) != 1 || !wait_for(s.reads, 1, 5000)) failures++;
        if (brem__updateEvent(ev, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT, 3) != 0) failures++;
        if (!wait_for(s.timeouts, 1, 5000)) failures++;
        unsigned how = (i + t) % 2 ? BREVENT_REMOVE_WAIT : 0;
        if (brem__removeEvent(ev, how) != 0) failures++;
        // s lives on this stack: make sure the loop is done with it.
        if (!how) {
          brevent_t* probe = nullptr;
          StressEvent done;
          if (brem__newEvent(em_, &probe, "probe", BREVENT_TYPE_TIMER, 0, 0, nullptr, stress_cb, &done) != 0) {
            failures++;
          } else {
            if (!wait_for(done.timeouts, 1, 5000)) failures++;
            if (brem__removeEvent(probe, BREVENT_REMOVE_WAIT) != 0) failures++;
            brevent__dnref(probe);
          }
        }
        brevent__dnref(ev);
        // Timers too, removed while pending or active.
        brevent_t* tm = nullptr;
        StressEvent ts;
        if (brem__newEventNRemove(em_, &tm, "stress-timer", BREVENT_TYPE_TIMER, 0, i % 3, nullptr, stress_cb, &ts,
                                  count_destroy) == 0) {
          created++;
          if (i % 2) wait_for(ts.timeouts, 1, 5000);
          if (brem__removeEvent(tm, BREVENT_REMOVE_WAIT) != 0) failures++;
          brevent__dnref(tm);
        }
      }
      finished++;
    }));
  }
  run_until(em_, [&] { return finished.load() == kThreads && g_destroyed.load() == created.load(); }, 60000);
  for (auto& th : threads) th->join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_destroyed.load(), created.load()) << "every destroy callback once";
  EXPECT_EQ(em_->freelist->count, em_->maxevents) << "every record back in the pool";
}

namespace {
brem_s* g_sig_em = nullptr;
// A signal handler has nobody to tell of a failed wake-up.
void on_usr1(int) { brerror__discard(brem__signalExit(g_sig_em, 7)); }
}  // namespace

TEST_F(BrEm, SignalExitFromAHandlerEndsABlockedLoop) {
  g_sig_em = em_;
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, &old);
  pthread_t self = pthread_self();
  Thread t([&] {
    brthread__sleep(100);
    pthread_kill(self, SIGUSR1);
  });
  EXPECT_EQ(brem__loop(em_), 7);
  EXPECT_EQ(brem__loop(em_), 7) << "the loop runs once";
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(BrEmDeath, DispatchFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brem_s* em = nullptr;
  ASSERT_EQ(brem__new(&em, 4), 0);
  EXPECT_DEATH(
      {
        log_to_stderr();
        Thread t([&] { brerror__discard(brem__dispatch(em, 0, 0)); });  // aborts instead
      },
      "brem__dispatch must be caled from thread that called brem__new");
  EXPECT_DEATH(
      {
        log_to_stderr();
        brerror__discard(brem__signalMessage(em));  // aborts instead
      },
      "brem__signalMessage:[0-9]+ +\\.ABORTING\\.");
  EXPECT_EQ(brem__destroy(em), BRERR_NONE);
}

namespace {

brint_t ignore_event(brevent_t*, brevent_type_t, bruint_t, bruint_t, void*) { return 0; }

// A loop that never waits in poll (a socket with a byte nobody reads is
// always ready), so it sees the exit flag as soon as it is set.
struct OwnedLoop {
  brem_s* em = nullptr;
  int fds[2] = {-1, -1};
  std::atomic<bool> running{false};
  static void* body(void* arg) {
    OwnedLoop* l = static_cast<OwnedLoop*>(arg);
    EXPECT_EQ(brem__new(&l->em, 16), BRERR_NONE);
    brevent_t* ev = nullptr;
    EXPECT_EQ(brem__newEvent(l->em, &ev, "spin", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1, (brpointer_t)(intptr_t)l->fds[0],
                   ignore_event, nullptr),
              BRERR_NONE);
    l->running = true;
    EXPECT_EQ(brem__loop(l->em), 0) << "the exit code asked for";
    EXPECT_EQ(brem__removeEvent(ev, 0), BRERR_NONE);
    brevent__dnref(ev);
    EXPECT_EQ(brem__destroy(l->em), BRERR_NONE);  // at once, on the owner, as the contract has it
    return nullptr;
  }
};

}  // namespace

// The owner destroys its manager the moment the loop returns, while the
// thread that asked it to exit may still be inside brem__signalExit: the
// destroy waits for that call (ThreadSanitizer reports the free under the
// wake otherwise).
TEST(BrEmExit, OwnerDestroysWhileAnotherThreadStillSignals) {
  for (int i = 0; i < 20; i++) {
    OwnedLoop l;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, l.fds), 0);
    ASSERT_EQ(write(l.fds[1], "x", 1), 1);
    brthread_s* th = nullptr;
    ASSERT_EQ(brthread__new(&th, &OwnedLoop::body, &l, "SPIN"), 0);
    while (!l.running) sched_yield();
    EXPECT_EQ(brem__signalExit(l.em, 0), 0);
    ASSERT_EQ(brthread__join(th), 0);
    close(l.fds[0]);
    close(l.fds[1]);
  }
}
