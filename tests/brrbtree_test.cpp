/*
 * Tests a red-black tree that keeps equal keys in insertion order and whose nodes stay put, so
 * that a pointer to a node remains valid until that node is removed. Small integers serve as keys
 * and data, cast to pointers, and a shared checker walks the links to confirm colours, ordering,
 * parents and size. Fixed cases cover lookups, traversals and node allocators, including a pool
 * that runs out. A randomised run then compares each step with a std::multimap.
 */
#include "brrbtree.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "brht.h"

namespace {

// Keys and data are plain numbers in pointer form and are never dereferenced. This works because
// the trees compare the pointer values themselves.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t V(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Checks the red-black rules and the links, returning the black height.
int check_subtree(const brrbtree_s* tree, const brrbtree__node_s* n, const brrbtree__node_s* parent, int* count) {
  // A missing child counts as a black leaf of height 1, so a single black node has height 2.
  if (!n) return 1;
  (*count)++;
  EXPECT_EQ(n->parent, parent);
  EXPECT_TRUE(n->color == BRRBTREE_RED || n->color == BRRBTREE_BLACK);
  if (n->color == BRRBTREE_RED) {
    EXPECT_FALSE(n->left && n->left->color == BRRBTREE_RED) << "red node with red child";
    EXPECT_FALSE(n->right && n->right->color == BRRBTREE_RED) << "red node with red child";
  }
  // Equality is allowed on both sides: rebalancing can turn a node's equal neighbour into its left
  // or its right child.
  if (n->left) {
    EXPECT_LE(tree->cmp(n->left->key, n->key), 0);
  }
  if (n->right) {
    EXPECT_GE(tree->cmp(n->right->key, n->key), 0);
  }
  int lh = check_subtree(tree, n->left, n, count);
  int rh = check_subtree(tree, n->right, n, count);
  // Both subtrees must have the same black height, so either one can stand for the node's own
  // result.
  EXPECT_EQ(lh, rh) << "unequal black heights";
  return lh + (n->color == BRRBTREE_BLACK ? 1 : 0);
}

void check_invariants(const brrbtree_s* tree) {
  if (tree->root) {
    EXPECT_EQ(tree->root->color, BRRBTREE_BLACK);
  }
  // Counting the nodes reached from the root shows whether size still agrees with the links after
  // inserts and removals.
  int count = 0;
  check_subtree(tree, tree->root, nullptr, &count);
  EXPECT_EQ(count, tree->size);
  EXPECT_EQ(brrbtree__size(tree), tree->size);
}

// Walks forward from the first node and backward from the last, and requires one to mirror the
// other. Each use therefore checks both next and prev.
std::vector<brrbtree__node_s*> in_order(const brrbtree_s* tree) {
  std::vector<brrbtree__node_s*> v;
  for (brrbtree__node_s* n = brrbtree__first(tree); n; n = brrbtree__next(tree, n)) v.push_back(n);
  std::vector<brrbtree__node_s*> back;
  for (brrbtree__node_s* n = brrbtree__last(tree); n; n = brrbtree__prev(tree, n)) back.push_back(n);
  EXPECT_EQ(std::vector<brrbtree__node_s*>(back.rbegin(), back.rend()), v);
  return v;
}

int collect(brrbtree_s*, brrbtree__node_s* n, void* ctx) {
  static_cast<std::vector<brrbtree__node_s*>*>(ctx)->push_back(n);
  return 1;  // ignored: no early stop
}

// Owns a heap-made tree for the length of a test; destroying it also gives back the nodes still in
// it. The checks are EXPECT because gtest's ASSERT macros cannot be used in constructors or
// destructors.
struct Tree {
  brrbtree_s* t = nullptr;
  Tree() { EXPECT_EQ(brrbtree__new(&t, brht__directcmp), 0); }
  ~Tree() { EXPECT_EQ(brrbtree__destroy(t), BRERR_NONE); }
};

}  // namespace

