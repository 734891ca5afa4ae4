// An in-memory store for tests of code that works on IZVVFS: records with
// children, named properties and up to six content streams each, held in
// strings.  Every record the VFS makes lives until the VFS goes.  The fake
// notes what callers asked of it (stream options, created properties) so
// tests can read it back.
#ifndef TESTS_ZVVFSFAKE_H
#define TESTS_ZVVFSFAKE_H

#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zviter.h"
#include "zvmap.h"
#include "zvsvcmultiplex.h"
#include "zvvfs.h"
#include "zvvfsgeneric.h"
#include "zvvfsmetadata.h"
#include "zvvfsrevadapter.h"

// Records, their children and their bytes sit in plain maps, vectors and strings that a test may
// read or change directly, while the code under test comes in through the VFS interfaces. Opening
// a content stream gives a FakeContentStream that works straight on the record's string, so a
// write shows in the record at once. References come in layers: the VFS holds one per record, each
// parent one per child, and an open stream one on its record. A record points back to its VFS
// without a reference, so the VFS must outlive streams open for writing. The service, manager and
// multiplexer fakes below lead callers to such stores by id.
class FakeVFS;

// A listing that breaks off: yields the first `left` elements of it, then
// answers failure, as a listing does whose next page cannot be fetched.
class BrokenListing : public ZVObjBase<IZVIter> {
 public:
  // Takes the caller's reference to the iterator; the destructor drops it.
  BrokenListing(IZVIter* it, int left, brerror_t failure) : it_(it), left_(left), failure_(failure) {}
  brerror_t getNext(zvtype_t* type, void** value) override {
    // The count is checked before the inner iterator is asked. With left 2 and five elements, two
    // calls succeed and the third and later ones answer the failure. A shorter list gives its own
    // end answer first, because that call also uses up one of the count.
    if (left_ <= 0) return failure_;
    left_--;
    return it_->getNext(type, value);
  }
  int getManyNext(zvtype_t* types, void** values, int n) override {
    // The helper gets this object and not it_, so that reading in bulk is bound by left_ too.
    return ZVIterHelper__getManyNext(this, types, values, n);
  }

 protected:
  ~BrokenListing() override { it_->dnref(); }
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVITER ? static_cast<IZVIter*>(this) : NULL; }

 private:
  IZVIter* it_;  // taken over
  int left_;
  brerror_t failure_;
};

class FakeRecord : public ZVVFSMetadata {
 public:
  FakeRecord(FakeVFS* vfs, const char* id, const char* parent, const char* name, int type)
      : ZVVFSMetadata(NULL, id), vfs_(vfs) {
    setName(name);
    setParent(parent);
    setType(type);
    // Only files start with a size of 0; other types report -1.
    setSize(type == ZVVFS_FILETYPE_FILE ? 0 : -1);
  }

  // One stream: present, its bytes, and (when info is set) facts the store
  // reports with it.
  struct Stream {
    bool present = false;
    std::string bytes;
    bool info = false;
    std::string mime;
  };

  // The listing is a fresh list in the order the children were added. The filter, sort and flag
  // arguments are ignored, so a test cannot use this to check them.
  brerror_t iterateChildren(IZVIter** out, unsigned, const char*, const char*, int, int) override {
    if (getFileType() != ZVVFS_FILETYPE_FOLDER) return BRERR_INVAL;
    ZVListIterator* it = new ZVListIterator(NULL, ZVTYPE_IID_IZVMETADATAFILE, ZVLISTITER_OWNLIST, NULL);
    // The cast hands over the interface pointer that matches the element type the list was made
    // with.
    for (FakeRecord* c : children) EXPECT_EQ(it->appendChild(static_cast<IZVMetadataFile*>(c)), BRERR_NONE);
    *out = listBreaksAfter >= 0 ? static_cast<IZVIter*>(new BrokenListing(it, listBreaksAfter, BRERR_NOCONN)) : it;
    return BRERR_NONE;
  }
  // The value handed out points into props and is not a copy, so it holds only until that property
  // is changed or removed. On BRERR_NOENT neither out-argument is written.
  brerror_t getProperty(const char* key, zvtype_t* type, void** value) override {
    auto p = props.find(key);
    if (p == props.end()) return BRERR_NOENT;
    *type = ZVTYPE_STRING;
    *value = (void*)p->second.c_str();
    return BRERR_NONE;
  }
  brerror_t iteratePropKeys(IZVIter** out) override {
    brlist_s* list = NULL;
    if (brlist__new(&list) != BRERR_NONE) return BRERR_NOMEM;
    // The keys are duplicated, so changing props while a listing is in use does not disturb it.
    // They come in the sorted order of the map.
    for (auto& kv : props) EXPECT_EQ(brlist__append(list, strdup(kv.first.c_str())), BRERR_NONE);
    *out = new ZVListIterator(list, ZVTYPE_STRING, ZVLISTITER_OWNLIST | ZVLISTITER_FREEPLAIN, NULL);
    return BRERR_NONE;
  }
  brerror_t deleteMetadata(unsigned) override;
  brerror_t openMetadataFileStream(ZVMetadataFileStreamType_e type, unsigned mode, IZVStream** out,
                                   const char* mime, const char* options, IZVMetadataFileStreamInfo** info) override;

