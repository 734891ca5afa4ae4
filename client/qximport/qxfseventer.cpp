/*
 * Turns bursts of folder and routing notices into single, delayed reports to registered sinks. A
 * factory opens a platform watch and puts its descriptor and a repeating timer on the calling
 * thread's run loop. The descriptor callback only stamps the time of a change; the timer callback
 * delivers one event once that stamp is older than the quiet window, then re-arms itself. The two
 * loop events hold references to the eventer, so dropping the last outside reference stops the
 * watch, and the eventer goes when the loop lets go as well. The sink lists have a mutex; the
 * change stamp has none and belongs to the loop's thread.
 */
#include "qxfseventer.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "brevent.h"
#include "brftw.h"
#include "brlog.h"
#include "pffswatch.h"
#include "pfnetwatch.h"
#include "pfrunloop.h"
#include "zvproperties.h"
#include "zvstr.h"
#include "zvvquri.h"

static const char kFSDomain[] = "QXFSEV";
static const char kNetDomain[] = "QXNETEV";

// --- events -------------------------------------------------------------------------------

QXFSEvent::QXFSEvent(int num, IZVURI* uri, int isdir) : m_num(num), m_uri(uri), m_isdir(isdir) {
  if (m_uri != NULL) m_uri->upref();
}

QXFSEvent::~QXFSEvent() {
  if (m_uri != NULL) m_uri->dnref();
}

void* QXFSEvent::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IQXFSEVENT ? static_cast<IQXFSEvent*>(this) : NULL;
}

IZVURI* QXFSEvent::getFSEventURI() {
  if (m_uri != NULL) m_uri->upref();
  return m_uri;
}

// --- sink lists ---------------------------------------------------------------------------

// The sinks of a list with a reference each, taken under the mutex so the
// calls can run without it.
static std::vector<IZVObj*> copy_sinks(brlist_s* sinks, brmutex_s* mutex) {
  std::vector<IZVObj*> out;
  brmutex__lock(mutex);
  for (brlist__node_s* n = sinks->first; n != NULL; n = n->next) {
    IZVObj* s = (IZVObj*)n->data;
    // This reference keeps the sink alive if another thread removes it before its turn comes; the
    // notifier drops it after the call.
    s->upref();
    out.push_back(s);
  }
  brmutex__unlock(mutex);
  return out;
}

// Duplicates are not looked for: a sink added twice is called twice per event and needs two
// removals.
BR_MUST_CHECK static brerror_t add_sink(brlist_s* sinks, brmutex_s* mutex, IZVObj* sink) {
  brmutex__lock(mutex);
  brerror_t r = brlist__append(sinks, sink);
  // Taken before the mutex is released, so that a removal on another thread cannot drop the list's
  // reference before it exists.
  if (r == BRERR_NONE) sink->upref();
  brmutex__unlock(mutex);
  return r;
}

// A notification that copied the list earlier may still call the sink after this returns.
BR_MUST_CHECK static brerror_t remove_sink(brlist_s* sinks, brmutex_s* mutex, IZVObj* sink) {
  brmutex__lock(mutex);
  brerror_t r = brlist__remove(sinks, sink);
  brmutex__unlock(mutex);
  if (r != BRERR_NONE) return BRERR_NOENT;
  // Dropped outside the mutex, because the last reference may run the sink's destructor, which may
  // itself call this eventer.
  sink->dnref();
  return BRERR_NONE;
}

// Takes no mutex: it is called from the destructors, when nobody else holds the eventer.
static void release_sinks(brlist_s* sinks) {
  IZVObj* s;
  while ((s = (IZVObj*)brlist__pop(sinks)) != NULL) s->dnref();
  brlist__destroy(sinks);
}

QXFSEventer::QXFSEventer(IZVURI* uri, unsigned flags) : m_uri(uri), m_flags(flags), m_sinks(NULL), m_mutex(NULL) {
  if (m_uri != NULL) m_uri->upref();
  BRASSERT_METHOD(brlist__new(&m_sinks) == BRERR_NONE);
  m_mutex = brmutex__make("qxfseventer:sinks");
}

QXFSEventer::~QXFSEventer() {
  release_sinks(m_sinks);
  brmutex__destroy(m_mutex);
  if (m_uri != NULL) m_uri->dnref();
}

