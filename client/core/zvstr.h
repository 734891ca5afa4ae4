// zvstr: one immutable text wrapped in a reference-counted object, so that a
// text can be stored in a map, put in a list or handed to a serializer like
// any other object value (type ZVTYPE_IID_IZVSTR).
//
// Three kinds share one base: ZVStrHeap owns a heap copy, ZVStrSA a copy in a
// string arena, ZVStrStatic points to a process-lifetime constant and is never
// destroyed by counting.
#ifndef ZVSTR_H
#define ZVSTR_H

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "zvobj.h"

class ZVStringAllocator;

// A text object (id 0x10000008).
class IZVStr : public IZVObj {
 public:
  // The borrowed text, NULL when the object carries none; lives as long as
  // the object.
  virtual const char* getString() = 0;

 protected:
  ~IZVStr() {}
};

// Lets a serializer read an object as a plain argument value (id 0x10000018).
class IZVRPCArgumentValue : public IZVObj {
 public:
  // *type ZVTYPE_OWN is replaced by ZVTYPE_STRING; any *type other than
  // ZVTYPE_STRING gives BRERR_INVAL with *value untouched; else *value is the borrowed
  // text and the result 0.
  BR_MUST_CHECK virtual brerror_t getRPCArgumentValue(zvtype_t* type, void** value) = 0;

 protected:
  ~IZVRPCArgumentValue() {}
};

// The common base; only ever built as one of its kinds.  getifc answers
// IZVObj and IZVStr with the primary interface and IZVRPCArgumentValue with
// the side interface; every other code BRERR_NOENT.
class ZVStr : public ZVObjBase<IZVStr, IZVRPCArgumentValue> {
 public:
  const char* getString() override { return m_text; }
  BR_MUST_CHECK brerror_t getRPCArgumentValue(zvtype_t* type, void** value) override;

 protected:
  constexpr ZVStr(const char* text) : m_text(text) {}
  void* ifcfor(zvtype_t iid) override;

  const char* m_text;
};

// Owns a heap copy of its text.
class ZVStrHeap : public ZVStr {
 public:
  // Count 1; the text is copied with strdup; NULL gives an object without
  // text.  A failed copy also leaves the object without text.
  explicit ZVStrHeap(const char* text);
  // Takes over a malloc'ed text without copying it (count 1); it is freed
  // with free() when the object goes.  Returns NULL only when the object
  // itself cannot be allocated (the text is then freed).
  static ZVStrHeap* wrapAllocatedString(char* text);
  // A copy of the len bytes at text (not NULL, holding no NUL), terminated,
  // in one block with the object: one allocation where a reader makes many
  // small texts.  Count 1; NULL when the block cannot be allocated.
  static ZVStrHeap* newCopy(const char* text, size_t len);
  ~ZVStrHeap() override;

  // Objects and their blocks come from malloc, so that both forms end alike.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void* operator new(size_t, void* at) noexcept { return at; }
  static void operator delete(void* p) noexcept;

 private:
  struct Adopt {};
  ZVStrHeap(char* text, Adopt) : ZVStr(text) {}
  // The text of a newCopy object, right behind it.
  const char* inlineText() const { return reinterpret_cast<const char*>(this + 1); }
};

// A text copied into a string arena; holds one arena reference from its
// construction with a text to its destruction.
class ZVStrSA : public ZVStr {
  // Ends the object where it was placed (see zvstralloc.h).
  template <class T>
  friend void ZVStringAllocator__destroyPlaced(T* obj, ZVStringAllocator* home);
 public:
  // Count 1.  NULL text: no text and no arena reference.  Otherwise the
  // arena is kept (saupref) and the text is the arena's copy of len bytes
  // (len < 0: up to the terminator); when the arena is full the object has
  // no text but still holds the arena reference, released at destruction.
  ZVStrSA(ZVStringAllocator* arena, const char* text, int len);
  // The same with the object and the copy of its text in one block of the
  // arena (which it keeps alive as above), so that a document reader's
  // strings cost no malloc.  text must not be NULL.  NULL when the arena
  // cannot hold the block.
  static ZVStrSA* newInArena(ZVStringAllocator* arena, const char* text, int len);
  // The same with only the object in the arena and text (terminated, not
  // NULL) borrowed: it must outlive the object.  For a reader that parses
  // in place in a buffer that outlives its tree.
  static ZVStrSA* newBorrowingInArena(ZVStringAllocator* arena, const char* text);
  ~ZVStrSA() override;

 private:
  void zvend() override;
  struct InArena {};
  ZVStrSA(ZVStringAllocator* arena, const char* copy, InArena);
  ZVStringAllocator* arena() const { return (ZVStringAllocator*)(m_arena & ~kPlaced); }

  // The arena or 0; bit 0 set when the object itself lives in it
  // (newInArena), so that a placed string costs one word less: a document
  // holds one per text in its arrays.
  static const uintptr_t kPlaced = 1;
  uintptr_t m_arena;
};

// A text that lives for the whole process.  Meant for constants initialised
// statically, e.g. `static ZVStrStatic kDomain("EVENT");`: upref and dnref
// return the stored count and change nothing, so it is never ended.
class ZVStrStatic : public ZVStr {
 public:
  constexpr explicit ZVStrStatic(const char* text) : ZVStr(text) {}
  unsigned upref() override { return (unsigned)refcount(); }
  unsigned dnref() override { return (unsigned)refcount(); }
};

#endif
