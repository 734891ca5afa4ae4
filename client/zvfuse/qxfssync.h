// qxfssync: keeps a list of sync paths (a local source folder and a
// destination URL on the service) and runs the outside folder-sync program
// "vqsync" for each path when it is due, on its own thread "FSSYNC" with one
// event loop and one timer, reporting start, progress, end and failure to a
// sink.
//
// The program is "vqsync" in the folder of the property "installdir" (else
// "."), run with an empty environment as
//   vqsync --valtoken-fd 0 [--lan-only] <source> <destination>
// with the session token written to its standard input (never on its command
// line, where every user could read it); its standard output and error are
// read line by line: "ERROR: <text>" fails the run, "WARNING:<text>" counts a
// warning, "PROG-SYNC: <n>%" is progress (reported at most every 5 s),
// "FINISHED." ends it.  A run succeeds only on "FINISHED.", or when the tool
// exits 0 after printing something else; a tool killed by a signal or
// exiting non-zero without "FINISHED." has failed, also when it printed
// nothing.  A failed path is tried again 60 s later.  A tool whose path is
// stopped or removed, or that runs when the runner shuts down, gets SIGTERM
// and, still alive after a grace, SIGKILL.  Log lines go to "FSSYNC" and
// never show the token.
#ifndef QXFSSYNC_H
#define QXFSSYNC_H

#include <stdint.h>

#include <vector>

#include "brevent.h"
#include "brthread.h"
#include "zvobj.h"
#include "zvstream.h"

// Path flags.
#define QXFSSYNC_PATH_REMOVED 0x1u
#define QXFSSYNC_PATH_STOPPED 0x2u
#define QXFSSYNC_PATH_NEEDSYNC 0x4u
#define QXFSSYNC_PATH_RUNNING 0x8u

// syncPath flags.
#define QXFSSYNC_STOP 0x1u
#define QXFSSYNC_NOW 0x2u

// Runner flags.
#define QXFSSYNC_LANONLY 0x4u

// Sink events.
enum {
  QXFSSYNC_EVENT_STARTED = 1,   // detail NULL
  QXFSSYNC_EVENT_PROGRESS = 2,  // detail "<n>%"
  QXFSSYNC_EVENT_FINISHED = 3,  // detail NULL or {  "vqsync_nwarnings": "<n>"}
  QXFSSYNC_EVENT_FAILED = 4,    // detail the tool's error text, or NULL
};

struct QXFSSyncPath_s {
  unsigned flags;
  int64_t due;  // monotonic ms
  char* source;
  char* destination;
};

// Told of each run's events on the "FSSYNC" thread; path is valid only for
// the call.
class IQXFSSyncEventSink : public IZVObj {
 public:
  virtual void notifySyncEvent(QXFSSyncPath_s* path, int event, const char* detail) = 0;

 protected:
  ~IQXFSSyncEventSink() {}
};

// The runner's clock (monotonic milliseconds); tests drive it.
typedef int64_t (*qxfssync_ticks_t)(void* ctx);

class QXFSSync final : public ZVObjBase<IZVObj> {
 public:
  // Copies token (NULL: none yet; nothing runs without one), keeps flags
  // (QXFSSYNC_LANONLY) and a reference to sink (may be NULL).
  QXFSSync(const char* token, unsigned flags, IQXFSSyncEventSink* sink);
  // The same with a clock of the caller's (NULL: the monotonic tick) and the
  // grace between SIGTERM and SIGKILL of a tool that must stop.
  QXFSSync(const char* token, unsigned flags, IQXFSSyncEventSink* sink, qxfssync_ticks_t ticks, void* ctx,
           int killGraceMs);

  // Replaces the token (NULL clears it); 0.
  BR_MUST_CHECK brerror_t setValtoken(const char* token);
  // Sets or clears QXFSSYNC_LANONLY when it is in mask and answers the new
  // flags; a mask with any other bit answers BRERR_UNSUPPORTED and changes
  // nothing.
  int setSyncFlags(unsigned mask, unsigned value);
  // Adds source (with its destination) or updates it (a non-empty
  // destination replaces the old one).  Without QXFSSYNC_STOP the path
  // needs a sync, due now with QXFSSYNC_NOW, else in 60 s; the first call
  // starts the thread.  With QXFSSYNC_STOP the path is kept but skipped, and
  // the call waits for a run of it to end.  0; BRERR_INVAL without a source,
  // or for a new path without a destination; the thread's start failure.
  BR_MUST_CHECK brerror_t syncPath(const char* source, const char* destination, unsigned flags);
  // Removes the path and waits for a run of it to end.  0; BRERR_NOENT when
  // no path has that source.
  BR_MUST_CHECK brerror_t unsyncPath(const char* source);
  // Stops a running tool, ends the thread and waits for it.  Paths stay
  // listed but nothing runs any more.  0; also when called twice.
  BR_MUST_CHECK brerror_t shutdown();

 private:
  ~QXFSSync() override;
  void* ifcfor(zvtype_t) override { return NULL; }

  struct Run;
  static void* threadMain(void* arg);
  static brint_t timerFired(brevent_t* ev, brevent_type_t type, bruint_t fired, bruint_t reserved, void* now);
  BR_MUST_CHECK static brerror_t onLine(IZVStream* stream, const char* line, void* ctx);
  BR_MUST_CHECK brerror_t startThread() BR_REQUIRES(m_mutex);
  void timerPass();
  void syncDue(QXFSSyncPath_s* path) BR_REQUIRES(m_mutex);
  BR_MUST_CHECK brerror_t runTool(QXFSSyncPath_s* path, const char* token);
  BR_MUST_CHECK brerror_t handleLine(Run* run, const char* line);
  void report(QXFSSyncPath_s* path, int event, const char* detail);
  int64_t now();
  QXFSSyncPath_s* find(const char* source) BR_REQUIRES(m_mutex);
  void waitForRun(QXFSSyncPath_s* path) BR_REQUIRES(m_mutex);

  char* m_token;
  brthread_s* m_thread;
  brem_s* m_em;
  brmutex_s* m_mutex;
  brcond_s* m_cond;
  unsigned m_flags;
  brevent_t* m_timer;
  std::vector<QXFSSyncPath_s*> m_paths BR_GUARDED_BY(m_mutex);
  std::vector<QXFSSyncPath_s*> m_removed BR_GUARDED_BY(m_mutex);  // freed by the timer pass, never under a run
  std::vector<QXFSSyncPath_s*> m_joining BR_GUARDED_BY(m_mutex);  // paths callers wait on (once per waiter)
  int m_state;
  int64_t m_lastProgress;
  IQXFSSyncEventSink* m_sink;
  int m_warnings;
  qxfssync_ticks_t m_ticks;
  void* m_ticksCtx;
  int m_killGraceMs;
  bool m_threadReady;
  bool m_shutdown;
};

#endif