brerror_t QXFSEventer::addFSEventSink(IQXFSEventSink* sink, unsigned) { return add_sink(m_sinks, m_mutex, sink); }

brerror_t QXFSEventer::removeFSEventSink(IQXFSEventSink* sink) { return remove_sink(m_sinks, m_mutex, sink); }

brerror_t QXFSEventer::notifyFSEventSinks(IQXFSEvent* event) {
  ZVListIterator* it = new ZVListIterator(NULL, ZVTYPE_IID_IQXFSEVENT, 0, NULL);
  // When the append fails, its error is returned and no sink is called.
  brerror_t r = it->appendChild(event);
  if (r == BRERR_NONE) {
    brerror__discard(it->reset());  // always 0
    r = notifyFSEventSinks(it);
  }
  it->dnref();
  return r;
}

brerror_t QXFSEventer::notifyFSEventSinks(IZVIter* events) {
  std::vector<IZVObj*> sinks = copy_sinks(m_sinks, m_mutex);
  brerror_t failed = BRERR_NONE;
  ZVListIterator* list = NULL;
  // An iterator of another kind cannot be rewound, so it reaches a later sink wherever the earlier
  // one left it. A successful getifc gives a reference, dropped after the loop.
  if (events->getifc(ZVTYPE_IID_ZVLISTITERATOR, (void**)&list) != BRERR_NONE) list = NULL;
  for (IZVObj* s : sinks) {
    // Each sink reads the events from the first; a list iterator can rewind.
    if (list != NULL) brerror__discard(list->reset());  // always 0
    brerror_t r = static_cast<IQXFSEventSink*>(s)->notifyFSEvents(events);
    // Only the first failure is kept, and the remaining sinks are still called.
    if (r != BRERR_NONE && failed == BRERR_NONE) failed = r;
    s->dnref();
  }
  if (list != NULL) list->dnref();
  if (failed == BRERR_NONE) return BRERR_NONE;
  // A lone sink's BRERR_INPROGRESS comes back as it is, so the caller can tell "not ready" from
  // "failed". With two sinks, one of them not ready, the result is BRERR_UNSPECIFIED. The size is
  // that of the copied list, not of the list as it is now.
  return sinks.size() == 1 ? failed : BRERR_UNSPECIFIED;
}

QXNetEventer::QXNetEventer(unsigned flags) : m_flags(flags), m_sinks(NULL), m_mutex(NULL) {
  BRASSERT_METHOD(brlist__new(&m_sinks) == BRERR_NONE);
  m_mutex = brmutex__make("qxneteventer:sinks");
}

QXNetEventer::~QXNetEventer() {
  release_sinks(m_sinks);
  brmutex__destroy(m_mutex);
}

brerror_t QXNetEventer::addNetEventSink(IQXNetEventSink* sink, unsigned) { return add_sink(m_sinks, m_mutex, sink); }

brerror_t QXNetEventer::removeNetEventSink(IQXNetEventSink* sink) { return remove_sink(m_sinks, m_mutex, sink); }

brerror_t QXNetEventer::notifyNetEventSinks(IQXNetEvent* event) {
  std::vector<IZVObj*> sinks = copy_sinks(m_sinks, m_mutex);
  for (IZVObj* s : sinks) {
    brerror__discard(static_cast<IQXNetEventSink*>(s)->notifyNetEvent(event));  // sinks' results are not used
    s->dnref();
  }
  return BRERR_NONE;
}

// --- the run-loop side ------------------------------------------------------------------

// A watcher on the run loop: a readable descriptor that marks a change and a
// repeating timer that reports the change once the quiet window has passed.
// Each reactor event holds a reference to the watcher until its destroy
// callback, so a callback never meets a freed watcher, whichever thread
// drops the last outside reference.
struct LoopWatch {
  // Borrowed: start stores it without taking a reference.
  brem_s* em = NULL;
  // The watch's own references to sock and timer, apart from those the reactor holds; watch_stop
  // drops them.
  brevent_t* sock = NULL;
  brevent_t* timer = NULL;
  int64_t lastchange = 0;  // tick of the change not yet reported; 0 = none
  int torn = 0;            // atomic: the owner has let go
};

