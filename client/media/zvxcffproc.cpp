// zvxcffproc: ffmpeg as a child process.
#include "zvxcffproc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "brlog.h"
#include "zvfork.h"
#include "zvlogsink.h"
#include "zvobj.h"

// Ends with NULL because an environment array carries no length. Nothing from the parent, such as
// PATH or HOME, is in it, so a variable the child needs must be added here.
const char* const g_zvxcffproc__myenv[] = {"LD_LIBRARY_PATH=/usr/local/quintaro/lib", NULL};

namespace {

const char kProc[] = "XCFFMPEG";
// On Linux a pipe that polls writable has room for 4096 bytes, so feed can write one chunk to the
// blocking pipe without stalling. A larger chunk could block while the child itself waits for its
// error output to be read.
const int kFeedChunk = 4096;

}  // namespace

// --- guarded wrappers ----------------------------------------------------------------

ZVXCodeFFMPEGProc::ZVXCodeFFMPEGProc()
    : m_mutex(NULL), m_cancel(0), m_ffmpegrunning(0), m_pipeWaitMs(1000) {
  m_mutex = brmutex__make("zvxcffproc:cancel, running");
}

// The subclass part is already gone here, so osKillFFMPEG cannot be reached; a subclass has to end
// its child in its own destructor.
ZVXCodeFFMPEGProc::~ZVXCodeFFMPEGProc() { brmutex__destroy(m_mutex); }

// The mutex is held across the whole start, so a cancel from another thread comes either before
// it, and no child is made, or after it, and finds the running flag set and kills the child.
brerror_t ZVXCodeFFMPEGProc::forkFFMPEG(const char** argv, IZVStream* source, IZVStream** errorOut) {
  brmutex__lock(m_mutex);
  BRASSERT_METHOD(m_ffmpegrunning == 0);
  // The answer when the cancel flag is set; *errorOut is then left unwritten.
  brerror_t ret = BRERR_CANCELED;
  if (!m_cancel) {
    ret = osForkFFMPEG(argv, source, errorOut);
    if (ret == BRERR_NONE) m_ffmpegrunning = 1;
  }
  brmutex__unlock(m_mutex);
  return ret;
}

// Polls with osWaitFFMPEG and sleeps 50 ms between tries, so the limit is overrun by up to about
// one sleep: with limitMs 120 the tries fall near 0, 50, 100 and 150 ms, and the last one gives
// up.
brerror_t ZVXCodeFFMPEGProc::waitFFMPEG(int limitMs, int* status) {
  const int64_t start = brthread__getticks();
  brmutex__lock(m_mutex);
  BRASSERT_METHOD(m_ffmpegrunning == 1);
  brerror_t ret;
  for (;;) {
    ret = osWaitFFMPEG(status);
    if (ret == BRERR_NONE || ret == BRERR_CANCELED) {
      // Cleared in the same hold of the mutex as the reaping, so killFFMPEG and cancelFFMPEG
      // cannot see a running flag whose process id is already given back.
      m_ffmpegrunning = 0;
      break;
    }
    BRASSERT_METHOD(ret == BRERR_TIMEDOUT);
    // Tested after the poll, so a limit of 0 still collects a child that has ended. On a timeout
    // the running flag stays set and the child can be waited for again or killed.
    if (limitMs >= 0 && brthread__getticks() - start >= limitMs) break;
    brmutex__unlock(m_mutex);
    brthread__sleep(50);
    brmutex__lock(m_mutex);
  }
  brmutex__unlock(m_mutex);
  return ret;
}

// Sends the signal but does not reap; waitFFMPEG must still be called to collect the child and
// clear the running flag.
void ZVXCodeFFMPEGProc::killFFMPEG() {
  brmutex__lock(m_mutex);
  if (m_ffmpegrunning) osKillFFMPEG();
  brmutex__unlock(m_mutex);
}

void ZVXCodeFFMPEGProc::cancelFFMPEG() {
  brmutex__lock(m_mutex);
  // Set even when no child runs, so that the next forkFFMPEG refuses to start one.
  m_cancel = 1;
  if (m_ffmpegrunning) osKillFFMPEG();
  brmutex__unlock(m_mutex);
}

int ZVXCodeFFMPEGProc::isCancelled() {
  brmutex__lock(m_mutex);
  int c = m_cancel;
  brmutex__unlock(m_mutex);
  return c;
}

// --- the child ---------------------------------------------------------------------

