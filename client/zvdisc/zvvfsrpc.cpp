/*
 * Implements a virtual file system whose operations are remote calls to a service: lookup, create,
 * move, listing and file system figures. A factory first turns credentials into a token and, where
 * needed, picks an online service; the constructor then takes the URLs, pool, cache and root
 * record. An operation asks ZVVFSRPC__getBestRPC for a client, puts the token, device id and
 * service id ahead of its own arguments, makes the call and turns the reply's "file" map into a
 * ZVVFSRPCMetadata record. Listings go through ZVVFSRPCIterator, which fetches pages as its caller
 * consumes them. The two URLs can be replaced while calls run, so they sit behind their own mutex
 * and are handed out as counted references.
 */
#include "zvvfsrpc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "brlog.h"
#include "bruuid.h"
#include "zvproperties.h"
#include "zvvfsrpcmetadata.h"

#define LOGDOMAIN "VFSRPC"

// The deployment's service URL, used by the convenience factory when no
// preference names one.
#ifndef ZVVFSRPC_DEFAULT_SVCURL
#define ZVVFSRPC_DEFAULT_SVCURL "https://api.kestrune.com/svc/xconnect"
#endif

// MAX_ARGS bounds CallArgs alone. The longest list built with it is a sorted listing: three id
// arguments plus parentid, sortcrit, offset, maxcount, showhidden and omitcount, nine in all. A
// create with properties sends its merged list from a vector, so the number of properties is not
// bound by it.
enum {
  POOL_MAX_IDLE = 64,
  PREF_URL_SIZE = 256,
  MAX_ARGS = 16,
};

// Listing replies: "files" is always a list, even of one entry.
static const ZVSoapType_s kListTypes[] = {{"files", 1}, {NULL, 0}};

// NULL stays NULL rather than becoming "", because statFS and ZVVFSRPC__getBestRPC test the ids
// for NULL. The copy comes from strdup, so its owner releases it with free().
static char* copy_text(const char* text) { return text != NULL ? strdup(text) : NULL; }
static const char* or_empty(const char* text) { return text != NULL ? text : ""; }
static const char* or_text(const char* text, const char* other) { return text != NULL ? text : other; }

// The argument list of one call: the ids first, then the operation's own.
struct CallArgs {
  // The entries borrow their texts: names and values must stay alive and unchanged until the call
  // that sends them has returned.
  ZVSoapArg_s a[MAX_ARGS];
  int n = 0;
  // A NULL value is sent as an empty text, so the argument is still present in the call. An
  // argument beyond MAX_ARGS is not stored, so raise the limit before an operation grows past it.
  void add(const char* name, const char* value) {
    if (n < MAX_ARGS) a[n++] = {name, (void*)or_empty(value), ZVTYPE_STRING};
  }
};

// The device and service id of record (a service record's own, falling
// back to the VFS's).
static void ids_of(ZVVFSRPC* vfs, IZVMetadataFile* record, const char** dev, const char** svc) {
  *dev = vfs->getDeviceID();
  *svc = vfs->getServiceID();
  // The VFS's ids are already in place here, so a NULL record or one of another kind keeps them.
  // Otherwise both ids are taken from the record, never one from each.
  IZVVFSRPCMetadata* m = NULL;
  if (record == NULL || record->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&m) != BRERR_NONE) return;
  *dev = m->getDeviceID();
  *svc = m->getServiceID();
  m->dnref();  // the texts live with the record, which the caller holds
}

// Adds the three arguments that the file operations start with. The texts are borrowed from the
// VFS and the record, so both must outlive the call made with args.
static void id_args(CallArgs* args, ZVVFSRPC* vfs, IZVMetadataFile* record) {
  const char* dev;
  const char* svc;
  ids_of(vfs, record, &dev, &svc);
  args->add("valtoken", vfs->valtoken());
  args->add("deviceid", dev);
  args->add("serviceid", svc);
}

static int64_t now_ms() { return ZVVFSRPCMetadata__now(); }

// Must run before the caller releases rpc, since the fault code and texts are read from it. A
// fault code below 1 means there is no service fault to describe, and just the first line is
// logged.
static void log_fault(ZVRPCGeneric* rpc, brerror_t rc, const char* what) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "RPC Error on %s(): %d (%s)\n", what, rc, brerror_tostring(rc));
  int code = rpc->getLastErrorCode();
  if (code < 1) return;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "  Fault Code:  %d (%s)\n", code, zverrcode_tostring(code));
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "  Description: %s\n",
          or_text(rpc->getArgumentByName("errorDescription"), "(null)"));
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "  Context:     %s\n",
          or_text(rpc->getArgumentByName("errorContext"), "(null)"));
}

// The service's faults a name or a change can meet, each with the error
// the drive answers for it (and so its own errno): a caller must tell a
// name too long from a full service from a name taken.
static const struct {
  int fault;
  brerror_t error;
} kChangeFaults[] = {
    {804, BRERR_NOENT},      // no such file (the parent or the file went)
    {808, BRERR_EXISTS},     // the name is taken
    {812, BRERR_NAMETOOLONG},
    {814, BRERR_NOTEMPTY},   // a folder that still holds files
    {817, BRERR_NOSPACE},    // insufficient space or too big
    {822, BRERR_INVAL},      // a name the service does not take
};

// The error of a failed change call: the fault's own, else the call's.
BR_MUST_CHECK static brerror_t change_error(ZVRPCGeneric* rpc, brerror_t rc, const char* what) {
  // The fault code decides, not rc: a createFile refused with fault 808 answers BRERR_EXISTS
  // whatever rc says. With a fault that is not in the table, or none, rc goes back unchanged. Like
  // log_fault, this needs rpc still held.
  const int code = rpc->getLastErrorCode();
  for (const auto& f : kChangeFaults)
    if (f.fault == code) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "%s refused: fault %d (%s)\n", what, code, zverrcode_tostring(code));
      return f.error;
    }
  return rc;
}

// ---- the client choice -------------------------------------------------------

