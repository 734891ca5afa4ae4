/*
 * Keeps the account's drive services and shared album roots in a tree in memory, together with the
 * session token used to list them, and answers lookups from it without a network call. A refresh
 * copies the token, calls the service unlocked, turns the reply into Records and merges these into
 * the tree if the token is still the held one. A background thread takes requests from a queue and
 * uses its one-second timeouts to notice that a listing is due or that the device came online. Two
 * locks split the shared state: one for the tree, token and listing tick, the other for starting
 * and stopping the thread. The first init makes the state; until then the plain lookups find none
 * and return their "not cached" values.
 */
#include "qxsvccache.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "brlog.h"
#include "brmsgqueue.h"
#include "brrbtree.h"
#include "brthread.h"
#include "qximport.h"
#include "zvhttpconnpool.h"
#include "zvproperties.h"
#include "zvrpcgeneric.h"
#include "zvsvcmultiplex.h"

#define LOGDOMAIN "SVCCACHE"

enum { MSG_EXIT = 0, MSG_UPDATE = 1, MSG_FETCH_TOKEN = 2, MSG_WAKE = 3 };

namespace {

// ---- nodes -------------------------------------------------------------------

struct NodeKey {
  const char* deviceid;
  const char* serviceid;
};

// Orders by device id first and by service id only within one device, so ("a", "2") sorts before
// ("b", "1"). Neither id may be NULL, because strcmp reads both; find_node checks this before it
// builds a probe.
int nodekey_cmp(const void* a, const void* b) {
  const NodeKey* ka = static_cast<const NodeKey*>(a);
  const NodeKey* kb = static_cast<const NodeKey*>(b);
  int c = strcmp(ka->deviceid, kb->deviceid);
  return c != 0 ? c : strcmp(ka->serviceid, kb->serviceid);
}

// A service record as read from a reply, before it is merged.
struct Record {
  std::string deviceid;
  std::string serviceid;
  // The counted pointers are plain, and Record has no destructor: copying a Record copies the
  // pointers without a new reference. Exactly one of the copies may therefore be released or
  // handed to a node.
  IZVURL* url = NULL;  // counted
  IZVStr* name = NULL;
  IZVStr* version = NULL;
  int64_t space = 0;
  // The raw texts, for the log line of a new node.
  std::string rawType, rawName, rawURL, rawSpace;
};

// Clears the pointers after releasing them, so it does nothing for a record whose references a
// node has already taken, or when it is called twice.
void release_record(Record* r) {
  if (r->url != NULL) r->url->dnref();
  if (r->name != NULL) r->name->dnref();
  if (r->version != NULL) r->version->dnref();
  r->url = NULL;
  r->name = NULL;
  r->version = NULL;
}

// One tree entry. The reference from its creation belongs to the tree; whoever removes the node
// from the tree takes that reference over and must release it. The destructor is private, so a
// node ends through dnref and not through delete.
class QXSVCCacheNode final : public ZVObjBase<IZVObj> {
 public:
  // Copies the ids and the space but leaves the counted fields NULL; take() must follow to move
  // the record's references in.
  QXSVCCacheNode(const Record& r, int64_t now)
      : deviceid(strdup(r.deviceid.c_str())),
        serviceid(strdup(r.serviceid.c_str())),
        url(NULL),
        name(NULL),
        version(NULL),
        space(r.space),
        tick(now) {
    // The key points at the node's own id copies, and the tree holds the address of this key. The
    // ids must therefore stay unchanged for as long as the node is in the tree.
    key.deviceid = deviceid;
    key.serviceid = serviceid;
  }
  // False when one of the two strdup calls ran out of memory; such a node must not enter the tree,
  // since comparing its key would read NULL.
  bool ok() const { return deviceid != NULL && serviceid != NULL; }
  // Takes the record's references, releasing the node's old ones.
  void take(Record* r, int64_t now) {
    if (url != NULL) url->dnref();
    if (name != NULL) name->dnref();
    if (version != NULL) version->dnref();
    url = r->url;
    name = r->name;
    version = r->version;
    // Clearing the record's pointers completes the transfer: the release_record that follows a
    // merge then finds nothing left to release.
    r->url = NULL;
    r->name = NULL;
    r->version = NULL;
    space = r->space;
    tick = now;
  }

  char* deviceid;
  char* serviceid;
  NodeKey key;
  IZVURL* url;
  IZVStr* name;
  IZVStr* version;
  int64_t space;
  int64_t tick;

