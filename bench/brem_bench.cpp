// Reactor pass cost beside libevent, in one run, on the same poll(2) backend
// and on libevent's default backend (epoll on Linux, the strongest peer):
// N idle sockets plus one that is made readable before every pass, and a
// load of 4096 one-shot timers (register, fire in one pass, remove; libevent
// likewise makes, fires and frees an event per timer).
// Prints brem/libevent ratios for both backends at the end.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "brevent.h"

namespace {

// Also the largest Arg registered below: the rows index idle[0] to idle[n - 1], so an Arg above
// this would read past the vector.
const int kMaxIdle = 4096;
const int kTimers = 4096;

struct Sockets {
  std::vector<int> idle;  // the watched ends; the far ends stay open and silent
  std::vector<int> far;
  int active = -1, active_far = -1;
  bool ok = false;
  // Makes 4097 pairs, the last being the active one, which takes 8194 descriptors. That is more
  // than a common soft limit of 1024, so the soft limit is first raised to the hard one. If a pair
  // still cannot be made, ok stays false and the socket rows skip themselves.
  Sockets() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (int i = 0; i <= kMaxIdle; i++) {
      int sp[2];
      // Non-blocking ends let drain() stop on an empty socket instead of waiting in recv. The far
      // ends are kept because closing one would make its idle partner readable with end of file.
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp) != 0) return;
      if (i == kMaxIdle) {
        active = sp[0];
        active_far = sp[1];
      } else {
        idle.push_back(sp[0]);
        far.push_back(sp[1]);
      }
    }
    ok = true;
  }
};

// Made on first use and kept for the whole run, so the reactor and both libevent backends watch
// the very same descriptors.
Sockets& sockets() {
  static Sockets s;
  return s;
}

// Reads until recv returns 0 or an error, which on these sockets includes having nothing left. A
// byte left behind would make the socket readable again in the next pass.
void drain(int fd) {
  char buf[64];
  while (recv(fd, buf, sizeof(buf), 0) > 0) {
  }
}

// --- brem ---------------------------------------------------------------------------

brint_t brem_read(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  // The value is the descriptor, passed as a pointer-sized integer when the event was made.
  drain((int)ev->value);
  return 0;
}

brint_t brem_idle(brevent_t*, brevent_type_t, bruint_t, bruint_t, void*) { return 0; }

// The event's data points at the caller's fired counter. The event removes itself from within its
// own callback, so the next iteration registers its timers afresh.
brint_t brem_oneshot(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  ++*(int64_t*)ev->data;
  BENCH_REQUIRE(brem__removeEvent(ev, 0));
  return 0;
}

void BM_brem_idle_sockets(benchmark::State& state) {
  Sockets& s = sockets();
  int n = (int)state.range(0);
  if (!s.ok) return state.SkipWithError("not enough descriptors");
  brem_s* em = nullptr;
  if (brem__new(&em, n + 4) != 0) return state.SkipWithError("brem__new");
  for (int i = 0; i < n; i++)
    BENCH_REQUIRE(brem__newEvent(em, nullptr, "idle", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                                 (brpointer_t)(intptr_t)s.idle[i], brem_idle, nullptr));
  BENCH_REQUIRE(brem__newEvent(em, nullptr, "active", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                               (brpointer_t)(intptr_t)s.active, brem_read, nullptr));
  // An untimed pass before any byte is sent, matching the non-blocking loop call on the libevent
  // side.
  BENCH_REQUIRE(brem__dispatch(em, 0, 0));
  int64_t calls = 0;
  for (auto _ : state) {
    if (send(s.active_far, "x", 1, MSG_NOSIGNAL) != 1) return state.SkipWithError("send");
    calls += brem__dispatch(em, 0, -1);
  }
  // One byte is sent per pass, so the results of dispatch must add up to the iteration count: 1000
  // passes, 1000 calls. Marking the row as failed keeps its time out of the ratios.
  if (calls != state.iterations()) state.SkipWithError("a pass missed the active socket");
  brerror__discard(brem__destroy(em));  // teardown: the measurement is taken
}

