#include "zvhttpstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devservice.h"
#include "pyoracle.h"

namespace {

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = (char)(rng() & 0xFF);
  return s;
}

// Milliseconds since began.
int64_t msSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
}

class HTTPStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new DevService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ds_.ok()) << "the emulated service did not start"; }

  // A stream on a file of the emulated service, with the session cookie.
  // extra is one more header (name, value) or nullptr.
  IZVHTTPStream* open(const std::string& fileid, unsigned mode, unsigned hints, IZVHTTPConnPool* pool = nullptr,
                      const char* const* extra = nullptr) {
    cookie_ = "valtoken=" + ds_.valtoken() + ";";
    const char* headers[] = {"Cookie", cookie_.c_str(), extra ? extra[0] : nullptr, extra ? extra[1] : nullptr,
                             nullptr};
    IZVHTTPStream* s = nullptr;
    EXPECT_EQ(ZVHTTPStream__new(&s, pool, ds_.fileURL(fileid).c_str(), mode, hints, headers), BRERR_NONE);
    return s;
  }

  static DevService* service_;
  DevService& ds_ = *service_;
  std::string cookie_;
};

DevService* HTTPStreamTest::service_ = nullptr;

TEST_F(HTTPStreamTest, LinearReadsShareOneGet) {
  std::string data = pattern(200000);
  std::string id = ds_.seed("r/linear.bin", data);
  ds_.clearLog();
  // Through a keep-alive pool: the stream takes and hands back its
  // connections there.
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 8);
  IZVHTTPStream* s = open(id, ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR, pool);
  pool->dnref();
  std::vector<char> buf(4096);
  for (broff_t off : {0, 4096, 8192}) {
    ASSERT_EQ(s->pread(buf.data(), 4096, off), 4096) << off;
    EXPECT_TRUE(std::string(buf.data(), 4096) == data.substr((size_t)off, 4096)) << off;
  }
  ASSERT_EQ(s->pread(buf.data(), 4096, 100000), 4096);
  EXPECT_TRUE(std::string(buf.data(), 4096) == data.substr(100000, 4096));
  EXPECT_EQ(s->close(), BRERR_NONE);
  std::vector<DevService::Request> log = ds_.fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  // Bounded from the first read: a handle that reads a little of a large
  // file costs the service that little, never the rest of the file.
  EXPECT_EQ(log[0].range, "bytes=0-131071");
  EXPECT_EQ(log[1].range, "bytes=100000-231071");
  s->dnref();
}

// A reader that goes on where the open GET's range ends has the next GET
// ask for twice as much; a jump starts again from the read's own length.
TEST_F(HTTPStreamTest, SequentialGetsGrowWhileTheReaderStaysSequential) {
  const size_t size = 1200 * 1024;
  std::string data = pattern(size, 5);
  std::string id = ds_.seed("r/grow.bin", data);
  ds_.clearLog();
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 8);
  IZVHTTPStream* s = open(id, ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR, pool);
  pool->dnref();
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    brssize_t n = s->pread(buf.data(), buf.size(), (broff_t)got.size());
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf.data(), (size_t)n);
  }
  EXPECT_TRUE(got == data) << got.size();
  // A jump: back to one read's worth.
  ASSERT_EQ(s->pread(buf.data(), 4096, 300000), 4096);
  EXPECT_TRUE(std::string(buf.data(), 4096) == data.substr(300000, 4096));
  EXPECT_EQ(s->close(), BRERR_NONE);
  std::vector<std::string> ranges;
  for (const DevService::Request& r : ds_.fileRequests()) ranges.push_back(r.range);
  const std::vector<std::string> want = {"bytes=0-131071", "bytes=131072-393215", "bytes=393216-917503",
                                         "bytes=917504-1966079", "bytes=300000-431071"};
  EXPECT_EQ(ranges, want);
  s->dnref();
}

