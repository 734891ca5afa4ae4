/*
 * Runs an HTTP/1.x client library against real and scripted servers on the loopback address, with
 * Python and curl as independent judges of dates and bodies. A blocking test connects, makes a
 * request, receives the header, which also sends whatever is still unsent, reads the body until
 * zero or an error, then destroys the request and last the connection. Destroying the request
 * settles whether the connection is kept, so checks on reuse come after it. Event-driven tests
 * share AsyncRun, which turns callbacks into an ordered list of event names. Variables a peer's
 * handler writes are declared before the peer, so they outlive it.
 */
#include "brhttp.h"
#include "brevent.h"
#include "brthread.h"
#include "brthreadpool.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmdoracle.h"
#include "logcapture.h"
#include "loopbackpeer.h"
#include "nginxpeer.h"
#include "pyoracle.h"
#include "tcpharness.h"

namespace {

// ---- Helpers for HTTP texts -------------------------------------------------

TEST(BRHTTPHelpers, ParseUrlTable) {
  // The port column shows the three cases: a number in the URL wins, a URL with no colon takes the
  // scheme's default (80 or 443), and a colon with no digits after it gives 0. The first slash
  // ends the host part, so the @ in /a@b stays in the path and gives no user text.
  const struct {
    const char* url;
    unsigned port;
    const char* scheme;
    const char* host;
    const char* path;
    const char* userinfo;
  } cases[] = {
      {"https://u:p@srv:8443/a?b=1", 8443, "https", "srv", "/a?b=1", "u:p"},
      {"http://srv", 80, "http", "srv", "/", ""},
      {"https://srv/x", 443, "https", "srv", "/x", ""},
      {"http://srv:/x", 0, "http", "srv", "/x", ""},
      {"http://srv:abc/x", 0, "http", "srv", "/x", ""},
      {"http://srv/a@b", 80, "http", "srv", "/a@b", ""},
      {"ftp://h:21", 21, "ftp", "h", "/", ""},
      {"http://u@h", 80, "http", "h", "/", "u"},
  };
  for (const auto& c : cases) {
    // No row expects port 1, so a call that succeeds without writing the port fails the comparison
    // below.
    uint16_t port = 1;
    char scheme[16], host[64], path[64], user[64];
    ASSERT_EQ(BRHTTP__parseUrl(c.url, &port, scheme, sizeof(scheme), host, sizeof(host), path,
                               sizeof(path), user),
              0)
        << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_STREQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
    EXPECT_STREQ(user, c.userinfo) << c.url;
  }
}

TEST(BRHTTPHelpers, ParseUrlCutsAndRefuses) {
  uint16_t port = 1;
  char scheme[4] = "zzz", host[4] = "zzz", path[4] = "zzz";
  // A text without a scheme is refused, yet the outputs have been reset by then: the port reads 80
  // and the host is empty instead of the old zzz.
  EXPECT_EQ(BRHTTP__parseUrl("srv/x", &port, scheme, 4, host, 4, path, 4, NULL), BRERR_INVAL);
  EXPECT_EQ(port, 80);
  EXPECT_STREQ(host, "");
  // Each size counts the terminator, so 4 bytes keep three characters: https becomes htt, longhost
  // becomes lon and /longpath becomes /lo. Cutting is no error, and a caller who needs the full
  // text must bring enough room.
  ASSERT_EQ(BRHTTP__parseUrl("https://longhost/longpath", &port, scheme, 4, host, 4, path, 4, NULL),
            0);
  EXPECT_STREQ(scheme, "htt");
  EXPECT_STREQ(host, "lon");
  EXPECT_STREQ(path, "/lo");
  // Every output may be left out with NULL and size 0, which makes the call a plain check of the
  // URL.
  EXPECT_EQ(BRHTTP__parseUrl("http://h:99", NULL, NULL, 0, NULL, 0, NULL, 0, NULL), 0);
}

TEST(BRHTTPHelpers, RangeHeader) {
  // The largest 64-bit value marks a bound the header did not give, as in bytes=100- with its open
  // end. When nothing is parsed both bounds get it.
  const uint64_t unknown = UINT64_MAX;
  const struct {
    const char* value;
    int result;
    uint64_t first, last;
  } cases[] = {
      {"bytes=100-", 1, 100, unknown},  {"Bytes=0-499", 1, 0, 499},
      {"BYTES=5-9,20-30", 1, 5, 9},     {"items=0-1", 0, unknown, unknown},
      {NULL, 0, unknown, unknown},      {"bytes=7", 1, 7, unknown},
  };
  for (const auto& c : cases) {
    // The slots start as 1 and 2, so the rows with result 0 prove that both are overwritten with
    // the unknown mark. In the row with two ranges the result is still 1, and the slots hold the
    // first range, 5 and 9.
    uint64_t range[2] = {1, 2};
    EXPECT_EQ(BRHTTP__parseHTTPRangeHeader(c.value, range, 2), c.result) << (c.value ? c.value : "NULL");
    EXPECT_EQ(range[0], c.first);
    EXPECT_EQ(range[1], c.last);
  }
}

// Without a slot to fill the call fails by name and leaves the caller's
// outputs as they were.
TEST(BRHTTPHelpers, RangeHeaderWithoutSlotsWritesNothing) {
  // The count is judged before the text: even NULL and a foreign unit, which give 0 when there is
  // room, give BRERR_NOSPACE here. Zero, a negative count and the smallest int are handled alike.
  const struct {
    const char* value;
    int count;
  } cases[] = {{"bytes=1-2", 0}, {"bytes=1-2", -1}, {NULL, 0}, {"items=0-1", INT_MIN}};
  for (const auto& c : cases) {
    uint64_t range[2] = {1, 2};
    EXPECT_EQ(BRHTTP__parseHTTPRangeHeader(c.value, range, c.count), BRERR_NOSPACE) << c.count;
    EXPECT_EQ(range[0], 1u);
    EXPECT_EQ(range[1], 2u);
  }
  // A missing array is reported as BRERR_INVAL even when the count is 0 as well, so the pointer
  // check comes ahead of the count check.
  EXPECT_EQ(BRHTTP__parseHTTPRangeHeader("bytes=1-2", NULL, 1), BRERR_INVAL);
  EXPECT_EQ(BRHTTP__parseHTTPRangeHeader("bytes=1-2", NULL, 0), BRERR_INVAL);
}

TEST(BRHTTPHelpers, HttpDateEpochAndSpace) {
  char buf[64];
  // The date text has a fixed length of 29 characters and the result leaves out the terminator, so
  // the smallest buffer that works is 30 bytes.
  EXPECT_EQ(BRHTTP__makeHTTPDate(0, buf, sizeof(buf)), 29);
  EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
  char small[10];
  EXPECT_EQ(BRHTTP__makeHTTPDate(0, small, sizeof(small)), BRERR_NOSPACE);
  EXPECT_EQ(BRHTTP__makeHTTPDate(0, buf, 29), BRERR_NOSPACE);  // no room for the terminator
  // The input is in milliseconds and is cut to whole seconds, not rounded: 1999 gives second 1,
  // not 2.
  EXPECT_EQ(BRHTTP__makeHTTPDate(1999, buf, sizeof(buf)), 29);
  EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(BRHTTP__getHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  // Each text breaks one part of the form: nothing at all, no zone, no comma after the weekday, an
  // unknown month, day 32, hour 24, an unknown weekday. NULL must be refused in the same way and
  // not read.
  const char* bad[] = {"", "Thu, 01 Jan 1970 00:00:00", "Thu 01 Jan 1970 00:00:00 GMT",
                       "Thu, 01 Foo 1970 00:00:00 GMT", "Thu, 32 Jan 1970 00:00:00 GMT",
                       "Thu, 01 Jan 1970 24:00:00 GMT", "Xyz, 01 Jan 1970 00:00:00 GMT", NULL};
  for (const char* text : bad) EXPECT_EQ(BRHTTP__getHTTPDate(text), BRERR_INVAL) << (text ? text : "NULL");
}

// Python's email.utils is the oracle for both directions, with the process in
// a far-off time zone and a non-English locale where one is installed.
TEST(BRHTTPHelpers, HttpDatesMatchPythonInAnyZone) {
  const char* oldTz = getenv("TZ");
  // The value is copied because a later setenv may overwrite or free the text getenv pointed to.
  // After this line oldTz serves only to tell whether the variable was set.
  std::string savedTz = oldTz ? oldTz : "";
  // The zone lies 14 hours ahead of UTC, so any use of local time would shift the hour and often
  // the day. The C library takes up the new value with tzset.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  // If the locale is not installed, setlocale returns NULL and changes nothing, and the test goes
  // on with English names. Where it is installed, a date made with strftime's weekday and month
  // names would come out in German.
  setlocale(LC_TIME, "de_DE.UTF-8");
  std::mt19937_64 rng(11);
  // The fixed values are edges of the calendar: the epoch, 29 February 2000, the last second of
  // 2099, an ordinary date, and the last second of the epoch's first day. The generator has a
  // fixed seed, so the 40 drawn ones are the same on every run.
  std::vector<int64_t> seconds = {0, 951782400, 4102444799, 1700000000, 86399};
  for (int i = 0; i < 40; i++) seconds.push_back((int64_t)(rng() % 4102444800ULL));
  std::string script = "import email.utils\nfor s in [";
  for (int64_t s : seconds) script += std::to_string(s) + ",";
  // The blanks inside a date are replaced by underscores so that it comes back as one column of
  // the row. They are turned back into blanks before the comparison.
  script += "]:\n  print(email.utils.formatdate(s, usegmt=True).replace(' ', '_'))\n";
  std::vector<std::vector<std::string>> rows = python_rows(script);
  ASSERT_EQ(rows.size(), seconds.size());
  for (size_t i = 0; i < seconds.size(); i++) {
    std::string expected = rows[i][0];
    for (char& ch : expected)
      if (ch == '_') ch = ' ';
    char buf[64];
    // The 999 extra milliseconds must vanish in the text. Parsing the text then gives the start of
    // that second, so one value checks the cut in one direction and the exact result in the other.
    ASSERT_EQ(BRHTTP__makeHTTPDate(seconds[i] * 1000 + 999, buf, sizeof(buf)), (int)expected.size());
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(BRHTTP__getHTTPDate(expected.c_str()), seconds[i] * 1000) << expected;
  }
  // C is the locale a program starts in. Zone and locale belong to the whole process, so both are
  // put back for the tests that run after this one.
  setlocale(LC_TIME, "C");
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}


// ---- Test helpers -------------------------------------------------------------

const unsigned kSecond = 1000;

// The fatal assertion macros work only in functions that return void, so a failed connect is
// recorded and the caller still gets c back. The connect time-out is fixed at five seconds, and
// tests that need a quick read time-out pass their own.
BRHTTPConnection_s* connectTo(int port, unsigned rtimeout = 5 * kSecond, unsigned wtimeout = 5 * kSecond) {
  BRHTTPConnection_s* c = nullptr;
  EXPECT_EQ(BRHTTPConnection__new(&c, "http", "127.0.0.1", port, 0, 5 * kSecond, rtimeout, wtimeout), 0);
  return c;
}

// Reads the whole body; *rc gets the last result (0 at a clean end).
std::string readBody(BRHTTPRequest_s* r, int* rc, unsigned chunk = 1000) {
  std::string body;
  std::vector<char> buf(chunk);
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop goes on until it gets zero or a
    // negative code. A small chunk makes the client split a body over several calls: with 3, hello
    // takes at least two reads.
    int n = BRHTTPRequest__receiveResponseBody(r, buf.data(), chunk);
    // Bytes taken before an error are still returned along with the code. The malformed replies
    // rely on this to check what was delivered ahead of the failure.
    if (n <= 0) {
      *rc = n;
      return body;
    }
    body.append(buf.data(), (size_t)n);
  }
}

// The status holds either the HTTP status or the negative error of the header read. With an error
// no body is read, so bodyRc stays 0 and says nothing; check the status first.
struct Fetched {
  int status = 0;
  int bodyRc = 0;
  std::string body;
  brhttp_state_e state = BRHTTP_STATE_INVALID;
};

// One exchange on c: the request, its header, its whole body.
Fetched fetch(BRHTTPConnection_s* c, const char* method, const char* path,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Fetched f;
  BRHTTPRequest_s* r = nullptr;
  EXPECT_EQ(BRHTTPConnection__newRequest(c, &r, method, path, NULL), 0);
  for (const auto& h : headers) EXPECT_EQ(BRHTTPRequest__addRequestHeader(r, h.first.c_str(), h.second.c_str()), BRERR_NONE);
  // No separate send is needed: receiving the header first puts out the request with the headers
  // added so far. Extra headers therefore have to be added before this line.
  f.status = BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0);
  if (f.status > 0) f.body = readBody(r, &f.bodyRc);
  // The state has to be taken before the destroy, which gives up the caller's reference to the
  // request.
  f.state = BRHTTPRequest__getState(r);
  BRHTTPRequest__destroy(r);
  return f;
}

