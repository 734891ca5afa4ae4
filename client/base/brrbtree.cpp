/*
 * Orders untyped keys in a red-black tree whose nodes carry parent links, so stepping to a
 * neighbour, inserting and removing need no stack of ancestors. An insert descends with the tree's
 * comparison to an empty slot, hangs a red node there and repairs colours upwards. A removal takes
 * one node out of its position and, if a black one left that position, repairs the black height
 * from there. Both repairs work through two rotations, which share a helper that also keeps the
 * root link right. Nodes come from and go back to the allocator the tree points at.
 */
#include "brrbtree.h"

#include <stdlib.h>

// Empty subtrees are NULL and count as black.
static bool is_red(const brrbtree__node_s* n) { return n && n->color == BRRBTREE_RED; }

// calloc leaves the links NULL and the colour 0, which is black. brrbtree__insertat then sets all
// six fields itself, so nothing in the tree depends on what an allocator stored.
static brrbtree__node_s* heap_alloc(const brrbtree__node_allocator_s*, const void* key, void* data) {
  brrbtree__node_s* n = static_cast<brrbtree__node_s*>(calloc(1, sizeof(brrbtree__node_s)));
  if (n) {
    n->key = key;
    n->data = data;
  }
  return n;
}

static void heap_dealloc(const brrbtree__node_allocator_s*, brrbtree__node_s* node) { free(node); }

// One constant record can serve any number of trees, because the heap callbacks keep no state:
// they read neither freelist nor ctx.
static const brrbtree__node_allocator_s g_default_allocator = {heap_alloc, heap_dealloc, nullptr, nullptr};

const brrbtree__node_allocator_s* brrbtree__getDefaultAllocator(void) { return &g_default_allocator; }

brerror_t brrbtree__new(brrbtree_s** out, brcompare_t cmp) {
  return brrbtree__newex(out, cmp, &g_default_allocator);
}

// The record itself comes from malloc whatever the node allocator is, which is why
// brrbtree__destroy hands it to free and not to the allocator.
brerror_t brrbtree__newex(brrbtree_s** out, brcompare_t cmp, const brrbtree__node_allocator_s* allocator) {
  brrbtree_s* tree = static_cast<brrbtree_s*>(malloc(sizeof(brrbtree_s)));
  if (!tree) return BRERR_FAULT;
  brerror__discard(brrbtree__init(tree, cmp, allocator));  // fails only for a NULL tree
  *out = tree;
  return 0;
}

brerror_t brrbtree__init(brrbtree_s* tree, brcompare_t cmp, const brrbtree__node_allocator_s* allocator) {
  if (!tree) return BRERR_FAULT;
  tree->root = nullptr;
  tree->cmp = cmp;
  tree->size = 0;
  // Just the pointer is kept, so the allocator record has to stay alive until the last node has
  // been given back.
  tree->allocator = allocator;
  return 0;
}

// Points whatever pointed at old (its parent's child link, or the root) at
// replacement instead.
static void replace_child(brrbtree_s* tree, brrbtree__node_s* old, brrbtree__node_s* replacement) {
  // old's own links are left as they are, so a caller can still read its children and parent after
  // the exchange.
  brrbtree__node_s* p = old->parent;
  if (!p) tree->root = replacement;
  else if (p->left == old) p->left = replacement;
  else p->right = replacement;
  // replacement is NULL when a node without children is cut out; then there is no upward link to
  // set.
  if (replacement) replacement->parent = p;
}

// Lifts x's right child, which must exist, above x without changing the key order. With x = 10,
// right child 20 and 15 as the left child of 20, the result is 20 on top, 10 as its left child and
// 15 as the right child of 10: still 10, 15, 20 in order.
static void rotate_left(brrbtree_s* tree, brrbtree__node_s* x) {
  brrbtree__node_s* y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  // Must run before x->parent is overwritten below, because the helper finds the link to change
  // through x's old parent.
  replace_child(tree, x, y);
  y->left = x;
  x->parent = y;
}

// The mirror of rotate_left; x must have a left child. The subtree that changes sides holds keys
// between y and x, so it fits on x's left.
static void rotate_right(brrbtree_s* tree, brrbtree__node_s* x) {
  brrbtree__node_s* y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  replace_child(tree, x, y);
  y->right = x;
  x->parent = y;
}

