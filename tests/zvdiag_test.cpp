#include "zvdiag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cmdoracle.h"
#include "logcapture.h"
#include "streamfakes.h"
#include "tcpharness.h"
#include "zvhttpconnpool.h"
#include "zvhttpserver.h"
#include "zvproperties.h"

namespace {

// A page provider whose page is one cell of its own text.
class Page : public ZVObjBase<IZVDiagWebUI> {
 public:
  Page(const char* id, const char* cell) : id_(id), cell_(cell) {}
  const char* getDiagID() override { return id_.c_str(); }
  brerror_t handleDiagWebUI(ZVDiagWebData_s* d) override {
    EXPECT_EQ(d->diag->outputHTMLHeader(d, id_.c_str()), BRERR_NONE);
    EXPECT_EQ(d->diag->outputTableStart(d, "Col<1>", NULL), BRERR_NONE);
    EXPECT_EQ(d->diag->tdData(d, cell_.c_str(), 1), BRERR_NONE);
    EXPECT_EQ(d->diag->outputTableEnd(d), BRERR_NONE);
    EXPECT_EQ(d->diag->outputHTMLFooter(d), BRERR_NONE);
    return 0;
  }

 private:
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVDIAGWEBUI ? static_cast<IZVDiagWebUI*>(this) : NULL; }
  std::string id_, cell_;
};

// A page provider that runs write (a page or part of one) into sinks
// failing after each count of bytes in failAfter (-1: never), keeping each
// result, the bytes the sink took and the lengths of the writes it was
// offered; then runs it for the real page.
class SinkProbe : public ZVObjBase<IZVDiagWebUI> {
 public:
  explicit SinkProbe(std::function<brerror_t(ZVDiagWebData_s*)> write) : write_(std::move(write)) {}
  const char* getDiagID() override { return "SinkProbe"; }
  brerror_t handleDiagWebUI(ZVDiagWebData_s* d) override {
    std::lock_guard<std::mutex> hold(mu_);
    IZVStream* real = d->out;
    for (long long n : failAfter) {
      FakeSink sink;
      sink.fail_after = n;
      sink.fail_code = BRERR_NOCONN;
      d->out = &sink;
      results.push_back(write_(d));
      taken.push_back(sink.data.size());
      writes.push_back(sink.calls);
    }
    d->out = real;
    return write_(d);
  }
  // The page runs on the server's pool and curl's answer is what orders it
  // with the test; the sanitizer sees no order through another process, so
  // the test passes this lock after each change and each page.
  void sync() { std::lock_guard<std::mutex> hold(mu_); }
  std::vector<long long> failAfter;
  std::vector<brerror_t> results;
  std::vector<size_t> taken;
  std::vector<std::vector<brsize_t>> writes;

 private:
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVDIAGWEBUI ? static_cast<IZVDiagWebUI*>(this) : NULL; }
  std::function<brerror_t(ZVDiagWebData_s*)> write_;
  std::mutex mu_;
};

// "user:pw" in Base64.
const char kAuth[] = "dXNlcjpwdw==";

class DiagPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.reset(new TcpHarness(4, 5000, "TCP-DIAGTEST"));
    ASSERT_EQ(ZVHTTPServer__new(&http_), 0);
    ASSERT_EQ(h_->server()->addClientFactory(http_, 0), 0);
    port_ = h_->listenLoopback();
    ASSERT_EQ(h_->server()->startupServer(), BRERR_NONE);
  }
  void TearDown() override {
    brerror__discard(ZVDiag__shutdown(http_));  // a test may have shut the pages down already
    for (Page* p : pages_) {
      EXPECT_EQ(ZVDiag__unregisterWebUI(p), BRERR_NONE);
      p->dnref();
    }
    h_.reset();
    http_->dnref();
  }
  void page(const char* id, const char* cell) {
    Page* p = new Page(id, cell);
    ASSERT_EQ(ZVDiag__registerWebUI(p), 0) << id;
    pages_.push_back(p);
  }
  std::string curl(const std::string& args) { return run_command("curl -sS --max-time 10 " + args + " 2>&1"); }
  std::string url(const std::string& p) { return "'http://127.0.0.1:" + std::to_string(port_) + "/diag/" + p + "'"; }
  void expectStopsAtTheFirstFailedWrite(SinkProbe* probe, brerror_t whole, size_t minTotal);

  std::unique_ptr<TcpHarness> h_;
  IZVHTTPServer* http_ = nullptr;
  uint16_t port_ = 0;
  std::vector<Page*> pages_;
};

}  // namespace