// With the linear hint, a read far ahead of the open GET or behind it is a
// bounded GET of its own (at least 128 KiB, kept for the reads inside it)
// and the sequential GET goes on where it was.
TEST_F(HTTPStreamTest, FarReadsTakeABoundedWindowAndKeepTheSequentialGet) {
  std::string data = pattern(3 * 1024 * 1024);
  std::string id = ds_.seed("r/window.bin", data);
  ds_.clearLog();
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 8);
  IZVHTTPStream* s = open(id, ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR, pool);
  std::vector<char> buf(4096);
  const broff_t far = 2 * 1024 * 1024;
  for (broff_t off : {(broff_t)0, (broff_t)4096, far, far + 8192, far + 128 * 1024 - 4096, (broff_t)8192,
                      (broff_t)1000, (broff_t)12288, (broff_t)(data.size() - 100)}) {
    brssize_t want = off + 4096 <= (broff_t)data.size() ? 4096 : (brssize_t)(data.size() - off);
    ASSERT_EQ(s->pread(buf.data(), 4096, off), want) << off;
    EXPECT_TRUE(std::string(buf.data(), (size_t)want) == data.substr((size_t)off, (size_t)want)) << off;
  }
  std::vector<DevService::Request> log = ds_.fileRequests();
  std::vector<std::string> ranges;
  for (const DevService::Request& r : log) ranges.push_back(r.method + " " + r.range);
  const std::vector<std::string> want = {"GET bytes=0-131071", "GET bytes=2097152-2228223", "GET bytes=1000-132071",
                                         "GET bytes=3145628-3276699"};
  EXPECT_EQ(ranges, want);
  // The window's connection went back to the pool.
  EXPECT_GE(pool->idleCount(), 1);
  EXPECT_EQ(s->close(), BRERR_NONE);
  s->dnref();
  pool->dnref();
}

// abortRead from another thread ends a read that waits on a service that
// does not answer: BRERR_INTR at once (never a short read taken for the
// end of the file), and the next read opens a new GET that reads.
TEST_F(HTTPStreamTest, AbortEndsAWaitingReadAndTheNextReadsAgain) {
  std::string data = pattern(300000);
  std::string id = ds_.seed("r/abort.bin", data);
  ds_.addFault(R"({"transfer": "GET", "action": "stall", "seconds": 60, "after_bytes": 100000})");
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 8);
  IZVHTTPStream* s = open(id, ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR, pool);
  IZVReadAbort* side = nullptr;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVREADABORT, (void**)&side), BRERR_NONE);
  std::vector<char> buf(300000);
  ASSERT_EQ(s->pread(buf.data(), 65536, 0), 65536);
  // The next read waits at the stall; the cut ends it.
  std::thread cutter([&] {
    brthread__sleep(300);
    side->abortRead();
  });
  brssize_t n = 0;
  for (broff_t off = 65536; n >= 0 && off < 300000; off += n) {
    n = s->pread(buf.data() + off, 65536, off);
    if (n == 0) break;
  }
  cutter.join();
  side->dnref();
  EXPECT_EQ(n, BRERR_INTR);
  ds_.control("DELETE", "/faults");
  ASSERT_EQ(s->pread(buf.data(), 65536, 200000), 65536);
  EXPECT_TRUE(std::string(buf.data(), 65536) == data.substr(200000, 65536));
  EXPECT_EQ(s->close(), BRERR_NONE);
  s->dnref();
  pool->dnref();
}

// The interrupt may come before the read has a connection to cut (the drive
// hands it over as soon as the read is known): the connection the read then
// takes is cut at once, instead of the read waiting out the service.
TEST_F(HTTPStreamTest, AnAbortBeforeTheReadHasAConnectionStillEndsIt) {
  std::string id = ds_.seed("r/early.bin", pattern(300000));
  ds_.addFault(R"({"transfer": "GET", "action": "stall", "seconds": 120})");
  // Connections wait up to the stall, so only the cut can end the read early.
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, 120000, 8);
  IZVHTTPStream* s = open(id, ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR, pool);
  IZVReadAbort* side = nullptr;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVREADABORT, (void**)&side), BRERR_NONE);
  side->abortRead();
  std::vector<char> buf(65536);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s->pread(buf.data(), 65536, 0), BRERR_INTR);
  // Half the stall: a wide margin for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  side->dnref();
  ds_.control("DELETE", "/faults");
  EXPECT_EQ(s->pread(buf.data(), 65536, 0), 65536);
  EXPECT_EQ(s->close(), BRERR_NONE);
  s->dnref();
  pool->dnref();
}

