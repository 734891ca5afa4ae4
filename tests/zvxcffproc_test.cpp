// The ffmpeg process layer against fake ffmpeg programs (small /bin/sh
// scripts): exit codes, signals, the quiet-wait answers, the child's input,
// environment, priority and descriptors, kills under the lock.
#include "zvxcffproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakeprog.h"
#include "logcapture.h"
#include "zvmemstream.h"

namespace {

// Everything the error output yields until its end; quiet answers are
// counted, not treated as the end.
std::string drain(IZVStream* s, int* quiet = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    brssize_t n = s->read(buf, sizeof buf);
    if (n == BRERR_TIMEDOUT || n == BRERR_TRYAGAIN) {
      if (quiet != nullptr && n == BRERR_TIMEDOUT) ++*quiet;
      continue;
    }
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

class Proc : public ::testing::Test {
 protected:
  // Starts the script; the error output is kept in err_.
  brerror_t start(const std::string& body, IZVStream* source = nullptr) {
    prog_ = dir_.script("ffmpeg", body);
    const char* argv[] = {prog_.c_str(), "-i", "in put.mov", nullptr};
    return proc_.forkFFMPEG(argv, source, &err_);
  }
  void TearDown() override {
    if (err_ != nullptr) {
      EXPECT_EQ(err_->close(), BRERR_NONE);
      err_->dnref();
    }
  }
  FakeFolder dir_;
  std::string prog_;
  ZVXCodeFFMPEGPosixProc proc_;
  IZVStream* err_ = nullptr;
};

TEST_F(Proc, AChildThatExitsAtOnceIsReapedOnTheFirstRound) {
  ASSERT_EQ(start("exit 3"), 0);
  EXPECT_EQ(drain(err_), "");
  int status = -1;
  const int64_t t0 = brthread__getticks();
  EXPECT_EQ(proc_.waitFFMPEG(10000, &status), 0);
  EXPECT_EQ(status, 3);
  EXPECT_LT(brthread__getticks() - t0, 5000);
  EXPECT_EQ(proc_.pid(), -1);
}

TEST_F(Proc, ArgumentsEnvironmentAndStandardInput) {
  ASSERT_EQ(start("echo \"$1|$2|$#\" >&2\n"
                  "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ >&2\n"
                  "/bin/readlink /proc/self/fd/0 >&2"),
            0);
  EXPECT_EQ(drain(err_), "-i|in put.mov|2\nLD_LIBRARY_PATH=/usr/local/quintaro/lib\n/dev/null\n");
  int status = -1;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(Proc, TheChildRunsFiveNiceLevelsLower) {
  ASSERT_EQ(start("read -r a b c d e f g h i j k l m n o p q r s t < /proc/$$/stat; echo \"$s\" >&2"), 0);
  const int mine = getpriority(PRIO_PROCESS, 0);
  const std::string out = drain(err_);
  int status;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), 0);
  EXPECT_EQ(atoi(out.c_str()), mine + 5 > 19 ? 19 : mine + 5) << out;
}

TEST_F(Proc, NoInheritedDescriptorReachesTheChild) {
  // A descriptor above 1024 without close-on-exec, the case a loop up to
  // 1023 misses; it is visible in this process, so the check can fail.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 1500), 1500);
  close(fd);
  ASSERT_EQ(access("/proc/self/fd/1500", F_OK), 0);
  ASSERT_EQ(start("for f in /proc/self/fd/*; do echo \"${f##*/}\"; done >&2"), 0);
  const std::string out = drain(err_);
  close(1500);
  int status;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), 0);
  std::istringstream lines(out);
  std::string l;
  std::vector<std::string> fds;
  while (std::getline(lines, l)) fds.push_back(l);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "1500"), 0) << out;
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "2"), 1) << out;
  for (const std::string& f : fds) EXPECT_LE(atoi(f.c_str()), 20) << out;  // the shell keeps its script on 10 and up
}

TEST_F(Proc, AFedSourceReachesTheChildWhole) {
  IZVMemStream* src = nullptr;
  ASSERT_EQ(ZVMemStream__new(&src, nullptr, 0, 0x70003), 0);
  std::string body;
  for (int i = 0; i < 30000; i++) body += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(src->write(body.data(), (brsize_t)body.size()), (brssize_t)body.size());
  src->seek(100, ZVSTREAM_SEEK_SET);  // the feed starts from the beginning anyway
  ASSERT_EQ(start("/bin/cat >&2", src), 0);
  EXPECT_EQ(drain(err_), body);
  int status;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), 0);
  EXPECT_EQ(status, 0);
  src->dnref();
}

TEST_F(Proc, AChildThatStopsReadingItsInputDoesNotEndTheParent) {
  IZVMemStream* src = nullptr;
  ASSERT_EQ(ZVMemStream__new(&src, nullptr, 0, 0x70003), 0);
  const std::string body(4 << 20, 'x');
  ASSERT_EQ(src->write(body.data(), (brsize_t)body.size()), (brssize_t)body.size());
  ASSERT_EQ(start("/usr/bin/head -c 10 >/dev/null; echo done >&2", src), 0);
  EXPECT_EQ(drain(err_), "done\n");
  int status;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), 0);
  EXPECT_EQ(status, 0);
  src->dnref();
}

