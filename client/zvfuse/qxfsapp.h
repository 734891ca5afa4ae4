// qxfsapp: the drive core.  One object per drive process owns the tree of
// nodes the volume shows, the tables from node ids and handle numbers to
// objects, the caches (qxfscache.h), the refresh of the services and albums
// tree on the work thread "QXFSBG", and the sign-in.  The file-system
// handlers reach every node and open handle through IQXFSApp; nodes and
// handles call back into the core for records, handle numbers and tables
// through IQXFSCore (qxfscore.h), which the core also is.
//
// Modes, chosen when the core is built: one service (direct-to-service), the
// folders shared with the user (justshares), the services of one device
// (single-device), or every service of the account (virtual disk).
//
// Node ids: 1 the root, 2 "Team Folders" (virtual disk only), 3 the status
// file ".com.kestrune.KestruneDrive" (every mode; found by name, never
// listed), 61 and 63 reserved for the file-system layer's fake entries, 64
// upward every other node.  Handle numbers of files and folders share one
// sequence from 64.
//
// Locks, always in this order: a handle's mutex, then a node's reader/writer
// lock, then the table lock "qxfsapp:node table, names" or the count lock
// "qxfsapp:open counts, rwlocks".
// The table lock is held only for table work, never across a service call,
// a VFS call or a sink call.  The status lock "qxfsstatus:drive info" and
// the unique-name mutex "qxfsnode:unique names" are taken alone.
//
// Log domain "QXFSAPP".  The session token is never logged.
#ifndef QXFSAPP_H
#define QXFSAPP_H

#include <stdint.h>
#include <time.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brcache.h"
#include "brevent.h"
#include "brlist.h"
#include "brthread.h"
#include "qxfscache.h"
#include "qxfscore.h"
#include "qxfsnode.h"
#include "qxfsopenfile.h"
#include "zvhttpconnpool.h"
#include "zvmap.h"
#include "zvobj.h"
#include "zvproperties.h"
#include "zvvfs.h"
#include "zvvfsrpcsvcinfo.h"

// Events of IQXFSAppEventSink.
#define QXFSAPP_EVENT_SERVICEADDED 1  // value: the service's record (IZVMap)
#define QXFSAPP_EVENT_SIGNEDIN 4      // value: the sign-in's "user" map

// The file-system statistics the core hands out.
struct QXFSStatFS {
  uint32_t blockSize;
  uint32_t maxNameLength;
  uint64_t totalBlocks;
  uint64_t freeBlocks;
  uint64_t totalFiles;
  uint64_t freeFiles;
};

class IQXFSAppEventSink : public IZVObj {
 public:
  virtual void notifyQXFSAppEvent(int event, zvtype_t type, IZVObj* value) = 0;

 protected:
  ~IQXFSAppEventSink() {}
};

// What the file-system handlers call.  Nodes and handles come with a new
// reference; NULL when there is none.
class IQXFSApp : public IZVObj {
 public:
  virtual IQXFSNode* getNodeByPath(const char* path) = 0;
  virtual IQXFSNode* getRootNode() = 0;
  virtual IQXFSNode* getNodeByID(uint64_t id) = 0;
  virtual IQXFSNode* lookupChild(uint64_t parentId, const char* name) = 0;
  virtual IQXFSNode* lookupChild(IQXFSNode* parent, const char* name) = 0;
  virtual IQXFSNode* createChild(IQXFSNode* parent, const char* name, qxfs_nodetype_t type) = 0;
  BR_MUST_CHECK virtual brerror_t renameNode(IQXFSNode* node, const char* name) = 0;
  BR_MUST_CHECK virtual brerror_t moveNode(IQXFSNode* node, IQXFSNode* newParent, const char* newName, int replace) = 0;
  BR_MUST_CHECK virtual brerror_t deleteNode(IQXFSNode* node) = 0;
  BR_MUST_CHECK virtual brerror_t statFS(QXFSStatFS* out) = 0;
  virtual IQXFSOpenFile* openFile(IQXFSNode* node, unsigned flags) = 0;
  virtual IQXFSOpenFile* getOpenFile(uint64_t fd) = 0;
  BR_MUST_CHECK virtual brerror_t releaseOpenFile(uint64_t fd) = 0;
  virtual IQXFSOpenDirectory* openDirectory(IQXFSNode* node) = 0;
  virtual IQXFSOpenDirectory* getOpenDirectory(uint64_t fd) = 0;
  BR_MUST_CHECK virtual brerror_t releaseOpenDirectory(uint64_t fd) = 0;
  virtual void shutdownNow() = 0;
  BR_MUST_CHECK virtual brerror_t start() = 0;
  BR_MUST_CHECK virtual brerror_t addQXFSAppEventSink(IQXFSAppEventSink* sink) = 0;
  BR_MUST_CHECK virtual brerror_t removeQXFSAppEventSink(IQXFSAppEventSink* sink) = 0;
  // Borrowed while the core lives.
  virtual const char* getValtoken() = 0;