 private:
  ~QXSVCCacheNode() override {
    free(deviceid);
    free(serviceid);
    if (url != NULL) url->dnref();
    if (name != NULL) name->dnref();
    if (version != NULL) version->dnref();
  }
  void* ifcfor(zvtype_t) override { return NULL; }
};

// ---- the online listener -------------------------------------------------------

class MySVCNodeEventSink final : public ZVObjBase<IZVServiceEventListener> {
 public:
  // Events other than these two leave the flag as it was. Relaxed order is enough, because the
  // flag stands alone and announces no other data.
  BR_MUST_CHECK brerror_t notifyServiceEvent(ZVPKTMessage*, const ZVServiceConnection*, ZVServiceEvent_e event) override {
    if (event == ZVSERVICEEVENT_ONLINE) __atomic_store_n(&online, 1, __ATOMIC_RELAXED);
    if (event == ZVSERVICEEVENT_OFFLINE) __atomic_store_n(&online, 0, __ATOMIC_RELAXED);
    return BRERR_NONE;
  }
  int isOnline() { return __atomic_load_n(&online, __ATOMIC_RELAXED); }

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  // Counts as offline until the first online event arrives.
  int online = 0;
};

// ---- module state --------------------------------------------------------------

struct CacheState {
  brmutex_s* mutex;  // guards tree, token, lastListing
  brmsgqueue_s* queue;
  // Its nodes hold the address of a QXSVCCacheNode's key and, as data, the node itself.
  brrbtree_s* tree;
  char* token;
  // Starts at 0 and moves only when a service listing succeeds, so a failed one leaves the refresh
  // due.
  int64_t lastListing;
  brmutex_s* threadLock;  // guards thread and registered
  brthread_s* thread;
  int registered;
  MySVCNodeEventSink* listener;
  // Set after a token fetch failed while the device was offline, and cleared by the idle check
  // once it is online. Other threads read it through qxsvccache__isWaitingForOnline, hence the
  // atomic access.
  int waiting;  // only the thread writes it
  int wakes;    // asked wake-ups handled; only the thread writes it
};

CacheState* s_state = NULL;
pthread_once_t s_once = PTHREAD_ONCE_INIT;

int64_t default_ticks(void*) { return brthread__getticks(); }
qxsvccache_ticks_t s_ticks = default_ticks;
void* s_ticksCtx = NULL;

int64_t now_ticks() { return s_ticks(s_ticksCtx); }

void make_state() {
  // calloc gives every field its starting value of 0 or NULL and runs no constructor, so the
  // members of CacheState must remain plain types.
  CacheState* s = static_cast<CacheState*>(calloc(1, sizeof(CacheState)));
  if (s == NULL) return;
  if (brmutex__new_named(&s->mutex, "qxsvccache:tree, token, listing") != BRERR_NONE ||
      brmutex__new_named(&s->threadLock, "qxsvccache:thread") != BRERR_NONE ||
      brmsgqueue__new(&s->queue, 128) != BRERR_NONE || brrbtree__new(&s->tree, nodekey_cmp) != BRERR_NONE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Unable to create the service cache\n");
    return;  // leaked on purpose: the state is never freed, and init keeps failing
  }
  s->listener = new MySVCNodeEventSink();
  // Published last and with release order: existing_state() reads the pointer without going
  // through pthread_once, and must see the mutexes, queue and tree already made once it sees the
  // pointer.
  __atomic_store_n(&s_state, s, __ATOMIC_RELEASE);
}

CacheState* state() {
  // make_state runs once per process. If it fails, s_state stays NULL and each later call returns
  // NULL too, without another attempt.
  pthread_once(&s_once, make_state);
  return __atomic_load_n(&s_state, __ATOMIC_ACQUIRE);
}

// Lookups before the first init find nothing.
CacheState* existing_state() { return __atomic_load_n(&s_state, __ATOMIC_ACQUIRE); }

// With block 0 a full queue drops the message and logs its id. The cache thread must post this
// way: it is the queue's reader, so waiting for room would mean waiting for itself.
void post(CacheState* s, uint64_t id, int block) {
  if (brmsgqueue__put(s->queue, id, NULL, block) != BRERR_NONE)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Message queue full, dropped %d\n", (int)id);
}

// Under the mutex: every node taken out of the tree (or only those
// refreshed longer than QXSVCCACHE_EXPIRE_MS before now when expiredOnly).
std::vector<QXSVCCacheNode*> take_nodes(CacheState* s, bool expiredOnly, int64_t now) {
  std::vector<QXSVCCacheNode*> out;
  brrbtree__node_s* n = brrbtree__first(s->tree);
  while (n != NULL) {
    // The successor is read before the removal, because n may no longer be used once it has left
    // the tree.
    brrbtree__node_s* next = brrbtree__next(s->tree, n);
    QXSVCCacheNode* node = static_cast<QXSVCCacheNode*>(n->data);
    // The comparison is strict: a node refreshed exactly 2700000 ms ago stays, one refreshed
    // 2700001 ms ago goes.
    if (!expiredOnly || now - node->tick > QXSVCCACHE_EXPIRE_MS) {
      brerror__discard(brrbtree__remove(s->tree, n));  // always 0 for a node of the tree
      out.push_back(node);
    }
    n = next;
  }
  return out;
}

// Callers do this after unlocking, so freeing the nodes does not lengthen the time the mutex is
// held.
void release_nodes(const std::vector<QXSVCCacheNode*>& nodes) {
  for (QXSVCCacheNode* n : nodes) n->dnref();
}

// Under the mutex: the node of the pair, or NULL.
QXSVCCacheNode* find_node(CacheState* s, const char* deviceid, const char* serviceid) {
  if (deviceid == NULL || serviceid == NULL) return NULL;
  // The probe borrows the caller's strings just for the search. The node returned is borrowed as
  // well: without a reference of its own it may be used only until the mutex is released.
  NodeKey probe = {deviceid, serviceid};
  brrbtree__node_s* n = brrbtree__findexact(s->tree, &probe);
  return n != NULL ? static_cast<QXSVCCacheNode*>(n->data) : NULL;
}

char* copy_token(CacheState* s) {
  brmutex__lock(s->mutex);
  char* t = s->token != NULL ? strdup(s->token) : NULL;
  brmutex__unlock(s->mutex);
  return t;
}

// Under the mutex: the records merge only into the cache of the user whose
// token fetched them (a sign-in in between must not inherit them).
bool same_token(CacheState* s, const char* token) { return s->token != NULL && strcmp(s->token, token) == 0; }

// ---- records -------------------------------------------------------------------

int64_t parse_space(const char* text) {
  if (text == NULL) return QXSVCCACHE_SPACE_UNLIMITED;
  long long freeBytes = -1, total = -1;
  // Both numbers must be there: "500/2000" gives 500, while "500" or an empty text gives -1,
  // unreadable. A missing text was already answered above as unlimited.
  if (sscanf(text, "%lld/%lld", &freeBytes, &total) < 2) return -1;
  return freeBytes;
}

const char* text_or_null(const char* t) { return t != NULL ? t : "(null)"; }

// Turns a missing and an empty text alike into NULL, so lookups see one form of "not given".
IZVStr* nonempty_str(const char* text) {
  return text != NULL && text[0] != 0 ? new ZVStrHeap(text) : NULL;
}

// A record from a service map; false when it names no service.
bool build_record(IZVMap* m, Record* r) {
  const char* deviceid = m->getStringAtKey("deviceid");
  const char* serviceid = m->getStringAtKey("serviceid");
  // Checked before any counted field is filled: on false the record holds no references, and
  // callers may drop it without a release.
  if (deviceid == NULL || serviceid == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Service record without ids skipped\n");
    return false;
  }
  r->deviceid = deviceid;
  r->serviceid = serviceid;
  const char* apiurl = m->getStringAtKey("apiurl");
  // A missing, empty or unparsable address falls back to a copy of the default API URL. When that
  // is unset or cannot be copied, the record is kept without a URL, and qxsvccache__getAPIURL
  // returns NULL for it although the service is cached.
  if (apiurl == NULL || apiurl[0] == 0 || ZVURL__newFromString(&r->url, apiurl) != BRERR_NONE) {
    r->url = NULL;
    if (g_zvsvcurl__api != NULL && ZVURL__copy(&r->url, g_zvsvcurl__api) != BRERR_NONE) r->url = NULL;
  }
  r->name = nonempty_str(m->getStringAtKey("name"));
  r->version = nonempty_str(m->getStringAtKey("version"));
  const char* space = m->getStringAtKey("space");
  r->space = parse_space(space);
  r->rawType = text_or_null(m->getStringAtKey("type"));
  r->rawName = text_or_null(m->getStringAtKey("name"));
  r->rawURL = text_or_null(apiurl);
  r->rawSpace = text_or_null(space);
  return true;
}

bool is_drive_type(IZVMap* m) {
  const char* type = m->getStringAtKey("type");
  // Compares the 10 characters of the prefix, so longer types beginning with it match too. The
  // length must follow the text if that is changed.
  return type != NULL && strncmp(type, "xqx:kestfs", 10) == 0;
}

// The maps of a list, each with a new reference; elements that are not
// maps are skipped.
std::vector<IZVMap*> list_maps(IZVIter* it) {
  std::vector<IZVMap*> out;
  for (;;) {
    // The call takes the wanted type and gives back the found one through the same variable, so it
    // is set anew for each element.
    zvtype_t t = ZVTYPE_IID_IZVMAP;
    void* v = NULL;
    brerror_t rc = it->getNext(&t, &v);
    // BRERR_RANGE is the one result that ends the loop; any other failure skips that element and
    // asks for the next.
    if (rc == BRERR_RANGE) break;
    if (rc != BRERR_NONE || v == NULL) continue;
    out.push_back(static_cast<IZVMap*>(v));
  }
  return out;
}

void release_maps(const std::vector<IZVMap*>& maps) {
  for (IZVMap* m : maps) m->dnref();
}

// Under the mutex: refreshes the pair's node, or inserts a new one and logs
// it as a new service or album root.
void merge_record(CacheState* s, Record* r, int64_t now, bool album) {
  QXSVCCacheNode* node = find_node(s, r->deviceid.c_str(), r->serviceid.c_str());
  // An existing node keeps its place and its ids; its URL, name, version, space and tick are
  // replaced, including by NULL where the new record gives nothing.
  if (node != NULL) {
    node->take(r, now);
    return;
  }
  if (album)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  -- NEW ALBUM ROOT: [%s:%s] '%s' @ %s [%s]\n", r->deviceid.c_str(),
            r->serviceid.c_str(), r->rawName.c_str(), r->rawURL.c_str(), r->rawSpace.c_str());
  else
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  -- NEW SERVICE: [%s:%s] [%s] '%s' @ %s [%s]\n", r->deviceid.c_str(),
            r->serviceid.c_str(), r->rawType.c_str(), r->rawName.c_str(), r->rawURL.c_str(), r->rawSpace.c_str());
  node = new QXSVCCacheNode(*r, now);
  // Moves the references before the insertion is tried. If that fails, releasing the node below
  // releases them as well, and the caller's release_record has nothing left to do.
  node->take(r, now);
  if (!node->ok() || brrbtree__insert(s->tree, &node->key, node) == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Unable to keep service [%s:%s]\n", r->deviceid.c_str(),
            r->serviceid.c_str());
    node->dnref();
  }
}

