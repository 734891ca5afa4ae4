// zvmap: the system's one structured value, a tree of string keys to typed
// values (strings, integers, 16-byte ids, nested maps, lists, any object),
// optionally remembering the order in which keys were stored.
//
// A map keeps its keys, its string values and every byte of its bookkeeping
// in a string arena, so building a map costs no malloc per entry and a whole
// document is freed by releasing its maps.  Children made with createChild
// share the parent's arena; the arena goes with the last holder.  Removal
// never frees memory: removed entries stay in the arena until a flush or the
// end of the arena.  Not locked: a map, its arena and its iterators belong to
// one thread at a time.  Changing a map while a key iterator walks it is not
// supported.
#ifndef ZVMAP_H
#define ZVMAP_H

#include "brlist.h"
#include "brrbtree.h"
#include "zviter.h"
#include "zvobj.h"
#include "zvstralloc.h"

// A map of string keys to typed values (id 0x10000001).
class IZVMap : public IZVObj {
 public:
  // BRERR_NOENT when the key is absent.  *type ZVTYPE_OWN becomes the entry's type.
  // type or value NULL: an existence test, 0.  A plain entry of another type
  // gives BRERR_UNSUPPORTED, of the same type the borrowed value word and 0.  An object
  // entry answers through its getifc(*type, value): a new reference.
  BR_MUST_CHECK virtual brerror_t getAtKey(const char* key, zvtype_t* type, void** value) = 0;
  // The borrowed text of a string or string-object entry; NULL otherwise.
  virtual const char* getStringAtKey(const char* key) = 0;
  // A new key iterator in *out (yielding ZVTYPE_STRING keys); 0.
  BR_MUST_CHECK virtual brerror_t iterateKeys(IZVIter** out) = 0;

 protected:
  ~IZVMap() {}
};

// One entry, in the map's arena.  Callers may read key, type and value of an
// entry from ZVMap::getAtKey(key) directly until the arena is flushed or
// destroyed.
struct ZVMapEntry_s {
  const char* key;
  zvtype_t type;
  void* value;
};

// Map flags.
#define ZVMAP_FLAG_OWNARENA 0x1u  // the map created its arena (not changeable)
#define ZVMAP_FLAG_INARENA 0x2u   // the map object itself lives in its arena, made by createChild (not changeable)
#define ZVMAP_FLAG_HELDOBJECT 0x4u  // an object value was stored since the last flush (not changeable)
#define ZVMAP_FLAG_ORDERED 0x100u // keys iterate in insertion order
#define ZVMAP_FLAGS_CHANGEABLE 0xff00u

// setAtKey flags.
#define ZVMAP_SET_STATIC 0x1u    // key and string value are stored, not copied: they must outlive the entry
#define ZVMAP_SET_NOREPLACE 0x2u // an existing key is a collision

struct ZVMapRun_s;

// getifc: ZVTYPE_IID_ZVMAP, IZVObj and IZVMap give the primary interface;
// IZVNamedArgument the side one while the map has a name; BRERR_NOENT else.
//
// Inside, a map's entries sit side by side in insertion order, in runs
// taken from the arena (a reader that knows a map's size asks for one run
// with reserveEntries).  A small map is searched along its entries; once
// more than ZVMAP_INDEX_AFTER were stored a key index (a red-black tree in
// the arena) is built and kept.  A removed or replaced entry stays in its
// run as a tombstone until a flush.  Releasing a map that never held an
// object value reads none of its entries.
class ZVMap : public ZVObjBase<IZVMap, IZVNamedArgument> {
  // Ends the object where it was placed (see zvstralloc.h).
  template <class T>
  friend void ZVStringAllocator__destroyPlaced(T* obj, ZVStringAllocator* home);

 public:
  // A map on a shared arena (not NULL), which gets one reference; parent
  // (optional) is kept alive with one reference; the name is copied into
  // the arena.  Count 1.
  ZVMap(const char* name, ZVStringAllocator* arena, IZVObj* parent);
  // The same on a new arena of its own, ZVStringAllocator(initsize, growsize).
  ZVMap(const char* name, int initsize, int growsize, IZVObj* parent);

