#include "zvhttpserverclient.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "brlog.h"
#include "brthread.h"
#include "zvhttpserverrequest.h"
#include "zvhttpserverresponse.h"

namespace {

const char kDomain[] = "ZVHTTPSRV";

// A status the response refuses (its header went out already) leaves the
// one sent; the log says the handler's outcome did not reach the peer.
void logStatusFailure(brerror_t rc) {
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to set the response status: %d (%s)\n", rc, brerror_tostring(rc));
}

const int kDefaultTimeoutMs = 60000;
const int kHeaderBuckets = 64;

// Headers whose values are credentials: traced masked, at any verbosity.
bool secret_header(const char* name) {
  return strcasecmp(name, "cookie") == 0 || strcasecmp(name, "authorization") == 0 ||
         strcasecmp(name, "x-qxvaltoken") == 0 || strcasecmp(name, "proxy-authorization") == 0;
}

// A Content-Length value: decimal digits only (blanks around them allowed),
// no overflow.  Returns 0 and the length, or BRERR_INVAL.
BR_MUST_CHECK brerror_t parse_length(const char* v, int64_t* out) {
  while (*v == ' ' || *v == '\t') v++;
  if (!isdigit((unsigned char)*v)) return BRERR_INVAL;
  int64_t n = 0;
  for (; isdigit((unsigned char)*v); v++) {
    int d = *v - '0';
    if (n > (INT64_MAX - d) / 10) return BRERR_INVAL;
    n = n * 10 + d;
  }
  while (*v == ' ' || *v == '\t') v++;
  if (*v != '\0') return BRERR_INVAL;
  *out = n;
  return BRERR_NONE;
}

}  // namespace

ZVHTTPServerClient::ZVHTTPServerClient(IZVHTTPServerExt* server, IZVTCPServer* tcp, unsigned long sock,
                                       IZVStream* stream, const brsockaddr_s* peer, unsigned peerlen,
                                       int headDeadlineMs, int64_t maxBody)
    : m_server(server), m_stream(stream), m_tcpserver(tcp), m_tcpext(NULL), m_s((int64_t)(long)sock), m_peerlen(0),
      m_method(0), m_keepalive(0), m_expectcontinue(0), m_chunked(0), m_contentlength(0), m_haslength(0),
      m_badlength(0), m_declaredlength(0), m_refusecode(0), m_hasencoding(0), m_bodytoolarge(0), m_badbody(0), m_flags(0),
      m_protocol(0), m_headerpos(0), m_headerindex(NULL),
      m_frag(NULL), m_fraglen(0), m_needcrlf(0), m_fragbuf(NULL), m_fragcap(0), m_ownsfragbuf(false),
      m_readtimeout(kDefaultTimeoutMs), m_writetimeout(kDefaultTimeoutMs), m_released(false),
      m_wasnonblocking(false), m_req(NULL), m_resp(NULL), m_headdeadline(headDeadlineMs), m_maxbody(maxBody),
      m_headstart(0), m_requestdeadline(0), m_streambuf(NULL), m_completed(false), m_afterlen(0) {
  m_server->upref();
  if (m_tcpserver != NULL) m_tcpserver->upref();
  if (m_stream != NULL) m_stream->upref();
  memset(&m_peer, 0, sizeof(m_peer));
  if (peer != NULL) {
    m_peerlen = peerlen < sizeof(m_peer) ? peerlen : sizeof(m_peer);
    memcpy(&m_peer, peer, m_peerlen);
  }
  m_peertext[0] = '\0';
  if (m_peer.family == BRSOCKET_FAMILY_INET && brsocket_ntoa(&m_peer, sizeof(m_peer), m_peertext, sizeof(m_peertext)) < 0)
    m_peertext[0] = '\0';
  m_protocoltext[0] = m_path[0] = m_statustext[0] = m_respheaders[0] = '\0';
  BRHTTPParser__init(&m_parser);
}

brerror_t ZVHTTPServerClient::init() {
  if (m_tcpserver != NULL && m_tcpserver->getifc(ZVTYPE_IID_IZVTCPSERVEREXT, (void**)&m_tcpext) != BRERR_NONE)
    m_tcpext = NULL;
  return brht__new(&m_headerindex, brht__strcasehash, brht__strcasecmp, kHeaderBuckets) == BRERR_NONE
             ? BRERR_NONE
             : BRERR_NOMEM;
}

// The socket is the TCP connection server's to close.
ZVHTTPServerClient::~ZVHTTPServerClient() {
  if (m_tcpext != NULL) m_tcpext->dnref();
  if (m_tcpserver != NULL) m_tcpserver->dnref();
  if (m_headerindex != NULL) brerror__discard(brht__destroy(m_headerindex));  // returns 0
  m_server->dnref();
  if (m_ownsfragbuf) free(m_fragbuf);
  free(m_streambuf);
  if (m_stream != NULL) m_stream->dnref();
}

void* ZVHTTPServerClient::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVHTTPSERVERCLIENT || iid == ZVTYPE_IID_IZVHTTPSERVERCLIENTEXT)
    return static_cast<IZVHTTPServerClientExt*>(this);
  return NULL;
}

// --- IZVHTTPServerClient ------------------------------------------------------------------

