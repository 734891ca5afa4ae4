/*
 * Collects the ids of changed files from a VFS's event source, reduces them to a few events that
 * still cover the changes, and passes those to the sinks. notifyVFSEvent fills a set of URIs and
 * stamps a tick; a pass moves the set through coalesce into m_pending; once the tick is old
 * enough, prepareDelivery and deliver empty that list. The tick ties the stages together: a value
 * above 0 keeps an eventer in the passes, and a successful delivery resets it. m_eventroot
 * replaces the whole list by one event for the watched folder. The registry holds a reference to
 * its eventers, so dnref has to notice when nobody outside is left and start the teardown itself.
 */
#include "qxfseventervfs.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "brlog.h"
#include "zvstr.h"
#include "zvsvcmultiplex.h"
#include "zvvfs.h"

static const char kDomain[] = "QXFSEV";
static const brlog_severity_e kDetail = BRLOG_SEVERITY_DEBUG1;

// A climb towards the top of a service stops here whatever the records say,
// so a parent loop in a service's answers cannot spin.
static const int kMaxClimb = 4096;
// A full list holds 256 events. When coalescing would add the 257th, addEvent sets m_eventroot
// instead, and the list is dropped.
static const int kMaxPending = 256;

namespace {

brem_ticks_t g_ticks = NULL;
void* g_tickctx = NULL;

// The current time for stamping changes and for judging quiet. Both must come from the same clock,
// since a pass subtracts one from the other.
int64_t now_tick() { return g_ticks != NULL ? g_ticks(g_tickctx) : brthread__getticks(); }

class QXFSEventerVFS;

// The live eventers, each with a reference, and the thread that serves them.
brmutex_s* g_regmutex = NULL;
std::vector<QXFSEventerVFS*>* g_registry = NULL;
// Both QXFSEventerVFS__new and a pass may come first, so each runs registry_init through this
// guard before touching the registry.
pthread_once_t g_regonce = PTHREAD_ONCE_INIT;

// m_uris and m_tick are shared between the VFS's thread and the passes and need m_mutex. m_pending
// and m_eventroot are used without a lock, so code outside a pass must not touch them while passes
// run.
class QXFSEventerVFS final : public QXFSEventer, public IZVVFSEventListenerExt {
 public:
  QXFSEventerVFS(IZVVQURI* uri, unsigned flags, IZVVFS* vfs) : QXFSEventer(uri, flags), m_vfs(vfs) {
    m_vfs->upref();
  }

  unsigned upref() override { return QXFSEventer::upref(); }
  unsigned dnref() override {
    // Read before the release, because once this reference is gone another thread may end the
    // object. For the same reason the count is returned from a local.
    int listening = __atomic_load_n(&m_listening, __ATOMIC_ACQUIRE);
    // With one user, the registry and a source, the count is 3; the user's release leaves 2, which
    // equals 1 + listening, and the teardown starts. Without a source it goes from 2 to 1, which
    // equals 1 + 0. A reference held by a running pass keeps the count above that mark, so the
    // teardown then starts from the pass's own release. m_torn is needed because a later pass can
    // bring the count down to the same mark again.
    unsigned n = QXFSEventer::dnref();
    // What is left then is the registry's reference and the source's.
    if (n == (unsigned)(1 + listening) && __atomic_exchange_n(&m_torn, 1, __ATOMIC_ACQ_REL) == 0) teardown();
    return n;
  }
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override { return QXFSEventer::getifc(iid, out); }

  BR_MUST_CHECK brerror_t notifyVFSEvent(ZVVFSEvent_u* event) override;
  BR_MUST_CHECK brerror_t listen();
  void coalesce(IZVVQURI* uri);

  // --- what a pass does with one eventer (on "FSEVENT")
  int64_t tick() {
    brmutex__lock(m_mutex);
    int64_t t = m_tick;
    brmutex__unlock(m_mutex);
    return t;
  }
  // Swapping keeps the lock short and leaves an empty set for new records. The references move to
  // the caller, who must release each URI.
  std::map<std::string, IZVVQURI*> takeURIs() {
    brmutex__lock(m_mutex);
    std::map<std::string, IZVVQURI*> out;
    out.swap(m_uris);
    brmutex__unlock(m_mutex);
    return out;
  }
  std::vector<IQXFSEvent*> prepareDelivery();
  void deliver(std::vector<IQXFSEvent*>& events, int64_t seen, int64_t start);