TEST(BrRbTree, EqualKeysKeepInsertionOrder) {
  Tree tr;
  brrbtree__node_s* big = brrbtree__insert(tr.t, P(9), P(900));
  brrbtree__node_s* a1 = brrbtree__insert(tr.t, P(5), P(1));
  brrbtree__node_s* a2 = brrbtree__insert(tr.t, P(5), P(2));
  brrbtree__node_s* a3 = brrbtree__insert(tr.t, P(5), P(3));
  brrbtree__node_s* small = brrbtree__insert(tr.t, P(1), P(100));
  ASSERT_TRUE(big && a1 && a2 && a3 && small);
  std::vector<brrbtree__node_s*> seen;
  ASSERT_EQ(brrbtree__traverse(tr.t, 0, collect, &seen), BRERR_NONE);
  // The three equal keys come out in the order they went in, and the reverse walk below turns that
  // order round as well.
  EXPECT_EQ(seen, (std::vector<brrbtree__node_s*>{small, a1, a2, a3, big}));
  seen.clear();
  ASSERT_EQ(brrbtree__traverse(tr.t, 1, collect, &seen), BRERR_NONE);
  EXPECT_EQ(seen, (std::vector<brrbtree__node_s*>{big, a3, a2, a1, small}));

  // Among equal keys a lookup gives the oldest node. To reach a later one the data must be given
  // too.
  EXPECT_EQ(brrbtree__find(tr.t, P(5)), a1);
  EXPECT_EQ(brrbtree__findexact(tr.t, P(5)), a1);
  EXPECT_EQ(brrbtree__finddata(tr.t, P(5), P(2)), a2);
  // 900 is held by the larger key 9 only: it must not be found under 5.
  EXPECT_EQ(brrbtree__finddata(tr.t, P(5), P(900)), nullptr);
  EXPECT_EQ(brrbtree__removedata(tr.t, P(5), P(900)), BRERR_NOENT);
  EXPECT_EQ(brrbtree__size(tr.t), 5);
  EXPECT_EQ(brrbtree__removedata(tr.t, P(5), P(2)), 0);
  EXPECT_EQ(in_order(tr.t), (std::vector<brrbtree__node_s*>{small, a1, a3, big}));
  EXPECT_EQ(brrbtree__removedata(tr.t, P(5), P(2)), BRERR_NOENT);
}

// A caller that descends itself (as a map of unique keys does) and links
// the node where its descent ended gets the same valid tree as insert.
TEST(BrRbTree, InsertAtCallerFoundPlace) {
  Tree t;
  std::mt19937 rng(77);
  std::set<intptr_t> model;
  for (int i = 0; i < 2000; i++) {
    intptr_t key = static_cast<intptr_t>(rng() % 5000);
    // The descent keeps the last node visited and the side it left by, which is where the new node
    // belongs. In an empty tree the loop does not run and parent stays null, so the node becomes
    // the root.
    brrbtree__node_s* parent = nullptr;
    int right = 0;
    bool found = false;
    for (brrbtree__node_s* n = t.t->root; n; n = right ? n->right : n->left) {
      if (V(n->key) == key) {
        found = true;
        break;
      }
      parent = n;
      right = key > V(n->key);
    }
    ASSERT_EQ(found, model.count(key) == 1);
    // A key already present is skipped, because this caller wants unique keys while the tree
    // itself would accept duplicates.
    if (found) continue;
    brrbtree__node_s* n = brrbtree__insertat(t.t, parent, right, P(key), P(key + 1));
    ASSERT_NE(n, nullptr);
    model.insert(key);
    if (i % 100 == 0) check_invariants(t.t);
  }
  check_invariants(t.t);
  std::vector<intptr_t> keys;
  for (brrbtree__node_s* n : in_order(t.t)) {
    keys.push_back(V(n->key));
    EXPECT_EQ(V(n->data), V(n->key) + 1);
  }
  EXPECT_EQ(keys, std::vector<intptr_t>(model.begin(), model.end()));
}

TEST(BrRbTree, FindIsLowerBound) {
  Tree tr;
  for (intptr_t k : {10, 20, 30}) brrbtree__insert(tr.t, P(k), P(k));
  // A found value of 0 means no node. It cannot be mistaken for a key, as the tree holds only 10,
  // 20 and 30. Probe 15 gives 20, the smallest key not below it, and 31 lies past the end.
  struct { intptr_t probe; intptr_t found; bool exact; } cases[] = {
      {0, 10, false}, {10, 10, true}, {15, 20, false}, {20, 20, true},
      {29, 30, false}, {30, 30, true}, {31, 0, false},
  };
  for (auto& c : cases) {
    brrbtree__node_s* n = brrbtree__find(tr.t, P(c.probe));
    EXPECT_EQ(n ? V(n->key) : 0, c.found) << c.probe;
    EXPECT_EQ(brrbtree__findexact(tr.t, P(c.probe)) != nullptr, c.exact) << c.probe;
  }
}

