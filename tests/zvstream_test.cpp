// File streams, temporary streams, the copy pump and gather write.
#include "zvstream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "streamfakes.h"
#include "testsupport.h"

namespace {

// A private folder for one test, removed with its files afterwards.
class TempDir : public ScratchFolder {
 public:
  // The folder name is copied into the member path, which hides the base class's path() function;
  // that is why the call here is qualified.
  TempDir() : ScratchFolder("zvstream_test_"), path(ScratchFolder::path()) {}
  std::string file(const char* name) const { return at(name); }
  // Leaves out "." and "..", so an empty folder counts 0. The tests use the count to prove that a
  // refused open or a refused temporary name left no file behind.
  int entries() const {
    int n = 0;
    DIR* d = opendir(path.c_str());
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
    closedir(d);
    return n;
  }
  std::string path;
};

// An ASSERT in a helper returns from the helper only: when the file cannot be opened the failure
// is recorded, but the calling test goes on to its next statement.
void put_file(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Answers -1 for a stream without the POSIX interface. The reference that getifc adds is dropped
// again here, so the count of s is unchanged and the descriptor still belongs to the stream: use
// it only while s is open.
int fd_of(IZVStream* s) {
  IZVPosixFileStream* p = NULL;
  if (s->getifc(ZVTYPE_IID_IZVPOSIXFILESTREAM, (void**)&p) != 0) return -1;
  int fd = p->getFileDescriptor();
  p->dnref();
  return fd;
}

// The low byte of i * 131 repeats every 256 bytes; i >> 9 adds one more for each 512, so
// neighbouring blocks differ and data taken from a slightly wrong offset shows up. For example,
// byte 0 is 0 and byte 4096 is 8.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + (i >> 9));
  return s;
}

}  // namespace

// --- flags and opening ---------------------------------------------------------------

TEST(ZVStreamFlags, MapsOnlyAccessCreateTruncateExclusive) {
  // The rows pin the numeric bits: 0x1000 becomes O_CREAT, 0x2000 O_TRUNC and 0x4000 O_EXCL.
  // Creating without read or write is refused like no flags at all. The last row shows that mode
  // bits from bit 16 up and the other low bits do not reach open(). No row expects O_CLOEXEC,
  // although opened streams have it, so it must not come out of this mapping.
  struct {
    int flags;
    int expect;
  } cases[] = {
      {0, BRERR_INVAL},
      {0x1000, BRERR_INVAL},
      {ZVSTREAM_READ, O_RDONLY},
      {ZVSTREAM_WRITE, O_WRONLY},
      {ZVSTREAM_READ | ZVSTREAM_WRITE, O_RDWR},
      {0x5002, O_WRONLY | O_CREAT | O_EXCL},
      {0x3003, O_RDWR | O_CREAT | O_TRUNC},
      {0x1 | 0x8 | (0777 << 16) | 0x100 | 0x800, O_RDONLY},
  };
  for (auto& c : cases) EXPECT_EQ(ZVStream__mapFlags(c.flags), c.expect) << std::hex << c.flags;
}

TEST(ZVStreamOpen, UnmappableFlagsFailWithoutOpening) {
  TempDir dir;
  for (int flags : {0, 0x1000}) {
    LogCapture log;
    // A marker that is not NULL: a failed open has to leave the caller's pointer as it was, and a
    // function that stored NULL on failure would go unnoticed if the variable began as NULL.
    IZVStream* s = (IZVStream*)0x1;
    EXPECT_EQ(ZVStream__newRaw(&s, dir.file("x").c_str(), flags), BRERR_INVAL);
    EXPECT_EQ(s, (IZVStream*)0x1);
    EXPECT_TRUE(log.contains("Aborting open file"));
  }
  // The second flag value asks for creation, so an open attempted before the check of the flags
  // would have left "x" in the folder.
  EXPECT_EQ(dir.entries(), 0);
}

TEST(ZVStreamOpen, ExclusiveCreateRefusesAnExistingFile) {
  TempDir dir;
  std::string p = dir.file("new");
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, p.c_str(), 0x5002), 0);
  EXPECT_EQ(s->write("abc", 3), 3);
  EXPECT_EQ(s->close(), BRERR_NONE);
  // close() came first and its result was checked; releasing a stream that is already closed is
  // the normal end of its life.
  s->dnref();
  EXPECT_EQ(read_whole_file(p, "<missing>"), "abc");
  IZVStream* again = (IZVStream*)0x1;
  LogCapture log;
  EXPECT_EQ(ZVStream__newFromPath(&again, p.c_str(), 0, 0x5002), BRERR_EXISTS);
  EXPECT_EQ(again, (IZVStream*)0x1);
  // The message gives the last part of the path, then the whole path and the numeric error code.
  // Changing its wording breaks this test.
  EXPECT_TRUE(log.contains("Failed to open file 'new' @ '" + p + "' Error: -23"));
  EXPECT_EQ(ZVStream__newRaw(&again, dir.file("missing").c_str(), ZVSTREAM_READ), BRERR_NOENT);
}