  // Matches the exact name, case included. Since add() does not check for duplicates, two children
  // may share a name, and then the one added first is found. The result is borrowed.
  FakeRecord* child(const char* name) {
    for (FakeRecord* c : children)
      if (strcmp(c->getFileName(), name) == 0) return c;
    return nullptr;
  }
  // Replaces the whole stream. The type is used as an index unchecked and must be 0 to 5.
  void setContent(int type, const std::string& bytes) {
    streams[type].present = true;
    streams[type].bytes = bytes;
    // Only the primary stream counts as the size of the file.
    if (type == ZVMETADATAFILESTREAM_PRIMARY) setSize((int64_t)bytes.size());
  }

  // Not counted: the VFS holds the records, and a reference back would keep both alive for good.
  FakeVFS* vfs_;
  // Each entry carries a reference of its own, besides the one in FakeVFS::records.
  std::vector<FakeRecord*> children;  // held by the VFS
  std::map<std::string, std::string> props;
  Stream streams[6];
  std::vector<std::string> openedOptions;  // options of every write open, in order
  // Counts every attempt to open a stream, refused ones included.
  int opens = 0;
  // Any value but BRERR_NONE makes deleteMetadata fail and leaves the record under its parent.
  brerror_t deleteResult = BRERR_NONE;
  // >= 0: a listing of this folder breaks off with BRERR_NOCONN after that
  // many children.
  int listBreaksAfter = -1;
};

// Reads from or appends to one stream of a record, which it keeps alive.
class FakeContentStream : public ZVObjBase<IZVStream> {
 public:
  FakeContentStream(FakeRecord* rec, int type, bool writing) : rec_(rec), type_(type), writing_(writing) {
    rec_->upref();
  }
  brssize_t read(void* buf, brsize_t len) override {
    if (writing_) return BRERR_INVAL;
    const std::string& b = rec_->streams[type_].bytes;
    // For 10 bytes read 4 at a time this gives 4, 4, 2 and then 0 for the end. Opening the same
    // stream for writing empties the string and can leave pos_ past its end, so the comparison
    // must come before the unsigned subtraction, which would wrap.
    size_t n = pos_ < b.size() ? std::min((size_t)len, b.size() - pos_) : 0;
    memcpy(buf, b.data() + pos_, n);
    pos_ += n;
    return (brssize_t)n;
  }
  brssize_t write(const void* data, brsize_t len) override;
  broff_t seek(broff_t, int) override { return BRERR_UNSUPPORTED; }
  brerror_t sync() override { return BRERR_NONE; }
  brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override { return ZVStream__sendTo(this, dst, len); }

 protected:
  ~FakeContentStream() override { rec_->dnref(); }
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL; }

 private:
  FakeRecord* rec_;
  int type_;
  bool writing_;
  size_t pos_ = 0;
};

class FakeVFS : public ZVVFSGeneric {
 public:
  explicit FakeVFS(const char* id, const char* rootName = ".") : id_(id) {
    // The root has the fixed id "0", apart from the generated ids, which start with "f".
    root = add(nullptr, rootName, ZVVFS_FILETYPE_FOLDER, "0");
  }

