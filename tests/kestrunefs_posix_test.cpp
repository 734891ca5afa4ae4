// What a program writes through the drive is what it reads back and what
// the service holds: open, truncate and ftruncate with their refusals,
// sizes and times; shorter overwrites and refused uploads; reads the service
// refuses; renames of a file open for writing; listings cut by the service;
// upload failures of a handle made stale by another; the status file; and
// random operations with mapped writes checked after every step.  A real
// mount against the emulated service, as root.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devservice.h"
#include "kestrunefsmount.h"
#include "pfprefs.h"
#include "qxfsapp.h"
#include "tcpharness.h"
#include "testpaths.h"

namespace {

class DrivePosix : public DriveMount {
 protected:
  void SetUp() override {
    DriveMount::SetUp();
    mount();
  }
  void mount() {
    start(svc_->valtoken());
    ASSERT_TRUE(waitMounted()) << stderrText();
  }

  // A field of the service's own record of the Home file named name (the
  // first of that name), or "" when there is none.
  static std::string stored(const std::string& name, const std::string& field) {
    TempFile tree(svc_->control("GET", "/tree?serviceid=" + std::string(DevService::kHome)));
    std::string v = run_python("import json\n"
                               "for f in json.load(open('" + tree.path() + "'))['files']:\n"
                               "    if f['name'] == '" + name + "':\n"
                               "        print(f.get('" + field + "', ''))\n"
                               "        break\n");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  static std::string storedContent(const std::string& name) { return svc_->content(stored(name, "fileid")); }
};

struct stat statOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

// An old time set on a file, so that any change the drive makes to its
// times shows.
const time_t kOld = 1000000000;

void setOldTimes(const std::string& path) {
  struct timespec ts[2] = {{kOld, 0}, {kOld, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << strerror(errno);
}

// errno of a call, 0 when it succeeded.
int errnoOf(int rc) { return rc < 0 ? errno : 0; }

int openAndClose(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  return close(fd) == 0 ? 0 : errno;
}

// The refusals of open, truncate and ftruncate, each with its errno; and a
// refused call changes neither size nor content.
TEST_F(DrivePosix, RefusalsAnswerTheirErrno) {
  std::string h = home();
  ASSERT_EQ(sh("mkdir '" + h + "/dir' && printf 'hello world' > '" + h + "/f'"), 0);
  svc_->control("POST", "/seed",
                std::string("{\"serviceid\": \"50000000-0000-4000-8000-000000000002\", \"path\": \"Shared "
                            "Album/kept.txt\", \"data\": \"kept\"}"));
  const std::string album = mnt_ + "/Team Folders/Shared Album/kept.txt";
  const std::string status = mnt_ + "/" + QXFS_STATUSFILE_NAME;
  int ro = open((h + "/f").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  } cases[] = {
      {"open of a missing file", [&] { return openAndClose(h + "/missing", O_RDONLY); }, ENOENT},
      {"open in a missing folder", [&] { return openAndClose(h + "/none/f", O_WRONLY | O_CREAT); }, ENOENT},
      {"exclusive create of a file", [&] { return openAndClose(h + "/f", O_WRONLY | O_CREAT | O_EXCL); }, EEXIST},
      {"open of a folder to write", [&] { return openAndClose(h + "/dir", O_WRONLY); }, EISDIR},
      {"open of a file as a folder", [&] { return openAndClose(h + "/f", O_RDONLY | O_DIRECTORY); }, ENOTDIR},
      {"truncating open in a read-only album", [&] { return openAndClose(album, O_WRONLY | O_TRUNC); }, EACCES},
      {"open of the status file to write", [&] { return openAndClose(status, O_WRONLY | O_APPEND); }, EACCES},
      {"truncate of a missing file", [&] { return errnoOf(truncate((h + "/missing").c_str(), 1)); }, ENOENT},
      {"truncate of a folder", [&] { return errnoOf(truncate((h + "/dir").c_str(), 1)); }, EISDIR},
      {"truncate to a negative size", [&] { return errnoOf(truncate((h + "/f").c_str(), -1)); }, EINVAL},
      {"truncate in a read-only album", [&] { return errnoOf(truncate(album.c_str(), 1)); }, EACCES},
      {"truncate of the status file", [&] { return errnoOf(truncate(status.c_str(), 0)); }, EACCES},
      // The service holds no file that far past its end.
      {"truncate beyond what the service holds", [&] { return errnoOf(truncate((h + "/f").c_str(), 1 << 30)); },
       EFBIG},
      {"write far past the end", [&] {
         int fd = open((h + "/f").c_str(), O_WRONLY);
         int e = errnoOf((int)pwrite(fd, "z", 1, (off_t)1 << 30));
         return close(fd) == 0 ? e : errno;
       }, EFBIG},
      {"ftruncate of a read-only descriptor", [&] { return errnoOf(ftruncate(ro, 1)); }, EINVAL},
      {"ftruncate beyond what the service holds", [&] {
         int fd = open((h + "/f").c_str(), O_WRONLY);
         int e = errnoOf(ftruncate(fd, (off_t)1 << 30));
         close(fd);
         return e;
       }, EFBIG},
  };
  for (const Case& c : cases) {
    int got = c.call();
    EXPECT_EQ(got, c.err) << c.what << ": " << strerror(got);
  }
  close(ro);
  EXPECT_EQ(read_whole_file(h + "/f"), "hello world");
  EXPECT_EQ(storedContent("f"), "hello world");
  EXPECT_EQ(read_whole_file(album), "kept");
  // The status file shows itself read-only.
  EXPECT_EQ(statOf(status).st_mode & 0222, 0u);
  EXPECT_NE(sh("echo x >> '" + status + "' 2>/dev/null"), 0);
}

// Each call that changes the size leaves the size asked for, on the mount
// and on the service, and moves the modified and change times (sent to the
// service too).
TEST_F(DrivePosix, SizesAndTimesAfterEachCall) {
  const std::string f = home() + "/sized";
  const std::string content = "0123456789abcdefghijklmnopqrs";  // 29 bytes
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string want;
  } cases[] = {
      {"truncating open without a write", [&] { return openAndClose(f, O_WRONLY | O_TRUNC); }, ""},
      {"truncating open for reading and writing", [&] { return openAndClose(f, O_RDWR | O_TRUNC); }, ""},
      {"truncating open and a shorter write", [&] {
         int fd = open(f.c_str(), O_WRONLY | O_TRUNC);
         int e = write(fd, "wxyz", 4) == 4 ? 0 : errno;
         return close(fd) == 0 ? e : errno;
       }, "wxyz"},
      {"truncate down", [&] { return errnoOf(truncate(f.c_str(), 10)); }, content.substr(0, 10)},
      {"truncate up", [&] { return errnoOf(truncate(f.c_str(), 40)); }, content + std::string(11, '\0')},
      {"ftruncate down", [&] {
         int fd = open(f.c_str(), O_WRONLY);
         int e = errnoOf(ftruncate(fd, 3));
         return close(fd) == 0 ? e : errno;
       }, content.substr(0, 3)},
      {"ftruncate to zero, then a write", [&] {
         int fd = open(f.c_str(), O_RDWR);
         int e = errnoOf(ftruncate(fd, 0));
         if (e == 0 && pwrite(fd, "ab", 2, 5) != 2) e = errno;
         return close(fd) == 0 ? e : errno;
       }, std::string(5, '\0') + "ab"},
      {"a write in the middle", [&] {
         int fd = open(f.c_str(), O_WRONLY);
         int e = pwrite(fd, "XY", 2, 4) == 2 ? 0 : errno;
         return close(fd) == 0 ? e : errno;
       }, "0123XY6789abcdefghijklmnopqrs"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sh("printf '" + content + "' > '" + f + "'"), 0) << c.what;
    setOldTimes(f);
    time_t before = time(nullptr);
    ASSERT_EQ(c.call(), 0) << c.what << ": " << strerror(errno);
    struct stat st = statOf(f);
    EXPECT_EQ(st.st_size, (off_t)c.want.size()) << c.what;
    EXPECT_EQ(read_whole_file(f), c.want) << c.what;
    EXPECT_GE(st.st_mtime, before) << c.what;
    EXPECT_GE(st.st_ctime, before) << c.what;
    EXPECT_TRUE(storedContent("sized") == c.want) << c.what;
    EXPECT_GE(atoll(stored("sized", "mtime").c_str()) / 1000, (long long)before) << c.what;
  }
}

// After a shorter overwrite a shared mapping of the whole file holds just
// the new bytes; after a refused upload the size is what the service holds.
TEST_F(DrivePosix, SizeAfterAWriteIsTheServices) {
  const std::string f = home() + "/short";
  ASSERT_EQ(sh("printf '%029d' 7 > '" + f + "'"), 0);
  ASSERT_EQ(sh("printf abcd > '" + f + "'"), 0);
  int fd = open(f.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(st.st_size, 4);
  void* m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  EXPECT_EQ(std::string((const char*)m, 8), std::string("abcd") + std::string(4, '\0'));
  munmap(m, 4096);
  close(fd);

  svc_->addFault("{\"transfer\": \"PUT\", \"status\": 500, \"times\": -1}");
  ASSERT_EQ(sh("head -c 3000000 /dev/urandom > '" + scratch_ + "/up.bin'"), 0);
  EXPECT_NE(sh("cp '" + scratch_ + "/up.bin' '" + home() + "/refused.bin' 2>/dev/null"), 0);
  svc_->control("DELETE", "/faults");
  EXPECT_EQ(std::to_string(statOf(home() + "/refused.bin").st_size), stored("refused.bin", "size"));
  EXPECT_EQ(stored("refused.bin", "size"), "0");
}

// A listed file whose content the service refuses (an answer of 404, or of
// 416 for a range inside the listed size) reads as an error, never as an
// empty or short success; a file that shrank at the service reads to its
// new end.
TEST_F(DrivePosix, RefusedReadIsAnError) {
  const struct {
    int status;
    const char* name;
  } refusals[] = {{404, "gone404.bin"}, {416, "gone416.bin"}};
  for (const auto& r : refusals) {
    std::string fid = svc_->seed(r.name, std::string(10000, 'g'));
    svc_->addFault("{\"transfer\": \"GET\", \"path\": \"" + fid + "\", \"status\": " + std::to_string(r.status) +
                   ", \"times\": -1}");
    EXPECT_EQ(statOf(home() + "/" + r.name).st_size, 10000);
    int st = 0;
    std::string err = run_command("dd if='" + home() + "/" + r.name + "' of=/dev/null status=none 2>&1", &st);
    EXPECT_NE(st, 0) << r.status;
    EXPECT_NE(err.find("Input/output error"), std::string::npos) << r.status << ": " << err;
  }
  svc_->seed("shrunk.bin", std::string(10000, 's'));
  EXPECT_EQ(statOf(home() + "/shrunk.bin").st_size, 10000);
  svc_->seed("shrunk.bin", std::string(100, 't'));
  EXPECT_EQ(read_whole_file(home() + "/shrunk.bin"), std::string(100, 't'));
}

// A file renamed while open for writing keeps growing under its new name,
// and reads whole once closed.
TEST_F(DrivePosix, RenameWhileOpenForWriting) {
  std::string data(50000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + i % 26);
  const std::string a = home() + "/log", b = home() + "/log.1";
  int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), 20000), 20000);
  ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
  ASSERT_EQ(write(fd, data.data() + 20000, 30000), 30000);
  EXPECT_EQ(statOf(b).st_size, 50000);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(statOf(b).st_size, 50000);
  EXPECT_TRUE(read_whole_file(b) == data);
  EXPECT_TRUE(storedContent("log.1") == data);
}

// A listing the service cuts after its first page ends ls with an error and
// leaves the folder unknown, not empty past that page: every file is still
// found, and an exclusive create of one is refused.
TEST_F(DrivePosix, CutListingLeavesTheFolderIncomplete) {
  std::string paths;
  for (int i = 0; i < 120; i++) paths += std::string(i ? ", " : "") + "\"cut/n" + std::to_string(i) + "\"";
  svc_->control("POST", "/seedmany",
                "{\"serviceid\": \"" + std::string(DevService::kHome) + "\", \"paths\": [" + paths + "]}");
  svc_->addFault(R"({"method": "listFiles", "args": {"offset": "50"}, "code": 500, "times": -1})");
  int st = 0;
  std::string out = run_command("ls '" + home() + "/cut' 2>&1", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
  int missing = 0;
  for (int i = 0; i < 120; i++) {
    struct stat s;
    if (stat((home() + "/cut/n" + std::to_string(i)).c_str(), &s) != 0) missing++;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(openAndClose(home() + "/cut/n119", O_WRONLY | O_CREAT | O_EXCL), EEXIST);
}

// An upload that fails while another handle's write makes this one reopen
// its stream is still answered to this writer's close.
TEST_F(DrivePosix, UploadErrorOfAStaleHandleReachesItsClose) {
  std::string out = run_python(
      "import json, os, urllib.request\n"
      "p = '" + home() + "/stale.bin'\n"
      "a = os.open(p, os.O_RDWR | os.O_CREAT | os.O_DIRECT, 0o644)\n"
      "b = os.open(p, os.O_RDWR)\n"
      "os.pwrite(b, b'b' * 10, 0)\n"
      "os.fsync(b)\n"
      "req = urllib.request.Request('" + svc_->base() + "/_control/faults', method='POST',\n"
      "    data=json.dumps({'transfer': 'PUT', 'status': 500}).encode(),\n"
      "    headers={'Content-Type': 'application/json'})\n"
      "urllib.request.urlopen(req).read()\n"
      "os.pwrite(a, b'a' * 100000, 0)\n"
      "os.pwrite(b, b'c', 200000)\n"
      "os.pread(a, 10, 0)\n"
      "os.close(b)\n"
      "try:\n"
      "    os.close(a)\n"
      "    print('closed')\n"
      "except OSError as e:\n"
      "    print(e.errno)\n");
  EXPECT_EQ(out, std::to_string(EIO) + "\n");
}

// A handle's first read asks the service for a bounded range near what was
// read, never the rest of the file: a program reading a little of a large
// file (through a new open each time, or one handle at random places) costs
// the service that little.
TEST_F(DrivePosix, AHandlesFirstReadAsksABoundedRange) {
  const size_t size = 8 << 20;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) data[i] = (char)(i * 2654435761u >> 11);
  svc_->seed("large.bin", data);
  const std::string file = home() + "/large.bin";
  struct stat st = statOf(file);
  ASSERT_EQ(st.st_size, (off_t)size);
  svc_->clearLog();
  const off_t offsets[] = {5 << 20, 1 << 20, 3 << 20};
  std::vector<char> buf(65536);
  for (off_t at : offsets) {
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pread(fd, buf.data(), buf.size(), at), (ssize_t)buf.size()) << strerror(errno);
    EXPECT_TRUE(std::string(buf.data(), buf.size()) == data.substr((size_t)at, buf.size())) << at;
    close(fd);
  }
  const std::vector<DevService::Request> log = svc_->fileRequests();
  EXPECT_FALSE(log.empty());
  for (const DevService::Request& r : log) {
    long long first = -1, last = -1;
    const bool bounded = sscanf(r.range.c_str(), "bytes=%lld-%lld", &first, &last) == 2;
    EXPECT_TRUE(bounded) << r.method << " " << r.range;
    // The kernel's read-ahead may widen a read; a megabyte is below the
    // rest of the file from each of the offsets.
    if (bounded) {
      EXPECT_LE(last - first + 1, 1 << 20) << r.range;
    }
  }
}

// A folder's links are 2 and one for each subfolder, after each of the
// drive's own changes and after a listing of what the service holds, as a
// local folder (the oracle, given the same steps) counts them; every folder
// shows a size of 4096, the drive's own ones too.
TEST_F(DrivePosix, FolderLinksCountTheirSubfolders) {
  svc_->seed("seeded/x/one.txt", "1");
  svc_->seed("seeded/y/two.txt", "2");
  svc_->seed("seeded/z.txt", "z");
  ScratchFolder local("kestrunefs_links_");
  ASSERT_EQ(sh("mkdir -p '" + local.path() + "/seeded/x' '" + local.path() + "/seeded/y' && touch '" + local.path() +
               "/seeded/z.txt'"),
            0);
  ASSERT_EQ(sh("ls '" + home() + "/seeded' > /dev/null"), 0);
  struct Step {
    const char* command;  // run in the folder, on the mount and locally
    const char* folder;   // whose links are compared after it
  } steps[] = {
      {"true", "seeded"},
      {"mkdir links", "links"},
      {"mkdir links/a links/b && touch links/f", "links"},
      {"rmdir links/a", "links"},
      {"mkdir links/c && mv links/b links/c/", "links"},
      {"true", "links/c"},
      {"mkdir links/d && mv links/c/b links/d", "links/d"},
      {"true", "links"},
      {"true", "links/c"},
      {"rm -r seeded/x", "seeded"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(sh("cd '" + home() + "' && " + step.command), 0);
    ASSERT_EQ(sh("cd '" + local.path() + "' && " + step.command), 0);
    EXPECT_EQ(statOf(home() + "/" + step.folder).st_nlink, statOf(local.path() + "/" + step.folder).st_nlink)
        << step.folder;
  }
  for (const std::string& folder : {mnt_, home(), home() + "/links", home() + "/seeded"})
    EXPECT_EQ(statOf(folder).st_size, 4096) << folder;
}

// A file unlinked while open stays usable through its handles until the
// last close: fstat, reads and writes go on, its name is gone at once, and
// the service's copy goes with the last close.  One left hidden by a drive
// that crashed is removed at the next start.
TEST_F(DrivePosix, AFileUnlinkedWhileOpenStaysUsable) {
  const std::string d = home() + "/u";
  ASSERT_EQ(sh("mkdir '" + d + "' && printf stored > '" + d + "/ro.txt'"), 0);
  int rw = open((d + "/tmp").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(rw, 0);
  ASSERT_EQ(write(rw, "hello", 5), 5);
  int ro = open((d + "/ro.txt").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  ASSERT_EQ(unlink((d + "/tmp").c_str()), 0) << strerror(errno);
  ASSERT_EQ(unlink((d + "/ro.txt").c_str()), 0) << strerror(errno);

  struct stat st;
  EXPECT_EQ(errnoOf(fstat(rw, &st)), 0);
  EXPECT_EQ(st.st_size, 5);
  // No name is left, as on a local disk.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(errnoOf(fstat(ro, &st)), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(pwrite(rw, "J", 1, 0), 1) << strerror(errno);
  char buf[16] = {};
  EXPECT_EQ(pread(rw, buf, sizeof buf, 0), 5) << strerror(errno);
  EXPECT_EQ(std::string(buf, 5), "Jello");
  EXPECT_EQ(pread(ro, buf, sizeof buf, 0), 6) << strerror(errno);
  EXPECT_EQ(std::string(buf, 6), "stored");
  EXPECT_EQ(run_command("ls -A '" + d + "'"), "");
  EXPECT_EQ(errnoOf(stat((d + "/tmp").c_str(), &st)), ENOENT);
  close(rw);
  close(ro);
  EXPECT_TRUE(eventually([&] { return serviceNames("u") == "\n"; }, 60000)) << serviceNames("u");

  rw = open((d + "/left").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(rw, 0);
  ASSERT_EQ(write(rw, "x", 1), 1);
  ASSERT_EQ(unlink((d + "/left").c_str()), 0);
  EXPECT_EQ(serviceNames("u").find("'.kestrune-hidden-"), 0u) << serviceNames("u");
  crash();
  close(rw);
  mount();
  EXPECT_EQ(serviceNames("u"), "\n");
  EXPECT_EQ(run_command("ls -A '" + d + "'"), "");
}

// Record locks are the kernel's own: one process's lock excludes another's
// on the mount, and SQLite, which takes them on every transaction, builds a
// database there across processes run one after the other.
TEST_F(DrivePosix, RecordLocksServeSqlite) {
  const std::string db = home() + "/t.db";
  const std::string excluded = run_python(
      "import fcntl, os\n"
      "fd = os.open('" + db + ".lock', os.O_RDWR | os.O_CREAT)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    other = os.open('" + db + ".lock', os.O_RDWR)\n"
      "    try:\n"
      "        fcntl.lockf(other, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "        os._exit(0)\n"
      "    except BlockingIOError:\n"
      "        os._exit(1)\n"
      "print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n");
  EXPECT_EQ(excluded, "1\n") << "the second lock was not refused";
  ASSERT_EQ(sh("sqlite3 '" + db + "' 'CREATE TABLE t(v TEXT); INSERT INTO t VALUES (\"one\");'"), 0);
  ASSERT_EQ(sh("sqlite3 '" + db + "' 'INSERT INTO t VALUES (\"two\"); INSERT INTO t SELECT v || \"!\" FROM t;'"), 0);
  EXPECT_EQ(run_command("sqlite3 '" + db + "' 'PRAGMA integrity_check; SELECT v FROM t ORDER BY rowid;'"),
            "ok\none\ntwo\none!\ntwo!\n");
}

// Random writes, mapped writes, truncations (truncating opens among them),
// reads, syncs and reopens agree with a local copy after every step: 10,000 steps in all, as four
// seeded runs that CI runs side by side.
class DriveRandom : public DrivePosix, public ::testing::WithParamInterface<int> {
 protected:
  // Ten thousand steps traced at the suite's severity would fill the
  // machine's drive log: these runs log warnings and errors only.
  void SetUp() override {
    DriveMount::SetUp();
    ASSERT_NO_FATAL_FAILURE(setPref("logseverity", "2"));
    mount();
  }
};

TEST_P(DriveRandom, OperationsWithMappedWritesAgreeAfterEveryStep) {
  const std::string seed = std::to_string(GetParam());
  int st = 0;
  std::string out = run_command("python3 '" + testpaths__sourceDir() + "/tests/fsx.py' --seed " + seed +
                                    " --ops 2500 --maxlen 131072 --mmap --otrunc --check-every-step '" + home() +
                                    "/fsx.bin' '" + scratch_ + "/fsx.local' 2>&1",
                                &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("seed " + seed + "\n2500 operations agree"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, DriveRandom, ::testing::Values(44, 45, 46, 47));

}  // namespace
