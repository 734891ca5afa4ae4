// zvfork: child-process runner over vfork/execve with timed pipe streams.
#include "zvfork.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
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
  // Takes over fd, which close() gives back. The id is 1 for the child's stdin, 2 for stdout and 3
  // for stderr, so only stream 1 can be written and only the others read.
  ZVFork2PosixStream(int id, int fd, ZVFork2Posix* owner) : id_(id), fd_(fd), owner_(owner) {}
  ~ZVFork2PosixStream() override { close(); }

  brssize_t read(void* buf, brsize_t len) override;
  brssize_t write(const void* data, brsize_t len) override;
  broff_t seek(broff_t, int) override { return BRERR_UNSUPPORTED; }
  BR_MUST_CHECK brerror_t sync() override { return BRERR_UNSUPPORTED; }
  BR_MUST_CHECK brerror_t close() override {
    if (fd_ >= 0) {
      __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ {%p}{%d} Closing pipe file descriptor\n",
              (void*)this, fd_);
      ::close(fd_);
      // Makes a second close harmless: the runner's destructor closes the stream, and the stream's
      // own destructor does so again. Later reads and writes see the negative value and return
      // BRERR_INVAL.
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

// Runs a child and owns the parent's pipe ends. run() creates the pipes, the child and the
// streams; getStream() hands streams out; waitExit() collects the child, and the destructor does
// so if nobody else has.
class ZVFork2Posix : public ZVObjBase<IZVFork2> {
 public:
  explicit ZVFork2Posix(int flags)
      : flags_(flags), pid_(-1), timeout_(1000), oomadj_(0) {
    streams_[0] = streams_[1] = streams_[2] = NULL;
  }

  BR_MUST_CHECK brerror_t run(const char* const* argv, const char* const* envp) override;
  BR_MUST_CHECK brerror_t kill(int sig) override;
  // Streams ask for this value at each wait, so a change also affects those already handed out. It
  // is in milliseconds, and a negative value waits without limit.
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
  virtual ~ZVFork2Posix();

  int timeout() const { return timeout_; }

 private:
  void* ifcfor(zvtype_t) override { return NULL; }

  int flags_;
  // -1 while there is no child to collect: before run(), and again once waitExit() has finished
  // with it. kill(), waitExit() and the destructor all test it.
  int pid_;
  int timeout_;
  // Indexed by stream id minus 1; NULL for a pipe that was not requested. The runner holds one
  // reference to each.
  ZVFork2PosixStream* streams_[3];
  int oomadj_;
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
  // A hang-up also counts as ready. The caller then goes on to ::read, which returns 0 once the
  // child's end is closed and the pipe is empty.
  if (r > 0) return 1;
  if (r == 0) {
    __brlog(kFork, BRLOG_SEVERITY_DEBUG2,
            reading ? "  +++ {%p}{%d} Can't read from STDIN after %d ms!\n"
                    : "  +++ {%p}{%d} Can't write to STDIN after %d ms!\n",
            (void*)this, fd_, limit);
    return BRERR_TIMEDOUT;
  }
  // Saved before logging, which may change errno.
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
  // May return fewer bytes than asked; 0 means the end of the child's output, not a timeout, which
  // wait_ready has already reported as BRERR_TIMEDOUT.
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

// Everything the child needs, prepared by the parent: between vfork and
// execve the child shares the parent's memory and may take no lock, so it
// only reads this plan and makes system calls.
struct ChildPlan {
  int in_fd;   // onto 0, or -1
  int out_fd;  // onto 1, or -1
  int err_fd;  // onto 2, or -1
  bool merge;  // 2 follows 1
  int maxfd;   // highest descriptor to close when close_range is missing
  sigset_t mask;  // the parent thread's mask, restored before execve
  // Formatted by the parent because snprintf is not async-signal-safe.
  char failmsg[512];  // the exec failure line up to the error number
  size_t failmsg_len;
};

// Async-signal-safe: decimal digits of v written to fd.
void write_number(int fd, int v) {
  char t[16];
  int i = sizeof t;
  unsigned u = v < 0 ? (unsigned)-v : (unsigned)v;
  do {
    // Digits are filled in from the end of the array. For 13, '3' goes to t[15] and '1' to t[14],
    // and two bytes are written from t + 14. The loop stops at index 1 to leave room for a sign.
    t[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (v < 0) t[--i] = '-';
  ssize_t ignored = ::write(fd, t + i, sizeof t - i);
  (void)ignored;
}

// A descriptor made by dup2 does not carry close-on-exec, so 0, 1 and 2 survive execve although
// the pipe ends were opened with O_CLOEXEC.
void move_fd(int from, int to) {
  if (from == to)
    fcntl(to, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
  else
    dup2(from, to);
}

// Must not return: after vfork it runs on the parent's stack, and returning would destroy the
// frame in which the suspended parent resumes. It leaves only through execve or _exit.
[[noreturn]] void child_exec(const ChildPlan& plan, const char* const* argv,
                             const char* const* envp) {
  // A parent's handler must not run on the parent's memory in here.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // The child has its own table of signal actions, so the parent's handlers stay installed there.
  // Ignored signals are left ignored, and execve keeps them so. Numbers that sigaction refuses are
  // skipped.
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction cur;
    if (sigaction(sig, NULL, &cur) == 0 && cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN)
      sigaction(sig, &dfl, NULL);
  }
  // Has to follow the loop above, since a pending signal may be delivered at once. The mask
  // survives execve, so without this the new program would start with its signals blocked.
  sigprocmask(SIG_SETMASK, &plan.mask, NULL);
  if (plan.in_fd >= 0) move_fd(plan.in_fd, 0);
  if (plan.out_fd >= 0) move_fd(plan.out_fd, 1);
  // Comes after descriptor 1 is in place, so that 2 follows the pipe. Without a stdout pipe, 2
  // joins the stdout inherited from the parent.
  if (plan.merge)
    move_fd(1, 2);
  else if (plan.err_fd >= 0)
    move_fd(plan.err_fd, 2);
  // Drops the original pipe ends and every other inherited descriptor above 2. The descriptor
  // table is the child's own, so the parent's stay open.
  if (close_range(3, ~0u, 0) != 0)
    for (int fd = 3; fd <= plan.maxfd; fd++) ::close(fd);
  execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  int err = errno;
  // Reached only when execve failed. Descriptor 2 may already be the pipe, in which case the
  // parent reads this line as child output.
  ssize_t ignored = ::write(2, plan.failmsg, plan.failmsg_len);
  (void)ignored;
  write_number(2, err);
  ignored = ::write(2, "\n", 1);
  // exit() would run the parent's exit handlers and flush its stdio buffers from the shared
  // memory. run() still reports success in this case; the failure shows up as status 127 from
  // waitExit().
  _exit(127);
}

// Entries of -1 are skipped, so this also works when only some of the pipes were created.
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
    // snprintf returns the length it wanted, so n can pass the end of the buffer. With n at 1000
    // and 50 more characters, n becomes 1050 and the loop condition stops before text + n is used
    // again.
    n += (size_t)w;
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ Forking '%s'...\n", text);
}

void plan_child(ChildPlan* plan, int flags, int fds[3][2], const char* program) {
  // The child reads from its stdin pipe and writes to the other two, hence index 0 here and index
  // 1 below.
  plan->in_fd = (flags & ZVFORK2_STDIN) ? fds[0][0] : -1;
  plan->out_fd = (flags & ZVFORK2_STDOUT) ? fds[1][1] : -1;
  plan->err_fd = (flags & ZVFORK2_STDERR) ? fds[2][1] : -1;
  plan->merge = (flags & ZVFORK2_MERGE_STDERR) != 0;
  struct rlimit rl;
  // Used when the limit is unknown, unlimited or at most 1024. A limit of 4096 gives 4095, and the
  // cap of 65535 keeps the fallback loop in child_exec short.
  plan->maxfd = 1023;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 1024)
    plan->maxfd = rl.rlim_cur > 65536 ? 65535 : (int)rl.rlim_cur - 1;
  int n = snprintf(plan->failmsg, sizeof plan->failmsg, "  +++ Failed to execute '%s': errno ",
                   program);
  // A long program name is cut off, and snprintf then returns more than was stored. The length is
  // limited to the 511 characters present.
  plan->failmsg_len = n < 0 ? 0 : ((size_t)n < sizeof plan->failmsg ? (size_t)n : sizeof plan->failmsg - 1);
}

}  // namespace

brerror_t ZVFork2Posix::run(const char* const* argv, const char* const* envp) {
  if (argv == NULL || argv[0] == NULL) return BRERR_INVAL;
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  static const int kPipeFlag[3] = {ZVFORK2_STDIN, ZVFORK2_STDOUT, ZVFORK2_STDERR};
  for (int i = 0; i < 3; i++) {
    if (!(flags_ & kPipeFlag[i])) continue;
    // Close-on-exec from the start keeps a child started by another thread from inheriting these
    // ends. A stray copy of a write end would keep a reader from ever seeing the end of the data.
    if (pipe2(fds[i], O_CLOEXEC) != 0) {
      int err = errno;
      __brlog(kFork, BRLOG_SEVERITY_ERROR, "pipe() failed: %d\n", err);
      close_pipes(fds);
      return brposix__maperrno(err);
    }
  }
  log_command(argv);
  ChildPlan plan;
  plan_child(&plan, flags_, fds, argv[0]);
  // Every signal stays blocked until the child has dropped the parent's
  // handlers; the child restores this thread's mask before execve.
  sigset_t all;
  sigfillset(&all);
  // Also fills plan.mask, which plan_child leaves unset, so it must come before vfork.
  pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  // The parent resumes only after the child's execve or _exit, so the plan on this stack stays
  // valid for as long as the child reads it.
  pid_t pid = vfork();
  if (pid == 0) child_exec(plan, argv, envp);
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &plan.mask, NULL);
  if (pid < 0) {
    __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ vfork() failed %d\n", err);
    close_pipes(fds);
    return brposix__maperrno(err);
  }
  __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] Forked child process\n", (int)pid);
  static const char* const kWhat[3] = {
      "  +++ [%llu]{%p}{%d} Writing to child process stdin\n",
      "  +++ [%llu]{%p}{%d} Reading from child process stdout\n",
      "  +++ [%llu]{%p}{%d} Reading from child process stderr\n"};
  for (int i = 0; i < 3; i++) {
    if (!(flags_ & kPipeFlag[i])) continue;
    int mine = i == 0 ? fds[i][1] : fds[i][0];
    // The parent's copy of the child's end must be closed, or reading stdout would never reach its
    // end while the parent itself still held a writer. This can happen only after vfork, since the
    // child needs it.
    int theirs = i == 0 ? fds[i][0] : fds[i][1];
    ::close(theirs);
    // The stream gets a plain pointer back to the runner, not a reference, so the two do not keep
    // each other alive.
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
  // Signalling does not collect the child: pid_ stays set, and waitExit() is still needed.
  if (::kill(pid_, SIGTERM) != 0 && errno == ESRCH) return BRERR_NOENT;
  return BRERR_NONE;
}

