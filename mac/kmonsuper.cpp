#include "kmonsuper.h"

#include <ctype.h>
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

#include <atomic>
#include <set>

#include "brlog.h"
#include "brthread.h"
#include "brutil.h"
#include "kestruneipc.h"
#include "pfcredstore.h"
#include "pfprefs.h"
#include "vqlog.h"
#include "zvfork.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvrpcgeneric.h"
#include "zvsvcurl.h"

kmonsuper_state_s g_kmonsuper;

namespace {

const char kMsgq[] = "MSGQ";
const char kUser[] = "USER";
const char kUnnamed[] = "Unnamed Kestrune";
// The volume of the combined drive (all services in one).
const char kCombinedName[] = "Kestrune";
// The pipe descriptor every child reads its token from.
const int kTokenFd = 3;
// How long a stat of a mount point may take before its drive counts as
// not answering: a dead mount answers at once, from the kernel.
const int kStatAnswerMs = 2000;

kmonsuper_config_s g_config;
kmonsuper_child_s g_children[KMONSUPER_MAX_CHILDREN];
std::set<std::string> g_usedMountPaths;  // "MQUEUE" only
std::atomic<int> g_failedStarts{0};  // read by any thread
// A token kept through a network failure of getUser, checked again later.
bool g_recheck = false;

// What a volume needs to be started again, and what it went through since
// the last stop.  Written on "MQUEUE" under g_kmonsuper.mtx; the menu and
// the local service read it under the mutex.  Kept apart from the child
// records, which an end frees: a volume waiting for its restart has no
// process but keeps its slot.
struct volume_s {
  std::string raw;  // the service's name as listed ("" when it has none)
  std::string sid, did;
  bool ofService = false;
};
struct health_s {
  int state = 0;  // 0: no volume in this slot; else kmonsuper_drivestate_e
  volume_s volume;
  std::string name;    // the volume's name
  std::string reason;  // the last unasked end
  int quickDeaths = 0;  // ends in a row, each before healthyRunMs
  int restarts = 0;
  int64_t startedAt = 0;
  int64_t due = 0;
};
health_s g_health[KMONSUPER_MAX_CHILDREN];
// The next check of a token kept through an outage (brthread__getticks).
int64_t g_nextRecheck = 0;

const ZVSoapType_s kServicesList[] = {{"services", 1}, {NULL, 0}};

char* dupstr(const char* s) { return s ? strdup(s) : nullptr; }

void clear_record(kmonsuper_child_s* c) {
  free(c->path);
  for (int i = 0; i < c->argc; i++) free(c->argv[i]);
  memset(c, 0, sizeof(*c));
}

void add_arg(kmonsuper_child_s* c, const char* a) {
  if (c->argc < KMONSUPER_MAX_ARGS) c->argv[c->argc++] = strdup(a);
}

// The trace of a command line, its arguments joined by single spaces.  It
// never holds the session token: that travels through a pipe.
std::string args_text(const kmonsuper_child_s* c) {
  std::string text;
  for (int i = 0; i < c->argc; i++) {
    if (i > 0) text += ' ';
    text += c->argv[i];
  }
  return text;
}

const char* mount_point_of(const kmonsuper_child_s* c) {
  for (int i = 0; i + 1 < c->argc; i++)
    if (strcmp(c->argv[i], "--mountpoint") == 0) return c->argv[i + 1];
  return nullptr;
}

// A mount point as the kernel's table writes it: blanks, tabs, line ends
// and backslashes as three octal digits after a backslash.
std::string unescape_mount_field(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] == '\\' && i + 3 < f.size() && isdigit((unsigned char)f[i + 1])) {
      out += (char)strtol(f.substr(i + 1, 3).c_str(), nullptr, 8);
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

// The type of the file system mounted at path, live or not ("" when none
// is).  Read from the kernel's table: a stat would wait on a stopped drive.
std::string mount_type_at(const std::string& path) {
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return "";
  std::string found;
  char line[4096];
  while (fgets(line, sizeof(line), f)) {
    // "id parent major:minor root point options ... - type source ..."
    char point[2048], type[256];
    const char* dash = strstr(line, " - ");
    if (dash == nullptr || sscanf(line, "%*s %*s %*s %*s %2047s", point) != 1 || sscanf(dash + 3, "%255s", type) != 1)
      continue;
    // The last one listed there is the one a look-up meets.
    if (unescape_mount_field(point) == path) found = type;
  }
  fclose(f);
  return found;
}

// Whether a drive's file system is mounted at path, live or not.
bool drive_mounted_at(const std::string& path) {
  return mount_type_at(path) == "fuse.kestrunefs";
}

// The errno of a stat of path (0: it answered), or -1 when no answer came
// within ms.  The stat runs in a child: a mount whose drive is stopped
// holds it until the drive goes on, and a wait in FUSE ends at SIGKILL.
int stat_errno_within(const char* path, int ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    struct stat st;
    _exit(stat(path, &st) == 0 ? 0 : (errno & 0xff));  // Linux's errno values fit
  }
  if (pid < 0) return -1;
  const int64_t end = brthread__getticks() + ms;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if ((r < 0 && errno != EINTR) || brthread__getticks() >= end) break;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// A mount the drive left behind when it was killed answers ENOTCONN: detach
// it.  A user's FUSE mount is only theirs to detach through the FUSE helper.
void detach_dead_mount(const char* path) {
  // Only what is mounted there is asked, and never without a bound: a live
  // drive that is stopped would hold the monitor for as long as it is.
  if (mount_type_at(path).empty() || stat_errno_within(path, kStatAnswerMs) != ENOTCONN) return;
  if (umount2(path, MNT_DETACH) == 0) return;
  // The older FUSE helper's name when the current one is missing (127).
  static const char* const kHelpers[] = {"fusermount3", "fusermount"};
  for (const char* helper : kHelpers) {
    const char* argv[] = {helper, "-u", "-z", "--", path, nullptr};
    zvfork_spawn_s plan;
    plan.argv = argv;
    plan.searchPath = true;
    plan.fds[1] = ZVFORK_FD_DEVNULL;
    plan.fds[2] = ZVFORK_FD_DEVNULL;
    int pid = -1;
    const brerror_t started = zvfork__spawn(plan, &pid);
    if (started != BRERR_NONE) {
      // The dead mount stays, and the volume's next start takes another name.
      __brlog(kMsgq, BRLOG_SEVERITY_WARNING, "Can't run %s to detach '%s' (%d (%s))\n", helper, path, (int)started,
              brerror_tostring(started));
      return;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 127) return;
  }
}

// The mount point of a stopped drive.  The name is only free again when
// nothing is left at the path (an existing folder is never taken), so the
// empty folder the drive made for its mount goes too, or every reload would
// move the volume to "Name2".  rmdir keeps a folder that holds anything and
// a mount that still answers.  Its claim goes with it, whatever ended the
// drive (a stop, a reap or a failed start), so the next start of the same
// volume takes the same name.
void release_mount_point(const char* path) {
  if (path == nullptr) return;
  g_usedMountPaths.erase(path);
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
  if (r != BRERR_NONE)
    __brlog(kUser, BRLOG_SEVERITY_ERROR, "Could not remove the stored session (%d (%s))\n", (int)r,
            brerror_tostring(r));
}

void set_user(char* token, char* name) {
  brmutex__lock(g_kmonsuper.mtx);
  kmonsuper__freeSecret(g_kmonsuper.valtoken);
  free(g_kmonsuper.lastScreenName);
  g_kmonsuper.valtoken = token;
  g_kmonsuper.lastScreenName = name;
  brmutex__unlock(g_kmonsuper.mtx);
}

// Asks the service who token belongs to.  0 with the name taken; BRERR_FAULT for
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
    brmutex__lock(g_kmonsuper.mtx);
    if (name && g_kmonsuper.valtoken && strcmp(g_kmonsuper.valtoken, token) == 0) {
      free(g_kmonsuper.lastScreenName);
      g_kmonsuper.lastScreenName = strdup(name);
    }
    brmutex__unlock(g_kmonsuper.mtx);
    if (user) user->dnref();
    token_save(token);
  } else if (rc == BRERR_FAULT) {
    // Only the service's word that the token is no good signs the user out.
    int code = rpc->getLastErrorCode();
    __brlog(kUser, BRLOG_SEVERITY_ERROR, "getUser refused the session (fault %d (%s))\n", code,
            zverrcode_tostring(code));
    brmutex__lock(g_kmonsuper.mtx);
    if (g_kmonsuper.valtoken && strcmp(g_kmonsuper.valtoken, token) == 0) {
      kmonsuper__freeSecret(g_kmonsuper.valtoken);
      g_kmonsuper.valtoken = nullptr;
      free(g_kmonsuper.lastScreenName);
      g_kmonsuper.lastScreenName = nullptr;
    }
    brmutex__unlock(g_kmonsuper.mtx);
    token_remove();
    g_recheck = false;
  } else {
    __brlog(kUser, BRLOG_SEVERITY_WARNING, "getUser failed (%d (%s)): keeping the session, trying again later\n", rc,
            brerror_tostring(rc));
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
    const kmonsuper_child_s* c = &g_children[slot];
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

// A drive's mount at p that no drive of this monitor holds belongs to the
// drive of a monitor that ended: it ends with its parent, unmounting as it
// goes, and may take seconds while a write in flight ends.  Its volume's
// name is waited for rather than the volume moved to "<name>2".
void await_stale_mount(const std::string& p) {
  if (!drive_mounted_at(p)) return;
  __brlog(kMsgq, BRLOG_SEVERITY_INFO, "Waiting for the drive of an ended monitor to leave '%s'\n", p.c_str());
  const int64_t end = brthread__getticks() + g_config.staleMountWaitMs;
  while (drive_mounted_at(p) && brthread__getticks() < end) usleep(100 * 1000);
  detach_dead_mount(p.c_str());
}

// Free for a mount: nothing there, or a folder to reuse; a dead mount of
// ours is detached first.
bool path_free(const std::string& p) {
  if (g_usedMountPaths.count(p)) return false;
  detach_dead_mount(p.c_str());
  await_stale_mount(p);
  // A drive still there (one that is stopped) is not asked anything.
  if (!mount_type_at(p).empty()) return false;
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

void poll_wait(kmonsuper_poll_e kind, int pid, int ms) {
  if (g_config.pollWait) g_config.pollWait(kind, pid, ms);
  else usleep((useconds_t)ms * 1000);
}

void show_notice(const char* title, const char* text) {
  __brlog(kUser, BRLOG_SEVERITY_ERROR, "%s: %s\n", title, text);
  if (g_config.notice) g_config.notice(title, text);
}

int64_t backoff_now() { return g_config.nowMs ? g_config.nowMs() : brthread__getticks(); }

// A start of slot's volume begins: what it takes to start it again.
void note_starting(int slot, const volume_s& volume, const std::string& name) {
  brmutex__lock(g_kmonsuper.mtx);
  health_s& h = g_health[slot];
  h.volume = volume;
  h.name = name;
  brmutex__unlock(g_kmonsuper.mtx);
}

// The started child goes into its record, and its volume counts as
// running, in one step: a reader never sees the one without the other.
void note_running(int slot, kmonsuper_child_s* record, const kmonsuper_child_s& child) {
  const int64_t now = backoff_now();
  brmutex__lock(g_kmonsuper.mtx);
  *record = child;
  g_health[slot].state = KMONSUPER_DRIVE_RUNNING;
  g_health[slot].startedAt = now;
  brmutex__unlock(g_kmonsuper.mtx);
}

// Slot's volume ended without being asked to, or failed its start: it
// starts again after the back-off, or is given up when it keeps ending
// soon after each start.  A volume that is given up says so once.
void note_down(int slot, const char* reason) {
  const int64_t now = backoff_now();
  brmutex__lock(g_kmonsuper.mtx);
  health_s& h = g_health[slot];
  if (h.state == KMONSUPER_DRIVE_RUNNING && now - h.startedAt >= g_config.healthyRunMs) h.quickDeaths = 0;
  h.quickDeaths++;
  h.reason = reason;
  const bool giveUp = h.quickDeaths >= g_config.maxQuickDeaths;
  const int wait = kmonsuper__backoffMs(h.quickDeaths);
  h.state = giveUp ? KMONSUPER_DRIVE_GIVENUP : KMONSUPER_DRIVE_RESTARTING;
  h.due = giveUp ? 0 : now + wait;
  const std::string name = h.name;
  const int deaths = h.quickDeaths;
  brmutex__unlock(g_kmonsuper.mtx);
  if (!giveUp) {
    __brlog(kMsgq, BRLOG_SEVERITY_WARNING, "Drive %d (%s) ended (%s): restarting in %d ms\n", slot, name.c_str(), reason,
            wait);
    return;
  }
  __brlog(kMsgq, BRLOG_SEVERITY_ERROR, "Drive %d (%s) ended %d times in a row (last: %s): given up\n", slot,
          name.c_str(), deaths, reason);
  const std::string text = "The " + name + " drive could not start: " + reason;
  show_notice("Drive Stopped", text.c_str());
}

// The slot a service's volume had before it ended, so a start over the
// service list neither takes a second slot for it nor fills its slot with
// another service; 0 when it has none.
int slot_kept_for(const char* sid) {
  if (sid == nullptr) return 0;
  int found = 0;
  brmutex__lock(g_kmonsuper.mtx);
  for (int slot = 2; slot < KMONSUPER_MAX_CHILDREN && found == 0; slot++)
    if (g_health[slot].state != 0 && g_children[slot].pid == 0 && g_health[slot].volume.sid == sid) found = slot;
  brmutex__unlock(g_kmonsuper.mtx);
  return found;
}

bool slot_free(int slot) {
  brmutex__lock(g_kmonsuper.mtx);
  const bool free = g_children[slot].pid == 0 && g_health[slot].state == 0;
  brmutex__unlock(g_kmonsuper.mtx);
  return free;
}

void start_volume(kmonsuper_child_s* record, int slot, const volume_s& volume, bool again);

}  // namespace

// Every copy of the session token is wiped before its memory goes back.
void kmonsuper__freeSecret(char* s) {
  if (s != nullptr) brutil_wipe(s, strlen(s));
  free(s);
}

char* kmonsuper__copyToken() {
  brmutex__lock(g_kmonsuper.mtx);
  char* t = dupstr(g_kmonsuper.valtoken);
  brmutex__unlock(g_kmonsuper.mtx);
  return t;
}

brerror_t kmonsuper__init(const kmonsuper_config_s& config) {
  g_config = config;
  // The user's own folder: a folder at the root needs root to create.
  if (g_config.mountBase.empty())
    g_config.mountBase = std::string(getenv("HOME") && *getenv("HOME") ? getenv("HOME") : "/tmp") + "/Kestrune";
  if (g_config.sharedName.empty()) g_config.sharedName = "Shared with me";
  if (g_config.prefsDomain.empty()) g_config.prefsDomain = KESTRUNEIPC_MONITOR_PREFS_DOMAIN;
  memset(g_children, 0, sizeof(g_children));
  g_usedMountPaths.clear();
  g_failedStarts = 0;
  g_recheck = false;
  for (auto& h : g_health) h = health_s();
  if (brmutex__new_named(&g_kmonsuper.mtx, "kmon:monitor state") != BRERR_NONE) return BRERR_UNSPECIFIED;
  if (brcond__new(&g_kmonsuper.cond) != BRERR_NONE) {
    brmutex__destroy(g_kmonsuper.mtx);
    g_kmonsuper.mtx = nullptr;
    return BRERR_UNSPECIFIED;
  }
  return BRERR_NONE;
}

void kmonsuper__deinit() {
  set_user(nullptr, nullptr);
  if (g_kmonsuper.cond) brcond__destroy(g_kmonsuper.cond);
  if (g_kmonsuper.mtx) brmutex__destroy(g_kmonsuper.mtx);
  g_kmonsuper.cond = nullptr;
  g_kmonsuper.mtx = nullptr;
}

const kmonsuper_config_s& kmonsuper__config() { return g_config; }

brerror_t kmonsuper__post(uint64_t id, void* data) {
  if (g_kmonsuper.msgq == nullptr) return BRERR_UNSPECIFIED;
  return brmsgqueue__put(g_kmonsuper.msgq, id, data, 1);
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

bool kmonsuper__invertedPrefOn(const char* key) { return !kmonsuper__hasPref(key); }

brerror_t kmonsuper__setInvertedPref(const char* key, bool on) {
  return kmonsuper__setPref(key, on ? nullptr : "0");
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

namespace {

// The queue's wait: short while a drive runs or waits for its restart, so
// an end is seen and a back-off kept within childPollMs.
int queue_wait_ms() {
  bool watching = false;
  brmutex__lock(g_kmonsuper.mtx);
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN && !watching; slot++)
    watching = g_children[slot].pid != 0 || g_health[slot].state == KMONSUPER_DRIVE_RESTARTING;
  brmutex__unlock(g_kmonsuper.mtx);
  return watching && g_config.childPollMs < g_config.idleWaitMs ? g_config.childPollMs : g_config.idleWaitMs;
}

}  // namespace

void* kmonsuper__threadMain(void*) {
  __brlog(kMsgq, BRLOG_SEVERITY_INFO, "Thread Starting\n");
  std::string stored;
  if (token_load(&stored) == BRERR_NONE) kmonsuper__changeUser(strdup(stored.c_str()));
  g_nextRecheck = brthread__getticks() + g_config.idleWaitMs;
  for (;;) {
    uint64_t id = 0;
    void* data = nullptr;
    brerror_t r = brmsgqueue__get(g_kmonsuper.msgq, &id, &data, queue_wait_ms());
    // A drive that died since is no zombie for longer than one wait, and
    // is started again once its back-off has passed.
    kmonsuper__reapChildren();
    kmonsuper__restartDue();
    if (r != BRERR_NONE) {
      if (g_recheck && brthread__getticks() >= g_nextRecheck) {
        kmonsuper__recheckUser();
        g_nextRecheck = brthread__getticks() + g_config.idleWaitMs;
      }
      continue;
    }
    g_nextRecheck = brthread__getticks() + g_config.idleWaitMs;
    if (id == KMONSUPER_MSG_QUIT) break;
    switch (id) {
      case KMONSUPER_MSG_SIGNOUT:
        kmonsuper__stopDrive();
        set_user(nullptr, nullptr);
        g_recheck = false;
        token_remove();
        break;
      case KMONSUPER_MSG_SIGNIN:
        kmonsuper__changeUser((char*)data);
        break;
      case KMONSUPER_MSG_RELOAD:
        kmonsuper__stopDrive();
        kmonsuper__startDrive();
        break;
      default:
        break;
    }
  }
  kmonsuper__stopDrive();
  __brlog(kMsgq, BRLOG_SEVERITY_INFO, "Thread Exiting\n");
  return nullptr;
}

// A token kept through a network failure is checked again; once the
// service knows it, the drives the outage kept from starting start.
void kmonsuper__recheckUser() {
  char* token = kmonsuper__copyToken();
  if (token && check_user(token) == BRERR_NONE) kmonsuper__startDrive();
  kmonsuper__freeSecret(token);
}

void kmonsuper__changeUser(char* token) {
  if (token == nullptr) return;
  brmutex__lock(g_kmonsuper.mtx);
  bool same = g_kmonsuper.valtoken != nullptr && strcmp(g_kmonsuper.valtoken, token) == 0;
  brmutex__unlock(g_kmonsuper.mtx);
  if (same) {
    __brlog(kUser, BRLOG_SEVERITY_INFO, "changeUser: This is the same user, but we still need to check remote access\n");
    __brlog(kUser, BRLOG_SEVERITY_INFO, "changingUser: ok, we are done here...\n");
    kmonsuper__freeSecret(token);
    return;
  }
  __brlog(kUser, BRLOG_SEVERITY_INFO, "changeUser: This is actually a new user\n");
  kmonsuper__stopDrive();
  set_user(strdup(token), nullptr);
  __brlog(kUser, BRLOG_SEVERITY_INFO, "Getting user name...\n");
  // check_user logs its failures and keeps the token for a later check.
  brerror__discard(check_user(token));
  // Wiped before release: the heap copy held the session.
  kmonsuper__freeSecret(token);
  kmonsuper__startDrive();
}

void kmonsuper__stopDrive() {
  // On the heap: the thread's stack is small.
  std::vector<kmonsuper_child_s> old(KMONSUPER_MAX_CHILDREN);
  brmutex__lock(g_kmonsuper.mtx);
  memcpy(old.data(), g_children, sizeof(g_children));
  memset(g_children, 0, sizeof(g_children));
  g_usedMountPaths.clear();
  // A stop is asked for: what the volumes went through is forgotten, and a
  // given-up volume gets its full count of tries at the next start.
  for (auto& h : g_health) h = health_s();
  brmutex__unlock(g_kmonsuper.mtx);
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    kmonsuper_child_s* c = &old[slot];
    if (c->pid == 0) continue;
    __brlog(kMsgq, BRLOG_SEVERITY_INFO, "SIGTERM: %d [%d] [%s]\n", slot, c->pid, args_text(c).c_str());
    kill(c->pid, SIGTERM);
  }
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    kmonsuper_child_s* c = &old[slot];
    if (c->pid == 0) {
      clear_record(c);
      continue;
    }
    bool ended = false;
    for (int poll = 0; poll < 200 && !ended; poll++) {
      __brlog(kMsgq, BRLOG_SEVERITY_DEBUG, "WAITING: %d [%d]\n", slot, c->pid);
      int status;
      pid_t r = waitpid(c->pid, &status, WNOHANG);
      if (r > 0) {
        __brlog(kMsgq, BRLOG_SEVERITY_INFO, "EXITED: %d [%d]\n", slot, c->pid);
        ended = true;
      } else if (r < 0) {
        __brlog(kMsgq, BRLOG_SEVERITY_INFO, "GONE: %d [%d]\n", slot, c->pid);
        ended = true;
      } else {
        poll_wait(KMONSUPER_POLL_STOP, c->pid, g_config.stopPollMs);
      }
    }
    if (!ended) {
      __brlog(kMsgq, BRLOG_SEVERITY_WARNING, "SIGKILL: %d [%s]\n", slot, args_text(c).c_str());
      kill(c->pid, SIGKILL);
      int status;
      while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    release_mount_point(mount_point_of(c));
    clear_record(c);
  }
}

void kmonsuper__reapChildren() {
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    brmutex__lock(g_kmonsuper.mtx);
    const int pid = g_children[slot].pid;
    brmutex__unlock(g_kmonsuper.mtx);
    int status = 0;
    if (pid == 0 || waitpid(pid, &status, WNOHANG) != pid) continue;
    // Freed as a stop would free it: the next reload must neither signal a
    // pid that may belong to some other process by then nor keep its
    // mount point taken.
    kmonsuper_child_s gone;
    brmutex__lock(g_kmonsuper.mtx);
    gone = g_children[slot];
    memset(&g_children[slot], 0, sizeof(g_children[slot]));
    brmutex__unlock(g_kmonsuper.mtx);
    char reason[64];
    if (WIFSIGNALED(status)) snprintf(reason, sizeof(reason), "Signaled: %d", WTERMSIG(status));
    else snprintf(reason, sizeof(reason), "Exit code: %d", WEXITSTATUS(status));
    __brlog(kMsgq, BRLOG_SEVERITY_ERROR, "Drive %d [%d] ended: %s\n", slot, pid, reason);
    release_mount_point(mount_point_of(&gone));
    clear_record(&gone);
    note_down(slot, reason);
  }
}