// A listener on loopback whose accept queue is full, so a connect to it
// waits (its handshake is never answered) until the connecting side gives
// up: a service too busy, or stopped, to take connections.
class FullListener {
 public:
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, (struct sockaddr*)&a, len) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, (struct sockaddr*)&a, &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Connections until one is not answered: the queue is then full.
    for (int i = 0; i < 16; i++) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c < 0) return;
      clients_.push_back(c);
      if (connect(c, (struct sockaddr*)&a, sizeof a) == 0) continue;
      struct pollfd p = {c, POLLOUT, 0};
      if (poll(&p, 1, 1000) == 0) {
        full_ = true;
        return;
      }
    }
  }
  ~FullListener() {
    for (int c : clients_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  bool full() const { return full_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> clients_;
};

// A read whose new connection waits on a service that takes none ends at
// its abort, without waiting out the connect time-out: whether the abort
// comes as it connects or before it began.
TEST_F(HTTPStreamTest, AnAbortEndsAReadWhoseConnectWaits) {
  FullListener busy;
  ASSERT_TRUE(busy.full());
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "abort before the read" : "abort while it connects");
    ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 8);
    IZVHTTPStream* s = nullptr;
    ASSERT_EQ(ZVHTTPStream__new(&s, pool, busy.url("/f").c_str(), ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR, nullptr),
              BRERR_NONE);
    IZVReadAbort* side = nullptr;
    ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVREADABORT, (void**)&side), BRERR_NONE);
    if (early) side->abortRead();
    std::thread cutter([&] {
      if (early) return;
      brthread__sleep(300);
      side->abortRead();
    });
    std::vector<char> buf(4096);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s->pread(buf.data(), buf.size(), 0), BRERR_INTR);
    // The connect time-out is 30 s: half of it is a wide margin for a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    cutter.join();
    side->dnref();
    s->dnref();
    pool->dnref();
  }
}

TEST_F(HTTPStreamTest, BoundedReadsAndTheEnd) {
  std::string data = pattern(5000);
  std::string id = ds_.seed("r/bounded.bin", data);
  ds_.clearLog();
  IZVHTTPStream* s = open(id, ZVSTREAM_READ, 0);
  char buf[64];
  ASSERT_EQ(s->pread(buf, 10, 5), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(5, 10));
  EXPECT_EQ(s->pread(buf, 64, 4990), 10) << "a range past the end is cut";
  EXPECT_EQ(s->pread(buf, 10, 5000), 0) << "416 is the end of the file";
  std::vector<DevService::Request> log = ds_.fileRequests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].range, "bytes=5-14");
  EXPECT_EQ(log[2].status, 416);
  // read and seek move the position.
  EXPECT_EQ(s->seek(100, ZVSTREAM_SEEK_SET), 100);
  ASSERT_EQ(s->read(buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), data.substr(100, 8));
  EXPECT_EQ(s->seek(-500, ZVSTREAM_SEEK_CUR), 0);
  EXPECT_EQ(s->seek(0, ZVSTREAM_SEEK_END), BRERR_UNSUPPORTED);
  EXPECT_EQ(s->seek(0, 7), BRERR_INVAL);
  s->dnref();
}

TEST_F(HTTPStreamTest, ConsecutiveWritesShareOnePut) {
  std::string id = ds_.seed("w/runs.bin", std::string(300, 'x'));
  ds_.clearLog();
  IZVHTTPStream* s = open(id, ZVSTREAM_WRITE, 0);
  std::string a = pattern(100, 2), b = pattern(100, 3), c = pattern(100, 4), d = pattern(20, 5);
  EXPECT_EQ(s->pwrite(a.data(), 100, 0), 100);
  EXPECT_EQ(s->pwrite(b.data(), 100, 100), 100);
  EXPECT_EQ(s->pwrite(c.data(), 100, 200), 100);
  EXPECT_EQ(s->pwrite(d.data(), 20, 50), 20);
  EXPECT_EQ(s->sync(), BRERR_NONE);
  std::vector<DevService::Request> log = ds_.fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].range, "bytes=0-");
  EXPECT_EQ(log[0].expect, "100-Continue");
  EXPECT_EQ(log[0].encoding, "chunked");
  EXPECT_EQ(log[0].bodyLen, 300);
  EXPECT_EQ(log[1].range, "bytes=50-");
  std::string want = a + b + c;
  want.replace(50, 20, d);
  EXPECT_TRUE(ds_.content(id) == want);
  s->dnref();
}

