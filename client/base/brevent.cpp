#include "brevent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "brht.h"
#include "brlog.h"

namespace {

const char kDomain[] = "BREVENT";
const char kGenDomain[] = "EVGEN";
const char kPollDomain[] = "EVPOLL";
const int kDestroyStack = 256;

#define EVFMT "[%p][%s] -- %d 0x%x %d %lld"
#define EVARGS(ev, fl) (void*)(ev), (ev)->name, (ev)->type, (unsigned)(fl), (ev)->timeout, (long long)(ev)->value
#define PENDARGS(ev) (ev)->pendflags, (ev)->pendtimeout

// A broken invariant: the line under "BREVENT", then the abort path.
#define EVABORT(...)                                      \
  do {                                                    \
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, __VA_ARGS__);  \
    brabort_f(__func__, __LINE__);                        \
  } while (0)

struct DestroyCall {
  brevent_destroy_t fn;
  void* data;
};

bool is_owner(const brem_s* em) { return pthread_equal(pthread_self(), em->ownerid) != 0; }

bool is_timed(brevent_type_t type, uint32_t flags, int32_t timeout) {
  return timeout >= 0 && (type == BREVENT_TYPE_TIMER || (flags & BREVENT_FLAG_TIMEOUT));
}

int refcount(const brevent_s* ev) { return __atomic_load_n(&ev->refcount, __ATOMIC_SEQ_CST); }

// --- the event lists: each event carries its own list node ---------------------

brlist__node_s* list_alloc(const brlist__node_allocator_s*, void* data);
void list_dealloc(const brlist__node_allocator_s*, brlist__node_s* node);

}  // namespace

// Hands out the event's own node, so the lists never allocate and an event
// sits on at most one of them.
const brlist__node_allocator_s g_lallocator = {list_alloc, list_dealloc, {NULL, NULL}};

brlist__node_s* brem__alloc_list_node(const brlist__node_allocator_s* a, void* data);
void brem__dealloc_list_node(const brlist__node_allocator_s* a, brlist__node_s* node);

namespace {

brlist__node_s* list_alloc(const brlist__node_allocator_s* a, void* data) {
  return brem__alloc_list_node(a, data);
}

void list_dealloc(const brlist__node_allocator_s* a, brlist__node_s* node) {
  brem__dealloc_list_node(a, node);
}

const char* location(const brevent_s* ev) {
  bool sock = ev->socknode != NULL;
  bool time = ev->timekey != 0;
  if (sock && time) return "SOCKET & TIME TREE";
  if (sock) return "SOCKET TREE";
  if (time) return "TIME TREE";
  if (ev->node.data == NULL) return "ORPHANED?";
  if (ev->flags & BREVENT_STATE_PENDUPDATE) return "PENDUPDATE LIST";
  if (ev->flags & BREVENT_STATE_PENDADD) return "PENDADD LIST";
  if (ev->flags & BREVENT_STATE_PENDREMOVE) return "PENDREMOVE LIST";
  return "EMPTY LIST";
}

// --- references --------------------------------------------------------------------

void sanity_check(brevent_s* ev) {
  if (ev->flags & BREVENT_STATE_PENDUPDATE)
    EVABORT("**** BAD DESTROY -- STILL PENDING UPDATE " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags),
            PENDARGS(ev), refcount(ev));
  if (ev->flags & BREVENT_STATE_PENDADD)
    EVABORT("**** BAD DESTROY -- STILL PENDING ADD " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags),
            PENDARGS(ev), refcount(ev));
  if (ev->flags & BREVENT_STATE_PENDREMOVE)
    EVABORT("**** BAD DESTROY -- STILL PENDING REMOVE " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags),
            PENDARGS(ev), refcount(ev));
  if (ev->node.data != NULL)
    EVABORT("**** BAD LIST DESTROY EVENT " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags), PENDARGS(ev),
            refcount(ev));
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Destroying event " EVFMT "\n", EVARGS(ev, ev->flags));
}

// The last reference: the record goes back to the pool (mutex held).
void release_locked(brevent_s* ev) {
  brem_s* em = ev->owner;
  brmutex__assertHeld(em->mutex);
  sanity_check(ev);
  memset(ev, 0, sizeof(*ev));
  ev->owner = em;
  ev->pendtimeout = -1;
  // Every list hands out the event's own node: the append cannot fail.
  brerror__discard(brlist__append(em->freelist, ev));
}

void upref(brevent_s* ev) { __atomic_add_fetch(&ev->refcount, 1, __ATOMIC_SEQ_CST); }

void dnref_locked(brevent_s* ev) {
  brmutex__assertHeld(ev->owner->mutex);
  if (__atomic_sub_fetch(&ev->refcount, 1, __ATOMIC_SEQ_CST) == 0) release_locked(ev);
}

void lock(brem_s* em) BR_ACQUIRE(em->mutex) {
  brmutex__lock(em->mutex);
}
int64_t ticks(brem_s* em) { return em->ticks(em->tickctx); }
int64_t monotonic_ticks(void*) { return brthread__getticks(); }
void unlock(brem_s* em) BR_RELEASE(em->mutex) {
  brmutex__unlock(em->mutex);
}

// --- trees ---------------------------------------------------------------------------

// A burst of events due at one tick (a pass arming many timers) appends to
// the ring of the node last used instead of descending past every equal key.
// A new node goes after all nodes of equal key, so tree order then ring
// order is registration order.  The caller accounts for the tree's
// reference.
void time_link(brem_s* em, brevent_s* ev, int64_t due) BR_REQUIRES(em->mutex) {
  ev->timekey = due;
  brrbtree__node_s* node = em->timetail;
  if (node != NULL && *(const int64_t*)node->key == due) {
    brevent_s* head = (brevent_s*)node->data;
    brevent_s* tail = head->timeprev;
    ev->timeprev = tail;
    ev->timenext = head;
    tail->timenext = ev;
    head->timeprev = ev;
  } else {
    node = brrbtree__insert(&em->timetree, &ev->timekey, ev);
    BRASSERT(node != NULL);  // the node pool holds two nodes per event
    ev->timenext = ev;
    ev->timeprev = ev;
    em->timetail = node;
  }
  ev->timenode = node;
}

void time_insert(brem_s* em, brevent_s* ev, int64_t due) BR_REQUIRES(em->mutex) {
  time_link(em, ev, due);
  upref(ev);
}

