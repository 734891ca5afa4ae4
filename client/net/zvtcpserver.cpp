#include "zvtcpserver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "brlist.h"
#include "brlog.h"
#include "brnetif.h"
#include "brthread.h"

namespace {

const char kDomain[] = "TCPSRV";

// An event the server holds is its own until it removes it, so a refused
// removal (or update) means a broken bookkeeping the log must show; the
// server goes on with the record it has.
void logEventFailure(brerror_t rc, const char* what) {
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to %s a socket event: %d (%s)\n", what, rc, brerror_tostring(rc));
}
const unsigned kClientInterest = BREVENT_FLAG_READ | BREVENT_FLAG_TIMEOUT | BREVENT_FLAG_READHANGUP;
const int kSevConn = 19;
// Readiness reports counted while one thread serves a connection before the
// connection is taken for a flood.
const int kMaxReentries = 1000;
// Calls in one turn that take nothing before the turn is judged.
const int kMaxIdleRounds = 10;
// Returns to the reactor without anything taken before the connection closes.
const int kMaxIdleReturns = 5;
// How long a thread that has served everything waits for the connection's
// next bytes before it hands the connection back to the reactor.
const int kLingerMs = 1;
// Requests a pool thread serves in a row on one connection whose next
// requests are read already (pipelined): a client that keeps its socket
// full would otherwise keep its thread for ever.  One that sends its next
// request after each answer is held by the wait below instead: no waiting
// for it while another connection waits for a thread.
const int kTurnRequests = 8;
// With every record in use, a connection that has sent no complete request
// for this long gives its record to a new one, so a few silent connections
// cannot lock every client out for the whole idle time-out.
const int64_t kQuietMs = 10000;
// A connection that has kept its thread waiting on the peer, or its request
// unfinished, this long cannot keep up: it gives its thread or record to a
// connection that waits for one.
const int64_t kSlowMs = 1000;

// How long after a refusal for want of a record slow connections still give
// way (the refused client's retry finds the record free).
const int64_t kWantedMs = 2000;
// A waiting peer poll looks this often whether another connection waits.
const int kPollSliceMs = 250;
// How long the reactor waits for the record of a slow connection it shut
// down: the thread leaves it within a moment of the shutdown.
const int kRecordWaitMs = 500;

enum { TYPE_UNPROBED = 0, TYPE_DISCONNECTING = 1, TYPE_FACTORY0 = 256 };

// Who a connection comes from, for the share of records one peer may hold:
// a TCP peer is its IPv4 address (the port names only the connection); a
// local peer is the uid and pid the kernel recorded at its connect, since
// every local peer runs as the server's own user (or root).  A peer whose
// credentials cannot be read is all zero: such peers count as one.
struct PeerId {
  uint32_t family;
  uint32_t a;
  uint32_t b;
  bool operator==(const PeerId& o) const { return family == o.family && a == o.a && b == o.b; }
};

class ZVTCPServer;

struct ZVTCPClient_s {
  int64_t sock;  // -1: free, or taken away by the protocol object
  int onthread;  // atomic
  int reentries;
  int type;
  brsockaddr_s peer;
  brsocklen_t peerlen;
  char text[24];
  unsigned char* buf;
  unsigned buffered;
  brevent_s* event;
  IZVTCPServerClient* client;
  ZVTCPServer* server;
  brlist__node_s node;
  int idlereturns;  // atomic
  int64_t lastprogress;  // atomic: reactor tick of the accept or of the last complete request
  int64_t requestsince;  // atomic: reactor tick a request began, 0 none in progress
  int64_t blockedsince;  // atomic: reactor tick its thread began waiting on the peer, 0 not waiting
  PeerId peerid;
  uint64_t seq;  // order of taking the record (under the mutex): ties of ticks go to the older
  // 1 while no whole unit (a request head) is in hand: nothing recognised
  // yet, the rest of a head awaited, or everything sent taken.  Written
  // under the mutex when the thread leaves; read under it while no thread
  // serves the connection.
  int awaiting;
  int unitpending;  // the serving thread's: the protocol object's last answer awaited the rest of a unit
  int yield;        // atomic: the peer holds more than its share while another waits: close once the unit is done
};

struct Listener {
  int64_t sock;  // -1 free, 0 reserved while being set up
  brsockaddr_s addr;
  brsocklen_t len;
  char text[24];
  brevent_s* event;
  ZVTCPServer* server;
};

// The type is read by the serving thread without the mutex while a
// disconnect on another thread (under it) may set it.
int type_of(const ZVTCPClient_s* r) { return __atomic_load_n(&r->type, __ATOMIC_SEQ_CST); }
void set_type(ZVTCPClient_s* r, int type) { __atomic_store_n(&r->type, type, __ATOMIC_SEQ_CST); }

// The free list links the node inside each record: taking and returning a
// record allocates nothing.
brlist__node_s* record_node(const brlist__node_allocator_s*, void* data) {
  return &static_cast<ZVTCPClient_s*>(data)->node;
}
void record_node_free(const brlist__node_allocator_s*, brlist__node_s*) {}
const brlist__node_allocator_s g_recordAllocator = {record_node, record_node_free, {NULL, NULL}};

void address_text(const brsockaddr_s* addr, brsocklen_t len, char* buf, unsigned size) {
  buf[0] = '\0';
  if (addr->family == BRSOCKET_FAMILY_INET && brsocket_ntoa(addr, len, buf, size) < 0) buf[0] = '\0';
}

const char* bare_name(const char* name) { return name != NULL ? name : "TCP-SERVER"; }

PeerId peer_id(int64_t sock, const brsockaddr_s* peer) {
  PeerId id;
  memset(&id, 0, sizeof(id));
  id.family = (uint32_t)peer->family;
  if (peer->family == BRSOCKET_FAMILY_INET) {
    id.a = peer->addr;
    return id;
  }
  uint32_t uid = 0;
  int32_t pid = 0;
  // The socket layer logs a failure; the peer then counts with the unknown ones.
  if (brsocket_getpeeruid((brsocket_t)sock, &uid) != BRERR_NONE ||
      brsocket_getpeerpid((brsocket_t)sock, &pid) != BRERR_NONE)
    return id;
  id.a = uid;
  id.b = (uint32_t)pid;
  return id;
}

// What a read of the socket would find now without taking it: a byte
// count, 0 when the peer has closed with nothing left, or BRERR_TRYAGAIN.
brerror_t peek_socket(int64_t sock) {
  unsigned char peek;
  return brsocket_recv((brsocket_t)sock, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
}

// The record the calling pool thread serves, for every server of the
// process: thread-local slots are few and never reused, so one is taken
// once rather than one per server.
brtls_s* serving_slot() {
  static brtls_s* slot = [] {
    brtls_s* s = NULL;
    return brtls__new(&s, NULL) == BRERR_NONE ? s : NULL;
  }();
  return slot;
}

class ZVTCPServer : public ZVObjBase<IZVTCPServerExt, IZVDiagWebUI> {
 public:
  ZVTCPServer(brem_s* em, brtp_s* pool, const char* name, int idleMs)
      : running_(0), em_(em), pool_(pool), name_(name != NULL ? strdup(name) : NULL), idleMs_(idleMs),
        mutex_(NULL), cond_(NULL), maxClients_(0), clients_(NULL), registered_(false) {
    memset(factories_, 0, sizeof(factories_));
    memset(&freelist_, 0, sizeof(freelist_));
    freelist_.allocator = &g_recordAllocator;
    for (Listener& l : listeners_) {
      memset(&l, 0, sizeof(l));
      l.sock = -1;
      l.server = this;
    }
  }

  BR_MUST_CHECK brerror_t init(unsigned maxClients) {
    if (brmutex__new_named(&mutex_, "zvtcpserver:clients") != BRERR_NONE) return BRERR_NOMEM;
    if (brcond__new(&cond_) != BRERR_NONE) return BRERR_NOMEM;
    if (serving_slot() == NULL) return BRERR_NOMEM;
    clients_ = (ZVTCPClient_s*)calloc(maxClients > 0 ? maxClients : 1, sizeof(ZVTCPClient_s));
    if (clients_ == NULL) return BRERR_NOMEM;
    maxClients_ = maxClients;
    for (unsigned i = 0; i < maxClients_; i++) {
      resetRecord(&clients_[i]);
      clients_[i].server = this;
      const brerror_t rc = brlist__append(&freelist_, &clients_[i]);
      if (rc != BRERR_NONE) return rc;
    }
    return BRERR_NONE;
  }

  ~ZVTCPServer() override {
    if (mutex_ != NULL && clients_ != NULL) brerror__discard(shutdownServer());  // returns 0
    brlist__removeall(&freelist_);  // its nodes live in the records
    if (clients_ != NULL) {
      for (unsigned i = 0; i < maxClients_; i++) {
        if (clients_[i].sock >= 0) brerror__discard(brsocket_close((brsocket_t)clients_[i].sock));  // returns 0
        if (clients_[i].client != NULL) clients_[i].client->dnref();
        free(clients_[i].buf);
      }
      free(clients_);
    }
    for (IZVTCPServerClientFactory*& f : factories_)
      if (f != NULL) f->dnref();
    free(name_);
    if (cond_ != NULL) brcond__destroy(cond_);
    if (mutex_ != NULL) brmutex__destroy(mutex_);
  }

  // --- IZVTCPServer -------------------------------------------------------------

  BR_MUST_CHECK brerror_t addClientFactory(IZVTCPServerClientFactory* factory, int index) override {
    brmutex__lock(mutex_);
    brerror_t err = BRERR_BUSY;
    if (index == -1) {
      int free_slot = firstFreeFactory(1);
      if (factories_[0] != NULL && free_slot > 0) {
        factories_[free_slot] = factories_[0];
        factories_[0] = factory;
        err = BRERR_NONE;
      }
    } else {
      int free_slot = firstFreeFactory(0);
      if (free_slot >= 0) {
        factories_[free_slot] = factory;
        err = BRERR_NONE;
      }
    }
    if (err == BRERR_NONE) factory->upref();
    brmutex__unlock(mutex_);
    return err;
  }

  BR_MUST_CHECK brerror_t removeClientFactory(IZVTCPServerClientFactory* factory) override {
    brmutex__lock(mutex_);
    for (IZVTCPServerClientFactory*& f : factories_) {
      if (f != factory) continue;
      f = NULL;
      brmutex__unlock(mutex_);
      factory->dnref();
      return BRERR_NONE;
    }
    brmutex__unlock(mutex_);
    return BRERR_NOENT;
  }

  BR_MUST_CHECK brerror_t addListener(brsockaddr_s* addr, unsigned len, int backlog) override;
  BR_MUST_CHECK brerror_t removeListener(const brsockaddr_s* addr, unsigned len) override;

  BR_MUST_CHECK brerror_t startupServer() override {
    brerror_t err = ZVDiag__registerWebUI(this);
    if (err != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't register diagnostics page '%s': %d (%s)\n", getDiagID(), err,
              brerror_tostring(err));
    brmutex__lock(mutex_);
    registered_ = err == BRERR_NONE;
    running_ = 1;
    brmutex__unlock(mutex_);
    return BRERR_NONE;
  }

  BR_MUST_CHECK brerror_t shutdownServer() override;
  int getListenerAddresses(int max, brsockaddr_s* out, unsigned* lens) override;
  BR_MUST_CHECK brerror_t createNewClient(IZVTCPServerClient** out, unsigned long sock, IZVStream* stream) override;

  int getNumOpenConnections() override {
    brmutex__lock(mutex_);
    int n = (int)maxClients_ - freelist_.count;
    brmutex__unlock(mutex_);
    return n;
  }

  // --- IZVTCPServerExt ----------------------------------------------------------

  BR_MUST_CHECK brerror_t releaseThreadClientSocket(unsigned long* sock) override;
  BR_MUST_CHECK brerror_t noteRequestComplete() override;
  BR_MUST_CHECK brerror_t noteRequestStarted() override;
  BR_MUST_CHECK brerror_t pollPeer(brpollfd_s* p, int timeoutMs) override;

  BR_MUST_CHECK brerror_t returnClientSocket(unsigned long sock) override {
    brsockaddr_s peer;
    brsocklen_t peerlen = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    brerror_t err = brsocket_getpeername((brsocket_t)sock, &peer, &peerlen);
    if (err != BRERR_NONE) return err;
    return addClientSocket((int64_t)sock, &peer, peerlen, false);
  }

  // --- IZVDiagWebUI -------------------------------------------------------------

  const char* getDiagID() override { return bare_name(name_); }
  BR_MUST_CHECK brerror_t handleDiagWebUI(ZVDiagWebData_s* data) override;

  // --- reactor and pool entry points -----------------------------------------------

  void handleServer(Listener* l, brevent_s* ev, unsigned fired);
  void handleClientEvent(ZVTCPClient_s* r, brevent_s* ev, brevent_type_t type, unsigned fired);
  void handleClientThread(ZVTCPClient_s* r);
  void earlyShutdown(ZVTCPClient_s* r);

 protected:
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVTCPSERVER || iid == ZVTYPE_IID_IZVTCPSERVEREXT)
      return static_cast<IZVTCPServerExt*>(this);
    if (iid == ZVTYPE_IID_IZVDIAGWEBUI) return static_cast<IZVDiagWebUI*>(this);
    return NULL;
  }

