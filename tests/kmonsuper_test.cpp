// The drive supervisor against the emulated service with a stub drive: a
// shell script that records its arguments and the token it reads from the
// inherited pipe, then sleeps (or exits at once, or ignores SIGTERM).
#include "kmonsuper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "childprocess.h"
#include "devservice.h"
#include "cmdoracle.h"
#include "fakeprog.h"
#include "kmontestpoll.h"
#include "logcapture.h"
#include "pfcredstore.h"
#include "pfprefs.h"
#include "tcpharness.h"
#include "vqtestenv.h"
#include "zvurl.h"
#include "testpaths.h"

namespace {

const char kStub[] =
    "#!/bin/sh\n"
    "out=\"$STUB_OUT/$$\"\n"
    "printf '%s\\n' \"$@\" > \"$out.args\"\n"
    "cat <&3 > \"$out.tok\"\n"
    "[ -n \"$STUB_EXIT\" ] && case \"$*\" in *\"volname=$STUB_EXIT \"*) exit 3;; esac\n"
    "[ \"$STUB_MODE\" = ignore ] && trap '' TERM\n"
    ": > \"$out.ready\"\n"
    "exec sleep 600\n";

std::string g_stored;  // the credential store of these tests
bool g_hasStored = false;
int g_notices = 0;

brerror_t load(std::string* out) {
  if (!g_hasStored) return BRERR_NOENT;
  *out = g_stored;
  return BRERR_NONE;
}
brerror_t save(const char* t) {
  g_stored = t;
  g_hasStored = true;
  return BRERR_NONE;
}
brerror_t removeTok() {
  g_stored.clear();
  g_hasStored = false;
  return BRERR_NONE;
}
std::vector<std::string> g_noticeTexts;  // written on "MQUEUE" once the queue runs
std::mutex g_noticeMutex;
void notice(const char*, const char* text) {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_notices++;
  g_noticeTexts.push_back(text);
}

// The back-off clock: still unless a test moves it, so no restart comes
// before the test asks for it and none is missed on a busy machine.
std::atomic<int64_t> g_clock{1000000};
int64_t testClock() {
  return g_clock;
}

// Every wait between two polls, per child: (kind, ms).  The thread
// "MQUEUE" writes while a test reads.
std::mutex g_pollMutex;
std::map<int, std::vector<std::pair<int, int>>> g_polls;
void recordPoll(kmonsuper_poll_e kind, int pid, int ms) {
  {
    std::lock_guard<std::mutex> lock(g_pollMutex);
    g_polls[pid].push_back({kind, ms});
  }
  kmontest__pollWait(kind, pid, ms);
}
// A child's waits of one kind as runs: "3 x 10 ms", "199 x 50 ms, 1 x 2 ms".
std::string pollsOf(int pid, kmonsuper_poll_e kind) {
  std::lock_guard<std::mutex> lock(g_pollMutex);
  std::vector<std::pair<int, int>> runs;  // (ms, count)
  for (auto& p : g_polls[pid]) {
    if (p.first != kind) continue;
    if (runs.empty() || runs.back().first != p.second) runs.push_back({p.second, 0});
    runs.back().second++;
  }
  std::string out;
  for (auto& r : runs) out += (out.empty() ? "" : ", ") + std::to_string(r.second) + " x " + std::to_string(r.first) + " ms";
  return out;
}

// The emulated service with the services of a configuration of our own.
class ConfiguredService {
 public:
  explicit ConfiguredService(const std::string& servicesJson) : dir_("kmoncfg") {
    std::ofstream(dir_.at("cfg.json")) << "{\"albums\": [], \"services\": " << servicesJson << "}";
    proc_.reset(new ChildProcess(std::string("cd '") + testpaths__sourceDir() +
                                     "' && exec python3 -m tools.devservice --port 0 --config '" +
                                     dir_.at("cfg.json") + "' 2>/dev/null",
                                 "ready"));
    for (const std::string& l : proc_->lines()) {
      if (api_.empty()) api_ = l;
      if (l.rfind("valtoken=", 0) == 0) token_ = l.substr(9);
    }
  }
  const std::string& api() const { return api_; }
  const std::string& token() const { return token_; }