int ZVVFSRPC::albumRefusesWrite() {
  // A VFS without an album never refuses here; the album is asked anew at each call, so a change
  // of its answer takes effect at the next write.
  if (album_ == NULL || album_->isAlbumWritable() != 0) return 0;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "  ALBUM not writable!\n");
  return 1;
}

// Builds the client for one call, preferring the API URL the cache holds for the record's service
// and falling back to the VFS's own. NULL comes back just when forWrite is set and the album
// refuses, so callers passing 0 need no check and callers passing 1 answer BRERR_NOTAUTH. The
// caller owns the returned reference.
ZVRPCGeneric* ZVVFSRPC__getBestRPC(ZVVFSRPC* vfs, IZVMetadataFile* record, int forWrite) {
  if (forWrite && vfs->albumRefusesWrite()) return NULL;
  const char* dev;
  const char* svc;
  ids_of(vfs, record, &dev, &svc);
  // The cache is keyed by both ids, so without either one the lookup is skipped and the VFS's own
  // URL serves.
  if (vfs->cache() != NULL && dev != NULL && svc != NULL) {
    IZVMap* service = vfs->cache()->getServiceInfo(dev, svc);
    ZVRPCGeneric* rpc = NULL;
    // The text is read out of the service record, which is why that record is released after the
    // client has been built. A missing or empty "apiurl" leaves rpc NULL and leads to the fallback
    // below.
    const char* api = IZVMap__getStringAtKey(service, "apiurl");
    if (api != NULL && api[0] != '\0') rpc = new ZVRPCGeneric(api, NULL, NULL, vfs->pool(), 0);
    if (service != NULL) service->dnref();
    if (rpc != NULL) return rpc;
  }
  // Takes a counted reference rather than reading the field, because updateURLs may swap the URL
  // on another thread in the meantime.
  IZVURL* api = vfs->copyAPIURL();
  ZVRPCGeneric* rpc = new ZVRPCGeneric(api, NULL, NULL, vfs->pool(), 0);
  if (api != NULL) api->dnref();
  return rpc;
}

// ---- construction ----------------------------------------------------------------

static IZVHTTPConnPool* own_pool() { return new ZVHTTPConnPool(NULL, -1, POOL_MAX_IDLE); }

// Takes its own reference on what it keeps and copies the texts, so the caller may release its
// arguments afterwards. It has no way to report failure: a missing cache or an unanswered root
// request is tolerated, and root_ is set on both paths, which getFileByID and touchModified rely
// on.
ZVVFSRPC::ZVVFSRPC(IZVVFSRPCSvcInfoCache* cache, IZVMap* rootFile, IZVURL* apiURL, IZVURL* filesURL,
                   IZVHTTPConnPool* pool, const char* valtoken, const char* deviceid, const char* serviceid,
                   IZVVFSRPCAlbumInfo* album, unsigned clientType)
    : deviceid_(copy_text(deviceid)),
      serviceid_(copy_text(serviceid)),
      root_(NULL),
      cacheOwner_(0),
      pool_(pool),
      cache_(cache),
      apiURL_(NULL),
      filesURL_(NULL),
      valtoken_(copy_text(valtoken)),
      album_(album),
      firmware_(-1),
      clientType_(clientType) {
  // A caller's pool is shared by reference; without one the VFS makes its own. Either way one
  // reference is held, so the destructor treats both alike.
  if (pool_ != NULL) pool_->upref();
  else pool_ = own_pool();
  if (album_ != NULL) album_->upref();
  // Held in the VFS itself: making them cannot fail.
  brmutex__init(&mutex_, "zvvfsrpc:open streams");
  // Must come before updateURLs, which takes this lock and compares against the URL fields that
  // the initialiser list has set to NULL.
  brmutex__init(&urlMutex_, "zvvfsrpc:urls");
  brerror__discard(updateURLs(apiURL, filesURL));  // BRERR_HANDLED when NULL: nothing to take yet
  if (cache_ != NULL) {
    cache_->upref();
  } else {
    char text[2048] = "";
    if (apiURL != NULL) apiURL->toString(text, sizeof text);
    // Without a cache every call goes to the VFS's own API URL.
    brerror_t made = ZVVFSRPCSvcInfoCache__new(&cache_, pool_, text, valtoken);
    // Marks the cache as this VFS's own, so that the destructor shuts it down. A cache passed in
    // may have other users and is merely released.
    if (made == BRERR_NONE) cacheOwner_ = 1;
    else
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "No service information cache: %d (%s)\n", made,
              brerror_tostring(made));
  }
  if (rootFile != NULL) {
    // With a record supplied no call is made here. The root gets the id "0" whatever "fileid" the
    // supplied map carries.
    root_ = new ZVVFSRPCMetadata(this, "0", rootFile, NULL);
    return;
  }
  // The root of a VFS made without a record is asked on the VFS's own API
  // URL: the service record is not needed for it, so no other call comes
  // first.
  IZVMap* file = NULL;
  // Reads apiURL_ without the lock, as the object is still under construction and no other thread
  // has it yet.
  ZVRPCGeneric* rpc = new ZVRPCGeneric(apiURL_, NULL, NULL, pool_, 0);
  CallArgs args;
  id_args(&args, this, NULL);
  args.add("fileid", "0");
  // On failure file stays NULL and the root is still created, with the id "0" and no attributes
  // from the service.
  if (rpc->syncOpN("getFile", args.n, args.a) == BRERR_NONE) file = rpc->getArgumentMap("file");
  rpc->dnref();
  root_ = new ZVVFSRPCMetadata(this, "0", file, NULL);
  if (file != NULL) file->dnref();
}

