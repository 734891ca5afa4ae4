// The application's delegate without a display: a recording shell stands in
// for the windows and a clock the test drives for time.  The monitor is the
// real program, started by the delegate over a stub drive, the service the
// emulated one, the credential store the real private file.
#include "kestruneapp.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brthread.h"
#include "kestrunefsdrive.h"
#include "kestruneimport.h"
#include "kestruneipc.h"
#include "logcapture.h"
#include "pfcredstore.h"
#include "pfprefs.h"
#include "qxclienttaskqueue.h"
#include "qximportfixtures.h"
#include "qxsvccache.h"
#include "tcpharness.h"
#include "testsupport.h"
#include "vqbundle.h"
#include "vqtestenv.h"
#include "vquser.h"
#include "testpaths.h"

namespace {

const std::string kMonitor = testpaths__binaryDir() + "/KestruneMonitor";

// The windows, as a list of what was asked of them.
class FakeShell : public KestruneAppShell {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::vector<std::string> browsed;  // what the browser was asked to open
  std::string curURI;  // what the main page answers "XQX.getCurURI()"
  bool quitAnswer = false;
  int asked = 0;
  bool terminated = false;

  void showSignin(bool verify, bool hidden) override {
    calls.push_back(std::string("signin") + (verify ? " verify" : "") + (hidden ? " hidden" : ""));
  }
  void showMain(bool hidden, bool load) override {
    calls.push_back(std::string("main") + (hidden ? " hidden" : "") + (load ? " load" : ""));
  }
  void showPrefs(const char* pane) override { calls.push_back(std::string("prefs ") + (pane ? pane : "-")); }
  void hidePrefs() override { calls.push_back("hideprefs"); }
  void blankMain() override { calls.push_back("blank"); }
  void evaluateInMain(const char* script, std::function<void(const char*)> done) override {
    scripts.push_back(script);
    if (done) done(curURI.empty() ? nullptr : curURI.c_str());
  }
  void openBrowser(const char* url) override { browsed.push_back(url); }
  bool askQuit() override {
    asked++;
    return quitAnswer;
  }
  void terminate() override { terminated = true; }
  std::string last() const { return calls.empty() ? "" : calls.back(); }
};

// Timers that run only when the test moves the clock.
class FakeTimers : public KestruneAppTimers {
 public:
  int64_t now = 1000000;
  std::vector<int64_t> delays;  // every delay asked for, in order

  int64_t nowMs() override { return now; }
  void after(int64_t ms, std::function<void()> fn) override {
    delays.push_back(ms);
    due_.emplace(std::make_pair(now + ms, serial_++), std::move(fn));
  }
  // Moves the clock by ms, running what falls due in order.
  void advance(int64_t ms) {
    int64_t end = now + ms;
    while (!due_.empty() && due_.begin()->first.first <= end) {
      auto it = due_.begin();
      now = it->first.first;
      std::function<void()> fn = std::move(it->second);
      due_.erase(it);
      fn();
    }
    now = end;
  }

