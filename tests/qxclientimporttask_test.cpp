// The import task end to end against the emulated service: folders
// mirrored (or not) and entries skipped, the class narrowing of the media
// flags, the file and folder result tables with their error bits, the
// out-of-space policy, the depth limit, the destination refresh, the
// owner-token fallback and the progress the pages poll while it runs; and
// the service-to-service copy over a test multiplexer of two fake stores.
#include "qxclientimporttask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "logcapture.h"
#include "qximportfixtures.h"
#include "qxtesthelpers.h"
#include "tcpharness.h"
#include "zvsvcmultiplex.h"
#include "zvvfsfake.h"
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
    // Folders are not among the files counted: the index, which the pages
    // read as files done, ends at the count.
    EXPECT_EQ(t->getTaskFileIndex(), 4);
    EXPECT_EQ(t->getTaskErrorCount(), 0);
    t->dnref();
  }
  EXPECT_EQ(DevService::sha256(contentOf(fileIdOf("notes.txt"))), DevService::sha256("notes"));
}

// The same import run again with the flags the pages send: every file
// already there, whole, is counted as skipped, not as an error, and nothing
// is sent again; only another file under one of the names is reported
// (808, 0x1) and left as it was.
TEST_F(ImportTask, ARunAgainSkipsWhatIsThereAndReportsOnlyAnotherFileOfTheName) {
  const std::string src = dir_.at("again");
  for (unsigned flags : {QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS, 0x70u | QXCLIENTTASK_FLAG_ORIGINALS}) {
    SCOPED_TRACE(flags);
    svc_->control("POST", "/reset");
    ASSERT_TRUE(make_png(src + "/p.png"));
    ASSERT_TRUE(make_photo(src + "/sub/a.jpg", 320, 200));
    ASSERT_TRUE(make_text(src + "/sub/notes.txt", "notes"));
    QXClientImportTask* t = makeTask({src}, flags);
    EXPECT_EQ(run(t), "finished");
    ASSERT_EQ(t->getTaskErrorCount(), 0);
    const int sent = t->getTaskTotalFiles();
    const int leftOut = t->getTaskSkipCount();  // what the media flags do not take
    t->dnref();
    const std::string photo = fileIdOf(flags & QXCLIENTTASK_FLAG_FOLDERS ? "again/sub/a.jpg" : "a.jpg");
    const std::string photoSha = DevService::sha256(contentOf(photo));

    svc_->clearLog();
    t = makeTask({src}, flags);
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(t->getTaskErrorCount(), 0);
    EXPECT_EQ(t->getTaskErrorMask(), 0u);
    EXPECT_EQ(t->getTaskSkipCount(), leftOut + sent);
    EXPECT_TRUE(files_log(*svc_).empty()) << "nothing sent again";
    t->dnref();

    // Another picture under the name: reported, and the service's kept.
    ASSERT_TRUE(make_photo(src + "/sub/a.jpg", 400, 300));
    t = makeTask({src}, flags);
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(t->getTaskErrorCount(), 1);
    EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
    EXPECT_EQ(t->getTaskSkipCount(), leftOut + sent - 1);
    auto errs = errors(t);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].second, "file://" + src + "/sub/a.jpg");
    EXPECT_EQ(DevService::sha256(contentOf(photo)), photoSha);
    t->dnref();
  }
}

// A name that is not valid UTF-8 never goes into a request (the service
// would answer 600, ill-formed XML): that file, or that folder with what it
// holds, is reported as not text, and the rest of the run goes on.
TEST_F(ImportTask, ANameThatIsNotTextIsReportedAndTheRunGoesOn) {
  const std::string src = dir_.at("names");
  ASSERT_TRUE(make_text(src + "/good.txt", "good"));
  ASSERT_TRUE(make_text(src + "/caf\xc3\xa9.txt", "valid UTF-8"));
  ASSERT_TRUE(make_text(src + "/bad\xff.txt", "latin-1 name"));
  ASSERT_TRUE(make_text(src + "/dir\xe9/inside.txt", "inside"));
  ASSERT_TRUE(make_text(src + "/zlast.txt", "last"));
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS);
  LogCapture log;
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(t->getTaskErrorCount(), 2);
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
  EXPECT_TRUE(log.contains("not valid UTF-8"));
  EXPECT_EQ(homePaths(), (std::set<std::string>{"names", "names/good.txt", "names/caf\xc3\xa9.txt", "names/zlast.txt"}));
  for (const DevService::Entry& e : svc_->entries("rpc")) EXPECT_NE(e.fault, 600) << e.method;
  t->dnref();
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

// Without a parent (the media flags, as the pages and the standard-folder
// sources import) every file lands in one folder; a second file of a name
// there is refused by the service and reported, never lost unsaid.
TEST_F(ImportTask, FlatImportReportsASecondFileOfTheSameName) {
  const std::string src = dir_.at("DCIM");
  const std::string first = src + "/100CAM/IMG_0001.JPG", second = src + "/101CAM/IMG_0001.JPG";
  ASSERT_TRUE(make_photo(first, 800, 600));
  ASSERT_TRUE(make_photo(second, 640, 480, "2013:06:01 08:00:00"));
  QXClientImportTask* t = makeTask({src}, 0x70 | QXCLIENTTASK_FLAG_ORIGINALS);
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(homePaths(), (std::set<std::string>{"IMG_0001.JPG"}));
  EXPECT_EQ(t->getTaskErrorCount(), 1);
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_GENERIC);
  auto errs = errors(t);
  ASSERT_EQ(errs.size(), 1u);
  // Whichever the walk met second is the one reported; the service holds
  // the other.
  ASSERT_TRUE(errs[0].second == "file://" + first || errs[0].second == "file://" + second) << errs[0].second;
  const std::string kept = errs[0].second == "file://" + first ? second : first;
  EXPECT_EQ(DevService::sha256(contentOf(fileIdOf("IMG_0001.JPG"))), DevService::sha256(read_whole_file(kept)));
  t->dnref();
}

// An outage in the middle of an upload leaves a half-made file the task
// cannot remove; the next run removes it before anything else and sends
// the file whole, although it asks for identical files (0x80).
TEST_F(ImportTask, AHalfMadeFileIsRemovedAndSentAgainByTheNextRun) {
  const std::string src = dir_.at("docs");
  ASSERT_TRUE(make_text(src + "/report.txt", "the whole report"));
  outageDuringUpload();
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_CHECK_EXISTING);
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(t->getTaskErrorCount(), 1);
  serviceBack();
  const std::string half = fileIdOf("report.txt");
  ASSERT_FALSE(half.empty());
  EXPECT_EQ(completeOf("report.txt"), "0");

  svc_->clearLog();
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  auto removed = rpc_calls(*svc_, "removeFile");
  ASSERT_EQ(removed.size(), 1u);
  bool named = false;
  for (auto& kv : removed[0]) named |= kv.first == "fileid" && kv.second == half;
  EXPECT_TRUE(named);
  EXPECT_EQ(completeOf("report.txt"), "1");
  EXPECT_EQ(contentOf(fileIdOf("report.txt")), "the whole report");
  // Removed once: a third run asks for nothing of the kind.
  svc_->clearLog();
  EXPECT_EQ(run(t), "finished");
  EXPECT_TRUE(rpc_calls(*svc_, "removeFile").empty());
  t->dnref();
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
  EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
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
  EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);  // signed out: no token held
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
      usleep(2000);  // the sampling pace: each sample is a chance to see the percent go back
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

