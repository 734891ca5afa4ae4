// brcache: a bounded map from keys to data pointers with least-recently-used
// eviction and an optional maximum idle age.
//
// House rules:
// - The cache takes no lock.  Every call, finds included (a find reorders the
//   time tree), belongs to the owner's lock.
// - Keys are the caller's pointers, never copied: a key must stay valid while
//   its entry exists.  Equal keys are allowed; insert does not look for one.
// - Eviction happens only inside an insert: at most one entry for being over
//   the maximum, then every entry idle longer than the maximum age.  A find
//   never expires anything, so an old entry is still found until the next
//   insert.
// - The free callback runs exactly once per entry, before the entry is freed,
//   whatever removes it.
// - Both trees always hold one node per entry; a mismatch is a broken
//   invariant and ends the process.
// Log lines go to "BRCACHE".
#ifndef BRCACHE_H
#define BRCACHE_H

#include <stdint.h>

#include "brerror.h"
#include "brlist.h"  // brcompare_t
#include "brlog.h"
#include "brrbtree.h"

struct brcache_s;

struct brcache__node_s {
  const void* key;
  void* data;
  int64_t lastaccess;  // monotonic milliseconds of the last insert or find
  int64_t inserted;    // monotonic milliseconds of the insert
  brrbtree__node_s* keynode;
  brrbtree__node_s* timenode;
};

// Called as fn(cache, node, ctx) just before an entry is freed.
typedef void (*brcache__free_t)(brcache_s* cache, brcache__node_s* node, void* ctx);
// The cache's clock: monotonic milliseconds.
typedef int64_t (*brcache__ticks_t)(void* ctx);

struct brcache_s {
  brrbtree_s* keytree;   // ordered by cmp; equal keys in insertion order
  brrbtree_s* timetree;  // keyed by &node->lastaccess; first = least recently used
  brcompare_t cmp;       // also decides whether keys are logged as texts
  int32_t maxentries;
  brcache__free_t freefn;
  void* freectx;
  int64_t maxage;        // milliseconds; <= 0 means none
  brcache__ticks_t ticks;
  void* tickctx;
};

// An empty cache of at most maxEntries entries ordered by cmp, without (new)
// or with (newExpiration) a maximum idle age in milliseconds (<= 0: none).
// freeFn (may be NULL) is called for every entry removed.  Returns 0 with the
// cache in *out, or BRERR_FAULT with *out untouched when the record or a
// tree cannot be allocated.
BR_MUST_CHECK brerror_t brcache__new(brcache_s** out, brcompare_t cmp, int maxEntries, brcache__free_t freeFn,
                       void* context);
BR_MUST_CHECK brerror_t brcache__newExpiration(brcache_s** out, brcompare_t cmp, int maxEntries, brcache__free_t freeFn,
                                 void* context, int64_t maxAgeMs);

// Replaces the clock (default brthread__getticks) with fn(ctx); NULL restores
// the default.  For owners that drive time themselves.
void brcache__setTickSource(brcache_s* cache, brcache__ticks_t fn, void* ctx);

// Adds an entry (key, data) as the most recently used, then evicts: the least
// recently used entry when the count is over the maximum, and every entry
// idle longer than the maximum age.  Returns the new entry, or NULL with the
// cache unchanged when no memory is left.  With a maximum below 1 the new
// entry is the one evicted (its callback runs) and NULL is returned.
brcache__node_s* brcache__insert(brcache_s* cache, const void* key, void* data);

// The first entry in key order whose key compares equal (findexact), or
// whose key is not below key (find, a lower bound); NULL when none.  A hit
// becomes the most recently used entry.
brcache__node_s* brcache__findexact(brcache_s* cache, const void* key);
brcache__node_s* brcache__find(brcache_s* cache, const void* key);

// Removes one entry of this cache, calling the free callback first.  Returns 0.
BR_MUST_CHECK brerror_t brcache__removenode(brcache_s* cache, brcache__node_s* node);

// The number of entries.
int brcache__size(brcache_s* cache);

// Removes every entry, calling the free callback for each; the cache stays
// usable.  Returns 0.
BR_MUST_CHECK brerror_t brcache__removeall(brcache_s* cache);

// Removes every entry (callbacks run) and frees the cache.  Returns 0.
BR_MUST_CHECK brerror_t brcache__destroy(brcache_s* cache);

// Logs " <DUMP>\n", one line per entry from least to most recently used, then
// " </DUMP>\n", under the given domain and severity.
void brcache__logdump(brcache_s* cache, const char* domain, brlog_severity_e severity);

#endif