// Answers every request on a connection with reply; closes after one when
// closeAfter.
LoopbackPeer::Handler answerWith(const std::string& reply, bool closeAfter = false) {
  // The reply is captured by value because the handler runs later on the peer's side, when the
  // text passed in may be gone.
  return [reply, closeAfter](int fd, int) {
    for (;;) {
      std::string req = LoopbackPeer::readHeader(fd);
      // A text without the blank line means that the client closed or went silent between
      // requests. Returning here ends the handler instead of answering a request that never came.
      if (req.find("\r\n\r\n") == std::string::npos) return;
      LoopbackPeer::sendAll(fd, reply);
      if (closeAfter) return;
    }
  };
}

// A strict reader of a chunked body: every size line is hex digits and CR
// LF, every chunk's data is followed by CR LF, and the last chunk by the
// empty line.  Returns false on any deviation.
bool decodeChunked(const std::string& wire, std::string* body) {
  // Take the wire text 3 CRLF abc CRLF 0 CRLF CRLF. The size line ends at offset 1, the data
  // starts at 3 and its CRLF is at 6, so p moves to 8. The next size is 0, p becomes 11, and
  // exactly one CRLF must be left there.
  size_t p = 0;
  for (;;) {
    size_t eol = wire.find("\r\n", p);
    // A size line must have at least one digit: with no line end ahead, or with one right at p,
    // there is no size to read.
    if (eol == std::string::npos || eol == p) return false;
    size_t size = 0;
    for (size_t i = p; i < eol; i++) {
      // Only lower-case hex digits count. Upper-case digits, blanks and chunk extensions give -1
      // and fail, so the helper also pins down how the client writes its sizes.
      int v = isdigit((unsigned char)wire[i]) ? wire[i] - '0'
              : (wire[i] >= 'a' && wire[i] <= 'f') ? wire[i] - 'a' + 10 : -1;
      if (v < 0) return false;
      size = size * 16 + (size_t)v;
    }
    p = eol + 2;
    // The rest of the text must be the closing CRLF and nothing else, so a trailer or stray bytes
    // after the last chunk fail the check.
    if (size == 0) return wire.compare(p, std::string::npos, "\r\n") == 0;
    // The length is tested first because compare throws when its start lies past the end of the
    // string. The order of the two conditions matters.
    if (p + size + 2 > wire.size() || wire.compare(p + size, 2, "\r\n") != 0) return false;
    body->append(wire, p, size);
    p += size + 2;
  }
}

// The same length and seed give the same bytes everywhere, as the standard fixes the output of
// mt19937. The bytes take any value, zero and line ends among them, so code that treats a body as
// text is caught.
std::string patternBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& ch : s) ch = (char)(rng() & 0xff);
  return s;
}

// ---- Transports -----------------------------------------------------------------

// A transport that connects nowhere: it records what it was asked.
struct FakeTransport {
  // This has to stay the first member: the library passes back a pointer to ops, and the functions
  // below cast it to the record that contains it.
  BRHTTPLowConn_s ops;
  BRHTTPConnection_s* conn;
  // Borrowed from the test, as conn is: the string has to outlive the transport, which writes it
  // on connect and does not free it.
  std::string* hostport;
};

int fakeDestroy(BRHTTPLowConn_s* t) {
  // The record comes from new, in the factory or in the test, so this function is its one matching
  // delete.
  delete (FakeTransport*)t;
  return 0;
}
brerror_t fakeConnect(BRHTTPLowConn_s* t, const char* hostport) {
  FakeTransport* f = (FakeTransport*)t;
  *f->hostport = hostport;
  // A real descriptor is needed, as the connection counts as connected only with a socket number
  // of 0 or more. The null device provides one without any network.
  f->conn->sock = open("/dev/null", O_RDWR | O_CLOEXEC);
  return 0;
}
int fakeClose(BRHTTPLowConn_s* t, brhttp_async_event_e) {
  FakeTransport* f = (FakeTransport*)t;
  // The number is set to -1 after the close, so a second close finds nothing to do and cannot hit
  // a descriptor that was opened meanwhile under the same number.
  if (f->conn->sock >= 0) close(f->conn->sock);
  f->conn->sock = -1;
  return 0;
}
int fakeRecv(BRHTTPLowConn_s*, void*, int) { return 0; }
// Claims to have taken every byte, so a sender sees neither a short write nor an error.
int fakeSend(BRHTTPLowConn_s*, const void*, int len) { return len; }
int fakeWritev(BRHTTPLowConn_s*, const brvector_s*, int) { return 0; }

// The factory's callbacks carry no pointer to the test, so the last host text goes through this
// global. Each connect made through the factory overwrites it, and a check has to follow its own
// connection.
std::string g_fakeHostport;
// Plain http is not claimed, so http connections stay with the built-in transport while the
// factory is registered. The made-up scheme fake gives a connection through the factory without
// the secure flag.
int fakeSupports(BRHTTPLowConnFactory_s*, BRHTTPConnection_s* c) {
  return strcmp(c->scheme, "https") == 0 || strcmp(c->scheme, "fake") == 0;
}
brerror_t fakeCreate(BRHTTPLowConnFactory_s*, BRHTTPConnection_s* c, BRHTTPLowConn_s** out) {
  // The functions are given by position and must keep the order of the fields in BRHTTPLowConn_s.
  // Ownership passes to the connection with the out pointer, and the destroy function ends it.
  FakeTransport* f = new FakeTransport{{fakeDestroy, fakeConnect, fakeClose, fakeRecv, fakeSend, fakeWritev},
                                       c, &g_fakeHostport};
  *out = &f->ops;
  return 0;
}

TEST(BRHTTPConnection, HostTextAndTransportChoice) {
  BRHTTPLowConnFactory_s factory = {fakeSupports, fakeCreate, NULL};
  // The factory must be registered before the connections are made, as that is when a transport is
  // chosen. It lives on this test's stack, so it has to be taken out again before the test
  // returns.
  ASSERT_EQ(BRHTTP__addLowConnFactory(&factory), 0);
  // The port is written for any scheme but plain http on 80, even when it is the scheme's usual
  // one: https on 443 gives srv:443, and fake on 80 gives srv:80.
  const struct {
    const char* scheme;
    int port;
    const char* host;
  } cases[] = {{"fake", 80, "srv:80"}, {"https", 443, "srv:443"}, {"fake", 8080, "srv:8080"}};
  for (const auto& k : cases) {
    BRHTTPConnection_s* c = nullptr;
    ASSERT_EQ(BRHTTPConnection__new(&c, k.scheme, "srv", k.port, 0, kSecond, kSecond, kSecond), 0);
    EXPECT_STREQ(c->host, k.host);
    EXPECT_EQ(g_fakeHostport, k.host);
    EXPECT_TRUE(BRHTTPConnection__isConnected(c));
    EXPECT_EQ((c->flags & BRHTTP_CONN_SSL) != 0, strcmp(k.scheme, "https") == 0);
    EXPECT_EQ(BRHTTPConnection__close(c), BRERR_NONE);
    EXPECT_FALSE(BRHTTPConnection__isConnected(c));
    EXPECT_EQ(BRHTTPConnection__destroy(c), 0);
  }
  ASSERT_EQ(BRHTTP__removeLowConnFactory(&factory), 0);
  // Plain http on port 80 keeps the bare name (no connect needed to see it).
  BRHTTPConnection_s rec;
  // The record lives on the stack and starts as all zero bytes. It is then set up in place with a
  // transport handed in directly, so no factory is asked.
  memset(&rec, 0, sizeof(rec));
  std::string hostport;
  FakeTransport* t = new FakeTransport{{fakeDestroy, fakeConnect, fakeClose, fakeRecv, fakeSend, fakeWritev},
                                       &rec, &hostport};
  ASSERT_EQ(BRHTTPConnection__initex(&rec, "http", "srv", 80, 0, kSecond, kSecond, kSecond, NULL, NULL, NULL,
                                     &t->ops),
            0);
  EXPECT_STREQ(rec.host, "srv");
  EXPECT_EQ(hostport, "srv");
  EXPECT_EQ(BRHTTPConnection__close(&rec), BRERR_NONE);
  // The record is closed but not passed to the connection's destroy, so the transport made for it
  // is freed here through its own function.
  t->ops.destroy(&t->ops);
}

