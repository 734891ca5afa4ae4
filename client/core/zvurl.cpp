/*
 * Turns URL text into separate fields and back, derives one service URL from another, and tells
 * whether a path lies on a drive volume. Parsing cuts the text at its separators and sends the
 * path through the same percent-decoder that callers use; printing writes the stored path as it
 * is, without encoding it again. The factories store an object in the caller's pointer only once
 * it is complete. Drive checks share look-ups through a thread-local pointer while a scope lives
 * and ask the system directly otherwise. The coders that fill a buffer share one bounded
 * collector, which keeps counting after the buffer is full.
 */
#include "zvurl.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <unordered_map>

#include "brlog.h"
#include "brstr.h"
#include "brthread.h"
#include "pfmount.h"
#include "zvstream.h"

#define ZVURLDOM "ZVURL"
#define TRACE 18

// Shown instead of a password in every log line.
static const char kPasswordMask[] = "********";
static const char kDriveMarker[] = ".com.kestrune.KestruneDrive";

// Passing NULL for a %s is undefined in the printf family, so optional fields go through here
// before they are logged.
static const char* orNull(const char* s) { return s ? s : "(null)"; }

// The n bytes need not end in NUL, which lets parseURL copy slices out of the middle of its text.
// The copy comes from malloc because clear() releases the fields with free.
static char* dupRange(const char* s, size_t n) {
  char* d = (char*)malloc(n + 1);
  if (!d) return NULL;
  memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

// --- the object -------------------------------------------------------------------

ZVURL::ZVURL() : m_hostname(NULL), m_path(NULL), m_port(0), m_user(NULL), m_password(NULL) {
  m_scheme[0] = '\0';
}

ZVURL::~ZVURL() { clear(); }

// The port is left alone, which is how parseURL can keep an earlier one. Resetting the pointers to
// NULL lets parseURL and later the destructor both come through here without freeing a field
// twice.
void ZVURL::clear() {
  m_scheme[0] = '\0';
  free(m_hostname);
  free(m_path);
  free(m_user);
  free(m_password);
  m_hostname = m_path = m_user = m_password = NULL;
}

void* ZVURL::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVURI || iid == ZVTYPE_IID_IZVURL ? static_cast<IZVURL*>(this) : NULL;
}

// The copy is made before the old text is freed, so a failed allocation leaves the field as it
// was, and text may even point into the field being replaced.
BR_MUST_CHECK static brerror_t replaceText(char** field, const char* text) {
  char* copy = NULL;
  if (text && !(copy = strdup(text))) return BRERR_NOMEM;
  free(*field);
  *field = copy;
  return 0;
}

brerror_t ZVURL::setScheme(const char* scheme) {
  if (!scheme) {
    m_scheme[0] = '\0';
    return 0;
  }
  snprintf(m_scheme, sizeof(m_scheme), "%s", scheme);
  return 0;
}

brerror_t ZVURL::setHostname(const char* host) { return replaceText(&m_hostname, host); }
brerror_t ZVURL::setPath(const char* path) { return replaceText(&m_path, path); }
brerror_t ZVURL::setUser(const char* user) { return replaceText(&m_user, user); }
brerror_t ZVURL::setPassword(const char* password) { return replaceText(&m_password, password); }

brerror_t ZVURL::setPort(uint16_t port) {
  m_port = port;
  return 0;
}

// --- printing ---------------------------------------------------------------------

static int defaultPortOf(const char* scheme) {
  if (strcmp(scheme, "http") == 0) return 80;
  if (strcmp(scheme, "https") == 0) return 443;
  return 0;
}

