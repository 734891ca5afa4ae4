/*
 * Keeps one file's metadata in memory and serves it both through typed getters and as numbered
 * text rows for serialization. The filling getters go through fillIfNeeded, which asks the backing
 * store for the fields while the record has no name. The row code calls those same virtual
 * getters, so a lazy fill or a subclass's answer reaches the serialized form too. Resource slots
 * decide which sub-stream ids, playlist paths and MIME types a record offers. Texts and resource
 * references belong to the record, and the pointers it hands out are borrowed.
 */
#include "zvvfsmetadata.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "zvfile.h"

static const char* kDomain = "VFSMEM";

// strdup must not be given NULL, so an absent text stays NULL. The copy belongs to the caller and
// is released with free.
static char* copy_text(const char* text) { return text != NULL ? strdup(text) : NULL; }

static void replace_text(char** field, const char* text) {
  // Copying comes before freeing because text may point into the very field being replaced.
  char* copy = copy_text(text);
  free(*field);
  *field = copy;
}

// The base serves none of these; a caller reaching one has broken the
// contract of the records.
[[noreturn]] static void not_implemented(const char* op) {
  // The log line has to come first, since the abort below does not return.
  __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "%s not implemented\n", op);
  brabort_f(op, __LINE__);
}

// ---- ZVVFSResource ----------------------------------------------------------------

ZVVFSResource::ZVVFSResource(const char* mimeType, const char* path)
    : mimeType_(copy_text(mimeType)), path_(copy_text(path)) {}

ZVVFSResource::~ZVVFSResource() {
  free(mimeType_);
  free(path_);
}

// Both texts are set once in the constructor and never replaced, so the borrowed pointers stay
// good as long as the resource lives.
const char* ZVVFSResource::getMimeType() { return mimeType_; }

const char* ZVVFSResource::getPath() { return path_; }

// ---- ZVVFSMetadata ----------------------------------------------------------------

ZVVFSMetadata::ZVVFSMetadata(IZVVFSMetadataBackingStore* store, const char* fileid)
    : store_(store),
      fileid_(copy_text(fileid)),
      name_(NULL),
      parentid_(NULL),
      mime_(NULL),
      type_(0),
      size_(-1),
      ctime_(0),
      mtime_(0),
      res_{NULL, NULL, NULL, NULL} {
  // The reference taken here is given back in the destructor, so the store outlives each fill and
  // listing the record asks of it.
  if (store_ != NULL) store_->upref();
}

ZVVFSMetadata::~ZVVFSMetadata() {
  if (store_ != NULL) store_->dnref();
  free(fileid_);
  free(name_);
  free(parentid_);
  free(mime_);
  // Replaced names and parent ids are freed only here, which ends the life of pointers that
  // earlier getter calls gave out.
  for (char* t : retired_) free(t);
  for (ZVVFSResource*& r : res_) {
    if (r != NULL) r->dnref();
    r = NULL;
  }
}

void* ZVVFSMetadata::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVMETADATAFILE) return static_cast<IZVMetadataFile*>(this);
  // The cast matters: the second base sits at another address within the object, and a void* made
  // from plain this would make the caller use the wrong vtable.
  if (iid == ZVTYPE_IID_IZVRPCSERIALIZABLE) return static_cast<IZVRPCSerializable*>(this);
  return NULL;
}

// An unset name is the only sign that a fill is due. A record named through setName is therefore
// not filled, and a fill that leaves the name NULL is tried again by the next getter. A store's
// fill must not call the filling getters before it has set the name, or it would re-enter itself.
void ZVVFSMetadata::fillIfNeeded() {
  if (__atomic_load_n(&name_, __ATOMIC_ACQUIRE) == NULL && store_ != NULL) {
    // A record the store cannot fill reads as empty fields, as before a fill.
    brerror__discard(store_->fill(this));
  }
}

// The old text is kept, not freed: a reader may hold it.  The pointer is
// swapped atomically, so a reader sees the old text or the new one.
static void retire_text(char** field, const char* text, std::vector<char*>* retired) {
  // The copy is made before the swap, so text may be the current value itself. The retired list
  // has no lock of its own, so setters on one record must not overlap. Each replacement adds one
  // entry until the record is destroyed.
  char* old = __atomic_exchange_n(field, copy_text(text), __ATOMIC_ACQ_REL);
  if (old != NULL) retired->push_back(old);
}

void ZVVFSMetadata::setName(const char* name) { retire_text(&name_, name, &retired_); }
void ZVVFSMetadata::setParent(const char* parentid) { retire_text(&parentid_, parentid, &retired_); }
// Unlike the name and parent id, the old MIME text is freed at once, so a pointer from getMimeType
// may not be kept across this call.
void ZVVFSMetadata::setMime(const char* mime) { replace_text(&mime_, mime); }