// The due time of the next firing: period after a pending change, or a whole
// period from now while nothing is pending.
static int next_period(const LoopWatch& lw, int64_t now, int period) {
  // With a period of 30200 and a change 12000 ms old, 18200 ms remain. The timer callbacks take a
  // change older than the quiet window first, so there at least period minus quiet is left, 200 ms
  // with the defaults. The floor of 1 keeps a zero or negative time-out from reaching the reactor.
  if (lw.lastchange <= 0) return period;
  int64_t left = period - (now - lw.lastchange);
  return left < 1 ? 1 : (int)left;
}

// Whether the pending change is old enough to report; clears it when so.
static bool take_due(LoopWatch& lw, int64_t now, int quiet) {
  // The comparison is strict: with a window of 30000 ms, an age of 30000 is not yet due and 30001
  // is. The period is 200 ms longer than the window so that a firing timed from the change passes
  // this test.
  if (lw.lastchange <= 0 || now - lw.lastchange <= quiet) return false;
  // Cleared before the sinks are called, so a change stamped after this point stays pending for a
  // later report.
  lw.lastchange = 0;
  return true;
}

// Moves the next firing to suit the latest change. Say a change comes at tick 50000 and the folder
// timer fires at 60000: the age of 10000 is not due, so the timer is set to 20200 ms. It fires at
// 80200, where the age of 30200 exceeds 30000 and the event goes out. With fixed periods the
// report could come almost a whole period late.
static void rearm(LoopWatch& lw, int64_t now, int period) {
  brerror_t r = brem__updateEvent(lw.timer, BREVENT_FLAG_TIMEOUT, next_period(lw, now, period));
  if (r != BRERR_NONE)
    __brlog(kFSDomain, BRLOG_SEVERITY_ERROR, "Cannot re-arm watcher timer: %d (%s)\n", (int)r, brerror_tostring(r));
}

// Pairs with the exchange in watch_stop, which may run on another thread than the loop's.
static bool is_torn(LoopWatch& lw) { return __atomic_load_n(&lw.torn, __ATOMIC_ACQUIRE) != 0; }

// Registers the descriptor and the timer; each holds a reference to obj.
BR_MUST_CHECK static brerror_t watch_start(LoopWatch& lw, IZVObj* obj, const char* name, int fd, int period,
                             brevent_callback_t oncb, brevent_callback_t ontimer) {
  auto release = [](void* data) { ((IZVObj*)data)->dnref(); };
  // Taken before registering, since the loop may call back as soon as the event exists. When
  // registration fails, the reference is given back here by hand.
  obj->upref();
  brerror_t r = brem__newEventNRemove(lw.em, &lw.sock, name, BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                                      (brpointer_t)(intptr_t)fd, oncb, obj, release);
  if (r != BRERR_NONE) {
    obj->dnref();
    return r;
  }
  obj->upref();
  r = brem__newEventNRemove(lw.em, &lw.timer, name, BREVENT_TYPE_TIMER, BREVENT_FLAG_TIMEOUT, period, NULL, ontimer,
                            obj, release);
  if (r != BRERR_NONE) {
    obj->dnref();
    brerror__discard(brem__removeEvent(lw.sock, 0));  // best effort: the watch is given up
    brevent__dnref(lw.sock);
    lw.sock = NULL;
  }
  return r;
}

// Takes both events off the loop once; their destroy callbacks drop the
// references they hold.
static void watch_stop(LoopWatch& lw) {
  // The exchange lets one caller through, so the events are removed once. The flag is set before
  // the removals so that a callback starting meanwhile returns without touching the watch.
  if (__atomic_exchange_n(&lw.torn, 1, __ATOMIC_ACQ_REL) != 0) return;
  // Copied to the stack because removing the events can drop the eventer's last references and
  // free it together with lw; the loop below must not read lw.
  brevent_t* evs[2] = {lw.sock, lw.timer};
  for (brevent_t* ev : evs) {
    if (ev == NULL) continue;
    brerror__discard(brem__removeEvent(ev, 0));  // BRERR_NOENT when it never fired; dropped either way
    brevent__dnref(ev);
  }
}

// --- local folder eventer ---------------------------------------------------------------