int ZVURL::toString(char* buf, int size) {
  // The usual port is hidden: http with 80 prints no port, http with 8080 prints ":8080". A scheme
  // other than http, https and file never shows its port, even when one is set.
  bool showport = m_hostname && m_port != 0 &&
                  (strcasecmp(m_scheme, "file") == 0 || (strcasecmp(m_scheme, "http") == 0 && m_port != 80) ||
                   (strcasecmp(m_scheme, "https") == 0 && m_port != 443));
  char port[8] = "";
  if (showport) snprintf(port, sizeof(port), "%u", (unsigned)m_port);
  // Copied piece by piece as snprintf("%s...") would, without its format
  // parsing: saved sources write one URL text per location.
  size_t total = 0;
  const size_t room = size > 0 ? (size_t)size - 1 : 0;
  auto put = [&](const char* p, size_t n) {
    if (total < room) memcpy(buf + total, p, n < room - total ? n : room - total);
    total += n;
  };
  put(m_scheme, strlen(m_scheme));
  put("://", 3);
  if (m_user) {
    put(m_user, strlen(m_user));
    if (m_password) {
      put(":", 1);
      put(m_password, strlen(m_password));
    }
    put("@", 1);
  }
  if (m_hostname) put(m_hostname, strlen(m_hostname));
  if (showport) {
    put(":", 1);
    put(port, strlen(port));
  }
  const char* path = m_path ? m_path : "/";
  put(path, strlen(path));
  if (size > 0) buf[total < room ? total : room] = '\0';
  return (int)total;
}

IZVStr* ZVURL::toString() {
  // The first pass only counts; n + 1 then leaves room for the terminator, so the second pass is
  // not cut as long as no field changes in between.
  int n = toString(NULL, 0);
  char* text = (char*)malloc((size_t)n + 1);
  if (!text) return NULL;
  toString(text, n + 1);
  return ZVStrHeap::wrapAllocatedString(text);
}

// --- parsing ----------------------------------------------------------------------

// Reads the decimal port after a ':'; refuses what 16 bits cannot hold rather
// than connecting to the wrong port.
BR_MUST_CHECK static brerror_t readPort(const char* s, const char* end, unsigned* port) {
  // v is at most 65535 before each multiplication, so it cannot overflow: for "65536" it goes from
  // 6553 to 65536 and is refused. Reading stops at the first character that is no digit, and no
  // digits at all give 0.
  unsigned long v = 0;
  for (; s < end && *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (unsigned long)(*s - '0');
    if (v > 65535) return BRERR_INVAL;
  }
  *port = (unsigned)v;
  return 0;
}

// The text with the password span replaced by the mask, for log lines.
static std::string maskedText(const char* text, const char* pw, size_t pwlen) {
  // pw must point into text itself, since its distance from the start is the offset to replace. An
  // empty password still shows the mask; only a NULL pw leaves the text as it is.
  std::string s(text);
  if (pw) s.replace((size_t)(pw - text), pwlen, kPasswordMask);
  return s;
}

// For a text that is no URL at all: whatever has the shape of user:password@
// before the first '/' is masked all the same.
static std::string maskedUnparsed(const char* text) {
  const char* slash = strchr(text, '/');
  const char* at = strchr(text, '@');
  const char* colon = strchr(text, ':');
  if (!at || (slash && slash < at) || !colon || colon > at) return text;
  return maskedText(text, colon + 1, (size_t)(at - colon - 1));
}

