// zvstralloc: the string arena, a bump allocator that hands out small blocks
// from large buffers and gives everything back at once.
//
// Maps, parsed documents, binary messages and envelopes keep all their keys,
// strings and tree or list nodes in one arena, so that a document costs a
// handful of mallocs to build and one free per buffer to release.  Buffers
// grow geometrically (each new one as large as all before it up to a cap,
// then an eighth of all before it), so a document of any size needs few of
// them and leaves little of the last one unused, and a full buffer is
// retired by linking it from a header inside itself: retiring costs no
// allocation.  Blocks are never freed one by one: a block stays valid until
// the arena is flushed or destroyed.  The arena is not an IZVObj; it counts
// its holders with its own pair saupref/sadnref.  Not locked: an arena and
// everything in it belong to one thread at a time; only the count is atomic.
#ifndef ZVSTRALLOC_H
#define ZVSTRALLOC_H

#include <stddef.h>
#include <stdint.h>

#include "brerror.h"
#include "brlist.h"
#include "brrbtree.h"

class ZVStringAllocator {
 public:
  // Count 1, frees its buffers when destroyed.  initsize > 0 obtains the
  // first buffer at once (a caller that knows how much it will store, such
  // as a parser that knows its input's length, sizes it so); growsize 0
  // means the arena never grows past it.  A new buffer is the larger of
  // growsize and the total obtained so far while that total is below
  // ZVSTRALLOC_MAXGROW; past it, the larger of growsize and an eighth of the
  // total rounded down to a power of two (at most ZVSTRALLOC_MAXGROW).  It
  // is always large enough for the block that asked for it.
  ZVStringAllocator(unsigned initsize, unsigned growsize);
  // An arena over a caller's buffer, never growing.  flags bit 0x1: the
  // caller keeps the buffer; else it must come from malloc and the arena
  // frees it.
  ZVStringAllocator(char* buffer, unsigned size, unsigned flags);

  // Atomic increment / decrement of the count, returning the new value;
  // sadnref reaching 0 destroys the arena.
  virtual unsigned saupref();
  virtual unsigned sadnref();
  virtual ~ZVStringAllocator();
  // One more reference, for an object made on the arena: one of those
  // prepayRefs took while any is left, else saupref.
  void takeRef() {
    if (m_prepaid > 0)
      m_prepaid--;
    else
      saupref();
  }
  // Takes n references in one atomic step for the next takeRef calls: a
  // document reader makes an object on the arena for every map, list and
  // array text, and a count per object is an atomic operation each.  Only
  // the thread building on the arena may call it, and it must call
  // settleRefs before the arena or anything on it reaches another thread.
  // An arena on the stack takes none (its takeRef still refuses).
  virtual void prepayRefs(int n);
  // How many prepaid references are left.
  int prepaidRefs() const { return m_prepaid; }
  // Gives back the prepaid references takeRef did not hand out; the caller
  // holds a reference of its own, so the arena lives on.
  void settleRefs();

  // An 8-byte-aligned block of at least len bytes; NULL for len <= 0, for a
  // full arena that cannot grow and for a failing malloc.  Nothing changes
  // when NULL is returned.  An arena that never grows counts len + 7 bytes
  // per block (it serves while len + used + 7 <= its size); a growing one
  // puts blocks back to back, each costing its length and its alignment.
  // The common case, a growing arena with room in its buffer, is inline:
  // a document reader asks for a block per entry and per text.
  void* allocMem(int len) {
    const uintptr_t at = ((uintptr_t)m_writepos + 7) & ~(uintptr_t)7;
    if (__builtin_expect(len > 0 && m_growsize != 0 && m_buffer && at + (unsigned)len <= (uintptr_t)m_buffer + m_size,
                         1)) {
      m_writepos = (char*)at + (unsigned)len;
      return (void*)at;
    }
    return allocMemSlowly(len);
  }
  // A NUL-terminated arena copy of len bytes of text (len < 0: strlen); NULL
  // when text is NULL, when the arena has neither a buffer nor a growth size,
  // or when allocMem fails.
  char* adoptString(const char* text, int len);
  // Forgets every block at once and keeps the newest buffer for reuse: every
  // block handed out before becomes invalid, so only the owner of all the
  // arena's contents may flush.  Returns 0.
  BR_MUST_CHECK brerror_t flushAllocator();
  // Sum of the sizes of the buffers held (after a flush, the kept one).
  unsigned getAllocatedSize() const { return m_total; }
  // Of those, the bytes not handed out yet: the end of the buffer in use.
  unsigned getUnusedSize() const {
    return m_buffer && m_writepos <= m_buffer + m_size ? (unsigned)(m_buffer + m_size - m_writepos) : 0;
  }

