#include "qxclienttaskqueue.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmdoracle.h"
#include "logcapture.h"
#include "pyoracle.h"
#include "qxtesthelpers.h"
#include "zvbase64.h"
#include "zvtestvalues.h"

namespace {

// What the test tasks report, and the gate a run can wait at.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> runs;
  std::vector<std::string> tokens;  // what each run was given, "(none)" for NULL
  int ticks = 0;
  bool gateOpen = true;
  int waiting = 0;
  std::string nextId;  // when set, the next task takes this id
  std::atomic<int64_t> now{0};
  int64_t advancePerRun = 0;

  template <class Pred>
  bool waitFor(Pred p) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), p);
  }
};
Board* g_board = nullptr;

// A small task: a run records its id (and, for the gate, waits until the
// test opens it, or until it is cancelled); the auto-import kind starts
// paused and resumes when unpaused, as the real one does.
class QueueTestTask : public QXClientTask {
 public:
  QueueTestTask(const char* id, QXClientTaskType_e type, QXClientTaskClass_e cls, unsigned flags,
                QXClientTaskReference* src, IZVURI* dest)
      : QXClientTask(id, type, cls, flags, src, dest) {
    if (type == QXCLIENTTASK_TYPE_AUTOIMPORT) setState(QXCLIENTTASK_STATE_CANCELED);
  }
  void runTask(const char* token) override {
    // An auto-import run leaves its state to pause and resume here.
    if (getTaskType() == QXCLIENTTASK_TYPE_AUTOIMPORT) return;
    {
      std::lock_guard<std::mutex> l(g_board->mu);
      g_board->tokens.push_back(token ? token : "(none)");
    }
    if (getTaskState() == QXCLIENTTASK_STATE_CANCELING || getTaskState() == QXCLIENTTASK_STATE_CANCELED) {
      setState(QXCLIENTTASK_STATE_CANCELED);
      return;
    }
    setState(QXCLIENTTASK_STATE_RUNNING);
    {
      std::unique_lock<std::mutex> l(g_board->mu);
      g_board->waiting++;
      g_board->cv.notify_all();
      g_board->cv.wait(l, [&] { return g_board->gateOpen || isCanceled(); });
      g_board->waiting--;
      g_board->runs.push_back(getTaskID());
      g_board->now += g_board->advancePerRun;
    }
    setState(isCanceled() ? QXCLIENTTASK_STATE_CANCELED : QXCLIENTTASK_STATE_FINISHED);
    g_board->cv.notify_all();
  }
  brerror_t notifyTask(QXClientTaskNotify_e what) override {
    if (what == QXCLIENTTASK_NOTIFY_TICK) {
      std::lock_guard<std::mutex> l(g_board->mu);
      g_board->ticks++;
      g_board->cv.notify_all();
    }
    return BRERR_NONE;
  }
  brerror_t setTaskPaused(int paused) override {
    if (getTaskType() != QXCLIENTTASK_TYPE_AUTOIMPORT) return QXClientTask::setTaskPaused(paused);
    setState(paused ? QXCLIENTTASK_STATE_CANCELED : QXCLIENTTASK_STATE_FINISHED);
    return BRERR_NONE;
  }
  // Auto-import tasks accept a destination of their own.
  // A task already ended refuses the cancel: the tests look at its state.
  void cancelToCanceled() { brerror__discard(cancelTask()); }
};

brerror_t makeTask(QXClientTask** out, QXClientTaskType_e type, const char* id, QXClientTaskClass_e cls,
                   unsigned flags, QXClientTaskReference* src, IZVURI* dest, IQXClientTaskQueue*) {
  std::string chosen = id;
  {
    std::lock_guard<std::mutex> l(g_board->mu);
    if (!g_board->nextId.empty()) chosen.swap(g_board->nextId), g_board->nextId.clear();
  }
  *out = new QueueTestTask(chosen.c_str(), type, cls, flags, src, dest);
  return BRERR_NONE;
}

int64_t fakeTicks() { return g_board->now.load(); }

// A destination whose text cannot be had.
class NoTextURI : public ZVObjBase<IZVURI> {
 public:
  IZVStr* toString() override { return NULL; }
  const char* getScheme() override { return "xqxvq"; }

