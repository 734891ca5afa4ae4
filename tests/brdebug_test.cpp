/*
 * Drives the per-thread frame tracker through enter and exit calls under several report styles,
 * checking its depth and top fields as well as the STACK lines it logs. Time comes from a fake
 * clock that moves only when a test adds to it, so frame durations are exact. Style and tick
 * source are set through global calls, so the fixture resets them, and tests that record frames
 * exit them again to leave the thread's state balanced.
 */
#include "brdebug.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"

namespace {

struct Clock {
  int64_t now = 5000;
  static int64_t tick(void* ctx) { return static_cast<Clock*>(ctx)->now; }
};

class BrDebug : public ::testing::Test {
 protected:
  void SetUp() override { brdebug__setTickSource(Clock::tick, &clock_); }
  // The tick source holds a pointer to clock_, so it has to be cleared before the fixture is
  // destroyed.
  void TearDown() override {
    brdebug__setReportStyle(0, 32);
    brdebug__setTickSource(nullptr, nullptr);
  }
  std::vector<LogLine> stack_lines() {
    std::vector<LogLine> out;
    for (const LogLine& l : cap_.lines())
      if (l.domain == "STACK") out.push_back(l);
    return out;
  }
  Verbosity verbose_{40};
  Clock clock_;
  LogCapture cap_;
};

TEST_F(BrDebug, StyleZeroRecordsNothing) {
  brdebug__setReportStyle(0, 8);
  brdebug__threadstate_s* st = brdebug__getThreadState();
  int depth = st->depth;
  brdebug__stackenterargs("f.cpp", 1, "f", 1, 2);
  EXPECT_EQ(st->depth, depth);
  brdebug__stackexit("f.cpp", 2, "g");  // not even the mismatch is noticed
  EXPECT_TRUE(stack_lines().empty());
}

// The threshold is exclusive: 400 ticks pass silently, 401 are reported. The warning severity does
// not follow the 8 given to the style call.
TEST_F(BrDebug, SlowStyleLogsOnlySlowFramesAsWarnings) {
  brdebug__setReportStyle(0x110, 8);
  brdebug__stackenterargs("f.cpp", 1, "quick");
  clock_.now += 400;
  brdebug__stackexit("f.cpp", 2, "quick");
  brdebug__stackenterargs("f.cpp", 3, "slow");
  clock_.now += 401;
  brdebug__stackexit("f.cpp", 4, "slow");
  std::vector<LogLine> lines = stack_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, (unsigned)BRLOG_SEVERITY_WARNING);
  EXPECT_EQ(lines[0].text, "  --- [SLOW FRAME] [401] slow\n");
}

TEST_F(BrDebug, LogAllIndentsByDepthUpToThirtyOneLevels) {
  brdebug__setReportStyle(0x101, 20);
  brdebug__threadstate_s* st = brdebug__getThreadState();
  ASSERT_EQ(st->depth, 0);
  std::vector<std::string> names;
  // The vector is filled before the first enter, because growing it later could invalidate c_str()
  // pointers already handed over.
  for (int i = 1; i <= 40; ++i) names.push_back("fn" + std::to_string(i));
  for (const std::string& n : names) brdebug__stackenterargs("f.cpp", 1, n.c_str());
  EXPECT_EQ(st->depth, 40);
  // A single step before the first exit makes all 40 frames measure 7.
  clock_.now += 7;
  for (int i = 39; i >= 0; --i) brdebug__stackexit("f.cpp", 2, names[i].c_str());
  EXPECT_EQ(st->depth, 0);
  EXPECT_EQ(st->top, nullptr);
  std::vector<LogLine> lines = stack_lines();
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines[0].severity, 20u);
  EXPECT_EQ(lines[0].text.rfind("  +++ [0x", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("] fn1\n"), std::string::npos);
  // Indentation is two spaces per level, capped at 31 levels: depth 40 would need 80 spaces but
  // gets 62.
  EXPECT_EQ(lines[39].text.rfind(std::string(62, ' ') + "+++ [0x", 0), 0u) << lines[39].text;
  EXPECT_EQ(lines[40].text, std::string(62, ' ') + "--- [7] fn40\n");
  EXPECT_EQ(lines[40].severity, 20u);
  EXPECT_EQ(lines[79].text, "  --- [7] fn1\n");
}

TEST_F(BrDebug, StackUseIsMeasuredAgainstTheThreadsStack) {
  brdebug__setReportStyle(0x101, 20);
  std::thread t([] {
    brdebug__stackenterargs("f.cpp", 1, "inthread");
    brdebug__stackexit("f.cpp", 1, "inthread");
  });
  t.join();
  std::vector<LogLine> lines = stack_lines();
  ASSERT_EQ(lines.size(), 2u);
  unsigned used = 0, size = 0;
  // A result of 2 means both hex numbers were read; it does not prove that the text after them
  // matched.
  ASSERT_EQ(sscanf(lines[0].text.c_str(), "  +++ [0x%x/0x%x] inthread", &used, &size), 2) << lines[0].text;
  EXPECT_GT(size, 0u);
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, size);
}

TEST_F(BrDebug, UnmatchedExits) {
  brdebug__setReportStyle(0x100, 20);
  brdebug__threadstate_s* st = brdebug__getThreadState();
  brdebug__stackexit("f.cpp", 1, "lonely");
  EXPECT_EQ(st->depth, 0);
  brdebug__stackenterargs("f.cpp", 1, "f");
  // A mismatched exit still pops the current frame, so f is gone and depth is back to 0.
  brdebug__stackexit("f.cpp", 2, "g");
  EXPECT_EQ(st->depth, 0);
  EXPECT_EQ(st->top, nullptr);
  std::vector<LogLine> lines = stack_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "No Current Frame when exiting: lonely\n");
  EXPECT_EQ(lines[0].severity, (unsigned)BRLOG_SEVERITY_ERROR);
  EXPECT_EQ(lines[1].text, "Current Frame: f but exiting: g \n");
  EXPECT_EQ(lines[1].severity, (unsigned)BRLOG_SEVERITY_WARNING);
  // The same text at another address is the same function.
  std::string copy = "f";
  brdebug__stackenterargs("f.cpp", 1, "f");
  brdebug__stackexit("f.cpp", 2, copy.c_str());
  // Style 0x100 logs no matched frames, so the count stays at the two complaints above.
  EXPECT_EQ(stack_lines().size(), 2u);
}

}  // namespace
