// Child-process runner: exit codes, signals, timed pipes, destruction and
// descriptors, against /bin/sh and friends.
#include "zvfork.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cmdoracle.h"
#include "logcapture.h"
#include "testsupport.h"
#include "zvbufstream.h"

extern char** environ;

namespace {

const char* const* env() { return const_cast<const char* const*>(environ); }

std::vector<std::string> child_lines(LogCapture& log) {
  std::vector<std::string> out;
  for (const LogLine& l : log.lines())
    if (l.domain == "CHILD") out.push_back(l.text);
  return out;
}

// Everything the stream yields until it ends (or a hard error).
std::string drain(IZVStream* s) {
  std::string out;
  char buf[4096];
  for (;;) {
    brssize_t n = s->read(buf, sizeof buf);
    if (n == BRERR_TIMEDOUT) continue;
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

struct Runner {
  explicit Runner(int flags) { EXPECT_EQ(ZVFork2__new(flags, &f), 0); }
  ~Runner() {
    if (f) f->dnref();
  }
  IZVStream* stream(int id) {
    IZVStream* s = NULL;
    EXPECT_EQ(f->getStream(id, &s), 0);
    return s;
  }
  IZVFork2* f = NULL;
};

}  // namespace

TEST(ZVForkSystem, LinesAndExitCode) {
  LogCapture log;
  EXPECT_EQ(ZVFork__system(0x6, "echo a; echo b >&2; exit 3", env()), 3);
  EXPECT_EQ(child_lines(log), (std::vector<std::string>{"a\n", "b\n"}));

  log.clear();
  EXPECT_EQ(ZVFork__system("echo only; exit 0", env()), 0);
  EXPECT_EQ(child_lines(log), (std::vector<std::string>{"only\n"}));

  log.clear();  // only stderr is copied
  EXPECT_EQ(ZVFork__system(0x4, "echo out >/dev/null; echo err >&2; exit 7", env()), 7);
  EXPECT_EQ(child_lines(log), (std::vector<std::string>{"err\n"}));

  log.clear();  // a line longer than the 1023-byte buffer is logged in pieces
  const char* argv[] = {"/bin/sh", "-c", "printf '%02000d\\n' 0", NULL};
  EXPECT_EQ(ZVFork__system(argv, env()), 0);
  std::vector<std::string> pieces = child_lines(log);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 1023u);
  EXPECT_EQ(pieces[1], std::string(977, '0') + "\n");
}

TEST(ZVForkSystem, SignalsAndMissingPrograms) {
  EXPECT_EQ(ZVFork__system(0, "kill -9 $$", env()), -9);
  LogCapture log;
  const char* argv[] = {"/nonexistent/program", "x", NULL};
  EXPECT_EQ(ZVFork__system(argv, env()), 127);
  // The child reports its failed exec itself, through the merged pipe.
  std::vector<std::string> lines = child_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("'/nonexistent/program'"), std::string::npos) << lines[0];
  // No search of PATH: a bare name is a path relative to the working folder.
  const char* bare[] = {"sh", "-c", "exit 0", NULL};
  EXPECT_EQ(ZVFork__system(0, bare, env()), 127);
}

TEST(ZVFork2, WaitWithoutChild) {
  Runner r(0);
  int status = 12345;
  EXPECT_EQ(r.f->waitExit(0, &status), BRERR_HANDLED);
  EXPECT_EQ(r.f->kill(9), 0);
  const char* argv[] = {"/bin/sh", "-c", "exit 5", NULL};
  ASSERT_EQ(r.f->run(argv, env()), 0);
  EXPECT_EQ(r.f->waitExit(5000, &status), 0);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(r.f->waitExit(5000, &status), BRERR_HANDLED);
  EXPECT_EQ(r.f->kill(15), 0);  // reaped: nothing to signal
  IZVStream* s = (IZVStream*)0x1;
  EXPECT_EQ(r.f->getStream(2, &s), BRERR_NOENT);  // no pipe was asked for
  EXPECT_EQ(s, (IZVStream*)0x1);
}

TEST(ZVFork2, MissingProgramExits127) {
  Runner r(ZVFORK2_STDOUT | ZVFORK2_STDERR);
  const char* argv[] = {"/no/such/tool", NULL};
  EXPECT_EQ(r.f->run(argv, env()), 0);
  int status = 0;
  EXPECT_EQ(r.f->waitExit(-1, &status), 0);
  EXPECT_EQ(status, 127);
  IZVStream* err = r.stream(3);
  EXPECT_NE(drain(err).find("Failed to execute '/no/such/tool'"), std::string::npos);
  err->dnref();
}

