#include "zvstralloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "zvstr.h"

// A document of any size takes few buffers: each new buffer is at least as
// large as all before it until the cap, then an eighth of them, so the count
// grows with the log of the size and what is held past the blocks stays
// below an eighth of it.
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
  const uint64_t used = (uint64_t)kBlocks * kLen;  // 8-aligned blocks back to back
  EXPECT_LE(sizes.size(), 40u) << "buffers for " << used << " bytes";
  uint64_t before = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    if (i > 0 && before < ZVSTRALLOC_MAXGROW) {
      EXPECT_GE(sizes[i], sizes[i - 1]) << i;
    }
    EXPECT_LE(sizes[i], ZVSTRALLOC_MAXGROW) << i;
    before += sizes[i];
  }
  EXPECT_LE(total - used, total / 8);
  // Retired buffers keep their blocks.
  for (size_t i = 0; i < blocks.size(); i++) EXPECT_EQ(blocks[i][kLen - 1], (char)((i * 1000) & 0xff)) << i;
  EXPECT_EQ(a->sadnref(), 0u);
}

// A document just past its first large buffer holds a small step more, not
// a second buffer as large.
TEST(ZVStringAllocatorGrowth, JustPastTheCapCostsASmallStep) {
  ZVStringAllocator* a = new ZVStringAllocator(ZVSTRALLOC_MAXGROW, 1024);
  for (unsigned used = 0; used < ZVSTRALLOC_MAXGROW + ZVSTRALLOC_MAXGROW / 16; used += 64)
    ASSERT_NE(a->allocMem(64), nullptr);
  EXPECT_EQ(a->getAllocatedSize(), ZVSTRALLOC_MAXGROW + ZVSTRALLOC_MAXGROW / 8);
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

// References taken ahead are part of the count: each one handed out is
// kept by its holder, the rest go back, and the last holder still ends the
// arena.  An arena on the stack takes none ahead.
TEST(ZVStringAllocatorRefs, PrepaidReferencesAreHandedOutOrGivenBack) {
  ZVStringAllocator* a = new ZVStringAllocator(1024, 1024);
  a->prepayRefs(5);
  EXPECT_EQ(a->prepaidRefs(), 5);
  a->takeRef();
  a->takeRef();
  EXPECT_EQ(a->prepaidRefs(), 3);
  a->settleRefs();
  EXPECT_EQ(a->prepaidRefs(), 0);
  a->takeRef();                 // none left: counted on its own
  EXPECT_EQ(a->saupref(), 5u);  // the owner, two handed out, one taken alone, this one
  for (unsigned left = 4; left > 0; left--) EXPECT_EQ(a->sadnref(), left);
  EXPECT_EQ(a->sadnref(), 0u);  // destroyed; ASan reports a leak if the count were high

  char stack[256];
  ZVStringAllocatorOnStack s(stack, sizeof stack);
  s.prepayRefs(4);
  EXPECT_EQ(s.prepaidRefs(), 0);
  s.settleRefs();
}

// The count of an arena, read without changing it.
static unsigned countOf(ZVStringAllocator* a) {
  a->saupref();
  return a->sadnref();
}

// Objects ended while a batch is open for their arena stay counted until the
// batch closes; objects of another arena let go at once, and a batch opened
// inside another changes nothing.
TEST(ZVStringAllocatorRefs, ABatchDropsTheReferencesOfEndedObjectsWhenItCloses) {
  ZVStringAllocator* a = new ZVStringAllocator(1024, 1024);
  ZVStringAllocator* b = new ZVStringAllocator(1024, 1024);
  ZVStrSA* sa[3];
  for (ZVStrSA*& s : sa) ASSERT_NE(s = ZVStrSA::newInArena(a, "x", 1), nullptr);
  ZVStrSA* sb = ZVStrSA::newInArena(b, "y", 1);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(countOf(a), 4u);
  {
    ZVStringAllocatorReleaseBatch batch(a);
    {
      ZVStringAllocatorReleaseBatch inner(b);
      sa[0]->dnref();
      sa[1]->dnref();
      EXPECT_EQ(countOf(a), 4u);
    }
    EXPECT_EQ(countOf(a), 4u);
    sb->dnref();
    EXPECT_EQ(countOf(b), 1u);
  }
  EXPECT_EQ(countOf(a), 2u);
  sa[2]->dnref();
  EXPECT_EQ(countOf(a), 1u);
  EXPECT_EQ(a->sadnref(), 0u);
  EXPECT_EQ(b->sadnref(), 0u);
}
