/*
 * Pins down the cursor and ownership rules of ZVListIterator, of ZVIterHelper__getManyNext and of
 * the iterators that ZVObjIter__new makes. The type argument of a walk works both ways: the caller
 * writes the type it wants, or ZVTYPE_OWN to be told the element's own type. getNext returns 0 or
 * an error, getManyNext the number of elements passed, and reset starts the walk again. Objects
 * handed out carry a reference that the caller must drop, while plain strings are lent. Ownership
 * is checked with TestObj, whose bool tells whether the object is gone, and with its reference
 * count.
 */
#include "zviter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"
#include "zvstr.h"
#include "zvstralloc.h"
#include "zvtestobj.h"

namespace {

// The list holds the literals' own addresses, so it must not go to an iterator that frees its
// plain elements.
brlist_s* stringList(std::vector<const char*> items) {
  brlist_s* l = NULL;
  EXPECT_EQ(brlist__new(&l), BRERR_NONE);
  for (const char* s : items) EXPECT_EQ(brlist__append(l, (void*)s), BRERR_NONE);
  return l;
}

// Stops at the first result other than 0, so an error ends the walk just as the end of the list
// does. The texts are copied and stay valid after the iterator is released.
std::vector<std::string> drainStrings(IZVIter* it) {
  std::vector<std::string> out;
  zvtype_t t = ZVTYPE_STRING;
  void* v = NULL;
  while (it->getNext(&t, &v) == 0) out.push_back((const char*)v);
  return out;
}

TEST(ZVListIterator, EmptyList) {
  ZVListIterator* it = new ZVListIterator(NULL, ZVTYPE_STRING, 0, NULL);
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  // With nothing left, getManyNext reports BRERR_RANGE and not a count of 0, even when 0 elements
  // are asked for.
  EXPECT_EQ(it->getManyNext(NULL, NULL, 100), BRERR_RANGE);
  EXPECT_EQ(it->getManyNext(NULL, NULL, 0), BRERR_RANGE);
  EXPECT_EQ(it->reset(), 0);
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  it->dnref();
}

TEST(ZVListIterator, CountThenResetThenWalk) {
  brlist_s* l = stringList({"a", "b", "c"});
  ZVListIterator* it = new ZVListIterator(l, ZVTYPE_STRING, 0, NULL);
  // With NULL arrays the elements are counted but also passed over: 100 are asked for, 3 remain,
  // so 3 is returned and the cursor is at the end until reset.
  EXPECT_EQ(it->getManyNext(NULL, NULL, 100), 3);
  zvtype_t t = ZVTYPE_OWN;
  EXPECT_EQ(it->getNext(&t, NULL), BRERR_RANGE);
  EXPECT_EQ(it->reset(), BRERR_NONE);
  EXPECT_EQ(drainStrings(it), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(it->reset(), BRERR_NONE);
  zvtype_t types[5];
  void* values[5];
  // The types are input as well as output, so each slot needs a request before the call.
  for (zvtype_t& ty : types) ty = ZVTYPE_OWN;
  EXPECT_EQ(it->getManyNext(types, values, 2), 2);
  EXPECT_EQ(types[0], ZVTYPE_STRING);
  EXPECT_STREQ((const char*)values[1], "b");
  it->dnref();
  EXPECT_EQ(l->count, 3);  // not owned: the caller's list and data stay
  brlist__destroy(l);
}

TEST(ZVListIterator, GetNextByAskedType) {
  brlist_s* l = stringList({"x", "y", "z"});
  ZVListIterator* it = new ZVListIterator(l, ZVTYPE_STRING, 0, NULL);
  // Asking a plain string for an interface fails but still moves past "x". The next call therefore
  // gives "y", the call without a type skips "z", and the last one finds the end.
  zvtype_t t = ZVTYPE_IID_IZVSTR;
  void* v = (void*)0x1;
  EXPECT_EQ(it->getNext(&t, &v), BRERR_INVAL);  // consumed all the same
  t = ZVTYPE_STRING;
  EXPECT_EQ(it->getNext(&t, &v), 0);
  EXPECT_STREQ((const char*)v, "y");
  EXPECT_EQ(it->getNext(NULL, &v), 0);  // type NULL: skipped
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  it->dnref();
  brlist__destroy(l);
}

TEST(ZVListIterator, ObjectElements) {
  ZVListIterator* it = new ZVListIterator(NULL, ZVTYPE_IID_IZVSTR, 0, NULL);
  ZVStrHeap* a = new ZVStrHeap("a");
  ZVStrHeap* b = new ZVStrHeap("b");
  ASSERT_EQ(it->appendChild(static_cast<IZVStr*>(a)), 0);
  ASSERT_EQ(it->appendChild(static_cast<IZVStr*>(b)), 0);
  // appendChild took references of its own, so the creator's can go and the list alone keeps the
  // strings alive.
  a->dnref();
  b->dnref();

  zvtype_t t = ZVTYPE_STRING;  // a plain type asked of objects: their getifc refuses
  void* v = (void*)0x1;
  // The refused request used up "a", which is why the next call hands out "b".
  EXPECT_EQ(it->getNext(&t, &v), BRERR_NOENT);
  t = ZVTYPE_OWN;
  EXPECT_EQ(it->getNext(&t, &v), 0);
  EXPECT_EQ(t, ZVTYPE_IID_IZVSTR);
  IZVStr* got = (IZVStr*)v;
  EXPECT_STREQ(got->getString(), "b");
  EXPECT_EQ(got->upref(), 3u);  // list, the reference handed out, this call
  // Two releases: one for the reference getNext handed out and one for the upref that read the
  // count. The list's own reference remains.
  got->dnref();
  got->dnref();
  EXPECT_EQ(it->reset(), BRERR_NONE);
  t = ZVTYPE_IID_IZVSTR;
  ASSERT_EQ(it->getNext(&t, &v), 0);
  EXPECT_STREQ(((IZVStr*)v)->getString(), "a");
  ((IZVStr*)v)->dnref();
  it->dnref();
}

TEST(ZVListIterator, AppendChildRules) {
  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  ZVListIterator* borrowed = new ZVListIterator(l, ZVTYPE_IID_IZVOBJ, 0, NULL);
  bool gone;
  TestObj* o = new TestObj(&gone);
  // An iterator over a borrowed list may not add to it. The refusal must leave both the list's
  // length and the object's count as they were.
  EXPECT_EQ(borrowed->appendChild(o), BRERR_INVAL);
  EXPECT_EQ(l->count, 0);
  EXPECT_EQ(o->count(), 1);
  borrowed->dnref();
  brlist__destroy(l);

  // An iteration that reached the end continues with a later child.
  ZVListIterator* it = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, 0, NULL);
  zvtype_t t = ZVTYPE_IID_IZVOBJ;
  void* v = NULL;
  // The walk has already ended before the first child exists, so what follows shows that the end
  // is not final.
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  ASSERT_EQ(it->appendChild(o), 0);  // first child: cursor reset onto it
  ASSERT_EQ(it->getNext(&t, &v), 0);
  EXPECT_EQ(v, (void*)o);
  ((IZVObj*)v)->dnref();
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  bool gone2;
  TestObj* o2 = new TestObj(&gone2);
  ASSERT_EQ(it->appendChild(o2), 0);
  ASSERT_EQ(it->getNext(&t, &v), 0);
  EXPECT_EQ(v, (void*)o2);
  ((IZVObj*)v)->dnref();
  o->dnref();
  o2->dnref();
  // The creator's references are gone, so from here the objects live by the iterator's alone and
  // must go with it.
  EXPECT_FALSE(gone);
  it->dnref();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(gone2);
}

TEST(ZVListIterator, CopyListUprefsElements) {
  bool gone;
  TestObj* o = new TestObj(&gone);
  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, o), BRERR_NONE);
  ZVListIterator* it = new ZVListIterator(l, ZVTYPE_IID_IZVOBJ, ZVLISTITER_COPYLIST, "args");
  // The count of 2 is the caller's reference plus the copy's; the original list held a bare
  // pointer. Appending the same object makes it 3, the caller's release leaves 2, and the iterator
  // drops both when it goes.
  brlist__destroy(l);  // the copy is the iterator's own
  EXPECT_EQ(o->count(), 2);
  ASSERT_EQ(it->appendChild(o), 0);  // an owned list accepts children
  EXPECT_EQ(it->getManyNext(NULL, NULL, 10), 2);
  EXPECT_STREQ(it->getNamedArgumentName(), "args");
  o->dnref();
  EXPECT_FALSE(gone);
  it->dnref();
  EXPECT_TRUE(gone);
}

