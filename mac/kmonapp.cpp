/*
 * Builds the monitor's status menu and carries out what is picked from it. A snapshot from
 * kmonapp__currentState goes into kmonapp__buildMenu, and the action of the chosen row goes to
 * kmonapp__perform, which posts to the supervisor, talks to the desktop application over its
 * socket, opens the browser or starts an update check. The texts come from a table that is loaded
 * on first use and guarded by s_strmtx. KMonUpdater keeps no clock of its own: it acts on the
 * times given to start and tick, and a check ends in onResult.
 */
#include "kmonapp.h"

#include "kestrunelang.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "brlog.h"
#include "kestruneipc.h"
#include "kestrunelang.h"
#include "kestrunesock.h"
#include "kmonservice.h"
#include "kmonsuper.h"
#include "pfbundle.h"
#include "vqlog.h"
#include "zvsvcurl.h"
#include "zvrpcgeneric.h"
#include "zvversion.h"

KMonUpdater* g_kmonupdater = nullptr;
void (*g_kmonapp_notice)(const char* title, const char* text) = nullptr;

namespace {

const char kApp[] = "APP";
const char kFrontPage[] = "https://www.kestrune.com/";
// The first check comes 30 seconds after start, the ones after it 24 hours apart (24 * 60 * 60 *
// 1000 ms).
const int64_t kFirstCheckMs = 30000;
const int64_t kDailyMs = 86400000;

std::mutex s_strmtx;
std::map<std::string, std::string>* s_strings = nullptr;

void load_strings() {
  // The table exists before anything can fail, so a missing file leaves it empty: lookups then
  // give the key itself and do not try the file again until kmonapp__reloadStrings.
  s_strings = new std::map<std::string, std::string>();
  char path[1024];
  if (pfbundle__copyResourcePath("KestruneMonitor.strings", "bin", nullptr, path, sizeof(path)) != BRERR_NONE) return;
  // The language's own strings lie in a folder of its code beside them
  // ("de/KestruneMonitor.strings"), as the application's pages do.
  std::string folder(path);
  // Cuts the file name off: "/a/b/KestruneMonitor.strings" becomes "/a/b". A path without a slash
  // is erased whole, and the next line then uses ".".
  folder.erase(folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
  const std::string chosen = KestruneLang__resourcePath(folder.empty() ? "." : folder, "KestruneMonitor.strings", false);
  FILE* f = fopen(chosen.c_str(), "re");
  if (!f) return;
  char line[1024];
  while (fgets(line, sizeof(line), f)) {
    // Each line is a key, a tab and the text. Only the first tab separates, lines without one are
    // skipped, and a key that occurs again replaces the earlier text.
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = 0;
    char* text = tab + 1;
    text[strcspn(text, "\r\n")] = 0;
    (*s_strings)[line] = text;
  }
  fclose(f);
}

// The localised format with its arguments put in place of "%@" or "%s", in
// order; an argument's own text is never read as a place.
std::string formatN(const std::string& fmt, std::initializer_list<std::string> args) {
  std::string out;
  size_t from = 0;
  for (const std::string& arg : args) {
    size_t p = fmt.find("%@", from);
    const size_t q = fmt.find("%s", from);
    // find gives npos, the largest value, for a missing mark, so the smaller position is the
    // earliest mark even when only one kind occurs. With "%@: %s" and the arguments A and B the
    // rounds add "A" and then ": B". Arguments beyond the last mark are dropped, and marks beyond
    // the last argument stay in the text.
    if (q < p) p = q;
    if (p == std::string::npos) break;
    out += fmt.substr(from, p - from) + arg;
    from = p + 2;
  }
  return out + fmt.substr(from);
}

std::string format1(const std::string& fmt, const std::string& arg) { return formatN(fmt, {arg}); }

kmonmenu_item_s item(const char* key, std::string title, bool enabled, kmonmenu_action_e action) {
  return kmonmenu_item_s{false, key, std::move(title), enabled, action};
}

kmonmenu_item_s separator() { return kmonmenu_item_s{true, "", "", false, KMONMENU_NONE}; }

bool is_web_address(const char* a) {
  return a && (strncasecmp(a, "http://", 7) == 0 || strncasecmp(a, "https://", 8) == 0);
}

void open_go_url(const char* path) {
  char* token = kmonsuper__copyToken();
  // The front page stays the target when there is no token, the call fails or the answer is not a
  // web address.
  std::string target = kFrontPage;
  if (token && g_zvsvcurl__api) {
    ZVRPCGeneric* rpc = new ZVRPCGeneric(g_zvsvcurl__api, nullptr, nullptr, nullptr, 0);
    if (rpc->syncOp("generateGoURL", "valtoken", token, "path", path, NULL) == BRERR_NONE) {
      const char* go = rpc->getArgumentByName("gourl");
      // Copied into target while rpc is still held, since the text may belong to its reply.
      if (is_web_address(go)) target = go;
    }
    rpc->dnref();
  }
  kmonsuper__freeSecret(token);
  // A failure is logged and shown with the address by the call.
  brerror__discard(kmonapp__openURL(target.c_str()));
}

// A running application takes the request on its socket; only when none
// runs is it started.
void launch_backup(bool preferences) {
  kestrunesock_request_s req;
  req.verb = preferences ? KESTRUNESOCK_SHOWPREFERENCES : KESTRUNESOCK_REOPEN;
  brerror_t rc = kestrunesock__send(req);
  if (rc == BRERR_NONE) return;
  if (rc != BRERR_NOENT) {
    // A refused socket or an application that did not answer: a second
    // start would only meet the same socket.
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "The application did not take the request: %d (%s)\n", rc,
            brerror_tostring(rc));
    return;
  }
  char path[1024];
  if (pfbundle__copyResourcePath("KestruneBackup", "bin", nullptr, path, sizeof(path)) != BRERR_NONE) {
    if (preferences) return;  // not installed: nothing happens
    snprintf(path, sizeof(path), "KestruneBackup");
  }
  const char* withPrefs[] = {path, "-show-preferences", "1", nullptr};
  const char* plain[] = {path, nullptr};
  if (kestruneipc__spawnDetached(preferences ? withPrefs : plain) != BRERR_NONE)
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "Unable to launch com.kestrune.Backup error:%s\n", strerror(errno));
}

