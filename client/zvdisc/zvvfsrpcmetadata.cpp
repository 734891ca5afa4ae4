#include "zvvfsrpcmetadata.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brhttp.h"
#include "brlog.h"
#include "brstr.h"
#include "brunicode.h"
#include "zvmemstream.h"
#include "zvversion.h"

#define LOGDOMAIN "VFSRPC"

enum {
  NAME_MAX_BYTES = 2048,
  USER_AGENT_MAX = 128,
  COOKIE_MAX = 160 + 16,
  TOKEN_VALUE_MAX = 159,
};

static char* copy_text(const char* text) { return text != NULL ? strdup(text) : NULL; }
static const char* or_text(const char* text, const char* other) { return text != NULL ? text : other; }
static const char* or_empty(const char* text) { return text != NULL ? text : ""; }

// ---- clock ------------------------------------------------------------------------

static int64_t system_now(void*) { return brthread__getnowtime(); }

static zvvfsrpc_clock_t g_clock = system_now;
static void* g_clockCtx = NULL;

void ZVVFSRPCMetadata__setClock(zvvfsrpc_clock_t fn, void* ctx) {
  g_clock = fn != NULL ? fn : system_now;
  g_clockCtx = fn != NULL ? ctx : NULL;
}

int64_t ZVVFSRPCMetadata__now() { return g_clock(g_clockCtx); }

// ---- construction ---------------------------------------------------------------------

// A decimal field of the map, or fallback when absent.
static int64_t number_at(IZVMap* map, const char* key, int64_t fallback) {
  const char* text = IZVMap__getStringAtKey(map, key);
  return text != NULL ? brstrtoll(text, NULL, 10) : fallback;
}

static const char* first_text(IZVMap* map, const char* a, const char* b, const char* c) {
  const char* t = IZVMap__getStringAtKey(map, a);
  if (t == NULL) t = IZVMap__getStringAtKey(map, b);
  if (t == NULL && c != NULL) t = IZVMap__getStringAtKey(map, c);
  return t;
}

// The service sends names as the uploader wrote them; the drive compares
// and shows them composed, so one name has one spelling.
static void set_nfc_name(ZVVFSMetadata* rec, const char* name) {
  if (name == NULL) return;
  // Plain ASCII is composed already; a listing brings thousands of such
  // names, and the buffer below is too large for the allocator's fast path.
  const unsigned char* p = (const unsigned char*)name;
  while (*p != 0 && *p < 0x80) p++;
  if (*p == 0) {
    rec->setName(name);
    return;
  }
  char* nfc = (char*)malloc(NAME_MAX_BYTES);
  int n = nfc != NULL ? brunicode_normalizec_utf8(name, (int)strlen(name), nfc, NAME_MAX_BYTES) : -1;
  if (n > 0) {
    nfc[n < NAME_MAX_BYTES ? n : NAME_MAX_BYTES - 1] = '\0';
    rec->setName(nfc);
  } else {
    rec->setName(name);
  }
  free(nfc);
}

static void mark_substream(ZVVFSMetadata* rec, IZVMap* map, const char* key, int slot) {
  const char* v = IZVMap__getStringAtKey(map, key);
  if (v == NULL || v[0] == '\0') return;
  ZVVFSResource* res = new ZVVFSResource(NULL, NULL);
  rec->setResource(slot, res);
  res->dnref();
}