// Only a regular file opens with ZVSTREAM_REGULAR, whatever a link leads
// to; the FIFO without a writer would block a plain open for ever, and the
// one with a writer would open and then read what the writer sends.
TEST(ZVStreamOpen, RegularOnlyRefusesWhatIsNoFile) {
  TempDir dir;
  put_file(dir.file("plain"), "bytes");
  ASSERT_EQ(mkfifo(dir.file("lonely").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("fed").c_str(), 0600), 0);
  // Opened for both directions, this descriptor is reader and writer at once, so the open does not
  // wait for a peer and the four bytes stay queued. It has to stay open until after the loop, or
  // "fed" would have no writer and be the same case as "lonely".
  const int writer = open(dir.file("fed").c_str(), O_RDWR | O_CLOEXEC);  // never blocks
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "fifo", 4), 4);
  // The link targets are bare names, resolved in the folder that holds the link, so they work from
  // any working directory.
  for (const char* link : {"plain", "lonely", "fed"})
    ASSERT_EQ(symlink(link, dir.file((std::string(link) + ".link").c_str()).c_str()), 0);
  // Links are judged by what they lead to: the one to a plain file opens, those to a FIFO do not.
  // The row "." is the folder itself, which open() would accept for reading, so the refusal has to
  // come from a check of the file type.
  struct Case {
    const char* name;
    brerror_t want;
  } cases[] = {{"plain", BRERR_NONE},        {"plain.link", BRERR_NONE},           {"fed", BRERR_UNSUPPORTED},
               {"fed.link", BRERR_UNSUPPORTED}, {".", BRERR_UNSUPPORTED},              {"lonely", BRERR_UNSUPPORTED},
               {"lonely.link", BRERR_UNSUPPORTED}};
  for (const Case& c : cases) {
    IZVStream* s = (IZVStream*)0x1;
    EXPECT_EQ(ZVStream__newRaw(&s, dir.file(c.name).c_str(), ZVSTREAM_READ | ZVSTREAM_REGULAR), c.want) << c.name;
    if (c.want != BRERR_NONE) {
      EXPECT_EQ(s, (IZVStream*)0x1) << c.name;
      continue;
    }
    // Zeroed and larger than the five bytes of the file, so the text read is terminated for the
    // string comparison below.
    char buf[8] = {0};
    EXPECT_EQ(s->read(buf, sizeof buf), 5) << c.name;
    EXPECT_STREQ(buf, "bytes");
    EXPECT_EQ(s->close(), BRERR_NONE);
    s->dnref();
  }
  close(writer);
}

TEST(ZVStreamOpen, CreatedFileModes) {
  TempDir dir;
  // The process mask would take bits away from the requested modes: with 022, the 0666 of row "b"
  // would become 0644 and look like row "a". The old mask is put back at the end because it
  // belongs to the whole process.
  mode_t old = umask(0);
  // The mode in the bits from 16 up counts only together with ZVSTREAM_MODEBITS. Row "b" carries
  // 0644 without that flag and gets the default 0666.
  struct {
    const char* name;
    int flags;
    mode_t mode;
  } cases[] = {
      {"a", 0x1003 | ZVSTREAM_MODEBITS | (0644 << 16), 0644},
      {"b", 0x1003 | (0644 << 16), 0666},
      {"c", 0x1002 | ZVSTREAM_MODEBITS | (0600 << 16), 0600},
  };
  for (auto& c : cases) {
    IZVStream* s = NULL;
    ASSERT_EQ(ZVStream__newRaw(&s, dir.file(c.name).c_str(), c.flags), 0);
    s->dnref();
    struct stat st;
    ASSERT_EQ(stat(dir.file(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
  }
  umask(old);
}

TEST(ZVStreamOpen, TruncateEmptiesAndReadOnlyRefusesWrites) {
  TempDir dir;
  std::string p = dir.file("f");
  put_file(p, "0123456789");
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, p.c_str(), ZVSTREAM_READ), 0);
  // The refused write must not touch the file either; its ten bytes are compared after the
  // release.
  EXPECT_EQ(s->write("zz", 2), BRERR_INVAL);
  char buf[32];
  EXPECT_EQ(s->read(buf, sizeof buf), 10);
  // At the end of the file a read answers 0, not an error. The pump and the line reader rely on
  // the same convention.
  EXPECT_EQ(s->read(buf, sizeof buf), 0);
  s->dnref();
  EXPECT_EQ(read_whole_file(p, "<missing>"), "0123456789");
  // Truncation without the create bit works because the file exists, and it takes effect at the
  // open: nothing is written before the file is found empty.
  ASSERT_EQ(ZVStream__newRaw(&s, p.c_str(), ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE), 0);
  s->dnref();
  EXPECT_EQ(read_whole_file(p, "<missing>"), "");
}

TEST(ZVStreamOpen, EveryDescriptorIsCloseOnExec) {
  TempDir dir;
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, dir.file("f").c_str(), 0x1003), 0);
  EXPECT_TRUE(cloexec(fd_of(s)));
  s->dnref();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Proves that a descriptor from plain pipe() starts without the flag, so finding it set below
  // means that the stream set it while taking the descriptor over.
  ASSERT_FALSE(cloexec(fds[0]));
  ASSERT_EQ(ZVStream__newForFD(&s, fds[0], ZVSTREAM_READ), 0);
  EXPECT_TRUE(cloexec(fds[0]));
  s->dnref();
  ASSERT_EQ(ZVStream__newForSocket(&s, (unsigned long)fds[1], ZVSTREAM_WRITE), 0);
  EXPECT_TRUE(cloexec(fds[1]));
  s->dnref();
  ASSERT_EQ(ZVStream__newTempStreamIn(&s, 3, dir.path.c_str(), NULL, 0), 0);
  EXPECT_TRUE(cloexec(fd_of(s)));
  // Closed before the release because it is close() that removes the temporary file; a release
  // alone leaves it.
  EXPECT_EQ(s->close(), BRERR_NONE);
  s->dnref();
}