TEST_F(ImportTask, CancelDuringATranscodeEndsCanceledWithNothingLeft) {
  const std::string src = dir_.at("v");
  ASSERT_TRUE(make_movie(src + "/long.mov", 1280, 720, 20));
  QXClientImportTask* t = makeTask({src}, 0);
  const std::string ffmpegChild = "pgrep -P " + std::to_string(getpid()) + " ffmpeg";
  std::thread canceller([t, &ffmpegChild] {
    // Canceled while ffmpeg runs for the file.  A run that never gets there
    // ends otherwise than canceled, which the test reports, so the wait's
    // own result is not needed.
    (void)eventually(
        [&] {
          IQXClientTaskProgress* p = NULL;
          bool transcoding = false;
          if (t->getTaskCurrentProgress(&p) == BRERR_NONE) {
            transcoding = p->getState() == QXCLIENTTASK_PROGRESS_TRANSCODING;
            p->dnref();
          }
          return transcoding && !run_command(ffmpegChild).empty();
        },
        60000);
    EXPECT_EQ(t->cancelTask(), BRERR_NONE);
  });
  EXPECT_EQ(run(t), "canceled");
  canceller.join();
  EXPECT_EQ(run_command(ffmpegChild), "");
  EXPECT_TRUE(homePaths().empty());  // the half-made file was removed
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
  // Decoding, encoding and ffmpeg run on the queue's thread and its small
  // stack.
  ASSERT_TRUE(make_text(src + "/queued.txt", "queued"));
  ASSERT_TRUE(make_photo(src + "/queued.jpg", 1600, 1200));
  ASSERT_TRUE(make_song(src + "/queued.mp3"));
  ASSERT_TRUE(make_movie(src + "/queued.mov", 320, 240));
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
  // The cap is a hang guard only: the run is short, the machine may be busy.
  // A run that does not finish shows in the state checked next.
  (void)eventually([t] { return t->getTaskState() == QXCLIENTTASK_STATE_FINISHED; }, 30000);
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  EXPECT_EQ(homePaths(), (std::set<std::string>{"queued.txt", "queued.jpg", "queued.mp3", "queued.mov"}));
  EXPECT_EQ(identify(contentOf(fileIdOf("queued.jpg"), "tn")), "JPEG 160x160");
  EXPECT_EQ(identify(contentOf(fileIdOf("queued.mov"), "tn")), "JPEG 160x160");
  t->dnref();
  dest->dnref();
  ref->dnref();
  EXPECT_EQ(q->shutdownNow(), BRERR_NONE);
  q->dnref();
}

}  // namespace

namespace {

constexpr const char* kSource = "svcA";
constexpr int64_t kMTime = 1700000000000LL;

// A task whose mirrored folders are made in the destination store itself
// (the task's own folder creation speaks to the emulated service, which
// knows nothing of the fake store); failFolder makes every creation fail.
class StoreFolderTask : public QXClientImportTask {
 public:
  StoreFolderTask(unsigned flags, QXClientTaskReference* ref, IZVURI* dest, FakeVFS* store)
      : QXClientImportTask("t2", QXCLIENTTASK_CLASS_USER, flags, ref, dest), store_(store) {}
  brerror_t createOrGetImportOrCopyFolder(int level, const char*, const char* name, int64_t, int64_t) override {
    if (failFolder != BRERR_NONE) return failFolder;
    const char* up = level > 0 ? folderIdAt(level - 1) : nullptr;
    FakeRecord* parent = up != nullptr ? store_->records[up] : store_->root;
    FakeRecord* f = parent->child(name) != nullptr ? parent->child(name) : store_->folder(parent, name);
    setFolderIdAt(level, f->getID());
    return BRERR_NONE;
  }
  brerror_t failFolder = BRERR_NONE;

 private:
  FakeVFS* store_;
};

// The emulated service lists Home for the service cache (its free space);
// the multiplexer gives the fake store b as Home's VFS and a as kSource.
class ServiceCopy : public UploadSuite<ServiceCopy> {
 protected:
  void SetUp() override {
    UploadSuite<ServiceCopy>::SetUp();
    mux = new FakeMux(DevService::kDevice);
    a = new FakeVFS(kSource);
    b = new FakeVFS(DevService::kHome);
    mux->stores[kSource] = a;
    mux->stores[DevService::kHome] = b;
    EXPECT_EQ(ZVSVCMultiplex__setInstance(mux), BRERR_NONE);
  }
  void TearDown() override {
    EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
    mux->dnref();
    UploadSuite<ServiceCopy>::TearDown();
  }
  FakeRecord* file(FakeRecord* parent, const char* name, const std::string& bytes) {
    FakeRecord* r = a->file(parent, name, bytes);
    r->setMTime(kMTime);
    return r;
  }
  // A task over folder of the source store into Home's root.
  QXClientImportTask* makeTask(FakeRecord* folder, unsigned flags, bool storeFolders = false) {
    QXClientTaskReference* ref = new QXClientTaskReference("src", nullptr, NULL, 1);
    IZVVQURI* src = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&src, DevService::kDevice, kSource, folder->getID()), BRERR_NONE);
    EXPECT_EQ(ref->appendURI(src), BRERR_NONE);
    src->dnref();
    IZVVQURI* dest = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, DevService::kHome, "0"), BRERR_NONE);
    QXClientImportTask* t = storeFolders ? new StoreFolderTask(flags, ref, dest, b)
                                         : new QXClientImportTask("t2", QXCLIENTTASK_CLASS_USER, flags, ref, dest);
    ref->dnref();
    dest->dnref();
    return t;
  }
  std::string run(QXClientImportTask* t) {
    t->runTask(svc_->valtoken().c_str());
    return QXClientTask__stateText(t->getTaskState());
  }
  static int errorRecords(QXClientTask* t) {
    IZVIter* it = NULL;
    if (t->iterateTaskErrors(&it) != BRERR_NONE) return -1;
    int n = 0;
    zvtype_t type = ZVTYPE_IID_IZVOBJ;
    void* o = NULL;
    while (it->getNext(&type, &o) == BRERR_NONE) {
      static_cast<IZVObj*>(o)->dnref();
      n++;
      type = ZVTYPE_IID_IZVOBJ;
    }
    it->dnref();
    return n;
  }

  FakeMux* mux = nullptr;
  FakeVFS* a = nullptr;
  FakeVFS* b = nullptr;
};