TEST(BrRbTree, EmptyTree) {
  brrbtree_s rec;
  EXPECT_EQ(brrbtree__init(nullptr, brht__directcmp, brrbtree__getDefaultAllocator()), BRERR_FAULT);
  ASSERT_EQ(brrbtree__init(&rec, brht__directcmp, brrbtree__getDefaultAllocator()), 0);
  EXPECT_EQ(brrbtree__first(&rec), nullptr);
  EXPECT_EQ(brrbtree__last(&rec), nullptr);
  EXPECT_EQ(brrbtree__find(&rec, P(1)), nullptr);
  EXPECT_EQ(brrbtree__removedata(&rec, P(1), P(1)), BRERR_NOENT);
  std::vector<brrbtree__node_s*> seen;
  EXPECT_EQ(brrbtree__traverse_preorder(&rec, 0, collect, &seen), 0);
  EXPECT_TRUE(seen.empty());
  // One node is added so that deinit has something to remove before it leaves the record empty.
  brrbtree__insert(&rec, P(1), P(1));
  EXPECT_EQ(brrbtree__deinit(&rec), 0);
  EXPECT_EQ(rec.root, nullptr);
  EXPECT_EQ(rec.size, 0);
}

TEST(BrRbTree, RemovingTwoChildNodeMovesSuccessorNode) {
  Tree tr;
  std::vector<brrbtree__node_s*> nodes;
  for (intptr_t k = 1; k <= 15; k++) nodes.push_back(brrbtree__insert(tr.t, P(k), P(k * 100)));
  brrbtree__node_s* victim = tr.t->root;  // 15 ascending keys: root has two children
  ASSERT_TRUE(victim->left && victim->right);
  // The successor is taken before the removal, since the victim's links cannot be relied on
  // afterwards.
  brrbtree__node_s* succ = brrbtree__next(tr.t, victim);
  ASSERT_EQ(brrbtree__remove(tr.t, victim), 0);
  EXPECT_EQ(tr.t->root, succ);  // the successor node itself took the place
  check_invariants(tr.t);
  std::vector<brrbtree__node_s*> expect;
  // The remaining nodes must be the same objects with their own key and data. Copying the
  // successor's contents into the victim would give the right order but break pointers that
  // callers hold.
  for (brrbtree__node_s* n : nodes) {
    if (n == victim) continue;
    expect.push_back(n);
    EXPECT_EQ(V(n->data), V(n->key) * 100);  // nothing was copied between nodes
  }
  EXPECT_EQ(in_order(tr.t), expect);
}

TEST(BrRbTree, TraversalOrders) {
  Tree tr;
  // Inserting 2, 1, 3 gives root 2 with leaves 1 and 3.
  brrbtree__node_s* n2 = brrbtree__insert(tr.t, P(2), nullptr);
  brrbtree__node_s* n1 = brrbtree__insert(tr.t, P(1), nullptr);
  brrbtree__node_s* n3 = brrbtree__insert(tr.t, P(3), nullptr);
  // Reverse swaps the two sides but not the place of the parent: pre-order still begins with 2 and
  // post-order still ends with it.
  struct { bool post; int reverse; std::vector<brrbtree__node_s*> expect; } cases[] = {
      {false, 0, {n2, n1, n3}}, {false, 1, {n2, n3, n1}},
      {true, 0, {n1, n3, n2}}, {true, 1, {n3, n1, n2}},
  };
  for (auto& c : cases) {
    std::vector<brrbtree__node_s*> seen;
    EXPECT_EQ((c.post ? brrbtree__traverse_postorder : brrbtree__traverse_preorder)(tr.t, c.reverse, collect, &seen), 0);
    EXPECT_EQ(seen, c.expect) << c.post << c.reverse;
  }
}

