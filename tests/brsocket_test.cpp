/*
 * Exercises the brsocket calls on real kernel sockets and real files under /tmp, reading results
 * back through plain system calls where those give an independent answer. Many cases follow one
 * path: text becomes a brsockaddr_s, that becomes a native address for bind or connect, and the
 * kernel's answer is turned back into a record. Process-wide state needs care: the look-up counter
 * is compared before and after a call, a local name's folder is taken back, and the umask is
 * restored. Work that needs other credentials, a private /etc or the default SIGPIPE action runs
 * in a forked child, which reports by pipe or exit status.
 */
#include "brsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logcapture.h"

namespace {

// The address goes into in_addr unchanged, so the record holds it in network byte order. The
// longest IPv4 text is 15 characters plus the terminator, which the 32-byte buffer holds.
std::string dotted(const brsockaddr_s& a) {
  char buf[32];
  in_addr in;
  in.s_addr = a.addr;
  inet_ntop(AF_INET, &in, buf, sizeof(buf));
  return buf;
}

// A listener on 127.0.0.1 with a kernel-chosen port.
int tcp_listener(int backlog, brsockaddr_s* where) {
  // The parsed text has no port, so the record carries port 0 and bind lets the kernel choose;
  // getsockname then tells the caller which one it got. The checks are EXPECT rather than ASSERT
  // because gtest's ASSERT macros only work in functions returning void. The caller closes the
  // descriptor.
  int s = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_STREAM, 0);
  brsockaddr_s a;
  brsocklen_t len = sizeof(a);
  EXPECT_EQ(brsocket_parseip("127.0.0.1", &a, &len), 0);
  EXPECT_EQ(brsocket_bind(s, &a, sizeof(a)), 0);
  EXPECT_EQ(brsocket_listen(s, backlog), 0);
  EXPECT_EQ(brsocket_getsockname(s, where, &len), 0);
  return s;
}

// The pid comes first so that a name cut short stays unique between runs.
std::string unique_name(const char* tag) {
  return "bst-" + std::to_string(getpid()) + "-" + tag;
}

// Builds the record directly, without the presence check that brsocket_parseip makes, so it also
// serves names that have no file yet, as before a bind. strncpy cuts at BRSOCKADDR_NAME_MAX and
// adds no terminator of its own to a name that long.
brsockaddr_s local_addr(const std::string& name) {
  brsockaddr_s a;
  memset(&a, 0, sizeof(a));
  a.family = BRSOCKET_FAMILY_LOCAL;
  strncpy(a.name, name.c_str(), BRSOCKADDR_NAME_MAX);
  return a;
}

// Runs fn in a child process and returns its report ("" = all good).  With
// private_resolver the child sees its own /etc/hosts and a resolver on
// loopback with nothing behind it, so no look-up leaves the machine.
bool run_child(const std::function<std::string()>& fn, bool private_resolver, std::string* report) {
  // The report travels through this pipe. A false return means the child could not be set up, and
  // *report is then left as it was; callers skip in that case instead of failing.
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (private_resolver) {
      // A new mount namespace can still share mount events with the one it was copied from. Making
      // the whole tree private keeps the bind mounts below from showing up in the parent's /etc.
      // Both calls need privilege, and status 77 tells the parent that they were refused.
      if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) _exit(77);
      // This runs after the fork, so the name holds the child's pid, not the parent's.
      std::string dir = "/tmp/" + unique_name("etc");
      mkdir(dir.c_str(), 0700);
      FILE* f = fopen((dir + "/hosts").c_str(), "w");
      // Each name has a loopback address of its own, so the address in an answer shows which line
      // matched.
      fprintf(f, "127.0.0.1 localhost\n127.0.0.7 xqxlfoo.example\n127.0.0.8 hostx\n");
      fclose(f);
      f = fopen((dir + "/resolv.conf").c_str(), "w");
      // One attempt of one second keeps the look-ups of names missing from the hosts file short.
      fprintf(f, "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
      fclose(f);
      // The C library opens these files by fixed path, so covering the paths inside this namespace
      // redirects look-ups without changing the real files.
      if (mount((dir + "/hosts").c_str(), "/etc/hosts", NULL, MS_BIND, NULL) != 0 ||
          mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", NULL, MS_BIND, NULL) != 0)
        _exit(77);
      out = fn();
      // Undone in reverse: first the mounts, then the files, and the folder last because rmdir
      // needs it empty.
      umount("/etc/hosts");
      umount("/etc/resolv.conf");
      unlink((dir + "/hosts").c_str());
      unlink((dir + "/resolv.conf").c_str());
      rmdir(dir.c_str());
    } else {
      out = fn();
    }
    // An empty report writes zero bytes, which is not an error; the parent then reads end of file
    // at once and keeps "".
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    // _exit skips the exit handlers and stdio buffers inherited from the test program, so its
    // pending output is not printed a second time.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see end of
  // file.
  close(fds[1]);
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  // The wait comes after the pipe is drained. Waiting first could hang both sides if a report were
  // larger than the pipe's buffer.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
  // Any other bad end is added to the report, so a caller comparing it with "" fails even if the
  // child wrote nothing before it died.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    got += "child ended with status " + std::to_string(status);
  *report = got;
  return true;
}

}  // namespace

// --- error tables ------------------------------------------------------------------

