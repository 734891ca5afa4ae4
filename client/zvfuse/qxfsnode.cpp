/*
 * Answers attribute, open and listing calls for nodes backed by a service's records, for fixed
 * in-memory entries, and for the top folders of services and albums. A record-backed call takes a
 * reference on the record from the core, reads or changes it, then drops the reference; when the
 * lookup fails, the answer depends on whether the node has a file id. Open handles are counted
 * under the core's count lock, which also guards the making and destroying of the node's
 * reader/writer lock. Nodes reach their VFS and permissions through the service node they hold.
 * Two global lists under one lock keep display names apart.
 */
#include "qxfsnode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "brlog.h"
#include "qxfsopenfile.h"
#include "qxfsstatus.h"

#define LOGD "QXFSNODE"

// ---- QXFSNode ---------------------------------------------------------------------

QXFSNode::QXFSNode(IQXFSCore* core, uint64_t id, uint64_t parentId, IZVMetadataFile* record,
                   QXFSNodeService* serviceNode)
    : m_writers(0),
      m_readers(0),
      m_rwlock(NULL),
      m_core(core),
      m_id(id),
      m_parentId(parentId),
      m_lastListing(0),
      m_namesDropped(0),
      m_svcnode(NULL),
      m_textLock(NULL),
      m_texts{NULL, NULL} {
  memset(&m_key, 0, sizeof m_key);
  m_textLock = brmutex__make("qxfsnode:texts");
  if (record != NULL) {
    IZVVFSRPCMetadata* meta = NULL;
    BRASSERT_METHOD(record->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&meta) == BRERR_NONE);
    QXFSFileKey__set(&m_key, meta->getDeviceID(), meta->getServiceID(), record->getID());
    meta->dnref();
  }
  // Ids the record left empty are filled in from the service: a record with a device id but no
  // service id keeps its own device id and takes only the service's service id. The copies are
  // needed because the set call writes the fields it would otherwise be reading.
  if (serviceNode != NULL) {
    serviceNode->upref();
    m_svcnode = serviceNode;
    char dev[QXFSCACHE_IDLEN + 1], svc[QXFSCACHE_IDLEN + 1];
    memcpy(dev, m_key.deviceid, sizeof dev);
    memcpy(svc, m_key.serviceid, sizeof svc);
    QXFSFileKey__set(&m_key, dev[0] ? dev : serviceNode->getDeviceID(), svc[0] ? svc : serviceNode->getServiceID(),
                     m_key.fileid);
  }
  core->upref();
  // The insert requires the core's table lock, so a node with a record must be constructed while
  // the caller holds it.
  if (record != NULL) core->checkFLRULocked(this, record, QXFSFLRU_INSERT);
}

QXFSNode::~QXFSNode() {
  memset(&m_key, 0, sizeof m_key);
  // A service node points at itself without a reference, so only a pointer to another node is
  // released.
  if (m_svcnode != NULL && m_svcnode != this) m_svcnode->dnref();
  m_svcnode = NULL;
  m_core->dnref();
  free(m_texts[0]);
  free(m_texts[1]);
  for (char* t : m_oldTexts) free(t);
  brmutex__destroy(m_textLock);
}

// Returns a copy that stays valid until the node is destroyed, so callers may keep the pointer
// without a lock. Slot 0 holds the name and slot 1 the MIME type. Unchanged text gives back the
// same buffer; a change from A to B and back to A makes three copies, two of them parked in
// m_oldTexts.
const char* QXFSNode::keepText(int slot, const char* text) {
  if (text == NULL) return NULL;
  brmutex__lock(m_textLock);
  char* cur = m_texts[slot];
  if (cur == NULL || strcmp(cur, text) != 0) {
    char* copy = strdup(text);
    if (copy != NULL) {
      // Another thread may still read the old copy: it lives until the node goes.
      if (cur != NULL) m_oldTexts.push_back(cur);
      m_texts[slot] = copy;
      cur = copy;
    }
  }
  brmutex__unlock(m_textLock);
  return cur;
}

// Tells a failed fetch from a node that has no record by nature: BRERR_NOENT counts as no error
// when the node has no file id.
brerror_t QXFSNode::recordError() {
  IZVMetadataFile* rec = NULL;
  brerror_t err = m_core->lookupFLRUByNode(this, &rec);
  if (err == BRERR_NONE) rec->dnref();
  return err == BRERR_NOENT && !hasFileID() ? BRERR_NONE : err;
}

