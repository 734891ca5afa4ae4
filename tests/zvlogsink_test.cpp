/*
 * Exercises the log sink through its public calls and then reads back what reached the file, the
 * memory ring, standard error or a child's standard output. The fixture gives each test its own
 * folder, a UTC zone and a balanced count of init and destroy calls. Rotation and time stamps are
 * driven by moving g_zvlogsink__lastrotation back or by installing test_clock, so no test waits
 * for real hours to pass. Checks that depend on file ownership or on the user's log folder run in
 * a child through run_as_user, which reports the failing step as its exit code. Tests that
 * redirect standard error put it back before they judge the captured text.
 */
#include "zvlogsink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brthread.h"
#include "runasuser.h"
#include "testsupport.h"
#include "zvmemstream.h"

namespace {

// A newline at the very end adds no empty line, and a last line without a newline still counts, so
// the size is the number of lines written.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

// The sink is state of the whole process, so whatever a test changes in it has to be undone before
// the next one. initialized_ records how many inits are still open; a test that calls
// zvlogsink__destroy() itself must lower it by one.
class ZvLogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // With an empty folder name path_ would become "/test.log", outside the scratch folder.
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/test.log";
    EXPECT_EQ(brthread__setname("MAIN"), BRERR_NONE);
  }
  void TearDown() override {
    // Inits are counted by the sink, so it takes one destroy for each to remove it.
    for (; initialized_ > 0; initialized_--) EXPECT_EQ(zvlogsink__destroy(), BRERR_NONE);
    brlog_setverbosity(8);
    zvlogsink__setClock(nullptr);
  }
  // An empty name means path_. The count goes up even when the expectation fails, since EXPECT
  // does not leave the function.
  void init(unsigned flags, int maxrot = 1, const std::string& name = "") {
    EXPECT_EQ(zvlogsink__initEx("test", name.empty() ? path_.c_str() : name.c_str(), nullptr, flags, nullptr,
                                maxrot),
              BRERR_NONE);
    initialized_++;
  }
  // Members are initialized in the order they are declared, so scratch_ has to stand before dir_,
  // which reads its path.
  ScratchFolder scratch_{"zvlogsink-"};
  const std::string dir_ = scratch_.path();
  std::string path_;
  int initialized_ = 0;
};

// A clock the tests set (zvlogsink__setClock(test_clock)).
brtime_t g_test_now = 0;
// The value is in milliseconds; stampAgo() and local_day_and_time() divide it by 1000 to get
// seconds.
brtime_t test_clock() { return g_test_now; }

}  // namespace

TEST_F(ZvLogSink, FileLineFormat) {
  init(0);
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "Started\n");
  __brlog("LONGDOMAIN", BRLOG_SEVERITY_DEBUG, "cut %d\n", 6);  // verbosity 8: filtered
  brlog_setverbosity(16);
  __brlog("LONGDOMAIN", BRLOG_SEVERITY_DEBUG, "cut %d\n", 6);
  __brlog("ABC", BRLOG_SEVERITY_ERROR, "padded\n");
  const brtime_t now = brthread__getnowtime();
  const auto lines = split_lines(read_whole_file(path_));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\[(\d{8})-(\d{6})\.(\d{3})\])");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, stamp)) << lines[0];
  char expect_day[16];
  const time_t secs = now / 1000;
  struct tm tm;
  gmtime_r(&secs, &tm);
  strftime(expect_day, sizeof(expect_day), "%Y%m%d", &tm);
  EXPECT_EQ(m[1].str(), expect_day);
  // The stamp "[YYYYMMDD-HHMMSS.mmm]" is 21 characters long, so substr(21) leaves the fixed part.
  // Thread name and domain take six columns each: "ABC" is padded with blanks and "LONGDOMAIN" is
  // cut to "LONGDO".
  EXPECT_EQ(lines[0].substr(21), "[MAIN  ][MAIN  ][08] Started");
  EXPECT_EQ(lines[1].substr(21), "[MAIN  ][LONGDO][10] cut 6");
  EXPECT_EQ(lines[2].substr(21), "[MAIN  ][ABC   ][01] padded");
}

