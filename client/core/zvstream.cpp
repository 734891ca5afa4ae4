// zvstream: file streams, temporary streams, the copy pump and gather write.
#include "zvstream.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brlog.h"
#include "brthread.h"

namespace {

const char kStrm[] = "ZVSTRM";
const char kOpen[] = "ZVSTREAM";

// Returns a heap copy that the caller owns and releases with free, or NULL when s is NULL or
// memory runs out. The streams keep such copies so that their path strings do not depend on the
// lifetime of the caller's buffer.
char* dup_text(const char* s) {
  if (s == NULL) return NULL;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(malloc(n));
  if (p != NULL) memcpy(p, s, n);
  return p;
}

// The present flags are read first so that only FD_CLOEXEC is added and the other descriptor flags
// stay. Files opened here already carry the bit from open; this step matters for descriptors and
// sockets handed in from outside.
void set_cloexec(int fd) {
  int fl = fcntl(fd, F_GETFD);
  if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// Points into path itself, so the result lives only as long as path does. "/a/b.txt" gives
// "b.txt", a name without a slash comes back whole, and a trailing slash gives an empty string.
const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

}  // namespace

// --- ZVStreamPosix -----------------------------------------------------------------

ZVStreamPosix::ZVStreamPosix(int fd, int flags, const char* path)
    : fd_(fd), flags_(flags), path_(dup_text(path)) {
  if (fd_ >= 0) set_cloexec(fd_);
}

ZVStreamPosix::~ZVStreamPosix() {
  // close() leaves -1 in fd_, so a stream already closed is not closed a second time here. The
  // call goes straight to the system and not through the virtual close, which is why a temporary
  // file survives a release without close.
  if (fd_ >= 0) ::close(fd_);
  free(path_);
}

// The caller gets an untyped pointer, so each case must first cast to exactly the interface asked
// for: the bases lie at different addresses inside the object, and a plain this would reach the
// wrong method table.
void* ZVStreamPosix::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVSTREAM) return static_cast<IZVStream*>(this);
  if (iid == ZVTYPE_IID_IZVSTREAMSPACEALLOC) return static_cast<IZVStreamSpaceAlloc*>(this);
  if (iid == ZVTYPE_IID_IZVPOSIXFILESTREAM) return static_cast<IZVPosixFileStream*>(this);
  // Only a stream that knows its file's name is one.
  if (iid == ZVTYPE_IID_IZVFILESTREAM && path_ != NULL)
    return static_cast<IZVFileStream*>(static_cast<IZVPosixFileStream*>(this));
  return NULL;
}

brssize_t ZVStreamPosix::read(void* buf, brsize_t len) {
  ssize_t r = ::read(fd_, buf, len);
  if (r >= 0) return (brssize_t)r;
  // errno is saved before logging, since the log call may overwrite it.
  int err = errno;
  // EAGAIN only means that no data is there yet and can come back on every poll, so it is returned
  // without an error line in the log.
  if (err != EAGAIN)
    __brlog(kStrm, BRLOG_SEVERITY_ERROR, "READ(%d, %p, %d) FAILED [%d] %s\n", fd_, buf, (int)len,
            err, strerror(err));
  return brposix__maperrno(err);
}

brssize_t ZVStreamPosix::write(const void* data, brsize_t len) {
  // The mode bits are checked here because the descriptor may allow more than the stream does: a
  // temporary file is open for both directions even when flags ask for reading only.
  if (!(flags_ & ZVSTREAM_WRITE)) return BRERR_INVAL;
  ssize_t r = ::write(fd_, data, len);
  if (r >= 0) return (brssize_t)r;
  int err = errno;
  __brlog(kStrm, BRLOG_SEVERITY_ERROR, "WRITE(%d, %p, %d) FAILED [%d] %s\n", fd_, data, (int)len,
          err, strerror(err));
  return brposix__maperrno(err);
}

