// zvbufstream: buffered reader with line reading.
#include "zvbufstream.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brthread.h"

ZVBufStream::ZVBufStream(IZVStream* child, unsigned size, char* buffer)
    : flags_(0),
      buf_(buffer),
      size_(size != 0 ? size : 4096),
      filled_(0),
      rpos_(0),
      child_(child) {
  if (buf_ == NULL) {
    buf_ = static_cast<char*>(malloc(size_));
    flags_ |= ZVBUFSTREAM_OWNED;
  }
  if (child_ != NULL) child_->upref();
}

ZVBufStream::~ZVBufStream() {
  if (child_ != NULL) child_->dnref();
  if (flags_ & ZVBUFSTREAM_OWNED) free(buf_);
}

void* ZVBufStream::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL;
}

// Moves the unread bytes to the front and reads more from the child.  In
// line mode it keeps reading until a line feed arrives (or the buffer fills),
// and "nothing now" answers are retried at once unless a line is already
// complete.  Returns 0 or the child's error.
brerror_t ZVBufStream::fill(bool linemode) {
  if (rpos_ < filled_ && rpos_ != 0) {
    memmove(buf_, buf_ + rpos_, filled_ - rpos_);
    filled_ -= rpos_;
    rpos_ = 0;
  } else if (rpos_ >= filled_) {
    rpos_ = filled_ = 0;
  }
  bool had_lf = linemode && filled_ > 0 && memchr(buf_, '\n', filled_) != NULL;
  if (linemode) flags_ |= ZVBUFSTREAM_LINEMODE;
  brerror_t rc = BRERR_NONE;
  for (;;) {
    if ((flags_ & ZVBUFSTREAM_ENDED) || child_ == NULL || filled_ >= size_) break;
    brssize_t r = child_->read(buf_ + filled_, size_ - filled_);
    if (r == 0) {
      flags_ |= ZVBUFSTREAM_ENDED;
      break;
    }
    if (r == BRERR_TIMEDOUT || r == BRERR_TRYAGAIN) {
      if (linemode && !had_lf) continue;
      rc = r;
      break;
    }
    if (r < 0) {
      rc = r;
      break;
    }
    unsigned start = filled_;
    filled_ += (unsigned)r;
    if (!linemode || had_lf) break;
    if (memchr(buf_ + start, '\n', (unsigned)r) != NULL) break;
  }
  flags_ &= ~ZVBUFSTREAM_LINEMODE;
  return rc;
}

brssize_t ZVBufStream::read(void* buf, brsize_t len) {
  if (filled_ == rpos_) {
    brerror_t r = fill(false);
    if (r != BRERR_NONE) return r;
  }
  unsigned avail = filled_ - rpos_;
  unsigned n = len < avail ? len : avail;
  memcpy(buf, buf_ + rpos_, n);
  rpos_ += n;
  return (brssize_t)n;
}

brssize_t ZVBufStream::gets(char* buf, brsize_t size) {
  if (filled_ == rpos_) {
    // An error after part of a line arrived ends that line instead.
    brerror_t r = fill(true);
    if (r != BRERR_NONE && filled_ == rpos_) return r;
  }
  // scan is the first byte not yet known to start no line end.  A carriage
  // return as the last buffered byte stays unscanned: the next read may bring
  // its line feed.
  unsigned scan = rpos_;
  unsigned end = 0;
  for (;;) {
    while (scan < filled_) {
      char c = buf_[scan];
      if (c == '\n') {
        end = scan + 1;
        break;
      }
      if (c == '\r') {
        if (scan + 1 >= filled_) break;
        if (buf_[scan + 1] == '\n') {
          end = scan + 2;
          break;
        }
      }
      scan++;
    }
    if (end != 0) break;
    if ((flags_ & ZVBUFSTREAM_ENDED) || child_ == NULL || filled_ - rpos_ >= size_) {
      end = filled_;
      break;
    }
    unsigned offset = scan - rpos_;
    brerror_t r = fill(true);
    scan = rpos_ + offset;
    if (r != BRERR_NONE) {
      end = filled_;
      break;
    }
  }
  unsigned linelen = end - rpos_;
  unsigned n = linelen < size ? linelen : size;
  if (n == 0) return 0;
  memcpy(buf, buf_ + rpos_, n);
  rpos_ += n;
  if (n < size) buf[n] = '\0';
  return (brssize_t)n;
}

brssize_t ZVBufStream::write(const void*, brsize_t) { return BRERR_INVAL; }

broff_t ZVBufStream::seek(broff_t, int) {
  __brlog("BUFSTR", BRLOG_SEVERITY_WARNING, "SEEKING NOT IMPLEMENTED!\n");
  return BRERR_INVAL;
}

brerror_t ZVBufStream::sync() { return BRERR_NONE; }

brerror_t ZVBufStream::close() {
  return child_ != NULL ? child_->close() : BRERR_NONE;
}

int64_t ZVBufStream::sendTo(IZVStream* dst, broff_t len) {
  return ZVStream__sendToHelper(this, dst, len);
}

int ZVBufStream::getBufferedBytes() { return (int)(filled_ - rpos_); }

brerror_t ZVBufStream::releaseReadFrom(IZVStream** out) {
  if (out != NULL)
    *out = child_;
  else if (child_ != NULL)
    child_->dnref();
  child_ = NULL;
  flags_ |= ZVBUFSTREAM_ENDED;
  return BRERR_NONE;
}

brerror_t ZVBufStream__new(IZVBufferedReadStream** out, IZVStream* child) {
  *out = new ZVBufStream(child, 0, NULL);
  return BRERR_NONE;
}