void BM_brem_timers(benchmark::State& state) {
  brem_s* em = nullptr;
  if (brem__new(&em, kTimers + 4) != 0) return state.SkipWithError("brem__new");
  int64_t fired = 0;
  // Registration is timed along with firing and removal. Ten iterations must end with fired at
  // 40960, which the check after the loop compares.
  for (auto _ : state) {
    for (int i = 0; i < kTimers; i++)
      BENCH_REQUIRE(brem__newEvent(em, nullptr, "t", BREVENT_TYPE_TIMER, 0, 0, nullptr, brem_oneshot, &fired));
    BENCH_REQUIRE(brem__dispatch(em, 0, -1));
  }
  if (fired != state.iterations() * kTimers) state.SkipWithError("timers lost");
  state.SetItemsProcessed(fired);
  brerror__discard(brem__destroy(em));  // teardown: the measurement is taken
}

// --- libevent ---------------------------------------------------------------------------

event_base* poll_base() {
  event_config* cfg = event_config_new();
  event_config_avoid_method(cfg, "epoll");
  event_config_avoid_method(cfg, "select");
  event_base* base = event_base_new_with_config(cfg);
  event_config_free(cfg);
  if (base != nullptr && strcmp(event_base_get_method(base), "poll") != 0) {
    event_base_free(base);
    return nullptr;
  }
  return base;
}

void lev_read(evutil_socket_t fd, short, void*) { drain(fd); }
void lev_idle(evutil_socket_t, short, void*) {}
// The reactor takes a record and gives it back for every timer: libevent
// makes and frees its event per timer too, so both pay the same work.
int64_t g_lev_fired = 0;
// The argument is the event itself, through event_self_cbarg. A timer without EV_PERSIST is no
// longer pending when its callback runs, so it can be freed here.
void lev_oneshot(evutil_socket_t, short, void* arg) {
  ++g_lev_fired;
  event_free((event*)arg);
}

// libevent on poll(2) (pollBackend) or on the backend it picks itself.
event_base* base_of(bool pollBackend) { return pollBackend ? poll_base() : event_base_new(); }

void libevent_idle_sockets(benchmark::State& state, bool pollBackend) {
  Sockets& s = sockets();
  int n = (int)state.range(0);
  if (!s.ok) return state.SkipWithError("not enough descriptors");
  event_base* base = base_of(pollBackend);
  if (base == nullptr) return state.SkipWithError("libevent has no such backend");
  std::vector<event*> evs;
  for (int i = 0; i < n; i++) {
    evs.push_back(event_new(base, s.idle[i], EV_READ | EV_PERSIST, lev_idle, nullptr));
    event_add(evs.back(), nullptr);
  }
  // EV_PERSIST keeps the event registered after it fires. Without it the second pass would have
  // just the silent sockets to wait on and would never return.
  evs.push_back(event_new(base, s.active, EV_READ | EV_PERSIST, lev_read, nullptr));
  event_add(evs.back(), nullptr);
  // Lets libevent hand its new events to the backend before timing starts. It must not block, as
  // no socket is readable yet.
  event_base_loop(base, EVLOOP_NONBLOCK);
  for (auto _ : state) {
    if (send(s.active_far, "x", 1, MSG_NOSIGNAL) != 1) return state.SkipWithError("send");
    // Waits for an event to become active and runs it; the byte is already sent, so the wait ends
    // at once.
    event_base_loop(base, EVLOOP_ONCE);
  }
  // The events go before the base they belong to.
  for (event* e : evs) event_free(e);
  event_base_free(base);
}

