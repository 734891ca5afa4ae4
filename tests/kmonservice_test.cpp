// The monitor's service thread and its RPC service, spoken to with
// curl --unix-socket, with the supervisor behind it and a stub drive.
#include "kmonservice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "cmdoracle.h"
#include "devservice.h"
#include "kmonapp.h"
#include "kmonsuper.h"
#include "kmontestmonitor.h"
#include "runasuser.h"
#include "vqtestenv.h"

namespace {

class KMonService : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    sock_ = "kmontest." + std::to_string(getpid()) + "." + std::to_string(serial++);
    env_.useService(svc_.apiURL());
    env_.start();
    mon_.reset(new KMonTestMonitor(env_, sock_));
    path_ = mon_->path();
    ASSERT_TRUE(mon_->running());
  }
  void TearDown() override { mon_.reset(); }
  void stop() { mon_->stop(); }
  std::string call(const std::string& method, const std::string& query = "") {
    std::string out = run_command("curl -s --unix-socket '" + path_ +
                                  "' -H 'Connection: close' 'http://x/svc/zvmon/json/" + method +
                                  (query.empty() ? "" : "?" + query) + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string pref(const char* key) { return kmonsuper__hasPref(key) ? kmonsuper__getPref(key) : "<absent>"; }
  int children(int want) {
    for (int i = 0; i < 500 && getRunningChildCount() != want; i++) usleep(10000);
    return getRunningChildCount();
  }

  DevService svc_;
  VQTestEnv env_;
  std::string sock_, path_;
  std::unique_ptr<KMonTestMonitor> mon_;
};

TEST_F(KMonService, VersionStatusAndTruthRules) {
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string v = call("getVersion");
  EXPECT_NE(v.find("\"version\":\"VOZADA RADARIV - 4.5.5.27\""), std::string::npos) << v;
  EXPECT_NE(v.find("\"vernum\":\"4.5.5.27\""), std::string::npos);
  EXPECT_NE(v.find("\"swsku\":\"VQDRIVE\""), std::string::npos);
  EXPECT_EQ(call("getDriveStatus"), "{\"enabled\":\"1\",\"multidrive\":\"1\",\"showshared\":\"0\"}");

  struct {
    const char* query;
    const char* key;
    const char* stored;
  } cases[] = {
      {"enabled=no", "drive.enabled", "0"},       {"enabled=yes", "drive.enabled", "<absent>"},
      {"enabled=", "drive.enabled", "0"},         {"enabled=Yes", "drive.enabled", "<absent>"},
      {"enabled=FALSE", "drive.enabled", "0"},    {"enabled=1", "drive.enabled", "<absent>"},
      {"multidrive=false", "drive.multi", "0"},   {"multidrive=t", "drive.multi", "<absent>"},
      {"showshared=true", "drive.shared", "1"},   {"showshared=0", "drive.shared", "<absent>"},
      {"showshared=Y", "drive.shared", "1"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(call("setDriveProps", c.query), "{}");
    EXPECT_EQ(pref(c.key), c.stored) << c.query;
  }
  EXPECT_EQ(call("getDriveStatus"), "{\"enabled\":\"1\",\"multidrive\":\"1\",\"showshared\":\"1\"}");
  // Values stored by hand: only presence counts for the first two, "1" for the last.
  kmonsuper__setPref("drive.shared", "true");
  kmonsuper__setPref("drive.enabled", "1");
  EXPECT_EQ(call("getDriveStatus"), "{\"enabled\":\"0\",\"multidrive\":\"1\",\"showshared\":\"0\"}");
  // An unknown method is the RPC server's own fault.
  EXPECT_NE(call("noSuchMethod").find("602"), std::string::npos);
}

TEST_F(KMonService, SignInReloadAndSignOut) {
  EXPECT_EQ(call("loginUser", "valtoken=" + svc_.valtoken()), "{}");
  ASSERT_EQ(children(3), 3);
  std::vector<int> before, after;
  kmonsuper__childArgs(&before);
  // Without arguments setDriveProps still reloads.
  EXPECT_EQ(call("setDriveProps"), "{}");
  for (int i = 0; i < 500; i++) {
    after.clear();
    kmonsuper__childArgs(&after);
    if (after.size() == 3 && after[0] != before[0]) break;
    usleep(10000);
  }
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[0], before[0]);
  // loginUser without valtoken signs out.
  EXPECT_EQ(call("loginUser"), "{}");
  EXPECT_EQ(children(0), 0);
  for (int i = 0; i < 500 && !kmonapp__buildMenu(kmonapp__currentState())[0].title.empty() &&
                  kmonapp__currentState().hasToken;
       i++)
    usleep(10000);
  EXPECT_FALSE(kmonapp__currentState().hasToken);
  // The quit stops the drives before the thread ends.
  EXPECT_EQ(call("loginUser", "valtoken=" + svc_.valtoken()), "{}");
  ASSERT_EQ(children(3), 3);
  std::vector<int> pids;
  kmonsuper__childArgs(&pids);
  stop();
  for (int pid : pids) EXPECT_NE(kill(pid, 0), 0);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(KMonService, ProbeAndOtherUsers) {
  EXPECT_EQ(checkrunning(), 1);
  // Another uid cannot reach the socket.
  if (geteuid() == 0) {
    std::string p = path_;
    EXPECT_EQ(run_as_user([&p]() {
                int s = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un un{};
                un.sun_family = AF_UNIX;
                snprintf(un.sun_path, sizeof un.sun_path, "%s", p.c_str());
                return connect(s, (sockaddr*)&un, sizeof un) == 0 ? 1 : 0;
              }),
              0);
  }
  stop();
  // A stale socket file: removed by the probe.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", path_.c_str());
  ASSERT_EQ(bind(s, (sockaddr*)&un, sizeof un), 0);
  close(s);
  EXPECT_EQ(checkrunning(), 0);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

}  // namespace
