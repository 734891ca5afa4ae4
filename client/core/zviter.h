// zviter: the one way the system walks a sequence of typed values (the keys
// of a map, the elements of a list value, the values a converter returns).
//
// A list value is itself an iterator object (ZVListIterator), so a list
// travels in maps and messages as an ordinary object value of type
// ZVTYPE_IID_IZVITER.  Iteration is single pass; ZVListIterator can be reset,
// ZVObjIter cannot.  Not locked: an iterator belongs to one thread at a time.
#ifndef ZVITER_H
#define ZVITER_H

#include "brlist.h"
#include "zvobj.h"

class ZVStringAllocator;

// A sequence of (type, value) elements (id 0x10000002).
class IZVIter : public IZVObj {
 public:
  // Yields the next element and advances: 0, or BRERR_RANGE when none is left.
  // *type ZVTYPE_OWN asks for the element in its own type (written back); an
  // object element then comes with a new reference.  Other results per
  // implementation.
  BR_MUST_CHECK virtual brerror_t getNext(zvtype_t* type, void** value) = 0;
  // Up to n elements into parallel arrays (either may be NULL): the number
  // yielded when at least one, else the failing getNext result (BRERR_RANGE at the
  // end; BRERR_RANGE also for n <= 0).
  virtual int getManyNext(zvtype_t* types, void** values, int n) = 0;

 protected:
  ~IZVIter() {}
};

// Names an argument for the serializers (id 0x1000000e); lists and maps
// answer it only while they carry a name.
class IZVNamedArgument : public IZVObj {
 public:
  // The borrowed name.
  virtual const char* getNamedArgumentName() = 0;

 protected:
  ~IZVNamedArgument() {}
};

// The shared form of getManyNext for any iterator: calls getNext for the i-th
// entries of types and values (NULL for a NULL array) while i < n and stops
// at the first non-zero result.  Returns i when i >= 1, else that result;
// BRERR_RANGE for n <= 0.  getManyNext(NULL, NULL, large) counts what is left.
int ZVIterHelper__getManyNext(IZVIter* it, zvtype_t* types, void** values, int n);

// Flags of ZVListIterator.
#define ZVLISTITER_OWNLIST 0x1u   // destroying the iterator releases the elements and the list
#define ZVLISTITER_FREEPLAIN 0x2u // with 0x1: plain elements are freed with free()
#define ZVLISTITER_COPYLIST 0x4u  // the constructor copies the given list (implies 0x1)

// A list value and its cursor.  Every element has the one element type.
// getifc: ZVTYPE_IID_ZVLISTITERATOR, IZVObj and IZVIter give the primary
// interface; IZVNamedArgument the side one while the list has a name; BRERR_NOENT else.
class ZVListIterator final : public ZVObjBase<IZVIter, IZVNamedArgument> {
  // Ends the object where it was placed (see zvstralloc.h).
  template <class T>
  friend void ZVStringAllocator__destroyPlaced(T* obj, ZVStringAllocator* home);
 public:
  // Count 1; the cursor starts on the first element; name copied.
  // - COPYLIST: the element type must be an object type (else the process
  //   ends); every element of list (NULL: none) is upref'ed into a new list
  //   that the iterator owns.
  // - list NULL: a new empty list, owned.
  // - otherwise list itself is used, owned only with OWNLIST.
  ZVListIterator(brlist_s* list, zvtype_t elemtype, unsigned flags, const char* name);
  // A new empty, unnamed, owned list value (count 1) whose object, list and
  // list nodes all live in arena; it keeps the arena alive until it is gone.
  // Document readers make their arrays this way: no malloc per array or per
  // element.  *list receives the list, to which the reader may append
  // elements that hand their reference over, calling reset() once at the
  // end.  NULL when the arena cannot hold it.
  static ZVListIterator* newInArena(ZVStringAllocator* arena, zvtype_t elemtype, brlist_s** list);
  // The same without a list: the elements sit in arrays in the arena, the
  // first few in the object's own block and the rest in chunks that grow
  // with the list, so an element costs one word instead of a list node and
  // no element is ever copied.  Elements come with adoptChild or
  // appendChild; the cursor follows them (reset() is not needed).  Behaves
  // as the list form in every other way.  NULL when the arena cannot hold
  // it.
  static ZVListIterator* newArrayInArena(ZVStringAllocator* arena, zvtype_t elemtype);

