// The auto-import task end to end against the emulated service: runs that
// send only what is new or changed, a folder change that starts a run by
// itself, a change during a run, retries, removal with and without
// forgetting, a new destination, and the network pausing and resuming it.
#include "qxclientautoimporttask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "brevent.h"
#include "logcapture.h"
#include "pfrunloop.h"
#include "qximportfixtures.h"
#include "zvsvcmultiplex.h"
#include "zvvfsfake.h"
#include "qxtesthelpers.h"
#include "zvvquri.h"

namespace {

constexpr const char* kMedia = "50000000-0000-4000-8000-000000000002";

std::atomic<int64_t> g_queueNow{1000};
int64_t queue_ticks() { return g_queueNow.load(); }

// What the last marker run saw of the task under test.
struct MarkerBoard {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool idle = false;
  QXClientTask* watched = nullptr;
  bool gateOpen = true;  // closed: a marker run waits, holding up the queue
  int atGate = 0;
};
MarkerBoard g_marker;

// An import run that only notes whether the watched task is settled.  The
// queue runs one run at a time in queue order, so a marker sees every run
// queued before it finished.
class QueueMarker : public QXClientTask {
 public:
  QueueMarker(const char* id, QXClientTaskType_e type, QXClientTaskClass_e cls, unsigned flags,
              QXClientTaskReference* src, IZVURI* dest)
      : QXClientTask(id, type, cls, flags, src, dest) {}
  void runTask(const char*) override {
    std::unique_lock<std::mutex> l(g_marker.mu);
    g_marker.atGate++;
    g_marker.cv.notify_all();
    g_marker.cv.wait(l, [] { return g_marker.gateOpen; });
    g_marker.atGate--;
    const QXClientTaskState_e s = g_marker.watched->getTaskState();
    g_marker.idle = s == QXCLIENTTASK_STATE_FINISHED || s == QXCLIENTTASK_STATE_CANCELED;
    g_marker.runs++;
    g_marker.cv.notify_all();
  }
};

// Auto-import tasks are the real ones; import tasks are markers.
brerror_t makeTask(QXClientTask** out, QXClientTaskType_e type, const char* id, QXClientTaskClass_e cls,
                   unsigned flags, QXClientTaskReference* src, IZVURI* dest, IQXClientTaskQueue* queue) {
  if (type != QXCLIENTTASK_TYPE_IMPORT)
    return QXClientAutoImportTask__create(out, type, id, cls, flags, src, dest, queue);
  *out = new QueueMarker(id, type, cls, flags, src, dest);
  return BRERR_NONE;
}

struct LoopClock {
  int64_t now = 1000;
  static int64_t read(void* c) { return static_cast<LoopClock*>(c)->now; }
};

class AutoImport : public UploadSuite<AutoImport> {
 protected:
  void SetUp() override {
    UploadSuite<AutoImport>::SetUp();
    cache_ = dir_.at("cache");
    setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    QXClientTaskQueueHooks_s hooks = {makeTask, queue_ticks};
    EXPECT_EQ(QXClientTaskQueue__setHooks(&hooks), BRERR_NONE);
    ASSERT_EQ(brem__new(&em_, 64), BRERR_NONE);
    EXPECT_EQ(brem__setTickSource(em_, LoopClock::read, &clock_), BRERR_NONE);
    EXPECT_EQ(pfrunloop__setCurrent(em_), BRERR_NONE);
    ASSERT_EQ(QXClientTaskQueue__new(&q_, QXCLIENTTASKQUEUE_NO_PERSIST), BRERR_NONE);
    ASSERT_EQ(q_->setValtoken(svc_->valtoken().c_str()), BRERR_NONE);
    src_ = dir_.at("src");
    ASSERT_TRUE(make_text(src_ + "/top.txt", "top"));
    ASSERT_TRUE(make_text(src_ + "/sub/one.txt", "one"));
    ASSERT_TRUE(make_text(src_ + "/sub/two.txt", "two"));
  }
  void TearDown() override {
    openGate();  // a shut-down waits for room in the queue
    if (t_) t_->dnref();
    g_marker.watched = nullptr;
    EXPECT_EQ(q_->shutdownNow(), BRERR_NONE);
    q_->dnref();
    EXPECT_EQ(pfrunloop__setCurrent(NULL), BRERR_NONE);
    brerror__discard(brem__dispatch(em_, 0, 0));  // the number of callbacks run
    EXPECT_EQ(brem__destroy(em_), BRERR_NONE);
    EXPECT_EQ(QXClientTaskQueue__setHooks(NULL), BRERR_NONE);
    unsetenv("XDG_CACHE_HOME");
    UploadSuite<AutoImport>::TearDown();
  }

