/*
 * Runs the core of a file system whose folders are remote services and shared albums. The factory
 * functions share one sign-in, which ends in a constructor that sets up the root for one of four
 * modes. start() then spawns a work thread and waits for its first refresh; a timer on that
 * thread's event loop fetches the service and album lists and matches them against the nodes
 * already there. Lookups, moves, deletions and open handles work on tables under m_tableLock, with
 * m_lookupLock taken inside it around changes that lookups can see. Nodes hold the core, so
 * shutdownNow() has to empty the tables before the last reference can go.
 */
#include "qxfsapp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "brcrypto_embedded.h"
#include "brlog.h"
#include "qxfssettings.h"
#include "qxfsstatus.h"
#include "zvrpcgeneric.h"
#include "zvurl.h"

#define LOGD "QXFSAPP"

// Served by statFS() until updateStatFS() works out a non-zero total. updateStatFS() also starts
// from a copy of this, so the fields it does not compute keep these values.
static const QXFSStatFS kInitialStatFS = {4096, QXFS_NAME_MAX, 0x40000000ull, 0x20000000ull, 0xfa000ull, 512000ull};

static int64_t wall_ms(void) { return (int64_t)brthread__getnowtime(); }

// The core's own node behind n (borrowed); NULL for none.  Every node in
// the node table is one.
static QXFSNode* core_node(IQXFSNode* n) {
  return n != NULL ? n->coreNode() : NULL;
}

// ---- hosted set-up ---------------------------------------------------------------------

// The generator of a hosting process, kept from init to deinit.
static int* g_crypto;

// Takes one reference on each argument that is not NULL and keeps it in a global until
// QXFSApp__deinit(). If the generator cannot be set up, it returns before taking a reference, so
// the caller has nothing to undo.
brerror_t QXFSApp__init(ZVProperties* props, IZVHTTPConnPool* pool) {
  brerror_t err = brcrypto__initialize(&g_crypto);
  if (err != BRERR_NONE) return err;
  if (props != NULL) {
    props->upref();
    g_prop = props;
    qxfssettings__readService();
  }
  if (pool != NULL) {
    pool->upref();
    g_pool = pool;
  }
  return BRERR_NONE;
}

// Each global is set to NULL as its reference goes. Refreshes read g_pool every time they build an
// RPC, so a core still running after this would hand them NULL instead of a pool.
void QXFSApp__deinit(void) {
  brerror__discard(brcrypto__shutdown(g_crypto));  // frees the generator; cannot fail
  g_crypto = NULL;
  if (g_prop != NULL) g_prop->dnref();
  g_prop = NULL;
  if (g_pool != NULL) g_pool->dnref();
  g_pool = NULL;
}

// ---- sign-in ---------------------------------------------------------------------------

// Hands the sign-in's "user" map to the sink (event 4) and logs the account.
static void signed_in(ZVRPCGeneric* rpc, IQXFSAppEventSink* sink) {
  IZVMap* user = rpc->getArgumentMap("user");
  const char* email = user != NULL ? user->getStringAtKey("email") : NULL;
  // A reply without an email, or without a user map, falls back to the configured g_user for the
  // log line.
  __brlog(LOGD, BRLOG_SEVERITY_INFO, "Signed in as %s\n", email != NULL ? email : g_user);
  if (sink != NULL && user != NULL) {
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "+++ Dispaching QXFSAppEvent: 0x%x 0x%x %p\n", QXFSAPP_EVENT_SIGNEDIN, ZVTYPE_IID_IZVMAP,
            (void*)user);
    sink->notifyQXFSAppEvent(QXFSAPP_EVENT_SIGNEDIN, ZVTYPE_IID_IZVMAP, user);
  }
  // Released last, since email is read from this map. The sink got the map without a reference of
  // its own, so one that wants to keep it must call upref() before returning.
  if (user != NULL) user->dnref();
}

// There are two ways to a session token. A given token is checked with getUser and kept as it is;
// otherwise loginUser trades the user and password, each defaulting to its global, for the
// "valtoken" of the reply. The sink hears of the sign-in before the core exists, and the
// constructor then registers it for later events. *out is written only on success, and the core
// still needs start().
brerror_t QXFSApp__newInternal(IQXFSApp** out, const char* user, const char* password, const char* token,
                               const char* deviceid, const char* serviceid, int justshares, IQXFSAppEventSink* sink) {
  // Without a token a device id counts only together with a service id.
  if (token == NULL && serviceid == NULL) deviceid = NULL;
  // Paired with qxfsstatus__finish() below. No path returns between the two, so a failed sign-in
  // finishes the status as well.
  qxfsstatus__begin(deviceid, serviceid, token != NULL, justshares);
  std::string kept;
  int result;
  if (token != NULL) {
    ZVRPCGeneric* rpc = new ZVRPCGeneric(g_svcurl, NULL, NULL, g_pool, 0);
    result = rpc->syncOp("getUser", "valtoken", token, NULL);
    if (result == 0) {
      kept = token;
      signed_in(rpc, sink);
    }
    rpc->dnref();
  } else if (g_zvsvcurl__secure == NULL) {
    result = BRERR_NOCONN;  // start-up has not set the secure URL
  } else {
    ZVRPCGeneric* rpc = new ZVRPCGeneric(g_zvsvcurl__secure, NULL, NULL, g_pool, 0);
    result = rpc->syncOp("loginUser", "email", user != NULL ? user : g_user, "password",
                         password != NULL ? password : g_password, NULL);
    // Success alone is not enough here: the token must also be present and not empty, or kept
    // stays empty and the sink is not told.
    if (result == 0) {
      const char* t = rpc->getArgumentByName("valtoken");
      if (t != NULL && t[0] != 0) {
        kept = t;
        signed_in(rpc, sink);
      }
    }
    rpc->dnref();
  }
  qxfsstatus__finish();
  if (result != 0) return result;
  // Reached when the call succeeded but gave no usable token. For example, a loginUser reply with
  // result 0 and an empty "valtoken" ends as BRERR_UNSPECIFIED, not as a core without a token.
  if (kept.empty()) return BRERR_UNSPECIFIED;
  *out = new QXFSApp(kept.c_str(), deviceid, serviceid, justshares, sink);
  return BRERR_NONE;
}

brerror_t QXFSApp__newWithToken(IQXFSApp** out, const char* token, IQXFSAppEventSink* sink) {
  return QXFSApp__newInternal(out, NULL, NULL, token, NULL, NULL, 0, sink);
}
// The device id survives without a service id because a token is given, and so the core comes up
// in single-device mode.
brerror_t QXFSApp__newForDevice(IQXFSApp** out, const char* token, const char* deviceid) {
  return QXFSApp__newInternal(out, NULL, NULL, token, deviceid, NULL, 0, NULL);
}
brerror_t QXFSApp__newForService(IQXFSApp** out, const char* token, const char* deviceid, const char* serviceid) {
  return QXFSApp__newInternal(out, NULL, NULL, token, deviceid, serviceid, 0, NULL);
}
// The root then holds albums directly, and refreshTree() does not ask for services at all.
brerror_t QXFSApp__newJustShares(IQXFSApp** out, const char* token) {
  return QXFSApp__newInternal(out, NULL, NULL, token, NULL, NULL, 1, NULL);
}
brerror_t QXFSApp__new(IQXFSApp** out, const char* user, const char* password, IQXFSAppEventSink* sink) {
  return QXFSApp__newInternal(out, user, password, NULL, NULL, NULL, 0, sink);
}
// With serviceid NULL the device id is dropped too, since this route has no token; the core then
// comes up as the full virtual disk, not bound to one device.
brerror_t QXFSApp__newForServiceUser(IQXFSApp** out, const char* user, const char* password, const char* deviceid,
                                     const char* serviceid) {
  return QXFSApp__newInternal(out, user, password, NULL, deviceid, serviceid, 0, NULL);
}
brerror_t QXFSApp__newJustSharesUser(IQXFSApp** out, const char* user, const char* password) {
  return QXFSApp__newInternal(out, user, password, NULL, NULL, NULL, 1, NULL);
}

// ---- construction -------------------------------------------------------------------------

static int read_cache_size(void) {
  char buf[32];
  if (qxfssettings__pref("nodecachesize", buf, sizeof buf) != BRERR_NONE) return QXFSCACHE_DEFAULT_SIZE;
  // Base 0 accepts "4096", "0x1000" and "010000" as the same number. Text that is not a number
  // reads as 0, and 0 and negative values fall back to the default just like a missing preference.
  long n = strtol(buf, NULL, 0);
  return n < 1 || n > 0x7fffffffL ? QXFSCACHE_DEFAULT_SIZE : (int)n;
}