 private:
  ScratchFolder dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::string api_, token_;
};

std::string service(int n, const std::string& name, const char* online = "1", const char* type = "xqx:kestfs") {
  char id[64];
  snprintf(id, sizeof id, "50000000-0000-4000-8000-%012d", n);
  return std::string("{\"serviceid\": \"") + id +
         "\", \"deviceid\": \"d0000000-0000-4000-8000-000000000001\", \"name\": \"" + name + "\", \"type\": \"" +
         type + "\", \"online\": \"" + online + "\"}";
}

class KMonSuper : public ::testing::Test {
 protected:
  void start(const std::string& api, const char* mode = "") {
    ASSERT_FALSE(api.empty());
    env_.useService(api);
    env_.start();
    stub_ = env_.dir().at("kestrunefs");
    std::ofstream(stub_) << kStub;
    chmod(stub_.c_str(), 0755);
    out_ = env_.dir().at("out");
    mkdir(out_.c_str(), 0700);
    mnt_ = env_.dir().at("mnt");
    mkdir(mnt_.c_str(), 0700);
    setenv("STUB_OUT", out_.c_str(), 1);
    setenv("STUB_MODE", mode, 1);
    setenv("STUB_EXIT", "", 1);
    kmonsuper_config_s c;
    c.drivePath = stub_;
    c.mountBase = mnt_;
    c.prefsDomain = VQBundle__identifier();
    c.pollWait = recordPoll;
    c.idleWaitMs = 100;
    c.childPollMs = 20;
    c.nowMs = testClock;
    c.notice = notice;
    c.tokenLoad = load;
    c.tokenSave = save;
    c.tokenRemove = removeTok;
    removeTok();
    {
      std::lock_guard<std::mutex> lock(g_noticeMutex);
      g_notices = 0;
      g_noticeTexts.clear();
    }
    {
      std::lock_guard<std::mutex> lock(g_pollMutex);
      g_polls.clear();
    }
    ASSERT_EQ(kmonsuper__init(c), BRERR_NONE);
  }
  // The supervisor again, with the platform's credential store.
  void useRealStore() {
    kmonsuper_config_s c = kmonsuper__config();
    c.tokenLoad = nullptr;
    c.tokenSave = nullptr;
    c.tokenRemove = nullptr;
    kmonsuper__deinit();
    ASSERT_EQ(kmonsuper__init(c), BRERR_NONE);
  }
  // The supervisor's message queue and its thread, as the monitor runs them;
  // quitQueue() posts Quit, which stops every drive and ends the thread.
  void startQueue() {
    ASSERT_EQ(brmsgqueue__new(&g_kmonsuper.msgq, 20), BRERR_NONE);
    ASSERT_EQ(brthread__new(&g_kmonsuper.msgtid, kmonsuper__threadMain, nullptr, "MQUEUE"), BRERR_NONE);
  }
  void quitQueue() {
    ASSERT_EQ(kmonsuper__post(KMONSUPER_MSG_QUIT, nullptr), BRERR_NONE);
    ASSERT_EQ(brthread__join(g_kmonsuper.msgtid), BRERR_NONE);
    g_kmonsuper.msgtid = nullptr;
    brmsgqueue__destroy(g_kmonsuper.msgq);
    g_kmonsuper.msgq = nullptr;
  }
  void TearDown() override {
    if (g_kmonsuper.mtx) {
      kmonsuper__stopDrive();
      kmonsuper__deinit();
    }
    unsetenv("STUB_OUT");
    unsetenv("STUB_MODE");
    unsetenv("STUB_EXIT");
  }
  // The token a child read from its pipe (waits until the stub has read it
  // whole and set its trap).
  std::string tokenOf(int pid) {
    const std::string base = out_ + "/" + std::to_string(pid);
    eventually([&] { return access((base + ".ready").c_str(), F_OK) == 0; }, 5000);
    return read_whole_file(base + ".tok");
  }
  std::string token() {
    brmutex__lock(g_kmonsuper.mtx);
    std::string t = g_kmonsuper.valtoken ? g_kmonsuper.valtoken : "<none>";
    brmutex__unlock(g_kmonsuper.mtx);
    return t;
  }

  // Signs token in while both service URLs point at a port where nothing
  // listens; serviceBack() points them at the service again.
  void signInDuringOutage(const std::string& token) {
    live_ = g_zvsvcurl__api;
    liveSecure_ = g_zvsvcurl__secure;
    ASSERT_EQ(ZVURL__newFromString(&dead_, "http://127.0.0.1:1/svc/api"), BRERR_NONE);
    g_zvsvcurl__api = g_zvsvcurl__secure = dead_;
    kmonsuper__changeUser(strdup(token.c_str()));
  }
  void serviceBack() {
    g_zvsvcurl__api = live_;
    g_zvsvcurl__secure = liveSecure_;
    dead_->dnref();
    dead_ = nullptr;
  }