broff_t ZVStreamPosix::seek(broff_t offset, int whence) {
  int w;
  // The origins are translated because they are shifted against the system's: ZVSTREAM_SEEK_SET is
  // 1, while SEEK_SET is 0. A caller that passes a system constant by mistake gets a different
  // origin or the warning below.
  switch (whence) {
    case ZVSTREAM_SEEK_SET: w = SEEK_SET; break;
    case ZVSTREAM_SEEK_CUR: w = SEEK_CUR; break;
    case ZVSTREAM_SEEK_END: w = SEEK_END; break;
    default:
      __brlog(kStrm, BRLOG_SEVERITY_WARNING, "Invalid whence: %d -- Setting to SEEK_SET\n", whence);
      w = SEEK_SET;
  }
  off_t r = lseek(fd_, (off_t)offset, w);
  if (r >= 0) return (broff_t)r;
  int err = errno;
  __brlog(kStrm, BRLOG_SEVERITY_ERROR, "SEEK(%d, %lld, %d) FAILED [%d] %s\n", fd_,
          (long long)offset, w, err, strerror(err));
  return brposix__maperrno(err);
}

// A caller that syncs wants to know the data reached the disk, so a failed
// fsync is reported rather than swallowed.
brerror_t ZVStreamPosix::sync() {
  if (fsync(fd_) == 0) return BRERR_NONE;
  return brposix__maperrno(errno);
}

brerror_t ZVStreamPosix::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // The system may give the same number to the next file opened anywhere in the process. Without
    // the -1, a second close or the destructor would close that other file.
    fd_ = -1;
  }
  return BRERR_NONE;
}

int64_t ZVStreamPosix::sendTo(IZVStream* dst, broff_t len) {
  return ZVStream__sendTo(this, dst, len);
}

brerror_t ZVStreamPosix::allocateSpace(broff_t size) {
  // Remembers the position so that the last seek can put it back whether or not the write
  // succeeds. For example, at position 100 with size 50 the seek goes to 146, the four zero bytes
  // fill 146 to 149, the file reaches 150 bytes, and the position returns to 100.
  broff_t where = seek(0, ZVSTREAM_SEEK_CUR);
  __brlog(kStrm, BRLOG_SEVERITY_TRACE, "ALLOCATING SPACE(%lld)\n", (long long)size);
  brerror_t rc = BRERR_NONE;
  if (seek(size - 4, ZVSTREAM_SEEK_CUR) < 1) {
    __brlog(kStrm, BRLOG_SEVERITY_ERROR, " -- Failed to set file pointer: %d\n", errno);
    rc = BRERR_IO;
  } else {
    static const char zeros[4] = {0, 0, 0, 0};
    // Goes through the stream's own write, so a stream without ZVSTREAM_WRITE fails here and the
    // result is BRERR_IO.
    if (write(zeros, 4) != 4) {
      __brlog(kStrm, BRLOG_SEVERITY_ERROR, " -- Failed to write at offset %lld: %d\n",
              (long long)size, errno);
      rc = BRERR_IO;
    }
  }
  seek(where, ZVSTREAM_SEEK_SET);
  return rc;
}

brssize_t ZVStreamPosix::getFilePath(char* buf, brsize_t size) {
  if (path_ == NULL) return BRERR_NOENT;
  size_t n = strlen(path_);
  if (buf != NULL && size > 0) {
    // One byte is kept for the terminator. With the path "/tmp/a.txt" (10 characters) and size 4,
    // buf receives "/tm" and the result is 10; a result of size or more tells the caller that the
    // copy was cut.
    size_t c = n < size - 1 ? n : size - 1;
    memcpy(buf, path_, c);
    buf[c] = '\0';
  }
  return (brssize_t)n;
}

// The number is lent, not duplicated: the borrower must not close it, and it is -1 once the stream
// is closed.
int ZVStreamPosix::getFileDescriptor() {
  __brlog(kStrm, BRLOG_SEVERITY_INFO, "GIVING SENDTO MY FD: %d\n", fd_);
  return fd_;
}

// Nothing has to be restored, because the stream kept fd_ while it was lent; the call only records
// the transfer in the log.
brerror_t ZVStreamPosix::returnFileDescriptor(int fd, broff_t bytes) {
  __brlog(kStrm, BRLOG_SEVERITY_INFO, "SENDTO GAVE MY FD BACK: %d %d (%lld bytes)\n", fd, fd_,
          (long long)bytes);
  return BRERR_NONE;
}

// --- ZVStreamPosixTemp ---------------------------------------------------------------

ZVStreamPosixTemp::ZVStreamPosixTemp(int fd, int flags, const char* path, const char* deletepath)
    : ZVStreamPosix(fd, flags, path), deletepath_(dup_text(deletepath)) {}

// Releases the name only. The base destructor then closes a descriptor that is still open.
ZVStreamPosixTemp::~ZVStreamPosixTemp() { free(deletepath_); }

