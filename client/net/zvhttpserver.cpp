/*
 * Routes HTTP requests to registered handlers and creates a client object for each connection. The
 * connection layer first shows the opening bytes to checkDataFormat, then calls one of the
 * createNewClient forms. Handlers are found by path prefix, with an optional default as the
 * fallback. Around a handler call the client, request and response are kept in a thread-local
 * slot, so code deeper in the call can fetch them. The remaining functions answer questions about
 * a request: its method, a loggable path, the host URL and whether the peer is on a local network.
 */
#include "zvhttpserver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brnetif.h"
#include "brthread.h"
#include "zvhttpserverclient.h"
#include "zvhttpserverresponse.h"

namespace {

const char kDomain[] = "ZVHTTPSRV";
const int kMaxHandlers = 64;
// The server decides on a connection's protocol only from a whole method
// name and its blank.
const unsigned kMinProbeBytes = 10;

// One row ties a method's text to its enum value; the same table serves parsing and naming, so a
// new method needs only a row here.
struct MethodName {
  const char* name;
  zvhttp_method_e bit;
};

const MethodName kMethods[] = {
    {"GET", ZVHTTP_METHOD_GET},
    {"HEAD", ZVHTTP_METHOD_HEAD},
    {"POST", ZVHTTP_METHOD_POST},
    {"PUT", ZVHTTP_METHOD_PUT},
    {"DELETE", ZVHTTP_METHOD_DELETE},
    {"OPTIONS", ZVHTTP_METHOD_OPTIONS},
    {"PROPFIND", ZVHTTP_METHOD_PROPFIND},
    {"PROPPATCH", ZVHTTP_METHOD_PROPPATCH},
    {"COPY", ZVHTTP_METHOD_COPY},
    {"MOVE", ZVHTTP_METHOD_MOVE},
    {"MKCOL", ZVHTTP_METHOD_MKCOL},
    {"LOCK", ZVHTTP_METHOD_LOCK},
    {"UNLOCK", ZVHTTP_METHOD_UNLOCK},
    {"SUBSCRIBE", ZVHTTP_METHOD_SUBSCRIBE},
    {"UNSUBSCRIBE", ZVHTTP_METHOD_UNSUBSCRIBE},
};

// The handler call running on a thread, each part referenced.
struct ThreadContext {
  IZVHTTPServerClient* client;
  IZVHTTPServerRequest* request;
  IZVHTTPServerResponse* response;
};

// Runs as the slot's release function and also directly when a record cannot be stored. It drops
// exactly the references that ZVHTTPServer__setThreadContext took, then the record itself.
void context_release(void* value) {
  ThreadContext* c = static_cast<ThreadContext*>(value);
  if (c->client != NULL) c->client->dnref();
  if (c->request != NULL) c->request->dnref();
  if (c->response != NULL) c->response->dnref();
  free(c);
}

// One slot for the whole process, shared by all servers and created by the first
// ZVHTTPServer__new. While it is NULL, setting a context does nothing and getting one reports
// BRERR_NOENT.
brtls_s* g_context = NULL;

// A slot is free when handler is NULL. A used slot owns one reference to the handler and its own
// copy of the prefix.
struct HandlerEntry {
  IZVHTTPServerHandler* handler;
  char* prefix;
};

// m_lock guards the handler table, the default handler and the two request limits. References are
// taken under the lock, so a handler found by lookup stays alive for its caller even if another
// thread unregisters it meanwhile.
class ZVHTTPServer : public ZVObjBase<IZVHTTPServerExt> {
 public:
  ZVHTTPServer()
      : m_lock(NULL), m_default(NULL), m_accesslog(5), m_headdeadline(ZVHTTPSERVER_HEAD_DEADLINE_MS),
        m_maxbody(ZVHTTPSERVER_MAX_BODY_LENGTH) {
    // Marks all slots free; the search loops and the destructor rely on NULL in unused ones.
    memset(m_handlers, 0, sizeof(m_handlers));
    m_lock = brmutex__make("zvhttpserver:handlers");
  }

  // --- IZVTCPServerClientFactory ---
  const char* getProtocolName() override { return "http"; }

