/*
 * Keeps idle HTTP connections for reuse, keyed by scheme, host and port, and holds back requests
 * to hosts that stopped answering. A caller gets a connection, runs its exchange and releases it;
 * an idle one sits in one tree for lookup by host and one by release time for reaping, while a
 * reactor, if given, watches its socket. With holdStalledHosts on, a read time-out lists the host,
 * and a probe thread started on demand asks the listed hosts in turn until they answer. The free
 * functions at the end share one process-wide pool and use single-use connections while none is
 * set.
 */
#include "zvhttpconnpool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "brevent.h"
#include "brht.h"
#include "zvstream.h"
#include "brlog.h"
#include "brstr.h"

namespace {

const char kDomain[] = "CONNPOOL";
const unsigned kConnectTimeoutMs = 30000;
// Stands in where the pool was given a time-out of -1, and serves the connections made without a
// pool.
const int kDefaultRwTimeoutMs = 30000;
// An idle socket the server has neither used nor closed for this long is
// dropped by the reactor watch.
const int kIdleWatchMs = 300000;

// Owns one reference, taken in ZVHTTPConnPool__setInstance.
IZVHTTPConnPool* g_connpool = NULL;
// Guards g_connpool: requests on any thread take their reference while the
// owner swaps the instance (at start and at shut-down).
std::mutex g_connpoolLock;

unsigned effectivePort(IZVURL* url) {
  unsigned port = url->getPort();
  if (port != 0) return port;
  return strcmp(url->getScheme(), "https") == 0 ? 443 : 80;
}

// A URL may have no host name; the logs, the comparison and the connect calls need a string, so
// NULL becomes "".
const char* text(const char* s) { return s != NULL ? s : ""; }

// One poll with no wait: any readiness of an idle connection means the
// server closed it or sent something unasked.  A failing poll counts as
// alive (the next exchange finds out).
bool isAlive(IZVURL* url, BRHTTPConnection_s* conn, const char* phase) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, ">>> [%s://%s:%u] [%s] Testing Connection alive: %ld\n", url->getScheme(),
          text(url->getHostname()), effectivePort(url), phase, (long)conn->sock);
  brpollfd_s p = {conn->sock, BRSOCKET_POLL_IN | BRSOCKET_POLL_PRI | BRSOCKET_POLL_ERR | BRSOCKET_POLL_HUP, 0};
  int rc = brsocket_poll(&p, 1, 0);
  const bool alive = rc <= 0;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, ">>> [%s://%s:%u]     %s: %ld pret: %d (%s) flags: 0x%x\n", url->getScheme(),
          text(url->getHostname()), effectivePort(url), alive ? "alive" : "not alive", (long)conn->sock, rc,
          brerror_tostring(rc), (unsigned)p.revents);
  return alive;
}

// A connection leaving the pool: nobody waits for it, so a failed
// transport shut-down is only told.
void closeAndDestroy(BRHTTPConnection_s* conn) {
  brerror__discard(BRHTTPConnection__close(conn));  // the destroy below ends it either way
  const brerror_t rc = BRHTTPConnection__destroy(conn);
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to destroy a pooled connection: %d (%s)\n", rc,
            brerror_tostring(rc));
}

// Gives back the reference that releaseHTTPConn took for the reactor before it registered the
// event.
void removeEventCB(void* data) { ((ZVHTTPConnPool_Data*)data)->dnref(); }

}  // namespace

