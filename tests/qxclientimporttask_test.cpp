// The import task end to end against the emulated service: folders
// mirrored (or not) and entries skipped, the class narrowing of the media
// flags, the file and folder result tables with their error bits, the
// out-of-space policy, the depth limit, the destination refresh, the
// owner-token fallback and the progress the pages poll while it runs.
#include "qxclientimporttask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "qximportfixtures.h"
#include "qxtesthelpers.h"
#include "zvvquri.h"

namespace {

class ImportTask : public UploadSuite<ImportTask> {
 protected:
  // A task over the given local folders into the root of Home.
  QXClientImportTask* makeTask(const std::vector<std::string>& paths, unsigned flags, const char* cls = nullptr,
                               const char* serviceid = DevService::kHome) {
    ZVStrHeap* c = cls ? new ZVStrHeap(cls) : nullptr;
    QXClientTaskReference* ref = new QXClientTaskReference("src", c, NULL, 1);
    if (c) c->dnref();
    for (const std::string& p : paths) {
      IZVURL* u = fileURL(p);
      EXPECT_EQ(ref->appendURI(u), BRERR_NONE);
      u->dnref();
    }
    IZVVQURI* dest = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, serviceid, "0"), BRERR_NONE);
    QXClientImportTask* t = new QXClientImportTask("t1", QXCLIENTTASK_CLASS_USER, flags, ref, dest);
    ref->dnref();
    dest->dnref();
    return t;
  }
  std::set<std::string> homePaths() {
    std::set<std::string> s;
    for (auto& row : service_tree(*svc_, DevService::kHome)) s.insert(row[0]);
    return s;
  }
  std::vector<std::pair<unsigned, std::string>> errors(QXClientTask* t) {
    std::vector<std::pair<unsigned, std::string>> v;
    IZVIter* it = NULL;
    if (t->iterateTaskErrors(&it) != BRERR_NONE) return v;
    zvtype_t type = ZVTYPE_IID_IZVOBJ;
    void* o = NULL;
    while (it->getNext(&type, &o) == BRERR_NONE) {
      // The list holds the records through their primary interface.
      IQXClientTaskError* e = static_cast<IQXClientTaskError*>(static_cast<IZVObj*>(o));
      IZVURI* u = e->getErrorURI();
      IZVStr* text = u ? u->toString() : NULL;
      v.push_back({e->getErrorMask(), text && text->getString() ? text->getString() : ""});
      if (text) text->dnref();
      if (u) u->dnref();
      e->dnref();
      type = ZVTYPE_IID_IZVOBJ;
    }
    it->dnref();
    return v;
  }
  std::string run(QXClientImportTask* t) {
    t->runTask(svc_->valtoken().c_str());
    return QXClientTask__stateText(t->getTaskState());
  }
};

