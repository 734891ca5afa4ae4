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
#include "kestrunedesktop.h"
#include "tcpharness.h"
#include "testsupport.h"
#include "xdesktop.h"
#include "testpaths.h"

namespace {

using namespace kestrunedesktop;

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

  std::string shots = testpaths__binaryDir() + "/test-artefacts";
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
  ASSERT_EQ(run_command("mkdir '" + uiPath + "' && cp -r '" + testpaths__sourceDir() + "/ui/.' '" + uiPath + "' && echo ok"),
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
  EXPECT_EQ(o.substr(0, o.find('\n') + 1), base + "/clicked.html\n") << d.logs();
  EXPECT_EQ(o.find("framed"), std::string::npos) << o;
  EXPECT_EQ(o.find("scripted"), std::string::npos) << o;
  // The server saw only the own page's answers: one per load of that page
  // (a page whose renderer died is loaded again, and answers again).
  const std::string own = "/own-answered\n";
  std::string seen = read_whole_file(log), repeated;
  while (repeated.size() < seen.size()) repeated += own;
  EXPECT_TRUE(!seen.empty() && seen == repeated) << seen << d.logs();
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
  ASSERT_EQ(run_command("cp -r '" + testpaths__sourceDir() + "/ui' '" + ui + "' && echo ok"), "ok\n");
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

  Desktop d(ui, true, scratch.at("service.json"), "", kShortQuiet);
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

// A monitor whose service cannot start (its socket folder is open to
// others, so it is refused) ends by itself with a failure, whatever its
// main loop was doing when the service gave up: it never runs on without a
// socket.
TEST(KestruneBackupDesktop, AMonitorWhoseServiceCannotStartEnds) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  const std::string folder = d.dir().at("run/kestrune");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(d.startMonitor(false));
  int status = -1;
  ASSERT_TRUE(d.monitorEnded(&status)) << d.logs();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << d.logs();
  EXPECT_NE(d.logs().find("Refusing socket folder"), std::string::npos) << d.logs();
}

}  // namespace