TEST(ZVFork2, MergedStderrSharesTheStdoutPipe) {
  Runner r(0x102);
  const char* argv[] = {"/bin/sh", "-c", "echo out; echo err >&2", NULL};
  ASSERT_EQ(r.f->run(argv, env()), 0);
  IZVStream* s = (IZVStream*)0x1;
  EXPECT_EQ(r.f->getStream(3, &s), BRERR_NOENT);
  EXPECT_EQ(r.f->getStream(7, &s), BRERR_NOENT);
  EXPECT_EQ(s, (IZVStream*)0x1);
  IZVStream* out = r.stream(2);
  EXPECT_EQ(drain(out), "out\nerr\n");
  char c;
  EXPECT_EQ(out->write("x", 1), BRERR_INVAL);
  EXPECT_EQ(out->seek(0, 1), BRERR_UNSUPPORTED);
  EXPECT_EQ(out->sync(), BRERR_UNSUPPORTED);
  out->dnref();
  int status = -1;
  EXPECT_EQ(r.f->waitExit(-1, &status), 0);
  EXPECT_EQ(status, 0);
  (void)c;
}

TEST(ZVFork2, StdinPipeFeedsTheChild) {
  Runner r(ZVFORK2_STDIN | ZVFORK2_STDOUT);
  const char* argv[] = {"/bin/cat", NULL};
  ASSERT_EQ(r.f->run(argv, env()), 0);
  IZVStream* in = r.stream(1);
  IZVStream* out = r.stream(2);
  char c;
  EXPECT_EQ(in->read(&c, 1), BRERR_INVAL);
  EXPECT_EQ(in->write("through cat\n", 12), 12);
  EXPECT_EQ(in->close(), 0);
  EXPECT_EQ(in->write("late", 4), BRERR_INVAL);  // closed handle
  EXPECT_EQ(drain(out), "through cat\n");
  in->dnref();
  out->dnref();
  int status = -1;
  EXPECT_EQ(r.f->waitExit(-1, &status), 0);
  EXPECT_EQ(status, 0);
}

TEST(ZVFork2, SilentChildReadTimesOut) {
  Runner r(ZVFORK2_STDOUT);
  const char* argv[] = {"/bin/sh", "-c", "sleep 1; echo late", NULL};
  ASSERT_EQ(r.f->run(argv, env()), 0);
  IZVStream* out = r.stream(2);
  char buf[64];
  EXPECT_EQ(r.f->setTimeout(100), 0);
  EXPECT_EQ(out->read(buf, sizeof buf), BRERR_TIMEDOUT);
  EXPECT_EQ(r.f->setTimeout(-1), 0);  // now wait for as long as it takes
  EXPECT_EQ(out->read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "late\n");
  EXPECT_EQ(out->read(buf, sizeof buf), 0);
  out->dnref();
}

TEST(ZVFork2, DefaultTimeLimitAndKill) {
  Runner r(ZVFORK2_STDOUT);
  const char* argv[] = {"/bin/sleep", "30", NULL};
  ASSERT_EQ(r.f->run(argv, env()), 0);
  IZVStream* out = r.stream(2);
  char buf[8];
  EXPECT_EQ(out->read(buf, sizeof buf), BRERR_TIMEDOUT);
  int status = 0;
  EXPECT_EQ(r.f->waitExit(0, &status), BRERR_TIMEDOUT);
  EXPECT_EQ(r.f->waitExit(20, &status), BRERR_TIMEDOUT);
  EXPECT_EQ(r.f->kill(9), 0);  // asks politely whatever the number
  EXPECT_EQ(r.f->waitExit(5000, &status), 0);
  EXPECT_EQ(status, -SIGTERM);
  out->dnref();
}

TEST(ZVFork2, ReleaseEndsAChildThatIgnoresSigterm) {
  IZVFork2* f = NULL;
  ASSERT_EQ(ZVFork2__new(ZVFORK2_STDOUT, &f), BRERR_NONE);
  const char* argv[] = {"/bin/sh", "-c", "trap '' TERM; echo $$; exec /bin/sleep 60", NULL};
  ASSERT_EQ(f->run(argv, env()), 0);
  IZVStream* out = NULL;
  ASSERT_EQ(f->getStream(2, &out), 0);
  IZVBufferedReadStream* b = NULL;
  ASSERT_EQ(ZVBufStream__new(&b, out), BRERR_NONE);
  char line[32];
  ASSERT_GT(b->gets(line, sizeof line), 0);
  pid_t pid = atoi(line);
  ASSERT_GT(pid, 0);
  b->dnref();
  EXPECT_EQ(::kill(pid, 0), 0);
  // The child ignores SIGTERM whatever the wait before SIGKILL: a short one
  // shows the same two signals without waiting out the default twice.
  f->setReleaseWait(200);
  LogCapture log;
  brlog_setverbosity(16);
  EXPECT_EQ(f->dnref(), 0u);
  brlog_setverbosity(8);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the process is gone
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(log.contains("Signaling child process [15]"));
  EXPECT_TRUE(log.contains("Signaling child process [9]"));
  // The stream outlived its runner: its descriptor is closed.
  char c;
  EXPECT_EQ(out->read(&c, 1), BRERR_INVAL);
  out->dnref();
}