TEST_F(ZvLogSink, LogFolderAndFileModesIgnoreUmask) {
  // The user's Logs folder is the XDG state folder; root's is /var/log, so a
  // root test run checks as an ordinary user in a child.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::string dir = dir_;
  EXPECT_EQ(run_as_user([&dir] {
              setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
              // With an empty umask nothing is masked off, so the 0700 and 0600 checked below must
              // come from the sink itself.
              umask(0);
              if (zvlogsink__init("test", "kestrunefs.log", nullptr, 0) != BRERR_NONE) return 30;
              const std::string folder = dir + "/state/Kestrune";
              const char* name = zvlogsink__getLogFileName();
              // A bare file name is placed in the program's log folder. The null check comes first
              // because the comparison would read through the pointer.
              if (name == nullptr || folder + "/kestrunefs.log" != name) return 11;
              struct stat st;
              if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) return 12;
              if (stat(name, &st) != 0 || (st.st_mode & 07777) != 0600) return 13;
              return 0;
            }),
            0);
}

TEST_F(ZvLogSink, RefusesToOpenThroughALink) {
  const std::string target = dir_ + "/elsewhere";
  { std::ofstream(target) << "keep\n"; }
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  // init() expects success here too: a refused file does not make the init fail, and the null file
  // name below is the sign that no file is open.
  init(0);
  EXPECT_EQ(zvlogsink__getLogFileName(), nullptr);
  __brlog("MAIN", BRLOG_SEVERITY_ERROR, "must not reach the target\n");
  EXPECT_EQ(read_whole_file(target), "keep\n");
}

TEST_F(ZvLogSink, RotationNamesCycle) {
  init(0, 3);
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "first\n");
  for (int round = 1; round <= 4; ++round) {
    // Pretend the last rotation lies 12 hours and 1 ms back.
    g_zvlogsink__lastrotation = brthread__getticks() - 43200001;
    // The rotation happens inside this call, before its own line is written. That is why the old
    // file ends with the "ROTATING" marker and the new one holds "ROTATED" followed by this line.
    __brlog("MAIN", BRLOG_SEVERITY_INFO, "round %d\n", round);
    // Rounds 1, 2, 3 and 4 give the suffixes 1, 2, 3 and 1.
    const int n = (round - 1) % 3 + 1;
    const std::string rotated = path_ + ".toupload." + std::to_string(n);
    const auto old_lines = split_lines(read_whole_file(rotated));
    ASSERT_FALSE(old_lines.empty()) << rotated;
    EXPECT_NE(old_lines.back().find("[MAIN  ][LOGROT][08] -------- ROTATING LOG FILE --------"),
              std::string::npos);
    const auto new_lines = split_lines(read_whole_file(path_));
    ASSERT_EQ(new_lines.size(), 2u);
    EXPECT_NE(new_lines[0].find("][LOGROT][08] -------- LOG FILE ROTATED --------"),
              std::string::npos);
    EXPECT_NE(new_lines[1].find("round " + std::to_string(round)), std::string::npos);
  }
  // Round 4 reused .1: it now holds round 3's file, not round 0's "first".
  EXPECT_EQ(read_whole_file(path_ + ".toupload.1").find("first"), std::string::npos);
  EXPECT_NE(read_whole_file(path_ + ".toupload.1").find("round 3"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((path_ + ".toupload.4").c_str(), &st), 0);
}

TEST_F(ZvLogSink, SingleRotationNameIsReplaced) {
  init(0, 1);
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "one\n");
  g_zvlogsink__lastrotation = brthread__getticks() - 43200001;
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "two\n");
  g_zvlogsink__lastrotation = brthread__getticks() - 43200001;
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "three\n");
  // With a single rotation name there is no number suffix. The first rotation put "one" here and
  // the second replaced it with the file holding "two", so "three" is in the live file.
  const std::string rotated = read_whole_file(path_ + ".toupload");
  EXPECT_NE(rotated.find("two"), std::string::npos);
  EXPECT_EQ(rotated.find("one"), std::string::npos);
  // Not yet due: no rotation.
  g_zvlogsink__lastrotation = brthread__getticks() - 43200000 + 1000;
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "four\n");
  EXPECT_NE(read_whole_file(path_).find("four"), std::string::npos);
  EXPECT_NE(read_whole_file(path_).find("three"), std::string::npos);
}

