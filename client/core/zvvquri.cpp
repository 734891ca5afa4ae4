/*
 * Builds resource URI objects from text or from separate ids, and turns them back into text or
 * into a file URL. A URI text loses its prefix, is cut into spans by ZVVQURI__splitFields, and
 * parseString copies those spans into the object's five strings; the other factories reach the
 * same strings through zvvquri__make. The factories fill the object before they hand it out, and
 * the destructor frees what they copied. Parsing and toString mirror each other on where the path
 * begins, so a change to one needs the matching change in the other.
 */
#include "zvvquri.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "brlog.h"
#include "brthread.h"

#define VQURI "VQURI"

static const char kPrefix[] = "xqxvq://";
static const char kShortPrefix[] = "vq://";
// Longest path of a stream URL; a longer one would have to be cut and would
// then name another resource.
static const size_t kMaxStreamPath = 1024;

// All five start as NULL because the factories set just the fields that are present, while the
// destructor frees every one.
ZVVQURI::ZVVQURI()
    : m_deviceid(NULL), m_serviceid(NULL), m_fileid(NULL), m_streamid(NULL), m_path(NULL) {}

ZVVQURI::~ZVVQURI() {
  free(m_deviceid);
  free(m_serviceid);
  free(m_fileid);
  free(m_streamid);
  free(m_path);
}

// Both ids get the same pointer, as IZVURI is the sole base of IZVVQURI. The cast to the interface
// must come before the value becomes a void*, where its type is lost.
void* ZVVQURI::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVURI || iid == ZVTYPE_IID_IZVVQURI ? static_cast<IZVVQURI*>(this) : NULL;
}

// Copies a span that has no terminator of its own. An empty span becomes "", which stays distinct
// from the NULL of an absent field. The old value is overwritten without being freed, so *field
// must be NULL on entry.
static bool copyInto(char** field, const char* s, size_t n) {
  *field = (char*)malloc(n + 1);
  if (!*field) return false;
  memcpy(*field, s, n);
  (*field)[n] = '\0';
  return true;
}

// The result points into text, so it lives no longer than text does. The comparison is
// case-sensitive, and sizeof less one leaves the terminator out of it.
const char* ZVVQURI__skipPrefix(const char* text) {
  if (!text) return NULL;
  if (strncmp(text, kPrefix, sizeof(kPrefix) - 1) == 0) return text + sizeof(kPrefix) - 1;
  if (strncmp(text, kShortPrefix, sizeof(kShortPrefix) - 1) == 0) return text + sizeof(kShortPrefix) - 1;
  return NULL;
}

int ZVVQURI__hasPrefix(const char* text) {
  return ZVVQURI__skipPrefix(text) ? 1 : 0;
}

// Ids take slots 0 to 3 and the path slot 4, the order in which parseString lists the members.
static const int kIds = 4;
static const int kPath = 4;

static void setField(ZVVQURI_fields_s* f, int i, const char* from, const char* to) {
  f->at[i] = from;
  f->len[i] = (size_t)(to - from);
}

// The ':'s ran out before the path: the id ends with the text, or for the
// engine at its first '/', which begins the path.
static void splitLastId(ZVVQURI_fields_s* f, int id, const char* rest, ZVVQURI_split_e how) {
  // For "f/a/b" the engine's reading gives the id "f" and the path "/a/b"; the shell's takes all
  // of "f/a/b" as the id, so end is at the terminator and no path is set.
  const char* end = rest + (how == ZVVQURI_SPLIT_PATH_AT_SLASH ? strcspn(rest, "/") : strlen(rest));
  setField(f, id, rest, end);
  if (*end) setField(f, kPath, end, end + strlen(end));
}

// After four ids.  The engine's path keeps its ':'s, and an empty one is
// none, as toString writes it; the shell's ends at the next ':'.
static void splitPath(ZVVQURI_fields_s* f, const char* rest, ZVVQURI_split_e how) {
  if (how == ZVVQURI_SPLIT_PATH_AT_SLASH) {
    if (*rest) setField(f, kPath, rest, rest + strlen(rest));
    return;
  }
  // With "e:f" left after four ids, the path is "e" and more points at "f"; the engine's reading
  // above keeps "e:f" whole.
  const char* colon = strchr(rest, ':');
  setField(f, kPath, rest, colon ? colon : rest + strlen(rest));
  f->more = colon ? colon + 1 : NULL;
}