  VQTestEnv env_;
  std::string stub_, out_, mnt_;
  IZVURL* live_ = nullptr;
  IZVURL* liveSecure_ = nullptr;
  IZVURL* dead_ = nullptr;
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(KMonSuperNames, VolumeNamesAndOptions) {
  struct {
    const char* in;
    const char* name;
    const char* opt;
  } cases[] = {
      {"Photos", "Photos", "Photos"},
      {"", "Unnamed Kestrune", "Unnamed Kestrune"},
      {nullptr, "Unnamed Kestrune", "Unnamed Kestrune"},
      {".", "Unnamed Kestrune", "Unnamed Kestrune"},
      {"..", "Unnamed Kestrune", "Unnamed Kestrune"},
      {"../../etc", ".._.._etc", ".._.._etc"},
      {"a/b\nc", "a_b_c", "a_b_c"},
      {"x,allow_other", "x,allow_other", "x\\,allow_other"},
  };
  for (auto& c : cases) {
    std::string n = kmonsuper__volumeName(c.in);
    EXPECT_EQ(n, c.name) << (c.in ? c.in : "NULL");
    EXPECT_EQ(kmonsuper__escapeOption(n), c.opt);
  }
}

// Without a mount base of its own the supervisor mounts in the user's
// folder, never at the root, where only root may make one.
TEST(KMonSuperDefaults, VolumesMountInTheUsersFolder) {
  VQTestEnv env;
  ASSERT_EQ(kmonsuper__init(kmonsuper_config_s()), BRERR_NONE);
  EXPECT_EQ(kmonsuper__config().mountBase, env.dir().path() + "/Kestrune");
  kmonsuper__deinit();
}

TEST_F(KMonSuper, CommandLinesPerSlotWithTokenOnThePipeOnly) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  start(svc.apiURL());
  ASSERT_EQ(kmonsuper__setPref("drive.shared", "1"), BRERR_NONE);
  // As the monitor does: a drive must not inherit the ignored SIGPIPE.
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
  kmonsuper__changeUser(strdup(svc.valtoken().c_str()));
  EXPECT_EQ(token(), svc.valtoken());
  EXPECT_EQ(g_stored, svc.valtoken());
  std::vector<int> pids;
  auto args = kmonsuper__childArgs(&pids);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(join(args[0]), "kestrunefs --valtoken-fd 3 --notrashes --fuseopts local,auto_xattr,volname=Shared with me "
                           "--mountpoint " + mnt_ + "/Shared with me --justshares");
  EXPECT_EQ(join(args[1]), "kestrunefs --valtoken-fd 3 --notrashes --fuseopts local,auto_xattr,volname=Home "
                           "--mountpoint " + mnt_ + "/Home --device " + DevService::kDevice + " --service " +
                               DevService::kHome);
  for (int pid : pids) {
    EXPECT_EQ(tokenOf(pid), svc.valtoken());
    std::string cmdline = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find(svc.valtoken()), std::string::npos);
    // Only 0-2 and the token pipe reach the drive.
    std::set<std::string> fds;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fds.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << pid;
    std::string status = read_whole_file("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
  }
  signal(SIGPIPE, oldPipe);
  // The same token again changes nothing.
  kmonsuper__changeUser(strdup(svc.valtoken().c_str()));
  std::vector<int> again;
  kmonsuper__childArgs(&again);
  EXPECT_EQ(again, pids);
  // Combined volume: slot 0 only.
  ASSERT_EQ(kmonsuper__setPref("drive.multi", "0"), BRERR_NONE);
  kmonsuper__stopDrive();
  kmonsuper__startDrive();
  args = kmonsuper__childArgs(nullptr);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(join(args[0]), "kestrunefs --valtoken-fd 3 --notrashes --skip-local --mountpoint " + mnt_ + "/Kestrune");
  for (int pid : pids) {
    EXPECT_NE(kill(pid, 0), 0) << "stopped child " << pid << " still there";
    // SIGTERM ended it: no poll waited past its end.
    std::string stops = pollsOf(pid, KMONSUPER_POLL_STOP);
    EXPECT_TRUE(stops.empty() || stops == "1 x 50 ms") << pid << ": " << stops;
  }
  // Switched off: nothing.
  ASSERT_EQ(kmonsuper__setPref("drive.enabled", "0"), BRERR_NONE);
  kmonsuper__stopDrive();
  kmonsuper__startDrive();
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0);
}