// Leaves a core that can answer lookups but has no work thread and no services or albums listed
// yet; start() brings those. In single-device mode it makes a server call to learn the device's
// name, so it can block.
QXFSApp::QXFSApp(const char* token, const char* deviceid, const char* serviceid, int justshares,
                 IQXFSAppEventSink* sink, qxfsapp_ticks_t ticks, void* tickctx)
    : m_startCond(NULL),
      m_startTime(wall_ms()),
      m_tableLock(NULL),
      m_countLock(NULL),
      m_lastNodeID(63),
      m_serviceRoot(NULL),
      m_staticRoot(NULL),
      m_justshares(justshares),
      m_statfs(kInitialStatFS),
      m_token(token != NULL ? token : ""),
      m_flru(NULL),
      m_lastFD(63),
      m_thread(NULL),
      m_em(NULL),
      m_lastRefresh(0),
      m_refreshTimer(NULL),
      m_refreshes(0),
      m_svcInfo(NULL),
      m_unnamed(0),
      m_cacheSize(read_cache_size()),
      m_ticks(ticks),
      m_tickctx(tickctx),
      m_shutdown(0) {
  // Every call of the core takes these: a core without them cannot run.
  m_tableLock = brmutex__make("qxfsapp:node table, names");
  m_countLock = brmutex__make("qxfsapp:open counts, rwlocks");
  m_startCond = brcond__make("qxfsapp:start");
  if (sink != NULL) {
    sink->upref();
    m_sinks.push_back(sink);
  }
  __brlog(LOGD, BRLOG_SEVERITY_INFO, "Node Cache Size: %d\n", m_cacheSize);
  __brlog(LOGD, BRLOG_SEVERITY_INFO, "File LRU Cache Size: %d\n", m_cacheSize);
  // Capped so that a very large configured size does not allocate its whole table up front: a size
  // of 1000000 reserves 65536 here, and the table still grows beyond that when needed.
  m_nodeTable.reserve(std::min(m_cacheSize, 65536));
  // The cache gets this as the context of its free callback, so it has to be destroyed while the
  // core and its locks still exist.
  BRASSERT_METHOD(brcache__new(&m_flru, QXFSApp__compareFileGUID, m_cacheSize, freeFLRUFile, this) == BRERR_NONE);
  // Without the service-information cache each service VFS asks on its own.
  if (g_pool != NULL && ZVVFSRPCSvcInfoCache__new(&m_svcInfo, g_pool, g_svcurl, m_token.c_str()) != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "No service information cache\n");
  // Comes last because it needs what was set up above: m_svcInfo goes into the service's VFS, and
  // the nodes it makes are entered into the tables.
  buildMode(deviceid, serviceid);
}

// Runs in the constructor, before any other thread can reach the tables.
BR_NO_LOCK_ANALYSIS void QXFSApp::buildMode(const char* deviceid, const char* serviceid) {
  // The first matching case wins, so both ids together beat justshares, and justshares beats a
  // device id alone. In each case the root ends up with two references: the one it was created
  // with, kept in m_serviceRoot or m_staticRoot, and one for the node table. At most one of the
  // two root pointers is set, and refreshTree() and updateStatFS() choose their work by which one
  // it is.
  if (deviceid != NULL && serviceid != NULL) {
    IZVVFS* vfs = NULL;
    // When the VFS cannot be made, both root pointers stay NULL: getRootNode() then returns NULL,
    // and refreshTree() finds nothing to update.
    if (g_qxfsNewServiceVFS(&vfs, m_token.c_str(), m_svcInfo, NULL, deviceid, serviceid, NULL, g_svcurl, g_svcfileurl) ==
        BRERR_NONE) {
      m_serviceRoot = new QXFSNodeService(this, QXFS_ROOT_ID, 0, vfs, "", NULL, NULL);
      vfs->dnref();
      m_serviceRoot->upref();
      m_nodeTable[QXFS_ROOT_ID] = m_serviceRoot;
    }
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "Running in 'direct-to-service' mode\n");
  } else if (m_justshares) {
    m_staticRoot = new QXFSNodeStatic(this, QXFS_ROOT_ID, 0, QXFS_NODETYPE_DIR, "Kestrune Team Folders", 0);
    m_staticRoot->upref();
    m_nodeTable[QXFS_ROOT_ID] = m_staticRoot;
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "Running in 'justshares' mode\n");
  } else if (deviceid != NULL) {
    // From now on shouldFilterService() drops services that name a different device.
    m_singleDevice = deviceid;
    char name[256] = "";
    ZVRPCGeneric* rpc = new ZVRPCGeneric(g_svcurl, NULL, NULL, g_pool, 0);
    if (rpc->syncOp("getDevice", "valtoken", m_token.c_str(), "deviceid", deviceid, NULL) == 0) {
      IZVMap* dev = rpc->getArgumentMap("device");
      const char* n = dev != NULL ? dev->getStringAtKey("name") : NULL;
      // Copied because n is read from the map released on the next line. At most 255 bytes are
      // kept, and if the call fails the root has an empty name.
      if (n != NULL) snprintf(name, sizeof name, "%s", n);
      if (dev != NULL) dev->dnref();
    } else {
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "getService RPC failed!  Make sure version up-to-date!\n");
    }
    rpc->dnref();
    m_staticRoot = new QXFSNodeStatic(this, QXFS_ROOT_ID, 0, QXFS_NODETYPE_DIR, name, 0);
    m_staticRoot->upref();
    m_nodeTable[QXFS_ROOT_ID] = m_staticRoot;
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "Running in 'single-device' mode\n");
  } else {
    m_staticRoot = new QXFSNodeStatic(this, QXFS_ROOT_ID, 0, QXFS_NODETYPE_DIR, "", 0);
    m_staticRoot->upref();
    m_nodeTable[QXFS_ROOT_ID] = m_staticRoot;
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "Running in 'virtual disk' mode\n");
    // This folder exists only in the virtual disk mode. It has a fixed id because updateAlbums()
    // finds it by that id when it hangs the albums under it.
    QXFSNodeStatic* team = new QXFSNodeStatic(this, QXFS_TEAMFOLDERS_ID, QXFS_ROOT_ID, QXFS_NODETYPE_DIR,
                                              "Team Folders", 0);
    addChildLogged(m_staticRoot, team);
    team->dnref();
  }
  QXFSNodeStatic* status = new QXFSNodeStatic(this, QXFS_STATUSFILE_ID, QXFS_ROOT_ID, QXFS_NODETYPE_FILE,
                                              QXFS_STATUSFILE_NAME, 0);
  // Found by name alone: the root's listing leaves the status file out.
  brerror_t err = addNodeCache(status, QXFS_ROOT_ID, 0);
  if (err != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "Status file not entered: %d (%s)\n", (int)err, brerror_tostring(err));
  status->dnref();
}

// Every node holds a reference to the core, so this normally runs only after shutdownNow() has
// released the tables and the roots. The m_shutdown tests keep the roots' references from being
// dropped a second time.
QXFSApp::~QXFSApp() {
  if (!m_shutdown && m_serviceRoot != NULL) m_serviceRoot->dnref();
  if (!m_shutdown && m_staticRoot != NULL) m_staticRoot->dnref();
  for (IQXFSAppEventSink* s : m_sinks) s->dnref();
  if (m_svcInfo != NULL) {
    brerror_t err = m_svcInfo->shutdown();
    if (err != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Service information cache shutdown: %d (%s)\n", (int)err,
              brerror_tostring(err));
    m_svcInfo->dnref();
  }
  // Records still cached go through freeFLRUFileLocked, which keeps the
  // name cache under the table lock.
  brmutex__lock(m_tableLock);
  brerror__discard(brcache__destroy(m_flru));  // returns 0
  brmutex__unlock(m_tableLock);
  // The locks go last, because emptying the record cache just above still takes m_tableLock.
  brcond__destroy(m_startCond);
  brmutex__destroy(m_countLock);
  brmutex__destroy(m_tableLock);
}

// ---- node lookup ---------------------------------------------------------------------------

// The table lock or the lookup lock (shared) keeps the table still; only the
// first can be checked, so neither is.
QXFSNode* QXFSApp::nodeByIDLocked(uint64_t id) {
  auto it = m_nodeTable.find(id);
  return it != m_nodeTable.end() ? it->second : NULL;
}

// The reference is taken before the unlock; otherwise deleteNode() on another thread could drop
// the last one in between. The caller owns the result and must release it, and an unknown id gives
// NULL.
IQXFSNode* QXFSApp::getNodeByID(uint64_t id) {
  brmutex__lock(m_tableLock);
  QXFSNode* n = nodeByIDLocked(id);
  if (n != NULL) n->upref();
  brmutex__unlock(m_tableLock);
  return n;
}

IQXFSNode* QXFSApp::getRootNode() { return getNodeByID(QXFS_ROOT_ID); }

// Turns any error into NULL. A caller that must tell a missing name from a failed lookup needs
// lookupChildEx().
IQXFSNode* QXFSApp::lookupChild(uint64_t parentId, const char* name) {
  IQXFSNode* n = NULL;
  return lookupChildEx(&n, parentId, name) == BRERR_NONE ? n : NULL;
}

IQXFSNode* QXFSApp::lookupChild(IQXFSNode* parent, const char* name) {
  return parent != NULL ? lookupChild(parent->getNodeID(), name) : NULL;
}

// Walks down from the root one name at a time and holds a reference only to the node it stands on.
// For "/a//b/c" it looks up "a" in the root, "b" in that node, and then "c" as the remainder,
// since a run of slashes counts as one. It gives NULL as soon as a name is not found; otherwise
// the caller owns the node returned.
IQXFSNode* QXFSApp::getNodeByPath(const char* path) {
  if (path == NULL || path[0] == 0 || strcmp(path, "/") == 0) return getRootNode();
  // The status file has a fixed id, so this path needs no lookup by name.
  if (strcmp(path, QXFS_STATUSFILE_NAME) == 0) return getNodeByID(QXFS_STATUSFILE_ID);
  while (*path == '/') path++;
  IQXFSNode* cur = getRootNode();
  const char* slash;
  while (cur != NULL && (slash = strchr(path, '/')) != NULL) {
    char comp[256];
    // Leaves one byte of comp for the terminator, so at most 255 bytes of a component are copied.
    size_t len = std::min((size_t)(slash - path), sizeof comp - 1);
    memcpy(comp, path, len);
    comp[len] = 0;
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG2, "NODEBYPATH -- INTR [%lld] '%s'\n", (long long)cur->getNodeID(), comp);
    IQXFSNode* next = lookupChild(cur, comp);
    cur->dnref();
    cur = next;
    path = slash;
    while (*path == '/') path++;
  }
  if (cur == NULL) return NULL;
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG2, "NODEBYPATH --     [%lld] '%s'\n", (long long)cur->getNodeID(), path);
  IQXFSNode* found = lookupChild(cur, path);
  cur->dnref();
  return found;
}