 private:
  ~QXFSEventerVFS() override;
  void teardown();
  IZVVQURI* watched() { return static_cast<IZVVQURI*>(m_uri); }
  void dropPending();
  // Step helpers of coalesce; each returns false when the new event is not
  // to be added.
  bool climb(IZVMetadataFile* f, std::vector<IZVMetadataFile*>* ancestors);
  bool examinePending(IZVVQURI* uri, IZVMetadataFile* f, const std::vector<IZVMetadataFile*>& ancestors);
  bool isBelow(const char* fileid, const char* folderid, std::string* child);
  void addEvent(IZVVQURI* uri, IZVMetadataFile* f);

  IZVVFS* m_vfs;
  IZVVFSEventSource* m_source = NULL;  // while listening
  // 1 from just before the source is asked to add this listener. It is part of the sum in dnref,
  // so it must match whether the source holds a reference.
  int m_listening = 0;
  int m_torn = 0;
  int64_t m_tick = 0;                          // newest unreported change; 0 = none
  // Holds one reference per entry. The text as key makes many changes of one file a single entry.
  std::map<std::string, IZVVQURI*> m_uris;     // changed files waiting, by text
  // While this is set m_pending is empty: coalesce drops the list whenever it leaves with the flag
  // on.
  int m_eventroot = 0;                         // report the watched folder itself
  std::vector<IQXFSEvent*> m_pending;          // coalesced, in delivery order
};

// Whatever is still queued is lost here, so it is logged first. The text is fetched up front for
// both messages.
QXFSEventerVFS::~QXFSEventerVFS() {
  std::string text = ZVURI__text(m_uri, "?");
  if (!m_pending.empty())
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%p]Destroying FS listener with %d pending events: '%s'\n", (void*)this,
            (int)m_pending.size(), text.c_str());
  dropPending();
  m_vfs->dnref();
  if (!m_uris.empty())
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%p]Destroying FS listener with %d URIs to coalesce: '%s'\n",
            (void*)this, (int)m_uris.size(), text.c_str());
  for (auto& kv : m_uris) kv.second->dnref();
}

void QXFSEventerVFS::dropPending() {
  for (IQXFSEvent* e : m_pending) e->dnref();
  m_pending.clear();
}

brerror_t QXFSEventerVFS::listen() {
  IZVVFSEvents* events = NULL;
  // Any failure here counts as a VFS without change events, which QXFSEventerVFS__new accepts
  // without a warning. The failures further down keep their own codes and are logged there.
  if (m_vfs->getifc(ZVTYPE_IID_IZVVFSEVENTS, (void**)&events) != BRERR_NONE) return BRERR_UNSUPPORTED;
  IZVVFSEventSource* source = NULL;
  brerror_t r = events->getVFSEventSource(&source);
  events->dnref();
  if (r != BRERR_NONE) return r;
  __atomic_store_n(&m_listening, 1, __ATOMIC_RELEASE);
  r = source->addVFSEventListener(this);
  if (r != BRERR_NONE) {
    __atomic_store_n(&m_listening, 0, __ATOMIC_RELEASE);
    source->dnref();
    return r;
  }
  m_source = source;
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%p]Registered VFS event listener for %s:%s\n", (void*)this,
          watched()->getDeviceid(), watched()->getServiceid());
  return BRERR_NONE;
}

