// brobjpool: recycled blocks for small objects that one thread makes and
// another frees, such as tasks made by callers and released on the queue's
// thread.  The C heap pays a cross-thread free with its arena lock on every
// object; here a freeing thread keeps blocks in its own lists and hands them
// on in batches, so the shared lock is taken once per batch.
//
// Blocks are grouped by size in steps of BROBJPOOL_STEP bytes up to
// BROBJPOOL_MAX_SIZE; larger requests go straight to the heap.  A thread's
// own blocks go back to the heap when the thread ends.  Under AddressSanitizer
// every call goes to the heap, so that a use after free is still reported.
#ifndef BROBJPOOL_H
#define BROBJPOOL_H

#include <stddef.h>

static const size_t BROBJPOOL_STEP = 64;
static const size_t BROBJPOOL_MAX_SIZE = 1024;
// Blocks that move between a thread and the shared lists at once.
static const unsigned BROBJPOOL_BATCH = 32;

// A block of at least size bytes, aligned for any type, not cleared; NULL
// when the heap refuses.
void* brobjpool__alloc(size_t size);
// Gives back a block from brobjpool__alloc made with the same size; NULL
// does nothing.  Any thread may give back any block.
void brobjpool__free(void* p, size_t size);
// 1 when blocks are recycled, 0 when every call goes to the heap.
int brobjpool__recycles(void);

#endif