brerror_t ZVURL::parseURL(const char* text) {
  clear();
  const char* sep = text ? strstr(text, "://") : NULL;
  if (!sep) {
    __brlog(ZVURLDOM, BRLOG_SEVERITY_ERROR, "Unable to parse url '%s'\n", text ? maskedUnparsed(text).c_str() : "(null)");
    return BRERR_UNSPECIFIED;
  }
  size_t slen = (size_t)(sep - text);
  if (slen > ZVURL_SCHEME_MAX) slen = ZVURL_SCHEME_MAX;
  memcpy(m_scheme, text, slen);
  m_scheme[slen] = '\0';

  const char* rest = sep + 3;
  const char* slash = strchr(rest, '/');
  const char* end = slash ? slash : rest + strlen(rest);
  // User, password, host and port lie before the path: the path itself is
  // never searched for their separators.
  const char* at = (const char*)memchr(rest, '@', (size_t)(end - rest));
  const char* hostpart = rest;
  const char* pw = NULL;
  size_t pwlen = 0;
  if (at) {
    const char* colon = (const char*)memchr(rest, ':', (size_t)(at - rest));
    if (colon) {
      // An empty user or password stays NULL instead of becoming an empty string. The pw pointer
      // is set even for an empty password, because the log lines below mask by position in the
      // text.
      if (colon > rest && !(m_user = dupRange(rest, (size_t)(colon - rest)))) return BRERR_NOMEM;
      pw = colon + 1;
      pwlen = (size_t)(at - pw);
      if (pwlen > 0 && !(m_password = dupRange(pw, pwlen))) return BRERR_NOMEM;
    } else if (at > rest && !(m_user = dupRange(rest, (size_t)(at - rest)))) {
      return BRERR_NOMEM;
    }
    hostpart = at + 1;
  }

  const char* hostend = end;
  const char* colon = (const char*)memchr(hostpart, ':', (size_t)(end - hostpart));
  if (colon) {
    unsigned port = 0;
    if (readPort(colon + 1, end, &port) != 0) {
      __brlog(ZVURLDOM, BRLOG_SEVERITY_ERROR, "Port out of range in url '%s'\n", maskedText(text, pw, pwlen).c_str());
      return BRERR_INVAL;
    }
    m_port = (uint16_t)port;
    // The host ends at the colon, so the port digits do not become part of it; an empty host
    // leaves m_hostname NULL.
    hostend = colon;
  }
  if (hostend > hostpart && !(m_hostname = dupRange(hostpart, (size_t)(hostend - hostpart)))) return BRERR_NOMEM;

  if (slash) {
    // Decoding never lengthens a text, as three characters of an escape become one, so the encoded
    // length plus the terminator is always enough.
    size_t n = strlen(slash);
    m_path = (char*)malloc(n + 1);
    if (!m_path) return BRERR_NOMEM;
    // A malformed escape is no parse failure: the path keeps what was
    // decoded before it.
    ZVURL__decodePath(slash, m_path, (int)(n + 1), m_scheme);
  }
  if (m_port == 0) m_port = (uint16_t)defaultPortOf(m_scheme);

  __brlog(ZVURLDOM, TRACE, "Parsed url '%s' -> scheme '%s' host '%s' port '%u' path '%s' user '%s' pw '%s'\n",
          maskedText(text, pw, pwlen).c_str(), m_scheme, orNull(m_hostname), (unsigned)m_port, orNull(m_path),
          orNull(m_user), m_password ? kPasswordMask : "(null)");
  return 0;
}

// --- factories --------------------------------------------------------------------

brerror_t ZVURL__newFromString(IZVURL** out, const char* text) {
  ZVURL* u = new (std::nothrow) ZVURL();
  if (!u) return BRERR_NOMEM;
  brerror_t rc = u->parseURL(text);
  if (rc != 0) {
    // The destructor is private, so a half-built object is given up by dropping its reference,
    // which also frees the fields it already holds.
    u->dnref();
    return rc;
  }
  *out = u;
  return 0;
}

brerror_t ZVURL__new(IZVURL** out, const char* scheme, const char* host, unsigned port, const char* path) {
  // The range is checked on the wide type first; the cast to uint16_t below would otherwise turn
  // 65537 into 1.
  if (port > 65535) return BRERR_INVAL;
  if (!scheme) scheme = "http";
  if (port == 0) port = (unsigned)defaultPortOf(scheme);
  ZVURL* u = new (std::nothrow) ZVURL();
  if (!u) return BRERR_NOMEM;
  if (u->setScheme(scheme) != 0 || u->setHostname(host) != 0 || u->setPath(path) != 0) {
    u->dnref();
    return BRERR_NOMEM;
  }
  brerror__discard(u->setPort((uint16_t)port));  // 0 always
  *out = u;
  return 0;
}

