// zvfork: child-process runner over vfork/execve with timed pipe streams.
#include "zvfork.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brlog.h"
#include "brthread.h"
#include "zvbufstream.h"

namespace {

const char kFork[] = "FORK2";

class ZVFork2Posix;

// The parent's end of one pipe.  The runner pointer is read for the time
// limit only while the descriptor is open: the runner closes its streams
// before it goes away.
class ZVFork2PosixStream : public ZVObjBase<IZVStream> {
 public:
  ZVFork2PosixStream(int id, int fd, ZVFork2Posix* owner) : id_(id), fd_(fd), owner_(owner) {}
  ~ZVFork2PosixStream() override { brerror__discard(close()); }  // close returns 0

  brssize_t read(void* buf, brsize_t len) override;
  brssize_t write(const void* data, brsize_t len) override;
  broff_t seek(broff_t, int) override { return BRERR_UNSUPPORTED; }
  BR_MUST_CHECK brerror_t sync() override { return BRERR_UNSUPPORTED; }
  BR_MUST_CHECK brerror_t close() override {
    if (fd_ >= 0) {
      __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ {%p}{%d} Closing pipe file descriptor\n",
              (void*)this, fd_);
      ::close(fd_);
      fd_ = -1;
    }
    return BRERR_NONE;
  }
  int64_t sendTo(IZVStream* dst, broff_t len) override { return ZVStream__sendTo(this, dst, len); }

 private:
  brssize_t wait_ready(short events, bool reading);

  void* ifcfor(zvtype_t) override { return NULL; }

  int id_;
  int fd_;
  ZVFork2Posix* owner_;
};

class ZVFork2Posix : public ZVObjBase<IZVFork2> {
 public:
  explicit ZVFork2Posix(int flags) : flags_(flags), pid_(-1), timeout_(1000), oomadj_(0), releaseWaitMs_(5000) {
    streams_[0] = streams_[1] = streams_[2] = NULL;
  }

  BR_MUST_CHECK brerror_t run(const char* const* argv, const char* const* envp) override;
  BR_MUST_CHECK brerror_t kill(int sig) override;
  BR_MUST_CHECK brerror_t setTimeout(int ms) override {
    timeout_ = ms;
    return BRERR_NONE;
  }
  BR_MUST_CHECK brerror_t getStream(int id, IZVStream** out) override;
  BR_MUST_CHECK brerror_t waitExit(int timeoutMs, int* status) override;
  BR_MUST_CHECK brerror_t setOOMAdj(int adj) override {
    oomadj_ = adj;
    return BRERR_NONE;
  }
  void setReleaseWait(int ms) override { releaseWaitMs_ = ms; }
  virtual ~ZVFork2Posix();

  int timeout() const { return timeout_; }

 private:
  void* ifcfor(zvtype_t) override { return NULL; }

  int flags_;
  int pid_;
  int timeout_;
  ZVFork2PosixStream* streams_[3];
  int oomadj_;
  int releaseWaitMs_;
};

// --- pipe streams -------------------------------------------------------------------

// poll, not select: select's descriptor sets end at descriptor 1023, and a
// busy process has pipes numbered above that.
brssize_t ZVFork2PosixStream::wait_ready(short events, bool reading) {
  int limit = owner_->timeout();
  struct pollfd p;
  p.fd = fd_;
  p.events = events;
  p.revents = 0;
  int r = poll(&p, 1, limit < 0 ? -1 : limit);
  if (r > 0) return 1;
  if (r == 0) {
    __brlog(kFork, BRLOG_SEVERITY_DEBUG2,
            reading ? "  +++ {%p}{%d} Can't read from STDIN after %d ms!\n"
                    : "  +++ {%p}{%d} Can't write to STDIN after %d ms!\n",
            (void*)this, fd_, limit);
    return BRERR_TIMEDOUT;
  }
  int err = errno;
  __brlog(kFork, BRLOG_SEVERITY_DEBUG3, "  +++ {%p}{%d} Select failed: %d\n", (void*)this, fd_, err);
  return brposix__maperrno(err);
}