// Takes the event out of the time tree; false when it was not there.
bool time_remove(brem_s* em, brevent_s* ev) BR_REQUIRES(em->mutex) {
  brrbtree__node_s* node = ev->timenode;
  if (ev->timekey == 0 || node == NULL) return false;
  if (ev->timenext == ev) {
    if (em->timetail == node) em->timetail = NULL;
    brerror__discard(brrbtree__remove(&em->timetree, node));  // always 0
  } else {
    ev->timeprev->timenext = ev->timenext;
    ev->timenext->timeprev = ev->timeprev;
    if (node->data == ev) {
      // The node's key lives in its head: hand both to the next in line.
      node->data = ev->timenext;
      node->key = &ev->timenext->timekey;
    }
  }
  ev->timenext = NULL;
  ev->timeprev = NULL;
  ev->timenode = NULL;
  ev->timekey = 0;
  return true;
}

void wake_remove_waiter(brevent_s* ev) {
  if (ev->rmwaiter == NULL) return;
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "(-) Notify remove waiter [%p]\n", (void*)ev->rmwaiter);
  brcond__broadcast(ev->rmwaiter);
  ev->rmwaiter = NULL;
}

// Removes an active event from the trees and the poll set (mutex held).
// Returns how many tree references the caller must drop once it is done with
// the record: they keep it alive until then, so no extra one is taken.
int remove_internal(brem_s* em, brevent_s* ev, unsigned rmflags) {
  brmutex__assertHeld(em->mutex);
  int drops = 0;
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "---- Removing pending event " EVFMT "\n", EVARGS(ev, ev->flags));
  ev->flags |= BREVENT_STATE_PENDREMOVE;
  ev->flags &= ~(BREVENT_STATE_ACTIVE | BREVENT_STATE_PENDADD);
  if (ev->timekey != 0) {
    if (time_remove(em, ev))
      drops++;
    else
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "**** DESTROY -- TNODE NOT PRESENT " EVFMT " -- 0x%x %d -- %d\n",
              EVARGS(ev, ev->flags), PENDARGS(ev), refcount(ev));
  }
  if (ev->type == BREVENT_TYPE_SOCKET) {
    if (ev->value == -1)
      EVABORT("**** BAD DESTROY -- SOCKET CLOSE TOO SOON " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags),
              PENDARGS(ev), refcount(ev));
    // An entry already out of the poll set (its socket reported closed) is
    // what the removal wants.
    brerror__discard(em->low->removeEvent(em, ev, rmflags));
    if (rmflags & BREVENT_REMOVE_CLOSE) {
      brerror__discard(brsocket_close((brsocket_t)ev->value));  // always 0
      __brlog(kDomain, BRLOG_SEVERITY_TRACE, "(-) Closed socket [%lld]\n", (long long)ev->value);
      ev->value = -1;
    }
    if (ev->socknode == NULL) EVABORT("**** BAD DESTROY -- SOCKET NOT IN TREE " EVFMT "\n", EVARGS(ev, ev->flags));
    brerror__discard(brrbtree__remove(&em->socktree, ev->socknode));  // always 0
    ev->socknode = NULL;
    wake_remove_waiter(ev);
    drops++;
  }
  // A waiter on a timer or a value event is woken once it left the time tree.
  wake_remove_waiter(ev);
  return drops;
}

void dnrefs_locked(brevent_s* ev, int n) {
  for (int i = 0; i < n; i++) dnref_locked(ev);
}

// Moves the event in the time tree from what its old flags and timeout
// asked for to what its current ones ask for (mutex held).  The time
// tree's reference stays in hand while the event is out of the tree: it goes
// back in with it, or is dropped once the record is no longer used.
void retime(brem_s* em, brevent_s* ev, uint32_t oldflags, int32_t oldtimeout) {
  brmutex__assertHeld(em->mutex);
  bool held = false;
  if (is_timed(ev->type, oldflags, oldtimeout)) {
    if (!time_remove(em, ev))
      EVABORT("**** BAD UPDATE -- TNODE NOT PRESENT " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags),
              PENDARGS(ev), refcount(ev));
    held = true;
  }
  if (is_timed(ev->type, ev->flags, ev->timeout)) {
    if (held) {
      time_link(em, ev, ev->due);
    } else {
      // A timeout turned back on counts from now: time spent without one
      // (a connection served on a worker) is no idle time.
      ev->due = ticks(em) + ev->timeout;
      time_insert(em, ev, ev->due);
    }
    held = false;
  }
  if (held) dnref_locked(ev);
}

// Applies the pending flags and timeout (mutex held).  The poll set is asked
// first: when it refuses, the event keeps its flags and timeout, so an event
// never claims an interest that is not polled.
BR_MUST_CHECK brerror_t update_internal(brem_s* em, brevent_s* ev) {
  brmutex__assertHeld(em->mutex);
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Updating event " EVFMT " -- 0x%x %d\n", EVARGS(ev, ev->flags),
          PENDARGS(ev));
  const uint32_t oldflags = ev->flags;
  const int32_t oldtimeout = ev->timeout;
  ev->flags = ev->pendflags;
  ev->timeout = ev->pendtimeout;
  ev->pendflags = 0;
  ev->pendtimeout = -1;
  if (ev->type == BREVENT_TYPE_SOCKET) {
    brerror_t r = em->low->updateEvent(em, ev);
    if (r != BRERR_NONE) {
      ev->flags = oldflags;
      ev->timeout = oldtimeout;
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "**** Update refused by the poll set: %d " EVFMT " (%s)\n", r,
              EVARGS(ev, ev->flags), brerror_tostring(r));
      return r;
    }
  }
  retime(em, ev, oldflags, oldtimeout);
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Updating event complete " EVFMT " -- 0x%x %d\n",
          EVARGS(ev, ev->flags), PENDARGS(ev));
  return BRERR_NONE;
}

// --- the pass ---------------------------------------------------------------------------

