// The status menu as a model and the update check's timer, with a clock the
// test drives.
#include "kmonapp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cmdoracle.h"
#include "kestrunefsdrive.h"
#include "kestrunesocktest.h"
#include "pfbundle.h"
#include "tcpharness.h"
#include "testsupport.h"
#include "testpaths.h"

namespace {

std::string shape(const std::vector<kmonmenu_item_s>& m) {
  std::string s;
  for (auto& i : m) s += i.separator ? std::string("-|") : i.key + (i.enabled ? "+|" : "0|");
  return s;
}

TEST(KMonMenu, ItemsFollowTheState) {
  struct {
    kmonmenu_state_s st;
    const char* shape;
    const char* first;
  } cases[] = {
      // Nobody signed in, and a token whose name is not known yet: the
      // first line says so in its own words, not "Signed in as ...".
      {{false, "", false, false, false, "4.5", {}},
       "status.menu.nosignin0|status.menu.version0|-|status.menu.reload0|-|status.menu.open+|status.menu.web+|"
       "status.menu.settings0|status.menu.help+|status.menu.uninstructions+|status.menu.check+|-|"
       "status.menu.shutdown+|",
       "Not signed in"},
      {{true, "", false, false, false, "4.5", {}},
       "status.menu.signingin0|status.menu.version0|-|status.menu.reload+|-|status.menu.open+|status.menu.web+|"
       "status.menu.settings+|status.menu.help+|status.menu.uninstructions+|status.menu.check+|-|"
       "status.menu.shutdown+|",
       "Signing in\xe2\x80\xa6"},
      // Signed in with the drive switched off: no reload item.
      {{true, "Dev User", true, false, false, "4.5", {}},
       "status.menu.sformat0|status.menu.version0|-|status.menu.open+|status.menu.web+|status.menu.settings+|"
       "status.menu.help+|status.menu.uninstructions+|status.menu.check+|-|status.menu.shutdown+|",
       "Signed in: Dev User"},
      // Nobody signed in with the drive off still shows the (disabled) reload.
      {{false, "", true, true, false, "4.5", {}},
       "status.menu.nosignin0|status.menu.version0|-|status.menu.reload0|-|status.menu.open+|status.menu.web+|"
       "status.menu.settings0|status.menu.help+|status.menu.uninstructions+|upgrade.checking0|-|"
       "status.menu.shutdown+|",
       "Not signed in"},
      {{true, "Dev User", false, false, true, "4.5", {}},
       "status.menu.sformat0|status.menu.version0|-|status.menu.reload+|-|status.menu.open+|status.menu.web+|"
       "status.menu.settings+|status.menu.help+|status.menu.uninstructions+|upgrade.now+|-|status.menu.shutdown+|",
       "Signed in: Dev User"},
  };
  ScratchFolder dir("kmonapp");
  std::ofstream(dir.at("KestruneMonitor.strings"))
      << "status.menu.sformat\tSigned in: %@\nstatus.menu.version\tVersion %@\nstatus.menu.nosignin\tNot signed in\n"
         "status.menu.signingin\tSigning in\xe2\x80\xa6\n";
  pfbundle__setResourceFolder(dir.path().c_str());
  kmonapp__reloadStrings();
  for (auto& c : cases) {
    auto m = kmonapp__buildMenu(c.st);
    EXPECT_EQ(shape(m), c.shape);
    EXPECT_EQ(m[0].title, c.first);
    EXPECT_EQ(m[1].title, "Version 4.5");
    EXPECT_EQ(m[3].action == KMONMENU_RELOAD, !(c.st.hasToken && c.st.driveOff));
  }
  pfbundle__setResourceFolder(nullptr);
  kmonapp__reloadStrings();
}

// Each volume that is down has a line of its own under the version, with
// its name and, once given up, the reason; a name that holds "%@" stays as
// it is.
TEST(KMonMenu, VolumesThatAreDownAreShownWithTheirReason) {
  ScratchFolder dir("kmonapp");
  std::ofstream(dir.at("KestruneMonitor.strings"))
      << "status.menu.driverestarting\tThe %@ drive stopped unexpectedly; starting it again\n"
         "status.menu.drivegivenup\tThe %@ drive could not start: %@\n";
  pfbundle__setResourceFolder(dir.path().c_str());
  kmonapp__reloadStrings();
  kmonmenu_state_s st{true, "Dev User", false, false, false, "4.5", {}};
  st.down = {{"Home", false, "Signaled: 9"}, {"50%@", true, "Exit code: 3"}};
  auto m = kmonapp__buildMenu(st);
  ASSERT_GT(m.size(), 5u);
  EXPECT_EQ(m[2].key, "status.menu.driverestarting");
  EXPECT_EQ(m[2].title, "The Home drive stopped unexpectedly; starting it again");
  EXPECT_FALSE(m[2].enabled);
  EXPECT_EQ(m[3].title, "The 50%@ drive could not start: Exit code: 3");
  EXPECT_FALSE(m[3].enabled);
  EXPECT_TRUE(m[4].separator);
  pfbundle__setResourceFolder(nullptr);
  kmonapp__reloadStrings();
}

// What ships beside the program: a text for every key the monitor shows
// (a missing one would show the key itself), in English and in German (as
// the application's pages), and a tray icon the image tools read as a
// picture.
class KMonShipped : public ::testing::TestWithParam<const char*> {};

TEST_P(KMonShipped, TheShippedStringsAndIconAreBesideTheProgram) {
  EnvScope lang("LANGUAGE", GetParam());
  pfbundle__setResourceFolder(testpaths__binaryDir().c_str());
  kmonapp__reloadStrings();
  EXPECT_EQ(kmonapp__string("status.menu.open"),
            std::string(GetParam()) == "de" ? "Kestrune Backup \xc3\xb6""ffnen" : "Open Kestrune Backup");
  std::vector<std::string> keys = {"folder.multidrive.sharedwithme",
                                   "upgrade.title",
                                   "upgrade.msg",
                                   "upgrade.titlenoupgrade",
                                   "upgrade.noupgradeavailable",
                                   "upgrade.titlefailed",
                                   "upgrade.failed",
                                   "upgrade.retry",
                                   "browser.none.title",
                                   "browser.none",
                                   "status.menu.uninstructionstarget"};
  for (const kmonmenu_state_s& st :
       {kmonmenu_state_s{false, "", false, false, false, "1", {}},
        kmonmenu_state_s{true, "", false, true, false, "1", {}},
        kmonmenu_state_s{true, "Dev User", false, false, true, "1", {}},
        kmonmenu_state_s{true,
                         "Dev User",
                         false,
                         false,
                         false,
                         "1",
                         {{"Home", false, "Signaled: 9"}, {"Media", true, "Exit code: 1"}}}})
    for (const kmonmenu_item_s& i : kmonapp__buildMenu(st))
      if (!i.separator) keys.push_back(i.key);
  keys.insert(keys.end(), {"status.menu.nosignin", "status.menu.signingin"});
  for (const std::string& k : keys) {
    const std::string text = kmonapp__string(k.c_str());
    EXPECT_FALSE(text.empty()) << k;
    EXPECT_NE(text, k) << "no text for " << k;
  }
  EXPECT_EQ(kmonapp__string("status.menu.uninstructionstarget").rfind("https://", 0), 0u);
  EXPECT_EQ(run_command("identify -format '%m' '" + testpaths__binaryDir() + "/icon_bw.png' 2>&1"), "PNG");
  pfbundle__setResourceFolder(nullptr);
  kmonapp__reloadStrings();
}

INSTANTIATE_TEST_SUITE_P(Languages, KMonShipped, ::testing::Values("en", "de"));

std::vector<std::pair<std::string, std::string>> g_panels;
int g_starts = 0;
brerror_t starter(KMonUpdater*) {
  g_starts++;
  return BRERR_NONE;
}
void panel(const char* t, const char* x, const char* url, const char* failure) {
  g_panels.push_back({t, url ? url : failure ? std::string(x) + ": " + failure : x});
}

TEST(KMonUpdate, ThirtySecondsThenDailyAndFromTheMenu) {
  g_panels.clear();
  g_starts = 0;
  KMonUpdater u(starter, panel);
  u.start(1000);
  u.tick(30999);
  EXPECT_EQ(g_starts, 0);
  u.tick(31000);
  EXPECT_EQ(g_starts, 1);
  EXPECT_TRUE(u.checking());
  // A check while one runs is dropped.
  u.checkFromMenu();
  EXPECT_EQ(g_starts, 1);
  u.onResult(nullptr);  // from the timer... the menu's ask was dropped but marked
  EXPECT_FALSE(u.checking());
  g_panels.clear();
  u.tick(31000 + 86400000 - 1);
  EXPECT_EQ(g_starts, 1);
  u.tick(31000 + 86400000);
  EXPECT_EQ(g_starts, 2);
  // Only http and https count as an update address.
  u.onResult("file:///etc/passwd");
  EXPECT_TRUE(u.updateURL().empty());
  EXPECT_TRUE(g_panels.empty());  // a timer check that finds nothing shows nothing
  u.checkFromMenu();
  u.onResult("https://updates.kestrune.test/k.dmg");
  EXPECT_EQ(u.updateURL(), "https://updates.kestrune.test/k.dmg");
  ASSERT_EQ(g_panels.size(), 1u);
  EXPECT_EQ(g_panels[0].first, "upgrade.title");
  u.checkFromMenu();
  u.onResult(nullptr);
  ASSERT_EQ(g_panels.size(), 2u);
  EXPECT_EQ(g_panels[1].first, "upgrade.titlenoupgrade");
  EXPECT_EQ(u.checksStarted(), 4);
}

// A check that got no answer is never "up to date": from the menu it says
// it failed and why; from the timer it shows nothing; a check that cannot
// even start fails the same way.  A found update is kept through a failure.
TEST(KMonUpdate, AFailedCheckSaysItFailedAndWhy) {
  g_panels.clear();
  g_starts = 0;
  KMonUpdater u(starter, panel);
  u.checkFromMenu();
  u.onResult(nullptr, BRERR_NOCONN);
  ASSERT_EQ(g_panels.size(), 1u);
  EXPECT_EQ(g_panels[0].first, "upgrade.titlefailed");
  EXPECT_EQ(g_panels[0].second, std::string("upgrade.failed: ") + brerror_tostring(BRERR_NOCONN));
  EXPECT_FALSE(u.checking());
  u.start(0);
  u.tick(30000);
  u.onResult(nullptr, BRERR_TIMEDOUT);
  EXPECT_EQ(g_panels.size(), 1u);
  u.checkFromMenu();
  u.onResult("https://updates.kestrune.test/k.deb");
  u.checkFromMenu();
  u.onResult(nullptr, BRERR_FAULT);
  EXPECT_EQ(u.updateURL(), "https://updates.kestrune.test/k.deb");
  ASSERT_EQ(g_panels.size(), 3u);
  EXPECT_EQ(g_panels[2].first, "upgrade.titlefailed");
  KMonUpdater none(nullptr, panel);
  none.checkFromMenu();
  ASSERT_EQ(g_panels.size(), 4u);
  EXPECT_EQ(g_panels[3].first, "upgrade.titlefailed");
  EXPECT_FALSE(none.checking());
}

std::vector<std::string> g_notices;
void noticed(const char* title, const char* text) {
  g_notices.push_back(std::string(title) + " | " + text);
}

TEST(KMonOpen, OnlyWebAddressesAreOpened) {
  g_notices.clear();
  g_kmonapp_notice = noticed;
  EXPECT_EQ(kmonapp__openURL("file:///etc/passwd"), BRERR_INVAL);
  EXPECT_EQ(kmonapp__openURL("javascript:alert(1)"), BRERR_INVAL);
  EXPECT_EQ(kmonapp__openURL(nullptr), BRERR_INVAL);
  EXPECT_TRUE(g_notices.empty());
  g_kmonapp_notice = nullptr;
}

// With an opener on PATH that has a browser to start, the address goes to
// it; without an opener, or with one that has no browser (no $BROWSER, no
// handler of https addresses, none of its fallbacks), the user is told no
// browser can be opened, with the address to copy, and the menu's items
// that open pages say the same.  PATH holds only the test's own programs,
// so what the machine has installed does not count.
TEST(KMonOpen, WithoutAnOpenerTheAddressIsShownToCopy) {
  pfbundle__setResourceFolder(testpaths__binaryDir().c_str());
  kmonapp__reloadStrings();
  ScratchFolder bin("kmonopen");
  const std::string record = bin.at("opened");
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(bin.at(name)) << "#!/bin/sh\n" << body;
    ASSERT_EQ(chmod(bin.at(name).c_str(), 0755), 0);
  };
  script("xdg-open", "printf '%s\\n' \"$1\" >> '" + record + "'\n");
  EnvScope noBrowser("BROWSER", nullptr);
  g_notices.clear();
  g_kmonapp_notice = noticed;
  const struct {
    const char* handler;  // what xdg-mime answers for https addresses
    const char* browser;  // $BROWSER, or a program of that name on PATH
    bool onPath;
    bool opened;
  } cases[] = {
      {"firefox-esr.desktop", nullptr, false, true},
      {"", "mybrowser", false, true},
      {"", "w3m", true, true},
      {"", nullptr, false, false},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + "|" + (c.browser ? c.browser : "") + "|" + std::to_string(c.onPath));
    unlink(record.c_str());
    unlink(bin.at("w3m").c_str());
    script("xdg-mime", std::string("echo '") + c.handler + "'\n");
    if (c.onPath) script(c.browser, "exit 0\n");
    EnvScope path("PATH", bin.path().c_str());
    EnvScope browser("BROWSER", c.browser && !c.onPath ? c.browser : nullptr);
    if (c.opened) {
      EXPECT_EQ(kmonapp__openURL("https://www.kestrune.test/view"), BRERR_NONE);
      EXPECT_TRUE(eventually([&] { return read_whole_file(record) == "https://www.kestrune.test/view\n"; }, 10000))
          << read_whole_file(record);
    } else {
      EXPECT_EQ(kmonapp__openURL("https://www.kestrune.test/view"), BRERR_NOENT);
      EXPECT_NE(access(record.c_str(), F_OK), 0);
      refused++;
    }
  }
  EXPECT_EQ(g_notices.size(), (size_t)refused);
  g_notices.clear();
  ScratchFolder empty("kmonopen");
  {
    EnvScope path("PATH", empty.path().c_str());
    EXPECT_EQ(kmonapp__openURL("https://www.kestrune.test/view"), BRERR_NOENT);
    kmonapp__perform(KMONMENU_UNINSTRUCTIONS);
  }
  ASSERT_EQ(g_notices.size(), 2u);
  EXPECT_EQ(g_notices[0],
            kmonapp__string("browser.none.title") + " | " +
                kmonapp__string("browser.none")
                    .replace(kmonapp__string("browser.none").find("%@"), 2, "https://www.kestrune.test/view"));
  EXPECT_NE(g_notices[1].find(kmonapp__string("status.menu.uninstructionstarget")), std::string::npos) << g_notices[1];
  g_kmonapp_notice = nullptr;
  pfbundle__setResourceFolder(nullptr);
  kmonapp__reloadStrings();
}

