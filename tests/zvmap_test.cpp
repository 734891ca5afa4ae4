/*
 * Tests a string-keyed map by storing, reading, replacing, removing, flushing and walking entries,
 * then comparing return codes, reference counts, addresses and log text with what is expected. A
 * test creates its maps on the heap and gives its reference back with dnref, so the final release
 * is part of what is tested. Object values are TestObj instances that report their end through a
 * bool the test owns, which is how early, late and missing releases are told apart. Key order is
 * checked through keysOf, which drains an iterator into a vector. The last test runs random
 * operations against a std::map model to cover combinations the small cases do not.
 */
#include "zvmap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"
#include "zvstr.h"
#include "zvtestobj.h"

namespace {

// Copies the keys into strings, so the result stays valid after the iterator and the map are gone.
// The iterator is used straight after the call, so pass only a map whose walk can start; the
// full-arena test tries iterateKeys itself first for that reason.
std::vector<std::string> keysOf(IZVMap* m) {
  IZVIter* it = NULL;
  EXPECT_EQ(m->iterateKeys(&it), 0);
  std::vector<std::string> out;
  zvtype_t t = ZVTYPE_OWN;
  void* k = NULL;
  while (it->getNext(&t, &k) == 0) out.push_back((const char*)k);
  it->dnref();
  return out;
}

TEST(ZVMap, NullValues) {
  ZVMap* m = new ZVMap(NULL, 512, 512, NULL);
  // A string or object entry needs a real pointer, so NULL is refused and must leave no entry
  // behind, hence the size of 0 afterwards.
  EXPECT_EQ(m->setAtKey("k", ZVTYPE_STRING, NULL, 0), BRERR_NULLVALUE);
  EXPECT_EQ(m->setAtKey("k", ZVTYPE_IID_IZVOBJ, NULL, 0), BRERR_NULLVALUE);
  EXPECT_EQ(m->getMapSize(), 0);
  // For an integer the pointer carries the number itself, so NULL is simply 0 and a valid value;
  // the null type likewise has nothing to point at.
  EXPECT_EQ(m->setAtKey("zero", ZVTYPE_INT, NULL, 0), 0);
  EXPECT_EQ(m->setAtKey("none", ZVTYPE_NULL, NULL, 0), 0);
  // Starts non-null so that the nullptr check below proves the lookup wrote the result.
  void* v = (void*)0x1;
  EXPECT_EQ(m->getAtKey("zero", ZVTYPE_INT, &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(m->getMapSize(), 2);
  m->dnref();
}

TEST(ZVMap, CollisionAndReplace) {
  LogCapture log;
  ZVMap* m = new ZVMap(NULL, 512, 512, NULL);
  // The flags get no value here; the checks for false further down rely on TestObj clearing them
  // when it is constructed.
  bool oldGone, newGone;
  TestObj* oldv = new TestObj(&oldGone);
  TestObj* newv = new TestObj(&newGone);
  ASSERT_EQ(m->setAtKey("k", ZVTYPE_IID_IZVOBJ, oldv, 0), 0);
  // A refused store must change nothing: the old value stays in place and the count of newv stays
  // 1, so the caller still owns its sole reference.
  EXPECT_EQ(m->setAtKey("k", ZVTYPE_IID_IZVOBJ, newv, ZVMAP_SET_NOREPLACE), BRERR_EXISTS);
  EXPECT_TRUE(log.contains("Collision in Map: 'k'"));
  EXPECT_EQ(m->getAtKey("k")->value, (void*)oldv);
  EXPECT_EQ(newv->count(), 1);
  // Gives up the test's own reference, leaving the map's as the last one. Without this the
  // replacement below could not end the object.
  oldv->dnref();
  EXPECT_FALSE(oldGone);
  // The map takes a second reference to newv, so the count goes from 1 to 2, back to 1 at the
  // test's dnref, and to 0 when the map goes.
  ASSERT_EQ(m->setAtKey("k", ZVTYPE_IID_IZVOBJ, newv, 0), 0);
  EXPECT_TRUE(oldGone);  // replacing releases the old object value
  EXPECT_EQ(m->getMapSize(), 1);
  newv->dnref();
  EXPECT_FALSE(newGone);
  m->dnref();
  EXPECT_TRUE(newGone);
}

TEST(ZVMap, IterationOrder) {
  ZVMap* ordered = new ZVMap(NULL, 512, 512, NULL);
  ASSERT_EQ(ordered->setFlags(ZVMAP_FLAG_ORDERED), 0);
  // Storing "b" again replaces its entry and moves it to the end: b, a, c becomes a, c, b.
  for (const char* k : {"b", "a", "c", "b"}) ASSERT_EQ(ordered->setAtKey(k, "v", 0), 0);
  EXPECT_EQ(keysOf(ordered), (std::vector<std::string>{"a", "c", "b"}));
  ASSERT_EQ(ordered->removeAtKey("c", 0), 0);
  EXPECT_EQ(keysOf(ordered), (std::vector<std::string>{"a", "b"}));
  // A child takes over the ordered flag of its parent. Storing z before y shows it, since a sorted
  // walk would give y first.
  ZVMap* child = ordered->createChild("kid");
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->getFlags() & ZVMAP_FLAG_ORDERED);
  for (const char* k : {"z", "y"}) ASSERT_EQ(child->setAtKey(k, "v", 0), BRERR_NONE);
  EXPECT_EQ(keysOf(child), (std::vector<std::string>{"z", "y"}));
  child->dnref();
  ordered->dnref();

  // Without the ordered flag the walk follows byte values, so upper case comes first: B (0x42), a
  // (0x61), b (0x62).
  ZVMap* sorted = new ZVMap(NULL, 512, 512, NULL);
  for (const char* k : {"b", "B", "a"}) ASSERT_EQ(sorted->setAtKey(k, "v", 0), BRERR_NONE);
  EXPECT_EQ(keysOf(sorted), (std::vector<std::string>{"B", "a", "b"}));
  sorted->dnref();
}

TEST(ZVMap, GetAtKeyForms) {
  ZVMap* m = new ZVMap(NULL, 512, 512, NULL);
  ASSERT_EQ(m->setAtKey("n", ZVTYPE_INT, (void*)(intptr_t)42, 0), BRERR_NONE);
  ASSERT_EQ(m->setAtKey("s", "text", 0), BRERR_NONE);
  ZVStrHeap* so = new ZVStrHeap("object text");
  ASSERT_EQ(m->setAtKey("o", ZVTYPE_IID_IZVSTR, static_cast<IZVStr*>(so), 0), BRERR_NONE);
  so->dnref();

  // With both outputs NULL the call is a plain test for presence. The cast picks the overload that
  // takes a pointer to the type.
  EXPECT_EQ(m->getAtKey("n", (zvtype_t*)NULL, NULL), 0);
  EXPECT_EQ(m->getAtKey("missing", (zvtype_t*)NULL, NULL), BRERR_NOENT);

  // The two forms report a type mismatch differently: passing the type by pointer gives
  // BRERR_UNSUPPORTED, passing it by value gives BRERR_NOENT. Neither may touch the output, which
  // keeps its 0x1.
  zvtype_t t = ZVTYPE_STRING;
  void* v = (void*)0x1;
  EXPECT_EQ(m->getAtKey("n", &t, &v), BRERR_UNSUPPORTED);
  EXPECT_EQ(v, (void*)0x1);
  EXPECT_EQ(m->getAtKey("n", ZVTYPE_STRING, &v), BRERR_NOENT);
  // ZVTYPE_OWN asks for the value as it was stored, and the call writes the actual type back into
  // t.
  t = ZVTYPE_OWN;
  EXPECT_EQ(m->getAtKey("n", &t, &v), 0);
  EXPECT_EQ(t, ZVTYPE_INT);
  EXPECT_EQ((intptr_t)v, 42);

  // The string getter serves plain texts and string objects alike. A number gives nullptr, just as
  // a missing key does, so the caller cannot tell those two apart.
  EXPECT_STREQ(m->getStringAtKey("s"), "text");
  EXPECT_STREQ(m->getStringAtKey("o"), "object text");
  EXPECT_EQ(m->getStringAtKey("n"), nullptr);
  EXPECT_EQ(m->getStringAtKey("missing"), nullptr);
  EXPECT_STREQ(IZVMap__getStringAtKey(m, "o"), "object text");
  EXPECT_EQ(IZVMap__getStringAtKey(NULL, "o"), nullptr);

  // An object entry answers through the object: a new reference.
  t = ZVTYPE_IID_IZVSTR;
  ASSERT_EQ(m->getAtKey("o", &t, &v), 0);
  // Three references: the map's, the one getAtKey just handed out, and the one this upref adds.
  // The two dnref calls that follow bring the count back to the map's own.
  EXPECT_EQ(((IZVStr*)v)->upref(), 3u);
  ((IZVStr*)v)->dnref();
  ((IZVStr*)v)->dnref();
  // When the stored object does not offer the requested interface, the answer is BRERR_NOENT,
  // unlike the BRERR_UNSUPPORTED that a number gives through the same form.
  t = ZVTYPE_IID_IZVMAP;
  EXPECT_EQ(m->getAtKey("o", &t, &v), BRERR_NOENT);
  m->dnref();
}

TEST(ZVMap, NestedMapOutlivesCreator) {
  ZVMap* root = new ZVMap("root", 256, 256, NULL);
  ZVMap* child = root->createChild("child");
  ASSERT_EQ(child->setAtKey("inner", "deep", 0), BRERR_NONE);
  ASSERT_EQ(root->setAtKey("kid", ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(child), 0), 0);
  // From here the root's entry keeps the child alive. The lookup below adds a reference for got,
  // which is what lets the child survive the root's release.
  child->dnref();
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  ASSERT_EQ(root->getAtKey("kid", &t, &v), 0);
  EXPECT_EQ(t, ZVTYPE_IID_IZVMAP);
  IZVMap* got = (IZVMap*)v;
  EXPECT_STREQ(got->getStringAtKey("inner"), "deep");
  // The arena is shared, so the child's texts live in the root's buffers
  // and stay valid after the root is gone while the child is held.
  root->dnref();
  EXPECT_STREQ(got->getStringAtKey("inner"), "deep");
  got->dnref();
}

TEST(ZVMap, SharedArenaConstructorAndParent) {
  ZVStringAllocator* arena = new ZVStringAllocator(256, 256);
  bool parentGone;
  TestObj* parent = new TestObj(&parentGone);
  ZVMap* m = new ZVMap("named", arena, parent);
  // The map holds its own references to the arena and the parent, so the test can drop both of its
  // own right after construction.
  arena->sadnref();
  parent->dnref();
  EXPECT_FALSE(parentGone);
  EXPECT_STREQ(m->getNamedArgumentName(), "named");
  // Clearing the parent releases it at once instead of waiting for the end of the map.
  EXPECT_EQ(m->setReferenceParent(NULL), BRERR_NONE);
  EXPECT_TRUE(parentGone);
  ASSERT_EQ(m->setAtKey("k", "v", 0), 0);
  EXPECT_STREQ(m->getStringAtKey("k"), "v");
  // The raw arena pointer is still usable because the map holds a reference, so this check has to
  // come before the map's dnref. The size is still the 256 given at construction, so the entry
  // needed no further block.
  EXPECT_EQ(arena->getAllocatedSize(), 256u) << "stored in the shared arena";
  m->dnref();
}

TEST(ZVMap, KeyIteratorTypes) {
  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  IZVIter* it = NULL;
  ASSERT_EQ(m->iterateKeys(&it), 0);
  zvtype_t t = ZVTYPE_STRING;
  void* v = NULL;
  // An empty map still hands out an iterator; the end shows up as BRERR_RANGE on the first
  // getNext.
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  it->dnref();

  ASSERT_EQ(m->setAtKey("a", "1", 0), BRERR_NONE);
  ASSERT_EQ(m->setAtKey("b", "2", 0), BRERR_NONE);
  ASSERT_EQ(m->iterateKeys(&it), 0);
  t = ZVTYPE_INT;
  EXPECT_EQ(it->getNext(&t, &v), BRERR_UNSUPPORTED);  // and the key is consumed
  // A refused call uses up its key too: the integer request spends "a" and the NULL type spends
  // "b", so the correct request that follows finds nothing left.
  EXPECT_EQ(it->getNext(NULL, &v), BRERR_UNSUPPORTED);
  t = ZVTYPE_STRING;
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  it->dnref();
  m->dnref();  // the iterator held the map; LeakSanitizer checks both went
}

TEST(ZVMap, RemoveAndRemoveByValue) {
  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  EXPECT_EQ(m->removeAtKey("absent", 0), BRERR_NOENT);
  ASSERT_EQ(m->setAtKey("a", ZVTYPE_INT, (void*)7, 0), BRERR_NONE);
  ASSERT_EQ(m->setAtKey("b", ZVTYPE_INT, (void*)7, 0), BRERR_NONE);
  // Same value bits as "a" and "b" but another type, so the next removal shows that the type takes
  // part in the match.
  ASSERT_EQ(m->setAtKey("c", ZVTYPE_BINARY16, (void*)7, 0), BRERR_NONE);
  EXPECT_EQ(m->removeByValueSlowly(ZVTYPE_BINARY16, (void*)7, 0), 0);
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"a", "b"}));
  // ZVTYPE_OWN matches whatever the stored type is. One call removes one entry, the first in key
  // order, so "a" goes and "b" stays although both hold 7.
  EXPECT_EQ(m->removeByValueSlowly(ZVTYPE_OWN, (void*)7, 0), 0);
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"b"}));
  EXPECT_EQ(m->removeByValueSlowly(ZVTYPE_OWN, (void*)8, 0), BRERR_NOENT);
  m->dnref();
}

