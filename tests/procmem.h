// The process's memory as the kernel counts it: the peak resident size
// (VmHWM) and a way to start a new peak (clear_refs 5), so a test or a
// benchmark can ask what one step cost however much the steps before it
// took.
#ifndef TESTS_PROCMEM_H
#define TESTS_PROCMEM_H

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>
#include <chrono>
#include <functional>

namespace procmem {

// A field of /proc/self/status in KiB; -1 when it cannot be read.
inline long statusKb(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kb = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = strtol(line + n + 1, NULL, 10);
      break;
    }
  fclose(f);
  return kb;
}

// Makes the current resident size the peak; false when the kernel refuses.
inline bool resetPeak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == NULL) return false;
  const bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

inline long peakKb() {
  return statusKb("VmHWM");
}
inline long residentKb() {
  return statusKb("VmRSS");
}

// Runs step in a forked child, whose heap first gives the free memory of
// the parent's steps before back to the kernel (so step cannot reuse pages
// already counted), and returns how far the child's peak
// resident size grew during it, in bytes (step's result in *result); -1
// when the child could not run or measure; -2 (said on standard error) when
// it gave no answer within answerSeconds, and was killed.  Only for a
// single-threaded caller.
inline long peakGrowthInChild(const std::function<int()>& step, int* result, int answerSeconds = 120) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long out[2] = {-1, 0};
    malloc_trim(0);
    if (resetPeak()) {
      const long before = peakKb();
      out[1] = step();
      out[0] = (peakKb() - before) * 1024;
    }
    const ssize_t w = write(fds[1], out, sizeof out);
    _exit(w == (ssize_t)sizeof out ? 0 : 1);
  }
  close(fds[1]);
  long in[2] = {-1, 0};
  // The answer is one write of 16 bytes, which a pipe delivers whole.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(answerSeconds);
  bool ready = false, late = false;
  while (pid > 0 && !ready && !late) {
    const long left =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    struct pollfd p = {fds[0], POLLIN, 0};
    const int n = left > 0 ? poll(&p, 1, (int)left) : 0;
    ready = n > 0;
    late = n == 0 || (n < 0 && errno != EINTR);
  }
  if (late) {
    fprintf(stderr, "peakGrowthInChild: the child gave no answer within %d s; killed\n", answerSeconds);
    kill(pid, SIGKILL);
  }
  const bool got = ready && read(fds[0], in, sizeof in) == (ssize_t)sizeof in;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (late) return -2;
  if (!got) return -1;
  *result = (int)in[1];
  return in[0];
}

}  // namespace procmem

#endif
