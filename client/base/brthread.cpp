/*
 * Wraps pthreads in handles for threads, thread-local slots, mutexes, conditions, semaphores and
 * reader/writer locks. Each thread's state sits in a record reached through one pthread key:
 * threads started here install theirs in thread_body, while others get one on first use from
 * current_or_create. One module lock guards slot allocation and the ended/detached handshake that
 * decides who frees a record. Timed waits use absolute CLOCK_MONOTONIC deadlines, so their
 * conditions must come from init_monotonic_cond. Without NDEBUG, mutexes also record their holder,
 * which condition waits clear and restore.
 */
#include "brthread.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "brlog.h"

int64_t g_brmutex_nlock = 0;
int64_t g_brmutex_nwait = 0;
int64_t g_brmutex_nlatent = 0;
int64_t g_brmutex_nlatenthold = 0;

namespace {

// Makes the key exist before anyone uses it. thread_body does not check again, because
// brthread__new has already passed through here.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_key_t g_current_key;
pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;
int g_nslots = 0;
// Indexed by the slot number of a brtls_s; brtls__set calls the entry when it replaces a non-NULL
// value.
void (*g_slot_destructors[BRTLS_MAX_SLOTS])(void*);

// Library threads clear their key before they end, so this only sees the
// records made for foreign threads, which nobody can reach once they end.
void free_foreign_record(void* p) {
  brthread_s* t = (brthread_s*)p;
  // A library thread's record may still be needed by a join or detach, so it must not be freed
  // from here.
  if (t->foreign) {
    memset(t, 0, sizeof(*t));
    free(t);
  }
}

void module_setup() { pthread_key_create(&g_current_key, free_foreign_record); }

void copy_name(char* dst, const char* src) {
  // Mutexes are made per task: no padding of the rest of the field.
  if (src == NULL) src = "";
  // Longer names are cut silently, so dst must hold BRTHREAD_NAME_MAX + 1 bytes.
  const size_t n = strnlen(src, BRTHREAD_NAME_MAX);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Must run on the thread that t describes, since it asks about pthread_self(). On failure the
// stack fields keep the zeros calloc gave them.
void record_stack(brthread_s* t) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = NULL;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    t->stack_addr = addr;
    t->stack_size = (int)size;
  }
  pthread_attr_destroy(&attr);
}

void free_record(brthread_s* t) {
  memset(t, 0, sizeof(*t));
  free(t);
}

void* thread_body(void* p) {
  brthread_s* t = (brthread_s*)p;
  record_stack(t);
  // Set before fn runs, so that brthread__current inside it finds this record instead of creating
  // a foreign one.
  pthread_setspecific(g_current_key, t);
  // The kernel name helps gdb and top; it is cut to 15 bytes there.
  char short_name[16];
  // pthread_setname_np refuses a name over 15 bytes plus the NUL, so the cut has to happen before
  // the call.
  snprintf(short_name, sizeof(short_name), "%.15s", t->name);
  pthread_setname_np(pthread_self(), short_name);
  __brlog("THREAD", BRLOG_SEVERITY_DEBUG2, "+++ Starting [STACK: %p(0x%x)] @ %p\n", t->stack_addr,
          (unsigned)t->stack_size, (void*)t->fn);
  t->fn(t->arg);
  // Runs on the same thread with the same arg as fn, while the key is still set, so thread-local
  // slots still work in it.
  if (t->cleanup != NULL) t->cleanup(t->arg);
  pthread_setspecific(g_current_key, NULL);
  // Whoever comes second of "fn returned" and "detached" frees the record, so
  // a detach racing the end of the thread neither leaks nor double-frees it.
  pthread_mutex_lock(&g_module_lock);
  __atomic_store_n(&t->running, 0, __ATOMIC_SEQ_CST);
  t->ended = 1;
  // Copied under the lock: once ended is visible, a detaching thread may free t right after the
  // unlock, so t may be touched again only when this copy is nonzero.
  const int detached = t->detached;
  pthread_mutex_unlock(&g_module_lock);
  if (detached) free_record(t);
  return NULL;
}

