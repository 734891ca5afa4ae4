#include "qximport.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "brhttp.h"
#include "brlog.h"
#include "brstr.h"
#include "brthread.h"
#include "pfcomputername.h"
#include "qxclienttask.h"
#include "qxsvccache.h"
#include "zvbrhttpreqstrm.h"
#include "zvfile.h"
#include "zvfmtparser.h"
#include "zvhttpconnpool.h"
#include "zvimg.h"
#include "zvimgjpeg.h"
#include "zvmap.h"
#include "zvpktconv.h"
#include "zvrpcgeneric.h"
#include "zvversion.h"
#include "zvxcffmpeg.h"


namespace {

const char kDomain[] = "IMPORT";
// The service refuses longer argument lists.
const int kMaxArgs = 64;
const int kPreviewSide = 1024;
const int kThumbSide = 160;
const int kMovieSide = 480;
const int kJpegQuality = 80;
// The preview is the largest picture that fits the preview square, never
// enlarged: the decoder reduces only as far as the result still covers it
// (a reduction that fits would lose up to half of the side) and the
// resampling step does the rest.
const unsigned kDecodeFlags = ZVIMG_FLAG_KEEPICC;

enum Kind { KIND_IMAGE, KIND_VIDEO, KIND_AUDIO, KIND_OTHER };

Kind kindOf(const char* mime) {
  if (strncmp(mime, "image/", 6) == 0) return KIND_IMAGE;
  if (strncmp(mime, "video/", 6) == 0) return KIND_VIDEO;
  if (strncmp(mime, "audio/", 6) == 0) return KIND_AUDIO;
  return KIND_OTHER;
}

bool canceled(const qximport__args_t* a) { return a->cancel != NULL && a->cancel->load(std::memory_order_relaxed); }

void setProgress(qximport__args_t* a, QXClientTaskProgressState_e s) {
  if (a->progressState) a->progressState->store((int)s, std::memory_order_relaxed);
}

bool has(const qximport__args_t* a, unsigned flag) { return (a->flags & flag) != 0; }

bool older(const qximport__args_t* a) { return has(a, QXIMPORT_FLAG_OLDER_FIRMWARE); }

const char* orZero(const char* id) { return id != NULL && id[0] != '\0' ? id : "0"; }

// The arguments of one call, texts borrowed from the caller.
struct SoapArgs {
  ZVSoapArg_s v[kMaxArgs];
  int n = 0;
  bool add(const char* name, const char* value) {
    if (n >= kMaxArgs) return false;
    v[n].name = name;
    v[n].value = (void*)value;
    v[n].type = ZVTYPE_STRING;
    n++;
    return true;
  }
};

// The text of the argument name of sa, or NULL.
const char* argument(const SoapArgs& sa, const char* name) {
  for (int i = 0; i < sa.n; i++)
    if (strcmp(sa.v[i].name, name) == 0) return (const char*)sa.v[i].value;
  return NULL;
}

// The API URL of the destination: the record's text, else the cache's, else
// the process default (a new reference, or a copy when copyDefault).
IZVURL* destinationURL(const qximport__args_t* a, bool copyDefault) {
  IZVURL* url = NULL;
  if (a->apiurl != NULL && a->apiurl[0] != '\0' && ZVURL__newFromString(&url, a->apiurl) == BRERR_NONE) return url;
  url = qxsvccache__getAPIURL(a->deviceid, a->serviceid);
  if (url != NULL) return url;
  IZVURL* def = g_zvsvcurl__api;
  if (def == NULL) return NULL;
  if (!copyDefault) {
    def->upref();
    return def;
  }
  return ZVURL__copy(&url, def) == BRERR_NONE ? url : NULL;
}

// A failed call's result: the negated fault code, else the local error.
// The service's answer to it goes to answer (when not NULL and it answered).
BR_MUST_CHECK brerror_t callFailure(ZVRPCGeneric* rpc, int rc, QXClientTaskFault* answer = NULL) {
  int code = rpc->getLastErrorCode();
  if (code > 0) {
    char msg[256];
    if (rpc->produceFaultMessage(msg, sizeof msg, NULL) < 0) msg[0] = '\0';
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "   RPC Error Code: %d '%s'\n", code, msg);
    if (answer != NULL) {
      const char* text = rpc->getArgumentByName("errorDescription");
      answer->status = rpc->getOpError() > 0 ? rpc->getOpError() : 500;
      answer->code = code;
      snprintf(answer->text, sizeof answer->text, "%s", text ? text : "");
    }
    return -code;
  }
  // The RPC layer's end of input is the service closing the connection
  // before its answer: the connection was lost.  Passed on as it is, it
  // would read as a file that ended early (changed while it was sent).
  if (rc == BRERR_EOF) rc = BRERR_CONNRESET;
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "   RPC Local Error: %d (%s)\n", rc, brerror_tostring(rc));
  return rc;
}

// One call on a fresh client of url; on success the output map "file"'s
// "fileid" is copied into id (size bytes, "" when absent).
BR_MUST_CHECK brerror_t callForFileId(IZVURL* url, const char* method, const SoapArgs& sa, char* id, size_t size, bool logFailure) {
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = ZVHTTPConnPool__getRPC(url, &rpc);
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOpN(method, sa.n, sa.v);
  if (rc != BRERR_NONE) {
    rc = logFailure ? callFailure(rpc, rc) : (rpc->getLastErrorCode() > 0 ? -rpc->getLastErrorCode() : rc);
  } else if (id != NULL) {
    IZVMap* file = rpc->getArgumentMap("file");
    const char* fid = file ? file->getStringAtKey("fileid") : NULL;
    snprintf(id, size, "%s", fid ? fid : "");
    if (file) file->dnref();
  }
  rpc->dnref();
  return rc;
}

// A folder name from a tag: unsafe characters replaced, and names the
// service or a file system would read as "here" or "up" replaced by "_".
void appendFolder(char* path, size_t size, const char* tag) {
  char safe[256];
  brerror__discard(ZVFile__makeSafeFilename(tag, safe, (int)sizeof safe));  // always 0
  if (safe[0] == '\0' || strcmp(safe, ".") == 0 || strcmp(safe, "..") == 0) strcpy(safe, "_");
  size_t used = strlen(path);
  if (used < size) snprintf(path + used, size - used, "%s/", safe);
}