TEST_F(HTTPStreamTest, TruncationForms) {
  std::string id = ds_.seed("w/trunc0.bin", pattern(10000));
  ds_.clearLog();
  IZVHTTPStream* s = open(id, ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE, 0);
  EXPECT_EQ(s->pwrite("abc", 3, 0), 3);
  EXPECT_EQ(s->close(), BRERR_NONE);
  std::vector<DevService::Request> log = ds_.fileRequests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "-");
  EXPECT_EQ(ds_.content(id), "abc");
  s->dnref();

  id = ds_.seed("w/trunc4096.bin", pattern(10000));
  ds_.clearLog();
  s = open(id, ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE, 0);
  EXPECT_EQ(s->pwrite("xyz", 3, 4096), 3);
  EXPECT_EQ(s->pwrite("!", 1, 4099), 1);
  EXPECT_EQ(s->close(), BRERR_NONE);
  log = ds_.fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "-");
  EXPECT_EQ(log[0].bodyLen, 0);
  EXPECT_EQ(log[1].range, "bytes=4096-");
  EXPECT_TRUE(ds_.content(id) == std::string(4096, '\0') + "xyz!") << "the file was emptied first";
  s->dnref();

  // Without a write, a sync or a close empties the file with one empty PUT
  // (the stream declares no length of its own then, whatever its headers).
  for (bool bySync : {true, false}) {
    id = ds_.seed("w/truncnone.bin", pattern(10000));
    ds_.clearLog();
    s = open(id, ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE, 0);
    EXPECT_EQ(bySync ? s->sync() : s->close(), BRERR_NONE) << bySync;
    EXPECT_EQ(ds_.content(id), "") << bySync;
    EXPECT_EQ(s->sync(), BRERR_NONE) << bySync;
    EXPECT_EQ(s->close(), BRERR_NONE) << bySync;
    log = ds_.fileRequests();
    ASSERT_EQ(log.size(), 1u) << bySync;
    EXPECT_EQ(log[0].method, "PUT");
    EXPECT_EQ(log[0].range, "-");
    EXPECT_EQ(log[0].bodyLen, 0);
    s->dnref();
  }
}

// A length the request refuses does not frame the upload: it goes in chunks.
TEST_F(HTTPStreamTest, RefusedLengthHeaderLeavesTheUploadChunked) {
  std::string id = ds_.seed("w/badlength.bin", "old");
  ds_.clearLog();
  const char* badLength[] = {"Content-Length", "lots"};
  IZVHTTPStream* s = open(id, ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE, 0, nullptr, badLength);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pwrite("abc", 3, 0), 3);
  EXPECT_EQ(s->close(), BRERR_NONE);
  std::vector<DevService::Request> log = ds_.fileRequests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].encoding, "chunked");
  EXPECT_EQ(ds_.content(id), "abc");
  s->dnref();
}

TEST_F(HTTPStreamTest, OffsetPastWhatTheServiceHoldsIsOutOfRange) {
  std::string id = ds_.seed("w/far.bin", "near");
  IZVHTTPStream* s = open(id, ZVSTREAM_WRITE, 0);
  // The emulated service holds a file to at most 16 MiB past its end.
  EXPECT_EQ(s->pwrite("z", 1, (broff_t)1 << 30), BRERR_RANGE);
  // Not a refusal of ranged writes: a write in range still goes out.
  EXPECT_EQ(s->pwrite("!", 1, 4), 1);
  EXPECT_EQ(s->close(), BRERR_NONE);
  EXPECT_EQ(ds_.content(id), "near!");
  s->dnref();
}

