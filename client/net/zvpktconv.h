// zvpktconv: the system's values (typed maps, lists, string objects,
// serializable objects, argument lists) as binary tagged messages and back.
//
// Map message, the form of every binary RPC body and of every nested map:
// field 0 the text "map", then for the k-th entry (k = 1, 2, ...) the key as
// text at field 2k - 1 and its value at field 2k.  List message: field 0
// "iter", the elements at fields 1, 2, 3, ...  A value becomes one field:
// a text (or 16-byte id) a string, an inline integer a signed varint, a map
// or list a nested message created under the current one, a string object
// its text, a serializable object the map message of its fields, an
// argument value what it yields; other plain types are left out
// (BRERR_UNSUPPORTED).
// Reading back, a map message gives string, map and list entries; a list
// message gives its nested maps and lists only.
//
// Objects passed in are borrowed; every object taken from a map, a list or
// a serializable object is released once after it has been written.  Not
// locked.  Log lines go to "PCONV".
#ifndef ZVPKTCONV_H
#define ZVPKTCONV_H

#include <stdarg.h>

#include "zviter.h"
#include "zvmap.h"
#include "zvpktm.h"
#include "zvserialize.h"

// One named argument of an RPC call: type 0 or ZVTYPE_STRING for a text
// (value a NUL-terminated string or NULL), ZVTYPE_IID_IZVMAP for an IZVMap*,
// ZVTYPE_IID_IZVITER for an IZVIter*.
struct ZVSoapArg_s {
  const char* name;
  void* value;
  zvtype_t type;
};

// A heap path link that frees itself when its count reaches zero.
class ZVPKTConvRPCPath final : public ZVRPCPathLink {
 public:
  // obj and parent (either may be NULL) get one reference each; count 1.
  ZVPKTConvRPCPath(IZVObj* obj, IZVRPCPath* parent) : ZVRPCPathLink(obj, parent) {}
  unsigned dnref() override;

 private:
  ~ZVPKTConvRPCPath() override {}
};

// ---- writing: each fills an empty message and returns 0, or the first ------------
// failure to store a field (memory; the message is then incomplete).

// The map message of map (entries in the map's key order).
BR_MUST_CHECK brerror_t ZVPKTConv__mapToMessage(IZVMap* map, ZVPKTMessage* msg);
// The list message of the remaining elements (the list is not reset).
BR_MUST_CHECK brerror_t ZVPKTConv__iterToMessage(IZVIter* list, ZVPKTMessage* msg);
// The map message of the object's fields: text rows with text, other plain
// rows as "___UNSUPPORTED_TYPE___", object rows that can be read.
BR_MUST_CHECK brerror_t ZVPKTConv__rpcToMessage(IZVRPCSerializable* obj, ZVPKTMessage* msg);
// The object encoded as field 0 (asked for a map, a list, a serializable
// object, an argument value in that order); that conversion's result.
BR_MUST_CHECK brerror_t ZVPKTConv__objToMessage(IZVObj* obj, ZVPKTMessage* msg);
// A map message of the named arguments; records of other types are skipped.
BR_MUST_CHECK brerror_t ZVPKTConv__soapArgsToMessage(const ZVSoapArg_s* args, int n, ZVPKTMessage* msg);
// A map message of name/text pointer pairs ended by a NULL name (a NULL
// text gives an empty string).
BR_MUST_CHECK brerror_t ZVPKTConv__valistToMessage(va_list args, ZVPKTMessage* msg);

// Workers, with the path of the enclosing level.  toMessageInt encodes one
// value into field id: 0, BRERR_UNSUPPORTED for a plain type that has no
// field form, BRERR_INVAL for an argument value that yields an object; the
// map, list and object writers leave such a key without a value.
BR_MUST_CHECK brerror_t ZVPKTConv__toMessageInt(zvtype_t type, void* value, ZVPKTMessage* msg, uint32_t id, IZVRPCPath* path);
BR_MUST_CHECK brerror_t ZVPKTConv__mapToMessageInt(IZVMap* map, ZVPKTMessage* msg, IZVRPCPath* path);
BR_MUST_CHECK brerror_t ZVPKTConv__iterToMessageInt(IZVIter* list, ZVPKTMessage* msg, IZVRPCPath* path);
BR_MUST_CHECK brerror_t ZVPKTConv__rpcToMessageInt(IZVRPCSerializable* obj, ZVPKTMessage* msg, IZVRPCPath* path);
BR_MUST_CHECK brerror_t ZVPKTConv__objToMessageInt(IZVObj* obj, ZVPKTMessage* msg, IZVRPCPath* path);

// ---- reading ------------------------------------------------------------------------

// Reads a map message into map (keys and texts copied into its arena; a
// repeated key keeps the later value).  BRERR_INVAL when field 0 is not the text
// "map" (map untouched), when a key is not a text of at least one byte, or
// when a value is missing or numeric (entries set before stay); the map's own
// failure when it refuses an entry (entries set before stay).  0.
BR_MUST_CHECK brerror_t ZVPKTConv__messageToZVMap(ZVPKTMessage* msg, ZVMap* map);
BR_MUST_CHECK brerror_t ZVPKTConv__messageToMap(ZVPKTMessage* msg, ZVMap* map);
// A map or list message as a new object (ZVTYPE_IID_IZVMAP or
// ZVTYPE_IID_IZVITER, new reference) in an arena of its own.  0 with
// nothing handed out when field 0 is neither "map" nor "iter"; BRERR_INVAL from a
// nested map that cannot be read.
BR_MUST_CHECK brerror_t ZVPKTConv__messageToObj(ZVPKTMessage* msg, zvtype_t* type, void** value);
// The same into arena (NULL: a new arena with 1024-byte blocks).
BR_MUST_CHECK brerror_t ZVPKTConv__messageToObjInt(ZVPKTMessage* msg, ZVStringAllocator* arena, zvtype_t* type, void** value);

#endif
