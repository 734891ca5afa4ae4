/*
 * Puts a newer file system interface on top of an older store: calls go down to the store's
 * records, and what comes back is wrapped before the caller sees it. The store adapter makes file
 * adapters, a file adapter fills its resource slots by opening the record's streams while it is
 * built, and a resource opens a stream for use on request. Wrappers take their own references to
 * what they wrap, so the code that makes one drops its own reference straight after; new code that
 * returns a wrapper has to keep that pairing.
 */
#include "zvvfsrevadapter.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"

static const char* kResDomain = "BRADAPT";
static const char* kIterDomain = "BIADAPT";

// ---- ZVVFSBaseMetadataFileStreamInfo ---------------------------------------------

ZVVFSBaseMetadataFileStreamInfo::ZVVFSBaseMetadataFileStreamInfo(ZVMetadataFileStreamType_e type)
    : type_(type), mime_{0}, length_(-1), mtime_(-1), ctime_(-1) {}

void* ZVVFSBaseMetadataFileStreamInfo::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVMETADATAFILESTREAMINFO ? static_cast<IZVMetadataFileStreamInfo*>(this) : NULL;
}

ZVMetadataFileStreamType_e ZVVFSBaseMetadataFileStreamInfo::getFileStreamType() { return type_; }
const char* ZVVFSBaseMetadataFileStreamInfo::getFileStreamMime() { return mime_; }
int64_t ZVVFSBaseMetadataFileStreamInfo::getFileStreamLength() { return length_; }
int64_t ZVVFSBaseMetadataFileStreamInfo::getFileStreamCreationTime() { return ctime_; }
int64_t ZVVFSBaseMetadataFileStreamInfo::getFileStreamModifiedTime() { return mtime_; }

void ZVVFSBaseMetadataFileStreamInfo::setMime(const char* mime) {
  snprintf(mime_, sizeof(mime_), "%s", mime != NULL ? mime : "");
}

// ---- stream adapter ----------------------------------------------------------------

namespace {

// Keeps the resource that opened the stream alive as long as the stream.
class ZVVFSBaseStreamRevAdapter : public ZVObjBase<IZVStream> {
 public:
  ZVVFSBaseStreamRevAdapter(IZVStream* stream, IZVVFSResource* owner) : stream_(stream), owner_(owner) {
    stream_->upref();
    owner_->upref();
  }
  // Streams refuse unknown interfaces with -16, unlike the other adapters.
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override {
    brerror_t rc = ZVObjBase::getifc(iid, out);
    return rc == BRERR_NOENT ? BRERR_UNSUPPORTED : rc;
  }
  brssize_t read(void* buf, brsize_t len) override { return stream_->read(buf, len); }
  brssize_t write(const void* data, brsize_t len) override { return stream_->write(data, len); }
  broff_t seek(broff_t offset, int whence) override { return stream_->seek(offset, whence); }
  BR_MUST_CHECK brerror_t sync() override { return stream_->sync(); }
  BR_MUST_CHECK brerror_t close() override { return stream_->close(); }
  int64_t sendTo(IZVStream* dst, broff_t len) override { return stream_->sendTo(dst, len); }

 protected:
  ~ZVVFSBaseStreamRevAdapter() override {
    // The stream goes before the resource that opened it, so the owner outlives the stream.
    // Releasing is not close(): that call is passed on only when the user of the stream makes it.
    stream_->dnref();
    owner_->dnref();
  }
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL;
  }

 private:
  IZVStream* stream_;
  IZVVFSResource* owner_;
};