// Each getter: the record's answer; the no-record default for a node that
// has none; the failure value when the record could not be fetched.
qxfs_nodetype_t QXFSNode::getNodeType() {
  IZVMetadataFile* rec = NULL;
  brerror_t err = m_core->lookupFLRUByNode(this, &rec);
  if (err != BRERR_NONE) return hasFileID() ? QXFS_NODETYPE_FILE : QXFS_NODETYPE_DIR;
  qxfs_nodetype_t t = rec->getFileType();
  rec->dnref();
  return t;
}

const char* QXFSNode::getName() {
  qxfs_nodetype_t type;
  // The qualified call skips virtual dispatch, so an override of getNameAndType that itself calls
  // getName cannot loop back through here.
  return QXFSNode::getNameAndType(&type);
}

const char* QXFSNode::getNameAndType(qxfs_nodetype_t* type) {
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) {
    *type = hasFileID() ? QXFS_NODETYPE_FILE : QXFS_NODETYPE_DIR;
    return hasFileID() ? NULL : keepText(0, "Kestrune");
  }
  *type = rec->getFileType();
  // The text is copied before the record's reference is dropped, since the record may go with that
  // reference and take its string along.
  const char* name = keepText(0, rec->getFileName());
  rec->dnref();
  return name;
}

IQXFSNode* QXFSNode::getServiceNode() {
  return m_svcnode;
}

const char* QXFSNode::getMimeType() {
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) return NULL;
  const char* mime = keepText(1, rec->getMimeType());
  rec->dnref();
  return mime;
}

int64_t QXFSNode::getSize() {
  IZVMetadataFile* rec = NULL;
  brerror_t err = m_core->lookupFLRUByNode(this, &rec);
  // With a file id the lookup's error code is returned in place of a size, so callers must check
  // for it; without one the size is 0.
  if (err != BRERR_NONE) return hasFileID() ? err : 0;
  int64_t size = rec->getFileType() != 0 ? 4096 : rec->getFileSize();
  rec->dnref();
  return size;
}

int64_t QXFSNode::getCreationTime() {
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) return hasFileID() ? 0 : m_core->startTime();
  int64_t t = rec->getCreationTime();
  rec->dnref();
  return t;
}

int64_t QXFSNode::getModifiedTime() {
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) return hasFileID() ? 0 : m_core->startTime();
  int64_t t = rec->getModifiedTime();
  rec->dnref();
  return t;
}

// The count is a snapshot: a handle may open or close as soon as the lock is released.
int QXFSNode::openWriters() {
  brmutex__lock(m_core->countLock());
  int writers = m_writers;
  brmutex__unlock(m_core->countLock());
  return writers;
}

// Holds every handle of the node, taken in a loop: the lock analysis follows
// named locks, not a list of them.
BR_NO_LOCK_ANALYSIS brerror_t QXFSNode::setFileSize(int64_t size) {
  // Resizes in a fixed order: lock every open handle, take the node's write lock, flush the
  // writers, change and commit the record, then mark the handles stale and let go. Flushing first
  // keeps data written before the resize from reaching the service after it.
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) return BRERR_BADSTATE;
  std::vector<QXFSOpenFile*> handles;
  m_core->collectNodeOpenFiles(this, NULL, &handles);
  if (!handles.empty()) {
    // The handles come in handle-number order, so two resizes of one node take the mutexes in the
    // same order and cannot deadlock. The node's lock comes after them and exists only while a
    // handle is counted, which is why a node without handles skips this block.
    for (QXFSOpenFile* h : handles) brmutex__lock(h->mutex());
    lockNodeForWriting(1);
    for (QXFSOpenFile* h : handles) {
      if (!(h->flags() & QXFSOF_WRITE)) continue;
      // The size goes on regardless; the writer whose data did not go out
      // is told in the log.
      brerror_t synced = h->syncInternal(1);
      if (synced != BRERR_NONE)
        __brlog(LOGD, BRLOG_SEVERITY_ERROR, "RESIZE [%llu]: flush of fd %llu failed %d (%s)\n",
                (unsigned long long)m_id, (unsigned long long)h->getFileDescriptor(), (int)synced,
                brerror_tostring(synced));
    }
  }
  std::unique_lock<std::mutex> change(m_recordChange);
  const int64_t before = rec->getFileSize();
  brerror_t err = rec->setFileSize(size);
  // A size change is a change of the file: its new modified time goes to
  // the service with the commit.  Every writer's data went out above, so
  // the time cannot race it; waiting for the last writer's release (which
  // the kernel sends after close() has returned) would leave the service's
  // time behind the call.
  if (err == BRERR_NONE && size != before) {
    // Setting the size a file already has, say 100 to 100, leaves its modified time alone. A
    // failure here is only logged, and the new size is still committed.
    brerror_t terr = rec->setModifiedTime((int64_t)brthread__getnowtime());
    if (terr != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "RESIZE [%llu]: modified time not set %d (%s)\n", (unsigned long long)m_id,
              (int)terr, brerror_tostring(terr));
  }
  // The commit runs even when setting the size failed, but that earlier error is the one returned.
  // Only a negative answer from the commit counts as a failure here, whereas changeAndCommit
  // passes the commit's answer on unchanged.
  brerror_t cerr = rec->commitChanges(0);
  if (err == BRERR_NONE && cerr < 0) err = cerr;
  m_recordChanges++;
  change.unlock();
  if (!handles.empty()) {
    lockNodeForWriting(0);
    for (QXFSOpenFile* h : handles) {
      // Marking comes before the unlock, so a thread waiting for this handle's mutex finds the
      // handle already stale when it gets in.
      h->notifyWrote();
      brmutex__unlock(h->mutex());
    }
    // A handle closed meanwhile ends at its last reference, and its close
    // takes its own mutex and the core's locks: never while another
    // handle's mutex is still held.
    for (QXFSOpenFile* h : handles) h->dnref();
  }
  rec->dnref();
  return err;
}