TEST(BrSocketErrors, ErrnoTable) {
  // The expected values are plain numbers, so a change to the error constants themselves shows up
  // here too. Several inputs share one result: EFBIG and ENOSPC both give -12. An errno of 0 gives
  // -1, so the mapping does not turn a failure with no errno set into success.
  const struct {
    int err;
    brerror_t want;
  } cases[] = {
      {ENOENT, -3},       {EINTR, -21},        {EIO, -8},         {ENOMEM, -19},
      {EACCES, -17},      {EFAULT, -15},       {EEXIST, -23},     {ENOTDIR, -6},
      {EFBIG, -12},       {ENOSPC, -12},       {EPIPE, -10},      {EAGAIN, -11},
      {EWOULDBLOCK, -11}, {ECONNABORTED, -36}, {ECONNRESET, -35}, {ENAMETOOLONG, -28},
      {ENOTEMPTY, -34},   {EPERM, -1},         {ECONNREFUSED, -1}, {EINVAL, -1},
      {0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(brposix__maperrno(c.err), c.want) << strerror(c.err);
}

// Resolver codes have a table of their own, but its results come from the same set of errors:
// EAI_NONAME gives -3 as ENOENT does, and EAI_MEMORY gives -19 as ENOMEM does. EAI_SYSTEM is plain
// -1, and so is 0, which again is not success.
TEST(BrSocketErrors, ResolverTable) {
  const struct {
    int code;
    brerror_t want;
  } cases[] = {
      {EAI_AGAIN, -2},   {EAI_BADFLAGS, -6}, {EAI_FAMILY, -6},    {EAI_SERVICE, -6},
      {EAI_SOCKTYPE, -6}, {EAI_FAIL, -15},   {EAI_MEMORY, -19},   {EAI_NONAME, -3},
      {EAI_OVERFLOW, -28}, {EAI_SYSTEM, -1}, {EAI_NODATA, -1},    {0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(brposix__mapgaierrno(c.code), c.want) << gai_strerror(c.code);
}

// --- address text ----------------------------------------------------------------

TEST(BrSocketParse, TextsThatNeedNoLookup) {
  // The name has a dot followed by digits, a form that is answered from the file system alone,
  // without asking the resolver.
  std::string present = "/tmp/xqxmon-" + unique_name("p") + ".501";
  FILE* f = fopen(present.c_str(), "w");  // any kind of file counts as present
  ASSERT_NE(f, nullptr);
  fclose(f);
  // substr(5) drops "/tmp/", so the text is "xqxl" followed by the bare file name. The prefix
  // picks the local family and is not part of the name stored in the record.
  const std::string present_text = "xqxl" + present.substr(5);
  const std::string absent = unique_name("absent");
  const struct {
    std::string text;
    brerror_t rc;
    int family;
    const char* ip;
    unsigned port;
    std::string name;
  } cases[] = {
      {"192.168.1.20:8080", 0, BRSOCKET_FAMILY_INET, "192.168.1.20", 8080, ""},
      {"10.1.2.3", 0, BRSOCKET_FAMILY_INET, "10.1.2.3", 0, ""},
      {"10.1.2.3:", 0, BRSOCKET_FAMILY_INET, "10.1.2.3", 0, ""},
      {"10.1.2.3:65535", 0, BRSOCKET_FAMILY_INET, "10.1.2.3", 65535, ""},
      {"1.02.3.4", 0, BRSOCKET_FAMILY_INET, "1.2.3.4", 0, ""},
      {"http://127.0.0.1:81", 0, BRSOCKET_FAMILY_INET, "127.0.0.1", 81, ""},
      {"0.0.0.0", BRERR_INVAL, -1, nullptr, 0, ""},
      {"010.1.2.3", BRERR_INVAL, -1, nullptr, 0, ""},
      {"12:80", BRERR_INVAL, -1, nullptr, 0, ""},
      {present_text, 0, BRSOCKET_FAMILY_LOCAL, nullptr, 0, present.substr(5)},
      {"http://" + present_text, 0, BRSOCKET_FAMILY_LOCAL, nullptr, 0, present.substr(5)},
      {"xqxl" + absent, BRERR_NOENT, -1, nullptr, 0, ""},
      {"xqxl" + absent + ".501", BRERR_NOENT, -1, nullptr, 0, ""},
      {"xqxl" + absent + ".", BRERR_NOENT, -1, nullptr, 0, ""},
      {"xqxl../etc/passwd", BRERR_INVAL, -1, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    brsockaddr_s a;
    // With every byte set to 0xAB the 16-bit family reads 0xABAB, which matches no expected
    // family, so a failed parse that wrote to it would be noticed.
    memset(&a, 0xAB, sizeof(a));
    brsocklen_t len = sizeof(a);
    // The counter is global and other tests raise it, so only the difference across one call means
    // anything.
    int64_t before = g_brsocket_ndns;
    EXPECT_EQ(brsocket_parseip(c.text.c_str(), &a, &len), c.rc);
    EXPECT_EQ(g_brsocket_ndns, before) << "no look-up expected";
    EXPECT_EQ(len, sizeof(a)) << "length is never written";
    if (c.rc != 0) {
      EXPECT_EQ(a.family, 0xABAB) << "untouched on failure";
      continue;
    }
    EXPECT_EQ(a.family, c.family);
    if (c.family == BRSOCKET_FAMILY_INET) {
      EXPECT_EQ(dotted(a), c.ip);
      EXPECT_EQ(ntohs(a.port), c.port);
    } else {
      EXPECT_EQ(std::string(a.name), c.name);
    }
  }
  unlink(present.c_str());
}

// Count 0 ignores the text it is given, while -1 comes with text that is itself empty. Both
// succeed and must overwrite the whole 0x5A fill with zeros, not just the family. Such a record
// can't be bound: the conversion test below shows family 0 being refused.
TEST(BrSocketParse, EmptyTextIsTheUnspecifiedAddress) {
  const brsockaddr_s zero = {};
  for (int count : {0, -1}) {
    brsockaddr_s a;
    memset(&a, 0x5A, sizeof(a));
    brsocklen_t len = sizeof(a);
    EXPECT_EQ(brsocket_parseipN(count == 0 ? "10.1.2.3" : "", count, &a, &len), 0);
    EXPECT_EQ(memcmp(&a, &zero, sizeof(a)), 0) << count;
  }
  // A count cuts the text: only "10.1.2.3" of the longer text is read.
  brsockaddr_s a;
  brsocklen_t len = sizeof(a);
  ASSERT_EQ(brsocket_parseipN("10.1.2.3:8080", 8, &a, &len), 0);
  EXPECT_EQ(dotted(a), "10.1.2.3");
  EXPECT_EQ(a.port, 0);
}

// Two cuts apply one after the other. The 70-character name is cut to 61 in the record, and the
// path made from it keeps 56 after "/tmp/", 61 characters in all. The file is created under that
// shorter path because that is where the parser looks.
TEST(BrSocketParse, LongLocalNameIsCut) {
  std::string name = unique_name("long");
  name += std::string(70 - name.size(), 'x');
  std::string path = "/tmp/" + name.substr(0, 56);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  brsockaddr_s a;
  brsocklen_t len = sizeof(a);
  ASSERT_EQ(brsocket_parseip(("xqxl" + name).c_str(), &a, &len), 0);
  EXPECT_EQ(std::string(a.name), name.substr(0, 61));
  // The second cut happens in this conversion, so it is checked apart from the name that the
  // record keeps.
  struct sockaddr_storage ss;
  socklen_t sl;
  ASSERT_EQ(brsocket_brsockaddr_to_nsa(&a, &ss, &sl), 0);
  EXPECT_EQ(std::string(((sockaddr_un*)&ss)->sun_path), "/tmp/" + name.substr(0, 56));
  unlink(path.c_str());
}

// The 61 characters a record keeps reach a path of 56: the file looked for is
// the one a connect reaches, whatever the characters past the 56th.
TEST(BrSocketParse, LocalNameIsCheckedUnderThePathItConnectsTo) {
  std::string name = unique_name("cut");
  // Sixty characters fit in the record whole but overrun the path by four, so the record and the
  // file disagree about the name.
  name += std::string(60 - name.size(), 'y');
  const std::string reached = "/tmp/" + name.substr(0, 56);
  int l = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  brsockaddr_s bound = local_addr(name);
  ASSERT_EQ(brsocket_bind(l, &bound, sizeof(bound)), 0);
  ASSERT_EQ(brsocket_listen(l, 1), 0);
  struct stat st;
  // Confirms that bind made the file under the cut path, which the loop below relies on.
  ASSERT_EQ(lstat(reached.c_str(), &st), 0);
  // The first tail gives back the bound name, the second a different name of the same length, the
  // third a name of 57 characters. All three share their first 56 characters and so reach the same
  // listener.
  for (const char* tail : {"yyyy", "zzzz", "y"}) {
    const std::string text = "xqxl" + name.substr(0, 56) + tail;
    brsockaddr_s a;
    brsocklen_t len = sizeof(a);
    ASSERT_EQ(brsocket_parseip(text.c_str(), &a, &len), 0) << tail;
    int c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
    EXPECT_EQ(brsocket_connect(c, &a), 0) << tail;
    close(c);
    // The connect returns once it is queued, so one thread can play both sides. Accepting in each
    // round empties the queue; with a backlog of 1, later connects could otherwise block.
    int s = brsocket_accept(l, nullptr, nullptr);
    EXPECT_GE(s, 0);
    close(s);
  }
  close(l);
  unlink(reached.c_str());
  // A file under the full name alone is not what a connect would reach.
  const std::string full = "/tmp/" + name;
  // The socket file under the 56-character path was just removed, so this file is the only one
  // with that beginning. Finding it would mean that the parser checks a path no connect uses.
  FILE* f = fopen(full.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  brsockaddr_s a;
  brsocklen_t len = sizeof(a);
  EXPECT_EQ(brsocket_parseip(("xqxl" + name).c_str(), &a, &len), BRERR_NOENT);
  unlink(full.c_str());
}

// A name given its own folder is bound, parsed, connected to and reported
// there, whole; other names stay under /tmp, and taking the folder back
// returns the name to /tmp.
TEST(BrSocketParse, NameInItsOwnFolder) {
  ScratchFolder scratch("own");
  const std::string dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  std::string name = unique_name("inside");
  name += std::string(60 - name.size(), 'q');  // longer than /tmp keeps
  const std::string inside = dir + "/" + name;
  // The trailing slashes must make no difference: the socket still appears at folder/name, and the
  // peer's name still comes back whole further down.
  ASSERT_EQ(brsocket__setlocalfolder(name.c_str(), (dir + "//").c_str()), 0);
  int l = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  brsockaddr_s bound = local_addr(name);
  ASSERT_EQ(brsocket_bind(l, &bound, sizeof(bound)), 0);
  ASSERT_EQ(brsocket_listen(l, 1), 0);
  struct stat st;
  ASSERT_EQ(lstat(inside.c_str(), &st), 0);
  // The owner-only mode applies in a chosen folder just as it does under /tmp.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing may be left at the cut path in /tmp, where this name would have gone without the
  // folder.
  EXPECT_NE(access(("/tmp/" + name.substr(0, 56)).c_str(), F_OK), 0);
  brsockaddr_s a, me;
  brsocklen_t len = sizeof(a);
  ASSERT_EQ(brsocket_parseip(("http://xqxl" + name).c_str(), &a, &len), 0);
  EXPECT_EQ(std::string(a.name), name);
  int c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  EXPECT_EQ(brsocket_connect(c, &a), 0);
  len = sizeof(me);
  // The kernel reports a full path; turning it back into the bare name needs the folder setting,
  // so the setting has to stay in place while the socket is used.
  ASSERT_EQ(brsocket_getpeername(c, &me, &len), 0);
  EXPECT_EQ(std::string(me.name), name);
  close(c);
  int s = brsocket_accept(l, nullptr, nullptr);
  EXPECT_GE(s, 0);
  close(s);
  // Another name is untouched by the folder.
  struct sockaddr_storage ss;
  socklen_t sl;
  brsockaddr_s other = local_addr("some.other.name");
  ASSERT_EQ(brsocket_brsockaddr_to_nsa(&other, &ss, &sl), 0);
  EXPECT_STREQ(((sockaddr_un*)&ss)->sun_path, "/tmp/some.other.name");
  // A null folder removes the setting. It is kept for the process and not per socket, so leaving
  // it would affect later users of the same name.
  ASSERT_EQ(brsocket__setlocalfolder(name.c_str(), nullptr), 0);
  ASSERT_EQ(brsocket_brsockaddr_to_nsa(&bound, &ss, &sl), 0);
  EXPECT_EQ(std::string(((sockaddr_un*)&ss)->sun_path), "/tmp/" + name.substr(0, 56));
  // The listener is still open in its folder, but the parser now looks under /tmp and finds no
  // file there.
  EXPECT_EQ(brsocket_parseip(("xqxl" + name).c_str(), &a, &len), BRERR_NOENT);
  close(l);

  // The name must be non-empty, have no slash and be at most 61 characters; the folder must be
  // absolute. In the last row each part is acceptable alone, but 46 + 1 + 61 makes 108 characters,
  // one over the limit of 107.
  struct {
    std::string name, folder;
    brerror_t want;
  } bad[] = {
      {"", "/run", BRERR_INVAL},
      {"a/b", "/run", BRERR_INVAL},
      {std::string(62, 'n'), "/run", BRERR_INVAL},
      {"name", "relative/dir", BRERR_INVAL},
      {std::string(61, 'n'), "/" + std::string(45, 'd'), BRERR_NAMETOOLONG},
  };
  for (auto& b : bad) EXPECT_EQ(brsocket__setlocalfolder(b.name.c_str(), b.folder.c_str()), b.want) << b.name;
  // The longest that fits: folder, '/' and name in 107 characters.
  EXPECT_EQ(brsocket__setlocalfolder(std::string(61, 'n').c_str(), ("/" + std::string(43, 'd')).c_str()), 0);
  EXPECT_EQ(brsocket__setlocalfolder(std::string(61, 'n').c_str(), nullptr), 0);
}

// Look-ups run in a child with its own hosts file and a dead resolver, so the
// answers come from the test and nothing is asked of the network.
TEST(BrSocketParse, NameLookups) {
  std::string report;
  // The body collects its complaints in a string instead of using EXPECT, because a failure
  // recorded in the child's copy of gtest would not reach the parent.
  bool ran = run_child(
      [] {
        std::string out;
        struct {
          const char* text;
          bool ok;
          const char* ip;
          unsigned port;
        } cases[] = {
            {"xqxlfoo.example", true, "127.0.0.7", 0},  // prefix included in the look-up
            {"hostx:443", true, "127.0.0.8", 443},
            {"hostx:70000", true, "127.0.0.8", 0},
            {"hostx:", true, "127.0.0.8", 0},
            {"http://hostx:8080", true, "127.0.0.8", 8080},
            {"localhost", true, "127.0.0.1", 0},
            {"10.20.30.256", false, nullptr, 0},
            {"nosuchhost.invalid", false, nullptr, 0},
        };
        for (auto& c : cases) {
          brsockaddr_s a;
          memset(&a, 0, sizeof(a));
          brsocklen_t len = sizeof(a);
          // Exactly one look-up is expected for each text, including those that fail.
          int64_t before = g_brsocket_ndns;
          brerror_t rc = brsocket_parseip(c.text, &a, &len);
          if (g_brsocket_ndns != before + 1) out += std::string(c.text) + ": not counted; ";
          // c.ok is tested first, so the null ip of a failing row is not compared.
          if (c.ok && (rc != 0 || a.family != BRSOCKET_FAMILY_INET || dotted(a) != c.ip ||
                       ntohs(a.port) != c.port))
            out += std::string(c.text) + ": got " + std::to_string(rc) + " " + dotted(a) + ":" +
                   std::to_string(ntohs(a.port)) + "; ";
          if (!c.ok && rc >= 0) out += std::string(c.text) + ": resolved; ";
        }
        // "10.20.30" is not a dotted address here either: it goes to the resolver.
        brsockaddr_s a;
        brsocklen_t len = sizeof(a);
        int64_t before = g_brsocket_ndns;
        // Only whether the resolver was asked matters here, not its answer.
        brerror__discard(brsocket_parseip("10.20.30", &a, &len));
        if (g_brsocket_ndns != before + 1) out += "10.20.30: not looked up; ";
        LogCapture logs;
        brerror_t rc = brsocket_parseip("nosuchhost.invalid", &a, &len);
        // Both results are right, depending on whether the look-up ends with no such name or with
        // a resolver that did not answer.
        if (rc != BRERR_NOENT && rc != BRERR_TRYAGAIN) out += "nosuchhost.invalid: " + std::to_string(rc) + "; ";
        if (!logs.contains("Failed name lookup [nosuchhost.invalid]: ")) out += "failure not logged; ";
        // Reverse look-up through the same hosts file.
        char host[256];
        if (brsocket_parseip("127.0.0.8", &a, &len) != BRERR_NONE) out += "127.0.0.8 not parsed; ";
        // The return value is the length of the name, 5 for "hostx", so a success is positive and
        // an error negative.
        brerror_t n = brsocket_gethostname(&a, sizeof(a), host, sizeof(host));
        if (n != 5 || std::string(host) != "hostx") out += "reverse: " + std::string(host) + "; ";
        return out;
      },
      true, &report);
  if (!ran) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(report, "");
}

TEST(BrSocketNames, Ntoa) {
  brsockaddr_s a;
  brsocklen_t len = sizeof(a);
  char buf[64];
  ASSERT_EQ(brsocket_parseip("10.0.0.1", &a, &len), 0);
  EXPECT_EQ(brsocket_ntoa(&a, len, buf, sizeof(buf)), 8);
  EXPECT_STREQ(buf, "10.0.0.1");
  ASSERT_EQ(brsocket_parseip("10.0.0.1:443", &a, &len), 0);
  EXPECT_EQ(brsocket_ntoa(&a, len, buf, sizeof(buf)), 12);
  EXPECT_STREQ(buf, "10.0.0.1:443");
  // Too small: refused, nothing written, never a length beyond what fits.
  for (unsigned size : {4u, 12u}) {
    memcpy(buf, "untouched", 10);
    EXPECT_EQ(brsocket_ntoa(&a, len, buf, size), BRERR_NOSPACE) << size;
    EXPECT_STREQ(buf, "untouched");
  }
  EXPECT_EQ(brsocket_ntoa(&a, len, buf, 13), 12);
  EXPECT_STREQ(buf, "10.0.0.1:443");
  brsockaddr_s local = local_addr("x");
  EXPECT_EQ(brsocket_ntoa(&local, len, buf, sizeof(buf)), BRERR_INVAL);
}

// Goes from native address to record and back. A native path loses its "/tmp/" on the way in. A
// path from elsewhere still converts, with an empty name, so callers can't take success to mean
// that the name is known.
TEST(BrSocketNames, ConversionsRoundTrip) {
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  inet_pton(AF_INET, "192.0.2.9", &in.sin_addr);
  brsockaddr_s a;
  ASSERT_EQ(brsocket_sockaddr_to_brsockaddr((sockaddr*)&in, &a), 0);
  EXPECT_EQ(a.family, BRSOCKET_FAMILY_INET);
  EXPECT_EQ(ntohs(a.port), 8080);
  EXPECT_EQ(dotted(a), "192.0.2.9");
  sockaddr_storage ss;
  socklen_t sl;
  ASSERT_EQ(brsocket_brsockaddr_to_nsa(&a, &ss, &sl), 0);
  EXPECT_EQ(sl, sizeof(sockaddr_in));
  // Compares the whole structure, so the padding at the end of sockaddr_in must come out as zeros
  // too.
  EXPECT_EQ(memcmp(&ss, &in, sizeof(in)), 0);

  sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/var/run/other");
  ASSERT_EQ(brsocket_sockaddr_to_brsockaddr((sockaddr*)&un, &a), 0);
  EXPECT_EQ(a.family, BRSOCKET_FAMILY_LOCAL);
  EXPECT_STREQ(a.name, "") << "a path outside /tmp gives no name";
  strcpy(un.sun_path, "/tmp/xqxmon.501");
  ASSERT_EQ(brsocket_sockaddr_to_brsockaddr((sockaddr*)&un, &a), 0);
  EXPECT_STREQ(a.name, "xqxmon.501");

  LogCapture logs;
  // AF_INET6 is 10 on Linux, which is the number expected in the log line.
  sockaddr_in6 in6 = {};
  in6.sin6_family = AF_INET6;
  EXPECT_EQ(brsocket_sockaddr_to_brsockaddr((sockaddr*)&in6, &a), BRERR_UNSPECIFIED);
  EXPECT_TRUE(logs.contains("Failed to convert sockaddr family 10!"));
  // Family 0 has no native form, so both the conversion and a bind with this record fail.
  brsockaddr_s empty = {};
  EXPECT_EQ(brsocket_brsockaddr_to_nsa(&empty, &ss, &sl), BRERR_UNSPECIFIED);
  EXPECT_EQ(brsocket_bind(0, &empty, sizeof(empty)), BRERR_UNSPECIFIED);
}

// --- creation, data, readiness -------------------------------------------------------

TEST(BrSocketCreate, RefusesUnknownFamilyAndType) {
  // Each call has one unknown argument and a valid other one, so neither check can hide behind the
  // other.
  EXPECT_EQ(brsocket(3, BRSOCKET_TYPE_STREAM, 0), BRERR_INVAL);
  EXPECT_EQ(brsocket(BRSOCKET_FAMILY_INET, 3, 0), BRERR_INVAL);
  EXPECT_EQ(brsocket(0, BRSOCKET_TYPE_DGRAM, 0), BRERR_INVAL);
}

// The child sees every descriptor the parent had; an exec must drop ours.
TEST(BrSocketCreate, EverySocketIsCloseOnExec) {
  brsockaddr_s where;
  int l = tcp_listener(4, &where);
  int c = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_STREAM, 0);
  ASSERT_EQ(brsocket_connect(c, &where), 0);
  // An accepted descriptor does not inherit close-on-exec from its listener on Linux, so accept
  // has to set it separately; that is why a is in the list.
  int a = brsocket_accept(l, nullptr, nullptr);
  ASSERT_GE(a, 0);
  int d = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_DGRAM, 0);
  int u = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  int leak = dup(c);  // control: a descriptor without close-on-exec must show
  ASSERT_GE(leak, 0);
  // The shell prints the number of each listed descriptor that survived the exec. The final exit 0
  // keeps the last test in the loop from deciding the status.
  std::string script = "for fd in";
  for (int fd : {l, c, a, d, u, leak}) script += " " + std::to_string(fd);
  script += "; do [ -e /proc/self/fd/$fd ] && echo $fd; done; exit 0";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the new descriptor 1, so the script's output reaches the
    // pipe.
    dup2(fds[1], 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), (char*)NULL);
    _exit(127);
  }
  close(fds[1]);
  char buf[256];
  // One read is enough. The control is last in the list, so any other survivor is printed before
  // it and spoils the comparison even if the read returns early.
  ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  buf[n > 0 ? n : 0] = '\0';
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(buf), std::to_string(leak) + "\n");
  for (int fd : {l, c, a, d, u, leak}) close(fd);
}

// SIGPIPE keeps its default action in the child: a raised signal kills it.
TEST(BrSocketData, WriteToClosedPeerIsNoConnWithoutSignal) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) _exit(3);
    close(sp[1]);
    brvector_s v = {(void*)"abc", 3};
    // send and writev are both tried, since each has to suppress the signal itself. Exit status 3
    // means that the set-up failed, 1 that a call gave another error.
    brerror_t r1 = brsocket_send(sp[0], "abc", 3, 0);
    brerror_t r2 = brsocket_writev(sp[0], &v, 1);
    _exit(r1 == BRERR_NOCONN && r2 == BRERR_NOCONN ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Checked first, because the exit status has no meaning for a process that was killed by a
  // signal.
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The buffers hold 5010 bytes. The write takes all 3000 of the first and 1096 of the second, then
// stops at 4096 without touching the third. The return value is the only sign of this, so a caller
// has to send the remaining 914 bytes itself.
TEST(BrSocketData, WritevGathersAtMost4096InOneWrite) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sp), 0);  // one write = one datagram
  std::vector<char> b1(3000, 'a'), b2(2000, 'b'), b3(10, 'c');
  brvector_s v[3] = {{b1.data(), 3000}, {b2.data(), 2000}, {b3.data(), 10}};
  EXPECT_EQ(brsocket_writev(sp[0], v, 3), 4096);
  // Twice the cap, so a datagram that was too long would show its real size instead of being
  // truncated to the expected one.
  std::vector<char> got(8192);
  ASSERT_EQ(recv(sp[1], got.data(), got.size(), 0), 4096);
  EXPECT_EQ(std::string(got.data(), 3000), std::string(3000, 'a'));
  EXPECT_EQ(std::string(got.data() + 3000, 1096), std::string(1096, 'b'));
  brvector_s small[2] = {{(void*)"he", 2}, {(void*)"llo", 3}};
  EXPECT_EQ(brsocket_writev(sp[0], small, 2), 5);
  ASSERT_EQ(recv(sp[1], got.data(), got.size(), 0), 5);
  EXPECT_EQ(std::string(got.data(), 5), "hello");
  close(sp[0]);
  close(sp[1]);
}

