// The caches of the drive core: methods of QXFSApp kept apart from the
// core's other work.  Every table here belongs to the table lock.
#include "qxfscache.h"

#include <stdio.h>
#include <string.h>

#include "brht.h"
#include "brlog.h"
#include "qxfsapp.h"
#include "qxfssettings.h"

#define LOGD "QXFSAPP"

void QXFSFileKey__set(QXFSFileKey* key, const char* deviceid, const char* serviceid, const char* fileid) {
  QXFSFileKey k;
  memset(&k, 0, sizeof k);
  if (deviceid != NULL) strncpy(k.deviceid, deviceid, QXFSCACHE_IDLEN);
  if (serviceid != NULL) strncpy(k.serviceid, serviceid, QXFSCACHE_IDLEN);
  if (fileid != NULL) strncpy(k.fileid, fileid, QXFSCACHE_IDLEN);
  *key = k;
}

// Keys are NUL-padded to their full width (QXFSFileKey__set), so one
// comparison of the whole block stops where field-by-field strcmp would and
// gives the same order; a listing compares keys tens of times per entry, and
// every file of one service shares its first 66 bytes.
int QXFSApp__compareFileGUID(const void* a, const void* b) { return memcmp(a, b, sizeof(QXFSFileKey)); }

unsigned QXFSApp__hashFileGUID(const void* key) {
  const QXFSFileKey* k = (const QXFSFileKey*)key;
  unsigned h = 0;
  if (k->deviceid[0]) h += brht__strhash(k->deviceid);
  if (k->serviceid[0]) h += brht__strhash(k->serviceid);
  if (k->fileid[0]) h += brht__strhash(k->fileid);
  return h;
}


#define KEYFMT "%s:%s:%s [%llu] %llu\n"
#define KEYARGS(node)                                                                      \
  (node)->fileKey().deviceid, (node)->fileKey().serviceid, (node)->fileKey().fileid,       \
      (unsigned long long)(node)->getParentNodeID(), (unsigned long long)(node)->getNodeID()

// ---- metadata cache ----------------------------------------------------------------

brerror_t QXFSApp::lookupFLRUByNode(QXFSNode* node, IZVMetadataFile** out) {
  if (!node->hasFileID()) return BRERR_NOENT;
  brmutex__lock(m_tableLock);
  QXFSFileKey key = node->fileKey();
  brcache__node_s* hit = brcache__findexact(m_flru, &key);
  IZVMetadataFile* rec = hit != NULL ? (IZVMetadataFile*)hit->data : NULL;
  if (rec != NULL) rec->upref();
  brmutex__unlock(m_tableLock);
  if (rec != NULL) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG2, "FLRU HIT       " KEYFMT, KEYARGS(node));
    *out = rec;
    return BRERR_NONE;
  }
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "FLRU MISS-GET  " KEYFMT, KEYARGS(node));
  QXFSNodeService* svc = node->serviceNode();
  brerror_t err = svc != NULL ? svc->vfs()->getFileByID(NULL, key.fileid, 0, &rec) : BRERR_NOENT;
  if (err != BRERR_NONE) {
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "FLRU GET FAIL  " KEYFMT, KEYARGS(node));
    return err;
  }
  brmutex__lock(m_tableLock);
  checkFLRULocked(node, rec, QXFSFLRU_INSERT);
  brmutex__unlock(m_tableLock);
  *out = rec;
  return BRERR_NONE;
}

brerror_t QXFSApp::refreshRecord(QXFSNode* node, int ownWriters) {
  QXFSNodeService* svc = node->serviceNode();
  if (!node->hasFileID() || svc == NULL) return BRERR_NOENT;
  brmutex__lock(m_tableLock);
  QXFSFileKey key = node->fileKey();
  brmutex__unlock(m_tableLock);
  std::unique_lock<std::mutex> change(node->m_recordChange);
  const uint64_t changes = node->m_recordChanges;
  change.unlock();
  IZVMetadataFile* fresh = NULL;
  brerror_t err = svc->vfs()->getFileByID(NULL, key.fileid, 0, &fresh);
  if (err != BRERR_NONE) return err;
  change.lock();
  if (node->m_recordChanges != changes) {
    // What was fetched may predate the change: the record already holds
    // what the change left on the service.
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "FLRU REFRESH DROPPED " KEYFMT, KEYARGS(node));
    fresh->dnref();
    return BRERR_NONE;
  }
  brmutex__lock(m_tableLock);
  if (node->openWriters() <= ownWriters) checkFLRULocked(node, fresh, QXFSFLRU_UPDATE);
  brmutex__unlock(m_tableLock);
  fresh->dnref();
  return BRERR_NONE;
}

