// zvbufstream: a reader that buffers another stream and hands it out by
// bytes or line by line (the output lines of child processes, header lines).
#ifndef ZVBUFSTREAM_H
#define ZVBUFSTREAM_H

#include "zvstream.h"

class IZVBufferedReadStream : public IZVStream {
 public:
  // One line, terminator ("\n" or "\r\n") included: copies n = min(line
  // length, size) bytes, adds a NUL at buf[n] only when n < size, and returns
  // n; 0 at the end of the input.  A line longer than size comes back in
  // pieces of size bytes without a NUL.  A read error before anything was
  // buffered is returned; one after part of a line was buffered ends the line
  // there and is not reported.
  BR_MUST_CHECK virtual brssize_t gets(char* buf, brsize_t size) = 0;

 protected:
  ~IZVBufferedReadStream() {}
};

#define ZVBUFSTREAM_OWNED 0x1000    // the stream allocated and owns the buffer
#define ZVBUFSTREAM_ENDED 0x2000    // the child read 0, or was handed back
#define ZVBUFSTREAM_LINEMODE 0x4000 // a fill on behalf of gets is running

class ZVBufStream : public ZVObjBase<IZVBufferedReadStream> {
 public:
  // size 0 means 4096; a NULL buffer is allocated and owned.  The child (may
  // be NULL) gets one reference.
  ZVBufStream(IZVStream* child, unsigned size, char* buffer);
  virtual ~ZVBufStream();

  // Fills the buffer when it is empty (a fill error is returned), then copies
  // what is buffered, at most len bytes.
  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;  // BRERR_INVAL
  broff_t seek(broff_t offset, int whence) override;          // BRERR_INVAL
  BR_MUST_CHECK brerror_t sync() override;                                  // 0
  // Closes the child; buffered bytes stay readable.  0, or the child's
  // close error.
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  BR_MUST_CHECK brssize_t gets(char* buf, brsize_t size) override;

  // Bytes buffered and not yet read.
  int getBufferedBytes();
  // Hands the child over with its reference in *out (released when out is
  // NULL) and ends the input; buffered bytes stay readable.  0.
  BR_MUST_CHECK brerror_t releaseReadFrom(IZVStream** out);

 private:
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t fill(bool linemode);

  unsigned flags_;
  char* buf_;
  unsigned size_;
  unsigned filled_;
  unsigned rpos_;
  IZVStream* child_;
};

// A reader with an owned 4096-byte buffer over child; 0.
BR_MUST_CHECK brerror_t ZVBufStream__new(IZVBufferedReadStream** out, IZVStream* child);

#endif
