#include "zvfuseops.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brlog.h"
#include "brthread.h"
#include "zvfuse.h"
#include "zvfusehidden.h"
#include "zvobj.h"

namespace {

const char* kDom = "ZVFUSE";

int fail(const char* op, int e) {
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "%s Failed %d '%s'\n", op, e, strerror(e));
  return e;
}

// A node of a read-only album, or the status file (the drive's own report,
// written by nothing else).
bool readOnly(IQXFSNode* node) {
  if (node->getNodeID() == QXFS_STATUSFILE_ID) return true;
  zvtype_t type = ZVTYPE_STRING;
  void* value = NULL;
  return node->getAttribute("perms", &type, &value) == BRERR_NONE && value != NULL &&
         ((const char*)value)[0] == '0';
}

bool haveIcon(ZVFUSECtx* c) { return c->volicon != NULL; }
bool isFake(ZVFUSECtx* c, uint64_t ino) {
  return (ino == ZVFUSE_ICON_INO && haveIcon(c)) || (ino == ZVFUSE_ROOTXATTR_INO && haveIcon(c));
}

void fakeAttr(ZVFUSECtx* c, uint64_t ino, struct stat* out) {
  *out = c->voliconstat;
  out->st_ino = ino;
  out->st_mode = 0100664;
  out->st_nlink = 1;
  out->st_uid = getuid();
  out->st_gid = getgid();
  if (ino == ZVFUSE_ROOTXATTR_INO) out->st_size = ZVFUSE_ROOTXATTR_SIZE;
}

int64_t nowTicks(ZVFUSECtx* c) { return c->ticks != NULL ? c->ticks(c->tickctx) : brthread__getticks(); }

// What one open folder has listed, by listing position (0 ".", 1 "..", then
// the children as the cursor gave them).  The kernel takes a page of entries
// but keeps only what the caller's buffer holds, then asks again from the
// offset after the last entry it kept; the cursor has gone past the rest, so
// they are served again from here.
struct ListedEntry {
  std::string name;
  uint64_t ino;
  unsigned type;
};
struct Listing {
  std::mutex lock;
  std::vector<ListedEntry> entries;
  bool complete = false;
  uint64_t dir = 0;  // the folder's node
};
std::mutex g_listingsLock;
std::map<std::pair<ZVFUSECtx*, uint64_t>, std::shared_ptr<Listing>> g_listings;

std::shared_ptr<Listing> listingOf(ZVFUSECtx* c, uint64_t fh) {
  std::lock_guard<std::mutex> g(g_listingsLock);
  std::shared_ptr<Listing>& l = g_listings[{c, fh}];
  if (!l) l = std::make_shared<Listing>();
  return l;
}

void dropListing(ZVFUSECtx* c, uint64_t fh) {
  std::lock_guard<std::mutex> g(g_listingsLock);
  g_listings.erase({c, fh});
}

// The last whole listing of each folder the drive listed, by node (guarded
// by g_listingsLock): what that folder answers while the service cannot be
// reached, instead of failing after the bound.
std::map<std::pair<ZVFUSECtx*, uint64_t>, std::vector<ListedEntry>> g_held;
// Handles of folders opened from what the drive holds carry this bit, above
// every handle the drive core gives; they have no cursor.
const uint64_t kHeldHandle = 1ull << 62;
std::atomic<uint64_t> g_nextHeld{0};

void holdListing(ZVFUSECtx* c, uint64_t dir, const Listing& l) {
  std::lock_guard<std::mutex> g(g_listingsLock);
  g_held[{c, dir}] = l.entries;
}

// How many subfolders each folder holds, by node, where the drive knows
// (guarded by g_listingsLock): counted at each whole listing and kept by the
// drive's own mkdir, rmdir and renames; a folder it made holds none.
std::map<std::pair<ZVFUSECtx*, uint64_t>, long> g_subfolders;

void setSubfolders(ZVFUSECtx* c, uint64_t dir, long n) {
  std::lock_guard<std::mutex> g(g_listingsLock);
  g_subfolders[{c, dir}] = n;
}

// A change to a count the drive knows; an unknown one stays unknown.
void addSubfolders(ZVFUSECtx* c, uint64_t dir, long delta) {
  std::lock_guard<std::mutex> g(g_listingsLock);
  auto it = g_subfolders.find({c, dir});
  if (it != g_subfolders.end()) it->second = std::max(0L, it->second + delta);
}

void forgetSubfolders(ZVFUSECtx* c, uint64_t dir) {
  std::lock_guard<std::mutex> g(g_listingsLock);
  g_subfolders.erase({c, dir});
}

// The folders among a whole listing's entries, "." and ".." left out.
long foldersListed(const std::vector<ListedEntry>& entries) {
  long n = 0;
  for (size_t i = 2; i < entries.size(); i++) n += entries[i].type == 4u;
  return n;
}

// Fills l from the held listing of dir: false when the drive holds none.
bool fromHeld(ZVFUSECtx* c, uint64_t dir, Listing* l) {
  std::lock_guard<std::mutex> g(g_listingsLock);
  auto it = g_held.find({c, dir});
  if (it == g_held.end()) return false;
  l->entries = it->second;
  l->complete = true;
  return true;
}