// --- operations ------------------------------------------------------------------------

TEST(ZVStreamPosix, SeekOriginsAndInvalidWhence) {
  TempDir dir;
  std::string p = dir.file("f");
  put_file(p, "0123456789");
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, p.c_str(), ZVSTREAM_READ), 0);
  // The position goes 4, then 4 + 2 = 6, is asked for without moving, then becomes 10 - 3 = 7. The
  // byte read there is '7' because each byte of the file is the digit of its own offset.
  EXPECT_EQ(s->seek(4, ZVSTREAM_SEEK_SET), 4);
  EXPECT_EQ(s->seek(2, ZVSTREAM_SEEK_CUR), 6);
  EXPECT_EQ(s->seek(0, ZVSTREAM_SEEK_CUR), 6);
  EXPECT_EQ(s->seek(-3, ZVSTREAM_SEEK_END), 7);
  char c;
  EXPECT_EQ(s->read(&c, 1), 1);
  EXPECT_EQ(c, '7');
  {
    LogCapture log;
    // An unknown origin is not an error: the offset is taken from the start, with a warning in the
    // log. The position was 8 after the last read, so the '0' read next proves that the seek
    // really moved.
    EXPECT_EQ(s->seek(0, 7), 0);
    EXPECT_TRUE(log.contains("Invalid whence: 7 -- Setting to SEEK_SET"));
  }
  EXPECT_EQ(s->read(&c, 1), 1);
  EXPECT_EQ(c, '0');
  EXPECT_LT(s->seek(-100, ZVSTREAM_SEEK_SET), 0);
  s->dnref();
}

TEST(ZVStreamPosix, ClosedStreamFailsAndClosesOnce) {
  TempDir dir;
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, dir.file("f").c_str(), 0x1003), 0);
  EXPECT_EQ(s->close(), 0);
  // The second close reports success without closing the descriptor again, whose number may by
  // then belong to another open file. Every other operation on a closed stream fails.
  EXPECT_EQ(s->close(), 0);
  char buf[4];
  EXPECT_EQ(s->read(buf, 4), BRERR_UNSPECIFIED);
  EXPECT_EQ(s->write("x", 1), BRERR_UNSPECIFIED);
  EXPECT_EQ(s->seek(0, ZVSTREAM_SEEK_SET), BRERR_UNSPECIFIED);
  s->dnref();
}

TEST(ZVStreamPosix, SyncReportsTheRealOutcome) {
  TempDir dir;
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, dir.file("f").c_str(), 0x1003), 0);
  EXPECT_EQ(s->write("abc", 3), 3);
  EXPECT_EQ(s->sync(), 0);
  s->dnref();
  // fsync of a pipe fails (EINVAL): a sync that cannot reach a disk must not
  // claim it did.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(ZVStream__newForFD(&s, fds[1], ZVSTREAM_WRITE), 0);
  EXPECT_LT(s->sync(), 0);
  s->dnref();
  close(fds[0]);
}

TEST(ZVStreamPosix, SideInterfacesShareOneCount) {
  TempDir dir;
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, dir.file("f").c_str(), 0x1003), 0);
  // One marker serves three refused queries: the interface id may be a known one that this stream
  // does not offer or one that is unknown, and in either case the result pointer stays untouched.
  void* p = (void*)0x1;
  EXPECT_EQ(s->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, &p), BRERR_NOENT);
  EXPECT_EQ(s->getifc(ZVTYPE_IID_IZVSOCKETSTREAM, &p), BRERR_NOENT);
  EXPECT_EQ(s->getifc(0x38000002u, &p), BRERR_NOENT);
  EXPECT_EQ(p, (void*)0x1);
  IZVFileStream* f = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVFILESTREAM, (void**)&f), 0);
  IZVStreamSpaceAlloc* a = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVSTREAMSPACEALLOC, (void**)&a), 0);
  IZVObj* o = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVOBJ, (void**)&o), 0);
  // Asking for the base interface gives back the very pointer of the stream, so two references can
  // be compared to see whether they mean the same object.
  EXPECT_EQ((void*)o, (void*)s);
  // One reference from the creation and one from each of the three successful queries make 4, so
  // this upref answers 5. The releases then go through different interfaces in mixed order and
  // still count down 4, 3, 2, 1, 0: whichever interface is released last ends the object.
  EXPECT_EQ(f->upref(), 5u);
  EXPECT_EQ(a->dnref(), 4u);
  EXPECT_EQ(f->dnref(), 3u);
  EXPECT_EQ(o->dnref(), 2u);
  EXPECT_EQ(f->dnref(), 1u);
  EXPECT_EQ(s->dnref(), 0u);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(ZVStream__newForFD(&s, fds[0], ZVSTREAM_READ), 0);
  p = (void*)0x1;
  // A stream made from a bare descriptor has no path, so the file interface is refused. The POSIX
  // interface is still there, and its path query answers BRERR_NOENT.
  EXPECT_EQ(s->getifc(ZVTYPE_IID_IZVFILESTREAM, &p), BRERR_NOENT);
  EXPECT_EQ(p, (void*)0x1);
  IZVPosixFileStream* px = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVPOSIXFILESTREAM, (void**)&px), 0);
  EXPECT_EQ(px->getFilePath(NULL, 0), BRERR_NOENT);
  EXPECT_EQ(px->getFileDescriptor(), fds[0]);
  EXPECT_EQ(px->returnFileDescriptor(fds[0], 10), 0);
  px->dnref();
  s->dnref();
  close(fds[1]);
}