  // A new record under parent (nullptr: none) held by the VFS; borrowed.
  FakeRecord* add(FakeRecord* parent, const char* name, int type, const char* id = nullptr) {
    // Generated ids run f1, f2 and so on. An id given by the caller must not be in use yet, as the
    // map entry, and the reference it holds, would be overwritten.
    std::string fid = id != nullptr ? id : "f" + std::to_string(++next_);
    FakeRecord* r = new FakeRecord(this, fid.c_str(), parent != nullptr ? parent->getID() : nullptr, name, type);
    records[fid] = r;
    if (parent != nullptr) {
      // The first reference belongs to records; this second one belongs to the parent's list and
      // is dropped by unlink() or the destructor.
      r->upref();
      parent->children.push_back(r);
    }
    return r;
  }
  FakeRecord* folder(FakeRecord* parent, const char* name) { return add(parent, name, ZVVFS_FILETYPE_FOLDER); }
  FakeRecord* file(FakeRecord* parent, const char* name, const std::string& bytes) {
    FakeRecord* r = add(parent, name, ZVVFS_FILETYPE_FILE);
    r->setContent(ZVMETADATAFILESTREAM_PRIMARY, bytes);
    return r;
  }
  // Takes the record out of its parent's list only. It stays in records, so getFileByID still
  // finds it and pointers held by a test remain valid. A second call finds no entry and changes
  // nothing.
  void unlink(FakeRecord* r) {
    FakeRecord* p = r->getParentID() != nullptr ? records[r->getParentID()] : nullptr;
    if (p == nullptr) return;
    for (size_t i = 0; i < p->children.size(); i++) {
      if (p->children[i] == r) {
        p->children.erase(p->children.begin() + i);
        r->dnref();
        return;
      }
    }
  }

  const char* getVFSID() override { return id_.c_str(); }
  const char* getVFSType() override { return "FAKE"; }
  using ZVVFSGeneric::lookupPath;
  // Looks up one name directly below the given parent, or below the root without one; it does not
  // split paths. Misses count in lookups as well. The caller gets its own reference in ctx->file.
  brerror_t lookupPath(ZVVFSContext* ctx, unsigned, char*, unsigned) override {
    lookups++;
    FakeRecord* p = ctx->parent != nullptr ? static_cast<FakeRecord*>(ctx->parent) : root;
    FakeRecord* c = ctx->name != nullptr ? p->child(ctx->name) : nullptr;
    if (c == nullptr) return BRERR_NOENT;
    c->upref();
    ctx->file = c;
    return BRERR_NONE;
  }
  brerror_t getFileByID(const char*, const char* fileid, unsigned, IZVMetadataFile** out) override {
    auto r = records.find(fileid != nullptr ? fileid : "");
    if (r == records.end()) return BRERR_NOENT;
    r->second->upref();
    *out = r->second;
    return BRERR_NONE;
  }
  brerror_t createObject(const char*, IZVMetadataFile* parent, const char* name, int type, unsigned, IZVMap* props,
                         IZVMetadataFile** out) override {
    // With failCreateAfter 2, two calls go on and the third answers createFailure. A call that
    // ends in BRERR_EXISTS has used up one of the two.
    if (failCreateAfter >= 0 && creates >= failCreateAfter) return createFailure;
    creates++;
    FakeRecord* p = parent != nullptr ? static_cast<FakeRecord*>(parent) : root;
    FakeRecord* old = p->child(name);
    const char* ow = props != nullptr ? IZVMap__getStringAtKey(props, "overwrite") : nullptr;
    if (old != nullptr && (ow == nullptr || strcmp(ow, "1") != 0)) return BRERR_EXISTS;
    // Overwriting makes a new record with a new id and empty streams; the old one is merely
    // unlinked.
    if (old != nullptr) unlink(old);
    FakeRecord* r = add(p, name, type);
    // Every string property is kept, "overwrite" included, so a test can see what was asked for.
    copyProps(r, props);
    r->upref();
    *out = r;
    return BRERR_NONE;
  }
  brerror_t copyObject(const char*, IZVMetadataFile* file, IZVMetadataFile* newParent, const char* newName, unsigned,
                       IZVVFSProgressTracker*, IZVMetadataFile** out) override {
    copies++;
    // The default copyResult is BRERR_NOTIMPL, so a test must set it to BRERR_NONE before copies
    // work. The attempt has been counted by then.
    if (copyResult != BRERR_NONE) return copyResult;
    FakeRecord* src = static_cast<FakeRecord*>(file);
    FakeRecord* r = add(static_cast<FakeRecord*>(newParent), newName != nullptr ? newName : src->getFileName(),
                        src->getFileType());
    // Content of all six streams is copied, but neither properties nor children are.
    for (int i = 0; i < 6; i++) r->streams[i] = src->streams[i];
    r->setSize(src->getFileSize());
    if (out != nullptr) {
      r->upref();
      *out = r;
    }
    return BRERR_NONE;
  }
  brerror_t moveObject(const char*, IZVMetadataFile*, IZVMetadataFile*, const char*, unsigned, IZVVFSProgressTracker*,
                       IZVMetadataFile**) override {
    return BRERR_UNSUPPORTED;
  }
  brerror_t openStream(IZVMetadataFile* file, unsigned mode, IZVStream** out) override {
    return file->openMetadataFileStream(ZVMETADATAFILESTREAM_PRIMARY, mode, out, NULL, NULL, NULL);
  }
  brerror_t statFS(ZVVFSStatFS*) override { return BRERR_NOTIMPL; }

