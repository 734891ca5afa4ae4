// Runs a check in a forked child as an ordinary user, so permission checks
// hold even when the tests run as root (root ignores mode bits).
#ifndef TESTS_RUNASUSER_H
#define TESTS_RUNASUSER_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// The uid that root drops to: "nobody" on Debian.
constexpr uid_t kUnprivilegedUid = 65534;

// Returns the child's exit code (check returns it), or -1 when the child did
// not exit normally, or 100 when it could not drop its privileges.
inline int run_as_user(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 &&
        setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0)
      _exit(100);
    _exit(check());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#endif
