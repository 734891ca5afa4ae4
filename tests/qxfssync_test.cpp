#include "qxfssync.h"

#include "logcapture.h"
#include "testsupport.h"
#include "zvproperties.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A stand-in for the outside sync tool.  Its source argument names a plan
// file: each line is printed, except "@sleep S", "@exit N", "@kill SIG" (sends
// itself SIG) and "@ignoreterm".  It records its arguments and the token it
// read from standard input in "<plan>.args".
const char kStub[] = R"(#!/usr/bin/python3
import os, signal, sys, time
args = sys.argv[1:]
token = sys.stdin.readline().rstrip("\n") if "--valtoken-fd" in args else ""
src = args[-2]
with open(src + ".args", "w") as f:
    env = open("/proc/self/environ", "rb").read().decode()  # as started, before any locale fix-up
    f.write(" ".join(args) + "|" + token + "|" + env + "\n")
for line in open(src).read().splitlines():
    if line.startswith("@sleep "):
        time.sleep(float(line[7:]))
    elif line.startswith("@exit "):
        sys.exit(int(line[6:]))
    elif line.startswith("@kill "):
        os.kill(os.getpid(), int(line[6:]))
    elif line == "@ignoreterm":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        print(line, flush=True)
)";

struct Event {
  std::string source;
  int event;
  std::string detail;  // "-" for NULL
};

class RecordingSink final : public ZVObjBase<IQXFSSyncEventSink> {
 public:
  std::function<void(const Event&)> onEvent;
  void notifySyncEvent(QXFSSyncPath_s* path, int event, const char* detail) override {
    Event e{path->source, event, detail != NULL ? detail : "-"};
    if (onEvent) onEvent(e);
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits (at most 30 s, a bound for a stuck run only) until n events came.
  std::vector<Event> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

std::atomic<int64_t> g_clock{1000000};
int64_t test_ticks(void*) { return g_clock.load(); }

class QXFSSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    setenv("KESTRUNE_PREFS_DIR", (dir_ + "/prefs").c_str(), 1);
    installdir_ = dir_;
    defaults_[1] = installdir_.c_str();
    ASSERT_EQ(ZVPropertiesMacOS__new(&props_, "com.kestrune.SyncTest", defaults_), 0);
    const std::string tool = dir_ + "/vqsync";
    std::ofstream(tool) << kStub;
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    sink_ = new RecordingSink();
  }
  void TearDown() override {
    sink_->dnref();
    EXPECT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
    props_->dnref();
    unsetenv("KESTRUNE_PREFS_DIR");
  }
  std::string plan(const std::string& name, const std::string& lines) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << lines;
    return p;
  }
  std::string recorded(const std::string& planPath) {
    return read_whole_file(planPath + ".args");
  }
  QXFSSync* runner(const char* token = "T0K3N", int graceMs = 5000) {
    return new QXFSSync(token, 0, sink_, test_ticks, NULL, graceMs);
  }

  ScratchFolder scratch_{"qxfssync-"};
  const std::string dir_ = scratch_.path();
  std::string installdir_;
  const char* defaults_[3] = {"installdir", NULL, NULL};  // the store keeps the table
  ZVProperties* props_ = NULL;
  RecordingSink* sink_ = NULL;
};

std::string show(const std::vector<Event>& evs) {
  std::string s;
  for (const Event& e : evs) s += std::to_string(e.event) + ":" + e.detail + ";";
  return s;
}

}  // namespace

