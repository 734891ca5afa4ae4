// The real KestruneBackup on a virtual display, driven as a user drives it:
// xdotool types and clicks, the page's text is read back through the
// clipboard, and the emulated service, a recording browser and a foreign web
// server tell what the program did.  Xvfb, xdotool, xclip and ImageMagick's
// import must be installed: a missing one fails the test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

namespace {

// Generous: CI runs these beside every other suite with all cores busy.
const int kWaitMs = 120000;

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  return chmod(path.c_str(), mode) == 0;
}

// The programs of one test: a display, the emulated service, preferences
// and a home of their own, and a browser that only records what it is asked
// to open.
class Desktop {
 public:
  // bus: the programs get a session bus of their own (else none at all);
  // serviceConfig: settings of the emulated service (a JSON file), if any.
  explicit Desktop(const std::string& uiDir = "", bool bus = true, const std::string& serviceConfig = "")
      : dir_("kbapp"), svc_(false, serviceConfig), bus_(bus ? new SessionBus() : nullptr) {
    std::string prefs = dir_.at("prefs");
    for (const char* d : {"prefs", "prefs/user", "prefs/anyuser", "run", "home", "bin", "mnt"})
      mkdir(dir_.at(d).c_str(), 0700);
    // Root reads the all-users scope, anyone else the user scope.
    for (const char* scope : {"user", "anyuser"}) {
      for (const char* domain : {"com.kestrune.KestruneBackup", "com.kestrune.KestruneMonitor"}) {
        std::string text = "svcurl\t" + svc_.apiURL() + "\nsvcurlsecure\t" + svc_.apiURL() + "\n";
        if (std::string(domain) == "com.kestrune.KestruneMonitor")
          text += "drivepath\t" + dir_.at("bin/drive") + "\nmountbase\t" + dir_.at("mnt") + "\n";
        writeFile(prefs + "/" + scope + "/" + domain + ".prefs", text, 0600);
      }
    }
    writeFile(dir_.at("bin/drive"), "#!/bin/sh\ncat <&3 >/dev/null\nexec sleep 600\n", 0755);
    writeFile(dir_.at("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.at("opened") + "'\n", 0755);
    const char* path = getenv("PATH");
    env_ = {"DISPLAY=" + x_.display(),
            "HOME=" + dir_.at("home"),
            "PATH=" + dir_.at("bin") + ":" + (path ? path : "/usr/bin:/bin"),
            "KESTRUNE_PREFS_DIR=" + prefs,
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
                   "suppressions=" KESTRUNE_SOURCE_DIR "/tests/lsan-desktop.supp");
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (getenv(pass)) env_.push_back(std::string(pass) + "=" + getenv(pass));
    // The page renderer's sandbox cannot start for root in a container.
    if (geteuid() == 0) env_.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  }
  ~Desktop() {
    xdesktop_stop(app_);
    xdesktop_stop(monitor_);
    stopOthers();
  }

  bool ready() const {
    return !x_.display().empty() && svc_.ok() && !dir_.path().empty() && (!bus_ || !bus_->address().empty());
  }
  const DevService& service() const { return svc_; }
  const ScratchFolder& dir() const { return dir_; }

  // The monitor, started before the application so the application finds
  // it answering; true once its socket is there.
  bool startMonitor() {
    monitor_ = xdesktop_spawn({KESTRUNE_BINARY_DIR "/KestruneMonitor"}, envp(), dir_.at("monitor.log").c_str());
    return monitor_ > 0 && eventually([this] { return hasEntry(dir_.at("run/kestrune")); }, kWaitMs);
  }
  bool startApp(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {KESTRUNE_BINARY_DIR "/KestruneBackup"};
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = xdesktop_spawn(argv, envp(), dir_.at("app.log").c_str());
    return app_ > 0;
  }
  // Runs the program once more (a hand-over to the running one); its status.
  int runApp(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KESTRUNE_BINARY_DIR "/KestruneBackup"};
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
  // SIGTERM to the monitor this test started: its exit status (-1 when it
  // has not ended within the wait).
  int quitMonitor() { return terminate(&monitor_); }
  // True once the monitor this test started has ended.
  bool monitorEnded() {
    bool ended = eventually([&] { return waitpid(monitor_, nullptr, WNOHANG) == monitor_; }, kWaitMs);
    if (ended) monitor_ = -1;
    return ended;
  }

  // A command run on this display.
  std::string x(const std::string& cmd) const { return run_command("DISPLAY=" + x_.display() + " " + cmd); }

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

  // The page's whole text, as selecting all and copying gives it.
  std::string pageText(const std::string& win) const {
    x("xdotool mousemove --window " + win + " 880 620 click 1 key --clearmodifiers ctrl+a ctrl+c");
    return x("timeout 10 xclip -o -selection clipboard 2>/dev/null");
  }

  // The addresses the recording browser was asked to open, one a line.
  std::string opened() const { return read_whole_file(dir_.at("opened")); }

  std::string logs() const {
    return "--- app\n" + read_whole_file(dir_.at("app.log")) + "--- monitor\n" +
           read_whole_file(dir_.at("monitor.log"));
  }

 private:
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
  // Whatever the programs started themselves (a monitor, a page renderer
  // that outlived them) carries this test's preferences folder.
  void stopOthers() {
    std::string mark = "KESTRUNE_PREFS_DIR=" + dir_.at("prefs");
    DIR* d = opendir("/proc");
    if (!d) return;
    std::vector<pid_t> pids;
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
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) eventually([pid] { return kill(pid, 0) != 0; }, 10000);
    for (pid_t pid : pids) kill(pid, SIGKILL);
  }

  ScratchFolder dir_;
  XDesktop x_;
  DevService svc_;
  std::unique_ptr<SessionBus> bus_;
  std::vector<std::string> env_;
  std::vector<char*> envv_;
  pid_t app_ = -1, monitor_ = -1;
};

// Types the account into the sign-in page until the main window opens; each
// try starts from the top of the page and replaces what the fields hold.
std::string signIn(const Desktop& d, const std::string& email, const std::string& password) {
  std::string win = d.waitWindow("Kestrune");
  if (win.empty()) return "";
  std::string main;
  for (int i = 0; i < 8 && main.empty(); i++) {
    // Below the menu bar, beside the heading: the page has the focus.
    d.x("xdotool mousemove --window " + win + " 600 45 click 1 key Tab key ctrl+a type --delay 20 '" + email + "'");
    d.x("xdotool key Tab key ctrl+a type --delay 20 '" + password + "'");
    d.x("xdotool key Return");
    eventually([&] { return !(main = d.window("Kestrune Backup")).empty(); }, kWaitMs / 8);
  }
  return main;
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

TEST(KestruneBackupDesktop, SignInShowsTheServicesAndImportsHandedOverFiles) {
  Desktop d;
  ASSERT_TRUE(d.ready()) << "Xvfb and the emulated service must start";
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());

  std::string main = signIn(d, "dev@kestrune.test", "kestrune-dev");
  ASSERT_FALSE(main.empty()) << "no main window after signing in\n" << d.logs();

  // The page lists the services the signed-in user has.
  std::string text;
  bool listed = eventually(
      [&] {
        text = d.pageText(main);
        return text.find("Home") != std::string::npos && text.find("Media") != std::string::npos &&
               text.find("Legacy") != std::string::npos;
      },
      kWaitMs);
  EXPECT_TRUE(listed) << text;
  // No pane is marked as chosen before the program points to one.
  const std::string kChosen = "\u25b8 ";
  EXPECT_EQ(text.find(kChosen), std::string::npos) << text;
  // Two photos handed over by a second start land in the folder the page
  // shows (its first service), the program points the page to the import
  // pane, and the page lists the import as finished.
  std::string a = d.dir().at("IMG_0001.jpg"), b = d.dir().at("IMG_0002.jpg");
  ASSERT_EQ(run_command("convert -size 64x48 xc:red '" + a + "' && convert -size 64x48 xc:blue '" + b + "' && echo ok"),
            "ok\n");
  EXPECT_EQ(d.runApp({"--import", a, b}), 0);
  std::string tree;
  bool landed = eventually(
      [&] {
        tree = d.service().control("GET", std::string("/tree?serviceid=") + DevService::kHome);
        return tree.find("IMG_0001.jpg") != std::string::npos && tree.find("IMG_0002.jpg") != std::string::npos;
      },
      kWaitMs);
  EXPECT_TRUE(landed) << tree << d.logs();
  bool finished = eventually(
      [&] {
        text = d.pageText(main);
        size_t from = text.find("Imports"), to = text.find("Auto-imports");
        return from != std::string::npos && to != std::string::npos &&
               text.substr(from, to - from).find("finished") != std::string::npos &&
               text.find(kChosen + "Imports") != std::string::npos;
      },
      kWaitMs);
  EXPECT_TRUE(finished) << text;
  // The monitor got the session: it asked the service who the user is.
  EXPECT_TRUE(eventually([&] { return !d.service().entries("rpc", "getUser").empty(); }, kWaitMs));

  // The window's menu opens the settings (signed in, so it can be chosen).
  ASSERT_TRUE(d.window("Preferences").empty());
  bool prefs = eventually(
      [&] {
        d.x("xdotool mousemove --window " + main + " 40 10 click 1 sleep 0.5 mousemove --window " + main +
            " 60 38 click 1");
        return eventually([&] { return !d.window("Preferences").empty(); }, 5000);
      },
      kWaitMs);
  EXPECT_TRUE(prefs) << d.logs();

  std::string shots = KESTRUNE_BINARY_DIR "/test-artefacts";
  mkdir(shots.c_str(), 0755);
  std::string shot = shots + "/kestrunebackup_main.png";
  unlink(shot.c_str());
  d.x("xdotool mousemove --window " + main + " 880 620 click 1");  // the selection off the picture
  d.x("import -window root '" + shot + "'");
  EXPECT_EQ(run_command("identify -format '%m %wx%h' '" + shot + "' 2>&1"), "PNG 1280x800");

  // Power-off: the application quits without asking and ends the monitor.
  EXPECT_EQ(d.quitApp(), 0) << d.logs();
  EXPECT_TRUE(d.monitorEnded()) << d.logs();
}

// Pages of another origin never come into a view: the program's page links
// to one, frames one and sends itself to one; only the link the user clicks
// opens, in the browser, and the foreign server never serves a page that
// could reach "xqx".  The own page's answer from "xqx" shows the bridge
// works in the same run.
TEST(KestruneBackupDesktop, ForeignPagesStayOutAndLinksGoToTheBrowser) {
  ScratchFolder web("kbweb");
  std::string log = web.at("requests");
  // Every request is recorded; each page tries "xqx" and reports an answer.
  RecordingWeb server(log,
                      "b'<html><body><script>if (window.xqx) xqx.getValtoken().then(function (t) { fetch(\\\"/answered\\\"); });"
                      "</script></body></html>'");
  ASSERT_FALSE(server.base().empty());
  std::string base = server.base();

  // The program's own resource folder, with a sign-in page of this test, at
  // a path the page addresses must escape: WebKit reports them encoded.
  ScratchFolder scratch("kbui");
  const std::string uiPath = scratch.at("res dir #1");
  ASSERT_EQ(run_command("mkdir '" + uiPath + "' && cp -r '" KESTRUNE_SOURCE_DIR "/ui/.' '" + uiPath + "' && echo ok"),
            "ok\n");
  ASSERT_TRUE(scratch.touch("res dir #1/signin.html",
                       "<!DOCTYPE html><html><head><title>Kestrune</title></head><body>"
                       "<a href='" + base + "/clicked.html' style='display:block;height:300px'>out</a>"
                       "<iframe src='" + base + "/framed.html'></iframe><script>"
                       "xqx.getServiceURL().then(function (u) { fetch('" + base + "/own-answered'); });"
                       "setTimeout(function () { location.href = '" + base + "/scripted.html'; }, 0);"
                       "</script></body></html>"));

  Desktop d(uiPath);
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.startApp());
  std::string win = d.waitWindow("Kestrune");
  ASSERT_FALSE(win.empty()) << d.logs();
  ASSERT_TRUE(eventually([&] { return read_whole_file(log).find("/own-answered") != std::string::npos; }, kWaitMs))
      << read_whole_file(log) << d.logs();

