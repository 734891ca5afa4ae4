// zvhttpconnpool: the keep-alive pool of HTTP client connections.
//
// Every RPC call and every file transfer borrows a connection for one
// exchange and gives it back afterwards, so the next exchange with the same
// server reuses it instead of connecting again.  Idle connections are keyed
// by scheme (exactly), host (without regard to case) and port; paths, users
// and passwords play no part.  A connection is tested for life with one
// zero-time-out poll when it is handed out and when it comes back; beyond the
// maximum the oldest idle connections are closed.  With an event reactor the
// pool also watches its idle sockets and drops those the server closes (or
// that stay idle for 300 s).
//
// Any thread may take and give back connections at once: one mutex guards
// the pool's two trees (by key and by release time) and is never held while
// a connection is tested or opened.  A borrowed connection belongs to the
// borrower alone.  Each application registers one pool as the process-wide
// instance at start-up.  Log domain "CONNPOOL".
//
// With the stall hold on (holdStalledHosts), a host whose exchange ended in
// a receive time-out is held: a connection given back with its last receive
// timed out is closed, and a thread of the pool ("CONNPROBE") asks the host
// "HEAD /" again and again until any answer comes.  Until then every request
// for the host is refused at once with BRERR_TIMEDOUT, so no caller waits
// the bound again on a service that stopped answering.  The first probe
// starts early: once a receive on a lent connection has waited the read
// time-out less the grace given, its host is probed (requests still pass).
// A caller meeting a held host waits for that probe's answer only until the
// grace has passed since it began, so a host that had withheld one answer
// but is alive is told apart, and the calls right after a time-out (such as
// those the kernel queued behind it) are refused at once.  The hold's state is guarded by the mutex
// "zvhttpconnpool:stall hold", taken alone.
#ifndef ZVHTTPCONNPOOL_H
#define ZVHTTPCONNPOOL_H

#include <stdint.h>

#include <vector>

#include "brevent.h"
#include "brhttp.h"
#include "brrbtree.h"
#include "brthread.h"
#include "zvdiag.h"
#include "zvobj.h"
#include "zvurl.h"

// The pool (id ZVTYPE_IID_IZVHTTPCONNPOOL).
class IZVHTTPConnPool : public IZVObj {
 public:
  // A live idle connection for the URL's scheme, host and port, or a newly
  // opened one.  0 with the connection in *out (the caller owns it), or the
  // connect error (nothing pooled).  The calling thread's call deadline
  // (BRHTTP__setCallDeadline) bounds the connect and any wait for a held
  // host; once it has passed, BRERR_TIMEDOUT at once.  The text form parses url first; a parse
  // error is returned.
  BR_MUST_CHECK virtual brerror_t getHTTPConn(const char* url, BRHTTPConnection_s** out) = 0;
  BR_MUST_CHECK virtual brerror_t getHTTPConn(IZVURL* url, BRHTTPConnection_s** out) = 0;
  // The same, with a newly opened connection shown to seen before its
  // connect (see BRHTTPConnection__newWatched); an idle one is not shown.
  BR_MUST_CHECK virtual brerror_t getHTTPConn(IZVURL* url, BRHTTPConnection_s** out, brhttp_seen_cb_t seen,
                                              void* arg) = 0;
  // Gives a connection back; the pool or a close takes it over in every case
  // (except a text URL that does not parse: then it stays with the caller).
  // 0 when pooled or already closed (then destroyed), BRERR_INVAL when the life test
  // finds it dead, BRERR_NOMEM when it cannot be entered (both closed and destroyed).
  BR_MUST_CHECK virtual brerror_t releaseHTTPConn(const char* url, BRHTTPConnection_s* conn) = 0;
  BR_MUST_CHECK virtual brerror_t releaseHTTPConn(IZVURL* url, BRHTTPConnection_s* conn) = 0;
  // Closes and removes every idle connection; 0.
  BR_MUST_CHECK virtual brerror_t shutdown() = 0;

 protected:
  ~IZVHTTPConnPool() {}
};

class ZVHTTPConnPool;

// One idle connection, in both trees at once.  Counted: the pool holds one
// reference, a reactor watch another.
struct ZVHTTPConnPool_Data {
  int refcount;
  int removed;  // 1 once taken out of the pool (read atomically)
  ZVHTTPConnPool* pool;
  IZVURL* url;  // the pool's own copy: a key must not change while in a tree
  int64_t releaseTime;  // monotonic ms; the time tree's key
  BRHTTPConnection_s* conn;
  brevent_s* evt;

  void upref();
  void dnref();
  // With the pool's mutex held: takes the entry out of both trees, ends its
  // reactor watch (with the given removal flags), closes and destroys the
  // connection when asked, forgets it and drops the pool's reference.
  void removeFromPool(int closeConnection, int eventRemoveFlags);
};

class ZVHTTPConnPool final : public ZVObjBase<IZVHTTPConnPool, IZVDiagWebUI> {
 public:
  // An empty pool.  em, when not NULL, watches idle connections (its loop
  // must run).  rwTimeoutMs is the read and write time-out of the connections
  // the pool opens (-1: 30000; the connect time-out is always 30000);
  // maxIdle the number of idle connections kept.
  ZVHTTPConnPool(brem_s* em, int rwTimeoutMs, int maxIdle);

