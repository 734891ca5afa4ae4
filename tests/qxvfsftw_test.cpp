/*
 * Runs qxvfsftw__nftw over fake services and checks which visits it reports, how it obeys the
 * callback's answers and what it returns on failure. The fixture installs a multiplexer holding
 * two stores as the process instance, since the walk is given only a token and a URI and finds its
 * store from there. Most tests go through walk(), which passes record() as the callback; it logs
 * each visit in seen and takes its reply from answers. The copy test brings its own callback,
 * which copies the whole folder at the first visit and stops the descent. The last test runs
 * walk() on a pool thread over a very deep tree.
 */
#include "qxvfsftw.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "brthreadpool.h"
#include "logcapture.h"
#include "zvvfs2copy.h"
#include "zvvfsfake.h"

namespace {

// Shared by the multiplexer and the URIs that uri() builds, so that a lookup by device id finds
// the stores.
constexpr const char* kDev = "dev1";

class TestMux : public FakeMux {
 public:
  TestMux() : FakeMux(kDev) {}
};

// svcA is the store that gets walked; svcB serves only as the target of the copy test.
class VFSWalk : public ::testing::Test {
 public:
  void SetUp() override {
    mux = new TestMux();
    a = new FakeVFS("svcA");
    b = new FakeVFS("svcB");
    mux->stores["svcA"] = a;
    mux->stores["svcB"] = b;
    EXPECT_EQ(ZVSVCMultiplex__setInstance(mux), BRERR_NONE);
  }
  void TearDown() override {
    // The service-root test has already cleared the instance when this runs, so clearing it twice
    // must succeed. It is cleared before the fixture drops its own reference to mux.
    EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
    mux->dnref();
  }
  // The caller owns the returned reference and must dnref it.
  IZVVQURI* uri(const char* service, const char* fileid) {
    IZVVQURI* u = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&u, kDev, service, fileid), BRERR_NONE);
    return u;
  }

  // Walks svcA from fileid; each call appends "kind[pre] level base path"
  // and answers what answers[path] says (0 when absent).
  brerror_t walk(const char* fileid, int depthLimit, int flags) {
    // seen starts afresh with each walk, but answers stays in force until the test clears it.
    seen.clear();
    IZVVQURI* root = uri("svcA", fileid);
    brerror_t rc = qxvfsftw__nftw("tok", root, &VFSWalk::record, depthLimit, flags, this);
    root->dnref();
    return rc;
  }
  // A plain function, so the fixture arrives through ctx. Answers are looked up by path alone: a
  // folder's pre-visit and post-visit get the same one.
  static int record(const char* path, IZVVFSFile* file, IZVVQURI* u, int kind, qxvfsftw_s* ftw, void* ctx) {
    VFSWalk* self = static_cast<VFSWalk*>(ctx);
    // base is the offset of the last name in path: for Trip/Sub/b.jpg it is 4 + 1 + 3 + 1 = 9, and
    // the line reads "F 2 9 Trip/Sub/b.jpg".
    self->seen += std::string(kind == BRFTW_D ? "D" : "F") + ((ftw->state & BRFTW_STATE_PREVISIT) ? "+" : "") + " " +
                  std::to_string(ftw->level) + " " + std::to_string(ftw->base) + " " + path + "\n";
    EXPECT_STREQ(u->getFileid(), file->getID());
    EXPECT_STREQ(u->getServiceid(), "svcA");
    auto r = self->answers.find(path);
    return r == self->answers.end() ? 0 : r->second;
  }

  TestMux* mux;
  FakeVFS* a;
  FakeVFS* b;
  std::string seen;
  std::map<std::string, int> answers;
};