BR_MUST_CHECK brerror_t uploadSized(qximport__args_t* a, const char* fileid, const char* streamName, IZVStream* content,
                      int64_t size, const char* sourcePath);

// removeFile of fileid on url: 0, the negated fault code or the local error.
BR_MUST_CHECK brerror_t removeFileAt(IZVURL* url, const qximport__args_t* a, const char* fileid) {
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = ZVHTTPConnPool__getRPC(url, &rpc);
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOp("removeFile", "valtoken", a->valtoken, "deviceid", a->deviceid, "serviceid", a->serviceid, "fileid",
                   fileid, (const char*)NULL);
  if (rc != BRERR_NONE) rc = callFailure(rpc, rc);
  rpc->dnref();
  return rc;
}

// getFile of filename in folder parentid on url: 0 and the file's map (a
// new reference, NULL when the reply has none), the negated fault code or
// the local error.
BR_MUST_CHECK brerror_t getNamedAt(IZVURL* url, const qximport__args_t* a, const char* parentid, const char* filename,
                                   IZVMap** out) {
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = ZVHTTPConnPool__getRPC(url, &rpc);
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOp("getFile", "valtoken", a->valtoken, "deviceid", a->deviceid, "serviceid", a->serviceid, "parentid",
                   parentid, "filename", filename ? filename : "", (const char*)NULL);
  if (rc != BRERR_NONE) rc = callFailure(rpc, rc);
  else *out = rpc->getArgumentMap("file");
  rpc->dnref();
  return rc;
}

// The upload of one regular file and what it holds while it runs.
class FileUpload {
 public:
  FileUpload(qximport__args_t* a, const char* path, const ZVFile_stat_s& st) : m_a(a), m_path(path), m_st(st) {}
  ~FileUpload();
  BR_MUST_CHECK brerror_t run();

 private:
  bool selected();
  void checkFirmware();
  void parseMetadata();
  BR_MUST_CHECK brerror_t buildCreateArgs(SoapArgs* sa);
  void olderFirmwareFolder(SoapArgs* sa);
  BR_MUST_CHECK brerror_t ensurePath(char* path, char* idBuffer, size_t idSize);
  BR_MUST_CHECK brerror_t lookUpName(const SoapArgs& sa, IZVMap** out);
  bool sameFile(IZVMap* file) const;
  static bool halfMade(IZVMap* file);
  BR_MUST_CHECK brerror_t checkExisting(const SoapArgs& sa);
  BR_MUST_CHECK brerror_t create(const SoapArgs& sa);
  BR_MUST_CHECK brerror_t nameTaken(SoapArgs* sa);
  BR_MUST_CHECK brerror_t sendContent();
  BR_MUST_CHECK brerror_t sendImage();
  BR_MUST_CHECK brerror_t sendVideo();
  BR_MUST_CHECK brerror_t sendAudio();
  BR_MUST_CHECK brerror_t sendOriginal();
  BR_MUST_CHECK brerror_t sendImageAsJPEG(IZVImg* img, const char* streamName);
  BR_MUST_CHECK brerror_t sendTranscode(const char* mime, int side, int crop, const char* streamName);
  BR_MUST_CHECK brerror_t embeddedThumbnail(int crop);
  void removeCreated(brerror_t why);

  qximport__args_t* m_a;
  const char* m_path;
  ZVFile_stat_s m_st;
  const char* m_mime = NULL;
  Kind m_kind = KIND_OTHER;
  IZVStream* m_file = NULL;
  IZVMap* m_meta = NULL;
  IZVURL* m_url = NULL;
  char* m_name = NULL;
  char m_size[24] = "";
  char m_ctime[24] = "";
  char m_mtime[24] = "";
  char m_origin[64] = "";
  char m_folderId[128] = "";
  char m_fileId[128] = "";
  bool m_overwrite = false;  // the create replaces a file of the name
};

FileUpload::~FileUpload() {
  if (m_url) m_url->dnref();
  if (m_meta) m_meta->dnref();
  free(m_name);
  if (m_file) {
    brerror__discard(m_file->close());  // only read: nothing to lose
    m_file->dnref();
  }
}

bool FileUpload::selected() {
  unsigned media = m_a->flags & (QXCLIENTTASK_FLAG_AUDIO | QXCLIENTTASK_FLAG_IMAGE | QXCLIENTTASK_FLAG_VIDEO);
  if (media == 0) return true;
  switch (m_kind) {
    case KIND_IMAGE: return (media & QXCLIENTTASK_FLAG_IMAGE) != 0;
    case KIND_VIDEO: return (media & QXCLIENTTASK_FLAG_VIDEO) != 0;
    case KIND_AUDIO: return (media & QXCLIENTTASK_FLAG_AUDIO) != 0;
    default: return false;
  }
}

void FileUpload::checkFirmware() {
  IZVStr* version = qxsvccache__getServiceVersion(m_a->deviceid, m_a->serviceid);
  if (version == NULL) return;
  unsigned v[4] = {0, 0, 0, 0};
  const char* text = version->getString();
  brerror__discard(zvversion__parse(text ? text : "", v));  // always 0; a stray character is logged
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", text ? text : "", v[0], v[1],
          v[2], v[3]);
  if (v[0] <= 2) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older 2.x or 1.x firmware!\n");
    m_a->flags |= QXIMPORT_FLAG_OLDER_FIRMWARE;
  } else if (v[0] == 3 && v[1] <= 1) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older 3.x firmware!\n");
    m_a->flags |= QXIMPORT_FLAG_OLDER_FIRMWARE;
  }
  version->dnref();
}

void FileUpload::parseMetadata() {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "        Parsing file: '%s'\n", m_path);
  IZVFormatParser* parser = NULL;
  if (ZVFmtParser__new(m_file, NULL, &parser) != BRERR_NONE) return;
  // A file whose metadata cannot be read goes without it (the parser logs).
  brerror__discard(parser->doFPFinishParse());
  if (parser->getFPResultMap(&m_meta) != BRERR_NONE) m_meta = NULL;
  brerror__discard(parser->releaseStream());  // the parser lets go in every case
  brerror__discard(parser->close());
  parser->dnref();
  m_file->seek(0, ZVSTREAM_SEEK_SET);
}