TEST(BRHTTPConnection, SecureWithoutTransportNeverConnects) {
  LoopbackPeer peer(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // A secure connection can be asked for in two ways: by the scheme https, or by the flag with the
  // scheme http. With no factory registered both have to fail, not fall back to plain text.
  for (unsigned flags : {0u, (unsigned)BRHTTP_FLAG_SSL}) {
    BRHTTPConnection_s* c = nullptr;
    const char* scheme = flags ? "http" : "https";
    EXPECT_EQ(BRHTTPConnection__new(&c, scheme, "127.0.0.1", peer.port(), flags, kSecond, kSecond, kSecond),
              BRERR_UNSUPPORTED);
    EXPECT_EQ(c, nullptr);
  }
  // No event to wait for: a connect that should not have been made gets
  // this long to reach the peer's accept.
  usleep(100000);
  EXPECT_EQ(peer.connections(), 0);
}

TEST(BRHTTPConnection, FactoryTable) {
  BRHTTPLowConnFactory_s f[33];
  for (int i = 0; i < 32; i++) ASSERT_EQ(BRHTTP__addLowConnFactory(&f[i]), 0);
  // The table has room for 32 factories, and the thirty-third is refused. These counts hold only
  // if the table is empty at the start, so a test that registers a factory must remove it.
  EXPECT_EQ(BRHTTP__addLowConnFactory(&f[32]), BRERR_NOSPACE);
  for (int i = 31; i >= 0; i--) ASSERT_EQ(BRHTTP__removeLowConnFactory(&f[i]), 0);
  EXPECT_EQ(BRHTTP__removeLowConnFactory(&f[0]), BRERR_NOENT);
  for (int i = 0; i < 3; i++) ASSERT_EQ(BRHTTP__addLowConnFactory(&f[i]), BRERR_NONE);
  // Taking out the middle entry closes the gap: f0, f1, f2 becomes f0, f2, null. The order of
  // registration is kept, and the entries stay packed at the front.
  ASSERT_EQ(BRHTTP__removeLowConnFactory(&f[1]), 0);
  EXPECT_EQ(g_BRHTTPFactories[0], &f[0]);
  EXPECT_EQ(g_BRHTTPFactories[1], &f[2]);
  EXPECT_EQ(g_BRHTTPFactories[2], nullptr);
  ASSERT_EQ(BRHTTP__removeLowConnFactory(&f[0]), BRERR_NONE);
  ASSERT_EQ(BRHTTP__removeLowConnFactory(&f[2]), BRERR_NONE);
  EXPECT_EQ(g_BRHTTPFactories[0], nullptr);
}

TEST(BRHTTPConnection, RefusedAndSilentPeers) {
  // The peer lives only inside the inner block, which leaves a port number that was just in use
  // and has no listener any more. A connect to it is refused.
  int port;
  {
    LoopbackPeer gone(answerWith(""));
    port = gone.port();
  }
  BRHTTPConnection_s* c = nullptr;
  // Both kinds of wait must report the refusal in the same way: the connect with a limit here, and
  // the one without a limit below.
  EXPECT_EQ(BRHTTPConnection__new(&c, "http", "127.0.0.1", port, 0, 2 * kSecond, kSecond, kSecond), BRERR_NOCONN);
  EXPECT_EQ(BRHTTPConnection__new(&c, "http", "127.0.0.1", port, 0, BRHTTP_TIMEOUT_INFINITE, kSecond, kSecond),
            BRERR_NOCONN);

  // A server that reads the request and never answers.
  LoopbackPeer silent([](int fd, int) { LoopbackPeer::readAll(fd); });
  c = connectTo(silent.port(), 300);
  ASSERT_NE(c, nullptr);
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
  const int64_t start = brthread__getticks();
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), BRERR_TIMEDOUT);
  // The read time-out is 300 ms, and 250 is accepted so that coarse clocks do not fail the test.
  // The aim is to show that the call did wait and did not fail at once.
  EXPECT_GE(brthread__getticks() - start, 250);
  EXPECT_TRUE(c->flags & BRHTTP_CONN_RECVTIMEDOUT);
  EXPECT_TRUE(BRHTTPConnection__isConnected(c));  // a time-out leaves it usable
  BRHTTPRequest__destroy(r);
  EXPECT_FALSE(BRHTTPConnection__isConnected(c));  // nothing was answered: closed
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPConnection, ZeroReadTimeoutAndBlockingModes) {
  LoopbackPeer peer([](int fd, int) { LoopbackPeer::readAll(fd); });
  BRHTTPConnection_s* c = nullptr;
  // The last three numbers are the connect, read and write time-outs. One finite value among read
  // and write is enough for a non-blocking socket: here only the write has a limit.
  ASSERT_EQ(BRHTTPConnection__new(&c, "http", "127.0.0.1", peer.port(), 0, BRHTTP_TIMEOUT_INFINITE,
                                  BRHTTP_TIMEOUT_INFINITE, 30000),
            0);
  EXPECT_TRUE(fcntl(c->sock, F_GETFL) & O_NONBLOCK);
  // A read time-out of 0 asks for what is there right now. The peer sends nothing, so the read
  // reports a time-out without waiting and sets the flag.
  ASSERT_EQ(BRHTTPConnection__setTimeouts(c, 30000, 0, 30000), BRERR_NONE);
  char buf[8];
  EXPECT_EQ(BRHTTPConnection__recv(c, buf, sizeof(buf)), BRERR_TIMEDOUT);
  EXPECT_TRUE(c->flags & BRHTTP_CONN_RECVTIMEDOUT);
  ASSERT_EQ(BRHTTPConnection__setTimeouts(c, 30000, 50, 30000), BRERR_NONE);
  // A read of no bytes succeeds without data, and the flag from the earlier time-out is gone
  // afterwards. The flag speaks of the latest state, not of the whole life of the connection.
  EXPECT_EQ(BRHTTPConnection__recv(c, buf, 0), 0);
  EXPECT_FALSE(c->flags & BRHTTP_CONN_RECVTIMEDOUT);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  // With no limit on read or write the socket ends up blocking, although the connect itself had a
  // finite time-out.
  ASSERT_EQ(BRHTTPConnection__new(&c, "http", "127.0.0.1", peer.port(), 0, 30000, BRHTTP_TIMEOUT_INFINITE,
                                  BRHTTP_TIMEOUT_INFINITE),
            0);
  EXPECT_FALSE(fcntl(c->sock, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

// ---- Requests on the wire -------------------------------------------------------

// A raw Python listener prints, as hex, the bytes of the one request it gets.
struct PythonListener {
  FILE* out = nullptr;
  // Stays 0 when Python did not start or did not print a number, so a test checks for a value
  // above 0 before it connects.
  int port = 0;
  PythonListener() {
    // The shell gets the script in single quotes, so the Python code uses double quotes only. Both
    // prints flush, since output to a pipe is otherwise held back until the script ends and the
    // reader would wait for it.
    out = popen("python3 -c '\n"
                "import socket,sys\n"
                "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(1)\n"
                "print(s.getsockname()[1], flush=True)\n"
                "c,_=s.accept(); c.settimeout(10); d=b\"\"\n"
                "while b\"\\r\\n\\r\\n\" not in d:\n"
                "  x=c.recv(4096)\n"
                "  if not x: break\n"
                "  d+=x\n"
                "c.sendall(b\"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n\")\n"
                "print(d.hex(), flush=True)\n"
                "'",
                "r");
    if (out != nullptr && fscanf(out, "%d", &port) != 1) port = 0;
  }
  std::string received() {
    // The width in the format leaves one byte for the terminator, which allows for requests of up
    // to 8191 bytes in hex. The call blocks until the script has printed its line, so the client
    // must have sent its whole header before.
    char hex[16384] = "";
    if (fscanf(out, "%16383s", hex) != 1) return "";
    std::string bytes;
    // Two hex digits make one byte: 47 becomes the letter G. Asking for both characters first
    // keeps the loop inside the text if its length is odd.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes += (char)strtol(std::string(hex + i, 2).c_str(), NULL, 16);
    return bytes;
  }
  ~PythonListener() {
    // The close waits for the script to end, which it does after serving its one connection. A
    // test that makes a listener therefore has to connect to it.
    if (out) pclose(out);
  }
};

TEST(BRHTTPRequest, PlainGetBytesReachARawListener) {
  // The text is appended as it stands, so the leading blank is what separates it from the
  // library's own name.
  BRHTTP__setDefaultUserAgent(" TESTAPP/1.0");
  // The caller's headers come first and the library's defaults after them. A default is left out
  // when the caller gave that name in any letter case, and HTTP/1.0 gets no Host line.
  const struct {
    const char* protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // %s is the Host text
  } cases[] = {
      {NULL, {}, "GET /x HTTP/1.1\r\nHost: %s\r\nUser-Agent: QXHTTP/4.5.5.27 TESTAPP/1.0\r\n\r\n"},
      {"HTTP/1.0", {}, "GET /x HTTP/1.0\r\nUser-Agent: QXHTTP/4.5.5.27 TESTAPP/1.0\r\n\r\n"},
      {NULL, {{"host", "h.example"}, {"USER-AGENT", "mine"}}, "GET /x HTTP/1.1\r\nhost: h.example\r\nUSER-AGENT: mine\r\n\r\n"},
      {NULL, {{"X-A", "1"}}, "GET /x HTTP/1.1\r\nX-A: 1\r\nHost: %s\r\nUser-Agent: QXHTTP/4.5.5.27 TESTAPP/1.0\r\n\r\n"},
  };
  for (const auto& k : cases) {
    PythonListener py;
    ASSERT_GT(py.port, 0);
    BRHTTPConnection_s* c = connectTo(py.port);
    ASSERT_NE(c, nullptr);
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/x", k.protocol), 0);
    for (const auto& h : k.headers) ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, h.first.c_str(), h.second.c_str()), 0);
    // A null name and value end the header block and send it, which moves the state on to waiting
    // for the response. Without this line the listener would have nothing to print yet.
    EXPECT_EQ(BRHTTPRequest__addRequestHeader(r, NULL, NULL), 0);
    EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_RESPONSE_HEADER);
    char expected[512];
    // The expected text is itself the format. A row without a placeholder ignores the extra
    // argument, which C allows, but a literal percent sign in a row would have to be doubled.
    snprintf(expected, sizeof(expected), k.expected.c_str(), c->host);
    EXPECT_EQ(py.received(), expected);
    EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
  // The default text belongs to the whole process, so it is cleared again for the tests that
  // follow.
  BRHTTP__setDefaultUserAgent(NULL);
}

TEST(BRHTTPRequest, PathBytesAreEncodedOnTheRequestLine) {
  std::string got;
  LoopbackPeer peer([&got](int fd, int) {
    got = LoopbackPeer::readHeader(fd);
    LoopbackPeer::sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  BRHTTPConnection_s* c = connectTo(peer.port());
  // Blanks, control bytes, 7f and bytes from 80 upward are escaped, while the colon, question mark
  // and equals sign pass through. The CR and LF become %0d%0a, so the rest of the path cannot turn
  // into a header line of its own.
  Fetched f = fetch(c, "GET", "/a b\r\nX-Injected: 1\x7f\xc3\xa9?q=1");
  EXPECT_EQ(f.status, 204);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "GET /a%20b%0d%0aX-Injected:%201%7f%c3%a9?q=1 HTTP/1.1");
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  BRHTTPRequest_s* r = nullptr;
  std::string longPath(4100, 'a');
  // A path of 4100 bytes does not fit and is refused, not cut, as a cut path would ask for
  // something else. No request is handed out, so there is none to destroy.
  EXPECT_EQ(BRHTTPConnection__newRequest(c = connectTo(peer.port()), &r, NULL, longPath.c_str(), NULL),
            BRERR_NOSPACE);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPRequest, UserAgentText) {
  BRHTTP__setDefaultUserAgent(" X");
  char buf[10];
  EXPECT_EQ(BRHTTP__getUserAgent(buf, sizeof(buf)), 17);
  EXPECT_STREQ(buf, "QXHTTP/4.");
  EXPECT_EQ(BRHTTP__getUserAgent(NULL, 0), 17);
  BRHTTP__setDefaultUserAgent(NULL);
  EXPECT_EQ(BRHTTP__getUserAgent(NULL, 0), 15);
}

TEST(BRHTTPRequest, DeclaredLengthBodies) {
  std::string got;
  LoopbackPeer peer([&got](int fd, int) {
    got = LoopbackPeer::readHeader(fd);
    size_t hdrEnd = got.find("\r\n\r\n") + 4;
    // Waits for the header plus ten bytes of body before answering, so the bytes compared later
    // have certainly arrived.
    LoopbackPeer::readAtLeast(fd, &got, hdrEnd + 10);
    LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Keeps the connection open and takes what still comes until the client closes. The second
    // request below is sent on it and gets no answer, which that part does not need.
    LoopbackPeer::readAll(fd);
  });
  BRHTTPConnection_s* c = connectTo(peer.port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "PUT", "/f", NULL), 0);
  // A length that is not all digits, or that has 20 nines and so passes 64 bits, is refused when
  // it is added. It must leave no trace, so the good length can still be set and only that one
  // reaches the peer.
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", "12x"), BRERR_INVAL);
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", "99999999999999999999"), BRERR_INVAL);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", "10"), 0);
  // The declared length is a hard end: of 25 bytes offered 10 are taken, and the body is then
  // complete. Another write is an error of order, not a short write.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(r, "0123456789abcdefghijklmno", 25), 10);
  EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_RESPONSE_HEADER);
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(r, "x", 1), BRERR_BADSTATE);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
  int rc;
  EXPECT_EQ(readBody(r, &rc), "ok");
  BRHTTPRequest__destroy(r);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "0123456789");
  EXPECT_EQ(got.find("Content-Length: 12x"), std::string::npos);

  // A declared length of 0: the first write sends the header alone.
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "PUT", "/f", NULL), 0);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", "0"), 0);
  // The result 0 means that no body byte was wanted. The state shows that the header still went
  // out.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(r, "abc", 3), 0);
  EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_RESPONSE_HEADER);
  BRHTTPRequest__destroy(r);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPRequest, ChunkedFramingIsExact) {
  std::string got;
  LoopbackPeer peer([&got](int fd, int) {
    got = LoopbackPeer::readHeader(fd);
    // Reads on until the last chunk is in. Answering earlier could hide a wrong ending, since the
    // test compares everything from the blank line on.
    while (got.find("0\r\n\r\n") == std::string::npos && LoopbackPeer::readSome(fd, &got, 5000)) {
    }
    LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  BRHTTPConnection_s* c = connectTo(peer.port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "POST", "/p", NULL), 0);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"), 0);
  // Each write becomes a chunk of its own with its size in hex, so the two calls give 3 CRLF abc
  // CRLF and 2 CRLF de CRLF.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(r, "abc", 3), 3);
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(r, "de", 2), 2);
  // For a chunked body this call marks the end: it sends the chunk of size 0 and the empty line.
  // The length was not declared, so the peer has no other way to know that the body is complete.
  EXPECT_EQ(BRHTTPRequest__sendRequest(r), 0);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
  BRHTTPRequest__destroy(r);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
}