 private:
  uint64_t serial_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> due_;
};

// The process listening on the socket file path, as the kernel tells it;
// -1 when none.
pid_t listenerOf(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  ucred cred{};
  socklen_t len = sizeof cred;
  pid_t pid = -1;
  if (connect(s, (sockaddr*)&un, sizeof un) == 0 && getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  close(s);
  return pid;
}

pid_t monitorPid() {
  char path[108];
  return kestruneipc__monitorSocketPath(path, sizeof(path)) == BRERR_NONE ? listenerOf(path) : -1;
}

int linesWith(LogCapture& log, const std::string& needle) {
  int n = 0;
  for (auto& l : log.lines())
    if (l.text.find(needle) != std::string::npos) n++;
  return n;
}

TEST(KestruneAppArgs, CommandLines) {
  ScratchFolder dir("kappargs", true);
  ASSERT_TRUE(dir.touch("a.jpg"));
  ASSERT_TRUE(dir.touch("b c.jpg"));
  const std::string a = dir.at("a.jpg"), b = dir.at("b c.jpg"), gone = dir.at("gone.jpg");
  struct {
    std::vector<std::string> argv;
    brerror_t rc;
    bool install, prefs, import;
    std::vector<std::string> urls;
  } cases[] = {
      {{}, BRERR_NONE, false, false, false, {}},
      {{"--install"}, BRERR_NONE, true, false, false, {}},
      {{"-show-preferences", "1"}, BRERR_NONE, false, true, false, {}},
      {{"-show-preferences", "NO"}, BRERR_NONE, false, false, false, {}},
      {{"-show-preferences"}, BRERR_NONE, false, false, false, {}},
      {{"--import", a, b}, BRERR_NONE, false, false, true, {"file://" + a, "file://" + dir.at("b%20c.jpg")}},
      // Everything after --import is a file, "--install" included.
      {{"--install", "--import", a, "--install"}, BRERR_NONE, true, false, true, {"file://" + a}},
      {{"--import", gone, a}, BRERR_NONE, false, false, true, {"file://" + a}},
      {{"--import"}, BRERR_INVAL, false, false, false, {}},
      {{"--import", gone}, BRERR_INVAL, false, false, false, {}},
  };
  for (auto& c : cases) {
    std::vector<const char*> argv = {"KestruneBackup"};
    std::string line;
    for (auto& s : c.argv) {
      argv.push_back(s.c_str());
      line += s + " ";
    }
    kestruneapp_args_s out;
    out.install = true;  // untouched on failure
    ASSERT_EQ(KestruneApp__parseArgs(&out, (int)argv.size(), argv.data()), c.rc) << line;
    if (c.rc != BRERR_NONE) {
      EXPECT_TRUE(out.install) << line;
      continue;
    }
    EXPECT_EQ(out.install, c.install) << line;
    EXPECT_EQ(out.showPreferences, c.prefs) << line;
    EXPECT_EQ(out.import, c.import) << line;
    EXPECT_EQ(out.importURLs, c.urls) << line;
  }
}

// Which addresses count as the program's own pages.  The folder is given
// through a link, as an installation may name it; the views report real
// paths.
TEST(KestruneAppPages, OnlyPagesOfTheResourceFolderAreOwn) {
  ScratchFolder dir("kapppages", true);
  ASSERT_EQ(mkdir(dir.at("ui").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.at("ui-other").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.at("ui").c_str(), dir.at("link").c_str()), 0);
  char* realDir = realpath(dir.at("ui").c_str(), nullptr);
  ASSERT_NE(realDir, nullptr);
  const std::string ui = std::string("file://") + realDir;
  free(realDir);
  struct Case {
    std::string uri;
    bool own;
  } cases[] = {
      {ui + "/browser.html", true},
      {ui + "/signin.html?verify=1", true},
      {ui + "/preferences.html#drive", true},
      {ui + "/fr/browser.html", true},
      {ui + "/", true},
      {ui, false},
      {ui + "-other/browser.html", false},
      {ui + "/../ui-other/browser.html", false},
      {ui + "/fr/../../secret.html", false},
      {"file:///etc/passwd", false},
      {"file://" + dir.at("link") + "/browser.html", false},
      {"http://127.0.0.1/" + ui.substr(7) + "/browser.html", false},
      {"https://www.kestrune.com/", false},
      {"data:text/html,<script>xqx.getValtoken()</script>", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"", false},
  };
  for (const std::string& folder : {dir.at("ui"), dir.at("link"), dir.at("ui") + "/"}) {
    for (auto& c : cases) EXPECT_EQ(KestruneApp__isOwnPage(folder, c.uri.c_str()), c.own) << folder << " " << c.uri;
    EXPECT_FALSE(KestruneApp__isOwnPage(folder, nullptr));
  }
  EXPECT_FALSE(KestruneApp__isOwnPage("", (ui + "/browser.html").c_str()));

  // WebKit reports a folder whose path needs escapes percent-encoded.
  ASSERT_EQ(mkdir(dir.at("res dir #1").c_str(), 0700), 0);
  const std::string res = ui.substr(0, ui.rfind('/')) + "/res%20dir%20%231";
  Case encoded[] = {
      {res + "/browser.html", true},
      {res + "/signin.html?verify=1#top", true},
      {res + "/caf%C3%A9.html", true},
      {res + "/%2e%2e/ui/browser.html", false},
      {res + "/browser.html%00.txt", false},
      {res + "/browser.html?next=../../etc", false},
      {ui.substr(0, ui.rfind('/')) + "/res dir #1/browser.html", false},
  };
  for (auto& c : encoded) EXPECT_EQ(KestruneApp__isOwnPage(dir.at("res dir #1"), c.uri.c_str()), c.own) << c.uri;
}

TEST(KestruneAppArgs, InstallRemovesTheTwoAutostartEntriesOnly) {
  ScratchFolder home("kappinstall");
  EnvScope h("HOME", home.path().c_str());
  for (const char* cfg : {(const char*)nullptr, "xdg"}) {
    std::string base = cfg ? home.at(cfg) : home.at(".config");
    EnvScope x("XDG_CONFIG_HOME", cfg ? base.c_str() : nullptr);
    ASSERT_EQ(system(("mkdir -p '" + base + "/autostart'").c_str()), 0);
    const std::string dir = base + "/autostart/";
    ASSERT_TRUE(home.touch((cfg ? std::string(cfg) : ".config") + "/autostart/com.kestrune.KestruneMonitor.desktop"));
    ASSERT_TRUE(home.touch((cfg ? std::string(cfg) : ".config") + "/autostart/com.kestrune.KestruneRemoteAccess.desktop"));
    ASSERT_TRUE(home.touch((cfg ? std::string(cfg) : ".config") + "/autostart/other.desktop"));
    EXPECT_EQ(KestruneApp__removeLoginItems(), BRERR_NONE);
    EXPECT_NE(access((dir + "com.kestrune.KestruneMonitor.desktop").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "com.kestrune.KestruneRemoteAccess.desktop").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "other.desktop").c_str(), F_OK), 0);
    // Nothing left to remove is no failure.
    EXPECT_EQ(KestruneApp__removeLoginItems(), BRERR_NONE);
  }
}

