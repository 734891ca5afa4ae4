#include "qxfseventer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "brevent.h"
#include "childprocess.h"
#include "logcapture.h"
#include "pfnetwatch.h"
#include "pfrunloop.h"
#include "testsupport.h"
#include "zvvquri.h"

namespace {

struct TestClock {
  int64_t now = 1000;
  static int64_t read(void* c) { return static_cast<TestClock*>(c)->now; }
};

// The calling thread's run loop on a clock the test drives.
class Loop {
 public:
  Loop() {
    if (brem__new(&em_, 64) != BRERR_NONE) return;
    EXPECT_EQ(brem__setTickSource(em_, TestClock::read, &clock), BRERR_NONE);
    EXPECT_EQ(pfrunloop__setCurrent(em_), BRERR_NONE);
  }
  ~Loop() {
    EXPECT_EQ(pfrunloop__setCurrent(NULL), BRERR_NONE);
    EXPECT_GE(brem__dispatch(em_, 0, 0), 0);  // runs the removals that release the watchers
    EXPECT_EQ(brem__destroy(em_), BRERR_NONE);
  }
  // Lets the loop read what the kernel queued, without moving the clock.
  void settle() {
    for (int i = 0; i < 3; i++) EXPECT_GE(brem__dispatch(em_, 0, 20), 0);
  }
  // Moves the clock to until in steps, one pass per step.
  void runUntil(int64_t until, int step = 100) {
    while (clock.now < until) {
      clock.now += step;
      EXPECT_GE(brem__dispatch(em_, 0, 0), 0);
    }
  }
  brem_s* em() { return em_; }
  TestClock clock;

 private:
  brem_s* em_ = NULL;
};

class FolderSink final : public ZVObjBase<IQXFSEventSink> {
 public:
  explicit FolderSink(TestClock* clock, brerror_t answer = BRERR_NONE) : clock_(clock), answer_(answer) {}
  brerror_t notifyFSEvents(IZVIter* events) override {
    zvtype_t type = ZVTYPE_IID_IQXFSEVENT;
    IQXFSEvent* e = NULL;
    while (events->getNext(&type, (void**)&e) == BRERR_NONE) {
      at.push_back(clock_ != NULL ? clock_->now : 0);
      dirs.push_back(e->isFSEventDir());
      nums.push_back(e->getFSEventNum());
      e->dnref();
      type = ZVTYPE_IID_IQXFSEVENT;
    }
    return answer_;
  }
  std::vector<int64_t> at;
  std::vector<int> dirs, nums;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  TestClock* clock_;
  brerror_t answer_;
};

class NetSink final : public ZVObjBase<IQXNetEventSink> {
 public:
  explicit NetSink(TestClock* clock) : clock_(clock) {}
  brerror_t notifyNetEvent(IQXNetEvent* event) override {
    at.push_back(clock_->now);
    available.push_back(event->isNetAvailable());
    return BRERR_NONE;
  }
  std::vector<int64_t> at;
  std::vector<int> available;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  TestClock* clock_;
};

IZVURL* file_url(const std::string& path) {
  IZVURL* url = NULL;
  return ZVURL__newFileURL(&url, ("file://" + path).c_str()) == BRERR_NONE ? url : NULL;
}

IQXFSEventer* folder_eventer(const std::string& path) {
  IZVURL* url = file_url(path);
  IQXFSEventer* ev = NULL;
  brerror_t r = url != NULL ? QXFSEventer__new(&ev, url, 0) : BRERR_NOMEM;
  if (url != NULL) url->dnref();
  return r == BRERR_NONE ? ev : NULL;
}

// inotifywait (inotify-tools) watching the same tree beside ours: an
// independent account of every change, read as it reports them.
class InotifyOracle {
 public:
  explicit InotifyOracle(const std::string& dir)
      : proc_("exec inotifywait -m -r -e create,delete,close_write,attrib,moved_from,moved_to --format '%e %w%f' '" +
                  dir + "' 2>&1",
              kReady, true) {}
  bool ready() const { return !proc_.lines().empty() && proc_.lines().back() == kReady; }
  // Reads its reports up to line ("EVENTS path").  False when it never came:
  // the wait is a guard against a hang, not a pace the test keeps.
  bool waitFor(const std::string& line) {
    std::string l;
    while (proc_.nextLine(&l, 60000)) {
      reports.push_back(l);
      if (l == line) return true;
    }
    return false;
  }
  // The paths of what it reported so far.
  std::set<std::string> paths() const {
    std::set<std::string> out;
    for (const std::string& r : reports) out.insert(r.substr(r.find(' ') + 1));
    return out;
  }
  std::vector<std::string> reports;

