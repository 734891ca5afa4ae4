#include "zvhttpconnpool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brevent.h"
#include "childprocess.h"
#include "devservice.h"
#include "loopbackpeer.h"

namespace {

std::string urlFor(const LoopbackPeer& peer, const char* host = "127.0.0.1", const char* path = "/") {
  return std::string("http://") + host + ":" + std::to_string(peer.port()) + path;
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) n++;
  if (d) closedir(d);
  return n;
}

// Waits (at most 5 s) until cond holds; the pool's reactor works on its own
// thread, so the test synchronises on the outcome rather than on time.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    usleep(10000);
  }
  return cond();
}

class Pool {
 public:
  Pool(brem_s* em, int rw, int max) : p(new ZVHTTPConnPool(em, rw, max)) {}
  ~Pool() { p->dnref(); }
  ZVHTTPConnPool* p;
};

TEST(ZVHTTPConnPool, LongestIdleFirstAndReuse) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  Pool pool(NULL, -1, 64);
  const std::string url = urlFor(peer);
  BRHTTPConnection_s *a = nullptr, *b = nullptr, *x = nullptr;
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &a), 0);
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &b), 0);
  EXPECT_EQ(a->rtimeout, 30000u);  // -1 means 30000
  EXPECT_EQ(a->ctimeout, 30000u);
  ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), a), 0);
  ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), b), 0);
  EXPECT_EQ(pool.p->idleCount(), 2);
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &x), 0);
  EXPECT_EQ(x, a);
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &x), 0);
  EXPECT_EQ(x, b);
  EXPECT_TRUE(peer.waitConnections(2));
  EXPECT_EQ(peer.connections(), 2);
  ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), a), BRERR_NONE);
  ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), b), BRERR_NONE);
  EXPECT_EQ(pool.p->shutdown(), 0);
  EXPECT_EQ(pool.p->idleCount(), 0);
  EXPECT_TRUE(peer.clientClosed(0));
  EXPECT_TRUE(peer.clientClosed(1));
}

TEST(ZVHTTPConnPool, KeyRules) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  Pool pool(NULL, 300000, 64);
  BRHTTPConnection_s *c = nullptr, *x = nullptr;
  ASSERT_EQ(pool.p->getHTTPConn(urlFor(peer, "localhost", "/a?q=1").c_str(), &c), 0);
  EXPECT_EQ(c->rtimeout, 300000u);
  EXPECT_EQ(c->wtimeout, 300000u);
  ASSERT_EQ(pool.p->releaseHTTPConn(urlFor(peer, "localhost", "/a").c_str(), c), 0);
  // Host case and path do not matter.
  ASSERT_EQ(pool.p->getHTTPConn(("http://u:p@LocalHost:" + std::to_string(peer.port()) + "/other").c_str(), &x), 0);
  EXPECT_EQ(x, c);
  ASSERT_EQ(pool.p->releaseHTTPConn(urlFor(peer, "localhost").c_str(), x), 0);
  // The same server under https is another key: its idle http connection is
  // not handed out (and without a TLS transport none can be made).
  EXPECT_EQ(pool.p->getHTTPConn(("https://localhost:" + std::to_string(peer.port()) + "/").c_str(), &x),
            BRERR_UNSUPPORTED);
  EXPECT_EQ(pool.p->idleCount(), 1);
  EXPECT_TRUE(peer.waitConnections(1));
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(pool.p->getHTTPConn("no scheme here", &x), BRERR_UNSPECIFIED);

  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"http://h:80/x", "http://H/y", 0},  {"http://h/", "https://h:80/", -1}, {"http://a/", "http://b/", -1},
      {"http://h:81/", "http://h:80/", 1}, {"https://h/", "https://h:443/", 0},
  };
  for (const auto& k : cases) {
    IZVURL *ua = nullptr, *ub = nullptr;
    ASSERT_EQ(ZVURL__newFromString(&ua, k.a), 0);
    ASSERT_EQ(ZVURL__newFromString(&ub, k.b), 0);
    EXPECT_EQ(ZVHTTPConnPool__compareURLHost(ua, ub), k.order) << k.a << " " << k.b;
    EXPECT_EQ(ZVHTTPConnPool__compareURLHost(ub, ua), -k.order) << k.a << " " << k.b;
    ua->dnref();
    ub->dnref();
  }
  EXPECT_EQ(ZVHTTPConnPool__compareURLHost(nullptr, nullptr), 0);
}

