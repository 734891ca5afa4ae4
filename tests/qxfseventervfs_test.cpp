/*
 * Checks how change reports for a watched folder are merged, held back and delivered to a sink. A
 * fake service with a small tree hands reports to the eventer, which gathers them until a quiet
 * window has gone by and then gives the sink one batch. Time stands still unless a test moves
 * g_now, so a test reports changes, advances the clock and runs a pass, in that order. The sink
 * writes down what it got and plays back scripted answers, which decide what the next batch holds.
 */
#include "qxfseventervfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zvsvcmultiplex.h"
#include "zvvfsfake.h"

namespace {

// Shared by the whole suite and not reset between tests; it moves forward, so an eventer built
// later does not see time run backwards.
int64_t g_now = 1000;
int64_t test_ticks(void*) { return g_now; }

// The shared in-memory store, reporting changes through its event source.
// Each record is named after its id.
class TreeVFS final : public FakeVFS, public IZVVFSEvents, public IZVVFSEventSource {
 public:
  TreeVFS() : FakeVFS("svc", "0") {}
  unsigned upref() override { return FakeVFS::upref(); }
  unsigned dnref() override { return FakeVFS::dnref(); }
  brerror_t getifc(zvtype_t iid, void** out) override { return FakeVFS::getifc(iid, out); }

  void add(const std::string& id, const std::string& parent, int type) {
    FakeVFS::add(records.at(parent), id.c_str(), type, id.c_str());
  }

  // Reports a change of id to every listener.
  void change(const std::string& id, uint32_t flags = ZVVFSEVENT_CHANGED) {
    ZVVFSEvent_u ev{flags, id.c_str()};
    for (IZVVFSEventListenerExt* l : listeners) EXPECT_EQ(l->notifyVFSEvent(&ev), BRERR_NONE);
  }

  brerror_t getVFSEventSource(IZVVFSEventSource** out) override {
    upref();
    *out = this;
    return BRERR_NONE;
  }
  brerror_t addVFSEventListener(IZVVFSEventListenerExt* l) override {
    // The list owns one reference per entry, dropped again in removeVFSEventListener.
    l->upref();
    listeners.push_back(l);
    return BRERR_NONE;
  }
  brerror_t removeVFSEventListener(IZVVFSEventListenerExt* l) override {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if (*it == l) {
        // Erasing comes before the release, because dropping the reference may destroy the
        // listener. Returning at once keeps the invalidated iterator out of the loop.
        listeners.erase(it);
        l->dnref();
        return BRERR_NONE;
      }
    }
    return BRERR_NOENT;
  }

  std::vector<IZVVFSEventListenerExt*> listeners;

 private:
  ~TreeVFS() override {}
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVVFSEVENTS) return static_cast<IZVVFSEvents*>(this);
    return FakeVFS::ifcfor(iid);
  }
};

// Records each delivery as the file ids it carried ("*" marks a folder).
class Sink final : public ZVObjBase<IQXFSEventSink> {
 public:
  // Drains the iterator, stores the batch, runs the during hook and then picks the answer.
  // Scripted answers are used up from the front, one per call; when none are left the batch is
  // accepted.
  brerror_t notifyFSEvents(IZVIter* events) override {
    std::vector<std::string> got;
    zvtype_t type = ZVTYPE_IID_IQXFSEVENT;
    IQXFSEvent* e = NULL;
    while (events->getNext(&type, (void**)&e) == BRERR_NONE) {
      IZVURI* u = e->getFSEventURI();
      IZVVQURI* vq = NULL;
      // A "?" left in place means the event had no URI or one without the IZVVQURI interface; a
      // URI with no file id gives an empty string instead.
      std::string id = "?";
      if (u != NULL && u->getifc(ZVTYPE_IID_IZVVQURI, (void**)&vq) == BRERR_NONE) {
        id = vq->getFileid() != NULL ? vq->getFileid() : "";
        vq->dnref();
      }
      if (u != NULL) u->dnref();
      got.push_back(id + (e->isFSEventDir() ? "*" : ""));
      e->dnref();
      // getNext takes the type by pointer and may overwrite it, so the wanted type is set again
      // before the next round.
      type = ZVTYPE_IID_IQXFSEVENT;
    }
    deliveries.push_back(got);
    if (during) during();
    brerror_t r = answers.empty() ? BRERR_NONE : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return r;
  }
  std::vector<std::vector<std::string>> deliveries;
  std::vector<brerror_t> answers;
  std::function<void()> during;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
};

class QXFSEventerVFSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QXFSEventerVFS__setTickSource(test_ticks, NULL); }

  void SetUp() override {
    vfs = new TreeVFS;
    // 0 ─ W ─ A ─ a1, a2
    //       ├ B ─ B1 ─ b1
    //       └ w1
    //   └ X ─ x1          (outside the watched folder)
    vfs->add("W", "0", 1);
    vfs->add("A", "W", 1);
    vfs->add("a1", "A", 0);
    vfs->add("a2", "A", 0);
    vfs->add("B", "W", 1);
    vfs->add("B1", "B", 1);
    vfs->add("b1", "B1", 0);
    vfs->add("w1", "W", 0);
    vfs->add("X", "0", 1);
    vfs->add("x1", "X", 0);
    mux = new FakeMux("dev");
    // This second reference goes with the pointer put in the multiplexer's stores; TearDown drops
    // the fixture's own.
    vfs->upref();
    mux->stores["svc"] = vfs;
    ASSERT_EQ(ZVSVCMultiplex__setInstance(mux), BRERR_NONE);
    IZVVQURI* uri = NULL;
    ASSERT_EQ(ZVVQURI__newForFile(&uri, "dev", "svc", "W"), BRERR_NONE);
    ASSERT_EQ(QXFSEventer__new(&eventer, uri, 0), BRERR_NONE);
    uri->dnref();
    sink = new Sink;
    ASSERT_EQ(eventer->addFSEventSink(sink, 0), BRERR_NONE);
  }
  void TearDown() override {
    EXPECT_EQ(eventer->removeFSEventSink(sink), BRERR_NONE);
    eventer->dnref();
    EXPECT_TRUE(vfs->listeners.empty()) << "the listener leaves with the last outside reference";
    QXFSEventerVFS__runPass();  // the registry no longer holds it
    EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
    mux->dnref();
    sink->dnref();
    vfs->dnref();
  }
  // One change, then a pass 100 ms later.
  void change(const std::string& id) {
    vfs->change(id);
    g_now += 100;
    QXFSEventerVFS__runPass();
  }
  // Lets the quiet window pass; one pass at its end.
  void quiet() {
    // The extra millisecond puts the pass just beyond the window instead of on its edge.
    g_now += QXFSEV_QUIET_MS + 1;
    QXFSEventerVFS__runPass();
  }

  TreeVFS* vfs = NULL;
  FakeMux* mux = NULL;
  IQXFSEventer* eventer = NULL;
  Sink* sink = NULL;
};

using Ids = std::vector<std::string>;

TEST_F(QXFSEventerVFSTest, CoalescingTable) {
  struct Case {
    const char* what;
    Ids changes;
    std::vector<Ids> want;
  } cases[] = {
      {"same file twice: the second replaces the first, at the end", {"w1", "a1", "w1"}, {{"a1", "w1"}}},
      {"file below a pending folder adds nothing", {"A", "a1"}, {{"A*"}}},
      {"the pending folder moves to the end", {"A", "w1", "a1"}, {{"w1", "A*"}}},
      {"a folder replaces its pending children", {"a1", "w1", "a2", "A"}, {{"w1", "A*"}}},
      {"deeper children too", {"b1", "B"}, {{"B*"}}},
      {"outside the watched folder: nothing", {"x1"}, {}},
      {"an unknown file: nothing", {"nosuch"}, {}},
      {"the watched folder itself: the root event", {"a1", "W"}, {{"W*"}}},
  };
  // Rows share one eventer, so a row must leave nothing pending for the next. Four changes through
  // the helper take 400 ms and still have to fit in the window. The second quiet() shows that a
  // delivered batch is not sent again.
  for (const Case& c : cases) {
    sink->deliveries.clear();
    for (const std::string& id : c.changes) change(id);
    EXPECT_TRUE(sink->deliveries.empty()) << c.what << ": nothing inside the window";
    quiet();
    quiet();
    EXPECT_EQ(sink->deliveries, c.want) << c.what;
  }
}