ZVVFSRPCMetadata::ZVVFSRPCMetadata(ZVVFSRPC* vfs, const char* fileid, IZVMap* file, IZVMetadataFile* parent)
    : ZVVFSMetadata(NULL, fileid), streams_(NULL), vfs_(vfs), deviceid_(NULL), serviceid_(NULL), pendingMTime_(-1) {
  BRASSERT_METHOD(brlist__new(&streams_) == BRERR_NONE);  // its users never test for a missing list
  const char* dev = vfs_->getDeviceID();
  const char* svc = vfs_->getServiceID();
  IZVVFSRPCMetadata* p = NULL;
  if (parent != NULL && parent->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)&p) == BRERR_NONE) {
    dev = p->getDeviceID();
    svc = p->getServiceID();
  }
  if (file != NULL) {
    setParent(IZVMap__getStringAtKey(file, "parentid"));
    set_nfc_name(this, first_text(file, "filename", "name", NULL));
    setType((int)number_at(file, "type", 0));
    setSize(number_at(file, "size", -1));
    int64_t now = ZVVFSRPCMetadata__now();
    setCTime(number_at(file, "ctime", now));
    setMTime(number_at(file, "mtime", now));
    setMime(first_text(file, "mimetype", "mime", "mtype"));
    dev = or_text(IZVMap__getStringAtKey(file, "deviceid"), dev);
    svc = or_text(IZVMap__getStringAtKey(file, "serviceid"), svc);
    mark_substream(this, file, "thumbnail", ZVVFSMETADATA_RES_THUMBNAIL);
    mark_substream(this, file, "preview", ZVVFSMETADATA_RES_PREVIEW);
    mark_substream(this, file, "stream", ZVVFSMETADATA_RES_STREAMING);
  }
  deviceid_ = copy_text(dev);
  serviceid_ = copy_text(svc);
  if (p != NULL) p->dnref();  // after the copies: the texts were the parent's
}

ZVVFSRPCMetadata::~ZVVFSRPCMetadata() {
  // Every open stream holds this record, so none is left here.
  if (streams_ != NULL) brlist__destroy(streams_);
  free(deviceid_);
  free(serviceid_);
}

void* ZVVFSRPCMetadata::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVVFSRPCMETADATA) return static_cast<IZVVFSRPCMetadata*>(this);
  if (iid == ZVTYPE_IID_IZVMAP) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ZVVFSRPCMetadata::getifc(ZVTYPE_IID_IZVMAP) newly unsupported!\n");
    return NULL;
  }
  return ZVVFSMetadata::ifcfor(iid);
}

// ---- IZVVFSRPCMetadata ------------------------------------------------------------------

const char* ZVVFSRPCMetadata::getDeviceID() { return deviceid_ != NULL ? deviceid_ : vfs_->getDeviceID(); }
const char* ZVVFSRPCMetadata::getServiceID() { return serviceid_ != NULL ? serviceid_ : vfs_->getServiceID(); }

brerror_t ZVVFSRPCMetadata::updateFromOtherMeta(IZVVFSRPCMetadata* other) {
  // Every IZVVFSRPCMetadata is a record of this class.
  ZVVFSRPCMetadata* o = static_cast<ZVVFSRPCMetadata*>(other);
  setSize(o->getFileSize());
  setCTime(o->getCreationTime());
  setMTime(o->ZVVFSMetadata::getModifiedTime());
  __atomic_store_n(&pendingMTime_, __atomic_load_n(&o->pendingMTime_, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
  return BRERR_NONE;
}

brerror_t ZVVFSRPCMetadata::updatePlaceFromOtherMeta(IZVVFSRPCMetadata* other) {
  ZVVFSRPCMetadata* o = static_cast<ZVVFSRPCMetadata*>(other);
  setName(o->getFileName());
  setParent(o->getParentID());
  return BRERR_NONE;
}

brerror_t ZVVFSRPCMetadata::setStoredTime(int64_t) { return BRERR_NONE; }

// ---- updates ---------------------------------------------------------------------------

// One updateFile of key = value; 0 or the call's failure, the fault code in
// *faultCode (-1 without one).
brerror_t ZVVFSRPCMetadata::updateOne(const char* key, int64_t value, int* faultCode) {
  *faultCode = -1;
  ZVRPCGeneric* rpc = ZVVFSRPC__getBestRPC(vfs_, this, 1);
  if (rpc == NULL) return BRERR_NOTAUTH;
  char text[32];
  snprintf(text, sizeof text, "%lld", (long long)value);
  brerror_t rc = rpc->syncOp("updateFile", "valtoken", or_empty(vfs_->valtoken()), "deviceid",
                             or_empty(getDeviceID()), "serviceid", or_empty(getServiceID()), "fileid",
                             or_empty(getID()), key, text, (const char*)NULL);
  if (rc != BRERR_NONE) *faultCode = rpc->getLastErrorCode();
  rpc->dnref();
  return rc;
}

brerror_t ZVVFSRPCMetadata::setCreationTime(int64_t ms) {
  if (ms == getCreationTime()) return BRERR_NONE;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "SET CTIME [%s][%s][%lld] -> [%lld]\n", or_text(getID(), "(null)"),
          or_text(getFileName(), "(null)"), (long long)getCreationTime(), (long long)ms);
  int fault;
  brerror_t rc = updateOne("ctime", ms, &fault);
  if (rc == BRERR_NONE) setCTime(ms);
  else
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "updateFile(ctime) failed: %d (%s)\n", rc, brerror_tostring(rc));
  return rc;
}

