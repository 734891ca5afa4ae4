#include "zvhttpserver.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brhttp.h"
#include "brnetif.h"
#include "cmdoracle.h"
#include "logcapture.h"
#include "nginxpeer.h"
#include "runasuser.h"
#include "tcpharness.h"

namespace {

using Handle = std::function<brerror_t(IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse*)>;

// A handler made of two functions (either may be empty: go on / do nothing).
class FnHandler : public ZVObjBase<IZVHTTPServerHandler> {
 public:
  FnHandler(Handle handle, std::function<brerror_t(IZVHTTPServerRequest*)> header = nullptr)
      : handle_(std::move(handle)), header_(std::move(header)) {}
  brerror_t notifyHTTPHeaderComplete(IZVHTTPServerClient*, IZVHTTPServerRequest* request) override {
    return header_ ? header_(request) : 0;
  }
  brerror_t handleHTTPRequest(IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) override {
    calls++;
    return handle_ ? handle_(c, q, r) : 0;
  }
  std::atomic<int> calls{0};

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }

 private:
  Handle handle_;
  std::function<brerror_t(IZVHTTPServerRequest*)> header_;
};

// Reads the body to its end (or failure); returns the bytes and the last
// read result.
std::string read_body(IZVHTTPServerRequest* q, brssize_t* last) {
  std::string body;
  char buf[1000];
  brssize_t r;
  while ((r = q->read(buf, sizeof(buf))) > 0) body.append(buf, (size_t)r);
  *last = r;
  return body;
}

brerror_t write_all(IZVHTTPServerResponse* r, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    brssize_t n = r->write(s.data() + off, (brsize_t)(s.size() - off));
    if (n <= 0) return n;
    off += (size_t)n;
  }
  return 0;
}

// What the handlers saw, for the tests to read.
struct Seen {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<brssize_t> lastReads;
  std::vector<std::string> cookies;
  void add(const std::string& body, brssize_t last) {
    std::lock_guard<std::mutex> l(mu);
    bodies.push_back(body);
    lastReads.push_back(last);
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return lastReads.size();
  }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(4, 5000); }
  void start(unsigned clients, int idleMs, int headDeadlineMs = 60000, int64_t maxBody = 16 << 20,
             std::atomic<int64_t>* clock = nullptr, int threads = 4) {
    stop();
    h_.reset(new TcpHarness(clients, idleMs, "TCP-HTTPTEST", clock, threads));
    ASSERT_EQ(ZVHTTPServer__new(&http_), 0);
    IZVHTTPServerExt* ext = nullptr;
    ASSERT_EQ(http_->getifc(ZVTYPE_IID_IZVHTTPSERVER_B, (void**)&ext), 0);
    ASSERT_EQ(ext->setRequestLimits(headDeadlineMs, maxBody), BRERR_NONE);
    ext->dnref();
    ASSERT_EQ(h_->server()->addClientFactory(http_, 0), 0);
    port_ = h_->listenLoopback();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(h_->server()->startupServer(), BRERR_NONE);
    install();
  }
  void install() {
    add("/echo", new FnHandler([this](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) {
          brssize_t last = 0;
          std::string body = read_body(q, &last);
          seen_.add(body, last);
          if (last < 0) return (brerror_t)last;
          EXPECT_EQ(r->addResponseHeader("Content-Length", std::to_string(body.size()).c_str()), BRERR_NONE);
          return write_all(r, body);
        }));
    add("/chunked", new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
          EXPECT_EQ(r->addResponseHeader("Transfer-Encoding", "chunked"), BRERR_NONE);
          brerror_t e = write_all(r, "abc");
          return e != 0 ? e : write_all(r, "defg");
        }));
    add("/fixed", new FnHandler([this](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
          EXPECT_EQ(r->addResponseHeader("Content-Length", "5"), BRERR_NONE);
          brssize_t a = r->write("hello", 5);
          brssize_t b = r->write("more", 4);
          seen_.add("", a == 5 ? b : a);
          return 0;
        }));
    add("/close", new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
          EXPECT_EQ(r->addResponseHeader("Connection", "close"), BRERR_NONE);
          return 0;
        }));
    add("/deny", new FnHandler(nullptr, [](IZVHTTPServerRequest*) { return (brerror_t)BRERR_NOTAUTH; }));
    add("/fail", new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse*) {
          return (brerror_t)BRERR_IO;
        }));
    add("/cookie", new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) {
          char buf[64];
          int n = q->getCookie("valtoken", buf, sizeof(buf));
          std::string v = std::to_string(n) + ":" + std::string(buf, n > 0 ? (size_t)n : 0);
          EXPECT_EQ(r->addResponseHeader("Content-Length", std::to_string(v.size()).c_str()), BRERR_NONE);
          return write_all(r, v);
        }));
    add("/noframe", new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
          return write_all(r, "until close");
        }));
  }
  void add(const char* prefix, FnHandler* h) {
    ASSERT_EQ(http_->registerHandler(prefix, h), 0);
    handlers_.emplace_back(prefix, h);
  }
  void TearDown() override { stop(); }
  void stop() {
    h_.reset();
    for (auto& p : handlers_) {
      ASSERT_EQ(http_->unregisterHandler(p.first.c_str(), p.second), BRERR_NONE);
      p.second->dnref();
    }
    handlers_.clear();
    if (http_ != nullptr) http_->dnref();
    http_ = nullptr;
  }
  // One exchange on a fresh connection: sends raw, returns everything the
  // server sends until it closes or stays silent for waitMs.
  std::string exchange(const std::string& raw, bool* closed = nullptr, int waitMs = 500) {
    TestClient c = TestClient::tcp(port_);
    c.send(raw);
    return c.recv(waitMs, closed);
  }
  std::string curl(const std::string& args) {
    return run_command("curl -sS --max-time 10 " + args + " 2>&1");
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The reactor's clock where a test drives it: a member, so that it
  // outlives the harness whose reactor reads it until the teardown.
  std::atomic<int64_t> clock_{1000000};
  std::unique_ptr<TcpHarness> h_;
  IZVHTTPServer* http_ = nullptr;
  uint16_t port_ = 0;
  Seen seen_;
  std::vector<std::pair<std::string, FnHandler*>> handlers_;
};

// Drops the Date header's value (it changes every second).
std::string undated(const std::string& s) {
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

}  // namespace

// --- responses -----------------------------------------------------------------------------

TEST_F(HttpServerTest, DefaultAnswerCarriesServerDateAndAZeroLength) {
  bool closed = false;
  std::string got = exchange("GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  EXPECT_EQ(undated(got),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nServer: ZVHTTP VQDRIVE - 4.5.5.27 - MACOSX\r\n"
            "Date: *\r\n\r\n");
  EXPECT_FALSE(closed) << "an unknown path leaves the connection open";
  // The date is a real HTTP date of now.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, std::regex("Date: ([^\r]*)\r\n")));
  int64_t when = BRHTTP__getHTTPDate(m[1].str().c_str());
  EXPECT_LE(std::llabs(when - brthread__getnowtime()), 5000);

  FnHandler* plain = new FnHandler(nullptr);
  ASSERT_EQ(http_->setDefaultHandler(plain), BRERR_NONE);
  got = exchange("GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(undated(got),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nServer: ZVHTTP VQDRIVE - 4.5.5.27 - MACOSX\r\nDate: *\r\n\r\n");
  EXPECT_EQ(plain->calls.load(), 1);
  ASSERT_EQ(http_->setDefaultHandler(nullptr), BRERR_NONE);
  plain->dnref();
}

