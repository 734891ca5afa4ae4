// The drive under load and under failure, with a real mount against the
// emulated service: many readers of one file, a service that dies or drops
// mid-read, uploads the service refuses, a tree of edge names and sizes,
// renames and resizes, a folder of thousands of entries read through a
// small buffer, random operations compared with a local copy, a verbose log,
// and a start after the drive was killed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "devservice.h"
#include "kestrunefsmount.h"
#include "pffolders.h"
#include "pfprefs.h"
#include "tcpharness.h"
#include "testpaths.h"

namespace {

const char* kMediaService = "50000000-0000-4000-8000-000000000002";

class DriveAccept : public DriveMount {
 protected:
  // The status of a command spawnShell started.
  static int reap(pid_t pid) {
    int st = -1;
    waitpid(pid, &st, 0);
    return st;
  }
};

off_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string pattern(size_t size, unsigned salt) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = (char)((i + salt) * 2654435761u >> 13);
  return s;
}

// Eight readers at once, with different block sizes, each read the whole
// file; two handles on one file see each other's writes, one of them
// opened with O_DIRECT so its reads come from the drive, not from the page
// cache the other's writes filled.
TEST_F(DriveAccept, ConcurrentReadersAndAWriterShareOneFile) {
  // Stored by a PUT on the files URL, as a control request holds at most
  // 16 MiB.  Eight whole reads go through the emulated service at a few
  // MB/s, which keeps the file this small.
  std::string big = pattern(6 * 1024 * 1024 + 7, 1);
  TempFile raw(big);
  std::string fid = svc_->seed("big.bin", "");
  ASSERT_EQ(run_command("curl -s -o /dev/null -w '%{http_code}' -T '" + raw.path() + "' -H 'X-QXVALTOKEN: " +
                        svc_->valtoken() + "' '" + svc_->fileURL(fid) + "'"),
            "200");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string cmd;
  const char* sizes[] = {"1M", "64k", "4k", "128k", "1M", "8k", "256k", "31k"};
  for (int i = 0; i < 8; i++)
    cmd += "(dd if='" + home() + "/big.bin' bs=" + sizes[i] + " status=none | sha256sum > '" + scratch_ + "/sum" +
           std::to_string(i) + "') & ";
  ASSERT_EQ(sh(cmd + "wait"), 0);
  std::string want = DevService::sha256(big);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(read_whole_file(scratch_ + "/sum" + std::to_string(i)).substr(0, 64), want) << sizes[i];

  std::string out = run_python(
      "import os\n"
      "p = '" + home() + "/shared.bin'\n"
      "w = os.open(p, os.O_RDWR | os.O_CREAT, 0o644)\n"
      "r = os.open(p, os.O_RDWR | os.O_DIRECT)\n"
      "os.pwrite(w, b'written-by-w' * 1000, 0)\n"
      "a = os.pread(r, 12, 6000)\n"
      "os.pwrite(r, b'written-by-r', 200000)\n"
      "b = os.pread(w, 12, 200000)\n"
      "c = os.pread(r, 8, 199992)\n"
      "print(a, b, c, os.fstat(w).st_size)\n"
      "os.close(w)\n"
      "os.close(r)\n");
  EXPECT_EQ(out, "b'written-by-w' b'written-by-r' b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00' 200012\n");
}

// A read cut by the service (the connection dropped after part of the
// body, and every resumption dropped at once) or by the service dying under
// a stalled transfer ends cat with an error, never with a short copy and
// status 0.
TEST_F(DriveAccept, CutReadFailsTheCopy) {
  std::string data = pattern(4 * 1024 * 1024, 2);
  svc_->seed("cut.bin", data);
  svc_->addFault(R"([{"transfer": "GET", "action": "drop", "after_bytes": 1500000},
                     {"transfer": "GET", "action": "drop", "after_bytes": 0, "times": -1}])");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string copy = scratch_ + "/copy";
  int rc = sh("cat '" + home() + "/cut.bin' > '" + copy + "' 2> '" + scratch_ + "/err'");
  EXPECT_NE(rc, 0);
  EXPECT_NE(read_whole_file(scratch_ + "/err").find("Input/output error"), std::string::npos)
      << read_whole_file(scratch_ + "/err");
  EXPECT_LT(fileSize(copy), (off_t)data.size());
}

