// The drive's names against the emulated service, with a real mount: names
// with blanks at either end, names changed by another client, albums the
// service describes badly, and the errno of each refused namespace call.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "devservice.h"
#include "kestrunefsmount.h"
#include "tcpharness.h"

namespace {

const char* kMediaService = "50000000-0000-4000-8000-000000000002";

class DriveNames : public DriveMount {
 protected:
  // The names of a folder's entries, sorted, one repr() a line, by Python.
  static std::string listed(const std::string& dir) {
    return run_python("import os\nprint('\\n'.join(repr(n) for n in sorted(os.listdir('" + dir + "'))))\n");
  }
};

// The errno of a call, by Python's os module: 0 when it succeeds.
int pyErrno(const std::string& call) {
  std::string out = run_python("import os\ntry:\n    " + call + "\n    print(0)\nexcept OSError as e:\n    print(e.errno)\n");
  return atoi(out.c_str());
}

// Python lines that make one call and print its errno (0 when it succeeds)
// and the value of after, a blank between: one process runs a whole table,
// as a process per call costs minutes on a busy machine.
std::string pyErrnoLine(const std::string& call, const std::string& after) {
  return "try:\n    " + call + "\n    err = 0\nexcept OSError as e:\n    err = e.errno\n" + "print(err, bool(" + after +
         "), flush=True)\n";
}

// Names are as long as the service takes (255 bytes of its form, a carriage
// return counting as its 8-byte marker), statfs says so, a longer one is
// ENAMETOOLONG for every call, and each fault the service answers a change
// with is its own errno.
TEST_F(DriveNames, NameLengthAndServiceFaultsAnswerTheirOwnErrno) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string h = home();
  ASSERT_EQ(sh("printf x > '" + h + "/f' && mkdir '" + h + "/d'"), 0);
  struct statvfs sv;
  ASSERT_EQ(statvfs(h.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_namemax, 255u);

  const std::string n255(255, 'n'), n256(256, 'n'), n257(257, 'n');
  const std::string cr = "'" + std::string(247, 'c') + "\\r'";  // 255 bytes with its marker
  struct Case {
    std::string call;  // Python, h the Home folder
    int err;
  } cases[] = {
      {"open(h + '/" + n255 + "', 'w').close()", 0},
      {"os.mkdir(h + '/d" + n255.substr(1) + "')", 0},
      {"open(h + '/" + n256 + "', 'w').close()", ENAMETOOLONG},
      {"os.mkdir(h + '/" + n256 + "')", ENAMETOOLONG},
      {"os.mkdir(h + '/" + n257 + "')", ENAMETOOLONG},
      {"os.stat(h + '/" + n256 + "')", ENAMETOOLONG},
      {"os.rename(h + '/f', h + '/" + n256 + "')", ENAMETOOLONG},
      {"os.rename(h + '/d', h + '/" + n257 + "')", ENAMETOOLONG},
      {"open(h + '/c' + " + cr + ", 'w').close()", ENAMETOOLONG},
      {"open(h + '/' + " + cr + ", 'w').close()", 0},
  };
  std::string script = "import os\nh = '" + h + "'\n";
  for (const Case& c : cases) script += pyErrnoLine(c.call, "True");
  std::vector<std::vector<std::string>> rows = python_rows(script);
  ASSERT_EQ(rows.size(), sizeof cases / sizeof cases[0]) << "the script stopped early";
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i][0], std::to_string(cases[i].err)) << cases[i].call;
  EXPECT_EQ(read_whole_file(h + "/f"), "x");

  // Faults of the service, each injected once for the call named.
  struct Fault {
    const char* method;
    int code;
    std::string call;
    int err;
  } faults[] = {
      {"createFile", 817, "os.mkdir(h + '/full')", ENOSPC},
      {"createFile", 817, "open(h + '/full', 'w').close()", ENOSPC},
      {"createFile", 808, "os.mkdir(h + '/taken')", EEXIST},
      {"createFile", 822, "open(h + '/odd', 'w').close()", EINVAL},
      {"createFile", 812, "os.mkdir(h + '/long')", ENAMETOOLONG},
      {"createFile", 804, "os.mkdir(h + '/d/gone')", ENOENT},
      {"moveFile", 808, "os.rename(h + '/f', h + '/g')", EEXIST},
      {"moveFile", 817, "os.rename(h + '/f', h + '/d/f')", ENOSPC},
      {"createFile", 807, "os.mkdir(h + '/offline')", EIO},
  };
  for (const Fault& f : faults) {
    svc_->addFault(std::string("{\"method\": \"") + f.method + "\", \"code\": " + std::to_string(f.code) + "}");
    EXPECT_EQ(pyErrno("h = '" + h + "'; " + f.call), f.err) << f.method << " " << f.code << ": " << f.call;
    svc_->control("DELETE", "/faults");
  }
  EXPECT_EQ(read_whole_file(h + "/f"), "x");
}