TEST_F(HTTPStreamTest, RefusedInterimAnswerEndsWriting) {
  std::string id = ds_.seed("w/no100.bin", "old");
  ds_.addFault("{\"transfer\": \"PUT\", \"path\": \"" + id + "\", \"action\": \"no100\"}");
  IZVHTTPStream* s = open(id, ZVSTREAM_WRITE, 0);
  EXPECT_EQ(s->pwrite("abc", 3, 0), BRERR_UNSUPPORTED);
  EXPECT_EQ(s->pwrite("abc", 3, 0), ZVHTTPSTREAM_ERR_REFUSED);
  EXPECT_EQ(s->pwrite("abc", 3, 10), ZVHTTPSTREAM_ERR_REFUSED);
  EXPECT_EQ(ds_.content(id), "old");
  s->dnref();
}

// A reader and a writer share one stream: the refusal the writer meets is
// state the reader's range answers consult, so both go through the mutex
// (ThreadSanitizer reports the refusal's write otherwise).
TEST_F(HTTPStreamTest, RefusalOnOneThreadWhileAnotherReads) {
  const std::string data = pattern(64000, 5);
  std::string id = ds_.seed("w/shared.bin", data);
  ds_.addFault("{\"transfer\": \"PUT\", \"path\": \"" + id + "\", \"action\": \"no100\"}");
  IZVHTTPStream* s = open(id, ZVSTREAM_READ | ZVSTREAM_WRITE, 0);
  std::thread reader([&] {
    std::vector<char> buf(1000);
    for (int i = 0; i < 20; i++) {
      const broff_t at = (broff_t)((i * 7919) % 63) * 1000;
      ASSERT_EQ(s->pread(buf.data(), 1000, at), 1000);
      EXPECT_TRUE(std::string(buf.data(), 1000) == data.substr((size_t)at, 1000)) << at;
    }
  });
  EXPECT_EQ(s->pwrite("abc", 3, 0), BRERR_UNSUPPORTED);
  EXPECT_EQ(s->pwrite("abc", 3, 10), ZVHTTPSTREAM_ERR_REFUSED);
  reader.join();
  EXPECT_TRUE(ds_.content(id) == data);
  s->dnref();
}

TEST_F(HTTPStreamTest, DroppedBodyFailsThatReadOnly) {
  std::string data = pattern(300000);
  std::string id = ds_.seed("r/drop.bin", data);
  ds_.addFault("{\"transfer\": \"GET\", \"path\": \"" + id + "\", \"action\": \"drop\", \"after_bytes\": 70000}");
  ds_.clearLog();
  IZVHTTPStream* s = open(id, ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR);
  std::vector<char> buf(65536);
  broff_t at = 0;
  brssize_t rc;
  // The bytes before the drop arrive; the read that meets the drop fails.
  while ((rc = s->pread(buf.data(), 65536, at)) > 0) {
    ASSERT_TRUE(std::string(buf.data(), (size_t)rc) == data.substr((size_t)at, (size_t)rc)) << at;
    at += rc;
  }
  EXPECT_LT(rc, 0);
  EXPECT_LE(at, 70000);
  // The same offset again: a new GET, not the dead one.
  ASSERT_EQ(s->pread(buf.data(), 65536, at), 65536);
  EXPECT_TRUE(std::string(buf.data(), 65536) == data.substr((size_t)at, 65536));
  std::vector<DevService::Request> log = ds_.fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, "bytes=" + std::to_string(at) + "-" + std::to_string(at + 128 * 1024 - 1));
  s->dnref();
}