TEST_F(HttpServerTest, ChunkedBytesAreExact) {
  std::string got = exchange("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(body + 4), "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(curl(url("/chunked")), "abcdefg") << "curl reads the chunks back";
}

TEST_F(HttpServerTest, HeadSendsNoBodyAndBodyPastTheLengthIsRefused) {
  bool closed = false;
  std::string got = exchange("HEAD /chunked HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n") << "nothing after the header: " << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << "HEAD adds no length";
  EXPECT_FALSE(closed);

  got = exchange("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "hello");
  ASSERT_EQ(seen_.count(), 1u);
  EXPECT_EQ(seen_.lastReads[0], BRERR_RANGE) << "the write past the length";
}

TEST_F(HttpServerTest, StatusesOfHandlerResults) {
  struct Case {
    std::string request;
    std::string status;
    bool closes;
  } cases[] = {
      {"GET /deny HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403 Not Authorized\r\n", false},
      {"GET /fail HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Server Error\r\n", false},
      {"GET /close HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"GET /noframe HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      // A refused header with the body still unsent: no interim answer, the
      // body is not waited for, the connection closes.
      {"POST /deny HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 403 Not Authorized\r\n", true},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string got = exchange(c.request, &closed);
    EXPECT_EQ(got.compare(0, c.status.size(), c.status), 0) << c.request << " -> " << got;
    EXPECT_EQ(closed, c.closes) << c.request;
    if (c.request.find("/close") != std::string::npos) {
      EXPECT_EQ(got.find("Connection: close"), got.rfind("Connection: close")) << "the header once";
    }
  }
  std::string got = exchange("GET /noframe HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(got.find("Connection: close\r\n\r\nuntil close"), std::string::npos) << got;
}

// --- request lines -------------------------------------------------------------------------

// Each line is the second request of a connection: a first request that
// does not begin with a method never reaches the HTTP server (the TCP
// connection server finds no protocol for it and closes).
TEST_F(HttpServerTest, RequestLineTable) {
  struct Case {
    std::string line;
    std::string status;
    bool closes;
  } cases[] = {
      {"get /echo HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", true},
      {"FETCH /echo HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", true},
      {"GET echo HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", true},
      {"GET http://hostonly HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", true},
      {"GET /echo", "HTTP/1.1 400 Bad Request\r\n", true},
      {"GET http://h.example:81/echo?x=1 HTTP/1.1", "HTTP/1.1 200 OK\r\n", false},
      {"PROPFIND /echo HTTP/1.1", "HTTP/1.1 200 OK\r\n", false},
      {"GET /echo HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported\r\n", true},
      {"GET /echo HTTP/1.2", "HTTP/1.1 200 OK\r\n", false},
      {"GET /echo HTTP/1.1 ", "HTTP/1.1 200 OK\r\n", false},
      {"GET /echo HTTP/one", "HTTP/1.1 400 Bad Request\r\n", true},
      {"GET /echo HTTP/1.0", "HTTP/1.1 200 OK\r\n", true},
  };
  const std::string first = "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    TestClient cl = TestClient::tcp(port_);
    ASSERT_TRUE(cl.send(first));
    cl.recv(2000, nullptr, "0\r\n\r\n");
    ASSERT_TRUE(cl.send(c.line + "\r\nHost: x\r\n\r\n"));
    bool closed = false;
    std::string got = cl.recv(500, &closed);
    EXPECT_EQ(got.compare(0, c.status.size(), c.status), 0) << c.line << " -> " << got;
    EXPECT_EQ(closed, c.closes) << c.line;
    if (c.status.find("400") != std::string::npos) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    }
  }
  // Targets too long for the path store, one of them too long for the
  // receive buffer: answered 414, not dropped unanswered.
  for (size_t n : {4095u, 5000u}) {
    TestClient cl = TestClient::tcp(port_);
    ASSERT_TRUE(cl.send("GET /" + std::string(n, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    std::string got = cl.recv(3000, &closed);
    EXPECT_EQ(got.compare(0, 34, "HTTP/1.1 414 Request-URI Too Large"), 0) << n << got;
    EXPECT_TRUE(closed) << n;
  }
}

// Framing nginx refuses with 400 (or 505): this server gives the same
// answer and closes, and no handler runs.  nginx reads each as a PUT it
// would store, so a body it took would be answered 201 or 204.
TEST_F(HttpServerTest, LooseFramingIsRefusedAsNginxRefusesIt) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  const std::string chunked = "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string fixedChunked = "PUT /fixed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"bare CR ends a head line", "PUT /echo HTTP/1.1\r\nHost: x\r\nX-A: a\rContent-Length: 5\r\n\r\nhello", "400"},
      {"size 0x5", chunked + "0x5\r\nhello\r\n0\r\n\r\n", "400"},
      {"size with a blank before", chunked + " 5\r\nhello\r\n0\r\n\r\n", "400"},
      {"empty size line", chunked + "5\r\nhello\r\n\r\n", "400"},
      {"data not followed by CR LF", chunked + "5\r\nhelloXX0\r\n\r\n", "400"},
      {"bare CR after a chunk size", chunked + "5\rhello\r\n0\r\n\r\n", "400"},
      {"NUL inside Content-Length",
       std::string("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\0"
                   "1\r\n\r\nhello",
                   57),
       "400"},
      {"NUL after Content-Length", std::string("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\0\r\n\r\nhello", 56),
       "400"},
      {"HTTP/2.0", "GET /echo HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
      {"no Host line", "GET /echo HTTP/1.1\r\n\r\n", "400"},
      {"two Host lines", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      // A handler that answers without reading the body: the framing that
      // came with the head is judged before it runs.
      {"size with a blank before, unread", fixedChunked + " 5\r\nhello\r\n0\r\n\r\n", "400"},
      {"size 0x5, unread", fixedChunked + "0x5\r\nhello\r\n0\r\n\r\n", "400"},
      {"bare CR after a size, unread", fixedChunked + "5\rhello\r\n0\r\n\r\n", "400"},
      {"17 hex digits, unread", fixedChunked + "10000000000000005\r\nhello\r\n0\r\n\r\n", "400"},
      {"empty size line, unread", fixedChunked + "5\r\nhello\r\n\r\n", "400"},
      {"size -5, unread", fixedChunked + "-5\r\nhello\r\n0\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    for (uint16_t port : {(uint16_t)nginx.port(), port_}) {
      TestClient cl = TestClient::tcp(port);
      ASSERT_TRUE(cl.send(c.request));
      bool closed = false;
      std::string got = cl.recv(3000, &closed);
      const char* who = port == port_ ? "ours" : "nginx";
      EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << who << ": " << c.name << "\n" << got;
      EXPECT_TRUE(closed) << who << ": " << c.name;
    }
  }
  {
    std::lock_guard<std::mutex> l(seen_.mu);
    for (brssize_t last : seen_.lastReads) EXPECT_LT(last, 0) << "no handler finished a body on a refused request";
  }
  // The well-framed form of the same body is served by both.
  for (uint16_t port : {(uint16_t)nginx.port(), port_}) {
    TestClient cl = TestClient::tcp(port);
    ASSERT_TRUE(cl.send(chunked + "5 ;ext=1\r\nhello\r\n0\r\n\r\n"));
    EXPECT_EQ(cl.recv(3000, nullptr, "\r\n").substr(0, 10), "HTTP/1.1 2") << port;
  }
}

// A head too large to keep: answered 431 (readable by the peer, not lost
// to a reset), never served with headers the handler cannot see.
TEST_F(HttpServerTest, OversizedHeadIs431NotAResetNorAHiddenHeader) {
  std::atomic<int> handled{0};
  add("/hdr", new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse*) {
        handled++;
        return 0;
      }));
  std::string many;
  for (int i = 0; i < 6; i++) many += "X-H" + std::to_string(i) + ": " + std::string(900, 'v') + "\r\n";
  for (const std::string& head : {"X-Big: " + std::string(1 << 20, 'v') + "\r\n", many}) {
    TestClient cl = TestClient::tcp(port_);
    ASSERT_TRUE(cl.send("GET /hdr HTTP/1.1\r\nHost: x\r\n" + head + "\r\n"));
    bool closed = false;
    std::string got = cl.recv(5000, &closed);
    EXPECT_EQ(got.substr(0, 44), "HTTP/1.1 431 Request Header Fields Too Large") << head.size() << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServerTest, AbsoluteTargetGivesPathAndHost) {
  std::string path, host;
  add("/where", new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse*) {
        path = q->getRequestPath();
        host = q->getHTTPHeader("host") != nullptr ? q->getHTTPHeader("host") : "";
        return 0;
      }));
  exchange("GET http://h.example:81/where?x=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(path, "/where?x=1");
  EXPECT_EQ(host, "h.example:81");
}

TEST_F(HttpServerTest, HeaderStoreKeepsTheLastValueOfAName) {
  std::string value;
  add("/hdr", new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse*) {
        const char* v = q->getHTTPHeader("x-TWICE");
        value = v != nullptr ? v : "(none)";
        return 0;
      }));
  exchange("GET /hdr HTTP/1.1\r\nHost: x\r\nX-Twice: first\r\nx-twice: second\r\n\r\n");
  EXPECT_EQ(value, "second");
}

