/*
 * Exercises a chained hash table through its calls, along with the hash and comparison functions
 * that tables are built with. Most table tests store small integers cast to pointers as keys and
 * data, so a whole table can be compared as a list of number pairs. That list comes from a foreach
 * callback that records and keeps each entry, which makes visit order part of what is tested:
 * buckets ascending, newest entry first within a chain. A long random run is held against a
 * std::map, and the string hashes against the same rule computed in Python.
 */
#include "brht.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The integer itself becomes the pointer value and is not dereferenced, so P and V undo each other
// and P(0) is the null pointer.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t V(const void* p) { return reinterpret_cast<intptr_t>(p); }

using Visits = std::vector<std::pair<intptr_t, intptr_t>>;  // (key, data)

// Returning 0 tells the foreach to keep the entry; a non-zero answer would remove it, as
// drop_every_second does.
int record(const void* key, void* data, void* ctx) {
  static_cast<Visits*>(ctx)->emplace_back(V(key), V(data));
  return 0;
}

// The foreach returns how many entries it removed, so 0 also confirms that looking at the table
// left it whole.
Visits visit_all(brht_s* ht) {
  Visits v;
  EXPECT_EQ(brht__foreach(ht, record, &v), 0);
  return v;
}

// Owns a table keyed by the pointer value, so an assertion that leaves a test early still destroys
// it. Not to be copied: both copies would destroy the same table. The constructor uses EXPECT
// because gtest's ASSERT macros return from the function, which a constructor does not allow.
struct DirectTable {
  brht_s* ht = nullptr;
  explicit DirectTable(int nbuckets = 32) {
    EXPECT_EQ(brht__new(&ht, brht__directhash, brht__directcmp, nbuckets), 0);
  }
  ~DirectTable() { EXPECT_EQ(brht__destroy(ht), BRERR_NONE); }
};

// Gives out at most `limit` heap nodes and counts what comes back.
struct LimitedAllocator {
  brlist__node_allocator_s base;
  int limit;
  // Nodes handed out and not yet returned. It is compared with the limit, so a returned node makes
  // room for another, and 0 after a deinit shows that none leaked.
  int live = 0;
  static brlist__node_s* alloc(const brlist__node_allocator_s* a, void* data) {
    LimitedAllocator* self = static_cast<LimitedAllocator*>(a->ctx[0]);
    if (self->live == self->limit) return nullptr;
    self->live++;
    brlist__node_s* n = new brlist__node_s();
    n->data = data;
    return n;
  }
  static void dealloc(const brlist__node_allocator_s* a, brlist__node_s* node) {
    static_cast<LimitedAllocator*>(a->ctx[0])->live--;
    delete node;
  }
  // The callbacks find their object through ctx[0], which holds this address, so the object must
  // stay where it was built while a table uses it.
  explicit LimitedAllocator(int lim) : base{alloc, dealloc, {this, nullptr}}, limit(lim) {}
};

}  // namespace

TEST(BrHtOrder, SameBucketNewestFirstReplacedKeepsPlace) {
  DirectTable t;
  ASSERT_EQ(brht__set(t.ht, P(3), P(30)), 0);
  ASSERT_EQ(brht__set(t.ht, P(35), P(350)), 0);  // 35 % 32 == 3
  ASSERT_EQ(brht__set(t.ht, P(2), P(20)), 0);
  ASSERT_EQ(brht__set(t.ht, P(1), P(10)), 0);
  EXPECT_EQ(visit_all(t.ht), (Visits{{1, 10}, {2, 20}, {35, 350}, {3, 30}}));
  ASSERT_EQ(brht__set(t.ht, P(3), P(31)), 0);
  EXPECT_EQ(visit_all(t.ht), (Visits{{1, 10}, {2, 20}, {35, 350}, {3, 31}}));
  EXPECT_EQ(brht__size(t.ht), 4);
  // Removed and set again: it is a new entry, so it moves to the head.
  ASSERT_EQ(brht__remove(t.ht, P(3), nullptr, nullptr), 0);
  ASSERT_EQ(brht__set(t.ht, P(3), P(32)), 0);
  EXPECT_EQ(visit_all(t.ht), (Visits{{1, 10}, {2, 20}, {3, 32}, {35, 350}}));
}

