// The monitor program with the real drive, as root: signed in through its
// local socket it mounts the emulated service's volumes under a scratch
// base, remounts a killed drive at the same path on reload, and unmounts
// everything when it is told to stop.  Every teardown kills what is left and
// detaches every mount under the base before the scratch folder goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <set>

#include "brthread.h"
#include "cmdoracle.h"
#include "kestrunefsmount.h"
#include "pfprefs.h"
#include "tcpharness.h"
#include "testpaths.h"

namespace {

const std::string kMonitor = testpaths__binaryDir() + "/KestruneMonitor";
const char kMonitorDomain[] = "com.kestrune.KestruneMonitor";

// The mount points under base, from the kernel's table (as written there:
// a blank would stand as "\040"; the volumes here have none).
std::set<std::string> mountsUnder(const std::string& base) {
  std::set<std::string> out;
  std::istringstream table(read_whole_file("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string f, point;
    for (int i = 0; i < 5 && fields >> f; i++) point = f;
    if (point.rfind(base + "/", 0) == 0) out.insert(point);
  }
  return out;
}

// The drives the monitor runs: mount point -> process id, from each child's
// command line.
std::map<std::string, pid_t> drivesOf(pid_t monitor) {
  std::map<std::string, pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    // After the name: state, then the parent's id.
    if (paren == std::string::npos || atoi(stat.c_str() + paren + 4) != monitor || stat[paren + 2] == 'Z') continue;
    std::vector<std::string> args =
        DevService::split(read_whole_file("/proc/" + std::to_string(pid) + "/cmdline"), '\0');
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "--mountpoint") out[args[i + 1]] = pid;
  }
  closedir(d);
  return out;
}

int statErrno(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class KMonSuperDrive : public DriveMount {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DriveMount::SetUp());
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    run_ = scratch_ + "/run";
    ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    for (const char* key : {"svcurl", "svcurlsecure"})
      ASSERT_EQ(pfprefs__setValue(kMonitorDomain, key, svc_->apiURL().c_str(), PFPREFS_SCOPE_ANYUSER), BRERR_NONE);
    ASSERT_EQ(pfprefs__setValue(kMonitorDomain, "drivepath", kBin.c_str(), PFPREFS_SCOPE_ANYUSER), BRERR_NONE);
    ASSERT_EQ(pfprefs__setValue(kMonitorDomain, "mountbase", mnt_.c_str(), PFPREFS_SCOPE_ANYUSER), BRERR_NONE);
  }

  void TearDown() override {
    std::map<std::string, pid_t> drives = monitor_ > 0 ? drivesOf(monitor_) : std::map<std::string, pid_t>();
    if (monitor_ > 0) {
      kill(monitor_, SIGKILL);
      waitpid(monitor_, nullptr, 0);
    }
    for (auto& d : drives) kill(d.second, SIGKILL);
    for (const std::string& m : mountsUnder(mnt_)) umount2(m.c_str(), MNT_DETACH);
    if (HasFailure()) std::cerr << read_whole_file(scratch_ + "/monitor.out");
    DriveMount::TearDown();
  }

  // The monitor headless, with its socket, preferences, home and credential
  // file in the scratch folder; its output goes to monitor.out.  Waits for
  // its socket unless awaitSocket is false.
  void startMonitor(bool awaitSocket = true) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS" && name != "HOME" &&
          name.rfind("XDG_", 0) != 0)
        env.push_back(v);
    }
    env.push_back("HOME=" + scratch_);
    env.push_back("XDG_RUNTIME_DIR=" + run_);
    env.push_back("KESTRUNE_MONITOR_SOCKET=mon");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    char* argv[] = {(char*)kMonitor.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (scratch_ + "/monitor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&monitor_, kMonitor.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    socket_ = run_ + "/kestrune/mon";
    if (awaitSocket) {
      ASSERT_TRUE(eventually([this] { return local_listens(socket_); }, 20000));
    }
  }

  // The emulated service's three online drive services, each at its name.
  std::set<std::string> volumes() const { return {mnt_ + "/Home", mnt_ + "/Legacy", mnt_ + "/Media"}; }

  // A monitor signed in, once it has mounted every volume.
  void startSignedIn() {
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    call("loginUser", "valtoken=" + svc_->valtoken());
    ASSERT_TRUE(allMounted(volumes())) << "mounted: " << mountsUnder(mnt_).size() << ", drives: " << drivesOf(monitor_).size();
  }

  std::string call(const std::string& method, const std::string& query = "") {
    return run_command("curl -s --unix-socket '" + socket_ + "' -H 'Connection: close' 'http://x/svc/zvmon/json/" +
                       method + (query.empty() ? "" : "?" + query) + "'");
  }

  // Waits until the monitor runs one drive per mount point in want and each
  // is mounted there.
  bool allMounted(const std::set<std::string>& want, int waitMs = 30000) {
    return eventually(
        [&] {
          std::map<std::string, pid_t> d = drivesOf(monitor_);
          std::set<std::string> running;
          for (auto& kv : d) running.insert(kv.first);
          return running == want && mountsUnder(mnt_) == want;
        },
        waitMs);
  }

  // The monitor's log file (its log folder is the drive's, from the scratch
  // preparation).
  std::string monitorLog() const { return read_whole_file(scratch_ + "/logs/Kestrune/KestruneMonitor.log"); }

  std::string run_, socket_;
  pid_t monitor_ = -1;
};