 protected:
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVURI ? static_cast<IZVURI*>(this) : NULL; }
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_board = &board_;
    QXClientTaskQueueHooks_s hooks = {makeTask, fakeTicks};
    ASSERT_EQ(QXClientTaskQueue__setHooks(&hooks), BRERR_NONE);
  }
  // A queue a test did not finish (a failed assertion returns early) is
  // stopped here, so that no worker outlives its test.
  void TearDown() override {
    while (!queues_.empty()) finish(queues_.back().get());
    held_.clear();
    ASSERT_EQ(QXClientTaskQueue__setHooks(NULL), BRERR_NONE);
    g_board = nullptr;
  }
  // The fixture holds the queue; the test borrows it until finish().
  IQXClientTaskQueue* newQueue(unsigned flags = 0) {
    ZVRef<IQXClientTaskQueue> q;
    EXPECT_EQ(QXClientTaskQueue__new(q.out(), flags), BRERR_NONE);
    if (!q) return NULL;
    queues_.push_back(std::move(q));
    return queues_.back().get();
  }
  // Stops q's worker and releases it.
  void finish(IQXClientTaskQueue* q) {
    if (q == NULL) return;
    EXPECT_EQ(q->shutdownNow(), BRERR_NONE);
    for (auto it = queues_.begin(); it != queues_.end(); ++it)
      if (it->get() == q) {
        queues_.erase(it);
        break;
      }
  }
  IQXClientTaskReferenceMutable* source(IQXClientTaskQueue* q, const char* id, const char* path, int user = 1) {
    IQXClientTaskReferenceMutable* r = NULL;
    EXPECT_EQ(q->createReference(&r, "photo", "Pictures", id, user), BRERR_NONE);
    IZVURL* u = fileURL(path);
    EXPECT_EQ(r->appendURI(u), BRERR_NONE);
    u->dnref();
    return hold(r);
  }
  IZVVQURI* dest(const char* text = "xqxvq://d0:s0:f0") {
    IZVVQURI* d = NULL;
    EXPECT_EQ(ZVVQURI__newFromString(&d, text), BRERR_NONE);
    return hold(d);
  }
  // Sources and destinations belong to the fixture and are borrowed by the
  // test: they are released after its queues stop, whatever the test did.
  template <class T>
  T* hold(T* obj) {
    if (obj != NULL) held_.emplace_back(static_cast<IZVObj*>(obj));
    return obj;
  }
  Board board_;
  std::vector<ZVRef<IQXClientTaskQueue>> queues_;
  std::vector<ZVRef<IZVObj>> held_;
};

}  // namespace

TEST_F(QueueTest, RunsOneTaskAtATimeInQueueOrderAndTicksByTheClock) {
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* src = source(q, "s1", "/pics");
  IZVVQURI* d = dest();
  board_.gateOpen = false;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    IQXClientTask* t = NULL;
    ASSERT_EQ(q->queueNewImportTask(&t, src, d, QXCLIENTTASK_CLASS_PHOTO, 0x20), BRERR_NONE);
    EXPECT_EQ(strlen(t->getTaskID()), 32u);
    ids.push_back(t->getTaskID());
    t->dnref();
  }
  ASSERT_TRUE(board_.waitFor([&] { return board_.waiting == 1; }));
  // The first run waits at the gate: nothing else runs meanwhile.
  EXPECT_TRUE(board_.runs.empty());
  {
    std::lock_guard<std::mutex> l(board_.mu);
    board_.gateOpen = true;
    board_.advancePerRun = QXCLIENTTASKQUEUE_TICK_MS;  // each run outlasts the tick budget
  }
  board_.cv.notify_all();
  ASSERT_TRUE(board_.waitFor([&] { return board_.runs.size() == 3 && board_.ticks >= 9; }));
  EXPECT_EQ(board_.runs, ids);
  IZVIter* list = NULL;
  ASSERT_EQ(q->getTaskQueue(QXCLIENTTASK_TYPE_IMPORT, &list), BRERR_NONE);
  EXPECT_EQ(list->getManyNext(NULL, NULL, 100), 3);
  list->dnref();
  EXPECT_EQ(q->getTaskQueue((QXClientTaskType_e)7, &list), BRERR_NOENT);
  finish(q);
}