brssize_t ZVFork2PosixStream::read(void* buf, brsize_t len) {
  if (id_ == 1) {
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ {%p}{%d} Tried to read from a writer\n", (void*)this, fd_);
    return BRERR_INVAL;
  }
  if (fd_ < 0) {
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ {%p}{%d} Tried to read from an invalid handle\n",
            (void*)this, fd_);
    return BRERR_INVAL;
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG2, "  +++ {%p}{%d} Reading %d bytes\n", (void*)this, fd_, (int)len);
  brssize_t w = wait_ready(POLLIN, true);
  if (w < 0) return w;
  ssize_t r = ::read(fd_, buf, len);
  if (r < 0) {
    int err = errno;
    __brlog(kFork, BRLOG_SEVERITY_DEBUG3, "  +++ {%p}{%d} Read error: %d\n", (void*)this, fd_, err);
    return brposix__maperrno(err);
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG3, "  +++ {%p}{%d} Read %d bytes\n", (void*)this, fd_, (int)r);
  return (brssize_t)r;
}

brssize_t ZVFork2PosixStream::write(const void* data, brsize_t len) {
  if (id_ != 1) {
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ {%p}{%d} Tried to write to a reader\n", (void*)this, fd_);
    return BRERR_INVAL;
  }
  if (fd_ < 0) {
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ {%p}{%d} Tried to write to an invalid handle\n",
            (void*)this, fd_);
    return BRERR_INVAL;
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG2, "  +++ {%p}{%d} Writing %d bytes\n", (void*)this, fd_, (int)len);
  brssize_t w = wait_ready(POLLOUT, false);
  if (w < 0) return w;
  ssize_t r = ::write(fd_, data, len);
  if (r < 0) {
    int err = errno;
    __brlog(kFork, BRLOG_SEVERITY_DEBUG3, "  +++ {%p}{%d} Write error: %d\n", (void*)this, fd_, err);
    return brposix__maperrno(err);
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG3, "  +++ {%p}{%d} Wrote %d bytes\n", (void*)this, fd_, (int)r);
  return (brssize_t)r;
}

// --- starting the child ---------------------------------------------------------------

// Async-signal-safe: decimal digits of v written to fd.
void write_number(int fd, int v) {
  char t[16];
  int i = sizeof t;
  unsigned u = v < 0 ? (unsigned)-v : (unsigned)v;
  do {
    t[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (v < 0) t[--i] = '-';
  ssize_t ignored = ::write(fd, t + i, sizeof t - i);
  (void)ignored;
}

// The runner's exec failure line, prepared by the parent: between vfork
// and execve the child may only read memory and make system calls.
struct ExecFailure {
  char text[512];  // the line up to the error number
  size_t len;
};

void write_exec_failure(void* ctx, int err) {
  const ExecFailure* f = static_cast<const ExecFailure*>(ctx);
  ssize_t ignored = ::write(2, f->text, f->len);
  (void)ignored;
  write_number(2, err);
  ignored = ::write(2, "\n", 1);
  (void)ignored;
}

void prepare_exec_failure(ExecFailure* f, const char* program) {
  int n = snprintf(f->text, sizeof f->text, "  +++ Failed to execute '%s': errno ", program);
  f->len = n < 0 ? 0 : ((size_t)n < sizeof f->text ? (size_t)n : sizeof f->text - 1);
}

void close_pipes(int fds[3][2]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 2; j++)
      if (fds[i][j] >= 0) {
        ::close(fds[i][j]);
        fds[i][j] = -1;
      }
}

void log_command(const char* const* argv) {
  if (brlog_getverbosity() < BRLOG_SEVERITY_DEBUG) return;
  char text[1024];
  size_t n = 0;
  text[0] = '\0';
  for (int i = 0; argv[i] != NULL && n < sizeof text - 1; i++) {
    int w = snprintf(text + n, sizeof text - n, i == 0 ? "%s" : " %s", argv[i]);
    if (w < 0) break;
    n += (size_t)w;
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ Forking '%s'...\n", text);
}

}  // namespace

brerror_t ZVFork2Posix::run(const char* const* argv, const char* const* envp) {
  if (argv == NULL || argv[0] == NULL) return BRERR_INVAL;
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  static const int kPipeFlag[3] = {ZVFORK2_STDIN, ZVFORK2_STDOUT, ZVFORK2_STDERR};
  for (int i = 0; i < 3; i++) {
    if (!(flags_ & kPipeFlag[i])) continue;
    if (pipe2(fds[i], O_CLOEXEC) != 0) {
      int err = errno;
      __brlog(kFork, BRLOG_SEVERITY_ERROR, "pipe() failed: %d\n", err);
      close_pipes(fds);
      return brposix__maperrno(err);
    }
  }
  log_command(argv);
  ExecFailure failure;
  prepare_exec_failure(&failure, argv[0]);
  zvfork_spawn_s plan;
  plan.argv = argv;
  plan.envp = envp;
  plan.fds[0] = (flags_ & ZVFORK2_STDIN) ? fds[0][0] : ZVFORK_FD_INHERIT;
  plan.fds[1] = (flags_ & ZVFORK2_STDOUT) ? fds[1][1] : ZVFORK_FD_INHERIT;
  plan.fds[2] = (flags_ & ZVFORK2_STDERR) ? fds[2][1] : ZVFORK_FD_INHERIT;
  // Merged: standard error goes wherever standard output goes.
  if (flags_ & ZVFORK2_MERGE_STDERR) plan.fds[2] = plan.fds[1] >= 0 ? plan.fds[1] : 1;
  plan.keepMask = true;
  plan.useVfork = true;
  plan.execFailed = write_exec_failure;
  plan.ctx = &failure;
  int pid = -1;
  brerror_t r = zvfork__spawn(plan, &pid);
  if (r != BRERR_NONE) {
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ vfork() failed %d (%s)\n", (int)r, brerror_tostring(r));
    close_pipes(fds);
    return r;
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] Forked child process\n", (int)pid);
  static const char* const kWhat[3] = {
      "  +++ [%llu]{%p}{%d} Writing to child process stdin\n",
      "  +++ [%llu]{%p}{%d} Reading from child process stdout\n",
      "  +++ [%llu]{%p}{%d} Reading from child process stderr\n"};
  for (int i = 0; i < 3; i++) {
    if (!(flags_ & kPipeFlag[i])) continue;
    int mine = i == 0 ? fds[i][1] : fds[i][0];
    int theirs = i == 0 ? fds[i][0] : fds[i][1];
    ::close(theirs);
    streams_[i] = new ZVFork2PosixStream(i + 1, mine, this);
    __brlog(kFork, BRLOG_SEVERITY_DEBUG, kWhat[i], (unsigned long long)pid, (void*)streams_[i],
            mine);
  }
  pid_ = pid;
  return BRERR_NONE;
}

brerror_t ZVFork2Posix::kill(int) {
  if (pid_ == -1) return BRERR_NONE;
  __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ [%d] SIGTERMing...\n", pid_);
  if (::kill(pid_, SIGTERM) != 0 && errno == ESRCH) return BRERR_NOENT;
  return BRERR_NONE;
}

brerror_t ZVFork2Posix::getStream(int id, IZVStream** out) {
  if (id >= 1 && id <= 3 && streams_[id - 1] != NULL) {
    streams_[id - 1]->upref();
    *out = streams_[id - 1];
    return BRERR_NONE;
  }
  __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ [%llu] Failed to get stream ID: %d\n",
          (unsigned long long)pid_, id);
  return BRERR_NOENT;
}

