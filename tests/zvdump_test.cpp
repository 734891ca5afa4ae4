/*
 * Pins down, line by line, what the dump functions log for maps, lists, strings and objects of
 * other kinds. Each test builds its objects, dumps them under the domain "DUMP" while a LogCapture
 * is alive, and reads the captured lines back through texts(). Expected lines contain real
 * addresses, so they are put together at run time with ptr(). The tests also watch what a dump
 * leaves behind: reference counts must be as before, and an iterator is left rewound.
 */
#include "zvdump.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "zvstr.h"
#include "zvtestobj.h"

namespace {

// Filtering by domain keeps lines logged by other code out of the exact comparisons; the order of
// logging is kept.
std::vector<std::string> texts(LogCapture& log, const char* domain) {
  std::vector<std::string> out;
  for (const LogLine& l : log.lines())
    if (l.domain == domain) out.push_back(l.text);
  return out;
}

// Callers pass the pointer cast to the interface under which the object was stored, since the same
// object can have another address as another base.
std::string ptr(const void* p) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// An IZVMap that is not a ZVMap: answers through getAtKey only.
class ForeignMap : public IZVMap {
 public:
  // Takes over the caller's reference to inner instead of adding one; the last dnref gives it
  // back.
  explicit ForeignMap(ZVMap* inner) : m_count(1), m_inner(inner) {}
  unsigned upref() override { return (unsigned)++m_count; }
  unsigned dnref() override {
    if (--m_count == 0) {
      m_inner->dnref();
      delete this;
      // Returns a constant because m_count is gone once the object is deleted.
      return 0;
    }
    return (unsigned)m_count;
  }
  brerror_t getifc(zvtype_t iid, void** out) override {
    // Any interface but these two is refused, so a dump cannot get at the inner ZVMap and has to
    // use the IZVMap methods.
    if (iid != ZVTYPE_IID_IZVOBJ && iid != ZVTYPE_IID_IZVMAP) return -3;
    // The reference belongs to the caller, who must release it.
    upref();
    *out = static_cast<IZVMap*>(this);
    return 0;
  }
  brerror_t getAtKey(const char* k, zvtype_t* t, void** v) override { return m_inner->getAtKey(k, t, v); }
  const char* getStringAtKey(const char* k) override { return m_inner->getStringAtKey(k); }
  brerror_t iterateKeys(IZVIter** out) override { return m_inner->iterateKeys(out); }

