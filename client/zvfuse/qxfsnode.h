// qxfsnode: the nodes of the mounted volume.  Every node is a counted object
// with a 64-bit node id (the file-system layer's inode) and its parent's id.
// - QXFSNode: a file or folder of a storage service.  It keeps no copy of the
//   service's record, only its key (device id, service id, file id), and asks
//   the core for the record each time (the core's metadata cache).
// - QXFSNodeStatic: a node the drive fixes itself: the root of the combined
//   and single-device volumes, "Team Folders" and the status file.
// - QXFSNodeService: the top folder of one service (or the one-service
//   root); owns the service's VFS and a display name unique among its kind.
// - QXFSNodeServiceAlbum: the top folder of one shared album.
//
// Nodes also carry what the open handles of one file share: the reader and
// writer counts (guarded by the core's count lock), the node's reader/writer
// lock (existing while any handle of the node exists) and the stale marking
// of other handles after a write.
//
// Texts from getName and getMimeType stay valid while the node lives, even
// when another thread evicts the record they came from: the node keeps its
// own copies and only adds a copy when the text changes.
//
// A record-backed node whose record cannot be fetched answers the failure:
// getName and getMimeType NULL, getSize the error, getNodeType 0 (nothing
// lists it as a folder), times 0; recordError() tells the error.
//
// Log domain "QXFSNODE".
#ifndef QXFSNODE_H
#define QXFSNODE_H

#include <stdint.h>

#include <mutex>
#include <vector>

#include "brlist.h"
#include "brthread.h"
#include "qxfscache.h"
#include "qxfscore.h"
#include "zvmap.h"
#include "zvobj.h"
#include "zvvfs.h"
#include "zvvfsrpc.h"

// The longest name, in bytes of its service form, the service takes (it
// refuses a longer one with fault 812); statfs reports it.
#define QXFS_NAME_MAX 255

#define ZVTYPE_IID_QXFSNODESERVICE 0x30020000u

class QXFSNodeStatic;
class QXFSNodeService;
class QXFSNodeServiceAlbum;
class QXFSOpenFile;
class QXFSOpenDirectory;

// A node of a service file or folder; the base of every node class.
class QXFSNode : public ZVObjBase<IQXFSHandleNode> {
 public:
  // Takes references on core and serviceNode; with a record, copies its key
  // and offers it to the core's metadata cache (the caller holds the table
  // lock).  The record must answer IZVVFSRPCMetadata.
  QXFSNode(IQXFSCore* core, uint64_t id, uint64_t parentId, IZVMetadataFile* record, QXFSNodeService* serviceNode);

  uint64_t getNodeID() override { return m_id; }
  uint64_t getParentNodeID() override { return __atomic_load_n(&m_parentId, __ATOMIC_SEQ_CST); }
  qxfs_nodetype_t getNodeType() override;
  const char* getName() override;
  const char* getMimeType() override;
  int64_t getSize() override;
  int64_t getCreationTime() override;
  int64_t getModifiedTime() override;
  BR_MUST_CHECK brerror_t setFileSize(int64_t size) override;
  BR_MUST_CHECK brerror_t setMimeType(const char* type) override;
  BR_MUST_CHECK brerror_t setCreationTime(int64_t ms) override;
  BR_MUST_CHECK brerror_t setModifiedTime(int64_t ms) override;
  BR_MUST_CHECK brerror_t getAttribute(const char* name, zvtype_t* type, void** value) override;
  BR_MUST_CHECK brerror_t setAttribute(const char* name, zvtype_t type, void* value) override;
  IZVMap* getAttributesAsMap() override { return NULL; }

  // A new handle (number from the core) in *out: 0; BRERR_INVAL for a
  // folder; the record's fetch error; or the content stream's open error
  // (no handle then).
  BR_MUST_CHECK virtual brerror_t openFile(unsigned flags, QXFSOpenFile** out);
  // A new cursor over the folder's listing: 0; BRERR_INVAL for a file; the
  // listing's error.
  BR_MUST_CHECK virtual brerror_t openDirectory(QXFSOpenDirectory** out);
  // Lists again when the cursor moved, or when the folder changed since the
  // listing was taken; BRERR_INVAL for a file.
  BR_MUST_CHECK brerror_t rewindOpenDirectory(QXFSOpenDirectory* cursor) override;

