/*
 * Wraps the heap with a small header in front of each block, holding its size and a live or freed
 * marker, and keeps process-wide counters. The helpers and the zlib and libpng bindings obtain
 * memory through brmalloc_alloc_track; freeing and reallocating check the marker and then go
 * through release. Callers see the address after the header, so such a pointer must come back here
 * and never go straight to free. One mutex guards the counters, while the heap calls run outside
 * it.
 */
#include "brmalloc.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int64_t g_brmalloc_ntotallocs = 0;
int64_t g_brmalloc_ntotfrees = 0;
// Blocks and bytes live now, with their peaks; bytes are the requested sizes, without headers.
uint32_t g_brmalloc_nallocs = 0;
uint32_t g_brmalloc_nmaxallocs = 0;
uint32_t g_brmalloc_totbytes = 0;
uint32_t g_brmalloc_maxbytes = 0;

// Statically initialised so that the compression library can allocate before
// any start-up code has run.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The padding makes 16 bytes, so the caller's address keeps malloc's alignment up to 16.
struct Header {
  uint32_t size;
  uint32_t marker;
  uint8_t unused[8];
};
static_assert(sizeof(Header) == BRMALLOC_HEADER_SIZE, "the header is 16 bytes");

Header* header_of(void* p) { return (Header*)((uint8_t*)p - BRMALLOC_HEADER_SIZE); }

void count_alloc(uint32_t size) {
  pthread_mutex_lock(&g_lock);
  g_brmalloc_ntotallocs++;
  g_brmalloc_nallocs++;
  g_brmalloc_totbytes += size;
  if (g_brmalloc_nallocs > g_brmalloc_nmaxallocs) g_brmalloc_nmaxallocs = g_brmalloc_nallocs;
  if (g_brmalloc_totbytes > g_brmalloc_maxbytes) g_brmalloc_maxbytes = g_brmalloc_totbytes;
  pthread_mutex_unlock(&g_lock);
}

// A reallocation gives its old block back without counting a free.
void count_release(uint32_t size, bool as_free) {
  pthread_mutex_lock(&g_lock);
  g_brmalloc_nallocs--;
  g_brmalloc_totbytes -= size;
  // Skipped for a reallocation, so one alloc, one realloc and one free leave ntotallocs at 2,
  // ntotfrees at 1 and nallocs at 0.
  if (as_free) g_brmalloc_ntotfrees++;
  pthread_mutex_unlock(&g_lock);
}

void warn_not_allocated(void* p, const char* file, int line) {
  fprintf(stderr, "WARNING: POINTER NOT ALLOCATED: %p -- %s:%d!\n", p, file ? file : "?", line);
}

// Reads memory in front of p, so both callers rule out NULL first.
bool is_live(void* p) { return header_of(p)->marker == BRMALLOC_MARK_LIVE; }

// Marks the block freed and returns it to the heap.
void release(void* p, bool as_free) {
  Header* h = header_of(p);
  const uint32_t size = h->size;
  h->marker = BRMALLOC_MARK_FREED;
  count_release(size, as_free);
  free(h);
}

}  // namespace

void* brmalloc_alloc_track(unsigned size, const char* file, int line) {
  (void)file;
  (void)line;
  // On a 32-bit size_t the header would wrap a size near 4 GiB into a tiny
  // block that the caller then overruns.
  if ((size_t)size > SIZE_MAX - BRMALLOC_HEADER_SIZE) return NULL;
  // A size of 0 still gives a header-only block and thus a non-NULL result.
  Header* h = (Header*)malloc((size_t)size + BRMALLOC_HEADER_SIZE);
  if (h == NULL) return NULL;
  h->size = size;
  h->marker = BRMALLOC_MARK_LIVE;
  count_alloc(size);
  return (uint8_t*)h + BRMALLOC_HEADER_SIZE;
}

void brmalloc_free_track(void* p, const char* file, int line) {
  if (p == NULL) return;
  if (!is_live(p)) {
    warn_not_allocated(p, file, line);
    return;
  }
  release(p, true);
}

// With n and size both 65536 the quotient is 65535, so the call returns NULL instead of allocating
// a product wrapped to 0.
void* brmalloc_calloc_track(unsigned n, unsigned size) {
  // A wrapped product would hand out a block smaller than the caller indexes.
  if (size != 0 && n > UINT32_MAX / size) return NULL;
  void* p = brmalloc_alloc_track(n * size, __FILE__, __LINE__);
  if (p != NULL) memset(p, 0, (size_t)n * size);
  return p;
}

