/*
 * Tests an LRU cache with optional ageing: eviction, equal keys, expiry, lower-bound lookup,
 * removal, log text and its internal size check. Most tests build a string-keyed Cache, whose time
 * stands still until the test moves its Clock and whose freed entries are noted in Freed, so
 * evictions and expiries are read from t.freed.keys. The last test drives an int-keyed cache and
 * the list-based Model through the same random operations and requires the same hits, frees and
 * sizes after each step.
 */
#include "brcache.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "brht.h"
#include "logcapture.h"
#include "testsupport.h"

namespace {

// The cache gets tick together with a pointer to this object, so a test ages entries simply by
// adding to now.
struct Clock {
  int64_t now = 1000;
  static int64_t tick(void* ctx) { return static_cast<Clock*>(ctx)->now; }
};

// Copies each freed key as text, in the order of the callbacks, so the record stays valid after
// the node is gone. It can serve only caches whose keys are C strings.
struct Freed {
  std::vector<std::string> keys;
  static void fn(brcache_s*, brcache__node_s* node, void* ctx) {
    static_cast<Freed*>(ctx)->keys.push_back(static_cast<const char*>(node->key));
  }
};

// The destructor body runs before the members are destroyed, so a free callback made during
// brcache__destroy still finds freed and clock alive.
class Cache {
 public:
  // A maxAge of 0 turns expiry off. The tick source is set before the first insert, so no entry
  // carries a stamp from another clock.
  explicit Cache(int max, int64_t maxAge = 0) {
    EXPECT_EQ(brcache__newExpiration(&c, brht__strcmp, max, Freed::fn, &freed, maxAge), BRERR_NONE);
    brcache__setTickSource(c, Clock::tick, &clock);
  }
  ~Cache() { EXPECT_EQ(brcache__destroy(c), BRERR_NONE); }
  brcache_s* c = nullptr;
  Clock clock;
  Freed freed;
};

TEST(BrCache, EvictsLeastRecentlyUsedOnlyOnePerInsert) {
  Cache t(2);
  ASSERT_NE(brcache__insert(t.c, "A", (void*)1), nullptr);
  ASSERT_NE(brcache__insert(t.c, "B", (void*)2), nullptr);
  // This lookup makes "A" the more recent of the two, so the insert of "C" must push out "B". The
  // clock stays at 1000 throughout, so the order of use has to decide, not the tick.
  brcache__node_s* a = brcache__findexact(t.c, "A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->data, (void*)1);
  ASSERT_NE(brcache__insert(t.c, "C", (void*)3), nullptr);
  EXPECT_EQ(t.freed.keys, std::vector<std::string>{"B"});
  EXPECT_EQ(brcache__size(t.c), 2);
  EXPECT_EQ(brcache__findexact(t.c, "B"), nullptr);
  EXPECT_NE(brcache__findexact(t.c, "A"), nullptr);
  EXPECT_NE(brcache__findexact(t.c, "C"), nullptr);
}

TEST(BrCache, EqualKeysAreKeptAndTheFirstInsertedIsFound) {
  Cache t(10);
  // Two separate buffers with the same text: the entries are equal by the comparison function, not
  // by address.
  std::string k1 = "same", k2 = "same";
  brcache__node_s* first = brcache__insert(t.c, k1.c_str(), (void*)1);
  brcache__node_s* second = brcache__insert(t.c, k2.c_str(), (void*)2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(brcache__size(t.c), 2);
  EXPECT_EQ(brcache__findexact(t.c, "same"), first);
  EXPECT_EQ(brcache__removenode(t.c, first), BRERR_NONE);
  EXPECT_EQ(brcache__findexact(t.c, "same"), second);
}

// With a limit of 1000, "old" is inserted at 1000 and refreshed by the find at 2500. At 4000 it is
// 1500 old, so inserting "new" frees it. At 5000 "new" is exactly 1000 old and stays, which gives
// the final size of 2.
TEST(BrCache, AgeIsAppliedOnInsertOnly) {
  Cache t(10, 1000);
  brcache__insert(t.c, "old", nullptr);
  t.clock.now += 1500;
  // Still found: a find never expires, and it makes the entry fresh again.
  ASSERT_NE(brcache__findexact(t.c, "old"), nullptr);
  t.clock.now += 1500;
  brcache__insert(t.c, "new", nullptr);
  EXPECT_EQ(t.freed.keys, std::vector<std::string>{"old"});
  EXPECT_EQ(brcache__size(t.c), 1);
  // Exactly the maximum age is not older than it.
  t.clock.now += 1000;
  brcache__insert(t.c, "newer", nullptr);
  EXPECT_EQ(brcache__size(t.c), 2);
}

TEST(BrCache, NonPositiveAgeNeverExpires) {
  for (int64_t age : {0, -5}) {
    Cache t(10, age);
    brcache__insert(t.c, "a", nullptr);
    t.clock.now += 100000000;
    brcache__insert(t.c, "b", nullptr);
    EXPECT_EQ(brcache__size(t.c), 2) << age;
    EXPECT_TRUE(t.freed.keys.empty());
  }
}

TEST(BrCache, FindIsALowerBound) {
  Cache t(10);
  brcache__insert(t.c, "b", nullptr);
  brcache__insert(t.c, "d", nullptr);
  // "c" is not stored, so the find gives the next key in order, "d". Past the last key there is
  // nothing to give and the result is NULL, while findexact insists on an equal key.
  brcache__node_s* n = brcache__find(t.c, "c");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(static_cast<const char*>(n->key), "d");
  EXPECT_EQ(brcache__find(t.c, "e"), nullptr);
  EXPECT_EQ(brcache__findexact(t.c, "c"), nullptr);
  // The lower-bound hit counts as a use: "b" is now the eviction candidate.
  EXPECT_NE(brcache__find(t.c, "a"), nullptr);  // finds "b"
  brcache__find(t.c, "d");
  brcache__insert(t.c, "x", nullptr);
  EXPECT_TRUE(t.freed.keys.empty());
}

TEST(BrCache, RemoveAllFreesEachOnceAndLeavesAUsableCache) {
  Cache t(100);
  const char* keys[] = {"k1", "k2", "k3", "k4", "k5"};
  for (const char* k : keys) brcache__insert(t.c, k, nullptr);
  EXPECT_EQ(brcache__removeall(t.c), BRERR_NONE);
  std::vector<std::string> got = t.freed.keys;
  // The order in which removeall frees is left open, so the keys are sorted first. An entry freed
  // twice would still show as an extra element.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5"}));
  EXPECT_EQ(brcache__size(t.c), 0);
  ASSERT_NE(brcache__insert(t.c, "again", nullptr), nullptr);
  EXPECT_NE(brcache__findexact(t.c, "again"), nullptr);
}

// The new entry is itself over the limit and is freed during its own insert. The caller must
// therefore get NULL, not a pointer to the freed node.
TEST(BrCache, MaximumBelowOneNeverHandsOutAFreedEntry) {
  Cache t(0);
  EXPECT_EQ(brcache__insert(t.c, "gone", nullptr), nullptr);
  EXPECT_EQ(t.freed.keys, std::vector<std::string>{"gone"});
  EXPECT_EQ(brcache__size(t.c), 0);
}

TEST(BrCache, LogLinesNameKeysAsTextOrPointer) {
  Verbosity verbose(40);
  LogCapture cap;
  {
    Cache t(1);
    brcache__insert(t.c, "alpha", nullptr);
    // The second entry exceeds the maximum of 1, which gives the "Cache Full (2)" line and frees
    // "alpha", so the dump below lists "beta".
    brcache__insert(t.c, "beta", nullptr);
    brcache__logdump(t.c, "DUMPDOM", BRLOG_SEVERITY_INFO);
  }
  {
    brcache_s* c = nullptr;
    // With brht__directcmp the key is a bare pointer value, not text, so the log has to print
    // 0x1234 instead of reading from that address.
    ASSERT_EQ(brcache__new(&c, brht__directcmp, 4, nullptr, nullptr), BRERR_NONE);
    brcache__insert(c, (const void*)0x1234, nullptr);
    EXPECT_EQ(brcache__destroy(c), BRERR_NONE);
  }
  std::vector<LogLine> lines = cap.lines();
  // Matches the start and the end of a line because the address in between differs from run to
  // run. The length test comes before the compare so that the subtraction can't wrap, and an empty
  // suffix accepts any ending.
  auto has = [&](const std::string& domain, unsigned sev, const std::string& prefix, const std::string& suffix) {
    for (const LogLine& l : lines)
      if (l.domain == domain && l.severity == sev && l.text.rfind(prefix, 0) == 0 && l.text.size() >= suffix.size() &&
          l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    return false;
  };
  EXPECT_TRUE(has("BRCACHE", BRLOG_SEVERITY_DEBUG1, " + [+0] {0x", "} alpha\n"));
  EXPECT_TRUE(has("BRCACHE", BRLOG_SEVERITY_DEBUG, "Cache Full (2) -- Killing Oldest Node\n", ""));
  EXPECT_TRUE(has("BRCACHE", BRLOG_SEVERITY_DEBUG1, " - [+0] {0x", "} alpha\n"));
  EXPECT_TRUE(has("DUMPDOM", BRLOG_SEVERITY_INFO, " <DUMP>\n", ""));
  EXPECT_TRUE(has("DUMPDOM", BRLOG_SEVERITY_INFO, "   [+0] {0x", "} beta\n"));
  EXPECT_TRUE(has("DUMPDOM", BRLOG_SEVERITY_INFO, " </DUMP>\n", ""));
  EXPECT_TRUE(has("BRCACHE", BRLOG_SEVERITY_DEBUG1, " + [+0] {0x", "} 0x1234\n"));
}

// Taking the node out of the key tree directly leaves 0 entries there against 1 still counted
// elsewhere, and brcache__size ends the process on the difference. EXPECT_DEATH runs the block in
// a child process and matches its stderr, hence log_to_stderr.
TEST(BrCacheDeathTest, TreeMismatchEndsTheProcess) {
  EXPECT_DEATH(
      {
        log_to_stderr();
        brcache_s* c = nullptr;
        // A failure here dies with another text, which the match rejects.
        brerror__discard(brcache__new(&c, brht__strcmp, 4, nullptr, nullptr));
        brcache__node_s* n = brcache__insert(c, "x", nullptr);
        // Behind the cache's back; removal returns 0 by contract.
        brerror__discard(brrbtree__remove(c->keytree, n->keynode));
        brcache__size(c);
      },
      "Tree Size Mismatch! 0 != 1");
}

// A plain list-based model: front is the least recently used.
struct Model {
  int max;
  std::list<std::pair<int, int>> order;  // (key, serial)
  std::vector<int> freed;
  // The list never holds more than max before an insert, so dropping one entry is enough to
  // restore the limit.
  void insert(int key, int serial) {
    order.push_back({key, serial});
    if ((int)order.size() > max) {
      freed.push_back(order.front().second);
      order.pop_front();
    }
  }
  // First in key order among equal keys = earliest inserted still present.
  int findexact(int key) {
    // Lookups move entries to the back, so list position says nothing about age. The serials have
    // to be compared to find the earliest inserted of several equal keys.
    auto best = order.end();
    for (auto it = order.begin(); it != order.end(); ++it)
      if (it->first == key && (best == order.end() || it->second < best->second)) best = it;
    if (best == order.end()) return -1;
    // Copied before the erase, which invalidates the iterator; putting it at the back marks it as
    // most recently used.
    auto v = *best;
    order.erase(best);
    order.push_back(v);
    return v.second;
  }
  void remove(int serial) {
    for (auto it = order.begin(); it != order.end(); ++it)
      if (it->second == serial) {
        // The cache's free callback also runs for an explicit removal, so the model records it
        // like an eviction.
        freed.push_back(serial);
        order.erase(it);
        return;
      }
  }
};

// Compares instead of subtracting, so no pair of ints can overflow.
int intcmp(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y;
}

// The fixed seed makes a failure repeatable. Of ten operation values, 0 to 4 insert, 5 to 8 look
// up, and 9 looks up and removes. With 20 possible keys and at most 12 entries, misses and equal
// keys both occur.
TEST(BrCache, RandomRunMatchesAListModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    int max = 1 + (int)(rng() % 12);
    Model model{max, {}, {}};
    std::vector<int> freed;
    brcache_s* c = nullptr;
    ASSERT_EQ(brcache__new(&c, intcmp, max,
                           [](brcache_s*, brcache__node_s* n, void* ctx) {
                             static_cast<std::vector<int>*>(ctx)->push_back((int)(intptr_t)n->data);
                           },
                           &freed),
              BRERR_NONE);
    Clock clock;
    brcache__setTickSource(c, Clock::tick, &clock);
    // The cache is given the address of each key, and a list never moves its elements when it
    // grows, as a vector would.
    std::list<int> keys;  // stable storage for the key pointers
    for (int step = 0; step < 2000; ++step) {
      clock.now += rng() % 3;  // equal ticks happen often
      int key = (int)(rng() % 20);
      int op = (int)(rng() % 10);
      if (op < 5) {
        keys.push_back(key);
        // The step number is stored as data and is also the model's serial, so it identifies an
        // entry even among equal keys. Steps start at 0, which leaves -1 free to mean a miss.
        ASSERT_NE(brcache__insert(c, &keys.back(), (void*)(intptr_t)step), nullptr);
        model.insert(key, step);
      } else if (op < 9) {
        brcache__node_s* n = brcache__findexact(c, &key);
        int want = model.findexact(key);
        ASSERT_EQ(n ? (int)(intptr_t)n->data : -1, want) << "step " << step;
      } else {
        brcache__node_s* n = brcache__findexact(c, &key);
        int want = model.findexact(key);
        ASSERT_EQ(n ? (int)(intptr_t)n->data : -1, want);
        if (n) {
          ASSERT_EQ(brcache__removenode(c, n), BRERR_NONE);
          model.remove(want);
        }
      }
      // Comparing the whole history of frees after each step stops the run at the first step where
      // the cache and the model part.
      ASSERT_EQ(freed, model.freed) << "step " << step;
      ASSERT_EQ(brcache__size(c), (int)model.order.size());
    }
    EXPECT_EQ(brcache__destroy(c), BRERR_NONE);
  }
}

}  // namespace
