// brobjpool: recycled blocks for small objects that one thread makes and
// another frees, such as tasks made by callers and released on the queue's
// thread.  The C heap pays a cross-thread free with its arena lock on every
// object; here a freeing thread keeps blocks in its own lists and hands them
// on in batches, so the shared lock is taken once per batch.
//
// Blocks are grouped by size in steps of BROBJPOOL_STEP bytes up to
// BROBJPOOL_MAX_SIZE; larger requests go straight to the heap.  Fresh blocks
// are cut side by side from regions the pool keeps for the life of the
// process (the system is asked to back them with large pages): a walk or a
// look-up across thousands of live objects then touches a few pages, not
// one page per object among the heap's other blocks.  A given-back block
// stays in the pool for the next object of its size, also when its thread
// ends, so the pool holds its peak.  Under AddressSanitizer every call goes
// to the heap, so that a use after free is still reported.
#ifndef BROBJPOOL_H
#define BROBJPOOL_H

#include <stddef.h>

static const size_t BROBJPOOL_STEP = 64;
static const size_t BROBJPOOL_MAX_SIZE = 2048;
// Blocks that move between a thread and the shared lists at once.
static const unsigned BROBJPOOL_BATCH = 32;

// A block of at least size bytes, aligned for any type, not cleared; NULL
// when the system refuses memory.
void* brobjpool__alloc(size_t size);
// Gives back a block from brobjpool__alloc made with the same size; NULL
// does nothing.  Any thread may give back any block.
void brobjpool__free(void* p, size_t size);
// 1 when blocks are recycled, 0 when every call goes to the heap.
int brobjpool__recycles(void);

// A block of bytes for one large table that look-ups reach at random (an
// index over thousands of objects): from BROBJPOOL_TABLE_SIZE on it is a
// mapping of its own, aligned and with the system asked for large pages, so
// a look-up pays no address translation miss; below, the heap's.  Not
// cleared; NULL when the system refuses.  Under AddressSanitizer always the
// heap's.
static const size_t BROBJPOOL_TABLE_SIZE = 2 * 1024 * 1024;
void* brobjpool__allocTable(size_t bytes);
// Gives back a block from brobjpool__allocTable made with the same size.
void brobjpool__freeTable(void* p, size_t bytes);

#endif
