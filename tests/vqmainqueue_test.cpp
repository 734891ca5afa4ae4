/*
 * Tests the main queue in its plain form, drained by run(), and in its GLib form, drained by a
 * main context, plus the process-wide instance. Worker threads post numbered items, and the test's
 * own thread drains them. A Record shows which items ran, in what order and on which thread, and
 * which were dropped unrun when their queue or context went away.
 */
#include "vqmainqueue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Has no lock, so a test joins its worker before reading it, and it must outlive every item that
// points to it.
struct Record {
  std::vector<int> ran;
  std::vector<int> dropped;
  std::vector<std::thread::id> threads;
};

// Allocated per post and freed by whichever callback gets it, so the queue must call exactly one
// of runWork and dropWork for each item.
struct Work {
  Record* rec;
  int n;
};

void runWork(void* arg) {
  Work* w = static_cast<Work*>(arg);
  w->rec->ran.push_back(w->n);
  w->rec->threads.push_back(std::this_thread::get_id());
  delete w;
}

void dropWork(void* arg) {
  Work* w = static_cast<Work*>(arg);
  w->rec->dropped.push_back(w->n);
  delete w;
}

TEST(VQMainQueuePlain, RunsOnTheDrainingThreadInOrder) {
  IVQMainQueuePlain* q = nullptr;
  ASSERT_EQ(VQMainQueue__newPlain(&q), BRERR_NONE);
  Record rec;
  std::thread worker([&] {
    for (int i = 0; i < 3; i++) EXPECT_EQ(q->post(runWork, new Work{&rec, i}, dropWork), BRERR_NONE);
  });
  worker.join();
  EXPECT_TRUE(rec.ran.empty()) << "posting never runs the item";
  EXPECT_EQ(q->run(0), 3);
  EXPECT_EQ(rec.ran, (std::vector<int>{0, 1, 2}));
  for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(q->run(0), 0);
  q->dnref();
}

TEST(VQMainQueuePlain, WaitsForTheFirstItemAndDropsWhatIsLeft) {
  IVQMainQueuePlain* q = nullptr;
  ASSERT_EQ(VQMainQueue__newPlain(&q), BRERR_NONE);
  Record rec;
  std::thread worker([&] { EXPECT_EQ(q->post(runWork, new Work{&rec, 7}, dropWork), BRERR_NONE); });
  // Waits without limit, so it does not matter whether the worker posts before or after this call;
  // it returns 1 once item 7 has run.
  EXPECT_EQ(q->run(-1), 1);
  worker.join();
  EXPECT_EQ(q->post(runWork, new Work{&rec, 8}, dropWork), BRERR_NONE);
  EXPECT_EQ(q->post(runWork, new Work{&rec, 9}, dropWork), BRERR_NONE);
  // Releasing the queue hands the unrun items 8 and 9 to dropWork in posting order.
  q->dnref();
  EXPECT_EQ(rec.ran, (std::vector<int>{7}));
  EXPECT_EQ(rec.dropped, (std::vector<int>{8, 9}));
}

TEST(VQMainQueueGLib, WorkerPostRunsInTheMainLoopNotOnTheWorker) {
  // The default context, not running: a worker that may take it must still
  // leave the item to the loop.
  IVQMainQueue* q = nullptr;
  ASSERT_EQ(VQMainQueue__newGLib(&q, nullptr), BRERR_NONE);
  Record rec;
  std::thread worker([&] { EXPECT_EQ(q->post(runWork, new Work{&rec, 1}, dropWork), BRERR_NONE); });
  // Nothing iterates the default context yet, so the worker could acquire it, and a plain
  // g_main_context_invoke there would run the item on the worker.
  worker.join();
  EXPECT_TRUE(rec.ran.empty());
  EXPECT_EQ(q->post(runWork, new Work{&rec, 2}, dropWork), BRERR_NONE);
  EXPECT_TRUE(rec.ran.empty()) << "the main thread's own post waits for the loop too";
  // Iterates without blocking and at most 10 times, so a lost item fails the comparison below
  // instead of hanging the test.
  for (int i = 0; i < 10 && rec.ran.size() < 2; i++) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(rec.ran, (std::vector<int>{1, 2}));
  for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
  q->dnref();
}

// The context is never iterated, so once queue and context are both released, item 3 must have
// reached dropWork.
TEST(VQMainQueueGLib, ItemsOfADestroyedContextAreDropped) {
  GMainContext* ctx = g_main_context_new();
  IVQMainQueue* q = nullptr;
  ASSERT_EQ(VQMainQueue__newGLib(&q, ctx), BRERR_NONE);
  Record rec;
  EXPECT_EQ(q->post(runWork, new Work{&rec, 3}, dropWork), BRERR_NONE);
  q->dnref();
  g_main_context_unref(ctx);
  EXPECT_TRUE(rec.ran.empty());
  EXPECT_EQ(rec.dropped, (std::vector<int>{3}));
}

TEST(VQMainQueueInstance, SetGetAndClear) {
  IVQMainQueue* got = nullptr;
  EXPECT_EQ(VQMainQueue__getInstance(&got), BRERR_NOENT);
  IVQMainQueuePlain* q = nullptr;
  ASSERT_EQ(VQMainQueue__newPlain(&q), BRERR_NONE);
  VQMainQueue__setInstance(q);
  ASSERT_EQ(VQMainQueue__getInstance(&got), BRERR_NONE);
  EXPECT_EQ(got, static_cast<IVQMainQueue*>(q));
  got->dnref();
  VQMainQueue__setInstance(nullptr);
  // A count of 0 shows that setting, fetching and clearing the instance left no reference behind.
  EXPECT_EQ(q->dnref(), 0u);
}

}  // namespace