void kmonsuper__restartDue() {
  const int64_t now = backoff_now();
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    brmutex__lock(g_kmonsuper.mtx);
    health_s& h = g_health[slot];
    const bool due = h.state == KMONSUPER_DRIVE_RESTARTING && now >= h.due && g_children[slot].pid == 0;
    volume_s volume;
    if (due) {
      volume = h.volume;
      h.restarts++;
    }
    brmutex__unlock(g_kmonsuper.mtx);
    if (!due) continue;
    __brlog(kMsgq, BRLOG_SEVERITY_INFO, "Drive %d: starting again\n", slot);
    start_volume(&g_children[slot], slot, volume, true);
  }
}

int kmonsuper__backoffMs(int n) {
  int64_t ms = g_config.restartFirstMs;
  for (int i = 1; i < n && ms < g_config.restartMaxMs; i++) ms *= 2;
  return (int)(ms < g_config.restartMaxMs ? ms : g_config.restartMaxMs);
}

const char* kmonsuper__driveStateName(kmonsuper_drivestate_e state) {
  switch (state) {
    case KMONSUPER_DRIVE_RUNNING:
      return "running";
    case KMONSUPER_DRIVE_RESTARTING:
      return "restarting";
    case KMONSUPER_DRIVE_GIVENUP:
      return "givenup";
  }
  return "";
}