QXFSNode* QXFSApp::getNodeParent(QXFSNode* node) {
  QXFSNode* p = core_node(getNodeByID(node->getParentNodeID()));  // the reference goes with p
  // When the parent's id is not in the node table, the node's own service node stands in for it.
  // Either way the caller gets a new reference, and NULL is left for a node that has neither.
  if (p == NULL && node->serviceNode() != NULL) {
    p = node->serviceNode();
    p->upref();
  }
  return p;
}

// ---- create, move, delete -------------------------------------------------------------------

IQXFSNode* QXFSApp::createChild(IQXFSNode* iparent, const char* name, qxfs_nodetype_t type) {
  IQXFSNode* node = NULL;
  return createChildEx(&node, iparent, name, type) == BRERR_NONE ? node : NULL;
}

// Creates the object at the service first and enters it into the tables only once that worked, so
// a refusal leaves no trace here. A parent that belongs to no service is refused with
// BRERR_NOTAUTH, as there is nowhere to create the object. *out is written only on success.
brerror_t QXFSApp::createChildEx(IQXFSNode** out, IQXFSNode* iparent, const char* name, qxfs_nodetype_t type) {
  QXFSNode* parent = iparent->coreNode();
  QXFSNodeService* svc = parent->serviceNode();
  if (svc == NULL) return BRERR_NOTAUTH;
  ZVRef<IZVMetadataFile> prec;
  brerror_t err = lookupFLRUByNode(parent, prec.out());
  // A parent without a file id has no record to find, so a failed lookup is expected there and
  // createObject() gets NULL as its parent. For a parent that does have an id the failure is real
  // and is returned.
  if (err != BRERR_NONE && parent->hasFileID()) return err;
  ZVRef<IZVMetadataFile> rec;
  err = svc->vfs()->createObject(NULL, prec.get(), name, type != 0 ? 1 : 0, 0, NULL, rec.out());
  QXFSNode* node = NULL;
  if (err == BRERR_NONE) err = addNodeCache(&node, rec.get(), parent->getNodeID(), now(), svc);
  if (err == BRERR_NONE && node == NULL) err = BRERR_NOMEM;
  if (err == BRERR_NONE) *out = node;
  return err;
}

// The NULL parent means the node stays where it is, and replace 0 means that another file of that
// name is not deleted first.
brerror_t QXFSApp::renameNode(IQXFSNode* node, const char* name) { return moveNode(node, NULL, name, 0); }

// Gives record the name and parent of from, the service's record of the
// same file after a move.
static void take_place(IZVMetadataFile* record, IZVMetadataFile* from) {
  // Both start as NULL so that the releases at the end also cover the case where only the first
  // getifc() succeeded.
  IZVVFSRPCMetadata* mine = NULL;
  IZVVFSRPCMetadata* theirs = NULL;
  if (record->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&mine) == BRERR_NONE &&
      from->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&theirs) == BRERR_NONE &&
      mine->updatePlaceFromOtherMeta(theirs) != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Moved record keeps its old place: [%s]\n", record->getID());
  if (mine != NULL) mine->dnref();
  if (theirs != NULL) theirs->dnref();
}

// Has the service move rec, the record of node, under newParent (NULL: where
// it is) as newName (NULL: its name): 0 with the service's record of the
// moved file in *moved (a new reference, or NULL when the service gave
// none), or the service's error.
BR_MUST_CHECK static brerror_t moveRecord(QXFSApp* core, QXFSNode* node, IZVMetadataFile* rec, QXFSNode* newParent,
                                          const char* newName, IZVMetadataFile** moved) {
  ZVRef<IZVMetadataFile> prec;
  if (newParent != NULL && core->lookupFLRUByNode(newParent, prec.out()) != BRERR_NONE) prec.reset();
  return node->serviceNode()->vfs()->moveObject(NULL, rec, prec.get(), newName, 0, NULL, moved);
}

// Moves, renames, or does both within one service. The service is asked first, and the node's
// name, key and table entries change only after it agreed, so a refused move leaves this node as
// it was. The node object and its node id stay the same throughout, even if the service gives the
// file a new id, so handles on it remain attached.
brerror_t QXFSApp::moveNode(IQXFSNode* inode, IQXFSNode* inewParent, const char* newName, int replace) {
  QXFSNode* node = inode->coreNode();
  QXFSNode* newParent = inewParent != NULL ? inewParent->coreNode() : NULL;
  // Node pointers are compared, so a target that has no service node is refused as well when the
  // file belongs to a service.
  if (newParent != NULL && newParent->serviceNode() != node->serviceNode()) {
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, " +++ CAN'T MOVE ACROSS SERVICES !!!\n");
    return BRERR_NOTAUTH;
  }
  uint64_t oldParentId = node->getParentNodeID();
  const char* curName = node->getName();
  // Nothing to do when both the parent and the name stay the same. For example, moving "a.txt" to
  // its present folder as "a.txt" returns success without a service call. The test has to come
  // before the replace step below, where the lookup of the target name would find this very file
  // and delete it.
  if ((newParent == NULL || newParent->getNodeID() == oldParentId) &&
      (newName == NULL || (curName != NULL && strcmp(newName, curName) == 0))) {
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "NOOP: moveNode(): %llu [%s]\n", (unsigned long long)oldParentId, curName ? curName : "");
    return BRERR_NONE;
  }
  ZVRef<IZVMetadataFile> rec;
  if (!node->hasFileID() || lookupFLRUByNode(node, rec.out()) != BRERR_NONE) return BRERR_NOTAUTH;
  uint64_t targetId = newParent != NULL ? newParent->getNodeID() : oldParentId;
  if (replace && newName != NULL) {
    ZVRef<IQXFSNode> victim(lookupChild(targetId, newName));
    // A name still taken would leave the move to fail at the service, or to
    // make a second file of that name.
    if (victim) {
      brerror_t err = deleteNode(victim.get());
      if (err != BRERR_NONE) return err;
    }
  }
  // Copied because curName belongs to the node, whose name changes with the move. The old text is
  // still needed afterwards to find the name entry to remove.
  std::string oldName = curName != NULL ? curName : "";
  ZVRef<IZVMetadataFile> moved;
  brerror_t err = moveRecord(this, node, rec.get(), newParent, newName, moved.out());
  if (err != BRERR_NONE) return err;
  // Held until the names, the record, the key and the parent id all agree again, so no other
  // holder of the lock sees the node half moved.
  brmutex__lock(m_tableLock);
  // Without this, a lookup of the old name under the old parent could keep finding the moved node.
  checkNameCacheLocked(oldParentId, oldName.c_str(), NULL, now(), QXFSNC_REMOVE | QXFSNC_REPLACENEG | QXFSNC_TOUCH);
  if (rec->getFileType() != 0) dropNameCacheChildrenLocked(node->getNodeID());
  const char* newId = moved ? moved->getID() : NULL;
  // Tells a file that kept its id from one that did not. With the same id the cached record can
  // stay; with a new id, or with no record returned, the old record has to leave the cache.
  if (newId != NULL && strncmp(newId, node->fileKey().fileid, QXFSCACHE_IDLEN) == 0) {
    // The same file under its new name: the record stays the one the open
    // handles write through, so their sizes and times keep reaching the node.
    take_place(rec.get(), moved.get());
    checkFLRULocked(node, rec.get(), QXFSFLRU_INSERT);
  } else {
    checkFLRULocked(node, NULL, QXFSFLRU_REMOVE);
    if (moved) {
      if (newId != NULL) {
        // The order matters. The key table must lose the entry while the node still has its old
        // key, as it could not be found under the new one; then the key changes, and only then is
        // the node entered again.
        m_keyTable.erase(node->fileKey());
        QXFSFileKey* k = node->mutableFileKey();
        // Lookups may run under the shared lookup lock alone, so holding m_tableLock is not enough
        // to change a key they may be reading.
        m_lookupLock.lock();
        QXFSFileKey__set(k, k->deviceid, k->serviceid, newId);
        m_lookupLock.unlock();
        m_keyTable[*k] = node;
      }
      checkFLRULocked(node, moved.get(), QXFSFLRU_INSERT);
    }
  }
  if (newParent != NULL) node->setParentNodeID(newParent->getNodeID());
  brmutex__unlock(m_tableLock);
  // Read again now, and used in place of newName, because a move that only changes the parent has
  // newName NULL and the node must still be entered under its name in the target folder.
  const char* name = node->getName();
  if (name != NULL) {
    // A live entry under the new name (BRERR_BUSY) stays until it expires.
    brerror_t nerr = addNameCache(targetId, name, node->getNodeID(), now());
    if (nerr != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Moved name not cached: [%s] %d (%s)\n", name, (int)nerr,
              brerror_tostring(nerr));
  }
  return BRERR_NONE;
}

// Deletes at the service and then takes the node out of the tables. The caller keeps its own
// reference, so the node object lives on until that is released. BRERR_NOENT at the end means the
// service accepted the deletion but the node was no longer in the table, for instance because
// another thread removed it first.
brerror_t QXFSApp::deleteNode(IQXFSNode* inode) {
  QXFSNode* node = inode->coreNode();
  ZVRef<IZVMetadataFile> rec;
  if (!node->hasFileID() || lookupFLRUByNode(node, rec.out()) != BRERR_NONE) return BRERR_NOTAUTH;
  ZVRef<IZVMetadataFile> prec;
  if (node->getParentNodeID() != 0) {
    ZVRef<IQXFSNode> parent(getNodeByID(node->getParentNodeID()));
    if (parent && lookupFLRUByNode(parent->coreNode(), prec.out()) != BRERR_NONE) prec.reset();
  }
  brerror_t err = node->serviceNode()->vfs()->deleteObject(NULL, prec.get(), rec.get(), 0);
  prec.reset();
  rec.reset();
  if (err != BRERR_NONE) return err;
  brmutex__lock(m_tableLock);
  // The key table holds plain pointers without a reference. Nothing is released for it, but its
  // entry must go before the node can be freed.
  m_keyTable.erase(node->fileKey());
  QXFSNode* held = NULL;
  auto it = m_nodeTable.find(node->getNodeID());
  if (it != m_nodeTable.end()) {
    held = it->second;
    m_lookupLock.lock();
    m_nodeTable.erase(it);
    m_lookupLock.unlock();
  }
  checkFLRULocked(node, NULL, QXFSFLRU_REMOVE);
  brmutex__unlock(m_tableLock);
  if (held == NULL) return BRERR_NOENT;
  // Dropped after the unlock because it may be the last reference, and freeing a node is not work
  // to do under the table lock.
  held->dnref();
  return BRERR_NONE;
}