void QXFSApp::checkFLRULocked(QXFSNode* node, IZVMetadataFile* record, unsigned flags) {
  brmutex__assertHeld(m_tableLock);
  brcache__node_s* hit = brcache__findexact(m_flru, &node->fileKey());
  if (hit != NULL) {
    if (flags & QXFSFLRU_REMOVE) {
      brerror__discard(brcache__removenode(m_flru, hit));  // an entry of this cache: returns 0
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "FLRU REM       " KEYFMT, KEYARGS(node));
    } else if ((flags & QXFSFLRU_UPDATE) && record != NULL && record != hit->data) {
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "FLRU UPD       " KEYFMT, KEYARGS(node));
      IZVVFSRPCMetadata* mine = NULL;
      IZVVFSRPCMetadata* theirs = NULL;
      // The cached object keeps its identity, so its holders see the new values.
      if (((IZVMetadataFile*)hit->data)->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&mine) == BRERR_NONE &&
          record->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&theirs) == BRERR_NONE &&
          mine->updateFromOtherMeta(theirs) != BRERR_NONE)
        __brlog(LOGD, BRLOG_SEVERITY_WARNING, "FLRU UPD FAIL  " KEYFMT, KEYARGS(node));
      if (mine != NULL) mine->dnref();
      if (theirs != NULL) theirs->dnref();
    }
    return;
  }
  if (flags & QXFSFLRU_REMOVE) {
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "FLRU REM MISS  " KEYFMT, KEYARGS(node));
    return;
  }
  if (record == NULL) return;
  QXFSFileKey* copy = new QXFSFileKey(node->fileKey());
  record->upref();
  if (brcache__insert(m_flru, copy, record) == NULL) {
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "FLRU PUT FAIL  " KEYFMT, KEYARGS(node));
    return;  // a refused insert ran the free callback, which took back copy and record
  }
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "FLRU PUT       " KEYFMT, KEYARGS(node));
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "FLRU SIZE      [%d]\n", brcache__size(m_flru));
}

// The cache calls back from a removal its caller made under the table lock,
// or from its destruction, when nothing else is left to take it.
BR_NO_LOCK_ANALYSIS void QXFSApp::freeFLRUFile(brcache_s*, brcache__node_s* node, void* ctx) {
  static_cast<QXFSApp*>(ctx)->freeFLRUFileLocked(node);
}

// Runs inside the metadata cache's own removal, so it must not look into
// that cache again.
// A folder whose listed name is dropped no longer has a complete picture in
// the cache: its listing stops answering missing names, or the dropped name
// of an existing file would read as missing.
void QXFSApp::eraseNameLocked(uint64_t parentId, const char* name) {
  brmutex__assertHeld(m_tableLock);
  auto it = m_nameCache.find(QXFSNameCache__key(parentId, name));
  if (it == m_nameCache.end()) return;
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE REMOVE %llu [%s]\n", (unsigned long long)it->second.childId, name);
  eraseEntryLocked(it);
}

void QXFSApp::eraseEntryLocked(QXFSNameCache::iterator it) {
  brmutex__assertHeld(m_tableLock);
  QXFSNode* parent = it->second.childId != 0 ? nodeByIDLocked(it->second.parentId) : NULL;
  if (parent != NULL) parent->forgetCompleteListing();
  m_lookupLock.lock();
  m_nameCache.erase(it);
  m_lookupLock.unlock();
}

