// brmalloc: a counting layer over the C heap for the blocks that the
// compression and image libraries allocate.
//
// Every tracked block carries a 16-byte header (32-bit size, 32-bit marker,
// 8 bytes unused) in front of the caller's data.  The marker is the live
// marker while the block is handed out and the freed marker once it has been
// given back, so that freeing a pointer this layer did not hand out, or
// freeing twice, is reported on standard error instead of reaching the heap.
// The counters are process-wide and read by the diagnostics page; only their
// updates are under the module mutex, the heap calls are not.  The rest of
// the system allocates from the heap directly.
#ifndef BRMALLOC_H
#define BRMALLOC_H

#include <png.h>
#include <stdint.h>
#include <zlib.h>

static const unsigned BRMALLOC_HEADER_SIZE = 16;
static const uint32_t BRMALLOC_MARK_LIVE = 0x42726D58;
static const uint32_t BRMALLOC_MARK_FREED = 0xBD8D92A7;

// Counters; read them under brmalloc_alloc__lock() for a consistent set.
extern int64_t g_brmalloc_ntotallocs;   // allocations since start
extern int64_t g_brmalloc_ntotfrees;    // frees since start (reallocations not counted)
extern uint32_t g_brmalloc_nallocs;     // live blocks
extern uint32_t g_brmalloc_nmaxallocs;  // highest number of live blocks seen
extern uint32_t g_brmalloc_totbytes;    // live bytes as requested, headers not counted
extern uint32_t g_brmalloc_maxbytes;    // highest number of live bytes seen

// A block of size bytes, not cleared; NULL (counters unchanged) when the heap
// refuses.  file and line name the caller and appear only in warnings.
void* brmalloc_alloc_track(unsigned size, const char* file, int line);
// Gives back a block from this layer; NULL does nothing.  A pointer whose
// header does not carry the live marker is not freed: "WARNING: POINTER NOT
// ALLOCATED: %p -- %s:%d!" goes to standard error instead.
void brmalloc_free_track(void* p, const char* file, int line);
// A cleared block of n * size bytes; NULL when the product does not fit 32
// bits or the heap refuses.
void* brmalloc_calloc_track(unsigned n, unsigned size);
// A copy of size bytes of src; NULL when the heap refuses.
void* brmalloc_memdup_track(const void* src, unsigned size);
// A copy of s with its terminator; NULL when the heap refuses.
char* brmalloc_strdup_track(const char* s);
// A block of min(strlen(s) + 1, n) bytes holding the first bytes of s,
// always terminated inside the block; NULL when n < 1 or the heap refuses.
char* brmalloc_strndup_track(const char* s, int n);
// With p NULL, as brmalloc_alloc_track.  A p that is not live gets the free
// warning and NULL, and is left alone.  Otherwise returns a new block holding
// the first min(old, size) bytes and gives the old block back (its bytes leave
// the live counters, no free is counted); when the new block cannot be had,
// returns NULL and the old block stays live and unchanged.
void* brmalloc_realloc_track(void* p, unsigned size, const char* file, int line);

// The module mutex, for readers of the counters.
void brmalloc_alloc__lock(void);
void brmalloc_alloc__unlock(void);

// There is no per-block recording; these do nothing.
void brmalloc__set_is_recording_allocs(void);
void brmalloc__dump_current_allocs(void);
void brmalloc__clear_current_allocs(void);

// ---- Library bindings -------------------------------------------------------

// zlib's allocation callbacks: items * size bytes through this layer (NULL
// when the product overflows), and the matching free.  opaque is unused.
voidpf brmalloc__zalloc(voidpf opaque, uInt items, uInt size);
void brmalloc__zfree(voidpf opaque, voidpf p);
// Points a z_stream's zalloc, zfree and opaque at the callbacks above; call
// before deflateInit2 / inflateInit2.
void brmalloc__zbind(z_stream* zs);

// libpng's memory functions over this layer; NULL for a size beyond 32 bits.
png_voidp brmalloc__png_malloc(png_structp png, png_alloc_size_t size);
void brmalloc__png_free(png_structp png, png_voidp p);
// png_create_read_struct whose structure and every later allocation go
// through the functions above; NULL when libpng refuses.
png_structp brmalloc__png_create_read_struct(png_const_charp version, png_voidp error_ptr,
                                             png_error_ptr error_fn, png_error_ptr warn_fn);

#endif