  // An auto-import of source (default src_) into the root of serviceid,
  // resumed.
  void start(unsigned flags = QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS,
             const char* serviceid = DevService::kHome, IZVURI* source = nullptr) {
    IQXClientTask* t = NULL;
    ASSERT_EQ(queueAutoImport(q_, &t, flags, serviceid, source), BRERR_NONE);
    EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_CANCELED) << "a new task waits for resume";
    ASSERT_EQ(t->getifc(ZVTYPE_IID_QXCLIENTAUTOIMPORTTASK, (void**)&t_), BRERR_NONE);
    g_marker.watched = t_;
    t->dnref();
    ASSERT_EQ(t_->setTaskPaused(0), BRERR_NONE);
    ASSERT_TRUE(waitIdle());
  }
  // A new auto-import task on q, as queueNewAutoImportTask answers.
  brerror_t queueAutoImport(IQXClientTaskQueue* q, IQXClientTask** out,
                            unsigned flags = QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS,
                            const char* serviceid = DevService::kHome, IZVURI* source = nullptr) {
    IQXClientTaskReferenceMutable* ref = NULL;
    EXPECT_EQ(q->createReference(&ref, "documents", "src", NULL, 0), BRERR_NONE);
    IZVURI* u = source;
    if (u == nullptr) u = fileURL(src_);
    else u->upref();
    EXPECT_EQ(ref->appendURI(u), BRERR_NONE);
    u->dnref();
    IZVVQURI* dest = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, serviceid, "0"), BRERR_NONE);
    brerror_t rc = q->queueNewAutoImportTask(out, ref, dest, QXCLIENTTASK_CLASS_USER, flags);
    ref->dnref();
    dest->dnref();
    return rc;
  }
  // Waits until the task is idle with no run of it left in the queue: a
  // marker queued behind its runs sees it settled, or sees a run it queued
  // meanwhile as pending and the next marker waits behind that one.
  bool waitIdle() {
    for (int round = 0; round < 100; round++) {
      IQXClientTask* marker = NULL;
      int before;
      {
        std::lock_guard<std::mutex> l(g_marker.mu);
        before = g_marker.runs;
      }
      if (queueMarker(&marker) != BRERR_NONE) return false;
      bool ran, idle;
      {
        std::unique_lock<std::mutex> l(g_marker.mu);
        ran = g_marker.cv.wait_for(l, std::chrono::seconds(60), [&] { return g_marker.runs > before; });
        idle = g_marker.idle;
      }
      EXPECT_EQ(q_->removeTask(marker, 0), BRERR_NONE);
      marker->dnref();
      if (!ran) return false;
      if (idle) return true;
    }
    return false;
  }
  brerror_t queueMarker(IQXClientTask** out) {
    IQXClientTaskReferenceMutable* ref = NULL;
    IZVVQURI* dest = NULL;
    EXPECT_EQ(q_->createReference(&ref, "marker", "marker", NULL, 0), BRERR_NONE);
    EXPECT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, DevService::kHome, "0"), BRERR_NONE);
    brerror_t rc = q_->queueNewImportTask(out, ref, dest, QXCLIENTTASK_CLASS_USER, 0);
    ref->dnref();
    dest->dnref();
    return rc;
  }
  void openGate() {
    std::lock_guard<std::mutex> l(g_marker.mu);
    g_marker.gateOpen = true;
    g_marker.cv.notify_all();
  }
  int listed(QXClientTaskType_e type) {
    IZVIter* list = NULL;
    EXPECT_EQ(q_->getTaskQueue(type, &list), BRERR_NONE);
    const int n = list->getManyNext(NULL, NULL, 1000);
    list->dnref();
    return n;
  }
  // One more run now (pause, then resume), waited for.
  void runAgain() {
    ASSERT_EQ(t_->setTaskPaused(1), BRERR_NONE);
    ASSERT_EQ(t_->setTaskPaused(0), BRERR_NONE);
    ASSERT_TRUE(waitIdle());
  }
  // Logged by a run right before it asks the service for slow.txt, the call
  // the service stalls: from then on the run is under way for the stall.
  std::string sendingSlow() { return "Parsing file: '" + src_ + "/slow.txt'"; }
  int createCalls() { return (int)rpc_calls(*svc_, "createFile").size(); }
  std::string db(const std::string& sql) {
    return run_command("sqlite3 '" + t_->fileDBPath() + "' \"" + sql + "\" 2>&1");
  }
  std::set<std::string> paths(const char* serviceid = DevService::kHome) {
    std::set<std::string> s;
    for (auto& row : service_tree(*svc_, serviceid)) s.insert(row[0]);
    return s;
  }
  // Lets the loop read the kernel's notices, then moves its clock past the
  // quiet window of the folder watchers.
  void letWatchersReport() {
    for (int i = 0; i < 3; i++) brerror__discard(brem__dispatch(em_, 0, 20));  // the number of callbacks run
    for (int i = 0; i < 320; i++) {
      clock_.now += 100;
      brerror__discard(brem__dispatch(em_, 0, 0));  // the number of callbacks run
    }
  }

  std::string cache_, src_;
  brem_s* em_ = nullptr;
  LoopClock clock_;
  IQXClientTaskQueue* q_ = nullptr;
  QXClientAutoImportTask* t_ = nullptr;
};

