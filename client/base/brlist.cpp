/*
 * Maintains a doubly linked list whose nodes come from a replaceable allocator, while the data
 * pointers stay the caller's. Every insertion obtains its node through new_node and splices it in
 * with link_between; single removals go through unlink_node and then hand the node back to the
 * allocator. These two helpers keep first, last and count in step with the links, so other code
 * should not edit links directly.
 */
#include "brlist.h"

#include <stdlib.h>

static brlist__node_s* heap_alloc(const brlist__node_allocator_s*, void* data) {
  brlist__node_s* node = static_cast<brlist__node_s*>(calloc(1, sizeof(brlist__node_s)));
  if (node) node->data = data;
  return node;
}

static void heap_dealloc(const brlist__node_allocator_s*, brlist__node_s* node) { free(node); }

static const brlist__node_allocator_s g_default_allocator = {heap_alloc, heap_dealloc, {nullptr, nullptr}};

const brlist__node_allocator_s* brlist__getDefaultAllocator(void) { return &g_default_allocator; }

brerror_t brlist__new(brlist_s** out) { return brlist__newex(out, &g_default_allocator); }

brerror_t brlist__newex(brlist_s** out, const brlist__node_allocator_s* allocator) {
  brlist_s* list = static_cast<brlist_s*>(calloc(1, sizeof(brlist_s)));
  if (!list) return BRERR_FAULT;
  // Only the pointer is kept, so the allocator record must outlive the list.
  list->allocator = allocator;
  *out = list;
  return 0;
}

// A node allocator may hand out a node embedded in the data record; the
// list sets every link itself rather than trusting what it gets back.
static brlist__node_s* new_node(brlist_s* list, void* data) {
  brlist__node_s* node = list->allocator->alloc(list->allocator, data);
  if (!node) return nullptr;
  node->data = data;
  node->next = nullptr;
  node->prev = nullptr;
  return node;
}

// The two neighbours must be adjacent, with NULL standing for an end of the list. A NULL side
// moves first or last instead of a neighbour's link; in an empty list both are NULL and the node
// becomes first and last at once.
static void link_between(brlist_s* list, brlist__node_s* node, brlist__node_s* before, brlist__node_s* after) {
  node->prev = before;
  node->next = after;
  if (before) before->next = node; else list->first = node;
  if (after) after->prev = node; else list->last = node;
  list->count++;
}

static void unlink_node(brlist_s* list, brlist__node_s* node) {
  if (node->prev) node->prev->next = node->next; else list->first = node->next;
  if (node->next) node->next->prev = node->prev; else list->last = node->prev;
  list->count--;
  // Cleared only now, because joining the neighbours above reads both links.
  node->next = nullptr;
  node->prev = nullptr;
}

brerror_t brlist__append(brlist_s* list, void* data) {
  brlist__node_s* node = new_node(list, data);
  if (!node) return BRERR_NOMEM;
  link_between(list, node, list->last, nullptr);
  return 0;
}

brerror_t brlist__prepend(brlist_s* list, void* data) {
  brlist__node_s* node = new_node(list, data);
  if (!node) return BRERR_NOMEM;
  link_between(list, node, nullptr, list->first);
  return 0;
}

brerror_t brlist__insertbefore(brlist_s* list, brlist__node_s* node, void* data) {
  if (!node) return brlist__append(list, data);
  brlist__node_s* fresh = new_node(list, data);
  if (!fresh) return BRERR_NOMEM;
  // For the head node->prev is NULL, which makes the fresh node the new first.
  link_between(list, fresh, node->prev, node);
  return 0;
}

brerror_t brlist__insertafter(brlist_s* list, brlist__node_s* node, void* data) {
  if (!node) return brlist__append(list, data);
  brlist__node_s* fresh = new_node(list, data);
  if (!fresh) return BRERR_NOMEM;
  link_between(list, fresh, node, node->next);
  return 0;
}

brlist__node_s* brlist__find(const brlist_s* list, const void* key, brcompare_t cmp) {
  for (brlist__node_s* n = list->first; n; n = n->next) {
    if (cmp ? cmp(key, n->data) == 0 : n->data == key) return n;
  }
  return nullptr;
}

brerror_t brlist__remove(brlist_s* list, const void* data) {
  // A NULL cmp selects pointer identity; of duplicates only the one nearest the head goes.
  brlist__node_s* node = brlist__find(list, data, nullptr);
  if (!node) return BRERR_NOENT;
  return brlist__removenode(list, node);
}

brerror_t brlist__removenode(brlist_s* list, brlist__node_s* node) {
  // Must precede dealloc, which may free the node whose links are needed here.
  unlink_node(list, node);
  list->allocator->dealloc(list->allocator, node);
  return 0;
}

void* brlist__pop(brlist_s* list) {
  brlist__node_s* node = list->first;
  if (!node) return nullptr;
  void* data = node->data;
  brerror__discard(brlist__removenode(list, node));  // the list's own first node: returns 0
  return data;
}

void brlist__removeall(brlist_s* list) {
  brlist__node_s* n = list->first;
  while (n) {
    // Read before dealloc, after which n may no longer exist.
    brlist__node_s* next = n->next;
    list->allocator->dealloc(list->allocator, n);
    n = next;
  }
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

void brlist__destroy(brlist_s* list) {
  // Nodes go first, since releasing them needs the allocator stored in the record.
  brlist__removeall(list);
  free(list);
}