brerror_t FileUpload::run() {
  setProgress(m_a, QXCLIENTTASK_PROGRESS_PARSING);
  m_mime = ZVFile__mimeForFileName(m_path);
  m_kind = kindOf(m_mime);
  if (!selected()) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "Skipping '%s' file: '%s'\n", m_mime, m_path);
    return BRERR_NONE;
  }
  checkFirmware();
  snprintf(m_size, sizeof m_size, "%lld", (long long)m_st.size);
  snprintf(m_ctime, sizeof m_ctime, "%lld", (long long)(m_st.ctime > 0 ? m_st.ctime : m_st.mtime));
  snprintf(m_mtime, sizeof m_mtime, "%lld", (long long)m_st.mtime);
  // The walk found a regular file, but the name may have become a FIFO
  // since: opening that would stop every task for good.
  brerror_t rc = ZVStream__newRaw(&m_file, m_path, ZVSTREAM_READ | ZVSTREAM_REGULAR);
  if (rc != BRERR_NONE) {
    m_file = NULL;
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to open file for reading: '%s'\n", m_path);
    return rc;
  }
  // The nine characters other systems cannot keep in a name go as '_', as
  // every earlier run sent them: the files already on the service carry
  // those names, and a run again matches them by name.  A control
  // character has no such stand-in and fails the file.
  const char* slash = strrchr(m_path, '/');
  const char* base = slash ? slash + 1 : m_path;
  const size_t nameSize = strlen(base) + 1;
  m_name = (char*)malloc(nameSize);
  if (m_name == NULL) return BRERR_NOMEM;
  brerror__discard(ZVFile__makeSafeFilename(base, m_name, (int)nameSize));  // always 0
  rc = qximport__checkName(m_name);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "File name %s, not sent: '%s'\n",
            rc == BRERR_NOTTEXT ? "is not valid UTF-8" : "holds a control character", m_path);
    return rc;
  }
  parseMetadata();
  m_url = destinationURL(m_a, false);
  if (m_url == NULL) return BRERR_NOCONN;

  SoapArgs* sa = new SoapArgs;
  rc = buildCreateArgs(sa);
  if (rc == BRERR_NONE && has(m_a, QXCLIENTTASK_FLAG_CHECK_EXISTING)) rc = checkExisting(*sa);
  if (rc == -ZVERRCODE_NO_SUCH_SERVICE || rc == -ZVERRCODE_NOT_AUTHORIZED || rc == BRERR_SKIPPED) {
    delete sa;
    return rc;
  }
  if (m_a->replace || m_overwrite) sa->add("overwrite", "1");
  if (m_a->creating != NULL) m_a->creating(m_a->context, orZero(argument(*sa, "parentid")), m_name);
  rc = create(*sa);
  if (rc == -ZVERRCODE_FILE_EXISTS) rc = nameTaken(sa);
  delete sa;
  if (rc != BRERR_NONE) return rc;
  rc = sendContent();
  if (rc != BRERR_NONE) removeCreated(rc);
  return rc;
}

brerror_t FileUpload::buildCreateArgs(SoapArgs* sa) {
  sa->add("valtoken", m_a->valtoken);
  sa->add("deviceid", m_a->deviceid);
  sa->add("serviceid", m_a->serviceid);
  if (has(m_a, QXCLIENTTASK_FLAG_FOLDERS) && m_a->parentid != NULL && m_a->parentid[0] != '\0') {
    sa->add("parentid", m_a->parentid);
  } else if (older(m_a)) {
    olderFirmwareFolder(sa);
  }
  sa->add("filename", m_name);
  if (pfcomputername__get(m_origin, sizeof m_origin) != BRERR_NONE || !qximport__isText(m_origin)) m_origin[0] = '\0';
  sa->add("origin", m_origin);
  sa->add("type", "0");
  if (has(m_a, QXCLIENTTASK_FLAG_ORIGINALS) || (m_kind != KIND_IMAGE && m_kind != KIND_VIDEO)) sa->add("size", m_size);
  sa->add("mtime", m_mtime);
  sa->add("mimetype", m_mime);
  if (m_kind == KIND_VIDEO) sa->add("streamtype", "full");
  if (m_meta == NULL) return BRERR_NONE;
  IZVIter* keys = NULL;
  if (m_meta->iterateKeys(&keys) == BRERR_NONE) {
    zvtype_t type = ZVTYPE_STRING;
    const char* key = NULL;
    while (keys->getNext(&type, (void**)&key) == BRERR_NONE) {
      const char* value = m_meta->getStringAtKey(key);
      if (value == NULL) continue;  // pictures and other objects are not arguments
      if (!qximport__isText(value) || !qximport__isText(key)) {
        // A tag in another encoding would make the whole request ill-formed.
        __brlog(kDomain, BRLOG_SEVERITY_WARNING, "          NOT-TEXT tag '%s' left out\n", key);
        continue;
      }
      if (!sa->add(key, value)) __brlog(kDomain, BRLOG_SEVERITY_WARNING, "          TOO-MANY '%s' -> '%s'\n", key, value);
      type = ZVTYPE_STRING;
    }
    keys->dnref();
  }
  if (sa->n < kMaxArgs && m_meta->getAtKey("ctime", NULL, NULL) != BRERR_NONE) sa->add("ctime", m_ctime);
  if (sa->n < kMaxArgs && m_meta->getAtKey("origtime", NULL, NULL) != BRERR_NONE) sa->add("origtime", m_ctime);
  return BRERR_NONE;
}