brerror_t ZVVFSRPCMetadata::setFileSize(int64_t size) {
  if (size == getFileSize()) return BRERR_NONE;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "SET FSIZE [%s][%s][%lld] -> [%lld]\n", or_text(getID(), "(null)"),
          or_text(getFileName(), "(null)"), (long long)getFileSize(), (long long)size);
  if (vfs_->albumRefusesWrite()) return BRERR_NOTAUTH;
  // Pending uploads end before the size changes under them.
  brmutex__lock(vfs_->streamMutex());
  // A failed upload is not this call's: the content stream logs it and
  // keeps it for its own close, which answers it to the writer.
  for (brlist__node_s* n = streams_->first; n != NULL; n = n->next)
    brerror__discard(static_cast<IZVSeekableStream*>(n->data)->sync());
  brmutex__unlock(vfs_->streamMutex());
  int fault;
  brerror_t rc = updateOne("fsize", size, &fault);
  if (rc == BRERR_NONE) {
    setSize(size);
  } else if (fault == 817) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "updateFile(fsize) insufficient space / too big! '%lld'\n",
            (long long)size);
    rc = BRERR_NOSPACE;
  } else if (fault == 601) {
    // "Out of range": a size the service cannot hold, whatever its space.
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "updateFile(fsize) out of range: '%lld'\n", (long long)size);
    rc = BRERR_RANGE;
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "updateFile(fsize) failed: %d (%s)\n", rc, brerror_tostring(rc));
  }
  return rc;
}

// A change the drive or the service refuses whatever the moment: a
// read-only album (refused here, BRERR_NOTAUTH), a value the service does
// not take (600, 601) or a file it no longer holds (804).  Any other fault
// (807, the device offline) and a call that got no answer may pass later.
static bool refusedForGood(brerror_t rc, int fault) {
  return rc == BRERR_NOTAUTH || fault == 600 || fault == 601 || fault == 804;
}

// The pending time is set and committed by several handles' threads (a
// close commits while another handle's release does): one word, atomic.
brerror_t ZVVFSRPCMetadata::setModifiedTime(int64_t ms) {
  __atomic_store_n(&pendingMTime_, ms, __ATOMIC_RELAXED);
  return BRERR_NONE;
}

int64_t ZVVFSRPCMetadata::getModifiedTime() {
  const int64_t pending = __atomic_load_n(&pendingMTime_, __ATOMIC_RELAXED);
  return pending != -1 ? pending : ZVVFSMetadata::getModifiedTime();
}

