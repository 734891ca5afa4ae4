/*
 * Keeps a list of source and destination pairs in sync by running the vqsync tool for each pair
 * when it falls due. Callers change paths, flags and token under one mutex; a single thread,
 * started by the first request that needs it, runs a timer pass that picks the due paths, runs the
 * tool for one after another and sets the timer again. The tool's output lines drive a small state
 * machine that reports events to the sink. The mutex is released during a run, so stop, removal
 * and shutdown are signalled by flags that the line handler polls, and a condition variable tells
 * waiters that the run has ended.
 */
#include "qxfssync.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "brlog.h"
#include "brutil.h"
#include "zvfork.h"
#include "zvproperties.h"
#include "zvstream.h"

namespace {

const char kDom[] = "FSSYNC";
// Serves as the delay of a request without QXFSSYNC_NOW, the pause after a failed run or a missing
// token, and the longest gap the timer is set to.
const int64_t kRetryMs = 60000;
const int kProgressEveryMs = 5000;

// Progress of the current tool run. Only the tool's output moves it away from STATE_IDLE, and
// syncDue puts it back after the run.
enum { STATE_IDLE = 1, STATE_RUNNING = 3, STATE_FINISHED = 4, STATE_FAILED = 5 };

char* dup_or_null(const char* s) { return s != NULL ? strdup(s) : NULL; }

void free_path(QXFSSyncPath_s* p) {
  free(p->source);
  free(p->destination);
  delete p;
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

std::string tool_path() {
  char dir[1024];
  // A missing or empty property falls back to the current directory, giving "./vqsync"; it also
  // keeps p from being empty when back() reads its last character.
  std::string p = ZVProperties__getProperty("installdir", dir, sizeof dir) > 0 ? dir : ".";
  if (p.back() != '/') p += '/';
  return p + "vqsync";
}

}  // namespace

// One tool run: what the line handler needs.
struct QXFSSync::Run {
  // Lives on runTool's stack, which is enough because the lines are read before runTool leaves
  // that block.
  QXFSSync* self;
  QXFSSyncPath_s* path;
};

QXFSSync::QXFSSync(const char* token, unsigned flags, IQXFSSyncEventSink* sink)
    : QXFSSync(token, flags, sink, NULL, NULL, 5000) {}

QXFSSync::QXFSSync(const char* token, unsigned flags, IQXFSSyncEventSink* sink, qxfssync_ticks_t ticks, void* ctx,
                   int killGraceMs)
    : m_token(dup_or_null(token)), m_thread(NULL), m_em(NULL), m_mutex(NULL), m_cond(NULL), m_flags(flags),
      m_timer(NULL), m_state(STATE_IDLE), m_lastProgress(0), m_sink(sink), m_warnings(0), m_ticks(ticks),
      m_ticksCtx(ctx), m_killGraceMs(killGraceMs), m_threadReady(false), m_shutdown(false) {
  // This reference is held until the destructor, so the sink outlives the sync thread's reports.
  if (m_sink != NULL) m_sink->upref();
  m_mutex = brmutex__make("qxfssync:paths, state, thread");
  m_cond = brcond__make("qxfssync:run and thread changes");
}

QXFSSync::~QXFSSync() {
  // The thread uses the paths, the token, the sink and the mutex, so it has to be stopped before
  // they are released. After an earlier shutdown this call finds no thread and returns at once.
  brerror__discard(shutdown());  // its failures are logged there
  for (QXFSSyncPath_s* p : m_paths) free_path(p);
  for (QXFSSyncPath_s* p : m_removed) free_path(p);
  if (m_token != NULL) {
    brutil_wipe(m_token, strlen(m_token));
    free(m_token);
  }
  if (m_sink != NULL) m_sink->dnref();
  brcond__destroy(m_cond);
  brmutex__destroy(m_mutex);
}

// Due times and the event manager's timer must follow the same clock, so a custom tick source is
// also handed to the manager in threadMain.
int64_t QXFSSync::now() { return m_ticks != NULL ? m_ticks(m_ticksCtx) : brthread__getticks(); }

brerror_t QXFSSync::setValtoken(const char* token) {
  brmutex__lock(m_mutex);
  // A run in progress is not affected, since syncDue gave it a copy of its own. A NULL token
  // leaves none, and due paths are then put off instead of run.
  if (m_token != NULL) {
    brutil_wipe(m_token, strlen(m_token));
    free(m_token);
  }
  m_token = dup_or_null(token);
  brmutex__unlock(m_mutex);
  return BRERR_NONE;
}

int QXFSSync::setSyncFlags(unsigned mask, unsigned value) {
  // Unknown bits are refused before anything changes. A mask of 0 changes nothing and returns the
  // current flags, which is how runTool reads them under the mutex.
  if (mask & ~QXFSSYNC_LANONLY) return BRERR_UNSUPPORTED;
  brmutex__lock(m_mutex);
  if (mask & QXFSSYNC_LANONLY) m_flags = (m_flags & ~QXFSSYNC_LANONLY) | (value & QXFSSYNC_LANONLY);
  const int flags = (int)m_flags;
  brmutex__unlock(m_mutex);
  return flags;
}

// Call it under the mutex. Paths moved to m_removed are not searched, so a source can be added
// afresh while its removed record is still waiting to be freed.
QXFSSyncPath_s* QXFSSync::find(const char* source) {
  for (QXFSSyncPath_s* p : m_paths)
    if (strcmp(p->source, source) == 0) return p;
  return NULL;
}

// Under the mutex.
void QXFSSync::waitForRun(QXFSSyncPath_s* path) {
  if (!(path->flags & QXFSSYNC_PATH_RUNNING)) return;
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Joining... '%s':'%s'\n", path->source, path->destination);
  // The timer pass frees a removed path only when nobody waits on it.
  m_joining.push_back(path);
  while (path->flags & QXFSSYNC_PATH_RUNNING) brcond__wait(m_cond, m_mutex);
  // Each waiter added its own entry and erases just one, so a second waiter on the same path still
  // keeps it from being freed.
  m_joining.erase(std::find(m_joining.begin(), m_joining.end(), path));
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Joined.\n");
}

brerror_t QXFSSync::syncPath(const char* source, const char* destination, unsigned flags) {
  if (source == NULL || source[0] == '\0') {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Missing required parameter: spath\n");
    return BRERR_INVAL;
  }
  // The destination may be left out for a path already known, which then keeps its present one; a
  // new path needs it.
  const bool hasDest = destination != NULL && destination[0] != '\0';
  brmutex__lock(m_mutex);
  QXFSSyncPath_s* path = find(source);
  if (path != NULL) {
    if (hasDest && strcmp(path->destination, destination) != 0) {
      free(path->destination);
      path->destination = strdup(destination);
    }
    __brlog(kDom, BRLOG_SEVERITY_INFO, "Updated sync path: 0x%x '%s':'%s'\n", flags, path->source,
            path->destination);
  } else if (!hasDest) {
    brmutex__unlock(m_mutex);
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Missing required parameter: durl\n");
    return BRERR_INVAL;
  } else {
    path = new QXFSSyncPath_s{0, 0, strdup(source), strdup(destination)};
    m_paths.push_back(path);
    __brlog(kDom, BRLOG_SEVERITY_INFO, "New sync path: 0x%x '%s':'%s'\n", flags, path->source, path->destination);
  }
  brerror_t rc = BRERR_NONE;
  if (!(flags & QXFSSYNC_STOP)) {
    // A request made during a run sets the need flag again, and syncDue cleared it before that
    // run, so the path is synced once more afterwards.
    path->flags = (path->flags & ~QXFSSYNC_PATH_STOPPED) | QXFSSYNC_PATH_NEEDSYNC;
    const int64_t wait = (flags & QXFSSYNC_NOW) ? 0 : kRetryMs;
    path->due = now() + wait;
    __brlog(kDom, BRLOG_SEVERITY_INFO, "Next sync in %lldms: '%s':'%s'\n", (long long)wait, path->source,
            path->destination);
    // After shutdown the path is still recorded, but no thread is started for it.
    if (m_thread == NULL && !m_shutdown) rc = startThread();
  } else {
    // The flag keeps the timer pass from choosing the path and makes the line handler cancel a
    // current run. The call returns only after that run has ended; a later request without
    // QXFSSYNC_STOP lifts the stop.
    path->flags |= QXFSSYNC_PATH_STOPPED;
    waitForRun(path);
  }
  brmutex__unlock(m_mutex);
  return rc;
}

brerror_t QXFSSync::unsyncPath(const char* source) {
  if (source == NULL) return BRERR_NOENT;
  brmutex__lock(m_mutex);
  QXFSSyncPath_s* path = find(source);
  if (path == NULL) {
    brmutex__unlock(m_mutex);
    return BRERR_NOENT;
  }
  // The path leaves the list at once but is not freed here, because the timer pass may still hold
  // its pointer in a snapshot or be running the tool for it. The flag tells that pass to skip it
  // or break off.
  path->flags |= QXFSSYNC_PATH_REMOVED;
  m_paths.erase(std::find(m_paths.begin(), m_paths.end(), path));
  m_removed.push_back(path);
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Removed sync path: [%s] '%s':'%s' 0x%x\n", source, path->source,
          path->destination, path->flags);
  waitForRun(path);
  brmutex__unlock(m_mutex);
  return BRERR_NONE;
}