void FileUpload::olderFirmwareFolder(SoapArgs* sa) {
  char* rel = (char*)calloc(1, 256);
  if (rel == NULL) return;
  if (m_kind == KIND_AUDIO) {
    strcpy(rel, "Music/");
    const char* artist = m_meta ? m_meta->getStringAtKey("albumArtist") : NULL;
    if (artist == NULL && m_meta) artist = m_meta->getStringAtKey("artist");
    if (artist) appendFolder(rel, 256, artist);
    const char* album = m_meta ? m_meta->getStringAtKey("album") : NULL;
    if (album) appendFolder(rel, 256, album);
  } else {
    strcpy(rel, m_kind == KIND_VIDEO ? "Videos/" : m_kind == KIND_IMAGE ? "Photos/" : "Documents/");
    if (m_meta != NULL) {
      static const char* const kDateKeys[] = {"EXIF-DateTimeOriginal", "origtime", "ctime", "mtime"};
      long long when = 0;
      for (const char* key : kDateKeys) {
        const char* text = m_meta->getStringAtKey(key);
        if (text && (when = (long long)brstrtoull(text, NULL, 10)) != 0) break;
      }
      if (when == 0) when = brthread__getnowtime();
      if (when > 0) {
        time_t secs = (time_t)(when / 1000);
        struct tm tm;
        gmtime_r(&secs, &tm);
        size_t used = strlen(rel);
        snprintf(rel + used, 256 - used, "%04d/%02d/", tm.tm_year + 1900, tm.tm_mon + 1);
      }
    }
  }
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- creating path ('%s')\n", rel);
  size_t len = strlen(rel);
  if (len > 0 && rel[len - 1] == '/') rel[len - 1] = '\0';
  SoapArgs* q = new SoapArgs;
  q->add("valtoken", m_a->valtoken);
  q->add("deviceid", m_a->deviceid);
  q->add("serviceid", m_a->serviceid);
  q->add("parentid", orZero(m_a->parentid));
  q->add("filename", rel);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- getFile(%s, '%s')\n", orZero(m_a->parentid), rel);
  if (callForFileId(m_url, "getFile", *q, m_folderId, sizeof m_folderId, false) != BRERR_NONE || !m_folderId[0]) {
    m_folderId[0] = '\0';
    const brerror_t made = ensurePath(rel, m_folderId, sizeof m_folderId);
    if (made != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "  -- Older firmware -- can't create path '%s': %d (%s)\n", rel,
              (int)made, brerror_tostring(made));
  }
  delete q;
  free(rel);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- created parent id ('%s')\n", m_folderId);
  sa->add("parentid", m_folderId);
}

// Finds or creates each component of path in turn below the record's
// parent; idBuffer ends with the id of the last one.
brerror_t FileUpload::ensurePath(char* path, char* idBuffer, size_t idSize) {
  std::string parent = orZero(m_a->parentid);
  char* part = path;
  while (part != NULL && *part != '\0') {
    char* slash = strchr(part, '/');
    if (slash) *slash = '\0';
    SoapArgs q;
    q.add("valtoken", m_a->valtoken);
    q.add("deviceid", m_a->deviceid);
    q.add("serviceid", m_a->serviceid);
    q.add("parentid", parent.c_str());
    q.add("filename", part);
    q.add("type", "1");
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- getFile(%s, '%s')\n", parent.c_str(), part);
    brerror_t rc = callForFileId(m_url, "getFile", q, idBuffer, idSize, false);
    if (rc != BRERR_NONE) {
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- createDirectory(%s, '%s')\n", parent.c_str(), part);
      rc = callForFileId(m_url, "createFile", q, idBuffer, idSize, true);
    }
    if (slash) *slash = '/';
    if (rc != BRERR_NONE) return rc;
    parent = idBuffer;
    part = slash ? slash + 1 : NULL;
  }
  return BRERR_NONE;
}

// getFile of the name the create asks for: 0 and the file's map (a new
// reference, NULL when the reply has none), or the call's failure.
brerror_t FileUpload::lookUpName(const SoapArgs& sa, IZVMap** out) {
  return getNamedAt(m_url, m_a, orZero(argument(sa, "parentid")), argument(sa, "filename"), out);
}

// Whether the service file is a file whose content never arrived (an
// upload cut off by a crash or an outage): nobody's file yet, whatever its
// name, size and time, so an upload of the name may replace it.
bool FileUpload::halfMade(IZVMap* file) {
  const char* type = file->getStringAtKey("type");
  const char* complete = file->getStringAtKey("complete");
  return complete != NULL && strcmp(complete, "0") == 0 && (type == NULL || strcmp(type, "0") == 0);
}

bool FileUpload::sameFile(IZVMap* file) const {
  const char* mtime = file->getStringAtKey("mtime");
  const char* size = file->getStringAtKey("size");
  const char* complete = file->getStringAtKey("complete");
  return mtime && size && complete && strcmp(complete, "1") == 0 && brstrtoll(mtime, NULL, 10) == m_st.mtime &&
         brstrtoll(size, NULL, 10) == m_st.size;
}

brerror_t FileUpload::checkExisting(const SoapArgs& sa) {
  IZVMap* file = NULL;
  brerror_t rc = lookUpName(sa, &file);
  if (rc != BRERR_NONE || file == NULL) return rc;
  const char* fid = file->getStringAtKey("fileid");
  if (fid && sameFile(file)) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, "Exact match: '%s' --> %s (%llub, %llu)\n", m_path, fid,
            (unsigned long long)m_st.size, (unsigned long long)m_st.mtime);
    rc = BRERR_SKIPPED;
  } else if (fid && halfMade(file)) {
    // An upload of the name cut off: the new one takes its place.
    m_overwrite = true;
  }
  file->dnref();
  return rc;
}

brerror_t FileUpload::create(const SoapArgs& sa) {
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = ZVHTTPConnPool__getRPC(m_url, &rpc);
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOpN("createFile", sa.n, sa.v);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to create file via RPC: '%s'\n", m_path);
    rc = callFailure(rpc, rc, &m_a->fault);
    if (rc == -ZVERRCODE_INVALID_NAME) rc = BRERR_NAMEREFUSED;
  } else {
    IZVMap* file = rpc->getArgumentMap("file");
    const char* fid = file ? file->getStringAtKey("fileid") : NULL;
    if (file == NULL) rc = BRERR_NOENT;
    else if (fid == NULL) rc = BRERR_NOENT;
    else snprintf(m_fileId, sizeof m_fileId, "%s", fid);
    if (file) file->dnref();
  }
  rpc->dnref();
  return rc;
}

// The create met a file of the name (808).  This very file, whole (an
// earlier run sent it, or the same import runs again) is what was asked
// for: BRERR_SKIPPED.  A half-made file of the name (an earlier upload cut
// off) is replaced by this upload, whatever the task's flags.  Any other
// file of the name stays as it is and the create's -ZVERRCODE_FILE_EXISTS
// stands.
brerror_t FileUpload::nameTaken(SoapArgs* sa) {
  IZVMap* file = NULL;
  if (lookUpName(*sa, &file) != BRERR_NONE || file == NULL) return -ZVERRCODE_FILE_EXISTS;
  const bool same = sameFile(file);
  const bool half = halfMade(file);
  file->dnref();
  if (same) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "Already there: '%s' (%llub, %llu)\n", m_path, (unsigned long long)m_st.size,
            (unsigned long long)m_st.mtime);
    return BRERR_SKIPPED;
  }
  if (!half || m_a->replace || m_overwrite) return -ZVERRCODE_FILE_EXISTS;
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "Replacing a half-made file of the name: '%s'\n", m_path);
  m_overwrite = true;
  if (!sa->add("overwrite", "1")) return -ZVERRCODE_FILE_EXISTS;
  return create(*sa);
}