// Changes the record with change and commits it: BRERR_BADSTATE without a
// record, else the change's failure or the commit's answer.
template <class Change>
brerror_t QXFSNode::changeAndCommit(Change change) {
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) return BRERR_BADSTATE;
  brerror_t err = change(rec);
  if (err == BRERR_NONE) err = rec->commitChanges(0);
  rec->dnref();
  return err;
}

brerror_t QXFSNode::setMimeType(const char* type) {
  return changeAndCommit([&](IZVMetadataFile* rec) { return rec->setMimeType(type); });
}

brerror_t QXFSNode::setCreationTime(int64_t ms) {
  return changeAndCommit([&](IZVMetadataFile* rec) { return rec->setCreationTime(ms); });
}

brerror_t QXFSNode::setModifiedTime(int64_t ms) {
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) return BRERR_BADSTATE;
  // This lock is held across openWriters, which takes the core's count lock, so m_recordChange
  // must not be taken by code that already holds the count lock.
  std::unique_lock<std::mutex> change(m_recordChange);
  brerror_t err = rec->setModifiedTime(ms);
  // An open writer commits when it flushes or goes; committing now would
  // race its data.
  if (err == BRERR_NONE && openWriters() == 0) err = rec->commitChanges(0);
  m_recordChanges++;
  change.unlock();
  rec->dnref();
  return err;
}

brerror_t QXFSNode::commitRecord() {
  IZVMetadataFile* rec = NULL;
  if (m_core->lookupFLRUByNode(this, &rec) != BRERR_NONE) return BRERR_NONE;
  brerror_t err = rec->commitChanges(0);
  rec->dnref();
  return err;
}

brerror_t QXFSNode::getAttribute(const char* name, zvtype_t* type, void** value) {
  if (name == NULL || strcmp(name, "perms") != 0 || m_svcnode == NULL) return BRERR_BADSTATE;
  // Only "perms" is passed up to the service node. QXFSNodeService overrides this method, so a
  // service node does not get here for itself; if it did, the call below would recurse without
  // end.
  BRASSERT_METHOD(m_svcnode != this);
  return m_svcnode->getAttribute(name, type, value);
}

brerror_t QXFSNode::setAttribute(const char* name, zvtype_t type, void* value) {
  return changeAndCommit([&](IZVMetadataFile* rec) { return rec->setProperty(name, type, value); });
}

brerror_t QXFSNode::openFile(unsigned flags, QXFSOpenFile** out) {
  IZVMetadataFile* rec = NULL;
  brerror_t err = m_core->lookupFLRUByNode(this, &rec);
  if (err != BRERR_NONE) return err;
  int type = rec->getFileType();
  rec->dnref();
  if (type != 0) return BRERR_INVAL;
  QXFSOpenFile* h = new QXFSOpenFile(m_core, this, m_core->generateFD(), flags);
  // The constructor cannot return an error, so the handle keeps it for this check. *out is written
  // only on success, and the caller then owns the handle's first reference.
  err = h->openError();
  if (err != BRERR_NONE) {
    h->dnref();
    return err;
  }
  *out = h;
  return BRERR_NONE;
}

