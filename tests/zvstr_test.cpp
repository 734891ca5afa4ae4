#include "zvstr.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "logcapture.h"
#include "zvstralloc.h"

namespace {

static ZVStrStatic gConstant("EVENTS");

int severeLines(LogCapture& log, const char* domain) {
  int n = 0;
  for (const LogLine& l : log.lines())
    if (l.domain == domain && l.severity <= 2) n++;
  return n;
}

// --- string objects ---------------------------------------------------------------

TEST(ZVStr, HeapCopiesWrapAdopts) {
  char text[] = "hello";
  ZVStrHeap* copy = new ZVStrHeap(text);
  EXPECT_STREQ(copy->getString(), "hello");
  EXPECT_NE(copy->getString(), text);
  copy->dnref();

  ZVStrHeap* none = new ZVStrHeap(NULL);
  EXPECT_EQ(none->getString(), nullptr);
  none->dnref();

  char* owned = strdup("owned");
  ZVStrHeap* wrapped = ZVStrHeap::wrapAllocatedString(owned);
  EXPECT_EQ(wrapped->getString(), owned);
  wrapped->dnref();  // frees owned; LeakSanitizer would report it otherwise

  // newCopy takes len bytes of a longer text, terminated, and keeps them
  // when the source changes; ending it frees one block (AddressSanitizer
  // reports a free of the inner text or a leak).
  char longer[] = "class:photo";
  ZVStrHeap* part = ZVStrHeap::newCopy(longer, 5);
  longer[0] = 'X';
  EXPECT_STREQ(part->getString(), "class");
  part->upref();
  part->dnref();
  EXPECT_STREQ(part->getString(), "class");
  part->dnref();
  ZVStrHeap* empty = ZVStrHeap::newCopy("", 0);
  EXPECT_STREQ(empty->getString(), "");
  empty->dnref();
}

TEST(ZVStr, RPCArgumentValue) {
  ZVStrHeap* s = new ZVStrHeap("v");
  void* side = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVRPCARGUMENTVALUE, &side), 0);
  IZVRPCArgumentValue* arg = (IZVRPCArgumentValue*)side;
  const struct {
    zvtype_t in;
    brerror_t rc;
    zvtype_t out;
  } cases[] = {
      {ZVTYPE_OWN, 0, ZVTYPE_STRING},
      {ZVTYPE_STRING, 0, ZVTYPE_STRING},
      {ZVTYPE_INT, -6, ZVTYPE_INT},
      {ZVTYPE_IID_IZVSTR, -6, ZVTYPE_IID_IZVSTR},
  };
  for (const auto& c : cases) {
    zvtype_t t = c.in;
    void* v = (void*)0x1;
    EXPECT_EQ(arg->getRPCArgumentValue(&t, &v), c.rc) << std::hex << c.in;
    EXPECT_EQ(t, c.out);
    EXPECT_EQ(v, c.rc == 0 ? (void*)s->getString() : (void*)0x1);
  }
  arg->dnref();
  s->dnref();
}

TEST(ZVStr, StaticIsNeverDestroyedByCounting) {
  EXPECT_STREQ(gConstant.getString(), "EVENTS");
  EXPECT_EQ(gConstant.upref(), 1u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(gConstant.dnref(), 1u);
  void* out = NULL;
  ASSERT_EQ(gConstant.getifc(ZVTYPE_IID_IZVSTR, &out), 0);
  EXPECT_EQ(((IZVStr*)out)->getString(), gConstant.getString());
}

TEST(ZVStr, ArenaStringHoldsArenaReference) {
  ZVStringAllocator* arena = new ZVStringAllocator(128, 0);
  ZVStrSA* s = new ZVStrSA(arena, "abcdef", 3);
  EXPECT_STREQ(s->getString(), "abc");
  EXPECT_EQ(arena->saupref(), 3u);  // the creator, the string, this call
  arena->sadnref();
  arena->sadnref();  // the creator lets go; the string keeps the arena
  EXPECT_STREQ(s->getString(), "abc");
  s->dnref();  // the last holder: the arena goes too (LeakSanitizer checks)
}

TEST(ZVStr, ArenaStringInsideItsArena) {
  ZVStringAllocator* arena = new ZVStringAllocator(0, 64);
  ZVStrSA* s = ZVStrSA::newInArena(arena, "abcdef", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->getString(), "abc");
  ZVStrSA* whole = ZVStrSA::newInArena(arena, "a text longer than one buffer of this arena", -1);
  ASSERT_NE(whole, nullptr);
  EXPECT_STREQ(whole->getString(), "a text longer than one buffer of this arena");
  EXPECT_EQ(arena->saupref(), 4u);  // the creator, two strings, this call
  arena->sadnref();
  void* ifc = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVSTR, &ifc), 0);
  EXPECT_EQ(s->dnref(), 1u);
  arena->sadnref();  // the creator lets go: the strings keep the arena
  whole->dnref();
  EXPECT_STREQ(static_cast<IZVStr*>(ifc)->getString(), "abc");
  static_cast<IZVStr*>(ifc)->dnref();  // the last holder: the arena goes (LeakSanitizer checks)

  ZVStringAllocator* full = new ZVStringAllocator(32, 0);
  EXPECT_EQ(ZVStrSA::newInArena(full, "too long for what is left", -1), nullptr);
  EXPECT_EQ(full->sadnref(), 0u);  // a refused string took no reference
}

