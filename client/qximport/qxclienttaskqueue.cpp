// qxclienttaskqueue: task queue, its worker and the saved documents.
#include "qxclienttaskqueue.h"

#include "qxclientautoimporttask.h"
#include "qxclientimporttask.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "brlog.h"
#include "brstr.h"
#include "brutil.h"
#include "bruuid.h"
#include "qxexport.h"
#include "zvaccesstoken.h"
#include "zvjson.h"
#include "zvmemstream.h"
#include "zvrpcserialize.h"
#include "zvurl.h"

namespace {

const char kDom[] = "TASKQ";
const uint64_t kMsgExit = 0;
const uint64_t kMsgRun = 1;
// The preference naming the account the saved documents belong to.
const char kUserIdKey[] = "ui.user-id";

QXClientTaskQueueHooks_s g_hooks = {NULL, NULL};

// A copy of the session's token leaves nothing of it in freed memory.
void freeToken(char* token) {
  if (token) brutil_wipe(token, strlen(token));
  free(token);
}

// List nodes hold tasks and references as their IZVObj, so that the lists
// can be copied into iterators.
IZVObj* taskObj(QXClientTask* t) { return static_cast<IQXClientTaskMutable*>(t); }
QXClientTask* nodeTask(brlist__node_s* n) {
  return static_cast<QXClientTask*>(static_cast<IQXClientTaskMutable*>(static_cast<IZVObj*>(n->data)));
}
IZVObj* refObj(QXClientTaskReference* r) { return static_cast<IQXClientTaskReferenceMutable*>(r); }
QXClientTaskReference* nodeRef(brlist__node_s* n) {
  return static_cast<QXClientTaskReference*>(static_cast<IQXClientTaskReferenceMutable*>(static_cast<IZVObj*>(n->data)));
}

QXClientTaskReference* asReference(IQXClientTaskReference* ref, brerror_t* rc) {
  void* p = NULL;
  *rc = ref ? ref->getifc(ZVTYPE_IID_QXCLIENTTASKREFERENCE, &p) : BRERR_INVAL;
  return *rc == BRERR_NONE ? static_cast<QXClientTaskReference*>(p) : NULL;
}

QXClientTask* asTask(IZVObj* obj) {
  void* p = NULL;
  if (obj == NULL || obj->getifc(ZVTYPE_IID_QXCLIENTTASK, &p) != BRERR_NONE) return NULL;
  return static_cast<QXClientTask*>(p);
}

std::string freshId() {
  char id[40];
  if (bruuid_generate_randomstr(NULL, id, sizeof id, 1) < 0) return "";
  return id;
}

// One JSON string with the standard escapes (the RPC writer's rules).
void appendJSONString(std::string* out, const char* text) {
  brerror__discard(ZVRPCServer__appendJSONString(out, text ? text : "", -1));  // appends in memory: always 0
}

// A member whose key is written as it stands: every key is a fixed name.
template <size_t N>
void appendMember(std::string* out, const char (&quotedKeyColon)[N], const char* value) {
  out->append(quotedKeyColon, N - 1);
  appendJSONString(out, value);
}

// A number written as a string member, in decimal (digits need no escape).
template <size_t N>
void appendNumberMember(std::string* out, const char (&quotedKeyColon)[N], long long value) {
  char num[24];
  const std::to_chars_result r = std::to_chars(num, num + sizeof num, value);
  out->append(quotedKeyColon, N - 1);
  out->push_back('"');
  out->append(num, (size_t)(r.ptr - num));
  out->push_back('"');
}

// The text of one URI: most print into the buffer, longer ones go to the
// string, so a writer makes no string object per location.
struct URIText {
  char small[256];
  std::string big;
  const char* text = NULL;
  size_t len = 0;
};

// Fills t with the text of uri; false (t unchanged) when it has none.
bool uriText(IZVURI* uri, URIText* t) {
  void* p = NULL;
  if (uri && uri->getifc(ZVTYPE_IID_IZVURL, &p) == BRERR_NONE) {
    IZVURL* url = static_cast<IZVURL*>(p);
    const int n = url->toString(t->small, (int)sizeof t->small);
    t->text = t->small;
    if ((size_t)n >= sizeof t->small) {
      t->big.resize((size_t)n);
      url->toString(&t->big[0], n + 1);
      t->text = t->big.data();
    }
    t->len = (size_t)n;
    url->dnref();
    return true;
  }
  IZVStr* s = uri ? uri->toString() : NULL;
  const bool ok = s && s->getString();
  if (ok) {
    t->big.assign(s->getString());
    t->text = t->big.data();
    t->len = t->big.size();
  }
  if (s) s->dnref();
  return ok;
}

// Calls fn with each URI of ref, borrowed, in order; own is ref's own
// object when it is one of ours (read without copying the list), else NULL.
template <class Fn>
void eachURI(IQXClientTaskReference* ref, QXClientTaskReference* own, Fn fn) {
  if (own) {
    own->forEachURI(fn);
    return;
  }
  IZVIter* uris = NULL;
  if (ref->iterateReferenceURIs(&uris) != BRERR_NONE) return;
  zvtype_t t = ZVTYPE_IID_IZVURI;
  void* v = NULL;
  while (uris->getNext(&t, &v) == BRERR_NONE) {
    if (v) {
      fn(static_cast<IZVURI*>(v));
      static_cast<IZVURI*>(v)->dnref();
    }
    t = ZVTYPE_IID_IZVURI;
  }
  uris->dnref();
}

// The whole text of a preference, however long; false when absent.
bool readDocument(ZVProperties* props, const char* key, std::vector<char>* buf) {
  ZVProperties* store = props;
  if (store == NULL && ZVProperties__getInstance(&store) != BRERR_NONE) return false;
  if (store == props) store->upref();
  brerror_t need = store->getProperty(key, NULL, 0);
  bool ok = false;
  if (need > 0) {
    buf->assign((size_t)need + 1, 0);
    brerror_t n = store->getProperty(key, buf->data(), (unsigned)buf->size());
    if (n > 0) {
      buf->resize((size_t)n);
      ok = true;
    }
  }
  store->dnref();
  return ok;
}

// The list at key of a parsed document, with a new reference.
IZVIter* listAt(IZVMap* map, const char* key) {
  zvtype_t t = ZVTYPE_IID_IZVITER;
  void* v = NULL;
  if (map == NULL || map->getAtKey(key, &t, &v) != BRERR_NONE) return NULL;
  return static_cast<IZVIter*>(v);
}

IZVMap* mapAt(IZVMap* map, const char* key) {
  zvtype_t t = ZVTYPE_IID_IZVMAP;
  void* v = NULL;
  if (map == NULL || map->getAtKey(key, &t, &v) != BRERR_NONE) return NULL;
  return static_cast<IZVMap*>(v);
}

// Calls fn with every map element of list, then releases the list.
template <class Fn>
void eachMap(IZVIter* list, Fn fn) {
  if (list == NULL) return;
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  while (list->getNext(&t, &v) == BRERR_NONE) {
    void* m = NULL;
    if (!zvtype__isplain(t) && v) {
      IZVObj* o = ZVRPCSerialize__asObj(t, v);
      if (o->getifc(ZVTYPE_IID_IZVMAP, &m) == BRERR_NONE) {
        fn(static_cast<IZVMap*>(m));
        static_cast<IZVMap*>(m)->dnref();
      }
      o->dnref();
    }
    t = ZVTYPE_OWN;
  }
  list->dnref();
}

}  // namespace