TEST_F(ImportTask, MirrorsFoldersSkippingServiceEntries) {
  const std::string src = dir_.at("src");
  ASSERT_TRUE(make_photo(src + "/a.jpg", 800, 600));
  ASSERT_TRUE(make_png(src + "/sub/b.png"));
  ASSERT_TRUE(make_text(src + "/sub/.hidden", "hidden"));
  ASSERT_TRUE(make_text(src + "/sub/.qxdata/c.txt", "service data"));
  ASSERT_TRUE(make_text(src + "/sub/deeper/notes.txt", "notes"));
  struct Case {
    unsigned flags;
    std::set<std::string> paths;
  } cases[] = {
      {QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS,
       {"src", "src/a.jpg", "src/sub", "src/sub/b.png", "src/sub/.hidden", "src/sub/deeper",
        "src/sub/deeper/notes.txt"}},
      {QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS | QXCLIENTTASK_FLAG_NO_ROOT_FOLDER,
       {"a.jpg", "sub", "sub/b.png", "sub/.hidden", "sub/deeper", "sub/deeper/notes.txt"}},
      {QXCLIENTTASK_FLAG_ORIGINALS, {"a.jpg", "b.png", ".hidden", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    svc_->control("POST", "/reset");
    QXClientImportTask* t = makeTask({src}, c.flags);
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(homePaths(), c.paths);
    EXPECT_EQ(t->getTaskTotalFiles(), 4);
    EXPECT_EQ(t->getTaskErrorCount(), 0);
    t->dnref();
  }
  EXPECT_EQ(DevService::sha256(contentOf(fileIdOf("notes.txt"))), DevService::sha256("notes"));
}

TEST_F(ImportTask, ClassNarrowsTheMediaFlags) {
  const std::string src = dir_.at("mix");
  ASSERT_TRUE(make_png(src + "/p.png"));
  ASSERT_TRUE(make_song(src + "/s.mp3"));
  ASSERT_TRUE(make_movie(src + "/m.mov", 160, 120));
  ASSERT_TRUE(make_text(src + "/t.txt", "text"));
  struct Case {
    const char* cls;
    std::set<std::string> paths;
    int skipped;
  } cases[] = {
      {"photo", {"p.png", "m.mov"}, 2},
      {"music", {"s.mp3"}, 3},
      {"documents", {"p.png", "m.mov", "s.mp3"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    svc_->control("POST", "/reset");
    QXClientImportTask* t = makeTask({src}, 0x70 | QXCLIENTTASK_FLAG_ORIGINALS, c.cls);
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(homePaths(), c.paths);
    EXPECT_EQ(t->getTaskSkipCount(), c.skipped);
    t->dnref();
  }
}

TEST_F(ImportTask, ServiceFaultsGiveTheirBitsAndStopOrGoOn) {
  const std::string src = dir_.at("f");
  ASSERT_TRUE(make_text(src + "/one.txt", "1"));
  ASSERT_TRUE(make_text(src + "/two.txt", "2"));
  ASSERT_TRUE(make_text(src + "/three.txt", "3"));
  struct Case {
    int code;
    unsigned mask;
    size_t created;  // of the three
  } cases[] = {
      {817, QXCLIENTTASK_ERROR_NO_SPACE, 0},
      {804, QXCLIENTTASK_ERROR_GENERIC, 2},
      {802, QXCLIENTTASK_ERROR_SERVICE_FAULT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    svc_->control("POST", "/reset");
    // The first file the walk meets fails; the table says whether the
    // others follow.
    svc_->addFault("{\"method\": \"createFile\", \"code\": " + std::to_string(c.code) + "}");
    QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS);
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(t->getTaskErrorMask(), c.mask);
    EXPECT_EQ(t->getTaskErrorCount(), 1);
    EXPECT_EQ(homePaths().size(), c.created);
    auto errs = errors(t);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].second.rfind("file://" + src + "/", 0), 0u) << errs[0].second;
    t->dnref();
  }
}

TEST_F(ImportTask, AnExistingFolderIsReused) {
  const std::string src = dir_.at("src");
  ASSERT_TRUE(make_text(src + "/new.txt", "new"));
  svc_->seed("src/old.txt", "old");
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS);
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  EXPECT_EQ(homePaths(), (std::set<std::string>{"src", "src/old.txt", "src/new.txt"}));
  t->dnref();
}

TEST_F(ImportTask, OutOfSpacePolicy) {
  // Sparse files: the free-space check refuses them before anything is read.
  const std::string src = dir_.at("big");
  struct Case {
    const char* size;
    int files;
    int64_t free;
    int failures;  // errors recorded before the walk stopped
  } cases[] = {
      {"5M", 3, 1 << 20, 1},              // below the retry size: stop at once
      {"12M", 12, 11 << 20, 10},          // retried while 10 MiB are free, at most 10
      {"12M", 3, 9 << 20, 1},             // too little free to retry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " x" + std::to_string(c.files));
    svc_->control("POST", "/reset");
    run_command("rm -rf '" + src + "' && mkdir -p '" + src + "'");
    for (int i = 0; i < c.files; i++)
      ASSERT_TRUE(sh_ok("truncate -s " + std::string(c.size) + " '" + src + "/f" + std::to_string(i) + ".bin'"));
    reportSpace(DevService::kHome, c.free);
    QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS);
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_NO_SPACE);
    EXPECT_EQ(t->getTaskErrorCount(), c.failures);
    EXPECT_EQ(t->getTaskFileIndex(), c.failures);
    EXPECT_TRUE(homePaths().empty());  // each half-made file was removed
    t->dnref();
  }
}

TEST_F(ImportTask, FoldersBeyondTheDepthLimitAreReportedNotSilentlyDropped) {
  std::string deep = dir_.at("d");
  for (int i = 1; i <= QXCLIENTIMPORTTASK_MAX_DEPTH + 1; i++) deep += "/" + std::to_string(i % 10);
  ASSERT_TRUE(make_text(dir_.at("d") + "/top.txt", "top"));
  ASSERT_TRUE(make_text(deep + "/bottom.txt", "bottom"));
  for (unsigned flags : {0u, (unsigned)QXCLIENTTASK_FLAG_FOLDERS}) {
    SCOPED_TRACE(flags);
    svc_->control("POST", "/reset");
    QXClientImportTask* t = makeTask({dir_.at("d")}, QXCLIENTTASK_FLAG_ORIGINALS | flags);
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(t->getTaskTotalFiles(), 1);  // prepare counts what perform can reach
    EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_SOURCE);
    auto errs = errors(t);
    ASSERT_EQ(errs.size(), 1u);
    // The folder at level 63 is the one left out.
    std::string left = dir_.at("d");
    for (int i = 1; i <= QXCLIENTIMPORTTASK_MAX_DEPTH; i++) left += "/" + std::to_string(i % 10);
    EXPECT_EQ(errs[0].second, "file://" + left);
    t->dnref();
  }
}

