/*
 * Turns a key into one bucket by hash modulo the bucket count, then searches that bucket's singly
 * linked chain with the table's compare function. Replace, lookup and remove share one search that
 * yields the link leading to the match, so no step needs a previous node. The emptying functions
 * all run through the removing walk. The hash and compare functions given to a table must agree:
 * keys that compare equal must hash equally, or the search looks in the wrong chain.
 */
#include "brht.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// A node's third word holds the entry's key (see brlist__node_s).

static brlist__node_s** bucket_of(const brht_s* ht, const void* key) {
  // nbuckets is at least 1, as both brht__newex and brht__init check, so the modulo cannot divide
  // by zero. A hash of 0xFFFFFFFF over 10 buckets gives index 5.
  return &ht->buckets[ht->hash(key) % static_cast<unsigned>(ht->nbuckets)];
}

// The link that points at the first matching entry of key's bucket (so the
// caller can unlink it), or NULL when there is none.
static brlist__node_s** find_link(const brht_s* ht, const void* key) {
  // link starts at the bucket head and then moves to each node's next field, so unlinking the
  // first node needs no special case.
  for (brlist__node_s** link = bucket_of(ht, key); *link; link = &(*link)->next) {
    if (ht->cmp(key, (*link)->key) == 0) return link;
  }
  return nullptr;
}

static void setup(brht_s* ht, brhash_t hash, brcompare_t cmp, int nbuckets, brlist__node_s** buckets,
                  const brlist__node_allocator_s* allocator) {
  ht->nbuckets = nbuckets;
  ht->buckets = buckets;
  memset(buckets, 0, sizeof(*buckets) * static_cast<size_t>(nbuckets));
  ht->hash = hash;
  ht->cmp = cmp;
  ht->allocator = allocator;
}

brerror_t brht__new(brht_s** out, brhash_t hash, brcompare_t cmp, int nbuckets) {
  return brht__newex(out, hash, cmp, nbuckets, brlist__getDefaultAllocator());
}

brerror_t brht__newex(brht_s** out, brhash_t hash, brcompare_t cmp, int nbuckets,
                      const brlist__node_allocator_s* allocator) {
  if (nbuckets < 1) return BRERR_INVAL;
  // The bucket array shares the record's allocation: 10 buckets add 80 bytes where pointers take
  // 8.
  size_t size = sizeof(brht_s) + sizeof(brlist__node_s*) * static_cast<size_t>(nbuckets);
  brht_s* ht = static_cast<brht_s*>(malloc(size));
  if (!ht) return BRERR_FAULT;
  // ht + 1 is the first byte past the record, where the array begins; the single free in
  // brht__destroy therefore releases both.
  setup(ht, hash, cmp, nbuckets, reinterpret_cast<brlist__node_s**>(ht + 1), allocator);
  *out = ht;
  return 0;
}

brerror_t brht__init(brht_s* ht, brhash_t hash, brcompare_t cmp, int nbuckets, brlist__node_s** buckets,
                     const brlist__node_allocator_s* allocator) {
  if (!ht || !buckets) return BRERR_FAULT;
  if (nbuckets < 1) return BRERR_INVAL;
  setup(ht, hash, cmp, nbuckets, buckets, allocator);
  return 0;
}

brerror_t brht__set(brht_s* ht, const void* key, void* data) {
  // The replaced data pointer is not handed back, so a caller that must release it has to fetch it
  // first.
  brlist__node_s** link = find_link(ht, key);
  if (link) {
    (*link)->key = key;
    (*link)->data = data;
    return 0;
  }
  return brht__insertnew(ht, key, data);
}

brerror_t brht__insertnew(brht_s* ht, const void* key, void* data) {
  brlist__node_s* node = ht->allocator->alloc(ht->allocator, data);
  if (!node) return BRERR_NOMEM;
  brlist__node_s** head = bucket_of(ht, key);
  node->data = data;
  node->key = key;
  // The old head must be linked behind the new node before the bucket is overwritten, or the rest
  // of the chain would be lost.
  node->next = *head;
  *head = node;
  return 0;
}

void* brht__lookup(const brht_s* ht, const void* key) {
  brlist__node_s** link = find_link(ht, key);
  // An entry stored with NULL data looks the same as a missing one here; brht__lookupkey tells
  // them apart.
  return link ? (*link)->data : nullptr;
}

