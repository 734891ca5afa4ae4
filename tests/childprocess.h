// A child process for tests and benchmarks: run through "sh -c", its
// standard output read line by line until a ready line, stopped with SIGTERM
// by its own process id when the object goes.  Needs no test framework, so
// benchmarks start their peers with it too.
#ifndef TESTS_CHILDPROCESS_H
#define TESTS_CHILDPROCESS_H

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
// its own process id when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& script, const std::string& ready) {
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
    FILE* out = fdopen(fds[0], "r");
    char line[1024];
    while (out && fgets(line, sizeof line, out)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      lines_.push_back(l);
      if (l == ready) break;
    }
    if (out)
      fclose(out);
    else
      close(fds[0]);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> lines_;
};

#endif
