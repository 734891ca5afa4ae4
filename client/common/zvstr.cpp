/*
 * Gives reference-counted strings two interfaces over one text pointer, with subclasses that
 * differ in who owns the bytes: the heap kind frees them itself, while the arena kind holds a
 * reference on its allocator for as long as the string exists.
 */
#include "zvstr.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "brthread.h"
#include "zvstralloc.h"

unsigned ZVStr::upref() { return (unsigned)brthread__atomicinc(&m_refcount); }

unsigned ZVStr::dnref() {
  int n = brthread__atomicdec(&m_refcount);
  if (n == 0) delete this;
  // n is a local copy because the object may already be gone after the delete.
  return (unsigned)n;
}

brerror_t ZVStr::getifc(zvtype_t iid, void** out) {
  void* ifc;
  switch (iid) {
    case ZVTYPE_IID_IZVOBJ:
    case ZVTYPE_IID_IZVSTR:
      ifc = static_cast<IZVStr*>(this);
      break;
    case ZVTYPE_IID_IZVRPCARGUMENTVALUE:
      ifc = static_cast<IZVRPCArgumentValue*>(this);
      break;
    default:
      return BRERR_NOENT;
  }
  upref();
  *out = ifc;
  return 0;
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
  // Ownership of text passes in even when the allocation fails, so the caller must not free it
  // afterwards.
  if (!s) free(text);
  return s;
}

ZVStrHeap::~ZVStrHeap() { free((void*)m_text); }

ZVStrSA::ZVStrSA(ZVStringAllocator* arena, const char* text, int len) : ZVStr(NULL), m_arena(NULL) {
  if (!text || !arena) return;
  m_arena = arena;
  m_arena->saupref();
  m_text = m_arena->adoptString(text, len);
}

ZVStrSA::~ZVStrSA() {
  if (m_arena) m_arena->sadnref();
}
