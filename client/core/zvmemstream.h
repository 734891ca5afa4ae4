// zvmemstream: the byte stream over a memory buffer, as an in-memory document
// (written, read back, handed out as a buffer) or as a write buffer in front
// of another stream that passes small writes on in larger pieces.
//
// A value class: callers construct it directly, on the stack (over a stack
// array) or on the heap, or through ZVMemStream__new.  Not locked.
//
// Readable data ends at the written length for a writable stream and at the
// buffer size for a read-only one.  Positions moved by seek are kept inside
// the buffer: a read never reads past the readable data and a write never
// writes past the buffer.
#ifndef ZVMEMSTREAM_H
#define ZVMEMSTREAM_H

#include "zvstream.h"

// Flags beside ZVSTREAM_READ and ZVSTREAM_WRITE.
#define ZVMEMSTREAM_OWNED 0x10000        // the stream frees the buffer at destruction
#define ZVMEMSTREAM_GROW 0x20000         // a write that does not fit enlarges the buffer
#define ZVMEMSTREAM_ALLOCATE 0x40000     // the constructor allocates size bytes
#define ZVMEMSTREAM_COPYONGROW 0x80000   // the first growth moves the caller's bytes to the heap
#define ZVMEMSTREAM_WRITETHROUGH 0x100000  // collect writes for the child, pass them on when full

class IZVMemStream : public IZVSeekableStream {
 public:
  // *data = the buffer (borrowed); *len = the written length for a writable
  // stream, the buffer size otherwise.  Either may be NULL.  0.
  BR_MUST_CHECK virtual brerror_t getBuffer(void** data, brsize_t* len) = 0;
  // Writes strlen(s) bytes ("(null)" for NULL); write's result.
  BR_MUST_CHECK virtual brssize_t puts(const char* s) = 0;
  // The number in decimal, through puts(const char*).
  BR_MUST_CHECK virtual brssize_t puts(int v) = 0;
  BR_MUST_CHECK virtual brssize_t puts(unsigned v) = 0;
  BR_MUST_CHECK virtual brssize_t puts(int64_t v) = 0;
  BR_MUST_CHECK virtual brssize_t puts(uint64_t v) = 0;

 protected:
  ~IZVMemStream() {}
};

class ZVMemStream : public ZVObjBase<IZVMemStream> {
 public:
  // Count 1; buffer = buf (a new allocation of size bytes with
  // ZVMEMSTREAM_ALLOCATE); the growth step is size; child (may be NULL) gets
  // one reference.
  ZVMemStream(unsigned flags, void* buf, int size, IZVStream* child);
  // Flushes to the child (a hard error drops the rest), releases the child
  // without closing it, frees the buffer when owned.
  ~ZVMemStream() override;

  // BRERR_INVAL unless readable.
  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  // BRERR_INVAL unless writable.  Buffered: the bytes taken (0 for a full buffer that
  // may not grow), BRERR_NOMEM when growth fails.  Write-through: len, or the child's
  // error; a write of 0 bytes flushes.
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  // Moves the read position (readable streams) or the written length
  // (write-only streams); whence 3 counts from the capacity.  The position is
  // kept within 0 and the buffer size.
  broff_t seek(broff_t offset, int whence) override;
  // Without a child 0; with one the flush's error, else the child's sync.
  BR_MUST_CHECK brerror_t sync() override;
  BR_MUST_CHECK brerror_t close() override;  // 0; the stream stays usable
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  // BRERR_INVAL when the position cannot be reached.
  BR_MUST_CHECK brssize_t pread(void* buf, brsize_t len, broff_t offset) override;
  BR_MUST_CHECK brssize_t pwrite(const void* data, brsize_t len, broff_t offset) override;
  BR_MUST_CHECK brerror_t getBuffer(void** data, brsize_t* len) override;
  BR_MUST_CHECK brssize_t puts(const char* s) override;
  BR_MUST_CHECK brssize_t puts(int v) override;
  BR_MUST_CHECK brssize_t puts(unsigned v) override;
  BR_MUST_CHECK brssize_t puts(int64_t v) override;
  BR_MUST_CHECK brssize_t puts(uint64_t v) override;

  // Read position and written length back to 0; buffer and size unchanged.
  void resetStream();
  // Writes the buffered bytes to the child (repeating BRERR_TIMEDOUT and BRERR_TRYAGAIN at once);
  // returns the bytes written, or the child's error with the buffer unchanged.
  BR_MUST_CHECK brssize_t flushStream();

 private:
  // IZVStream and IZVSeekableStream: the object itself.
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t grow(brsize_t need);
  BR_MUST_CHECK brssize_t write_through(const void* data, brsize_t len);

  unsigned flags_;
  char* buf_;
  brsize_t size_;
  brsize_t step_;
  brsize_t rpos_;
  brsize_t wlen_;
  IZVStream* child_;
};

// BRERR_INVAL when neither ZVSTREAM_READ nor ZVSTREAM_WRITE is set; otherwise a new
// stream without child in *out; 0.
BR_MUST_CHECK brerror_t ZVMemStream__new(IZVMemStream** out, void* buf, unsigned size, unsigned flags);

#endif