brerror_t QXClientTaskQueue__setHooks(const QXClientTaskQueueHooks_s* hooks) {
  g_hooks = hooks ? *hooks : QXClientTaskQueueHooks_s{NULL, NULL};
  return BRERR_NONE;
}

// ---- saved documents -----------------------------------------------------------------

brerror_t QXClientTaskQueue__taskRefToJSON(IQXClientTaskReference* ref, std::string* out) {
  const char* id = ref ? ref->getReferenceID() : NULL;
  if (id == NULL) return BRERR_INVAL;
  // Our own references lend their texts: no reference taken per field.
  brerror_t rc;
  QXClientTaskReference* own = asReference(ref, &rc);
  IZVStr* cls = own ? own->peekReferenceClass() : ref->getReferenceClass();
  IZVStr* name = own ? own->peekReferenceName() : ref->getReferenceName();
  out->push_back('{');
  appendMember(out, "\"taskRefID\":", id);
  if (cls) {
    out->push_back(',');
    appendMember(out, "\"taskRefClass\":", cls->getString());
  }
  if (name) {
    out->push_back(',');
    appendMember(out, "\"taskRefName\":", name->getString());
  }
  if (!own) {
    if (cls) cls->dnref();
    if (name) name->dnref();
  }
  out->append(",\"taskRefURIs\":[");
  URIText text;
  bool first = true;
  eachURI(ref, own, [&](IZVURI* u) {
    if (!uriText(u, &text)) return;
    if (!first) out->push_back(',');
    first = false;
    brerror__discard(ZVRPCServer__appendJSONString(out, text.text, (int)text.len));  // always 0
  });
  out->append("]}");
  if (own) own->dnref();
  return BRERR_NONE;
}

// A saved location the restored reference cannot keep is left out, as an
// unreadable one is; the log says which.
void logDroppedURI(brerror_t rc, const char* text) {
  if (rc != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Saved location %s not restored: %d (%s)\n", text, (int)rc,
            brerror_tostring(rc));
}

brerror_t QXClientTaskQueue__taskRefFromMap(QXClientTaskReference** out, IZVMap* map) {
  // Asked of the map itself: no reference taken per field.
  const char* id = map ? map->getStringAtKey("taskRefID") : NULL;
  const char* cls = map ? map->getStringAtKey("taskRefClass") : NULL;
  const char* name = map ? map->getStringAtKey("taskRefName") : NULL;
  ZVStrHeap* c = cls ? ZVStrHeap::newCopy(cls, strlen(cls)) : NULL;
  ZVStrHeap* n = name ? ZVStrHeap::newCopy(name, strlen(name)) : NULL;
  QXClientTaskReference* ref = QXClientTaskReference::adopting(id ? id : "", c, n, 1);
  IZVIter* uris = listAt(map, "taskRefURIs");
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  while (uris && uris->getNext(&t, &v) == BRERR_NONE) {
    const char* text = NULL;
    IZVObj* held = NULL;
    if (t == ZVTYPE_STRING) {
      text = static_cast<const char*>(v);
    } else if (!zvtype__isplain(t) && v) {
      held = ZVRPCSerialize__asObj(t, v);
      void* s = NULL;
      if (held->getifc(ZVTYPE_IID_IZVSTR, &s) == BRERR_NONE) {
        text = static_cast<IZVStr*>(s)->getString();
        static_cast<IZVStr*>(s)->dnref();  // the element keeps the text alive
      }
    }
    IZVVQURI* vq = NULL;
    IZVURL* url = NULL;
    if (text && ZVVQURI__hasPrefix(text)) {
      if (ZVVQURI__newFromString(&vq, text) == BRERR_NONE) {
        logDroppedURI(ref->appendURIUnshared(vq), text);
        vq->dnref();
      }
    } else if (text && ZVURL__newFromString(&url, text) == BRERR_NONE) {
      logDroppedURI(ref->appendURIUnshared(url), text);
      url->dnref();
    }
    if (held) held->dnref();
    t = ZVTYPE_OWN;
  }
  if (uris) uris->dnref();
  *out = ref;
  return BRERR_NONE;
}

// ---- life -------------------------------------------------------------------------------

QXClientTaskQueue::QXClientTaskQueue(unsigned flags, const QXClientTaskQueueHooks_s& hooks)
    : m_flags(flags),
      m_hooks(hooks),
      m_token(NULL),
      m_tokenChanges(0),
      m_mutex(NULL),
      m_imports(NULL),
      m_autoImports(NULL),
      m_exports(NULL),
      m_sources(NULL),
      m_messages(NULL),
      m_thread(NULL),
      m_userId(NULL),
      m_keeper(NULL) {
  m_mutex = brmutex__make("qxtaskqueue:task lists, state");
  // A failure leaves the member NULL, which QXClientTaskQueue__new refuses.
  brerror__discard(brlist__new(&m_imports));
  brerror__discard(brlist__new(&m_autoImports));
  brerror__discard(brlist__new(&m_exports));
  brerror__discard(brlist__new(&m_sources));
  brerror__discard(brmsgqueue__new_single_reader(&m_messages, QXCLIENTTASKQUEUE_CAPACITY));  // read by TQUEUE alone
  char user[256];
  if (ZVProperties__getProperty(kUserIdKey, user, sizeof user) > 0) m_userId = strdup(user);
}

brerror_t QXClientTaskQueue__new(IQXClientTaskQueue** out, unsigned flags) {
  QXClientTaskQueue* q = new QXClientTaskQueue(flags, g_hooks);
  if (!q->m_mutex || !q->m_imports || !q->m_autoImports || !q->m_exports || !q->m_sources || !q->m_messages) {
    q->dnref();
    return BRERR_NOMEM;
  }
  q->upref();  // the worker's
  brerror_t rc = brthread__new(&q->m_thread, QXClientTaskQueue::threadEntry, q, "TQUEUE");
  if (rc != BRERR_NONE) {
    q->dnref();
    q->dnref();
    return rc;
  }
  *out = q;
  return BRERR_NONE;
}

QXClientTaskQueue::~QXClientTaskQueue() {
  brerror__discard(shutdownNow());  // always 0
  for (brlist_s* l : {m_imports, m_autoImports, m_exports}) {
    if (!l) continue;
    for (brlist__node_s* n = l->first; n; n = n->next) nodeTask(n)->dnref();
    brlist__destroy(l);
  }
  if (m_sources) {
    for (brlist__node_s* n = m_sources->first; n; n = n->next) nodeRef(n)->dnref();
    brlist__destroy(m_sources);
  }
  freeToken(m_token);
  free(m_userId);
  if (m_mutex) brmutex__destroy(m_mutex);
}

void* QXClientTaskQueue::threadEntry(void* arg) {
  QXClientTaskQueue* q = static_cast<QXClientTaskQueue*>(arg);
  q->threadMain();
  q->dnref();
  return NULL;
}

void QXClientTaskQueue::threadMain() {
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Thread Starting\n");
  // Read on every message: the coarse clock costs a fraction of the fine one
  // and is close enough for a budget of seconds.
  int64_t (*ticks)(void) = m_hooks.ticks ? m_hooks.ticks : brthread__getcoarseticks;
  int64_t budget = QXCLIENTTASKQUEUE_TICK_MS;
  // The end of one pass is the start of the next: one clock read a message.
  int64_t start = ticks();
  char* token = NULL;
  unsigned tokenSeen = 0;
  copyToken(&token, &tokenSeen);
  for (;;) {
    uint64_t id = 0;
    void* data = NULL;
    brerror_t rc = brmsgqueue__get(m_messages, &id, &data, (int)budget);
    if (rc == BRERR_NONE && id == kMsgExit) {
      __brlog(kDom, BRLOG_SEVERITY_INFO, "Thread Exiting\n");
      freeToken(token);
      return;
    }
    if (rc == BRERR_NONE && id == kMsgRun) {
      QXClientTask* task = static_cast<QXClientTask*>(data);
      // The worker's own copy stays valid for the whole run, whatever the
      // session does meanwhile.
      refreshToken(&token, &tokenSeen);
      task->noteQueuedRun(-1);
      task->runTask(token);
      importRunEnded(task);
      task->dnref();
    }
    const int64_t now = ticks();
    const int64_t spent = now - start;
    start = now;
    if (spent >= budget) {
      pingTasks();
      budget = QXCLIENTTASKQUEUE_TICK_MS;
    } else {
      budget -= spent;
    }
  }
}

