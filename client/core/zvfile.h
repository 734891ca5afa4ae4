// zvfile: the library's thin layer over the file system and its small
// file-name toolkit.
//
// Directories (also created and removed recursively), removal of files by
// name or pattern, stat records in the library's own form (sizes and
// millisecond times), file-system capacity, ownership and times, the
// temporary folder setting, canonical paths, safe file names, path and token
// splitting, and the table that maps file-name extensions to MIME types.
// Paths are NUL-terminated UTF-8; operating-system failures come back
// through brposix__maperrno.  The module keeps no state.  Log lines go to
// "ZVFILE" (and "UTF8" for names that are not UTF-8).
//
// On Linux the creation (birth) time comes from statx() where the file
// system records one, and falls back to the modification time where it does
// not; a creation time cannot be set (ZVFile__setCreationTime returns BRERR_NOTIMPL).
#ifndef ZVFILE_H
#define ZVFILE_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "brerror.h"

// ZVFile__createDirectory flags.  0x8 is the stream module's mode-bits flag:
// the permission bits are then taken from bits 16 to 24 of flags.
enum {
  ZVFILE_MKDIR_PARENTS = 0x2,
  ZVFILE_MKDIR_MODEBITS = 0x8,
};
// ZVFile__rmdir flags.
enum { ZVFILE_RMDIR_RECURSIVE = 0x1 };
// ZVFile__getFileAttributes result bit.
enum { ZVFILE_ATTR_HIDDEN = 0x10000000 };

// Filled by the stat functions.  ZVFile__stat_fixed and ZVFile__mapStat
// give both times in milliseconds since 1970 (creation = birth time);
// ZVFile__stat_broken gives whole seconds, and its ctime is the status-change
// time.  Callers that compare with stored times use the fixed form.
struct ZVFile_stat_s {
  int32_t isdir;  // 1 for a directory
  int64_t size;
  int64_t blocks;   // allocated blocks as the file system reports them
  int32_t blksize;  // preferred I/O block size
  int64_t ctime;
  int64_t mtime;
};

// Filled by ZVFile__statFS.  Free space in bytes is bsize * bfree.
struct ZVFile_statfs_s {
  uint32_t bsize;   // fundamental block size
  uint32_t kbsize;  // always 1024
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;  // available to unprivileged users
  uint64_t files;
  uint64_t ffree;
  uint64_t spare;  // always 0
};

// The record of ZVFile__setOwnership (12 bytes).
struct ZVFile_ownership_s {
  int32_t uid;
  int32_t gid;
  uint32_t mode;
};

struct ZVFile_mime_s {
  const char* mime;
  const char* ext;
};
// 44 rows searched from the top, first match wins, both columns compared
// without regard to case.  The order is the contract: "mp3" is "audio/mpeg",
// "aac" is "audio/mp4a-latm", "video/mpeg" gives back "mpg".
enum { ZVFILE_MIME_ROWS = 44 };
extern const ZVFile_mime_s ZVFile__mimeTable[ZVFILE_MIME_ROWS];

// ---- MIME and names ---------------------------------------------------------

// The MIME type of the first row whose extension equals ext;
// "application/octet-stream" when none does (or ext is NULL).
const char* ZVFile__mimeForExt(const char* ext);
// The same for the text after the last '.' of name, searched in the whole
// text (a dot in a folder name counts when the file name has none);
// "application/octet-stream" for NULL, no '.' or an unknown extension.
const char* ZVFile__mimeForFileName(const char* name);
// The extension of the first row whose MIME type equals mime; NULL when none.
const char* ZVFile__extForMime(const char* mime);

// Copies src into dst (size bytes) with each of " * / : < > ? \ | made '_'.
// A UTF-8 lead byte keeps the continuation bytes that follow it; a byte that
// is not a continuation byte ends the sequence and is treated on its own, so
// no separator can hide behind a lead byte.  A stray continuation byte is
// kept and logged.  dst is always terminated within size (a cut never splits
// a character); nothing is written when size < 1.  Returns 0.
BR_MUST_CHECK brerror_t ZVFile__makeSafeFilename(const char* src, char* dst, int size);

// Split text in place and store at most max pieces; return the number
// stored.  Until the first separator is met every character of separators
// separates; from then on only that character does.  Empty pieces are
// skipped.  ZVFile__breakPathApart uses the set '/' and '\\'.
int ZVFile__tokenizeString(char* text, char** tokens, int max, const char* separators);
int ZVFile__breakPathApart(char* path, char** parts, int max);

// Splits "space_number" at its first '_': BRERR_INVAL without '_'; BRERR_NOSPACE when size is
// less than the length of the space part + 1; else copies the space part
// (when space is not NULL), parses the digits after '_' as decimal into
// *number (when number is not NULL) and returns 0.
BR_MUST_CHECK brerror_t ZVFile__parseSpaceFileID(const char* id, char* space, int size, unsigned* number);

// Makes path (inside size bytes) end in '/'.  BRERR_NOSPACE for an empty text, for a
// length >= size, or when the '/' and terminator do not fit; else 0.
BR_MUST_CHECK brerror_t ZVFile__checkTrailingSlash(char* path, int size);

