// brevent: the event manager (brem_s), a single-threaded reactor.
//
// The thread that creates a manager is the only one that runs its loop: it
// waits in poll for socket readiness and for the earliest timer and calls
// the callbacks of the events that fire.  Any thread may register, change or
// remove events; a thread other than the loop's queues the request on a
// locked pending list and wakes the loop through a break socket (a UDP
// socket bound to 127.0.0.1).  Every event is a record from a pool fixed
// when the manager is made, and so are the tree nodes: the reactor
// allocates nothing per event.  The manager's lock is never held while a
// callback or a destroy callback runs.
#ifndef BREVENT_H
#define BREVENT_H

#include <stdint.h>

#include "brerror.h"
#include "brlist.h"
#include "brrbtree.h"
#include "brsocket.h"
#include "brthread.h"

typedef int32_t brint_t;
typedef uint32_t bruint_t;
typedef void* brpointer_t;

typedef int32_t brevent_type_t;
enum {
  BREVENT_TYPE_TIMER = 1,   // also the type of every timeout call
  BREVENT_TYPE_SOCKET = 2,  // value is the socket descriptor
  BREVENT_TYPE_VALUE = 3,   // carries a 32-bit value; fires only by its timeout
};

// Interest and fired bits (0x0001..0x0800), then the event's own state bits
// (0x1000..0x8000), which callers never pass.
enum {
  BREVENT_FLAG_READ = 0x0001,
  BREVENT_FLAG_WRITE = 0x0002,
  BREVENT_FLAG_TIMEOUT = 0x0004,
  BREVENT_FLAG_READHANGUP = 0x0100,  // never reported by the poll handler
  BREVENT_FLAG_PRIORITY = 0x0200,
  BREVENT_FLAG_HANGUP = 0x0400,
  BREVENT_FLAG_ERROR = 0x0800,
  BREVENT_STATE_ACTIVE = 0x1000,
  BREVENT_STATE_PENDADD = 0x2000,
  BREVENT_STATE_PENDREMOVE = 0x4000,
  BREVENT_STATE_PENDUPDATE = 0x8000,
};
#define BREVENT_FLAGS_ALWAYS 0x0f00u  // delivered whatever the interest
#define BREVENT_STATE_MASK 0xf000u

// Flags of brem__removeEvent.
enum {
  BREVENT_REMOVE_CLOSE = 0x1,  // close the event's socket when it is removed
  BREVENT_REMOVE_WAIT = 0x2,   // another thread blocks until the loop removed it
};

struct brevent_s;
struct brem_s;
typedef brevent_s brevent_t;

// Socket readiness: (ev, BREVENT_TYPE_SOCKET, fired bits, 0, NULL).  An
// expired timeout: (ev, BREVENT_TYPE_TIMER, BREVENT_FLAG_TIMEOUT, 0, pointer
// to the loop's int64_t tick).  The result is ignored.
typedef brint_t (*brevent_callback_t)(brevent_t* ev, brevent_type_t type, bruint_t fired,
                                      bruint_t reserved, void* now);
// Called once with the event's data after its removal, never under the lock.
typedef void (*brevent_destroy_t)(void* data);

struct brevent_stats_s {
  uint32_t nfired;
  int64_t lastend;  // tick at which the last callback ended
  int64_t gapsum;   // gaps between the end of one callback and the next start
  int32_t gapmax;
  int32_t gapmin;
  int64_t durationsum;  // callback durations
  int32_t durationmax;
  int32_t durationmin;
};

// Callbacks read the leading fields (type to name) directly.
struct brevent_s {
  brevent_type_t type;
  uint32_t flags;
  int32_t timeout;  // ms; counts only with BREVENT_FLAG_TIMEOUT (always on for timers); < 0 none
  intptr_t value;   // socket descriptor, or the 32-bit value of a value event
  brevent_callback_t callback;
  brpointer_t data;
  brevent_destroy_t destroy;
  char name[32];
  brevent_stats_s stats;
  brem_s* owner;  // kept when the record returns to the pool
  int64_t due;      // tick at which the timeout expires next
  int64_t timekey;  // the due tick the event sits under in the time tree; 0 = not there
  uint32_t pendflags;
  int32_t pendtimeout;  // -1 when none
  uint32_t rmflags;
  int32_t refcount;          // atomic
  brlist__node_s node;       // the one link: free, pending add/update or pending remove list
  brcond_s* rmwaiter;        // what a BREVENT_REMOVE_WAIT caller waits on
  brrbtree__node_s* timenode;  // this event's nodes in the trees, while it is in them
  brrbtree__node_s* socknode;
  // Events due at one tick share a time-tree node: a ring in due order whose
  // head is the node's data (and lends the node its key).
  brevent_s* timenext;
  brevent_s* timeprev;
};

