#include "pfmount.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

// Undoes the octal escapes of a mountinfo field.
static std::string unescapeField(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\\' && i + 3 < n && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += (char)(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount point (fifth blank-separated field) of one mountinfo line.
static bool mountPointOf(const char* line, size_t len, std::string* mp) {
  size_t i = 0;
  for (int field = 0; field < 4; field++) {
    while (i < len && line[i] != ' ') i++;
    while (i < len && line[i] == ' ') i++;
  }
  size_t start = i;
  while (i < len && line[i] != ' ') i++;
  if (i == start) return false;
  *mp = unescapeField(line + start, i - start);
  return true;
}

static void parseMountPoints(const char* mountinfo, std::vector<std::string>* points) {
  points->clear();
  const char* line = mountinfo;
  while (*line) {
    const char* end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    std::string mp;
    if (mountPointOf(line, len, &mp)) points->push_back(std::move(mp));
    line += len;
    if (*line == '\n') line++;
  }
}

static bool liesUnder(const char* path, size_t len, const std::string& mp) {
  size_t n = mp.size();
  // The last byte first: most mount points part from a path there already,
  // and a restore asks about every saved location.
  if (n == 0 || n > len || path[n - 1] != mp[n - 1] || memcmp(path, mp.data(), n) != 0) return false;
  return n == len || path[n] == '/' || (n == 1 && mp[0] == '/');
}

BR_MUST_CHECK static brerror_t longestRoot(char* out, size_t size, const char* path, const std::vector<std::string>& points) {
  const std::string* best = NULL;
  const size_t len = strlen(path);
  for (const std::string& mp : points)
    if ((best == NULL || mp.size() > best->size()) && liesUnder(path, len, mp)) best = &mp;
  if (best == NULL) return BRERR_NOENT;
  if (best->size() + 1 > size) return BRERR_NOSPACE;
  memcpy(out, best->c_str(), best->size() + 1);
  return 0;
}

brerror_t pfmount__findMountRoot(char* out, size_t size, const char* path, const char* mountinfo) {
  if (!path || path[0] != '/' || !mountinfo) return BRERR_INVAL;
  std::vector<std::string> points;
  parseMountPoints(mountinfo, &points);
  return longestRoot(out, size, path, points);
}

// ---- the process's own table, kept between calls -------------------------------------
//
// Reading and parsing the table costs far more than a look-up, and a restore
// looks up every saved location.  The table is kept with the descriptor it
// was read from: the kernel flags that descriptor (POLLPRI/POLLERR on the
// next poll) after any mount or unmount in its namespace, so a change is seen
// by the very next call.  A descriptor speaks for the namespace it was opened
// in and is shared with a forked child, so a new namespace or a new process
// opens and reads afresh.

namespace {

struct MountTable {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int fd = -1;
  bool inherited = false;  // set in a forked child: the descriptor is the parent's
  uint64_t ns = 0;
  // Replaced whole on every re-read, never changed in place: a view handed
  // out keeps the table it was given.
  std::shared_ptr<const std::vector<std::string>> points;
};

MountTable g_table;

// What changes when the process enters another mount namespace: the mount
// id of its root (each namespace has its own copy of the root mount), read
// by one plain statx; the namespace's own inode through /proc (several times
// dearer) only where the kernel gives no mount id.
uint64_t namespaceKey() {
  struct statx sx;
  if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
  struct stat st;
  return stat("/proc/self/ns/mnt", &st) == 0 ? ((uint64_t)1 << 63) | (uint64_t)st.st_ino : 0;
}

bool stillCurrent(const MountTable& t, uint64_t ns) {
  if (t.fd < 0 || t.inherited || t.ns != ns) return false;
  struct pollfd p = {t.fd, POLLPRI, 0};
  if (poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLPRI | POLLERR | POLLNVAL)) == 0;
}

// Read straight into the text: callers include library threads, whose
// stacks are small.
bool readAll(int fd, std::string* text) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  const size_t step = 4096;
  text->clear();
  for (;;) {
    const size_t had = text->size();
    text->resize(had + step);
    ssize_t n = read(fd, &(*text)[had], step);
    text->resize(had + (n > 0 ? (size_t)n : 0));
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

// Opens (when needed) and reads the table into t; false when it cannot be
// read (t then holds no table).
bool reload(MountTable* t, uint64_t ns) {
  if (t->fd >= 0 && (t->inherited || t->ns != ns)) {
    // A forked child closes only its own copy of the parent's descriptor.
    close(t->fd);
    t->fd = -1;
  }
  if (t->fd < 0) t->fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  std::string text;
  std::shared_ptr<std::vector<std::string>> points(new (std::nothrow) std::vector<std::string>());
  if (t->fd < 0 || !points || !readAll(t->fd, &text)) {
    if (t->fd >= 0) close(t->fd);
    t->fd = -1;
    t->points.reset();
    return false;
  }
  t->inherited = false;
  t->ns = ns;
  parseMountPoints(text.c_str(), points.get());
  t->points = std::move(points);
  return true;
}

// A fork while another thread reads the table must not leave the child a
// held lock.
void lockTable() { pthread_mutex_lock(&g_table.lock); }
void unlockTable() { pthread_mutex_unlock(&g_table.lock); }
void unlockInChild() {
  g_table.inherited = true;
  pthread_mutex_unlock(&g_table.lock);
}
pthread_once_t g_forkGuard = PTHREAD_ONCE_INIT;
void guardForks() { pthread_atfork(lockTable, unlockTable, unlockInChild); }

}  // namespace

// The table as it stands now, or none when it cannot be read.
static std::shared_ptr<const std::vector<std::string>> currentTable() {
  pthread_once(&g_forkGuard, guardForks);
  const uint64_t ns = namespaceKey();
  std::shared_ptr<const std::vector<std::string>> points;
  pthread_mutex_lock(&g_table.lock);
  if (stillCurrent(g_table, ns) || reload(&g_table, ns)) points = g_table.points;
  pthread_mutex_unlock(&g_table.lock);
  return points;
}

brerror_t pfmount__getMountRoot(char* out, size_t size, const char* path) {
  if (!path || path[0] != '/') return BRERR_INVAL;
  std::shared_ptr<const std::vector<std::string>> points = currentTable();
  return points ? longestRoot(out, size, path, *points) : BRERR_NOENT;
}

struct pfmount_view_s {
  std::shared_ptr<const std::vector<std::string>> points;
};

brerror_t pfmount__openView(pfmount_view_s** out) {
  std::shared_ptr<const std::vector<std::string>> points = currentTable();
  if (!points) return BRERR_NOENT;
  pfmount_view_s* v = new (std::nothrow) pfmount_view_s;
  if (v == NULL) return BRERR_NOMEM;
  v->points = std::move(points);
  *out = v;
  return 0;
}

brerror_t pfmount__getMountRootInView(char* out, size_t size, const char* path, const pfmount_view_s* view) {
  if (!path || path[0] != '/' || !view) return BRERR_INVAL;
  return longestRoot(out, size, path, *view->points);
}

void pfmount__closeView(pfmount_view_s* view) { delete view; }
