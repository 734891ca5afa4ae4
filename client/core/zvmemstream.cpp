// zvmemstream: memory stream and write buffer.
#include "zvmemstream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brthread.h"

namespace {

const char kStrm[] = "ZVSTRM";
const unsigned kRW = ZVSTREAM_READ | ZVSTREAM_WRITE;

// Both loops that write to the child test this before the sign check, so a "nothing now" answer is
// retried and not returned as a hard error.
bool again(brssize_t r) { return r == BRERR_TIMEDOUT || r == BRERR_TRYAGAIN; }

}  // namespace

// Two cursors share the one buffer: rpos_ is where the next read starts, wlen_ is where the next
// write goes and how many bytes count as written. Both start at 0, so bytes already in a caller's
// buffer are readable at once only on a read-only stream. wlen_ never exceeds size_, and the
// bounds arithmetic below relies on that. step_ keeps the requested size even when the allocation
// fails.
ZVMemStream::ZVMemStream(unsigned flags, void* buf, int size, IZVStream* child)
    : flags_(flags),
      buf_(static_cast<char*>(buf)),
      size_(size > 0 ? (brsize_t)size : 0),
      step_(size_),
      rpos_(0),
      wlen_(0),
      child_(child) {
  if (flags_ & ZVMEMSTREAM_ALLOCATE) {
    // Zeroed, so that bytes a seek skips over never expose old heap contents.
    buf_ = size_ > 0 ? static_cast<char*>(calloc(1, size_)) : NULL;
    // With the size at 0 the bounds checks elsewhere keep reads and writes off the NULL buffer.
    if (buf_ == NULL) size_ = 0;
  }
  if (child_ != NULL) child_->upref();
}

ZVMemStream::~ZVMemStream() {
  if (child_ != NULL) {
    // The last chance for what is still collected: the owner that wanted
    // to know has flushed before letting go.
    if (wlen_ > 0 && flushStream() < 0)
      __brlog(kStrm, BRLOG_SEVERITY_WARNING, "%u collected bytes could not be passed on at the end\n", (unsigned)wlen_);
    child_->dnref();
  }
  // Ownership hangs on this flag alone; growth under ZVMEMSTREAM_COPYONGROW turns it on.
  if (flags_ & ZVMEMSTREAM_OWNED) free(buf_);
}

void* ZVMemStream::ifcfor(zvtype_t iid) {
  if (iid != ZVTYPE_IID_IZVSTREAM && iid != ZVTYPE_IID_IZVSEEKABLESTREAM) return NULL;
  // The cast comes before the conversion to void*, so the pointer handed out addresses the
  // interface and not merely the start of the object.
  return static_cast<IZVSeekableStream*>(this);
}

brssize_t ZVMemStream::read(void* buf, brsize_t len) {
  if (!(flags_ & ZVSTREAM_READ)) return BRERR_INVAL;
  brsize_t end = (flags_ & ZVSTREAM_WRITE) ? wlen_ : size_;
  if (rpos_ >= end) return 0;
  // Comparing by subtraction cannot overflow, since rpos_ is below end here.
  brsize_t n = end - rpos_ < len ? end - rpos_ : len;
  memcpy(buf, buf_ + rpos_, n);
  rpos_ += n;
  return (brssize_t)n;
}

// Enlarges the buffer to need bytes.  The stream's state is unchanged when
// that fails.
brerror_t ZVMemStream::grow(brsize_t need) {
  char* nb;
  if (flags_ & ZVMEMSTREAM_COPYONGROW) {
    // The caller's block is neither resized nor freed. Only the wlen_ written bytes move and the
    // rest is zero; swapping the flags sends the next growth through realloc on a block the stream
    // now owns.
    nb = static_cast<char*>(calloc(1, need));
    if (nb == NULL) return BRERR_NOMEM;
    if (wlen_ > 0) memcpy(nb, buf_, wlen_);
    flags_ = (flags_ & ~ZVMEMSTREAM_COPYONGROW) | ZVMEMSTREAM_OWNED;
  } else {
    // Without ZVMEMSTREAM_COPYONGROW the buffer must be NULL or come from the malloc family.
    // realloc leaves the added tail undefined, hence the memset from the old size.
    nb = static_cast<char*>(realloc(buf_, need));
    if (nb == NULL) return BRERR_NOMEM;
    memset(nb + size_, 0, need - size_);
  }
  buf_ = nb;
  size_ = need;
  return BRERR_NONE;
}