TEST(DiagRegistry, IdsAreUniqueWithoutRegardToCase) {
  Page* a = new Page("RegTest", "");
  Page* b = new Page("regtest", "");
  EXPECT_EQ(ZVDiag__registerWebUI(a), 0);
  EXPECT_EQ(ZVDiag__registerWebUI(a), BRERR_BUSY);
  EXPECT_EQ(ZVDiag__registerWebUI(b), BRERR_BUSY);
  EXPECT_EQ(ZVDiag__unregisterWebUI(b), BRERR_NOENT) << "another provider holds the id";
  EXPECT_EQ(ZVDiag__unregisterWebUI(a), 0);
  EXPECT_EQ(ZVDiag__registerWebUI(b), 0);
  EXPECT_EQ(ZVDiag__unregisterWebUI(b), 0);
  a->dnref();
  b->dnref();
}

TEST_F(DiagPagesTest, CredentialIsRequiredForEveryPageButTheLogo) {
  page("DA", "a-page");
  page("DAB", "<script>x</script>");
  ASSERT_EQ(ZVDiag__register(http_, "/diag/", NULL, kAuth), 0);
  struct Case {
    std::string args;
    const char* status;
    const char* has;
  } cases[] = {
      {url(""), "HTTP/1.1 401", "WWW-Authenticate: Basic realm=\"Quintaro\""},
      {"-u user:wrong " + url(""), "HTTP/1.1 401", ""},
      {"-H 'Authorization: Basic DXNLCJPWDW==' " + url(""), "HTTP/1.1 401", ""},
      {"-H 'Authorization: BASIC dXNlcjpwdw==' " + url(""), "HTTP/1.1 200", "Build Details"},
      {"-u user:pw " + url("DAB/more"), "HTTP/1.1 200", "&lt;script&gt;x&lt;/script&gt;"},
      {"-u user:pw " + url("dab"), "HTTP/1.1 200", "Col&lt;1&gt;"},
      {"-u user:pw " + url("DAC"), "HTTP/1.1 200", "Process Uptime"},
      {"-u user:pw -H 'X-QJDiagURLBase: \"><b>' " + url(""), "HTTP/1.1 200", "href=\"/diag/DA\""},
      {url("logo.jpg"), "HTTP/1.1 200", "Content-Type: image/jpeg"},
      {"-u user:wrong " + url("logo.jpg"), "HTTP/1.1 200", "Last-Modified: Mon, 02 Jun 2008 21:54:15 GMT"},
      {url("LOGO.JPG"), "HTTP/1.1 401", ""},
  };
  for (const Case& c : cases) {
    std::string out = curl("-si " + c.args);
    EXPECT_EQ(out.substr(0, 12), c.status) << c.args << "\n" << out.substr(0, 400);
    EXPECT_NE(out.find(c.has), std::string::npos) << c.args << "\n" << out.substr(0, 2000);
    EXPECT_EQ(out.find("<script>"), std::string::npos) << c.args;
    EXPECT_EQ(out.find("\"><b>"), std::string::npos) << c.args;
  }
  // The logo is a whole JPEG of the announced length.
  std::string type = run_command("curl -sS --max-time 10 " + url("logo.jpg") + " | file -b - | cut -d, -f1");
  EXPECT_EQ(type, "JPEG image data\n");
  std::string head = curl("-sI -u user:pw " + url(""));
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
}

TEST_F(DiagPagesTest, UptimeCountsFromThePageObjectOnTheGivenClock) {
  static std::atomic<int64_t> now{7000000};
  ZVDiag__setTickSource([](void*) -> int64_t { return now.load(); }, NULL);
  ASSERT_EQ(ZVDiag__register(http_, "/diag/", NULL, kAuth), 0);
  const std::string cell = "<td valign=\"top\" bgcolor=\"#ffffff\">";
  struct Case {
    int64_t advance;
    const char* text;
  } cases[] = {{0, "0.00 seconds"}, {1500, "1.50 seconds"}, {98700, "100.20 seconds"}};
  for (const Case& c : cases) {
    now += c.advance;
    std::string page = curl("-s -u user:pw " + url(""));
    std::string want = "Process Uptime</th>" + cell + c.text + "</td>";
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page.substr(0, 3000);
  }
  ZVDiag__setTickSource(NULL, NULL);
}

