/*
 * Provides file helpers: MIME lookup, name and path handling, creating and removing files and
 * folders, and stat records. The functions keep no state between calls, and errno values are
 * turned into brerror_t by brposix__maperrno(). Recursive removal is the one part with a longer
 * path: remove_tree() opens the top folder, then empty_directory(), remove_entry() and
 * remove_tree_at() call each other downwards. Below the top, entries are resolved against open
 * directory descriptors, while one shared path buffer grows and shrinks with the walk for the log
 * lines.
 */
#include "zvfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "brlog.h"
#include "brsocket.h"
#include "brstr.h"
#include "zvproperties.h"

static const char kDomain[] = "ZVFILE";
static const char kOctetStream[] = "application/octet-stream";

// The path buffers of creation and removal: room for a PATH_MAX path and a
// name appended during a walk.
static const size_t kPathBuf = 4128;

// Row order matters, because both lookups take the first match: "aac" gives audio/mp4a-latm
// although audio/aac follows, and "video/mp4" gives "mp4", not "m4v" or "3gp".
const ZVFile_mime_s ZVFile__mimeTable[ZVFILE_MIME_ROWS] = {
    {"audio/mpeg", "mp3"},
    {"audio/mpg", "mp3"},
    {"audio/x-ms-wma", "wma"},
    {"audio/x-wav", "wav"},
    {"audio/mp4", "m4a"},
    {"audio/mp4a-latm", "aac"},
    {"audio/aac", "aac"},
    {"audio/x-matroska", "mka"},
    {"image/jpeg", "jpg"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpg"},
    {"image/jpg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"video/mpeg", "mpg"},
    {"video/mpeg", "mpeg"},
    {"video/mpeg", "vob"},
    {"video/mpeg", "mts"},
    {"video/mpeg", "m2t"},
    {"video/mpeg", "m2ts"},
    {"video/MP2T", "ts"},
    {"video/x-ms-wmv", "wmv"},
    {"video/quicktime", "mov"},
    {"video/mp4", "mp4"},
    {"video/mp4", "m4v"},
    {"video/avi", "avi"},
    {"video/mp4", "3gp"},
    {"video/x-matroska", "mkv"},
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"text/html", "htm"},
    {"text/xml", "xml"},
    {"text/css", "css"},
    {"image/x-icon", "ico"},
    {"text/javascript", "js"},
    {"application/pdf", "pdf"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
};

// ---- MIME and names ---------------------------------------------------------

const char* ZVFile__mimeForExt(const char* ext) {
  if (ext == NULL) return kOctetStream;
  for (const ZVFile_mime_s& row : ZVFile__mimeTable)
    if (brstrcasecmp(row.ext, ext) == 0) return row.mime;
  return kOctetStream;
}

const char* ZVFile__mimeForFileName(const char* name) {
  if (name == NULL) return kOctetStream;
  const char* dot = strrchr(name, '.');
  if (dot == NULL) return kOctetStream;
  return ZVFile__mimeForExt(dot + 1);
}

// Unlike the opposite lookup this one has no default: an unknown type gives NULL, which callers
// must expect.
const char* ZVFile__extForMime(const char* mime) {
  if (mime == NULL) return NULL;
  for (const ZVFile_mime_s& row : ZVFile__mimeTable)
    if (brstrcasecmp(row.mime, mime) == 0) return row.ext;
  return NULL;
}

static bool is_unsafe_char(unsigned char c) {
  return c != 0 && strchr("\"*/:<>?\\|", c) != NULL;
}

// The continuation bytes a lead byte announces; 0 for any other byte.
static int utf8_trail(unsigned char c) {
  if (c >= 0xC0 && c <= 0xDF) return 1;
  if (c >= 0xE0 && c <= 0xEF) return 2;
  if (c >= 0xF0 && c <= 0xF7) return 3;
  if (c >= 0xF8 && c <= 0xFB) return 4;
  if (c >= 0xFC && c <= 0xFD) return 5;
  return 0;
}

static bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Copies byte by byte, replaces unsafe characters with '_' and cuts between characters. With size
// 4 and the bytes 61 62 C3 A9, the lead byte C3 fills the third place, A9 finds no room, and o
// goes back to 2, leaving "ab". With size below 1 dst is not written at all.
brerror_t ZVFile__makeSafeFilename(const char* src, char* dst, int size) {
  if (size < 1) return 0;
  const unsigned char* s = (const unsigned char*)src;
  const size_t room = (size_t)size - 1;  // the terminator always fits
  size_t o = 0;
  size_t seq_start = 0;  // where the character being copied began
  int trail = 0;         // continuation bytes still expected
  for (; *s != 0; ++s) {
    const unsigned char c = *s;
    // Names come from the service: a byte after a lead byte is kept only when
    // it really continues the character, so a '/' cannot ride along.
    if (trail > 0 && !is_continuation(c)) trail = 0;
    if (o >= room) {
      if (trail > 0) o = seq_start;  // do not leave half a character
      break;
    }
    if (trail > 0) {
      dst[o++] = (char)c;
      --trail;
      continue;
    }
    seq_start = o;
    if (is_unsafe_char(c)) {
      dst[o++] = '_';
    } else {
      if (is_continuation(c))
        __brlog("UTF8", BRLOG_SEVERITY_WARNING,
                "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 string??? -- 0x%x!", c);
      trail = utf8_trail(c);
      dst[o++] = (char)c;
    }
  }
  dst[o] = '\0';
  return 0;
}

// Cuts text in place; the tokens point into it and live only as long as it does. Empty tokens are
// dropped. With both slashes as separators, "/a//b\c" fixes '/' as the separator and gives "a" and
// "b\c". Tokens beyond max are cut off but not stored, and the result never exceeds max.
int ZVFile__tokenizeString(char* text, char** tokens, int max, const char* separators) {
  if (text == NULL) return 0;
  if (separators == NULL) separators = "";
  int n = 0;
  char sep = 0;  // the first separator met becomes the only one
  char* start = text;
  char* p = text;
  for (; *p != 0; ++p) {
    const bool is_sep = sep != 0 ? *p == sep : strchr(separators, *p) != NULL;
    if (!is_sep) continue;
    if (sep == 0) sep = *p;
    if (p > start && n < max) tokens[n++] = start;
    *p = 0;
    start = p + 1;
  }
  if (*start != 0 && n < max) tokens[n++] = start;
  return n;
}

int ZVFile__breakPathApart(char* path, char** parts, int max) {
  return ZVFile__tokenizeString(path, parts, max, "/\\");
}

// Splits at the first underscore: "ab_12" gives space "ab" and number 12, and needs size 3 or
// more. The size is checked even when space is NULL, and neither output is written on an error.
brerror_t ZVFile__parseSpaceFileID(const char* id, char* space, int size, unsigned* number) {
  const char* us = strchr(id, '_');
  if (us == NULL) return BRERR_INVAL;
  const size_t len = (size_t)(us - id);
  if (size < 0 || (size_t)size < len + 1) return BRERR_NOSPACE;
  if (space != NULL) {
    memcpy(space, id, len);
    space[len] = '\0';
  }
  if (number != NULL) *number = brstrtoul(us + 1, NULL, 10);
  return 0;
}

// Room is needed for the slash and the terminator: "/tmp" needs size 6, whereas "/tmp/" only has
// to fit as it is. An empty path is refused, so it cannot turn into "/".
brerror_t ZVFile__checkTrailingSlash(char* path, int size) {
  const size_t len = strlen(path);
  if (len == 0 || size < 0 || len >= (size_t)size) return BRERR_NOSPACE;
  if (path[len - 1] == '/') return 0;
  if (len + 2 > (size_t)size) return BRERR_NOSPACE;
  path[len] = '/';
  path[len + 1] = '\0';
  return 0;
}

// Copies src into out, cut to size - 1 characters, always terminated.
static void copy_cut(char* out, const char* src, int size) {
  size_t n = strlen(src);
  // size must be at least 1, which callers check: at 0 the subtraction would wrap and lift the
  // limit.
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(out, src, n);
  out[n] = '\0';
}

// realpath resolves links and needs an existing path; whatever its reason for failing, the caller
// gets BRERR_INVAL. A result longer than out is cut and still returns 0.
brerror_t ZVFile__getFullPathName(const char* path, char* out, int size) {
  if (size < 1) return BRERR_NOSPACE;
  char* full = realpath(path, NULL);
  if (full == NULL) return BRERR_INVAL;
  copy_cut(out, full, size);
  free(full);
  return 0;
}

brerror_t ZVFile__canonicalizePath(const char* path, char* out, int size) {
  return ZVFile__getFullPathName(path, out, size);
}

brerror_t ZVFile__getTempDir(char* out, int size) {
  if (size < 1) return BRERR_NOSPACE;
  char dir[256] = "/tmp";
  ZVProperties* props = NULL;
  if (ZVProperties__getInstance(&props) == 0) {
    char value[sizeof dir];
    // The first key that can be read wins, so "tempdir" is tried only when "tmpdir" fails. Without
    // either, or without the properties store, "/tmp" stays.
    if (props->getProperty("tmpdir", value, sizeof value) >= 0 ||
        props->getProperty("tempdir", value, sizeof value) >= 0)
      copy_cut(dir, value, (int)sizeof dir);
    props->dnref();
  }
  copy_cut(out, dir, size);
  return 0;
}

brerror_t ZVFile__makePrivateFolder(const char* base, const char* prefix, char* out, int size) {
  char dir[256];
  if (base == NULL) {
    brerror__discard(ZVFile__getTempDir(dir, (int)sizeof dir));  // fails only for size < 1
    base = dir;
  }
  const size_t blen = strlen(base);
  const bool slash = blen > 0 && base[blen - 1] == '/';
  char made[PATH_MAX];
  const int n = snprintf(made, sizeof made, "%s%s%sXXXXXX", base, slash ? "" : "/", prefix);
  // Checked before mkdtemp, so that no folder is created whose name cannot be returned. mkdtemp
  // fills in the six X without changing the length: "/tmp" and "zv" make 13 characters, so out
  // needs 14.
  if (n < 0 || n >= (int)sizeof made || n >= size) return BRERR_NOSPACE;
  if (mkdtemp(made) == NULL) {
    const int err = errno;
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "ERROR: Can't make a private folder '%s': %s\n", made, strerror(err));
    return brposix__maperrno(err);
  }
  memcpy(out, made, (size_t)n + 1);
  return BRERR_NONE;
}

// Returns an open descriptor, owned by the caller, or an error value. O_EXCL refuses an existing
// name, a link included, and 0600 keeps the file to its owner.
int ZVFile__createExclusive(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  const int err = errno;
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "ERROR: Can't create '%s': %s\n", path, strerror(err));
  return brposix__maperrno(err);
}

