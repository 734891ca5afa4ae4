// zvserialize: path links and field helpers.
#include "zvserialize.h"

#include <stdio.h>
#include <string.h>

#include "brthread.h"
#include "brutil.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvstr.h"

ZVRPCPathLink::ZVRPCPathLink(IZVObj* obj, IZVRPCPath* parent) : m_refcount(1), m_obj(obj), m_parent(parent) {
  if (m_obj) m_obj->upref();
  if (m_parent) m_parent->upref();
}

ZVRPCPathLink::~ZVRPCPathLink() {
  // The parent may be a link on an outer stack frame, whose count does not keep it alive, so it
  // must still exist here: nested links have to end innermost first.
  if (m_parent) m_parent->dnref();
  if (m_obj) m_obj->dnref();
}

unsigned ZVRPCPathLink::upref() { return (unsigned)brthread__atomicinc(&m_refcount); }
brerror_t ZVRPCPathLink::getifc(zvtype_t, void**) { return BRERR_NOTIMPL; }

IZVObj* ZVRPCPathLink::getObj() {
  // The reference belongs to the caller, so even a brief look at the object must end with dnref.
  if (m_obj) m_obj->upref();
  return m_obj;
}

IZVRPCPath* ZVRPCPathLink::getParent() {
  if (m_parent) m_parent->upref();
  return m_parent;
}

// The link lives on its creator's stack: counting only keeps the books.
unsigned ZVRPCPath::dnref() { return (unsigned)brthread__atomicdec(&m_refcount); }

// ---- text helpers -----------------------------------------------------------------

int ZVRPCSerialize__stringHelper(char* buf, unsigned size, const char* text, int len) {
  // buf is not even terminated in this case, so a caller must go by the result before reading it.
  if (text == NULL) return 0;
  size_t n = len < 0 ? strlen(text) : (size_t)len;
  if (buf && size > 0) {
    // The size > 0 test above keeps size - 1 from wrapping around. With size 4 and "abcdef", k is
    // 3, buf becomes "abc" and the result is still 6, so a result of size or more means the text
    // was cut.
    size_t k = n < size - 1 ? n : size - 1;
    memcpy(buf, text, k);
    buf[k] = 0;
  }
  return (int)n;
}

int ZVRPCSerialize__vsprintfHelper(char* buf, unsigned size, const char* fmt, va_list args) {
  // Measuring formats into scratch, the way the helpers always have.
  char scratch[256];
  // The result counts the whole text even when it exceeds scratch. Either call uses up args, so a
  // caller that measures first needs a fresh va_list to write.
  if (buf == NULL) return vsnprintf(scratch, sizeof scratch, fmt, args);
  return vsnprintf(buf, size, fmt, args);
}

int ZVRPCSerialize__sprintfHelper(char* buf, unsigned size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = ZVRPCSerialize__vsprintfHelper(buf, size, fmt, args);
  va_end(args);
  return n;
}

int ZVRPCSerialize__intHelper(char* buf, unsigned size, int32_t value) {
  return ZVRPCSerialize__sprintfHelper(buf, size, "%d", value);
}

int ZVRPCSerialize__uintHelper(char* buf, unsigned size, uint32_t value) {
  return ZVRPCSerialize__sprintfHelper(buf, size, "%u", value);
}

int ZVRPCSerialize__int64Helper(char* buf, unsigned size, int64_t value) {
  return ZVRPCSerialize__sprintfHelper(buf, size, "%lld", (long long)value);
}

int ZVRPCSerialize__uint64Helper(char* buf, unsigned size, uint64_t value) {
  return ZVRPCSerialize__sprintfHelper(buf, size, "%llu", (unsigned long long)value);
}

int ZVRPCSerialize__doubleHelper(char* buf, unsigned size, double value) {
  // Large values print every integer digit: 1e300 takes 304 characters.
  return ZVRPCSerialize__sprintfHelper(buf, size, "%.2f", value);
}

int ZVRPCSerialize__uuidHelper(char* buf, unsigned size, const unsigned char* uuid) {
  char text[33];
  brerror__discard(brutil_toHexString(uuid, 16, text, sizeof text));  // returns 0; 33 bytes hold 16 in hex
  return ZVRPCSerialize__stringHelper(buf, size, text, 32);
}

brerror_t ZVRPCSerialize__objectHelper(zvtype_t* type, void** value, IZVObj* obj, zvtype_t objType) {
  if (obj == NULL) return BRERR_NOENT;
  // This comes before *type is read, so a pure presence test needs no type and leaves nothing to
  // release.
  if (value == NULL) return BRERR_NONE;
  if (*type == ZVTYPE_OWN) {
    obj->upref();
    *value = obj;
    *type = objType;
    return BRERR_NONE;
  }
  // getifc takes the reference itself, so adding one here would leak the object.
  return obj->getifc(*type, value);
}

// A void pointer has lost its static type, so each case first restores the interface it was stored
// as and lets the compiler convert that to its IZVObj base. No reference is taken.
IZVObj* ZVRPCSerialize__asObj(zvtype_t type, void* value) {
  switch (type) {
    case ZVTYPE_IID_IZVMAP: return static_cast<IZVMap*>(value);
    case ZVTYPE_IID_IZVITER: return static_cast<IZVIter*>(value);
    case ZVTYPE_IID_IZVSTR: return static_cast<IZVStr*>(value);
    case ZVTYPE_IID_IZVRPCSERIALIZABLE: return static_cast<IZVRPCSerializable*>(value);
    case ZVTYPE_IID_IZVRPCARGUMENTVALUE: return static_cast<IZVRPCArgumentValue*>(value);
    case ZVTYPE_IID_IZVNAMEDARGUMENT: return static_cast<IZVNamedArgument*>(value);
    default: return static_cast<IZVObj*>(value);
  }
}
