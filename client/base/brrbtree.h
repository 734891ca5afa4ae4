// brrbtree: a red-black tree of untyped key and data pointers that keeps
// duplicate keys, in insertion order among themselves.
//
// The tree never owns, copies or frees keys or data; callers read both
// straight from the nodes.  A node stays valid, with its key and data, until
// that node itself is removed: removal relinks the successor NODE into the
// removed one's place instead of copying its key and data, so callers may
// hold node pointers (the event reactor keeps its timers this way).
//
// Nodes come from a pluggable node allocator.  Besides the heap default
// there is a preallocated pool over caller memory, so a tree can run with
// no heap traffic at all.  A tree does not lock: it belongs to one thread
// or to its owner's lock.
#ifndef BRRBTREE_H
#define BRRBTREE_H

#include "brerror.h"
#include "brlist.h"  // brcompare_t

enum { BRRBTREE_BLACK = 0, BRRBTREE_RED = 1 };

struct brrbtree__node_s {
  const void* key;
  void* data;
  brrbtree__node_s* left;
  brrbtree__node_s* right;
  brrbtree__node_s* parent;  // in a pool's free list: the next free node
  int color;                 // BRRBTREE_RED or BRRBTREE_BLACK
};

struct brrbtree__node_allocator_s {
  // Returns a node (the tree sets its fields), or NULL.
  brrbtree__node_s* (*alloc)(const brrbtree__node_allocator_s* a, const void* key, void* data);
  // Takes back a node already unlinked from its tree.
  void (*dealloc)(const brrbtree__node_allocator_s* a, brrbtree__node_s* node);
  mutable brrbtree__node_s* freelist;  // the pool's free nodes
  void* ctx;                           // the allocator's own use
};

struct brrbtree_s {
  brrbtree__node_s* root;
  brcompare_t cmp;
  int size;
  const brrbtree__node_allocator_s* allocator;
};

// Called for each node by the traversals; its result is ignored.
typedef int (*brrbtree__traverse_t)(brrbtree_s* tree, brrbtree__node_s* node, void* ctx);

// The process-wide default allocator: nodes from the heap.
const brrbtree__node_allocator_s* brrbtree__getDefaultAllocator(void);

// An empty heap-allocated tree ordered by cmp, with the default allocator
// (brrbtree__new) or the given one (brrbtree__newex).  Returns 0, or BRERR_FAULT
// with *out untouched when the record cannot be allocated.
BR_MUST_CHECK brerror_t brrbtree__new(brrbtree_s** out, brcompare_t cmp);
BR_MUST_CHECK brerror_t brrbtree__newex(brrbtree_s** out, brcompare_t cmp, const brrbtree__node_allocator_s* allocator);
// An empty tree in caller memory.  Returns 0, or BRERR_FAULT when tree is NULL.
BR_MUST_CHECK brerror_t brrbtree__init(brrbtree_s* tree, brcompare_t cmp, const brrbtree__node_allocator_s* allocator);

// Inserts a node for (key, data) after every node whose key compares equal.
// Returns the new node, or NULL with the tree unchanged when the allocator
// gives none.
brrbtree__node_s* brrbtree__insert(brrbtree_s* tree, const void* key, void* data);

// The same at a place the caller's own descent found, for callers that
// compare keys themselves and must not descend twice: the new node becomes
// the left (right != 0: right) child of parent, which has no child there,
// or the root of an empty tree when parent is NULL.  The place must keep the
// key order.  Returns the new node, or NULL with the tree unchanged.
brrbtree__node_s* brrbtree__insertat(brrbtree_s* tree, brrbtree__node_s* parent, int right, const void* key,
                                     void* data);

// The first node in key order whose key is >= key (the earliest inserted of
// equal keys); NULL when every key is smaller.
brrbtree__node_s* brrbtree__find(const brrbtree_s* tree, const void* key);
// The node brrbtree__find gives if its key compares equal, else NULL.
brrbtree__node_s* brrbtree__findexact(const brrbtree_s* tree, const void* key);
// Among the nodes whose key compares equal, the first in order whose data
// pointer equals data; NULL when none holds it.
brrbtree__node_s* brrbtree__finddata(const brrbtree_s* tree, const void* key, const void* data);

// Removes the node brrbtree__finddata finds.  Returns 0, or BRERR_NOENT when none.
BR_MUST_CHECK brerror_t brrbtree__removedata(brrbtree_s* tree, const void* key, const void* data);
// Unlinks node (which must be in this tree) and gives it back to the
// allocator.  Every other node keeps its address, key and data.  Returns 0.
BR_MUST_CHECK brerror_t brrbtree__remove(brrbtree_s* tree, brrbtree__node_s* node);

// Leftmost / rightmost node; NULL when the tree is empty.
brrbtree__node_s* brrbtree__first(const brrbtree_s* tree);
brrbtree__node_s* brrbtree__last(const brrbtree_s* tree);
// In-order successor / predecessor; NULL past the ends.
brrbtree__node_s* brrbtree__next(const brrbtree_s* tree, const brrbtree__node_s* node);
brrbtree__node_s* brrbtree__prev(const brrbtree_s* tree, const brrbtree__node_s* node);

// Call fn(tree, node, ctx) for every node: in ascending key order (descending
// with reverse != 0); pre-order, each node before its subtrees; post-order,
// both subtrees before the node.  Pre- and post-order take the left subtree
// first (the right with reverse != 0).  Post-order reads a node's links
// before fn sees it, so fn may free the node.  Otherwise fn must not change
// the tree's shape.  No early stop; all return 0.
BR_MUST_CHECK brerror_t brrbtree__traverse(brrbtree_s* tree, int reverse, brrbtree__traverse_t fn, void* ctx);
BR_MUST_CHECK brerror_t brrbtree__traverse_preorder(brrbtree_s* tree, int reverse, brrbtree__traverse_t fn, void* ctx);
BR_MUST_CHECK brerror_t brrbtree__traverse_postorder(brrbtree_s* tree, int reverse, brrbtree__traverse_t fn, void* ctx);

// The node count.
int brrbtree__size(const brrbtree_s* tree);

// Give every node back to the allocator (in post-order); the tree is then
// empty.  brrbtree__deinit is the same for a tree made with brrbtree__init;
// brrbtree__destroy also frees a tree made with brrbtree__new(ex).  All
// return 0.
BR_MUST_CHECK brerror_t brrbtree__removeall(brrbtree_s* tree);
BR_MUST_CHECK brerror_t brrbtree__deinit(brrbtree_s* tree);
BR_MUST_CHECK brerror_t brrbtree__destroy(brrbtree_s* tree);

// --- preallocated node pool ---------------------------------------------------

// Makes allocator a pool over the count caller-provided nodes, chained into
// a free list through their parent links.  The pool never touches the heap;
// the nodes must outlive every tree using it.  Returns 0.
BR_MUST_CHECK brerror_t brrbtree__preallocator_init(brrbtree__node_allocator_s* allocator, brrbtree__node_s* nodes, int count);
// The pool's alloc: the head of the free list, or NULL when it is empty.
brrbtree__node_s* brrbtree__prealloc(const brrbtree__node_allocator_s* a, const void* key, void* data);
// The pool's dealloc: pushes node back on the head of the free list.
void brrbtree__predealloc(const brrbtree__node_allocator_s* a, brrbtree__node_s* node);

#endif