std::vector<kmonsuper_driveinfo_s> kmonsuper__driveStates() {
  std::vector<kmonsuper_driveinfo_s> out;
  brmutex__lock(g_kmonsuper.mtx);
  for (int slot = 0; slot < KMONSUPER_MAX_CHILDREN; slot++) {
    const health_s& h = g_health[slot];
    if (h.state == 0) continue;
    out.push_back({slot, (kmonsuper_drivestate_e)h.state, h.name, h.reason, h.restarts, h.due});
  }
  brmutex__unlock(g_kmonsuper.mtx);
  return out;
}


namespace {

// One drive for each online drive service the service lists that no running
// drive serves yet, each in the first free slot from 2.
void start_service_drives(const char* token) {
  if (g_zvsvcurl__api == nullptr) return;
  ZVRPCGeneric* rpc = new ZVRPCGeneric(g_zvsvcurl__api, nullptr, nullptr, nullptr, 0);
  // Without the type list the services would not read as a list.
  int rc = rpc->useTypeList(kServicesList);
  if (rc == BRERR_NONE) rc = rpc->syncOp("listServices", "valtoken", token, NULL);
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
      if (t && strncmp(t, "xqx:kestfs", 10) == 0 && kestruneipc__isTrue(online) &&
          !serving(svc->getStringAtKey("serviceid"))) {
        int slot = slot_kept_for(svc->getStringAtKey("serviceid"));
        for (int s = 2; slot == 0 && s < KMONSUPER_MAX_CHILDREN; s++)
          if (slot_free(s)) slot = s;
        if (slot != 0) kmonsuper__startDriveService(svc, &g_children[slot], slot);
      }
      svc->dnref();
    }
    it->dnref();
  }
  rpc->dnref();
}

}  // namespace