// Appends the cursor's next shown child to l, or marks l complete: 0, or
// the cursor's error.
BR_MUST_CHECK brerror_t listNext(IQXFSOpenDirectory* d, Listing* l) {
  IQXFSNode* n = NULL;
  brerror_t err = d->getNextChildNode(&n);
  if (err == BRERR_RANGE) {
    l->complete = true;
    return BRERR_NONE;
  }
  if (err != BRERR_NONE) return err;
  char name[ZVFUSE_NAME_SIZE];
  qxfs_nodetype_t type = QXFS_NODETYPE_FILE;
  const char* listed = n->getNameAndType(&type);
  const char* shown = listed != NULL && !ZVFUSE__isHiddenName(listed) ? ZVFUSE__unfixAppleName(listed, name) : NULL;
  if (shown != NULL) l->entries.push_back({shown, n->getNodeID(), type != QXFS_NODETYPE_FILE ? 4u : 8u});
  n->dnref();
  return BRERR_NONE;
}

// The errno of a failed write or flush: the service full, a size it cannot
// hold (BRERR_RANGE), or anything else.
int uploadErrno(brerror_t err) {
  if (err == BRERR_NOSPACE) return ENOSPC;
  return err == BRERR_RANGE ? EFBIG : EIO;
}

// The child by its service name: 0 with *out, ENOENT when absent, EIO when
// the lookup failed otherwise.
int childFixed(ZVFUSECtx* c, uint64_t parent, const char* fixed, IQXFSNode** out) {
  if (ZVFUSE__isHiddenName(fixed)) return ENOENT;
  brerror_t err = c->app->lookupChildEx(out, parent, fixed);
  if (err == BRERR_NONE) return 0;
  return err == BRERR_NOENT ? ENOENT : EIO;
}

// The child by the kernel's name: as childFixed, or EILSEQ/ENAMETOOLONG for
// a name the service cannot hold.
int child(ZVFUSECtx* c, uint64_t parent, const char* name, IQXFSNode** out) {
  char fixed[ZVFUSE_NAME_SIZE];
  if (ZVFUSE__fixAppleName(name, fixed) == NULL) return ZVFUSE__nameError(name);
  return childFixed(c, parent, fixed, out);
}

// The service form of a name a call would make (create, mkdir, the target
// of a rename) in fixed: 0, or the errno that refuses it.  The service's
// calls carry names in XML, whose writer turns every control byte but a
// newline and a carriage return into "_", and the service refuses a newline:
// such a name would be stored as another, so it is refused before it is
// sent (a carriage return has its own marker in the service form).
int nameToMake(const char* name, char* fixed) {
  if (ZVFUSE__fixAppleName(name, fixed) == NULL) return ZVFUSE__nameError(name);
  for (const unsigned char* p = (const unsigned char*)fixed; *p != 0; p++)
    if (*p < 0x20) return EINVAL;
  // The drive's own hidden copies are never listed nor found: one made by
  // name could not be reached again.
  return ZVFUSE__isHiddenName(fixed) ? EINVAL : 0;
}

// The handles open on each node, and the nodes unlinked while open: the
// path each waits under (hidden) until its last handle goes.  Kept here, by
// the kernel's open and release, because a handle the kernel holds must
// keep its node whatever the core's own counts say.
struct OpenNodes {
  std::mutex lock;
  std::map<std::pair<ZVFUSECtx*, uint64_t>, int> open;
  std::map<std::pair<ZVFUSECtx*, uint64_t>, std::string> unlinked;
};
OpenNodes g_open;

void countOpen(ZVFUSECtx* c, uint64_t ino) {
  std::lock_guard<std::mutex> g(g_open.lock);
  g_open.open[{c, ino}]++;
}

// The links POSIX counts, on attributes mapped from the node: a file has
// none left once unlinked while open; a folder has 2 and one for each
// subfolder where the drive knows how many it holds (else the 1 mapped).
void countLinks(ZVFUSECtx* c, struct stat* out) {
  if (S_ISDIR(out->st_mode)) {
    std::lock_guard<std::mutex> g(g_listingsLock);
    auto it = g_subfolders.find({c, (uint64_t)out->st_ino});
    if (it != g_subfolders.end()) out->st_nlink = (nlink_t)(2 + it->second);
    return;
  }
  std::lock_guard<std::mutex> g(g_open.lock);
  if (g_open.unlinked.count({c, (uint64_t)out->st_ino}) != 0) out->st_nlink = 0;
}

void mapOut(ZVFUSECtx* c, struct stat* out, IQXFSNode* node) {
  ZVFUSE__mapOutAttributes(out, node);
  countLinks(c, out);
}

// Removes node from the service and strikes its hidden path out: 0 or
// the delete's errno (the journal then keeps it for the next start).
int removeHidden(ZVFUSECtx* c, IQXFSNode* node, const std::string& hidden) {
  brerror_t err = c->app->deleteNode(node);
  if (err != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "    -- HIDDEN '%s' not removed: %d (%s)\n", hidden.c_str(), (int)err,
            brerror_tostring(err));
    return ZVFUSE__errnoOf(err) == ENOENT ? EIO : ZVFUSE__errnoOf(err);
  }
  ZVFUSE__strikeHidden(hidden);
  return 0;
}

