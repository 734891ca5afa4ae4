// brthread: named threads with a fixed stack, thread-local slots, mutexes,
// conditions, semaphores and reader/writer locks with millisecond time-outs,
// atomic counters, the monotonic tick and the wall clock.
//
// Every thread has a record (brthread_s), also threads the library did not
// start: those get one on their first call that needs it, kept for the life of
// the process.  Timed waits run on the monotonic clock, so stepping the wall
// clock neither shortens nor stretches them.
//
// Making a lock.  brmutex__new*, brcond__new, brsemaphore__new and
// brrwlock__new fail only when memory or the OS's lock objects run out, and
// then leave *out untouched.  The one way to meet that: the initialiser that
// makes the lock (a factory, an init method, a start function) returns the
// error, undoes what it made and the object is not used.  Only where nothing
// can carry an error back (a C++ constructor, a once-only initialiser) is the
// lock made with brmutex__make / brcond__make / brrwlock__make, which end the
// process through the abort path naming the lock: a process that cannot make
// a 64-byte lock cannot go on, and a NULL lock would only crash later,
// further from the cause.  Tests check each creation (ASSERT_EQ ... BRERR_NONE).
// A lock inside another object's storage (brmutex__init) cannot fail.
//
// Mutex names say what the mutex guards ("brtp:queue", "zvtcpserver:clients"),
// at most 31 characters: they show in the abort text of a broken lock rule.
//
// Lock rules are checked in debug builds (NDEBUG not defined): every mutex
// remembers the thread that holds it, and a function whose name ends in
// Locked (or _locked) starts with brmutex__assertHeld on the mutex its caller
// must hold.  Release builds keep no owner and the check compiles to nothing.
//
// Clang also checks the rules at compile time (-Wthread-safety, the "locks"
// stage of the tests): a field says which mutex guards it (BR_GUARDED_BY), a
// function what it needs held (BR_REQUIRES) or must not hold (BR_EXCLUDES), and
// a read or write without the lock does not build.  The attributes vanish for
// other compilers.  brmutex__assertHeld counts as holding the lock from there
// on, which is how a *Locked function reached through a pointer the analysis
// cannot follow states its rule.  New code takes a mutex with BRLockGuard,
// which cannot miss the unlock on an early return.
#ifndef BRTHREAD_H
#define BRTHREAD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "brerror.h"

#if defined(__clang__)
#define BR_LOCK_ATTR(x) __attribute__((x))
#else
#define BR_LOCK_ATTR(x)
#endif
#define BR_CAPABILITY(name) BR_LOCK_ATTR(capability(name))
#define BR_SCOPED_CAPABILITY BR_LOCK_ATTR(scoped_lockable)
#define BR_GUARDED_BY(m) BR_LOCK_ATTR(guarded_by(m))
#define BR_PT_GUARDED_BY(m) BR_LOCK_ATTR(pt_guarded_by(m))
#define BR_REQUIRES(...) BR_LOCK_ATTR(requires_capability(__VA_ARGS__))
#define BR_REQUIRES_SHARED(...) BR_LOCK_ATTR(requires_shared_capability(__VA_ARGS__))
#define BR_EXCLUDES(...) BR_LOCK_ATTR(locks_excluded(__VA_ARGS__))
#define BR_ACQUIRE(...) BR_LOCK_ATTR(acquire_capability(__VA_ARGS__))
#define BR_ACQUIRE_SHARED(...) BR_LOCK_ATTR(acquire_shared_capability(__VA_ARGS__))
#define BR_RELEASE(...) BR_LOCK_ATTR(release_capability(__VA_ARGS__))
#define BR_RELEASE_SHARED(...) BR_LOCK_ATTR(release_shared_capability(__VA_ARGS__))
#define BR_RELEASE_GENERIC(...) BR_LOCK_ATTR(release_generic_capability(__VA_ARGS__))
#define BR_TRY_ACQUIRE(...) BR_LOCK_ATTR(try_acquire_capability(__VA_ARGS__))
#define BR_ASSERT_HELD(m) BR_LOCK_ATTR(assert_capability(m))
#define BR_RETURNS_CAPABILITY(m) BR_LOCK_ATTR(lock_returned(m))
// For the few functions whose locking the analysis cannot follow (a lock
// taken in one call and given back in another); each says why.
#define BR_NO_LOCK_ANALYSIS BR_LOCK_ATTR(no_thread_safety_analysis)

