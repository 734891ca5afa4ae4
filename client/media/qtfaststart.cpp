// qtfaststart: moving an MP4 index to the front.
#include "qtfaststart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brlog.h"

namespace {

const char kQtfs[] = "QTFS";

// The media data is copied in large pieces; the content of the output does
// not depend on the piece size.
const size_t kCopyChunk = 1 << 20;

uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
uint64_t be64(const unsigned char* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }
void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
void put64(unsigned char* p, uint64_t v) {
  put32(p, (uint32_t)(v >> 32));
  put32(p + 4, (uint32_t)v);
}

uint32_t fourcc(const char* t) { return be32((const unsigned char*)t); }

bool is_qt_top_level(uint32_t type) {
  static const char* const kTypes[] = {"free", "junk", "mdat", "moov", "pnot", "skip", "wide", "PICT", "ftyp"};
  for (const char* t : kTypes)
    if (type == fourcc(t)) return true;
  return false;
}

void report(const char* path) { __brlog(kQtfs, BRLOG_SEVERITY_INFO, "%s: %s\n", path, strerror(errno)); }

// pread of exactly len bytes; false at the end of the file or on an error
// (errno 0 for a short file).
bool read_at(int fd, void* buf, uint64_t len, uint64_t off) {
  unsigned char* p = (unsigned char*)buf;
  while (len > 0) {
    ssize_t n = pread(fd, p, len > kCopyChunk ? kCopyChunk : (size_t)len, (off_t)off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    off += (uint64_t)n;
    len -= (uint64_t)n;
  }
  return true;
}

bool write_all(int fd, const void* buf, size_t len) {
  const unsigned char* p = (const unsigned char*)buf;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

struct Job {
  const char* inPath;
  const char* outPath;
  int in = -1;
  int out = -1;
  uint64_t fileSize = 0;
  unsigned char* ftyp = NULL;
  uint64_t ftypSize = 0;
  uint64_t startOffset = 0;  // the first byte after ftyp
  uint32_t lastType = 0;
  uint64_t lastOffset = 0;
  uint64_t lastSize = 0;
  unsigned char* moov = NULL;

  ~Job() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    free(ftyp);
    free(moov);
  }
};

// An atom held in memory must exist in the file whole: a size taken from the
// file is never trusted for an allocation.
unsigned char* load_atom(Job* j, uint64_t off, uint64_t size, const char* what) {
  if (size > j->fileSize - off) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "%s: %s atom of 0x%llX bytes runs past the end of the file\n", j->inPath,
            what, (unsigned long long)size);
    return NULL;
  }
  unsigned char* buf = (unsigned char*)malloc(size > 0 ? (size_t)size : 1);
  if (buf == NULL) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "could not allocate 0x%llX byte for %s atom\n", (unsigned long long)size,
            what);
    return NULL;
  }
  if (!read_at(j->in, buf, size, off)) {
    report(j->inPath);
    free(buf);
    return NULL;
  }
  return buf;
}

// 0 to go on, 1 for an error, 2 when the scan found nothing to do.
int scan_atoms(Job* j) {
  uint64_t pos = 0;
  unsigned char hdr[16];
  while (pos <= j->fileSize && read_at(j->in, hdr, 8, pos)) {
    uint64_t size = be32(hdr);
    const uint32_t type = be32(hdr + 4);
    if (!is_qt_top_level(type)) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, "encountered non-QT top-level atom (is this a Quicktime file?)\n");
      j->lastType = 0;
      break;
    }
    if (size == 0) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, "INVALID ATOM SIZE: 0\n");
      return 1;
    }
    uint64_t header = 8;
    if (size == 1) {
      if (!read_at(j->in, hdr + 8, 8, pos + 8)) break;
      size = be64(hdr + 8);
      header = 16;
    }
    // A size below its own header would walk backwards for ever.
    if (size < header) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, " bad atom size\n");
      return 1;
    }
    if (type == fourcc("ftyp")) {
      free(j->ftyp);
      j->ftyp = load_atom(j, pos, size, "ftyp");
      if (j->ftyp == NULL) return 1;
      j->ftypSize = size;
      j->startOffset = pos + size;
    }
    j->lastType = type;
    j->lastOffset = pos;
    j->lastSize = size;
    if (size > UINT64_MAX - pos) break;
    pos += size;
  }
  if (j->lastType != fourcc("moov")) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "last atom in file was not a moov atom\n");
    return 2;
  }
  return 0;
}

