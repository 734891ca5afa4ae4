/*
 * Signs a user in at a partner endpoint on a pool thread and keeps one result for polling.
 * VQTarko__startLogin claims the shared g_tarkoLoginInfo through its busy counter, stores the
 * credentials and queues doTarkoLoginThread, which loads the settings, checks the endpoint, posts
 * a JSON body and stores the reply, or a status number, as text. The claim passes from the starter
 * to the work item, which gives it up as its last step; until then VQTarko__getLoginResponse
 * answers BRERR_BUSY.
 */
#include "vqtarko.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "brhttp.h"
#include "brlog.h"
#include "brthread.h"
#include "brthreadpool.h"
#include "brutil.h"
#include "pfprefs.h"
#include "vqlog.h"
#include "zvmemstream.h"
#include "zvrpcserialize.h"
#include "zvstr.h"

namespace {

const char kDom[] = "TARKO";
const char kMask[] = "XXXXXXXXXXXX";
// The body is built in a buffer of this size, with room for a NUL.
const unsigned kBodyMax = 4096;
// A sign-in answer is a short JSON document; anything longer is not one.
const size_t kReplyMax = 1024 * 1024;
const unsigned kTimeoutMs = 30000;
const size_t kSettingsMax = 16384;

// The three pointers belong to whoever raised busy from 0 to 1: the starter, then its work item,
// or a reader for the length of one copy.
struct TarkoLoginInfo {
  ZVStrHeap* username;
  ZVStrHeap* password;
  ZVStrHeap* response;
  int busy;  // changed only atomically; 0 when idle
};
TarkoLoginInfo g_tarkoLoginInfo = {NULL, NULL, NULL, 0};

struct Settings {
  std::string endpoint, appid, apppassword, appcode, apppin;
};

void release(ZVStrHeap** s) {
  if (*s) (*s)->dnref();
  *s = NULL;
}

// Wipes the text of a string object that only this module holds.
void wipeAndRelease(ZVStrHeap** s) {
  // The bytes have to go before the reference does: after dnref the text may no longer be ours to
  // write to.
  if (*s && (*s)->getString()) brutil_wipe(const_cast<char*>((*s)->getString()), strlen((*s)->getString()));
  release(s);
}

void wipe(std::string* s) {
  // clear() only drops the length and may leave the characters in memory, so they are overwritten
  // first.
  if (!s->empty()) brutil_wipe(&(*s)[0], s->size());
  s->clear();
}

// The result points into s, so it is good only while that object is held; a NULL object or text
// reads as "".
const char* text(ZVStrHeap* s) { return s && s->getString() ? s->getString() : ""; }

// The whole private settings file, or false (logged).
bool readPrivateFile(const std::string& path, std::string* out) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which gives
  // the same warning as a missing file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "No partner settings at '%s'\n", path.c_str());
    return false;
  }
  struct stat st;
  // The checks use the open descriptor, not the path, so the file examined is the file read. 077
  // covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is refused.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            (size_t)st.st_size <= kSettingsMax;
  if (!ok) __brlog(kDom, BRLOG_SEVERITY_WARNING, "Partner settings '%s' refused: not a private file (0600) of ours\n",
                   path.c_str());
  char buf[4096];
  ssize_t n;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) out->append(buf, (size_t)n);
  brutil_wipe(buf, sizeof buf);
  close(fd);
  return ok;
}

// Reads key=value lines, split at the first '=': "appid=a=b\r\n" gives key "appid" and value
// "a=b". Only trailing spaces and CRs are trimmed, so "appid = x" matches no key. Unknown keys are
// ignored, a repeated key takes its last value, and an empty value counts as missing.
bool parseSettings(const std::string& file, Settings* s) {
  size_t at = 0;
  while (at < file.size()) {
    size_t nl = file.find('\n', at);
    std::string line = file.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? file.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "endpoint") s->endpoint = value;
    if (key == "appid") s->appid = value;
    if (key == "apppassword") s->apppassword = value;
    if (key == "appcode") s->appcode = value;
    if (key == "apppin") s->apppin = value;
    wipe(&line);
  }
  const bool complete = !s->endpoint.empty() && !s->appid.empty() && !s->apppassword.empty() && !s->appcode.empty() &&
                        !s->apppin.empty();
  if (!complete) __brlog(kDom, BRLOG_SEVERITY_WARNING, "Partner settings incomplete\n");
  return complete;
}