void kmonsuper__startDrive() {
  char* token = kmonsuper__copyToken();
  // A drive already running keeps running (the check of a kept token after
  // an outage starts only what is missing): its record is its only handle.
  if (token != nullptr && kmonsuper__invertedPrefOn("drive.enabled")) {
    if (!kmonsuper__invertedPrefOn("drive.multi")) {
      if (g_children[0].pid == 0) kmonsuper__startDriveService(nullptr, &g_children[0], 0);
    } else {
      if (kmonsuper__getPref("drive.shared") == "1" && g_children[1].pid == 0)
        kmonsuper__startDriveService(nullptr, &g_children[1], 1);
      start_service_drives(token);
    }
  }
  kmonsuper__freeSecret(token);
}

namespace {

// The drive's command line up to its mount point: the program, the token's
// descriptor, the icon and, for a volume of its own, its name.
void build_args(kmonsuper_child_s* child, int slot, const std::string& name) {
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
  if (slot != 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), "local,auto_xattr,volname=%s", kmonsuper__escapeOption(name).c_str());
    add_arg(child, "--fuseopts");
    add_arg(child, buf);
  }
}

// The rest of the command line once the mount point is claimed: which
// services the drive serves.
void add_target_args(kmonsuper_child_s* child, int slot, const std::string& mount, const char* did,
                     const char* sid, bool ofService) {
  if (slot == 0) add_arg(child, "--skip-local");
  add_arg(child, "--mountpoint");
  add_arg(child, mount.c_str());
  if (slot == 1) {
    add_arg(child, "--justshares");
  } else if (ofService) {
    add_arg(child, "--device");
    add_arg(child, did ? did : "");
    add_arg(child, "--service");
    add_arg(child, sid ? sid : "");
  }
  child->argv[child->argc] = nullptr;
}

