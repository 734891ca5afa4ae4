/*
 * Hands out memory from large buffers by moving a write position forward; single blocks are not
 * given back, and the space is reclaimed all at once on a flush or when the last reference drops.
 * When the current buffer is too full, allocMem retires it and goes on in a new one, provided a
 * growth size was given. adoptString copies text into this memory, and the tree and list helpers
 * place their nodes there too, so all of these become invalid together.
 */
#include "zvstralloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brthread.h"

#define DOMAIN "STRALLOC"

ZVStringAllocator::ZVStringAllocator(unsigned initsize, unsigned growsize)
    : m_refcount(1),
      m_freeondestroy(1),
      m_buffer(NULL),
      m_writepos(NULL),
      m_size(0),
      m_growsize(growsize),
      m_total(0),
      m_retired(NULL),
      m_nbuffers(0) {
  if (initsize > 0) {
    m_buffer = (char*)malloc(initsize);
    if (m_buffer) {
      m_writepos = m_buffer;
      m_size = initsize;
      m_total = initsize;
      m_nbuffers = 1;
    }
  }
  // The list of retired buffers exists only when the arena may grow; with growsize 0 a full buffer
  // makes allocMem return NULL.
  if (growsize != 0) brlist__new(&m_retired);
}

ZVStringAllocator::ZVStringAllocator(char* buffer, unsigned size, unsigned flags)
    : m_refcount(1),
      m_freeondestroy((flags & 0x1) ? 0 : 1),
      m_buffer(buffer),
      m_writepos(buffer),
      m_size(size),
      m_growsize(0),
      m_total(size),
      m_retired(NULL),
      m_nbuffers(1) {}

unsigned ZVStringAllocator::saupref() { return (unsigned)brthread__atomicinc(&m_refcount); }

unsigned ZVStringAllocator::sadnref() {
  int n = brthread__atomicdec(&m_refcount);
  if (n == 0) delete this;
  return (unsigned)n;
}

ZVStringAllocator::~ZVStringAllocator() {
  if (!m_freeondestroy) {
    if (m_growsize != 0 || m_retired)
      __brlog(DOMAIN, 1, "m_freeondestroy was false but growsize = %d and m_list.allocator = %p\n",
              (int)m_growsize, m_retired ? (void*)brlist__getDefaultAllocator() : NULL);
    if (m_retired) brlist__destroy(m_retired);
    return;
  }
  if (m_buffer) {
    free(m_buffer);
    m_nbuffers--;
  } else {
    __brlog(DOMAIN, 1, "m_buffer was null when it really ought not to be!\n");
  }
  if (m_retired) {
    void* buf;
    while ((buf = brlist__pop(m_retired)) != NULL) {
      free(buf);
      m_nbuffers--;
    }
    brlist__destroy(m_retired);
  }
  // Each buffer freed above lowered the count by one, so anything but 0 here means the bookkeeping
  // and the buffers disagree.
  if (m_nbuffers != 0) __brlog(DOMAIN, 1, "Too many allocs after destroy: %d\n", m_nbuffers);
}

// The current buffer is full for a block of len bytes: retire it and start a
// buffer of the growth size, or of the smallest multiple of it that holds the
// block with its alignment slack.
void* ZVStringAllocator::startNewBuffer(unsigned len) {
  uint64_t need = (uint64_t)len + 7;
  uint64_t size = m_growsize;
  // With a growth size of 1024 and len 3000, need is 3007 and (3007 + 1023) / 1024 = 3, which
  // gives a buffer of 3072 bytes.
  if (need > size) size = ((need + m_growsize - 1) / m_growsize) * m_growsize;
  if (size > UINT32_MAX) return NULL;
  char* buf = (char*)malloc((size_t)size);
  if (!buf) return NULL;
  // The old buffer is retired only after malloc succeeded, so a failure leaves the arena as it
  // was. Blocks in a retired buffer stay valid; its unused tail is not used again.
  if (m_buffer) {
    brlist__append(m_retired, m_buffer);
    if (m_retired->count >= 101)
      __brlog(DOMAIN, 16, "Allocated %d extra buffers. Maybe larger growsize?\n", m_retired->count);
  } else {
    __brlog(DOMAIN, 1, "This is bad, why was m_buffer NULL?\n");
  }
  __brlog(DOMAIN, 16, "m_buffer newly alloced: %p\n", (void*)buf);
  m_nbuffers++;
  m_total += (unsigned)size;
  m_buffer = buf;
  m_writepos = buf;
  m_size = (unsigned)size;
  return buf;
}

void* ZVStringAllocator::allocMem(int len) {
  if (len <= 0) return NULL;
  // Summed in 64 bits so that a large len cannot wrap around and appear to fit.
  uint64_t need = (uint64_t)(unsigned)len + (uint64_t)(m_writepos - m_buffer) + 7;
  if (!m_buffer || need > m_size) {
    if (m_growsize == 0) return NULL;
    if (!startNewBuffer((unsigned)len)) return NULL;
  }
  // The block starts at the next 8-aligned address and the write position
  // moves by len + 7 from where it was, so the slack covers the alignment and
  // two blocks can never overlap.
  uintptr_t at = ((uintptr_t)m_writepos + 7) & ~(uintptr_t)7;
  // Example with an 8-aligned buffer: at offset 10 a block of 20 bytes starts at 16 and ends at
  // 36, and the write position moves to 10 + 27 = 37.
  m_writepos += (unsigned)len + 7;
  return (void*)at;
}

