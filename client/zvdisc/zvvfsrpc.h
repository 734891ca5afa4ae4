// zvvfsrpc: the VFS of one storage service over its RPC API (ZVVFSRPC), its
// factories, the choice of the RPC client for an operation and the listing
// iterator that pages through a folder 50 entries at a time.
//
// Every operation is one synchronous RPC call on the calling thread through
// a fresh ZVRPCGeneric; each call sends "valtoken", "deviceid" and
// "serviceid" (a record's own ids, else the VFS's).  Results become
// ZVVFSRPCMetadata records (zvvfsrpcmetadata.h), which hold their VFS without
// a reference: the VFS must outlive its records.
//
// House rules:
// - Faults the drive tells apart are mapped: getFile by id 606 ->
//   BRERR_NOTAUTH, 802 -> -ZVERRCODE_NO_SUCH_SERVICE (ZVVFSRPC_ERR_NOSERVICE); createFile and
//   moveFile 804 -> BRERR_NOENT, 808 -> BRERR_EXISTS, 812 ->
//   BRERR_NAMETOOLONG, 814 -> BRERR_NOTEMPTY, 817 -> BRERR_NOSPACE, 822 ->
//   BRERR_INVAL.  A success without "file" is BRERR_NOENT, without
//   "fileid" BRERR_INVAL.
//   Every other failure is the RPC client's result.  A failed call changes
//   nothing in memory.
// - A write in a read-only shared album is BRERR_NOTAUTH and sends nothing.
// - The API and files URLs may be replaced (updateURLs) while other threads
//   use them: readers take their own reference under the URL mutex, so a
//   replaced URL stays valid for them.
// - The session token is never logged.
// Log domain "VFSRPC".
#ifndef ZVVFSRPC_H
#define ZVVFSRPC_H

#include <stdint.h>

#include "brthread.h"
#include "zvhttpconnpool.h"
#include "zvmap.h"
#include "zvrpcgeneric.h"
#include "zvurl.h"
#include "zvvfs.h"
#include "zvvfsgeneric.h"
#include "zvvfsrpcsvcinfo.h"

// The service does not know the service id (fault 802 of getFile by id).
#define ZVVFSRPC_ERR_NOSERVICE (-802)

// Entries asked for per listing page.
#define ZVVFSRPC_PAGE_SIZE 50

// The client type the drive sends ("X-QJClientType" of uploads).
#define ZVVFSRPC_CLIENTTYPE_DRIVE 512u

// What the VFS knows of the shared album it serves (no interface id).
class IZVVFSRPCAlbumInfo : public IZVObj {
 public:
  // Non-zero when the user may write in the album.
  virtual int isAlbumWritable() = 0;

 protected:
  ~IZVVFSRPCAlbumInfo() {}
};

// How the factory signs in.
#define ZVVFSRPC_CRED_TOKEN 1     // text1: the session token
#define ZVVFSRPC_CRED_PASSWORD 2  // text1: the e-mail, text2: the password
struct ZVVFSRPC__credentials_t {
  int32_t kind;
  const char* text1;
  const char* text2;
};

class ZVVFSRPCMetadata;

class ZVVFSRPC final : public ZVVFSGeneric, public IZVVFSRPC {
 public:
  // Prefer the factories.  Takes references to cache (NULL: makes its own
  // from the API URL and the token, shut down and released with the VFS),
  // pool (NULL: makes its own), the URLs and album; copies the texts.  The
  // root record is built from rootFile (id "0"), or without one from a
  // getFile of "0" (only the id when that fails).
  ZVVFSRPC(IZVVFSRPCSvcInfoCache* cache, IZVMap* rootFile, IZVURL* apiURL, IZVURL* filesURL, IZVHTTPConnPool* pool,
           const char* valtoken, const char* deviceid, const char* serviceid, IZVVFSRPCAlbumInfo* album,
           unsigned clientType);

  // One count for both interfaces.
  unsigned upref() override { return ZVVFSGeneric::upref(); }
  unsigned dnref() override { return ZVVFSGeneric::dnref(); }
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override { return ZVVFSGeneric::getifc(iid, out); }