// Gives back what the constructor took. The mutexes go last, after the fields they guard and the
// root record have been released.
ZVVFSRPC::~ZVVFSRPC() {
  if (root_ != NULL) root_->dnref();
  if (pool_ != NULL) pool_->dnref();
  if (apiURL_ != NULL) apiURL_->dnref();
  if (filesURL_ != NULL) filesURL_->dnref();
  free(valtoken_);
  free(deviceid_);
  free(serviceid_);
  if (album_ != NULL) album_->dnref();
  if (cache_ != NULL) {
    // Shutdown comes before the release and applies to a cache made by the constructor, never to
    // one the caller supplied.
    if (cacheOwner_) brerror__discard(cache_->shutdown());  // always 0
    cache_->dnref();
  }
  brmutex__fini(&mutex_);
  brmutex__fini(&urlMutex_);
}

// Answers this class's own interface and leaves the other ids to the generic base. A request for a
// map stops the process instead of returning NULL.
void* ZVVFSRPC::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVMAP) {
    // Nobody may take a VFS for a map: a caller doing so has confused
    // objects, and going on would read the VFS as something it is not.
    __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "ZVVFSRPC::getifc(ZVTYPE_IID_IZVMAP)\n");
    brabort_f(__PRETTY_FUNCTION__, __LINE__);
  }
  if (iid == ZVTYPE_IID_IZVVFSRPC) return static_cast<IZVVFSRPC*>(this);
  return ZVVFSGeneric::ifcfor(iid);
}

// ---- factories ----------------------------------------------------------------------

BR_MUST_CHECK static brerror_t sign_in(const ZVVFSRPC__credentials_t* cred, IZVURL* apiURL, IZVHTTPConnPool* pool,
                         std::string* token) {
  // Fills token from the credentials. Success does not promise a token: a NULL text1, or a login
  // reply without "valtoken", leaves it empty, and the factory turns that into BRERR_BADSTATE.
  if (cred == NULL) return BRERR_INVAL;
  if (cred->kind == ZVVFSRPC_CRED_TOKEN) {
    if (cred->text1 != NULL) *token = cred->text1;
    return BRERR_NONE;
  }
  if (cred->kind != ZVVFSRPC_CRED_PASSWORD) {
    // Creating nothing and answering success would leave the caller with
    // an unset out-pointer it believes filled.
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Unknown credential kind %d\n", (int)cred->kind);
    return BRERR_INVAL;
  }
  ZVRPCGeneric* rpc = new ZVRPCGeneric(apiURL, NULL, NULL, pool, 0);
  brerror_t rc = rpc->syncOp("loginUser", "email", or_empty(cred->text1), "password", or_empty(cred->text2),
                             (const char*)NULL);
  // The issued text is read from the reply, so it is copied into the string before rpc is
  // released.
  const char* issued = rc == BRERR_NONE ? rpc->getArgumentByName("valtoken") : NULL;
  if (issued != NULL) *token = issued;
  if (rc == BRERR_NONE)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Signed in as '%s'\n", or_text(cred->text1, "(null)"));
  rpc->dnref();
  return rc;
}

// Judges by the first character alone: "1", "true" and "True" count as online, while "0", "false",
// an empty text and a missing "online" count as offline.
static int is_online(IZVMap* service) {
  const char* online = IZVMap__getStringAtKey(service, "online");
  return online != NULL && (online[0] == '1' || online[0] == 'T' || online[0] == 't');
}

// Considers one service record; 1 when it was chosen.
static int consider(IZVMap* service, std::string* dev, std::string* svc) {
  // dev and svc are written just when the service is chosen, so skipping offline ones leaves them
  // as they were. A missing id becomes an empty text, not NULL.
  const char* name = or_text(IZVMap__getStringAtKey(service, "name"), "(null)");
  if (!is_online(service)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Skipping Offline Service: '%s'\n", name);
    return 0;
  }
  *dev = or_empty(IZVMap__getStringAtKey(service, "deviceid"));
  *svc = or_empty(IZVMap__getStringAtKey(service, "serviceid"));
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Using Service: [%s][%s] '%s'\n", dev->c_str(), svc->c_str(), name);
  return 1;
}

// The first online service of the user; 0 with chosen 1 or 0, or the call's
// failure.
BR_MUST_CHECK static brerror_t choose_service(IZVURL* apiURL, IZVHTTPConnPool* pool, const std::string& token, std::string* dev,
                                std::string* svc, int* chosen) {
  // As with kListTypes, a reply naming a single service still has to arrive as a list, since the
  // loop below reads it through an iterator.
  static const ZVSoapType_s kServiceTypes[] = {{"services", 1}, {NULL, 0}};
  ZVRPCGeneric* rpc = new ZVRPCGeneric(apiURL, NULL, NULL, pool, 0);
  brerror_t rc = rpc->useTypeList(kServiceTypes);
  if (rc == BRERR_NONE) rc = rpc->syncOp("listServices", "valtoken", token.c_str(), (const char*)NULL);
  *chosen = 0;
  // A failed call or a reply without "services" gives no list; the loop then ends at once with
  // chosen 0. In the second case the result is still success.
  IZVIter* list = rc == BRERR_NONE ? rpc->getArgumentIterator("services") : NULL;
  for (;;) {
    if (list == NULL || *chosen) break;
    zvtype_t type = ZVTYPE_IID_IZVMAP;
    IZVMap* entry = NULL;
    brerror_t got = list->getNext(&type, (void**)&entry);
    // BRERR_RANGE is the iterator's end mark, so running out of services is not reported as a
    // failure.
    if (got == BRERR_RANGE) break;
    if (got != BRERR_NONE || entry == NULL) continue;
    // A "services" element holding one "service" map, or a service itself.
    zvtype_t inner = ZVTYPE_IID_IZVMAP;
    // When the wrapper is present, the inner map is a second reference and is released on its own,
    // in addition to entry.
    IZVMap* service = NULL;
    if (entry->getAtKey("service", &inner, (void**)&service) == BRERR_NONE && service != NULL) {
      *chosen = consider(service, dev, svc);
      service->dnref();
    } else {
      *chosen = consider(entry, dev, svc);
    }
    entry->dnref();
  }
  if (list != NULL) list->dnref();
  rpc->dnref();
  return rc;
}