TEST_F(HttpServerTest, OverLongHeaderLineClosesWithoutHanging) {
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(6000, 'v')));
  EXPECT_TRUE(c.closedWithin(3000));
  // Others are still served.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/chunked")), "200");
}

// --- request bodies ---------------------------------------------------------------------------

// Extensions carry nothing the server uses and trailer fields are dropped;
// neither may end the body early or be read as the next request, which
// follows in the same packet and must be served.
TEST_F(HttpServerTest, ChunkExtensionsAreSkippedAndTrailersDropped) {
  const std::string next = "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* body : {"5\r\nhello\r\n0\r\n\r\n", "5;name=v\r\nhello\r\n0;last\r\n\r\n",
                           "2 ; a=\"b;c\"\r\nhe\r\n3;x\r\nllo\r\n0\r\n\r\n",
                           "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n"}) {
    TestClient c = TestClient::tcp(port_);
    ASSERT_TRUE(
        c.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") + body + next));
    std::string got = c.recv(2000, nullptr, "0\r\n\r\n");
    EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << body << got;
    EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << body << got;
    EXPECT_NE(got.find("3\r\nabc\r\n4\r\ndefg"), std::string::npos) << "the next request is served: " << body << got;
  }
  std::lock_guard<std::mutex> l(seen_.mu);
  for (brssize_t last : seen_.lastReads) EXPECT_EQ(last, 0);
}

// A header the server would read one way and a proxy in front another
// way: refused before any handler runs, and the connection closed, so
// bytes a proxy saw as body never run as a request.
TEST_F(HttpServerTest, AmbiguousFramingIsRefusedAndCloses) {
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* head;
    const char* status;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n", "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding\t: chunked\r\n", "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n", "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tmore\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunkedX\r\n", "501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n", "501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n", "501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "400 Bad Request"},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string got = exchange(std::string(c.head) + "\r\n" + body + smuggled, &closed, 10000);
    EXPECT_EQ(got.compare(0, 9 + strlen(c.status), std::string("HTTP/1.1 ") + c.status), 0) << c.head << got;
    EXPECT_EQ(got.find("abc"), std::string::npos) << "nothing after the refusal ran: " << c.head << got;
    EXPECT_TRUE(closed) << c.head;
  }
  EXPECT_EQ(seen_.count(), 0u) << "no handler ran on a refused request";
  // A chunked body with a blank after the value is still the one coding.
  std::string ok = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked \r\n\r\n" + body);
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), "hello") << ok;
}

TEST_F(HttpServerTest, UnusableContentLengthsAre400AndClose) {
  for (const char* cl : {"Content-Length: abc\r\n", "Content-Length: 99999999999999999999999\r\n",
                         "Content-Length: 5\r\nContent-Length: 6\r\n", "Content-Length: -1\r\n",
                         "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"}) {
    bool closed = false;
    std::string got = exchange(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + cl + "\r\nhello", &closed);
    EXPECT_EQ(got.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << cl << got;
    EXPECT_TRUE(closed) << cl;
  }
  std::string same = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(same.substr(same.find("\r\n\r\n") + 4), "hello") << "an equal repeat is harmless";
  EXPECT_EQ(seen_.count(), 1u) << "no handler ran on a refused request";
}

TEST_F(HttpServerTest, BodyAboveTheCapIs413WithoutReading) {
  start(4, 5000, 60000, 1000);
  bool closed = false;
  std::string got = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", &closed);
  EXPECT_EQ(got.compare(0, 37, "HTTP/1.1 413 Request Entity Too Large"), 0) << got;
  EXPECT_TRUE(closed);
  std::string ok = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), std::string(1000, 'b'));
  EXPECT_EQ(seen_.count(), 1u);
}

// A chunked body is held to the cap a declared length meets: the chunk
// that crosses it is not read, the handler reads -12 and the answer is 413.
TEST_F(HttpServerTest, ChunkedBodyAboveTheCapIs413) {
  start(4, 5000, 60000, 1000);
  const std::string a(600, 'a'), b(400, 'b');
  std::string ok = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + a +
                            "\r\n190\r\n" + b + "\r\n0\r\n\r\n");
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), a + b) << "exactly the cap";
  bool closed = false;
  std::string got = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + a +
                                 "\r\n191\r\n" + b + "b\r\n0\r\n\r\n",
                             &closed);
  EXPECT_EQ(got.compare(0, 37, "HTTP/1.1 413 Request Entity Too Large"), 0) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(closed);
  std::lock_guard<std::mutex> l(seen_.mu);
  ASSERT_EQ(seen_.lastReads.size(), 2u);
  EXPECT_EQ(seen_.lastReads[1], BRERR_NOSPACE);
  EXPECT_EQ(seen_.bodies[1], a);
}

// The peer closes mid-body: the handler reads -24, never a short body as
// complete.
TEST_F(HttpServerTest, CutBodyIsReportedToTheHandler) {
  struct Case {
    std::string request;
    std::string seenBody;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello", "hello"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "hel"},
  };
  for (const Case& c : cases) {
    size_t before = seen_.count();
    TestClient cl = TestClient::tcp(port_);
    ASSERT_TRUE(cl.send(c.request));
    brthread__sleep(50);
    shutdown(cl.fd(), SHUT_WR);
    ASSERT_TRUE(eventually([&] { return seen_.count() == before + 1; }, 3000)) << c.request;
    std::lock_guard<std::mutex> l(seen_.mu);
    EXPECT_EQ(seen_.bodies[before], c.seenBody);
    EXPECT_EQ(seen_.lastReads[before], BRERR_EOF) << c.request;
  }
}

// --- cookies ------------------------------------------------------------------------------------

TEST_F(HttpServerTest, CookiesMatchWholeNamesOnly) {
  struct Case {
    std::string cookie;
    std::string want;
  } cases[] = {
      {"a=1; valtoken=x%20y+z", "5:x y z"},
      {"xvaltoken=evil", "0:"},
      {"a=valtoken=evil; b=2", "0:"},
      {"xvaltoken=evil; valtoken=good", "4:good"},
      {"  valtoken = spaced ;b=1", "6:spaced"},
      {"valtoken=", "0:"},
  };
  for (const Case& c : cases) {
    std::string got = exchange("GET /cookie HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie + "\r\n\r\n");
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.want) << c.cookie;
  }
  std::string none = exchange("GET /cookie HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(none.substr(none.find("\r\n\r\n") + 4), "0:");
}

// --- connections with curl ---------------------------------------------------------------------

TEST_F(HttpServerTest, CurlReusesItsConnectionAndHttp10Closes) {
  std::string out = curl("-v " + url("/echo") + " " + url("/echo") + " -o /dev/null -o /dev/null");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  out = curl("-v -0 " + url("/echo") + " " + url("/echo") + " -o /dev/null -o /dev/null");
  EXPECT_EQ(out.find("Re-using existing connection"), std::string::npos) << "HTTP/1.0 closes: " << out;
  out = curl("-v -0 -H 'Connection: keep-alive' " + url("/echo") + " " + url("/echo") +
             " -o /dev/null -o /dev/null");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << "1.0 with keep-alive: " << out;
  EXPECT_NE(out.find("< Connection: keep-alive"), std::string::npos) << out;
}

TEST_F(HttpServerTest, CurlOverTheLocalSocket) {
  std::string name = "kestrune_httptest." + std::to_string(getpid());
  std::string path = "/tmp/" + name;
  unlink(path.c_str());
  ASSERT_EQ(h_->listenLocal(name), 0);
  std::string out = run_command("curl -sS -v --max-time 10 --unix-socket " + path + " -d 'abc' http://x/echo -d '' " +
                                "--unix-socket " + path + " http://x/echo 2>&1");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("abc"), std::string::npos) << out;
  unlink(path.c_str());
}