TEST_F(DriveAccept, ServiceKilledMidReadFailsTheCopy) {
  DevService own;
  ASSERT_TRUE(own.ok());
  setPref("svcurl", own.apiURL());
  std::string data = pattern(4 * 1024 * 1024, 3);
  own.seed("gone.bin", data);
  // Every answer comes slowly, so the service dies part way through the
  // file whatever ranges the drive asks.
  own.addFault(R"({"transfer": "GET", "action": "trickle", "rate": 1048576, "chunk": 65536, "times": -1})");
  start(own.valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string copy = scratch_ + "/copy";
  pid_t cat = spawnShell("cat '" + home() + "/gone.bin' > '" + copy + "' 2> '" + scratch_ + "/err'");
  ASSERT_GT(cat, 0);
  // The transfer is under way: the copy holds some bytes.
  EXPECT_TRUE(eventually([&] { return fileSize(copy) > 0; }, 30000));
  ASSERT_EQ(kill(own.pid(), SIGKILL), 0);
  int st = reap(cat);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_NE(read_whole_file(scratch_ + "/err").find("Input/output error"), std::string::npos)
      << read_whole_file(scratch_ + "/err");
  EXPECT_LT(fileSize(copy), (off_t)data.size());
}

// An upload the service answers with 500 or 507 fails cp (at close) and
// dd conv=fsync (at fsync), each with the errno of the answer.
TEST_F(DriveAccept, RefusedUploadFailsCpAndDdFsync) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  ASSERT_EQ(sh("head -c 300000 /dev/urandom > '" + scratch_ + "/up.bin'"), 0);
  const struct {
    int status;
    const char* tool;
    const char* message;
  } cases[] = {
      {500, "cp", "Input/output error"},
      {507, "cp", "No space left on device"},
      {500, "dd", "Input/output error"},
      {507, "dd", "No space left on device"},
  };
  int n = 0;
  for (const auto& c : cases) {
    svc_->control("DELETE", "/faults");
    svc_->addFault("{\"transfer\": \"PUT\", \"status\": " + std::to_string(c.status) + ", \"times\": -1}");
    std::string target = home() + "/up" + std::to_string(n++) + ".bin";
    std::string copy = std::string(c.tool) == "cp"
                           ? "cp '" + scratch_ + "/up.bin' '" + target + "'"
                           : "dd if='" + scratch_ + "/up.bin' of='" + target + "' bs=64k conv=fsync status=none";
    int rc = sh(copy + " 2> '" + scratch_ + "/err'");
    std::string err = read_whole_file(scratch_ + "/err");
    EXPECT_NE(rc, 0) << c.tool << " " << c.status;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.tool << " " << c.status << ": " << err;
  }
}