// The desktop application is asked to quit (it asks the user, then ends
// this monitor as it quits); when none runs the monitor keeps running.
void quit_backup() {
  kestrunesock_request_s req;
  req.verb = KESTRUNESOCK_QUIT;
  brerror_t rc = kestrunesock__send(req);
  if (rc == BRERR_NONE) __brlog(kApp, BRLOG_SEVERITY_INFO, "  -- STOPPING KestruneBackup\n");
  else if (rc != BRERR_NOENT)
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "The application did not take the quit: %d (%s)\n", rc, brerror_tostring(rc));
}

}  // namespace

int kmonapp__checkRunning() {
  printf("Checking running...\n");
  char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
  if (kestruneipc__monitorSocketPath(path, sizeof(path)) != BRERR_NONE) {
    // The service will refuse the folder too and say so.
    printf("No private socket folder\n");
    return 0;
  }
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the socket test below instead of
  // being followed.
  if (lstat(path, &st) != 0) return 0;
  printf("Possibly running: %s exists...\n", path);
  if (st.st_uid != getuid() || !S_ISSOCK(st.st_mode)) {
    // Not ours to talk to or remove; the bind will report it.
    printf("Not our socket: %s\n", path);
    return 0;
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    perror("socket");
    return 0;
  }
  struct sockaddr_un un;
  memset(&un, 0, sizeof(un));
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof(un.sun_path), "%s", path);
  if (connect(s, (struct sockaddr*)&un, sizeof(un)) == 0) {
    printf("Definitely running!\n");
    close(s);
    return 1;
  }
  // The socket file exists but nobody listens. It is removed because bind() refuses a path that
  // already exists; after other errors the file stays, as a monitor may still be behind it.
  if (errno == ECONNREFUSED) {
    printf("Not running, just stale socket - unlinking it\n");
    unlink(path);
  } else {
    perror("connect");
  }
  close(s);
  return 0;
}