 private:
  // Without an idle time-out no TIMEOUT.
  unsigned interest() const { return idleMs_ > 0 ? kClientInterest : kClientInterest & ~BREVENT_FLAG_TIMEOUT; }
  int firstFreeFactory(int from) const {
    for (int i = from; i < ZVTCPSERVER_MAX_FACTORIES; i++)
      if (factories_[i] == NULL) return i;
    return -1;
  }
  static void resetRecord(ZVTCPClient_s* r) {
    r->sock = -1;
    r->onthread = 0;
    r->reentries = 0;
    set_type(r, TYPE_UNPROBED);
    memset(&r->peer, 0, sizeof(r->peer));
    r->peerlen = 0;
    r->text[0] = '\0';
    r->buffered = 0;
    r->event = NULL;
    r->client = NULL;
    r->idlereturns = 0;
    r->lastprogress = 0;
    r->requestsince = 0;
    r->blockedsince = 0;
    memset(&r->peerid, 0, sizeof(r->peerid));
    r->awaiting = 1;
    r->unitpending = 0;
    __atomic_store_n(&r->yield, 0, __ATOMIC_SEQ_CST);
  }
  ZVTCPClient_s* oldestLocked(int64_t ZVTCPClient_s::*tick, int64_t cutoff, bool onThread);
  ZVTCPClient_s* quietestLocked(int64_t now);
  ZVTCPClient_s* slowestLocked(int64_t now, bool onThread);
  ZVTCPClient_s* shutSlowLocked(int64_t now);
  ZVTCPClient_s* servingRecord();
  bool othersWaiting(int64_t now);
  static bool peerGoneLocked(const ZVTCPClient_s* r);
  static bool liveLocked(const ZVTCPClient_s* r) {
    return r->sock >= 0 && r->event != NULL && type_of(r) != TYPE_DISCONNECTING;
  }
  unsigned heldByLocked(const PeerId& id) const;
  ZVTCPClient_s* headlessLocked();
  void shareOutLocked(const PeerId& newcomer);
  ZVTCPClient_s* goneLocked();
  bool refusePeer(const Listener* l, brsocket_t s);
  BR_MUST_CHECK brerror_t failListener(Listener* l, brsocket_t s);
  BR_MUST_CHECK brerror_t addClientSocket(int64_t sock, const brsockaddr_s* peer, brsocklen_t peerlen, bool accepted);
  IZVTCPServerClient* disconnectClientLocked(ZVTCPClient_s* r, int fromThread);
  void closeClient(ZVTCPClient_s* r, brevent_s* ev);
  void dumpFlood(ZVTCPClient_s* r);
  void typeText(int type, char* buf, size_t size) const;
  BR_MUST_CHECK brerror_t tryReadData(ZVTCPClient_s* r, int soft);
  enum Step { STEP_GO_ON, STEP_WAIT, STEP_CLOSE };
  Step recognise(ZVTCPClient_s* r, bool readNew);
  Step deliver(ZVTCPClient_s* r, bool readNew, int* rounds);
  void leaveClient(ZVTCPClient_s* r, bool close);
  bool requeue(ZVTCPClient_s* r);
  static bool nextBytesSoon(const ZVTCPClient_s* r);