void FileUpload::removeCreated(brerror_t why) {
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to send some data to file %s (%d (%s)), deleting it...\n", m_fileId,
          why, brerror_tostring(why));
  brerror_t rc = removeFileAt(m_url, m_a, m_fileId);
  if (rc == BRERR_NONE || rc == -ZVERRCODE_NO_SUCH_FILE) return;
  // Left as it is, the file would stand on the service at its declared
  // size with nothing in it: the caller keeps its id to remove it later.
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to delete half-made file %s (%d (%s)), leaving it to the task\n",
          m_fileId, rc, brerror_tostring(rc));
  snprintf(m_a->leftover, sizeof m_a->leftover, "%s", m_fileId);
}

brerror_t FileUpload::sendContent() {
  switch (m_kind) {
    case KIND_IMAGE: return sendImage();
    case KIND_VIDEO: return sendVideo();
    case KIND_AUDIO: return sendAudio();
    default: setProgress(m_a, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL); return sendOriginal();
  }
}

// The original goes with the size taken when the file was first looked at,
// the size createFile declared: a file still being written (a camera
// import, a download) is sent as it was then, not chased to its end.
// The parsers read ahead; putStream rewinds every sized content before its
// first byte and refuses one that will not go back.
brerror_t FileUpload::sendOriginal() {
  setProgress(m_a, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
  brerror_t rc = uploadSized(m_a, m_fileId, NULL, m_file, m_st.size, m_path);
  int64_t now = m_file->seek(0, ZVSTREAM_SEEK_END);
  if (rc == BRERR_NONE && now > m_st.size) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING,
            "   -- Source grew while sending '%s': sent the %lld bytes of its start (now %lld)\n", m_path,
            (long long)m_st.size, (long long)now);
  }
  return rc;
}

// Encodes img as a quality-80 JPEG into a temporary file and sends it.
brerror_t FileUpload::sendImageAsJPEG(IZVImg* img, const char* streamName) {
  IZVStream* tmp = NULL;
  brerror_t rc = ZVStream__newTempStream(&tmp, 3, NULL, 0);
  if (rc != BRERR_NONE) return rc;
  rc = ZVImg__encodeToStreamJPEG(img, tmp, kJpegQuality);
  if (rc == BRERR_NONE) {
    tmp->seek(0, ZVSTREAM_SEEK_SET);
    setProgress(m_a, QXCLIENTTASK_PROGRESS_SENDING_TRANSCODE);
    rc = qximport__uploadstream(m_a, m_fileId, streamName, tmp);
  }
  brerror__discard(tmp->close());  // a temporary file, removed at close
  tmp->dnref();
  return rc;
}

brerror_t FileUpload::sendImage() {
  const bool originals = has(m_a, QXCLIENTTASK_FLAG_ORIGINALS);
  if (older(m_a) && originals) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- skipping transcode...\n");
    return sendOriginal();
  }
  setProgress(m_a, QXCLIENTTASK_PROGRESS_TRANSCODING);
  IZVImg* img = NULL;
  brerror_t rc = ZVImg__newFromStreamScaled(&img, m_file, kPreviewSide, kPreviewSide, kDecodeFlags);
  if (rc != BRERR_NONE) return originals ? sendOriginal() : rc;
  rc = sendImageAsJPEG(img, originals ? "pv" : NULL);
  if (rc == BRERR_NONE && older(m_a)) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- skipping thumbnail...\n");
  } else if (rc == BRERR_NONE) {
    setProgress(m_a, QXCLIENTTASK_PROGRESS_TRANSCODING);
    IZVImg* tn = NULL;
    rc = ZVImg__copyScaled(&tn, img, kThumbSide, kThumbSide, ZVIMG_FLAG_CROP);
    if (rc == BRERR_NONE) {
      rc = sendImageAsJPEG(tn, "tn");
      tn->dnref();
    }
  }
  img->dnref();
  if (rc == BRERR_NONE && originals) rc = sendOriginal();
  return rc;
}

// Runs ffmpeg over the file into a temporary file and sends it.  Returns
// 1 when the rendition could not be made (the caller decides whether that
// fails the file), else the send's result.
brerror_t FileUpload::sendTranscode(const char* mime, int side, int crop, const char* streamName) {
  ZVXCodeFFMPEGParams_s params;
  memset(&params, 0, sizeof params);
  params.destMime = mime;
  params.width = side;
  params.height = side;
  params.crop = crop;
  params.quality = "medium";
  params.srcPath = m_path;
  m_file->seek(0, ZVSTREAM_SEEK_SET);
  IZVTranscode* xc = NULL;
  setProgress(m_a, QXCLIENTTASK_PROGRESS_TRANSCODING);
  if (zvtranscode__osCreateTranscodeFFMPEG(&xc, &params, m_file) != BRERR_NONE) return 1;
  IZVStream* tmp = NULL;
  brerror_t rc = 1;
  if (ZVStream__newTempStream(&tmp, 3, NULL, 0) == BRERR_NONE) {
    QXIXCodeEvtSink sink(m_a->cancel);
    brerror_t made = xc->doTranscode(&sink, tmp);
    if (made == BRERR_NONE) {
      tmp->seek(0, ZVSTREAM_SEEK_SET);
      setProgress(m_a, QXCLIENTTASK_PROGRESS_SENDING_TRANSCODE);
      rc = qximport__uploadstream(m_a, m_fileId, streamName, tmp);
    } else {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to make the %s rendition of '%s': %d (%s)\n", mime, m_path, made,
              brerror_tostring(made));
      rc = canceled(m_a) ? BRERR_CANCELED : 1;
    }
    brerror__discard(tmp->close());  // a temporary file, removed at close
    tmp->dnref();
  }
  brerror__discard(xc->close());  // the rendition is sent or failed already
  xc->dnref();
  return rc;
}