// "[YYYYMMDD-HHMMSS.mmm]" of the test clock secondsAgo back (the tests run
// in UTC).
std::string stampAgo(int secondsAgo) {
  // A negative argument gives a time ahead of the clock. With the clock at 1781000000000, 13 *
  // 3600 gives "[20260608-211320.000]", 13 hours before 10:13:20 on 9 June.
  const time_t t = (time_t)(g_test_now / 1000) - secondsAgo;
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), "[%Y%m%d-%H%M%S.000]", &tm);
  return text;
}

// A program that never runs 12 hours at a time (a drive mounted each
// morning, an application started each day) still rotates the file it
// finds: the period counts from the file's first line, not from the start
// of the run.
TEST_F(ZvLogSink, AFileFoundOlderThanThePeriodIsRotatedByTheNextRun) {
  g_test_now = 1781000000000;  // June 2026
  zvlogsink__setClock(test_clock);
  const struct {
    std::string first;  // the first line of the file found
    bool rotated;
  } cases[] = {
      {stampAgo(13 * 3600) + "[MAIN  ][MAIN  ][08] an earlier run\n", true},
      {stampAgo(11 * 3600) + "[MAIN  ][MAIN  ][08] an earlier run\n", false},
      {stampAgo(-3600) + "[MAIN  ][MAIN  ][08] a clock set back since\n", false},
      {"not a stamp, an earlier run\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Removes what an earlier case rotated, which would otherwise look like a rotation in this
    // one.
    unlink((path_ + ".toupload").c_str());
    { std::ofstream(path_, std::ios::trunc) << c.first; }
    init(0, 1);
    __brlog("MAIN", BRLOG_SEVERITY_INFO, "this run\n");
    const std::string now = read_whole_file(path_), old = read_whole_file(path_ + ".toupload");
    if (c.rotated) {
      EXPECT_NE(old.find("an earlier run"), std::string::npos) << old;
      EXPECT_EQ(now.find("an earlier run"), std::string::npos) << now;
    } else {
      EXPECT_EQ(old, "");
      // Position 0 means the sink appended to the file it found. For the empty file the search
      // text is empty and matches at 0 as well.
      EXPECT_EQ(now.find(c.first), 0u) << now;
    }
    EXPECT_NE(now.find("this run"), std::string::npos) << now;
    // The sink has to be gone before the next case, because a nested init would only be counted
    // and would not look at the new file.
    EXPECT_EQ(zvlogsink__destroy(), BRERR_NONE);
    initialized_--;
  }
}

// Programs that write one file (the drives of several services) come due
// together: the one that rotates second finds the name holding the first
// one's new file and leaves both files as they are.
TEST_F(ZvLogSink, AFileAnotherProgramRotatedIsNotRotatedAgain) {
  init(0, 1);
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "before\n");
  // The other program's rotation, then this one's comes due.
  ASSERT_EQ(rename(path_.c_str(), (path_ + ".toupload").c_str()), 0);
  { std::ofstream(path_) << "[OTHER ][MAIN  ][08] the other program\n"; }
  g_zvlogsink__lastrotation = brthread__getticks() - 43200001;
  // A descriptor opened before the rename still refers to the renamed file. For this line to land
  // under path_, the sink has to work with the file that now carries the name.
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "this run\n");
  const std::string now = read_whole_file(path_), old = read_whole_file(path_ + ".toupload");
  EXPECT_NE(old.find("before"), std::string::npos) << old;
  EXPECT_NE(now.find("the other program"), std::string::npos) << now;
  EXPECT_NE(now.find("this run"), std::string::npos) << now;
}