// ---- calls ---------------------------------------------------------------------

const ZVSoapType_s kServicesList[] = {{"services", 1}, {NULL, 0}};
const ZVSoapType_s kAlbumsList[] = {{"albums", 1}, {NULL, 0}};

// A client on the default API URL without pool or authorization, or NULL
// (logged) when start-up has not set that URL.
ZVRPCGeneric* default_client(const ZVSoapType_s* types) {
  if (g_zvsvcurl__api == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "No service URL set\n");
    return NULL;
  }
  ZVRPCGeneric* rpc = new ZVRPCGeneric(g_zvsvcurl__api, NULL, NULL, NULL, 0);
  // Without a transport the call itself fails with BRERR_NOCONN.
  if (types != NULL) brerror__discard(rpc->useTypeList(types));
  return rpc;
}

// A negative code, or no client at all, means the service reported no fault, so the local error is
// logged. Otherwise the service's own code and its description are logged.
void log_failure(ZVRPCGeneric* rpc, const char* method, int rc) {
  int code = rpc != NULL ? rpc->getLastErrorCode() : -1;
  if (code < 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "FAILED %s RPC Client Error: %d (%s)\n", method, rc, brerror_tostring(rc));
  } else {
    const char* desc = rpc->getArgumentByName("errorDescription");
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "FAILED %s RPC: %d %s\n", method, code, desc != NULL ? desc : "");
  }
}

