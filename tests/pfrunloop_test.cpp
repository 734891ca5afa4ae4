#include "pfrunloop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brevent.h"
#include "qxfseventer.h"
#include "testsupport.h"
#include "zvurl.h"

namespace {

struct DrivenClock {
  int64_t now = 1000;
  static int64_t read(void* c) { return static_cast<DrivenClock*>(c)->now; }
};

// Iterates the thread's default GLib context, blocking, until done() holds;
// false when the guard (far beyond any pass) fired first, so a loop that
// never serves the reactor fails instead of hanging.
template <typename F>
bool iterateUntil(F done) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      60, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!done() && !expired) g_main_context_iteration(NULL, TRUE);
  if (!expired) g_source_remove(guard);
  return !expired;
}

class FolderSink final : public ZVObjBase<IQXFSEventSink> {
 public:
  brerror_t notifyFSEvents(IZVIter*) override {
    calls++;
    return BRERR_NONE;
  }
  int calls = 0;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
};

brint_t setFlag(brevent_t* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  static_cast<std::atomic<int>*>(ev->data)->store(1);
  return 0;
}

TEST(PfRunLoopMain, RegistersOncePerThreadAndUnregistersOnDestroy) {
  brem_s* em = NULL;
  ASSERT_EQ(pfrunloop__newMain(&em, 16), BRERR_NONE);
  EXPECT_EQ(pfrunloop__getCurrent(), em);
  brem_s* second = NULL;
  EXPECT_EQ(pfrunloop__newMain(&second, 16), BRERR_INVAL);
  EXPECT_EQ(second, nullptr);
  pfrunloop__destroyMain(em);
  EXPECT_EQ(pfrunloop__getCurrent(), nullptr);
  // Nothing of it stays attached: the context has no source left to run.
  EXPECT_FALSE(g_main_context_pending(NULL));
}

// A folder watcher made on the thread works through GLib's loop alone: the
// kernel's change note wakes the loop, and the quiet window's timer fires
// on the reactor's clock.
TEST(PfRunLoopMain, GLibsLoopServesAFolderWatcher) {
  ScratchFolder dir("pfrunloop");
  ASSERT_FALSE(dir.path().empty());
  IZVURL* url = NULL;
  ASSERT_EQ(ZVURL__newFileURL(&url, ("file://" + dir.path()).c_str()), BRERR_NONE);
  IQXFSEventer* refused = NULL;
  EXPECT_EQ(QXFSEventer__new(&refused, url, 0), BRERR_BADSTATE) << "no run loop yet";

  brem_s* em = NULL;
  ASSERT_EQ(pfrunloop__newMain(&em, 64), BRERR_NONE);
  DrivenClock clock;
  ASSERT_EQ(brem__setTickSource(em, DrivenClock::read, &clock), BRERR_NONE);
  IQXFSEventer* watcher = NULL;
  ASSERT_EQ(QXFSEventer__new(&watcher, url, 0), BRERR_NONE);
  url->dnref();
  FolderSink* sink = new FolderSink();
  ASSERT_EQ(watcher->addFSEventSink(sink, 0), BRERR_NONE);
  while (g_main_context_iteration(NULL, FALSE)) {
  }

  ASSERT_TRUE(dir.touch("new.txt", "x"));
  // The note arrives through the watcher's descriptor; the pass that reads
  // it is what the blocking iteration returns after.
  int passes = 0;
  ASSERT_TRUE(iterateUntil([&] { return passes++ == 1; }));
  EXPECT_EQ(sink->calls, 0) << "reported before the quiet window ended";
  clock.now += QXFSEV_PERIOD_MS + 100;
  ASSERT_TRUE(iterateUntil([&] { return sink->calls > 0; }));
  EXPECT_EQ(sink->calls, 1);

  EXPECT_EQ(watcher->removeFSEventSink(sink), BRERR_NONE);
  watcher->dnref();
  sink->dnref();
  pfrunloop__destroyMain(em);
}

// Another thread's registration wakes a loop blocked in GLib's poll.
TEST(PfRunLoopMain, AnotherThreadsEventWakesTheBlockedLoop) {
  brem_s* em = NULL;
  ASSERT_EQ(pfrunloop__newMain(&em, 16), BRERR_NONE);
  std::atomic<int> fired{0};
  std::thread other([&] {
    EXPECT_EQ(brem__newEvent(em, NULL, "other", BREVENT_TYPE_TIMER, 0, 0, NULL, setFlag, &fired), BRERR_NONE);
  });
  EXPECT_TRUE(iterateUntil([&] { return fired.load() != 0; }));
  other.join();
  pfrunloop__destroyMain(em);
}

}  // namespace
