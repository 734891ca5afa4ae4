/*
 * Checks the logging calls from call site to sink. A line carries a domain, a severity and a
 * format; larger severity numbers are finer, and a line is dropped when neither the process sink
 * nor the calling thread's own sink wants that level. LogCapture acts as the process sink and
 * keeps lines for inspection, while thread_sink records what a thread sink receives. Verbosity and
 * sinks outlive a single test, so the fixture resets them. The assertion test runs in a child
 * process because it ends in a signal.
 */
#include "brlog.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"

namespace {

struct ThreadSinkRecord {
  std::vector<std::string> lines;
  int destroyed = 0;
  std::vector<std::string>* order = nullptr;
};

// The arguments are valid only during the call, so the line is formatted at once and stored as
// text. Text beyond 255 characters is cut.
void thread_sink(void* data, const char*, brlog_severity_e, const char* fmt, va_list args) {
  ThreadSinkRecord* r = static_cast<ThreadSinkRecord*>(data);
  char buf[256];
  vsnprintf(buf, sizeof(buf), fmt, args);
  r->lines.push_back(buf);
  if (r->order) r->order->push_back("thread");
}

void thread_sink_destroy(brlog_sink_t sink, void* data) {
  EXPECT_EQ(sink, &thread_sink);
  static_cast<ThreadSinkRecord*>(data)->destroyed++;
}

class BrLog : public ::testing::Test {
 protected:
  // Puts back the shared state for the next test. It runs after the locals of the test body are
  // gone, so a test whose record lives on its stack clears the thread sink itself.
  void TearDown() override {
    EXPECT_EQ(brlog__setThreadSink(nullptr, 0, nullptr, nullptr), BRERR_NONE);
    brlog_setverbosity(BRLOG_SEVERITY_INFO);
  }
};

}  // namespace

TEST_F(BrLog, ProcessVerbosityFilters) {
  LogCapture cap;
  __brlog("TEST", BRLOG_SEVERITY_INFO, "eight %d\n", 8);
  __brlog("TEST", 9, "nine\n");
  __brlog("TEST", BRLOG_SEVERITY_ERROR, "one\n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "eight 8\n");
  EXPECT_EQ(lines[1].text, "one\n");
  brlog_setverbosity(BRLOG_SEVERITY_DEBUG);
  __brlog("TEST", 9, "nine\n");
  EXPECT_EQ(cap.lines().size(), 3u);
}

// A filtered line is decided at its call site: none of its arguments is
// evaluated; a wanted one evaluates each argument, and the severity, once.
TEST_F(BrLog, FilteredLineEvaluatesNoArgument) {
  LogCapture cap;
  int calls = 0, sev = 0;
  // The counter is also the printed value, so the captured text shows which evaluation reached the
  // sink.
  auto arg = [&calls] { return ++calls; };
  __brlog("TEST", BRLOG_SEVERITY_TRACE, "trace %d\n", arg());
  EXPECT_EQ(calls, 0);
  __brlog("TEST", (++sev, BRLOG_SEVERITY_INFO), "info %d\n", arg());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sev, 1);
  brlog_setverbosity(BRLOG_SEVERITY_TRACE);
  __brlog("TEST", BRLOG_SEVERITY_TRACE, "trace %d\n", arg());
  EXPECT_EQ(calls, 2);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "info 1\n");
  EXPECT_EQ(lines[1].text, "trace 2\n");
  // Finer than any sink wants: filtered again at the call site.
  __brlog("TEST", 2 * BRLOG_SEVERITY_TRACE, "finer %d\n", arg());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cap.lines().size(), 2u);
}

TEST_F(BrLog, ThreadSinkSeesFinerLinesAndRunsFirst) {
  LogCapture cap;
  ThreadSinkRecord rec;
  ASSERT_EQ(brlog__setThreadSink(&thread_sink, 20, &rec, &thread_sink_destroy), 0);
  // The thread sink accepts levels up to 20 while the process verbosity is still INFO, so this
  // line reaches the thread sink alone.
  __brlog("TEST", BRLOG_SEVERITY_DEBUG2, "debug %s\n", "x");
  EXPECT_EQ(rec.lines, std::vector<std::string>{"debug x\n"});
  EXPECT_TRUE(cap.lines().empty());
  // A thread sink at a lower level does not hide lines from the process sink.
  ThreadSinkRecord low;
  ASSERT_EQ(brlog__setThreadSink(&thread_sink, 1, &low, &thread_sink_destroy), BRERR_NONE);
  // Setting a new thread sink runs the destroy callback of the one it replaces.
  EXPECT_EQ(rec.destroyed, 1);
  __brlog("TEST", BRLOG_SEVERITY_INFO, "info\n");
  EXPECT_TRUE(low.lines.empty());
  EXPECT_EQ(cap.lines().size(), 1u);
  // Both records live on this stack: clear before they go.
  ASSERT_EQ(brlog__setThreadSink(nullptr, 0, nullptr, nullptr), BRERR_NONE);
  EXPECT_EQ(low.destroyed, 1);
}

