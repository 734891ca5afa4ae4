// Helpers for benchmarks that measure whole programs: run a shell command
// (or this benchmark itself in a child mode) and take its wall time and
// peak resident memory from the kernel's accounting of that child.
#ifndef BENCH_BENCHPROC_H
#define BENCH_BENCHPROC_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

struct ProcResult {
  double seconds = 0;
  long maxrssKb = 0;  // the largest of the child and the children it waited for
  int status = -1;
};

inline double bench_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs cmd with /bin/sh; stdout and stderr go to /dev/null.
inline ProcResult run_measured(const std::string& cmd) {
  ProcResult r;
  double t0 = bench_now();
  pid_t pid = fork();
  if (pid == 0) {
    FILE* devnull = freopen("/dev/null", "w", stdout);
    (void)devnull;
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)NULL);
    _exit(127);
  }
  struct rusage ru;
  int status = 0;
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return r;
  r.seconds = bench_now() - t0;
  r.maxrssKb = ru.ru_maxrss;
  r.status = status;
  return r;
}

// A fresh directory under /tmp, removed with the object.
class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/kestrune_bench_XXXXXX";
    if (mkdtemp(tmpl) != NULL) path_ = tmpl;
  }
  ~BenchDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf " + path_;
      if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the rest of this benchmark in a child process and removes path once
// that child has ended, however it ended: a failed check's _exit, a crash,
// or a SIGINT, SIGTERM or SIGHUP sent to this process (passed on to the
// child first).  Returns in the child; the parent exits with the child's
// status.  A benchmark that makes large trees under /tmp calls it right
// after making its folder, so no end of a run leaves them behind.
inline pid_t bench_guarded_child = 0;
inline void bench_remove_when_done(const std::string& path) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) setpgid(0, 0);  // a group of its own: its commands end with it
  if (pid <= 0) return;         // the child, or no child to be had: run unguarded
  setpgid(pid, pid);
  bench_guarded_child = pid;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = [](int sig) { kill(-bench_guarded_child, sig); };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, NULL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command the child started (a copy, rsync) may outlive it and write on
  // into the folder; the removal runs in a group of its own too, so a signal
  // to this process's group (as timeout sends) does not cut it short.
  kill(-pid, SIGKILL);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  setpgid(0, 0);
  const std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

inline void print_ratio(const char* what, const char* peer, const ProcResult& own,
                        const ProcResult& other, int items) {
  printf("%s: own %.1f ms/item, peak %ld KB; %s %.1f ms/item, peak %ld KB; "
         "time own/peer = %.2f, memory own/peer = %.2f\n",
         what, own.seconds * 1000 / items, own.maxrssKb, peer, other.seconds * 1000 / items,
         other.maxrssKb, own.seconds / other.seconds, (double)own.maxrssKb / other.maxrssKb);
}

#endif
