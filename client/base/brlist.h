// brlist: a doubly linked list of untyped data pointers.
//
// The list never owns, copies or frees the data it holds.  Its nodes come
// from a pluggable node allocator so a list can live inside an arena, or
// hand out nodes embedded in the records it links (the event reactor does
// this).  Callers walk a list directly: first, then each node's next.
// A list does not lock: it belongs to one thread or to its owner's lock.
#ifndef BRLIST_H
#define BRLIST_H

#include "brerror.h"

// Negative, zero or positive, as strcmp.
typedef int (*brcompare_t)(const void* a, const void* b);

struct brlist__node_s {
  void* data;
  brlist__node_s* next;
  // The hash table reuses list nodes as { data, chain link, key }, so the
  // third word is either the previous node (in a list) or the stored key.
  union {
    brlist__node_s* prev;
    const void* key;
  };
};

struct brlist__node_allocator_s {
  // Returns a node carrying data (links need not be set), or NULL.
  brlist__node_s* (*alloc)(const brlist__node_allocator_s* a, void* data);
  // Takes back a node already unlinked from its container.
  void (*dealloc)(const brlist__node_allocator_s* a, brlist__node_s* node);
  void* ctx[2];  // the allocator's own use (an arena, an owner record)
};

struct brlist_s {
  brlist__node_s* first;
  brlist__node_s* last;
  int count;
  const brlist__node_allocator_s* allocator;
};
typedef brlist_s brlist_t;

// The process-wide default allocator: nodes from the heap.
const brlist__node_allocator_s* brlist__getDefaultAllocator(void);

// An empty heap-allocated list using the default allocator (brlist__new) or
// the given one (brlist__newex).  Returns 0, or BRERR_FAULT with *out untouched when
// the record cannot be allocated.
BR_MUST_CHECK brerror_t brlist__new(brlist_s** out);
BR_MUST_CHECK brerror_t brlist__newex(brlist_s** out, const brlist__node_allocator_s* allocator);

// Link a new node holding data at the tail / the head; count + 1.
// Returns 0, or BRERR_NOMEM with the list unchanged when the allocator gives no node.
BR_MUST_CHECK brerror_t brlist__append(brlist_s* list, void* data);
BR_MUST_CHECK brerror_t brlist__prepend(brlist_s* list, void* data);

// A new node immediately before / after node (which must be on this list).
// With node NULL both append at the tail.  Returns 0, or BRERR_NOMEM with the list
// unchanged when the allocator gives no node.
BR_MUST_CHECK brerror_t brlist__insertbefore(brlist_s* list, brlist__node_s* node, void* data);
BR_MUST_CHECK brerror_t brlist__insertafter(brlist_s* list, brlist__node_s* node, void* data);

// The first NODE (not its data) with cmp(key, node->data) == 0, or, with cmp
// NULL, whose data pointer equals key.  NULL when there is none.
brlist__node_s* brlist__find(const brlist_s* list, const void* key, brcompare_t cmp);

// Unlinks and deallocates the first node whose data pointer equals data.
// Returns 0, or BRERR_NOENT when no node holds it.
BR_MUST_CHECK brerror_t brlist__remove(brlist_s* list, const void* data);

// Unlinks and deallocates node, which must be on this list.  Returns 0.
BR_MUST_CHECK brerror_t brlist__removenode(brlist_s* list, brlist__node_s* node);

// Removes the head node and returns its data; NULL when the list is empty
// (a NULL data pointer cannot be told from an empty list).
void* brlist__pop(brlist_s* list);

// Deallocates every node; the list is then empty with count 0.  Returns 0.
void brlist__removeall(brlist_s* list);

// Deallocates every node and frees the list record from brlist__new(ex).
// Returns 0.
void brlist__destroy(brlist_s* list);

#endif