// 10000 bytes into a peer with a tiny receive buffer that reads slowly: every
// short write is completed so that the framing stays exact, whatever the
// socket took each time.
TEST(BRHTTPRequest, ChunkedFramingSurvivesShortWrites) {
  const std::string body = patternBytes(10000, 3);
  for (int round = 0; round < 3; round++) {
    std::string got;
    LoopbackPeer peer(
        [&got](int fd, int) {
          got = LoopbackPeer::readHeader(fd);
          while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
            usleep(2000);  // the slow reader's pace, so the client's writes come back short
            if (!LoopbackPeer::readSome(fd, &got, 5000)) break;
          }
          LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        },
        1024);
    BRHTTPConnection_s* c = connectTo(peer.port());
    int small = 1024;
    // Together with the peer's small receive buffer this leaves little room between the two sides,
    // so the kernel often takes only part of a write.
    setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "POST", "/p", NULL), 0);
    ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"), 0);
    // Round 0 offers everything at once; the others offer uneven pieces.
    std::mt19937 rng(round);
    size_t off = 0;
    int calls = 0;
    while (off < body.size()) {
      // The random pieces are between 1 and 5000 bytes and are cut at the end of the body. The
      // round number seeds the generator, so a failing round can be repeated.
      size_t want = round == 0 ? body.size() - off : std::min(body.size() - off, (size_t)(1 + rng() % 5000));
      int n = BRHTTPRequest__writeRequestBody(r, body.data() + off, (unsigned)want);
      ASSERT_GE(n, 0);
      off += (size_t)n;
      // A write may return 0, so the loop has no progress guarantee of its own. The cap turns an
      // endless loop into a failure.
      ASSERT_LT(++calls, 100000);
    }
    EXPECT_EQ(BRHTTPRequest__sendRequest(r), 0);
    EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
    std::string decoded;
    // Decoding checks the framing and the comparison checks the data. A size line repeated or lost
    // after a partial write breaks the first, and a lost or doubled byte breaks one of the two.
    ASSERT_TRUE(decodeChunked(got.substr(got.find("\r\n\r\n") + 4), &decoded)) << "round " << round;
    EXPECT_TRUE(decoded == body) << "round " << round;
    if (round == 0) {
      // 2710 in hex is 10000. The first size line announces the whole offer, so calls that come
      // after a short write must go on with that chunk and not open a new one.
      EXPECT_EQ(got.compare(got.find("\r\n\r\n") + 4, 6, "2710\r\n"), 0);
    }
  }
}

TEST(BRHTTPRequest, NginxStoresChunkedAndDeclaredBodies) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  const std::string body = patternBytes(300000, 5);
  BRHTTPConnection_s* c = connectTo(nginx.port());
  // Both uploads use one connection, so the second also shows that the first left nothing unread
  // or unsent behind.
  for (bool chunked : {true, false}) {
    BRHTTPRequest_s* r = nullptr;
    const char* path = chunked ? "/up/chunked.bin" : "/up/declared.bin";
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "PUT", path, NULL), 0);
    if (chunked)
      ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"), BRERR_NONE);
    else
      ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", std::to_string(body.size()).c_str()), BRERR_NONE);
    size_t off = 0;
    while (off < body.size()) {
      // Offers at most 70000 bytes at a time and moves on by what was taken, which may be less.
      // The chunked run thus spreads the 300000 bytes over several chunks.
      int n = BRHTTPRequest__writeRequestBody(r, body.data() + off, (unsigned)std::min<size_t>(70000, body.size() - off));
      ASSERT_GT(n, 0);
      off += (size_t)n;
    }
    // The chunked upload has made no call to end its body. Receiving the header does that first,
    // or the server would wait for more chunks and never answer.
    int status = BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0);
    // The server answers 201 for a new file and 204 when it replaced one that was there.
    EXPECT_TRUE(status == 201 || status == 204) << status;
    BRHTTPRequest__destroy(r);
    // The path without its leading slash is the name relative to the server's root, so the stored
    // file is compared and not just the status.
    EXPECT_TRUE(nginx.readFile(path + 1) == body) << path;
  }
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPRequest, NoSigpipeWhenThePeerIsGone) {
  LoopbackPeer peer([](int fd, int) { LoopbackPeer::readHeader(fd); });
  BRHTTPConnection_s* c = connectTo(peer.port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "PUT", "/", NULL), 0);
  // The declared length is far more than the socket buffers can take in, so the writes go on after
  // the peer has left and must meet the error.
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", "100000000"), BRERR_NONE);
  std::string chunk(65536, 'x');
  int rc = 0;
  // The first writes may still succeed, as the kernel buffers them until the peer's reset arrives.
  // The loop ends on the first negative result. A SIGPIPE would end the whole test program here,
  // as its default action is to kill the process.
  for (int i = 0; i < 2000 && rc >= 0; i++) rc = BRHTTPRequest__writeRequestBody(r, chunk.data(), (unsigned)chunk.size());
  EXPECT_LT(rc, 0);  // and the process is still here
  BRHTTPRequest__destroy(r);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPRequest, SecretsStayOutOfTheLog) {
  // The marker stands in every place that must stay hidden, with a different last letter for each:
  // request headers, a response header, and the bodies in both directions. One search for the
  // common part covers them all.
  LoopbackPeer peer(answerWith("HTTP/1.1 200 OK\r\nSet-Cookie: sid=S3CR3T-C\r\nContent-Length: 15\r\n\r\ntoken=S3CR3T-E\n"));
  const int old = brlog_getverbosity();
  // Raised so that the detailed messages, which are the ones that print headers, are produced at
  // all. The old level is put back at the end because it holds for the whole process.
  brlog_setverbosity(64);
  {
    LogCapture log;
    BRHTTPConnection_s* c = connectTo(peer.port());
    Fetched f = fetch(c, "GET", "/", {{"Authorization", "Bearer S3CR3T-A"}, {"cookie", "S3CR3T-B"},
                                      {"X-QXVALTOKEN", "S3CR3T-D"}, {"X-Plain", "visible"}});
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "token=S3CR3T-E\n");  // bodies (a sign-in's token) stay out of the log too
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "POST", "/", NULL), 0);
    ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", "16"), BRERR_NONE);
    EXPECT_EQ(BRHTTPRequest__writeRequestBody(r, "password=S3CR3T-F", 16), 16);
    EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
    EXPECT_FALSE(log.contains("S3CR3T"));
    EXPECT_TRUE(log.contains("visible"));  // the check can see header values at all
  }
  brlog_setverbosity(old);
}

// ---- Responses ------------------------------------------------------------------

