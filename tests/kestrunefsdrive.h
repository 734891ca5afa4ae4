// The drive program run for real, as root: its preferences under a scratch
// folder, started with a token on descriptor 3, mounted at <scratch>/mnt,
// killed and detached ("fusermount -u -z") by stop.  Needs no test
// framework, so benchmarks mount the drive with it too.
#ifndef TESTS_KESTRUNEFSDRIVE_H
#define TESTS_KESTRUNEFSDRIVE_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pfprefs.h"
#include "testsupport.h"

extern char** environ;

static const char* const kBin = KESTRUNE_BINARY_DIR "/kestrunefs";

inline int sh(const std::string& cmd) { return system(cmd.c_str()); }

inline bool mounted(const std::string& dir) {
  return read_whole_file("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

class KestrunefsDrive {
 public:
  // Makes the scratch folder and points this process's drive preferences
  // (KESTRUNE_PREFS_DIR, inherited by the drive) at the service's API URL;
  // false when either fails.
  bool prepare(const std::string& apiURL) {
    char tmpl[] = "/tmp/kestrunefsXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    scratch_ = tmpl;
    mnt_ = scratch_ + "/mnt";
    setenv("KESTRUNE_PREFS_DIR", (scratch_ + "/prefs").c_str(), 1);
    for (pfprefs_scope_e s : {PFPREFS_SCOPE_USER, PFPREFS_SCOPE_ANYUSER}) {
      if (pfprefs__setValue("com.kestrune.vqdrive", "svcurl", apiURL.c_str(), s) != BRERR_NONE) return false;
      if (pfprefs__setValue("com.kestrune.vqdrive", "logseverity", "20", s) != BRERR_NONE) return false;
    }
    return true;
  }

  // Kills the drive, detaches its mount and removes the scratch folder.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (scratch_.empty()) return;
    sh("fusermount -u -z '" + mnt_ + "' 2>/dev/null");
    unsetenv("KESTRUNE_PREFS_DIR");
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
    int rc = posix_spawn(&pid_, kBin, &fa, nullptr, argv.data(), environ);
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
    return sent;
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
};

#endif
