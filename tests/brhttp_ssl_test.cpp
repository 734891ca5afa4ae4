#include "brhttp_ssl.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brsocket.h"
#include "brthread.h"
#include "cmdoracle.h"
#include "logcapture.h"
#include "loopbackpeer.h"
#include "nginxpeer.h"
#include "pyoracle.h"
#include "testpki.h"

namespace {

TestPki* g_pki = nullptr;

class BRHTTPSSLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_pki = new TestPki();
    ASSERT_TRUE(g_pki->ok);
    ASSERT_EQ(BRHTTPSSL__register(g_pki->ca.c_str(), NULL), 0);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(BRHTTPSSL__unregister(), 0);
    EXPECT_EQ(BRHTTPSSL__unregister(), BRERR_NOENT);
    delete g_pki;
    g_pki = nullptr;
  }
  void SetUp() override { ASSERT_EQ(BRHTTPSSL__resetContext(g_pki->ca.c_str(), NULL), 0); }
};

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& ch : s) ch = (char)rng();
  return s;
}

// One GET over c; returns the status and fills *body.
int get(BRHTTPConnection_s* c, const char* path, std::string* body) {
  BRHTTPRequest_s* r = nullptr;
  if (BRHTTPConnection__newRequest(c, &r, NULL, path, NULL) != 0) return -1;
  int status = BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0);
  char buf[16384];
  int n;
  while (status > 0 && (n = BRHTTPRequest__receiveResponseBody(r, buf, sizeof(buf))) > 0)
    body->append(buf, (size_t)n);
  BRHTTPRequest__destroy(r);
  return status;
}

void closeAndDestroy(BRHTTPConnection_s* c) {
  // The TLS transport's close answers BRERR_NOTIMPL whatever happened.
  brerror__discard(BRHTTPConnection__close(c));
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST_F(BRHTTPSSLTest, TrustedChainAndRightNameOverNginx) {
  NginxPeer::Tls tls{g_pki->cert, g_pki->key};
  NginxPeer nginx(&tls);
  ASSERT_TRUE(nginx.ok());
  const std::string file = randomBytes(500000, 1);
  nginx.writeFile("f.bin", file);
  BRHTTPConnection_s* c = nullptr;
  ASSERT_EQ(BRHTTPConnection__new(&c, "https", "localhost", nginx.port(), 0, 5000, 5000, 5000), 0);
  EXPECT_NE(c->lowconn, nullptr);
  EXPECT_NE(c->sock, -1);        // the transport's socket sits in the connection
  for (int i = 0; i < 2; i++) {  // the second request reuses the TLS connection
    std::string body;
    EXPECT_EQ(get(c, "/f.bin", &body), 200);
    EXPECT_TRUE(body == file);
  }
  // A chunked upload through TLS arrives intact.
  const std::string up = randomBytes(200000, 2);
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "PUT", "/up.bin", NULL), 0);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"), BRERR_NONE);
  for (size_t off = 0; off < up.size();) {
    int n = BRHTTPRequest__writeRequestBody(r, up.data() + off,
                                            (unsigned)std::min<size_t>(3000, up.size() - off));
    ASSERT_GT(n, 0);
    off += (size_t)n;
  }
  int status = BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0);
  EXPECT_TRUE(status == 201 || status == 204) << status;
  BRHTTPRequest__destroy(r);
  EXPECT_TRUE(nginx.readFile("up.bin") == up);
  // A closed TLS connection reconnects on the next request.
  EXPECT_EQ(BRHTTPConnection__close(c), BRERR_NOTIMPL);
  std::string body;
  EXPECT_EQ(get(c, "/f.bin", &body), 200);
  EXPECT_TRUE(body == file);
  closeAndDestroy(c);
}

TEST_F(BRHTTPSSLTest, UntrustedChainAndWrongNameFail) {
  NginxPeer::Tls other{g_pki->otherCert, g_pki->otherKey};
  NginxPeer untrusted(&other);
  ASSERT_TRUE(untrusted.ok());
  const int old = brlog_getverbosity();
  brlog_setverbosity(BRLOG_SEVERITY_INFO);
  {
    LogCapture log;
    BRHTTPConnection_s* c = nullptr;
    EXPECT_EQ(BRHTTPConnection__new(&c, "https", "localhost", untrusted.port(), 0, 5000, 5000, 5000),
              BRERR_NOCONN);
    EXPECT_TRUE(log.contains("Error with certificate at depth: 0"));
    EXPECT_TRUE(log.contains("issuer:  /CN=Test-other_ca"));
    EXPECT_TRUE(log.contains("error:   20:"));  // unable to get local issuer certificate
  }
  brlog_setverbosity(old);

  // The trusted certificate names localhost, not the address.
  NginxPeer::Tls tls{g_pki->cert, g_pki->key};
  NginxPeer nginx(&tls);
  ASSERT_TRUE(nginx.ok());
  BRHTTPConnection_s* c = nullptr;
  EXPECT_EQ(BRHTTPConnection__new(&c, "https", "127.0.0.1", nginx.port(), 0, 5000, 5000, 5000), BRERR_NOCONN);
  // Turning verification off (tests only) shows the check above was the name.
  ASSERT_EQ(BRHTTPSSL__setVerifyMode(0), BRERR_NONE);
  EXPECT_EQ(BRHTTPConnection__new(&c, "https", "127.0.0.1", nginx.port(), 0, 5000, 5000, 5000), 0);
  EXPECT_EQ(BRHTTPSSL__setVerifyMode(1), BRERR_NONE);
  closeAndDestroy(c);
}