// A response that stops part way, on the sequential GET and on a far read's
// bounded one: the read that meets the stall answers the bytes before it
// after one read time-out; the next read answers the stall at once instead
// of waiting a second time-out on the same response; once the stall is
// lifted, the read after that asks the service afresh from its offset.
TEST_F(HTTPStreamTest, AStalledResponseIsNeverWaitedOnAgain) {
  const int boundMs = 3000;
  std::string data = pattern(3 * 1024 * 1024, 7);
  std::string id = ds_.seed("r/stalled.bin", data);
  const broff_t far = 2 * 1024 * 1024;
  struct Case {
    const char* name;
    broff_t first;  // a small read there first (none: -1), answered before the stall
    broff_t at;     // the read that meets the stall
  } cases[] = {{"sequential", -1, 0}, {"far", 0, far}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds_.control("DELETE", "/faults");
    ds_.addFault(
        "{\"transfer\": \"GET\", \"action\": \"stall\", \"after_bytes\": 100000, \"seconds\": 60, \"times\": -1}");
    ds_.clearLog();
    ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, boundMs, 8);
    IZVHTTPStream* s = open(id, ZVSTREAM_READ, ZVHTTPSTREAM_HINT_LINEAR, pool);
    pool->dnref();
    std::vector<char> buf(300000);
    if (c.first >= 0) {
      ASSERT_EQ(s->pread(buf.data(), 4096, c.first), 4096);
    }
    ASSERT_EQ(s->pread(buf.data(), 300000, c.at), 100000);
    EXPECT_TRUE(std::string(buf.data(), 100000) == data.substr((size_t)c.at, 100000));
    const auto next = std::chrono::steady_clock::now();
    EXPECT_EQ(s->pread(buf.data(), 65536, c.at + 100000), BRERR_TIMEDOUT);
    // Half a time-out: far beyond an answer given at once, far below a wait.
    EXPECT_LT(msSince(next), boundMs / 2);
    ds_.control("DELETE", "/faults");
    ASSERT_EQ(s->pread(buf.data(), 65536, c.at + 100000), 65536);
    EXPECT_TRUE(std::string(buf.data(), 65536) == data.substr((size_t)c.at + 100000, 65536));
    std::vector<DevService::Request> log = ds_.fileRequests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().range.rfind("bytes=" + std::to_string(c.at + 100000) + "-", 0), 0u) << log.back().range;
    EXPECT_EQ(s->close(), BRERR_NONE);
    s->dnref();
  }
}

// An upload the service stops taking (it reads none of the body) while the
// writes go on until the sockets hold no more: the write that meets the
// stall answers within one write time-out, and the upload is never waited
// on again: the next write, the sync and the close fail at once.  After
// the close, with the stall lifted, the stream writes again.
TEST_F(HTTPStreamTest, AStalledUploadIsNeverWaitedOnAgain) {
  const int boundMs = 2000;
  const std::string block = pattern(1 << 20, 9);
  std::string id = ds_.seed("w/stalled.bin", "old");
  ds_.addFault(R"({"transfer": "PUT", "action": "stall", "after_bytes": 0, "seconds": 60, "times": -1})");
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, boundMs, 8);
  IZVHTTPStream* s = open(id, ZVSTREAM_WRITE, 0, pool);
  pool->dnref();
  // Loopback sockets take some megabytes before a send waits.
  broff_t at = 0;
  brssize_t n = (brssize_t)block.size();
  for (int i = 0; i < 256 && n == (brssize_t)block.size(); i++, at += n > 0 ? n : 0)
    n = s->pwrite(block.data(), block.size(), at);
  EXPECT_TRUE(n == BRERR_TIMEDOUT || (n >= 0 && n < (brssize_t)block.size())) << n;
  // Each would wait another whole time-out on the stalled upload.
  const auto next = std::chrono::steady_clock::now();
  EXPECT_EQ(s->pwrite(block.data(), block.size(), at), BRERR_IO);
  EXPECT_EQ(s->sync(), BRERR_TIMEDOUT);
  EXPECT_EQ(s->close(), BRERR_TIMEDOUT);
  EXPECT_LT(msSince(next), boundMs / 2);
  ds_.control("DELETE", "/faults");
  EXPECT_EQ(s->pwrite("new", 3, 0), 3);
  EXPECT_EQ(s->close(), BRERR_NONE);
  EXPECT_EQ(ds_.content(id), "new");
  s->dnref();
}