  bool opened = eventually(
      [&] {
        d.x("xdotool mousemove --window " + win + " 100 100 click 1");
        return eventually([&] { return !d.opened().empty(); }, 5000);
      },
      kWaitMs);
  ASSERT_TRUE(opened) << d.logs();
  // A slow browser may have been asked twice; never for another address.
  std::string o = d.opened();
  EXPECT_EQ(o.substr(0, o.find('\n') + 1), base + "/clicked.html\n");
  EXPECT_EQ(o.find("framed"), std::string::npos) << o;
  EXPECT_EQ(o.find("scripted"), std::string::npos) << o;
  EXPECT_EQ(read_whole_file(log), "/own-answered\n");
}

// A sign-in page that signs in as the given account by itself: a stored
// session is checked first, as the program's own page does.
std::string signinPage(const std::string& email, const std::string& password) {
  return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Sign in</title><script src='common.js'></script>"
         "</head><body><script>(async function () {\n"
         "  if (location.search.indexOf('verify=1') >= 0) {\n"
         "    var t = await xqx.getValtoken();\n"
         "    if (t && await xqx.loginUser(t)) return;\n"
         "  }\n"
         "  var url = await xqx.getServiceURL();\n"
         "  var doc = await kestruneSoap(url, 'loginUser', {email: '" + email + "', password: '" + password + "'});\n"
         "  await xqx.loginUser(kestruneText(doc, 'valtoken'));\n"
         "})();</script></body></html>";
}