// A private home, runtime folder and socket names; the service URLs point
// at an address where nothing listens unless a test gives the emulator.
class KestruneAppBase {
 protected:
  KestruneAppBase()
      : run_("kapprun"),
        runEnv_("XDG_RUNTIME_DIR", run_.path().c_str()),
        monEnv_("KESTRUNE_MONITOR_SOCKET", ("mon." + std::to_string(getpid())).c_str()),
        appEnv_("KESTRUNE_APP_SOCKET", ("app." + std::to_string(getpid())).c_str()),
        busEnv_("DBUS_SESSION_BUS_ADDRESS", nullptr),
        displayEnv_("DISPLAY", nullptr) {}

  std::string token(const char* domain) {
    std::string t;
    return pfcredstore__copyItem(domain, "valtoken", &t) == BRERR_NONE ? t : "";
  }
  static std::string cacheToken() {
    IZVStr* s = qxsvccache__getOwnerCredentials();
    std::string t = s ? s->getString() : "";
    if (s) s->dnref();
    return t;
  }

  VQTestEnv env_;
  ScratchFolder run_;
  EnvScope runEnv_, monEnv_, appEnv_, busEnv_, displayEnv_;
  FakeShell shell_;
  FakeTimers timers_;
};

class KestruneAppViews : public KestruneAppBase, public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.useService("http://127.0.0.1:1/svc/api"));
    env_.start();
  }
  void TearDown() override { EXPECT_EQ(qxsvccache__flush(), BRERR_NONE); }
};

// The monitor path is a program that never answers, so every ask for the
// monitor is a start; the service is unreachable.
TEST_F(KestruneAppViews, ViewsFollowTheSessionAndRequests) {
  KestruneAppDelegate d(&shell_, &timers_, "/bin/true");
  KestruneScript script(nullptr, &d, nullptr, nullptr);
  d.setScript(&script);
  d.setShouldShowPreferences(true);
  d.didFinishLaunching();
  EXPECT_EQ(shell_.last(), "signin");
  // The menu: no settings before sign-in; help goes to the support page.
  EXPECT_FALSE(d.validateMenuItem(KESTRUNEAPP_MENU_SETTINGS));
  EXPECT_TRUE(d.validateMenuItem(KESTRUNEAPP_MENU_HELP));
  EXPECT_TRUE(d.validateMenuItem(KESTRUNEAPP_MENU_QUIT));
  d.showKestruneHelp();
  EXPECT_EQ(shell_.browsed, std::vector<std::string>{KESTRUNEAPP_SUPPORT_URL});

  // Without a sign-in: the settings and a reopen show the sign-in page.
  d.handleRequest({KESTRUNESOCK_SHOWPREFERENCES, {}});
  EXPECT_EQ(shell_.last(), "signin");
  d.handleReopen();
  EXPECT_EQ(shell_.last(), "signin");

  // Sign-in: the main page, then once the settings that were asked for.
  ASSERT_TRUE(d.loginUser("tok-1"));
  EXPECT_TRUE(d.inMainUI());
  std::vector<std::string> want = {"signin", "signin", "signin", "main load", "prefs -"};
  EXPECT_EQ(shell_.calls, want);
  d.handleReopen();
  EXPECT_EQ(shell_.last(), "main");
  struct {
    const char* pane;
    const char* call;
  } panes[] = {{"drive", "prefs drive"}, {nullptr, "prefs -"}, {"hide", "hideprefs"}};
  for (auto& p : panes) {
    d.showPreferences(p.pane);
    EXPECT_EQ(shell_.last(), p.call);
  }
  d.handleRequest({KESTRUNESOCK_SHOWPREFERENCES, {}});
  EXPECT_EQ(shell_.last(), "prefs -");
  EXPECT_TRUE(d.validateMenuItem(KESTRUNEAPP_MENU_SETTINGS));
  d.showKestrunePreferences();
  EXPECT_EQ(shell_.last(), "prefs -");
  // Signed in, but the service gives no help address: the support page.
  d.showKestruneHelp();
  EXPECT_EQ(shell_.browsed.back(), KESTRUNEAPP_SUPPORT_URL);

  EXPECT_FALSE(d.loginUser(nullptr));
  EXPECT_FALSE(d.loginUser(""));
  d.logoutUser();
  EXPECT_FALSE(d.inMainUI());
  EXPECT_EQ(shell_.last(), "signin");
  EXPECT_EQ(script.user(), nullptr);
  EXPECT_FALSE(d.validateMenuItem(KESTRUNEAPP_MENU_SETTINGS));
}

// A stored session in a file open to others is not used, and the refusal
// is logged rather than passed over as "nobody signed in".
TEST_F(KestruneAppViews, AStoredSessionOpenToOthersIsRefusedAndLogged) {
  const std::string mine = VQBundle__identifier();
  ASSERT_EQ(pfcredstore__setItem(mine.c_str(), "valtoken", "tok-open"), BRERR_NONE);
  std::string file;
  ASSERT_EQ(pfcredstore__filePath(mine.c_str(), &file), BRERR_NONE);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  LogCapture log;
  KestruneAppDelegate d(&shell_, &timers_, "/bin/true");
  d.didFinishLaunching();
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"signin"});
  EXPECT_EQ(linesWith(log, "Can't read the stored session: " + std::to_string(BRERR_NOTAUTH)), 1);
}