// Under the mutex; returns once the thread's timer is registered.
brerror_t QXFSSync::startThread() {
  const brerror_t rc = brthread__new(&m_thread, &QXFSSync::threadMain, this, "FSSYNC");
  if (rc != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Failed to spawn work thread: %d (%s)\n", rc, brerror_tostring(rc));
    BRASSERT(!"sync thread");
  }
  while (!m_threadReady) brcond__wait(m_cond, m_mutex);
  return BRERR_NONE;
}

void* QXFSSync::threadMain(void* arg) {
  QXFSSync* self = static_cast<QXFSSync*>(arg);
  // Held through the whole setup, so the starter sees the manager, the timer and the ready flag
  // together.
  brmutex__lock(self->m_mutex);
  if (brem__new(&self->m_em, 4096) != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "ERROR: Can't create brevent manager!\n");
    BRASSERT(!"sync event manager");
  }
  // Without its tick source a test's clock would never reach the timer.
  if (self->m_ticks != NULL) BRASSERT(brem__setTickSource(self->m_em, self->m_ticks, self->m_ticksCtx) == BRERR_NONE);
  const brerror_t rc = brem__newEvent(self->m_em, &self->m_timer, "FSSYNC", BREVENT_TYPE_TIMER, 0, 0, NULL,
                                      &QXFSSync::timerFired, self);
  if (rc != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Failed to register syncpath timer: %d (%s)!\n", rc, brerror_tostring(rc));
    BRASSERT(!"sync timer");
  }
  self->m_threadReady = true;
  brcond__broadcast(self->m_cond);
  brmutex__unlock(self->m_mutex);
  brerror_t err = brem__loop(self->m_em);
  if (err != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Sync event loop ended: %d (%s)\n", err, brerror_tostring(err));
  err = brem__removeEvent(self->m_timer, 0);
  if (err != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_DEBUG, "Sync timer removal: %d (%s)\n", err, brerror_tostring(err));
  brevent__dnref(self->m_timer);
  // The manager outlives this thread: the thread asking it to exit may still
  // be inside brem__signalExit when the loop sees the flag and returns, so
  // only shutdown, after the join, frees it.
  return NULL;
}