// Puts a new event in its trees; returns how many tree references it needs,
// or -1 when the poll set refused its socket (then it is in no tree).
int activate_add(brem_s* em, brevent_s* ev) BR_REQUIRES(em->mutex) {
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Handling pending add " EVFMT "\n", EVARGS(ev, ev->flags));
  if (ev->type == BREVENT_TYPE_SOCKET) {
    brerror_t r = em->low->addEvent(em, ev);
    if (r != BRERR_NONE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "**** Poll set refused event: %d " EVFMT " (%s)\n", r,
              EVARGS(ev, ev->flags), brerror_tostring(r));
      return -1;
    }
  }
  int refs = 0;
  if (is_timed(ev->type, ev->flags, ev->timeout)) {
    time_link(em, ev, ev->due);
    refs++;
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "  ++  Interested in time: %lld\n", (long long)ev->due);
  }
  if (ev->type == BREVENT_TYPE_SOCKET) {
    ev->socknode = brrbtree__insert(&em->socktree, (const void*)(uintptr_t)(uint32_t)ev->value, ev);
    BRASSERT(ev->socknode != NULL);
    refs++;
  }
  return refs;
}

// A queued update whose event is already active (mutex held).
void activate_update(brem_s* em, brevent_s* ev) {
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Handling pending update " EVFMT "\n", EVARGS(ev, ev->flags));
  ev->flags &= ~BREVENT_STATE_PENDUPDATE;
  // The caller that queued it has gone; the refusal is logged by the update.
  brerror__discard(update_internal(em, ev));
  dnref_locked(ev);  // the list's
}

// Ends events the poll set refused at activation: each still holds the
// list's reference, and they are chained through timenext (free while an
// event is in no tree).  Called without the mutex.
void drop_refused(brem_s* em, brevent_s* refused) {
  while (refused != NULL) {
    lock(em);
    brevent_s* ev = refused;
    refused = ev->timenext;
    ev->timenext = NULL;
    brevent_destroy_t fn = ev->destroy;
    void* data = ev->data;
    ev->destroy = NULL;
    unlock(em);
    if (fn != NULL) fn(data);
    lock(em);
    dnref_locked(ev);
    unlock(em);
  }
}

void activate_pending(brem_s* em, int64_t now) {
  brevent_s* refused = NULL;
  lock(em);
  brlist__node_s* node;
  while ((node = em->pendadd->first) != NULL) {
    brevent_s* ev = (brevent_s*)node->data;
    if (ev == NULL) EVABORT("**** BAD ADD EVENT [%p]\n", (void*)node);
    brerror__discard(brlist__removenode(em->pendadd, node));  // always 0
    ev->flags |= BREVENT_STATE_ACTIVE;
    ev->flags &= ~BREVENT_STATE_PENDADD;
    ev->stats.lastend = now;
    ev->due = now + ev->timeout;
    if (ev->flags & BREVENT_STATE_PENDUPDATE) {
      activate_update(em, ev);
      continue;
    }
    // The list's reference passes to the first tree.
    int refs = activate_add(em, ev);
    if (refs < 0) {
      ev->flags &= ~BREVENT_STATE_ACTIVE;
      ev->timenext = refused;
      refused = ev;
      continue;
    }
    if (refs == 0) dnref_locked(ev);
    for (int i = 1; i < refs; i++) upref(ev);
  }
  unlock(em);
  drop_refused(em, refused);
}

int wait_time(brem_s* em, int64_t now, int timeout_ms) {
  lock(em);
  brrbtree__node_s* first = brrbtree__first(&em->timetree);
  int64_t due = first != NULL ? *(const int64_t*)first->key : 0;
  unlock(em);
  if (first == NULL) return timeout_ms;
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "<--- Found at least one pending timer event: %lld\n", (long long)due);
  int64_t left = due > now ? due - now : 0;
  if (left > INT32_MAX) return timeout_ms;
  if (timeout_ms >= 0 && timeout_ms < left) return timeout_ms;
  return (int)left;
}

}  // namespace

brlist__node_s* brem__alloc_list_node(const brlist__node_allocator_s*, void* data) {
  brevent_s* ev = (brevent_s*)data;
  if (ev->node.data != NULL)
    EVABORT("**** BAD LIST ALLOC EVENT " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags), PENDARGS(ev),
            refcount(ev));
  ev->node.data = ev;
  return &ev->node;
}

void brem__dealloc_list_node(const brlist__node_allocator_s*, brlist__node_s* node) {
  memset(node, 0, sizeof(*node));
}

namespace {

// Calls the callback of one event, with the mutex held on entry and on
// return but released around the callback; 1 when it was delivered.
int fire_locked(brem_s* em, brevent_s* ev, brevent_type_t type, unsigned fired, void* now) BR_REQUIRES(em->mutex) {
  brmutex__assertHeld(em->mutex);
  uint32_t flags = ev->flags;
  unsigned wanted = fired & ((flags & (BREVENT_FLAG_READ | BREVENT_FLAG_WRITE | BREVENT_FLAG_TIMEOUT)) |
                             BREVENT_FLAGS_ALWAYS);
  bool deliver = (flags & BREVENT_STATE_ACTIVE) && !(flags & BREVENT_STATE_PENDREMOVE) && wanted != 0;
  if (!deliver) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "++++ Ignoring event [%p][%s] {%d 0x%x} -- %d 0x%x %d %lld -- %d -- %s\n",
            (void*)ev, ev->name, type, fired, ev->type, flags, ev->timeout, (long long)ev->value, refcount(ev),
            "not wanted");
    return 0;
  }
  upref(ev);
  unlock(em);
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Firing event [%p][%s] {%d 0x%x} -- %d 0x%x %d %lld\n", (void*)ev,
          ev->name, type, wanted, ev->type, flags, ev->timeout, (long long)ev->value);
  int64_t start = em->marked ? em->mark : ticks(em);
  ev->callback(ev, type, wanted, 0, now);
  int64_t end = ticks(em);
  em->mark = end;
  em->marked = 1;

  lock(em);
  brevent_stats_s* st = &ev->stats;
  int32_t gap = (int32_t)(start - st->lastend);
  int32_t took = (int32_t)(end - start);
  st->nfired++;
  st->gapsum += gap;
  if (gap > st->gapmax) st->gapmax = gap;
  if (gap < st->gapmin) st->gapmin = gap;
  st->durationsum += took;
  if (took > st->durationmax) st->durationmax = took;
  if (took < st->durationmin) st->durationmin = took;
  st->lastend = end;
  ev->due = end + ev->timeout;
  // Timers and idle timeouts repeat, counted from the end of this callback.
  if ((ev->flags & BREVENT_STATE_ACTIVE) && is_timed(ev->type, ev->flags, ev->timeout)) {
    if (!time_remove(em, ev))
      EVABORT("**** BAD FIRE -- TNODE NOT PRESENT " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags),
              PENDARGS(ev), refcount(ev));
    time_link(em, ev, ev->due);  // the tree keeps its reference across the move
  }
  dnref_locked(ev);
  return 1;
}

}  // namespace

