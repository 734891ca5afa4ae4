#include "zvmap.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "brlog.h"
#include "brthread.h"
#include "zvstr.h"

#define ZVMAP "ZVMAP"

static int keycmp(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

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
      m_lnode = m_lnode->next;
    } else {
      if (!m_node) return BRERR_RANGE;
      key = (const char*)m_node->key;
      m_node = brrbtree__next(m_tree, m_node);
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
      m_order(NULL), m_nobjects(0) {
  BRASSERT_METHOD(arena != NULL);
  m_arena->saupref();
  init(name);
}

ZVMap::ZVMap(const char* name, int initsize, int growsize, IZVObj* parent)
    : m_refcount(1), m_name(NULL), m_parent(parent), m_flags(ZVMAP_FLAG_OWNARENA),
      m_arena(new ZVStringAllocator((unsigned)initsize, (unsigned)growsize)), m_tree(NULL),
      m_order(NULL), m_nobjects(0) {
  init(name);
}

void ZVMap::init(const char* name) {
  if (m_parent) m_parent->upref();
  if (name) m_name = m_arena->adoptString(name, -1);
  makeContainers();
}

// The tree and list headers live in the arena too, so they are (re)made after
// construction and after the arena has been flushed.  0 when they are there.
int ZVMap::makeContainers() {
  if (!m_tree) m_tree = ZVStringAllocator__allocTree(m_arena, keycmp);
  if (!m_tree) return BRERR_NOMEM;
  if ((m_flags & ZVMAP_FLAG_ORDERED) && !m_order) m_order = ZVStringAllocator__allocList(m_arena);
  if ((m_flags & ZVMAP_FLAG_ORDERED) && !m_order) return BRERR_NOMEM;
  return 0;
}

ZVMap::~ZVMap() {
  releaseValues();
  if (m_parent) m_parent->dnref();
  m_arena->sadnref();
}

unsigned ZVMap::upref() { return (unsigned)brthread__atomicinc(&m_refcount); }

unsigned ZVMap::dnref() {
  int n = brthread__atomicdec(&m_refcount);
  if (n == 0) delete this;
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

ZVMap* ZVMap::createChild(const char* name) {
  ZVMap* child = new (std::nothrow) ZVMap(name, m_arena, NULL);
  if (child) child->m_flags |= (m_flags & ZVMAP_FLAGS_CHANGEABLE);
  if (child && child->makeContainers() != 0) {
    child->dnref();
    return NULL;
  }
  return child;
}

// --- storing and removing ---------------------------------------------------------

void ZVMap::unlinkEntry(brrbtree__node_s* node, ZVMapEntry_s* e) {
  brrbtree__remove(m_tree, node);
  if (m_order && e->ordernode) brlist__removenode(m_order, e->ordernode);
  e->ordernode = NULL;
  if (!zvtype__isplain(e->type) && e->value) {
    ((IZVObj*)e->value)->dnref();
    m_nobjects--;
  }
}

// A new entry with its key and string value copied into the arena (unless
// static); NULL when the arena cannot hold them.
ZVMapEntry_s* ZVMap::newEntry(const char* key, zvtype_t type, void* value, unsigned flags) {
  ZVMapEntry_s* e = (ZVMapEntry_s*)m_arena->allocMem((int)sizeof(ZVMapEntry_s));
  if (!e) return NULL;
  e->type = type;
  e->value = value;
  e->ordernode = NULL;
  if (type == ZVTYPE_STRING && !(flags & ZVMAP_SET_STATIC)) e->value = m_arena->adoptString((const char*)value, -1);
  // The key is copied last so that it sits right before the tree node that
  // insertion takes next: a lookup touches both, usually in one fetch.
  e->key = (flags & ZVMAP_SET_STATIC) ? key : m_arena->adoptString(key, -1);
  if (!e->key || (!e->value && value)) return NULL;
  return e;
}

brerror_t ZVMap::setAtKey(const char* key, zvtype_t type, void* value, unsigned flags) {
  if (!value && type != ZVTYPE_NULL && !zvtype__isinline(type)) return BRERR_NULLVALUE;
  if (!key || makeContainers() != 0) {
    __brlog(ZVMAP, 1, "OOM in Map allocator: '%s'\n", key ? key : "(null)");
    return BRERR_NOMEM;
  }
  if ((flags & ZVMAP_SET_NOREPLACE) && brrbtree__findexact(m_tree, key)) {
    __brlog(ZVMAP, 1, "Collision in Map: '%s'\n", key);
    return BRERR_EXISTS;
  }
  ZVMapEntry_s* e = newEntry(key, type, value, flags);
  brrbtree__node_s* node = e ? brrbtree__insert(m_tree, e->key, e) : NULL;
  if (!node) {
    __brlog(ZVMAP, 1, "OOM in Map allocator: '%s'\n", key);
    return BRERR_NOMEM;
  }
  if (!zvtype__isplain(type)) {
    ((IZVObj*)value)->upref();
    m_nobjects++;
  }
  // Equal keys go after those already in the tree, so an entry the key had
  // is the new node's predecessor: one descent instead of a lookup and an
  // insertion.
  brrbtree__node_s* prev = brrbtree__prev(m_tree, node);
  if (prev && strcmp((const char*)prev->key, e->key) == 0) unlinkEntry(prev, (ZVMapEntry_s*)prev->data);
  if (m_order) {
    if (brlist__append(m_order, e) != 0) {
      unlinkEntry(node, e);
      __brlog(ZVMAP, 1, "OOM in Map allocator: '%s'\n", key);
      return BRERR_NOMEM;
    }
    e->ordernode = m_order->last;
  }
  return 0;
}

brerror_t ZVMap::setAtKey(const char* key, const char* value, unsigned flags) {
  return setAtKey(key, ZVTYPE_STRING, (void*)value, flags);
}

brerror_t ZVMap::removeAtKey(const char* key, unsigned) {
  brrbtree__node_s* node = (m_tree && key) ? brrbtree__findexact(m_tree, key) : NULL;
  if (!node) return BRERR_NOENT;
  unlinkEntry(node, (ZVMapEntry_s*)node->data);
  return 0;
}

brerror_t ZVMap::removeByValueSlowly(zvtype_t type, void* value, unsigned) {
  if (!m_tree) return BRERR_NOENT;
  for (brrbtree__node_s* n = brrbtree__first(m_tree); n; n = brrbtree__next(m_tree, n)) {
    ZVMapEntry_s* e = (ZVMapEntry_s*)n->data;
    if (e->value == value && (type == ZVTYPE_OWN || e->type == type)) {
      unlinkEntry(n, e);
      return 0;
    }
  }
  return BRERR_NOENT;
}

void ZVMap::releaseValues() {
  // Most maps hold only plain values: no walk over the whole tree for them.
  if (!m_tree || m_nobjects == 0) return;
  for (brrbtree__node_s* n = brrbtree__first(m_tree); n; n = brrbtree__next(m_tree, n)) {
    ZVMapEntry_s* e = (ZVMapEntry_s*)n->data;
    if (!zvtype__isplain(e->type) && e->value) ((IZVObj*)e->value)->dnref();
    e->value = NULL;
  }
  m_nobjects = 0;
}

brerror_t ZVMap::flushInternal() {
  releaseValues();
  if (m_tree) brrbtree__removeall(m_tree);
  if (m_order) brlist__removeall(m_order);
  return 0;
}

brerror_t ZVMap::flush() {
  flushInternal();
  if (!(m_flags & ZVMAP_FLAG_OWNARENA)) return 0;
  // The name, the tree and the list headers live in the arena that is about
  // to be recycled: keep the name aside and make everything again.
  char* name = m_name ? strdup(m_name) : NULL;
  m_arena->flushAllocator();
  m_tree = NULL;
  m_order = NULL;
  m_name = name ? m_arena->adoptString(name, -1) : NULL;
  free(name);
  makeContainers();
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
  if (!m_tree || !key) return NULL;
  brrbtree__node_s* n = brrbtree__findexact(m_tree, key);
  return n ? (ZVMapEntry_s*)n->data : NULL;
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

int ZVMap::getMapSize() const { return m_tree ? brrbtree__size(m_tree) : 0; }

brerror_t ZVMap::setFlags(unsigned flags) {
  unsigned next = (m_flags & ~ZVMAP_FLAGS_CHANGEABLE) | (flags & ZVMAP_FLAGS_CHANGEABLE);
  // The order list only knows the entries stored while the bit was on.
  BRASSERT_METHOD(((next ^ m_flags) & ZVMAP_FLAG_ORDERED) == 0 || getMapSize() == 0);
  m_flags = next;
  if (!(m_flags & ZVMAP_FLAG_ORDERED)) m_order = NULL;
  makeContainers();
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