TEST_F(QXFSEventerVFSTest, TooManyEventsGiveTheRoot) {
  for (int i = 0; i < 257; i++) vfs->add("f" + std::to_string(i), "W", 0);
  // These changes skip the change() helper, which would run a pass and add 100 ms each time; 257
  // of them would take 25.7 seconds and spread over many passes. Here the burst reaches one pass
  // whole, and the limit lies between 256 and 257.
  for (int i = 0; i < 256; i++) vfs->change("f" + std::to_string(i));
  g_now += 100;
  QXFSEventerVFS__runPass();
  quiet();
  ASSERT_EQ(sink->deliveries.size(), 1u);
  EXPECT_EQ(sink->deliveries[0].size(), 256u) << "256 events still go in detail";

  for (int i = 0; i < 257; i++) vfs->change("f" + std::to_string(i));
  g_now += 100;
  QXFSEventerVFS__runPass();
  quiet();
  ASSERT_EQ(sink->deliveries.size(), 2u);
  EXPECT_EQ(sink->deliveries[1], Ids{"W*"});
}

TEST_F(QXFSEventerVFSTest, NotReadySinkGetsTheSameEventsAfterAnotherWindow) {
  sink->answers = {BRERR_INPROGRESS};
  change("w1");
  change("a1");
  quiet();
  ASSERT_EQ(sink->deliveries.size(), 1u);
  // Ends 500 ms short of a window counted from the refused delivery, hence still one delivery.
  g_now += QXFSEV_QUIET_MS - 500;
  QXFSEventerVFS__runPass();
  EXPECT_EQ(sink->deliveries.size(), 1u) << "kept for another full window";
  quiet();
  ASSERT_EQ(sink->deliveries.size(), 2u);
  EXPECT_EQ(sink->deliveries[1], sink->deliveries[0]);
  EXPECT_EQ(sink->deliveries[1], (Ids{"w1", "a1"}));
}

TEST_F(QXFSEventerVFSTest, FailedSinkGetsTheRootNextTime) {
  sink->answers = {BRERR_IO};
  change("w1");
  quiet();
  // The first quiet() delivers w1 and gets BRERR_IO back; this one must deliver the root event,
  // though no new change was reported.
  quiet();
  ASSERT_EQ(sink->deliveries.size(), 2u);
  EXPECT_EQ(sink->deliveries[0], Ids{"w1"});
  EXPECT_EQ(sink->deliveries[1], Ids{"W*"});
}

// A change that arrives while the sinks are called keeps its own window: it
// is delivered later, not forgotten with the tick.
TEST_F(QXFSEventerVFSTest, ChangeDuringDeliveryIsNotLost) {
  // The hook runs again in the second delivery; without this flag it would report a2 once more
  // there.
  bool once = true;
  sink->during = [&] {
    if (!once) return;
    once = false;
    g_now += 10;
    vfs->change("a2");
  };
  change("w1");
  quiet();
  ASSERT_EQ(sink->deliveries.size(), 1u);
  quiet();
  ASSERT_EQ(sink->deliveries.size(), 2u);
  EXPECT_EQ(sink->deliveries[1], Ids{"a2"});
}

TEST_F(QXFSEventerVFSTest, IgnoresRecordsWithoutChangeBits) {
  vfs->change("w1", 0x4);
  g_now += 100;
  QXFSEventerVFS__runPass();
  quiet();
  EXPECT_TRUE(sink->deliveries.empty());
  vfs->change("w1", ZVVFSEVENT_REMOVED);
  g_now += 100;
  QXFSEventerVFS__runPass();
  quiet();
  EXPECT_EQ(sink->deliveries.size(), 1u);
}

}  // namespace