brerror_t ZVURL__newFileURL(IZVURL** out, const char* text) {
  if (text && strncmp(text, "file://", 7) == 0) return ZVURL__newFromString(out, text);
  ZVURL* u = new (std::nothrow) ZVURL();
  if (!u) return BRERR_NOMEM;
  brerror__discard(u->setScheme("file"));  // 0 always: kept in a fixed buffer
  if (u->setPath(text) != 0) {
    u->dnref();
    return BRERR_NOMEM;
  }
  *out = u;
  return 0;
}

brerror_t ZVURL__copy(IZVURL** out, IZVURL* src) {
  ZVURL* u = new (std::nothrow) ZVURL();
  if (!u) return BRERR_NOMEM;
  // Copying field by field avoids a trip through the text form, where the already decoded path
  // would be decoded a second time: a path holding a literal "%41" would come back as "A". src
  // must not be NULL.
  brerror__discard(u->setScheme(src->getScheme()));  // 0 always: kept in a fixed buffer
  brerror__discard(u->setPort(src->getPort()));      // 0 always
  if (u->setHostname(src->getHostname()) != 0 || u->setPath(src->getPath()) != 0 ||
      u->setUser(src->getUser()) != 0 || u->setPassword(src->getPassword()) != 0) {
    u->dnref();
    return BRERR_NOMEM;
  }
  *out = u;
  return 0;
}

// --- service URL builders -----------------------------------------------------------

struct PathRule {
  const char* suffix;
  const char* replacement;
};

// Rewrites the path by the first rule whose suffix ends it after a non-empty
// prefix.
BR_MUST_CHECK static brerror_t rewritePath(IZVURL* url, const PathRule* rules, int nrules) {
  // This pointer is borrowed from url and ends with the setPath call below, so the new path is
  // first put together in a string of its own.
  const char* path = url->getPath();
  if (!path) return 0;
  size_t n = strlen(path);
  for (int i = 0; i < nrules; i++) {
    size_t sl = strlen(rules[i].suffix);
    // For "/svc/api" n is 8 and sl is 4, so the prefix "/svc" is kept and gets the replacement.
    // For "/api" alone n equals sl and the path stays as it is.
    if (n > sl && strcmp(path + n - sl, rules[i].suffix) == 0) {
      std::string p(path, n - sl);
      p += rules[i].replacement;
      return url->setPath(p.c_str());
    }
  }
  return 0;
}

BR_MUST_CHECK static brerror_t buildFromSvcURL(const char* svcurl, IZVURL** out, const PathRule* rules, int nrules) {
  // The URL is changed in a local pointer, so *out is not touched when a step fails. Everything
  // except the path, including user, password and port, carries over from the service URL.
  IZVURL* url = NULL;
  brerror_t rc = ZVURL__newFromString(&url, svcurl);
  if (rc != 0) return rc;
  rc = rewritePath(url, rules, nrules);
  if (rc != 0) {
    url->dnref();
    return rc;
  }
  *out = url;
  return 0;
}

brerror_t ZVURL__xconnectURLFromSvcURL(const char* svcurl, IZVURL** out) {
  static const PathRule rules[] = {{"/api", "/xconnect"}, {"/api/", "/xconnect"}};
  return buildFromSvcURL(svcurl, out, rules, 2);
}

brerror_t ZVURL__filesURLFromSvcURL(const char* svcurl, IZVURL** out) {
  static const PathRule rules[] = {
      {"/api", "/files"}, {"/api/", "/files"}, {"/xconnect", "/files"}, {"/xconnect/", "/files"}};
  return buildFromSvcURL(svcurl, out, rules, 4);
}

brerror_t ZVURL__apiURLFromSvcURL(const char* svcurl, IZVURL** out) {
  static const PathRule rules[] = {{"/xconnect", "/api"}, {"/xconnect/", "/api"}};
  return buildFromSvcURL(svcurl, out, rules, 2);
}