TEST(BrHtOrder, FieldNumbersGoByRemainderThenNewestFirst) {
  DirectTable t;
  // With 32 buckets, 1, 33 and 65 share remainder 1, while 8 and 40 share remainder 8. 40 goes in
  // before 8, so 8 is visited first although it is the smaller number.
  for (intptr_t f : {1, 40, 8, 33, 65, 2}) ASSERT_EQ(brht__set(t.ht, P(f), P(f)), 0);
  Visits v = visit_all(t.ht);
  std::vector<intptr_t> keys;
  for (auto& kv : v) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<intptr_t>{65, 33, 1, 2, 8, 40}));
}

TEST(BrHt, ReplacingSwapsTheStoredKeyPointer) {
  brht_s* ht = nullptr;
  ASSERT_EQ(brht__new(&ht, brht__strhash, brht__strcmp, 7), 0);
  // Two arrays with equal text but different addresses, so the lookup can tell which pointer the
  // table holds. Both outlive the table, which keeps the caller's pointer as its key.
  char k1[] = "name", k2[] = "name";
  ASSERT_EQ(brht__set(ht, k1, P(1)), 0);
  ASSERT_EQ(brht__set(ht, k2, P(2)), 0);
  const void* stored = nullptr;
  void* data = nullptr;
  ASSERT_EQ(brht__lookupkey(ht, "name", &stored, &data), 0);
  EXPECT_EQ(stored, k2);
  EXPECT_EQ(data, P(2));
  EXPECT_EQ(brht__size(ht), 1);
  EXPECT_EQ(brht__destroy(ht), BRERR_NONE);
}

TEST(BrHt, AbsentKeysAndOutPointers) {
  DirectTable t(5);
  EXPECT_EQ(brht__lookup(t.ht, P(9)), nullptr);
  // Recognisable values placed in the out pointers beforehand, so that a write by a failing call
  // would show.
  const void* sk = P(77);
  void* d = P(88);
  EXPECT_EQ(brht__lookupkey(t.ht, P(9), &sk, &d), BRERR_NOENT);
  EXPECT_EQ(brht__remove(t.ht, P(9), &sk, &d), BRERR_NOENT);
  EXPECT_EQ(sk, P(77));  // untouched on failure
  EXPECT_EQ(d, P(88));
  ASSERT_EQ(brht__set(t.ht, P(9), nullptr), 0);  // NULL data is a value
  // A plain lookup gives null both for an absent key and for null data; lookupkey tells them apart
  // by its return code. Either out pointer may be null when the caller has no use for it.
  EXPECT_EQ(brht__lookupkey(t.ht, P(9), nullptr, nullptr), 0);
  ASSERT_EQ(brht__set(t.ht, P(4), P(40)), 0);
  EXPECT_EQ(brht__lookupkey(t.ht, P(4), nullptr, &d), 0);
  EXPECT_EQ(d, P(40));
  EXPECT_EQ(brht__remove(t.ht, P(4), &sk, nullptr), 0);
  EXPECT_EQ(sk, P(4));
  EXPECT_EQ(brht__remove(t.ht, P(4), nullptr, nullptr), BRERR_NOENT);
}

TEST(BrHt, ConstructorFailures) {
  // A made-up non-null value, so the check after the failed call can see that the out pointer was
  // not written.
  brht_s* out = reinterpret_cast<brht_s*>(P(1));
  EXPECT_EQ(brht__new(&out, brht__directhash, brht__directcmp, 0), BRERR_INVAL);
  EXPECT_EQ(out, reinterpret_cast<brht_s*>(P(1)));
  brht_s rec;
  brlist__node_s* buckets[4];
  const brlist__node_allocator_s* a = brlist__getDefaultAllocator();
  EXPECT_EQ(brht__init(nullptr, brht__directhash, brht__directcmp, 4, buckets, a), BRERR_FAULT);
  EXPECT_EQ(brht__init(&rec, brht__directhash, brht__directcmp, 4, nullptr, a), BRERR_FAULT);
}