brerror_t ZVFork2Posix::waitExit(int timeoutMs, int* status) {
  if (pid_ == -1) return BRERR_HANDLED;
  int st = 0;
  pid_t r;
  if (timeoutMs < 0) {
    do {
      r = waitpid(pid_, &st, 0);
    } while (r == 0);
  } else {
    int polls = timeoutMs / 50 > 1 ? timeoutMs / 50 : 1;
    unsigned nap = timeoutMs > 50 ? 50 : (unsigned)timeoutMs;
    for (;;) {
      r = waitpid(pid_, &st, WNOHANG);
      if (r != 0) break;
      if (nap > 0) brthread__sleep(nap);
      if (--polls == 0) return BRERR_TIMEDOUT;
    }
  }
  int err = errno;
  int pid = pid_;
  pid_ = -1;
  if (r < 0) {
    if (err == ECHILD) {
      __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] (WAIT) No child process!\n", pid);
      return BRERR_NOENT;
    }
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ [%d] (WAIT) waitpid failed %d %d\n", pid, (int)r, err);
    return brposix__maperrno(err);
  }
  if (WIFSIGNALED(st)) {
    if (status != NULL) *status = -WTERMSIG(st);
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ [%d] (WAIT) Child process killed: %d\n", pid,
            WTERMSIG(st));
    return BRERR_NONE;
  }
  if (WIFEXITED(st)) {
    if (status != NULL) *status = WEXITSTATUS(st);
    __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] (WAIT) Child process exited: %d\n", pid,
            WEXITSTATUS(st));
    return BRERR_NONE;
  }
  __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ [%d] (WAIT) Unknown reason for wait to fail...\n", pid);
  return BRERR_UNSPECIFIED;
}

