/*
 * Keeps one ZVEventManager behind a global pointer and routes posts to registered sinks. Each
 * public operation on a sink or post borrows the manager with acquire_manager() and releases it
 * afterwards, so it outlives a shutdown running alongside. Unless flagged as queued, a post first
 * calls matching immediate sinks on the caller's thread; if recipients remain, it travels as a
 * PostRecord through the message queue to threadMain(), where deliver() calls them. g_lock covers
 * the global pointer, the manager's mutex covers both sink lists and m_queue, and notifyEvent runs
 * with neither held.
 */
#include "zvevent.h"

#include <pthread.h>
#include <string.h>

#include <new>

#include "brlist.h"
#include "brlog.h"
#include "brmsgqueue.h"
#include "brthread.h"
#include "zvdump.h"

ZVStrStatic kZVEventDomainCorePropertyChanged("core.property.changed");
ZVStrStatic kZVEventDomainZVAgentSettingsReset("zvagent.settings.reset");

namespace {

const char kLogDomain[] = "ZVEVT";
const brlog_severity_e kTraceSeverity = 18;

const uint64_t kMsgPost = 1;
const uint64_t kMsgStop = 2;

const char* text_of(IZVStr* s) {
  const char* t = s ? s->getString() : NULL;
  return t ? t : "";
}

// One registration.  It carries its own list link, so registering cannot
// fail halfway between the record and the list.
class ZVEMSink {
 public:
  // Starts with one reference, which passes to the list on a successful append. The domain may be
  // NULL, meaning every domain; the sink may not, and ZVEvent__addSink checks that beforehand.
  ZVEMSink(IZVStr* domain, IZVEventSink* sink, unsigned flags)
      : m_refcount(1), m_domain(domain), m_sink(sink), m_flags(flags) {
    if (m_domain) m_domain->upref();
    m_sink->upref();
    memset(&m_link, 0, sizeof(m_link));
  }

  void retain() { brthread__atomicinc(&m_refcount); }
  // The last holder (the list, or a delivery still calling the sink after a
  // shutdown emptied the list) frees the record.
  void release() {
    if (brthread__atomicdec(&m_refcount) != 0) return;
    if (m_domain) m_domain->dnref();
    m_sink->dnref();
    delete this;
  }

  // Matches a prefix that ends at a dot. For a sink on "core.property" (13 characters),
  // "core.property.changed" has '.' at index 13 and is accepted, while "core.propertyx" has 'x'
  // there and is refused. Two pointers to the same object match without comparing text.
  bool acceptsDomain(IZVStr* posted) const {
    if (posted == NULL) return false;
    if (m_domain == NULL || m_domain == posted) return true;
    const char* s = m_domain->getString();
    const char* p = posted->getString();
    if (s == NULL || p == NULL) return false;
    const size_t slen = strlen(s);
    const size_t plen = strlen(p);
    if (plen < slen || memcmp(p, s, slen) != 0) return false;
    return plen == slen || p[slen] == '.';
  }

  IZVEventSink* sink() const { return m_sink; }
  bool isImmediate() const { return (m_flags & ZVEVENT_SINK_IMMEDIATE) != 0; }
  brlist__node_s* link() { return &m_link; }

 private:
  // Private, so a record can be destroyed only through release().
  ~ZVEMSink() {}

  int m_refcount;
  IZVStr* m_domain;
  IZVEventSink* m_sink;
  unsigned m_flags;
  brlist__node_s m_link;
};

// Hands the list the node inside the record instead of allocating one. A record therefore fits in
// only one such list at a time.
brlist__node_s* embedded_alloc(const brlist__node_allocator_s*, void* data) {
  brlist__node_s* node = static_cast<ZVEMSink*>(data)->link();
  node->data = data;
  return node;
}
void embedded_dealloc(const brlist__node_allocator_s*, brlist__node_s*) {}
const brlist__node_allocator_s kEmbeddedAllocator = {embedded_alloc, embedded_dealloc, {NULL, NULL}};

struct PostRecord {
  unsigned flags;
  IZVStr* domain;
  IZVObj* value;
  IZVObj* value2;
};

// References are taken only after the allocation succeeded, so a NULL return leaves nothing to
// undo.
PostRecord* new_post(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2) {
  PostRecord* rec = new (std::nothrow) PostRecord{flags, domain, value, value2};
  if (rec == NULL) return NULL;
  domain->upref();
  if (value) value->upref();
  if (value2) value2->upref();
  return rec;
}

void free_post(PostRecord* rec) {
  rec->domain->dnref();
  if (rec->value) rec->value->dnref();
  if (rec->value2) rec->value2->dnref();
  delete rec;
}

void log_post(const char* headline, IZVStr* domain, IZVObj* value) {
  __brlog(kLogDomain, kTraceSeverity, "%s", headline);
  __brlog(kLogDomain, kTraceSeverity, ">>> EVENT-POST     domain: %s\n", text_of(domain));
  if (value == NULL) return;
  __brlog(kLogDomain, kTraceSeverity, ">>> EVENT-POST     value: \n");
  IZVObj__log(kLogDomain, kTraceSeverity, value);
}

class ZVEventManager {
 public:
  static ZVEventManager* create();