namespace {
BR_MUST_CHECK brerror_t socket_address(int64_t s, brerror_t (*get)(brsocket_t, brsockaddr_s*, brsocklen_t*), brsockaddr_s* addr,
                         unsigned* len) {
  if (s < 0) return BRERR_NOCONN;
  brsocklen_t l = sizeof(*addr);
  brerror_t err = get((brsocket_t)s, addr, &l);
  if (err == BRERR_NONE && len != NULL) *len = l;
  return err;
}
}  // namespace

brerror_t ZVHTTPServerClient::getRemoteInterface(brsockaddr_s* addr, unsigned* len) {
  return socket_address(m_s, brsocket_getpeername, addr, len);
}

brerror_t ZVHTTPServerClient::getLocalInterface(brsockaddr_s* addr, unsigned* len) {
  return socket_address(m_s, brsocket_getsockname, addr, len);
}

unsigned ZVHTTPServerClient::setFlags(unsigned value, unsigned mask) {
  m_flags = (value & mask) | (m_flags & ~mask);
  return m_flags;
}

brerror_t ZVHTTPServerClient::getTimeouts(int* readMs, int* writeMs) {
  if (readMs != NULL) *readMs = m_readtimeout;
  if (writeMs != NULL) *writeMs = m_writetimeout;
  return BRERR_NONE;
}

brerror_t ZVHTTPServerClient::setTimeouts(int readMs, int writeMs) {
  if (readMs != m_readtimeout || writeMs != m_writetimeout)
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "+++ Replacing client timeouts %dms,%dms with %dms,%dms\n", m_readtimeout,
            m_writetimeout, readMs, writeMs);
  m_readtimeout = readMs;
  m_writetimeout = writeMs;
  return BRERR_NONE;
}

brlog_severity_e ZVHTTPServerClient::getAccessLogLevel() { return ZVHTTPServer__accessLogSeverity(m_server); }

brerror_t ZVHTTPServerClient::getHTTPServer(IZVHTTPServerExt** out) {
  m_server->upref();
  *out = m_server;
  return BRERR_NONE;
}

int ZVHTTPServerClient::hasConnectionDied() {
  BRASSERT_METHOD(m_s >= 0);
  brpollfd_s p = {(intptr_t)m_s, BRSOCKET_POLL_IN | BRSOCKET_POLL_PRI | BRSOCKET_POLL_ERR | BRSOCKET_POLL_HUP, 0};
  brerror_t r = brsocket_poll(&p, 1, 0);
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "+++ brsocket_poll: %d (%s), %#x\n", r, brerror_tostring(r), p.revents);
  if (r != 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "+++ Client socket %lld (client path '%s') is broken/dead: %d (%s), %#x\n",
            (long long)m_s, m_path, r, brerror_tostring(r), p.revents);
    return 1;
  }
  return 0;
}

// --- timed reads ---------------------------------------------------------------------------

brerror_t ZVHTTPServerClient::waitPeer(uint16_t events, int timeoutMs) {
  brpollfd_s p = {(intptr_t)m_s, events, 0};
  if (m_tcpext != NULL) {
    brerror_t r = m_tcpext->pollPeer(&p, timeoutMs);
    if (r != BRERR_NOENT) return r;
  }
  brerror_t ready;
  do {
    p.revents = 0;
    ready = brsocket_poll(&p, 1, timeoutMs);
  } while (ready == BRERR_INTR);
  return ready;
}

brssize_t ZVHTTPServerClient::timedRead(void* buf, unsigned n) {
  if (m_stream != NULL) return m_stream->read(buf, n);
  if (m_s < 0) return BRERR_IO;
  brssize_t r = brsocket_recv((brsocket_t)m_s, buf, n, 0);
  if (r >= 0) return r;
  if (r != BRERR_INTR && r != BRERR_TIMEDOUT && r != BRERR_TRYAGAIN) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%s) (%d)\n", n, r, brerror_tostring(r),
            errno);
    return r;
  }
  // The whole request has one deadline: a body dripped a byte at a time
  // inside the read time-out must still end.
  int wait = m_readtimeout;
  if (m_requestdeadline != 0) {
    int64_t left = m_requestdeadline - brthread__getticks();
    if (left <= 0) left = 0;
    if (wait < 0 || left < wait) wait = (int)left;
  }
  brerror_t ready = wait == 0 ? 0 : waitPeer(BRSOCKET_POLL_IN, wait);
  if (ready == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "LOWREAD_NF: Timeout waiting for data on connection from [%s]\n", m_peertext);
    return BRERR_TIMEDOUT;
  }
  if (ready < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "LOWREAD_NF: waiting for data failed: %d (%s)!\n", ready,
            brerror_tostring(ready));
    return ready;
  }
  r = brsocket_recv((brsocket_t)m_s, buf, n, 0);
  if (r < 0)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%s) (%d)\n", n, r, brerror_tostring(r),
            errno);
  return r;
}

brssize_t ZVHTTPServerClient::fill() {
  BRASSERT_METHOD(m_fraglen >= 0);
  if (m_fraglen > 0 && m_frag != m_fragbuf) memmove(m_fragbuf, m_frag, (size_t)m_fraglen);
  m_frag = m_fragbuf;
  unsigned space = m_fragcap - (unsigned)m_fraglen;
  brssize_t r = space > 0 ? timedRead(m_fragbuf + m_fraglen, space) : 0;
  if (r > 0) m_fraglen += r;
  return r;
}

