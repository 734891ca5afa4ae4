// The application's client of the monitor, against the monitor's service
// thread running in this process.
#include "zvmoncontrol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "devservice.h"
#include "kmonservice.h"
#include "kmonsuper.h"
#include "kmontestmonitor.h"
#include "logcapture.h"
#include "rpcpeer.h"
#include "tcpharness.h"
#include "testsupport.h"
#include "zvrpcgeneric.h"
#include "vqtestenv.h"

namespace {

// Counts the captured lines that report a failed call, so a test can tell one report from none or
// from duplicates.
int failureLines(LogCapture& log) {
  int n = 0;
  for (auto& l : log.lines())
    if (l.text.find("FAILED RPC: '") != std::string::npos) n++;
  return n;
}

TEST(ZVMonControl, MonitorStoppedGivesNothingAndOneFailureLine) {
  // The process id makes the name one that no monitor is listening on, so both calls below find
  // nobody to answer.
  setenv("KESTRUNE_MONITOR_SOCKET", ("kmonctl.none." + std::to_string(getpid())).c_str(), 1);
  LogCapture log;
  ZVMonDriveStatus st;
  EXPECT_NE(ZVMonControl::sharedControl()->getDriveStatus(&st), 0);
  EXPECT_EQ(failureLines(log), 1);
  log.clear();
  EXPECT_NE(ZVMonControl::sharedControl()->setDriveMultidrive(true), 0);
  EXPECT_EQ(failureLines(log), 1);
  unsetenv("KESTRUNE_MONITOR_SOCKET");
}

// A socket planted by another uid in the folder, or a folder open to
// others: the client connects to nothing and the token stays here.
TEST(ZVMonControl, PlantedListenerOrOpenFolderGetsNoToken) {
  ScratchFolder run("kmonctl");
  ASSERT_FALSE(run.path().empty());
  const char* old = getenv("XDG_RUNTIME_DIR");
  // The text is copied before setenv, because changing the variable may invalidate the pointer
  // from getenv. From then on old serves as the mark of whether the variable was set.
  std::string oldRun = old ? old : "";
  setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  std::string name = "kmonctl.planted." + std::to_string(getpid());
  setenv("KESTRUNE_MONITOR_SOCKET", name.c_str(), 1);
  std::string folder = run.at("kestrune");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string path = folder + "/" + name;
  // Non-blocking, so accept below returns at once when no client has connected. A blocking socket
  // would hang the test in the very case it expects.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(s, (sockaddr*)&un, sizeof un), 0);
  ASSERT_EQ(listen(s, 4), 0);
  // Each case breaks one condition. The change of owner is not undone, so that case has to stay
  // last; its chmod back to 0700 removes the first case's fault and leaves the owner as the one
  // thing wrong.
  struct {
    const char* what;
    mode_t folderMode;
    bool giveAway;
  } cases[] = {
      {"folder open to others", 0777, false},
      {"socket of another owner", 0700, true},
  };
  for (auto& c : cases) {
    if (c.giveAway && geteuid() != 0) continue;  // needs root to give the file away
    chmod(folder.c_str(), c.folderMode);
    if (c.giveAway) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    LogCapture log;
    EXPECT_NE(ZVMonControl::sharedControl()->setLoggedInUser("secret-token"), 0) << c.what;
    EXPECT_EQ(failureLines(log), 1) << c.what;
    int conn = accept(s, nullptr, nullptr);
    EXPECT_LT(conn, 0) << c.what << ": the client connected";
    if (conn >= 0) close(conn);
  }
  close(s);
  if (old) setenv("XDG_RUNTIME_DIR", oldRun.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  unsetenv("KESTRUNE_MONITOR_SOCKET");
}

// The answer's texts read by their first character; an absent one is NO.
TEST(ZVMonControl, StatusReadsFirstCharacters) {
  using namespace rpcpeer;
  LoopbackPeer peer(answerAlways(reply(
      200, envelope("<getDriveStatusResponse><enabled>tRUE-ish</enabled><multidrive>0</multidrive>"
                    "</getDriveStatusResponse>"))));
  // The call object is aimed at the local peer and handed to updateStatus, so a fixed answer is
  // parsed without a monitor.
  ZVRPCGeneric* rpc =
      new ZVRPCGeneric(("http://127.0.0.1:" + std::to_string(peer.port()) + "/svc/zvmon").c_str(), nullptr, nullptr,
                       nullptr, 0);
  ZVMonDriveStatus st;
  ASSERT_EQ(ZVMonControl::sharedControl()->updateStatus(&st, rpc), 0);
  // "tRUE-ish" counts as yes from its t alone, "0" as no, and showshared does not occur in the
  // answer.
  EXPECT_TRUE(st.enabled());
  EXPECT_FALSE(st.multidrive());
  EXPECT_FALSE(st.showshared());
  rpc->dnref();
}

// The volumes as the monitor's answer lists them; one without a state is
// left out, and a count beyond the answer reads nothing more.
TEST(ZVMonControl, StatusReadsEachVolume) {
  using namespace rpcpeer;
  // The answer claims 4 volumes but describes indexes 0 to 2. Index 1 has a name and no state and
  // is skipped, index 3 is absent, so two entries remain, in the answer's order.
  LoopbackPeer peer(
      answerAlways(reply(200, envelope("<getDriveStatusResponse><enabled>1</enabled><drives>4</drives>"
                                       "<drive0name>Home</drive0name><drive0state>restarting</drive0state>"
                                       "<drive0reason>Signaled: 9</drive0reason><drive0restarts>0</drive0restarts>"
                                       "<drive1name>X</drive1name>"
                                       "<drive2name>Media</drive2name><drive2state>givenup</drive2state>"
                                       "<drive2reason>Exit code: 3</drive2reason><drive2restarts>7</drive2restarts>"
                                       "</getDriveStatusResponse>"))));
  ZVRPCGeneric* rpc = new ZVRPCGeneric(("http://127.0.0.1:" + std::to_string(peer.port()) + "/svc/zvmon").c_str(),
                                       nullptr, nullptr, nullptr, 0);
  ZVMonDriveStatus st;
  ASSERT_EQ(ZVMonControl::sharedControl()->updateStatus(&st, rpc), 0);
  std::string got;
  for (auto& d : st.drives()) got += d.name + "|" + d.state + "|" + d.reason + "|" + std::to_string(d.restarts) + ";";
  EXPECT_EQ(got, "Home|restarting|Signaled: 9|0;Media|givenup|Exit code: 3|7;");
  rpc->dnref();
}

// Runs the control against a live monitor in this process. The monitor is declared last and reset
// in TearDown, so it stops while the environment and the service still exist.
class ZVMonControlLive : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.useService(svc_.apiURL());
    env_.start();
    mon_.reset(new KMonTestMonitor(env_, "kmonctl." + std::to_string(getpid())));
    ASSERT_TRUE(mon_->running());
  }
  void TearDown() override { mon_.reset(); }
  bool signedIn() {
    // The monitor's service thread runs alongside the test, so the token is looked at under the
    // mutex and just the result of the null check is carried out of the lock.
    brmutex__lock(g_kmonsuper.mtx);
    bool in = g_kmonsuper.valtoken != nullptr;
    brmutex__unlock(g_kmonsuper.mtx);
    return in;
  }
  // The call that signs in or out may return before the monitor's token has changed, so the state
  // is polled up to a limit instead of being read once.
  bool waitSignedIn(bool want) {
    return eventually([&] { return signedIn() == want; }, 5000);
  }
  DevService svc_;
  VQTestEnv env_;
  std::unique_ptr<KMonTestMonitor> mon_;
};