// A second start (or the tray's Open) while a start with a stored session
// still checks it in the hidden window: the check goes on in sight and the
// main page it leads to shows, instead of a bare sign-in page that drops
// the session and a main page that stays hidden.
TEST_F(KestruneAppViews, AReopenDuringTheHiddenSessionCheckShowsTheMainPage) {
  ASSERT_EQ(pfcredstore__setItem(VQBundle__identifier().c_str(), "valtoken", "tok-stored"), BRERR_NONE);
  KestruneAppDelegate d(&shell_, &timers_, "/bin/true");
  KestruneScript script(nullptr, &d, nullptr, nullptr);
  d.setScript(&script);
  d.didFinishLaunching();
  EXPECT_EQ(shell_.last(), "signin verify hidden");
  d.handleReopen();
  EXPECT_EQ(shell_.last(), "signin verify");
  ASSERT_TRUE(d.loginUser("tok-stored"));
  EXPECT_EQ(shell_.last(), "main load");
}

// The quit asks unless the system powers off; the socket's "quit" is the
// same question.
TEST_F(KestruneAppViews, QuitAsksUnlessPoweringOff) {
  struct {
    bool powerOff, answer;
    bool quits;
    int asked;
  } cases[] = {{false, false, false, 1}, {false, true, true, 1}, {true, false, true, 0}};
  for (auto& c : cases) {
    FakeShell shell;
    shell.quitAnswer = c.answer;
    KestruneAppDelegate d(&shell, &timers_, "/bin/true");
    if (c.powerOff) d.powerOff();
    d.handleRequest({KESTRUNESOCK_QUIT, {}});
    EXPECT_EQ(shell.terminated, c.quits) << c.powerOff << c.answer;
    EXPECT_EQ(shell.asked, c.asked) << c.powerOff << c.answer;
  }
}

// Two asks for a stopped monitor within 0.2 s start it once; the monitor
// inherits no descriptor of the application (a dup'd one, which is not
// close-on-exec, stands for any).  Once the application quits (and has
// stopped the monitor), a page's late ask starts none.
TEST_F(KestruneAppViews, AStoppedMonitorIsStartedAtMostOncePerFifthOfASecondWithNothingInherited) {
  std::string mark = run_.at("started");
  int leak = dup(2);
  ASSERT_GT(leak, 2);
  std::string stub = run_.at("monitor.sh");
  std::ofstream(stub) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << leak << " ]; then echo inherited; else echo x; fi >> '" << mark
                      << "'\n";
  chmod(stub.c_str(), 0755);
  KestruneAppDelegate d(&shell_, &timers_, stub);
  EXPECT_TRUE(d.isChildRunning(KESTRUNEAPP_MONITOR_ID));
  timers_.advance(199);
  EXPECT_FALSE(d.isChildRunning(KESTRUNEAPP_MONITOR_ID));
  timers_.advance(1);
  EXPECT_TRUE(d.isChildRunning(KESTRUNEAPP_MONITOR_ID));
  EXPECT_FALSE(d.isChildRunning(KESTRUNEAPP_REMOTEACCESS_ID));
  EXPECT_TRUE(eventually([&] { return read_whole_file(mark) == "x\nx\n"; }, 10000)) << read_whole_file(mark);
  close(leak);
  d.willTerminate();
  timers_.advance(1000);
  EXPECT_FALSE(d.isChildRunning(KESTRUNEAPP_MONITOR_ID));
}

