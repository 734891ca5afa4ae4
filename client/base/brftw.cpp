#include "brftw.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "brlog.h"
#include "brsocket.h"
#include "brstr.h"

static const char kDomain[] = "FTW";

// ---- Stat records -----------------------------------------------------------

static int64_t ms_of(const struct statx_timestamp& t) {
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int stat_at(int dirfd, const char* name, struct statx* sx) {
  return statx(dirfd, name, 0, STATX_BASIC_STATS | STATX_BTIME, sx);
}

static int stat_path(const char* path, struct statx* sx) { return stat_at(AT_FDCWD, path, sx); }

// Both times in milliseconds, or whole seconds when seconds is set.
static void fill_record(brftw_stat_s* out, const struct statx& sx, bool seconds) {
  out->inode = (uint32_t)sx.stx_ino;
  out->mode = sx.stx_mode;
  out->size = (int64_t)sx.stx_size;
  out->dev = (uint32_t)makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  // Not every file system records a birth time; the modification time is the
  // closest time that never lies after it.
  const struct statx_timestamp& birth =
      (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  out->mtime = seconds ? (int64_t)sx.stx_mtime.tv_sec : ms_of(sx.stx_mtime);
  out->ctime = seconds ? (int64_t)birth.tv_sec : ms_of(birth);
}

brerror_t brftw__stat_fixed(const char* path, brftw_stat_s* out) {
  struct statx sx;
  if (stat_path(path, &sx) != 0) return brposix__maperrno(errno);
  if (out != NULL) fill_record(out, sx, false);
  return 0;
}

brerror_t brftw__stat_broken(const char* path, brftw_stat_s* out) {
  struct statx sx;
  if (stat_path(path, &sx) != 0) return brposix__maperrno(errno);
  fill_record(out, sx, true);
  return 0;
}

// ---- The walk ---------------------------------------------------------------

struct brftw_dirid_s {
  uint64_t dev;
  uint64_t ino;
};

namespace {

bool depth_allows(const brftw_s* w) { return w->maxdepth == -1 || w->level < w->maxdepth; }

const brftw_stat_s* record_for(const brftw_s* w, const brftw_stat_s* st) {
  return (w->flags & BRFTW_NOSTAT) ? NULL : st;
}

int call(brftw_s* w, const brftw_stat_s* st, int kind) {
  return w->func(w->path, st, kind, w, w->context);
}

void log_depth(const brftw_s* w) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG,
          "%2d +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (%s)!\n", w->level, w->path);
}

// True when path is a symbolic link whose target holds the link itself: a
// walk through it would come back to where it started.
bool leads_back(brftw_s* w) {
  const ssize_t n = readlink(w->path, w->linkbuf, BRFTW_PATH_SIZE - 1);
  if (n < 0) return false;
  w->linkbuf[n] = '\0';
  char* canon = w->canonbuf;
  if (w->linkbuf[0] == '/') {
    memcpy(canon, w->linkbuf, (size_t)n + 1);
  } else {
    // Relative to the link's own folder (the path up to the name).
    const size_t dir = (size_t)w->base;
    memcpy(canon, w->path, dir);
    canon[dir] = '\0';
    brstrcatn(canon, w->linkbuf, BRFTW_PATH_SIZE);
  }
  // A target that climbs above the root is the root, which holds everything.
  if (brstrcanon(canon) != 0) canon[0] = '\0';
  brstrcatn(canon, "/", BRFTW_PATH_SIZE);
  return strncmp(w->path, canon, strlen(canon)) == 0;
}

int visit(brftw_s* w, unsigned char dtype, int dirfd);

// Reads the open directory at w->path and visits its entries.
int read_directory(brftw_s* w, DIR* dir) {
  const int saved_base = w->base;
  const size_t len = strlen(w->path);
  size_t base = len;
  if (len == 0 || w->path[len - 1] != '/') {
    if (len + 1 >= (size_t)w->pathsize) return 0;
    w->path[base++] = '/';
    w->path[base] = '\0';
  }
  w->base = (int)base;
  w->level++;
  // Entries are looked up in the open directory: one name to resolve per
  // stat instead of every folder of the full path again.  Below a link the
  // full path is what callers open later, and it can fail where the one
  // name does not (too many links on the way): there it is what is statted.
  const int dfd = w->vialink ? AT_FDCWD : dirfd(dir);
  int result = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (name[0] == '\0') {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "%2d +++ DIR contains child with empty name: '%s'\n",
              w->level, w->path);
      continue;
    }
    const size_t nlen = strlen(name);
    // Visiting a cut name would report (or skip) some other path.
    if (base + nlen + 1 > (size_t)w->pathsize) {
      w->path[base] = '\0';
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "%2d +++ PATH TOO LONG - SKIPPED '%s%s'\n", w->level,
              w->path, name);
      continue;
    }
    memcpy(w->path + base, name, nlen + 1);
    const int r = visit(w, e->d_type, dfd);
    if (r == BRFTW_SKIP_SIBLINGS) break;
    if (r != 0) {
      result = r;
      break;
    }
  }
  w->level--;
  w->base = saved_base;
  w->path[len] = '\0';
  return result;
}