// A new red node leaves the black count of every path as it was, so the one rule that can be
// broken is a red node under a red parent. The loop moves that clash up or ends it.
static void insert_fixup(brrbtree_s* tree, brrbtree__node_s* z) {
  while (is_red(z->parent)) {
    brrbtree__node_s* p = z->parent;
    brrbtree__node_s* g = p->parent;  // a red node is never the root
    bool left_side = (p == g->left);
    brrbtree__node_s* uncle = left_side ? g->right : g->left;
    // With a red uncle, the black of g moves down to both its children. Path counts stay equal,
    // but g is now red and may clash with its own parent, so the check resumes there, two levels
    // up.
    if (is_red(uncle)) {
      p->color = BRRBTREE_BLACK;
      uncle->color = BRRBTREE_BLACK;
      g->color = BRRBTREE_RED;
      z = g;
      continue;
    }
    // An inner grandchild is first turned to the outside, since rotating at g alone would leave
    // two reds in a row. Inserting 30, 10, 20: 20 is the right child of 10, the first rotation
    // puts 20 above 10, and the one at 30 puts 20 on top of 10 and 30.
    if (left_side && z == p->right) {
      rotate_left(tree, p);
      p = z;
    } else if (!left_side && z == p->left) {
      rotate_right(tree, p);
      p = z;
    }
    p->color = BRRBTREE_BLACK;
    g->color = BRRBTREE_RED;
    if (left_side) rotate_right(tree, g);
    else rotate_left(tree, g);
    break;  // p now tops the subtree, black: nothing above changed
  }
  // The first node of a tree, or a g recoloured at the top, is red here. Blackening the root adds
  // one black to every path alike, and it is what lets the loop above rely on a red parent having
  // a parent.
  tree->root->color = BRRBTREE_BLACK;
}

brrbtree__node_s* brrbtree__insertat(brrbtree_s* tree, brrbtree__node_s* parent, int right, const void* key,
                                     void* data) {
  brrbtree__node_s* z = tree->allocator->alloc(tree->allocator, key, data);
  // No link has been touched yet, so a refused allocation leaves the tree as it was.
  if (!z) return nullptr;
  z->key = key;
  z->data = data;
  z->left = z->right = nullptr;
  z->color = BRRBTREE_RED;
  z->parent = parent;
  if (!parent) tree->root = z;
  else if (right) parent->right = z;
  else parent->left = z;
  insert_fixup(tree, z);
  tree->size++;
  return z;
}

brrbtree__node_s* brrbtree__insert(brrbtree_s* tree, const void* key, void* data) {
  // Equal keys go right, behind every node already holding that key.
  brrbtree__node_s* parent = nullptr;
  int right = 0;
  // When the loop ends, parent and right name the empty slot. In an empty tree it never runs,
  // parent stays NULL and the new node becomes the root.
  for (brrbtree__node_s* n = tree->root; n; n = right ? n->right : n->left) {
    parent = n;
    right = tree->cmp(key, n->key) >= 0;
  }
  return brrbtree__insertat(tree, parent, right, key, data);
}

brrbtree__node_s* brrbtree__find(const brrbtree_s* tree, const void* key) {
  // A node that is not below key is a candidate; the left subtree may hold
  // a smaller one still >= key, or an equal key inserted earlier.
  brrbtree__node_s* candidate = nullptr;
  brrbtree__node_s* n = tree->root;
  // With 20 at the root over 10 and 30, a search for 25 goes right at 20, takes 30 as candidate
  // and stops at its empty left side.
  while (n) {
    if (tree->cmp(n->key, key) < 0) {
      n = n->right;
    } else {
      candidate = n;
      n = n->left;
    }
  }
  return candidate;
}

brrbtree__node_s* brrbtree__findexact(const brrbtree_s* tree, const void* key) {
  brrbtree__node_s* n = brrbtree__find(tree, key);
  return (n && tree->cmp(n->key, key) == 0) ? n : nullptr;
}

brrbtree__node_s* brrbtree__finddata(const brrbtree_s* tree, const void* key, const void* data) {
  // Equal keys stand next to each other in order, so the walk can stop at the first key that
  // differs.
  for (brrbtree__node_s* n = brrbtree__findexact(tree, key); n && tree->cmp(n->key, key) == 0;
       n = brrbtree__next(tree, n)) {
    if (n->data == data) return n;
  }
  return nullptr;
}

brerror_t brrbtree__removedata(brrbtree_s* tree, const void* key, const void* data) {
  brrbtree__node_s* n = brrbtree__finddata(tree, key, data);
  if (!n) return BRERR_NOENT;
  return brrbtree__remove(tree, n);
}