// Signs in, settles the ids and constructs the VFS, in that order because choosing a service needs
// the token. *out is written on success alone. The overloads below end up here.
brerror_t ZVVFSRPC__new(IZVVFS** out, const ZVVFSRPC__credentials_t* cred, IZVVFSRPCSvcInfoCache* cache,
                        IZVMap* rootFile, const char* deviceid, const char* serviceid, IZVVFSRPCAlbumInfo* album,
                        IZVURL* apiURL, IZVURL* filesURL, IZVHTTPConnPool* pool, unsigned clientType) {
  IZVHTTPConnPool* usePool = pool;
  if (usePool != NULL) usePool->upref();
  else usePool = own_pool();
  std::string token;
  brerror_t rc = sign_in(cred, apiURL, usePool, &token);
  // A VFS without a token is never constructed: a sign-in that succeeded but gave no text fails
  // here, before the service list is asked for.
  if (rc == BRERR_NONE && token.empty()) rc = BRERR_BADSTATE;
  const char* dev = deviceid;
  const char* svc = serviceid;
  // These strings hold the texts dev and svc may point to, so they must outlive the constructor
  // call below, which makes its own copies.
  std::string chosenDev, chosenSvc;
  // One missing id is enough to replace both, since a device id and a service id belong together:
  // with deviceid "A" and serviceid NULL, "A" is dropped for the chosen pair. An album suppresses
  // the choice. If no service is online, both ids become NULL and the VFS is still made.
  if (rc == BRERR_NONE && (deviceid == NULL || serviceid == NULL) && album == NULL) {
    int chosen = 0;
    rc = choose_service(apiURL, usePool, token, &chosenDev, &chosenSvc, &chosen);
    dev = chosen ? chosenDev.c_str() : NULL;
    svc = chosen ? chosenSvc.c_str() : NULL;
  }
  if (rc == BRERR_NONE)
    *out = new ZVVFSRPC(cache, rootFile, apiURL, filesURL, usePool, token.c_str(), dev, svc, album, clientType);
  // The new VFS holds its own reference to the pool, so this one goes on success and failure
  // alike. After a failure it ends a pool that was made here.
  usePool->dnref();
  return rc;
}

// Parses both texts and passes on to the URL overload. The two URL references are released on
// every path, as the VFS takes its own; if the second text does not parse, the first URL is still
// released.
brerror_t ZVVFSRPC__new(IZVVFS** out, const ZVVFSRPC__credentials_t* cred, IZVVFSRPCSvcInfoCache* cache,
                        IZVMap* rootFile, const char* deviceid, const char* serviceid, IZVVFSRPCAlbumInfo* album,
                        const char* apiURL, const char* filesURL, IZVHTTPConnPool* pool, unsigned clientType) {
  IZVURL* api = NULL;
  IZVURL* files = NULL;
  brerror_t rc = ZVURL__newFromString(&api, apiURL);
  if (rc == BRERR_NONE) rc = ZVURL__newFromString(&files, filesURL);
  if (rc == BRERR_NONE)
    rc = ZVVFSRPC__new(out, cred, cache, rootFile, deviceid, serviceid, album, api, files, pool, clientType);
  if (api != NULL) api->dnref();
  if (files != NULL) files->dnref();
  return rc;
}

// The URL comes from the preference "apiurl", else "svcurl", else the built-in default. The NULL
// cache and pool passed on make the VFS create its own.
brerror_t ZVVFSRPC__new(IZVVFS** out, const char* valtoken, const char* deviceid, const char* serviceid) {
  char* svcurl = (char*)calloc(1, PREF_URL_SIZE);
  if (svcurl == NULL) return BRERR_NOMEM;
  // A preference set to an empty text counts as absent, just like a failed read, so it falls
  // through to the next source.
  if (ZVProperties__getProperty("apiurl", svcurl, PREF_URL_SIZE) < 0 || svcurl[0] == '\0') {
    svcurl[0] = '\0';
    if (ZVProperties__getProperty("svcurl", svcurl, PREF_URL_SIZE) < 0 || svcurl[0] == '\0')
      snprintf(svcurl, PREF_URL_SIZE, "%s", ZVVFSRPC_DEFAULT_SVCURL);
  }
  IZVURL* api = NULL;
  IZVURL* files = NULL;
  brerror_t rc = BRERR_NONE;
  // Both URLs are derived from the same text; if either cannot be, the answer is BRERR_INVAL
  // whatever the parser's own error was.
  if (ZVURL__apiURLFromSvcURL(svcurl, &api) != BRERR_NONE || ZVURL__filesURLFromSvcURL(svcurl, &files) != BRERR_NONE)
    rc = BRERR_INVAL;
  free(svcurl);
  ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, valtoken, NULL};
  if (rc == BRERR_NONE)
    rc = ZVVFSRPC__new(out, &cred, NULL, NULL, deviceid, serviceid, NULL, api, files, NULL,
                       ZVVFSRPC_CLIENTTYPE_DRIVE);
  if (api != NULL) api->dnref();
  if (files != NULL) files->dnref();
  return rc;
}

// ---- IZVVFSRPC -----------------------------------------------------------------------

const char* ZVVFSRPC::getDeviceID() { return deviceid_; }
const char* ZVVFSRPC::getServiceID() { return serviceid_; }

// Leaves the old reference to the caller instead of dropping it, so that no URL is destroyed while
// the lock is held. The new one gains its reference before it becomes visible in the field.
static void swap_in(IZVURL** field, IZVURL* url, IZVURL** old) {
  if (url != NULL) url->upref();
  *old = *field;
  *field = url;
}