void ZVVFSMetadata::setResource(int slot, ZVVFSResource* res) {
  BRASSERT_METHOD(slot >= 0 && slot < ZVVFSMETADATA_RES_COUNT);
  // Taking the new reference before dropping the old one keeps the resource alive when the same
  // one is set again.
  if (res != NULL) res->upref();
  if (res_[slot] != NULL) res_[slot]->dnref();
  res_[slot] = res;
}

// The pointer is borrowed, with no reference added; a slot outside 0 to 3 reads as NULL.
ZVVFSResource* ZVVFSMetadata::getResource(int slot) const {
  return slot >= 0 && slot < ZVVFSMETADATA_RES_COUNT ? res_[slot] : NULL;
}

const char* ZVVFSMetadata::getID() { return fileid_; }

brerror_t ZVVFSMetadata::commitChanges(unsigned) { return BRERR_NONE; }

brerror_t ZVVFSMetadata::getProperty(const char*, zvtype_t*, void**) { return BRERR_NOENT; }

brerror_t ZVVFSMetadata::iterateChildren(IZVIter** out, unsigned flags, const char* sortcrit, const char* other,
                                         int first, int count) {
  if (store_ == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Asked to iterate something we don't support: %s '%s'\n",
            fileid_ != NULL ? fileid_ : "(null)", name_ != NULL ? name_ : "(null)");
    return BRERR_NOENT;
  }
  return store_->iterateChildren(out, fileid_, flags, sortcrit, other, first, count);
}

const char* ZVVFSMetadata::getFileName() {
  fillIfNeeded();
  return __atomic_load_n(&name_, __ATOMIC_ACQUIRE);
}

const char* ZVVFSMetadata::getParentID() {
  fillIfNeeded();
  return __atomic_load_n(&parentid_, __ATOMIC_ACQUIRE);
}

int ZVVFSMetadata::getFileType() {
  fillIfNeeded();
  return type_;
}

int64_t ZVVFSMetadata::getFileSize() {
  fillIfNeeded();
  return __atomic_load_n(&size_, __ATOMIC_RELAXED);
}

int64_t ZVVFSMetadata::getCreationTime() {
  fillIfNeeded();
  return __atomic_load_n(&ctime_, __ATOMIC_RELAXED);
}

int64_t ZVVFSMetadata::getModifiedTime() {
  fillIfNeeded();
  return __atomic_load_n(&mtime_, __ATOMIC_RELAXED);
}

static int has_prefix(const char* id, const char* prefix) {
  // An id shorter than the prefix does not match, because strncmp stops at its terminator.
  return id != NULL && strncmp(id, prefix, strlen(prefix)) == 0;
}

// The fallbacks follow those of getStreamID. For example, id "XQXTN-7" with only a preview set
// takes the preview's type, just as getStreamID offers a thumbnail id on the strength of a
// preview.
const char* ZVVFSMetadata::getMimeType() {
  fillIfNeeded();
  ZVVFSResource* picked = res_[ZVVFSMETADATA_RES_PRIMARY];
  if (has_prefix(fileid_, ZVVFS_THUMBNAIL_PREFIX)) {
    if (res_[ZVVFSMETADATA_RES_THUMBNAIL] != NULL) picked = res_[ZVVFSMETADATA_RES_THUMBNAIL];
    else if (res_[ZVVFSMETADATA_RES_PREVIEW] != NULL) picked = res_[ZVVFSMETADATA_RES_PREVIEW];
  } else if (has_prefix(fileid_, ZVVFS_PREVIEW_PREFIX)) {
    if (res_[ZVVFSMETADATA_RES_PREVIEW] != NULL) picked = res_[ZVVFSMETADATA_RES_PREVIEW];
  } else if (has_prefix(fileid_, ZVVFS_STREAMING_PREFIX)) {
    if (res_[ZVVFSMETADATA_RES_STREAMING] != NULL) picked = res_[ZVVFSMETADATA_RES_STREAMING];
  }
  // A picked resource without a type falls back to the record's own type, not to another slot's.
  if (picked != NULL && picked->getMimeType() != NULL) return picked->getMimeType();
  return mime_;
}