// The body read by the client equals what curl fetches from the same peer.
TEST(BRHTTPResponse, FramingTableAgreesWithCurl) {
  // HEAD, 204 and 304 replies have no body whatever length they state: the 304 row names 50 bytes
  // that never come, and waiting for them would end in a time-out. The interim 100 is skipped and
  // the status is that of the final reply.
  const struct {
    const char* name;
    const char* method;
    std::string reply;
    bool closeAfter;
    int status;
  } cases[] = {
      {"extensions", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 ; x=\"y\"\r\n world\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       false, 200},
      // Both Content-Length and chunks: ReplyWithBothFramingsIsNotKept.
      {"http10-until-close", "GET", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nuntil the peer closes", true, 200},
      {"connection-close", "GET", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 4\r\n\r\nbody", true, 200},
      {"connection-close-in-a-list", "GET",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 4\r\n\r\nbody", true, 200},
      {"chunked-any-case-and-blanks", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 200},
      {"same-length-twice", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", false,
       200},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, 200},
      {"no-content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204},
      {"not-modified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", false, 304},
      {"continue-and-final", "GET",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", false,
       201},
  };
  for (const auto& k : cases) {
    LoopbackPeer peer(answerWith(k.reply, k.closeAfter));
    BRHTTPConnection_s* c = connectTo(peer.port());
    Fetched f = fetch(c, k.method, "/r");
    EXPECT_EQ(f.status, k.status) << k.name;
    // Reading the body of a reply that has none must count as a clean end, not as a lost
    // connection.
    EXPECT_EQ(f.bodyRc, 0) << k.name;
    // The connection stays open exactly when the server did not ask to close.
    EXPECT_EQ(BRHTTPConnection__isConnected(c) != 0, !k.closeAfter) << k.name;
    // The peer serves one connection at a time: ours goes before curl's.
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
    std::string curl;
    // For HEAD curl is not run, so its text stays empty and the comparison demands that the client
    // read nothing either.
    if (strcmp(k.method, "HEAD") != 0)
      curl = run_command("curl -s --http1.1 http://127.0.0.1:" + std::to_string(peer.port()) + "/r");
    EXPECT_EQ(f.body, curl) << k.name;
  }
}

TEST(BRHTTPResponse, HeaderStoreAndStatus) {
  LoopbackPeer peer(answerWith(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 Fine Thanks\r\nSet-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\nContent-Length: 5\r\n\r\nhello"));
  BRHTTPConnection_s* c = connectTo(peer.port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
  // Before the header is in there is no status to give, and the call says so with an error and
  // does not wait for the network.
  EXPECT_EQ(BRHTTPRequest__getResponseStatus(r, NULL, 0, NULL, 0), BRERR_BADSTATE);
  char proto[16], reason[8];
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, proto, sizeof(proto), reason, sizeof(reason)), 200);
  EXPECT_STREQ(proto, "HTTP/1.1");
  // The buffer has 8 bytes, so seven characters of Fine Thanks remain. A long reason is cut and
  // the status is still returned.
  EXPECT_STREQ(reason, "Fine Th");
  EXPECT_STREQ(BRHTTPRequest__getResponseHeader(r, "content-length"), "5");
  // Names match in any letter case. With a repeated header the lookup gives the first one, so the
  // second cookie cannot be reached this way.
  EXPECT_STREQ(BRHTTPRequest__getResponseHeader(r, "set-cookie"), "a=1");
  // The lines of an interim reply go into the same store as those of the final one.
  EXPECT_STREQ(BRHTTPRequest__getResponseHeader(r, "x-interim"), "1");
  EXPECT_EQ(BRHTTPRequest__getResponseHeader(r, "missing"), nullptr);
  EXPECT_EQ(BRHTTPRequest__getResponseStatus(r, NULL, 0, NULL, 0), 200);
  // The body arrived with the header: it is delivered without the socket.
  char buf[100];
  EXPECT_EQ(BRHTTPRequest__receiveResponseBody(r, buf, sizeof(buf)), 5);
  EXPECT_EQ(BRHTTPRequest__receiveResponseBody(r, buf, sizeof(buf)), 0);
  // The read that returned 0 has closed the response. With the body fully taken there is nothing
  // to drain, and the connection stays open.
  EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_DONE);
  BRHTTPRequest__destroy(r);
  EXPECT_TRUE(BRHTTPConnection__isConnected(c));
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPResponse, NginxFilesPlainAndGzipped) {
  NginxPeer nginx;
  ASSERT_TRUE(nginx.ok());
  std::string text;
  for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + " of a compressible file\n";
  nginx.writeFile("static.bin", patternBytes(1000000, 9));
  nginx.writeFile("gz/text.txt", text);
  BRHTTPConnection_s* c = connectTo(nginx.port());
  // The plain file is fetched again after the compressed one on the same connection. If the client
  // had misjudged where the compressed reply ends, the third reply would start with leftover
  // bytes.
  for (const char* path : {"/static.bin", "/gz/text.txt", "/static.bin"}) {
    const bool gz = strstr(path, "gz") != nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
    // Neither side unpacks the body: curl given the header by hand, without its own option for
    // compression, writes the bytes as they came. The comparison is thus between the compressed
    // forms.
    if (gz) {
      headers.push_back({"Accept-Encoding", "gzip"});
    }
    Fetched f = fetch(c, "GET", path, headers);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.bodyRc, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + path;
    std::string curl = run_command("curl -s --http1.1 " + std::string(gz ? "-H 'Accept-Encoding: gzip' " : "") + url);
    EXPECT_TRUE(f.body == curl) << path << " " << f.body.size() << " vs " << curl.size();
  }
  EXPECT_TRUE(BRHTTPConnection__isConnected(c));
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

// Replies that break the rules end in the documented codes, never a crash.
// Header lines enough to fill the 4096-byte header store: 60 of 90 bytes.
std::string paddingLines() {
  std::string lines;
  // Numbers from 100 to 159 keep the lines the same length. With its line end each has 91 bytes,
  // 5460 in all, so the store is already full before the framing lines that follow in the replies.
  for (int i = 0; i < 60; i++) lines += "X-Pad-" + std::to_string(100 + i) + ": " + std::string(78, 'p') + "\r\n";
  return lines;
}

TEST(BRHTTPResponse, MalformedReplies) {
  // The codes follow the kind of fault: BRERR_INVAL for text that breaks the grammar, BRERR_IO for
  // two lengths that differ, BRERR_NOSPACE for a head too big to keep, BRERR_EOF for a close
  // before the end. Two equal lengths are accepted, as the table against curl shows.
  const struct {
    const char* name;
    std::string reply;
    // A positive value means that the header is good and the fault lies in the body, so only those
    // rows read one. In the rows with a negative value the two body columns are not used.
    int headerRc;
    std::string bodyBefore;  // delivered before the failure
    int bodyRc;
  } cases[] = {
      {"bare-LF-after-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n", 200,
       "hello", BRERR_INVAL},
      {"CR-X-after-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", 200,
       "hello", BRERR_INVAL},
      {"status-without-blanks", "HTTP/1.1200OK\r\n\r\n", BRERR_INVAL, "", 0},
      {"status-without-reason-blank", "HTTP/1.1 200\r\n\r\n", BRERR_INVAL, "", 0},
      {"status-code-not-digits", "HTTP/1.1 2x0 OK\r\n\r\n", BRERR_INVAL, "", 0},
      {"status-code-2000", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", BRERR_INVAL, "", 0},
      {"status-code-099", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", BRERR_INVAL, "", 0},
      {"status-code-600", "HTTP/1.1 600 OK\r\nContent-Length: 0\r\n\r\n", BRERR_INVAL, "", 0},
      {"huge-header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", BRERR_NOSPACE, "", 0},
      {"eof-in-header", "HTTP/1.1 200 OK\r\nA: b", BRERR_EOF, "", 0},
      {"close-mid-declared", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 200, "hello", BRERR_EOF},
      {"close-mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", 200, "hello", BRERR_EOF},
      {"close-where-size-due", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 200, "hello",
       BRERR_EOF},
      {"length-not-digits", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", BRERR_INVAL, "", 0},
      {"two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhelloXX", BRERR_IO, "", 0},
      {"two-lengths-apart", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-A: 1\r\ncontent-length: 5\r\n\r\nhelloXX",
       BRERR_IO, "", 0},
      {"length-overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", BRERR_INVAL, "", 0},
      {"chunk-size-overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx", 200, "",
       BRERR_INVAL},
      {"chunk-size-not-hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx", 200, "", BRERR_INVAL},
      {"chunk-size-bare-LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", 200, "",
       BRERR_INVAL},
      // The store cannot keep the head: a cut view would hide lines, the
      // framing ones among them.
      {"head-past-the-store", "HTTP/1.1 200 OK\r\n" + paddingLines() + "Content-Length: 5\r\n\r\nhello", BRERR_NOSPACE,
       "", 0},
      {"two-lengths-after-a-long-head",
       "HTTP/1.1 200 OK\r\n" + paddingLines() +
           "Content-Length: 5\r\nContent-Length: 40\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext",
       BRERR_NOSPACE, "", 0},
      {"coding-chunkedX", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedX\r\n\r\n5\r\nhello\r\n0\r\n\r\n", BRERR_INVAL,
       "", 0},
      {"coding-list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", BRERR_INVAL,
       "", 0},
      {"bare-CR-between-lines", "HTTP/1.1 200 OK\r\nX-A: a\rContent-Length: 5\r\n\r\nhello", BRERR_INVAL, "", 0},
      {"bare-CR-after-status", "HTTP/1.1 200 OK\rContent-Length: 5\r\n\r\nhello", BRERR_INVAL, "", 0},
  };
  for (const auto& k : cases) {
    // The peer closes after its reply, so a cut-off reply ends in an end of file at once and does
    // not run into the read time-out.
    LoopbackPeer peer(answerWith(k.reply, true));
    BRHTTPConnection_s* c = connectTo(peer.port());
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
    EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), k.headerRc) << k.name;
    if (k.headerRc > 0) {
      int rc = 0;
      // Reads of three bytes take hello in pieces, so good data has to be handed over before the
      // fault behind it is reported.
      EXPECT_EQ(readBody(r, &rc, 3), k.bodyBefore) << k.name;
      EXPECT_EQ(rc, k.bodyRc) << k.name;
    }
    EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_ERROR) << k.name;
    // Once the request has failed, the status is no longer available, even in the rows where 200
    // had been read. A caller who wants it must take it from the header call.
    EXPECT_EQ(BRHTTPRequest__getResponseStatus(r, NULL, 0, NULL, 0), BRERR_FAULT) << k.name;
    BRHTTPRequest__destroy(r);
    // After a framing fault nobody knows where the next reply would begin, so the connection must
    // not be used again.
    EXPECT_FALSE(BRHTTPConnection__isConnected(c)) << k.name;
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
}

// A server that drips its reply a byte at a time, each byte well inside
// the read time-out, must not hold the caller for longer than the time-out
// allows: the whole header within it, and the body at 4096 bytes per
// time-out.  The peer gives up after maxBytes (or once the client is gone).
TEST(BRHTTPResponse, DrippedReplyEndsWithinTheReadTimeOut) {
  struct Case {
    const char* name;
    std::string head;   // sent at once
    std::string drip;   // sent a byte per 100 ms
    int headerRc;
    int bodyRc;
  } cases[] = {
      {"header", "", "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(60, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       BRERR_TIMEDOUT, 0},
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(60, 'b'), 200, BRERR_TIMEDOUT},
  };
  for (const Case& k : cases) {
    // The header row drips 110 bytes, about 11 seconds against a time-out of 500 ms. A timer
    // started afresh for every byte would never run out.
    LoopbackPeer peer([&k](int fd, int) {
      LoopbackPeer::readHeader(fd);
      if (!LoopbackPeer::sendAll(fd, k.head)) return;
      for (char ch : k.drip) {
        // A failed send means that the client has closed, and the handler stops there and does not
        // play out the rest of the drip.
        if (!LoopbackPeer::sendAll(fd, std::string(1, ch))) return;
        usleep(100000);  // the drip's pace, well inside the read time-out
      }
    });
    BRHTTPConnection_s* c = connectTo(peer.port(), 500);
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
    EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), k.headerRc) << k.name;
    if (k.headerRc > 0) {
      int rc = 0;
      std::string got = readBody(r, &rc);
      EXPECT_EQ(rc, k.bodyRc) << k.name;
      // The drip has 60 bytes, so fewer than that shows that the client gave up while the peer was
      // still sending.
      EXPECT_LT(got.size(), 60u) << k.name;
    }
    BRHTTPRequest__destroy(r);
    EXPECT_FALSE(BRHTTPConnection__isConnected(c)) << k.name;
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
}

// The body's pace is judged over a window of several read time-outs, as a
// least average rate (curl's --speed-limit over --speed-time): an honest
// reply that comes in bursts passes whatever its bursts' sizes, and a reply
// that drips faster than any single time-out notices ends once a window
// shows it below the rate the connection asks for, however long it would
// go on.  The peer sends a burst per pace until it has sent bursts of them
// (or the client went).
TEST(BRHTTPResponse, BodyPaceIsAnAverageOverAWindow) {
  const struct {
    const char* name;
    unsigned rtimeout;
    unsigned leastRate;  // bytes per second, 0: the default
    unsigned windowMs;
    // The burst and its pace give the average rate. The honest row sends 4300 bytes every 500 ms,
    // or 8600 a second. The endless one sends 4096 every 100 ms, or 40960 a second, which is below
    // the 65536 it is asked for.
    size_t burst;
    int paceMs;
    int bursts;
    int bodyRc;
  } cases[] = {
      {"bursty honest reply", kSecond, 0, 0, 4300, 500, 10, 0},
      {"endless drip under the asked rate", kSecond, 64 * 1024, kSecond, 4096, 100, 100000, BRERR_TIMEDOUT},
  };
  for (const auto& k : cases) {
    LoopbackPeer peer([&k](int fd, int) {
      LoopbackPeer::readHeader(fd);
      // The size line is written in hex with its line end already on it: 4300 becomes 10cc and
      // 4096 becomes 1000.
      const std::string piece = std::string(k.burst, 'b');
      char size[16];
      snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      for (int i = 0; i < k.bursts; i++) {
        if (!LoopbackPeer::sendAll(fd, size + piece + "\r\n")) return;
        usleep(k.paceMs * 1000);  // the peer's pace
      }
      LoopbackPeer::sendAll(fd, "0\r\n\r\n");
      // Holds the connection open after the last chunk, so the client has to find the end from the
      // framing and not from a close.
      LoopbackPeer::readAll(fd);
    });
    BRHTTPConnection_s* c = connectTo(peer.port(), k.rtimeout);
    // A rate of 0 in the table leaves the connection's own default in place, and the honest row
    // has to pass under that one.
    if (k.leastRate > 0) BRHTTPConnection__setLeastRate(c, k.leastRate, k.windowMs);
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
    ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200) << k.name;
    int rc = 1;
    const std::string got = readBody(r, &rc, 16384);
    EXPECT_EQ(rc, k.bodyRc) << k.name;
    if (k.bodyRc == 0) {
      // Ten bursts of 4300 bytes make 43000, and none may be lost over the pauses.
      EXPECT_EQ(got.size(), k.burst * k.bursts) << k.name;
    } else {
      EXPECT_LT(got.size(), k.burst * 1000) << k.name;  // a hundred seconds of the drip
    }
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
}

// A chunk-size line or a trailer dripped a byte per 300 ms, each byte well
// inside the 1 s read time-out, is held to one time-out as a whole: reading
// and ending the request come back within a few time-outs (10 s leaves a
// busy machine room), not when the drip ends (60 bytes, 18 s).
TEST(BRHTTPResponse, DrippedFramingLinesEndWithinTheirDeadline) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The drip never completes its line: a size line stays inside its extension, and the trailer has
  // no line end. The trailer row still ends with 0, because the chunk of size 0 had already
  // completed the body.
  const struct {
    const char* name;
    std::string head;  // sent at once
    std::string drip;  // a byte per 300 ms
    std::string body;
    int bodyRc;
  } cases[] = {
      {"first-size-line", chunked, "5;ext=" + std::string(60, 'e'), "", BRERR_TIMEDOUT},
      {"later-size-line", chunked + "5\r\nhello\r\n", "5;ext=" + std::string(60, 'e'), "hello", BRERR_TIMEDOUT},
      {"trailer", chunked + "5\r\nhello\r\n0\r\n", "X-Trailer: " + std::string(60, 't'), "hello", 0},
  };
  for (const auto& k : cases) {
    LoopbackPeer peer([&k](int fd, int) {
      LoopbackPeer::readHeader(fd);
      if (!LoopbackPeer::sendAll(fd, k.head)) return;
      for (char ch : k.drip) {
        usleep(300000);  // the drip's pace, well inside the read time-out
        if (!LoopbackPeer::sendAll(fd, std::string(1, ch))) return;
      }
    });
    BRHTTPConnection_s* c = connectTo(peer.port(), kSecond);
    // Time is taken before the request and checked after the destroy, since in the trailer row the
    // wait may fall in the ending of the request as well as in a read.
    const int64_t start = brthread__getticks();
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
    ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200) << k.name;
    int rc = 1;
    EXPECT_EQ(readBody(r, &rc), k.body) << k.name;
    EXPECT_EQ(rc, k.bodyRc) << k.name;
    BRHTTPRequest__destroy(r);
    EXPECT_LT(brthread__getticks() - start, 10 * kSecond) << k.name;
    // Holds for the trailer row too: its body was whole, but the end of the reply was not seen, so
    // the connection has no known place to go on from.
    EXPECT_FALSE(BRHTTPConnection__isConnected(c)) << k.name;
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
}

// A body limit ends a reply that never ends, however it is framed, one byte
// past the limit; a body of exactly the limit is whole.
TEST(BRHTTPResponse, BodyLimitEndsAnEndlessReply) {
  // This is 1048576 bytes, exactly 256 blocks of 4096, so the last row's pieces add up to its
  // declared length with nothing over.
  const unsigned kLimit = 1 << 20;
  const std::string block(4096, 'z');
  const struct {
    const char* name;
    std::string head;
    std::string piece;  // repeated until the client goes (64 MiB at most)
    size_t total;       // 0: endless
  } cases[] = {
      {"declared", "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n", block, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1000\r\n" + block + "\r\n", 0},
      {"until-close", "HTTP/1.0 200 OK\r\n\r\n", block, 0},
      {"exactly-the-limit", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n", block,
       kLimit},
  };
  for (const auto& k : cases) {
    LoopbackPeer peer([&k](int fd, int) {
      LoopbackPeer::readHeader(fd);
      if (!LoopbackPeer::sendAll(fd, k.head)) return;
      // The cap of 64 MiB lets the handler end even if a client never stops reading.
      const size_t end = k.total > 0 ? k.total : (size_t)64 << 20;
      for (size_t sent = 0; sent < end; sent += k.piece.size())
        if (!LoopbackPeer::sendAll(fd, k.piece)) return;
      LoopbackPeer::readAll(fd);
    });
    BRHTTPConnection_s* c = connectTo(peer.port());
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
    // Set before the header is received, so the limit holds from the first body byte, some of
    // which may arrive together with the header.
    BRHTTPRequest__setResponseBodyLimit(r, kLimit);
    ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200) << k.name;
    int rc = 1;
    const std::string body = readBody(r, &rc, 65536);
    if (k.total > 0) {
      EXPECT_EQ(rc, 0) << k.name;
      EXPECT_EQ(body.size(), (size_t)kLimit) << k.name;
      EXPECT_FALSE(BRHTTPRequest__bodyLimitPassed(r)) << k.name;
    } else {
      EXPECT_EQ(rc, BRERR_NOSPACE) << k.name;
      EXPECT_LE(body.size(), (size_t)kLimit) << k.name;
      // The count goes to one past the limit, since only one byte more tells a body that is too
      // long from one that ends exactly there. That extra byte is counted but not delivered.
      EXPECT_EQ(r->body_count, (uint64_t)kLimit + 1) << k.name;
      EXPECT_TRUE(BRHTTPRequest__bodyLimitPassed(r)) << k.name;
      EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_ERROR) << k.name;
    }
    BRHTTPRequest__destroy(r);
    // The reply of exactly the limit was read to its end and keeps its connection. The others are
    // cut in the middle, where the rest cannot be skipped.
    EXPECT_EQ(BRHTTPConnection__isConnected(c) != 0, k.total > 0) << k.name;
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
}

// Unread bytes of a declared length: up to 4096 are drained so the next
// request reuses the connection; more close it.  The peer counts connections.
TEST(BRHTTPResponse, KeepAliveDrainOrClose) {
  // One size lies below the drain limit of 4096 bytes and the other above it, so the two runs take
  // the two different ways of ending a request.
  for (size_t unread : {3000u, 10000u}) {
    const std::string body = patternBytes(unread, 1);
    LoopbackPeer peer(answerWith("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(unread) + "\r\n\r\n" + body));
    BRHTTPConnection_s* c = connectTo(peer.port());
    // The first round destroys the request with its body unread, and the second reads the body in
    // full. After a close the second request opens a new connection by itself, so both runs get
    // the right bytes.
    for (int i = 0; i < 2; i++) {
      BRHTTPRequest_s* r = nullptr;
      ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
      ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
      if (i == 1) {
        int rc;
        EXPECT_TRUE(readBody(r, &rc) == body);  // no stale bytes of the first body
      }
      BRHTTPRequest__destroy(r);
    }
    EXPECT_EQ(peer.connections(), unread < 4096 ? 1 : 2) << unread;
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
}

// A reply framed by both Content-Length and chunks is read as chunks, and
// its connection is not kept: the server may have meant the length, and
// what it sends next would then be read as the next reply.
TEST(BRHTTPResponse, ReplyWithBothFramingsIsNotKept) {
  // Both orders of the two headers are tried, as the first one seen must not win. Read by its
  // length of 3, the body would be 5 CRLF, and hello with the rest would be left to pass for the
  // next reply.
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"}) {
    LoopbackPeer peer(answerWith(std::string(head) + "5\r\nhello\r\n0\r\n\r\n"));
    BRHTTPConnection_s* c = connectTo(peer.port());
    for (int i = 0; i < 2; i++) {
      BRHTTPRequest_s* r = nullptr;
      ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
      ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200) << head;
      int rc = 1;
      EXPECT_EQ(readBody(r, &rc), "hello") << head;
      EXPECT_EQ(rc, 0) << head;
      BRHTTPRequest__destroy(r);
      EXPECT_FALSE(BRHTTPConnection__isConnected(c)) << head;
    }
    // Two requests on connections that are not kept make two. The count is taken before curl
    // connects, which would add one more.
    EXPECT_EQ(peer.connections(), 2) << head;
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
    // curl reads the same body from it.
    EXPECT_EQ(run_command("curl -s --http1.1 http://127.0.0.1:" + std::to_string(peer.port()) + "/r"), "hello") << head;
  }
}

TEST(BRHTTPResponse, DiscardingReadTakesAtMostOneBuffer) {
  const std::string body = patternBytes(200000, 2);
  LoopbackPeer peer(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body));
  BRHTTPConnection_s* c = connectTo(peer.port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
  ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
  // What came with the header is delivered first, without the socket.
  const unsigned held = r->npending;
  ASSERT_GT(held, 0u);
  // A null buffer throws the bytes away but still counts them. What came with the header is used
  // up first, so the next call has to go to the socket.
  EXPECT_EQ(BRHTTPRequest__receiveResponseBody(r, NULL, held), (int)held);
  // Asks for 100000 bytes and may get at most 4096. A caller who wants to skip a body therefore
  // has to call in a loop.
  int n = BRHTTPRequest__receiveResponseBody(r, NULL, 100000);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 4096);
  BRHTTPRequest__destroy(r);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPResponse, TimedOutBodyIsClosedNotDrained) {
  LoopbackPeer peer([](int fd, int) {
    LoopbackPeer::readHeader(fd);
    // Five of the ten declared bytes arrive and the connection stays open, so the client has to
    // wait for the rest and cannot see an end of file.
    LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    LoopbackPeer::readAll(fd);
  });
  BRHTTPConnection_s* c = connectTo(peer.port(), 200);
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
  ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
  char buf[16];
  EXPECT_EQ(BRHTTPRequest__receiveResponseBody(r, buf, sizeof(buf)), 5);
  EXPECT_EQ(BRHTTPRequest__receiveResponseBody(r, buf, sizeof(buf)), BRERR_TIMEDOUT);
  // A time-out is no failure of the request: the state stays in the body, and a caller could read
  // on. Only the destroy below decides what happens to the connection.
  EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_RESPONSE_BODY);
  const int old = brlog_getverbosity();
  brlog_setverbosity(BRLOG_SEVERITY_DEBUG4);
  {
    LogCapture log;
    // Five missing bytes are well under the drain limit, but reading them would cost another
    // time-out. The two log checks tell a close without draining from a drain that failed.
    BRHTTPRequest__destroy(r);
    EXPECT_TRUE(log.contains("Not reading pending data from timed-out request"));
    EXPECT_FALSE(log.contains("consuming"));
  }
  brlog_setverbosity(old);
  EXPECT_FALSE(BRHTTPConnection__isConnected(c));
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPResponse, InterimContinueBeforeTheBody) {
  std::string got;
  // Held by a pointer so that the peer can be ended before the end of the test, which makes sure
  // its handler no longer writes to got.
  auto peer = std::make_unique<LoopbackPeer>([&got](int fd, int) {
    got = LoopbackPeer::readHeader(fd);
    // The interim answer and the start of the final one in one segment.
    LoopbackPeer::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    // The first 4 steps over the blank line and the second is the length of the body, so this
    // waits until the word data is complete.
    LoopbackPeer::readAtLeast(fd, &got, got.find("\r\n\r\n") + 4 + 4);
  });
  BRHTTPConnection_s* c = connectTo(peer->port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "PUT", "/", NULL), 0);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Expect", "100-Continue"), BRERR_NONE);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Content-Length", "4"), BRERR_NONE);
  // This sends the header alone and stops after the interim reply. The final reply came in the
  // same segment, so its bytes must be kept until it is asked for after the body is written.
  EXPECT_EQ(BRHTTPRequest__receive100ResponseHeader(r), 100);
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(r, "data", 4), 4);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 201);
  int rc;
  EXPECT_EQ(readBody(r, &rc), "ok");
  BRHTTPRequest__destroy(r);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  peer.reset();  // the peer has read everything
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "data");
}