// Compares and replaces the two URLs independently under one lock, so a copy taken of either sees
// the old or the new value whole. Passing NULL clears a field that was set. The answer is
// BRERR_NONE if at least one changed, else BRERR_HANDLED.
brerror_t ZVVFSRPC::updateURLs(IZVURL* apiURL, IZVURL* filesURL) {
  IZVURL* oldApi = NULL;
  IZVURL* oldFiles = NULL;
  int changed = 0;
  brmutex__lock(&urlMutex_);
  if (ZVURL__compare(apiURL_, apiURL) != 0) {
    swap_in(&apiURL_, apiURL, &oldApi);
    changed = 1;
  }
  if (ZVURL__compare(filesURL_, filesURL) != 0) {
    swap_in(&filesURL_, filesURL, &oldFiles);
    changed = 1;
  }
  brmutex__unlock(&urlMutex_);
  // Readers hold their own references, so dropping ours frees nothing in use.
  if (oldApi != NULL) oldApi->dnref();
  if (oldFiles != NULL) oldFiles->dnref();
  return changed ? BRERR_NONE : BRERR_HANDLED;
}

// The reference must be taken inside the lock: between reading the pointer and upref(), updateURLs
// could otherwise drop the last reference. The result may be NULL, and a non-NULL one belongs to
// the caller.
static IZVURL* copy_field(brmutex_s* mutex, IZVURL* const* field) {
  brmutex__lock(mutex);
  IZVURL* url = *field;
  if (url != NULL) url->upref();
  brmutex__unlock(mutex);
  return url;
}

IZVURL* ZVVFSRPC::copyAPIURL() { return copy_field(&urlMutex_, &apiURL_); }
IZVURL* ZVVFSRPC::copyFilesURL() { return copy_field(&urlMutex_, &filesURL_); }

// Wraps a map the caller already has, without a call to the service. The record gets no parent.
brerror_t ZVVFSRPC::getFileByMap(IZVMap* file, IZVMetadataFile** out) {
  const char* id = IZVMap__getStringAtKey(file, "fileid");
  if (id == NULL) {
    *out = NULL;
    return BRERR_INVAL;
  }
  *out = new ZVVFSRPCMetadata(this, id, file, NULL);
  return BRERR_NONE;
}

// Spares a fresh request after a change by setting the parent's time to now in the record at hand;
// nothing is sent to the service. A NULL parent stands for the root.
void ZVVFSRPC::touchModified(IZVMetadataFile* parent) {
  if (parent == NULL) {
    root_->setMTime(now_ms());
    return;
  }
  // Only a service record has an in-memory time to touch.
  IZVVFSRPCMetadata* m = NULL;
  if (parent->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&m) != BRERR_NONE) return;
  // The cast relies on ZVVFSRPCMetadata being the class behind this interface id. A second
  // implementer of the interface would break it.
  static_cast<ZVVFSRPCMetadata*>(m)->setMTime(now_ms());
  m->dnref();
}

// ---- IZVVFS --------------------------------------------------------------------------

const char* ZVVFSRPC::getVFSType() { return "FS"; }
const char* ZVVFSRPC::getVFSID() { return serviceid_; }

// A record from a reply's "file" map; BRERR_NOENT without the map,
// BRERR_INVAL without its "fileid".
BR_MUST_CHECK static brerror_t record_from_reply(ZVVFSRPC* vfs, ZVRPCGeneric* rpc, IZVMetadataFile* parent, const char* what,
                                   IZVMetadataFile** out) {
  // getArgumentMap hands over a reference, so each way out below that has a map releases it. *out
  // is written on success alone.
  IZVMap* file = rpc->getArgumentMap("file");
  if (file == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "%s returned %s\n", what,
            strcmp(what, "MOVEFILE") == 0 ? "no file!" : "error!");
    return BRERR_NOENT;
  }
  const char* id = IZVMap__getStringAtKey(file, "fileid");
  if (id == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "%s returned success but no fileid!\n", what);
    file->dnref();
    return BRERR_INVAL;
  }
  *out = new ZVVFSRPCMetadata(vfs, id, file, parent);
  file->dnref();
  return BRERR_NONE;
}

// Asks for a child by parent and name; the flags and the remaining-path arguments are not used.
// The record goes to ctx->file, which stays untouched on failure.
brerror_t ZVVFSRPC::lookupPath(ZVVFSContext* ctx, unsigned, char*, unsigned) {
  const char* parentId = ctx->parent != NULL ? ctx->parent->getID() : NULL;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "LOOKUP PATH [%s] '%s'\n", or_text(parentId, "0"),
          or_text(ctx->name, "(null)"));
  // No check for NULL is needed, because a read is not subject to the album's refusal.
  ZVRPCGeneric* rpc = ZVVFSRPC__getBestRPC(this, ctx->parent, 0);
  CallArgs args;
  id_args(&args, this, ctx->parent);
  args.add("parentid", or_empty(parentId));
  args.add("filename", ctx->name);
  brerror_t rc = rpc->syncOpN("getFile", args.n, args.a);
  if (rc == BRERR_NONE) {
    IZVMetadataFile* found = NULL;
    rc = record_from_reply(this, rpc, ctx->parent, "GETFILE", &found);
    if (rc == BRERR_NONE) ctx->file = found;
  }
  rpc->dnref();
  return rc;
}

// The root is answered from memory with a new reference; other ids cost a call. The domain
// argument and the flags are ignored.
brerror_t ZVVFSRPC::getFileByID(const char*, const char* fileid, unsigned, IZVMetadataFile** out) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "GET FILE (%s)\n", or_text(fileid, "(null)"));
  // "0" names the root on every service, whatever id its record carries.
  if (fileid != NULL && (strcmp(fileid, "0") == 0 || (root_->getID() != NULL && strcmp(fileid, root_->getID()) == 0))) {
    root_->upref();
    *out = root_;
    return BRERR_NONE;
  }
  // There is no record to take ids from, so the file is looked up on the VFS's own device and
  // service.
  ZVRPCGeneric* rpc = ZVVFSRPC__getBestRPC(this, NULL, 0);
  CallArgs args;
  id_args(&args, this, NULL);
  args.add("fileid", fileid);
  brerror_t rc = rpc->syncOpN("getFile", args.n, args.a);
  if (rc != BRERR_NONE) {
    log_fault(rpc, rc, "getFile");
    int code = rpc->getLastErrorCode();
    // Two faults get an error of their own so that callers can tell them apart; with any other
    // fault the call's error stands.
    if (code == 606) rc = BRERR_NOTAUTH;
    else if (code == 802) rc = ZVVFSRPC_ERR_NOSERVICE;
  } else {
    IZVMap* file = rpc->getArgumentMap("file");
    if (file == NULL) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "GETFILE (%s) returned error!\n", or_text(fileid, "(null)"));
      rc = BRERR_NOENT;
    } else {
      *out = new ZVVFSRPCMetadata(this, fileid, file, NULL);
      file->dnref();
    }
  }
  rpc->dnref();
  return rc;
}

