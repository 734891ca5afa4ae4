// qxfscore: the drive core's interfaces, the contract between the core
// (qxfsapp), its nodes (qxfsnode) and its open handles (qxfsopenfile).
// - IQXFSNode: a node as the file-system handlers see it.
// - IQXFSHandleNode: a node as its open handles and folder cursors see it:
//   its record, its reader/writer lock and counts, its other handles.
// - IQXFSCore: the core as its nodes and handles see it: records, handle
//   numbers, tables, the clock and the core's locks.
// Nodes and handles hold the core through IQXFSCore, and handles their node
// through IQXFSHandleNode, so neither needs the core's header nor the
// other's; the core keeps the concrete nodes and handles it makes, and a
// node the handles it makes.
// The lock order is the one stated in qxfsapp.h.
#ifndef QXFSCORE_H
#define QXFSCORE_H

#include <stdint.h>

#include <vector>

#include "brthread.h"
#include "qxfscache.h"
#include "zvobj.h"

#define QXFS_ROOT_ID 1u
#define QXFS_TEAMFOLDERS_ID 2u
#define QXFS_STATUSFILE_ID 3u
#define QXFS_STATUSFILE_NAME ".com.kestrune.KestruneDrive"

typedef int qxfs_nodetype_t;  // 0 file, anything else a folder
#define QXFS_NODETYPE_FILE 0
#define QXFS_NODETYPE_DIR 1

class IZVMap;
class IZVMetadataFile;
class IZVVFS;
class QXFSNode;
class QXFSNodeService;
class QXFSOpenDirectory;
class QXFSOpenFile;

class IQXFSNode : public IZVObj {
 public:
  virtual uint64_t getNodeID() = 0;
  virtual uint64_t getParentNodeID() = 0;
  virtual qxfs_nodetype_t getNodeType() = 0;
  virtual const char* getName() = 0;
  virtual const char* getMimeType() = 0;
  virtual int64_t getSize() = 0;
  virtual int64_t getCreationTime() = 0;  // milliseconds since 1970
  virtual int64_t getModifiedTime() = 0;
  BR_MUST_CHECK virtual brerror_t setFileSize(int64_t size) = 0;
  BR_MUST_CHECK virtual brerror_t setMimeType(const char* type) = 0;
  BR_MUST_CHECK virtual brerror_t setCreationTime(int64_t ms) = 0;
  BR_MUST_CHECK virtual brerror_t setModifiedTime(int64_t ms) = 0;
  BR_MUST_CHECK virtual brerror_t getAttribute(const char* name, zvtype_t* type, void** value) = 0;
  BR_MUST_CHECK virtual brerror_t setAttribute(const char* name, zvtype_t type, void* value) = 0;
  virtual IZVMap* getAttributesAsMap() = 0;
  // The name and, in *type, the type, as getName and getNodeType answer
  // them; a node that can answer both from one look at its record (a
  // listing shows both for every entry) says so by overriding this.
  virtual const char* getNameAndType(qxfs_nodetype_t* type) {
    *type = getNodeType();
    return getName();
  }
  // The top folder of the node's service, borrowed while the node lives
  // (a service's top folder answers itself); NULL outside every service.
  virtual IQXFSNode* getServiceNode() { return NULL; }
  // The core's own node behind this interface, borrowed; NULL for a node
  // the core did not make.  Every node the core hands out answers itself,
  // which is how the core takes back the nodes it gave out.
  virtual QXFSNode* coreNode() { return NULL; }

 protected:
  ~IQXFSNode() {}
};