// Every volume mounts in the user's own folder: the drive's built-in
// default lies outside any home and needs root to create.  Empty (logged)
// when no name up to "<name>999" is free.
std::string find_mount_point(const std::string& name, const char* raw, const char* sid, const char* did) {
  std::string found = claim_mount_point(name);
  if (found.empty())
    __brlog(kUser, BRLOG_SEVERITY_ERROR,
            "Failed to find unique mount point for volume with name \"%s\" (service id '%s', device id '%s'). "
            "Volume will not be mounted.\n",
            raw && *raw ? raw : "<name unknown>", sid ? sid : "", did ? did : "");
  return found;
}

// The drive with the token on its descriptor kTokenFd (a pipe it reads to
// the end), descriptors 0-2 inherited and nothing else.  The child's pid,
// or -1 when none was made.
int spawn_with_token(const kmonsuper_child_s* child, const char* token) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    __brlog(kMsgq, BRLOG_SEVERITY_ERROR, "Can't make the token pipe: %s\n", strerror(errno));
    return -1;
  }
  zvfork_spawn_s plan;
  plan.argv = child->argv;
  plan.path = child->path;
  plan.nfds = kTokenFd + 1;
  plan.fds[kTokenFd] = p[0];
  plan.defaultSignals = g_kestruneipc__ignoredSignals;
  // A drive ends with the monitor that started it, as at a stop: a monitor
  // killed outright would otherwise leave drives nobody stops at sign-out or
  // quit, serving the session on, and the next monitor would mount every
  // volume a second time beside them ("Home2").  Only this thread starts
  // drives, and it ends after stopping them.
  plan.parentDeathSignal = SIGTERM;
  int pid = -1;
  const brerror_t r = zvfork__spawn(plan, &pid);
  close(p[0]);
  if (r != BRERR_NONE) {
    __brlog(kMsgq, BRLOG_SEVERITY_ERROR, "Can't start the drive (%d (%s))\n", (int)r, brerror_tostring(r));
    pid = -1;
  } else {
    size_t len = strlen(token), off = 0;
    while (off < len) {
      ssize_t w = write(p[1], token + off, len - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += (size_t)w;
    }
  }
  close(p[1]);
  return pid;
}

