// zvobj: the root interface of every shared object, the ownership rules that
// go with it, and the table of type codes that tag values and name interfaces.
//
// Ownership, binding on every module that hands objects across an interface:
// - an object returned through an out-parameter (a factory, getifc, an object
//   value read from a map or taken from an iterator) carries a new reference
//   that the receiver releases with dnref;
// - an object passed as an argument is borrowed for the call; a callee that
//   keeps it calls upref and later dnref;
// - a text or other plain value returned by a getter is borrowed and lives as
//   long as its owner and the owner's state;
// - a container that stores an object value holds one reference for as long
//   as it stores it; plain values are never counted;
// - getifc hands out a second reference: the holder releases both.
//
// Counts change atomically, so references may be taken and dropped on any
// thread; nothing else about an object is thread-safe unless its class says so.
#ifndef ZVOBJ_H
#define ZVOBJ_H

#include <stdint.h>

#include "brerror.h"
#include "brthread.h"

typedef uint32_t zvtype_t;

// Bit 0x40000000 set: a plain value, never counted.  Codes above 0x40007fff
// carry their number in the value word itself, so a zero word is a value.
#define ZVTYPE_PLAINBIT 0x40000000u
#define ZVTYPE_NULL 0x40000000u      // no value (the word is NULL)
#define ZVTYPE_STRING 0x40000001u    // NUL-terminated byte string
#define ZVTYPE_BINARY16 0x40000002u  // pointer to 16 bytes
#define ZVTYPE_INLINE 0x40008000u    // first code whose number lives in the word
#define ZVTYPE_INT 0x4000c000u       // 32-bit signed integer in the word

// Never the type of a value.  Passed in a zvtype_t that an operation both
// reads and writes, it asks for the value in its own type, written back.
#define ZVTYPE_OWN 0xFFFFFFFFu

// Interface ids (bit 0x10000000); some double as the type of an object value.
#define ZVTYPE_IID_IZVOBJ 0x10000000u
#define ZVTYPE_IID_IZVMAP 0x10000001u
#define ZVTYPE_IID_IZVITER 0x10000002u
#define ZVTYPE_IID_IZVSTREAM 0x10000003u
#define ZVTYPE_IID_IZVDIAG 0x10000005u
#define ZVTYPE_IID_IZVDIAGWEBUI 0x10000006u
#define ZVTYPE_IID_IZVSTR 0x10000008u
#define ZVTYPE_IID_IZVHTTPCONNPOOL 0x1000000au
#define ZVTYPE_IID_IZVFILESTREAM 0x1000000cu
#define ZVTYPE_IID_IZVSEEKABLESTREAM 0x1000000du
#define ZVTYPE_IID_IZVNAMEDARGUMENT 0x1000000eu
#define ZVTYPE_IID_IZVRPCSERIALIZABLE 0x10000011u
#define ZVTYPE_IID_IZVHTTPSERVERHANDLER 0x10000012u
#define ZVTYPE_IID_IZVRPCARGUMENTVALUE 0x10000018u
#define ZVTYPE_IID_IZVHTTPSERVERRESPONSE 0x10000019u
#define ZVTYPE_IID_IZVRPCSERVER 0x1000001au
#define ZVTYPE_IID_IZVURI 0x10000028u
#define ZVTYPE_IID_IZVURL 0x10000029u
#define ZVTYPE_IID_IZVVQURI 0x1000002bu
#define ZVTYPE_IID_IZVTCPSERVER 0x10000033u
#define ZVTYPE_IID_IZVTCPSERVEREXT 0x10000034u
// Answered by the embedded HTTP server object for its own server interfaces;
// nobody asks for them, but the codes are taken.
#define ZVTYPE_IID_IZVHTTPSERVER_A 0x10000035u
#define ZVTYPE_IID_IZVHTTPSERVERCLIENT 0x10000036u
#define ZVTYPE_IID_IZVHTTPSERVERCLIENTEXT 0x10000037u
#define ZVTYPE_IID_IZVHTTPSERVER_B 0x10000038u

// Side interfaces (facets that one implementation offers beside its main one).
#define ZVTYPE_IID_IZVSTREAMSPACEALLOC 0x30000005u
#define ZVTYPE_IID_IZVSOCKETSTREAM 0x3000000bu
#define ZVTYPE_IID_IZVPOSIXFILESTREAM 0x3000000cu
#define ZVTYPE_IID_IZVREADABORT 0x3000000du

// Concrete classes: asking for one is a checked downcast, answered only by
// the class itself.
#define ZVTYPE_IID_ZVMAP 0x38000002u
#define ZVTYPE_IID_ZVLISTITERATOR 0x38000003u

// Codes in use by the task engine, the application and the drive.  They carry
// no name here, but a new code must not take one of them.
#define ZVTYPE_RESERVED_ELSEWHERE                                                             \
  0x1000000fu, 0x10000030u, 0x10000032u, 0x10000043u, 0x10000050u, 0x10000054u, 0x10000055u, \
      0x10000056u, 0x1000005cu, 0x100000c7u, 0x10000200u, 0x10000201u, 0x10000202u,           \
      0x3000000eu, 0x30020100u, 0x30020101u, 0x30020102u, 0x30020103u, 0x30020104u,           \
      0x30020105u, 0x38031009u