TEST_F(Proc, AFloodOfErrorOutputIsReadWhole) {
  ASSERT_EQ(start("i=0; while [ $i -lt 40000 ]; do "
                  "echo \"frame=$i fps=25 q=28.0 size=1024kB time=00:00:01.88 bitrate=446.2kbits/s\"; "
                  "i=$((i+1)); done >&2"),
            0);
  const std::string out = drain(err_);
  int status;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40000);
  EXPECT_NE(out.find("frame=39999 "), std::string::npos);
}

TEST_F(Proc, ASilentChildGivesQuietAnswersThenGivesUp) {
  proc_.setPipeWaitMs(1);
  ASSERT_EQ(start("exec /bin/sleep 60"), 0);
  char buf[64];
  int quiet = 0;
  brssize_t n;
  while ((n = err_->read(buf, sizeof buf)) == BRERR_TIMEDOUT) quiet++;
  EXPECT_EQ(n, BRERR_IO);
  EXPECT_EQ(quiet, ZVXCFF_MAX_QUIET_WAITS - 1);
  proc_.killFFMPEG();
  int status = 0;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), BRERR_CANCELED);
  EXPECT_EQ(status, 9);
}

TEST_F(Proc, AChildIgnoringTermIsKilledByCancelDuringTheWait) {
  ASSERT_EQ(start("trap '' TERM; echo ready >&2; while :; do /bin/sleep 1; done"), 0);
  char buf[16];
  brssize_t n;
  while ((n = err_->read(buf, sizeof buf)) == BRERR_TIMEDOUT) {
  }
  ASSERT_EQ(std::string(buf, n > 0 ? n : 0), "ready\n");
  kill(proc_.pid(), SIGTERM);
  int status = 0;
  EXPECT_EQ(proc_.waitFFMPEG(200, &status), BRERR_TIMEDOUT);
  // The wait lets go of the lock between polls: a cancel from another thread
  // gets in and kills the child, and the unlimited wait sees it.
  std::thread canceller([this] {
    brthread__sleep(100);
    proc_.cancelFFMPEG();
  });
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), BRERR_CANCELED);
  EXPECT_EQ(status, 9);
  canceller.join();
  EXPECT_TRUE(proc_.isCancelled());
  // The cancel is sticky: nothing starts any more.
  IZVStream* again = nullptr;
  const char* argv[] = {prog_.c_str(), nullptr};
  EXPECT_EQ(proc_.forkFFMPEG(argv, nullptr, &again), BRERR_CANCELED);
  EXPECT_EQ(again, nullptr);
}

TEST_F(Proc, AProgramThatCannotRunEndsWith127) {
  dir_.write("notaprogram", "plain text", 0644);
  const std::string p = dir_.at("notaprogram");
  const char* argv[] = {p.c_str(), nullptr};
  ASSERT_EQ(proc_.forkFFMPEG(argv, nullptr, &err_), 0);
  drain(err_);
  int status = 0;
  EXPECT_EQ(proc_.waitFFMPEG(-1, &status), 0);
  EXPECT_EQ(status, 127);
}

TEST_F(Proc, DroppingARunningChildKillsAndReapsIt) {
  int pid;
  {
    ZVXCodeFFMPEGPosixProc p;
    const std::string prog = dir_.script("ffmpeg", "exec /bin/sleep 60");
    const char* argv[] = {prog.c_str(), nullptr};
    IZVStream* e = nullptr;
    ASSERT_EQ(p.forkFFMPEG(argv, nullptr, &e), 0);
    pid = p.pid();
    EXPECT_EQ(e->close(), BRERR_NONE);
    e->dnref();
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcDeath, StartingTwiceAndReleasingAnOpenStreamAreBrokenInvariants) {
  // Forked at each statement, so the parent removes the scratch folder.
  FakeFolder dir;
  const std::string prog = dir.script("ffmpeg", "exit 0");
  const char* argv[] = {prog.c_str(), nullptr};
  EXPECT_DEATH(
      {
        log_to_stderr();
        ZVXCodeFFMPEGPosixProc p;
        IZVStream* e = nullptr;
        brerror__discard(p.forkFFMPEG(argv, nullptr, &e));  // the second start is the fault under test
        brerror__discard(p.forkFFMPEG(argv, nullptr, &e));  // aborts before returning
      },
      "m_ffmpegrunning == 0");
  EXPECT_DEATH(
      {
        log_to_stderr();
        ZVXCodeFFMPEGPosixProc p;
        IZVStream* e = nullptr;
        brerror__discard(p.forkFFMPEG(argv, nullptr, &e));  // the release after it is the fault under test
        e->dnref();
      },
      "m_iwfd == -1|m_erfd == -1");
  EXPECT_DEATH(
      {
        log_to_stderr();
        ZVXCodeFFMPEGPosixProc p;
        int status;
        brerror__discard(p.waitFFMPEG(0, &status));  // aborts before returning
      },
      "m_ffmpegrunning == 1");
}

}  // namespace
