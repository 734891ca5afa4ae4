#include "qxexport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "childprocess.h"
#include "devservice.h"
#include "zvserialize.h"
#include "logcapture.h"
#include "qxclienttaskqueue.h"
#include "qximport.h"
#include "qxsvccache.h"
#include "testsupport.h"
#include "zvbase64.h"
#include "zvhttpconnpool.h"

namespace {

constexpr const char* kLegacy = "50000000-0000-4000-8000-000000000003";

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The size of the largest regular file in dir (not below it), or -1; a
// download in progress shows there whatever name it has.
long long largestFile(const std::string& dir) {
  long long most = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) most = std::max(most, (long long)e.file_size(ec));
  }
  return most;
}

// Whether the local file holds exactly the service's bytes, by cmp.
bool sameAsService(const DevService& svc, const std::string& local, const std::string& fileid) {
  TempFile remote(svc.content(fileid));
  int status = -1;
  run_command("cmp '" + remote.path() + "' '" + local + "' 2>&1", &status);
  return status == 0;
}

// A new export task (count 1) of service folders or files of the Home
// service into the local folder dest.
QXClientExportTask* newExportTask(const std::vector<std::string>& fileids, const std::string& dest) {
  QXClientTaskReference* ref = new QXClientTaskReference("src", NULL, NULL, 0);
  for (const std::string& id : fileids) {
    IZVVQURI* u = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&u, DevService::kDevice, DevService::kHome, id.c_str()), BRERR_NONE);
    EXPECT_EQ(ref->appendURI(u), BRERR_NONE);
    u->dnref();
  }
  IZVURL* d = NULL;
  EXPECT_EQ(ZVURL__newFileURL(&d, dest.c_str()), BRERR_NONE);
  QXClientTask* t = NULL;
  EXPECT_EQ(QXClientExportTask__new(&t, "t1", ref, d), BRERR_NONE);
  ref->dnref();
  d->dnref();
  return static_cast<QXClientExportTask*>(t);
}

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
    parents_[field(reply, "fileid")] = field(reply, "parentid");
    return field(reply, "fileid");
  }
  static std::string field(const std::string& reply, const std::string& name) {
    size_t at = reply.find("\"" + name + "\": \"");
    if (at == std::string::npos) return "";
    at += name.size() + 5;
    return reply.substr(at, reply.find('"', at) - at);
  }
  std::map<std::string, std::string> parents_;  // file id -> its folder's id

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
    EXPECT_TRUE(read_whole_file(local) == svc_->content(id)) << c.name;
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
  EXPECT_EQ(DevService::sha256(read_whole_file(local)), DevService::sha256("mine"));

  // A record without "size" skips the space check and the short-body test.
  std::string noSize = seed("b.jpg", 5000, 0, "{\"omit\": [\"size\"]}");
  ASSERT_EQ(qxexport__perform(&a, noSize.c_str(), NULL), BRERR_NONE);
  EXPECT_TRUE(read_whole_file(out_.path() + "/b.jpg") == svc_->content(noSize));

  // No such file at the service: the fault; a folder: passed over.
  EXPECT_EQ(qxexport__perform(&a, "987654", NULL), BRERR_FAULT);
  std::string inFolder = seed("Dir/c.jpg", 10);
  EXPECT_EQ(qxexport__perform(&a, parents_[inFolder].c_str(), NULL), BRERR_NONE);
  EXPECT_EQ(listing(out_.path()), "./a.jpg\n./b.jpg\n");
}