TEST(ZVListIterator, ListValueInsideAnArena) {
  ZVStringAllocator* arena = new ZVStringAllocator(0, 128);
  brlist_s* list = NULL;
  // The list comes back through the third argument so that elements can be appended to it
  // directly, without going through appendChild.
  ZVListIterator* it = ZVListIterator::newInArena(arena, ZVTYPE_IID_IZVOBJ, &list);
  ASSERT_NE(it, nullptr);
  ASSERT_NE(list, nullptr);
  bool gone[40];
  std::vector<TestObj*> objs;
  // The elements hand their references over to the list.
  for (size_t i = 0; i < sizeof(gone); i++) {
    objs.push_back(new TestObj(&gone[i]));
    // The list stores void pointers, so each element goes in as the IZVObj pointer that is later
    // cast back; a pointer to another base could have a different address.
    ASSERT_EQ(brlist__append(list, static_cast<IZVObj*>(objs[i])), 0);
  }
  // Direct appends bypass the iterator, so reset is needed to set the cursor on the first element.
  EXPECT_EQ(it->reset(), BRERR_NONE);
  EXPECT_EQ(it->getManyNext(NULL, NULL, 100), 40);
  EXPECT_EQ(it->reset(), BRERR_NONE);
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  ASSERT_EQ(it->getNext(&t, &v), 0);
  EXPECT_EQ(v, (void*)static_cast<IZVObj*>(objs[0]));
  static_cast<IZVObj*>(v)->dnref();
  bool late;
  TestObj* lateObj = new TestObj(&late);
  EXPECT_EQ(it->appendChild(lateObj), 0);  // still an owned list
  arena->sadnref();  // the creator lets go: the list keeps the arena
  // The list now has 41 elements, 40 from the loop and the late one; getNext has taken one, which
  // leaves 40.
  EXPECT_EQ(it->getManyNext(NULL, NULL, 100), 40);
  it->dnref();
  for (size_t i = 0; i < sizeof(gone); i++) EXPECT_TRUE(gone[i]) << i;
  EXPECT_FALSE(late);  // appendChild took its own reference; ours is left
  lateObj->dnref();
  EXPECT_TRUE(late);
}