// Pipes numbered above 1023 would overrun select's descriptor sets; the
// sanitizer build sees any such overrun.
TEST(ZVFork2, WorksWithDescriptorsAbove1024) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  struct rlimit old = rl;
  if (rl.rlim_cur < 2048) {
    if (rl.rlim_max < 2048) GTEST_SKIP() << "descriptor limit below 2048";
    rl.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  // Not close-on-exec: the child must still not see it.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GT(leak, 1100);
  {
    Runner r(ZVFORK2_STDOUT | ZVFORK2_STDERR);
    std::string script = "sleep 0.3; if [ -e /proc/$$/fd/" + std::to_string(leak) +
                         " ]; then echo leaked; else echo closed; fi; echo e >&2";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), NULL};
    ASSERT_EQ(r.f->run(argv, env()), 0);
    IZVStream* out = r.stream(2);
    IZVStream* err = r.stream(3);
    ASSERT_EQ(r.f->setTimeout(50), BRERR_NONE);
    char buf[16];
    EXPECT_EQ(out->read(buf, sizeof buf), BRERR_TIMEDOUT);
    ASSERT_EQ(r.f->setTimeout(-1), BRERR_NONE);
    EXPECT_EQ(drain(out), "closed\n");
    EXPECT_EQ(drain(err), "e\n");
    out->dnref();
    err->dnref();
    int status = -1;
    EXPECT_EQ(r.f->waitExit(-1, &status), 0);
    EXPECT_EQ(status, 0);
  }
  close(leak);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST(ZVFork2, ChildStartsWithTheCallersSignalMask) {
  // The runner blocks every signal around vfork; the child must not keep
  // that mask, or SIGTERM would never reach it.
  Runner r(ZVFORK2_STDOUT);
  const char* argv[] = {"/bin/sh", "-c", "grep SigBlk /proc/self/status", NULL};
  ASSERT_EQ(r.f->run(argv, env()), 0);
  IZVStream* out = r.stream(2);
  ASSERT_EQ(r.f->setTimeout(-1), BRERR_NONE);
  std::string mine;
  FILE* st = fopen("/proc/self/status", "r");
  char line[256];
  while (fgets(line, sizeof line, st))
    if (strncmp(line, "SigBlk:", 7) == 0) mine = line;
  fclose(st);
  EXPECT_EQ(drain(out), mine);
  out->dnref();
}

TEST(ZVFork2Death, MergeWithStderrPipeAborts) {
  IZVFork2* f = NULL;
  EXPECT_DEATH(
      {
        log_to_stderr();
        brerror__discard(ZVFork2__new(ZVFORK2_MERGE_STDERR | ZVFORK2_STDERR, &f));  // aborts before returning
      },
      "ZVFork2__new\\(brint_t, IZVFork2\\*\\*\\):[0-9]+ +\\.ABORTING\\.");
}

// --- the one fork and exec ---------------------------------------------------------------

namespace {

struct SpawnResult {
  std::string out;  // the child's standard output, to its end
  int status = -1;  // waitpid's status; -1 when detached
};

// Runs plan with the child's standard output on a pipe (descriptor 1 of
// the plan) and collects it; waits for the child unless it is detached.
SpawnResult spawn_and_read(zvfork_spawn_s plan) {
  SpawnResult res;
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  plan.fds[1] = p[1];
  int pid = -1;
  EXPECT_EQ(zvfork__spawn(plan, &pid), BRERR_NONE);
  close(p[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) res.out.append(buf, (size_t)n);
  close(p[0]);
  if (plan.detach) {
    EXPECT_EQ(pid, 0);
  } else {
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, &res.status, 0), pid);
  }
  return res;
}

// The line of /proc/self/status starting with key, in this process.
std::string own_status_line(const char* key) {
  std::string all = read_whole_file("/proc/self/status");
  size_t at = all.find(std::string("\n") + key);
  if (at == std::string::npos) return "";
  size_t end = all.find('\n', at + 1);
  return all.substr(at + 1, end - at);
}

}  // namespace