// Returns the caller's record, making a foreign one when the key is empty; NULL only when that
// allocation fails.
brthread_s* current_or_create() {
  pthread_once(&g_once, module_setup);
  brthread_s* t = (brthread_s*)pthread_getspecific(g_current_key);
  if (t != NULL) return t;
  t = (brthread_s*)calloc(1, sizeof(*t));
  if (t == NULL) return NULL;
  t->handle = pthread_self();
  t->foreign = 1;
  snprintf(t->name, 31, "%lu", (unsigned long)t->handle);
  record_stack(t);
  pthread_setspecific(g_current_key, t);
  return t;
}

// Absolute deadline ms from now on the monotonic clock.
struct timespec deadline_after(int ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 2500 ms from 10.7 s gives 12 s and 1200000000 ns, which the loop carries over to 13.2
  // s. ms must not be negative; the callers handle that case themselves.
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  while (ts.tv_nsec >= 1000000000L) {
    ts.tv_nsec -= 1000000000L;
    ts.tv_sec += 1;
  }
  return ts;
}

int init_monotonic_cond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // A condition measures deadlines on the realtime clock by default, which would misread the
  // values from deadline_after.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

}  // namespace

// On success the caller owns the record and must join, destroy or detach it; on failure *out is
// left alone.
brerror_t brthread__new(brthread_s** out, brthread_func_t fn, void* arg, const char* name) {
  pthread_once(&g_once, module_setup);
  brthread_s* t = (brthread_s*)calloc(1, sizeof(*t));
  if (t == NULL) return BRERR_UNSPECIFIED;
  copy_name(t->name, name);
  t->fn = fn;
  t->arg = arg;
  // Everything thread_body reads is filled in before pthread_create, because the new thread may
  // run before that call returns.
  t->running = 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, BRTHREAD_STACK_SIZE);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  const int rc = pthread_create(&t->handle, &attr, thread_body, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    free_record(t);
    return BRERR_UNSPECIFIED;
  }
  *out = t;
  return BRERR_NONE;
}

brerror_t brthread__join(brthread_s* t) {
  if (!t->detached) {
    // If the join fails, for instance when a thread joins itself, the record is kept and stays
    // valid.
    if (pthread_join(t->handle, NULL) != 0) return BRERR_UNSPECIFIED;
  }
  free_record(t);
  return BRERR_NONE;
}

// Does not stop the thread: like a join, it blocks until the thread has ended.
brerror_t brthread__destroy(brthread_s* t) { return brthread__join(t); }

brerror_t brthread__detach(brthread_s* t) {
  // An error number is positive, which a brerror_t reads as success.
  if (pthread_detach(t->handle) != 0) return BRERR_UNSPECIFIED;
  pthread_mutex_lock(&g_module_lock);
  memset(&t->handle, 0, sizeof(t->handle));
  t->detached = 1;
  // If ended is already set, thread_body saw detached as 0 and left the record to this call;
  // otherwise thread_body will free it. Either way the caller must not use t after a successful
  // detach.
  const int ended = t->ended;
  pthread_mutex_unlock(&g_module_lock);
  if (ended) free_record(t);
  return BRERR_NONE;
}

brerror_t brthread__set_cleanup_func(brthread_s* t, brthread_cleanup_t cleanup) {
  // The first cleanup function stays; a later one is refused, not chained.
  if (t->cleanup != NULL) return BRERR_HANDLED;
  t->cleanup = cleanup;
  return BRERR_NONE;
}

brthread_s* brthread__current(void) { return current_or_create(); }

// Changes only the name in the record; the kernel name set in thread_body stays as it was.
brerror_t brthread__setname(const char* name) {
  brthread_s* t = current_or_create();
  if (t == NULL) return BRERR_NOMEM;
  copy_name(t->name, name);
  return BRERR_NONE;
}

const char* brthread__getname(brthread_s* t) { return t->name; }
pthread_t brthread__getthreadid(brthread_s* t) { return t->handle; }
unsigned long brthread__gettid(brthread_s* t) { return t->tid; }

brerror_t brthread__getstack(brthread_s* t, void** addr, int* size) {
  *addr = t->stack_addr;
  *size = t->stack_size;
  return BRERR_NONE;
}