// Calls method on a new default client; the client with its result, or
// NULL after logging the failure.
ZVRPCGeneric* call_default(const ZVSoapType_s* types, const char* method, const char* n1, const char* v1,
                           const char* n2, const char* v2, const char* n3, const char* v3) {
  ZVRPCGeneric* rpc = default_client(types);
  // Pairs are filled from the front, and the first NULL name ends the list; list_services passes
  // one pair and leaves the other two NULL. The cast on the last NULL matters in a variadic call,
  // where a bare NULL may be passed as an integer.
  int rc = rpc != NULL ? rpc->syncOp(method, n1, v1, n2, v2, n3, v3, (const char*)NULL) : BRERR_NOCONN;
  if (rc == BRERR_NONE) return rpc;
  log_failure(rpc, method, rc);
  if (rpc != NULL) rpc->dnref();
  return NULL;
}

// Merges a listing's records under the mutex and releases them.  The
// service listing (not the album one) also stamps the last-listing tick,
// even when the token went meanwhile.
void merge_all(CacheState* s, const char* token, std::vector<Record>* records, bool albums) {
  // One tick is read for the whole batch, so its records share an age and later expire together.
  int64_t now = now_ticks();
  brmutex__lock(s->mutex);
  // The token may have changed during the unlocked call. If user A's listing returns after B has
  // signed in, the comparison fails and A's records are released without entering B's cache.
  if (same_token(s, token))
    for (Record& r : *records) merge_record(s, &r, now, albums);
  if (!albums) s->lastListing = now;
  brmutex__unlock(s->mutex);
  for (Record& r : *records) release_record(&r);
}

