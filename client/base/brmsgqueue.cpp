#include "brmsgqueue.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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

// The count is changed by atomic operations and may be read without the
// lock: by the watch below, by brmsgqueue__length, and by writers against
// the lone reader of a single-reader queue, which takes its messages without
// the lock.  An acquire read that sees a message also sees its entry; one
// that sees room sees the entry that made it already read.
int count_of(const brmsgqueue_s* q) { return __atomic_load_n(&q->count, __ATOMIC_ACQUIRE); }

// How long a reading of the machine's runnable threads stands: a reading is
// a few microseconds of system calls, and the load changes over
// milliseconds, not microseconds.
const int64_t kLoadReadingNs = 20 * 1000 * 1000;

// Whether the machine had an idle processor at the last reading (taken
// again when it is older than kLoadReadingNs).  Several threads may take a
// reading at once; each stores a whole answer.
std::atomic<int64_t> g_loadReadAt{0};  // 0: never read
std::atomic<bool> g_idleProcessor{true};

bool machine_has_idle_processor(int64_t now) {
  const int64_t readAt = g_loadReadAt.load(std::memory_order_relaxed);
  if (readAt != 0 && now - readAt < kLoadReadingNs) return g_idleProcessor.load(std::memory_order_relaxed);
  g_loadReadAt.store(now, std::memory_order_relaxed);
  char text[128];
  int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  // Unreadable: watch as on a machine with room, as before the reading.
  bool idle = true;
  if (n > 0) {
    text[n] = '\0';
    idle = brmsgqueue__idle_processors(text, (int)sysconf(_SC_NPROCESSORS_ONLN)) > 0;
  }
  g_idleProcessor.store(idle, std::memory_order_relaxed);
  return idle;
}

// Watches the count, without the lock, until it is no longer stuck or
// kWatchNs has passed.  Only a hint: the caller checks again under the lock,
// and a thread that saw nothing change sleeps as before.  On a machine with
// no idle processor the watch only takes the processor from the thread it
// waits for (or from any other), so the thread sleeps at once.
void watch_while(const brmsgqueue_s* q, int stuck) {
  if (!q->watch || count_of(q) != stuck || !machine_has_idle_processor(monotonic_ns())) return;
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

BR_MUST_CHECK static brerror_t make_queue(brmsgqueue_s** out, int capacity, int single_reader) {
  if (capacity <= 0) return BRERR_UNSPECIFIED;
  const size_t size = sizeof(brmsgqueue_s) + sizeof(brmsgqueue__entry_s) * (size_t)(capacity - 1);
  brmsgqueue_s* q = (brmsgqueue_s*)calloc(1, size);
  if (q == NULL) return BRERR_UNSPECIFIED;
  // Writers (and readers, but a single one) take the lock at every message,
  // for a few instructions.
  if (brmutex__new_spinning(&q->mutex, "brmsgqueue:ring, waiter counts") != BRERR_NONE ||
      brcond__new(&q->notempty) != BRERR_NONE || brcond__new(&q->notfull) != BRERR_NONE) {
    if (q->mutex) brmutex__destroy(q->mutex);
    if (q->notempty) brcond__destroy(q->notempty);
    if (q->notfull) brcond__destroy(q->notfull);
    free(q);
    return BRERR_UNSPECIFIED;
  }
  q->capacity = capacity;
  q->watch = usable_processors() > 1;
  q->single_reader = single_reader;
  *out = q;
  return BRERR_NONE;
}

brerror_t brmsgqueue__new(brmsgqueue_s** out, int capacity) { return make_queue(out, capacity, 0); }

brerror_t brmsgqueue__new_single_reader(brmsgqueue_s** out, int capacity) { return make_queue(out, capacity, 1); }

brerror_t brmsgqueue__put(brmsgqueue_s* q, uint64_t id, void* data, int block) {
  if (block && count_of(q) >= q->capacity) watch_while(q, q->capacity);
  brmutex__lock(q->mutex);
  while (count_of(q) >= q->capacity) {
    if (!block) {
      brmutex__unlock(q->mutex);
      return BRERR_UNSPECIFIED;
    }
    // The lone reader of a single-reader queue makes room without the lock:
    // it lowers the count and then looks for waiting writers, a writer
    // counts itself and then looks at the count again, so at least one of
    // the two sees the other (and the reader signals under the lock, which
    // this writer holds until it waits).
    __atomic_fetch_add(&q->putters, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&q->count, __ATOMIC_SEQ_CST) >= q->capacity) brcond__wait(q->notfull, q->mutex);
    __atomic_fetch_sub(&q->putters, 1, __ATOMIC_SEQ_CST);
  }
  q->ring[q->wpos].id = id;
  q->ring[q->wpos].data = data;
  q->wpos = (q->wpos + 1) % q->capacity;
  __atomic_fetch_add(&q->count, 1, __ATOMIC_SEQ_CST);
  // A signal with nobody waiting still costs a call into the thread library
  // per message; readers count themselves under the same mutex, so none is
  // missed.
  if (q->getters > 0) brcond__signal(q->notempty);
  brmutex__unlock(q->mutex);
  return BRERR_NONE;
}

