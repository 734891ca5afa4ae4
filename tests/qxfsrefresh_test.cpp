// The drive core against the emulated service: sign-in, the services and
// albums tree and its refresh, and the caches as the service's request log
// sees them (the service VFS over the RPC API).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>

#include "devservice.h"
#include "pyoracle.h"
#include "qxfsapp.h"
#include "qxfssettings.h"
#include "qximport.h"
#include "qxfsstatus.h"
#include "zvhttpconnpool.h"

namespace {

// The ids of the services listed as Media and Legacy, for tests that change them at the service.
const char* kMedia = "50000000-0000-4000-8000-000000000002";
const char* kLegacy = "50000000-0000-4000-8000-000000000003";

// The core reads the time through this function and ctx points to clock_, so a test moves time on
// by adding milliseconds to that field.
int64_t ticks(void* ctx) { return *(int64_t*)ctx; }

class QXFSRefresh : public DevServiceSuite<QXFSRefresh> {
 protected:
  // The base class comes first because the URLs are taken from svc_. They, the pool and the status
  // text are globals, so they have to be in place before a test creates a core.
  void SetUp() override {
    DevServiceSuite<QXFSRefresh>::SetUp();
    snprintf(g_svcurl, sizeof g_svcurl, "%s", svc_->apiURL().c_str());
    snprintf(g_svcfileurl, sizeof g_svcfileurl, "%s/svc/files", svc_->base().c_str());
    pool_ = new ZVHTTPConnPool(NULL, -1, 8);
    g_pool = pool_;
    qxfsstatus__reset();
  }
  void TearDown() override {
    // The core is shut down before the pool it sends its requests through is taken away. Tests
    // that never call build leave core_ NULL.
    if (core_ != NULL) {
      core_->shutdownNow();
      core_->dnref();
    }
    g_pool = NULL;
    pool_->dnref();
    // Freed with free, so a test that sets the skip list must allocate it with strdup.
    free(g_skipDeviceIDs);
    g_skipDeviceIDs = NULL;
    qxfsstatus__reset();
  }
  // A core of the given mode on the test's clock, started (first refresh done).
  void build(const char* dev, const char* svc, int shares) {
    // The status text is begun for the same mode before the core starts, because the first refresh
    // then writes the services into it.
    qxfsstatus__begin(dev, svc, 1, shares);
    qxfsstatus__finish();
    core_ = new QXFSApp(svc_->valtoken().c_str(), dev, svc, shares, NULL, ticks, &clock_);
    EXPECT_EQ(core_->start(), BRERR_NONE);
  }
  // Requests of an RPC method in the service's log since the last clear.
  int calls(const char* method) {
    // The log goes through a temporary file to a short Python script, which accepts either a list
    // or an object with an "entries" list.
    TempFile f(svc_->control("GET", std::string("/log?kind=rpc&method=") + method));
    std::string n = run_python("import json\nlog = json.load(open('" + f.path() +
                               "'))\nentries = log['entries'] if isinstance(log, dict) else log\nprint(len(entries))");
    return atoi(n.c_str());
  }
  // The names the root's listing shows, in order, joined by '|'.
  std::string listing(uint64_t id) {
    // An unknown id and a folder that can't be opened give different markers, so a failed
    // comparison tells which it was. Opening the root is also what sets off a refresh that is due,
    // and several tests call this for that reason.
    IQXFSNode* n = core_->getNodeByID(id);
    if (n == NULL) return "<none>";
    IQXFSOpenDirectory* d = core_->openDirectory(n);
    n->dnref();
    if (d == NULL) return "<error>";
    std::string out;
    IQXFSNode* c = NULL;
    while (d->getNextChildNode(&c) == BRERR_NONE) {
      out += std::string(out.empty() ? "" : "|") + c->getName();
      c->dnref();
    }
    EXPECT_EQ(core_->releaseOpenDirectory(d->getDirectoryDescriptor()), BRERR_NONE);
    d->dnref();
    return out;
  }
  // The JSON names a service by its id along with the fields to change. The core learns of the
  // change at its next refresh.
  void setService(const std::string& json) { svc_->control("POST", "/service", json); }