TEST_F(VFSWalk, VisitsWhatTheStoreLists) {
  FakeRecord* trip = a->folder(a->root, "Trip");
  a->file(trip, "a.jpg", "A");
  FakeRecord* sub = a->folder(trip, "Sub");
  a->file(sub, "b.jpg", "BB");
  a->file(trip, "c.jpg", "C");
  ASSERT_EQ(walk(trip->getID(), -1, BRFTW_PREVISIT), BRERR_NONE);
  EXPECT_EQ(seen,
            "D+ 0 0 Trip\n"
            "F 1 5 Trip/a.jpg\n"
            "D+ 1 5 Trip/Sub\n"
            "F 2 9 Trip/Sub/b.jpg\n"
            "D 1 5 Trip/Sub\n"
            "F 1 5 Trip/c.jpg\n"
            "D 0 0 Trip\n");
  EXPECT_EQ(mux->tokens, "tok");

  // Without the flag, folders are not told.
  ASSERT_EQ(walk(trip->getID(), -1, 0), BRERR_NONE);
  EXPECT_EQ(seen, "F 1 5 Trip/a.jpg\nF 2 9 Trip/Sub/b.jpg\nF 1 5 Trip/c.jpg\n");

  // A skip at a pre-visit leaves the folder unlisted and without a
  // post-visit; a stop ends the walk; 3 ends the listing.
  struct Case {
    const char* path;
    int answer;
    const char* want;
  } cases[] = {
      {"Trip/Sub", BRFTW_SKIP_SUBTREE, "D+ 0 0 Trip\nF 1 5 Trip/a.jpg\nD+ 1 5 Trip/Sub\nF 1 5 Trip/c.jpg\nD 0 0 Trip\n"},
      {"Trip/a.jpg", BRFTW_STOP, "D+ 0 0 Trip\nF 1 5 Trip/a.jpg\nD 0 0 Trip\n"},
      {"Trip/a.jpg", BRFTW_SKIP_SIBLINGS, "D+ 0 0 Trip\nF 1 5 Trip/a.jpg\nD 0 0 Trip\n"},
      // A stop below is replaced by the post-visit of its folder.
      {"Trip/Sub/b.jpg", BRFTW_STOP, "D+ 0 0 Trip\nF 1 5 Trip/a.jpg\nD+ 1 5 Trip/Sub\nF 2 9 Trip/Sub/b.jpg\n"
                                     "D 1 5 Trip/Sub\nF 1 5 Trip/c.jpg\nD 0 0 Trip\n"},
  };
  for (const Case& c : cases) {
    answers.clear();
    answers[c.path] = c.answer;
    // Even a stopped walk returns BRERR_NONE here: the root's post-visit comes last in each case,
    // and record() answers it with 0.
    ASSERT_EQ(walk(trip->getID(), -1, BRFTW_PREVISIT), BRERR_NONE);
    EXPECT_EQ(seen, c.want) << c.path << " " << c.answer;
  }
  answers.clear();
  // A depth limit of 1: the subfolder is told but not listed.
  ASSERT_EQ(walk(trip->getID(), 1, BRFTW_PREVISIT), BRERR_NONE);
  // Sub sits at level 1, equal to the limit, so it still gets both of its visits; b.jpg at level 2
  // is left out.
  EXPECT_EQ(seen, "D+ 0 0 Trip\nF 1 5 Trip/a.jpg\nD+ 1 5 Trip/Sub\nD 1 5 Trip/Sub\nF 1 5 Trip/c.jpg\nD 0 0 Trip\n");
}

TEST_F(VFSWalk, ServiceRootTakesTheServiceNameAndFailuresAreReturned) {
  a->file(a->root, "x.txt", "x");
  ASSERT_EQ(walk("0", -1, BRFTW_PREVISIT), BRERR_NONE);
  // The root's path is the service's display name, 13 characters long, so x.txt starts at offset
  // 14.
  EXPECT_EQ(seen, "D+ 0 0 Family Photos\nF 1 14 Family Photos/x.txt\nD 0 0 Family Photos\n");
  FakeRecord* f = a->file(a->root, "solo.txt", "s");
  ASSERT_EQ(walk(f->getID(), -1, BRFTW_PREVISIT), BRERR_NONE);
  // A walk that starts at a file reports just that file, at level 0.
  EXPECT_EQ(seen, "F 0 0 solo.txt\n");
  EXPECT_EQ(walk("nope", -1, BRFTW_PREVISIT), BRERR_NOENT);
  EXPECT_EQ(seen, "");
  // A listing that breaks off part way ends its folder, and says so.
  FakeRecord* cut = a->folder(a->root, "Cut");
  a->file(cut, "1.txt", "1");
  a->file(cut, "2.txt", "2");
  // One child is delivered before the listing fails. The walk still returns BRERR_NONE, so the log
  // line is the only sign that 2.txt was missed.
  cut->listBreaksAfter = 1;
  LogCapture logs;
  EXPECT_EQ(walk(cut->getID(), -1, 0), BRERR_NONE);
  EXPECT_EQ(seen, "F 1 4 Cut/1.txt\n");
  EXPECT_TRUE(logs.contains("Failed to list children: '" + std::string(cut->getID()) + "' -10"));
  IZVVQURI* other = uri("svcZ", "0");
  // Called directly because walk() is tied to svcA; svcZ has no entry in mux->stores.
  EXPECT_EQ(qxvfsftw__nftw("tok", other, &VFSWalk::record, -1, 0, this), BRERR_NOENT);
  other->dnref();
  EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
  EXPECT_EQ(walk("0", -1, BRFTW_PREVISIT), BRERR_NOENT);
}

// What a service-to-service import does at the top of its walk: the whole
// folder copied into the other service.
struct CopyInto {
  IZVVFS2* dstVFS;
  IZVVFSFile* dstFolder;
  IZVVFS2Copy* copy;
  // Starts as an error, so a callback that never ran cannot pass for a successful copy.
  brerror_t result = BRERR_UNSPECIFIED;
};