brerror_t FileUpload::sendVideo() {
  const bool originals = has(m_a, QXCLIENTTASK_FLAG_ORIGINALS);
  if (older(m_a) && originals) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- skipping transcode...\n");
    return sendOriginal();
  }
  brerror_t rc = BRERR_NONE;
  if (older(m_a)) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware -- skipping thumbnail...\n");
  } else if (embeddedThumbnail(0) != BRERR_NONE) {
    rc = sendTranscode("image/jpeg", kThumbSide, 1, "tn");
    if (rc == 1) rc = originals ? BRERR_NONE : BRERR_IO;
  }
  if (rc == BRERR_NONE) {
    rc = sendTranscode("video/mp4", kMovieSide, 0, originals ? "st" : NULL);
    if (rc == 1) rc = originals ? BRERR_NONE : BRERR_IO;
  }
  if (rc == BRERR_NONE && originals) rc = sendOriginal();
  return rc;
}

brerror_t FileUpload::sendAudio() {
  setProgress(m_a, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
  brerror__discard(embeddedThumbnail(1));  // a song without a picture still goes
  return sendOriginal();
}

// The picture the file carries (a cover, a poster) as "pv" and "tn".  The
// lookup's error when there is none; otherwise 0, whatever failed.
brerror_t FileUpload::embeddedThumbnail(int crop) {
  if (m_meta == NULL) return BRERR_NOENT;
  zvtype_t type = ZVTYPE_IID_IZVSTREAM;
  IZVStream* pic = NULL;
  brerror_t rc = m_meta->getAtKey(ZVFMT_KEY_TN, &type, (void**)&pic);
  if (rc != BRERR_NONE) return rc;
  pic->seek(0, ZVSTREAM_SEEK_SET);
  IZVImg* img = NULL;
  rc = ZVImg__newFromStreamScaled(&img, pic, kPreviewSide, kPreviewSide, kDecodeFlags);
  if (rc == BRERR_NONE) {
    rc = sendImageAsJPEG(img, "pv");
    IZVImg* tn = NULL;
    if (rc == BRERR_NONE) rc = ZVImg__copyScaled(&tn, img, kThumbSide, kThumbSide, crop ? ZVIMG_FLAG_CROP : 0);
    if (rc == BRERR_NONE) {
      rc = sendImageAsJPEG(tn, "tn");
      tn->dnref();
    }
    img->dnref();
  }
  pic->dnref();
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to import embedded thumbnail, ignoring: %d (%s)\n", rc,
            brerror_tostring(rc));
  return BRERR_NONE;
}

// ---- one stream -------------------------------------------------------------------

int sendProgress(ZVStreamSendToInfo_s* info) {
  qximport__args_t* a = (qximport__args_t*)info->context;
  if (a->bytesSent) a->bytesSent->store(info->written, std::memory_order_relaxed);
  return canceled(a) ? BRERR_CANCELED : 0;
}

// The files path for the stream: the API path with "/api" made "/files"
// and cut there.  logPath gets the same with the token masked.
void filesPath(const qximport__args_t* a, IZVURL* url, const char* fileid, const char* streamName, bool cookie,
               char* path, char* logPath, size_t size) {
  const char* apiPath = url->getPath() ? url->getPath() : "";
  const char* api = strstr(apiPath, "/api");
  int keep = api ? (int)(api - apiPath) : (int)strlen(apiPath);
  if (streamName != NULL) {
    snprintf(path, size, "%.*s%s/%s/%s/%s/%s", keep, apiPath, api ? "/files" : "", a->deviceid, a->serviceid, fileid,
             streamName);
    memmove(logPath, path, strlen(path) + 1);
  } else if (cookie) {
    snprintf(path, size, "%.*s%s/%s/%s/%s", keep, apiPath, api ? "/files" : "", a->deviceid, a->serviceid, fileid);
    memmove(logPath, path, strlen(path) + 1);
  } else {
    snprintf(path, size, "%.*s%s/%s/%s/%s/%s", keep, apiPath, api ? "/files" : "", a->valtoken, a->deviceid,
             a->serviceid, fileid);
    snprintf(logPath, size, "%.*s%s/%s/%s/%s/%s", keep, apiPath, api ? "/files" : "", "********", a->deviceid,
             a->serviceid, fileid);
  }
}

// The result of a send that stopped before the declared length.
// What a refused PUT means to the task: a full store is out of space (and
// meets the task's out-of-space policy), a refused token is not authorised;
// what the status does not say stays a fault.
struct RefusedPut {
  int status;
  brerror_t rc;
};
const RefusedPut kRefusedPuts[] = {
    {401, BRERR_NOTAUTH},
    {403, BRERR_NOTAUTH},
    {404, -ZVERRCODE_NO_SUCH_FILE},
    {507, BRERR_NOSPACE},
};

brerror_t refusedPutResult(int status) {
  for (const RefusedPut& r : kRefusedPuts)
    if (r.status == status) return r.rc;
  return BRERR_FAULT;
}

// Whether a write's error says the peer closed the connection.
bool connectionLost(brerror_t failure) {
  return failure == BRERR_NOCONN || failure == BRERR_CONNRESET || failure == BRERR_CONNABORTED || failure == BRERR_EOF;
}

// failure is the error of the write that stopped the send (0: none known).
// A service that closed the connection is no silent one: waiting for it
// again would not help, and "timed out" would send the user looking for a
// slow network.
BR_MUST_CHECK brerror_t shortSend(qximport__args_t* a, int64_t sent, int64_t length, brerror_t failure) {
  int64_t free = qxsvccache__getFreeSpace(a->deviceid, a->serviceid);
  __brlog(kDomain, BRLOG_SEVERITY_WARNING,
          "   -- Short send - we may have timed out or run out of space: [%lld/%lld - %lld free] %d (%s)\n",
          (long long)sent, (long long)length, (long long)free, (int)failure, brerror_tostring(failure));
  if (canceled(a)) return BRERR_CANCELED;
  if (free >= 0 && length - (sent > 0 ? sent : 0) > free) return BRERR_NOSPACE;
  if (connectionLost(failure)) return BRERR_CONNRESET;
  return free < 0 ? BRERR_IO : BRERR_TIMEDOUT;
}