// An evicted record takes its names with it: the next lookup must reach the
// service again rather than trust a name the cache no longer backs.
void QXFSApp::freeFLRUFileLocked(brcache__node_s* cn) {
  brmutex__assertHeld(m_tableLock);
  QXFSFileKey* key = (QXFSFileKey*)cn->key;
  IZVMetadataFile* rec = (IZVMetadataFile*)cn->data;
  const char* name = rec->getFileName();
  if (name != NULL) {
    auto it = m_keyTable.find(*key);
    if (it != m_keyTable.end()) eraseNameLocked(it->second->getParentNodeID(), name);
    const char* parentId = rec->getParentID();
    if (parentId != NULL) {
      QXFSFileKey pk = *key;
      QXFSFileKey__set(&pk, key->deviceid, key->serviceid, parentId);
      auto pit = m_keyTable.find(pk);
      if (pit != m_keyTable.end()) eraseNameLocked(pit->second->getNodeID(), name);
    }
  }
  rec->dnref();
  delete key;
}

int QXFSApp::flruSize() {
  brmutex__lock(m_tableLock);
  int n = brcache__size(m_flru);
  brmutex__unlock(m_tableLock);
  return n;
}

// ---- name cache ------------------------------------------------------------------------

int QXFSApp::checkNameCacheLocked(uint64_t parentId, const char* name, QXFSNode** out, int64_t now,
                                  unsigned flags) {
  brmutex__assertHeld(m_tableLock);
  auto it = m_nameCache.find(QXFSNameCache__key(parentId, name));
  if (it == m_nameCache.end()) return 0;
  return checkEntryLocked(it, name, out, now, flags);
}

int QXFSApp::checkEntryLocked(QXFSNameCache::iterator it, const char* name, QXFSNode** out, int64_t now,
                              unsigned flags) {
  brmutex__assertHeld(m_tableLock);
  QXFSNameCacheEntry_t& e = it->second;
  unsigned long long pid = (unsigned long long)e.parentId;
  if (!(flags & QXFSNC_TOUCH) && e.confirmed != 0 && e.confirmed + g_nameExpiryMs < now) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE EXPIRE %llu [%s] -- [%lld]\n", (unsigned long long)e.childId, name,
            (long long)(now - e.confirmed));
    eraseEntryLocked(it);
    return 0;
  }
  if (e.childId == 0) {
    if (flags & (QXFSNC_REPLACENEG | QXFSNC_REMOVE)) {
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE REPLAC %llu [%s] 0\n", pid, name);
      eraseEntryLocked(it);
      return 0;
    }
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE NEGHIT %llu [%s]\n", pid, name);
    return -1;
  }
  QXFSNode* child = nodeByIDLocked(e.childId);
  if (child == NULL) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE STALE  %llu [%s]\n", (unsigned long long)e.childId, name);
    eraseEntryLocked(it);
    return 0;
  }
  // The entry's key is the full name, compared exactly, and an evicted
  // record takes its names with it, so a live positive entry needs no look
  // into the metadata cache; a drive-made node (no file id) confirms by its
  // own name.
  const char* full = child->hasFileID() ? name : child->getName();
  int drop = (flags & QXFSNC_REMOVE) != 0 || full == NULL;
  if (!drop && strcmp(full, name) != 0) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG3, "NCACHE HITPFX %llu [%s] -- [%s]\n", pid, name, full);
    eraseEntryLocked(it);
    return 0;
  }
  if (drop) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE REMOVE %llu [%s]\n", (unsigned long long)e.childId, name);
    eraseEntryLocked(it);
  } else if (flags & QXFSNC_TOUCH) {
    // Lookups read the time under the lookup lock alone: stored atomically,
    // a confirmation needs no exclusive lookup lock.
    __atomic_store_n(&e.confirmed, now, __ATOMIC_RELAXED);
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE HIT TU %llu [%s]\n", pid, name);
  } else {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE HIT    %llu [%s] -- [%3lld]\n", pid, name, (long long)(now - e.confirmed));
  }
  if (out != NULL) {
    child->upref();
    *out = child;
  }
  return 1;
}

