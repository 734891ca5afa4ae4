// A child process for tests and benchmarks: run through "sh -c", its
// standard output read line by line until a ready line, stopped with SIGTERM
// by its own process id when the object goes.  Needs no test framework, so
// benchmarks start their peers with it too.
#ifndef TESTS_CHILDPROCESS_H
#define TESTS_CHILDPROCESS_H

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// A child process run through "sh -c", whose standard output is read line
// by line until a line equal to ready (or its end); stopped with SIGTERM by
// its own process id when the object goes.  With keepOutput the output stays
// open after the ready line, for nextLine; otherwise it is closed there.
class ChildProcess {
 public:
  ChildProcess(const std::string& script, const std::string& ready, bool keepOutput = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)script.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
    std::string l;
    while (nextLine(&l, -1)) {
      lines_.push_back(l);
      if (l == ready) break;
    }
    if (!keepOutput) closeOutput();
  }
  ~ChildProcess() {
    closeOutput();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // The lines up to and with the ready line.
  const std::vector<std::string>& lines() const { return lines_; }
  pid_t pid() const { return pid_; }
  // The next output line without its line end, waiting at most timeoutMs
  // (-1: for ever); false at the output's end, once it is closed, or when
  // no whole line came in time (what came stays for the next call).
  bool nextLine(std::string* line, int timeoutMs) {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        line->assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      if (out_ < 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      int r = poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closeOutput();
        // A last line without a line end is still a line.
        if (pending_.empty()) return false;
        line->swap(pending_);
        pending_.clear();
        return true;
      }
      pending_.append(buf, (size_t)n);
    }
  }

 private:
  void closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

#endif
