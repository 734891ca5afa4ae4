// An in-memory service for the drive's tests: a store of files and folders
// shared by the VFS, its records and content streams, with counters of the
// service calls made and scripted failures.  Records are fresh snapshots on
// every call (as a real service's replies are), so the drive's caches decide
// how often the store is asked.
#ifndef TESTS_QXFSFAKEVFS_H
#define TESTS_QXFSFAKEVFS_H

#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zvvfs.h"
#include "zvvfsgeneric.h"
#include "zvvfsmetadata.h"

// Entries are keyed by id in FakeStore, which fills them by position, so the order of these fields
// matters. A non-zero type means a folder.
struct FakeEntry {
  std::string name;
  std::string parent;  // "0" for the top folder
  int type = 0;
  std::string content;
  int64_t mtime = 1000;
  int64_t ctime = 1000;
};

class FakeStore {
 public:
  FakeStore(const char* dev = "dev1", const char* svc = "svc1") : device(dev), service(svc) {
    // The top folder has an empty parent, so a listing or lookup under "0" does not find the
    // folder itself.
    entries["0"] = FakeEntry{"", "", 1, "", 1000, 1000};
  }
  // Ids run f1, f2, f3 and are not reused after a delete. Neither the parent nor a clash of names
  // is checked. Takes mu, which is not recursive, so the caller must not hold it.
  std::string add(const std::string& parent, const std::string& name, int type, const std::string& content = "") {
    std::lock_guard<std::mutex> g(mu);
    std::string id = "f" + std::to_string(next++);
    entries[id] = FakeEntry{name, parent, type, content, 1000, 1000};
    return id;
  }
  bool has(const std::string& id) {
    std::lock_guard<std::mutex> g(mu);
    return entries.count(id) != 0;
  }
  std::string contentOf(const std::string& id) {
    std::lock_guard<std::mutex> g(mu);
    return entries[id].content;
  }
  void setContent(const std::string& id, const std::string& c) {
    std::lock_guard<std::mutex> g(mu);
    entries[id].content = c;
  }
  int calls() const { return lookups + gets + lists + creates + moves + deletes; }

  std::string device, service;
  // Guards entries and next, and also pendingMTime of the records. Where a record's fieldMu_ is
  // needed too, mu is taken first; the opposite order could deadlock. The counters and faults are
  // atomic and are read without it.
  std::mutex mu;
  std::map<std::string, FakeEntry> entries;
  int next = 1;
  std::atomic<int> lookups{0}, gets{0}, lists{0}, creates{0}, moves{0}, deletes{0}, opens{0}, commits{0};
  std::atomic<int> lookupFault{0};  // returned by lookups while non-zero
  std::atomic<int> getFault{0};     // returned by getFileByID while non-zero
  std::atomic<bool> readOnly{false};  // writes refused as an album without rights
  std::atomic<int> writeFault{0};     // returned by content writes while non-zero
  std::atomic<int> closeFault{0};     // returned by content closes while non-zero
  std::atomic<int> syncFault{0};      // returned by content syncs while non-zero
  std::atomic<int> deleteFault{0};    // returned by deletes while non-zero
  std::atomic<int64_t> readCutAt{-1};  // content reads stop here, then answer BRERR_CONNRESET
};