brerror_t ZVVFSRPCMetadata::commitChanges(unsigned flags) {
  // Handles of one file commit from their own threads (a writer's late
  // release, a utimensat, a truncate): each sends the newest pending time,
  // and the service gets them in order.
  std::lock_guard<std::mutex> hold(commitLock_);
  const int64_t stored = ZVVFSMetadata::getModifiedTime();
  const int64_t pending = __atomic_load_n(&pendingMTime_, __ATOMIC_RELAXED);
  if (pending == -1) return BRERR_NONE;
  if (pending == stored && (flags & ZVVFS_FLAG_FORCECOMMIT) == 0) return BRERR_NONE;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "SET MTIME (COMMIT) [%s][%s][%lld] -> [%lld]\n", or_text(getID(), "(null)"),
          or_text(getFileName(), "(null)"), (long long)stored, (long long)pending);
  int fault;
  brerror_t rc = updateOne("mtime", pending, &fault);
  if (rc == BRERR_NONE) {
    setMTime(pending);
  } else if (refusedForGood(rc, fault)) {
    // Sent again it would be refused again, and kept it would be shown as
    // the file's time although the service never took it.  A newer time
    // set meanwhile stays for its own commit.
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "updateFile(mtime) refused: %d (%s) (fault %d (%s)), time dropped\n", rc,
            brerror_tostring(rc), fault, zverrcode_tostring(fault));
    int64_t expected = pending;
    __atomic_compare_exchange_n(&pendingMTime_, &expected, (int64_t)-1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  } else {
    // Not reached or not answered: the next commit sends it again.
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "updateFile(mtime) failed: %d (%s)\n", rc, brerror_tostring(rc));
  }
  return rc;
}

brerror_t ZVVFSRPCMetadata::deleteMetadata(unsigned flags) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "DELETE OBJECT [%s][%s]\n", or_text(getID(), "(null)"),
          or_text(getFileName(), "(null)"));
  ZVRPCGeneric* rpc = ZVVFSRPC__getBestRPC(vfs_, this, 1);
  if (rpc == NULL) return BRERR_NOTAUTH;
  brerror_t rc = rpc->syncOp("removeFile", "valtoken", or_empty(vfs_->valtoken()), "deviceid",
                             or_empty(getDeviceID()), "serviceid", or_empty(getServiceID()), "fileid",
                             or_empty(getID()), "recurse", (flags & ZVVFS_FLAG_RECURSIVE) ? "1" : "0",
                             (const char*)NULL);
  rpc->dnref();
  return rc;
}

brerror_t ZVVFSRPCMetadata::iterateChildren(IZVIter** out, unsigned, const char* sortcrit, const char*, int, int) {
  *out = new ZVVFSRPCIterator(vfs_, this, sortcrit);
  return BRERR_NONE;
}

// ---- firmware check ------------------------------------------------------------------

brerror_t ZVVFSRPCMetadata::doVersionCheckOnce() {
  if (vfs_->firmwareFlag() != -1) return BRERR_NONE;
  vfs_->setFirmwareFlag(0);
  if (vfs_->cache() == NULL || getDeviceID() == NULL || getServiceID() == NULL) return BRERR_NONE;
  IZVMap* service = vfs_->cache()->getServiceInfo(getDeviceID(), getServiceID());
  if (service == NULL) return BRERR_NONE;
  const char* version = service->getStringAtKey("version");
  if (version != NULL && version[0] != '\0') {
    unsigned v[4] = {0, 0, 0, 0};
    brerror__discard(zvversion__parse(version, v));  // always 0; a stray character is logged
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", version, v[0],
            v[1], v[2], v[3]);
    if (v[0] < 3) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  -- Older 2.x or 1.x firmware!\n");
      vfs_->setFirmwareFlag(1);
    } else if (v[0] == 3 && v[1] < 2) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  -- Older 3.x firmware!\n");
    }
  }
  service->dnref();
  return BRERR_NONE;
}

// ---- content streams -------------------------------------------------------------------

// A URL parsed from text (a new reference) or NULL.
static IZVURL* parse_url(const char* text) {
  IZVURL* url = NULL;
  return ZVURL__newFromString(&url, text) == BRERR_NONE ? url : NULL;
}