TEST_F(KMonSuperDrive, SignInMountsKilledDriveRemountsInPlaceAndTermUnmountsAll) {
  ASSERT_NO_FATAL_FAILURE(startSignedIn());
  const std::set<std::string> want = volumes();

  // A drive killed outright is mounted again in place by itself (below);
  // a reload too restarts every drive at its own mount point.
  const std::string home = mnt_ + "/Home";
  const std::map<std::string, pid_t> before = drivesOf(monitor_);
  call("reloadDrive");
  EXPECT_TRUE(eventually([&] { return drivesOf(monitor_)[home] != before.at(home) && allMounted(want, 1); }, 30000))
      << "mounted: " << mountsUnder(mnt_).size();
  EXPECT_EQ(statErrno(home), 0);

  // SIGTERM ends the monitor only once every drive has stopped and unmounted.
  std::map<std::string, pid_t> last = drivesOf(monitor_);
  ASSERT_EQ(kill(monitor_, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(monitor_, &status, WNOHANG) == monitor_; }, 30000));
  monitor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(mountsUnder(mnt_), std::set<std::string>());
  EXPECT_EQ(run_command("ls -A '" + mnt_ + "'"), "") << "mount point folders left behind";
  // The drives write to the monitor's output: a sanitizer's report of any of
  // them (a leak at a clean exit too) lands there.
  EXPECT_EQ(read_whole_file(scratch_ + "/monitor.out").find("Sanitizer"), std::string::npos);
  for (auto& d : last) EXPECT_NE(kill(d.second, 0), 0) << d.first << " still served by " << d.second;
}

// The state of the volume name in the monitor's getDriveStatus answer
// (JSON through the local socket), "<state>\t<restarts>\t<reason>", read
// by Python; "" when none.
std::string driveStateOf(const std::string& answer, const std::string& name) {
  TempFile json(answer);
  return run_python(
      "import json\n"
      "a = json.load(open('" +
      json.path() +
      "'))\n"
      "for i in range(int(a.get('drives', '0'))):\n"
      "    d = 'drive%d' % i\n"
      "    if a.get(d + 'name') == '" +
      name +
      "':\n"
      "        print('\\t'.join([a[d + 'state'], a[d + 'restarts'], a.get(d + 'reason', '')]), end='')\n");
}

// A drive killed outright is mounted again by the monitor, with no call
// from anyone, at the same path, after the first back-off (1 s); the
// monitor's status then says it was restarted once and why it ended.
TEST_F(KMonSuperDrive, AKilledDriveIsMountedAgainByItselfAfterItsBackoff) {
  ASSERT_NO_FATAL_FAILURE(startSignedIn());
  const std::string home = mnt_ + "/Home";
  const pid_t victim = drivesOf(monitor_)[home];
  ASSERT_GT(victim, 0);
  EXPECT_EQ(driveStateOf(call("getDriveStatus"), "Home"), "running\t0\t");
  const int64_t killed = brthread__getticks();
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  // A generous cap for a busy machine; the time it took is printed.
  ASSERT_TRUE(eventually(
      [&] {
        pid_t now = drivesOf(monitor_)[home];
        return now > 0 && now != victim && mountsUnder(mnt_).count(home) && statErrno(home) == 0;
      },
      30000))
      << "never mounted again: " << strerror(statErrno(home));
  const int64_t tookMs = brthread__getticks() - killed;
  std::cout << "[ measure  ] a killed drive was mounted again after " << tookMs << " ms\n";
  EXPECT_EQ(mountsUnder(mnt_), volumes()) << "mounted beside the old name";
  EXPECT_EQ(driveStateOf(call("getDriveStatus"), "Home"), "running\t1\tSignaled: 9");
  const std::string out = monitorLog();
  EXPECT_NE(out.find("(Home) ended (Signaled: 9): restarting in 1000 ms"), std::string::npos) << "not by the back-off";
  // Nothing else was touched: the other drives run on.
  EXPECT_EQ(driveStateOf(call("getDriveStatus"), "Media"), "running\t0\t");
}

