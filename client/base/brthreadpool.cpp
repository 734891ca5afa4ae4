#include "brthreadpool.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "brlog.h"

namespace {

const char kDomain[] = "BRTP";

// A pending item carries its own list node, so queuing costs one allocation
// (none when a spare record is at hand).
struct PendingItem {
  brtp__workitem_s item;
  brlist__node_s node;
  PendingItem* next_spare;
};

brlist__node_s* embedded_node_alloc(const brlist__node_allocator_s*, void* data) {
  PendingItem* p = (PendingItem*)data;
  p->node.data = p;
  return &p->node;
}
void embedded_node_dealloc(const brlist__node_allocator_s*, brlist__node_s*) {}
const brlist__node_allocator_s kEmbeddedNodes = {embedded_node_alloc, embedded_node_dealloc, {NULL, NULL}};

// Spare records kept per pool, bounded so a burst does not pin memory.
const int kMaxSpares = 64;

struct WorkerSlot {
  brthread_s* thread;
  brtp_s* pool;  // cleared when the worker leaves
  brtp__workitem_s* current;
  // Set (under the pool mutex) by a shutdown that does not wait: the worker
  // then frees its own slot when it leaves.
  int orphan;
};

}  // namespace

struct brtp_s {
  int refcount;  // the creator plus each live worker
  int running;
  int severity;
  int nthreads;
  int maxqueue;
  int idle;
  char* name;
  brlist_s* workers;
  brlist_s* pending;
  int npending;
  int nwaiting;  // workers blocked on cond; a put wakes one only if any
  PendingItem* spares;
  int nspares;
  brmutex_s* mutex;
  brcond_s* cond;
};

