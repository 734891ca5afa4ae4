/*
 * Maps a domain and a scope to one text file, and reads or rewrites that file whole; nothing is
 * cached, so each look-up opens it again. Reading and storing both resolve the path and check the
 * folder's owner before they open anything. A store holds the process mutex and a file lock across
 * its read, change and replace steps, so that one writer does not undo another's setting. Readers
 * take no lock and rely on the rename to show them a complete file.
 */
#include "pfprefs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "brlog.h"
#include "brsocket.h"
#include "pffolders.h"

namespace {

// Ordered and unique by key, so the file is written in key order with one line per key.
typedef std::map<std::string, std::string> Values;

// Serialises this process's writers; flock on a lock file serialises
// processes (the application and the monitor share no domain, but two copies
// of one program may run).
pthread_mutex_t g_write_lock = PTHREAD_MUTEX_INITIALIZER;

// The domain becomes a file name, so a slash or a leading dot is refused: neither "a/b" nor ".."
// can lead out of the folder. The limit of 200 leaves room for the suffixes: ".prefs" and the
// seven characters of a temporary name make 213 at most, below the usual limit of 255.
bool valid_domain(const char* domain) {
  if (domain == NULL || domain[0] == '\0' || domain[0] == '.' || strlen(domain) > 200) return false;
  for (const char* p = domain; *p; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_'))
      return false;
  }
  return true;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Works in one pass from the left, so an escaped backslash followed by the letter t comes back as
// those two characters and not as a tab. An unknown escape gives the character after the
// backslash, and a lone backslash at the end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

BR_MUST_CHECK brerror_t read_values(const std::string& path, Values* values) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? BRERR_NOENT : brposix__maperrno(errno);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
  // Saved first because close may overwrite errno.
  const int saved = errno;
  close(fd);
  if (n < 0) return brposix__maperrno(saved);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    const size_t tab = line.find('\t');
    // The first raw tab is the separator, since escape leaves none inside a key or value. A line
    // without a tab is skipped, and so is gone after the next rewrite; of two lines with the same
    // key the later wins.
    if (tab != std::string::npos) (*values)[unescape(line.substr(0, tab))] = unescape(line.substr(tab + 1));
    pos = nl + 1;
  }
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return brposix__maperrno(errno);
    }
    p += w;
    left -= (size_t)w;
  }
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t write_values(const std::string& dir, const std::string& path, const Values& values) {
  std::string text;
  for (const auto& kv : values) text += escape(kv.first) + "\t" + escape(kv.second) + "\n";
  // The temporary file sits beside the target because rename is atomic only within one file
  // system.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return brposix__maperrno(errno);
  fchmod(fd, 0600);
  brerror_t rc = write_all(fd, text);
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (rc == BRERR_NONE && fsync(fd) != 0) rc = brposix__maperrno(errno);
  if (close(fd) != 0 && rc == BRERR_NONE) rc = brposix__maperrno(errno);
  if (rc == BRERR_NONE && rename(tmp.c_str(), path.c_str()) != 0) rc = brposix__maperrno(errno);
  // The first failure is the one returned. The old file has not been touched at this point, so
  // only the temporary one is removed.
  if (rc != BRERR_NONE) {
    unlink(tmp.c_str());
    return rc;
  }
  // The rename itself must survive a crash too.
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t domain_path(const char* domain, pfprefs_scope_e scope, std::string* dir,
                      std::string* path) {
  if (!valid_domain(domain)) return BRERR_INVAL;
  const brerror_t rc = pfprefs__folder(scope, dir);
  if (rc != BRERR_NONE) return rc;
  *path = *dir + "/" + domain + ".prefs";
  return BRERR_NONE;
}

// A folder in the preferences' place that is a link, not a folder or
// another user's would take our settings to someone else, or hand us
// theirs: refused, and said, so that a setting never goes unsaved unsaid.
// None there yet is fine: a write makes it.
BR_MUST_CHECK brerror_t refuse_foreign(const std::string& dir) {
  struct stat st;
  // lstat looks at the entry itself, where stat would follow a link and report its target.
  if (lstat(dir.c_str(), &st) != 0) return BRERR_NONE;
  if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return BRERR_NONE;
  __brlog("PREFS", BRLOG_SEVERITY_ERROR, "Refusing preferences folder '%s': %s\n", dir.c_str(),
          S_ISLNK(st.st_mode)    ? "a symbolic link"
          : !S_ISDIR(st.st_mode) ? "not a folder"
                                 : "another user's");
  return BRERR_NOTAUTH;
}

}  // namespace