TEST_F(QXFSSyncTest, OutcomesOfARun) {
  struct Case {
    const char* name;
    const char* lines;
    const char* events;
    bool retried;  // the path needs a sync again 60 s later
  } cases[] = {
      {"finished", "hello\nFINISHED.\nafter\n", "1:-;3:-;", false},
      {"warnings", "WARNING: a\nWARNING:b\nWARNING: c\nFINISHED.\n", "1:-;3:{  \"vqsync_nwarnings\": \"3\"}\n;", false},
      {"error", "start\nERROR: disk gone\nFINISHED.\n", "1:-;4:disk gone;", true},
      {"exit0", "working\n", "1:-;3:-;", false},
      {"exit3", "working\n@exit 3\n", "1:-;4:-;", true},
      {"silent0", "", "", false},
      {"silent3", "@exit 3\n", "4:-;", true},
      {"signal", "working\n@kill 9\n", "1:-;4:-;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verbosity v(BRLOG_SEVERITY_DEBUG);
    LogCapture log;
    sink_->dnref();
    sink_ = new RecordingSink();
    QXFSSync* s = runner();
    const std::string p = plan(c.name, c.lines);
    ASSERT_EQ(s->syncPath(p.c_str(), "qx://dest", QXFSSYNC_NOW), 0);
    // The pass that runs the tool ends with the "Next timer pop in" line; the
    // run's events and its retry come before it.
    log.waitFor("Next timer pop in", 30);
    EXPECT_TRUE(log.contains("Synced '" + p + "'"));
    EXPECT_EQ(show(sink_->events()), c.events);
    EXPECT_EQ(log.contains("Path needs sync in 60000ms: '" + p + "'"), c.retried);
    s->dnref();
  }
}

TEST_F(QXFSSyncTest, TheTokenTravelsOnStandardInputWithAnEmptyEnvironment) {
  Verbosity v(BRLOG_SEVERITY_TRACE + 0x10);
  LogCapture log;
  QXFSSync* s = runner("S3CRET-TOKEN");
  EXPECT_EQ(s->setSyncFlags(0x1, 0), BRERR_UNSUPPORTED);
  EXPECT_EQ(s->setSyncFlags(QXFSSYNC_LANONLY, QXFSSYNC_LANONLY), (int)QXFSSYNC_LANONLY);
  const std::string p = plan("args", "FINISHED.\n");
  ASSERT_EQ(s->syncPath(p.c_str(), "qx://d/e", QXFSSYNC_NOW), 0);
  sink_->waitFor(2);
  s->dnref();
  EXPECT_EQ(recorded(p), "--valtoken-fd 0 --lan-only " + p + " qx://d/e|S3CRET-TOKEN|\n");
  EXPECT_FALSE(log.contains("S3CRET-TOKEN"));
}

TEST_F(QXFSSyncTest, NothingRunsWithoutATokenOrBeforeItIsDue) {
  LogCapture log;
  Verbosity v(BRLOG_SEVERITY_DEBUG);
  QXFSSync* s = runner(NULL);
  const std::string p = plan("notoken", "FINISHED.\n");
  ASSERT_EQ(s->syncPath(p.c_str(), "qx://d", QXFSSYNC_NOW), 0);
  log.waitFor("Next timer pop in", 5);
  EXPECT_TRUE(log.contains("Path needs sync in 60000ms: '" + p + "'"));
  s->dnref();
  log.clear();
  s = runner("T");
  const std::string q = plan("later", "FINISHED.\n");
  ASSERT_EQ(s->syncPath(q.c_str(), "qx://d", 0), 0);
  log.waitFor("Next timer pop in", 5);
  EXPECT_TRUE(log.contains("Path needs sync in 60000ms: '" + q + "'"));
  EXPECT_TRUE(log.contains("Next timer pop in 60000ms"));
  s->dnref();
  EXPECT_TRUE(recorded(p).empty());
  EXPECT_TRUE(recorded(q).empty());
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(QXFSSyncTest, PathBookkeeping) {
  QXFSSync* s = runner();
  EXPECT_EQ(s->syncPath(NULL, "qx://d", 0), BRERR_INVAL);
  EXPECT_EQ(s->syncPath("/new", "", 0), BRERR_INVAL);
  EXPECT_EQ(s->unsyncPath("/never"), BRERR_NOENT);
  EXPECT_EQ(s->syncPath("/a", "qx://d", QXFSSYNC_STOP), 0);
  EXPECT_EQ(s->syncPath("/a", NULL, QXFSSYNC_STOP), 0);  // known path: no destination needed
  EXPECT_EQ(s->unsyncPath("/a"), 0);
  EXPECT_EQ(s->unsyncPath("/a"), BRERR_NOENT);
  s->dnref();
}

TEST_F(QXFSSyncTest, ProgressIsReportedAtMostEveryFiveSeconds) {
  // Two paths due at once run in one pass; the clock moves between them.
  const std::string a = plan("p1", "PROG-SYNC: 10%\nPROG-SYNC: 20%\nFINISHED.\n");
  const std::string b = plan("p2", "PROG-SYNC: 30%\nFINISHED.\n");
  const std::string c = plan("p3", "PROG-SYNC: 40%\nFINISHED.\n");
  sink_->onEvent = [&](const Event& e) {
    if (e.event == QXFSSYNC_EVENT_FINISHED) g_clock += e.source == a ? 4000 : 5001;
  };
  QXFSSync* s = runner();
  ASSERT_EQ(s->syncPath(a.c_str(), "qx://d", QXFSSYNC_STOP), 0);
  ASSERT_EQ(s->syncPath(b.c_str(), "qx://d", QXFSSYNC_STOP), 0);
  ASSERT_EQ(s->syncPath(c.c_str(), "qx://d", QXFSSYNC_STOP), 0);
  ASSERT_EQ(s->syncPath(a.c_str(), NULL, QXFSSYNC_NOW), 0);  // starts the thread; the others wait for a pass
  sink_->waitFor(3);
  s->dnref();
  EXPECT_EQ(show(sink_->events()), "1:-;2:10%;3:-;");
  // The other two, in list order within one pass.
  sink_->dnref();
  sink_ = new RecordingSink();
  sink_->onEvent = [&](const Event& e) {
    if (e.event == QXFSSYNC_EVENT_FINISHED) g_clock += e.source == b ? 4000 : 5001;
  };
  s = runner();
  ASSERT_EQ(s->syncPath(b.c_str(), "qx://d", QXFSSYNC_STOP), 0);
  ASSERT_EQ(s->syncPath(c.c_str(), "qx://d", QXFSSYNC_STOP), 0);
  ASSERT_EQ(s->syncPath(a.c_str(), "qx://d", QXFSSYNC_STOP), 0);
  // Both due now before the first pass: clear the stop bits, then start.
  ASSERT_EQ(s->syncPath(b.c_str(), NULL, QXFSSYNC_NOW), 0);
  ASSERT_EQ(s->syncPath(c.c_str(), NULL, QXFSSYNC_NOW), 0);
  sink_->waitFor(5);
  s->dnref();
  // b: first report of this runner; c: 4000 ms later, not reported.
  EXPECT_EQ(show(sink_->events()), "1:-;2:30%;3:-;1:-;3:-;");
}

TEST_F(QXFSSyncTest, RemovingAPathStopsItsRunningTool) {
  const std::string p = plan("long", "started\n@sleep 60\nFINISHED.\n");
  QXFSSync* s = runner();
  ASSERT_EQ(s->syncPath(p.c_str(), "qx://d", QXFSSYNC_NOW), 0);
  sink_->waitFor(1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->unsyncPath(p.c_str()), 0);  // waits for the run's end
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(show(sink_->events()), "1:-;4:-;");
  s->dnref();
}

TEST_F(QXFSSyncTest, AToolIgnoringSigtermIsKilledAndShutdownEndsTheThread) {
  const std::string p = plan("stubborn", "@ignoreterm\nstarted\n@sleep 60\nFINISHED.\n");
  QXFSSync* s = runner("T", 200);
  ASSERT_EQ(s->syncPath(p.c_str(), "qx://d", QXFSSYNC_NOW), 0);
  sink_->waitFor(1);
  const std::string running = "pgrep -f '[v]qsync --valtoken-fd 0 " + p + "' >/dev/null";
  EXPECT_EQ(system(running.c_str()), 0);  // the check below can see the tool
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->shutdown(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
  EXPECT_EQ(show(sink_->events()), "1:-;4:-;");
  EXPECT_EQ(s->shutdown(), 0);
  s->dnref();
  // The tool is gone: no process still runs the stub on that plan.
  EXPECT_NE(system(running.c_str()), 0);
}

namespace {
// Every reading is a minute and more past the last: the timer is always due,
// so the loop never waits and sees the exit flag the moment it is set.
int64_t racing_ticks(void*) { return g_clock.fetch_add(120000); }
}  // namespace

// The loop may see the exit flag and return while shutdown is still inside
// the signal: the manager must outlive that call (ThreadSanitizer and ASan
// report the free under it otherwise).
TEST_F(QXFSSyncTest, ShutdownSignalsALoopThatNeverWaits) {
  for (int i = 0; i < 20; i++) {
    QXFSSync* s = new QXFSSync(NULL, 0, sink_, racing_ticks, NULL, 5000);
    ASSERT_EQ(s->syncPath(plan("idle", "FINISHED.\n").c_str(), "qx://d", QXFSSYNC_NOW), 0);
    EXPECT_EQ(s->shutdown(), 0);
    s->dnref();
  }
  EXPECT_EQ(show(sink_->events()), "") << "nothing runs without a token";
}
