#include "kestruneapp.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "brsocket.h"
#include "kestruneimport.h"
#include "kestruneipc.h"
#include "pfcredstore.h"
#include "pfprefs.h"
#include "qxsvccache.h"
#include "vqbundle.h"
#include "vqlog.h"
#include "vquri.h"
#include "vquser.h"
#include "zvmoncontrol.h"
#include "zvurl.h"

namespace {

const char kApp[] = "APP";
const char kTokenName[] = "valtoken";

// A connected socket to the monitor, its file and listener checked by the
// socket layer; BRSOCKET_INVALID when none answers.
brsocket_t connectMonitor() {
  char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
  if (kestruneipc__monitorSocketPath(path, sizeof(path)) != BRERR_NONE) return BRSOCKET_INVALID;
  if (access(path, F_OK) != 0) return BRSOCKET_INVALID;
  brsockaddr_s addr;
  memset(&addr, 0, sizeof(addr));
  addr.family = BRSOCKET_FAMILY_LOCAL;
  kestruneipc__monitorSocketName(addr.name, sizeof(addr.name));
  brerror_t s = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  if (s < 0) return BRSOCKET_INVALID;
  if (brsocket_connect(s, &addr) != BRERR_NONE) {
    brerror__discard(brsocket_close(s));  // best effort: the failed socket is dropped
    return BRSOCKET_INVALID;
  }
  return s;
}

std::string prefsDomain() { return VQBundle__identifier(); }

}  // namespace

brerror_t KestruneApp__parseArgs(kestruneapp_args_s* out, int argc, const char* const* argv) {
  kestruneapp_args_s a;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--install") == 0) {
      a.install = true;
    } else if (strcmp(argv[i], "-show-preferences") == 0 && i + 1 < argc) {
      a.showPreferences = kestruneipc__isTrue(argv[++i]);
    } else if (strcmp(argv[i], "--import") == 0) {
      a.import = true;
      for (i++; i < argc; i++) {
        std::string url;
        brerror_t rc = kestrunesock__fileURL(&url, argv[i]);
        if (rc == BRERR_NONE) a.importURLs.push_back(url);
        else
          VQLog(kApp, BRLOG_SEVERITY_WARNING, "Not importing '%s': %d (%s)", argv[i], rc, brerror_tostring(rc));
      }
    }
  }
  if (a.import && a.importURLs.empty()) return BRERR_INVAL;
  *out = a;
  return BRERR_NONE;
}

bool KestruneApp__isOwnPage(const std::string& uiDir, const char* uri) {
  if (uri == NULL || strncmp(uri, "file://", 7) != 0 || uiDir.empty()) return false;
  char* real = realpath(uiDir.c_str(), NULL);
  std::string prefix = real ? real : uiDir;
  free(real);
  if (prefix.back() != '/') prefix += '/';
  // WebKit reports addresses percent-encoded, so the path is compared
  // decoded; a literal '?' or '#' in a path comes encoded and cannot end it.
  const char* path = uri + 7;
  const int len = (int)strcspn(path, "?#");
  std::vector<char> decoded((size_t)len + 1);
  if (len == 0 || ZVURL__decodePathn(path, len, decoded.data(), len + 1, "file") <= 0) return false;
  return strncmp(decoded.data(), prefix.c_str(), prefix.size()) == 0 &&
         strstr(decoded.data() + prefix.size(), "..") == NULL && strstr(path + len, "..") == NULL;
}

brerror_t KestruneApp__removeLoginItems() {
  std::string dir;
  const char* cfg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  if (cfg && cfg[0] == '/') dir = std::string(cfg) + "/autostart";
  else if (home && *home) dir = std::string(home) + "/.config/autostart";
  else return BRERR_NOENT;
  brerror_t first = BRERR_NONE;
  for (const char* id : {KESTRUNEAPP_REMOTEACCESS_ID, KESTRUNEAPP_MONITOR_ID}) {
    std::string path = dir + "/" + id + ".desktop";
    if (unlink(path.c_str()) == 0) {
      VQLog(kApp, BRLOG_SEVERITY_INFO, "Login item removed: %s", path.c_str());
    } else if (errno != ENOENT) {
      brerror_t rc = brposix__maperrno(errno);
      VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't remove the login item %s: %d (%s)", path.c_str(), rc,
            brerror_tostring(rc));
      if (first == BRERR_NONE) first = rc;
    }
  }
  return first;
}