// ---- Directories ------------------------------------------------------------

BR_MUST_CHECK static brerror_t make_one_directory(const char* path, mode_t mode) {
  struct stat st;
  if (stat(path, &st) == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "ERROR: Can't create directory, exists: %s\n", path);
    return 0;
  }
  if (mkdir(path, mode) == 0) return 0;
  const int err = errno;
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "ERROR: Can't create directory [%s:0%o]: %d %s\n", path,
          (unsigned)mode, err, strerror(err));
  return err == EROFS ? BRERR_READONLY : brposix__maperrno(err);
}

brerror_t ZVFile__createDirectory(const char* path, int flags) {
  // The permission bits travel in the upper half of flags: 0750 << 16 together with
  // ZVFILE_MKDIR_MODEBITS gives mode 0750. The process umask still applies.
  const mode_t mode =
      (flags & ZVFILE_MKDIR_MODEBITS) ? (mode_t)(((unsigned)flags >> 16) & 0777) : 0777;
  if (!(flags & ZVFILE_MKDIR_PARENTS)) return make_one_directory(path, mode);

  char buf[kPathBuf];
  copy_cut(buf, path, (int)sizeof buf);
  if (brstrcanon(buf) != 0) return BRERR_INVAL;
  char* last = strrchr(buf, '/');
  if (last == NULL) return buf[0] != 0 ? make_one_directory(buf, mode) : 0;
  // Cuts the path at each slash in turn: "/a/b/c" makes "/a" and "/a/b" here and leaves "/a/b/c"
  // for the return below. Starting at buf + 1 keeps the root slash from being cut to an empty
  // path, and the second of two slashes is passed over.
  for (char* p = buf + 1; *p != 0; ++p) {
    if (*p != '/' || p[-1] == '/') continue;
    *p = '\0';
    // A parent that cannot be made is already logged; the last component's
    // mkdir then fails and reports it.
    brerror__discard(make_one_directory(buf, mode));
    *p = '/';
  }
  return last[1] != 0 ? make_one_directory(buf, mode) : 0;
}