void QXClientTaskQueue::copyToken(char** copy, unsigned* seen) {
  brmutex__lock(m_mutex);
  freeToken(*copy);
  *copy = m_token ? strdup(m_token) : NULL;
  *seen = m_tokenChanges;
  brmutex__unlock(m_mutex);
}

void QXClientTaskQueue::refreshToken(char** copy, unsigned* seen) {
  if (__atomic_load_n(&m_tokenChanges, __ATOMIC_ACQUIRE) != *seen) copyToken(copy, seen);
}

void QXClientTaskQueue::pingTasks() {
  std::vector<QXClientTask*> tasks;
  brmutex__lock(m_mutex);
  for (brlist_s* l : {m_imports, m_autoImports, m_exports})
    for (brlist__node_s* n = l->first; n; n = n->next) {
      nodeTask(n)->upref();
      tasks.push_back(nodeTask(n));
    }
  if (m_keeper) {
    m_keeper->upref();
    tasks.push_back(m_keeper);
  }
  brmutex__unlock(m_mutex);
  for (QXClientTask* t : tasks) {
    brerror__discard(t->notifyTask(QXCLIENTTASK_NOTIFY_TICK));  // a tick asks for no answer
    t->dnref();
  }
}

brerror_t QXClientTaskQueue::shutdownNow() {
  brerror__discard(setValtoken(NULL));  // signing out always succeeds; a failed save is logged
  // Tasks queued before any session outlive the sign-out above; they are
  // cancelled and released too, so that none (a watcher, an auto-import
  // holding this queue) keeps running or keeps the queue alive.
  cancelAndRemoveAllTasks();
  if (m_messages == NULL) return BRERR_NONE;
  __brlog(kDom, BRLOG_SEVERITY_INFO, "*** Shutting down now!\n");
  // A blocking put waits for room rather than fail.
  brerror_t rc = brmsgqueue__put(m_messages, kMsgExit, NULL, 1);
  if (rc != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Can't ask TQUEUE to stop: %d (%s)\n", (int)rc, brerror_tostring(rc));
  if (m_thread && rc == BRERR_NONE) {
    rc = brthread__join(m_thread);
    if (rc != BRERR_NONE)
      __brlog(kDom, BRLOG_SEVERITY_ERROR, "Can't join TQUEUE: %d (%s)\n", (int)rc, brerror_tostring(rc));
  }
  m_thread = NULL;
  // Runs still queued behind the exit message hold task references.
  uint64_t id;
  void* data;
  while (brmsgqueue__get(m_messages, &id, &data, 0) == BRERR_NONE)
    if (id == kMsgRun && data) static_cast<QXClientTask*>(data)->dnref();
  brmsgqueue__destroy(m_messages);
  m_messages = NULL;
  return BRERR_NONE;
}

// ---- session ---------------------------------------------------------------------------

// Both documents are tried; a failure has already been logged by the writer.
void QXClientTaskQueue::persistAll() {
  if (m_flags & QXCLIENTTASKQUEUE_NO_PERSIST) return;
  brerror__discard(persistAutoImports(NULL, NULL));  // logged
  brerror__discard(persistImports(NULL));            // logged
  brerror__discard(persistUserSources());            // logged
}

void QXClientTaskQueue::cancelAndRemoveAllTasks() {
  std::vector<QXClientTask*> tasks;
  brmutex__lock(m_mutex);
  for (brlist_s* l : {m_imports, m_autoImports, m_exports}) {
    for (brlist__node_s* n = l->first; n; n = n->next) tasks.push_back(nodeTask(n));
    brlist__removeall(l);
  }
  m_byId.clear();
  // Its record file stays for the next sign-in, which takes it back.
  QXClientImportTask* keeper = m_keeper;
  m_keeper = NULL;
  brmutex__unlock(m_mutex);
  if (keeper) {
    brerror__discard(keeper->notifyTask(QXCLIENTTASK_NOTIFY_REMOVED));  // always 0
    keeper->dnref();
  }
  if (!tasks.empty()) __brlog(kDom, BRLOG_SEVERITY_INFO, "*** Canceling and removing all tasks!\n");
  for (QXClientTask* t : tasks) {
    // Going whatever it answers: a task already ended refuses the cancel.
    brerror__discard(t->cancelTask());
    brerror__discard(t->notifyTask(QXCLIENTTASK_NOTIFY_REMOVED));
    t->dnref();
  }
}

void QXClientTaskQueue::removeAllUserSources() {
  std::vector<QXClientTaskReference*> gone;
  brmutex__lock(m_mutex);
  for (brlist__node_s* n = m_sources->first; n;) {
    brlist__node_s* next = n->next;
    if (nodeRef(n)->isUserSource()) {
      gone.push_back(nodeRef(n));
      brerror__discard(brlist__removenode(m_sources, n));  // always 0 for a node of the list
    }
    n = next;
  }
  brmutex__unlock(m_mutex);
  for (QXClientTaskReference* r : gone) r->dnref();
}

brerror_t QXClientTaskQueue::setValtoken(const char* valtoken) {
  brmutex__lock(m_mutex);
  bool same = m_token && valtoken && strcmp(m_token, valtoken) == 0;
  bool held = m_token != NULL;
  brmutex__unlock(m_mutex);
  if (same) return BRERR_NONE;
  if (held) {
    persistAll();
    cancelAndRemoveAllTasks();
    removeAllUserSources();
    brmutex__lock(m_mutex);
    freeToken(m_token);
    m_token = NULL;
    __atomic_store_n(&m_tokenChanges, m_tokenChanges + 1, __ATOMIC_RELEASE);
    brmutex__unlock(m_mutex);
  }
  if (valtoken == NULL) return BRERR_NONE;
  brmutex__lock(m_mutex);
  m_token = strdup(valtoken);
  __atomic_store_n(&m_tokenChanges, m_tokenChanges + 1, __ATOMIC_RELEASE);
  brmutex__unlock(m_mutex);
  ZVAccessToken_s parsed;
  char user[40] = {0};
  bool known = ZVAccessToken__parse(valtoken, -1, &parsed, (int)sizeof parsed) == BRERR_NONE &&
               bruuid_to_string(parsed.userid, user, sizeof user, 1) > 0;
  const bool other = known && m_userId && strcmp(m_userId, user) != 0;
  if (known) recordUser(user);
  if (other) {
    // Another account: its predecessor's saved state is discarded, not
    // restored into this session.
    persistAll();
    return BRERR_NONE;
  }
  // Both documents name locations under the same folders and volumes.
  ZVURLDriveCheckScope oneLookupEach;
  restoreUserSources();
  brerror__discard(restoreAutoImports(NULL, NULL));  // always 0
  if (keepsState()) {
    restoreImports(NULL);
    restoreLeftoverKeeper();
  }
  return BRERR_NONE;
}

// The saved documents carry no account: the id kept beside them says whose
// they are, so the next sign-in of another account does not take them over.
void QXClientTaskQueue::recordUser(const char* user) {
  if (m_userId == NULL || strcmp(m_userId, user) != 0) {
    free(m_userId);
    m_userId = strdup(user);
  }
  if (m_flags & QXCLIENTTASKQUEUE_NO_PERSIST) return;
  ZVProperties* props = NULL;
  if (ZVProperties__getInstance(&props) != BRERR_NONE) return;
  char have[64];
  brerror_t rc = BRERR_NONE;
  if (props->getProperty(kUserIdKey, have, sizeof have) < 0 || strcmp(have, user) != 0)
    rc = props->putProperty(kUserIdKey, user);
  if (rc != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Can't record the signed-in account: %d (%s)\n", (int)rc, brerror_tostring(rc));
  props->dnref();
}

// ---- tasks ------------------------------------------------------------------------------

brlist_s* QXClientTaskQueue::listFor(uint32_t type) {
  switch (type) {
    case QXCLIENTTASK_TYPE_IMPORT: return m_imports;
    case QXCLIENTTASK_TYPE_EXPORT: return m_exports;
    case QXCLIENTTASK_TYPE_AUTOIMPORT: return m_autoImports;
    default: return NULL;
  }
}

brerror_t QXClientTaskQueue::getTask(IQXClientTask** out, const char* id) {
  if (id == NULL) return BRERR_NOENT;
  brmutex__lock(m_mutex);
  QXClientTask* found = m_byId.find(id);
  if (found && out) found->upref();
  brmutex__unlock(m_mutex);
  if (found == NULL) return BRERR_NOENT;
  if (out) *out = found;
  return BRERR_NONE;
}

// ---- the index by id -------------------------------------------------------------------

namespace {

uint32_t idHash(std::string_view id) { return (uint32_t)std::hash<std::string_view>()(id); }

}  // namespace

void QXClientTaskQueue::TaskIndex::insert(QXClientTask* task, brlist__node_s* node, int rank) {
  if ((m_count + 1) * 4 > m_slots.size() * 3) grow();
  const char* id = task->getTaskID();
  Slot fresh = {task, node, idHash(id), rank, {}};
  static_assert(sizeof fresh.id > 36, "a task id is at most 36 characters");
  strncpy(fresh.id, id, sizeof fresh.id - 1);
  size_t i = home(fresh.hash);
  while (m_slots[i].task != NULL) i = (i + 1) & (m_slots.size() - 1);
  m_slots[i] = fresh;
  m_count++;
}

// A shared id resolves as a walk of the lists would: imports, then exports,
// then auto-imports.
QXClientTask* QXClientTaskQueue::TaskIndex::find(const char* id) const {
  if (m_count == 0) return NULL;
  const std::string_view key(id);
  if (key.size() >= sizeof(Slot::id)) return NULL;  // no task id is as long
  const uint32_t hash = idHash(key);
  QXClientTask* best = NULL;
  int bestRank = 3;
  for (size_t i = home(hash); m_slots[i].task != NULL; i = (i + 1) & (m_slots.size() - 1)) {
    const Slot& s = m_slots[i];
    if (s.hash == hash && s.rank < bestRank && strcmp(s.id, id) == 0) {
      best = s.task;
      bestRank = s.rank;
    }
  }
  return best;
}

// Linear probing keeps no tombstones: the entries after the freed slot
// whose home does not lie between it and them move back into it.
brlist__node_s* QXClientTaskQueue::TaskIndex::erase(QXClientTask* task) {
  if (m_count == 0) return NULL;
  const size_t mask = m_slots.size() - 1;
  size_t i = home(idHash(task->getTaskID()));
  while (m_slots[i].task != task) {
    if (m_slots[i].task == NULL) return NULL;
    i = (i + 1) & mask;
  }
  brlist__node_s* node = m_slots[i].node;
  for (size_t j = (i + 1) & mask; m_slots[j].task != NULL; j = (j + 1) & mask) {
    const size_t k = home(m_slots[j].hash);
    // Whether k lies cyclically in (i, j]: then slot j stays where it is.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    m_slots[i] = m_slots[j];
    i = j;
  }
  m_slots[i].task = NULL;
  m_count--;
  return node;
}

void QXClientTaskQueue::TaskIndex::clear() {
  m_slots.clear();
  m_count = 0;
}

void QXClientTaskQueue::TaskIndex::grow() {
  Slots bigger(m_slots.empty() ? 64 : m_slots.size() * 2);  // may throw: nothing changed yet
  bigger.swap(m_slots);
  const size_t mask = m_slots.size() - 1;
  for (const Slot& s : bigger) {
    if (s.task == NULL) continue;
    size_t i = home(s.hash);
    while (m_slots[i].task != NULL) i = (i + 1) & mask;
    m_slots[i] = s;
  }
}

brerror_t QXClientTaskQueue::getTaskQueue(QXClientTaskType_e type, IZVIter** out) {
  brlist_s* l = listFor(type);
  if (l == NULL) return BRERR_NOENT;
  brmutex__lock(m_mutex);
  ZVListIterator* it = new ZVListIterator(l, ZVTYPE_IID_IZVOBJ, ZVLISTITER_COPYLIST, NULL);
  brmutex__unlock(m_mutex);
  *out = it;
  return BRERR_NONE;
}

brerror_t QXClientTaskQueue::removeTask(IQXClientTask* task, unsigned flags) {
  if (task == NULL) return BRERR_NOENT;
  brlist_s* l = listFor(task->getTaskType());
  QXClientTask* t = asTask(task);
  if (t) {
    // Removed whatever it answers: a task already ended refuses the cancel.
    if (flags & QXCLIENTTASKQUEUE_REMOVE_CANCEL) brerror__discard(t->cancelTask());
    // Before it lets go of the queue: what it still has half made goes to
    // the queue's keeper, now or as its run ends.
    QXClientImportTask* imp = dynamic_cast<QXClientImportTask*>(t);
    brmutex__lock(m_mutex);
    const bool listed = m_byId.find(t->getTaskID()) == t;
    brmutex__unlock(m_mutex);
    if (imp != NULL && listed) imp->leaveQueue();
    brerror__discard(
        t->notifyTask((flags & QXCLIENTTASKQUEUE_REMOVE_FORGET) ? QXCLIENTTASK_NOTIFY_FORGET : QXCLIENTTASK_NOTIFY_REMOVED));
  }
  brerror_t rc = l && t ? BRERR_NONE : BRERR_NOENT;
  if (rc == BRERR_NONE) {
    brmutex__lock(m_mutex);
    rc = unlistTaskLocked(l, t) ? BRERR_NONE : BRERR_NOENT;
    brmutex__unlock(m_mutex);
  }
  if (rc == BRERR_NONE) {
    persistAll();
    t->dnref();  // the list's reference
  }
  if (t) t->dnref();
  return rc == BRERR_NONE ? BRERR_NONE : BRERR_NOENT;
}

brerror_t QXClientTaskQueue::listTaskLocked(brlist_s* list, QXClientTask* task) {
  brmutex__assertHeld(m_mutex);
  brerror_t rc = brlist__append(list, taskObj(task));
  if (rc != BRERR_NONE) return rc;
  const int rank = list == m_imports ? 0 : list == m_exports ? 1 : 2;
  try {
    m_byId.insert(task, list->last, rank);
  } catch (const std::bad_alloc&) {
    brerror__discard(brlist__removenode(list, list->last));  // always 0 for a node of the list
    return BRERR_NOMEM;
  }
  return BRERR_NONE;
}

// Only the entry of this very task goes: a duplicated id keeps its other
// task findable.
bool QXClientTaskQueue::unlistTaskLocked(brlist_s* list, QXClientTask* task) {
  brmutex__assertHeld(m_mutex);
  brlist__node_s* node = m_byId.erase(task);
  if (node == NULL) return false;
  brerror__discard(brlist__removenode(list, node));  // always 0 for a node of the list
  return true;
}

// Listed before its run is put, so a task is never run without being listed
// and a refused run leaves nothing listed.
brerror_t QXClientTaskQueue::queueTask(QXClientTask* task, int block, brlist_s* list) {
  if (list) {
    brmutex__lock(m_mutex);
    brerror_t rc = listTaskLocked(list, task);
    brmutex__unlock(m_mutex);
    if (rc != BRERR_NONE) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Can't list task: %d (%s)\n", task->getTaskID(), (int)rc,
              brerror_tostring(rc));
      return rc;
    }
    task->upref();  // the list's
  }
  task->upref();  // the message's
  task->noteQueuedRun(1);
  brerror_t rc = m_messages ? brmsgqueue__put(m_messages, kMsgRun, task, block) : BRERR_UNSPECIFIED;
  if (rc != BRERR_NONE) {
    task->noteQueuedRun(-1);
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "    Task[%s] -- No root in queue for task...\n", task->getTaskID());
    task->dnref();
    if (list) {
      brmutex__lock(m_mutex);
      // A removeTask in between already gave up the list's reference.
      const bool unlisted = unlistTaskLocked(list, task);
      brmutex__unlock(m_mutex);
      if (unlisted) task->dnref();
    }
  }
  return rc;
}