namespace {
// Makes nodes with new and ignores requests to release them, so that the traversal callback can be
// the one to delete each node without a second release.
struct NewDeleteAllocator {
  brrbtree__node_allocator_s base;
  static brrbtree__node_s* alloc(const brrbtree__node_allocator_s*, const void*, void*) { return new brrbtree__node_s(); }
  static void dealloc(const brrbtree__node_allocator_s*, brrbtree__node_s*) {}  // the test frees
  NewDeleteAllocator() : base{alloc, dealloc, nullptr, nullptr} {}
};
int delete_node(brrbtree_s*, brrbtree__node_s* n, void* ctx) {
  (*static_cast<int*>(ctx))++;
  delete n;
  return 0;
}
}  // namespace

// Post-order must be safe for a callback that frees each node (ASan builds
// catch a read after the free).
TEST(BrRbTree, PostorderLetsCallbackFreeNodes) {
  NewDeleteAllocator nd;
  brrbtree_s rec;
  ASSERT_EQ(brrbtree__init(&rec, brht__directcmp, &nd.base), 0);
  // A hundred nodes share ten keys, so the tree freed here is full of duplicates.
  for (intptr_t k = 0; k < 100; k++) brrbtree__insert(&rec, P(k % 10), P(k));
  int freed = 0;
  for (int reverse = 0; reverse < 2; reverse++) {
    if (reverse) {
      for (intptr_t k = 0; k < 50; k++) brrbtree__insert(&rec, P(k), P(k));
    }
    freed = 0;
    EXPECT_EQ(brrbtree__traverse_postorder(&rec, reverse, delete_node, &freed), BRERR_NONE);
    // The traversal does not touch size, so it still holds the number of nodes there were before
    // the callback deleted them.
    EXPECT_EQ(freed, rec.size);
    // The root still points at a deleted node. The record has to be emptied by hand before the
    // next pass inserts into it.
    rec.root = nullptr;
    rec.size = 0;
  }
}

TEST(BrRbTree, PreallocatedPool) {
  // The nodes live in this array, which must therefore outlive the tree that uses it.
  brrbtree__node_s pool[2];
  brrbtree__node_allocator_s pa;
  ASSERT_EQ(brrbtree__preallocator_init(&pa, pool, 2), 0);
  brrbtree_s* tree = nullptr;
  ASSERT_EQ(brrbtree__newex(&tree, brht__directcmp, &pa), 0);
  brrbtree__node_s* a = brrbtree__insert(tree, P(1), P(10));
  brrbtree__node_s* b = brrbtree__insert(tree, P(2), P(20));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((a == &pool[0] || a == &pool[1]) && (b == &pool[0] || b == &pool[1]));
  // A copy of the record, used to show that an insert refused for lack of nodes leaves the root as
  // it was.
  brrbtree_s before = *tree;
  EXPECT_EQ(brrbtree__insert(tree, P(3), P(30)), nullptr);
  EXPECT_EQ(tree->root, before.root);
  EXPECT_EQ(tree->size, 2);
  EXPECT_EQ(in_order(tree), (std::vector<brrbtree__node_s*>{a, b}));
  ASSERT_EQ(brrbtree__remove(tree, a), 0);
  brrbtree__node_s* c = brrbtree__insert(tree, P(3), P(30));
  EXPECT_EQ(c, a);  // the freed node is reused
  EXPECT_EQ(brrbtree__insert(tree, P(4), P(40)), nullptr);
  EXPECT_EQ(in_order(tree), (std::vector<brrbtree__node_s*>{b, c}));
  // Clearing the tree must return its nodes to the pool, which the two inserts below rely on. The
  // third finds the pool empty again.
  EXPECT_EQ(brrbtree__removeall(tree), 0);
  // Both nodes are free again.
  EXPECT_NE(brrbtree__insert(tree, P(5), nullptr), nullptr);
  EXPECT_NE(brrbtree__insert(tree, P(6), nullptr), nullptr);
  EXPECT_EQ(brrbtree__insert(tree, P(7), nullptr), nullptr);
  check_invariants(tree);
  EXPECT_EQ(brrbtree__destroy(tree), 0);
}

// Random insert/remove sequences against std::multimap, which also keeps
// equal keys in insertion order.  After each step: the same node sequence,
// every node still carrying the key and data it was inserted with, and the
// red-black rules.  Run over the heap allocator and over a small pool that
// runs dry.
class BrRbTreeRandom : public ::testing::TestWithParam<int> {};