// Waits, with the lock held, until the queue holds a message.
BR_MUST_CHECK static brerror_t wait_for_message(brmsgqueue_s* q, int timeout_ms) BR_REQUIRES(q->mutex) {
  while (count_of(q) == 0) {
    q->getters++;
    const brerror_t rc = brcond__timedwait(q->notempty, q->mutex, timeout_ms);
    q->getters--;
    if (rc != BRERR_NONE) return rc;
  }
  return BRERR_NONE;
}

// Takes the oldest entry, which the caller knows to be there and to be its
// own to take (it holds the lock, or is the lone reader).
static void take_oldest(brmsgqueue_s* q, uint64_t* id, void** data) {
  *id = q->ring[q->rpos].id;
  *data = q->ring[q->rpos].data;
  q->rpos = (q->rpos + 1) % q->capacity;
  __atomic_fetch_sub(&q->count, 1, __ATOMIC_SEQ_CST);
}

// The lone reader takes the lock only to sleep on an empty queue and to wake
// a writer that waits for room: a steady stream then never has the reader
// and the writers meet on the lock.
BR_MUST_CHECK static brerror_t get_single(brmsgqueue_s* q, uint64_t* id, void** data, int timeout_ms) {
  if (count_of(q) == 0) {
    brmutex__lock(q->mutex);
    const brerror_t rc = wait_for_message(q, timeout_ms);
    brmutex__unlock(q->mutex);
    if (rc != BRERR_NONE) return rc;
  }
  take_oldest(q, id, data);
  if (__atomic_load_n(&q->putters, __ATOMIC_SEQ_CST) > 0) {
    brmutex__lock(q->mutex);
    brcond__signal(q->notfull);
    brmutex__unlock(q->mutex);
  }
  return BRERR_NONE;
}

brerror_t brmsgqueue__get(brmsgqueue_s* q, uint64_t* id, void** data, int timeout_ms) {
  if (timeout_ms != 0 && count_of(q) == 0) watch_while(q, 0);
  if (q->single_reader) return get_single(q, id, data, timeout_ms);
  brmutex__lock(q->mutex);
  const brerror_t rc = wait_for_message(q, timeout_ms);
  if (rc == BRERR_NONE) {
    take_oldest(q, id, data);
    if (__atomic_load_n(&q->putters, __ATOMIC_RELAXED) > 0) brcond__signal(q->notfull);
  }
  brmutex__unlock(q->mutex);
  return rc;
}

int brmsgqueue__length(brmsgqueue_s* q) { return count_of(q); }

int brmsgqueue__idle_processors(const char* loadavg, int processors) {
  double one, five, fifteen;
  int runnable = 0, threads = 0;
  if (sscanf(loadavg, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &runnable, &threads) != 5 || runnable < 1)
    return -1;
  // The thread that reads counts itself: it is about to wait, not to run.
  const int idle = processors - (runnable - 1);
  return idle > 0 ? idle : 0;
}

void brmsgqueue__destroy(brmsgqueue_s* q) {
  brcond__destroy(q->notempty);
  brcond__destroy(q->notfull);
  brmutex__destroy(q->mutex);
  free(q);
}