 private:
  // Private, so the object can live only on the heap and ends through dnref.
  virtual ~ForeignMap() {}
  int m_count;
  ZVMap* m_inner;
};

TEST(ZVDump, MapWithNestedMapAndList) {
  LogCapture log;
  ZVMap* root = new ZVMap(NULL, 512, 512, NULL);
  ASSERT_EQ(root->setAtKey("a", "text", 0), BRERR_NONE);
  // The integer travels in the pointer value itself, so nothing is allocated or owned for it.
  ASSERT_EQ(root->setAtKey("b", ZVTYPE_INT, (void*)(intptr_t)-5, 0), BRERR_NONE);
  ASSERT_EQ(root->setAtKey("c", ZVTYPE_NULL, NULL, 0), BRERR_NONE);
  ZVMap* child = root->createChild(NULL);
  ASSERT_EQ(child->setAtKey("inner", "deep", 0), BRERR_NONE);
  // The value is passed as void*, which loses its type, so it must be cast to the very interface
  // that the type id names.
  ASSERT_EQ(root->setAtKey("d", ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(child), 0), BRERR_NONE);
  ZVListIterator* list = new ZVListIterator(NULL, ZVTYPE_IID_IZVSTR, 0, NULL);
  ZVStrHeap* s = new ZVStrHeap("elem");
  ASSERT_EQ(list->appendChild(static_cast<IZVStr*>(s)), BRERR_NONE);
  // The list holds its own reference, so s stays alive for the dump and for the address in the
  // expected lines.
  s->dnref();
  ASSERT_EQ(root->setAtKey("e", ZVTYPE_IID_IZVITER, static_cast<IZVIter*>(list), 0), BRERR_NONE);

  ZVMap__logMap("DUMP", 8, root);
  // Each nesting level indents by three more spaces: [d] starts at column 2, [inner] at 5, and the
  // string within the list within the map at 8.
  std::vector<std::string> want = {
      "  -- [a] -> [text]\n",
      "  -- [b] -> [-5]\n",
      "  -- [c] -> NULL\n",
      "  -- [d] -> {0x10000001} " + ptr(static_cast<IZVMap*>(child)) + "\n",
      "     -- [inner] -> [deep]\n",
      "  -- [e] -> {0x10000002} " + ptr(static_cast<IZVIter*>(list)) + "\n",
      "     -- [0] -> {0x10000008} " + ptr(static_cast<IZVStr*>(s)) + "\n",
      "        -- Str -> [elem]\n",
  };
  EXPECT_EQ(texts(log, "DUMP"), want);

  // The dump consumed nothing: the same dump again gives the same lines.
  log.clear();
  // Enters through the general object dump, which must recognise the map by itself. Element [0] of
  // the list shows up again, so the first dump also left the list rewound.
  IZVObj__log("DUMP", 8, static_cast<IZVMap*>(root));
  EXPECT_EQ(texts(log, "DUMP"), want);
  child->dnref();
  list->dnref();
  root->dnref();
}

TEST(ZVDump, SeverityFilterAppliesPerLine) {
  LogCapture log;
  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  ASSERT_EQ(m->setAtKey("k", "v", 0), BRERR_NONE);
  ZVMap__logMap("DUMP", 30, m);  // above the process verbosity
  EXPECT_TRUE(texts(log, "DUMP").empty());
  m->dnref();
}

TEST(ZVDump, NamedListAndStrings) {
  LogCapture log;
  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, (void*)"x"), BRERR_NONE);
  ASSERT_EQ(brlist__append(l, (void*)"y"), BRERR_NONE);
  // The iterator walks l without owning it: it is released first, and the test destroys l itself.
  ZVListIterator* list = new ZVListIterator(l, ZVTYPE_STRING, 0, "names");
  ZVListIterator__logIterator("DUMP", 8, list);
  // Strings in a named list carry the name but no index, while the objects further down get both,
  // as in (args)[0].
  EXPECT_EQ(texts(log, "DUMP"), (std::vector<std::string>{"     -- Str(names) -> [x]\n",
                                                           "     -- Str(names) -> [y]\n"}));
  list->dnref();
  brlist__destroy(l);

  log.clear();
  bool gone;
  TestObj* o = new TestObj(&gone);
  ZVListIterator* objs = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, 0, "args");
  ASSERT_EQ(objs->appendChild(o), BRERR_NONE);
  ZVListIterator__logIterator("DUMP", 8, objs);
  EXPECT_EQ(texts(log, "DUMP"), (std::vector<std::string>{
                                    "  -- (args)[0] -> {0x10000000} " + ptr(o) + "\n",
                                    "     ---> {UNKNOWN-IZVOBJ} " + ptr(o) + "\n",
                                }));
  // One reference is the test's and one the list's, so the object goes away with the list and not
  // before.
  EXPECT_EQ(o->count(), 2);  // every reference taken was given back
  o->dnref();
  objs->dnref();
  EXPECT_TRUE(gone);
}

TEST(ZVDump, ListDumpResetsACallersWalk) {
  LogCapture log;
  brlist_s* l = NULL;
  ASSERT_EQ(brlist__new(&l), BRERR_NONE);
  for (const char* s : {"first", "second", "third"}) ASSERT_EQ(brlist__append(l, (void*)s), BRERR_NONE);
  ZVListIterator* list = new ZVListIterator(l, ZVTYPE_STRING, 0, NULL);
  zvtype_t t = ZVTYPE_STRING;
  void* v;
  ASSERT_EQ(list->getNext(&t, &v), 0);
  ASSERT_EQ(list->getNext(&t, &v), 0);
  IZVObj__log("DUMP", 8, static_cast<IZVIter*>(list));
  // Two of the three strings were already taken, so the dump has just "third" left to log.
  EXPECT_EQ(texts(log, "DUMP").size(), 1u);  // the dump walks from where the caller was
  ASSERT_EQ(list->getNext(&t, &v), 0);
  // The dump leaves the iterator at its start, not where the caller was: code that dumps a list in
  // the middle of a walk sees the first elements again.
  EXPECT_STREQ((const char*)v, "first");
  list->dnref();
  brlist__destroy(l);
}

