// zvvfsmetadata: the base of every metadata record (ZVVFSMetadata), which
// keeps a file's fields in memory, can be filled lazily from a backing
// store, and names its sub-streams; and the marker object that says a
// record has a sub-stream (ZVVFSResource).
//
// A record's fields are set by its constructor, by a subclass, or by the
// store's fill on the first getter call, and never reloaded.  The lazy fill
// takes no lock: callers serialise it with other access to the record.
// Operations the base does not implement are broken invariants (the process
// ends through the abort path naming the operation); concrete records
// replace the ones they serve.  Log lines go to "VFSMEM".
#ifndef ZVVFSMETADATA_H
#define ZVVFSMETADATA_H

#include <stdint.h>

#include <vector>

#include "zvobj.h"
#include "zvserialize.h"
#include "zvvfs.h"

class ZVVFSMetadata;

// Where a record's fields come from when it is made by id alone.  No class
// of the system implements it; the service records are made without one.
class IZVVFSMetadataBackingStore : public IZVObj {
 public:
  // The listing of the folder fileid, as the record's iterateChildren asks.
  BR_MUST_CHECK virtual brerror_t iterateChildren(IZVIter** out, const char* fileid, unsigned flags, const char* sortcrit,
                                    const char* other, int first, int count) = 0;
  // Fills the record's fields.
  BR_MUST_CHECK virtual brerror_t fill(ZVVFSMetadata* record) = 0;

 protected:
  ~IZVVFSMetadataBackingStore() {}
};

// A sub-stream marker; both texts are copies, or NULL.  getifc answers only
// IZVObj.
class ZVVFSResource : public ZVObjBase<IZVObj> {
 public:
  ZVVFSResource(const char* mimeType, const char* path);
  virtual const char* getMimeType();
  virtual const char* getPath();

 protected:
  ~ZVVFSResource() override;
  void* ifcfor(zvtype_t) override { return NULL; }

 private:
  char* mimeType_;
  char* path_;
};

// Resource slots of a record.
enum {
  ZVVFSMETADATA_RES_PRIMARY = 0,
  ZVVFSMETADATA_RES_THUMBNAIL = 1,
  ZVVFSMETADATA_RES_PREVIEW = 2,
  ZVVFSMETADATA_RES_STREAMING = 3,
  ZVVFSMETADATA_RES_COUNT = 4,
};

// Sub-stream id prefixes.
#define ZVVFS_THUMBNAIL_PREFIX "XQXTN-"
#define ZVVFS_PREVIEW_PREFIX "XQXPV-"
#define ZVVFS_STREAMING_PREFIX "XQXST-"

// A record answers IZVObj and IZVMetadataFile with itself and
// IZVRPCSerializable with its second base, anything else BRERR_NOENT.  As a
// serializable object it is a "file" with the fields: name, fileid, spaceid
// ("0"), parentid, mimetype (from the name's extension when the record has
// none), size, ctime, mtime, type, thumbnail, preview, stream (the
// sub-stream ids the record has), filename, xcstamp, tnstamp, mdstamp,
// origtime, streamtype (properties: the records here hold none), livestream
// and flvstream (the playlist paths of a streaming rendition, or of a video
// without one), then "properties" (an object field that is never there).
// Values come through the record's own getters, so a subclass's answers
// apply; a field without a value answers BRERR_NOENT.
class ZVVFSMetadata : public ZVObjBase<IZVMetadataFile, IZVRPCSerializable> {
 public:
  // References store (may be NULL) and copies fileid (may be NULL); name,
  // parent and MIME type unknown, type 0, size -1, times 0, no resources.
  ZVVFSMetadata(IZVVFSMetadataBackingStore* store, const char* fileid);