  // ---- IZVVFS ----
  const char* getVFSType() override;  // "FS"
  const char* getVFSID() override;    // the service id
  using ZVVFSGeneric::lookupPath;
  // getFile by ctx->parent's id ("" without a parent) and ctx->name; the
  // record (with ctx->parent as its parent) in ctx->file.  BRERR_NOENT
  // without a "file" in the reply, BRERR_INVAL without its "fileid".
  BR_MUST_CHECK brerror_t lookupPath(ZVVFSContext* ctx, unsigned flags, char* buf, unsigned size) override;
  // The root itself (no call) for the root's id; else getFile by id with the
  // fault mapping of the banner.
  BR_MUST_CHECK brerror_t getFileByID(const char* context, const char* fileid, unsigned flags, IZVMetadataFile** out) override;
  // createFile in parent (NULL: "0") with "ctime"/"mtime" now; props' string
  // values are sent too, except "fileid", and never in place of a fixed
  // argument, while a "ctime" or "mtime" property replaces the current time.
  // Unless ZVVFS_FLAG_KEEPPARENTMTIME, the parent's (the root's) modified
  // time becomes now in memory.  BRERR_FAULT when props' keys cannot be read.
  BR_MUST_CHECK brerror_t createObject(const char* context, IZVMetadataFile* parent, const char* name, int type, unsigned flags,
                         IZVMap* props, IZVMetadataFile** out) override;
  // file->deleteMetadata(flags); on success the parent's (the root's)
  // modified time becomes now in memory.
  BR_MUST_CHECK brerror_t deleteObject(const char* context, IZVMetadataFile* parent, IZVMetadataFile* file,
                         unsigned flags) override;
  BR_MUST_CHECK brerror_t copyObject(const char* context, IZVMetadataFile* file, IZVMetadataFile* newParent, const char* newName,
                       unsigned flags, IZVVFSProgressTracker* tracker, IZVMetadataFile** out) override;
  // moveFile to newParent (NULL: "0") as newName; the new parent's (the
  // root's) modified time becomes now in memory; out (may be NULL) gets the
  // moved record with newParent as its parent.
  BR_MUST_CHECK brerror_t moveObject(const char* context, IZVMetadataFile* file, IZVMetadataFile* newParent, const char* newName,
                       unsigned flags, IZVVFSProgressTracker* tracker, IZVMetadataFile** out) override;
  // The record's primary content (BRERR_INVAL for a record that is not a
  // service record).
  BR_MUST_CHECK brerror_t openStream(IZVMetadataFile* file, unsigned mode, IZVStream** out) override;
  // BRERR_FAULT without both ids; figures limited to 32 bits; the call's
  // result (figures left 0 on failure).
  BR_MUST_CHECK brerror_t statFS(ZVVFSStatFS* out) override;

  // ---- IZVVFSRPC ----
  const char* getDeviceID() override;
  const char* getServiceID() override;
  BR_MUST_CHECK brerror_t updateURLs(IZVURL* apiURL, IZVURL* filesURL) override;
  BR_MUST_CHECK brerror_t getFileByMap(IZVMap* file, IZVMetadataFile** out) override;

  // ---- for the records and the iterator ----
  // New references to the current URLs (NULL when none), taken under the
  // URL mutex.
  IZVURL* copyAPIURL();
  IZVURL* copyFilesURL();
  const char* valtoken() const { return valtoken_; }
  IZVHTTPConnPool* pool() const { return pool_; }
  IZVVFSRPCSvcInfoCache* cache() const { return cache_; }
  unsigned clientType() const { return clientType_; }
  // -1 not checked, 0 checked, 1 older firmware (major version below 3).
  int firmwareFlag() const { return __atomic_load_n(&firmware_, __ATOMIC_SEQ_CST); }
  void setFirmwareFlag(int v) { __atomic_store_n(&firmware_, v, __ATOMIC_SEQ_CST); }
  // Guards the open-stream lists of this VFS's records.
  brmutex_s* streamMutex() { return &mutex_; }
  // The root record (borrowed).
  ZVVFSRPCMetadata* root() const { return root_; }
  // Sets parent's modified time (NULL: the root's) to now, in memory only.
  void touchModified(IZVMetadataFile* parent);
  // 1 when the album (if any) refuses writes; logs "  ALBUM not writable!".
  int albumRefusesWrite();