TEST_F(HttpServerTest, PipelinedRequestsInOnePacketAreBothAnswered) {
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo"));
  std::string got = c.recv(2000, nullptr, "two");
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(got.find("\r\n\r\noneHTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 3), "two");
}

TEST_F(HttpServerTest, ExpectContinueGetsTheInterimAnswer) {
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.recv(2000, nullptr, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("data"));
  std::string got = c.recv(2000, nullptr, "data");
  EXPECT_EQ(got.substr(got.size() - 4), "data");
  std::string out = curl("-v -H 'Expect: 100-continue' --data-binary @/dev/null -d 'x' " + url("/echo"));
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
}

// --- slow clients ----------------------------------------------------------------------------------

TEST_F(HttpServerTest, SlowClientsAreClosedAndOthersStillServed) {
  start(4, 600, 1000);
  // Silent: the idle time-out.
  TestClient silent = TestClient::tcp(port_);
  // A byte at a time inside one line: no byte is ever consumed.
  TestClient trickle = TestClient::tcp(port_);
  ASSERT_TRUE(trickle.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-A: "));
  // One whole header line at a time: only the head deadline stops it.
  TestClient lines = TestClient::tcp(port_);
  ASSERT_TRUE(lines.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  int64_t start = brthread__getticks();
  bool trickleClosed = false, linesClosed = false;
  int64_t linesAt = 0, trickleAt = 0;
  for (int i = 0; i < 60 && !(trickleClosed && linesClosed); i++) {
    brthread__sleep(100);
    if (!trickleClosed && !trickle.send("v")) {
      trickleClosed = true;
      trickleAt = brthread__getticks() - start;
    }
    if (!linesClosed && !lines.send("X-" + std::to_string(i) + ": v\r\n")) {
      linesClosed = true;
      linesAt = brthread__getticks() - start;
    }
    pollfd p[2] = {{trickle.fd(), POLLIN, 0}, {lines.fd(), POLLIN, 0}};
    if (poll(p, 2, 0) > 0) {
      if (p[0].revents && !trickleClosed) {
        trickleClosed = trickle.closedWithin(10);
        if (trickleClosed) trickleAt = brthread__getticks() - start;
      }
      if (p[1].revents && !linesClosed) {
        linesClosed = lines.closedWithin(10);
        if (linesClosed) linesAt = brthread__getticks() - start;
      }
    }
  }
  EXPECT_TRUE(trickleClosed) << "the byte trickler";
  EXPECT_TRUE(linesClosed) << "the header trickler";
  EXPECT_GE(trickleAt, 900) << "the byte trickler is judged by its head's time, not by its reads";
  EXPECT_GE(linesAt, 900) << "not before the head deadline";
  EXPECT_TRUE(silent.closedWithin(3000)) << "the silent client";
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/chunked")), "200") << "new clients are served";
}

// A legitimate client that writes its head unbuffered, a few bytes at a
// time and inside lines, is served: only the head's time counts.
TEST_F(HttpServerTest, HeadInManyPiecesIsServed) {
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nUser-Agent: an unbuffered client of ours\r\nContent-Length: 5\r\n\r\n";
  TestClient c = TestClient::tcp(port_);
  for (size_t at = 0; at < head.size(); at += 3) {
    ASSERT_TRUE(c.send(head.substr(at, 3))) << at;
    brthread__sleep(20);  // each piece read on its own
  }
  ASSERT_TRUE(c.send("hello"));
  std::string got = c.recv(5000, nullptr, "hello");
  EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << got;
  EXPECT_EQ(got.substr(got.size() - 5), "hello") << got;
}

namespace {

// A hostile peer: sends its opening bytes, then one more byte every 600 ms
// until it is stopped or the server ends its connection.  With no drip it
// only sends the opening and never reads.
class SlowPeer {
 public:
  SlowPeer(uint16_t port, const std::string& opening, const std::string& drip) : c_(TestClient::tcp(port)) {
    EXPECT_TRUE(c_.send(opening));
    t_ = std::thread([this, drip] {
      while (!stop_ && !drip.empty()) {
        for (int i = 0; i < 6 && !stop_; i++) brthread__sleep(100);
        if (stop_ || !c_.send(drip)) break;
      }
    });
  }
  ~SlowPeer() {
    stop_ = true;
    t_.join();
  }

 private:
  TestClient c_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

// Slow peers hold every record or every thread; a good request that comes
// after them is still answered, because a peer that cannot keep up gives
// its place to the one waiting.
TEST_F(HttpServerTest, SlowPeersDoNotTakeEverySlot) {
  struct Case {
    const char* what;
    unsigned records;
    std::string opening;
    std::string drip;
  } cases[] = {
      {"bodies dripped, every record held", 4, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
      {"bodies dripped, every thread held", 16, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
      {"heads dripped, every record held", 4, "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: ", "h"},
      {"answers never read, every record held", 4,
       std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n") + "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    start(c.records, 30000, 60000, 16 << 20, nullptr, 4);
    add("/big", new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
          const std::string mib(1 << 20, 'x');
          EXPECT_EQ(r->addResponseHeader("Content-Length", std::to_string(64 * mib.size()).c_str()), BRERR_NONE);
          brerror_t e = 0;
          for (int i = 0; i < 64 && e == 0; i++) e = write_all(r, mib);
          return e;
        }));
    std::vector<std::unique_ptr<SlowPeer>> peers;
    for (int i = 0; i < 4; i++) peers.emplace_back(new SlowPeer(port_, c.opening, c.drip));
    // Their requests are a second old or more before the good one comes.
    brthread__sleep(1500);
    TestClient good = TestClient::tcp(port_);
    ASSERT_TRUE(good.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n")) << c.what;
    std::string got = good.recv(20000, nullptr, "0\r\n\r\n");
    EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << c.what << ": " << got;
    peers.clear();
  }
}

// The whole request has one deadline: a body dripped inside the read
// time-out ends at it, as a head does.
TEST_F(HttpServerTest, DrippedBodyEndsAtTheRequestDeadline) {
  start(4, 30000, 1500);
  SlowPeer peer(port_, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b");
  ASSERT_TRUE(eventually([&] { return seen_.count() == 1; }, 30000)) << "the handler's read ended";
  std::lock_guard<std::mutex> l(seen_.mu);
  EXPECT_EQ(seen_.lastReads[0], BRERR_TIMEDOUT);
  EXPECT_LT(seen_.bodies[0].size(), 1000u);
}

TEST_F(HttpServerTest, LocalClientOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a second uid needs root";
  std::string name = "kestrune_httpuid." + std::to_string(getpid());
  std::string path = "/tmp/" + name;
  unlink(path.c_str());
  ASSERT_EQ(h_->listenLocal(name), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // even with a permissive file
  // The capture ends before the owner's request, whose access line a pool
  // thread writes after the answer went out.
  std::unique_ptr<LogCapture> logs(new LogCapture);
  int rc = run_as_user([&] {
    // Closed unanswered (curl reports an empty reply, a reset or a broken
    // pipe, depending on when it notices): no status code at all.
    std::string out = run_command("curl -s --max-time 5 -o /dev/null -w '%{http_code}' --unix-socket " + path +
                                  " http://x/echo");
    bool refused = out == "000";
    return refused ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(logs->contains("refusing local peer of uid 65534")) << "connected, then refused by its uid";
  logs.reset();
  EXPECT_EQ(seen_.count(), 0u);
  EXPECT_NE(curl("--unix-socket " + path + " -d own http://x/echo"), "") << "the owner is served";
  unlink(path.c_str());
}

// --- handler table --------------------------------------------------------------------------------------

TEST_F(HttpServerTest, FirstRegisteredPrefixWinsAndTheTableHas64Entries) {
  FnHandler* longer = new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
    EXPECT_EQ(r->setResponseCode(202, NULL), BRERR_NONE);
    return 0;
  });
  add("/echo/longer", longer);
  std::string got = exchange("GET /echo/longer HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << "the shorter prefix came first: " << got;
  EXPECT_EQ(longer->calls.load(), 0);
  EXPECT_EQ(http_->unregisterHandler("/echo/longer", handlers_[0].second), BRERR_NOENT) << "prefix and handler";

  std::vector<FnHandler*> filler;
  brerror_t err = 0;
  while ((err = http_->registerHandler("/fill", longer)) == 0) filler.push_back(longer);
  EXPECT_EQ(err, BRERR_BUSY);
  EXPECT_EQ(filler.size() + handlers_.size(), 64u);
  for (FnHandler* f : filler) EXPECT_EQ(http_->unregisterHandler("/fill", f), 0);
}

TEST_F(HttpServerTest, ThreadContextDuringAHandler) {
  int during = 1, outside = 0;
  add("/ctx", new FnHandler([&](IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) {
        IZVHTTPServerClient* cc = nullptr;
        IZVHTTPServerRequest* qq = nullptr;
        IZVHTTPServerResponse* rr = nullptr;
        during = ZVHTTPServer__getThreadContext(&cc, &qq, &rr);
        if (during == 0) {
          during = cc == c && qq == q && rr == r ? 0 : 99;
          cc->dnref();
          qq->dnref();
          rr->dnref();
        }
        return 0;
      }));
  exchange("GET /ctx HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(during, 0);
  outside = ZVHTTPServer__getThreadContext(nullptr, nullptr, nullptr);
  EXPECT_EQ(outside, BRERR_NOENT);
}

TEST_F(HttpServerTest, AccessLogLineWithoutTheQuery) {
  LogCapture logs;
  exchange("GET /echo?valtoken=secret HTTP/1.1\r\nHost: x\r\nUser-Agent: tester\r\nReferer: r\r\n\r\n");
  bool found = false;
  for (const LogLine& l : logs.lines()) {
    if (l.domain != "HTTP") continue;
    found = true;
    EXPECT_EQ(l.severity, 5u);
    EXPECT_TRUE(std::regex_match(l.text, std::regex("[0-9]+ \"127\\.0\\.0\\.1:[0-9]+\" GET \"/echo\\?\\.\\.\\.\" 200 0 "
                                                    "\"\" \"r\" \"tester\"\n")))
        << l.text;
    EXPECT_EQ(l.text.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

// --- finishing a request ---------------------------------------------------------------------------

// A body the handler left unread: a small one is read away and the
// connection kept; a large one is not read and the connection closes.
TEST_F(HttpServerTest, UnreadBodyIsDrainedOnlyWhenSmall) {
  FnHandler* ignore = new FnHandler(nullptr);
  add("/ignore", ignore);
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x') +
                     "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  std::string got = c.recv(2000, &closed, "0\r\n\r\n");
  EXPECT_NE(got.find("3\r\nabc"), std::string::npos) << "the request after the drained body: " << got;
  EXPECT_FALSE(closed);

  TestClient big = TestClient::tcp(port_);
  ASSERT_TRUE(big.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" + std::string(1000, 'x')));
  got = big.recv(2000, &closed);
  EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << got;
  EXPECT_TRUE(closed) << "40000 unread bytes are not read to keep the connection";
  EXPECT_EQ(ignore->calls.load(), 2);
}

TEST_F(HttpServerTest, StatusCodesAndTheirTexts) {
  struct Case {
    int code;
    const char* text;
    std::string line;
  } cases[] = {
      {100, nullptr, "HTTP/1.1 500 Internal Server Error\r\n"},
      {404, nullptr, "HTTP/1.1 404 Not Found\r\n"},
      {411, nullptr, "HTTP/1.1 411 Length Requrired\r\n"},
      {299, nullptr, "HTTP/1.1 299 Unknown\r\n"},
      {201, "Made", "HTTP/1.1 201 Made\r\n"},
  };
  int code = 0;
  const char* text = nullptr;
  brerror_t after = 0;
  add("/status", new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
        EXPECT_EQ(r->setResponseCode(code, text), BRERR_NONE);
        EXPECT_EQ(r->write("", 0), 0);
        after = r->setResponseCode(200, nullptr);
        return 0;
      }));
  for (const Case& c : cases) {
    code = c.code;
    text = c.text;
    LogCapture logs;
    std::string got = exchange("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.compare(0, c.line.size(), c.line), 0) << c.code << ": " << got;
    EXPECT_EQ(after, BRERR_INVAL) << "no change once the header went out";
    if (c.code == 100) {
      EXPECT_TRUE(logs.contains("Someone tried to set response code to 100 '' -- setting to 500!"));
    }
  }
}

TEST_F(HttpServerTest, HeadersCanBeWalkedAndDropped) {
  std::string names;
  std::string leftAfter;
  add("/walk", new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse*) {
        EXPECT_EQ(q->iterateHTTPHeaders(
            [](void* name, void*, void* ctx) {
              *static_cast<std::string*>(ctx) += std::string((const char*)name) + ";";
              return strcasecmp((const char*)name, "X-Drop") == 0 ? 1 : 0;
            },
            &names), BRERR_NONE);
        leftAfter = q->getHTTPHeader("x-drop") == nullptr ? "dropped" : "kept";
        return 0;
      }));
  exchange("GET /walk HTTP/1.0\r\nX-Keep: 1\r\nX-Drop: 2\r\nX-Keep: 3\r\n\r\n");
  EXPECT_TRUE(names == "X-Keep;X-Drop;" || names == "X-Drop;X-Keep;") << names;
  EXPECT_EQ(leftAfter, "dropped");
}

// A handler that answers later from a thread of its own: the pool thread is
// freed, and the connection comes back to the TCP connection server.
TEST_F(HttpServerTest, ReleasedThreadAnswersLaterAndTheConnectionGoesOn) {
  std::atomic<int> returned{1};
  add("/later", new FnHandler([&](IZVHTTPServerClient* c, IZVHTTPServerRequest*, IZVHTTPServerResponse*) {
        IZVHTTPServerClientExt* ext = nullptr;
        EXPECT_EQ(c->getifc(ZVTYPE_IID_IZVHTTPSERVERCLIENTEXT, (void**)&ext), BRERR_NONE);
        IZVHTTPServerRequestExt* q = nullptr;
        IZVHTTPServerResponseExt* r = nullptr;
        brerror_t err = ext->releaseHTTPThread(&q, &r);
        if (err != 0) {
          ext->dnref();
          return err;
        }
        std::thread([ext, q, r, &returned] {
          brthread__sleep(50);
          EXPECT_EQ(r->addResponseHeader("Content-Length", "5"), BRERR_NONE);
          EXPECT_EQ(r->write("later", 5), 5);
          q->dnref();
          r->dnref();
          returned = ext->returnHTTPThread();
          ext->dnref();
        }).detach();
        return (brerror_t)BRERR_HANDLED;
      }));
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.recv(3000, nullptr, "later");
  EXPECT_EQ(got.substr(got.size() - 5), "later") << got;
  ASSERT_TRUE(eventually([&] { return returned.load() == 0; }, 2000));
  ASSERT_TRUE(c.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.recv(2000, nullptr, "0\r\n\r\n").find("3\r\nabc"), std::string::npos)
      << "the returned connection serves the next request";
}

// --- a connection over a stream ------------------------------------------------------------------

TEST(HttpServerStream, RequestsInTheFirstBytesAreServedAtOnce) {
  IZVHTTPServer* http = nullptr;
  ASSERT_EQ(ZVHTTPServer__new(&http), 0);
  std::string path;
  FnHandler* h = new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) {
    path = std::string(q->getProtocol()) + " " + q->getRequestPath();
    EXPECT_EQ(r->addResponseHeader("Content-Length", "2"), BRERR_NONE);
    EXPECT_EQ(r->write("ok", 2), 2);
    return 0;
  });
  ASSERT_EQ(http->setDefaultHandler(h), BRERR_NONE);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  IZVStream* stream = nullptr;
  ASSERT_EQ(ZVStream__newForSocket(&stream, (unsigned long)pair[0], ZVSTREAM_READ | ZVSTREAM_WRITE), 0);
  std::string first = "GET /over HTTP/1.1\r\nHo";
  std::thread rest([&] { ::send(pair[1], "st: h\r\n\r\n", 9, 0); });
  IZVTCPServerClient* client = nullptr;
  EXPECT_EQ(http->createNewClient(&client, nullptr, (unsigned long)pair[0], stream, (unsigned char*)&first[0], 4096,
                                  (unsigned)first.size()),
            0);
  rest.join();
  EXPECT_EQ(path, "https /over");
  char buf[512];
  ssize_t n = recv(pair[1], buf, sizeof(buf), 0);
  std::string got(buf, n > 0 ? (size_t)n : 0);
  EXPECT_EQ(got.substr(got.size() - 4), "\r\nok") << got;
  if (client != nullptr) client->dnref();
  stream->dnref();
  close(pair[1]);
  ASSERT_EQ(http->setDefaultHandler(nullptr), BRERR_NONE);
  h->dnref();
  http->dnref();
}

// --- load ----------------------------------------------------------------------------------------------

namespace {
// Entries of a folder of this process under /proc ("fd", "task").
int count_entries(const char* what) {
  std::string out = run_command("ls /proc/" + std::to_string(getpid()) + "/" + what + " | wc -l");
  return atoi(out.c_str());
}
// Keeps its pool thread until *release is set, then answers "ok";
// *inHandler tells that it has the thread.
FnHandler* held_handler(std::atomic<bool>* inHandler, std::atomic<bool>* release) {
  return new FnHandler([inHandler, release](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
    *inHandler = true;
    while (!*release) brthread__sleep(1);
    EXPECT_EQ(r->addResponseHeader("Content-Length", "2"), BRERR_NONE);
    return write_all(r, "ok");
  });
}
}  // namespace

// A client that closes a connection and opens the next at once (wrk probes
// the server so before every run) gets the closed one's record, though the
// only pool thread is busy and cannot read that close; a live third is still
// refused.
TEST_F(HttpServerTest, ReconnectRightAfterACloseGetsTheClosedRecord) {
  start(2, 60000, 60000, 16 << 20, nullptr, 1);
  std::atomic<bool> inHandler{false}, release{false};
  add("/hold", held_handler(&inHandler, &release));
  TestClient busy = TestClient::tcp(port_);
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return inHandler.load(); }, 5000));
  TestClient probe = TestClient::tcp(port_);
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 2; }, 5000));
  probe.close();
  TestClient next = TestClient::tcp(port_);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Accepted in order: once the third is refused, the server has decided on
  // the second.
  TestClient third = TestClient::tcp(port_);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.closedWithin(5000)) << "two live connections fill both records";
  release = true;
  EXPECT_EQ(busy.recv(5000, nullptr, "ok").compare(0, 15, "HTTP/1.1 200 OK"), 0);
  bool closed = false;
  std::string got = next.recv(5000, &closed, "ok");
  EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << "refused while the closed one was counted: " << got;
  EXPECT_FALSE(closed);
  EXPECT_EQ(h_->server()->getNumOpenConnections(), 2);
}

// A request served for longer than the idle time-out is no idle time: the
// connection stays for the next request, and the time-out counts again
// from the answer.  The reactor's clock is the test's.
TEST_F(HttpServerTest, IdleTimeOutCountsOnlyIdleTime) {
  start(4, 1000, 60000, 16 << 20, &clock_);
  std::atomic<bool> inHandler{false}, release{false};
  add("/hold", held_handler(&inHandler, &release));
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return inHandler.load(); }, 5000));
  h_->advance(5000);  // five idle time-outs pass while the handler works
  release = true;
  bool closed = false;
  std::string first = c.recv(2000, &closed, "ok");
  EXPECT_EQ(first.compare(0, 15, "HTTP/1.1 200 OK"), 0) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  ASSERT_FALSE(closed);
  ASSERT_TRUE(c.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string second = c.recv(2000, &closed, "0\r\n\r\n");
  EXPECT_NE(second.find("3\r\nabc\r\n4\r\ndefg"), std::string::npos) << "the next request is served: " << second;
  // Idle from the worker's leaving on (a moment the test cannot see): the
  // time-out still closes an idle connection.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    h_->advance(1001);
    gone = c.closedWithin(20);
  }
  EXPECT_TRUE(gone);
}

// One pool thread, and a keep-alive client that sent 20000 requests at
// once, so its next one is always waiting: another connection's request is
// still served after a few turns of it, not after the busy client's last.
TEST_F(HttpServerTest, BusyKeepAliveClientLetsOthersTakeTurns) {
  start(4, 60000, 60000, 16 << 20, nullptr, 1);
  const std::string req = "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n", end = "0\r\n\r\n";
  const int total = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  TestClient c = TestClient::tcp(port_);
  std::thread sender([&] {
    std::string all;
    for (int i = 0; i < total; i++) all += req;
    c.send(all);
  });
  std::thread reader([&] {
    std::string pending;
    char buf[65536];
    while (!stop && done < total) {
      pollfd p = {c.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c.fd(), buf, sizeof(buf), 0);
      if (n <= 0) return;
      pending.append(buf, (size_t)n);
      size_t at;
      while ((at = pending.find(end)) != std::string::npos) {
        pending.erase(0, at + end.size());
        done++;
      }
    }
  });
  ASSERT_TRUE(eventually([&] { return done > 100; }, 10000));
  const int atSend = done;
  TestClient other = TestClient::tcp(port_);
  ASSERT_TRUE(other.send(req));
  std::string got = other.recv(60000, nullptr, end);
  const int meanwhile = done - atSend;
  stop = true;
  shutdown(c.fd(), SHUT_RDWR);  // frees the thread from the unread answers
  sender.join();
  reader.join();
  EXPECT_NE(got.find("3\r\nabc"), std::string::npos) << got;
  EXPECT_LT(meanwhile, 5000) << "busy requests served while the other one waited";
}

namespace {

const std::string kGetChunked = "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n";

// One request on a new connection from the loopback address from, tried
// again while the server refuses it (a record's thread may still be leaving
// it for a moment).  Returns the connection once it was answered, or a
// closed one.
TestClient answered_connection(uint16_t port, const char* from = nullptr) {
  for (int i = 0; i < 100; i++) {
    TestClient c = TestClient::tcp(port, from);
    if (c.send(kGetChunked) && c.recv(3000, nullptr, "0\r\n\r\n").find("abc") != std::string::npos) return c;
    brthread__sleep(20);
  }
  return TestClient();
}

// How many of the clients the server has closed (read whatever is pending first).
int closed_count(std::vector<TestClient>& clients, int waitMs) {
  int n = 0;
  for (TestClient& c : clients) n += c.closedWithin(waitMs) ? 1 : 0;
  return n;
}

}  // namespace

// With every record held by connections that hold no whole request head, a
// new connection takes one at once.  The reactor's clock stands still: the
// rules that free a record after a time (quiet for 10 s, a request a second
// old) cannot be what frees it.
TEST_F(HttpServerTest, ConnectionsWithoutAWholeHeadGiveWayAtOnce) {
  struct Case {
    const char* what;
    std::string opening;
  } cases[] = {
      {"silent", ""},
      {"head begun", "GET /chunked HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n"},
      {"idle after an answer", kGetChunked},
  };
  for (const Case& c : cases) {
    start(4, 60000, 60000, 16 << 20, &clock_);
    std::vector<TestClient> held;
    for (int i = 0; i < 4; i++) {
      held.push_back(TestClient::tcp(port_));
      ASSERT_TRUE(held.back().send(c.opening)) << c.what;
      if (c.opening == kGetChunked) {
        ASSERT_NE(held.back().recv(3000, nullptr, "0\r\n\r\n").find("abc"), std::string::npos);
      }
    }
    ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 4; }, 3000));
    EXPECT_TRUE(answered_connection(port_).ok()) << c.what;
    EXPECT_EQ(closed_count(held, 100), 1) << c.what << ": one gave its record";
  }
}

