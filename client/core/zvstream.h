// zvstream: the stream interfaces every byte transport of the system goes
// through, the open-mode bits and seek origins they share, the file-descriptor
// stream ZVStreamPosix with its temporary-file variant, and the copy pump and
// gather write behind every sendTo.
//
// Calling rules every stream keeps:
// - read returns the bytes placed in buf (at most len), 0 at the end of the
//   data, or a negative brerror_t; BRERR_TIMEDOUT and BRERR_TRYAGAIN mean "nothing now, ask again".
// - write returns the bytes taken (possibly fewer than len) or a negative
//   code; a stream that cannot be written returns BRERR_INVAL.
// - seek takes ZVSTREAM_SEEK_SET/CUR/END and returns the new position;
//   seek(0, ZVSTREAM_SEEK_CUR) asks for the current one.  Streams that cannot
//   seek return BRERR_INVAL or BRERR_UNSUPPORTED.
// - close releases the underlying resource; the object itself lives until
//   its last dnref.
// - sendTo(dst, len) copies len bytes (len < 0: until read returns 0) and
//   returns the bytes written to dst or a negative code.
// Side interfaces (file path, descriptor, space allocation, socket) are only
// reached through getifc and share the stream's one reference count.
#ifndef ZVSTREAM_H
#define ZVSTREAM_H

#include <stdint.h>

#include "brerror.h"
#include "brlog.h"
#include "brsocket.h"
#include "zvobj.h"

typedef uint32_t brsize_t;   // byte count
typedef int32_t brssize_t;   // byte count, or a negative brerror_t
typedef int64_t broff_t;     // offset or length

// Open-mode bits of the file-stream factories; the memory stream uses the
// two low ones too.  At least one of the two low bits must be set.
#define ZVSTREAM_READ 0x1
#define ZVSTREAM_WRITE 0x2
#define ZVSTREAM_MODEBITS 0x8  // permission bits of a created file in flags >> 16 & 0777
#define ZVSTREAM_CREATE 0x1000
#define ZVSTREAM_TRUNCATE 0x2000
#define ZVSTREAM_EXCLUSIVE 0x4000
// Only a regular file: opened without waiting (a FIFO would wait for a
// writer for ever), then checked on the descriptor; anything else is
// BRERR_UNSUPPORTED and nothing stays open.
#define ZVSTREAM_REGULAR 0x8000

// Seek origins.  They are 1-based on purpose: 0 is not an origin.
#define ZVSTREAM_SEEK_SET 1
#define ZVSTREAM_SEEK_CUR 2
#define ZVSTREAM_SEEK_END 3

class IZVStream : public IZVObj {
 public:
  BR_MUST_CHECK virtual brssize_t read(void* buf, brsize_t len) = 0;
  BR_MUST_CHECK virtual brssize_t write(const void* data, brsize_t len) = 0;
  virtual broff_t seek(broff_t offset, int whence) = 0;
  BR_MUST_CHECK virtual brerror_t sync() = 0;
  BR_MUST_CHECK virtual brerror_t close() = 0;
  virtual int64_t sendTo(IZVStream* dst, broff_t len) = 0;

 protected:
  ~IZVStream() {}
};

// pread and pwrite act at offset and leave the stream position as it was.
class IZVSeekableStream : public IZVStream {
 public:
  BR_MUST_CHECK virtual brssize_t pread(void* buf, brsize_t len, broff_t offset) = 0;
  BR_MUST_CHECK virtual brssize_t pwrite(const void* data, brsize_t len, broff_t offset) = 0;

 protected:
  ~IZVSeekableStream() {}
};

// A side interface (ZVTYPE_IID_IZVREADABORT) of streams whose reads wait on
// a peer.  abortRead may be called from any thread while a read runs: that
// read ends at once with BRERR_INTR, never with a short count taken for the
// end.  With no read running, the next read is the one that ends so.
class IZVReadAbort : public IZVObj {
 public:
  virtual void abortRead() = 0;

 protected:
  ~IZVReadAbort() {}
};

class IZVFileStream : public IZVObj {
 public:
  // BRERR_NOENT when the stream knows no path; with buf NULL the path length;
  // otherwise copies at most size bytes (terminated in the last byte of buf)
  // and returns the full path length, which may exceed what was copied.
  BR_MUST_CHECK virtual brssize_t getFilePath(char* buf, brsize_t size) = 0;

 protected:
  ~IZVFileStream() {}
};

