#include "zvfuse.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "brlog.h"
#include "brunicode.h"
#include "qxfsapp.h"

namespace {

const char kDom[] = "ZVFUSE";
const char kCRMarker[] = "xqx_0x0d";
const char kSlashMarker[] = "xqx_0x2f";
const size_t kMarkerLen = 8;

void split_ms(int64_t ms, struct timespec* ts) {
  ts->tv_sec = (time_t)(ms / 1000);
  ts->tv_nsec = (long)((ms - (int64_t)ts->tv_sec * 1000) * 1000000);
}

bool read_only(IQXFSNode* node) {
  zvtype_t type = ZVTYPE_STRING;
  void* value = NULL;
  return node->getAttribute("perms", &type, &value) == BRERR_NONE && value != NULL &&
         ((const char*)value)[0] == '0';
}

struct Swap {
  const char* from;
  size_t fromLen;
  const char* to;
  size_t toLen;
};

// Both directions swap a carriage return and a "/" for their markers.  No
// marker written can join its neighbours into the other pair's text, so one
// pass over the name does both.
const Swap kToService[2] = {{"\r", 1, kCRMarker, kMarkerLen}, {kSlashMarker, kMarkerLen, "/", 1}};
const Swap kToKernel[2] = {{"/", 1, kSlashMarker, kMarkerLen}, {kCRMarker, kMarkerLen, "\r", 1}};

// Copies in to out (size bytes, always terminated), replacing the from of
// either swap with its to; returns the length written.
size_t replace_copy(const char* in, char* out, size_t size, const Swap (&swaps)[2]) {
  size_t w = 0;
  for (const char* p = in; *p != '\0' && w + 1 < size;) {
    const Swap* hit = NULL;
    for (const Swap& sw : swaps)
      if (strncmp(p, sw.from, sw.fromLen) == 0) hit = &sw;
    if (hit != NULL) {
      const size_t n = hit->toLen < size - 1 - w ? hit->toLen : size - 1 - w;
      memcpy(out + w, hit->to, n);
      w += n;
      p += hit->fromLen;
    } else {
      out[w++] = *p++;
    }
  }
  out[w] = '\0';
  return w;
}

void put16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

void resource_header(unsigned char* p) {
  put32(p, 256);
  put32(p + 4, 256);
  put32(p + 8, 0);
  put32(p + 12, 30);
}

unsigned char g_rootXattr[ZVFUSE_ROOTXATTR_SIZE];

void build_root_xattr() {
  unsigned char* x = g_rootXattr;
  put32(x, 0x00051607);
  put32(x + 4, 0x00020000);
  memcpy(x + 8, "Mac OS X        ", 16);
  put16(x + 24, 2);
  put32(x + 26, 9);
  put32(x + 30, 50);
  put32(x + 34, 3760);
  put32(x + 38, 2);
  put32(x + 42, 3810);
  put32(x + 46, 286);
  put16(x + 50 + 8, 0x0400);  // has a custom icon
  memcpy(x + 84, "ATTR", 4);
  put32(x + 88, 0x52);
  put32(x + 92, 3810);
  put32(x + 96, 120);
  resource_header(x + 3810);
  memcpy(x + 3826, "This resource fork intentionally left blank   ", 46);
  resource_header(x + 4066);
  put16(x + 4090, 28);
  put16(x + 4092, 30);
  put16(x + 4094, 0xFFFF);
}

}  // namespace

void ZVFUSE__mapOutAttributes(struct stat* out, IQXFSNode* node) {
  memset(out, 0, sizeof(*out));
  out->st_ino = (ino_t)node->getNodeID();
  const bool dir = node->getNodeType() != QXFS_NODETYPE_FILE;
  // A folder has no size of its own: every one shows a block, as local disks
  // do, whatever its record says (the drive's own folders have none).
  const int64_t size = dir ? 4096 : node->getSize();
  out->st_size = size > 0 ? (off_t)size : 0;
  out->st_blocks = (blkcnt_t)((out->st_size + 4095) / 512);
  out->st_blksize = ZVFUSE_MAX_REQUEST;
  split_ms(node->getModifiedTime(), &out->st_mtim);
  out->st_atim = out->st_mtim;
  out->st_ctim = out->st_mtim;
  out->st_uid = getuid();
  out->st_gid = getgid();
  out->st_mode = dir ? ZVFUSE_MODE_DIR : ZVFUSE_MODE_FILE;
  // A folder's count of subfolders is not in its record: 1 says "not
  // counted", as file systems that do not count folders' links show; the
  // operations fill in 2 and one a subfolder where they know.
  out->st_nlink = 1;
  // The status file is the drive's own report: nothing else writes it.
  if (node->getNodeID() == QXFS_STATUSFILE_ID) out->st_mode &= ~(mode_t)0222;
  // Read-only albums belong to the mounting user like the rest: only the
  // write bits tell them apart.
  if (read_only(node)) out->st_mode &= ~(mode_t)0222;
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "ATTRIBUTES of %llu [%s] -- size: %lld, blocks: %lld, mtime: %ld, mode: %04o, nlink: %lld\n",
          (unsigned long long)out->st_ino, node->getName() != NULL ? node->getName() : "", (long long)out->st_size,
          (long long)out->st_blocks, (long)out->st_mtim.tv_sec, (unsigned)out->st_mode, (long long)out->st_nlink);
}