// The two inverted settings: on is the key's absence, off any value, so a
// value an older version stored ("1" included) reads as off.
TEST_F(KMonSuper, InvertedSettingsAreOnWhenAbsent) {
  ConfiguredService svc("[]");
  start(svc.api());
  for (const char* key : {"drive.enabled", "drive.multi"}) {
    EXPECT_TRUE(kmonsuper__invertedPrefOn(key)) << key;
    ASSERT_EQ(kmonsuper__setInvertedPref(key, false), BRERR_NONE);
    EXPECT_EQ(kmonsuper__getPref(key), "0") << key;
    EXPECT_FALSE(kmonsuper__invertedPrefOn(key)) << key;
    ASSERT_EQ(kmonsuper__setPref(key, "1"), BRERR_NONE);
    EXPECT_FALSE(kmonsuper__invertedPrefOn(key)) << key;
    ASSERT_EQ(kmonsuper__setInvertedPref(key, true), BRERR_NONE);
    EXPECT_FALSE(kmonsuper__hasPref(key)) << key;
    EXPECT_TRUE(kmonsuper__invertedPrefOn(key)) << key;
  }
}

TEST_F(KMonSuper, UniqueMountPointsAndTakenServices) {
  ConfiguredService svc("[" + service(1, "Photos") + "," + service(2, "Photos") + "," + service(3, "") + "," +
                        service(4, "Off", "0") + "," + service(5, "Other", "1", "xqx:other") + "," +
                        service(6, "Yes", "yes") + "]");
  start(svc.api());
  kmonsuper__changeUser(strdup(svc.token().c_str()));
  auto args = kmonsuper__childArgs(nullptr);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0][7], mnt_ + "/Photos");
  EXPECT_EQ(args[1][7], mnt_ + "/Photos2");
  EXPECT_EQ(args[2][5], "local,auto_xattr,volname=Unnamed Kestrune");
  EXPECT_EQ(args[2][7], mnt_ + "/Unnamed Kestrune");
  EXPECT_EQ(args[3][7], mnt_ + "/Yes");
  // A folder holding anything is not taken; an empty one of ours (left by a
  // session that ended abnormally) is.
  kmonsuper__stopDrive();
  mkdir((mnt_ + "/Photos").c_str(), 0700);
  std::ofstream(mnt_ + "/Photos/kept") << "x";
  mkdir((mnt_ + "/Yes").c_str(), 0700);
  kmonsuper__startDrive();
  args = kmonsuper__childArgs(nullptr);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0][7], mnt_ + "/Photos2");
  EXPECT_EQ(args[1][7], mnt_ + "/Photos3");
  EXPECT_EQ(args[3][7], mnt_ + "/Yes");
  EXPECT_EQ(read_whole_file(mnt_ + "/Photos/kept"), "x");
}

TEST_F(KMonSuper, SeventyServicesFillSixtyTwoSlots) {
  std::string list = "[";
  for (int i = 1; i <= 70; i++) list += (i > 1 ? "," : "") + service(i, "S" + std::to_string(i));
  ConfiguredService svc(list + "]");
  start(svc.api());
  kmonsuper__changeUser(strdup(svc.token().c_str()));
  auto args = kmonsuper__childArgs(nullptr);
  ASSERT_EQ(args.size(), 62u);
  EXPECT_EQ(args.back()[5], "local,auto_xattr,volname=S62");
}

TEST_F(KMonSuper, RefusedTokenStoresAndStartsNothing) {
  DevService svc;
  start(svc.apiURL());
  kmonsuper__changeUser(strdup("not-a-session"));
  EXPECT_EQ(token(), "<none>");
  EXPECT_FALSE(g_hasStored);
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0);
}

// The one run on the wall clock: the polls sleep, and a stub has 200 polls
// of 50 ms to end after SIGTERM.
TEST_F(KMonSuper, ServiceDownKeepsTheTokenAndStartsLater) {
  DevService svc;
  start(svc.apiURL());
  kmonsuper_config_s c = kmonsuper__config();
  c.pollWait = nullptr;
  kmonsuper__deinit();
  ASSERT_EQ(kmonsuper__init(c), BRERR_NONE);
  ASSERT_NO_FATAL_FAILURE(signInDuringOutage(svc.valtoken()));
  EXPECT_EQ(token(), svc.valtoken());
  EXPECT_EQ(g_stored, svc.valtoken());
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0);
  // The queue's idle wait checks the kept token again.
  serviceBack();
  ASSERT_NO_FATAL_FAILURE(startQueue());
  eventually([] { return kmonsuper__getRunningChildCount() >= 3; }, 5000);
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 3);
  // Quit stops every drive and ends the thread.
  std::vector<int> pids;
  kmonsuper__childArgs(&pids);
  ASSERT_NO_FATAL_FAILURE(quitQueue());
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0);
  for (int pid : pids) EXPECT_NE(kill(pid, 0), 0);
}