namespace {

// The folder eventer's quiet window: QXFSEV_QUIET_MS unless the preference
// "fsquietms" holds one from 100 ms to 10 min (the desktop tests shorten it).
int folder_quiet_ms() {
  char buf[32];
  // A missing or empty preference gives the default.
  if (ZVProperties__getProperty("fsquietms", buf, sizeof buf) <= 0) return QXFSEV_QUIET_MS;
  long ms = strtol(buf, NULL, 10);
  // Values out of range give the default instead of being clamped: "50" means 30000. Trailing text
  // is ignored, so "500ms" gives 500, and with it a timer period of 700.
  return ms >= 100 && ms <= 600000 ? (int)ms : QXFSEV_QUIET_MS;
}

// The local folder kind keeps the desktop's name for it.
class QXFSEventerMac final : public QXFSEventer {
 public:
  // Takes over watch, which the destructor closes. The quiet window is read once here, so a
  // changed preference affects only eventers made later.
  QXFSEventerMac(IZVURI* uri, unsigned flags, pffswatch_s* watch)
      : QXFSEventer(uri, flags), m_watch(watch), m_quiet(folder_quiet_ms()) {}

  BR_MUST_CHECK brerror_t start(brem_s* em) {
    m_lw.em = em;
    // The callbacks turn ev->data back through the same IQXFSEventer cast, so both ends must
    // change together.
    return watch_start(m_lw, static_cast<IQXFSEventer*>(this), "QXFSEventer", pffswatch__fd(m_watch), period(),
                       on_readable, on_timer);
  }

  unsigned dnref() override {
    // The loop's two references remain when the last outside one goes.
    unsigned n = QXFSEventer::dnref();
    // The number 2 stands for the socket and timer events' references; registering another event
    // that holds the eventer would mean raising it. Nothing but the local n may be read after
    // teardown, which can free this object.
    if (n == 2 && m_lw.sock != NULL && !is_torn(m_lw)) teardown();
    return n;
  }

  // Zero means "nothing pending", so a tick of 0 is stored as 1. The timer is not touched here;
  // its next firing works out the remaining time.
  void markChanged(int64_t now) { m_lw.lastchange = now > 0 ? now : 1; }

 private:
  // Runs only after the loop's events have given up their references, so the descriptor is not
  // closed under a reactor still watching it.
  ~QXFSEventerMac() override { pffswatch__close(m_watch); }

  void teardown() {
    // Logged before stopping, because m_uri may be gone once watch_stop has run.
    __brlog(kFSDomain, BRLOG_SEVERITY_INFO, "Removed FS listener: '%s': %p\n", ZVURI__text(m_uri, "?").c_str(),
            (void*)m_watch);
    watch_stop(m_lw);
  }

  static brint_t on_readable(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
    QXFSEventerMac* self = static_cast<QXFSEventerMac*>((IQXFSEventer*)ev->data);
    if (is_torn(self->m_lw)) return 0;
    int changed = 0;
    brerror_t r = pffswatch__drain(self->m_watch, &changed);
    if (r != BRERR_NONE) {
      __brlog(kFSDomain, BRLOG_SEVERITY_ERROR, "Cannot read folder notices: %d (%s)\n", (int)r, brerror_tostring(r));
      // A failed read may have lost notices, so it counts as a change: a needless report costs
      // less than a missed one.
      changed = 1;
    }
    if (changed) self->markChanged(brem__getTicks(self->m_lw.em));
    return 0;
  }

  static brint_t on_timer(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void* nowp) {
    QXFSEventerMac* self = static_cast<QXFSEventerMac*>((IQXFSEventer*)ev->data);
    if (is_torn(self->m_lw)) return 0;
    // Uses the tick handed over by the reactor, or asks for it when none is given.
    int64_t now = nowp != NULL ? *(int64_t*)nowp : brem__getTicks(self->m_lw.em);
    if (take_due(self->m_lw, now, self->m_quiet)) {
      QXFSEvent* event = new QXFSEvent(1, self->m_uri, 1);
      brerror__discard(self->notifyFSEventSinks(event));  // refused events are not offered again
      // Drops the creator's reference; a sink that kept the iterator keeps its own.
      event->dnref();
    }
    // Done at every firing, reported or not: with nothing pending it sets a whole period,
    // otherwise the rest of the window.
    rearm(self->m_lw, now, self->period());
    return 0;
  }

  // Due just after the quiet window, as QXFSEV_PERIOD_MS is after QXFSEV_QUIET_MS.
  int period() const { return m_quiet + (QXFSEV_PERIOD_MS - QXFSEV_QUIET_MS); }

