// zvvfs2: the task engine's view of a store as a tree of files and folders
// (IZVVFSFile) in a VFS (IZVVFS2), each file carrying up to six typed
// content streams (IZVVFSResource); the table under which a file is
// serialized as a "file" in RPC replies; path lookup; and the default bases
// that hold the plain fields and refuse every other operation.
//
// Implementations derive from the bases and override what they serve.  The
// refusals are plain results, never an abort: operations a caller may
// legitimately probe (properties, listings, search, creation on a VFS) log
// at severity 2, modifications at 16.  Log domains: "VFSBASE" (the VFS),
// "VFSBFILE" (a file), "BASEREZ" (a resource).
//
// Ownership follows zvobj.h.  Reference counts are atomic; nothing else here
// is locked.
#ifndef ZVVFS2_H
#define ZVVFS2_H

#include <stdint.h>

#include "zviter.h"
#include "zvmap.h"
#include "zvobj.h"
#include "zvserialize.h"
#include "zvstr.h"
#include "zvstream.h"

#define ZVTYPE_IID_IZVVFS2 0x10000200u
#define ZVTYPE_IID_IZVVFSFILE 0x10000201u
#define ZVTYPE_IID_IZVVFSRESOURCE 0x10000202u

enum IZVVFSResourceType_e : int32_t {
  ZVVFS2_RES_PRIMARY = 0,
  ZVVFS2_RES_TN = 1,  // thumbnail
  ZVVFS2_RES_PV = 2,  // preview
  ZVVFS2_RES_HD = 3,
  ZVVFS2_RES_ST = 4,  // streaming rendition
  ZVVFS2_RES_TS = 5,
};
#define ZVVFS2_RES_COUNT 6

// 0 a file, 1 a folder; walkers treat any other value as a folder of
// unknown kind.
enum IZVVFSFileType_e : int32_t {
  ZVVFS2_FILE = 0,
  ZVVFS2_FOLDER = 1,
};

// "primary", "tn", "pv", "hd", "st", "ts", in type order.
extern const char* const IZVVFSResourceTypeNames[ZVVFS2_RES_COUNT];

// Event domains of VFS changes; nothing in the system posts them yet.
extern ZVStrStatic kZVEventDomainVFSFileCreated;
extern ZVStrStatic kZVEventDomainVFSFileUpdated;
extern ZVStrStatic kZVEventDomainVFSFileDeleted;
extern ZVStrStatic kZVEventDomainVFSResourceCreated;
extern ZVStrStatic kZVEventDomainVFSResourceUpdated;
extern ZVStrStatic kZVEventDomainVFSResourceDeleted;

// The result of statFS; no implementation fills it.
struct ZVVFS2StatFS {
  uint64_t totalBytes;
  uint64_t freeBytes;
};

class IZVVFSFile;
class IZVVFSResource;

// A VFS (id 0x10000200).  Slot order is part of the contract.
class IZVVFS2 : public IZVObj {
 public:
  virtual const char* getVFSID() = 0;
  virtual const char* getVFSType() = 0;
  virtual const char* getVFSName() = 0;
  virtual unsigned getVFSFlags() = 0;
  BR_MUST_CHECK virtual brerror_t getVFSProperties(IZVMap** out) = 0;
  // Every VFS serves it; id "0" is the root folder.
  BR_MUST_CHECK virtual brerror_t getFileByID(const char* id, IZVVFSFile** out) = 0;
  BR_MUST_CHECK virtual brerror_t moveFile(IZVVFSFile* file, IZVVFSFile* newParent, const char* newName, IZVVFSFile** out) = 0;
  // Copies file into dstParent (name NULL: the same name) inside this VFS.
  BR_MUST_CHECK virtual brerror_t copyFile(IZVVFSFile* file, IZVVFSFile* dstParent, const char* name, int flag,
                             IZVVFSFile** out) = 0;
  BR_MUST_CHECK virtual brerror_t searchFiles(IZVIter** out, unsigned flags, const char* query, const char* sort, int first,
                                int count) = 0;
  // Creates a file or folder in parent with the properties (may be NULL).
  BR_MUST_CHECK virtual brerror_t createFile(IZVVFSFile* parent, const char* name, IZVVFSFileType_e type, IZVMap* props,
                               IZVVFSFile** out) = 0;
  BR_MUST_CHECK virtual brerror_t setVFSName(const char* name) = 0;
  virtual void notifyVFSShutdown() = 0;
  BR_MUST_CHECK virtual brerror_t statFS(ZVVFS2StatFS* out) = 0;
  virtual int64_t getMetaVersion() = 0;