TEST_F(AutoImport, SendsOnlyWhatIsNewOrChanged) {
  start();
  EXPECT_EQ(paths(), (std::set<std::string>{"src", "src/top.txt", "src/sub", "src/sub/one.txt", "src/sub/two.txt"}));
  EXPECT_EQ(t_->getTaskErrorCount(), 0);
  const int first = createCalls();
  EXPECT_EQ(db("SELECT count(*) FROM filedb"), "5\n") << "three files and two folders";

  runAgain();
  EXPECT_EQ(createCalls(), first) << "an unchanged tree sends nothing";
  EXPECT_EQ(t_->getTaskTotalFiles(), 0);
  EXPECT_EQ(db("BEGIN EXCLUSIVE; COMMIT;"), "") << "the idle task holds no lock on its file";

  struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes((src_ + "/sub/two.txt").c_str(), tv), 0);
  runAgain();
  auto calls = rpc_calls(*svc_, "createFile");
  ASSERT_EQ((int)calls.size(), first + 1) << "only the touched file";
  bool named = false;
  for (auto& kv : calls.back()) named |= kv.first == "filename" && kv.second == "two.txt";
  EXPECT_TRUE(named);
  // A file this task sent before replaces its older copy ("overwrite"); a
  // new file asks for nothing of the kind, so a foreign file of its name
  // is never replaced.
  EXPECT_EQ(t_->getTaskErrorCount(), 0);
  bool overwrite = false;
  for (auto& kv : calls.back()) overwrite |= kv.first == "overwrite" && kv.second == "1";
  EXPECT_TRUE(overwrite);
  for (size_t i = 0; i + 1 < calls.size(); i++)
    for (auto& kv : calls[i]) EXPECT_NE(kv.first, "overwrite") << "first sending of a file";
  EXPECT_EQ(db("SELECT count(*) FROM filedb WHERE f_modTime = '1600000000000'"), "1\n")
      << "its row replaced: " << db("SELECT * FROM filedb");
  EXPECT_EQ(db("SELECT count(*) FROM filedb"), "5\n");
  // The folders' rows carry their service ids, so they are not asked for again.
  EXPECT_EQ(db("SELECT count(*) FROM filedb WHERE f_fileID IS NOT NULL"), "2\n");

  // Each run reads the file afresh: a row another process deleted between
  // runs is missed, and its file taken again: as a new file, so the
  // service's file of its name is not replaced; being this very file, whole,
  // it is recorded as sent without an error or a byte sent.
  char id[64];
  QXClientImportTask__entryId((src_ + "/top.txt").c_str(), id, sizeof id);
  EXPECT_EQ(db(std::string("DELETE FROM filedb WHERE f_id = '") + id + "'"), "");
  svc_->clearLog();
  runAgain();
  EXPECT_EQ(createCalls(), 1) << "top.txt again";
  EXPECT_EQ(t_->getTaskErrorCount(), 0);
  EXPECT_TRUE(files_log(*svc_).empty());
  EXPECT_EQ(db("SELECT count(*) FROM filedb"), "5\n");
}

// An outage mid-upload leaves a half-made file the run cannot remove: it is
// kept in the database, which a later run (of this process or another,
// here a row an earlier process left) reads to remove every such file
// before it sends the file again.
TEST_F(AutoImport, AHalfMadeFileIsKeptInTheDatabaseAndRemovedByTheNextRun) {
  outageDuringUpload();
  start();
  serviceBack();
  EXPECT_EQ(t_->getTaskErrorCount(), 1);
  // One read of the tree per look: each read of it costs a Python start.
  std::map<std::string, std::vector<std::string>> tree;
  for (auto& row : service_tree(*svc_, DevService::kHome)) tree[row[0]] = row;
  std::string half;
  for (const char* p : {"src/top.txt", "src/sub/one.txt", "src/sub/two.txt"})
    if (tree[p].size() == 4 && tree[p][3] == "0") half = tree[p][1];
  ASSERT_FALSE(half.empty());
  EXPECT_EQ(db("SELECT l_serviceID || ' ' || l_fileID FROM leftover"),
            std::string(DevService::kHome) + " " + half + "\n");
  const std::string stale = svc_->seed("stale.bin", "left by an earlier process");
  EXPECT_EQ(db("INSERT INTO leftover VALUES ('" + std::string(DevService::kDevice) + "', '" + DevService::kHome +
               "', '" + stale + "')"),
            "");

  runAgain();
  EXPECT_EQ(t_->getTaskErrorCount(), 0);
  EXPECT_EQ(db("SELECT count(*) FROM leftover"), "0\n");
  EXPECT_EQ(paths(), (std::set<std::string>{"src", "src/top.txt", "src/sub", "src/sub/one.txt", "src/sub/two.txt"}));
  tree.clear();
  for (auto& row : service_tree(*svc_, DevService::kHome)) tree[row[0]] = row;
  for (const char* p : {"src/top.txt", "src/sub/one.txt", "src/sub/two.txt"}) {
    ASSERT_EQ(tree[p].size(), 4u) << p;
    EXPECT_EQ(tree[p][3], "1") << p;
    EXPECT_EQ(contentOf(tree[p][1]), std::string(p).substr(std::string(p).rfind('/') + 1, 3)) << p;
  }
}