// A drive that is still running after the three start polls has started;
// one that ended gives its ending in text.
bool await_start(int pid, char* text, size_t size) {
  int status = 0;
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
  if (running) return true;
  if (pid > 0 && WIFSIGNALED(status)) snprintf(text, size, "Signaled: %d", WTERMSIG(status));
  else snprintf(text, size, "Exit code: %d", pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0);
  return false;
}

}  // namespace

void kmonsuper__startDriveService(IZVMap* service, kmonsuper_child_s* record, int slot) {
  volume_s volume;
  if (service != nullptr) {
    const char* raw = service->getStringAtKey("name");
    const char* sid = service->getStringAtKey("serviceid");
    const char* did = service->getStringAtKey("deviceid");
    volume.raw = raw ? raw : "";
    volume.sid = sid ? sid : "";
    volume.did = did ? did : "";
    volume.ofService = true;
  }
  start_volume(record, slot, volume, false);
}

namespace {

// One start of slot's volume (again: after an unasked end).  A start that
// fails counts as an end: it is tried again after the back-off.  Only the
// first start of a volume shows its failure; the tries after it show
// nothing until the volume is given up.
void start_volume(kmonsuper_child_s* record, int slot, const volume_s& volume, bool again) {
  // Built aside and published under the mutex, where the menu reads it.
  kmonsuper_child_s child;
  memset(&child, 0, sizeof(child));
  brmutex__lock(g_kmonsuper.mtx);
  clear_record(record);
  brmutex__unlock(g_kmonsuper.mtx);
  char* token = kmonsuper__copyToken();
  if (token == nullptr) return;
  const char* raw = slot == 0 ? kCombinedName : !volume.ofService ? g_config.sharedName.c_str() : volume.raw.c_str();
  const std::string name = kmonsuper__volumeName(raw);
  const char* sid = volume.ofService ? volume.sid.c_str() : nullptr;
  const char* did = volume.ofService ? volume.did.c_str() : nullptr;
  note_starting(slot, volume, name);
  build_args(&child, slot, name);
  const std::string mount = find_mount_point(name, raw, sid, did);
  if (mount.empty()) {
    clear_record(&child);
    kmonsuper__freeSecret(token);
    // Logged above; no later try would find a name either.
    brmutex__lock(g_kmonsuper.mtx);
    g_health[slot] = health_s();
    brmutex__unlock(g_kmonsuper.mtx);
    return;
  }
  add_target_args(&child, slot, mount, did, sid, volume.ofService);
  __brlog(kMsgq, BRLOG_SEVERITY_INFO, "SPAWN: %d [%s]\n", slot, args_text(&child).c_str());
  const int pid = spawn_with_token(&child, token);
  kmonsuper__freeSecret(token);
  char text[64];
  if (await_start(pid, text, sizeof(text))) {
    child.pid = pid;
    __brlog(kMsgq, BRLOG_SEVERITY_INFO, "SPAWN: %d --> [%u]\n", slot, (unsigned)pid);
    note_running(slot, record, child);
    return;
  }
  g_failedStarts++;
  release_mount_point(mount_point_of(&child));
  clear_record(&child);
  if (!again) show_notice("Failed Starting Drive", text);
  note_down(slot, text);
}

}  // namespace

int kmonsuper__getRunningChildCount() {
  int n = 0;
  brmutex__lock(g_kmonsuper.mtx);
  for (auto& c : g_children)
    if (c.pid) n++;
  brmutex__unlock(g_kmonsuper.mtx);
  return n;
}

std::vector<std::vector<std::string>> kmonsuper__childArgs(std::vector<int>* pids) {
  std::vector<std::vector<std::string>> out;
  brmutex__lock(g_kmonsuper.mtx);
  for (auto& c : g_children) {
    if (!c.pid) continue;
    std::vector<std::string> a;
    for (int i = 0; i < c.argc; i++) a.push_back(c.argv[i]);
    out.push_back(a);
    if (pids) pids->push_back(c.pid);
  }
  brmutex__unlock(g_kmonsuper.mtx);
  return out;
}

int kmonsuper__failedStarts() { return g_failedStarts; }