  static void copyProps(FakeRecord* r, IZVMap* props) {
    if (props == nullptr) return;
    IZVIter* keys = nullptr;
    if (props->iterateKeys(&keys) != BRERR_NONE) return;
    for (;;) {
      zvtype_t t = ZVTYPE_STRING;
      void* k = nullptr;
      // Any answer but success ends the loop, so the end of the keys and a failing iterator look
      // alike here.
      if (keys->getNext(&t, &k) != BRERR_NONE) break;
      const char* v = IZVMap__getStringAtKey(props, (const char*)k);
      // Keys without a string value are skipped.
      if (v != nullptr) r->props[(const char*)k] = v;
    }
    keys->dnref();
  }

  FakeRecord* root;
  std::map<std::string, FakeRecord*> records;  // every record, one reference each
  brerror_t copyResult = BRERR_NOTIMPL;
  int copies = 0;
  int creates = 0;
  // Negative means that creation is not limited.
  int failCreateAfter = -1;
  brerror_t createFailure = BRERR_NOSPACE;
  int lookups = 0;
  // What closing a stream opened for writing answers.
  brerror_t writeCloseResult = BRERR_NONE;
  // Called after each block written into one of the store's records.
  std::function<void(FakeRecord*)> onWrite;

 protected:
  ~FakeVFS() override {
    for (auto& kv : records) {
      // FakeRecord does not release its children itself, so the parents' references are dropped
      // here, before those of records. Clearing the lists leaves no stale pointers in a record
      // that someone still holds.
      for (FakeRecord* c : kv.second->children) c->dnref();
      kv.second->children.clear();
    }
    for (auto& kv : records) kv.second->dnref();
  }

 private:
  std::string id_;
  int next_ = 0;
};

class FakeService : public ZVObjBase<IZVSVCService> {
 public:
  explicit FakeService(const std::string& name) : name_(name) {}
  const char* getDisplayName() override { return name_.c_str(); }

 protected:
  void* ifcfor(zvtype_t) override { return NULL; }

 private:
  std::string name_;
};

// A VFS manager whose service lookup knows one VFS id by its display name.
class FakeVFSManager : public ZVObjBase<IZVVFSManager, IZVVFSServiceLookup> {
 public:
  FakeVFSManager(const char* vfsid, const char* displayName) : vfsid_(vfsid), name_(displayName) {}
  brerror_t getVFS(IZVVFS**, const char*, const char*, const char*) override { return BRERR_NOENT; }
  brerror_t getServiceForVFS(IZVSVCService** out, const char* vfsid) override {
    // Noted before the comparison, so a test can read the id of a failed lookup too.
    asked = vfsid != NULL ? vfsid : "";
    if (asked != vfsid_) return BRERR_NOENT;
    *out = new FakeService(name_);
    return BRERR_NONE;
  }
  std::string asked;