TEST_F(BrLog, ThreadSinkIsPerThreadAndClearedOnce) {
  ThreadSinkRecord rec;
  ASSERT_EQ(brlog__setThreadSink(&thread_sink, 20, &rec, &thread_sink_destroy), BRERR_NONE);
  std::thread other([] { __brlog("TEST", BRLOG_SEVERITY_DEBUG2, "other thread\n"); });
  other.join();
  EXPECT_TRUE(rec.lines.empty());
  ASSERT_EQ(brlog__setThreadSink(nullptr, 0, nullptr, nullptr), BRERR_NONE);
  EXPECT_EQ(rec.destroyed, 1);
  // Clearing again finds nothing installed, so the destroy count must stay at 1.
  ASSERT_EQ(brlog__setThreadSink(nullptr, 0, nullptr, nullptr), BRERR_NONE);
  EXPECT_EQ(rec.destroyed, 1);
}

TEST_F(BrLog, OnlyOneProcessSink) {
  LogCapture first;
  {
    LogCapture second;  // replaces first
    __brlog("TEST", BRLOG_SEVERITY_ERROR, "x\n");
    EXPECT_EQ(second.lines().size(), 1u);
    EXPECT_TRUE(first.lines().empty());
    // Removal needs the sink and data that are installed now. The failed attempt leaves second in
    // place, as the next line shows.
    EXPECT_EQ(brlog__removeSink(&LogCapture::sink, &first), BRERR_UNSPECIFIED);
    __brlog("TEST", BRLOG_SEVERITY_ERROR, "y\n");
    EXPECT_EQ(second.lines().size(), 2u);
  }
  __brlog("TEST", BRLOG_SEVERITY_ERROR, "nowhere\n");
  EXPECT_TRUE(first.lines().empty());
}

// A sink held inside a call by a gate; it logs itself once from inside.
struct GatedSink {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. left is atomic because the removing thread reads it without the
  // lock.
  bool inside = false, open = false;
  std::atomic<bool> left{false};
  static void sink(void* data, const char*, brlog_severity_e, const char* fmt, va_list) {
    GatedSink* g = static_cast<GatedSink*>(data);
    // The nested line returns here, before touching the mutex, which ends the recursion after one
    // level.
    if (strcmp(fmt, "nested\n") == 0) return;
    __brlog("TEST", BRLOG_SEVERITY_ERROR, "nested\n");  // a sink that logs does not wait for itself
    std::unique_lock<std::mutex> l(g->mu);
    g->inside = true;
    g->cv.notify_all();
    g->cv.wait(l, [&] { return g->open; });
    g->left = true;
  }
};

TEST_F(BrLog, RemovingTheProcessSinkWaitsForCallsUnderWay) {
  GatedSink g;
  brlog__addSink(&GatedSink::sink, &g);
  std::thread logger([] { __brlog("TEST", BRLOG_SEVERITY_ERROR, "held\n"); });
  {
    // Removal may start only once the logger is inside the sink; otherwise there would be no call
    // to wait for.
    std::unique_lock<std::mutex> l(g.mu);
    ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(30), [&] { return g.inside; }));
  }
  bool leftWhenRemoved = false;
  // Removal blocks until the gate opens, and this test opens the gate, so it has to run on a
  // thread of its own.
  std::thread remover([&] {
    EXPECT_EQ(brlog__removeSink(&GatedSink::sink, &g), 0);
    leftWhenRemoved = g.left;
  });
  // Time for a removal that does not wait to come back early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> l(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
  remover.join();
  logger.join();
  EXPECT_TRUE(leftWhenRemoved);
  // Removed: a later line no longer reaches it.
  g.inside = false;
  // The gate stays open, so a sink wrongly called here would set inside and fail the check instead
  // of hanging.
  __brlog("TEST", BRLOG_SEVERITY_ERROR, "after\n");
  EXPECT_FALSE(g.inside);
}