// What a handle or cursor calls on its node.  Nodes whose content is
// never opened (the drive's own folders) answer as qxfsnode.h says.
class IQXFSHandleNode : public IQXFSNode {
 public:
  virtual int hasFileID() const = 0;
  // The node's key: the table lock held, or the key cannot change.
  virtual const QXFSFileKey& fileKey() const = 0;
  // The node's record through the core's metadata cache, a new reference
  // (IQXFSCore::lookupFLRUByNode).
  BR_MUST_CHECK virtual brerror_t lookupRecord(IZVMetadataFile** out) = 0;
  // The record fetched again (IQXFSCore::refreshRecord); ownWriters is the
  // caller's own count of writers.
  BR_MUST_CHECK virtual brerror_t refreshRecord(int ownWriters) = 0;
  // Sends the record's pending changes (its modified time) to the service.
  // 0 without a record or without changes, else the commit's answer.
  BR_MUST_CHECK virtual brerror_t commitRecord() = 0;
  // The VFS of the node's service, borrowed while the node lives; NULL
  // outside every service.
  virtual IZVVFS* serviceVFS() = 0;
  // The node of record, a child listed in this folder, made or found by
  // the core and its name cached here: 0 with it in *out (a new reference),
  // or the core's failure.
  BR_MUST_CHECK virtual brerror_t addListedChild(IQXFSNode** out, IZVMetadataFile* record) = 0;
  // Every open handle of the node except `except`, each with a new
  // reference, in handle-number order.
  virtual void collectOpenFiles(QXFSOpenFile* except, std::vector<QXFSOpenFile*>* out) = 0;
  // A handle opened (counting as a reader, a writer or both), under the
  // core's count lock: the first makes the node's reader/writer lock.
  // Answers 1 when this call made it.
  virtual int countHandle(int reader, int writer) = 0;
  // A handle gone, under the core's count lock: the last takes the lock
  // with it.  Answers 1 when this call destroyed it.
  virtual int uncountHandle(int reader, int writer) = 0;
  // 1 takes the node's reader/writer lock shared (reading) or exclusive
  // (writing), 0 releases it; only while a handle keeps the lock in
  // existence.
  virtual void lockNodeForReading(int lock) = 0;
  virtual void lockNodeForWriting(int lock) = 0;
  // Called by a writer holding its mutex and the node's write lock: marks
  // every other handle of the node stale, their references moving to *held
  // for the writer to drop once its locks are released.
  virtual void notifyWroteSelfLocked(QXFSOpenFile* writer, int written, int64_t offset,
                                     std::vector<QXFSOpenFile*>* held) = 0;
  // Folder listings: names dropped from the name cache so far, and the
  // time of the last listing that stands for the folder.
  virtual int namesDropped() = 0;
  virtual void setLastCompleteListing(int64_t t) = 0;
  // Lists again when the cursor moved, or when the folder changed since the
  // listing was taken; BRERR_INVAL for a file.
  BR_MUST_CHECK virtual brerror_t rewindOpenDirectory(QXFSOpenDirectory* cursor) = 0;

 protected:
  ~IQXFSHandleNode() {}
};

// What nodes and handles call on the core.  The core outlives every node
// and handle: each holds a reference on it.
class IQXFSCore : public IZVObj {
 public:
  // The node with a new reference, NULL when there is none.
  virtual IQXFSNode* getNodeByID(uint64_t id) = 0;
  // The node's record with a new reference: 0; BRERR_NOENT for a node that
  // has none (no file id); or the fetch's error (nothing cached).
  BR_MUST_CHECK virtual brerror_t lookupFLRUByNode(QXFSNode* node, IZVMetadataFile** out) = 0;
  // Fetches the node's record from the service again (qxfsapp.h tells
  // when a refresh leaves the cache as it was): 0, BRERR_NOENT for a node
  // without a file id, or the fetch's error.
  BR_MUST_CHECK virtual brerror_t refreshRecord(QXFSNode* node, int ownWriters) = 0;
  // The metadata cache's change for node (flags QXFSFLRU_*).  Table lock held.
  virtual void checkFLRULocked(QXFSNode* node, IZVMetadataFile* record, unsigned flags) BR_REQUIRES(tableLock()) = 0;
  // The node of a record, made or found by the record's key, its name
  // entered under parentId; the node in *out with a new reference (NULL
  // out: none kept).
  BR_MUST_CHECK virtual brerror_t addNodeCache(QXFSNode** out, IZVMetadataFile* record, uint64_t parentId, int64_t time,
                                               QXFSNodeService* serviceNode) = 0;
  // A new handle number (files and folders share one sequence).
  virtual uint64_t generateFD() = 0;
  // Takes the handle numbered fd out of the core's table: 0, or
  // BRERR_NOENT when it is not there.
  BR_MUST_CHECK virtual brerror_t releaseOpenFileInternal(uint64_t fd) = 0;
  // Every open handle of node except `except`, each with a new reference,
  // in handle-number order (so resizers lock them in one order).
  virtual void collectNodeOpenFiles(QXFSNode* node, QXFSOpenFile* except, std::vector<QXFSOpenFile*>* out) = 0;
  // The table lock and the count lock of qxfsapp.h.
  virtual brmutex_s* tableLock() = 0;
  virtual brmutex_s* countLock() = 0;
  // The core's clock (monotonic milliseconds) and the time it started.
  virtual int64_t now() = 0;
  virtual int64_t startTime() const = 0;

 protected:
  ~IQXFSCore() {}
};

#endif