static brrbtree__node_s* leftmost(brrbtree__node_s* n) {
  while (n && n->left) n = n->left;
  return n;
}

static brrbtree__node_s* rightmost(brrbtree__node_s* n) {
  while (n && n->right) n = n->right;
  return n;
}

// x (possibly NULL) under parent xp carries one black too few; restore the
// equal black height of every path.
static void remove_fixup(brrbtree_s* tree, brrbtree__node_s* x, brrbtree__node_s* xp) {
  // If x is red, painting it black after the loop supplies the missing black. Otherwise the loop
  // borrows one from the sibling's side or passes the shortage up.
  while (x != tree->root && !is_red(x)) {
    bool left_side = (x == xp->left);
    // The sibling exists: x's side is one black short of it.
    brrbtree__node_s* w = left_side ? xp->right : xp->left;
    // A red sibling has black children. Rotating it above xp gives x a black sibling, as the cases
    // below need, without changing any path's count.
    if (is_red(w)) {
      w->color = BRRBTREE_BLACK;
      xp->color = BRRBTREE_RED;
      if (left_side) rotate_left(tree, xp);
      else rotate_right(tree, xp);
      w = left_side ? xp->right : xp->left;
    }
    brrbtree__node_s* near = left_side ? w->left : w->right;
    brrbtree__node_s* far = left_side ? w->right : w->left;
    // Reddening the sibling takes one black from its side too, so the whole subtree under xp is
    // now one short and the work moves to xp.
    if (!is_red(near) && !is_red(far)) {
      w->color = BRRBTREE_RED;
      x = xp;
      xp = x->parent;
      continue;
    }
    // Only the near nephew is red. Rotating at the sibling turns it into a red far nephew, the
    // form the last step needs.
    if (!is_red(far)) {
      near->color = BRRBTREE_BLACK;
      w->color = BRRBTREE_RED;
      if (left_side) rotate_right(tree, w);
      else rotate_left(tree, w);
      w = left_side ? xp->right : xp->left;
      far = left_side ? w->right : w->left;
    }
    // The sibling rises into xp's place with xp's colour, and xp goes down black on x's side,
    // which gains the missing black. The far nephew turns black to replace the one its side lost.
    w->color = xp->color;
    xp->color = BRRBTREE_BLACK;
    far->color = BRRBTREE_BLACK;
    if (left_side) rotate_left(tree, xp);
    else rotate_right(tree, xp);
    x = tree->root;
    xp = nullptr;
  }
  // x is NULL here only when the last node was removed and the tree is empty.
  if (x) x->color = BRRBTREE_BLACK;
}