TEST(ZVMap, FlushOwnArena) {
  ZVMap* m = new ZVMap("keep", 128, 128, NULL);
  ASSERT_EQ(m->setFlags(ZVMAP_FLAG_ORDERED), BRERR_NONE);
  bool gone;
  TestObj* o = new TestObj(&gone);
  ASSERT_EQ(m->setAtKey("obj", ZVTYPE_IID_IZVOBJ, o, 0), BRERR_NONE);
  o->dnref();
  // Fifty copies of the six-byte "value" take 300 bytes on their own, so the arena must grow past
  // its first 128 bytes and flush has more than one block to deal with.
  for (int i = 0; i < 50; i++) ASSERT_EQ(m->setAtKey(("k" + std::to_string(i)).c_str(), "value", 0), BRERR_NONE);
  EXPECT_EQ(m->flush(), 0);
  EXPECT_TRUE(gone);
  EXPECT_EQ(m->getMapSize(), 0);
  // Flush drops the entries but keeps the name and the ordered flag; y before x in the last walk
  // shows the flag is still in force.
  EXPECT_STREQ(m->getNamedArgumentName(), "keep");
  EXPECT_EQ(keysOf(m), std::vector<std::string>{});
  for (const char* k : {"y", "x"}) ASSERT_EQ(m->setAtKey(k, "v", 0), 0);
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"y", "x"}));
  m->dnref();
}

