#include "zviter.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "brlog.h"
#include "brthread.h"
#include "zvstralloc.h"

#define OBJITR "OBJITR"

int ZVIterHelper__getManyNext(IZVIter* it, zvtype_t* types, void** values, int n) {
  int i = 0;
  brerror_t rc = BRERR_RANGE;
  for (; i < n; i++) {
    rc = it->getNext(types ? &types[i] : NULL, values ? &values[i] : NULL);
    if (rc != 0) break;
  }
  return i > 0 ? i : rc;
}

// --- ZVListIterator -----------------------------------------------------------

// A constructor cannot fail softly, and every method reads m_list: without
// memory for the list record there is no iterator to hand out.
void ZVListIterator::newOwnList() {
  const brerror_t rc = brlist__new(&m_list);
  BRASSERT_METHOD(rc == BRERR_NONE);
}

ZVListIterator::ZVListIterator(brlist_s* list, zvtype_t elemtype, unsigned flags, const char* name)
    : m_list(NULL), m_name(NULL), m_cursor(NULL), m_elemtype(elemtype), m_flags(flags & ~kChunks),
      m_arena(NULL) {
  if (flags & ZVLISTITER_COPYLIST) {
    // Copying plain elements would need to know how to copy each of them.
    BRASSERT_METHOD(!zvtype__isplain(elemtype));
    m_flags |= ZVLISTITER_OWNLIST;
    newOwnList();
    for (brlist__node_s* n = list ? list->first : NULL; n; n = n->next) {
      // An element without a node is left out, and so is its reference.
      if (brlist__append(m_list, n->data) != BRERR_NONE) {
        __brlog(OBJITR, BRLOG_SEVERITY_ERROR, "List iterator copy: no node for an element\n");
        continue;
      }
      if (n->data) ((IZVObj*)n->data)->upref();
    }
  } else if (!list) {
    m_flags |= ZVLISTITER_OWNLIST;
    newOwnList();
  } else {
    m_list = list;
  }
  if (name) m_name = strdup(name);
  m_cursor = m_list->first;
}

namespace {

// A list value made in an arena: the iterator, its list and the list's node
// allocator in one block.
struct ArenaListValue {
  alignas(ZVListIterator) unsigned char it[sizeof(ZVListIterator)];
  brlist_s list;
  brlist__node_allocator_s nodes;
};

brlist__node_s* arenaNode(const brlist__node_allocator_s* a, void*) {
  return (brlist__node_s*)((ZVStringAllocator*)a->ctx[0])->allocMem((int)sizeof(brlist__node_s));
}

// Arena memory only goes all at once.
void arenaNodeBack(const brlist__node_allocator_s*, brlist__node_s*) {}

}  // namespace

ZVListIterator* ZVListIterator::newInArena(ZVStringAllocator* arena, zvtype_t elemtype, brlist_s** list) {
  ArenaListValue* block = (ArenaListValue*)arena->allocMem((int)sizeof(ArenaListValue));
  if (!block) return NULL;
  block->nodes.alloc = arenaNode;
  block->nodes.dealloc = arenaNodeBack;
  block->nodes.ctx[0] = arena;
  block->nodes.ctx[1] = NULL;
  brlist_s* l = &block->list;
  l->first = l->last = NULL;
  l->count = 0;
  l->allocator = &block->nodes;
  ZVListIterator* it = new (block->it) ZVListIterator(l, elemtype, ZVLISTITER_OWNLIST, NULL);
  it->m_arena = arena;
  arena->takeRef();
  *list = l;
  return it;
}

// --- list values in arena chunks -----------------------------------------------

// A run of element slots in the arena; the first follows the object in its
// block.  Only the last chunk has free slots.
struct ZVListIterator::Chunk {
  Chunk* next;
  unsigned count;
  unsigned room;
  void** items() { return (void**)(this + 1); }
};

namespace {

// Most arrays of a document are short (a few tags, a pair of sizes): the
// object's own block holds that many, and a longer array's chunks double up
// to a size that keeps the slack of the last one small against the arena's
// buffers.
const unsigned kFirstRoom = 4;
const unsigned kLargestRoom = 512;

}  // namespace