// The service's form of name in out (ZVFUSE_NAME_SIZE bytes): 0, or the
// errno of a name it cannot hold (EILSEQ, ENAMETOOLONG), out holding "".
static int service_form(const char* name, char* out) {
  out[0] = '\0';
  char* composed = new char[ZVFUSE_NAME_SIZE];
  const size_t inLen = strlen(name);
  const int n = brunicode_normalizec_utf8(name, (int)inLen, composed, ZVFUSE_NAME_SIZE);
  if (n < 0 || n >= ZVFUSE_NAME_SIZE || (n == 0 && name[0] != '\0')) {
    delete[] composed;
    return n >= ZVFUSE_NAME_SIZE ? ENAMETOOLONG : EILSEQ;
  }
  composed[n] = '\0';
  if ((size_t)n != inLen)
    __brlog(kDom, BRLOG_SEVERITY_INFO, "    -- APPLE %s:%d -- UTF-8 Renormalized '%s' -> '%s'\n", __func__, __LINE__,
            name, composed);
  const size_t len = replace_copy(composed, out, ZVFUSE_NAME_SIZE, kToService);
  if (len != (size_t)n)
    __brlog(kDom, BRLOG_SEVERITY_INFO, "    -- APPLE %s:%d -- UTF-8 Fixed '%s' -> '%s'\n", __func__, __LINE__, composed,
            out);
  delete[] composed;
  // Refused here rather than by the service, so a lookup answers the same
  // as the create that would follow it.
  if (len > QXFS_NAME_MAX) {
    out[0] = '\0';
    return ENAMETOOLONG;
  }
  return 0;
}

char* ZVFUSE__fixAppleName(const char* name, char* out) { return service_form(name, out) == 0 ? out : NULL; }

int ZVFUSE__nameError(const char* name) {
  char* out = new char[ZVFUSE_NAME_SIZE];
  const int e = service_form(name, out);
  delete[] out;
  return e != 0 ? e : EILSEQ;
}

char* ZVFUSE__unfixAppleName(const char* name, char* out) {
  out[0] = '\0';
  if (name == NULL || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return NULL;
  const size_t len = replace_copy(name, out, ZVFUSE_NAME_SIZE, kToKernel);
  if (len != strlen(name))
    __brlog(kDom, BRLOG_SEVERITY_INFO, "    -- APPLE %s:%d -- UTF-8 Unfixed '%s' -> '%s'\n", __func__, __LINE__, name,
            out);
  return out;
}

unsigned ZVFUSE__direntAdd(char* buffer, unsigned size, char** cursor, const char* name, uint64_t inode,
                           uint64_t nextOffset, unsigned type, char** last) {
  const uint32_t namelen = (uint32_t)strlen(name);
  const unsigned entry = (namelen + 31) & ~7u;
  const unsigned room = (unsigned)(buffer + size - *cursor);
  if (room < entry) {
    __brlog(kDom, BRLOG_SEVERITY_INFO, "    -- READDIR NO ROOM [%u < %u] {%4lu} '%.*s'\n", room, entry,
            (unsigned long)inode, (int)namelen, name);
    return 0;
  }
  char* p = *cursor;
  memcpy(p, &inode, 8);  // the kernel's own byte order, as fuse_dirent has it
  memcpy(p + 8, &nextOffset, 8);
  memcpy(p + 16, &namelen, 4);
  memcpy(p + 20, &type, 4);
  memcpy(p + 24, name, namelen);
  memset(p + 24 + namelen, 0, entry - 24 - namelen);
  __brlog(kDom, BRLOG_SEVERITY_DEBUG3, "    -- READDIR [0x%04llx 0x%04x]: {%4llu} '%.*s'\n", (unsigned long long)nextOffset, namelen,
          (unsigned long long)inode, (int)namelen, name);
  if (last != NULL) *last = p;
  *cursor = p + entry;
  return entry;
}

const unsigned char* ZVFUSE__rootXattr(void) {
  static std::once_flag once;
  std::call_once(once, build_root_xattr);
  return g_rootXattr;
}
