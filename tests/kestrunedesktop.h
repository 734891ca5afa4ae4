// The real KestruneBackup on a virtual display, for the desktop tests: a
// display, the emulated service, preferences, runtime folder and home of
// the test's own, and a browser that only records what it is asked to open.
// xdotool types and clicks, the page's text is read back through the
// clipboard.  Xvfb, xdotool, xclip and ImageMagick's import must be
// installed: a missing one fails the test.
#ifndef TESTS_KESTRUNEDESKTOP_H
#define TESTS_KESTRUNEDESKTOP_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "childprocess.h"
#include "cmdoracle.h"
#include "devservice.h"
#include "tcpharness.h"
#include "testsupport.h"
#include "xdesktop.h"
#include "testpaths.h"

namespace kestrunedesktop {

// Generous: CI runs these beside every other suite with all cores busy,
// and the sanitizer builds, several times slower, get three times as long.
const int kSlowdown = kInstrumentedBuild ? 3 : 1;
const int kWaitMs = 120000 * kSlowdown;

// The folder watcher's quiet window, shortened for a test (the program's
// own is 30 s): a test that drops files in waits for it once per batch.
// Still long beside the few writes a test makes in a row.
const char kShortQuiet[] = "fsquietms\t3000\n";

inline bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  return chmod(path.c_str(), mode) == 0;
}