TEST(ZVStr, ArenaStringOnFullArenaStillReleasesItsReference) {
  ZVStringAllocator* arena = new ZVStringAllocator(16, 0);
  ASSERT_NE(arena->allocMem(9), nullptr);  // 16 bytes used with the slack
  ZVStrSA* s = new ZVStrSA(arena, "does not fit", -1);
  EXPECT_EQ(s->getString(), nullptr);
  EXPECT_EQ(arena->saupref(), 3u);
  arena->sadnref();
  s->dnref();
  EXPECT_EQ(arena->saupref(), 2u);  // back to the creator's one, plus this call
  arena->sadnref();

  ZVStrSA* none = new ZVStrSA(arena, NULL, -1);
  EXPECT_EQ(none->getString(), nullptr);
  EXPECT_EQ(arena->saupref(), 2u);  // a NULL text takes no reference
  arena->sadnref();
  none->dnref();
  EXPECT_EQ(arena->sadnref(), 0u);
}

// --- the arena ----------------------------------------------------------------------

TEST(ZVStringAllocator, NonPositiveLengthsChangeNothing) {
  ZVStringAllocator* a = new ZVStringAllocator(64, 0);
  char* first = (char*)a->allocMem(1);
  ZVStringAllocator* b = new ZVStringAllocator(64, 0);
  EXPECT_EQ(b->allocMem(0), nullptr);
  EXPECT_EQ(b->allocMem(-5), nullptr);
  char* bfirst = (char*)b->allocMem(1);
  // Both arenas are fresh 64-byte buffers: the first real block of b sits at
  // the start of its buffer just as a's does.
  EXPECT_EQ((uintptr_t)bfirst % 8, (uintptr_t)first % 8);
  EXPECT_EQ(b->getAllocatedSize(), 64u);
  ASSERT_NE(b->allocMem(49), nullptr);  // 1+7 used, 49+8+7 = 64 still fits
  a->sadnref();
  b->sadnref();
}

TEST(ZVStringAllocator, FixedArenaServesUntilFull) {
  ZVStringAllocator* a = new ZVStringAllocator(100, 0);
  EXPECT_NE(a->allocMem(20), nullptr);  // used 27
  EXPECT_NE(a->allocMem(20), nullptr);  // used 54
  EXPECT_NE(a->allocMem(39), nullptr);  // 39 + 54 + 7 = 100 fits exactly
  EXPECT_EQ(a->allocMem(1), nullptr);
  EXPECT_EQ(a->adoptString("x", -1), nullptr);
  EXPECT_EQ(a->getAllocatedSize(), 100u);
  a->sadnref();

  ZVStringAllocator* none = new ZVStringAllocator(0, 0);
  EXPECT_EQ(none->allocMem(1), nullptr);
  EXPECT_EQ(none->adoptString("x", -1), nullptr);
  delete none;  // the one place a count of 1 may go straight away
}