brint_t QXFSSync::timerFired(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  static_cast<QXFSSync*>(ev->data)->timerPass();
  return 0;
}

// Under the mutex: runs the tool for path when a token is there and the path
// is due, and settles the path after the run.
void QXFSSync::syncDue(QXFSSyncPath_s* path) {
  // Without a token the need flag stays set and the path is looked at again in 60000 ms.
  if (m_token == NULL) {
    path->due = now() + kRetryMs;
  } else if (path->due <= now()) {
    path->due = 0;
    // The need flag is cleared before the mutex is released; clearing it after the run would lose
    // a request that arrived meanwhile.
    path->flags = (path->flags & ~QXFSSYNC_PATH_NEEDSYNC) | QXFSSYNC_PATH_RUNNING;
    // Copied under the mutex, because setValtoken may wipe and free m_token while the tool runs.
    std::string token(m_token);
    // A run can last long. Other threads must be able to take the mutex meanwhile to set the stop
    // and removal flags, and the line handler takes it to read them.
    brmutex__unlock(m_mutex);
    const brerror_t rc = runTool(path, token.c_str());
    brutil_wipe(&token[0], token.size());
    m_state = STATE_IDLE;
    brmutex__lock(m_mutex);
    path->flags &= ~QXFSSYNC_PATH_RUNNING;
    // A failed run is tried again after 60000 ms. A stopped path gets the flag as well, but the
    // pass ignores it until the stop is lifted; a removed path has no next run.
    if (rc != BRERR_NONE && !(path->flags & QXFSSYNC_PATH_REMOVED)) {
      path->flags |= QXFSSYNC_PATH_NEEDSYNC;
      path->due = now() + kRetryMs;
    }
    brcond__broadcast(m_cond);
  }
  if (path->flags & QXFSSYNC_PATH_NEEDSYNC)
    __brlog(kDom, BRLOG_SEVERITY_DEBUG, "Path needs sync in %lldms: '%s':'%s'\n", (long long)(path->due - now()),
            path->source, path->destination);
}