TEST_F(DiagPagesTest, WithoutACredentialNothingButTheLogoIsShown) {
  page("DX", "x");
  ASSERT_EQ(ZVDiag__register(http_, "/diag/", NULL, NULL), 0);
  EXPECT_EQ(curl("-si " + url("")).substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(curl("-si -u user:pw " + url("DX")).substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(curl("-si -H 'Authorization: Basic ' " + url("DX")).substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(curl("-si " + url("logo.jpg")).substr(0, 12), "HTTP/1.1 200");
}

TEST_F(DiagPagesTest, ConnectionPoolPageAndItsRegistration) {
  ASSERT_EQ(ZVDiag__register(http_, "/diag/", NULL, kAuth), 0);
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 2);
  ZVHTTPConnPool* other = new ZVHTTPConnPool(NULL, -1, 2);
  ASSERT_EQ(ZVHTTPConnPool__setInstance(other), 0);
  ASSERT_EQ(ZVHTTPConnPool__setInstance(pool), 0);
  Page* probe = new Page("httpconnpool", "");
  EXPECT_EQ(ZVDiag__registerWebUI(probe), BRERR_BUSY) << "the instance's page is registered";
  std::string target = "http://127.0.0.1:" + std::to_string(port_) + "/";
  BRHTTPConnection_s* c[3] = {};
  for (auto& x : c) ASSERT_EQ(pool->getHTTPConn(target.c_str(), &x), 0);
  for (auto& x : c) ASSERT_EQ(pool->releaseHTTPConn(target.c_str(), x), 0);
  std::string out = curl("-s -u user:pw " + url("HTTPConnPool"));
  std::regex row("<tr><td bgcolor=\"#ffffff\">http://127\\.0\\.0\\.1:[0-9]+/?<td bgcolor=\"#ffffff\">0</td>"
                 "<td bgcolor=\"#ffffff\">[0-9]+</td></tr>");
  auto n = std::distance(std::sregex_iterator(out.begin(), out.end(), row), std::sregex_iterator());
  EXPECT_EQ(n, 2) << out;
  EXPECT_NE(out.find("HTTP CONNECTION POOL"), std::string::npos);
  ASSERT_EQ(ZVHTTPConnPool__setInstance(NULL), 0);
  EXPECT_EQ(ZVDiag__registerWebUI(probe), 0) << "clearing the instance leaves no page";
  EXPECT_EQ(ZVDiag__unregisterWebUI(probe), 0);
  probe->dnref();
  pool->dnref();
  other->dnref();
}

// The pool works on when its page id is taken, and says so.
TEST(DiagRegistry, PoolWhosePageIdIsTakenSaysSo) {
  Page* squatter = new Page("HTTPConnPool", "");
  ASSERT_EQ(ZVDiag__registerWebUI(squatter), 0);
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 2);
  LogCapture logs;
  EXPECT_EQ(ZVHTTPConnPool__setInstance(pool), 0);
  EXPECT_TRUE(logs.contains("Can't register the diagnostics page 'HTTPConnPool': -9")) << "the failure is told";
  EXPECT_EQ(ZVHTTPConnPool__setInstance(NULL), 0);
  EXPECT_EQ(ZVDiag__unregisterWebUI(squatter), 0) << "the other provider keeps its page";
  squatter->dnref();
  pool->dnref();
}

TEST_F(DiagPagesTest, CredentialAndUnitRowsComeFromTheProperties) {
  static const char* const kDefaults[] = {"diagauth", kAuth, "svcid", "SVC-<1>", "sku-name", "Home", NULL};
  ZVProperties* props = NULL;
  ASSERT_EQ(ZVPropertiesMacOS__new(&props, "com.kestrune.diagpagestest", kDefaults), 0);
  ASSERT_EQ(ZVDiag__register(http_, "/diag/", props, NULL), 0);
  EXPECT_EQ(curl("-si " + url("")).substr(0, 12), "HTTP/1.1 401");
  std::string out = curl("-s -u user:pw " + url(""));
  EXPECT_NE(out.find("Unit Specific Properties"), std::string::npos) << out;
  size_t svc = out.find(">SVC ID<"), sku = out.find(">SKU Name<");
  EXPECT_NE(svc, std::string::npos);
  EXPECT_LT(svc, sku) << "SVC ID comes first";
  EXPECT_NE(out.find("SVC-&lt;1&gt;"), std::string::npos);
  EXPECT_EQ(out.find("Build Details"), std::string::npos);
  ASSERT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
  ASSERT_EQ(ZVDiag__shutdown(http_), BRERR_NONE);
  props->dnref();
}

TEST_F(DiagPagesTest, PageHeaderReportsTheFirstFailedWrite) {
  page("DH", "h");
  // Failing at once, within the style sheet, and within the navigation.
  SinkProbe* probe = new SinkProbe([](ZVDiagWebData_s* d) { return d->diag->outputHTMLHeader(d, "probe"); });
  probe->failAfter = {0, 600, 1500, -1};
  ASSERT_EQ(ZVDiag__registerWebUI(probe), 0);
  ASSERT_EQ(ZVDiag__register(http_, "/diag/", NULL, kAuth), 0);
  probe->sync();
  std::string out = curl("-s -u user:pw " + url("SinkProbe"));
  probe->sync();
  EXPECT_NE(out.find("Quintaro Diagnostics : probe"), std::string::npos) << out.substr(0, 400);
  ASSERT_EQ(probe->results.size(), 4u);
  const size_t whole = probe->taken[3];
  EXPECT_EQ(probe->results[3], 0);
  ASSERT_GT(whole, 1500u) << "the header reaches the navigation";
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(probe->results[i], BRERR_NOCONN) << i;
    EXPECT_LT(probe->taken[i], whole) << i;
  }
  EXPECT_EQ(ZVDiag__unregisterWebUI(probe), 0);
  probe->dnref();
}