// A node already hidden at path (noted in the journal) is removed now, or,
// while the kernel holds a handle on it, at its last release.
int removeOrKeepOpen(ZVFUSECtx* c, IQXFSNode* node, const std::string& hidden) {
  {
    std::lock_guard<std::mutex> g(g_open.lock);
    auto it = g_open.open.find({c, node->getNodeID()});
    if (it != g_open.open.end() && it->second > 0) {
      g_open.unlinked[{c, node->getNodeID()}] = hidden;
      return 0;
    }
  }
  return removeHidden(c, node, hidden);
}

// The hidden path for node in the folder parent, noted in the journal with
// original (the path the node is moved aside from, "" at unlink): 0, or
// the errno that leaves everything as it was.
int noteHiding(ZVFUSECtx* c, IQXFSNode* parent, const std::string& original, std::string* hidden) {
  std::string dir;
  if (ZVFUSE__nodePath(c->app, parent, &dir) != BRERR_NONE) return EIO;
  *hidden = dir + "/" + ZVFUSE__hiddenName();
  return ZVFUSE__noteHidden(*hidden, original) == BRERR_NONE ? 0 : EIO;
}

// Moves node under a hidden name of the folder parent after noting it: 0
// with the hidden path, or the errno (nothing moved, as far as the service
// answered).
int hide(ZVFUSECtx* c, IQXFSNode* node, IQXFSNode* parent, const std::string& original, std::string* hidden) {
  int e = noteHiding(c, parent, original, hidden);
  if (e != 0) return e;
  brerror_t err = c->app->moveNode(node, parent, hidden->substr(hidden->rfind('/') + 1).c_str(), 0);
  if (err == BRERR_NONE) return 0;
  // The entry stays: a move whose answer was lost may have been made, and
  // the next start puts such a copy back (one never made is struck out).
  return ZVFUSE__errnoOf(err) == ENOENT ? EIO : ZVFUSE__errnoOf(err);
}

// 1 when the folder lists at least one child, 0 when empty, -errno.
int hasChildren(ZVFUSECtx* c, IQXFSNode* dir) {
  ZVRef<IQXFSOpenDirectory> cur(c->app->openDirectory(dir));
  if (cur.get() == NULL) return -EIO;
  IQXFSNode* n = NULL;
  brerror_t err = cur->getNextChildNode(&n);
  // Opened just above: an unknown handle here would be a core fault, logged.
  if (c->app->releaseOpenDirectory(cur->getDirectoryDescriptor()) != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "    -- EMPTY? listing handle was not open\n");
  if (err == BRERR_NONE) {
    n->dnref();
    return 1;
  }
  return err == BRERR_RANGE ? 0 : -EIO;
}

IQXFSNode* serviceOf(IQXFSNode* n) {
  return n->getServiceNode();
}

}  // namespace

int ZVFUSE__errnoOf(brerror_t err) {
  switch (err) {
    case BRERR_NONE: return 0;
    case BRERR_NOENT: return ENOENT;
    case BRERR_NOTAUTH:
    case BRERR_READONLY: return EACCES;
    case BRERR_NOSPACE: return ENOSPC;
    case BRERR_EXISTS: return EEXIST;
    case BRERR_NOTEMPTY: return ENOTEMPTY;
    case BRERR_NAMETOOLONG: return ENAMETOOLONG;
    case BRERR_INVAL: return EINVAL;
    default: return EIO;
  }
}

unsigned ZVFUSE__openModeBits(int flags) {
  static const unsigned acc[4] = {1, 2, 3, 0};
  unsigned m = acc[flags & O_ACCMODE];
  if (flags & O_CREAT) m += 0x1000;
  if (flags & O_TRUNC) m += 0x2000;
  if (flags & O_EXCL) m += 0x4000;
  return m;
}

int ZVFUSE__lookup(ZVFUSECtx* c, uint64_t parent, const char* name, struct stat* out) {
  if (parent == QXFS_ROOT_ID) {
    int e = 0;
    if (strcmp(name, ".Trashes") == 0 && c->noTrashes) e = EACCES;
    if (!strcmp(name, ".MobileBackups.trash") || !strcmp(name, ".hidden") || !strcmp(name, ".MobileBackups") ||
        !strcmp(name, ".fseventsd"))
      e = ENOENT;
    if (e != 0) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "LOOKUP [%llu:'%s'] Failed %d '%s'\n", (unsigned long long)parent, name, e, strerror(e));
      return e;
    }
    if (haveIcon(c) && (!strcmp(name, ".VolumeIcon.icns") || !strcmp(name, "._."))) {
      __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- LOOKUP faked node name: %s\n", name);
      fakeAttr(c, name[1] == 'V' ? ZVFUSE_ICON_INO : ZVFUSE_ROOTXATTR_INO, out);
      return 0;
    }
  }
  __brlog(kDom, BRLOG_SEVERITY_DEBUG4, "    -- LOOKUP name: %s\n", name);
  IQXFSNode* n = NULL;
  int e = child(c, parent, name, &n);
  if (e == ENOENT) {
    memset(out, 0, sizeof(*out));
    return 0;
  }
  if (e != 0) return fail("LOOKUP", e);
  mapOut(c, out, n);
  n->dnref();
  return 0;
}