void QXFSSync::timerPass() {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG1, "+++ Sync Path Timer +++\n");
  brmutex__lock(m_mutex);
  // The paths are chosen up front because syncDue releases the mutex and callers may then change
  // m_paths, which would break an iteration over it. The pointers stay valid, since removed paths
  // are freed further down in this same pass.
  std::vector<QXFSSyncPath_s*> snapshot;
  for (QXFSSyncPath_s* p : m_paths)
    if ((p->flags & (QXFSSYNC_PATH_NEEDSYNC | QXFSSYNC_PATH_REMOVED | QXFSSYNC_PATH_STOPPED)) ==
        QXFSSYNC_PATH_NEEDSYNC)
      snapshot.push_back(p);
  for (QXFSSyncPath_s* p : snapshot) {
    if (m_shutdown) break;
    // An earlier run in this loop may have taken long enough for this path to be stopped or
    // removed, so the choice is checked again.
    if ((p->flags & (QXFSSYNC_PATH_NEEDSYNC | QXFSSYNC_PATH_REMOVED | QXFSSYNC_PATH_STOPPED)) !=
        QXFSSYNC_PATH_NEEDSYNC) {
      __brlog(kDom, BRLOG_SEVERITY_INFO, "Path no longer needs sync: '%s':'%s'\n", p->source, p->destination);
      continue;
    }
    syncDue(p);
  }
  // No snapshot holds a removed path any more (this pass is the only one);
  // a caller still waiting on one gets it freed by a later pass.
  std::vector<QXFSSyncPath_s*> kept;
  for (QXFSSyncPath_s* p : m_removed) {
    if (std::find(m_joining.begin(), m_joining.end(), p) != m_joining.end()) {
      kept.push_back(p);
      continue;
    }
    __brlog(kDom, BRLOG_SEVERITY_DEBUG, "Freeing sync path: '%s':'%s' 0x%x\n", p->source, p->destination, p->flags);
    free_path(p);
  }
  m_removed.swap(kept);
  // A value of -1 means that no path is waiting.
  int64_t earliest = -1;
  for (QXFSSyncPath_s* p : m_paths)
    if ((p->flags & (QXFSSYNC_PATH_NEEDSYNC | QXFSSYNC_PATH_STOPPED)) == QXFSSYNC_PATH_NEEDSYNC &&
        (earliest < 0 || p->due < earliest))
      earliest = p->due;
  const int64_t t = now();
  // The 20 ms lets the timer fire just after the due time. Due at 100000 with the clock at 99000
  // gives 1020 ms; an overdue path gives 0, and one due in 60000 ms is capped from 60020 to 60000.
  // The cap keeps passes coming with nothing due, and those also free removed paths.
  const int next = earliest < 0 ? (int)kRetryMs : (int)std::min<int64_t>(std::max<int64_t>(earliest + 20 - t, 0), kRetryMs);
  brmutex__unlock(m_mutex);
  __brlog(kDom, BRLOG_SEVERITY_DEBUG, "Next timer pop in %dms\n", next);
  // A timer not set again never fires again: no path would sync from now on.
  const brerror_t rearmed = brem__updateEvent(m_timer, 0, next);
  if (rearmed != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Failed to set the sync path timer: %d (%s)\n", rearmed,
            brerror_tostring(rearmed));
  __brlog(kDom, BRLOG_SEVERITY_DEBUG1, "--- Sync Path Timer ---\n");
}