// A service source copied service to service: the file database keys its
// entries on the service file ids, so only what is new or changed is copied
// again.
TEST_F(AutoImport, ServiceSourceCopiesOnlyWhatIsNewOrChanged) {
  FakeMux* mux = new FakeMux(DevService::kDevice);
  FakeVFS* a = new FakeVFS("svcA");
  FakeVFS* b = new FakeVFS(DevService::kHome);
  mux->stores["svcA"] = a;
  mux->stores[DevService::kHome] = b;
  EXPECT_EQ(ZVSVCMultiplex__setInstance(mux), BRERR_NONE);
  FakeRecord* trip = a->folder(a->root, "Trip");
  FakeRecord* one = a->file(trip, "one.txt", "one");
  FakeRecord* two = a->file(trip, "two.txt", "two");
  IZVVQURI* src = NULL;
  ASSERT_EQ(ZVVQURI__newForFile(&src, DevService::kDevice, "svcA", trip->getID()), BRERR_NONE);
  start(QXCLIENTTASK_FLAG_ORIGINALS, DevService::kHome, src);
  src->dnref();
  EXPECT_EQ(t_->getTaskErrorCount(), 0);
  ASSERT_NE(b->root->child("two.txt"), nullptr);
  EXPECT_EQ(b->root->child("one.txt")->streams[0].bytes, "one");
  EXPECT_EQ(db("SELECT f_id FROM filedb ORDER BY f_id"), std::string(one->getID()) + "\n" + two->getID() + "\n");
  const int first = b->creates;

  runAgain();
  EXPECT_EQ(b->creates, first) << "an unchanged source copies nothing";

  one->setContent(ZVMETADATAFILESTREAM_PRIMARY, "one, longer");
  runAgain();
  EXPECT_EQ(b->creates, first + 1) << "only the changed file";
  EXPECT_EQ(b->root->child("one.txt")->streams[0].bytes, "one, longer");
  t_->dnref();
  t_ = nullptr;
  EXPECT_EQ(q_->shutdownNow(), BRERR_NONE);
  EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
  mux->dnref();
}

TEST_F(AutoImport, FolderChangeStartsARunByItself) {
  start();
  const int first = createCalls();
  ASSERT_TRUE(make_text(src_ + "/sub/dropped.txt", "dropped"));
  letWatchersReport();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ((int)createCalls(), first + 1);
  EXPECT_TRUE(paths().count("src/sub/dropped.txt"));
}

// A change the task refused because a run was in progress is not lost: the
// run is followed by another one.
TEST_F(AutoImport, ChangeDuringARunGetsAFollowUpRun) {
  start();
  ASSERT_TRUE(make_text(src_ + "/slow.txt", "slow"));
  svc_->control("POST", "/faults",
                "{\"method\": \"createFile\", \"args\": {\"filename\": \"slow.txt\"}, \"action\": \"stall\", "
                "\"seconds\": 2}");
  LogCapture logs;
  ASSERT_EQ(t_->setTaskPaused(1), BRERR_NONE);
  ASSERT_EQ(t_->setTaskPaused(0), BRERR_NONE);
  ASSERT_TRUE(logs.waitFor(sendingSlow(), 60));
  ASSERT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_RUNNING);
  ASSERT_TRUE(make_text(src_ + "/late.txt", "late"));
  letWatchersReport();
  ASSERT_TRUE(logs.contains("NOT READY TO RECEIVE FS EVENTS"));
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(logs.contains("running again"));
  EXPECT_TRUE(paths().count("src/late.txt"));
}

TEST_F(AutoImport, FailedFileIsRetriedThreeTimesSixtySecondsApart) {
  ASSERT_TRUE(make_text(src_ + "/bad.txt", "bad"));
  svc_->control("POST", "/faults",
                "{\"method\": \"createFile\", \"args\": {\"filename\": \"bad.txt\"}, \"code\": 500, \"times\": -1}");
  start();
  auto bad = [&] {
    int n = 0;
    for (auto& call : rpc_calls(*svc_, "createFile"))
      for (auto& kv : call) n += kv.first == "filename" && kv.second == "bad.txt";
    return n;
  };
  // The run queued with the new task may meet the resumed state too, so the
  // start can bring one or two runs; every retry after it brings one.
  const int b0 = bad();
  EXPECT_GE(b0, 1);
  EXPECT_GT(t_->getTaskErrorCount(), 0);
  EXPECT_EQ(db("SELECT count(*) FROM filedb"), "5\n") << "the failed file is not recorded";
  for (int retry = 1; retry <= 4; retry++) {
    EXPECT_EQ(t_->notifyTask(QXCLIENTTASK_NOTIFY_TICK), BRERR_NONE);  // first idle tick with errors: the mark
    g_queueNow += 30000;
    EXPECT_EQ(t_->notifyTask(QXCLIENTTASK_NOTIFY_TICK), BRERR_NONE);
    EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_FINISHED) << "not before 60 s";
    g_queueNow += 30001;
    EXPECT_EQ(t_->notifyTask(QXCLIENTTASK_NOTIFY_TICK), BRERR_NONE);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(bad(), b0 + (retry <= 3 ? retry : 3)) << "retry " << retry;
  }
}