  pffswatch_s* m_watch;
  // Fixed for the eventer's life, so the test in on_timer and the period stay in step.
  const int m_quiet;
  LoopWatch m_lw;
};

// --- network eventer --------------------------------------------------------------------

class QXNetEventerMac final : public QXNetEventer {
 public:
  // Takes over watch, which the destructor closes.
  QXNetEventerMac(unsigned flags, pfnetwatch_s* watch) : QXNetEventer(flags), m_watch(watch) {}

  BR_MUST_CHECK brerror_t start(brem_s* em) {
    m_lw.em = em;
    return watch_start(m_lw, static_cast<IQXNetEventer*>(this), "QXNetEventer", pfnetwatch__fd(m_watch),
                       QXNETEV_PERIOD_MS, on_readable, on_timer);
  }

  unsigned dnref() override {
    unsigned n = QXNetEventer::dnref();
    // The same count as in the folder eventer: two references left means only the loop holds this
    // object. The log line comes first because watch_stop can free it.
    if (n == 2 && m_lw.sock != NULL && !is_torn(m_lw)) {
      __brlog(kFSDomain, BRLOG_SEVERITY_INFO, "Removed network interface listener: %p\n", (void*)m_watch);
      watch_stop(m_lw);
    }
    return n;
  }

  int isNetAvailable() override { return pfnetwatch__isNetAvailable(); }

 private:
  ~QXNetEventerMac() override { pfnetwatch__close(m_watch); }

  static brint_t on_readable(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
    QXNetEventerMac* self = static_cast<QXNetEventerMac*>((IQXNetEventer*)ev->data);
    if (is_torn(self->m_lw)) return 0;
    int changed = 0;
    brerror_t r = pfnetwatch__drain(self->m_watch, &changed);
    if (r != BRERR_NONE) {
      __brlog(kNetDomain, BRLOG_SEVERITY_ERROR, "Cannot read routing notices: %d (%s)\n", (int)r, brerror_tostring(r));
      // As for folders, a failed read counts as a change, since a routing notice may have been
      // lost.
      changed = 1;
    }
    if (!changed) return 0;
    // Only the second flag is ever filled in: a reachable network logs "-R -------".
    __brlog(kNetDomain, BRLOG_SEVERITY_DEBUG + 1, "Reachability Flag Status: %c%c %c%c%c%c%c%c%c\n", '-',
            self->isNetAvailable() ? 'R' : '-', '-', '-', '-', '-', '-', '-', '-');
    int64_t now = brem__getTicks(self->m_lw.em);
    // A tick of 0 becomes 1, since 0 means nothing is pending.
    self->m_lw.lastchange = now > 0 ? now : 1;
    return 0;
  }

  static brint_t on_timer(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void* nowp) {
    QXNetEventerMac* self = static_cast<QXNetEventerMac*>((IQXNetEventer*)ev->data);
    if (is_torn(self->m_lw)) return 0;
    int64_t now = nowp != NULL ? *(int64_t*)nowp : brem__getTicks(self->m_lw.em);
    if (take_due(self->m_lw, now, QXNETEV_QUIET_MS)) {
      // Reachability is asked when the window has passed, not when the change came. A network that
      // drops and returns within 10 s therefore gives one event, saying it is available; sinks can
      // be told the same state twice running.
      QXNetEvent* event = new QXNetEvent(1, self->isNetAvailable());
      brerror__discard(self->notifyNetEventSinks(event));  // always 0
      event->dnref();
    }
    rearm(self->m_lw, now, QXNETEV_PERIOD_MS);
    return 0;
  }

  pfnetwatch_s* m_watch;
  LoopWatch m_lw;
};

}  // namespace

// --- factories ----------------------------------------------------------------------------