TEST(ZVStreamPosix, FilePathCopiesBoundedAndReportsFullLength) {
  TempDir dir;
  std::string p = dir.file("abcdef");
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, p.c_str(), 0x1003), 0);
  IZVFileStream* f = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVFILESTREAM, (void**)&f), 0);
  // With no buffer the call only reports the length, not counting the terminator, so a caller can
  // size a buffer as this result plus one.
  EXPECT_EQ(f->getFilePath(NULL, 0), (int)p.size());
  char small[5];
  // Filled with a visible character so that a missing terminator shows: five bytes must hold four
  // characters and the zero. The result is still the full length, which is how a caller learns
  // that the copy was cut.
  memset(small, 'Z', sizeof small);
  EXPECT_EQ(f->getFilePath(small, sizeof small), (int)p.size());
  EXPECT_EQ(std::string(small), p.substr(0, 4));
  char big[512];
  EXPECT_EQ(f->getFilePath(big, sizeof big), (int)p.size());
  EXPECT_EQ(std::string(big), p);
  f->dnref();
  s->dnref();
}

TEST(ZVStreamPosix, AllocateSpace) {
  TempDir dir;
  std::string p = dir.file("f");
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, p.c_str(), 0x1003), 0);
  IZVStreamSpaceAlloc* a = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVSTREAMSPACEALLOC, (void**)&a), 0);
  // The file grows to 4096 zero bytes while the stream position stays at 0, so the next write
  // still starts at the beginning.
  EXPECT_EQ(a->allocateSpace(4096), 0);
  EXPECT_EQ(s->seek(0, ZVSTREAM_SEEK_CUR), 0);
  std::string got = read_whole_file(p, "<missing>");
  EXPECT_EQ(got, std::string(4096, '\0'));
  // With 4096 bytes already there, a request for 4 fails. It must neither shorten the file nor
  // move the position; both are checked below.
  EXPECT_EQ(a->allocateSpace(4), BRERR_IO);
  EXPECT_EQ(s->seek(0, ZVSTREAM_SEEK_CUR), 0);
  a->dnref();
  s->dnref();
  EXPECT_EQ(read_whole_file(p, "<missing>").size(), 4096u);
}

TEST(ZVStreamPosix, MapsAFileRegion) {
  TempDir dir;
  std::string p = dir.file("f");
  std::string data = pattern(3 * 4096);
  put_file(p, data);
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* addr = NULL;
  // The offset has to be a multiple of the page size, as mmap demands. Mapping bytes 4096 to 12287
  // instead of the start shows that the offset is honoured, since the pattern differs there.
  ASSERT_EQ(ZVStream__mmap(fd, &addr, 4096, 8192, 1, 0), 0);
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ(memcmp(addr, data.data() + 4096, 8192), 0);
  EXPECT_EQ(ZVStream__munmap(addr, 8192), 0);
  void* bad = NULL;
  EXPECT_LT(ZVStream__mmap(-1, &bad, 0, 4096, 1, 0), 0);
  close(fd);
}

TEST(ZVStreamPosix, XmlCallbacksPassThrough) {
  TempDir dir;
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newRaw(&s, dir.file("f").c_str(), 0x1003), 0);
  EXPECT_EQ(ZVStream__xmlWriter(s, "<a/>", 4), 4);
  // Reading and writing share one position, which stands at 4 after the write; without the step
  // back the reader would find the end of the file.
  s->seek(0, ZVSTREAM_SEEK_SET);
  char buf[8];
  EXPECT_EQ(ZVStream__xmlReader(s, buf, sizeof buf), 4);
  s->dnref();
}

// --- temporary streams -------------------------------------------------------------------

