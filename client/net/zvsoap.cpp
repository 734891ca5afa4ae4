#include "zvsoap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "brlog.h"
#include "brstr.h"
#include "brxml.h"
#include "zvbrhttpreqstrm.h"
#include "zvhttpserver.h"
#include "zvmemstream.h"
#include "zvpktm.h"
#include "zvrpcserialize.h"

namespace {

const char kZvsoap[] = "ZVSOAP";
const char kSoap[] = "SOAP";

// Only a Content-Length that is no decimal number is ever refused, and the
// headers built here never are.
void addBuiltHeader(BRHTTPRequest_s* req, const char* name, const char* value) {
  brerror__discard(BRHTTPRequest__addRequestHeader(req, name, value));
}
const char kSoapS[] = "SOAP-S";
const char kSoapA[] = "SOAP-A";
const char kPktS[] = "PKT-S";

const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><";
const char kEncodingStyle[] = " soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
const char kEnvelopeTail[] = "></soapenv:Body></soapenv:Envelope>";
const char kMasked[] = "XXXXXXXXXXXX";

char* copyText(const char* s) { return s != NULL ? strdup(s) : NULL; }
const char* text(const char* s) { return s != NULL ? s : ""; }

bool allBlank(const char* p, unsigned len) {
  for (unsigned i = 0; i < len; i++)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
  return true;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

uint64_t ZVSoap__replyLimit(const char* method) {
  return method != NULL && strncmp(method, "list", 4) == 0 ? ZVSOAP_LISTING_REPLY_MAX : ZVSOAP_REPLY_MAX;
}

namespace {

bool isServerError(int status) { return status >= 500 && status <= 599; }

BR_MUST_CHECK brerror_t put(IZVStream* out, const char* s) {
  const brssize_t n = out->write(s, strlen(s));
  return n < 0 ? (brerror_t)n : BRERR_NONE;
}

BR_MUST_CHECK brerror_t putEscaped(IZVStream* out, const char* s) {
  if (s == NULL) return BRERR_NONE;
  const int rc = BRXMLParser__escapeToStream(s, ZVStream__xmlWriter, out);
  return rc < 0 ? rc : BRERR_NONE;
}

// The request stream of a body: the stream the writers see buffers into
// 4096 bytes, each flush going out as one chunk.
struct BodyWriter {
  explicit BodyWriter(BRHTTPRequest_s* req)
      : reqstrm(req), mem(ZVSTREAM_WRITE | ZVMEMSTREAM_WRITETHROUGH, buf, sizeof(buf), &reqstrm) {}
  IZVMemStream* out() { return &mem; }
  char buf[4096];
  ZVBRHTTPReqStrm reqstrm;
  ZVMemStream mem;
};

// One element per argument; the first error stops the writing.
BR_MUST_CHECK brerror_t writeTextArg(IZVMemStream* w, const char* name, const char* value) {
  __brlog(kSoap, BRLOG_SEVERITY_DEBUG, "      '%s' -> '%s'\n", text(name),
          brlog__isSecretName(name) ? kMasked : text(value));
  brerror_t rc;
  if ((rc = put(w, "<")) || (rc = put(w, text(name))) || (rc = put(w, " xsi:type=\"xsd:string\">")) ||
      (rc = putEscaped(w, value)) || (rc = put(w, "</")) || (rc = put(w, text(name))) || (rc = put(w, ">")))
    return rc;
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t writeObjectArg(IZVMemStream* w, const ZVSoapArg_s* a) {
  brerror_t rc;
  if ((rc = put(w, "<")) || (rc = put(w, text(a->name))) || (rc = put(w, ">"))) return rc;
  if (a->value != NULL) {
    rc = a->type == ZVTYPE_IID_IZVMAP
             ? ZVRPCServer__serializeXMLMap(w, static_cast<IZVMap*>(a->value), NULL, 0)
             : ZVRPCServer__serializeXMLIter(w, static_cast<IZVIter*>(a->value), NULL, NULL, 0);
    if (rc) return rc;
  }
  if ((rc = put(w, "</")) || (rc = put(w, text(a->name))) || (rc = put(w, ">"))) return rc;
  return BRERR_NONE;
}

// Types other than text, map and list have no caller; they are left out.
BR_MUST_CHECK brerror_t writeArgs(IZVMemStream* w, int n, const ZVSoapArg_s* args, va_list va) {
  brerror_t rc = BRERR_NONE;
  if (args != NULL) {
    for (int i = 0; i < n && rc == BRERR_NONE; i++) {
      const ZVSoapArg_s* a = &args[i];
      if (a->type == 0 || a->type == ZVTYPE_STRING)
        rc = writeTextArg(w, a->name, static_cast<const char*>(a->value));
      else if (a->type == ZVTYPE_IID_IZVMAP || a->type == ZVTYPE_IID_IZVITER)
        rc = writeObjectArg(w, a);
    }
    return rc;
  }
  va_list ap;
  va_copy(ap, va);
  for (const char* name = va_arg(ap, const char*); name != NULL && rc == BRERR_NONE;
       name = va_arg(ap, const char*))
    rc = writeTextArg(w, name, va_arg(ap, const char*));
  va_end(ap);
  return rc;
}

// The whole envelope of one call; the first error stops the writing.
BR_MUST_CHECK brerror_t writeEnvelope(IZVMemStream* w, const char* method, int n, const ZVSoapArg_s* args, va_list va) {
  brerror_t rc;
  if ((rc = put(w, kEnvelopeHead)) || (rc = put(w, method)) || (rc = put(w, kEncodingStyle)) ||
      (rc = writeArgs(w, n, args, va)) || (rc = put(w, "</")) || (rc = put(w, method)) || (rc = put(w, kEnvelopeTail)))
    return rc;
  return BRERR_NONE;
}

// Events of a connection the transport no longer follows.
int ignoreEvent(BRHTTPConnection_s*, BRHTTPRequest_s*, brhttp_async_event_e, void*) { return 0; }

// A va_list that holds only the terminating NULL name.
int callWithEmptyList(ZVSoap* soap, const char* method, ZVMap* map, int n, const ZVSoapArg_s* args, ...) {
  va_list va;
  va_start(va, args);
  const int rc = soap->syncOpVN(method, map, n, args, va);
  va_end(va);
  return rc;
}

}  // namespace


unsigned ZVSoap__portOf(IZVURL* url) {
  const unsigned port = url->getPort();
  if (port != 0) return port;
  return strcmp(url->getScheme(), "https") == 0 ? 443 : 80;
}

// ---- construction -------------------------------------------------------------

ZVSoap::ZVSoap(IZVURL* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags) {
  init(url, em, auth, pool, flags);
}

ZVSoap::ZVSoap(const char* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags) {
  IZVURL* parsed = NULL;
  if (url == NULL || ZVURL__newFromString(&parsed, url) != BRERR_NONE) parsed = NULL;
  init(parsed, em, auth, pool, flags);
  if (parsed) parsed->dnref();
}

void ZVSoap::init(IZVURL* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags) {
  m_parser.m_dumpSeverity = BRLOG_SEVERITY_DEBUG;
  m_pool = pool;
  if (m_pool) m_pool->upref();
  m_conn = NULL;
  m_url = url;
  if (m_url) m_url->upref();
  m_httpFlags = 0;
  m_ctimeout = 30000;
  m_wtimeout = -1;
  m_rtimeout = 30000;
  m_actionFormat = NULL;
  m_auth = copyText(auth);
  m_flags = flags;
  m_em = em;
  m_inCleanup = 0;
  m_complete = NULL;
  m_req = NULL;
  m_method[0] = 0;
  m_held = 0;
  m_map = NULL;
  m_types = NULL;
  m_filter = NULL;
  m_replyIncomplete = 0;
  m_replyTooLarge = 0;
  m_forceClosed = 0;
  m_body = NULL;
  m_dropping = 0;
  m_sockDup = -1;
}

ZVSoap::~ZVSoap() {
  cleanupInflight();
  if (m_conn && m_pool) {
    m_conn->evt_cb = NULL;
    brerror__discard(m_pool->releaseHTTPConn(m_url, m_conn));  // the pool or a close takes it over either way
    m_conn = NULL;
  }
  dropOwnConnection();
  unpublishSocket();
  if (m_url) m_url->dnref();
  if (m_pool) m_pool->dnref();
  free(m_actionFormat);
  free(m_auth);
}

brerror_t ZVSoap::initialize(IZVURL* url, unsigned httpFlags, int timeoutMs, IZVHTTPConnPool* pool) {
  if (m_complete != NULL) return BRERR_BUSY;
  cleanupInflight();
  if (m_pool == NULL) dropOwnConnection();
  if (url) url->upref();
  if (m_url) m_url->dnref();
  m_url = url;
  if (pool) pool->upref();
  if (m_pool) m_pool->dnref();
  m_pool = pool;
  m_httpFlags = httpFlags;
  m_ctimeout = timeoutMs;
  m_rtimeout = timeoutMs;
  m_wtimeout = -1;
  m_types = NULL;
  m_filter = NULL;
  return BRERR_NONE;
}

brerror_t ZVSoap::setTimeout(int connectMs, int writeMs, int readMs) {
  m_ctimeout = connectMs;
  m_wtimeout = writeMs;
  m_rtimeout = readMs;
  if (m_conn && m_pool == NULL)
    return BRHTTPConnection__setTimeouts(m_conn, (unsigned)connectMs, (unsigned)readMs, (unsigned)writeMs);
  return BRERR_NONE;
}

brerror_t ZVSoap::useTypeList(const ZVSoapType_s* types) {
  m_types = types;
  return BRERR_NONE;
}

brerror_t ZVSoap::useDataFilter(const ZVCommandParserDataFilter_s* filter) {
  m_filter = filter;
  return BRERR_NONE;
}

brerror_t ZVSoap::setActionFormat(const char* fmt) {
  char* copy = NULL;
  if (fmt != NULL && (copy = strdup(fmt)) == NULL) return BRERR_NOMEM;
  free(m_actionFormat);
  m_actionFormat = copy;
  return BRERR_NONE;
}

// ---- connection ---------------------------------------------------------------

void ZVSoap::dropOwnConnection() {
  BRHTTPConnection_s* conn = m_conn;
  if (conn == NULL || m_pool != NULL) return;
  __atomic_store_n(&m_conn, (BRHTTPConnection_s*)NULL, __ATOMIC_RELEASE);
  unpublishSocket();
  // An event-driven connection reports its own close: to no one now.
  if (conn->em != NULL) conn->evt_cb = ignoreEvent;
  brerror__discard(BRHTTPConnection__close(conn));  // the destroy below ends it either way
  const brerror_t rc = BRHTTPConnection__destroy(conn);
  if (rc != BRERR_NONE)
    __brlog(kSoap, BRLOG_SEVERITY_WARNING, "Failed to destroy the connection: %d (%s)\n", rc, brerror_tostring(rc));
}

brerror_t ZVSoap::checkConnect() {
  // An event-driven connection is not reopened by its next request: one the
  // server closed between calls is replaced.
  if (m_conn && eventDriven() && !BRHTTPConnection__isConnected(m_conn)) dropOwnConnection();
  if (m_conn) return BRERR_NONE;
  if (m_url == NULL) return BRERR_NOCONN;
  __brlog(kZvsoap, BRLOG_SEVERITY_DEBUG1, "Connecting to '%s://%s:%u'...\n", m_url->getScheme(), text(m_url->getHostname()),
          ZVSoap__portOf(m_url));
  BRHTTPConnection_s* conn = NULL;
  brerror_t rc;
  if (m_pool)
    rc = m_pool->getHTTPConn(m_url, &conn);
  else if (m_em)
    rc = BRHTTPConnection__newAsync(&conn, m_url->getScheme(), text(m_url->getHostname()), (int)ZVSoap__portOf(m_url),
                                    m_httpFlags, m_em, connectionEvent, this);
  else
    rc = BRHTTPConnection__new(&conn, m_url->getScheme(), text(m_url->getHostname()), (int)ZVSoap__portOf(m_url),
                               m_httpFlags, (unsigned)m_ctimeout, (unsigned)m_rtimeout, (unsigned)m_wtimeout);
  if (rc != BRERR_NONE) {
    __brlog(kZvsoap, BRLOG_SEVERITY_DEBUG1, "Connection failed: %d (%s)\n", rc, brerror_tostring(rc));
    return rc;
  }
  __atomic_store_n(&m_conn, conn, __ATOMIC_RELEASE);
  __brlog(kZvsoap, BRLOG_SEVERITY_DEBUG2, eventDriven() ? "Connection aysnchronously pending\n" : "Connection successful\n");
  return BRERR_NONE;
}

brerror_t ZVSoap::forceClose() {
  __atomic_store_n(&m_forceClosed, 1, __ATOMIC_RELEASE);
  if (eventDriven()) {
    // Only the reactor's thread touches an event-driven connection: the
    // shutdown runs there, in its next pass, and the call then ends through
    // the connection's loss.
    upref();
    if (brem__newEventNRemove(m_em, NULL, "SOAP-FORCECLOSE", BREVENT_TYPE_TIMER, 0, 0, NULL, forceCloseEvent, this,
                              releaseAfterEvent) != BRERR_NONE)
      dnref();
    return BRERR_NONE;
  }
  std::lock_guard<std::mutex> lock(m_sockLock);
  if (m_sockDup >= 0) shutdown(m_sockDup, SHUT_RDWR);
  return BRERR_NONE;
}

// forceClose reaches a synchronous call's socket through a descriptor of
// its own: the connection record belongs to the calling thread, which may
// close the connection's descriptor (and the number be reused) at any
// time.  A duplicate keeps the very socket the call waits on.
void ZVSoap::publishSocket() {
  BRHTTPConnection_s* conn = m_conn;
  const int fd = conn != NULL ? (int)conn->sock : -1;
  const int dup = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  std::lock_guard<std::mutex> lock(m_sockLock);
  if (m_sockDup >= 0) close(m_sockDup);
  m_sockDup = dup;
}

void ZVSoap::unpublishSocket() {
  std::lock_guard<std::mutex> lock(m_sockLock);
  if (m_sockDup >= 0) close(m_sockDup);
  m_sockDup = -1;
}

void ZVSoap::shutdownSocket() {
  BRHTTPConnection_s* conn = __atomic_load_n(&m_conn, __ATOMIC_ACQUIRE);
  if (conn != NULL && conn->sock >= 0) shutdown(conn->sock, SHUT_RDWR);
}

brint_t ZVSoap::forceCloseEvent(brevent_s* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  brerror__discard(brem__removeEvent(ev, 0));  // its own event, on the owner thread: removed at once
  static_cast<ZVSoap*>(ev->data)->shutdownSocket();
  return 0;
}

void ZVSoap::releaseAfterEvent(void* data) { static_cast<ZVSoap*>(data)->dnref(); }

// ---- requests -----------------------------------------------------------------

int ZVSoap::newPost(const char* path, BRHTTPRequest_s** out) {
  const brerror_t rc = BRHTTPConnection__newRequest(m_conn, out, "POST", path, "HTTP/1.1");
  if (rc != BRERR_NONE)
    __brlog(kSoap, BRLOG_SEVERITY_WARNING, "Failed to create POST request: %d (%s)\n", rc, brerror_tostring(rc));
  return rc;
}

// A call without its credentials would be refused by the peer for the wrong
// reason: no memory for them fails the call.
brerror_t ZVSoap::addAuthHeader(BRHTTPRequest_s* req) {
  if (m_auth == NULL) return BRERR_NONE;
  const size_t len = strlen(m_auth) + 7;
  char* value = static_cast<char*>(malloc(len));
  if (value == NULL) return BRERR_NOMEM;
  snprintf(value, len, "Basic %s", m_auth);
  addBuiltHeader(req, "Authorization", value);
  free(value);
  return BRERR_NONE;
}

brerror_t ZVSoap::addSoapHeaders(BRHTTPRequest_s* req, const char* method) {
  const brerror_t rc = addAuthHeader(req);
  if (rc != BRERR_NONE) return rc;
  char action[256];
  if (m_flags & ZVSOAP_FLAG_EMPTYACTION)
    snprintf(action, sizeof(action), "\"\"");
  else if (m_actionFormat != NULL)
    snprintf(action, sizeof(action), m_actionFormat, method);
  else
    snprintf(action, sizeof(action), "%s", method);
  addBuiltHeader(req, "SoapAction", action);
  addBuiltHeader(req, "Content-Type", "text/xml; charset=\"utf-8\"");
  addBuiltHeader(req, "Transfer-Encoding", "chunked");
  return BRERR_NONE;
}

int ZVSoap::startRequestVN(const char* method, int n, const ZVSoapArg_s* args, va_list va) {
  BRHTTPRequest_s* req = NULL;
  brerror_t rc = newPost(text(m_url->getPath()), &req);
  if (rc != BRERR_NONE) return rc;
  m_req = req;  // the call's clean-up ends it whatever follows
  if ((rc = addSoapHeaders(req, method)) != BRERR_NONE) return rc;
  __brlog(kSoap, BRLOG_SEVERITY_DEBUG, ">>> SOAP-METHOD (%s)\n", method);

  BodyWriter* w = new BodyWriter(req);
  if ((rc = writeEnvelope(w->out(), method, n, args, va)) == BRERR_NONE) rc = w->mem.sync();
  delete w;
  return rc;
}

int ZVSoap::startRequestVNPKT(const char* method, int n, const ZVSoapArg_s* args, va_list va) {
  const char* base = text(m_url->getPath());
  const size_t baseLen = strlen(base);
  if (baseLen + strlen(method) >= ZVSOAP_PKT_PATH_MAX) {
    __brlog(kPktS, BRLOG_SEVERITY_ERROR, "Trying to connect to path: %s too long!\n", base);
    return BRERR_NOSPACE;
  }
  char path[ZVSOAP_PKT_PATH_MAX + 2];
  snprintf(path, sizeof(path), "%s%s%s", base, baseLen > 0 && base[baseLen - 1] != '/' ? "/" : "", method);

  ZVPKTMessage* msg = ZVPKTMessage::createEmpty(NULL);
  if (msg == NULL) return BRERR_NOMEM;
  BRHTTPRequest_s* req = NULL;
  brerror_t rc = newPost(path, &req);
  if (rc != BRERR_NONE) {
    msg->dnref();
    return rc;
  }
  m_req = req;  // the call's clean-up ends it whatever follows
  if ((rc = addAuthHeader(req)) != BRERR_NONE) {
    msg->dnref();
    return rc;
  }
  addBuiltHeader(req, "Content-Type", "application/octet-stream");
  __brlog(kSoap, BRLOG_SEVERITY_DEBUG, ">>> PKT-METHOD (%s)\n", method);
  if (args != NULL) {
    rc = ZVPKTConv__soapArgsToMessage(args, n, msg);
  } else {
    va_list ap;
    va_copy(ap, va);
    rc = ZVPKTConv__valistToMessage(ap, msg);
    va_end(ap);
  }
  // Binary bodies carry the session token: the dump masks it and stays at
  // debug level.
  if (rc == BRERR_NONE) brerror__discard(msg->dumpLog(kPktS, ZVPKT_DUMP_SEVERITY));  // a dump cut short still serves
  const int size = rc == BRERR_NONE ? msg->serializeStream(NULL) : 0;
  if (rc == BRERR_NONE && size <= 0) {
    addBuiltHeader(req, "Content-Length", "0");
  } else if (rc == BRERR_NONE) {
    addBuiltHeader(req, "Transfer-Encoding", "chunked");
    BodyWriter* w = new BodyWriter(req);
    const int written = msg->serializeStream(w->out());
    rc = written < size ? BRERR_IO : w->mem.sync();
    delete w;
  }
  msg->dnref();
  return rc;
}

int ZVSoap::startRequest(bool binary, const char* method, int n, const ZVSoapArg_s* args, va_list va) {
  return binary ? startRequestVNPKT(method, n, args, va) : startRequestVN(method, n, args, va);
}

// ---- replies ------------------------------------------------------------------

void ZVSoap::dumpResponse(BRHTTPRequest_s* req, brlog_severity_e severity) {
  char piece[1023];
  int got;
  while ((got = BRHTTPRequest__receiveResponseBody(req, piece, sizeof(piece) - 1)) > 0) {
    piece[got] = 0;
    __brlog(kZvsoap, severity, "%s\n", piece);
  }
}

int ZVSoap::dropRest(BRHTTPRequest_s* req) {
  if (!m_dropping) __brlog(kSoap, BRLOG_SEVERITY_WARNING, "+++ No Space to put data -- Throwing it away!\n");
  m_dropping = 1;
  m_replyIncomplete = 1;
  int got;
  while ((got = BRHTTPRequest__receiveResponseBody(req, NULL, ZVSOAP_RECVBUF_SIZE)) > 0) {
  }
  return got;
}

// Reads the body into the receive buffer and feeds the reader after every
// read; returns the last read's result.
int ZVSoap::readXMLBody(BRHTTPRequest_s* req) {
  // The event-driven mode comes back with the rest of an overflowing body.
  if (m_dropping) return dropRest(req);
  int got;
  for (;;) {
    got = BRHTTPRequest__receiveResponseBody(req, m_recv + m_held, ZVSOAP_RECVBUF_SIZE - m_held);
    if (got <= 0) return got;
    m_held += (unsigned)got;
    if (m_parser.parseBuffer(m_recv, &m_held) != BRERR_NONE) m_replyIncomplete = 1;
    if (m_held >= ZVSOAP_RECVBUF_SIZE) {
      const int last = dropRest(req);
      return eventDriven() ? last : 0;
    }
  }
}

int ZVSoap::asyncRead(BRHTTPRequest_s* req, int status) {
  if (req != m_req) {
    __brlog(kSoapA, BRLOG_SEVERITY_ERROR, "+++ async read for different request!\n");
    brabort_f(__func__, __LINE__);
  }
  if (status < 0) {
    __brlog(kSoap, BRLOG_SEVERITY_WARNING, "  -- [%s] ERROR receiving response %d (%s)\n", m_method, status,
            brerror_tostring(status));
    return status;
  }
  if (!isSuccess(status) && !isServerError(status)) {
    if (status >= 400 && status <= 499) {
      __brlog(kSoap, BRLOG_SEVERITY_WARNING, "  -- [%s] Client level error [%d] -- Likely just a 404...\n",
              m_method, status);
      dumpResponse(req, BRLOG_SEVERITY_WARNING);
    } else {
      __brlog(kSoap, BRLOG_SEVERITY_WARNING, "  -- [%s] Unhandled Response [%d]... What to do?\n", m_method,
              status);
    }
    return status;
  }
  const int last = readXMLBody(req);
  if (last == 0) {
    // A document whose payload is still open, or a tag still unfinished,
    // was cut short by the server.
    if (!m_parser.m_parser.started || m_parser.m_data.depth > 0 || m_parser.m_data.inPayload ||
        m_parser.m_data.inFault || !allBlank(m_recv, m_held))
      m_replyIncomplete = 1;
    __brlog(kSoap, BRLOG_SEVERITY_DEBUG2, "  [%s] Request EOF...\n", m_conn ? m_conn->host : "");
    return status;
  }
  if (last == BRERR_TIMEDOUT || last == BRERR_TRYAGAIN) {
    // The event-driven mode reads on at the next event; a synchronous call
    // has waited its time.
    if (!eventDriven()) m_replyIncomplete = 1;
    return last;
  }
  m_replyIncomplete = 1;
  __brlog(kSoap, BRLOG_SEVERITY_WARNING, "  [%s] Request Read Fail: (%d (%s))\n", m_conn ? m_conn->host : "", last,
          brerror_tostring(last));
  completeCall(last);
  return BRERR_IO;
}

int ZVSoap::pktRead(BRHTTPRequest_s* req, int status) {
  if (req != m_req) {
    __brlog(kSoapA, BRLOG_SEVERITY_ERROR, "+++ async read for different request!\n");
    brabort_f(__func__, __LINE__);
  }
  if (status < 0 || (!isSuccess(status) && !isServerError(status))) return BRERR_UNSPECIFIED;
  ZVBRHTTPReqStrm in(req);
  ZVPKTMessage* msg = ZVPKTMessage::createEmpty(NULL);
  if (msg == NULL) return BRERR_NOMEM;
  const int got = msg->parseStream(&in, 0);
  // A body whose tree would pass the reader's memory budget is refused as
  // one past the byte bound is: what was read is no answer to rely on.
  if (got == BRERR_NOSPACE) m_replyTooLarge = 1;
  const brerror_t rc = got > 0 ? ZVPKTConv__messageToZVMap(msg, m_map) : BRERR_UNSPECIFIED;
  msg->dnref();
  // What the reader left unread (a body cut short ends the parse early,
  // maybe inside a block it had taken) shows as the request not having
  // reached its end.
  if (rc != BRERR_NONE || got != in.bytesRead() || BRHTTPRequest__receiveResponseBody(req, NULL, 1) != 0)
    m_replyIncomplete = 1;
  return rc;
}

void ZVSoap::asyncComplete(BRHTTPRequest_s* req) {
  if (req != m_req) {
    __brlog(kSoapA, BRLOG_SEVERITY_ERROR, "+++ async done for different request!\n");
    brabort_f(__func__, __LINE__);
  }
  completeCall((int)req->status);
}

// The completion hears the result after the clean-up, so that it may start
// the next call from its callback; it is detached first, so it is called
// once.
void ZVSoap::completeCall(int result) {
  IZVSoapComplete* done = m_complete;
  m_complete = NULL;
  char method[ZVSOAP_METHOD_MAX];
  memcpy(method, m_method, sizeof(method));
  cleanupInflight();
  if (done == NULL) return;
  done->notifySoapComplete(this, method, result);
  done->dnref();
  dnref();  // the pending call's own reference: this may be gone now
}

void ZVSoap::cleanupInflight() {
  if (m_inCleanup) return;
  m_inCleanup = 1;
  m_held = 0;
  if (m_complete) {
    m_complete->dnref();
    m_complete = NULL;
  }
  if (m_req) {
    if (BRHTTPRequest__bodyLimitPassed(m_req)) m_replyTooLarge = 1;
    BRHTTPRequest__destroy(m_req);
    m_req = NULL;
  }
  m_method[0] = 0;
  m_dropping = 0;
  if (m_body) {
    m_body->dnref();
    m_body = NULL;
  }
  if (m_map) {
    m_map->dnref();
    m_map = NULL;
  }
  if (m_pool && m_conn) {
    BRHTTPConnection_s* conn = m_conn;
    __atomic_store_n(&m_conn, (BRHTTPConnection_s*)NULL, __ATOMIC_RELEASE);
    unpublishSocket();
    brerror__discard(m_pool->releaseHTTPConn(m_url, conn));  // the pool or a close takes it over either way
  }
  brerror__discard(m_parser.cleanupParser());  // returns 0
  m_inCleanup = 0;
}

// A reply relayed into a server response keeps its status, reason and
// length there.
static void passStatusOn(IZVStream* out, int status, const char* reason, const char* clen) {
  IZVHTTPServerResponse* resp = NULL;
  if (out->getifc(ZVTYPE_IID_IZVHTTPSERVERRESPONSE, (void**)&resp) != BRERR_NONE) return;
  brerror_t rc = resp->setResponseCode(status, reason);
  if (rc == BRERR_NONE && clen != NULL) rc = resp->addResponseHeader("Content-Length", clen);
  // The relayed body follows anyway; the log says its framing was not kept.
  if (rc != BRERR_NONE)
    __brlog(kSoap, BRLOG_SEVERITY_WARNING, "Failed to pass the reply's status on: %d (%s)\n", rc, brerror_tostring(rc));
  resp->dnref();
}

// ---- calls --------------------------------------------------------------------

brerror_t ZVSoap::prepareCall(const char* method) {
  // Busy first: a pending event-driven call keeps its connection untouched.
  if (m_complete != NULL) {
    __brlog(kSoapS, BRLOG_SEVERITY_WARNING, "Failed to perform SYNC operation -- ASYNC operation still inflight!\n");
    return BRERR_BUSY;
  }
  if (eventDriven()) {
    __brlog(kSoapS, BRLOG_SEVERITY_WARNING, "Failed to perform SYNC operation -- transport is event-driven!\n");
    return BRERR_BADSTATE;
  }
  m_replyIncomplete = 0;
  m_replyTooLarge = 0;
  brerror_t rc = checkConnect();
  if (rc != BRERR_NONE) {
    cleanupInflight();
    return rc;
  }
  publishSocket();
  snprintf(m_method, sizeof(m_method), "%s", method);
  return BRERR_NONE;
}

// A kept-alive connection the server closed just before this call fails
// with a reset, a broken pipe or an end of stream before any reply byte: the
// server never read the request, so it goes once more on a new connection.
// Only that case: on a fresh connection, or once a reply byte came, the
// server may have read and run the call (a removeFile run twice).  The
// client reports a failed send of the last chunk as a wrong state with the
// request in ERROR.
static bool closedBeforeReply(int rc, BRHTTPRequest_s* req) {
  if (req == NULL || !BRHTTPRequest__mayResend(req)) return false;
  if (rc == BRERR_CONNRESET || rc == BRERR_EOF || rc == BRERR_CONNABORTED || rc == BRERR_NOCONN) return true;
  return rc == BRERR_BADSTATE && BRHTTPRequest__getState(req) == BRHTTP_STATE_ERROR;
}

int ZVSoap::sendCall(bool binary, const char* method, ZVMap* map, int n, const ZVSoapArg_s* args, va_list va,
                     char* reason, int reasonSize) {
  __atomic_store_n(&m_forceClosed, 0, __ATOMIC_RELEASE);
  for (int attempt = 0;; attempt++) {
    brerror_t rc = prepareCall(method);
    if (rc != BRERR_NONE) return rc;
    if (map != NULL && !binary) brerror__discard(m_parser.initParser(method, map, m_types, m_filter));  // returns 0
    rc = startRequest(binary, method, n, args, va);
    // Sending may have reopened a connection the server had closed.
    if (rc == BRERR_NONE) publishSocket();
    const int status = rc != BRERR_NONE ? rc : BRHTTPRequest__receiveResponseHeader(m_req, NULL, 0, reason, reasonSize);
    if (attempt == 0 && closedBeforeReply(status, m_req) && !__atomic_load_n(&m_forceClosed, __ATOMIC_ACQUIRE)) {
      __brlog(kSoapS, BRLOG_SEVERITY_DEBUG1, "  -- [%s] connection closed before the reply (%d (%s)), once more\n",
              m_method, status, brerror_tostring(status));
      if (m_conn) brerror__discard(BRHTTPConnection__close(m_conn));  // the next request reconnects
      cleanupInflight();
      continue;
    }
    if (rc != BRERR_NONE) cleanupInflight();
    return status;
  }
}

int ZVSoap::syncOpVN(const char* method, ZVMap* map, int n, const ZVSoapArg_s* args, va_list va) {
  const bool binary = m_url != NULL && strstr(text(m_url->getPath()), "/pktm/") != NULL;
  const int status = sendCall(binary, method, map, n, args, va, NULL, 0);
  if (status == BRERR_BUSY || m_req == NULL) return status;
  if (status >= 0) {
    map->upref();
    m_map = map;
    BRHTTPRequest__setResponseBodyLimit(m_req, ZVSoap__replyLimit(method));
    if (binary) {
      if (pktRead(m_req, status) < 0) __brlog(kPktS, BRLOG_SEVERITY_ERROR, "Some kind of IO or data format error!\n");
    } else {
      const int read = asyncRead(m_req, status);
      if (read < 0)
        __brlog(kSoapS, BRLOG_SEVERITY_ERROR, "asyncRead returned (%d (%s))!\n", read, brerror_tostring(read));
    }
  }
  if (m_req)
    asyncComplete(m_req);
  else
    cleanupInflight();
  return status;
}

int ZVSoap::syncOpN(const char* method, ZVMap* map, int n, const ZVSoapArg_s* args) {
  return callWithEmptyList(this, method, map, n, args, (const char*)NULL);
}

int ZVSoap::syncOpV(const char* method, ZVMap* map, va_list va) { return syncOpVN(method, map, 0, NULL, va); }

int ZVSoap::syncOp(const char* method, ZVMap* map, ...) {
  va_list va;
  va_start(va, map);
  const int rc = syncOpVN(method, map, 0, NULL, va);
  va_end(va);
  return rc;
}

int ZVSoap::rawOutOpVN(IZVStream* out, const char* method, int n, const ZVSoapArg_s* args, va_list va) {
  const char* at = m_url != NULL ? strstr(text(m_url->getPath()), "/pktm") : NULL;
  const bool binary = at != NULL && (at[5] == '/' || at[5] == 0);
  char reason[64];
  const int status = sendCall(binary, method, NULL, n, args, va, reason, sizeof(reason));
  if (status == BRERR_BUSY || m_req == NULL) return status;
  if (status >= 0) {
    const char* clen = BRHTTPRequest__getResponseHeader(m_req, "Content-Length");
    const int64_t declared = clen != NULL ? (int64_t)brstrtoull(clen, NULL, 10) : 0;
    passStatusOn(out, status, reason, clen);
    ZVBRHTTPReqStrm in(m_req);
    const int64_t copied = in.sendTo(out, declared > 0 ? (broff_t)declared : (broff_t)-1);
    if (copied < 0 || (declared > 0 && copied < declared)) m_replyIncomplete = 1;
  }
  asyncComplete(m_req);
  return status;
}

// ---- event-driven calls --------------------------------------------------------

int ZVSoap::asyncOp(const char* method, ZVMap* map, IZVSoapComplete* done, ...) {
  va_list va;
  va_start(va, done);
  const int rc = asyncOpV(method, map, done, va);
  va_end(va);
  return rc;
}

int ZVSoap::asyncOpV(const char* method, ZVMap* map, IZVSoapComplete* done, va_list va) {
  if (!eventDriven()) return BRERR_FAULT;
  if (m_complete != NULL || m_req != NULL) {
    __brlog(kSoapS, BRLOG_SEVERITY_WARNING, "Failed to perform ASYNC operation -- ASYNC operation still inflight!\n");
    return BRERR_BUSY;
  }
  if (method == NULL || map == NULL || done == NULL) return BRERR_INVAL;
  m_replyIncomplete = 0;
  m_replyTooLarge = 0;
  brerror_t rc = checkConnect();
  if (rc != BRERR_NONE) {
    cleanupInflight();
    return rc;
  }
  snprintf(m_method, sizeof(m_method), "%s", method);
  brerror__discard(m_parser.initParser(method, map, m_types, m_filter));  // returns 0
  map->upref();
  m_map = map;
  rc = startRequestAsync(method, va);
  // A connection that is up takes the body now; a new one at CON-COMPLETE.
  if (rc == BRERR_NONE && m_conn->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) rc = sendPendingBody();
  if (rc != BRERR_NONE) {
    cleanupInflight();
    return rc;
  }
  // The pending call holds the transport: its callbacks always find it.
  upref();
  done->upref();
  m_complete = done;
  return BRERR_NONE;
}

// The envelope is kept whole until the connection is up: the arguments
// cannot wait for it.
int ZVSoap::startRequestAsync(const char* method, va_list va) {
  BRHTTPRequest_s* req = NULL;
  brerror_t rc = BRHTTPConnection__newRequestAsync(m_conn, &req, requestEvent, this, "POST", text(m_url->getPath()),
                                                   "HTTP/1.1");
  if (rc != BRERR_NONE) {
    __brlog(kSoap, BRLOG_SEVERITY_WARNING, "Failed to create POST request: %d (%s)\n", rc, brerror_tostring(rc));
    return rc;
  }
  m_req = req;  // the call's clean-up ends it whatever follows
  BRHTTPRequest__setResponseBodyLimit(req, ZVSoap__replyLimit(method));
  if ((rc = addSoapHeaders(req, method)) != BRERR_NONE) return rc;
  __brlog(kSoap, BRLOG_SEVERITY_DEBUG, ">>> SOAP-METHOD (%s)\n", method);
  ZVMemStream* body =
      new ZVMemStream(ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED, NULL, 4096, NULL);
  rc = writeEnvelope(body, method, 0, NULL, va);
  if (rc != BRERR_NONE) {
    body->dnref();
    return rc;
  }
  m_body = body;
  return BRERR_NONE;
}

// Sends the envelope kept by startRequestAsync and ends the request.  The
// reactor's connection gives up on a socket that stays full for a few
// seconds; for the body it waits for room within the transport's write
// time-out (the read time-out when that is unlimited), so a large envelope
// still goes to a peer that reads slowly.
brerror_t ZVSoap::sendPendingBody() {
  if (m_body == NULL || m_req == NULL) return BRERR_NONE;
  void* data = NULL;
  brsize_t len = 0;
  brerror__discard(m_body->getBuffer(&data, &len));  // a memory stream always has its buffer
  const uint32_t saved = m_conn->wtimeout;
  m_conn->wtimeout = (uint32_t)(m_wtimeout >= 0 ? m_wtimeout : m_rtimeout);
  const char* p = static_cast<const char*>(data);
  int rc = BRERR_NONE;
  while (len > 0) {
    const int n = BRHTTPRequest__writeRequestBody(m_req, p, (unsigned)len);
    if (n <= 0) {
      rc = n < 0 ? n : BRERR_IO;
      break;
    }
    p += n;
    len -= (brsize_t)n;
  }
  if (rc == BRERR_NONE) rc = BRHTTPRequest__sendRequest(m_req);
  m_conn->wtimeout = saved;
  m_body->dnref();
  m_body = NULL;
  if (rc != BRERR_NONE)
    __brlog(kSoap, BRLOG_SEVERITY_WARNING, "  -- [%s] sending the request failed: %d (%s)\n", m_method, rc,
            brerror_tostring(rc));
  return rc;
}

void ZVSoap::asyncError(BRHTTPConnection_s*, BRHTTPRequest_s*, brhttp_async_event_e, int error) {
  // A close that the clean-up itself causes ends nothing more.
  if (m_inCleanup || (m_complete == NULL && m_req == NULL)) return;
  completeCall(error);
}

int ZVSoap::requestEvent(BRHTTPConnection_s* c, BRHTTPRequest_s* r, brhttp_async_event_e event, void* arg) {
  ZVSoap* self = static_cast<ZVSoap*>(arg);
  self->upref();
  __brlog(kSoapA, BRLOG_SEVERITY_DEBUG2, "+++ ASYNC REQ EVENT [%.10s] %p %p\n", BRHTTPAsync__eventName(event), (void*)c, (void*)r);
  switch (event) {
    case BRHTTP_ASYNC_EVENT_RESPONSE_DONE:
      self->asyncComplete(r);
      break;
    case BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE:
    case BRHTTP_ASYNC_EVENT_RESPONSE_READ:
      self->asyncRead(r, BRHTTPRequest__getResponseStatus(r, NULL, 0, NULL, 0));
      break;
    default:
      break;
  }
  self->dnref();
  return 0;
}

int ZVSoap::connectionEvent(BRHTTPConnection_s* c, BRHTTPRequest_s* r, brhttp_async_event_e event, void* arg) {
  ZVSoap* self = static_cast<ZVSoap*>(arg);
  self->upref();
  __brlog(kSoapA, BRLOG_SEVERITY_DEBUG2, "+++ ASYNC CON EVENT [%.10s] %p %p\n", BRHTTPAsync__eventName(event), (void*)c, (void*)r);
  switch (event) {
    case BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE: {
      __brlog(kZvsoap, BRLOG_SEVERITY_DEBUG1, "Connection complete [%s]!\n", c->host);
      const brerror_t rc = self->sendPendingBody();
      if (rc != BRERR_NONE) self->asyncError(c, self->m_req, event, rc);
      break;
    }
    case BRHTTP_ASYNC_EVENT_CONNECTION_FAIL:
      __brlog(kZvsoap, BRLOG_SEVERITY_DEBUG1, "Connection failed [%s]!\n", c->host);
      self->asyncError(c, self->m_req, event, BRERR_NOCONN);
      break;
    case BRHTTP_ASYNC_EVENT_CONNECTION_TIMEOUT:
      __brlog(kZvsoap, BRLOG_SEVERITY_DEBUG1, "Connection timed out [%s]!\n", c->host);
      self->asyncError(c, self->m_req, event, BRERR_TIMEDOUT);
      break;
    case BRHTTP_ASYNC_EVENT_CONNECTION_LOST:
    case BRHTTP_ASYNC_EVENT_ERROR:
      // A socket error ends the connection as a loss does: the call would
      // otherwise wait forever.
      __brlog(kZvsoap, BRLOG_SEVERITY_DEBUG1, "Connection lost [%s]!\n", c->host);
      self->asyncError(c, self->m_req, event, BRERR_NOCONN);
      break;
    default:
      break;
  }
  self->dnref();
  return 0;
}