TEST(BrSocketData, WritevCapsBuffersOfTwoGibibytesAndMore) {
  // Only the first 4096 bytes of a buffer are ever read, so a length past
  // the signed range needs no such buffer behind it.
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sp), 0);
  std::vector<char> head(100, 'h'), big(4096, 'g');
  // As a signed 32-bit number 0x80000000 is negative, and 100 + 0xFFFFFFFF wraps to 99 in 32 bits.
  // The length must be capped before either can happen: 100 bytes from the first buffer leave room
  // for 3996 from the second.
  for (uint32_t len : {0x80000000u, 0xFFFFFFFFu}) {
    brvector_s v[2] = {{head.data(), 100}, {big.data(), len}};
    EXPECT_EQ(brsocket_writev(sp[0], v, 2), 4096) << len;
    std::vector<char> got(8192);
    ASSERT_EQ(recv(sp[1], got.data(), got.size(), 0), 4096);
    EXPECT_EQ(std::string(got.data(), 4096), std::string(100, 'h') + std::string(3996, 'g'));
  }
  close(sp[0]);
  close(sp[1]);
}

// IPv6 peers have no form in brsockaddr_s, so the listener and its client come from plain system
// calls. When the peer's address can't be converted the whole call fails, and neither the record
// nor the length is written; the 0x5A fill and the 7 would reveal a partial write.
TEST(BrSocketNames, PeerOfAnotherFamilyIsRefusedNotLeftUnwritten) {
  int l = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in6 a6 = {};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(l, (sockaddr*)&a6, sizeof(a6)), 0) << "needs ::1";
  ASSERT_EQ(listen(l, 1), 0);
  socklen_t al = sizeof(a6);
  ASSERT_EQ(getsockname(l, (sockaddr*)&a6, &al), 0);
  int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(c, (sockaddr*)&a6, sizeof(a6)), 0);
  LogCapture logs;
  brsockaddr_s peer;
  memset(&peer, 0x5A, sizeof(peer));
  const brsockaddr_s before = peer;
  brsocklen_t len = 7;
  EXPECT_EQ(brsocket_accept(l, &peer, &len), BRERR_UNSPECIFIED);
  EXPECT_EQ(memcmp(&peer, &before, sizeof(peer)), 0);
  EXPECT_EQ(len, 7u);
  EXPECT_TRUE(logs.contains("Failed to convert sockaddr family 10!"));
  char b;
  // A return of 0 is end of file: the connection was accepted by the kernel first, so the failing
  // call must close the new descriptor or it would leak.
  EXPECT_EQ(recv(c, &b, 1, 0), 0) << "the refused connection is closed";
  close(c);
  close(l);

  int u = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The address still holds the TCP listener's port; 0 asks for a fresh one.
  a6.sin6_port = 0;
  ASSERT_EQ(bind(u, (sockaddr*)&a6, sizeof(a6)), 0);
  al = sizeof(a6);
  ASSERT_EQ(getsockname(u, (sockaddr*)&a6, &al), 0);
  // The socket sends to itself, which gives recvfrom a sender with an IPv6 address.
  ASSERT_EQ(sendto(u, "x", 1, 0, (sockaddr*)&a6, sizeof(a6)), 1);
  EXPECT_EQ(brsocket_recvfrom(u, &b, 1, 0, &peer, &len), BRERR_UNSPECIFIED);
  EXPECT_EQ(memcmp(&peer, &before, sizeof(peer)), 0);
  close(u);
}