int ZVFUSE__getattr(ZVFUSECtx* c, uint64_t ino, struct stat* out) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG4, "    -- GETATTR nodeid: %lu\n", (unsigned long)ino);
  if (isFake(c, ino)) {
    fakeAttr(c, ino, out);
    return 0;
  }
  ZVRef<IQXFSNode> n(c->app->getNodeByID(ino));
  if (n.get() == NULL) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "    -- GETATTR unknown node id: %llu\n", (unsigned long long)ino);
    return fail("GETATTR", ENOENT);
  }
  mapOut(c, out, n.get());
  return 0;
}

int ZVFUSE__setattr(ZVFUSECtx* c, uint64_t ino, const struct stat* attr, int mask, struct stat* out) {
  ZVRef<IQXFSNode> n(c->app->getNodeByID(ino));
  if (n.get() == NULL) return fail("SETATTR", ENOENT);
  if (mask & ZVFUSE_SET_MODE) __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- SETATTR     --- mode:  0%o\n", (unsigned)attr->st_mode);
  if (mask & ZVFUSE_SET_UID) __brlog(kDom, BRLOG_SEVERITY_WARNING, "    -- UID         --- uid:   %u\n", (unsigned)attr->st_uid);
  if (mask & ZVFUSE_SET_GID) __brlog(kDom, BRLOG_SEVERITY_WARNING, "    -- GID         --- gid:   %u\n", (unsigned)attr->st_gid);
  if (mask & ZVFUSE_SET_SIZE) {
    __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- SIZE        --- size:  %llu\n", (unsigned long long)attr->st_size);
    brerror_t err = n->setFileSize(attr->st_size);
    // BRERR_RANGE: a size the service cannot hold, whatever its free space.
    if (err != BRERR_NONE) return fail("SETATTR", err == BRERR_RANGE ? EFBIG : ZVFUSE__errnoOf(err));
  }
  if (mask & ZVFUSE_SET_ATIME) __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- ATIME       --- atime: %lu\n", (unsigned long)attr->st_atime);
  if (mask & (ZVFUSE_SET_MTIME | ZVFUSE_SET_MTIME_NOW)) {
    struct timespec ts = attr->st_mtim;
    if (mask & ZVFUSE_SET_MTIME_NOW) clock_gettime(CLOCK_REALTIME, &ts);
    __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- MTIME       --- mtime: %lu\n", (unsigned long)ts.tv_sec);
    brerror_t err = n->setModifiedTime((int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    if (err != BRERR_NONE) return fail("SETATTR", ZVFUSE__errnoOf(err));
  }
  mapOut(c, out, n.get());
  return 0;
}

static int makeChild(ZVFUSECtx* c, uint64_t parent, const char* name, qxfs_nodetype_t type, struct stat* out,
                     IQXFSNode** made) {
  ZVRef<IQXFSNode> p(c->app->getNodeByID(parent));
  if (p.get() == NULL) return ENOENT;
  char fixed[ZVFUSE_NAME_SIZE];
  int e = nameToMake(name, fixed);
  if (e != 0) return e;
  if (readOnly(p.get())) return EACCES;
  IQXFSNode* n = NULL;
  brerror_t err = c->app->createChildEx(&n, p.get(), fixed, type);
  if (err != BRERR_NONE) return ZVFUSE__errnoOf(err);
  if (type != QXFS_NODETYPE_FILE) {
    setSubfolders(c, n->getNodeID(), 0);
    addSubfolders(c, parent, 1);
  }
  mapOut(c, out, n);
  if (made != NULL)
    *made = n;
  else
    n->dnref();
  return 0;
}

int ZVFUSE__mknod(ZVFUSECtx* c, uint64_t parent, const char* name, mode_t mode, struct stat* out) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- MKNOD mode: 0%o rdev: 0x%llx\n", (unsigned)mode, 0ULL);
  if (!S_ISREG(mode)) return fail("MKNOD", ENOSYS);
  int e = makeChild(c, parent, name, QXFS_NODETYPE_FILE, out, NULL);
  return e != 0 ? fail("MKNOD", e) : 0;
}

int ZVFUSE__mkdir(ZVFUSECtx* c, uint64_t parent, const char* name, struct stat* out) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- MKDIR parentid: %llu mode: 0%o name: '%s'\n", (unsigned long long)parent, 0u, name);
  int e = makeChild(c, parent, name, QXFS_NODETYPE_DIR, out, NULL);
  if (e != 0)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "MKDIR [%llu:'%s'] Failed %d '%s'\n", (unsigned long long)parent, name, e, strerror(e));
  return e;
}

static bool isOpen(ZVFUSECtx* c, uint64_t ino) {
  std::lock_guard<std::mutex> g(g_open.lock);
  auto it = g_open.open.find({c, ino});
  return it != g_open.open.end() && it->second > 0;
}

