// zvvfs: the object model through which the drive and the task engine see a
// storage service: a VFS (IZVVFS) that finds, creates, moves and deletes
// metadata records (IZVMetadataFile) and opens streams on their content,
// with the service's extras on two side interfaces (IZVVFSRPC,
// IZVVFSRPCMetadata), and the progress and cancel interfaces of a copy.
//
// The order of the operations in each interface is part of the contract:
// other components lay out their classes against it.  Never reorder.
//
// Ownership follows zvobj.h: a record or stream handed out through an
// out-pointer is a new reference; objects passed in are borrowed (a callee
// that keeps one takes its own reference); texts from getters are borrowed
// while the object lives and the field is not replaced.
//
// Every operation may block on the network.  Reference counts are atomic;
// other fields of a record are plain, so callers serialise changes to one
// record.  The operations documented as "not implemented" are outside the
// drive's contract: no caller uses them and calling one ends the process
// through the abort path.
//
// Failure codes callers rely on: BRERR_NOENT (no such record or stream),
// BRERR_INVAL (a reply without "fileid", an invalid name), BRERR_UNSUPPORTED
// (a stream or operation that is not served), BRERR_NOTAUTH, BRERR_EXISTS,
// BRERR_NAMETOOLONG, BRERR_NOSPACE, BRERR_CANCELED (a push cancelled through
// its tracker), -ZVERRCODE_NO_SUCH_SERVICE (the service does not know the service id); any other
// service failure passes on as the call returned it.
#ifndef ZVVFS_H
#define ZVVFS_H

#include <stdint.h>

#include "zviter.h"
#include "zvmap.h"
#include "zvobj.h"
#include "zvstream.h"
#include "zvurl.h"

#define ZVTYPE_IID_IZVMETADATAFILE 0x10000043u
#define ZVTYPE_IID_IZVVFS 0x10000050u
#define ZVTYPE_IID_IZVVFSRPC 0x10000054u
#define ZVTYPE_IID_IZVVFSPROGRESSTRACKER 0x10000055u
#define ZVTYPE_IID_IZVVFSOPCANCELLER 0x10000056u
#define ZVTYPE_IID_IZVVFSRPCMETADATA 0x3000000eu
#define ZVTYPE_IID_IZVMETADATAFILESTREAMINFO 0x38031009u

// Which stream of a record.  3, 5 and -1 exist but no record here serves them.
enum ZVMetadataFileStreamType_e : int32_t {
  ZVMETADATAFILESTREAM_NONE = -1,
  ZVMETADATAFILESTREAM_PRIMARY = 0,
  ZVMETADATAFILESTREAM_THUMBNAIL = 1,  // sub-resource "tn"
  ZVMETADATAFILESTREAM_PREVIEW = 2,    // sub-resource "pv"
  ZVMETADATAFILESTREAM_OTHER3 = 3,
  ZVMETADATAFILESTREAM_STREAMING = 4,  // sub-resource "st"
  ZVMETADATAFILESTREAM_OTHER5 = 5,
};

// Open mode of openStream and openMetadataFileStream: the ZVSTREAM_ bits plus
// this one, which asks a content stream to retry failed writes.
#define ZVVFS_OPEN_RETRYWRITES 0x8000u

// File types.
#define ZVVFS_FILETYPE_FILE 0
#define ZVVFS_FILETYPE_FOLDER 1

// Flags of the operations.
#define ZVVFS_FLAG_RECURSIVE 0x1000000u       // deleteMetadata/deleteObject: a folder with its contents
#define ZVVFS_FLAG_FORCECOMMIT 0x20000000u    // commitChanges: send even when unchanged
#define ZVVFS_FLAG_KEEPPARENTMTIME 0x10000000u  // createObject: leave the parent's modified time

class IZVMetadataFile;
class IZVMetadataFileStreamInfo;

// ---- copy progress and cancellation -----------------------------------------

