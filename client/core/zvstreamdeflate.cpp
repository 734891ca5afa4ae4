// zvstreamdeflate: gzip writer stream over zlib.
#include "zvstreamdeflate.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brmalloc.h"
#include "brthread.h"

namespace {

const char kDeflate[] = "DEFLATE";
const unsigned kOutSize = 16384;
// 15 bits of window plus 16: zlib writes the gzip header and trailer.
const int kGzipWindowBits = 31;

}  // namespace

ZVDeflateWriter::ZVDeflateWriter(IZVStream* child)
    : child_(child), synced_(0), closed_(0), out_(NULL) {
  if (child_ != NULL) child_->upref();
  memset(&zs_, 0, sizeof zs_);
  out_ = static_cast<unsigned char*>(malloc(kOutSize));
}

ZVDeflateWriter::~ZVDeflateWriter() {
  if (!closed_) {
    // Nobody is left to tell: drain logs a failed write, close its own.
    if (!synced_) brerror__discard(finish());
    deflateEnd(&zs_);
    if (child_ != NULL) {
      const brerror_t rc = child_->close();
      if (rc < 0)
        __brlog(kDeflate, BRLOG_SEVERITY_ERROR, "Error closing child stream: %d (%s)!\n", rc, brerror_tostring(rc));
    }
  }
  if (child_ != NULL) child_->dnref();
  free(out_);
}

brerror_t ZVDeflateWriter::create(ZVDeflateWriter** out, IZVStream* child) {
  ZVDeflateWriter* w = new ZVDeflateWriter(child);
  // zlib's memory is counted with the program's other tracked blocks.
  brmalloc__zbind(&w->zs_);
  if (w->out_ == NULL || deflateInit2(&w->zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                                      8, Z_DEFAULT_STRATEGY) != Z_OK) {
    __brlog(kDeflate, BRLOG_SEVERITY_ERROR, "Error initializing deflate!\n");
    w->closed_ = 1;  // nothing to end, and the child is not ours to close
    w->dnref();
    *out = NULL;
    return BRERR_NONE;
  }
  *out = w;
  return BRERR_NONE;
}

void* ZVDeflateWriter::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL;
}

brssize_t ZVDeflateWriter::read(void*, brsize_t) { return BRERR_INVAL; }
broff_t ZVDeflateWriter::seek(broff_t, int) { return BRERR_INVAL; }
int64_t ZVDeflateWriter::sendTo(IZVStream*, broff_t) { return BRERR_INVAL; }

// Runs deflate with flush and writes every byte it produces to the child,
// for as long as deflate fills the whole output buffer.
brerror_t ZVDeflateWriter::drain(int flush) {
  do {
    zs_.next_out = out_;
    zs_.avail_out = kOutSize;
    if (deflate(&zs_, flush) == Z_STREAM_ERROR) {
      __brlog(kDeflate, BRLOG_SEVERITY_ERROR, "Stream Error from zlib! Did we already sync!?\n");
      return BRERR_RANGE;
    }
    unsigned n = kOutSize - zs_.avail_out;
    unsigned off = 0;
    while (off < n) {
      brssize_t w = child_->write(out_ + off, n - off);
      if (w < 0) {
        __brlog(kDeflate, BRLOG_SEVERITY_ERROR, "Error writing to child stream: %d! (%s)\n", w, brerror_tostring(w));
        return w;
      }
      off += (unsigned)w;
    }
  } while (zs_.avail_out == 0);
  return BRERR_NONE;
}

brssize_t ZVDeflateWriter::write(const void* data, brsize_t len) {
  // zlib emits the gzip header on its first call, input or not; an empty
  // write must leave the child untouched.
  if (len == 0 && !synced_) return 0;
  zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zs_.avail_in = len;
  brerror_t r = drain(Z_NO_FLUSH);
  return r < 0 ? r : (brssize_t)len;
}

// Completes the member; marks the writer synced whatever happens, so a
// failed finish is never attempted twice.
brerror_t ZVDeflateWriter::finish() {
  zs_.next_in = NULL;
  zs_.avail_in = 0;
  brerror_t r = drain(Z_FINISH);
  synced_ = 1;
  return r;
}

brerror_t ZVDeflateWriter::sync() {
  if (synced_) return BRERR_NONE;
  brerror_t r = finish();
  if (r < 0) return r;
  return child_->sync();
}

brerror_t ZVDeflateWriter::close() {
  // A member that could not be completed is a truncated body: that failure
  // comes first, whatever the child's close says.
  const brerror_t fin = synced_ ? BRERR_NONE : finish();
  if (closed_) return fin;
  deflateEnd(&zs_);
  brerror_t r = child_->close();
  closed_ = 1;
  return fin < 0 ? fin : r;
}

brerror_t ZVStreamDeflate__newWriter(IZVStream** out, IZVStream* child) {
  ZVDeflateWriter* w = NULL;
  const brerror_t rc = ZVDeflateWriter::create(&w, child);
  *out = w;
  return rc;
}