int ZVHTTPConnPool__compareURLHost(const void* a, const void* b) {
  if (a == b) return 0;
  if (a == NULL) return -1;
  if (b == NULL) return 1;
  IZVURL* ua = (IZVURL*)a;
  IZVURL* ub = (IZVURL*)b;
  int c = strcmp(ua->getScheme(), ub->getScheme());
  if (c == 0) c = brstrcasecmp(text(ua->getHostname()), text(ub->getHostname()));
  if (c == 0) {
    unsigned pa = effectivePort(ua), pb = effectivePort(ub);
    c = pa < pb ? -1 : pa > pb ? 1 : 0;
  }
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- Entries --------------------------------------------------------------------

void ZVHTTPConnPool_Data::upref() { brthread__atomicinc(&refcount); }

// The last reference frees the entry and its URL copy but not conn, which must have been closed or
// handed on before. The entry comes from calloc, so it is freed without a destructor.
void ZVHTTPConnPool_Data::dnref() {
  int n = brthread__atomicdec(&refcount);
  BRASSERT(n >= 0);
  if (n > 0) return;
  if (url != NULL) url->dnref();
  free(this);
}

// The caller holds pool->m_mutex. With closeConnection 0 the connection survives and belongs to
// the caller; eventRemoveFlags tells the reactor whether it closes the socket.
void ZVHTTPConnPool_Data::removeFromPool(int closeConnection, int eventRemoveFlags) {
  __brlog("CONNPO", BRLOG_SEVERITY_DEBUG2, "removeFromPool [%p]\n", (void*)this);
  // Set before anything is torn down, so that a connEvent already on its way finds the mark and
  // leaves the entry alone.
  __atomic_store_n(&removed, 1, __ATOMIC_SEQ_CST);
  // Absent only when the entry left the trees before.
  brerror__discard(brrbtree__removedata(&pool->m_urlTree, url, this));
  // Both keys, url and releaseTime, live inside the entry, so it must leave the trees before its
  // memory can go.
  brerror__discard(brrbtree__removedata(&pool->m_timeTree, &releaseTime, this));
  if (evt != NULL) {
    const brerror_t rc = brem__removeEvent(evt, (unsigned)eventRemoveFlags);
    if (rc != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to remove a pooled connection's event: %d (%s)\n", rc,
              brerror_tostring(rc));
    brevent__dnref(evt);
    evt = NULL;
  }
  if (closeConnection && conn != NULL) closeAndDestroy(conn);
  conn = NULL;
  // Drops the pool's reference, which kept the entry alive through the event's removal above. It
  // may free this object, so nothing may follow that touches a member.
  dnref();
}

// The reactor saw an idle socket become readable, hang up or stay idle too
// long: the reactor closes it (exactly once) and the entry goes.
brint_t ZVHTTPConnPool__connEvent(brevent_s* ev, brevent_type_t, bruint_t fired, bruint_t, void*) {
  ZVHTTPConnPool_Data* d = (ZVHTTPConnPool_Data*)ev->data;
  // A first look without the lock. The reactor's own reference keeps the entry's memory readable
  // here even when the pool has let go of it.
  if (__atomic_load_n(&d->removed, __ATOMIC_SEQ_CST)) {
    __brlog("CONNP", BRLOG_SEVERITY_ERROR, "Got ANOTHER connEvent after I was removed. Ignoring it...\n");
    return 0;
  }
  ZVHTTPConnPool* pool = d->pool;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, ">>> [%s://%s:%u] Event on Idle Connection: %ld: 0x%x\n", d->url->getScheme(),
          text(d->url->getHostname()), effectivePort(d->url), (long)ev->value, (unsigned)fired);
  brmutex__lock(pool->m_mutex);
  // Between the first look and the lock, another thread may have taken or reaped this connection,
  // so the mark must be read again under m_mutex.
  if (!__atomic_load_n(&d->removed, __ATOMIC_SEQ_CST)) {
    // Takes the socket away from the connection first, because the reactor closes it through
    // BREVENT_REMOVE_CLOSE. A second close could hit a descriptor number that has been given out
    // again meanwhile.
    BRHTTPConnection__setSocket(d->conn, BRSOCKET_INVALID);
    d->removeFromPool(1, BREVENT_REMOVE_CLOSE);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Oops! Pool Element got removed before I could even lock my mutex.\n");
  }
  brmutex__unlock(pool->m_mutex);
  return 0;
}

// ---- The pool -------------------------------------------------------------------

ZVHTTPConnPool::ZVHTTPConnPool(brem_s* em, int rwTimeoutMs, int maxIdle)
    : m_em(em),
      m_mutex(NULL),
      m_rwTimeout(rwTimeoutMs),
      m_maxIdle(maxIdle),
      m_probeEveryMs(0),
      m_graceMs(0),
      m_holdLock(NULL),
      m_holdWake(NULL),
      m_probeConn(NULL),
      m_stopping(0),
      m_prober(NULL) {
  // m_mutex guards the trees and their entries; m_holdLock guards m_held, m_stopping, m_probeConn
  // and m_prober. The code here takes neither while it holds the other, which rules out a deadlock
  // between them.
  m_mutex = brmutex__make("zvhttpconnpool:idle conns");
  m_holdLock = brmutex__make("zvhttpconnpool:stall hold");
  m_holdWake = brcond__make("zvhttpconnpool:stall hold");
  // Trees in this object: the only failure (a NULL tree) cannot happen.
  brerror__discard(brrbtree__init(&m_urlTree, ZVHTTPConnPool__compareURLHost, brrbtree__getDefaultAllocator()));
  brerror__discard(brrbtree__init(&m_timeTree, brht__pi64cmp, brrbtree__getDefaultAllocator()));
}