TEST(ZVHTTPConnPool, OldestIdleIsReapedAboveTheMaximum) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  Pool pool(NULL, -1, 2);
  const std::string url = urlFor(peer);
  BRHTTPConnection_s* c[3];
  for (auto& conn : c) ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &conn), 0);
  for (auto& conn : c) ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), conn), 0);
  EXPECT_EQ(pool.p->idleCount(), 2);
  EXPECT_TRUE(peer.clientClosed(0));
  EXPECT_FALSE(peer.clientClosed(1, 50));
  EXPECT_FALSE(peer.clientClosed(2, 50));
  BRHTTPConnection_s* x = nullptr;
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &x), 0);
  EXPECT_EQ(x, c[1]);
  ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), x), BRERR_NONE);
}

TEST(ZVHTTPConnPool, ConnectionsTheServerClosedAreNotHandedOut) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  Pool pool(NULL, -1, 64);
  const std::string url = urlFor(peer);
  BRHTTPConnection_s *c = nullptr, *x = nullptr;
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &c), 0);
  ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), c), 0);
  peer.closeHeld(0);
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &x), 0);
  EXPECT_TRUE(peer.waitConnections(2));  // a new one, not the dead one
  EXPECT_EQ(pool.p->idleCount(), 0);
  // Given back after the server closed it: refused and closed.
  peer.closeHeld(1);
  ASSERT_TRUE(eventually([&] {
    brpollfd_s p = {x->sock, 0x1, 0};
    return brsocket_poll(&p, 1, 0) > 0;
  }));
  EXPECT_EQ(pool.p->releaseHTTPConn(url.c_str(), x), BRERR_INVAL);
  EXPECT_EQ(pool.p->idleCount(), 0);
  // A connection already closed by its user is dropped quietly.
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &x), 0);
  brerror__discard(BRHTTPConnection__close(x));  // the peer may have closed first
  EXPECT_EQ(pool.p->releaseHTTPConn(url.c_str(), x), 0);
  EXPECT_EQ(pool.p->idleCount(), 0);
}

TEST(ZVHTTPConnPool, DescriptorsStayFlat) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  Pool pool(NULL, -1, 64);
  const std::string url = urlFor(peer);
  BRHTTPConnection_s* c = nullptr;
  ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &c), 0);
  ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), c), 0);
  ASSERT_TRUE(peer.waitConnections(1));
  const int before = openDescriptors();
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &c), 0);
    ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), c), 0);
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(ZVHTTPConnPool, ManyThreadsShareOnePool) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  Pool pool(NULL, -1, 64);
  IZVURL* url = nullptr;
  ASSERT_EQ(ZVURL__newFromString(&url, urlFor(peer).c_str()), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        BRHTTPConnection_s* c = nullptr;
        if (pool.p->getHTTPConn(url, &c) != 0 || pool.p->releaseHTTPConn(url, c) != 0) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const int idle = pool.p->idleCount();
  EXPECT_TRUE(peer.waitConnections(idle));
  EXPECT_LE(peer.connections(), 8);
  EXPECT_EQ(idle, peer.connections());
  url->dnref();
}

TEST(ZVHTTPConnPool, InstanceAndDefaults) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  IZVURL* url = nullptr;
  ASSERT_EQ(ZVURL__newFromString(&url, urlFor(peer).c_str()), 0);
  IZVHTTPConnPool* got = nullptr;
  EXPECT_EQ(ZVHTTPConnPool__getInstance(&got), BRERR_NOENT);
  // Without an instance: a fresh connection, closed when given back.
  BRHTTPConnection_s* c = nullptr;
  ASSERT_EQ(ZVHTTPConnPool__getHTTPConn(url, &c), 0);
  EXPECT_EQ(c->ctimeout, 30000u);
  EXPECT_EQ(c->rtimeout, 30000u);
  EXPECT_EQ(c->wtimeout, 30000u);
  EXPECT_EQ(ZVHTTPConnPool__releaseHTTPConn(url, c), 0);
  EXPECT_TRUE(peer.clientClosed(0));

  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 64);
  ASSERT_EQ(ZVHTTPConnPool__setInstance(pool), 0);
  pool->dnref();  // the instance keeps it
  ASSERT_EQ(ZVHTTPConnPool__getInstance(&got), 0);
  void* ifc = nullptr;
  EXPECT_EQ(got->getifc(ZVTYPE_IID_IZVHTTPCONNPOOL, &ifc), 0);
  EXPECT_EQ(ifc, got);
  ((IZVObj*)ifc)->dnref();
  EXPECT_EQ(got->getifc(ZVTYPE_IID_IZVURL, &ifc), BRERR_NOENT);
  got->dnref();
  ASSERT_EQ(ZVHTTPConnPool__getHTTPConn(url, &c), 0);
  EXPECT_EQ(ZVHTTPConnPool__releaseHTTPConn(url, c), 0);
  EXPECT_FALSE(peer.clientClosed(1, 50));  // pooled, not closed
  ASSERT_EQ(ZVHTTPConnPool__setInstance(NULL), 0);  // the last reference: closes the idle one
  EXPECT_TRUE(peer.clientClosed(1));
  url->dnref();
}