// Answers from the figures the last refresh stored, so it makes no service call and does not fail
// when the services cannot be reached.
brerror_t QXFSApp::statFS(QXFSStatFS* out) {
  brmutex__lock(m_tableLock);
  *out = m_statfs;
  brmutex__unlock(m_tableLock);
  return BRERR_NONE;
}

// ---- open tables ------------------------------------------------------------------------------

// The handle numbered fd with a new reference, or NULL.
template <class T>
static T* find_handle(brmutex_s* lock, std::unordered_map<uint64_t, T*>* table, uint64_t fd) {
  brmutex__lock(lock);
  auto it = table->find(fd);
  T* h = it != table->end() ? it->second : NULL;
  // Taken under the lock, so that drop_handle() on another thread cannot release the last
  // reference before the caller has its own.
  if (h != NULL) h->upref();
  brmutex__unlock(lock);
  return h;
}

// Takes the handle numbered fd out of table and drops the table's
// reference: 0, or BRERR_NOENT when there is none.
template <class T>
BR_MUST_CHECK static brerror_t drop_handle(brmutex_s* lock, std::unordered_map<uint64_t, T*>* table, uint64_t fd) {
  brmutex__lock(lock);
  auto it = table->find(fd);
  T* h = NULL;
  if (it != table->end()) {
    h = it->second;
    table->erase(it);
  }
  brmutex__unlock(lock);
  if (h == NULL) return BRERR_NOENT;
  // Released after the unlock, because for an open file this may be the last reference, and that
  // release flushes and commits.
  h->dnref();
  return BRERR_NONE;
}

brerror_t QXFSApp::openFileEx(IQXFSOpenFile** out, IQXFSNode* inode, unsigned flags) {
  QXFSOpenFile* h = NULL;
  {
    // Looks the node up again by its id instead of using the caller's pointer: a node that was
    // deleted while the caller still held it is no longer in the table and gives BRERR_NOENT.
    ZVRef<IQXFSNode> node(getNodeByID(inode->getNodeID()));
    if (!node) return BRERR_NOENT;
    brerror_t err = node->coreNode()->openFile(flags, &h);
    if (err != BRERR_NONE) return err;
  }
  brmutex__lock(m_tableLock);
  m_openFiles[h->getFileDescriptor()] = h;  // the table keeps the first reference
  // This second reference is the caller's. It is taken before the unlock because the handle can be
  // found by its descriptor from now on, and another thread could release the table's reference at
  // once.
  h->upref();
  brmutex__unlock(m_tableLock);
  *out = h;
  return BRERR_NONE;
}

IQXFSOpenFile* QXFSApp::openFile(IQXFSNode* node, unsigned flags) {
  IQXFSOpenFile* h = NULL;
  return openFileEx(&h, node, flags) == BRERR_NONE ? h : NULL;
}

IQXFSOpenFile* QXFSApp::getOpenFile(uint64_t fd) { return find_handle(m_tableLock, &m_openFiles, fd); }

// Closes the handle and passes on the error of close(), which is where a failed write can still
// show. It does not touch the table itself; releaseOpenFileInternal() is the method that takes the
// entry out. The reference from getOpenFile() keeps the handle alive during close().
brerror_t QXFSApp::releaseOpenFile(uint64_t fd) {
  IQXFSOpenFile* h = getOpenFile(fd);
  if (h == NULL) return BRERR_NOENT;
  brerror_t err = h->close();
  h->dnref();
  return err;
}

brerror_t QXFSApp::releaseOpenFileInternal(uint64_t fd) { return drop_handle(m_tableLock, &m_openFiles, fd); }

// Adds one reference per handle to out, so the caller can work on the handles without holding the
// lock and must release each of them afterwards. except may be NULL to get all handles of the
// node.
void QXFSApp::collectNodeOpenFiles(QXFSNode* node, QXFSOpenFile* except, std::vector<QXFSOpenFile*>* out) {
  brmutex__lock(m_tableLock);
  for (auto& kv : m_openFiles) {
    if (kv.second->node() != node || kv.second == except) continue;
    kv.second->upref();
    out->push_back(kv.second);
  }
  brmutex__unlock(m_tableLock);
  // The table has no order of its own; sorting by descriptor gives callers the same sequence every
  // time, for example 70, 64, 66 becomes 64, 66, 70.
  std::sort(out->begin(), out->end(), [](QXFSOpenFile* a, QXFSOpenFile* b) {
    return a->getFileDescriptor() < b->getFileDescriptor();
  });
}

IQXFSOpenDirectory* QXFSApp::openDirectory(IQXFSNode* inode) {
  uint64_t id = inode->getNodeID();
  // Only these two folders are filled by the refresh. It runs before the directory is opened, so
  // the listing can show what the refresh found, and with no lock held, as refreshOnOpen() takes
  // the table lock itself.
  if (id == QXFS_ROOT_ID || id == QXFS_TEAMFOLDERS_ID) refreshOnOpen();
  QXFSOpenDirectory* d = NULL;
  {
    ZVRef<IQXFSNode> node(getNodeByID(id));
    if (!node || node->coreNode()->openDirectory(&d) != BRERR_NONE) return NULL;
  }
  brmutex__lock(m_tableLock);
  m_openDirs[d->getDirectoryDescriptor()] = d;
  // As with files, the table keeps the first reference, and the caller's is taken before the lock
  // is let go.
  d->upref();
  brmutex__unlock(m_tableLock);
  return d;
}

IQXFSOpenDirectory* QXFSApp::getOpenDirectory(uint64_t fd) { return find_handle(m_tableLock, &m_openDirs, fd); }

// Directories have no close step: the table's reference is simply dropped, and the handle goes
// once nobody else holds it.
brerror_t QXFSApp::releaseOpenDirectory(uint64_t fd) { return drop_handle(m_tableLock, &m_openDirs, fd); }

// ---- sinks and shutdown ---------------------------------------------------------------------------

brerror_t QXFSApp::addQXFSAppEventSink(IQXFSAppEventSink* sink) {
  sink->upref();
  brmutex__lock(m_tableLock);
  // Duplicates are not checked: a sink added twice is told of each event twice and must be removed
  // twice. Having a sink also matters to refreshTree(), which sets its repeat timer only while
  // this list is not empty.
  m_sinks.push_back(sink);
  brmutex__unlock(m_tableLock);
  return BRERR_NONE;
}

// Removes one entry and the reference that went with it. An event being dispatched at that moment
// can still reach the sink, because dispatchQXFSAppEvent() works on a copy of the list.
brerror_t QXFSApp::removeQXFSAppEventSink(IQXFSAppEventSink* sink) {
  brmutex__lock(m_tableLock);
  auto it = std::find(m_sinks.begin(), m_sinks.end(), sink);
  int found = it != m_sinks.end();
  if (found) m_sinks.erase(it);
  brmutex__unlock(m_tableLock);
  if (!found) return BRERR_NOENT;
  sink->dnref();
  return BRERR_NONE;
}

void QXFSApp::dispatchQXFSAppEvent(int event, zvtype_t type, IZVObj* value) {
  brmutex__lock(m_tableLock);
  // The copy, with a reference to each sink, lets the calls below run without the table lock. A
  // sink can therefore call back into the core, even to remove itself, without blocking on that
  // lock or upsetting the loop.
  std::vector<IQXFSAppEventSink*> sinks = m_sinks;
  for (IQXFSAppEventSink* s : sinks) s->upref();
  brmutex__unlock(m_tableLock);
  if (sinks.empty()) return;
  __brlog(LOGD, BRLOG_SEVERITY_INFO, "+++ Dispaching QXFSAppEvent: 0x%x 0x%x %p\n", (unsigned)event, type, (void*)value);
  for (IQXFSAppEventSink* s : sinks) {
    s->notifyQXFSAppEvent(event, type, value);
    s->dnref();
  }
}

