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

// Sizes, types and offsets in the file are big-endian. Building them byte by byte works at any
// alignment, which matters because patch_offsets reads at arbitrary positions. The bytes 00 00 01
// 00 give 256.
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

// Reads a type name the way be32 reads the file, so types compare as plain integers: "moov"
// becomes 0x6D6F6F76. The string must hold at least four characters.
uint32_t fourcc(const char* t) { return be32((const unsigned char*)t); }

// A type missing from this list, "uuid" for example, ends the scan in scan_atoms.
bool is_qt_top_level(uint32_t type) {
  static const char* const kTypes[] = {"free", "junk", "mdat", "moov", "pnot", "skip", "wide", "PICT", "ftyp"};
  for (const char* t : kTypes)
    if (type == fourcc(t)) return true;
  return false;
}

// Reads errno, so it must run before any other call that could change it.
void report(const char* path) { __brlog(kQtfs, BRLOG_SEVERITY_INFO, "%s: %s\n", path, strerror(errno)); }

// pread of exactly len bytes; false at the end of the file or on an error
// (errno 0 for a short file).
bool read_at(int fd, void* buf, uint64_t len, uint64_t off) {
  unsigned char* p = (unsigned char*)buf;
  while (len > 0) {
    // pread leaves the descriptor's own position alone and may return fewer bytes than asked, so
    // the loop advances by what arrived.
    ssize_t n = pread(fd, p, len > kCopyChunk ? kCopyChunk : (size_t)len, (off_t)off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read at the end of the file does not set errno; without this, report would print the
      // error of some earlier call.
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    off += (uint64_t)n;
    len -= (uint64_t)n;
  }
  return true;
}

// write may take only part of the buffer, so the loop goes on with the rest. On false, errno is
// still that of the failed write, ready for report.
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

// The state of one run. qt_faststart_main returns from many places, and the destructor releases on
// each of them whatever was opened or loaded by then.
struct Job {
  const char* inPath;
  const char* outPath;
  int in = -1;
  int out = -1;
  uint64_t fileSize = 0;
  unsigned char* ftyp = NULL;
  uint64_t ftypSize = 0;
  uint64_t startOffset = 0;  // the first byte after ftyp
  // The three last fields describe the atom scanned most recently. After a successful scan that is
  // the moov atom to be moved.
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
  // Written as a subtraction so that a huge size cannot overflow a sum; it needs off <= fileSize,
  // which the scan ensures. In a file of 1000 bytes, an atom of 200 at offset 900 fails because
  // 200 > 100.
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
  // The walk normally ends when pos equals fileSize and the header read fails. An atom that claims
  // to run past the end ends it too, and stays recorded as the last one.
  while (pos <= j->fileSize && read_at(j->in, hdr, 8, pos)) {
    uint64_t size = be32(hdr);
    const uint32_t type = be32(hdr + 4);
    if (!is_qt_top_level(type)) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, "encountered non-QT top-level atom (is this a Quicktime file?)\n");
      // Clearing the type makes the moov test after the loop fail, so an unknown atom ends in
      // result 2 even right after a moov.
      j->lastType = 0;
      break;
    }
    if (size == 0) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, "INVALID ATOM SIZE: 0\n");
      return 1;
    }
    uint64_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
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
    // The sum would wrap and send the walk back to an earlier offset. The last fields are already
    // set, so the check below still sees this atom.
    if (size > UINT64_MAX - pos) break;
    pos += size;
  }
  if (j->lastType != fourcc("moov")) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "last atom in file was not a moov atom\n");
    return 2;
  }
  return 0;
}

// Moves every chunk offset of the index by the index's own size.
bool patch_offsets(unsigned char* moov, uint64_t size) {
  // The index is searched byte by byte for the two table types instead of being walked as a tree.
  // i stands on a type field, which lies 4 bytes into its atom. Offsets grow by size because the
  // index will stand in front of the media data: with an index of 5000 bytes, a chunk at 48 moves
  // to 5048.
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
    // For a table starting at 100, i is 104, the entry count is at 112 and the entries begin at
    // 116. The check keeps the count inside the buffer and guarantees that the jump at the end of
    // the loop moves forward.
    if (childSize > size - childStart || i + 12 > childStart + childSize) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, " bad atom size\n");
      return false;
    }
    const uint64_t count = be32(moov + i + 8);
    // The product is 64 bits wide and cannot overflow. An stco atom of 24 bytes has 8 left for
    // entries, so a count of 2 passes and 3 is refused.
    if (count * entrySize > childStart + childSize - (i + 12)) {
      __brlog(kQtfs, BRLOG_SEVERITY_INFO, " bad atom size\n");
      return false;
    }
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, stco ? " patching stco atom...\n" : " patching co64 atom...\n");
    unsigned char* e = moov + i + 12;
    for (uint64_t k = 0; k < count; k++, e += entrySize) {
      if (stco)
        put32(e, (uint32_t)(be32(e) + size));
      else
        put64(e, be64(e) + size);
    }
    i = childStart + childSize;
  }
  return true;
}

bool copy_range(Job* j, uint64_t off, uint64_t len) {
  // In-kernel copy first; a file system or kernel that cannot do it gets
  // the plain loop.
  while (len > 0) {
    off_t from = (off_t)off;
    // The input offset is passed explicitly, while NULL makes the output use and advance its own
    // position. The data therefore lands right behind the atoms that write_output has written.
    ssize_t n = copy_file_range(j->in, &from, j->out, NULL, len > (1u << 30) ? (1u << 30) : (size_t)len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero or an error leads to the plain loop, which continues from the current off and len, so
    // bytes already copied are not repeated.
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
  // Comparing device and inode also recognises the input behind a symbolic or hard link. The test
  // has to come before ftruncate.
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
  // The moov atom was last, so the rest is what lies between ftyp and moov. With ftyp ending at 32
  // and moov at 1000, 968 bytes are copied.
  const uint64_t len = j->lastOffset > j->startOffset ? j->lastOffset - j->startOffset : 0;
  return copy_range(j, j->startOffset, len) ? 0 : 1;
}

}  // namespace

// Returns 0 on success, on a wrong argument count and when there is nothing to move, and 1 on
// errors. The output is not opened until the index has been loaded and patched, so a rejected
// input leaves an existing output file untouched.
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
  // Offset 12 is the type of the first child: 8 bytes of moov header, then the child's size. Chunk
  // offsets inside a compressed index cannot be found by patch_offsets.
  if (j.lastSize >= 16 && be32(j.moov + 12) == fourcc("cmov")) {
    __brlog(kQtfs, BRLOG_SEVERITY_INFO, "this utility does not support compressed moov atoms yet\n");
    return 1;
  }
  if (!patch_offsets(j.moov, j.lastSize)) return 1;
  return write_output(&j);
}