 protected:
  int m_refcount;
  int m_freeondestroy;
  char* m_buffer;      // start of the usable bytes of the buffer in use, may be NULL
  char* m_writepos;    // next free byte inside m_buffer
  unsigned m_size;     // usable size of m_buffer
  unsigned m_growsize; // 0: never grows
  unsigned m_total;
  void* m_retired;     // the newest full buffer; each one's header links the one before
  int m_nbuffers;      // buffers obtained with malloc and not yet freed
  int m_nretired;
  int m_prepaid;       // references counted and not yet handed out (prepayRefs)

 private:
  ZVStringAllocator(const ZVStringAllocator&) = delete;
  ZVStringAllocator& operator=(const ZVStringAllocator&) = delete;
  friend class ZVStringAllocatorReleaseBatch;
  void dropRefs(int n);
  void* allocMemSlowly(int len);
  void* startNewBuffer(unsigned len);
  static char* newBuffer(unsigned size);
  void freeRetired();
};

// The largest buffer geometric growth asks for; a larger block gets a buffer
// of its own size.  Buffers of power-of-two sizes from 4 KiB to 16 MiB are
// kept for reuse when their arena ends (up to 16 MiB in all, process-wide),
// so documents read one after the other reuse warm buffers.
#define ZVSTRALLOC_MAXGROW (1u << 20)

// An arena meant to live in a caller's stack frame over a caller's buffer;
// counting it is a broken invariant that ends the process.
class ZVStringAllocatorOnStack : public ZVStringAllocator {
 public:
  ZVStringAllocatorOnStack(char* buffer, unsigned size) : ZVStringAllocator(buffer, size, 0x1) {}
  unsigned saupref() override;
  unsigned sadnref() override;
  void prepayRefs(int) override {}
};

// Builds a red-black tree whose header, node allocator and nodes all live in
// the arena (nodes come zeroed; giving one back does nothing).  The tree is
// never destroyed by itself: it vanishes with the arena's buffers.  NULL when
// the arena cannot hold the header.
brrbtree_s* ZVStringAllocator__allocTree(ZVStringAllocator* arena, brcompare_t cmp);
// Likewise an empty list whose nodes come from the arena; giving a node back
// only clears it.  NULL when the arena cannot hold the header.
brlist_s* ZVStringAllocator__allocList(ZVStringAllocator* arena);

// A release batch, a scope object: while one is open on the calling thread
// for an arena, each object ended in that arena by
// ZVStringAllocator__destroyPlaced hands its arena reference to the batch,
// which drops them all in one step when it closes.  Letting go of a
// document's tree ends an object per map, list and array text, and a count
// step per object is an atomic operation each.  Deferring only keeps the
// arena alive longer, so nothing is freed early; the opener must hold an
// arena reference of its own until the batch closes (a map or list does,
// until its destructor has run).  One batch per thread: a batch opened while
// another is open does nothing, and objects of other arenas drop their
// references at once.
class ZVStringAllocatorReleaseBatch {
 public:
  explicit ZVStringAllocatorReleaseBatch(ZVStringAllocator* arena);
  ~ZVStringAllocatorReleaseBatch();
  // True when home's reference went to the batch open on this thread.
  static bool owe(ZVStringAllocator* home) {
    if (s_open.arena != home) return false;
    s_open.owed++;
    return true;
  }

 private:
  ZVStringAllocatorReleaseBatch(const ZVStringAllocatorReleaseBatch&) = delete;
  ZVStringAllocatorReleaseBatch& operator=(const ZVStringAllocatorReleaseBatch&) = delete;
  struct Open {
    ZVStringAllocator* arena;  // NULL: no batch open on this thread
    int owed;
  };
  static __thread Open s_open __attribute__((tls_model("initial-exec")));
  bool m_opened;
};

// Ends an object whose count reached zero.  With home NULL it came from the
// heap and is deleted; otherwise it was placed in home, so its destructor
// runs first and the arena reference goes last (to a release batch open for
// home, if any): releasing it may free the very bytes the object occupies.
template <class T>
void ZVStringAllocator__destroyPlaced(T* obj, ZVStringAllocator* home) {
  if (home == NULL) {
    delete obj;
    return;
  }
  obj->~T();
  if (!ZVStringAllocatorReleaseBatch::owe(home)) home->sadnref();
}

#endif
