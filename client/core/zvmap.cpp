#include "zvmap.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "brlog.h"
#include "brthread.h"
#include "zvstr.h"

#define ZVMAP "ZVMAP"

static int keycmp(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

// The same order as keycmp.  Keys are short and the members of a record
// often share a prefix ("taskRefID", "taskRefName"), so the first bytes are
// compared here without a call.
static inline int keycmpInline(const char* a, const char* b) {
  for (int i = 0; i < 16; i++) {
    const unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x != y) return (int)x - (int)y;
    if (x == 0) return 0;
  }
  return strcmp(a + 16, b + 16);
}

// The same order for a key of keylen bytes that need not be terminated
// (it holds no NUL) against a stored key.
static inline int keycmpLen(const char* key, size_t keylen, const char* stored) {
  if (keylen == 0) return stored[0] ? -1 : 0;
  const unsigned char x = (unsigned char)key[0], y = (unsigned char)stored[0];
  if (x != y) return (int)x - (int)y;
  int c = strncmp(key + 1, stored + 1, keylen - 1);
  if (c != 0) return c;
  return stored[keylen] ? -1 : 0;
}

// A key's bit in a map's key filter, from its first two bytes (0 past its
// end): the members of a record mostly differ there.
static inline uint64_t keyBit(unsigned char c0, unsigned char c1) {
  return 1ull << ((c0 * 0x9Du ^ c1 * 0x3Bu) & 63);
}
static inline uint64_t keyBitOf(const char* key) {
  return keyBit((unsigned char)key[0], key[0] ? (unsigned char)key[1] : 0);
}

// A run of entries side by side, in the arena.  Entries never move, so a
// caller may keep an entry's address (getAtKey) and the key index points
// at entries.
struct ZVMapRun_s {
  ZVMapRun_s* next;
  int used;
  int cap;
  ZVMapEntry_s entries[1];  // cap entries
};

static inline size_t runSize(int cap) { return offsetof(ZVMapRun_s, entries) + (size_t)cap * sizeof(ZVMapEntry_s); }

// How many entries a run takes when a store finds no room: four at first,
// then half as many as the map stored, so that the runs of a small map on
// a fixed arena waste little and a long one needs few runs.
static inline int nextRunCap(int stored) {
  const int cap = stored / 2;
  return cap < 4 ? 4 : cap > 1024 ? 1024 : cap;
}

// The key index of a long map, in the arena: its nodes come from the arena
// one by one.
struct MapIndex {
  brrbtree__node_allocator_s nodes;
  brrbtree_s tree;
  ZVStringAllocator* arena;
  // Where the key of the store under way goes, so that a store descends once.
  brrbtree__node_s* parent;
  int right;
  int valid;
};

static inline MapIndex* indexOf(brrbtree_s* tree) {
  return (MapIndex*)((char*)tree - offsetof(MapIndex, tree));
}

// A store flag of this file: the entry takes over the caller's reference to
// its object value.  Outside the public flags' byte.
static const unsigned kAdopt = 0x10000u;

// The type a removed or replaced entry keeps in its run; no value has it.
static const zvtype_t kBuried = 0;

static inline bool isLive(const ZVMapEntry_s* e) { return e->type != kBuried; }

// Walks a map's entries in insertion order, tombstones included.
struct EntryWalk {
  ZVMapRun_s* run;
  int at;
  explicit EntryWalk(ZVMapRun_s* first) : run(first), at(0) { settle(); }
  // Past a run's last entry, on to the next run that holds one.
  void settle() {
    while (run && at >= run->used) {
      run = run->next;
      at = 0;
    }
  }
  ZVMapEntry_s* entry() const { return run ? &run->entries[at] : NULL; }
  void next() {
    at++;
    settle();
  }
};

// --- the key iterator -----------------------------------------------------------

// Walks the entries (insertion order), the index (key order), or, for a small
// unordered map without an index, its keys sorted when the walk starts.
class ZVMapIterator final : public ZVObjBase<IZVIter> {
 public:
  explicit ZVMapIterator(ZVMap* map)
      : m_map(map), m_walk(NULL), m_tree(NULL), m_node(NULL), m_nsorted(0), m_at(0) {
    m_map->upref();
    if (m_map->m_flags & ZVMAP_FLAG_ORDERED) {
      m_walk = EntryWalk(m_map->m_first);
      skipBuried();
    } else if (m_map->m_index) {
      m_tree = m_map->m_index;
      m_node = brrbtree__first(m_tree);
    } else {
      sortSmall();
    }
  }

