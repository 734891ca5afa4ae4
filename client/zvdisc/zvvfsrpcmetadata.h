// zvvfsrpcmetadata: one file or folder of a storage service
// (ZVVFSRPCMetadata), built from the file map the service returns, and the
// stream over its content (ZVVFSRPCStream) that keeps the record's size
// current while it is written.
//
// A record sends size and creation-time changes with updateFile at once,
// keeps a modified time pending until commitChanges, deletes with removeFile,
// lists its children (ZVVFSRPCIterator) and opens its content and its
// sub-streams ("tn", "pv", "st") as ranged HTTP streams on the service's
// files URL:
//   <files base>/[<token>/]<device id>/<service id>/<file id>[/<sub-stream>]
// where the ids and the token are percent-encoded path segments.  The token
// goes in the path only for a service reached by a dotted IPv4 address whose
// firmware is older than version 3 or not yet known; otherwise it travels in
// the cookie "valtoken=...;".  It is never logged.
//
// House rules:
// - A record holds its VFS without a reference: the VFS outlives it.
// - The list of open content streams is guarded by the VFS's mutex, which is
//   held while setFileSize syncs the record's streams.
// - The other fields are plain: callers serialise changes to one record.
// - A failed update changes no field; a modified-time commit that failed
//   keeps the pending time, so a later commit sends it again, unless it was
//   refused for good (then the time shown is the stored one again).
// Log domain "VFSRPC".
#ifndef ZVVFSRPCMETADATA_H
#define ZVVFSRPCMETADATA_H

#include <mutex>
#include <stdint.h>

#include "brlist.h"
#include "zvhttpstream.h"
#include "zvvfsmetadata.h"
#include "zvvfsrpc.h"

// The longest content URL.
#define ZVVFSRPC_URL_MAX 2047

// The wall clock the records read for "now" (milliseconds since 1970);
// tests drive it.  NULL restores the system clock.
typedef int64_t (*zvvfsrpc_clock_t)(void* ctx);
void ZVVFSRPCMetadata__setClock(zvvfsrpc_clock_t fn, void* ctx);
int64_t ZVVFSRPCMetadata__now();

class ZVVFSRPCMetadata final : public ZVVFSMetadata, public IZVVFSRPCMetadata {
 public:
  // file and parent may be NULL; parent is a record of the same VFS.  Map
  // keys: "parentid"; "filename" else "name" (made NFC); "type", "size"
  // (absent: -1), "ctime" and "mtime" (absent: now); "mimetype" else "mime"
  // else "mtype"; "deviceid" and "serviceid" (else the parent's, else the
  // VFS's); "thumbnail", "preview", "stream" (non-empty: the sub-stream
  // exists).
  ZVVFSRPCMetadata(ZVVFSRPC* vfs, const char* fileid, IZVMap* file, IZVMetadataFile* parent);

  // One count for every interface.
  unsigned upref() override { return ZVVFSMetadata::upref(); }
  unsigned dnref() override { return ZVVFSMetadata::dnref(); }
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override { return ZVVFSMetadata::getifc(iid, out); }

  // ---- IZVMetadataFile (service behaviour) ----
  // Sends the pending modified time with updateFile when it differs from the
  // stored one (or with ZVVFS_FLAG_FORCECOMMIT).  0 with nothing to send or
  // after success (the stored time then equals the pending one); the call's
  // failure otherwise: a refusal for good (BRERR_NOTAUTH in a read-only
  // album, faults 600, 601 and 804) drops the pending time, any other
  // failure keeps it.
  BR_MUST_CHECK brerror_t commitChanges(unsigned flags) override;
  // removeFile ("recurse" "1" with ZVVFS_FLAG_RECURSIVE); the call's result.
  BR_MUST_CHECK brerror_t deleteMetadata(unsigned flags) override;
  // A ZVVFSRPCIterator over this folder; 0.
  BR_MUST_CHECK brerror_t iterateChildren(IZVIter** out, unsigned flags, const char* sortcrit, const char* other, int first,
                            int count) override;
  // The pending modified time when set, else the stored one.
  int64_t getModifiedTime() override;
  // updateFile "fsize" after syncing this record's open streams; fault 817
  // is BRERR_NOSPACE, fault 601 (a size the service cannot hold)
  // BRERR_RANGE.  0 at once when the size is unchanged.
  BR_MUST_CHECK brerror_t setFileSize(int64_t size) override;
  // updateFile "ctime"; 0 at once when unchanged.
  BR_MUST_CHECK brerror_t setCreationTime(int64_t ms) override;
  // Keeps ms as the pending modified time; 0.
  BR_MUST_CHECK brerror_t setModifiedTime(int64_t ms) override;
  // Type 0 (and any type outside -1..5) the primary content; 1, 2, 4 the
  // sub-streams "tn", "pv", "st" (BRERR_UNSUPPORTED on firmware older than
  // 3); -1, 3, 5 BRERR_UNSUPPORTED.  BRERR_NOTAUTH for writing in a
  // read-only album; BRERR_UNSUPPORTED without a files base URL;
  // BRERR_NAMETOOLONG for a URL beyond ZVVFSRPC_URL_MAX.  options:
  // "purpose=import" adds the client headers, "fsize=N" a Content-Length.
  // mimeType and info are not used.
  BR_MUST_CHECK brerror_t openMetadataFileStream(ZVMetadataFileStreamType_e type, unsigned mode, IZVStream** out,
                                   const char* mimeType, const char* options,
                                   IZVMetadataFileStreamInfo** info) override;

