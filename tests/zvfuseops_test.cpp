#include "zvfuseops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "logcapture.h"
#include "qxfsfakevfs.h"

namespace {

// A clock that moves one second each time it is read.
int64_t stepping(void* ctx) { return *(int64_t*)ctx += 1000; }

struct Ops {
  explicit Ops(FakeStore* s) : d(s) {
    c.app = d.core;
    c.ticks = stepping;
    c.tickctx = &clock;
  }
  FakeDrive d;
  ZVFUSECtx c;
  int64_t clock = 0;
};

// A new file "f" at the root, open for reading and writing, "hello" written.
void openWritten(FakeStore* store, Ops* o, struct stat* st, uint64_t* fh) {
  store->add("0", "f", 0, "");
  ASSERT_EQ(ZVFUSE__lookup(&o->c, 1, "f", st), 0);
  ASSERT_EQ(ZVFUSE__open(&o->c, st->st_ino, O_RDWR, fh), 0);
  EXPECT_EQ(ZVFUSE__write(&o->c, *fh, "hello", 5, 0), 5);
}

TEST(ZVFUSEOps, OpenModeBits) {
  struct {
    int flags;
    unsigned bits;
  } cases[] = {{O_RDONLY, 1}, {O_WRONLY, 2}, {O_RDWR, 3}, {O_ACCMODE, 0},
               {O_WRONLY | O_CREAT | O_TRUNC, 0x3002}, {O_RDWR | O_CREAT | O_EXCL, 0x5003}};
  for (auto& k : cases) EXPECT_EQ(ZVFUSE__openModeBits(k.flags), k.bits) << k.flags;
}

TEST(ZVFUSEOps, LookupSpecialNamesMissingNamesAndFailures) {
  FakeStore store;
  Ops o(&store);
  store.add("0", "f", 0, "abc");
  struct stat st;
  o.c.noTrashes = true;
  EXPECT_EQ(ZVFUSE__lookup(&o.c, 1, ".Trashes", &st), EACCES);
  EXPECT_EQ(ZVFUSE__lookup(&o.c, 1, ".fseventsd", &st), ENOENT);
  EXPECT_EQ(ZVFUSE__lookup(&o.c, 1, ".hidden", &st), ENOENT);
  // A missing name is a negative entry, not an error.
  ASSERT_EQ(ZVFUSE__lookup(&o.c, 1, "nothing", &st), 0);
  EXPECT_EQ(st.st_ino, 0u);
  ASSERT_EQ(ZVFUSE__lookup(&o.c, 1, "f", &st), 0);
  EXPECT_GE(st.st_ino, 64u);
  EXPECT_EQ(st.st_size, 3);
  // A lookup that failed for another reason is EIO, never a negative entry.
  store.lookupFault = BRERR_CONNRESET;
  EXPECT_EQ(ZVFUSE__lookup(&o.c, 1, "other", &st), EIO);
}

TEST(ZVFUSEOps, WritesRetryBoundedAndAnswerFailures) {
  FakeStore store;
  Ops o(&store);
  struct stat st;
  uint64_t fh = 0;
  ASSERT_NO_FATAL_FAILURE(openWritten(&store, &o, &st, &fh));
  EXPECT_EQ(ZVFUSE__flush(&o.c, st.st_ino, fh), 0);
  // A stream that keeps asking for a retry ends in EIO once the bound passes.
  store.writeFault = BRERR_TRYAGAIN;
  EXPECT_EQ(ZVFUSE__write(&o.c, fh, "x", 1, 5), -EIO);
  EXPECT_GE(o.clock, 30000);
  store.writeFault = BRERR_IO;
  EXPECT_EQ(ZVFUSE__write(&o.c, fh, "x", 1, 5), -EIO);
  store.writeFault = BRERR_NOSPACE;
  EXPECT_EQ(ZVFUSE__write(&o.c, fh, "x", 1, 5), -ENOSPC);
  store.writeFault = 0;
  store.syncFault = BRERR_IO;
  EXPECT_EQ(ZVFUSE__flush(&o.c, st.st_ino, fh), EIO);
  store.syncFault = BRERR_NOSPACE;
  EXPECT_EQ(ZVFUSE__fsync(&o.c, st.st_ino, fh), ENOSPC);
  store.syncFault = 0;
  EXPECT_EQ(ZVFUSE__release(&o.c, st.st_ino, fh), 0);
  // A read cut part way is EIO: a short answer would pass for the end of
  // the file.
  store.setContent(store.add("0", "big", 0), std::string(8192, 'b'));
  ASSERT_EQ(ZVFUSE__lookup(&o.c, 1, "big", &st), 0);
  uint64_t big = 0;
  ASSERT_EQ(ZVFUSE__open(&o.c, st.st_ino, O_RDONLY, &big), 0);
  std::string got(8192, '\0');
  store.readCutAt = 4096;
  EXPECT_EQ(ZVFUSE__read(&o.c, st.st_ino, big, &got[0], got.size(), 0), -EIO);
  store.readCutAt = -1;
  EXPECT_EQ(ZVFUSE__read(&o.c, st.st_ino, big, &got[0], got.size(), 0), 8192);
  EXPECT_EQ(ZVFUSE__release(&o.c, st.st_ino, big), 0);
  // Unknown handles.
  char buf[16];
  EXPECT_EQ(ZVFUSE__write(&o.c, 999, "x", 1, 0), -EBADF);
  EXPECT_EQ(ZVFUSE__read(&o.c, st.st_ino, 999, buf, sizeof buf, 0), -EBADF);
  EXPECT_EQ(ZVFUSE__flush(&o.c, st.st_ino, 999), EBADF);
  EXPECT_EQ(ZVFUSE__fsync(&o.c, st.st_ino, 999), EBADF);
  EXPECT_EQ(ZVFUSE__readdir(&o.c, 999, 0, buf, sizeof buf), -EBADF);
}

TEST(ZVFUSEOps, RefusedOpenIsAccessDenied) {
  FakeStore store;
  Ops o(&store);
  store.add("0", "f", 0, "abc");
  struct stat st;
  ASSERT_EQ(ZVFUSE__lookup(&o.c, 1, "f", &st), 0);
  store.readOnly = true;
  uint64_t fh = 0;
  EXPECT_EQ(ZVFUSE__open(&o.c, st.st_ino, O_WRONLY, &fh), EACCES);
  EXPECT_EQ(ZVFUSE__open(&o.c, 12345, O_RDONLY, &fh), ENOENT);
}

TEST(ZVFUSEOps, ReaddirContinuesAfterASmallBuffer) {
  FakeStore store;
  Ops o(&store);
  store.add("0", "aaaa", 0, "");
  store.add("0", "bbbb", 1);
  store.add("0", "cccc", 0, "");
  uint64_t fh = 0;
  ASSERT_EQ(ZVFUSE__opendir(&o.c, 1, &fh), 0);
  // Each entry here takes 32 bytes: ".", ".." and one name fit in 96.
  char buf[96];
  std::string names;
  off_t off = 0;
  for (int i = 0; i < 10; i++) {
    long n = ZVFUSE__readdir(&o.c, fh, off, buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    for (long p = 0; p < n;) {
      uint64_t next;
      uint32_t len, type;
      memcpy(&next, buf + p + 8, 8);
      memcpy(&len, buf + p + 16, 4);
      memcpy(&type, buf + p + 20, 4);
      names += std::string(buf + p + 24, len) + (type == DT_DIR ? "/ " : type == DT_REG ? " " : "? ");
      off = (off_t)next;
      p += (24 + len + 7) & ~7;
    }
  }
  // Folders are listed as folders (DT_DIR), files as regular files.
  EXPECT_EQ(names, "./ ../ aaaa bbbb/ cccc ");
  // The kernel resumes after the last entry it kept, which may lie before
  // the last one served: "bbbb" again at offset 3.
  ASSERT_GT(ZVFUSE__readdir(&o.c, fh, 3, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf + 24, 4), "bbbb");
  EXPECT_EQ(ZVFUSE__releasedir(&o.c, fh), 0);
}

// The kernel drops release's answer: a close that lost the upload still
// answers 0, ends the handle and is told in the log, as is an unknown handle.
TEST(ZVFUSEOps, ReleaseLogsAFailedCloseAndAnUnknownHandle) {
  FakeStore store;
  Ops o(&store);
  struct stat st;
  uint64_t fh = 0;
  ASSERT_NO_FATAL_FAILURE(openWritten(&store, &o, &st, &fh));
  Verbosity v(BRLOG_SEVERITY_DEBUG);
  LogCapture log;
  store.closeFault = BRERR_IO;
  EXPECT_EQ(ZVFUSE__release(&o.c, st.st_ino, fh), 0);
  EXPECT_TRUE(log.contains("RELEASE fh: " + std::to_string(fh) + " close failed " + std::to_string(BRERR_IO)));
  EXPECT_EQ(ZVFUSE__write(&o.c, fh, "x", 1, 5), -EBADF);
  store.closeFault = 0;
  log.clear();
  EXPECT_EQ(ZVFUSE__release(&o.c, st.st_ino, 999), 0);
  EXPECT_TRUE(log.contains("RELEASE fh: 999 close failed " + std::to_string(BRERR_NOENT)));
  EXPECT_EQ(ZVFUSE__releasedir(&o.c, 999), 0);
  EXPECT_TRUE(log.contains("RELEASEDIR Failed"));
}

TEST(ZVFUSEOps, FakeRootEntriesWithAnIcon) {
  FakeStore store;
  Ops o(&store);
  o.c.volicon = "/etc/hostname";
  stat(o.c.volicon, &o.c.voliconstat);
  struct stat st;
  ASSERT_EQ(ZVFUSE__lookup(&o.c, 1, "._.", &st), 0);
  EXPECT_EQ(st.st_ino, 61u);
  EXPECT_EQ(st.st_size, 4096);
  ASSERT_EQ(ZVFUSE__lookup(&o.c, 1, ".VolumeIcon.icns", &st), 0);
  EXPECT_EQ(st.st_ino, 63u);
  uint64_t fh = 0;
  ASSERT_EQ(ZVFUSE__open(&o.c, 61, O_RDONLY, &fh), 0);
  EXPECT_EQ(fh, 61u);
  std::string buf(4096, '\0');
  EXPECT_EQ(ZVFUSE__read(&o.c, 61, 61, &buf[0], 4096, 4000), 96);
  EXPECT_EQ(ZVFUSE__release(&o.c, 61, 61), 0);
}

}  // namespace