  BR_MUST_CHECK brerror_t checkDataFormat(unsigned char* buf, unsigned len) override {
    // Too few bytes to judge is not a refusal: the caller is told to try again with more.
    if (len < kMinProbeBytes) return BRERR_TRYAGAIN;
    if (ZVHTTPServer__parseMethod((const char*)buf, len) != 0) return BRERR_NONE;
    // The receive buffer is not terminated: show only what was received.
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Invalid METHOD: '%.*s'\n", (int)(len < 64 ? len : 64), (const char*)buf);
    return BRERR_INVAL;
  }

  BR_MUST_CHECK brerror_t createNewClient(IZVTCPServerClient** out, IZVTCPServer* tcp, unsigned long sock, brsockaddr_s* peer,
                            unsigned peerlen) override {
    ZVHTTPServerClient* c = newClient(tcp, sock, NULL, peer, peerlen);
    if (c == NULL) return BRERR_NOMEM;
    *out = static_cast<IZVTCPServerClient*>(c);
    return BRERR_NONE;
  }

  BR_MUST_CHECK brerror_t createNewClient(IZVTCPServerClient** out, IZVTCPServer*, unsigned long sock, IZVStream* stream,
                            unsigned char* buf, unsigned size, unsigned len) override {
    ZVHTTPServerClient* c = newClientOver(sock, stream);
    if (c == NULL) return BRERR_NOMEM;
    // The bytes already taken from the stream are handed over here, since they cannot be read from
    // it again. On failure the new client's reference is dropped and *out stays untouched.
    brerror_t err = c->serveStreamBuffer(buf, size, len);
    if (err != BRERR_NONE) {
      c->dnref();
      return err;
    }
    *out = static_cast<IZVTCPServerClient*>(c);
    return BRERR_NONE;
  }

  // --- IZVHTTPServer ---
  BR_MUST_CHECK brerror_t setDefaultHandler(IZVHTTPServerHandler* handler) override {
    if (handler != NULL) {
      // The new reference is taken before the old one is dropped, so setting the same handler
      // again cannot destroy it in between.
      handler->upref();
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "Default Handler Registered @ %p\n", (void*)handler);
    }
    brmutex__lock(m_lock);
    IZVHTTPServerHandler* old = m_default;
    m_default = handler;
    brmutex__unlock(m_lock);
    // Released outside the lock, because a last release may run the handler's destructor, which
    // must not run while m_lock is held.
    if (old != NULL) old->dnref();
    return BRERR_NONE;
  }