TEST(ZVMap, StaticKeysAreNotCopied) {
  static const char key[] = "static-key";
  static const char val[] = "static-value";
  ZVMap* m = new ZVMap(NULL, 256, 0, NULL);
  ASSERT_EQ(m->setAtKey(key, val, ZVMAP_SET_STATIC), 0);
  // Compares addresses, not text. Since a static key and value are used in place, they must
  // outlive the map, which is why both arrays are static here.
  EXPECT_EQ(m->getAtKey(key)->key, key);
  EXPECT_EQ(m->getStringAtKey(key), val);
  m->dnref();
}

TEST(ZVMap, StringStoredFromALengthOfText) {
  static const char key[] = "static-key";
  ZVMap* m = new ZVMap(NULL, 64, 64, NULL);
  ASSERT_EQ(m->setFlags(ZVMAP_FLAG_ORDERED), BRERR_NONE);
  const char text[] = "value-and-more";
  // The static flag covers the key alone. The value is copied and terminated, because the five
  // bytes wanted are followed by "-and-more" in the source.
  ASSERT_EQ(m->setStringAtKey(key, text, 5, ZVMAP_SET_STATIC), 0);
  ASSERT_EQ(m->setStringAtKey("other", text + 6, 3, 0), 0);
  ASSERT_EQ(m->setStringAtKey("empty", text, 0, 0), 0);
  EXPECT_EQ(m->getAtKey(key)->key, key);  // a static key is not copied
  EXPECT_STREQ(m->getStringAtKey(key), "value");
  EXPECT_NE(m->getStringAtKey(key), text);  // the value always is
  EXPECT_STREQ(m->getStringAtKey("other"), "and");
  EXPECT_STREQ(m->getStringAtKey("empty"), "");
  // NULL is refused even with length 0, whereas a real pointer with length 0 stores an empty text.
  EXPECT_EQ(m->setStringAtKey("other", NULL, 0, 0), BRERR_NULLVALUE);
  ASSERT_EQ(m->setStringAtKey(key, text + 10, 4, 0), 0);  // replaced: moves to the end
  EXPECT_STREQ(m->getStringAtKey(key), "more");
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"other", "empty", "static-key"}));
  {
    LogCapture log;
    EXPECT_EQ(m->setStringAtKey("other", text, 1, ZVMAP_SET_NOREPLACE), BRERR_EXISTS);
    EXPECT_TRUE(log.contains("Collision in Map: 'other'"));
  }
  m->dnref();
}