// A drive program that ends at once on every start (here one that exits 3)
// is tried along the back-off (shortened through the monitor's preferences)
// and given up after its bound; the status says so with the reason.
TEST_F(KMonSuperDrive, ADriveThatEndsAtEveryStartIsGivenUpWithItsReason) {
  const std::string failing = scratch_ + "/failing-drive";
  std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
  ASSERT_EQ(chmod(failing.c_str(), 0755), 0);
  const std::pair<const char*, std::string> prefs[] = {
      {"drivepath", failing}, {"drive.restartfirstms", "20"}, {"drive.restartmaxms", "80"}};
  for (auto& p : prefs)
    ASSERT_EQ(pfprefs__setValue(kMonitorDomain, p.first, p.second.c_str(), PFPREFS_SCOPE_ANYUSER), BRERR_NONE);
  ASSERT_NO_FATAL_FAILURE(startMonitor());
  call("loginUser", "valtoken=" + svc_->valtoken());
  std::string answer;
  EXPECT_TRUE(eventually(
      [&] {
        answer = call("getDriveStatus");
        return driveStateOf(answer, "Home").rfind("givenup\t", 0) == 0 &&
               driveStateOf(answer, "Media").rfind("givenup\t", 0) == 0;
      },
      30000))
      << answer;
  // Eight starts: the first and seven more.
  EXPECT_EQ(driveStateOf(answer, "Home"), "givenup\t7\tExit code: 3");
  const std::string out = monitorLog();
  EXPECT_NE(out.find("(Home) ended 8 times in a row (last: Exit code: 3): given up"), std::string::npos);
  EXPECT_NE(out.find("The Home drive could not start: Exit code: 3"), std::string::npos);
  EXPECT_TRUE(mountsUnder(mnt_).empty());
}

// What drives and their monitor killed outright leave, dead mounts and
// empty folders, is taken again at the next start: the volumes come back
// at their own names, not at "Home2".
TEST_F(KMonSuperDrive, AStartAfterAKillTakesBackDeadMountsAndEmptyFolders) {
  ASSERT_NO_FATAL_FAILURE(startSignedIn());
  const std::set<std::string> want = volumes();
  // The drives first: killed with the monitor, they would stop cleanly.
  std::map<std::string, pid_t> drives = drivesOf(monitor_);
  for (auto& d : drives) kill(d.second, SIGKILL);
  kill(monitor_, SIGKILL);
  waitpid(monitor_, nullptr, 0);
  monitor_ = -1;
  for (const std::string& m : want)
    EXPECT_TRUE(eventually([&] { return statErrno(m) == ENOTCONN; }, 10000)) << m << ": " << strerror(statErrno(m));
  // One of them detached by hand: an empty folder of ours.
  ASSERT_EQ(umount2((mnt_ + "/Media").c_str(), MNT_DETACH), 0);
  ASSERT_EQ(statErrno(mnt_ + "/Media"), 0);

  ASSERT_NO_FATAL_FAILURE(startMonitor());
  call("loginUser", "valtoken=" + svc_->valtoken());
  EXPECT_TRUE(allMounted(want)) << "drives: " << drivesOf(monitor_).size();
  for (const std::string& m : want) EXPECT_EQ(statErrno(m), 0) << m;
}