  // Takes the first free slot and fails with BRERR_BUSY when all 64 are used. Duplicate prefixes
  // are not refused: each takes its own slot, and lookup picks the lowest one.
  BR_MUST_CHECK brerror_t registerHandler(const char* prefix, IZVHTTPServerHandler* handler) override {
    char* copy = strdup(prefix);
    if (copy == NULL) return BRERR_NOMEM;
    brmutex__lock(m_lock);
    for (HandlerEntry& e : m_handlers) {
      if (e.handler != NULL) continue;
      handler->upref();
      e.handler = handler;
      e.prefix = copy;
      brmutex__unlock(m_lock);
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "Handler Registered: '%s' @ %p\n", prefix, (void*)handler);
      return BRERR_NONE;
    }
    brmutex__unlock(m_lock);
    free(copy);
    return BRERR_BUSY;
  }

  // Both the handler and the exact prefix text must match, and only the first such slot is
  // cleared. A handler registered under two prefixes therefore needs two calls.
  BR_MUST_CHECK brerror_t unregisterHandler(const char* prefix, IZVHTTPServerHandler* handler) override {
    brmutex__lock(m_lock);
    for (HandlerEntry& e : m_handlers) {
      if (e.handler != handler || strcmp(e.prefix, prefix) != 0) continue;
      e.handler = NULL;
      free(e.prefix);
      e.prefix = NULL;
      brmutex__unlock(m_lock);
      // Drops the table's reference only after unlocking, for the same reason as in
      // setDefaultHandler.
      handler->dnref();
      return BRERR_NONE;
    }
    brmutex__unlock(m_lock);
    return BRERR_NOENT;
  }

  BR_MUST_CHECK brerror_t setAccessLogLevel(brlog_severity_e level) override {
    m_accesslog = level;
    return BRERR_NONE;
  }

  // --- IZVHTTPServerExt ---
  BR_MUST_CHECK brerror_t prepareClientResponse(unsigned long sock, IZVHTTPServerClientExt** client,
                                  IZVHTTPServerResponseExt** response) override {
    ZVHTTPServerClient* c = newClientOver(sock, NULL);
    if (c == NULL) return BRERR_NOMEM;
    // No request was read on this connection, so a made-up request line gives the client one for
    // the response to belong to.
    c->requestLine("GET / HTTP/1.1");
    *response = new ZVHTTPServerResponse(c);
    *client = c;
    return BRERR_NONE;
  }

  // Connections copy both limits when they are created, so a change here affects only later ones.
  BR_MUST_CHECK brerror_t setRequestLimits(int headDeadlineMs, int64_t maxBodyLength) override {
    brmutex__lock(m_lock);
    m_headdeadline = headDeadlineMs;
    m_maxbody = maxBodyLength;
    brmutex__unlock(m_lock);
    return BRERR_NONE;
  }

  // The first slot whose prefix starts the path wins, not the longest prefix. With "/a" in slot 0
  // and "/ab" in slot 1, "/abc" goes to "/a". Freed slots are refilled, so slot order need not be
  // registration order. On success the caller owns a reference; without a match or default the
  // result is BRERR_NOENT and *out is unchanged.
  BR_MUST_CHECK brerror_t lookup(const char* path, IZVHTTPServerHandler** out) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "Looking For Handler: '%s'\n", path);
    IZVHTTPServerHandler* found = NULL;
    brmutex__lock(m_lock);
    for (const HandlerEntry& e : m_handlers) {
      if (e.handler == NULL) continue;
      __brlog(kDomain, BRLOG_SEVERITY_TRACE, "    -- Checking '%s' @ %p\n", e.prefix, (void*)e.handler);
      if (strncmp(path, e.prefix, strlen(e.prefix)) == 0) {
        found = e.handler;
        break;
      }
    }
    if (found == NULL) found = m_default;
    if (found != NULL) found->upref();
    brmutex__unlock(m_lock);
    if (found == NULL) return BRERR_NOENT;
    *out = found;
    return BRERR_NONE;
  }

  brlog_severity_e accessLogSeverity() const { return m_accesslog; }

 protected:
  // Its owner has unregistered the handlers; whatever is left goes with it.
  ~ZVHTTPServer() override {
    for (HandlerEntry& e : m_handlers) {
      if (e.handler != NULL) e.handler->dnref();
      free(e.prefix);
    }
    if (m_default != NULL) m_default->dnref();
    if (m_lock != NULL) brmutex__destroy(m_lock);
  }

  // Both server ids lead to the same extended interface; any other id gives NULL.
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVHTTPSERVER_A || iid == ZVTYPE_IID_IZVHTTPSERVER_B)
      return static_cast<IZVHTTPServerExt*>(this);
    return NULL;
  }

 private:
  // A connection that belongs to no TCP connection server, its peer read
  // from the socket.
  ZVHTTPServerClient* newClientOver(unsigned long sock, IZVStream* stream) {
    brsockaddr_s peer;
    brsocklen_t peerlen = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    // A length of 0 tells the client that the peer address is not known; the connection is still
    // created.
    if (brsocket_getpeername((brsocket_t)sock, &peer, &peerlen) != BRERR_NONE) peerlen = 0;
    return newClient(NULL, sock, stream, &peer, peerlen);
  }

  ZVHTTPServerClient* newClient(IZVTCPServer* tcp, unsigned long sock, IZVStream* stream, const brsockaddr_s* peer,
                                unsigned peerlen) {
    // Copies both limits under one lock, so a connection never gets one old and one new value.
    brmutex__lock(m_lock);
    int deadline = m_headdeadline;
    int64_t maxbody = m_maxbody;
    brmutex__unlock(m_lock);
    ZVHTTPServerClient* c = new ZVHTTPServerClient(this, tcp, sock, stream, peer, peerlen, deadline, maxbody);
    // Any failure of init comes back as NULL, which the callers report as BRERR_NOMEM.
    if (c->init() != BRERR_NONE) {
      c->dnref();
      return NULL;
    }
    return c;
  }

  brmutex_s* m_lock;
  HandlerEntry m_handlers[kMaxHandlers];
  IZVHTTPServerHandler* m_default;
  brlog_severity_e m_accesslog;
  int m_headdeadline;
  int64_t m_maxbody;
};

}  // namespace

