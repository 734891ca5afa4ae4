#include "brcache.h"

#include <stdlib.h>

#include "brht.h"
#include "brthread.h"

static const char* kDomain = "BRCACHE";

static int64_t default_ticks(void*) { return brthread__getticks(); }

static int64_t now_of(const brcache_s* cache) { return cache->ticks(cache->tickctx); }

static int keys_are_text(const brcache_s* cache) {
  return cache->cmp == brht__strcmp || cache->cmp == brht__strcasecmp;
}

static void log_node(const brcache_s* cache, const char* domain, brlog_severity_e severity, char mark,
                     int64_t start, const brcache__node_s* node) {
  long long idle = (long long)(start - node->lastaccess);
  if (keys_are_text(cache)) {
    __brlog(domain, severity, " %c [+%lld] {%p} %s\n", mark, idle, (const void*)node, (const char*)node->key);
  } else {
    __brlog(domain, severity, " %c [+%lld] {%p} %p\n", mark, idle, (const void*)node, node->key);
  }
}

// Both trees must hold one node per entry; anything else means an entry was
// freed behind our back and eviction would free garbage.
static void sanitycheck(const brcache_s* cache) {
  int keys = brrbtree__size(cache->keytree);
  int times = brrbtree__size(cache->timetree);
  if (keys != times) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Tree Size Mismatch! %d != %d\n", keys, times);
    brabort_f("brcache__sanitycheck", __LINE__);
  }
}

brerror_t brcache__newExpiration(brcache_s** out, brcompare_t cmp, int maxEntries, brcache__free_t freeFn,
                                 void* context, int64_t maxAgeMs) {
  brcache_s* cache = (brcache_s*)calloc(1, sizeof(brcache_s));
  if (cache == NULL) return BRERR_FAULT;
  if (brrbtree__new(&cache->keytree, cmp) != 0) {
    free(cache);
    return BRERR_FAULT;
  }
  if (brrbtree__new(&cache->timetree, brht__pi64cmp) != 0) {
    brerror__discard(brrbtree__destroy(cache->keytree));  // returns 0 by contract
    free(cache);
    return BRERR_FAULT;
  }
  cache->cmp = cmp;
  cache->maxentries = maxEntries;
  cache->freefn = freeFn;
  cache->freectx = context;
  cache->maxage = maxAgeMs;
  cache->ticks = default_ticks;
  cache->tickctx = NULL;
  *out = cache;
  return BRERR_NONE;
}

brerror_t brcache__new(brcache_s** out, brcompare_t cmp, int maxEntries, brcache__free_t freeFn, void* context) {
  return brcache__newExpiration(out, cmp, maxEntries, freeFn, context, 0);
}

void brcache__setTickSource(brcache_s* cache, brcache__ticks_t fn, void* ctx) {
  cache->ticks = fn != NULL ? fn : default_ticks;
  cache->tickctx = fn != NULL ? ctx : NULL;
}

// Unlinks and frees one entry; the caller has logged it and checks the
// invariant afterwards.
static void drop_node(brcache_s* cache, brcache__node_s* node) {
  if (cache->freefn != NULL) cache->freefn(cache, node, cache->freectx);
  // Both nodes are the entry's own, in their trees: removal returns 0.
  brerror__discard(brrbtree__remove(cache->keytree, node->keynode));
  brerror__discard(brrbtree__remove(cache->timetree, node->timenode));
  free(node);
}

static void remove_logged(brcache_s* cache, brcache__node_s* node, int64_t start) {
  log_node(cache, kDomain, BRLOG_SEVERITY_DEBUG1, '-', start, node);
  drop_node(cache, node);
  sanitycheck(cache);
}

// Returns the entry it removed, or NULL.
static const brcache__node_s* evict_over_maximum(brcache_s* cache, int64_t start) {
  int count = brrbtree__size(cache->keytree);
  if (count <= cache->maxentries) return NULL;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "Cache Full (%d) -- Killing Oldest Node\n", count);
  brrbtree__node_s* oldest = brrbtree__first(cache->timetree);
  if (oldest == NULL) return NULL;
  brcache__node_s* node = (brcache__node_s*)oldest->data;
  remove_logged(cache, node, start);
  return node;
}

static void evict_expired(brcache_s* cache, int64_t now) {
  if (cache->maxage <= 0) return;
  for (;;) {
    brrbtree__node_s* oldest = brrbtree__first(cache->timetree);
    if (oldest == NULL) return;
    brcache__node_s* node = (brcache__node_s*)oldest->data;
    if (node->lastaccess >= now - cache->maxage) return;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "Removing Old Node: %lld\n", (long long)node->lastaccess);
    remove_logged(cache, node, now);
  }
}