  // A post or registration holds the manager for its duration, so a shutdown
  // on another thread never frees the lock or the lists under it.
  void retain() { brthread__atomicinc(&m_holders); }
  void release() {
    if (brthread__atomicdec(&m_holders) == 0) delete this;
  }

  BR_MUST_CHECK brerror_t addSink(IZVStr* domain, IZVEventSink* sink, unsigned flags);
  BR_MUST_CHECK brerror_t post(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2);
  void stop();

 private:
  ZVEventManager()
      : m_mutex(NULL),
        m_queue(NULL),
        m_thread(NULL),
        m_inbox(NULL),
        m_immediate(NULL),
        m_queued(NULL),
        m_holders(1) {}
  ~ZVEventManager();

  static void* threadMain(void* arg);
  void deliver(PostRecord* rec);
  void postToList(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2, brlist_s* list);
  int countMatches(brlist_s* list, IZVStr* domain);
  static void releaseAll(brlist_s* list);

  brmutex_s* m_mutex;
  brmsgqueue_s* m_queue;
  brthread_s* m_thread;
  // The thread's own view of the queue, fixed before it starts: stop() takes
  // m_queue away under the lock, possibly before the thread first runs.
  brmsgqueue_s* m_inbox;
  brlist_s* m_immediate;
  brlist_s* m_queued;
  int m_holders;
};

// Makes the lock, queue and lists before the thread, because threadMain() may use them as soon as
// it runs. On failure the destructor clears whatever exists so far.
ZVEventManager* ZVEventManager::create() {
  ZVEventManager* m = new (std::nothrow) ZVEventManager();
  if (m == NULL) return NULL;
  if (brmutex__new_named(&m->m_mutex, "zvevent:queue, lists") != BRERR_NONE ||
      brmsgqueue__new(&m->m_queue, ZVEVENT_QUEUE_SIZE) != 0 ||
      brlist__newex(&m->m_immediate, &kEmbeddedAllocator) != 0 ||
      brlist__newex(&m->m_queued, &kEmbeddedAllocator) != 0) {
    delete m;
    return NULL;
  }
  m->m_inbox = m->m_queue;
  if (brthread__new(&m->m_thread, &ZVEventManager::threadMain, m, "EVT") != 0) {
    delete m;
    return NULL;
  }
  return m;
}

ZVEventManager::~ZVEventManager() {
  // Registrations that raced with the shutdown land here.
  if (m_immediate) releaseAll(m_immediate);
  if (m_queued) releaseAll(m_queued);
  if (m_immediate) brlist__destroy(m_immediate);
  if (m_queued) brlist__destroy(m_queued);
  // Still set only when create() failed, since stop() destroys the queue itself. m_inbox names the
  // same queue and must not be destroyed as well.
  if (m_queue) brmsgqueue__destroy(m_queue);
  if (m_mutex) brmutex__destroy(m_mutex);
}

// A release may free the node along with its record, so next is read first and the list is emptied
// by hand instead of through its nodes. The caller holds the lock, or is the destructor with no
// other holder left.
void ZVEventManager::releaseAll(brlist_s* list) {
  brlist__node_s* node = list->first;
  while (node != NULL) {
    brlist__node_s* next = node->next;
    static_cast<ZVEMSink*>(node->data)->release();
    node = next;
  }
  list->first = list->last = NULL;
  list->count = 0;
}

brerror_t ZVEventManager::addSink(IZVStr* domain, IZVEventSink* sink, unsigned flags) {
  ZVEMSink* rec = new (std::nothrow) ZVEMSink(domain, sink, flags);
  if (rec == NULL) return BRERR_NOMEM;
  brmutex__lock(m_mutex);
  const brerror_t rc = brlist__append(rec->isImmediate() ? m_immediate : m_queued, rec);
  brmutex__unlock(m_mutex);
  // Without a node the sink is not registered: say so instead of success.
  if (rc != BRERR_NONE) rec->release();
  return rc != BRERR_NONE ? BRERR_NOMEM : BRERR_NONE;
}

int ZVEventManager::countMatches(brlist_s* list, IZVStr* domain) {
  int n = 0;
  for (brlist__node_s* node = list->first; node != NULL; node = node->next)
    if (static_cast<ZVEMSink*>(node->data)->acceptsDomain(domain)) ++n;
  return n;
}

brerror_t ZVEventManager::post(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2) {
  // postToList finds an empty immediate list under the lock and calls nobody.
  if (!(flags & ZVEVENT_POST_QUEUED)) postToList(flags, domain, value, value2, m_immediate);

  // The count, the check of m_queue and the put share one lock, so stop() cannot take the queue
  // away in between.
  brmutex__lock(m_mutex);
  int recipients = countMatches(m_queued, domain);
  if (flags & ZVEVENT_POST_QUEUED) recipients += countMatches(m_immediate, domain);
  // After a shutdown took the queue away the lists are empty as well.
  if (recipients == 0 || m_queue == NULL) {
    brmutex__unlock(m_mutex);
    log_post(">>> EVENT-POST Ignoring (no recipients)...\n", domain, value);
    return BRERR_NONE;
  }
  PostRecord* rec = new_post(flags, domain, value, value2);
  brerror_t rc = rec ? brmsgqueue__put(m_queue, kMsgPost, rec, 0) : BRERR_NOMEM;
  brmutex__unlock(m_mutex);
  // rec is NULL when memory ran out; only a refused put leaves a record to free, and only that is
  // logged as an overflow.
  if (rc != BRERR_NONE && rec != NULL) {
    __brlog("ZVEVENT", BRLOG_SEVERITY_WARNING, "--- EVENT QUEUE OVERFLOW! ---\n");
    free_post(rec);
  }
  return rc;
}

void ZVEventManager::postToList(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2,
                                brlist_s* list) {
  // Sinks are called without the lock (a sink may post or register), so the
  // matching records are pinned in a private list first.
  brlist_s picked = {NULL, NULL, 0, brlist__getDefaultAllocator()};
  brmutex__lock(m_mutex);
  for (brlist__node_s* node = list->first; node != NULL; node = node->next) {
    ZVEMSink* reg = static_cast<ZVEMSink*>(node->data);
    if (!reg->acceptsDomain(domain)) continue;
    if (brlist__append(&picked, reg) != BRERR_NONE) continue;
    // Retained only after the append, so each record in the private list carries exactly one extra
    // reference for the loop below to release.
    reg->retain();
  }
  brmutex__unlock(m_mutex);
  for (brlist__node_s* node = picked.first; node != NULL; node = node->next) {
    ZVEMSink* reg = static_cast<ZVEMSink*>(node->data);
    brerror__discard(reg->sink()->notifyEvent(flags, domain, value, value2));  // not looked at by contract
    reg->release();
  }
  brlist__removeall(&picked);
}

// Looks the sinks up again at delivery time: one registered after the post but before this point
// is called too, and once stop() has emptied the lists nobody is. Takes over the record and frees
// it.
void ZVEventManager::deliver(PostRecord* rec) {
  log_post(">>> EVENT-POST MESSAGE...\n", rec->domain, rec->value);
  if (rec->flags & ZVEVENT_POST_QUEUED)
    postToList(rec->flags, rec->domain, rec->value, rec->value2, m_immediate);
  postToList(rec->flags, rec->domain, rec->value, rec->value2, m_queued);
  free_post(rec);
}

// Runs until the stop message arrives; posts taken out before it are freed by deliver(). The
// thread needs no reference on the manager, because stop() joins it before ZVEvent__shutdown()
// gives up its own.
void* ZVEventManager::threadMain(void* arg) {
  ZVEventManager* self = static_cast<ZVEventManager*>(arg);
  brmsgqueue_s* queue = self->m_inbox;
  __brlog(kLogDomain, BRLOG_SEVERITY_INFO, ">>> Entering thread\n");
  for (;;) {
    uint64_t id = 0;
    void* data = NULL;
    if (brmsgqueue__get(queue, &id, &data, -1) != BRERR_NONE) continue;
    if (id == kMsgStop) break;
    if (id != kMsgPost) continue;
    self->deliver(static_cast<PostRecord*>(data));
  }
  __brlog(kLogDomain, BRLOG_SEVERITY_INFO, "<<< Leaving thread\n");
  return NULL;
}

// Runs once per manager, since ZVEvent__shutdown() hands each one to a single caller. Moving queue
// and thread into locals and clearing the members under the lock makes a later post() find no
// queue and return without queuing.
void ZVEventManager::stop() {
  brmutex__lock(m_mutex);
  brmsgqueue_s* queue = m_queue;
  brthread_s* thread = m_thread;
  m_queue = NULL;
  m_thread = NULL;
  releaseAll(m_immediate);
  releaseAll(m_queued);
  brmutex__unlock(m_mutex);

  __brlog(kLogDomain, BRLOG_SEVERITY_INFO, ">>> Telling thread to shutdown...\n");
  brerror_t rc = brmsgqueue__put(queue, kMsgStop, NULL, 1);
  if (rc != BRERR_NONE)
    __brlog(kLogDomain, BRLOG_SEVERITY_ERROR, "Stop message refused: %d (%s)\n", rc, brerror_tostring(rc));
  __brlog(kLogDomain, BRLOG_SEVERITY_INFO, ">>> Waiting for thread to shutdown...\n");
  rc = brthread__join(thread);
  if (rc != BRERR_NONE)
    __brlog(kLogDomain, BRLOG_SEVERITY_ERROR, "Joining the bus thread failed: %d (%s)\n", rc, brerror_tostring(rc));
  __brlog(kLogDomain, BRLOG_SEVERITY_INFO, ">>> Thread fully shutdown\n");
  brmsgqueue__destroy(queue);
}

// Guards the singleton pointer and the holders' first reference.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ZVEventManager* g_manager = NULL;

// The reference is taken under g_lock; otherwise a shutdown could drop the last one between
// reading the pointer and retaining it. NULL means there is no bus.
ZVEventManager* acquire_manager() {
  pthread_mutex_lock(&g_lock);
  ZVEventManager* m = g_manager;
  if (m) m->retain();
  pthread_mutex_unlock(&g_lock);
  return m;
}

}  // namespace