TEST_F(QueueTest, TheQueueHoldsOneHundredTwentyEightRuns) {
  LogCapture log;
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* src = source(q, "s1", "/pics");
  IZVVQURI* d = dest();
  board_.gateOpen = false;
  IQXClientTask* first = NULL;
  ASSERT_EQ(q->queueNewImportTask(&first, src, d, QXCLIENTTASK_CLASS_PHOTO, 0), BRERR_NONE);
  ASSERT_TRUE(board_.waitFor([&] { return board_.waiting == 1; }));
  for (int i = 0; i < QXCLIENTTASKQUEUE_CAPACITY; i++)
    ASSERT_EQ(q->queueNewImportTask(NULL, src, d, QXCLIENTTASK_CLASS_PHOTO, 0), BRERR_NONE) << i;
  IQXClientTask* refused = reinterpret_cast<IQXClientTask*>(0x1);
  EXPECT_LT(q->queueNewImportTask(&refused, src, d, QXCLIENTTASK_CLASS_PHOTO, 0), 0);
  EXPECT_EQ(refused, reinterpret_cast<IQXClientTask*>(0x1));
  EXPECT_TRUE(log.contains("-- No root in queue for task...\n"));
  IZVIter* list = NULL;
  ASSERT_EQ(q->getTaskQueue(QXCLIENTTASK_TYPE_IMPORT, &list), BRERR_NONE);
  EXPECT_EQ(list->getManyNext(NULL, NULL, 1000), 1 + QXCLIENTTASKQUEUE_CAPACITY);
  list->dnref();

  // Removing the running task with cancel takes it off the list at once;
  // its run then ends as cancelled.
  EXPECT_EQ(q->removeTask(first, QXCLIENTTASKQUEUE_REMOVE_CANCEL), BRERR_NONE);
  board_.cv.notify_all();  // the run waits at the gate; a real one polls its cancel flag
  EXPECT_EQ(q->getTask(NULL, first->getTaskID()), BRERR_NOENT);
  EXPECT_EQ(q->removeTask(first, 0), BRERR_NOENT);
  ASSERT_TRUE(board_.waitFor([&] { return first->getTaskState() == QXCLIENTTASK_STATE_CANCELED; }));
  first->dnref();
  {
    std::lock_guard<std::mutex> l(board_.mu);
    board_.gateOpen = true;
  }
  board_.cv.notify_all();
  finish(q);
}

TEST_F(QueueTest, EachRunIsGivenTheSessionTokenAsItStarts) {
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* src = source(q, "s1", "/pics");
  IZVVQURI* d = dest();
  const std::string alice = sessionTokenFor(1), aliceAgain = sessionTokenFor(1, 1), bob = sessionTokenFor(2);
  size_t runs = 0;
  auto runOne = [&] {
    ASSERT_EQ(q->queueNewImportTask(NULL, src, d, QXCLIENTTASK_CLASS_PHOTO, 0), BRERR_NONE);
    ++runs;
    ASSERT_TRUE(board_.waitFor([&] { return board_.tokens.size() == runs; }));
  };
  runOne();
  ASSERT_EQ(q->setValtoken(alice.c_str()), BRERR_NONE);
  runOne();
  runOne();
  ASSERT_EQ(q->setValtoken(aliceAgain.c_str()), BRERR_NONE);
  runOne();
  ASSERT_EQ(q->setValtoken(bob.c_str()), BRERR_NONE);
  runOne();
  ASSERT_EQ(q->setValtoken(NULL), BRERR_NONE);
  runOne();
  EXPECT_EQ(board_.tokens, (std::vector<std::string>{"(none)", alice, alice, aliceAgain, bob, "(none)"}));
  finish(q);
}

TEST_F(QueueTest, GetTaskPrefersTheImportList) {
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* src = source(q, "s1", "/pics");
  IZVVQURI* d = dest();
  IQXClientTask* exp = NULL;
  IQXClientTask* imp = NULL;
  board_.nextId = "same";
  ASSERT_EQ(q->queueNewExportTask(&exp, src, d), BRERR_NONE);
  board_.nextId = "same";
  ASSERT_EQ(q->queueNewImportTask(&imp, src, d, QXCLIENTTASK_CLASS_PHOTO, 0), BRERR_NONE);
  IQXClientTask* found = NULL;
  ASSERT_EQ(q->getTask(&found, "same"), BRERR_NONE);
  EXPECT_EQ(found, imp);
  found->dnref();
  EXPECT_EQ(q->getTask(NULL, "nope"), BRERR_NOENT);
  // A reference that is not the queue's kind is refused before anything is made.
  exp->dnref();
  imp->dnref();
  finish(q);
}