// The files URL of a service reached at its own API URL: the last path
// segment "api" becomes "files"; NULL when the URL ends otherwise.
static IZVURL* files_from_api(const char* api) {
  size_t len = strlen(api);
  char* text = (char*)malloc(len + 8);
  if (text == NULL) return NULL;
  memcpy(text, api, len + 1);
  if (len > 0 && text[len - 1] == '/') text[--len] = '\0';
  IZVURL* url = NULL;
  if (len >= 4 && strcmp(text + len - 4, "/api") == 0) {
    strcpy(text + len - 3, "files");
    url = parse_url(text);
  }
  free(text);
  return url;
}

IZVURL* ZVVFSRPCMetadata::contentBase() {
  IZVURL* base = NULL;
  if (vfs_->cache() != NULL && getDeviceID() != NULL && getServiceID() != NULL) {
    IZVMap* service = vfs_->cache()->getServiceInfo(getDeviceID(), getServiceID());
    const char* fileurl = IZVMap__getStringAtKey(service, "fileurl");
    const char* apiurl = IZVMap__getStringAtKey(service, "apiurl");
    if (fileurl != NULL && fileurl[0] != '\0') base = parse_url(fileurl);
    else if (apiurl != NULL && apiurl[0] != '\0') base = files_from_api(apiurl);
    if (service != NULL) service->dnref();
  }
  return base != NULL ? base : vfs_->copyFilesURL();
}

static unsigned port_of(IZVURL* url) {
  if (url->getPort() != 0) return url->getPort();
  return strcmp(or_empty(url->getScheme()), "https") == 0 ? 443 : 80;
}

// Appends text as one percent-encoded path segment; 0 or BRERR_NAMETOOLONG.
// The component encoder logs nothing, which matters for the token.
BR_MUST_CHECK static brerror_t append_segment(char* path, size_t size, const char* text) {
  size_t at = strlen(path);
  ZVMemStream* out = new ZVMemStream(ZVSTREAM_WRITE, path + at, (int)(size - at - 1), NULL);
  int n = ZVURL__encodeComponent(or_empty(text), -1, out);
  out->dnref();
  if (n < 0 || at + (size_t)n >= size) {
    path[at] = '\0';
    return BRERR_NAMETOOLONG;
  }
  path[at + (size_t)n] = '\0';
  return BRERR_NONE;
}

BR_MUST_CHECK static brerror_t append_text(char* path, size_t size, const char* text) {
  size_t at = strlen(path);
  size_t n = strlen(text);
  if (at + n >= size) return BRERR_NAMETOOLONG;
  memcpy(path + at, text, n + 1);
  return BRERR_NONE;
}

brerror_t ZVVFSRPCMetadata::buildContentURL(IZVURL** url, char* logText, unsigned logSize, IZVURL* base,
                                            const char* subName, int tokenInPath) {
  const size_t size = ZVVFSRPC_URL_MAX + 1;
  char* path = (char*)calloc(1, size);
  char* tail = (char*)calloc(1, size);
  if (path == NULL || tail == NULL) {
    free(path);
    free(tail);
    return BRERR_NOMEM;
  }
  // The base path is kept decoded; the request line needs it encoded again.
  int n = ZVURL__encodePath(or_empty(base->getPath()), path, (int)size, 0);
  brerror_t rc = n >= 0 && (size_t)n < size ? BRERR_NONE : BRERR_NAMETOOLONG;
  if (rc == BRERR_NONE && (n == 0 || path[n - 1] != '/')) rc = append_text(path, size, "/");
  if (rc == BRERR_NONE) rc = append_segment(tail, size, getDeviceID());
  if (rc == BRERR_NONE) rc = append_text(tail, size, "/");
  if (rc == BRERR_NONE) rc = append_segment(tail, size, getServiceID());
  if (rc == BRERR_NONE) rc = append_text(tail, size, "/");
  if (rc == BRERR_NONE) rc = append_segment(tail, size, getID());
  if (rc == BRERR_NONE && subName != NULL) rc = append_text(tail, size, "/");
  if (rc == BRERR_NONE && subName != NULL) rc = append_text(tail, size, subName);
  // The logged text never carries the token.
  if (rc == BRERR_NONE)
    snprintf(logText, logSize, "%s://%s:%u%s%s", or_empty(base->getScheme()), or_empty(base->getHostname()),
             port_of(base), path, tail);
  if (rc == BRERR_NONE && tokenInPath) {
    rc = append_segment(path, size, vfs_->valtoken());
    if (rc == BRERR_NONE) rc = append_text(path, size, "/");
  }
  if (rc == BRERR_NONE) rc = append_text(path, size, tail);
  if (rc == BRERR_NONE) {
    char portText[8];
    int whole = snprintf(portText, sizeof portText, "%u", port_of(base)) + 4 +
                (int)strlen(or_empty(base->getScheme())) + (int)strlen(or_empty(base->getHostname())) +
                (int)strlen(path);
    if (whole > ZVVFSRPC_URL_MAX) rc = BRERR_NAMETOOLONG;
  }
  if (rc == BRERR_NONE) rc = ZVURL__new(url, base->getScheme(), base->getHostname(), port_of(base), path);
  free(path);
  free(tail);
  return rc;
}