brcache__node_s* brcache__insert(brcache_s* cache, const void* key, void* data) {
  int64_t now = now_of(cache);
  brcache__node_s* node = (brcache__node_s*)calloc(1, sizeof(brcache__node_s));
  if (node == NULL) return NULL;
  node->key = key;
  node->data = data;
  node->lastaccess = now;
  node->inserted = now;
  node->keynode = brrbtree__insert(cache->keytree, key, node);
  if (node->keynode == NULL) {
    free(node);
    return NULL;
  }
  node->timenode = brrbtree__insert(cache->timetree, &node->lastaccess, node);
  if (node->timenode == NULL) {
    brerror__discard(brrbtree__remove(cache->keytree, node->keynode));  // just inserted: returns 0
    free(node);
    return NULL;
  }
  log_node(cache, kDomain, BRLOG_SEVERITY_DEBUG1, '+', now, node);
  sanitycheck(cache);
  // Only a maximum below 1 evicts the entry just added; it must not be
  // handed out once freed.
  const brcache__node_s* evicted = evict_over_maximum(cache, now);
  evict_expired(cache, now);
  sanitycheck(cache);
  return evicted == node ? NULL : node;
}

// Moves a hit to the end of the time tree.  The time tree's key is the
// address of lastaccess, so the tick may only change while the node is out.
static brcache__node_s* touch(brcache_s* cache, brrbtree__node_s* found) {
  if (found == NULL) return NULL;
  int64_t now = now_of(cache);
  brcache__node_s* node = (brcache__node_s*)found->data;
  brerror__discard(brrbtree__remove(cache->timetree, node->timenode));  // the entry's own node: returns 0
  node->lastaccess = now;
  node->timenode = brrbtree__insert(cache->timetree, &node->lastaccess, node);
  // The node just given back is reused at once, so this cannot fail; a
  // failure would leave the trees unequal, which the check below catches.
  if (node->timenode == NULL) sanitycheck(cache);
  log_node(cache, kDomain, BRLOG_SEVERITY_DEBUG2, '^', now, node);
  return node;
}

brcache__node_s* brcache__findexact(brcache_s* cache, const void* key) {
  return touch(cache, brrbtree__findexact(cache->keytree, key));
}

brcache__node_s* brcache__find(brcache_s* cache, const void* key) {
  return touch(cache, brrbtree__find(cache->keytree, key));
}

brerror_t brcache__removenode(brcache_s* cache, brcache__node_s* node) {
  remove_logged(cache, node, now_of(cache));
  return BRERR_NONE;
}

int brcache__size(brcache_s* cache) {
  sanitycheck(cache);
  return brrbtree__size(cache->keytree);
}

static int free_entry(brrbtree_s*, brrbtree__node_s* tn, void* ctx) {
  brcache_s* cache = (brcache_s*)ctx;
  brcache__node_s* node = (brcache__node_s*)tn->data;
  if (cache->freefn != NULL) cache->freefn(cache, node, cache->freectx);
  free(node);
  return 0;
}

brerror_t brcache__removeall(brcache_s* cache) {
  sanitycheck(cache);
  // The tree calls below return 0 by contract.
  brerror__discard(brrbtree__removeall(cache->keytree));
  // Post-order reads a node's links before the callback frees the entry.
  brerror__discard(brrbtree__traverse_postorder(cache->timetree, 0, free_entry, cache));
  brerror__discard(brrbtree__removeall(cache->timetree));
  return BRERR_NONE;
}

brerror_t brcache__destroy(brcache_s* cache) {
  // These return 0 by contract.
  brerror__discard(brcache__removeall(cache));
  brerror__discard(brrbtree__destroy(cache->keytree));
  brerror__discard(brrbtree__destroy(cache->timetree));
  free(cache);
  return BRERR_NONE;
}

void brcache__logdump(brcache_s* cache, const char* domain, brlog_severity_e severity) {
  int64_t now = now_of(cache);
  __brlog(domain, severity, " <DUMP>\n");
  for (brrbtree__node_s* tn = brrbtree__first(cache->timetree); tn != NULL; tn = brrbtree__next(cache->timetree, tn)) {
    log_node(cache, domain, severity, ' ', now, (const brcache__node_s*)tn->data);
  }
  __brlog(domain, severity, " </DUMP>\n");
}