// The prober must end first, as it uses the held list and both hold primitives; only then are the
// list, the idle connections and the locks taken down.
ZVHTTPConnPool::~ZVHTTPConnPool() {
  brmutex__lock(m_holdLock);
  // From here on noteStalled adds no host and starts no thread, so m_prober can be read below
  // without the lock.
  m_stopping = 1;
  // A probe waiting on a silent host would hold the end for its time-out.
  if (m_probeConn != NULL) BRHTTPConnection__cut(m_probeConn);
  brcond__broadcast(m_holdWake);
  brmutex__unlock(m_holdLock);
  // Joined with m_holdLock released, since the prober needs that lock to see m_stopping and to
  // leave its loop.
  if (m_prober != NULL && brthread__join(m_prober) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "The probe thread was not joined\n");
  brmutex__lock(m_holdLock);
  for (Held& h : m_held) h.url->dnref();
  m_held.clear();
  brmutex__unlock(m_holdLock);
  brcond__destroy(m_holdWake);
  brmutex__destroy(m_holdLock);
  brmutex__lock(m_mutex);
  removeAll();
  brmutex__unlock(m_mutex);
  brerror__discard(brrbtree__deinit(&m_urlTree));  // returns 0
  brerror__discard(brrbtree__deinit(&m_timeTree));  // returns 0
  brmutex__destroy(m_mutex);
}

void* ZVHTTPConnPool::ifcfor(zvtype_t iid) {
  // The casts matter: the two interfaces are separate bases, so their pointers may differ, and a
  // void pointer carries no type to correct that later.
  if (iid == ZVTYPE_IID_IZVDIAGWEBUI) return static_cast<IZVDiagWebUI*>(this);
  return iid == ZVTYPE_IID_IZVHTTPCONNPOOL ? static_cast<IZVHTTPConnPool*>(this) : NULL;
}

// Copies the rows under the lock and writes them after it, so a slow reader of the page does not
// stop requests from getting or releasing connections. The rows follow the time tree, with ages in
// milliseconds.
brerror_t ZVHTTPConnPool::handleDiagWebUI(ZVDiagWebData_s* data) {
  struct Row {
    char url[256];
    long long age;
  };
  std::vector<Row> rows;
  int64_t now = brthread__getticks();
  brmutex__lock(m_mutex);
  for (brrbtree__node_s* n = brrbtree__first(&m_timeTree); n != NULL; n = brrbtree__next(&m_timeTree, n)) {
    ZVHTTPConnPool_Data* d = (ZVHTTPConnPool_Data*)n->data;
    Row r;
    r.url[0] = 0;
    d->url->toString(r.url, (int)sizeof(r.url));
    r.age = (long long)(now - d->releaseTime);
    rows.push_back(r);
  }
  brmutex__unlock(m_mutex);
  IZVDiag* diag = data->diag;
  IZVStream* o = data->out;
  // The first failed write ends the page and is its result.
  brerror_t e = diag->outputHTMLHeader(data, "HTTPConnPool");
  auto put = [o, &e](const char* t) {
    if (e != BRERR_NONE) return;
    const brssize_t w = o->write(t, (brsize_t)strlen(t));
    if (w < 0) e = (brerror_t)w;
  };
  put("<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">HTTP CONNECTION POOL</div>"
      "<div class=\"diag_subsectbody\"><table bgcolor=\"#999999\" border=\"0\" cellspacing=\"1\">");
  char num[32];
  for (const Row& r : rows) {
    put("<tr><td bgcolor=\"#ffffff\">");
    if (e == BRERR_NONE) e = ZVDiag__writeEscaped(o, r.url);
    put("<td bgcolor=\"#ffffff\">0</td><td bgcolor=\"#ffffff\">");
    snprintf(num, sizeof(num), "%lld", r.age);
    put(num);
    put("</td></tr>");
  }
  put("</table></div></div>");
  if (e == BRERR_NONE) e = diag->outputHTMLFooter(data);
  return e != BRERR_NONE ? e : BRERR_NOENT;
}

int ZVHTTPConnPool::idleCount() {
  brmutex__lock(m_mutex);
  int n = brrbtree__size(&m_urlTree);
  brmutex__unlock(m_mutex);
  return n;
}

