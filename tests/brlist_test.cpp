/*
 * Checks a doubly linked list of opaque pointers: where an insertion lands, which node find and
 * remove pick among duplicates, and how nodes travel between the list and its allocator.
 * contents() walks the links in both directions and hands back the data, so a broken prev link
 * fails even when the forward order looks right. CountingAllocator stands in for the default
 * allocator to make exhaustion and double release visible. The last test drives the list and a
 * std::list with the same random operations and compares them.
 */
#include "brlist.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <random>
#include <vector>

namespace {

// Turns a small integer into a pointer value that serves only as an identity and is not
// dereferenced. P(0) is the null pointer, so null data gets exercised too.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

// Walks the list both ways, checking the links agree with each other and
// with count, and returns the data in order.
std::vector<void*> contents(const brlist_s* list) {
  std::vector<void*> fwd;
  const brlist__node_s* prev = nullptr;
  for (const brlist__node_s* n = list->first; n; n = n->next) {
    EXPECT_EQ(n->prev, prev);
    fwd.push_back(n->data);
    prev = n;
  }
  // After the loop prev is the last node reached, or null for an empty list, so this check covers
  // both cases.
  EXPECT_EQ(list->last, prev);
  std::vector<void*> back;
  for (const brlist__node_s* n = list->last; n; n = n->prev) back.push_back(n->data);
  EXPECT_EQ(std::vector<void*>(back.rbegin(), back.rend()), fwd);
  EXPECT_EQ(list->count, static_cast<int>(fwd.size()));
  return fwd;
}

// Hands out nodes from a fixed array and records every release, so tests
// can see that each node goes back exactly once.
struct CountingAllocator {
  // The list sees only this base; ctx[0] leads back to the whole object. A copy of the object
  // would still point at the original, so use it in place.
  brlist__node_allocator_s base;
  brlist__node_s nodes[8];
  bool used[8] = {};
  int allocs = 0;
  int deallocs = 0;

  // Takes the first unused slot. The fill makes a link that the list forgets to set a wild pointer
  // instead of a lucky null. With all eight slots in use it returns null, which the list reports
  // as BRERR_NOMEM.
  static brlist__node_s* alloc(const brlist__node_allocator_s* a, void*) {
    CountingAllocator* self = static_cast<CountingAllocator*>(a->ctx[0]);
    for (int i = 0; i < 8; i++) {
      if (!self->used[i]) {
        self->used[i] = true;
        self->allocs++;
        memset(&self->nodes[i], 0xA5, sizeof(brlist__node_s));  // stale links
        return &self->nodes[i];
      }
    }
    return nullptr;
  }
  static void dealloc(const brlist__node_allocator_s* a, brlist__node_s* node) {
    CountingAllocator* self = static_cast<CountingAllocator*>(a->ctx[0]);
    // The slot index comes from pointer distance, so a node from elsewhere fails the range check.
    // A failed ASSERT returns from this function only, leaving used and deallocs unchanged.
    int i = static_cast<int>(node - self->nodes);
    ASSERT_TRUE(i >= 0 && i < 8);
    ASSERT_TRUE(self->used[i]) << "node " << i << " released twice";
    self->used[i] = false;
    self->deallocs++;
  }
  CountingAllocator() : base{alloc, dealloc, {this, nullptr}} {}
};

// Zero means a match. The key given to find comes first, the stored data second.
int cmp_int_at(const void* key, const void* data) {
  return *static_cast<const int*>(key) - *static_cast<const int*>(data);
}

}  // namespace

TEST(BrList, NewIsEmptyWithDefaultAllocator) {
  brlist_s* list = nullptr;
  ASSERT_EQ(brlist__new(&list), 0);
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->last, nullptr);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->allocator, brlist__getDefaultAllocator());
  EXPECT_EQ(brlist__pop(list), nullptr);
  EXPECT_EQ(brlist__remove(list, P(1)), BRERR_NOENT);
  brlist__destroy(list);
}