bool loadSettings(Settings* s) {
  std::string path, file;
  if (VQTarko__settingsPath(&path) != BRERR_NONE) return false;
  bool ok = readPrivateFile(path, &file) && parseSettings(file, s);
  wipe(&file);
  return ok;
}

bool isLoopback(const char* host) {
  if (strcasecmp(host, "localhost") == 0) return true;
  in_addr a4;
  if (inet_pton(AF_INET, host, &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  std::string h = host;
  // inet_pton takes no brackets, so "[::1]" is cut to "::1" first.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr a6;
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

struct Endpoint {
  uint16_t port;
  char scheme[32];
  char host[64];
  char path[4096];
};

bool splitEndpoint(const std::string& url, Endpoint* e) {
  if (BRHTTP__parseUrl(url.c_str(), &e->port, e->scheme, sizeof e->scheme, e->host, sizeof e->host, e->path,
                       sizeof e->path, NULL) != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Partner endpoint does not parse\n");
    return false;
  }
  const bool https = strcasecmp(e->scheme, "https") == 0;
  if (https || (strcasecmp(e->scheme, "http") == 0 && isLoopback(e->host))) return true;
  // The body carries the user's password: in the clear only to this host.
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "Partner endpoint refused: '%s' is not https\n", e->scheme);
  return false;
}

// One body, with the two passwords given (the real ones or the mask): 0, or
// BRERR_NOSPACE when it does not fit kBodyMax - 1 bytes.
BR_MUST_CHECK brerror_t buildBody(char* buf, const char* user, const char* password, const char* code, const char* pin,
                    unsigned* len) {
  ZVMemStream s(ZVSTREAM_WRITE, buf, (int)kBodyMax - 1, NULL);
  // Names and values pair up by index, and the names carry the brace, commas and colons; a new
  // field needs an entry in both arrays and a higher loop bound.
  const char* names[] = {"{\"UserName\":", ",\"UserPassword\":", ",\"AppID\":", ",\"AppPassword\":", ",\"Origin\":"};
  const char* values[] = {user, password, code, pin, "KESTRUNE"};
  for (int i = 0; i < 5; i++) {
    const size_t n = strlen(names[i]);
    if (s.write(names[i], n) != (brssize_t)n) return BRERR_NOSPACE;
    if (ZVRPCServer__serializeJSONString(&s, values[i], -1) != BRERR_NONE) return BRERR_NOSPACE;
  }
  if (s.write("}", 1) != 1) return BRERR_NOSPACE;
  void* data = NULL;
  brsize_t n = 0;
  const brerror_t r = s.getBuffer(&data, &n);
  if (r != BRERR_NONE) return r;
  // The stream was given 4095 bytes, so n is at most 4095 and the NUL still lands inside the
  // buffer.
  buf[n] = '\0';
  *len = (unsigned)n;
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t sendAll(BRHTTPRequest_s* req, const char* body, unsigned len) {
  unsigned off = 0;
  while (off < len) {
    // A write may take only part of the body: of 300 bytes it may take 120, and the next call then
    // offers 180 from offset 120. A return of 0 counts as BRERR_IO, or the loop could spin for
    // ever.
    int n = BRHTTPRequest__writeRequestBody(req, body + off, len - off);
    if (n == BRERR_TRYAGAIN) continue;
    if (n <= 0) return n < 0 ? n : BRERR_IO;
    off += (unsigned)n;
  }
  return BRERR_NONE;
}

// The reply body, at most kReplyMax bytes: 0, BRERR_NOSPACE when longer, or the
// receive error.
BR_MUST_CHECK brerror_t readBody(BRHTTPRequest_s* req, std::string* out) {
  char* buf = static_cast<char*>(malloc(16384));
  if (buf == NULL) return BRERR_NOMEM;
  brerror_t rc = BRERR_NONE;
  for (;;) {
    int n = BRHTTPRequest__receiveResponseBody(req, buf, 16384);
    if (n == BRERR_TRYAGAIN) continue;
    if (n <= 0) {
      rc = n;
      break;
    }
    // Tested before appending, so out never grows past the limit: a reply of exactly 1048576 bytes
    // passes, one byte more ends in BRERR_NOSPACE.
    if (out->size() + (size_t)n > kReplyMax) {
      rc = BRERR_NOSPACE;
      break;
    }
    out->append(buf, (size_t)n);
  }
  free(buf);
  return rc;
}

// The request on an open connection: the status (or -1 for a request that
// could not be made), the body of a 2xx reply in *reply.
int exchange(BRHTTPConnection_s* conn, const Endpoint& e, const Settings& s, std::string* reply) {
  char* body = static_cast<char*>(malloc(kBodyMax));
  // Also handed to buildBody, which writes up to kBodyMax bytes without being told the size, so
  // this must never be smaller than kBodyMax.
  char* reason = static_cast<char*>(malloc(4096));
  BRHTTPRequest_s* req = NULL;
  unsigned len = 0, shownLen = 0;
  int status = -1;
  if (body == NULL || reason == NULL) goto done;
  {
    // The block keeps built out of scope at done, since a goto may not jump over its
    // initialisation.
    brerror_t built = buildBody(body, text(g_tarkoLoginInfo.username), text(g_tarkoLoginInfo.password),
                                s.appcode.c_str(), s.apppin.c_str(), &len);
    wipeAndRelease(&g_tarkoLoginInfo.password);
    if (built != BRERR_NONE) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "REQUEST REFUSED: the body does not fit %u bytes\n", kBodyMax - 1);
      goto done;
    }
    // Built a second time with both passwords masked, so the log gets neither them nor their
    // lengths. If the masked text does not fit, only the log line is lost.
    if (buildBody(reason, text(g_tarkoLoginInfo.username), kMask, s.appcode.c_str(), kMask, &shownLen) == BRERR_NONE)
      __brlog(kDom, BRLOG_SEVERITY_INFO, "REQUEST BODY: ['%s']\n", reason);
  }
  if (BRHTTPConnection__newRequest(conn, &req, "POST", e.path, "HTTP/1.1") != BRERR_NONE) goto done;
  {
    char num[16];
    snprintf(num, sizeof num, "%u", len);
    if (BRHTTPRequest__addRequestHeader(req, "AppID", s.appid.c_str()) != BRERR_NONE ||
        BRHTTPRequest__addRequestHeader(req, "AppPassword", s.apppassword.c_str()) != BRERR_NONE ||
        BRHTTPRequest__addRequestHeader(req, "Content-Type", "application/json") != BRERR_NONE ||
        BRHTTPRequest__addRequestHeader(req, "Content-Length", num) != BRERR_NONE)
      goto done;
  }
  if (sendAll(req, body, len) != BRERR_NONE) goto done;
  // reason still holds the logged request; emptied so that a failed receive does not print it as
  // the server's reason.
  reason[0] = '\0';
  {
    char proto[16];
    status = BRHTTPRequest__receiveResponseHeader(req, proto, sizeof proto, reason, 4096);
  }
  if (status < 200 || status > 299) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "REQUEST FAILED: %d ['%s']\n", status, reason);
    goto done;
  }
  if (readBody(req, reply) != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "REQUEST FAILED: the reply was cut or over %u bytes\n",
            (unsigned)kReplyMax);
    reply->clear();
    // The 2xx status must not survive here, or the caller would store the emptied reply as a
    // successful answer.
    status = -1;
    goto done;
  }
  __brlog(kDom, BRLOG_SEVERITY_INFO, "RESPONSE STATUS: %d ['%s'] (%u bytes)\n", status, reason,
          (unsigned)reply->size());
