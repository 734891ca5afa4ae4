// brht: a chained hash table of untyped key and data pointers, with the
// comparison and hash functions for the usual key kinds.
//
// The bucket count is fixed when the table is made: it never resizes, so
// callers size it for the expected load.  The table never owns, copies or
// frees keys or data.  Its nodes are list nodes from a pluggable list node
// allocator, used as { data, next in the bucket chain, key }.
//
// Iteration order is part of the contract: the binary message writer emits
// its fields in it.  Buckets go in ascending index; within a bucket the
// chain runs from the key first set most recently to the oldest (a new key
// goes to the head, a replaced entry keeps its place).
//
// A table does not lock: it belongs to one thread or to its owner's lock.
#ifndef BRHT_H
#define BRHT_H

#include "brerror.h"
#include "brlist.h"

// A 32-bit hash of a key.
typedef unsigned int (*brhash_t)(const void* key);

// Called by brht__foreach for each entry; non-zero removes that entry.
typedef int (*brht__foreach_t)(const void* key, void* data, void* ctx);

struct brht_s {
  int nbuckets;
  brlist__node_s** buckets;  // nbuckets chain heads
  brhash_t hash;
  brcompare_t cmp;
  const brlist__node_allocator_s* allocator;
};

// A table record and its nbuckets empty buckets in one heap allocation,
// with the default list node allocator (brht__new) or the given one
// (brht__newex).  Returns 0; BRERR_FAULT when the allocation fails; BRERR_INVAL when
// nbuckets < 1.  *out is untouched on failure.
BR_MUST_CHECK brerror_t brht__new(brht_s** out, brhash_t hash, brcompare_t cmp, int nbuckets);
BR_MUST_CHECK brerror_t brht__newex(brht_s** out, brhash_t hash, brcompare_t cmp, int nbuckets,
                      const brlist__node_allocator_s* allocator);

// Initialises a record in caller memory over the caller's array of nbuckets
// bucket heads (cleared here).  Returns 0; BRERR_FAULT when ht or buckets is NULL;
// BRERR_INVAL when nbuckets < 1.
BR_MUST_CHECK brerror_t brht__init(brht_s* ht, brhash_t hash, brcompare_t cmp, int nbuckets, brlist__node_s** buckets,
                     const brlist__node_allocator_s* allocator);

// Stores data under key.  An entry whose stored key compares equal gets the
// new key pointer and data in place (keeping its position); otherwise a new
// entry goes to the head of its bucket.  Returns 0, or BRERR_NOMEM with the table
// unchanged when the allocator gives no node.
BR_MUST_CHECK brerror_t brht__set(brht_s* ht, const void* key, void* data);

// As brht__set for a key the caller knows is absent: the new entry goes to
// the head of its bucket without walking the chain, so filling a table from
// a reader that keeps its own index stays linear.  Returns 0, or BRERR_NOMEM with
// the table unchanged when the allocator gives no node.  A key that is in
// fact present ends up twice (the newer found first).
BR_MUST_CHECK brerror_t brht__insertnew(brht_s* ht, const void* key, void* data);

// The data of the entry whose key compares equal; NULL when there is none.
void* brht__lookup(const brht_s* ht, const void* key);

// Finds the entry of key; hands back its stored key and data through the
// out-pointers that are not NULL.  Returns 0, or BRERR_NOENT (outs untouched).
BR_MUST_CHECK brerror_t brht__lookupkey(const brht_s* ht, const void* key, const void** stored_key, void** data);

// Unlinks the entry of key, hands back its stored key and data through the
// out-pointers that are not NULL and deallocates its node.  Returns 0, or
// BRERR_NOENT (outs untouched) when absent.
BR_MUST_CHECK brerror_t brht__remove(brht_s* ht, const void* key, const void** stored_key, void** data);

// The number of entries, counted by walking every chain.
int brht__size(const brht_s* ht);

// Calls fn(key, data, ctx) for each entry in the order above.  An entry for
// which fn returns non-zero is unlinked and its node deallocated at once
// (key and data untouched); with fn NULL every entry is removed.  fn must
// not otherwise change the table.  Returns the number of entries removed.
int brht__foreach(brht_s* ht, brht__foreach_t fn, void* ctx);

// Deallocates every node; all buckets empty.  Returns the number removed.
int brht__removeall(brht_s* ht);
// Empties a table made with brht__init; the record and the bucket array
// stay the caller's.  Returns 0.
BR_MUST_CHECK brerror_t brht__deinit(brht_s* ht);
// Empties a table made with brht__new(ex) and frees it.  Returns 0.
BR_MUST_CHECK brerror_t brht__destroy(brht_s* ht);

// --- comparisons: negative, zero or positive -------------------------------

// The pointer-sized key values compared as unsigned: -1, 0 or 1.
int brht__directcmp(const void* a, const void* b);
// The pointed-to signed 64-bit values compared: -1, 0 or 1.
int brht__pi64cmp(const void* a, const void* b);
// strcmp / strcasecmp of two texts; a NULL text sorts before every text.
int brht__strcmp(const void* a, const void* b);
int brht__strcasecmp(const void* a, const void* b);
// memcmp over 16 bytes.
int brht__uuidcmp(const void* a, const void* b);

// --- hashes -------------------------------------------------------------------

// The low 32 bits of the pointer-sized key value.
unsigned int brht__directhash(const void* key);
// The low 32 bits of the pointed-to 64-bit value.
unsigned int brht__pi64hash(const void* key);
// The 32-bit sum of the 16 bytes read as four native 32-bit words; 0 for NULL.
unsigned int brht__uuidhash(const void* key);
// 0 for NULL or ""; else h = first byte, then h = h * 31 + byte, bytes taken
// as signed values, 32-bit wrap-around.
unsigned int brht__strhash(const void* key);
// As brht__strhash over each byte with "A" to "Z" lowered.
unsigned int brht__strcasehash(const void* key);

#endif
