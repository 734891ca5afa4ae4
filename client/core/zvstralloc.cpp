#include "zvstralloc.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brthread.h"

#define DOMAIN "STRALLOC"

namespace {

// Every buffer a growing arena obtains starts with this header, inside the
// size asked of malloc (so buffers have the sizes growth asks for, and the
// heap serves the same sizes again); the usable bytes follow it.  A retired
// buffer links the one retired before it, so the chain of full buffers lives
// in the buffers themselves.
struct BufferHead {
  void* prev;  // the usable start of the buffer retired before, or NULL
  unsigned size;
  unsigned pad;
};
static_assert(sizeof(BufferHead) % 8 == 0, "blocks stay 8-aligned");

inline BufferHead* headOf(void* usable) { return (BufferHead*)((char*)usable - sizeof(BufferHead)); }

// m_freeondestroy: the arena obtained its buffers (each behind a header), or
// a caller's malloc'd buffer is freed as it is, or nothing is freed.
enum { kKeep = 0, kFreeOwn = 1, kFreeCallers = 2 };

// Buffers of power-of-two sizes from 4 KiB to 16 MiB (the sizes geometric
// growth asks for, and those callers choose) outlive their arena in a
// bounded cache: a process that
// reads document after document reuses the same warm pages instead of
// having the heap trim and fault them in again for every document.
const unsigned kCacheSmallest = 4096;
const int kCacheClasses = 13;  // 4 KiB .. 16 MiB: growth sizes and the larger ones callers choose
const unsigned kCacheLargest = kCacheSmallest << (kCacheClasses - 1);
const size_t kCacheBytes = 16u << 20;

pthread_mutex_t g_cacheLock = PTHREAD_MUTEX_INITIALIZER;
void* g_cache[kCacheClasses];  // chained through their headers' prev
size_t g_cached = 0;

// Under AddressSanitizer every buffer goes back to the heap, so that a block
// used after its arena ended is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define ZVSTRALLOC_NOCACHE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZVSTRALLOC_NOCACHE 1
#endif
#endif
#ifdef ZVSTRALLOC_NOCACHE
const bool kCaching = false;
#else
const bool kCaching = true;
#endif

// The class of a buffer size, or -1 for a size that is not cached.
int cacheClass(unsigned size) {
  if (!kCaching) return -1;
  if (size < kCacheSmallest || size > kCacheLargest || (size & (size - 1)) != 0) return -1;
  return __builtin_ctz(size) - __builtin_ctz(kCacheSmallest);
}

char* takeCached(unsigned size) {
  const int c = cacheClass(size);
  if (c < 0) return NULL;
  pthread_mutex_lock(&g_cacheLock);
  char* buf = (char*)g_cache[c];
  if (buf) {
    g_cache[c] = headOf(buf)->prev;
    g_cached -= size;
  }
  pthread_mutex_unlock(&g_cacheLock);
  return buf;
}

// Frees a buffer the arena obtained, unless the cache keeps it.
void giveBack(void* usable) {
  BufferHead* h = headOf(usable);
  const int c = cacheClass(h->size);
  if (c >= 0) {
    pthread_mutex_lock(&g_cacheLock);
    const bool keep = g_cached + h->size <= kCacheBytes;
    if (keep) {
      h->prev = g_cache[c];
      g_cache[c] = usable;
      g_cached += h->size;
    }
    pthread_mutex_unlock(&g_cacheLock);
    if (keep) return;
  }
  free(h);
}

}  // namespace

// A buffer of size bytes in all, header included (size > the header).
char* ZVStringAllocator::newBuffer(unsigned size) {
  char* buf = takeCached(size);
  if (!buf) {
    char* raw = (char*)malloc((size_t)size);
    if (!raw) return NULL;
    buf = raw + sizeof(BufferHead);
  }
  BufferHead* h = headOf(buf);
  h->prev = NULL;
  h->size = size;
  return buf;
}

ZVStringAllocator::ZVStringAllocator(unsigned initsize, unsigned growsize)
    : m_refcount(1),
      m_freeondestroy(kFreeOwn),
      m_buffer(NULL),
      m_writepos(NULL),
      m_size(0),
      m_growsize(growsize),
      m_total(0),
      m_retired(NULL),
      m_nbuffers(0),
      m_nretired(0),
      m_prepaid(0) {
  if (initsize == 0) return;
  if (growsize == 0) {
    // Never retired: no header, every byte usable, freed as it is.
    m_freeondestroy = kFreeCallers;
    m_buffer = (char*)malloc(initsize);
    m_size = initsize;
  } else {
    // A first buffer too small for its header gets one on top.
    const unsigned size = initsize > 4 * sizeof(BufferHead) ? initsize : initsize + (unsigned)sizeof(BufferHead);
    m_buffer = newBuffer(size);
    m_size = size - (unsigned)sizeof(BufferHead);
  }
  if (!m_buffer) {
    m_size = 0;
    return;
  }
  m_writepos = m_buffer;
  m_total = initsize;
  m_nbuffers = 1;
}