// A rotation that cannot rename the file (here the rotated name is a
// folder) keeps every line in the file and says so there.
TEST_F(ZvLogSink, ARotationThatCannotRenameSaysWhyAndKeepsTheLines) {
  init(0, 1);
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "before\n");
  const std::string blocker = path_ + ".toupload";
  // A file cannot be renamed onto a folder, so the rename fails with EISDIR, whose text the log
  // line below quotes.
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  { std::ofstream(blocker + "/inside") << "x"; }
  g_zvlogsink__lastrotation = brthread__getticks() - 43200001;
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "after\n");
  const auto lines = split_lines(read_whole_file(path_));
  // The four lines are "before", the marker written ahead of the attempt, the reason it failed,
  // and "after".
  ASSERT_EQ(lines.size(), 4u) << read_whole_file(path_);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
  EXPECT_NE(lines[1].find("-------- ROTATING LOG FILE --------"), std::string::npos);
  EXPECT_NE(lines[2].find("][LOGROT][08] -------- LOG FILE NOT ROTATED: Is a directory --------"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("after"), std::string::npos);
  // The folder must be empty before rmdir() can remove it.
  unlink((blocker + "/inside").c_str());
  rmdir(blocker.c_str());
}

TEST_F(ZvLogSink, RingDumpEndsWithNewestCompleteLine) {
  init(ZVLOGSINK_FLAG_MEMLOG | ZVLOGSINK_FLAG_NOFILE);
  std::string dump;
  // The callback has no captures, so it converts to a plain function pointer, and the target
  // string travels through ctx. It returns the length to say that it took the whole piece.
  auto collect = [](void* ctx, const void* buf, unsigned len) -> brerror_t {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), len);
    return (brerror_t)len;
  };
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "only line\n");
  ASSERT_EQ(zvlogsink__dumpMemoryLogTo(collect, &dump), 0);
  EXPECT_EQ(split_lines(dump).size(), 1u);
  EXPECT_NE(dump.find("][MAIN  ][MAIN  ][08] only line\n"), std::string::npos);

  // Lines of varying length, numbered, past three wraps of the ring.
  int logged = 0;
  for (; logged < 3000; ++logged) {
    // Each line is 55 bytes plus 0 to 96 times "x", about 103 on average. 3000 of them come to
    // roughly 309000 bytes, more than four times the 65536 the ring may give back.
    __brlog("MAIN", BRLOG_SEVERITY_INFO, "line %06d %s\n", logged, std::string(logged % 97, 'x').c_str());
  }
  dump.clear();
  ASSERT_EQ(zvlogsink__dumpMemoryLogTo(collect, &dump), 0);
  const auto lines = split_lines(dump);
  ASSERT_GT(lines.size(), 100u);
  EXPECT_LE(dump.size(), 65536u);
  EXPECT_EQ(dump.back(), '\n');
  EXPECT_NE(lines.back().find("line 002999 "), std::string::npos) << lines.back();
  // After a possible partial first line, the numbers run on without gaps and
  // no line appears twice (the cut copy at the end is skipped).
  const std::regex num(R"(\[MAIN  \]\[MAIN  \]\[08\] line (\d{6}) (x*)$)");
  int prev = -1;
  // Starts at the second line, since the oldest one may have lost its beginning when the ring
  // wrapped.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, num)) << lines[i];
    const int n = std::stoi(m[1].str());
    EXPECT_EQ(m[2].str().size(), (size_t)(n % 97));
    if (prev >= 0) {
      EXPECT_EQ(n, prev + 1);
    }
    prev = n;
  }
}

TEST_F(ZvLogSink, RingDumpIntoAStream) {
  init(ZVLOGSINK_FLAG_MEMLOG | ZVLOGSINK_FLAG_NOFILE);
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "first\n");
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "second\n");
  IZVMemStream* mem = nullptr;
  ASSERT_EQ(ZVMemStream__new(&mem, nullptr, 0,
                             ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW),
            0);
  ASSERT_EQ(zvlogsink__dumpMemoryLog(mem), 0);
  void* data = nullptr;
  brsize_t len = 0;
  ASSERT_EQ(mem->getBuffer(&data, &len), 0);
  // The bytes are copied into a string before the stream is released, because the buffer belongs
  // to the stream.
  const auto lines = split_lines(std::string(static_cast<char*>(data), len));
  mem->dnref();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("][MAIN  ][MAIN  ][08] first"), std::string::npos);
  EXPECT_NE(lines[1].find("][MAIN  ][MAIN  ][08] second"), std::string::npos);
}