TEST_F(Export, FailedTransfersLeaveNoFile) {
  // Short read time-outs, so that a stall is seen quickly.
  IZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, 1000, 4);
  EXPECT_EQ(ZVHTTPConnPool__setInstance(pool), BRERR_NONE);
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
  EXPECT_EQ(ZVHTTPConnPool__setInstance(NULL), BRERR_NONE);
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
  EXPECT_FALSE(exists("/tmp/x.bin") && read_whole_file("/tmp/x.bin") == svc_->content(id));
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
  zvsvcurl__set(url, NULL);
  url->dnref();
  EXPECT_EQ(qxsvccache__init(token_.c_str(), 0), BRERR_NONE);
  EXPECT_EQ(qxsvccache__forceUpdate(DevService::kDevice, kLegacy), BRERR_NONE);
  std::string id = seed("old.bin", 4000, 0, "", kLegacy);
  svc_->clearLog();
  LogCapture logs;
  int verbosity = brlog_getverbosity();
  brlog_setverbosity(32);
  qxexport__args_t a = args(out_.path(), kLegacy);
  a.apiurl = NULL;  // the service cache's URL
  EXPECT_EQ(qxexport__perform(&a, id.c_str(), NULL), BRERR_NONE);
  brlog_setverbosity(verbosity);
  EXPECT_TRUE(read_whole_file(out_.path() + "/old.bin") == svc_->content(id));
  std::string log = svc_->control("GET", "/log?kind=files");
  EXPECT_NE(log.find("/svc/files/" + token_ + "/"), std::string::npos);
  EXPECT_TRUE(logs.contains("no cookie"));
  EXPECT_TRUE(logs.contains("Getting Stream from"));
  for (const LogLine& l : logs.lines()) EXPECT_EQ(l.text.find(token_), std::string::npos) << l.text;
  EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
  zvsvcurl__set(NULL, NULL);
}

