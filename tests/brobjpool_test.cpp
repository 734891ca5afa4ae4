#include "brobjpool.h"

#include <gtest/gtest.h>
#include <string.h>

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
  // The freeing thread ended: the batches it gave away stay usable, the
  // blocks it kept went back to the heap.
  EXPECT_GE(reused, kCount - 2 * BROBJPOOL_BATCH);
  for (void* p : again) brobjpool__free(p, kSize);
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