brerror_t QXClientTaskQueue::reQueueTask(QXClientTask* task) { return queueTask(task, 0, NULL); }

// The task kinds of the system, one factory each; a kind without one here
// gives BRERR_NOTIMPL.
BR_MUST_CHECK static brerror_t createBuiltinTask(QXClientTask** out, QXClientTaskType_e type, const char* id,
                                   QXClientTaskClass_e cls, unsigned flags, QXClientTaskReference* source,
                                   IZVURI* dest, IQXClientTaskQueue* queue) {
  switch (type) {
    case QXCLIENTTASK_TYPE_IMPORT:
      return QXClientImportTask__create(out, type, id, cls, flags, source, dest, queue);
    case QXCLIENTTASK_TYPE_EXPORT:
      return QXClientExportTask__new(out, id, source, dest);
    case QXCLIENTTASK_TYPE_AUTOIMPORT:
      return QXClientAutoImportTask__create(out, type, id, cls, flags, source, dest, queue);
    default:
      return BRERR_NOTIMPL;
  }
}

brerror_t QXClientTaskQueue::queueNew(IQXClientTask** out, QXClientTaskType_e type, IQXClientTaskReference* source,
                                      IZVURI* dest, QXClientTaskClass_e cls, unsigned flags, const char* id,
                                      QXClientTask** made) {
  brerror_t rc;
  QXClientTaskReference* ref = asReference(source, &rc);
  if (ref == NULL) return rc;
  QXClientTask* task = NULL;
  const std::string fresh = id ? std::string(id) : freshId();
  QXClientTaskQueue_factory_t create = m_hooks.createTask ? m_hooks.createTask : createBuiltinTask;
  rc = create(&task, type, fresh.c_str(), cls, flags, ref, dest, this);
  ref->dnref();
  if (rc != BRERR_NONE) return rc;
  // A full queue refuses the task: it is destroyed and the caller told.
  // Told it is removed, it first lets go of what holds it (an auto-import
  // task's watchers hold it, and it holds this queue).
  rc = queueTask(task, 0, listFor(type));
  if (rc != BRERR_NONE) brerror__discard(task->notifyTask(QXCLIENTTASK_NOTIFY_REMOVED));  // the refusal is returned
  if (rc == BRERR_NONE && out) {
    task->upref();
    *out = task;
  }
  if (rc == BRERR_NONE && made) {
    task->upref();
    *made = task;
  }
  task->dnref();
  return rc;
}