 private:
  static constexpr const char* kReady = "Watches established.";
  ChildProcess proc_;
};

}  // namespace

TEST(QXFSEventer, FactoryRefusals) {
  ScratchFolder dir("qxfsev");
  struct Case {
    const char* text;
    brerror_t want;
  } cases[] = {
      {"http://example.com/a", BRERR_UNSUPPORTED},
      {"ftp:///tmp", BRERR_UNSUPPORTED},
      {"file:///nonexistent-qxfsev/folder", BRERR_NOENT},
  };
  {
    Loop loop;
    for (const Case& c : cases) {
      IZVURL* url = NULL;
      ASSERT_EQ(ZVURL__newFromString(&url, c.text), BRERR_NONE) << c.text;
      IQXFSEventer* ev = NULL;
      EXPECT_EQ(QXFSEventer__new(&ev, url, 0), c.want) << c.text;
      EXPECT_EQ(ev, nullptr);
      url->dnref();
    }
    // A service folder needs the multiplexer, which is not installed.
    IZVVQURI* vq = NULL;
    ASSERT_EQ(ZVVQURI__newForFile(&vq, "d1", "s1", "f1"), BRERR_NONE);
    IQXFSEventer* ev = NULL;
    EXPECT_EQ(QXFSEventer__new(&ev, vq, 0), BRERR_NOENT);
    // The local kind itself refuses what is not a file URL.
    EXPECT_EQ(QXFSEventerMac__new(&ev, vq, 0), BRERR_INVAL);
    vq->dnref();
  }
  // Without a run loop nothing can be scheduled.
  IZVURL* url = file_url(dir.path());
  IQXFSEventer* ev = NULL;
  EXPECT_EQ(QXFSEventer__new(&ev, url, 0), BRERR_BADSTATE);
  url->dnref();
  IQXNetEventer* net = NULL;
  EXPECT_EQ(QXNetEventer__new(&net, 0), BRERR_BADSTATE);
  EXPECT_EQ(net, nullptr);
}

TEST(QXFSEventer, SinkResults) {
  ScratchFolder dir("qxfsev");
  Loop loop;
  IQXFSEventer* ev = folder_eventer(dir.path());
  ASSERT_NE(ev, nullptr);
  QXFSEventer* base = static_cast<QXFSEventer*>(ev);
  QXFSEvent* event = new QXFSEvent(1, NULL, 1);

  EXPECT_EQ(base->notifyFSEventSinks(event), BRERR_NONE) << "no sinks";
  FolderSink* busy = new FolderSink(NULL, BRERR_INPROGRESS);
  FolderSink* fine = new FolderSink(NULL);
  EXPECT_EQ(ev->removeFSEventSink(busy), BRERR_NOENT);
  ASSERT_EQ(ev->addFSEventSink(busy, 0), BRERR_NONE);
  EXPECT_EQ(base->notifyFSEventSinks(event), BRERR_INPROGRESS) << "the only sink's own code";
  ASSERT_EQ(ev->addFSEventSink(fine, 0), BRERR_NONE);
  EXPECT_EQ(base->notifyFSEventSinks(event), BRERR_UNSPECIFIED) << "one of two failed";
  EXPECT_EQ(fine->at.size(), 1u) << "every sink is called";
  EXPECT_EQ(ev->removeFSEventSink(busy), BRERR_NONE);
  EXPECT_EQ(base->notifyFSEventSinks(event), BRERR_NONE);
  EXPECT_EQ(ev->removeFSEventSink(busy), BRERR_NOENT);
  EXPECT_EQ(ev->removeFSEventSink(fine), BRERR_NONE);
  busy->dnref();
  fine->dnref();
  event->dnref();
  ev->dnref();
}