class FakeRecord : public ZVVFSMetadata, public IZVVFSRPCMetadata {
 public:
  FakeRecord(FakeStore* store, const std::string& id, const FakeEntry& e) : ZVVFSMetadata(NULL, id.c_str()), store_(store) {
    setName(e.name.c_str());
    setParent(e.parent.c_str());
    setType(e.type);
    setSize(e.type ? 0 : (int64_t)e.content.size());
    setMTime(e.mtime);
    setCTime(e.ctime);
  }
  unsigned upref() override { return ZVVFSMetadata::upref(); }
  unsigned dnref() override { return ZVVFSMetadata::dnref(); }
  brerror_t getifc(zvtype_t iid, void** out) override { return ZVVFSMetadata::getifc(iid, out); }
  const char* getDeviceID() override { return store_->device.c_str(); }
  const char* getServiceID() override { return store_->service.c_str(); }
  // The drive updates a cached record while other threads read it; the
  // fake's fields are guarded so the drive's own locking is what a
  // sanitizer sees.
  brerror_t updateFromOtherMeta(IZVVFSRPCMetadata* other) override {
    // The cast needs other to be a FakeRecord too. Its values are read through the locking getters
    // before this record's own lock is taken, so the two record locks are not held together:
    // records updating from each other cannot deadlock, and a record given itself does not lock
    // twice.
    FakeRecord* o = static_cast<FakeRecord*>(other);
    int64_t size = o->getFileSize(), mtime = o->getModifiedTime(), ctime = o->getCreationTime();
    std::lock_guard<std::mutex> g(fieldMu_);
    setSize(size);
    setMTime(mtime);
    setCTime(ctime);
    return BRERR_NONE;
  }
  brerror_t updatePlaceFromOtherMeta(IZVVFSRPCMetadata* other) override {
    FakeRecord* o = static_cast<FakeRecord*>(other);
    setName(o->getFileName());
    setParent(o->getParentID());
    return BRERR_NONE;
  }
  int64_t getFileSize() override {
    std::lock_guard<std::mutex> g(fieldMu_);
    return ZVVFSMetadata::getFileSize();
  }
  int64_t getModifiedTime() override {
    std::lock_guard<std::mutex> g(fieldMu_);
    return ZVVFSMetadata::getModifiedTime();
  }
  int64_t getCreationTime() override {
    std::lock_guard<std::mutex> g(fieldMu_);
    return ZVVFSMetadata::getCreationTime();
  }
  brerror_t iterateChildren(IZVIter** out, unsigned, const char*, const char*, int, int) override;
  // Changes the stored content at once, without waiting for commitChanges: growing adds zero
  // bytes, shrinking cuts the end. A file deleted meanwhile gives BRERR_NOENT and the record keeps
  // its size.
  brerror_t setFileSize(int64_t size) override {
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->entries.find(getID());
    if (it == store_->entries.end()) return BRERR_NOENT;
    it->second.content.resize((size_t)size);
    std::lock_guard<std::mutex> f(fieldMu_);
    setSize(size);
    return BRERR_NONE;
  }
  // Parks the time until commitChanges; until then getModifiedTime answers the old value. Guarded
  // by the store's mu because commitChanges reads it under that lock. Zero stands for nothing
  // pending.
  brerror_t setModifiedTime(int64_t ms) override {
    std::lock_guard<std::mutex> g(store_->mu);
    pendingMTime = ms;
    return BRERR_NONE;
  }
  // The record's own changes, kept on the record as the service would
  // answer them.
  brerror_t setMimeType(const char* type) override {
    std::lock_guard<std::mutex> f(fieldMu_);
    mime_ = type != NULL ? type : "";
    return BRERR_NONE;
  }
  const char* getMimeType() override {
    {
      std::lock_guard<std::mutex> f(fieldMu_);
      if (!mime_.empty()) return mime_.c_str();
    }
    return ZVVFSMetadata::getMimeType();
  }
  brerror_t setCreationTime(int64_t ms) override {
    std::lock_guard<std::mutex> f(fieldMu_);
    setCTime(ms);
    return BRERR_NONE;
  }
  // Takes strings and refuses other types before touching anything. The value is copied into this
  // record, not the store, so a fresh snapshot of the same file does not carry it.
  brerror_t setProperty(const char* key, zvtype_t type, void* value) override {
    if (type != ZVTYPE_STRING) return BRERR_INVAL;
    std::lock_guard<std::mutex> f(fieldMu_);
    props[key] = (const char*)value;
    return BRERR_NONE;
  }
  std::map<std::string, std::string> props;
  // Counts the call even with nothing to write. A pending time goes to the store and to this
  // record, then is cleared, so that a second commit does not write it over a newer one: after
  // setModifiedTime(5000) the first commit stores 5000 and the next one stores nothing.
  brerror_t commitChanges(unsigned) override {
    store_->commits++;
    std::lock_guard<std::mutex> g(store_->mu);
    if (pendingMTime != 0) {
      store_->entries[getID()].mtime = pendingMTime;
      std::lock_guard<std::mutex> f(fieldMu_);
      setMTime(pendingMTime);
      pendingMTime = 0;
    }
    return BRERR_NONE;
  }
  brerror_t openMetadataFileStream(ZVMetadataFileStreamType_e, unsigned, IZVStream**, const char*, const char*,
                                   IZVMetadataFileStreamInfo**) override {
    return BRERR_UNSUPPORTED;
  }
  int64_t pendingMTime = 0;

 protected:
  void* ifcfor(zvtype_t iid) override {
    // The second base sits at another address within the object, so the cast is needed before the
    // pointer becomes void*.
    if (iid == ZVTYPE_IID_IZVVFSRPCMETADATA) return static_cast<IZVVFSRPCMetadata*>(this);
    return ZVVFSMetadata::ifcfor(iid);
  }