TEST_F(AutoImport, RemovalKeepsOrForgetsTheDatabase) {
  for (unsigned flags : {0u, (unsigned)QXCLIENTTASKQUEUE_REMOVE_FORGET}) {
    start();
    std::string path = t_->fileDBPath();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(q_->removeTask(t_, flags | QXCLIENTTASKQUEUE_REMOVE_CANCEL), BRERR_NONE);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st) == 0, flags == 0) << "flags 0x" << std::hex << flags;
    EXPECT_EQ(t_->fileDBPath(), "");
    EXPECT_EQ(t_->setTaskPaused(0), BRERR_BADSTATE) << "a removed task runs no more";
    EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
    t_->dnref();
    t_ = nullptr;
    run_command("rm -f '" + path + "'");
  }
}

// A listed task holds its queue, and the queue the task: shutting the queue
// down must free both, whether or not a session ever began, and even while
// the caller still holds the task.
TEST_F(AutoImport, ShutdownFreesTheQueueAndItsTasks) {
  for (bool session : {true, false}) {
    IQXClientTaskQueue* q = NULL;
    ASSERT_EQ(QXClientTaskQueue__new(&q, QXCLIENTTASKQUEUE_NO_PERSIST), BRERR_NONE);
    if (session) {
      ASSERT_EQ(q->setValtoken(svc_->valtoken().c_str()), BRERR_NONE);
    }
    IQXClientTask* t = NULL;
    ASSERT_EQ(queueAutoImport(q, &t), BRERR_NONE);
    EXPECT_EQ(q->shutdownNow(), BRERR_NONE);
    EXPECT_EQ(q->dnref(), 0u) << "the queue outlives its owner, session " << session;
    EXPECT_EQ(t->dnref(), 0u) << "the task outlives its holders, session " << session;
  }
}

// A marker held at the gate keeps the queue full behind it.  A new task is
// then refused and not kept; the task under test, asked to run, goes back to
// its state and asks again once there is room.
TEST_F(AutoImport, AFullQueueRefusesRunsAndTheStateGoesBack) {
  start();
  int runs;
  {
    std::lock_guard<std::mutex> l(g_marker.mu);
    g_marker.gateOpen = false;
    runs = g_marker.runs;
  }
  ASSERT_EQ(queueMarker(NULL), BRERR_NONE);
  {
    std::unique_lock<std::mutex> l(g_marker.mu);
    ASSERT_TRUE(g_marker.cv.wait_for(l, std::chrono::seconds(60), [] { return g_marker.atGate == 1; }));
  }
  for (int i = 0; i < QXCLIENTTASKQUEUE_CAPACITY; i++) ASSERT_EQ(queueMarker(NULL), BRERR_NONE) << i;
  q_->upref();
  const unsigned held = q_->dnref();
  IQXClientTask* refused = nullptr;
  EXPECT_EQ(queueAutoImport(q_, &refused), BRERR_UNSPECIFIED);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(listed(QXCLIENTTASK_TYPE_AUTOIMPORT), 1) << "only the task under test";
  q_->upref();
  EXPECT_EQ(q_->dnref(), held) << "the refused task was freed";

  brlist_s* none = NULL;
  ASSERT_EQ(brlist__new(&none), BRERR_NONE);
  IZVIter* events = NULL;
  ASSERT_EQ(ZVObjIter__new(&events, ZVTYPE_IID_IZVOBJ, none, ZVOBJITER_TAKE), BRERR_NONE);
  EXPECT_EQ(t_->notifyFSEvents(events), BRERR_INPROGRESS) << "the watcher keeps what no run takes";
  events->dnref();
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  ASSERT_EQ(t_->setTaskPaused(1), BRERR_NONE);
  EXPECT_EQ(t_->setTaskPaused(0), BRERR_UNSPECIFIED);
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  EXPECT_EQ(listed(QXCLIENTTASK_TYPE_AUTOIMPORT), 1);

  openGate();
  {
    std::unique_lock<std::mutex> l(g_marker.mu);
    ASSERT_TRUE(g_marker.cv.wait_for(l, std::chrono::seconds(60),
                                     [&] { return g_marker.runs == runs + 1 + QXCLIENTTASKQUEUE_CAPACITY; }));
  }
  ASSERT_EQ(t_->setTaskPaused(0), BRERR_NONE);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
}