  BR_MUST_CHECK brerror_t getHTTPConn(const char* url, BRHTTPConnection_s** out) override;
  BR_MUST_CHECK brerror_t getHTTPConn(IZVURL* url, BRHTTPConnection_s** out) override;
  BR_MUST_CHECK brerror_t getHTTPConn(IZVURL* url, BRHTTPConnection_s** out, brhttp_seen_cb_t seen,
                                      void* arg) override;
  BR_MUST_CHECK brerror_t releaseHTTPConn(const char* url, BRHTTPConnection_s* conn) override;
  BR_MUST_CHECK brerror_t releaseHTTPConn(IZVURL* url, BRHTTPConnection_s* conn) override;
  BR_MUST_CHECK brerror_t shutdown() override;

  // Idle connections held (for diagnostics and tests).
  int idleCount();

  // Turns the stall hold on (see the banner): probes of a held host every
  // probeEveryMs, each waiting the pool's read time-out; callers wait for
  // the first probe at most graceMs.  Once, before the pool is shared.
  void holdStalledHosts(int probeEveryMs, int graceMs);
  // 1 when requests for url's host are held now, else 0.
  int isHeld(IZVURL* url);

  // The diagnostics page "HTTPConnPool": one row per idle connection,
  // oldest first (URL, 0, idle milliseconds).  Returns BRERR_NOENT after writing it;
  // the first failed write's result, with nothing written after it.
  const char* getDiagID() override { return "HTTPConnPool"; }
  BR_MUST_CHECK brerror_t handleDiagWebUI(ZVDiagWebData_s* data) override;

 private:
  friend struct ZVHTTPConnPool_Data;
  friend brint_t ZVHTTPConnPool__connEvent(brevent_s* ev, brevent_type_t type, bruint_t fired, bruint_t reserved,
                                           void* now);
  ~ZVHTTPConnPool() override;
  void* ifcfor(zvtype_t iid) override;
  // Under the mutex: the longest idle entry for the key, taken out of the
  // pool with its connection, or NULL.
  BRHTTPConnection_s* takeIdle(IZVURL* url);
  void reap();
  void removeAll();
  // The stall hold's parts.  Its state is under m_holdLock; the probe thread
  // runs probeLoop until the pool goes.
  struct Held {
    IZVURL* url;    // the pool's own copy
    int64_t since;  // when probing began (monotonic ms)
    int probed;     // 1 once a probe went unanswered: callers no longer wait
    int held;       // 0 while only an exchange's silence is known: requests pass
  };
  Held* findHeldLocked(IZVURL* url) BR_REQUIRES(m_holdLock);
  // Probes url's host (a no-op when probed already) and wakes the prober;
  // hold 1 also holds it.
  void noteStalled(IZVURL* url, int hold);
  // Lent connections tell silent when a receive has waited all but the
  // grace of the read time-out, so the host's first probe runs by the time
  // the receive fails.
  void watchSilence(BRHTTPConnection_s* conn);
  static void silent(void* self, BRHTTPConnection_s* c);
  // 0, or BRERR_TIMEDOUT when url's host is held (after waiting out the
  // grace while the first probe runs).
  BR_MUST_CHECK brerror_t checkHeld(IZVURL* url);
  static void* probeThread(void* self);
  void probeLoop();
  // 1 when the host answered "HEAD /" with any status.
  int probe(IZVURL* url);
  static void showProbe(void* self, BRHTTPConnection_s* c);

  brem_s* m_em;
  brmutex_s* m_mutex;
  brrbtree_s m_urlTree;
  brrbtree_s m_timeTree;
  int m_rwTimeout;
  int m_maxIdle;
  int m_probeEveryMs;  // 0: the stall hold is off
  int m_graceMs;
  brmutex_s* m_holdLock;
  brcond_s* m_holdWake;  // a host held, a probe's verdict, or the pool's end
  std::vector<Held> m_held BR_GUARDED_BY(m_holdLock);
  BRHTTPConnection_s* m_probeConn BR_GUARDED_BY(m_holdLock);  // the probe's, for the end to cut
  int m_stopping BR_GUARDED_BY(m_holdLock);
  brthread_s* m_prober;
};

// The pool's key order: the same object equal, NULL first, then the scheme
// (exactly), the host (without regard to case), the port (0 counts as the
// scheme's default).  -1, 0 or 1.
int ZVHTTPConnPool__compareURLHost(const void* a, const void* b);

// The process-wide instance with a new reference, or BRERR_NOENT when none is set.
BR_MUST_CHECK brerror_t ZVHTTPConnPool__getInstance(IZVHTTPConnPool** out);
// Replaces the instance (NULL clears it): the old one is released, the new
// one referenced; the page "HTTPConnPool" moves with it, so exactly the
// instance's page is registered.  Set at start-up and cleared at the end
// only.  0.
BR_MUST_CHECK brerror_t ZVHTTPConnPool__setInstance(IZVHTTPConnPool* pool);
// Through the instance; without one a fresh connection with 30000 ms for all
// three time-outs, and giving it back closes and destroys it.
BR_MUST_CHECK brerror_t ZVHTTPConnPool__getHTTPConn(IZVURL* url, BRHTTPConnection_s** out);
BR_MUST_CHECK brerror_t ZVHTTPConnPool__releaseHTTPConn(IZVURL* url, BRHTTPConnection_s* conn);

#endif