// A 2 MB file into a 1 MB file system: refused before the transfer when the
// record has its size, and removed when the disk fills during it; a 600 KB
// file exported twice is there the second time, not short of space.  The
// file system is a tmpfs mounted in a mount namespace of this test's own
// (unshare), where DISABLED_InsideSmallDisk runs as a child.
TEST_F(Export, FullDiskLeavesNothing) {
  std::string sized = seed("two.bin", 2 << 20);
  std::string unsized = seed("two-nosize.bin", 2 << 20, 0, "{\"omit\": [\"size\"]}");
  std::string fits = seed("six.bin", 600000, 1500000000000LL);
  std::string mnt = out_.path() + "/small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  int status = 0;
  std::string out = run_command("QXEXPORT_MNT='" + mnt + "' QXEXPORT_API='" + api_ + "' QXEXPORT_TOKEN='" + token_ +
                                    "' QXEXPORT_IDS='" + sized + " " + unsized + " " + fits +
                                    "' unshare -rm sh -c 'mount -t tmpfs -o size=1m none \"$QXEXPORT_MNT\" && exec " +
                                    std::string(self) + " --gtest_also_run_disabled_tests " +
                                    "--gtest_filter=SmallDisk.DISABLED_InsideSmallDisk' 2>&1",
                                &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SmallDisk, DISABLED_InsideSmallDisk) {
  const char* mnt = getenv("QXEXPORT_MNT");
  ASSERT_NE(mnt, nullptr);
  std::string ids = getenv("QXEXPORT_IDS");
  std::istringstream words(ids);
  std::string sized, unsized, fits;
  words >> sized >> unsized >> fits;
  std::atomic<int> cancel{0};
  std::atomic<int64_t> received{0};
  qxexport__args_t a = {getenv("QXEXPORT_TOKEN"), DevService::kDevice, DevService::kHome, mnt, getenv("QXEXPORT_API"),
                        &cancel, 0, &received, mnt};
  brerror_t rc = qxexport__perform(&a, sized.c_str(), NULL);
  EXPECT_EQ(rc, BRERR_NOSPACE);
  EXPECT_EQ(received.load(), 0);  // refused before any byte
  int stop = -1;
  EXPECT_EQ(qxexport__errorBits(rc, &stop), QXCLIENTTASK_ERROR_NO_SPACE);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(qxexport__perform(&a, unsized.c_str(), NULL), BRERR_NOSPACE);
  EXPECT_GT(received.load(), 0);  // this one failed while writing
  EXPECT_EQ(listing(mnt), "");
  EXPECT_EQ(qxexport__perform(&a, fits.c_str(), NULL), BRERR_NONE);
  EXPECT_EQ(qxexport__perform(&a, fits.c_str(), NULL), BRERR_SKIPPED) << "there already, in a folder now nearly full";
}

// ---- the task ----

class ExportTask : public Export {
 protected:
  void SetUp() override {
    Export::SetUp();
    IZVURL* url = NULL;
    ASSERT_EQ(ZVURL__newFromString(&url, api_.c_str()), BRERR_NONE);
    zvsvcurl__set(url, NULL);
    url->dnref();
    dest_ = out_.path() + "/out";
    ASSERT_EQ(mkdir(dest_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (task_ != nullptr) task_->dnref();
    zvsvcurl__set(NULL, NULL);
  }

  // The id of the folder a seeded file sits in.
  std::string parentOf(const std::string& fileid) { return parents_[fileid]; }
  // A field of a record of the Home service, read by Python from its tree.
  std::string treeField(const std::string& fileid, const std::string& name) {
    TempFile f(svc_->control("GET", "/tree?serviceid=" + std::string(DevService::kHome)));
    std::string v = run_python("import json\nfor m in json.load(open('" + f.path() + "'))['files']:\n"
                               "    if m['fileid'] == '" + fileid + "': print(m['" + name + "'])");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // A new export task of the given service files or folders into dest_.
  QXClientExportTask* makeTask(const std::vector<std::string>& fileids) {
    task_ = newExportTask(fileids, dest_);
    return task_;
  }

  // The error records of the task as "mask uri" lines.
  std::string errors() {
    IZVIter* it = NULL;
    EXPECT_EQ(task_->iterateTaskErrors(&it), BRERR_NONE);
    std::string out;
    for (;;) {
      zvtype_t t = ZVTYPE_OWN;
      void* v = NULL;
      if (it->getNext(&t, &v) != BRERR_NONE) break;
      IZVObj* o = ZVRPCSerialize__asObj(t, v);
      // The list holds each record as its IQXClientTaskError side.
      IQXClientTaskError* e = static_cast<IQXClientTaskError*>(o);
      if (e != nullptr) {
        IZVURI* u = e->getErrorURI();
        IZVStr* text = u != nullptr ? u->toString() : nullptr;
        out += std::to_string(e->getErrorMask()) + " " + (text ? text->getString() : "-") + "\n";
        if (text) text->dnref();
        if (u) u->dnref();
      }
      o->dnref();
    }
    it->dnref();
    return out;
  }

  std::string dest_;
  QXClientExportTask* task_ = nullptr;
};

TEST_F(ExportTask, TripTreeArrivesWholeWithoutHiddenEntries) {
  struct File {
    const char* path;
    long size;
    long long mtime;
    std::string id;
  } files[] = {
      {"Trip/empty.txt", 0, 1300000000000LL, ""},
      {"Trip/Sub/b.bin", 100000, 1400000000500LL, ""},
      {"Trip/Sub/Deeper/c.bin", 20 << 20, 1500000000250LL, ""},
      {"Trip/Other/d.jpg", 3000, 1600000000000LL, ""},
  };
  for (File& f : files) f.id = seed(f.path, f.size > (8 << 20) ? 1 : f.size, f.mtime);
  // Control bodies are bounded: the big one goes up through the files URL.
  TempFile big(std::string(files[2].size, 'z') + "end");
  ASSERT_EQ(run_command("curl -s -o /dev/null -w '%{http_code}' -T '" + big.path() + "' -b 'valtoken=" + token_ +
                        "' '" + svc_->fileURL(files[2].id) + "'"),
            "200");
  seed("Trip/.hidden/x.bin", 10);
  seed("Trip/Sub/.DS_Store", 10);
  QXClientExportTask* t = makeTask({parentOf(files[0].id)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->getTaskTotalFiles(), 4);
  EXPECT_EQ(t->getTaskErrorCount(), 0) << errors();
  EXPECT_EQ(listing(dest_),
            "./Trip\n./Trip/Other\n./Trip/Other/d.jpg\n./Trip/Sub\n./Trip/Sub/Deeper\n./Trip/Sub/Deeper/c.bin\n"
            "./Trip/Sub/b.bin\n./Trip/empty.txt\n");
  for (const File& f : files) {
    std::string local = dest_ + "/" + f.path;
    EXPECT_TRUE(read_whole_file(local) == svc_->content(f.id)) << f.path;
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(std::to_string((long long)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000),
              treeField(f.id, "mtime"))
        << f.path;
  }
}

TEST_F(ExportTask, ExistingFileCountedAndLeftAlone) {
  std::string a = seed("Keep/a.txt", 100);
  std::string b = seed("Keep/b.txt", 200, 0, "{\"omit\": [\"size\"]}");
  ASSERT_EQ(mkdir((dest_ + "/Keep").c_str(), 0700), 0);
  { std::ofstream(dest_ + "/Keep/a.txt") << "local"; }
  std::string before = DevService::sha256(read_whole_file(dest_ + "/Keep/a.txt"));
  QXClientExportTask* t = makeTask({parentOf(a)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(DevService::sha256(read_whole_file(dest_ + "/Keep/a.txt")), before);
  EXPECT_TRUE(read_whole_file(dest_ + "/Keep/b.txt") == svc_->content(b));
  EXPECT_EQ(t->getTaskErrorCount(), 1);
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
  EXPECT_NE(errors().find("1 xqxvq://"), std::string::npos) << errors();
}

// The same export run again: every file already there as an export left
// it (size and time) is counted as skipped, not fetched and not an error;
// a local file of the name that differs in size or time is reported
// (BRERR_EXISTS, 0x1) and left alone.
TEST_F(ExportTask, ARunAgainSkipsWhatIsThereAndReportsOnlyOtherFiles) {
  std::string a = seed("Again/a.bin", 3000, 1500000000123LL);
  seed("Again/b.bin", 5000, 1500000000456LL);
  seed("Again/Sub/c.bin", 7000, 1500000000789LL);
  QXClientExportTask* t = makeTask({parentOf(a)});
  t->runTask(token_.c_str());
  ASSERT_EQ(t->getTaskErrorCount(), 0) << errors();
  task_->dnref();
  svc_->clearLog();
  t = makeTask({parentOf(a)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->getTaskErrorCount(), 0) << errors();
  EXPECT_EQ(t->getTaskErrorMask(), 0u);
  EXPECT_EQ(t->getTaskSkipCount(), 3);
  EXPECT_TRUE(svc_->entries("files").empty()) << "nothing fetched again";

  // Other bytes of another size under one name, the same bytes at another
  // time under another: both are someone else's files now.
  { std::ofstream(dest_ + "/Again/a.bin") << "mine"; }
  struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes((dest_ + "/Again/b.bin").c_str(), tv), 0);
  const std::string before = DevService::sha256(read_whole_file(dest_ + "/Again/b.bin"));
  task_->dnref();
  t = makeTask({parentOf(a)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskErrorCount(), 2) << errors();
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
  EXPECT_EQ(t->getTaskSkipCount(), 1);
  EXPECT_EQ(read_whole_file(dest_ + "/Again/a.bin"), "mine");
  EXPECT_EQ(DevService::sha256(read_whole_file(dest_ + "/Again/b.bin")), before);
}

TEST_F(ExportTask, FailedFileRecordedAndTheNextExported) {
  std::string bad = seed("Faults/a-bad.bin", 3000);
  std::string dropped = seed("Faults/b-dropped.bin", 2 << 20);
  std::string good = seed("Faults/c-good.bin", 3000);
  svc_->addFault("{\"transfer\": \"GET\", \"path\": \"/" + bad + "\", \"status\": 500}");
  svc_->addFault("{\"transfer\": \"GET\", \"path\": \"/" + dropped + "\", \"action\": \"drop\", \"after_bytes\": 1048576}");
  QXClientExportTask* t = makeTask({parentOf(good)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->getTaskErrorCount(), 2) << errors();
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
  EXPECT_NE(errors().find(":" + bad), std::string::npos) << errors();
  EXPECT_NE(errors().find(":" + dropped), std::string::npos) << errors();
  EXPECT_EQ(listing(dest_), "./Faults\n./Faults/c-good.bin\n");
}

TEST_F(ExportTask, FolderThatCannotBeMadeIsLeftOutWithItsContents) {
  std::string a = seed("Trip/Sub/a.txt", 10);
  seed("Trip/Sub/b.txt", 10);
  std::string c = seed("Trip/c.txt", 10);
  ASSERT_EQ(mkdir((dest_ + "/Trip").c_str(), 0700), 0);
  { std::ofstream(dest_ + "/Trip/Sub") << "a file, not a folder"; }
  ASSERT_EQ(symlink("/tmp", (dest_ + "/Link").c_str()), 0);
  std::string d = seed("Link/d.txt", 10);
  QXClientExportTask* t = makeTask({parentOf(c), parentOf(d)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  // One record for each folder left out, none for the files inside them.
  EXPECT_EQ(t->getTaskErrorCount(), 2) << errors();
  EXPECT_NE(errors().find(parentOf(a)), std::string::npos) << errors();
  EXPECT_TRUE(read_whole_file(dest_ + "/Trip/c.txt") == svc_->content(c));
  EXPECT_EQ(read_whole_file(dest_ + "/Trip/Sub"), "a file, not a folder");
  EXPECT_FALSE(exists("/tmp/d.txt"));
}

TEST_F(ExportTask, HostileNamesAtTheTopAndBelowStayInside) {
  std::string top = seed("", 10, 0, "{\"names\": [\"..\", \"\", \"f.txt\"]}");
  std::string dot = seed("", 10, 0, "{\"names\": [\".\", \"g.txt\"]}");
  std::string dotdot = treeField(parentOf(top), "parentid");
  QXClientExportTask* t = makeTask({dotdot, parentOf(dot)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskErrorCount(), 0) << errors();
  EXPECT_EQ(listing(dest_), "./_\n./_/_\n./_/_/f.txt\n./_/g.txt\n");
  // Nothing outside the destination.
  EXPECT_EQ(run_command("cd '" + out_.path() + "' && find . -mindepth 1 -not -path './out' -not -path './out/*'"), "");
}

TEST_F(ExportTask, DeepTreeStopsAt63Levels) {
  std::string path;
  for (int i = 0; i < 70; i++) path += "L" + std::to_string(i) + "/";
  std::string deepest = seed(path + "f.bin", 10);
  std::string top = seed("L0/top.bin", 10);
  QXClientExportTask* t = makeTask({parentOf(top)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->getTaskErrorCount(), 1) << errors();
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
  // Levels 0 to 62 are made: L0 .. L62.
  std::string deepestMade = run_command("cd '" + dest_ + "' && find . -type d | awk -F/ '{print NF-1}' | sort -n | tail -1");
  EXPECT_EQ(deepestMade, "63\n");
  EXPECT_TRUE(exists(dest_ + "/L0/top.bin"));
}

TEST_F(ExportTask, CancelBeforeAndDuringTheRun) {
  std::string id = seed("Slow/slow.bin", 1 << 20);
  QXClientExportTask* t = makeTask({parentOf(id)});
  EXPECT_EQ(t->cancelTask(), BRERR_NONE);
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  EXPECT_EQ(listing(dest_), "");
  task_->dnref();
  task_ = nullptr;

  svc_->addFault("{\"transfer\": \"GET\", \"path\": \"/" + id + "\", \"action\": \"trickle\", \"rate\": 65536, \"chunk\": 8192}");
  t = makeTask({parentOf(id)});
  std::string partial = dest_ + "/Slow/slow.bin";
  int current = -1, overall = -1;
  bool onSource = false;
  std::thread canceller([&] {
    // The bytes are counted once written: the file may be one write (at
    // most 128 KiB) ahead of the count, so the wait goes to 256 KiB for a
    // count of at least 128 KiB.
    for (int i = 0; i < 3000 && largestFile(dest_ + "/Slow") < (256 << 10); i++) usleep(10000);
    // What the pages see in the middle of the file.
    IQXClientTaskProgress* p = NULL;
    if (t->getTaskCurrentProgress(&p) == BRERR_NONE) {
      current = p->getProgress();
      overall = p->getOverallProgress();
      IZVURI* src = p->getSource();
      onSource = src != NULL;
      if (src != NULL) src->dnref();
      p->dnref();
    }
    EXPECT_EQ(t->cancelTask(), BRERR_NONE);
  });
  t->runTask(token_.c_str());
  canceller.join();
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  EXPECT_GE(current, 12);  // at least 128 KiB of 1 MiB
  EXPECT_LT(current, 100);
  EXPECT_GE(overall, 12);
  EXPECT_TRUE(onSource);
  EXPECT_FALSE(exists(partial));
  EXPECT_EQ(listing(dest_), "./Slow\n");
}

// An export killed in the middle of a file (SIGKILL: nothing of ours runs)
// leaves no part of it under its final name, so the next run, which never
// overwrites, completes it.  The first run is a child process of this test
// binary (KilledExport.DISABLED_Run).
TEST_F(ExportTask, KilledExportLeavesNoPartialFileUnderItsName) {
  struct File {
    const char* path;
    long size;
    std::string id;
  } files[] = {{"Kill/a-before.bin", 3000, ""}, {"Kill/b-slow.bin", 1 << 20, ""}, {"Kill/c-after.bin", 5000, ""}};
  for (File& f : files) f.id = seed(f.path, f.size);
  svc_->addFault("{\"transfer\": \"GET\", \"path\": \"/" + files[1].id +
                 "\", \"action\": \"trickle\", \"rate\": 65536, \"chunk\": 8192}");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  {
    ChildProcess child("QXEXPORT_API='" + api_ + "' QXEXPORT_TOKEN='" + token_ + "' QXEXPORT_DEST='" + dest_ +
                           "' QXEXPORT_IDS='" + parentOf(files[0].id) + "' exec '" + self +
                           "' --gtest_also_run_disabled_tests --gtest_filter=KilledExport.DISABLED_Run",
                       "[ RUN      ] KilledExport.DISABLED_Run");
    ASSERT_GT(child.pid(), 0);
    // Killed once the slow file is partly there (the one under way).
    for (int i = 0; i < 3000 && largestFile(dest_ + "/Kill") < (64 << 10); i++) usleep(10000);
    ASSERT_GE(largestFile(dest_ + "/Kill"), 64 << 10);
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    // Until it is complete, the file is the user's alone.
    std::string modes = run_command("find '" + dest_ + "/Kill' -type f -size +63k -printf '%m\\n'");
    EXPECT_EQ(modes, "600\n");
  }
  std::string slow = dest_ + "/" + files[1].path;
  EXPECT_FALSE(exists(slow));
  for (const File& f : files) {
    std::string local = dest_ + "/" + f.path;
    if (exists(local)) {
      EXPECT_TRUE(sameAsService(*svc_, local, f.id)) << f.path;
    }
  }
  // What the killed run left is removed by the next, but not a temporary
  // file a live download holds (its lock taken), nor a name not ours.
  const std::string kill = dest_ + "/Kill/";
  int live = open((kill + "xqx_Live00").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  { std::ofstream(kill + "xqx_notmine.txt") << "a user's"; }
  ASSERT_EQ(run_command("ls '" + kill + "' | grep -c '^xqx_......$'"), "2\n") << "the killed run left its own";
  // The second run.
  QXClientExportTask* t = makeTask({parentOf(files[0].id)});
  t->runTask(token_.c_str());
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->getTaskErrorCount(), 0) << errors();
  for (const File& f : files) EXPECT_TRUE(sameAsService(*svc_, dest_ + "/" + f.path, f.id)) << f.path;
  EXPECT_EQ(run_command("cd '" + kill + "' && ls | grep '^xqx_'"), "xqx_Live00\nxqx_notmine.txt\n");
  close(live);
  struct stat st;
  ASSERT_EQ(stat(slow.c_str(), &st), 0);
  EXPECT_EQ(std::to_string((long long)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000),
            treeField(files[1].id, "mtime"));
}

TEST(KilledExport, DISABLED_Run) {
  IZVURL* url = NULL;
  ASSERT_EQ(ZVURL__newFromString(&url, getenv("QXEXPORT_API")), BRERR_NONE);
  zvsvcurl__set(url, NULL);
  url->dnref();
  QXClientExportTask* t = newExportTask({getenv("QXEXPORT_IDS")}, getenv("QXEXPORT_DEST"));
  t->runTask(getenv("QXEXPORT_TOKEN"));
  t->dnref();
}

TEST_F(ExportTask, QueueRunsExportTasks) {
  std::string id = seed("Q/q.bin", 1000);
  IQXClientTaskQueue* q = NULL;
  ASSERT_EQ(QXClientTaskQueue__new(&q, QXCLIENTTASKQUEUE_NO_PERSIST), BRERR_NONE);
  EXPECT_EQ(q->setValtoken(token_.c_str()), BRERR_NONE);
  QXClientExportTask* shape = makeTask({parentOf(id)});
  IQXClientTaskReference* ref = NULL;
  ASSERT_EQ(shape->getTaskSource(&ref), BRERR_NONE);
  IZVURI* d = NULL;
  ASSERT_EQ(shape->getTaskDestination(&d), BRERR_NONE);
  IQXClientTask* t = NULL;
  ASSERT_EQ(q->queueNewExportTask(&t, ref, d), BRERR_NONE);
  EXPECT_EQ(t->getTaskType(), QXCLIENTTASK_TYPE_EXPORT);
  // The one real-time wait: the queue's own thread runs the task.
  for (int i = 0; i < 6000 && t->getTaskState() != QXCLIENTTASK_STATE_FINISHED; i++) usleep(10000);
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_TRUE(read_whole_file(dest_ + "/Q/q.bin") == svc_->content(id));
  t->dnref();
  ref->dnref();
  d->dnref();
  EXPECT_EQ(q->shutdownNow(), BRERR_NONE);
  q->dnref();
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