// Every entry goes with its connection closed; a watched socket is closed by
// the reactor, every other one by its connection, so each exactly once.
void ZVHTTPConnPool::removeAll() {
  __brlog("CONNPO", BRLOG_SEVERITY_DEBUG2, "Destroying Connection Pool (Length: %d)\n", brrbtree__size(&m_urlTree));
  brrbtree__node_s* node;
  // Starts again from the first node each time, because removeFromPool takes the current node out
  // of the tree.
  while ((node = brrbtree__first(&m_urlTree)) != NULL) {
    ZVHTTPConnPool_Data* d = (ZVHTTPConnPool_Data*)node->data;
    if (d->evt != NULL) {
      BRHTTPConnection__setSocket(d->conn, BRSOCKET_INVALID);
      d->removeFromPool(1, BREVENT_REMOVE_CLOSE);
    } else {
      d->removeFromPool(1, 0);
    }
  }
}

// Only the idle connections go. The held hosts and the probe thread stay until the destructor.
brerror_t ZVHTTPConnPool::shutdown() {
  brmutex__lock(m_mutex);
  removeAll();
  brmutex__unlock(m_mutex);
  return BRERR_NONE;
}

// The caller holds m_mutex and becomes the owner of the connection, or gets NULL when none is idle
// for the host.
BRHTTPConnection_s* ZVHTTPConnPool::takeIdle(IZVURL* url) {
  brrbtree__node_s* node = brrbtree__findexact(&m_urlTree, url);
  if (node == NULL) return NULL;
  ZVHTTPConnPool_Data* d = (ZVHTTPConnPool_Data*)node->data;
  // Read before the removal, which clears d->conn and may free d.
  BRHTTPConnection_s* conn = d->conn;
  // No close and no flags: the watch ends but the socket stays open for the next exchange.
  d->removeFromPool(0, 0);
  return conn;
}

brerror_t ZVHTTPConnPool::getHTTPConn(IZVURL* url, BRHTTPConnection_s** out) {
  return getHTTPConn(url, out, NULL, NULL);
}

// Checks the deadline, then the stall hold, then tries idle connections, and only then connects.
// The seen callback and its arg are used only for a new connection, not for a reused one.
brerror_t ZVHTTPConnPool::getHTTPConn(IZVURL* url, BRHTTPConnection_s** out, brhttp_seen_cb_t seen, void* arg) {
  // A request sent after its caller's deadline could only be abandoned,
  // while the service may still act on it.
  if (BRHTTP__callTimeLeft() == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, ">>> [%s://%s:%u] the call's deadline passed\n", url->getScheme(),
            text(url->getHostname()), effectivePort(url));
    return BRERR_TIMEDOUT;
  }
  const brerror_t held = checkHeld(url);
  if (held != BRERR_NONE) return held;
  // Each pass takes one entry out for good, so dead connections are used up until a live one turns
  // up or none is left. The poll runs outside m_mutex, on a connection no other thread can reach
  // any more.
  for (;;) {
    brmutex__lock(m_mutex);
    BRHTTPConnection_s* conn = takeIdle(url);
    const int urlLen = brrbtree__size(&m_urlTree), timeLen = brrbtree__size(&m_timeTree);
    brmutex__unlock(m_mutex);
    if (conn == NULL) break;
    if (!BRHTTPConnection__isConnected(conn)) {
      __brlog("CONNPO", BRLOG_SEVERITY_DEBUG2, "Connection already closed...\n");
      closeAndDestroy(conn);
      continue;
    }
    if (!isAlive(url, conn, "GET")) {
      closeAndDestroy(conn);
      continue;
    }
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, ">>> [%s://%s:%u] Reusing Connection (TREE LEN: %d,%d)\n", url->getScheme(),
            text(url->getHostname()), effectivePort(url), urlLen, timeLen);
    watchSilence(conn);
    *out = conn;
    return BRERR_NONE;
  }
  const unsigned rw = m_rwTimeout == -1 ? kDefaultRwTimeoutMs : (unsigned)m_rwTimeout;
  const int64_t left = BRHTTP__callTimeLeft();
  // The connect gets the smaller of the call's remaining time and the usual limit: with 5000 ms
  // left it is 5000, with 45000 left it is 30000. A negative remainder also gives 30000.
  const unsigned connectMs = left > 0 && left < kConnectTimeoutMs ? (unsigned)left : kConnectTimeoutMs;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG, ">>> [%s://%s:%u] New Connection Starting (%d,%d,%d)\n", url->getScheme(),
          text(url->getHostname()), effectivePort(url), (int)connectMs, (int)rw, (int)rw);
  brerror_t rc = BRHTTPConnection__newWatched(out, url->getScheme(), text(url->getHostname()), (int)effectivePort(url),
                                              0, connectMs, rw, rw, seen, arg);
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, ">>> [%s://%s:%u] FAILED TO CONNECT: %d (%s)\n", url->getScheme(),
            text(url->getHostname()), effectivePort(url), rc, brerror_tostring(rc));
  else {
    // The deadline bounded this connect only; a reconnect has its own caller.
    brerror__discard(BRHTTPConnection__setTimeouts(*out, kConnectTimeoutMs, rw, rw));  // returns 0
    watchSilence(*out);
  }
  return rc;
}