brerror_t ZVEvent__initialize(void) {
  pthread_mutex_lock(&g_lock);
  brerror_t rc = BRERR_NONE;
  if (g_manager == NULL) {
    g_manager = ZVEventManager::create();
    if (g_manager == NULL) rc = BRERR_UNSPECIFIED;
  }
  pthread_mutex_unlock(&g_lock);
  return rc;
}

brerror_t ZVEvent__shutdown(void) {
  pthread_mutex_lock(&g_lock);
  ZVEventManager* m = g_manager;
  // Of two shutdowns at once only one finds the pointer; the other gets BRERR_BADSTATE. stop()
  // runs after g_lock is given up, because a sink on the bus thread may post, and would block in
  // acquire_manager() while stop() waits for that thread.
  g_manager = NULL;
  pthread_mutex_unlock(&g_lock);
  if (m == NULL) return BRERR_BADSTATE;
  m->stop();
  // Drops the creator's reference; the manager is deleted here or by the last call still holding
  // it.
  m->release();
  return BRERR_NONE;
}

brerror_t ZVEvent__addSink(IZVStr* domain, IZVEventSink* sink, unsigned flags) {
  ZVEventManager* m = acquire_manager();
  if (m == NULL) return BRERR_BADSTATE;
  // The bus is checked before the argument, so a NULL sink without a bus yields BRERR_BADSTATE.
  if (!BRVERIFY(sink != NULL)) {
    m->release();
    return BRERR_INVAL;
  }
  const brerror_t rc = m->addSink(domain, sink, flags);
  m->release();
  return rc;
}

brerror_t ZVEvent__addSink(IZVEventSink* sink, unsigned flags) { return ZVEvent__addSink(NULL, sink, flags); }

// Borrows the manager only to tell a running bus from an absent one.
BR_MUST_CHECK static brerror_t remove_not_supported(void) {
  ZVEventManager* m = acquire_manager();
  if (m == NULL) return BRERR_BADSTATE;
  m->release();
  return BRERR_NOENT;
}

brerror_t ZVEvent__removeSink(IZVStr*, IZVEventSink*) { return remove_not_supported(); }

brerror_t ZVEvent__removeSink(IZVEventSink*) { return remove_not_supported(); }

brerror_t ZVEvent__post(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2) {
  ZVEventManager* m = acquire_manager();
  if (m == NULL) return BRERR_BADSTATE;
  if (!BRVERIFY(domain != NULL)) {
    m->release();
    return BRERR_INVAL;
  }
  const brerror_t rc = m->post(flags, domain, value, value2);
  m->release();
  return rc;
}