// Blanks at both ends of a name are part of it: names the service holds are
// listed and opened as they are, and names made through the mount reach the
// service whole.
TEST_F(DriveNames, BlanksAtBothEndsOfNamesAreKept) {
  const char* names[] = {" lead", "trail ", "  both  ", "\tTab\t"};
  for (const char* n : names) svc_->seed(std::string("blanks/") + n, std::string("is ") + n);
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string dir = home() + "/blanks";
  EXPECT_EQ(listed(dir), "'\\tTab\\t'\n'  both  '\n' lead'\n'trail '\n");
  for (const char* n : names) EXPECT_EQ(read_whole_file(dir + "/" + n), std::string("is ") + n) << "'" << n << "'";

  ASSERT_EQ(sh("mkdir '" + dir + "/ made dir ' && printf x > '" + dir + "/ made dir /  f  ' && printf y > '" + dir +
               "/made '"),
            0);
  EXPECT_EQ(serviceNames("blanks"), "'\\tTab\\t'\n'  both  '\n' lead'\n' made dir '\n'made '\n'trail '\n");
  EXPECT_EQ(serviceNames(" made dir "), "'  f  '\n");
  EXPECT_EQ(read_whole_file(dir + "/ made dir /  f  "), "x");
  EXPECT_EQ(read_whole_file(dir + "/made "), "y");
}

// Albums whose root names no device or no service (absent or empty) are
// left out, and the rest of the tree is served: the service's own shared-album answer with
// two broken copies added is what the drive reads on every refresh.
TEST_F(DriveNames, AlbumsWhoseRootLacksAnIdAreSkipped) {
  svc_->call("listAlbums", {{"shared", "1"}});
  std::string rule = run_python(
      "import json, urllib.request\n"
      "log = json.load(urllib.request.urlopen('" + svc_->base() + "/_control/log?kind=rpc&method=listAlbums'))\n"
      "good = log['entries'][-1]['result']['albums'][0]\n"
      "albums = [good]\n"
      "for i, drop in enumerate(('deviceid', 'serviceid')):\n"
      "    for empty in (False, True):\n"
      "        bad = json.loads(json.dumps(good))\n"
      "        if empty: bad['root'][drop] = ''\n"
      "        else: del bad['root'][drop]\n"
      "        bad['albumid'] = 'b%07d-0000-4000-8000-000000000001' % (2 * i + empty)\n"
      "        bad['name'] = bad['root']['name'] = ('Empty ' if empty else 'No ') + drop\n"
      "        albums.append(bad)\n"
      "print(json.dumps({'method': 'listAlbums', 'args': {'shared': '1'}, 'action': 'reply', 'times': -1,\n"
      "                  'result': {'albums': albums}}))\n");
  ASSERT_NE(rule.find("No serviceid"), std::string::npos) << rule;
  svc_->addFault(rule);
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  EXPECT_EQ(listed(mnt_ + "/Team Folders"), "'Shared Album'\n");
  // A read-only album is the mounting user's, as every entry is; only the
  // write bits are gone.
  struct stat album;
  ASSERT_EQ(stat((mnt_ + "/Team Folders/Shared Album").c_str(), &album), 0);
  EXPECT_EQ(album.st_uid, getuid());
  EXPECT_EQ(album.st_gid, getgid());
  EXPECT_EQ(album.st_mode & 0777, 0555u);
  EXPECT_EQ(listed(mnt_), "'Home'\n'Legacy'\n'Media'\n'Team Folders'\n");
  int st = 0;
  EXPECT_EQ(waitpid(pid_, &st, WNOHANG), 0) << "the drive ended with status " << st;
}