  BR_MUST_CHECK brerror_t getNext(zvtype_t* type, void** value) override {
    const char* key;
    if (m_walk.run) {
      key = m_walk.entry()->key;
      m_walk.next();
      skipBuried();
    } else if (m_node) {
      key = (const char*)m_node->key;
      m_node = brrbtree__next(m_tree, m_node);
    } else if (m_at < m_nsorted) {
      key = m_sorted[m_at++];
    } else {
      return BRERR_RANGE;
    }
    if (type && *type == ZVTYPE_OWN) *type = ZVTYPE_STRING;
    if (!value) return 0;
    if (!type || *type != ZVTYPE_STRING) return BRERR_UNSUPPORTED;
    *value = (void*)key;
    return 0;
  }
  int getManyNext(zvtype_t* types, void** values, int n) override {
    return ZVIterHelper__getManyNext(this, types, values, n);
  }

 private:
  ~ZVMapIterator() override { m_map->dnref(); }
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVITER ? static_cast<IZVIter*>(this) : NULL; }

  void skipBuried() {
    while (m_walk.run && !isLive(m_walk.entry())) m_walk.next();
  }
  // A map without an index has stored at most ZVMAP_INDEX_AFTER entries.
  void sortSmall() {
    for (EntryWalk w(m_map->m_first); w.run && m_nsorted < ZVMAP_INDEX_AFTER; w.next()) {
      const ZVMapEntry_s* e = w.entry();
      if (!isLive(e)) continue;
      int i = m_nsorted++;
      while (i > 0 && keycmpInline(e->key, m_sorted[i - 1]) < 0) {
        m_sorted[i] = m_sorted[i - 1];
        i--;
      }
      m_sorted[i] = e->key;
    }
  }

  ZVMap* m_map;
  EntryWalk m_walk;  // next entry in insertion order
  brrbtree_s* m_tree;
  brrbtree__node_s* m_node;   // next entry in key order
  const char* m_sorted[ZVMAP_INDEX_AFTER];
  int m_nsorted;
  int m_at;
};

// --- construction and counting ----------------------------------------------------

ZVMap::ZVMap(const char* name, ZVStringAllocator* arena, IZVObj* parent)
    : m_flags(0), m_name(NULL), m_parent(parent), m_arena(arena) {
  BRASSERT_METHOD(arena != NULL);
  m_arena->takeRef();
  init(name);
}

ZVMap::ZVMap(const char* name, int initsize, int growsize, IZVObj* parent)
    : m_flags(ZVMAP_FLAG_OWNARENA), m_name(NULL), m_parent(parent),
      m_arena(new ZVStringAllocator((unsigned)initsize, (unsigned)growsize)) {
  init(name);
}

void ZVMap::init(const char* name) {
  if (m_parent) m_parent->upref();
  if (name) m_name = m_arena->adoptString(name, -1);
  reset();
}

void ZVMap::reset() {
  m_first = m_tail = NULL;
  m_keybits = 0;
  m_count = m_stored = 0;
  m_index = NULL;
}

ZVMap::~ZVMap() {
  {
    // The map holds its arena reference until the end, as the batch needs.
    ZVStringAllocatorReleaseBatch batch(m_arena);
    releaseValues();
  }
  if (m_parent) m_parent->dnref();
  // A map placed in the arena gives its reference back after its destructor.
  if (!(m_flags & ZVMAP_FLAG_INARENA)) m_arena->sadnref();
}

void ZVMap::zvend() { ZVStringAllocator__destroyPlaced(this, (m_flags & ZVMAP_FLAG_INARENA) ? m_arena : NULL); }

void* ZVMap::ifcfor(zvtype_t iid) {
  switch (iid) {
    case ZVTYPE_IID_ZVMAP:
    case ZVTYPE_IID_IZVMAP:
      return static_cast<IZVMap*>(this);
    case ZVTYPE_IID_IZVNAMEDARGUMENT:
      return m_name ? static_cast<IZVNamedArgument*>(this) : NULL;
    default:
      return NULL;
  }
}

