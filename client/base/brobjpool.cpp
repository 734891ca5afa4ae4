#include "brobjpool.h"

#include <pthread.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#define BROBJPOOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BROBJPOOL_BYPASS 1
#endif
#endif
#ifndef BROBJPOOL_BYPASS
#define BROBJPOOL_BYPASS 0
#endif

namespace {

const unsigned kClasses = BROBJPOOL_MAX_SIZE / BROBJPOOL_STEP;
// Batches kept in the shared lists per size; beyond it blocks go back to the
// heap, so a burst does not pin its peak for good.
const unsigned kMaxSharedBatches = 64;

// A free block: its first word links the blocks of one batch, its second
// links batches in the shared list (blocks are at least BROBJPOOL_STEP bytes).
struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextBatch;
};

struct Shared {
  pthread_mutex_t mu;
  FreeBlock* batches[kClasses];
  unsigned nbatches[kClasses];
};

// Plain static storage: no destructor, so threads that end after main
// returns still find it intact.
Shared g_shared = {PTHREAD_MUTEX_INITIALIZER, {}, {}};

void freeChain(FreeBlock* b) {
  while (b) {
    FreeBlock* n = b->next;
    free(b);
    b = n;
  }
}

struct Local {
  FreeBlock* head[kClasses] = {};
  unsigned count[kClasses] = {};
  ~Local() {
    for (unsigned c = 0; c < kClasses; c++) freeChain(head[c]);
  }

  // Moves one batch from the front of the list to the shared lists.
  void giveBatch(unsigned c) {
    FreeBlock* first = head[c];
    FreeBlock* last = first;
    for (unsigned i = 1; i < BROBJPOOL_BATCH; i++) last = last->next;
    head[c] = last->next;
    count[c] -= BROBJPOOL_BATCH;
    last->next = NULL;
    pthread_mutex_lock(&g_shared.mu);
    if (g_shared.nbatches[c] < kMaxSharedBatches) {
      first->nextBatch = g_shared.batches[c];
      g_shared.batches[c] = first;
      g_shared.nbatches[c]++;
      first = NULL;
    }
    pthread_mutex_unlock(&g_shared.mu);
    freeChain(first);
  }

  // Takes one batch from the shared lists; 0 when they hold none.
  int takeBatch(unsigned c) {
    pthread_mutex_lock(&g_shared.mu);
    FreeBlock* b = g_shared.batches[c];
    if (b) {
      g_shared.batches[c] = b->nextBatch;
      g_shared.nbatches[c]--;
    }
    pthread_mutex_unlock(&g_shared.mu);
    if (!b) return 0;
    head[c] = b;
    count[c] = BROBJPOOL_BATCH;
    return 1;
  }
};

thread_local Local t_local;

unsigned classOf(size_t size) { return (unsigned)((size + BROBJPOOL_STEP - 1) / BROBJPOOL_STEP) - 1; }

}  // namespace

void* brobjpool__alloc(size_t size) {
  if (BROBJPOOL_BYPASS || size == 0 || size > BROBJPOOL_MAX_SIZE) return malloc(size ? size : 1);
  unsigned c = classOf(size);
  Local& l = t_local;
  // Whole cache lines: an object made on one thread and ended on another
  // shares no line with its neighbours, and its fields fall on the lines its
  // class laid them out for.
  if (!l.head[c] && !l.takeBatch(c)) return aligned_alloc(BROBJPOOL_STEP, (c + 1) * BROBJPOOL_STEP);
  FreeBlock* b = l.head[c];
  l.head[c] = b->next;
  l.count[c]--;
  return b;
}

void brobjpool__free(void* p, size_t size) {
  if (!p) return;
  if (BROBJPOOL_BYPASS || size == 0 || size > BROBJPOOL_MAX_SIZE) {
    free(p);
    return;
  }
  unsigned c = classOf(size);
  Local& l = t_local;
  FreeBlock* b = static_cast<FreeBlock*>(p);
  b->next = l.head[c];
  l.head[c] = b;
  // Two batches' worth before giving one away, so a thread that frees and
  // makes in turn keeps its blocks without touching the lock.
  if (++l.count[c] >= 2 * BROBJPOOL_BATCH) l.giveBatch(c);
}

int brobjpool__recycles(void) { return !BROBJPOOL_BYPASS; }