ZVFork2Posix::~ZVFork2Posix() {
  for (int i = 0; i < 3; i++) {
    if (streams_[i] == NULL) continue;
    brerror__discard(streams_[i]->close());  // close returns 0
    streams_[i]->dnref();
    streams_[i] = NULL;
  }
  if (pid_ == -1) return;
  __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] (DESTROY) Waiting for child process...\n", pid_);
  int sig = SIGTERM;
  for (;;) {
    // Whatever the answer, pid_ says whether the child is still ours.
    brerror__discard(waitExit(releaseWaitMs_, NULL));
    if (pid_ == -1) break;
    __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] (DESTROY) Signaling child process [%d]...\n",
            pid_, sig);
    ::kill(pid_, sig);
    sig = SIGKILL;
  }
}

brerror_t ZVFork2__new(int flags, IZVFork2** out) {
  if ((flags & ZVFORK2_MERGE_STDERR) && (flags & ZVFORK2_STDERR)) {
    __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "%s\n", "!((flags & 0x0100) && (flags & 0x0004))");
    brabort_f("brerror_t ZVFork2__new(brint_t, IZVFork2**)", __LINE__);
  }
  *out = new ZVFork2Posix(flags);
  return BRERR_NONE;
}

// --- command runner ---------------------------------------------------------------------

namespace {

void log_child_lines(IZVFork2* f, int id) {
  IZVStream* s = NULL;
  if (f->getStream(id, &s) != BRERR_NONE) return;
  IZVBufferedReadStream* b = NULL;
  const brerror_t r = ZVBufStream__new(&b, s);
  if (r != BRERR_NONE) {
    // The child then writes into a pipe nobody reads: it ends on SIGPIPE.
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ Can't read the child's output (%d (%s))\n", (int)r,
            brerror_tostring(r));
    s->dnref();
    return;
  }
  char line[1024];
  while (b->gets(line, sizeof line - 1) > 0) {
    line[sizeof line - 1] = '\0';
    __brlog("CHILD", BRLOG_SEVERITY_INFO, "%s", line);
  }
  b->dnref();
  s->dnref();
}

}  // namespace

int ZVFork__system(unsigned flags, const char* const* argv, const char* const* envp) {
  int rf = 0;
  if ((flags & 0x6) == 0x6)
    rf = ZVFORK2_STDOUT | ZVFORK2_MERGE_STDERR;
  else if (flags & 0x2)
    rf = ZVFORK2_STDOUT;
  else if (flags & 0x4)
    rf = ZVFORK2_STDERR;
  IZVFork2* f = NULL;
  brerror_t r = ZVFork2__new(rf, &f);
  if (r != BRERR_NONE) return r;
  r = f->run(argv, envp);
  if (r != BRERR_NONE) {
    f->dnref();
    return r;
  }
  if (flags & 0x6) log_child_lines(f, (flags & 0x2) ? 2 : 3);
  int status = 0;
  r = f->waitExit(-1, &status);
  f->dnref();
  return r != BRERR_NONE ? r : status;
}

int ZVFork__system(unsigned flags, const char* command, const char* const* envp) {
  const char* argv[] = {"/bin/sh", "-c", command, NULL};
  return ZVFork__system(flags, argv, envp);
}

int ZVFork__system(const char* command, const char* const* envp) {
  return ZVFork__system(0x6u, command, envp);
}

int ZVFork__system(const char* const* argv, const char* const* envp) {
  return ZVFork__system(0x6u, argv, envp);
}

// --- the one fork and exec ------------------------------------------------------------

namespace {

// What the child needs that the parent must work out: after fork in a
// threaded parent (and after vfork always) the child may take no lock and
// allocate nothing.
struct SpawnFrame {
  const zvfork_spawn_s* plan;
  sigset_t mask;  // the caller's mask; the program's when keepMask
  int maxfd;      // highest descriptor to close when close_range is missing
  pid_t parent;   // the caller's process
  // With a parent death signal after fork: the child closes its end once
  // the signal is asked for, and the caller waits for that, or a starting
  // thread that ended at once would end before the ask and never signal.
  int askedFd;
};

int highest_fd() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 1024)
    return rl.rlim_cur > 65536 ? 65535 : (int)rl.rlim_cur - 1;
  return 1023;
}