 protected:
  ~IZVVFS2() {}
};

// A file or folder (id 0x10000201).  Times are milliseconds since 1970.
class IZVVFSFile : public IZVObj {
 public:
  virtual const char* getID() = 0;
  virtual const char* getParentID() = 0;
  virtual const char* getFileName() = 0;
  virtual IZVVFSFileType_e getFileType() = 0;
  // The media kind, or NULL.
  virtual const char* getFileClass() = 0;
  virtual int64_t getFileOrigTime() = 0;
  virtual int64_t getFileModifiedTime() = 0;
  virtual int64_t getFileCreationTime() = 0;
  BR_MUST_CHECK virtual brerror_t getProperties(IZVMap** out) = 0;
  // The resource of that type (out NULL only tests for it); BRERR_NOENT when
  // the file has none or the type is outside 0..5.
  BR_MUST_CHECK virtual brerror_t getResource(IZVVFSResourceType_e type, IZVVFSResource** out) = 0;
  // The child whose name equals name (out NULL only tests); BRERR_NOENT
  // when there is none.
  BR_MUST_CHECK virtual brerror_t getNamedChild(const char* name, IZVVFSFile** out) = 0;
  // An iterator whose elements, asked for as IZVVFSFile, are the children.
  BR_MUST_CHECK virtual brerror_t iterateChildren(IZVIter** out, unsigned flags, const char* sort, const char* text, int first,
                                    int count) = 0;
  BR_MUST_CHECK virtual brerror_t searchChildren(IZVIter** out, unsigned flags, const char* sort, const char* text, int first,
                                   int count) = 0;
  BR_MUST_CHECK virtual brerror_t setProperty(const char* key, const char* value) = 0;
  BR_MUST_CHECK virtual brerror_t setProperty(const char* key, zvtype_t type, void* value) = 0;
  BR_MUST_CHECK virtual brerror_t deleteFile(int recursive) = 0;
  BR_MUST_CHECK virtual brerror_t removeChild(IZVVFSFile* child, int recursive) = 0;
  BR_MUST_CHECK virtual brerror_t createChild(const char* name, IZVVFSFileType_e type, IZVMap* props, IZVVFSFile** out) = 0;
  // Gives the file a resource of that type (the existing one when present).
  BR_MUST_CHECK virtual brerror_t createResource(IZVVFSResourceType_e type, IZVVFSResource** out) = 0;
  virtual int64_t getMetaVersion() = 0;

 protected:
  ~IZVVFSFile() {}
};

// One typed content stream of a file (id 0x10000202).
class IZVVFSResource : public IZVObj {
 public:
  virtual IZVVFSResourceType_e getResourceType() = 0;
  virtual const char* getResourceMimeType() = 0;
  virtual int64_t getResourceSize() = 0;
  virtual int64_t getResourceCreationTime() = 0;
  virtual int64_t getResourceModifiedTime() = 0;
  // mode: the ZVSTREAM_ open bits; options: ';'-separated key=value items
  // (may be NULL).
  BR_MUST_CHECK virtual brerror_t openStream(unsigned mode, const char* options, IZVStream** out) = 0;
  BR_MUST_CHECK virtual brerror_t setResourceMimeType(const char* mime) = 0;
  BR_MUST_CHECK virtual brerror_t setResourceSize(int64_t size) = 0;
  BR_MUST_CHECK virtual brerror_t setResourceCreationTime(int64_t ms) = 0;
  BR_MUST_CHECK virtual brerror_t setResourceModifiedTime(int64_t ms) = 0;
  BR_MUST_CHECK virtual brerror_t deleteResource() = 0;

 protected:
  ~IZVVFSResource() {}
};

// ---- free functions ----------------------------------------------------------------

// The name of a resource type 0..5, NULL otherwise.
const char* IZVVFSResourceType__name(int type);
// 0 for NULL or "", the index of an exact (case-sensitive) match among the
// six names, -1 for anything else.
int IZVVFSResourceType__forName(const char* name);
// The primary resource's size; 0 when file is NULL or has no primary.
int64_t IZVVFSFile__getPrimaryResourceSize(IZVVFSFile* file);
// The next child of a listing made by iterateChildren, with a new
// reference in *out: 0; BRERR_RANGE at the end of the listing; any other
// failure of the iterator as it came (a listing that broke off part way,
// which a caller must not take for its end).  Elements that come without a
// file are passed over.  *out is untouched unless 0.
BR_MUST_CHECK brerror_t IZVVFSFile__nextChild(IZVIter* it, IZVVFSFile** out);