// A tree with the sizes around a page and names that are hard to carry
// (a carriage return, a decomposed "é", a comma, 255 bytes, two names that
// differ only in case) goes in and out with cp -a: contents and mtimes
// equal, the decomposed name listed in composed form, and the service holds
// every file at its size.
TEST_F(DriveAccept, EdgeTreeCopiesInAndOut) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string src = scratch_ + "/edge";
  ASSERT_EQ(run_python("import os\n"
                       "d = '" + src + "'\n"
                       "os.makedirs(d + '/sub')\n"
                       "sizes = {'zero': 0, 'one': 1, 'p4095': 4095, 'p4096': 4096, 'p4097': 4097,\n"
                       "         'big.bin': 2 * 1024 * 1024 + 3, 'cr\\rname': 10, 'cafe\\u0301.txt': 11,\n"
                       "         'a,b': 12, 'L' * 255: 13, 'Makefile': 14, 'makefile': 15, 'sub/inner': 5000}\n"
                       "for i, (n, size) in enumerate(sorted(sizes.items())):\n"
                       "    with open(os.path.join(d, n), 'wb') as f:\n"
                       "        f.write(os.urandom(size))\n"
                       "    os.utime(os.path.join(d, n), (1500000000 + i * 1000, 1500000000 + i * 1000))\n"
                       "print(len(sizes))\n"),
            "13\n");
  // Each file of a tree: its name in composed form (the form the drive
  // keeps and lists), size, mtime and SHA-256, by Python.
  auto listing = [](const std::string& dir) {
    return run_python("import hashlib, os, unicodedata\n"
                      "d = '" + dir + "'\n"
                      "out = []\n"
                      "for r, _, ns in os.walk(d):\n"
                      "    for n in ns:\n"
                      "        p = os.path.join(r, n)\n"
                      "        out.append('%r %d %d %s' % (unicodedata.normalize('NFC', os.path.relpath(p, d)),\n"
                      "                   os.path.getsize(p), int(os.stat(p).st_mtime),\n"
                      "                   hashlib.sha256(open(p, 'rb').read()).hexdigest()))\n"
                      "print('\\n'.join(sorted(out)))\n");
  };
  std::string want = listing(src);
  ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 13);
  ASSERT_EQ(sh("cp -a '" + src + "' '" + home() + "/'"), 0);
  EXPECT_EQ(listing(home() + "/edge"), want);
  // The decomposed name finds the file too.
  EXPECT_EQ(read_whole_file(home() + "/edge/cafe\xcc\x81.txt"), read_whole_file(src + "/cafe\xcc\x81.txt"));
  ASSERT_EQ(sh("cp -a '" + home() + "/edge' '" + scratch_ + "/back'"), 0);
  EXPECT_EQ(listing(scratch_ + "/back"), want);
  // The service's own record: every file of the tree at its size.
  TempFile tree(svc_->control("GET", "/tree?serviceid=" + std::string(DevService::kHome)));
  std::string sizes = run_python("import json\n"
                                 "files = json.load(open('" + tree.path() + "'))['files']\n"
                                 "ids = {f['fileid']: f for f in files}\n"
                                 "def under(f):\n"
                                 "    while f is not None:\n"
                                 "        if f['name'] == 'edge': return True\n"
                                 "        f = ids.get(f['parentid'])\n"
                                 "    return False\n"
                                 "print(sorted(int(f['size'], 0) if isinstance(f['size'], str) else f['size']\n"
                                 "             for f in files if f['type'] == '0' and under(f)))\n");
  std::string local = run_python("import os\n"
                                 "print(sorted(os.path.getsize(os.path.join(r, n)) for r, _, ns in os.walk('" + src +
                                 "') for n in ns))\n");
  EXPECT_EQ(sizes, local);
}

// Renames within and across folders and onto a file keep the bytes; a
// size set up reads as zeros, one past the service's free space is refused
// and leaves the file as it was.
TEST_F(DriveAccept, RenamesAndResizes) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string h = home();
  ASSERT_EQ(sh("mkdir '" + h + "/a' '" + h + "/b' && printf one > '" + h + "/a/f' && printf two > '" + h + "/a/g'"), 0);
  ASSERT_EQ(rename((h + "/a/f").c_str(), (h + "/a/f2").c_str()), 0);
  ASSERT_EQ(rename((h + "/a/f2").c_str(), (h + "/b/f3").c_str()), 0);
  ASSERT_EQ(rename((h + "/a/g").c_str(), (h + "/b/f3").c_str()), 0);  // onto a file: replaces it
  EXPECT_EQ(run_command("cd '" + h + "' && find a b | LC_ALL=C sort"), "a\nb\nb/f3\n");
  EXPECT_EQ(read_whole_file(h + "/b/f3"), "two");

  ASSERT_EQ(sh("truncate -s 100000 '" + h + "/b/f3'"), 0);
  EXPECT_EQ(read_whole_file(h + "/b/f3"), "two" + std::string(100000 - 3, '\0'));
  svc_->control("POST", "/service", "{\"serviceid\": \"" + std::string(DevService::kHome) + "\", \"free\": 1000000}");
  std::string err = run_command("truncate -s 10M '" + h + "/b/f3' 2>&1");
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_EQ(fileSize(h + "/b/f3"), 100000);
}