 protected:
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVVFSSERVICELOOKUP ? static_cast<IZVVFSServiceLookup*>(this) : NULL;
  }

 private:
  std::string vfsid_;
  std::string name_;
};

// A multiplexer for one device whose VFS manager hands out fake stores by
// service id.
class FakeMux : public ZVObjBase<IZVSVCMultiplex, IZVVFSManager> {
 public:
  explicit FakeMux(const char* deviceid, const char* displayName = "Family Photos")
      : device_(deviceid), name_(displayName) {}
  brerror_t getServiceByDevice(IZVSVCService** out, const char* deviceid) override {
    if (device_ != deviceid) return BRERR_NOENT;
    *out = new FakeService(name_);
    return BRERR_NONE;
  }
  brerror_t getServiceEventSource(IZVServiceEventSource**) override { return BRERR_NOENT; }
  brerror_t getVFS(IZVVFS** out, const char* valtoken, const char*, const char* serviceid) override {
    // Tokens of all calls are joined without a separator, failed lookups included: "a" followed by
    // "b" reads "ab".
    tokens += valtoken != NULL ? valtoken : "";
    auto s = stores.find(serviceid);
    if (s == stores.end()) return BRERR_NOENT;
    s->second->upref();
    *out = s->second;
    return BRERR_NONE;
  }
  // A test that puts a store in here gives its reference away; the destructor drops it.
  std::map<std::string, FakeVFS*> stores;  // one reference each
  std::string tokens;

 protected:
  ~FakeMux() override {
    for (auto& kv : stores) kv.second->dnref();
  }
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVVFSMANAGER ? static_cast<IZVVFSManager*>(this) : NULL;
  }

 private:
  std::string device_;
  std::string name_;
};

inline brssize_t FakeContentStream::write(const void* data, brsize_t len) {
  if (!writing_) return BRERR_INVAL;
  // Writing only ever appends; the open for writing has emptied the stream before.
  rec_->streams[type_].bytes.append((const char*)data, len);
  // The hook runs after the append and so sees the new bytes. An empty std::function must not be
  // called, hence the test.
  if (rec_->vfs_->onWrite) rec_->vfs_->onWrite(rec_);
  return (brssize_t)len;
}

// The bytes are in the record by now, so a failure set here does not undo them.
inline brerror_t FakeContentStream::close() { return writing_ ? rec_->vfs_->writeCloseResult : BRERR_NONE; }

inline brerror_t FakeRecord::deleteMetadata(unsigned) {
  // The record outlives the unlink through the reference in records, which is why deleteResult can
  // still be read afterwards.
  if (deleteResult == BRERR_NONE) vfs_->unlink(this);
  return deleteResult;
}

inline brerror_t FakeRecord::openMetadataFileStream(ZVMetadataFileStreamType_e type, unsigned mode, IZVStream** out,
                                                    const char* mime, const char* options,
                                                    IZVMetadataFileStreamInfo** info) {
  opens++;
  if (type < 0 || type > 5) return BRERR_NOENT;
  Stream& s = streams[type];
  bool writing = (mode & ZVSTREAM_WRITE) != 0;
  if (writing) {
    openedOptions.push_back(options != nullptr ? options : "(null)");
    s.present = true;
    // Opening for writing empties the stream at once, even if nothing is written later.
    s.bytes.clear();
    if (mime != nullptr) s.mime = mime;
  } else if (!s.present) {
    return BRERR_NOENT;
  }
  // Without facts to report, *info is left untouched, so callers must initialise it. After an open
  // for writing the length given is 0.
  if (info != nullptr && s.info) {
    ZVVFSBaseMetadataFileStreamInfo* i = new ZVVFSBaseMetadataFileStreamInfo(type);
    i->setMime(s.mime.c_str());
    i->setLength((int64_t)s.bytes.size());
    *info = i;
  }
  *out = new FakeContentStream(this, type, writing);
  return BRERR_NONE;
}

#endif