// Logs the removal of one file and removes exactly that name.
BR_MUST_CHECK static brerror_t unlink_literal_at(int dirfd, const char* name, const char* path) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, " ZVFile__unlink invoked with path: %s\n", path);
  if (unlinkat(dirfd, name, 0) == 0) return 0;
  return brposix__maperrno(errno);
}

BR_MUST_CHECK static brerror_t unlink_pattern(const char* pattern) {
  glob_t g;
  memset(&g, 0, sizeof g);
  const int rc = glob(pattern, GLOB_NOSORT, NULL, &g);
  if (rc != 0) {
    globfree(&g);
    if (rc == GLOB_NOMATCH) return BRERR_NOENT;
    if (rc == GLOB_NOSPACE) return BRERR_NOMEM;
    const brerror_t e = brposix__maperrno(errno);
    // A failure must not come back as 0, which the mapping of an unset errno could give.
    return e < 0 ? e : BRERR_UNSPECIFIED;
  }
  // Results of single removals are dropped: 0 means that something matched, not that every match
  // is gone.
  for (size_t i = 0; i < g.gl_pathc; ++i) (void)unlink(g.gl_pathv[i]);
  globfree(&g);
  return 0;
}

brerror_t ZVFile__unlink(const char* path) {
  // A file named "a*b" is removed as itself; only when nothing has the
  // literal name is the text a pattern, so a real name never widens into a
  // removal of its look-alikes.
  const brerror_t r = unlink_literal_at(AT_FDCWD, path, path);
  if (r == BRERR_NOENT && strchr(path, '*') != NULL) return unlink_pattern(path);
  return r;
}