// The monitor never answers: the sign-in is offered again at growing
// intervals, a newer sign-in replaces the older tries, a sign-out ends them.
TEST_F(KestruneAppViews, AnUnreachableMonitorGetsSpacedTriesUntilSignOut) {
  LogCapture log;
  KestruneAppDelegate d(&shell_, &timers_, "/bin/true");
  const std::string retry = "The monitor did not take the sign-in";
  ASSERT_TRUE(d.loginUser("tok-a"));
  timers_.advance(3 * 60 * 1000);
  std::vector<int64_t> want = {0, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
  ASSERT_GE(timers_.delays.size(), want.size());
  EXPECT_EQ(std::vector<int64_t>(timers_.delays.begin(), timers_.delays.begin() + want.size()), want);
  int tries = linesWith(log, retry);
  EXPECT_EQ(tries, (int)timers_.delays.size() - 1);
  EXPECT_EQ(linesWith(log, "FAILED RPC: 'loginUser'"), tries);

  // A newer sign-in: its own tries from 0.5 s again, the old ones end.
  timers_.delays.clear();
  ASSERT_TRUE(d.loginUser("tok-b"));
  timers_.advance(2000);
  EXPECT_EQ(timers_.delays, (std::vector<int64_t>{0, 500, 1000, 2000}));

  log.clear();
  d.logoutUser();
  timers_.advance(10 * 60 * 1000);
  EXPECT_EQ(linesWith(log, retry), 0);
  // The sign-out itself is told once; its failure is not retried.
  EXPECT_EQ(linesWith(log, "FAILED RPC: 'loginUser'"), 1);
}

// The real monitor and service.
class KestruneAppService : public KestruneAppBase, public UploadSuite<KestruneAppService> {
 protected:
  void SetUp() override {
    UploadSuite<KestruneAppService>::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(env_.useService(svc_->apiURL()));
    setServiceURL("");  // the start-up reads both URLs from the preferences
    env_.start();
    std::string stub = run_.at("drive.sh");
    std::ofstream(stub) << "#!/bin/sh\ncat <&3 >/dev/null\nexec sleep 600\n";
    chmod(stub.c_str(), 0755);
    ASSERT_EQ(mkdir(run_.at("mnt").c_str(), 0700), 0);
    const pfprefs_scope_e scope = geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER;
    const std::pair<const char*, std::string> prefs[] = {
        {"svcurl", svc_->apiURL()}, {"svcurlsecure", svc_->apiURL()}, {"drivepath", stub}, {"mountbase", run_.at("mnt")}};
    for (auto& p : prefs)
      ASSERT_EQ(pfprefs__setValue(KESTRUNEAPP_MONITOR_ID, p.first, p.second.c_str(), scope), BRERR_NONE);
    ASSERT_EQ(KestruneImport__new(&import_, QXCLIENTTASKQUEUE_NO_PERSIST), BRERR_NONE);
  }
  void TearDown() override {
    pid_t pid = monitorPid();
    if (pid > 0) kill(pid, SIGKILL);
    if (import_) {
      import_->shutdownNow();
      import_->dnref();
    }
    UploadSuite<KestruneAppService>::TearDown();
  }
  KestruneImport* import_ = nullptr;
};

TEST_F(KestruneAppService, SignInReachesEveryHolderPendingImportsRunOnceAndQuitEndsTheMonitor) {
  const std::string tok = svc_->valtoken();
  const std::string mine = VQBundle__identifier();
  KestruneAppDelegate d(&shell_, &timers_, kMonitor);
  KestruneScript script(nullptr, &d, nullptr, nullptr);
  d.setScript(&script);
  d.setImport(import_);
  ASSERT_EQ(qxsvccache__flush(), BRERR_NONE);

  // Start: no token stored, so the visible sign-in page; the monitor started.
  d.didFinishLaunching();
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"signin"});
  ASSERT_TRUE(eventually([] { return KestruneAppDelegate::monitorAnswers(); }, 30000)) << "the monitor never answered";
  const pid_t monitor = monitorPid();
  ASSERT_GT(monitor, 0);

  // Files handed over before the main page is up wait.
  std::vector<std::string> names = {"one.jpg", "two.jpg"};
  std::vector<std::string> urls;
  for (auto& n : names) {
    ASSERT_TRUE(make_photo(dir_.at("handed/" + n), 320, 240));
    urls.push_back("file://" + dir_.at("handed/" + n));
  }
  d.handleRequest({KESTRUNESOCK_IMPORT, urls});
  d.notifyUIReady();  // the sign-in page is no folder to import into
  EXPECT_EQ(d.pendingImports(), 1u);
  EXPECT_TRUE(shell_.scripts.empty());

  // Sign-in: the store, the cache, the queue and the monitor hold the token.
  svc_->clearLog();
  ASSERT_TRUE(d.loginUser(tok.c_str()));
  timers_.advance(0);
  EXPECT_EQ(token(mine.c_str()), tok);
  std::string file;
  ASSERT_EQ(pfcredstore__filePath(mine.c_str(), &file), BRERR_NONE);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cacheToken(), tok);
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& e : svc_->entries("rpc", "getUser"))
          if (e.args["valtoken"] == tok) return true;
        return false;
      },
      20000))
      << "the monitor never asked the service about the token";
  EXPECT_TRUE(eventually([&] { return token(KESTRUNEAPP_MONITOR_ID) == tok; }, 20000));
  // Help signed in: the address the service makes for this user.
  d.showKestruneHelp();
  ASSERT_EQ(shell_.browsed.size(), 1u);
  EXPECT_EQ(shell_.browsed[0].rfind(svc_->apiURL().substr(0, svc_->apiURL().find("/svc/")) + "/svc/go/", 0), 0u)
      << shell_.browsed[0];

  // The main page reports it is ready, twice: one import, into its folder.
  shell_.curURI = std::string("xqxvq://") + DevService::kDevice + ":" + DevService::kHome + ":0";
  d.notifyUIReady();
  d.notifyUIReady();
  EXPECT_EQ(d.pendingImports(), 0u);
  EXPECT_EQ(shell_.scripts, (std::vector<std::string>{"XQX.getCurURI()", "XQX.selectpane('qximport')"}));
  std::vector<KestruneTask*> tasks = import_->importTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(eventually([&] { return tasks[0]->isFinished(); }, 30000));
  EXPECT_EQ(tasks[0]->errorcount(), 0);
  KestruneImport__release(&tasks);
  std::multiset<std::string> stored;
  for (auto& row : service_tree(*svc_, DevService::kHome)) stored.insert(row[0].substr(row[0].rfind('/') + 1));
  for (auto& n : names) EXPECT_EQ(stored.count(n), 1u) << n;

  // Sign-out takes the token back from each.
  d.logoutUser();
  EXPECT_EQ(token(mine.c_str()), "");
  EXPECT_EQ(cacheToken(), "");
  EXPECT_EQ(script.user(), nullptr);
  EXPECT_TRUE(eventually([&] { return token(KESTRUNEAPP_MONITOR_ID).empty(); }, 20000));
  EXPECT_EQ(read_whole_file(file).find(tok), std::string::npos);

  // Power-off: the quit asks nothing and the monitor ends with the application.
  d.powerOff();
  EXPECT_TRUE(d.requestQuit());
  EXPECT_EQ(shell_.asked, 0);
  d.willTerminate();
  EXPECT_EQ(shell_.last(), "blank");
  EXPECT_TRUE(eventually([&] { return process_ended(monitor); }, 30000)) << "the monitor still runs";
  EXPECT_FALSE(KestruneAppDelegate::monitorAnswers());
}