BR_MUST_CHECK brerror_t brem__fire(brem_s* em, brevent_s* ev, brevent_type_t type, unsigned fired, void* now) {
  lock(em);
  int n = fire_locked(em, ev, type, fired, now);
  unlock(em);
  return n;
}

namespace {

int fire_due_timers(brem_s* em) {
  int count = 0;
  int64_t tick = em->marked ? em->mark : ticks(em);
  em->mark = tick;
  em->marked = 1;
  lock(em);
  for (;;) {
    brrbtree__node_s* first = brrbtree__first(&em->timetree);
    if (first == NULL || *(const int64_t*)first->key > tick) break;
    brevent_s* ev = (brevent_s*)first->data;
    if (ev->flags & BREVENT_STATE_PENDREMOVE) {
      time_remove(em, ev);
      dnref_locked(ev);
      continue;
    }
    int n = fire_locked(em, ev, BREVENT_TYPE_TIMER, BREVENT_FLAG_TIMEOUT, &tick);
    if (n == 0) break;  // a timed event that takes no timeout would spin here
    count += n;
  }
  unlock(em);
  return count;
}

void process_removals(brem_s* em) {
  lock(em);
  int n = em->pendremove->count;
  if (n == 0) {
    unlock(em);
    return;
  }
  DestroyCall stack[kDestroyStack];
  DestroyCall* calls = n <= kDestroyStack ? stack : (DestroyCall*)malloc(sizeof(DestroyCall) * (size_t)n);
  BRASSERT(calls != NULL);
  int ncalls = 0;
  brlist__node_s* node;
  while ((node = em->pendremove->first) != NULL) {
    brevent_s* ev = (brevent_s*)node->data;
    if (ev == NULL) EVABORT("**** BAD REMOVE EVENT [%p]\n", (void*)node);
    if (ev->destroy != NULL) {
      if (ncalls >= n) EVABORT("**** BAD REMOVE -- TOO MANY CALLBACKS: %d >= %d!\n", ncalls, n);
      calls[ncalls].fn = ev->destroy;
      calls[ncalls].data = ev->data;
      ncalls++;
      ev->destroy = NULL;
    }
    int drops = remove_internal(em, ev, ev->rmflags);
    brerror__discard(brlist__removenode(em->pendremove, node));  // always 0
    ev->flags &= ~BREVENT_STATE_PENDREMOVE;
    dnrefs_locked(ev, drops + 1);  // the trees' and the queue's
  }
  unlock(em);
  for (int i = 0; i < ncalls; i++) calls[i].fn(calls[i].data);
  if (calls != stack) free(calls);
}

// --- the "generic" low handler: poll and a UDP break socket ------------------------------

struct GenericState {
  brsocket_t brk;
  brsockaddr_s brkaddr;
  brsocklen_t brklen;
  int nfds;
  int cap;
  brpollfd_s* fds;
  brevent_s** evs;
  int scanning;
};

brevent_s* const kMarked = (brevent_s*)(intptr_t)-1;

GenericState* gstate(brem_s* em) { return (GenericState*)em->lowstate; }

// brpollfd_s carries the POSIX poll bits.
short requested(uint32_t flags) {
  short ev = 0;
  if (flags & BREVENT_FLAG_READ) ev |= POLLIN;
  if (flags & BREVENT_FLAG_WRITE) ev |= POLLOUT;
  return ev;
}

void compact(GenericState* g) {
  int w = 1;
  for (int r = 1; r < g->nfds; r++) {
    if (g->evs[r] == kMarked) {
      __brlog(kPollDomain, BRLOG_SEVERITY_TRACE, "++++ Removing marked for later removal [%d]\n", r);
      continue;
    }
    g->fds[w] = g->fds[r];
    g->evs[w] = g->evs[r];
    w++;
  }
  g->nfds = w;
}

BR_MUST_CHECK brerror_t append_entry(brem_s* em, brevent_s* ev, short events) {
  GenericState* g = gstate(em);
  // Entries marked during a pass linger until its scan ends; outside a scan
  // they can go now to make room.
  if (g->nfds >= g->cap && !g->scanning) compact(g);
  if (g->nfds >= g->cap) {
    __brlog(kGenDomain, BRLOG_SEVERITY_ERROR, "No room in the poll set for [%s]\n", ev->name);
    return BRERR_NOSPACE;
  }
  brpollfd_s* p = &g->fds[g->nfds];
  p->fd = (intptr_t)(uint32_t)ev->value;
  p->events = (uint16_t)events;
  p->revents = 0;
  g->evs[g->nfds] = ev;
  g->nfds++;
  return BRERR_NONE;
}

int find_entry(GenericState* g, intptr_t fd) {
  for (int i = 1; i < g->nfds; i++)
    if (g->evs[i] != kMarked && g->fds[i].fd == fd) return i;
  return -1;
}

void drop_entry(brem_s* em, int i) {
  GenericState* g = gstate(em);
  if (__atomic_load_n(&em->dispatching, __ATOMIC_SEQ_CST) != 0) {
    __brlog(kPollDomain, BRLOG_SEVERITY_TRACE, "++++ Just marking for later removal [%d]\n", i);
    g->fds[i].fd = -1;
    g->fds[i].events = 0;
    g->fds[i].revents = 0;
    g->evs[i] = kMarked;
    return;
  }
  __brlog(kPollDomain, BRLOG_SEVERITY_TRACE, "++++ Removing event [%d]\n", i);
  memmove(&g->fds[i], &g->fds[i + 1], sizeof(*g->fds) * (size_t)(g->nfds - i - 1));
  memmove(&g->evs[i], &g->evs[i + 1], sizeof(*g->evs) * (size_t)(g->nfds - i - 1));
  g->nfds--;
}

BR_MUST_CHECK brerror_t gen_init(brem_s* em) {
  GenericState* g = (GenericState*)calloc(1, sizeof(GenericState));
  if (g == NULL) return BRERR_NOMEM;
  brerror_t rc = BRERR_IO;
  // Entries marked for removal stay until the scan ends while new ones can
  // already be added: room for a full set of each.
  g->cap = 2 * em->maxevents + 1;
  g->fds = (brpollfd_s*)calloc((size_t)g->cap, sizeof(*g->fds));
  g->evs = (brevent_s**)calloc((size_t)g->cap, sizeof(*g->evs));
  g->brk = -1;
  if (g->fds == NULL || g->evs == NULL) {
    rc = BRERR_NOMEM;
    goto fail;
  }
  g->brk = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_DGRAM, 0);
  if (g->brk < 0) {
    int err = errno;
    __brlog(kGenDomain, BRLOG_SEVERITY_ERROR, "Can't create break socket: %d: %s\n", err, strerror(err));
    goto fail;
  }
  {
    brsockaddr_s lo;
    memset(&lo, 0, sizeof(lo));
    lo.family = BRSOCKET_FAMILY_INET;
    lo.addr = htonl(INADDR_LOOPBACK);
    // The break socket is for this process alone: loopback or nothing.
    if (brsocket_bind(g->brk, &lo, sizeof(lo)) != 0) {
      int err = errno;
      __brlog(kGenDomain, BRLOG_SEVERITY_ERROR, "Can't bind break socket on %u.%u.%u.%u:%u: %d: %s\n", 127u, 0u,
              0u, 1u, 0u, err, strerror(err));
      goto fail;
    }
    g->brklen = sizeof(g->brkaddr);
    if (brsocket_getsockname(g->brk, &g->brkaddr, &g->brklen) != 0) goto fail;
    const uint8_t* o = (const uint8_t*)&g->brkaddr.addr;
    __brlog(kGenDomain, BRLOG_SEVERITY_TRACE, "Bound Break socket on %u.%u.%u.%u:%u\n", o[0], o[1], o[2], o[3],
            (unsigned)ntohs(g->brkaddr.port));
    int one = 1;
    if (brsocket_setsockopt(g->brk, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, sizeof(one)) != 0) goto fail;
  }
  g->fds[0].fd = g->brk;
  g->fds[0].events = POLLIN;
  g->evs[0] = NULL;
  g->nfds = 1;
  em->lowstate = g;
  return BRERR_NONE;
fail:
  if (g->brk >= 0) brerror__discard(brsocket_close(g->brk));  // always 0
  free(g->fds);
  free(g->evs);
  free(g);
  return rc;
}