// Look-ups go through an index by id: it must follow every removal, and a
// shared id must stay findable through the task that remains.
TEST_F(QueueTest, GetTaskFollowsRemovalsAndSharedIds) {
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* src = source(q, "s1", "/pics");
  IZVVQURI* d = dest();
  IQXClientTask* tasks[4] = {NULL, NULL, NULL, NULL};
  const char* const ids[4] = {"a", "b", "same", "same"};
  for (int i = 0; i < 4; i++) {
    board_.nextId = ids[i];
    ASSERT_EQ(i == 3 ? q->queueNewExportTask(&tasks[i], src, d)
                     : q->queueNewImportTask(&tasks[i], src, d, QXCLIENTTASK_CLASS_PHOTO, 0),
              BRERR_NONE);
  }
  ASSERT_EQ(q->removeTask(tasks[1], 0), BRERR_NONE);
  ASSERT_EQ(q->removeTask(tasks[2], 0), BRERR_NONE);
  struct {
    const char* id;
    IQXClientTask* expect;  // NULL: not listed
  } const cases[] = {{"a", tasks[0]}, {"b", NULL}, {"same", tasks[3]}};
  for (const auto& c : cases) {
    IQXClientTask* found = NULL;
    EXPECT_EQ(q->getTask(&found, c.id), c.expect ? BRERR_NONE : BRERR_NOENT) << c.id;
    EXPECT_EQ(found, c.expect) << c.id;
    if (found) found->dnref();
  }
  EXPECT_EQ(q->removeTask(tasks[2], 0), BRERR_NOENT);
  for (IQXClientTask* t : tasks) t->dnref();
  finish(q);
}

// Hundreds of tasks, half of them removed in a scattered order: the index
// grows several times and closes every gap a removal leaves, and each id is
// found exactly while its task is listed.
TEST_F(QueueTest, GetTaskAmongManyAfterScatteredRemovals) {
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* src = source(q, "s1", "/pics");
  IZVVQURI* d = dest();
  const int kCount = 600;
  std::vector<ZVRef<IQXClientTask>> tasks(kCount);
  for (int i = 0; i < kCount; i++) {
    board_.nextId = "task-" + std::to_string(i * 7919 % 1000);
    // A full run queue refuses at once; the worker drains it.
    while (q->queueNewImportTask(tasks[i].out(), src, d, QXCLIENTTASK_CLASS_PHOTO, 0) != BRERR_NONE)
      brthread__sleep(1);
  }
  std::vector<bool> listed(kCount, true);
  for (int k = 0; k < kCount / 2; k++) {
    const int i = k * 263 % kCount;  // 263 is prime to 600: each index once
    ASSERT_EQ(q->removeTask(tasks[i].get(), 0), BRERR_NONE) << i;
    listed[i] = false;
  }
  for (int i = 0; i < kCount; i++) {
    IQXClientTask* found = NULL;
    EXPECT_EQ(q->getTask(&found, tasks[i]->getTaskID()), listed[i] ? BRERR_NONE : BRERR_NOENT) << i;
    EXPECT_EQ(found, listed[i] ? tasks[i].get() : NULL) << i;
    if (found) found->dnref();
  }
  finish(q);
}