brerror_t QXClientTaskQueue::queueNewImportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVVQURI* dest,
                                                QXClientTaskClass_e cls, unsigned flags) {
  brerror_t rc = queueNew(out, QXCLIENTTASK_TYPE_IMPORT, source, dest, cls, flags, NULL, NULL);
  // A program ended before its run starts shows it at the next start.
  if (rc == BRERR_NONE) brerror__discard(persistImports(NULL));  // logged
  return rc;
}

brerror_t QXClientTaskQueue::queueNewExportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVURI* dest) {
  return queueNew(out, QXCLIENTTASK_TYPE_EXPORT, source, dest, QXCLIENTTASK_CLASS_USER, 0, NULL, NULL);
}

brerror_t QXClientTaskQueue::queueNewAutoImportTask(IQXClientTask** out, IQXClientTaskReference* source,
                                                    IZVVQURI* dest, QXClientTaskClass_e cls, unsigned flags) {
  brerror_t rc = queueNew(out, QXCLIENTTASK_TYPE_AUTOIMPORT, source, dest, cls, flags, NULL, NULL);
  if (rc == BRERR_NONE) persistAll();
  return rc;
}

// ---- sources ----------------------------------------------------------------------------

brerror_t QXClientTaskQueue::iterateSources(IZVIter** out) {
  brmutex__lock(m_mutex);
  ZVListIterator* it = new ZVListIterator(m_sources, ZVTYPE_IID_IZVOBJ, ZVLISTITER_COPYLIST, "sources");
  brmutex__unlock(m_mutex);
  *out = it;
  return BRERR_NONE;
}

brerror_t QXClientTaskQueue::getSource(IQXClientTaskReference** out, const char* id) {
  if (id == NULL) return BRERR_NOENT;
  QXClientTaskReference* found = NULL;
  brmutex__lock(m_mutex);
  for (brlist__node_s* n = m_sources->first; n && !found; n = n->next)
    if (strcmp(nodeRef(n)->getReferenceID(), id) == 0) found = nodeRef(n);
  if (found && out) found->upref();
  brmutex__unlock(m_mutex);
  if (found == NULL) return BRERR_NOENT;
  if (out) *out = found;
  return BRERR_NONE;
}

brerror_t QXClientTaskQueue::persistSource(IQXClientTaskReference* ref, unsigned flags) {
  brerror_t rc;
  QXClientTaskReference* r = asReference(ref, &rc);
  if (r == NULL) return rc;
  brmutex__lock(m_mutex);
  rc = brlist__append(m_sources, refObj(r));
  brmutex__unlock(m_mutex);
  if (rc != BRERR_NONE) {
    r->dnref();
    return rc;
  }
  if (!(flags & 0x1) || (m_flags & QXCLIENTTASKQUEUE_NO_PERSIST)) return BRERR_NONE;
  rc = persistUserSources();
  if (rc == BRERR_NONE) return BRERR_NONE;
  // The caller is told the source was not saved: it is not kept either, so
  // that a later save does not store what the user was told failed.
  brmutex__lock(m_mutex);
  const bool unlisted = brlist__remove(m_sources, refObj(r)) == BRERR_NONE;
  brmutex__unlock(m_mutex);
  if (unlisted) r->dnref();
  return rc;
}

brerror_t QXClientTaskQueue::forgetSource(IQXClientTaskReference* ref) {
  if (ref == NULL) return BRERR_NOENT;
  QXClientTaskReference* found = NULL;
  brmutex__lock(m_mutex);
  for (brlist__node_s* n = m_sources->first; n; n = n->next)
    if (strcmp(nodeRef(n)->getReferenceID(), ref->getReferenceID()) == 0) {
      found = nodeRef(n);
      brerror__discard(brlist__removenode(m_sources, n));  // always 0 for a node of the list
      break;
    }
  brmutex__unlock(m_mutex);
  if (found == NULL) return BRERR_NOENT;
  found->dnref();
  return BRERR_NONE;
}