ZVListIterator::ZVListIterator(zvtype_t elemtype, ZVStringAllocator* arena, Chunk* first)
    : m_tail(first), m_atchunk(first), m_at(first->items()), m_elemtype(elemtype),
      m_flags(ZVLISTITER_OWNLIST | kChunks), m_arena(arena) {
  m_arena->takeRef();
}

ZVListIterator::Chunk* ZVListIterator::firstChunk() { return (Chunk*)(this + 1); }

ZVListIterator* ZVListIterator::newArrayInArena(ZVStringAllocator* arena, zvtype_t elemtype) {
  const size_t need = sizeof(ZVListIterator) + sizeof(Chunk) + kFirstRoom * sizeof(void*);
  static_assert(sizeof(ZVListIterator) % 8 == 0, "the first chunk stays aligned");
  char* block = (char*)arena->allocMem((int)need);
  if (!block) return NULL;
  Chunk* first = (Chunk*)(block + sizeof(ZVListIterator));
  first->next = NULL;
  first->count = 0;
  first->room = kFirstRoom;
  return new (block) ZVListIterator(elemtype, arena, first);
}

// Appends without touching the count; -19 when a new chunk does not fit.
brerror_t ZVListIterator::addToChunks(IZVObj* obj) {
  Chunk* t = m_tail;
  if (t->count == t->room) {
    const unsigned room = t->room < kLargestRoom ? t->room * 2 : kLargestRoom;
    Chunk* c = (Chunk*)m_arena->allocMem((int)(sizeof(Chunk) + room * sizeof(void*)));
    if (!c) return BRERR_NOMEM;
    c->next = NULL;
    c->count = 0;
    c->room = room;
    t->next = c;
    m_tail = t = c;
  }
  t->items()[t->count++] = obj;
  return 0;
}

// The next element and the cursor past it; the cursor stays at the end of
// the last chunk when none is left (the same as m_cursor NULL), so that an
// element appended later is the next one.
void** ZVListIterator::nextInChunks() {
  while (m_at == m_atchunk->items() + m_atchunk->count) {
    if (!m_atchunk->next) return NULL;
    m_atchunk = m_atchunk->next;
    m_at = m_atchunk->items();
  }
  return m_at++;
}

ZVListIterator::~ZVListIterator() {
  if (m_flags & kChunks) {
    // The list lives in its arena and holds its reference until its own
    // end, as the batch needs.
    ZVStringAllocatorReleaseBatch batch(m_arena);
    if (!zvtype__isplain(m_elemtype))
      for (Chunk* c = firstChunk(); c; c = c->next) {
        void** items = c->items();
        for (unsigned i = 0; i < c->count; i++) {
          // Releasing an element walks its own contents, which for a map
          // starts past its first line: a few elements ahead, both lines of
          // the object are on their way meanwhile.
          const unsigned ahead = i + 4 < c->count ? i + 4 : c->count - 1;
          if (ahead > i) {
            __builtin_prefetch(items[ahead]);
            __builtin_prefetch((char*)items[ahead] + 64);
          }
          if (items[i]) ((IZVObj*)items[i])->dnref();
        }
      }
    return;
  }
  if (m_arena) {
    // The list and its nodes go with the arena; only the elements need
    // letting go.
    ZVStringAllocatorReleaseBatch batch(m_arena);
    if (!zvtype__isplain(m_elemtype))
      for (brlist__node_s* n = m_list->first; n; n = n->next) {
        // Releasing an element walks its own contents: have the next one
        // on its way meanwhile.
        if (n->next) __builtin_prefetch(n->next->data);
        if (n->data) ((IZVObj*)n->data)->dnref();
      }
    return;
  }
  if (m_flags & ZVLISTITER_OWNLIST) {
    if (!zvtype__isplain(m_elemtype)) {
      for (brlist__node_s* n = m_list->first; n; n = n->next) {
        if (n->data) ((IZVObj*)n->data)->dnref();
        n->data = NULL;
      }
    } else if (m_flags & ZVLISTITER_FREEPLAIN) {
      for (brlist__node_s* n = m_list->first; n; n = n->next) {
        free(n->data);
        n->data = NULL;
      }
    }
    brlist__destroy(m_list);
  }
  free(m_name);
}