// Compares whole values, so a combination of several method bits yields "UNKNOWN".
const char* ZVHTTPServer__methodName(zvhttp_method_e method) {
  for (const MethodName& m : kMethods)
    if (m.bit == method) return m.name;
  return "UNKNOWN";
}

// Returns 0 when no method matches, which checkDataFormat takes as a refusal. Matching is
// case-sensitive.
zvhttp_method_e ZVHTTPServer__parseMethod(const char* text, unsigned len) {
  for (const MethodName& m : kMethods) {
    size_t n = strlen(m.name);
    // The text need not be terminated, so n < len must be tested before text[n] is read. "GET /"
    // has length 5 and n is 3, so text[3] is the blank and it matches; "GETX /" does not.
    if (n < len && memcmp(text, m.name, n) == 0 && text[n] == ' ') return m.bit;
  }
  return 0;
}

brerror_t ZVHTTPServer__new(IZVHTTPServer** out) {
  // Without the slot no handler could find the call it serves.
  if (g_context == NULL) {
    const brerror_t rc = brtls__new(&g_context, context_release);
    if (rc != BRERR_NONE) return rc;
  }
  *out = new ZVHTTPServer();
  return BRERR_NONE;
}

brerror_t ZVHTTPServer__lookupHandler(IZVHTTPServerExt* server, const char* path, IZVHTTPServerHandler** out) {
  // The cast is unchecked: server must be an object made by ZVHTTPServer__new.
  return static_cast<ZVHTTPServer*>(server)->lookup(path, out);
}

brlog_severity_e ZVHTTPServer__accessLogSeverity(IZVHTTPServerExt* server) {
  return static_cast<ZVHTTPServer*>(server)->accessLogSeverity();
}

// A thread's record lives for one handler call: threads of a pool end
// without running the slot's destructor, so a record kept between calls
// would outlive its thread.
void ZVHTTPServer__setThreadContext(IZVHTTPServerClient* client, IZVHTTPServerRequest* request,
                                    IZVHTTPServerResponse* response) {
  if (g_context == NULL) return;
  ThreadContext* c = NULL;
  // Three NULLs leave c NULL, which clears the thread's slot; this is how a call's record is
  // ended.
  if (client != NULL || request != NULL || response != NULL) {
    c = (ThreadContext*)malloc(sizeof(ThreadContext));
    if (c == NULL) return;
    c->client = client;
    c->request = request;
    c->response = response;
    if (client != NULL) client->upref();
    if (request != NULL) request->upref();
    if (response != NULL) response->upref();
  }
  // The former record goes to context_release; a refused record goes there too.
  const brerror_t rc = brtls__set(g_context, c);
  if (rc != BRERR_NONE) {
    __brlog("FSHTTP", BRLOG_SEVERITY_ERROR, "Failed to keep the thread's HTTP call: %d (%s)\n", rc,
            brerror_tostring(rc));
    if (c != NULL) context_release(c);
  }
}

// Gives the caller a new reference to each part it asks for; a NULL argument skips that part.
brerror_t ZVHTTPServer__getThreadContext(IZVHTTPServerClient** client, IZVHTTPServerRequest** request,
                                         IZVHTTPServerResponse** response) {
  ThreadContext* c = g_context != NULL ? static_cast<ThreadContext*>(brtls__get(g_context)) : NULL;
  if (c == NULL || c->client == NULL) return BRERR_NOENT;
  if (client != NULL) {
    c->client->upref();
    *client = c->client;
  }
  if (request != NULL) {
    c->request->upref();
    *request = c->request;
  }
  if (response != NULL) {
    c->response->upref();
    *response = c->response;
  }
  return BRERR_NONE;
}