ZVStringAllocator::ZVStringAllocator(char* buffer, unsigned size, unsigned flags)
    : m_refcount(1),
      m_freeondestroy((flags & 0x1) ? kKeep : kFreeCallers),
      m_buffer(buffer),
      m_writepos(buffer),
      m_size(size),
      m_growsize(0),
      m_total(size),
      m_retired(NULL),
      m_nbuffers(1),
      m_nretired(0),
      m_prepaid(0) {}

unsigned ZVStringAllocator::saupref() { return (unsigned)brthread__atomicinc(&m_refcount); }

void ZVStringAllocator::prepayRefs(int n) {
  if (n <= 0) return;
  brthread__atomicincby(&m_refcount, n);
  m_prepaid += n;
}

void ZVStringAllocator::settleRefs() {
  const int n = m_prepaid;
  m_prepaid = 0;
  // The caller's own reference keeps the count above 0, as dropRefs asks.
  dropRefs(n);
}

unsigned ZVStringAllocator::sadnref() {
  int n = brthread__atomicdec(&m_refcount);
  if (n == 0) delete this;
  return (unsigned)n;
}

// n references dropped in one step: those of ended objects, by a release
// batch, or prepaid ones not handed out, by settleRefs.  The caller still
// holds one, so the arena outlives this step.
void ZVStringAllocator::dropRefs(int n) {
  if (n == 0) return;
  const int left = brthread__atomicincby(&m_refcount, -n);
  BRASSERT_METHOD(left > 0);
}

__thread ZVStringAllocatorReleaseBatch::Open ZVStringAllocatorReleaseBatch::s_open;

ZVStringAllocatorReleaseBatch::ZVStringAllocatorReleaseBatch(ZVStringAllocator* arena)
    : m_opened(s_open.arena == NULL && arena != NULL) {
  if (!m_opened) return;
  s_open.arena = arena;
  s_open.owed = 0;
}

ZVStringAllocatorReleaseBatch::~ZVStringAllocatorReleaseBatch() {
  if (!m_opened) return;
  ZVStringAllocator* arena = s_open.arena;
  const int owed = s_open.owed;
  s_open.arena = NULL;
  s_open.owed = 0;
  arena->dropRefs(owed);
}

// Oldest first, the order they were obtained in, which lets the heap merge
// them back as they were carved.
void ZVStringAllocator::freeRetired() {
  void* oldest = NULL;
  while (m_retired) {
    void* prev = headOf(m_retired)->prev;
    headOf(m_retired)->prev = oldest;
    oldest = m_retired;
    m_retired = prev;
  }
  while (oldest) {
    void* next = headOf(oldest)->prev;
    giveBack(oldest);
    oldest = next;
    m_nbuffers--;
  }
  m_nretired = 0;
}

ZVStringAllocator::~ZVStringAllocator() {
  if (m_freeondestroy == kKeep) {
    if (m_growsize != 0 || m_retired)
      __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "m_freeondestroy was false but growsize = %d and m_list.allocator = %p\n",
              (int)m_growsize, m_retired);
    return;
  }
  if (m_buffer) {
    if (m_freeondestroy == kFreeOwn)
      giveBack(m_buffer);
    else
      free(m_buffer);
    m_nbuffers--;
  } else {
    __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "m_buffer was null when it really ought not to be!\n");
  }
  freeRetired();
  if (m_nbuffers != 0) __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "Too many allocs after destroy: %d\n", m_nbuffers);
}

// The size of the next buffer before the growth size and the block have
// their say: as large as everything obtained so far (geometric growth) up
// to the cap; past it an eighth of the total, a power of two (the sizes the
// cache keeps), at most the cap.  Larger steps would leave the last buffer
// of a large document up to a whole cap's worth unused, and for a document
// of a few caps that is a large share of what it holds.
static uint64_t growthStep(unsigned total) {
  if (total < ZVSTRALLOC_MAXGROW) return total;
  const unsigned eighth = total / 8;
  const unsigned step = 1u << (31 - __builtin_clz(eighth));
  return step < ZVSTRALLOC_MAXGROW ? step : ZVSTRALLOC_MAXGROW;
}