done:
  if (req) BRHTTPRequest__destroy(req);
  // The body holds the real passwords, and free alone would leave them in memory.
  if (body) brutil_wipe(body, kBodyMax);
  free(body);
  free(reason);
  return status;
}

void setResponse(const std::string& textValue) {
  release(&g_tarkoLoginInfo.response);
  // Call only while holding busy. The text ends at the first NUL in the string; if allocation
  // fails, response stays NULL and the reader gets BRERR_NOENT.
  g_tarkoLoginInfo.response = new (std::nothrow) ZVStrHeap(textValue.c_str());
}

void doTarkoLoginThread(void*) {
  brtp__nameworkitem("doTarkoLoginThread");
  Settings s;
  Endpoint* e = static_cast<Endpoint*>(malloc(sizeof(Endpoint)));
  BRHTTPConnection_s* conn = NULL;
  std::string reply;
  int status = -1;
  // The order matters: each step uses what the one before filled in, and conn is closed and
  // destroyed only if it was made.
  if (e != NULL && loadSettings(&s) && splitEndpoint(s.endpoint, e) &&
      BRHTTPConnection__new(&conn, e->scheme, e->host, e->port, 0, kTimeoutMs, kTimeoutMs, kTimeoutMs) ==
          BRERR_NONE) {
    status = exchange(conn, *e, s, &reply);
    brerror__discard(BRHTTPConnection__close(conn));    // best effort: the reply is already read
    brerror__discard(BRHTTPConnection__destroy(conn));  // best effort: only frees
  }
  // Covers the paths that never reached exchange; after exchange has wiped the password the
  // pointer is NULL and this does nothing.
  wipeAndRelease(&g_tarkoLoginInfo.password);
  wipe(&s.apppassword);
  wipe(&s.appid);
  free(e);
  // A 2xx status stores the body, even an empty one; otherwise the number itself is the response,
  // so a 401 reads "401" and a request that was never made reads "-1".
  setResponse(status >= 200 && status <= 299 ? reply : std::to_string(status));
  // Has to come last: once busy is 0, a new sign-in may release and replace the fields.
  brthread__atomicdec(&g_tarkoLoginInfo.busy);
}