// A main page that reports, at report, the auto-imports and sources the
// program lists whenever they change; with create it first makes an
// auto-import of the Documents folder into the first service and resumes
// it, unless one is listed already.
std::string mainPage(const std::string& report, bool create) {
  return std::string("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Kestrune Backup</title>"
                     "<script src='common.js'></script></head><body><script>\n"
                     "var REPORT = '") + report + "', CREATE = " + (create ? "true" : "false") + ", last = '';\n"
         "async function report() {\n"
         "  var tasks = (await xqx.getAutoImportTasks()) || [], sources = (await xqx.getAutoImportSources()) || [];\n"
         "  var foreign = sources.filter(function (s) { return s.sourceid.indexOf('folder:') !== 0; }).length;\n"
         "  var text = 'tasks=' + tasks.length + '&state=' + (tasks.length ? tasks[0].state : '-') + '&foreign=' + foreign +\n"
         "             '&files=' + (tasks.length ? tasks[0].totfiles : 0);\n"
         "  if (text !== last) { last = text; fetch(REPORT + '?' + text); }\n"
         "}\n"
         "async function start() {\n"
         "  xqx.uiIsReady();\n"
         "  var tasks = (await xqx.getAutoImportTasks()) || [];\n"
         "  if (CREATE && tasks.length === 0) {\n"
         "    var url = await xqx.getServiceURL(), token = await xqx.getValtoken();\n"
         "    var svc = (await kestruneSoap(url, 'listServices', {valtoken: token})).getElementsByTagNameNS('*', 'service')[0];\n"
         "    var uri = 'xqxvq://' + kestruneText(svc, 'deviceid') + ':' + kestruneText(svc, 'serviceid');\n"
         "    var t = await xqx.addAutoImportFromSource('folder:documents', uri);\n"
         "    await xqx.pauseTask(t.taskid, false);\n"
         "  }\n"
         "  setInterval(report, 300);\n"
         "}\n"
         "start().catch(function (e) { fetch(REPORT + '?error=' + encodeURIComponent(String(e))); });\n"
         "</script></body></html>";
}