brerror_t QXFSEventerMac__new(IQXFSEventer** out, IZVURI* uri, unsigned flags) {
  IZVURL* url = NULL;
  if (uri == NULL || strcmp(uri->getScheme(), "file") != 0 || uri->getifc(ZVTYPE_IID_IZVURL, (void**)&url) != 0)
    return BRERR_INVAL;
  // Copied, because the text belongs to url, whose reference is dropped next.
  std::string path = url->getPath() != NULL ? url->getPath() : "";
  url->dnref();
  if (path.empty()) return BRERR_INVAL;
  brftw_stat_s st;
  brerror_t r = brftw__stat_broken(path.c_str(), &st);
  if (r != BRERR_NONE) return r;
  // Checked before the watch is opened, so this failure leaves nothing to undo.
  brem_s* em = pfrunloop__getCurrent();
  if (em == NULL) return BRERR_BADSTATE;
  pffswatch_s* watch = NULL;
  if (pffswatch__open(&watch, path.c_str()) != BRERR_NONE) return BRERR_UNSPECIFIED;
  __brlog(kFSDomain, BRLOG_SEVERITY_INFO, "New FS listener: '%s': %p\n", path.c_str(), (void*)watch);
  // From here the eventer owns watch, so the paths below release the eventer and do not close
  // watch themselves.
  QXFSEventerMac* ev = new QXFSEventerMac(uri, flags, watch);
  r = ev->start(em);
  if (r != BRERR_NONE) {
    __brlog(kFSDomain, BRLOG_SEVERITY_ERROR, "Failed to add FS listener: '%s': %d (%s)\n", path.c_str(), (int)r,
            brerror_tostring(r));
    ev->dnref();
    return BRERR_UNSPECIFIED;
  }
  // A folder left unwatched (the watch limit) counts as a change at once.
  int changed = 0;
  // This runs on the loop's own thread, so stamping the change cannot collide with a callback. The
  // timer started above then reports it after the usual quiet window.
  if (pffswatch__drain(watch, &changed) != BRERR_NONE || changed) ev->markChanged(brem__getTicks(em));
  *out = ev;
  return BRERR_NONE;
}

brerror_t QXNetEventer__new(IQXNetEventer** out, unsigned flags) {
  brem_s* em = pfrunloop__getCurrent();
  if (em == NULL) return BRERR_BADSTATE;
  pfnetwatch_s* watch = NULL;
  brerror_t r = pfnetwatch__open(&watch);
  if (r != BRERR_NONE) {
    __brlog(kNetDomain, BRLOG_SEVERITY_ERROR, "Failed to add net event listener: %d (%s)\n", (int)r,
            brerror_tostring(r));
    return BRERR_UNSPECIFIED;
  }
  __brlog(kNetDomain, BRLOG_SEVERITY_INFO, "New net event listener: %p\n", (void*)watch);
  // The eventer owns watch from here on.
  QXNetEventerMac* ev = new QXNetEventerMac(flags, watch);
  r = ev->start(em);
  if (r != BRERR_NONE) {
    __brlog(kNetDomain, BRLOG_SEVERITY_ERROR, "Failed to add net event listener 3: %d (%s)\n", (int)r,
            brerror_tostring(r));
    ev->dnref();
    return BRERR_UNSPECIFIED;
  }
  *out = ev;
  // No change is marked at the start, unlike for a folder that could not be watched: the first
  // event needs a routing notice, and a caller wanting the present state must ask isNetAvailable.
  return BRERR_NONE;
}

brerror_t QXFSEventer__new(IQXFSEventer** out, IZVURI* uri, unsigned flags) {
  if (uri == NULL) return BRERR_UNSUPPORTED;
  const char* scheme = uri->getScheme();
  if (scheme != NULL && strcmp(scheme, "file") == 0) {
    IZVURL* url = NULL;
    if (uri->getifc(ZVTYPE_IID_IZVURL, (void**)&url) != BRERR_NONE) return BRERR_UNSUPPORTED;
    // A missing or empty path is turned away here as BRERR_UNSUPPORTED; QXFSEventerMac__new,
    // called directly, answers BRERR_INVAL.
    bool haspath = url->getPath() != NULL && url->getPath()[0] != '\0';
    url->dnref();
    return haspath ? QXFSEventerMac__new(out, uri, flags) : BRERR_UNSUPPORTED;
  }
  if (scheme != NULL && strcmp(scheme, "xqxvq") == 0) {
    IZVVQURI* vq = NULL;
    if (uri->getifc(ZVTYPE_IID_IZVVQURI, (void**)&vq) != BRERR_NONE) return BRERR_UNSUPPORTED;
    brerror_t r = QXFSEventerVFS__new(out, vq, flags);
    // The reference from getifc is dropped whether or not the factory succeeded.
    vq->dnref();
    return r;
  }
  return BRERR_UNSUPPORTED;
}