// Drops entries from the front of the time tree, the longest idle first, until m_maxIdle remain:
// with a limit of 2 and three entries, one goes. A limit of 0 or less keeps none, not even the one
// just released. The caller holds m_mutex.
void ZVHTTPConnPool::reap() {
  const int64_t now = brthread__getticks();
  while (brrbtree__size(&m_timeTree) > (m_maxIdle > 0 ? m_maxIdle : 0)) {
    ZVHTTPConnPool_Data* d = (ZVHTTPConnPool_Data*)brrbtree__first(&m_timeTree)->data;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, ">>> [%s://%s:%u] REAPING OLD HTTP CONN (%llds OLD)\n", d->url->getScheme(),
            text(d->url->getHostname()), effectivePort(d->url), (long long)((now - d->releaseTime) / 1000));
    d->removeFromPool(1, 0);
  }
}

// Takes over conn on every path, errors included: it is either pooled or destroyed, so the caller
// must not touch it again. A connection already closed is dropped with 0, while one that fails the
// poll gives BRERR_INVAL.
brerror_t ZVHTTPConnPool::releaseHTTPConn(IZVURL* url, BRHTTPConnection_s* conn) {
  const int64_t now = brthread__getticks();
  if (m_probeEveryMs > 0 && (conn->flags & BRHTTP_CONN_RECVTIMEDOUT)) {
    // Its answer may still come: it must not meet the next exchange.
    noteStalled(url, 1);
    closeAndDestroy(conn);
    return BRERR_NONE;
  }
  if (!BRHTTPConnection__isConnected(conn)) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, ">>> [%s://%s:%u] Dropping CLOSED Connection\n", url->getScheme(), text(url->getHostname()),
            effectivePort(url));
    closeAndDestroy(conn);
    return BRERR_NONE;
  }
  if (!isAlive(url, conn, "RELEASE")) {
    closeAndDestroy(conn);
    return BRERR_INVAL;
  }
  ZVHTTPConnPool_Data* d = (ZVHTTPConnPool_Data*)calloc(1, sizeof(ZVHTTPConnPool_Data));
  if (d == NULL) {
    closeAndDestroy(conn);
    return BRERR_NOMEM;
  }
  // The tree key must outlive the caller's URL, so the entry holds its own copy.
  if (ZVURL__copy(&d->url, url) != BRERR_NONE) {
    free(d);
    closeAndDestroy(conn);
    return BRERR_NOMEM;
  }
  d->refcount = 1;
  d->pool = this;
  d->releaseTime = now;
  d->conn = conn;
  // Held until the entry is complete: an event that fires at once waits in connEvent for this
  // lock, and so finds d->evt stored and both tree nodes in place.
  brmutex__lock(m_mutex);
  if (brrbtree__insert(&m_urlTree, d->url, d) == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, ">>> [%s://%s:%u] FAILED TO INSERT URL NODE\n", url->getScheme(), text(url->getHostname()),
            effectivePort(url));
    brmutex__unlock(m_mutex);
    // Frees the entry and its URL copy only; the connection is still this method's to close.
    d->dnref();
    closeAndDestroy(conn);
    return BRERR_NOMEM;
  }
  if (brrbtree__insert(&m_timeTree, &d->releaseTime, d) == NULL)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, ">>> [%s://%s:%u] FAILED TO INSERT TIME NODE\n", url->getScheme(), text(url->getHostname()),
            effectivePort(url));
  if (m_em != NULL) {
    d->upref();  // the reactor's, dropped by removeEventCB
    if (brem__newEventNRemove(m_em, &d->evt, "CONNPOOL", BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT,
                              kIdleWatchMs, (brpointer_t)(intptr_t)conn->sock, ZVHTTPConnPool__connEvent, d,
                              removeEventCB) != BRERR_NONE) {
      d->evt = NULL;
      d->dnref();
    }
  }
  // May remove and free the entry just added, so d must not be used below.
  reap();
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, ">>> [%s://%s:%u] RELEASED CONNECTION (TREE LEN: %d,%d)\n", url->getScheme(),
          text(url->getHostname()), effectivePort(url), brrbtree__size(&m_urlTree), brrbtree__size(&m_timeTree));
  brmutex__unlock(m_mutex);
  return BRERR_NONE;
}