TEST_F(ServiceCopy, AnImportOfAServiceFolderCopiesEveryResourceIntoTheOther) {
  FakeRecord* trip = a->folder(a->root, "Trip");
  FakeRecord* p = file(trip, "p.jpg", std::string(4000, 'p'));
  p->setContent(ZVMETADATAFILESTREAM_THUMBNAIL, "thumb");
  p->setContent(ZVMETADATAFILESTREAM_PREVIEW, "preview");
  file(a->folder(trip, "Sub"), "v.mov", "movie");
  a->file(trip, ".qxdata", "hidden");

  // Without folders every file lands in the destination folder.
  QXClientImportTask* t = makeTask(trip, 0);
  EXPECT_EQ(run(t), "finished");
  ASSERT_NE(b->root->child("p.jpg"), nullptr);
  for (int r : {0, 1, 2}) EXPECT_EQ(b->root->child("p.jpg")->streams[r].bytes, p->streams[r].bytes) << r;
  ASSERT_NE(b->root->child("v.mov"), nullptr);
  EXPECT_EQ(b->root->child("v.mov")->streams[0].bytes, "movie");
  EXPECT_EQ(b->root->child(".qxdata"), nullptr);
  EXPECT_EQ(t->getTaskTotalFiles(), 2);
  EXPECT_EQ(t->getTaskFileIndex(), 2);
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  EXPECT_NE(mux->tokens.find(svc_->valtoken()), std::string::npos);
  IQXClientTaskProgress* snap = nullptr;
  ASSERT_EQ(t->getTaskCurrentProgress(&snap), BRERR_NONE);
  EXPECT_EQ(snap->getOverallProgress(), 100 * (3 * 1024 + 4005) / (4005 + 2 * 1024));
  snap->dnref();
  t->dnref();

  // With folders the tree is mirrored; the counting walk reports no folders
  // (it has no pre-visit) and folders do not move the file index.
  QXClientImportTask* m = makeTask(trip, QXCLIENTTASK_FLAG_FOLDERS, true);
  EXPECT_EQ(run(m), "finished");
  FakeRecord* copied = b->root->child("Trip");
  ASSERT_NE(copied, nullptr);
  ASSERT_NE(copied->child("p.jpg"), nullptr);
  EXPECT_EQ(copied->child("p.jpg")->streams[1].bytes, "thumb");
  ASSERT_NE(copied->child("Sub"), nullptr);
  ASSERT_NE(copied->child("Sub")->child("v.mov"), nullptr);
  EXPECT_EQ(copied->child("Sub")->child("v.mov")->streams[0].bytes, "movie");
  EXPECT_EQ(m->getTaskTotalFiles(), 2);
  EXPECT_EQ(m->getTaskFileIndex(), 2);
  EXPECT_EQ(m->getTaskErrorCount(), 0);
  m->dnref();
}

// A one-shot import as a child process of this program: $QXI_SRC into
// Home's root with the flags $QXI_FLAGS, against $QXI_API with $QXI_TOKEN.
// Prints "running" as it starts and "done" at its end.
TEST(KilledImport, DISABLED_Run) {
  ChildSession session(getenv("QXI_API"), getenv("QXI_TOKEN"));
  ASSERT_TRUE(session.ok());
  QXClientTaskReference* ref = new QXClientTaskReference("src", NULL, NULL, 1);
  IZVURL* u = fileURL(getenv("QXI_SRC"));
  ASSERT_EQ(ref->appendURI(u), BRERR_NONE);
  u->dnref();
  IZVVQURI* dest = NULL;
  ASSERT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, DevService::kHome, "0"), BRERR_NONE);
  QXClientImportTask* t =
      new QXClientImportTask("t1", QXCLIENTTASK_CLASS_USER, (unsigned)strtoul(getenv("QXI_FLAGS"), NULL, 0), ref, dest);
  printf("running\n");
  fflush(stdout);
  t->runTask(getenv("QXI_TOKEN"));
  printf("done\n");
  fflush(stdout);
  t->dnref();
  ref->dnref();
  dest->dnref();
}

// An import killed (SIGKILL) at a random moment of its uploads leaves a
// half-made file that no later process knows of.  A new import with the
// flags the pages send replaces it; a whole file of another's under one of
// the names is still reported and kept.
TEST_F(ImportTask, ANewImportReplacesWhatAKilledOneLeftHalfMade) {
  std::mt19937 rng(test_seed());
  const std::string src = dir_.at("photos");
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  const size_t sizes[] = {1000, 300000, 2 << 20, 5 << 20};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++)
    ASSERT_TRUE(write_random_file(src + "/p" + std::to_string(i) + ".jpg", sizes[i], rng));
  for (unsigned flags : {QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS, 0x70u | QXCLIENTTASK_FLAG_ORIGINALS}) {
    for (int trial = 0; trial < 2; trial++) {
      const std::string folder = flags & QXCLIENTTASK_FLAG_FOLDERS ? "photos/" : "";
      svc_->control("POST", "/reset");
      svc_->seed(folder + "taken.jpg", "another's");
      ASSERT_TRUE(make_text(src + "/taken.jpg", "mine, not the same"));
      svc_->addFault("{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 100000, \"seconds\": 1.0, "
                     "\"times\": -1}");
      {
        ChildProcess child("QXI_API='" + svc_->apiURL() + "' QXI_TOKEN='" + svc_->valtoken() + "' QXI_SRC='" + src +
                               "' QXI_FLAGS=" + std::to_string(flags) + " exec '" + self_exe() +
                               "' --gtest_also_run_disabled_tests --gtest_filter=KilledImport.DISABLED_Run",
                           "running");
        ASSERT_GT(child.pid(), 0);
        const int waitMs = 300 + (int)(rng() % 2500);
        usleep(waitMs * 1000);  // the kill's random moment is what the trial draws, not a wait
        ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
        printf("flags 0x%x trial %d: killed after %d ms\n", flags, trial, waitMs);
      }
      svc_->control("DELETE", "/faults");
      QXClientImportTask* t = makeTask({src}, flags);
      EXPECT_EQ(run(t), "finished");
      EXPECT_EQ(t->getTaskErrorCount(), 1) << "taken.jpg only";
      auto errs = errors(t);
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].second, "file://" + src + "/taken.jpg");
      t->dnref();
      // One read of the tree: each look-up of it costs a Python start.
      std::map<std::string, std::vector<std::string>> tree;
      for (auto& row : service_tree(*svc_, DevService::kHome)) tree[row[0]] = row;
      EXPECT_EQ(contentOf(tree[folder + "taken.jpg"][1]), "another's");
      for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        const std::string name = "p" + std::to_string(i) + ".jpg";
        ASSERT_EQ(tree[folder + name].size(), 4u) << name;
        EXPECT_EQ(tree[folder + name][3], "1") << name;
        EXPECT_TRUE(contentOf(tree[folder + name][1]) == read_whole_file(src + "/" + name)) << name;
      }
      EXPECT_EQ(tree.size(), sizeof sizes / sizeof sizes[0] + 1 + (folder.empty() ? 0 : 1));
    }
  }
}

TEST_F(ServiceCopy, ResultRowsForFilesAndFolders) {
  FakeRecord* trip = a->folder(a->root, "Trip");
  file(trip, "a.txt", "aaaa");
  file(trip, "b.txt", "bbbb");
  struct Row {
    bool folder;
    brerror_t result;
    unsigned mask;
    int errors;
    int tried;  // file index at the end
  };
  const Row rows[] = {
      {false, -804, QXCLIENTTASK_ERROR_GENERIC, 2, 2},
      {false, -802, QXCLIENTTASK_ERROR_SERVICE_FAULT, 1, 1},
      {false, BRERR_NOSPACE, QXCLIENTTASK_ERROR_NO_SPACE, 1, 1},
      {false, BRERR_NOCONN, QXCLIENTTASK_ERROR_NO_CONNECTION, 2, 2},
      {false, -800, QXCLIENTTASK_ERROR_NOT_AUTHORIZED, 1, 1},
      {false, BRERR_EXISTS, 0, 0, 2},
      // Folder results recorded with 0x1 by the folder table count with no bits.
      {true, -808, 0, 1, 0},
      {true, -817, QXCLIENTTASK_ERROR_NO_SPACE, 1, 0},
      {true, BRERR_NOCONN, QXCLIENTTASK_ERROR_NO_CONNECTION, 1, 0},
      {true, BRERR_IO, 0, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.folder) + " " + std::to_string(r.result));
    b->failCreateAfter = r.folder ? -1 : 0;
    b->createFailure = r.result;
    StoreFolderTask* t =
        static_cast<StoreFolderTask*>(makeTask(trip, r.folder ? QXCLIENTTASK_FLAG_FOLDERS : 0, true));
    if (r.folder) t->failFolder = r.result;
    EXPECT_EQ(run(t), "finished");
    EXPECT_EQ(t->getTaskErrorMask(), r.mask);
    EXPECT_EQ(t->getTaskErrorCount(), r.errors);
    EXPECT_EQ(t->getTaskFileIndex(), r.tried);
    EXPECT_EQ(errorRecords(t), 0);  // the service copy keeps no URI records
    EXPECT_EQ(b->root->children.size(), 0u);
    t->dnref();
  }
}