// A Python TLS peer on the test certificate that reads one request and
// then runs tail (its socket is t, the names the client sent are in seen);
// *port gets its port.  NULL when it did not start.
FILE* startTlsPeer(const std::string& tail, int* port) {
  const std::string script =
      "import socket, ssl, time\n"
      "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "ctx.load_cert_chain('" +
      g_pki->cert + "', '" + g_pki->key +
      "')\n"
      "seen = []\n"
      "ctx.sni_callback = lambda s, name, c: seen.append(name)\n"
      "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "c, _ = l.accept(); c.settimeout(10)\n"
      "t = ctx.wrap_socket(c, server_side=True)\n"
      "d = b''\n"
      "while b'\\r\\n\\r\\n' not in d: d += t.recv(4096)\n" +
      tail;
  FILE* py = popen(("python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\"").c_str(), "r");
  if (py != nullptr && fscanf(py, "%d", port) != 1) {
    pclose(py);
    return nullptr;
  }
  return py;
}

// Python's ssl module is the server: it reports the name the client sent.
TEST_F(BRHTTPSSLTest, ServerSeesSni) {
  int port = 0;
  FILE* py = startTlsPeer(
      "t.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok')\n"
      "print(seen[0] if seen else 'none', t.version(), flush=True)\n"
      "t.close()\n",
      &port);
  ASSERT_NE(py, nullptr);
  BRHTTPConnection_s* c = nullptr;
  ASSERT_EQ(BRHTTPConnection__new(&c, "https", "localhost", port, 0, 5000, 5000, 5000), 0);
  std::string body;
  EXPECT_EQ(get(c, "/", &body), 200);
  EXPECT_EQ(body, "ok");
  char sni[64] = "", version[32] = "";
  EXPECT_EQ(fscanf(py, "%63s %31s", sni, version), 2);
  EXPECT_STREQ(sni, "localhost");
  EXPECT_TRUE(strcmp(version, "TLSv1.2") == 0 || strcmp(version, "TLSv1.3") == 0) << version;
  closeAndDestroy(c);
  pclose(py);
}

// openssl s_server limited to TLS 1.1 is refused: the floor is TLS 1.2 (the
// same server limited to TLS 1.2 is the control).
TEST_F(BRHTTPSSLTest, OldProtocolsAreRefused) {
  for (const char* version : {"-tls1_1", "-tls1_2"}) {
    int port;
    {
      LoopbackPeer probe([](int, int) {});
      port = probe.port();
    }
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
             g_pki->cert.c_str(), "-key", g_pki->key.c_str(), version, "-cipher", "ALL:@SECLEVEL=0",
             (char*)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool up = false;
    for (int i = 0; i < 300 && !up; i++) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up = connect(s, (sockaddr*)&a, sizeof(a)) == 0;
      close(s);
      if (!up) usleep(20000);
    }
    EXPECT_TRUE(up);
    BRHTTPConnection_s* c = nullptr;
    brerror_t rc = BRHTTPConnection__new(&c, "https", "localhost", port, 0, 5000, 5000, 5000);
    EXPECT_EQ(rc, strcmp(version, "-tls1_1") == 0 ? BRERR_NOCONN : 0) << version;
    if (rc == 0) closeAndDestroy(c);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

TEST_F(BRHTTPSSLTest, RegisterTwiceAndResetContext) {
  NginxPeer::Tls tls{g_pki->cert, g_pki->key};
  NginxPeer nginx(&tls);
  ASSERT_TRUE(nginx.ok());
  // Anchors that do not hold the CA: the second register changes nothing.
  ASSERT_EQ(BRHTTPSSL__resetContext(g_pki->otherCert.c_str(), NULL), 0);
  EXPECT_EQ(BRHTTPSSL__register(g_pki->ca.c_str(), NULL), 0);
  BRHTTPConnection_s* c = nullptr;
  EXPECT_EQ(BRHTTPConnection__new(&c, "https", "localhost", nginx.port(), 0, 5000, 5000, 5000), BRERR_NOCONN);
  ASSERT_EQ(BRHTTPSSL__resetContext(g_pki->ca.c_str(), NULL), 0);
  ASSERT_EQ(BRHTTPConnection__new(&c, "https", "localhost", nginx.port(), 0, 5000, 5000, 5000), 0);
  closeAndDestroy(c);
}

TEST_F(BRHTTPSSLTest, CloseOfANeverConnectedTransport) {
  BRHTTPConnection_s conn;
  memset(&conn, 0, sizeof(conn));
  conn.sock = -1;
  strcpy(conn.scheme, "https");
  strcpy(conn.host, "localhost:1");
  BRHTTPLowConnFactory_s* f = g_BRHTTPFactories[0];
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->supports(f, &conn));
  strcpy(conn.scheme, "http");
  EXPECT_FALSE(f->supports(f, &conn));
  BRHTTPLowConn_s* t = nullptr;
  ASSERT_EQ(f->create(f, &conn, &t), 0);
  EXPECT_EQ(t->close(t, BRHTTP_ASYNC_EVENT_NONE), BRERR_NOTIMPL);
  EXPECT_EQ(conn.sock, -1);
  EXPECT_EQ(t->destroy(t), 0);
}

TEST_F(BRHTTPSSLTest, ClientCertificateFilesMustLoad) {
  const int old = brlog_getverbosity();
  brlog_setverbosity(BRLOG_SEVERITY_INFO);
  {
    LogCapture log;
    EXPECT_EQ(BRHTTPSSL__useCertificate("/nonexistent/cert.pem", g_pki->key.c_str()), BRERR_IO);
    EXPECT_TRUE(log.contains("Failed reading certificate file: /nonexistent/cert.pem"));
    EXPECT_EQ(BRHTTPSSL__useCertificate(g_pki->cert.c_str(), "/nonexistent/key.pem"), BRERR_IO);
    EXPECT_TRUE(log.contains("Failed reading key file: /nonexistent/key.pem"));
  }
  brlog_setverbosity(old);
  EXPECT_EQ(BRHTTPSSL__useCertificate(g_pki->cert.c_str(), g_pki->key.c_str()), 0);
}

// A reply dripped a byte at a time, each byte well inside the read
// time-out, is held to the time-out as a whole: a header dripped over TLS
// records, and a body dripped inside one record (each wait of the transport
// ends at the receive's deadline, not a wait bound later).  10 s leaves a
// busy machine room; the drips last 6 s and 18 s.
TEST_F(BRHTTPSSLTest, DrippedReplyEndsWithinTheReadTimeOut) {
  const struct {
    const char* name;
    const char* drip;  // the server's tail after the request
    unsigned rtimeout;
    int headerRc;
  } cases[] = {
      {"header over records",
       "for b in b'HTTP/1.1 200 OK\\r\\nX-Slow: ' + b'a' * 60 + b'\\r\\nContent-Length: 2\\r\\n\\r\\nok':\n"
       "  t.sendall(bytes([b])); time.sleep(0.1)\n",
       500, BRERR_TIMEDOUT},
      {"body inside a record",
       "t.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\n')\n"
       "for b in b'\\x17\\x03\\x03\\x00\\x40' + b'x' * 60:\n"
       "  os.write(t.fileno(), bytes([b])); time.sleep(0.3)\n",
       1000, 200},
  };
  for (const auto& k : cases) {
    std::string tail = "import os\ntry:\n";
    for (const char* line = k.drip; *line;) {
      const char* nl = strchr(line, '\n');
      tail += "  " + std::string(line, (size_t)(nl - line + 1));
      line = nl + 1;
    }
    tail += "except OSError:\n  pass\n";
    int port = 0;
    FILE* py = startTlsPeer(tail, &port);
    ASSERT_NE(py, nullptr) << k.name;
    BRHTTPConnection_s* c = nullptr;
    ASSERT_EQ(BRHTTPConnection__new(&c, "https", "localhost", port, 0, 5000, k.rtimeout, 5000), 0) << k.name;
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
    const int64_t start = brthread__getticks();
    EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), k.headerRc) << k.name;
    if (k.headerRc > 0) {
      char buf[256];
      EXPECT_EQ(BRHTTPRequest__receiveResponseBody(r, buf, sizeof(buf)), BRERR_TIMEDOUT) << k.name;
    }
    EXPECT_LT(brthread__getticks() - start, 10000) << k.name;
    BRHTTPRequest__destroy(r);
    closeAndDestroy(c);
    pclose(py);
  }
}