// The "file" field table (22 rows and a NULL row): fileid, type, name,
// parentid, mimetype, size, ctime, mtime, origtime, xcstamp, tnstamp,
// mdstamp, streamtype, thumbnail, preview, stream, livestream, flvstream,
// properties (an object field), metaver, filename, mediatype.
const ZVRPCSerializableField_s* ZVVFS2__getSerializableFields(IZVRPCPath* path);
// The text of row index for file, written as snprintf does; its full length,
// or BRERR_NOENT (nothing written) when the row has no value:
// - "mimetype": the first of the primary, st and pv resources decides: its
//   non-empty MIME type, else (a file) the type its name suggests, else (a
//   folder) none; without any of the three the "mime" property, else the
//   type the name suggests;
// - "size": the primary's size, "0" without one;
// - xcstamp, tnstamp, mdstamp: the property of that name;
// - thumbnail, preview, stream: "<id>/tn", "<id>/pv", "<id>/st" when the file
//   has the resource;
// - streamtype "full"; livestream, flvstream and properties never.
int ZVVFS2__getSerializableFieldStr(IZVVFSFile* file, int index, char* buf, unsigned size);
// Row 18 ("properties"): file->getProperties into *value (type IZVMap),
// returning its result; BRERR_NOENT for every other row.
BR_MUST_CHECK brerror_t ZVVFS2__getSerializableFieldObj(IZVVFSFile* file, int index, zvtype_t* type, void** value);

// Finds path below start (NULL: the VFS's root, id "0").  Runs of '/' and
// "./" are skipped, an empty path or "." is start itself; a component
// beginning ".." is BRERR_INVAL (paths never go up).  Each component is the
// folder's getNamedChild (its error returned at once).  BRERR_NOENT when the
// root cannot be had.  out may be NULL to test for the path.
BR_MUST_CHECK brerror_t ZVVFS2__lookupPath(IZVVFS2* vfs, IZVVFSFile* start, const char* path, IZVVFSFile** out);

// ---- default bases ---------------------------------------------------------------

// Holds id, type and name (copies) and flags; answers IZVObj and IZVVFS2.
class ZVVFSBase : public ZVObjBase<IZVVFS2> {
 public:
  const char* getVFSID() override;
  const char* getVFSType() override;
  const char* getVFSName() override;
  unsigned getVFSFlags() override;
  BR_MUST_CHECK brerror_t getVFSProperties(IZVMap** out) override;  // BRERR_NOTIMPL
  BR_MUST_CHECK brerror_t moveFile(IZVVFSFile* file, IZVVFSFile* newParent, const char* newName,
                     IZVVFSFile** out) override;  // BRERR_READONLY
  BR_MUST_CHECK brerror_t copyFile(IZVVFSFile* file, IZVVFSFile* dstParent, const char* name, int flag,
                     IZVVFSFile** out) override;  // BRERR_NOTIMPL
  BR_MUST_CHECK brerror_t searchFiles(IZVIter** out, unsigned flags, const char* query, const char* sort, int first,
                        int count) override;  // BRERR_NOTIMPL
  BR_MUST_CHECK brerror_t createFile(IZVVFSFile* parent, const char* name, IZVVFSFileType_e type, IZVMap* props,
                       IZVVFSFile** out) override;  // BRERR_NOTIMPL
  // Keeps a copy (NULL clears); 0.
  BR_MUST_CHECK brerror_t setVFSName(const char* name) override;
  void notifyVFSShutdown() override;
  BR_MUST_CHECK brerror_t statFS(ZVVFS2StatFS* out) override;  // BRERR_NOTIMPL, no log
  int64_t getMetaVersion() override;             // 0

 protected:
  ZVVFSBase(const char* id, const char* type, const char* name, unsigned flags);
  ~ZVVFSBase() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  char* id_;
  char* type_;
  char* name_;
  unsigned flags_;
};