void list_services(CacheState* s, const char* token) {
  ZVRPCGeneric* rpc = call_default(kServicesList, "listServices", "valtoken", token, NULL, NULL, NULL, NULL);
  if (rpc == NULL) return;  // the last-listing tick stays: the thread retries
  std::vector<Record> records;
  // A reply without a "services" list still counts as a successful listing: nothing is merged, but
  // the last-listing tick is set.
  IZVIter* it = rpc->getArgumentIterator("services");
  if (it != NULL) {
    std::vector<IZVMap*> maps = list_maps(it);
    it->dnref();
    for (IZVMap* m : maps) {
      Record r;
      // The pushed copy takes over the references of r, so r itself must not be released here.
      if (is_drive_type(m) && build_record(m, &r)) records.push_back(r);
    }
    release_maps(maps);
  }
  rpc->dnref();
  merge_all(s, token, &records, false);
}

void list_albums(CacheState* s, const char* token) {
  ZVRPCGeneric* rpc = call_default(kAlbumsList, "listAlbums", "shared", "1", "valtoken", token, NULL, NULL);
  if (rpc == NULL) return;
  std::vector<Record> records;
  IZVIter* it = rpc->getArgumentIterator("albums");
  if (it != NULL) {
    std::vector<IZVMap*> albums = list_maps(it);
    it->dnref();
    for (IZVMap* a : albums) {
      zvtype_t t = ZVTYPE_IID_IZVMAP;
      void* root = NULL;
      // The service data sits in the album's "root" map, and albums without one are skipped.
      // Unlike in list_services the type is not tested, so a root of any type is kept.
      if (a->getAtKey("root", &t, &root) != BRERR_NONE || root == NULL) continue;
      Record r;
      if (build_record(static_cast<IZVMap*>(root), &r)) records.push_back(r);
      // The record has copied its texts and holds its own URL and strings, so the map can go
      // before the records are merged.
      static_cast<IZVMap*>(root)->dnref();
    }
    release_maps(albums);
  }
  rpc->dnref();
  merge_all(s, token, &records, true);
}

// ---- the thread ----------------------------------------------------------------

bool holds_token(CacheState* s) {
  brmutex__lock(s->mutex);
  bool held = s->token != NULL;
  brmutex__unlock(s->mutex);
  return held;
}

void on_fetch_token(CacheState* s) {
  if (holds_token(s)) return;
  // Read before the call on purpose: if the device comes online while the fetch is failing, the
  // thread still enters the waiting state, and the next idle check finds it online and fetches
  // again.
  int wasOnline = s->listener->isOnline();
  brerror_t rc = qxsvccache__retrieveValtoken();
  // These two results mean the device may answer later. For others what counts is whether a token
  // is held now, including one that an init stored meanwhile; a reply of 0 without a token
  // therefore also ends in the error log.
  if (rc != -ZVERRCODE_NO_SUCH_DEVICE && rc != BRERR_TRYAGAIN) {
    if (holds_token(s)) {
      qxsvccache__updateCacheNow();
      return;
    }
    for (int i = 0; i < 3; i++)
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "qxsvccache__retrieveValtoken() returned %d -- THIS WILL NEVER RECOVER!!!\n",
              rc);
    return;
  }
  if (!wasOnline) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Waiting for device to go online...\n");
    __atomic_store_n(&s->waiting, 1, __ATOMIC_RELAXED);
  }
}

void on_timeout(CacheState* s) {
  if (__atomic_load_n(&s->waiting, __ATOMIC_RELAXED) && s->listener->isOnline()) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Device went online\n");
    // The fetch is queued before the flag is cleared, so whoever sees the waiting end can rely on
    // the request having been posted already.
    if (!holds_token(s)) post(s, MSG_FETCH_TOKEN, 0);
    __atomic_store_n(&s->waiting, 0, __ATOMIC_RELAXED);
  }
  brmutex__lock(s->mutex);
  // After a failed listing the tick is unchanged, so this stays true and the next idle second
  // tries again. After a success it turns true 900000 ms later.
  bool due = s->token != NULL && now_ticks() - s->lastListing >= QXSVCCACHE_REFRESH_MS;
  brmutex__unlock(s->mutex);
  // Called after unlocking, because the refresh locks the same mutex itself.
  if (due) qxsvccache__updateCacheNow();
}

