// The drive program against the emulated service, with a real mount: these
// tests run as root and mount under a scratch folder; every teardown detaches
// the mount with "fusermount -u -z".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "devservice.h"
#include "kestrunefsmount.h"
#include "pfprefs.h"

extern char** environ;

namespace {

TEST_F(DriveMount, CopiesTreeInAndOutAndReadsLargeFile) {
  std::string big(5 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 2654435761u >> 13);
  std::string fid = svc_->seed("big.bin", big);
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << read_whole_file(scratch_ + "/stderr");

  // The mount is the drive's, named by its volume name.
  std::string info = read_whole_file("/proc/self/mountinfo");
  EXPECT_NE(info.find(" " + mnt_ + " "), std::string::npos);
  EXPECT_NE(info.find("fuse.kestrunefs Kestrune "), std::string::npos) << info;

  // Several MB read through the drive give the stored bytes.
  std::string sum = run_command("sha256sum '" + mnt_ + "/Home/big.bin'").substr(0, 64);
  EXPECT_EQ(sum, DevService::sha256(big));

  // A small tree in and out again.
  std::string src = scratch_ + "/src";
  ASSERT_EQ(sh("mkdir -p '" + src + "/a/b' && printf hello > '" + src + "/a/x.txt' && head -c 300000 /dev/urandom > '" +
               src + "/a/b/r.bin' && : > '" + src + "/a/empty'"),
            0);
  ASSERT_EQ(sh("cp -a '" + src + "' '" + mnt_ + "/Home/'"), 0);
  EXPECT_EQ(sh("diff -r '" + src + "' '" + mnt_ + "/Home/src'"), 0);
  ASSERT_EQ(sh("cp -a '" + mnt_ + "/Home/src' '" + scratch_ + "/back'"), 0);
  EXPECT_EQ(sh("diff -r '" + src + "' '" + scratch_ + "/back'"), 0);
}

// A reader's 1 MiB read reaches the drive as one request, whether it
// bypasses the kernel's cache or the kernel reads ahead for it: the drive
// asks the service for that megabyte in one GET (128 KiB pieces would make
// its first GET ask 128 KiB).  What comes back is the stored bytes.  Files
// ask programs to move that much at a time (cp reads and writes in pieces
// of st_blksize).
TEST_F(DriveMount, AMegabyteReadIsOneRequest) {
  std::string data(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 2654435761u >> 13);
  const struct {
    const char* name;
    const char* flags;
  } cases[] = {{"direct.bin", "iflag=direct"}, {"cached.bin", ""}};
  for (const auto& c : cases) svc_->seed(c.name, data);
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << read_whole_file(scratch_ + "/stderr");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home() + "/" + c.name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_blksize, 1 << 20);
    svc_->clearLog();
    const std::string got = scratch_ + "/got";
    ASSERT_EQ(sh("dd if='" + file + "' of='" + got + "' bs=1M count=1 status=none " + c.flags), 0);
    EXPECT_EQ(read_whole_file(got), data.substr(0, 1 << 20));
    std::string first;
    for (const DevService::Request& r : svc_->fileRequests())
      if (r.method == "GET" && first.empty()) first = r.range;
    EXPECT_EQ(first, "bytes=0-1048575");
  }
}