// Hands out the store's children as file adapters when asked for files.
class ZVVFSBaseFileRevAdapterIter : public ZVObjBase<IZVIter> {
 public:
  ZVVFSBaseFileRevAdapterIter(IZVVFS* vfs, IZVIter* it) : vfs_(vfs), it_(it) {
    vfs_->upref();
    it_->upref();
  }
  BR_MUST_CHECK brerror_t getNext(zvtype_t* type, void** out) override {
    // Files are asked for by their own id or by -1, and such requests are turned into requests for
    // records. Other ids, or no type at all, go to the store's iterator unchanged and their
    // elements come back unwrapped.
    if (type == NULL || (*type != (zvtype_t)-1 && *type != ZVTYPE_IID_IZVVFSFILE)) return it_->getNext(type, out);
    zvtype_t want = ZVTYPE_IID_IZVMETADATAFILE;
    if (out == NULL) return it_->getNext(&want, NULL);
    void* value = NULL;
    brerror_t err = it_->getNext(&want, &value);
    if (err != BRERR_NONE) return err;
    IZVMetadataFile* record = static_cast<IZVMetadataFile*>(value);
    if (record == NULL) return BRERR_NOENT;
    *out = static_cast<IZVVFSFile*>(new ZVVFSBaseFileRevAdapter(vfs_, record));
    record->dnref();
    *type = ZVTYPE_IID_IZVVFSFILE;
    return BRERR_NONE;
  }
  int getManyNext(zvtype_t* types, void** values, int n) override {
    // The helper is given this object, not it_: the conversion to file adapters lives in getNext
    // above, and handing over it_ would let the raw records out.
    return ZVIterHelper__getManyNext(this, types, values, n);
  }

 protected:
  ~ZVVFSBaseFileRevAdapterIter() override {
    it_->dnref();
    vfs_->dnref();
  }
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVITER) return static_cast<IZVIter*>(this);
    __brlog(kIterDomain, BRLOG_SEVERITY_WARNING, "*** Asked for interface 0x%x that we don't support!\n", iid);
    return NULL;
  }

 private:
  IZVVFS* vfs_;
  IZVIter* it_;
};

}  // namespace

// ---- ZVVFSBaseRevAdapter -------------------------------------------------------------

ZVVFSBaseRevAdapter::ZVVFSBaseRevAdapter(IZVVFSManager* manager, IZVVFS* vfs)
    : ZVVFSBase(vfs->getVFSID(), vfs->getVFSType(), "UNKNOWN", 0), manager_(manager), vfs_(vfs) {
  if (manager_ != NULL) manager_->upref();
  vfs_->upref();
}

ZVVFSBaseRevAdapter::~ZVVFSBaseRevAdapter() {
  if (manager_ != NULL) manager_->dnref();
  vfs_->dnref();
}

// The display name of the service behind id, or NULL; a copy is kept.
static bool name_from_lookup(IZVVFSManager* manager, const char* id, ZVVFSBase* self) {
  // The name is left in self, and the return value only tells whether a service was found. It is
  // stored before svc is released, since the text may belong to the service.
  IZVVFSServiceLookup* lookup = NULL;
  if (manager == NULL || manager->getifc(ZVTYPE_IID_IZVVFSSERVICELOOKUP, (void**)&lookup) != BRERR_NONE) return false;
  IZVSVCService* svc = NULL;
  bool found = lookup->getServiceForVFS(&svc, id) == BRERR_NONE && svc != NULL;
  if (found) {
    brerror__discard(self->setVFSName(svc->getDisplayName()));  // always 0
    svc->dnref();
  }
  lookup->dnref();
  return found;
}

const char* ZVVFSBaseRevAdapter::getVFSName() {
  // Both sources are asked again on each call, so NULL comes back when both fail, even if an
  // earlier call stored a name. The base's method is called by its full name; a plain getVFSName()
  // would enter this override again without end.
  if (name_from_lookup(manager_, getVFSID(), this)) return ZVVFSBase::getVFSName();
  IZVMetadataFile* root = NULL;
  if (vfs_->getFileByID("xxx", "0", 0, &root) != BRERR_NONE || root == NULL) return NULL;
  brerror__discard(setVFSName(root->getFileName()));  // always 0
  root->dnref();
  return ZVVFSBase::getVFSName();
}

brerror_t ZVVFSBaseRevAdapter::getFileByID(const char* id, IZVVFSFile** out) {
  IZVMetadataFile* record = NULL;
  brerror_t err = vfs_->getFileByID(NULL, id, 0, &record);
  if (err != BRERR_NONE) return err;
  if (record == NULL) return BRERR_NOENT;
  // With out NULL the call only tests whether the record exists, and it saves the stream openings
  // that building an adapter brings.
  if (out != NULL) *out = new ZVVFSBaseFileRevAdapter(vfs_, record);
  record->dnref();
  return BRERR_NONE;
}

