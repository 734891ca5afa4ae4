// The drive against a service that stops answering (its process stopped
// with SIGSTOP while its sockets stay open), with a real mount: reads fail
// within the transfer bound instead of the minutes a socket time-out would
// take, and what the drive already knows is answered meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brthread.h"
#include "devservice.h"
#include "kestrunefsmount.h"
#include "pfprefs.h"
#include "pyoracle.h"
#include "tcpharness.h"

namespace {

// Instrumented builds run several times slower: every bound these tests
// set, and every wait they allow, is this many times longer there.
const int kSlow = kInstrumentedBuild ? 4 : 1;

// The transfer bound the drive is started with, in seconds (30 by default).
const int kStallSeconds = 6 * kSlow;

// The bound of the interrupt tests, in seconds: long enough that a call
// ending within a fifth of it was ended by its interrupt.
const int kInterruptStallSeconds = 120;

// How long the kernel keeps the drive's answers about names and attributes
// (the drive gives it a second), with a margin for its clock's ticks.
const std::chrono::milliseconds kKernelKeeps(1200);

class DriveStall : public DriveMount {
 protected:
  // Each of pid and the processes it started, as "pid state kernel-wait"
  // lines, each followed by its kernel stack where it can be read (as root):
  // what it waits for in the kernel, such as a page another request holds.
  static std::string whereIs(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = read_whole_file(proc + "/stat");
    size_t paren = stat.rfind(')');
    std::string where = std::to_string(pid) + " " + (paren == std::string::npos ? "gone" : stat.substr(paren + 2, 1)) +
                        " " + read_whole_file(proc + "/wchan") + "\n" + read_whole_file(proc + "/stack");
    std::istringstream children(read_whole_file(proc + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; children >> child;) where += whereIs(child);
    return where;
  }

  // Whether pid, or a process it started, sleeps in the kernel waiting for
  // the drive to answer its request.
  static bool waitsOnDrive(pid_t pid) {
    std::istringstream lines(whereIs(pid));
    for (std::string line; std::getline(lines, line);)
      if (line.find(" S ") != std::string::npos && line.find("wait_answer") != std::string::npos) return true;
    return false;
  }

  // Mounts the drive on own, its files seeded, with a transfer bound of
  // stall seconds.
  void mountOn(DevService& own, int stall) {
    setPref("svcurl", own.apiURL());
    setPref("stalltimeout", std::to_string(stall));
    start(own.valtoken());
  }

  // own seeded with the files (path, content) and mounted with the test's
  // bound.
  void seedAndMount(DevService& own, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& f : files) own.seed(f.first, f.second);
    mountOn(own, kStallSeconds);
    ASSERT_TRUE(waitMounted()) << stderrText();
  }

  // own seeded with dir/a.txt and dir/b.txt and mounted with the test's
  // bound, dir listed once (so the drive holds its names), then own frozen
  // (the caller's Thaw lets it go on).  Returns once what the kernel kept of
  // the listing's answers is out of date, so every call from then on asks
  // the drive: a floor from the listing's end, which a busy machine can
  // only lengthen.
  void listThenFreeze(DevService& own) {
    ASSERT_NO_FATAL_FAILURE(seedAndMount(own, {{"dir/a.txt", "a"}, {"dir/b.txt", "bb"}}));
    ASSERT_EQ(run_command("ls '" + home() + "/dir'"), "a.txt\nb.txt\n");
    const auto listed = std::chrono::steady_clock::now();
    ASSERT_TRUE(own.freeze());
    std::this_thread::sleep_until(listed + kKernelKeeps);
  }