// Holds the plain fields of a file and six resource slots (each a
// reference); answers IZVObj, IZVVFSFile and IZVRPCSerializable ("file").
class ZVVFSBaseFile : public ZVObjBase<IZVVFSFile, IZVRPCSerializable> {
 public:
  const char* getID() override;
  const char* getParentID() override;
  const char* getFileName() override;
  IZVVFSFileType_e getFileType() override;
  const char* getFileClass() override;
  int64_t getFileOrigTime() override;
  int64_t getFileModifiedTime() override;
  int64_t getFileCreationTime() override;
  BR_MUST_CHECK brerror_t getProperties(IZVMap** out) override;  // BRERR_NOTIMPL
  BR_MUST_CHECK brerror_t getResource(IZVVFSResourceType_e type, IZVVFSResource** out) override;
  // Lists the folder and matches names ignoring case; the listing's
  // failure, at its start or part way, is returned.
  BR_MUST_CHECK brerror_t getNamedChild(const char* name, IZVVFSFile** out) override;
  BR_MUST_CHECK brerror_t iterateChildren(IZVIter** out, unsigned flags, const char* sort, const char* text, int first,
                            int count) override;  // BRERR_NOTIMPL
  BR_MUST_CHECK brerror_t searchChildren(IZVIter** out, unsigned flags, const char* sort, const char* text, int first,
                           int count) override;  // BRERR_NOTIMPL
  BR_MUST_CHECK brerror_t setProperty(const char* key, const char* value) override;  // BRERR_READONLY
  // A text value goes to the text form (so an override of it applies);
  // other types BRERR_READONLY.
  BR_MUST_CHECK brerror_t setProperty(const char* key, zvtype_t type, void* value) override;
  BR_MUST_CHECK brerror_t deleteFile(int recursive) override;                         // BRERR_READONLY
  BR_MUST_CHECK brerror_t removeChild(IZVVFSFile* child, int recursive) override;     // BRERR_READONLY
  BR_MUST_CHECK brerror_t createChild(const char* name, IZVVFSFileType_e type, IZVMap* props,
                        IZVVFSFile** out) override;                     // BRERR_READONLY
  BR_MUST_CHECK brerror_t createResource(IZVVFSResourceType_e type, IZVVFSResource** out) override;  // BRERR_READONLY
  int64_t getMetaVersion() override;                                    // 0

  const char* getSerializablePreferedTypeName() override;
  const ZVRPCSerializableField_s* getSerializableFields(IZVRPCPath* path) override;
  int getSerializableField(int index, char* buf, unsigned size) override;
  BR_MUST_CHECK brerror_t getSerializableField(int index, zvtype_t* type, void** value) override;

 protected:
  // Texts are copied; class NULL, times 0, no resources.
  ZVVFSBaseFile(const char* id, const char* parentid, const char* name, IZVVFSFileType_e type);
  ~ZVVFSBaseFile() override;
  void* ifcfor(zvtype_t iid) override;
  // Puts res (referenced; NULL empties) in the slot of type, releasing the
  // old one.  Types outside 0..5 are ignored.
  void setResourceSlot(int type, IZVVFSResource* res);
  // The slot's resource, borrowed, or NULL.
  IZVVFSResource* resourceSlot(int type) const;
  void setFileClass(const char* cls);
  void setTimes(int64_t orig, int64_t modified, int64_t created);

 private:
  char* id_;
  char* parentid_;
  char* name_;
  IZVVFSFileType_e type_;
  char* class_;
  int64_t origtime_;
  int64_t mtime_;
  int64_t ctime_;
  IZVVFSResource* res_[ZVVFS2_RES_COUNT];
};

// Holds the plain fields of a resource; the setters refuse.
class ZVVFSBaseResource : public ZVObjBase<IZVVFSResource> {
 public:
  IZVVFSResourceType_e getResourceType() override;
  const char* getResourceMimeType() override;
  int64_t getResourceSize() override;
  int64_t getResourceCreationTime() override;
  int64_t getResourceModifiedTime() override;
  BR_MUST_CHECK brerror_t setResourceMimeType(const char* mime) override;     // BRERR_READONLY
  BR_MUST_CHECK brerror_t setResourceSize(int64_t size) override;             // BRERR_READONLY
  BR_MUST_CHECK brerror_t setResourceCreationTime(int64_t ms) override;       // BRERR_READONLY
  BR_MUST_CHECK brerror_t setResourceModifiedTime(int64_t ms) override;       // BRERR_READONLY
  BR_MUST_CHECK brerror_t deleteResource() override;                          // BRERR_READONLY

 protected:
  // The MIME type is copied.
  ZVVFSBaseResource(IZVVFSResourceType_e type, const char* mime, int64_t size, int64_t ctime, int64_t mtime);
  ~ZVVFSBaseResource() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  uint8_t type_;
  char* mime_;
  int64_t size_;
  int64_t ctime_;
  int64_t mtime_;
};

#endif