TEST(ZVStringAllocator, LazyFirstBuffer) {
  ZVStringAllocator* a = new ZVStringAllocator(0, 1024);
  EXPECT_EQ(a->getAllocatedSize(), 0u);
  void* p = a->allocMem(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((uintptr_t)p % 8, 0u);
  EXPECT_EQ(a->getAllocatedSize(), 1024u);
  a->sadnref();
}

TEST(ZVStringAllocator, OversizeBlockGetsMultipleOfGrowth) {
  LogCapture log;
  ZVStringAllocator* a = new ZVStringAllocator(1024, 1024);
  char* small = (char*)a->allocMem(8);
  char* big = (char*)a->allocMem(3000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(a->getAllocatedSize(), 1024u + 3072u);
  memset(big, 0xab, 3000);  // ASan checks the whole block is ours
  EXPECT_TRUE(big + 3000 <= small || big >= small + 8);
  EXPECT_EQ(a->sadnref(), 0u);
  EXPECT_EQ(severeLines(log, "STRALLOC"), 0);
}

// Blocks of random sizes: each 8-aligned, each inside memory it owns, no two
// overlapping, and none overwritten by later blocks.
TEST(ZVStringAllocator, BlocksAreAlignedAndDisjoint) {
  std::mt19937 rng(1234);
  for (unsigned grow : {64u, 256u, 4096u}) {
    ZVStringAllocator* a = new ZVStringAllocator(grow, grow);
    std::vector<std::pair<uintptr_t, int>> blocks;
    for (int i = 0; i < 2000; i++) {
      int len = 1 + (int)(rng() % (i % 50 == 0 ? 600 : 40));
      unsigned char* p = (unsigned char*)a->allocMem(len);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ((uintptr_t)p % 8, 0u);
      memset(p, (int)(i & 0xff), (size_t)len);
      blocks.push_back({(uintptr_t)p, len});
    }
    for (size_t i = 0; i < blocks.size(); i++) {
      const unsigned char* p = (const unsigned char*)blocks[i].first;
      for (int j = 0; j < blocks[i].second; j++) ASSERT_EQ(p[j], (unsigned char)(i & 0xff)) << i;
    }
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 1; i < blocks.size(); i++)
      ASSERT_GE(blocks[i].first, blocks[i - 1].first + (uintptr_t)blocks[i - 1].second);
    a->sadnref();
  }
}

TEST(ZVStringAllocator, FlushKeepsNewestBufferAndRestartsAtItsStart) {
  LogCapture log;
  ZVStringAllocator* a = new ZVStringAllocator(256, 256);
  void* newestStart = NULL;
  unsigned total = a->getAllocatedSize(), newestSize = 0;
  for (int i = 0; i < 100; i++) {
    void* p = a->allocMem(50);
    if (a->getAllocatedSize() != total) {  // first block of a new buffer
      newestStart = p;
      newestSize = a->getAllocatedSize() - total;
    }
    total = a->getAllocatedSize();
  }
  ASSERT_NE(newestStart, nullptr);
  ASSERT_GT(total, 256u * 10);
  EXPECT_EQ(a->flushAllocator(), 0);
  EXPECT_EQ(a->getAllocatedSize(), newestSize);
  EXPECT_EQ(a->allocMem(50), newestStart);
  EXPECT_EQ(severeLines(log, "STRALLOC"), 0);

  a->saupref();
  EXPECT_EQ(a->flushAllocator(), BRERR_NONE);
  EXPECT_TRUE(log.contains("You are flushing a string alocator that is multi-owned: 2"));
  a->sadnref();
  a->sadnref();
  EXPECT_EQ(severeLines(log, "STRALLOC"), 1);  // the multi-owned warning only
}

TEST(ZVStringAllocator, AdoptStringCopiesAndTerminates) {
  ZVStringAllocator* a = new ZVStringAllocator(64, 64);
  const char src[] = "abcdef";
  char* all = a->adoptString(src, -1);
  char* part = a->adoptString(src, 2);
  EXPECT_STREQ(all, "abcdef");
  EXPECT_NE(all, src);
  EXPECT_STREQ(part, "ab");
  EXPECT_EQ(a->adoptString(NULL, 3), nullptr);
  std::string longer(300, 'z');
  char* big = a->adoptString(longer.c_str(), -1);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(std::string(big), longer);
  EXPECT_STREQ(all, "abcdef");  // a retired buffer stays valid
  a->sadnref();
}

TEST(ZVStringAllocator, CallerBuffer) {
  char* heap = (char*)malloc(64);
  ZVStringAllocator* owned = new ZVStringAllocator(heap, 64, 0);
  EXPECT_GE((char*)owned->allocMem(8), heap);
  owned->sadnref();  // frees heap

  alignas(8) char stack[64];
  ZVStringAllocator* kept = new ZVStringAllocator(stack, 64, 0x1);
  char* p = (char*)kept->allocMem(8);
  EXPECT_TRUE(p >= stack && p + 8 <= stack + 64);
  EXPECT_EQ(kept->allocMem(64), nullptr);  // never grows
  kept->sadnref();
}

TEST(ZVStringAllocatorDeathTest, OnStackArenaRefusesCounting) {
  alignas(8) char buf[128];
  {
    ZVStringAllocatorOnStack arena(buf, sizeof(buf));
    char* s = arena.adoptString("on the stack", -1);
    EXPECT_TRUE(s >= buf && s < buf + sizeof(buf));
  }
  EXPECT_DEATH(
      {
        ZVStringAllocatorOnStack arena(buf, sizeof(buf));
        arena.saupref();
      },
      "");
}

TEST(ZVStringAllocator, ArenaTreeAndList) {
  ZVStringAllocator* a = new ZVStringAllocator(512, 512);
  brrbtree_s* t = ZVStringAllocator__allocTree(a, [](const void* x, const void* y) {
    return strcmp((const char*)x, (const char*)y);
  });
  brlist_s* l = ZVStringAllocator__allocList(a);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(l, nullptr);
  const char* keys[] = {"m", "c", "x", "a"};
  for (const char* k : keys) {
    ASSERT_NE(brrbtree__insert(t, k, (void*)k), nullptr);
    ASSERT_EQ(brlist__append(l, (void*)k), 0);
  }
  EXPECT_STREQ((const char*)brrbtree__first(t)->key, "a");
  EXPECT_EQ(brrbtree__size(t), 4);
  EXPECT_EQ(l->count, 4);
  EXPECT_EQ(brrbtree__remove(t, brrbtree__findexact(t, "c")), 0);
  EXPECT_EQ(brlist__remove(l, keys[1]), 0);
  EXPECT_EQ(brrbtree__size(t), 3);
  EXPECT_EQ(l->count, 3);
  // Nothing to free: the tree and list go with the arena (LeakSanitizer).
  a->sadnref();
}

}  // namespace