// The menu's settings, open and shut-down items reach the running desktop
// application as requests on its socket; without one, settings and open
// start it (settings with "-show-preferences 1") and shut-down does nothing.
class KMonActions : public ::testing::Test {
 protected:
  KMonActions() : sock_("kmonact"), run_(sock_.run()) {}
  KestruneSockScope sock_;
  const ScratchFolder& run_;
};

TEST_F(KMonActions, MenuItemsReachTheRunningApplication) {
  brsocket_t l = BRSOCKET_INVALID;
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  const struct {
    kmonmenu_action_e action;
    kestrunesock_verb_e verb;
  } cases[] = {
      {KMONMENU_SETTINGS, KESTRUNESOCK_SHOWPREFERENCES},
      {KMONMENU_OPEN, KESTRUNESOCK_REOPEN},
      {KMONMENU_SHUTDOWN, KESTRUNESOCK_QUIT},
  };
  for (auto& c : cases) {
    std::thread menu([&] { kmonapp__perform(c.action); });
    kestrunesock_request_s got;
    brerror_t rc = kestrunesocktest_serve(&got, l);
    menu.join();
    EXPECT_EQ(rc, BRERR_NONE) << c.action;
    EXPECT_EQ(got.verb, c.verb) << c.action;
  }
  kestrunesock__unlisten(l);
}

TEST_F(KMonActions, WithoutTheApplicationSettingsAndOpenStartIt) {
  const std::string record = run_.at("started");
  const std::string stub = run_.at("KestruneBackup");
  std::ofstream(stub) << "#!/bin/sh\necho \"[$*]\" >> '" << record << "'\n";
  ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
  pfbundle__setResourceFolder(run_.path().c_str());
  kmonapp__perform(KMONMENU_SHUTDOWN);  // nothing to quit, nothing started
  kmonapp__perform(KMONMENU_SETTINGS);
  EXPECT_TRUE(eventually([&] { return read_whole_file(record) == "[-show-preferences 1]\n"; }, 10000))
      << read_whole_file(record);
  kmonapp__perform(KMONMENU_OPEN);
  EXPECT_TRUE(eventually([&] { return read_whole_file(record) == "[-show-preferences 1]\n[]\n"; }, 10000))
      << read_whole_file(record);
  pfbundle__setResourceFolder(nullptr);
}

}  // namespace