brerror_t ZVFork2Posix::getStream(int id, IZVStream** out) {
  if (id >= 1 && id <= 3 && streams_[id - 1] != NULL) {
    // The caller receives a reference of its own and must drop it. The stream may outlive the
    // runner, but it is closed by then.
    streams_[id - 1]->upref();
    *out = streams_[id - 1];
    return BRERR_NONE;
  }
  __brlog(kFork, BRLOG_SEVERITY_ERROR, "  +++ [%llu] Failed to get stream ID: %d\n",
          (unsigned long long)pid_, id);
  return BRERR_NOENT;
}

brerror_t ZVFork2Posix::waitExit(int timeoutMs, int* status) {
  // BRERR_HANDLED means there is nothing to wait for. After BRERR_TIMEDOUT the child is still held
  // and the call can be repeated; other outcomes of the wait clear pid_.
  if (pid_ == -1) return BRERR_HANDLED;
  int st = 0;
  pid_t r;
  if (timeoutMs < 0) {
    do {
      r = waitpid(pid_, &st, 0);
    } while (r == 0);
  } else {
    // Waits in naps of up to 50 ms, rounding down to whole naps: 5000 gives 100 of them, and 120
    // gives two, or 100 ms. A timeout of 30 gives a single nap of 30 ms, and 0 checks once without
    // sleeping.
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
  // Once the child is collected the system may give its number to another process, so it must not
  // be signalled or waited for again.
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
    // The sign tells the cases apart: a child killed by signal 9 gives -9, one that exits with
    // code 3 gives 3.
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
    // Closed before waiting for the child: one that reads its stdin can see the end of input and
    // finish. It also ends the stream's use of the owner pointer, whoever still holds a reference.
    streams_[i]->close();
    streams_[i]->dnref();
    streams_[i] = NULL;
  }
  if (pid_ == -1) return;
  __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] (DESTROY) Waiting for child process...\n", pid_);
  // The child first gets about five seconds to finish by itself, then SIGTERM, and after each
  // further five seconds SIGKILL. The result of waitExit is ignored because pid_ turning -1 is
  // what ends the loop.
  int sig = SIGTERM;
  for (;;) {
    waitExit(5000, NULL);
    if (pid_ == -1) break;
    __brlog(kFork, BRLOG_SEVERITY_DEBUG, "  +++ [%d] (DESTROY) Signaling child process [%d]...\n",
            pid_, sig);
    ::kill(pid_, sig);
    sig = SIGKILL;
  }
}