void libevent_timers(benchmark::State& state, bool pollBackend) {
  event_base* base = base_of(pollBackend);
  if (base == nullptr) return state.SkipWithError("libevent has no such backend");
  // The counter outlives a call, and the framework may call this function again with more
  // iterations, so a count carried over would fail the check below.
  g_lev_fired = 0;
  const timeval zero = {0, 0};
  for (auto _ : state) {
    for (int i = 0; i < kTimers; i++) {
      event* e = evtimer_new(base, lev_oneshot, event_self_cbarg());
      evtimer_add(e, &zero);
    }
    event_base_loop(base, EVLOOP_ONCE);
  }
  if (g_lev_fired != state.iterations() * kTimers) state.SkipWithError("timers lost");
  state.SetItemsProcessed(g_lev_fired);
  event_base_free(base);
}

void BM_libevent_idle_sockets(benchmark::State& state) { libevent_idle_sockets(state, true); }
void BM_libevent_timers(benchmark::State& state) { libevent_timers(state, true); }
// These names do not begin with BM_libevent_, so the reporter's own pairing passes them over; main
// pairs them by hand.
void BM_epoll_libevent_idle_sockets(benchmark::State& state) { libevent_idle_sockets(state, false); }
void BM_epoll_libevent_timers(benchmark::State& state) { libevent_timers(state, false); }

}  // namespace

// Each pair back to back, so drift of the machine hits both alike.
BENCHMARK(BM_brem_idle_sockets)->Arg(64)->UseRealTime();
// UseRealTime counts the time spent waiting in the kernel too, and adds the /real_time suffix that
// main's lookups spell out.
BENCHMARK(BM_libevent_idle_sockets)->Arg(64)->UseRealTime();
BENCHMARK(BM_epoll_libevent_idle_sockets)->Arg(64)->UseRealTime();
BENCHMARK(BM_brem_idle_sockets)->Arg(512)->UseRealTime();
BENCHMARK(BM_libevent_idle_sockets)->Arg(512)->UseRealTime();
BENCHMARK(BM_epoll_libevent_idle_sockets)->Arg(512)->UseRealTime();
BENCHMARK(BM_brem_idle_sockets)->Arg(4096)->UseRealTime();
BENCHMARK(BM_libevent_idle_sockets)->Arg(4096)->UseRealTime();
BENCHMARK(BM_epoll_libevent_idle_sockets)->Arg(4096)->UseRealTime();
BENCHMARK(BM_brem_timers)->UseRealTime();
BENCHMARK(BM_libevent_timers)->UseRealTime();
BENCHMARK(BM_epoll_libevent_timers)->UseRealTime();

// Makes a base just to ask for its backend's name, and copies the name into a string before the
// base is freed.
std::string default_method() {
  event_base* base = event_base_new();
  std::string method = base ? event_base_get_method(base) : "none";
  if (base) event_base_free(base);
  return method;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Pairs rows by what follows the prefix: BM_brem_timers/real_time meets
  // BM_libevent_timers/real_time. This table is printed while the benchmarks finish, ahead of the
  // one below.
  PairRatioReporter reporter("BM_brem_", "BM_libevent_", "brem / libevent (poll backend), real time per pass:", false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("brem / libevent (its default backend, %s), real time per pass:\n", default_method().c_str());
  // The reporter holds a single peer prefix, so the default-backend ratios are worked out here.
  // time() gives 0 for a row that failed or was filtered out, and such a pair is left unprinted.
  // Below 1 means brem is faster: 2 us against 4 us gives 0.50x.
  for (const char* row : {"idle_sockets/64/real_time", "idle_sockets/512/real_time", "idle_sockets/4096/real_time",
                          "timers/real_time"}) {
    const double own = reporter.time(std::string("BM_brem_") + row);
    const double peer = reporter.time(std::string("BM_epoll_libevent_") + row);
    if (own > 0 && peer > 0) printf("  %-40s %6.2fx\n", row, own / peer);
  }
  benchmark::Shutdown();
  return 0;
}