// The names a getdents64 reader with a 512-byte buffer finds, each call
// taking only a few entries of the drive's larger answers, so the kernel
// resumes from the offset of the last entry it kept.
std::vector<std::string> getdentsNames(const std::string& dir, int* error) {
  std::vector<std::string> names;
  *error = 0;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    *error = errno;
    return names;
  }
  alignas(8) char buf[512];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0) *error = errno;
    if (n <= 0) break;
    // linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
    for (long at = 0; at < n;) {
      unsigned short reclen;
      memcpy(&reclen, buf + at + 16, sizeof(reclen));
      names.push_back(buf + at + 19);
      at += reclen;
    }
  }
  close(fd);
  return names;
}

TEST_F(DriveAccept, FiveThousandEntriesAreListedOnceEach) {
  std::map<std::string, int> want;
  std::string paths;
  for (int i = 0; i < 5000; i++) {
    // Names of varying length, so entries straddle the buffer differently.
    std::string name = "entry-" + std::to_string(i) + std::string(i % 37, 'x');
    want[name] = 1;
    paths += std::string(paths.empty() ? "" : ", ") + "\"many/" + name + "\"";
  }
  std::string created =
      svc_->control("POST", "/seedmany", "{\"serviceid\": \"" + std::string(DevService::kHome) + "\", \"paths\": [" +
                                             paths + "]}");
  ASSERT_EQ(DevService::jsonField(created, "created"), "5001") << created;  // the folder too
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string dir = home() + "/many";

  auto check = [&](const std::vector<std::string>& names, const char* reader) {
    std::map<std::string, int> seen;
    for (const std::string& n : names)
      if (n != "." && n != "..") seen[n]++;
    int wrong = 0;
    for (const auto& s : seen)
      if (want.count(s.first) == 0 || s.second != 1) {
        if (wrong++ < 5) ADD_FAILURE() << reader << ": '" << s.first << "' listed " << s.second << " times";
      }
    EXPECT_EQ(seen.size(), want.size()) << reader;
  };
  std::vector<std::string> lsNames;
  int st = 0;
  std::string ls = run_command("ls -f '" + dir + "'", &st);
  ASSERT_EQ(st, 0);
  std::istringstream lines(ls);
  for (std::string l; std::getline(lines, l);) lsNames.push_back(l);
  check(lsNames, "ls -f");
  int err = 0;
  std::vector<std::string> names = getdentsNames(dir, &err);
  EXPECT_EQ(err, 0) << strerror(err);
  check(names, "getdents64 512");
}

// At the highest verbosity the log tells every request, yet no token.
TEST_F(DriveAccept, VerboseLogHoldsNoToken) {
  std::string fid = svc_->seed("logged.txt", "logged content");
  setPref("logseverity", "0x30");
  char folder[4096];
  ASSERT_EQ(pffolders__getLogsFolder(folder, sizeof(folder)), BRERR_NONE);
  std::string logPath = std::string(folder) + "/Kestrune/kestrunefs.log";
  off_t before = fileSize(logPath);
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  EXPECT_EQ(read_whole_file(home() + "/logged.txt"), "logged content");
  ASSERT_EQ(sh("printf written > '" + home() + "/new.txt' && ls -l '" + home() + "' > /dev/null"), 0);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int st = waitExit();
  ASSERT_TRUE(WIFEXITED(st));
  // Only this run's part of a log that other runs share (all of it when
  // it was started anew meanwhile).
  std::ifstream f(logPath, std::ios::binary);
  if (before > 0 && fileSize(logPath) >= before) f.seekg(before);
  std::stringstream part;
  part << f.rdbuf();
  std::string log = part.str();
  // The log did record this run's transfers (the file id travels in the
  // same requests as the token).
  EXPECT_NE(log.find(fid), std::string::npos);
  EXPECT_EQ(log.find(svc_->valtoken()), std::string::npos);
  EXPECT_EQ(stderrText().find(svc_->valtoken()), std::string::npos);
}