int ZVVFSMetadata::getStreamID(ZVMetadataFileStreamType_e type, char* buf, unsigned size) {
  const char* prefix = NULL;
  switch (type) {
    case ZVMETADATAFILESTREAM_PRIMARY:
      // The empty prefix differs from NULL: the primary stream exists for each record, while NULL
      // below means there is no such stream.
      prefix = "";
      break;
    case ZVMETADATAFILESTREAM_THUMBNAIL:
      if (res_[ZVVFSMETADATA_RES_THUMBNAIL] != NULL || res_[ZVVFSMETADATA_RES_PREVIEW] != NULL)
        prefix = ZVVFS_THUMBNAIL_PREFIX;
      break;
    case ZVMETADATAFILESTREAM_PREVIEW:
      if (res_[ZVVFSMETADATA_RES_PREVIEW] != NULL) prefix = ZVVFS_PREVIEW_PREFIX;
      break;
    case ZVMETADATAFILESTREAM_STREAMING:
      if (res_[ZVVFSMETADATA_RES_STREAMING] != NULL) prefix = ZVVFS_STREAMING_PREFIX;
      break;
    default:
      break;
  }
  if (prefix == NULL) return BRERR_NOENT;
  // With id "42" and a preview set, the thumbnail type gives "XQXTN-42".
  return ZVRPCSerialize__sprintfHelper(buf, size, "%s%s", prefix, fileid_ != NULL ? fileid_ : "(null)");
}

// ---- serializable fields --------------------------------------------------------------

enum {
  // The order must match the rows of TEXT_FIELDS, since these values serve as indexes into that
  // table: F_NAME is 0, F_FLVSTREAM 19 and F_PROPERTIES 20. Add or move a field in both places.
  F_NAME, F_FILEID, F_SPACEID, F_PARENTID, F_MIMETYPE, F_SIZE, F_CTIME, F_MTIME, F_TYPE, F_THUMBNAIL,
  F_PREVIEW, F_STREAM, F_FILENAME, F_XCSTAMP, F_TNSTAMP, F_MDSTAMP, F_ORIGTIME, F_STREAMTYPE, F_LIVESTREAM,
  F_FLVSTREAM, F_PROPERTIES,
};

#define TEXT_FIELDS                                                                                             \
  {"name", ZVTYPE_STRING}, {"fileid", ZVTYPE_STRING}, {"spaceid", ZVTYPE_STRING}, {"parentid", ZVTYPE_STRING}, \
      {"mimetype", ZVTYPE_STRING}, {"size", ZVTYPE_STRING}, {"ctime", ZVTYPE_STRING},                          \
      {"mtime", ZVTYPE_STRING}, {"type", ZVTYPE_STRING}, {"thumbnail", ZVTYPE_STRING},                         \
      {"preview", ZVTYPE_STRING}, {"stream", ZVTYPE_STRING}, {"filename", ZVTYPE_STRING},                      \
      {"xcstamp", ZVTYPE_STRING}, {"tnstamp", ZVTYPE_STRING}, {"mdstamp", ZVTYPE_STRING},                      \
      {"origtime", ZVTYPE_STRING}, {"streamtype", ZVTYPE_STRING}, {"livestream", ZVTYPE_STRING},               \
      {"flvstream", ZVTYPE_STRING}

static const ZVRPCSerializableField_s kFieldsWithProperties[] = {
    TEXT_FIELDS, {"properties", ZVTYPE_IID_IZVMAP}, {NULL, 0}};

const char* ZVVFSMetadata::getSerializablePreferedTypeName() { return "file"; }

const ZVRPCSerializableField_s* ZVVFSMetadata::getSerializableFields(IZVRPCPath*) { return kFieldsWithProperties; }

brerror_t ZVVFSMetadata::getSerializableField(int, zvtype_t*, void**) { return BRERR_NOENT; }

// A missing text answers BRERR_NOENT, which keeps it distinct from an empty one.
static int text_or_none(char* buf, unsigned size, const char* text) {
  return text != NULL ? ZVRPCSerialize__stringHelper(buf, size, text, -1) : BRERR_NOENT;
}

// The MIME type as the "mimetype" row gives it.
static const char* row_mime(ZVVFSMetadata* r) {
  // An empty type counts as none, so the file name decides in that case too.
  const char* mime = r->getMimeType();
  if (mime != NULL && mime[0] != '\0') return mime;
  const char* name = r->getFileName();
  return name != NULL ? ZVFile__mimeForFileName(name) : NULL;
}

// The playlist path of a streaming rendition, or of a video without one.
static int playlist(ZVVFSMetadata* r, char* buf, unsigned size, const char* suffix) {
  // For id "42" and suffix "m3u8", a streaming resource gives "XQXST-42/a.xqx.als.m3u8". Without
  // one, a type such as "video/mp4" gives "42/a.xqx.als.m3u8", and other types give no row.
  const char* id = r->getID() != NULL ? r->getID() : "(null)";
  if (r->getResource(ZVVFSMETADATA_RES_STREAMING) != NULL)
    return ZVRPCSerialize__sprintfHelper(buf, size, ZVVFS_STREAMING_PREFIX "%s/a.xqx.als.%s", id, suffix);
  const char* mime = row_mime(r);
  if (mime != NULL && strncmp(mime, "video/", 6) == 0)
    return ZVRPCSerialize__sprintfHelper(buf, size, "%s/a.xqx.als.%s", id, suffix);
  return BRERR_NOENT;
}