  // Empty when a caller just interrupted ends within a fifth of the
  // interrupt tests' bound (the interrupt, not the bound, ended its call);
  // else where it waits, and it is killed so the test goes on.
  static std::string endsSoon(pid_t caller, int* status) {
    const int fifthMs = kInterruptStallSeconds * 1000 / 5;
    if (eventually([&] { return waitpid(caller, status, WNOHANG) == caller; }, fifthMs)) return "";
    std::string where = whereIs(caller);
    kill(caller, SIGKILL);
    waitpid(caller, status, 0);
    return where;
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
  std::string data(4 * 1024 * 1024, 'd');
  own.seed("frozen.bin", data);
  mountOn(own, kStallSeconds);
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string file = mnt_ + "/Home/frozen.bin";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, (off_t)data.size());

  ASSERT_TRUE(own.freeze());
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

// A file whose download stops part way on a service that still answers
// everything else (its probes too): the read that meets the stall ends with
// EIO within one bound from its own start, not after a second wait on the
// same stalled response; once the stall is lifted, the file opened again
// reads whole.
TEST_F(DriveStall, AReadWhoseDownloadStallsPartWayEndsWithinOneBound) {
  DevService own;
  ASSERT_TRUE(own.ok());
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 2654435761u >> 11);
  ASSERT_NO_FATAL_FAILURE(seedAndMount(own, {{"partway.bin", data}}));
  const std::string file = home() + "/partway.bin";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  own.addFault(R"({"transfer": "GET", "action": "stall", "after_bytes": 100000, "seconds": 300, "times": -1})");
  const std::string err = scratch_ + "/err";
  // dd's single read of a megabyte.
  const int64_t began = brthread__getticks();
  pid_t reader = spawnShell("exec timeout 120 dd if='" + file + "' of=/dev/null bs=1M count=1 2> '" + err + "'");
  ASSERT_GT(reader, 0);
  int status = -1;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  const int64_t took = brthread__getticks() - began;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << read_whole_file(err);
  EXPECT_NE(read_whole_file(err).find("Input/output error"), std::string::npos) << read_whole_file(err);
  const int64_t boundMs = kStallSeconds * 1000;
  EXPECT_LT(took, boundMs * 3 / 2);