// The readiness mechanism behind a manager.
struct bremlow_handler_s {
  const char* name;
  brerror_t (*init)(brem_s* em);
  brerror_t (*deinit)(brem_s* em);
  brerror_t (*addEvent)(brem_s* em, brevent_t* ev);
  brerror_t (*removeEvent)(brem_s* em, brevent_t* ev, unsigned rmflags);
  brerror_t (*updateEvent)(brem_s* em, brevent_t* ev);
  brerror_t (*dispatch)(brem_s* em, int reserved, int timeout_ms);
  brerror_t (*brk)(brem_s* em);
};

// NULL-terminated; holds the one handler "generic" (poll and a UDP break socket).
extern const bremlow_handler_s* const g_brevent__lowhandlers[];
extern const bremlow_handler_s g_bremlow__generic;

struct brem_s {
  int32_t exitflag;  // written without the lock (also from signal handlers)
  int32_t exitcode;
  int32_t signalling;  // brem__signalExit calls still inside; destroy waits for 0
  int32_t dispatching;  // atomic: non-zero while brem__dispatch runs
  brthread_s* owner;    // the thread that created the manager and alone runs it
  brmutex_s* mutex;     // guards the trees, the lists and every event's state bits
  brrbtree_s socktree BR_GUARDED_BY(mutex);  // by descriptor, unsigned
  brrbtree_s timetree BR_GUARDED_BY(mutex);  // by due tick, signed; equal ticks in insertion order
  brlist_s* freelist;
  brlist_s* pendadd;     // pending adds and updates
  brlist_s* pendremove;  // pending removals
  int32_t maxevents;
  brevent_s* events;
  brrbtree__node_s* nodes;  // 2 x maxevents, shared by both trees
  brrbtree__node_allocator_s nodealloc;
  const bremlow_handler_s* low;
  void* lowstate;
  pthread_t ownerid;
  // The time-tree node last given an event: the latest of the nodes with its
  // key, so an event due at the same tick joins its ring without a descent.
  brrbtree__node_s* timetail BR_GUARDED_BY(mutex);
  int64_t (*ticks)(void* ctx);  // the clock (brthread__getticks unless set)
  void* tickctx;
  // Within a pass the end tick of one callback is the start tick of the
  // next, so the clock is read once per callback; valid only while marked.
  int64_t mark;
  int32_t marked;
};

// The clock a manager reads, in milliseconds.
typedef int64_t (*brem_ticks_t)(void* ctx);