  const char* getID() override;
  BR_MUST_CHECK brerror_t commitChanges(unsigned flags) override;  // 0
  BR_MUST_CHECK brerror_t deleteMetadata(unsigned flags) override;
  BR_MUST_CHECK brerror_t copyMetadata(IZVMetadataFile** out, IZVMetadataFile* newParent, const char* name,
                         unsigned flags) override;
  BR_MUST_CHECK brerror_t moveMetadata(IZVMetadataFile* newParent, const char* name, unsigned flags) override;
  BR_MUST_CHECK brerror_t getProperty(const char* key, zvtype_t* type, void** value) override;  // BRERR_NOENT
  BR_MUST_CHECK brerror_t setProperty(const char* key, zvtype_t type, void* value) override;
  BR_MUST_CHECK brerror_t addChild(IZVMetadataFile* child, unsigned flags) override;
  BR_MUST_CHECK brerror_t removeChild(IZVMetadataFile* child, unsigned flags) override;
  // Without a store: logs "Asked to iterate something we don't support: %s
  // '%s'\n" and answers BRERR_NOENT; with one, the store's listing of this id.
  BR_MUST_CHECK brerror_t iterateChildren(IZVIter** out, unsigned flags, const char* sortcrit, const char* other, int first,
                            int count) override;
  // The getters below fill the record from the store first when its name is
  // still unknown.
  const char* getFileName() override;
  const char* getParentID() override;
  // The MIME type of the resource the id's prefix picks ("XQXTN-": the
  // thumbnail, else the preview; "XQXPV-": the preview; "XQXST-": the
  // streaming rendition; each else the primary; other ids the primary) when
  // it has one, else the record's own.
  const char* getMimeType() override;
  int getFileType() override;
  int64_t getFileSize() override;
  BR_MUST_CHECK brerror_t iteratePropKeys(IZVIter** out) override;
  int64_t getCreationTime() override;
  int64_t getModifiedTime() override;
  BR_MUST_CHECK brerror_t setParentID(const char* id) override;
  BR_MUST_CHECK brerror_t setMimeType(const char* type) override;
  BR_MUST_CHECK brerror_t setFileType(int type) override;
  BR_MUST_CHECK brerror_t setFileSize(int64_t size) override;
  BR_MUST_CHECK brerror_t setCreationTime(int64_t ms) override;
  BR_MUST_CHECK brerror_t setModifiedTime(int64_t ms) override;
  // Type 0 the file id; 1 "XQXTN-<id>" with a thumbnail or a preview; 2
  // "XQXPV-<id>" with a preview; 4 "XQXST-<id>" with a streaming rendition;
  // else BRERR_NOENT.  Returns the full length, written snprintf-style (buf
  // NULL only measures).
  int getStreamID(ZVMetadataFileStreamType_e type, char* buf, unsigned size) override;

  // "file".
  const char* getSerializablePreferedTypeName() override;
  // The field table with "properties" (no call is served by an RPC server in
  // these programs, so the table without it is never asked for).
  const ZVRPCSerializableField_s* getSerializableFields(IZVRPCPath* path) override;
  // The text of a row, written as snprintf does; its full length, or
  // BRERR_NOENT when the row has no value (indexes above 19 included).
  int getSerializableField(int index, char* buf, unsigned size) override;
  // BRERR_NOENT for every index: the records hold no object fields.
  BR_MUST_CHECK brerror_t getSerializableField(int index, zvtype_t* type, void** value) override;

  // Field setters for subclasses and backing stores: texts are copied (NULL
  // clears), a resource is referenced (NULL clears) and the old one released.
  // A replaced name or parent id stays valid until the record goes: a
  // record's file is renamed while other threads still read its old texts.
  void setName(const char* name);
  void setParent(const char* parentid);
  void setMime(const char* mime);
  void setType(int type) { type_ = type; }
  // Size and times are read and set by the drive's threads without a lock
  // (one handle's close commits while another reads): each is one word.
  void setSize(int64_t size) { __atomic_store_n(&size_, size, __ATOMIC_RELAXED); }
  void setCTime(int64_t ms) { __atomic_store_n(&ctime_, ms, __ATOMIC_RELAXED); }
  void setMTime(int64_t ms) { __atomic_store_n(&mtime_, ms, __ATOMIC_RELAXED); }
  void setResource(int slot, ZVVFSResource* res);
  ZVVFSResource* getResource(int slot) const;

 protected:
  ~ZVVFSMetadata() override;
  void* ifcfor(zvtype_t iid) override;
  // Fills from the store when there is one and the name is still unknown.
  void fillIfNeeded();

 private:
  IZVVFSMetadataBackingStore* store_;
  char* fileid_;
  char* name_;
  char* parentid_;
  char* mime_;
  int type_;
  int64_t size_;
  int64_t ctime_;
  int64_t mtime_;
  ZVVFSResource* res_[ZVVFSMETADATA_RES_COUNT];
  std::vector<char*> retired_;  // replaced names and parent ids
};

#endif