// Calls visit(table, isStco, entries, count) for every chunk-offset table
// found by a byte-wise search of the index; false (logged) when a table does
// not fit its atom or the index.
template <typename Visit>
bool each_table(unsigned char* moov, uint64_t size, Visit visit) {
  for (uint64_t i = 4; i + 4 <= size;) {
    const uint32_t t = be32(moov + i);
    const bool stco = t == fourcc("stco");
    if (!stco && t != fourcc("co64")) {
      i++;
      continue;
    }
    const uint64_t childStart = i - 4;
    const uint64_t childSize = be32(moov + childStart);
    const uint64_t entrySize = stco ? 4 : 8;
    if (childSize > size - childStart || i + 12 > childStart + childSize) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, " bad atom size\n");
      return false;
    }
    const uint64_t count = be32(moov + i + 8);
    if (count * entrySize > childStart + childSize - (i + 12)) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, " bad atom size\n");
      return false;
    }
    visit(stco, moov + i + 12, count);
    i = childStart + childSize;
  }
  return true;
}

// Moves every chunk offset of the index by shift.
bool patch_offsets(unsigned char* moov, uint64_t size, uint64_t shift) {
  return each_table(moov, size, [shift](bool stco, unsigned char* e, uint64_t count) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, stco ? " patching stco atom...\n" : " patching co64 atom...\n");
    const uint64_t entrySize = stco ? 4 : 8;
    for (uint64_t k = 0; k < count; k++, e += entrySize) {
      if (stco)
        put32(e, (uint32_t)(be32(e) + shift));
      else
        put64(e, be64(e) + shift);
    }
  });
}

// True when a 32-bit offset moved by shift would pass 2^32 - 1; false also
// for a table that does not fit (patch_offsets reports that).
bool stco_would_wrap(unsigned char* moov, uint64_t size, uint64_t shift) {
  bool wraps = false;
  each_table(moov, size, [&wraps, shift](bool stco, unsigned char* e, uint64_t count) {
    for (uint64_t k = 0; stco && k < count; k++, e += 4)
      if ((uint64_t)be32(e) + shift > UINT32_MAX) wraps = true;
  });
  return wraps;
}

// --- stco to co64 ---------------------------------------------------------------------
// The tables live in moov/trak/mdia/minf/stbl; those containers grow by four
// bytes per entry of the tables they hold, everything else is copied as is.

bool is_table_path(uint32_t type) {
  static const char* const kTypes[] = {"trak", "mdia", "minf", "stbl"};
  for (const char* t : kTypes)
    if (type == fourcc(t)) return true;
  return false;
}

// The growth of the atoms in [p, end) of src when their stco tables become
// co64; false (logged) for an atom that does not fit.
bool upgrade_growth(const unsigned char* src, uint64_t p, uint64_t end, uint64_t* growth) {
  while (p < end) {
    if (end - p < 8) break;  // trailing bytes are copied as they are
    const uint64_t size = be32(src + p);
    const uint32_t type = be32(src + p + 4);
    if (size < 8 || size > end - p) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, " bad atom size\n");
      return false;
    }
    if (type == fourcc("stco")) {
      if (size < 16 || (uint64_t)be32(src + p + 12) * 4 > size - 16) {
        __brlog(kQtfs, BRLOG_SEVERITY_INFO, " bad atom size\n");
        return false;
      }
      *growth += (uint64_t)be32(src + p + 12) * 4;
    } else if (is_table_path(type) && !upgrade_growth(src, p + 8, p + size, growth)) {
      return false;
    }
    p += size;
  }
  return true;
}

// Writes the atoms in [p, end) of src at dst + *w with their stco tables as
// co64; upgrade_growth has checked every size on the way.
void upgrade_copy(const unsigned char* src, uint64_t p, uint64_t end, unsigned char* dst, uint64_t* w) {
  while (p < end) {
    if (end - p < 8) {
      memcpy(dst + *w, src + p, (size_t)(end - p));
      *w += end - p;
      return;
    }
    const uint64_t size = be32(src + p);
    const uint32_t type = be32(src + p + 4);
    const uint64_t at = *w;
    if (type == fourcc("stco")) {
      const uint64_t count = be32(src + p + 12);
      memcpy(dst + at, src + p, 16);
      memcpy(dst + at + 4, "co64", 4);
      *w += 16;
      for (uint64_t k = 0; k < count; k++, *w += 8) put64(dst + *w, be32(src + p + 16 + 4 * k));
      // Bytes after the entries stay with the atom.
      const uint64_t rest = size - 16 - 4 * count;
      memcpy(dst + *w, src + p + 16 + 4 * count, (size_t)rest);
      *w += rest;
    } else if (is_table_path(type)) {
      memcpy(dst + at, src + p, 8);
      *w += 8;
      upgrade_copy(src, p + 8, p + size, dst, w);
    } else {
      memcpy(dst + at, src + p, (size_t)size);
      *w += size;
    }
    put32(dst + at, (uint32_t)(*w - at));
    p += size;
  }
}