// Ten changes within 5 s, one of them in a folder made during the burst:
// one event, at the first firing more than 30 s after the last change.
// inotifywait beside it reports each change (the test goes on once it has,
// so the kernel has queued the same notice for our watcher too) while ours
// stays silent.
TEST(QXFSEventer, BurstGivesOneEventAfterQuiet) {
  ScratchFolder dir("qxfsev");
  InotifyOracle oracle(dir.path());
  ASSERT_TRUE(oracle.ready()) << "inotifywait (inotify-tools) did not start";
  Loop loop;
  IQXFSEventer* ev = folder_eventer(dir.path());
  ASSERT_NE(ev, nullptr);
  FolderSink* sink = new FolderSink(&loop.clock);
  ASSERT_EQ(ev->addFSEventSink(sink, 0), BRERR_NONE);

  loop.runUntil(loop.clock.now + 60000);
  EXPECT_TRUE(sink->at.empty()) << "no change, nothing";

  int64_t last = 0;
  std::set<std::string> burst;
  for (int i = 0; i < 10; i++) {
    std::string report;
    if (i == 3) {
      ASSERT_EQ(mkdir(dir.at("later").c_str(), 0755), 0);
      report = "CREATE,ISDIR " + dir.at("later");
    } else {
      std::string name = i == 9 ? "later/inside.jpg" : "f" + std::to_string(i);
      ASSERT_TRUE(dir.touch(name));
      report = "CLOSE_WRITE,CLOSE " + dir.at(name);
    }
    burst.insert(report.substr(report.find(' ') + 1));
    ASSERT_TRUE(oracle.waitFor(report)) << "inotifywait never reported: " << report;
    loop.settle();
    EXPECT_TRUE(sink->at.empty()) << "an event inside the burst, after: " << report;
    last = loop.clock.now;
    loop.runUntil(loop.clock.now + 500);
  }
  EXPECT_EQ(oracle.paths(), burst) << "what inotifywait saw of the burst";
  loop.runUntil(last + 30000);
  EXPECT_TRUE(sink->at.empty()) << "still inside the quiet window";
  loop.runUntil(last + 31000);
  ASSERT_EQ(sink->at.size(), 1u);
  EXPECT_GT(sink->at[0], last + 30000);
  EXPECT_LE(sink->at[0], last + 30200 + 100) << "re-armed from the change, not a fixed period";
  EXPECT_EQ(sink->dirs[0], 1);
  EXPECT_EQ(sink->nums[0], 1);

  // The folder made during the burst is watched: a change there alone counts.
  ASSERT_TRUE(dir.touch("later/second.jpg"));
  ASSERT_TRUE(oracle.waitFor("CLOSE_WRITE,CLOSE " + dir.at("later/second.jpg")));
  loop.settle();
  last = loop.clock.now;
  loop.runUntil(last + 31000);
  EXPECT_EQ(sink->at.size(), 2u);
  loop.runUntil(loop.clock.now + 120000);
  EXPECT_EQ(sink->at.size(), 2u) << "nothing more without changes";

  EXPECT_EQ(ev->removeFSEventSink(sink), BRERR_NONE);
  sink->dnref();
  ev->dnref();
}