void* thread_main(void* arg) {
  CacheState* s = static_cast<CacheState*>(arg);
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Thread Starting\n");
  for (;;) {
    uint64_t id = 0;
    void* data = NULL;
    brerror_t rc = brmsgqueue__get(s->queue, &id, &data, 1000);
    // No message came within 1000 ms. The periodic work hangs on this timeout, so it is put off
    // while messages keep arriving.
    if (rc == BRERR_TRYAGAIN) {
      on_timeout(s);
      continue;
    }
    if (rc != BRERR_NONE) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Unexpected error: %d (%s)\n", rc, brerror_tostring(rc));
      brthread__sleep(1000);  // a broken queue must not spin
      continue;
    }
    switch (id) {
      case MSG_EXIT:
        __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Thread Exiting\n");
        return NULL;
      case MSG_UPDATE:
        if (holds_token(s)) qxsvccache__updateCacheNow();
        break;
      case MSG_FETCH_TOKEN:
        on_fetch_token(s);
        break;
      case MSG_WAKE:
        on_timeout(s);
        // Counted after the work and with release order: a reader that sees the new count through
        // qxsvccache__wakeCount also sees what the wake-up did.
        __atomic_add_fetch(&s->wakes, 1, __ATOMIC_RELEASE);
        break;
      default:
        __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Unexpected message: %p\n", (void*)(uintptr_t)id);
        break;
    }
  }
}

void register_listener(CacheState* s) {
  // Registers at most once. Without a multiplexer, or when registering fails, the flag stays 0 and
  // the next init tries again.
  if (s->registered) return;
  IZVSVCMultiplex* m = NULL;
  if (ZVSVCMultiplex__getInstance(&m) != BRERR_NONE) return;
  IZVServiceEventSource* src = NULL;
  if (m->getServiceEventSource(&src) == BRERR_NONE) {
    if (src->registerListener(s->listener) == BRERR_NONE) s->registered = 1;
    src->dnref();
  }
  m->dnref();
}

// Under threadLock: 1 when the thread runs after the call.
int start_thread(CacheState* s) {
  if (s->thread != NULL) return 1;
  if (brthread__new(&s->thread, thread_main, s, "SVCCACHE") != BRERR_NONE) {
    s->thread = NULL;
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Unable to start thread\n");
    return 0;
  }
  return 1;
}

}  // namespace

// ---- interface -----------------------------------------------------------------

brerror_t qxsvccache__init(const char* valtoken, int flags) {
  CacheState* s = state();
  if (s == NULL) return BRERR_NOMEM;
  std::vector<QXSVCCacheNode*> removed;
  brmutex__lock(s->mutex);
  if (valtoken == NULL) {
    free(s->token);
    s->token = NULL;
  } else if (s->token == NULL || strcmp(s->token, valtoken) != 0) {
    if (s->token != NULL) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "USER CHANGE WITHOUT FLUSH!  Compensating\n");
      // Takes out the nodes in the same locked section that swaps the token, so no lookup can see
      // the old user's services beside the new token.
      removed = take_nodes(s, false, 0);
    }
    free(s->token);
    s->token = strdup(valtoken);
  }
  brmutex__unlock(s->mutex);
  release_nodes(removed);

  brmutex__lock(s->threadLock);
  register_listener(s);
  int running = s->thread != NULL;
  // The token is stored before this point, so a thread started here finds it on its first message.
  if (flags & QXSVCCACHE_FLAG_THREAD) running = start_thread(s);
  brmutex__unlock(s->threadLock);
  // Requests go only to a running thread: a queue nobody reads would fill
  // with work that a later thread would run out of its time.
  if (running) {
    // Queued ahead of the update, so the update finds the fetched token; if the fetch brought
    // none, MSG_UPDATE is skipped.
    if (valtoken == NULL) post(s, MSG_FETCH_TOKEN, 0);
    post(s, MSG_UPDATE, 0);
  }
  return BRERR_NONE;
}

brerror_t qxsvccache__flush(void) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Flushing cache...\n");
  CacheState* s = existing_state();
  if (s == NULL) return BRERR_NONE;
  brmutex__lock(s->mutex);
  std::vector<QXSVCCacheNode*> removed = take_nodes(s, false, 0);
  free(s->token);
  s->token = NULL;
  brmutex__unlock(s->mutex);
  release_nodes(removed);
  return BRERR_NONE;
}

brerror_t qxsvccache__shutdown(void) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Shutting down...\n");
  // Clearing the token first makes a refresh already under way discard its records, since
  // same_token fails when nothing is held.
  brerror__discard(qxsvccache__flush());  // always 0
  CacheState* s = existing_state();
  if (s == NULL) return BRERR_NONE;
  brmutex__lock(s->threadLock);
  brthread_s* t = s->thread;
  // threadLock is held from here until the join ends, so init and qxsvccache__wake wait and cannot
  // start or address a thread that is ending. The cache thread itself must therefore never take
  // threadLock, or the join would not return.
  s->thread = NULL;
  if (t != NULL) {
    // Blocks for room instead of dropping the message, because the join below depends on it.
    // Messages queued earlier are still handled first.
    post(s, MSG_EXIT, 1);
    const brerror_t rc = brthread__join(t);
    if (rc != BRERR_NONE)
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Cannot join the cache thread: %d (%s)\n", (int)rc,
              brerror_tostring(rc));
  }
  brmutex__unlock(s->threadLock);
  return BRERR_NONE;
}