brssize_t ZVHTTPServerClient::connRead(void* buf, unsigned n) {
  BRASSERT_METHOD(m_fraglen >= 0);
  unsigned k = (unsigned)m_fraglen < n ? (unsigned)m_fraglen : n;
  if (k > 0) {
    memcpy(buf, m_frag, k);
    m_frag += k;
    m_fraglen -= (int)k;
  }
  if (k == n) return (brssize_t)n;
  brssize_t r = timedRead((char*)buf + k, n - k);
  if (r < 0) return k > 0 ? (brssize_t)k : r;
  return (brssize_t)k + r;
}

// --- timed writes --------------------------------------------------------------------------

namespace {

// One send with the connection's write time-out: wait for writability, send,
// and retry a send that would block with short sleeps until the time-out.
template <class Send, class Wait>
brssize_t timed_send(int timeoutMs, unsigned size, const char* tag, Send send, Wait wait) {
  if (timeoutMs == -1) {
    brssize_t r = send();
    if (r < 0)
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s: send(%d) x %d failed: %d (%s) (%d)\n", tag, size, 0, r,
              brerror_tostring(r), errno);
    return r;
  }
  // Most sends find room at once: only a send that would block waits for
  // writability (the same outcome as waiting first, two system calls less).
  brssize_t first = send();
  if (first >= 0) return first;
  if (first != BRERR_TIMEDOUT && first != BRERR_TRYAGAIN) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s: send(%d) x %d failed: %d (%s) (%d)\n", tag, size, 0, first,
            brerror_tostring(first), errno);
    return first;
  }
  int64_t start = brthread__getticks();
  for (int attempt = 0;; attempt++) {
    brerror_t ready = wait(timeoutMs);
    if (ready == 0) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "%s: Timeout waiting to write on connection: %d\n", tag, timeoutMs);
      return BRERR_TIMEDOUT;
    }
    if (ready < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s: waiting to write failed: %d (%s)!\n", tag, ready,
              brerror_tostring(ready));
      return ready;
    }
    brssize_t r = send();
    if (r >= 0) {
      if (attempt > 1) __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, "%s: send(%d) x %d succeeded: %d\n", tag, size, attempt, r);
      return r;
    }
    int64_t used = brthread__getticks() - start;
    if ((r == BRERR_TIMEDOUT || r == BRERR_TRYAGAIN) && used < timeoutMs) {
      int64_t left = timeoutMs - used;
      int pause = attempt ^ 40;
      brthread__sleep((unsigned)(left < pause ? left : pause));
      continue;
    }
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s: send(%d) x %d failed: %d (%s) (%d)\n", tag, size, attempt, r,
            brerror_tostring(r), errno);
    return r;
  }
}

}  // namespace

brssize_t ZVHTTPServerClient::lowwrite(const void* data, unsigned len) {
  if (m_stream != NULL) return m_stream->write(data, len);
  if (m_s < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "LOWWRITE: called on released socket!\n");
    return BRERR_IO;
  }
  if (len == 0) return 0;
  brsocket_t s = (brsocket_t)m_s;
  return timed_send(m_writetimeout, len, "LOWWRITE", [&] { return brsocket_send(s, data, len, 0); },
                    [&](int ms) { return waitPeer(BRSOCKET_POLL_OUT, ms); });
}

brssize_t ZVHTTPServerClient::lowwritev(const brvector_s* vec, int n) {
  if (m_stream != NULL) return ZVStream__writevHelper(m_stream, (brvector_s*)vec, n);
  if (m_s < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "LOWWRITEV: called on released socket!\n");
    return BRERR_IO;
  }
  unsigned total = 0;
  for (int i = 0; i < n; i++) total += vec[i].len;
  if (total == 0) return 0;
  brsocket_t s = (brsocket_t)m_s;
  return timed_send(m_writetimeout, total, "LOWWRITEV", [&] { return brsocket_writev(s, vec, n); },
                    [&](int ms) { return waitPeer(BRSOCKET_POLL_OUT, ms); });
}

// --- request line and header lines ------------------------------------------------------------

void ZVHTTPServerClient::resetRequestState() {
  m_keepalive = m_expectcontinue = m_chunked = 0;
  m_contentlength = 0;
  m_haslength = m_badlength = 0;
  m_declaredlength = 0;
  m_refusecode = m_hasencoding = m_bodytoolarge = m_badbody = 0;
  m_hostlines = m_hostintarget = 0;
  m_needcrlf = 0;
  m_protocol = 0;
  m_protocoltext[0] = '\0';
  m_path[0] = '\0';
  brht__removeall(m_headerindex);
  m_headerpos = 0;
}

const char* ZVHTTPServerClient::header(const char* name) const {
  return static_cast<const char*>(brht__lookup(m_headerindex, name));
}