// A new iterator over the folder and its modified time; a service's top
// folder is listed through its root record "0".
brerror_t QXFSNode::listChildren(IZVIter** iter, int64_t* mtime) {
  IZVMetadataFile* rec = NULL;
  brerror_t err = m_core->lookupFLRUByNode(this, &rec);
  // Only the top folder of a service, which has no file id, falls back to the root record. A
  // failed fetch for a node with a file id is returned as it is, so an error does not turn into a
  // listing of the wrong folder.
  if (err == BRERR_NOENT && !hasFileID()) {
    if (m_svcnode == NULL) return BRERR_NOENT;
    err = m_svcnode->vfs()->getFileByID(NULL, "0", 0, &rec);
  }
  if (err != BRERR_NONE) return err;
  // A service's root comes from the service record, which carries no folder
  // type: it is a folder all the same.
  if (rec->getFileType() == 0 && hasFileID()) {
    rec->dnref();
    return BRERR_INVAL;
  }
  IZVIter* it = NULL;
  err = rec->iterateChildren(&it, 0, NULL, NULL, 0, -1);
  if (err == BRERR_NONE) {
    *iter = it;
    *mtime = rec->getModifiedTime();
  }
  rec->dnref();
  return err;
}

brerror_t QXFSNode::openDirectory(QXFSOpenDirectory** out) {
  IZVIter* it = NULL;
  int64_t mtime = 0;
  brerror_t err = listChildren(&it, &mtime);
  if (err != BRERR_NONE) return err;
  *out = new QXFSOpenDirectory(m_core, m_core->generateFD(), this, it, mtime);
  // This drops the reference that came from listChildren; the cursor must hold its own for as long
  // as it uses the iterator.
  it->dnref();
  return BRERR_NONE;
}

brerror_t QXFSNode::rewindOpenDirectory(QXFSOpenDirectory* cursor) {
  IZVMetadataFile* rec = NULL;
  // A failed lookup does not end the rewind, because a service's top folder can lack a record and
  // listChildren knows how to list it.
  brerror_t err = m_core->lookupFLRUByNode(this, &rec);
  if (err == BRERR_NONE && rec->getFileType() == 0) {
    rec->dnref();
    return BRERR_INVAL;
  }
  if (cursor->getCurOffset() != 0) {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "REWIND OPEN DIR [%llu] @ %d\n", (unsigned long long)m_id,
            cursor->getCurOffset());
  } else {
    // A cursor still at offset 0 is relisted only if the folder is newer than its listing. With a
    // listing time of 5000, a record at 5000 keeps the iterator and one at 6000 replaces it. A
    // listing time of 0 or a missing record gives nothing to compare, so the iterator is kept.
    int keep = cursor->getOrigModTime() == 0 || rec == NULL || rec->getModifiedTime() <= cursor->getOrigModTime();
    if (keep) {
      if (rec != NULL) rec->dnref();
      return BRERR_NONE;
    }
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "REWIND STALE OPEN DIR [%llu] @ 0\n", (unsigned long long)m_id);
  }
  if (rec != NULL) rec->dnref();
  IZVIter* it = NULL;
  int64_t mtime = 0;
  err = listChildren(&it, &mtime);
  // When the new listing fails the cursor is left untouched, with its old iterator and position.
  if (err != BRERR_NONE) return err;
  cursor->resetWithNewIter(it, mtime);
  it->dnref();
  return BRERR_NONE;
}

// Takes (lock 1) or releases the node's reader/writer lock, logging each step.
// Which it does is an argument, which the lock analysis cannot follow.
BR_NO_LOCK_ANALYSIS static void rwlock_step(brrwlock_s* l, uint64_t id, const char* kind, int exclusive, int lock) {
  unsigned long long n = (unsigned long long)id;
  // One line is logged before the call and one after, so a thread stuck waiting shows as "LOCK..."
  // with no "LOCKED" following it.
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "RWLOCK: {%llu} %s %s...\n", n, kind, lock ? "LOCK" : "UNLOCK");
  if (!lock)
    brrwlock__unlock(l);
  else if (exclusive)
    brrwlock__wrlock(l);
  else
    brrwlock__rdlock(l);
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "RWLOCK: {%llu} %s %s\n", n, kind, lock ? "LOCKED" : "UNLOCKED");
}

void QXFSNode::lockNodeForReading(int lock) { rwlock_step(m_rwlock, m_id, "READ", 0, lock); }

void QXFSNode::lockNodeForWriting(int lock) { rwlock_step(m_rwlock, m_id, "WRITE", 1, lock); }

void QXFSNode::notifyWroteSelfLocked(QXFSOpenFile* writer, int, int64_t, std::vector<QXFSOpenFile*>* held) {
  brmutex__assertHeld(writer->mutex());
  if (!hasFileID()) return;
  m_core->collectNodeOpenFiles(this, writer, held);
  // The other handles' mutexes are not taken. Another writer may hold its own mutex while waiting
  // for the node's write lock, which this caller holds, so waiting for that mutex would deadlock.
  // notifyWrote therefore has to work without the handle's mutex here and with it held in
  // setFileSize.
  for (QXFSOpenFile* h : *held) h->notifyWrote();
}