char* ZVStringAllocator::adoptString(const char* text, int len) {
  if (!text) return NULL;
  if (!m_buffer && m_growsize == 0) return NULL;
  size_t n = len < 0 ? strlen(text) : (size_t)len;
  // The terminator needs one more byte, and n + 1 must still fit the int that allocMem takes.
  if (n >= (size_t)INT32_MAX) return NULL;
  char* copy = (char*)allocMem((int)n + 1);
  if (!copy) return NULL;
  // With an explicit len the text needs no terminator, and NUL bytes inside it are copied like any
  // others.
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

brerror_t ZVStringAllocator::flushAllocator() {
  if (m_refcount > 1)
    __brlog(DOMAIN, 2, "You are flushing a string alocator that is multi-owned: %d\n", m_refcount);
  if (m_retired) {
    void* buf;
    while ((buf = brlist__pop(m_retired)) != NULL) {
      free(buf);
      m_nbuffers--;
      m_total -= m_growsize;
    }
  }
  // The newest buffer is kept and reused from its start, so every block handed out earlier, tree
  // and list nodes included, may be overwritten from here on. Other owners are only logged above,
  // not waited for.
  m_writepos = m_buffer;
  if (m_nbuffers != 1) __brlog(DOMAIN, 1, "Too many allocs after flush: %d\n", m_nbuffers);
  return 0;
}

// An on-stack arena ends with its scope. The inherited counting would end in "delete this" on
// memory that did not come from new, so both calls abort.
unsigned ZVStringAllocatorOnStack::saupref() {
  __brlog(DOMAIN, 1, "You can't reference count an on-stack string buffer!");
  brabort_f(__PRETTY_FUNCTION__, __LINE__);
}

unsigned ZVStringAllocatorOnStack::sadnref() {
  __brlog(DOMAIN, 1, "You can't reference count an on-stack string buffer!");
  brabort_f(__PRETTY_FUNCTION__, __LINE__);
}

// --- trees and lists whose every byte lives in the arena -----------------------

namespace {

// The node allocator shares one arena block with the tree that points to it, so neither can
// outlive the other.
struct ArenaTree {
  brrbtree__node_allocator_s allocator;
  brrbtree_s tree;
};

struct ArenaList {
  brlist__node_allocator_s allocator;
  brlist_s list;
};

brrbtree__node_s* arenaTreeAlloc(const brrbtree__node_allocator_s* a, const void* key, void* data) {
  ZVStringAllocator* arena = (ZVStringAllocator*)a->ctx;
  brrbtree__node_s* n = (brrbtree__node_s*)arena->allocMem((int)sizeof(brrbtree__node_s));
  if (!n) return NULL;
  memset(n, 0, sizeof(*n));
  // Key and data are stored as plain pointers; whatever they point to must live as long as the
  // node.
  n->key = key;
  n->data = data;
  return n;
}

// Arena memory is only ever given back all at once.
void arenaTreeDealloc(const brrbtree__node_allocator_s*, brrbtree__node_s*) {}

brlist__node_s* arenaListAlloc(const brlist__node_allocator_s* a, void* data) {
  ZVStringAllocator* arena = (ZVStringAllocator*)a->ctx[0];
  brlist__node_s* n = (brlist__node_s*)arena->allocMem((int)sizeof(brlist__node_s));
  if (!n) return NULL;
  memset(n, 0, sizeof(*n));
  n->data = data;
  return n;
}

void arenaListDealloc(const brlist__node_allocator_s*, brlist__node_s* n) { memset(n, 0, sizeof(*n)); }

}  // namespace

brrbtree_s* ZVStringAllocator__allocTree(ZVStringAllocator* arena, brcompare_t cmp) {
  ArenaTree* t = (ArenaTree*)arena->allocMem((int)sizeof(ArenaTree));
  if (!t) return NULL;
  memset(t, 0, sizeof(*t));
  t->allocator.alloc = arenaTreeAlloc;
  t->allocator.dealloc = arenaTreeDealloc;
  t->allocator.ctx = arena;
  brrbtree__init(&t->tree, cmp, &t->allocator);
  return &t->tree;
}

brlist_s* ZVStringAllocator__allocList(ZVStringAllocator* arena) {
  ArenaList* l = (ArenaList*)arena->allocMem((int)sizeof(ArenaList));
  if (!l) return NULL;
  memset(l, 0, sizeof(*l));
  l->allocator.alloc = arenaListAlloc;
  l->allocator.dealloc = arenaListDealloc;
  l->allocator.ctx[0] = arena;
  // A list needs no init call here: the memset above left it empty, and only the allocator has to
  // be set.
  l->list.allocator = &l->allocator;
  return &l->list;
}