// A file another client renames lists under its new name at the next
// listing, the drive forgets the old name, and the bytes read by the new.
TEST_F(DriveNames, ARenameByAnotherClientShowsInTheNextListing) {
  std::string map = svc_->control(
      "POST", "/seed",
      std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"path\": \"dir/a.txt\", \"data\": \"alpha\"}");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  std::string dir = home() + "/dir";
  EXPECT_EQ(listed(dir), "'a.txt'\n");
  EXPECT_EQ(read_whole_file(dir + "/a.txt"), "alpha");
  std::string reply = svc_->call("moveFile", {{"deviceid", DevService::kDevice},
                                              {"serviceid", DevService::kHome},
                                              {"fileid", DevService::jsonField(map, "fileid")},
                                              {"parentid", DevService::jsonField(map, "parentid")},
                                              {"filename", "b.txt"}});
  ASSERT_NE(reply.find("moveFileResponse"), std::string::npos) << reply;
  EXPECT_EQ(listed(dir), "'b.txt'\n");
  // The kernel keeps a looked-up name for a second on its own; after that
  // the drive answers for it.
  struct stat st;
  EXPECT_TRUE(eventually([&] { return stat((dir + "/a.txt").c_str(), &st) != 0 && errno == ENOENT; }, 10000));
  EXPECT_EQ(read_whole_file(dir + "/b.txt"), "alpha");
}