// The children of pid that run (zombies left out), from the kernel's table.
int runningChildrenOf(pid_t pid) {
  if (pid <= 0) return 0;
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const pid_t child = atoi(e->d_name);
    if (child <= 0) continue;
    const std::string stat = read_whole_file("/proc/" + std::to_string(child) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.size() > paren + 4 && atoi(stat.c_str() + paren + 4) == pid &&
        stat[paren + 2] != 'Z')
      n++;
  }
  closedir(d);
  return n;
}

// A monitor killed outright while the application runs takes its drives
// with it; the application notices within its watch, starts a new monitor
// and hands it the session, and the drives run again: no page asks for
// anything.  The watch runs on the test's clock, moved a second at a time.
TEST_F(KestruneAppService, AMonitorKilledWhileTheApplicationRunsIsReplacedAndItsDrivesComeBack) {
  LogCapture log;
  const std::string tok = svc_->valtoken();
  KestruneAppDelegate d(&shell_, &timers_, kMonitor);
  KestruneScript script(nullptr, &d, nullptr, nullptr);
  d.setScript(&script);
  d.didFinishLaunching();
  ASSERT_TRUE(eventually([] { return KestruneAppDelegate::monitorAnswers(); }, 30000)) << "the monitor never answered";
  ASSERT_TRUE(d.loginUser(tok.c_str()));
  timers_.advance(0);
  const int drives = 3;  // the emulated service's online drive services
  ASSERT_TRUE(eventually([&] { return runningChildrenOf(monitorPid()) == drives; }, 30000))
      << runningChildrenOf(monitorPid());
  const pid_t old = monitorPid();
  EXPECT_EQ(linesWith(log, "The monitor does not answer"), 0);

  ASSERT_EQ(kill(old, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_ended(old); }, 30000));
  bool back = false;
  for (int second = 0; second < 60 && !back; second++) {
    timers_.advance(KESTRUNEAPP_WATCH_MS);
    back = eventually(
        [&] {
          const pid_t now = monitorPid();
          return now > 0 && now != old && runningChildrenOf(now) == drives;
        },
        500);
  }
  EXPECT_TRUE(back) << "monitor " << monitorPid() << " runs " << runningChildrenOf(monitorPid()) << " drives";
  EXPECT_GE(linesWith(log, "The monitor does not answer: starting it again"), 1);
  // Once the new monitor answers it is left alone.
  const int starts = linesWith(log, "The monitor does not answer");
  timers_.advance(10 * KESTRUNEAPP_WATCH_MS);
  EXPECT_EQ(linesWith(log, "The monitor does not answer"), starts);

  // The quit ends the watch with the monitor: none is started after it.
  const pid_t last = monitorPid();
  d.willTerminate();
  EXPECT_TRUE(eventually([&] { return process_ended(last); }, 30000));
  timers_.advance(10 * KESTRUNEAPP_WATCH_MS);
  EXPECT_EQ(linesWith(log, "The monitor does not answer"), starts);
  EXPECT_FALSE(KestruneAppDelegate::monitorAnswers());
}

// The drives the monitor runs: mount point -> pid, from each child's
// command line.
std::map<std::string, pid_t> drivesOf(pid_t monitor) {
  std::map<std::string, pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr || monitor <= 0) {
    if (d) closedir(d);
    return out;
  }
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.size() <= paren + 4 || atoi(stat.c_str() + paren + 4) != monitor ||
        stat[paren + 2] == 'Z')
      continue;
    const std::string cmd = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      if (end == std::string::npos) end = cmd.size();
      args.push_back(cmd.substr(at, end - at));
      at = end + 1;
    }
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "--mountpoint") out[args[i + 1]] = pid;
  }
  closedir(d);
  return out;
}

bool servedAt(const std::string& mount) {
  struct stat st;
  return read_whole_file("/proc/self/mountinfo").find(" " + mount + " ") != std::string::npos &&
         stat(mount.c_str(), &st) == 0;
}