  own.control("DELETE", "/faults");
  EXPECT_TRUE(read_whole_file(file) == data) << "the file read again after the stall differs";
}

// Writes data into path through the mount: 0, or the errno of the step that
// failed (the close's is what a copy reports last).
int writeThrough(const std::string& path, const std::string& data, int flags = O_CREAT | O_TRUNC) {
  int fd = open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return errno;
  for (size_t at = 0; at < data.size();) {
    ssize_t n = write(fd, data.data() + at, std::min<size_t>(1 << 20, data.size() - at));
    if (n <= 0) {
      int err = errno;
      close(fd);
      return err;
    }
    at += (size_t)n;
  }
  return close(fd) == 0 ? 0 : errno;
}

// What service holds as the Home folder's file name, by its own word.
std::string storedContent(const DevService& service, const std::string& name) {
  TempFile tree(service.control("GET", std::string("/tree?serviceid=") + DevService::kHome));
  std::string fileid = run_python("import json\nprint(''.join(f['fileid'] for f in json.load(open('" + tree.path() +
                                  "'))['files'] if f['name'] == '" + name + "'), end='')");
  EXPECT_FALSE(fileid.empty()) << name;
  return fileid.empty() ? std::string() : service.content(fileid);
}

// A copy into the drive whose answer the service holds back after the whole
// body came in ends as it ended on the service: an answer later than a
// stall but within the time storing the body may take is waited for; when
// no answer comes, the close succeeds only if the service holds the whole
// content.
TEST_F(DriveStall, LateAnswerAfterTheBodyEndsAsTheServiceDid) {
  const int stall = kStallSeconds;
  setPref("stalltimeout", std::to_string(stall));
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  // 96 MiB for the late answer: the drive allows 24 s beyond the stall bound
  // for the service to store it before answering, the margin a starved
  // service needs.  An answer that never comes is waited for as long, so
  // those cases send 8 MiB (2 s beyond the bound): what decides their close,
  // the service's file against the body's length and end, is the same.
  std::string data(96 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 2654435761u >> 13);
  const std::string held = std::to_string(stall + 1);
  struct Case {
    const char* name;
    std::string rule;
    size_t size;
    int closes;  // the close's errno
    bool stored;
  } cases[] = {
      {"late.bin", "{\"transfer\": \"PUT\", \"action\": \"stall\", \"seconds\": " + held + "}", data.size(), 0, true},
      {"stored.bin", "{\"transfer\": \"PUT\", \"action\": \"stall\", \"seconds\": 600, \"stored\": true}", 8 << 20, 0,
       true},
      {"lost.bin", "{\"transfer\": \"PUT\", \"action\": \"stall\", \"seconds\": 600}", 8 << 20, EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = data.substr(0, c.size);
    // The file exists, empty, first: the rule meets the PUT of the body,
    // not the one that empties a file opened with O_TRUNC.
    ASSERT_EQ(writeThrough(home() + "/" + c.name, ""), 0);
    svc_->clearLog();
    svc_->addFault(c.rule);
    EXPECT_EQ(writeThrough(home() + "/" + c.name, body, 0), c.closes);
    // What the service holds when the close answered.
    const std::string stored = storedContent(*svc_, c.name);
    EXPECT_EQ(stored == body, c.stored) << stored.size();
  }
}

// An upload the service stops taking part way (it reads the first bytes of
// the body, then no more, and still answers everything else): the write
// that meets the stall, each write after it and the close each end within
// one bound from their own start, the upload failing with EIO; once the
// stall is lifted, the file is written whole again.
TEST_F(DriveStall, AnUploadThatStallsPartWayEndsEachCallWithinOneBound) {
  DevService own;
  ASSERT_TRUE(own.ok());
  mountOn(own, kStallSeconds);
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string file = home() + "/stalled.bin";
  // The file exists first: the rule meets the body's PUT, not the create's.
  ASSERT_EQ(writeThrough(file, ""), 0);
  own.addFault(R"({"transfer": "PUT", "action": "stall", "after_bytes": 100000, "seconds": 300, "times": -1})");
  // Megabyte writes until one fails (the sockets' buffers take several
  // before a send waits), then the close; the longest write and the
  // close, each in milliseconds, with their errnos.  The alarm ends a
  // writer the drive never answers.
  std::vector<std::vector<std::string>> rows = python_rows("path = '" + file + "'\n" + R"(
import os, signal, time
signal.alarm(120)
fd = os.open(path, os.O_WRONLY)
block = bytes(range(256)) * 4096
longest, err = 0, 0
for i in range(256):
    began = time.monotonic()
    try:
        os.write(fd, block)
    except OSError as e:
        err = e.errno
    longest = max(longest, time.monotonic() - began)
    if err:
        break
began, closeErr = time.monotonic(), 0
try:
    os.close(fd)
except OSError as e:
    closeErr = e.errno
print(int(longest * 1000), err, int((time.monotonic() - began) * 1000), closeErr)
)");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 4u);
  const int64_t boundMs = kStallSeconds * 1000;
  EXPECT_LT(std::stoll(rows[0][0]), boundMs * 3 / 2) << "the longest write";
  EXPECT_EQ(std::stoi(rows[0][1]), EIO) << "a write after the stall";
  EXPECT_LT(std::stoll(rows[0][2]), boundMs * 3 / 2) << "the close";
  EXPECT_EQ(std::stoi(rows[0][3]), EIO) << "the close";

  own.control("DELETE", "/faults");
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 2654435761u >> 9);
  EXPECT_EQ(writeThrough(file, data), 0) << stderrText();
  EXPECT_TRUE(storedContent(own, "stalled.bin") == data);
}

// Writes through two handles opened before the service froze: the first
// waits out the bound and fails; the second, meeting the host the drive
// now holds as stalled, is refused at once and retried only within the
// bound from its own start, then fails too, instead of retrying for the
// drive's whole retry window.
TEST_F(DriveStall, AWriteOnAStalledHostEndsWithinOneBound) {
  DevService own;
  ASSERT_TRUE(own.ok());
  ASSERT_NO_FATAL_FAILURE(seedAndMount(own, {{"one.bin", "1"}, {"two.bin", "2"}}));
  int fds[2];
  int i = 0;
  for (const char* name : {"one.bin", "two.bin"}) {
    fds[i] = open((home() + "/" + name).c_str(), O_WRONLY);
    ASSERT_GE(fds[i++], 0) << name << ": " << strerror(errno);
  }
  ASSERT_TRUE(own.freeze());
  Thaw thaw{this, own.pid()};
  const int64_t boundMs = kStallSeconds * 1000;
  const std::string block(1 << 20, 'w');
  for (int fd : fds) {
    SCOPED_TRACE(fd == fds[0] ? "the first write" : "the write after it");
    const int64_t began = brthread__getticks();
    EXPECT_EQ(write(fd, block.data(), block.size()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(brthread__getticks() - began, boundMs * 3 / 2);
  }
  for (int fd : fds) close(fd);
}

// A signal to a reader waiting on the frozen service ends its read (the
// kernel's interrupt is answered) long before the transfer bound would.
TEST_F(DriveStall, InterruptedReaderEndsAtOnce) {
  DevService own;
  ASSERT_TRUE(own.ok());
  own.seed("frozen.bin", std::string(4 * 1024 * 1024, 'i'));
  mountOn(own, kInterruptStallSeconds);
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string file = mnt_ + "/Home/frozen.bin";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_TRUE(own.freeze());
  Thaw thaw{this, own.pid()};
  pid_t reader = spawnShell("exec dd if='" + file + "' of=/dev/null bs=1M 2>/dev/null");
  ASSERT_GT(reader, 0);
  // The reader waits in the drive's read (its process sleeps in the kernel).
  EXPECT_TRUE(eventually([&] { return waitsOnDrive(reader); }, 20000));
  ASSERT_EQ(kill(reader, SIGINT), 0);
  int status = -1;
  EXPECT_EQ(endsSoon(reader, &status), "") << "the drive's log:\n" << stderrText();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// The bytes pid has read so far (its rchar), or -1 once it is gone.
long long bytesRead(pid_t pid) {
  std::istringstream io(read_whole_file("/proc/" + std::to_string(pid) + "/io"));
  for (std::string name; io >> name;) {
    long long n = -1;
    io >> n;
    if (name == "rchar:") return n;
  }
  return -1;
}

// The same for a reader whose file stopped coming part way: the service
// sent the first megabytes of the download and then went silent with the
// connection open, by a stall of its reply or by being stopped as a whole.
TEST_F(DriveStall, ReaderInterruptedMidTransferEndsAtOnce) {
  const std::string trickle =
      "{\"transfer\": \"GET\", \"action\": \"trickle\", \"rate\": 1048576, \"chunk\": 65536, \"times\": 1000}";
  struct Case {
    const char* name;
    std::string rule;
    bool stop;  // the service is stopped once the reader has its first megabyte
    const char* reader;
  } cases[] = {
      // The drive's sequential GETs ask 128, 256 and 512 KiB, 1 MiB from
      // 896 KiB, 2 MiB from 1920 KiB, then more from 3968 KiB: the sixth
      // stalls inside its body, well past the first megabyte.  (A reader
      // waits in the kernel's read-ahead of the window after its own, whose
      // request of up to 1 MiB is answered whole: a stall in the fifth
      // would hold it before its first megabyte.)
      {"stalled.bin",
       "[{\"transfer\": \"GET\", \"action\": \"trickle\", \"rate\": 1073741824, \"chunk\": 65536, \"times\": 5},"
       " {\"transfer\": \"GET\", \"action\": \"stall\", \"after_bytes\": 262144, \"seconds\": 600, \"times\": 1000}]",
       false, "dd bs=64k if="},
      {"stopped.bin", trickle, true, "cat "},
      {"direct.bin", trickle, true, "dd iflag=direct bs=4k if="},
  };
  DevService own;
  ASSERT_TRUE(own.ok());
  for (const Case& c : cases) own.seed(c.name, std::string(8 * 1024 * 1024, 'h'));
  mountOn(own, kInterruptStallSeconds);
  ASSERT_TRUE(waitMounted()) << stderrText();
  Thaw thaw{this, own.pid()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home() + "/" + c.name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    own.control("POST", "/faults/clear");
    own.addFault(c.rule);
    pid_t reader = spawnShell(std::string("exec ") + c.reader + "'" + file + "' > /dev/null 2>&1");
    ASSERT_GT(reader, 0);
    EXPECT_TRUE(eventually([&] { return bytesRead(reader) >= (1 << 20); }, 20000 * kSlow)) << whereIs(reader);
    if (c.stop) {
      ASSERT_TRUE(own.freeze());
    }
    // Part of the file came through, and the reader waits on the drive for
    // the rest.
    EXPECT_TRUE(eventually([&] { return waitsOnDrive(reader); }, 20000 * kSlow)) << whereIs(reader);
    ASSERT_EQ(kill(reader, SIGINT), 0);
    int status = -1;
    EXPECT_EQ(endsSoon(reader, &status), "") << "the drive's log:\n" << stderrText();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    ASSERT_EQ(kill(own.pid(), SIGCONT), 0);
  }
}

// Whether the thread tid of this process sleeps in the kernel waiting for
// the drive to answer its request.
bool threadWaitsOnDrive(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string stat = read_whole_file(task + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 2, 1, "S") == 0 &&
         read_whole_file(task + "/wchan").find("wait_answer") != std::string::npos;
}

// A thread reading 64 KiB at offset from fd (opened O_DIRECT, so the read
// is one request of its own to the drive, with no read-ahead).
struct HandleReader {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  ssize_t got = 0;
  int err = 0;
  std::thread thread;

  HandleReader(int fd, off_t offset) {
    thread = std::thread([this, fd, offset] {
      tid = (pid_t)gettid();
      void* buf = nullptr;
      if (posix_memalign(&buf, 4096, 65536) != 0) abort();
      got = pread(fd, buf, 65536, offset);
      err = errno;
      free(buf);
      done = true;
    });
  }
  ~HandleReader() {
    if (thread.joinable()) thread.join();
  }
  bool waitsOnDrive() const { return tid != 0 && threadWaitsOnDrive(tid); }
  void interrupt() { pthread_kill(thread.native_handle(), SIGUSR1); }
};

// Two reads of one handle: one the frozen service holds, and one waiting
// behind it for the handle.  A signal to the waiting reader ends its read
// at once, and only its: the held one still waits, until its own signal
// ends it too.
TEST_F(DriveStall, AnInterruptEndsOnlyItsOwnReadOfAHandle) {
  DevService own;
  ASSERT_TRUE(own.ok());
  own.seed("shared.bin", std::string(8 * 1024 * 1024, 's'));
  mountOn(own, kInterruptStallSeconds);
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string file = home() + "/shared.bin";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  int fd = open(file.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct sigaction quiet = {}, before;
  quiet.sa_handler = [](int) {};  // no SA_RESTART: the read answers EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
  ASSERT_TRUE(own.freeze());
  {
    Thaw thaw{this, own.pid()};
    HandleReader held(fd, 4 << 20);
    EXPECT_TRUE(eventually([&] { return held.waitsOnDrive(); }, 20000 * kSlow));
    HandleReader behind(fd, 0);
    EXPECT_TRUE(eventually([&] { return behind.waitsOnDrive(); }, 20000 * kSlow));
    behind.interrupt();
    const int fifthMs = kInterruptStallSeconds * 1000 / 5;
    EXPECT_TRUE(eventually([&] { return behind.done.load(); }, fifthMs)) << "the drive's log:\n" << stderrText();
    EXPECT_FALSE(held.done) << "a read nobody interrupted ended: " << held.got << " " << strerror(held.err);
    held.interrupt();
    EXPECT_TRUE(eventually([&] { return held.done.load(); }, fifthMs));
    held.thread.join();
    behind.thread.join();
    EXPECT_EQ(behind.got, -1);
    EXPECT_EQ(behind.err, EINTR);
    EXPECT_EQ(held.got, -1);
    EXPECT_EQ(held.err, EINTR);
  }
  close(fd);
  sigaction(SIGUSR1, &before, nullptr);
}

// A folder listed before the service froze is listed again from what the
// drive holds, within the stall bound, not failed after two of them.
TEST_F(DriveStall, FrozenServiceListsAListedFolderFromWhatTheDriveHolds) {
  DevService own;
  ASSERT_TRUE(own.ok());
  Thaw thaw{this, own.pid()};
  ASSERT_NO_FATAL_FAILURE(listThenFreeze(own));
  const std::string dir = home() + "/dir";
  const std::string listing = scratch_ + "/listing";
  const int64_t began = brthread__getticks();
  pid_t lister = spawnShell("exec timeout 120 ls '" + dir + "' > '" + listing + "' 2> '" + scratch_ + "/err'");
  ASSERT_GT(lister, 0);
  int status = -1;
  ASSERT_EQ(waitpid(lister, &status, 0), lister);
  const int64_t took = brthread__getticks() - began;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_whole_file(scratch_ + "/err");
  EXPECT_EQ(read_whole_file(listing), "a.txt\nb.txt\n");
  EXPECT_LT(took, kStallSeconds * 1000 * 7 / 4);
}

// Calls on a frozen service each end within one bound from their own start,
// with a margin of a fifth of it for a loaded machine: a create alone,
// which makes more than one service call, does not wait past the bound for
// its second one; and of calls started together in one listed folder, those
// the kernel queues behind a create (it holds the folder's lock across it)
// do not wait on after it.  The folder's listing comes from what the drive
// holds.
TEST_F(DriveStall, CallsOnAFrozenServiceEachEndWithinOneBound) {
  DevService own;
  ASSERT_TRUE(own.ok());
  ASSERT_NO_FATAL_FAILURE(seedAndMount(own, {{"dir/a.txt", "a"}, {"dir/b.txt", "bb"}}));
  const std::string dir = home() + "/dir";
  ASSERT_EQ(run_command("ls '" + dir + "'"), "a.txt\nb.txt\n");
  Thaw thaw{this, own.pid()};
  const int64_t boundMs = kStallSeconds * 1000;
  const int64_t withinMs = boundMs * 3 / 2;
  // Each round meets a service frozen afresh, starts its calls at once and
  // waits for all of them; then the service goes on until the drive finds
  // it answering again.
  const std::vector<std::string> rounds[] = {
      {"touch '" + home() + "/x'"},
      {
          "touch '" + dir + "/x'",
          "mkdir '" + dir + "/d'",
          "cat '" + dir + "/a.txt'",
          "stat '" + dir + "/unknown'",
          "touch '" + dir + "/y'",
          "ls '" + dir + "' > '" + scratch_ + "/listing'",
      },
  };
  int thawed = 0;
  for (const std::vector<std::string>& calls : rounds) {
    ASSERT_TRUE(own.freeze());
    // Past what the kernel kept of earlier answers, so every call must ask
    // the drive.
    std::this_thread::sleep_for(kKernelKeeps);
    struct Running {
      pid_t pid;
      int64_t began;
    };
    std::vector<Running> running;
    for (const std::string& call : calls) {
      const int64_t began = brthread__getticks();
      pid_t pid = spawnShell("exec timeout 120 " + call + " 2> /dev/null");
      ASSERT_GT(pid, 0);
      running.push_back({pid, began});
    }
    for (size_t i = 0; i < running.size(); i++) {
      int status = -1;
      ASSERT_EQ(waitpid(running[i].pid, &status, 0), running[i].pid);
      EXPECT_LT(brthread__getticks() - running[i].began, withinMs) << calls[i];
    }
    ASSERT_EQ(kill(own.pid(), SIGCONT), 0);
    const std::string probe = home() + "/thawed" + std::to_string(thawed++);
    ASSERT_TRUE(eventually([&] { return sh("touch '" + probe + "'") == 0; }, 20000 * kSlow)) << stderrText();
  }
  EXPECT_EQ(read_whole_file(scratch_ + "/listing"), "a.txt\nb.txt\n");
}

// Every call that waits on the frozen service ends when its caller is
// interrupted, long before the bound: opening a file, creating one,
// listing a folder not listed before.
TEST_F(DriveStall, InterruptedCallsEndAtOnce) {
  DevService own;
  ASSERT_TRUE(own.ok());
  own.seed("closed.txt", "c");
  own.seed("unlisted/x.txt", "x");
  mountOn(own, kInterruptStallSeconds);
  ASSERT_TRUE(waitMounted()) << stderrText();
  struct stat st;
  ASSERT_EQ(stat((home() + "/closed.txt").c_str(), &st), 0);
  ASSERT_EQ(stat((home() + "/unlisted").c_str(), &st), 0);
  ASSERT_TRUE(own.freeze());
  Thaw thaw{this, own.pid()};
  const std::string calls[] = {
      "exec cat '" + home() + "/closed.txt'",
      "exec touch '" + home() + "/new.txt'",
      "exec ls '" + home() + "/unlisted'",
  };
  for (const std::string& call : calls) {
    SCOPED_TRACE(call);
    pid_t caller = spawnShell(call + " > /dev/null 2>&1");
    ASSERT_GT(caller, 0);
    EXPECT_TRUE(eventually([&] { return waitsOnDrive(caller); }, 20000 * kSlow));
    ASSERT_EQ(kill(caller, SIGINT), 0);
    int status = -1;
    EXPECT_EQ(endsSoon(caller, &status), "");
  }
}

// A caller signalled as its call is sent: the interrupt may reach the
// drive before the call's handler has begun, and is answered there as
// later.  Seeded delays put the signal at different moments; every caller
// ends, and the drive lives on.  A reader's interrupt that comes as its
// download asks for a connection ends the download too.
TEST_F(DriveStall, CallsInterruptedAsTheyAreSentLeaveTheDriveRunning) {
  DevService own;
  ASSERT_TRUE(own.ok());
  own.seed("closed.txt", "c");
  mountOn(own, kInterruptStallSeconds);
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string file = home() + "/closed.txt";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_TRUE(own.freeze());
  Thaw thaw{this, own.pid()};
  const unsigned seed = 20261216;
  std::mt19937 delays(seed);
  // Eight callers a round: the drive's threads then compete, and one of
  // them reading a request is more often overtaken by its interrupt.
  for (int round = 0; round < 80; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::vector<pid_t> callers;
    for (int i = 0; i < 8; i++) {
      pid_t caller = spawnShell("exec cat '" + file + "' > /dev/null 2>&1");
      ASSERT_GT(caller, 0);
      callers.push_back(caller);
    }
    usleep(delays() % 2000);
    for (pid_t caller : callers) ASSERT_EQ(kill(caller, SIGINT), 0);
    for (pid_t caller : callers) {
      int status = -1;
      EXPECT_EQ(endsSoon(caller, &status), "");
    }
    ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the drive ended:\n" << stderrText();
  }
  // The service back, the drive serves the file as before.
  ASSERT_EQ(kill(own.pid(), SIGCONT), 0);
  EXPECT_EQ(read_whole_file(file), "c");
}

}  // namespace