class IZVPosixFileStream : public IZVFileStream {
 public:
  // Lends the descriptor to a sender for a direct transfer; the stream keeps
  // ownership.
  virtual int getFileDescriptor() = 0;
  // Hands the borrowed descriptor back with the bytes moved; 0.
  BR_MUST_CHECK virtual brerror_t returnFileDescriptor(int fd, broff_t bytes) = 0;

 protected:
  ~IZVPosixFileStream() {}
};

class IZVStreamSpaceAlloc : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t allocateSpace(broff_t size) = 0;

 protected:
  ~IZVStreamSpaceAlloc() {}
};

class IZVSocketStream : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t getSocket(int64_t* sock) = 0;
  BR_MUST_CHECK virtual brerror_t returnSocket(unsigned long sock, broff_t bytes) = 0;

 protected:
  ~IZVSocketStream() {}
};

// A stream over one file descriptor.  Every descriptor it takes over is
// marked close-on-exec, so child processes never inherit it.
class ZVStreamPosix : public ZVObjBase<IZVStream, IZVStreamSpaceAlloc, IZVPosixFileStream> {
 public:
  // Takes over fd; path is copied (NULL for a bare descriptor or socket).
  ZVStreamPosix(int fd, int flags, const char* path);

  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  // BRERR_INVAL unless opened with ZVSTREAM_WRITE.
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  // An unknown whence is logged and taken as ZVSTREAM_SEEK_SET.
  broff_t seek(broff_t offset, int whence) override;
  // 0, or the fsync failure as a brerror_t.
  BR_MUST_CHECK brerror_t sync() override;
  // Closes the descriptor once; 0.  A second call does nothing.
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  ~ZVStreamPosix() override;
  // Makes the file reach size bytes past the current position (by writing
  // four zero bytes at its end) and restores the position; 0 or BRERR_IO.
  BR_MUST_CHECK brerror_t allocateSpace(broff_t size) override;
  BR_MUST_CHECK brssize_t getFilePath(char* buf, brsize_t size) override;
  int getFileDescriptor() override;
  BR_MUST_CHECK brerror_t returnFileDescriptor(int fd, broff_t bytes) override;

 protected:
  void* ifcfor(zvtype_t iid) override;

  int fd_;
  int flags_;
  char* path_;
};

// A temporary file's stream.  When the stream chose and owns the name,
// close deletes the file; releasing it without close leaves the file.
class ZVStreamPosixTemp : public ZVStreamPosix {
 public:
  // deletepath: the file to remove at close, or NULL.
  ZVStreamPosixTemp(int fd, int flags, const char* path, const char* deletepath);
  BR_MUST_CHECK brerror_t close() override;
  ~ZVStreamPosixTemp() override;

 private:
  char* deletepath_;
};

// --- factories: 0 and a new stream (count 1) in *out, or an error and *out
// untouched ---------------------------------------------------------------------

// Opens path with the mapped flags.  BRERR_INVAL when neither low bit is set; the
// mapped errno when open fails (for example BRERR_EXISTS for an existing file with
// ZVSTREAM_CREATE | ZVSTREAM_EXCLUSIVE); with ZVSTREAM_REGULAR,
// BRERR_UNSUPPORTED (logged) for a path that is no regular file.
BR_MUST_CHECK brerror_t ZVStream__newRaw(IZVStream** out, const char* path, int flags);
// ZVStream__newRaw, logging the failure under "ZVFILE".  The third argument
// is ignored.
BR_MUST_CHECK brerror_t ZVStream__newFromPath(IZVStream** out, const char* path, int unused, int flags);
// Wrap an open descriptor, which the stream owns and closes from then on.
// Such a stream knows no path and does not answer IZVFileStream.
BR_MUST_CHECK brerror_t ZVStream__newForFD(IZVStream** out, int fd, int flags);
BR_MUST_CHECK brerror_t ZVStream__newForSocket(IZVStream** out, unsigned long sock, int flags);
// Creates a new file named from "xqx_XXXXXX" in dir ("/tmp" for NULL) with
// mode 0600.  With pathbuf the path is written there and stays the caller's
// to delete; BRERR_NOSPACE without creating anything when strlen(dir) + 12 > size.
// Without pathbuf the stream deletes the file at close.  flags limit what the
// stream may do (1: read-only) although the file is open for both.
BR_MUST_CHECK brerror_t ZVStream__newTempStreamIn(IZVStream** out, int flags, const char* dir, char* pathbuf,
                                    unsigned size);