  // The name and, in *type, the type, as getName and getNodeType answer
  // them, from one look at the record: a listing shows both for every entry.
  const char* getNameAndType(qxfs_nodetype_t* type) override;
  IQXFSNode* getServiceNode() override;
  QXFSNode* coreNode() override { return this; }
  // The node as its kind, borrowed; NULL when it is not of that kind (an
  // album is also a service's top folder).
  virtual QXFSNodeStatic* asStatic() { return NULL; }
  virtual QXFSNodeService* asService() { return NULL; }
  virtual QXFSNodeServiceAlbum* asAlbum() { return NULL; }
  // 0 when the node has a record or needs none; else the fetch's error.
  BR_MUST_CHECK brerror_t recordError();
  void setParentNodeID(uint64_t id) { __atomic_store_n(&m_parentId, id, __ATOMIC_SEQ_CST); }
  const QXFSFileKey& fileKey() const override { return m_key; }  // table lock held, or the key cannot change
  QXFSFileKey* mutableFileKey() { return &m_key; }      // table lock held
  int hasFileID() const override { return m_key.fileid[0] != 0; }
  QXFSNodeService* serviceNode() { return m_svcnode; }
  IQXFSCore* core() { return m_core; }
  int64_t lastCompleteListing() { return __atomic_load_n(&m_lastListing, __ATOMIC_SEQ_CST); }
  void setLastCompleteListing(int64_t t) override { __atomic_store_n(&m_lastListing, t, __ATOMIC_SEQ_CST); }
  // A listed name of this folder left the name cache: the listing no longer
  // stands for the folder, nor does one still running.
  void forgetCompleteListing() {
    __atomic_add_fetch(&m_namesDropped, 1, __ATOMIC_SEQ_CST);
    setLastCompleteListing(0);
  }
  int namesDropped() override { return __atomic_load_n(&m_namesDropped, __ATOMIC_SEQ_CST); }

  // 1 takes the node's reader/writer lock shared (reading) or exclusive
  // (writing), 0 releases it; only while a handle keeps the lock in
  // existence.
  void lockNodeForReading(int lock) override;
  void lockNodeForWriting(int lock) override;
  // Called by a writer holding its mutex and the node's write lock: marks
  // every other handle of the node stale.  The references taken on
  // those handles move to *held, for the writer to drop once its locks are
  // released: a handle closed meanwhile ends at its last reference, and its
  // close uploads and takes its own mutex and the core's locks.
  void notifyWroteSelfLocked(QXFSOpenFile* writer, int written, int64_t offset,
                             std::vector<QXFSOpenFile*>* held) override;

  // The handles open for writing, read under the core's count lock.
  int openWriters();
  // What handles ask of their node (qxfscore.h), each passed on to the core.
  BR_MUST_CHECK brerror_t lookupRecord(IZVMetadataFile** out) override;
  BR_MUST_CHECK brerror_t refreshRecord(int ownWriters) override;
  IZVVFS* serviceVFS() override;
  BR_MUST_CHECK brerror_t addListedChild(IQXFSNode** out, IZVMetadataFile* record) override;
  void collectOpenFiles(QXFSOpenFile* except, std::vector<QXFSOpenFile*>* out) override;
  int countHandle(int reader, int writer) override;
  int uncountHandle(int reader, int writer) override;
  // Sends the record's pending changes (its modified time) to the service.
  // 0 without a record or without changes, else the commit's answer.
  BR_MUST_CHECK brerror_t commitRecord() override;
  // A local change of the record's size or times holds m_recordChange
  // while it goes to the service and counts itself when done; a refresh
  // whose fetch overlapped one is dropped, or it would put back what the
  // service held before the change.
  std::mutex m_recordChange;
  uint64_t m_recordChanges = 0;  // under m_recordChange
  // Count-lock state, changed only for handles (countHandle, uncountHandle)
  // under the core's count lock.
  int m_writers;
  int m_readers;
  brrwlock_s* m_rwlock;

 protected:
  ~QXFSNode() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  // Copies text into the node's keep and returns the kept copy (valid while
  // the node lives); NULL stays NULL.
  const char* keepText(int slot, const char* text);
  BR_MUST_CHECK brerror_t listChildren(IZVIter** iter, int64_t* mtime);

  IQXFSCore* m_core;
  uint64_t m_id;
  uint64_t m_parentId;
  int64_t m_lastListing;
  int m_namesDropped;
  QXFSNodeService* m_svcnode;  // counted, except a service node's pointer to itself
  QXFSFileKey m_key;

 private:
  template <class Change>
  BR_MUST_CHECK brerror_t changeAndCommit(Change change);

  brmutex_s* m_textLock;
  char* m_texts[2];                // current name and MIME type copies
  std::vector<char*> m_oldTexts;   // replaced copies, freed with the node
};

// A node whose name, type and size the drive fixes.
class QXFSNodeStatic : public QXFSNode {
 public:
  QXFSNodeStatic(IQXFSCore* core, uint64_t id, uint64_t parentId, qxfs_nodetype_t type, const char* name, int64_t size);