// A server that accepts and never answers, with a connect time-out that
// waits forever, ends the handshake within the transport's wait bound.  The
// test shortens the bound (the default, 30 s, stays the programs'); the
// elapsed-time check keeps a margin wide enough for a loaded sanitizer run
// and still fails if the default were used.
TEST_F(BRHTTPSSLTest, SilentServerEndsWithinTheBound) {
  LoopbackPeer silent([](int fd, int) {
    std::string got;
    while (LoopbackPeer::readSome(fd, &got, 60000)) {  // until the client gives up
    }
  });
  ASSERT_EQ(BRHTTPSSL__setWaitBound(200), BRHTTPSSL_DEFAULT_WAIT_MS);
  const int64_t start = brthread__getticks();
  BRHTTPConnection_s* c = nullptr;
  EXPECT_EQ(BRHTTPConnection__new(&c, "https", "localhost", silent.port(), 0, BRHTTP_TIMEOUT_INFINITE, 5000, 5000),
            BRERR_TIMEDOUT);
  const int64_t elapsed = brthread__getticks() - start;
  EXPECT_EQ(BRHTTPSSL__setWaitBound(BRHTTPSSL_DEFAULT_WAIT_MS), 200);
  EXPECT_LT(elapsed, BRHTTPSSL_DEFAULT_WAIT_MS / 2);
}

