#include "brobjpool.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every size from 1 to past the largest class can be written in full and
// given back, by a fresh block and by a recycled one (the second round):
// each block keeps its own bytes while all are in use, so a class too small
// for its size would show as a neighbour's bytes overwritten.
TEST(BrObjPool, EverySizeIsWritableInFull) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::vector<void*> blocks;
    for (size_t size = 1; size <= BROBJPOOL_MAX_SIZE + 80; size += 7) {
      void* p = brobjpool__alloc(size);
      ASSERT_NE(p, nullptr);
      memset(p, (int)(blocks.size() & 0xff), size);
      blocks.push_back(p);
    }
    size_t size = 1;
    for (size_t i = 0; i < blocks.size(); i++, size += 7) {
      const unsigned char* b = static_cast<const unsigned char*>(blocks[i]);
      for (size_t k = 0; k < size; k++) ASSERT_EQ(b[k], (unsigned char)(i & 0xff)) << "size " << size << " byte " << k;
    }
    size = 1;
    for (void* p : blocks) {
      brobjpool__free(p, size);
      size += 7;
    }
  }
  brobjpool__free(NULL, 64);
}

// Blocks freed on one thread come back, batch by batch, to another thread
// that makes objects of the same size, and no block is handed out twice.
TEST(BrObjPool, BlocksFreedElsewhereAreReusedOnce) {
  if (!brobjpool__recycles()) GTEST_SKIP() << "heap only under AddressSanitizer";
  const size_t kSize = 200;
  const unsigned kCount = 8 * BROBJPOOL_BATCH;
  std::vector<void*> made;
  for (unsigned i = 0; i < kCount; i++) made.push_back(brobjpool__alloc(kSize));
  std::set<void*> freed(made.begin(), made.end());
  ASSERT_EQ(freed.size(), made.size());
  std::thread([&] {
    for (void* p : made) brobjpool__free(p, kSize);
  }).join();
  std::set<void*> again;
  unsigned reused = 0;
  for (unsigned i = 0; i < kCount; i++) {
    void* p = brobjpool__alloc(kSize);
    ASSERT_TRUE(again.insert(p).second) << "block handed out twice";
    reused += freed.count(p);
  }
  // The freeing thread ended: the batches it gave away and the blocks it
  // kept are all the pool's again (this thread's own leftovers come first).
  EXPECT_GE(reused, kCount - 2 * BROBJPOOL_BATCH);
  for (void* p : again) brobjpool__free(p, kSize);
}

// Objects made among the heap's other blocks still lie side by side: a
// thousand task-sized blocks span little more than their own bytes (on the
// heap, each would sit between the small blocks made in turn with it).
TEST(BrObjPool, FreshBlocksLieSideBySide) {
  if (!brobjpool__recycles()) GTEST_SKIP() << "heap only under AddressSanitizer";
  const size_t kSize = 960;
  const unsigned kCount = 1000;
  std::vector<void*> made, others;
  for (unsigned i = 0; i < kCount; i++) {
    made.push_back(brobjpool__alloc(kSize));
    others.push_back(malloc(200));
  }
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (void* p : made) {
    lo = std::min(lo, (uintptr_t)p);
    hi = std::max(hi, (uintptr_t)p + kSize);
  }
  // At most one region change (a region is large next to the blocks): two
  // runs of blocks, each as long as its blocks.
  EXPECT_LT(hi - lo, 2u * 1024 * 1024 + kCount * kSize) << "spread over " << (hi - lo) << " bytes";
  size_t apart = 0;
  for (size_t i = 1; i < made.size(); i++)
    apart += (uintptr_t)made[i] - (uintptr_t)made[i - 1] == kSize ? 0 : 1;
  EXPECT_LE(apart, kCount / BROBJPOOL_BATCH + 2) << "blocks made in a row not adjacent";
  for (void* p : made) brobjpool__free(p, kSize);
  for (void* p : others) free(p);
}

// A table from the large-page size on is a mapping of its own, aligned to
// that size and writable in full; a smaller one is the heap's.
TEST(BrObjPool, TablesAreWritableAndLargeOnesAligned) {
  for (size_t bytes : {(size_t)1000, BROBJPOOL_TABLE_SIZE, BROBJPOOL_TABLE_SIZE + 12345}) {
    SCOPED_TRACE(bytes);
    unsigned char* p = static_cast<unsigned char*>(brobjpool__allocTable(bytes));
    ASSERT_NE(p, nullptr);
    if (brobjpool__recycles() && bytes >= BROBJPOOL_TABLE_SIZE) {
      EXPECT_EQ((uintptr_t)p % BROBJPOOL_TABLE_SIZE, 0u);
    }
    memset(p, 0xab, bytes);
    EXPECT_EQ(p[0], 0xab);
    EXPECT_EQ(p[bytes - 1], 0xab);
    brobjpool__freeTable(p, bytes);
  }
  brobjpool__freeTable(NULL, BROBJPOOL_TABLE_SIZE);
}

// Two threads that make and free in turn across each other, as a caller and
// the queue's thread do; the blocks' contents must never be shared.
TEST(BrObjPool, CrossThreadTrafficKeepsBlocksApart) {
  const unsigned kRounds = 20000;
  std::vector<unsigned*> slots(kRounds);
  std::thread maker([&] {
    for (unsigned i = 0; i < kRounds; i++) {
      unsigned* p = static_cast<unsigned*>(brobjpool__alloc(96));
      for (unsigned k = 0; k < 24; k++) p[k] = i;
      __atomic_store_n(&slots[i], p, __ATOMIC_RELEASE);
    }
  });
  for (unsigned i = 0; i < kRounds; i++) {
    unsigned* p;
    while (!(p = __atomic_load_n(&slots[i], __ATOMIC_ACQUIRE))) std::this_thread::yield();
    for (unsigned k = 0; k < 24; k++) ASSERT_EQ(p[k], i);
    brobjpool__free(p, 96);
  }
  maker.join();
}

}  // namespace