// The programs of one test: a display, the emulated service, preferences
// and a home of their own, and a browser that only records what it is asked
// to open.
class Desktop {
 public:
  // uiDir: KESTRUNE_UI_DIR (empty: the program's own); bus: the programs
  // get a session bus of their own (else none at all); serviceConfig:
  // settings of the emulated service (a JSON file), if any; securePath: the
  // secure URL's path on the service (empty: the secure URL is the API
  // URL); appPrefs: more "key<TAB>value" lines of the application's
  // preferences.
  explicit Desktop(const std::string& uiDir = "", bool bus = true, const std::string& serviceConfig = "",
                   const std::string& securePath = "", const std::string& appPrefs = "")
      : dir_("kbapp") {
    // A part that did not start beside a full queue of other suites gets
    // two more tries; each miss says on standard error what did not start.
    for (int attempt = 0; attempt < 3; attempt++) {
      if (!x_ || x_->display().empty()) x_.reset(new XDesktop());
      if (!svc_ || !svc_->ok()) svc_.reset(new DevService(false, serviceConfig));
      if (bus && (!bus_ || bus_->address().empty())) bus_.reset(new SessionBus());
      if (ready()) break;
    }
    std::string prefs = dir_.at("prefs");
    for (const char* d : {"prefs", "prefs/user", "prefs/anyuser", "run", "home", "bin", "mnt"})
      mkdir(dir_.at(d).c_str(), 0700);
    // Root reads the all-users scope, anyone else the user scope.
    for (const char* scope : {"user", "anyuser"}) {
      for (const char* domain : {"com.kestrune.KestruneBackup", "com.kestrune.KestruneMonitor"}) {
        const std::string secure = securePath.empty() ? svc_->apiURL() : svc_->base() + securePath;
        std::string text = "svcurl\t" + svc_->apiURL() + "\nsvcurlsecure\t" + secure + "\n";
        if (std::string(domain) == "com.kestrune.KestruneMonitor")
          text += "drivepath\t" + dir_.at("bin/drive") + "\nmountbase\t" + dir_.at("mnt") + "\n";
        else
          text += appPrefs;
        writeFile(prefs + "/" + scope + "/" + domain + ".prefs", text, 0600);
      }
    }
    writeFile(dir_.at("bin/drive"), "#!/bin/sh\ncat <&3 >/dev/null\nexec sleep 600\n", 0755);
    writeFile(dir_.at("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.at("opened") + "'\n", 0755);
    // The recording opener stands in for the desktop's browser too: the
    // programs hand an address over only when the opener has one to start,
    // whatever this machine has installed.
    writeFile(dir_.at("bin/xdg-mime"), "#!/bin/sh\necho recording-browser.desktop\n", 0755);
    const char* path = getenv("PATH");
    env_ = {"DISPLAY=" + x_->display(),
            "HOME=" + dir_.at("home"),
            "PATH=" + dir_.at("bin") + ":" + (path ? path : "/usr/bin:/bin"),
            "KESTRUNE_PREFS_DIR=" + prefs,
            "KESTRUNE_LOGS_DIR=" + dir_.at("logs"),
            "XDG_RUNTIME_DIR=" + dir_.at("run"),
            "XDG_CONFIG_HOME=" + dir_.at("home/.config"),
            "LANG=C.UTF-8",
            "NO_AT_BRIDGE=1"};
    if (!uiDir.empty()) env_.push_back("KESTRUNE_UI_DIR=" + uiDir);
    if (bus_) env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    // A sanitizer build reports what the system's font and script libraries
    // keep until exit; only the programs' own leaks count.
    const char* lsan = getenv("LSAN_OPTIONS");
    env_.push_back(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
                   "suppressions=" + testpaths__sourceDir() + "/tests/lsan-desktop.supp");
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (getenv(pass)) env_.push_back(std::string(pass) + "=" + getenv(pass));
#if defined(__SANITIZE_THREAD__)
    // JavaScriptCore's collector thread stops the main thread with a signal
    // and waits for its answer; the thread checker holds signals back while
    // that thread waits on a lock, here the collector's own, and the two
    // then wait on each other for good (seen: main in
    // JSC::Heap::acquireAccessSlow, collector in WTF::Thread::suspend).
    // Collected on the main thread instead, nothing needs that signal.
    env_.push_back("JSC_useConcurrentGC=false");
#endif
    // The page renderer's sandbox cannot start for root in a container.
    if (geteuid() == 0) env_.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  }
  ~Desktop() {
    xdesktop_stop(app_);
    xdesktop_stop(monitor_);
    stopOthers();
  }

  // Whether the display, the service, the folder and the bus all started;
  // when not, what did not is on standard error.
  bool ready() const {
    std::string missing;
    if (x_->display().empty()) missing += " the display (Xvfb);";
    if (!svc_->ok()) missing += " the emulated service, which said: " + svc_->errors() + ";";
    if (dir_.path().empty()) missing += " the test's folder;";
    if (bus_ && bus_->address().empty()) missing += " the session bus (dbus-run-session);";
    if (!missing.empty()) fprintf(stderr, "not started:%s\n", missing.c_str());
    return missing.empty();
  }
  const DevService& service() const { return *svc_; }
  const std::string& display() const { return x_->display(); }
  const ScratchFolder& dir() const { return dir_; }

  // The monitor, started before the application so the application finds
  // it answering; true once its socket is there (or, without awaitSocket,
  // once it is started).
  bool startMonitor(bool awaitSocket = true) {
    monitor_ = xdesktop_spawn({testpaths__binaryDir() + "/KestruneMonitor"}, envp(), dir_.at("monitor.log").c_str());
    return monitor_ > 0 && (!awaitSocket || eventually([this] { return hasEntry(dir_.at("run/kestrune")); }, kWaitMs));
  }
  bool startApp(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {testpaths__binaryDir() + "/KestruneBackup"};
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = xdesktop_spawn(argv, envp(), dir_.at("app.log").c_str());
    return app_ > 0;
  }
  // Runs the program once more (a hand-over to the running one); its status.
  int runApp(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testpaths__binaryDir() + "/KestruneBackup"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = xdesktop_spawn(argv, envp(), dir_.at("app2.log").c_str());
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return status;
  }

  // SIGTERM, the system's power-off, to the application: its exit status
  // (-1 when it has not ended within the wait).
  int quitApp() { return terminate(&app_); }
  // SIGKILL to the application, as a crash or a power cut ends it.
  void killApp() {
    if (app_ <= 0) return;
    kill(app_, SIGKILL);
    waitpid(app_, nullptr, 0);
    app_ = -1;
  }
  // SIGKILL to the page renderers, as the system's out-of-memory killer or
  // a crash ends them; how many there were.
  int killRenderers() {
    int n = 0;
    for (pid_t pid : ours())
      if (nameOf(pid).rfind("WebKitWebProces", 0) == 0 && kill(pid, SIGKILL) == 0) n++;
    return n;
  }
  // SIGTERM to the monitor this test started: its exit status (-1 when it
  // has not ended within the wait).
  int quitMonitor() { return terminate(&monitor_); }
  pid_t monitorPid() const {
    return monitor_;
  }
  // Adds "key<TAB>value" lines to the monitor's preferences (both scopes);
  // before startMonitor, which reads them.
  void addMonitorPrefs(const std::string& lines) {
    for (const char* scope : {"prefs/user", "prefs/anyuser"}) {
      const std::string path = dir_.at(scope) + "/com.kestrune.KestruneMonitor.prefs";
      writeFile(path, read_whole_file(path) + lines, 0600);
    }
  }
  // True once the monitor this test started has ended; its exit status in
  // *status, if given.
  bool monitorEnded(int* status = nullptr) {
    bool ended = eventually([&] { return waitpid(monitor_, status, WNOHANG) == monitor_; }, kWaitMs);
    if (ended) monitor_ = -1;
    return ended;
  }

  // A command run on this display.
  std::string x(const std::string& cmd) const { return run_command("DISPLAY=" + x_->display() + " " + cmd); }

  // The id of the visible window titled exactly title, or empty.
  std::string window(const std::string& title) const {
    std::string out = x("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    return out.substr(0, out.find('\n'));
  }
  std::string waitWindow(const std::string& title) const {
    std::string id;
    eventually([&] { return !(id = window(title)).empty(); }, kWaitMs);
    return id;
  }

  // The page's whole text, as selecting all and copying gives it.  Select
  // all takes the page only while no text field has the focus: the main
  // page's is moved by keys (Ctrl+L, Tab: from the path bar to the button
  // beside it), other pages' by a click.  WebKit takes a page's clicks and
  // keys by separate queues, and a click may land after keys sent later,
  // so a click never precedes keys on the main page.  With keepFocus the
  // keys go to the window as it is, so a button with the focus keeps it.
  // The clipboard is emptied first: a page that no longer copies (its
  // program stuck) then reads as no text, never as what it showed before.
  std::string pageText(const std::string& win, bool keepFocus = false) const {
    x("xclip -selection clipboard -i /dev/null >/dev/null 2>&1");
    if (keepFocus) x("xdotool key --clearmodifiers ctrl+a ctrl+c");
    else if (x("xdotool getwindowname " + win) == "Kestrune Backup\n") fromPathBar(win, "Tab ctrl+a ctrl+c");
    else x("xdotool mousemove --window " + win + " 880 620 click 1 key --clearmodifiers ctrl+a ctrl+c");
    return x("timeout 10 xclip -o -selection clipboard 2>/dev/null");
  }

  // Sends keys (xdotool key names, maybe followed by more xdotool
  // commands) to the main page win from its path bar
  // (Ctrl+L).  The pointer over the window gives it the keys; no click
  // does, as one may land after the keys and move the focus.
  void fromPathBar(const std::string& win, const std::string& keys) const {
    x("xdotool mousemove --window " + win + " 880 620 key --clearmodifiers ctrl+l " + keys);
  }

  // Double-clicks word, the page's heading at (x, y) of win, until the page
  // has taken the click: the word it selects becomes the primary
  // selection.  Keys sent after then start from the top of the page (a
  // click followed at once by keys may land after them, see pageText).
  bool clickHeading(const std::string& win, int x, int y, const std::string& word) const {
    for (int i = 0; i < 8; i++) {
      // xclip stays to hold the selection: its output goes nowhere.
      this->x("xclip -selection primary -i /dev/null >/dev/null 2>&1");
      this->x("xdotool mousemove --window " + win + " " + std::to_string(x) + " " + std::to_string(y) +
              " click --repeat 2 1");
      if (eventually([&] { return this->x("timeout 10 xclip -o -selection primary 2>/dev/null") == word; },
                     kWaitMs / 8))
        return true;
    }
    return false;
  }

  // The addresses the recording browser was asked to open, one a line.
  std::string opened() const { return read_whole_file(dir_.at("opened")); }

  // With the windows on the display and where each of the application's
  // threads waits (a page that stopped changing: a hang or a poll that
  // stopped?).
  std::string logs() const {
    return "--- app\n" + read_whole_file(dir_.at("app.log")) + "--- monitor\n" +
           read_whole_file(dir_.at("monitor.log")) + "--- the app's log, its end\n" +
           text_tail(read_whole_file(dir_.at("logs/Kestrune/KestruneBackup.log")), 16384) +
           "--- the monitor's log, its end\n" +
           text_tail(read_whole_file(dir_.at("logs/Kestrune/KestruneMonitor.log")), 16384) + "--- windows\n" +
           x("xdotool search --onlyvisible --name . getwindowname %@ getwindowgeometry %@ 2>&1") +
           "--- their processes\n" + processes() + "--- application threads\n" + threads(app_);
  }

 private:
  // One line per process of the programs' own (a renderer gone shows here).
  std::string processes() const {
    std::string out;
    for (pid_t pid : ours()) out += std::to_string(pid) + " " + nameOf(pid) + "\n";
    return out;
  }
  // One line per thread of pid: its id, name, state and kernel wait.
  static std::string threads(pid_t pid) {
    if (pid <= 0) return "(not running)\n";
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    return run_command("for t in " + task + "/*; do echo \"${t##*/} $(cat $t/comm) $(sed -n 's/^State:\\s*//p' $t/status 2>/dev/null)"
                       " $(cat $t/wchan 2>/dev/null)\"; done 2>&1");
  }

  // SIGTERM to *pid: its exit status once it ended (*pid is then -1), or -1.
  static int terminate(pid_t* pid) {
    if (*pid <= 0 || kill(*pid, SIGTERM) != 0) return -1;
    int status = -1;
    bool ended = eventually([&] { return waitpid(*pid, &status, WNOHANG) == *pid; }, kWaitMs);
    if (ended) *pid = -1;
    return ended ? status : -1;
  }
  static bool hasEntry(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') found = true;
    closedir(d);
    return found;
  }
  char** envp() {
    envv_.clear();
    for (std::string& e : env_) envv_.push_back(&e[0]);
    envv_.push_back(nullptr);
    return envv_.data();
  }
  // The processes that carry this test's preferences folder: whatever the
  // programs started themselves (a monitor, a page renderer).
  std::vector<pid_t> ours() const {
    std::string mark = "KESTRUNE_PREFS_DIR=" + dir_.at("prefs");
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::string env = read_whole_file(std::string("/proc/") + e->d_name + "/environ");
      for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
        if (env.compare(at, mark.size() + 1, mark + '\0') == 0) pids.push_back(pid);
        if (env.find('\0', at) == std::string::npos) break;
      }
    }
    closedir(d);
    return pids;
  }
  static std::string nameOf(pid_t pid) {
    std::string comm = read_whole_file("/proc/" + std::to_string(pid) + "/comm");
    return comm.empty() ? comm : comm.substr(0, comm.size() - 1);
  }
  // Rounds until none is left: a process may start another while it is
  // being stopped (a detached start under way), and one left behind would
  // outlive the test.
  void stopOthers() {
    for (int round = 0; round < 5; round++) {
      std::vector<pid_t> pids = ours();
      if (pids.empty()) return;
      for (pid_t pid : pids) kill(pid, SIGTERM);
      for (pid_t pid : pids) eventually([pid] { return kill(pid, 0) != 0; }, 10000);
      for (pid_t pid : pids) kill(pid, SIGKILL);
    }
  }

  ScratchFolder dir_;
  std::unique_ptr<XDesktop> x_;
  std::unique_ptr<DevService> svc_;
  std::unique_ptr<SessionBus> bus_;
  std::vector<std::string> env_;
  std::vector<char*> envv_;
  pid_t app_ = -1, monitor_ = -1;
};

// One try at the sign-in page: the account typed over what the fields
// hold, then Return.
inline void typeAccount(const Desktop& d, const std::string& win, const std::string& email,
                        const std::string& password) {
  // Below the menu bar, beside the heading: the page has the focus.
  d.x("xdotool mousemove --window " + win + " 600 45 click 1 key Tab key ctrl+a type --delay 20 '" + email + "'");
  d.x("xdotool key Tab key ctrl+a type --delay 20 '" + password + "'");
  d.x("xdotool key Return");
}

// Tries act until done holds, each try given twice the time of the one
// before (from 2 s) and all of them kWaitMs: a try lost early (keys sent
// before the page took them) is repeated within seconds, while a slow
// machine still gets the whole wait.  Whether done came.
template <typename Act, typename Done>
bool retried(Act act, Done done) {
  int64_t end = brthread__getticks() + kWaitMs;
  for (int tryMs = 2000 * kSlowdown;; tryMs = std::min(tryMs * 2, kWaitMs / 8)) {
    act();
    int64_t left = end - brthread__getticks();
    if (eventually(done, (int)std::max<int64_t>(0, std::min<int64_t>(tryMs, left)))) return true;
    if (brthread__getticks() >= end) return false;
  }
}

// Types the account into the sign-in page until the main window opens; each
// try starts from the top of the page and replaces what the fields hold.
// A try that neither reached the service nor shows on the page (its click
// landed after its keys, or the keys came before the page) is made again
// within seconds; any other gets kWaitMs / 8 first: keys sent to a page that
// is signing in would reach its Cancel, and a second sign-in while the
// first one's session is being set up is not what the test is about.
inline std::string signIn(const Desktop& d, const std::string& email, const std::string& password) {
  std::string win = d.waitWindow("Kestrune");
  if (win.empty()) return "";
  std::string before;
  eventually([&] { return !(before = d.pageText(win)).empty(); }, kWaitMs);
  std::string main;
  auto opened = [&] { return !(main = d.window("Kestrune Backup")).empty(); };
  auto signIns = [&] { return d.service().entries("rpc", "loginUser").size(); };
  for (int64_t end = brthread__getticks() + kWaitMs; brthread__getticks() < end;) {
    const size_t asked = signIns();
    typeAccount(d, win, email, password);
    if (eventually(opened, 2000 * kSlowdown)) break;
    if ((signIns() != asked || d.pageText(win) != before) && eventually(opened, kWaitMs / 8)) break;
  }
  return main;
}

// Waits until the page's text holds needle; the last text read
// (keepFocus as for pageText).
inline std::string waitText(const Desktop& d, const std::string& win, const std::string& needle,
                            bool keepFocus = false) {
  std::string text;
  eventually(
      [&] {
        text = d.pageText(win, keepFocus);
        if (text.find(needle) == std::string::npos) return false;
        // Select-all ends where the page's text ended then: a change between
        // it and the copy shows in the text selected but not in what the
        // change added after it (a message in the empty footer).  A second
        // read, all after the change, has both; a needle that was gone
        // again by then keeps the first read.
        std::string again = d.pageText(win, keepFocus);
        if (again.find(needle) != std::string::npos) text = again;
        return true;
      },
      kWaitMs);
  return text;
}

// A web server on a loopback port that records the path of every request
// (one a line) and answers each with page, a Python bytes literal.
class RecordingWeb {
 public:
  RecordingWeb(const std::string& log, const std::string& page)
      : server_("exec python3 -c \"\n"
                "import http.server, sys\n"
                "page = " + page + "\n"
                "class H(http.server.BaseHTTPRequestHandler):\n"
                "    def do_GET(self):\n"
                "        open('" + log + "', 'a').write(self.path + '\\\\n')\n"
                "        self.send_response(200); self.send_header('Content-Type', 'text/html')\n"
                "        self.send_header('Access-Control-Allow-Origin', '*'); self.end_headers(); self.wfile.write(page)\n"
                "    def log_message(self, *a): pass\n"
                "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                "print(s.server_address[1]); print('ready'); sys.stdout.flush(); s.serve_forever()\n\"",
                "ready") {
    if (server_.lines().size() == 2) base_ = "http://127.0.0.1:" + server_.lines()[0];
  }
  // "http://127.0.0.1:<port>", or empty when the server did not start.
  const std::string& base() const { return base_; }

 private:
  ChildProcess server_;
  std::string base_;
};

}  // namespace kestrunedesktop

#endif