// A drive that dies after its start check is reaped (no zombie stays), its
// end is logged with its status, and its record is freed: a later stop does
// not count or signal it.
TEST_F(KMonSuper, DriveThatDiesLaterIsReapedAndLogged) {
  DevService svc;
  start(svc.apiURL());
  kmonsuper__changeUser(strdup(svc.valtoken().c_str()));
  std::vector<int> pids;
  const auto before = kmonsuper__childArgs(&pids);
  ASSERT_GE(pids.size(), 2u);
  std::vector<int> sigs;
  for (size_t i = 0; i < pids.size(); i++) {
    sigs.push_back(i % 2 ? SIGTERM : SIGKILL);
    tokenOf(pids[i]);
    ASSERT_EQ(kill(pids[i], sigs[i]), 0);
    // A zombie still answers kill(pid, 0); only a reaped pid is gone.
    EXPECT_TRUE(eventually(
        [&] { return read_whole_file("/proc/" + std::to_string(pids[i]) + "/stat").find(") Z ") != std::string::npos; },
        5000))
        << pids[i];
  }
  LogCapture log;
  kmonsuper__reapChildren();
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0);
  for (size_t i = 0; i < pids.size(); i++) {
    EXPECT_NE(kill(pids[i], 0), 0) << "still a zombie: " << pids[i];
    EXPECT_TRUE(log.contains(" [" + std::to_string(pids[i]) + "] ended: Signaled: " + std::to_string(sigs[i]) + "\n"))
        << pids[i];
  }
  // Their mount points are free again: a reload starts every drive anew on
  // the same ones.
  kmonsuper__startDrive();
  std::vector<int> restarted;
  EXPECT_EQ(kmonsuper__childArgs(&restarted), before);
  // The queue's thread reaps by itself after each wait (100 ms here).
  ASSERT_NO_FATAL_FAILURE(startQueue());
  tokenOf(restarted[0]);
  ASSERT_EQ(kill(restarted[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return kill(restarted[0], 0) != 0; }, 5000)) << "never reaped";
  EXPECT_EQ(kmonsuper__getRunningChildCount(), (int)restarted.size() - 1);
  ASSERT_NO_FATAL_FAILURE(quitQueue());
}

// A token kept through an outage is checked again; what runs meanwhile
// (the shared volume needs no service list) runs on, tracked, and only the
// missing drives start.
TEST_F(KMonSuper, ARecheckAfterAnOutageStartsOnlyWhatIsMissing) {
  DevService svc;
  start(svc.apiURL());
  ASSERT_EQ(kmonsuper__setPref("drive.shared", "1"), BRERR_NONE);
  ASSERT_NO_FATAL_FAILURE(signInDuringOutage(svc.valtoken()));
  std::vector<int> before;
  auto args = kmonsuper__childArgs(&before);
  serviceBack();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].back(), "--justshares");

  for (int round = 0; round < 2; round++) {
    kmonsuper__recheckUser();
    std::vector<int> pids;
    args = kmonsuper__childArgs(&pids);
    ASSERT_EQ(args.size(), 4u) << round;
    EXPECT_EQ(pids[0], before[0]) << "the shared drive was started again";
    std::set<std::string> points;
    for (auto& a : args) points.insert(a[a.size() - (a.back() == "--justshares" ? 2 : 5)]);
    EXPECT_EQ(points.size(), 4u) << "two drives on one mount point";
  }
}

TEST_F(KMonSuper, StubbornChildIsKilledAndEarlyExitGivesANotice) {
  DevService svc;
  start(svc.apiURL(), "ignore");
  setenv("STUB_EXIT", "Media", 1);
  kmonsuper__changeUser(strdup(svc.valtoken().c_str()));
  EXPECT_EQ(g_notices, 1);
  EXPECT_EQ(kmonsuper__failedStarts(), 1);
  std::vector<int> pids;
  auto args = kmonsuper__childArgs(&pids);
  ASSERT_EQ(args.size(), 2u);  // Home and Legacy
  for (int pid : pids) {
    tokenOf(pid);  // the trap is set
    // Counted as started after three polls 10 ms apart.
    EXPECT_EQ(pollsOf(pid, KMONSUPER_POLL_START), "3 x 10 ms") << pid;
  }
  kmonsuper__stopDrive();
  for (int pid : pids) {
    EXPECT_NE(kill(pid, 0), 0) << pid;
    // Killed only after 200 polls 50 ms apart.
    EXPECT_EQ(pollsOf(pid, KMONSUPER_POLL_STOP), "200 x 50 ms") << pid;
  }
}