TEST(ZVStreamTemp, OwnNameIsRemovedAtCloseButNotAtRelease) {
  IZVStream* s = NULL;
  ASSERT_EQ(ZVStream__newTempStream(&s, 3, NULL, 0), 0);
  IZVFileStream* f = NULL;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVFILESTREAM, (void**)&f), 0);
  char path[256];
  ASSERT_GT(f->getFilePath(path, sizeof path), 0);
  // The interface reference is returned before the close, so s alone holds the stream when the
  // file is removed. The path was copied out and stays usable after that.
  f->dnref();
  EXPECT_EQ(strncmp(path, "/tmp/xqx_", 9), 0) << path;
  // The six X stand for the generated characters: the check is of the length only, as their values
  // differ from run to run.
  EXPECT_EQ(strlen(path), strlen("/tmp/xqx_XXXXXX"));
  EXPECT_TRUE(exists(path));
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->write("data", 4), 4);
  {
    LogCapture log;
    // Raised before close() because the message about the removal is written during that call.
    brlog_setverbosity(8);
    EXPECT_EQ(s->close(), 0);
    EXPECT_TRUE(log.contains(std::string("Unlinking Temporary Stream @ '") + path + "'"));
  }
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(s->close(), 0);
  s->dnref();

  // Released without close: the file stays (callers close first).
  TempDir dir;
  // Made in a private folder, because the file outlives its stream here: the folder cleans it up
  // and its entry count proves that it stayed.
  ASSERT_EQ(ZVStream__newTempStreamIn(&s, 3, dir.path.c_str(), NULL, 0), 0);
  s->dnref();
  EXPECT_EQ(dir.entries(), 1);
}

TEST(ZVStreamTemp, CallerBufferKeepsTheFile) {
  TempDir dir;
  char path[256];
  IZVStream* s = NULL;
  // Passing a buffer for the name hands the file to the caller: unlike a stream without one,
  // close() leaves it in place.
  ASSERT_EQ(ZVStream__newTempStreamIn(&s, 1, dir.path.c_str(), path, sizeof path), 0);
  EXPECT_EQ(std::string(path).substr(0, dir.path.size() + 5), dir.path + "/xqx_");
  // Eleven characters follow the folder name: "/xqx_" is five, the generated part six.
  EXPECT_EQ(strlen(path), dir.path.size() + 11);
  EXPECT_EQ(s->write("x", 1), BRERR_INVAL);  // flags 1: read-only for this stream
  EXPECT_EQ(s->close(), BRERR_NONE);
  s->dnref();
  EXPECT_TRUE(exists(path));
}

TEST(ZVStreamTemp, NamesAndBufferSizes) {
  TempDir dir;
  std::string slashed = dir.path + "/";
  // The size needed is the length of the folder as given plus 12: eleven characters and the
  // terminator. A trailing slash does not lower it: for a folder of 20 characters with the slash
  // added, 32 bytes are refused and 33 accepted, although the finished name takes only 31
  // characters and its zero.
  struct {
    std::string dir;
    unsigned size;
    brerror_t expect;
  } cases[] = {
      {dir.path, (unsigned)dir.path.size() + 12, 0},
      {slashed, (unsigned)slashed.size() + 12, 0},
      {dir.path, (unsigned)dir.path.size() + 11, BRERR_NOSPACE},
      {slashed, (unsigned)slashed.size() + 11, BRERR_NOSPACE},
  };
  int made = 0;
  for (auto& c : cases) {
    // Eight bytes more than the function is told about, filled with a marker; the first of them is
    // checked afterwards, so a write past the stated size is noticed.
    std::vector<char> buf(c.size + 8, '#');
    IZVStream* s = (IZVStream*)0x1;
    EXPECT_EQ(ZVStream__newTempStreamIn(&s, 3, c.dir.c_str(), buf.data(), c.size), c.expect);
    if (c.expect != 0) {
      EXPECT_EQ(s, (IZVStream*)0x1);
      continue;
    }
    made++;
    std::string name(buf.data());
    EXPECT_EQ(name.size(), dir.path.size() + 11) << name;  // one slash, never two
    EXPECT_EQ(name.find("//"), std::string::npos);
    EXPECT_EQ(buf[c.size], '#');
    EXPECT_EQ(s->close(), BRERR_NONE);
    s->dnref();
  }
  // The two accepted names keep their files because a buffer was passed, and the two refused ones
  // must not have created any.
  EXPECT_EQ(dir.entries(), made);
  IZVStream* s = (IZVStream*)0x1;
  EXPECT_EQ(ZVStream__newTempStreamIn(&s, 3, (dir.path + "/nope").c_str(), NULL, 0), BRERR_NOENT);
  EXPECT_EQ(s, (IZVStream*)0x1);
}

// --- copy pump ----------------------------------------------------------------------------

TEST(ZVStreamPump, ZeroLengthReadsNothing) {
  FakeSource src("abc");
  FakeSink dst;
  EXPECT_EQ(ZVStream__sendTo(&src, &dst, 0), 0);
  EXPECT_EQ(ZVStream__sendToHelper(&src, &dst, 0), 0);
  // A length of 0 means nothing, not "to the end", which is -1. The source must not even be asked,
  // since a read could wait for a peer that has nothing to send.
  EXPECT_TRUE(src.asked.empty());
}

TEST(ZVStreamPump, AsksForFullChunksThenTheRest) {
  FakeSource src(pattern(1 << 20));
  FakeSink dst;
  EXPECT_EQ(ZVStream__sendToHelper(&src, &dst, 300000), 300000);
  // Two full chunks make 262144, so the last request is 300000 - 262144 = 37856. Asking for more
  // would take bytes from the source that the caller did not want copied.
  EXPECT_EQ(src.asked, (std::vector<brsize_t>{131072, 131072, 37856}));
  EXPECT_EQ(dst.data, src.data.substr(0, 300000));
}