#ifndef BRTHREAD_STACK_SIZE
#define BRTHREAD_STACK_SIZE 65536
#endif

#define BRTHREAD_NAME_MAX 31
#define BRTLS_MAX_SLOTS 31

typedef int64_t brtime_t;
typedef void* (*brthread_func_t)(void* arg);
typedef void (*brthread_cleanup_t)(void* arg);

struct brthread_s {
  pthread_t handle;          // zeroed once the thread is detached
  int running;               // 1 from creation until fn has returned
  brthread_func_t fn;
  void* arg;
  void* stack_addr;
  int stack_size;
  char name[BRTHREAD_NAME_MAX + 1];
  void* tls[BRTLS_MAX_SLOTS];
  brthread_cleanup_t cleanup;
  unsigned long tid;         // never filled: brthread__gettid reads 0
  // Private: who frees the record when fn returns (see brthread.cpp).
  int detached;
  int ended;
  int foreign;
};

struct brtls_s {
  int slot;
};

struct BR_CAPABILITY("mutex") brmutex_s {
  pthread_mutex_t mutex;
  char name[BRTHREAD_NAME_MAX + 1];
#ifndef NDEBUG
  const void* holder;  // the holding thread's token while locked, else NULL
#endif
};

struct brcond_s {
  pthread_cond_t cond;
};

struct brsemaphore_s {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int count;
};

struct BR_CAPABILITY("rwlock") brrwlock_s {
  pthread_rwlock_t lock;
};

// Shown by the diagnostics page; the lock operations do not count them.
extern int64_t g_brmutex_nlock;
extern int64_t g_brmutex_nwait;
extern int64_t g_brmutex_nlatent;
extern int64_t g_brmutex_nlatenthold;

// --- threads ---------------------------------------------------------------

// Starts a joinable thread running fn(arg) with a BRTHREAD_STACK_SIZE stack,
// named after the first 31 characters of name.  Returns 0 and the record in
// *out, or BRERR_UNSPECIFIED (nothing allocated, *out untouched) when the OS
// refuses.
BR_MUST_CHECK brerror_t brthread__new(brthread_s** out, brthread_func_t fn, void* arg, const char* name);
// Waits for the thread (unless detached), then frees the record;
// BRERR_UNSPECIFIED when the OS join fails (the record is then kept).
BR_MUST_CHECK brerror_t brthread__join(brthread_s* t);
BR_MUST_CHECK brerror_t brthread__destroy(brthread_s* t);
// Detaches the thread: the record then belongs to the thread, which frees it
// when its function returns.  Returns 0, or BRERR_UNSPECIFIED (nothing
// changed) when the OS refuses, as for a thread already detached.
BR_MUST_CHECK brerror_t brthread__detach(brthread_s* t);
// Sets the function the thread runs (with its argument) after fn returns;
// BRERR_HANDLED when one is already set.
BR_MUST_CHECK brerror_t brthread__set_cleanup_func(brthread_s* t, brthread_cleanup_t cleanup);
// The calling thread's record, created on first use for foreign threads
// (named after their OS handle in decimal).
brthread_s* brthread__current(void);
// Renames the calling thread's record; BRERR_NOMEM when a foreign thread's
// record cannot be made.
BR_MUST_CHECK brerror_t brthread__setname(const char* name);
const char* brthread__getname(brthread_s* t);
pthread_t brthread__getthreadid(brthread_s* t);
unsigned long brthread__gettid(brthread_s* t);
// The stack the thread runs on (NULL and 0 when the thread library did not
// say); 0.
BR_MUST_CHECK brerror_t brthread__getstack(brthread_s* t, void** addr, int* size);
void brthread__sleep(unsigned ms);