// Declared ahead because remove_entry(), empty_directory() and this function form a cycle. Each
// level of folders keeps one directory open during the walk.
static void remove_tree_at(int parentfd, const char* name, char* path, size_t len);

// Removes one entry of the directory open as dirfd; path holds its full path.
static void remove_entry(int dirfd, const char* name, char* path, size_t len) {
  struct stat st;
  bool isdir = false;
  // lstat: a link to a folder outside the tree is an entry of its own, to be
  // unlinked, never a way out of the tree.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to stat '%s' %d\n", path, errno);
  else
    isdir = S_ISDIR(st.st_mode);
  if (isdir) {
    remove_tree_at(dirfd, name, path, len);
    return;
  }
  const brerror_t r = unlink_literal_at(dirfd, name, path);
  if (r != 0)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to ZVFile__unlink '%s' %d (%s)\n", path, r, brerror_tostring(r));
}

// Empties the directory open as dirfd.  path[0..len) is its full path; each
// entry's name is appended behind a '/' and cut away again.
static void empty_directory(int dirfd, DIR* dir, char* path, size_t len) {
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const size_t nlen = strlen(name);
    // Counts the slash and the terminator: with len 4000, a name of 126 characters just fills the
    // 4128 bytes and one of 127 is skipped. A skipped entry leaves its folder non-empty, so the
    // rmdir at the top of the tree fails and shows it.
    if (len + 1 + nlen + 1 > kPathBuf) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Path too long, skipping '%.*s/%s'\n", (int)len,
              path, name);
      continue;
    }
    path[len] = '/';
    memcpy(path + len + 1, name, nlen + 1);
    remove_entry(dirfd, name, path, len + 1 + nlen);
    path[len] = '\0';
  }
}