// Stops the work thread, empties the tables under the lock into drop, and releases everything
// after the unlock. A second call finds empty tables, and m_shutdown keeps it from dropping the
// roots again.
void QXFSApp::shutdownNow() {
  brmutex__lock(m_tableLock);
  brem_s* em = m_em;
  brthread_s* thread = m_thread;
  // Cleared in the same locked step that reads it, so that of two callers only one detaches the
  // thread.
  m_thread = NULL;
  brmutex__unlock(m_tableLock);
  if (em != NULL) {
    brerror_t err = brem__signalExit(em, 0);
    if (err != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_ERROR, "Work thread not told to stop: %d (%s)\n", (int)err, brerror_tostring(err));
  }
  if (thread != NULL) {
    // The thread is detached, not joined, so a refresh may still be running when this returns.
    // That works because the thread owns the reference to the core that start() took for it.
    brerror_t err = brthread__detach(thread);
    if (err != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Work thread not detached: %d (%s)\n", (int)err, brerror_tostring(err));
  }
  std::vector<IZVObj*> drop;
  brmutex__lock(m_tableLock);
  // The order in drop is the order of release: open files, then directories, then the table's
  // nodes, and the roots last. Handles thus finish their work before the tables' references to the
  // nodes are given up.
  for (auto& kv : m_openFiles) drop.push_back(kv.second);
  m_openFiles.clear();
  for (auto& kv : m_openDirs) drop.push_back(kv.second);
  m_openDirs.clear();
  m_lookupLock.lock();
  m_nameCache.clear();
  m_lookupLock.unlock();
  __brlog(LOGD, BRLOG_SEVERITY_INFO, "Freeing FLRU: %d files\n", brcache__size(m_flru));
  brerror__discard(brcache__removeall(m_flru));  // returns 0
  for (auto& kv : m_nodeTable) drop.push_back(kv.second);
  m_lookupLock.lock();
  m_nodeTable.clear();
  m_lookupLock.unlock();
  m_keyTable.clear();
  // Every node holds the core: the roots' references go now, or neither
  // would ever go.  The pointers stay for a refresh still running, which
  // holds references of its own.
  if (!m_shutdown) {
    if (m_serviceRoot != NULL) drop.push_back(m_serviceRoot);
    if (m_staticRoot != NULL) drop.push_back(m_staticRoot);
  }
  // Set under the same lock under which onUpdateServicesTimer() reads it. A timer that fires later
  // sees it and stops before it touches the roots.
  m_shutdown = 1;
  brmutex__unlock(m_tableLock);
  // Released outside the lock: a handle's last release flushes and commits.
  for (IZVObj* o : drop) o->dnref();
}

// ---- refresh of the services and albums tree ---------------------------------------------------

#define REFRESH_REPEAT_MS 180000

static brint_t on_update_services_timer(brevent_t*, brevent_type_t, bruint_t, bruint_t, void*);

// Takes over the reference that start() acquired. Dropping it may destroy the core on this very
// thread, if shutdownNow() has run and nobody else holds it, so nothing may use core after that.
static void* work_thread_entry(void* arg) {
  QXFSApp* core = static_cast<QXFSApp*>(arg);
  core->workThread();
  core->dnref();
  return NULL;
}

// Counts finished refreshes, including those that failed.
int QXFSApp::refreshCount() {
  brmutex__lock(m_tableLock);
  int n = m_refreshes;
  brmutex__unlock(m_tableLock);
  return n;
}

// The reference is for the new thread and is given back here only if the thread could not be made.
// The table lock is held while the thread is spawned, which makes workThread() wait until m_thread
// is set and this method sleeps on the condition. The wait lets go of the lock, so the thread can
// then run its first refresh. Meant to be called once, since m_thread has room for one thread.
brerror_t QXFSApp::start() {
  upref();
  brmutex__lock(m_tableLock);
  brerror_t err = brthread__new(&m_thread, work_thread_entry, this, "QXFSBG");
  if (err != BRERR_NONE) {
    brmutex__unlock(m_tableLock);
    dnref();
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "Failed to spawn work thread: %d (%s)\n", err, brerror_tostring(err));
    brabort_f(__func__, __LINE__);
  }
  // The volume is mounted only once the first refresh is done, whatever its outcome.
  while (m_refreshes == 0) brcond__wait(m_startCond, m_tableLock);
  brmutex__unlock(m_tableLock);
  return BRERR_NONE;
}

// Table lock held; the work thread's manager exists.
void QXFSApp::registerRefreshTimerLocked(int timeoutMs) {
  brmutex__assertHeld(m_tableLock);
  // m_refreshTimer being set means that a refresh is pending or running, and refreshOnOpen()
  // relies on that to avoid asking twice. It must be NULL on entry, or the reference to the
  // earlier event would be lost.
  brerror_t err = brem__newEvent(m_em, &m_refreshTimer, "UPD-SVC", BREVENT_TYPE_TIMER, 0, timeoutMs, 0,
                                 on_update_services_timer, (brpointer_t)this);
  if (err != BRERR_NONE) {
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "Failed to register timer to update services: %d (%s)!\n", err,
            brerror_tostring(err));
    brabort_f(__func__, __LINE__);
  }
}

// Publishes m_em and sets a timer of 0 ms before it enters the loop, so the refresh that start()
// waits for is due at once. brem__loop() then keeps the thread until shutdownNow() signals the
// exit, and the rest is clean-up.
void QXFSApp::workThread() {
  brem_s* em = NULL;
  if (brem__new(&em, 4096) != BRERR_NONE) {
    __brlog("ZVFUSE", BRLOG_SEVERITY_ERROR, "ERROR: Can't create brevent manager!\n");
    brabort_f(__func__, __LINE__);
  }
  brmutex__lock(m_tableLock);
  m_em = em;
  registerRefreshTimerLocked(0);
  brmutex__unlock(m_tableLock);
  brerror_t err = brem__loop(em);
  if (err != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "Work thread's event loop ended: %d (%s)\n", (int)err, brerror_tostring(err));
  brmutex__lock(m_tableLock);
  // Cleared under the lock before the manager is destroyed below. refreshOnOpen() tests m_em under
  // the same lock, so it cannot register a timer on a manager that is gone.
  m_em = NULL;
  if (m_refreshTimer != NULL) {
    brevent__dnref(m_refreshTimer);
    m_refreshTimer = NULL;
  }
  brmutex__unlock(m_tableLock);
  err = brem__destroy(em);
  if (err != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Work thread's event manager not freed: %d (%s)\n", (int)err,
            brerror_tostring(err));
}

static brint_t on_update_services_timer(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  // The core is not given a reference here; the work thread's own reference keeps it alive as long
  // as the loop can call this.
  QXFSApp* core = (QXFSApp*)ev->data;
  core->onUpdateServicesTimer();
  return 0;
}

// Reads m_shutdown and takes the roots' references in one locked step. Either shutdownNow() came
// first and nothing is done, or the roots stay valid for the whole refresh even if a shutdown
// starts in the middle of it.
void QXFSApp::onUpdateServicesTimer() {
  brmutex__lock(m_tableLock);
  int stop = m_shutdown;
  QXFSNode* roots[2] = {m_staticRoot, m_serviceRoot};
  for (QXFSNode* r : roots)
    if (!stop && r != NULL) r->upref();
  brmutex__unlock(m_tableLock);
  if (stop) return;
  refreshTree();
  for (QXFSNode* r : roots)
    if (r != NULL) r->dnref();
}

// One refresh; the caller holds the roots.
void QXFSApp::refreshTree() {
  brerror_t services = BRERR_NONE;
  brerror_t albums = BRERR_NONE;
  // The root pointers are read without the lock, which works because they are set in the
  // constructor and shutdownNow() leaves them in place.
  if (m_staticRoot != NULL) {
    if (!m_justshares) {
      services = updateServices();
      albums = updateAlbums(QXFS_TEAMFOLDERS_ID);
    } else {
      albums = updateAlbums(QXFS_ROOT_ID);
    }
  } else if (m_serviceRoot != NULL) {
    services = updateRootService();
  }
  // The tree stays as it was; the next refresh tries again.
  if (services != BRERR_NONE || albums != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Refresh incomplete: services %d (%s), albums %d (%s)\n", (int)services,
            brerror_tostring(services), (int)albums, brerror_tostring(albums));
  updateStatFS();
  brmutex__lock(m_tableLock);
  // The count goes up under the lock together with the broadcast. A waiter therefore either sees
  // the new count before it sleeps or is already asleep and gets woken.
  m_refreshes++;
  brcond__broadcast(m_startCond);
  m_lastRefresh = now();
  if (m_refreshTimer != NULL) {
    // A timer fires again until removed; its removal fails only when it is
    // neither pending nor active, when nothing is left to fire.
    brerror_t err = brem__removeEvent(m_refreshTimer, 0);
    if (err != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Refresh timer removal: %d (%s)\n", (int)err, brerror_tostring(err));
    brevent__dnref(m_refreshTimer);
    m_refreshTimer = NULL;
  }
  // With at least one sink the refresh repeats every 180000 ms, that is three minutes. Without one
  // m_refreshTimer stays NULL, and the next refresh comes when somebody opens the root or "Team
  // Folders".
  if (!m_sinks.empty()) registerRefreshTimerLocked(REFRESH_REPEAT_MS);
  brmutex__unlock(m_tableLock);
}

// An opener of the root or "Team Folders" g_refreshIntervalMs after the last
// refresh asks for a new one and waits for it, at most kRefreshWaitMs: a
// service that does not answer must not hang every listing of the volume.
void QXFSApp::refreshOnOpen() {
  brmutex__lock(m_tableLock);
  int64_t t = now();
  // Asks only when a loop is there to run the timer, none is pending or running, and the last
  // refresh is old enough. With an interval of 10000, a last refresh at 50000 and the time now
  // 58000, the age is 8000 and nothing happens; at 60000 it is 10000 and a refresh starts. An
  // opener that finds a timer already set does not wait for it but lists what is there.
  if (m_em != NULL && m_refreshTimer == NULL && (m_lastRefresh == 0 || t - m_lastRefresh >= g_refreshIntervalMs)) {
    registerRefreshTimerLocked(0);
    int before = m_refreshes;
    // The time left is worked out again on each pass, so early wakes cannot stretch the wait
    // beyond kRefreshWaitMs. Giving up ends only the wait; the refresh itself goes on in the work
    // thread.
    int64_t deadline = brthread__getticks() + kRefreshWaitMs;
    while (m_refreshes == before) {
      int64_t left = deadline - brthread__getticks();
      if (left <= 0) {
        __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Refresh not done after %d ms; listing what is there\n", kRefreshWaitMs);
        break;
      }
      // A timeout or an early wake: the loop checks the count and the deadline.
      brerror__discard(brcond__timedwait(m_startCond, m_tableLock, (int)left));
    }
  }
  brmutex__unlock(m_tableLock);
}

// The list under name, or a map under name holding one element under elem.
static IZVIter* list_or_single(ZVRPCGeneric* rpc, const char* name, const char* elem) {
  IZVIter* it = rpc->getArgumentIterator(name);
  if (it != NULL) return it;
  IZVMap* map = rpc->getArgumentMap(name);
  if (map == NULL) return NULL;
  IZVMap* one = NULL;
  zvtype_t type = ZVTYPE_IID_IZVMAP;
  if (map->getAtKey(elem, &type, (void**)&one) == BRERR_NONE && one != NULL) {
    // Wraps the single map in an iterator, so callers need only one loop for both shapes of the
    // reply. They own the iterator and release it; NULL means the reply had neither shape.
    brerror_t err = ZVObjIter__new(&it, ZVTYPE_IID_IZVMAP, one, 0);
    if (err != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "No iterator over the single %s: %d (%s)\n", elem, (int)err,
              brerror_tostring(err));
    one->dnref();
  }
  map->dnref();
  return it;
}

brerror_t QXFSApp::updateServices() {
  ZVRPCGeneric* rpc = new ZVRPCGeneric(g_svcurl, NULL, NULL, g_pool, 0);
  brerror_t err = rpc->syncOp("listServices", "valtoken", m_token.c_str(), NULL);
  if (err == BRERR_NONE) {
    IZVIter* list = list_or_single(rpc, "services", "service");
    // A reply that holds no list in either shape leaves the present services alone: they are
    // removed only by comparison with a list that did arrive.
    if (list != NULL) {
      updateServicesFromMaps(list);  // each service's failure is logged there
      list->dnref();
    }
  }
  rpc->dnref();
  return err;
}

// Looks at the first character only: "1", "true" and "True" count as online, while NULL, an empty
// text, "0" and "yes" do not.
static int is_online(const char* v) { return v != NULL && (v[0] == '1' || v[0] == 'T' || v[0] == 't'); }
static const char* str_or_empty(const char* s) { return s != NULL ? s : ""; }

// Returns 1 for a service to leave out. A record that names no device passes once it is online,
// because the remaining tests all compare device ids.
int QXFSApp::shouldFilterService(IZVMap* record) {
  if (!is_online(record->getStringAtKey("online"))) return 1;
  const char* dev = record->getStringAtKey("deviceid");
  if (dev == NULL || dev[0] == 0) return 0;
  // Looks for the id anywhere in the setting's text, so one setting can name several devices:
  // "17,42" leaves out the services of device "42".
  if (g_skipDeviceIDs != NULL && strstr(g_skipDeviceIDs, dev) != NULL) return 1;
  if (g_skipLocal && g_localDeviceID != NULL && strstr(g_localDeviceID, dev) != NULL) return 1;
  if (!m_singleDevice.empty() && m_singleDevice != dev) return 1;
  return 0;
}

// Keeps g_localDeviceID current for shouldFilterService(). A failed call leaves the earlier id in
// place, and so does a reply that has other values but no device id; only a successful reply with
// no values at all clears it.
static void learn_local_device(void) {
  ZVRPCGeneric* rpc = new ZVRPCGeneric("http://xqxlxqxzvagent/svc/zvactrl", NULL, NULL, NULL, 0);
  if (rpc->syncOp("getStatus", NULL) == 0) {
    IZVMap* outs = rpc->getAllOutputArgs();
    const char* dev = rpc->getArgumentByName("deviceid");
    if (dev != NULL) {
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "Skipping Local Device: [%s]...\n", dev);
      free(g_localDeviceID);
      // Copied because dev is read from the RPC object released at the end. The global owns its
      // copy, which is why the old one is freed first.
      g_localDeviceID = strdup(dev);
    } else if (outs == NULL) {
      free(g_localDeviceID);
      g_localDeviceID = NULL;
    }
    if (outs != NULL) outs->dnref();
  }
  rpc->dnref();
}