std::string kmonapp__string(const char* key) {
  std::lock_guard<std::mutex> g(s_strmtx);
  if (!s_strings) load_strings();
  auto it = s_strings->find(key);
  // Returned as a copy made under the lock, so a reload cannot pull the text away from the caller.
  // An unknown key comes back as its own text.
  return it == s_strings->end() ? std::string(key) : it->second;
}

void kmonapp__reloadStrings() {
  std::lock_guard<std::mutex> g(s_strmtx);
  delete s_strings;
  // Null makes the next lookup load the file again, in the language chosen by then.
  s_strings = nullptr;
}

std::vector<kmonmenu_item_s> kmonapp__buildMenu(const kmonmenu_state_s& st) {
  std::vector<kmonmenu_item_s> m;
  if (!st.hasToken) m.push_back(item("status.menu.nosignin", kmonapp__string("status.menu.nosignin"), false, KMONMENU_NONE));
  else if (st.name.empty())
    m.push_back(item("status.menu.signingin", kmonapp__string("status.menu.signingin"), false, KMONMENU_NONE));
  else
    m.push_back(item("status.menu.sformat", format1(kmonapp__string("status.menu.sformat"), st.name), false, KMONMENU_NONE));
  m.push_back(item("status.menu.version", format1(kmonapp__string("status.menu.version"), st.version), false,
                   KMONMENU_NONE));
  for (const kmonmenu_drive_s& d : st.down) {
    const char* key = d.givenUp ? "status.menu.drivegivenup" : "status.menu.driverestarting";
    m.push_back(item(key, formatN(kmonapp__string(key), {d.name, d.reason}), false, KMONMENU_NONE));
  }
  m.push_back(separator());
  // With a token the reload row is left out when the drive is off and can be chosen when it is on;
  // without a token it is shown but disabled.
  if (!st.hasToken || !st.driveOff) {
    m.push_back(item("status.menu.reload", kmonapp__string("status.menu.reload"), st.hasToken, KMONMENU_RELOAD));
    m.push_back(separator());
  }
  m.push_back(item("status.menu.open", kmonapp__string("status.menu.open"), true, KMONMENU_OPEN));
  m.push_back(item("status.menu.web", kmonapp__string("status.menu.web"), true, KMONMENU_WEB));
  m.push_back(item("status.menu.settings", kmonapp__string("status.menu.settings"), st.hasToken, KMONMENU_SETTINGS));
  m.push_back(item("status.menu.help", kmonapp__string("status.menu.help"), true, KMONMENU_HELP));
  m.push_back(item("status.menu.uninstructions", kmonapp__string("status.menu.uninstructions"), true,
                   KMONMENU_UNINSTRUCTIONS));
  // A running check wins over a known address, and the row cannot be chosen meanwhile.
  const char* upd = st.updateChecking ? "upgrade.checking" : st.hasUpdateURL ? "upgrade.now" : "status.menu.check";
  m.push_back(item(upd, kmonapp__string(upd), !st.updateChecking, KMONMENU_CHECKUPDATE));
  m.push_back(separator());
  m.push_back(item("status.menu.shutdown", kmonapp__string("status.menu.shutdown"), true, KMONMENU_SHUTDOWN));
  return m;
}

kmonmenu_state_s kmonapp__currentState() {
  kmonmenu_state_s st;
  // The token is only tested and the name is copied before unlocking, so the snapshot keeps no
  // pointer into the shared state.
  brmutex__lock(g_kmonsuper.mtx);
  st.hasToken = g_kmonsuper.valtoken != nullptr;
  if (g_kmonsuper.lastScreenName) st.name = g_kmonsuper.lastScreenName;
  brmutex__unlock(g_kmonsuper.mtx);
  for (const kmonsuper_driveinfo_s& d : kmonsuper__driveStates())
    if (d.state != KMONSUPER_DRIVE_RUNNING)
      st.down.push_back(kmonmenu_drive_s{d.name, d.state == KMONSUPER_DRIVE_GIVENUP, d.reason});
  st.driveOff = !kmonsuper__invertedPrefOn("drive.enabled");
  if (g_kmonupdater) {
    st.updateChecking = g_kmonupdater->checking();
    st.hasUpdateURL = !g_kmonupdater->updateURL().empty();
  }
  st.version = g_swVersionNum;
  return st;
}