  int running_;
  brem_s* em_;
  brtp_s* pool_;
  char* name_;
  int idleMs_;
  int waiting_ = 0;  // atomic: connections queued for a pool thread
  uint64_t recordseq_ = 0;  // under the mutex: records taken so far
  int64_t wantedat_ = 0;  // atomic: reactor tick of the last refusal for want of a record, 0 none
  brmutex_s* mutex_;
  brcond_s* cond_;
  IZVTCPServerClientFactory* factories_[ZVTCPSERVER_MAX_FACTORIES];
  Listener listeners_[ZVTCPSERVER_MAX_LISTENERS];
  unsigned maxClients_;
  ZVTCPClient_s* clients_;
  brlist_s freelist_;
  bool registered_;
};

brint_t handle_server_cb(brevent_t* ev, brevent_type_t, bruint_t fired, bruint_t, void*) {
  Listener* l = static_cast<Listener*>(ev->data);
  l->server->handleServer(l, ev, fired);
  return 0;
}

brint_t handle_client_cb(brevent_t* ev, brevent_type_t type, bruint_t fired, bruint_t, void*) {
  ZVTCPClient_s* r = static_cast<ZVTCPClient_s*>(ev->data);
  r->server->handleClientEvent(r, ev, type, fired);
  return 0;
}

void handle_client_data(void* arg) {
  ZVTCPClient_s* r = static_cast<ZVTCPClient_s*>(arg);
  r->server->handleClientThread(r);
}

void early_shutdown_handler(void* arg) {
  ZVTCPClient_s* r = static_cast<ZVTCPClient_s*>(arg);
  r->server->earlyShutdown(r);
}

// --- listeners ------------------------------------------------------------------------

// Gives up a listener being set up: its socket closed, its slot free again.
brerror_t ZVTCPServer::failListener(Listener* l, brsocket_t s) {
  brerror__discard(brsocket_close(s));  // returns 0
  brmutex__lock(mutex_);
  l->sock = -1;
  brmutex__unlock(mutex_);
  return BRERR_IO;
}

brerror_t ZVTCPServer::addListener(brsockaddr_s* addr, unsigned len, int backlog) {
  if (backlog < 20) backlog = 20;
  if (backlog > 1024) backlog = 1024;
  Listener* l = NULL;
  brmutex__lock(mutex_);
  for (Listener& cand : listeners_) {
    if (cand.sock != -1) continue;
    cand.sock = 0;  // reserved while it is set up
    l = &cand;
    break;
  }
  brmutex__unlock(mutex_);
  if (l == NULL) return BRERR_BUSY;
  char text[24];
  address_text(addr, len, text, sizeof(text));
  brerror_t s = brsocket(addr->family, BRSOCKET_TYPE_STREAM, 0);
  if (s < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Can't create server socket: %s!\n", text);
    brmutex__lock(mutex_);
    l->sock = -1;
    brmutex__unlock(mutex_);
    return BRERR_IO;
  }
  int one = 1;
  // Without it a restart may find the port still held; the bind says so.
  if (brsocket_setsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_REUSEADDR, &one, sizeof(one)) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't set address reuse on server socket: %s\n", text);
  if (brsocket_bind(s, addr, len) != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Can't bind server socket: %s!\n", text);
    return failListener(l, s);
  }
  if (brsocket_listen(s, backlog) != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't set backlog to %d!  Reverting to %d!\n", backlog, 20);
    if (brsocket_listen(s, 20) != BRERR_NONE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Can't listen on server socket: %s!\n", text);
      return failListener(l, s);
    }
  }
  l->len = sizeof(l->addr);
  if (brsocket_getsockname(s, &l->addr, &l->len) != BRERR_NONE) {
    memcpy(&l->addr, addr, len < sizeof(l->addr) ? len : sizeof(l->addr));
    l->len = len;
  }
  address_text(&l->addr, l->len, l->text, sizeof(l->text));
  // A blocking listener would hold the reactor in accept once the backlog
  // is drained.
  if (brsocket_setsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, sizeof(one)) != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Can't make server socket non-blocking: %s!\n", l->text);
    return failListener(l, s);
  }
  if (l->addr.family != BRSOCKET_FAMILY_LOCAL &&
      brsocket_setsockopt(s, BRSOCKET_LEVEL_TCP, BRSOCKET_OPT_NODELAY, &one, sizeof(one)) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't turn off delayed sends on server socket: %s\n", l->text);
  char evname[32];
  snprintf(evname, sizeof(evname), "TCP-S: %s", l->text);
  // Under the mutex, so that the listener's first report finds its event.
  brmutex__lock(mutex_);
  l->sock = s;
  if (brem__newEvent(em_, &l->event, evname, BREVENT_TYPE_SOCKET, BREVENT_FLAG_READ, -1,
                     (brpointer_t)(intptr_t)s, handle_server_cb, l) != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Can't add server socket to event manager!\n");
    brabort_f(__func__, __LINE__);
  }
  brmutex__unlock(mutex_);
  memcpy(addr, &l->addr, len < sizeof(l->addr) ? len : sizeof(l->addr));
  return BRERR_NONE;
}

brerror_t ZVTCPServer::removeListener(const brsockaddr_s* addr, unsigned) {
  brevent_s* ev = NULL;
  brmutex__lock(mutex_);
  for (Listener& l : listeners_) {
    if (l.sock <= 0 || l.addr.family != BRSOCKET_FAMILY_INET || addr->family != BRSOCKET_FAMILY_INET) continue;
    if (l.addr.addr != addr->addr || (addr->port != 0 && l.addr.port != addr->port)) continue;
    ev = l.event;
    l.event = NULL;
    l.sock = -1;
    break;
  }
  brmutex__unlock(mutex_);
  if (ev == NULL) return BRERR_NOENT;
  logEventFailure(brem__removeEvent(ev, BREVENT_REMOVE_CLOSE), "remove");
  brevent__dnref(ev);
  return BRERR_NONE;
}

int ZVTCPServer::getListenerAddresses(int max, brsockaddr_s* out, unsigned* lens) {
  int written = 0;
  brmutex__lock(mutex_);
  for (const Listener& l : listeners_) {
    if (l.sock <= 0) continue;
    if (out == NULL) {
      written++;
      continue;
    }
    if (written >= max) break;
    written += brnetif__expandBind(&l.addr, l.len, (unsigned)(max - written), &out[written], &lens[written], 0);
  }
  brmutex__unlock(mutex_);
  return written;
}

// --- accepting ----------------------------------------------------------------------

// The local socket carries the session token: only the user the server runs
// as (or root) may talk to it, whatever the socket file's mode allows.
bool ZVTCPServer::refusePeer(const Listener* l, brsocket_t s) {
  if (l->addr.family != BRSOCKET_FAMILY_LOCAL) return false;
  uint32_t uid = 0;
  brerror_t err = brsocket_getpeeruid(s, &uid);
  if (err == BRERR_NONE && (uid == (uint32_t)geteuid() || uid == 0)) return false;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-CONN refusing local peer of uid %u (%d (%s))\n",
          err == BRERR_NONE ? uid : 0xffffffffu, err, brerror_tostring(err));
  return true;
}

void ZVTCPServer::handleServer(Listener* l, brevent_s* ev, unsigned fired) {
  __brlog(kDomain, kSevConn, " --  Event %d 0x%x on server socket\n", BREVENT_TYPE_SOCKET, fired);
  // A listener removed by another thread may still report once before the
  // loop drops its event.
  brmutex__lock(mutex_);
  bool current = l->event == ev;
  brsocket_t ls = (brsocket_t)l->sock;
  brmutex__unlock(mutex_);
  if (!current) return;
  for (;;) {
    brsockaddr_s peer;
    brsocklen_t peerlen = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    brerror_t s = brsocket_accept(ls, &peer, &peerlen);
    if (s < 0) break;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, " --  New Client Socket: %lld\n", (long long)s);
    if (refusePeer(l, s)) {
      brerror__discard(brsocket_close(s));  // returns 0
      continue;
    }
    brerror_t err = addClientSocket(s, &peer, peerlen, true);
    if (err != BRERR_NONE && err != BRERR_IO) brerror__discard(brsocket_close(s));  // returns 0
  }
}