  // ---- IZVVFSRPCMetadata ----
  const char* getDeviceID() override;
  const char* getServiceID() override;
  BR_MUST_CHECK brerror_t updateFromOtherMeta(IZVVFSRPCMetadata* other) override;
  BR_MUST_CHECK brerror_t updatePlaceFromOtherMeta(IZVVFSRPCMetadata* other) override;

  // 0; changes nothing.
  BR_MUST_CHECK brerror_t setStoredTime(int64_t ms);
  // Decides the VFS's firmware flag once per VFS from the service record's
  // "version"; always 0.
  BR_MUST_CHECK brerror_t doVersionCheckOnce();
  // Size in memory only.
  void updateFileSize(int64_t size) { setSize(size); }
  // The stored modified time becomes now.
  void updateModifiedTimeImplied() { setMTime(ZVVFSRPCMetadata__now()); }
  // Removes a stream from the open list under the VFS's mutex.
  void notifyCloseStream(IZVStream* stream);
  int64_t pendingModifiedTime() const { return __atomic_load_n(&pendingMTime_, __ATOMIC_RELAXED); }
  ZVVFSRPC* vfs() const { return vfs_; }

  // The content URL of a stream type (0 primary, else "tn"/"pv"/"st") on
  // base, with the token in the path when tokenInPath.  0 with *url set (a
  // new reference) and the loggable text (token left out) in logText;
  // BRERR_NAMETOOLONG when it would exceed ZVVFSRPC_URL_MAX.
  BR_MUST_CHECK brerror_t buildContentURL(IZVURL** url, char* logText, unsigned logSize, IZVURL* base, const char* subName,
                            int tokenInPath);
  // The files base for this record: the service record's "fileurl", else its
  // "apiurl" with a last segment "api" made "files", else the VFS's files
  // URL.  A new reference, or NULL.
  IZVURL* contentBase();

 protected:
  ~ZVVFSRPCMetadata() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  friend class ZVVFSRPCStream;
  BR_MUST_CHECK brerror_t updateOne(const char* key, int64_t value, int* faultCode);
  void addOpen(IZVSeekableStream* s);

  brlist_s* streams_;  // open IZVSeekableStreams, not counted; VFS mutex
  ZVVFSRPC* vfs_;      // not counted
  char* deviceid_;
  char* serviceid_;
  int64_t pendingMTime_;  // -1: none
  // One commit at a time: a commit that read the pending time before a
  // newer one was set must not land after the newer one's.
  std::mutex commitLock_;
};

// The stream handed out by openMetadataFileStream: passes everything to the
// content stream and grows the record's size (in memory) as writes pass its
// end.  Opened to write with ZVSTREAM_TRUNCATE, the first sync or close that
// succeeds sets the record's size to the end of what was written since the
// open (0 without writes).  close (and the destructor) take the content
// stream off the record's open list, close it and commit the record.
// getifc answers IZVObj, IZVStream and IZVSeekableStream.
class ZVVFSRPCStream final : public ZVObjBase<IZVSeekableStream, IZVReadAbort> {
 public:
  // References both; the position starts at the content stream's current
  // one; mode is the open mode of the content stream.
  ZVVFSRPCStream(ZVVFSRPCMetadata* record, IZVSeekableStream* stream, unsigned mode = 0);

  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  broff_t seek(broff_t offset, int whence) override;
  // The content stream's, when it has one.
  void abortRead() override;
  BR_MUST_CHECK brerror_t sync() override;
  // The content stream's close result.
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  BR_MUST_CHECK brssize_t pread(void* buf, brsize_t len, broff_t offset) override;
  BR_MUST_CHECK brssize_t pwrite(const void* data, brsize_t len, broff_t offset) override;

 private:
  ~ZVVFSRPCStream() override;
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t finish();
  void grow();
  // flushed, after setting the size of a truncation it completed.
  BR_MUST_CHECK brerror_t truncated(brerror_t flushed);

  broff_t position_;
  broff_t written_;  // the end of the farthest write since the open
  int truncating_;   // the content stream is yet to empty the file
  ZVVFSRPCMetadata* record_;
  IZVSeekableStream* stream_;
};

#endif