// With a reactor, an idle connection the server closes is dropped without
// waiting for the next get.
TEST(ZVHTTPConnPool, ReactorDropsIdleConnectionsTheServerCloses) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  std::atomic<brem_s*> em{nullptr};
  std::thread loop([&] {
    brem_s* m = nullptr;
    if (brem__new(&m, 64) != 0) return;
    em = m;
    EXPECT_EQ(brem__loop(m), BRERR_NONE);
    EXPECT_EQ(brem__destroy(m), BRERR_NONE);
  });
  ASSERT_TRUE(eventually([&] { return em.load() != nullptr; }));
  {
    Pool pool(em.load(), -1, 64);
    const std::string url = urlFor(peer);
    BRHTTPConnection_s *a = nullptr, *b = nullptr;
    ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &a), 0);
    ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &b), 0);
    ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), a), 0);
    ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), b), 0);
    EXPECT_EQ(pool.p->idleCount(), 2);
    peer.closeHeld(0);
    EXPECT_TRUE(eventually([&] { return pool.p->idleCount() == 1; }));
    BRHTTPConnection_s* x = nullptr;
    ASSERT_EQ(pool.p->getHTTPConn(url.c_str(), &x), 0);
    EXPECT_EQ(x, b);
    ASSERT_EQ(pool.p->releaseHTTPConn(url.c_str(), x), 0);
    ASSERT_EQ(pool.p->shutdown(), BRERR_NONE);
    EXPECT_TRUE(peer.clientClosed(1));  // closed once, by the reactor
  }
  // The loop is ended from its own thread: a signal from this one could
  // still be writing to the wake-up socket when the loop's thread frees it.
  ASSERT_EQ(brem__newEvent(em.load(), nullptr, "end", BREVENT_TYPE_TIMER, 0, 0, nullptr,
                           [](brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) -> brint_t {
                             return brem__signalExit(ev->owner, 0);
                           },
                           nullptr),
            0);
  loop.join();
}

}  // namespace

// The instance is swapped on the owner's thread while requests on others
// take it: each swap drops the only other reference, so a taker that read
// the pointer without the lock would hold a freed pool (and the pointer
// itself is a race for ThreadSanitizer).
// One exchange on a connection of the pool: its status, or the failure.
int exchange(ZVHTTPConnPool* pool, const std::string& url) {
  BRHTTPConnection_s* c = nullptr;
  brerror_t rc = pool->getHTTPConn(url.c_str(), &c);
  if (rc != BRERR_NONE) return rc;
  BRHTTPRequest_s* r = nullptr;
  int status = BRHTTPConnection__newRequest(c, &r, "GET", "/x", "HTTP/1.1");
  if (status == BRERR_NONE) {
    status = BRHTTPRequest__sendRequest(r);
    if (status == BRERR_NONE) status = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
    BRHTTPRequest__destroy(r);
  }
  brerror__discard(pool->releaseHTTPConn(url.c_str(), c));  // taken over either way
  return status;
}

