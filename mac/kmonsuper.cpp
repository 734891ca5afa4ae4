#include "kmonsuper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "brlog.h"
#include "brutil.h"
#include "kmonservice.h"
#include "pfcredstore.h"
#include "pfprefs.h"
#include "vqlog.h"
#include "zvsvcurl.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvrpcgeneric.h"

brmutex_s* g_monmtx = nullptr;
brcond_s* g_moncond = nullptr;
char* g_valtoken = nullptr;
char* g_lastScreenName = nullptr;
int g_running = 0;
brmsgqueue_s* g_msgq = nullptr;
brthread_s* g_msgtid = nullptr;

namespace {

const char kMsgq[] = "MSGQ";
const char kUser[] = "USER";
const char kUnnamed[] = "Unnamed Kestrune";
// The volume of the combined drive (all services in one).
const char kCombinedName[] = "Kestrune";
// The pipe descriptor every child reads its token from.
const int kTokenFd = 3;

kmonsuper_config_s g_config;
child_s g_children[KMONSUPER_MAX_CHILDREN];
std::set<std::string> g_usedMountPaths;  // "MQUEUE" only
int g_failedStarts = 0;
// A token kept through a network failure of getUser, checked again later.
bool g_recheck = false;

const ZVSoapType_s kServicesList[] = {{"services", 1}, {NULL, 0}};

char* dupstr(const char* s) { return s ? strdup(s) : nullptr; }

void clear_record(child_s* c) {
  free(c->path);
  for (int i = 0; i < c->argc; i++) free(c->argv[i]);
  memset(c, 0, sizeof(*c));
}

void add_arg(child_s* c, const char* a) {
  if (c->argc < KMONSUPER_MAX_ARGS) c->argv[c->argc++] = strdup(a);
}

// The trace of a command line: argv[0..2] then the rest.
void trace_args(const child_s* c) {
  for (int i = 0; i < c->argc; i++) fprintf(stderr, i < 3 ? (i == 0 ? "%s" : " %s") : " %s", c->argv[i]);
}

const char* mount_point_of(const child_s* c) {
  for (int i = 0; i + 1 < c->argc; i++)
    if (strcmp(c->argv[i], "--mountpoint") == 0) return c->argv[i + 1];
  return nullptr;
}

// A mount the drive left behind when it was killed answers ENOTCONN: detach
// it.  A user's FUSE mount is only theirs to detach through the FUSE helper.
void detach_dead_mount(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 || errno != ENOTCONN) return;
  if (umount2(path, MNT_DETACH) == 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) { dup2(devnull, 1); dup2(devnull, 2); }
    execlp("fusermount3", "fusermount3", "-u", "-z", "--", path, (char*)NULL);
    execlp("fusermount", "fusermount", "-u", "-z", "--", path, (char*)NULL);
    _exit(127);
  }
  if (pid > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The mount point of a stopped drive.  The name is only free again when
// nothing is left at the path (an existing folder is never taken), so the
// empty folder the drive made for its mount goes too, or every reload would
// move the volume to "Name2".  rmdir keeps a folder that holds anything and
// a mount that still answers.
void release_mount_point(const char* path) {
  if (path == nullptr) return;
  detach_dead_mount(path);
  if (rmdir(path) != 0 && errno != ENOENT)
    __brlog(kMsgq, BRLOG_SEVERITY_WARNING, "Mount point '%s' kept: %s\n", path, strerror(errno));
}

pfprefs_scope_e scope() { return geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER; }

// The token lives in the credential store; a value an older version left in
// the plain preferences is still read, and goes when the token is removed.
BR_MUST_CHECK brerror_t token_load(std::string* out) {
  if (g_config.tokenLoad) return g_config.tokenLoad(out);
  const char* d = g_config.prefsDomain.c_str();
  if (pfcredstore__copyItem(d, "valtoken", out) == BRERR_NONE) return BRERR_NONE;
  return pfprefs__copyValue(d, "valtoken", scope(), out);
}

void token_save(const char* token) {
  brerror_t r;
  if (g_config.tokenSave) {
    r = g_config.tokenSave(token);
  } else {
    const char* d = g_config.prefsDomain.c_str();
    r = pfcredstore__setItem(d, "valtoken", token);
    // Once the store holds the token, a copy an older version left in the
    // plain preferences must not outlive it.
    if (r == BRERR_NONE && pfprefs__setValue(d, "valtoken", nullptr, scope()) != BRERR_NONE)
      __brlog(kUser, BRLOG_SEVERITY_ERROR, "Could not remove the session from the preferences\n");
  }
  if (r != BRERR_NONE) __brlog(kUser, BRLOG_SEVERITY_ERROR, "Could not store the session in the credential store\n");
}

void token_remove() {
  brerror_t r;
  if (g_config.tokenRemove) {
    r = g_config.tokenRemove();
  } else {
    const char* d = g_config.prefsDomain.c_str();
    r = pfcredstore__deleteItem(d, "valtoken");
    brerror_t p = pfprefs__setValue(d, "valtoken", nullptr, scope());
    if (r == BRERR_NONE) r = p;
  }
  if (r != BRERR_NONE) __brlog(kUser, BRLOG_SEVERITY_ERROR, "Could not remove the stored session (%d)\n", (int)r);
}

void set_user(char* token, char* name) {
  brmutex__lock(g_monmtx);
  free(g_valtoken);
  free(g_lastScreenName);
  g_valtoken = token;
  g_lastScreenName = name;
  brmutex__unlock(g_monmtx);
}

char* copy_token() {
  brmutex__lock(g_monmtx);
  char* t = dupstr(g_valtoken);
  brmutex__unlock(g_monmtx);
  return t;
}

// Asks the service who token belongs to.  0 with the name taken; -15 for
// an answer that refuses the token; otherwise the transport failure, for
// which the token is kept.
BR_MUST_CHECK brerror_t check_user(const char* token) {
  if (g_zvsvcurl__secure == nullptr) return BRERR_NOENT;
  ZVRPCGeneric* rpc = new ZVRPCGeneric(g_zvsvcurl__secure, nullptr, nullptr, nullptr, 0);
  int rc = rpc->syncOp("getUser", "valtoken", token, NULL);
  if (rc == BRERR_NONE) {
    g_recheck = false;
    IZVMap* user = rpc->getArgumentMap("user");
    const char* name = nullptr;
    if (user) {
      name = user->getStringAtKey("screenname");
      if (name == nullptr || !*name) name = user->getStringAtKey("email");
    }
    brmutex__lock(g_monmtx);
    if (name && g_valtoken && strcmp(g_valtoken, token) == 0) {
      free(g_lastScreenName);
      g_lastScreenName = strdup(name);
    }
    brmutex__unlock(g_monmtx);
    if (user) user->dnref();
    token_save(token);
  } else if (rc == BRERR_FAULT) {
    // Only the service's word that the token is no good signs the user out.
    int code = rpc->getLastErrorCode();
    __brlog(kUser, BRLOG_SEVERITY_ERROR, "getUser refused the session (fault %d)\n", code);
    brmutex__lock(g_monmtx);
    if (g_valtoken && strcmp(g_valtoken, token) == 0) {
      free(g_valtoken);
      g_valtoken = nullptr;
      free(g_lastScreenName);
      g_lastScreenName = nullptr;
    }
    brmutex__unlock(g_monmtx);
    token_remove();
    g_recheck = false;
  } else {
    __brlog(kUser, BRLOG_SEVERITY_WARNING, "getUser failed (%d): keeping the session, trying again later\n", rc);
    token_save(token);
    g_recheck = true;
  }
  rpc->dnref();
  return rc;
}

// Whether a running drive serves the service with this id.  On "MQUEUE",
// the only writer of the records.
bool serving(const char* sid) {
  if (sid == nullptr) return false;
  for (int slot = 2; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    const child_s* c = &g_children[slot];
    for (int i = 0; c->pid != 0 && i + 1 < c->argc; i++)
      if (strcmp(c->argv[i], "--service") == 0 && strcmp(c->argv[i + 1], sid) == 0) return true;
  }
  return false;
}

// An empty folder of this user that is not a mount point (the drive of a
// session that ended abnormally left it) can take the mount again; anything
// else at the path is someone's and stays untouched.
bool reusable_folder(const std::string& p, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  struct stat parent;
  const std::string up = p.substr(0, p.rfind('/'));
  if (stat(up.empty() ? "/" : up.c_str(), &parent) != 0 || parent.st_dev != st.st_dev) return false;
  DIR* d = opendir(p.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  closedir(d);
  return empty;
}

// Free for a mount: nothing there, or a folder to reuse; a dead mount of
// ours is detached first.
bool path_free(const std::string& p) {
  if (g_usedMountPaths.count(p)) return false;
  detach_dead_mount(p.c_str());
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  return reusable_folder(p, st);
}

// The first free mount point "<base>/<name>", "<base>/<name>2", ... (up to
// 999), marked used; empty when none is free.
std::string claim_mount_point(const std::string& name) {
  char buf[1024];
  for (int n = 1; n <= 999; n++) {
    if (n == 1) snprintf(buf, sizeof(buf), "%s/%s", g_config.mountBase.c_str(), name.c_str());
    else snprintf(buf, sizeof(buf), "%s/%s%d", g_config.mountBase.c_str(), name.c_str(), n);
    if (path_free(buf)) {
      g_usedMountPaths.insert(buf);
      return buf;
    }
  }
  return "";
}

// Closes every descriptor from `from` up: a child must not hold the
// listener, another child's pipe or any connection of the monitor.
void close_from(int from) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, (unsigned)from, ~0u, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; fd++) close(fd);
}