TEST(BrList, InsertionPositions) {
  brlist_s* list = nullptr;
  ASSERT_EQ(brlist__new(&list), 0);
  // Each step names where the new element must land.
  ASSERT_EQ(brlist__insertafter(list, nullptr, P(2)), 0);   // empty: tail
  ASSERT_EQ(brlist__insertbefore(list, nullptr, P(3)), 0);  // NULL: tail
  ASSERT_EQ(brlist__insertafter(list, nullptr, P(4)), 0);   // NULL: tail
  EXPECT_EQ(contents(list), (std::vector<void*>{P(2), P(3), P(4)}));
  ASSERT_EQ(brlist__prepend(list, P(1)), 0);
  // This stores a null data pointer as the new head, which is valid content and not an end marker.
  ASSERT_EQ(brlist__insertbefore(list, list->first, P(0)), 0);  // new head
  ASSERT_EQ(brlist__insertafter(list, list->last, P(5)), 0);    // new tail
  brlist__node_s* three = brlist__find(list, P(3), nullptr);
  ASSERT_NE(three, nullptr);
  // Both insertions use the same node as anchor, so 3 ends up between its new neighbours: 20, 3,
  // 30.
  ASSERT_EQ(brlist__insertbefore(list, three, P(20)), 0);
  ASSERT_EQ(brlist__insertafter(list, three, P(30)), 0);
  ASSERT_EQ(brlist__append(list, P(6)), 0);
  EXPECT_EQ(contents(list), (std::vector<void*>{P(0), P(1), P(2), P(20), P(3), P(30), P(4), P(5), P(6)}));
  brlist__destroy(list);
}

TEST(BrList, FindReturnsFirstMatchingNode) {
  int a = 7, b = 9, c = 7, probe = 7, absent = 8;
  brlist_s* list = nullptr;
  ASSERT_EQ(brlist__new(&list), 0);
  ASSERT_EQ(brlist__append(list, &a), BRERR_NONE);
  ASSERT_EQ(brlist__append(list, &b), BRERR_NONE);
  ASSERT_EQ(brlist__append(list, &c), BRERR_NONE);
  brlist__node_s* n = brlist__find(list, &probe, cmp_int_at);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->data, &a);  // the first equal value, and a node not the data
  EXPECT_EQ(brlist__find(list, &absent, cmp_int_at), nullptr);
  // Without a comparison function the pointers themselves are compared, so probe is not found
  // although its value 7 is in the list twice.
  EXPECT_EQ(brlist__find(list, &probe, nullptr), nullptr);  // pointer identity
  EXPECT_EQ(brlist__find(list, &c, nullptr)->data, &c);
  brlist__destroy(list);
}

TEST(BrList, RemoveTakesFirstOfDuplicateData) {
  brlist_s* list = nullptr;
  ASSERT_EQ(brlist__new(&list), 0);
  for (intptr_t v : {1, 2, 1, 3}) ASSERT_EQ(brlist__append(list, P(v)), BRERR_NONE);
  // Remembers the third node of 1, 2, 1, 3. After the removal it must be the very node behind 2,
  // which proves that the head was unlinked and not the later duplicate.
  brlist__node_s* second_one = list->first->next->next;
  EXPECT_EQ(brlist__remove(list, P(1)), 0);
  EXPECT_EQ(list->first->next, second_one);
  EXPECT_EQ(contents(list), (std::vector<void*>{P(2), P(1), P(3)}));
  EXPECT_EQ(brlist__remove(list, P(4)), BRERR_NOENT);
  EXPECT_EQ(list->count, 3);
  brlist__destroy(list);
}

TEST(BrList, PopCannotTellNullDataFromEmpty) {
  brlist_s* list = nullptr;
  ASSERT_EQ(brlist__new(&list), 0);
  ASSERT_EQ(brlist__append(list, nullptr), BRERR_NONE);
  ASSERT_EQ(brlist__append(list, P(5)), BRERR_NONE);
  // This null is the stored data; only the count, dropping from 2 to 1, shows that an element was
  // taken.
  EXPECT_EQ(brlist__pop(list), nullptr);
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(brlist__pop(list), P(5));
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->last, nullptr);
  brlist__destroy(list);
}