TEST(BrHt, CallerMemoryTableWithLimitedAllocator) {
  LimitedAllocator la(2);
  brht_s rec;
  brlist__node_s* buckets[4];
  memset(buckets, 0xA5, sizeof(buckets));  // init must clear them
  ASSERT_EQ(brht__init(&rec, brht__directhash, brht__directcmp, 4, buckets, &la.base), 0);
  EXPECT_EQ(brht__size(&rec), 0);
  ASSERT_EQ(brht__set(&rec, P(1), P(10)), 0);
  ASSERT_EQ(brht__set(&rec, P(2), P(20)), 0);
  // Both nodes are in use, so the allocator answers null. The failed set and insertnew must leave
  // the table as it was, which the lookup and the visit below confirm.
  EXPECT_EQ(brht__set(&rec, P(3), P(30)), BRERR_NOMEM);
  EXPECT_EQ(brht__insertnew(&rec, P(3), P(30)), BRERR_NOMEM);
  EXPECT_EQ(brht__lookup(&rec, P(3)), nullptr);
  EXPECT_EQ(brht__set(&rec, P(2), P(21)), 0);  // replacing needs no node
  EXPECT_EQ(visit_all(&rec), (Visits{{1, 10}, {2, 21}}));
  // Hands the nodes back to the allocator; the record and the bucket array remain the caller's,
  // here on the stack.
  EXPECT_EQ(brht__deinit(&rec), 0);
  EXPECT_EQ(la.live, 0);
  EXPECT_EQ(brht__size(&rec), 0);
}

namespace {
struct EverySecond {
  int seen = 0;
  Visits removed;
};
// Keeps the 1st, 3rd, 5th entry and so on, and rejects those between. The rejected key and data
// are noted before the return value has them removed.
int drop_every_second(const void* key, void* data, void* ctx) {
  EverySecond* e = static_cast<EverySecond*>(ctx);
  if (e->seen++ % 2 == 0) return 0;
  e->removed.emplace_back(V(key), V(data));
  return 1;
}
}  // namespace

TEST(BrHt, ForeachRemovesWhatTheCallbackRejects) {
  DirectTable t(3);  // several entries per chain, so unlinking mid-chain counts
  // Visit order is 9 6 3, then 10 7 4 1, then 11 8 5 2. Rejecting every second one drops 6, 10, 4,
  // 11 and 5, so chain heads are unlinked as well as entries further in. Six remain: 9, 3, 7, 1, 8
  // and 2.
  for (intptr_t k = 1; k <= 11; k++) ASSERT_EQ(brht__set(t.ht, P(k), P(k * 10)), 0);
  Visits before = visit_all(t.ht);
  EverySecond e;
  EXPECT_EQ(brht__foreach(t.ht, drop_every_second, &e), 5);
  EXPECT_EQ(e.seen, 11);
  Visits expect_left;
  for (size_t i = 0; i < before.size(); i += 2) expect_left.push_back(before[i]);
  EXPECT_EQ(visit_all(t.ht), expect_left);
  for (auto& kv : expect_left) EXPECT_EQ(V(brht__lookup(t.ht, P(kv.first))), kv.second);
  for (auto& kv : e.removed) EXPECT_EQ(brht__lookup(t.ht, P(kv.first)), nullptr);
  EXPECT_EQ(brht__size(t.ht), 6);
  // Without a callback, foreach removes each entry and returns the count.
  EXPECT_EQ(brht__foreach(t.ht, nullptr, nullptr), 6);
  EXPECT_EQ(brht__size(t.ht), 0);
  for (intptr_t k = 1; k <= 4; k++) ASSERT_EQ(brht__set(t.ht, P(k), P(k)), BRERR_NONE);
  EXPECT_EQ(brht__removeall(t.ht), 4);
  EXPECT_EQ(brht__removeall(t.ht), 0);
}