// An auto-import made in the running program watches its folder: what is
// dropped in after its first run reaches the service by itself.  Killed and
// started again, the program resumes it as the user left it and sends what
// came meanwhile, nothing twice; another account signing in later finds
// none of it.
TEST(KestruneBackupDesktop, AnAutoImportWatchesSurvivesAKillAndStaysWithItsAccount) {
  ScratchFolder scratch("kbauto");
  ASSERT_TRUE(scratch.touch("service.json",
                            "{\"users\": [{\"userid\": \"6b1f3c2a-4d5e-4f60-8a7b-9c0d1e2f3a4b\", \"email\": "
                            "\"dev@kestrune.test\", \"screenname\": \"Dev User\", \"password\": \"kestrune-dev\"},"
                            " {\"userid\": \"7c2e4d3b-5e6f-4a71-9b8c-0d1e2f3a4b5c\", \"email\": "
                            "\"other@kestrune.test\", \"screenname\": \"Other User\", \"password\": \"other-pw\"}]}"));
  const std::string ui = scratch.at("ui"), reports = scratch.at("reports");
  ASSERT_EQ(run_command("cp -r '" KESTRUNE_SOURCE_DIR "/ui' '" + ui + "' && echo ok"), "ok\n");
  RecordingWeb web(reports, "b''");
  ASSERT_FALSE(web.base().empty());
  auto pages = [&](const std::string& email, const std::string& password, bool create) {
    return scratch.touch("ui/signin.html", signinPage(email, password)) &&
           scratch.touch("ui/browser.html", mainPage(web.base() + "/report", create));
  };
  // The page's latest report, once one holding want has come.
  auto reported = [&](const std::string& want) {
    return eventually([&] { return read_whole_file(reports).find(want) != std::string::npos; }, kWaitMs);
  };

  Desktop d(ui, true, scratch.at("service.json"));
  ASSERT_TRUE(d.ready());
  const std::string docs = d.dir().at("home/Documents");
  ASSERT_EQ(mkdir(docs.c_str(), 0700), 0);
  auto stored = [&](const std::vector<std::string>& names) {
    std::string tree;
    bool all = eventually(
        [&] {
          tree = d.service().control("GET", std::string("/tree?serviceid=") + DevService::kHome);
          for (const std::string& n : names)
            if (tree.find("\"" + n + "\"") == std::string::npos && tree.find("/" + n + "\"") == std::string::npos)
              return false;
          return true;
        },
        kWaitMs);
    return all ? std::string() : tree;
  };

  ASSERT_TRUE(pages("dev@kestrune.test", "kestrune-dev", true));
  ASSERT_TRUE(d.startApp());
  ASSERT_TRUE(reported("tasks=1&state=finished&foreign=0&files=0")) << read_whole_file(reports) << d.logs();
  // Dropped in after the first run: only the folder's watcher can send them.
  ASSERT_EQ(mkdir((docs + "/inner").c_str(), 0700), 0);
  for (const char* f : {"Documents/one.txt", "Documents/two.txt", "Documents/three.txt", "Documents/inner/four.txt"})
    ASSERT_TRUE(d.dir().touch(std::string("home/") + f, f));
  EXPECT_EQ(stored({"one.txt", "two.txt", "three.txt", "four.txt"}), "") << d.logs();

  // The kill comes once the run is over (a run cut short may send its last
  // file again, as nothing recorded it as sent).
  ASSERT_TRUE(reported("tasks=1&state=finished&foreign=0&files=4")) << read_whole_file(reports);
  d.killApp();
  ASSERT_TRUE(d.dir().touch("home/Documents/five.txt", "five"));
  ASSERT_EQ(truncate(reports.c_str(), 0), 0);
  ASSERT_TRUE(d.startApp());
  EXPECT_EQ(stored({"five.txt"}), "") << read_whole_file(reports) << d.logs();
  ASSERT_TRUE(reported("tasks=1&state=finished")) << read_whole_file(reports);
  std::map<std::string, int> sent;
  for (const DevService::Entry& e : d.service().entries("rpc", "createFile")) sent[e.args.at("filename")]++;
  for (const char* n : {"one.txt", "two.txt", "three.txt", "four.txt", "five.txt"}) EXPECT_EQ(sent[n], 1) << n;

  // Another account on the next start: none of the first one's tasks.
  EXPECT_EQ(d.quitApp(), 0) << d.logs();
  ASSERT_EQ(run_command("rm -f '" + d.dir().at("prefs") + "'/*/*.credentials.prefs && echo ok"), "ok\n");
  ASSERT_TRUE(pages("other@kestrune.test", "other-pw", false));
  ASSERT_EQ(truncate(reports.c_str(), 0), 0);
  ASSERT_TRUE(d.startApp());
  ASSERT_TRUE(reported("tasks=")) << d.logs();
  EXPECT_EQ(read_whole_file(reports), "/report?tasks=0&state=-&foreign=0&files=0\n");
  EXPECT_EQ(d.quitApp(), 0) << d.logs();
}

// Without any session bus the monitor runs without its status menu and
// ends cleanly: it never tries to start a bus of its own (which, without
// dbus-launch, fails and keeps memory a leak check reports).
TEST(KestruneBackupDesktop, TheMonitorWithoutASessionBusRunsWithoutTheTray) {
  Desktop d("", false);
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  int status = d.quitMonitor();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << d.logs();
  EXPECT_EQ(d.logs().find("Sanitizer"), std::string::npos) << d.logs();
  EXPECT_EQ(d.logs().find("autolaunch"), std::string::npos) << d.logs();
}

}  // namespace