// Called once, from dnref, when just the internal references are left. It gives them up in turn,
// the source's first, so that no new records arrive for an eventer that has left the registry.
void QXFSEventerVFS::teardown() {
  std::string text = ZVURI__text(m_uri, "?");
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%p]Removed FS listener: '%s'\n", (void*)this, text.c_str());
  if (m_source != NULL) {
    IZVVFSEventSource* source = m_source;
    m_source = NULL;
    if (source->removeVFSEventListener(this) == BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%p]Unregistered VFS event listener for: '%s'\n", (void*)this,
              text.c_str());
    // This is the eventer's own reference to the source from listen; the one the source held on
    // the eventer is a separate matter, settled by the removal.
    source->dnref();
  }
  // Takes the registry's mutex, so the reference whose release leads here must not be dropped
  // while that mutex is held.
  brmutex__lock(g_regmutex);
  bool listed = false;
  for (auto it = g_registry->begin(); it != g_registry->end(); ++it) {
    if (*it == this) {
      g_registry->erase(it);
      listed = true;
      break;
    }
  }
  brmutex__unlock(g_regmutex);
  // Goes straight to the base class, past the test in the override. It runs after the unlock, and
  // nothing may touch the object afterwards.
  if (listed) QXFSEventer::dnref();  // the registry's; may end the object
}

// Runs on the VFS's thread and does no look-ups in the VFS; it just records the file and the time.
// A record whose flags hold none of the three change bits leaves even the tick alone.
brerror_t QXFSEventerVFS::notifyVFSEvent(ZVVFSEvent_u* event) {
  if (event == NULL || (event->flags & (ZVVFSEVENT_CREATED | ZVVFSEVENT_CHANGED | ZVVFSEVENT_REMOVED)) == 0)
    return BRERR_NONE;
  __brlog(kDomain, kDetail, "*** RECEIVED VFS EVENT *** '%s': %p [0x%x][%s]\n", ZVURI__text(m_uri, "?").c_str(),
          (void*)this, event->flags, event->fileid != NULL ? event->fileid : "");
  IZVVQURI* uri = NULL;
  brerror_t r = ZVVQURI__newForFile(&uri, watched()->getDeviceid(), watched()->getServiceid(), event->fileid);
  if (r != BRERR_NONE) return r;
  IZVStr* text = uri->toString();
  if (text == NULL || text->getString() == NULL) {
    if (text != NULL) text->dnref();
    uri->dnref();
    return BRERR_NOMEM;
  }
  // The key is a copy, since the string object is released on the next line.
  std::string key = text->getString();
  text->dnref();
  int64_t now = now_tick();
  brmutex__lock(m_mutex);
  // The tick moves for a file already in the set too, so a file that keeps changing keeps
  // postponing the delivery.
  if (now > m_tick) m_tick = now;  // never goes back
  // 0 means that nothing is waiting, so a clock that reads 0 must not be stored as it is. A first
  // change at tick 0 is stamped 1, and the passes see it.
  if (now <= 0 && m_tick <= 0) m_tick = 1;
  bool added = m_uris.emplace(key, uri).second;
  brmutex__unlock(m_mutex);
  // When the key was there already, the set kept its older URI and this one is still ours to
  // release.
  if (!added) uri->dnref();
  return BRERR_NONE;
}

// Climbs from f to the watched folder, collecting the ancestors nearest
// first.  False when the top of the service or a failed look-up comes
// first: the change lies outside the watched folder.
bool QXFSEventerVFS::climb(IZVMetadataFile* f, std::vector<IZVMetadataFile*>* ancestors) {
  const char* rootid = watched()->getFileid();
  // Borrowed throughout: f belongs to the caller and the parents belong to ancestors. The caller
  // releases the collected records whether the climb succeeds or not.
  IZVMetadataFile* cur = f;
  for (int depth = 0; depth < kMaxClimb; depth++) {
    const char* id = cur->getID();
    // Tested before the "0" below, so that a watched folder which is itself the top of the service
    // still counts as reached.
    if (id != NULL && rootid != NULL && strcmp(id, rootid) == 0) return true;
    if (id != NULL && strcmp(id, "0") == 0) {
      __brlog(kDomain, kDetail, "[%p]COALESCE: Hit root, don't care about further parents!\n", (void*)this);
      return false;
    }
    const char* pid = cur->getParentID();
    IZVMetadataFile* parent = NULL;
    if (pid == NULL || m_vfs->getFileByID(NULL, pid, 0, &parent) != BRERR_NONE) return false;
    __brlog(kDomain, kDetail, "[%p]COALESCE: Got parent: %s\n", (void*)this, pid);
    // Added before its id is compared, so on success the watched folder is the last entry. For
    // file 7 in folder 5 in watched folder 3, the list is 5, 3.
    ancestors->push_back(parent);
    cur = parent;
  }
  return false;
}