// The pool's page stops at the first failed write and returns it: a peer
// that stopped reading is not offered the rest of the page.
// A provider's page over sinks that fail after so many bytes: the whole
// page first, then failing at once, within the header and near its end.
// whole is the page's own result when every write succeeds; the failing
// write is the page's last and its failure is the page's result.
void DiagPagesTest::expectStopsAtTheFirstFailedWrite(SinkProbe* probe, brerror_t whole, size_t minTotal) {
  ASSERT_EQ(ZVDiag__registerWebUI(probe), 0);
  ASSERT_EQ(ZVDiag__register(http_, "/diag/", NULL, kAuth), 0);
  // A sink that never fails gives the writes of the whole page.
  probe->failAfter = {-1};
  probe->sync();
  curl("-s -u user:pw " + url("SinkProbe"));
  probe->sync();
  ASSERT_EQ(probe->results.size(), 1u);
  EXPECT_EQ(probe->results[0], whole) << "the page's own result when every write succeeds";
  const std::vector<brsize_t> writes = probe->writes[0];
  size_t total = 0;
  for (brsize_t n : writes) total += n;
  ASSERT_GT(total, minTotal);
  // Failing at once, within the header, and at the end of the page's table.
  probe->failAfter = {0, 600, (long long)total - 60};
  probe->results.clear();
  probe->writes.clear();
  probe->sync();
  curl("-s -u user:pw " + url("SinkProbe"));
  probe->sync();
  ASSERT_EQ(probe->results.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    // The failing write is the first one offered at or past the limit.
    const long long limit = probe->failAfter[i];
    size_t expect = 0;
    for (size_t before = 0; expect < writes.size() && (long long)before < limit;) before += writes[expect++];
    ASSERT_LT(expect, writes.size()) << limit;
    EXPECT_EQ(probe->results[i], BRERR_NOCONN) << limit;
    EXPECT_EQ(probe->writes[i].size(), expect + 1) << "nothing written after the failure, limit " << limit;
  }
  EXPECT_EQ(ZVDiag__unregisterWebUI(probe), 0);
}

TEST_F(DiagPagesTest, ConnectionPoolPageStopsAtTheFirstFailedWrite) {
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 2);
  SinkProbe* probe = new SinkProbe([pool](ZVDiagWebData_s* d) { return pool->handleDiagWebUI(d); });
  expectStopsAtTheFirstFailedWrite(probe, BRERR_NOENT, 1500);
  probe->dnref();
  pool->dnref();
}

// The connection server's own page: a reader that went away ends it, and
// the page says so instead of reporting success.
TEST_F(DiagPagesTest, ConnectionServerPageStopsAtTheFirstFailedWrite) {
  IZVDiagWebUI* page = nullptr;
  ASSERT_EQ(h_->server()->getifc(ZVTYPE_IID_IZVDIAGWEBUI, (void**)&page), BRERR_NONE);
  SinkProbe* probe = new SinkProbe([page](ZVDiagWebData_s* d) { return page->handleDiagWebUI(d); });
  expectStopsAtTheFirstFailedWrite(probe, BRERR_NONE, 1500);
  probe->dnref();
  page->dnref();
}