brerror_t brrbtree__remove(brrbtree_s* tree, brrbtree__node_s* z) {
  brrbtree__node_s* x;   // the node moving into the emptied position
  brrbtree__node_s* xp;  // x's parent afterwards (x may be NULL)
  int removed_color = z->color;
  if (!z->left || !z->right) {
    x = z->left ? z->left : z->right;
    xp = z->parent;
    replace_child(tree, z, x);
  } else {
    // The successor node itself takes z's place, links and colour, so no
    // key or data moves between nodes and callers' node pointers hold.
    brrbtree__node_s* y = leftmost(z->right);
    // y takes over z's colour, so the colour lost from the tree is the one at y's old position.
    removed_color = y->color;
    x = y->right;
    // When y is z's own right child it keeps its right subtree, and x's parent is y, not z, which
    // is about to leave.
    if (y->parent == z) {
      xp = y;
    } else {
      xp = y->parent;
      replace_child(tree, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    replace_child(tree, z, y);
    y->left = z->left;
    y->left->parent = y;
    y->color = z->color;
  }
  // Taking out a red node changes no path's black count.
  if (removed_color == BRRBTREE_BLACK) remove_fixup(tree, x, xp);
  tree->size--;
  z->left = z->right = z->parent = nullptr;
  tree->allocator->dealloc(tree->allocator, z);
  return 0;
}

brrbtree__node_s* brrbtree__first(const brrbtree_s* tree) { return leftmost(tree->root); }

brrbtree__node_s* brrbtree__last(const brrbtree_s* tree) { return rightmost(tree->root); }

// Without a right subtree, the successor is the first ancestor reached from its left side.
// Climbing past the root from the right means node was the last.
brrbtree__node_s* brrbtree__next(const brrbtree_s*, const brrbtree__node_s* node) {
  if (node->right) return leftmost(node->right);
  const brrbtree__node_s* n = node;
  while (n->parent && n == n->parent->right) n = n->parent;
  return n->parent;
}

brrbtree__node_s* brrbtree__prev(const brrbtree_s*, const brrbtree__node_s* node) {
  if (node->left) return rightmost(node->left);
  const brrbtree__node_s* n = node;
  while (n->parent && n == n->parent->left) n = n->parent;
  return n->parent;
}

brerror_t brrbtree__traverse(brrbtree_s* tree, int reverse, brrbtree__traverse_t fn, void* ctx) {
  brrbtree__node_s* n = reverse ? brrbtree__last(tree) : brrbtree__first(tree);
  while (n) {
    // Computed before the callback, so the walk does not read n again once fn has run.
    brrbtree__node_s* following = reverse ? brrbtree__prev(tree, n) : brrbtree__next(tree, n);
    fn(tree, n, ctx);
    n = following;
  }
  return 0;
}

// Recursion depth is bounded by the tree height, at most 2 log2(size + 1).
static void preorder(brrbtree_s* tree, brrbtree__node_s* n, int reverse, brrbtree__traverse_t fn, void* ctx) {
  if (!n) return;
  fn(tree, n, ctx);
  preorder(tree, reverse ? n->right : n->left, reverse, fn, ctx);
  preorder(tree, reverse ? n->left : n->right, reverse, fn, ctx);
}

static void postorder(brrbtree_s* tree, brrbtree__node_s* n, int reverse, brrbtree__traverse_t fn, void* ctx) {
  if (!n) return;
  brrbtree__node_s* first = reverse ? n->right : n->left;
  brrbtree__node_s* second = reverse ? n->left : n->right;
  postorder(tree, first, reverse, fn, ctx);
  postorder(tree, second, reverse, fn, ctx);
  fn(tree, n, ctx);
}

brerror_t brrbtree__traverse_preorder(brrbtree_s* tree, int reverse, brrbtree__traverse_t fn, void* ctx) {
  preorder(tree, tree->root, reverse, fn, ctx);
  return 0;
}

brerror_t brrbtree__traverse_postorder(brrbtree_s* tree, int reverse, brrbtree__traverse_t fn, void* ctx) {
  postorder(tree, tree->root, reverse, fn, ctx);
  return 0;
}

int brrbtree__size(const brrbtree_s* tree) { return tree->size; }

// Fits the traversal callback type. It frees the node it is given, so it may only be used with the
// post-order walk, which is finished with a node's children by then.
static int give_back(brrbtree_s* tree, brrbtree__node_s* node, void*) {
  tree->allocator->dealloc(tree->allocator, node);
  return 0;
}

brerror_t brrbtree__removeall(brrbtree_s* tree) {
  brerror__discard(brrbtree__traverse_postorder(tree, 0, give_back, nullptr));  // returns 0 by contract
  // cmp and allocator stay set, so the emptied tree can be filled again.
  tree->root = nullptr;
  tree->size = 0;
  return 0;
}

brerror_t brrbtree__deinit(brrbtree_s* tree) { return brrbtree__removeall(tree); }

brerror_t brrbtree__destroy(brrbtree_s* tree) {
  brerror__discard(brrbtree__removeall(tree));  // returns 0 by contract
  free(tree);
  return 0;
}

brerror_t brrbtree__preallocator_init(brrbtree__node_allocator_s* allocator, brrbtree__node_s* nodes, int count) {
  // With count 3 the chain is nodes[0], nodes[1], nodes[2], NULL, so nodes are first handed out in
  // array order.
  for (int i = 0; i < count; i++) nodes[i].parent = (i + 1 < count) ? &nodes[i + 1] : nullptr;
  allocator->freelist = count > 0 ? nodes : nullptr;
  allocator->alloc = brrbtree__prealloc;
  allocator->dealloc = brrbtree__predealloc;
  return 0;
}

brrbtree__node_s* brrbtree__prealloc(const brrbtree__node_allocator_s* a, const void* key, void* data) {
  brrbtree__node_s* n = a->freelist;
  if (!n) return nullptr;
  // freelist is mutable, so the pool changes through a const pointer. Nothing here locks: trees
  // that share a pool need one thread or one common lock.
  a->freelist = n->parent;
  n->parent = nullptr;
  n->key = key;
  n->data = data;
  return n;
}

void brrbtree__predealloc(const brrbtree__node_allocator_s* a, brrbtree__node_s* node) {
  node->parent = a->freelist;
  a->freelist = node;
}