// The result of a sized send whose source ended early: the file shrank
// (or was replaced) after its size was taken, which no retry of the
// transfer mends.
BR_MUST_CHECK brerror_t sourceChanged(const char* sourcePath, int64_t sent, int64_t length) {
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- Source changed while sending '%s': it ended at %lld of %lld bytes\n",
          sourcePath, (long long)sent, (long long)length);
  return BRERR_EOF;
}

// Whether content now ends before length: it changed after its size was
// taken.  The position is left at the end.
bool endsBefore(IZVStream* content, int64_t length) {
  int64_t now = content->seek(0, ZVSTREAM_SEEK_END);
  return now >= 0 && now < length;
}

// BRERR_NOSPACE when the service's free space (refreshed once when unknown or too
// small) is below length.
BR_MUST_CHECK brerror_t checkFreeSpace(qximport__args_t* a, int64_t length) {
  int64_t free = qxsvccache__getFreeSpace(a->deviceid, a->serviceid);
  if (free < 0 || free < length) {
    brerror__discard(qxsvccache__forceUpdate(a->deviceid, a->serviceid));  // always 0; failures logged
    free = qxsvccache__getFreeSpace(a->deviceid, a->serviceid);
  }
  if (free >= 0 && free < length) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "   -- BAIL -- Insufficient free space: %lld < %lld\n", (long long)free,
            (long long)length);
    return BRERR_NOSPACE;
  }
  return BRERR_NONE;
}

// A header line fails only for a Content-Length that is not a number;
// none of these is one.
void addHeader(BRHTTPRequest_s* req, const char* name, const char* value) {
  brerror__discard(BRHTTPRequest__addRequestHeader(req, name, value));
}

void addHeaders(BRHTTPRequest_s* req, const qximport__args_t* a, bool cookieMode, const char* cookie) {
  if (cookieMode) {
    addHeader(req, "Cookie", cookie);
    addHeader(req, "X-QXVALTOKEN", a->valtoken);
  }
  char agent[256];
  BRHTTP__getUserAgent(agent, sizeof agent);
  if (agent[0] != '\0') addHeader(req, "X-QJUser-Agent", agent);
  char clientType[64];
  snprintf(clientType, sizeof clientType, "%d; purpose=import", QXIMPORT_CLIENT_TYPE);
  addHeader(req, "X-QJClientType", clientType);
}

// Reads the reply with the long wait the service may need to store a big
// file.  The status (its reason phrase in reason), or a negative transport
// error.
int awaitReply(BRHTTPConnection_s* conn, BRHTTPRequest_s* req, char* reason, size_t size) {
  unsigned ct = 0, rt = 0, wt = 0;
  // Both always 0.
  brerror__discard(BRHTTPConnection__getTimeouts(conn, &ct, &rt, &wt));
  brerror__discard(BRHTTPConnection__setTimeouts(conn, ct, QXIMPORT_REPLY_WAIT_MS, wt));
  reason[0] = '\0';
  int status = BRHTTPRequest__receiveResponseHeader(req, NULL, 0, reason, (unsigned)size);
  brerror__discard(BRHTTPConnection__setTimeouts(conn, ct, rt, wt));  // always 0, as above
  __brlog(kDomain, status >= 200 && status <= 299 ? BRLOG_SEVERITY_INFO : BRLOG_SEVERITY_WARNING,
          "   -- Stream Response: %d %s\n", status, reason);
  return status;
}

// The PUT on a connection; clean says whether its request ended cleanly,
// so the connection may go back to the pool.  size >= 0 is the length to
// send (the content may hold more); else the content's own length, or
// chunked when it cannot seek.  sourcePath names a sized source in logs.
BR_MUST_CHECK brerror_t putStream(qximport__args_t* a, BRHTTPConnection_s* conn, const char* path, bool cookieMode,
                    IZVStream* content, int64_t size, const char* sourcePath, bool* clean) {
  *clean = false;
  BRHTTPRequest_s* req = NULL;
  brerror_t rc = BRHTTPConnection__newRequest(conn, &req, "PUT", path, "HTTP/1.1");
  if (rc != BRERR_NONE) return rc;
  int64_t length = size >= 0 ? size : content->seek(0, ZVSTREAM_SEEK_END);
  if (length >= 0) {
    rc = checkFreeSpace(a, length);
    if (rc != BRERR_NONE) {
      BRHTTPRequest__destroy(req);
      *clean = true;  // nothing was sent on it
      return rc;
    }
    char text[24];
    snprintf(text, sizeof text, "%lld", (long long)length);
    brerror__discard(BRHTTPRequest__addRequestHeader(req, "Content-Length", text));  // a decimal number
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "   -- Stream Content-Length: %s\n", text);
    // Sent from anywhere but its start, the content would put the wrong
    // bytes under the length just announced.
    const int64_t at = content->seek(0, ZVSTREAM_SEEK_SET);
    if (at != 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "   -- Can't rewind '%s' to send it: %lld\n",
              sourcePath ? sourcePath : "(stream)", (long long)at);
      BRHTTPRequest__destroy(req);
      *clean = true;  // nothing was sent on it
      return at < 0 ? (brerror_t)at : BRERR_IO;
    }
  } else {
    addHeader(req, "Transfer-Encoding", "chunked");
  }
  char* cookie = (char*)malloc(256);
  if (cookie == NULL) {
    BRHTTPRequest__destroy(req);
    return BRERR_NOMEM;
  }
  snprintf(cookie, 256, "valtoken=%s", a->valtoken ? a->valtoken : "");
  addHeaders(req, a, cookieMode, cookie);
  free(cookie);
  if (a->bytesSent) a->bytesSent->store(0, std::memory_order_relaxed);
  int64_t sent;
  brerror_t failure;
  {
    ZVBRHTTPReqStrm body(req);
    // A known length is what goes out: never more than the header said.
    sent = length == 0 ? 0 : ZVStream__sendToHelper(content, &body, length > 0 ? length : -1, sendProgress, a);
    failure = body.writeFailure();
  }
  if (length >= 0 && sent < length && size >= 0 && !canceled(a) && endsBefore(content, length)) {
    rc = sourceChanged(sourcePath, sent, length);
  } else if (length >= 0 && sent < length) {
    rc = shortSend(a, sent, length, failure);
  } else if (canceled(a)) {
    // A stopped chunked body must not be ended: the service would keep it.
    rc = BRERR_CANCELED;
  } else if (length < 0 && sent < 0) {
    rc = connectionLost((brerror_t)sent) ? BRERR_CONNRESET : (brerror_t)sent;
  } else {
    qxsvccache__consumeFreeSpace(a->deviceid, a->serviceid, sent);
    char reason[sizeof a->fault.text];
    int status = awaitReply(conn, req, reason, sizeof reason);
    if (status > 0 && (status < 200 || status > 299)) {
      a->fault.status = status;
      a->fault.code = 0;
      memcpy(a->fault.text, reason, sizeof reason);
    }
    if (status >= 200 && status <= 299) {
      rc = BRERR_NONE;
      *clean = true;
    } else {
      // A reply cut off by the service (it closed the connection) is not
      // the file ending early: that is BRERR_EOF's meaning to the task.
      rc = status == BRERR_EOF ? BRERR_CONNRESET : status < 0 ? status : refusedPutResult(status);
      *clean = status > 0;
    }
  }
  BRHTTPRequest__destroy(req);
  return rc;
}

}  // namespace

