#include "kestruneipc.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "brlog.h"
#include "brsocket.h"
#include "pfprefs.h"
#include "zvfork.h"

namespace {

const char kApp[] = "APP";

}  // namespace

const int g_kestruneipc__ignoredSignals[] = {SIGHUP, SIGPIPE, SIGXFSZ, 0};

void kestruneipc__localName(char* buf, unsigned size, const char* envName, const char* prefix) {
  char name[BRSOCKADDR_NAME_MAX + 1];
  const char* other = getenv(envName);
  if (other && *other && !strchr(other, '/')) snprintf(name, sizeof(name), "%s", other);
  else snprintf(name, sizeof(name), "%s.%u", prefix, (unsigned)getuid());
  snprintf(buf, size, "%s", name);
}

void kestruneipc__monitorSocketName(char* buf, unsigned size) {
  kestruneipc__localName(buf, size, "KESTRUNE_MONITOR_SOCKET", "xqxmon");
}

// A folder the socket may live in: our own closed directory, not a link.
// /tmp is shared: a folder planted there by someone else, a link or one
// others may enter would hand them the socket.
BR_MUST_CHECK static brerror_t check_private(const char* folder, bool log) {
  struct stat st;
  if (lstat(folder, &st) != 0) return brposix__maperrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    if (log)
      __brlog(kApp, BRLOG_SEVERITY_ERROR, "Refusing socket folder '%s': uid %u mode %o\n", folder,
              (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
    return BRERR_NOTAUTH;
  }
  return BRERR_NONE;
}

// Room for the folder, "/" and the longest name the socket layer keeps.
static bool fits_socket(size_t len) {
  return len + 1 + BRSOCKADDR_NAME_MAX < sizeof(((struct sockaddr_un*)0)->sun_path);
}

// The shared temporary folder's name for us is taken by something we may
// not use: another user can plant it before we ever start.  The folder
// recorded in the monitor's preferences serves while it is still ours;
// otherwise a fresh one is made there (mkdtemp, 0700) and recorded, so the
// application and the monitor, whichever starts first, meet in the same.
BR_MUST_CHECK static brerror_t fallback_folder(const char* base, char* buf, unsigned size) {
  std::string kept;
  if (pfprefs__copyValue(KESTRUNEIPC_MONITOR_PREFS_DOMAIN, KESTRUNEIPC_FOLDER_KEY, PFPREFS_SCOPE_USER, &kept) == BRERR_NONE &&
      kept.rfind(std::string(base) + "-", 0) == 0 && fits_socket(kept.size()) && kept.size() < size &&
      check_private(kept.c_str(), false) == BRERR_NONE) {
    snprintf(buf, size, "%s", kept.c_str());
    return BRERR_NONE;
  }
  std::string made = std::string(base) + "-XXXXXX";
  if (!fits_socket(made.size()) || made.size() >= size) return BRERR_NAMETOOLONG;
  if (mkdtemp(&made[0]) == NULL) {
    const int err = errno;
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't make a socket folder beside '%s': %s\n", base, strerror(err));
    return brposix__maperrno(err);
  }
  const brerror_t r =
      pfprefs__setValue(KESTRUNEIPC_MONITOR_PREFS_DOMAIN, KESTRUNEIPC_FOLDER_KEY, made.c_str(), PFPREFS_SCOPE_USER);
  if (r != BRERR_NONE) {
    // A folder nobody else could find would part the monitor from the
    // application.
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't record the socket folder '%s' (%d (%s))\n", made.c_str(), (int)r,
            brerror_tostring(r));
    rmdir(made.c_str());
    return r;
  }
  __brlog(kApp, BRLOG_SEVERITY_WARNING, "Socket folder '%s' is not ours; using '%s'\n", base, made.c_str());
  snprintf(buf, size, "%s", made.c_str());
  return BRERR_NONE;
}

// The runtime folder's "kestrune" into folder when $XDG_RUNTIME_DIR names
// one we can make it in: 0 (made or there); otherwise the reason, and the
// caller falls back as if the variable were unset.
BR_MUST_CHECK static brerror_t runtime_folder(char* folder, size_t size) {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (!(run && run[0] == '/')) return BRERR_NOENT;
  int n = snprintf(folder, size, "%s/kestrune", run);
  if (n < 0 || (size_t)n >= size || !fits_socket((size_t)n)) return BRERR_NAMETOOLONG;
  if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
    // A runtime folder we may not write (a session's leftover setting, a
    // read-only mount) must not leave the programs without their sockets.
    int err = errno;
    __brlog(kApp, BRLOG_SEVERITY_WARNING, "Can't make socket folder '%s': %s; using the temporary folder\n", folder,
            strerror(err));
    return brposix__maperrno(err);
  }
  return BRERR_NONE;
}