TEST(ZVStreamPump, CopiesToTheEndAndFollowsPartialWrites) {
  FakeSource ten("0123456789");
  FakeSink dst;
  EXPECT_EQ(ZVStream__sendToHelper(&ten, &dst, -1), 10);
  // The first read gives all ten bytes. It is short, but that does not count as the end; only the
  // second read, which answers 0, does.
  EXPECT_EQ(ten.asked.size(), 2u);

  FakeSource src(pattern(400000));
  src.script = {1000, 70000, 5};  // short reads, then whatever is asked
  FakeSink slow;
  // The sink takes at most 777 bytes at a time, so a chunk of 1000 goes out as 777 and then the
  // remaining 223. The pump has to move on by what was taken, or bytes would be lost or doubled.
  slow.max_piece = 777;
  slow.script = {0, 0};  // a write that takes nothing is simply repeated
  EXPECT_EQ(ZVStream__sendToHelper(&src, &slow, -1), 400000);
  EXPECT_EQ(slow.data, src.data);
}

namespace {
// A result other than 0 ends the copy. The totals seen go into the vector passed as the context,
// so each test can compare the whole sequence.
int stop_after_first(ZVStreamSendToInfo_s* info) {
  std::vector<int64_t>* seen = static_cast<std::vector<int64_t>*>(info->context);
  seen->push_back(info->written);
  return 1;
}
int keep_going(ZVStreamSendToInfo_s* info) {
  static_cast<std::vector<int64_t>*>(info->context)->push_back(info->written);
  return 0;
}
}  // namespace

TEST(ZVStreamPump, ProgressReportsTotalsAndCanStop) {
  FakeSource src(pattern(1 << 20));
  FakeSink dst;
  std::vector<int64_t> seen;
  // Stopping is not a failure: the result is the count copied so far, one chunk of 131072, and the
  // callback is not asked again.
  EXPECT_EQ(ZVStream__sendToHelper(&src, &dst, 1 << 20, stop_after_first, &seen), 131072);
  EXPECT_EQ(seen, (std::vector<int64_t>{131072}));

  FakeSource src2(pattern(300000));
  FakeSink dst2;
  seen.clear();
  EXPECT_EQ(ZVStream__sendToHelper(&src2, &dst2, -1, keep_going, &seen), 300000);
  // The callback gets running totals, not chunk sizes: 131072, twice that, and then the final part
  // chunk of 37856.
  EXPECT_EQ(seen, (std::vector<int64_t>{131072, 262144, 300000}));
}

TEST(ZVStreamPump, Failures) {
  // What a failure returns depends on what the caller can tell from it. With a known length, a
  // count below that length already shows the break, so two finished chunks give 262144. With
  // nothing copied yet, or with no length to compare, the error code itself has to come back.
  struct {
    const char* name;
    int64_t len;
    long long fail_after;  // destination fails once this much was taken
    int src_fail;          // source read number (1-based) that fails with -11, 0 none
    int64_t expect;
  } cases[] = {
      {"first write fails", 1 << 20, 0, 0, BRERR_IO},
      {"write fails after two chunks, known length", 1 << 20, 262144, 0, 262144},
      // To the end there is no length to compare with: a count would look
      // like the whole source.
      {"write fails after two chunks, to the end", -1, 262144, 0, BRERR_IO},
      {"first read times out", 1 << 20, -1, 1, BRERR_TIMEDOUT},
      {"read times out later, known length", 1 << 20, -1, 3, 262144},
      {"read times out later, to the end", -1, -1, 3, BRERR_TIMEDOUT},
  };
  for (auto& c : cases) {
    FakeSource src(pattern(1 << 20));
    if (c.src_fail > 0) {
      // Each entry before the failing one lets a full chunk through. For src_fail 3 that is two
      // chunks, 262144 bytes, before the timeout.
      for (int i = 1; i < c.src_fail; i++) src.script.push_back(1 << 20);
      src.script.push_back(BRERR_TIMEDOUT);
    }
    FakeSink dst;
    dst.fail_after = c.fail_after;
    LogCapture log;
    EXPECT_EQ(ZVStream__sendToHelper(&src, &dst, c.len), c.expect) << c.name;
    EXPECT_TRUE(log.contains(c.src_fail ? "Failed to read src @ " : "Failed to write dst @ "))
        << c.name;
  }
}

TEST(ZVStreamPump, FileToFile) {
  TempDir dir;
  // Not a multiple of 131072 (seven times that and 82499 more), so the copy also has to end
  // properly on a part chunk.
  std::string data = pattern(1000003);
  put_file(dir.file("in"), data);
  IZVStream *in = NULL, *out = NULL;
  ASSERT_EQ(ZVStream__newRaw(&in, dir.file("in").c_str(), ZVSTREAM_READ), 0);
  ASSERT_EQ(ZVStream__newRaw(&out, dir.file("out").c_str(), 0x5002), 0);
  EXPECT_EQ(in->sendTo(out, -1), (int64_t)data.size());
  in->dnref();
  out->dnref();
  EXPECT_EQ(read_whole_file(dir.file("out"), "<missing>"), data);
}

// --- gather write ---------------------------------------------------------------------------

