// zvfuseops: the drive's file-system operations, one function per kernel
// request, over the drive core.  The FUSE glue of the program calls them and
// turns their results into the library's replies; they touch no FUSE type,
// so they run without a mount.
//
// Every function answers 0 or a positive errno (functions that move bytes:
// the count, or a negated errno).  Failed stream operations are never
// answered as success: a failed upload at flush/fsync answers EIO, ENOSPC or
// EFBIG (a size the service cannot hold), a refused open EACCES, ENOENT,
// ENOSPC or EIO.  The status file and the files of a read-only album refuse
// writing with EACCES.
//
// Root fake entries (only with an icon file): ".VolumeIcon.icns" inode 63
// and "._." inode 61, handle numbers equal to the inodes.  Log domain
// "ZVFUSE".
#ifndef ZVFUSEOPS_H
#define ZVFUSEOPS_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include "qxfsapp.h"

#define ZVFUSE_ICON_INO 63u
#define ZVFUSE_ROOTXATTR_INO 61u

// setattr mask bits (the kernel's values).
#define ZVFUSE_SET_MODE (1 << 0)
#define ZVFUSE_SET_UID (1 << 1)
#define ZVFUSE_SET_GID (1 << 2)
#define ZVFUSE_SET_SIZE (1 << 3)
#define ZVFUSE_SET_ATIME (1 << 4)
#define ZVFUSE_SET_MTIME (1 << 5)
#define ZVFUSE_SET_ATIME_NOW (1 << 7)
#define ZVFUSE_SET_MTIME_NOW (1 << 8)

// The clock of the write retries: monotonic milliseconds.
typedef int64_t (*zvfuse_ticks_t)(void* ctx);

struct ZVFUSECtx {
  IQXFSApp* app = NULL;  // borrowed
  bool noTrashes = false;
  const char* volicon = NULL;  // icon file path or NULL
  struct stat voliconstat = {};
  zvfuse_ticks_t ticks = NULL;  // NULL: the monotonic clock
  void* tickctx = NULL;
  int writeRetryMs = 30000;  // a write retried this long, then EIO
};

// The errno for a core or stream error.
int ZVFUSE__errnoOf(brerror_t err);
// Stream mode bits of the open flags of a request.
unsigned ZVFUSE__openModeBits(int flags);

// *out: the entry's attributes; st_ino 0 is a negative entry (name absent).
int ZVFUSE__lookup(ZVFUSECtx* c, uint64_t parent, const char* name, struct stat* out);
int ZVFUSE__getattr(ZVFUSECtx* c, uint64_t ino, struct stat* out);
// Applies size and times (the *_NOW bits take the current time); a failed
// setter is answered (a size the service cannot hold: EFBIG).  A size change
// also makes the modified time now, unless the same call sets it.  *out: the
// attributes afterwards.
int ZVFUSE__setattr(ZVFUSECtx* c, uint64_t ino, const struct stat* attr, int mask, struct stat* out);
int ZVFUSE__mknod(ZVFUSECtx* c, uint64_t parent, const char* name, mode_t mode, struct stat* out);
int ZVFUSE__mkdir(ZVFUSECtx* c, uint64_t parent, const char* name, struct stat* out);
// unlink of a folder EISDIR; rmdir of a file ENOTDIR, of a non-empty folder
// ENOTEMPTY; the delete's failure answered.  A file the kernel holds open is
// moved under a hidden name (zvfusehidden.h) instead: its handles go on, and
// ZVFUSE__release of its last handle removes it from the service.
int ZVFUSE__unlink(ZVFUSECtx* c, uint64_t parent, const char* name);
int ZVFUSE__rmdir(ZVFUSECtx* c, uint64_t parent, const char* name);
// Every check before anything is moved: EXDEV across services, EACCES in
// a read-only album, EISDIR/ENOTDIR/ENOTEMPTY against an existing target,
// EINVAL for a name the service would change.  An existing target is moved
// aside under a hidden name, the node takes its name, and then the target
// goes (at its last release when open); a failed move puts the target back
// and is answered, so a failed rename leaves the target as it was.
int ZVFUSE__rename(ZVFUSECtx* c, uint64_t parent, const char* name, uint64_t newParent, const char* newName);
// With O_TRUNC and write access the file is emptied on the service before
// the open answers.
int ZVFUSE__open(ZVFUSECtx* c, uint64_t ino, int flags, uint64_t* fh);
int ZVFUSE__create(ZVFUSECtx* c, uint64_t parent, const char* name, mode_t mode, int flags, struct stat* out,
                   uint64_t* fh);
// Bytes read into buf, or -EIO (failed stream, or content the service lists
// but will not give) / -EINTR (call, the kernel's request, was interrupted
// by ZVFUSE__interruptRead) / -EBADF (unknown handle).  call may be NULL.
long ZVFUSE__read(ZVFUSECtx* c, uint64_t ino, uint64_t fh, char* buf, size_t size, off_t off,
                  QXFSReadCall* call = NULL);
// From any thread: ends the read of call on its handle (call->fh) at once,
// whether it reads, waits for its turn or has not begun; the handle's other
// reads go on.  An unknown handle is left alone.
void ZVFUSE__interruptRead(ZVFUSECtx* c, QXFSReadCall* call);
// Bytes written (a partial count after a later error), -EBADF, or -EIO /
// -ENOSPC / -EFBIG when nothing was written; BRERR_TRYAGAIN and
// BRERR_TIMEDOUT from the stream are retried for writeRetryMs.
long ZVFUSE__write(ZVFUSECtx* c, uint64_t fh, const char* data, size_t size, off_t off);
// Finish the upload so far: 0, EBADF, EIO, ENOSPC or EFBIG.
int ZVFUSE__flush(ZVFUSECtx* c, uint64_t ino, uint64_t fh);
int ZVFUSE__fsync(ZVFUSECtx* c, uint64_t ino, uint64_t fh);
// Closes the handle: 0, since the kernel drops the answer; a close that
// fails (the upload lost) or an unknown handle is logged.
int ZVFUSE__release(ZVFUSECtx* c, uint64_t ino, uint64_t fh);
int ZVFUSE__opendir(ZVFUSECtx* c, uint64_t ino, uint64_t* fh);
// Packed entries into buf from listing position off (0 ".", 1 "..", then
// the children; each entry's offset is the position after it), served again
// when asked for an earlier position; 0 ends the listing; -EBADF / -EIO.
long ZVFUSE__readdir(ZVFUSECtx* c, uint64_t fh, off_t off, char* buf, size_t size);
// 0, as for release; an unknown handle is logged.
int ZVFUSE__releasedir(ZVFUSECtx* c, uint64_t fh);
// 0 with out filled from the core's figures, or the errno of its failure.
int ZVFUSE__statfs(ZVFUSECtx* c, struct statvfs* out);
int ZVFUSE__access(ZVFUSECtx* c, uint64_t ino, int mask);

#endif