int visit_preorder(brftw_s* w, DIR* dir, const brftw_stat_s* st) {
  const int r = call(w, record_for(w, st), BRFTW_D);
  if (r == BRFTW_STOP) return r;
  if (r == BRFTW_SKIP_SUBTREE) return 0;
  if (depth_allows(w)) return read_directory(w, dir);
  log_depth(w);
  return r;
}

int visit_postorder(brftw_s* w, DIR* dir, brftw_stat_s* st) {
  int pre = 0;
  if (w->flags & BRFTW_PREVISIT) {
    w->state |= BRFTW_STATE_PREVISIT;
    pre = call(w, record_for(w, st), BRFTW_D);
    w->state &= ~BRFTW_STATE_PREVISIT;
    if (pre == BRFTW_STOP) return pre;
    if (pre == BRFTW_SKIP_SUBTREE) return 0;
  }
  if (!depth_allows(w)) {
    log_depth(w);
    return pre == 0 ? call(w, record_for(w, st), BRFTW_D) : pre;
  }
  const int r = read_directory(w, dir);
  // A stop inside ends the walk without visiting the open directories again.
  if (r != 0) return r;
  // The entries' callbacks may have changed the directory, or removed it.
  struct statx sx;
  if (stat_path(w->path, &sx) != 0) return 0;
  fill_record(st, sx, false);
  return call(w, record_for(w, st), S_ISDIR(sx.stx_mode) ? BRFTW_D : BRFTW_F);
}

// Takes the open folder dir onto the current path; false (nothing taken)
// when it is on the path already, or when the path cannot grow.
bool enter_folder(brftw_s* w, DIR* dir) {
  struct stat ds;
  if (fstat(dirfd(dir), &ds) != 0) return true;  // nothing to compare: as before
  for (int i = 0; i < w->nonpath; i++) {
    if (w->onpath[i].dev == (uint64_t)ds.st_dev && w->onpath[i].ino == (uint64_t)ds.st_ino) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "%2d +++ LOOP: '%s' is a folder already on the path, not entered\n",
              w->level, w->path);
      return false;
    }
  }
  if (w->nonpath == w->caponpath) {
    const int cap = w->caponpath == 0 ? 16 : w->caponpath * 2;
    brftw_dirid_s* grown = (brftw_dirid_s*)realloc(w->onpath, sizeof(brftw_dirid_s) * (size_t)cap);
    if (grown == NULL) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%2d +++ OUT OF MEMORY, not entered: '%s'\n", w->level, w->path);
      return false;
    }
    w->onpath = grown;
    w->caponpath = cap;
  }
  w->onpath[w->nonpath].dev = (uint64_t)ds.st_dev;
  w->onpath[w->nonpath].ino = (uint64_t)ds.st_ino;
  w->nonpath++;
  return true;
}