brerror_t ZVHTTPConnPool::getHTTPConn(const char* url, BRHTTPConnection_s** out) {
  IZVURL* u = NULL;
  brerror_t rc = ZVURL__newFromString(&u, url);
  if (rc != BRERR_NONE) return rc;
  rc = getHTTPConn(u, out);
  u->dnref();
  return rc;
}

brerror_t ZVHTTPConnPool::releaseHTTPConn(const char* url, BRHTTPConnection_s* conn) {
  IZVURL* u = NULL;
  brerror_t rc = ZVURL__newFromString(&u, url);
  if (rc != BRERR_NONE) return rc;
  // The temporary URL can go right after the call, because a pooled entry keeps a copy.
  rc = releaseHTTPConn(u, conn);
  u->dnref();
  return rc;
}

// ---- The stall hold ----------------------------------------------------------------

void ZVHTTPConnPool::holdStalledHosts(int probeEveryMs, int graceMs) {
  m_probeEveryMs = probeEveryMs > 0 ? probeEveryMs : 1;
  m_graceMs = graceMs > 0 ? graceMs : 0;
}

// The result points into m_held, so it is valid only until the vector changes or the lock is let
// go.
ZVHTTPConnPool::Held* ZVHTTPConnPool::findHeldLocked(IZVURL* url) {
  brmutex__assertHeld(m_holdLock);
  for (Held& h : m_held)
    if (ZVHTTPConnPool__compareURLHost(h.url, url) == 0) return &h;
  return NULL;
}

// A host that is listed but merely silent counts as not held.
int ZVHTTPConnPool::isHeld(IZVURL* url) {
  brmutex__lock(m_holdLock);
  const Held* h = findHeldLocked(url);
  const int held = h != NULL && h->held;
  brmutex__unlock(m_holdLock);
  return held;
}

// Asks for a callback m_graceMs before the read time-out: with 30000 and a grace of 10000, after
// 20000 ms of silence. A grace as long as the time-out leaves no room for an early notice, so no
// watch is set.
void ZVHTTPConnPool::watchSilence(BRHTTPConnection_s* conn) {
  const int rw = m_rwTimeout == -1 ? kDefaultRwTimeoutMs : m_rwTimeout;
  if (m_probeEveryMs > 0 && rw > m_graceMs)
    BRHTTPConnection__watchSilence(conn, (unsigned)(rw - m_graceMs), silent, this);
}

// Lists the host with hold 0: the prober starts asking, but requests still pass. If a probe has
// failed by the time the read time-out comes, the hold can refuse requests at once.
void ZVHTTPConnPool::silent(void* self, BRHTTPConnection_s* c) {
  IZVURL* url = NULL;
  const std::string text = std::string(c->scheme) + "://" + c->host + "/";
  if (ZVURL__newFromString(&url, text.c_str()) != BRERR_NONE) return;  // the time-out, if it comes, holds the host
  static_cast<ZVHTTPConnPool*>(self)->noteStalled(url, 0);
  url->dnref();
}

// Lists a host once. A silent entry is raised to held by a later call with hold 1, while a call
// with hold 0 never lowers it; since and probed keep their values, so the grace runs from the
// first notice.
void ZVHTTPConnPool::noteStalled(IZVURL* url, int hold) {
  IZVURL* copy = NULL;
  // Copied before the lock is taken; when the host is already listed or the pool is stopping, the
  // copy is simply given back.
  if (ZVURL__copy(&copy, url) != BRERR_NONE) return;  // out of memory: the next time-out tries again
  brmutex__lock(m_holdLock);
  Held* known = findHeldLocked(url);
  if (known != NULL || m_stopping) {
    if (known != NULL && hold && !known->held) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, ">>> [%s://%s:%u] NOT ANSWERING: requests held until it answers again\n",
              url->getScheme(), text(url->getHostname()), effectivePort(url));
      known->held = 1;
    }
    brmutex__unlock(m_holdLock);
    copy->dnref();
    return;
  }
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, ">>> [%s://%s:%u] %s\n", url->getScheme(), text(url->getHostname()),
          effectivePort(url),
          hold ? "NOT ANSWERING: requests held until it answers again" : "SILENT: asking whether it still answers");
  m_held.push_back({copy, brthread__getticks(), 0, hold});
  if (m_prober == NULL && brthread__new(&m_prober, probeThread, this, "CONNPROBE") != BRERR_NONE) {
    // Without a prober nothing would ever lift the hold.
    m_prober = NULL;
    // The lock has been held since push_back, so the last element is still the one added above.
    m_held.back().url->dnref();
    m_held.pop_back();
  }
  brcond__broadcast(m_holdWake);
  brmutex__unlock(m_holdLock);
}