KestruneAppDelegate::KestruneAppDelegate(KestruneAppShell* shell, KestruneAppTimers* timers, std::string monitorPath)
    : m_shell(shell), m_timers(timers), m_monitorPath(std::move(monitorPath)), m_alive(std::make_shared<bool>(true)) {}

void KestruneAppDelegate::setShouldShowPreferences(bool on) {
  m_showPrefs = on;
  VQLog(kApp, BRLOG_SEVERITY_INFO, "KestruneAppDelegate: Should show preferences %d", on ? 1 : 0);
}

KestruneAppDelegate::~KestruneAppDelegate() { *m_alive = false; }

bool KestruneAppDelegate::monitorAnswers() {
  brsocket_t s = connectMonitor();
  if (s == BRSOCKET_INVALID) return false;
  brerror__discard(brsocket_close(s));  // best effort: the probe only needed the connect
  return true;
}

// --- start and views -------------------------------------------------------------

void KestruneAppDelegate::didFinishLaunching() {
  migrateOldToken();
  brerror_t rc = qxsvccache__init(NULL, QXSVCCACHE_FLAG_THREAD);
  if (rc != BRERR_NONE)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't start the service cache: %d (%s)", rc, brerror_tostring(rc));
  VQLog(kApp, BRLOG_SEVERITY_INFO, "Registering child bundles...");
  isChildRunning(KESTRUNEAPP_MONITOR_ID);
  scheduleWatch();
  doLoginDisplay();
}

void KestruneAppDelegate::scheduleWatch() {
  std::shared_ptr<bool> alive = m_alive;
  m_timers->after(KESTRUNEAPP_WATCH_MS, [this, alive] {
    if (*alive) watchMonitor();
  });
}

// A monitor that died takes its drives with it: a new one is started and
// given the session, as at sign-in.  A start still under way is given its
// time before another is tried.
void KestruneAppDelegate::watchMonitor() {
  if (m_terminating) return;
  if (!monitorAnswers() && (m_lastLaunch < 0 || m_timers->nowMs() - m_lastLaunch >= KESTRUNEAPP_WATCH_GRACE_MS)) {
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "The monitor does not answer: starting it again");
    if (startChildInternal() && m_script && m_script->user()) handOverSession(m_script->user()->valtoken());
  }
  scheduleWatch();
}

// Earlier versions kept the token in a plain preference file; it moves to
// the credential store, and the preference goes once the store holds it.
void KestruneAppDelegate::migrateOldToken() {
  std::string old;
  if (pfprefs__copyValue(prefsDomain().c_str(), kTokenName, PFPREFS_SCOPE_USER, &old) != BRERR_NONE || old.empty())
    return;
  brerror_t rc = pfcredstore__setItem(prefsDomain().c_str(), kTokenName, old.c_str());
  if (rc == BRERR_NONE) rc = pfprefs__setValue(prefsDomain().c_str(), kTokenName, NULL, PFPREFS_SCOPE_USER);
  if (rc != BRERR_NONE)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't move the old session preference: %d (%s)", rc, brerror_tostring(rc));
}

void KestruneAppDelegate::doLoginDisplay() {
  std::string token;
  brerror_t rc = pfcredstore__copyItem(prefsDomain().c_str(), kTokenName, &token);
  // A store refused as unsafe (another owner, open to others) is worth a
  // line: the user is asked to sign in again and should learn why.
  if (rc != BRERR_NONE && rc != BRERR_NOENT)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't read the stored session: %d (%s)", rc, brerror_tostring(rc));
  VQUser* user = NULL;
  if (rc == BRERR_NONE && !token.empty() && VQUser__newWithValtoken(&user, token.c_str(), 0) == BRERR_NONE) {
    if (m_script) m_script->setUser(user);
    user->dnref();
    displayLoginUI(true, m_dontShowFirstTime);
    return;
  }
  m_dontShowFirstTime = false;
  displayLoginUI(false, false);
}

void KestruneAppDelegate::displayLoginUI(bool verify, bool hidden) {
  m_inMainUI = false;
  m_verifying = verify;
  VQLog(kApp, BRLOG_SEVERITY_INFO, "Showing Login URL (verify %d)", verify ? 1 : 0);
  m_shell->showSignin(verify, hidden);
}

