/*
 * Tests reference counting and interface lookup: an object starts with one reference, a successful
 * getifc adds one, upref and dnref return the new count, and the last dnref destroys the object.
 * One table of factories feeds the same checks to many classes, while small classes that record
 * their own destruction show the moment it happens. Further tests cover classes with two
 * interfaces, containers that hold objects, counting on many threads, type codes and the ZVRef
 * holder. A test has to balance the references it takes, since the returned counts are themselves
 * checked.
 */
#include "zvobj.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "zviter.h"
#include "zvmap.h"
#include "zvstr.h"
#include "zvtestobj.h"
#include "zvurl.h"
#include "zvvquri.h"

namespace {

struct Maker {
  const char* name;
  std::function<IZVObj*()> make;
};

// A class with two interfaces contains two IZVObj parts, so converting it straight to IZVObj would
// be ambiguous. These overloads go through the primary interface and give the factories one common
// return type.
IZVObj* asObj(IZVMap* m) { return m; }
IZVObj* asObj(IZVIter* i) { return i; }
IZVObj* asObj(IZVStr* s) { return s; }
IZVObj* asObj(IZVURI* u) { return u; }

std::vector<Maker> everyClass() {
  return {
      {"ZVStrHeap", [] { return asObj(new ZVStrHeap("x")); }},
      {"ZVStrSA",
       [] {
         // The maker's reference to the allocator is dropped before the string is handed out, so
         // the string has to keep the allocator alive by itself. The map iterator below is built
         // the same way and must hold on to its map.
         ZVStringAllocator* a = new ZVStringAllocator(64, 0);
         IZVObj* s = asObj(new ZVStrSA(a, "x", -1));
         a->sadnref();
         return s;
       }},
      {"ZVMap", [] { return asObj(new ZVMap("m", 256, 256, NULL)); }},
      {"ZVMapIterator",
       [] {
         ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
         IZVIter* it = NULL;
         EXPECT_EQ(m->iterateKeys(&it), BRERR_NONE);
         m->dnref();
         return asObj(it);
       }},
      {"ZVListIterator", [] { return asObj(new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, 0, "l")); }},
      {"ZVObjIter",
       [] {
         IZVIter* it = NULL;
         EXPECT_EQ(ZVObjIter__new(&it, ZVTYPE_STRING, (void*)"s", 0), BRERR_NONE);
         return asObj(it);
       }},
      {"ZVURL",
       [] {
         IZVURL* u = NULL;
         EXPECT_EQ(ZVURL__newFromString(&u, "http://h/p"), BRERR_NONE);
         return asObj(u);
       }},
      {"ZVVQURI",
       [] {
         IZVVQURI* u = NULL;
         EXPECT_EQ(ZVVQURI__newFromString(&u, "xqxvq://d:s:f:st/p"), BRERR_NONE);
         return asObj(u);
       }},
  };
}

TEST(ZVObj, RefusedInterfaceLeavesOutUntouched) {
  const zvtype_t refused[] = {ZVTYPE_OWN,       0x80000000u,        ZVTYPE_NULL,    ZVTYPE_STRING,
                              ZVTYPE_INT,       ZVTYPE_BINARY16,    0x10000004u,    ZVTYPE_IID_IZVSTREAM,
                              0x12345678u,      ZVTYPE_IID_IZVDIAG, 0x38000004u};
  for (const Maker& m : everyClass()) {
    IZVObj* obj = m.make();
    ASSERT_NE(obj, nullptr) << m.name;
    for (zvtype_t iid : refused) {
      // A marker instead of NULL, because a refusal that cleared out would break the rule too and
      // could not be seen with NULL.
      void* out = (void*)0x5a5a;
      EXPECT_EQ(obj->getifc(iid, &out), BRERR_NOENT) << m.name << " 0x" << std::hex << iid;
      EXPECT_EQ(out, (void*)0x5a5a) << m.name;
    }
    // Refusals take no reference: one dnref still destroys it.
    EXPECT_EQ(obj->dnref(), 0u) << m.name;
  }
}

TEST(ZVObj, RootInterfaceAddsOneReference) {
  for (const Maker& m : everyClass()) {
    IZVObj* obj = m.make();
    void* out = NULL;
    ASSERT_EQ(obj->getifc(ZVTYPE_IID_IZVOBJ, &out), 0) << m.name;
    ASSERT_NE(out, nullptr);
    IZVObj* root = (IZVObj*)out;
    // The new object counts 1, getifc makes 2 and upref 3. The releases then go 2, 1, 0 through
    // either pointer, because both reach the same count.
    EXPECT_EQ(root->upref(), 3u) << m.name;
    EXPECT_EQ(obj->dnref(), 2u) << m.name;
    EXPECT_EQ(root->dnref(), 1u) << m.name;
    EXPECT_EQ(root->dnref(), 0u) << m.name;
  }
}

