// zvstreamdeflate: a write-only stream that compresses everything written
// to it into one gzip member and writes the compressed bytes to a child
// stream (compressed response bodies).
//
// Life: open (accepting writes) -> synced (member complete; writes fail with
// BRERR_RANGE) -> closed (compressor ended, child closed).  Releasing an open writer
// still completes the member on the child and closes the child.
#ifndef ZVSTREAMDEFLATE_H
#define ZVSTREAMDEFLATE_H

#include <zlib.h>

#include "zvstream.h"

class ZVDeflateWriter : public ZVObjBase<IZVStream> {
 public:
  // *out = a new writer with count 1 holding one reference on child, or NULL
  // when the compressor could not be initialised.  Always 0.
  BR_MUST_CHECK static brerror_t create(ZVDeflateWriter** out, IZVStream* child);

  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;        // BRERR_INVAL
  // Compresses data and writes what comes out to the child; len, BRERR_RANGE when the
  // compressor refuses (after sync), or the child's error.
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  broff_t seek(broff_t offset, int whence) override;       // BRERR_INVAL
  // Finishes the member and syncs the child: the child's sync result, BRERR_RANGE or
  // the child's write error.  Only the first call acts; later ones return 0.
  BR_MUST_CHECK brerror_t sync() override;
  // Finishes the member if needed, ends the compressor and closes the child:
  // the finishing write's error when the member could not be completed,
  // else the child's close result.  Only the first call acts.
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override;    // BRERR_INVAL

 private:
  explicit ZVDeflateWriter(IZVStream* child);
  ~ZVDeflateWriter() override;
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t drain(int flush);
  BR_MUST_CHECK brerror_t finish();

  IZVStream* child_;
  int synced_;
  int closed_;
  z_stream zs_;
  unsigned char* out_;
};

// ZVDeflateWriter::create; always 0, *out NULL when the compressor failed.
BR_MUST_CHECK brerror_t ZVStreamDeflate__newWriter(IZVStream** out, IZVStream* child);

#endif