// The name of a sub-stream type; 1 for a type that is the primary content.
static int substream_name(ZVMetadataFileStreamType_e type, const char** name) {
  *name = NULL;
  switch ((int)type) {
    case ZVMETADATAFILESTREAM_THUMBNAIL:
      *name = "tn";
      return 0;
    case ZVMETADATAFILESTREAM_PREVIEW:
      *name = "pv";
      return 0;
    case ZVMETADATAFILESTREAM_STREAMING:
      *name = "st";
      return 0;
    case ZVMETADATAFILESTREAM_NONE:
    case ZVMETADATAFILESTREAM_OTHER3:
    case ZVMETADATAFILESTREAM_OTHER5:
      return -1;
    default:
      return 1;  // 0 and anything outside -1..5
  }
}

static int is_dotted_ipv4(const char* host) {
  struct in_addr a;
  return host != NULL && inet_aton(host, &a) != 0;
}

// The extra headers of a content stream: name, value, ..., NULL.  The texts
// live in the caller's buffers.
struct StreamHeaders {
  const char* list[9];
  char agent[USER_AGENT_MAX];
  char clientType[48];
  char cookie[COOKIE_MAX];
  char length[32];
  int n = 0;
  void add(const char* name, const char* value) {
    list[n++] = name;
    list[n++] = value;
    list[n] = NULL;
  }
};

static void build_headers(StreamHeaders* h, const char* options, unsigned clientType, const char* token,
                          int tokenInPath) {
  h->list[0] = NULL;
  const int import = options != NULL && strstr(options, "purpose=import") != NULL;
  if (import && BRHTTP__getUserAgent(h->agent, sizeof h->agent) > 0 && h->agent[0] != '\0')
    h->add("X-QJUser-Agent", h->agent);
  if (import) {
    snprintf(h->clientType, sizeof h->clientType, "%d; purpose=import", (int)clientType);
    h->add("X-QJClientType", h->clientType);
  }
  if (!tokenInPath) {
    snprintf(h->cookie, sizeof h->cookie, "valtoken=%.*s;", TOKEN_VALUE_MAX, or_empty(token));
    h->add("Cookie", h->cookie);
  }
  const char* fsize = options != NULL ? strstr(options, "fsize=") : NULL;
  if (fsize != NULL) {
    snprintf(h->length, sizeof h->length, "%lld", (long long)brstrtoll(fsize + 6, NULL, 0));
    h->add("Content-Length", h->length);
  }
}

void ZVVFSRPCMetadata::addOpen(IZVSeekableStream* s) {
  brmutex__lock(vfs_->streamMutex());
  const brerror_t rc = brlist__append(streams_, s);
  brmutex__unlock(vfs_->streamMutex());
  // Unlisted, its writes are not pushed out before a commit of this record.
  if (rc != BRERR_NONE)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Can't list an open stream: %d (%s)\n", (int)rc, brerror_tostring(rc));
}