// ---- public -----------------------------------------------------------------------

void QXIXCodeEvtSink::notifyTranscodeStart(IZVTranscode*) {}

int QXIXCodeEvtSink::notifyTranscodeProgress(IZVTranscode*, const ZVTranscodeProgress* progress) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "%d of %d\n", progress ? progress->position : 0,
          progress ? progress->duration : 0);
  if (m_cancel != NULL && m_cancel->load(std::memory_order_relaxed)) return BRERR_CANCELED;
  return 0;
}

void QXIXCodeEvtSink::notifyTranscodeSuccess(IZVTranscode*) {}

void QXIXCodeEvtSink::notifyTranscodeFail(IZVTranscode*) {}

brerror_t qximport__uploadstream(qximport__args_t* a, const char* fileid, const char* streamName, IZVStream* content) {
  return uploadSized(a, fileid, streamName, content, -1, NULL);
}

namespace {

BR_MUST_CHECK brerror_t uploadSized(qximport__args_t* a, const char* fileid, const char* streamName, IZVStream* content,
                      int64_t size, const char* sourcePath) {
  if (canceled(a)) return BRERR_CANCELED;
  IZVURL* url = destinationURL(a, true);
  if (url == NULL) return BRERR_NOCONN;
  const char* host = url->getHostname() ? url->getHostname() : "";
  bool cookieMode = true;
  if (older(a) && inet_addr(host) != INADDR_NONE) {
    cookieMode = false;
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware local(%s) -- no cookie\n", host);
  }
  char* path = (char*)malloc(512);
  if (path == NULL) {
    url->dnref();
    return BRERR_NOMEM;
  }
  char* logPath = path + 256;
  filesPath(a, url, fileid, streamName, cookieMode, path, logPath, 256);
  // Sent anywhere else, the content would land in another file or nowhere.
  brerror_t rc = url->setPath(path);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Can't address stream '%s': %d (%s)\n", streamName ? streamName : "",
            (int)rc, brerror_tostring(rc));
    free(path);
    url->dnref();
    return rc;
  }
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "Sending Stream '%s' to %s://%s:%u%s\n", streamName ? streamName : "",
          url->getScheme(), host, (unsigned)url->getPort(), logPath);
  BRHTTPConnection_s* conn = NULL;
  rc = ZVHTTPConnPool__getHTTPConn(url, &conn);
  if (rc == BRERR_NONE) {
    bool clean = false;
    rc = putStream(a, conn, path, cookieMode, content, size, sourcePath, &clean);
    // A body cut short or a reply left unread would put the next request
    // on this connection inside the old one.
    if (!clean) brerror__discard(BRHTTPConnection__close(conn));  // best effort: it is not reused
    brerror__discard(ZVHTTPConnPool__releaseHTTPConn(url, conn));  // the pool takes it over in every case
  }
  free(path);
  url->dnref();
  return rc;
}

}  // namespace

brerror_t qximport__removeFile(const qximport__args_t* args, const char* fileid) {
  IZVURL* url = destinationURL(args, false);
  if (url == NULL) return BRERR_NOCONN;
  brerror_t rc = removeFileAt(url, args, fileid);
  url->dnref();
  return rc;
}

bool qximport__isText(const char* text) {
  const size_t len = strlen(text);
  // Each ill-formed byte becomes U+FFFD (3 bytes): a text that comes back
  // the same was valid.
  std::string clean(len * 3 + 1, '\0');
  const unsigned n = brstr_utf8_sanitize(text, (unsigned)len, &clean[0], (unsigned)clean.size());
  return n == len && memcmp(clean.data(), text, len) == 0;
}

brerror_t qximport__checkName(const char* name) {
  // Sent raw, a name that is not text would make the request ill-formed
  // XML (600).
  if (!qximport__isText(name)) return BRERR_NOTTEXT;
  // The request's text would carry a tab as '_', and the service refuses
  // the other control characters: the file would land under another name.
  for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; p++)
    if (*p < 0x20) return BRERR_NAMECHARS;
  return BRERR_NONE;
}

brerror_t qximport__getNamed(const qximport__args_t* args, const char* parentid, const char* filename, IZVMap** out) {
  IZVURL* url = destinationURL(args, false);
  if (url == NULL) return BRERR_NOCONN;
  IZVMap* file = NULL;
  brerror_t rc = getNamedAt(url, args, parentid, filename, &file);
  url->dnref();
  if (rc == BRERR_NONE && file == NULL) rc = BRERR_NOENT;
  if (rc == BRERR_NONE) *out = file;
  return rc;
}

brerror_t qximport__perform(qximport__args_t* args, const char* path) {
  IZVURL* fileURL = NULL;
  const char* local = path;
  if (strncmp(path, "file://", 7) == 0) {
    brerror_t rc = ZVURL__newFileURL(&fileURL, path);
    if (rc != BRERR_NONE) return rc;
    local = fileURL->getPath() ? fileURL->getPath() : "";
  }
  memset(&args->fault, 0, sizeof args->fault);
  ZVFile_stat_s st;
  brerror_t rc = ZVFile__stat_fixed(local, &st);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to stat file: '%s'\n", local);
  } else if (st.isdir) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Directories are traversed above this layer!\n");
    rc = BRERR_INVAL;
  } else {
    FileUpload* up = new FileUpload(args, local, st);
    rc = up->run();
    delete up;
  }
  if (fileURL) fileURL->dnref();
  return rc;
}