// The pool ended before the work item ran.
void dropTarkoLogin(void*) {
  // Ends the claim just as the thread would, so the poller sees "-1" instead of BRERR_BUSY for
  // ever.
  wipeAndRelease(&g_tarkoLoginInfo.password);
  setResponse("-1");
  brthread__atomicdec(&g_tarkoLoginInfo.busy);
}

}  // namespace

brerror_t VQTarko__settingsPath(std::string* out) {
  std::string folder;
  // Root uses the folder shared by all users, others their own. readPrivateFile compares the owner
  // with the same effective user id, so root's file must belong to root.
  brerror_t rc = pfprefs__folder(geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER, &folder);
  if (rc != BRERR_NONE) return rc;
  *out = folder + "/partner.conf";
  return BRERR_NONE;
}

brerror_t VQTarko__startLogin(const char* username, const char* password) {
  // The first caller moves busy from 0 to 1 and goes on; a second makes it 2, puts it back to 1
  // and leaves without touching the fields.
  if (brthread__atomicinc(&g_tarkoLoginInfo.busy) != 1) {
    brthread__atomicdec(&g_tarkoLoginInfo.busy);
    return BRERR_BUSY;
  }
  release(&g_tarkoLoginInfo.username);
  wipeAndRelease(&g_tarkoLoginInfo.password);
  // The old answer goes before the new attempt is queued, so a poller cannot take it for the
  // result of this one.
  release(&g_tarkoLoginInfo.response);
  g_tarkoLoginInfo.username = username ? new (std::nothrow) ZVStrHeap(username) : NULL;
  g_tarkoLoginInfo.password = password ? new (std::nothrow) ZVStrHeap(password) : NULL;
  // Once queued, the claim belongs to the work item: doTarkoLoginThread or dropTarkoLogin lowers
  // busy, and this function must not touch the fields again.
  brerror_t rc = g_tp ? brtp__dowork_cleanup(g_tp, doTarkoLoginThread, dropTarkoLogin, NULL) : BRERR_NOENT;
  if (rc != BRERR_NONE) {
    // Without this the counter would stay taken and no sign-in could ever
    // start again.
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Cannot queue the partner sign-in: %d (%s)\n", rc, brerror_tostring(rc));
    wipeAndRelease(&g_tarkoLoginInfo.password);
    setResponse("-1");
    brthread__atomicdec(&g_tarkoLoginInfo.busy);
  }
  // Also reached when queueing failed; the caller then learns of it from the "-1" response.
  return BRERR_NONE;
}

brerror_t VQTarko__getLoginResponse(std::string* out) {
  brerror_t rc = BRERR_BUSY;
  // Holding the counter during the copy keeps a new sign-in from releasing response midway. The
  // decrement below runs in both cases, as the increment does.
  if (brthread__atomicinc(&g_tarkoLoginInfo.busy) == 1) {
    // Idle with no stored response: no sign-in has run yet, or its response could not be
    // allocated.
    rc = BRERR_NOENT;
    if (g_tarkoLoginInfo.response != NULL) {
      *out = text(g_tarkoLoginInfo.response);
      rc = BRERR_NONE;
    }
  }
  brthread__atomicdec(&g_tarkoLoginInfo.busy);
  return rc;
}