// Arrays in arena chunks, from empty through the object's own slots to many
// chunks spread over several small buffers: order, end, an element appended
// after a finished walk, reset, and every reference given back at the end.
TEST(ZVListIterator, ArrayInsideAnArena) {
  for (int n : {0, 1, 4, 5, 12, 1500}) {
    SCOPED_TRACE(n);
    ZVStringAllocator* arena = new ZVStringAllocator(0, 256);
    ZVListIterator* it = ZVListIterator::newArrayInArena(arena, ZVTYPE_IID_IZVOBJ);
    ASSERT_NE(it, nullptr);
    std::vector<TestObj*> objs;
    // The extra flag, at index n, belongs to the object appended after the walk. A plain array is
    // used because TestObj needs the address of a real bool, which vector<bool> cannot give.
    std::unique_ptr<bool[]> raw(new bool[n + 1]);
    for (int i = 0; i < n; i++) {
      objs.push_back(new TestObj(&raw[i]));
      ASSERT_EQ(it->adoptChild(objs[i]), 0);  // the list takes our reference
    }
    for (int i = 0; i < n; i++) {
      zvtype_t t = ZVTYPE_OWN;
      void* v = NULL;
      ASSERT_EQ(it->getNext(&t, &v), 0) << i;
      ASSERT_EQ(v, (void*)static_cast<IZVObj*>(objs[i])) << i;
      static_cast<IZVObj*>(v)->dnref();
    }
    // The end is reported before the NULL arguments matter, so this asks whether anything is left
    // without taking it.
    EXPECT_EQ(it->getNext(NULL, NULL), BRERR_RANGE);
    TestObj* late = new TestObj(&raw[n]);
    ASSERT_EQ(it->appendChild(late), 0);
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    ASSERT_EQ(it->getNext(&t, &v), 0);  // the finished walk goes on with it
    EXPECT_EQ(v, (void*)static_cast<IZVObj*>(late));
    static_cast<IZVObj*>(v)->dnref();
    EXPECT_EQ(it->getNext(NULL, NULL), BRERR_RANGE);
    EXPECT_EQ(it->reset(), BRERR_NONE);
    EXPECT_EQ(it->getManyNext(NULL, NULL, 100000), n + 1);
    EXPECT_EQ(it->getNamedArgumentName(), nullptr);  // such a list never has a name
    void* named = NULL;
    EXPECT_EQ(it->getifc(ZVTYPE_IID_IZVNAMEDARGUMENT, &named), BRERR_NOENT);
    arena->sadnref();  // the list keeps the arena
    it->dnref();
    for (int i = 0; i < n; i++) EXPECT_TRUE(raw[i]) << i;
    EXPECT_FALSE(raw[n]);  // appendChild took its own reference
    late->dnref();
    EXPECT_TRUE(raw[n]);
  }
}