// Opens the directory without following a link, so that a folder swapped for
// a link after it was examined is not entered.
static DIR* open_directory_at(int parentfd, const char* name) {
  const int fd = openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NULL;
  // On success the DIR owns fd and closedir() closes it; only a failure leaves it to be closed
  // here. errno is put back because the callers log it.
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return dir;
}

// Removes the directory name (in parentfd) with everything below it; its
// own rmdir result is left to the caller for the top of the tree.
static void remove_tree_at(int parentfd, const char* name, char* path, size_t len) {
  DIR* dir = open_directory_at(parentfd, name);
  if (dir == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to opendir '%s' %d\n", path, errno);
  } else {
    empty_directory(dirfd(dir), dir, path, len);
    closedir(dir);
  }
  (void)unlinkat(parentfd, name, AT_REMOVEDIR);
}

BR_MUST_CHECK static brerror_t remove_tree(const char* given) {
  struct stat st;
  // Checked before realpath, which would resolve the link and hide that one was given.
  if (lstat(given, &st) == 0 && S_ISLNK(st.st_mode)) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Not removing through symbolic link '%s'\n", given);
    return BRERR_INVAL;
  }
  char path[kPathBuf];
  char* full = realpath(given, NULL);
  copy_cut(path, full != NULL ? full : given, (int)sizeof path);
  free(full);
  const size_t len = strlen(path);

  DIR* dir = open_directory_at(AT_FDCWD, path);
  if (dir == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to opendir '%s' %d\n", path, errno);
  } else {
    empty_directory(dirfd(dir), dir, path, len);
    closedir(dir);
  }
  // Tried even when the folder could not be opened or fully emptied; this result is the answer for
  // the whole tree, since failures further down are not returned.
  if (rmdir(path) == 0) return 0;
  return brposix__maperrno(errno);
}

brerror_t ZVFile__rmdir(const char* path, int flags) {
  if (flags & ZVFILE_RMDIR_RECURSIVE) return remove_tree(path);
  if (rmdir(path) == 0) return 0;
  return brposix__maperrno(errno);
}

// ---- Files ------------------------------------------------------------------

BR_MUST_CHECK static brerror_t result_of(int rc) { return rc == 0 ? 0 : brposix__maperrno(errno); }

brerror_t ZVFile__moveFile(const char* from, const char* to) { return result_of(rename(from, to)); }

brerror_t ZVFile__truncate(const char* path, int64_t length) {
  return result_of(truncate(path, (off_t)length));
}

brerror_t ZVFile__utimes(const char* path, const struct timeval times[2]) {
  return result_of(utimes(path, times));
}

brerror_t ZVFile__setCreationTime(const char* path, const struct timeval* t) {
  (void)path;
  (void)t;
  return BRERR_NOTIMPL;
}

brerror_t ZVFile__setOwnership(const char* path, const void* record, unsigned size) {
  if (getuid() != 0 && geteuid() != 0) return BRERR_UNSPECIFIED;
  if (size != sizeof(ZVFile_ownership_s)) return BRERR_UNSPECIFIED;
  ZVFile_ownership_s own;
  // Copied out, so record needs no particular alignment.
  memcpy(&own, record, sizeof own);
  __brlog(kDomain, BRLOG_SEVERITY_INFO,
          "   -- Asked to change ownership and permissions on [%s] to [%d] [%d] [%o]\n", path,
          own.uid, own.gid, own.mode);
  mode_t mode = (mode_t)own.mode;
  struct stat st;
  // A regular file loses its execute bits, 0755 becoming 0644, and a folder gains them for owner
  // and group, 0644 becoming 0754. If stat fails, the mode is used as given.
  if (stat(path, &st) == 0) {
    if (S_ISREG(st.st_mode)) mode &= ~(mode_t)0111;
    if (S_ISDIR(st.st_mode)) mode |= 0110;
  }
  if (chmod(path, mode) != 0) return brposix__maperrno(errno);
  if (chown(path, (uid_t)own.uid, (gid_t)own.gid) != 0) return brposix__maperrno(errno);
  return 0;
}

