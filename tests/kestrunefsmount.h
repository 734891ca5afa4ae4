// The drive program against the emulated service, with a real mount: a
// fixture that starts one emulated service per suite and, per test, the
// drive with a token under a scratch folder.  These tests run as root; every
// teardown detaches the mount with "fusermount -u -z".
#ifndef TESTS_KESTRUNEFSMOUNT_H
#define TESTS_KESTRUNEFSMOUNT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devservice.h"
#include "pfprefs.h"

extern char** environ;

static const char* const kBin = KESTRUNE_BINARY_DIR "/kestrunefs";

inline int sh(const std::string& cmd) { return system(cmd.c_str()); }

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool mounted(const std::string& dir) {
  return slurp("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

class DriveMount : public DevServiceSuite<DriveMount> {
 protected:
  void SetUp() override {
    DevServiceSuite<DriveMount>::SetUp();
    char tmpl[] = "/tmp/kestrunefsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    mnt_ = scratch_ + "/mnt";
    setenv("KESTRUNE_PREFS_DIR", (scratch_ + "/prefs").c_str(), 1);
    for (pfprefs_scope_e s : {PFPREFS_SCOPE_USER, PFPREFS_SCOPE_ANYUSER}) {
      ASSERT_EQ(pfprefs__setValue("com.kestrune.vqdrive", "svcurl", svc_->apiURL().c_str(), s), BRERR_NONE);
      ASSERT_EQ(pfprefs__setValue("com.kestrune.vqdrive", "logseverity", "20", s), BRERR_NONE);
    }
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    sh("fusermount -u -z '" + mnt_ + "' 2>/dev/null");
    unsetenv("KESTRUNE_PREFS_DIR");
    sh("rm -rf '" + scratch_ + "'");
  }

  // Starts the drive with the token on descriptor 3; extra arguments after.
  void start(const std::string& token, std::vector<std::string> extra = {}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<std::string> args = {kBin, "--valtoken-fd", "3", "--mountpoint", mnt_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 3);
    posix_spawn_file_actions_addopen(&fa, 2, (scratch_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, kBin, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    std::string line = token + "\n";
    ASSERT_EQ(write(p[1], line.data(), line.size()), (ssize_t)line.size());
    close(p[1]);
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