  ZVHTTPConnPool* pool_ = NULL;
  QXFSApp* core_ = NULL;
  int64_t clock_ = 10000000;
};

TEST_F(QXFSRefresh, FirstRefreshBuildsServicesAlbumsStatusAndStatistics) {
  build(NULL, NULL, 0);
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Team Folders|Home|Media|Legacy");
  EXPECT_EQ(listing(QXFS_TEAMFOLDERS_ID), "Shared Album");
  std::string text = g_vqdriveInfo;
  EXPECT_NE(text.find("<name>Home</name>"), std::string::npos);
  // The status text must keep the order of the root's listing.
  EXPECT_LT(text.find("<name>Home</name>"), text.find("<name>Media</name>"));
  QXFSStatFS st;
  EXPECT_EQ(core_->statFS(&st), BRERR_NONE);
  // Space is summed up and counted in blocks of 4096 bytes: 16 GiB in total makes 4194304 blocks,
  // and 12 GiB free makes 3145728.
  const uint64_t gib = 1024ull * 1024 * 1024;
  EXPECT_EQ(st.totalBlocks, (10 + 4 + 2) * gib / 4096);
  EXPECT_EQ(st.freeBlocks, (8 + 3 + 1) * gib / 4096);
  EXPECT_EQ(st.totalFiles, 1024000ull * 4);
  // Writes in the read-only album are refused without a request.
  IQXFSNode* album = core_->getNodeByPath("/Team Folders/Shared Album");
  ASSERT_NE(album, nullptr);
  void* v = NULL;
  ASSERT_EQ(album->getAttribute("perms", NULL, &v), BRERR_NONE);
  EXPECT_STREQ((const char*)v, "0");
  // Cleared here so that the count below covers the refused createChild and not the requests made
  // to reach the album.
  svc_->clearLog();
  EXPECT_EQ(core_->createChild(album, "new.txt", 0), nullptr);
  EXPECT_EQ(calls("createFile"), 0);
  album->dnref();
}

TEST_F(QXFSRefresh, RootOpenedAt59sNoRefreshAt60sOneForTwoOpeners) {
  build(NULL, NULL, 0);
  svc_->clearLog();
  setService(std::string("{\"serviceid\": \"") + kMedia + "\", \"online\": false}");
  // One millisecond short of a minute after the refresh made by start, so the root still shows
  // Media although the service has it offline.
  clock_ += 59999;
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Team Folders|Home|Media|Legacy");
  EXPECT_EQ(calls("listServices"), 0);
  clock_ += 1;
  // Both threads open the root when the refresh is due, and a single listServices request shows
  // that one refresh served them both. Their own listings are not compared; the one taken after
  // both have ended is.
  std::string a, b;
  std::thread t1([&] { a = listing(QXFS_ROOT_ID); });
  std::thread t2([&] { b = listing(QXFS_ROOT_ID); });
  t1.join();
  t2.join();
  EXPECT_EQ(calls("listServices"), 1);
  // The offline service is gone from the root and the status text.
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Team Folders|Home|Legacy");
  EXPECT_EQ(std::string(g_vqdriveInfo).find(kMedia), std::string::npos);
  EXPECT_NE(std::string(g_vqdriveInfo).find(kLegacy), std::string::npos);
  IQXFSNode* gone = core_->lookupChild(QXFS_ROOT_ID, "Media");
  EXPECT_EQ(gone, nullptr);
}

TEST_F(QXFSRefresh, NamelessServicesAndSkipList) {
  // Both names are emptied before the core starts. The replacements must differ, "Unnamed" and
  // "Unnamed 1", or one of the two services could not be reached by path.
  setService(std::string("{\"serviceid\": \"") + kMedia + "\", \"name\": \"\"}");
  setService(std::string("{\"serviceid\": \"") + kLegacy + "\", \"name\": \"\"}");
  build(NULL, NULL, 0);
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Team Folders|Home|Unnamed|Unnamed 1");
}

TEST_F(QXFSRefresh, SkipListHidesServicesOfListedDevices) {
  // The device stands in the middle of the list, so a match that works just for the first or last
  // entry would fail here.
  g_skipDeviceIDs = strdup((std::string("a1,") + DevService::kDevice + ",b2").c_str());
  build(NULL, NULL, 0);
  // All three services belong to the listed device, which leaves the albums folder alone. The
  // status text still carries its services element, now empty.
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Team Folders");
  EXPECT_NE(std::string(g_vqdriveInfo).find("<multiservice></multiservice>"), std::string::npos);
}

TEST_F(QXFSRefresh, JustSharesAndSingleDevice) {
  build(NULL, NULL, 1);
  // In this mode the albums stand directly in the root, with no Team Folders level above them.
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Shared Album");
  EXPECT_NE(std::string(g_vqdriveInfo).find("  <shared>1</shared>\n"), std::string::npos);
  // build overwrites core_, and TearDown releases just the last one, so the first core has to be
  // shut down and dropped here.
  core_->shutdownNow();
  core_->dnref();
  qxfsstatus__reset();
  build(DevService::kDevice, NULL, 0);
  IQXFSNode* root = core_->getRootNode();
  // With a single device the root takes the device's name, its services are listed directly and
  // the Team Folders node does not exist.
  EXPECT_STREQ(root->getName(), "Dev Device");
  root->dnref();
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Home|Media|Legacy");
  EXPECT_EQ(core_->getNodeByID(QXFS_TEAMFOLDERS_ID), nullptr);
}

TEST_F(QXFSRefresh, SignInWithTokenAndWithPassword) {
  // The sign-in functions create the app themselves, so this test releases it by hand and does not
  // use build.
  IQXFSApp* app = NULL;
  ASSERT_EQ(QXFSApp__newWithToken(&app, svc_->valtoken().c_str(), NULL), BRERR_NONE);
  EXPECT_STREQ(app->getValtoken(), svc_->valtoken().c_str());
  app->shutdownNow();
  app->dnref();
  EXPECT_NE(QXFSApp__newWithToken(&app, "not-a-token", NULL), BRERR_NONE);
  IZVURL* secure = NULL;
  ASSERT_EQ(ZVURL__newFromString(&secure, svc_->apiURL().c_str()), BRERR_NONE);
  // The service URL set here for the password sign-ins is not part of what TearDown restores, so
  // the test clears it with NULL at the end.
  zvsvcurl__set(NULL, secure);
  secure->dnref();
  ASSERT_EQ(QXFSApp__new(&app, "dev@kestrune.test", "kestrune-dev", NULL), BRERR_NONE);
  EXPECT_GT(strlen(app->getValtoken()), 0u);
  app->shutdownNow();
  app->dnref();
  EXPECT_NE(QXFSApp__new(&app, "dev@kestrune.test", "wrong", NULL), BRERR_NONE);
  zvsvcurl__set(NULL, NULL);
}

// ---- caches against the service's request log (one-service mode) ----

TEST_F(QXFSRefresh, MissingNameAskedOnceAndCompleteListingAsksNothing) {
  svc_->seed("dir/a.txt", "a");
  build(DevService::kDevice, DevService::kHome, 0);
  svc_->clearLog();
  EXPECT_EQ(core_->lookupChild(QXFS_ROOT_ID, "missing"), nullptr);
  // Half a minute later the miss is still remembered, so two lookups cost one getFile.
  clock_ += 30000;
  EXPECT_EQ(core_->lookupChild(QXFS_ROOT_ID, "missing"), nullptr);
  EXPECT_EQ(calls("getFile"), 1);
  IQXFSNode* dir = core_->getNodeByPath("/dir");
  ASSERT_NE(dir, nullptr);
  // Listing the folder to its end tells the core all its names. After that a missing name can be
  // refused, and a present one found, without a request.
  EXPECT_EQ(listing(dir->getNodeID()), "a.txt");
  svc_->clearLog();
  // Together with the 30000 above this is 59999, one millisecond short of a minute.
  clock_ += 29999;
  EXPECT_EQ(core_->lookupChild(dir, "b.txt"), nullptr);
  IQXFSNode* a = core_->lookupChild(dir, "a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(calls("getFile"), 0);
  a->dnref();
  dir->dnref();
}

TEST_F(QXFSRefresh, CaseAndLongNamesReachTheirOwnFilesAndDropsCacheNothing) {
  // The two long names share their first 32 characters. A cache that compared no more than those
  // would mix them up.
  std::string stem(32, 'p');
  svc_->seed("Makefile", "upper");
  svc_->seed("makefile", "lower");
  svc_->seed(stem + "-one", "one");
  build(DevService::kDevice, DevService::kHome, 0);
  const struct {
    std::string name;
    const char* content;
  } cases[] = {{"makefile", "lower"}, {"Makefile", "upper"}, {stem + "-one", "one"}};
  // Asked first on purpose: the remembered miss for "-two" must not hide "-one" in the loop below.
  EXPECT_EQ(core_->lookupChild(QXFS_ROOT_ID, (stem + "-two").c_str()), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IQXFSNode* n = core_->lookupChild(QXFS_ROOT_ID, c.name.c_str());
    ASSERT_NE(n, nullptr);
    IQXFSOpenFile* h = core_->openFile(n, QXFSOF_READ);
    ASSERT_NE(h, nullptr);
    char buf[16] = {};
    // One byte less than the buffer is read and the buffer starts zeroed, so the text ends in a
    // NUL for the comparison.
    EXPECT_EQ(h->read(buf, sizeof buf - 1), (brssize_t)strlen(c.content));
    EXPECT_STREQ(buf, c.content);
    EXPECT_EQ(core_->releaseOpenFile(h->getFileDescriptor()), BRERR_NONE);
    h->dnref();
    n->dnref();
  }
  // A dropped connection is answered, not remembered.
  svc_->addFault("{\"method\": \"getFile\", \"action\": \"close\", \"times\": -1}");
  IQXFSNode* n = NULL;
  // The caller must be able to tell a lost connection from a missing name, so the answer may not
  // be BRERR_NOENT.
  brerror_t dropped = core_->lookupChildEx(&n, QXFS_ROOT_ID, "later");
  EXPECT_NE(dropped, BRERR_NOENT);
  EXPECT_NE(dropped, BRERR_NONE);
  svc_->control("DELETE", "/faults");
  svc_->seed("later", "x");
  svc_->clearLog();
  ASSERT_EQ(core_->lookupChildEx(&n, QXFS_ROOT_ID, "later"), BRERR_NONE);
  n->dnref();
  // Exactly one request: the failure was not kept as an answer, and the name was really asked for
  // again.
  EXPECT_EQ(calls("getFile"), 1);
}

TEST_F(QXFSRefresh, RenameToTheSameNameAndMovesBetweenServicesSendNothing) {
  svc_->seed("f.txt", "f");
  build(NULL, NULL, 0);
  IQXFSNode* f = core_->getNodeByPath("/Home/f.txt");
  ASSERT_NE(f, nullptr);
  IQXFSNode* media = core_->getNodeByPath("/Media");
  ASSERT_NE(media, nullptr);
  svc_->clearLog();
  // The name is unchanged, so the rename succeeds without a request. The move to another service
  // is refused before anything is sent.
  EXPECT_EQ(core_->renameNode(f, "f.txt"), BRERR_NONE);
  EXPECT_EQ(core_->moveNode(f, media, NULL, 0), BRERR_NOTAUTH);
  EXPECT_EQ(calls("moveFile"), 0);
  EXPECT_EQ(core_->renameNode(f, "g.txt"), BRERR_NONE);
  // A real rename does reach the service, which shows that the count of 0 above was not just a log
  // that misses moveFile.
  EXPECT_EQ(calls("moveFile"), 1);
  IQXFSNode* g = core_->getNodeByPath("/Home/g.txt");
  // The rename keeps the node: the new path leads to the same object that f already refers to.
  EXPECT_EQ(g, f);
  if (g != NULL) g->dnref();
  media->dnref();
  f->dnref();
}

// Another client's changes show at the next listing: a file renamed in its
// folder lists and looks up by its new name only (its node kept), one moved
// to another folder lists there, and a service renamed at the service
// shows its new name after the next refresh.
TEST_F(QXFSRefresh, RenamesByAnotherClientShow) {
  // Seeds an empty file and returns the service's JSON answer. Its parentid is how the test gets
  // the ids of the folders "dir" and "other".
  auto seeded = [&](const std::string& path) {
    return svc_->control("POST", "/seed",
                         std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"path\": \"" + path +
                             "\", \"data\": \"\"}");
  };
  std::string aMap = seeded("dir/a.txt");
  std::string a = DevService::jsonField(aMap, "fileid"), dirId = DevService::jsonField(aMap, "parentid");
  std::string b = DevService::jsonField(seeded("dir/b.txt"), "fileid");
  std::string other = DevService::jsonField(seeded("other/x"), "parentid");
  build(NULL, NULL, 0);
  IQXFSNode* dir = core_->getNodeByPath("/Home/dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(listing(dir->getNodeID()), "a.txt|b.txt");
  // This reference is held across the rename so that the node found as c.txt can be compared with
  // it.
  IQXFSNode* na = core_->lookupChild(dir, "a.txt");
  ASSERT_NE(na, nullptr);
  const std::map<std::string, std::string> ids = {{"deviceid", DevService::kDevice},
                                                  {"serviceid", DevService::kHome}};
  // Sends moveFile straight to the service, past the core, as another client would. The same
  // parent with a new name is a rename, and another parent is a move.
  auto move = [&](const std::string& fileid, const std::string& parentid, const std::string& name) {
    std::map<std::string, std::string> args = ids;
    args.insert({{"fileid", fileid}, {"parentid", parentid}, {"filename", name}});
    EXPECT_NE(svc_->call("moveFile", args).find("moveFileResponse"), std::string::npos) << name;
  };
  // The node a name finds now (its id), 0 for none.
  auto idOf = [&](uint64_t parent, const char* name) -> uint64_t {
    IQXFSNode* n = core_->lookupChild(parent, name);
    uint64_t id = n != NULL ? n->getNodeID() : 0;
    if (n != NULL) n->dnref();
    return id;
  };
  move(a, dirId, "c.txt");
  move(b, other, "b.txt");
  // The clock has not moved, so the listing itself has to bring the changes and can't rely on a
  // cache running out.
  EXPECT_EQ(listing(dir->getNodeID()), "c.txt");
  EXPECT_EQ(idOf(dir->getNodeID(), "a.txt"), 0u);
  EXPECT_EQ(idOf(dir->getNodeID(), "c.txt"), na->getNodeID());
  IQXFSNode* od = core_->getNodeByPath("/Home/other");
  ASSERT_NE(od, nullptr);
  EXPECT_EQ(listing(od->getNodeID()), "b.txt|x");
  od->dnref();
  na->dnref();
  dir->dnref();

  setService(std::string("{\"serviceid\": \"") + kMedia + "\", \"name\": \"Pictures\"}");
  // A service's name comes with the refresh, which is due after a full minute and is set off by
  // listing the root.
  clock_ += 60000;
  EXPECT_EQ(listing(QXFS_ROOT_ID), "Team Folders|Home|Pictures|Legacy");
  EXPECT_EQ(idOf(QXFS_ROOT_ID, "Media"), 0u);
  EXPECT_NE(idOf(QXFS_ROOT_ID, "Pictures"), 0u);
}

// A service renamed at the service is found by its new name after the
// refresh, and still after the name cache's minute ran out; the old name is
// gone; renamed back, it is found by the old name again.
TEST_F(QXFSRefresh, ServiceRenamedAtTheServiceStaysReachable) {
  build(NULL, NULL, 0);
  // The reference is dropped at once; after that the pointer is only compared with NULL and never
  // followed.
  auto found = [&](const char* name) {
    IQXFSNode* n = core_->lookupChild(QXFS_ROOT_ID, name);
    if (n != NULL) n->dnref();
    return n != NULL;
  };
  // The second step undoes the first. "Home" was looked up and missed in step one, so a miss that
  // is remembered too long would hide it in step two.
  struct Step {
    const char* name;
    const char* gone;
  } steps[] = {{"Renamed", "Home"}, {"Home", "Renamed"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    setService(std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"name\": \"" + s.name + "\"}");
    // The root's opener a minute later brings the refresh.
    clock_ += 60000;
    EXPECT_NE(listing(QXFS_ROOT_ID).find(s.name), std::string::npos);
    EXPECT_TRUE(found(s.name));
    EXPECT_FALSE(found(s.gone));
    // Past the name cache's minute, with no refresh between.
    clock_ += 59000;
    EXPECT_TRUE(found(s.name));
    // 59000 and 2000 make 61000 milliseconds since the refresh. Lookups go on without opening the
    // root, so the new name must be found without the help of another refresh.
    clock_ += 2000;
    EXPECT_TRUE(found(s.name));
    EXPECT_FALSE(found(s.gone));
  }
}

}  // namespace