void ZVVQURI__splitFields(ZVVQURI_fields_s* out, const char* rest, ZVVQURI_split_e how) {
  ZVVQURI_fields_s f = {{NULL, NULL, NULL, NULL, NULL}, {0, 0, 0, 0, 0}, NULL};
  // Counts the ids closed by a ':'. "d:s:f/a/b" leaves the loop with id 2 and rest "f/a/b", so the
  // file id is still open.
  int id = 0;
  // Every ':' separates while an id is free, also one that follows a '/'.
  for (const char* colon; id < kIds && (colon = strchr(rest, ':')) != NULL; id++) {
    setField(&f, id, rest, colon);
    rest = colon + 1;
  }
  if (id < kIds)
    splitLastId(&f, id, rest, how);
  else
    splitPath(&f, rest, how);
  *out = f;
}

// Expects a freshly constructed object. When a copy fails, the fields already set stay with the
// object and go when the factory drops it.
brerror_t ZVVQURI::parseString(const char* text) {
  const char* rest = ZVVQURI__skipPrefix(text);
  if (!rest) return BRERR_INVAL;
  ZVVQURI_fields_s f;
  ZVVQURI__splitFields(&f, rest, ZVVQURI_SPLIT_PATH_AT_SLASH);
  char** fields[] = {&m_deviceid, &m_serviceid, &m_fileid, &m_streamid, &m_path};
  for (int i = 0; i < 5; i++)
    if (f.at[i] && !copyInto(fields[i], f.at[i], f.len[i])) return BRERR_NOMEM;
  return 0;
}

IZVStr* ZVVQURI::toString() {
  const char* ids[] = {m_deviceid, m_serviceid, m_fileid, m_streamid};
  int count = 0;
  while (count < 4 && ids[count]) count++;
  // A path printed straight after the stream id would give its first ':'
  // back to the stream id when parsed again, so such a path keeps its ':'.
  const char* path = count == 4 ? m_path : NULL;
  // After stream id "st", the path "/x" prints as "st/x", while "x" prints as "st:x" and "/a:b" as
  // "st:/a:b".
  const bool pathColon = path && (path[0] != '/' || strchr(path, ':'));
  size_t lens[4];
  size_t total = sizeof(kPrefix) - 1;
  for (int i = 0; i < count; i++) total += (lens[i] = strlen(ids[i])) + (i > 0);
  const size_t pathlen = path ? strlen(path) : 0;
  total += pathlen + pathColon;
  // Printed straight into the block the string object takes over.
  char* text = (char*)malloc(total + 1);
  if (!text) return NULL;
  char* at = text;
  memcpy(at, kPrefix, sizeof(kPrefix) - 1);
  at += sizeof(kPrefix) - 1;
  for (int i = 0; i < count; i++) {
    if (i > 0) *at++ = ':';
    memcpy(at, ids[i], lens[i]);
    at += lens[i];
  }
  if (pathColon) *at++ = ':';
  if (path) memcpy(at, path, pathlen);
  text[total] = '\0';
  return ZVStrHeap::wrapAllocatedString(text);
}

IZVURL* ZVVQURI::generateStreamURL(IZVURL* apiurl, const char*) {
  // The stream id and the path are optional here, so a path may follow the file id directly,
  // unlike in toString.
  if (!apiurl || !m_deviceid || !m_serviceid || !m_fileid) return NULL;
  const char* apipath = apiurl->getPath();
  std::string path(apipath ? apipath : "");
  if (path.size() > kMaxStreamPath) return NULL;
  size_t api = path.find("/api");
  // Everything from "/api" on is replaced, not just that word: "/v1/api/x" becomes "/v1/files". A
  // path without "/api" is kept whole and the ids are appended to it.
  if (api != std::string::npos) path.replace(api, std::string::npos, "/files");
  path += '/';
  path += m_deviceid;
  path += '/';
  path += m_serviceid;
  path += '/';
  path += m_fileid;
  if (m_streamid) {
    path += '/';
    path += m_streamid;
  }
  if (m_path) {
    if (m_path[0] != '/') path += '/';
    path += m_path;
  }
  // Checked again because the ids and the path have been added since the first check; exactly 1024
  // characters still pass.
  if (path.size() > kMaxStreamPath) return NULL;
  IZVURL* url = NULL;
  if (ZVURL__copy(&url, apiurl) != 0) return NULL;
  if (url->setPath(path.c_str()) != 0) {
    url->dnref();
    return NULL;
  }
  return url;
}