TEST_F(ZvLogSink, HeldLockSendsLinesToStandardError) {
  init(0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Flushed before and after the swap, so that text buffered earlier does not land in the pipe and
  // captured text does not land on the real standard error.
  fflush(stderr);
  const int saved = dup(2);
  dup2(fds[1], 2);
  ASSERT_EQ(zvlogsink__lock(), 1);
  std::thread writer([] { __brlog("BLOCK", BRLOG_SEVERITY_INFO, "while locked %d\n", 42); });
  // Joined while the lock is still held: the writer has to give up on the lock and write
  // elsewhere, or this join would never return.
  writer.join();
  zvlogsink__unlock();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Once descriptor 2 is restored this is the last write end. With it closed, read() returns 0
  // instead of blocking if nothing was written.
  close(fds[1]);
  char buf[512] = {0};
  const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  // The line on standard error has a shorter stamp than the file, with the time but no date.
  EXPECT_TRUE(std::regex_match(
      std::string(buf), std::regex(R"(\[\d{6}\.\d{3}\]\[.{6}\]\[BLOCK \]\[08\] while locked 42\n)")))
      << buf;
  EXPECT_EQ(read_whole_file(path_).find("while locked"), std::string::npos);
}

// Writers that meet on the lock wait for it: every line lands whole in the
// file, and under ThreadSanitizer the waits are acquisitions it can see (a
// lock it cannot model reports the file and ring writes as races).
TEST_F(ZvLogSink, ContendedWritersKeepEveryLineWhole) {
  init(0);
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; i++) __brlog("RACE", BRLOG_SEVERITY_INFO, "writer %d line %d\n", t, i);
    });
  for (std::thread& w : writers) w.join();
  std::vector<int> next(kThreads, 0);
  const std::regex line(R"(^\[\d{8}-\d{6}\.\d{3}\]\[.{6}\]\[RACE  \]\[08\] writer (\d) line (\d+)$)");
  for (const std::string& l : split_lines(read_whole_file(path_))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1].str());
    ASSERT_LT(t, kThreads);
    // Lines of different writers may mix, but those of one writer must come in order. next[t] is
    // the number expected from writer t, so a lost, doubled or swapped line fails here.
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << l;
  }
  // Catches lines missing at the end, which the loop above cannot notice; each counter must have
  // reached 300.
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kLines) << "writer " << t;
}

TEST_F(ZvLogSink, NestedInitCountsAndDestroyRemovesTheSink) {
  init(0);
  init(0);  // nested: counted, same file
  // Takes the count from two to one, so the sink stays in place and the next line still reaches
  // the file. The second destroy removes it.
  EXPECT_EQ(zvlogsink__destroy(), BRERR_NONE);
  initialized_--;
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "still logged\n");
  EXPECT_EQ(zvlogsink__destroy(), BRERR_NONE);
  initialized_--;
  __brlog("MAIN", BRLOG_SEVERITY_INFO, "goes nowhere\n");
  const std::string text = read_whole_file(path_);
  EXPECT_NE(text.find("still logged"), std::string::npos);
  EXPECT_EQ(text.find("goes nowhere"), std::string::npos);
}

TEST_F(ZvLogSink, ForkedChildLinesUseWriteOnly) {
  init(0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's line goes to descriptor 1 as well as to the log file; the pipe catches the first
    // copy and the file is read below.
    dup2(fds[1], 1);
    __zvlogsink__log__inchildpid("XCODE", 8, "child %s\n", "says hi");
    // _exit() skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written a second time.
    _exit(0);
  }
  // The parent's own write end must be closed, or read() could wait forever if the child wrote
  // nothing.
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  char buf[512] = {0};
  const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(std::string(buf),
                               std::regex(R"(\[\d{6}\.\d{3}\]\[FORKPI\]\[XCODE \]\[08\] child says hi\n)")))
      << buf;
  const auto lines = split_lines(read_whole_file(path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(21), "[FORKPI][XCODE ][08] child says hi");
  // The child computes local time without libc's zone lock: same day stamp.
  char expect_day[16];
  const time_t secs = time(nullptr);
  struct tm tm;
  localtime_r(&secs, &tm);
  strftime(expect_day, sizeof(expect_day), "%Y%m%d", &tm);
  EXPECT_EQ(lines[0].substr(1, 8), expect_day);
}