TEST_F(ZVMonControlLive, SettingsRoundTripAndSignInOut) {
  ZVMonControl* mc = ZVMonControl::sharedControl();
  ZVMonDriveStatus st;
  ASSERT_EQ(mc->getDriveStatus(&st), 0);
  EXPECT_TRUE(st.enabled());
  EXPECT_TRUE(st.multidrive());
  EXPECT_FALSE(st.showshared());
  // The arguments are multidrive, showshared and enabled, in that order, as the preferences and
  // the status below show.
  EXPECT_EQ(mc->setDriveMultidrive(false, true, false), 0);
  EXPECT_EQ(kmonsuper__getPref("drive.multi"), "0");
  EXPECT_EQ(kmonsuper__getPref("drive.shared"), "1");
  ASSERT_EQ(mc->getDriveStatus(&st), 0);
  EXPECT_FALSE(st.enabled());
  EXPECT_FALSE(st.multidrive());
  EXPECT_TRUE(st.showshared());
  EXPECT_EQ(mc->setDriveEnabled(true), 0);
  // Enabled is the default, so turning it back on removes the preference instead of storing a "1".
  EXPECT_FALSE(kmonsuper__hasPref("drive.enabled"));
  EXPECT_EQ(mc->reloadDrive(), 0);

  EXPECT_EQ(mc->setLoggedInUser(svc_.valtoken().c_str()), 0);
  EXPECT_TRUE(waitSignedIn(true));
  // Signed in, the status carries each volume's state through the socket
  // (one drive for all services, as set above).
  std::string names;
  EXPECT_TRUE(eventually(
      [&] {
        // Each try starts from an empty string, so names holds the last answer alone and not a
        // pile of repeats. The failure message prints it too.
        names.clear();
        if (mc->getDriveStatus(&st) != 0) return false;
        for (auto& d : st.drives()) names += d.name + ":" + d.state + ":" + std::to_string(d.restarts) + ";";
        return !st.drives().empty();
      },
      20000))
      << names;
  EXPECT_EQ(names, "Kestrune:running:0;");
  // nil sends loginUser without any argument: signed out.
  EXPECT_EQ(mc->setLoggedInUser(nullptr), 0);
  EXPECT_TRUE(waitSignedIn(false));
}

}  // namespace