TEST_F(ServiceCopy, ProgressThroughTheTrackerAndCancel) {
  FakeRecord* trip = a->folder(a->root, "Trip");
  const std::string big(1 << 20, 'x');
  file(trip, "big.bin", big);
  file(trip, "after.bin", "after");
  QXClientImportTask* t = makeTask(trip, 0);
  std::vector<int> seen;
  b->onWrite = [&](FakeRecord* rec) {
    if (strcmp(rec->getFileName(), "big.bin") != 0) return;
    IQXClientTaskProgress* snap = nullptr;
    if (t->getTaskCurrentProgress(&snap) != BRERR_NONE) return;
    seen.push_back(snap->getProgress());
    snap->dnref();
  };
  EXPECT_EQ(run(t), "finished");
  ASSERT_GE(seen.size(), 3u);
  bool between = false;
  for (size_t i = 0; i < seen.size(); i++) {
    if (i > 0) {
      EXPECT_GE(seen[i], seen[i - 1]) << i;
    }
    between = between || (seen[i] > 0 && seen[i] < 100);
  }
  EXPECT_TRUE(between);
  ASSERT_NE(b->root->child("big.bin"), nullptr);
  EXPECT_EQ(b->root->child("big.bin")->streams[0].bytes, big);
  t->dnref();

  // Cancelled while the big file streams: nothing after it is copied.
  b->unlink(b->root->child("big.bin"));
  b->unlink(b->root->child("after.bin"));
  QXClientImportTask* c = makeTask(trip, 0);
  int writes = 0;
  b->onWrite = [&](FakeRecord*) {
    if (++writes == 1) {
      EXPECT_EQ(c->cancelTask(), BRERR_NONE);
    }
  };
  EXPECT_EQ(run(c), "canceled");
  EXPECT_EQ(b->root->child("after.bin"), nullptr);
  FakeRecord* part = b->root->child("big.bin");
  if (part != nullptr) {
    EXPECT_LT(part->streams[0].bytes.size(), big.size());
  }
  EXPECT_LT(writes, 4);
  b->onWrite = nullptr;
  c->dnref();
}

TEST_F(ServiceCopy, AnIdenticalExistingFileCountsAsDone) {
  FakeRecord* trip = a->folder(a->root, "Trip");
  file(trip, "p.jpg", "source-bytes");
  // Same name, time and size, other bytes: left alone with the check.
  FakeRecord* there = b->file(b->root, "p.jpg", "other-bytes!");
  there->setMTime(kMTime);
  QXClientImportTask* t = makeTask(trip, QXCLIENTTASK_FLAG_CHECK_EXISTING);
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(b->creates, 0);
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  EXPECT_EQ(t->getTaskFileIndex(), 1);
  EXPECT_EQ(t->getTaskSkipCount(), 1);
  EXPECT_EQ(b->root->child("p.jpg")->streams[0].bytes, "other-bytes!");
  t->dnref();

  // Another time: copied over it.
  there->setMTime(kMTime + 1000);
  QXClientImportTask* u = makeTask(trip, QXCLIENTTASK_FLAG_CHECK_EXISTING);
  EXPECT_EQ(run(u), "finished");
  EXPECT_EQ(u->getTaskErrorCount(), 0);
  ASSERT_NE(b->root->child("p.jpg"), nullptr);
  EXPECT_EQ(b->root->child("p.jpg")->streams[0].bytes, "source-bytes");
  u->dnref();
}

TEST_F(ServiceCopy, WithoutAMultiplexerTheSourceFailsAtTheWalk) {
  FakeRecord* trip = a->folder(a->root, "Trip");
  file(trip, "p.jpg", "p");
  EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
  QXClientImportTask* t = makeTask(trip, 0);
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_SOURCE);
  EXPECT_EQ(t->getTaskErrorCount(), 1);
  t->dnref();
}

}  // namespace

namespace {

// The task the queue lists first of its one-shot imports (a new
// reference), or NULL.
QXClientImportTask* firstImport(IQXClientTaskQueue* q) {
  IZVIter* listed = NULL;
  if (q->getTaskQueue(QXCLIENTTASK_TYPE_IMPORT, &listed) != BRERR_NONE) return NULL;
  zvtype_t type = ZVTYPE_IID_IZVOBJ;
  void* v = NULL;
  QXClientImportTask* t = NULL;
  if (listed->getNext(&type, &v) == BRERR_NONE && v != NULL) {
    IQXClientTask* task = NULL;
    if (static_cast<IZVObj*>(v)->getifc(ZVTYPE_IID_QXCLIENTTASK, (void**)&task) == BRERR_NONE)
      t = dynamic_cast<QXClientImportTask*>(static_cast<QXClientTask*>(task));
    if (t == NULL && task != NULL) task->dnref();
  }
  if (v != NULL) static_cast<IZVObj*>(v)->dnref();
  listed->dnref();
  return t;
}

// The first record's code and the service's answer, as "code status/fault/text".
std::string firstErrorText(IQXClientTask* t) {
  const std::vector<ErrorRecord> records = errorRecords(t);
  if (records.empty()) return "0 0/0/";
  const ErrorRecord& r = records[0];
  return std::to_string((int)r.code) + " " + std::to_string(r.answer.status) + "/" + std::to_string(r.answer.code) +
         "/" + r.answer.text;
}

// The child's waits have no bound of their own: the test's time-out ends
// a child that hangs.
bool waitFor(const std::function<bool()>& done) {
  while (!done()) usleep(10000);
  return true;
}

}  // namespace