brerror_t ZVFork2__new(int flags, IZVFork2** out) {
  // The two choices exclude each other: child_exec would follow the merge and leave the separate
  // stderr pipe unconnected.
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
  ZVBufStream__new(&b, s);
  char line[1024];
  while (b->gets(line, sizeof line - 1) > 0) {
    // Reading one byte less than the array holds leaves room for this terminator, so the text
    // always ends inside the array.
    line[sizeof line - 1] = '\0';
    __brlog("CHILD", BRLOG_SEVERITY_INFO, "%s", line);
  }
  b->dnref();
  s->dnref();
}

}  // namespace

int ZVFork__system(unsigned flags, const char* const* argv, const char* const* envp) {
  int rf = 0;
  // Bit 0x2 captures stdout and 0x4 stderr. With both, a single pipe carries the two, so their
  // output is logged in the order it was written. With neither, the child writes to the parent's
  // own descriptors.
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
  // The output is read before waiting, because a child blocked on a full pipe would never exit and
  // the wait below has no limit. Merged output arrives on stream 2.
  if (flags & 0x6) log_child_lines(f, (flags & 0x2) ? 2 : 3);
  int status = 0;
  r = f->waitExit(-1, &status);
  f->dnref();
  // A runner error takes precedence; otherwise the result is the exit code, or the negated signal
  // number.
  return r != BRERR_NONE ? r : status;
}

int ZVFork__system(unsigned flags, const char* command, const char* const* envp) {
  // The command is one argument for the shell, which does the splitting, expansion and
  // redirection.
  const char* argv[] = {"/bin/sh", "-c", command, NULL};
  return ZVFork__system(flags, argv, envp);
}

int ZVFork__system(const char* command, const char* const* envp) {
  return ZVFork__system(0x6u, command, envp);
}

int ZVFork__system(const char* const* argv, const char* const* envp) {
  // No shell is involved here, and execve does not search PATH, so argv[0] must be a usable path.
  return ZVFork__system(0x6u, argv, envp);
}
