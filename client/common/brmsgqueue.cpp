#include "brmsgqueue.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

// How long a thread that finds the queue empty (a reader) or full (a writer)
// watches the count before it sleeps on the condition.  A sleep and the
// wake-up that ends it cost the two threads about this much in system calls
// and scheduling, so watching never costs more than twice what sleeping
// would; and a steady stream between two processors (one message every
// microsecond or so) is handed over without a system call.
const int64_t kWatchNs = 10000;

// Watching only helps when the other side can run meanwhile: with one
// processor it would only delay the thread it waits for.
int usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int count_of(const brmsgqueue_s* q) { return __atomic_load_n(&q->count, __ATOMIC_RELAXED); }

// Every change of the count is an atomic store (made under the mutex), so
// that the watch below and brmsgqueue__length may read it without the lock.
void set_count(brmsgqueue_s* q, int count) { __atomic_store_n(&q->count, count, __ATOMIC_RELAXED); }

// Watches the count, without the lock, until it is no longer stuck or
// kWatchNs has passed.  Only a hint: the caller checks again under the lock,
// and a thread that saw nothing change sleeps as before.
void watch_while(const brmsgqueue_s* q, int stuck) {
  if (!q->watch) return;
  int64_t deadline = 0;
  for (unsigned i = 1; count_of(q) == stuck; i++) {
    relax();
    if (i % 64 != 0) continue;
    const int64_t now = monotonic_ns();
    if (deadline == 0) {
      deadline = now + kWatchNs;
    } else if (now >= deadline) {
      return;
    }
  }
}

}  // namespace

brerror_t brmsgqueue__new(brmsgqueue_s** out, int capacity) {
  if (capacity <= 0) return BRERR_UNSPECIFIED;
  const size_t size = sizeof(brmsgqueue_s) + sizeof(brmsgqueue__entry_s) * (size_t)(capacity - 1);
  brmsgqueue_s* q = (brmsgqueue_s*)calloc(1, size);
  if (q == NULL) return BRERR_UNSPECIFIED;
  // Reader and writers take the lock at every message, for a few instructions.
  brmutex__new_spinning(&q->mutex, "brmsgqueue:13");
  brcond__new(&q->notempty);
  brcond__new(&q->notfull);
  if (q->mutex == NULL || q->notempty == NULL || q->notfull == NULL) {
    if (q->mutex) brmutex__destroy(q->mutex);
    if (q->notempty) brcond__destroy(q->notempty);
    if (q->notfull) brcond__destroy(q->notfull);
    free(q);
    return BRERR_UNSPECIFIED;
  }
  q->capacity = capacity;
  q->watch = usable_processors() > 1;
  *out = q;
  return BRERR_NONE;
}

brerror_t brmsgqueue__put(brmsgqueue_s* q, uint64_t id, void* data, int block) {
  if (block && count_of(q) >= q->capacity) watch_while(q, q->capacity);
  brmutex__lock(q->mutex);
  while (q->count >= q->capacity) {
    if (!block) {
      brmutex__unlock(q->mutex);
      return BRERR_UNSPECIFIED;
    }
    q->putters++;
    brcond__wait(q->notfull, q->mutex);
    q->putters--;
  }
  q->ring[q->wpos].id = id;
  q->ring[q->wpos].data = data;
  q->wpos = (q->wpos + 1) % q->capacity;
  set_count(q, q->count + 1);
  // A signal with nobody waiting still costs a call into the thread library
  // per message; waiters are counted under the same mutex, so none is missed.
  if (q->getters > 0) brcond__signal(q->notempty);
  brmutex__unlock(q->mutex);
  return BRERR_NONE;
}

brerror_t brmsgqueue__get(brmsgqueue_s* q, uint64_t* id, void** data, int timeout_ms) {
  if (timeout_ms != 0 && count_of(q) == 0) watch_while(q, 0);
  brmutex__lock(q->mutex);
  while (q->count == 0) {
    q->getters++;
    const brerror_t rc = brcond__timedwait(q->notempty, q->mutex, timeout_ms);
    q->getters--;
    if (rc != BRERR_NONE) {
      brmutex__unlock(q->mutex);
      return rc;
    }
  }
  *id = q->ring[q->rpos].id;
  *data = q->ring[q->rpos].data;
  q->rpos = (q->rpos + 1) % q->capacity;
  set_count(q, q->count - 1);
  if (q->putters > 0) brcond__signal(q->notfull);
  brmutex__unlock(q->mutex);
  return BRERR_NONE;
}

int brmsgqueue__length(brmsgqueue_s* q) { return count_of(q); }

brerror_t brmsgqueue__destroy(brmsgqueue_s* q) {
  brcond__destroy(q->notempty);
  brcond__destroy(q->notfull);
  brmutex__destroy(q->mutex);
  free(q);
  return BRERR_NONE;
}