// Runs on the sync thread without the mutex, so the sink may take its time or call back. It must
// not stop or remove this same path from here: that would wait for a run which cannot end before
// the sink returns.
void QXFSSync::report(QXFSSyncPath_s* path, int event, const char* detail) {
  if (m_sink != NULL) m_sink->notifySyncEvent(path, event, detail);
}

brerror_t QXFSSync::onLine(IZVStream*, const char* line, void* ctx) {
  Run* run = static_cast<Run*>(ctx);
  return run->self->handleLine(run, line);
}

// The result steers the reading: BRERR_HANDLED after a final line, BRERR_CANCELED when the run is
// to be broken off, BRERR_NONE to go on.
brerror_t QXFSSync::handleLine(Run* run, const char* line) {
  QXFSSyncPath_s* path = run->path;
  // The first non-empty line marks the start and is then also parsed below, so a tool that prints
  // just "FINISHED." yields a started and a finished event.
  if (m_state == STATE_IDLE && line[0] != '\0') {
    m_state = STATE_RUNNING;
    m_warnings = 0;
    __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: RUNNING '%s'\n", path->source);
    report(path, QXFSSYNC_EVENT_STARTED, NULL);
  }
  if (m_state == STATE_RUNNING) {
    if (starts_with(line, "ERROR: ")) {
      m_state = STATE_FAILED;
      // The prefix is 7 characters long, so "ERROR: disk full" reports "disk full".
      __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: ERROR '%s' '%s'\n", path->source, line + 7);
      report(path, QXFSSYNC_EVENT_FAILED, line + 7);
    } else if (starts_with(line, "WARNING:")) {
      __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: WARNING '%s' '%s'\n", path->source, line + 8);
      m_warnings++;
    } else if (starts_with(line, "FINISHED.")) {
      m_state = STATE_FINISHED;
      __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: FINISHED '%s'\n", path->source);
      char detail[64];
      snprintf(detail, sizeof detail, "{  \"vqsync_nwarnings\": \"%d\"}\n", m_warnings);
      // Warnings do not make the run fail; their number goes along with the finished event, and
      // without warnings the detail is NULL.
      report(path, QXFSSYNC_EVENT_FINISHED, m_warnings > 0 ? detail : NULL);
      return BRERR_HANDLED;
    } else {
      int pct = 0;
      char sign = 0;
      // Both conversions must succeed: "PROG-SYNC: 42%" gives 42 and the sign, while "PROG-SYNC:
      // 42" fills only the number and is ignored.
      if (sscanf(line, "PROG-SYNC: %d%c", &pct, &sign) == 2 && sign == '%') {
        const int64_t t = now();
        // Zero means that nothing has been reported yet. After a report at 10000 the next one
        // passes from 15001 on; the time is not reset between runs, so the limit spans paths.
        if (m_lastProgress == 0 || t - m_lastProgress > kProgressEveryMs) {
          m_lastProgress = t;
          if (m_sink != NULL) {
            char detail[16];
            snprintf(detail, sizeof detail, "%d%%", pct);
            __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: PROGRESS '%s' '%s'\n", path->source, detail);
            report(path, QXFSSYNC_EVENT_PROGRESS, detail);
          }
        }
      }
    }
  }
  if (m_state == STATE_FAILED) return BRERR_HANDLED;
  if (m_state != STATE_RUNNING && m_state != STATE_IDLE)
    __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: '%s' (unknown state: %d)\n", path->source, m_state);
  // Other threads set these flags, hence the mutex. Empty lines reach this check too, even before
  // the run counts as started.
  brmutex__lock(m_mutex);
  const bool stop = (path->flags & (QXFSSYNC_PATH_REMOVED | QXFSSYNC_PATH_STOPPED)) != 0 || m_shutdown;
  brmutex__unlock(m_mutex);
  if (stop) {
    __brlog(kDom, BRLOG_SEVERITY_INFO, "Breaking vqsync parse loop!\n");
    return BRERR_CANCELED;
  }
  return BRERR_NONE;
}