  BR_MUST_CHECK brerror_t getAtKey(const char* key, zvtype_t* type, void** value) override;
  const char* getStringAtKey(const char* key) override;
  // As the interface says; also BRERR_NOMEM when an unordered map longer than
  // ZVMAP_INDEX_AFTER has no key index and its arena cannot hold one.
  BR_MUST_CHECK brerror_t iterateKeys(IZVIter** out) override;
  // As the interface form, with the type by value and never written back;
  // a plain entry of another type gives BRERR_NOENT (not BRERR_UNSUPPORTED).
  BR_MUST_CHECK virtual brerror_t getAtKey(const char* key, zvtype_t type, void** value);
  const char* getNamedArgumentName() override;

  // A new map (count 1, no parent) on this map's arena carrying this map's
  // changeable flags, so the children of an ordered map are ordered.  It is
  // stored nowhere: the caller stores it with setAtKey.  NULL without memory.
  // The child object itself lives in the arena, which it keeps alive.
  ZVMap* createChild(const char* name);

  // Stores value under key:
  // BRERR_NULLVALUE: NULL value for a type other than ZVTYPE_NULL and the inline types;
  // BRERR_EXISTS: NOREPLACE and the key exists (logged; the old value stays);
  //      without NOREPLACE the existing entry is replaced and an old object
  //      value released;
  // BRERR_NOMEM: the arena cannot hold the entry or a copy (logged; an old entry
  //      stays).
  // Strings are copied into the arena unless STATIC, objects get one
  // reference, other plain values are stored as they are.  0.
  BR_MUST_CHECK brerror_t setAtKey(const char* key, zvtype_t type, void* value, unsigned flags);
  BR_MUST_CHECK brerror_t setAtKey(const char* key, const char* value, unsigned flags);
  // A string value of len bytes (not terminated; always copied, with its
  // terminator added) under key; otherwise as setAtKey.  Lets a document
  // reader store a text straight from its input buffer with one copy.
  BR_MUST_CHECK brerror_t setStringAtKey(const char* key, const char* value, unsigned len, unsigned flags);
  // The same with a key of keylen bytes (not terminated, holding no NUL;
  // always copied, ZVMAP_SET_STATIC is ignored): a document reader stores a
  // member straight from its input buffer, key and value in one block.
  BR_MUST_CHECK brerror_t setStringAtKey(const char* key, unsigned keylen, const char* value, unsigned len, unsigned flags);
  // A string value of len bytes (copied, terminated) under a terminated key
  // of keylen bytes that is stored, not copied, as with ZVMAP_SET_STATIC:
  // a document reader's keys shared by its records, whose length it knows.
  // Otherwise as setAtKey.
  BR_MUST_CHECK brerror_t setStringAtStaticKey(const char* key, unsigned keylen, const char* value, unsigned len);
  // The same with the terminated value stored, not copied (as
  // ZVMAP_SET_STATIC): a reader that parses in place keeps its texts where
  // they are in a buffer that outlives the map.
  BR_MUST_CHECK brerror_t setStaticStringAtStaticKey(const char* key, unsigned keylen, const char* value);
  // Stores obj, an object value of type type, under a terminated key of
  // keylen bytes that is stored, not copied (as ZVMAP_SET_STATIC), taking
  // over the caller's reference instead of adding one: a document reader
  // hands each map or list it made to its parent.  Fails as setAtKey, the
  // reference then still the caller's.
  BR_MUST_CHECK brerror_t adoptAtStaticKey(const char* key, unsigned keylen, zvtype_t type, IZVObj* obj);
  // Removes the key's entry and releases an object value; BRERR_NOENT when absent.
  // flags is unused.
  BR_MUST_CHECK brerror_t removeAtKey(const char* key, unsigned flags);
  // Removes the first entry in key order whose value word is value and whose
  // type is type (ZVTYPE_OWN: any); BRERR_NOENT when none.  Linear.
  BR_MUST_CHECK brerror_t removeByValueSlowly(zvtype_t type, void* value, unsigned flags);
  // Releases every object value and empties the map; a map that owns its
  // arena also flushes the arena (its name survives).  0.
  BR_MUST_CHECK brerror_t flush();
  // The same without touching the arena.
  void flushInternal();
  // Releases the previous parent and keeps parent (NULL: none) alive.  0.
  BR_MUST_CHECK brerror_t setReferenceParent(IZVObj* parent);

