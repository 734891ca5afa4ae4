/*
 * Exercises the event bus, which hands posts to sinks chosen by domain, either on the posting
 * thread or on the bus's own thread, named "EVT". RecordingSink notes each delivery under a mutex
 * and can block the delivering thread, which lets a test fix the order of events between poster
 * and bus without relying on timing. The fixture starts a bus before each of its tests and stops
 * it afterwards. Registrations last until that shutdown, so registered domains are static and the
 * flags that report a sink's destruction live in the fixture.
 */
#include "zvevent.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brlog.h"
#include "brthread.h"
#include "logcapture.h"
#include "zvtestobj.h"

namespace {

// The value pointers are kept without a reference, so they are good for comparing identity and
// must not be followed later.
struct Delivery {
  unsigned flags;
  std::string domain;
  IZVObj* value;
  IZVObj* value2;
  std::string thread;
};

// Records what it receives; can hold the delivering thread until released.
class RecordingSink : public IZVEventSink {
 public:
  explicit RecordingSink(bool* destroyed) : m_count(1), m_destroyed(destroyed) { *destroyed = false; }

  // Atomic because the poster, the bus thread and a thread shutting the bus down can all change
  // the count.
  unsigned upref() override { return (unsigned)brthread__atomicinc(&m_count); }
  unsigned dnref() override {
    // The result is kept in a local since m_count cannot be read after the delete.
    const int n = brthread__atomicdec(&m_count);
    if (n == 0) {
      *m_destroyed = true;
      delete this;
    }
    return (unsigned)n;
  }
  brerror_t getifc(zvtype_t, void**) override { return BRERR_NOENT; }

  brerror_t notifyEvent(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2) override {
    std::unique_lock<std::mutex> lock(m_mu);
    // A domain may have no text, and a std::string cannot be built from a null pointer.
    const char* text = domain->getString();
    // Recorded on the delivering thread, so the name tells whether the poster or the bus made the
    // call.
    m_got.push_back({flags, text ? text : "(none)", value, value2, brthread__getname(brthread__current())});
    // Notifies before blocking, so waitFor sees a delivery that is still being held.
    m_changed.notify_all();
    // Waiting gives up m_mu, so got, waitFor and hold keep working while the delivering thread is
    // stuck here.
    m_changed.wait(lock, [this] { return !m_hold; });
    return 0;
  }

  // While on, each delivery is recorded and then blocks. A test must switch it off before it waits
  // for the bus to stop, because a held bus thread cannot finish.
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_hold = on;
    m_changed.notify_all();
  }
  // Waits (bounded, so a lost delivery fails instead of hanging) for n.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mu);
    // Deliveries that came before the call count too, so n is the total since the sink was made,
    // not the number still to come.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_got.size() >= n; });
  }
  // Returns a copy, so callers can look through it without the lock while more deliveries arrive.
  std::vector<Delivery> got() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_got;
  }
  std::vector<std::string> domains() {
    std::vector<std::string> out;
    for (const Delivery& d : got()) out.push_back(d.domain);
    return out;
  }

 private:
  virtual ~RecordingSink() {}
  // Starts at one, the creator's reference.
  int m_count;
  // The flag is written when the sink is destroyed, so it must outlive the last reference and not
  // just the creator's.
  bool* m_destroyed;
  std::mutex m_mu;
  std::condition_variable m_changed;
  std::vector<Delivery> m_got;
  // Guarded by m_mu, like m_got.
  bool m_hold = false;
};

// The bus's trace lines (severity 18) under domain.
std::vector<std::string> lines_of(LogCapture& log, const char* domain) {
  std::vector<std::string> out;
  for (const LogLine& l : log.lines())
    if (l.domain == domain && l.severity == 18) out.push_back(l.text);
  return out;
}

class ZVEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_verbosity_ = brlog_getverbosity();
    // Lets through the trace lines of severity 18, which several tests compare.
    brlog_setverbosity(32);
    ASSERT_EQ(ZVEvent__initialize(), 0);
  }
  void TearDown() override {
    brerror__discard(ZVEvent__shutdown());  // -5 when the test stopped the bus itself
    brlog_setverbosity(saved_verbosity_);
  }
  int saved_verbosity_ = 8;
  // Destruction flags outlive the test body: the fixture's shutdown may be
  // the one that releases a sink.
  bool gone_ = false;
  bool gone2_ = false;
};

}  // namespace