  // The forms that tell why: lookupChildEx answers BRERR_NOENT for a name
  // that does not exist and the service's error for a lookup that failed
  // otherwise; openFileEx answers the error of opening the content stream
  // (BRERR_NOTAUTH for writing in a read-only album), BRERR_INVAL for a
  // folder, or the record's fetch error.
  BR_MUST_CHECK virtual brerror_t lookupChildEx(IQXFSNode** out, uint64_t parentId, const char* name) = 0;
  BR_MUST_CHECK virtual brerror_t openFileEx(IQXFSOpenFile** out, IQXFSNode* node, unsigned flags) = 0;
  // createChild that tells why: 0 with the new node in *out (a new
  // reference); BRERR_NOTAUTH outside a service; else the parent record's
  // fetch error or the service's (BRERR_NAMETOOLONG, BRERR_EXISTS,
  // BRERR_NOSPACE, BRERR_INVAL, ...), *out untouched.
  BR_MUST_CHECK virtual brerror_t createChildEx(IQXFSNode** out, IQXFSNode* parent, const char* name,
                                                qxfs_nodetype_t type) = 0;

 protected:
  ~IQXFSApp() {}
};

// Factories.  Each signs in (with the token: getUser on g_svcurl; with user
// and password, NULL meaning g_user and g_password: loginUser on
// g_zvsvcurl__secure), writes the initial status text and builds the core.  0
// with the core in *out (count 1); the sign-in's error (nothing built); or
// BRERR_UNSPECIFIED when the sign-in gave no token.
BR_MUST_CHECK brerror_t QXFSApp__newWithToken(IQXFSApp** out, const char* token, IQXFSAppEventSink* sink);
BR_MUST_CHECK brerror_t QXFSApp__newForDevice(IQXFSApp** out, const char* token, const char* deviceid);
BR_MUST_CHECK brerror_t QXFSApp__newForService(IQXFSApp** out, const char* token, const char* deviceid, const char* serviceid);
BR_MUST_CHECK brerror_t QXFSApp__newJustShares(IQXFSApp** out, const char* token);
BR_MUST_CHECK brerror_t QXFSApp__new(IQXFSApp** out, const char* user, const char* password, IQXFSAppEventSink* sink);
BR_MUST_CHECK brerror_t QXFSApp__newForServiceUser(IQXFSApp** out, const char* user, const char* password, const char* deviceid,
                                     const char* serviceid);
BR_MUST_CHECK brerror_t QXFSApp__newJustSharesUser(IQXFSApp** out, const char* user, const char* password);
// Set-up for a process that hosts the drive core with its own preferences
// store and connection pool (the drive program sets itself up instead):
// starts the random generator, keeps props (a reference, NULL allowed) as
// g_prop and reads the account and service URLs from it
// (qxfssettings__readService), keeps pool (a reference, NULL allowed) as
// g_pool.  No log sink and no banner.  0, or the generator's error with
// nothing kept.  QXFSApp__deinit releases the generator, g_prop and g_pool
// (each left NULL).
BR_MUST_CHECK brerror_t QXFSApp__init(ZVProperties* props, IZVHTTPConnPool* pool);
void QXFSApp__deinit(void);
BR_MUST_CHECK brerror_t QXFSApp__newInternal(IQXFSApp** out, const char* user, const char* password, const char* token,
                               const char* deviceid, const char* serviceid, int justshares, IQXFSAppEventSink* sink);

// The core's clock: monotonic milliseconds.
typedef int64_t (*qxfsapp_ticks_t)(void* ctx);