brerror_t brht__lookupkey(const brht_s* ht, const void* key, const void** stored_key, void** data) {
  brlist__node_s** link = find_link(ht, key);
  if (!link) return BRERR_NOENT;
  if (stored_key) *stored_key = (*link)->key;
  if (data) *data = (*link)->data;
  return 0;
}

brerror_t brht__remove(brht_s* ht, const void* key, const void** stored_key, void** data) {
  brlist__node_s** link = find_link(ht, key);
  if (!link) return BRERR_NOENT;
  brlist__node_s* node = *link;
  *link = node->next;
  // Both outputs are read before the node goes back to the allocator.
  if (stored_key) *stored_key = node->key;
  if (data) *data = node->data;
  ht->allocator->dealloc(ht->allocator, node);
  return 0;
}

int brht__size(const brht_s* ht) {
  int n = 0;
  for (int i = 0; i < ht->nbuckets; i++) {
    for (const brlist__node_s* node = ht->buckets[i]; node; node = node->next) n++;
  }
  return n;
}

int brht__foreach(brht_s* ht, brht__foreach_t fn, void* ctx) {
  int removed = 0;
  for (int i = 0; i < ht->nbuckets; i++) {
    brlist__node_s** link = &ht->buckets[i];
    while (*link) {
      brlist__node_s* node = *link;
      // A kept node moves link on to its next field. After a removal link stays put, because it
      // already points at the successor.
      if (fn && fn(node->key, node->data, ctx) == 0) {
        link = &node->next;
        continue;
      }
      *link = node->next;
      ht->allocator->dealloc(ht->allocator, node);
      removed++;
    }
  }
  return removed;
}

int brht__removeall(brht_s* ht) { return brht__foreach(ht, nullptr, nullptr); }

brerror_t brht__deinit(brht_s* ht) {
  brht__removeall(ht);
  return 0;
}

brerror_t brht__destroy(brht_s* ht) {
  brht__removeall(ht);
  // The nodes came from the allocator, not from this block, so they are returned first.
  free(ht);
  return 0;
}

template <typename T>
static int three_way(T a, T b) {
  // Subtracting instead could overflow, or lose the high half in an int: 0x100000000 minus 0 would
  // come out as 0, meaning equal.
  return a < b ? -1 : (a > b ? 1 : 0);
}

int brht__directcmp(const void* a, const void* b) {
  return three_way(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

int brht__pi64cmp(const void* a, const void* b) {
  return three_way(*static_cast<const int64_t*>(a), *static_cast<const int64_t*>(b));
}

// Text keys of callers may be absent; ordering NULL first keeps a tree or
// table over such keys usable instead of crashing in the C library.
static bool null_order(const void* a, const void* b, int* result) {
  if (a && b) return false;
  *result = a ? 1 : (b ? -1 : 0);
  return true;
}

int brht__strcmp(const void* a, const void* b) {
  int r;
  if (null_order(a, b, &r)) return r;
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

int brht__strcasecmp(const void* a, const void* b) {
  int r;
  if (null_order(a, b, &r)) return r;
  return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

int brht__uuidcmp(const void* a, const void* b) { return memcmp(a, b, 16); }

unsigned int brht__directhash(const void* key) {
  // With 64-bit pointers, keys that differ only in the high half share a bucket, and the compare
  // function separates them.
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(key));
}

unsigned int brht__pi64hash(const void* key) {
  return static_cast<unsigned int>(*static_cast<const int64_t*>(key));
}

unsigned int brht__uuidhash(const void* key) {
  if (!key) return 0;
  uint32_t w[4];
  // Copying lets the key have any alignment.
  memcpy(w, key, sizeof(w));
  return w[0] + w[1] + w[2] + w[3];
}

// Bytes count as signed values (so 0xFF adds -1): stored hashes and the
// order they give depend on it.
static unsigned int text_hash(const void* key, bool fold) {
  const signed char* s = static_cast<const signed char*>(key);
  if (!s || !*s) return 0;
  unsigned int h = 0;
  for (; *s; s++) {
    int c = *s;
    // Folding before mixing makes "AB" and "ab" both hash to 97 * 31 + 98 = 3105.
    if (fold && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h = h * 31u + static_cast<unsigned int>(c);
  }
  return h;
}

unsigned int brht__strhash(const void* key) { return text_hash(key, false); }

unsigned int brht__strcasehash(const void* key) { return text_hash(key, true); }