brerror_t ZVStreamPosixTemp::close() {
  // The file goes away whatever the close says; the caller still hears it.
  const brerror_t rc = ZVStreamPosix::close();
  // Clearing the name afterwards makes the removal happen once. A second close must not unlink a
  // new file that has since taken the same path.
  if (deletepath_ != NULL) {
    __brlog("TMPSTRM", BRLOG_SEVERITY_INFO, "Unlinking Temporary Stream @ '%s'\n", deletepath_);
    unlink(deletepath_);
    free(deletepath_);
    deletepath_ = NULL;
  }
  return rc;
}

// --- factories -----------------------------------------------------------------------

int ZVStream__mapFlags(int flags) {
  int o;
  // Exactly one access mode results from the two low bits. O_RDONLY is 0 on common systems, so a
  // result of 0 is valid and callers must test for a negative value to find the error. As an
  // example, 0x3003 becomes O_RDWR | O_CREAT | O_TRUNC.
  switch (flags & (ZVSTREAM_READ | ZVSTREAM_WRITE)) {
    case ZVSTREAM_READ: o = O_RDONLY; break;
    case ZVSTREAM_WRITE: o = O_WRONLY; break;
    case ZVSTREAM_READ | ZVSTREAM_WRITE: o = O_RDWR; break;
    default: return BRERR_INVAL;
  }
  if (flags & ZVSTREAM_CREATE) o |= O_CREAT;
  if (flags & ZVSTREAM_TRUNCATE) o |= O_TRUNC;
  if (flags & ZVSTREAM_EXCLUSIVE) o |= O_EXCL;
  return o;
}

// The descriptor opened without waiting stays when it is a regular file
// (then reading waits as usual again); otherwise it is closed.
BR_MUST_CHECK static brerror_t keep_if_regular(int fd, const char* path) {
  struct stat st;
  // The check is made on the open descriptor and not on the path, so the file examined is the very
  // one that will be read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    __brlog(kOpen, BRLOG_SEVERITY_ERROR, "  -- Not a regular file, not opened: '%s'\n", path);
    ::close(fd);
    // The descriptor is already closed at this point, so the caller must only pass the error on
    // and not close it again.
    return BRERR_UNSUPPORTED;
  }
  // Clears just O_NONBLOCK and keeps the other status flags.
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return BRERR_NONE;
}

brerror_t ZVStream__newRaw(IZVStream** out, const char* path, int flags) {
  int oflags = ZVStream__mapFlags(flags);
  if (oflags < 0) {
    __brlog(kOpen, BRLOG_SEVERITY_ERROR,
            "  -- Aborting open file '%s' because flags couldn't be mapped: %d\n", path, flags);
    return BRERR_INVAL;
  }
  // The permissions count only when open creates the file, and the process umask still removes
  // bits from them. With flags 0x0180100A the upper half is 0x180, which is octal 0600; without
  // ZVSTREAM_MODEBITS the request is 0666.
  mode_t mode = (flags & ZVSTREAM_MODEBITS) ? (mode_t)((flags >> 16) & 0777) : 0666;
  // O_CLOEXEC at open: setting it afterwards leaves a window in which another
  // thread's child could inherit the descriptor.
  const int nonblock = (flags & ZVSTREAM_REGULAR) ? O_NONBLOCK : 0;
  int fd = open(path, oflags | O_CLOEXEC | nonblock, mode);
  if (fd < 0) {
    int err = errno;
    __brlog(kOpen, BRLOG_SEVERITY_ERROR, "  -- Failed to open file '%s' (o%o): %d %s\n", path,
            (unsigned)oflags, err, strerror(err));
    return brposix__maperrno(err);
  }
  if (nonblock != 0) {
    const brerror_t rc = keep_if_regular(fd, path);
    // *out has not been written yet, so the caller's pointer is unchanged on failure.
    if (rc != BRERR_NONE) return rc;
  }
  *out = new ZVStreamPosix(fd, flags, path);
  return BRERR_NONE;
}

brerror_t ZVStream__newFromPath(IZVStream** out, const char* path, int, int flags) {
  brerror_t rc = ZVStream__newRaw(out, path, flags);
  if (rc != BRERR_NONE)
    __brlog("ZVFILE", BRLOG_SEVERITY_ERROR, "  -- Failed to open file '%s' @ '%s' Error: %d (%s)\n",
            last_component(path), path, rc, brerror_tostring(rc));
  return rc;
}