void ZVListIterator::zvend() { ZVStringAllocator__destroyPlaced(this, m_arena); }

void* ZVListIterator::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_ZVLISTITERATOR || iid == ZVTYPE_IID_IZVITER) return static_cast<IZVIter*>(this);
  if (iid == ZVTYPE_IID_IZVNAMEDARGUMENT && name()) return static_cast<IZVNamedArgument*>(this);
  return NULL;
}

brerror_t ZVListIterator::getNext(zvtype_t* type, void** value) {
  void* elem;
  if (m_flags & kChunks) {
    void** slot = nextInChunks();
    if (!slot) return BRERR_RANGE;
    elem = *slot;
  } else {
    if (!m_cursor) return BRERR_RANGE;
    elem = m_cursor->data;
    m_cursor = m_cursor->next;
  }
  if (!type) return 0;
  int isobj = !zvtype__isplain(m_elemtype);
  if (*type == ZVTYPE_OWN) {
    if (value) {
      if (isobj && elem) ((IZVObj*)elem)->upref();
      *value = elem;
    }
    *type = m_elemtype;
    return 0;
  }
  if (!value) return 0;
  if (isobj) {
    if (!elem) {
      *value = NULL;
      return 0;
    }
    return ((IZVObj*)elem)->getifc(*type, value);
  }
  if (*type != m_elemtype) return BRERR_INVAL;
  *value = elem;
  return 0;
}

int ZVListIterator::getManyNext(zvtype_t* types, void** values, int n) {
  return ZVIterHelper__getManyNext(this, types, values, n);
}

brerror_t ZVListIterator::reset() {
  if (m_flags & kChunks) {
    m_atchunk = firstChunk();
    m_at = m_atchunk->items();
    return 0;
  }
  m_cursor = m_list->first;
  return 0;
}

const char* ZVListIterator::name() const { return (m_flags & kChunks) ? NULL : m_name; }

const char* ZVListIterator::getNamedArgumentName() { return name(); }

brerror_t ZVListIterator::appendChild(IZVObj* obj) {
  brerror_t rc = adoptChild(obj);
  if (rc == 0) obj->upref();
  return rc;
}

brerror_t ZVListIterator::adoptChild(IZVObj* obj) {
  if (!(m_flags & ZVLISTITER_OWNLIST) || !obj) return BRERR_INVAL;
  if (m_flags & kChunks) return addToChunks(obj);
  if (brlist__append(m_list, obj) != 0) return BRERR_NOMEM;
  if (m_list->count == 1)
    brerror__discard(reset());  // 0 always
  else if (!m_cursor)
    m_cursor = m_list->last;
  return 0;
}

// --- ZVObjIter ----------------------------------------------------------------

ZVObjIter::ZVObjIter(zvtype_t type, brlist_s* list)
    : m_elemtype(type), m_list(list), m_cursor(list->first) {}

static int objIterSupports(zvtype_t type) { return !zvtype__isplain(type) || type == ZVTYPE_STRING; }