// Whether the file fileid lies below the folder folderid; *child gets the id
// of the record just below the folder on the way up.
bool QXFSEventerVFS::isBelow(const char* fileid, const char* folderid, std::string* child) {
  IZVMetadataFile* cur = NULL;
  // A pending file whose record can no longer be fetched counts as not below, so its event stays
  // in the list.
  if (m_vfs->getFileByID(NULL, fileid, 0, &cur) != BRERR_NONE) return false;
  bool below = false;
  for (int depth = 0; depth < kMaxClimb && !below; depth++) {
    const char* id = cur->getID();
    const char* pid = cur->getParentID();
    if (id == NULL || strcmp(id, "0") == 0 || pid == NULL) break;
    if (strcmp(pid, folderid) == 0) {
      *child = id;
      below = true;
      break;
    }
    IZVMetadataFile* parent = NULL;
    if (m_vfs->getFileByID(NULL, pid, 0, &parent) != BRERR_NONE) break;
    // One record is held at a time. The old one is released after the look-up, because pid points
    // into it.
    cur->dnref();
    cur = parent;
  }
  cur->dnref();
  return below;
}

// The file id of an event, or an empty string when it has no URI or one that is not an IZVVQURI.
// examinePending passes over such events.
static std::string event_fileid(IQXFSEvent* e) {
  IZVURI* u = e->getFSEventURI();
  if (u == NULL) return "";
  IZVVQURI* vq = NULL;
  std::string id;
  if (u->getifc(ZVTYPE_IID_IZVVQURI, (void**)&vq) == BRERR_NONE) {
    if (vq->getFileid() != NULL) id = vq->getFileid();
    vq->dnref();
  }
  u->dnref();
  return id;
}

// Compares the new change with the pending events and keeps the list free of pairs where one event
// lies above the other. True means the caller should add the new event; false means an event above
// it covers it already.
bool QXFSEventerVFS::examinePending(IZVVQURI* uri, IZVMetadataFile* f,
                                    const std::vector<IZVMetadataFile*>& ancestors) {
  __brlog(kDomain, kDetail, "[%p]COALESCE: Doing the hard work...\n", (void*)this);
  const char* fid = uri->getFileid();
  // i moves on just when the entry stays; after an erase the next event has slid into the same
  // place.
  for (size_t i = 0; i < m_pending.size();) {
    IQXFSEvent* p = m_pending[i];
    __brlog(kDomain, kDetail, "[%p]COALESCE: Examining pending event: %p [%s]\n", (void*)this, (void*)p,
            event_fileid(p).c_str());
    std::string pid = event_fileid(p);
    if (pid.empty()) {
      i++;
      continue;
    }
    if (pid == fid) {
      __brlog(kDomain, kDetail, "[%p]COALESCE: Existing event for this file, removing old event: %s\n", (void*)this,
              pid.c_str());
      m_pending.erase(m_pending.begin() + (long)i);
      p->dnref();
      // No further search is needed: when the old event was added its children were removed, and
      // later ones were folded into it. The caller puts the new event at the end.
      return true;
    }
    // The ancestors include the watched folder, so an event for that folder put back after a busy
    // sink absorbs later changes as well.
    for (IZVMetadataFile* a : ancestors) {
      if (a->getID() != NULL && pid == a->getID()) {
        __brlog(kDomain, kDetail, "[%p]COALESCE: Existing event for parent of this file, discarding new event: %s\n",
                (void*)this, pid.c_str());
        m_pending.erase(m_pending.begin() + (long)i);
        // The covering event moves to the end, as the latest change. With 5, 9 pending and a
        // change inside folder 5, the list becomes 9, 5.
        m_pending.push_back(p);
        return false;
      }
    }
    std::string child;
    // isBelow looks up records on the way up, so it is tried for files of type 1 alone. With 12
    // and 14 pending, both inside folder 5, a change of 5 removes both and leaves room for the one
    // event for 5.
    if (f->getFileType() == 1 && isBelow(pid.c_str(), fid, &child)) {
      __brlog(kDomain, kDetail, "[%p]COALESCE: Existing event for child of this file, removing old event: %s\n",
              (void*)this, child.c_str());
      m_pending.erase(m_pending.begin() + (long)i);
      p->dnref();
      continue;
    }
    i++;
  }
  return true;
}