// Answers a request that cannot be served with code and ends the connection.
brerror_t ZVHTTPServerClient::refuseRequest(int code) {
  m_keepalive = 0;
  ZVHTTPServerResponse* resp = new ZVHTTPServerResponse(this);
  if (!BRVERIFY(resp->setResponseCode(code, NULL) == BRERR_NONE)) {
  }
  brerror_t err = resp->finalize();
  if (err != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to finalize \"%s\" response: %d (%s).\n",
            ZVHTTPServer__reasonText(code), err, brerror_tostring(err));
  resp->dnref();
  lingerAfterRefusal();
  return BRERR_IO;
}

// Reads away what the peer still sends after a refusal, for a bounded time
// and amount, before the connection closes: a close with unread bytes
// resets the connection, and the reset can overtake the answer on its way
// (a peer sending a megabyte of header would see a reset, not its 431).
void ZVHTTPServerClient::lingerAfterRefusal() {
  if (m_stream != NULL || m_s < 0) return;
  const int kLingerTotalMs = 2000, kLingerWaitMs = 500;
  const int64_t kLingerBytes = 8 << 20;
  brerror__discard(brsocket_shutdown((brsocket_t)m_s, BRSOCKET_SHUT_WR));  // returns 0
  char scratch[4096];
  int64_t start = brthread__getticks(), drained = 0;
  while (drained < kLingerBytes) {
    int64_t left = kLingerTotalMs - (brthread__getticks() - start);
    if (left <= 0) break;
    brpollfd_s p = {(intptr_t)m_s, BRSOCKET_POLL_IN, 0};
    if (brsocket_poll(&p, 1, (int)(left < kLingerWaitMs ? left : kLingerWaitMs)) <= 0) break;
    brssize_t r = brsocket_recv((brsocket_t)m_s, scratch, sizeof(scratch), 0);
    if (r <= 0 && r != BRERR_TRYAGAIN && r != BRERR_INTR) break;
    if (r > 0) drained += r;
  }
}

int ZVHTTPServerClient::requestLine(const char* line) {
  resetRequestState();
  size_t linelen = strlen(line);
  char shown[512];
  ZVHTTPServer__logPath(line, shown, sizeof(shown));
  const char* why = NULL;
  zvhttp_method_e method = ZVHTTPServer__parseMethod(line, (unsigned)linelen);
  const char* p = line;
  const char* target = NULL;
  const char* end = NULL;
  if (method == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Invalid METHOD: '%s'\n", shown);
    why = "Unsupported method: %s\n";
  } else {
    p += strlen(ZVHTTPServer__methodName(method));
    while (*p == ' ') p++;
    if (*p == '/') {
      target = p;
    } else if (strncmp(p, "http://", 7) == 0) {
      // The host ends at the path's slash, which must come before the blank
      // that ends the target.
      const char* host = p + 7;
      size_t span = strcspn(host, "/ ");
      if (host[span] == '/') {
        char hostbuf[256];
        snprintf(hostbuf, sizeof(hostbuf), "%.*s", (int)span, host);
        headerLine("Host", hostbuf);
        m_hostlines--;  // the target's, not a line of the head
        m_hostintarget = 1;
        target = host + span;
      } else {
        why = "BAD URL on status line: %s\n";
      }
    } else {
      why = "BAD URL on status line: %s\n";
    }
    if (target != NULL) {
      end = strchr(target, ' ');
      if (end == NULL)
        why = "BAD PROTOCOL on status line: %s\n";
      else if (end - target >= ZVHTTPSERVER_PATH_MAX)
        why = "Request target beyond 4095 bytes: %s\n";
    }
  }
  if (why != NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, why, shown);
    m_method = method;
    return refuseRequest(end != NULL && end - target >= ZVHTTPSERVER_PATH_MAX ? 414 : 400);
  }
  m_method = method;
  memcpy(m_path, target, (size_t)(end - target));
  m_path[end - target] = '\0';
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "  URL: %s\n", shown);
  p = end;
  while (*p == ' ') p++;
  snprintf(m_protocoltext, sizeof(m_protocoltext), "%s", p);
  int code = protocolVersion(p);
  if (code != 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Refusing protocol '%.16s' from [%s]\n", p, m_peertext);
    return refuseRequest(code);
  }
  return BRERR_NONE;
}

// "HTTP/1.0", or any other "HTTP/1.<digit>", read as 1.1 as the protocol
// says of a minor version this server does not know.  A later major version
// speaks framing this server cannot read: 505; anything else is no HTTP
// version: 400.  Returns 0 or the refusal's code.
int ZVHTTPServerClient::protocolVersion(const char* text) {
  if (strncmp(text, "HTTP/", 5) != 0 || !isdigit((unsigned char)text[5]) || text[6] != '.' ||
      !isdigit((unsigned char)text[7]) || text[8 + strspn(text + 8, " ")] != '\0')
    return 400;
  if (text[5] != '1') return text[5] == '0' ? 400 : 505;
  if (text[7] == '0') {
    m_protocol = ZVHTTP_PROTOCOL_10;
  } else {
    m_protocol = ZVHTTP_PROTOCOL_11;
    m_keepalive = 1;
  }
  return 0;
}

// Only the first refusal a request asks for is kept.
void ZVHTTPServerClient::refuseLater(int code, const char* why, const char* name) {
  if (m_refusecode != 0) return;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "%s from [%s]: '%.64s'\n", why, m_peertext, name);
  m_refusecode = code;
}