BR_MUST_CHECK brerror_t ZVStream__newTempStream(IZVStream** out, int flags, char* pathbuf, unsigned size);

// --- helpers -------------------------------------------------------------------

// The platform open flags for the open-mode bits, or BRERR_INVAL when neither low bit
// is set.  Only the access, create, truncate and exclusive bits count.
int ZVStream__mapFlags(int flags);
// Maps len bytes of fd at offset privately; *addr is the hint on entry and
// the mapping on return.  prot bit 1 read, bit 2 write.  0 or the mapped
// errno.
BR_MUST_CHECK brerror_t ZVStream__mmap(int fd, void** addr, broff_t offset, unsigned len, int prot, int unused);
BR_MUST_CHECK brerror_t ZVStream__munmap(void* addr, unsigned len);
// 0 when len is 0; otherwise the copy pump without a progress callback.
int64_t ZVStream__sendTo(IZVStream* src, IZVStream* dst, broff_t len);
// Reader and writer callbacks for the XML code; ctx is an IZVStream*.
int ZVStream__xmlReader(void* ctx, void* buf, unsigned len);
int ZVStream__xmlWriter(void* ctx, const void* data, unsigned len);

// --- copy pump and gather write -------------------------------------------------

// Handed to a progress callback after every successful write.
struct ZVStreamSendToInfo_s {
  int64_t written;  // bytes written to the destination so far
  void* context;    // the caller's pointer, unchanged
};
// A non-zero answer stops the copy.
typedef int (*ZVStreamSendToProgress_t)(ZVStreamSendToInfo_s* info);

// Copies src to dst through one 128 KiB buffer: len bytes, or until src
// reads 0 when len < 0.  Returns the bytes written.  A read or write failure
// (BRERR_TIMEDOUT and BRERR_TRYAGAIN included) returns the error when nothing was written yet, and
// also when copying to the end (len < 0), since a count would look like a
// complete copy; with len > 0 the short count is returned.  A stop by the
// callback returns the count.
int64_t ZVStream__sendToHelper(IZVStream* src, IZVStream* dst, int64_t len,
                               ZVStreamSendToProgress_t progress, void* context);
int64_t ZVStream__sendToHelper(IZVStream* src, IZVStream* dst, int64_t len);

// Writes n buffers in order.  Up to 4096 bytes in all they are collated into
// one write, whose result (possibly short) is returned.  Larger lists go
// buffer by buffer: the total when all went out whole; at a short write the
// bytes written so far, that piece included; at a failure the error when it
// hit the first buffer, else the bytes written before it.
BR_MUST_CHECK brssize_t ZVStream__writevHelper(IZVStream* s, brvector_s* vec, int n);

// One write of len bytes that must take them all, for a writer that lays
// out a text in order and cannot go on past a gap.  Returns BRERR_NONE when
// the write took everything, its error when it failed, and BRERR_NOSPACE
// when it took fewer bytes (the rest is not retried).
BR_MUST_CHECK brerror_t ZVStream__writeWhole(IZVStream* s, const void* data, brsize_t len);

// --- line reader --------------------------------------------------------------------

// Handed each line (NUL-terminated, without its end character); a non-zero
// answer stops the reading and becomes its result.
typedef brerror_t (*ZVStreamLineCallback_t)(IZVStream* stream, const char* line, void* context);

// Reads stream to its end through one 4096-byte buffer and hands every line
// to callback.  Every CR or LF ends a line (CR LF gives an empty line after
// each).  A line of 4095 bytes without an end is handed on as it stands and
// the reading goes on.  A read that times out (BRERR_TIMEDOUT) hands an empty line when
// no line was handed in the last second, so the caller can stop a silent
// peer.  Each line is logged "LINE: '...'" at severity (domain "ZVSTRM").
// Returns 0 at the end of the stream (a last unterminated line is handed on
// first), the stream's error, or the first non-zero answer of callback.
BR_MUST_CHECK brerror_t ZVStream__readLines(IZVStream* stream, brlog_severity_e severity, ZVStreamLineCallback_t callback,
                              void* context);
// Replaces the clock of the readers' silence rule (default
// brthread__getticks, milliseconds) with fn(ctx); NULL restores the default.
// Set it while no reader runs.
void ZVStream__setLineClock(int64_t (*fn)(void* ctx), void* ctx);

#endif