void KestruneAppDelegate::displayMainUI(bool hidden) {
  bool load = !m_inMainUI;
  m_inMainUI = true;
  m_verifying = false;
  m_shell->showMain(hidden, load);
  if (m_showPrefs) {
    m_showPrefs = false;
    showPreferences(NULL);
  }
}

void KestruneAppDelegate::showPreferences(const char* pane) {
  if (pane && strcmp(pane, "hide") == 0) {
    m_shell->hidePrefs();
    return;
  }
  if (m_script == NULL || m_script->user() == NULL) {
    displayLoginUI(false, false);
    return;
  }
  if (m_inMainUI) m_shell->showPrefs(pane);
}

bool KestruneAppDelegate::validateMenuItem(kestruneapp_menuitem_e item) const {
  return item != KESTRUNEAPP_MENU_SETTINGS || m_inMainUI;
}

void KestruneAppDelegate::showKestruneHelp() {
  VQUser* user = m_script ? m_script->user() : NULL;
  std::string url = KESTRUNEAPP_SUPPORT_URL;
  if (user) {
    VQValue help = user->getHelpURL();
    if (help.kind() == VQValue::TEXT) url = help.asText();
    else VQLog(kApp, BRLOG_SEVERITY_NOTICE, "The service gave no help address; showing the support page");
  }
  m_shell->openBrowser(url.c_str());
}

void KestruneAppDelegate::handleReopen() {
  if (m_inMainUI) {
    displayMainUI(false);
  } else if (m_verifying) {
    // A start with a stored session is still asking the service about it
    // in the hidden window: the user asked to see the program, so the check
    // goes on in sight and the main page it leads to shows (a plain
    // sign-in page here would drop a session that is still good).
    m_dontShowFirstTime = false;
    displayLoginUI(true, false);
  } else {
    displayLoginUI(false, false);
  }
}

void KestruneAppDelegate::handleRequest(const kestrunesock_request_s& req) {
  switch (req.verb) {
    case KESTRUNESOCK_REOPEN:
      handleReopen();
      break;
    case KESTRUNESOCK_SHOWPREFERENCES:
      showPreferences(NULL);
      break;
    case KESTRUNESOCK_QUIT:
      requestQuit();
      break;
    case KESTRUNESOCK_IMPORT:
      importFromService(req.urls);
      break;
  }
}

// --- sign-in and sign-out -----------------------------------------------------------

bool KestruneAppDelegate::loginUser(const char* token) {
  VQUser* user = NULL;
  bool ok = token != NULL && *token != '\0' && VQUser__newWithValtoken(&user, token, 0) == BRERR_NONE;
  if (ok) {
    brerror_t rc = pfcredstore__setItem(prefsDomain().c_str(), kTokenName, token);
    if (rc != BRERR_NONE)
      VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't store the session: %d (%s)", rc, brerror_tostring(rc));
    setUser(user);
    user->dnref();
    displayMainUI(m_dontShowFirstTime);
  }
  m_dontShowFirstTime = false;
  return ok;
}

void KestruneAppDelegate::setUser(VQUser* user) {
  brerror_t rc = qxsvccache__init(user->valtoken(), 0);
  if (rc != BRERR_NONE)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "The service cache did not take the session: %d (%s)", rc,
          brerror_tostring(rc));
  if (m_script) m_script->setUser(user);
  if (m_import) m_import->notifyUserChange(user);
  // The ask starts a monitor that does not answer (at most once per
  // 0.2 s), so one always runs or is on its way: the tries below wait for
  // it to answer.
  isChildRunning(KESTRUNEAPP_MONITOR_ID);
  handOverSession(user->valtoken());
}

// The tries of an older hand-over end; this one starts at once.
void KestruneAppDelegate::handOverSession(const std::string& token) {
  uint64_t generation = ++m_loginGeneration;
  m_retryDelay = KESTRUNEAPP_RETRY_FIRST_MS;
  std::shared_ptr<bool> alive = m_alive;
  m_timers->after(0, [this, alive, generation, token] {
    if (*alive) tryZVMonLogin(generation, token);
  });
}