namespace {
// One entry of the server's list. map is an owned reference; node is the existing node that
// matches it, also an owned reference, or NULL when a node has yet to be made. The loop that works
// through the entries releases both.
struct Wanted {
  IZVMap* map;
  QXFSNodeService* node;
};
}  // namespace

// Takes every map of list (a reference each) into wanted by the text at key;
// skip says which to drop.
template <class Skip>
static void collect_wanted(IZVIter* list, const char* key, std::map<std::string, Wanted>* wanted, Skip skip) {
  for (;;) {
    zvtype_t type = ZVTYPE_IID_IZVMAP;
    IZVMap* m = NULL;
    if (list->getNext(&type, (void**)&m) != BRERR_NONE) break;
    if (m == NULL) continue;
    const char* k = m->getStringAtKey(key);
    // The first map of a given key wins: for the ids s1, s2, s1 two entries remain and the third
    // map is released here. Maps without a key are dropped too, as nothing could match them to a
    // node.
    if (skip(m) || k == NULL || k[0] == 0 || wanted->count(k) != 0) {
      m->dnref();
      continue;
    }
    (*wanted)[k] = Wanted{m, NULL};
  }
}

// Takes a service or album node out of the tree: out of its parent's
// children, its name entry and the node table.
void QXFSApp::removeChildNodeLocked(QXFSNodeStatic* parent, QXFSNode* child, uint64_t parentId) {
  brmutex__assertHeld(m_tableLock);
  // The child came from the parent's own list: a miss means a second
  // removal raced this one, and the rest is done already or harmless.
  brerror_t err = parent->removeChildNodeLocked(child);
  if (err != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Child %llu not in its parent's list: %d (%s)\n",
            (unsigned long long)child->getNodeID(), (int)err, brerror_tostring(err));
  const char* name = child->getName();
  if (name != NULL) eraseNameLocked(parentId, name);
  auto it = m_nodeTable.find(child->getNodeID());
  // The pointer is compared as well as the id, so the table's reference is dropped only if the
  // table still holds this very node.
  if (it != m_nodeTable.end() && it->second == child) {
    m_lookupLock.lock();
    m_nodeTable.erase(it);
    m_lookupLock.unlock();
    child->dnref();  // the table's reference; the caller holds its own
  }
}

// Brings the root's children in line with the list: it indexes the wanted maps by service id,
// matches or removes the present children, then updates the matched nodes and adds the rest. With
// children s1 and s2 and a list of s2 and s3, s1 is removed, s2 updated and s3 added. A matched
// service keeps its node and node id, so handles and entries that refer to it remain good.
void QXFSApp::updateServicesFromMaps(IZVIter* list) {
  // Has to come before the maps are collected, since the filter reads the id learned here.
  if (g_skipLocal) learn_local_device();
  std::map<std::string, Wanted> wanted;
  collect_wanted(list, "serviceid", &wanted, [this](IZVMap* m) {
    if (!shouldFilterService(m)) return false;
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "Skipping Service: [%s][%s] '%s'\n", str_or_empty(m->getStringAtKey("deviceid")),
            str_or_empty(m->getStringAtKey("serviceid")), str_or_empty(m->getStringAtKey("name")));
    return true;
  });
  std::vector<uint64_t> children;
  // A copy of the ids, so that removing children in the loop does not disturb the walk. A child
  // that went away since the copy is simply not found and is skipped.
  m_staticRoot->snapshotChildren(&children);
  for (uint64_t id : children) {
    IQXFSNode* child = getNodeByID(id);
    if (child == NULL) continue;
    QXFSNodeService* svc = NULL;
    // Only service nodes with an RPC side take part. "Team Folders" is a child of the root too and
    // must not be removed for missing from the service list.
    if (child->getifc(ZVTYPE_IID_QXFSNODESERVICE, (void**)&svc) != BRERR_NONE || svc->rpc() == NULL) {
      if (svc != NULL) svc->dnref();
      child->dnref();
      continue;
    }
    const char* sid = svc->getServiceID();
    auto w = sid != NULL ? wanted.find(sid) : wanted.end();
    if (w != wanted.end()) {
      // A reference for the entry itself, apart from the one getifc() gave, which is dropped at
      // the end of this pass.
      svc->upref();
      w->second.node = svc;
    } else {
      std::string dev = str_or_empty(svc->getDeviceID());
      std::string sv = str_or_empty(sid);
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "Removing Service: [%s][%s] '%s'\n", dev.c_str(), sv.c_str(), str_or_empty(svc->getName()));
      brmutex__lock(m_tableLock);
      removeChildNodeLocked(m_staticRoot, svc, QXFS_ROOT_ID);
      brmutex__unlock(m_tableLock);
      if (!dev.empty() && !sv.empty() && qxfsstatus__removeService(dev.c_str(), sv.c_str()) != BRERR_NONE)
        __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Service [%s][%s] was not in the status file\n", dev.c_str(), sv.c_str());
    }
    svc->dnref();
    child->dnref();
  }
  // Runs after the removals, so a name that a departed service held in the name cache is free
  // again for a new one.
  for (auto& kv : wanted) {
    if (kv.second.node != NULL) {
      brerror_t err = updateServiceFromMap(kv.second.map, kv.second.node);
      if (err != BRERR_NONE)
        __brlog(LOGD, BRLOG_SEVERITY_INFO, "Service [%s] not updated: %d (%s)\n", kv.first.c_str(), (int)err,
                brerror_tostring(err));
      kv.second.node->dnref();
    } else {
      brerror_t err = addServiceFromMap(kv.second.map);
      if (err != BRERR_NONE)
        __brlog(LOGD, BRLOG_SEVERITY_INFO, "Service [%s] not added: %d (%s)\n", kv.first.c_str(), (int)err,
                brerror_tostring(err));
    }
    kv.second.map->dnref();
  }
}

// The content URL of a service reached directly: "fileurl", else "apiurl"
// with a last segment "api" turned into "files".
static std::string content_url(IZVMap* record) {
  const char* fileurl = record->getStringAtKey("fileurl");
  if (fileurl != NULL && fileurl[0] != 0) return fileurl;
  const char* apiurl = record->getStringAtKey("apiurl");
  if (apiurl == NULL || apiurl[0] == 0) return std::string();
  std::string u = apiurl;
  if (!u.empty() && u.back() == '/') u.pop_back();
  // For example, "/svc/api/" loses its last slash, its last segment is "api", and the result is
  // "/svc/files". A URL ending in another segment, such as "/svc/v2", gives an empty string, and
  // the callers then use g_svcfileurl.
  size_t slash = u.rfind('/');
  if (slash != std::string::npos && u.compare(slash + 1, std::string::npos, "api") == 0) {
    return u.substr(0, slash + 1) + "files";
  }
  return std::string();
}