// Follows the node balance: eight allocations fill the pool, three single removals return three
// nodes, and removeall returns the other five. The append after that reuses a slot, so both
// counters end at 9 once the list is destroyed.
TEST(BrList, CustomAllocatorGetsEveryNodeBackOnce) {
  CountingAllocator ca;
  brlist_s* list = nullptr;
  ASSERT_EQ(brlist__newex(&list, &ca.base), 0);
  EXPECT_EQ(list->allocator, &ca.base);
  for (intptr_t v = 1; v <= 8; v++) ASSERT_EQ(brlist__append(list, P(v)), 0);
  // The pool is dry: the failure must leave the list exactly as it was.
  EXPECT_EQ(brlist__append(list, P(9)), BRERR_NOMEM);
  EXPECT_EQ(brlist__prepend(list, P(9)), BRERR_NOMEM);
  EXPECT_EQ(brlist__insertafter(list, list->first, P(9)), BRERR_NOMEM);
  EXPECT_EQ(brlist__insertbefore(list, list->last, P(9)), BRERR_NOMEM);
  EXPECT_EQ(contents(list).size(), 8u);
  EXPECT_EQ(brlist__pop(list), P(1));
  EXPECT_EQ(brlist__remove(list, P(5)), 0);
  EXPECT_EQ(brlist__removenode(list, list->last), 0);
  EXPECT_EQ(ca.deallocs, 3);
  brlist__removeall(list);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->last, nullptr);
  EXPECT_EQ(ca.deallocs, 8);
  ASSERT_EQ(brlist__append(list, P(1)), 0);
  brlist__destroy(list);
  EXPECT_EQ(ca.allocs, ca.deallocs);
}

// Random operation sequences against std::list, checking the whole list
// after every step.
TEST(BrList, MatchesStdListOnRandomOperations) {
  // The fixed seed repeats the same sequence on each run, so the round and step printed on failure
  // can be reached again.
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; round++) {
    brlist_s* list = nullptr;
    ASSERT_EQ(brlist__new(&list), 0);
    std::list<void*> model;
    for (int step = 0; step < 400; step++) {
      void* v = P(rng() % 16);  // small range: duplicates are common
      // For a non-empty list pos is below its size, so node and it name the same element; for an
      // empty one node is null and it is end().
      size_t pos = model.empty() ? 0 : rng() % model.size();
      brlist__node_s* node = list->first;
      for (size_t i = 0; i < pos && node; i++) node = node->next;
      auto it = std::next(model.begin(), static_cast<long>(pos));
      switch (rng() % 8) {
        case 0: ASSERT_EQ(brlist__append(list, v), BRERR_NONE); model.push_back(v); break;
        case 1: ASSERT_EQ(brlist__prepend(list, v), BRERR_NONE); model.push_front(v); break;
        case 2:
          ASSERT_EQ(brlist__insertbefore(list, node, v), BRERR_NONE);
          model.insert(it, v);  // it == end() exactly when node is NULL
          break;
        case 3:
          ASSERT_EQ(brlist__insertafter(list, node, v), BRERR_NONE);
          // A null node means append. The test on node also keeps std::next from stepping past
          // end().
          model.insert(node ? std::next(it) : model.end(), v);
          break;
        case 4: {
          auto found = std::find(model.begin(), model.end(), v);
          ASSERT_EQ(brlist__remove(list, v), found == model.end() ? BRERR_NOENT : 0);
          if (found != model.end()) model.erase(found);
          break;
        }
        case 5:
          if (node) {
            ASSERT_EQ(brlist__removenode(list, node), BRERR_NONE);
            model.erase(it);
          }
          break;
        case 6:
          ASSERT_EQ(brlist__pop(list), model.empty() ? nullptr : model.front());
          if (!model.empty()) model.pop_front();
          break;
        case 7: {
          brlist__node_s* f = brlist__find(list, v, nullptr);
          auto found = std::find(model.begin(), model.end(), v);
          ASSERT_EQ(f == nullptr, found == model.end());
          if (f) {
            // Data alone cannot tell duplicates apart, so the position of the found node is
            // compared with that of the first match in the model.
            size_t idx = 0;
            for (brlist__node_s* n = list->first; n != f; n = n->next) idx++;
            ASSERT_EQ(idx, static_cast<size_t>(std::distance(model.begin(), found)));
          }
          break;
        }
      }
      ASSERT_EQ(contents(list), std::vector<void*>(model.begin(), model.end())) << "round " << round << " step " << step;
    }
    brlist__destroy(list);
  }
}