// A value under key unless one is there already (that collision is logged
// and wanted: the earlier value wins).
BR_MUST_CHECK static brerror_t put_unless_set(ZVMap* map, const char* key, const char* value) {
  const brerror_t rc = map->setAtKey(key, value, ZVMAP_SET_NOREPLACE);
  return rc == BRERR_EXISTS ? BRERR_NONE : rc;
}

// The arguments of a createFile with properties: the fixed ones win over a
// property of the same name, a property "ctime" or "mtime" over the current
// time, and "fileid" is never sent.  0, BRERR_FAULT when props' keys
// cannot be read, or BRERR_NOMEM when the map cannot hold one (a file made
// without it would silently lose the property).
BR_MUST_CHECK static brerror_t prop_args(ZVMap* map, IZVMap* props, const char* now) {
  // Precedence comes from order: put_unless_set keeps the first value, so the fixed arguments
  // already in the map beat the properties, and the times added last fill gaps. With a property
  // mtime "5" and no ctime, the call sends mtime "5" and the current time as ctime.
  IZVIter* keys = NULL;
  if (props->iterateKeys(&keys) != BRERR_NONE || keys == NULL) return BRERR_FAULT;
  for (;;) {
    zvtype_t kt = ZVTYPE_STRING;
    const char* key = NULL;
    if (keys->getNext(&kt, (void**)&key) != BRERR_NONE) break;
    if (key == NULL || strcmp(key, "fileid") == 0) continue;
    zvtype_t vt = ZVTYPE_STRING;
    void* value = NULL;
    // Properties that are not texts are skipped, as the arguments are sent as strings.
    if (props->getAtKey(key, &vt, &value) != BRERR_NONE || vt != ZVTYPE_STRING || value == NULL) continue;
    const brerror_t rc = put_unless_set(map, key, (const char*)value);
    if (rc != BRERR_NONE) {
      keys->dnref();
      return rc;
    }
  }
  keys->dnref();
  brerror_t rc = put_unless_set(map, "ctime", now);
  if (rc == BRERR_NONE) rc = put_unless_set(map, "mtime", now);
  return rc;
}

// Merges the fixed arguments and the properties in a map, which settles duplicate names, and then
// flattens it into the argument array the call takes.
static int create_with_props(ZVRPCGeneric* rpc, const CallArgs& fixed, IZVMap* props, const char* now) {
  ZVMap* map = new ZVMap("propcopy", 256, 256, NULL);
  brerror__discard(map->setFlags(ZVMAP_FLAG_ORDERED));  // always 0 on an empty map
  brerror_t rc = BRERR_NONE;
  for (int i = 0; i < fixed.n && rc == BRERR_NONE; i++)
    rc = map->setAtKey(fixed.a[i].name, (const char*)fixed.a[i].value, 0);
  if (rc == BRERR_NONE) rc = prop_args(map, props, now);
  // Names and values are copied here in pairs, name at an even index and its value right after it,
  // so the arguments do not depend on the iterator's texts.
  std::vector<std::string> texts;
  IZVIter* keys = NULL;
  if (rc == BRERR_NONE && (map->iterateKeys(&keys) != BRERR_NONE || keys == NULL)) rc = BRERR_FAULT;
  if (rc == BRERR_NONE) {
    for (;;) {
      zvtype_t kt = ZVTYPE_STRING;
      const char* key = NULL;
      if (keys->getNext(&kt, (void**)&key) != BRERR_NONE) break;
      const char* value = key != NULL ? map->getStringAtKey(key) : NULL;
      if (value == NULL) continue;
      texts.push_back(key);
      texts.push_back(value);
    }
    keys->dnref();
    // Built in a second pass because the pointers go into texts: while that vector still grows,
    // its strings may move and earlier c_str() pointers would dangle.
    std::vector<ZVSoapArg_s> args;
    for (size_t i = 0; i + 1 < texts.size(); i += 2)
      args.push_back({texts[i].c_str(), (void*)texts[i + 1].c_str(), ZVTYPE_STRING});
    rc = rpc->syncOpN("createFile", (int)args.size(), args.data());
  }
  map->dnref();
  return rc;
}

// Creates a file or folder, as type says. *out is set on success alone, and the parent's in-memory
// time moves unless ZVVFS_FLAG_KEEPPARENTMTIME is given.
brerror_t ZVVFSRPC::createObject(const char*, IZVMetadataFile* parent, const char* name, int type, unsigned flags,
                                 IZVMap* props, IZVMetadataFile** out) {
  const char* parentId = parent != NULL ? parent->getID() : NULL;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "CREATE OBJECT [%s][%s] '%s'\n", or_text(parentId, "0"),
          parent != NULL ? or_text(parent->getFileName(), "(null)") : "/", or_text(name, "(null)"));
  ZVRPCGeneric* rpc = ZVVFSRPC__getBestRPC(this, parent, 1);
  // For a write, NULL means the album refused; no request has been sent.
  if (rpc == NULL) return BRERR_NOTAUTH;
  char typeText[16];
  // A signed 64-bit number takes at most 20 characters and the terminator, so 32 bytes hold any
  // time in milliseconds.
  char now[32];
  snprintf(typeText, sizeof typeText, "%d", type);
  snprintf(now, sizeof now, "%lld", (long long)now_ms());
  CallArgs args;
  id_args(&args, this, parent);
  args.add("parentid", or_text(parentId, "0"));
  args.add("filename", name);
  args.add("type", typeText);
  brerror_t rc;
  if (props == NULL) {
    args.add("ctime", now);
    args.add("mtime", now);
    rc = rpc->syncOpN("createFile", args.n, args.a);
  } else {
    rc = create_with_props(rpc, args, props, now);
  }
  if (rc == BRERR_NONE) {
    IZVMetadataFile* made = NULL;
    // A successful call whose reply lacks a usable record still ends as an error: *out stays unset
    // and the parent's time is not moved.
    rc = record_from_reply(this, rpc, parent, "CREATEFILE", &made);
    if (rc == BRERR_NONE) {
      if ((flags & ZVVFS_FLAG_KEEPPARENTMTIME) == 0) touchModified(parent);
      *out = made;
    }
  } else {
    rc = change_error(rpc, rc, "CREATEFILE");
  }
  rpc->dnref();
  return rc;
}