class QXFSApp final : public ZVObjBase<IQXFSApp, IQXFSCore> {
 public:
  // Builds the core of a signed-in session (no service call except the
  // device's name in the single-device mode and the one-service VFS).
  // ticks (NULL: the monotonic clock) drives expiry, listing freshness and
  // the refresh interval.
  QXFSApp(const char* token, const char* deviceid, const char* serviceid, int justshares, IQXFSAppEventSink* sink,
          qxfsapp_ticks_t ticks = NULL, void* tickctx = NULL);

  IQXFSNode* getNodeByPath(const char* path) override;
  IQXFSNode* getRootNode() override;
  IQXFSNode* getNodeByID(uint64_t id) override;
  IQXFSNode* lookupChild(uint64_t parentId, const char* name) override;
  IQXFSNode* lookupChild(IQXFSNode* parent, const char* name) override;
  IQXFSNode* createChild(IQXFSNode* parent, const char* name, qxfs_nodetype_t type) override;
  BR_MUST_CHECK brerror_t renameNode(IQXFSNode* node, const char* name) override;
  BR_MUST_CHECK brerror_t moveNode(IQXFSNode* node, IQXFSNode* newParent, const char* newName, int replace) override;
  BR_MUST_CHECK brerror_t deleteNode(IQXFSNode* node) override;
  BR_MUST_CHECK brerror_t statFS(QXFSStatFS* out) override;
  IQXFSOpenFile* openFile(IQXFSNode* node, unsigned flags) override;
  IQXFSOpenFile* getOpenFile(uint64_t fd) override;
  BR_MUST_CHECK brerror_t releaseOpenFile(uint64_t fd) override;
  IQXFSOpenDirectory* openDirectory(IQXFSNode* node) override;
  IQXFSOpenDirectory* getOpenDirectory(uint64_t fd) override;
  BR_MUST_CHECK brerror_t releaseOpenDirectory(uint64_t fd) override;
  void shutdownNow() override;
  // Starts "QXFSBG" and returns once its first refresh is complete.
  BR_MUST_CHECK brerror_t start() override;
  BR_MUST_CHECK brerror_t addQXFSAppEventSink(IQXFSAppEventSink* sink) override;
  BR_MUST_CHECK brerror_t removeQXFSAppEventSink(IQXFSAppEventSink* sink) override;
  const char* getValtoken() override { return m_token.c_str(); }

  BR_MUST_CHECK brerror_t lookupChildEx(IQXFSNode** out, uint64_t parentId, const char* name) override;
  BR_MUST_CHECK brerror_t openFileEx(IQXFSOpenFile** out, IQXFSNode* node, unsigned flags) override;
  BR_MUST_CHECK brerror_t createChildEx(IQXFSNode** out, IQXFSNode* parent, const char* name,
                                        qxfs_nodetype_t type) override;