IZVStr* qxsvccache__getOwnerCredentials(void) {
  CacheState* s = existing_state();
  if (s == NULL) return NULL;
  brmutex__lock(s->mutex);
  IZVStr* out = s->token != NULL ? new ZVStrHeap(s->token) : NULL;
  brmutex__unlock(s->mutex);
  return out;
}

IZVURL* qxsvccache__getAPIURL(const char* deviceid, const char* serviceid) {
  CacheState* s = existing_state();
  if (s == NULL) return NULL;
  IZVURL* out = NULL;
  brmutex__lock(s->mutex);
  QXSVCCacheNode* n = find_node(s, deviceid, serviceid);
  // Copied under the mutex, because a refresh could release the node's URL as soon as it is
  // unlocked.
  if (n != NULL && n->url != NULL && ZVURL__copy(&out, n->url) != BRERR_NONE) out = NULL;
  brmutex__unlock(s->mutex);
  return out;
}

static IZVStr* node_text(const char* deviceid, const char* serviceid, bool version) {
  CacheState* s = existing_state();
  if (s == NULL) return NULL;
  brmutex__lock(s->mutex);
  QXSVCCacheNode* n = find_node(s, deviceid, serviceid);
  IZVStr* out = n == NULL ? NULL : version ? n->version : n->name;
  // The extra reference is taken before unlocking; otherwise a refresh could release the text
  // between the lookup and the return.
  if (out != NULL) out->upref();
  brmutex__unlock(s->mutex);
  return out;
}

IZVStr* qxsvccache__getServiceName(const char* deviceid, const char* serviceid) {
  return node_text(deviceid, serviceid, false);
}

IZVStr* qxsvccache__getServiceVersion(const char* deviceid, const char* serviceid) {
  return node_text(deviceid, serviceid, true);
}

int64_t qxsvccache__getFreeSpace(const char* deviceid, const char* serviceid) {
  CacheState* s = existing_state();
  if (s == NULL) return -1;
  brmutex__lock(s->mutex);
  QXSVCCacheNode* n = find_node(s, deviceid, serviceid);
  int64_t space = n != NULL ? n->space : -1;
  brmutex__unlock(s->mutex);
  return space;
}

void qxsvccache__consumeFreeSpace(const char* deviceid, const char* serviceid, int64_t count) {
  CacheState* s = existing_state();
  if (s == NULL || count <= 0) return;
  brmutex__lock(s->mutex);
  QXSVCCacheNode* n = find_node(s, deviceid, serviceid);
  // With 100 left, a count of 30 leaves 70 and a count of 150 leaves 0. Comparing before
  // subtracting keeps the result from falling below 0, where -1 would mean unreadable.
  if (n != NULL && n->space > 0) n->space = n->space > count ? n->space - count : 0;
  brmutex__unlock(s->mutex);
}