// A listener whose accept queue is full and never drained: the kernel drops
// further connection requests, so a TCP connect to it waits.
struct FullListener {
  int fd = -1;
  int port = 0;
  std::vector<int> queued;
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, (sockaddr*)&a, &len) != 0)
      return;
    port = ntohs(a.sin_port);
    // Connects until one stays pending: the queue is full from then on.
    for (int i = 0; i < 16; i++) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      queued.push_back(s);
      connect(s, (sockaddr*)&a, sizeof(a));
      pollfd p = {s, POLLOUT, 0};
      if (poll(&p, 1, 500) == 0) return;
    }
    port = 0;
  }
  ~FullListener() {
    for (int s : queued) close(s);
    if (fd >= 0) close(fd);
  }
};

// The connect time-out bounds the TCP connect and the handshake together,
// whatever the transport's wait bound (the default 30 s here): a queue that
// takes no connection, a server that never speaks and one that drips a
// handshake record a byte per 300 ms (which would renew every wait) all end
// with a 1 s time-out well within 10 s, however busy the machine.
TEST_F(BRHTTPSSLTest, ConnectAndHandshakeEndWithinTheConnectTimeOut) {
  LoopbackPeer silent([](int fd, int) {
    std::string got;
    while (LoopbackPeer::readSome(fd, &got, 30000)) {  // until the client gives up
    }
  });
  LoopbackPeer dripping([](int fd, int) {
    std::string hello;
    if (!LoopbackPeer::readSome(fd, &hello, 10000)) return;
    // A handshake record header announcing 16 KiB, then its bytes one by one.
    const std::string record = std::string("\x16\x03\x03\x40\x00", 5) + std::string(60, '\x02');
    for (char ch : record) {
      if (!LoopbackPeer::sendAll(fd, std::string(1, ch))) return;
      usleep(300000);
    }
  });
  FullListener full;
  ASSERT_NE(full.port, 0);
  const struct {
    const char* name;
    int port;
  } cases[] = {{"full-queue", full.port}, {"silent", silent.port()}, {"dripping", dripping.port()}};
  for (const auto& k : cases) {
    const int64_t start = brthread__getticks();
    BRHTTPConnection_s* c = nullptr;
    EXPECT_EQ(BRHTTPConnection__new(&c, "https", "localhost", k.port, 0, 1000, 5000, 5000), BRERR_TIMEDOUT)
        << k.name;
    EXPECT_LT(brthread__getticks() - start, 10000) << k.name;
  }
}

// In the death test's child: a TLS connect while the kernel refuses to make
// sockets non-blocking.  Exits 0 when the connect failed with the switch's
// own error, else 1 with the result on stderr.
void tlsConnectWhileSocketsStayBlocking(int port) {
  if (!refuseNonBlockingSwitch()) _exit(2);
  BRHTTPConnection_s* c = nullptr;
  const brerror_t rc = BRHTTPConnection__new(&c, "https", "localhost", port, 0, 5000, 5000, 5000);
  fprintf(stderr, "connect gave %d\n", rc);
  _exit(rc == brposix__maperrno(EPERM) ? 0 : 1);
}

// Every wait of the transport is a bounded poll, which a blocking socket
// would turn into an unbounded wait: the connect stops at the switch (a
// handshake with this peer, which closes at once, would fail otherwise).
TEST_F(BRHTTPSSLTest, SocketThatStaysBlockingFailsTheConnect) {
  // The child starts afresh: one forked beside the peer's thread may find a
  // lock that thread held (the sanitizer's allocator) held for ever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoopbackPeer closing([](int, int) {});
  EXPECT_EXIT(tlsConnectWhileSocketsStayBlocking(closing.port()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
