// zvserialize: how an object that is neither a map, a list nor a string
// describes itself field by field so that it can travel in an RPC result,
// the path that tells it where it stands while it is written, and the small
// helpers with which implementers fill a field's text or hand out an object
// field.
//
// Every writer (JSON, XML, binary message) walks a serializable object the
// same way: it makes a path link of the object under the link it was given,
// asks getSerializableFields with that link, and takes the rows in table
// order up to the row with a NULL name.  A text row is read with a 512-byte
// buffer (a result of 0 or less means no text); a row of another plain type
// is written as "___UNSUPPORTED_TYPE___"; an object row is read with *type
// ZVTYPE_OWN, left out when that fails, and released after writing.
#ifndef ZVSERIALIZE_H
#define ZVSERIALIZE_H

#include <stdarg.h>
#include <stdint.h>

#include "zvobj.h"

// The buffer every writer hands to the text reader.
#define ZVRPCSERIALIZE_FIELDBUF 512
#define ZVRPCSERIALIZE_UNSUPPORTED "___UNSUPPORTED_TYPE___"

// One row of a static field table; a table ends with a NULL name.  type:
// ZVTYPE_STRING for a text field, an interface id for an object field; any
// other plain type is unsupported.  The row's position is its index.
struct ZVRPCSerializableField_s {
  const char* name;
  zvtype_t type;
};

// Where a value stands while it is written (no interface id; getifc gives
// BRERR_NOTIMPL).  A link holds a reference to its object and one to its parent.
class IZVRPCPath : public IZVObj {
 public:
  // The object at this level with a new reference, or NULL.
  virtual IZVObj* getObj() = 0;
  // The enclosing level with a new reference, or NULL at the top.
  virtual IZVRPCPath* getParent() = 0;

 protected:
  ~IZVRPCPath() {}
};

// An object that describes itself field by field (id 0x10000011).
class IZVRPCSerializable : public IZVObj {
 public:
  // The borrowed kind name ("task", "file", ...), the XML element name when
  // the object has no name of its own; may be NULL.
  virtual const char* getSerializablePreferedTypeName() = 0;
  // The object's static field table (borrowed), or NULL for no fields; path
  // is the link whose object is this one.
  virtual const ZVRPCSerializableField_s* getSerializableFields(IZVRPCPath* path) = 0;
  // Text reader: writes the text of the plain field at index into buf (at
  // most size bytes with its NUL) and returns its full length; 0 or less:
  // no text now.
  virtual int getSerializableField(int index, char* buf, unsigned size) = 0;
  // Object reader: *type ZVTYPE_OWN hands out the object as it is with its
  // declared type stored back, an interface id asks for that interface.  0
  // with a new reference in *value, or a negative code for no object.
  BR_MUST_CHECK virtual brerror_t getSerializableField(int index, zvtype_t* type, void** value) = 0;

 protected:
  ~IZVRPCSerializable() {}
};

// What every path link shares: it holds its object and its parent (either
// may be NULL) with one reference each from construction to destruction,
// hands them out with new references, and has no interfaces (getifc BRERR_NOTIMPL).
// The classes differ in what the last dnref does.
class ZVRPCPathLink : public IZVRPCPath {
 public:
  unsigned upref() override;
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override;
  IZVObj* getObj() override;
  IZVRPCPath* getParent() override;

 protected:
  ZVRPCPathLink(IZVObj* obj, IZVRPCPath* parent);
  virtual ~ZVRPCPathLink();
  int m_refcount;  // 1 at construction

 private:
  ZVRPCPathLink(const ZVRPCPathLink&) = delete;
  ZVRPCPathLink& operator=(const ZVRPCPathLink&) = delete;
  IZVObj* m_obj;
  IZVRPCPath* m_parent;
};

// A path link kept on its creator's stack: counting never frees it; leaving
// the scope releases the object and the parent.
class ZVRPCPath final : public ZVRPCPathLink {
 public:
  ZVRPCPath(IZVObj* obj, IZVRPCPath* parent) : ZVRPCPathLink(obj, parent) {}
  ~ZVRPCPath() override {}
  unsigned dnref() override;
};

// ---- helpers for the text reader ------------------------------------------------
// Each writes at most size bytes including a NUL (a text that does not fit
// is cut to size - 1 bytes and terminated; size 0 writes nothing) and
// returns the full length of the text, like snprintf.  buf NULL only
// measures.

// The text (len < 0: up to the NUL); a NULL text gives 0 and writes nothing.
int ZVRPCSerialize__stringHelper(char* buf, unsigned size, const char* text, int len);
int ZVRPCSerialize__sprintfHelper(char* buf, unsigned size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ZVRPCSerialize__vsprintfHelper(char* buf, unsigned size, const char* fmt, va_list args);
int ZVRPCSerialize__intHelper(char* buf, unsigned size, int32_t value);           // "%d"
int ZVRPCSerialize__uintHelper(char* buf, unsigned size, uint32_t value);         // "%u"
int ZVRPCSerialize__int64Helper(char* buf, unsigned size, int64_t value);         // "%lld"
int ZVRPCSerialize__uint64Helper(char* buf, unsigned size, uint64_t value);       // "%llu"
int ZVRPCSerialize__doubleHelper(char* buf, unsigned size, double value);         // "%.2f"
// 16 bytes as 32 lower-case hex digits without separators.
int ZVRPCSerialize__uuidHelper(char* buf, unsigned size, const unsigned char* uuid);

// The IZVObj of an object value handed out under type (a map as IZVMap*, a
// list as IZVIter*, and so on; any other id as IZVObj*).
IZVObj* ZVRPCSerialize__asObj(zvtype_t type, void* value);

// ---- helper for the object reader --------------------------------------------------
// obj NULL: BRERR_NOENT.  value NULL: 0, nothing handed out.  *type ZVTYPE_OWN: obj
// with a new reference in *value, objType in *type, 0.  Otherwise obj's
// getifc(*type, value).
BR_MUST_CHECK brerror_t ZVRPCSerialize__objectHelper(zvtype_t* type, void** value, IZVObj* obj, zvtype_t objType);

#endif