 protected:
  ~ZVVFSRPC() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  char* deviceid_;
  char* serviceid_;
  ZVVFSRPCMetadata* root_;
  int cacheOwner_;
  IZVHTTPConnPool* pool_;
  IZVVFSRPCSvcInfoCache* cache_;
  IZVURL* apiURL_;
  IZVURL* filesURL_;
  char* valtoken_;
  IZVVFSRPCAlbumInfo* album_;
  int firmware_;
  unsigned clientType_;
  brmutex_s mutex_;     // "zvvfsrpc:open streams": open-stream lists
  brmutex_s urlMutex_;  // the two URL fields; taken alone
};

// The RPC client for an operation on record (NULL: on the VFS itself): on
// the service's own "apiurl" when the information cache knows one, else on
// the VFS's API URL.  A new client (caller releases with dnref), or NULL
// when forWrite is set and the VFS's album is not writable (callers answer
// BRERR_NOTAUTH).
ZVRPCGeneric* ZVVFSRPC__getBestRPC(ZVVFSRPC* vfs, IZVMetadataFile* record, int forWrite);

// The main factory.  pool NULL: a private pool (64 idle connections).
// Credential kind 1 uses the token; kind 2 signs in with loginUser (its
// failure is the answer); any other kind BRERR_INVAL.  No token:
// BRERR_BADSTATE.  Without both ids and without album, the first online
// service of listServices is chosen (its failure is the answer; none online
// leaves the VFS without ids).  0 with the VFS in *out; *out untouched on
// failure.
BR_MUST_CHECK brerror_t ZVVFSRPC__new(IZVVFS** out, const ZVVFSRPC__credentials_t* cred, IZVVFSRPCSvcInfoCache* cache,
                        IZVMap* rootFile, const char* deviceid, const char* serviceid, IZVVFSRPCAlbumInfo* album,
                        IZVURL* apiURL, IZVURL* filesURL, IZVHTTPConnPool* pool, unsigned clientType);
// The same with the URLs as texts (a parse failure is the answer).
BR_MUST_CHECK brerror_t ZVVFSRPC__new(IZVVFS** out, const ZVVFSRPC__credentials_t* cred, IZVVFSRPCSvcInfoCache* cache,
                        IZVMap* rootFile, const char* deviceid, const char* serviceid, IZVVFSRPCAlbumInfo* album,
                        const char* apiURL, const char* filesURL, IZVHTTPConnPool* pool, unsigned clientType);
// A token VFS on the service URL of the preference "apiurl", else "svcurl",
// else the deployment's default; API and files URLs derived from it
// (BRERR_INVAL when either cannot be); no cache, root file, album or pool;
// client type 512.
BR_MUST_CHECK brerror_t ZVVFSRPC__new(IZVVFS** out, const char* valtoken, const char* deviceid, const char* serviceid);

// The listing of a folder record, one listFiles page of 50 at a time
// ("offset" = entries handed out so far, "showhidden" "1", "omitcount" "1").
// getNext answers BRERR_RANGE at the end: after a page whose "count" is "0",
// or after an empty page whatever its "count" says (a service that keeps
// answering empty pages would otherwise be asked for ever).
class ZVVFSRPCIterator final : public ZVObjBase<IZVIter> {
 public:
  // References vfs and folder; copies sortcrit (may be NULL).
  ZVVFSRPCIterator(ZVVFSRPC* vfs, ZVVFSRPCMetadata* folder, const char* sortcrit);
  // *type -1 means IZVMetadataFile (and is set to its id); the child comes
  // as that interface of a new record.  type or value NULL skips an entry.
  // An entry without "fileid": *value NULL and BRERR_INVAL.  A failed page
  // fetch is the answer; BRERR_NOENT for a reply without "files";
  // BRERR_NOTAUTH when no client can be had.
  BR_MUST_CHECK brerror_t getNext(zvtype_t* type, void** value) override;
  // Up to n getNext calls; the number fetched, or the failure when none
  // (BRERR_RANGE for n of 0).
  int getManyNext(zvtype_t* types, void** values, int n) override;

 private:
  ~ZVVFSRPCIterator() override;
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t fetchPage();
  void dropPage();

  ZVVFSRPC* vfs_;
  ZVVFSRPCMetadata* folder_;
  ZVRPCGeneric* rpc_;
  IZVIter* page_;
  uint32_t handed_;
  int end_;
  int pageEntries_;  // entries taken from the current page
  char* sortcrit_;
};

#endif