// Runs without the fixture because it needs the time before any bus exists: round 0 covers that,
// round 1 the time after a shutdown.
TEST(ZVEventAbsent, EveryOperationReportsNoBus) {
  bool gone;
  RecordingSink* sink = new RecordingSink(&gone);
  static ZVStrStatic domain("core");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ZVEvent__post(0, &domain, NULL, NULL), BRERR_BADSTATE);
    EXPECT_EQ(ZVEvent__addSink(&domain, sink, 0), BRERR_BADSTATE);
    EXPECT_EQ(ZVEvent__addSink(sink, ZVEVENT_SINK_IMMEDIATE), BRERR_BADSTATE);
    EXPECT_EQ(ZVEvent__removeSink(&domain, sink), BRERR_BADSTATE);
    EXPECT_EQ(ZVEvent__removeSink(sink), BRERR_BADSTATE);
    EXPECT_EQ(ZVEvent__shutdown(), BRERR_BADSTATE);
    // The second round runs after a full life of the bus.
    ASSERT_EQ(ZVEvent__initialize(), 0);
    // Starting a running bus succeeds but is not counted: the single shutdown below ends it, as
    // the next round's BRERR_BADSTATE shows.
    EXPECT_EQ(ZVEvent__initialize(), 0);
    EXPECT_EQ(ZVEvent__shutdown(), 0);
  }
  // The refused registrations kept no reference, so this one is the last.
  sink->dnref();
  EXPECT_TRUE(gone);
}

// A registered domain matches itself and whatever continues it after a dot. "core.propertyx" goes
// on without a dot and is not heard; "core.property." has the dot and is.
TEST_F(ZVEvent, DomainsMatchWholeDottedPrefixes) {
  struct Case {
    const char* posted;
    bool heard;
  } cases[] = {
      {"core.property.changed", true}, {"core.property", true},  {"core.property.a.b", true},
      {"core", false},                 {"core.propertyx", false}, {"core.propert", false},
      {"xcore.property", false},       {"", false},              {"core-property", false},
      {"core.property.", true},
  };
  // Registered domains are held until the fixture's shutdown, past this body.
  static ZVStrStatic registered("core.property");
  RecordingSink* sink = new RecordingSink(&gone_);
  RecordingSink* all = new RecordingSink(&gone2_);
  ASSERT_EQ(ZVEvent__addSink(&registered, sink, ZVEVENT_SINK_IMMEDIATE), 0);
  // Registered without a domain, this sink hears each post, even the one with an empty domain.
  ASSERT_EQ(ZVEvent__addSink(all, ZVEVENT_SINK_IMMEDIATE), 0);
  std::vector<std::string> expected;
  std::vector<std::string> everything;
  for (const Case& c : cases) {
    // Both sinks are immediate, so nothing is left for the bus thread and the domain can live on
    // the stack for one turn.
    ZVStrHeap posted(c.posted);
    EXPECT_EQ(ZVEvent__post(0, &posted, NULL, NULL), 0) << c.posted;
    if (c.heard) expected.push_back(c.posted);
    everything.push_back(c.posted);
  }
  EXPECT_EQ(sink->domains(), expected);
  EXPECT_EQ(all->domains(), everything);
  sink->dnref();
  all->dnref();
}

TEST_F(ZVEvent, TheRegisteredObjectItselfMatchesWithoutItsText) {
  // Neither object has a text, so only identity can make them match.
  static ZVStrStatic registered(NULL);
  static ZVStrStatic other(NULL);
  RecordingSink* sink = new RecordingSink(&gone_);
  ASSERT_EQ(ZVEvent__addSink(&registered, sink, ZVEVENT_SINK_IMMEDIATE), 0);
  EXPECT_EQ(ZVEvent__post(0, &other, NULL, NULL), 0);
  // Two missing texts do not count as equal.
  EXPECT_EQ(sink->got().size(), 0u);
  EXPECT_EQ(ZVEvent__post(0, &registered, NULL, NULL), 0);
  EXPECT_EQ(sink->got().size(), 1u);
  sink->dnref();
}

TEST_F(ZVEvent, ImmediateSinksRunOnThePosterUnlessThePostIsQueued) {
  LogCapture log;
  // Named so that a delivery on this thread can be told from one on the bus thread.
  ASSERT_EQ(brthread__setname("POSTER"), BRERR_NONE);
  RecordingSink* sink = new RecordingSink(&gone_);
  ASSERT_EQ(ZVEvent__addSink(sink, ZVEVENT_SINK_IMMEDIATE), 0);

  static ZVStrStatic domain("a.b");
  ASSERT_EQ(ZVEvent__post(0, &domain, NULL, NULL), 0);
  ASSERT_EQ(sink->got().size(), 1u);  // before post returned
  EXPECT_EQ(sink->got()[0].thread, "POSTER");
  // Nobody was left for the bus thread.
  const std::vector<std::string> ignored = {">>> EVENT-POST Ignoring (no recipients)...\n",
                                            ">>> EVENT-POST     domain: a.b\n"};
  // The immediate sink did get the post; the message is about the queue alone.
  EXPECT_EQ(lines_of(log, "ZVEVT"), ignored);

  ASSERT_EQ(ZVEvent__post(ZVEVENT_POST_QUEUED, &domain, NULL, NULL), 0);
  // The queued flag moves even an immediate sink to the bus thread, so the second delivery has to
  // be waited for.
  ASSERT_TRUE(sink->waitFor(2));
  EXPECT_EQ(sink->got()[1].thread, "EVT");
  EXPECT_EQ(sink->got()[1].flags, ZVEVENT_POST_QUEUED);
  sink->dnref();
}