void brthread__sleep(unsigned ms) {
  __brlog("THREAD", BRLOG_SEVERITY_DEBUG4, "SLEEPING(%u)\n", ms);
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  // nanosleep stores the time left back into ts, so a sleep interrupted by a signal resumes for
  // the remainder only.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Milliseconds on the monotonic clock, for measuring intervals; not comparable with
// brthread__getnowtime.
int64_t brthread__getticks(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Same time base as brthread__getticks but cheaper to read and less fine, since the value moves
// only with the kernel's timer tick.
int64_t brthread__getcoarseticks(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return brthread__getticks();
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Wall-clock milliseconds since the Unix epoch, which can jump when the system time is set; -1 on
// failure.
brtime_t brthread__getnowtime(void) {
  struct timeval tv;
  if (gettimeofday(&tv, NULL) != 0) return -1;
  return (brtime_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// --- thread-local slots ----------------------------------------------------

brerror_t brtls__new(brtls_s** out, void (*destructor)(void*)) {
  pthread_once(&g_once, module_setup);
  pthread_mutex_lock(&g_module_lock);
  // g_nslots only grows and brtls__destroy does not give numbers back, so this limits the slots
  // created over the whole life of the process.
  if (g_nslots >= BRTLS_MAX_SLOTS) {
    pthread_mutex_unlock(&g_module_lock);
    return BRERR_UNSPECIFIED;
  }
  brtls_s* h = (brtls_s*)malloc(sizeof(*h));
  if (h == NULL) {
    pthread_mutex_unlock(&g_module_lock);
    return BRERR_UNSPECIFIED;
  }
  h->slot = g_nslots++;
  g_slot_destructors[h->slot] = destructor;
  pthread_mutex_unlock(&g_module_lock);
  *out = h;
  return BRERR_NONE;
}

// NULL can mean an unset slot or a record that could not be allocated.
void* brtls__get(brtls_s* slot) {
  brthread_s* t = current_or_create();
  return t == NULL ? NULL : t->tls[slot->slot];
}

brerror_t brtls__set(brtls_s* slot, void* value) {
  brthread_s* t = current_or_create();
  if (t == NULL) return BRERR_NOMEM;
  void* old = t->tls[slot->slot];
  void (*destructor)(void*) = g_slot_destructors[slot->slot];
  // The destructor runs on the old value before the new one is stored, so with a destructor, value
  // must not be the pointer already in the slot.
  if (old != NULL && destructor != NULL) destructor(old);
  t->tls[slot->slot] = value;
  return BRERR_NONE;
}

void brtls__destroy(brtls_s* slot) {
  // Frees the handle only; values that threads stored in the slot are neither cleared nor
  // destroyed.
  free(slot);
}

// --- mutexes ---------------------------------------------------------------

namespace {

#ifndef NDEBUG
// What a mutex records as its holder: unique among live threads, and cheaper
// than asking the thread library.  Written only by the holding thread, read
// by any thread that asserts it holds the lock, hence the atomic accesses.
thread_local char t_holder_token;

// Relaxed order is enough: a thread sees its own last write, and no other thread can store this
// thread's token address.
void note_held(brmutex_s* m) { __atomic_store_n(&m->holder, (const void*)&t_holder_token, __ATOMIC_RELAXED); }
void note_released(brmutex_s* m) { __atomic_store_n(&m->holder, (const void*)NULL, __ATOMIC_RELAXED); }
#else
void note_held(brmutex_s*) {}
void note_released(brmutex_s*) {}
#endif

// The end of a creator that has no way to report failure (see brthread.h).
[[noreturn]] void abort_unmade(const char* kind, const char* name) {
  __brlog("THREAD", BRLOG_SEVERITY_ERROR, "cannot make %s \"%s\": out of memory\n", kind, name != NULL ? name : "");
  brabort_f(__func__, __LINE__);
}

}  // namespace

// For a mutex in storage the caller owns; it allocates nothing and pairs with brmutex__fini,
// whereas brmutex__destroy also frees the memory.
void brmutex__init(brmutex_s* m, const char* name) {
  // The default attributes: the same mutex pthread_mutex_init(NULL) makes.
  m->mutex = PTHREAD_MUTEX_INITIALIZER;
  copy_name(m->name, name);
#ifndef NDEBUG
  m->holder = NULL;
#endif
}

void brmutex__fini(brmutex_s* m) {
  pthread_mutex_destroy(&m->mutex);
}

brerror_t brmutex__new_named(brmutex_s** out, const char* name) {
  brmutex_s* m = (brmutex_s*)calloc(1, sizeof(*m));
  if (m == NULL) return BRERR_NOMEM;
  brmutex__init(m, name);
  *out = m;
  return BRERR_NONE;
}

brerror_t brmutex__new(brmutex_s** out) { return brmutex__new_named(out, NULL); }

// Never returns NULL, so callers need no check; running out of memory ends the process.
brmutex_s* brmutex__make(const char* name) {
  brmutex_s* m = NULL;
  if (brmutex__new_named(&m, name) != BRERR_NONE) abort_unmade("mutex", name);
  return m;
}

brerror_t brmutex__new_spinning(brmutex_s** out, const char* name) {
  brmutex_s* m = NULL;
  const brerror_t rc = brmutex__new_named(&m, name);
  if (rc != BRERR_NONE) return rc;
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  // Swapped in before *out is set, so nobody can have locked the plain mutex yet. Where the
  // initializer is not defined, the plain mutex stays.
  m->mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#endif
  *out = m;
  return BRERR_NONE;
}

// The primitives themselves are what the lock attributes describe.
BR_NO_LOCK_ANALYSIS void brmutex__lock(brmutex_s* m) {
  pthread_mutex_lock(&m->mutex);
  note_held(m);
}

BR_NO_LOCK_ANALYSIS void brmutex__unlock(brmutex_s* m) {
  // Cleared while the lock is still held: after the unlock another thread may have recorded
  // itself, and this write would erase that.
  note_released(m);
  pthread_mutex_unlock(&m->mutex);
}

BR_NO_LOCK_ANALYSIS brerror_t brmutex__trylock(brmutex_s* m) {
  // Any failure is reported as BRERR_HANDLED, and the holder record stays untouched.
  if (pthread_mutex_trylock(&m->mutex) != 0) return BRERR_HANDLED;
  note_held(m);
  return BRERR_NONE;
}

#ifndef NDEBUG
void brmutex__assertHeld(const brmutex_s* m) {
  if (__atomic_load_n(&m->holder, __ATOMIC_RELAXED) == (const void*)&t_holder_token) return;
  __brlog("THREAD", BRLOG_SEVERITY_ERROR, "mutex \"%s\" is not held by this thread\n", m->name);
  brabort_f(__func__, __LINE__);
}
#endif

void brmutex__destroy(brmutex_s* m) {
  brmutex__fini(m);
  memset(m, 0, sizeof(*m));
  free(m);
}

// --- conditions --------------------------------------------------------------

brerror_t brcond__new(brcond_s** out) {
  brcond_s* c = (brcond_s*)calloc(1, sizeof(*c));
  if (c == NULL) return BRERR_NOMEM;
  if (init_monotonic_cond(&c->cond) != 0) {
    free(c);
    return BRERR_NOMEM;
  }
  *out = c;
  return BRERR_NONE;
}

brcond_s* brcond__make(const char* what) {
  brcond_s* c = NULL;
  if (brcond__new(&c) != BRERR_NONE) abort_unmade("condition", what);
  return c;
}

void brcond__signal(brcond_s* c) {
  pthread_cond_signal(&c->cond);
}

void brcond__broadcast(brcond_s* c) {
  pthread_cond_broadcast(&c->cond);
}

// The wait lets the mutex go and takes it back: so does its holder record.
void brcond__wait(brcond_s* c, brmutex_s* m) {
  // Callers must hold m and recheck their condition afterwards, since a wait can also end without
  // a signal.
  note_released(m);
  pthread_cond_wait(&c->cond, &m->mutex);
  note_held(m);
}

brerror_t brcond__timedwait(brcond_s* c, brmutex_s* m, int ms) {
  // A negative ms waits without limit, while 0 sets a deadline of now.
  if (ms < 0) {
    brcond__wait(c, m);
    return BRERR_NONE;
  }
  const struct timespec deadline = deadline_after(ms);
  note_released(m);
  const int rc = pthread_cond_timedwait(&c->cond, &m->mutex, &deadline);
  // pthread_cond_timedwait retakes the mutex on a timeout too, so the holder is restored before rc
  // is examined.
  note_held(m);
  if (rc == 0) return BRERR_NONE;
  return rc == ETIMEDOUT ? BRERR_TRYAGAIN : BRERR_UNSPECIFIED;
}

void brcond__destroy(brcond_s* c) {
  pthread_cond_destroy(&c->cond);
  free(c);
}

// --- semaphores --------------------------------------------------------------

brerror_t brsemaphore__new(brsemaphore_s** out, int initial) {
  brsemaphore_s* s = (brsemaphore_s*)calloc(1, sizeof(*s));
  if (s == NULL) return BRERR_UNSPECIFIED;
  if (pthread_mutex_init(&s->mutex, NULL) != 0) {
    free(s);
    return BRERR_UNSPECIFIED;
  }
  if (init_monotonic_cond(&s->cond) != 0) {
    pthread_mutex_destroy(&s->mutex);
    free(s);
    return BRERR_UNSPECIFIED;
  }
  s->count = initial;
  *out = s;
  return BRERR_NONE;
}

void brsemaphore__down(brsemaphore_s* s) {
  // Without a deadline the wait ends only with a count taken.
  brerror__discard(brsemaphore__timeddown(s, -1));
}

// Never waits for a count: BRERR_UNSPECIFIED means none was available.
brerror_t brsemaphore__trydown(brsemaphore_s* s) {
  pthread_mutex_lock(&s->mutex);
  brerror_t rc = BRERR_UNSPECIFIED;
  if (s->count > 0) {
    s->count--;
    rc = BRERR_NONE;
  }
  pthread_mutex_unlock(&s->mutex);
  return rc;
}

brerror_t brsemaphore__timeddown(brsemaphore_s* s, int ms) {
  pthread_mutex_lock(&s->mutex);
  // One deadline for the whole wait: spurious and stolen wake-ups must not
  // extend it.
  const struct timespec deadline = deadline_after(ms < 0 ? 0 : ms);
  // A negative initial count works as a debt: starting at -1, two ups are needed (0, then 1)
  // before one down gets through.
  while (s->count <= 0) {
    // A timeout counts as failure only if the count is still not positive; an up that arrives just
    // at the deadline is taken.
    if (ms < 0) {
      pthread_cond_wait(&s->cond, &s->mutex);
    } else if (pthread_cond_timedwait(&s->cond, &s->mutex, &deadline) == ETIMEDOUT &&
               s->count <= 0) {
      pthread_mutex_unlock(&s->mutex);
      return BRERR_UNSPECIFIED;
    }
  }
  s->count--;
  pthread_mutex_unlock(&s->mutex);
  return BRERR_NONE;
}

void brsemaphore__up(brsemaphore_s* s) {
  pthread_mutex_lock(&s->mutex);
  s->count++;
  // Wakes every waiter; those that find the count already taken go back to waiting under their
  // original deadline.
  pthread_cond_broadcast(&s->cond);
  pthread_mutex_unlock(&s->mutex);
}

void brsemaphore__destroy(brsemaphore_s* s) {
  // No thread may still be waiting on or using the semaphore when it is destroyed.
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mutex);
  free(s);
}

// --- reader/writer locks -------------------------------------------------------

brerror_t brrwlock__new(brrwlock_s** out) {
  brrwlock_s* l = (brrwlock_s*)calloc(1, sizeof(*l));
  if (l == NULL) return BRERR_UNSPECIFIED;
  if (pthread_rwlock_init(&l->lock, NULL) != 0) {
    free(l);
    return BRERR_UNSPECIFIED;
  }
  *out = l;
  return BRERR_NONE;
}

// As with brmutex__make, failure aborts instead of returning NULL; what only names the lock in the
// log line.
brrwlock_s* brrwlock__make(const char* what) {
  brrwlock_s* l = NULL;
  if (brrwlock__new(&l) != BRERR_NONE) abort_unmade("reader/writer lock", what);
  return l;
}

BR_NO_LOCK_ANALYSIS void brrwlock__rdlock(brrwlock_s* l) {
  pthread_rwlock_rdlock(&l->lock);
}

BR_NO_LOCK_ANALYSIS void brrwlock__wrlock(brrwlock_s* l) {
  pthread_rwlock_wrlock(&l->lock);
}

// Releases either a read or a write hold; the pthread lock knows which one the caller has.
BR_NO_LOCK_ANALYSIS void brrwlock__unlock(brrwlock_s* l) {
  pthread_rwlock_unlock(&l->lock);
}

void brrwlock__destroy(brrwlock_s* l) {
  pthread_rwlock_destroy(&l->lock);
  free(l);
}