brerror_t ZVVFSBaseRevAdapter::createFile(IZVVFSFile* parent, const char* name, IZVVFSFileType_e type,
                                          IZVMap* props, IZVVFSFile** out) {
  // The parent must be one of ours: a file of another VFS has no record here.
  IZVMetadataFile* parentRecord = NULL;
  if (parent != NULL) {
    ZVVFSBaseFileRevAdapter* adapter = dynamic_cast<ZVVFSBaseFileRevAdapter*>(parent);
    if (adapter == NULL) return BRERR_INVAL;
    parentRecord = adapter->record();
  }
  IZVMetadataFile* record = NULL;
  brerror_t err = vfs_->createObject(NULL, parentRecord, name, type, 0, props, &record);
  // The record decides, not err: a caller must look at *out even after an error, as it may then
  // hold a new adapter to release. Without a record *out is not written, so it should be NULL
  // before the call.
  if (record != NULL) {
    if (out != NULL) *out = new ZVVFSBaseFileRevAdapter(vfs_, record);
    record->dnref();
  }
  return err;
}

// ---- ZVVFSBaseFileRevAdapter -----------------------------------------------------------

ZVVFSBaseFileRevAdapter::ZVVFSBaseFileRevAdapter(IZVVFS* vfs, IZVMetadataFile* record)
    : ZVVFSBaseFile(record->getID(), record->getParentID(), record->getFileName(),
                    (IZVVFSFileType_e)record->getFileType()),
      vfs_(vfs),
      record_(record) {
  // The references are taken before probing, because probe opens streams through record_ and hands
  // record_ and vfs_ to the resources it makes.
  vfs_->upref();
  record_->upref();
  static const ZVMetadataFileStreamType_e kProbed[] = {ZVMETADATAFILESTREAM_PRIMARY, ZVMETADATAFILESTREAM_THUMBNAIL,
                                                       ZVMETADATAFILESTREAM_PREVIEW, ZVMETADATAFILESTREAM_STREAMING};
  for (ZVMetadataFileStreamType_e type : kProbed) probe(type);
}

ZVVFSBaseFileRevAdapter::~ZVVFSBaseFileRevAdapter() {
  vfs_->dnref();
  record_->dnref();
}

// A stream that opens is a resource; its facts come from the store's
// information, or from the record for the primary content.
void ZVVFSBaseFileRevAdapter::probe(ZVMetadataFileStreamType_e type) {
  if (resourceSlot(type) != NULL) return;
  IZVStream* stream = NULL;
  IZVMetadataFileStreamInfo* info = NULL;
  // A stream that does not open is no resource: stream stays NULL.
  brerror__discard(record_->openMetadataFileStream(type, ZVSTREAM_READ, &stream, NULL, NULL, &info));
  if (stream != NULL) {
    brerror__discard(stream->close());  // opened only to see that it opens
    stream->dnref();
    if (info == NULL) {
      // The store gave no facts, so an object of our own class is made, which the resource's
      // setters can also write. For primary content of 5000 bytes it gets length 5000 and the
      // record's modified time, while the creation time stays -1. For the other types the facts
      // keep their initial values.
      ZVVFSBaseMetadataFileStreamInfo* made = new ZVVFSBaseMetadataFileStreamInfo(type);
      if (type == ZVMETADATAFILESTREAM_PRIMARY) {
        made->setLength(record_->getFileSize());
        made->setModifiedTime(record_->getModifiedTime());
      }
      info = made;
    }
  }
  if (info == NULL) return;
  ZVVFSBaseResourceRevAdapter* res = new ZVVFSBaseResourceRevAdapter(record_, info, vfs_);
  setResourceSlot(type, res);
  res->dnref();
  info->dnref();
}

static int64_t time_or_primary(int64_t held, IZVVFSResource* primary, bool modified) {
  // Zero and negative times count as unknown. A held 0 with a primary time of 1700 gives 1700;
  // without a primary resource the held value itself is returned.
  if (held >= 1 || primary == NULL) return held;
  return modified ? primary->getResourceModifiedTime() : primary->getResourceCreationTime();
}