// A drive that ends within its start polls gives back the mount point it
// claimed: its next start takes the volume's own name, not "<name>2".
TEST_F(KMonSuper, AFailedStartFreesItsMountPoint) {
  DevService svc;
  start(svc.apiURL());
  setenv("STUB_EXIT", "Media", 1);
  kmonsuper__changeUser(strdup(svc.valtoken().c_str()));
  ASSERT_EQ(kmonsuper__failedStarts(), 1);
  setenv("STUB_EXIT", "", 1);
  kmonsuper__startDrive();
  std::string mount;
  for (auto& a : kmonsuper__childArgs(nullptr)) {
    auto point = std::find(a.begin(), a.end(), "--mountpoint");
    if (std::count(a.begin(), a.end(), "local,auto_xattr,volname=Media") && point + 1 < a.end()) mount = point[1];
  }
  EXPECT_EQ(mount, mnt_ + "/Media");
}

// The state of the volume named name ("" state when there is none).
kmonsuper_driveinfo_s stateOf(const std::string& name) {
  for (const kmonsuper_driveinfo_s& d : kmonsuper__driveStates())
    if (d.name == name) return d;
  return kmonsuper_driveinfo_s{-1, (kmonsuper_drivestate_e)0, "", "", 0, 0};
}

// The pid of the running drive mounted at mount; 0 when none runs there.
int pidAt(const std::string& mount) {
  std::vector<int> pids;
  auto args = kmonsuper__childArgs(&pids);
  for (size_t i = 0; i < args.size(); i++) {
    auto p = std::find(args[i].begin(), args[i].end(), "--mountpoint");
    if (p != args[i].end() && p + 1 != args[i].end() && p[1] == mount) return pids[i];
  }
  return 0;
}

TEST(KMonSuperBackoff, DoublesFromOneSecondUpToAMinute) {
  kmonsuper_config_s c;
  ASSERT_EQ(kmonsuper__init(c), BRERR_NONE);
  std::vector<int> got;
  for (int n = 1; n <= 9; n++) got.push_back(kmonsuper__backoffMs(n));
  EXPECT_EQ(got, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  kmonsuper__deinit();
}

// A drive killed outright is started again by itself, on the back-off's
// clock: not before its time, at the same mount point, once the clock has
// moved on.  Meanwhile its state says it is restarting and why.  Each quick
// end doubles the wait; a minute of running starts it from one second again.
TEST_F(KMonSuper, AKilledDriveRestartsAfterItsBackoffAndSaysSoMeanwhile) {
  DevService svc;
  start(svc.apiURL());
  ASSERT_NO_FATAL_FAILURE(startQueue());
  ASSERT_EQ(kmonsuper__post(KMONSUPER_MSG_SIGNIN, strdup(svc.valtoken().c_str())), BRERR_NONE);
  const std::string home = mnt_ + "/Home";
  ASSERT_TRUE(eventually([&] { return kmonsuper__getRunningChildCount() == 3; }, 20000));
  EXPECT_EQ(stateOf("Home").state, KMONSUPER_DRIVE_RUNNING);

  struct {
    int64_t ranMs;   // how long the drive runs before it is killed
    int64_t waitMs;  // the back-off it then gets
  } rounds[] = {{0, 1000}, {10, 2000}, {1990, 4000}, {60000, 1000}};
  int restarts = 0;
  for (auto& r : rounds) {
    const int victim = pidAt(home);
    ASSERT_GT(victim, 0);
    tokenOf(victim);
    g_clock += r.ranMs;
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return stateOf("Home").state == KMONSUPER_DRIVE_RESTARTING; }, 20000));
    kmonsuper_driveinfo_s st = stateOf("Home");
    EXPECT_EQ(st.reason, "Signaled: 9");
    EXPECT_EQ(st.dueMs - g_clock, r.waitMs) << "after running " << r.ranMs << " ms";
    EXPECT_EQ(st.restarts, restarts);
    // The others run on; nothing was started in its place.
    EXPECT_EQ(kmonsuper__getRunningChildCount(), 2);
    EXPECT_EQ(pidAt(home), 0);
    g_clock += r.waitMs - 1;
    EXPECT_EQ(kmonsuper__getRunningChildCount(), 2);
    g_clock += 1;
    ASSERT_TRUE(eventually([&] { return pidAt(home) != 0; }, 20000)) << "never started again";
    restarts++;
    st = stateOf("Home");
    EXPECT_EQ(st.state, KMONSUPER_DRIVE_RUNNING);
    EXPECT_EQ(st.restarts, restarts);
    EXPECT_EQ(st.reason, "Signaled: 9") << "the last end is kept to show";
  }
  EXPECT_EQ(g_notices, 0) << "a drive started again is no failed start";
  // A reload is a stop that was asked for: nothing is restarted, and the
  // history goes.
  ASSERT_EQ(kmonsuper__post(KMONSUPER_MSG_RELOAD, nullptr), BRERR_NONE);
  ASSERT_TRUE(eventually([&] { return stateOf("Home").restarts == 0 && pidAt(home) != 0; }, 20000));
  EXPECT_EQ(stateOf("Home").reason, "");
  ASSERT_NO_FATAL_FAILURE(quitQueue());
  EXPECT_TRUE(kmonsuper__driveStates().empty());
}