std::string ZVURI__text(IZVURI* uri, const char* none) {
  // The characters belong to the string object, so they are copied before its reference is
  // dropped. none must not be NULL, since a std::string is built from it.
  IZVStr* s = uri != NULL ? uri->toString() : NULL;
  std::string out = s != NULL && s->getString() != NULL ? s->getString() : none;
  if (s != NULL) s->dnref();
  return out;
}

// --- comparison and tests ---------------------------------------------------------

static int cmpText(const char* a, const char* b) {
  // NULL and the empty string are different values here, with NULL first, so an unset field does
  // not compare equal to an empty one.
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return strcmp(a, b);
}

// Text is compared byte by byte, so "HTTP" and "http" differ. The path comes before the port: host
// h with port 443 and path "/a" sorts before h with port 80 and path "/b". A URL must not change
// while a sorted container holds it, or the container's order breaks.
int ZVURL__compare(const void* a, const void* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  IZVURL* x = (IZVURL*)a;
  IZVURL* y = (IZVURL*)b;
  int c;
  if ((c = cmpText(x->getScheme(), y->getScheme())) != 0) return c;
  if ((c = cmpText(x->getHostname(), y->getHostname())) != 0) return c;
  if ((c = cmpText(x->getPath(), y->getPath())) != 0) return c;
  if (x->getPort() != y->getPort()) return x->getPort() < y->getPort() ? -1 : 1;
  if ((c = cmpText(x->getUser(), y->getUser())) != 0) return c;
  return cmpText(x->getPassword(), y->getPassword());
}

// ---- drive volumes ---------------------------------------------------------------------

struct ZVURLDriveCheckScope::Lookups {
  pfmount_view_s* mounts = NULL;
  // Marks the attempt, not its success: a mount table that could not be read is not asked for
  // again, and the checks in this scope then answer 0.
  bool mountsRead = false;
  // Directory text -> its resolved form ("" when it does not resolve).
  std::unordered_map<std::string, std::string> dirs;
  // Volume root -> whether it holds the marker.
  std::unordered_map<std::string, bool> markers;
  // Saved locations come in runs under one folder and one volume.
  std::string lastDir, lastResolved, lastRoot;
  // Belongs to lastRoot; holdsMarker sets the two together.
  bool lastHeld = false;
  ~Lookups() { pfmount__closeView(mounts); }
};

// One pointer per thread, so the look-ups need no lock and a scope has no effect on checks made by
// other threads.
static thread_local ZVURLDriveCheckScope::Lookups* t_driveLookups = NULL;

ZVURLDriveCheckScope::ZVURLDriveCheckScope() : m_own(NULL) {
  // An inner scope keeps m_own NULL and uses the outer one's look-ups, so its end must not clear
  // them.
  if (t_driveLookups != NULL) return;
  // Without memory the checks simply go on one by one.
  m_own = new (std::nothrow) Lookups;
  t_driveLookups = m_own;
}

ZVURLDriveCheckScope::~ZVURLDriveCheckScope() {
  // Only the scope that made the look-ups takes them down. It must end on the thread that created
  // it, because t_driveLookups is that thread's own pointer.
  if (m_own == NULL) return;
  t_driveLookups = NULL;
  delete m_own;
}

// realpath() of a path, false when it does not resolve.  The result is
// made on the heap: checks run on library threads with small stacks.
static bool resolveNow(const char* path, std::string* out) {
  char* resolved = realpath(path, NULL);
  if (!resolved) return false;
  out->assign(resolved);
  free(resolved);
  return true;
}

// Looks first at the directory of the previous call, then in the map, and only then asks the
// system. Failures are stored as an empty string, so a missing directory is tried once per scope.
// len is at least 1, so the empty lastDir of a new scope cannot match by accident.
static bool resolvedDir(ZVURLDriveCheckScope::Lookups* l, const char* dir, size_t len, std::string* out) {
  if (l->lastDir.size() != len || memcmp(l->lastDir.data(), dir, len) != 0) {
    l->lastDir.assign(dir, len);
    auto it = l->dirs.find(l->lastDir);
    if (it == l->dirs.end()) {
      std::string r;
      if (!resolveNow(l->lastDir.c_str(), &r)) r.clear();
      it = l->dirs.emplace(l->lastDir, std::move(r)).first;
    }
    l->lastResolved = it->second;
  }
  *out = l->lastResolved;
  return !out->empty();
}