// Keeps query values out of the log. "GET /a?k=v HTTP/1.1" becomes "GET /a?... HTTP/1.1", and a
// bare "/a?k=v" becomes "/a?...". Output too long for buf is cut and still terminated.
void ZVHTTPServer__logPath(const char* path, char* buf, size_t size) {
  const char* q = strchr(path, '?');
  if (q == NULL) {
    snprintf(buf, size, "%s", path);
    return;
  }
  // A request line keeps its protocol after the masked query.
  const char* blank = strchr(q, ' ');
  snprintf(buf, size, "%.*s?...%s", (int)(q - path), path, blank != NULL ? blank : "");
}

brerror_t ZVHTTPServer__getClientAddr(IZVHTTPServerClient* client, IZVHTTPServerRequest*, brsockaddr_s* addr,
                                      unsigned* len) {
  if (client == NULL) return BRERR_NOENT;
  return client->getRemoteInterface(addr, len);
}

// Prefers the Host header, the name the client itself used, and falls back to the socket's local
// address. If neither is available the host part is empty.
int ZVHTTPServer__getHostURL(IZVHTTPServerClient* client, IZVHTTPServerRequest* request, char* buf, int size) {
  if (size <= 0) return 0;
  const char* host = request != NULL ? request->getHTTPHeader("Host") : NULL;
  char local[64] = "";
  if (host == NULL && client != NULL) {
    brsockaddr_s a;
    unsigned l = sizeof(a);
    if (client->getLocalInterface(&a, &l) == BRERR_NONE && brsocket_ntoa(&a, l, local, sizeof(local)) < 0)
      local[0] = '\0';
    host = local;
  }
  int n = snprintf(buf, (size_t)size, "%s://%s/", request != NULL ? request->getProtocol() : "http",
                   host != NULL ? host : "");
  return n < size ? n : size - 1;
}

// Returns 1 when the peer shares a subnet with a local interface, IPv4 only; other families or
// unreadable addresses give 0. With anyInterface set, any interface not excluded may match;
// otherwise the one carrying the connection decides.
int ZVHTTPServer__isClientLAN(IZVHTTPServerClient* client, int anyInterface, unsigned excludeKinds) {
  brsockaddr_s local, peer;
  unsigned ll = sizeof(local), pl = sizeof(peer);
  if (client->getLocalInterface(&local, &ll) != BRERR_NONE || client->getRemoteInterface(&peer, &pl) != BRERR_NONE)
    return 0;
  if (local.family != BRSOCKET_FAMILY_INET || peer.family != BRSOCKET_FAMILY_INET) return 0;
  brnetif_s ifs[8];
  memset(ifs, 0, sizeof(ifs));
  int n = brnetif__getInterfaces(ifs, 8);
  // Keeps the loop inside ifs should the reported count exceed the array.
  if (n > 8) n = 8;
  int result = 0;
  for (int i = 0; i < n && result == 0; i++) {
    if (ifs[i].kind & excludeKinds) continue;
    uint32_t mask = ifs[i].netmask.addr;
    bool holdsPeer = (peer.addr & mask) == (ifs[i].address.addr & mask);
    if (anyInterface) {
      result = holdsPeer ? 1 : 0;
      continue;
    }
    // Skips interfaces whose subnet does not hold the local address. The first that does settles
    // the answer, even when it is 0, hence the break below.
    if ((local.addr & mask) != (ifs[i].address.addr & mask)) continue;
    result = holdsPeer ? 1 : 0;
    break;
  }
  if (brlog_getverbosity() >= BRLOG_SEVERITY_DEBUG1) {
    char l[32] = "", p[32] = "";
    // An address that cannot be shown leaves its text empty.
    if (brsocket_ntoa(&local, ll, l, sizeof(l)) < 0) l[0] = 0;
    if (brsocket_ntoa(&peer, pl, p, sizeof(p)) < 0) p[0] = 0;
    __brlog("FSHTTP", BRLOG_SEVERITY_DEBUG1, "LAN client [%s] on ifc [%s]\n", p, l);
  }
  return result;
}
