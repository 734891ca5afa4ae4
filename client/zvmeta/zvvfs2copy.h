// zvvfs2copy: copies a file or a whole folder tree from one VFS2 into a
// folder of another (or of the same) VFS2.  Folders are re-created, files
// are created with the source's properties, and every typed resource is
// streamed across with its MIME type and times.  Within one VFS the VFS's
// own copyFile is tried first; a VFS that cannot copy (BRERR_NOTIMPL or
// BRERR_UNSUPPORTED) gets the full copy.
//
// Progress and cancellation go through the tracker given at creation: the
// totals are counted first (the top 33 levels of the tree), then each file
// reports its bytes; a cancel set in the tracker stops a local copy before
// the next file and a full copy after the next written block.  The tracker's
// finished flag is set at the end of every copy, whatever its outcome.
//
// Recursion is bounded: a tree deeper than ZVVFS2COPY_MAXDEPTH levels stops
// with BRERR_INVAL, so a copy fits the small stacks of the library's threads.
// Log domain "COPY".
#ifndef ZVVFS2COPY_H
#define ZVVFS2COPY_H

#include "brthreadpool.h"
#include "zvfilecopytracker.h"
#include "zvvfs2.h"

// Levels counted into the tracker's totals: depths 0 to 32.
#define ZVVFS2COPY_COUNTDEPTH 32
// Levels copied: depths 0 to 63; a folder at depth 64 is BRERR_INVAL.
#define ZVVFS2COPY_MAXDEPTH 64

class IZVVFS2Copy : public IZVObj {
 public:
  // Copies src of srcVFS into dstParent of dstVFS (every argument but pool
  // and name required: BRERR_NOENT at once otherwise).  name is kept for the
  // record only.  Without a pool: runs on the calling thread and returns the
  // copy's result (0, the first failure of a create or copy, BRERR_NOCONN
  // for a resource that streamed short, BRERR_CANCELED when a local copy was
  // cancelled, BRERR_INVAL past the depth bound).  With a pool: queues the
  // copy as one work item and returns 0, or BRERR_NOSPACE when the pool's queue is
  // full (nothing is copied); the outcome is then seen only through the
  // tracker.
  BR_MUST_CHECK virtual brerror_t performCopy(brtp_s* pool, const char* name, IZVVFS2* srcVFS, IZVVFSFile* src, IZVVFS2* dstVFS,
                                IZVVFSFile* dstParent) = 0;

 protected:
  ~IZVVFS2Copy() {}
};

// A new copy object (count 1) that references tracker (may be NULL) and its
// cancel side when it has one; 0.
BR_MUST_CHECK brerror_t ZVVFS2Copy__new(IZVVFS2Copy** out, IZVFileCopyTracker* tracker);

#endif