namespace {

// The child's own line when ffmpeg could not be executed (the log sink
// takes no lock in a child).
void log_exec_failure(void* ctx, int err) {
  // ctx is the argv[0] that osForkFFMPEG put into the spawn plan.
  const char* program = static_cast<const char*>(ctx);
  __zvlogsink__log__inchildpid(kProc, BRLOG_SEVERITY_ERROR, "Failed to execv %d '[%s]'\n", err, program);
}

// The programs ignore SIGPIPE and exec keeps an ignored signal ignored:
// ffmpeg gets its default back.
const int kDefaultSignals[] = {SIGPIPE, 0};

// Joins the arguments after the program name with spaces, cut to 511 characters. snprintf returns
// the length it wanted, so n may pass the buffer: at n = 500 a 30-character argument gives w = 31
// and n = 531, which ends the loop before text + n is used again.
void log_trying(const char** argv) {
  char text[512];
  size_t n = 0;
  text[0] = '\0';
  for (int i = 1; argv[i] != NULL && n < sizeof text - 1; i++) {
    int w = snprintf(text + n, sizeof text - n, i == 1 ? "%s" : " %s", argv[i]);
    if (w < 0) break;
    n += (size_t)w;
  }
  __brlog(kProc, BRLOG_SEVERITY_INFO, "Trying '[%s] %s'...\n", argv[0], text);
}

// Marks the descriptor as closed with -1, so a second call does nothing and cannot close a number
// that was reused meanwhile.
void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

brerror_t ZVXCodeFFMPEGPosixProc::osForkFFMPEG(const char** argv, IZVStream* source, IZVStream** errorOut) {
  log_trying(argv);
  int in[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (source != NULL) source->seek(0, ZVSTREAM_SEEK_SET);
  // Close-on-exec so that a child another thread starts meanwhile does not
  // keep our pipes open.
  if ((source != NULL && pipe2(in, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because logging and closing may overwrite errno. Only the input pair can be
    // open here, since a failed pipe2 leaves its array at -1.
    int e = errno;
    __brlog(kProc, BRLOG_SEVERITY_ERROR, "Failed creating input pipe: %d %s\n", e, strerror(e));
    close_fd(&in[0]);
    close_fd(&in[1]);
    return brposix__maperrno(e);
  }
  zvfork_spawn_s plan;
  plan.argv = argv;
  plan.envp = g_zvxcffproc__myenv;
  plan.fds[0] = in[0] >= 0 ? in[0] : ZVFORK_FD_DEVNULL;
  plan.fds[2] = err[1];
  plan.defaultSignals = kDefaultSignals;
  plan.niceInc = 5;
  plan.execFailed = log_exec_failure;
  plan.ctx = const_cast<char*>(argv[0]);
  int pid = -1;
  const brerror_t forked = zvfork__spawn(plan, &pid);
  // The parent must drop the child's ends. With err[1] still open here, reading the error output
  // would never reach its end; with in[0] open, a dead child would not show up as a broken input
  // pipe.
  close_fd(&in[0]);
  close_fd(&err[1]);
  if (forked != BRERR_NONE) {
    __brlog(kProc, BRLOG_SEVERITY_ERROR, "fork() failed %d (%s)\n", (int)forked, brerror_tostring(forked));
    close_fd(&in[1]);
    close_fd(&err[0]);
    return forked;
  }
  m_pid = pid;
  return ZVXCodeFFMPEGPosixPipe__new(errorOut, this, source, in[1], err[0]);
}

// m_pid stays set: a killed child keeps its process id until it is reaped, so the id still belongs
// to it when osWaitFFMPEG runs.
void ZVXCodeFFMPEGPosixProc::osKillFFMPEG() {
  BRASSERT_METHOD(m_pid != -1);
  __brlog(kProc, BRLOG_SEVERITY_INFO, "KILLING PID %d...\n", m_pid);
  kill(m_pid, SIGKILL);
}

brerror_t ZVXCodeFFMPEGPosixProc::osWaitFFMPEG(int* status) {
  BRASSERT_METHOD(m_pid != -1);
  int st = 0;
  pid_t wret;
  do {
    wret = waitpid(m_pid, &st, WNOHANG);
  } while (wret == -1 && errno == EINTR);
  if (wret == 0) return BRERR_TIMEDOUT;
  BRASSERT_METHOD(wret != -1);
  BRASSERT_METHOD(wret == m_pid);
  // Forgotten right after reaping, as the system may now give the number to another process.
  m_pid = -1;
  BRASSERT_METHOD(!WIFSTOPPED(st));
  // Covers any fatal signal, not just our SIGKILL: a crash with SIGSEGV also gives BRERR_CANCELED,
  // with status 11. Ask isCancelled to tell the two apart.
  if (WIFSIGNALED(st)) {
    *status = WTERMSIG(st);
    return BRERR_CANCELED;
  }
  *status = WEXITSTATUS(st);
  return BRERR_NONE;
}

ZVXCodeFFMPEGPosixProc::~ZVXCodeFFMPEGPosixProc() {
  // A transcoder dropped while its child runs must not leave it running or
  // unreaped.
  if (m_pid == -1) return;
  // SIGKILL cannot be caught, so the blocking wait below comes to an end. The mutex is not taken,
  // so no other thread may still be calling into the object.
  kill(m_pid, SIGKILL);
  int st;
  while (waitpid(m_pid, &st, 0) == -1 && errno == EINTR) {
  }
  m_pid = -1;
}

// --- the error-output stream --------------------------------------------------------

class ZVXCodeFFMPEGPosixPipe : public ZVObjBase<IZVStream> {
 public:
  // Takes over both descriptors and holds its own reference to the source until close.
  ZVXCodeFFMPEGPosixPipe(ZVXCodeFFMPEGProc* owner, IZVStream* source, int inputFd, int errorFd)
      : m_owner(owner), m_istrm(source), m_iwfd(inputFd), m_erfd(errorFd), m_quiet(0) {
    if (m_istrm != NULL) m_istrm->upref();
  }
  brssize_t read(void* buf, brsize_t size) override;
  brssize_t write(const void*, brsize_t) override { return BRERR_INVAL; }
  broff_t seek(broff_t, int) override { return BRERR_INVAL; }
  BR_MUST_CHECK brerror_t sync() override {
    __brlog(kProc, BRLOG_SEVERITY_WARNING, "%s unsupported!\n", "sync");
    return BRERR_INVAL;
  }
  // May be called twice, as each field is reset. It neither kills nor reaps the child, which
  // remains the job of waitFFMPEG.
  BR_MUST_CHECK brerror_t close() override {
    close_fd(&m_iwfd);
    close_fd(&m_erfd);
    if (m_istrm != NULL) m_istrm->dnref();
    m_istrm = NULL;
    return BRERR_NONE;
  }
  int64_t sendTo(IZVStream*, broff_t) override { return BRERR_UNSUPPORTED; }

 protected:
  void* ifcfor(zvtype_t) override { return NULL; }
  ~ZVXCodeFFMPEGPosixPipe() override {
    BRASSERT_METHOD(m_iwfd == -1);
    BRASSERT_METHOD(m_erfd == -1);
    if (m_istrm != NULL) {
      __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "%s\n", "m_istrm == ((brptrint_t)0)");
      brabort_f(__PRETTY_FUNCTION__, __LINE__);
    }
  }

 private:
  brssize_t quiet();
  BR_MUST_CHECK brerror_t feed();
  brssize_t writeInput(const char* data, int len);
  // Closing the write end is what shows the child the end of its input. read then polls the error
  // end alone.
  void endInput() { close_fd(&m_iwfd); }

  ZVXCodeFFMPEGProc* m_owner;  // not referenced: the owner outlives the stream
  IZVStream* m_istrm;
  int m_iwfd;
  int m_erfd;
  // Quiet waits in a row; any ready descriptor sets it back to 0.
  int m_quiet;
};

// Waits 1 to 10 pass silently, and from the 11th each is logged. At the default 1000 ms the 1024th
// comes after about 17 minutes.
brssize_t ZVXCodeFFMPEGPosixPipe::quiet() {
  m_quiet++;
  if (m_quiet > 10)
    __brlog(kProc, BRLOG_SEVERITY_INFO, "Select timed out %d of %d times\n", m_quiet, ZVXCFF_MAX_QUIET_WAITS);
  return m_quiet < ZVXCFF_MAX_QUIET_WAITS ? BRERR_TIMEDOUT : BRERR_IO;
}

// A child that ended early must not take the parent down with SIGPIPE: the
// signal is held back in this thread and a pending one consumed.
brssize_t ZVXCodeFFMPEGPosixPipe::writeInput(const char* data, int len) {
  sigset_t pipeset, old;
  sigemptyset(&pipeset);
  sigaddset(&pipeset, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeset, &old);
  ssize_t w;
  do {
    w = ::write(m_iwfd, data, (size_t)len);
  } while (w < 0 && errno == EINTR);
  // Kept before the signal calls below can change errno.
  int e = errno;
  if (w < 0 && e == EPIPE) {
    struct timespec zero = {0, 0};
    // The zero timeout makes this a check, not a wait. A SIGPIPE left pending would be delivered
    // as soon as the old mask is restored.
    sigtimedwait(&pipeset, NULL, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  return w < 0 ? brposix__maperrno(e) : (brssize_t)w;
}

// Moves one chunk from the source to the child. Progress is reported as BRERR_TRYAGAIN because
// read passes the result on, and 0 there would mean the end of the error output.
brerror_t ZVXCodeFFMPEGPosixPipe::feed() {
  char* chunk = (char*)malloc(kFeedChunk);
  if (chunk == NULL) return BRERR_NOMEM;
  brerror_t ret = BRERR_TRYAGAIN;
  brssize_t n = m_istrm->read(chunk, kFeedChunk);
  if (n > 0) {
    int done = 0;
    // The pipe may take part of a chunk: after 1000 of 4096 bytes the next write offers the
    // remaining 3096.
    while (done < n) {
      brssize_t w = writeInput(chunk + done, n - done);
      if (w == 0) {
        __brlog(kProc, BRLOG_SEVERITY_DEBUG3, "IN-WRITE(%d) timed out\n", m_iwfd);
        continue;
      }
      if (w < 0) {
        __brlog(kProc, BRLOG_SEVERITY_INFO, "IN-WRITE(%d) returned %d (%s)\n", m_iwfd, (int)w, brerror_tostring(w));
        // A child that stopped reading is no error of the stream: the rest of the chunk is
        // dropped, and the caller goes on reading the error output.
        endInput();
        break;
      }
      done += w;
      __brlog(kProc, BRLOG_SEVERITY_DEBUG3, "IN-WRITE(%d) %d [%d/%d]\n", m_iwfd, (int)w, done, (int)n);
    }
  } else if (n == 0) {
    __brlog(kProc, BRLOG_SEVERITY_INFO, "IN-READ hit EOF\n");
    endInput();
  } else if (n == BRERR_TIMEDOUT || n == BRERR_TRYAGAIN) {
    __brlog(kProc, BRLOG_SEVERITY_DEBUG3, "IN-READ timed out\n");
  } else {
    __brlog(kProc, BRLOG_SEVERITY_INFO, "IN-READ returned %d (%s)\n", (int)n, brerror_tostring(n));
    ret = n;
  }
  free(chunk);
  return ret;
}

// Does one poll round per call. The child's input advances only inside these calls, so the caller
// must keep reading even when it has no use for the error text.
brssize_t ZVXCodeFFMPEGPosixPipe::read(void* buf, brsize_t size) {
  if (m_iwfd < 0 && m_erfd < 0) return BRERR_UNSPECIFIED;
  // poll, not select: the descriptors of a busy process may lie above 1023.
  struct pollfd p[2];
  // in and er are positions in p, or -1 for an end that is closed: without a source er is 0, with
  // both ends open it is 1.
  int n = 0, in = -1, er = -1;
  if (m_iwfd >= 0) {
    in = n;
    p[n].fd = m_iwfd;
    p[n].events = POLLOUT;
    p[n++].revents = 0;
  }
  if (m_erfd >= 0) {
    er = n;
    p[n].fd = m_erfd;
    p[n].events = POLLIN;
    p[n++].revents = 0;
  }
  const int waitMs = m_owner->pipeWaitMs();
  __brlog(kProc, BRLOG_SEVERITY_TRACE, "Select()ing on %d,%d for %lds\n", m_iwfd, m_erfd, (long)(waitMs / 1000));
  int r = poll(p, (nfds_t)n, waitMs);
  if (r < 0) {
    int e = errno;
    __brlog(kProc, BRLOG_SEVERITY_INFO, "Select returned -1: %d\n", e);
    // An interrupted wait is a quiet one, not a broken pipe.
    return e == EINTR ? BRERR_TIMEDOUT : BRERR_UNSPECIFIED;
  }
  if (r == 0) return quiet();
  m_quiet = 0;
  brerror_t fed = BRERR_TRYAGAIN;
  if (in >= 0 && p[in].revents != 0) {
    // A hung-up input end (the child closed its input) ends the feeding.
    if (p[in].revents & (POLLERR | POLLHUP))
      endInput();
    else
      fed = feed();
  }
  // Any event counts, not just POLLIN: when the child exits, the pipe may report POLLHUP alone,
  // and the read then returns the 0 that marks the end.
  if (er >= 0 && p[er].revents != 0) {
    __brlog(kProc, BRLOG_SEVERITY_DEBUG3, "OUT-READ(%d) readable...\n", m_erfd);
    ssize_t got;
    do {
      got = ::read(m_erfd, buf, size);
    } while (got < 0 && errno == EINTR);
    brssize_t ret = got < 0 ? brposix__maperrno(errno) : (brssize_t)got;
    __brlog(kProc, BRLOG_SEVERITY_DEBUG3, "OUT-READ(%d) returned %d (%s)\n", m_erfd, (int)ret, brerror_tostring(ret));
    return ret;
  }
  return fed;
}

// The source is dropped when there is no input descriptor, so the stream holds no reference it
// would not use.
brerror_t ZVXCodeFFMPEGPosixPipe__new(IZVStream** out, ZVXCodeFFMPEGProc* owner, IZVStream* source,
                                      int inputFd, int errorFd) {
  *out = new ZVXCodeFFMPEGPosixPipe(owner, inputFd >= 0 ? source : NULL, inputFd, errorFd);
  return BRERR_NONE;
}