// Separates the results a reader must tell apart: BRERR_TIMEDOUT when a non-blocking socket has
// nothing to read, a positive count, and 0 once the peer has closed. Seven bytes fill x with "abc"
// and put "defg" in y; the other six bytes of y are not written.
TEST(BrSocketData, ReadvScattersAndWouldBlockIsTimedOut) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  int one = 1;
  ASSERT_EQ(brsocket_setsockopt(sp[1], BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), 0);
  char buf[8];
  EXPECT_EQ(brsocket_recv(sp[1], buf, sizeof(buf), 0), BRERR_TIMEDOUT);
  ASSERT_EQ(brsocket_send(sp[0], "abcdefg", 7, 0), 7);
  char x[3], y[10];
  brvector_s v[2] = {{x, 3}, {y, 10}};
  EXPECT_EQ(brsocket_readv(sp[1], v, 2), 7);
  EXPECT_EQ(std::string(x, 3), "abc");
  EXPECT_EQ(std::string(y, 4), "defg");
  LogCapture logs;
  EXPECT_EQ(brsocket_readv(sp[1], v, 2), BRERR_TIMEDOUT);
  EXPECT_TRUE(logs.contains("Failed [readv]: ")) << "readv logs every failure";
  close(sp[0]);
  EXPECT_EQ(brsocket_recv(sp[1], buf, sizeof(buf), 0), 0) << "peer closed";
  close(sp[1]);
}

