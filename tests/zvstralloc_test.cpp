#include "zvstralloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

// A document of any size takes few buffers: each new buffer is at least as
// large as all before it until the cap, so the count grows with the log of
// the size and the waste stays below what is used plus one capped buffer.
TEST(ZVStringAllocatorGrowth, BuffersGrowGeometricallyUpToTheCap) {
  ZVStringAllocator* a = new ZVStringAllocator(1024, 1024);
  std::vector<unsigned> sizes{1024};
  unsigned total = a->getAllocatedSize();
  const int kBlocks = 150000, kLen = 40;
  std::vector<char*> blocks;
  for (int i = 0; i < kBlocks; i++) {
    char* p = (char*)a->allocMem(kLen);
    ASSERT_NE(p, nullptr);
    memset(p, i & 0xff, kLen);
    if (i % 1000 == 0) blocks.push_back(p);
    if (a->getAllocatedSize() != total) sizes.push_back(a->getAllocatedSize() - total);
    total = a->getAllocatedSize();
  }
  const uint64_t used = (uint64_t)kBlocks * (kLen + 7);
  EXPECT_LE(sizes.size(), 30u) << "buffers for " << used << " bytes";
  for (size_t i = 1; i < sizes.size(); i++) {
    EXPECT_GE(sizes[i], sizes[i - 1] < ZVSTRALLOC_MAXGROW ? sizes[i - 1] : ZVSTRALLOC_MAXGROW) << i;
    EXPECT_LE(sizes[i], ZVSTRALLOC_MAXGROW) << i;
  }
  EXPECT_LE(total, used + ZVSTRALLOC_MAXGROW);
  // Retired buffers keep their blocks.
  for (size_t i = 0; i < blocks.size(); i++) EXPECT_EQ(blocks[i][kLen - 1], (char)((i * 1000) & 0xff)) << i;
  EXPECT_EQ(a->sadnref(), 0u);
}

// An arena that ends gives its growth-sized buffers to the next one: a
// reader of document after document keeps reusing the same memory.
TEST(ZVStringAllocatorGrowth, AnEndedArenasBuffersAreReused) {
  ZVStringAllocator* first = new ZVStringAllocator(8192, 8192);
  void* p = first->allocMem(100);
  ASSERT_NE(p, nullptr);
  first->sadnref();
  ZVStringAllocator* second = new ZVStringAllocator(8192, 8192);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(second->allocMem(100), nullptr);  // nothing is kept: ASan sees every use after the end
#else
  EXPECT_EQ(second->allocMem(100), p);
#endif
  // A size that is no growth size is never kept.
  ZVStringAllocator* odd = new ZVStringAllocator(5000, 0);
  ASSERT_NE(odd->allocMem(8), nullptr);
  odd->sadnref();
  second->sadnref();
}