TEST_F(VFSWalk, CopyOfAFolderIntoTheOtherService) {
  FakeRecord* trip = a->folder(a->root, "Trip");
  FakeRecord* p = a->file(trip, "p.jpg", std::string(4000, 'p'));
  p->setContent(ZVMETADATAFILESTREAM_THUMBNAIL, "thumb");
  p->setContent(ZVMETADATAFILESTREAM_PREVIEW, "preview");
  a->file(a->folder(trip, "Sub"), "v.mov", "movie");
  ZVVFSBaseRevAdapter* dst = new ZVVFSBaseRevAdapter(mux, b);
  CopyInto ctx = {dst, nullptr, nullptr};
  ASSERT_EQ(dst->getFileByID("0", &ctx.dstFolder), BRERR_NONE);
  IZVFileCopyTracker* tracker = nullptr;
  ASSERT_EQ(ZVFileCopyTracker__new(&tracker), BRERR_NONE);
  ASSERT_EQ(ZVVFS2Copy__new(&ctx.copy, tracker), BRERR_NONE);
  // Finds the source store through the process instance, using the device and service ids of the
  // visited URI, as a callback has no other route to it. The adapter is needed because performCopy
  // works on IZVVFS2, while getVFS yields an IZVVFS.
  auto cb = [](const char*, IZVVFSFile* file, IZVVQURI* u, int, qxvfsftw_s*, void* c) {
    CopyInto* ci = static_cast<CopyInto*>(c);
    IZVVFSManager* m = nullptr;
    IZVSVCMultiplex* mx = nullptr;
    EXPECT_EQ(ZVSVCMultiplex__getInstance(&mx), BRERR_NONE);
    EXPECT_EQ(mx->getifc(ZVTYPE_IID_IZVVFSMANAGER, (void**)&m), BRERR_NONE);
    IZVVFS* store = nullptr;
    EXPECT_EQ(m->getVFS(&store, "tok", u->getDeviceid(), u->getServiceid()), BRERR_NONE);
    ZVVFSBaseRevAdapter* src = new ZVVFSBaseRevAdapter(m, store);
    ci->result = ci->copy->performCopy(NULL, "import", src, file, ci->dstVFS, ci->dstFolder);
    src->dnref();
    store->dnref();
    m->dnref();
    mx->dnref();
    // performCopy has already taken the whole folder, so the walk must not descend; otherwise this
    // callback would run again for each child and copy it straight into dstFolder.
    return (int)BRFTW_SKIP_SUBTREE;
  };
  IZVVQURI* root = uri("svcA", trip->getID());
  ASSERT_EQ(qxvfsftw__nftw("tok", root, cb, -1, BRFTW_PREVISIT, &ctx), BRERR_NONE);
  root->dnref();
  EXPECT_EQ(ctx.result, BRERR_NONE);
  FakeRecord* copied = b->root->child("Trip");
  ASSERT_NE(copied, nullptr);
  FakeRecord* cp = copied->child("p.jpg");
  ASSERT_NE(cp, nullptr);
  for (int t : {0, 1, 2}) EXPECT_EQ(cp->streams[t].bytes, p->streams[t].bytes) << t;
  EXPECT_EQ(copied->child("Sub")->child("v.mov")->streams[0].bytes, "movie");
  EXPECT_EQ(tracker->isFinished(), 1);
  // Counts p.jpg and v.mov; the two folders and the extra streams of p.jpg add nothing.
  EXPECT_EQ(tracker->getFileCount(), 2);
  ctx.dstFolder->dnref();
  ctx.copy->dnref();
  tracker->dnref();
  dst->dnref();
}

TEST_F(VFSWalk, DeepTreeOnALibraryThread) {
  FakeRecord* f = a->folder(a->root, "top");
  FakeRecord* top = f;
  // top is level 0 and the last "d" level 2000, which puts the leaf at 2001. Its full path would
  // take 3 + 2000 * 2 + 5 = 4008 characters, so the test checks only the start of the line.
  for (int i = 0; i < 2000; i++) f = a->folder(f, "d");
  a->file(f, "leaf", "1");
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    VFSWalk* self;
    std::string topId;
    brerror_t rc = BRERR_UNSPECIFIED;
  } d;
  d.self = this;
  d.topId = top->getID();
  brtp_s* pool = nullptr;
  ASSERT_EQ(brtp__new(&pool, "WLK", 1, -1), BRERR_NONE);
  ASSERT_EQ(brtp__dowork(pool,
                         [](void* arg) {
                           Done* dd = static_cast<Done*>(arg);
                           brerror_t rc = dd->self->walk(dd->topId.c_str(), -1, 0);
                           // The walk runs without the lock; only its outcome is published under
                           // it. Once the test thread sees done under the same mutex, it can also
                           // read what the walk wrote to seen.
                           std::lock_guard<std::mutex> lock(dd->mu);
                           dd->rc = rc;
                           dd->done = true;
                           dd->cv.notify_all();
                         },
                         &d),
            BRERR_NONE);
  {
    std::unique_lock<std::mutex> lock(d.mu);
    // The predicate covers a worker that finishes before the wait begins, whose notification would
    // otherwise be lost.
    ASSERT_TRUE(d.cv.wait_for(lock, std::chrono::seconds(120), [&] { return d.done; }));
  }
  EXPECT_EQ(brtp__shutdown(pool, 1), BRERR_NONE);
  EXPECT_EQ(d.rc, BRERR_NONE);
  // The path is cut at the buffer's end, the walk reaches the leaf.
  EXPECT_EQ(seen.rfind("F 2001 ", 0), 0u) << seen.substr(0, 40);
}

}  // namespace