void QXFSApp::improveServiceName(const char* name, char* out, unsigned size) {
  if (name != NULL && name[0] != 0) {
    snprintf(out, size, "%s", name);
    return;
  }
  // The first service without a name becomes "Unnamed", the next "Unnamed 1", then "Unnamed 2".
  // The counter belongs to the core and goes up with each use, so these names differ from one
  // another.
  if (m_unnamed == 0)
    snprintf(out, size, "Unnamed");
  else
    snprintf(out, size, "Unnamed %d", m_unnamed);
  m_unnamed++;
}

// Both numbers of "space" ("free/total") when both are non-zero.
static int parse_space(IZVMap* record, int64_t out[2]) {
  const char* space = record->getStringAtKey("space");
  long long a = 0, b = 0;
  // "120000/500000" gives 120000 free in out[0] and 500000 in total in out[1]. A text with a
  // single number fails the count of 2; on failure out is left untouched and callers keep the
  // figures they have.
  if (space == NULL || sscanf(space, "%lld/%lld", &a, &b) != 2 || a == 0 || b == 0) return 0;
  out[0] = a;
  out[1] = b;
  return 1;
}

// Makes the VFS first, so a failure there leaves nothing entered anywhere. The node is then put
// into the tree, the status file is told, and the sinks hear of it last, so that one reacting to
// the event can already find the service.
brerror_t QXFSApp::addServiceFromMap(IZVMap* record) {
  const char* name = record->getStringAtKey("name");
  const char* type = record->getStringAtKey("type");
  // The type is compared over 10 characters, the whole length of "xqx:kestfs", so a longer type
  // that begins with it is accepted as well.
  if (!is_online(record->getStringAtKey("online")) || type == NULL || strncmp(type, "xqx:kestfs", 10) != 0) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "Skipping Offline Service: '%s'\n", str_or_empty(name));
    return BRERR_INVAL;
  }
  const char* dev = record->getStringAtKey("deviceid");
  const char* sid = record->getStringAtKey("serviceid");
  const char* apiurl = record->getStringAtKey("apiurl");
  std::string files = content_url(record);
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "Adding Service: [%s][%s] '%s'\n", str_or_empty(dev), str_or_empty(sid), str_or_empty(name));
  IZVVFS* vfs = NULL;
  brerror_t err = g_qxfsNewServiceVFS(&vfs, m_token.c_str(), m_svcInfo, record, dev, sid, NULL,
                                      apiurl != NULL && apiurl[0] ? apiurl : g_svcurl,
                                      !files.empty() ? files.c_str() : g_svcfileurl);
  if (err != BRERR_NONE) return err;
  char display[256];
  improveServiceName(name, display, sizeof display);
  QXFSNodeService* node = new QXFSNodeService(this, generateNodeID(), QXFS_ROOT_ID, vfs, display, NULL, NULL);
  addChildLogged(m_staticRoot, node);
  int64_t space[2];
  if (parse_space(record, space)) {
    // The node can already be found by other threads at this point, and m_space is read under this
    // lock by updateStatFS().
    brmutex__lock(m_tableLock);
    node->m_space[0] = space[0];
    node->m_space[1] = space[1];
    brmutex__unlock(m_tableLock);
  }
  if (dev != NULL && dev[0] && sid != NULL && sid[0]) {
    brerror_t serr = qxfsstatus__addService(dev, sid, node->getName());
    if (serr != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_ERROR, "Service [%s][%s] not in the status file: %d (%s)\n", dev, sid, (int)serr,
              brerror_tostring(serr));
  }
  node->dnref();
  // The root's modification time moves because its listing has changed.
  m_staticRoot->touchModified(wall_ms());
  dispatchQXFSAppEvent(QXFSAPP_EVENT_SERVICEADDED, ZVTYPE_IID_IZVMAP, record);
  vfs->dnref();
  return BRERR_NONE;
}

// An API URL that cannot be parsed is an error. A content URL that cannot be parsed only means
// that neither URL is changed, and the result is still success. *changed is set only when
// updateURLs() accepted the pair and is otherwise left as the caller had it.
BR_MUST_CHECK static brerror_t update_urls(IZVVFSRPC* rpc, const char* api, const char* files, int* changed) {
  IZVURL* a = NULL;
  IZVURL* f = NULL;
  brerror_t err = ZVURL__newFromString(&a, api);
  if (err != BRERR_NONE) return err;
  if (ZVURL__newFromString(&f, files) != BRERR_NONE) f = NULL;
  if (f != NULL) {
    if (rpc->updateURLs(a, f) == BRERR_NONE) *changed = 1;
    f->dnref();
  }
  a->dnref();
  return BRERR_NONE;
}

// Applies the URLs, the name and the space of a record to a node that already exists, and marks
// the root as modified only if something changed. The result is that of the URL step alone; the
// name and the space are handled even if that step failed.
brerror_t QXFSApp::updateServiceFromMap(IZVMap* record, QXFSNodeService* node) {
  const char* name = record->getStringAtKey("name");
  const char* apiurl = record->getStringAtKey("apiurl");
  std::string files = content_url(record);
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "Updating Service: [%s][%s] '%s'\n", str_or_empty(record->getStringAtKey("deviceid")),
          str_or_empty(record->getStringAtKey("serviceid")), str_or_empty(name));
  int changed = 0;
  brerror_t result = BRERR_NONE;
  if (node->rpc() != NULL)
    result = update_urls(node->rpc(), apiurl != NULL && apiurl[0] ? apiurl : g_svcurl,
                         !files.empty() ? files.c_str() : g_svcfileurl, &changed);
  if (name != NULL && name[0] != 0) {
    char want[256];
    // Cut to 255 bytes, the same limit addServiceFromMap() applies through its buffer. Without it
    // a longer name would differ from the stored one at every refresh and be set again each time.
    snprintf(want, sizeof want, "%s", name);
    std::string cur = str_or_empty(node->getName());
    uint64_t pid = node->getParentNodeID();
    if (cur.empty()) {
      node->setName(want, NULL);
      // In direct-to-service mode this node is the root itself and has no parent under which a
      // name could be looked up.
      if (node->getNodeID() != QXFS_ROOT_ID) cacheServiceName(node, pid);
      changed = 1;
    } else if (!QXFSNodeService__isNameEqual(node, want)) {
      // The registration keeps the name the service gave, which differs
      // from the display name of a second service of that name.
      brmutex__lock(m_tableLock);
      // The entry is found by the old name, so it goes before the node is renamed; left in place,
      // it would keep the service reachable under a name it no longer has.
      eraseNameLocked(pid, cur.c_str());
      brmutex__unlock(m_tableLock);
      node->setName(want, NULL);
      if (node->getNodeID() != QXFS_ROOT_ID) cacheServiceName(node, pid);
      changed = 1;
    }
  }
  int64_t space[2];
  if (parse_space(record, space)) {
    brmutex__lock(m_tableLock);
    if (node->m_space[0] != space[0] || node->m_space[1] != space[1]) {
      node->m_space[0] = space[0];
      node->m_space[1] = space[1];
      changed = 1;
    }
    brmutex__unlock(m_tableLock);
  }
  // m_staticRoot is NULL in direct-to-service mode, where the service is the root and there is no
  // folder above it to mark.
  if (changed && m_staticRoot != NULL) m_staticRoot->touchModified(wall_ms());
  return result;
}

// Takes the place of updateServices() when one service is the root: it asks for just that service,
// by the ids its RPC side carries. Success without a "service" map in the reply counts as
// BRERR_NOENT.
brerror_t QXFSApp::updateRootService() {
  IZVVFSRPC* rpcside = m_serviceRoot->rpc();
  if (rpcside == NULL) return BRERR_NOENT;
  ZVRPCGeneric* rpc = new ZVRPCGeneric(g_svcurl, NULL, NULL, g_pool, 0);
  brerror_t err = rpc->syncOp("getService", "valtoken", m_token.c_str(), "deviceid",
                              str_or_empty(rpcside->getDeviceID()), "serviceid", str_or_empty(rpcside->getServiceID()),
                              NULL);
  if (err != BRERR_NONE) {
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "getService RPC failed!  Make sure version up-to-date!\n");
  } else {
    IZVMap* svc = rpc->getArgumentMap("service");
    if (svc != NULL) {
      err = updateServiceFromMap(svc, m_serviceRoot);
      svc->dnref();
    } else {
      err = BRERR_NOENT;
    }
  }
  rpc->dnref();
  return err;
}

brerror_t QXFSApp::updateAlbums(uint64_t parentId) {
  ZVRPCGeneric* rpc = new ZVRPCGeneric(g_svcurl, NULL, NULL, g_pool, 0);
  brerror_t err = rpc->syncOp("listAlbums", "shared", "1", "valtoken", m_token.c_str(), NULL);
  if (err == BRERR_NONE) {
    IZVIter* list = list_or_single(rpc, "albums", "album");
    // As with services, a successful call whose reply holds no list leaves the present albums
    // alone and returns success.
    if (list != NULL) {
      err = updateAlbumsFromMaps(list, parentId);
      list->dnref();
    }
  }
  rpc->dnref();
  return err;
}