// realpath() of a path from the scope's resolved directories: a path whose
// directory does not resolve does not either; a last component that is no
// symbolic link (readlink says EINVAL) joins its directory's resolved form.
// Anything else goes to realpath() whole.
static bool resolveInScope(ZVURLDriveCheckScope::Lookups* l, const char* path, std::string* out) {
  // The caller has checked that path begins with '/', so a slash is always found. In "/a/b" the
  // directory is the first 2 characters, "/a"; in "/x" the slash is at offset 0 and the directory
  // is "/" with length 1.
  const char* slash = strrchr(path, '/');
  const char* leaf = slash + 1;
  // These endings name a directory rather than an entry in one, so joining them to the resolved
  // directory would not give a resolved path.
  if (*leaf == '\0' || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) return resolveNow(path, out);
  std::string full;
  if (!resolvedDir(l, path, slash == path ? 1 : (size_t)(slash - path), &full)) return false;
  // Only the root directory already ends in a slash; full is not empty here because resolvedDir
  // returned true.
  if (full.back() != '/') full += '/';
  full += leaf;
  // A few bytes are enough: only success or failure of readlink matters, and the link's target is
  // never read.
  char target[8];
  if (readlink(full.c_str(), target, sizeof target) >= 0) return resolveNow(path, out);
  // EINVAL means the entry exists but is no link. Other errors, such as ENOENT for a missing file,
  // count as not resolved. Nothing may come between readlink and this test that could change
  // errno.
  if (errno != EINVAL) return false;
  *out = std::move(full);
  return true;
}

static bool mountRoot(ZVURLDriveCheckScope::Lookups* l, const char* path, char* root, size_t size) {
  if (l == NULL) return pfmount__getMountRoot(root, size, path) == 0;
  if (!l->mountsRead) {
    l->mountsRead = true;
    if (pfmount__openView(&l->mounts) != 0) l->mounts = NULL;
  }
  return l->mounts && pfmount__getMountRootInView(root, size, path, l->mounts) == 0;
}

static bool statMarker(const char* root) {
  std::string marker(root);
  // Avoids a double slash when the volume is mounted at "/".
  if (marker.empty() || marker.back() != '/') marker += '/';
  marker += kDriveMarker;
  struct stat st;
  return stat(marker.c_str(), &st) == 0;
}

static bool holdsMarker(ZVURLDriveCheckScope::Lookups* l, const char* root) {
  if (l == NULL) return statMarker(root);
  // Successive checks on one volume end at this comparison without a map search. A root seen for
  // the first time is tested with stat once, and a negative answer is kept as well.
  if (l->lastRoot != root) {
    auto it = l->markers.find(root);
    if (it == l->markers.end()) it = l->markers.emplace(root, statMarker(root)).first;
    l->lastRoot = root;
    l->lastHeld = it->second;
  }
  return l->lastHeld;
}

int ZVURL__isOnKestruneDrive(IZVURL* url) {
  const char* path = url ? url->getPath() : NULL;
  if (!path || path[0] != '/') return 0;
  ZVURLDriveCheckScope::Lookups* l = t_driveLookups;
  // A path that reaches a drive volume through a symbolic link lies on it all
  // the same, so existing paths are resolved first.
  std::string resolved;
  // A path that does not resolve, for example because the file is gone, is still judged, by its
  // text as it stands.
  const bool ok = l ? resolveInScope(l, path, &resolved) : resolveNow(path, &resolved);
  char root[PATH_MAX];
  if (!mountRoot(l, ok ? resolved.c_str() : path, root, sizeof root)) return 0;
  return holdsMarker(l, root) ? 1 : 0;
}

static bool isUrlSafe(unsigned char c) {
  // '%' is accepted so that text which is already encoded passes; keptByEncoder, in contrast, does
  // not keep it.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_' || c == '~' || c == '%';
}