int64_t ZVVFSBaseFileRevAdapter::getFileModifiedTime() {
  return time_or_primary(ZVVFSBaseFile::getFileModifiedTime(), resourceSlot(ZVVFS2_RES_PRIMARY), true);
}

int64_t ZVVFSBaseFileRevAdapter::getFileCreationTime() {
  return time_or_primary(ZVVFSBaseFile::getFileCreationTime(), resourceSlot(ZVVFS2_RES_PRIMARY), false);
}

static void add_record_properties(ZVMap* map, IZVMetadataFile* record) {
  IZVIter* keys = NULL;
  if (record->iteratePropKeys(&keys) != BRERR_NONE || keys == NULL) return;
  for (;;) {
    // type and vtype are both input and output of the calls, so they are set afresh in each round;
    // a value left from the last key could ask for the wrong type.
    zvtype_t type = ZVTYPE_STRING;
    void* key = NULL;
    if (keys->getNext(&type, &key) != BRERR_NONE) break;
    if (key == NULL) continue;
    zvtype_t vtype = ZVTYPE_STRING;
    void* value = NULL;
    if (record->getProperty((const char*)key, &vtype, &value) == BRERR_NONE && vtype == ZVTYPE_STRING &&
        value != NULL) {
      // A property the map cannot hold is left out; the map logs it.
      brerror__discard(map->setAtKey((const char*)key, (const char*)value, ZVMAP_SET_NOREPLACE));
    }
  }
  keys->dnref();
}

static void add_record_fields(ZVMap* map, IZVMetadataFile* record) {
  IZVRPCSerializable* ser = NULL;
  if (record->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, (void**)&ser) != BRERR_NONE) return;
  const ZVRPCSerializableField_s* fields = ser->getSerializableFields(NULL);
  char* buf = (char*)malloc(1024);
  // The table ends at an entry without a name, and the same index i selects the field's value, so
  // entries that are passed over must still be counted. If malloc failed the loop does not run,
  // and the properties already in the map are still returned.
  for (int i = 0; fields != NULL && buf != NULL && fields[i].name != NULL; i++) {
    if (fields[i].type != ZVTYPE_STRING) continue;
    if (ser->getSerializableField(i, buf, 1024) <= 0) continue;
    buf[1023] = '\0';
    if (map->getAtKey(fields[i].name) != NULL) continue;  // a property wins
    brerror__discard(map->setAtKey(fields[i].name, buf, 0));  // a failure is logged by the map
  }
  free(buf);
  ser->dnref();
}

brerror_t ZVVFSBaseFileRevAdapter::getProperties(IZVMap** out) {
  ZVMap* map = new ZVMap("PROPMAP", 256, 256, NULL);
  // The order matters: fields are added only under names that are still free, so the properties
  // must be in the map first.
  add_record_properties(map, record_);
  add_record_fields(map, record_);
  if (out != NULL) {
    *out = map;
  } else {
    map->dnref();
  }
  return BRERR_NONE;
}

brerror_t ZVVFSBaseFileRevAdapter::getNamedChild(const char* name, IZVVFSFile** out) {
  // The context carries the name and this record into the lookup and brings the found record back
  // in ctx.file.
  ZVVFSContext ctx = {NULL, name, record_, NULL, NULL, 0};
  brerror_t err = vfs_->lookupPath(&ctx, 0, NULL, 0);
  // Only negative values count as failure here, unlike the tests against BRERR_NONE elsewhere. A
  // record may be left in the context even then, so it is released on this path too.
  if (err < 0) {
    if (ctx.file != NULL) ctx.file->dnref();
    return err;
  }
  if (ctx.file == NULL) return BRERR_NOENT;
  if (out != NULL) *out = new ZVVFSBaseFileRevAdapter(vfs_, ctx.file);
  ctx.file->dnref();
  return BRERR_NONE;
}