// The connection longest without a complete request gives way first: the
// one whose head is unfinished, not the one just answered.
TEST_F(HttpServerTest, LongestWithoutARequestGivesWayFirst) {
  start(2, 60000, 60000, 16 << 20, &clock_);
  TestClient quiet = TestClient::tcp(port_);
  TestClient active = TestClient::tcp(port_);
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 2; }, 3000));
  h_->advance(100);
  ASSERT_TRUE(quiet.send("GET /chunked HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n"));
  ASSERT_TRUE(active.send(kGetChunked));
  EXPECT_NE(active.recv(3000, nullptr, "0\r\n\r\n").find("abc"), std::string::npos);
  EXPECT_TRUE(answered_connection(port_).ok());
  EXPECT_TRUE(quiet.closedWithin(3000));
  ASSERT_TRUE(active.send(kGetChunked));
  EXPECT_NE(active.recv(3000, nullptr, "0\r\n\r\n").find("abc"), std::string::npos) << "the active one stays";
}

// An honest client whose head comes in 59 pieces over 58 s of the
// reactor's clock is served while nobody waits for its record.
TEST_F(HttpServerTest, HeadInFiftyNinePiecesIsServedWhenNobodyWaits) {
  start(4, 60000, 60000, 16 << 20, &clock_);
  std::string head = "GET /chunked HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  head += std::string(59 * 2 - head.size() - 4, 'p') + "\r\n\r\n";
  std::vector<TestClient> others(3);
  for (TestClient& o : others) o = TestClient::tcp(port_);  // the other records, silent
  TestClient c = TestClient::tcp(port_);
  for (size_t at = 0; at < head.size(); at += 2) {
    if (at > 0) h_->advance(1000);
    ASSERT_TRUE(c.send(head.substr(at, 2))) << at;
  }
  EXPECT_NE(c.recv(5000, nullptr, "0\r\n\r\n").find("abc"), std::string::npos);
  EXPECT_EQ(closed_count(others, 100), 0);
}

