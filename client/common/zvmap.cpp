/*
 * Keeps a map from string keys to typed values, with the entries in a search tree and, in an
 * ordered map, also in a list by time of insertion. The setters meet in store, which has newEntry
 * build the entry as one arena block and then links it in. Removal unlinks an entry and drops its
 * object reference, but its memory stays with the arena. Object values are counted in m_nobjects,
 * and releaseValues must let go of them before the arena goes. Iterators hold a reference on the
 * map; the functions at the end accept any IZVMap.
 */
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

// The same order as keycmp; most keys of a map differ in their first byte,
// which is decided here without a call.
static inline int keycmpInline(const char* a, const char* b) {
  // strcmp compares unsigned bytes, so the casts are needed: 0xE9 against 'a' must give 233 - 97 =
  // 136, not a negative number. The tree is set up with keycmp, and a different order here would
  // make lookups miss entries.
  const unsigned char x = (unsigned char)a[0], y = (unsigned char)b[0];
  if (x != y) return (int)x - (int)y;
  // Two equal zero bytes mean two empty keys; a + 1 would then lie past the terminator.
  return x ? strcmp(a + 1, b + 1) : 0;
}

// One arena block per entry: the entry, its tree node, its order-list node
// (only in an ordered map) and the copies of its key and string value.  A
// store is then one arena request, and the nodes sit next to the key that a
// lookup compares.
struct EntryBlock {
  ZVMapEntry_s entry;  // first: the tree node's data points at the block
  brrbtree__node_s tnode;
  brlist__node_s lnode;
};
// Blocks of an unordered map end their nodes before lnode and put the texts there, so lnode may be
// touched only when m_order is set.
static const unsigned kTextsUnordered = (unsigned)offsetof(EntryBlock, lnode);
static const unsigned kTextsOrdered = (unsigned)sizeof(EntryBlock);

static brrbtree__node_s* entryTreeNode(const brrbtree__node_allocator_s*, const void*, void* data) {
  return &((EntryBlock*)data)->tnode;
}
static void entryTreeNodeBack(const brrbtree__node_allocator_s*, brrbtree__node_s*) {}
static brlist__node_s* entryListNode(const brlist__node_allocator_s*, void* data) {
  return &((EntryBlock*)data)->lnode;
}
static void entryListNodeBack(const brlist__node_allocator_s*, brlist__node_s*) {}

static const brrbtree__node_allocator_s kEntryTreeNodes = {entryTreeNode, entryTreeNodeBack, NULL, NULL};
static const brlist__node_allocator_s kEntryListNodes = {entryListNode, entryListNodeBack, {NULL, NULL}};

// --- the key iterator -----------------------------------------------------------

class ZVMapIterator final : public IZVIter {
 public:
  explicit ZVMapIterator(ZVMap* map) : m_refcount(1), m_map(map), m_tree(map->m_tree), m_node(NULL),
                                       m_order(map->m_order), m_lnode(NULL) {
    m_map->upref();
    if (m_order)
      m_lnode = m_order->first;
    else
      m_node = m_tree ? brrbtree__first(m_tree) : NULL;
  }