BR_MUST_CHECK brerror_t gen_deinit(brem_s* em) {
  GenericState* g = gstate(em);
  if (g == NULL) return BRERR_NONE;
  brerror__discard(brsocket_close(g->brk));  // always 0
  free(g->fds);
  free(g->evs);
  free(g);
  em->lowstate = NULL;
  return BRERR_NONE;
}

// A failed send is logged by brsocket; a full receive buffer (the send would
// block) already holds a wake-up, so that is no failure.
BR_MUST_CHECK brerror_t gen_break(brem_s* em) {
  GenericState* g = gstate(em);
  const brerror_t n = brsocket_sendto(g->brk, "x", 1, 0, &g->brkaddr, g->brklen);
  return n < 0 && n != BRERR_TIMEDOUT ? n : BRERR_NONE;
}

BR_MUST_CHECK brerror_t gen_add(brem_s* em, brevent_s* ev) {
  if (ev->type != BREVENT_TYPE_SOCKET || ev->value == -1) return BRERR_UNSUPPORTED;
  return append_entry(em, ev, requested(ev->flags));
}

BR_MUST_CHECK brerror_t gen_remove(brem_s* em, brevent_s* ev, unsigned) {
  if (ev->type != BREVENT_TYPE_SOCKET) return BRERR_UNSUPPORTED;
  int i = find_entry(gstate(em), (intptr_t)(uint32_t)ev->value);
  if (i < 0) return BRERR_NOENT;
  drop_entry(em, i);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t gen_update(brem_s* em, brevent_s* ev) {
  if (ev->type != BREVENT_TYPE_SOCKET) return BRERR_UNSUPPORTED;
  short want = requested(ev->flags);
  if (want == 0) {
    // No interest left: an entry already out of the set is what is wanted.
    brerror__discard(gen_remove(em, ev, 0));
    return BRERR_NONE;
  }
  GenericState* g = gstate(em);
  int i = find_entry(g, (intptr_t)(uint32_t)ev->value);
  if (i < 0) return append_entry(em, ev, want);
  __brlog(kPollDomain, BRLOG_SEVERITY_TRACE, "++++ Updating socket flags [%d] 0x%x -> 0x%x\n", i,
          g->fds[i].events, (unsigned)want);
  g->fds[i].events = (uint16_t)want;
  return BRERR_NONE;
}

void drain_break(GenericState* g) {
  char buf[32];
  while (brsocket_recv(g->brk, buf, sizeof(buf), 0) > 0) {
  }
}

unsigned fired_bits(uint16_t revents) {
  unsigned f = 0;
  if (revents & POLLIN) f |= BREVENT_FLAG_READ;
  if (revents & POLLOUT) f |= BREVENT_FLAG_WRITE;
  if (revents & POLLPRI) f |= BREVENT_FLAG_PRIORITY;
  if (revents & POLLHUP) f |= BREVENT_FLAG_HANGUP;
  if (revents & POLLERR) f |= BREVENT_FLAG_ERROR;
  return f;
}

BR_MUST_CHECK brerror_t gen_dispatch(brem_s* em, int, int timeout) {
  GenericState* g = gstate(em);
  if (timeout < 0) timeout = -1;
  __brlog(kGenDomain, BRLOG_SEVERITY_TRACE, "<--- Calling brsocket_poll() with %d fds and %d timeout\n", g->nfds,
          timeout);
  for (int i = 0; i < g->nfds; i++) g->fds[i].revents = 0;
  brerror_t r = brsocket_poll(g->fds, (unsigned)g->nfds, timeout);
  if (r == BRERR_INTR) {
    __brlog(kGenDomain, BRLOG_SEVERITY_TRACE, "---> brsocket_poll() interrupted -- returning up stack...\n");
    return 0;
  }
  if (r < 0) {
    __brlog(kGenDomain, BRLOG_SEVERITY_ERROR, "brsocket_poll failed: %d (%s)\n", r, brerror_tostring(r));
    return r;
  }
  __brlog(kGenDomain, BRLOG_SEVERITY_TRACE, "---> brsocket_poll() returned %d fds\n", r);
  int count = 0;
  g->scanning = 1;
  // Entries appended by callbacks during the scan were not polled: stop at
  // the set as it was.
  int n = g->nfds;
  for (int i = 0; i < n; i++) {
    uint16_t rev = g->fds[i].revents;
    if (rev == 0) continue;
    if (rev & POLLNVAL) {
      __brlog(kGenDomain, BRLOG_SEVERITY_TRACE, " --  [%d] Event 0x%x -- File descriptor closed!\n", i, rev);
      if (i != 0) {
        g->fds[i].fd = -1;
        g->fds[i].events = 0;
        g->fds[i].revents = 0;
        g->evs[i] = kMarked;
      }
      continue;
    }
    if (i == 0) {
      __brlog(kGenDomain, BRLOG_SEVERITY_TRACE, " --  [%d] Event 0x%x on break socket\n", i, rev);
      drain_break(g);
      continue;
    }
    brevent_s* ev = g->evs[i];
    if (ev == kMarked) continue;
    __brlog(kGenDomain, BRLOG_SEVERITY_TRACE, " --  [%d] Event 0x%x on socket %lld\n", i, rev,
            (long long)g->fds[i].fd);
    count += brem__fire(em, ev, BREVENT_TYPE_SOCKET, fired_bits(rev), NULL);
  }
  g->scanning = 0;
  bool marked = false;
  for (int i = 1; i < g->nfds && !marked; i++) marked = g->evs[i] == kMarked;
  if (marked) compact(g);
  return count;
}

}  // namespace