// The absolute path with links, "." and ".." resolved, cut to size - 1
// characters and terminated; BRERR_INVAL when it cannot be resolved (a missing file),
// BRERR_NOSPACE when size < 1.  The two names are the same operation.
BR_MUST_CHECK brerror_t ZVFile__getFullPathName(const char* path, char* out, int size);
BR_MUST_CHECK brerror_t ZVFile__canonicalizePath(const char* path, char* out, int size);

// The temporary folder: the property "tmpdir" of the installed properties
// store, else its "tempdir", else "/tmp" (at most 255 characters), copied
// into out cut to size - 1 characters and terminated.  0; BRERR_NOSPACE when size < 1.
BR_MUST_CHECK brerror_t ZVFile__getTempDir(char* out, int size);

// A fresh folder of our own, mode 0700, made by mkdtemp as
// "<base>/<prefix>XXXXXX" (base NULL: ZVFile__getTempDir); its path into out.
// Temporary files belong in such a folder: in a shared one (sticky /tmp)
// another user can plant a link under a name we are about to use.  0;
// BRERR_NOSPACE when out is too small (nothing made); else the mapped
// mkdtemp error, logged; out is untouched on failure.
BR_MUST_CHECK brerror_t ZVFile__makePrivateFolder(const char* base, const char* prefix, char* out, int size);

// Creates the file path exclusively: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600,
// so an existing name (a planted link included) fails instead of being
// followed or reused.  The open descriptor (close-on-exec, write-only), or
// the mapped error (BRERR_EXISTS when the name exists), logged.
int ZVFile__createExclusive(const char* path);

// ---- Directories and files --------------------------------------------------

// Creates a directory, mode 0777 before the umask unless
// ZVFILE_MKDIR_MODEBITS.  With ZVFILE_MKDIR_PARENTS the missing parents are
// created first (their results are ignored) and BRERR_INVAL is returned when the path
// climbs above its first component.  A path that already exists (anything
// stat succeeds on) is success.  A failed mkdir logs and returns BRERR_READONLY for a
// read-only file system, else the mapped error.
BR_MUST_CHECK brerror_t ZVFile__createDirectory(const char* path, int flags);

// Removes an empty directory.  With ZVFILE_RMDIR_RECURSIVE removes it with
// everything below it: a symbolic link is removed, never followed (also when
// path itself is one: then nothing is removed and BRERR_INVAL is returned); entries
// whose full path would not fit 4127 characters are logged and left alone;
// entry names are never expanded as patterns.  Entry failures are logged,
// never returned: the final rmdir decides (BRERR_NOTEMPTY when the tree could not be
// emptied).
BR_MUST_CHECK brerror_t ZVFile__rmdir(const char* path, int flags);

// Removes the file named path.  Only when no file has that literal name and
// path contains '*' is it expanded as a pattern (glob, unsorted) and every
// match removed, their results ignored; 0 when the pattern matched, BRERR_NOENT when
// it matched nothing.
BR_MUST_CHECK brerror_t ZVFile__unlink(const char* path);

// rename(), truncate(), utimes(): 0 or the mapped error.
BR_MUST_CHECK brerror_t ZVFile__moveFile(const char* from, const char* to);
BR_MUST_CHECK brerror_t ZVFile__truncate(const char* path, int64_t length);
BR_MUST_CHECK brerror_t ZVFile__utimes(const char* path, const struct timeval times[2]);

// Linux has no call that sets a birth time: always BRERR_NOTIMPL.
BR_MUST_CHECK brerror_t ZVFile__setCreationTime(const char* path, const struct timeval* t);

// Root only (real or effective user), record of 12 bytes: else BRERR_UNSPECIFIED.  The
// requested bits lose 0111 for a regular file and gain 0110 for a directory;
// then chmod and chown.  0 or the mapped error of the first call that failed.
BR_MUST_CHECK brerror_t ZVFile__setOwnership(const char* path, const void* record, unsigned size);

// -1 when path cannot be stat'ed; ZVFILE_ATTR_HIDDEN when its last component
// begins with '.'; else 0.  A result >= 0 also says that the path exists.
int ZVFile__getFileAttributes(const char* path);
// Changes nothing; 0.
BR_MUST_CHECK brerror_t ZVFile__setFileAttributes(const char* path, int attributes);

// ---- Stat records -----------------------------------------------------------

// stat (following links) into the millisecond form; out NULL only tests
// existence.  0 or the mapped error (BRERR_NOENT for a missing file); out is
// untouched on failure.
BR_MUST_CHECK brerror_t ZVFile__stat_fixed(const char* path, ZVFile_stat_s* out);
// The same into the whole-seconds form (status-change and modification time).
BR_MUST_CHECK brerror_t ZVFile__stat_broken(const char* path, ZVFile_stat_s* out);
// The millisecond form from a stat result the caller already has; struct stat
// carries no birth time on Linux, so creation is the modification time.  0.
BR_MUST_CHECK brerror_t ZVFile__mapStat(ZVFile_stat_s* out, const struct stat* st);
// statfs of the file system holding path; the record is cleared and filled
// on success.  0 or the mapped error.
BR_MUST_CHECK brerror_t ZVFile__statFS(const char* path, ZVFile_statfs_s* out);

#endif