// A scan of the whole cache: only moves of folders drop a folder's names.
void QXFSApp::dropNameCacheChildrenLocked(uint64_t parentId) {
  brmutex__assertHeld(m_tableLock);
  m_lookupLock.lock();
  for (auto it = m_nameCache.begin(); it != m_nameCache.end();) {
    if (it->second.parentId != parentId) {
      ++it;
      continue;
    }
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "%s %llu -- [%s] %llu\n", it->second.childId ? "NCACHE REMOVE" : "NCACHE NEGREM",
            (unsigned long long)parentId, QXFSNameCache__name(it->first), (unsigned long long)it->second.childId);
    it = m_nameCache.erase(it);
  }
  m_lookupLock.unlock();
}

// A listing adds thousands of names: each is hashed and searched once, the
// entry put in place at once, and only a name already there looked at.
std::pair<QXFSNameCache::iterator, bool> QXFSApp::placeNameLocked(uint64_t parentId, const char* name,
                                                                   uint64_t childId, int64_t time) {
  brmutex__assertHeld(m_tableLock);
  return m_nameCache.try_emplace(QXFSNameCache__key(parentId, name), QXFSNameCacheEntry_t{parentId, childId, time, time});
}

brerror_t QXFSApp::settleNameLocked(std::pair<QXFSNameCache::iterator, bool> placed, uint64_t parentId,
                                    const char* name, uint64_t childId, int64_t time) {
  brmutex__assertHeld(m_tableLock);
  if (!placed.second) {
    if (checkEntryLocked(placed.first, name, NULL, time, QXFSNC_REPLACENEG | QXFSNC_TOUCH) == 1) {
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG4, "NCACHE BUSY   %llu [%s] %llu\n", (unsigned long long)parentId, name,
              (unsigned long long)childId);
      return BRERR_BUSY;
    }
    // The entry there was negative, stale or of another name, and is gone.
    m_lookupLock.lock();
    placeNameLocked(parentId, name, childId, time);
    m_lookupLock.unlock();
  }
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE ADD    %llu [%s] %llu\n", (unsigned long long)parentId, name,
          (unsigned long long)childId);
  return BRERR_NONE;
}

brerror_t QXFSApp::addNameCacheLocked(uint64_t parentId, const char* name, uint64_t childId, int64_t time) {
  brmutex__assertHeld(m_tableLock);
  m_lookupLock.lock();
  auto placed = placeNameLocked(parentId, name, childId, time);
  m_lookupLock.unlock();
  return settleNameLocked(placed, parentId, name, childId, time);
}

brerror_t QXFSApp::addNameCache(uint64_t parentId, const char* name, uint64_t childId, int64_t time) {
  if (name == NULL) return BRERR_INVAL;
  brmutex__lock(m_tableLock);
  brerror_t err = addNameCacheLocked(parentId, name, childId, time);
  brmutex__unlock(m_tableLock);
  return err;
}

int QXFSApp::nameCacheSize() {
  brmutex__lock(m_tableLock);
  int n = (int)m_nameCache.size();
  brmutex__unlock(m_tableLock);
  return n;
}

// ---- child lookup ------------------------------------------------------------------------

// Lookups from many threads meet here: a fresh entry is answered under the
// lookup lock shared, and only what needs a change (an expired or stale
// entry) or a look at a node's own name waits for the table lock.  Changes
// to both tables hold the lookup lock exclusive as well, so holding it
// shared stands for the table lock here: the analysis knows only one guard.
BR_NO_LOCK_ANALYSIS int QXFSApp::peekNameCache(uint64_t parentId, const char* name, QXFSNode** out, int64_t now) {
  const std::string& key = QXFSNameCache__key(parentId, name);
  int r = 0;
  int slot = m_lookupLock.lockShared();
  auto it = m_nameCache.find(key);
  if (it != m_nameCache.end()) {
    const QXFSNameCacheEntry_t& e = it->second;
    int64_t confirmed = __atomic_load_n(&e.confirmed, __ATOMIC_RELAXED);
    if (confirmed == 0 || confirmed + g_nameExpiryMs >= now) {
      if (e.childId == 0) {
        r = -1;
      } else {
        QXFSNode* child = nodeByIDLocked(e.childId);
        if (child != NULL && child->hasFileID()) {
          child->upref();
          *out = child;
          r = 1;
        }
      }
    }
  }
  m_lookupLock.unlockShared(slot);
  if (r != 0) __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE %s %llu [%s]\n", r == 1 ? "HIT   " : "NEGHIT", (unsigned long long)parentId, name);
  return r;
}