// The current buffer is full for a block of len bytes: retire it and start a
// new one of the growth step, never below the growth size, or the smallest
// multiple of the growth size that holds the block with its alignment slack.
void* ZVStringAllocator::startNewBuffer(unsigned len) {
  uint64_t need = (uint64_t)len + 7 + sizeof(BufferHead);
  uint64_t size = growthStep(m_total);
  if (size < m_growsize) size = m_growsize;
  if (need > size) size = ((need + m_growsize - 1) / m_growsize) * m_growsize;
  if (size > UINT32_MAX || m_total + size > UINT32_MAX) return NULL;
  char* buf = newBuffer((unsigned)size);
  if (!buf) return NULL;
  if (m_buffer) {
    headOf(m_buffer)->prev = m_retired;
    m_retired = m_buffer;
    if (++m_nretired >= 101)
      __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, "Allocated %d extra buffers. Maybe larger growsize?\n", m_nretired);
  } else {
    __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "This is bad, why was m_buffer NULL?\n");
  }
  __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, "m_buffer newly alloced: %p\n", (void*)buf);
  m_nbuffers++;
  m_total += (unsigned)size;
  m_buffer = buf;
  m_writepos = buf;
  m_size = (unsigned)size - (unsigned)sizeof(BufferHead);
  return buf;
}

void* ZVStringAllocator::allocMemSlowly(int len) {
  if (len <= 0) return NULL;
  if (m_growsize == 0) {
    // The block starts at the next 8-aligned address and the write position
    // moves by len + 7 from where it was, so the slack covers the alignment
    // and two blocks can never overlap.
    uint64_t need = (uint64_t)(unsigned)len + (uint64_t)(m_writepos - m_buffer) + 7;
    if (!m_buffer || need > m_size) return NULL;
    uintptr_t at = ((uintptr_t)m_writepos + 7) & ~(uintptr_t)7;
    m_writepos += (unsigned)len + 7;
    return (void*)at;
  }
  // Documents are made of many small blocks: here they sit back to back.
  uintptr_t at = ((uintptr_t)m_writepos + 7) & ~(uintptr_t)7;
  if (__builtin_expect(!m_buffer || at + (unsigned)len > (uintptr_t)m_buffer + m_size, 0)) {
    // A new buffer holds len + 7 from its 16-aligned start.
    if (!startNewBuffer((unsigned)len)) return NULL;
    at = (uintptr_t)m_writepos;
  }
  m_writepos = (char*)at + (unsigned)len;
  return (void*)at;
}

char* ZVStringAllocator::adoptString(const char* text, int len) {
  if (!text) return NULL;
  if (!m_buffer && m_growsize == 0) return NULL;
  size_t n = len < 0 ? strlen(text) : (size_t)len;
  if (n >= (size_t)INT32_MAX) return NULL;
  char* copy = (char*)allocMem((int)n + 1);
  if (!copy) return NULL;
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

brerror_t ZVStringAllocator::flushAllocator() {
  if (m_refcount > 1)
    __brlog(DOMAIN, BRLOG_SEVERITY_WARNING, "You are flushing a string alocator that is multi-owned: %d\n", m_refcount);
  freeRetired();
  if (m_buffer) m_total = m_freeondestroy == kFreeOwn ? headOf(m_buffer)->size : m_size;
  m_writepos = m_buffer;
  if (m_nbuffers != 1) __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "Too many allocs after flush: %d\n", m_nbuffers);
  return 0;
}

unsigned ZVStringAllocatorOnStack::saupref() {
  __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "You can't reference count an on-stack string buffer!");
  brabort_f(__PRETTY_FUNCTION__, __LINE__);
}

unsigned ZVStringAllocatorOnStack::sadnref() {
  __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "You can't reference count an on-stack string buffer!");
  brabort_f(__PRETTY_FUNCTION__, __LINE__);
}

// --- trees and lists whose every byte lives in the arena -----------------------

namespace {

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
  brerror__discard(brrbtree__init(&t->tree, cmp, &t->allocator));  // fails only for a NULL tree
  return &t->tree;
}

brlist_s* ZVStringAllocator__allocList(ZVStringAllocator* arena) {
  ArenaList* l = (ArenaList*)arena->allocMem((int)sizeof(ArenaList));
  if (!l) return NULL;
  memset(l, 0, sizeof(*l));
  l->allocator.alloc = arenaListAlloc;
  l->allocator.dealloc = arenaListDealloc;
  l->allocator.ctx[0] = arena;
  l->list.allocator = &l->allocator;
  return &l->list;
}