// The record performs the deletion itself; this adds the parent's new time, and just after
// success.
brerror_t ZVVFSRPC::deleteObject(const char*, IZVMetadataFile* parent, IZVMetadataFile* file, unsigned flags) {
  brerror_t rc = file->deleteMetadata(flags);
  if (rc == BRERR_NONE) touchModified(parent);
  return rc;
}

brerror_t ZVVFSRPC::copyObject(const char*, IZVMetadataFile*, IZVMetadataFile*, const char*, unsigned,
                               IZVVFSProgressTracker*, IZVMetadataFile**) {
  return BRERR_UNSUPPORTED;
}

// Covers renaming as well as moving, since parent and name are sent together. The client and ids
// are chosen by the file, not by the new parent.
brerror_t ZVVFSRPC::moveObject(const char*, IZVMetadataFile* file, IZVMetadataFile* newParent, const char* newName,
                               unsigned, IZVVFSProgressTracker*, IZVMetadataFile** out) {
  const char* newParentId = newParent != NULL ? newParent->getID() : NULL;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "MOVE OBJECT [%s] '%s' -> [%s] '%s' : '%s'\n",
          or_text(file->getID(), "(null)"), or_text(file->getFileName(), "(null)"), or_text(newParentId, "0"),
          newParent != NULL ? or_text(newParent->getFileName(), "(null)") : "/", or_text(newName, "(null)"));
  ZVRPCGeneric* rpc = ZVVFSRPC__getBestRPC(this, file, 1);
  if (rpc == NULL) return BRERR_NOTAUTH;
  CallArgs args;
  id_args(&args, this, file);
  args.add("fileid", file->getID());
  args.add("parentid", or_text(newParentId, "0"));
  args.add("filename", newName);
  brerror_t rc = rpc->syncOpN("moveFile", args.n, args.a);
  if (rc == BRERR_NONE) {
    touchModified(newParent);
    // A caller that passes no out skips reading the reply, so for it a reply without a "file" map
    // still counts as success.
    if (out != NULL) {
      IZVMetadataFile* moved = NULL;
      rc = record_from_reply(this, rpc, newParent, "MOVEFILE", &moved);
      if (rc == BRERR_NONE) *out = moved;
    }
  } else {
    rc = change_error(rpc, rc, "MOVEFILE");
  }
  rpc->dnref();
  return rc;
}

brerror_t ZVVFSRPC::openStream(IZVMetadataFile* file, unsigned mode, IZVStream** out) {
  IZVVFSRPCMetadata* m = NULL;
  // The interface is requested purely as a test that the file is a record of this kind. The
  // reference it gives can go at once, as the caller holds file.
  if (file == NULL || file->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&m) != BRERR_NONE) return BRERR_INVAL;
  m->dnref();
  return file->openMetadataFileStream(ZVMETADATAFILESTREAM_PRIMARY, mode, out, NULL, NULL, NULL);
}

brerror_t ZVVFSRPC::statFS(ZVVFSStatFS* out) {
  // Both ids are required before anything is written, so *out is untouched in this case.
  if (deviceid_ == NULL || serviceid_ == NULL) return BRERR_FAULT;
  // Clears the figures first, so that after a failed call they read as zero beside the filled-in
  // type and file system id.
  memset(out, 0, sizeof *out);
  // A service id that is not a UUID text leaves the id zero: the drive only
  // needs it to tell mounts apart.
  if (bruuid_from_string(serviceid_, out->fsid) != BRERR_NONE)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Service id '%s' is not a UUID\n", serviceid_);
  out->fsType[0] = 0x51583A3Au;  // 'QX::'
  out->fsType[1] = 0x52504320u;  // 'RPC '
  ZVRPCGeneric* rpc = ZVVFSRPC__getBestRPC(this, NULL, 0);
  CallArgs args;
  id_args(&args, this, NULL);
  brerror_t rc = rpc->syncOpN("statFS", args.n, args.a);
  if (rc == BRERR_NONE) {
    out->blockSize = rpc->getArgumentUInt32("bsize");
    out->maxNameLength = rpc->getArgumentUInt32("namelen");
    out->totalBlocks = rpc->getArgumentUInt32("blocks");
    out->freeBlocks = rpc->getArgumentUInt32("bfree");
    out->totalFiles = rpc->getArgumentUInt32("files");
    out->freeFiles = rpc->getArgumentUInt32("ffree");
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "STATFS returned error: %d (%s)\n", rc, brerror_tostring(rc));
  }
  rpc->dnref();
  return rc;
}

// ---- listing -------------------------------------------------------------------------

ZVVFSRPCIterator::ZVVFSRPCIterator(ZVVFSRPC* vfs, ZVVFSRPCMetadata* folder, const char* sortcrit)
    : vfs_(vfs),
      folder_(folder),
      rpc_(NULL),
      page_(NULL),
      handed_(0),
      end_(0),
      pageEntries_(0),
      sortcrit_(copy_text(sortcrit)) {
  // The iterator holds the VFS and the folder for its whole life, because later pages need both
  // and the caller may have let go of them.
  vfs_->upref();
  folder_->upref();
}