// Ownership passes at once: the caller must not close fd afterwards. The flags are taken as given
// and not compared with the mode the descriptor was opened in.
brerror_t ZVStream__newForFD(IZVStream** out, int fd, int flags) {
  *out = new ZVStreamPosix(fd, flags, NULL);
  return BRERR_NONE;
}

// POSIX sockets are ordinary int descriptors, so the wider argument is narrowed and the same
// stream class serves it.
brerror_t ZVStream__newForSocket(IZVStream** out, unsigned long sock, int flags) {
  *out = new ZVStreamPosix((int)sock, flags, NULL);
  return BRERR_NONE;
}

brerror_t ZVStream__newTempStreamIn(IZVStream** out, int flags, const char* dir, char* pathbuf,
                                    unsigned size) {
  if (dir == NULL) dir = "/tmp";
  size_t dirlen = strlen(dir);
  char* name = pathbuf;
  size_t cap = size;
  if (pathbuf != NULL) {
    // The 12 covers a slash, the ten characters of the name pattern and the terminator. For "/tmp"
    // that makes 16, so a buffer of 16 is just enough and one of 15 is refused.
    if (dirlen + 12 > size) return BRERR_NOSPACE;
  } else {
    cap = dirlen + 16;
    name = static_cast<char*>(malloc(cap));
    if (name == NULL) return BRERR_NOMEM;
  }
  // The length test keeps the index in range for an empty dir, which gets no slash and so yields a
  // name relative to the working directory.
  bool slash = dirlen > 0 && dir[dirlen - 1] != '/';
  snprintf(name, cap, "%s%sxqx_XXXXXX", dir, slash ? "/" : "");
  // mkostemp replaces the six X characters inside name, so the buffer must be writable and holds
  // the real path only after this call. It creates the file exclusively, so an existing file is
  // never taken over.
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    __brlog(kOpen, BRLOG_SEVERITY_ERROR, "  -- Failed to create temp file '%s': %d %s\n", name,
            err, strerror(err));
    if (pathbuf == NULL) free(name);
    return brposix__maperrno(err);
  }
  *out = new ZVStreamPosixTemp(fd, flags, name, pathbuf == NULL ? name : NULL);
  // The stream made its own copies of the name, so the local buffer can go.
  if (pathbuf == NULL) free(name);
  return BRERR_NONE;
}

brerror_t ZVStream__newTempStream(IZVStream** out, int flags, char* pathbuf, unsigned size) {
  return ZVStream__newTempStreamIn(out, flags, NULL, pathbuf, size);
}

// --- helpers --------------------------------------------------------------------------

brerror_t ZVStream__mmap(int fd, void** addr, broff_t offset, unsigned len, int prot, int) {
  int p = 0;
  if (prot & 1) p |= PROT_READ;
  if (prot & 2) p |= PROT_WRITE;
  // The mapping is private, so writes to the memory stay in this process and do not reach the
  // file. The offset must be a multiple of the page size, or the call fails. *addr is left alone
  // on failure.
  void* m = mmap(*addr, len, p, MAP_PRIVATE, fd, (off_t)offset);
  if (m == MAP_FAILED) return brposix__maperrno(errno);
  *addr = m;
  return BRERR_NONE;
}

brerror_t ZVStream__munmap(void* addr, unsigned len) {
  if (munmap(addr, len) != 0) return brposix__maperrno(errno);
  return BRERR_NONE;
}

int64_t ZVStream__sendTo(IZVStream* src, IZVStream* dst, broff_t len) {
  if (len == 0) return 0;
  return ZVStream__sendToHelper(src, dst, len, NULL, NULL);
}

// ctx must have been converted to void* from an IZVStream* and not from a concrete class pointer,
// because the cast back does no address adjustment. Negative stream errors pass through unchanged.
int ZVStream__xmlReader(void* ctx, void* buf, unsigned len) {
  return static_cast<IZVStream*>(ctx)->read(buf, len);
}

int ZVStream__xmlWriter(void* ctx, const void* data, unsigned len) {
  return static_cast<IZVStream*>(ctx)->write(data, len);
}

// --- copy pump ------------------------------------------------------------------------