brerror_t ZVVFSBaseFileRevAdapter::iterateChildren(IZVIter** out, unsigned flags, const char* sort, const char* text,
                                                   int first, int count) {
  IZVIter* it = NULL;
  brerror_t err = record_->iterateChildren(&it, flags, sort, text, first, count);
  if (err != BRERR_NONE) return err;
  if (it == NULL) return BRERR_NOENT;
  // Children are wrapped one at a time as the caller advances, so the cost of opening each child's
  // streams falls on the getNext calls, not on this one.
  if (out != NULL) *out = new ZVVFSBaseFileRevAdapterIter(vfs_, it);
  it->dnref();
  return BRERR_NONE;
}

brerror_t ZVVFSBaseFileRevAdapter::deleteFile(int recursive) { return record_->deleteMetadata((unsigned)recursive); }

brerror_t ZVVFSBaseFileRevAdapter::createResource(IZVVFSResourceType_e type, IZVVFSResource** out) {
  if (resourceSlot(type) != NULL) return getResource(type, out);
  if (type != ZVVFS2_RES_PRIMARY && type != ZVVFS2_RES_TN && type != ZVVFS2_RES_PV && type != ZVVFS2_RES_ST) {
    return BRERR_NOENT;
  }
  // Nothing reaches the store yet: the new resource has an empty MIME text and length -1 until the
  // setters fill them, and content goes through openStream. The cast needs both enums to give
  // these four types the same numbers; probe relies on the same when it uses a stream type as a
  // slot.
  ZVVFSBaseMetadataFileStreamInfo* info = new ZVVFSBaseMetadataFileStreamInfo((ZVMetadataFileStreamType_e)type);
  ZVVFSBaseResourceRevAdapter* res = new ZVVFSBaseResourceRevAdapter(record_, info, vfs_);
  setResourceSlot(type, res);
  res->dnref();
  info->dnref();
  return getResource(type, out);
}

// ---- ZVVFSBaseResourceRevAdapter --------------------------------------------------------

static IZVVFSResourceType_e type_of(IZVMetadataFileStreamInfo* info) {
  if (info == NULL) return ZVVFS2_RES_PRIMARY;
  int t = info->getFileStreamType();
  return t >= 0 && t < ZVVFS2_RES_COUNT ? (IZVVFSResourceType_e)t : (IZVVFSResourceType_e)-1;
}

ZVVFSBaseResourceRevAdapter::ZVVFSBaseResourceRevAdapter(IZVMetadataFile* record, IZVMetadataFileStreamInfo* info,
                                                         IZVVFS* vfs)
    : ZVVFSBaseResource(type_of(info), info != NULL ? info->getFileStreamMime() : record->getMimeType(),
                        info != NULL ? info->getFileStreamLength() : record->getFileSize(),
                        info != NULL ? info->getFileStreamCreationTime() : record->getCreationTime(),
                        info != NULL ? info->getFileStreamModifiedTime() : record->getModifiedTime()),
      record_(record),
      info_(info),
      vfs_(vfs) {
  // The base class got a copy of the facts as they are now, but the overridden getters ask info_
  // or record_ each time, so later changes show.
  record_->upref();
  if (info_ != NULL) info_->upref();
  vfs_->upref();
}

ZVVFSBaseResourceRevAdapter::~ZVVFSBaseResourceRevAdapter() {
  record_->dnref();
  if (info_ != NULL) info_->dnref();
  vfs_->dnref();
}

void* ZVVFSBaseResourceRevAdapter::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVVFSRESOURCE) return static_cast<IZVVFSResource*>(this);
  __brlog(kResDomain, BRLOG_SEVERITY_WARNING, "*** Asked for interface 0x%x that we don't support!\n", iid);
  return NULL;
}

IZVVFSResourceType_e ZVVFSBaseResourceRevAdapter::getResourceType() { return type_of(info_); }

const char* ZVVFSBaseResourceRevAdapter::getResourceMimeType() {
  return info_ != NULL ? info_->getFileStreamMime() : record_->getMimeType();
}

int64_t ZVVFSBaseResourceRevAdapter::getResourceSize() {
  return info_ != NULL ? info_->getFileStreamLength() : record_->getFileSize();
}

int64_t ZVVFSBaseResourceRevAdapter::getResourceCreationTime() {
  return info_ != NULL ? info_->getFileStreamCreationTime() : record_->getCreationTime();
}