// Notices the kernel could not queue are a change, never silence: more
// writes than the queue holds, before the loop reads any.
TEST(QXFSEventer, OverflowCountsAsChange) {
  ScratchFolder dir("qxfsev");
  int limit = 16384;
  FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r");
  if (f != NULL) {
    if (fscanf(f, "%d", &limit) != 1) limit = 16384;
    fclose(f);
  }
  Loop loop;
  LogCapture logs;
  IQXFSEventer* ev = folder_eventer(dir.path());
  ASSERT_NE(ev, nullptr);
  FolderSink* sink = new FolderSink(&loop.clock);
  ASSERT_EQ(ev->addFSEventSink(sink, 0), BRERR_NONE);
  // Attribute changes of two files in turn: one cheap call a notice, and
  // neighbouring notices differ, so the kernel cannot merge them.
  ASSERT_TRUE(dir.touch("n0"));
  ASSERT_TRUE(dir.touch("n1"));
  loop.settle();
  int fds[2] = {open(dir.at("n0").c_str(), O_RDONLY | O_CLOEXEC), open(dir.at("n1").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  for (int i = 0; i < limit + 2000; i++) ASSERT_EQ(fchmod(fds[i % 2], (i & 2) ? 0644 : 0600), 0);
  close(fds[0]);
  close(fds[1]);
  loop.settle();
  EXPECT_TRUE(logs.contains("overflowed"));
  loop.runUntil(loop.clock.now + 31000);
  EXPECT_EQ(sink->at.size(), 1u);
  EXPECT_EQ(ev->removeFSEventSink(sink), BRERR_NONE);
  sink->dnref();
  ev->dnref();
}

// A folder the watch limit leaves unwatched is logged and reported.
TEST(QXFSEventer, WatchLimitCountsAsChange) {
  ScratchFolder dir("qxfsev");
  for (int i = 0; i < 10; i++) ASSERT_EQ(mkdir(dir.at("d" + std::to_string(i)).c_str(), 0755), 0);
  in_child_namespace(CLONE_NEWUSER, "", [&]() -> std::string {
    FILE* f = fopen("/proc/sys/user/max_inotify_watches", "w");
    if (f == NULL || fputs("4", f) < 0 || fclose(f) != 0) return "cannot lower the watch limit; ";
    Loop loop;
    LogCapture logs;
    IQXFSEventer* ev = folder_eventer(dir.path());
    if (ev == NULL) return "no eventer; ";
    FolderSink* sink = new FolderSink(&loop.clock);
    // The child's verdict is its text: a gtest failure here would not reach the parent.
    std::string out = ev->addFSEventSink(sink, 0) == BRERR_NONE ? "" : "sink not added; ";
    loop.runUntil(loop.clock.now + 31000);
    if (sink->at.size() != 1) out += "events " + std::to_string(sink->at.size()) + "; ";
    if (!logs.contains("Failed to watch folder")) out += "not logged; ";
    if (ev->removeFSEventSink(sink) != BRERR_NONE) out += "sink not removed; ";
    sink->dnref();
    ev->dnref();
    return out;
  });
}

// In a private network namespace: a default route over an interface that is
// up makes the network available; its removal is reported once, 10 s later.
TEST(QXNetEventer, DefaultRouteComesAndGoes) {
  in_child_namespace(CLONE_NEWNET, "ip link set lo up && ip route add default dev lo", []() -> std::string {
    std::string out;
    Loop loop;
    IQXNetEventer* ev = NULL;
    if (QXNetEventer__new(&ev, 0) != BRERR_NONE) return "no eventer; ";
    NetSink* sink = new NetSink(&loop.clock);
    if (ev->addNetEventSink(sink, 0) != BRERR_NONE) out += "sink not added; ";
    if (ev->isNetAvailable() != 2) out += "not available at start; ";

    if (system("ip route del default") != 0) return "route del failed; ";
    loop.settle();
    int64_t changed = loop.clock.now;
    loop.runUntil(changed + 10000);
    if (!sink->at.empty()) out += "reported inside the window; ";
    loop.runUntil(changed + 11000);
    if (sink->at.size() != 1 || sink->available[0] != 0) out += "loss not reported once with 0; ";
    if (!sink->at.empty() && sink->at[0] <= changed + 10000) out += "reported early; ";

    if (system("ip route add default dev lo") != 0) return out + "route add failed; ";
    loop.settle();
    loop.runUntil(loop.clock.now + 11000);
    if (sink->at.size() != 2 || sink->available.back() != 2) out += "return not reported with 2; ";
    if (system("ip link set lo down") != 0) return out + "link down failed; ";
    if (pfnetwatch__isNetAvailable() != 0) out += "a route over a down interface counts; ";

    if (ev->removeNetEventSink(sink) != BRERR_NONE) out += "sink not removed; ";
    sink->dnref();
    ev->dnref();
    return out;
  });
}