// A key stored in one form is found when stored again in another: as a
// terminated text, as a length of text, and as a static key of known
// length; empty and one-byte keys included, before and after a flush.
TEST(ZVMap, EveryFormOfAKeyFindsTheSameEntry) {
  // Short keys that share bytes in different orders and lengths, so a lookup that ignored length
  // or position would mix them up. They are literals and live as long as the program, as storing
  // them as static keys requires.
  static const char* const kKeys[] = {"", "a", "b", "ab", "ba", "abc", "a_", "_a", "ÿ", "ÿa", "aÿ", "id", "idx"};
  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  // The second round repeats the work on a flushed map, where a stale entry or index would show up
  // as a wrong size or a wrong value.
  for (int round = 0; round < 2; round++) {
    for (const char* k : kKeys) ASSERT_EQ(m->setAtKey(k, "t", 0), 0) << k;
    const int n = (int)(sizeof kKeys / sizeof kKeys[0]);
    ASSERT_EQ(m->getMapSize(), n);
    std::string text;
    for (const char* k : kKeys) {
      const unsigned len = (unsigned)strlen(k);
      // For "ab" this gives "ab+more" with length 2; reading past the length would store a new key
      // and raise the map size.
      text = std::string(k) + "+more";  // the key's bytes are not terminated
      ASSERT_EQ(m->setStringAtKey(text.data(), len, "l", 1, 0), 0) << k;
      EXPECT_EQ(m->getMapSize(), n) << k;
      EXPECT_STREQ(m->getStringAtKey(k), "l") << k;
      ASSERT_EQ(m->setStringAtStaticKey(k, len, "s", 1), 0) << k;
      EXPECT_EQ(m->getMapSize(), n) << k;
      EXPECT_EQ(m->getAtKey(k)->key, k) << k;  // static: not copied
      EXPECT_STREQ(m->getStringAtKey(k), "s") << k;
      EXPECT_EQ(m->setStringAtKey(text.data(), len, "x", 1, ZVMAP_SET_NOREPLACE), BRERR_EXISTS) << k;
    }
    // Near misses: "abd" differs from "abc" in its last byte alone, and "c" has the length of "a"
    // and "b".
    EXPECT_EQ(m->getStringAtKey("abd"), nullptr);
    EXPECT_EQ(m->getStringAtKey("c"), nullptr);
    ASSERT_EQ(m->flush(), 0);
    EXPECT_EQ(m->getStringAtKey("a"), nullptr);
  }
  m->dnref();
}