TEST_F(BrLog, VerifyLogsAndContinues) {
  LogCapture cap;
  int evaluated = 0;
  // The counter goes to 1, which is not 5, then to 2, which matches, so each condition runs
  // exactly once. The expected text finds this line as __LINE__ - 7: adding or removing lines in
  // between breaks it.
  EXPECT_FALSE(BRVERIFY(++evaluated == 5));
  EXPECT_TRUE(BRVERIFY(++evaluated == 2));
  EXPECT_EQ(evaluated, 2);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].domain, "VERIFY");
  EXPECT_EQ(lines[0].severity, 1u);
  EXPECT_EQ(lines[0].text, "brlog_test:" + std::to_string(__LINE__ - 7) +
                               " VERIFY(++evaluated == 5) failed!\n");
}

TEST_F(BrLog, HexDumpLayout) {
  LogCapture cap;
  const unsigned char four[] = {0x41, 0x42, 0x25, 0x0A};
  brlog_hexdump("HEX", BRLOG_SEVERITY_INFO, four, 4, 0x100);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Each byte takes three columns and a row has room for 16, so four bytes leave 12 * 3 = 36
  // spaces. The percent sign and the newline appear as dots.
  EXPECT_EQ(lines[0].text, "00000100: 41 42 25 0a " + std::string(36, ' ') + "  AB..\n");

  cap.clear();
  unsigned char seventeen[17];
  for (int i = 0; i < 17; ++i) seventeen[i] = (unsigned char)('a' + i);
  brlog_hexdump("HEX", BRLOG_SEVERITY_INFO, seventeen, 16, 0);
  EXPECT_EQ(cap.lines().size(), 1u);
  cap.clear();
  // The second row starts at 0xfffffff8 + 16, which wraps in 32 bits to 8. It holds only the 17th
  // byte, 'a' + 16 = 'q'.
  brlog_hexdump("HEX", BRLOG_SEVERITY_INFO, seventeen, 17, 0xfffffff8u);
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "00000008: 71 " + std::string(45, ' ') + "  q\n");

  cap.clear();
  brlog_hexdump("HEX", BRLOG_SEVERITY_INFO, seventeen, 0, 0);
  brlog_hexdump("HEX", BRLOG_SEVERITY_INFO, seventeen, -3, 0);
  brlog_hexdump("HEX", 9, seventeen, 4, 0);
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(BrLog, HexDumpOfFormatDirectivesIsInert) {
  LogCapture cap;
  const char data[] = "%n%s%s%n%x%p%%%n";
  // Subtracting one drops the terminating zero; the 16 characters left fill exactly one row.
  brlog_hexdump("HEX", BRLOG_SEVERITY_INFO, data, (int)sizeof(data) - 1, 0);
  for (const LogLine& l : cap.lines()) EXPECT_EQ(l.text.find('%'), std::string::npos) << l.text;
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST_F(BrLog, AssertLogsThenTraps) {
  // volatile keeps the comparison from being settled at compile time. The lambda is why the log
  // names operator() as the function. The next statement must stay directly below, since it
  // derives this line's number.
  auto fire = [] { volatile int x = 1; BRASSERT(x == 2); };
  const int line = __LINE__ - 1;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // A lambda without captures can serve as a plain function pointer, so the descriptor reaches
    // it through a static variable.
    static int fd;
    fd = fds[1];
    brlog__addSink(
        [](void*, const char* domain, brlog_severity_e, const char* fmt, va_list args) {
          char buf[512];
          int n = snprintf(buf, sizeof(buf), "[%s] ", domain);
          n += vsnprintf(buf + n, sizeof(buf) - n, fmt, args);
          // write() has no user-space buffer, so the text is already in the pipe when the signal
          // ends the child.
          if (write(fd, buf, n) < 0) _exit(3);
        },
        nullptr);
    fire();
    _exit(0);  // never reached
  }
  // While the parent holds a write end open, the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  const std::string where = "operator():" + std::to_string(line);
  EXPECT_EQ(out, "[ASSERT] x == 2\n[BRABRT] " + where + "   .ABORTING.\n[BRABRT] " + where +
                     "  ..ABORTING..\n[BRABRT] " + where + " ...ABORTING...\n");
}

// Matching ignores case and finds the word inside a longer name, as in X-QXValToken. Shortened
// forms such as tok and pass do not count, and null or empty names give 0.
TEST(BrLogSecrets, NamesThatMarkSecrets) {
  struct Case {
    const char* name;
    int secret;
  } cases[] = {
      {"valtoken", 1},  {"X-QXValToken", 1}, {"newPASSWORD", 1}, {"apisecret", 1}, {"tok", 0},
      {"email", 0},     {"pass", 0},         {"", 0},            {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(brlog__isSecretName(c.name), c.secret) << (c.name ? c.name : "NULL");
}
