// zvfork: starts one external program as a child process, optionally with
// pipes to its standard input, output and error handed out as streams whose
// reads and writes wait with a time limit, waits for its exit by polling, and
// makes sure at destruction that no child outlives the runner.
//
// The program is argv[0] itself: there is no search of PATH, and the
// environment is envp exactly as given.  A program that cannot be executed
// is not a failure of run: the child ends with status 127.
//
// A runner and its pipe streams belong to one thread at a time.
#ifndef ZVFORK_H
#define ZVFORK_H

#include "zvstream.h"

// Runner flags.
#define ZVFORK2_STDIN 0x1          // pipe to the child's stdin: stream 1, writable
#define ZVFORK2_STDOUT 0x2         // pipe from the child's stdout: stream 2
#define ZVFORK2_STDERR 0x4         // pipe from the child's stderr: stream 3
#define ZVFORK2_MERGE_STDERR 0x100 // stderr goes where stdout goes; not with 0x4

class IZVFork2 : public IZVObj {
 public:
  // Starts the child (one per runner): 0, or the mapped error of pipe() or
  // vfork().
  BR_MUST_CHECK virtual brerror_t run(const char* const* argv, const char* const* envp) = 0;
  // Sends SIGTERM whatever sig says.  0 with no child known (also after it
  // was reaped); BRERR_NOENT when the process no longer exists; 0 otherwise.
  BR_MUST_CHECK virtual brerror_t kill(int sig) = 0;
  // The pipe time limit in milliseconds (1000 at creation; negative waits
  // without limit); 0.
  BR_MUST_CHECK virtual brerror_t setTimeout(int ms) = 0;
  // Stream 1, 2 or 3 with a new reference; BRERR_NOENT when that pipe does not exist.
  BR_MUST_CHECK virtual brerror_t getStream(int id, IZVStream** out) = 0;
  // Waits for the child's end: timeoutMs < 0 without limit, otherwise
  // max(1, timeoutMs / 50) polls about 50 ms apart.  *status (may be NULL)
  // gets the exit code, or minus the signal that ended the child.  BRERR_HANDLED with
  // no child known, BRERR_TIMEDOUT when it still runs, BRERR_NOENT when there is no such child,
  // BRERR_UNSPECIFIED when it was only stopped.  Any answer from waitpid forgets the child.
  BR_MUST_CHECK virtual brerror_t waitExit(int timeoutMs, int* status) = 0;
  // Stored only; this platform does not apply it.  0.
  BR_MUST_CHECK virtual brerror_t setOOMAdj(int adj) = 0;
  // How long the release waits for a child still running to end, in
  // milliseconds, before it sends SIGTERM and again before SIGKILL (5000 at
  // creation; polled as waitExit does).
  virtual void setReleaseWait(int ms) = 0;

 protected:
  ~IZVFork2() {}
};

// A new runner without a child; 0.  MERGE_STDERR with STDERR is a broken
// invariant and ends the process.
BR_MUST_CHECK brerror_t ZVFork2__new(int flags, IZVFork2** out);

// Runs argv to completion.  Flag 0x2 copies the child's stdout into the log
// (domain "CHILD", BRLOG_SEVERITY_INFO, one line each), 0x4 its stderr; both together
// share one pipe.  Returns the child's exit status (exit code, or minus the
// signal) or a negative brerror_t when it could not be started or waited for.
int ZVFork__system(unsigned flags, const char* const* argv, const char* const* envp);
// The same with argv "/bin/sh", "-c", command.
int ZVFork__system(unsigned flags, const char* command, const char* const* envp);
// The forms above with flags 0x6.
int ZVFork__system(const char* command, const char* const* envp);
int ZVFork__system(const char* const* argv, const char* const* envp);

// --- the one fork and exec of the programs ---------------------------------------------
//
// Every child the programs start (the runner above, the transcoder's
// ffmpeg, the monitor's drives and helpers) is made here, so what a child
// inherits is decided in one place: descriptors 0..nfds-1 as the plan says
// and nothing else (every other descriptor is closed, close-on-exec or not,
// above 1023 too), no handler of the parent (all signals stay blocked from
// before the fork until the child has reset them), and the mask the plan
// asks for.

#define ZVFORK_FD_INHERIT (-1)  // the descriptor stays as the parent has it
#define ZVFORK_FD_DEVNULL (-2)  // /dev/null, opened read-write in the child
#define ZVFORK_MAX_FDS 4

struct zvfork_spawn_s {
  const char* const* argv = nullptr;  // argv[0] names the program unless path is set
  const char* path = nullptr;         // the file to execute; NULL: argv[0]
  const char* const* envp = nullptr;  // the whole environment; NULL: the parent's
  bool searchPath = false;            // look the program up on PATH (execvp rules)
  // Descriptors 0..nfds-1 of the child; fds[i] is what goes there: a
  // descriptor of the parent (duplicated, so its close-on-exec flag does
  // not matter), ZVFORK_FD_INHERIT or ZVFORK_FD_DEVNULL.
  int nfds = 3;
  int fds[ZVFORK_MAX_FDS] = {ZVFORK_FD_INHERIT, ZVFORK_FD_INHERIT, ZVFORK_FD_INHERIT, ZVFORK_FD_INHERIT};
  // Signals (0-terminated, may be NULL) set back to their default: exec
  // keeps an ignored signal ignored.  Caught ones are reset always.
  const int* defaultSignals = nullptr;
  bool keepMask = false;  // the calling thread's signal mask; else an empty one
  int niceInc = 0;        // added to the child's nice value (a failure is ignored)
  bool useVfork = false;  // vfork instead of fork (not with detach)
  // Sent to the child by the kernel when the thread that started it ends
  // (the process's end ends every thread); the call returns once the child
  // has asked for it, and a child whose process ended before that gets it
  // at once.  0: none.  For a child that must not outlive its supervisor.
  // Not with detach.
  int parentDeathSignal = 0;
  // Double fork: the program is handed to init and nobody waits for it;
  // *pid gets 0 and the call returns once the middle process has ended.
  bool detach = false;
  // Called in the child when exec failed (err is its errno), before the
  // child ends with status 127.  Only async-signal-safe calls in there.
  void (*execFailed)(void* ctx, int err) = nullptr;
  void* ctx = nullptr;
};

// Starts the child the plan describes.  0 with *pid set (the child's pid,
// 0 when detached); the mapped errno of fork or vfork, or BRERR_UNSPECIFIED
// when a detached program's process could not be made; *pid untouched on
// failure.  A program that cannot be executed is not a failure here: that
// child ends with status 127.  nfds outside 0..ZVFORK_MAX_FDS, no argv, or
// vfork or a parent death signal with detach: BRERR_INVAL.
BR_MUST_CHECK brerror_t zvfork__spawn(const zvfork_spawn_s& plan, int* pid);

#endif
