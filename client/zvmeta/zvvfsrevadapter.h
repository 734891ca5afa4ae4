// zvvfsrevadapter: presents an older store (IZVVFS with its IZVMetadataFile
// records) as the task engine's IZVVFS2, its records as IZVVFSFile, their
// content streams as IZVVFSResource, and wraps streams and child iterators
// so that everything handed out is of the newer kind.
//
// Adapters are made on demand and hold a reference to what they adapt;
// nothing is cached except a file adapter's resource slots, probed once at
// construction (each probe opens the stream once: on a service store, one
// request each).  Store errors pass on unchanged.  No locks: a file
// adapter's slots must not be filled (createResource) concurrently.
// Log domains: "BRADAPT" (resources), "BIADAPT" (iterators).
#ifndef ZVVFSREVADAPTER_H
#define ZVVFSREVADAPTER_H

#include "zvvfsmanager.h"
#include "zvvfs.h"
#include "zvvfs2.h"

// Facts about one stream (id 0x38031009): type, a MIME text of at most 127
// characters (initially empty), length and times (initially -1).  getifc
// answers IZVObj and its own id, anything else BRERR_NOENT without a log.
class ZVVFSBaseMetadataFileStreamInfo : public ZVObjBase<IZVMetadataFileStreamInfo> {
 public:
  explicit ZVVFSBaseMetadataFileStreamInfo(ZVMetadataFileStreamType_e type);
  ZVMetadataFileStreamType_e getFileStreamType() override;
  const char* getFileStreamMime() override;
  int64_t getFileStreamLength() override;
  int64_t getFileStreamCreationTime() override;
  int64_t getFileStreamModifiedTime() override;
  // NULL empties; longer texts are cut to 127 characters.
  void setMime(const char* mime);
  void setLength(int64_t length) { length_ = length; }
  void setModifiedTime(int64_t ms) { mtime_ = ms; }
  void setCreationTime(int64_t ms) { ctime_ = ms; }

 protected:
  ~ZVVFSBaseMetadataFileStreamInfo() override {}
  void* ifcfor(zvtype_t iid) override;

 private:
  ZVMetadataFileStreamType_e type_;
  char mime_[128];
  int64_t length_;
  int64_t mtime_;
  int64_t ctime_;
};

// An IZVVFS as an IZVVFS2: id and type copied from the store, name
// "UNKNOWN" until getVFSName finds one, flags 0.
class ZVVFSBaseRevAdapter : public ZVVFSBase {
 public:
  // References both.  manager is the VFS manager the store came from (its
  // service lookup may name the VFS); NULL is taken as a manager without one.
  ZVVFSBaseRevAdapter(IZVVFSManager* manager, IZVVFS* vfs);
  // The display name of the service behind the VFS id when the manager's
  // service lookup knows it, else the name of the store's root record; kept
  // as this adapter's name.  NULL when neither can be had.
  const char* getVFSName() override;
  // The store's record of that id as a file adapter (out may be NULL); the
  // store's error.
  BR_MUST_CHECK brerror_t getFileByID(const char* id, IZVVFSFile** out) override;
  // The store's createObject in parent's record (NULL: the root).  A record
  // that comes back is wrapped even when the store also reports an error;
  // the store's result.
  BR_MUST_CHECK brerror_t createFile(IZVVFSFile* parent, const char* name, IZVVFSFileType_e type, IZVMap* props,
                       IZVVFSFile** out) override;

 protected:
  ~ZVVFSBaseRevAdapter() override;

 private:
  IZVVFSManager* manager_;
  IZVVFS* vfs_;
};

// A record as an IZVVFSFile.  Resources: the record's primary, tn, pv and st
// streams that open for reading when the adapter is made.
class ZVVFSBaseFileRevAdapter : public ZVVFSBaseFile {
 public:
  // References both and probes the record's streams.
  ZVVFSBaseFileRevAdapter(IZVVFS* vfs, IZVMetadataFile* record);
  // The held time when positive, else the primary resource's, else 0.
  int64_t getFileModifiedTime() override;
  int64_t getFileCreationTime() override;
  // A new map of the record's properties, then (when the record is
  // serializable) its serialized fields; a property wins over a field of
  // the same name.  Always 0.
  BR_MUST_CHECK brerror_t getProperties(IZVMap** out) override;
  // The store's lookup of name in this folder; BRERR_NOENT when none.
  BR_MUST_CHECK brerror_t getNamedChild(const char* name, IZVVFSFile** out) override;
  // The record's listing, its elements handed out as file adapters.
  BR_MUST_CHECK brerror_t iterateChildren(IZVIter** out, unsigned flags, const char* sort, const char* text, int first,
                            int count) override;
  // The record's deleteMetadata(recursive).
  BR_MUST_CHECK brerror_t deleteFile(int recursive) override;
  // The existing resource, or a new writable one for primary, tn, pv and st
  // (hd and ts: BRERR_NOENT).
  BR_MUST_CHECK brerror_t createResource(IZVVFSResourceType_e type, IZVVFSResource** out) override;
  // The adapted record, borrowed.
  IZVMetadataFile* record() const { return record_; }

 protected:
  ~ZVVFSBaseFileRevAdapter() override;

 private:
  void probe(ZVMetadataFileStreamType_e type);

  IZVVFS* vfs_;
  IZVMetadataFile* record_;
};

// One stream of a record as an IZVVFSResource.  The facts are read live from
// the stream information when there is one, else from the record.
class ZVVFSBaseResourceRevAdapter : public ZVVFSBaseResource {
 public:
  // References record, info (may be NULL) and vfs.
  ZVVFSBaseResourceRevAdapter(IZVMetadataFile* record, IZVMetadataFileStreamInfo* info, IZVVFS* vfs);
  // 0 without info; the info's type when 0..5, else -1.
  IZVVFSResourceType_e getResourceType() override;
  const char* getResourceMimeType() override;
  int64_t getResourceSize() override;
  int64_t getResourceCreationTime() override;
  int64_t getResourceModifiedTime() override;
  // Stored in a ZVVFSBaseMetadataFileStreamInfo; BRERR_READONLY otherwise.
  BR_MUST_CHECK brerror_t setResourceMimeType(const char* mime) override;
  BR_MUST_CHECK brerror_t setResourceSize(int64_t size) override;
  BR_MUST_CHECK brerror_t setResourceCreationTime(int64_t ms) override;
  BR_MUST_CHECK brerror_t setResourceModifiedTime(int64_t ms) override;
  // The record's stream of this type, wrapped; a known positive size is
  // passed on as "fsize=<size>" unless options already carry an "fsize=".
  BR_MUST_CHECK brerror_t openStream(unsigned mode, const char* options, IZVStream** out) override;

 protected:
  ~ZVVFSBaseResourceRevAdapter() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  ZVVFSBaseMetadataFileStreamInfo* writableInfo();

  IZVMetadataFile* record_;
  IZVMetadataFileStreamInfo* info_;
  IZVVFS* vfs_;
};

// The options text openStream passes on for a resource of size bytes: a
// malloc'd copy of options (NULL: none) when size is not positive or
// options already hold "fsize=", else options, ";" (when options are not
// empty) and "fsize=<size>".  NULL without memory or when nothing is passed.
char* ZVVFSBaseResourceRevAdapter__options(const char* options, int64_t size);

#endif