// A manager owned by the calling thread with a pool of maxevents events.
// lowname picks a low handler by name; an unknown name or NULL gives
// "generic" silently.  Returns 0, BRERR_INVAL for maxevents < 1,
// BRERR_NOMEM when the pools, the lock or the poll set cannot be allocated,
// or the low handler's init error (BRERR_IO when no break socket can be
// bound to 127.0.0.1); nothing is kept on failure.
BR_MUST_CHECK brerror_t brem__new(brem_s** out, int maxevents);
BR_MUST_CHECK brerror_t brem__newex(brem_s** out, int maxevents, const char* lowname);
// Calls the destroy callback of every event queued for removal, then frees
// everything; events still registered are dropped without callbacks (their
// sockets stay open).  Owner thread, after its loop has ended.  Returns 0.
BR_MUST_CHECK brerror_t brem__destroy(brem_s* em);
// Makes the manager read ticks(ctx) instead of the monotonic tick (NULL
// restores it): due times, the tick handed to timer callbacks and the
// statistics all come from it, so tests can drive time.  The wait in poll is
// still real time.  Owner thread, between passes.  Returns 0.
BR_MUST_CHECK brerror_t brem__setTickSource(brem_s* em, brem_ticks_t ticks, void* ctx);
// The manager's clock now (its tick source, else the monotonic tick), in
// milliseconds; any thread.
int64_t brem__getTicks(brem_s* em);
// Runs passes until brem__signalExit; returns its code.  A manager's loop
// runs once: the exit flag is never cleared.
BR_MUST_CHECK brerror_t brem__loop(brem_s* em);
// One pass: pending adds and updates, a wait of at most timeout_ms (-1 no
// limit) cut short by the earliest timer, socket callbacks, due timers,
// pending removals.  Returns the number of callbacks called, or the poll
// error.  Owner thread only (another thread aborts the process).
BR_MUST_CHECK brerror_t brem__dispatch(brem_s* em, int reserved, int timeout_ms);
// For a loop that serves the manager from outside (the desktop's main loop
// runs brem__dispatch with timeout 0 whenever this asks for a pass): copies
// the descriptors a pass polls, with their interest bits (poll values), into
// fds, the break socket first, and *nfds their number; *wait_ms is 0 when
// adds, updates or removals wait for a pass, else the time to the earliest
// timer (-1 none).  Owner thread only (another thread aborts the process).
// Returns 0; BRERR_NOSPACE when cap is too small (*nfds then holds the
// number needed, fds and *wait_ms untouched); BRERR_NOTIMPL for a low
// handler other than "generic".
BR_MUST_CHECK brerror_t brem__pollSet(brem_s* em, brpollfd_s* fds, int cap, int* nfds, int* wait_ms);
// Ends the loop with code; any thread, also a signal handler.  The loop may
// end and its owner destroy the manager while this call still wakes it:
// brem__destroy waits until the call has returned.  Returns 0, or the break
// socket's send error (logged) when the loop could not be woken: the exit
// flag is set all the same, and a loop that is not waiting sees it.
BR_MUST_CHECK brerror_t brem__signalExit(brem_s* em, int code);
// Reserved; calling it is a broken invariant.
BR_MUST_CHECK brerror_t brem__signalMessage(brem_s* em);

// Registers an event; any thread.  Timers need timeout >= 0; a socket or
// value event with a positive timeout needs BREVENT_FLAG_TIMEOUT and with a
// negative one must not have it.  It becomes active at the start of the
// next pass; a socket the poll set cannot take then (full) is logged and
// its event removed as if by brem__removeEvent (the destroy callback runs,
// a later removal gives BRERR_NOENT).  Returns 0 (with a reference for the
// caller in *out when out is given; drop it with brevent__dnref after
// removing the event), BRERR_INVAL for a bad type, flags or timeout,
// BRERR_NOSPACE when the pool is empty.
BR_MUST_CHECK brerror_t brem__newEventNRemove(brem_s* em, brevent_t** out, const char* name, brevent_type_t type,
                                unsigned flags, int timeout_ms, brpointer_t value,
                                brevent_callback_t cb, brpointer_t data, brevent_destroy_t destroy);
BR_MUST_CHECK brerror_t brem__newEvent(brem_s* em, brevent_t** out, const char* name, brevent_type_t type,
                         unsigned flags, int timeout_ms, brpointer_t value, brevent_callback_t cb,
                         brpointer_t data);
// New interest flags and timeout; any thread (queued from others, at once on
// the owner).  Unchanged flags and timeout do nothing.  A timeout that was
// off (no BREVENT_FLAG_TIMEOUT, or below 0) and is turned on counts from the
// update; one that stays on keeps its due time.  Updating an event that
// is still pending add, removal or update is a broken invariant.  Returns 0 or
// the low handler's error (BRERR_NOSPACE when the poll set is full), which leaves the
// event's flags and timeout as they were.  A queued update the low handler
// refuses is logged and leaves the event as it was.
BR_MUST_CHECK brerror_t brem__updateEvent(brevent_t* ev, unsigned flags, int timeout_ms);
// Removes the event; any thread.  On the owner it takes effect at once;
// otherwise at the next pass, and BREVENT_REMOVE_WAIT blocks until then.
// BREVENT_REMOVE_CLOSE closes its socket.  The destroy callback runs exactly
// once.  Returns 0, BRERR_NOENT when the event is neither pending nor
// active, or BRERR_NOMEM (nothing changed) when a waiting removal gets no
// condition to wait on.
BR_MUST_CHECK brerror_t brem__removeEvent(brevent_t* ev, unsigned rmflags);
// Takes one more reference on the event's record; 0.
BR_MUST_CHECK brerror_t brevent__upref(brevent_t* ev);
void brevent__dnref(brevent_t* ev);

#endif