// One peer may hold every record while nobody else asks.  When another
// peer comes, the peer holding most gives way first, even though a third
// peer's connection has waited longer.  (All silent: no thread ever
// serves them, so each is free to give way.)
TEST_F(HttpServerTest, PeerHoldingMostRecordsGivesWayFirst) {
  start(4, 60000, 60000, 16 << 20, &clock_);
  TestClient third = TestClient::tcp(port_, "127.0.0.3");
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 1; }, 3000));
  h_->advance(100);
  std::vector<TestClient> most;
  for (int i = 0; i < 3; i++) most.push_back(TestClient::tcp(port_));
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 4; }, 3000));
  EXPECT_TRUE(answered_connection(port_, "127.0.0.2").ok());
  EXPECT_EQ(closed_count(most, 100), 1);
  ASSERT_TRUE(third.send(kGetChunked));
  EXPECT_NE(third.recv(3000, nullptr, "0\r\n\r\n").find("abc"), std::string::npos) << "the third peer's stays";
}

// Local peers all run as the server's user: they are told apart by the
// process that connected.  A child process holds three records, this one
// the oldest; curl, a third process, takes one of the child's.
TEST_F(HttpServerTest, LocalPeersAreToldApartByProcess) {
  start(4, 60000, 60000, 16 << 20, &clock_);
  const std::string name = "kestrune_httppeers." + std::to_string(getpid());
  const std::string path = "/tmp/" + name;
  unlink(path.c_str());
  ASSERT_EQ(h_->listenLocal(name), 0);
  TestClient own = TestClient::local(path);
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 1; }, 3000));
  h_->advance(100);
  // Holds three connections until its input ends.
  FILE* holder = popen(("python3 -c 'import socket, sys\n"
                        "ss = [socket.socket(socket.AF_UNIX) for _ in range(3)]\n"
                        "for s in ss: s.connect(sys.argv[1])\n"
                        "sys.stdin.read()' " +
                        path)
                           .c_str(),
                       "w");
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 4; }, 10000));
  EXPECT_EQ(run_command("curl -sS --max-time 10 --unix-socket " + path + " http://x/chunked 2>&1"), "abcdefg");
  ASSERT_TRUE(own.send(kGetChunked));
  EXPECT_NE(own.recv(3000, nullptr, "0\r\n\r\n").find("abc"), std::string::npos) << "this process's stays";
  EXPECT_EQ(pclose(holder), 0);
  unlink(path.c_str());
}