TEST(ZVObj, UprefOnceDnrefTwiceDestroys) {
  bool destroyed = false;
  TestObj* o = new TestObj(&destroyed);
  EXPECT_EQ(o->upref(), 2u);
  EXPECT_EQ(o->dnref(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(o->dnref(), 0u);
  EXPECT_TRUE(destroyed);
}

// Releasing through either interface lowers the one count.
TEST(ZVObj, TwoInterfacesShareOneCount) {
  struct Side {
    const char* name;
    IZVObj* obj;
    zvtype_t side;
  };
  ZVStr* s = new ZVStrHeap("t");
  ZVMap* m = new ZVMap("named", 256, 0, NULL);
  ZVListIterator* l = new ZVListIterator(NULL, ZVTYPE_STRING, 0, "named");
  const Side sides[] = {
      {"string", static_cast<IZVStr*>(s), ZVTYPE_IID_IZVRPCARGUMENTVALUE},
      {"map", static_cast<IZVMap*>(m), ZVTYPE_IID_IZVNAMEDARGUMENT},
      {"list", static_cast<IZVIter*>(l), ZVTYPE_IID_IZVNAMEDARGUMENT},
  };
  for (const Side& c : sides) {
    void* out = NULL;
    ASSERT_EQ(c.obj->getifc(c.side, &out), 0) << c.name;
    // out holds the address of the side interface itself, so it is cast back to exactly that type
    // before the conversion to IZVObj. Going through the wrong type could call into the wrong
    // method table.
    IZVObj* side = (c.side == ZVTYPE_IID_IZVNAMEDARGUMENT) ? (IZVObj*)(IZVNamedArgument*)out
                                                          : (IZVObj*)(IZVRPCArgumentValue*)out;
    EXPECT_NE((void*)side, (void*)c.obj) << c.name << ": a side interface is its own sub-object";
    // After new and getifc the count is 2. Two uprefs make 4, the getifc through the side makes 5,
    // and the five releases give 4, 3, 2, 1, 0.
    EXPECT_EQ(side->upref(), 3u) << c.name;
    EXPECT_EQ(c.obj->upref(), 4u) << c.name;
    // The side interface answers the same questions as the primary one.
    void* again = NULL;
    ASSERT_EQ(side->getifc(ZVTYPE_IID_IZVOBJ, &again), 0) << c.name;
    // Whichever interface is asked, IZVObj comes back as the primary pointer, so comparing such
    // pointers tells whether two interfaces belong to one object.
    EXPECT_EQ(again, (void*)c.obj) << c.name;
    EXPECT_EQ(side->dnref(), 4u);
    EXPECT_EQ(side->dnref(), 3u);
    EXPECT_EQ(side->dnref(), 2u);
    EXPECT_EQ(c.obj->dnref(), 1u);
    EXPECT_EQ(side->dnref(), 0u) << c.name << ": the last release through the side destroys";
  }
}

// The shared base: the primary interface answers for IZVObj, ifcfor is asked
// only for real interface ids, and the last release runs the destructor.
TEST(ZVObj, SharedBaseAnswersThroughIfcforAndDestroysOnce) {
  // Counts the calls of ifcfor and of the destructor, so the test sees what the base settles alone
  // and what it passes on.
  class Pair : public ZVObjBase<IZVIter, IZVNamedArgument> {
   public:
    Pair(int* asked, int* destroyed) : asked_(asked), destroyed_(destroyed) {}
    ~Pair() override { (*destroyed_)++; }
    brerror_t getNext(zvtype_t*, void**) override { return BRERR_NOENT; }
    int getManyNext(zvtype_t*, void**, int) override { return BRERR_NOENT; }
    const char* getNamedArgumentName() override { return "pair"; }

   private:
    void* ifcfor(zvtype_t iid) override {
      (*asked_)++;
      // The cast moves the pointer to the right part before it becomes void*; returning plain this
      // would give the wrong address for the second interface. No reference is taken here, as the
      // base does that after a match.
      if (iid == ZVTYPE_IID_IZVITER) return static_cast<IZVIter*>(this);
      if (iid == ZVTYPE_IID_IZVNAMEDARGUMENT) return static_cast<IZVNamedArgument*>(this);
      return NULL;
    }
    int* asked_;
    int* destroyed_;
  };
  int asked = 0, destroyed = 0;
  Pair* p = new Pair(&asked, &destroyed);
  IZVIter* primary = p;
  for (zvtype_t iid : {ZVTYPE_OWN, 0x80000000u, ZVTYPE_NULL, ZVTYPE_STRING, ZVTYPE_INT}) {
    void* out = (void*)0x5a5a;
    EXPECT_EQ(primary->getifc(iid, &out), BRERR_NOENT) << std::hex << iid;
    EXPECT_EQ(out, (void*)0x5a5a);
  }
  EXPECT_EQ(asked, 0) << "refused codes never reach the class";
  void* root = NULL;
  ASSERT_EQ(primary->getifc(ZVTYPE_IID_IZVOBJ, &root), BRERR_NONE);
  EXPECT_EQ(root, (void*)static_cast<IZVObj*>(primary));
  void* side = NULL;
  ASSERT_EQ(primary->getifc(ZVTYPE_IID_IZVNAMEDARGUMENT, &side), BRERR_NONE);
  EXPECT_STREQ(static_cast<IZVNamedArgument*>(side)->getNamedArgumentName(), "pair");
  void* none = (void*)0x5a5a;
  EXPECT_EQ(primary->getifc(ZVTYPE_IID_IZVMAP, &none), BRERR_NOENT);
  EXPECT_EQ(none, (void*)0x5a5a);
  // The two are the named-argument id and the map id. The base answered the IZVObj request without
  // asking.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(static_cast<IZVNamedArgument*>(side)->dnref(), 2u);
  EXPECT_EQ(static_cast<IZVObj*>(root)->dnref(), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(primary->dnref(), 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST(ZVObj, ContainersKeepObjectValuesAlive) {
  bool inMap, inList, inObjIter;
  TestObj* a = new TestObj(&inMap);
  TestObj* b = new TestObj(&inList);
  TestObj* c = new TestObj(&inObjIter);

  ZVMap* map = new ZVMap(NULL, 256, 256, NULL);
  ASSERT_EQ(map->setAtKey("k", ZVTYPE_IID_IZVOBJ, a, 0), 0);
  ZVListIterator* list = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, 0, NULL);
  ASSERT_EQ(list->appendChild(b), 0);
  IZVIter* oi = NULL;
  ASSERT_EQ(ZVObjIter__new(&oi, ZVTYPE_IID_IZVOBJ, (void*)c, 0), 0);

  // The test gives up its own references, so those taken by the map, the list and the iterator are
  // what keeps the objects alive. Destroying each holder must then release its object.
  a->dnref();
  b->dnref();
  c->dnref();
  EXPECT_FALSE(inMap);
  EXPECT_FALSE(inList);
  EXPECT_FALSE(inObjIter);

  map->dnref();
  list->dnref();
  oi->dnref();
  EXPECT_TRUE(inMap);
  EXPECT_TRUE(inList);
  EXPECT_TRUE(inObjIter);
}

// References taken and dropped on many threads at once add up exactly.
TEST(ZVObj, CountsAreAtomic) {
  for (const Maker& m : everyClass()) {
    IZVObj* obj = m.make();
    std::vector<std::thread> threads;
    // Eight threads make 20000 balanced pairs each, 160000 in all. The test's own reference keeps
    // the count at 1 or more throughout, so no dnref in a thread can destroy the object.
    for (int t = 0; t < 8; t++)
      threads.emplace_back([obj] {
        for (int i = 0; i < 20000; i++) {
          obj->upref();
          obj->dnref();
        }
      });
    for (std::thread& t : threads) t.join();
    // Read after the joins. One lost update would leave a count other than 1, and this upref would
    // not return 2.
    EXPECT_EQ(obj->upref(), 2u) << m.name;
    obj->dnref();
    EXPECT_EQ(obj->dnref(), 0u) << m.name;
  }
}

TEST(ZVObj, TypeCodesAreDistinctAndStayOffOthersCodes) {
  const zvtype_t ours[] = {
      ZVTYPE_NULL,
      ZVTYPE_STRING,
      ZVTYPE_BINARY16,
      ZVTYPE_INLINE,
      ZVTYPE_INT,
      ZVTYPE_IID_IZVOBJ,
      ZVTYPE_IID_IZVMAP,
      ZVTYPE_IID_IZVITER,
      ZVTYPE_IID_IZVSTREAM,
      ZVTYPE_IID_IZVDIAG,
      ZVTYPE_IID_IZVDIAGWEBUI,
      ZVTYPE_IID_IZVSTR,
      ZVTYPE_IID_IZVHTTPCONNPOOL,
      ZVTYPE_IID_IZVFILESTREAM,
      ZVTYPE_IID_IZVSEEKABLESTREAM,
      ZVTYPE_IID_IZVNAMEDARGUMENT,
      ZVTYPE_IID_IZVRPCSERIALIZABLE,
      ZVTYPE_IID_IZVHTTPSERVERHANDLER,
      ZVTYPE_IID_IZVRPCARGUMENTVALUE,
      ZVTYPE_IID_IZVHTTPSERVERRESPONSE,
      ZVTYPE_IID_IZVRPCSERVER,
      ZVTYPE_IID_IZVURI,
      ZVTYPE_IID_IZVURL,
      ZVTYPE_IID_IZVVQURI,
      ZVTYPE_IID_IZVTCPSERVER,
      ZVTYPE_IID_IZVTCPSERVEREXT,
      ZVTYPE_IID_IZVHTTPSERVER_A,
      ZVTYPE_IID_IZVHTTPSERVERCLIENT,
      ZVTYPE_IID_IZVHTTPSERVERCLIENTEXT,
      ZVTYPE_IID_IZVHTTPSERVER_B,
      ZVTYPE_IID_IZVSTREAMSPACEALLOC,
      ZVTYPE_IID_IZVSOCKETSTREAM,
      ZVTYPE_IID_IZVPOSIXFILESTREAM,
      ZVTYPE_IID_ZVMAP,
      ZVTYPE_IID_ZVLISTITERATOR,
  };
  const zvtype_t elsewhere[] = {ZVTYPE_RESERVED_ELSEWHERE};
  std::set<zvtype_t> seen;
  for (zvtype_t t : ours) {
    // insert reports false for a value already present, so two names with the same code fail here.
    EXPECT_TRUE(seen.insert(t).second) << std::hex << t;
    EXPECT_NE(t, ZVTYPE_OWN);
    // Plain codes carry 0x40000000; every other code names an interface.
    EXPECT_TRUE(zvtype__isplain(t) || (t & 0x10000000u)) << std::hex << t;
  }
  for (zvtype_t t : elsewhere) EXPECT_EQ(seen.count(t), 0u) << std::hex << t;
  EXPECT_TRUE(zvtype__isinline(ZVTYPE_INT));
  EXPECT_TRUE(zvtype__isinline(ZVTYPE_INLINE));
  EXPECT_FALSE(zvtype__isinline(ZVTYPE_BINARY16));
  EXPECT_FALSE(zvtype__isplain(ZVTYPE_IID_ZVMAP));
}

}  // namespace

// The holder drops its reference at scope end, on reset, on out() and on a
// move over it; release hands the reference back untouched.
TEST(ZVRef, DropsItsReferenceExactlyOnceUnlessReleased) {
  bool gone = false;
  {
    // The holder takes over the reference from new without adding one, so the count stays 1.
    ZVRef<TestObj> ref(new TestObj(&gone));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->count(), 1);
  }
  EXPECT_TRUE(gone) << "scope end drops the reference";

  bool kept = false;
  TestObj* raw = nullptr;
  {
    ZVRef<TestObj> ref(new TestObj(&kept));
    raw = ref.release();
    EXPECT_FALSE(ref);
  }
  EXPECT_FALSE(kept) << "a released reference belongs to the caller";
  EXPECT_EQ(raw->count(), 1);
  raw->dnref();
  EXPECT_TRUE(kept);

  bool first = false, second = false;
  ZVRef<TestObj> a(new TestObj(&first));
  ZVRef<TestObj> b(new TestObj(&second));
  // The first object loses its sole reference and is destroyed, while the second's passes from b
  // to a with its count unchanged.
  a = std::move(b);
  EXPECT_TRUE(first) << "the reference moved over is dropped";
  EXPECT_FALSE(second);
  EXPECT_FALSE(b);
  // The held reference has to go before the slot is handed out, or the call that fills it would
  // overwrite the pointer and leak the object. The slot is null, so a call that fails and writes
  // nothing leaves the holder empty.
  TestObj** slot = a.out();
  EXPECT_TRUE(second) << "out() empties the holder for the call that fills it";
  EXPECT_EQ(*slot, nullptr);

  bool third = false, fourth = false;
  ZVRef<TestObj> c(new TestObj(&third));
  ZVRef<TestObj> d(std::move(c));
  EXPECT_FALSE(c);
  EXPECT_FALSE(third) << "a move hands the reference over";
  EXPECT_EQ(d->count(), 1);
  ZVRef<TestObj>& self = d;
  // If the assignment dropped the old reference before taking the new one, the sole reference
  // would go here and the object would be destroyed while still in use.
  d = std::move(self);
  EXPECT_FALSE(third) << "a move onto itself keeps the reference";
  ASSERT_TRUE(d);
  // From here d holds the sole reference to the fourth object, which the reset without an argument
  // then drops.
  d.reset(new TestObj(&fourth));
  EXPECT_TRUE(third) << "reset drops the old reference";
  EXPECT_FALSE(fourth);
  d.reset();
  EXPECT_TRUE(fourth);
}