brerror_t QXFSApp::updateAlbumsFromMaps(IZVIter* list, uint64_t parentId) {
  // Works like updateServicesFromMaps(), with albums matched by their album id under the given
  // parent. The reference in p keeps the parent alive until the end.
  ZVRef<IQXFSNode> p(getNodeByID(parentId));
  QXFSNodeStatic* parent = core_node(p.get()) != NULL ? p->coreNode()->asStatic() : NULL;
  // An id with no static node behind it ends here, before a map is taken from the list, so there
  // is nothing to release.
  if (parent == NULL) return BRERR_FAULT;
  std::map<std::string, Wanted> wanted;
  collect_wanted(list, "albumid", &wanted, [](IZVMap*) { return false; });
  std::vector<uint64_t> children;
  parent->snapshotChildren(&children);
  for (uint64_t id : children) {
    ZVRef<IQXFSNode> child(getNodeByID(id));
    // Children that are not albums are passed over and stay in the tree.
    QXFSNodeServiceAlbum* album = core_node(child.get()) != NULL ? child->coreNode()->asAlbum() : NULL;
    if (album != NULL) {
      auto w = wanted.find(album->albumID());
      if (w != wanted.end()) {
        album->upref();
        w->second.node = album;
      } else {
        __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "Removing Album From '%s': [%s] '%s'\n", parent->getName(), album->albumID(),
                str_or_empty(album->getName()));
        brmutex__lock(m_tableLock);
        removeChildNodeLocked(parent, album, parentId);
        brmutex__unlock(m_tableLock);
      }
    }
  }
  for (auto& kv : wanted) {
    if (kv.second.node != NULL) {
      QXFSNodeServiceAlbum* album = kv.second.node->asAlbum();  // every node wanted here is an album
      if (album->albumInfo() != NULL && album->albumInfo()->updateFromMap(kv.second.map) != BRERR_NONE)
        __brlog(LOGD, BRLOG_SEVERITY_INFO, "Album [%s] not updated\n", kv.first.c_str());
      parent->touchModified(wall_ms());
      album->dnref();
    } else {
      brerror_t err = addAlbumFromMap(kv.second.map, parent);
      if (err != BRERR_NONE)
        __brlog(LOGD, BRLOG_SEVERITY_INFO, "Album [%s] not added: %d (%s)\n", kv.first.c_str(), (int)err,
                brerror_tostring(err));
    }
    kv.second.map->dnref();
  }
  return BRERR_NONE;
}

// Turns an album record into a node: it checks the ids in the "root" map, makes a VFS for that
// device and service, fetches the record of the album's top folder and builds the node around it.
// A failure on the way means no node is entered.
brerror_t QXFSApp::addAlbumFromMap(IZVMap* record, QXFSNodeStatic* parent) {
  const char* albumId = record->getStringAtKey("albumid");
  if (albumId == NULL) albumId = record->getStringAtKey("shareid");
  const char* name = record->getStringAtKey("name");
  char pref[8];
  // Becomes 0 only when the preference reads exactly "0". A missing preference or any other text
  // leaves it at 1, and albums without a root file are then ignored.
  int skip = !(qxfssettings__pref("ignoreweirdalbums", pref, sizeof pref) == BRERR_NONE && strcmp(pref, "0") == 0);
  IZVMap* root = NULL;
  zvtype_t type = ZVTYPE_IID_IZVMAP;
  if (record->getAtKey("root", &type, (void**)&root) != BRERR_NONE) root = NULL;
  const char* dev = NULL;
  const char* sid = NULL;
  if (root == NULL && skip) {
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "Ignoring album without root file: [%s] '%s'\n", str_or_empty(albumId), str_or_empty(name));
    return BRERR_INVAL;
  }
  if (root != NULL) {
    dev = root->getStringAtKey("deviceid");
    sid = root->getStringAtKey("serviceid");
    if (dev == NULL || sid == NULL || dev[0] == '\0' || sid[0] == '\0') {
      // Without both ids no service can serve the album; the service
      // cache keys on them and would not survive a missing one (an empty
      // one names no service either).
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Ignoring album whose root has no device or service id: [%s] '%s' [%s][%s]\n",
              str_or_empty(albumId), str_or_empty(name), str_or_empty(dev), str_or_empty(sid));
      root->dnref();
      return BRERR_INVAL;
    }
    __brlog(LOGD, BRLOG_SEVERITY_INFO, "Adding Album To '%s': [%s] [%s][%s] '%s'\n", parent->getName(), str_or_empty(albumId),
            str_or_empty(dev), str_or_empty(sid), str_or_empty(name));
    // Done before the VFS is made, because that VFS is given the same cache. A failure is only
    // logged, and the album is tried anyway.
    brerror_t ierr = m_svcInfo != NULL ? m_svcInfo->updateServiceInfo(dev, sid, root) : BRERR_NONE;
    if (ierr != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "No service information for [%s][%s]: %d (%s)\n", dev, sid, (int)ierr,
              brerror_tostring(ierr));
  } else {
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Adding Root-less Album To '%s': [%s] '%s'\n", parent->getName(), str_or_empty(albumId),
            str_or_empty(name));
  }
  QXFSVFSRPCAlbumInfo* info = new QXFSVFSRPCAlbumInfo(record);
  IZVVFS* vfs = NULL;
  brerror_t err = g_qxfsNewServiceVFS(&vfs, m_token.c_str(), m_svcInfo, root, dev, sid, info, g_svcurl, g_svcfileurl);
  IZVVFSRPC* rpc = NULL;
  if (err == BRERR_NONE && vfs->getifc(ZVTYPE_IID_IZVVFSRPC, (void**)&rpc) != BRERR_NONE) err = BRERR_INVAL;
  IZVMetadataFile* rootRec = NULL;
  // The else covers a VFS that could not be made or has no RPC side, and reports both as
  // BRERR_INVAL; an error of getFileByMap() itself is passed on unchanged. All of these go on to
  // the common releases at the end.
  if (err == BRERR_NONE) err = rpc->getFileByMap(root != NULL ? root : record, &rootRec);
  else err = BRERR_INVAL;
  if (err == BRERR_NONE) {
    // An album without a name is shown under its id.
    const char* shown = name != NULL && name[0] ? name : str_or_empty(albumId);
    brmutex__lock(m_tableLock);  // the node's record goes into the metadata cache
    QXFSNodeServiceAlbum* node = new QXFSNodeServiceAlbum(this, generateNodeID(), parent->getNodeID(), vfs, 0,
                                                          albumId, shown, info, rootRec);
    brmutex__unlock(m_tableLock);
    addChildLogged(parent, node);
    node->dnref();
    parent->touchModified(wall_ms());
    rootRec->dnref();
  }
  if (rpc != NULL) rpc->dnref();
  if (vfs != NULL) vfs->dnref();
  if (root != NULL) root->dnref();
  info->dnref();
  return err;
}

// Turns the byte counts in m_space into blocks of 4096, for the one root service or summed over
// all services. For example, 4096000 free of 8192000 in total becomes 1000 free of 2000 blocks,
// and a second such service doubles both. In just-shares mode the starting figures stay as they
// are.
void QXFSApp::updateStatFS() {
  QXFSStatFS s = kInitialStatFS;
  if (m_serviceRoot != NULL) {
    brmutex__lock(m_tableLock);
    s.totalBlocks = (uint64_t)m_serviceRoot->m_space[1] / 4096;
    s.freeBlocks = (uint64_t)m_serviceRoot->m_space[0] / 4096;
    brmutex__unlock(m_tableLock);
  } else if (!m_justshares && m_staticRoot != NULL) {
    std::vector<uint64_t> children;
    m_staticRoot->snapshotChildren(&children);
    // The block counts start from zero because they are summed, while the file counts are not
    // reset: each service adds a fixed number to the starting figures.
    s.totalBlocks = s.freeBlocks = 0;
    for (uint64_t id : children) {
      if (id == QXFS_TEAMFOLDERS_ID) continue;
      ZVRef<IQXFSNode> child(getNodeByID(id));
      QXFSNodeService* svc = core_node(child.get()) != NULL ? child->coreNode()->asService() : NULL;
      if (svc != NULL) {
        // Locked anew for each service, not around the whole loop, because getNodeByID() takes the
        // same lock.
        brmutex__lock(m_tableLock);
        s.freeBlocks += (uint64_t)svc->m_space[0] / 4096;
        s.totalBlocks += (uint64_t)svc->m_space[1] / 4096;
        brmutex__unlock(m_tableLock);
        s.totalFiles += 1024000;
        s.freeFiles += 512000;
      }
    }
  }
  // A total of zero means no service has reported its space yet, and the figures stored earlier
  // are then kept, so the volume does not appear to have no room.
  if (s.totalBlocks != 0) {
    brmutex__lock(m_tableLock);
    m_statfs = s;
    brmutex__unlock(m_tableLock);
  }
}

// Listings read the parent's list and lookups the name cache: a child in
// one and not the other is listed but not found (or found but not listed).
void QXFSApp::addChildLogged(QXFSNodeStatic* parent, QXFSNode* child) {
  brerror_t listed = parent->addChildNode(child);
  // Tried even if the list entry failed, so the log can tell which half is missing. The 0 in place
  // of a time makes an entry that does not expire, whereas createChildEx() passes now() for files
  // inside a service.
  brerror_t cached = addNodeCache(child, parent->getNodeID(), 0);
  if (listed != BRERR_NONE || cached != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "Child %llu of %llu half entered: list %d (%s), cache %d (%s)\n",
            (unsigned long long)child->getNodeID(), (unsigned long long)parent->getNodeID(), (int)listed,
            brerror_tostring(listed), (int)cached, brerror_tostring(cached));
}

// Display names are unique among services, not against the drive's own
// names: a live entry there (BRERR_BUSY, "Team Folders" or the status file)
// keeps the renamed service from being found by its name.  The entry never
// expires, as a service's entry made when it was added: only a refresh
// changes service names, and a lookup that missed it could not find the
// service again (the root has no service to ask).
void QXFSApp::cacheServiceName(QXFSNodeService* node, uint64_t parentId) {
  // Read from the node after the caller's setName(), so the entry carries the name the node really
  // ended up with, which may not be the one asked for.
  const char* name = node->getName();
  brerror_t err = addNameCache(parentId, name, node->getNodeID(), 0);
  if (err != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Service name [%s] not cached: %d (%s)\n", name != NULL ? name : "", (int)err,
            brerror_tostring(err));
}