// The application's part as a child process: a queue that saves its state
// in $KESTRUNE_PREFS_DIR and $XDG_CACHE_HOME, signed in with $QXI_TOKEN
// against $QXI_API.  A start that finds no saved import queues one of
// $QXI_SRC into Home's root and prints "running"; one that takes an import
// back prints how it shows it ("state=.. interrupted=.. code=CODE
// STATUS/FAULT/TEXT" of its first error), then
// "settled" once its records are settled, and with $QXI_RESUME runs it
// again ("running").  A run that ends prints its counts and "done".
TEST(KilledQueuedImport, DISABLED_Run) {
  ChildQueue session(getenv("QXI_API"), getenv("QXI_TOKEN"));
  ASSERT_TRUE(session.ok());
  IQXClientTaskQueue* q = session.q();
  QXClientImportTask* t = firstImport(q);
  bool run = true;
  if (t != NULL) {
    printf("files=%d of %d skipped=%d\n", t->getTaskFileIndex(), t->getTaskTotalFiles(), t->getTaskSkipCount());
    printf("state=%s interrupted=%d code=%s\n", QXClientTask__stateText(t->getTaskState()), t->wasInterrupted(),
           firstErrorText(t).c_str());
    fflush(stdout);
    EXPECT_TRUE(waitFor([&] { return t->unsettledFiles() == 0 && t->queuedRuns() == 0; }));
    printf("settled\n");
    for (brerror_t code : errorCodes(t)) printf("error %d\n", (int)code);
    run = getenv("QXI_RESUME") != NULL;
    if (run) {
      ASSERT_EQ(t->setTaskPaused(0), BRERR_NONE);
    }
  } else {
    IQXClientTaskReferenceMutable* ref = NULL;
    ASSERT_EQ(q->createReference(&ref, "user", "src", NULL, 1), BRERR_NONE);
    IZVURL* u = fileURL(getenv("QXI_SRC"));
    ASSERT_EQ(ref->appendURI(u), BRERR_NONE);
    u->dnref();
    IZVVQURI* dest = NULL;
    ASSERT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, DevService::kHome, "0"), BRERR_NONE);
    IQXClientTask* made = NULL;
    ASSERT_EQ(q->queueNewImportTask(&made, ref, dest, QXCLIENTTASK_CLASS_USER,
                                    QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS),
              BRERR_NONE);
    ref->dnref();
    dest->dnref();
    t = static_cast<QXClientImportTask*>(static_cast<QXClientTask*>(made));
  }
  if (run) {
    printf("running\n");
    fflush(stdout);
    EXPECT_TRUE(waitFor([&] { return t->getTaskState() == QXCLIENTTASK_STATE_FINISHED; }));
    printf("errors=%d skipped=%d\n", t->getTaskErrorCount(), t->getTaskSkipCount());
  }
  t->dnref();
  // "done" once the state is saved: a parent that stops the program then
  // meets what a start after a clean end meets.
  session.shutdown();
  if (run) printf("done\n");
  fflush(stdout);
}

// The program running a queued one-shot import killed (SIGKILL: nothing of
// ours runs) at random moments of its uploads, and started again each time
// with the import resumed.  A start takes the import back as stopped when
// the program ended, and before anything else removes what the cut left:
// then no half-made file is on the service.  Run once more it sends every
// file whole, once.
TEST_F(ImportTask, AnImportCutByTheProgramsEndIsShownStoppedAndLeavesNothingHalfMade) {
  std::mt19937 rng(test_seed());
  const std::string src = dir_.at("src");
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  const size_t sizes[] = {1000, 300000, 1 << 20, 3 << 20, 2 << 20};
  std::set<std::string> want = {"src"};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    ASSERT_TRUE(write_random_file(src + "/" + name, sizes[i], rng));
    want.insert("src/" + name);
  }
  const std::string env = "KESTRUNE_PREFS_DIR='" + dir_.at("prefs") + "' XDG_CACHE_HOME='" + dir_.at("cache") +
                          "' QXI_API='" + svc_->apiURL() + "' QXI_TOKEN='" + svc_->valtoken() + "' QXI_SRC='" + src +
                          "' ";
  const std::string cmd =
      "exec '" + self_exe() + "' --gtest_also_run_disabled_tests --gtest_filter=KilledQueuedImport.DISABLED_Run";
  // Every content send stalls in its middle, so that most kills land in one.
  svc_->addFault(
      "{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 100000, \"seconds\": 1.0, "
      "\"times\": -1}");
  // The last kill must find the import short of its end: one that found
  // every file there may have come just after the run ended.
  bool cutShort = false;
  for (int trial = 0; trial < 4 || !cutShort; trial++) {
    ASSERT_LT(trial, 12);
    ChildProcess child(env + "QXI_RESUME=1 " + cmd, "running", true);
    ASSERT_GT(child.pid(), 0);
    const int waitMs = 200 + (int)(rng() % 2000);
    std::string line;
    bool finished = false;
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      const long left =
          (long)std::chrono::duration_cast<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now())
              .count();
      if (finished || left <= 0 || !child.nextLine(&line, (int)left)) break;
      finished = line == "done";
    }
    cutShort = false;
    if (!finished) {
      ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
      int whole = 0;
      for (auto& row : service_tree(*svc_, DevService::kHome)) whole += row[2] == "0" && row[3] == "1";
      cutShort = whole < (int)(sizeof sizes / sizeof sizes[0]);
    }
    printf("trial %d: %s after %d ms\n", trial,
           finished   ? "finished"
           : cutShort ? "killed"
                      : "killed at the end",
           waitMs);
    if (finished) {
      // A finished import is not taken back: the next start begins anew.
      svc_->control("POST", "/reset");
      svc_->addFault(
          "{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 100000, \"seconds\": 1.0, "
          "\"times\": -1}");
    }
  }
  svc_->control("DELETE", "/faults");
  {
    ChildProcess look(env + cmd, "settled");
    ASSERT_GE(look.lines().size(), 2u);
    EXPECT_EQ(look.lines()[look.lines().size() - 2],
              "state=canceled interrupted=1 code=" + std::to_string((int)BRERR_INTR) + " 0/0/");
  }
  for (auto& row : service_tree(*svc_, DevService::kHome)) EXPECT_NE(row[3], "0") << row[0] << " half-made";
  ChildProcess again(env + "QXI_RESUME=1 " + cmd, "done");
  ASSERT_GE(again.lines().size(), 2u);
  EXPECT_EQ(again.lines()[again.lines().size() - 2].substr(0, 9), "errors=0 ");
  std::set<std::string> have;
  for (auto& row : service_tree(*svc_, DevService::kHome)) {
    EXPECT_TRUE(have.insert(row[0]).second) << row[0] << " twice";
    if (row[2] != "0") continue;
    EXPECT_EQ(row[3], "1") << row[0];
    EXPECT_TRUE(contentOf(row[1]) == read_whole_file(dir_.path() + "/" + row[0])) << row[0];
  }
  EXPECT_EQ(have, want);
}

namespace {

// The queue's clock in these tests, moved by the test.
std::atomic<int64_t> g_restartNow{1000};
int64_t restart_ticks() {
  return g_restartNow.load();
}

// Runs of export tasks are markers: each counts itself, so that a test
// sees every run queued before it has ended.
std::atomic<int> g_markers{0};
class RunMarker : public QXClientTask {
 public:
  RunMarker(const char* id, QXClientTaskReference* src, IZVURI* dest)
      : QXClientTask(id, QXCLIENTTASK_TYPE_EXPORT, QXCLIENTTASK_CLASS_USER, 0, src, dest) {}
  void runTask(const char*) override { g_markers++; }
};

brerror_t importsAndMarkers(QXClientTask** out, QXClientTaskType_e type, const char* id, QXClientTaskClass_e cls,
                            unsigned flags, QXClientTaskReference* src, IZVURI* dest, IQXClientTaskQueue* queue) {
  if (type == QXCLIENTTASK_TYPE_IMPORT) return QXClientImportTask__create(out, type, id, cls, flags, src, dest, queue);
  *out = new RunMarker(id, src, dest);
  return BRERR_NONE;
}

}  // namespace

