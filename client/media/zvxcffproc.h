// zvxcffproc: the process layer under the ffmpeg transcoder.  One child at a
// time is started at a lower priority with a fixed environment and none of
// the parent's descriptors; its error output comes back as a stream that also
// feeds a source into the child's input; the child is killed only while it
// is known to run, under the transcoder mutex, so a reaped (and perhaps
// reused) process id is never signalled.
//
// ZVXCodeFFMPEGProc holds the guarded wrappers (cancel flag, running flag,
// bounded wait) and leaves start, kill and reap to a subclass;
// ZVXCodeFFMPEGPosixProc is the POSIX one.  Start, read and reap happen on
// the transcoder's thread; cancelFFMPEG and killFFMPEG may come from any.
// Misuse (starting twice, reaping without a child, reaping someone else's
// child) is a broken invariant that ends the process.  Log domain "XCFFMPEG".
#ifndef ZVXCFFPROC_H
#define ZVXCFFPROC_H

#include "brthread.h"
#include "zvstream.h"

// Whole environment of the child.
extern const char* const g_zvxcffproc__myenv[];

// Quiet waits in a row after which the error-output stream gives up (BRERR_IO).
#define ZVXCFF_MAX_QUIET_WAITS 1024

class ZVXCodeFFMPEGProc {
 public:
  ZVXCodeFFMPEGProc();
  virtual ~ZVXCodeFFMPEGProc();

  // Under the mutex: BRERR_CANCELED when cancelled; otherwise osForkFFMPEG and, on
  // success, the running flag is set.  A child already running is a broken
  // invariant ("m_ffmpegrunning == 0").  On success *errorOut is the child's
  // error output (count 1), which the caller closes before releasing it.
  BR_MUST_CHECK brerror_t forkFFMPEG(const char** argv, IZVStream* source, IZVStream** errorOut);
  // Waits for the child: 0 when it exited (*status its exit code), BRERR_CANCELED when
  // a signal ended it (*status the signal), BRERR_TIMEDOUT when it still ran after
  // limitMs (a negative limit waits for ever).  The mutex is released
  // between the 50 ms polls so a cancel can kill the child meanwhile.  No
  // running child is a broken invariant ("m_ffmpegrunning == 1").
  BR_MUST_CHECK brerror_t waitFFMPEG(int limitMs, int* status);
  // Under the mutex: kills the child when one runs.
  void killFFMPEG();
  // Under the mutex: sets the sticky cancel flag and kills a running child.
  void cancelFFMPEG();
  // The cancel flag, read under the mutex.
  int isCancelled();

  // How long one wait of the error-output stream lasts (1000 ms unless a
  // test shortens it); each expiry counts as one quiet wait.
  void setPipeWaitMs(int ms) { m_pipeWaitMs = ms; }
  int pipeWaitMs() const { return m_pipeWaitMs; }

 protected:
  BR_MUST_CHECK virtual brerror_t osForkFFMPEG(const char** argv, IZVStream* source, IZVStream** errorOut) = 0;
  virtual void osKillFFMPEG() = 0;
  BR_MUST_CHECK virtual brerror_t osWaitFFMPEG(int* status) = 0;

  brmutex_s* m_mutex;  // "zvxcffproc:cancel, running"
  int m_cancel;
  int m_ffmpegrunning;
  int m_pipeWaitMs;

 private:
  ZVXCodeFFMPEGProc(const ZVXCodeFFMPEGProc&) = delete;
  ZVXCodeFFMPEGProc& operator=(const ZVXCodeFFMPEGProc&) = delete;
};

// fork and execve.  The child runs at nice 5 with g_zvxcffproc__myenv, its
// standard error on a pipe to the parent, standard output inherited, standard
// input fed from source through a pipe (rewound first) or /dev/null, and
// every other descriptor closed.  A program that cannot be executed ends the
// child with status 127.  A child still running when the object goes is
// killed and reaped.
class ZVXCodeFFMPEGPosixProc : public ZVXCodeFFMPEGProc {
 public:
  ZVXCodeFFMPEGPosixProc() : m_pid(-1) {}
  ~ZVXCodeFFMPEGPosixProc() override;
  int pid() const { return m_pid; }

 protected:
  // 0 with the stream; the mapped errno of pipe or fork, with no child and
  // nothing left open.
  BR_MUST_CHECK brerror_t osForkFFMPEG(const char** argv, IZVStream* source, IZVStream** errorOut) override;
  // SIGKILL.  No child is a broken invariant ("m_pid != -1").
  void osKillFFMPEG() override;
  // waitpid without blocking: BRERR_TIMEDOUT still running; 0 exited; BRERR_CANCELED signalled.
  // No child, a failing waitpid or another pid are broken invariants.
  BR_MUST_CHECK brerror_t osWaitFFMPEG(int* status) override;

 private:
  int m_pid;
};

// The child's error output, and the feeder of its input.  read waits up to
// the owner's pipe wait for the input end to be writable and the error end
// to be readable:
//  - nothing ready: BRERR_TIMEDOUT, or BRERR_IO from the 1024th quiet wait in a row;
//  - error end readable: the bytes read (0 at the end of the output);
//  - only the input end ready: up to 4096 source bytes are written into the
//    child's input; the end of the source closes the input end; answers BRERR_TRYAGAIN,
//    or the source's own error;
//  - both ends closed: BRERR_UNSPECIFIED.
// write and seek BRERR_INVAL, sync BRERR_INVAL, sendTo BRERR_UNSUPPORTED.  close closes both ends and
// releases the source; releasing the stream without close is a broken
// invariant.
class ZVXCodeFFMPEGPosixPipe;
BR_MUST_CHECK brerror_t ZVXCodeFFMPEGPosixPipe__new(IZVStream** out, ZVXCodeFFMPEGProc* owner, IZVStream* source,
                                      int inputFd, int errorFd);

#endif