// Both sockets are bound to port 0 and then asked for their real addresses, so the sender recvfrom
// reports can be compared exactly.
TEST(BrSocketData, DatagramSenderAddress) {
  brsockaddr_s lo, ra, sa, from;
  brsocklen_t len = sizeof(lo);
  ASSERT_EQ(brsocket_parseip("127.0.0.1", &lo, &len), 0);
  int r = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_DGRAM, 0);
  int s = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_DGRAM, 0);
  ASSERT_EQ(brsocket_bind(r, &lo, sizeof(lo)), 0);
  ASSERT_EQ(brsocket_bind(s, &lo, sizeof(lo)), 0);
  ASSERT_EQ(brsocket_getsockname(r, &ra, &len), 0);
  ASSERT_EQ(brsocket_getsockname(s, &sa, &len), 0);
  ASSERT_EQ(brsocket_sendto(s, "hi", 2, 0, &ra, sizeof(ra)), 2);
  char buf[8];
  // Starts at 0 on purpose: recvfrom uses the length only as an output and does not treat it as
  // the room available.
  brsocklen_t flen = 0;
  ASSERT_EQ(brsocket_recvfrom(r, buf, sizeof(buf), 0, &from, &flen), 2);
  EXPECT_EQ(flen, sizeof(brsockaddr_s));
  EXPECT_EQ(from.family, BRSOCKET_FAMILY_INET);
  EXPECT_EQ(from.addr, sa.addr);
  EXPECT_EQ(from.port, sa.port);
  close(r);
  close(s);
}