brerror_t kestruneipc__socketFolder(char* buf, unsigned size) {
  char folder[sizeof(((struct sockaddr_un*)0)->sun_path)];
  const bool shared = runtime_folder(folder, sizeof(folder)) != BRERR_NONE;
  int n = (int)strlen(folder);
  if (shared) {
    const char* tmp = getenv("TMPDIR");
    if (!tmp || tmp[0] != '/') tmp = "/tmp";
    n = snprintf(folder, sizeof(folder), "%s/kestrune-%u", tmp, (unsigned)geteuid());
    if (n < 0 || (size_t)n >= sizeof(folder) || !fits_socket((size_t)n)) return BRERR_NAMETOOLONG;
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
      int err = errno;
      __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't make socket folder '%s': %s\n", folder, strerror(err));
      return brposix__maperrno(err);
    }
  }
  if ((unsigned)n >= size) return BRERR_NAMETOOLONG;
  const brerror_t r = check_private(folder, true);
  if (r == BRERR_NOTAUTH && shared) return fallback_folder(folder, buf, size);
  if (r != BRERR_NONE) return r;
  snprintf(buf, size, "%s", folder);
  return BRERR_NONE;
}

brerror_t kestruneipc__socketPath(const char* name, char* buf, unsigned size) {
  char folder[sizeof(((struct sockaddr_un*)0)->sun_path)];
  brerror_t r = kestruneipc__socketFolder(folder, sizeof(folder));
  if (r != BRERR_NONE) return r;
  r = brsocket__setlocalfolder(name, folder);
  if (r != BRERR_NONE) return r;
  snprintf(buf, size, "%s/%s", folder, name);
  return BRERR_NONE;
}

brerror_t kestruneipc__monitorSocketPath(char* buf, unsigned size) {
  char name[BRSOCKADDR_NAME_MAX + 1];
  kestruneipc__monitorSocketName(name, sizeof(name));
  return kestruneipc__socketPath(name, buf, size);
}

bool kestruneipc__isTrue(const char* v) {
  return v && (v[0] == '1' || v[0] == 'T' || v[0] == 't' || v[0] == 'Y' || v[0] == 'y');
}

brerror_t kestruneipc__spawnDetached(const char* const argv[]) {
  zvfork_spawn_s plan;
  plan.argv = argv;
  plan.searchPath = true;
  plan.fds[0] = ZVFORK_FD_DEVNULL;
  plan.fds[1] = ZVFORK_FD_DEVNULL;
  plan.defaultSignals = g_kestruneipc__ignoredSignals;
  // A grandchild nobody waits for is reaped by init.
  plan.detach = true;
  int pid = 0;
  return zvfork__spawn(plan, &pid) == BRERR_NONE ? BRERR_NONE : BRERR_UNSPECIFIED;
}

bool kestruneipc__onPath(const char* name) {
  const char* path = getenv("PATH");
  if (path == nullptr || name == nullptr || *name == 0 || strchr(name, '/') != nullptr) return false;
  std::string all(path);
  size_t from = 0;
  while (from <= all.size()) {
    size_t end = all.find(':', from);
    if (end == std::string::npos) end = all.size();
    // An empty entry is the current folder, which is never searched here.
    if (end > from) {
      const std::string file = all.substr(from, end - from) + "/" + name;
      struct stat st;
      if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
    }
    from = end + 1;
  }
  return false;
}

// Whether xdg-open has a browser to hand an address to: the one $BROWSER
// names, the desktop's handler of https addresses, or one of the programs
// it falls back to, looked for as it looks for them.  The opener runs
// detached, so its own "no method available" would reach nobody: asked
// first, the user is told at once and shown the address instead.
static bool browserKnown() {
  static const char* const kCheck =
      "test -n \"$BROWSER\" && exit 0\n"
      "test -n \"$(xdg-mime query default x-scheme-handler/https 2>/dev/null)\" && exit 0\n"
      "for b in x-www-browser firefox iceweasel seamonkey mozilla epiphany konqueror chromium chromium-browser "
      "google-chrome www-browser links2 elinks links lynx w3m; do\n"
      "  command -v \"$b\" >/dev/null 2>&1 && exit 0\n"
      "done\n"
      "exit 1\n";
  const char* const argv[] = {"/bin/sh", "-c", kCheck, nullptr};
  return ZVFork__system(0, argv, nullptr) == 0;
}

brerror_t kestruneipc__openBrowser(const char* url) {
  if (url == nullptr || (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0)) {
    __brlog("APP", BRLOG_SEVERITY_WARNING, "Not opening an address that is not http or https\n");
    return BRERR_INVAL;
  }
  // A detached start cannot tell that the program was missing: asked first.
  if (!kestruneipc__onPath("xdg-open")) {
    __brlog("APP", BRLOG_SEVERITY_ERROR, "No browser can be opened (xdg-open is not installed): %s\n", url);
    return BRERR_NOENT;
  }
  if (!browserKnown()) {
    __brlog("APP", BRLOG_SEVERITY_ERROR, "No browser can be opened (no web browser is set up): %s\n", url);
    return BRERR_NOENT;
  }
  const char* argv[] = {"xdg-open", url, nullptr};
  const brerror_t rc = kestruneipc__spawnDetached(argv);
  if (rc != BRERR_NONE) __brlog("APP", BRLOG_SEVERITY_ERROR, "Could not start xdg-open for %s\n", url);
  return rc;
}