TEST_F(DriveMount, FileSystemErrorsAreAnswered) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << read_whole_file(scratch_ + "/stderr");
  std::string h = mnt_ + "/Home";
  ASSERT_EQ(sh("mkdir '" + h + "/d' && printf x > '" + h + "/d/f' && mkdir '" + h + "/e' && printf y > '" + h + "/g'"), 0);
  // The errno each call answers, read by Python's os module.
  struct Case {
    const char* op;
    const char* a;
    const char* b;
    int err;
  } cases[] = {
      {"rmdir", "d", "", ENOTEMPTY},  // folder with a file
      {"unlink", "d", "", EISDIR},    // unlink of a folder
      {"rmdir", "g", "", ENOTDIR},    // rmdir of a file
      {"rename", "g", "e", EISDIR},   // file onto a folder
      {"rename", "e", "g", ENOTDIR},  // folder onto a file
      {"rename", "e", "d", ENOTEMPTY},
  };
  for (const Case& c : cases) {
    std::string call = std::string("os.") + c.op + "('" + h + "/" + c.a + "'" +
                       (c.b[0] != 0 ? ", '" + h + "/" + c.b + "'" : std::string()) + ")";
    std::string out = run_command("python3 -c \"import os\ntry:\n " + call +
                                  "\n print(0)\nexcept OSError as e:\n print(e.errno)\"");
    EXPECT_EQ(atoi(out.c_str()), c.err) << call;
  }
  // Nothing was lost by the refused renames.
  EXPECT_EQ(read_whole_file(h + "/d/f"), "x");
  EXPECT_EQ(read_whole_file(h + "/g"), "y");
  // Between services: EXDEV, so mv copies and the file arrives.
  EXPECT_EQ(sh("mv '" + h + "/g' '" + mnt_ + "/Media/g2'"), 0);
  EXPECT_EQ(read_whole_file(mnt_ + "/Media/g2"), "y");
  // A read-only album refuses writes.
  std::string album = mnt_ + "/Team Folders/Shared Album/new.txt";
  EXPECT_NE(sh("printf z > '" + album + "' 2>/dev/null"), 0);
  // truncate and times through setattr.
  ASSERT_EQ(sh("printf 123456 > '" + h + "/t' && truncate -s 2 '" + h + "/t'"), 0);
  EXPECT_EQ(read_whole_file(h + "/t"), "12");
  ASSERT_EQ(sh("touch -d '2020-01-02 03:04:05 UTC' '" + h + "/t'"), 0);
  struct stat st;
  ASSERT_EQ(stat((h + "/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1577934245);
}

TEST_F(DriveMount, FailedUploadFailsTheCopy) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << read_whole_file(scratch_ + "/stderr");
  svc_->addFault("{\"transfer\": \"PUT\", \"code\": 817, \"times\": -1}");
  ASSERT_EQ(sh("head -c 200000 /dev/urandom > '" + scratch_ + "/up.bin'"), 0);
  EXPECT_NE(sh("cp '" + scratch_ + "/up.bin' '" + mnt_ + "/Home/up.bin' 2>/dev/null"), 0);
}

TEST_F(DriveMount, WrongTokenExitsSixWithoutMount) {
  start("not-a-valid-token-at-all");
  EXPECT_FALSE(waitMounted());
  int st = waitExit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 6);
  EXPECT_NE(read_whole_file(scratch_ + "/stderr").find("ERROR: Failed to connect to server:"), std::string::npos);
  EXPECT_FALSE(mounted(mnt_));
}

TEST_F(DriveMount, SigtermUnmountsAndExitsZeroAndKeepsTokenOutOfCmdline) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << read_whole_file(scratch_ + "/stderr");
  std::string cmdline = read_whole_file("/proc/" + std::to_string(pid_) + "/cmdline");
  EXPECT_EQ(cmdline.find(svc_->valtoken()), std::string::npos);
  // A SIGTERM taken by any thread but the loop's would end the process
  // with the volume mounted: at most that one thread accepts it.
  int takers = 0;
  std::string tasks = run_command("ls /proc/" + std::to_string(pid_) + "/task");
  std::istringstream ids(tasks);
  for (std::string tid; ids >> tid;) {
    std::string status = read_whole_file("/proc/" + std::to_string(pid_) + "/task/" + tid + "/status");
    size_t at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos);
    unsigned long long blocked = strtoull(status.c_str() + at + 7, nullptr, 16);
    if ((blocked & (1ull << (SIGTERM - 1))) == 0) takers++;
  }
  EXPECT_LE(takers, 1) << tasks;
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int st = waitExit();
  ASSERT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0) << read_whole_file(scratch_ + "/stderr");
  EXPECT_FALSE(mounted(mnt_));
}

TEST_F(DriveMount, SymlinkMountPointIsRefused) {
  ASSERT_EQ(sh("mkdir '" + scratch_ + "/real' && ln -s '" + scratch_ + "/real' '" + mnt_ + "'"), 0);
  start(svc_->valtoken());
  EXPECT_FALSE(waitMounted());
  int st = waitExit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_FALSE(mounted(scratch_ + "/real"));
}

}  // namespace