int64_t ZVVFSBaseResourceRevAdapter::getResourceModifiedTime() {
  return info_ != NULL ? info_->getFileStreamModifiedTime() : record_->getModifiedTime();
}

// Only an information record of our own kind can be written: the class is
// the test, since another implementation answers the same interface id.
ZVVFSBaseMetadataFileStreamInfo* ZVVFSBaseResourceRevAdapter::writableInfo() {
  return dynamic_cast<ZVVFSBaseMetadataFileStreamInfo*>(info_);
}

// Stores a fact through set when the information is writable.
template <class Set>
BR_MUST_CHECK static brerror_t set_fact(ZVVFSBaseMetadataFileStreamInfo* info, Set set) {
  // info is NULL when the resource has no information object, or one supplied by the store in a
  // class of its own; neither can be written.
  if (info == NULL) return BRERR_READONLY;
  set(info);
  return BRERR_NONE;
}

brerror_t ZVVFSBaseResourceRevAdapter::setResourceMimeType(const char* mime) {
  // This changes the facts held in memory, not the store; openStream later passes the MIME text
  // on. The lambdas here capture by reference, which holds because set_fact runs them before it
  // returns.
  return set_fact(writableInfo(), [&](ZVVFSBaseMetadataFileStreamInfo* i) { i->setMime(mime); });
}

brerror_t ZVVFSBaseResourceRevAdapter::setResourceSize(int64_t size) {
  return set_fact(writableInfo(), [&](ZVVFSBaseMetadataFileStreamInfo* i) { i->setLength(size); });
}

brerror_t ZVVFSBaseResourceRevAdapter::setResourceCreationTime(int64_t ms) {
  return set_fact(writableInfo(), [&](ZVVFSBaseMetadataFileStreamInfo* i) { i->setCreationTime(ms); });
}

brerror_t ZVVFSBaseResourceRevAdapter::setResourceModifiedTime(int64_t ms) {
  return set_fact(writableInfo(), [&](ZVVFSBaseMetadataFileStreamInfo* i) { i->setModifiedTime(ms); });
}

char* ZVVFSBaseResourceRevAdapter__options(const char* options, int64_t size) {
  // An "fsize=" already there is the caller's: adding a second would
  // contradict it, and cutting the text (as a fixed buffer would) loses items.
  if (size <= 0 || (options != NULL && strstr(options, "fsize=") != NULL)) {
    return options != NULL ? strdup(options) : NULL;
  }
  const char* base = options != NULL ? options : "";
  // 32 bytes cover the additions: one for the semicolon, 6 for fsize=, up to 19 digits for a
  // positive 64-bit number and the ending zero, 27 in all. Options "a=1" with size 500 give
  // "a=1;fsize=500"; without options the result is "fsize=500".
  size_t cap = strlen(base) + 32;
  char* text = (char*)malloc(cap);
  if (text == NULL) return NULL;
  snprintf(text, cap, "%s%sfsize=%" PRId64, base, base[0] != '\0' ? ";" : "", size);
  return text;
}

brerror_t ZVVFSBaseResourceRevAdapter::openStream(unsigned mode, const char* options, IZVStream** out) {
  char* passed = ZVVFSBaseResourceRevAdapter__options(options, getResourceSize());
  // NULL has two meanings here. With no options and no positive size there is nothing to pass, and
  // the opening goes on; in the other cases the copy failed for lack of memory.
  if (passed == NULL && (options != NULL || getResourceSize() > 0)) return BRERR_NOMEM;
  ZVMetadataFileStreamType_e type =
      info_ != NULL ? info_->getFileStreamType() : ZVMETADATAFILESTREAM_PRIMARY;
  IZVStream* stream = NULL;
  brerror_t err = record_->openMetadataFileStream(type, mode, &stream, getResourceMimeType(), passed, NULL);
  free(passed);
  if (err == BRERR_NONE && stream != NULL) {
    // The wrapper also holds this resource, so the caller may release the resource while still
    // using the stream.
    if (out != NULL) *out = new ZVVFSBaseStreamRevAdapter(stream, this);
    stream->dnref();
  } else if (stream != NULL) {
    stream->dnref();
  }
  return err;
}