// One-shot imports on a real queue (imports made by the built-in kind,
// a clock the test moves), against a service that keeps its state on
// disk, so that a test can kill it (SIGKILL) and start it again where it
// listened.
class QueuedImport : public UploadSuite<QueuedImport> {
 protected:
  static void SetUpTestSuite() {
    state_ = new ScratchFolder("qxsvcstate_");
    svc_ = new DevService(false, "", "--state '" + state_->path() + "'");
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete state_;
    state_ = nullptr;
  }
  void SetUp() override {
    UploadSuite<QueuedImport>::SetUp();
    setenv("XDG_CACHE_HOME", dir_.at("cache").c_str(), 1);
    QXClientTaskQueueHooks_s hooks = {importsAndMarkers, restart_ticks};
    ASSERT_EQ(QXClientTaskQueue__setHooks(&hooks), BRERR_NONE);
    ASSERT_EQ(QXClientTaskQueue__new(&q_, 0), BRERR_NONE);
    ASSERT_EQ(q_->setValtoken(svc_->valtoken().c_str()), BRERR_NONE);
  }
  void TearDown() override {
    EXPECT_EQ(q_->shutdownNow(), BRERR_NONE);
    q_->dnref();
    EXPECT_EQ(QXClientTaskQueue__setHooks(NULL), BRERR_NONE);
    unsetenv("XDG_CACHE_HOME");
    UploadSuite<QueuedImport>::TearDown();
  }
  void killService() {
    const pid_t pid = svc_->pid();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
  }
  void startServiceAgain() {
    const std::string api = svc_->apiURL();
    const size_t colon = api.rfind(':'), slash = api.find('/', colon);
    const std::string port = api.substr(colon + 1, slash - colon - 1);
    delete svc_;
    svc_ = new DevService(false, "", "--state '" + state_->path() + "' --port " + port);
    ASSERT_TRUE(svc_->ok()) << svc_->errors();
    ASSERT_EQ(svc_->apiURL(), api);
  }
  // Every run queued so far has ended.
  void settle() {
    const int before = g_markers.load();
    IQXClientTask* m = NULL;
    IQXClientTaskReferenceMutable* ref = NULL;
    ASSERT_EQ(q_->createReference(&ref, "marker", "marker", NULL, 0), BRERR_NONE);
    IZVURL* d = fileURL(dir_.path());
    ASSERT_EQ(q_->queueNewExportTask(&m, ref, d), BRERR_NONE);
    ref->dnref();
    d->dnref();
    while (g_markers.load() == before) usleep(5000);
    EXPECT_EQ(q_->removeTask(m, 0), BRERR_NONE);
    m->dnref();
  }
  // One tick of the queue: its clock moves past the tick and a marker
  // wakes it.
  void tick() {
    g_restartNow += QXCLIENTTASKQUEUE_TICK_MS;
    settle();
  }
  // An import of src into Home's root, queued.
  IQXClientTask* queueImport(const std::string& src) {
    IQXClientTaskReferenceMutable* ref = NULL;
    EXPECT_EQ(q_->createReference(&ref, "user", "src", NULL, 1), BRERR_NONE);
    IZVURL* u = fileURL(src);
    EXPECT_EQ(ref->appendURI(u), BRERR_NONE);
    u->dnref();
    IZVVQURI* dest = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, DevService::kHome, "0"), BRERR_NONE);
    IQXClientTask* t = NULL;
    EXPECT_EQ(q_->queueNewImportTask(&t, ref, dest, QXCLIENTTASK_CLASS_USER,
                                     QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS),
              BRERR_NONE);
    ref->dnref();
    dest->dnref();
    return t;
  }
  std::vector<std::string> halfMade() {
    std::vector<std::string> v;
    for (auto& row : service_tree(*svc_, DevService::kHome))
      if (row[3] == "0") v.push_back(row[0]);
    return v;
  }

  static ScratchFolder* state_;
  IQXClientTaskQueue* q_ = nullptr;
};
ScratchFolder* QueuedImport::state_ = nullptr;

// The service killed at a random moment of an import's uploads and started
// again with its state: the half-made file the import could not remove
// while it was gone is removed on a tick of the queue after its return.
TEST_F(QueuedImport, AHalfMadeFileLeftWhileTheServiceWasGoneIsRemovedWhenItAnswersAgain) {
  std::mt19937 rng(test_seed());
  const std::string src = dir_.at("src");
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(write_random_file(src + "/f" + std::to_string(i) + ".bin", 1 << 20, rng));
  svc_->addFault(
      "{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 100000, \"seconds\": 1.0, "
      "\"times\": -1}");
  IQXClientTask* t = queueImport(src);
  ASSERT_NE(t, nullptr);
  // Killed while a file's content is under way (the stall holds it there).
  for (;;) {
    IQXClientTaskProgress* p = NULL;
    const bool sending = t->getTaskCurrentProgress(&p) == BRERR_NONE && p->getProgress() > 0;
    if (p) p->dnref();
    if (sending) break;
    usleep(2000);
  }
  const int waitMs = (int)(rng() % 800);
  usleep(waitMs * 1000);  // the kill's random moment is what the test draws, not a wait
  killService();
  printf("service killed %d ms into a file's content\n", waitMs);
  settle();
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_GT(t->getTaskErrorCount(), 0);
  QXClientImportTask* imp = dynamic_cast<QXClientImportTask*>(static_cast<QXClientTask*>(t));
  ASSERT_NE(imp, nullptr);
  EXPECT_GT(imp->unsettledFiles(), 0);
  tick();  // the service is still gone: the record stays
  EXPECT_GT(imp->unsettledFiles(), 0);
  startServiceAgain();
  ASSERT_FALSE(halfMade().empty()) << "the kill left no half-made file to remove";
  // The back-off doubles from 1 tick: 6 ticks reach any of its first tries.
  for (int i = 0; i < 6 && imp->unsettledFiles() > 0; i++) tick();
  EXPECT_EQ(imp->unsettledFiles(), 0);
  EXPECT_TRUE(halfMade().empty()) << halfMade()[0];
  t->dnref();
}

// The content's PUT cut off and the removal of the half-made file refused
// (a fault, an HTTP status), then the source renamed: the record, not the
// source, names the file, and a tick after the refusals end removes it.
TEST_F(QueuedImport, AHalfMadeFileWhoseRemovalWasRefusedIsRemovedOnceTheServiceTakesIt) {
  const char* refusals[] = {"\"code\": 817", "\"status\": 503", "\"status\": 403"};
  int n = 0;
  std::mt19937 rng(7);
  for (const char* refusal : refusals) {
    SCOPED_TRACE(refusal);
    svc_->control("POST", "/reset");
    const std::string src = dir_.at("src" + std::to_string(n++));
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    ASSERT_TRUE(write_random_file(src + "/a.bin", 300000, rng));
    svc_->addFault("{\"transfer\": \"PUT\", \"action\": \"close\"}");
    svc_->addFault(std::string("{\"method\": \"removeFile\", ") + refusal + ", \"times\": -1}");
    IQXClientTask* t = queueImport(src);
    ASSERT_NE(t, nullptr);
    settle();
    QXClientImportTask* imp = dynamic_cast<QXClientImportTask*>(static_cast<QXClientTask*>(t));
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(t->getTaskErrorCount(), 1);
    ASSERT_EQ(halfMade(), std::vector<std::string>{"src" + std::to_string(n - 1) + "/a.bin"});
    ASSERT_EQ(rename((src + "/a.bin").c_str(), (src + "/b.bin").c_str()), 0);
    for (int i = 0; i < 3; i++) tick();  // still refused: the record stays
    EXPECT_EQ(imp->unsettledFiles(), 1);
    svc_->control("DELETE", "/faults");
    for (int i = 0; i < 7 && imp->unsettledFiles() > 0; i++) tick();
    EXPECT_EQ(imp->unsettledFiles(), 0);
    EXPECT_TRUE(halfMade().empty());
    t->dnref();
  }
}

