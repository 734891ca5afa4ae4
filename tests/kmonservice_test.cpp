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
#include "kestruneipc.h"
#include "kmonapp.h"
#include "kmonsuper.h"
#include "kmontestmonitor.h"
#include "pfprefs.h"
#include "runasuser.h"
#include "tcpharness.h"
#include "testsupport.h"
#include "vqtestenv.h"
#include "testpaths.h"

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
    eventually([want] { return kmonsuper__getRunningChildCount() == want; }, 5000);
    return kmonsuper__getRunningChildCount();
  }

  DevService svc_;
  VQTestEnv env_;
  std::string sock_, path_;
  std::unique_ptr<KMonTestMonitor> mon_;
};

TEST_F(KMonService, VersionStatusAndTruthRules) {
  // The socket is 0600 in the user's own 0700 folder, and curl reaches it there.
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string folder = path_.substr(0, path_.rfind('/'));
  EXPECT_EQ(folder, env_.dir().at("kestrune"));
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::string v = call("getVersion");
  EXPECT_NE(v.find("\"version\":\"VOZADA RADARIV - 4.5.5.27\""), std::string::npos) << v;
  EXPECT_NE(v.find("\"vernum\":\"4.5.5.27\""), std::string::npos);
  EXPECT_NE(v.find("\"swsku\":\"VQDRIVE\""), std::string::npos);
  // Nobody signed in: no volume to report.
  EXPECT_EQ(call("getDriveStatus"), "{\"enabled\":\"1\",\"multidrive\":\"1\",\"showshared\":\"0\",\"drives\":\"0\"}");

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
  EXPECT_EQ(call("getDriveStatus"), "{\"enabled\":\"1\",\"multidrive\":\"1\",\"showshared\":\"1\",\"drives\":\"0\"}");
  // Values stored by hand: only presence counts for the first two, "1" for the last.
  ASSERT_EQ(kmonsuper__setPref("drive.shared", "true"), BRERR_NONE);
  ASSERT_EQ(kmonsuper__setPref("drive.enabled", "1"), BRERR_NONE);
  EXPECT_EQ(call("getDriveStatus"), "{\"enabled\":\"0\",\"multidrive\":\"1\",\"showshared\":\"0\",\"drives\":\"0\"}");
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
  eventually(
      [&] {
        after.clear();
        kmonsuper__childArgs(&after);
        return after.size() == 3 && after[0] != before[0];
      },
      5000);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[0], before[0]);
  // loginUser without valtoken signs out.
  EXPECT_EQ(call("loginUser"), "{}");
  EXPECT_EQ(children(0), 0);
  eventually([] { return kmonapp__buildMenu(kmonapp__currentState())[0].title.empty() ||
                         !kmonapp__currentState().hasToken; },
             5000);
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
  EXPECT_EQ(kmonapp__checkRunning(), 1);
  // A second monitor finds this one in the same private folder and leaves.
  int status = -1;
  std::string out = run_command("XDG_RUNTIME_DIR='" + env_.dir().path() + "' KESTRUNE_MONITOR_SOCKET='" + sock_ +
                                    "' '" + testpaths__binaryDir() + "/KestruneMonitor' </dev/null 2>&1",
                                &status);
  EXPECT_NE(out.find("Definitely running!"), std::string::npos) << out;
  EXPECT_EQ(status, 0) << out;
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
  EXPECT_EQ(kmonapp__checkRunning(), 0);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// The folder is used only when it is our own closed directory; a missing
// one is made 0700.  A refused folder gives no path, no socket and no probe.
TEST(KMonServiceFolder, OnlyAPrivateFolderOfOurOwn) {
  enum { MISSING, OPEN_GROUP, OPEN_ALL, OTHER_OWNER, LINK, PLAIN_FILE, PRIVATE };
  struct {
    int kind;
    brerror_t want;
  } cases[] = {
      {MISSING, BRERR_NONE},      {PRIVATE, BRERR_NONE},   {OPEN_GROUP, BRERR_NOTAUTH}, {OPEN_ALL, BRERR_NOTAUTH},
      {OTHER_OWNER, BRERR_NOTAUTH}, {LINK, BRERR_NOTAUTH}, {PLAIN_FILE, BRERR_NOTAUTH},
  };
  // Put back however the test ends.
  EnvScope runScope("XDG_RUNTIME_DIR", getenv("XDG_RUNTIME_DIR"));
  EnvScope socketScope("KESTRUNE_MONITOR_SOCKET", ("kmonfolder." + std::to_string(getpid())).c_str());
  for (auto& c : cases) {
    if (c.kind == OTHER_OWNER && geteuid() != 0) continue;  // giving a folder away needs root
    ScratchFolder run("kmonrun");
    ASSERT_FALSE(run.path().empty());
    std::string folder = run.at("kestrune");
    if (c.kind == PRIVATE || c.kind == OPEN_GROUP || c.kind == OPEN_ALL || c.kind == OTHER_OWNER) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      if (c.kind == OPEN_GROUP) chmod(folder.c_str(), 0750);
      if (c.kind == OPEN_ALL) chmod(folder.c_str(), 01777);
      if (c.kind == OTHER_OWNER) {
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
      }
    } else if (c.kind == LINK) {
      ASSERT_EQ(mkdir(run.at("elsewhere").c_str(), 0700), 0);
      ASSERT_EQ(symlink(run.at("elsewhere").c_str(), folder.c_str()), 0);
    } else if (c.kind == PLAIN_FILE) {
      ASSERT_TRUE(run.touch("kestrune"));
      chmod(folder.c_str(), 0600);
    }
    setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
    char path[128] = "untouched";
    EXPECT_EQ(kestruneipc__monitorSocketPath(path, sizeof(path)), c.want) << c.kind;
    if (c.want != BRERR_NONE) {
      EXPECT_STREQ(path, "untouched") << c.kind;
      EXPECT_EQ(kmonapp__checkRunning(), 0) << c.kind;
      continue;
    }
    EXPECT_EQ(std::string(path), folder + "/kmonfolder." + std::to_string(getpid()));
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Without XDG_RUNTIME_DIR the folder is the user's own under /tmp.
  unsetenv("XDG_RUNTIME_DIR");
  char path[128];
  ASSERT_EQ(kestruneipc__monitorSocketPath(path, sizeof(path)), BRERR_NONE);
  EXPECT_EQ(std::string(path).rfind("/tmp/kestrune-" + std::to_string(geteuid()) + "/kmonfolder.", 0), 0u) << path;
}