// The monitor takes the token once it answers; until then the tries are
// spaced out, and a sign-out or a newer sign-in ends them.
void KestruneAppDelegate::tryZVMonLogin(uint64_t generation, std::string token) {
  if (generation != m_loginGeneration) return;
  int rc = ZVMonControl::sharedControl()->setLoggedInUser(token.c_str());
  if (rc == 0) {
    VQLog(kApp, BRLOG_SEVERITY_INFO, "The monitor took the sign-in");
    return;
  }
  int64_t delay = m_retryDelay;
  m_retryDelay = delay * 2 > KESTRUNEAPP_RETRY_MAX_MS ? KESTRUNEAPP_RETRY_MAX_MS : delay * 2;
  VQLog(kApp, BRLOG_SEVERITY_NOTICE, "The monitor did not take the sign-in (%d (%s)), next try in %lld ms", rc,
        brerror_tostring(rc), (long long)delay);
  std::shared_ptr<bool> alive = m_alive;
  m_timers->after(delay, [this, alive, generation, token] {
    if (*alive) tryZVMonLogin(generation, token);
  });
}

void KestruneAppDelegate::logoutUser() {
  ++m_loginGeneration;
  brerror_t rc = qxsvccache__flush();
  if (rc != BRERR_NONE)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't flush the service cache: %d (%s)", rc, brerror_tostring(rc));
  rc = pfcredstore__deleteItem(prefsDomain().c_str(), kTokenName);
  if (rc != BRERR_NONE)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't remove the stored session: %d (%s)", rc, brerror_tostring(rc));
  rc = pfprefs__setValue(prefsDomain().c_str(), kTokenName, NULL, PFPREFS_SCOPE_USER);
  if (rc != BRERR_NONE && rc != BRERR_NOENT)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't remove the old session preference: %d (%s)", rc, brerror_tostring(rc));
  if (m_script) m_script->setUser(NULL);
  if (m_import) m_import->notifyUserChange(NULL);
  if (isChildRunning(KESTRUNEAPP_MONITOR_ID)) {
    int mrc = ZVMonControl::sharedControl()->setLoggedInUser(NULL);
    if (mrc != 0)
      VQLog(kApp, BRLOG_SEVERITY_NOTICE, "The monitor was not told of the sign-out: %d (%s)", mrc,
            brerror_tostring(mrc));
  }
  doLoginDisplay();
}

// --- the monitor ------------------------------------------------------------------

bool KestruneAppDelegate::isChildRunning(const char* bundleid) {
  if (bundleid == NULL || strcmp(bundleid, KESTRUNEAPP_MONITOR_ID) != 0) return false;
  if (monitorAnswers()) {
    VQLog(kApp, BRLOG_SEVERITY_DEBUG3, "  -- RUNNING %s", bundleid);
    return true;
  }
  // The monitor's record says "always launch".
  return startChildInternal();
}

bool KestruneAppDelegate::startChildInternal() {
  if (m_terminating) {
    VQLog(kApp, BRLOG_SEVERITY_INFO, "  -- NOT STARTING %s: quitting", m_monitorPath.c_str());
    return false;
  }
  int64_t now = m_timers->nowMs();
  if (m_lastLaunch >= 0 && now - m_lastLaunch < KESTRUNEAPP_RESTART_MS) {
    VQLog(kApp, BRLOG_SEVERITY_INFO, "  -- PRIORLY STARTED %s @ %lld", m_monitorPath.c_str(), (long long)m_lastLaunch);
    return false;
  }
  VQLog(kApp, BRLOG_SEVERITY_INFO, "  -- STARTING %s", m_monitorPath.c_str());
  const char* argv[] = {m_monitorPath.c_str(), NULL};
  // Whether the start works is seen at the next ask: the socket answers.
  if (kestruneipc__spawnDetached(argv) != BRERR_NONE) VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't start %s", m_monitorPath.c_str());
  m_lastLaunch = now;
  return true;
}

bool KestruneAppDelegate::startChild(const char* bundleid, bool onLogin) {
  if (bundleid == NULL || strcmp(bundleid, KESTRUNEAPP_MONITOR_ID) != 0) return false;
  if (monitorAnswers()) return true;
  brerror_t rc = pfprefs__setValue(prefsDomain().c_str(), bundleid, "1", PFPREFS_SCOPE_USER);
  if (rc != BRERR_NONE)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't note the wanted child %s: %d (%s)", bundleid, rc, brerror_tostring(rc));
  if (!onLogin) return startChildInternal();
  m_lastLaunch = m_timers->nowMs();
  return true;
}

