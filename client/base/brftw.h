// brftw: a walk over a local file tree in the manner of POSIX nftw(), with
// the library's own rules.
//
// A fixed 4096-byte path buffer, a depth limit, pre-order or post-order
// visits (post-order optionally with an extra pre-visit of each directory),
// an optional check for symbolic links that lead back into the walked path,
// an option to trust the listing's entry types instead of calling stat(), and
// a stat record with millisecond times.  The walk never fails by itself:
// unreadable directories, failed stat() calls and the loops the optional
// check finds reach the callback (any other loop is logged and passed
// over), and only a callback result stops the walk.  A walk runs on the calling
// thread and shares nothing.  Log lines go to "FTW".
#ifndef BRFTW_H
#define BRFTW_H

#include <stdint.h>

#include "brerror.h"

// The record handed to callbacks.  Times are milliseconds since 1970
// (creation = birth time; where the file system keeps none, the
// modification time), except from brftw__stat_broken (whole seconds).
struct brftw_stat_s {
  uint32_t inode;  // low 32 bits of the inode number
  uint32_t mode;   // file type and permission bits
  int64_t mtime;
  int64_t ctime;
  int64_t size;
  uint32_t dev;  // device number of a special file
};

enum { BRFTW_PATH_SIZE = 4096 };

struct brftw_s;
// path is the entry's full path; st is NULL under BRFTW_NOSTAT and for kind
// BRFTW_NS.
typedef int (*brftw_func_t)(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw,
                            void* context);

// The walk state.  Callbacks may read base, level and state; the rest is
// private to the walk.
struct brftw_s {
  int base;   // offset of the current entry's name within the path
  int level;  // the starting point 0, its entries 1, ...
  int state;  // BRFTW_STATE_PREVISIT while the pre-visit callback runs

  int maxdepth;
  int flags;
  char* path;
  int pathsize;
  brftw_func_t func;
  void* context;
  char* linkbuf;   // only with BRFTW_LOOPCHECK
  char* canonbuf;  // only with BRFTW_LOOPCHECK
  int vialink;     // the current folder was reached through a link (or an
                   // entry of unknown type), or the start is not canonical
  struct brftw_dirid_s* onpath;  // device and inode of the open folders,
  int nonpath, caponpath;        // outermost first
};

// Kinds.
enum {
  BRFTW_F = 0,    // not a directory
  BRFTW_D = 1,    // directory
  BRFTW_DNR = 2,  // unreadable directory, or a link that leads back into the path
  BRFTW_NS = 3,   // stat failed
};

// Callback results.  Any value not listed ends the walk like BRFTW_STOP and is
// returned.  Before a directory is entered (pre-order call or pre-visit) only
// BRFTW_STOP and BRFTW_SKIP_SUBTREE count; any other value enters it.
enum {
  BRFTW_CONTINUE = 0,
  BRFTW_STOP = 1,           // brftw__nftw returns 1 at once
  BRFTW_SKIP_SUBTREE = 2,   // do not enter this directory
  BRFTW_SKIP_SIBLINGS = 3,  // stop reading the directory that holds this entry
};

// Flags.
enum {
  BRFTW_DEPTH = 0x8,         // post-order: a directory after its entries
  BRFTW_PREVISIT = 0x1000,   // with BRFTW_DEPTH, also call before entering
  BRFTW_LOOPCHECK = 0x2000,  // a link to a directory containing it is BRFTW_DNR
  BRFTW_NOSTAT = 0x4000,     // trust listed directory and regular-file types
};
enum { BRFTW_STATE_PREVISIT = 0x1000 };

// Walks the tree below path (resolved with realpath when it can be) and
// calls func for every entry; FIFOs and device nodes are passed over, also
// when a link leads to them (only folders and regular files reach func as
// such).  Links are followed, but a folder already open on the current path
// (the same device and inode) is never entered again: the loop is logged
// once where it is found and passed over without a callback.  A
// directory is read only while its level is below maxdepth (-1: no limit).
// Listing order, no sorting.  An entry whose full path would not fit the
// 4096-byte buffer is logged and skipped.  Returns 0 when the walk completed,
// otherwise the callback result that ended it.
int brftw__nftw(const char* path, brftw_func_t func, int maxdepth, int flags, void* context);

// stat (following links) into the millisecond record; out NULL only tests
// existence.  0 or the mapped error (BRERR_NOENT for a missing path); out untouched on
// failure.
BR_MUST_CHECK brerror_t brftw__stat_fixed(const char* path, brftw_stat_s* out);
// The same with both times in whole seconds; out must not be NULL.
BR_MUST_CHECK brerror_t brftw__stat_broken(const char* path, brftw_stat_s* out);

#endif
