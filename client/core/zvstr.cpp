/*
 * Builds text objects on the heap or in a string arena and ends each the way it was built. The
 * heap kind compares its text pointer with its own end to see whether the text is a separate
 * malloc'ed block. The arena kind holds an arena reference and marks in bit 0 of the stored
 * address that the object itself lies in the arena, which zvend reads to choose between delete and
 * a bare destructor call.
 */
#include "zvstr.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "brthread.h"
#include "zvstralloc.h"

void* ZVStr::ifcfor(zvtype_t iid) {
  // The two interfaces are separate bases at different addresses, so each cast must happen before
  // the pointer becomes void*.
  if (iid == ZVTYPE_IID_IZVSTR) return static_cast<IZVStr*>(this);
  if (iid == ZVTYPE_IID_IZVRPCARGUMENTVALUE) return static_cast<IZVRPCArgumentValue*>(this);
  return NULL;
}

brerror_t ZVStr::getRPCArgumentValue(zvtype_t* type, void** value) {
  if (*type == ZVTYPE_OWN) *type = ZVTYPE_STRING;
  if (*type != ZVTYPE_STRING) return BRERR_INVAL;
  *value = (void*)m_text;
  return 0;
}

ZVStrHeap::ZVStrHeap(const char* text) : ZVStr(text ? strdup(text) : NULL) {}

ZVStrHeap* ZVStrHeap::wrapAllocatedString(char* text) {
  ZVStrHeap* s = new (std::nothrow) ZVStrHeap(text, Adopt());
  if (!s) free(text);
  return s;
}

ZVStrHeap* ZVStrHeap::newCopy(const char* text, size_t len) {
  void* block = malloc(sizeof(ZVStrHeap) + len + 1);
  if (!block) return NULL;
  char* copy = static_cast<char*>(block) + sizeof(ZVStrHeap);
  memcpy(copy, text, len);
  copy[len] = '\0';
  return new (block) ZVStrHeap(copy, Adopt());
}

ZVStrHeap::~ZVStrHeap() {
  // Text right behind the object goes with the object's own block in operator delete; freeing it
  // here would pass free an address malloc never returned.
  if (m_text != inlineText()) free((void*)m_text);
}

void* ZVStrHeap::operator new(size_t size) {
  void* p = malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* ZVStrHeap::operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size); }

void ZVStrHeap::operator delete(void* p) noexcept { free(p); }

ZVStrSA::ZVStrSA(ZVStringAllocator* arena, const char* text, int len) : ZVStr(NULL), m_arena(0) {
  if (!text || !arena) return;
  m_arena = (uintptr_t)arena;
  arena->takeRef();
  m_text = arena->adoptString(text, len);
}

static_assert(alignof(ZVStringAllocator) > 1, "bit 0 of an arena's address is free");

ZVStrSA::ZVStrSA(ZVStringAllocator* arena, const char* copy, InArena)
    : ZVStr(copy), m_arena((uintptr_t)arena | kPlaced) {
  arena->takeRef();
}

ZVStrSA* ZVStrSA::newInArena(ZVStringAllocator* arena, const char* text, int len) {
  size_t n = len < 0 ? strlen(text) : (size_t)len;
  // Keeps the block size within int: the largest n let through makes header, text and terminator
  // exactly INT32_MAX.
  if (n >= (size_t)INT32_MAX - sizeof(ZVStrSA)) return NULL;
  char* mem = (char*)arena->allocMem((int)(sizeof(ZVStrSA) + n + 1));
  if (!mem) return NULL;
  char* copy = mem + sizeof(ZVStrSA);
  memcpy(copy, text, n);
  copy[n] = '\0';
  return new (mem) ZVStrSA(arena, copy, InArena());
}

ZVStrSA* ZVStrSA::newBorrowingInArena(ZVStringAllocator* arena, const char* text) {
  void* mem = arena->allocMem((int)sizeof(ZVStrSA));
  if (!mem) return NULL;
  return new (mem) ZVStrSA(arena, text, InArena());
}

void ZVStrSA::zvend() {
  // Read before m_arena is cleared; the zero then stops the destructor from dropping the same
  // reference a second time.
  ZVStringAllocator* home = (m_arena & kPlaced) ? arena() : NULL;
  // A placed string's arena reference is given back after its destructor.
  if (home != NULL) m_arena = 0;
  ZVStringAllocator__destroyPlaced(this, home);
}

ZVStrSA::~ZVStrSA() {
  if (m_arena) arena()->sadnref();
}