TEST_F(QueueTest, SessionsFollowTheAccount) {
  // The account of the last session is known from the preferences.
  const char* const defaults[] = {"ui.user-id", "101112131415161718191a1b1c1d1e1f", NULL};
  PrefsScope prefs(defaults);
  IQXClientTaskQueue* q = newQueue();
  const std::string alice = sessionTokenFor(0x10), alice2 = sessionTokenFor(0x10), bob = sessionTokenFor(0x40);
  ASSERT_EQ(q->setValtoken(alice.c_str()), BRERR_NONE);
  IQXClientTaskReferenceMutable* saved = source(q, "saved1", "/home/a/Pictures");
  IQXClientTaskReferenceMutable* standard = source(q, "folder:photos", "/home/a/Photos", 0);
  ASSERT_EQ(q->persistSource(saved, 0x1), BRERR_NONE);
  ASSERT_EQ(q->persistSource(standard, 0), BRERR_NONE);
  IZVVQURI* d = dest();
  IQXClientTask* auto1 = NULL;
  ASSERT_EQ(q->queueNewAutoImportTask(&auto1, saved, d, QXCLIENTTASK_CLASS_PHOTO, 0x21), BRERR_NONE);
  const std::string sources = prefs.get("usersources");
  const std::string autos = prefs.get("autoimports");
  EXPECT_EQ(sources,
            "{\"userSources\":[{\"taskRefID\":\"saved1\",\"taskRefClass\":\"photo\",\"taskRefName\":\"Pictures\","
            "\"taskRefURIs\":[\"file:///home/a/Pictures\"]}]}");
  EXPECT_NE(autos.find("\"taskSrcRef\":{\"taskRefID\":\"saved1\""), std::string::npos) << autos;

  // The same token again changes nothing, not even the stored text.
  ASSERT_EQ(prefs.store()->putProperty("usersources", "{\"userSources\":[]}"), BRERR_NONE);
  ASSERT_EQ(q->setValtoken(alice.c_str()), BRERR_NONE);
  EXPECT_EQ(prefs.get("usersources"), "{\"userSources\":[]}");
  ASSERT_EQ(prefs.store()->putProperty("usersources", sources.c_str()), BRERR_NONE);

  // Another user: everything saved first, then forgotten; the documents are
  // rewritten empty and the standard-folder source stays.
  IQXClientTaskQueue* q2 = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  ASSERT_EQ(q2->setValtoken(alice2.c_str()), BRERR_NONE);  // the same user: restored
  IZVIter* restored = NULL;
  ASSERT_EQ(q2->getTaskQueue(QXCLIENTTASK_TYPE_AUTOIMPORT, &restored), BRERR_NONE);
  EXPECT_EQ(restored->getManyNext(NULL, NULL, 10), 1);
  restored->dnref();
  finish(q2);

  ASSERT_EQ(q->setValtoken(bob.c_str()), BRERR_NONE);
  EXPECT_EQ(q->getTask(NULL, auto1->getTaskID()), BRERR_NOENT);
  EXPECT_EQ(auto1->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  EXPECT_EQ(q->getSource(NULL, "saved1"), BRERR_NOENT);
  EXPECT_EQ(q->getSource(NULL, "folder:photos"), BRERR_NONE);
  EXPECT_EQ(prefs.get("usersources"), "{\"userSources\":[]}");
  EXPECT_EQ(prefs.get("autoimports"), "{\"autoImports\":[]}");

  // Signing out saves and cancels every task.
  IQXClientTask* auto2 = NULL;
  ASSERT_EQ(q->queueNewAutoImportTask(&auto2, saved, d, QXCLIENTTASK_CLASS_PHOTO, 0), BRERR_NONE);
  ASSERT_EQ(auto2->setTaskPaused(0), BRERR_NONE);
  ASSERT_EQ(q->setValtoken(NULL), BRERR_NONE);
  EXPECT_EQ(auto2->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  EXPECT_NE(prefs.get("autoimports").find(auto2->getTaskID()), std::string::npos);

  auto1->dnref();
  auto2->dnref();
  finish(q);
}

// Nothing but the sign-in names the account: a first sign-in records it, so
// the next process knows whose the saved documents are.
TEST_F(QueueTest, EverySignInRecordsTheAccountForTheNextStart) {
  PrefsScope prefs(NULL);
  const std::string alice = sessionTokenFor(0x10), bob = sessionTokenFor(0x40);
  IQXClientTaskQueue* q = newQueue();
  ASSERT_EQ(q->setValtoken(alice.c_str()), BRERR_NONE);
  EXPECT_EQ(prefs.get("ui.user-id"), "101112131415161718191a1b1c1d1e1f");
  IQXClientTaskReferenceMutable* saved = source(q, "saved1", "/home/a/Pictures");
  ASSERT_EQ(q->persistSource(saved, 0x1), BRERR_NONE);
  IZVVQURI* d = dest();
  IQXClientTask* t = NULL;
  ASSERT_EQ(q->queueNewAutoImportTask(&t, saved, d, QXCLIENTTASK_CLASS_PHOTO, 0), BRERR_NONE);
  const std::string id = t->getTaskID();
  t->dnref();
  finish(q);

  struct Case {
    const std::string* token;
    brerror_t restored;
    const char* recorded;
  } cases[] = {{&alice, BRERR_NONE, "101112131415161718191a1b1c1d1e1f"},
               {&bob, BRERR_NOENT, "404142434445464748494a4b4c4d4e4f"},
               {&alice, BRERR_NOENT, "101112131415161718191a1b1c1d1e1f"}};
  // A start as the same account restores its state; one as another account
  // gets nothing of it, and the first's documents went with that, so its
  // return finds none either.
  for (const Case& c : cases) {
    IQXClientTaskQueue* next = newQueue();
    ASSERT_EQ(next->setValtoken(c.token->c_str()), BRERR_NONE);
    EXPECT_EQ(next->getTask(NULL, id.c_str()), c.restored) << c.recorded;
    EXPECT_EQ(next->getSource(NULL, "saved1"), c.restored) << c.recorded;
    EXPECT_EQ(prefs.get("ui.user-id"), c.recorded);
    finish(next);
  }
}

// A save that fails is returned and logged, and what the caller was told
// was not saved is not stored by a later save either.
TEST_F(QueueTest, AFailedSaveIsReturnedAndNotKept) {
  PrefsScope prefs(NULL);
  LogCapture log;
  IQXClientTaskQueue* q = newQueue();
  ASSERT_EQ(q->setValtoken(sessionTokenFor(3).c_str()), BRERR_NONE);
  IQXClientTaskReferenceMutable* kept = source(q, "kept", "/k");
  IQXClientTaskReferenceMutable* lost = source(q, "lost", "/l");
  ASSERT_EQ(q->persistSource(kept, 0x1), BRERR_NONE);
  prefs.blockWrites(true);
  // The store's own answer to a write, asked directly: the queue hands that
  // very error on rather than one of its own.
  const brerror_t refused = prefs.store()->putProperty("probe", "x");
  ASSERT_NE(refused, BRERR_NONE);
  EXPECT_EQ(q->persistSource(lost, 0x1), refused);
  EXPECT_EQ(q->getSource(NULL, "lost"), BRERR_NOENT);
  EXPECT_EQ(q->persistAutoImports(NULL, NULL), refused);
  EXPECT_TRUE(log.contains("Can't save \"usersources\""));
  EXPECT_TRUE(log.contains("Can't save \"autoimports\""));
  prefs.blockWrites(false);
  ASSERT_EQ(static_cast<QXClientTaskQueue*>(q)->persistUserSources(), BRERR_NONE);
  const std::string doc = prefs.get("usersources");
  EXPECT_NE(doc.find("\"kept\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("\"lost\""), std::string::npos) << doc;
  finish(q);
}

TEST_F(QueueTest, NoPersistNeverWrites) {
  PrefsScope prefs(NULL);
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  ASSERT_EQ(q->setValtoken(sessionTokenFor(1).c_str()), BRERR_NONE);
  IQXClientTaskReferenceMutable* s = source(q, "s", "/x");
  ASSERT_EQ(q->persistSource(s, 0x1), BRERR_NONE);
  IZVVQURI* d = dest();
  IQXClientTask* t = NULL;
  ASSERT_EQ(q->queueNewAutoImportTask(&t, s, d, QXCLIENTTASK_CLASS_USER, 0), BRERR_NONE);
  ASSERT_EQ(q->removeTask(t, 0), BRERR_NONE);
  ASSERT_EQ(q->setValtoken(NULL), BRERR_NONE);
  EXPECT_EQ(prefs.get("usersources"), "<absent>");
  EXPECT_EQ(prefs.get("autoimports"), "<absent>");
  t->dnref();
  finish(q);
}

TEST_F(QueueTest, SavedDocumentsByteForByte) {
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* bare = NULL;
  ASSERT_EQ(q->createReference(&bare, NULL, NULL, "r1", 1), BRERR_NONE);
  std::string text;
  ASSERT_EQ(QXClientTaskQueue__taskRefToJSON(bare, &text), BRERR_NONE);
  EXPECT_EQ(text, "{\"taskRefID\":\"r1\",\"taskRefURIs\":[]}");
  bare->dnref();

  // An auto-import task whose destination has no text writes it empty.
  PrefsScope prefs(NULL);
  IQXClientTaskReferenceMutable* s = source(q, "s9", "/p");
  NoTextURI* noText = new NoTextURI();
  QXClientTask* t = NULL;
  ASSERT_EQ(makeTask(&t, QXCLIENTTASK_TYPE_AUTOIMPORT, "t9", QXCLIENTTASK_CLASS_MUSIC, 0x30,
                     static_cast<QXClientTaskReference*>(s), noText, q),
            BRERR_NONE);
  ZVListIterator* one = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, ZVLISTITER_OWNLIST, NULL);
  ASSERT_EQ(one->appendChild(static_cast<IQXClientTaskMutable*>(t)), BRERR_NONE);
  ASSERT_EQ(one->reset(), BRERR_NONE);
  ASSERT_EQ(q->persistAutoImports(prefs.store(), one), BRERR_NONE);
  const std::string doc = prefs.get("autoimports");
  EXPECT_EQ(doc.substr(0, 88),
            "{\"autoImports\":[{\"taskID\":\"t9\",\"taskClass\":\"1\",\"taskFlags\":\"48\",\"taskState\":\"5\",\"taskSrc");
  EXPECT_NE(doc.find("\"taskDestURI\":\"\"}]}"), std::string::npos) << doc;
  TempFile f(doc);
  EXPECT_EQ(run_python("import json\nd = json.load(open('" + f.path() + "'))\nprint(d['autoImports'][0]['taskSrcRef']['taskRefID'])\n"),
            "s9\n");
  one->dnref();
  t->dnref();
  noText->dnref();
  finish(q);
}

TEST_F(QueueTest, RestoringAutoImports) {
  PrefsScope prefs(NULL);
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  IQXClientTaskReferenceMutable* shared = source(q, "shared", "/s");
  ASSERT_EQ(q->persistSource(shared, 0), BRERR_NONE);
  const std::string ref = "{\"taskRefID\":\"shared\",\"taskRefURIs\":[\"file:///s\"]}";
  const std::string doc =
      "{\"autoImports\":["
      "{\"taskID\":\"a5\",\"taskClass\":\"2\",\"taskFlags\":\"1\",\"taskState\":\"5\",\"taskSrcRef\":" + ref +
      ",\"taskDestURI\":\"xqxvq://d:s:f\"},"
      "{\"taskID\":\"a6\",\"taskClass\":\"2\",\"taskState\":\"6\",\"taskSrcRef\":{\"taskRefID\":\"other\","
      "\"taskRefURIs\":[\"file:///o\"]},\"taskDestURI\":\"xqxvq://d:s:f\"},"
      "{\"taskID\":\"a3\",\"taskClass\":\"2\",\"taskState\":\"3\",\"taskSrcRef\":" + ref +
      ",\"taskDestRef\":{\"taskRefID\":\"x\",\"taskRefURIs\":[\"xqxvq://d2:s2:f2\"]}},"
      "{\"taskID\":\"nodest\",\"taskClass\":\"2\",\"taskSrcRef\":" + ref + "},"
      "{\"taskClass\":\"2\",\"taskSrcRef\":" + ref + ",\"taskDestURI\":\"xqxvq://d:s:f\"}]}";
  ASSERT_EQ(prefs.store()->putProperty("autoimports", doc.c_str()), BRERR_NONE);
  IZVIter* out = NULL;
  ASSERT_EQ(q->restoreAutoImports(NULL, &out), BRERR_NONE);
  ASSERT_NE(out, nullptr);
  std::vector<std::string> seen;
  zvtype_t t = ZVTYPE_IID_IZVOBJ;
  void* v = NULL;
  while (out->getNext(&t, &v) == BRERR_NONE) {
    void* p = NULL;
    ASSERT_EQ(static_cast<IZVObj*>(v)->getifc(ZVTYPE_IID_QXCLIENTTASK, &p), BRERR_NONE);
    QXClientTask* task = static_cast<QXClientTask*>(p);
    IQXClientTaskReference* src = NULL;
    IZVURI* dst = NULL;
    ASSERT_EQ(task->getTaskSource(&src), BRERR_NONE);
    ASSERT_EQ(task->getTaskDestination(&dst), BRERR_NONE);
    IZVStr* dt = dst->toString();
    seen.push_back(std::string(task->getTaskID()) + " " + QXClientTask__stateText(task->getTaskState()) + " " +
                   (src == shared ? "shared" : src->getReferenceID()) + " " + dt->getString());
    dt->dnref();
    dst->dnref();
    src->dnref();
    task->dnref();
    static_cast<IZVObj*>(v)->dnref();
    t = ZVTYPE_IID_IZVOBJ;
  }
  out->dnref();
  EXPECT_EQ(seen, (std::vector<std::string>{"a5 canceled shared xqxvq://d:s:f", "a6 finished other xqxvq://d:s:f",
                                             "a3 canceled shared xqxvq://d2:s2:f2"}));
  finish(q);
}

TEST_F(QueueTest, SourcesWithAwkwardNamesRoundTrip) {
  PrefsScope prefs(NULL);
  IQXClientTaskQueue* q = newQueue();
  ASSERT_EQ(q->setValtoken(sessionTokenFor(7).c_str()), BRERR_NONE);
  std::vector<std::string> names;
  for (int i = 0; i < 60; i++) {
    std::string name = "n" + std::to_string(i) + " \"quoted\" back\\slash\nline \x01 caf\xc3\xa9";
    std::string path = "/home/user/" + std::string(200, (char)('a' + i % 26)) + std::to_string(i);
    IQXClientTaskReferenceMutable* r = NULL;
    ASSERT_EQ(q->createReference(&r, "user", name.c_str(), NULL, 1), BRERR_NONE);
    IZVURL* u = fileURL(path);
    EXPECT_EQ(r->appendURI(u), BRERR_NONE);
    u->dnref();
    ASSERT_EQ(q->persistSource(r, 0), BRERR_NONE);
    r->dnref();
    names.push_back(name);
  }
  ASSERT_EQ(q->setValtoken(NULL), BRERR_NONE);  // saves, forgets the user sources
  const std::string doc = prefs.get("usersources");
  EXPECT_GT(doc.size(), 8192u);
  TempFile f(doc);
  EXPECT_EQ(run_python("import json\nd = json.load(open('" + f.path() + "', encoding='utf-8'))\n"
                       "print(len(d['userSources']))\n"),
            "60\n");
  ASSERT_EQ(q->setValtoken(sessionTokenFor(7).c_str()), BRERR_NONE);  // same user: restored
  IZVIter* it = NULL;
  ASSERT_EQ(q->iterateSources(&it), BRERR_NONE);
  std::vector<std::string> back;
  zvtype_t t = ZVTYPE_IID_IZVOBJ;
  void* v = NULL;
  while (it->getNext(&t, &v) == BRERR_NONE) {
    void* p = NULL;
    ASSERT_EQ(static_cast<IZVObj*>(v)->getifc(ZVTYPE_IID_QXCLIENTTASKREFERENCE, &p), BRERR_NONE);
    IZVStr* n = static_cast<QXClientTaskReference*>(p)->getReferenceName();
    back.push_back(n->getString());
    n->dnref();
    static_cast<QXClientTaskReference*>(p)->dnref();
    static_cast<IZVObj*>(v)->dnref();
    t = ZVTYPE_IID_IZVOBJ;
  }
  it->dnref();
  EXPECT_EQ(back, names);
  finish(q);
}

namespace {

// Records errors and progress from its run on "TQUEUE".
class ErrorRunTask : public QXClientTask {
 public:
  ErrorRunTask() : QXClientTask("err", QXCLIENTTASK_TYPE_IMPORT, QXCLIENTTASK_CLASS_USER, 0, NULL, NULL) {}
  void runTask(const char*) override {
    setState(QXCLIENTTASK_STATE_RUNNING);
    IZVURL* u = fileURL("/run/file");
    for (int i = 0; i < 3000; i++) {
      // BRERR_BADSTATE past the limit of errors in a row: still counted.
      brerror__discard(incrementErrorCount(1u << (i % 6), (i % 2) ? u : NULL));
      brmutex__lock(taskMutex());
      progressRecord()->setSource(u);
      progressRecord()->setProgress(i % 100);
      brmutex__unlock(taskMutex());
      if (i % 1000 == 999) resetCounters();
    }
    u->dnref();
    setState(QXCLIENTTASK_STATE_FINISHED);
  }
};

}  // namespace

TEST_F(QueueTest, PagesReadATaskWhileTQueueRunsIt) {
  IQXClientTaskQueue* q = newQueue(QXCLIENTTASKQUEUE_NO_PERSIST);
  ErrorRunTask* t = new ErrorRunTask();
  TaskReaders readers(t);
  ASSERT_EQ(static_cast<QXClientTaskQueue*>(q)->queueTask(t, 0, NULL), BRERR_NONE);
  // The shutdown message queues behind the run, so the run has ended here.
  finish(q);
  readers.stop();
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->getTaskErrorCount(), 0);  // reset after the 3000th
  t->dnref();
}