// Monotonic milliseconds (since boot): the clock of every time-out and timer.
int64_t brthread__getticks(void);
// The same clock as kept by the kernel's last timer tick: never ahead of
// brthread__getticks and usually a tick (a few ms) behind it, more when a
// busy machine delivers the tick late; read at a fraction of the cost, for
// loops that look at the time on every pass and budget in seconds.
int64_t brthread__getcoarseticks(void);
// Wall-clock milliseconds since 1970 UTC; -1 when the clock cannot be read.
brtime_t brthread__getnowtime(void);

// --- thread-local slots ----------------------------------------------------

// Hands out the next of 31 slots (never reused); BRERR_UNSPECIFIED when all
// are taken or no memory is left.
BR_MUST_CHECK brerror_t brtls__new(brtls_s** out, void (*destructor)(void*));
void* brtls__get(brtls_s* slot);
// Stores value; a non-NULL old value is first passed to the slot destructor.
// BRERR_NOMEM when a foreign thread's record cannot be made.
BR_MUST_CHECK brerror_t brtls__set(brtls_s* slot, void* value);
// Frees the handle only; values in threads stay, the number is not reused.
void brtls__destroy(brtls_s* slot);

// --- locks -------------------------------------------------------------------

// A mutex named name (NULL: ""); 0, or BRERR_NOMEM with *out untouched.
BR_MUST_CHECK brerror_t brmutex__new_named(brmutex_s** out, const char* name);
BR_MUST_CHECK brerror_t brmutex__new(brmutex_s** out);
// A mutex for a lock that threads meeting on it all the time hold for a few
// instructions each (a message queue): a thread that finds it held spins a
// little before it sleeps, since a sleep and its wake-up cost a system call
// each.  Where the platform has no such mutex, a plain one.  0; BRERR_NOMEM
// without memory.
BR_MUST_CHECK brerror_t brmutex__new_spinning(brmutex_s** out, const char* name);
// For a creator that cannot return an error (see the banner): the mutex, or
// the end of the process through the abort path, naming it.
brmutex_s* brmutex__make(const char* name);
void brmutex__lock(brmutex_s* m) BR_ACQUIRE(m);
void brmutex__unlock(brmutex_s* m) BR_RELEASE(m);
// 0 when acquired, BRERR_HANDLED when the mutex is held.
BR_MUST_CHECK brerror_t brmutex__trylock(brmutex_s* m) BR_TRY_ACQUIRE(BRERR_NONE, m);
void brmutex__destroy(brmutex_s* m);
// A mutex inside another object's storage (no allocation of its own): init
// before the first lock, fini once nothing holds it; never passed to
// brmutex__destroy.  Cannot fail.
void brmutex__init(brmutex_s* m, const char* name);
void brmutex__fini(brmutex_s* m);
// A broken lock rule ends the process: in debug builds, when the calling
// thread does not hold m, logs "mutex \"<name>\" is not held by this thread"
// under "THREAD" and aborts through the abort path.  Release builds keep no
// owner: nothing is checked and nothing is paid.
#ifndef NDEBUG
void brmutex__assertHeld(const brmutex_s* m) BR_ASSERT_HELD(m);
#else
static inline void brmutex__assertHeld(const brmutex_s* m) BR_ASSERT_HELD(m) {
  (void)m;
}
#endif