TEST(ZVStreamWritev, SmallListsAreCollatedIntoOneWrite) {
  std::string a(100, 'a'), b(200, 'b');
  brvector_s vec[] = {{&a[0], 100}, {&b[0], 200}};
  FakeSink dst;
  EXPECT_EQ(ZVStream__writevHelper(&dst, vec, 2), 300);
  EXPECT_EQ(dst.calls, (std::vector<brsize_t>{300}));
  EXPECT_EQ(dst.data, a + b);

  FakeSink shortw;
  // A sink that takes only part of the joined data gives a short count; the helper does not try
  // again, and the caller has to send the rest.
  shortw.max_piece = 120;
  EXPECT_EQ(ZVStream__writevHelper(&shortw, vec, 2), 120);

  // An empty list still makes one write of zero bytes and does not skip the sink.
  FakeSink empty;
  EXPECT_EQ(ZVStream__writevHelper(&empty, vec, 0), 0);
  EXPECT_EQ(empty.calls, (std::vector<brsize_t>{0}));

  // 100 + 200 + 3796 is exactly 4096, the largest total seen here to go out as one write; the 5000
  // bytes of the next test are sent buffer by buffer.
  std::string c(4096 - 300, 'c');
  brvector_s edge[] = {{&a[0], 100}, {&b[0], 200}, {&c[0], (uint32_t)c.size()}};
  FakeSink one;
  EXPECT_EQ(ZVStream__writevHelper(&one, edge, 3), 4096);
  EXPECT_EQ(one.calls.size(), 1u);
}

TEST(ZVStreamWritev, LargeListsGoBufferByBuffer) {
  std::string a(3000, 'a'), b(2000, 'b');
  brvector_s vec[] = {{&a[0], 3000}, {&b[0], 2000}};
  FakeSink dst;
  EXPECT_EQ(ZVStream__writevHelper(&dst, vec, 2), 5000);
  EXPECT_EQ(dst.calls, (std::vector<brsize_t>{3000, 2000}));
  EXPECT_EQ(dst.data, a + b);

  FakeSink shortw;
  // The first buffer is cut at 1000 of 3000, and the second must then not be sent at all: its
  // bytes would follow a gap of 2000 in the stream. The single recorded call proves it.
  shortw.max_piece = 1000;
  {
    LogCapture log;
    // The short write is logged only as detail, so the verbosity is raised for this call and set
    // back to 8 afterwards.
    brlog_setverbosity(16);
    EXPECT_EQ(ZVStream__writevHelper(&shortw, vec, 2), 1000);
    EXPECT_TRUE(log.contains("Short write in simulated writev (0): 1000 != 3000"));
    brlog_setverbosity(8);
  }
  EXPECT_EQ(shortw.calls, (std::vector<brsize_t>{3000}));

  FakeSink failfirst;
  // A failure before anything was taken returns its code; one after the first 3000 bytes returns
  // that count, so the caller knows what has already gone out.
  failfirst.fail_after = 0;
  EXPECT_EQ(ZVStream__writevHelper(&failfirst, vec, 2), BRERR_IO);
  FakeSink failsecond;
  failsecond.fail_after = 3000;
  EXPECT_EQ(ZVStream__writevHelper(&failsecond, vec, 2), 3000);
}

// A write that must take everything: a short one is a fault of its own and
// is not retried, a failed one keeps its own code.
TEST(ZVStreamWriteWhole, AllOrTheFault) {
  const struct {
    const char* name;
    size_t maxPiece;
    long long failAfter;
    brerror_t want;
    const char* kept;
  } cases[] = {
      {"whole", 0, -1, BRERR_NONE, "abcdef"},
      {"short", 4, -1, BRERR_NOSPACE, "abcd"},
      {"failed", 0, 0, BRERR_TIMEDOUT, ""},
  };
  for (const auto& k : cases) {
    FakeSink sink;
    sink.max_piece = k.maxPiece;
    sink.fail_after = k.failAfter;
    sink.fail_code = BRERR_TIMEDOUT;
    EXPECT_EQ(ZVStream__writeWhole(&sink, "abcdef", 6), k.want) << k.name;
    // One request for all six bytes in each case: the short sink kept "abcd", and a second call
    // for "ef" would show up here.
    EXPECT_EQ(sink.calls, (std::vector<brsize_t>{6})) << k.name;
    EXPECT_EQ(sink.data, k.kept) << k.name;
  }
}

// --- line reader ------------------------------------------------------------------

namespace {

struct Lines {
  std::vector<std::string> got;
  // The default equals no line count, so the callback then lets the reading go on to the end.
  int stopAfter = -1;  // answer BRERR_CANCELED at this line
};

brerror_t collect(IZVStream*, const char* line, void* ctx) {
  Lines* l = static_cast<Lines*>(ctx);
  // Stored before the answer is chosen, so the line at which the reading stops is part of the
  // result.
  l->got.push_back(line);
  return (int)l->got.size() == l->stopAfter ? BRERR_CANCELED : BRERR_NONE;
}

}  // namespace

TEST(ZVStreamReadLines, SplitsOnEveryEndCharacterWhateverThePieces) {
  const std::string text = "one\ntwo\r\nthree\rfour";
  // A carriage return and a newline each end a line, so "\r\n" after "two" gives an empty line as
  // well. "four" has no end character and is handed on when the stream ends.
  const std::vector<std::string> want = {"one", "two", "", "three", "four"};
  // Pieces of 1 or 2 bytes put the "\r" and "\n" after "two" into different reads, while pieces of
  // 3 or 5 keep them together; the lines must come out the same.
  for (size_t step : {0, 1, 2, 3, 5}) {
    TextSource src(text, step);
    Lines l;
    EXPECT_EQ(ZVStream__readLines(&src, BRLOG_SEVERITY_DEBUG, collect, &l), 0) << step;
    EXPECT_EQ(l.got, want) << step;
  }
}