brerror_t ZVTCPServer::addClientSocket(int64_t sock, const brsockaddr_s* peer, brsocklen_t peerlen, bool accepted) {
  int one = 1;
  char text[24];
  address_text(peer, peerlen, text, sizeof(text));
  if (peer->family != BRSOCKET_FAMILY_LOCAL &&
      brsocket_setsockopt((brsocket_t)sock, BRSOCKET_LEVEL_TCP, BRSOCKET_OPT_NODELAY, &one, sizeof(one)) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-CONN [%s] -- can't turn off delayed sends\n", text);
  // A blocking connection would hold the reactor in its read.
  const brerror_t nb =
      brsocket_setsockopt((brsocket_t)sock, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, sizeof(one));
  if (nb != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "<<< TCP-CONN [%s] -- can't make the socket non-blocking: %d (%s)\n", text,
            nb, brerror_tostring(nb));
    return BRERR_INVAL;  // the socket stays the caller's
  }
  const PeerId id = peer_id(sock, peer);
  brmutex__lock(mutex_);
  int open = (int)maxClients_ - freelist_.count;
  __brlog(kDomain, kSevConn, "<<< TCP-CONN [%s] -- I currently have %d/%d connected\n", text, open, maxClients_);
  ZVTCPClient_s* r = static_cast<ZVTCPClient_s*>(brlist__pop(&freelist_));
  IZVTCPServerClient* evicted = NULL;
  IZVTCPServerClient* slowEvicted = NULL;
  if (r == NULL) {
    ZVTCPClient_s* gone = goneLocked();
    if (gone != NULL) {
      __brlog(kDomain, kSevConn, "<<< TCP-CONN [%s] -- all %d in use, [%s] has hung up\n", text, maxClients_,
              gone->text);
      evicted = disconnectClientLocked(gone, 0);
      r = static_cast<ZVTCPClient_s*>(brlist__pop(&freelist_));
    }
  }
  // A socket handed back by its protocol object is no peer that waits: it
  // takes a free record or stays its owner's.
  if (r == NULL && accepted) {
    ZVTCPClient_s* headless = headlessLocked();
    if (headless != NULL) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-CONN [%s] -- all %d in use, closing [%s], no whole request\n",
              text, maxClients_, headless->text);
      evicted = disconnectClientLocked(headless, 0);
      r = static_cast<ZVTCPClient_s*>(brlist__pop(&freelist_));
    } else {
      shareOutLocked(id);
    }
  }
  if (r == NULL) {
    ZVTCPClient_s* quiet = quietestLocked(brem__getTicks(em_));
    if (quiet != NULL) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-CONN [%s] -- all %d in use, closing [%s], quiet for %lld ms\n",
              text, maxClients_, quiet->text, (long long)kQuietMs);
      evicted = disconnectClientLocked(quiet, 0);
      r = static_cast<ZVTCPClient_s*>(brlist__pop(&freelist_));
    }
  }
  if (r == NULL) {
    ZVTCPClient_s* slow = slowestLocked(brem__getTicks(em_), false);
    if (slow != NULL) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-CONN [%s] -- all %d in use, closing [%s], its request unfinished\n",
              text, maxClients_, slow->text);
      slowEvicted = disconnectClientLocked(slow, 0);
      r = static_cast<ZVTCPClient_s*>(brlist__pop(&freelist_));
    }
  }
  if (r == NULL && shutSlowLocked(brem__getTicks(em_)) != NULL) {
    // Its thread leaves the record within a moment of the shutdown.
    int64_t until = brthread__getticks() + kRecordWaitMs;
    while ((r = static_cast<ZVTCPClient_s*>(brlist__pop(&freelist_))) == NULL) {
      int64_t left = until - brthread__getticks();
      if (left <= 0) break;
      brerror__discard(brcond__timedwait(cond_, mutex_, (int)left));  // the loop looks again either way
    }
  }
  if (r == NULL) {
    __atomic_store_n(&wantedat_, brem__getTicks(em_), __ATOMIC_SEQ_CST);
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-CONN [%s] -- I currently have %d/%d connected, denying more\n",
            text, open, maxClients_);
    brmutex__unlock(mutex_);
    if (evicted != NULL) evicted->dnref();
    if (slowEvicted != NULL) slowEvicted->dnref();
    return BRERR_NOSPACE;
  }
  if (r->buf == NULL) r->buf = (unsigned char*)malloc(ZVTCPSERVER_BUFSIZE);
  if (r->buf == NULL) {
    brerror__discard(brlist__prepend(&freelist_, r));  // the node lives in the record
    brmutex__unlock(mutex_);
    if (evicted != NULL) evicted->dnref();
    if (slowEvicted != NULL) slowEvicted->dnref();
    return BRERR_NOMEM;
  }
  resetRecord(r);
  __atomic_store_n(&r->lastprogress, brem__getTicks(em_), __ATOMIC_SEQ_CST);
  r->sock = sock;
  r->peerid = id;
  r->seq = ++recordseq_;
  memcpy(&r->peer, peer, sizeof(r->peer));
  r->peerlen = peerlen;
  memcpy(r->text, text, sizeof(r->text));
  __brlog(kDomain, kSevConn, "<<< TCP-CONN [%s][%p] -- Accepted client socket %lld\n", r->text, (void*)r,
          (long long)sock);
  char evname[32];
  snprintf(evname, sizeof(evname), "TCP-C: %s", r->text);
  brerror_t err = brem__newEvent(em_, &r->event, evname, BREVENT_TYPE_SOCKET, interest(), idleMs_,
                                 (brpointer_t)(intptr_t)sock, handle_client_cb, r);
  IZVTCPServerClient* gone = NULL;
  if (err != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "ERROR: Can't add client socket to event manager: %d (%s)\n", err,
            brerror_tostring(err));
    r->event = NULL;
    gone = disconnectClientLocked(r, 0);
    err = BRERR_IO;  // told apart from a refusal: the socket is closed already
  }
  brmutex__unlock(mutex_);
  if (gone != NULL) gone->dnref();
  if (evicted != NULL) evicted->dnref();
  if (slowEvicted != NULL) slowEvicted->dnref();
  return err;
}

// The live connection whose tick (a field of its record) is the oldest,
// at cutoff or before: one whose thread waits on its peer now (onThread),
// or one no thread serves.  A tick of 0 is never chosen.  NULL when none.
// The mutex is held.
ZVTCPClient_s* ZVTCPServer::oldestLocked(int64_t ZVTCPClient_s::*tick, int64_t cutoff, bool onThread) {
  brmutex__assertHeld(mutex_);
  ZVTCPClient_s* best = NULL;
  int64_t bestTick = cutoff;
  for (unsigned i = 0; i < maxClients_; i++) {
    ZVTCPClient_s* c = &clients_[i];
    if (c->sock < 0 || c->event == NULL || type_of(c) == TYPE_DISCONNECTING) continue;
    if ((__atomic_load_n(&c->onthread, __ATOMIC_SEQ_CST) != 0) != onThread) continue;
    if (onThread && __atomic_load_n(&c->blockedsince, __ATOMIC_SEQ_CST) == 0) continue;
    const int64_t t = __atomic_load_n(&(c->*tick), __ATOMIC_SEQ_CST);
    if (t != 0 && t <= bestTick) {
      best = c;
      bestTick = t;
    }
  }
  return best;
}

// The connection longest without a complete request, when that is kQuietMs
// or more and no thread serves it; NULL otherwise.  The mutex is held.
ZVTCPClient_s* ZVTCPServer::quietestLocked(int64_t now) {
  return oldestLocked(&ZVTCPClient_s::lastprogress, now - kQuietMs, false);
}

// The connection whose request began longest ago, a second or more: with
// onThread, one whose thread waits on its peer now; without, one no thread
// serves.  NULL when none.  The mutex is held.
ZVTCPClient_s* ZVTCPServer::slowestLocked(int64_t now, bool onThread) {
  return oldestLocked(&ZVTCPClient_s::requestsince, now - kSlowMs, onThread);
}

// Shuts down the socket of the connection whose thread has waited on its
// peer longest (a second or more), which ends the wait at once; its thread
// then closes it and frees the record.  Returns it, or NULL when none.  The
// mutex is held.
ZVTCPClient_s* ZVTCPServer::shutSlowLocked(int64_t now) {
  ZVTCPClient_s* slow = slowestLocked(now, true);
  if (slow == NULL) return NULL;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-CONN all %d in use, shutting [%s] down, waiting on its peer\n",
          maxClients_, slow->text);
  brerror__discard(brsocket_shutdown((brsocket_t)slow->sock, BRSOCKET_SHUT_RDWR));  // returns 0
  __atomic_store_n(&slow->requestsince, 0, __ATOMIC_SEQ_CST);  // not chosen twice
  return slow;
}

// Whether a connection waits for a thread, or was refused a record lately.
bool ZVTCPServer::othersWaiting(int64_t now) {
  if (__atomic_load_n(&waiting_, __ATOMIC_SEQ_CST) > 0) return true;
  const int64_t wanted = __atomic_load_n(&wantedat_, __ATOMIC_SEQ_CST);
  return wanted != 0 && now - wanted < kWantedMs;
}