// The kernel's view of the child's descriptors: those the plan places are
// open, every other one is gone, close-on-exec or not.
TEST(ZVForkSpawn, ChildHoldsOnlyThePlannedDescriptors) {
  // Above 3, so that the child's descriptor 3 is only what the plan puts there.
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  int leak = fcntl(null, F_DUPFD, 10);  // no close-on-exec
  int kept = fcntl(null, F_DUPFD_CLOEXEC, 10);
  close(null);
  ASSERT_GE(leak, 0);
  ASSERT_GE(kept, 0);
  std::string script = "for fd in 3 " + std::to_string(leak) + " " + std::to_string(kept) +
                       "; do [ -e /proc/self/fd/$fd ] && echo $fd; done; exit 0";
  // Control: popen's plain fork and exec closes nothing, so the check can fail.
  ASSERT_NE(run_command(script).find(std::to_string(leak) + "\n"), std::string::npos)
      << "control: a plain child inherits the descriptor";
  struct Case {
    int nfds;
    int onto3;
    std::string want;
  } cases[] = {
      {3, ZVFORK_FD_INHERIT, ""},
      {4, kept, "3\n"},
      {4, ZVFORK_FD_DEVNULL, "3\n"},
  };
  for (const Case& c : cases) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), NULL};
    zvfork_spawn_s plan;
    plan.argv = argv;
    plan.nfds = c.nfds;
    plan.fds[3] = c.onto3;
    EXPECT_EQ(spawn_and_read(plan).out, c.want) << c.nfds << " " << c.onto3;
  }
  close(leak);
  close(kept);
}

// What lands on 0: readlink (a separate program) reports its own stdin.
TEST(ZVForkSpawn, DevNullAndParentDescriptorsLandWhereAsked) {
  const char* argv[] = {"/bin/readlink", "/proc/self/fd/0", NULL};
  zvfork_spawn_s plan;
  plan.argv = argv;
  plan.fds[0] = ZVFORK_FD_DEVNULL;
  EXPECT_EQ(spawn_and_read(plan).out, "/dev/null\n");
  ScratchFolder dir("zvforkspawn", true);
  ASSERT_TRUE(dir.touch("input"));
  const std::string file = dir.at("input");
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  plan.fds[0] = fd;
  EXPECT_EQ(spawn_and_read(plan).out, file + "\n");
  close(fd);
}

// Signals as the kernel reports them for the child: the listed ignored
// ones come back at their defaults, the mask is empty or the caller's.
TEST(ZVForkSpawn, SignalDefaultsAndMask) {
  struct sigaction ign, oldPipe, oldHup;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &oldPipe), 0);
  ASSERT_EQ(sigaction(SIGHUP, &ign, &oldHup), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  const std::string ignored = own_status_line("SigIgn:");
  const std::string blocked = own_status_line("SigBlk:");
  const int pipeOnly[] = {SIGPIPE, 0};
  const int both[] = {SIGPIPE, SIGHUP, 0};
  // SigIgn with SIGPIPE (bit 13) and SIGHUP (bit 1) cleared from ours.
  unsigned long long mine = std::stoull(ignored.substr(7), nullptr, 16);
  char withoutPipe[64], withoutBoth[64];
  snprintf(withoutPipe, sizeof withoutPipe, "SigIgn:\t%016llx\n", mine & ~(1ull << (SIGPIPE - 1)));
  snprintf(withoutBoth, sizeof withoutBoth, "SigIgn:\t%016llx\n",
           mine & ~(1ull << (SIGPIPE - 1)) & ~(1ull << (SIGHUP - 1)));
  struct Case {
    const int* defaults;
    bool keepMask;
    std::string wantIgn, wantBlk;
  } cases[] = {
      {nullptr, false, ignored, "SigBlk:\t0000000000000000\n"},
      {pipeOnly, false, withoutPipe, "SigBlk:\t0000000000000000\n"},
      {both, true, withoutBoth, blocked},
  };
  for (const Case& c : cases) {
    const char* argv[] = {"/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status", NULL};
    zvfork_spawn_s plan;
    plan.argv = argv;
    plan.defaultSignals = c.defaults;
    plan.keepMask = c.keepMask;
    plan.useVfork = c.keepMask;  // both ways of forking
    EXPECT_EQ(spawn_and_read(plan).out, c.wantBlk + c.wantIgn) << c.keepMask;
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, NULL);
  sigaction(SIGPIPE, &oldPipe, NULL);
  sigaction(SIGHUP, &oldHup, NULL);
}

