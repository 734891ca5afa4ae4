#include "qxexport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "devservice.h"
#include "logcapture.h"
#include "qximport.h"
#include "qxsvccache.h"
#include "testsupport.h"
#include "zvbase64.h"
#include "zvhttpconnpool.h"

namespace {

constexpr const char* kLegacy = "50000000-0000-4000-8000-000000000003";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Names of what a folder holds, sorted, one per line.
std::string listing(const std::string& dir) {
  return run_command("cd '" + dir + "' && find . -mindepth 1 | LC_ALL=C sort");
}

class Export : public DevServiceSuite<Export> {
 protected:
  void SetUp() override {
    DevServiceSuite<Export>::SetUp();
    ASSERT_FALSE(out_.path().empty());
    token_ = svc_->valtoken();
    api_ = svc_->apiURL();
  }

  // Seeds a file of size pseudo-random bytes into a service; returns its
  // file id.  extra: more JSON members ("names", "omit", ...).  Built here,
  // not in Python: a Python start costs seconds on a busy machine.
  std::string seed(const std::string& path, long size, long long mtime = 0, const std::string& extra = "",
                   const char* service = DevService::kHome) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u + (uint32_t)size + (uint32_t)path.size();
    for (char& c : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = (char)(x >> 24);
    }
    std::string b64(4 * ((size + 2) / 3) + 1, '\0');
    int n = zvbase64__encode((const unsigned char*)data.data(), (int)size, (unsigned char*)&b64[0], (int)b64.size(), 0);
    b64.resize(n > 0 ? n : 0);
    std::string json = "{\"serviceid\": \"" + std::string(service) + "\", \"path\": \"" + path +
                       "\", \"data_b64\": \"" + b64 + "\"" +
                       (mtime ? ", \"mtime\": " + std::to_string(mtime) : std::string()) +
                       (extra.empty() ? std::string() : ", " + extra.substr(1, extra.size() - 2)) + "}";
    std::string reply = svc_->control("POST", "/seed", json);
    size_t at = reply.find("\"fileid\": \"");
    if (at == std::string::npos) return "";
    at += 11;
    return reply.substr(at, reply.find('"', at) - at);
  }

  qxexport__args_t args(const std::string& folder, const char* service = DevService::kHome) {
    qxexport__args_t a = {};
    a.valtoken = token_.c_str();
    a.deviceid = DevService::kDevice;
    a.serviceid = service;
    folder_ = folder;
    a.localpath = folder_.c_str();
    a.apiurl = api_.c_str();
    a.cancel = &cancel_;
    a.bytesSent = &received_;
    a.destroot = out_.path().c_str();
    return a;
  }

  ScratchFolder out_{"qxexport"};
  std::string token_, api_, folder_;
  std::atomic<int> cancel_{0};
  std::atomic<int64_t> received_{0};
};

TEST_F(Export, FilesArriveWholeWithTheirTimes) {
  struct Case {
    const char* name;
    long size;
    long long mtime;
  } cases[] = {{"empty.txt", 0, 1300000000123LL}, {"one.bin", 1, 1400000000000LL}, {"big.bin", 3 << 20, 1500000000999LL}};
  for (const Case& c : cases) {
    std::string id = seed(std::string("Trip/") + c.name, c.size, c.mtime);
    qxexport__args_t a = args(out_.path());
    ASSERT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_NONE) << c.name;
    std::string local = out_.path() + "/" + c.name;
    EXPECT_TRUE(readFile(local) == svc_->content(id)) << c.name;
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ((long long)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000, c.mtime) << c.name;
    EXPECT_EQ(received_.load(), c.size);
  }
}

TEST_F(Export, ExistingFileStaysAndUnknownSizeIsFetched) {
  std::string id = seed("a.jpg", 1000);
  std::string local = out_.path() + "/a.jpg";
  { std::ofstream(local) << "mine"; }
  qxexport__args_t a = args(out_.path());
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_EXISTS);
  EXPECT_EQ(DevService::sha256(readFile(local)), DevService::sha256("mine"));

  // A record without "size" skips the space check and the short-body test.
  std::string noSize = seed("b.jpg", 5000, 0, "{\"omit\": [\"size\"]}");
  ASSERT_EQ(qxexport__perform(&a, noSize.c_str(), NULL), BRERR_NONE);
  EXPECT_TRUE(readFile(out_.path() + "/b.jpg") == svc_->content(noSize));
}

TEST_F(Export, FailedTransfersLeaveNoFile) {
  // Short read time-outs, so that a stall is seen quickly.
  IZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, 1000, 4);
  ZVHTTPConnPool__setInstance(pool);
  pool->dnref();
  struct Case {
    const char* fault;
    brerror_t want;
  } cases[] = {
      {"\"status\": 404", BRERR_FAULT},
      {"\"status\": 500", BRERR_FAULT},
      {"\"action\": \"drop\", \"after_bytes\": 1048576", BRERR_EOF},
      {"\"action\": \"stall\", \"seconds\": 5, \"after_bytes\": 65536", BRERR_TIMEDOUT},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(n++) + ".bin";
    std::string id = seed(name, 2 << 20);
    svc_->addFault("{\"transfer\": \"GET\", \"path\": \"/" + id + "\", " + c.fault + "}");
    qxexport__args_t a = args(out_.path());
    EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), c.want) << c.fault;
    EXPECT_FALSE(exists(out_.path() + "/" + name)) << c.fault;
    // The next file goes through.
    std::string next = seed("next" + name, 100);
    EXPECT_EQ(qxexport__perform(&a, next.c_str(), NULL), BRERR_NONE) << c.fault;
  }
  ZVHTTPConnPool__setInstance(NULL);
}