// 0 when the run succeeded, BRERR_UNSPECIFIED when it failed, or the start's
// error.
brerror_t QXFSSync::runTool(QXFSSyncPath_s* path, const char* token) {
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Syncing '%s':'%s'\n", path->source, path->destination);
  IZVFork2* child = NULL;
  brerror_t rc = ZVFork2__new(ZVFORK2_STDIN | ZVFORK2_STDOUT | ZVFORK2_MERGE_STDERR, &child);
  if (rc != BRERR_NONE) return rc;
  const std::string program = tool_path();
  // The token is not among the arguments; the tool is told to read it from descriptor 0. The array
  // borrows the texts of program and path, which must stay in place until run() has used them.
  std::vector<const char*> argv = {program.c_str(), "--valtoken-fd", "0"};
  if (setSyncFlags(0, 0) & QXFSSYNC_LANONLY) argv.push_back("--lan-only");
  argv.push_back(path->source);
  argv.push_back(path->destination);
  argv.push_back(NULL);
  const char* envp[] = {NULL};
  rc = child->run(argv.data(), envp);
  bool started = rc == BRERR_NONE;
  if (started) {
    // The token goes through a pipe only the tool reads.
    IZVStream* in = NULL;
    if (child->getStream(1, &in) == BRERR_NONE) {
      const std::string line = std::string(token) + "\n";
      // A tool without its token fails on its own; the log says why.
      const bool written = in->write(line.data(), line.size()) == (brssize_t)line.size();
      // Closing ends the tool's input after the one token line.
      const brerror_t closed = in->close();
      if (!written || closed != BRERR_NONE)
        __brlog(kDom, BRLOG_SEVERITY_ERROR, "VQSYNC: the token did not reach the tool\n");
      in->dnref();
    }
    IZVStream* out = NULL;
    // A failure here stays in rc and becomes the result unless the state or the exit status
    // decides otherwise below.
    rc = child->getStream(2, &out);
    if (rc == BRERR_NONE) {
      brerror__discard(child->setTimeout(1000));  // returns 0
      Run run = {this, path};
      const brerror_t read = ZVStream__readLines(out, BRLOG_SEVERITY_DEBUG, &QXFSSync::onLine, &run);
      if (read != BRERR_NONE && read != BRERR_HANDLED && read != BRERR_CANCELED)
        __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: output read ended with %d (%s)\n", read, brerror_tostring(read));
      brerror__discard(out->close());  // the read side, read to its end or given up above
      out->dnref();
    }
  }
  int status = 0;
  if (started) {
    brerror_t waited;
    // Without a "FINISHED." line the reading ended by error, cancellation or end of output, so the
    // tool is asked to stop and gets m_killGraceMs to do so. After that line it is left to end by
    // itself, with no time limit.
    if (m_state != STATE_FINISHED) {
      __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC killing...\n");
      // BRERR_NOENT: it ended on its own meanwhile; the wait below reaps it.
      brerror_t killed = child->kill(SIGTERM);
      if (killed != BRERR_NONE && killed != BRERR_NOENT)
        __brlog(kDom, BRLOG_SEVERITY_WARNING, "VQSYNC: kill failed %d (%s)\n", killed, brerror_tostring(killed));
      waited = child->waitExit(m_killGraceMs, &status);
      // One that ignores SIGTERM is killed when the runner is released,
      // after one poll of the child: its grace is spent, and the release's
      // own waits (seconds each) would hold the drive's shutdown.
      if (waited == BRERR_TIMEDOUT) {
        // Non-zero, so the check below counts the run as failed even though no exit status was
        // obtained.
        status = -SIGKILL;
        child->setReleaseWait(50);
      }
    } else {
      waited = child->waitExit(-1, &status);
    }
    // An end that could not be learned is never a success.
    if (waited != BRERR_NONE && waited != BRERR_TIMEDOUT) {
      __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: its end is unknown: %d (%s)\n", waited, brerror_tostring(waited));
      status = -1;
    }
    __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC returned code: %d\n", status);
  }
  child->dnref();
  brerror_t result = rc;
  // The line handler has already reported this failure, so no second event is sent.
  if (m_state == STATE_FAILED) {
    result = BRERR_UNSPECIFIED;
  } else if (m_state != STATE_FINISHED && started && status != 0) {
    // Killed, crashed or failed without saying why: never a success.
    __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: ERROR [ON EXIT: %d] '%s'\n", status, path->source);
    report(path, QXFSSYNC_EVENT_FAILED, NULL);
    result = BRERR_UNSPECIFIED;
  } else if (m_state == STATE_RUNNING) {
    __brlog(kDom, BRLOG_SEVERITY_INFO, "VQSYNC: FINISHED [ON EXIT] '%s'\n", path->source);
    report(path, QXFSSYNC_EVENT_FINISHED, NULL);
    result = BRERR_NONE;
  }
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Synced '%s':'%s'\n", path->source, path->destination);
  return result;
}