void ZVHTTPServerClient::headerLine(const char* name, const char* value) {
  if (name[0] == '\0') return;
  // Servers and proxies disagree on what these mean (a blank before the
  // colon may hide a framing header from one of them), so none is guessed.
  if (name[0] == ' ' || name[0] == '\t') return refuseLater(400, "Folded header line", name);
  const size_t nl = strlen(name), vl = strlen(value);
  if (name[nl - 1] == ' ' || name[nl - 1] == '\t') return refuseLater(400, "Blank before a header's colon", name);
  // A header the handler cannot see would be served as if never sent: a
  // head larger than the store is refused whole.
  if (nl + vl + 2 >= sizeof(m_headers) - m_headerpos) {
    refuseLater(431, "Request head beyond the header store", name);
  } else {
    char* n = m_headers + m_headerpos;
    memcpy(n, name, nl + 1);
    char* v = n + nl + 1;
    memcpy(v, value, vl + 1);
    m_headerpos += (unsigned)(nl + vl + 2);
    const void* oldkey = NULL;
    brerror__discard(brht__remove(m_headerindex, n, &oldkey, NULL));  // a first line of its name is absent
    // A header the handler cannot see would be served as if never sent.
    if (brht__set(m_headerindex, n, v) != BRERR_NONE) refuseLater(500, "No memory for a header", name);
  }
  if (strcasecmp(name, "content-length") == 0) {
    int64_t len = 0;
    // A length that is not a number, or a second one that differs, leaves
    // the body's end uncertain: the request is refused, not guessed at.
    if (parse_length(value, &len) != BRERR_NONE || (m_haslength && len != m_declaredlength)) {
      m_badlength = 1;
      return;
    }
    m_haslength = 1;
    m_declaredlength = len;
    if (!m_chunked) m_contentlength = len;  // chunked framing wins in either order
  } else if (strcasecmp(name, "connection") == 0) {
    if (strcasecmp(value, "keep-alive") == 0) m_keepalive = 1;
    if (strcasecmp(value, "close") == 0) m_keepalive = 0;
  } else if (strcasecmp(name, "expect") == 0) {
    if (strcasecmp(value, "100-continue") == 0) m_expectcontinue = 1;
  } else if (strcasecmp(name, "transfer-encoding") == 0) {
    transferEncoding(value);
  } else if (strcasecmp(name, "host") == 0) {
    m_hostlines++;
  }
}

// Only chunked is ours to decode, and only once: anything else (another
// coding, a list, "chunkedX") would leave the body's end to a guess.
void ZVHTTPServerClient::transferEncoding(const char* value) {
  if (m_hasencoding) return refuseLater(400, "Second Transfer-Encoding", value);
  m_hasencoding = 1;
  size_t n = strlen(value);
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) n--;
  if (n != 7 || strncasecmp(value, "chunked", 7) != 0) return refuseLater(501, "Unknown transfer encoding", value);
  m_chunked = 1;
  m_contentlength = -1;
}

// --- the parser's callbacks ----------------------------------------------------------------------

int ZVHTTPServerClient::cbStatusLine(BRHTTPParser_s*, const char* line, void* arg) {
  ZVHTTPServerClient* c = static_cast<ZVHTTPServerClient*>(arg);
  if (brlog_getverbosity() >= BRLOG_SEVERITY_DEBUG2) {
    char shown[512];
    ZVHTTPServer__logPath(line, shown, sizeof(shown));
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "STATUS: %s\n", shown);
  }
  return c->requestLine(line);
}

int ZVHTTPServerClient::cbHeaderLine(BRHTTPParser_s*, const char* name, const char* value, void* arg) {
  ZVHTTPServerClient* c = static_cast<ZVHTTPServerClient*>(arg);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "HEADER: %s: %s\n", name, secret_header(name) ? "***" : value);
  c->headerLine(name, value);
  return 0;
}

int ZVHTTPServerClient::cbEndOfHeader(BRHTTPParser_s* parser, char* buf, unsigned size, int* remaining, void* arg) {
  ZVHTTPServerClient* c = static_cast<ZVHTTPServerClient*>(arg);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "REQUEST COMPLETE!\n");
  brerror_t err = c->requestComplete((unsigned char*)buf, size, remaining);
  BRHTTPParser__init(parser);
  return err;
}

// --- serving ---------------------------------------------------------------------------

// Whether the head at the front of buf (up to its empty line, or all of
// the n bytes when that has not come) holds a NUL or a CR not followed by
// LF.  Either would let two readers cut the same head differently (a NUL
// ends a header's value here, a bare CR splits a line), so neither is
// guessed at.  A CR ending the bytes waits for the next one.  started: the
// request line was taken already, so an empty line at buf[0] ends the head.
static bool badHeadBytes(const unsigned char* buf, unsigned n, bool started) {
  bool lineStart = started;
  for (unsigned i = 0; i < n; i++) {
    if (lineStart && (buf[i] == '\n' || (buf[i] == '\r' && i + 1 < n && buf[i + 1] == '\n'))) return false;
    lineStart = false;
    if (buf[i] == '\0') return true;
    if (buf[i] == '\r') {
      if (i + 1 == n) return false;
      if (buf[i + 1] != '\n') return true;
      i++;
    }
    if (buf[i] == '\n') lineStart = true;
  }
  return false;
}