// The names stand for the system's own bits, which brsocket_poll passes on:
// asked for each name, it reports what poll(2) reports for that bit, on a
// socket with a byte waiting and its peer gone (readable, hung up).
TEST(BrSocketPoll, EventNamesAreThePosixBits) {
  const struct {
    int name, posix;
  } bits[] = {{BRSOCKET_POLL_IN, POLLIN},   {BRSOCKET_POLL_PRI, POLLPRI}, {BRSOCKET_POLL_OUT, POLLOUT},
              {BRSOCKET_POLL_ERR, POLLERR}, {BRSOCKET_POLL_HUP, POLLHUP}, {BRSOCKET_POLL_NVAL, POLLNVAL}};
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  ASSERT_EQ(write(sp[1], "x", 1), 1);
  close(sp[1]);
  for (const auto& b : bits) {
    EXPECT_EQ(b.name, b.posix);
    struct pollfd sys = {sp[0], (short)b.posix, 0};
    // POLLHUP is reported whether or not it was asked for, so poll returns 1 for every bit in the
    // table, even those that are not ready themselves.
    ASSERT_EQ(poll(&sys, 1, 0), 1) << b.posix;
    brpollfd_s ours = {sp[0], (uint16_t)b.name, 0};
    EXPECT_EQ(brsocket_poll(&ours, 1, 0), 1) << b.name;
    EXPECT_EQ(ours.revents, (uint16_t)sys.revents) << b.name;
  }
  close(sp[0]);
}

TEST(BrSocketPoll, ReportsReadinessOnlyWhenReady) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  // The odd starting value 0x100 shows that a time-out leaves revents alone. Callers therefore
  // have to clear it before a poll, as is done below before each later call.
  brpollfd_s p[2] = {{sp[1], BRSOCKET_POLL_IN, 0x100}, {sp[0], BRSOCKET_POLL_IN, 0}};
  EXPECT_EQ(brsocket_poll(p, 2, 0), 0);
  EXPECT_EQ(p[0].revents, 0x100) << "nothing is OR-ed in on a time-out";
  ASSERT_EQ(write(sp[0], "x", 1), 1);
  p[0].revents = 0;
  EXPECT_EQ(brsocket_poll(p, 2, 1000), 1);
  EXPECT_EQ(p[0].revents, BRSOCKET_POLL_IN);
  EXPECT_EQ(p[1].revents, 0);
  close(sp[0]);
  p[0].revents = 0;
  EXPECT_EQ(brsocket_poll(p, 1, 1000), 1);
  EXPECT_TRUE(p[0].revents & BRSOCKET_POLL_HUP) << "hang-up after the peer closed";
  close(sp[1]);
  // More entries than the stack copy holds.
  std::vector<brpollfd_s> many(700, brpollfd_s{-1, BRSOCKET_POLL_IN, 0});
  int sq[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sq), 0);
  ASSERT_EQ(write(sq[0], "x", 1), 1);
  // poll(2) ignores entries with a negative descriptor, so only this one can be ready. Its place
  // far down the array shows that results are copied back to the right index when the array is
  // large.
  many[650].fd = sq[1];
  EXPECT_EQ(brsocket_poll(many.data(), many.size(), 1000), 1);
  EXPECT_EQ(many[650].revents, BRSOCKET_POLL_IN);
  close(sq[0]);
  close(sq[1]);
}