// A task's first run (queued as it is made or restored) and its resume,
// both waiting behind another run, are one run: the resume finds a run of
// the task waiting and lets it serve.
TEST_F(AutoImport, AResumeWhileItsFirstRunWaitsRunsOnce) {
  {
    std::lock_guard<std::mutex> l(g_marker.mu);
    g_marker.gateOpen = false;
  }
  ASSERT_EQ(queueMarker(NULL), BRERR_NONE);
  {
    std::unique_lock<std::mutex> l(g_marker.mu);
    ASSERT_TRUE(g_marker.cv.wait_for(l, std::chrono::seconds(60), [] { return g_marker.atGate == 1; }));
  }
  LogCapture log;
  IQXClientTask* t = NULL;
  ASSERT_EQ(queueAutoImport(q_, &t), BRERR_NONE);
  ASSERT_EQ(t->getifc(ZVTYPE_IID_QXCLIENTAUTOIMPORTTASK, (void**)&t_), BRERR_NONE);
  t->dnref();
  g_marker.watched = t_;
  ASSERT_EQ(t_->setTaskPaused(0), BRERR_NONE);
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_PENDING);
  openGate();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  int walks = 0;
  for (const LogLine& line : log.lines())
    if (line.text.find("Walking path for prepare... '" + src_ + "'") != std::string::npos) walks++;
  EXPECT_EQ(walks, 1);
  EXPECT_EQ(paths(), (std::set<std::string>{"src", "src/top.txt", "src/sub", "src/sub/one.txt", "src/sub/two.txt"}));
}

TEST_F(AutoImport, NewDestinationGetsEverythingAgain) {
  start();
  std::string path = t_->fileDBPath();
  IZVVQURI* media = NULL;
  ASSERT_EQ(ZVVQURI__newForFile(&media, DevService::kDevice, kMedia, "0"), BRERR_NONE);
  ASSERT_EQ(t_->setTaskDestination(media), BRERR_NONE);
  EXPECT_EQ(t_->setTaskDestination(media), BRERR_HANDLED);
  media->dnref();
  EXPECT_EQ(t_->notifyTask(QXCLIENTTASK_NOTIFY_TICK), BRERR_NONE);
  ASSERT_TRUE(waitIdle());
  for (const char* p : {"src", "src/top.txt", "src/sub", "src/sub/one.txt", "src/sub/two.txt"})
    EXPECT_TRUE(paths(kMedia).count(p)) << p;
  EXPECT_EQ(t_->fileDBPath(), path) << "the same file, made anew";
  EXPECT_EQ(db("SELECT count(*) FROM filedb"), "5\n");
}

TEST_F(AutoImport, NetworkLossPausesAndItsReturnResumes) {
  start();
  ASSERT_TRUE(make_text(src_ + "/slow.txt", "slow"));
  svc_->control("POST", "/faults",
                "{\"method\": \"createFile\", \"args\": {\"filename\": \"slow.txt\"}, \"action\": \"stall\", "
                "\"seconds\": 1}");
  LogCapture logs;
  ASSERT_EQ(t_->setTaskPaused(1), BRERR_NONE);
  ASSERT_EQ(t_->setTaskPaused(0), BRERR_NONE);
  ASSERT_TRUE(logs.waitFor(sendingSlow(), 60));
  QXNetEvent* down = new QXNetEvent(1, 0);
  EXPECT_EQ(t_->notifyNetEvent(down), BRERR_NONE);
  down->dnref();
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_CANCELING);
  EXPECT_TRUE(t_->isPausedByNetwork());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  QXNetEvent* up = new QXNetEvent(1, 2);
  EXPECT_EQ(t_->notifyNetEvent(up), BRERR_NONE);
  up->dnref();
  EXPECT_FALSE(t_->isPausedByNetwork());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(t_->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_TRUE(paths().count("src/slow.txt"));
}

TEST_F(AutoImport, WithoutADatabaseNothingIsSentAndTheRunSaysSo) {
  // A caches folder that cannot be made: a file where the folder should be.
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(make_text(dir_.at("notadir"), "x"));
  setenv("XDG_CACHE_HOME", dir_.at("notadir").c_str(), 1);
  start();
  EXPECT_EQ(t_->fileDBPath(), "");
  // The resumed run may still be under way when the queue's marker ran:
  // each wait is one more marker run behind it.
  while (t_->getTaskErrorCount() == 0) ASSERT_TRUE(waitIdle());
  EXPECT_EQ(createCalls(), 0);
  EXPECT_EQ(t_->getTaskErrorMask() & QXCLIENTTASK_ERROR_SOURCE, QXCLIENTTASK_ERROR_SOURCE);
  EXPECT_EQ(t_->getTaskErrorCount(), 1) << "once a run, not once a file";
}