// Whether the peer of a record no thread serves has closed its end with
// nothing left to serve: its next read could only find the end of the
// stream.  Bytes still pending (a request sent before a half-close) keep the
// connection.  The mutex is held.
bool ZVTCPServer::peerGoneLocked(const ZVTCPClient_s* r) {
  // A serving thread writes the buffer count without the mutex; it only runs
  // while the count of threads is non-zero, which changes under the mutex.
  if (__atomic_load_n(&r->onthread, __ATOMIC_SEQ_CST) != 0) return false;
  if (r->sock < 0 || r->event == NULL || r->buffered > 0 || type_of(r) == TYPE_DISCONNECTING) return false;
  return peek_socket(r->sock) == 0;
}

// A record whose peer has gone, when every record is in use; NULL when none
// has.  A client that closes and connects again at once (wrk's probe before
// its run, a reconnect after "Connection: close") would otherwise find its
// old record still counted and be refused.  The mutex is held.
ZVTCPClient_s* ZVTCPServer::goneLocked() {
  brmutex__assertHeld(mutex_);
  for (unsigned i = 0; i < maxClients_; i++)
    if (peerGoneLocked(&clients_[i])) return &clients_[i];
  return NULL;
}

// The records the live connections of peer id hold.  The mutex is held.
unsigned ZVTCPServer::heldByLocked(const PeerId& id) const {
  unsigned held = 0;
  for (unsigned i = 0; i < maxClients_; i++)
    if (liveLocked(&clients_[i]) && clients_[i].peerid == id) held++;
  return held;
}

// The connection that gives its record to a new one when all are in use:
// one no thread serves, with no whole request head in hand and no unread
// bytes (those are served next, so a client that sends its head with its
// connect is not closed before it is read); of those, one of the peer that
// holds most records, and the one longest without a complete request.
// NULL when none.  The mutex is held.
ZVTCPClient_s* ZVTCPServer::headlessLocked() {
  brmutex__assertHeld(mutex_);
  ZVTCPClient_s* best = NULL;
  unsigned bestHeld = 0;
  int64_t bestTick = 0;
  for (unsigned i = 0; i < maxClients_; i++) {
    ZVTCPClient_s* c = &clients_[i];
    if (!liveLocked(c) || __atomic_load_n(&c->onthread, __ATOMIC_SEQ_CST) != 0 || !c->awaiting) continue;
    if (peek_socket(c->sock) > 0) continue;
    const unsigned held = heldByLocked(c->peerid);
    const int64_t tick = __atomic_load_n(&c->lastprogress, __ATOMIC_SEQ_CST);
    // Ticks are milliseconds: connections accepted in the same one are told
    // apart by their order, or a client that sends its head right after its
    // connect could lose its record to one accepted just before it.
    const bool older = best == NULL || tick < bestTick || (tick == bestTick && c->seq < best->seq);
    if (best == NULL || held > bestHeld || (held == bestHeld && older)) {
      best = c;
      bestHeld = held;
      bestTick = tick;
    }
  }
  return best;
}

// No record to give a new connection of newcomer: a connection of another
// peer that holds more than half the records is told to close once its
// request is answered, so the next try finds a record.  One connection per
// refusal.  The mutex is held.
void ZVTCPServer::shareOutLocked(const PeerId& newcomer) {
  brmutex__assertHeld(mutex_);
  for (unsigned i = 0; i < maxClients_; i++) {
    ZVTCPClient_s* c = &clients_[i];
    if (!liveLocked(c) || c->peerid == newcomer || __atomic_load_n(&c->yield, __ATOMIC_SEQ_CST) != 0) continue;
    if (heldByLocked(c->peerid) * 2 <= maxClients_) continue;
    __brlog(kDomain, BRLOG_SEVERITY_WARNING,
            "<<< TCP-CONN all %d in use, [%s] closes after its request: its peer holds more than half\n", maxClients_,
            c->text);
    __atomic_store_n(&c->yield, 1, __ATOMIC_SEQ_CST);
    return;
  }
}

// --- disconnecting ------------------------------------------------------------------

// The mutex is held.  Returns the protocol object for the caller to release
// once the mutex is dropped (its release may call back into the server).
IZVTCPServerClient* ZVTCPServer::disconnectClientLocked(ZVTCPClient_s* r, int fromThread) {
  brmutex__assertHeld(mutex_);
  set_type(r, TYPE_DISCONNECTING);
  brevent_s* ev = r->event;
  r->event = NULL;
  if (__atomic_load_n(&r->onthread, __ATOMIC_SEQ_CST) > 0 && !fromThread) {
    __brlog(kDomain, kSevConn, "<<< TCP-DISC [%s][%p][%lld]    -- Still on-thread -- Not disconnecting yet\n",
            r->text, (void*)r, (long long)r->sock);
    if (ev != NULL) {
      logEventFailure(brem__removeEvent(ev, 0), "remove");
      brevent__dnref(ev);
    }
    return NULL;
  }
  if (r->sock >= 0) {
    __brlog(kDomain, kSevConn, "<<< TCP-DISC [%s][%p][%lld]    -- Actually closing socket\n", r->text, (void*)r,
            (long long)r->sock);
    if (ev != NULL)
      logEventFailure(brem__removeEvent(ev, BREVENT_REMOVE_CLOSE), "remove");
    else
      brerror__discard(brsocket_close((brsocket_t)r->sock));  // returns 0
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_INFO,
            "<<< TCP-DISC [%s][%p][%lld]    -- Detached socked structure released back to pool\n", r->text,
            (void*)r, (long long)r->sock);
    if (ev != NULL) logEventFailure(brem__removeEvent(ev, 0), "remove");
  }
  if (ev != NULL) brevent__dnref(ev);
  IZVTCPServerClient* client = r->client;
  resetRecord(r);
  brerror__discard(brlist__prepend(&freelist_, r));  // the node lives in the record
  brcond__signal(cond_);
  return client;
}

// Closes the connection of an event unless the event is stale (the socket
// was taken away or the record serves another connection by now).
void ZVTCPServer::closeClient(ZVTCPClient_s* r, brevent_s* ev) {
  brmutex__lock(mutex_);
  IZVTCPServerClient* gone = NULL;
  if (r->event == ev) gone = disconnectClientLocked(r, 0);
  brmutex__unlock(mutex_);
  if (gone != NULL) gone->dnref();
}

brerror_t ZVTCPServer::shutdownServer() {
  brevent_s* levents[ZVTCPSERVER_MAX_LISTENERS];
  int nl = 0;
  IZVTCPServerClient** gone = (IZVTCPServerClient**)calloc(maxClients_ > 0 ? maxClients_ : 1, sizeof(*gone));
  unsigned ng = 0;
  brmutex__lock(mutex_);
  running_ = 0;
  for (Listener& l : listeners_) {
    if (l.sock <= 0) continue;
    if (l.event != NULL)
      levents[nl++] = l.event;
    else
      brerror__discard(brsocket_close((brsocket_t)l.sock));  // returns 0
    l.event = NULL;
    l.sock = -1;
  }
  for (unsigned i = 0; i < maxClients_; i++) {
    ZVTCPClient_s* r = &clients_[i];
    if (r->sock < 0 && r->event == NULL && type_of(r) != TYPE_DISCONNECTING) continue;
    if (type_of(r) == TYPE_DISCONNECTING && __atomic_load_n(&r->onthread, __ATOMIC_SEQ_CST) > 0) continue;
    IZVTCPServerClient* c = disconnectClientLocked(r, 0);
    if (c != NULL && gone != NULL) gone[ng++] = c;
  }
  bool registered = registered_;
  registered_ = false;
  brmutex__unlock(mutex_);
  for (int i = 0; i < nl; i++) {
    logEventFailure(brem__removeEvent(levents[i], BREVENT_REMOVE_CLOSE), "remove");
    brevent__dnref(levents[i]);
  }
  for (unsigned i = 0; i < ng; i++) gone[i]->dnref();
  free(gone);
  if (registered) {
    const brerror_t rc = ZVDiag__unregisterWebUI(this);
    if (rc != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't unregister diagnostics page '%s': %d (%s)\n", getDiagID(), rc,
              brerror_tostring(rc));
  }
  return BRERR_NONE;
}

// --- connection events (reactor thread) -------------------------------------------------