TEST_F(ZvLogSink, OldLogOverOneMebibyteAnnouncesItsUpload) {
  const struct {
    size_t size;
    bool announced;
  } cases[] = {{1048576, false}, {1048577, true}};
  // Exactly 1048576 bytes is still quiet and one byte more is announced. The file is made of size
  // - 1 times "x" and a newline, so it has precisely the wanted size.
  for (const auto& c : cases) {
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(c.size - 1, 'x') << '\n'; }
    init(0);
    const std::string text = read_whole_file(path_);
    // The search begins at the old size, so only text appended by this init can match.
    EXPECT_EQ(text.find("][ZVSRVC][08] Uploading Old Log in zvlogsink__init...\n", c.size) !=
                  std::string::npos,
              c.announced)
        << c.size;
    EXPECT_EQ(zvlogsink__destroy(), BRERR_NONE);
    initialized_--;
  }
}

TEST_F(ZvLogSink, RefusesALogFileOfAnotherUser) {
  // Created by root in a folder everyone may write: the ordinary user must
  // not log into it even though the mode would let it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  { std::ofstream(path_) << "keep\n"; }
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  const std::string path = path_;
  EXPECT_EQ(run_as_user([&path] {
              if (zvlogsink__init("test", path.c_str(), nullptr, 0) != BRERR_NONE) return 30;
              // Noted before the destroy below, while the sink is still set up.
              const bool refused = zvlogsink__getLogFileName() == nullptr;
              __brlog("MAIN", BRLOG_SEVERITY_ERROR, "must not land in a file of another user\n");
              if (zvlogsink__destroy() != BRERR_NONE) return 31;
              return refused ? 0 : 11;
            }),
            0);
  EXPECT_EQ(read_whole_file(path_), "keep\n");
}

TEST_F(ZvLogSink, ExistingWideLogFolderIsTightened) {
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::string dir = dir_;
  EXPECT_EQ(run_as_user([&dir] {
              setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
              const std::string folder = dir + "/state/Kestrune";
              // mkdir() lets the umask remove mode bits, so chmod() follows to make sure the
              // folder really starts out at 0777.
              if (mkdir((dir + "/state").c_str(), 0755) != 0 || mkdir(folder.c_str(), 0777) != 0 ||
                  chmod(folder.c_str(), 0777) != 0)
                return 10;
              if (zvlogsink__init("test", "kestrune.log", nullptr, 0) != BRERR_NONE) return 30;
              struct stat st;
              if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) return 12;
              // Just the program's own folder is tightened; the state folder above it keeps its
              // 0755.
              if (stat((dir + "/state").c_str(), &st) != 0 || (st.st_mode & 07777) != 0755) return 13;
              return 0;
            }),
            0);
}

namespace {


// Runs one child-side line in a forked child and returns the file's last line.
std::string child_line(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The copy for standard output is thrown away here, because these callers compare what is in
    // the file.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    __zvlogsink__log__inchildpid("XCODE", 8, "child\n");
    _exit(0);
  }
  int status = 0;
  // Waiting for the child to end makes sure its line is in the file before the file is read.
  waitpid(pid, &status, 0);
  const auto lines = split_lines(read_whole_file(path));
  return lines.empty() ? "" : lines.back();
}

std::string local_day_and_time(brtime_t ms) {
  const time_t secs = ms / 1000;
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "[%Y%m%d-%H%M%S", &tm);
  // Adding 1000 and dropping the first digit pads the milliseconds to three places: 7 becomes
  // "1007" and then "007".
  return std::string(buf) + "." + std::to_string(1000 + ms % 1000).substr(1) + "]";
}

}  // namespace