// Drops the current page and its client before the VFS they were obtained through.
ZVVFSRPCIterator::~ZVVFSRPCIterator() {
  dropPage();
  folder_->dnref();
  vfs_->dnref();
  free(sortcrit_);
}

void* ZVVFSRPCIterator::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVITER ? static_cast<IZVIter*>(this) : NULL;
}

// Releases the page before the client whose reply it came from. Both fields become NULL, so
// repeated calls do nothing, and a NULL page_ is what makes getNext fetch again.
void ZVVFSRPCIterator::dropPage() {
  if (page_ != NULL) page_->dnref();
  page_ = NULL;
  if (rpc_ != NULL) rpc_->dnref();
  rpc_ = NULL;
}

// Requests the page that starts at the number of entries handed out so far. BRERR_NONE means page_
// is set; BRERR_RANGE means the listing has ended, and once end_ is set no further request is
// made.
brerror_t ZVVFSRPCIterator::fetchPage() {
  if (end_) return BRERR_RANGE;
  dropPage();
  rpc_ = ZVVFSRPC__getBestRPC(vfs_, folder_, 0);
  if (rpc_ == NULL) return BRERR_NOTAUTH;
  // Without a transport the call itself fails with BRERR_NOCONN.
  brerror__discard(rpc_->useTypeList(kListTypes));
  char offset[16];
  snprintf(offset, sizeof offset, "%u", handed_);
  char maxcount[16];
  snprintf(maxcount, sizeof maxcount, "%d", ZVVFSRPC_PAGE_SIZE);
  CallArgs args;
  id_args(&args, vfs_, folder_);
  args.add("parentid", folder_->getID());
  if (sortcrit_ != NULL) args.add("sortcrit", sortcrit_);
  args.add("offset", offset);
  args.add("maxcount", maxcount);
  args.add("showhidden", "1");
  args.add("omitcount", "1");
  brerror_t rc = rpc_->syncOpN("listFiles", args.n, args.a);
  // handed_ has not moved and page_ is NULL, so a later getNext repeats the request for the same
  // offset.
  if (rc != BRERR_NONE) return rc;
  const char* count = rpc_->getArgumentByName("count");
  // A count of "0" marks this page as the last one; entries it does hold are still handed out
  // before end_ takes effect.
  if (count != NULL && strcmp(count, "0") == 0) end_ = 1;
  page_ = rpc_->getArgumentIterator("files");
  pageEntries_ = 0;
  if (page_ != NULL) return BRERR_NONE;
  // A reply with no "files" at all is an error, unlike an empty one, so the caller can tell a bad
  // answer from an empty folder.
  if (rpc_->getArgumentByName("files") == NULL) return BRERR_NOENT;
  // An empty "files" element is an empty page, which ends the listing
  // whatever "count" says: asking again at the same offset would never end.
  end_ = 1;
  return BRERR_RANGE;
}

// Returns one entry, fetching pages as needed. For a folder of three files sent in one page, the
// first request uses offset 0 and handed_ reaches 3; the spent page is dropped, and the next
// request at offset 3 brings an empty page, which ends the listing with BRERR_RANGE.
brerror_t ZVVFSRPCIterator::getNext(zvtype_t* type, void** value) {
  IZVMap* entry = NULL;
  for (;;) {
    if (page_ == NULL) {
      brerror_t rc = fetchPage();
      if (rc != BRERR_NONE) return rc;
    }
    zvtype_t entryType = ZVTYPE_IID_IZVMAP;
    brerror_t rc = page_->getNext(&entryType, (void**)&entry);
    if (rc == BRERR_NONE && entry != NULL) break;
    if (rc != BRERR_RANGE) {
      // Not a map: the service still counted it, so the next offset must too.
      if (entry != NULL) entry->dnref();
      entry = NULL;
      pageEntries_++;
      handed_++;
      continue;
    }
    // An exhausted page that brought nothing ends the listing whatever its
    // "count" said: asking again at the same offset would never end.
    if (pageEntries_ == 0) end_ = 1;
    dropPage();
  }
  pageEntries_++;
  // Counted before the entry is examined, so one that fails below is passed over by the next call
  // instead of being met again.
  handed_++;
  brerror_t rc = BRERR_NONE;
  // With either pointer NULL the entry is skipped: it counts towards the offset, but no record is
  // built.
  if (type != NULL && value != NULL) {
    // The value -1 lets the iterator pick the type, and the choice is written back for the caller.
    if (*type == (zvtype_t)-1) *type = ZVTYPE_IID_IZVMETADATAFILE;
    const char* id = IZVMap__getStringAtKey(entry, "fileid");
    if (id == NULL) {
      *value = NULL;
      rc = BRERR_INVAL;
    } else {
      ZVVFSRPCMetadata* rec = new ZVVFSRPCMetadata(vfs_, id, entry, folder_);
      // getifc gives the caller its own reference, so the one from construction is dropped either
      // way; if the type is not supported, that frees the record.
      rc = rec->getifc(*type, value);
      rec->dnref();
    }
  }
  if (entry != NULL) entry->dnref();
  return rc;
}

// Fills up to n slots and returns how many were filled, or the last error when there were none. An
// error after some successes is not returned: the count alone shows the stop. With n at 0 the
// answer is BRERR_RANGE.
int ZVVFSRPCIterator::getManyNext(zvtype_t* types, void** values, int n) {
  int got = 0;
  brerror_t last = BRERR_RANGE;
  for (int i = 0; i < n; i++) {
    // Set anew in each round because getNext overwrites -1 with the type it chose.
    zvtype_t skip = (zvtype_t)-1;
    last = getNext(types != NULL ? &types[i] : &skip, values != NULL ? &values[i] : NULL);
    if (last != BRERR_NONE) break;
    got++;
  }
  return got > 0 ? got : last;
}