const char* ZVMap::getNamedArgumentName() { return m_name; }

ZVMap* ZVMap::createChild(const char* name) {
  void* mem = m_arena->allocMem((int)sizeof(ZVMap));
  if (!mem) return NULL;
  ZVMap* child = new (mem) ZVMap(name, m_arena, NULL);
  child->m_flags |= ZVMAP_FLAG_INARENA;
  child->m_flags |= (m_flags & ZVMAP_FLAGS_CHANGEABLE);
  return child;
}

// --- the runs and the index -------------------------------------------------------

// Compares a key with a stored one: NUL-terminated (strcmp order without a
// call for the first byte) or of a given length.
struct TerminatedKey {
  const char* key;
  int operator()(const char* stored) const { return keycmpInline(key, stored); }
  uint64_t bit() const { return keyBitOf(key); }
};
struct LengthKey {
  const char* key;
  size_t len;
  int operator()(const char* stored) const { return keycmpLen(key, len, stored); }
  uint64_t bit() const {
    return keyBit(len > 0 ? (unsigned char)key[0] : 0, len > 1 ? (unsigned char)key[1] : 0);
  }
};

// With an index and leaveHint, also leaves where a key that is not there
// goes in it, for the store that follows a miss; a look-up that stores
// nothing leaves the index as it is.
template <class Cmp>
__attribute__((always_inline)) inline ZVMapEntry_s* ZVMap::findFor(const Cmp& cmp, bool leaveHint) const {
  if (m_index) {
    brrbtree__node_s* parent = NULL;
    int right = 0;
    for (brrbtree__node_s* n = m_index->root; n;) {
      int c = cmp((const char*)n->key);
      if (c == 0) {
        if (leaveHint) indexOf(m_index)->valid = 0;
        return (ZVMapEntry_s*)n->data;
      }
      parent = n;
      right = c > 0;
      n = right ? n->right : n->left;
    }
    if (leaveHint) {
      MapIndex* idx = indexOf(m_index);
      idx->parent = parent;
      idx->right = right;
      idx->valid = 1;
    }
    return NULL;
  }
  if (!(m_keybits & cmp.bit())) return NULL;
  for (EntryWalk w(m_first); w.run; w.next())
    if (isLive(w.entry()) && cmp(w.entry()->key) == 0) return w.entry();
  return NULL;
}

ZVMapEntry_s* ZVMap::find(const char* key) const {
  return findFor(TerminatedKey{key}, false);
}

ZVMapEntry_s* ZVMap::find(const char* key, size_t keylen, bool terminated) {
  return terminated ? findFor(TerminatedKey{key}, true) : findFor(LengthKey{key, keylen}, true);
}

static brrbtree__node_s* indexNode(const brrbtree__node_allocator_s* a, const void* key, void* data) {
  MapIndex* idx = (MapIndex*)a->ctx;
  brrbtree__node_s* n = (brrbtree__node_s*)idx->arena->allocMem((int)sizeof(brrbtree__node_s));
  if (!n) return NULL;
  memset(n, 0, sizeof(*n));
  n->key = key;
  n->data = data;
  return n;
}

// Arena memory is only ever given back all at once.
static void indexNodeBack(const brrbtree__node_allocator_s*, brrbtree__node_s*) {}

// The index is made once the map is long; a failure (a full arena) leaves
// the map without one, still correct, and is tried again on a later store.
brerror_t ZVMap::buildIndex() {
  MapIndex* idx = (MapIndex*)m_arena->allocMem((int)sizeof(MapIndex));
  if (!idx) return BRERR_NOMEM;
  memset(idx, 0, sizeof(*idx));
  idx->nodes.alloc = indexNode;
  idx->nodes.dealloc = indexNodeBack;
  idx->nodes.ctx = idx;
  idx->arena = m_arena;
  brerror__discard(brrbtree__init(&idx->tree, keycmp, &idx->nodes));  // fails only for a NULL tree
  for (EntryWalk w(m_first); w.run; w.next())
    if (isLive(w.entry()) && !brrbtree__insert(&idx->tree, w.entry()->key, w.entry())) return BRERR_NOMEM;
  m_index = &idx->tree;
  return 0;
}