TEST_F(ImportTask, UnknownDestinationIsRefreshedOnceBeforeGivingUp) {
  const std::string src = dir_.at("n");
  ASSERT_TRUE(make_text(src + "/a.txt", "a"));
  // A run queued before the cache listed the services: the refresh finds it.
  qxsvccache__flush();
  ASSERT_EQ(qxsvccache__init(svc_->valtoken().c_str(), 0), BRERR_NONE);
  svc_->clearLog();
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS);
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  EXPECT_EQ(homePaths(), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(rpc_calls(*svc_, "getService").size(), 1u);
  t->dnref();

  // A service the refresh does not find: "No Destination", bit 0x1.
  svc_->clearLog();
  t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS, nullptr, "50000000-0000-4000-8000-000000000099");
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
  EXPECT_EQ(rpc_calls(*svc_, "getService").size(), 1u);
  EXPECT_TRUE(rpc_calls(*svc_, "createFile").empty());
  t->dnref();
}

TEST_F(ImportTask, TokenFallsBackToTheOwnerAndIsRequired) {
  const std::string src = dir_.at("o");
  ASSERT_TRUE(make_text(src + "/a.txt", "a"));
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS);
  qxsvccache__flush();  // signed out: no token held
  t->runTask(NULL);
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_NOT_AUTHORIZED);
  EXPECT_TRUE(homePaths().empty());
  ASSERT_EQ(qxsvccache__init(svc_->valtoken().c_str(), 0), BRERR_NONE);
  t->runTask(NULL);
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  EXPECT_EQ(homePaths(), (std::set<std::string>{"a.txt"}));
  t->dnref();
}

TEST_F(ImportTask, CurrentFilePercentStaysInRangeAndNeverGoesBack) {
  const std::string src = dir_.at("p");
  ASSERT_TRUE(sh_ok("mkdir -p '" + src + "' && head -c 40000000 /dev/urandom > '" + src + "/big.bin'"));
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS);
  std::atomic<bool> done{false};
  std::vector<int> seen;
  std::thread poller([&] {
    while (!done.load()) {
      IQXClientTaskProgress* p = NULL;
      if (t->getTaskCurrentProgress(&p) == BRERR_NONE) {
        seen.push_back(p->getProgress());
        p->dnref();
      }
      usleep(2000);
    }
  });
  EXPECT_EQ(run(t), "finished");
  done = true;
  poller.join();
  int last = 0, moving = 0;
  for (int v : seen) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
    if (v != 0) {
      EXPECT_GE(v, last);  // 0 again only once the file is done
    }
    if (v > 0 && v < 100) moving++;
    last = v;
  }
  EXPECT_GT(moving, 0);
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  t->dnref();
}

TEST_F(ImportTask, ACanceledTaskOnlyEndsCanceled) {
  const std::string src = dir_.at("c");
  ASSERT_TRUE(make_text(src + "/a.txt", "a"));
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS);
  EXPECT_EQ(t->cancelTask(), BRERR_NONE);
  EXPECT_EQ(run(t), "canceled");
  EXPECT_TRUE(homePaths().empty());
  t->dnref();
}

}  // namespace

namespace {

TEST_F(ImportTask, TheQueueMakesAndRunsImportTasks) {
  const std::string src = dir_.at("q");
  ASSERT_TRUE(make_text(src + "/queued.txt", "queued"));
  IQXClientTaskQueue* q = NULL;
  ASSERT_EQ(QXClientTaskQueue__new(&q, QXCLIENTTASKQUEUE_NO_PERSIST), BRERR_NONE);
  ASSERT_EQ(q->setValtoken(svc_->valtoken().c_str()), BRERR_NONE);
  IQXClientTaskReferenceMutable* ref = NULL;
  ASSERT_EQ(q->createReference(&ref, "documents", "q", NULL, 0), BRERR_NONE);
  IZVURL* u = fileURL(src);
  ASSERT_EQ(ref->appendURI(u), BRERR_NONE);
  u->dnref();
  IZVVQURI* dest = NULL;
  ASSERT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, DevService::kHome, "0"), BRERR_NONE);
  IQXClientTask* t = NULL;
  ASSERT_EQ(q->queueNewImportTask(&t, ref, dest, QXCLIENTTASK_CLASS_USER, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NONE);
  EXPECT_EQ(t->getTaskType(), QXCLIENTTASK_TYPE_IMPORT);
  // A wide margin: the run is short, the machine may be busy.
  for (int i = 0; i < 3000 && t->getTaskState() != QXCLIENTTASK_STATE_FINISHED; i++) usleep(10000);
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(homePaths(), (std::set<std::string>{"queued.txt"}));
  IQXClientTask* none = NULL;
  EXPECT_EQ(q->queueNewExportTask(&none, ref, u = fileURL(src)), BRERR_NOTIMPL);
  u->dnref();
  t->dnref();
  dest->dnref();
  ref->dnref();
  q->shutdownNow();
  q->dnref();
}

}  // namespace