  // BRERR_RANGE at the end; else always advances by one element:
  // - type NULL, or value NULL with *type not ZVTYPE_OWN: skipped, 0;
  // - *type ZVTYPE_OWN: the element (an object with a new reference) and its
  //   type written back, 0;
  // - object elements: NULL gives *value NULL and 0, else the element's
  //   getifc(*type, value);
  // - plain elements: *value the element for an equal type, else BRERR_INVAL.
  BR_MUST_CHECK brerror_t getNext(zvtype_t* type, void** value) override;
  int getManyNext(zvtype_t* types, void** values, int n) override;
  // Back to the first element (NULL cursor for an empty list); 0.
  BR_MUST_CHECK virtual brerror_t reset();
  // The name or NULL.
  const char* getNamedArgumentName() override;

  // Appends obj (not NULL) with a new reference.  Only for an owned list,
  // else BRERR_INVAL and nothing changes.  A finished iteration continues with obj.
  BR_MUST_CHECK brerror_t appendChild(IZVObj* obj);
  // The same taking over the caller's reference: 0; on failure (BRERR_NOMEM: the
  // arena is full; BRERR_INVAL as above) the reference stays with the caller.
  BR_MUST_CHECK brerror_t adoptChild(IZVObj* obj);

 private:
  ~ZVListIterator() override;
  void newOwnList();
  void* ifcfor(zvtype_t iid) override;
  void zvend() override;

  struct Chunk;
  ZVListIterator(zvtype_t elemtype, ZVStringAllocator* arena, Chunk* first);
  Chunk* firstChunk();
  BR_MUST_CHECK brerror_t addToChunks(IZVObj* obj);
  void** nextInChunks();

  const char* name() const;

  // A list value (newArrayInArena: m_flags has kChunks) keeps its elements
  // in chunks instead of m_list: the last chunk, and as cursor the chunk
  // and the slot of the next element.  It never has a name.
  static const unsigned kChunks = 0x80000000u;
  union {
    brlist_s* m_list;
    Chunk* m_tail;
  };
  union {
    char* m_name;
    Chunk* m_atchunk;
  };
  union {
    brlist__node_s* m_cursor;  // the next element; NULL at the end
    void** m_at;
  };
  zvtype_t m_elemtype;
  unsigned m_flags;
  ZVStringAllocator* m_arena;  // holds the object and its list (newInArena), else NULL
};

// An iterator over one value or a list of values, which it owns.
// getifc: IZVObj and IZVIter; BRERR_NOENT else.
class ZVObjIter : public ZVObjBase<IZVIter> {
 public:
  // BRERR_RANGE at the end.  A *type other than the element type (after ZVTYPE_OWN
  // is replaced by it) logs and gives BRERR_INVAL without advancing.  Else advances:
  // value NULL skips; a plain element is stored borrowed; an object element
  // answers through its getifc(element type, value).
  BR_MUST_CHECK brerror_t getNext(zvtype_t* type, void** value) override;
  int getManyNext(zvtype_t* types, void** values, int n) override;

 private:
  ~ZVObjIter() override;
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK friend brerror_t ZVObjIter__new(IZVIter** out, zvtype_t type, void* value, unsigned flags);
  BR_MUST_CHECK friend brerror_t ZVObjIter__new(IZVIter** out, zvtype_t type, brlist_s* list, unsigned flags);
  ZVObjIter(zvtype_t type, brlist_s* list);

  zvtype_t m_elemtype;
  brlist_s* m_list;
  brlist__node_s* m_cursor;
};

// Flag of ZVObjIter__new: the caller's reference (one value) or the caller's
// list and its values (a list) pass to the iterator.
#define ZVOBJITER_TAKE 0x1u

// An iterator over one value: an object is taken with a new reference
// (unless ZVOBJITER_TAKE), a string is copied; any other plain type is
// logged and gives an empty iterator.  0 with the iterator in *out; BRERR_NOMEM and
// *out untouched when memory runs out.
BR_MUST_CHECK brerror_t ZVObjIter__new(IZVIter** out, zvtype_t type, void* value, unsigned flags);
// An iterator over a list of values of one type (list NULL: none).  With
// ZVOBJITER_TAKE the list and its values pass to the iterator; otherwise the
// caller keeps them and the iterator copies strings and upref's objects (any
// other plain type is logged and yields nothing).  0, or BRERR_NOMEM as above.
BR_MUST_CHECK brerror_t ZVObjIter__new(IZVIter** out, zvtype_t type, brlist_s* list, unsigned flags);

#endif