TEST(BRHTTPResponse, ConnectionOutlivesItsOwnerWhileARequestExists) {
  LoopbackPeer peer(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  BRHTTPConnection_s* c = connectTo(peer.port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/", NULL), 0);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  // The record stays valid for the request (ASan would see a use after free).
  EXPECT_EQ(r->connection->refcount, 1);
  BRHTTPRequest__destroy(r);
}


// A request that failed before any answer is sent again on a new connection.
TEST(BRHTTPResponse, RetryAfterALostConnection) {
  // Sized before the peer starts, so the handler writes to places that do not move.
  std::vector<std::string> seen(2);
  LoopbackPeer peer([&seen](int fd, int index) {
    if (index > 1) return;
    seen[index] = LoopbackPeer::readHeader(fd);
    if (index == 1) LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  BRHTTPConnection_s* c = connectTo(peer.port());
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, NULL, "/again", NULL), 0);
  // A retry is accepted only for a request that has failed. Here nothing has been sent yet, so it
  // is refused and changes nothing.
  EXPECT_EQ(BRHTTPRequest__retry(r), BRERR_BADSTATE);
  // The first connection ends after the request without any answer, which is the case where
  // sending again can be considered.
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), BRERR_EOF);
  ASSERT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_ERROR);
  EXPECT_EQ(BRHTTPRequest__retry(r), 0);
  // The request goes back to the point before its header is sent and keeps what was set on it. The
  // next receive puts it out on the new connection.
  EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_REQUEST_HEADER);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);
  int rc;
  EXPECT_EQ(readBody(r, &rc), "ok");
  BRHTTPRequest__destroy(r);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  EXPECT_TRUE(peer.waitConnections(2));
  EXPECT_EQ(seen[1], seen[0]);  // the same request, byte for byte
}