static int removeEntry(ZVFUSECtx* c, uint64_t parent, const char* name, bool dir) {
  const char* op = dir ? "RMDIR" : "UNLINK";
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- %s parentid: %lu name: '%s'\n", op, (unsigned long)parent, name);
  ZVRef<IQXFSNode> p(c->app->getNodeByID(parent));
  if (p.get() == NULL) return fail(op, ENOENT);
  IQXFSNode* raw = NULL;
  int e = child(c, parent, name, &raw);
  if (e != 0) return fail(op, e);
  ZVRef<IQXFSNode> n(raw);
  bool isDir = n->getNodeType() != QXFS_NODETYPE_FILE;
  if (!dir && isDir) return fail(op, EISDIR);
  if (dir && !isDir) return fail(op, ENOTDIR);
  // A service's or album's own folder is the drive's, not the service's:
  // refused before its emptiness is asked, as a kernel refuses a folder it
  // may not change before it looks inside.
  IQXFSNode* svc = serviceOf(n.get());
  if (readOnly(p.get()) || svc == NULL || svc->getNodeID() == n->getNodeID()) return fail(op, EACCES);
  if (dir) {
    int h = hasChildren(c, n.get());
    if (h < 0) return fail(op, -h);
    if (h > 0) return fail(op, ENOTEMPTY);
  }
  if (!dir && isOpen(c, n->getNodeID())) {
    // Its handles go on until the last release: the name goes now, the
    // service's copy then.
    std::string hidden;
    int he = hide(c, n.get(), p.get(), "", &hidden);
    return he != 0 ? fail(op, he) : removeOrKeepOpen(c, n.get(), hidden);
  }
  brerror_t err = c->app->deleteNode(n.get());
  if (err != BRERR_NONE) return fail(op, ZVFUSE__errnoOf(err) == ENOENT ? EIO : ZVFUSE__errnoOf(err));
  if (dir) {
    forgetSubfolders(c, n->getNodeID());
    addSubfolders(c, parent, -1);
  }
  return 0;
}

int ZVFUSE__unlink(ZVFUSECtx* c, uint64_t parent, const char* name) { return removeEntry(c, parent, name, false); }
int ZVFUSE__rmdir(ZVFUSECtx* c, uint64_t parent, const char* name) { return removeEntry(c, parent, name, true); }

// A rename onto the entry existing: the service has no call that replaces
// in one step, so existing is moved aside under a hidden name, n takes its
// name, and only then does existing go.  A move of n the service refuses
// puts existing back: a failed rename leaves the target as it was.
static int replaceExisting(ZVFUSECtx* c, IQXFSNode* n, IQXFSNode* np, const char* fixed, IQXFSNode* existing) {
  std::string dir, hidden;
  if (ZVFUSE__nodePath(c->app, np, &dir) != BRERR_NONE) return fail("RENAME", EIO);
  __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- RENAME moving existing id %llu aside\n", (unsigned long long)existing->getNodeID());
  int e = hide(c, existing, np, dir + "/" + fixed, &hidden);
  if (e != 0) return fail("RENAME", e);
  brerror_t err = c->app->moveNode(n, np, fixed, 0);
  if (err != BRERR_NONE) {
    brerror_t back = c->app->moveNode(existing, np, fixed, 0);
    // Not put back, it stays noted: the next start puts it back.
    if (back == BRERR_NONE) ZVFUSE__strikeHidden(hidden);
    else
      __brlog(kDom, BRLOG_SEVERITY_ERROR, "    -- RENAME target not put back: %d (%s)\n", (int)back,
              brerror_tostring(back));
    return fail("RENAME", ZVFUSE__errnoOf(err));
  }
  // The rename is done; the old target now goes as an unlinked file does.
  // Should that fail, the next start removes it.
  ZVFUSE__strikeHidden(hidden);
  if (ZVFUSE__noteHidden(hidden, "") != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "    -- RENAME old target '%s' not noted\n", hidden.c_str());
  if (removeOrKeepOpen(c, existing, hidden) != 0)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "    -- RENAME old target '%s' left for the next start\n", hidden.c_str());
  return 0;
}

// A folder moved from one folder to another counts in the other.
static void movedFolder(ZVFUSECtx* c, IQXFSNode* n, uint64_t from, uint64_t to) {
  if (from == to || n->getNodeType() == QXFS_NODETYPE_FILE) return;
  addSubfolders(c, from, -1);
  addSubfolders(c, to, 1);
}