void QXFSEventerVFS::addEvent(IZVVQURI* uri, IZVMetadataFile* f) {
  if ((int)m_pending.size() >= kMaxPending) {
    __brlog(kDomain, kDetail, "[%p]COALESCE: Too many events: %d! Just eventing root\n", (void*)this,
            (int)m_pending.size());
    m_eventroot = 1;
    return;
  }
  __brlog(kDomain, kDetail, "[%p]COALESCE: Adding new event after coalescence: %s\n", (void*)this, uri->getFileid());
  m_pending.push_back(new QXFSEvent(0, uri, f->getFileType() == 1));
}

// Folds one changed file into m_pending, or gives up detail when uri is NULL, as deliver does
// after a failure. uri stays the caller's.
void QXFSEventerVFS::coalesce(IZVVQURI* uri) {
  if (uri == NULL) {
    if (m_eventroot) {
      __brlog(kDomain, kDetail, "[%p]COALESCE: Nothing to coalesce, already eventing root\n", (void*)this);
    } else {
      __brlog(kDomain, kDetail, "[%p]COALESCE: Nothing to coalesce, just eventing root\n", (void*)this);
      m_eventroot = 1;
    }
  } else {
    IZVMetadataFile* f = NULL;
    // A file without a record cannot be placed in the tree, so no event comes of it and the state
    // stays as it was.
    if (m_vfs->getFileByID(NULL, uri->getFileid(), 0, &f) != BRERR_NONE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "VERIFY: cannot fetch changed file %s\n", uri->getFileid());
      return;
    }
    std::vector<IZVMetadataFile*> ancestors;
    if (!climb(f, &ancestors)) {
      __brlog(kDomain, kDetail, "[%p]COALESCE: Got event for file in unknown path: %s\n", (void*)this,
              ZVURI__text(m_uri, "?").c_str());
    } else {
      __brlog(kDomain, kDetail, "[%p]COALESCE: Hit root parent, don't care about further parents!\n", (void*)this);
      const char* rootid = watched()->getFileid();
      if (m_eventroot) {
        __brlog(kDomain, kDetail, "[%p]COALESCE: Nothing to coalesce, already eventing root\n", (void*)this);
      } else {
        __brlog(kDomain, kDetail, "[%p]COALESCE: Coalescing for: %s\n", (void*)this, uri->getFileid());
        if (rootid != NULL && strcmp(uri->getFileid(), rootid) == 0) {
          __brlog(kDomain, kDetail, "[%p]COALESCE: Ultimate coalescence, got a root event\n", (void*)this);
          m_eventroot = 1;
        } else {
          bool add = true;
          if (m_pending.empty())
            __brlog(kDomain, kDetail, "[%p]COALESCE: Nothing to coalesce, no events yet\n", (void*)this);
          else
            add = examinePending(uri, f, ancestors);
          if (add) addEvent(uri, f);
        }
      }
    }
    for (IZVMetadataFile* a : ancestors) a->dnref();
    f->dnref();
  }
  // One event for the watched folder covers whatever was listed, so the list and its references
  // go.
  if (m_eventroot) dropPending();
}

// Hands the waiting events, with their references, to the caller and leaves both the list and the
// flag clear. An empty result means there is nothing to deliver.
std::vector<IQXFSEvent*> QXFSEventerVFS::prepareDelivery() {
  std::vector<IQXFSEvent*> out;
  if (!m_eventroot) {
    out.swap(m_pending);
    return out;
  }
  m_eventroot = 0;
  IZVMetadataFile* root = NULL;
  if (m_vfs->getFileByID(NULL, watched()->getFileid(), 0, &root) == BRERR_NONE) {
    out.push_back(new QXFSEvent(0, m_uri, root->getFileType() == 1));
    root->dnref();
  }
  return out;
}