void ZVVFSRPCMetadata::notifyCloseStream(IZVStream* stream) {
  brmutex__lock(vfs_->streamMutex());
  brerror__discard(brlist__remove(streams_, stream));  // BRERR_NOENT when its listing failed (logged)
  brmutex__unlock(vfs_->streamMutex());
}

// Opens the HTTP stream on url; 0 with the seekable stream in *out.
BR_MUST_CHECK static brerror_t open_http(IZVSeekableStream** out, ZVVFSRPC* vfs, IZVURL* url, const char* logPath, unsigned mode,
                           const char** headers) {
  const unsigned streamMode = mode & ~(unsigned)ZVSTREAM_EXCLUSIVE;
  unsigned hints = ZVHTTPSTREAM_HINT_LINEAR;
  if (mode & ZVVFS_OPEN_RETRYWRITES) hints |= ZVHTTPSTREAM_HINT_RETRYWRITES;
  IZVHTTPStream* stream = NULL;
  brerror_t rc = ZVHTTPStream__new(&stream, vfs->pool(), url, streamMode, hints, headers, logPath);
  if (rc != BRERR_NONE) return rc;
  IZVSeekableStream* seekable = NULL;
  rc = stream->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, (void**)&seekable);
  if (rc != BRERR_NONE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Stream not seekable!! 1\n");
    brerror__discard(stream->close());  // never used: nothing was written
  } else {
    *out = seekable;
  }
  stream->dnref();
  return rc;
}

brerror_t ZVVFSRPCMetadata::openMetadataFileStream(ZVMetadataFileStreamType_e type, unsigned mode, IZVStream** out,
                                                   const char*, const char* options, IZVMetadataFileStreamInfo**) {
  if ((mode & ZVSTREAM_WRITE) && vfs_->albumRefusesWrite()) return BRERR_NOTAUTH;
  const char* sub = NULL;
  int kind = substream_name(type, &sub);
  if (kind < 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "  -- ZVVFSRPCMetadata::openMetadataFileStream(%d) not supported!\n",
            (int)type);
    return BRERR_UNSUPPORTED;
  }
  IZVURL* base = contentBase();
  if (base == NULL) return BRERR_UNSUPPORTED;
  if (kind == 0) {
    brerror__discard(doVersionCheckOnce());  // always 0
    if (vfs_->firmwareFlag() == 1) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING,
              "  -- ZVVFSRPCMetadata::openMetadataFileStream(%d) not supported (Service to old for sub-resource "
              "upload)!\n",
              (int)type);
      base->dnref();
      return BRERR_UNSUPPORTED;
    }
  }
  // Older firmware reached by address reads the token from the path only.
  const int flag = vfs_->firmwareFlag();
  const int tokenInPath = (flag == -1 || flag == 1) && is_dotted_ipv4(base->getHostname());
  if (tokenInPath)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  -- Older firmware local(%s) -- no cookie\n",
            or_empty(base->getHostname()));
  char* logText = (char*)malloc(ZVVFSRPC_URL_MAX + 1);
  IZVURL* url = NULL;
  brerror_t rc = logText != NULL ? buildContentURL(&url, logText, ZVVFSRPC_URL_MAX + 1, base, sub, tokenInPath)
                                 : BRERR_NOMEM;
  base->dnref();
  IZVSeekableStream* content = NULL;
  if (rc == BRERR_NONE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "Sending Stream '%s' to %s\n", or_text(sub, "(primary)"), logText);
    StreamHeaders headers;
    build_headers(&headers, options, vfs_->clientType(), vfs_->valtoken(), tokenInPath);
    // The stream logs its URL; with the token in the path it logs the text
    // without it.
    const char* logPath = strstr(logText, "://");
    logPath = logPath != NULL ? strchr(logPath + 3, '/') : NULL;
    rc = open_http(&content, vfs_, url, tokenInPath ? logPath : NULL, mode, headers.list);
  }
  if (url != NULL) url->dnref();
  free(logText);
  if (rc != BRERR_NONE) return rc;
  ZVVFSRPCStream* wrapper = new ZVVFSRPCStream(this, content, mode);
  addOpen(content);
  content->dnref();
  *out = wrapper;
  return BRERR_NONE;
}