brssize_t ZVMemStream::write(const void* data, brsize_t len) {
  if (!(flags_ & ZVSTREAM_WRITE)) return BRERR_INVAL;
  if (flags_ & ZVMEMSTREAM_WRITETHROUGH) return write_through(data, len);
  if ((flags_ & ZVMEMSTREAM_GROW) && (uint64_t)wlen_ + len > size_) {
    // The sum is taken in 64 bits so it cannot wrap before the range check. One extra step is
    // added to spare the next writes a growth: with size and step 64, 60 bytes written and 10 more
    // coming, need is 60 + 10 + 64 = 134.
    uint64_t need = (uint64_t)wlen_ + len + step_;
    if (need > 0xFFFFFFFFu) return BRERR_NOMEM;
    brerror_t r = grow((brsize_t)need);
    if (r != BRERR_NONE) return r;
  }
  brsize_t room = size_ - wlen_;
  // A buffer that may not grow takes what fits: with size 8 and 6 bytes written, a write of 5
  // stores 2 and returns 2.
  brsize_t n = len < room ? len : room;
  if (n > 0) memcpy(buf_ + wlen_, data, n);
  wlen_ += n;
  return (brssize_t)n;
}

// Writes data to the child in a loop, repeating "nothing now" answers.
static brssize_t write_all(IZVStream* child, const char* data, brsize_t len) {
  brsize_t off = 0;
  while (off < len) {
    brssize_t r = child->write(data + off, len - off);
    if (again(r)) continue;
    if (r < 0) return r;
    off += (brsize_t)r;
  }
  return (brssize_t)off;
}

// Collects while the data fits, even to the last byte, and calls the child only when a write does
// not fit. With size 8 and 6 collected, a write of 2 just fills the buffer; a following write of 3
// flushes the 8 and is then collected itself. A write of 9 flushes first, which keeps the byte
// order, and goes straight to the child.
brssize_t ZVMemStream::write_through(const void* data, brsize_t len) {
  if (len != 0 && (uint64_t)wlen_ + len <= size_) {
    memcpy(buf_ + wlen_, data, len);
    wlen_ += len;
    return (brssize_t)len;
  }
  brssize_t r = flushStream();
  if (r < 0) return r;
  if (len > size_) {
    // flushStream answers 0 for an empty buffer without looking at the child, so a missing child
    // has to be caught here too.
    if (child_ == NULL) return BRERR_INVAL;
    r = write_all(child_, static_cast<const char*>(data), len);
    return r < 0 ? r : (brssize_t)len;
  }
  if (len > 0) memcpy(buf_, data, len);
  wlen_ = len;
  return (brssize_t)len;
}

// Does not look at ZVMEMSTREAM_WRITETHROUGH: on any stream with a child, sync and the destructor
// pass on all wlen_ bytes, and success empties the buffer.
brssize_t ZVMemStream::flushStream() {
  if (wlen_ == 0) return 0;
  if (child_ == NULL) return BRERR_INVAL;
  brsize_t off = 0;
  while (off < wlen_) {
    brssize_t r = child_->write(buf_ + off, wlen_ - off);
    if (again(r)) continue;
    if (r < 0) return r;
    // A child that claims more than it was given has lost count of its
    // bytes; carrying on would send or drop data unseen.
    if ((brsize_t)r > wlen_ - off) brabort_f("brssize_t ZVMemStream::flushStream()", __LINE__);
    off += (brsize_t)r;
  }
  wlen_ = 0;
  return (brssize_t)off;
}

broff_t ZVMemStream::seek(broff_t offset, int whence) {
  unsigned rw = flags_ & kRW;
  int64_t pos;
  switch (whence) {
    case ZVSTREAM_SEEK_SET: pos = offset; break;
    // A read/write stream counts from its read position; only a write-only one counts from the
    // written length.
    case ZVSTREAM_SEEK_CUR: pos = offset + (rw == ZVSTREAM_WRITE ? wlen_ : rpos_); break;
    case ZVSTREAM_SEEK_END: pos = offset + size_; break;
    default:
      __brlog(kStrm, BRLOG_SEVERITY_WARNING, "Invalid whence: %d -- Setting to SEEK_SET\n", whence);
      pos = offset;
  }
  if (rw == 0) return BRERR_INVAL;
  // Kept within the buffer: the written length is what getBuffer hands out,
  // and the read position is where the next read copies from.
  if (pos < 0) pos = 0;
  // The end itself is a valid position: with size 100, ZVSTREAM_SEEK_END and offset 5 give 105,
  // cut to 100.
  if (pos > (int64_t)size_) pos = size_;
  if (rw == kRW) {
    __brlog(kStrm, BRLOG_SEVERITY_DEBUG,
            "Stream is read/write -- just seeking read pointer from %u to %lld at %d = %lld\n",
            rpos_, (long long)offset, whence, (long long)pos);
    // This may lie beyond wlen_; reads then return 0 until writes have passed it.
    rpos_ = (brsize_t)pos;
  } else if (rw == ZVSTREAM_WRITE) {
    wlen_ = (brsize_t)pos;
  } else {
    rpos_ = (brsize_t)pos;
  }
  return (int32_t)pos;
}