// A new run of cap entries after the last one; false without memory.
bool ZVMap::addRun(int cap) {
  ZVMapRun_s* r = (ZVMapRun_s*)m_arena->allocMem((int)runSize(cap));
  if (!r) return false;
  r->next = NULL;
  r->used = 0;
  r->cap = cap;
  if (m_tail) {
    m_tail->next = r;
  } else {
    m_first = r;
  }
  m_tail = r;
  return true;
}

void ZVMap::reserveEntries(int n) {
  if (n <= 0 || n > (INT32_MAX - (int)offsetof(ZVMapRun_s, entries)) / (int)sizeof(ZVMapEntry_s)) return;
  if (m_tail && m_tail->cap - m_tail->used >= n) return;
  // A reservation is a hint: without memory nothing changes, and later
  // stores take room as usual (and meet the full arena themselves).
  (void)addRun(n);
}

// The slot the next entry goes to, not yet counted as used; NULL when the
// arena cannot hold a new run.
__attribute__((always_inline)) inline ZVMapEntry_s* ZVMap::room() {
  if (!m_tail || m_tail->used == m_tail->cap) {
    if (!addRun(nextRunCap(m_stored))) return NULL;
  }
  return &m_tail->entries[m_tail->used];
}

// The entry filled in at room() becomes the newest.
__attribute__((always_inline)) inline void ZVMap::link(ZVMapEntry_s* e) {
  m_tail->used++;
  m_keybits |= keyBitOf(e->key);
  m_stored++;
  m_count++;
  if (m_index) {
    // A replaced entry left the index after find chose the place: descend again.
    MapIndex* idx = indexOf(m_index);
    brrbtree__node_s* n = idx->valid ? brrbtree__insertat(m_index, idx->parent, idx->right, e->key, e)
                                     : brrbtree__insert(m_index, e->key, e);
    idx->valid = 0;
    if (!n) m_index = NULL;  // rebuilt on a later store
  } else if (m_stored > ZVMAP_INDEX_AFTER) {
    // Without an index the entries still find every key; a later store
    // tries again.
    brerror__discard(buildIndex());
  }
}

// The entry leaves the index and stays in its run as a tombstone; an
// object value is released.
void ZVMap::bury(ZVMapEntry_s* e) {
  if (m_index) {
    for (brrbtree__node_s* n = m_index->root; n;) {
      int c = keycmpInline(e->key, (const char*)n->key);
      if (c == 0) {
        brerror__discard(brrbtree__remove(m_index, n));  // 0 always
        break;
      }
      n = c < 0 ? n->left : n->right;
    }
  }
  if (!zvtype__isplain(e->type) && e->value) ((IZVObj*)e->value)->dnref();
  e->type = kBuried;
  e->value = NULL;
  m_count--;
}

// --- storing and removing ---------------------------------------------------------

// Copies a text of len bytes, reading and writing only those: most member
// values are short, and a call to memcpy costs more than they take.
static inline void copyText(char* to, const char* from, size_t len) {
  if (len >= 8 && len <= 16) {
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + len - 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + len - 8, &b, 8);
  } else if (len >= 4 && len < 8) {
    uint32_t a, b;
    memcpy(&a, from, 4);
    memcpy(&b, from + len - 4, 4);
    memcpy(to, &a, 4);
    memcpy(to + len - 4, &b, 4);
  } else if (len < 4) {
    for (size_t i = 0; i < len; i++) to[i] = from[i];
  } else {
    memcpy(to, from, len);
  }
}