// The namespace calls on a real mount, each case one call by Python's os
// module with its errno (0 for success), then what the mount shows after
// it: refusals change nothing, successes show at once.
TEST_F(DriveNames, NamespaceCallsAnswerPosixErrnos) {
  svc_->control("POST", "/seed",
                std::string("{\"serviceid\": \"") + kMediaService + "\", \"path\": \"Shared Album/kept.txt\", \"data\": \"k\"}");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string h = home();
  ASSERT_EQ(sh("cd '" + h + "' && mkdir d e full && printf x > d/f && printf y > g && printf z > full/z"), 0);
  struct Case {
    std::string call;   // m the mount, h its Home folder, a the read-only album
    int err;
    std::string after;  // a Python expression that must be True afterwards
  } cases[] = {
      {"os.mkdir(h + '/new')", 0, "os.path.isdir(h + '/new')"},
      {"os.mkdir(h + '/d')", EEXIST, "os.path.isfile(h + '/d/f')"},
      {"os.mkdir(h + '/g')", EEXIST, "open(h + '/g').read() == 'y'"},
      {"os.mkdir(h + '/missing/x')", ENOENT, "not os.path.exists(h + '/missing')"},
      {"os.mkdir(h + '/g/x')", ENOTDIR, "open(h + '/g').read() == 'y'"},
      {"os.mkdir(a + '/x')", EACCES, "not os.path.exists(a + '/x')"},
      {"os.mkdir(m + '/x')", EACCES, "not os.path.exists(m + '/x')"},
      {"os.rmdir(h + '/new')", 0, "not os.path.exists(h + '/new')"},
      {"os.rmdir(h + '/missing')", ENOENT, "True"},
      {"os.rmdir(h + '/g')", ENOTDIR, "open(h + '/g').read() == 'y'"},
      {"os.rmdir(h + '/d')", ENOTEMPTY, "open(h + '/d/f').read() == 'x'"},
      {"os.rmdir(a)", EACCES, "os.path.isdir(a)"},
      {"os.rmdir(h)", EACCES, "os.path.isdir(h + '/d')"},
      {"os.unlink(h + '/missing')", ENOENT, "True"},
      {"os.unlink(h + '/d')", EISDIR, "os.path.isdir(h + '/d')"},
      {"os.unlink(a + '/kept.txt')", EACCES, "open(a + '/kept.txt').read() == 'k'"},
      {"os.rename(h + '/missing', h + '/x')", ENOENT, "not os.path.exists(h + '/x')"},
      {"os.rename(h + '/g', h + '/e')", EISDIR, "open(h + '/g').read() == 'y' and os.path.isdir(h + '/e')"},
      {"os.rename(h + '/e', h + '/g')", ENOTDIR, "open(h + '/g').read() == 'y' and os.path.isdir(h + '/e')"},
      {"os.rename(h + '/e', h + '/d')", ENOTEMPTY, "open(h + '/d/f').read() == 'x' and os.path.isdir(h + '/e')"},
      {"os.rename(h + '/d', h + '/d/sub')", EINVAL, "open(h + '/d/f').read() == 'x'"},
      {"os.rename(h + '/g', m + '/Media/g')", EXDEV, "open(h + '/g').read() == 'y'"},
      {"os.rename(a + '/kept.txt', a + '/moved.txt')", EACCES, "open(a + '/kept.txt').read() == 'k'"},
      {"os.rename(h + '/g', h + '/g2')", 0, "open(h + '/g2').read() == 'y' and not os.path.exists(h + '/g')"},
      {"os.rename(h + '/g2', h + '/d/f')", 0, "open(h + '/d/f').read() == 'y' and not os.path.exists(h + '/g2')"},
      {"os.rename(h + '/e', h + '/full/e')", 0, "os.path.isdir(h + '/full/e') and not os.path.exists(h + '/e')"},
      {"os.utime(h + '/d/f', (1500000000, 1600000000))", 0, "os.stat(h + '/d/f').st_mtime == 1600000000"},
      {"os.utime(h + '/d/f', ns=(1, 1600000000123000000))", 0,
       "os.stat(h + '/d/f').st_mtime_ns == 1600000000123000000"},
      {"os.utime(h + '/missing', (1, 1))", ENOENT, "True"},
      {"os.link(h + '/d/f', h + '/hard')", EPERM, "not os.path.exists(h + '/hard')"},
      {"os.symlink('d/f', h + '/soft')", ENOSYS, "not os.path.lexists(h + '/soft')"},
      {"os.utime(a + '/kept.txt', (1, 1))", EACCES, "os.stat(a + '/kept.txt').st_mtime > 1"},
  };
  std::string script = "import os\nm = '" + mnt_ + "'; h = '" + h + "'; a = m + '/Team Folders/Shared Album'\n";
  for (const Case& c : cases) script += pyErrnoLine(c.call, c.after);
  std::vector<std::vector<std::string>> rows = python_rows(script);
  ASSERT_EQ(rows.size(), sizeof cases / sizeof cases[0]) << "the script stopped early";
  for (size_t i = 0; i < rows.size(); i++) {
    const Case& c = cases[i];
    EXPECT_EQ(rows[i], (std::vector<std::string>{std::to_string(c.err), "True"})) << c.call << " then " << c.after;
  }
}