// ---- the stream wrapper ------------------------------------------------------------------

ZVVFSRPCStream::ZVVFSRPCStream(ZVVFSRPCMetadata* record, IZVSeekableStream* stream, unsigned mode)
    : position_(0),
      written_(0),
      truncating_((mode & ZVSTREAM_WRITE) != 0 && (mode & ZVSTREAM_TRUNCATE) != 0),
      record_(record),
      stream_(stream) {
  record_->upref();
  stream_->upref();
  broff_t at = stream_->seek(0, ZVSTREAM_SEEK_CUR);
  position_ = at >= 0 ? at : 0;
}

ZVVFSRPCStream::~ZVVFSRPCStream() {
  // After a close this repeats it; without one nobody is left to answer.
  brerror__discard(finish());
  stream_->dnref();
  record_->dnref();
}

void* ZVVFSRPCStream::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVSTREAM) return static_cast<IZVStream*>(this);
  if (iid == ZVTYPE_IID_IZVSEEKABLESTREAM) return static_cast<IZVSeekableStream*>(this);
  if (iid == ZVTYPE_IID_IZVREADABORT) return static_cast<IZVReadAbort*>(this);
  return NULL;
}

void ZVVFSRPCStream::abortRead() {
  IZVReadAbort* inner = NULL;
  if (stream_->getifc(ZVTYPE_IID_IZVREADABORT, (void**)&inner) != BRERR_NONE) return;
  inner->abortRead();
  inner->dnref();
}

void ZVVFSRPCStream::grow() {
  if (position_ > written_) written_ = position_;
  if (position_ > record_->getFileSize()) record_->setSize(position_);
}

// Once the content stream has emptied the file, what was written since the
// open is the whole file: the size never grows back to the old one.
brerror_t ZVVFSRPCStream::truncated(brerror_t flushed) {
  if (flushed != BRERR_NONE || !truncating_) return flushed;
  truncating_ = 0;
  record_->setSize(written_);
  return flushed;
}

brssize_t ZVVFSRPCStream::read(void* buf, brsize_t len) { return stream_->read(buf, len); }
brssize_t ZVVFSRPCStream::pread(void* buf, brsize_t len, broff_t offset) { return stream_->pread(buf, len, offset); }
brerror_t ZVVFSRPCStream::sync() { return truncated(stream_->sync()); }
int64_t ZVVFSRPCStream::sendTo(IZVStream* dst, broff_t len) { return stream_->sendTo(dst, len); }

broff_t ZVVFSRPCStream::seek(broff_t offset, int whence) {
  broff_t at = stream_->seek(offset, whence);
  if (at >= 0) position_ = at;
  return at;
}

brssize_t ZVVFSRPCStream::write(const void* data, brsize_t len) {
  brssize_t r = stream_->write(data, len);
  if (r >= 1) {
    position_ += r;
    grow();
  }
  return r;
}

brssize_t ZVVFSRPCStream::pwrite(const void* data, brsize_t len, broff_t offset) {
  const int64_t size = record_->getFileSize();
  if (size >= 0 && position_ > size) position_ = size;
  brssize_t r = stream_->pwrite(data, len, offset);
  if (r >= 1) {
    if (offset + r > position_) position_ = offset + r;
    grow();
  }
  return r;
}

brerror_t ZVVFSRPCStream::finish() {
  record_->notifyCloseStream(stream_);
  brerror_t closed = truncated(stream_->close());
  brerror_t committed = record_->commitChanges(0);
  // The content's own failure first; a commit that failed after a good
  // close must not read as a finished write either.
  return closed < 0 ? closed : committed;
}

brerror_t ZVVFSRPCStream::close() { return finish(); }