TEST_F(ZVEvent, QueuedPostsReachImmediateThenQueuedSinksOnTheBusThread) {
  RecordingSink* queued = new RecordingSink(&gone_);
  RecordingSink* immediate = new RecordingSink(&gone2_);
  static ZVStrStatic domain("x");
  // The queued sink is registered first, so list order alone would call it first.
  ASSERT_EQ(ZVEvent__addSink(queued, 0), 0);
  ASSERT_EQ(ZVEvent__addSink(immediate, ZVEVENT_SINK_IMMEDIATE), 0);
  bool v_gone, v2_gone;
  TestObj* value = new TestObj(&v_gone);
  TestObj* value2 = new TestObj(&v2_gone);

  // The immediate sink holds the bus thread so both calls can be ordered.
  immediate->hold(true);
  ASSERT_EQ(ZVEvent__post(ZVEVENT_POST_QUEUED, &domain, value, value2), 0);
  ASSERT_TRUE(immediate->waitFor(1));
  // The bus thread is stuck in the immediate sink, so a queued sink called first would already
  // have recorded the post.
  EXPECT_EQ(queued->got().size(), 0u);
  immediate->hold(false);
  ASSERT_TRUE(queued->waitFor(1));
  const Delivery d = queued->got()[0];
  EXPECT_EQ(d.thread, "EVT");
  EXPECT_EQ(d.value, value);
  EXPECT_EQ(d.value2, value2);
  EXPECT_EQ(immediate->got()[0].thread, "EVT");

  // A post without the flag: immediate sink at once, queued one on the bus.
  ASSERT_EQ(ZVEvent__post(0, &domain, value, NULL), 0);
  // Can be checked without waiting, because an immediate delivery is over when post returns.
  EXPECT_EQ(immediate->got().size(), 2u);
  ASSERT_TRUE(queued->waitFor(2));
  EXPECT_EQ(queued->got()[1].thread, "EVT");
  EXPECT_EQ(immediate->got().size(), 2u);  // not a second time on the bus

  // The counts are read after shutdown because a sink records a delivery while the bus still holds
  // its references; waitFor alone would be too early.
  ASSERT_EQ(ZVEvent__shutdown(), 0);
  EXPECT_EQ(value->count(), 1);  // every reference the bus took is back
  EXPECT_EQ(value2->count(), 1);
  value->dnref();
  value2->dnref();
  queued->dnref();
  immediate->dnref();
  EXPECT_TRUE(gone_);
  EXPECT_TRUE(gone2_);
}

TEST_F(ZVEvent, IgnoredPostLogsItsDomainAndValue) {
  LogCapture log;
  static ZVStrStatic domain("nobody.listens");
  ZVStrHeap value("payload");
  ASSERT_EQ(ZVEvent__post(0, &domain, static_cast<IZVStr*>(&value), NULL), 0);
  // The value's text comes from the object dump, logged as a line of its own after the empty
  // "value: ". The null value2 gets no line.
  const std::vector<std::string> expected = {
      ">>> EVENT-POST Ignoring (no recipients)...\n",
      ">>> EVENT-POST     domain: nobody.listens\n",
      ">>> EVENT-POST     value: \n",
      "  -- Str -> [payload]\n",
  };
  EXPECT_EQ(lines_of(log, "ZVEVT"), expected);
}