TEST(ZVStreamReadLines, StopsAtTheCallbacksAnswerOrTheStreamsError) {
  const std::string abc = "a\nb\nc\n";  // TextSource borrows its text
  TextSource src(abc);
  Lines l;
  l.stopAfter = 2;
  EXPECT_EQ(ZVStream__readLines(&src, BRLOG_SEVERITY_DEBUG, collect, &l), BRERR_CANCELED);
  EXPECT_EQ(l.got, (std::vector<std::string>{"a", "b"}));

  const std::string xy = "x\ny";
  TextSource broken(xy, 0, BRERR_CONNRESET);
  Lines m;
  EXPECT_EQ(ZVStream__readLines(&broken, BRLOG_SEVERITY_DEBUG, collect, &m), BRERR_CONNRESET);
  // The unfinished "y" is dropped when the stream breaks, unlike the last line at a regular end,
  // and the stream's own error is the result.
  EXPECT_EQ(m.got, (std::vector<std::string>{"x"}));
}

TEST(ZVStreamReadLines, AnOverlongLineIsHandedOnInBufferSizedPieces) {
  // Ten characters more than the 4095 handed on at once. The text arrives 1000 bytes at a time, so
  // the cut has to follow the buffer and not the reads. The newline after the remaining ten ends
  // that piece without adding an empty line.
  const std::string longLine(4095 + 10, 'L');
  const std::string text = longLine + "\nnext\n";
  TextSource src(text, 1000);
  Lines l;
  EXPECT_EQ(ZVStream__readLines(&src, BRLOG_SEVERITY_DEBUG, collect, &l), 0);
  ASSERT_EQ(l.got.size(), 3u);
  EXPECT_EQ(l.got[0], std::string(4095, 'L'));
  EXPECT_EQ(l.got[1], std::string(10, 'L'));
  EXPECT_EQ(l.got[2], "next");
}

// Moves the readers' clock on by the next step before each read.
class ClockedSource : public FakeSource {
 public:
  ClockedSource(std::string d, std::deque<int64_t> steps) : FakeSource(std::move(d)), steps_(std::move(steps)) {}
  // The clock moves before the read answers, as if the time had passed while the reader waited in
  // it. When the steps are used up the clock stands still.
  brssize_t read(void* buf, brsize_t len) override {
    if (!steps_.empty()) {
      now += steps_.front();
      steps_.pop_front();
    }
    return FakeSource::read(buf, len);
  }
  // Static, because the line reader takes a plain function and a context pointer; the context is
  // the source itself.
  static int64_t clock(void* ctx) { return static_cast<ClockedSource*>(ctx)->now; }
  int64_t now = 5000;

 private:
  std::deque<int64_t> steps_;
};

TEST(ZVStreamReadLines, ASilentPeerGetsAnEmptyLineSoTheCallerCanStop) {
  struct Case {
    std::deque<int64_t> steps;  // before each read: "first", then two timeouts, then the end
    std::vector<std::string> want;
  } cases[] = {
      {{0, 400, 599, 0}, {"first"}},       // 999 ms after the line: still within the second
      {{0, 400, 600, 0}, {"first", ""}},   // a whole second silent
      {{0, 1000, 0, 0}, {"first", ""}},    // the first timeout already a second later...
      {{0, 1000, 999, 0}, {"first", ""}},  // ...and the empty line restarts the second
      {{0, 1000, 1000, 0}, {"first", "", ""}},
  };
  for (Case& c : cases) {
    ClockedSource src("first\n", c.steps);
    // Six bytes are the whole of "first\n"; then come two timeouts and the end. A timeout does not
    // end the line reader as a broken connection does: the result below is still 0.
    src.script = {6, BRERR_TIMEDOUT, BRERR_TIMEDOUT};
    // The reader keeps a pointer to src, which lives for one pass of the loop only, so the clock
    // has to be reset before the pass ends.
    ZVStream__setLineClock(ClockedSource::clock, &src);
    Lines l;
    EXPECT_EQ(ZVStream__readLines(&src, BRLOG_SEVERITY_DEBUG, collect, &l), 0);
    ZVStream__setLineClock(NULL, NULL);
    EXPECT_EQ(l.got, c.want) << c.steps[1] << " " << c.steps[2];
  }

  // The caller stops at the empty line: its answer ends the reading.
  ClockedSource src("first\n", {0, 2000});
  src.script = {6, BRERR_TIMEDOUT};
  ZVStream__setLineClock(ClockedSource::clock, &src);
  Lines l;
  l.stopAfter = 2;
  EXPECT_EQ(ZVStream__readLines(&src, BRLOG_SEVERITY_DEBUG, collect, &l), BRERR_CANCELED);
  ZVStream__setLineClock(NULL, NULL);
  EXPECT_EQ(l.got, (std::vector<std::string>{"first", ""}));
}