bool KestruneAppDelegate::stopChild(const char* bundleid) {
  if (bundleid == NULL || strcmp(bundleid, KESTRUNEAPP_MONITOR_ID) != 0) return false;
  brsocket_t s = connectMonitor();
  if (s == BRSOCKET_INVALID) return false;
  // The listener's process is the monitor: the socket layer checked it runs
  // as this user (or root, which refuses the signal below).
  int32_t pid = 0;
  brerror_t rc = brsocket_getpeerpid(s, &pid);
  brerror__discard(brsocket_close(s));  // best effort: the peer's pid is already read
  if (rc != BRERR_NONE || pid <= 0 || pid == getpid()) return false;
  VQLog(kApp, BRLOG_SEVERITY_INFO, "  -- STOPPING KestruneMonitor: pid %d", (int)pid);
  if (kill((pid_t)pid, SIGTERM) != 0) {
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't stop the monitor: %s", strerror(errno));
    return false;
  }
  return true;
}

// --- imports ----------------------------------------------------------------------

void KestruneAppDelegate::importFromService(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  if (m_inMainUI) {
    VQLog(kApp, BRLOG_SEVERITY_INFO, "Service Import:");
    performImportNow(urls);
    return;
  }
  VQLog(kApp, BRLOG_SEVERITY_INFO, "Queueing service import for later...");
  m_pending.push_back(urls);
}

void KestruneAppDelegate::notifyUIReady() {
  // Only the main page shows a folder to import into.
  if (!m_inMainUI || m_pending.empty()) return;
  VQLog(kApp, BRLOG_SEVERITY_INFO, "Performing Pending Service Imports:");
  // Each list runs once: a later readiness report finds nothing.
  std::vector<std::vector<std::string>> lists;
  lists.swap(m_pending);
  for (size_t i = 0; i < lists.size(); i++) {
    VQLog(kApp, BRLOG_SEVERITY_INFO, "%d: Service Import:", (int)i);
    performImportNow(lists[i]);
  }
}

void KestruneAppDelegate::performImportNow(const std::vector<std::string>& urls) {
  for (const std::string& u : urls) VQLog(kApp, BRLOG_SEVERITY_INFO, "    - %s", u.c_str());
  std::shared_ptr<bool> alive = m_alive;
  m_shell->evaluateInMain("XQX.getCurURI()", [this, alive, urls](const char* text) {
    if (!*alive || m_import == NULL) return;
    VQURI* dest = NULL;
    if (text != NULL && VQURI__newFromString(&dest, text) != BRERR_NONE) dest = NULL;
    KestruneTask* task = NULL;
    brerror_t rc = m_import->queueImportTaskForURLs(&task, urls, dest);
    if (dest) dest->dnref();
    if (rc != BRERR_NONE) {
      VQLog(kApp, BRLOG_SEVERITY_NOTICE, "Service import not queued: %d (%s)", rc, brerror_tostring(rc));
      return;
    }
    task->dnref();
    m_shell->evaluateInMain("XQX.selectpane('qximport')", nullptr);
  });
}

// --- quit --------------------------------------------------------------------------

bool KestruneAppDelegate::requestQuit() {
  bool now = m_quitWithoutWarning;
  if (now) VQLog(kApp, BRLOG_SEVERITY_INFO, "  -- applicationShouldTerminate() returning NSTerminateNow");
  else now = m_shell->askQuit();
  if (now) m_shell->terminate();
  return now;
}

void KestruneAppDelegate::willTerminate() {
  m_terminating = true;
  m_shell->blankMain();
  if (m_import) m_import->shutdownNow();
  if (m_script) m_script->setUser(NULL);
  brerror_t rc = qxsvccache__shutdown();
  if (rc != BRERR_NONE)
    VQLog(kApp, BRLOG_SEVERITY_WARNING, "Can't end the service cache: %d (%s)", rc, brerror_tostring(rc));
  stopChild(KESTRUNEAPP_MONITOR_ID);
}