// Random set/remove/lookup sequences against std::map.  The expected visit
// order is stated independently of the chains: bucket ascending, then the
// entry whose key was first set latest comes first.
TEST(BrHt, MatchesMapAndOrderRuleOnRandomOperations) {
  std::mt19937 rng(777);
  // One bucket forces all keys into a single chain; 7 and 32 spread the 100 possible keys over
  // shorter ones. The fixed seed makes a failure repeatable.
  for (int nbuckets : {1, 7, 32}) {
    DirectTable t(nbuckets);
    // The map sorts by key, which says nothing about chain order, so each entry also carries the
    // stamp of its first set.
    std::map<intptr_t, std::pair<intptr_t, long>> model;  // key -> (data, first-set stamp)
    long stamp = 0;
    for (int step = 0; step < 3000; step++) {
      intptr_t k = static_cast<intptr_t>(rng() % 100);
      intptr_t d = static_cast<intptr_t>(rng());
      switch (rng() % 4) {
        case 0:
        case 1: {
          auto it = model.find(k);
          // A key known to be absent may skip the chain walk: same order.
          if (it == model.end() && step % 2) ASSERT_EQ(brht__insertnew(t.ht, P(k), P(d)), 0);
          else ASSERT_EQ(brht__set(t.ht, P(k), P(d)), 0);
          // A new key takes the next stamp. Replacing changes the data alone, because a replaced
          // entry keeps its place in the chain; a removed key loses its stamp and gets a later one
          // when set again.
          if (it == model.end()) model[k] = {d, stamp++};
          else it->second.first = d;
          break;
        }
        case 2: {
          void* got = nullptr;
          auto it = model.find(k);
          ASSERT_EQ(brht__remove(t.ht, P(k), nullptr, &got), it == model.end() ? BRERR_NOENT : 0);
          if (it != model.end()) {
            EXPECT_EQ(V(got), it->second.first);
            model.erase(it);
          }
          break;
        }
        case 3: {
          auto it = model.find(k);
          EXPECT_EQ(V(brht__lookup(t.ht, P(k))), it == model.end() ? 0 : it->second.first);
          break;
        }
      }
      if (step % 50 != 0) continue;
      std::vector<std::pair<intptr_t, long>> order;  // key, stamp
      for (auto& m : model) order.emplace_back(m.first, m.second.second);
      // Keys are 0 to 99, so the signed remainder is the bucket number. With 7 buckets, 3 and 10
      // both fall in bucket 3, and the larger stamp comes first.
      std::sort(order.begin(), order.end(), [&](auto& a, auto& b) {
        long ba = a.first % nbuckets, bb = b.first % nbuckets;
        return ba != bb ? ba < bb : a.second > b.second;
      });
      Visits expect;
      for (auto& o : order) expect.emplace_back(o.first, model[o.first].first);
      ASSERT_EQ(visit_all(t.ht), expect) << "nbuckets " << nbuckets << " step " << step;
      ASSERT_EQ(brht__size(t.ht), static_cast<int>(model.size()));
    }
  }
}

TEST(BrHtFunctions, Comparisons) {
  // p1 and p1b are separate variables, so their equality shows that the values are compared and
  // not the addresses.
  int64_t m1 = -1, p1 = 1, p1b = 1;
  EXPECT_EQ(brht__pi64cmp(&m1, &p1), -1);  // signed: -1 below 1
  EXPECT_EQ(brht__pi64cmp(&p1, &m1), 1);
  EXPECT_EQ(brht__pi64cmp(&p1, &p1b), 0);
  EXPECT_EQ(brht__directcmp(P(-1), P(1)), 1);  // unsigned: all ones is largest
  EXPECT_EQ(brht__directcmp(P(1), P(2)), -1);
  EXPECT_EQ(brht__directcmp(P(5), P(5)), 0);
  EXPECT_LT(brht__strcmp("abc", "abd"), 0);
  EXPECT_EQ(brht__strcmp("abc", "abc"), 0);
  EXPECT_NE(brht__strcmp("ABC", "abc"), 0);
  EXPECT_EQ(brht__strcasecmp("ABC", "abc"), 0);
  EXPECT_GT(brht__strcasecmp("abd", "ABC"), 0);
  EXPECT_LT(brht__strcmp(nullptr, ""), 0);
  EXPECT_GT(brht__strcasecmp("", nullptr), 0);
  EXPECT_EQ(brht__strcmp(nullptr, nullptr), 0);
  unsigned char u1[16] = {0}, u2[16] = {0};
  u2[15] = 1;
  EXPECT_LT(brht__uuidcmp(u1, u2), 0);
  u1[15] = 1;
  EXPECT_EQ(brht__uuidcmp(u1, u2), 0);
}