// A caller that syncs a write buffer wants to know that its bytes reached
// the child, so the flush's failure is reported before the child's own.
brerror_t ZVMemStream::sync() {
  if (child_ == NULL) return BRERR_NONE;
  brssize_t f = flushStream();
  // The child is synced even when the flush failed.
  brerror_t s = child_->sync();
  return f < 0 ? f : s;
}

brerror_t ZVMemStream::close() { return BRERR_NONE; }

int64_t ZVMemStream::sendTo(IZVStream* dst, broff_t len) {
  return ZVStream__sendToHelper(this, dst, len);
}

brssize_t ZVMemStream::pread(void* buf, brsize_t len, broff_t offset) {
  broff_t cur = seek(0, ZVSTREAM_SEEK_CUR);
  // seek clamps, so an answer other than offset means the offset lies outside the buffer; the old
  // position is then put back.
  if (offset != cur && seek(offset, ZVSTREAM_SEEK_SET) != offset) {
    seek(cur, ZVSTREAM_SEEK_SET);
    return BRERR_INVAL;
  }
  brssize_t r = read(buf, len);
  seek(cur, ZVSTREAM_SEEK_SET);
  return r;
}

// On a write-only stream the position is the written length, so the last seek restores it: with 10
// bytes written, 4 bytes at offset 2 move wlen_ to 2, then 6, then back to 10.
brssize_t ZVMemStream::pwrite(const void* data, brsize_t len, broff_t offset) {
  broff_t cur = seek(0, ZVSTREAM_SEEK_CUR);
  if (offset != cur && seek(offset, ZVSTREAM_SEEK_SET) != offset) {
    seek(cur, ZVSTREAM_SEEK_SET);
    return BRERR_INVAL;
  }
  brssize_t r = write(data, len);
  seek(cur, ZVSTREAM_SEEK_SET);
  return r;
}

brerror_t ZVMemStream::getBuffer(void** data, brsize_t* len) {
  if (data != NULL) *data = buf_;
  if (len != NULL) *len = (flags_ & ZVSTREAM_WRITE) ? wlen_ : size_;
  return BRERR_NONE;
}

brssize_t ZVMemStream::puts(const char* s) {
  if (s == NULL) s = "(null)";
  return write(s, (brsize_t)strlen(s));
}

brssize_t ZVMemStream::puts(int v) {
  // Fits the longest int, "-2147483648": 11 characters and the terminator.
  char t[12];
  snprintf(t, sizeof t, "%d", v);
  return puts(static_cast<const char*>(t));
}

brssize_t ZVMemStream::puts(unsigned v) {
  char t[12];
  snprintf(t, sizeof t, "%u", v);
  return puts(static_cast<const char*>(t));
}

brssize_t ZVMemStream::puts(int64_t v) {
  char t[22];
  snprintf(t, sizeof t, "%lld", (long long)v);
  return puts(static_cast<const char*>(t));
}

brssize_t ZVMemStream::puts(uint64_t v) {
  char t[22];
  snprintf(t, sizeof t, "%llu", (unsigned long long)v);
  return puts(static_cast<const char*>(t));
}

// Bytes collected for a child are dropped, not passed on; call flushStream first to keep them.
void ZVMemStream::resetStream() {
  rpos_ = 0;
  wlen_ = 0;
}

brerror_t ZVMemStream__new(IZVMemStream** out, void* buf, unsigned size, unsigned flags) {
  if (!(flags & kRW)) return BRERR_INVAL;
  ZVMemStream* s = new ZVMemStream(flags, buf, (int)size, NULL);
  void* data = NULL;
  brerror__discard(s->getBuffer(&data, NULL));  // 0 always
  // The constructor cannot report a failed allocation, so it shows as a NULL buffer; *out is then
  // left untouched.
  if ((flags & ZVMEMSTREAM_ALLOCATE) && size > 0 && data == NULL) {
    s->dnref();
    return BRERR_NOMEM;
  }
  *out = s;
  return BRERR_NONE;
}