// Steps shared by the setters (the look-up, the room and the link are
// inlined here: a document reader stores a member per call, and three more
// calls per member cost as much as the work they do): key is keylen bytes
// (terminated when static); text (textlen bytes) is the string value to
// copy, NULL for a value stored as it is.  The copies of the key (unless
// static) and the text go into one arena block, each terminated.
brerror_t ZVMap::store(const char* key, size_t keylen, bool terminated, zvtype_t type, void* value,
                       const char* text, unsigned textlen, unsigned flags) {
  ZVMapEntry_s* old = find(key, keylen, terminated);
  if (old && (flags & ZVMAP_SET_NOREPLACE)) {
    __brlog(ZVMAP, BRLOG_SEVERITY_ERROR, "Collision in Map: '%.*s'\n", (int)keylen, key);
    return BRERR_EXISTS;
  }
  ZVMapEntry_s* e = room();
  const size_t keycopy = (flags & ZVMAP_SET_STATIC) ? 0 : keylen + 1;
  const size_t need = keycopy + (text ? (size_t)textlen + 1 : 0);
  char* at = NULL;
  if (e && need != 0) at = need < (size_t)INT32_MAX ? (char*)m_arena->allocMem((int)need) : NULL;
  if (!e || (need != 0 && !at)) {
    __brlog(ZVMAP, BRLOG_SEVERITY_ERROR, "OOM in Map allocator: '%.*s'\n", (int)keylen, key);
    return BRERR_NOMEM;
  }
  e->type = type;
  e->value = value;
  if (text) {
    copyText(at, text, textlen);
    at[textlen] = '\0';
    e->value = at;
    at += textlen + 1;
  }
  if (keycopy) {
    memcpy(at, key, keylen);
    at[keylen] = '\0';
    key = at;
  }
  e->key = key;
  // The new value is taken before the old one goes: they may be the same
  // object.
  if (!zvtype__isplain(type)) {
    if (!(flags & kAdopt)) ((IZVObj*)value)->upref();
    m_flags |= ZVMAP_FLAG_HELDOBJECT;
  }
  if (old) bury(old);
  link(e);
  return 0;
}

// A NULL key or a key or text too long for the arena's 32-bit sizes.
BR_MUST_CHECK static brerror_t oom(const char* key) {
  __brlog(ZVMAP, BRLOG_SEVERITY_ERROR, "OOM in Map allocator: '%s'\n", key ? key : "(null)");
  return BRERR_NOMEM;
}

brerror_t ZVMap::adoptAtStaticKey(const char* key, unsigned keylen, zvtype_t type, IZVObj* obj) {
  if (!obj) return BRERR_NULLVALUE;
  if (!key) return oom(key);
  BRASSERT_METHOD(!zvtype__isplain(type));
  return store(key, keylen, true, type, obj, NULL, 0, ZVMAP_SET_STATIC | kAdopt);
}

brerror_t ZVMap::setAtKey(const char* key, zvtype_t type, void* value, unsigned flags) {
  flags &= ~kAdopt;  // only adoptAtStaticKey adopts
  if (!value && type != ZVTYPE_NULL && !zvtype__isinline(type)) return BRERR_NULLVALUE;
  if (!key) return oom(key);
  const size_t keylen = strlen(key);
  if (type == ZVTYPE_STRING && !(flags & ZVMAP_SET_STATIC)) {
    size_t len = strlen((const char*)value);
    if (len >= (size_t)INT32_MAX) return oom(key);
    return store(key, keylen, true, type, NULL, (const char*)value, (unsigned)len, flags);
  }
  return store(key, keylen, true, type, value, NULL, 0, flags);
}

brerror_t ZVMap::setAtKey(const char* key, const char* value, unsigned flags) {
  return setAtKey(key, ZVTYPE_STRING, (void*)value, flags);
}

brerror_t ZVMap::setStringAtKey(const char* key, const char* value, unsigned len, unsigned flags) {
  if (!value) return BRERR_NULLVALUE;
  if (!key || len >= (unsigned)INT32_MAX) return oom(key);
  return store(key, strlen(key), true, ZVTYPE_STRING, NULL, value, len, flags);
}

brerror_t ZVMap::setStringAtKey(const char* key, unsigned keylen, const char* value, unsigned len, unsigned flags) {
  if (!value) return BRERR_NULLVALUE;
  if (!key || len >= (unsigned)INT32_MAX || keylen >= (unsigned)INT32_MAX) return oom(NULL);
  return store(key, keylen, false, ZVTYPE_STRING, NULL, value, len, flags & ~ZVMAP_SET_STATIC);
}

brerror_t ZVMap::setStringAtStaticKey(const char* key, unsigned keylen, const char* value, unsigned len) {
  if (!value) return BRERR_NULLVALUE;
  if (!key || len >= (unsigned)INT32_MAX) return oom(key);
  return store(key, keylen, true, ZVTYPE_STRING, NULL, value, len, ZVMAP_SET_STATIC);
}