  // ---- for nodes and handles (IQXFSCore, qxfscore.h) ----
  // The node's record with a new reference: 0; BRERR_NOENT for a node that
  // has none (no file id); or the fetch's error (nothing cached).
  BR_MUST_CHECK brerror_t lookupFLRUByNode(QXFSNode* node, IZVMetadataFile** out) override;
  // Fetches the node's record from the service and copies its size and
  // times into the cached one (which keeps its identity: open streams hold
  // it), or caches it when none is.  Nothing changes while the node has more
  // open writers than ownWriters (the caller's own count): another writer's
  // view stays until it is done.  0, BRERR_NOENT for a node without a file
  // id, or the fetch's error (the cache untouched).
  BR_MUST_CHECK brerror_t refreshRecord(QXFSNode* node, int ownWriters) override;
  void checkFLRULocked(QXFSNode* node, IZVMetadataFile* record, unsigned flags) BR_REQUIRES(m_tableLock) override;
  // 1 found (node in *out with a reference when out is given), -1 negative
  // entry, 0 nothing usable.  Table lock held.
  int checkNameCacheLocked(uint64_t parentId, const char* name, QXFSNode** out, int64_t now, unsigned flags)
      BR_REQUIRES(m_tableLock);
  // The same check of the entry it (name: its name).
  int checkEntryLocked(QXFSNameCache::iterator it, const char* name, QXFSNode** out, int64_t now, unsigned flags)
      BR_REQUIRES(m_tableLock);
  // The lookups' shared path, under the lookup lock alone: 1 a fresh entry
  // of a record-backed child (a new reference in *out), -1 a fresh negative
  // entry, 0 anything the table lock's full check must settle.
  int peekNameCache(uint64_t parentId, const char* name, QXFSNode** out, int64_t now);
  // Removes every entry under parentId.  Table lock held.
  void dropNameCacheChildrenLocked(uint64_t parentId) BR_REQUIRES(m_tableLock);
  // 0; BRERR_BUSY when a live entry for the name exists.
  BR_MUST_CHECK brerror_t addNameCache(uint64_t parentId, const char* name, uint64_t childId, int64_t time);
  BR_MUST_CHECK brerror_t addNameCacheLocked(uint64_t parentId, const char* name, uint64_t childId, int64_t time)
      BR_REQUIRES(m_tableLock);
  // An add in two steps: place puts a new entry in (second true) or finds
  // the one there, table lock and lookup lock exclusive held; settle, with
  // the table lock alone, confirms the one there (BRERR_BUSY) or replaces it,
  // answering as addNameCacheLocked.
  std::pair<QXFSNameCache::iterator, bool> placeNameLocked(uint64_t parentId, const char* name, uint64_t childId,
                                                           int64_t time) BR_REQUIRES(m_tableLock);
  BR_MUST_CHECK brerror_t settleNameLocked(std::pair<QXFSNameCache::iterator, bool> placed, uint64_t parentId,
                                           const char* name, uint64_t childId, int64_t time) BR_REQUIRES(m_tableLock);
  // The node of a record, made or found by the record's key (the found
  // node takes the record's size and times, or the whole record when
  // another client renamed or moved it), and its name entered under
  // parentId; the node in *out with a new reference (NULL out: none kept).
  BR_MUST_CHECK brerror_t addNodeCache(QXFSNode** out, IZVMetadataFile* record, uint64_t parentId, int64_t time,
                                       QXFSNodeService* serviceNode) override;
  // True when the node's cached record names another name or parent than
  // record, the service's newer answer.  Table lock held.
  bool movedElsewhereLocked(QXFSNode* node, IZVMetadataFile* record) BR_REQUIRES(m_tableLock);
  // A made node into the node table (a new reference) and, with a parentId,
  // its name into the name cache: 0, or addNameCache's failure (the node
  // stays in the table).
  BR_MUST_CHECK brerror_t addNodeCache(QXFSNode* node, uint64_t parentId, int64_t time);
  uint64_t generateFD() override { return (uint64_t)__atomic_add_fetch(&m_lastFD, 1, __ATOMIC_SEQ_CST); }
  uint64_t generateNodeID() { return (uint64_t)__atomic_add_fetch(&m_lastNodeID, 1, __ATOMIC_SEQ_CST); }
  BR_MUST_CHECK brerror_t releaseOpenFileInternal(uint64_t fd) override;
  // Every open handle of node except `except`, each with a new reference,
  // in handle-number order (so resizers lock them in one order).
  void collectNodeOpenFiles(QXFSNode* node, QXFSOpenFile* except, std::vector<QXFSOpenFile*>* out) override;
  // The parent by id, else the node's service node; new reference or NULL.
  QXFSNode* getNodeParent(QXFSNode* node);
  brmutex_s* tableLock() BR_RETURNS_CAPABILITY(m_tableLock) override { return m_tableLock; }
  brmutex_s* countLock() BR_RETURNS_CAPABILITY(m_countLock) override { return m_countLock; }
  // Expiries and freshness are counted in seconds: the coarse monotonic
  // clock (at most a few milliseconds behind) spares every lookup a full
  // clock read, which costs more than the cached lookup itself.
  int64_t now() override { return m_ticks != NULL ? m_ticks(m_tickctx) : coarseTicks(); }
  static int64_t coarseTicks() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return brthread__getticks();
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  }
  int64_t startTime() const override { return m_startTime; }
  int cacheSize() const { return m_cacheSize; }
  // Entries in the metadata cache and the name cache (each under the lock).
  int flruSize();
  int nameCacheSize();

  // ---- refresh (work thread) ----
  void workThread();
  void onUpdateServicesTimer();
  BR_MUST_CHECK brerror_t updateServices();
  void updateServicesFromMaps(IZVIter* list);
  BR_MUST_CHECK brerror_t addServiceFromMap(IZVMap* record);
  BR_MUST_CHECK brerror_t updateServiceFromMap(IZVMap* record, QXFSNodeService* node);
  int shouldFilterService(IZVMap* record);
  void improveServiceName(const char* name, char* out, unsigned size);
  BR_MUST_CHECK brerror_t updateAlbums(uint64_t parentId);
  BR_MUST_CHECK brerror_t updateAlbumsFromMaps(IZVIter* list, uint64_t parentId);
  BR_MUST_CHECK brerror_t addAlbumFromMap(IZVMap* record, QXFSNodeStatic* parent);
  BR_MUST_CHECK brerror_t updateRootService();
  void updateStatFS();
  // Number of refreshes completed (for callers that wait on one).
  int refreshCount();
  // The root opener's limit on waiting for a refresh (milliseconds).
  static const int kRefreshWaitMs = 15000;

 private:
  ~QXFSApp() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  void buildMode(const char* deviceid, const char* serviceid);
  void refreshOnOpen();
  void refreshTree();
  BR_MUST_CHECK brerror_t lookupChildCacheMiss(IQXFSNode** out, uint64_t parentId, QXFSNode* parent, const char* name, int64_t now);
  void registerRefreshTimerLocked(int timeoutMs) BR_REQUIRES(m_tableLock);
  void addChildLogged(QXFSNodeStatic* parent, QXFSNode* child);
  void cacheServiceName(QXFSNodeService* node, uint64_t parentId);
  void dispatchQXFSAppEvent(int event, zvtype_t type, IZVObj* value);
  void removeChildNodeLocked(QXFSNodeStatic* parent, QXFSNode* child, uint64_t parentId) BR_REQUIRES(m_tableLock);
  QXFSNode* nodeByIDLocked(uint64_t id) BR_REQUIRES(m_tableLock);
  static void freeFLRUFile(brcache_s* cache, brcache__node_s* node, void* ctx);
  void freeFLRUFileLocked(brcache__node_s* node) BR_REQUIRES(m_tableLock);
  void eraseNameLocked(uint64_t parentId, const char* name) BR_REQUIRES(m_tableLock);
  void eraseEntryLocked(QXFSNameCache::iterator it) BR_REQUIRES(m_tableLock);

  brcond_s* m_startCond;
  int64_t m_startTime;
  brmutex_s* m_tableLock;
  std::unordered_map<QXFSFileKey, QXFSNode*, QXFSFileKeyHash, QXFSFileKeyEqual> m_keyTable
      BR_GUARDED_BY(m_tableLock);  // file key bytes -> node (no reference)
  brmutex_s* m_countLock;
  // Lookups read the name cache and the node table under this lock shared,
  // without the table lock; whoever changes either (or a node's file key)
  // holds the table lock AND this lock exclusive, only for the change itself.
  // An entry's confirmation time alone changes under the table lock, stored
  // and read atomically.
  QXFSLookupLock m_lookupLock;
  uint64_t m_lastNodeID;
  QXFSNodeService* m_serviceRoot;
  QXFSNodeStatic* m_staticRoot;
  int m_justshares;
  QXFSStatFS m_statfs;
  std::string m_token;
  std::unordered_map<uint64_t, QXFSNode*> m_nodeTable BR_GUARDED_BY(m_tableLock);  // one reference each
  brcache_s* m_flru;
  QXFSNameCache m_nameCache BR_GUARDED_BY(m_tableLock);
  uint64_t m_lastFD;
  std::unordered_map<uint64_t, QXFSOpenFile*> m_openFiles BR_GUARDED_BY(m_tableLock);      // one reference each
  std::unordered_map<uint64_t, QXFSOpenDirectory*> m_openDirs BR_GUARDED_BY(m_tableLock);  // one reference each
  brthread_s* m_thread;
  brem_s* m_em;
  int64_t m_lastRefresh BR_GUARDED_BY(m_tableLock);
  brevent_t* m_refreshTimer BR_GUARDED_BY(m_tableLock);
  int m_refreshes BR_GUARDED_BY(m_tableLock);
  IZVVFSRPCSvcInfoCache* m_svcInfo;
  int m_unnamed;
  std::vector<IQXFSAppEventSink*> m_sinks BR_GUARDED_BY(m_tableLock);
  std::string m_singleDevice;
  int m_cacheSize;
  qxfsapp_ticks_t m_ticks;
  void* m_tickctx;
  int m_shutdown;
};

#endif