// The monitor ignores SIGHUP, SIGPIPE and SIGXFSZ; exec keeps an ignored
// signal ignored, so a child gets the defaults back (and an empty mask).
void reset_signals() {
  signal(SIGHUP, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void poll_wait(kmonsuper_poll_e kind, int pid, int ms) {
  if (g_config.pollWait) g_config.pollWait(kind, pid, ms);
  else usleep((useconds_t)ms * 1000);
}

void show_notice(const char* title, const char* text) {
  __brlog(kUser, BRLOG_SEVERITY_ERROR, "%s: %s\n", title, text);
  if (g_config.notice) g_config.notice(title, text);
}

}  // namespace

brerror_t kmonsuper__init(const kmonsuper_config_s& config) {
  g_config = config;
  // The user's own folder: a folder at the root needs root to create.
  if (g_config.mountBase.empty())
    g_config.mountBase = std::string(getenv("HOME") && *getenv("HOME") ? getenv("HOME") : "/tmp") + "/Kestrune";
  if (g_config.sharedName.empty()) g_config.sharedName = "Shared with me";
  if (g_config.prefsDomain.empty()) g_config.prefsDomain = "com.kestrune.KestruneMonitor";
  memset(g_children, 0, sizeof(g_children));
  g_usedMountPaths.clear();
  g_failedStarts = 0;
  g_recheck = false;
  if (brmutex__new_named(&g_monmtx, "mac/KestruneMonitorMain:1541") != BRERR_NONE) return BRERR_UNSPECIFIED;
  if (brcond__new(&g_moncond) != BRERR_NONE) {
    brmutex__destroy(g_monmtx);
    g_monmtx = nullptr;
    return BRERR_UNSPECIFIED;
  }
  return BRERR_NONE;
}

void kmonsuper__deinit() {
  set_user(nullptr, nullptr);
  if (g_moncond) brcond__destroy(g_moncond);
  if (g_monmtx) brmutex__destroy(g_monmtx);
  g_moncond = nullptr;
  g_monmtx = nullptr;
}

const kmonsuper_config_s& kmonsuper__config() { return g_config; }

brerror_t kmonsuper__post(uint64_t id, void* data) {
  if (g_msgq == nullptr) return BRERR_UNSPECIFIED;
  return brmsgqueue__put(g_msgq, id, data, 1);
}

bool kmonsuper__hasPref(const char* key) {
  std::string v;
  return pfprefs__copyValue(g_config.prefsDomain.c_str(), key, scope(), &v) == BRERR_NONE;
}

std::string kmonsuper__getPref(const char* key) {
  std::string v;
  // Absent and unreadable read alike: the settings then keep their defaults.
  return pfprefs__copyValue(g_config.prefsDomain.c_str(), key, scope(), &v) == BRERR_NONE ? v : std::string();
}

brerror_t kmonsuper__setPref(const char* key, const char* value) {
  return pfprefs__setValue(g_config.prefsDomain.c_str(), key, value, scope());
}

std::string kmonsuper__volumeName(const char* name) {
  if (name == nullptr || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return kUnnamed;
  std::string out;
  for (const char* p = name; *p; p++) {
    unsigned char c = (unsigned char)*p;
    out += (c == '/' || c < 0x20 || c == 0x7f) ? '_' : (char)c;
  }
  return out;
}

std::string kmonsuper__escapeOption(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void* msgq__threadMain(void*) {
  __brlog(kMsgq, BRLOG_SEVERITY_INFO, "Thread Starting\n");
  std::string stored;
  if (token_load(&stored) == BRERR_NONE) changeUser(strdup(stored.c_str()));
  for (;;) {
    uint64_t id = 0;
    void* data = nullptr;
    brerror_t r = brmsgqueue__get(g_msgq, &id, &data, g_config.idleWaitMs);
    // A drive that died since is no zombie for longer than one wait.
    reapChildren();
    if (r != BRERR_NONE) {
      if (g_recheck) recheckUser();
      continue;
    }
    if (id == KMONSUPER_MSG_QUIT) break;
    switch (id) {
      case KMONSUPER_MSG_SIGNOUT:
        stopDrive();
        set_user(nullptr, nullptr);
        g_recheck = false;
        token_remove();
        break;
      case KMONSUPER_MSG_SIGNIN:
        changeUser((char*)data);
        break;
      case KMONSUPER_MSG_RELOAD:
        stopDrive();
        startDrive();
        break;
      default:
        break;
    }
  }
  stopDrive();
  __brlog(kMsgq, BRLOG_SEVERITY_INFO, "Thread Exiting\n");
  return nullptr;
}

// A token kept through a network failure is checked again; once the
// service knows it, the drives the outage kept from starting start.
void recheckUser() {
  char* token = copy_token();
  if (token && check_user(token) == BRERR_NONE) startDrive();
  free(token);
}

void changeUser(char* token) {
  if (token == nullptr) return;
  brmutex__lock(g_monmtx);
  bool same = g_valtoken != nullptr && strcmp(g_valtoken, token) == 0;
  brmutex__unlock(g_monmtx);
  if (same) {
    __brlog(kUser, BRLOG_SEVERITY_INFO, "changeUser: This is the same user, but we still need to check remote access\n");
    __brlog(kUser, BRLOG_SEVERITY_INFO, "changingUser: ok, we are done here...\n");
    free(token);
    return;
  }
  __brlog(kUser, BRLOG_SEVERITY_INFO, "changeUser: This is actually a new user\n");
  stopDrive();
  set_user(strdup(token), nullptr);
  __brlog(kUser, BRLOG_SEVERITY_INFO, "Getting user name...\n");
  check_user(token);
  // Wiped before release: the heap copy held the session.
  brutil_wipe(token, strlen(token));
  free(token);
  startDrive();
}

void stopDrive() {
  // On the heap: the thread's stack is small.
  std::vector<child_s> old(KMONSUPER_MAX_CHILDREN);
  brmutex__lock(g_monmtx);
  memcpy(old.data(), g_children, sizeof(g_children));
  memset(g_children, 0, sizeof(g_children));
  g_usedMountPaths.clear();
  brmutex__unlock(g_monmtx);
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    child_s* c = &old[slot];
    if (c->pid == 0) continue;
    fprintf(stderr, "SIGTERM: %d [%d] [", slot, c->pid);
    trace_args(c);
    fprintf(stderr, "]\n");
    kill(c->pid, SIGTERM);
  }
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    child_s* c = &old[slot];
    if (c->pid == 0) {
      clear_record(c);
      continue;
    }
    bool ended = false;
    for (int poll = 0; poll < 200 && !ended; poll++) {
      fprintf(stderr, "WAITING: %d [%d]\n", slot, c->pid);
      int status;
      pid_t r = waitpid(c->pid, &status, WNOHANG);
      if (r > 0) {
        fprintf(stderr, "EXITED: %d [%d]\n", slot, c->pid);
        ended = true;
      } else if (r < 0) {
        fprintf(stderr, "GONE: %d [%d]\n", slot, c->pid);
        ended = true;
      } else {
        poll_wait(KMONSUPER_POLL_STOP, c->pid, g_config.stopPollMs);
      }
    }
    if (!ended) {
      fprintf(stderr, "SIGKILL: %d [", slot);
      trace_args(c);
      fprintf(stderr, "]\n");
      kill(c->pid, SIGKILL);
      int status;
      while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    release_mount_point(mount_point_of(c));
    clear_record(c);
  }
}

void reapChildren() {
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    brmutex__lock(g_monmtx);
    const int pid = g_children[slot].pid;
    brmutex__unlock(g_monmtx);
    int status = 0;
    if (pid == 0 || waitpid(pid, &status, WNOHANG) != pid) continue;
    // Freed as a stop would free it: the next reload must neither signal a
    // pid that may belong to some other process by then nor keep its
    // mount point taken.
    child_s gone;
    brmutex__lock(g_monmtx);
    gone = g_children[slot];
    memset(&g_children[slot], 0, sizeof(g_children[slot]));
    const char* mount = mount_point_of(&gone);
    if (mount != nullptr) g_usedMountPaths.erase(mount);
    brmutex__unlock(g_monmtx);
    if (WIFSIGNALED(status))
      __brlog(kMsgq, BRLOG_SEVERITY_ERROR, "Drive %d [%d] ended: Signaled: %d\n", slot, pid, WTERMSIG(status));
    else
      __brlog(kMsgq, BRLOG_SEVERITY_ERROR, "Drive %d [%d] ended: Exit code: %d\n", slot, pid, WEXITSTATUS(status));
    release_mount_point(mount);
    clear_record(&gone);
  }
}

void startDrive() {
  char* token = copy_token();
  if (token == nullptr) return;
  if (kmonsuper__hasPref("drive.enabled")) {
    free(token);
    return;
  }
  // A drive already running keeps running (the check of a kept token after
  // an outage starts only what is missing): its record is its only handle.
  if (kmonsuper__hasPref("drive.multi")) {
    if (g_children[0].pid == 0) startDriveService(nullptr, &g_children[0], 0);
    free(token);
    return;
  }
  if (kmonsuper__getPref("drive.shared") == "1" && g_children[1].pid == 0)
    startDriveService(nullptr, &g_children[1], 1);
  if (g_zvsvcurl__api == nullptr) {
    free(token);
    return;
  }
  ZVRPCGeneric* rpc = new ZVRPCGeneric(g_zvsvcurl__api, nullptr, nullptr, nullptr, 0);
  rpc->useTypeList(kServicesList);
  int rc = rpc->syncOp("listServices", "valtoken", token, NULL);
  IZVIter* it = rc == BRERR_NONE ? rpc->getArgumentIterator("services") : nullptr;
  if (it) {
    for (;;) {
      zvtype_t type = ZVTYPE_IID_IZVMAP;
      void* value = nullptr;
      brerror_t r = it->getNext(&type, &value);
      if (r == BRERR_RANGE) break;
      if (r != BRERR_NONE || value == nullptr) continue;
      IZVMap* svc = (IZVMap*)value;
      const char* t = svc->getStringAtKey("type");
      const char* online = svc->getStringAtKey("online");
      if (t && strncmp(t, "xqx:kestfs", 10) == 0 && kmonservice__isTrue(online) &&
          !serving(svc->getStringAtKey("serviceid"))) {
        int slot = 2;
        while (slot < KMONSUPER_MAX_CHILDREN && g_children[slot].pid != 0) slot++;
        if (slot < KMONSUPER_MAX_CHILDREN) startDriveService(svc, &g_children[slot], slot);
      }
      svc->dnref();
    }
    it->dnref();
  }
  rpc->dnref();
  brutil_wipe(token, strlen(token));
  free(token);
}

void startDriveService(IZVMap* service, child_s* record, int slot) {
  // Built aside and published under the mutex, where the menu reads it.
  child_s local;
  memset(&local, 0, sizeof(local));
  child_s* child = &local;
  brmutex__lock(g_monmtx);
  clear_record(record);
  brmutex__unlock(g_monmtx);
  char* token = copy_token();
  if (token == nullptr) return;
  child->path = strdup(g_config.drivePath.c_str());
  add_arg(child, "kestrunefs");
  char fdtext[16];
  snprintf(fdtext, sizeof(fdtext), "%d", kTokenFd);
  add_arg(child, "--valtoken-fd");
  add_arg(child, fdtext);
  add_arg(child, "--notrashes");
  if (!g_config.iconPath.empty() && access(g_config.iconPath.c_str(), R_OK) == 0) {
    add_arg(child, "--volicon");
    add_arg(child, g_config.iconPath.c_str());
  }
  char buf[256];
  // Every volume mounts in the user's own folder: the drive's built-in
  // default lies outside any home and needs root to create.
  const char* raw = slot == 0 ? kCombinedName : service == nullptr ? g_config.sharedName.c_str()
                                                                   : service->getStringAtKey("name");
  std::string name = kmonsuper__volumeName(raw);
  const char* sid = service ? service->getStringAtKey("serviceid") : nullptr;
  const char* did = service ? service->getStringAtKey("deviceid") : nullptr;
  if (slot != 0) {
    snprintf(buf, sizeof(buf), "local,auto_xattr,volname=%s", kmonsuper__escapeOption(name).c_str());
    add_arg(child, "--fuseopts");
    add_arg(child, buf);
  }
  std::string found = claim_mount_point(name);
  if (found.empty()) {
    __brlog(kUser, BRLOG_SEVERITY_ERROR,
            "Failed to find unique mount point for volume with name \"%s\" (service id '%s', device id '%s'). "
            "Volume will not be mounted.\n",
            raw && *raw ? raw : "<name unknown>", sid ? sid : "", did ? did : "");
    clear_record(child);
    free(token);
    return;
  }
  if (slot == 0) add_arg(child, "--skip-local");
  add_arg(child, "--mountpoint");
  add_arg(child, found.c_str());
  if (slot == 1) {
    add_arg(child, "--justshares");
  } else if (service != nullptr) {
    add_arg(child, "--device");
    add_arg(child, did ? did : "");
    add_arg(child, "--service");
    add_arg(child, sid ? sid : "");
  }
  child->argv[child->argc] = nullptr;
  child->pid = 0;
  fprintf(stderr, "SPAWN: %d [", slot);
  trace_args(child);
  fprintf(stderr, "]\n");

  int p[2];
  int status = 0;
  pid_t pid = -1;
  if (pipe2(p, O_CLOEXEC) == 0) {
    pid = fork();
    if (pid == 0) {
      // dup2 leaves the copy open across exec; everything else is closed.
      if (p[0] != kTokenFd) dup2(p[0], kTokenFd);
      else fcntl(kTokenFd, F_SETFD, 0);
      close_from(kTokenFd + 1);
      reset_signals();
      execv(child->path, child->argv);
      _exit(127);
    }
    close(p[0]);
    if (pid > 0) {
      size_t len = strlen(token), off = 0;
      while (off < len) {
        ssize_t w = write(p[1], token + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += (size_t)w;
      }
    }
    close(p[1]);
  }
  brutil_wipe(token, strlen(token));
  free(token);
  bool running = pid > 0;
  for (int i = 0; i < 3 && running; i++) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r != 0) {
      running = false;
      if (r < 0) status = 0;
    } else {
      poll_wait(KMONSUPER_POLL_START, pid, g_config.startPollMs);
    }
  }
  if (running) {
    child->pid = pid;
    fprintf(stderr, "SPAWN: %d --> [%u]\n", slot, (unsigned)pid);
    brmutex__lock(g_monmtx);
    *record = local;
    brmutex__unlock(g_monmtx);
    return;
  }
  g_failedStarts++;
  char text[64];
  if (pid > 0 && WIFSIGNALED(status)) snprintf(text, sizeof(text), "Signaled: %d", WTERMSIG(status));
  else snprintf(text, sizeof(text), "Exit code: %d", pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0);
  release_mount_point(mount_point_of(child));
  clear_record(child);
  show_notice("Failed Starting Drive", text);
}

int getRunningChildCount() {
  int n = 0;
  brmutex__lock(g_monmtx);
  for (auto& c : g_children)
    if (c.pid) n++;
  brmutex__unlock(g_monmtx);
  return n;
}

std::vector<std::vector<std::string>> kmonsuper__childArgs(std::vector<int>* pids) {
  std::vector<std::vector<std::string>> out;
  brmutex__lock(g_monmtx);
  for (auto& c : g_children) {
    if (!c.pid) continue;
    std::vector<std::string> a;
    for (int i = 0; i < c.argc; i++) a.push_back(c.argv[i]);
    out.push_back(a);
    if (pids) pids->push_back(c.pid);
  }
  brmutex__unlock(g_monmtx);
  return out;
}

int kmonsuper__failedStarts() { return g_failedStarts; }

brerror_t kmonsuper__spawnDetached(const char* const argv[]) {
  pid_t pid = fork();
  if (pid < 0) return BRERR_UNSPECIFIED;
  if (pid == 0) {
    // A grandchild nobody waits for is reaped by init.
    if (fork() != 0) _exit(0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    close_from(3);
    reset_signals();
    execvp(argv[0], (char* const*)argv);
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return BRERR_NONE;
}