const bremlow_handler_s g_bremlow__generic = {
    "generic", gen_init, gen_deinit, gen_add, gen_remove, gen_update, gen_dispatch, gen_break,
};
const bremlow_handler_s* const g_brevent__lowhandlers[] = {&g_bremlow__generic, NULL};

// --- manager ------------------------------------------------------------------------------

static void free_manager(brem_s* em) {
  if (em->freelist != NULL) {
    brlist__removeall(em->freelist);
    brlist__destroy(em->freelist);
  }
  if (em->pendadd != NULL) {
    brlist__removeall(em->pendadd);
    brlist__destroy(em->pendadd);
  }
  if (em->pendremove != NULL) {
    brlist__removeall(em->pendremove);
    brlist__destroy(em->pendremove);
  }
  if (em->mutex != NULL) brmutex__destroy(em->mutex);
  free(em->events);
  free(em->nodes);
  free(em);
}

brerror_t brem__new(brem_s** out, int maxevents) { return brem__newex(out, maxevents, NULL); }

brerror_t brem__newex(brem_s** out, int maxevents, const char* lowname) {
  if (maxevents < 1) return BRERR_INVAL;
  const bremlow_handler_s* low = &g_bremlow__generic;
  for (int i = 0; lowname != NULL && g_brevent__lowhandlers[i] != NULL; i++) {
    if (strcmp(g_brevent__lowhandlers[i]->name, lowname) == 0) {
      low = g_brevent__lowhandlers[i];
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "Using Low Handler '%s'\n", low->name);
      break;
    }
  }
  brem_s* em = (brem_s*)calloc(1, sizeof(brem_s));
  if (em == NULL) return BRERR_NOMEM;
  em->maxevents = maxevents;
  em->owner = brthread__current();
  em->ownerid = pthread_self();
  em->low = low;
  em->ticks = monotonic_ticks;
  em->events = (brevent_s*)calloc((size_t)maxevents, sizeof(brevent_s));
  em->nodes = (brrbtree__node_s*)calloc((size_t)maxevents * 2, sizeof(brrbtree__node_s));
  if (em->events == NULL || em->nodes == NULL || brmutex__new_named(&em->mutex, "brem:trees, lists, event states") != BRERR_NONE ||
      brlist__newex(&em->freelist, &g_lallocator) != BRERR_NONE ||
      brlist__newex(&em->pendadd, &g_lallocator) != BRERR_NONE ||
      brlist__newex(&em->pendremove, &g_lallocator) != BRERR_NONE) {
    free_manager(em);
    return BRERR_NOMEM;
  }
  // Always 0: the nodes and the trees are the manager's own storage.
  brerror__discard(brrbtree__preallocator_init(&em->nodealloc, em->nodes, maxevents * 2));
  brerror__discard(brrbtree__init(&em->socktree, brht__directcmp, &em->nodealloc));
  brerror__discard(brrbtree__init(&em->timetree, brht__pi64cmp, &em->nodealloc));
  for (int i = 0; i < maxevents; i++) {
    em->events[i].owner = em;
    em->events[i].pendtimeout = -1;
    brerror__discard(brlist__append(em->freelist, &em->events[i]));  // its own node: cannot fail
  }
  brerror_t r = low->init(em);
  if (r != BRERR_NONE) {
    free_manager(em);
    return r;
  }
  *out = em;
  return BRERR_NONE;
}

brerror_t brem__destroy(brem_s* em) {
  // A signalling thread is at most one wake away from leaving.
  while (__atomic_load_n(&em->signalling, __ATOMIC_SEQ_CST) != 0) sched_yield();
  brlist__node_s* node;
  while ((node = em->pendremove->first) != NULL) {
    brevent_s* ev = (brevent_s*)node->data;
    brerror__discard(brlist__removenode(em->pendremove, node));  // always 0
    if (ev->destroy != NULL) {
      brevent_destroy_t fn = ev->destroy;
      ev->destroy = NULL;
      fn(ev->data);
    }
  }
  brerror_t r = em->low->deinit(em);
  brerror__discard(brrbtree__deinit(&em->socktree));  // always 0
  brerror__discard(brrbtree__deinit(&em->timetree));  // always 0
  free_manager(em);
  return r;
}

brerror_t brem__loop(brem_s* em) {
  // A failed pass is logged by the low handler; the loop runs until told to
  // exit, as its contract has it.
  while (__atomic_load_n(&em->exitflag, __ATOMIC_SEQ_CST) == 0) brerror__discard(brem__dispatch(em, 0, -1));
  return __atomic_load_n(&em->exitcode, __ATOMIC_SEQ_CST);
}

int64_t brem__getTicks(brem_s* em) { return ticks(em); }

brerror_t brem__setTickSource(brem_s* em, brem_ticks_t fn, void* ctx) {
  em->ticks = fn != NULL ? fn : monotonic_ticks;
  em->tickctx = fn != NULL ? ctx : NULL;
  return BRERR_NONE;
}