int ZVURL__hasURLUnsafeChars(const char* text, int count) {
  if (!text) return 0;
  for (int i = 0; (count < 0 || i < count) && text[i]; i++)
    if (!isUrlSafe((unsigned char)text[i])) return 1;
  return 0;
}

// --- percent-coding -------------------------------------------------------------------

// Collects the output of a coder: at most size bytes, always terminated.
struct Sink {
  // out may be NULL, which turns a coder into a pure length count.
  char* out;
  int size;
  int pos;
  void put(const char* s, int n) {
    // pos advances by the full n even when the copy is cut, so it ends as the length the whole
    // result needs. With size 4, putting "abcdef" stores "abcd" and leaves pos at 6; finish() then
    // overwrites the last byte, which leaves "abc".
    if (out && pos < size) memcpy(out + pos, s, (size_t)(n < size - pos ? n : size - pos));
    pos += n;
  }
  void finish(const char* result_fmt) {
    if (!out || size <= 0) return;
    if (pos < size) {
      __brlog(ZVURLDOM, TRACE, "    THERE IS ROOM AT END OF BUFFER - SETTING TERMINATING CHAR\n");
      out[pos] = '\0';
    } else {
      __brlog(ZVURLDOM, TRACE, "    BUFFER WAS INSUFFICIENT - SETTING TERMINATING CHAR\n");
      out[size - 1] = '\0';
    }
    __brlog(ZVURLDOM, TRACE, result_fmt, out);
  }
};


static int inputLength(const char* in, int count) {
  if (!in) return 0;
  if (count < 0) return (int)strlen(in);
  return (int)strnlen(in, (size_t)count);
}

int ZVURL__decodePathn(const char* in, int count, char* out, int size, const char* scheme) {
  // Emptying out comes before the input is measured, so in and out must not be the same buffer.
  if (out && size > 0) out[0] = '\0';
  int n = inputLength(in, count);
  __brlog(ZVURLDOM, TRACE, "Decoding URL Path '%.*s'\n", n, in ? in : "");
  // The comparison is exact, and a NULL scheme counts as not "file". In file names a plus sign is
  // an ordinary character and must survive.
  bool plusIsSpace = !(scheme && strcmp(scheme, "file") == 0);
  Sink sink = {out, size, 0};
  int i = 0;
  int result = 0;
  while (i < n) {
    int run = i;
    while (run < n && in[run] != '%' && in[run] != '+') run++;
    if (run > i) {
      __brlog(ZVURLDOM, TRACE, "    NON-ESCAPED RANGE: '%-*.*s'\n", run - i, run - i, in + i);
      sink.put(in + i, run - i);
      i = run;
      continue;
    }
    char c;
    if (in[i] == '+') {
      c = plusIsSpace ? ' ' : '+';
      i++;
    } else {
      // In "/a%2x" the '%' is at offset 2: hi is 2, lo fails, and the result is -4, the offset of
      // 'x'. In "/a%zz" it is -3. The offset is at least 1, so an error cannot be mistaken for the
      // 0 of an empty input.
      int hi = i + 1 < n ? brstrhexval((unsigned char)in[i + 1]) : -1;
      int lo = (hi >= 0 && i + 2 < n) ? brstrhexval((unsigned char)in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        result = -(hi < 0 ? i + 1 : i + 2);
        break;
      }
      // A decoded NUL would silently cut every C string the path is copied
      // into, so it ends the decoding like a malformed escape.
      if (hi == 0 && lo == 0) {
        __brlog(ZVURLDOM, TRACE, "    CHARACTER CONVERSION: 0x%x ''\n", 0);
        result = -(i + 1);
        break;
      }
      // The two digits are joined as high and low half: "%2F" gives 2 * 16 + 15 = 47, which is
      // '/'.
      c = (char)((hi << 4) | lo);
      i += 3;
    }
    __brlog(ZVURLDOM, TRACE, "    CHARACTER CONVERSION: 0x%x '%c'\n", (unsigned char)c, c);
    sink.put(&c, 1);
  }
  sink.finish("   -- DECODE RESULT: '%s'\n");
  return result < 0 ? result : sink.pos;
}

