#include "brobjpool.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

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
// What the pool asks of the system at once: one large page where the
// system has them.
const size_t kRegionSize = BROBJPOOL_TABLE_SIZE;

// A free block: its first word links the blocks of one batch, its second
// links batches in the shared list, and the first block of a batch counts
// the batch (blocks are at least BROBJPOOL_STEP bytes).
struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextBatch;
  unsigned count;
};
static_assert(sizeof(FreeBlock) <= BROBJPOOL_STEP, "a free block's links fit in the smallest block");

struct Shared {
  pthread_mutex_t mu;
  FreeBlock* batches[kClasses];
  // The part of the newest region not cut into blocks yet.
  char* cut;
  char* end;
};

// Plain static storage: no destructor, so threads that end after main
// returns still find it intact.
Shared g_shared = {PTHREAD_MUTEX_INITIALIZER, {}, NULL, NULL};

// bytes (a multiple of kRegionSize) mapped at a multiple of kRegionSize, so
// that the system can back them with large pages; NULL when it refuses.
char* mapAligned(size_t bytes) {
  void* p = mmap(NULL, bytes + kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return NULL;
  const uintptr_t at = (uintptr_t)p;
  const uintptr_t aligned = (at + kRegionSize - 1) & ~(uintptr_t)(kRegionSize - 1);
  // Giving back address space that was just mapped cannot fail.
  if (aligned > at) munmap(p, aligned - at);
  if (at + kRegionSize > aligned) munmap((void*)(aligned + bytes), at + kRegionSize - aligned);
#ifdef MADV_HUGEPAGE
  // Advice only: where the system refuses, the mapping has small pages and
  // works the same.
  (void)madvise((void*)aligned, bytes, MADV_HUGEPAGE);
#endif
  return (char*)aligned;
}

size_t roundToRegions(size_t bytes) { return (bytes + kRegionSize - 1) & ~(kRegionSize - 1); }

// Up to BROBJPOOL_BATCH fresh blocks of class c, linked and counted; NULL
// when the system refuses memory.  Under g_shared.mu.
FreeBlock* cutBatchLocked(unsigned c) {
  const size_t size = (c + 1) * BROBJPOOL_STEP;
  if ((size_t)(g_shared.end - g_shared.cut) < size) {
    // The rest of the old region (less than one block) stays unused.
    char* region = mapAligned(kRegionSize);
    if (region == NULL) return NULL;
    g_shared.cut = region;
    g_shared.end = region + kRegionSize;
  }
  size_t fit = (size_t)(g_shared.end - g_shared.cut) / size;
  const unsigned n = fit < BROBJPOOL_BATCH ? (unsigned)fit : BROBJPOOL_BATCH;
  FreeBlock* first = reinterpret_cast<FreeBlock*>(g_shared.cut);
  for (unsigned i = 0; i < n; i++) {
    FreeBlock* b = reinterpret_cast<FreeBlock*>(g_shared.cut + i * size);
    b->next = i + 1 < n ? reinterpret_cast<FreeBlock*>(g_shared.cut + (i + 1) * size) : NULL;
  }
  g_shared.cut += n * size;
  first->count = n;
  return first;
}

// Puts the n blocks linked from first at the front of class c's shared list.
void giveChain(unsigned c, FreeBlock* first, unsigned n) {
  first->count = n;
  pthread_mutex_lock(&g_shared.mu);
  first->nextBatch = g_shared.batches[c];
  g_shared.batches[c] = first;
  pthread_mutex_unlock(&g_shared.mu);
}

struct Local {
  FreeBlock* head[kClasses] = {};
  unsigned count[kClasses] = {};
  // A thread that ends hands its blocks on: they are the pool's, not the
  // heap's.
  ~Local() {
    for (unsigned c = 0; c < kClasses; c++)
      if (head[c]) giveChain(c, head[c], count[c]);
  }

  // Moves one batch from the front of the list to the shared lists.
  void giveBatch(unsigned c) {
    FreeBlock* first = head[c];
    FreeBlock* last = first;
    for (unsigned i = 1; i < BROBJPOOL_BATCH; i++) last = last->next;
    head[c] = last->next;
    count[c] -= BROBJPOOL_BATCH;
    last->next = NULL;
    giveChain(c, first, BROBJPOOL_BATCH);
  }

  // Takes one batch from the shared lists, or cuts a fresh one; 0 when the
  // system refuses memory.
  int takeBatch(unsigned c) {
    pthread_mutex_lock(&g_shared.mu);
    FreeBlock* b = g_shared.batches[c];
    if (b) {
      g_shared.batches[c] = b->nextBatch;
    } else {
      b = cutBatchLocked(c);
    }
    pthread_mutex_unlock(&g_shared.mu);
    if (!b) return 0;
    head[c] = b;
    count[c] = b->count;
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
  // Whole cache lines (blocks are cut in steps of one line from aligned
  // regions): an object made on one thread and ended on another shares no
  // line with its neighbours, and its fields fall on the lines its class
  // laid them out for.
  if (!l.head[c] && !l.takeBatch(c)) return NULL;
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

void* brobjpool__allocTable(size_t bytes) {
  if (BROBJPOOL_BYPASS || bytes < BROBJPOOL_TABLE_SIZE) return malloc(bytes ? bytes : 1);
  return mapAligned(roundToRegions(bytes));
}

void brobjpool__freeTable(void* p, size_t bytes) {
  if (!p) return;
  if (BROBJPOOL_BYPASS || bytes < BROBJPOOL_TABLE_SIZE) {
    free(p);
    return;
  }
  // Unmapping a whole mapping of ours cannot fail.
  munmap(p, roundToRegions(bytes));
}