// A condition on the monotonic clock; 0, or BRERR_NOMEM (nothing kept,
// *out untouched) when its memory or the OS's condition cannot be had.
BR_MUST_CHECK brerror_t brcond__new(brcond_s** out);
// For a creator that cannot return an error: as brmutex__make.
brcond_s* brcond__make(const char* what);
void brcond__signal(brcond_s* c);
void brcond__broadcast(brcond_s* c);
void brcond__wait(brcond_s* c, brmutex_s* m) BR_REQUIRES(m);
// ms < 0 waits without limit.  0 when woken, BRERR_TRYAGAIN when the
// deadline passed, BRERR_UNSPECIFIED on any other OS error.
BR_MUST_CHECK brerror_t brcond__timedwait(brcond_s* c, brmutex_s* m, int ms) BR_REQUIRES(m);
void brcond__destroy(brcond_s* c);

// BRERR_UNSPECIFIED (nothing allocated, *out untouched) when the memory or
// the OS objects cannot be made.
BR_MUST_CHECK brerror_t brsemaphore__new(brsemaphore_s** out, int initial);
void brsemaphore__down(brsemaphore_s* s);
// BRERR_UNSPECIFIED when the count is not positive.
BR_MUST_CHECK brerror_t brsemaphore__trydown(brsemaphore_s* s);
// ms < 0 behaves as down; BRERR_UNSPECIFIED when the deadline passes.
BR_MUST_CHECK brerror_t brsemaphore__timeddown(brsemaphore_s* s, int ms);
void brsemaphore__up(brsemaphore_s* s);
void brsemaphore__destroy(brsemaphore_s* s);

// BRERR_UNSPECIFIED (nothing allocated, *out untouched) when the memory or
// the OS lock cannot be had.
BR_MUST_CHECK brerror_t brrwlock__new(brrwlock_s** out);
// For a creator that cannot return an error: as brmutex__make.
brrwlock_s* brrwlock__make(const char* what);
void brrwlock__rdlock(brrwlock_s* l) BR_ACQUIRE_SHARED(l);
void brrwlock__wrlock(brrwlock_s* l) BR_ACQUIRE(l);
void brrwlock__unlock(brrwlock_s* l) BR_RELEASE_GENERIC(l);
void brrwlock__destroy(brrwlock_s* l);

// --- atomics: each returns the NEW value ---------------------------------------

static inline int brthread__xchg_add(int* p, int n) { return __atomic_fetch_add(p, n, __ATOMIC_SEQ_CST) + n; }
static inline int64_t brthread__xchg_add64(int64_t* p, int64_t n) {
  return __atomic_fetch_add(p, n, __ATOMIC_SEQ_CST) + n;
}
static inline int brthread__atomicinc(int* p) { return brthread__xchg_add(p, 1); }
static inline int brthread__atomicdec(int* p) { return brthread__xchg_add(p, -1); }
static inline int brthread__atomicincby(int* p, int n) { return brthread__xchg_add(p, n); }
static inline int64_t brthread__atomicinc64(int64_t* p) { return brthread__xchg_add64(p, 1); }
static inline int64_t brthread__atomicdec64(int64_t* p) { return brthread__xchg_add64(p, -1); }
static inline int64_t brthread__atomicincby64(int64_t* p, int64_t n) { return brthread__xchg_add64(p, n); }

// --- scoped lock ---------------------------------------------------------------

#ifdef __cplusplus
// Holds m from here to the end of the scope, every exit included.
//   { BRLockGuard hold(m_mutex); if (m_closed) return BRERR_HANDLED; ... }
class BR_SCOPED_CAPABILITY BRLockGuard {
 public:
  explicit BRLockGuard(brmutex_s* m) BR_ACQUIRE(m) : m_mutex(m) { brmutex__lock(m); }
  ~BRLockGuard() BR_RELEASE() { brmutex__unlock(m_mutex); }
  BRLockGuard(const BRLockGuard&) = delete;
  BRLockGuard& operator=(const BRLockGuard&) = delete;

 private:
  brmutex_s* m_mutex;
};
#endif

#endif