  unsigned upref() override { return (unsigned)brthread__atomicinc(&m_refcount); }
  unsigned dnref() override {
    int n = brthread__atomicdec(&m_refcount);
    if (n == 0) {
      m_map->dnref();
      delete this;
    }
    return (unsigned)n;
  }
  brerror_t getifc(zvtype_t iid, void** out) override {
    if (iid != ZVTYPE_IID_IZVOBJ && iid != ZVTYPE_IID_IZVITER) return BRERR_NOENT;
    upref();
    *out = static_cast<IZVIter*>(this);
    return 0;
  }
  brerror_t getNext(zvtype_t* type, void** value) override {
    const char* key;
    if (m_order) {
      if (!m_lnode) return BRERR_RANGE;
      key = ((ZVMapEntry_s*)m_lnode->data)->key;
      // The position moves on before the key is handed out, so it no longer depends on the entry
      // just returned. The entry it now points to must stay in the map until the next call.
      m_lnode = m_lnode->next;
    } else {
      if (!m_node) return BRERR_RANGE;
      key = (const char*)m_node->key;
      m_node = brrbtree__next(m_tree, m_node);
    }
    // ZVTYPE_OWN asks for the natural type, which for a key is a string. The key goes out as the
    // stored pointer, not a copy, and a NULL value just steps over the entry.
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
  ~ZVMapIterator() {}

  int m_refcount;
  ZVMap* m_map;
  brrbtree_s* m_tree;
  brrbtree__node_s* m_node;  // next entry in key order
  brlist_s* m_order;
  brlist__node_s* m_lnode;   // next entry in insertion order
};

// --- construction and counting ----------------------------------------------------

ZVMap::ZVMap(const char* name, ZVStringAllocator* arena, IZVObj* parent)
    : m_refcount(1), m_name(NULL), m_parent(parent), m_flags(0), m_arena(arena), m_tree(NULL),
      m_order(NULL), m_nobjects(0), m_inarena(0) {
  BRASSERT_METHOD(arena != NULL);
  m_arena->saupref();
  init(name);
}

ZVMap::ZVMap(const char* name, int initsize, int growsize, IZVObj* parent)
    : m_refcount(1), m_name(NULL), m_parent(parent), m_flags(ZVMAP_FLAG_OWNARENA),
      m_arena(new ZVStringAllocator((unsigned)initsize, (unsigned)growsize)), m_tree(NULL),
      m_order(NULL), m_nobjects(0), m_inarena(0) {
  init(name);
}

// The order header is prepared even for an unordered map, so turning the order on only has to
// point m_order at it.
void ZVMap::init(const char* name) {
  if (m_parent) m_parent->upref();
  if (name) m_name = m_arena->adoptString(name, -1);
  brrbtree__init(&m_treehdr, keycmp, &kEntryTreeNodes);
  m_tree = &m_treehdr;
  memset(&m_orderhdr, 0, sizeof(m_orderhdr));
  m_orderhdr.allocator = &kEntryListNodes;
}

ZVMap::~ZVMap() {
  releaseValues();
  if (m_parent) m_parent->dnref();
  // The memory of a child made by createChild lies in the arena, so dropping the arena reference
  // here could free the object while its destructor still runs. dnref hands the arena to
  // ZVStringAllocator__destroyPlaced instead.
  if (!m_inarena) m_arena->sadnref();
}

unsigned ZVMap::upref() { return (unsigned)brthread__atomicinc(&m_refcount); }

unsigned ZVMap::dnref() {
  int n = brthread__atomicdec(&m_refcount);
  if (n == 0) ZVStringAllocator__destroyPlaced(this, m_inarena ? m_arena : NULL);
  return (unsigned)n;
}

brerror_t ZVMap::getifc(zvtype_t iid, void** out) {
  void* ifc;
  switch (iid) {
    case ZVTYPE_IID_ZVMAP:
    case ZVTYPE_IID_IZVOBJ:
    case ZVTYPE_IID_IZVMAP:
      ifc = static_cast<IZVMap*>(this);
      break;
    case ZVTYPE_IID_IZVNAMEDARGUMENT:
      // A map without a name does not pass for a named argument.
      if (!m_name) return BRERR_NOENT;
      ifc = static_cast<IZVNamedArgument*>(this);
      break;
    default:
      return BRERR_NOENT;
  }
  upref();
  *out = ifc;
  return 0;
}

const char* ZVMap::getNamedArgumentName() { return m_name; }

// The child lives in this map's arena and takes its own entries from there too. It copies the
// changeable flags but is not entered in this map: the caller holds its first reference.
ZVMap* ZVMap::createChild(const char* name) {
  void* mem = m_arena->allocMem((int)sizeof(ZVMap));
  if (!mem) return NULL;
  ZVMap* child = new (mem) ZVMap(name, m_arena, NULL);
  child->m_inarena = 1;
  child->m_flags |= (m_flags & ZVMAP_FLAGS_CHANGEABLE);
  if (child->m_flags & ZVMAP_FLAG_ORDERED) child->m_order = &child->m_orderhdr;
  return child;
}

// --- storing and removing ---------------------------------------------------------

void ZVMap::unlinkEntry(brrbtree__node_s* node, ZVMapEntry_s* e) {
  brrbtree__remove(m_tree, node);
  if (m_order) brlist__removenode(m_order, &((EntryBlock*)e)->lnode);
  if (!zvtype__isplain(e->type) && e->value) {
    ((IZVObj*)e->value)->dnref();
    m_nobjects--;
  }
}

brrbtree__node_s* ZVMap::findNode(const char* key) const {
  brrbtree__node_s* n = m_tree->root;
  while (n) {
    int c = keycmpInline(key, (const char*)n->key);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return NULL;
}

// A new entry in one arena block, with its key (unless static) and its
// string value copied behind the nodes.  A string value comes as text of
// textlen bytes; NULL when the arena cannot hold the block.
ZVMapEntry_s* ZVMap::newEntry(const char* key, zvtype_t type, void* value, const char* text, unsigned textlen,
                              unsigned flags) {
  // For the key "id" and the value "abc" the texts take 4 + 3 = 7 bytes behind the nodes, value
  // first. The value need not be terminated, so its zero byte is added here, while keylen already
  // counts the key's own.
  const unsigned head = m_order ? kTextsOrdered : kTextsUnordered;
  const size_t keylen = (flags & ZVMAP_SET_STATIC) ? 0 : strlen(key) + 1;
  const size_t need = head + keylen + (text ? (size_t)textlen + 1 : 0);
  // allocMem takes the size as an int, so a larger sum must not reach it.
  if (need >= (size_t)INT32_MAX) return NULL;
  char* block = (char*)m_arena->allocMem((int)need);
  if (!block) return NULL;
  ZVMapEntry_s* e = (ZVMapEntry_s*)block;
  char* at = block + head;
  e->type = type;
  e->value = value;
  if (text) {
    memcpy(at, text, textlen);
    at[textlen] = '\0';
    e->value = at;
    at += textlen + 1;
  }
  if (keylen) {
    memcpy(at, key, keylen);
    key = at;
  }
  e->key = key;
  return e;
}

// Steps shared by the setters; text (textlen bytes) is the string value to
// copy, NULL for a value stored as it is.
brerror_t ZVMap::store(const char* key, zvtype_t type, void* value, const char* text, unsigned textlen,
                       unsigned flags) {
  if (!key) {
    __brlog(ZVMAP, 1, "OOM in Map allocator: '%s'\n", "(null)");
    return BRERR_NOMEM;
  }
  // One descent finds both an entry the key already has and, failing that,
  // the place where the new entry goes.
  brrbtree__node_s* parent = NULL;
  brrbtree__node_s* old = NULL;
  int right = 0;
  for (brrbtree__node_s* n = m_tree->root; n; n = right ? n->right : n->left) {
    int c = keycmpInline(key, (const char*)n->key);
    if (c == 0) {
      old = n;
      break;
    }
    parent = n;
    right = c > 0;
  }
  if (old && (flags & ZVMAP_SET_NOREPLACE)) {
    __brlog(ZVMAP, 1, "Collision in Map: '%s'\n", key);
    return BRERR_EXISTS;
  }
  // Built before the old entry is unlinked, so running out of memory leaves the map as it was, and
  // text may point into the value being replaced.
  ZVMapEntry_s* e = newEntry(key, type, value, text, textlen, flags);
  if (!e) {
    __brlog(ZVMAP, 1, "OOM in Map allocator: '%s'\n", key);
    return BRERR_NOMEM;
  }
  // The new value is taken before the old one goes: they may be the same
  // object.
  if (!zvtype__isplain(type)) {
    ((IZVObj*)value)->upref();
    m_nobjects++;
  }
  // The nodes come with the entry's block, so neither insertion can fail.
  if (old) {
    unlinkEntry(old, (ZVMapEntry_s*)old->data);
    // Removing the old node can reshape the tree, so the parent found above no longer counts and
    // the place is searched again.
    brrbtree__insert(m_tree, e->key, e);
  } else {
    brrbtree__insertat(m_tree, parent, right, e->key, e);
  }
  // A replaced key therefore moves to the end of the order.
  if (m_order) brlist__append(m_order, e);
  return 0;
}

brerror_t ZVMap::setAtKey(const char* key, zvtype_t type, void* value, unsigned flags) {
  // NULL gets through just for ZVTYPE_NULL and inline types. Others are refused here because store
  // calls upref on an object without testing the pointer.
  if (!value && type != ZVTYPE_NULL && !zvtype__isinline(type)) return BRERR_NULLVALUE;
  // With ZVMAP_SET_STATIC the key and the string are kept by pointer, so both must outlive the
  // entry.
  if (type == ZVTYPE_STRING && !(flags & ZVMAP_SET_STATIC)) {
    size_t len = strlen((const char*)value);
    if (len >= (size_t)INT32_MAX) {
      __brlog(ZVMAP, 1, "OOM in Map allocator: '%s'\n", key ? key : "(null)");
      return BRERR_NOMEM;
    }
    return store(key, type, NULL, (const char*)value, (unsigned)len, flags);
  }
  return store(key, type, value, NULL, 0, flags);
}

brerror_t ZVMap::setAtKey(const char* key, const char* value, unsigned flags) {
  return setAtKey(key, ZVTYPE_STRING, (void*)value, flags);
}

// value need not end in a zero byte. The text is copied even with ZVMAP_SET_STATIC, which here
// spares only the copy of the key.
brerror_t ZVMap::setStringAtKey(const char* key, const char* value, unsigned len, unsigned flags) {
  if (!value) return BRERR_NULLVALUE;
  if (len >= (unsigned)INT32_MAX) {
    __brlog(ZVMAP, 1, "OOM in Map allocator: '%s'\n", key ? key : "(null)");
    return BRERR_NOMEM;
  }
  return store(key, ZVTYPE_STRING, NULL, value, len, flags);
}

brerror_t ZVMap::removeAtKey(const char* key, unsigned) {
  brrbtree__node_s* node = key ? findNode(key) : NULL;
  if (!node) return BRERR_NOENT;
  unlinkEntry(node, (ZVMapEntry_s*)node->data);
  return 0;
}

// Walks the tree comparing pointers, so a string matches by the address stored in the entry, not
// by its text. The first match in key order is removed and the walk ends there, since n has left
// the tree. ZVTYPE_OWN accepts any type.
brerror_t ZVMap::removeByValueSlowly(zvtype_t type, void* value, unsigned) {
  for (brrbtree__node_s* n = brrbtree__first(m_tree); n; n = brrbtree__next(m_tree, n)) {
    ZVMapEntry_s* e = (ZVMapEntry_s*)n->data;
    if (e->value == value && (type == ZVTYPE_OWN || e->type == type)) {
      unlinkEntry(n, e);
      return 0;
    }
  }
  return BRERR_NOENT;
}

static void releaseEntry(ZVMapEntry_s* e, int* left) {
  if (zvtype__isplain(e->type)) return;
  if (e->value) ((IZVObj*)e->value)->dnref();
  e->value = NULL;
  --*left;
}

void ZVMap::releaseValues() {
  // Most maps hold only plain values: no walk at all for them, and the walk
  // stops at the last object.  The order list is the cheaper walk.
  int left = m_nobjects;
  if (m_order) {
    for (brlist__node_s* n = m_order->first; n && left > 0; n = n->next) releaseEntry((ZVMapEntry_s*)n->data, &left);
  } else {
    for (brrbtree__node_s* n = brrbtree__first(m_tree); n && left > 0; n = brrbtree__next(m_tree, n))
      releaseEntry((ZVMapEntry_s*)n->data, &left);
  }
  m_nobjects = 0;
}

brerror_t ZVMap::flushInternal() {
  releaseValues();
  // Nodes belong to their entries' arena blocks: nothing to give back.
  brrbtree__init(&m_treehdr, keycmp, &kEntryTreeNodes);
  // Just the ends and the count are reset: the allocator set in init must stay.
  m_orderhdr.first = m_orderhdr.last = NULL;
  m_orderhdr.count = 0;
  return 0;
}

// A map on a shared arena only forgets its entries, since others may have memory there. One with
// its own arena recycles it, so keys, copied strings and children made by createChild must no
// longer be in use.
brerror_t ZVMap::flush() {
  flushInternal();
  if (!(m_flags & ZVMAP_FLAG_OWNARENA)) return 0;
  // The name lives in the arena that is about to be recycled: keep it aside.
  char* name = m_name ? strdup(m_name) : NULL;
  m_arena->flushAllocator();
  m_name = name ? m_arena->adoptString(name, -1) : NULL;
  free(name);
  return 0;
}

brerror_t ZVMap::setReferenceParent(IZVObj* parent) {
  // Taking the new reference first keeps the object alive when the same parent is set again.
  if (parent) parent->upref();
  if (m_parent) m_parent->dnref();
  m_parent = parent;
  return 0;
}

// --- reading ------------------------------------------------------------------------

ZVMapEntry_s* ZVMap::getAtKey(const char* key) {
  if (!key) return NULL;
  brrbtree__node_s* n = findNode(key);
  return n ? (ZVMapEntry_s*)n->data : NULL;
}

// type works both ways: ZVTYPE_OWN is replaced by the entry's own type, anything else is a demand.
// An object is asked through getifc, so it may answer for an interface other than the stored one;
// a plain value must match exactly and goes out as stored.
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

// Here a plain value of another type counts as absent, BRERR_NOENT instead of BRERR_UNSUPPORTED.
// With value NULL an object is reported as present whatever the type asked for.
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

// The text still belongs to the entry or its string object, so the caller must not free it. NULL
// stands for a missing key and for a value of another type alike.
const char* ZVMap::getStringAtKey(const char* key) {
  ZVMapEntry_s* e = getAtKey(key);
  if (!e) return NULL;
  if (e->type == ZVTYPE_STRING) return (const char*)e->value;
  if (e->type == ZVTYPE_IID_IZVSTR) return ((IZVStr*)e->value)->getString();
  return NULL;
}

int ZVMap::getMapSize() const { return brrbtree__size(m_tree); }

brerror_t ZVMap::setFlags(unsigned flags) {
  unsigned next = (m_flags & ~ZVMAP_FLAGS_CHANGEABLE) | (flags & ZVMAP_FLAGS_CHANGEABLE);
  // The order list only knows the entries stored while the bit was on.
  BRASSERT_METHOD(((next ^ m_flags) & ZVMAP_FLAG_ORDERED) == 0 || getMapSize() == 0);
  m_flags = next;
  // Entries stored without the bit have no list node in their block, so the bit may change only
  // while the map is empty.
  m_order = (m_flags & ZVMAP_FLAG_ORDERED) ? &m_orderhdr : NULL;
  return 0;
}

brerror_t ZVMap::iterateKeys(IZVIter** out) {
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
    // ZVMap::getifc answers this id with an IZVMap pointer, so the cast has to go back through
    // that type.
    ZVMap* zmap = static_cast<ZVMap*>((IZVMap*)ifc);
    const char* s = zmap->getStringAtKey(key);
    zmap->dnref();
    return s;
  }
  zvtype_t t = ZVTYPE_STRING;
  void* v = NULL;
  if (map->getAtKey(key, &t, &v) == 0) return (const char*)v;
  // Other maps are asked a second time, now for a string object. t is set again because getAtKey
  // may have written to it.
  t = ZVTYPE_IID_IZVSTR;
  IZVStr* str = NULL;
  if (map->getAtKey(key, &t, (void**)&str) != 0 || !str) return NULL;
  const char* s = str->getString();
  str->dnref();
  return s;
}

// Returns the number of values, 0 if the keys cannot be iterated, or an error code. Without out it
// only counts the keys. With out each value is fetched as *type; one that cannot be had that way
// is logged and skipped, so the result can be below the map's size.
int ZVMap__iterateValues(IZVMap* map, zvtype_t* type, IZVIter** out) {
  if (!map) {
    __brlog("VERIFY", 1, "%s:%d VERIFY(%s) failed!\n", "zvmap", 666, "inMap != ((brptrint_t)0)");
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
      __brlog(ZVMAP, 2,
              "ZVMap__iterateValues couldn't find value at key: %s. Check for synchronization issues!\n",
              key);
      continue;
    }
    brlist__append(values, v);
  }
  keys->dnref();
  int count = values->count;
  ZVListIterator* list = new (std::nothrow) ZVListIterator(values, *type, ZVLISTITER_OWNLIST, NULL);
  // No iterator exists to take the list over, so the object references that getAtKey gave for its
  // values have to be dropped before the list goes.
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