brerror_t QXFSNode::lookupRecord(IZVMetadataFile** out) {
  return m_core->lookupFLRUByNode(this, out);
}

brerror_t QXFSNode::refreshRecord(int ownWriters) {
  return m_core->refreshRecord(this, ownWriters);
}

IZVVFS* QXFSNode::serviceVFS() {
  return m_svcnode != NULL ? m_svcnode->vfs() : NULL;
}

brerror_t QXFSNode::addListedChild(IQXFSNode** out, IZVMetadataFile* record) {
  QXFSNode* child = NULL;
  // The child gets this folder's id as its parent and this folder's service node as its service,
  // so nodes found deeper down are tied to the same service.
  brerror_t err = m_core->addNodeCache(&child, record, m_id, m_core->now(), m_svcnode);
  if (err == BRERR_NONE) *out = child;
  return err;
}

void QXFSNode::collectOpenFiles(QXFSOpenFile* except, std::vector<QXFSOpenFile*>* out) {
  m_core->collectNodeOpenFiles(this, except, out);
}

// A handle open for both reading and writing adds to both counts, and uncountHandle must be given
// the same two values when it goes.
int QXFSNode::countHandle(int reader, int writer) {
  brmutex__lock(m_core->countLock());
  int made = m_rwlock == NULL;
  if (made) m_rwlock = brrwlock__make("qxfsnode:content");
  m_readers += reader;
  m_writers += writer;
  brmutex__unlock(m_core->countLock());
  return made;
}

int QXFSNode::uncountHandle(int reader, int writer) {
  brmutex__lock(m_core->countLock());
  m_readers -= reader;
  m_writers -= writer;
  // The lock goes only when both counts reach zero. With one read-write handle and one reader the
  // counts are 2 and 1; closing the first leaves 1 and 0 and keeps the lock, and closing the
  // second destroys it.
  int destroyed = m_readers == 0 && m_writers == 0 && m_rwlock != NULL;
  if (destroyed) {
    brrwlock__destroy(m_rwlock);
    m_rwlock = NULL;
  }
  brmutex__unlock(m_core->countLock());
  return destroyed;
}

// ---- QXFSNodeStatic -----------------------------------------------------------------

QXFSNodeStatic::QXFSNodeStatic(IQXFSCore* core, uint64_t id, uint64_t parentId, qxfs_nodetype_t type, const char* name,
                               int64_t size)
    : QXFSNode(core, id, parentId, NULL, NULL),
      m_type(type),
      m_name(strdup(name != NULL ? name : "")),
      m_size(size),
      m_ctime(core->startTime()),
      m_mtime(core->startTime()) {}

QXFSNodeStatic::~QXFSNodeStatic() { free(m_name); }

int64_t QXFSNodeStatic::getSize() {
  // The status text can change length, so the status file's size is measured on each call, while
  // other static nodes keep the size they hold. The field is accessed atomically because no lock
  // covers it.
  if (m_id == QXFS_STATUSFILE_ID) __atomic_store_n(&m_size, (int64_t)qxfsstatus__length(), __ATOMIC_SEQ_CST);
  return __atomic_load_n(&m_size, __ATOMIC_SEQ_CST);
}

brerror_t QXFSNodeStatic::setModifiedTime(int64_t ms) {
  touchModified(ms);
  return BRERR_NONE;
}

// A static node has no record to commit, so the time lives only in this field.
void QXFSNodeStatic::touchModified(int64_t ms) {
  __atomic_store_n(&m_mtime, ms, __ATOMIC_SEQ_CST);
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG4, "Set modified time --> %lld\n", (long long)ms);
}

brerror_t QXFSNodeStatic::openFile(unsigned flags, QXFSOpenFile** out) {
  if (m_type != QXFS_NODETYPE_FILE) return BRERR_INVAL;
  // The drive makes no static file but the status file.
  BRASSERT_METHOD(m_id == QXFS_STATUSFILE_ID);
  QXFSOpenFile* h = new QXFSOpenFile(m_core, this, m_core->generateFD(), flags);
  brerror_t err = h->openError();
  if (err != BRERR_NONE) {
    h->dnref();
    return err;
  }
  *out = h;
  return BRERR_NONE;
}

// Copies the ids under the table lock, so a cursor walks its own list and children added or
// removed later do not shift its position.
void QXFSNodeStatic::snapshotChildren(std::vector<uint64_t>* out) {
  brmutex__lock(m_core->tableLock());
  for (uint64_t id : m_children)
    if (id != 0) out->push_back(id);
  brmutex__unlock(m_core->tableLock());
}