void ZVTCPServer::handleClientEvent(ZVTCPClient_s* r, brevent_s* ev, brevent_type_t type, unsigned fired) {
  __brlog(kDomain, kSevConn, " --  Event %d 0x%x on client socket %lld\n", type, fired, (long long)ev->value);
  if (type == BREVENT_TYPE_TIMER) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, " --     Timeout Occurred -- closing socket\n");
    closeClient(r, ev);
    return;
  }
  if (fired & (BREVENT_FLAG_READHANGUP | BREVENT_FLAG_HANGUP | BREVENT_FLAG_ERROR)) {
    if (fired & BREVENT_FLAG_READHANGUP)
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, " --     Read Hangup Occurred -- closing socket\n");
    else if (fired & BREVENT_FLAG_HANGUP)
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, " --     Hangup Occurred -- closing socket\n");
    else
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, " --     Error Occurred -- closing socket\n");
    closeClient(r, ev);
    return;
  }
  brmutex__lock(mutex_);
  if (r->event != ev) {
    brmutex__unlock(mutex_);
    return;
  }
  // The peer's close is seen as readiness (the poll reports no hang-up of
  // its own).  Closed here, its record is free before the reactor accepts
  // the next connection; queued, it stayed counted until a pool thread ran.
  if (peerGoneLocked(r)) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, " --     Peer closed -- closing socket\n");
    IZVTCPServerClient* gone = disconnectClientLocked(r, 0);
    brmutex__unlock(mutex_);
    if (gone != NULL) gone->dnref();
    return;
  }
  if (brthread__atomicinc(&r->onthread) == 1) {
    r->reentries = 0;
    // The reactor stops reporting the socket while a thread serves it, and
    // its idle time-out stops too: a request served longer than the idle
    // time is no idle time, and closing under the worker would lose the
    // next request.  The time-out starts afresh when the thread leaves.
    logEventFailure(brem__updateEvent(ev, 0, idleMs_), "pause");
    upref();  // held by the queued service
    __atomic_add_fetch(&waiting_, 1, __ATOMIC_SEQ_CST);
    if (brtp__dowork_cleanup(pool_, handle_client_data, early_shutdown_handler, r) != BRERR_NONE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "<<< TCP-RECV [%s][%p][%lld]    -- Failed to spawn work thread!\n",
              r->text, (void*)r, (long long)r->sock);
      __atomic_sub_fetch(&waiting_, 1, __ATOMIC_SEQ_CST);
      logEventFailure(brem__updateEvent(ev, interest(), idleMs_), "resume");
      brthread__atomicdec(&r->onthread);
      brmutex__unlock(mutex_);
      dnref();
      return;
    }
    brmutex__unlock(mutex_);
    return;
  }
  brthread__atomicdec(&r->onthread);
  if (++r->reentries <= kMaxReentries) {
    brmutex__unlock(mutex_);
    return;
  }
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-EVNT [%s][%p][%lld]    -- Already running on thread [%d]!\n",
          r->text, (void*)r, (long long)r->sock, r->onthread);
  brmutex__unlock(mutex_);
  dumpFlood(r);
  closeClient(r, ev);
}

// What a flooding connection still had pending, for the log.
void ZVTCPServer::dumpFlood(ZVTCPClient_s* r) {
  unsigned char* scratch = (unsigned char*)malloc(ZVTCPSERVER_BUFSIZE);
  if (scratch == NULL) return;
  brerror_t n;
  while ((n = brsocket_recv((brsocket_t)r->sock, scratch, ZVTCPSERVER_BUFSIZE, 0)) > 0)
    brlog_hexdump(kDomain, BRLOG_SEVERITY_INFO - 1, scratch, n, 0);
  free(scratch);
}

void ZVTCPServer::earlyShutdown(ZVTCPClient_s* r) {
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Shutting down while my client was waiting for a thread\n");
  __atomic_sub_fetch(&waiting_, 1, __ATOMIC_SEQ_CST);
  brmutex__lock(mutex_);
  brthread__atomicdec(&r->onthread);
  IZVTCPServerClient* gone = r->sock >= 0 || r->event != NULL ? disconnectClientLocked(r, 0) : NULL;
  brmutex__unlock(mutex_);
  if (gone != NULL) gone->dnref();
  dnref();
}

// --- serving (pool thread) -----------------------------------------------------------

brerror_t ZVTCPServer::tryReadData(ZVTCPClient_s* r, int soft) {
  brerror_t total = 0;
  for (;;) {
    if (r->buffered >= ZVTCPSERVER_BUFSIZE) {
      if (soft) return total;
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "<<< TCP-RECV [%s][%p][%lld] NO ROOM IN BUFFER!\n", r->text, (void*)r,
              (long long)r->sock);
      return BRERR_NOSPACE;
    }
    brerror_t n = brsocket_recv((brsocket_t)r->sock, r->buf + r->buffered, ZVTCPSERVER_BUFSIZE - r->buffered, 0);
    if (n > 0) {
      if (brlog_getverbosity() >= BRLOG_SEVERITY_TRACE1) brlog_hexdump(kDomain, BRLOG_SEVERITY_TRACE1, r->buf + r->buffered, n, 0);
      bool drained = (unsigned)n < ZVTCPSERVER_BUFSIZE - r->buffered;
      r->buffered += (unsigned)n;
      total += n;
      // A short read took everything the socket held; asking again would
      // only be told so (and readiness is reported again for later bytes).
      if (drained) return total;
      continue;
    }
    if (n == 0) {
      __brlog(kDomain, kSevConn, " --     Read 0 bytes (EOF)\n");
      return BRERR_EOF;
    }
    if (n == BRERR_TIMEDOUT || n == BRERR_TRYAGAIN) return total;
    if (n == BRERR_INTR) continue;
    __brlog(kDomain, kSevConn, "Can't read from client socket: %d (%s)\n", n, brerror_tostring(n));
    return n;
  }
}

// Asks the factories for a connection not recognised yet.
ZVTCPServer::Step ZVTCPServer::recognise(ZVTCPClient_s* r, bool readNew) {
  IZVTCPServerClientFactory* chosen = NULL;
  bool unsure = false;
  brmutex__lock(mutex_);
  for (int i = 0; i < ZVTCPSERVER_MAX_FACTORIES && chosen == NULL; i++) {
    if (factories_[i] == NULL) continue;
    brerror_t answer = factories_[i]->checkDataFormat(r->buf, r->buffered);
    if (answer == BRERR_NONE) {
      chosen = factories_[i];
      chosen->upref();
      set_type(r, TYPE_FACTORY0 + i);
    } else if (answer == BRERR_TRYAGAIN) {
      unsure = true;
    }
  }
  brmutex__unlock(mutex_);
  if (chosen != NULL) {
    IZVTCPServerClient* client = NULL;
    brerror_t err = chosen->createNewClient(&client, this, (unsigned long)r->sock, &r->peer, r->peerlen);
    chosen->dnref();
    if (err != BRERR_NONE || client == NULL) return STEP_CLOSE;
    r->client = client;
    return STEP_GO_ON;
  }
  if (unsure) return readNew ? STEP_GO_ON : STEP_WAIT;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-RECV [%s][%p][%lld]    -- No factories for this stream...\n",
          r->text, (void*)r, (long long)r->sock);
  return STEP_CLOSE;
}