TEST(ZVListIterator, AFullArenaLeavesTheElementWithTheCaller) {
  ZVStringAllocator* arena = new ZVStringAllocator(512, 0);
  ZVListIterator* it = ZVListIterator::newArrayInArena(arena, ZVTYPE_IID_IZVOBJ);
  ASSERT_NE(it, nullptr);
  bool gone[64];
  std::vector<TestObj*> objs;
  brerror_t rc = 0;
  int added = 0;
  // added grows only on success, so after a refusal gone[added] and objs.back() belong to the
  // rejected object. The arena has to fill before 64 elements; otherwise the assertion on rc ends
  // the test before gone is indexed past its end.
  while (rc == 0 && added < 64) {
    objs.push_back(new TestObj(&gone[added]));
    rc = it->adoptChild(objs.back());
    if (rc == 0) added++;
  }
  ASSERT_EQ(rc, BRERR_NOMEM);
  EXPECT_FALSE(gone[added]);
  EXPECT_EQ(it->getManyNext(NULL, NULL, 100), added);
  // A failed adoptChild did not take the reference, so the caller still has to drop it, and that
  // destroys the object.
  objs.back()->dnref();
  EXPECT_TRUE(gone[added]);
  arena->sadnref();
  it->dnref();
  for (int i = 0; i < added; i++) EXPECT_TRUE(gone[i]) << i;
}

TEST(ZVListIterator, OwnedPlainElementsFreedWithFlag) {
  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  // The strings come from strdup because the iterator will free them; literals must not be used
  // with ZVLISTITER_FREEPLAIN.
  ASSERT_EQ(brlist__append(l, strdup("one")), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, strdup("two")), BRERR_NONE);
  ZVListIterator* it = new ZVListIterator(l, ZVTYPE_STRING, ZVLISTITER_OWNLIST | ZVLISTITER_FREEPLAIN, NULL);
  EXPECT_EQ(drainStrings(it), (std::vector<std::string>{"one", "two"}));
  it->dnref();  // frees the strings and the list (LeakSanitizer)
}

TEST(ZVListIterator, NamedArgumentOnlyWithName) {
  ZVListIterator* anon = new ZVListIterator(NULL, ZVTYPE_STRING, 0, NULL);
  void* out = (void*)0x7;
  EXPECT_EQ(anon->getifc(ZVTYPE_IID_IZVNAMEDARGUMENT, &out), BRERR_NOENT);
  EXPECT_EQ(out, (void*)0x7);
  EXPECT_EQ(anon->getNamedArgumentName(), nullptr);
  // A successful getifc adds a reference, hence the two releases at the end. The failed one above
  // must leave both out and the count alone.
  ASSERT_EQ(anon->getifc(ZVTYPE_IID_ZVLISTITERATOR, &out), 0);
  EXPECT_EQ(static_cast<ZVListIterator*>((IZVIter*)out), anon);
  anon->dnref();
  anon->dnref();
}

TEST(ZVListIteratorDeathTest, CopyOfPlainListEndsProcess) {
  // The statement runs in a child process and EXPECT_DEATH matches what that child writes to
  // stderr, so the log has to be redirected inside the block. Plain elements have no reference
  // count to raise, which is why a copied list of them is not accepted.
  EXPECT_DEATH(
      {
        log_to_stderr();
        new ZVListIterator(NULL, ZVTYPE_STRING, ZVLISTITER_COPYLIST, NULL);
      },
      "ZVListIterator::ZVListIterator\\(.*\\):[0-9]+ +\\.ABORTING\\.");
}

TEST(ZVIterHelper, StopsAtFirstFailure) {
  brlist_s* l = stringList({"a", "b"});
  ZVListIterator* it = new ZVListIterator(l, ZVTYPE_STRING, 0, NULL);
  // "a" is delivered, then "b" is asked for as an int and fails. The result is 1, the number
  // delivered before the failure, and the third slot is not reached.
  zvtype_t types[3] = {ZVTYPE_STRING, ZVTYPE_INT, ZVTYPE_STRING};
  void* values[3] = {};
  EXPECT_EQ(ZVIterHelper__getManyNext(it, types, values, 3), 1);
  EXPECT_STREQ((const char*)values[0], "a");
  // The failing element was consumed; nothing is left.
  EXPECT_EQ(ZVIterHelper__getManyNext(it, types, values, 3), BRERR_RANGE);
  EXPECT_EQ(ZVIterHelper__getManyNext(it, types, values, -1), BRERR_RANGE);
  it->dnref();
  brlist__destroy(l);
}