// The seeded kill loop, with the real monitor and the real drive: ten
// rounds, each killing (SIGKILL) one of the drives or the monitor at a
// random moment of a copy into a drive; after each, every drive is mounted
// again (the supervisor's back-off for a drive, the application's watch for
// the monitor) and every file whose copy finished reads back byte-exact.
// Long (tens of seconds), so run by hand, with the seed it printed to
// repeat a run: KESTRUNE_SOAK_SEED=<n> kestruneapp_test
// --gtest_also_run_disabled_tests --gtest_filter='*SeededKills*'
TEST_F(KestruneAppService, DISABLED_SeededKillsDuringACopyLoseNothingTheCopyFinished) {
  const char* seedText = getenv("KESTRUNE_SOAK_SEED");
  const unsigned seed = seedText ? (unsigned)strtoul(seedText, nullptr, 10) : (unsigned)time(nullptr);
  std::cout << "[ soak     ] seed " << seed << "\n";
  std::mt19937 rng(seed);
  // The real drive, reading the service from the preferences this process
  // shares with the monitor and its children.
  const pfprefs_scope_e scope = geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER;
  ASSERT_EQ(pfprefs__setValue(KESTRUNEAPP_MONITOR_ID, "drivepath", kBin.c_str(), scope), BRERR_NONE);
  ASSERT_EQ(pfprefs__setValue("com.kestrune.vqdrive", "svcurl", svc_->apiURL().c_str(), scope), BRERR_NONE);
  const std::string mnt = run_.at("mnt");
  const std::vector<std::string> volumes = {mnt + "/Home", mnt + "/Legacy", mnt + "/Media"};
  auto allBack = [&](pid_t monitor) {
    std::map<std::string, pid_t> d = drivesOf(monitor);
    for (const std::string& v : volumes)
      if (!d.count(v) || !servedAt(v)) return false;
    return true;
  };

  KestruneAppDelegate app(&shell_, &timers_, kMonitor);
  KestruneScript script(nullptr, &app, nullptr, nullptr);
  app.setScript(&script);
  app.didFinishLaunching();
  ASSERT_TRUE(eventually([] { return KestruneAppDelegate::monitorAnswers(); }, 30000));
  ASSERT_TRUE(app.loginUser(svc_->valtoken().c_str()));
  timers_.advance(0);
  ASSERT_TRUE(eventually([&] { return allBack(monitorPid()); }, 30000)) << drivesOf(monitorPid()).size();

  std::map<std::string, std::string> finished;  // path in the drive -> what was written
  int64_t slowestMs = 0;
  for (int round = 0; round < 10; round++) {
    const std::string volume = volumes[rng() % volumes.size()];
    const bool killMonitor = rng() % 4 == 0;
    const int killAfterMs = (int)(rng() % 800);
    const pid_t monitor = monitorPid();
    // The copy: files of 64 KiB to 1 MiB, one after the other, until one
    // fails (its drive is gone) or eight are written.
    std::vector<std::pair<std::string, std::string>> done;
    std::atomic<bool> stop{false};
    std::thread copy([&, round] {
      std::mt19937 fill(seed + round);
      for (int i = 0; i < 8 && !stop; i++) {
        const std::string path =
            volume + "/soak-" + std::to_string(seed) + "-" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
        std::string bytes(65536 + fill() % (1 << 20), '\0');
        for (char& c : bytes) c = (char)fill();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        size_t off = 0;
        while (off < bytes.size()) {
          ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
          if (w <= 0) break;
          off += (size_t)w;
        }
        // Finished only when every byte went and the close said so.
        if (close(fd) == 0 && off == bytes.size())
          done.push_back({path, bytes});
        else
          return;
      }
    });
    usleep((useconds_t)killAfterMs * 1000);
    pid_t victim = monitor;
    if (!killMonitor) {
      std::map<std::string, pid_t> d = drivesOf(monitor);
      auto it = d.begin();
      std::advance(it, rng() % d.size());
      victim = it->second;
    }
    const int64_t killed = brthread__getticks();
    ASSERT_EQ(kill(victim, SIGKILL), 0) << "round " << round;
    stop = true;
    copy.join();
    bool back = false;
    pid_t now = -1;
    for (int step = 0; step < 120 && !back; step++) {
      timers_.advance(KESTRUNEAPP_WATCH_MS);
      back = eventually(
          [&] {
            now = monitorPid();
            return now > 0 && (now != monitor || !killMonitor) && allBack(now);
          },
          250);
    }
    const int64_t tookMs = brthread__getticks() - killed;
    slowestMs = std::max(slowestMs, tookMs);
    std::cout << "[ soak     ] round " << round << ": killed the " << (killMonitor ? "monitor" : "drive") << " after "
              << killAfterMs << " ms of a copy into " << volume.substr(mnt.size() + 1) << ", " << done.size()
              << " files finished, every drive back after " << tookMs << " ms\n";
    if (!back) {
      for (auto& d : drivesOf(monitorPid())) std::cout << "  drive " << d.first << " [" << d.second << "]\n";
      std::cout << text_tail(read_whole_file(env_.dir().at("logs/Kestrune/KestruneMonitor.log")), 12000);
    }
    ASSERT_TRUE(back) << "round " << round << ": drives " << drivesOf(monitorPid()).size();
    EXPECT_LE(tookMs, 10000) << "round " << round;
    for (auto& f : done) finished[f.first] = f.second;
    // Everything finished so far, this round's and every earlier one's.
    for (auto& f : finished) {
      std::string got;
      EXPECT_TRUE(eventually([&] { return (got = read_whole_file(f.first)) == f.second; }, 20000))
          << "round " << round << ": " << f.first << " reads " << got.size() << " bytes of " << f.second.size();
    }
  }
  std::cout << "[ soak     ] seed " << seed << ": " << finished.size() << " finished files intact, slowest return "
            << slowestMs << " ms\n";
  const pid_t last = monitorPid();
  app.willTerminate();
  EXPECT_TRUE(eventually([&] { return process_ended(last); }, 30000));
  for (const std::string& v : volumes) umount2(v.c_str(), MNT_DETACH);
}