brerror_t QXFSNodeStatic::openDirectory(QXFSOpenDirectory** out) {
  if (m_type == QXFS_NODETYPE_FILE) return BRERR_INVAL;
  std::vector<uint64_t> ids;
  snapshotChildren(&ids);
  *out = new QXFSOpenDirectoryStatic(m_core, m_core->generateFD(), this, std::move(ids));
  return BRERR_NONE;
}

brerror_t QXFSNodeStatic::rewindOpenDirectory(QXFSOpenDirectory* cursor) {
  if (m_type == QXFS_NODETYPE_FILE) return BRERR_INVAL;
  // A cursor at offset 0 keeps the list it has, so children added since it was opened do not
  // appear through this rewind.
  if (cursor->getCurOffset() == 0) return BRERR_NONE;
  __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "REWIND (STATIC) OPEN DIR [%llu]\n", (unsigned long long)m_id);
  std::vector<uint64_t> ids;
  snapshotChildren(&ids);
  // Only this class makes the cursors its folders rewind.
  QXFSOpenDirectoryStatic* fixed = cursor->staticCursor();
  BRASSERT_METHOD(fixed != NULL);
  fixed->resetWithNewList(std::move(ids));
  return BRERR_NONE;
}

brerror_t QXFSNodeStatic::addChildNode(QXFSNode* child) {
  if (m_type == QXFS_NODETYPE_FILE) return BRERR_INVAL;
  brmutex__lock(m_core->tableLock());
  // Only the id is stored: the folder takes no reference on the child and does not check for
  // duplicates. A child added twice is listed twice, and each removal erases one entry.
  m_children.push_back(child->getNodeID());
  brmutex__unlock(m_core->tableLock());
  return BRERR_NONE;
}

// For callers that already hold the table lock; removeChildNode takes it and then calls this.
// BRERR_NOENT means the child was not in the list.
brerror_t QXFSNodeStatic::removeChildNodeLocked(QXFSNode* child) {
  brmutex__assertHeld(m_core->tableLock());
  if (m_type == QXFS_NODETYPE_FILE) return BRERR_INVAL;
  auto it = std::find(m_children.begin(), m_children.end(), child->getNodeID());
  if (it == m_children.end()) return BRERR_NOENT;
  m_children.erase(it);
  return BRERR_NONE;
}

brerror_t QXFSNodeStatic::removeChildNode(QXFSNode* child) {
  brmutex__lock(m_core->tableLock());
  brerror_t err = removeChildNodeLocked(child);
  brmutex__unlock(m_core->tableLock());
  return err;
}

// ---- unique display names ----------------------------------------------------------

namespace {
// One registered display name. requested points into the entry's own requestedCopy, so an entry
// must not be copied or moved; the lists hold pointers to heap entries for that reason.
struct UniqueName {
  const char* deviceid;   // borrowed from the node's service side
  const char* serviceid;
  const char* requested;  // NULL in a search key
  const char* current;    // the node's display-name buffer; NULL in a search key
  std::string requestedCopy;
};

brmutex_s* g_uniqueNamesLock;
std::vector<UniqueName*>* g_uniqueServiceNames;
std::vector<UniqueName*>* g_uniqueAlbumNames;

void unique_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_uniqueNamesLock = brmutex__make("qxfsnode:unique names");
    g_uniqueServiceNames = new std::vector<UniqueName*>();
    g_uniqueAlbumNames = new std::vector<UniqueName*>();
  });
}

// strcmp of the four fields in order, skipping a field NULL on either side.
int QXFSNodeService__uniqueNameCompare(const UniqueName* a, const UniqueName* b) {
  const char* fa[4] = {a->deviceid, a->serviceid, a->requested, a->current};
  const char* fb[4] = {b->deviceid, b->serviceid, b->requested, b->current};
  for (int i = 0; i < 4; i++) {
    // NULL works as a wildcard: a key with NULL ids matches entries of every device and service.
    // Two entries can thus both equal a third without equalling each other, so this is no sort
    // order, and the lists must be searched linearly.
    if (fa[i] == NULL || fb[i] == NULL) continue;
    int c = strcmp(fa[i], fb[i]);
    if (c != 0) return c;
  }
  return 0;
}

// Returns the first match in list order, or end(). The caller holds g_uniqueNamesLock, also for as
// long as it uses the iterator.
std::vector<UniqueName*>::iterator unique_find(std::vector<UniqueName*>* list, const UniqueName& key) {
  return std::find_if(list->begin(), list->end(),
                      [&](UniqueName* e) { return QXFSNodeService__uniqueNameCompare(&key, e) == 0; });
}
}  // namespace