// The progress record of a copy (id 0x10000055).  A negative done or total
// means that value is not reported.
class IZVVFSProgressTracker : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t recordProgressEvent(const char* fileId, int64_t done, int64_t total) = 0;
  BR_MUST_CHECK virtual brerror_t getProgressStatus(const char* fileId, int64_t* done, int64_t* total) = 0;

 protected:
  ~IZVVFSProgressTracker() {}
};

// The cancel flag a tracker may offer (id 0x10000056); a copy polls it.
class IZVVFSOpCanceller : public IZVObj {
 public:
  virtual int isCancelling() = 0;
  BR_MUST_CHECK virtual brerror_t setCancelling(int cancelling) = 0;

 protected:
  ~IZVVFSOpCanceller() {}
};

// ---- argument and result blocks ------------------------------------------------

// The argument block of the context forms of lookupPath, pushStream and
// pullStream; six pointer-sized fields in this order.
struct ZVVFSContext {
  const char* context;      // handed through from the path forms; nobody reads it
  const char* name;         // the child name lookupPath looks for
  IZVMetadataFile* parent;  // borrowed: the folder lookupPath looks in, or NULL
  IZVMetadataFile* file;    // lookupPath: the record found (a new reference);
                            // push/pull: the record moved (borrowed)
  const char* mimeType;     // content type of a push, or NULL
  uintptr_t reserved;       // always zero
};

struct ZVVFSStatFS {
  uint32_t blockSize;
  uint32_t maxNameLength;
  uint64_t totalBlocks;
  uint64_t freeBlocks;
  uint64_t reserved1;  // left 0
  uint64_t totalFiles;
  uint64_t freeFiles;
  uint64_t reserved2;  // left 0
  uint8_t fsid[16];
  uint32_t fsType[2];
};

// ---- the VFS (id 0x10000050) -------------------------------------------------

class IZVVFS : public IZVObj {
 public:
  // A static kind text: "FS" for the service VFS, "UNKNOWN" for the base.
  virtual const char* getVFSType() = 0;
  // The VFS's identity (the service VFS: its service id, or NULL).
  virtual const char* getVFSID() = 0;
  // Path form: a context with the two texts and no records, then the
  // context form with flags, buf and size; a record the context form set is
  // stored in parentOut / fileOut (released when that out-pointer is NULL);
  // an unset one leaves its out-pointer untouched.  The context form's answer.
  BR_MUST_CHECK virtual brerror_t lookupPath(const char* context, const char* name, unsigned flags, IZVMetadataFile** parentOut,
                               IZVMetadataFile** fileOut, char* buf, unsigned size) = 0;
  // Finds the child of ctx->parent named ctx->name and stores it in ctx->file.
  BR_MUST_CHECK virtual brerror_t lookupPath(ZVVFSContext* ctx, unsigned flags, char* buf, unsigned size) = 0;
  // The record of a file id; "0" names the service's root folder.
  BR_MUST_CHECK virtual brerror_t getFileByID(const char* context, const char* fileid, unsigned flags, IZVMetadataFile** out) = 0;
  // Creates a file (type 0) or folder (type 1) in parent (NULL: the root)
  // with optional string properties.
  BR_MUST_CHECK virtual brerror_t createObject(const char* context, IZVMetadataFile* parent, const char* name, int type,
                                 unsigned flags, IZVMap* props, IZVMetadataFile** out) = 0;
  // Deletes file through its deleteMetadata(flags).
  BR_MUST_CHECK virtual brerror_t deleteObject(const char* context, IZVMetadataFile* parent, IZVMetadataFile* file,
                                 unsigned flags) = 0;
  // Path form of the next one.
  BR_MUST_CHECK virtual brerror_t pushStream(const char* path, IZVMetadataFile* file, IZVStream* src, int64_t offset, int64_t size,
                               unsigned flags, IZVVFSProgressTracker* tracker) = 0;
  // Writes size bytes (negative: until src ends) from src into ctx->file's
  // primary content at offset (-1: replace the whole content); progress goes
  // to the tracker, which may also cancel.
  BR_MUST_CHECK virtual brerror_t pushStream(ZVVFSContext* ctx, IZVStream* src, int64_t offset, int64_t size, unsigned flags,
                               IZVVFSProgressTracker* tracker) = 0;
  // Path form of the next one.
  BR_MUST_CHECK virtual brerror_t pullStream(const char* path, IZVMetadataFile* file, IZVStream* dst, int64_t offset, int64_t size,
                               unsigned flags) = 0;
  // Reads size bytes (negative: to the end) of ctx->file's primary content
  // from offset into dst.
  BR_MUST_CHECK virtual brerror_t pullStream(ZVVFSContext* ctx, IZVStream* dst, int64_t offset, int64_t size, unsigned flags) = 0;
  // BRERR_UNSUPPORTED in the service VFS.
  BR_MUST_CHECK virtual brerror_t copyObject(const char* context, IZVMetadataFile* file, IZVMetadataFile* newParent,
                               const char* newName, unsigned flags, IZVVFSProgressTracker* tracker,
                               IZVMetadataFile** out) = 0;
  // Moves and/or renames file; out (may be NULL) receives the moved record,
  // whose id may differ from the old one.
  BR_MUST_CHECK virtual brerror_t moveObject(const char* context, IZVMetadataFile* file, IZVMetadataFile* newParent,
                               const char* newName, unsigned flags, IZVVFSProgressTracker* tracker,
                               IZVMetadataFile** out) = 0;
  // Opens the primary content of a record of this VFS; the stream also
  // answers IZVSeekableStream.
  BR_MUST_CHECK virtual brerror_t openStream(IZVMetadataFile* file, unsigned mode, IZVStream** out) = 0;
  BR_MUST_CHECK virtual brerror_t statFS(ZVVFSStatFS* out) = 0;
  // NULL in every implementation here.
  virtual IZVMap* getVFSProperties() = 0;