// --- connecting --------------------------------------------------------------------

TEST(BrSocketConnect, CompleteTimesOutWhileInProgressAndReportsRefusal) {
  brsockaddr_s where;
  int l = tcp_listener(0, &where);  // no accept: the backlog fills at once
  std::vector<int> pending;
  brerror_t rc = 0;
  // The kernel may complete a few connects even with a backlog of 0, so the loop goes on until one
  // stays in progress, for at most eight tries. A time-out of 0 only looks at the present state
  // without waiting.
  for (int i = 0; i < 8 && rc == 0; i++) {
    int c = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_STREAM, 0);
    int one = 1;
    ASSERT_EQ(brsocket_setsockopt(c, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), 0);
    ASSERT_EQ(brsocket_connect(c, &where), 0) << "in progress counts as success";
    pending.push_back(c);
    rc = brsocket_connect_complete(c, 0);
  }
  EXPECT_EQ(rc, BRERR_TIMEDOUT) << "some connect stays in progress behind a full backlog";
  for (int c : pending) close(c);
  close(l);

  // The port is free again after the close: a connect there is refused.
  LogCapture logs;
  int c = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_STREAM, 0);
  int one = 1;
  EXPECT_EQ(brsocket_setsockopt(c, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), BRERR_NONE);
  rc = brsocket_connect(c, &where);
  // A refusal reaches the caller in one of two ways: as BRERR_NOCONN from
  // brsocket_connect_complete, or as BRERR_UNSPECIFIED from the connect itself. Code that connects
  // has to handle both.
  if (rc == 0) {
    EXPECT_EQ(brsocket_connect_complete(c, 2000), BRERR_NOCONN);
    EXPECT_TRUE(logs.contains("Failed [connect_complete]: " + std::to_string(ECONNREFUSED)));
  } else {  // some kernels refuse a loopback connect before it returns
    EXPECT_EQ(rc, BRERR_UNSPECIFIED);
    EXPECT_TRUE(logs.contains("Failed [connect]: {127.0.0.1:"));
  }
  close(c);
}

// An empty queue gives accept BRERR_UNSPECIFIED, not the BRERR_TIMEDOUT that recv gives. It is an
// ordinary result for a listener that is polled, so it must add nothing to the log.
TEST(BrSocketConnect, AcceptWithNothingPendingLogsNothing) {
  brsockaddr_s where;
  int l = tcp_listener(4, &where);
  int one = 1;
  ASSERT_EQ(brsocket_setsockopt(l, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), 0);
  LogCapture logs;
  EXPECT_EQ(brsocket_accept(l, nullptr, nullptr), BRERR_UNSPECIFIED);
  EXPECT_TRUE(logs.lines().empty());
  close(l);
}

TEST(BrSocketOptions, TableAndPseudoOption) {
  int s = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_STREAM, 0);
  int one = 1, zero = 0, got = 7;
  brsocklen_t len = 4;
  // An unknown level, an option under the wrong level, and two options that have names but no
  // support here all give the same BRERR_NOENT.
  EXPECT_EQ(brsocket_setsockopt(s, 0xffff, 7, &one, 4), BRERR_NOENT);
  EXPECT_EQ(brsocket_setsockopt(s, 5, BRSOCKET_OPT_NODELAY, &one, 4), BRERR_NOENT);
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_LEVEL_IP, BRSOCKET_OPT_RECVIF, &one, 4), BRERR_NOENT);
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_LEVEL_IP, BRSOCKET_OPT_RECVDSTADDR, &one, 4), BRERR_NOENT);

  // Non-blocking mode is a file status flag and not a real socket option, so fcntl is what
  // confirms it. Reading it back gives 1 or 0 and not the flag's bit; got starts at 7, so a call
  // that wrote nothing would show.
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), 0);
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(brsocket_getsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &got, &len), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(brsocket_setsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &zero, 4), 0);
  EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(brsocket_getsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &got, &len), 0);
  EXPECT_EQ(got, 0);

  const struct {
    int level, opt, plevel, popt;
  } mapped[] = {
      {BRSOCKET_LEVEL_TCP, BRSOCKET_OPT_NODELAY, IPPROTO_TCP, TCP_NODELAY},
      {BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
      {BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_REUSEPORT, SOL_SOCKET, SO_REUSEPORT},
  };
  // The option is set through brsocket and read with the system's own call, which proves that it
  // reached the right level and number; a matching mistake in both brsocket calls would otherwise
  // cancel out. Only non-zero is required, since a system need not report exactly 1.
  for (const auto& m : mapped) {
    EXPECT_EQ(brsocket_setsockopt(s, m.level, m.opt, &one, 4), 0);
    int v = 0;
    socklen_t vl = sizeof(v);
    ASSERT_EQ(getsockopt(s, m.plevel, m.popt, &v, &vl), 0);
    EXPECT_NE(v, 0) << m.opt;
    got = 0;
    len = 4;
    EXPECT_EQ(brsocket_getsockopt(s, m.level, m.opt, &got, &len), 0);
    EXPECT_NE(got, 0) << m.opt;
  }
  close(s);
}

// --- local sockets ---------------------------------------------------------------

class BrSocketLocal : public ::testing::Test {
 protected:
  // Fifty characters stay below the 56 that a path keeps, so path() names the real file without
  // any cut. The pid stands first and survives the substr.
  void SetUp() override { name_ = unique_name(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 50); }
  // Closing a local socket leaves its file behind, so the file is removed here. Where a test has
  // already removed it, unlink fails harmlessly.
  void TearDown() override { unlink(path().c_str()); }
  std::string path() const { return "/tmp/" + name_; }
  // Leaves a listening socket whose file is at path(). The caller closes the descriptor; TearDown
  // removes the file.
  int listen_here() {
    int l = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
    brsockaddr_s a = local_addr(name_);
    EXPECT_EQ(brsocket_bind(l, &a, sizeof(a)), 0);
    EXPECT_EQ(brsocket_listen(l, 4), 0);
    return l;
  }
  std::string name_;
};

TEST_F(BrSocketLocal, ListenerFileIsOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 nothing is masked out, so the 0600 below must come from the bind itself. The
  // umask belongs to the whole process and is put back before any check can end the test.
  mode_t old = umask(0);
  int l = listen_here();
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  brsockaddr_s own;
  brsocklen_t len = 0;
  ASSERT_EQ(brsocket_getsockname(l, &own, &len), 0);
  EXPECT_EQ(own.family, BRSOCKET_FAMILY_LOCAL);
  EXPECT_EQ(std::string(own.name), name_);
  close(l);
}