brerror_t pfprefs__folder(pfprefs_scope_e scope, std::string* out) {
  const char* override_dir = getenv("KESTRUNE_PREFS_DIR");
  // A relative value is ignored as if unset. With "/tmp/p" the folders are "/tmp/p/user" and
  // "/tmp/p/anyuser".
  if (override_dir != NULL && override_dir[0] == '/') {
    *out = std::string(override_dir) + (scope == PFPREFS_SCOPE_ANYUSER ? "/anyuser" : "/user");
    return BRERR_NONE;
  }
  if (scope == PFPREFS_SCOPE_ANYUSER) {
    *out = "/etc/kestrune";
    return BRERR_NONE;
  }
  std::string config;
  const brerror_t rc = pffolders__xdgFolder(&config, "XDG_CONFIG_HOME", "/.config");
  if (rc != BRERR_NONE) return rc;
  *out = config + "/Kestrune";
  return BRERR_NONE;
}

brerror_t pfprefs__filePath(const char* domain, pfprefs_scope_e scope, std::string* out) {
  std::string dir, path;
  const brerror_t rc = domain_path(domain, scope, &dir, &path);
  if (rc == BRERR_NONE) *out = path;
  return rc;
}

brerror_t pfprefs__copyValue(const char* domain, const char* key, pfprefs_scope_e scope,
                             std::string* out) {
  if (key == NULL) return BRERR_INVAL;
  std::string dir, path;
  brerror_t rc = domain_path(domain, scope, &dir, &path);
  if (rc == BRERR_NONE) rc = refuse_foreign(dir);
  if (rc != BRERR_NONE) return rc;
  Values values;
  rc = read_values(path, &values);
  if (rc != BRERR_NONE) return rc == BRERR_NOENT ? BRERR_NOENT : rc;
  const auto it = values.find(key);
  if (it == values.end()) return BRERR_NOENT;
  *out = it->second;
  return BRERR_NONE;
}

brerror_t pfprefs__setValue(const char* domain, const char* key, const char* value,
                            pfprefs_scope_e scope) {
  if (key == NULL || strpbrk(key, "\t\n") != NULL) return BRERR_INVAL;
  std::string dir, path;
  brerror_t rc = domain_path(domain, scope, &dir, &path);
  if (rc == BRERR_NONE) rc = refuse_foreign(dir);
  if (rc != BRERR_NONE) return rc;
  // Comes before the lock, whose file is created in this folder.
  rc = pffolders__makePrivateDirs(dir.c_str());
  if (rc != BRERR_NONE) return rc;
  pthread_mutex_lock(&g_write_lock);
  // The lock has a file of its own because each store replaces the preferences file: a lock on the
  // old file would not hold back a writer that opens the new one.
  const std::string lockpath = path + ".lock";
  const int lockfd = open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockfd < 0) {
    rc = brposix__maperrno(errno);
    pthread_mutex_unlock(&g_write_lock);
    return rc;
  }
  flock(lockfd, LOCK_EX);
  Values values;
  rc = read_values(path, &values);
  // A missing file counts as an empty set. After any other read error nothing is written, since
  // the rewrite would drop every setting that could not be read.
  if (rc == BRERR_NONE || rc == BRERR_NOENT) {
    if (value != NULL) {
      values[key] = value;
    } else {
      values.erase(key);
    }
    rc = write_values(dir, path, values);
  }
  flock(lockfd, LOCK_UN);
  close(lockfd);
  pthread_mutex_unlock(&g_write_lock);
  return rc;
}