 private:
  FakeStore* store_;
  std::mutex fieldMu_;
  std::string mime_;
};

// Owns one reference to each record in v_, read or not, and drops them when it is destroyed.
// getNext hands out a further reference, which the receiver releases.
class FakeIter : public ZVObjBase<IZVIter> {
 public:
  explicit FakeIter(std::vector<FakeRecord*> v) : v_(std::move(v)) {}
  brerror_t getNext(zvtype_t* type, void** value) override {
    if (pos_ >= v_.size()) return BRERR_RANGE;
    FakeRecord* r = v_[pos_++];
    r->upref();
    if (type != NULL) *type = ZVTYPE_IID_IZVMETADATAFILE;
    *value = static_cast<IZVMetadataFile*>(r);
    return BRERR_NONE;
  }
  // Returns how many were fetched, or BRERR_RANGE when none were. Five records read three at a
  // time give 3, then 2, then BRERR_RANGE.
  int getManyNext(zvtype_t* types, void** values, int n) override {
    int got = 0;
    while (got < n && getNext(types ? &types[got] : NULL, values ? &values[got] : NULL) == BRERR_NONE) got++;
    return got > 0 ? got : BRERR_RANGE;
  }

 private:
  ~FakeIter() override {
    for (FakeRecord* r : v_) r->dnref();
  }
  void* ifcfor(zvtype_t) override { return NULL; }
  std::vector<FakeRecord*> v_;
  size_t pos_ = 0;
};

// Defined down here because it needs the complete FakeIter. The children are copied while mu is
// held, so changes made to the store during the iteration do not alter the list. They come in the
// order of the id strings, which puts f10 before f2.
inline brerror_t FakeRecord::iterateChildren(IZVIter** out, unsigned, const char*, const char*, int, int) {
  store_->lists++;
  std::vector<FakeRecord*> v;
  std::lock_guard<std::mutex> g(store_->mu);
  for (auto& kv : store_->entries)
    if (kv.second.parent == getID()) v.push_back(new FakeRecord(store_, kv.first, kv.second));
  *out = new FakeIter(std::move(v));
  return BRERR_NONE;
}

// A content stream over one stored file; truncation happens at open.
class FakeContent : public ZVObjBase<IZVSeekableStream> {
 public:
  // Keeps the id, not the entry, and looks the content up on each read or write, so two streams on
  // one file see each other's changes.
  FakeContent(FakeStore* s, std::string id) : s_(s), id_(std::move(id)) {}
  brssize_t read(void* buf, brsize_t len) override {
    brssize_t n = pread(buf, len, pos_);
    if (n > 0) pos_ += n;
    return n;
  }
  brssize_t write(const void* data, brsize_t len) override {
    brssize_t n = pwrite(data, len, pos_);
    if (n > 0) pos_ += n;
    return n;
  }
  broff_t seek(broff_t off, int whence) override {
    if (whence == ZVSTREAM_SEEK_SET) pos_ = off;
    else if (whence == ZVSTREAM_SEEK_CUR) pos_ += off;
    else return BRERR_INVAL;
    return pos_;
  }
  brerror_t sync() override { return s_->syncFault; }
  brerror_t close() override { return s_->closeFault; }
  int64_t sendTo(IZVStream*, broff_t) override { return BRERR_UNSUPPORTED; }
  brssize_t pread(void* buf, brsize_t len, broff_t off) override {
    std::lock_guard<std::mutex> g(s_->mu);
    const std::string& c = s_->entries[id_].content;
    const int64_t cut = s_->readCutAt;
    // The cut is tested before the end of the content. With 10 bytes stored and a cut at 6, a read
    // of 8 at offset 0 returns 6 and the next at 6 answers BRERR_CONNRESET; a cut at 10 turns the
    // end of file into that error as well.
    if (cut >= 0 && off >= cut) return BRERR_CONNRESET;
    if ((size_t)off >= c.size()) return 0;
    size_t n = std::min((size_t)len, c.size() - (size_t)off);
    if (cut >= 0) n = std::min(n, (size_t)(cut - off));
    memcpy(buf, c.data() + off, n);
    return (brssize_t)n;
  }
  brssize_t pwrite(const void* data, brsize_t len, broff_t off) override {
    if (s_->writeFault != 0) return s_->writeFault;
    std::lock_guard<std::mutex> g(s_->mu);
    std::string& c = s_->entries[id_].content;
    // Writing beyond the end first grows the content and fills the gap with zeros: 3 bytes at
    // offset 5 of a 2-byte file make it 8 long, with bytes 2 to 4 zero. Without this, memcpy would
    // run past the buffer.
    if (c.size() < (size_t)off + len) c.resize((size_t)off + len);
    memcpy(&c[(size_t)off], data, len);
    return (brssize_t)len;
  }