// Every record busy, three of them one peer's: a new peer is refused, and
// one of the three closes after its answer, so the new peer's next try is
// served; the fourth peer's connection stays.
TEST_F(HttpServerTest, PeerOverHalfClosesAfterItsAnswerWhenAnotherWaits) {
  start(4, 60000, 60000, 16 << 20, &clock_);
  std::atomic<bool> release{false};
  FnHandler* hold = new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
    while (!release) brthread__sleep(2);
    EXPECT_EQ(r->addResponseHeader("Content-Length", "4"), BRERR_NONE);
    return write_all(r, "held");
  });
  add("/hold", hold);
  const char* from[] = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.3"};
  std::vector<TestClient> busy;
  for (const char* f : from) {
    busy.push_back(TestClient::tcp(port_, f));
    ASSERT_TRUE(busy.back().send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return hold->calls == 4; }, 5000));
  TestClient refused = TestClient::tcp(port_, "127.0.0.2");
  EXPECT_TRUE(refused.closedWithin(3000));
  release = true;
  for (TestClient& b : busy) EXPECT_NE(b.recv(3000, nullptr, "held").find("held"), std::string::npos);
  std::vector<TestClient> fourth;
  fourth.push_back(std::move(busy.back()));
  busy.pop_back();
  EXPECT_EQ(closed_count(busy, 200), 1) << "one of the three gave its record back";
  EXPECT_EQ(closed_count(fourth, 100), 0);
  EXPECT_TRUE(answered_connection(port_, "127.0.0.2").ok());
}

// wrk keeps four connections busy for 20 s: every request answered, and no
// descriptor or thread left behind.
TEST_F(HttpServerTest, FourConnectionsUnderLoadStayClean) {
  FnHandler* ok = new FnHandler([](IZVHTTPServerClient*, IZVHTTPServerRequest*, IZVHTTPServerResponse* r) {
    EXPECT_EQ(r->addResponseHeader("Content-Length", "2"), BRERR_NONE);
    EXPECT_EQ(r->write("ok", 2), 2);
    return 0;
  });
  add("/ok", ok);
  // Warm up: every pool thread and record in use once.
  run_command("wrk -t1 -c4 -d1s " + url("/ok"));
  // The server holds only four connections and refuses a fifth: the run
  // below starts once it has let the warm-up's go.
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 0; }, 3000));
  // A connection's slot is free before its socket is closed (the reactor
  // closes it on its next pass): count once the count holds still.
  int fds = count_entries("fd");
  for (int i = 0; i < 30; i++) {
    brthread__sleep(100);
    const int now = count_entries("fd");
    if (now == fds) break;
    fds = now;
  }
  int threads = count_entries("task");
  std::string out = run_command("wrk -t2 -c4 -d20s " + url("/ok") + " 2>&1");
  EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
  EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9]+) requests in"))) << out;
  EXPECT_GT(std::stoll(m[1].str()), 1000) << out;
  EXPECT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 0; }, 3000));
  EXPECT_TRUE(eventually([&] { return count_entries("fd") == fds; }, 3000)) << count_entries("fd") << " " << fds;
  EXPECT_EQ(count_entries("task"), threads);
}

// --- what a handler can learn of its connection -----------------------------------------------------