namespace {

const char kSend[] = "SENDTO";
const unsigned kPumpChunk = 131072;

struct PumpStats {
  int64_t written = 0;
  int64_t totread = 0;
  int64_t readms = 0;
  int64_t writems = 0;
  int nreads = 1;  // counts chunks, starting at one
  int nwrites = 0;
};

void log_pump_end(const PumpStats& st, int64_t totalms) {
  __brlog(kSend, BRLOG_SEVERITY_DEBUG,
          "read/write loop sent %lld bytes in %lldms (%lldms reading, %lldms writing)\n",
          (long long)st.written, (long long)totalms, (long long)st.readms, (long long)st.writems);
  __brlog(kSend, BRLOG_SEVERITY_DEBUG, "    nreads:    %d\n", st.nreads);
  __brlog(kSend, BRLOG_SEVERITY_DEBUG, "    nwrites:   %d\n", st.nwrites);
  __brlog(kSend, BRLOG_SEVERITY_DEBUG, "    totread:   %lld\n", (long long)st.totread);
  __brlog(kSend, BRLOG_SEVERITY_DEBUG, "    totwrite:  %lld\n", (long long)st.written);
  if (st.nreads > 0)
    __brlog(kSend, BRLOG_SEVERITY_DEBUG, "    avgreads:  %lld\n",
            (long long)(st.totread / st.nreads));
  if (st.nwrites > 0)
    __brlog(kSend, BRLOG_SEVERITY_DEBUG, "    avgwrites: %lld\n",
            (long long)(st.written / st.nwrites));
}

// Writes the whole chunk; 0, or the negative code of the write that failed.
BR_MUST_CHECK brerror_t pump_write(IZVStream* dst, const char* buf, brsize_t n, PumpStats* st) {
  brsize_t off = 0;
  // A write may take only part of the chunk, so the rest is offered again: of 1000 bytes, a first
  // write of 600 is followed by one for the remaining 400.
  while (off < n) {
    int64_t t0 = brthread__getticks();
    brssize_t w = dst->write(buf + off, n - off);
    int64_t dt = brthread__getticks() - t0;
    st->writems += dt;
    st->nwrites++;
    if (w < 0) {
      __brlog(kSend, BRLOG_SEVERITY_ERROR, "Failed to write dst @ %lld in %lldms: %d (%s)\n", (long long)st->written,
              (long long)dt, w, brerror_tostring(w));
      return w;
    }
    off += (brsize_t)w;
    // Counted after each write and not per chunk, so that bytes delivered before a failure in the
    // middle of a chunk still appear in the result.
    st->written += w;
  }
  return BRERR_NONE;
}

}  // namespace

int64_t ZVStream__sendToHelper(IZVStream* src, IZVStream* dst, int64_t len,
                               ZVStreamSendToProgress_t progress, void* context) {
  if (len == 0) return 0;
  __brlog(kSend, BRLOG_SEVERITY_DEBUG, "USING read/write loop to send %lld bytes\n",
          (long long)len);
  char* buf = static_cast<char*>(malloc(kPumpChunk));
  if (buf == NULL) return BRERR_NOMEM;
  PumpStats st;
  brerror_t failure = BRERR_NONE;
  int64_t remaining = len;
  int64_t start = brthread__getticks();
  // Each exit from the loop is a break, so the statistics and the release of buf below are reached
  // on every path.
  for (;;) {
    brsize_t want = kPumpChunk;
    // Limits the read so that no byte beyond len is taken from src, where it would be lost to the
    // next reader. A len of 300000 asks for at most 131072, 131072 and then 37856 bytes when the
    // reads come back full. A negative len always asks for a full chunk.
    if (len > 0 && remaining < (int64_t)kPumpChunk) want = (brsize_t)remaining;
    int64_t t0 = brthread__getticks();
    brssize_t r = src->read(buf, want);
    int64_t dt = brthread__getticks() - t0;
    st.readms += dt;
    // The source may end before len bytes have come; that is no failure, and the smaller count is
    // returned.
    if (r == 0) break;
    if (r < 0) {
      __brlog(kSend, BRLOG_SEVERITY_ERROR, "Failed to read src @ %lld in %lldms: %d (%s)\n", (long long)st.written,
              (long long)dt, r, brerror_tostring(r));
      failure = r;
      break;
    }
    st.totread += r;
    int64_t before = st.written;
    failure = pump_write(dst, buf, (brsize_t)r, &st);
    if (failure != BRERR_NONE) break;
    st.nreads++;
    // Runs once per chunk, after pump_write has delivered all of it. A stop leaves failure at
    // BRERR_NONE, so the count is what the caller gets.
    if (progress != NULL) {
      ZVStreamSendToInfo_s info = {st.written, context};
      if (progress(&info) != 0) {
        __brlog(kSend, BRLOG_SEVERITY_WARNING, "read/write loop break!\n");
        break;
      }
    }
    if (len > 0) {
      remaining -= st.written - before;
      if (remaining <= 0) break;
    }
  }
  log_pump_end(st, brthread__getticks() - start);
  free(buf);
  // If the source fails after 131072 bytes were written, a call with len 300000 returns 131072,
  // which the caller can recognise as short. The same failure with len -1 returns the error code.
  if (failure != BRERR_NONE && (st.written == 0 || len < 0)) return failure;
  return st.written;
}

