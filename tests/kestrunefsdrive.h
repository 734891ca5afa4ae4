// The drive program run for real, as root: its preferences under a scratch
// folder, started with a token on descriptor 3, mounted at <scratch>/mnt,
// killed and detached ("fusermount -u -z") by stop or the destructor.  Needs
// no test framework, so benchmarks mount the drive with it too.
//
// However the test process ends, its drive and mount go with it: a watchdog
// shell started beside the drive waits on a pipe only this process writes,
// and when the pipe ends (this process gone, even by SIGKILL at a time
// limit) it kills the drive and detaches the mount.  A scratch folder whose
// owner died with its watchdog too is swept by the next prepare.
#ifndef TESTS_KESTRUNEFSDRIVE_H
#define TESTS_KESTRUNEFSDRIVE_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pfprefs.h"
#include "testsupport.h"
#include "testpaths.h"

extern char** environ;

static const std::string kBin = testpaths__binaryDir() + "/kestrunefs";

inline int sh(const std::string& cmd) { return system(cmd.c_str()); }

inline bool mounted(const std::string& dir) {
  return read_whole_file("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

class KestrunefsDrive {
 public:
  ~KestrunefsDrive() { stop(); }

  // Makes the scratch folder and points this process's drive preferences
  // (KESTRUNE_PREFS_DIR, inherited by the drive) at the service's API URL;
  // false when either fails.
  bool prepare(const std::string& apiURL) {
    sweepOrphans();
    char tmpl[] = "/tmp/kestrunefsXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    scratch_ = tmpl;
    mnt_ = scratch_ + "/mnt";
    FILE* owner = fopen((scratch_ + "/owner").c_str(), "w");
    if (owner == nullptr) return false;
    const bool noted = fprintf(owner, "%d\n", (int)getpid()) > 0;
    if (fclose(owner) != 0 || !noted) return false;
    setenv("KESTRUNE_PREFS_DIR", (scratch_ + "/prefs").c_str(), 1);
    // The drive's log at the suites' severity runs to a gigabyte a stage:
    // kept with the drive and gone with it, never in the machine's folder.
    setenv("KESTRUNE_LOGS_DIR", (scratch_ + "/logs").c_str(), 1);
    for (pfprefs_scope_e s : {PFPREFS_SCOPE_USER, PFPREFS_SCOPE_ANYUSER}) {
      if (pfprefs__setValue("com.kestrune.vqdrive", "svcurl", apiURL.c_str(), s) != BRERR_NONE) return false;
      if (pfprefs__setValue("com.kestrune.vqdrive", "logseverity", "20", s) != BRERR_NONE) return false;
    }
    return true;
  }

  // Sets the drive's log severity for its next start (prepare sets the
  // suites' debugging one, 20; the drive's default is 8); false when it
  // cannot be stored.
  bool setLogSeverity(const char* severity) {
    for (pfprefs_scope_e s : {PFPREFS_SCOPE_USER, PFPREFS_SCOPE_ANYUSER})
      if (pfprefs__setValue("com.kestrune.vqdrive", "logseverity", severity, s) != BRERR_NONE) return false;
    return true;
  }

  // Kills the drive, detaches its mount and removes the scratch folder.
  void stop() {
    // First the watchdog, which would otherwise act on a drive id that is
    // reaped below and may be reused.
    retireWatchdog();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (scratch_.empty()) return;
    sh("fusermount -u -z '" + mnt_ + "' 2>/dev/null");
    unsetenv("KESTRUNE_PREFS_DIR");
    unsetenv("KESTRUNE_LOGS_DIR");
    sh("rm -rf '" + scratch_ + "'");
    scratch_.clear();
  }

  // Starts the drive with the token on descriptor 3, extra arguments after,
  // its standard error in <scratch>/stderr; false when it cannot be started.
  bool start(const std::string& token, std::vector<std::string> extra = {}) {
    int p[2];
    if (pipe(p) != 0) return false;
    std::vector<std::string> args = {kBin, "--valtoken-fd", "3", "--mountpoint", mnt_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 3);
    posix_spawn_file_actions_addopen(&fa, 2, (scratch_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, kBin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    if (rc != 0) {
      pid_ = -1;
      close(p[1]);
      return false;
    }
    std::string line = token + "\n";
    bool sent = write(p[1], line.data(), line.size()) == (ssize_t)line.size();
    close(p[1]);
    return sent && startWatchdog();
  }

  // Waits for the mount (or for the process to end); true when mounted.
  bool waitMounted() {
    for (int i = 0; i < 600; i++) {
      if (mounted(mnt_)) return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        pid_ = -1;
        return false;
      }
      usleep(50000);
    }
    return false;
  }

  // Ends the drive as a crash would (SIGKILL) and keeps its scratch folder
  // (preferences, journal) for the next start.  The dead mount is detached
  // here: while listed it would pass for the next drive's.
  void crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    sh("fusermount -u -z '" + mnt_ + "' 2>/dev/null");
  }

  int waitExit() {
    if (pid_ <= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

  std::string scratch_, mnt_;
  pid_t pid_ = -1;
  int status_ = 0;

 private:
  // The watchdog of the drive just started: its standard input the read end
  // of a pipe whose write end (close-on-exec, so no child holds it) stays
  // here.  It checks the id is still this drive (its command line names this
  // mount) before it kills, and ignores the terminal's signals so that a
  // Ctrl-C of the run still cleans up.
  bool startWatchdog() {
    retireWatchdog();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    const std::string pid = std::to_string(pid_);
    const std::string script =
        "trap '' INT TERM HUP; read _; "
        "tr '\\0' '\\n' < /proc/" + pid + "/cmdline 2>/dev/null | grep -qxF '" + mnt_ + "' && kill -9 " + pid + "; "
        "fusermount -u -z '" + mnt_ + "' 2>/dev/null; rm -rf '" + scratch_ + "'";
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)script.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    int rc = posix_spawn(&watchdog_, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    if (rc != 0) {
      watchdog_ = -1;
      close(p[1]);
      return false;
    }
    guard_ = p[1];
    return true;
  }

  void retireWatchdog() {
    if (watchdog_ > 0) {
      kill(watchdog_, SIGKILL);
      waitpid(watchdog_, nullptr, 0);
      watchdog_ = -1;
    }
    if (guard_ >= 0) {
      close(guard_);
      guard_ = -1;
    }
  }

  // Detaches and removes the mounts of drive tests whose process is gone
  // (its watchdog killed with it): each scratch folder names its owner.
  static void sweepOrphans() {
    DIR* d = opendir("/tmp");
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("kestrunefs", 0) != 0 || name.size() != 16) continue;
      const std::string dir = "/tmp/" + name;
      const std::string owner = read_whole_file(dir + "/owner");
      const pid_t pid = (pid_t)atoi(owner.c_str());
      if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
      sh("fusermount -u -z '" + dir + "/mnt' 2>/dev/null; rm -rf '" + dir + "'");
    }
    closedir(d);
  }

  pid_t watchdog_ = -1;
  int guard_ = -1;  // the write end of the watchdog's pipe
};

#endif