// A detached program is not our child: its parent is someone else, and
// there is no pid of it to wait for.
TEST(ZVForkSpawn, DetachedProgramIsNotOurChild) {
  const char* argv[] = {"sh", "-c", "echo $PPID", NULL};
  zvfork_spawn_s plan;
  plan.argv = argv;
  plan.searchPath = true;
  plan.detach = true;
  SpawnResult r = spawn_and_read(plan);
  ASSERT_FALSE(r.out.empty());
  EXPECT_NE(std::stoi(r.out), (int)getpid());
  // The middle process is reaped by the call: no child of ours is left.
  EXPECT_EQ(waitpid(-1, NULL, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The program file, its argv[0], the environment, the priority and the
// exec failure hook.
TEST(ZVForkSpawn, ProgramEnvironmentPriorityAndFailure) {
  const char* argv[] = {"renamed", "-c", "echo $0 $ZVFORK_PROBE; cut -d' ' -f19 /proc/self/stat", NULL};
  const char* envp[] = {"ZVFORK_PROBE=seen", "PATH=/usr/bin:/bin", NULL};
  zvfork_spawn_s plan;
  plan.argv = argv;
  plan.path = "/bin/sh";
  plan.envp = envp;
  plan.niceInc = 5;
  errno = 0;
  int mine = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  int want = mine + 5 > 19 ? 19 : mine + 5;
  SpawnResult r = spawn_and_read(plan);
  EXPECT_EQ(r.out, "renamed seen\n" + std::to_string(want) + "\n");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);

  const char* missing[] = {"/nonexistent/program", NULL};
  zvfork_spawn_s bad;
  bad.argv = missing;
  bad.useVfork = true;
  // The hook runs in the child: it reports the exec's errno on the child's
  // standard output, the pipe spawn_and_read collects.
  bad.execFailed = [](void*, int err) {
    char digit = (char)('0' + err % 10);
    ssize_t ignored = write(1, &digit, 1);
    (void)ignored;
  };
  SpawnResult b = spawn_and_read(bad);
  EXPECT_TRUE(WIFEXITED(b.status) && WEXITSTATUS(b.status) == 127);
  EXPECT_EQ(b.out, std::string(1, (char)('0' + ENOENT)));
}

TEST(ZVForkSpawn, RefusesPlansItCannotKeep) {
  const char* argv[] = {"/bin/true", NULL};
  zvfork_spawn_s plan;
  plan.argv = argv;
  int pid = 42;
  struct Case {
    int nfds;
    bool vfork, detach;
    const char* const* argv;
    int deathSignal;
  } cases[] = {{-1, false, false, argv, 0},      {ZVFORK_MAX_FDS + 1, false, false, argv, 0},
               {3, true, true, argv, 0},         {3, false, false, nullptr, 0},
               {3, false, true, argv, SIGTERM}};
  for (const Case& c : cases) {
    plan.nfds = c.nfds;
    plan.useVfork = c.vfork;
    plan.detach = c.detach;
    plan.argv = c.argv;
    plan.parentDeathSignal = c.deathSignal;
    EXPECT_EQ(zvfork__spawn(plan, &pid), BRERR_INVAL);
    EXPECT_EQ(pid, 42);
  }
}

// A child that must not outlive its starter gets the signal when the
// thread that started it ends (with fork and with vfork); one without it
// runs on.
TEST(ZVForkSpawn, AChildWithAParentDeathSignalEndsWithItsStartingThread) {
  // Without the signal the wait below ends with the sleep: a failure.
  const char* argv[] = {"/bin/sleep", "120", NULL};
  for (bool vfork : {false, true}) {
    SCOPED_TRACE(vfork ? "vfork" : "fork");
    int bound = -1, free = -1;
    std::thread starter([&] {
      zvfork_spawn_s plan;
      plan.argv = argv;
      plan.useVfork = vfork;
      plan.parentDeathSignal = SIGTERM;
      EXPECT_EQ(zvfork__spawn(plan, &bound), BRERR_NONE);
      plan.parentDeathSignal = 0;
      EXPECT_EQ(zvfork__spawn(plan, &free), BRERR_NONE);
    });
    starter.join();
    ASSERT_GT(bound, 0);
    ASSERT_GT(free, 0);
    int status = 0;
    EXPECT_EQ(waitpid(bound, &status, 0), bound);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(waitpid(free, &status, WNOHANG), 0) << "a child without the signal ended with the thread";
    kill(free, SIGKILL);
    waitpid(free, &status, 0);
  }
}