// ---- QXFSNodeService ------------------------------------------------------------------

QXFSNodeService::QXFSNodeService(IQXFSCore* core, uint64_t id, uint64_t parentId, IZVVFS* vfs, const char* name,
                                 const char* secondName, IZVMetadataFile* record)
    : QXFSNode(core, id, parentId, record, NULL),
      m_space{0, 0},
      m_vfs(vfs),
      m_rpc(NULL),
      m_nameLock(NULL),
      m_registered(0) {
  m_displayName[0] = 0;
  m_nameLock = brmutex__make("qxfsnode:display name");
  // No reference is taken on itself, since that would keep the count from ever reaching zero.
  m_svcnode = this;
  vfs->upref();
  // Without the RPC interface both ids read as NULL, which the name comparison treats as matching
  // everything.
  if (vfs->getifc(ZVTYPE_IID_IZVVFSRPC, (void**)&m_rpc) != BRERR_NONE) m_rpc = NULL;
  // Naming comes last because it reads the ids through m_rpc and takes m_nameLock.
  setName(name, secondName);
}

// Called with g_uniqueNamesLock held. m_registered is 0 for no entry, 1 for the service list and 2
// for the album list.
void QXFSNodeService::unregisterName() {
  if (m_registered == 0) return;
  std::vector<UniqueName*>* list = m_registered == 2 ? g_uniqueAlbumNames : g_uniqueServiceNames;
  UniqueName key{getDeviceID(), getServiceID(), NULL, m_displayName, std::string()};
  // This compares addresses, not text: the entry points at this node's own name buffer, so another
  // node showing the same text is not picked here.
  auto it = std::find_if(list->begin(), list->end(), [&](UniqueName* e) { return e->current == m_displayName; });
  if (it == list->end()) it = unique_find(list, key);
  if (it != list->end()) {
    delete *it;
    list->erase(it);
  }
  m_registered = 0;
}

QXFSNodeService::~QXFSNodeService() {
  // A node named from two parts has not gone through unique_init, so the lock may not exist yet.
  unique_init();
  brmutex__lock(g_uniqueNamesLock);
  // The list entry borrows the ids from m_rpc and points into this node's name buffer, so it must
  // leave the list before either is gone.
  unregisterName();
  brmutex__unlock(g_uniqueNamesLock);
  if (m_rpc != NULL) m_rpc->dnref();
  m_vfs->dnref();
  m_svcnode = NULL;
  brmutex__destroy(m_nameLock);
}

void* QXFSNodeService::ifcfor(zvtype_t iid) {
  // The pointer handed out is an IQXFSNode, so callers must cast the void pointer to that type and
  // not to QXFSNodeService.
  return iid == ZVTYPE_IID_QXFSNODESERVICE ? static_cast<IQXFSNode*>(this) : NULL;
}

const char* QXFSNodeService::getDeviceID() { return m_rpc != NULL ? m_rpc->getDeviceID() : NULL; }
const char* QXFSNodeService::getServiceID() { return m_rpc != NULL ? m_rpc->getServiceID() : NULL; }

const char* QXFSNodeService::getName() {
  brmutex__lock(m_nameLock);
  // The copy lets the caller read the name after the lock is released, even if setName rewrites
  // the buffer meanwhile.
  const char* name = keepText(0, m_displayName);
  brmutex__unlock(m_nameLock);
  return name;
}

int64_t QXFSNodeService::getSize() {
  if (!hasFileID()) return 0;
  return QXFSNode::getSize();
}

// Ends the chain for "perms" forwarded by QXFSNode::getAttribute: a plain service has no such
// attribute, while an album overrides this with its own answer.
brerror_t QXFSNodeService::getAttribute(const char*, zvtype_t*, void**) { return BRERR_NOENT; }