// A server that stops answering (its process stopped) is held after one
// exchange timed out: the next requests are refused with BRERR_TIMEDOUT,
// without a connection, until the server answers again; a pool without the
// hold lets every request wait its own time-out.
TEST(ZVHTTPConnPool, AHostThatStoppedAnsweringIsHeldUntilItAnswers) {
  ChildProcess srv(
      "exec python3 -u -c 'import http.server\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    protocol_version = \"HTTP/1.1\"\n"
      "    def log_message(self, *a): pass\n"
      "    def answer(self):\n"
      "        self.send_response(200)\n"
      "        self.send_header(\"Content-Length\", \"0\")\n"
      "        self.end_headers()\n"
      "    do_GET = do_HEAD = answer\n"
      "s = http.server.ThreadingHTTPServer((\"127.0.0.1\", 0), H)\n"
      "print(s.server_address[1]); print(\"ready\")\n"
      "s.serve_forever()'",
      "ready");
  ASSERT_GE(srv.lines().size(), 2u);
  const std::string url = "http://127.0.0.1:" + srv.lines()[0] + "/";
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held" : "not held");
    // The bound that the stopped server makes one exchange wait out; wide
    // enough that a busy machine's server answers the others within it.
    Pool pool(NULL, 2000, 8);
    if (hold) pool.p->holdStalledHosts(20, 100);
    ASSERT_EQ(exchange(pool.p, url), 200);
    ASSERT_TRUE(freeze_process(srv.pid()));
    EXPECT_EQ(exchange(pool.p, url), BRERR_TIMEDOUT);
    IZVURL* u = nullptr;
    ASSERT_EQ(ZVURL__newFromString(&u, url.c_str()), BRERR_NONE);
    EXPECT_EQ(pool.p->isHeld(u), hold ? 1 : 0);
    BRHTTPConnection_s* c = nullptr;
    EXPECT_EQ(pool.p->getHTTPConn(url.c_str(), &c), hold ? BRERR_TIMEDOUT : BRERR_NONE);
    if (!hold) {
      EXPECT_EQ(pool.p->releaseHTTPConn(url.c_str(), c), BRERR_NONE);
    }
    ASSERT_EQ(kill(srv.pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return pool.p->isHeld(u) == 0; }));
    EXPECT_EQ(exchange(pool.p, url), 200);
    u->dnref();
  }
}

// A receive on a lent connection that has waited all but the grace of the
// read time-out has its host probed while it still waits, so the probe's
// verdict is due when the receive fails; a pool without the hold probes
// nothing.  The peer answers nothing: each probe is a connection it holds.
TEST(ZVHTTPConnPool, ASilentExchangeHasItsHostProbedBeforeItFails) {
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held" : "not held");
    LoopbackPeer peer{LoopbackPeer::HoldOpen()};
    const std::string url = urlFor(peer);
    {
      // A minute's bound, probed after a second of silence.
      Pool pool(NULL, 60000, 8);
      if (hold) pool.p->holdStalledHosts(20, 59000);
      int status = 0;
      std::thread waiting([&] { status = exchange(pool.p, url); });
      // Without the hold, three times the silence it would take.
      EXPECT_EQ(peer.waitConnections(2, hold ? 20000 : 3000), hold);
      // The exchange's connection closed by the peer ends its wait.
      peer.closeHeld(0);
      waiting.join();
      EXPECT_LT(status, 0);
    }
  }
}

// The calling thread's deadline bounds every exchange of its call: a wait
// for a silent peer's answer ends there, not at the read time-out, and once
// it has passed no request is sent.
TEST(ZVHTTPConnPool, TheCallDeadlineBoundsEveryExchangeOfTheCall) {
  LoopbackPeer peer{LoopbackPeer::HoldOpen()};
  const std::string url = urlFor(peer);
  Pool pool(NULL, 60000, 8);
  const int64_t began = brthread__getticks();
  const int64_t was = BRHTTP__setCallDeadline(began + 300);
  EXPECT_EQ(exchange(pool.p, url), BRERR_TIMEDOUT);
  EXPECT_LT(brthread__getticks() - began, 30000);
  EXPECT_EQ(BRHTTP__callTimeLeft(), 0);
  EXPECT_EQ(exchange(pool.p, url), BRERR_TIMEDOUT);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(BRHTTP__setCallDeadline(was), began + 300);
  EXPECT_EQ(BRHTTP__callTimeLeft(), -1);
}

TEST(ConnPoolInstance, SwappedWhileOtherThreadsTakeIt) {
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread taker([&] {
    while (!done) {
      IZVHTTPConnPool* p = NULL;
      if (ZVHTTPConnPool__getInstance(&p) != BRERR_NONE) continue;
      void* same = NULL;
      if (p->getifc(ZVTYPE_IID_IZVHTTPCONNPOOL, &same) == BRERR_NONE) static_cast<IZVObj*>(p)->dnref();
      p->dnref();
      taken++;
    }
  });
  for (int i = 0; i < 200 || taken.load() == 0; i++) {
    ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 2);
    ASSERT_EQ(ZVHTTPConnPool__setInstance(pool), 0);
    pool->dnref();
  }
  done = true;
  taker.join();
  ASSERT_EQ(ZVHTTPConnPool__setInstance(NULL), 0);
  EXPECT_GT(taken.load(), 0);
}