// A link planted in place of the databases' folder: the records never go
// through it, the log says why, and the run's error carries the reason.
TEST_F(AutoImport, ALinkInPlaceOfTheDatabasesFolderIsRefusedWithItsReason) {
  const std::string elsewhere = dir_.at("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (cache_ + "/" QXAUTOIMPORT_CACHE_FOLDER).c_str()), 0);
  LogCapture log;
  start();
  EXPECT_EQ(t_->fileDBPath(), "");
  while (t_->getTaskErrorCount() == 0) ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(log.contains("Refusing databases folder '" + cache_ + "/" QXAUTOIMPORT_CACHE_FOLDER "'"));
  IZVIter* it = NULL;
  ASSERT_EQ(t_->iterateTaskErrors(&it), BRERR_NONE);
  zvtype_t type = ZVTYPE_IID_IZVOBJ;
  void* o = NULL;
  ASSERT_EQ(it->getNext(&type, &o), BRERR_NONE);
  IQXClientTaskError* e = static_cast<IQXClientTaskError*>(static_cast<IZVObj*>(o));
  EXPECT_EQ(e->getErrorCode(), BRERR_NOTAUTH);
  e->dnref();
  it->dnref();
  EXPECT_EQ(run_command("ls -A '" + elsewhere + "'"), "");
}

}  // namespace

// ---- killed in the middle ----------------------------------------------------------------