int64_t ZVStream__sendToHelper(IZVStream* src, IZVStream* dst, int64_t len) {
  return ZVStream__sendToHelper(src, dst, len, NULL, NULL);
}

// --- gather write ---------------------------------------------------------------------

namespace {

const char kWritev[] = "WRITEV";
const char kBrsock[] = "BRSOCK";
const unsigned kCollateMax = 4096;

// Small lists leave in one write so that a header and a short body share one
// system call.
brssize_t writev_collated(IZVStream* s, brvector_s* vec, int n, unsigned total) {
  __brlog(kWritev, BRLOG_SEVERITY_TRACE2, "Collating into single buffer to call send on...\n");
  char block[kCollateMax];
  unsigned off = 0;
  for (int i = 0; i < n; i++) {
    // An empty entry may carry a NULL pointer, which memcpy must not be given even for zero bytes.
    if (vec[i].len > 0) memcpy(block + off, vec[i].data, vec[i].len);
    off += vec[i].len;
  }
  __brlog(kWritev, BRLOG_SEVERITY_TRACE2, "Calling Send on Collated - Length %d:\n", (int)total);
  brlog_hexdump(kWritev, BRLOG_SEVERITY_TRACE2, block, (int)total, 0);
  brssize_t r = s->write(block, total);
  if (r < 0) __brlog(kBrsock, BRLOG_SEVERITY_ERROR, "Stream write failed: %d (%s)!\n", r, brerror_tostring(r));
  return r;
}

}  // namespace

brerror_t ZVStream__writeWhole(IZVStream* s, const void* data, brsize_t len) {
  const brssize_t n = s->write(data, len);
  if (n < 0) return (brerror_t)n;
  // n is known not to be negative here, so the cast for the comparison is exact.
  return (brsize_t)n == len ? BRERR_NONE : BRERR_NOSPACE;
}

brssize_t ZVStream__writevHelper(IZVStream* s, brvector_s* vec, int n) {
  // The sum is 64 bits wide because it decides whether the data fits the stack buffer. In 32 bits,
  // two lengths of 0x80000000 would add up to 0 and take the collating path.
  uint64_t total = 0;
  for (int i = 0; i < n; i++) total += vec[i].len;
  if (total <= kCollateMax) return writev_collated(s, vec, n, (unsigned)total);
  __brlog(kWritev, BRLOG_SEVERITY_TRACE2, "Calling str->write on each individual buffer...\n");
  brssize_t done = 0;
  for (int i = 0; i < n; i++) {
    __brlog(kWritev, BRLOG_SEVERITY_TRACE2, "Calling str->write on VECTOR[%d] - Length %d:\n", i, (int)vec[i].len);
    brlog_hexdump(kWritev, BRLOG_SEVERITY_TRACE2, vec[i].data, (int)vec[i].len, 0);
    brssize_t r = s->write(vec[i].data, vec[i].len);
    if (r < 0) {
      __brlog(kBrsock, BRLOG_SEVERITY_ERROR, "Stream write failed: %d (%s)!\n", r, brerror_tostring(r));
      // With buffers of 3000, 2000 and 1000 bytes, a failure on the second returns 3000; the error
      // itself is then only in the log, and the caller must notice the short count.
      return i == 0 ? r : done;
    }
    done += r;
    // Stops at a short write, since going on with the next buffer would leave a gap in the output.
    // If the second of those buffers takes only 500 bytes, the result is 3500. The cast follows
    // the test for negative values, which would otherwise look huge.
    if ((uint32_t)r < vec[i].len) {
      __brlog(kBrsock, BRLOG_SEVERITY_DEBUG, "Short write in simulated writev (%d): %d != %d\n", i,
              r, (int)vec[i].len);
      return done;
    }
  }
  return done;
}

// --- line reader --------------------------------------------------------------------