 private:
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVSTREAM || iid == ZVTYPE_IID_IZVSEEKABLESTREAM ? static_cast<IZVSeekableStream*>(this)
                                                                                : NULL;
  }
  FakeStore* s_;
  std::string id_;
  broff_t pos_ = 0;
};

class FakeVFS : public ZVVFSGeneric, public IZVVFSRPC {
 public:
  explicit FakeVFS(FakeStore* s) : s_(s) {}
  unsigned upref() override { return ZVVFSGeneric::upref(); }
  unsigned dnref() override { return ZVVFSGeneric::dnref(); }
  brerror_t getifc(zvtype_t iid, void** out) override { return ZVVFSGeneric::getifc(iid, out); }
  const char* getVFSID() override { return s_->service.c_str(); }
  using ZVVFSGeneric::lookupPath;
  // Scans for a name directly under the parent, or under the top folder when ctx has none. If two
  // entries share the name, the lower id string wins. The call is counted before the fault is
  // looked at, so failed lookups show in the counter too.
  brerror_t lookupPath(ZVVFSContext* ctx, unsigned, char*, unsigned) override {
    s_->lookups++;
    if (s_->lookupFault != 0) return s_->lookupFault;
    std::string parent = ctx->parent != NULL ? ctx->parent->getID() : "0";
    std::lock_guard<std::mutex> g(s_->mu);
    for (auto& kv : s_->entries)
      if (kv.second.parent == parent && kv.second.name == ctx->name) {
        ctx->file = new FakeRecord(s_, kv.first, kv.second);
        return BRERR_NONE;
      }
    return BRERR_NOENT;
  }
  brerror_t getFileByID(const char*, const char* fileid, unsigned, IZVMetadataFile** out) override {
    s_->gets++;
    if (s_->getFault != 0) return s_->getFault;
    std::lock_guard<std::mutex> g(s_->mu);
    auto it = s_->entries.find(fileid);
    if (it == s_->entries.end()) return BRERR_NOENT;
    *out = new FakeRecord(s_, it->first, it->second);
    return BRERR_NONE;
  }
  brerror_t createObject(const char*, IZVMetadataFile* parent, const char* name, int type, unsigned, IZVMap*,
                         IZVMetadataFile** out) override {
    s_->creates++;
    // add() locks mu itself, so the lock is taken after it; the other way round the thread would
    // block on itself.
    std::string id = s_->add(parent != NULL ? parent->getID() : "0", name, type);
    std::lock_guard<std::mutex> g(s_->mu);
    *out = new FakeRecord(s_, id, s_->entries[id]);
    return BRERR_NONE;
  }
  brerror_t deleteObject(const char*, IZVMetadataFile*, IZVMetadataFile* file, unsigned) override {
    s_->deletes++;
    if (s_->deleteFault != 0) return s_->deleteFault;
    std::lock_guard<std::mutex> g(s_->mu);
    // Removes just this entry; children of a deleted folder stay in the store and can still be
    // fetched by id.
    return s_->entries.erase(file->getID()) ? BRERR_NONE : BRERR_NOENT;
  }
  brerror_t copyObject(const char*, IZVMetadataFile*, IZVMetadataFile*, const char*, unsigned, IZVVFSProgressTracker*,
                       IZVMetadataFile**) override {
    return BRERR_UNSUPPORTED;
  }
  brerror_t moveObject(const char*, IZVMetadataFile* file, IZVMetadataFile* newParent, const char* newName, unsigned,
                       IZVVFSProgressTracker*, IZVMetadataFile** out) override {
    s_->moves++;
    std::lock_guard<std::mutex> g(s_->mu);
    FakeEntry& e = s_->entries[file->getID()];
    // A NULL parent or name means unchanged, so one call covers moving, renaming or both. The id
    // stays the same.
    if (newParent != NULL) e.parent = newParent->getID();
    if (newName != NULL) e.name = newName;
    if (out != NULL) *out = new FakeRecord(s_, file->getID(), e);
    return BRERR_NONE;
  }
  brerror_t openStream(IZVMetadataFile* file, unsigned mode, IZVStream** out) override {
    s_->opens++;
    // The refusal comes before the truncation, so a file without write rights keeps its content.
    // Truncating applies just to streams opened for writing.
    if ((mode & ZVSTREAM_WRITE) && s_->readOnly) return BRERR_NOTAUTH;
    if ((mode & ZVSTREAM_WRITE) && (mode & ZVSTREAM_TRUNCATE)) s_->setContent(file->getID(), "");
    *out = new FakeContent(s_, file->getID());
    return BRERR_NONE;
  }
  brerror_t statFS(ZVVFSStatFS*) override { return BRERR_UNSUPPORTED; }
  const char* getDeviceID() override { return s_->device.c_str(); }
  const char* getServiceID() override { return s_->service.c_str(); }
  brerror_t updateURLs(IZVURL*, IZVURL*) override { return BRERR_HANDLED; }
  // Builds a folder record from the map alone, without asking the store, so the id need not exist
  // there. The "fileid" key is required; a missing name becomes empty.
  brerror_t getFileByMap(IZVMap* file, IZVMetadataFile** out) override {
    const char* id = file->getStringAtKey("fileid");
    if (id == NULL) return BRERR_INVAL;
    FakeEntry e;
    const char* name = file->getStringAtKey("name");
    e.name = name != NULL ? name : "";
    e.type = 1;
    *out = new FakeRecord(s_, id, e);
    return BRERR_NONE;
  }