// An import removed while a half-made file of it is still on the service
// (its removal refused): the service's refusal once, the removal settles it
// at once; refused on, it is settled on a tick once the refusals end, or by
// the next session's queue.  Either way no record file stays: the removed
// import's goes as the queue takes its rows, the queue's once it is empty.
TEST_F(QueuedImport, ARemovedImportsHalfMadeFilesAreStillSettledAndItsRecordsDoNotStay) {
  enum Then { kNothing, kTicks, kNextSession };
  struct Case {
    const char* name;
    int refusals;
    Then then;
    bool whileSending;  // removed (and cancelled) while its content goes up
  } cases[] = {{"refused once", 1, kNothing, false},
               {"refused on", -1, kTicks, false},
               {"refused on, next session", -1, kNextSession, false},
               {"refused on, removed while sending", -1, kTicks, true}};
  std::mt19937 rng(test_seed());
  const std::string records = dir_.at("cache") + "/" QXFILEMAPDB_CACHE_FOLDER;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->control("POST", "/reset");
    const std::string src = dir_.at(std::string("removed ") + c.name);
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    // Sent while removed: more than the sockets hold once the service
    // reads on, so the cancel meets the content still going.
    ASSERT_TRUE(write_random_file(src + "/a.bin", c.whileSending ? 16 << 20 : 300000, rng));
    svc_->addFault(c.whileSending
                       ? "{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 100000, \"seconds\": 3}"
                       : "{\"transfer\": \"PUT\", \"action\": \"close\"}");
    svc_->addFault("{\"method\": \"removeFile\", \"code\": 817, \"times\": " + std::to_string(c.refusals) + "}");
    IQXClientTask* t = queueImport(src);
    ASSERT_NE(t, nullptr);
    if (c.whileSending) {
      // The run's records are open: they go over as it ends.
      for (bool sending = false; !sending; usleep(2000)) {
        IQXClientTaskProgress* p = NULL;
        sending = t->getTaskCurrentProgress(&p) == BRERR_NONE && p->getProgress() > 0;
        if (p) p->dnref();
      }
      ASSERT_EQ(q_->removeTask(t, QXCLIENTTASKQUEUE_REMOVE_CANCEL), BRERR_NONE);
    } else {
      settle();
      ASSERT_EQ(halfMade().size(), 1u);
      ASSERT_EQ(file_names(records).size(), 1u) << "the import's own records";
      ASSERT_EQ(q_->removeTask(t, 0), BRERR_NONE);
    }
    t->dnref();
    settle();
    if (c.then == kTicks) {
      EXPECT_EQ(halfMade().size(), 1u) << "still refused";
      svc_->control("DELETE", "/faults");
      for (int i = 0; i < 7 && !halfMade().empty(); i++) tick();
    } else if (c.then == kNextSession) {
      EXPECT_EQ(q_->shutdownNow(), BRERR_NONE);
      q_->dnref();
      q_ = nullptr;
      EXPECT_EQ(file_names(records).size(), 1u) << "the queue's leftovers, kept for the next session";
      svc_->control("DELETE", "/faults");
      ASSERT_EQ(QXClientTaskQueue__new(&q_, 0), BRERR_NONE);
      ASSERT_EQ(q_->setValtoken(svc_->valtoken().c_str()), BRERR_NONE);
      settle();
    }
    EXPECT_TRUE(halfMade().empty()) << halfMade()[0];
    EXPECT_TRUE(file_names(records).empty()) << *file_names(records).begin();
  }
}

// A file rewritten in place while it is sent (500 KB at its start, already
// sent, and 500 KB further on, not read yet): once, it is sent again and the
// service holds what the file holds now; all the time, it fails with
// BRERR_EOF ("changed while it was sent") and no copy of it stays.
TEST_F(ImportTask, AFileChangedWhileItIsSentIsSentAgainOrReportedNeverLeftTorn) {
  std::mt19937 rng(test_seed());
  for (const RewriteCase& c : kRewriteCases) {
    SCOPED_TRACE(c.name);
    svc_->control("POST", "/reset");
    const std::string src = dir_.at(std::string("changing_") + c.name);
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    const std::string path = src + "/big.bin";
    ASSERT_TRUE(write_random_file(path, 4 << 20, rng));
    svc_->addFault(std::string("{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 100000, "
                               "\"seconds\": 0.5, \"times\": ") +
                   (c.always ? "-1" : "1") + "}");
    QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS);
    InPlaceRewriter writer(path, c.always, rng(), [t] {
      IQXClientTaskProgress* p = NULL;
      const bool sending = t->getTaskCurrentProgress(&p) == BRERR_NONE && p->getProgress() > 0;
      if (p) p->dnref();
      return sending;
    });
    EXPECT_EQ(run(t), "finished");
    writer.stop();
    std::map<std::string, std::vector<std::string>> tree;
    for (auto& row : service_tree(*svc_, DevService::kHome)) tree[row[0]] = row;
    const std::string name = std::string("changing_") + c.name + "/big.bin";
    if (c.always) {
      EXPECT_EQ(t->getTaskErrorCount(), 1);
      EXPECT_EQ(firstErrorCode(t), BRERR_EOF);
      EXPECT_EQ(tree.count(name), 0u) << "a torn copy stayed";
    } else {
      EXPECT_EQ(t->getTaskErrorCount(), 0);
      ASSERT_EQ(tree.count(name), 1u);
      EXPECT_EQ(tree[name][3], "1");
      const std::string held = contentOf(tree[name][1]);
      EXPECT_TRUE(held == read_whole_file(path) || held == writer.before()) << "the service holds a torn copy";
    }
    t->dnref();
  }
}

// The service stops (SIGSTOP) while it holds a file's create: the create
// times out, one question finds the service silent, and the import stops
// sending and says so once, instead of paying the time-out again for every
// file after it.  Once the service goes on, the placeholder its late create
// made is removed on a tick.  (The connections' time-out is shortened
// through the pool's own setting.)
TEST_F(QueuedImport, AServiceThatStopsAnsweringEndsTheSendingOnceAndItsPlaceholderGoesWhenItReturns) {
  ZVHTTPConnPool* quick = new ZVHTTPConnPool(NULL, 1500, 64);
  ASSERT_EQ(ZVHTTPConnPool__setInstance(quick), BRERR_NONE);
  std::mt19937 rng(test_seed());
  const std::string src = dir_.at("src");
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(write_random_file(src + "/f" + std::to_string(i) + ".bin", 200000, rng));
  // Every create is held, within the time-out, so that the stop finds the
  // second file's inside the service.
  svc_->addFault("{\"method\": \"createFile\", \"action\": \"stall\", \"seconds\": 0.8, \"times\": -1}");
  IQXClientTask* t = queueImport(src);
  ASSERT_NE(t, nullptr);
  while (t->getTaskFileIndex() < 1) usleep(2000);
  ASSERT_TRUE(svc_->freeze());
  settle();
  ASSERT_EQ(kill(svc_->pid(), SIGCONT), 0);
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(errorCodes(t), (std::vector<brerror_t>{BRERR_TIMEDOUT, BRERR_NOCONN})) << "one file, then the silence once";
  EXPECT_TRUE(t->getTaskErrorMask() & QXCLIENTTASK_ERROR_NO_CONNECTION);
  // The held create goes on once the service does.
  while (halfMade().empty()) usleep(100000);
  QXClientImportTask* imp = dynamic_cast<QXClientImportTask*>(static_cast<QXClientTask*>(t));
  ASSERT_NE(imp, nullptr);
  for (int i = 0; i < 7 && imp->unsettledFiles() > 0; i++) tick();
  EXPECT_EQ(imp->unsettledFiles(), 0);
  int files = 0;
  for (auto& row : service_tree(*svc_, DevService::kHome)) {
    if (row[0] == "src") continue;
    files++;
    EXPECT_EQ(row[3], "1") << row[0];
  }
  EXPECT_EQ(files, 1) << "the file sent before the stop, and nothing asked of the silent service";
  t->dnref();
  ASSERT_EQ(ZVHTTPConnPool__setInstance(pool_), BRERR_NONE);
  quick->dnref();
}