TEST_P(BrRbTreeRandom, MatchesMultimap) {
  const int pool_size = GetParam();  // 0: heap nodes
  std::vector<brrbtree__node_s> pool(static_cast<size_t>(pool_size));
  brrbtree__node_allocator_s pa;
  const brrbtree__node_allocator_s* alloc = brrbtree__getDefaultAllocator();
  if (pool_size) {
    ASSERT_EQ(brrbtree__preallocator_init(&pa, pool.data(), pool_size), BRERR_NONE);
    alloc = &pa;
  }
  // Fixed seeds, 4242 for the heap and 4267 for the pool of 25, make a failing step repeatable.
  std::mt19937 rng(4242 + static_cast<unsigned>(pool_size));
  // The rounds share one pool. If deinit kept back a node, a later round would run dry before the
  // model reaches the pool size.
  for (int round = 0; round < 20; round++) {
    brrbtree_s tree;
    ASSERT_EQ(brrbtree__init(&tree, brht__directcmp, alloc), 0);
    std::multimap<intptr_t, brrbtree__node_s*> model;
    std::map<brrbtree__node_s*, std::pair<intptr_t, intptr_t>> born;  // node -> (key, data)
    // Data counts up from 1, so each value is unique within a round and 0 is free to stand for
    // data that was never stored.
    intptr_t serial = 1;
    for (int step = 0; step < 600; step++) {
      // Only 40 keys over 600 steps make duplicates common, and those are where ordering mistakes
      // would show.
      intptr_t key = static_cast<intptr_t>(rng() % 40);
      // Values 0 to 4 insert, 5 to 7 remove, and 8 and 9 only look up. A removal drawn while the
      // model is empty becomes a lookup as well.
      unsigned op = rng() % 10;
      if (op < 5) {
        intptr_t data = serial++;
        brrbtree__node_s* n = brrbtree__insert(&tree, P(key), P(data));
        // The tree's inserts must fail exactly when the model holds as many nodes as the pool,
        // neither earlier nor later.
        if (pool_size && static_cast<int>(model.size()) == pool_size) {
          ASSERT_EQ(n, nullptr);
        } else {
          ASSERT_NE(n, nullptr);
          model.emplace(key, n);
          born[n] = {key, data};
        }
      } else if (op < 8 && !model.empty()) {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        brrbtree__node_s* victim = it->second;
        // One value in three removes by node pointer. The others find the node by key and data
        // first, which picks the right one among equal keys.
        if (op == 5) {
          ASSERT_EQ(brrbtree__remove(&tree, victim), 0);
        } else {
          ASSERT_EQ(brrbtree__finddata(&tree, P(it->first), P(born[victim].second)), victim);
          ASSERT_EQ(brrbtree__removedata(&tree, P(it->first), P(born[victim].second)), 0);
        }
        born.erase(victim);
        model.erase(it);
      } else {
        auto lb = model.lower_bound(key);
        brrbtree__node_s* f = brrbtree__find(&tree, P(key));
        // lower_bound gives the first of the equal keys, the oldest, and the tree must return that
        // very node.
        ASSERT_EQ(f, lb == model.end() ? nullptr : lb->second) << "key " << key;
        bool exact = lb != model.end() && lb->first == key;
        ASSERT_EQ(brrbtree__findexact(&tree, P(key)), exact ? lb->second : nullptr);
        ASSERT_EQ(brrbtree__removedata(&tree, P(key), P(0)), BRERR_NOENT);  // data 0 never stored
      }
      std::vector<brrbtree__node_s*> expect;
      for (auto& m : model) expect.push_back(m.second);
      ASSERT_EQ(in_order(&tree), expect) << "round " << round << " step " << step;
      // Checks each surviving node against what it was inserted with, which catches contents moved
      // between nodes even when the order still looks right.
      for (auto& b : born) {
        ASSERT_EQ(V(b.first->key), b.second.first);
        ASSERT_EQ(V(b.first->data), b.second.second);
      }
      check_invariants(&tree);
      // The helpers use EXPECT, which does not stop the test. Leaving at the first bad step avoids
      // a flood of follow-on failures.
      if (HasFailure()) return;
    }
    ASSERT_EQ(brrbtree__deinit(&tree), 0);
  }
}

// 0 selects heap nodes. Inserts outnumber removals by about two in ten steps, some 120 nodes over
// a round, so a pool of 25 fills up and its failure path is used.
INSTANTIATE_TEST_SUITE_P(Allocators, BrRbTreeRandom, ::testing::Values(0, 25));