TEST_F(ZVEvent, TheQueueHolds128PostsAndRefusesTheNext) {
  LogCapture log;
  RecordingSink* sink = new RecordingSink(&gone_);
  ASSERT_EQ(ZVEvent__addSink(sink, 0), 0);
  static ZVStrStatic domain("busy");
  bool v_gone;
  TestObj* value = new TestObj(&v_gone);

  sink->hold(true);
  // This post goes to the bus thread and leaves the queue, so the loop below starts with all the
  // places free.
  ASSERT_EQ(ZVEvent__post(0, &domain, NULL, NULL), 0);
  ASSERT_TRUE(sink->waitFor(1));  // the bus thread is now stuck in the sink
  for (int i = 0; i < ZVEVENT_QUEUE_SIZE; ++i) ASSERT_EQ(ZVEvent__post(0, &domain, value, NULL), 0) << i;
  // Each waiting post holds one reference to the value: 1 + 128 = 129.
  EXPECT_EQ(value->count(), 1 + ZVEVENT_QUEUE_SIZE);
  // Passes the value twice, so both references have to come back for the count to stay at 129.
  EXPECT_EQ(ZVEvent__post(0, &domain, value, value), BRERR_UNSPECIFIED);
  EXPECT_EQ(value->count(), 1 + ZVEVENT_QUEUE_SIZE);  // the refused post gave its references back
  bool overflow_logged = false;
  // The overflow is logged under "ZVEVENT" at severity 2, not under the "ZVEVT" of the trace
  // lines, so lines_of would not find it.
  for (const LogLine& l : log.lines())
    if (l.domain == "ZVEVENT" && l.severity == 2 && l.text == "--- EVENT QUEUE OVERFLOW! ---\n")
      overflow_logged = true;
  EXPECT_TRUE(overflow_logged);

  sink->hold(false);
  ASSERT_TRUE(sink->waitFor(1 + ZVEVENT_QUEUE_SIZE));
  ASSERT_EQ(ZVEvent__shutdown(), 0);
  // The blocked post and the 128 waiting ones arrived; the refused one never did.
  EXPECT_EQ(sink->got().size(), 1u + ZVEVENT_QUEUE_SIZE);
  EXPECT_EQ(value->count(), 1);
  value->dnref();
  sink->dnref();
}

TEST_F(ZVEvent, RemovalIsRefusedAndTheSinkKeepsReceiving) {
  RecordingSink* sink = new RecordingSink(&gone_);
  static ZVStrStatic domain("d");
  ASSERT_EQ(ZVEvent__addSink(&domain, sink, ZVEVENT_SINK_IMMEDIATE), 0);
  // The answer is BRERR_NOENT even for the pair just registered, and the post below still arrives.
  // A sink therefore has to stay usable until the bus shuts down.
  EXPECT_EQ(ZVEvent__removeSink(&domain, sink), BRERR_NOENT);
  EXPECT_EQ(ZVEvent__removeSink(sink), BRERR_NOENT);
  ASSERT_EQ(ZVEvent__post(0, &domain, NULL, NULL), 0);
  EXPECT_EQ(sink->got().size(), 1u);
  sink->dnref();
}

TEST_F(ZVEvent, ShutdownDuringADeliveryFreesTheSinkWhenTheCallReturns) {
  LogCapture log;
  RecordingSink* sink = new RecordingSink(&gone_);
  static ZVStrStatic domain("slow");
  ASSERT_EQ(ZVEvent__addSink(&domain, sink, 0), 0);
  sink->dnref();  // the registration holds the last reference
  sink->hold(true);
  ASSERT_EQ(ZVEvent__post(0, &domain, NULL, NULL), 0);
  ASSERT_TRUE(sink->waitFor(1));

  // Shutdown waits for the bus thread, which is held in the sink. It needs a thread of its own
  // because this one must still lift the hold.
  std::thread stopper([] { EXPECT_EQ(ZVEvent__shutdown(), 0); });
  // The registrations are released before this line is logged.
  for (int i = 0; i < 10000 && !log.contains(">>> Telling thread to shutdown..."); ++i) brthread__sleep(1);
  ASSERT_TRUE(log.contains(">>> Telling thread to shutdown..."));
  // The registration is gone, yet the delivery in progress keeps the sink alive, which also makes
  // the next call on it valid.
  EXPECT_FALSE(gone_);
  sink->hold(false);
  stopper.join();
  // After the join the bus has dropped its last reference, so sink may no longer be used.
  EXPECT_TRUE(gone_);
  std::vector<std::string> lifecycle;
  // The entry line is left out because the bus was started before the capture, and its thread may
  // log that line on either side of that moment.
  for (const LogLine& l : log.lines())
    if (l.domain == "ZVEVT" && l.severity == 8 && l.text != ">>> Entering thread\n")
      lifecycle.push_back(l.text);
  // The bus thread's farewell and the stopper's wait notice may come in either order.
  ASSERT_EQ(lifecycle.size(), 4u);
  EXPECT_EQ(lifecycle[0], ">>> Telling thread to shutdown...\n");
  // Sorts just the second and third lines, the two whose order varies; "<" sorts before ">", so
  // the farewell comes first.
  std::sort(lifecycle.begin() + 1, lifecycle.begin() + 3);
  EXPECT_EQ(lifecycle[1], "<<< Leaving thread\n");
  EXPECT_EQ(lifecycle[2], ">>> Waiting for thread to shutdown...\n");
  EXPECT_EQ(lifecycle[3], ">>> Thread fully shutdown\n");
  // The fixture's own shutdown will get this answer too, and discards it.
  EXPECT_EQ(ZVEvent__shutdown(), BRERR_BADSTATE);
}