brerror_t brem__dispatch(brem_s* em, int reserved, int timeout_ms) {
  if (!is_owner(em)) EVABORT("**** BAD USAGE -- brem__dispatch must be caled from thread that called brem__new!\n");
  __atomic_add_fetch(&em->dispatching, 1, __ATOMIC_SEQ_CST);
  int64_t now = ticks(em);
  activate_pending(em, now);
  int wait = wait_time(em, now, timeout_ms);
  // The wait moves the clock on: the first callback after it reads it anew.
  em->marked = 0;
  brerror_t r = em->low->dispatch(em, reserved, wait);
  if (r >= 0) r += fire_due_timers(em);
  process_removals(em);
  __atomic_sub_fetch(&em->dispatching, 1, __ATOMIC_SEQ_CST);
  return r;
}

brerror_t brem__pollSet(brem_s* em, brpollfd_s* fds, int cap, int* nfds, int* wait_ms) {
  if (!is_owner(em)) EVABORT("**** BAD USAGE -- brem__pollSet must be caled from thread that called brem__new!\n");
  if (em->low != &g_bremlow__generic) return BRERR_NOTIMPL;
  GenericState* g = gstate(em);
  int live = 0;
  for (int i = 0; i < g->nfds; i++)
    if (g->evs[i] != kMarked) live++;
  if (live > cap) {
    *nfds = live;
    return BRERR_NOSPACE;
  }
  int n = 0;
  for (int i = 0; i < g->nfds; i++)
    if (g->evs[i] != kMarked) fds[n++] = g->fds[i];
  *nfds = n;
  lock(em);
  // A request queued by the owner itself sends no break: only a pass
  // carries it out, so one is due at once.
  const bool pending = em->pendadd->count > 0 || em->pendremove->count > 0;
  unlock(em);
  *wait_ms = pending ? 0 : wait_time(em, ticks(em), -1);
  return BRERR_NONE;
}

brerror_t brem__signalExit(brem_s* em, int code) {
  // Counted in before the flag is set: a loop that sees the flag returns,
  // and its owner's destroy must not free what the wake below still uses.
  __atomic_add_fetch(&em->signalling, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&em->exitcode, code, __ATOMIC_SEQ_CST);
  __atomic_store_n(&em->exitflag, 1, __ATOMIC_SEQ_CST);
  const brerror_t r = em->low->brk(em);
  __atomic_sub_fetch(&em->signalling, 1, __ATOMIC_SEQ_CST);
  return r;
}

brerror_t brem__signalMessage(brem_s*) { brabort_f(__func__, __LINE__); }

// --- events ----------------------------------------------------------------------------------

static void log_pool(brem_s* em) {
  for (int i = 0; i < em->maxevents; i++) {
    brevent_s* ev = &em->events[i];
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "    [%3d][%s] %d 0x%x %d %lld %s\n", i, ev->name, ev->type, ev->flags,
            ev->timeout, (long long)ev->value, location(ev));
  }
}

static bool valid_registration(brevent_type_t type, unsigned flags, int timeout) {
  if (type == BREVENT_TYPE_TIMER) return timeout >= 0;
  if (type != BREVENT_TYPE_SOCKET && type != BREVENT_TYPE_VALUE) return false;
  if (timeout > 0 && !(flags & BREVENT_FLAG_TIMEOUT)) return false;
  if (timeout < 0 && (flags & BREVENT_FLAG_TIMEOUT)) return false;
  return true;
}

brerror_t brem__newEventNRemove(brem_s* em, brevent_t** out, const char* name, brevent_type_t type,
                                unsigned flags, int timeout_ms, brpointer_t value, brevent_callback_t cb,
                                brpointer_t data, brevent_destroy_t destroy) {
  if (!valid_registration(type, flags, timeout_ms)) return BRERR_INVAL;
  if (type == BREVENT_TYPE_TIMER) flags |= BREVENT_FLAG_TIMEOUT;
  flags &= ~BREVENT_STATE_MASK;
  if (name == NULL) name = "";
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Creating event [%s] -- %d 0x%x %d %p\n", name, type, flags,
          timeout_ms, value);
  // The record is filled under the lock it is taken with (it is nobody
  // else's until it is on the pending list), so a registration locks once.
  lock(em);
  brevent_s* ev = (brevent_s*)brlist__pop(em->freelist);
  if (ev == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "**** No room to creating event [%s] -- %d 0x%x %d %p\n", name, type,
            flags, timeout_ms, value);
    log_pool(em);
    unlock(em);
    return BRERR_NOSPACE;
  }
  __atomic_store_n(&ev->refcount, out != NULL ? 2 : 1, __ATOMIC_RELAXED);  // the list's, and the caller's
  ev->type = type;
  ev->flags = flags | BREVENT_STATE_PENDADD;
  ev->timeout = timeout_ms;
  ev->stats.gapmin = 0x7fffffff;
  ev->stats.durationmin = 0x7fffffff;
  ev->value = type == BREVENT_TYPE_VALUE ? (intptr_t)(uint32_t)(uintptr_t)value : (intptr_t)value;
  ev->callback = cb;
  ev->data = data;
  ev->destroy = destroy;
  strncpy(ev->name, name, sizeof(ev->name) - 1);
  ev->name[sizeof(ev->name) - 1] = '\0';
  ev->pendtimeout = -1;
  brerror__discard(brlist__append(em->pendadd, ev));  // its own node: cannot fail
  unlock(em);
  if (out != NULL) *out = ev;
  if (!is_owner(em)) em->low->brk(em);
  return BRERR_NONE;
}

brerror_t brem__newEvent(brem_s* em, brevent_t** out, const char* name, brevent_type_t type, unsigned flags,
                         int timeout_ms, brpointer_t value, brevent_callback_t cb, brpointer_t data) {
  return brem__newEventNRemove(em, out, name, type, flags, timeout_ms, value, cb, data, NULL);
}