TEST_F(HTTPStreamTest, RefusedUploadFailsAtSyncAndClose) {
  for (int status : {507, 500}) {
    std::string id = ds_.seed("w/refused" + std::to_string(status) + ".bin", "old");
    ds_.addFault("{\"transfer\": \"PUT\", \"path\": \"" + id + "\", \"status\": " + std::to_string(status) + "}");
    IZVHTTPStream* s = open(id, ZVSTREAM_WRITE, 0);
    EXPECT_EQ(s->pwrite("abc", 3, 0), 3);
    brerror_t want = status == 507 ? BRERR_NOSPACE : BRERR_IO;
    EXPECT_EQ(s->sync(), want) << status;
    EXPECT_EQ(s->close(), want) << "kept until close";
    EXPECT_EQ(s->close(), BRERR_NONE) << "close answered it";
    s->dnref();
  }
  // A PUT finished by a step whose answer was dropped still fails the close.
  std::string id = ds_.seed("w/ignored.bin", "old");
  ds_.addFault("{\"transfer\": \"PUT\", \"path\": \"" + id + "\", \"status\": 500}");
  IZVHTTPStream* s = open(id, ZVSTREAM_WRITE, ZVHTTPSTREAM_HINT_LINEAR);
  EXPECT_EQ(s->pwrite("abc", 3, 0), 3);
  char buf[4];
  EXPECT_EQ(s->pread(buf, 3, 0), 3);  // read from what this handle wrote
  brerror__discard(s->sync());  // the answer a careless caller never reads
  EXPECT_EQ(s->close(), BRERR_IO);
  s->dnref();
}

// Two scripted peers in Python: one that ignores Range (the standard
// library's file server) and one that answers 206 from the wrong offset.
TEST(HTTPStreamPeers, WholeFileAnswersAreSkippedAndWritesRefused) {
  TempFile file(pattern(20000, 9));
  ASSERT_TRUE(file.ok());
  std::string dir = file.path().substr(0, file.path().rfind('/'));
  std::string name = file.path().substr(file.path().rfind('/') + 1);
  ChildProcess srv("cd '" + dir +
                       "' && exec python3 -u -c 'import http.server, socketserver\n"
                       "h = http.server.SimpleHTTPRequestHandler\n"
                       "h.log_message = lambda *a: None\n"
                       "s = http.server.ThreadingHTTPServer((\"127.0.0.1\", 0), h)\n"
                       "print(s.server_address[1]); print(\"ready\")\n"
                       "s.serve_forever()'",
                   "ready");
  ASSERT_GE(srv.lines().size(), 2u);
  std::string url = "http://127.0.0.1:" + srv.lines()[0] + "/" + name;
  IZVHTTPStream* s = nullptr;
  ASSERT_EQ(ZVHTTPStream__new(&s, nullptr, url.c_str(), ZVSTREAM_READ | ZVSTREAM_WRITE, 0, (const char**)nullptr),
            BRERR_NONE);
  std::vector<char> buf(4096);
  ASSERT_EQ(s->pread(buf.data(), 4096, 5000), 4096);
  EXPECT_TRUE(std::string(buf.data(), 4096) == pattern(20000, 9).substr(5000, 4096));
  // The GET stays open at the next offset.
  ASSERT_EQ(s->pread(buf.data(), 4096, 9096), 4096);
  EXPECT_TRUE(std::string(buf.data(), 4096) == pattern(20000, 9).substr(9096, 4096));
  EXPECT_EQ(s->pwrite("x", 1, 0), BRERR_UNSUPPORTED) << "no range support shown: no PUT";
  s->dnref();
}

TEST(HTTPStreamPeers, RangeFromTheWrongOffsetIsAnError) {
  ChildProcess srv("exec python3 -u -c 'import http.server\n"
                   "class H(http.server.BaseHTTPRequestHandler):\n"
                   "    def log_message(self, *a): pass\n"
                   "    def do_GET(self):\n"
                   "        self.send_response(206)\n"
                   "        self.send_header(\"Content-Range\", \"bytes 0-9/100\")\n"
                   "        self.send_header(\"Content-Length\", \"10\")\n"
                   "        self.end_headers()\n"
                   "        self.wfile.write(b\"0123456789\")\n"
                   "s = http.server.ThreadingHTTPServer((\"127.0.0.1\", 0), H)\n"
                   "print(s.server_address[1]); print(\"ready\")\n"
                   "s.serve_forever()'",
                   "ready");
  ASSERT_GE(srv.lines().size(), 2u);
  std::string url = "http://127.0.0.1:" + srv.lines()[0] + "/f";
  for (unsigned hints : {0u, ZVHTTPSTREAM_HINT_LINEAR}) {
    IZVHTTPStream* s = nullptr;
    ASSERT_EQ(ZVHTTPStream__new(&s, nullptr, url.c_str(), ZVSTREAM_READ, hints, (const char**)nullptr), BRERR_NONE);
    char buf[10] = {0};
    EXPECT_EQ(s->pread(buf, 10, 50), BRERR_IO) << hints;
    EXPECT_EQ(s->pread(buf, 10, 0), 10) << "the right offset is served";
    s->dnref();
  }
}