void* brmalloc_memdup_track(const void* src, unsigned size) {
  void* p = brmalloc_alloc_track(size, __FILE__, __LINE__);
  // With size 0 src is not touched and may be NULL.
  if (p != NULL && size > 0) memcpy(p, src, size);
  return p;
}

char* brmalloc_strdup_track(const char* s) {
  const size_t len = strlen(s);
  if (len >= UINT32_MAX) return NULL;
  return (char*)brmalloc_memdup_track(s, (unsigned)(len + 1));
}

// For "hello", n = 10 gives a block of 6 with the whole text, while n = 5 gives a block of 5
// holding "hell". strnlen stops at n, so s needs no terminator within that range.
char* brmalloc_strndup_track(const char* s, int n) {
  if (n < 1) return NULL;
  const size_t len = strnlen(s, (size_t)n);
  // Block of min(strlen + 1, n): the copy keeps len characters when the whole
  // text fits, else n - 1, and the last byte of the block is the terminator.
  const size_t block = len < (size_t)n ? len + 1 : (size_t)n;
  char* p = (char*)brmalloc_alloc_track((unsigned)block, __FILE__, __LINE__);
  if (p == NULL) return NULL;
  memcpy(p, s, block - 1);
  p[block - 1] = '\0';
  return p;
}

void* brmalloc_realloc_track(void* p, unsigned size, const char* file, int line) {
  if (p == NULL) return brmalloc_alloc_track(size, file, line);
  if (!is_live(p)) {
    warn_not_allocated(p, file, line);
    return NULL;
  }
  // The block always moves. If this fails, p stays live and still belongs to the caller; otherwise
  // both blocks count for a moment, which can raise the peaks.
  void* q = brmalloc_alloc_track(size, file, line);
  if (q == NULL) return NULL;
  const uint32_t old = header_of(p)->size;
  // Shrinking from 100 to 40 copies 40 bytes; after growing, the added tail is uninitialised.
  memcpy(q, p, old < size ? old : size);
  release(p, false);
  return q;
}

// Holds off counter updates in other threads. The holder must not allocate or free through this
// module before unlocking, as those calls take the same mutex.
void brmalloc_alloc__lock(void) { pthread_mutex_lock(&g_lock); }
void brmalloc_alloc__unlock(void) { pthread_mutex_unlock(&g_lock); }

void brmalloc__set_is_recording_allocs(void) {}
void brmalloc__dump_current_allocs(void) {}
void brmalloc__clear_current_allocs(void) {}

// ---- Library bindings -------------------------------------------------------

voidpf brmalloc__zalloc(voidpf opaque, uInt items, uInt size) {
  (void)opaque;
  if (size != 0 && items > UINT32_MAX / size) return Z_NULL;
  return brmalloc_alloc_track(items * size, __FILE__, __LINE__);
}

void brmalloc__zfree(voidpf opaque, voidpf p) {
  (void)opaque;
  brmalloc_free_track(p, __FILE__, __LINE__);
}

// Call before the stream's zlib init function, which allocates through these fields.
void brmalloc__zbind(z_stream* zs) {
  zs->zalloc = brmalloc__zalloc;
  zs->zfree = brmalloc__zfree;
  zs->opaque = Z_NULL;
}

png_voidp brmalloc__png_malloc(png_structp png, png_alloc_size_t size) {
  (void)png;
  // png_alloc_size_t may be wider than 32 bits, and the cast below would then cut the size short.
  if (size > UINT32_MAX) return NULL;
  return brmalloc_alloc_track((unsigned)size, __FILE__, __LINE__);
}

void brmalloc__png_free(png_structp png, png_voidp p) {
  (void)png;
  brmalloc_free_track(p, __FILE__, __LINE__);
}

png_structp brmalloc__png_create_read_struct(png_const_charp version, png_voidp error_ptr,
                                             png_error_ptr error_fn, png_error_ptr warn_fn) {
  return png_create_read_struct_2(version, error_ptr, error_fn, warn_fn, NULL,
                                  brmalloc__png_malloc, brmalloc__png_free);
}