// events keeps its references until the outcome is known, and each of the three branches either
// releases them or moves them back. seen is the tick read when the delivery was chosen, start the
// time of the pass.
void QXFSEventerVFS::deliver(std::vector<IQXFSEvent*>& events, int64_t seen, int64_t start) {
  brlist_s* list = NULL;
  BRASSERT_METHOD(brlist__new(&list) == BRERR_NONE);
  brerror_t r = BRERR_NONE;
  for (size_t i = 0; i < events.size() && r == BRERR_NONE; i++) r = brlist__append(list, events[i]);
  // A list that lost an event must not reach the sinks: the root event below
  // covers everything instead.
  if (r == BRERR_NONE) {
    ZVListIterator* it = new ZVListIterator(list, ZVTYPE_IID_IQXFSEVENT, ZVLISTITER_COPYLIST, NULL);
    r = notifyFSEventSinks(it);
    it->dnref();
  }
  brlist__destroy(list);
  if (r == BRERR_NONE) {
    brmutex__lock(m_mutex);
    // A change that arrived during the delivery keeps its own window.
    if (m_tick == seen) m_tick = 0;
    brmutex__unlock(m_mutex);
    for (IQXFSEvent* e : events) e->dnref();
  } else if (r == BRERR_INPROGRESS) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%p]Sink wasn't ready for events, keeping them for another %dms...\n",
            (void*)this, QXFSEV_QUIET_MS);
    // The references move back along with the pointers, so nothing is released here. They go to
    // the front because they are older than what later passes add.
    m_pending.insert(m_pending.begin(), events.begin(), events.end());
    brmutex__lock(m_mutex);
    // Restarts the quiet time, or the next pass would try the busy sink again at once. With start
    // at 100000 and 30000 ms of quiet, the next attempt comes in a pass that starts after 130000,
    // unless newer changes push it further.
    if (m_tick < start) m_tick = start;
    brmutex__unlock(m_mutex);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%p]Sink failed to consume events, must event the root\n", (void*)this);
    for (IQXFSEvent* e : events) e->dnref();
    // The events are gone, so the watched folder is reported in their place by a later pass.
    coalesce(NULL);
    brmutex__lock(m_mutex);
    if (m_tick < start) m_tick = start;
    brmutex__unlock(m_mutex);
  }
  events.clear();
}

void registry_init() {
  g_regmutex = brmutex__make("qxfseventervfs:registry");
  g_registry = new std::vector<QXFSEventerVFS*>();
}

void* fsevent_main(void*) {
  for (;;) brthread__sleep((unsigned)QXFSEventerVFS__runPass());
  return NULL;
}

// Adds ev (with a reference) and starts "FSEVENT" with the first one, unless
// tests drive the passes.
void registry_add(QXFSEventerVFS* ev) {
  // Guarded by g_regmutex. It stays false when the thread cannot be started, so the next eventer
  // tries again.
  static bool started = false;
  brmutex__lock(g_regmutex);
  if (!started && g_ticks == NULL) {
    brthread_s* t = NULL;
    // Started with the mutex held: the thread's first pass waits for it and then finds ev in the
    // registry.
    if (brthread__new(&t, fsevent_main, NULL, "FSEVENT") == BRERR_NONE) {
      // The thread runs for the process: a record left attached only
      // stays allocated.
      const brerror_t rc = brthread__detach(t);
      if (rc != BRERR_NONE)
        __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Cannot detach FSEVENT: %d (%s)\n", (int)rc, brerror_tostring(rc));
      started = true;
    } else {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Cannot start FSEVENT\n");
    }
  }
  ev->upref();
  g_registry->push_back(ev);
  brmutex__unlock(g_regmutex);
}

}  // namespace

void QXFSEventerVFS__setTickSource(brem_ticks_t ticks, void* ctx) {
  g_ticks = ticks;
  g_tickctx = ctx;
}