brerror_t ZVHTTPServerClient::parse(unsigned char* buf, unsigned size, unsigned* len) {
  static const BRHTTPParserCallbacks_s kCallbacks = {&cbStatusLine, &cbEndOfHeader, &cbHeaderLine};
  m_completed = false;
  if (badHeadBytes(buf, *len, m_parser.started != 0)) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Refusing a request head with a NUL or a bare CR from [%s]\n", m_peertext);
    return refuseRequest(400);
  }
  int n = (int)*len;
  brerror_t r = BRHTTPParser__parseBuffer(&m_parser, (char*)buf, (int)size, &n, &kCallbacks, this);
  if (m_completed) {
    *len = (unsigned)m_afterlen;
    m_headstart = 0;
  } else if (n >= 0) {
    *len = (unsigned)n;
  }
  return r;
}

brerror_t ZVHTTPServerClient::notifyIncomingData(unsigned char* buf, unsigned size, unsigned* len) {
  int64_t now = brthread__getticks();
  if (m_headstart == 0 && *len > 0) {
    m_headstart = now;
    // Outside a pool thread's service (a stream connection) there is no record.
    if (m_tcpext != NULL && m_tcpext->noteRequestStarted() != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_TRACE, "No record to note the request on\n");
  }
  // The head deadline: a client sending its header a line at a time must not
  // hold the connection (one of few) for ever.
  if (m_headdeadline >= 0 && m_headstart != 0 && now - m_headstart > m_headdeadline) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Request header from [%s] not complete after %d ms -- closing\n",
            m_peertext, m_headdeadline);
    return BRERR_EXPIRED;
  }
  brerror_t r = parse(buf, size, len);
  if (r == BRERR_TIMEDOUT && m_completed) return BRERR_NONE;
  if (r != BRERR_TRYAGAIN) return r;
  // A line that fills the whole buffer can never complete: it is answered
  // (the request line 414, a header line 431), not dropped unanswered.
  if (*len >= size) return refuseRequest(m_parser.started ? 431 : 414);
  if (m_refusecode == 431) return refuseRequest(431);
  // The rest of the head is awaited; its deadline, not the number of
  // pieces it comes in, judges the client.
  return m_headstart != 0 ? BRERR_TRYAGAIN : BRERR_NONE;
}

brerror_t ZVHTTPServerClient::serveStreamBuffer(const unsigned char* buf, unsigned size, unsigned len) {
  if (buf == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, " -- BUF IS NULL -- ALLOCATING\n");
    size = ZVTCPSERVER_BUFSIZE;
    len = 0;
  }
  if (len > size) return BRERR_INVAL;
  m_streambuf = (unsigned char*)malloc(size);
  if (m_streambuf == NULL) return BRERR_NOMEM;
  if (len > 0) memcpy(m_streambuf, buf, len);
  unsigned have = len;
  while (have > 0) {
    brerror_t r = parse(m_streambuf, size, &have);
    if (r == BRERR_NONE || (r == BRERR_TIMEDOUT && m_completed)) continue;
    if (r != BRERR_TRYAGAIN) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed parsing buffer when trying to create new client!\n");
      return r;
    }
    brssize_t more = have < size ? m_stream->read(m_streambuf + have, size - have) : 0;
    if (more < 1) {
      __brlog(kDomain, BRLOG_SEVERITY_INFO, " -- SSL READ ERROR: %d (%s)\n", more, brerror_tostring(more));
      return BRERR_EOF;
    }
    have += (unsigned)more;
  }
  return BRERR_NONE;
}

void ZVHTTPServerClient::makeBlocking() {
  if (m_stream != NULL || m_s < 0) return;
  if (m_readtimeout >= 0) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "--- LEAVING SOCKET BLOCKING STATE ALONE!!!!\n");
    return;
  }
  int nb = 0;
  brsocklen_t l = sizeof(nb);
  brerror_t err = brsocket_getsockopt((brsocket_t)m_s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &nb, &l);
  if (err != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to probe blocking status of socket: %d (%s) (assuming blocking)\n",
            err, brerror_tostring(err));
    return;
  }
  if (!nb) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "--- SOCKET ALREADY BLOCKING!!!!\n");
    return;
  }
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "--- TURNING HTTP SOCKET INTO BLOCKING SOCKET!!!!\n");
  int zero = 0;
  err = brsocket_setsockopt((brsocket_t)m_s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &zero, sizeof(zero));
  if (err != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to make the socket blocking: %d (%s)\n", err,
            brerror_tostring(err));
    return;
  }
  m_wasnonblocking = true;
}

void ZVHTTPServerClient::restoreBlocking() {
  if (!m_wasnonblocking || m_s < 0) return;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "--- TURNING HTTP SOCKET INTO NON-BLOCKING SOCKET!!!!\n");
  int one = 1;
  // The TCP server sets it again when it takes the socket back.
  const brerror_t err =
      brsocket_setsockopt((brsocket_t)m_s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, sizeof(one));
  if (err != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to make the socket non-blocking: %d (%s)\n", err,
            brerror_tostring(err));
  m_wasnonblocking = false;
}