namespace {

brtls_s* g_worker_slot = NULL;
pthread_once_t g_worker_slot_once = PTHREAD_ONCE_INIT;

brmutex_s* g_default_lock = NULL;
pthread_once_t g_default_once = PTHREAD_ONCE_INIT;
brtp_s* g_default_pool = NULL;

// A refused slot leaves g_worker_slot NULL, which brtp__new reports.
void create_worker_slot() { brerror__discard(brtls__new(&g_worker_slot, NULL)); }
void create_default_lock() { g_default_lock = brmutex__make("brtps:default pool"); }

// Frees the record and what make_pool made of it, whatever that got to.
void free_pool(brtp_s* tp) {
  if (tp->pending != NULL) brlist__destroy(tp->pending);
  if (tp->workers != NULL) brlist__destroy(tp->workers);
  if (tp->cond != NULL) brcond__destroy(tp->cond);
  if (tp->mutex != NULL) brmutex__destroy(tp->mutex);
  free(tp->name);
  memset(tp, 0, sizeof(*tp));
  free(tp);
}

void destroy_pool(brtp_s* tp) {
  __brlog(kDomain, tp->severity, "Destroying Thread Pool '%s' [%d, %d]\n", tp->name, tp->nthreads,
          tp->maxqueue);
  PendingItem* item;
  while ((item = (PendingItem*)brlist__pop(tp->pending)) != NULL) {
    if (item->item.cleanup != NULL) item->item.cleanup(item->item.arg);
    free(item);
  }
  while (tp->spares != NULL) {
    PendingItem* next = tp->spares->next_spare;
    free(tp->spares);
    tp->spares = next;
  }
  // A pool shut down with waiting has already emptied the worker list.
  WorkerSlot* slot;
  while ((slot = (WorkerSlot*)brlist__pop(tp->workers)) != NULL) free(slot);
  free_pool(tp);
}

void release_pool(brtp_s* tp) {
  if (brthread__atomicdec(&tp->refcount) == 0) destroy_pool(tp);
}

void* worker_main(void* arg) {
  WorkerSlot* slot = (WorkerSlot*)arg;
  brtp_s* tp = slot->pool;
  // A library thread's record exists from its start: the set cannot fail.
  brerror__discard(brtls__set(g_worker_slot, slot));
  brmutex__lock(tp->mutex);
  for (;;) {
    if (!tp->running) break;
    PendingItem* pending = (PendingItem*)brlist__pop(tp->pending);
    if (pending == NULL) {
      __brlog(kDomain, tp->severity, "Thread waiting for work [%d]\n", tp->idle);
      tp->nwaiting++;
      brcond__wait(tp->cond, tp->mutex);
      tp->nwaiting--;
      continue;
    }
    brtp__workitem_s* item = &pending->item;
    tp->npending--;
    tp->idle--;
    slot->current = item;
    brmutex__unlock(tp->mutex);
    __brlog(kDomain, tp->severity, "+++Thread executing work item [%p(%p)]\n", (void*)item->fn,
            item->arg);
    item->fn(item->arg);
    __brlog(kDomain, tp->severity, "---Thread work item complete  [%p(%p)]\n", (void*)item->fn,
            item->arg);
    brmutex__lock(tp->mutex);
    slot->current = NULL;
    tp->idle++;
    if (tp->nspares < kMaxSpares) {
      pending->next_spare = tp->spares;
      tp->spares = pending;
      tp->nspares++;
    } else {
      free(pending);
    }
  }
  const int orphan = slot->orphan;
  brmutex__unlock(tp->mutex);
  slot->pool = NULL;
  release_pool(tp);
  brerror__discard(brtls__set(g_worker_slot, NULL));  // as above
  if (orphan) free(slot);
  return NULL;
}

// The pool record with its lists and locks, no worker yet; NULL without
// memory (nothing kept).
brtp_s* make_pool(const char* name, int maxqueue) {
  brtp_s* tp = (brtp_s*)calloc(1, sizeof(*tp));
  if (tp == NULL) return NULL;
  tp->refcount = 1;
  tp->running = 1;
  tp->severity = BRLOG_SEVERITY_DEBUG3;
  tp->maxqueue = maxqueue;
  tp->name = strdup(name != NULL ? name : "TP");
  if (tp->name == NULL || brlist__new(&tp->workers) != BRERR_NONE ||
      brlist__newex(&tp->pending, &kEmbeddedNodes) != BRERR_NONE ||
      brmutex__new_named(&tp->mutex, "brtp:queue, workers, counts") != BRERR_NONE ||
      brcond__new(&tp->cond) != BRERR_NONE) {
    free_pool(tp);
    return NULL;
  }
  return tp;
}

// Starts worker i; false (nothing of it left) when it cannot be started.
bool start_worker(brtp_s* tp, int i) {
  WorkerSlot* slot = (WorkerSlot*)calloc(1, sizeof(*slot));
  if (slot == NULL) return false;
  // Listed before it starts, so that a started worker is always one the
  // shutdown finds.
  if (brlist__append(tp->workers, slot) != BRERR_NONE) {
    free(slot);
    return false;
  }
  char tname[BRTHREAD_NAME_MAX + 1 + 16];  // room for any index; cut to 31 by brthread
  snprintf(tname, sizeof(tname), "%.28s%02d", tp->name, i);
  slot->pool = tp;
  brthread__atomicinc(&tp->refcount);
  brmutex__lock(tp->mutex);
  tp->idle++;
  tp->nthreads++;
  brmutex__unlock(tp->mutex);
  if (brthread__new(&slot->thread, worker_main, slot, tname) == BRERR_NONE) return true;
  brmutex__lock(tp->mutex);
  tp->idle--;
  tp->nthreads--;
  brmutex__unlock(tp->mutex);
  brthread__atomicdec(&tp->refcount);
  brerror__discard(brlist__remove(tp->workers, slot));  // appended above: it is there
  free(slot);
  return false;
}

}  // namespace

brerror_t brtp__new(brtp_s** out, const char* name, int nthreads, int maxqueue) {
  pthread_once(&g_worker_slot_once, create_worker_slot);
  if (g_worker_slot == NULL) return BRERR_NOMEM;
  brtp_s* tp = make_pool(name, maxqueue);
  if (tp == NULL) return BRERR_NOMEM;
  __brlog(kDomain, tp->severity, "Creating Thread Pool '%s' [%d, %d]\n", tp->name, nthreads,
          maxqueue);
  for (int i = 0; i < nthreads; ++i) {
    if (!start_worker(tp, i)) {
      brerror__discard(brtp__shutdown(tp, 1));  // always 0
      return BRERR_UNSPECIFIED;
    }
  }
  *out = tp;
  return BRERR_NONE;
}