// Every length of text is copied whole and alone: the bytes around the
// stored part in the source never reach the value.
TEST(ZVMap, TextsOfEveryLengthAreCopiedExactly) {
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  ZVMap* m = new ZVMap(NULL, 64, 64, NULL);
  // The source has 46 characters and copying starts at index 1, so len runs from 0 to 44 and at
  // least one foreign byte remains on both sides of the copied part.
  for (unsigned len = 0; len + 2 <= source.size(); len++) {
    const std::string key = "k" + std::to_string(len);
    ASSERT_EQ(m->setStringAtKey(key.c_str(), source.data() + 1, len, 0), 0);
    // Building the string from a bare pointer stops at the terminator, so a missing or misplaced
    // one changes the length and fails the comparison.
    EXPECT_EQ(std::string(m->getStringAtKey(key.c_str())), source.substr(1, len)) << len;
  }
  m->dnref();
}

TEST(ZVMap, FullArenaIsOutOfMemory) {
  LogCapture log;
  // A growth size of 0 fixes the arena at its first block, so storing must run out of room at some
  // point.
  ZVMap* m = new ZVMap(NULL, 400, 0, NULL);
  brerror_t rc = 0;
  int stored = 0;
  for (int i = 0; i < 100 && rc == 0; i++) {
    rc = m->setAtKey(("key" + std::to_string(i)).c_str(), "value", 0);
    if (rc == 0) stored++;
  }
  EXPECT_EQ(rc, BRERR_NOMEM);
  EXPECT_TRUE(log.contains("OOM in Map allocator"));
  // The store that failed must not count or leave a partial entry, and those before it must stay
  // readable.
  EXPECT_EQ(m->getMapSize(), stored);
  for (int i = 0; i < stored; i++) EXPECT_STREQ(m->getStringAtKey(("key" + std::to_string(i)).c_str()), "value");
  m->dnref();
}

