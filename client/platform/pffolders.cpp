/*
 * Picks the log and cache folders from the environment and creates them before handing out their
 * paths. Both getters choose a folder and end in give_folder, which builds it through makeDirs.
 * makePrivateDirs adds an owner check and a narrowing of the mode to the same makeDirs step.
 */
#include "pffolders.h"

#include "brsocket.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>


brerror_t pffolders__makeDirs(const char* path, unsigned mode) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (size_t i = 1; i <= p.size(); ++i) {
    // A part ends before each slash and at the end of the path: "/a/b" gives "/a" at i = 2 and
    // "/a/b" at i = 4.
    if (i != p.size() && p[i] != '/') continue;
    const std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), mode) == 0) {
      // mkdir honours the umask; the folder must not end up wider or
      // narrower than asked whatever the umask of the process.
      chmod(part.c_str(), mode);
      continue;
    }
    // EEXIST also comes for a file or a link, so the check after the loop decides whether the
    // final component is a real folder.
    if (errno != EEXIST) return brposix__maperrno(errno);
  }
  struct stat st;
  // The trailing slashes had to go first: with "link/" lstat would follow the link instead of
  // reporting it.
  if (lstat(p.c_str(), &st) != 0) return brposix__maperrno(errno);
  if (!S_ISDIR(st.st_mode)) return BRERR_INVAL;
  return BRERR_NONE;
}

brerror_t pffolders__makePrivateDirs(const char* path) {
  const brerror_t rc = pffolders__makeDirs(path, 0700);
  if (rc != BRERR_NONE) return rc;
  struct stat st;
  if (lstat(path, &st) != 0) return brposix__maperrno(errno);
  if (st.st_uid != geteuid()) return BRERR_NOTAUTH;
  // Only narrowed: an owner who made the folder read-only keeps it so.
  if ((st.st_mode & 07077) != 0 && chmod(path, st.st_mode & 0700) != 0) return brposix__maperrno(errno);
  return BRERR_NONE;
}

brerror_t pffolders__xdgFolder(std::string* out, const char* env, const char* fallback) {
  const char* value = getenv(env);
  if (value != NULL && value[0] == '/') {
    *out = value;
    return BRERR_NONE;
  }
  const char* home = getenv("HOME");
  if (home == NULL || home[0] != '/') return BRERR_NOENT;
  *out = std::string(home) + fallback;
  return BRERR_NONE;
}

BR_MUST_CHECK static brerror_t give_folder(const std::string& folder, char* buf, size_t size) {
  // Checked before anything is created, so a buffer that is too small leaves no new folder behind.
  if (folder.size() + 1 > size) return BRERR_NOSPACE;
  const brerror_t rc = pffolders__makeDirs(folder.c_str(), 0700);
  if (rc != BRERR_NONE) return rc;
  memcpy(buf, folder.c_str(), folder.size() + 1);
  return BRERR_NONE;
}

brerror_t pffolders__getLogsFolder(char* buf, size_t size) {
  const char* over = getenv("KESTRUNE_LOGS_DIR");
  if (over != NULL && over[0] == '/') return give_folder(over, buf, size);
  std::string folder = "/var/log";
  // The superuser keeps "/var/log", and XDG_STATE_HOME and HOME are not consulted.
  const brerror_t rc = geteuid() == 0 ? BRERR_NONE : pffolders__xdgFolder(&folder, "XDG_STATE_HOME", "/.local/state");
  return rc != BRERR_NONE ? rc : give_folder(folder, buf, size);
}

brerror_t pffolders__getCachesFolder(char* buf, size_t size) {
  std::string folder;
  const brerror_t rc = pffolders__xdgFolder(&folder, "XDG_CACHE_HOME", "/.cache");
  return rc != BRERR_NONE ? rc : give_folder(folder, buf, size);
}
