// A TCP connection server running for real: a reactor thread, a pool, the
// server, and loopback or local-socket clients to talk to it.  Shared by the
// tests of the TCP connection server and of the HTTP server on top of it.
#ifndef TESTS_TCPHARNESS_H
#define TESTS_TCPHARNESS_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "brevent.h"
#include "brthread.h"
#include "brthreadpool.h"
#include "zvtcpserver.h"

// The harness serves the benchmarks too, which have no test macros: a
// step it cannot take leaves nothing to measure or test, so it ends the
// process with the step's name and result.
inline void harness_check(brerror_t rc, const char* what) {
  if (rc == BRERR_NONE) return;
  fprintf(stderr, "tcpharness: %s failed: %d\n", what, (int)rc);
  abort();
}

// A reactor whose loop runs on its own thread (which owns it), with a pool
// and a server on top.  Teardown stops everything in the order the server's
// contract asks for: shut down, pool joined, loop ended, server released.
class TcpHarness {
 public:
  // clock, when given, is the reactor's clock (idle time-outs and timers),
  // driven by the test through advance().
  TcpHarness(unsigned maxClients, int idleMs, const char* name = "TCP-TEST",
             std::atomic<int64_t>* clock = nullptr, int threads = 4)
      : clock_(clock) {
    harness_check(brsemaphore__new(&ready_, 0), "brsemaphore__new");
    harness_check(brthread__new(&thread_, &TcpHarness::loop, this, "EMTEST"), "brthread__new");
    brsemaphore__down(ready_);
    harness_check(brtp__new(&pool_, "TTP", threads, 64), "brtp__new");
    harness_check(ZVTCPServer__new(&server_, em_, pool_, name, maxClients, idleMs), "ZVTCPServer__new");
  }
  ~TcpHarness() {
    brerror__discard(server_->shutdownServer());  // a test may have shut the server down already
    harness_check(brtp__shutdown(pool_, 1), "brtp__shutdown");
    harness_check(brem__signalExit(em_, 0), "brem__signalExit");
    harness_check(brthread__join(thread_), "brthread__join");
    server_->dnref();
    brsemaphore__destroy(ready_);
  }

  IZVTCPServerExt* ext() {
    IZVTCPServerExt* e = NULL;
    harness_check(server_->getifc(ZVTYPE_IID_IZVTCPSERVEREXT, (void**)&e), "getifc");
    e->dnref();  // the harness's own reference keeps it alive
    return e;
  }

  // Listens on 127.0.0.1 with a port of the system's choice; returns it.
  uint16_t listenLoopback() {
    brsockaddr_s a = {};
    a.family = BRSOCKET_FAMILY_INET;
    a.addr = htonl(INADDR_LOOPBACK);
    if (server_->addListener(&a, sizeof(a), 20) != 0) return 0;
    return ntohs(a.port);
  }
  // Listens on the local socket "/tmp/" + name.
  brerror_t listenLocal(const std::string& name) {
    brsockaddr_s a = {};
    a.family = BRSOCKET_FAMILY_LOCAL;
    snprintf(a.name, sizeof(a.name), "%s", name.c_str());
    return server_->addListener(&a, sizeof(a), 20);
  }

  IZVTCPServer* server() { return server_; }
  brem_s* em() { return em_; }

  // Moves the driven clock on by ms and returns once the reactor has run a
  // pass at the new time: every time-out due by then has fired.
  void advance(int64_t ms) {
    *clock_ += ms;
    std::atomic<bool> passed{false};
    brevent_s* ev = nullptr;
    harness_check(
        brem__newEvent(em_, &ev, "CLOCK-STEP", BREVENT_TYPE_TIMER, 0, 0, nullptr, &TcpHarness::stepped, &passed),
        "brem__newEvent");
    while (!passed) brthread__sleep(1);
    brevent__dnref(ev);
  }