TEST_F(Export, CancelDuringATrickledBody) {
  std::string id = seed("slow.bin", 1 << 20);
  svc_->addFault("{\"transfer\": \"GET\", \"path\": \"/" + id + "\", \"action\": \"trickle\", \"rate\": 65536, \"chunk\": 8192}");
  std::thread canceller([this] {
    // Cancels once bytes arrive: the flag is seen in the middle of the body.
    for (int i = 0; i < 3000 && received_.load() == 0; i++) usleep(10000);
    cancel_.store(1);
  });
  qxexport__args_t a = args(out_.path());
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_CANCELED);
  canceller.join();
  EXPECT_GT(received_.load(), 0);
  EXPECT_LT(received_.load(), 1 << 20);
  EXPECT_EQ(listing(out_.path()), "");
  // Cancelled before the start: nothing is asked of the service.
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_CANCELED);
}

TEST_F(Export, HostileNamesStayInside) {
  struct Case {
    const char* names;
    const char* local;
  } cases[] = {
      {"[\"..\"]", "_"}, {"[\".\"]", "_"}, {"[\"\"]", "_"}, {"[\"a/b\"]", "a_b"},
  };
  for (const Case& c : cases) {
    ScratchFolder dir("qxexport");
    std::string id = seed("", 10, 0, std::string("{\"names\": ") + c.names + "}");
    qxexport__args_t a = args(dir.path());
    a.destroot = dir.path().c_str();
    ASSERT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_NONE) << c.names;
    EXPECT_EQ(listing(dir.path()), std::string("./") + c.local + "\n") << c.names;
  }
  // A folder outside the destination (here: through a link) is refused.
  std::string id = seed("x.bin", 10);
  ASSERT_EQ(symlink("/tmp", (out_.path() + "/link").c_str()), 0);
  qxexport__args_t a = args(out_.path() + "/link");
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_INVAL);
  EXPECT_FALSE(exists("/tmp/x.bin") && readFile("/tmp/x.bin") == svc_->content(id));
  // A folder that is a file, or missing.
  { std::ofstream(out_.path() + "/plain") << "x"; }
  a = args(out_.path() + "/plain");
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_INVAL);
  a = args(out_.path() + "/missing");
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_INVAL);
}

TEST_F(Export, TooLongAPathIsAnError) {
  std::string deep = out_.path();
  while (deep.size() < 3900) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string name(250, 'n');
  std::string id = seed(name, 10);
  qxexport__args_t a = args(deep);
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_NAMETOOLONG);
  EXPECT_EQ(run_command("find '" + out_.path() + "' -type f"), "");
}

TEST_F(Export, OlderFirmwareOnIPv4TakesTheTokenInThePathNeverInALog) {
  IZVURL* url = NULL;
  ASSERT_EQ(ZVURL__newFromString(&url, api_.c_str()), BRERR_NONE);
  qximport__setServiceURLs(url, NULL);
  url->dnref();
  qxsvccache__init(token_.c_str(), 0);
  qxsvccache__forceUpdate(DevService::kDevice, kLegacy);
  std::string id = seed("old.bin", 4000, 0, "", kLegacy);
  svc_->clearLog();
  LogCapture logs;
  int verbosity = brlog_getverbosity();
  brlog_setverbosity(32);
  qxexport__args_t a = args(out_.path(), kLegacy);
  a.apiurl = NULL;  // the service cache's URL
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_NONE);
  brlog_setverbosity(verbosity);
  EXPECT_TRUE(readFile(out_.path() + "/old.bin") == svc_->content(id));
  std::string log = svc_->control("GET", "/log?kind=files");
  EXPECT_NE(log.find("/svc/files/" + token_ + "/"), std::string::npos);
  EXPECT_TRUE(logs.contains("no cookie"));
  EXPECT_TRUE(logs.contains("Getting Stream from"));
  for (const LogLine& l : logs.lines()) EXPECT_EQ(l.text.find(token_), std::string::npos) << l.text;
  qxsvccache__flush();
  qximport__setServiceURLs(NULL, NULL);
}

TEST(ExportErrorBits, ResultTable) {
  struct Case {
    brerror_t result;
    unsigned bits;
    int stop;
  } cases[] = {
      {BRERR_NOSPACE, QXCLIENTTASK_ERROR_NO_SPACE, 0}, {BRERR_NOCONN, QXCLIENTTASK_ERROR_NO_CONNECTION, 0},
      {-817, QXCLIENTTASK_ERROR_NO_SPACE, 1},           {-802, QXCLIENTTASK_ERROR_SERVICE_FAULT, 1},
      {-806, QXCLIENTTASK_ERROR_GENERIC, 1},            {-804, QXCLIENTTASK_ERROR_GENERIC, 0},
      {-500, QXCLIENTTASK_ERROR_GENERIC, 0},            {-400, QXCLIENTTASK_ERROR_GENERIC, 0},
      {BRERR_CANCELED, QXCLIENTTASK_ERROR_GENERIC, 0},  {BRERR_EXISTS, QXCLIENTTASK_ERROR_GENERIC, 0},
      {BRERR_FAULT, QXCLIENTTASK_ERROR_GENERIC, 0},     {-822, QXCLIENTTASK_ERROR_GENERIC, 0},
  };
  for (const Case& c : cases) {
    int stop = -1;
    EXPECT_EQ(qxexport__errorBits(c.result, &stop), c.bits) << c.result;
    EXPECT_EQ(stop, c.stop) << c.result;
  }
}

}  // namespace