void QXFSNodeService::setName(const char* name, const char* secondName) {
  // A name built from two parts is used as it stands, without a search for duplicates.
  if (name != NULL && secondName != NULL) {
    brmutex__lock(m_nameLock);
    snprintf(m_displayName, sizeof m_displayName, "%s (%s)", name, secondName);
    brmutex__unlock(m_nameLock);
    return;
  }
  BRASSERT_METHOD(name != NULL);
  unique_init();
  brmutex__lock(g_uniqueNamesLock);
  // The key is filled only from a record, so a node built with one is named among the albums and a
  // node without one among the services.
  int album = m_key.deviceid[0] || m_key.serviceid[0] || m_key.fileid[0];
  std::vector<UniqueName*>* list = album ? g_uniqueAlbumNames : g_uniqueServiceNames;
  // The node's own entry goes first; otherwise setting the same name again would collide with
  // itself and turn "Music" into "Music 1".
  unregisterName();
  const char* dev = getDeviceID();
  const char* svc = getServiceID();
  char candidate[256];
  snprintf(candidate, sizeof candidate, "%s", name);
  // Tries "Music", then "Music 1", "Music 2" and so on until no entry with matching ids shows that
  // name, stopping at suffix 1000 at the latest.
  for (int n = 0;;) {
    if (n >= 1000) break;
    UniqueName key{dev, svc, NULL, candidate, std::string()};
    if (unique_find(list, key) == list->end()) break;
    n++;
    snprintf(candidate, sizeof candidate, "%s %d", name, n);
  }
  brmutex__lock(m_nameLock);
  // The copy takes the full size of m_displayName, so that buffer and candidate must stay the same
  // size.
  memcpy(m_displayName, candidate, sizeof m_displayName);
  brmutex__unlock(m_nameLock);
  UniqueName* e = new UniqueName{dev, svc, NULL, m_displayName, std::string(name)};
  // Set only now because the address of the entry's own string is not known until the entry
  // exists.
  e->requested = e->requestedCopy.c_str();
  list->push_back(e);
  m_registered = album ? 2 : 1;
  brmutex__unlock(g_uniqueNamesLock);
}

// Compares the name asked for, not the one shown: a service that asked for "Music" and is
// displayed as "Music 1" matches "Music" but not "Music 1". Albums are not searched.
int QXFSNodeService__isNameEqual(QXFSNodeService* node, const char* name) {
  unique_init();
  UniqueName key{node->getDeviceID(), node->getServiceID(), name, NULL, std::string()};
  brmutex__lock(g_uniqueNamesLock);
  int found = unique_find(g_uniqueServiceNames, key) != g_uniqueServiceNames->end();
  brmutex__unlock(g_uniqueNamesLock);
  return found;
}

// ---- albums --------------------------------------------------------------------------

QXFSVFSRPCAlbumInfo::QXFSVFSRPCAlbumInfo(IZVMap* map) : m_lock(NULL), m_map(map) {
  m_lock = brmutex__make("qxfsnode:album map");
  if (map != NULL) map->upref();
}

QXFSVFSRPCAlbumInfo::~QXFSVFSRPCAlbumInfo() {
  if (m_map != NULL) m_map->dnref();
  brmutex__destroy(m_lock);
}

int QXFSVFSRPCAlbumInfo::isAlbumWritable() {
  brmutex__lock(m_lock);
  const char* perms = m_map != NULL ? m_map->getStringAtKey("perms") : NULL;
  // An album is read-only only when "perms" starts with '0'; a missing map or a missing entry
  // counts as writable. The text belongs to the map, so it is examined before the lock is
  // released.
  int writable = perms == NULL || perms[0] != '0';
  brmutex__unlock(m_lock);
  return writable;
}

brerror_t QXFSVFSRPCAlbumInfo::updateFromMap(IZVMap* map) {
  // The new map is referenced before the swap and the old one released after it, outside the lock,
  // so passing the map already held leaves its count unchanged.
  if (map != NULL) map->upref();
  brmutex__lock(m_lock);
  IZVMap* old = m_map;
  m_map = map;
  brmutex__unlock(m_lock);
  if (old != NULL) old->dnref();
  return BRERR_NONE;
}

QXFSNodeServiceAlbum::QXFSNodeServiceAlbum(IQXFSCore* core, uint64_t id, uint64_t parentId, IZVVFS* vfs, int64_t,
                                           const char* albumId, const char* name, QXFSVFSRPCAlbumInfo* info,
                                           IZVMetadataFile* record)
    : QXFSNodeService(core, id, parentId, vfs, name, NULL, record), m_info(info) {
  snprintf(m_albumId, sizeof m_albumId, "%s", albumId != NULL ? albumId : "");
  if (info != NULL) info->upref();
}

QXFSNodeServiceAlbum::~QXFSNodeServiceAlbum() {
  if (m_info != NULL) m_info->dnref();
}

// Answers "perms" for the album and for the nodes below it. The value is a string literal that the
// caller must not free or change, and an album without info counts as writable. A NULL type is
// accepted; any type other than string is refused.
brerror_t QXFSNodeServiceAlbum::getAttribute(const char* name, zvtype_t* type, void** value) {
  if (name == NULL || strcmp(name, "perms") != 0) return BRERR_NOENT;
  if (type != NULL && *type != ZVTYPE_STRING) return BRERR_NOENT;
  int writable = m_info == NULL || m_info->isAlbumWritable();
  *value = (void*)(writable ? "1" : "0");
  return BRERR_NONE;
}