// The index with every stco table turned into co64, in a new buffer in
// *out of *outSize bytes; false (logged) on a bad size or when the index
// would outgrow its 32-bit size.
bool upgrade_index(const unsigned char* moov, uint64_t size, unsigned char** out, uint64_t* outSize) {
  __brlog(kQtfs, BRLOG_SEVERITY_INFO, " upgrading stco atoms to co64...\n");
  uint64_t growth = 0;
  if (!upgrade_growth(moov, 8, size, &growth)) return false;
  if (size + growth > UINT32_MAX) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, " moov atom too large for co64 upgrade\n");
    return false;
  }
  unsigned char* buf = (unsigned char*)malloc((size_t)(size + growth));
  if (buf == NULL) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "could not allocate 0x%llX byte for moov atom\n",
            (unsigned long long)(size + growth));
    return false;
  }
  memcpy(buf, moov, 8);
  uint64_t w = 8;
  upgrade_copy(moov, 8, size, buf, &w);
  BRASSERT(w == size + growth);
  put32(buf, (uint32_t)w);
  *out = buf;
  *outSize = w;
  return true;
}

bool copy_range(Job* j, uint64_t off, uint64_t len) {
  // In-kernel copy first; a file system or kernel that cannot do it gets
  // the plain loop.
  while (len > 0) {
    off_t from = (off_t)off;
    ssize_t n = copy_file_range(j->in, &from, j->out, NULL, len > (1u << 30) ? (1u << 30) : (size_t)len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += (uint64_t)n;
    len -= (uint64_t)n;
  }
  if (len == 0) return true;
  unsigned char* buf = (unsigned char*)malloc(kCopyChunk);
  if (buf == NULL) return false;
  bool ok = true;
  while (ok && len > 0) {
    const size_t piece = len > kCopyChunk ? kCopyChunk : (size_t)len;
    if (!read_at(j->in, buf, piece, off)) {
      report(j->inPath);
      ok = false;
    } else if (!write_all(j->out, buf, piece)) {
      report(j->outPath);
      ok = false;
    }
    off += piece;
    len -= piece;
  }
  free(buf);
  return ok;
}

// Opens the output without truncating it first: when it is the input itself
// truncation would destroy the data still to be copied.
bool open_output(Job* j) {
  j->out = open(j->outPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (j->out < 0) {
    report(j->outPath);
    return false;
  }
  struct stat a, b;
  if (fstat(j->in, &a) == 0 && fstat(j->out, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "%s: output is the input\n", j->outPath);
    return false;
  }
  if (ftruncate(j->out, 0) != 0) {
    report(j->outPath);
    return false;
  }
  return true;
}

int write_output(Job* j) {
  if (!open_output(j)) return 1;
  if (j->ftyp != NULL) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, " writing ftyp atom...\n");
    if (!write_all(j->out, j->ftyp, (size_t)j->ftypSize)) {
      report(j->outPath);
      return 1;
    }
  }
  __brlog(kQtfs, BRLOG_SEVERITY_INFO, " writing moov atom...\n");
  if (!write_all(j->out, j->moov, (size_t)j->lastSize)) {
    report(j->outPath);
    return 1;
  }
  __brlog(kQtfs, BRLOG_SEVERITY_INFO, " copying rest of file...\n");
  const uint64_t len = j->lastOffset > j->startOffset ? j->lastOffset - j->startOffset : 0;
  return copy_range(j, j->startOffset, len) ? 0 : 1;
}

}  // namespace

int qt_faststart_main(int argc, char** argv) {
  if (argc != 3) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "Usage: qt-faststart <infile.mov> <outfile.mov>\n");
    return 0;
  }
  Job j;
  j.inPath = argv[1];
  j.outPath = argv[2];
  j.in = open(j.inPath, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (j.in < 0 || fstat(j.in, &st) != 0) {
    report(j.inPath);
    return 1;
  }
  j.fileSize = (uint64_t)st.st_size;
  int r = scan_atoms(&j);
  if (r != 0) return r == 2 ? 0 : 1;
  j.moov = load_atom(&j, j.lastOffset, j.lastSize, "moov");
  if (j.moov == NULL) return 1;
  if (j.lastSize >= 16 && be32(j.moov + 12) == fourcc("cmov")) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "this utility does not support compressed moov atoms yet\n");
    return 1;
  }
  // An index of 32-bit offsets that would pass 4 GiB once moved in front of
  // the data becomes one of 64-bit offsets; every offset then moves by the
  // grown index's size, the 64-bit tables that were there included.
  if (j.lastSize <= UINT32_MAX && be32(j.moov) == j.lastSize && stco_would_wrap(j.moov, j.lastSize, j.lastSize)) {
    unsigned char* grown = NULL;
    uint64_t grownSize = 0;
    if (!upgrade_index(j.moov, j.lastSize, &grown, &grownSize)) return 1;
    free(j.moov);
    j.moov = grown;
    j.lastSize = grownSize;
  }
  if (!patch_offsets(j.moov, j.lastSize, j.lastSize)) return 1;
  return write_output(&j);
}