// A map longer than its search chain gets a key index from the arena; when
// a full arena cannot hold one, the map still finds every key it stored.
TEST(ZVMap, FullArenaWithoutRoomForTheIndexStillFindsEveryKey) {
  // The sizes vary how much room is left when the index is wanted, so both outcomes of the walk
  // further down are accepted.
  for (unsigned size : {900u, 1400u, 4096u}) {
    ZVMap* m = new ZVMap(NULL, (int)size, 0, NULL);
    ASSERT_EQ(m->setFlags(ZVMAP_FLAG_ORDERED), BRERR_NONE);
    std::vector<std::string> stored;
    for (int i = 0; i < 200; i++) {
      std::string key = "key" + std::to_string(i);
      // The value is the key without its first letter, for example "ey7" for "key7", so it differs
      // per key and a lookup that lands on the wrong entry is noticed.
      if (m->setAtKey(key.c_str(), key.c_str() + 1, 0) != 0) break;
      stored.push_back(key);
    }
    // Below this length the map would not want an index, and the test would prove nothing.
    ASSERT_GT(stored.size(), (size_t)ZVMAP_INDEX_AFTER) << size;
    EXPECT_EQ(m->getMapSize(), (int)stored.size());
    for (const std::string& k : stored) EXPECT_STREQ(m->getStringAtKey(k.c_str()), k.c_str() + 1) << size;
    EXPECT_EQ(m->getStringAtKey("key-absent"), nullptr);
    EXPECT_EQ(keysOf(m), stored) << size;
    // Replacing and removing work the same without the index.
    ASSERT_EQ(m->removeAtKey(stored[3].c_str(), 0), 0);
    EXPECT_EQ(m->getAtKey(stored[3].c_str()), nullptr);
    EXPECT_EQ(m->getMapSize(), (int)stored.size() - 1);
    m->dnref();

    // Key order needs the index: it is made for the walk, or the walk is
    // refused when the full arena cannot hold it.
    ZVMap* u = new ZVMap(NULL, (int)size, 0, NULL);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; i++) {
      std::string key = "key" + std::to_string(i);
      if (u->setAtKey(key.c_str(), "v", 0) != 0) break;
      keys.push_back(key);
    }
    // Sorting is needed because text order differs from insertion order: "key10" comes before
    // "key2".
    std::sort(keys.begin(), keys.end());
    IZVIter* it = NULL;
    brerror_t rc = u->iterateKeys(&it);
    if (rc == 0) {
      it->dnref();
      EXPECT_EQ(keysOf(u), keys) << size;
    } else {
      EXPECT_EQ(rc, BRERR_NOMEM) << size;
    }
    u->dnref();
  }
}

// Object values are released with the map, replaced or removed ones at once,
// in short maps and in indexed ones; each exactly once (a second release
// would be a use after free that ASan reports).
TEST(ZVMap, EveryObjectValueIsReleasedOnce) {
  // A put makes two entries, so the maps reach 4, 10 and 2 * ZVMAP_INDEX_AFTER + 10 entries, the
  // last well past the point where an index is wanted.
  for (int n : {2, 5, ZVMAP_INDEX_AFTER + 5}) {
    ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
    // One flag per key plus one more at position n for the object that replaces the one at k0. The
    // trailing parentheses set them to false.
    std::unique_ptr<bool[]> gone(new bool[n + 1]());
    auto put = [&](int key, int flag) {
      TestObj* o = new TestObj(&gone[flag]);
      ASSERT_EQ(m->setAtKey(("k" + std::to_string(key)).c_str(), ZVTYPE_IID_IZVOBJ, o, 0), 0);
      // Leaves the map as sole owner, so the flag turns true exactly when the map lets go.
      o->dnref();
      ASSERT_EQ(m->setAtKey(("s" + std::to_string(key)).c_str(), "plain", 0), 0);
    };
    for (int i = 0; i < n; i++) put(i, i);
    put(0, n);  // replaces k0's object
    EXPECT_TRUE(gone[0]) << n << ": a replaced object goes at once";
    ASSERT_EQ(m->removeAtKey("k1", 0), 0);
    EXPECT_TRUE(gone[1]) << n << ": a removed object goes at once";
    for (int i = 2; i <= n; i++) EXPECT_FALSE(gone[i]) << n << " " << i;
    // Of the 2n entries the replacement adds none and the removal takes one. With n = 2 the three
    // left are k0, s0 and s1.
    EXPECT_EQ(m->getMapSize(), 2 * n - 1);
    m->dnref();
    for (int i = 0; i <= n; i++) EXPECT_TRUE(gone[i]) << n << " " << i;
  }
}

// An adopted object keeps exactly the reference its caller gave: one
// release of the map ends it.  A refused store leaves the reference with the
// caller, and no flags of the other setters make them adopt.
TEST(ZVMap, AdoptedObjectTakesOverTheCallersReference) {
  static const char key[] = "adopted";
  bool gone = false, otherGone = false, refusedGone = false;
  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  TestObj* o = new TestObj(&gone);
  // No dnref follows for this object: on success its one reference belongs to the map, and
  // releasing it here as well would be one release too many.
  ASSERT_EQ(m->adoptAtStaticKey(key, (unsigned)strlen(key), ZVTYPE_IID_IZVOBJ, o), 0);
  EXPECT_EQ(o->count(), 1);
  EXPECT_EQ(m->getAtKey(key)->key, key);  // static: not copied
  EXPECT_EQ(m->getAtKey(key)->value, (void*)static_cast<IZVObj*>(o));
  TestObj* other = new TestObj(&otherGone);
  // Sets every flag bit except the one that refuses replacing, so a bit that made this setter
  // adopt would leave the count at 1 instead of 2.
  ASSERT_EQ(m->setAtKey("other", ZVTYPE_IID_IZVOBJ, other, ~ZVMAP_SET_NOREPLACE), 0);
  EXPECT_EQ(other->count(), 2);
  other->dnref();
  EXPECT_EQ(m->adoptAtStaticKey(key, (unsigned)strlen(key), ZVTYPE_IID_IZVOBJ, NULL), BRERR_NULLVALUE);
  m->dnref();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(otherGone);

  LogCapture log;
  ZVMap* full = new ZVMap(NULL, 200, 0, NULL);
  brerror_t rc = 0;
  for (int i = 0; i < 100 && rc == 0; i++) rc = full->setAtKey(("key" + std::to_string(i)).c_str(), "value", 0);
  ASSERT_EQ(rc, BRERR_NOMEM);
  TestObj* refused = new TestObj(&refusedGone);
  // The map is released before the checks on purpose: had the refused store kept the pointer, that
  // release would already have ended the object.
  EXPECT_EQ(full->adoptAtStaticKey(key, (unsigned)strlen(key), ZVTYPE_IID_IZVOBJ, refused), BRERR_NOMEM);
  full->dnref();
  EXPECT_FALSE(refusedGone);
  EXPECT_EQ(refused->count(), 1);
  refused->dnref();
  EXPECT_TRUE(refusedGone);
}