void KMonUpdater::start(int64_t now) { m_due = now + kFirstCheckMs; }

void KMonUpdater::tick(int64_t now) {
  // A negative m_due keeps the timer off. The next time counts from now, not from the due time, so
  // a long pause leads to one check, not several: due at 30000 but called at 50000, the next is
  // due at 86450000.
  if (m_due < 0 || now < m_due) return;
  m_due = now + kDailyMs;
  checkStart();
}

void KMonUpdater::checkFromMenu() {
  // Set before the check starts, because a starter that fails is reported within the call. If a
  // check is already running, its result is now shown as the answer to the menu.
  m_fromMenu = true;
  checkStart();
}

void KMonUpdater::checkStart() {
  // One check at a time: m_checking stays set until onResult, so a starter that returned
  // BRERR_NONE must see to it that onResult is called, or no later check begins.
  if (m_checking) return;
  m_checking = true;
  m_started++;
  const brerror_t rc = m_starter == nullptr ? BRERR_NOENT : m_starter(this);
  if (rc != BRERR_NONE) onResult(nullptr, rc);
}

void KMonUpdater::onResult(const char* url, brerror_t failed) {
  m_checking = false;
  // A found address opens the panel for either kind of check. A failure or the lack of an update
  // is shown only when the menu asked, so the timer's checks stay quiet.
  if (failed != BRERR_NONE) {
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "The update check failed: %d (%s)\n", (int)failed, brerror_tostring(failed));
    if (m_fromMenu && m_panel) m_panel("upgrade.titlefailed", "upgrade.failed", nullptr, brerror_tostring(failed));
  } else if (is_web_address(url)) {
    m_url = url;
    if (m_panel) m_panel("upgrade.title", "upgrade.msg", url, nullptr);
  } else if (m_fromMenu && m_panel) {
    m_panel("upgrade.titlenoupgrade", "upgrade.noupgradeavailable", nullptr, nullptr);
  }
  m_fromMenu = false;
}

brerror_t kmonapp__openURL(const char* address) {
  const brerror_t rc = kestruneipc__openBrowser(address);
  // An address refused with BRERR_INVAL brings no notice; other failures show the address so that
  // the user can open it by hand.
  if (rc != BRERR_NONE && rc != BRERR_INVAL && g_kmonapp_notice)
    g_kmonapp_notice(kmonapp__string("browser.none.title").c_str(),
                     format1(kmonapp__string("browser.none"), address).c_str());
  return rc;
}

void kmonapp__perform(kmonmenu_action_e action) {
  switch (action) {
    case KMONMENU_RELOAD:
      if (kmonsuper__post(KMONSUPER_MSG_RELOAD, nullptr) != BRERR_NONE)
        __brlog(kApp, BRLOG_SEVERITY_ERROR, "Unable to reload the drives: the supervisor is not running\n");
      break;
    case KMONMENU_OPEN:
      launch_backup(false);
      break;
    case KMONMENU_WEB:
      open_go_url("/view");
      break;
    case KMONMENU_HELP:
      open_go_url("/view?help=1");
      break;
    case KMONMENU_SETTINGS:
      launch_backup(true);
      break;
    case KMONMENU_UNINSTRUCTIONS:
      // A failure is logged and shown with the address by the call.
      brerror__discard(kmonapp__openURL(kmonapp__string("status.menu.uninstructionstarget").c_str()));
      break;
    case KMONMENU_CHECKUPDATE:
      if (g_kmonupdater) g_kmonupdater->checkFromMenu();
      break;
    case KMONMENU_SHUTDOWN:
      __brlog(kApp, BRLOG_SEVERITY_INFO, "Shutting down...\n");
      quit_backup();
      break;
    default:
      break;
  }
}