int visit_directory(brftw_s* w, brftw_stat_s* st) {
  if ((w->flags & BRFTW_LOOPCHECK) && leads_back(w)) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "%2d +++ LOOP FOUND AND IGNORED! '%s'\n", w->level,
            w->path);
    return call(w, record_for(w, st), BRFTW_DNR);
  }
  DIR* dir = opendir(w->path);
  if (dir == NULL) return call(w, record_for(w, st), BRFTW_DNR);
  // Links are followed, so a link to a folder above it would be walked
  // without end (two links to "." double the entries at every level).
  const int depth = w->nonpath;
  if (!enter_folder(w, dir)) {
    closedir(dir);
    return 0;
  }
  const int r = (w->flags & BRFTW_DEPTH) ? visit_postorder(w, dir, st) : visit_preorder(w, dir, st);
  w->nonpath = depth;
  closedir(dir);
  return r;
}

bool is_passed_over(unsigned char dtype) {
  return dtype == DT_FIFO || dtype == DT_CHR || dtype == DT_BLK;
}

unsigned char dtype_of(mode_t mode) {
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

// dirfd is the open directory that holds the entry (its name at w->base),
// or AT_FDCWD for the starting point, looked up by its whole path.  Links
// are followed, as by stat().
int visit_entry(brftw_s* w, unsigned char dtype, int dirfd) {
  if (is_passed_over(dtype)) return 0;
  brftw_stat_s st;
  memset(&st, 0, sizeof st);
  if (w->flags & BRFTW_NOSTAT) {
    if (dtype == DT_DIR) return visit_directory(w, &st);
    if (dtype == DT_REG) return call(w, NULL, BRFTW_F);
  }
  struct statx sx;
  const char* name = dirfd == AT_FDCWD ? w->path : w->path + w->base;
  if (stat_at(dirfd, name, &sx) != 0) return call(w, NULL, BRFTW_NS);
  // What stat found decides: a listing that does not know its types (or
  // the starting point), and a link, whose target may be a FIFO that would
  // block the reader that opens it.
  if (is_passed_over(dtype_of(sx.stx_mode))) return 0;
  fill_record(&st, sx, false);
  if (!S_ISDIR(sx.stx_mode)) return call(w, record_for(w, &st), BRFTW_F);
  const int saved = w->vialink;
  if (dtype != DT_DIR && w->level > 0) w->vialink = 1;
  const int r = visit_directory(w, &st);
  w->vialink = saved;
  return r;
}

int visit(brftw_s* w, unsigned char dtype, int dirfd) {
  const int r = visit_entry(w, dtype, dirfd);
  return r == BRFTW_SKIP_SUBTREE ? 0 : r;
}

}  // namespace

int brftw__nftw(const char* path, brftw_func_t func, int maxdepth, int flags, void* context) {
  brftw_s w;
  memset(&w, 0, sizeof w);
  w.maxdepth = maxdepth;
  w.flags = flags;
  w.func = func;
  w.context = context;
  w.pathsize = BRFTW_PATH_SIZE;
  w.path = (char*)calloc(1, BRFTW_PATH_SIZE);
  if (w.path == NULL) return BRERR_NOMEM;
  char* full = realpath(path, NULL);
  const char* start = full != NULL ? full : path;
  strncpy(w.path, start, BRFTW_PATH_SIZE - 1);
  // Only a canonical start (no links, no "..") that fits whole names the
  // same folder by its full path as by the open descriptors.
  w.vialink = full == NULL || strlen(full) >= BRFTW_PATH_SIZE;
  free(full);
  const char* slash = strrchr(w.path, '/');
  w.base = slash != NULL ? (int)(slash - w.path + 1) : 0;
  int result = BRERR_NOMEM;
  if (flags & BRFTW_LOOPCHECK) {
    w.linkbuf = (char*)malloc(BRFTW_PATH_SIZE);
    w.canonbuf = (char*)malloc(BRFTW_PATH_SIZE);
  }
  if (!(flags & BRFTW_LOOPCHECK) || (w.linkbuf != NULL && w.canonbuf != NULL))
    result = visit(&w, DT_UNKNOWN, AT_FDCWD);
  free(w.linkbuf);
  free(w.canonbuf);
  free(w.onpath);
  free(w.path);
  return result;
}