TEST_F(HttpServerTest, ConnectionFactsForAHandler) {
  std::string hostWith, hostWithout, addr;
  int lan = -1, lanNoLoopback = -1, died = -1;
  unsigned flags = 0;
  int readMs = 0, writeMs = 0;
  add("/facts", new FnHandler([&](IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse*) {
        char buf[128];
        ZVHTTPServer__getHostURL(c, q, buf, sizeof(buf));
        (q->getHTTPHeader("Host") != nullptr ? hostWith : hostWithout) = buf;
        brsockaddr_s a;
        unsigned l = sizeof(a);
        if (ZVHTTPServer__getClientAddr(c, q, &a, &l) == 0 && brsocket_ntoa(&a, l, buf, sizeof(buf)) > 0) addr = buf;
        lan = ZVHTTPServer__isClientLAN(c, 0, 0);
        lanNoLoopback = ZVHTTPServer__isClientLAN(c, 1, BRNETIF_LOOPBACK);
        IZVHTTPServerClientExt* ext = nullptr;
        EXPECT_EQ(c->getifc(ZVTYPE_IID_IZVHTTPSERVERCLIENTEXT, (void**)&ext), BRERR_NONE);
        died = ext->hasConnectionDied();
        ext->dnref();
        flags = c->setFlags(ZVHTTPSERVER_FLAG_NOACCESSLOG | 0x8, ZVHTTPSERVER_FLAG_NOACCESSLOG);
        EXPECT_EQ(c->setTimeouts(1234, -1), BRERR_NONE);
        EXPECT_EQ(c->getTimeouts(&readMs, &writeMs), BRERR_NONE);
        return 0;
      }));
  LogCapture logs;
  TestClient cl = TestClient::tcp(port_);
  ASSERT_TRUE(cl.send("GET /facts HTTP/1.1\r\nHost: example.org:8\r\nConnection: close\r\n\r\n"));
  cl.recv(2000, nullptr, "\r\n\r\n");
  TestClient without = TestClient::tcp(port_);
  ASSERT_TRUE(without.send("GET /facts HTTP/1.0\r\n\r\n"));
  without.recv(2000, nullptr, "\r\n\r\n");
  cl.recv(2000, nullptr, "\r\n\r\n");
  EXPECT_EQ(hostWith, "http://example.org:8/");
  EXPECT_EQ(hostWithout, "http://127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_EQ(lan, 1) << "both ends on the loopback's subnet";
  EXPECT_EQ(lanNoLoopback, 0) << "the loopback left out";
  EXPECT_EQ(died, 0);
  EXPECT_EQ(flags, ZVHTTPSERVER_FLAG_NOACCESSLOG) << "only the masked bit";
  EXPECT_EQ(readMs, 1234);
  EXPECT_EQ(writeMs, -1);
  int accessLines = 0;
  for (const LogLine& l : logs.lines()) accessLines += l.domain == "HTTP" ? 1 : 0;
  EXPECT_EQ(accessLines, 0) << "the flag, set before either header went out, silences both lines";
}

TEST_F(HttpServerTest, HandlerTakesTheSocketForGood) {
  add("/takeover", new FnHandler([](IZVHTTPServerClient* c, IZVHTTPServerRequest*, IZVHTTPServerResponse*) {
        IZVHTTPServerClientExt* ext = nullptr;
        EXPECT_EQ(c->getifc(ZVTYPE_IID_IZVHTTPSERVERCLIENTEXT, (void**)&ext), BRERR_NONE);
        IZVTCPServerExt* tcp = nullptr;
        unsigned long s = 0;
        brerror_t err = ext->releaseHTTPSocket(&tcp, &s);
        ext->dnref();
        if (err != 0) return err;
        tcp->dnref();
        ::send((int)s, "raw bytes", 9, MSG_NOSIGNAL);
        ::close((int)s);
        return (brerror_t)BRERR_HANDLED;
      }));
  bool closed = false;
  EXPECT_EQ(exchange("GET /takeover HTTP/1.1\r\nHost: x\r\n\r\n", &closed, 2000), "raw bytes")
      << "no HTTP answer of the server's";
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 0; }, 2000));
}

TEST(HttpServerPrepared, ResponseOnASocketOfNoServer) {
  IZVHTTPServer* http = nullptr;
  ASSERT_EQ(ZVHTTPServer__new(&http), 0);
  IZVHTTPServerExt* ext = nullptr;
  ASSERT_EQ(http->getifc(ZVTYPE_IID_IZVHTTPSERVER_B, (void**)&ext), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  IZVHTTPServerClientExt* client = nullptr;
  IZVHTTPServerResponseExt* resp = nullptr;
  ASSERT_EQ(ext->prepareClientResponse((unsigned long)pair[0], &client, &resp), 0);
  ASSERT_EQ(resp->setResponseCode(503, nullptr), BRERR_NONE);
  ASSERT_EQ(resp->addResponseHeader("Content-Length", "4"), BRERR_NONE);
  EXPECT_EQ(resp->write("busy", 4), 4);
  EXPECT_EQ(resp->finalize(), 0);
  char buf[512];
  ssize_t n = recv(pair[1], buf, sizeof(buf), 0);
  std::string got(buf, n > 0 ? (size_t)n : 0);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - 8), "\r\n\r\nbusy");
  EXPECT_EQ(client->releaseHTTPThread(nullptr, nullptr), BRERR_UNSUPPORTED) << "no TCP connection server";
  resp->dnref();
  client->dnref();
  ext->dnref();
  http->dnref();
  close(pair[0]);
  close(pair[1]);
}

// A body read straight from the socket and an answer written straight to it,
// through the side interface that hands the socket to a copy.
TEST_F(HttpServerTest, SocketHandOffForBodyAndAnswer) {
  int64_t reqMax = -1, respMax = 100;
  brerror_t chunkedRefused = 0;
  add("/direct", new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) {
        char first[2];
        if (q->read(first, 2) != 2) return (brerror_t)BRERR_IO;  // some bytes come out of the fragment first
        IZVSocketStream* in = nullptr;
        if (q->getifc(ZVTYPE_IID_IZVSOCKETSTREAM, (void**)&in) != 0) return (brerror_t)BRERR_NOENT;
        brerror_t s = in->getSocket(&reqMax);
        std::string body(first, 2);
        char buf[64];
        while ((int64_t)body.size() < 10) {
          pollfd p = {(int)s, POLLIN, 0};  // the connection's socket does not block
          if (poll(&p, 1, 2000) <= 0) break;
          ssize_t n = recv(s, buf, sizeof(buf), 0);
          if (n <= 0) break;
          body.append(buf, (size_t)n);
        }
        EXPECT_EQ(in->returnSocket((unsigned long)s, (int64_t)body.size() - 2), BRERR_NONE);
        in->dnref();
        EXPECT_EQ(q->seek(0, ZVSTREAM_SEEK_CUR), 10);
        EXPECT_EQ(r->addResponseHeader("Content-Length", std::to_string(body.size()).c_str()), BRERR_NONE);
        IZVSocketStream* out = nullptr;
        if (r->getifc(ZVTYPE_IID_IZVSOCKETSTREAM, (void**)&out) != 0) return (brerror_t)BRERR_NOENT;
        brerror_t o = out->getSocket(&respMax);
        ::send(o, body.data(), body.size(), MSG_NOSIGNAL);
        EXPECT_EQ(out->returnSocket((unsigned long)o, (int64_t)body.size()), BRERR_NONE);
        out->dnref();
        return (brerror_t)(r->write("x", 1) == BRERR_RANGE ? 0 : BRERR_FAULT);
      }));
  add("/inchunks", new FnHandler([&](IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse*) {
        IZVSocketStream* in = nullptr;
        EXPECT_EQ(q->getifc(ZVTYPE_IID_IZVSOCKETSTREAM, (void**)&in), BRERR_NONE);
        int64_t m = -1;
        chunkedRefused = in->getSocket(&m);
        in->dnref();
        brssize_t last = 0;
        read_body(q, &last);
        return (brerror_t)0;
      }));
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("POST /direct HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01"));
  brthread__sleep(50);
  ASSERT_TRUE(c.send("23456789"));
  std::string got = c.recv(2000, nullptr, "0123456789");
  EXPECT_EQ(got.substr(got.size() - 14), "\r\n\r\n0123456789") << got;
  EXPECT_EQ(reqMax, 8) << "cut to the unread body";
  EXPECT_EQ(respMax, 10) << "cut to the unwritten answer";
  ASSERT_TRUE(c.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.recv(2000, nullptr, "0\r\n\r\n").find("3\r\nabc"), std::string::npos) << "the connection goes on";
  exchange("POST /inchunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(chunkedRefused, -1) << "a chunked body is not handed over";
}