int ZVFUSE__rename(ZVFUSECtx* c, uint64_t parent, const char* name, uint64_t newParent, const char* newName) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- RENAME oldp: %lu oldname: '%s' newp: %lu newname: '%s'\n", (unsigned long)parent, name,
          (unsigned long)newParent, newName);
  IQXFSNode* raw = NULL;
  int e = child(c, parent, name, &raw);
  if (e != 0) return fail("RENAME", e);
  ZVRef<IQXFSNode> n(raw);
  ZVRef<IQXFSNode> op(c->app->getNodeByID(parent));
  ZVRef<IQXFSNode> np(c->app->getNodeByID(newParent));
  if (op.get() == NULL || np.get() == NULL) return fail("RENAME", ENOENT);
  char fixed[ZVFUSE_NAME_SIZE];
  e = nameToMake(newName, fixed);
  if (e != 0) return fail("RENAME", e);
  if (serviceOf(n.get()) == NULL || serviceOf(np.get()) != serviceOf(n.get()) ||
      n->getNodeID() == serviceOf(n.get())->getNodeID())
    return fail("RENAME", EXDEV);
  if (readOnly(op.get()) || readOnly(np.get())) return fail("RENAME", EACCES);
  IQXFSNode* rawOld = NULL;
  e = childFixed(c, newParent, fixed, &rawOld);
  if (e != 0 && e != ENOENT) return fail("RENAME", e);
  ZVRef<IQXFSNode> existing(rawOld);
  if (existing.get() != NULL && existing->getNodeID() == n->getNodeID()) return 0;
  if (existing.get() != NULL) {
    bool srcDir = n->getNodeType() != QXFS_NODETYPE_FILE;
    bool dstDir = existing->getNodeType() != QXFS_NODETYPE_FILE;
    if (!srcDir && dstDir) return fail("RENAME", EISDIR);
    if (srcDir && !dstDir) return fail("RENAME", ENOTDIR);
    if (dstDir) {
      int h = hasChildren(c, existing.get());
      if (h < 0) return fail("RENAME", -h);
      if (h > 0) return fail("RENAME", ENOTEMPTY);
    }
    e = replaceExisting(c, n.get(), np.get(), fixed, existing.get());
    if (e == 0 && dstDir) {
      forgetSubfolders(c, existing->getNodeID());
      addSubfolders(c, newParent, -1);
    }
    if (e == 0) movedFolder(c, n.get(), parent, newParent);
    return e;
  }
  brerror_t err = c->app->moveNode(n.get(), np.get(), fixed, 0);
  if (err != BRERR_NONE) return fail("RENAME", ZVFUSE__errnoOf(err));
  movedFolder(c, n.get(), parent, newParent);
  return 0;
}

static int openNode(ZVFUSECtx* c, IQXFSNode* n, int flags, uint64_t* fh) {
  IQXFSOpenFile* f = NULL;
  brerror_t err = c->app->openFileEx(&f, n, ZVFUSE__openModeBits(flags));
  if (err != BRERR_NONE)
    return err == BRERR_NOTAUTH || err == BRERR_READONLY ? EACCES
           : err == BRERR_NOENT                          ? ENOENT
           : err == BRERR_NOSPACE                        ? ENOSPC
                                                         : EIO;
  *fh = f->getFileDescriptor();
  countOpen(c, n->getNodeID());
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- OPENED fh: %llu\n", (unsigned long long)*fh);
  f->dnref();  // the core's table keeps the handle until release
  return 0;
}

int ZVFUSE__open(ZVFUSECtx* c, uint64_t ino, int flags, uint64_t* fh) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- OPEN fl: 0%o\n", (unsigned)flags);
  if (isFake(c, ino)) {
    __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- OPEN faked node: %llu\n", (unsigned long long)ino);
    if ((flags & O_ACCMODE) != O_RDONLY) return fail("OPEN", EACCES);
    *fh = ino;
    return 0;
  }
  ZVRef<IQXFSNode> n(c->app->getNodeByID(ino));
  if (n.get() == NULL) return fail("OPEN", ENOENT);
  if ((flags & O_ACCMODE) != O_RDONLY && readOnly(n.get())) return fail("OPEN", EACCES);
  int e = openNode(c, n.get(), flags, fh);
  return e != 0 ? fail("OPEN", e) : 0;
}

int ZVFUSE__create(ZVFUSECtx* c, uint64_t parent, const char* name, mode_t mode, int flags, struct stat* out,
                   uint64_t* fh) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- CREATE fl: 0%o mode: 0%o name: '%s'\n", (unsigned)flags, (unsigned)mode, name);
  IQXFSNode* made = NULL;
  int e = makeChild(c, parent, name, QXFS_NODETYPE_FILE, out, &made);
  if (e == 0) {
    // The file was made empty (a name taken is replaced by a new file), so
    // a truncation would only cost a request.
    e = openNode(c, made, flags & ~O_TRUNC, fh);
    made->dnref();
  }
  if (e != 0)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "CREATE [%llu:'%s'] Failed %d '%s'\n", (unsigned long long)parent, name, e, strerror(e));
  return e;
}

long ZVFUSE__read(ZVFUSECtx* c, uint64_t ino, uint64_t fh, char* buf, size_t size, off_t off, QXFSReadCall* call) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- READ fh: %llu off: %lld sz: %u\n", (unsigned long long)fh, (long long)off, (unsigned)size);
  if (ino == ZVFUSE_ICON_INO && haveIcon(c)) {
    int fd = ::open(c->volicon, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t r = pread(fd, buf, size, off);
    ::close(fd);
    return r < 0 ? 0 : (long)r;
  }
  if (ino == ZVFUSE_ROOTXATTR_INO && haveIcon(c)) {
    if (off < 0 || off >= ZVFUSE_ROOTXATTR_SIZE) return 0;
    size_t n = ZVFUSE_ROOTXATTR_SIZE - (size_t)off;
    if (n > size) n = size;
    memcpy(buf, ZVFUSE__rootXattr() + off, n);
    return (long)n;
  }
  ZVRef<IQXFSOpenFile> f(c->app->getOpenFile(fh));
  if (f.get() == NULL) return -fail("READ", EBADF);
  size_t done = 0;
  while (done < size) {
    brssize_t r = f->preadFor(buf + done, size - done, off + (off_t)done, call);
    if (r == 0) break;
    // Even after part of the request: the kernel takes a short answer for
    // the end of the file, and the reader would keep a cut copy.
    if (r < 0) return -fail("READ", r == BRERR_INTR ? EINTR : EIO);
    done += (size_t)r;
  }
  return (long)done;
}