// Gives 0 when the host is free to use and BRERR_TIMEDOUT when it is held. A request for a held
// host not yet probed waits for the first verdict, at most to the end of the grace or its own
// deadline.
brerror_t ZVHTTPConnPool::checkHeld(IZVURL* url) {
  if (m_probeEveryMs <= 0) return BRERR_NONE;
  brmutex__lock(m_holdLock);
  Held* h = findHeldLocked(url);
  if (h != NULL && !h->held) h = NULL;
  const int64_t deadline = BRHTTP__callDeadline();
  while (h != NULL && !h->probed && !m_stopping) {
    // The earlier of the two ends wins: since 1000, grace 2000 and deadline 2500 give 2500, so at
    // 1800 the wait is 700 ms. A negative deadline sets no limit, and the end is then 3000.
    const int64_t until = deadline >= 0 && deadline < h->since + m_graceMs ? deadline : h->since + m_graceMs;
    const int64_t left = until - brthread__getticks();
    if (left <= 0) break;
    brerror__discard(brcond__timedwait(m_holdWake, m_holdLock, (int)left));  // the loop looks again either way
    // The wait released the lock, so the entry may have moved or gone; the old pointer is
    // worthless. A missing entry means the host answered, and the request goes ahead.
    h = findHeldLocked(url);
  }
  // h points into m_held, which the prober reorders once the lock is let go.
  const int held = h != NULL && h->held;
  brmutex__unlock(m_holdLock);
  if (!held) return BRERR_NONE;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG, ">>> [%s://%s:%u] held: not answering\n", url->getScheme(),
          text(url->getHostname()), effectivePort(url));
  return BRERR_TIMEDOUT;
}

void* ZVHTTPConnPool::probeThread(void* self) {
  static_cast<ZVHTTPConnPool*>(self)->probeLoop();
  return NULL;
}

void ZVHTTPConnPool::probeLoop() {
  brmutex__lock(m_holdLock);
  while (!m_stopping) {
    if (m_held.empty()) {
      brcond__wait(m_holdWake, m_holdLock);
      continue;
    }
    // Round the held hosts: the first goes last.
    Held next = m_held.front();
    m_held.erase(m_held.begin());
    m_held.push_back(next);
    IZVURL* url = next.url;
    // Its own reference keeps the URL usable while the lock is released for the probe and after
    // the entry's reference is dropped below.
    url->upref();
    brmutex__unlock(m_holdLock);
    const int answered = probe(url);
    brmutex__lock(m_holdLock);
    Held* h = findHeldLocked(url);
    if (h != NULL && answered) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, ">>> [%s://%s:%u] ANSWERS AGAIN\n", url->getScheme(),
              text(url->getHostname()), effectivePort(url));
      h->url->dnref();
      m_held.erase(m_held.begin() + (h - m_held.data()));
    } else if (h != NULL) {
      // A failed probe settles the question for waiting requests: they are refused now instead of
      // sitting out the grace.
      h->probed = 1;
    }
    url->dnref();
    brcond__broadcast(m_holdWake);
    // Pauses only after a failure; after an answer the next host is asked at once. A newly listed
    // host or the destructor ends the pause early through the broadcast.
    if (!answered && !m_stopping) brerror__discard(brcond__timedwait(m_holdWake, m_holdLock, m_probeEveryMs));
  }
  brmutex__unlock(m_holdLock);
}

// Publishes the probe's connection so the destructor can cut it. If m_stopping was set before
// there was a connection to cut, the cut happens here instead.
void ZVHTTPConnPool::showProbe(void* self, BRHTTPConnection_s* c) {
  ZVHTTPConnPool* pool = static_cast<ZVHTTPConnPool*>(self);
  brmutex__lock(pool->m_holdLock);
  pool->m_probeConn = c;
  if (c != NULL && pool->m_stopping) BRHTTPConnection__cut(c);
  brmutex__unlock(pool->m_holdLock);
}