 protected:
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVVFSRPC) return static_cast<IZVVFSRPC*>(this);
    return ZVVFSGeneric::ifcfor(iid);
  }

 private:
  FakeStore* s_;
};


// ---- a one-service drive core over a fake store, on a clock the test drives ----

#include <stdlib.h>

#include "qxfsapp.h"
#include "qxfssettings.h"
#include "testsupport.h"
#include "zvproperties.h"

// The drive's preferences holding one key (value NULL: none), in a folder of
// their own, for the life of the object.
class DrivePref {
 public:
  DrivePref(const char* key, const char* value) {
    if (dir_.path().empty()) return;
    setenv("KESTRUNE_PREFS_DIR", dir_.path().c_str(), 1);
    // A list of key, value and closing NULL. With a NULL value the key slot is NULL as well, so
    // the list is empty.
    defaults_[0] = value != NULL ? key : NULL;
    defaults_[1] = value;
    defaults_[2] = NULL;
    if (ZVPropertiesMacOS__new(&props_, "com.kestrune.qxfstest", defaults_) == BRERR_NONE) g_prop = props_;
  }
  ~DrivePref() {
    // The global is cleared first, so that it does not point at a released store.
    g_prop = NULL;
    if (props_ != NULL) props_->dnref();
    unsetenv("KESTRUNE_PREFS_DIR");
  }
  bool ok() const { return props_ != NULL; }

 private:
  ScratchFolder dir_{"qxfsprefs"};  // removed after the store is released
  const char* defaults_[3];
  ZVProperties* props_ = NULL;
};

struct FakeDrive {
  // newVFS is called through a plain function pointer with no context, so the store reaches it by
  // this static. One FakeDrive at a time, therefore: a second would redirect new services of the
  // first to its own store.
  static FakeStore*& current() {
    static FakeStore* s;
    return s;
  }
  static brerror_t newVFS(IZVVFS** out, const char*, IZVVFSRPCSvcInfoCache*, IZVMap*, const char*, const char*,
                          IZVVFSRPCAlbumInfo*, const char*, const char*) {
    *out = new FakeVFS(current());
    return BRERR_NONE;
  }
  static int64_t ticks(void* ctx) { return *(int64_t*)ctx; }

  // mode: 0 one service, 1 virtual disk, 2 justshares.
  explicit FakeDrive(FakeStore* s, int mode = 0) : store(s) {
    // The store and the hook are in place before the core is built, so that a service VFS the core
    // asks for comes from newVFS.
    current() = s;
    saved = g_qxfsNewServiceVFS;
    g_qxfsNewServiceVFS = newVFS;
    core = new QXFSApp("tok", mode == 0 ? "dev1" : NULL, mode == 0 ? "svc1" : NULL, mode == 2, NULL, ticks, &clock);
  }
  ~FakeDrive() {
    // The core is shut down and released before the hook goes back, so that while it lives it does
    // not get a real service VFS.
    core->shutdownNow();
    core->dnref();
    g_qxfsNewServiceVFS = saved;
  }
  // The child's node by name under parent (NULL when missing); the caller releases it.
  QXFSNode* child(uint64_t parent, const char* name) {
    return static_cast<QXFSNode*>(core->lookupChild(parent, name));
  }

  FakeStore* store;
  int64_t clock = 10000000;
  QXFSApp* core;
  qxfssettings_newvfs_t saved;
};

#endif