void ZVFUSE__interruptRead(ZVFUSECtx* c, QXFSReadCall* call) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- INTERRUPT READ fh: %llu\n", (unsigned long long)call->fh);
  ZVRef<IQXFSOpenFile> f(c->app->getOpenFile(call->fh));
  if (f.get() != NULL) f->abortRead(call);
}

long ZVFUSE__write(ZVFUSECtx* c, uint64_t fh, const char* data, size_t size, off_t off) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- WRITE fh: %llu off: %llu sz: %u\n", (unsigned long long)fh, (unsigned long long)off,
          (unsigned)size);
  ZVRef<IQXFSOpenFile> f(c->app->getOpenFile(fh));
  if (f.get() == NULL) return -fail("WRITE", EBADF);
  size_t done = 0;
  int64_t start = nowTicks(c);
  brssize_t last = 0;
  while (done < size) {
    brssize_t r = f->pwrite(data + done, size - done, off + (off_t)done);
    if (r > 0) {
      done += (size_t)r;
      start = nowTicks(c);
      continue;
    }
    last = r;
    if (r == 0 || r == BRERR_TIMEDOUT || r == BRERR_TRYAGAIN) {
      if (nowTicks(c) - start >= c->writeRetryMs) {
        last = BRERR_TIMEDOUT;
        break;
      }
      if (c->ticks == NULL) brthread__sleep(r == 0 ? 10 : 100);
      continue;
    }
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "    -- WRITE underlying stream returned %d (%s)...\n", (int)r,
            brerror_tostring(r));
    break;
  }
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- WROTE fh: %llu off: %llu sz: %u/%u\n", (unsigned long long)fh, (unsigned long long)off,
          (unsigned)done, (unsigned)size);
  if (done == 0 && size > 0) return -fail("WRITE", uploadErrno(last));
  return (long)done;
}

static int syncHandle(ZVFUSECtx* c, uint64_t ino, uint64_t fh, const char* op) {
  if (isFake(c, ino) && fh == ino) return 0;
  ZVRef<IQXFSOpenFile> f(c->app->getOpenFile(fh));
  if (f.get() == NULL) return fail(op, EBADF);
  brerror_t err = f->sync();
  if (err == BRERR_NONE) return 0;
  return fail(op, uploadErrno(err));
}

int ZVFUSE__flush(ZVFUSECtx* c, uint64_t ino, uint64_t fh) { return syncHandle(c, ino, fh, "FLUSH"); }

int ZVFUSE__fsync(ZVFUSECtx* c, uint64_t ino, uint64_t fh) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- FSYNC fh: %llu fl: 0x%x\n", (unsigned long long)fh, 0u);
  return syncHandle(c, ino, fh, "FSYNC");
}

// One handle of ino gone; the last one of a file unlinked while open takes
// the service's copy with it.
static void releaseLast(ZVFUSECtx* c, uint64_t ino) {
  std::string hidden;
  {
    std::lock_guard<std::mutex> g(g_open.lock);
    auto it = g_open.open.find({c, ino});
    if (it == g_open.open.end() || --it->second > 0) return;
    g_open.open.erase(it);
    auto u = g_open.unlinked.find({c, ino});
    if (u == g_open.unlinked.end()) return;
    hidden = u->second;
    g_open.unlinked.erase(u);
  }
  ZVRef<IQXFSNode> n(c->app->getNodeByID(ino));
  if (n.get() == NULL || removeHidden(c, n.get(), hidden) != 0)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "    -- RELEASE '%s' left for the next start\n", hidden.c_str());
}

int ZVFUSE__release(ZVFUSECtx* c, uint64_t ino, uint64_t fh) {
  if (isFake(c, ino) && fh == ino) {
    __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- RELEASE faked node: %llu\n", (unsigned long long)ino);
    return 0;
  }
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- RELEASE fh: %llu fl: 0x%x\n", (unsigned long long)fh, 0u);
  // The kernel drops release's answer, so a close that lost the upload is
  // told in the log or nowhere.
  brerror_t err = c->app->releaseOpenFile(fh);
  if (err != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "    -- RELEASE fh: %llu close failed %d (%s)\n", (unsigned long long)fh,
            (int)err, brerror_tostring(err));
  releaseLast(c, ino);
  return 0;
}

int ZVFUSE__opendir(ZVFUSECtx* c, uint64_t ino, uint64_t* fh) {
  ZVRef<IQXFSNode> n(c->app->getNodeByID(ino));
  if (n.get() == NULL) return fail("OPENDIR", ENOENT);
  if (n->getNodeType() == QXFS_NODETYPE_FILE) return fail("OPENDIR", ENOTDIR);
  IQXFSOpenDirectory* d = c->app->openDirectory(n.get());
  if (d == NULL) {
    // A folder listed before answers from what the drive holds.
    const uint64_t held = kHeldHandle | ++g_nextHeld;
    if (!fromHeld(c, ino, listingOf(c, held).get())) {
      dropListing(c, held);
      return fail("OPENDIR", EIO);
    }
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "    -- OPENDIR of %llu from the listing held\n", (unsigned long long)ino);
    *fh = held;
    return 0;
  }
  *fh = d->getDirectoryDescriptor();
  d->dnref();
  dropListing(c, *fh);
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- OPENDIR of %llu fh: %llu\n", (unsigned long long)ino, (unsigned long long)*fh);
  return 0;
}