// Sends HEAD / on a fresh connection. Any positive status counts as an answer, even 404 or 500,
// since the question is only whether the host responds; status stays -1 when the request cannot be
// made or sent.
int ZVHTTPConnPool::probe(IZVURL* url) {
  const unsigned rw = m_rwTimeout == -1 ? kDefaultRwTimeoutMs : (unsigned)m_rwTimeout;
  BRHTTPConnection_s* conn = NULL;
  if (BRHTTPConnection__newWatched(&conn, url->getScheme(), text(url->getHostname()), (int)effectivePort(url), 0, rw,
                                   rw, rw, showProbe, this) != BRERR_NONE)
    return 0;
  BRHTTPRequest_s* req = NULL;
  int status = -1;
  if (BRHTTPConnection__newRequest(conn, &req, "HEAD", "/", "HTTP/1.1") == BRERR_NONE) {
    if (BRHTTPRequest__sendRequest(req) == BRERR_NONE)
      status = BRHTTPRequest__receiveResponseHeader(req, NULL, 0, NULL, 0);
    BRHTTPRequest__destroy(req);
  }
  // Must come before the destroy, or the destructor could cut a connection that is already freed.
  showProbe(this, NULL);
  closeAndDestroy(conn);
  return status > 0;
}

// ---- The process-wide instance ----------------------------------------------------

brerror_t ZVHTTPConnPool__getInstance(IZVHTTPConnPool** out) {
  std::lock_guard<std::mutex> hold(g_connpoolLock);
  IZVHTTPConnPool* pool = g_connpool;
  if (pool == NULL) return BRERR_NOENT;
  // Taken under the lock, so setInstance cannot drop the last reference between the read and this
  // line.
  pool->upref();
  *out = pool;
  return BRERR_NONE;
}

brerror_t ZVHTTPConnPool__setInstance(IZVHTTPConnPool* pool) {
  // Referenced before the old one is released, so setting the same pool again does not destroy it.
  // NULL clears the instance.
  if (pool != NULL) pool->upref();
  IZVHTTPConnPool* old;
  {
    std::lock_guard<std::mutex> hold(g_connpoolLock);
    old = g_connpool;
    g_connpool = pool;
  }
  // The old page leaves before the new one registers, because the registry refuses a second
  // provider under the same id with BRERR_BUSY. All this runs outside g_connpoolLock, so requests
  // are not kept waiting.
  if (old != NULL) {
    IZVDiagWebUI* ui = NULL;
    if (old->getifc(ZVTYPE_IID_IZVDIAGWEBUI, (void**)&ui) == 0) {
      // Fails only where the page's registration failed, which was logged.
      brerror__discard(ZVDiag__unregisterWebUI(ui));
      ui->dnref();
    }
    old->dnref();
  }
  if (pool != NULL) {
    IZVDiagWebUI* ui = NULL;
    if (pool->getifc(ZVTYPE_IID_IZVDIAGWEBUI, (void**)&ui) == 0) {
      // The pool works without its page: the failure is only told.
      const brerror_t rc = ZVDiag__registerWebUI(ui);
      if (rc != BRERR_NONE)
        __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't register the diagnostics page '%s': %d (%s)\n", ui->getDiagID(),
                rc, brerror_tostring(rc));
      ui->dnref();
    }
  }
  return BRERR_NONE;
}

brerror_t ZVHTTPConnPool__getHTTPConn(IZVURL* url, BRHTTPConnection_s** out) {
  IZVHTTPConnPool* pool = NULL;
  if (ZVHTTPConnPool__getInstance(&pool) != BRERR_NONE)
    return BRHTTPConnection__new(out, url->getScheme(), text(url->getHostname()), (int)effectivePort(url), 0,
                                 kConnectTimeoutMs, kDefaultRwTimeoutMs, kDefaultRwTimeoutMs);
  // The reference from getInstance keeps the pool alive during the call, even if the instance is
  // swapped meanwhile.
  brerror_t rc = pool->getHTTPConn(url, out);
  pool->dnref();
  return rc;
}

// Without an instance there is nowhere to keep the connection, so it is ended here. With one, the
// current pool takes it, which need not be the pool it came from.
brerror_t ZVHTTPConnPool__releaseHTTPConn(IZVURL* url, BRHTTPConnection_s* conn) {
  IZVHTTPConnPool* pool = NULL;
  if (ZVHTTPConnPool__getInstance(&pool) != BRERR_NONE) {
    brerror__discard(BRHTTPConnection__close(conn));  // the destroy below ends it either way
    return BRHTTPConnection__destroy(conn);
  }
  brerror_t rc = pool->releaseHTTPConn(url, conn);
  pool->dnref();
  return rc;
}