// The program itself under a virtual display: a second start and an import
// hand over to the running application and end at once; SIGTERM quits it
// without asking and the monitor it started ends with it.
class KestruneAppProgram : public KestruneAppBase, public ::testing::Test {};

TEST_F(KestruneAppProgram, SecondStartsHandOverAndSigtermQuitsWithTheMonitor) {
  const std::string kApp = testpaths__binaryDir() + "/KestruneBackup";
  const std::string nowhere = "http://127.0.0.1:1/svc/api";  // nothing listens there
  const pfprefs_scope_e scope = geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER;
  std::string stub = run_.at("drive.sh");
  std::ofstream(stub) << "#!/bin/sh\nexec sleep 600\n";
  chmod(stub.c_str(), 0755);
  for (const char* domain : {"com.kestrune.KestruneBackup", KESTRUNEAPP_MONITOR_ID}) {
    ASSERT_EQ(pfprefs__setValue(domain, "svcurl", nowhere.c_str(), scope), BRERR_NONE);
    ASSERT_EQ(pfprefs__setValue(domain, "svcurlsecure", nowhere.c_str(), scope), BRERR_NONE);
  }
  ASSERT_EQ(pfprefs__setValue(KESTRUNEAPP_MONITOR_ID, "drivepath", stub.c_str(), scope), BRERR_NONE);
  ASSERT_EQ(pfprefs__setValue(KESTRUNEAPP_MONITOR_ID, "mountbase", run_.at("mnt").c_str(), scope), BRERR_NONE);
  // The web process cannot build its sandbox as root in a container.
  EnvScope sandbox("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", geteuid() == 0 ? "1" : nullptr);
  EnvScope lsan("LSAN_OPTIONS", ("suppressions=" + testpaths__sourceDir() + "/tests/lsan-desktop.supp").c_str());
  const std::string out = run_.at("app.out");
  // A session bus of its own: the run must not depend on whether the
  // machine has one, or dbus-launch to make one.
  std::string script = std::string("exec xvfb-run -a dbus-run-session -- '") + kApp + "' > '" + out + "' 2>&1";
  char* argv[] = {(char*)"sh", (char*)"-c", (char*)script.c_str(), nullptr};
  // Its own process group, so a run that goes wrong ends with everything
  // it started (the display, the application).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t runner = -1;
  ASSERT_EQ(posix_spawn(&runner, "/bin/sh", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  const std::string appSocket = run_.at("kestrune/app." + std::to_string(getpid()));
  // The file comes with the bind; the application is up once it listens.
  pid_t app = -1;
  bool up = eventually([&] { return (app = listenerOf(appSocket)) > 0; }, 60000);
  pid_t monitor = -1;
  if (app > 0) {
    ASSERT_TRUE(run_.touch("photo.jpg"));
    int status = -1;
    run_command(std::string("'") + kApp + "' --import '" + run_.at("photo.jpg") + "'", &status);
    EXPECT_EQ(status, 0) << "the import was not handed over";
    run_command(std::string("'") + kApp + "'", &status);
    EXPECT_EQ(status, 0) << "the second start was not handed over";
    EXPECT_TRUE(eventually([] { return KestruneAppDelegate::monitorAnswers(); }, 60000)) << "no monitor";
    monitor = monitorPid();
    EXPECT_GT(monitor, 0);
    EXPECT_EQ(kill(app, SIGTERM), 0);
  }
  int status = -1;
  bool quit = eventually([&] { return waitpid(runner, &status, WNOHANG) == runner; }, 60000);
  if (!quit) {
    kill(-runner, SIGKILL);
    waitpid(runner, &status, 0);
  }
  EXPECT_TRUE(up) << read_whole_file(out);
  EXPECT_TRUE(quit) << "SIGTERM did not end the application";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(out);
  if (monitor > 0) {
    EXPECT_TRUE(eventually([&] { return process_ended(monitor); }, 30000)) << "the monitor still runs";
    kill(monitor, SIGKILL);
  }
  EXPECT_NE(access(appSocket.c_str(), F_OK), 0) << "the socket file stayed";
  EXPECT_EQ(read_whole_file(out).find("Sanitizer"), std::string::npos) << read_whole_file(out);
}

}  // namespace
