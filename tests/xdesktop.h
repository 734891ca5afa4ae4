// A virtual X display for one test or benchmark: Xvfb on a display number
// it picks itself (-displayfd), stopped by its own process id with the
// object.  Needs no test framework, so benchmarks start their display with
// it too.
#ifndef TESTS_XDESKTOP_H
#define TESTS_XDESKTOP_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// Starts prog with argv and env (NULL: this process's), its standard output
// and error appended to logPath (NULL: inherited).  The process id, or -1.
inline pid_t xdesktop_spawn(const std::vector<std::string>& argv, char** env, const char* logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (logPath) {
    posix_spawn_file_actions_addopen(&fa, 1, logPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env ? env : environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// SIGTERM, then SIGKILL when pid has not ended within waitMs; reaped.  A
// pid reaped already (a server found gone) returns at once: waiting for it
// only ran out the whole wait.
inline void xdesktop_stop(pid_t pid, int waitMs = 10000) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int waited = 0; waited < waitMs; waited += 10) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class XDesktop {
 public:
  // A server that wrote its number but is gone (another one took the
  // display meanwhile) is replaced, a few times at most.
  XDesktop() {
    for (int i = 0; i < 5 && display_.empty(); i++) {
      std::string d = start();
      std::string sock = "/tmp/.X11-unix/X" + d.substr(d.empty() ? 0 : 1);
      usleep(200000);
      pid_t gone = pid_ > 0 ? waitpid(pid_, nullptr, WNOHANG) : -1;
      if (!d.empty() && gone == 0 && access(sock.c_str(), F_OK) == 0)
        display_ = d;
      else if (gone == 0)
        xdesktop_stop(pid_);
      if (display_.empty()) pid_ = -1;
    }
  }
  ~XDesktop() { xdesktop_stop(pid_); }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // ":N", or empty when Xvfb did not start.
  const std::string& display() const { return display_; }

 private:
  std::string start() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end may be descriptor 3 itself: closed before the write end
    // takes its place.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    char buf[32] = {0};
    ssize_t n = pid_ > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    return n > 0 ? ":" + std::string(buf, buf + strcspn(buf, "\n")) : "";
  }

  pid_t pid_ = -1;
  std::string display_;
};

// A private session bus for the programs of one test (dbus-run-session, so
// the machine's own bus, or its lack of one, plays no part).  The bus lives
// while the holder dbus-run-session runs reads its input: closing that ends
// the holder, and dbus-run-session then ends the bus with it.
class SessionBus {
 public:
  SessionBus() {
    int in[2], out[2];
    // Close-on-exec: no other program of the test may hold the bus open.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c",
                          "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null", nullptr};
    if (posix_spawnp(&pid_, "dbus-run-session", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    hold_ = in[1];
    std::string line;
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("unix:", 0) == 0) address_ = line;
  }
  ~SessionBus() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The bus's address, or empty when it did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string address_;
};

#endif