namespace {

// The application's part as a child process of this program: a queue that
// keeps its auto-imports in the preferences folder of the environment
// ($KESTRUNE_PREFS_DIR) and its databases in $XDG_CACHE_HOME, signed in
// with $QXAI_TOKEN against $QXAI_API.  The first start makes an auto-import
// of $QXAI_SRC into Home's root and resumes it; a later start takes it back
// from the preferences.  Prints "running" once the task is under way, then
// its error count and "done" once it is idle.
TEST(KilledAutoImport, DISABLED_Run) {
  ChildQueue session(getenv("QXAI_API"), getenv("QXAI_TOKEN"));
  ASSERT_TRUE(session.ok());
  IQXClientTaskQueue* q = session.q();
  IQXClientTask* t = NULL;
  IZVIter* listed = NULL;
  ASSERT_EQ(q->getTaskQueue(QXCLIENTTASK_TYPE_AUTOIMPORT, &listed), BRERR_NONE);
  zvtype_t type = ZVTYPE_IID_IZVOBJ;
  void* v = NULL;
  if (listed->getNext(&type, &v) == BRERR_NONE) {
    ASSERT_EQ(static_cast<IZVObj*>(v)->getifc(ZVTYPE_IID_QXCLIENTTASK, (void**)&t), BRERR_NONE);
  }
  if (v != NULL) static_cast<IZVObj*>(v)->dnref();
  listed->dnref();
  if (t == NULL) {
    IQXClientTaskReferenceMutable* ref = NULL;
    ASSERT_EQ(q->createReference(&ref, "user", "src", NULL, 0), BRERR_NONE);
    IZVURL* u = fileURL(getenv("QXAI_SRC"));
    ASSERT_EQ(ref->appendURI(u), BRERR_NONE);
    u->dnref();
    IZVVQURI* dest = NULL;
    ASSERT_EQ(ZVVQURI__newForFile(&dest, DevService::kDevice, DevService::kHome, "0"), BRERR_NONE);
    ASSERT_EQ(q->queueNewAutoImportTask(&t, ref, dest, QXCLIENTTASK_CLASS_USER,
                                        QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS),
              BRERR_NONE);
    ref->dnref();
    dest->dnref();
    ASSERT_EQ(t->setTaskPaused(0), BRERR_NONE);
    ASSERT_EQ(q->persistAutoImports(NULL, NULL), BRERR_NONE);  // as the application saves a resume
  }
  printf("running\n");
  fflush(stdout);
  while (t->getTaskState() != QXCLIENTTASK_STATE_FINISHED) usleep(20000);
  printf("errors=%d\ndone\n", t->getTaskErrorCount());
  fflush(stdout);
  t->dnref();
}

// A file rewritten in place while its content goes up (500 KB at its start,
// already sent, and 500 KB further on; each send held once the service has
// 600 KB of it, and the file rewritten only once 14% went, so its start
// has surely been read): rewritten once, it is sent again and the service holds what the
// file holds now; at every send, it fails with BRERR_EOF ("changed while it
// was sent") and no torn copy stays.  The watchers are not let report, so
// the rewrites start no run of their own.
TEST_F(AutoImport, AFileChangedWhileItIsSentIsSentAgainOrReportedNeverLeftTorn) {
  std::mt19937 rng(test_seed());
  for (const RewriteCase& c : kRewriteCases) {
    SCOPED_TRACE(c.name);
    if (t_) {
      ASSERT_EQ(q_->removeTask(t_, QXCLIENTTASKQUEUE_REMOVE_CANCEL | QXCLIENTTASKQUEUE_REMOVE_FORGET), BRERR_NONE);
      t_->dnref();
      t_ = nullptr;
    }
    svc_->control("POST", "/reset");
    svc_->control("DELETE", "/faults");
    const std::string path = src_ + "/big.bin";
    ASSERT_TRUE(write_random_file(path, 4 << 20, rng));
    svc_->addFault(std::string("{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 600000, "
                               "\"seconds\": 0.5, \"times\": ") +
                   (c.always ? "-1" : "1") + "}");
    std::atomic<IQXClientTask*> watched{nullptr};
    // Its start surely read once 14% went.
    InPlaceRewriter writer(path, c.always, rng(), [&watched] {
      IQXClientTask* t = watched.load();
      IQXClientTaskProgress* p = NULL;
      bool sending = t != nullptr && t->getTaskCurrentProgress(&p) == BRERR_NONE && p->getProgress() >= 14;
      IZVURI* from = sending ? p->getSource() : NULL;
      IZVStr* text = from ? from->toString() : NULL;
      sending = text != NULL && text->getString() != NULL && strstr(text->getString(), "/big.bin") != NULL;
      if (text) text->dnref();
      if (from) from->dnref();
      if (p) p->dnref();
      return sending;
    });
    IQXClientTask* t = NULL;
    ASSERT_EQ(queueAutoImport(q_, &t), BRERR_NONE);
    ASSERT_EQ(t->getifc(ZVTYPE_IID_QXCLIENTAUTOIMPORTTASK, (void**)&t_), BRERR_NONE);
    t->dnref();
    g_marker.watched = t_;
    watched = t_;
    ASSERT_EQ(t_->setTaskPaused(0), BRERR_NONE);
    const bool idle = waitIdle();
    writer.stop();
    ASSERT_TRUE(idle);
    std::map<std::string, std::vector<std::string>> tree;
    for (auto& row : service_tree(*svc_, DevService::kHome)) tree[row[0]] = row;
    if (c.always) {
      EXPECT_EQ(errorCodes(t_), std::vector<brerror_t>{BRERR_EOF});
      EXPECT_EQ(tree.count("src/big.bin"), 0u) << "a torn copy stayed";
    } else {
      EXPECT_EQ(t_->getTaskErrorCount(), 0);
      ASSERT_EQ(tree.count("src/big.bin"), 1u);
      EXPECT_EQ(tree["src/big.bin"][3], "1");
      const std::string held = contentOf(tree["src/big.bin"][1]);
      EXPECT_TRUE(held == read_whole_file(path) || held == writer.before()) << "the service holds a torn copy";
    }
  }
}

class KilledAutoImportSuite : public UploadSuite<KilledAutoImportSuite> {};

// The application killed (SIGKILL: nothing of ours runs) at random moments
// while its auto-import uploads files of several sizes, started again each
// time: after the last start every file is on the service whole, once,
// and the task has no error.  Every content send stalls in its middle, so
// that most kills land inside one.
TEST_F(KilledAutoImportSuite, EveryFileArrivesWholeAfterKillsAndOneRestart) {
  std::mt19937 rng(test_seed());
  const std::string src = dir_.at("src");
  const size_t sizes[] = {0, 1000, 200000, 1 << 20, 3 << 20, 6 << 20};
  std::set<std::string> want = {"src", "src/deep"};
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((src + "/deep").c_str(), 0700), 0);
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
    const std::string name = (i % 2 ? "deep/f" : "f") + std::to_string(i) + ".bin";
    ASSERT_TRUE(write_random_file(src + "/" + name, sizes[i], rng));
    want.insert("src/" + name);
  }
  const std::string env = "KESTRUNE_PREFS_DIR='" + dir_.at("prefs") + "' XDG_CACHE_HOME='" + dir_.at("cache") +
                          "' QXAI_API='" + svc_->apiURL() + "' QXAI_TOKEN='" + svc_->valtoken() + "' QXAI_SRC='" +
                          src + "' ";
  const std::string cmd = env + "exec '" + self_exe() +
                          "' --gtest_also_run_disabled_tests --gtest_filter=KilledAutoImport.DISABLED_Run";
  svc_->addFault("{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 100000, \"seconds\": 1.0, "
                 "\"times\": -1}");
  for (int trial = 0; trial < 6; trial++) {
    ChildProcess child(cmd, "running", true);
    ASSERT_GT(child.pid(), 0);
    const int waitMs = (int)(rng() % 1500);
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::string line;
    // Killed at the chosen moment, or not at all when it finished first.
    bool finished = false;
    for (;;) {
      const long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now()).count();
      if (finished || left <= 0 || !child.nextLine(&line, (int)left)) break;
      finished = line == "done";
    }
    if (!finished) {
      ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    }
    printf("trial %d: %s after %d ms\n", trial, finished ? "finished" : "killed", waitMs);
  }
  svc_->control("DELETE", "/faults");
  ChildProcess last(cmd, "done");
  ASSERT_GE(last.lines().size(), 2u);
  EXPECT_EQ(last.lines()[last.lines().size() - 2], "errors=0");
  std::set<std::string> have;
  for (auto& row : service_tree(*svc_, DevService::kHome)) {
    EXPECT_TRUE(have.insert(row[0]).second) << row[0] << " twice";
    if (row[2] != "0") continue;
    EXPECT_EQ(row[3], "1") << row[0];
    EXPECT_EQ(DevService::sha256(contentOf(row[1])), DevService::sha256(read_whole_file(dir_.path() + "/" + row[0])))
        << row[0];
  }
  EXPECT_EQ(have, want);
}

}  // namespace