// A socket and a pipe among the files: neither is opened (a pipe would
// wait for a writer for ever; the walk passes pipes over), the socket is
// reported as not a regular file, and the file beside them is sent.
TEST_F(ImportTask, ASocketIsReportedAsNotARegularFileAndAPipeIsPassedOver) {
  const std::string src = dir_.at("special");
  ASSERT_TRUE(make_text(src + "/a.txt", "a"));
  ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0600), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", src.c_str());
  ASSERT_EQ(bind(s, (struct sockaddr*)&addr, sizeof addr), 0);
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS);
  EXPECT_EQ(run(t), "finished");
  close(s);
  EXPECT_EQ(t->getTaskErrorCount(), 1);
  EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_SOURCE);
  EXPECT_EQ(errorCodes(t), std::vector<brerror_t>{BRERR_UNSUPPORTED});
  EXPECT_EQ(homePaths(), (std::set<std::string>{"special", "special/a.txt"}));
  t->dnref();
}

// An import that ended with a failed file is listed again at the next start
// of the program with that file's reason and the counts it ended with, so
// the pages still say what happened to it, and runs again from there when
// asked.
TEST_F(ImportTask, AnImportThatEndedWithErrorsShowsThemAfterTheNextStart) {
  const std::string src = dir_.at("src");
  ASSERT_TRUE(make_text(src + "/good.txt", "good"));
  ASSERT_TRUE(make_text(src + "/bad.txt", "bad"));
  svc_->addFault("{\"method\": \"createFile\", \"args\": {\"filename\": \"bad.txt\"}, \"code\": 822}");
  const std::string env = "KESTRUNE_PREFS_DIR='" + dir_.at("prefs") + "' XDG_CACHE_HOME='" + dir_.at("cache") +
                          "' QXI_API='" + svc_->apiURL() + "' QXI_TOKEN='" + svc_->valtoken() + "' QXI_SRC='" + src +
                          "' exec '" + self_exe() +
                          "' --gtest_also_run_disabled_tests --gtest_filter=KilledQueuedImport.DISABLED_Run";
  {
    ChildProcess first(env, "done");
    ASSERT_GE(first.lines().size(), 2u);
    EXPECT_EQ(first.lines()[first.lines().size() - 2], "errors=1 skipped=0");
  }
  {
    ChildProcess next(env, "settled");
    ASSERT_GE(next.lines().size(), 3u);
    EXPECT_EQ(next.lines()[next.lines().size() - 2],
              "state=finished interrupted=0 code=" + std::to_string((int)BRERR_NAMEREFUSED) + " 500/822/Invalid name");
    EXPECT_EQ(next.lines()[next.lines().size() - 3], "files=2 of 2 skipped=0") << "the counts the run ended with";
  }
  // Run again (the service takes the name now): the file that failed goes,
  // the one already there counts as skipped.
  ChildProcess again("QXI_RESUME=1 " + env, "done");
  ASSERT_GE(again.lines().size(), 2u);
  EXPECT_EQ(again.lines()[again.lines().size() - 2], "errors=0 skipped=1");
}

// ---- why a file failed -----------------------------------------------------------------

// Each failed file keeps the most precise code the engine has and what the
// service answered (its status, fault number and own words), whatever the
// reason: a refused name, a fault the client has no name for, a full store,
// a connection the service closed mid-send (no time-out: it did not go
// silent, it hung up) or before its answer to the create (not a file that
// changed: the file never ended early).
TEST_F(ImportTask, AFailedFileKeepsWhyAndWhatTheServiceAnswered) {
  std::mt19937 rng(test_seed());
  const std::string src = dir_.at("why");
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  // Large enough that a closed connection stops the body mid-send, not
  // only the reply.
  ASSERT_TRUE(write_random_file(src + "/a.bin", 8 << 20, rng));
  struct Case {
    const char* fault;
    brerror_t code;
    int status, number;
    const char* text;
    size_t left;  // service files: a create whose answer was lost made its file
  } cases[] = {
      {"{\"method\": \"createFile\", \"code\": 822}", BRERR_NAMEREFUSED, 500, 822, "Invalid name", 0},
      {"{\"method\": \"createFile\", \"code\": 899, \"text\": \"Daily quota reached\"}", -899, 500, 899,
       "Daily quota reached", 0},
      {"{\"transfer\": \"PUT\", \"status\": 507}", BRERR_NOSPACE, 507, 0, "Insufficient Storage", 0},
      {"{\"transfer\": \"PUT\", \"action\": \"close\"}", BRERR_CONNRESET, 0, 0, "", 0},
      {"{\"transfer\": \"PUT\", \"action\": \"drop\", \"after_bytes\": 100000}", BRERR_CONNRESET, 0, 0, "", 0},
      {"{\"method\": \"createFile\", \"action\": \"close\", \"times\": -1}", BRERR_CONNRESET, 0, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    svc_->control("POST", "/reset");
    svc_->addFault(c.fault);
    QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS);
    EXPECT_EQ(run(t), "finished");
    const std::vector<ErrorRecord> records = errorRecords(t);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, c.code) << brerror_tostring(records[0].code);
    EXPECT_EQ(records[0].answer.status, c.status);
    EXPECT_EQ(records[0].answer.code, c.number);
    EXPECT_STREQ(records[0].answer.text, c.text);
    EXPECT_EQ(homePaths().size(), c.left);
    t->dnref();
  }
}

// The nine characters other systems cannot keep go as '_', as every earlier
// run sent them (a run again finds those files by name); a name that holds
// a control character (which a request would carry as '_' and the service
// refuses) fails with its own code and is never sent under another name (a
// folder's files with it).
TEST_F(ImportTask, ANameWithAControlCharacterFailsAndTheOthersGoAsEveryRunSentThem) {
  const std::string src = dir_.at("names");
  const char* sent[] = {"back\\slash.bin", "what?: *<x>|\".txt", "plain.txt", "sub\\dir: x/in.txt"};
  for (const char* name : sent) ASSERT_TRUE(make_text(src + "/" + name, name));
  ASSERT_TRUE(make_text(src + "/tab\tname.bin", "tab"));
  ASSERT_TRUE(make_text(src + "/line\nfeed.bin", "line feed"));
  ASSERT_TRUE(make_text(src + "/tab\tdir/in.txt", "in a folder of a tab"));
  QXClientImportTask* t = makeTask({src}, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS);
  EXPECT_EQ(run(t), "finished");
  EXPECT_EQ(errorCodes(t), (std::vector<brerror_t>{BRERR_NAMECHARS, BRERR_NAMECHARS, BRERR_NAMECHARS}));
  const std::set<std::string> expected = {
      "names", "names/back_slash.bin", "names/what__ __x___.txt", "names/plain.txt", "names/sub_dir_ x",
      "names/sub_dir_ x/in.txt"};
  EXPECT_EQ(homePaths(), expected);
  t->dnref();
}