// A drive that ends at once on every start is tried with a growing
// back-off and given up after its bound, with its reason kept and shown
// once; a reload gives it its tries again.
TEST_F(KMonSuper, ADriveThatAlwaysFailsIsGivenUpWithItsReason) {
  DevService svc;
  start(svc.apiURL());
  setenv("STUB_EXIT", "Media", 1);
  ASSERT_NO_FATAL_FAILURE(startQueue());
  ASSERT_EQ(kmonsuper__post(KMONSUPER_MSG_SIGNIN, strdup(svc.valtoken().c_str())), BRERR_NONE);
  // Each end counts, whether the stub ended within its start polls (a
  // failed start) or, on a slow machine, just after them.  While a restart
  // is under way its time has come (due not ahead of the clock): not ended
  // yet.
  auto endedAfter = [&](int restarts) {
    kmonsuper_driveinfo_s st = stateOf("Media");
    return st.restarts == restarts &&
           ((st.state == KMONSUPER_DRIVE_RESTARTING && st.dueMs > g_clock) || st.state == KMONSUPER_DRIVE_GIVENUP);
  };
  const int bound = kmonsuper__config().maxQuickDeaths;
  std::vector<int64_t> waits;
  for (int restarts = 0; restarts < bound - 1; restarts++) {
    ASSERT_TRUE(eventually([&] { return endedAfter(restarts); }, 20000)) << restarts;
    kmonsuper_driveinfo_s st = stateOf("Media");
    EXPECT_EQ(st.state, KMONSUPER_DRIVE_RESTARTING);
    EXPECT_EQ(st.reason, "Exit code: 3");
    waits.push_back(st.dueMs - g_clock);
    g_clock += st.dueMs - g_clock;
  }
  ASSERT_TRUE(eventually([&] { return endedAfter(bound - 1); }, 20000));
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000}));
  EXPECT_EQ(stateOf("Media").state, KMONSUPER_DRIVE_GIVENUP);
  EXPECT_EQ(stateOf("Media").reason, "Exit code: 3");
  // No more tries, however long it waits.
  g_clock += 3600 * 1000;
  ASSERT_NO_FATAL_FAILURE(quitQueue());
  EXPECT_LE(kmonsuper__failedStarts(), bound);
  {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    ASSERT_FALSE(g_noticeTexts.empty());
    EXPECT_EQ(g_noticeTexts.back(), "The Media drive could not start: Exit code: 3");
    // The first failed start says so; the tries after it say nothing more.
    EXPECT_LE(g_noticeTexts.size(), 2u);
  }
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0) << "the quit stopped the others";
}

}  // namespace