namespace {

const int kLineBuffer = 4096;

// The clock of the silence rule; hosts and tests that drive time set it.
int64_t (*g_lineClock)(void* ctx) = NULL;
void* g_lineClockCtx = NULL;

int64_t lineTicks() { return g_lineClock != NULL ? g_lineClock(g_lineClockCtx) : brthread__getticks(); }

struct LineReader {
  IZVStream* stream;
  brlog_severity_e severity;
  ZVStreamLineCallback_t callback;
  void* context;
  // Time at which the callback was last given a line, empty ones included; it starts at the
  // beginning of the reading.
  int64_t lastCall;

  BR_MUST_CHECK brerror_t hand(char* line) {
    __brlog(kStrm, severity, "LINE: '%s'\n", line);
    // The time is taken before the callback runs, so time spent inside the callback counts towards
    // the silence.
    lastCall = lineTicks();
    return callback(stream, line, context);
  }

  // Hands every complete line of buf[0, *held) and moves the unended rest to
  // the front.  A full buffer without an end goes out whole: the peer's
  // line is longer than we can hold, and waiting would never end it.
  BR_MUST_CHECK brerror_t split(char* buf, int* held) {
    int start = 0;
    for (int i = 0; i < *held; i++) {
      if (buf[i] != '\r' && buf[i] != '\n') continue;
      // Lines are terminated in place, so the text given to the callback is valid only during the
      // call.
      buf[i] = '\0';
      const brerror_t rc = hand(buf + start);
      if (rc != BRERR_NONE) return rc;
      start = i + 1;
    }
    *held -= start;
    BRASSERT(*held >= 0 && *held < kLineBuffer);
    // The two ranges can overlap, which memmove allows and memcpy does not.
    memmove(buf, buf + start, (size_t)*held);
    // Emptying the buffer here keeps *held at 4094 or less on a normal return, so the next read
    // always asks for at least one byte. A line of 5000 bytes arrives as two pieces of 4095 and
    // 905.
    if (*held == kLineBuffer - 1) {
      buf[*held] = '\0';
      *held = 0;
      return hand(buf);
    }
    return BRERR_NONE;
  }
};

}  // namespace

brerror_t ZVStream__readLines(IZVStream* stream, brlog_severity_e severity, ZVStreamLineCallback_t callback,
                              void* context) {
  char* buf = static_cast<char*>(malloc(kLineBuffer));
  if (buf == NULL) return BRERR_NOMEM;
  // Starting the clock now means that a stream silent from the outset gets its first empty line
  // only after a full second.
  LineReader r = {stream, severity, callback, context, lineTicks()};
  int held = 0;
  brerror_t rc = BRERR_NONE;
  for (;;) {
    // One byte stays free for a terminator. The length is never 0, so a result of 0 can only mean
    // the end of the stream.
    const brssize_t n = stream->read(buf + held, (brsize_t)(kLineBuffer - 1 - held));
    if (n == BRERR_TIMEDOUT) {
      __brlog(kStrm, BRLOG_SEVERITY_DEBUG1, "READ TIMED OUT\n");
      // Timeouts shorter than a second are passed over until 1000 ms have gone by since the last
      // line. With reads timing out every 300 ms, the fourth one, at about 1200 ms, hands on the
      // empty line, and hand starts the count anew.
      if (lineTicks() - r.lastCall < 1000) continue;
      char empty[1] = {'\0'};
      rc = r.hand(empty);
      if (rc != BRERR_NONE) break;
      continue;
    }
    if (n < 1) {
      rc = (brerror_t)n;
      // The unended rest is handed on only at the end of the stream; after a read error it is
      // dropped and the error is returned.
      if (n == 0 && held > 0) {
        buf[held] = '\0';
        rc = r.hand(buf);
      }
      break;
    }
    __brlog(kStrm, BRLOG_SEVERITY_TRACE, "READ: %d\n", (int)n);
    held += (int)n;
    rc = r.split(buf, &held);
    if (rc != BRERR_NONE) break;
  }
  free(buf);
  return rc;
}

void ZVStream__setLineClock(int64_t (*fn)(void* ctx), void* ctx) {
  g_lineClock = fn;
  // The context is dropped together with the function, so no stale pointer stays behind. The two
  // globals are set one after the other without a lock, so a reader running meanwhile could pair
  // one with the wrong other.
  g_lineClockCtx = fn != NULL ? ctx : NULL;
}