brerror_t ZVMap::setStaticStringAtStaticKey(const char* key, unsigned keylen, const char* value) {
  if (!value) return BRERR_NULLVALUE;
  if (!key) return oom(key);
  return store(key, keylen, true, ZVTYPE_STRING, (void*)value, NULL, 0, ZVMAP_SET_STATIC);
}

brerror_t ZVMap::removeAtKey(const char* key, unsigned) {
  ZVMapEntry_s* e = key ? find(key) : NULL;
  if (!e) return BRERR_NOENT;
  bury(e);
  return 0;
}

brerror_t ZVMap::removeByValueSlowly(zvtype_t type, void* value, unsigned) {
  ZVMapEntry_s* first = NULL;  // the match with the smallest key
  for (EntryWalk w(m_first); w.run; w.next()) {
    ZVMapEntry_s* e = w.entry();
    if (!isLive(e) || e->value != value || (type != ZVTYPE_OWN && e->type != type)) continue;
    if (!first || keycmpInline(e->key, first->key) < 0) first = e;
  }
  if (!first) return BRERR_NOENT;
  bury(first);
  return 0;
}

// A map that never held an object value since its last flush has none to
// let go: its entries are not read.
void ZVMap::releaseValues() {
  if (!(m_flags & ZVMAP_FLAG_HELDOBJECT)) return;
  for (ZVMapRun_s* r = m_first; r; r = r->next)
    for (int i = 0; i < r->used; i++) {
      ZVMapEntry_s* e = &r->entries[i];
      if (!isLive(e) || zvtype__isplain(e->type) || !e->value) continue;
      IZVObj* obj = (IZVObj*)e->value;
      e->value = NULL;
      obj->dnref();
    }
  m_flags &= ~ZVMAP_FLAG_HELDOBJECT;
}

void ZVMap::flushInternal() {
  releaseValues();
  // Entries and index nodes belong to the arena: nothing to give back.
  reset();
}

brerror_t ZVMap::flush() {
  flushInternal();
  if (!(m_flags & ZVMAP_FLAG_OWNARENA)) return 0;
  // The name lives in the arena that is about to be recycled: keep it aside.
  char* name = m_name ? strdup(m_name) : NULL;
  brerror__discard(m_arena->flushAllocator());  // 0 always
  m_name = name ? m_arena->adoptString(name, -1) : NULL;
  free(name);
  return 0;
}

brerror_t ZVMap::setReferenceParent(IZVObj* parent) {
  if (parent) parent->upref();
  if (m_parent) m_parent->dnref();
  m_parent = parent;
  return 0;
}

// --- reading ------------------------------------------------------------------------

ZVMapEntry_s* ZVMap::getAtKey(const char* key) {
  if (!key) return NULL;
  return find(key);
}

brerror_t ZVMap::getAtKey(const char* key, zvtype_t* type, void** value) {
  ZVMapEntry_s* e = getAtKey(key);
  if (!e) return BRERR_NOENT;
  if (type && *type == ZVTYPE_OWN) *type = e->type;
  if (!type || !value) return 0;
  if (!zvtype__isplain(e->type)) return ((IZVObj*)e->value)->getifc(*type, value);
  if (*type != e->type) return BRERR_UNSUPPORTED;
  *value = e->value;
  return 0;
}

brerror_t ZVMap::getAtKey(const char* key, zvtype_t type, void** value) {
  ZVMapEntry_s* e = getAtKey(key);
  if (!e) return BRERR_NOENT;
  if (!zvtype__isplain(e->type)) {
    if (!value) return 0;
    return ((IZVObj*)e->value)->getifc(type, value);
  }
  if (type != e->type) return BRERR_NOENT;
  if (value) *value = e->value;
  return 0;
}

const char* ZVMap::getStringAtKey(const char* key) {
  ZVMapEntry_s* e = getAtKey(key);
  if (!e) return NULL;
  if (e->type == ZVTYPE_STRING) return (const char*)e->value;
  if (e->type == ZVTYPE_IID_IZVSTR) return ((IZVStr*)e->value)->getString();
  return NULL;
}