TEST(ZVMapDeathTest, OrderingANonEmptyMapEndsProcess) {
  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  EXPECT_EQ(m->setFlags(ZVMAP_FLAG_ORDERED), 0);  // allowed while empty
  // Puts the flag back, so the map is unordered when "k" is stored and the call inside the death
  // test is a real change.
  EXPECT_EQ(m->setFlags(0), 0);
  ASSERT_EQ(m->setAtKey("k", "v", 0), BRERR_NONE);
  // The block runs in a child process, so the map in this process is untouched and still has to be
  // released. Logging goes to stderr because that is the stream EXPECT_DEATH matches.
  EXPECT_DEATH(
      {
        log_to_stderr();
        brerror__discard(m->setFlags(ZVMAP_FLAG_ORDERED));  // aborts before it returns
      },
      "ZVMap::setFlags\\(.*\\):[0-9]+ +\\.ABORTING\\.");
  m->dnref();
}

TEST(ZVMap, NamedArgumentAndDowncast) {
  ZVMap* anon = new ZVMap(NULL, 256, 256, NULL);
  void* out = (void*)0x3;
  // A map made without a name does not offer the named-argument interface, and the failed query
  // leaves the output as it was.
  EXPECT_EQ(anon->getifc(ZVTYPE_IID_IZVNAMEDARGUMENT, &out), BRERR_NOENT);
  EXPECT_EQ(out, (void*)0x3);
  ASSERT_EQ(anon->getifc(ZVTYPE_IID_ZVMAP, &out), 0);
  // The pointer is read back as IZVMap, the type it was handed out as, before the downcast; going
  // straight from void* to ZVMap would skip any base-class adjustment.
  EXPECT_EQ(static_cast<ZVMap*>((IZVMap*)out), anon);
  // Two releases: one for the reference the successful getifc added, one for the reference from
  // construction.
  anon->dnref();
  anon->dnref();
}

TEST(ZVMap, IterateValues) {
  LogCapture log;
  EXPECT_EQ(ZVMap__iterateValues(NULL, NULL, NULL), BRERR_INVAL);
  // The message is matched with its number included, so a change to that text in the map must be
  // repeated here.
  EXPECT_TRUE(log.contains("zvmap:666 VERIFY(inMap != ((brptrint_t)0)) failed!"));

  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  zvtype_t t = ZVTYPE_STRING;
  EXPECT_EQ(ZVMap__iterateValues(m, &t, NULL), BRERR_RANGE);
  ASSERT_EQ(m->setAtKey("a", "1", 0), BRERR_NONE);
  ASSERT_EQ(m->setAtKey("b", ZVTYPE_INT, (void*)2, 0), BRERR_NONE);
  ASSERT_EQ(m->setAtKey("c", "3", 0), BRERR_NONE);
  // Without an output iterator the result is the number of entries, whatever type is asked for: 3,
  // although "b" is not a string.
  EXPECT_EQ(ZVMap__iterateValues(m, &t, NULL), 3);
  EXPECT_EQ(ZVMap__iterateValues(m, NULL, NULL), 3);
  zvtype_t own = ZVTYPE_OWN;
  IZVIter* untouched = (IZVIter*)0x4;
  // Building a value list needs a definite type, so ZVTYPE_OWN is refused as soon as an output is
  // passed, and that output is left alone.
  EXPECT_EQ(ZVMap__iterateValues(m, &own, &untouched), BRERR_INVAL);
  EXPECT_EQ(untouched, (IZVIter*)0x4);
  IZVIter* vals = NULL;
  // An entry that does not fit the requested type is logged and skipped rather than failing the
  // call, so the result is 2, the number of values in the list.
  EXPECT_EQ(ZVMap__iterateValues(m, &t, &vals), 2);
  EXPECT_TRUE(log.contains("couldn't find value at key: b"));
  std::vector<std::string> got;
  void* v;
  while (vals->getNext(&t, &v) == 0) got.push_back((const char*)v);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3"}));
  vals->dnref();

  // Object values come with their own reference, released by the list.
  ZVMap* objs = new ZVMap(NULL, 256, 256, NULL);
  bool gone;
  TestObj* o = new TestObj(&gone);
  ASSERT_EQ(objs->setAtKey("o", ZVTYPE_IID_IZVOBJ, o, 0), BRERR_NONE);
  o->dnref();
  t = ZVTYPE_IID_IZVOBJ;
  ASSERT_EQ(ZVMap__iterateValues(objs, &t, &vals), 1);
  // The list's own reference carries the object past the end of its map; it ends with the list.
  objs->dnref();
  EXPECT_FALSE(gone);
  vals->dnref();
  EXPECT_TRUE(gone);
  m->dnref();
}