brerror_t brem__updateEvent(brevent_t* ev, unsigned flags, int timeout_ms) {
  brem_s* em = ev->owner;
  if (ev->type == BREVENT_TYPE_TIMER) flags |= BREVENT_FLAG_TIMEOUT;
  flags &= ~BREVENT_STATE_MASK;
  lock(em);
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Attempting to update event " EVFMT " -- 0x%x %d [%p][%p]\n",
          EVARGS(ev, ev->flags), flags, timeout_ms, (void*)em, (void*)em->mutex);
  if ((ev->flags & ~BREVENT_STATE_MASK) == flags && ev->timeout == timeout_ms) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Ignoring update -- already in that state " EVFMT " -- 0x%x %d -- %s\n",
            EVARGS(ev, ev->flags), flags, timeout_ms, location(ev));
    unlock(em);
    return BRERR_NONE;
  }
  if (ev->flags & BREVENT_STATE_PENDUPDATE)
    EVABORT("**** BAD UPDATE -- STILL PENDING UPDATE " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags), flags,
            timeout_ms, refcount(ev));
  if (ev->flags & BREVENT_STATE_PENDADD)
    EVABORT("**** BAD UPDATE -- STILL PENDING ADD " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags), flags,
            timeout_ms, refcount(ev));
  if (ev->flags & BREVENT_STATE_PENDREMOVE)
    EVABORT("**** BAD UPDATE -- STILL PENDING REMOVE " EVFMT " -- 0x%x %d -- %d\n", EVARGS(ev, ev->flags), flags,
            timeout_ms, refcount(ev));
  ev->pendflags = (ev->flags & (BREVENT_STATE_ACTIVE | BREVENT_STATE_PENDREMOVE)) | flags;
  ev->pendtimeout = timeout_ms;
  if (!is_owner(em)) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "++++ Scheduling Updating event " EVFMT " -- 0x%x %d\n",
            EVARGS(ev, ev->flags), PENDARGS(ev));
    ev->flags |= BREVENT_STATE_PENDUPDATE | BREVENT_STATE_PENDADD;
    upref(ev);
    brerror__discard(brlist__append(em->pendadd, ev));  // its own node: cannot fail
    unlock(em);
    em->low->brk(em);
    return BRERR_NONE;
  }
  brerror_t r = update_internal(em, ev);
  unlock(em);
  return r;
}

namespace {

// What a removal leaves to do once the mutex is released.
struct Removal {
  brevent_destroy_t destroy;
  void* data;
  bool queued;
};

void take_destroy(brevent_s* ev, Removal* rm) {
  rm->destroy = ev->destroy;
  rm->data = ev->data;
  ev->destroy = NULL;
}

// Takes the event off the pending list (mutex held).  Returns true when it
// had never been active: it is then gone, its record maybe back in the pool.
bool remove_pending(brem_s* em, brevent_s* ev, unsigned rmflags, Removal* rm) {
  brmutex__assertHeld(em->mutex);
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "---- Scheduling removal of pending event " EVFMT "\n", EVARGS(ev, ev->flags));
  const bool never_active = !(ev->flags & BREVENT_STATE_ACTIVE);
  ev->flags &= ~(BREVENT_STATE_PENDADD | BREVENT_STATE_PENDUPDATE);
  if (never_active) {
    take_destroy(ev, rm);
    // Never polled, so the socket can go at once; a caller that handed its
    // closing to the reactor would otherwise leak it.
    if ((rmflags & BREVENT_REMOVE_CLOSE) && ev->type == BREVENT_TYPE_SOCKET && ev->value != -1) {
      brerror__discard(brsocket_close((brsocket_t)ev->value));  // always 0
      ev->value = -1;
    }
  }
  brerror__discard(brlist__removenode(em->pendadd, &ev->node));  // always 0
  dnref_locked(ev);  // the list's; the caller's or the active trees' keep it
  return never_active;
}

// The owner takes the event out of its trees at once (mutex held).
void remove_active_now(brem_s* em, brevent_s* ev, unsigned rmflags, Removal* rm) {
  take_destroy(ev, rm);
  int drops = remove_internal(em, ev, rmflags);
  ev->flags &= ~BREVENT_STATE_PENDREMOVE;
  dnrefs_locked(ev, drops);
}

// Another thread queues the removal for the loop (mutex held); with a
// waiter it blocks, the mutex released, until the loop took the event out.
void queue_removal(brem_s* em, brevent_s* ev, unsigned rmflags, brcond_s* waiter, Removal* rm) BR_REQUIRES(em->mutex) {
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "---- Scheduling removal of event " EVFMT "\n", EVARGS(ev, ev->flags));
  ev->rmflags = rmflags;
  ev->rmwaiter = waiter;
  ev->flags |= BREVENT_STATE_PENDREMOVE;
  upref(ev);  // the queue's
  brerror__discard(brlist__append(em->pendremove, ev));  // its own node: cannot fail
  rm->queued = true;
  if (waiter == NULL) return;
  upref(ev);
  em->low->brk(em);
  // The loop clears the waiter under this mutex once the event is out.
  while (ev->rmwaiter == waiter) brcond__wait(waiter, em->mutex);
  dnref_locked(ev);
}

bool removable(const brevent_s* ev) {
  return (ev->flags & BREVENT_STATE_ACTIVE) && !(ev->flags & BREVENT_STATE_PENDREMOVE);
}

}  // namespace

brerror_t brem__removeEvent(brevent_t* ev, unsigned rmflags) {
  brem_s* em = ev->owner;
  const bool owner = is_owner(em);
  // Made before anything changes, so that a failure leaves the event alone.
  brcond_s* waiter = NULL;
  if (!owner && (rmflags & BREVENT_REMOVE_WAIT)) {
    brerror_t r = brcond__new(&waiter);
    if (r != BRERR_NONE) return r;
  }
  Removal rm = {NULL, NULL, false};
  brerror_t result = BRERR_NOENT;
  lock(em);
  bool gone = false;
  if (ev->flags & BREVENT_STATE_PENDADD) {
    gone = remove_pending(em, ev, rmflags, &rm);
    result = BRERR_NONE;
  }
  if (!gone && removable(ev)) {
    result = BRERR_NONE;
    if (owner)
      remove_active_now(em, ev, rmflags, &rm);
    else
      queue_removal(em, ev, rmflags, waiter, &rm);
  }
  unlock(em);
  if (waiter != NULL) brcond__destroy(waiter);
  if (rm.destroy != NULL) rm.destroy(rm.data);
  if (rm.queued && waiter == NULL) em->low->brk(em);
  return result;
}

brerror_t brevent__upref(brevent_t* ev) {
  upref(ev);
  return BRERR_NONE;
}

void brevent__dnref(brevent_t* ev) {
  if (__atomic_sub_fetch(&ev->refcount, 1, __ATOMIC_SEQ_CST) == 0) {
    brem_s* em = ev->owner;
    lock(em);
    release_locked(ev);
    unlock(em);
  }
}