// Random writes, reads, truncations, syncs and reopens agree with a local
// copy at every read.  Seed 31 meets, at step 1389, a read that once went
// on in a GET opened before the write it follows.
TEST_F(DriveAccept, RandomOperationsAgreeWithALocalCopy) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  int st = 0;
  std::string out = run_command("python3 '" + testpaths__sourceDir() + "/tests/fsx.py' --seed 31 --ops 1500 '" + home() +
                                    "/fsx.bin' '" + scratch_ + "/fsx.local' 2>&1",
                                &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("seed 31\n"), std::string::npos) << out;
}

// A drive killed outright leaves a dead mount; the next start detaches it
// and mounts in its place.
TEST_F(DriveAccept, StartAfterKillReplacesTheDeadMount) {
  svc_->seed("still.txt", "still here");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  waitExit();
  struct stat st;
  ASSERT_NE(stat(mnt_.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);
  start(svc_->valtoken());
  EXPECT_TRUE(eventually([&] { return read_whole_file(home() + "/still.txt") == "still here"; }, 30000))
      << stderrText();
  std::string info = read_whole_file("/proc/self/mountinfo");
  size_t count = 0;
  for (size_t at = info.find(" " + mnt_ + " "); at != std::string::npos; at = info.find(" " + mnt_ + " ", at + 1))
    count++;
  EXPECT_EQ(count, 1u) << info;
}

// A name that tries to add a mount option stays part of the name; a rename
// in the read-only album is refused and loses nothing; a mount point of
// another user is refused without a mount.
TEST_F(DriveAccept, OptionsInNamesAlbumRenamesAndForeignMountPoints) {
  svc_->control("POST", "/seed",
                std::string("{\"serviceid\": \"") + kMediaService +
                    "\", \"path\": \"Shared Album/kept.txt\", \"data\": \"kept\"}");
  start(svc_->valtoken(), {"--fuseopts", "volname=x\\,allow_other"});
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string info = read_whole_file("/proc/self/mountinfo");
  size_t at = info.find(" " + mnt_ + " ");
  ASSERT_NE(at, std::string::npos);
  // "<mount options> - fuse.kestrunefs <source> <super options>": the name
  // is the whole source, and neither option list gains allow_other.
  std::string line = info.substr(at, info.find('\n', at) - at);
  const std::string source = " - fuse.kestrunefs x,allow_other ";
  size_t dash = line.find(source);
  ASSERT_NE(dash, std::string::npos) << line;
  EXPECT_EQ(line.substr(0, dash).find("allow_other"), std::string::npos) << line;
  EXPECT_EQ(line.substr(dash + source.size()).find("allow_other"), std::string::npos) << line;

  std::string album = mnt_ + "/Team Folders/Shared Album";
  ASSERT_EQ(read_whole_file(album + "/kept.txt"), "kept");
  errno = 0;
  EXPECT_NE(rename((album + "/kept.txt").c_str(), (album + "/moved.txt").c_str()), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(read_whole_file(album + "/kept.txt"), "kept");
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  waitExit();

  std::string foreign = scratch_ + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  start(svc_->valtoken(), {"--mountpoint", foreign});
  EXPECT_FALSE(eventually([&] { return mounted(foreign); }, 3000));
  int st = waitExit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(stderrText().find("does not belong to this user"), std::string::npos) << stderrText();
}

}  // namespace