brerror_t QXFSSync::shutdown() {
  brmutex__lock(m_mutex);
  // Never cleared again: it prevents a new thread, ends the pass after the current path and makes
  // the line handler cancel the current run.
  m_shutdown = true;
  brthread_s* thread = m_thread;
  // Taken over under the mutex, so a second call finds no thread to join. The mutex is released
  // before the join because the thread needs it to finish its pass.
  m_thread = NULL;
  brmutex__unlock(m_mutex);
  if (thread == NULL) return BRERR_NONE;
  brerror_t err = brem__signalExit(m_em, 0);
  if (err != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Sync thread not told to stop: %d (%s)\n", err, brerror_tostring(err));
  brerror_t joined = brthread__join(thread);
  if (joined != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Sync thread not joined: %d (%s)\n", joined, brerror_tostring(joined));
  // The first error is the one returned; later ones are only logged.
  if (err == BRERR_NONE) err = joined;
  // Freed only once the thread is known gone: a loop still running would
  // use it.
  if (joined == BRERR_NONE) {
    brerror_t freed = brem__destroy(m_em);
    if (freed != BRERR_NONE)
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "Sync event manager not freed: %d (%s)\n", freed, brerror_tostring(freed));
    if (err == BRERR_NONE) err = freed;
  }
  m_em = NULL;
  return err;
}