  // The key's entry (borrowed) or NULL.
  ZVMapEntry_s* getAtKey(const char* key);
  unsigned getFlags() const { return m_flags; }
  // The arena the map keeps its texts in (borrowed; no reference taken).
  // Readers that build a document into a map copy each text into it once
  // and store it with ZVMAP_SET_STATIC.
  ZVStringAllocator* getStringAllocator() const { return m_arena; }
  int getMapSize() const { return m_count; }
  // Room for n more entries in one run, taken now, so that a reader that
  // knows how many members a map will get (the size of the record before it)
  // stores them side by side.  Without memory nothing changes: later stores
  // take room as usual.
  void reserveEntries(int n);
  // Replaces the changeable flags; 0.  Switching ZVMAP_FLAG_ORDERED on a map
  // that holds entries is a broken invariant and ends the process.
  BR_MUST_CHECK brerror_t setFlags(unsigned flags);

 protected:
  virtual ~ZVMap();

 private:
  friend class ZVMapIterator;
  void* ifcfor(zvtype_t iid) override;
  void zvend() override;
  void init(const char* name);
  ZVMapEntry_s* find(const char* key) const;
  ZVMapEntry_s* find(const char* key, size_t keylen, bool terminated);
  template <class Cmp>
  ZVMapEntry_s* findFor(const Cmp& cmp, bool leaveHint) const;
  bool addRun(int cap);
  ZVMapEntry_s* room();
  BR_MUST_CHECK brerror_t store(const char* key, size_t keylen, bool terminated, zvtype_t type, void* value, const char* text,
                  unsigned textlen, unsigned flags);
  void link(ZVMapEntry_s* e);
  void bury(ZVMapEntry_s* e);
  BR_MUST_CHECK brerror_t buildIndex();
  void releaseValues();
  void reset();

  // The first three fill the space after the base's count: a document holds
  // a map object per record.
  unsigned m_flags;
  int m_count;    // live entries
  int m_stored;  // entries stored since the last flush, tombstones included
  const char* m_name;
  IZVObj* m_parent;
  ZVStringAllocator* m_arena;
  // The runs in insertion order; new entries go to the last one.
  ZVMapRun_s* m_first;
  ZVMapRun_s* m_tail;
  brrbtree_s* m_index;  // live keys in strcmp order, once the map grew long; in the arena
  // One bit per key stored since the last flush (keyBit in the source): a
  // clear bit proves a key absent without walking the entries, so a record's
  // members, which mostly differ in their first bytes, are stored without
  // comparing each with those before.  Buried keys keep their bits.
  uint64_t m_keybits;
};

// Maps that stored more entries than this get a key index.
#define ZVMAP_INDEX_AFTER 16

// The string at key of any IZVMap: a ZVMap's own getStringAtKey; else a
// plain string, else the text of a string object (owned by the map).  NULL
// for a NULL map or when neither is there.
const char* IZVMap__getStringAtKey(IZVMap* map, const char* key);

// Reads every key's value as *type (one concrete type, not ZVTYPE_OWN) into
// a new list value handed out in *out; keys whose value cannot be read are
// logged and left out.  Returns the number collected.  With out NULL returns
// the number of keys (BRERR_RANGE for an empty map).  A NULL map logs VERIFY and
// gives BRERR_INVAL; a map that gives no key iterator gives 0.  Object values in the
// list carry their own reference; plain values are borrowed from the map.
int ZVMap__iterateValues(IZVMap* map, zvtype_t* type, IZVIter** out);

#endif