// Works in three steps: coalesce what arrived, choose the eventers that have been quiet, then call
// their sinks. Choosing first fixes the tick that goes with each set of events.
int QXFSEventerVFS__runPass(void) {
  pthread_once(&g_regonce, registry_init);
  // Taken once for the whole pass. A change that arrives while the pass runs is stamped later than
  // this, so its eventer does not count as quiet and waits for a later pass.
  int64_t start = now_tick();
  brmutex__lock(g_regmutex);
  std::vector<QXFSEventerVFS*> evs(*g_registry);
  // The references keep the eventers alive after the unlock, so look-ups and sinks run without the
  // registry's mutex and new eventers can be added meanwhile.
  for (QXFSEventerVFS* e : evs) e->upref();
  brmutex__unlock(g_regmutex);

  for (QXFSEventerVFS* e : evs) {
    if (e->tick() <= 0) continue;
    std::map<std::string, IZVVQURI*> uris = e->takeURIs();
    if (uris.empty()) continue;
    __brlog(kDomain, kDetail, "[%p]COALESCE: Coalescing %d pending VFS event URIs...\n", (void*)e, (int)uris.size());
    for (auto& kv : uris) {
      e->coalesce(kv.second);
      kv.second->dnref();
    }
  }

  int sleep = 1000;
  struct Delivery {
    QXFSEventerVFS* ev;
    std::vector<IQXFSEvent*> events;
    int64_t seen;
  };
  std::vector<Delivery> deliveries;
  for (QXFSEventerVFS* e : evs) {
    int64_t t = e->tick();
    if (t <= 0) continue;
    // The quiet time must be exceeded, not just reached. With a last change at 10000 and 30000 ms
    // of quiet, a pass at 40000 still waits and one at 40001 delivers.
    if (start - t <= QXFSEV_QUIET_MS) {
      if (start - t + 200 < sleep) sleep = (int)(start - t + 200);
      continue;
    }
    std::vector<IQXFSEvent*> events = e->prepareDelivery();
    if (events.empty()) continue;
    // A second reference, since the one from the copied registry is released before the sinks are
    // called.
    e->upref();
    deliveries.push_back({e, std::move(events), t});
  }
  // May be the last outside reference and start a teardown, which locks the registry; it must
  // therefore stay outside that mutex.
  for (QXFSEventerVFS* e : evs) e->dnref();

  for (Delivery& d : deliveries) {
    d.ev->deliver(d.events, d.seen, start);
    d.ev->dnref();
  }
  return sleep;
}

// Fails before an eventer exists or not at all: once the VFS is found, the result is BRERR_NONE
// even when listening fails.
brerror_t QXFSEventerVFS__new(IQXFSEventer** out, IZVVQURI* uri, unsigned flags) {
  IZVSVCMultiplex* mux = NULL;
  brerror_t r = ZVSVCMultiplex__getInstance(&mux);
  if (r != BRERR_NONE) return r;
  IZVVFSManager* mgr = NULL;
  r = mux->getifc(ZVTYPE_IID_IZVVFSMANAGER, (void**)&mgr);
  IZVVFS* vfs = NULL;
  if (r == BRERR_NONE) {
    r = mgr->getVFS(&vfs, NULL, uri->getDeviceid(), uri->getServiceid());
    mgr->dnref();
  }
  mux->dnref();
  if (r != BRERR_NONE) return r;
  QXFSEventerVFS* ev = new QXFSEventerVFS(uri, flags, vfs);
  // The constructor took its own reference, so the one from getVFS can go.
  vfs->dnref();
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%p]New FS listener: '%s'\n", (void*)ev, ZVURI__text(uri, "?").c_str());
  pthread_once(&g_regonce, registry_init);
  // Comes before listen, because dnref counts on the registry's reference being there, and a
  // source may take and drop references as soon as it knows the listener.
  registry_add(ev);
  // A VFS without change events (BRERR_UNSUPPORTED) is simply not watched;
  // one whose events it offers but cannot hand out is not watched either,
  // which the log must say, or the source's changes go unseen unexplained.
  const brerror_t heard = ev->listen();
  if (heard != BRERR_NONE && heard != BRERR_UNSUPPORTED)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%p]Changes of '%s' not heard: %d (%s)\n", (void*)ev,
            ZVURI__text(uri, "?").c_str(), (int)heard, brerror_tostring(heard));
  *out = ev;
  return BRERR_NONE;
}