// Hands the buffered bytes to the protocol object and applies the rule
// against an object that stops consuming.
ZVTCPServer::Step ZVTCPServer::deliver(ZVTCPClient_s* r, bool readNew, int* rounds) {
  unsigned before = r->buffered;
  // A slot with no destructor only stores the value.
  brerror__discard(brtls__set(serving_slot(), r));
  brerror_t err = r->client->notifyIncomingData(r->buf, ZVTCPSERVER_BUFSIZE, &r->buffered);
  brerror__discard(brtls__set(serving_slot(), NULL));
  r->unitpending = err == BRERR_TRYAGAIN;
  // A unit begun and awaited whole (a request head): the object judges the
  // wait by its own deadline, so the pieces it comes in are not counted
  // against it while they fit the buffer.  The socket is read once more
  // before the turn ends: the rest may have come meanwhile.
  if (err == BRERR_TRYAGAIN && r->buffered == before && r->buffered < ZVTCPSERVER_BUFSIZE)
    return readNew ? STEP_GO_ON : STEP_WAIT;
  if (err == BRERR_TRYAGAIN) err = BRERR_NONE;
  if (err != BRERR_NONE) {
    __brlog(kDomain, kSevConn, "<<< TCP-REC [%s][%p][%lld] -- TCP handler said to close...\n", r->text, (void*)r,
            (long long)r->sock);
    return STEP_CLOSE;
  }
  if (r->buffered != before) {
    *rounds = 0;
    __atomic_store_n(&r->idlereturns, 0, __ATOMIC_SEQ_CST);
    return STEP_GO_ON;
  }
  (*rounds)++;
  __brlog(kDomain, kSevConn, "<<< TCP-REC [%s][%p][%lld] -- [%d] notifyIncomingData returned OK, but no bytes consumed (SZ=%d)!!!\n",
          r->text, (void*)r, (long long)r->sock, *rounds, r->buffered);
  if (*rounds < kMaxIdleRounds) return STEP_GO_ON;
  if (readNew) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING,
            "<<< TCP-REC [%s][%p][%lld] -- [%d] we read data but our client won't consume it, running away (SZ=%d)!!!\n",
            r->text, (void*)r, (long long)r->sock, *rounds, r->buffered);
    return STEP_CLOSE;
  }
  if (brthread__atomicinc(&r->idlereturns) <= kMaxIdleReturns) {
    __brlog(kDomain, kSevConn,
            "<<< TCP-REC [%s][%p][%lld] -- [%d] no data read. going back on em to wait (SZ=%d) (buffered=%d)!!!\n",
            r->text, (void*)r, (long long)r->sock, *rounds, ZVTCPSERVER_BUFSIZE, r->buffered);
    return STEP_WAIT;
  }
  __brlog(kDomain, kSevConn,
          "<<< TCP-REC [%s][%p][%lld] -- [%d] keep getting em notification but not reading or parsing anything (buffered=%d)!\n",
          r->text, (void*)r, (long long)r->sock, *rounds, r->buffered);
  return STEP_CLOSE;
}

bool ZVTCPServer::nextBytesSoon(const ZVTCPClient_s* r) {
  brpollfd_s p = {(intptr_t)r->sock, BRSOCKET_POLL_IN, 0};
  return brsocket_poll(&p, 1, kLingerMs) > 0;
}

void ZVTCPServer::handleClientThread(ZVTCPClient_s* r) {
  __brlog(kDomain, kSevConn, "<<< TCP-    [%s][%p][%lld] -- Thread entering on client -- Renabling event [%d]\n",
          r->text, (void*)r, (long long)r->sock, 0);
  __atomic_sub_fetch(&waiting_, 1, __ATOMIC_SEQ_CST);
  bool close = false;
  int rounds = 0;
  int served = 0;
  for (;;) {
    if (type_of(r) == TYPE_DISCONNECTING || close) break;
    brerror_t got = tryReadData(r, 1);
    if (got < 0) {
      if (got != BRERR_EOF)
        __brlog(kDomain, kSevConn, "<<< TCP-REC [%s][%p][%lld] -- Failed reading from socket: %d (%s)\n", r->text,
                (void*)r, (long long)r->sock, got, brerror_tostring(got));
      close = true;
    }
    if (r->buffered == 0) break;
    const unsigned before = r->buffered;
    Step step = type_of(r) == TYPE_UNPROBED ? recognise(r, got > 0) : deliver(r, got > 0, &rounds);
    if (step == STEP_CLOSE) close = true;
    if (step == STEP_WAIT) break;
    if (step != STEP_GO_ON || type_of(r) == TYPE_UNPROBED) continue;
    // A turn ends after kTurnRequests requests of a client whose next ones
    // are read already (pipelined, or a flood): the connection goes to the
    // back of the queue.
    if (r->buffered != before && ++served >= kTurnRequests && r->buffered > 0 && !close) {
      if (requeue(r)) {
        dnref();
        return;
      }
      break;
    }
    // Everything taken: a client that answers at once (the next request of
    // a keep-alive client) is served without the round trip through the
    // reactor while no other connection waits for a thread; otherwise the
    // reactor reports its next bytes and the connection waits its turn.
    if (r->buffered == 0 && (__atomic_load_n(&waiting_, __ATOMIC_SEQ_CST) > 0 ||
                             __atomic_load_n(&r->yield, __ATOMIC_SEQ_CST) != 0 || !nextBytesSoon(r)))
      break;
  }
  leaveClient(r, close);
  dnref();
}

// Queues the connection's service again while it still holds bytes of its
// next requests, which the reactor would not report (they are read
// already).  The connection stays on its thread's count meanwhile.  false
// when the pool refuses: the caller leaves the connection to the reactor.
bool ZVTCPServer::requeue(ZVTCPClient_s* r) {
  upref();  // held by the queued service
  __atomic_add_fetch(&waiting_, 1, __ATOMIC_SEQ_CST);
  if (brtp__dowork_cleanup(pool_, handle_client_data, early_shutdown_handler, r) == BRERR_NONE) return true;
  __atomic_sub_fetch(&waiting_, 1, __ATOMIC_SEQ_CST);
  dnref();
  return false;
}

void ZVTCPServer::leaveClient(ZVTCPClient_s* r, bool close) {
  IZVTCPServerClient* gone = NULL;
  brmutex__lock(mutex_);
  r->awaiting = type_of(r) == TYPE_UNPROBED || r->unitpending || r->buffered == 0;
  if (r->awaiting && __atomic_load_n(&r->yield, __ATOMIC_SEQ_CST) != 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-    [%s] -- gives its record to another peer\n", r->text);
    close = true;
  }
  if (!running_ || close || type_of(r) == TYPE_DISCONNECTING) {
    __brlog(kDomain, kSevConn, "<<< TCP-    [%s][%p][%lld] -- Thread exiting on client -- Closing client\n", r->text,
            (void*)r, (long long)r->sock);
    gone = disconnectClientLocked(r, 1);
    __atomic_store_n(&r->onthread, 0, __ATOMIC_SEQ_CST);
  } else {
    __brlog(kDomain, kSevConn, "<<< TCP-    [%s][%p][%lld] -- Thread exiting on client -- Renabling event [%d]\n",
            r->text, (void*)r, (long long)r->sock, (int)kClientInterest);
    int left = brthread__atomicdec(&r->onthread);
    if (left != 0) {
      __brlog(kDomain, kSevConn, "<<< TCP-RECV [%s][%p][%lld]    -- Expected onthread of 0, but it is %d (%d)!\n",
              r->text, (void*)r, (long long)r->sock, left, r->reentries);
      __atomic_store_n(&r->onthread, 0, __ATOMIC_SEQ_CST);
    }
    if (r->event != NULL) logEventFailure(brem__updateEvent(r->event, interest(), idleMs_), "resume");
  }
  brmutex__unlock(mutex_);
  if (gone != NULL) gone->dnref();
}

// The record the calling pool thread serves for this server, or NULL.
ZVTCPClient_s* ZVTCPServer::servingRecord() {
  ZVTCPClient_s* r = static_cast<ZVTCPClient_s*>(brtls__get(serving_slot()));
  return r != NULL && r->server == this ? r : NULL;
}

brerror_t ZVTCPServer::noteRequestComplete() {
  ZVTCPClient_s* r = servingRecord();
  if (r == NULL) return BRERR_NOENT;
  __atomic_store_n(&r->lastprogress, brem__getTicks(em_), __ATOMIC_SEQ_CST);
  __atomic_store_n(&r->requestsince, 0, __ATOMIC_SEQ_CST);
  return BRERR_NONE;
}

brerror_t ZVTCPServer::noteRequestStarted() {
  ZVTCPClient_s* r = servingRecord();
  if (r == NULL) return BRERR_NOENT;
  __atomic_store_n(&r->requestsince, brem__getTicks(em_), __ATOMIC_SEQ_CST);
  return BRERR_NONE;
}

brerror_t ZVTCPServer::pollPeer(brpollfd_s* p, int timeoutMs) {
  ZVTCPClient_s* r = servingRecord();
  // A handler may write to another connection (one whose socket was handed
  // over): only the served one's waits are its own.
  if (r == NULL || (int64_t)p->fd != r->sock) return BRERR_NOENT;
  const int64_t start = brthread__getticks();
  __atomic_store_n(&r->blockedsince, brem__getTicks(em_), __ATOMIC_SEQ_CST);
  brerror_t ready;
  for (;;) {
    int64_t used = brthread__getticks() - start;
    int slice = kPollSliceMs;
    if (timeoutMs >= 0 && timeoutMs - used < slice) slice = timeoutMs - used > 0 ? (int)(timeoutMs - used) : 0;
    p->revents = 0;
    ready = brsocket_poll(p, 1, slice);
    if (ready == BRERR_INTR) continue;
    if (ready != 0 || (timeoutMs >= 0 && brthread__getticks() - start >= timeoutMs)) break;
    const int64_t now = brem__getTicks(em_), since = __atomic_load_n(&r->requestsince, __ATOMIC_SEQ_CST);
    if (since != 0 && now - since >= kSlowMs && othersWaiting(now)) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "<<< TCP-    [%s] -- slow peer gives its thread to a waiting one\n", r->text);
      ready = BRERR_BUSY;
      break;
    }
  }
  __atomic_store_n(&r->blockedsince, 0, __ATOMIC_SEQ_CST);
  return ready;
}