TEST_F(BrSocketLocal, ConnectsToOwnListenerThroughTheAddressText) {
  int l = listen_here();
  brsockaddr_s a;
  brsocklen_t len = sizeof(a);
  // The parser needs the socket file to exist, so the listener has to come first.
  ASSERT_EQ(brsocket_parseip(("xqxl" + name_).c_str(), &a, &len), 0);
  int c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  ASSERT_EQ(brsocket_connect(c, &a), 0);
  brsockaddr_s peer;
  // The fill makes sure that the empty name is really written and not just left over.
  memset(&peer, 0x11, sizeof(peer));
  int s = brsocket_accept(l, &peer, &len);
  ASSERT_GE(s, 0);
  EXPECT_EQ(peer.family, BRSOCKET_FAMILY_LOCAL);
  EXPECT_STREQ(peer.name, "") << "an unnamed client has an empty name";
  uint32_t uid = 12345;
  // Read on the accepted side, so it shows the user of the connecting process; the starting value
  // of 12345 would show if nothing were stored.
  ASSERT_EQ(brsocket_getpeeruid(s, &uid), 0);
  EXPECT_EQ(uid, geteuid()) << "the listener's owner sees who connected";
  EXPECT_EQ(brsocket_send(c, "tok", 3, 0), 3);
  char buf[4];
  EXPECT_EQ(brsocket_recv(s, buf, sizeof(buf), 0), 3);
  brsockaddr_s remote;
  ASSERT_EQ(brsocket_getpeername(c, &remote, &len), 0);
  EXPECT_EQ(std::string(remote.name), name_);
  close(s);
  close(c);
  close(l);
}

TEST_F(BrSocketLocal, NonBlockingConnectToOwnListenerCompletes) {
  int l = listen_here();
  int c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  int one = 1;
  ASSERT_EQ(brsocket_setsockopt(c, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), 0);
  brsockaddr_s a = local_addr(name_);
  ASSERT_EQ(brsocket_connect_async(c, &a, sizeof(a)), 0);
  EXPECT_EQ(brsocket_connect_complete(c, 1000), 0);
  // Sent before the accept: a queued local connection already takes data, and the listener's side
  // reads it afterwards.
  EXPECT_EQ(brsocket_send(c, "tok", 3, 0), 3);
  int s = brsocket_accept(l, nullptr, nullptr);
  char buf[4];
  EXPECT_EQ(brsocket_recv(s, buf, sizeof(buf), 0), 3);
  close(s);
  close(c);
  close(l);
}

// The kind of file is checked before any connect. The same descriptor serves all three attempts,
// as a refusal leaves it unconnected. A missing file gives BRERR_NOENT, so callers can tell an
// absent listener from a refused one.
TEST_F(BrSocketLocal, RefusesAFileThatIsNotASocket) {
  FILE* f = fopen(path().c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  LogCapture logs;
  int c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  brsockaddr_s a = local_addr(name_);
  EXPECT_EQ(brsocket_connect(c, &a), BRERR_NOTAUTH);
  EXPECT_TRUE(logs.contains("not a socket"));
  unlink(path().c_str());
  ASSERT_EQ(symlink("/nonexistent", path().c_str()), 0);
  EXPECT_EQ(brsocket_connect(c, &a), BRERR_NOTAUTH) << "a symlink is not followed";
  unlink(path().c_str());
  EXPECT_EQ(brsocket_connect(c, &a), BRERR_NOENT);
  close(c);
}

TEST_F(BrSocketLocal, RefusesASocketFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  int l = listen_here();
  // Only the file's owner changes; the process listening is still this one. The refusal must
  // therefore come from the file check and not from the peer's uid.
  ASSERT_EQ(chown(path().c_str(), 65534, 65534), 0);
  int c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  brsockaddr_s a = local_addr(name_);
  EXPECT_EQ(brsocket_connect(c, &a), BRERR_NOTAUTH);
  int one = 1;
  // Non-blocking, because with no connection queued, as expected, the accept below would otherwise
  // wait forever.
  EXPECT_EQ(brsocket_setsockopt(l, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), BRERR_NONE);
  EXPECT_EQ(brsocket_accept(l, nullptr, nullptr), BRERR_UNSPECIFIED) << "no connect was made";
  close(c);
  close(l);
}

// The file is ours, but the process behind it listens as another user (as a
// process could that took over a stale name before its owner changed).
TEST_F(BrSocketLocal, RefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer of another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int l = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
    brsockaddr_s a = local_addr(name_);
    // The order matters. Binding first makes the file belong to the parent's user, so it passes
    // the file check. Linux records the credentials a connecting client sees when listen is
    // called, so the uid has to change before that.
    if (brsocket_bind(l, &a, sizeof(a)) != 0 || setuid(65534) != 0 || brsocket_listen(l, 4) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // One round for the blocking connect and one for the non-blocking one. A read of 0 means that
    // the connection closed without a byte, so status 0 also proves that neither "tok" got
    // through.
    for (int i = 0; i < 2; i++) {
      int s = brsocket_accept(l, nullptr, nullptr);
      char b;
      if (s < 0 || read(s, &b, 1) != 0) _exit(2);  // nothing arrives: only the close
      close(s);
    }
    _exit(0);
  }
  close(ready[1]);
  char r;
  // Waits until the child is listening. The parent closed its write end first, so a child that
  // fails early gives a read of 0 here instead of a hang.
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  LogCapture logs;
  int c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  brsockaddr_s a = local_addr(name_);
  // The file passes its check, so the connection is made, and only then does the peer's uid cause
  // the refusal.
  EXPECT_EQ(brsocket_connect(c, &a), BRERR_NOTAUTH);
  EXPECT_TRUE(logs.contains("Refusing local peer: uid 65534"));
  EXPECT_EQ(brsocket_send(c, "tok", 3, 0), BRERR_NOCONN) << "the refused connection is shut";
  close(c);
  // Non-blocking: neither the connect nor any completion lets it through.
  c = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  int one = 1;
  ASSERT_EQ(brsocket_setsockopt(c, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, 4), 0);
  EXPECT_EQ(brsocket_connect_async(c, &a, sizeof(a)), BRERR_NOTAUTH);
  // The refusal has to last: a caller that ignores the first error and asks for completion,
  // waiting or not, gets the same answer, and a send still finds no connection.
  EXPECT_EQ(brsocket_connect_complete(c, -1), BRERR_NOTAUTH);
  EXPECT_EQ(brsocket_connect_complete(c, 0), BRERR_NOTAUTH);
  EXPECT_EQ(brsocket_send(c, "tok", 3, 0), BRERR_NOCONN);
  close(c);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