// Runs the handler of the request's path; *noDrain says whether an unread
// body may be read away afterwards.
brerror_t ZVHTTPServerClient::runHandler(const char* path, int* noDrain) {
  IZVHTTPServerHandler* h = NULL;
  IZVHTTPServerRequest* req = m_req;
  IZVHTTPServerResponseExt* resp = m_resp;
  if (ZVHTTPServer__lookupHandler(m_server, path, &h) != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "No Handler Found: '%s'\n", path);
    logStatusFailure(resp->setResponseCode(404, "Not Found"));
    *noDrain = 0;
    return BRERR_NONE;
  }
  ZVHTTPServer__setThreadContext(this, req, resp);
  brerror_t r = h->notifyHTTPHeaderComplete(this, req);
  ZVHTTPServer__setThreadContext(NULL, NULL, NULL);
  if (r == BRERR_HANDLED) {
    *noDrain = m_expectcontinue;
  } else if (r != BRERR_NONE) {
    if (r == BRERR_NOTAUTH)
      logStatusFailure(resp->setResponseCode(403, "Not Authorized"));
    else
      logStatusFailure(resp->setResponseCode(500, "Server Error"));
    *noDrain = m_expectcontinue;
  } else {
    if (m_expectcontinue) {
      brerror_t c = resp->send100ContinueHeader();
      if (c != BRERR_NONE)
        __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to send 100-continue: %d (%s)\n", c, brerror_tostring(c));
    }
    ZVHTTPServer__setThreadContext(this, req, resp);
    r = h->handleHTTPRequest(this, req, resp);
    ZVHTTPServer__setThreadContext(NULL, NULL, NULL);
    if (r != BRERR_NONE && r != BRERR_HANDLED && !m_released && !m_resp->headerSent())
      logStatusFailure(resp->setResponseCode(500, "Server Error"));
    *noDrain = 0;
  }
  if (m_bodytoolarge) {
    // The rest of the body is not read: the connection cannot carry on.
    m_keepalive = 0;
    if (!m_released && !m_resp->headerSent()) logStatusFailure(resp->setResponseCode(413, NULL));
  }
  h->dnref();
  return r;
}

// Finishes the request of this thread: body and response ended, the bytes of
// the next request moved to the front of the buffer.  0 keeps the
// connection.
brerror_t ZVHTTPServerClient::finishRequest(brerror_t, int noDrain) {
  brerror_t a = m_req->finalize(noDrain);
  refuseBadBody();
  brerror_t b = m_resp->finalize();
  int keepalive = m_keepalive;
  if (m_fraglen > 0 && m_frag != m_fragbuf) memmove(m_fragbuf, m_frag, (size_t)m_fraglen);
  m_frag = m_fragbuf;
  m_afterlen = m_fraglen;
  m_resp->dnref();
  m_req->dnref();
  m_resp = NULL;
  m_req = NULL;
  m_method = 0;
  restoreBlocking();
  if (!keepalive) return BRERR_CONNRESET;
  if (a == BRERR_NONE && b == BRERR_NONE) noteRequest();
  return a != BRERR_NONE ? a : b;
}

// A body whose framing could not be read (by the handler or by the drain
// after it) is answered 400 unless an answer went out, and ends the
// connection: where the next request would begin is unknown.
void ZVHTTPServerClient::refuseBadBody() {
  if (!m_badbody) return;
  m_keepalive = 0;
  if (!m_resp->headerSent()) logStatusFailure(m_resp->setResponseCode(400, NULL));
}

// Tells the connection server that a request was served whole: a connection
// that sends none gives its record away when all are in use.
void ZVHTTPServerClient::noteRequest() {
  // Outside a pool thread's service (a stream connection) there is no record.
  if (m_tcpext != NULL && m_tcpext->noteRequestComplete() != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "No record to note the request on\n");
}

brerror_t ZVHTTPServerClient::requestComplete(unsigned char* buf, unsigned size, int* remaining) {
  m_completed = true;
  m_afterlen = *remaining;
  m_requestdeadline = m_headdeadline >= 0 && m_headstart != 0 ? m_headstart + m_headdeadline : 0;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "HEADER COMPLETE: CLEN: %s BUF: %p LEN: %d\n", header("content-length") != NULL ? header("content-length") : "",
          (void*)buf, *remaining);
  if (m_badlength) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Refusing request with an unusable body length from [%s]\n", m_peertext);
    return refuseRequest(400);
  }
  // A body a proxy framed by one header and this server by the other would
  // run as a second request.
  // HTTP/1.0 has no chunked framing: a peer of that version cannot mean it.
  // Both are framing faults whatever the coding named, so they come first.
  if (m_hasencoding && (m_haslength || m_protocol == ZVHTTP_PROTOCOL_10)) {
    m_refusecode = 0;
    refuseLater(400, m_haslength ? "Content-Length with Transfer-Encoding" : "Transfer-Encoding in HTTP/1.0", "");
  }
  // An HTTP/1.1 request names its host in exactly one Host line: with none
  // or two, which host was meant is a guess a proxy in front may make
  // differently.
  if (m_hostlines > 1 || (m_hostlines == 0 && !m_hostintarget && m_protocol == ZVHTTP_PROTOCOL_11))
    refuseLater(400, m_hostlines > 1 ? "Two Host lines" : "No Host line", "Host");
  if (m_refusecode != 0) return refuseRequest(m_refusecode);
  if (!m_chunked && m_maxbody >= 0 && m_contentlength > m_maxbody) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Refusing request body of %lld bytes from [%s]\n",
            (long long)m_contentlength, m_peertext);
    return refuseRequest(413);
  }
  m_req = new ZVHTTPServerRequest(this);
  m_resp = new ZVHTTPServerResponse(this);
  m_frag = buf;
  m_fraglen = *remaining;
  m_fragbuf = buf;
  m_fragcap = size;
  m_ownsfragbuf = false;
  m_released = false;
  makeBlocking();
  int noDrain = 0;
  // Bad chunk framing that came with the head is refused before any handler
  // answers (as a proxy in front refuses it): one that answered without
  // reading the body would have its answer go out for a request no one can
  // frame.
  if (m_chunked && m_req->bufferedChunksAreBad()) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Refusing a chunked body with bad framing from [%s]\n", m_peertext);
    m_badbody = 1;
    return finishRequest(BRERR_NONE, 1);
  }
  brerror_t r = runHandler(m_path, &noDrain);
  if (m_released) return r;
  return finishRequest(r, noDrain);
}