// The entries of l from offset off into buf, as many as fit.
static long serveListing(Listing* l, off_t off, char* buf, size_t size) {
  char* cur = buf;
  char* last = NULL;
  for (uint64_t pos = off < 0 ? 0 : (uint64_t)off; pos < l->entries.size(); pos++) {
    const ListedEntry& e = l->entries[pos];
    if (ZVFUSE__direntAdd(buf, size, &cur, e.name.c_str(), e.ino, pos + 1, e.type, &last) == 0) break;
  }
  return (long)(cur - buf);
}

long ZVFUSE__readdir(ZVFUSECtx* c, uint64_t fh, off_t off, char* buf, size_t size) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- READDIR fh: %llu off: %llu sz: %u\n", (unsigned long long)fh, (unsigned long long)off,
          (unsigned)size);
  std::shared_ptr<Listing> l = listingOf(c, fh);
  std::lock_guard<std::mutex> g(l->lock);
  if (fh & kHeldHandle) return serveListing(l.get(), off, buf, size);
  ZVRef<IQXFSOpenDirectory> d(c->app->getOpenDirectory(fh));
  if (d.get() == NULL) return -fail("READDIR", EBADF);
  if (off == 0 || l->entries.empty()) {
    // A listing that could not be taken again goes on from the one held.
    brerror_t rewound = off == 0 ? d->rewind() : BRERR_NONE;
    if (rewound != BRERR_NONE)
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "    -- READDIR fh: %llu relisting failed %d (%s)\n",
              (unsigned long long)fh, (int)rewound, brerror_tostring(rewound));
    ZVRef<IQXFSNode> dn(d->getDirectoryNode());
    uint64_t self = dn.get() != NULL ? dn->getNodeID() : QXFS_ROOT_ID;
    uint64_t up = dn.get() != NULL ? dn->getParentNodeID() : 0;
    if (up == 0) up = QXFS_ROOT_ID;
    l->entries.clear();
    l->complete = false;
    l->entries.push_back({".", self, 4});
    l->entries.push_back({"..", up, 4});
    l->dir = self;
  }
  const uint64_t from = off < 0 ? 0 : (uint64_t)off;
  while (!l->complete) {
    brerror_t err = listNext(d.get(), l.get());
    if (err == BRERR_NONE) {
      if (l->complete) {
        holdListing(c, l->dir, *l);
        setSubfolders(c, l->dir, foldersListed(l->entries));
      }
      continue;
    }
    // Nothing of this listing went out yet: the one held answers.
    if (from <= 2 && l->entries.size() <= 2 && fromHeld(c, l->dir, l.get())) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "    -- READDIR fh: %llu from the listing held: %d (%s)\n",
              (unsigned long long)fh, (int)err, brerror_tostring(err));
      break;
    }
    if (from < l->entries.size()) break;
    return -fail("READDIR", EIO);
  }
  return serveListing(l.get(), off, buf, size);
}

int ZVFUSE__releasedir(ZVFUSECtx* c, uint64_t fh) {
  dropListing(c, fh);
  if (fh & kHeldHandle) return 0;
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- RELEASEDIR fh: %llu fl: 0x%x\n", (unsigned long long)fh, 0u);
  if (c->app->releaseOpenDirectory(fh) != BRERR_NONE) fail("RELEASEDIR", EBADF);
  return 0;
}

int ZVFUSE__statfs(ZVFUSECtx* c, struct statvfs* out) {
  QXFSStatFS s = {};
  brerror_t err = c->app->statFS(&s);
  if (err != BRERR_NONE) return fail("STATFS", ZVFUSE__errnoOf(err));
  memset(out, 0, sizeof(*out));
  out->f_bsize = s.blockSize;
  out->f_frsize = s.blockSize;
  out->f_blocks = s.totalBlocks;
  out->f_bfree = s.freeBlocks;
  out->f_bavail = s.freeBlocks;
  out->f_files = s.totalFiles;
  out->f_ffree = s.freeFiles;
  out->f_namemax = s.maxNameLength;
  return 0;
}

int ZVFUSE__access(ZVFUSECtx* c, uint64_t ino, int mask) {
  if (isFake(c, ino)) {
    __brlog(kDom, BRLOG_SEVERITY_DEBUG, "    -- ACCESS faked node: %llu\n", (unsigned long long)ino);
    return 0;
  }
  ZVRef<IQXFSNode> n(c->app->getNodeByID(ino));
  if (n.get() == NULL) return fail("ACCESS", ENOENT);
  if ((mask & W_OK) && readOnly(n.get())) {
    __brlog(kDom, BRLOG_SEVERITY_INFO, "ACCESS %llu [%s] -- DENYING WRITE ACCESS\n", (unsigned long long)ino,
            n->getName() != NULL ? n->getName() : "");
    return EACCES;
  }
  return 0;
}