TEST(ZVDump, OtherObjects) {
  LogCapture log;
  // A null object is accepted and logs nothing.
  IZVObj__log("DUMP", 8, NULL);
  EXPECT_TRUE(texts(log, "DUMP").empty());

  ZVStrHeap* s = new ZVStrHeap("lonely");
  IZVObj__log("DUMP", 8, static_cast<IZVStr*>(s));
  bool gone;
  TestObj* o = new TestObj(&gone);
  IZVObj__log("DUMP", 8, o);
  // An object that is neither map, list nor string still gets one line, with its address.
  EXPECT_EQ(texts(log, "DUMP"), (std::vector<std::string>{"  -- Str -> [lonely]\n",
                                                           "  ---> {UNKNOWN-IZVOBJ} " + ptr(o) + "\n"}));
  EXPECT_EQ(o->count(), 1);
  o->dnref();
  s->dnref();
}

TEST(ZVDump, ForeignMapThroughGetAtKey) {
  LogCapture log;
  ZVMap* inner = new ZVMap(NULL, 512, 512, NULL);
  ASSERT_EQ(inner->setAtKey("n", ZVTYPE_INT, (void*)(intptr_t)3, 0), BRERR_NONE);
  ASSERT_EQ(inner->setAtKey("s", "str", 0), BRERR_NONE);
  ZVStrHeap* so = new ZVStrHeap("obj");
  ASSERT_EQ(inner->setAtKey("o", ZVTYPE_IID_IZVSTR, static_cast<IZVStr*>(so), 0), BRERR_NONE);
  so->dnref();
  // From here inner belongs to fm, which is why the test never releases inner itself.
  ForeignMap* fm = new ForeignMap(inner);
  IZVObj__log("DUMP", 8, static_cast<IZVMap*>(fm));
  // Through getAtKey the integer appears as type id and raw pointer value, 0x3, where a ZVMap logs
  // it as [-5] in the first test. "o" was stored last but comes before "s": the lines follow key
  // order.
  EXPECT_EQ(texts(log, "DUMP"), (std::vector<std::string>{
                                    "  -- [n] -> {0x4000c000} 0x3\n",
                                    "  -- [o] -> {0x10000008} " + ptr(static_cast<IZVStr*>(so)) + "\n",
                                    "     -- Str -> [obj]\n",
                                    "  -- [s] -> [str]\n",
                                }));
  fm->dnref();  // LeakSanitizer: the reference getAtKey gave was released
}

TEST(ZVDump, DeepNestingStopsIndentingAt85Levels) {
  LogCapture log;
  ZVMap* root = new ZVMap(NULL, 4096, 4096, NULL);
  ZVMap* cur = root;
  for (int i = 0; i < 90; i++) {
    ZVMap* child = root->createChild(NULL);
    ASSERT_EQ(cur->setAtKey("k", ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(child), 0), BRERR_NONE);
    // The parent map now holds the child, so cur stays valid without a reference of its own.
    child->dnref();
    cur = child;
  }
  ASSERT_EQ(cur->setAtKey("leaf", "v", 0), BRERR_NONE);
  ZVMap__logMap("DUMP", 8, root);
  std::vector<std::string> lines = texts(log, "DUMP");
  // One line for each of the 90 nested maps and one for the leaf.
  ASSERT_EQ(lines.size(), 91u);
  // At three spaces a level the leaf, 90 levels down, would need 270; the indent stops at 85 * 3 =
  // 255 and deeper lines stay there.
  EXPECT_EQ(lines.back(), std::string(255, ' ') + "  -- [leaf] -> [v]\n");
  root->dnref();
}

}  // namespace