namespace {

// The platform's credential store: the old preference is read as the stored
// token, moved into the store once the service accepts it, and sign-out
// removes both.  No session bus here: the store is the private 0600 file.
TEST_F(KMonSuper, CredentialStoreAndTheOldPreference) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  start(svc.apiURL());
  ASSERT_NO_FATAL_FAILURE(useRealStore());
  const kmonsuper_config_s& c = kmonsuper__config();
  std::string bus = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* domain = c.prefsDomain.c_str();
  ASSERT_TRUE(env_.pref("valtoken", svc.valtoken().c_str()));
  ASSERT_NO_FATAL_FAILURE(startQueue());
  eventually([] { return kmonsuper__getRunningChildCount() >= 3; }, 5000);
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 3);
  std::string stored, file;
  EXPECT_EQ(pfcredstore__copyItem(domain, "valtoken", &stored), BRERR_NONE);
  EXPECT_EQ(stored, svc.valtoken());
  EXPECT_FALSE(kmonsuper__hasPref("valtoken"));
  ASSERT_EQ(pfcredstore__filePath(domain, &file), BRERR_NONE);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Sign-out removes the stored token.
  ASSERT_EQ(kmonsuper__post(KMONSUPER_MSG_SIGNOUT, nullptr), BRERR_NONE);
  ASSERT_NO_FATAL_FAILURE(quitQueue());
  EXPECT_EQ(pfcredstore__copyItem(domain, "valtoken", &stored), BRERR_NOENT);
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0);
  // No log line and no preference file carries the token.
  EXPECT_EQ(env_.logText().find(svc.valtoken()), std::string::npos);
  std::string prefs;
  ASSERT_EQ(pfprefs__folder(geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER, &prefs), BRERR_NONE);
  EXPECT_EQ(run_command("grep -rl -- '" + svc.valtoken() + "' '" + prefs + "' || true"), "");
  if (!bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

}  // namespace

namespace {

// Run by the next test inside a private session bus with an unlocked keyring.
TEST_F(KMonSuper, DISABLED_SecretServicePhase) {
  ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  DevService svc;
  ASSERT_TRUE(svc.ok());
  start(svc.apiURL());
  ASSERT_NO_FATAL_FAILURE(useRealStore());
  const kmonsuper_config_s& c = kmonsuper__config();
  const std::string d = c.prefsDomain;
  const std::string lookup = "secret-tool lookup domain '" + d + "' name valtoken 2>/dev/null";
  // An item stored by another client of the keyring signs the monitor in.
  run_command("printf %s '" + svc.valtoken() + "' | secret-tool store --label=t xdg:schema com.kestrune.Credential domain '" +
              d + "' name valtoken");
  ASSERT_NO_FATAL_FAILURE(startQueue());
  eventually([] { return kmonsuper__getRunningChildCount() >= 3; }, 5000);
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 3);
  // Sign-out removes the item; a sign-in stores it in the keyring, not in the file.
  // The drives stop before the item goes: wait for the item, not the drives.
  ASSERT_EQ(kmonsuper__post(KMONSUPER_MSG_SIGNOUT, nullptr), BRERR_NONE);
  EXPECT_TRUE(eventually([&] { return run_command(lookup).empty(); }, 20000));
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 0);
  ASSERT_EQ(kmonsuper__post(KMONSUPER_MSG_SIGNIN, strdup(svc.valtoken().c_str())), BRERR_NONE);
  eventually([] { return kmonsuper__getRunningChildCount() >= 3; }, 5000);
  EXPECT_EQ(kmonsuper__getRunningChildCount(), 3);
  EXPECT_EQ(run_command(lookup), svc.valtoken());
  std::string file;
  struct stat st;
  if (pfcredstore__filePath(d.c_str(), &file) == BRERR_NONE) {
    EXPECT_NE(lstat(file.c_str(), &st), 0) << file;
  }
  ASSERT_NO_FATAL_FAILURE(quitQueue());
}

// The token in the Secret Service (gnome-keyring under its own session bus),
// checked with secret-tool both ways.
TEST(KMonSuperKeyring, TokenInTheSecretService) {
  ScratchFolder dir("kmonkeyring");
  const std::string self = testpaths__binaryDir() + "/kmonsuper_test";
  const std::string script =
      "export HOME=" + dir.path() + "/home XDG_DATA_HOME=" + dir.path() + "/home/data XDG_RUNTIME_DIR=" + dir.path() +
      "/run; mkdir -p $HOME $XDG_DATA_HOME; mkdir -m 700 -p $XDG_RUNTIME_DIR;"
      " eval $(printf pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null 2>&1;"
      " " + self + " --gtest_also_run_disabled_tests --gtest_filter=KMonSuper.DISABLED_SecretServicePhase >" +
      dir.path() + "/child.out 2>&1 && echo phase-ok;"
      " kill ${GNOME_KEYRING_PID:-} 2>/dev/null; true";
  int status = -1;
  const std::string out = run_command("dbus-run-session -- sh -c '" + script + "' 2>/dev/null", &status);
  EXPECT_EQ(out, "phase-ok\n");
  if (HasFailure()) std::cerr << read_whole_file(dir.path() + "/child.out");
}

}  // namespace