brerror_t QXFSApp::lookupChildEx(IQXFSNode** out, uint64_t parentId, const char* name) {
  if (name == NULL) return BRERR_INVAL;
  int64_t now = this->now();
  QXFSNode* found = NULL;
  int r = peekNameCache(parentId, name, &found, now);
  if (r == 1) {
    *out = found;
    return BRERR_NONE;
  }
  if (r == -1) return BRERR_NOENT;
  brmutex__lock(m_tableLock);
  r = checkNameCacheLocked(parentId, name, &found, now, 0);
  QXFSNode* parent = r == 0 ? nodeByIDLocked(parentId) : NULL;
  if (parent != NULL) parent->upref();
  brmutex__unlock(m_tableLock);
  if (r == 1) {
    *out = found;
    return BRERR_NONE;
  }
  if (r == -1 || parent == NULL) return BRERR_NOENT;
  int64_t listed = parent->lastCompleteListing();
  if (listed != 0 && listed + QXFSCACHE_FRESHLIST_MS > now) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NCACHE NEGLST %llu [%s]\n", (unsigned long long)parentId, name);
    parent->dnref();
    return BRERR_NOENT;
  }
  brerror_t err = lookupChildCacheMiss(out, parentId, parent, name, now);
  parent->dnref();
  return err;
}

brerror_t QXFSApp::lookupChildCacheMiss(IQXFSNode** out, uint64_t parentId, QXFSNode* parent, const char* name,
                                        int64_t now) {
  QXFSNodeService* svc = parent->serviceNode();
  if (svc == NULL) return BRERR_NOENT;
  IZVMetadataFile* prec = NULL;
  brerror_t err = lookupFLRUByNode(parent, &prec);
  if (err != BRERR_NONE && !(err == BRERR_NOENT && !parent->hasFileID())) return err;
  ZVVFSContext ctx = {NULL, name, prec, NULL, NULL, 0};
  err = svc->vfs()->lookupPath(&ctx, 0, NULL, 0);
  if (prec != NULL) prec->dnref();
  if (err == BRERR_NONE && ctx.file == NULL) err = BRERR_NOENT;
  if (err != BRERR_NONE) {
    if (ctx.file != NULL) ctx.file->dnref();
    // Only the service's own answer (no such file: BRERR_NOENT, or its
    // fault reply, BRERR_FAULT) may stand for a minute; a failed call says
    // nothing about the name.
    if (err == BRERR_NOENT || err == BRERR_FAULT) {
      // A live entry there (BRERR_BUSY) came from a lookup meanwhile and wins.
      brerror__discard(addNameCache(parentId, name, 0, now));
      return BRERR_NOENT;
    }
    return err;
  }
  QXFSNode* child = NULL;
  err = addNodeCache(&child, ctx.file, parentId, now, svc);
  ctx.file->dnref();
  if (err != BRERR_NONE) return err;
  *out = child;
  return BRERR_NONE;
}

// ---- nodes of records ------------------------------------------------------------------

static bool sameText(const char* a, const char* b) {
  return a == b || (a != NULL && b != NULL && strcmp(a, b) == 0);
}

bool QXFSApp::movedElsewhereLocked(QXFSNode* node, IZVMetadataFile* record) {
  brmutex__assertHeld(m_tableLock);
  brcache__node_s* hit = brcache__findexact(m_flru, &node->fileKey());
  if (hit == NULL || hit->data == record) return false;
  IZVMetadataFile* cached = (IZVMetadataFile*)hit->data;
  // A record that leaves its parent out says nothing about a move.
  const char* was = cached->getParentID();
  const char* is = record->getParentID();
  return !sameText(cached->getFileName(), record->getFileName()) || (was != NULL && is != NULL && strcmp(was, is) != 0);
}