brerror_t ZVObjIter__new(IZVIter** out, zvtype_t type, void* value, unsigned flags) {
  brlist_s* list = NULL;
  if (brlist__new(&list) != 0 || !list) return BRERR_NOMEM;
  if (!objIterSupports(type)) {
    __brlog(OBJITR, BRLOG_SEVERITY_ERROR, "Unsupported object-iterator zvtype: %d\n", (int)type);
  } else if (type == ZVTYPE_STRING) {
    char* copy = value ? strdup((const char*)value) : NULL;
    if (brlist__append(list, copy) != BRERR_NONE) {
      free(copy);
      brlist__destroy(list);
      return BRERR_NOMEM;
    }
  } else {
    // Nothing is taken until the node exists: on failure the caller's
    // reference stays as it was.
    if (brlist__append(list, value) != BRERR_NONE) {
      brlist__destroy(list);
      return BRERR_NOMEM;
    }
    if (value && !(flags & ZVOBJITER_TAKE)) ((IZVObj*)value)->upref();
  }
  ZVObjIter* it = new (std::nothrow) ZVObjIter(type, list);
  if (!it) {
    // Undo exactly what was taken above, so that the caller's reference and
    // value stay as they were.
    if (list->first) {
      if (type == ZVTYPE_STRING)
        free(list->first->data);
      else if (value && !(flags & ZVOBJITER_TAKE))
        ((IZVObj*)value)->dnref();
    }
    brlist__destroy(list);
    return BRERR_NOMEM;
  }
  *out = it;
  return 0;
}

brerror_t ZVObjIter__new(IZVIter** out, zvtype_t type, brlist_s* list, unsigned flags) {
  brlist_s* own = NULL;
  if (flags & ZVOBJITER_TAKE) {
    own = list;
    if (!own && (brlist__new(&own) != 0 || !own)) return BRERR_NOMEM;
  } else {
    if (brlist__new(&own) != 0 || !own) return BRERR_NOMEM;
    if (list && list->count > 0) {
      if (!objIterSupports(type)) {
        __brlog(OBJITR, BRLOG_SEVERITY_ERROR, "Unsupported object-iterator zvtype: %d\n", (int)type);
      } else {
        for (brlist__node_s* n = list->first; n; n = n->next) {
          void* v = n->data;
          if (type == ZVTYPE_STRING) v = v ? strdup((const char*)v) : NULL;
          if (brlist__append(own, v) != BRERR_NONE) {
            if (type == ZVTYPE_STRING) free(v);
            ZVObjIter tmp(type, own);  // its destructor releases what was copied
            (void)tmp;
            return BRERR_NOMEM;
          }
          if (type != ZVTYPE_STRING && v) ((IZVObj*)v)->upref();
        }
      }
    }
  }
  ZVObjIter* it = new (std::nothrow) ZVObjIter(type, own);
  if (!it) {
    if (own != list) {
      ZVObjIter tmp(type, own);  // its destructor releases what was copied
      (void)tmp;
    }
    return BRERR_NOMEM;
  }
  *out = it;
  return 0;
}

ZVObjIter::~ZVObjIter() {
  for (brlist__node_s* n = m_list->first; n; n = n->next) {
    if (!zvtype__isplain(m_elemtype)) {
      if (n->data) ((IZVObj*)n->data)->dnref();
    } else if (m_elemtype == ZVTYPE_STRING) {
      free(n->data);
    } else {
      __brlog(OBJITR, BRLOG_SEVERITY_ERROR, "Unsupported object-iterator zvtype: %d\n", (int)m_elemtype);
    }
    n->data = NULL;
  }
  brlist__destroy(m_list);
}

void* ZVObjIter::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVITER ? static_cast<IZVIter*>(this) : NULL;
}

brerror_t ZVObjIter::getNext(zvtype_t* type, void** value) {
  if (!m_cursor) return BRERR_RANGE;
  if (type) {
    if (*type == ZVTYPE_OWN) *type = m_elemtype;
    if (*type != m_elemtype) {
      __brlog(OBJITR, BRLOG_SEVERITY_WARNING, "Asked for invalid type %d!=%d\n", (int)*type, (int)m_elemtype);
      return BRERR_INVAL;
    }
  }
  void* elem = m_cursor->data;
  m_cursor = m_cursor->next;
  if (!value) return 0;
  if (zvtype__isplain(m_elemtype)) {
    *value = elem;
    return 0;
  }
  if (!elem) {
    *value = NULL;
    return 0;
  }
  return ((IZVObj*)elem)->getifc(m_elemtype, value);
}

int ZVObjIter::getManyNext(zvtype_t* types, void** values, int n) {
  return ZVIterHelper__getManyNext(this, types, values, n);
}