// The Home drive of a monitor killed outright was stopped (SIGSTOP) first:
// its mount stays and answers nothing.  The next monitor waits for it as
// long as its setting says, asks it nothing (a stat there would wait for as
// long as the drive is stopped), and mounts Home beside it as Home2; the
// other volumes go back to their own names.
TEST_F(KMonSuperDrive, AMountHeldByAStoppedDriveIsWaitedForWithinItsBoundAndNeverAsked) {
  ASSERT_EQ(pfprefs__setValue(kMonitorDomain, "drive.stalemountms", "300", PFPREFS_SCOPE_ANYUSER), BRERR_NONE);
  ASSERT_NO_FATAL_FAILURE(startSignedIn());
  std::map<std::string, pid_t> drives = drivesOf(monitor_);
  const pid_t stopped = drives[mnt_ + "/Home"];
  ASSERT_GT(stopped, 0);
  ASSERT_TRUE(freeze_process(stopped));
  ASSERT_EQ(kill(monitor_, SIGKILL), 0);
  waitpid(monitor_, nullptr, 0);
  monitor_ = -1;
  for (auto& d : drives) {
    if (d.second == stopped) continue;
    EXPECT_TRUE(eventually([&] { return process_ended(d.second); }, 30000)) << d.first;
  }
  ASSERT_TRUE(mountsUnder(mnt_).count(mnt_ + "/Home"));

  ASSERT_NO_FATAL_FAILURE(startMonitor());
  call("loginUser", "valtoken=" + svc_->valtoken());
  const std::set<std::string> want = {mnt_ + "/Home2", mnt_ + "/Legacy", mnt_ + "/Media"};
  std::set<std::string> running;
  EXPECT_TRUE(eventually(
      [&] {
        running.clear();
        for (auto& d : drivesOf(monitor_)) running.insert(d.first);
        return running == want;
      },
      30000))
      << running.size() << " drives";
  kill(stopped, SIGKILL);
  waitpid(stopped, nullptr, 0);
}

// A monitor killed outright takes its drives with it: each unmounts as at a
// stop, none serves the session on with nobody to stop it, and the next
// monitor mounts the volumes at their own names, not beside the old ones.
TEST_F(KMonSuperDrive, AMonitorKilledOutrightTakesItsDrivesWithIt) {
  ASSERT_NO_FATAL_FAILURE(startSignedIn());
  const std::set<std::string> want = volumes();
  std::map<std::string, pid_t> drives = drivesOf(monitor_);
  ASSERT_EQ(kill(monitor_, SIGKILL), 0);
  waitpid(monitor_, nullptr, 0);
  monitor_ = -1;
  for (auto& d : drives)
    EXPECT_TRUE(eventually([&] { return process_ended(d.second); }, 30000)) << d.first << " still served by " << d.second;
  EXPECT_EQ(mountsUnder(mnt_), std::set<std::string>());
  // Those left over are nobody's child now: the teardown cannot find them.
  for (auto& d : drives)
    if (!process_ended(d.second)) kill(d.second, SIGKILL);

  ASSERT_NO_FATAL_FAILURE(startMonitor());
  call("loginUser", "valtoken=" + svc_->valtoken());
  EXPECT_TRUE(allMounted(want)) << "mounted: " << mountsUnder(mnt_).size();
}

// A monitor that cannot take its socket's name (here a file holds it; in
// use, another monitor started at the same moment) ends with a failure and
// starts no drive, though a session is stored: nobody could reach it, and
// its drives would be the other monitor's a second time.
TEST_F(KMonSuperDrive, AMonitorWithoutItsSocketStartsNoDrive) {
  ASSERT_NO_FATAL_FAILURE(startSignedIn());
  const std::set<std::string> want = volumes();
  ASSERT_EQ(kill(monitor_, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return waitpid(monitor_, nullptr, WNOHANG) == monitor_; }, 30000));
  monitor_ = -1;
  ASSERT_EQ(mountsUnder(mnt_), std::set<std::string>());

  { std::ofstream(socket_) << "not a socket"; }
  ASSERT_EQ(read_whole_file(socket_), "not a socket");
  ASSERT_NO_FATAL_FAILURE(startMonitor(false));
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(monitor_, &status, WNOHANG) == monitor_; }, 30000))
      << "drives: " << drivesOf(monitor_).size() << ", mounted: " << mountsUnder(mnt_).size();
  monitor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(mountsUnder(mnt_), std::set<std::string>());
  EXPECT_EQ(read_whole_file(socket_), "not a socket") << "what held the name is left alone";
}

}  // namespace