brerror_t QXClientTaskQueue::createReference(IQXClientTaskReferenceMutable** out, const char* cls, const char* name,
                                             const char* id, int userSource) {
  ZVStrHeap* c = cls ? new ZVStrHeap(cls) : NULL;
  ZVStrHeap* n = name ? new ZVStrHeap(name) : NULL;
  const std::string fresh = id ? std::string(id) : freshId();
  QXClientTaskReference* r = new QXClientTaskReference(fresh.c_str(), c, n, userSource);
  if (c) c->dnref();
  if (n) n->dnref();
  *out = r;
  return BRERR_NONE;
}

// ---- persistence ------------------------------------------------------------------------

brerror_t QXClientTaskQueue::storeDocument(ZVProperties* props, const char* key, const std::string& text) {
  ZVProperties* store = props;
  brerror_t rc = BRERR_NOENT;
  if (store != NULL || ZVProperties__getInstance(&store) == BRERR_NONE) {
    if (store == props) store->upref();
    rc = store->putProperty(key, text.c_str());
    store->dnref();
  }
  if (rc != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Can't save \"%s\": %d (%s)\n", key, (int)rc, brerror_tostring(rc));
  return rc;
}

brerror_t QXClientTaskQueue::persistUserSources() {
  std::vector<QXClientTaskReference*> refs;
  brmutex__lock(m_mutex);
  for (brlist__node_s* n = m_sources->first; n; n = n->next) {
    nodeRef(n)->upref();
    refs.push_back(nodeRef(n));
  }
  brmutex__unlock(m_mutex);
  // Built whole in a growing buffer: a stored document is always complete.
  std::string doc = "{\"userSources\":[";
  doc.reserve(refs.size() * 256);
  bool first = true;
  for (QXClientTaskReference* r : refs) {
    if (r->isUserSource()) {
      // Written in place; a reference that cannot be written takes its comma back.
      const size_t mark = doc.size();
      if (!first) doc.push_back(',');
      if (QXClientTaskQueue__taskRefToJSON(r, &doc) == BRERR_NONE) {
        first = false;
      } else {
        doc.resize(mark);
      }
    }
    r->dnref();
  }
  doc += "]}";
  return storeDocument(NULL, "usersources", doc);
}

void QXClientTaskQueue::restoreUserSources() {
  std::vector<char> buf;
  if (!readDocument(NULL, "usersources", &buf)) return;
  ZVMap* root = NULL;
  if (ZVJSON__parseBuffer(&root, buf.data(), (unsigned)buf.size()) < 0 || root == NULL) return;
  ZVURLDriveCheckScope oneLookupEach;
  eachMap(listAt(root, "userSources"), [&](IZVMap* m) {
    QXClientTaskReference* ref = NULL;
    if (QXClientTaskQueue__taskRefFromMap(&ref, m) != BRERR_NONE) return;
    brmutex__lock(m_mutex);
    brerror_t rc = brlist__append(m_sources, refObj(ref));
    brmutex__unlock(m_mutex);
    if (rc != BRERR_NONE) ref->dnref();
  });
  root->dnref();
}

namespace {

// One saved task {"taskID","taskClass","taskFlags","taskState",
// ["taskInterrupted",]"taskSrcRef","taskDestURI"} appended to doc, with its
// comma unless *first; a task whose source cannot be written is left out.
void appendTaskEntry(std::string* doc, QXClientTask* task, bool* first, const char* interrupted,
                     const std::string& extra = std::string()) {
  IQXClientTaskReference* src = NULL;
  IZVURI* dest = NULL;
  if (task->getTaskSource(&src) == BRERR_NONE && task->getTaskDestination(&dest) == BRERR_NONE) {
    // Written in place; a source that cannot be written takes its task
    // back out.
    const size_t mark = doc->size();
    if (!*first) doc->push_back(',');
    doc->push_back('{');
    appendMember(doc, "\"taskID\":", task->getTaskID());
    appendNumberMember(doc, ",\"taskClass\":", (unsigned)task->getTaskClass());
    appendNumberMember(doc, ",\"taskFlags\":", (int)task->getTaskFlags());
    appendNumberMember(doc, ",\"taskState\":", (unsigned)task->getTaskState());
    if (interrupted) appendMember(doc, ",\"taskInterrupted\":", interrupted);
    *doc += ",\"taskSrcRef\":";
    if (QXClientTaskQueue__taskRefToJSON(src, doc) == BRERR_NONE) {
      *first = false;
      *doc += ",\"taskDestURI\":";
      URIText destText;
      if (uriText(dest, &destText)) {
        brerror__discard(ZVRPCServer__appendJSONString(doc, destText.text, (int)destText.len));  // always 0
      } else {
        *doc += "\"\"";
      }
      *doc += extra;
      doc->push_back('}');
    } else {
      doc->resize(mark);
    }
  }
  if (src) src->dnref();
  if (dest) dest->dnref();
}

}  // namespace

brerror_t QXClientTaskQueue::persistAutoImports(ZVProperties* props, IZVIter* tasks) {
  std::vector<QXClientTask*> list;
  if (tasks) {
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    while (tasks->getNext(&t, &v) == BRERR_NONE) {
      if (!zvtype__isplain(t) && v) {
        IZVObj* o = ZVRPCSerialize__asObj(t, v);
        QXClientTask* task = asTask(o);
        if (task) list.push_back(task);
        o->dnref();
      }
      t = ZVTYPE_OWN;
    }
  } else {
    brmutex__lock(m_mutex);
    for (brlist__node_s* n = m_autoImports->first; n; n = n->next) {
      nodeTask(n)->upref();
      list.push_back(nodeTask(n));
    }
    brmutex__unlock(m_mutex);
  }
  std::string doc = "{\"autoImports\":[";
  doc.reserve(list.size() * 512);
  bool first = true;
  for (QXClientTask* task : list) {
    appendTaskEntry(&doc, task, &first, NULL);
    task->dnref();
  }
  doc += "]}";
  return storeDocument(props, "autoimports", doc);
}

// The parts of one saved task; false (nothing held) when it lacks an id,
// a class, a source or a destination.
bool QXClientTaskQueue::savedTask(IZVMap* m, SavedTask* out) {
  const char* id = m->getStringAtKey("taskID");
  const char* cls = m->getStringAtKey("taskClass");
  IZVMap* srcMap = mapAt(m, "taskSrcRef");
  if (id == NULL || cls == NULL || srcMap == NULL) {
    if (srcMap) srcMap->dnref();
    return false;
  }
  IZVVQURI* dest = NULL;
  const char* destText = m->getStringAtKey("taskDestURI");
  if (destText == NULL || ZVVQURI__newFromString(&dest, destText) != BRERR_NONE) {
    dest = NULL;
    IZVMap* destMap = mapAt(m, "taskDestRef");
    QXClientTaskReference* dref = NULL;
    if (destMap && QXClientTaskQueue__taskRefFromMap(&dref, destMap) == BRERR_NONE) {
      IZVIter* uris = NULL;
      if (dref->iterateReferenceURIs(&uris) == BRERR_NONE) {
        zvtype_t t = ZVTYPE_IID_IZVVQURI;
        void* v = NULL;
        if (uris->getNext(&t, &v) == BRERR_NONE) dest = static_cast<IZVVQURI*>(v);
        uris->dnref();
      }
      dref->dnref();
    }
    if (destMap) destMap->dnref();
  }
  if (dest == NULL) {
    srcMap->dnref();
    return false;
  }
  const char* flagsText = m->getStringAtKey("taskFlags");
  const char* stateText = m->getStringAtKey("taskState");
  const char* cutText = m->getStringAtKey("taskInterrupted");
  out->id = id;
  out->cls = (QXClientTaskClass_e)brstrtol(cls, NULL, 0);
  out->flags = flagsText ? (unsigned)brstrtol(flagsText, NULL, 0) : 0;
  out->state = stateText ? brstrtol(stateText, NULL, 0) : 0;
  out->interrupted = cutText != NULL && strcmp(cutText, "1") == 0;
  IQXClientTaskReference* source = NULL;
  const char* srcId = srcMap->getStringAtKey("taskRefID");
  if (srcId == NULL || getSource(&source, srcId) != BRERR_NONE) {
    QXClientTaskReference* built = NULL;
    brerror__discard(QXClientTaskQueue__taskRefFromMap(&built, srcMap));  // always 0
    source = built;
  }
  srcMap->dnref();
  out->source.reset(source);
  out->dest.reset(dest);
  return true;
}

void QXClientTaskQueue::restoreOneAutoImport(IZVMap* m, brlist_s* collected) {
  SavedTask saved;
  if (!savedTask(m, &saved)) return;
  const char* id = saved.id.c_str();
  const long state = saved.state;
  QXClientTask* task = NULL;
  brerror_t rc = queueNew(NULL, QXCLIENTTASK_TYPE_AUTOIMPORT, saved.source.get(), saved.dest.get(), saved.cls,
                          saved.flags, id, &task);
  if (rc != BRERR_NONE) return;
  brerror_t paused = BRERR_NONE;
  switch (state) {
    case QXCLIENTTASK_STATE_PENDING:
    case QXCLIENTTASK_STATE_PREPARING:
    case QXCLIENTTASK_STATE_RUNNING:
    case QXCLIENTTASK_STATE_FINISHED: paused = task->setTaskPaused(0); break;
    case QXCLIENTTASK_STATE_CANCELING:
    case QXCLIENTTASK_STATE_CANCELED: paused = task->setTaskPaused(1); break;
    default: break;
  }
  if (paused != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Saved state %ld not taken back: %d (%s)\n", id, state,
            (int)paused, brerror_tostring(paused));
  if (collected && brlist__append(collected, taskObj(task)) == BRERR_NONE) return;
  task->dnref();
}

brerror_t QXClientTaskQueue::restoreAutoImports(ZVProperties* props, IZVIter** out) {
  brlist_s* collected = NULL;
  // Without a list the tasks are restored all the same, and out gets none.
  if (out) brerror__discard(brlist__new(&collected));
  std::vector<char> buf;
  ZVMap* root = NULL;
  if (readDocument(props, "autoimports", &buf) &&
      ZVJSON__parseBuffer(&root, buf.data(), (unsigned)buf.size()) >= 0 && root) {
    ZVURLDriveCheckScope oneLookupEach;
    eachMap(listAt(root, "autoImports"), [&](IZVMap* m) { restoreOneAutoImport(m, collected); });
    root->dnref();
  }
  if (out) {
    IZVIter* it = NULL;
    if (collected && ZVObjIter__new(&it, ZVTYPE_IID_IZVOBJ, collected, ZVOBJITER_TAKE) == BRERR_NONE) {
      *out = it;
    } else if (collected) {
      for (brlist__node_s* n = collected->first; n; n = n->next) static_cast<IZVObj*>(n->data)->dnref();
      brlist__destroy(collected);
    }
  }
  return BRERR_NONE;
}

// ---- one-shot imports -------------------------------------------------------------------

namespace {

// Under way, cut by the program's end, or with half-made files left: what
// the next start has to take back.
bool importToKeep(QXClientTask* task, const char** interrupted) {
  QXClientImportTask* imp = dynamic_cast<QXClientImportTask*>(task);
  *interrupted = imp != NULL && imp->wasInterrupted() ? "1" : NULL;
  const QXClientTaskState_e s = task->getTaskState();
  const bool live = s == QXCLIENTTASK_STATE_PENDING || s == QXCLIENTTASK_STATE_PREPARING ||
                    s == QXCLIENTTASK_STATE_RUNNING || s == QXCLIENTTASK_STATE_CANCELING;
  return live || *interrupted != NULL || (imp != NULL && imp->unsettledFiles() > 0) || task->getTaskErrorCount() > 0;
}

// ,"taskErrors":[{"uri","mask","code"[,"status","fault","faulttext"]}..]:
// what the pages list of a run that ended with errors, so that the next
// start still says what happened; the service's answer only where it gave
// one (records saved before it was kept have none and read back the same).
std::string errorsMember(QXClientTask* task) {
  IZVIter* it = NULL;
  if (task->iterateTaskErrors(&it) != BRERR_NONE) return "";
  std::string out = ",\"taskErrors\":[";
  bool first = true;
  zvtype_t type = ZVTYPE_IID_IZVOBJ;
  void* o = NULL;
  while (it->getNext(&type, &o) == BRERR_NONE) {
    IQXClientTaskError* e = static_cast<IQXClientTaskError*>(static_cast<IZVObj*>(o));
    IZVURI* uri = e->getErrorURI();
    URIText text;
    if (!first) out.push_back(',');
    first = false;
    out += "{\"uri\":";
    if (uriText(uri, &text)) {
      brerror__discard(ZVRPCServer__appendJSONString(&out, text.text, (int)text.len));  // appends in memory: always 0
    } else {
      out += "\"\"";
    }
    appendNumberMember(&out, ",\"mask\":", (long long)e->getErrorMask());
    appendNumberMember(&out, ",\"code\":", (long long)e->getErrorCode());
    const QXClientTaskFault& f = e->getErrorFault();
    if (f.status != 0) {
      appendNumberMember(&out, ",\"status\":", (long long)f.status);
      appendNumberMember(&out, ",\"fault\":", (long long)f.code);
      out += ",\"faulttext\":";
      brerror__discard(ZVRPCServer__appendJSONString(&out, f.text, -1));  // appends in memory: always 0
    }
    out.push_back('}');
    if (uri) uri->dnref();
    e->dnref();
    type = ZVTYPE_IID_IZVOBJ;
  }
  it->dnref();
  return out + "]";
}

// The counts the pages show of a run ("5 sent, 1 failed of 6 files"), so
// that the next start shows the run as it ended rather than as a run of
// nothing.
std::string countsMember(QXClientTask* task) {
  std::string out;
  appendNumberMember(&out, ",\"totalFiles\":", (long long)task->getTaskTotalFiles());
  appendNumberMember(&out, ",\"fileIndex\":", (long long)task->getTaskFileIndex());
  appendNumberMember(&out, ",\"skipCount\":", (long long)task->getTaskSkipCount());
  return out;
}

// A saved count of m, 0 when it has none (documents saved before counts
// were kept) or it is not a count.
int savedCount(IZVMap* m, const char* key) {
  const char* text = m->getStringAtKey(key);
  const long n = text ? brstrtol(text, NULL, 10) : 0;
  return n > 0 && n < INT_MAX ? (int)n : 0;
}

// Each saved error record of m back on task, as the run that made them
// left them.
void restoreErrors(QXClientTask* task, IZVMap* m) {
  eachMap(listAt(m, "taskErrors"), [&](IZVMap* e) {
    const char* text = e->getStringAtKey("uri");
    const char* mask = e->getStringAtKey("mask");
    const char* code = e->getStringAtKey("code");
    const char* status = e->getStringAtKey("status");
    const char* fault = e->getStringAtKey("fault");
    const char* faultText = e->getStringAtKey("faulttext");
    QXClientTaskFault answer = {};
    if (status != NULL) {
      answer.status = (int)brstrtol(status, NULL, 0);
      answer.code = fault ? (int)brstrtol(fault, NULL, 0) : 0;
      snprintf(answer.text, sizeof answer.text, "%s", faultText ? faultText : "");
    }
    // A local file's place, or the service's own (a service that did not
    // answer is recorded against the destination).
    IZVURI* uri = NULL;
    IZVURL* url = NULL;
    IZVVQURI* vq = NULL;
    if (text != NULL && strncmp(text, "file:", 5) == 0) {
      if (ZVURL__newFromString(&url, text) == BRERR_NONE) uri = url;
    } else if (text != NULL && text[0] != '\0' && ZVVQURI__newFromString(&vq, text) == BRERR_NONE) {
      uri = vq;
    }
    brerror__discard(task->incrementErrorCount(mask ? (unsigned)brstrtol(mask, NULL, 0) : QXCLIENTTASK_ERROR_GENERIC,
                                               uri, code ? (brerror_t)brstrtol(code, NULL, 0) : BRERR_NONE,
                                               status != NULL ? &answer : NULL));  // a few, never 1000
    if (uri) uri->dnref();
  });
}

}  // namespace

brerror_t QXClientTaskQueue::persistImports(ZVProperties* props) {
  if (!keepsState()) return BRERR_NONE;
  std::vector<QXClientTask*> list;
  brmutex__lock(m_mutex);
  for (brlist__node_s* n = m_imports->first; n; n = n->next) {
    nodeTask(n)->upref();
    list.push_back(nodeTask(n));
  }
  brmutex__unlock(m_mutex);
  std::string doc = "{\"imports\":[";
  bool first = true;
  for (QXClientTask* task : list) {
    const char* interrupted = NULL;
    if (importToKeep(task, &interrupted))
      appendTaskEntry(&doc, task, &first, interrupted, countsMember(task) + errorsMember(task));
    task->dnref();
  }
  doc += "]}";
  return storeDocument(props, "imports", doc);
}

void QXClientTaskQueue::restoreOneImport(IZVMap* m) {
  SavedTask saved;
  if (!savedTask(m, &saved)) return;
  QXClientTask* task = NULL;
  QXClientTaskQueue_factory_t create = m_hooks.createTask ? m_hooks.createTask : createBuiltinTask;
  ZVRef<IQXClientTaskReference> src(saved.source.release());
  brerror_t rc = BRERR_INVAL;
  QXClientTaskReference* ref = asReference(src.get(), &rc);
  if (ref == NULL) return;
  rc = create(&task, QXCLIENTTASK_TYPE_IMPORT, saved.id.c_str(), saved.cls, saved.flags, ref, saved.dest.get(), this);
  ref->dnref();
  if (rc != BRERR_NONE) return;
  QXClientImportTask* imp = dynamic_cast<QXClientImportTask*>(task);
  const long s = saved.state;
  const bool live = s == QXCLIENTTASK_STATE_PENDING || s == QXCLIENTTASK_STATE_PREPARING ||
                    s == QXCLIENTTASK_STATE_RUNNING || s == QXCLIENTTASK_STATE_CANCELING;
  // The records first: a cut run adds its own word after them.
  restoreErrors(task, m);
  if (imp != NULL)
    imp->restoreCounts(savedCount(m, "totalFiles"), savedCount(m, "fileIndex"), savedCount(m, "skipCount"));
  if (imp != NULL)
    imp->takeBack(s == QXCLIENTTASK_STATE_FINISHED ? QXCLIENTTASK_STATE_FINISHED : QXCLIENTTASK_STATE_CANCELED,
                  live || saved.interrupted);
  rc = queueTask(task, 0, m_imports);
  if (rc != BRERR_NONE) brerror__discard(task->notifyTask(QXCLIENTTASK_NOTIFY_REMOVED));  // logged by queueTask
  task->dnref();
}

void QXClientTaskQueue::restoreImports(ZVProperties* props) {
  std::vector<char> buf;
  ZVMap* root = NULL;
  if (!readDocument(props, "imports", &buf) || ZVJSON__parseBuffer(&root, buf.data(), (unsigned)buf.size()) < 0 ||
      root == NULL)
    return;
  eachMap(listAt(root, "imports"), [&](IZVMap* m) { restoreOneImport(m); });
  root->dnref();
  // Saved again as taken back (cut ones as cut), whatever the next start
  // finds of this one.
  brerror__discard(persistImports(props));  // logged
}

// Only a task still listed: after a removal or a sign-out its record is
// gone from the saved document, and must stay gone.
void QXClientTaskQueue::importRunEnded(QXClientTask* task) {
  if (!keepsState() || task->getTaskType() != QXCLIENTTASK_TYPE_IMPORT) return;
  brmutex__lock(m_mutex);
  const bool listed = m_byId.find(task->getTaskID()) == task;
  brmutex__unlock(m_mutex);
  if (listed) brerror__discard(persistImports(NULL));  // logged
}

// ---- leftovers of removed imports ---------------------------------------------------------

namespace {

// Not a task id the queue makes (those are UUIDs): its record file is the
// queue's own.
const char kKeeperId[] = "removed-imports";

}  // namespace

ZVRef<QXClientImportTask> QXClientTaskQueue::leftoverKeeper(bool make) {
  brmutex__lock(m_mutex);
  if (m_keeper) m_keeper->upref();
  ZVRef<QXClientImportTask> k(m_keeper);
  brmutex__unlock(m_mutex);
  if (k || !make) return k;
  // Made outside the lock: attaching takes the task's own mutex.
  QXClientImportTask* made = new QXClientImportTask(kKeeperId, QXCLIENTTASK_CLASS_USER, 0, NULL, NULL);
  made->attachQueue(this);
  made->takeBack(QXCLIENTTASK_STATE_FINISHED, 0);
  brmutex__lock(m_mutex);
  QXClientImportTask* lost = NULL;
  if (m_keeper == NULL) {
    m_keeper = made;
  } else {
    lost = made;  // another caller made one first
  }
  m_keeper->upref();
  ZVRef<QXClientImportTask> mine(m_keeper);
  brmutex__unlock(m_mutex);
  if (lost) {
    brerror__discard(lost->notifyTask(QXCLIENTTASK_NOTIFY_REMOVED));  // always 0
    lost->dnref();
  }
  return mine;
}

brerror_t QXClientTaskQueue::keepLeftovers(const std::vector<qxfilemapdb__leftover_t>& leftovers,
                                           const std::vector<qxfilemapdb__sending_t>& sendings) {
  if (leftovers.empty() && sendings.empty()) return BRERR_NONE;
  if (!keepsState()) return BRERR_BADSTATE;
  ZVRef<QXClientImportTask> k = leftoverKeeper(true);
  return k->adoptRecords(leftovers, sendings);
}

void QXClientTaskQueue::restoreLeftoverKeeper() {
  std::string folder;
  if (qxfilemapdb__folder(&folder) != BRERR_NONE) return;
  if (access(qxfilemapdb__pathFor(folder.c_str(), kKeeperId).c_str(), F_OK) != 0) return;
  ZVRef<QXClientImportTask> k = leftoverKeeper(true);
  // Queued now; a refused put leaves it to the ticks.
  if (queueTask(k.get(), 0, NULL) != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Leftovers of removed imports left to the next tick\n");
}