 private:
  static int64_t readClock(void* ctx) { return *static_cast<std::atomic<int64_t>*>(ctx); }
  static brint_t stepped(brevent_s* ev, brevent_type_t, bruint_t, bruint_t, void*) {
    harness_check(brem__removeEvent(ev, 0), "brem__removeEvent");
    *static_cast<std::atomic<bool>*>(ev->data) = true;
    return 0;
  }
  static void* loop(void* arg) {
    TcpHarness* h = static_cast<TcpHarness*>(arg);
    harness_check(brem__new(&h->em_, 256), "brem__new");
    if (h->clock_ != nullptr)
      harness_check(brem__setTickSource(h->em_, &TcpHarness::readClock, h->clock_), "brem__setTickSource");
    brsemaphore__up(h->ready_);
    harness_check(brem__loop(h->em_), "brem__loop");
    harness_check(brem__destroy(h->em_), "brem__destroy");
    return NULL;
  }

  std::atomic<int64_t>* clock_ = nullptr;
  brsemaphore_s* ready_ = nullptr;
  brthread_s* thread_ = nullptr;
  brem_s* em_ = nullptr;
  brtp_s* pool_ = nullptr;
  IZVTCPServer* server_ = nullptr;
};

// A plain blocking client socket.
class TestClient {
 public:
  // Connects to 127.0.0.1:port, from the loopback address from (another
  // address of 127/8 plays another peer) when given.
  static TestClient tcp(uint16_t port, const char* from = nullptr) {
    TestClient c;
    c.fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in own = {};
      own.sin_family = AF_INET;
      if (inet_pton(AF_INET, from, &own.sin_addr) != 1 || bind(c.fd_, (sockaddr*)&own, sizeof(own)) != 0) {
        c.close();
        return c;
      }
    }
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd_, (sockaddr*)&sa, sizeof(sa)) != 0) c.close();
    return c;
  }
  // Connects to the local socket at path, without the credential checks of
  // the library's own connect (a test plays the part of a stranger too).
  static TestClient local(const std::string& path) {
    TestClient c;
    c.fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un su = {};
    su.sun_family = AF_UNIX;
    snprintf(su.sun_path, sizeof(su.sun_path), "%s", path.c_str());
    if (connect(c.fd_, (sockaddr*)&su, sizeof(su)) != 0) c.close();
    return c;
  }
  TestClient() = default;
  TestClient(TestClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TestClient& operator=(TestClient&& o) noexcept {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~TestClient() { close(); }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }
  // Reads until the peer closes, the text holds `until` (when given), or
  // nothing arrives for waitMs.  *closed tells whether the peer closed.
  std::string recv(int waitMs, bool* closed = nullptr, const std::string& until = "") {
    std::string out;
    if (closed) *closed = false;
    char buf[4096];
    for (;;) {
      if (!until.empty() && out.find(until) != std::string::npos) break;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, (size_t)n);
    }
    return out;
  }
  // True when the peer closes (EOF or reset) within waitMs, reading and
  // dropping whatever comes before.
  bool closedWithin(int waitMs) {
    int64_t end = brthread__getticks() + waitMs;
    char buf[4096];
    while (brthread__getticks() < end) {
      pollfd p = {fd_, POLLIN, 0};
      int left = (int)(end - brthread__getticks());
      if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Whether something accepts connections on the local socket file path: the
// file comes with the bind, a peer may connect only once the owner listens.
inline bool local_listens(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  bool ok = s >= 0 && connect(s, (sockaddr*)&un, sizeof un) == 0;
  if (s >= 0) close(s);
  return ok;
}

// Polls cond every 5 ms until it holds or waitMs pass.
template <class F>
bool eventually(F cond, int waitMs) {
  int64_t end = brthread__getticks() + waitMs;
  while (!cond()) {
    if (brthread__getticks() >= end) return false;
    brthread__sleep(5);
  }
  return true;
}

#endif