// Random stores, replacements, removals and room asked ahead against
// std::map, in both orders, few keys and many, checking contents and
// iteration after every batch.  An entry stays where it was stored (callers
// keep its address) however the map grows.
TEST(ZVMap, RandomOperationsMatchStdMap) {
  // Twelve keys make replacements and hits on live keys frequent; 500 let the map grow long.
  for (unsigned keys : {12u, 500u})
    for (bool ordered : {false, true}) {
      // Fixed seeds, different for the four combinations (19, 111, 507 and 599), so a failing run
      // can be repeated exactly.
      std::mt19937 rng((ordered ? 99 : 7) + keys);
      ZVMap* m = new ZVMap(NULL, 1024, 4096, NULL);
      if (ordered) {
        ASSERT_EQ(m->setFlags(ZVMAP_FLAG_ORDERED), BRERR_NONE);
      }
      std::map<std::string, std::string> ref;
      std::map<std::string, const ZVMapEntry_s*> at;  // where each live key was stored
      std::vector<std::string> order;                  // insertion order of the live keys
      for (int step = 0; step < 20000; step++) {
        std::string key = "k" + std::to_string(rng() % keys);
        // Out of 20 values, 0 to 10 store, 11 stores without replacing, 12 to 17 remove, 18
        // reserves room and 19 looks a key up.
        unsigned op = rng() % 20;
        if (op < 12) {
          std::string val = "v" + std::to_string(rng());
          bool noreplace = op == 11;
          brerror_t rc = m->setAtKey(key.c_str(), val.c_str(), noreplace ? ZVMAP_SET_NOREPLACE : 0);
          if (noreplace && ref.count(key)) {
            ASSERT_EQ(rc, BRERR_EXISTS);
            continue;
          }
          ASSERT_EQ(rc, 0);
          // Replacing moves a key to the end of the ordered walk, so the model takes it out of its
          // old place before appending it.
          if (ref.count(key)) order.erase(std::find(order.begin(), order.end(), key));
          ref[key] = val;
          order.push_back(key);
          // Recorded again after a replacement, since the new value may sit in a different entry
          // than the old one.
          at[key] = m->getAtKey(key.c_str());
        } else if (op < 18) {
          brerror_t rc = m->removeAtKey(key.c_str(), 0);
          ASSERT_EQ(rc, ref.count(key) ? 0 : BRERR_NOENT);
          if (ref.erase(key)) order.erase(std::find(order.begin(), order.end(), key));
          at.erase(key);
        } else if (op < 19) {
          // The model is not updated here: reserving room must change neither the contents nor the
          // address of an entry.
          m->reserveEntries((int)(rng() % 40));
        } else {
          const char* s = m->getStringAtKey(key.c_str());
          if (ref.count(key)) {
            ASSERT_STREQ(s, ref[key].c_str());
          } else {
            ASSERT_EQ(s, nullptr);
          }
        }
        if (step % 1000 == 999) {
          ASSERT_EQ(m->getMapSize(), (int)ref.size());
          std::vector<std::string> expect;
          if (ordered)
            expect = order;
          else
            for (auto& kv : ref) expect.push_back(kv.first);
          ASSERT_EQ(keysOf(m), expect);
          // Checks that a lookup still returns the recorded address and, through that old pointer,
          // that the entry still holds the current value. A map that moved entries while growing
          // would fail here.
          for (auto& kv : at) {
            ASSERT_EQ(m->getAtKey(kv.first.c_str()), kv.second) << kv.first;
            ASSERT_STREQ((const char*)kv.second->value, ref[kv.first].c_str());
          }
        }
      }
      m->dnref();
    }
}

}  // namespace
