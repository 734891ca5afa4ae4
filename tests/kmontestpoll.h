// The poll clock of the monitor tests.  The supervisor waits between two
// polls of a drive; with this hook a wait lasts until the stub drive has
// settled instead of a span of wall-clock time, so a busy machine cannot
// turn a slow stub into a failed start or a killed drive.  The stubs end in
// "exec sleep": a starting stub has settled once it has ended or sleeps; a
// stopping one once it has ended or ignores SIGTERM (its next poll then
// follows at once, so the 200 polls before SIGKILL take no time).
#ifndef TESTS_KMONTESTPOLL_H
#define TESTS_KMONTESTPOLL_H

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "fakeprog.h"
#include "kmonsuper.h"
#include "tcpharness.h"

// True once pid has ended; the zombie is left for the supervisor to reap.
inline bool kmontest__ended(int pid) {
  siginfo_t si;
  memset(&si, 0, sizeof(si));
  return waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

inline std::string kmontest__proc(int pid, const char* name) {
  return read_whole_file("/proc/" + std::to_string(pid) + "/" + name);
}

inline bool kmontest__ignoresTerm(int pid) {
  std::string status = kmontest__proc(pid, "status");
  size_t at = status.find("\nSigIgn:");
  return at != std::string::npos && (strtoull(status.c_str() + at + 8, nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
}

inline bool kmontest__settled(kmonsuper_poll_e kind, int pid) {
  if (kmontest__ended(pid)) return true;
  if (kind == KMONSUPER_POLL_STOP) return kmontest__ignoresTerm(pid);
  return kmontest__proc(pid, "comm") == "sleep\n";
}

// The pollWait hook.  A stub that never settles is waited for once, with a
// wide deadline; its further polls follow at once, so the test fails on
// what it checks instead of hanging through 200 deadlines.
inline void kmontest__pollWait(kmonsuper_poll_e kind, int pid, int) {
  static int s_givenUp = 0;  // called on "MQUEUE" only
  if (pid == s_givenUp) return;
  if (!eventually([&] { return kmontest__settled(kind, pid); }, 10000)) s_givenUp = pid;
}

#endif