brerror_t QXFSApp::addNodeCache(QXFSNode** out, IZVMetadataFile* record, uint64_t parentId, int64_t time,
                                QXFSNodeService* serviceNode) {
  IZVVFSRPCMetadata* meta = NULL;
  if (record->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&meta) != BRERR_NONE) return BRERR_INVAL;
  const char* dev = meta->getDeviceID();
  const char* svc = meta->getServiceID();
  if (dev == NULL && serviceNode != NULL) dev = serviceNode->getDeviceID();
  if (svc == NULL && serviceNode != NULL) svc = serviceNode->getServiceID();
  QXFSFileKey key;
  QXFSFileKey__set(&key, dev, svc, record->getID());
  meta->dnref();
  brmutex__lock(m_tableLock);
  QXFSNode* node;
  auto it = m_keyTable.find(key);
  const bool fresh = it == m_keyTable.end();
  if (!fresh) {
    node = it->second;
    const int writers = node->openWriters();
    const char* fname = record->getFileName();
    if (writers == 0 && movedElsewhereLocked(node, record)) {
      // Another client renamed or moved it.  The record is replaced whole,
      // as a move of the drive's own replaces it: the old name leaves the
      // name cache with the old record, and whoever still holds that record
      // keeps a name that stays valid.
      checkFLRULocked(node, NULL, QXFSFLRU_REMOVE);
      checkFLRULocked(node, record, QXFSFLRU_INSERT);
      if (parentId != 0 && node->getParentNodeID() != parentId) node->setParentNodeID(parentId);
      __brlog(LOGD, BRLOG_SEVERITY_INFO, "NODE MOVED    %llu -- [%s] %llu\n", (unsigned long long)parentId, fname ? fname : "",
              (unsigned long long)node->getNodeID());
    } else if (writers == 0) {
      checkFLRULocked(node, record, QXFSFLRU_UPDATE);
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NODE UPDATE   %llu -- [%s] %llu\n", (unsigned long long)parentId, fname ? fname : "",
              (unsigned long long)node->getParentNodeID());
      if (parentId != 0 && node->getParentNodeID() != parentId)
        __brlog(LOGD, BRLOG_SEVERITY_WARNING, "ACK! DIFFERENT PNODEID! %llu != %llu\n",
                (unsigned long long)node->getParentNodeID(), (unsigned long long)parentId);
    } else {
      // A writer's view of the size and times stays until it is done.
      checkFLRULocked(node, record, QXFSFLRU_INSERT);
      __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "NODE UPD SKIP %llu -- [%s] %llu (%d WFDS)\n", (unsigned long long)parentId,
              fname ? fname : "", (unsigned long long)node->getParentNodeID(), writers);
    }
  } else {
    node = new QXFSNode(this, generateNodeID(), parentId, record, serviceNode);
    m_keyTable[key] = node;
  }
  node->upref();
  // The name goes in under the same lock: a listing enters thousands.  A new
  // node and its name share one exclusive hold of the lookup lock.
  const char* fname = parentId != 0 ? record->getFileName() : NULL;
  if (fresh) {
    std::pair<QXFSNameCache::iterator, bool> placed;
    m_lookupLock.lock();
    m_nodeTable[node->getNodeID()] = node;
    if (fname != NULL) placed = placeNameLocked(parentId, fname, node->getNodeID(), time);
    m_lookupLock.unlock();
    // BRERR_BUSY: a live entry stands, confirmed instead (settle's contract).
    if (fname != NULL) brerror__discard(settleNameLocked(placed, parentId, fname, node->getNodeID(), time));
  } else if (fname != NULL) {
    brerror__discard(addNameCacheLocked(parentId, fname, node->getNodeID(), time));  // as above
  }
  brmutex__unlock(m_tableLock);
  if (out != NULL)
    *out = node;
  else
    node->dnref();
  return BRERR_NONE;
}

brerror_t QXFSApp::addNodeCache(QXFSNode* node, uint64_t parentId, int64_t time) {
  node->upref();
  brmutex__lock(m_tableLock);
  m_lookupLock.lock();
  m_nodeTable[node->getNodeID()] = node;
  m_lookupLock.unlock();
  brmutex__unlock(m_tableLock);
  return parentId != 0 ? addNameCache(parentId, node->getName(), node->getNodeID(), time) : BRERR_NONE;
}