// Only a leading dot in the last component marks a path as hidden: "/home/.cfg" is, "/.cfg/a" is
// not. The stat serves to return -1 for a path that cannot be examined.
int ZVFile__getFileAttributes(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  const char* slash = strrchr(path, '/');
  const char* last = slash != NULL ? slash + 1 : path;
  return last[0] == '.' ? ZVFILE_ATTR_HIDDEN : 0;
}

brerror_t ZVFile__setFileAttributes(const char* path, int attributes) {
  (void)path;
  (void)attributes;
  return 0;
}

// ---- Stat records -----------------------------------------------------------

static int64_t ms_of(int64_t sec, int64_t nsec) { return sec * 1000 + nsec / 1000000; }

brerror_t ZVFile__stat_fixed(const char* path, ZVFile_stat_s* out) {
  struct statx sx;
  if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return brposix__maperrno(errno);
  if (out == NULL) return 0;
  out->isdir = S_ISDIR(sx.stx_mode) ? 1 : 0;
  out->size = (int64_t)sx.stx_size;
  out->blocks = (int64_t)sx.stx_blocks;
  out->blksize = (int32_t)sx.stx_blksize;
  out->mtime = ms_of(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Not every file system records a birth time; the modification time is
  // the closest time that never lies after it.
  out->ctime = (sx.stx_mask & STATX_BTIME) ? ms_of(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                           : out->mtime;
  return 0;
}

// Fills the same record as ZVFile__stat_fixed() but with times in whole seconds, and with ctime as
// the inode change time, not the creation time. A modification at 2.5 s gives 2 here and 2500
// there, so times from the two must not be compared.
brerror_t ZVFile__stat_broken(const char* path, ZVFile_stat_s* out) {
  struct stat st;
  if (stat(path, &st) != 0) return brposix__maperrno(errno);
  if (out == NULL) return 0;
  out->isdir = S_ISDIR(st.st_mode) ? 1 : 0;
  out->size = (int64_t)st.st_size;
  out->blocks = (int64_t)st.st_blocks;
  out->blksize = (int32_t)st.st_blksize;
  out->ctime = (int64_t)st.st_ctim.tv_sec;
  out->mtime = (int64_t)st.st_mtim.tv_sec;
  return 0;
}

// Converts a stat result the caller already has. struct stat carries no birth time here, so ctime
// takes the modification time, the same fallback as in ZVFile__stat_fixed(). Neither pointer may
// be NULL.
brerror_t ZVFile__mapStat(ZVFile_stat_s* out, const struct stat* st) {
  out->isdir = S_ISDIR(st->st_mode) ? 1 : 0;
  out->size = (int64_t)st->st_size;
  out->blocks = (int64_t)st->st_blocks;
  out->blksize = (int32_t)st->st_blksize;
  out->mtime = ms_of(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  out->ctime = out->mtime;
  return 0;
}

brerror_t ZVFile__statFS(const char* path, ZVFile_statfs_s* out) {
  struct statfs s;
  if (statfs(path, &s) != 0) return brposix__maperrno(errno);
  memset(out, 0, sizeof *out);
  // Linux counts the block totals in fragment-size units.
  out->bsize = (uint32_t)(s.f_frsize != 0 ? s.f_frsize : s.f_bsize);
  out->kbsize = 1024;
  // The block counts are multiples of bsize: 1000 blocks with bsize 4096 are 4096000 bytes. bavail
  // leaves out space reserved for privileged users, so it can be below bfree.
  out->blocks = (uint64_t)s.f_blocks;
  out->bfree = (uint64_t)s.f_bfree;
  out->bavail = (uint64_t)s.f_bavail;
  out->files = (uint64_t)s.f_files;
  out->ffree = (uint64_t)s.f_ffree;
  out->spare = 0;
  return 0;
}