// --- factories --------------------------------------------------------------------

brerror_t zvvquri__make(IZVVQURI** out, const char* d, const char* s, const char* f, const char* st,
                        const char* p) {
  ZVVQURI* u = new (std::nothrow) ZVVQURI();
  if (!u) return BRERR_NOMEM;
  char** fields[] = {&u->m_deviceid, &u->m_serviceid, &u->m_fileid, &u->m_streamid, &u->m_path};
  const char* texts[] = {d, s, f, st, p};
  for (int i = 0; i < 5; i++) {
    // A NULL text leaves its field NULL, and gaps between ids are not refused: a file id without a
    // service id is stored, but toString stops at the gap. On failure *out is left untouched.
    if (texts[i] && !(*fields[i] = strdup(texts[i]))) {
      u->dnref();
      return BRERR_NOMEM;
    }
  }
  *out = u;
  return 0;
}

brerror_t ZVVQURI__newFromString(IZVVQURI** out, const char* text) {
  ZVVQURI* u = new (std::nothrow) ZVVQURI();
  if (!u) return BRERR_NOMEM;
  brerror_t rc = text ? u->parseString(text) : BRERR_INVAL;
  if (rc != 0) {
    // Only a malformed or NULL text is logged; running out of memory is reported by the return
    // code alone.
    if (rc == BRERR_INVAL) __brlog(VQURI, BRLOG_SEVERITY_WARNING, "Invalid URI: '%s'\n", text ? text : "(null)");
    u->dnref();
    return rc;
  }
  *out = u;
  return 0;
}

brerror_t ZVVQURI__newForDevice(IZVVQURI** out, const char* deviceid) {
  return zvvquri__make(out, deviceid, NULL, NULL, NULL, NULL);
}

brerror_t ZVVQURI__newForService(IZVVQURI** out, const char* deviceid, const char* serviceid) {
  return zvvquri__make(out, deviceid, serviceid, NULL, NULL, NULL);
}

brerror_t ZVVQURI__newForFile(IZVVQURI** out, const char* deviceid, const char* serviceid, const char* fileid) {
  return zvvquri__make(out, deviceid, serviceid, fileid, NULL, NULL);
}

brerror_t ZVVQURI__newForStream(IZVVQURI** out, const char* deviceid, const char* serviceid, const char* fileid,
                                const char* streamid) {
  return zvvquri__make(out, deviceid, serviceid, fileid, streamid, NULL);
}

brerror_t ZVVQURI__newRelativeFile(IZVVQURI** out, IZVVQURI* base, const char* fileid) {
  if (!base) return BRERR_INVAL;
  // The getters lend base's own strings, and zvvquri__make duplicates them, so the new object does
  // not depend on base afterwards. An id that base lacks stays absent.
  return zvvquri__make(out, base->getDeviceid(), base->getServiceid(), fileid, NULL, NULL);
}

brerror_t ZVVQURI__newRelativeFileStream(IZVVQURI** out, IZVVQURI* base, const char* fileid,
                                         const char* streamid) {
  if (!base) return BRERR_INVAL;
  return zvvquri__make(out, base->getDeviceid(), base->getServiceid(), fileid, streamid, NULL);
}

brerror_t ZVVQURI__newRelativeStream(IZVVQURI** out, IZVVQURI* base, const char* streamid) {
  if (!base) return BRERR_INVAL;
  return zvvquri__make(out, base->getDeviceid(), base->getServiceid(), base->getFileid(), streamid, NULL);
}

brerror_t ZVVQURI__newRelativePath(IZVVQURI** out, IZVVQURI* base, const char* path) {
  if (!base) return BRERR_INVAL;
  return zvvquri__make(out, base->getDeviceid(), base->getServiceid(), base->getFileid(), base->getStreamid(),
                       path);
}