// --- ZVObjIter --------------------------------------------------------------------

TEST(ZVObjIter, SingleStringIsCopied) {
  LogCapture log;
  char text[] = "abc";
  IZVIter* it = NULL;
  ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_STRING, text, 0), 0);
  // Changing the source after construction shows that the iterator walks its own copy.
  text[0] = 'X';
  zvtype_t t = ZVTYPE_IID_IZVSTR;
  void* v = (void*)0x1;
  // Unlike ZVListIterator, this iterator keeps its place after a refused type, so the same string
  // can still be had with a valid request.
  EXPECT_EQ(it->getNext(&t, &v), BRERR_INVAL);  // does not advance
  EXPECT_TRUE(log.contains("Asked for invalid type"));
  t = ZVTYPE_OWN;
  ASSERT_EQ(it->getNext(&t, &v), 0);
  EXPECT_EQ(t, ZVTYPE_STRING);
  EXPECT_STREQ((const char*)v, "abc");
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  it->dnref();
}

TEST(ZVObjIter, ManyObjectsEachWithNewReference) {
  bool g1, g2;
  TestObj* a = new TestObj(&g1);
  TestObj* b = new TestObj(&g2);
  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, a), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, b), BRERR_NONE);
  IZVIter* it = NULL;
  ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_IID_IZVOBJ, l, 0), 0);
  // The list can go before the walk starts: the iterator has kept the elements and a reference to
  // each.
  brlist__destroy(l);
  zvtype_t types[5];
  void* values[5] = {};
  for (zvtype_t& t : types) t = ZVTYPE_OWN;
  EXPECT_EQ(it->getManyNext(types, values, 5), 2);
  EXPECT_EQ(values[0], (void*)a);
  EXPECT_EQ(values[1], (void*)b);
  EXPECT_EQ(a->count(), 3);  // caller, iterator, handed out
  ((IZVObj*)values[0])->dnref();
  ((IZVObj*)values[1])->dnref();
  a->dnref();
  b->dnref();
  EXPECT_FALSE(g1 || g2);
  it->dnref();
  EXPECT_TRUE(g1 && g2);
}

TEST(ZVObjIter, TakeFlagPassesReferenceAndList) {
  bool gone;
  TestObj* a = new TestObj(&gone);
  IZVIter* it = NULL;
  // With ZVOBJITER_TAKE the caller's reference passes to the iterator, so the count stays 1 and
  // the caller must not release the object.
  ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_IID_IZVOBJ, (void*)a, ZVOBJITER_TAKE), 0);
  EXPECT_EQ(a->count(), 1);
  it->dnref();
  EXPECT_TRUE(gone);

  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  // Taking a list means taking its elements too, so the strings have to be heap copies that can be
  // freed.
  ASSERT_EQ(brlist__append(l, strdup("s1")), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, strdup("s2")), BRERR_NONE);
  ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_STRING, l, ZVOBJITER_TAKE), 0);
  EXPECT_EQ(drainStrings(it), (std::vector<std::string>{"s1", "s2"}));
  it->dnref();  // frees the strings and the list
}

TEST(ZVObjIter, UnsupportedPlainTypeGivesEmptyIterator) {
  LogCapture log;
  IZVIter* it = NULL;
  // An unsupported type is logged but is not a construction failure: the caller gets an iterator
  // that is at its end from the start, and still has to release it. The list form below behaves
  // the same way, and its list stays with the caller.
  ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_INT, (void*)5, 0), 0);
  EXPECT_TRUE(log.contains("Unsupported object-iterator zvtype: 1073790976"));
  zvtype_t t = ZVTYPE_OWN;
  void* v;
  EXPECT_EQ(it->getNext(&t, &v), BRERR_RANGE);
  it->dnref();

  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, (void*)1), BRERR_NONE);
  ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_INT, l, 0), 0);
  EXPECT_EQ(it->getManyNext(NULL, NULL, 10), BRERR_RANGE);
  it->dnref();
  brlist__destroy(l);
}

}  // namespace