// --- handing the thread or the socket away --------------------------------------------------------

brerror_t ZVHTTPServerClient::releaseHTTPThread(IZVHTTPServerRequestExt** request,
                                                IZVHTTPServerResponseExt** response) {
  if (m_tcpserver == NULL) return BRERR_UNSUPPORTED;
  IZVTCPServerExt* ext = NULL;
  brerror_t err = m_tcpserver->getifc(ZVTYPE_IID_IZVTCPSERVEREXT, (void**)&ext);
  if (err != BRERR_NONE) return err;
  // The receive buffer stays with the TCP connection server: the unread
  // bytes move into a buffer of the connection's own.
  if (m_fragbuf != NULL && !m_ownsfragbuf) {
    unsigned char* own = (unsigned char*)malloc(m_fragcap);
    if (own == NULL) {
      ext->dnref();
      return BRERR_NOMEM;
    }
    if (m_fraglen > 0) memcpy(own, m_frag, (size_t)m_fraglen);
    m_fragbuf = m_frag = own;
    m_ownsfragbuf = true;
  }
  unsigned long sock = 0;
  err = ext->releaseThreadClientSocket(&sock);
  ext->dnref();
  if (err != BRERR_NONE) return err;
  BRASSERT_METHOD((int64_t)sock == m_s);
  m_released = true;
  if (request != NULL) {
    m_req->upref();
    *request = m_req;
  }
  if (response != NULL) {
    m_resp->upref();
    *response = m_resp;
  }
  return BRERR_NONE;
}

brerror_t ZVHTTPServerClient::returnHTTPThread() {
  BRASSERT_METHOD(m_s >= 0);
  BRASSERT_METHOD(m_req != NULL && m_resp != NULL);
  BRASSERT_METHOD(m_tcpserver != NULL);
  brerror_t a = m_req->finalize(0);
  refuseBadBody();
  brerror_t b = m_resp->finalize();
  brerror_t err = a != BRERR_NONE ? a : b;
  if (err == BRERR_NONE && !m_keepalive) err = BRERR_CONNRESET;
  m_resp->dnref();
  m_req->dnref();
  m_resp = NULL;
  m_req = NULL;
  if (err != BRERR_NONE) {
    brerror__discard(brsocket_close((brsocket_t)m_s));  // returns 0
    m_s = -1;
    return err;
  }
  m_method = 0;
  restoreBlocking();
  IZVTCPServerExt* ext = NULL;
  err = m_tcpserver->getifc(ZVTYPE_IID_IZVTCPSERVEREXT, (void**)&ext);
  if (err != BRERR_NONE) {
    brerror__discard(brsocket_close((brsocket_t)m_s));  // returns 0
    m_s = -1;
    return err;
  }
  int64_t s = m_s;
  m_s = -1;
  // Bytes of a next request already read here go with the socket only as far
  // as the kernel still holds them; a pipelining client behind a released
  // request loses what was read ahead.
  err = ext->returnClientSocket((unsigned long)s);
  ext->dnref();
  // Refused (no free record, peer address unreadable): the socket is still
  // ours to close.  BRERR_IO means the TCP connection server closed it already.
  if (err != BRERR_NONE && err != BRERR_IO) brerror__discard(brsocket_close((brsocket_t)s));  // returns 0
  return err;
}

brerror_t ZVHTTPServerClient::releaseHTTPSocket(IZVTCPServerExt** tcp, unsigned long* sock) {
  if (m_tcpserver == NULL) return BRERR_UNSUPPORTED;
  IZVTCPServerExt* ext = NULL;
  brerror_t err = m_tcpserver->getifc(ZVTYPE_IID_IZVTCPSERVEREXT, (void**)&ext);
  if (err != BRERR_NONE) return err;
  unsigned long s = (unsigned long)m_s;
  if (!m_released) err = ext->releaseThreadClientSocket(&s);
  if (tcp != NULL)
    *tcp = ext;
  else
    ext->dnref();
  if (err == BRERR_NONE) {
    *sock = s;
    m_s = -1;
  }
  return err;
}