 protected:
  ~IZVVFS() {}
};

// ---- a metadata record (id 0x10000043) ---------------------------------------

class IZVMetadataFile : public IZVObj {
 public:
  // The service's text id of the file ("0" for the root).
  virtual const char* getID() = 0;
  // Sends changes kept in the record; ZVVFS_FLAG_FORCECOMMIT sends even
  // when unchanged.
  BR_MUST_CHECK virtual brerror_t commitChanges(unsigned flags) = 0;
  // Deletes the file or folder at the service (ZVVFS_FLAG_RECURSIVE: a
  // folder with its contents).
  BR_MUST_CHECK virtual brerror_t deleteMetadata(unsigned flags) = 0;
  BR_MUST_CHECK virtual brerror_t copyMetadata(IZVMetadataFile** out, IZVMetadataFile* newParent, const char* name,
                                 unsigned flags) = 0;  // not implemented
  BR_MUST_CHECK virtual brerror_t moveMetadata(IZVMetadataFile* newParent, const char* name, unsigned flags) = 0;  // not implemented
  // The records here hold no properties: BRERR_NOENT.
  BR_MUST_CHECK virtual brerror_t getProperty(const char* key, zvtype_t* type, void** value) = 0;
  BR_MUST_CHECK virtual brerror_t setProperty(const char* key, zvtype_t type, void* value) = 0;  // not implemented
  BR_MUST_CHECK virtual brerror_t addChild(IZVMetadataFile* child, unsigned flags) = 0;          // not implemented
  BR_MUST_CHECK virtual brerror_t removeChild(IZVMetadataFile* child, unsigned flags) = 0;       // not implemented
  // An iterator over a folder's children; each getNext hands out a child as
  // the interface the caller names (-1: IZVMetadataFile, the type then set
  // to 0x10000043).  sortcrit NULL: the service's default order.
  BR_MUST_CHECK virtual brerror_t iterateChildren(IZVIter** out, unsigned flags, const char* sortcrit, const char* other, int first,
                                    int count) = 0;
  virtual const char* getFileName() = 0;
  virtual const char* getParentID() = 0;  // NULL when none
  virtual const char* getMimeType() = 0;
  virtual int getFileType() = 0;          // 0 file, 1 folder
  virtual int64_t getFileSize() = 0;      // -1 when unknown
  BR_MUST_CHECK virtual brerror_t iteratePropKeys(IZVIter** out) = 0;  // not implemented
  virtual int64_t getCreationTime() = 0;  // milliseconds since 1970
  virtual int64_t getModifiedTime() = 0;  // a pending modified time wins
  BR_MUST_CHECK virtual brerror_t setParentID(const char* id) = 0;      // not implemented
  BR_MUST_CHECK virtual brerror_t setMimeType(const char* type) = 0;    // not implemented
  BR_MUST_CHECK virtual brerror_t setFileType(int type) = 0;            // not implemented
  // Truncates or extends the content at the service at once.
  BR_MUST_CHECK virtual brerror_t setFileSize(int64_t size) = 0;
  // Sets the creation time at the service at once.
  BR_MUST_CHECK virtual brerror_t setCreationTime(int64_t ms) = 0;
  // Keeps the time as pending; commitChanges sends it.
  BR_MUST_CHECK virtual brerror_t setModifiedTime(int64_t ms) = 0;
  // The text id of a stream: the file id for the primary, "XQXTN-%s",
  // "XQXPV-%s" or "XQXST-%s" of it for a sub-stream the record has.
  // Returns the text's length (buf NULL only measures), BRERR_NOENT for a
  // stream the record does not have.
  virtual int getStreamID(ZVMetadataFileStreamType_e type, char* buf, unsigned size) = 0;
  // Opens one stream of the record.  options: ';'-separated key=value items
  // ("purpose=import", "fsize=<final size>").  The records here never write
  // info.
  BR_MUST_CHECK virtual brerror_t openMetadataFileStream(ZVMetadataFileStreamType_e type, unsigned mode, IZVStream** out,
                                           const char* mimeType, const char* options,
                                           IZVMetadataFileStreamInfo** info) = 0;