void move_fd(int from, int to) {
  if (from == to)
    fcntl(to, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
  else
    dup2(from, to);
}

void place_devnull(int to) {
  int nul = open("/dev/null", O_RDWR);
  if (nul < 0) {
    static const char kMsg[] = "ERROR: Can't open /dev/null!\n";
    ssize_t ignored = ::write(2, kMsg, sizeof kMsg - 1);
    (void)ignored;
  } else if (nul != to) {
    dup2(nul, to);
    ::close(nul);
  }
}

void reset_signals(const SpawnFrame& f) {
  // A parent's handler must not run in the child (on the parent's memory
  // after vfork): every caught signal goes back to its default.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction cur;
    if (sigaction(sig, NULL, &cur) == 0 && cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN)
      sigaction(sig, &dfl, NULL);
  }
  for (const int* s = f.plan->defaultSignals; s != NULL && *s != 0; s++) sigaction(*s, &dfl, NULL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, f.plan->keepMask ? &f.mask : &none, NULL);
}

[[noreturn]] void spawn_child(const SpawnFrame& f) {
  const zvfork_spawn_s& p = *f.plan;
  if (p.parentDeathSignal != 0) {
    // The signal is still blocked here, so it waits for the unblock below;
    // a parent that ended before the request took effect is seen by the
    // parent id changing.
    prctl(PR_SET_PDEATHSIG, (unsigned long)p.parentDeathSignal);
    if (getppid() != f.parent) kill(getpid(), p.parentDeathSignal);
    if (f.askedFd >= 0) ::close(f.askedFd);
  }
  reset_signals(f);
  if (p.niceInc != 0 && nice(p.niceInc) == -1) {
    // Running at the parent's priority is no reason to fail.
  }
  for (int i = 0; i < p.nfds; i++) {
    if (p.fds[i] == ZVFORK_FD_DEVNULL)
      place_devnull(i);
    else if (p.fds[i] >= 0)
      move_fd(p.fds[i], i);
  }
  // Every other descriptor goes, not only those below 1024: a child must
  // not hold a listener, another child's pipe or a connection.
  if (close_range((unsigned)p.nfds, ~0u, 0) != 0)
    for (int fd = p.nfds; fd <= f.maxfd; fd++) ::close(fd);
  const char* file = p.path != NULL ? p.path : p.argv[0];
  char* const* argv = const_cast<char* const*>(p.argv);
  if (p.searchPath && p.envp != NULL)
    execvpe(file, argv, const_cast<char* const*>(p.envp));
  else if (p.searchPath)
    execvp(file, argv);
  else if (p.envp != NULL)
    execve(file, argv, const_cast<char* const*>(p.envp));
  else
    execv(file, argv);
  if (p.execFailed != NULL) p.execFailed(p.ctx, errno);
  _exit(127);
}

// The middle process of a detached start: only its exit status tells
// whether the program's process was made.
BR_MUST_CHECK brerror_t reap_middle(pid_t middle) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != middle || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return BRERR_UNSPECIFIED;
  return BRERR_NONE;
}

}  // namespace

brerror_t zvfork__spawn(const zvfork_spawn_s& plan, int* pid) {
  if (plan.argv == NULL || plan.argv[0] == NULL || plan.nfds < 0 || plan.nfds > ZVFORK_MAX_FDS ||
      (plan.detach && (plan.useVfork || plan.parentDeathSignal != 0)))
    return BRERR_INVAL;
  SpawnFrame frame;
  frame.plan = &plan;
  frame.maxfd = highest_fd();
  frame.parent = getpid();
  frame.askedFd = -1;
  // vfork holds the caller until the exec, after the ask.
  int asked[2] = {-1, -1};
  if (plan.parentDeathSignal != 0 && !plan.useVfork) {
    if (pipe2(asked, O_CLOEXEC) != 0) return brposix__maperrno(errno);
    frame.askedFd = asked[1];
  }
  // Every signal stays blocked until the child has dropped the parent's
  // handlers; the caller's mask comes back in the parent right after.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &frame.mask);
  pid_t child = plan.useVfork ? vfork() : fork();
  if (child == 0) {
    if (plan.detach) {
      pid_t grandchild = fork();
      if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    }
    spawn_child(frame);
  }
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &frame.mask, NULL);
  if (asked[1] >= 0) {
    ::close(asked[1]);
    // The end of file comes when the child has asked (or has ended); a
    // child forked meanwhile by another thread holds the end until its own
    // exec at most.
    char c;
    while (child > 0 && (read(asked[0], &c, 1) < 0 && errno == EINTR)) {
    }
    ::close(asked[0]);
  }
  if (child < 0) return brposix__maperrno(err);
  if (plan.detach) {
    brerror_t r = reap_middle(child);
    if (r != BRERR_NONE) return r;
    child = 0;
  }
  *pid = (int)child;
  return BRERR_NONE;
}