brerror_t qxsvccache__forceUpdate(const char* deviceid, const char* serviceid) {
  CacheState* s = state();
  char* token = s != NULL ? copy_token(s) : NULL;
  if (token == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Skipping Update - Not logged in...\n");
    return BRERR_NONE;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Updating Service Cache...\n");
  ZVRPCGeneric* rpc = call_default(NULL, "getService", "valtoken", token, "deviceid", deviceid != NULL ? deviceid : "",
                                   "serviceid", serviceid != NULL ? serviceid : "");
  if (rpc != NULL) {
    IZVMap* m = rpc->getArgumentMap("service");
    Record r;
    // When this is false, r holds no references: build_record either did not run or stopped before
    // filling them. Releasing r is therefore needed only in the branch below.
    bool have = m != NULL && is_drive_type(m) && build_record(m, &r);
    if (m != NULL) m->dnref();
    rpc->dnref();
    if (have) {
      int64_t now = now_ticks();
      brmutex__lock(s->mutex);
      // Merges only this pair and leaves the last-listing tick alone, so refreshing one service
      // does not put off the next full listing.
      if (same_token(s, token)) merge_record(s, &r, now, false);
      brmutex__unlock(s->mutex);
      release_record(&r);
    }
  }
  free(token);
  return BRERR_NONE;
}

void qxsvccache__updateCacheNow(void) {
  CacheState* s = state();
  if (s == NULL) return;
  brmutex__lock(s->mutex);
  // Copying the token and removing expired nodes share one locked section. Expiry runs without a
  // token too, and before the listings, so a long unrefreshed service that is still listed comes
  // back as a new node.
  char* token = s->token != NULL ? strdup(s->token) : NULL;
  std::vector<QXSVCCacheNode*> expired = take_nodes(s, true, now_ticks());
  brmutex__unlock(s->mutex);
  for (QXSVCCacheNode* n : expired)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  -- EXPIRING STALE SERVICE: [%s:%s]\n", n->deviceid, n->serviceid);
  release_nodes(expired);

  if (token == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Skipping Update - Not logged in...\n");
    return;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Updating Service Cache...\n");
  list_services(s, token);
  list_albums(s, token);
  free(token);
}

// A plain secure URL is taken as given only for a service on this machine
// (the local emulated one has no TLS listener): the owner's credentials
// never cross a network in the clear.
static bool loopback_host(const char* host) {
  return host != NULL && (strcmp(host, "127.0.0.1") == 0 || strcmp(host, "localhost") == 0 ||
                          strcmp(host, "::1") == 0 || strcmp(host, "[::1]") == 0);
}

// The URL of the owner-token call: https, so the answer comes only from a
// server whose certificate verifies (a loopback secure URL aside).
BR_MUST_CHECK static brerror_t secure_url(IZVURL** out) {
  char buf[256];
  const char* text = QXSVCCACHE_DEFAULT_SECURE_URL;
  bool explicitSecure = false;
  if (ZVProperties__getProperty("svcurlsecure", buf, sizeof(buf)) >= 1) {
    text = buf;
    explicitSecure = true;
  } else if (ZVProperties__getProperty("svcurl", buf, sizeof(buf)) >= 1) {
    text = buf;
  }
  IZVURL* url = NULL;
  brerror_t rc = ZVURL__newFromString(&url, text);
  if (rc != BRERR_NONE) return rc;
  const char* scheme = url->getScheme();
  const bool plainOnPurpose = explicitSecure && scheme != NULL && strcmp(scheme, "http") == 0 &&
                              loopback_host(url->getHostname());
  if (!plainOnPurpose && (scheme == NULL || strcmp(scheme, "https") != 0)) brerror__discard(url->setScheme("https"));  // fails only past 31 characters
  *out = url;
  return BRERR_NONE;
}

brerror_t qxsvccache__retrieveValtoken(void) {
  CacheState* s = state();
  if (s == NULL) return BRERR_NOMEM;
  if (holds_token(s)) return BRERR_NONE;
  IZVURL* url = NULL;
  brerror_t rc = secure_url(&url);
  if (rc != BRERR_NONE) return rc;
  ZVRPCGeneric* rpc = NULL;
  rc = ZVHTTPConnPool__getRPC(url, &rpc);
  url->dnref();
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOp("getOwnerAuth", (const char*)NULL);
  if (rc != BRERR_NONE) {
    int code = rpc->getLastErrorCode();
    // Negating the fault code lets it share the return value with local errors; on_fetch_token
    // compares against -ZVERRCODE_NO_SUCH_DEVICE for this reason.
    if (code > 0) rc = -code;
  } else {
    const char* token = rpc->getArgumentByName("valtoken");
    bool stored = false;
    if (token != NULL && token[0] != 0) {
      brmutex__lock(s->mutex);
      // Tested again under the mutex, because an init may have stored a token during the unlocked
      // call; that one wins and the fetched one is dropped.
      if (s->token == NULL) {
        s->token = strdup(token);
        stored = s->token != NULL;
      }
      brmutex__unlock(s->mutex);
    }
    if (stored) __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Retrieved valtoken from central service\n");
  }
  rpc->dnref();
  return rc;
}

int qxsvccache__isWaitingForOnline(void) {
  CacheState* s = existing_state();
  return s != NULL ? __atomic_load_n(&s->waiting, __ATOMIC_RELAXED) : 0;
}

brerror_t qxsvccache__wake(void) {
  CacheState* s = existing_state();
  if (s == NULL) return BRERR_NOENT;
  // Held across both the test and the put, so a shutdown cannot end the thread between them and
  // leave the request behind in the queue.
  brmutex__lock(s->threadLock);
  // Only a running thread is asked: a later one would take the request for
  // one of its own.
  brerror_t rc = s->thread != NULL ? brmsgqueue__put(s->queue, MSG_WAKE, NULL, 0) : BRERR_NOENT;
  brmutex__unlock(s->threadLock);
  return rc;
}

int qxsvccache__wakeCount(void) {
  CacheState* s = existing_state();
  return s != NULL ? __atomic_load_n(&s->wakes, __ATOMIC_ACQUIRE) : 0;
}

void qxsvccache__setTickSource(qxsvccache_ticks_t fn, void* ctx) {
  s_ticks = fn != NULL ? fn : default_ticks;
  s_ticksCtx = fn != NULL ? ctx : NULL;
}