brerror_t ZVTCPServer::releaseThreadClientSocket(unsigned long* sock) {
  ZVTCPClient_s* r = static_cast<ZVTCPClient_s*>(brtls__get(serving_slot()));
  if (r == NULL || r->server != this) return BRERR_NOENT;
  brmutex__lock(mutex_);
  __brlog(kDomain, kSevConn, "<<< TCP-    [%s][%p][%d] -- Thread detaching socket from our control\n", r->text,
          (void*)r, (int)r->sock);
  *sock = (unsigned long)r->sock;
  r->sock = -1;
  set_type(r, TYPE_DISCONNECTING);
  brevent_s* ev = r->event;
  r->event = NULL;
  brmutex__unlock(mutex_);
  // Waited for outside the mutex: the reactor may be in this connection's
  // callback, which takes it.
  if (ev != NULL) {
    logEventFailure(brem__removeEvent(ev, BREVENT_REMOVE_WAIT), "remove");
    brevent__dnref(ev);
  }
  return BRERR_NONE;
}

// --- stream connections -------------------------------------------------------------

brerror_t ZVTCPServer::createNewClient(IZVTCPServerClient** out, unsigned long sock, IZVStream* stream) {
  unsigned char* buf = (unsigned char*)malloc(ZVTCPSERVER_BUFSIZE);
  if (buf == NULL) return BRERR_NOMEM;
  brssize_t n = stream->read(buf, ZVTCPSERVER_BUFSIZE);
  if (n < 0) {
    __brlog("TCPS", BRLOG_SEVERITY_ERROR, "Failed reading from stream: %d (%s)\n", n, brerror_tostring(n));
    free(buf);
    return n;
  }
  unsigned len = (unsigned)n;
  brerror_t answer = BRERR_NONE;
  IZVTCPServerClientFactory* chosen = NULL;
  brmutex__lock(mutex_);
  for (int i = 0; i < ZVTCPSERVER_MAX_FACTORIES && chosen == NULL; i++) {
    if (factories_[i] == NULL) continue;
    while ((answer = factories_[i]->checkDataFormat(buf, len)) == BRERR_TRYAGAIN && len < ZVTCPSERVER_BUFSIZE) {
      brssize_t more = stream->read(buf + len, ZVTCPSERVER_BUFSIZE - len);
      if (more <= 0) break;
      len += (unsigned)more;
    }
    if (answer == BRERR_NONE) {
      chosen = factories_[i];
      chosen->upref();
    }
  }
  brmutex__unlock(mutex_);
  if (chosen == NULL) {
    free(buf);
    return answer;
  }
  brerror_t err = chosen->createNewClient(out, this, sock, stream, buf, ZVTCPSERVER_BUFSIZE, len);
  chosen->dnref();
  free(buf);
  return err;
}

// --- diagnostics page ------------------------------------------------------------------

// One client row of the page, copied under the mutex so that the page is
// written (to a peer that may be slow) without it.
struct ClientRow {
  char text[24];
  char type[40];
  int64_t sock;
  int onthread;
};

void ZVTCPServer::typeText(int type, char* buf, size_t size) const {
  if (type == TYPE_UNPROBED)
    snprintf(buf, size, "UNPROBPED");
  else if (type == TYPE_DISCONNECTING)
    snprintf(buf, size, "DISCONNECTING");
  else if (type >= TYPE_FACTORY0 && type < TYPE_FACTORY0 + ZVTCPSERVER_MAX_FACTORIES &&
           factories_[type - TYPE_FACTORY0] != NULL)
    snprintf(buf, size, "%s", factories_[type - TYPE_FACTORY0]->getProtocolName());
  else
    snprintf(buf, size, "UNKNOWN [%d]", type);
}

brerror_t ZVTCPServer::handleDiagWebUI(ZVDiagWebData_s* data) {
  ClientRow* rows = (ClientRow*)calloc(maxClients_ > 0 ? maxClients_ : 1, sizeof(ClientRow));
  if (rows == NULL) return BRERR_NOMEM;
  char listeners[128] = "", factories[128] = "";
  unsigned nrows = 0;
  int open = 0;
  brmutex__lock(mutex_);
  for (const Listener& l : listeners_) {
    size_t used = strlen(listeners);
    if (l.sock > 0 && used < sizeof(listeners))
      snprintf(listeners + used, sizeof(listeners) - used, "%s%s (%u)", used > 0 ? " " : "", l.text,
               (unsigned)l.sock);
  }
  for (IZVTCPServerClientFactory* f : factories_) {
    size_t used = strlen(factories);
    if (f != NULL && used < sizeof(factories))
      snprintf(factories + used, sizeof(factories) - used, "%s%s", used > 0 ? " " : "", f->getProtocolName());
  }
  open = (int)maxClients_ - freelist_.count;
  for (unsigned i = 0; i < maxClients_; i++) {
    const ZVTCPClient_s* r = &clients_[i];
    if (r->sock < 0) continue;
    ClientRow* row = &rows[nrows++];
    memcpy(row->text, r->text, sizeof(row->text));
    typeText(type_of(r), row->type, sizeof(row->type));
    row->sock = r->sock;
    row->onthread = __atomic_load_n(&r->onthread, __ATOMIC_SEQ_CST);
  }
  brmutex__unlock(mutex_);

  IZVDiag* d = data->diag;
  char* cell = data->scratch;
  size_t cap = sizeof(data->scratch);
  // The first failed write ends the page: the reader has gone.
  brerror_t e = d->outputHTMLHeader(data, getDiagID());
  if (e == BRERR_NONE) e = d->outputSubsectStart(data, "Current Configuration");
  if (e == BRERR_NONE) e = d->outputTableStart(data, NULL);
  if (e == BRERR_NONE) {
    d->trHeader(data, "Listeners");
    e = d->tdData(data, listeners, 1);
  }
  if (e == BRERR_NONE) {
    d->trHeader(data, "Factories");
    e = d->tdData(data, factories, 1);
  }
  if (e == BRERR_NONE) {
    d->trHeader(data, "Clients");
    snprintf(cell, cap, "%d of %d", open, (int)maxClients_);
    e = d->tdData(data, cell, 1);
  }
  if (e == BRERR_NONE) e = d->outputTableEnd(data);
  if (e == BRERR_NONE) e = d->outputSubsectEnd(data);
  if (e == BRERR_NONE) e = d->outputSubsectStart(data, "Client Details");
  if (e == BRERR_NONE) e = d->outputTableStart(data, "Client Address", "Type", "Socket", "On Thread", NULL);
  for (unsigned i = 0; e == BRERR_NONE && i < nrows; i++) {
    e = d->tdData(data, rows[i].text, 0);
    if (e == BRERR_NONE) e = d->tdData(data, rows[i].type, 0);
    snprintf(cell, cap, "%u", (unsigned)rows[i].sock);
    if (e == BRERR_NONE) e = d->tdData(data, cell, 0);
    snprintf(cell, cap, "%d", rows[i].onthread);
    if (e == BRERR_NONE) e = d->tdData(data, cell, 1);
  }
  if (e == BRERR_NONE) e = d->outputTableEnd(data);
  if (e == BRERR_NONE) e = d->outputSubsectEnd(data);
  if (e == BRERR_NONE) e = d->outputHTMLFooter(data);
  free(rows);
  return e;
}

}  // namespace

brerror_t ZVTCPServer__new(IZVTCPServer** out, brem_s* em, brtp_s* pool, const char* name, unsigned maxClients,
                           int idleMs) {
  ZVTCPServer* s = new ZVTCPServer(em, pool, name, idleMs);
  brerror_t err = s->init(maxClients);
  if (err != BRERR_NONE) {
    s->dnref();
    return err;
  }
  *out = static_cast<IZVTCPServerExt*>(s);
  return BRERR_NONE;
}