brerror_t ZVMap::setFlags(unsigned flags) {
  unsigned next = (m_flags & ~ZVMAP_FLAGS_CHANGEABLE) | (flags & ZVMAP_FLAGS_CHANGEABLE);
  // Keep the rule the order's users rely on: the order is chosen while the
  // map is empty.
  BRASSERT_METHOD(((next ^ m_flags) & ZVMAP_FLAG_ORDERED) == 0 || getMapSize() == 0);
  m_flags = next;
  return 0;
}

brerror_t ZVMap::iterateKeys(IZVIter** out) {
  // A small unordered map is sorted by its iterator; a long map needs the
  // index for key order.
  if (!(m_flags & ZVMAP_FLAG_ORDERED) && !m_index && m_stored > ZVMAP_INDEX_AFTER && buildIndex() != 0)
    return BRERR_NOMEM;
  ZVMapIterator* it = new (std::nothrow) ZVMapIterator(this);
  if (!it) return BRERR_NOMEM;
  *out = it;
  return 0;
}

// --- functions on any IZVMap -----------------------------------------------------

const char* IZVMap__getStringAtKey(IZVMap* map, const char* key) {
  if (!map) return NULL;
  void* ifc = NULL;
  if (map->getifc(ZVTYPE_IID_ZVMAP, &ifc) == 0) {
    ZVMap* zmap = static_cast<ZVMap*>((IZVMap*)ifc);
    const char* s = zmap->getStringAtKey(key);
    zmap->dnref();
    return s;
  }
  zvtype_t t = ZVTYPE_STRING;
  void* v = NULL;
  if (map->getAtKey(key, &t, &v) == 0) return (const char*)v;
  t = ZVTYPE_IID_IZVSTR;
  IZVStr* str = NULL;
  if (map->getAtKey(key, &t, (void**)&str) != 0 || !str) return NULL;
  const char* s = str->getString();
  str->dnref();
  return s;
}

int ZVMap__iterateValues(IZVMap* map, zvtype_t* type, IZVIter** out) {
  if (!map) {
    __brlog("VERIFY", BRLOG_SEVERITY_ERROR, "%s:%d VERIFY(%s) failed!\n", "zvmap", 666, "inMap != ((brptrint_t)0)");
    return BRERR_INVAL;
  }
  IZVIter* keys = NULL;
  if (map->iterateKeys(&keys) != 0 || !keys) return 0;
  if (!out) {
    int n = keys->getManyNext(NULL, NULL, 0x7fffffff);
    keys->dnref();
    return n;
  }
  // The list's one element type must be a concrete type.
  if (!type || *type == ZVTYPE_OWN) {
    keys->dnref();
    return BRERR_INVAL;
  }
  brlist_s* values = NULL;
  if (brlist__new(&values) != 0 || !values) {
    keys->dnref();
    return BRERR_NOMEM;
  }
  zvtype_t kt = ZVTYPE_STRING;
  const char* key = NULL;
  while (keys->getNext(&kt, (void**)&key) == 0) {
    zvtype_t vt = *type;
    void* v = NULL;
    if (map->getAtKey(key, &vt, &v) != 0) {
      __brlog(ZVMAP, BRLOG_SEVERITY_WARNING,
              "ZVMap__iterateValues couldn't find value at key: %s. Check for synchronization issues!\n",
              key);
      continue;
    }
    if (brlist__append(values, v) != BRERR_NONE) {
      // Without a node the value is left out like an unreadable one, and so
      // is the reference it came with.
      __brlog(ZVMAP, BRLOG_SEVERITY_WARNING, "ZVMap__iterateValues: no memory for the value at key: %s\n", key);
      if (!zvtype__isplain(*type) && v) ((IZVObj*)v)->dnref();
    }
  }
  keys->dnref();
  int count = values->count;
  ZVListIterator* list = new (std::nothrow) ZVListIterator(values, *type, ZVLISTITER_OWNLIST, NULL);
  if (!list) {
    if (!zvtype__isplain(*type))
      for (brlist__node_s* n = values->first; n; n = n->next)
        if (n->data) ((IZVObj*)n->data)->dnref();
    brlist__destroy(values);
    return BRERR_NOMEM;
  }
  *out = list;
  return count;
}