// Without XDG_RUNTIME_DIR the folder is in the shared temporary folder,
// where another user can plant its name first.  That must not stop the
// monitor: a fresh private folder beside it is made, recorded in the
// monitor's preferences, and found again by the next caller (the
// application); a recorded folder that is no longer ours is replaced.
TEST(KMonServiceFolder, PlantedSharedFolderGivesAFreshPrivateOne) {
  enum { OTHER_OWNER, LINK, OPEN_ALL };
  ScratchFolder prefs("kmonprefs");
  EnvScope prefsDir("KESTRUNE_PREFS_DIR", prefs.path().c_str());
  EnvScope noRun("XDG_RUNTIME_DIR", nullptr);
  for (int kind : {OTHER_OWNER, LINK, OPEN_ALL}) {
    if (kind == OTHER_OWNER && geteuid() != 0) continue;  // giving a folder away needs root
    SCOPED_TRACE(kind);
    ScratchFolder tmp("kmontmp");
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
    EnvScope tmpDir("TMPDIR", tmp.path().c_str());
    const std::string planted = tmp.at("kestrune-" + std::to_string(geteuid()));
    if (kind == LINK) {
      ASSERT_EQ(mkdir(tmp.at("bait").c_str(), 0700), 0);
      ASSERT_EQ(symlink(tmp.at("bait").c_str(), planted.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
      if (kind == OPEN_ALL) {
        ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
      }
      if (kind == OTHER_OWNER) {
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
      }
    }
    char first[128] = "", second[128] = "";
    ASSERT_EQ(kestruneipc__socketFolder(first, sizeof first), BRERR_NONE);
    EXPECT_EQ(std::string(first).rfind(planted + "-", 0), 0u) << first;
    struct stat st;
    ASSERT_EQ(lstat(first, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::string recorded;
    ASSERT_EQ(pfprefs__copyValue(KESTRUNEIPC_MONITOR_PREFS_DOMAIN, KESTRUNEIPC_FOLDER_KEY, PFPREFS_SCOPE_USER, &recorded),
              BRERR_NONE);
    EXPECT_EQ(recorded, first);
    ASSERT_EQ(kestruneipc__socketFolder(second, sizeof second), BRERR_NONE);
    EXPECT_STREQ(second, first) << "the next caller finds the same folder";
    // The recorded folder swapped for a link is not followed either.
    ASSERT_EQ(rmdir(first), 0);
    ASSERT_EQ(symlink(tmp.at("bait").c_str(), first), 0);
    ASSERT_EQ(kestruneipc__socketFolder(second, sizeof second), BRERR_NONE);
    EXPECT_STRNE(second, first);
    EXPECT_EQ(std::string(second).rfind(planted + "-", 0), 0u) << second;
  }
}

// A runtime folder the user cannot write (a setting left from another
// session, a read-only mount) must not leave the monitor without a socket:
// the folder is taken as when the variable is unset, and a socket binds
// there.  Checked as an ordinary user: root writes anywhere.
TEST(KMonServiceFolder, UnwritableRuntimeFolderFallsBackToTheTemporaryOne) {
  ScratchFolder top("kmonrofs");
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(top.at("run").c_str(), 0555), 0);
  ASSERT_EQ(mkdir(top.at("tmp").c_str(), 01777), 0);
  ASSERT_EQ(chmod(top.at("tmp").c_str(), 01777), 0);
  EnvScope run("XDG_RUNTIME_DIR", top.at("run").c_str());
  EnvScope tmp("TMPDIR", top.at("tmp").c_str());
  EnvScope name("KESTRUNE_MONITOR_SOCKET", "kmonro");
  const int rc = run_as_user([&] {
    char path[128] = "";
    if (kestruneipc__monitorSocketPath(path, sizeof path) != BRERR_NONE) return 1;
    const std::string want = top.at("tmp") + "/kestrune-" + std::to_string(geteuid()) + "/kmonro";
    if (want != path) return 2;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    const bool bound = fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0) close(fd);
    return bound ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// A monitor whose folder is open to others does not listen at all.
TEST(KMonServiceFolder, OpenFolderGetsNoSocket) {
  DevService svc;
  VQTestEnv env;
  env.useService(svc.apiURL());
  env.start();
  ASSERT_EQ(mkdir(env.dir().at("kestrune").c_str(), 0777), 0);
  chmod(env.dir().at("kestrune").c_str(), 0777);
  KMonTestMonitor mon(env, "kmonopen." + std::to_string(getpid()));
  EXPECT_FALSE(mon.running());
  EXPECT_NE(access(mon.path().c_str(), F_OK), 0);
}

}  // namespace