// A connection cut after a kept-alive exchange sends nothing more: its next
// request fails at once instead of reconnecting (a reader's abort would be
// undone, the request waiting its time-out on a fresh socket), a connect
// is refused, and a pool takes it for closed.
TEST(BRHTTPConnection, ACutKeptAliveConnectionNeverConnectsAgain) {
  // Counted on the peer's side in atomics, because the handler and the test run on different
  // threads.
  std::atomic<int> connections{0}, requests{0};
  LoopbackPeer peer([&](int fd, int) {
    connections++;
    while (LoopbackPeer::readHeader(fd).find("\r\n\r\n") != std::string::npos) {
      requests++;
      LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  BRHTTPConnection_s* c = connectTo(peer.port());
  // One full exchange comes first, so the cut hits an idle, kept connection. That is the state in
  // which an ordinary close would be followed by a reconnect on the next request.
  EXPECT_EQ(fetch(c, "GET", "/first").body, "ok");
  EXPECT_TRUE(BRHTTPConnection__isConnected(c));
  BRHTTPConnection__cut(c);
  EXPECT_FALSE(BRHTTPConnection__isConnected(c));
  // The request itself can still be made, since fetch expects that to succeed. The error shows up
  // when the header is due, which takes the place of the send.
  EXPECT_EQ(fetch(c, "GET", "/second").status, BRERR_INTR);
  EXPECT_EQ(BRHTTPConnection__connect(c), BRERR_INTR);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  // The error codes alone would not show a connect that was made and then dropped. The peer's
  // counts do.
  EXPECT_EQ(connections.load(), 1);
  EXPECT_EQ(requests.load(), 1);
}

// A cut from another thread while the owner closes the connection never
// reaches the file that takes the closed socket's number next: the owner
// opens a socket pair at once, and it must stay whole.  (Under the thread
// checker, the cut's read of the socket beside the close is a race.)
TEST(BRHTTPConnection, ACutBesideACloseNeverEndsAnotherSocket) {
  LoopbackPeer peer([](int fd, int) { LoopbackPeer::readHeader(fd); });
  // Which of the two calls comes first is a matter of timing, so the race is run many times to
  // meet the different orders.
  for (int round = 0; round < 200; round++) {
    BRHTTPConnection_s* c = connectTo(peer.port());
    ASSERT_NE(c, nullptr);
    // Both threads add one and then spin until the count is 2, so the cut and the close start as
    // near to each other as possible. Sleeping here would spread them apart.
    std::atomic<int> ready{0};
    std::thread cutter([&] {
      ready++;
      while (ready.load() < 2) {
      }
      BRHTTPConnection__cut(c);
    });
    ready++;
    while (ready.load() < 2) {
    }
    EXPECT_EQ(BRHTTPConnection__close(c), BRERR_NONE);
    int pair[2];
    // The system gives out the lowest free descriptor, which is most likely the number just
    // closed. A cut still holding the old number would then shut down one end of this pair.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The cut must have finished before the pair is checked, or late damage would be missed.
    cutter.join();
    char byte = 'x';
    // Without the flag, a pair that had been shut down would raise SIGPIPE and kill the program,
    // and the message with the round would be lost.
    EXPECT_EQ(send(pair[0], &byte, 1, MSG_NOSIGNAL), 1) << "round " << round << ": " << strerror(errno);
    EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), 1) << "round " << round;
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
  }
}

// ---- Event-driven connections ---------------------------------------------------

// Drives a reactor on the test's thread and records every event.
struct AsyncRun {
  brem_s* em = nullptr;
  // Connection events are entered with the prefix C and request events with the request's name,
  // both in the order of the callbacks, so a test can compare the whole sequence.
  std::vector<std::string> events;
  // Gives a request its readable name. A later request may get the address of a destroyed one, and
  // send then replaces the old entry.
  std::map<BRHTTPRequest_s*, std::string> names;
  std::map<std::string, std::string> bodies;
  std::function<void(BRHTTPConnection_s*, brhttp_async_event_e)> onConn;
  std::function<bool(BRHTTPRequest_s*)> onRead;  // true: handled (no default read)
  std::function<void(BRHTTPRequest_s*)> onHandlerDone;
  // Taken when the object is made, so it must be made on the thread that later dispatches. The
  // request callback checks itself against this.
  pthread_t reactorThread = pthread_self();
  // For a worker-thread response handler, whose argument this is.
  BRHTTPRequest_s* handlerReq = nullptr;
  std::string handlerBody;
  std::atomic<bool> handlerOnWorker{false};

  AsyncRun() { EXPECT_EQ(brem__new(&em, 64), 0); }
  ~AsyncRun() {
    // Twenty rounds without waiting let the manager finish removals that are still queued before
    // it is destroyed. Connections have to be destroyed before this object goes.
    for (int i = 0; i < 20; i++) EXPECT_GE(brem__dispatch(em, 0, 0), 0);  // pending removals
    EXPECT_EQ(brem__destroy(em), BRERR_NONE);
  }
  template <class F>
  bool runUntil(F cond, int maxMs = 5000) {
    // Every round counts as 20 ms even if an event ended it sooner, so the default allows 250
    // dispatches and not exactly five seconds. Nothing is dispatched once the condition holds.
    for (int waited = 0; waited < maxMs && !cond(); waited += 20)
      if (brem__dispatch(em, 0, 20) < 0) return false;
    return cond();
  }
  bool saw(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

  static int connCb(BRHTTPConnection_s* c, BRHTTPRequest_s*, brhttp_async_event_e ev, void* arg) {
    AsyncRun* run = (AsyncRun*)arg;
    // The event is entered before the test's hook runs, so whatever the hook causes comes later in
    // the list.
    run->events.push_back(std::string("C:") + BRHTTPAsync__eventName(ev));
    if (run->onConn) run->onConn(c, ev);
    return 0;
  }
  static int reqCb(BRHTTPConnection_s*, BRHTTPRequest_s* r, brhttp_async_event_e ev, void* arg) {
    AsyncRun* run = (AsyncRun*)arg;
    const std::string name = run->names[r];
    run->events.push_back(name + ":" + BRHTTPAsync__eventName(ev));
    EXPECT_TRUE(pthread_equal(pthread_self(), run->reactorThread));
    // Without a hook, or when the hook returns false, the body is read here until a call yields
    // nothing. That may be the end or just no more data for now, and in the second case a later
    // event brings the rest.
    if (ev == BRHTTP_ASYNC_EVENT_RESPONSE_READ && !(run->onRead && run->onRead(r))) {
      char buf[64];
      int n;
      while ((n = BRHTTPRequest__receiveResponseBody(r, buf, sizeof(buf))) > 0) run->bodies[name].append(buf, (size_t)n);
    }
    if (ev == BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE && run->onHandlerDone) run->onHandlerDone(r);
    // This has to be the last use of the request, as it gives back the reference that send left
    // with the run.
    if (ev == BRHTTP_ASYNC_EVENT_RESPONSE_DONE) BRHTTPRequest__destroy(r);
    return 0;
  }
  BRHTTPRequest_s* send(BRHTTPConnection_s* c, const std::string& name, const char* method = NULL) {
    BRHTTPRequest_s* r = nullptr;
    EXPECT_EQ(BRHTTPConnection__newRequestAsync(c, &r, reqCb, this, method, ("/" + name).c_str(), NULL), 0);
    // The name is stored before the request is sent, since an event that came first would be
    // entered under an empty name.
    names[r] = name;
    EXPECT_EQ(BRHTTPRequest__sendRequest(r), 0);
    return r;  // the caller's reference goes with the destroy on RESP-DONE
  }
};

TEST(BRHTTPAsync, EventNames) {
  EXPECT_STREQ(BRHTTPAsync__eventName(BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE), "RESP-HANDLER-DONE");
  // Values without a name, inside the enumeration or beyond it, give a fixed text and not null, so
  // the result can go straight into a log line or a string.
  EXPECT_STREQ(BRHTTPAsync__eventName(BRHTTP_ASYNC_EVENT_NONE), "UNKNOWN");
  EXPECT_STREQ(BRHTTPAsync__eventName(BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE_RETRY), "CON-CLOSERETRY");
  EXPECT_STREQ(BRHTTPAsync__eventName((brhttp_async_event_e)15), "UNKNOWN");
}

// Two pipelined answers in one segment go to their requests in order; the
// server's idle close afterwards is reported.
TEST(BRHTTPAsync, PipelinedResponsesInOneSegment) {
  std::atomic<bool> bothDone{false};
  LoopbackPeer peer([&bothDone](int fd, int) {
    std::string got;
    // A request here has four lines: the request line, Host, User-Agent and the empty one. Eight
    // line ends mean that both requests have arrived before anything is answered.
    while (std::count(got.begin(), got.end(), '\n') < 8 && LoopbackPeer::readSome(fd, &got, 5000)) {
    }
    LoopbackPeer::sendAll(fd,
                          "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneHTTP/1.1 200 OK\r\nTransfer-Encoding: "
                          "chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
    // The close must come once both answers are taken, as an idle close
    // does; a run that never takes them has failed already, and the close
    // after the cap ends it.
    (void)eventually([&bothDone] { return bothDone.load(); }, 30000);
  });
  AsyncRun run;
  BRHTTPConnection_s* c = nullptr;
  // Both requests are sent from the callback that reports the connect, so the second goes out
  // before the first has an answer.
  run.onConn = [&](BRHTTPConnection_s* conn, brhttp_async_event_e ev) {
    if (ev != BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) return;
    run.send(conn, "a");
    run.send(conn, "b");
  };
  ASSERT_EQ(BRHTTPConnection__newAsync(&c, "http", "127.0.0.1", peer.port(), 0, run.em, AsyncRun::connCb, &run), 0);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0], "C:CON-START");  // before newAsync returned
  // A lost connection also ends the wait, so a broken run fails at once and not after the full
  // time.
  ASSERT_TRUE(run.runUntil([&] { return run.saw("b:RESP-DONE") || run.saw("C:CON-LOST"); }));
  // Only now may the peer close. An earlier close could arrive while the answers are still being
  // handled and change the order of events.
  bothDone = true;
  ASSERT_TRUE(run.runUntil([&] { return run.saw("C:CON-LOST"); }));
  // The first request is done before the second one's first event, although both answers arrived
  // together. The second is framed in chunks, so the client has to find the exact end of the
  // first.
  EXPECT_EQ(run.events, (std::vector<std::string>{"C:CON-START", "C:CON-COMPLETE", "a:RESP-AVAIL", "a:RESP-READ",
                                                  "a:RESP-DONE", "b:RESP-AVAIL", "b:RESP-READ", "b:RESP-DONE",
                                                  "C:CON-LOST"}));
  EXPECT_EQ(run.bodies["a"], "one");
  EXPECT_EQ(run.bodies["b"], "two");
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPAsync, HeadAndTheRequestLimit) {
  LoopbackPeer peer(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"));
  AsyncRun run;
  BRHTTPConnection_s* c = nullptr;
  run.onConn = [&](BRHTTPConnection_s* conn, brhttp_async_event_e ev) {
    if (ev == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) run.send(conn, "h", "HEAD");
  };
  ASSERT_EQ(BRHTTPConnection__newAsync(&c, "http", "127.0.0.1", peer.port(), 0, run.em, AsyncRun::connCb, &run), 0);
  ASSERT_TRUE(run.runUntil([&] { return run.saw("h:RESP-DONE"); }));
  EXPECT_TRUE(run.saw("h:RESP-AVAIL"));
  // A HEAD reply states a length of 100 but has no body, so a read event would invite the caller
  // to wait for bytes that never come.
  EXPECT_FALSE(run.saw("h:RESP-READ"));
  std::vector<BRHTTPRequest_s*> held;
  // A connection takes 32 requests at a time, whether they are sent or not. The HEAD request
  // before must have given its place back, or the last of these would already be refused.
  for (int i = 0; i < 32; i++) {
    BRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequestAsync(c, &r, AsyncRun::reqCb, &run, NULL, "/", NULL), 0);
    held.push_back(r);
  }
  BRHTTPRequest_s* r = nullptr;
  EXPECT_EQ(BRHTTPConnection__newRequestAsync(c, &r, AsyncRun::reqCb, &run, NULL, "/", NULL), BRERR_BUSY);
  for (BRHTTPRequest_s* h : held) BRHTTPRequest__destroy(h);
  // Destroying requests that were never sent frees their places too, which brings the count back
  // to zero.
  EXPECT_EQ(c->nreq_inflight, 0);
  EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

TEST(BRHTTPAsync, RefusedConnectAndRepeatedEvents) {
  int port;
  {
    LoopbackPeer gone(answerWith(""));
    port = gone.port();
  }
  AsyncRun run;
  BRHTTPConnection_s* c = nullptr;
  brerror_t rc = BRHTTPConnection__newAsync(&c, "http", "127.0.0.1", port, 0, run.em, AsyncRun::connCb, &run);
  // A connect to a local port may be refused at once or only later through the reactor. Both
  // outcomes are correct, and each is checked in its own branch.
  if (rc == 0) {
    // The refusal arrives through the reactor.
    ASSERT_TRUE(run.runUntil([&] { return run.saw("C:CON-FAIL"); }));
    EXPECT_FALSE(BRHTTPConnection__isConnected(c));
    const int old = brlog_getverbosity();
    brlog_setverbosity(BRLOG_SEVERITY_WARNING);
    {
      LogCapture log;
      run.events.clear();
      // The same event is reported twice on purpose. Both reach the callback, and the repeat shows
      // only as a warning in the log.
      BRHTTPConnection__notifyEventState(c, NULL, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
      BRHTTPConnection__notifyEventState(c, NULL, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
      EXPECT_EQ(run.events, (std::vector<std::string>{"C:CON-LOST", "C:CON-LOST"}));
      EXPECT_TRUE(log.contains("WARNING: repeat event."));
    }
    brlog_setverbosity(old);
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
    EXPECT_TRUE(run.saw("C:CON-DESTROY"));
  } else {
    // Refused at once: reported as ERROR and nothing is left.
    EXPECT_EQ(rc, BRERR_NOCONN);
    EXPECT_TRUE(run.saw("C:ERROR"));
  }
}

// A response body handed to a worker: no RESP-READ while it runs, then
// RESP-HANDLER-DONE on the reactor thread with the time-outs back at 0.  A
// full worker queue leaves the connection with the reactor.
TEST(BRHTTPAsync, WorkerResponseHandler) {
  const std::string body = patternBytes(100000, 8);
  LoopbackPeer peer(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body));
  for (bool queueFull : {false, true}) {
    brtp_s* tp = nullptr;
    // One worker and one place in the queue are enough for the handler in the first run, and in
    // the second they let a single item block everything.
    ASSERT_EQ(brtp__new(&tp, "rh", 1, 1), 0);
    std::atomic<bool> release{false};
    if (queueFull) {
      // One long item fills the queue's only place.
      ASSERT_EQ(brtp__dowork(tp, [](void* p) {
                  while (!((std::atomic<bool>*)p)->load()) usleep(1000);
                }, &release), 0);
    }
    AsyncRun run;
    BRHTTPConnection_s* c = nullptr;
    run.onConn = [&](BRHTTPConnection_s* conn, brhttp_async_event_e ev) {
      if (ev == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) run.handlerReq = run.send(conn, "w");
    };
    // Starts as 1, which neither of the expected results uses, so a read hook that was never
    // called cannot pass for success.
    brerror_t scheduled = 1;
    run.onRead = [&](BRHTTPRequest_s* r) {
      // The function has to be free of captures to become a plain pointer. It gets the request's
      // callback argument, which is why the request itself is passed through the run object.
      scheduled = BRHTTPRequest__schedRespHandler(r, tp, [](void* p) {
        AsyncRun* a = (AsyncRun*)p;  // the request's callback argument
        a->handlerOnWorker = !pthread_equal(pthread_self(), a->reactorThread);
        char buf[8192];
        int n;
        while ((n = BRHTTPRequest__receiveResponseBody(a->handlerReq, buf, sizeof(buf))) > 0)
          a->handlerBody.append(buf, (size_t)n);
      });
      // True keeps the request callback from reading, since otherwise the reactor and the worker
      // would take bytes of one body at the same time.
      return scheduled == 0;  // not queued: the default read takes the body
    };
    // The value 99 stands for not called yet. The wait below ends when it changes, and the
    // expected sum of 0 means that both time-outs are back at 0.
    unsigned timeoutsAfter = 99;
    run.onHandlerDone = [&](BRHTTPRequest_s* r) {
      timeoutsAfter = r->connection->rtimeout + r->connection->wtimeout;
      // Gives back the reference that send left with the caller. On the other path the request
      // callback does so when the response is done.
      BRHTTPRequest__destroy(r);
    };
    ASSERT_EQ(BRHTTPConnection__newAsync(&c, "http", "127.0.0.1", peer.port(), 0, run.em, AsyncRun::connCb, &run),
              0);
    if (!queueFull) {
      ASSERT_TRUE(run.runUntil([&] { return timeoutsAfter != 99; }));
      EXPECT_EQ(scheduled, 0);
      EXPECT_EQ(timeoutsAfter, 0u);
      EXPECT_TRUE(run.handlerOnWorker.load());
      EXPECT_TRUE(run.handlerBody == body);
      // Exactly one read event shows that the reactor left the socket alone while the worker was
      // reading it.
      EXPECT_EQ(std::count(run.events.begin(), run.events.end(), "w:RESP-READ"), 1);
    } else {
      // Refused: the reactor watches the socket again and delivers the rest.
      ASSERT_TRUE(run.runUntil([&] { return run.saw("w:RESP-DONE"); }));
      EXPECT_EQ(scheduled, BRERR_NOSPACE);
      EXPECT_TRUE(run.bodies["w"] == body);
      EXPECT_FALSE(run.saw("w:RESP-HANDLER-DONE"));
    }
    EXPECT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
    // The blocking item spins until this is set, so it has to come before the shutdown. The flag
    // also has to outlive that item.
    release = true;
    EXPECT_EQ(brtp__shutdown(tp, 1), BRERR_NONE);
  }
}

// Runs in the death test's child: connects both ways while the switch
// fails; exits 0 when both connects failed as they should, else 1 with
// what went wrong on stderr.
void connectWhileSocketsStayBlocking(int port) {
  std::string wrong;
  {
    AsyncRun run;  // its manager is made before the filter goes in
    if (!refuseNonBlockingSwitch()) {
      fprintf(stderr, "no filter: %s\n", strerror(errno));
      // The code 2 sets a system where the filter cannot be installed apart from a connect that
      // behaved wrongly. _exit ends the child without running exit handlers.
      _exit(2);
    }
    // A connect with a finite time-out needs a non-blocking socket.
    BRHTTPConnection_s* c = nullptr;
    brerror_t rc = BRHTTPConnection__new(&c, "http", "127.0.0.1", port, 0, 5000, 5000, 5000);
    if (rc != BRERR_NOCONN) wrong += "blocking connect gave " + std::to_string(rc) + "; ";
    // An event-driven one must never put a blocking socket in the manager.
    rc = BRHTTPConnection__newAsync(&c, "http", "127.0.0.1", port, 0, run.em, AsyncRun::connCb, &run);
    if (rc != BRERR_NOCONN) wrong += "event-driven connect gave " + std::to_string(rc) + "; ";
    // The start is reported before the connect fails, and the failure comes as ERROR because
    // newAsync itself returns it. No CON-FAIL belongs here, as the connection never reached the
    // reactor.
    const std::vector<std::string> want = {"C:CON-START", "C:ERROR"};
    if (run.events != want) {
      wrong += "events:";
      for (const auto& e : run.events) wrong += " " + e;
    }
  }
  fprintf(stderr, "%s\n", wrong.c_str());
  _exit(wrong.empty() ? 0 : 1);
}

TEST(BRHTTPConnectionDeathTest, SocketThatStaysBlockingFailsTheConnect) {
  // The child starts afresh, as the peer's thread may hold a lock at a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This peer does accept connections, so a failed connect in the child comes from the blocked
  // switch and not from a missing listener.
  LoopbackPeer peer([](int fd, int) { LoopbackPeer::readAll(fd); });
  EXPECT_EXIT(connectWhileSocketsStayBlocking(peer.port()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
