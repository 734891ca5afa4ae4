#include "pffswatch.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "brlog.h"
#include "brsocket.h"

static const char kDomain[] = "QXFSEV";

// What a backup reader cares about: entries appearing, going, being written
// or changing attributes, and the watched folders themselves going.
static const uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct pffswatch_s {
  int fd = -1;
  std::unordered_map<int, std::string> paths;  // watch descriptor -> folder
  int lost = 0;  // a change happened that no notice will report
  // Notices are read here rather than on the stack: the reactor threads
  // that drain watchers run on small stacks.
  alignas(struct inotify_event) char buf[8192];
};

BR_MUST_CHECK static brerror_t add_one(pffswatch_s* w, const std::string& path, uint32_t extra) {
  int wd = inotify_add_watch(w->fd, path.c_str(), kMask | extra);
  if (wd < 0) return brposix__maperrno(errno);
  w->paths[wd] = path;
  return BRERR_NONE;
}

// Watches the folder child; 0 when it is watched.  A folder gone meanwhile
// is BRERR_NOENT and nothing to report; any other failure (ENOSPC is the per-user
// watch limit) leaves it unwatched, logged and counted as a lost change.
BR_MUST_CHECK static brerror_t watch_child(pffswatch_s* w, const std::string& child) {
  const brerror_t r = add_one(w, child, 0);
  if (r != BRERR_NONE && r != BRERR_NOENT) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to watch folder: '%s': %d (%s)\n", child.c_str(), (int)r,
            brerror_tostring(r));
    w->lost = 1;
  }
  return r;
}

// Adds the folders below top, breadth first with an explicit queue: a deep
// tree must not grow the (small) thread stack.  A folder that cannot be read
// or watched is logged and counted as a lost change.
static void add_below(pffswatch_s* w, const std::string& top) {
  std::vector<std::string> queue{top};
  for (size_t i = 0; i < queue.size(); i++) {
    DIR* d = opendir(queue[i].c_str());
    if (d == NULL) {
      if (errno != ENOENT && errno != ENOTDIR) {
        __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Cannot read folder to watch: '%s': %d\n", queue[i].c_str(), errno);
        w->lost = 1;
      }
      continue;
    }
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      std::string child = queue[i] + "/" + e->d_name;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      } else if (e->d_type != DT_DIR) {
        continue;
      }
      if (watch_child(w, child) == BRERR_NONE) queue.push_back(child);
    }
    closedir(d);
  }
}

brerror_t pffswatch__open(pffswatch_s** out, const char* path) {
  pffswatch_s* w = new (std::nothrow) pffswatch_s;
  if (w == NULL) return BRERR_NOMEM;
  w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  brerror_t r = w->fd < 0 ? brposix__maperrno(errno) : BRERR_NONE;
  std::string top(path);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  // The top may itself be a link to the folder the user picked.
  if (r == BRERR_NONE) {
    int wd = inotify_add_watch(w->fd, top.c_str(), (kMask & ~IN_DONT_FOLLOW));
    if (wd < 0) r = brposix__maperrno(errno);
    else w->paths[wd] = top;
  }
  if (r != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to add FS listener: '%s': %d\n", path, errno);
    pffswatch__close(w);
    return r;
  }
  add_below(w, top);
  *out = w;
  return BRERR_NONE;
}

int pffswatch__fd(const pffswatch_s* w) { return w->fd; }

int pffswatch__count(const pffswatch_s* w) { return (int)w->paths.size(); }

// Applies one notice; returns whether it is a change of the tree.
static bool apply(pffswatch_s* w, const struct inotify_event* ev) {
  if (ev->mask & IN_Q_OVERFLOW) {
    // Notices were lost, folders made meanwhile among them: look again.
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Folder notices overflowed; rescanning the watched tree\n");
    for (auto& kv : std::unordered_map<int, std::string>(w->paths)) add_below(w, kv.second);
    return true;
  }
  if (ev->mask & IN_IGNORED) {
    w->paths.erase(ev->wd);
    return false;
  }
  auto it = w->paths.find(ev->wd);
  if (it == w->paths.end()) return false;
  if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
    std::string child = it->second + "/" + ev->name;
    if (watch_child(w, child) == BRERR_NONE) add_below(w, child);
  }
  return true;
}

brerror_t pffswatch__drain(pffswatch_s* w, int* changed) {
  int any = w->lost;
  w->lost = 0;
  char* buf = w->buf;
  for (;;) {
    ssize_t n = read(w->fd, buf, sizeof(w->buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // What was seen stays owed to the next drain.
      w->lost |= any;
      return brposix__maperrno(errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const struct inotify_event* ev = (const struct inotify_event*)(buf + off);
      if (apply(w, ev)) any = 1;
      off += (ssize_t)(sizeof(struct inotify_event) + ev->len);
    }
  }
  any |= w->lost;
  w->lost = 0;
  *changed = any;
  return BRERR_NONE;
}

void pffswatch__close(pffswatch_s* w) {
  if (w == NULL) return;
  if (w->fd >= 0) close(w->fd);
  delete w;
}