static int property_text(ZVVFSMetadata* r, const char* key, char* buf, unsigned size) {
  zvtype_t type = ZVTYPE_STRING;
  void* value = NULL;
  // The type is checked before the cast below, because value is a text only for ZVTYPE_STRING.
  if (r->getProperty(key, &type, &value) != BRERR_NONE || type != ZVTYPE_STRING) return BRERR_NOENT;
  return text_or_none(buf, size, (const char*)value);
}

int ZVVFSMetadata::getSerializableField(int index, char* buf, unsigned size) {
  switch (index) {
    case F_NAME:
    case F_FILENAME:
      return text_or_none(buf, size, getFileName());
    case F_FILEID:
      return text_or_none(buf, size, getID());
    case F_SPACEID:
      return text_or_none(buf, size, "0");
    case F_PARENTID:
      return text_or_none(buf, size, getParentID());
    case F_MIMETYPE:
      return text_or_none(buf, size, row_mime(this));
    case F_SIZE:
      // An unknown size is still a value here: -1 goes to the helper, and the row is not reported
      // as missing.
      return ZVRPCSerialize__int64Helper(buf, size, getFileSize());
    case F_CTIME:
      return ZVRPCSerialize__int64Helper(buf, size, getCreationTime());
    case F_MTIME:
      return ZVRPCSerialize__int64Helper(buf, size, getModifiedTime());
    case F_TYPE:
      return ZVRPCSerialize__intHelper(buf, size, getFileType());
    case F_THUMBNAIL:
      return getStreamID(ZVMETADATAFILESTREAM_THUMBNAIL, buf, size);
    case F_PREVIEW:
      return getStreamID(ZVMETADATAFILESTREAM_PREVIEW, buf, size);
    case F_STREAM:
      return getStreamID(ZVMETADATAFILESTREAM_STREAMING, buf, size);
    case F_XCSTAMP:
    case F_TNSTAMP:
    case F_MDSTAMP:
    case F_ORIGTIME:
    case F_STREAMTYPE:
      // The row's name in the table doubles as the property key, so renaming such a row also
      // changes which property is read.
      return property_text(this, kFieldsWithProperties[index].name, buf, size);
    case F_LIVESTREAM:
      return playlist(this, buf, size, "m3u8");
    case F_FLVSTREAM:
      return playlist(this, buf, size, "flv");
    default:
      return BRERR_NOENT;
  }
}

// These bodies need no return value because not_implemented never returns. The text passed names
// the operation in the log and the abort, so keep it in step with the method.
brerror_t ZVVFSMetadata::deleteMetadata(unsigned) { not_implemented("ZVVFSMetadata::deleteMetadata"); }
brerror_t ZVVFSMetadata::copyMetadata(IZVMetadataFile**, IZVMetadataFile*, const char*, unsigned) {
  not_implemented("ZVVFSMetadata::copyMetadata");
}
brerror_t ZVVFSMetadata::moveMetadata(IZVMetadataFile*, const char*, unsigned) {
  not_implemented("ZVVFSMetadata::moveMetadata");
}
brerror_t ZVVFSMetadata::setProperty(const char*, zvtype_t, void*) { not_implemented("ZVVFSMetadata::setProperty"); }
brerror_t ZVVFSMetadata::addChild(IZVMetadataFile*, unsigned) { not_implemented("ZVVFSMetadata::addChild"); }
brerror_t ZVVFSMetadata::removeChild(IZVMetadataFile*, unsigned) { not_implemented("ZVVFSMetadata::removeChild"); }
brerror_t ZVVFSMetadata::iteratePropKeys(IZVIter**) { not_implemented("ZVVFSMetadata::iteratePropKeys"); }
brerror_t ZVVFSMetadata::setParentID(const char*) { not_implemented("ZVVFSMetadata::setParentID"); }
brerror_t ZVVFSMetadata::setMimeType(const char*) { not_implemented("ZVVFSMetadata::setMimeType"); }
brerror_t ZVVFSMetadata::setFileType(int) { not_implemented("ZVVFSMetadata::setFileType"); }
brerror_t ZVVFSMetadata::setFileSize(int64_t) { not_implemented("ZVVFSMetadata::setFileSize"); }
brerror_t ZVVFSMetadata::setCreationTime(int64_t) { not_implemented("ZVVFSMetadata::setCreationTime"); }
brerror_t ZVVFSMetadata::setModifiedTime(int64_t) { not_implemented("ZVVFSMetadata::setModifiedTime"); }