TEST(BrHtFunctions, Hashes) {
  // The low 32 bits of the pointer value are kept; the 64-bit integer hash below does the same
  // with the number pointed to.
  EXPECT_EQ(brht__directhash(P(0x123456789abLL)), 0x456789abu);
  int64_t big = 0x7fffffff00000005LL, neg = -2;
  EXPECT_EQ(brht__pi64hash(&big), 5u);
  EXPECT_EQ(brht__pi64hash(&neg), 0xfffffffeu);
  uint32_t words[4] = {0xffffffffu, 2, 3, 4};
  EXPECT_EQ(brht__uuidhash(words), 8u);  // wraps
  EXPECT_EQ(brht__uuidhash(nullptr), 0u);

  // Values from the h*31+b rule with bytes as signed (worked out by hand and
  // with python3 over the same bytes).
  struct Case { const char* text; unsigned int hash; unsigned int casehash; } cases[] = {
      {nullptr, 0, 0},
      {"", 0, 0},
      {"ab", 3105, 3105},
      {"AB", 65 * 31 + 66, 3105},
      {"hello", 99162322u, 99162322u},
      {"Hello World", 3432422020u, 1794106052u},
      {"\xff", 0xffffffffu, 0xffffffffu},
      {"a\xe9" "b", 92602u, 92602u},
      {"\xc9", 0xffffffc9u, 0xffffffc9u},  // a high byte is not lowered
  };
  // For "ab", 97 * 31 + 98 = 3105, and folding gives "AB" the same value. In "a\xe9b" the middle
  // byte counts as -23: 97 * 31 - 23 = 2984, then 2984 * 31 + 98 = 92602.
  for (const Case& c : cases) {
    EXPECT_EQ(brht__strhash(c.text), c.hash) << (c.text ? c.text : "(null)");
    EXPECT_EQ(brht__strcasehash(c.text), c.casehash) << (c.text ? c.text : "(null)");
  }
}

// The same rule computed by python3 over random byte strings, high bytes
// included.
TEST(BrHtFunctions, StrHashAgreesWithPython) {
  // popen can succeed even when the shell finds no python3, so the test looks for the printed 1
  // before relying on it.
  FILE* probe = popen("python3 -c 'print(1)' 2>/dev/null", "r");
  char buf[8] = {0};
  bool have_python = probe && fgets(buf, sizeof(buf), probe) && buf[0] == '1';
  if (probe) pclose(probe);
  if (!have_python) GTEST_SKIP() << "python3 not available";

  std::mt19937 rng(99);
  std::vector<std::string> texts;
  std::string hex_list;
  for (int i = 0; i < 200; i++) {
    std::string s;
    size_t len = rng() % 40;
    // Bytes run from 1 to 255. A zero byte would end the C string early, while Python would hash
    // the whole of it.
    for (size_t j = 0; j < len; j++) s.push_back(static_cast<char>(1 + rng() % 255));
    texts.push_back(s);
    char h[3];
    hex_list += "'";
    // The unsigned type matters: a negative char would be widened to ffffffe9, say, and the
    // three-byte buffer would keep just "ff" of it.
    for (unsigned char c : s) {
      snprintf(h, sizeof(h), "%02x", c);
      hex_list += h;
    }
    hex_list += "',";
  }
  // Python's integers do not wrap, so the mask keeps 32 bits after each step, and x - 256 turns a
  // high byte into its signed value. bytes.lower() changes ASCII letters alone, so high bytes stay
  // as they are.
  std::string script =
      "import sys\n"
      "def h(b, fold):\n"
      "  r = 0\n"
      "  for x in b:\n"
      "    if fold: x = ord(bytes([x]).lower())\n"
      "    r = (r * 31 + (x - 256 if x > 127 else x)) & 0xffffffff\n"
      "  return r\n"
      "for t in [" + hex_list + "]:\n"
      "  b = bytes.fromhex(t)\n"
      "  print(h(b, False), h(b, True))\n";
  std::string path = testing::TempDir() + "brht_strhash.py";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  // Closing flushes the script to disk, which has to happen before Python opens it.
  fclose(f);
  FILE* py = popen(("python3 " + path).c_str(), "r");
  ASSERT_NE(py, nullptr);
  // The script prints one line per string in the order of texts, plain hash first, so reading in
  // step pairs each result with its string.
  for (const std::string& s : texts) {
    unsigned long plain = 0, folded = 0;
    ASSERT_EQ(fscanf(py, "%lu %lu", &plain, &folded), 2);
    EXPECT_EQ(brht__strhash(s.c_str()), plain);
    EXPECT_EQ(brht__strcasehash(s.c_str()), folded);
  }
  EXPECT_EQ(pclose(py), 0);
  remove(path.c_str());
}