brerror_t brtp__dowork_cleanup(brtp_s* tp, brtp_func_t fn, brtp_func_t cleanup, void* arg) {
  brmutex__lock(tp->mutex);
  if (!tp->running) {
    brmutex__unlock(tp->mutex);
    return BRERR_BADSTATE;
  }
  const int busy = tp->nthreads - tp->idle;
  if (tp->maxqueue != -1 && tp->npending + busy >= tp->maxqueue) {
    __brlog(kDomain, tp->severity, "No Room in Queue: [%d, %d, %d, %d]\n", tp->maxqueue, tp->idle,
            tp->npending, tp->nthreads);
    brmutex__unlock(tp->mutex);
    return BRERR_NOSPACE;
  }
  PendingItem* pending = tp->spares;
  if (pending != NULL) {
    tp->spares = pending->next_spare;
    tp->nspares--;
  } else {
    pending = (PendingItem*)malloc(sizeof(*pending));
    if (pending == NULL) {
      brmutex__unlock(tp->mutex);
      return BRERR_NOMEM;
    }
  }
  memset(pending, 0, sizeof(*pending));
  pending->item.fn = fn;
  pending->item.cleanup = cleanup;
  pending->item.arg = arg;
  if (tp->idle == 0) {
    __brlog(kDomain, tp->severity, "+++ PENDING WORK ITEM (inqueue, no threads available) [%p(%p)]\n",
            (void*)fn, arg);
  }
  // The item carries its own node: the append cannot fail.
  brerror__discard(brlist__append(tp->pending, pending));
  tp->npending++;
  // Signalled under the lock: another thread's shutdown may end the pool the
  // moment it is released.
  if (tp->nwaiting > 0) brcond__signal(tp->cond);
  brmutex__unlock(tp->mutex);
  return BRERR_NONE;
}

brerror_t brtp__dowork(brtp_s* tp, brtp_func_t fn, void* arg) {
  return brtp__dowork_cleanup(tp, fn, NULL, arg);
}

brerror_t brtp__shutdown(brtp_s* tp, int wait) {
  __brlog(kDomain, tp->severity, "Shutting Down Thread Pool '%s'\n", tp->name);
  std::vector<brthread_s*> detach;
  brmutex__lock(tp->mutex);
  tp->running = 0;
  if (!wait) {
    WorkerSlot* slot;
    while ((slot = (WorkerSlot*)brlist__pop(tp->workers)) != NULL) {
      slot->orphan = 1;
      detach.push_back(slot->thread);
    }
  }
  brcond__broadcast(tp->cond);
  brmutex__unlock(tp->mutex);
  if (wait) {
    WorkerSlot* slot;
    while ((slot = (WorkerSlot*)brlist__pop(tp->workers)) != NULL) {
      __brlog(kDomain, tp->severity, "Waiting for thread '%s'\n", brthread__getname(slot->thread));
      const brerror_t rc = brthread__join(slot->thread);
      // Not joined (a worker shutting down its own pool): it may still run,
      // so its slot stays with it, lost rather than freed under it.
      if (rc != BRERR_NONE) {
        __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Cannot join thread '%s': %d (%s)\n", brthread__getname(slot->thread),
                rc, brerror_tostring(rc));
        continue;
      }
      free(slot);
    }
    __brlog(kDomain, tp->severity, "Shutdown complete\n");
  } else {
    __brlog(kDomain, tp->severity, "Shutting down in background...\n");
    // Each worker frees its own record and slot when its current item ends.
    for (brthread_s* t : detach) {
      const brerror_t rc = brthread__detach(t);
      if (rc != BRERR_NONE)
        __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Cannot detach a worker: %d (%s)\n", rc, brerror_tostring(rc));
    }
  }
  release_pool(tp);
  return BRERR_NONE;
}

void brtp__nameworkitem(const char* name) {
  if (name == NULL || g_worker_slot == NULL) return;
  WorkerSlot* slot = (WorkerSlot*)brtls__get(g_worker_slot);
  if (slot == NULL || slot->current == NULL) return;
  strncpy(slot->current->name, name, BRTHREAD_NAME_MAX);
  slot->current->name[BRTHREAD_NAME_MAX] = '\0';
}

const char* brtp__getworkitemname(void) {
  if (g_worker_slot == NULL) return NULL;
  WorkerSlot* slot = (WorkerSlot*)brtls__get(g_worker_slot);
  if (slot == NULL || slot->current == NULL) return NULL;
  return slot->current->name;
}

brerror_t brtps__setinstance(brtp_s* tp) {
  pthread_once(&g_default_once, create_default_lock);
  brmutex__lock(g_default_lock);
  g_default_pool = tp;
  brmutex__unlock(g_default_lock);
  return BRERR_NONE;
}

brerror_t brtps__dowork_cleanup(brtp_func_t fn, brtp_func_t cleanup, void* arg) {
  pthread_once(&g_default_once, create_default_lock);
  brmutex__lock(g_default_lock);
  brerror_t rc = BRERR_BADSTATE;
  if (g_default_pool != NULL) rc = brtp__dowork_cleanup(g_default_pool, fn, cleanup, arg);
  brmutex__unlock(g_default_lock);
  return rc;
}

brerror_t brtps__dowork(brtp_func_t fn, void* arg) { return brtps__dowork_cleanup(fn, NULL, arg); }