// A change of time the drive refuses (a read-only album's file) leaves the
// time shown as it was: the kernel holds attributes for a second, so the
// check waits past that on purpose and reads what the drive itself holds.
TEST_F(DriveNames, ARefusedTimeIsNotShownLater) {
  svc_->control("POST", "/seed",
                std::string("{\"serviceid\": \"") + kMediaService + "\", \"path\": \"Shared Album/kept.txt\", \"data\": \"k\"}");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string f = mnt_ + "/Team Folders/Shared Album/kept.txt";
  struct stat before;
  ASSERT_EQ(stat(f.c_str(), &before), 0);
  ASSERT_GT(before.st_mtime, 1);
  EXPECT_EQ(pyErrno("os.utime('" + f + "', (1, 1))"), EACCES);
  sleep(3);  // past the kernel's attribute cache (1 s): the drive answers
  struct stat after;
  ASSERT_EQ(stat(f.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

// A name the service would store as another (its calls write every
// control byte but a newline and a carriage return as "_") is refused where
// it would be made, with EINVAL as a newline is; nothing reaches the
// service, and a carriage return, which has its own marker, is kept.
TEST_F(DriveNames, ANameTheServiceWouldChangeIsRefusedAtCreate) {
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string h = home();
  ASSERT_EQ(sh("mkdir '" + h + "/n' && printf x > '" + h + "/n/f'"), 0);
  const char* bad[] = {"'\\tt\\t'", "'a\\x01b'", "'x\\ny'", "'\\x1f'"};
  std::vector<std::string> calls;
  for (const char* name : bad) {
    const std::string n = "h + '/n/' + " + std::string(name);
    for (const std::string& call : {"open(" + n + ", 'w').close()", "os.mkdir(" + n + ")",
                                    "os.rename(h + '/n/f', " + n + ")"})
      calls.push_back(call);
  }
  std::string script = "import os\nh = '" + h + "'\n";
  for (const std::string& call : calls) script += pyErrnoLine(call, "True");
  std::vector<std::vector<std::string>> rows = python_rows(script);
  ASSERT_EQ(rows.size(), calls.size()) << "the script stopped early";
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i][0], std::to_string(EINVAL)) << calls[i];
  EXPECT_EQ(pyErrno("h = '" + h + "'; open(h + '/n/c\\r', 'w').close()"), 0);
  EXPECT_EQ(serviceNames("n"), "'cxqx_0x0d'\n'f'\n");
  EXPECT_EQ(listed(h + "/n"), "'c\\r'\n'f'\n");
}

// A rename onto a file that the service refuses answers its fault and
// leaves both files as they were; one that succeeds replaces the target.
TEST_F(DriveNames, ARefusedRenameKeepsItsTarget) {
  const std::string a = svc_->seed("r/a.txt", "alpha");
  svc_->seed("r/b.txt", "beta");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  const std::string d = home() + "/r";
  svc_->addFault("{\"method\": \"moveFile\", \"args\": {\"fileid\": \"" + a + "\"}, \"code\": 807}");
  EXPECT_EQ(pyErrno("os.rename('" + d + "/a.txt', '" + d + "/b.txt')"), EIO);
  EXPECT_EQ(read_whole_file(d + "/a.txt"), "alpha");
  EXPECT_EQ(read_whole_file(d + "/b.txt"), "beta");
  EXPECT_EQ(serviceNames("r"), "'a.txt'\n'b.txt'\n");
  EXPECT_EQ(listed(d), "'a.txt'\n'b.txt'\n");
  EXPECT_EQ(pyErrno("os.rename('" + d + "/a.txt', '" + d + "/b.txt')"), 0);
  EXPECT_EQ(read_whole_file(d + "/b.txt"), "alpha");
  EXPECT_EQ(serviceNames("r"), "'b.txt'\n");
  EXPECT_EQ(listed(d), "'b.txt'\n");
}

// A drive that ends in the middle of a rename onto a file leaves the old
// target under a hidden name; its next start puts it back when the source
// had not moved yet, and removes it when the source had taken its name.
TEST_F(DriveNames, ARenameCutByACrashIsSettledAtTheNextStart) {
  struct Case {
    const char* stalled;  // the file whose move the service holds its answer for
    std::string named;    // the Home folder's names while it is held ("" a hidden one)
    std::string after;    // what b.txt holds after the next start
    std::string names;    // the folder's names on the service then
  } cases[] = {
      {"b", "'a.txt'\n", "beta", "'a.txt'\n'b.txt'\n"},
      {"a", "'b.txt'\n", "alpha", "'b.txt'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stalled);
    svc_->control("POST", "/reset");
    std::map<std::string, std::string> id = {{"a", svc_->seed("r/a.txt", "alpha")}, {"b", svc_->seed("r/b.txt", "beta")}};
    start(svc_->valtoken());
    ASSERT_TRUE(waitMounted()) << stderrText();
    const std::string d = home() + "/r";
    svc_->addFault("{\"method\": \"moveFile\", \"args\": {\"fileid\": \"" + id[c.stalled] +
                   "\"}, \"action\": \"stall\", \"seconds\": 120}");
    pid_t mv = spawnShell("exec mv -f '" + d + "/a.txt' '" + d + "/b.txt' 2>/dev/null");
    ASSERT_GT(mv, 0);
    // The held move has been made on the service: the hidden name is there.
    ASSERT_TRUE(eventually([&] {
      std::string n = serviceNames("r");
      return n.find("'.kestrune-hidden-") == 0 && n.substr(n.find('\n') + 1) == c.named;
    }, 60000)) << serviceNames("r");
    crash();
    waitpid(mv, nullptr, 0);
    svc_->control("DELETE", "/faults");
    start(svc_->valtoken());
    ASSERT_TRUE(waitMounted()) << stderrText();
    EXPECT_EQ(serviceNames("r"), c.names);
    EXPECT_EQ(read_whole_file(d + "/b.txt"), c.after);
    EXPECT_EQ(listed(d), c.names);
    stop();
    ASSERT_TRUE(prepare(svc_->apiURL()));
  }
}

// A service renamed at the service lists under its new name once the drive
// has refreshed its services, stays reachable by that name past the expiry
// of the drive's cached names, and the old name is gone; renamed back, the
// same holds for the old name.  The drive is told to refresh and to expire
// names within seconds instead of its minutes; each step spans both.
TEST_F(DriveNames, AServiceRenamedAtTheServiceStaysReachable) {
  const int refreshSeconds = 2, expirySeconds = 3;
  setPref("refreshinterval", std::to_string(refreshSeconds));
  setPref("nameexpiry", std::to_string(expirySeconds));
  svc_->seed("kept.txt", "k");
  start(svc_->valtoken());
  ASSERT_TRUE(waitMounted()) << stderrText();
  struct Step {
    const char* name;
    const char* gone;
  } steps[] = {{"Renamed", "Home"}, {"Home", "Renamed"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string named = mnt_ + "/" + s.name;
    svc_->control("POST", "/service",
                  std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"name\": \"" + s.name + "\"}");
    std::string root;
    ASSERT_TRUE(eventually([&] { return (root = listed(mnt_)).find(std::string("'") + s.name + "'") != std::string::npos; },
                           180000))
        << root;
    // Each look-up from the refresh until twice the cached names' expiry
    // has passed finds the folder and its file; 1.5 s apart, past the
    // kernel's own second of cached names, each reaches the drive.
    const int64_t listedAt = brthread__getticks();
    struct stat st;
    for (int64_t since = 0;; since = brthread__getticks() - listedAt) {
      ASSERT_EQ(stat(named.c_str(), &st), 0) << strerror(errno) << " after " << since << " ms";
      ASSERT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(read_whole_file(named + "/kept.txt"), "k");
      if (since > 2 * expirySeconds * 1000) break;
      brthread__sleep(1500);
    }
    EXPECT_EQ(listed(named), "'kept.txt'\n");
    EXPECT_TRUE(eventually([&] { return stat((mnt_ + "/" + s.gone).c_str(), &st) != 0 && errno == ENOENT; }, 10000));
    EXPECT_EQ(listed(mnt_).find(std::string("'") + s.gone + "'"), std::string::npos);
  }
}

}  // namespace