int ZVURL__decodePath(const char* in, char* out, int size, const char* scheme) {
  return ZVURL__decodePathn(in, -1, out, size, scheme);
}

static bool keptByEncoder(unsigned char c, unsigned flags) {
  // ZVURL_ENCODE_UNRESERVED wins when both set-choosing flags are given. '%' is in none of the
  // sets, so text that is already encoded gets encoded again: "%20" becomes "%2520".
  bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (flags & ZVURL_ENCODE_UNRESERVED) return alnum || c == '-' || c == '.' || c == '_' || c == '~';
  if (flags & ZVURL_ENCODE_COMPONENT) return alnum || c == ':' || c == '_' || c == '~';
  return alnum || c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

int ZVURL__encodePathn(const char* in, int count, char* out, int size, unsigned flags) {
  if (out && size > 0) out[0] = '\0';
  int n = inputLength(in, count);
  __brlog(ZVURLDOM, TRACE, "Encoding URL Path '%.*s'\n", n, in ? in : "");
  const char* fmt = (flags & ZVURL_ENCODE_UNRESERVED) ? "%%%02X" : "%%%02x";
  Sink sink = {out, size, 0};
  int i = 0;
  while (i < n) {
    int run = i;
    while (run < n && keptByEncoder((unsigned char)in[run], flags)) run++;
    if (run > i) {
      __brlog(ZVURLDOM, TRACE, "    NON-ESCAPED RANGE: '%-*.*s'\n", run - i, run - i, in + i);
      sink.put(in + i, run - i);
      i = run;
      continue;
    }
    // The unsigned type keeps bytes above 0x7F from being sign-extended in the format call; the
    // UTF-8 bytes C3 A9 become "%c3%a9" with flags 0.
    unsigned char c = (unsigned char)in[i++];
    if (c == ' ' && (flags & ZVURL_ENCODE_SPACEPLUS)) {
      __brlog(ZVURLDOM, TRACE, "    CHARACTER CONVERSION: 0x%x '%c'\n", c, '+');
      sink.put("+", 1);
      continue;
    }
    // Three characters of escape and the terminator that snprintf adds; only the three go to the
    // sink.
    char esc[4];
    snprintf(esc, sizeof(esc), fmt, c);
    __brlog(ZVURLDOM, TRACE, "    CHARACTER CONVERSION: 0x%x '' --> '%s'\n", c, esc);
    sink.put(esc, 3);
  }
  sink.finish("   -- ENCODE RESULT: '%s'\n");
  return sink.pos;
}

int ZVURL__encodePath(const char* in, char* out, int size, unsigned flags) {
  return ZVURL__encodePathn(in, -1, out, size, flags);
}

// Sends its pieces straight to the stream, with no buffer for the whole result. "a/b c" goes out
// as "a", "%2F", "b", "%20" and "c", and 9 is returned. After a failure the pieces already written
// stay in the stream.
int ZVURL__encodeComponent(const char* text, int len, IZVStream* out) {
  int n = inputLength(text, len);
  int written = 0;
  int i = 0;
  while (i < n) {
    int run = i;
    while (run < n && keptByEncoder((unsigned char)text[run], ZVURL_ENCODE_UNRESERVED)) run++;
    if (run > i) {
      const brerror_t rc = ZVStream__writeWhole(out, text + i, (brsize_t)(run - i));
      if (rc != BRERR_NONE) return rc;
      written += run - i;
      i = run;
      continue;
    }
    char esc[4];
    snprintf(esc, sizeof(esc), "%%%02X", (unsigned char)text[i++]);
    const brerror_t rc = ZVStream__writeWhole(out, esc, 3);
    if (rc != BRERR_NONE) return rc;
    written += 3;
  }
  return written;
}