TEST(HTTPStreamRetry, ConnectionFailuresAreRetriedTenTimesWithDoublingDelays) {
  // A port nobody listens on: every connect is refused.
  ChildProcess probe("exec python3 -u -c 'import socket\n"
                     "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1]); s.close()\n"
                     "print(\"ready\")'",
                     "ready");
  ASSERT_GE(probe.lines().size(), 2u);
  std::string url = "http://127.0.0.1:" + probe.lines()[0] + "/f";
  for (unsigned hints : {0u, ZVHTTPSTREAM_HINT_RETRYWRITES}) {
    IZVHTTPStream* s = nullptr;
    ASSERT_EQ(ZVHTTPStream__new(&s, nullptr, url.c_str(), ZVSTREAM_WRITE, hints, (const char**)nullptr), BRERR_NONE);
    std::vector<unsigned> delays;
    static_cast<ZVHTTPStream*>(s)->setSleep(
        [](void* ctx, unsigned ms) { static_cast<std::vector<unsigned>*>(ctx)->push_back(ms); }, &delays);
    EXPECT_EQ(s->pwrite("abc", 3, 0), BRERR_NOCONN);
    if (hints == 0) {
      EXPECT_TRUE(delays.empty());
    } else {
      ASSERT_EQ(delays.size(), 10u);
      unsigned total = 0;
      for (size_t i = 0; i < delays.size(); ++i) {
        EXPECT_EQ(delays[i], 500u << i);
        total += delays[i];
      }
      EXPECT_EQ(total, 511500u);
    }
    s->dnref();
  }
}

// Without hints every read is its own GET; with the linear hint a GET kept
// open for sequential reads must not go on with bytes from before a write.
TEST_F(HTTPStreamTest, RandomReadsAndWritesMatchALocalFile) {
  const struct {
    unsigned hints;
    int steps;
  } cases[] = {{0u, 2000}, {ZVHTTPSTREAM_HINT_LINEAR, 500}};
  for (const auto& c : cases) {
    const unsigned hints = c.hints;
    SCOPED_TRACE(hints);
    std::string ref = pattern(65536, 11);
    std::string id = ds_.seed("w/random" + std::to_string(hints) + ".bin", ref);
    IZVHTTPStream* s = open(id, ZVSTREAM_READ | ZVSTREAM_WRITE, hints);
    std::mt19937 rng(77);
    std::vector<char> buf(8192);
    size_t next = 0;  // where a sequential read goes on
    for (int i = 0; i < c.steps; ++i) {
      size_t off = rng() % 3 == 0 ? next : rng() % (ref.size() + 100);
      size_t len = 1 + rng() % 4000;
      if (rng() % 2) {
        ASSERT_EQ(s->sync(), BRERR_NONE);
        brssize_t n = s->pread(buf.data(), (brsize_t)len, (broff_t)off);
        size_t want = off >= ref.size() ? 0 : std::min(len, ref.size() - off);
        ASSERT_EQ(n, (brssize_t)want) << "step " << i;
        ASSERT_TRUE(std::string(buf.data(), want) == ref.substr(off < ref.size() ? off : 0, want)) << "step " << i;
        next = off + want;
      } else {
        if (off > ref.size()) off = ref.size();  // no gaps: the service fills them
        std::string piece = pattern(len, (unsigned)i);
        ASSERT_EQ(s->pwrite(piece.data(), (brsize_t)len, (broff_t)off), (brssize_t)len) << "step " << i;
        if (ref.size() < off + len) ref.resize(off + len);
        ref.replace(off, len, piece);
      }
    }
    EXPECT_EQ(s->close(), BRERR_NONE);
    EXPECT_EQ(DevService::sha256(ds_.content(id)), DevService::sha256(ref));
    s->dnref();
  }
}

}  // namespace
