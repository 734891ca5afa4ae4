// zvvfsgeneric: the base of every VFS.  It turns the path forms of lookup,
// push and pull into their context forms, deletes through the record, and
// moves a stream into or out of a record's primary content with a 128 KiB
// copy loop that reports progress to a tracker and stops when the tracker
// cancels.  The other slots of IZVVFS are left to the concrete VFS.
//
// Push and pull run on the caller's thread and block until done; the copy
// buffer is theirs (on the heap: library threads have small stacks).  Log
// lines go to "VFSGEN".
#ifndef ZVVFSGENERIC_H
#define ZVVFSGENERIC_H

#include "zvobj.h"
#include "zvvfs.h"

class ZVVFSGeneric : public ZVObjBase<IZVVFS> {
 public:
  // "UNKNOWN".
  const char* getVFSType() override;
  // See IZVVFS: the path form over the context form.
  BR_MUST_CHECK brerror_t lookupPath(const char* context, const char* name, unsigned flags, IZVMetadataFile** parentOut,
                       IZVMetadataFile** fileOut, char* buf, unsigned size) override;
  using IZVVFS::lookupPath;
  // The answer of file->deleteMetadata(flags).
  BR_MUST_CHECK brerror_t deleteObject(const char* context, IZVMetadataFile* parent, IZVMetadataFile* file,
                         unsigned flags) override;
  // A context {path, no name, no parent, file, no MIME type} and the
  // context form.
  BR_MUST_CHECK brerror_t pushStream(const char* path, IZVMetadataFile* file, IZVStream* src, int64_t offset, int64_t size,
                       unsigned flags, IZVVFSProgressTracker* tracker) override;
  // Opens ctx->file's primary content for writing (offset -1: with
  // truncation; "fsize=<size>" when size is positive), seeks to a positive
  // offset and copies size bytes (negative: until src ends).  Answers 0 or
  // the first failure of open, seek, read, write or close; BRERR_CANCELED
  // when the tracker cancels (checked after each chunk); BRERR_EOF when src
  // ends before a positive size; BRERR_IO when the content stream keeps
  // taking nothing.  With a tracker every write reports
  // (fileid, bytes so far, -1).
  BR_MUST_CHECK brerror_t pushStream(ZVVFSContext* ctx, IZVStream* src, int64_t offset, int64_t size, unsigned flags,
                       IZVVFSProgressTracker* tracker) override;
  BR_MUST_CHECK brerror_t pullStream(const char* path, IZVMetadataFile* file, IZVStream* dst, int64_t offset, int64_t size,
                       unsigned flags) override;
  // Opens ctx->file with this VFS's openStream for reading, seeks to a
  // positive offset and copies size bytes (negative: to the end; a content
  // that ends earlier is no failure) into dst.  Answers 0 or the first
  // failure of open, seek, read or write (BRERR_IO when dst keeps taking
  // nothing).
  BR_MUST_CHECK brerror_t pullStream(ZVVFSContext* ctx, IZVStream* dst, int64_t offset, int64_t size, unsigned flags) override;
  // NULL.
  IZVMap* getVFSProperties() override;

 protected:
  ZVVFSGeneric();
  ~ZVVFSGeneric() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  IZVObj* held_;  // released at destruction; nothing sets it
};

#endif