  qxfs_nodetype_t getNodeType() override { return m_type; }
  QXFSNodeStatic* asStatic() override { return this; }
  const char* getName() override { return m_name; }
  const char* getNameAndType(qxfs_nodetype_t* type) override {
    *type = m_type;
    return m_name;
  }
  const char* getMimeType() override { return NULL; }
  // Node 3: the status text's current length.
  int64_t getSize() override;
  int64_t getCreationTime() override { return m_ctime; }
  int64_t getModifiedTime() override { return __atomic_load_n(&m_mtime, __ATOMIC_SEQ_CST); }
  BR_MUST_CHECK brerror_t setFileSize(int64_t) override { return BRERR_NOTAUTH; }
  BR_MUST_CHECK brerror_t setMimeType(const char*) override { return BRERR_NOTAUTH; }
  BR_MUST_CHECK brerror_t setCreationTime(int64_t) override { return BRERR_NOTAUTH; }
  BR_MUST_CHECK brerror_t setModifiedTime(int64_t ms) override;
  // The folder changed (a child came, went or was renamed); cannot fail.
  void touchModified(int64_t ms);
  BR_MUST_CHECK brerror_t getAttribute(const char*, zvtype_t*, void**) override { return BRERR_NOENT; }
  BR_MUST_CHECK brerror_t setAttribute(const char*, zvtype_t, void*) override { return BRERR_NOTAUTH; }

  BR_MUST_CHECK brerror_t openFile(unsigned flags, QXFSOpenFile** out) override;
  BR_MUST_CHECK brerror_t openDirectory(QXFSOpenDirectory** out) override;
  BR_MUST_CHECK brerror_t rewindOpenDirectory(QXFSOpenDirectory* cursor) override;

  // Child list changes, under the core's table lock (taken here).
  BR_MUST_CHECK brerror_t addChildNode(QXFSNode* child);
  BR_MUST_CHECK brerror_t removeChildNode(QXFSNode* child);
  BR_MUST_CHECK brerror_t removeChildNodeLocked(QXFSNode* child);  // table lock held
  // The non-zero child ids, copied under the table lock.
  void snapshotChildren(std::vector<uint64_t>* out);

 protected:
  ~QXFSNodeStatic() override;

 private:
  qxfs_nodetype_t m_type;
  char* m_name;
  int64_t m_size;
  int64_t m_ctime;
  int64_t m_mtime;
  std::vector<uint64_t> m_children;  // folders only
};

// The top folder of one service (or the one-service root).
class QXFSNodeService : public QXFSNode {
 public:
  QXFSNodeService(IQXFSCore* core, uint64_t id, uint64_t parentId, IZVVFS* vfs, const char* name,
                  const char* secondName, IZVMetadataFile* record);

  const char* getName() override;
  const char* getNameAndType(qxfs_nodetype_t* type) override {
    *type = getNodeType();
    return getName();
  }
  int64_t getSize() override;
  BR_MUST_CHECK brerror_t getAttribute(const char* name, zvtype_t* type, void** value) override;
  QXFSNodeService* asService() override { return this; }

  // The display name: name and secondName as "%s (%s)" (not registered), or
  // name made unique among the registrations of the same service ("Photos",
  // "Photos 1", ... up to "Photos 1000", which stays even if taken).  A NULL
  // name ends the process.
  void setName(const char* name, const char* secondName);
  const char* getDeviceID();
  const char* getServiceID();
  IZVVFS* vfs() { return m_vfs; }
  IZVVFSRPC* rpc() { return m_rpc; }
  // Space figures of "space" ("%lld/%lld": free, total), guarded by the
  // table lock.
  int64_t m_space[2];

 protected:
  ~QXFSNodeService() override;
  void* ifcfor(zvtype_t iid) override;
  void unregisterName();

  IZVVFS* m_vfs;
  IZVVFSRPC* m_rpc;
  char m_displayName[256];
  brmutex_s* m_nameLock;  // display-name buffer against concurrent readers
  int m_registered;       // 1 service list, 2 album list, 0 none
};

// 1 when name is registered as the requested name of node's service.
int QXFSNodeService__isNameEqual(QXFSNodeService* node, const char* name);

// The album's permissions over its map from the service.
class QXFSVFSRPCAlbumInfo final : public ZVObjBase<IZVVFSRPCAlbumInfo> {
 public:
  explicit QXFSVFSRPCAlbumInfo(IZVMap* map);
  // Writable unless the map's "perms" begins with '0' (no map or value:
  // writable).
  int isAlbumWritable() override;
  // Replaces the map; 0.
  BR_MUST_CHECK brerror_t updateFromMap(IZVMap* map);

 private:
  ~QXFSVFSRPCAlbumInfo() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  brmutex_s* m_lock;
  IZVMap* m_map;
};

// The top folder of one shared album.
class QXFSNodeServiceAlbum : public QXFSNodeService {
 public:
  QXFSNodeServiceAlbum(IQXFSCore* core, uint64_t id, uint64_t parentId, IZVVFS* vfs, int64_t unused,
                       const char* albumId, const char* name, QXFSVFSRPCAlbumInfo* info, IZVMetadataFile* record);
  // "perms": "1" when the album is writable, else "0".
  BR_MUST_CHECK brerror_t getAttribute(const char* name, zvtype_t* type, void** value) override;
  QXFSNodeServiceAlbum* asAlbum() override { return this; }
  const char* albumID() const { return m_albumId; }
  QXFSVFSRPCAlbumInfo* albumInfo() { return m_info; }

 protected:
  ~QXFSNodeServiceAlbum() override;

 private:
  char m_albumId[256];
  QXFSVFSRPCAlbumInfo* m_info;
};

#endif
