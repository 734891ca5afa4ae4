// The drive against a service that stops answering (its process stopped
// with SIGSTOP while its sockets stay open), with a real mount: reads fail
// within the transfer bound instead of the minutes a socket time-out would
// take, and what the drive already knows is answered meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "brthread.h"
#include "devservice.h"
#include "kestrunefsmount.h"
#include "pfprefs.h"
#include "tcpharness.h"

namespace {

// The transfer bound the drive is started with, in seconds (30 by default).
const int kStallSeconds = 6;

class DriveStall : public DriveMount {
 protected:
  // Whether pid, or a process it started, sleeps in the kernel waiting for
  // the drive to answer its request.
  static bool waitsOnDrive(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = read_whole_file(proc + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.compare(paren + 2, 1, "S") == 0 &&
        read_whole_file(proc + "/wchan").find("wait_answer") != std::string::npos)
      return true;
    std::istringstream children(read_whole_file(proc + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; children >> child;)
      if (waitsOnDrive(child)) return true;
    return false;
  }
};

// Lets the stopped service go on and ends the drive before the test's own
// service is stopped: a service asked to stop waits for the connections
// the drive still holds.
struct Thaw {
  KestrunefsDrive* drive;
  pid_t service;
  ~Thaw() {
    kill(service, SIGCONT);
    drive->stop();
  }
};

// A reader of a file the frozen service was to send gets EIO after the
// bound once, not once per read-ahead request; meanwhile the file's and its
// folder's attributes are answered from what the drive holds.
TEST_F(DriveStall, FrozenServiceFailsTheReadOnceAndMetadataStillAnswers) {
  DevService own;
  ASSERT_TRUE(own.ok());
  setPref("svcurl", own.apiURL());
  setPref("stalltimeout", std::to_string(kStallSeconds));
  std::string data(4 * 1024 * 1024, 'd');
  own.seed("frozen.bin", data);
  start(own.valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string file = mnt_ + "/Home/frozen.bin";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, (off_t)data.size());

  ASSERT_EQ(kill(own.pid(), SIGSTOP), 0);
  Thaw thaw{this, own.pid()};
  const int64_t began = brthread__getticks();
  pid_t reader = spawnShell("exec timeout 120 dd if='" + file + "' of=/dev/null bs=1M 2> '" + scratch_ + "/err'");
  ASSERT_GT(reader, 0);
  // The reader's request reaches the drive (dd, under timeout, waits for its
  // answer); what follows only holds while it waits.
  ASSERT_TRUE(eventually([&] { return waitsOnDrive(reader); }, 20000));
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t)data.size());
  EXPECT_EQ(stat((mnt_ + "/Home").c_str(), &st), 0);
  EXPECT_EQ(waitpid(reader, nullptr, WNOHANG), 0) << "the reader ended before the attributes were answered";

  int status = -1;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  const int64_t took = brthread__getticks() - began;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << read_whole_file(scratch_ + "/err");
  EXPECT_NE(read_whole_file(scratch_ + "/err").find("Input/output error"), std::string::npos)
      << read_whole_file(scratch_ + "/err");
  // One bound and a margin for a loaded machine: a read-ahead request that
  // waited its own bound after the first would take a second one.
  EXPECT_LT(took, kStallSeconds * 1000 * 7 / 4);
}

// A signal to a reader waiting on the frozen service ends its read (the
// kernel's interrupt is answered) long before the transfer bound would.
TEST_F(DriveStall, InterruptedReaderEndsAtOnce) {
  DevService own;
  ASSERT_TRUE(own.ok());
  setPref("svcurl", own.apiURL());
  setPref("stalltimeout", "120");
  own.seed("frozen.bin", std::string(4 * 1024 * 1024, 'i'));
  start(own.valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string file = mnt_ + "/Home/frozen.bin";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_EQ(kill(own.pid(), SIGSTOP), 0);
  Thaw thaw{this, own.pid()};
  pid_t reader = spawnShell("exec dd if='" + file + "' of=/dev/null bs=1M 2>/dev/null");
  ASSERT_GT(reader, 0);
  // The reader waits in the drive's read (its process sleeps in the kernel).
  EXPECT_TRUE(eventually([&] { return waitsOnDrive(reader); }, 20000));
  ASSERT_EQ(kill(reader, SIGINT), 0);
  int status = -1;
  // A fifth of the bound: the interrupt, not the bound, ended the read.
  bool ended = eventually([&] { return waitpid(reader, &status, WNOHANG) == reader; }, 24000);
  EXPECT_TRUE(ended);
  if (!ended) {
    kill(own.pid(), SIGCONT);
    waitpid(reader, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

}  // namespace