 protected:
  ~IZVMetadataFile() {}
};

// Facts about one stream of a record (id 0x38031009; only the task engine
// implements it).  -1 where a length or time is not set.
class IZVMetadataFileStreamInfo : public IZVObj {
 public:
  virtual ZVMetadataFileStreamType_e getFileStreamType() = 0;
  virtual const char* getFileStreamMime() = 0;
  virtual int64_t getFileStreamLength() = 0;
  virtual int64_t getFileStreamCreationTime() = 0;
  virtual int64_t getFileStreamModifiedTime() = 0;

 protected:
  ~IZVMetadataFileStreamInfo() {}
};

// ---- the service's side interfaces ---------------------------------------------

// On the service VFS (id 0x10000054).
class IZVVFSRPC : public IZVObj {
 public:
  virtual const char* getDeviceID() = 0;   // NULL when none
  virtual const char* getServiceID() = 0;  // NULL when none
  // Takes the URLs that differ from the held ones (referenced; the old ones
  // released): 0, or BRERR_HANDLED when both equal the held ones.
  BR_MUST_CHECK virtual brerror_t updateURLs(IZVURL* apiURL, IZVURL* filesURL) = 0;
  // A record of this VFS from a file map as the service returns it: 0, or
  // BRERR_INVAL with *out NULL when the map has no "fileid".
  BR_MUST_CHECK virtual brerror_t getFileByMap(IZVMap* file, IZVMetadataFile** out) = 0;

 protected:
  ~IZVVFSRPC() {}
};

// On the service records (id 0x3000000e).
class IZVVFSRPCMetadata : public IZVObj {
 public:
  virtual const char* getDeviceID() = 0;
  // The record's own service id, or its VFS's when it has none.
  virtual const char* getServiceID() = 0;
  // Copies other's size, creation time, modified time and pending modified
  // time into this record; 0.
  BR_MUST_CHECK virtual brerror_t updateFromOtherMeta(IZVVFSRPCMetadata* other) = 0;
  // Copies other's name and parent id into this record (the record of the
  // same file after a move); 0.  Callers serialise it with every other use
  // of the record's name.
  BR_MUST_CHECK virtual brerror_t updatePlaceFromOtherMeta(IZVVFSRPCMetadata* other) = 0;

 protected:
  ~IZVVFSRPCMetadata() {}
};

#endif