// 1 for a plain (never counted) type, 0 for an object type.
static inline int zvtype__isplain(zvtype_t t) { return (t & ZVTYPE_PLAINBIT) != 0 && t != ZVTYPE_OWN; }
// 1 when the number is carried in the value word itself (a zero word is valid).
static inline int zvtype__isinline(zvtype_t t) { return t > 0x40007fffu && t != ZVTYPE_OWN; }

// The root interface.  Every interface of the system starts with these three
// operations in this order.  There is deliberately no public destructor: a
// holder never deletes an object, it calls dnref.
class IZVObj {
 public:
  // Adds one reference; returns the new count.
  virtual unsigned upref() = 0;
  // Removes one reference; returns the new count.  At 0 the object has
  // destroyed itself before returning.
  virtual unsigned dnref() = 0;
  // When the object implements iid: stores the sub-object that implements it
  // in *out, takes one reference through it and returns 0.  Otherwise BRERR_NOENT and
  // *out is untouched.  Negative and plain-value codes are always refused.
  BR_MUST_CHECK virtual brerror_t getifc(zvtype_t iid, void** out) = 0;

 protected:
  ~IZVObj() {}
};

// The one implementation of counting and interface look-up that object
// classes share.  A class lists the interfaces it implements (the first is
// its primary one, which also answers for IZVObj) and says in ifcfor which
// sub-object answers each further id:
//
//   class ZVBufStream : public ZVObjBase<IZVBufferedReadStream> {
//     void* ifcfor(zvtype_t iid) override {
//       return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL;
//     }
//   };
//
// The count starts at 1 for the creator.  The last dnref ends the object
// through zvend, which deletes through the virtual destructor, so a class
// frees its own state in its destructor; a class that places objects in an
// arena ends them there instead (ZVStringAllocator__destroyPlaced).  The
// constructor is constexpr so a process-lifetime constant can be initialised
// statically.
// getifc refuses negative and plain-value codes before asking ifcfor, and on
// a refusal *out is untouched.
template <class Primary, class... Others>
class ZVObjBase : public Primary, public Others... {
 public:
  unsigned upref() override { return (unsigned)brthread__atomicinc(&zvrefs_); }
  unsigned dnref() override {
    int n = brthread__atomicdec(&zvrefs_);
    if (n == 0) zvend();
    return (unsigned)n;
  }
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override {
    if ((iid & 0x80000000u) != 0 || (iid & ZVTYPE_PLAINBIT) != 0) return BRERR_NOENT;
    void* p = iid == ZVTYPE_IID_IZVOBJ ? static_cast<void*>(static_cast<Primary*>(this)) : ifcfor(iid);
    if (p == NULL) return BRERR_NOENT;
    upref();
    *out = p;
    return BRERR_NONE;
  }

 protected:
  constexpr ZVObjBase() : zvrefs_(1) {}
  ZVObjBase(const ZVObjBase&) = delete;
  ZVObjBase& operator=(const ZVObjBase&) = delete;
  virtual ~ZVObjBase() {}
  // Ends the object once its count reached zero.
  virtual void zvend() { delete this; }
  // The sub-object that implements iid (never IZVObj, a negative or a plain
  // code: getifc has answered those), or NULL when the class does not.
  virtual void* ifcfor(zvtype_t iid) = 0;
  // The current count, for classes whose rules depend on being shared.
  int refcount() const { return __atomic_load_n(&zvrefs_, __ATOMIC_SEQ_CST); }

 private:
  int zvrefs_;
};

// Holds one reference to a framework object and drops it (dnref) when the
// holder goes out of scope, so an early return or a failed test assertion
// cannot leak it.  Takes over the reference it is given; release() hands it
// back to the caller, who then owns it.  Not copyable; movable.
//
//   ZVRef<IZVMap> map(new ZVMap());
//   if (fill(map.get()) != BRERR_NONE) return BRERR_INVAL;   // no leak
//   *out = map.release();
template <class T>
class ZVRef {
 public:
  ZVRef() : obj_(nullptr) {}
  explicit ZVRef(T* taken) : obj_(taken) {}
  ZVRef(const ZVRef&) = delete;
  ZVRef& operator=(const ZVRef&) = delete;
  ZVRef(ZVRef&& other) noexcept : obj_(other.release()) {}
  ZVRef& operator=(ZVRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~ZVRef() { reset(); }

  T* get() const { return obj_; }
  T* operator->() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Where an out-parameter call stores a new reference: drops the one held.
  T** out() {
    reset();
    return &obj_;
  }
  // Hands the reference to the caller; the holder is empty afterwards.
  T* release() {
    T* obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  // Drops the reference held and takes over taken (may be NULL).
  void reset(T* taken = nullptr) {
    T* old = obj_;
    obj_ = taken;
    if (old != nullptr) old->dnref();
  }

 private:
  T* obj_;
};

#endif