TEST_F(ZvLogSink, ForkedChildKeepsLocalTimeAcrossDaylightSavingChanges) {
  // Zones, and UTC instants at which their offset changes (whole, half hour).
  const struct {
    const char* tz;
    int64_t change;
  } cases[] = {
      {"Europe/Berlin", 1774746000},        {"Europe/Berlin", 1792890000},
      {"America/St_Johns", 1772947800},     {"America/St_Johns", 1793507400},
      {"Australia/Lord_Howe", 1775314800},  {"Australia/Lord_Howe", 1791041400},
  };
  zvlogsink__setClock(test_clock);
  for (const auto& c : cases) {
    // Replaces the UTC zone of SetUp(), which sets it again for the next test.
    setenv("TZ", c.tz, 1);
    tzset();
    // The sink is set up half an hour before the change, so the parent has logged nothing under
    // the new offset when the children below run.
    g_test_now = (c.change - 1800) * 1000 + 123;
    init(0);
    EXPECT_EQ(child_line(path_).substr(0, 21), local_day_and_time(g_test_now)) << c.tz;
    // A child after the change, with no parent line since.
    for (const int64_t delta : {-1, 0, 1, 1799, 1800, 7300}) {
      // For the first Berlin entry delta -1 is 01:59:59.007 and delta 0 is 03:00:00.007 local
      // time, so an offset kept from before the change would be an hour off. 1799 and 1800 test
      // either side of half an hour, the size of the Lord Howe shift.
      g_test_now = (c.change + delta) * 1000 + 7;
      EXPECT_EQ(child_line(path_).substr(0, 21), local_day_and_time(g_test_now))
          << c.tz << " " << delta;
    }
    // A parent line hours later refreshes what the child uses.
    g_test_now = (c.change + 5 * 3600) * 1000;
    __brlog("MAIN", BRLOG_SEVERITY_INFO, "parent\n");
    EXPECT_EQ(split_lines(read_whole_file(path_)).back().substr(0, 21), local_day_and_time(g_test_now));
    EXPECT_EQ(child_line(path_).substr(0, 21), local_day_and_time(g_test_now)) << c.tz;
    // Ends this zone's sink, so the next entry begins with a full init and not a nested one.
    EXPECT_EQ(zvlogsink__destroy(), BRERR_NONE);
    initialized_--;
  }
  zvlogsink__setClock(nullptr);
}

// A link planted in place of the program's log folder: no line goes
// through it, none lands beside the program either, and standard error says
// why there is no log.
TEST_F(ZvLogSink, ALinkInPlaceOfTheLogFolderIsRefusedAndSaid) {
  const std::string logs = dir_ + "/logs", elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // The base folder is a real one; the link is its "Kestrune" entry, the name under which the sink
  // keeps its logs.
  ASSERT_EQ(symlink(elsewhere.c_str(), (logs + "/Kestrune").c_str()), 0);
  setenv("KESTRUNE_LOGS_DIR", logs.c_str(), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A bare file name would resolve against the working directory. Moving into the scratch folder
  // makes such a stray file visible to the last check.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stderr);
  const int saved = dup(2);
  dup2(fds[1], 2);
  init(0, 1, "kestrunemonitor.log");
  __brlog("MAIN", BRLOG_SEVERITY_ERROR, "must not reach the target\n");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[1024] = {0};
  const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  // Working directory and environment belong to the whole process, so they are put back before the
  // ASSERT below, which could leave the test early.
  EXPECT_EQ(chdir(cwd), 0);
  unsetenv("KESTRUNE_LOGS_DIR");
  EXPECT_EQ(zvlogsink__getLogFileName(), nullptr);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("Refusing log folder '" + logs + "/Kestrune/'"), std::string::npos) << buf;
  // access() returns -1 when the file does not exist: neither the link's target nor the working
  // directory received a log.
  EXPECT_EQ(access((elsewhere + "/kestrunemonitor.log").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir_ + "/kestrunemonitor.log").c_str(), F_OK), -1);
}
