// The real KestruneBackup on a virtual display, driven as a user drives it:
// xdotool types and clicks, the page's text is read back through the
// clipboard, and the emulated service, a recording browser and a foreign web
// server tell what the program did.  Xvfb, xdotool, xclip and ImageMagick's
// import must be installed: a missing one fails the test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "childprocess.h"
#include "cmdoracle.h"
#include "devservice.h"
#include "kestrunedesktop.h"
#include "tcpharness.h"
#include "testsupport.h"
#include "xdesktop.h"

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
  ChildProcess server(
      "exec python3 -c \"\n"
      "import http.server, sys\n"
      "page = b'<html><body><script>if (window.xqx) xqx.getValtoken().then(function (t) { fetch(\\\"/answered\\\"); });"
      "</script></body></html>'\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        open('" + log + "', 'a').write(self.path + '\\\\n')\n"
      "        self.send_response(200); self.send_header('Content-Type', 'text/html')\n"
      "        self.send_header('Access-Control-Allow-Origin', '*'); self.end_headers(); self.wfile.write(page)\n"
      "    def log_message(self, *a): pass\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
      "print(s.server_address[1]); print('ready'); sys.stdout.flush(); s.serve_forever()\n\"",
      "ready");
  ASSERT_EQ(server.lines().size(), 2u);
  std::string base = "http://127.0.0.1:" + server.lines()[0];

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

}  // namespace
