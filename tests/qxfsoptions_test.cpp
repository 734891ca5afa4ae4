/*
 * Checks how the drive's command line becomes a QXFSOptions_s and how mount options are rewritten
 * for Linux. The tests build a writable argument vector, because the parser overwrites secrets in
 * place, and most go through a helper that expects the parse to succeed. Secrets are followed
 * along two routes: on the command line, where they are zeroed and warned about, and over a pipe,
 * whose reading end the parser closes. One test runs the built program to see the warning reach
 * standard error.
 */
#include "qxfsoptions.h"

#include "cmdoracle.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>
#include "testpaths.h"

namespace {

// An argument vector in writable memory, as the kernel hands it over.
class Argv {
 public:
  // The program name goes in front, so the caller's arguments start at index 1. The pointers are
  // taken after that insert, since it can move the strings, and the closing null is not part of
  // argc(). Copying an Argv would leave the copy's pointers on the original's strings.
  explicit Argv(std::vector<std::string> args) : store_(std::move(args)) {
    store_.insert(store_.begin(), "kestrunefs");
    for (std::string& s : store_) ptrs_.push_back(&s[0]);
    ptrs_.push_back(nullptr);
  }
  int argc() const { return (int)store_.size(); }
  char** argv() { return ptrs_.data(); }
  // Uses the string's stored length, so bytes the parser has zeroed come back as NULs instead of
  // ending the text early.
  std::string raw(int i) const { return std::string(store_[i].data(), store_[i].size()); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// A failed parse is recorded as a test failure, but the options are returned all the same.
QXFSOptions_s parse(std::vector<std::string> args) {
  Argv a(std::move(args));
  QXFSOptions_s o;
  EXPECT_EQ(QXFSOptions__parse(&o, a.argc(), a.argv()), 0);
  return o;
}

}  // namespace

TEST(QXFSOptions, CommandLineTable) {
  QXFSOptions_s d = parse({});
  EXPECT_EQ(d.mountpoint, "/Volumes/Kestrune");
  EXPECT_EQ(d.fuseopts, "local,auto_xattr,volname=Kestrune,daemon_timeout=420");
  EXPECT_FALSE(d.exitNow);

  // A stray word and an unknown option are passed over without an error. Of two --mountpoint
  // values the last one counts, and an icon path that does not exist leaves volicon empty.
  QXFSOptions_s o = parse({"stray", "--unknown", "--user", "a@b", "--deviceid", "D1", "--service", "S1", "--justshares",
                           "--skip-deviceid", "D2,D3", "--skip-local", "--mountpoint", "/mnt/x", "--mountpoint", "/mnt/y",
                           "--fuseopts", "ro", "--notrashes", "--volicon", "/nonexistent", "--device"});
  EXPECT_EQ(o.user, "a@b");
  EXPECT_EQ(o.deviceid, "D1");  // the trailing "--device" has no value and is ignored
  EXPECT_EQ(o.serviceid, "S1");
  EXPECT_TRUE(o.justshares);
  EXPECT_EQ(o.skipDeviceIDs, "D2,D3");
  EXPECT_TRUE(o.skipLocal);
  EXPECT_EQ(o.mountpoint, "/mnt/y");
  EXPECT_EQ(o.fuseopts, "ro");
  EXPECT_TRUE(o.noTrashes);
  EXPECT_TRUE(o.volicon.empty());
  EXPECT_FALSE(o.exitNow);

  // The second value is a folder, so the first one stays; its stat data must have been kept with
  // it.
  QXFSOptions_s icon = parse({"--volicon", "/etc/hostname", "--volicon", "/etc"});
  EXPECT_EQ(icon.volicon, "/etc/hostname");  // a folder is not taken
  EXPECT_GT(icon.voliconstat.st_size, 0);

  struct Print {
    const char* arg;
    std::string out;
  } prints[] = {
      {"--help", QXFSOptions__usage()}, {"-h", QXFSOptions__usage()}, {"-?x", QXFSOptions__usage()},
      {"--version", "VOZADA RADARIV - 4.5.5.27\n"}, {"--ver", "4.5.5.27\n"}, {"--sku", "VQDRIVE\n"},
  };
  for (const Print& p : prints) {
    // Every argument is followed by --sku. For --ver the output must be the version alone, which
    // shows that parsing stops at the first printing option.
    QXFSOptions_s r = parse({"--user", "u", p.arg, "--sku"});
    EXPECT_TRUE(r.exitNow) << p.arg;
    EXPECT_EQ(r.printed, p.out) << p.arg;  // the first one reached acts
  }
  // The build date has no fixed text to compare with, so a fragment is enough.
  EXPECT_NE(parse({"--build-date"}).printed.find(" 20"), std::string::npos);
  EXPECT_FALSE(parse({"--compiler"}).printed.empty());
  const std::string usage = QXFSOptions__usage();
  const std::string head = "Usage:\n  kestrunefs [options]\n\nWhere options include\n";
  const std::string tail = "\n  --notrashes      Don't allow .Trashes in root\n\n";
  EXPECT_EQ(usage.substr(0, head.size()), head);
  EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
  // Adding or removing a line of the usage text means changing this count.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 27);
}

TEST(QXFSOptions, SecretsLeaveTheArgumentVector) {
  Argv a({"--valtoken", "TOKEN123", "--password", "pw!", "--user", "me"});
  QXFSOptions_s o;
  ASSERT_EQ(QXFSOptions__parse(&o, a.argc(), a.argv()), 0);
  EXPECT_EQ(o.token, "TOKEN123");
  EXPECT_EQ(o.password, "pw!");
  EXPECT_TRUE(o.havePassword);
  // With the program name at 0, the token is argument 2 and the password argument 4. They are
  // overwritten over their full length, 8 and 3 bytes, while the user name at 6 stays.
  EXPECT_EQ(a.raw(2), std::string(8, '\0'));
  EXPECT_EQ(a.raw(4), std::string(3, '\0'));
  EXPECT_EQ(a.raw(6), "me");
}

// A secret on the command line was readable by every local user before it
// was zeroed: each such option is warned about, naming its descriptor form;
// the descriptor forms are not.  The usage text points there too.
TEST(QXFSOptions, SecretsOnTheCommandLineAreWarnedAbout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "PW\n", 3), 3);
  // With the writing end closed, a reader that goes on to the end of input finds it instead of
  // waiting for more.
  close(fds[1]);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // the descriptor forms the warnings name
  } cases[] = {
      {{"--valtoken", "T"}, {"--valtoken-fd"}},
      {{"--password", "P", "--user", "me"}, {"--password-fd"}},
      {{"--valtoken", "T", "--password", "P"}, {"--valtoken-fd", "--password-fd"}},
      {{"--password-fd", std::to_string(fds[0]), "--user", "me"}, {}},
      {{"--user", "me"}, {}},
  };
  for (const Case& c : cases) {
    const QXFSOptions_s o = parse(c.args);
    // Each warning takes one line, so the number of lines must equal the number of descriptor
    // forms named.
    const long lines = std::count(o.warnings.begin(), o.warnings.end(), '\n');
    EXPECT_EQ(lines, (long)c.named.size()) << o.warnings;
    for (const std::string& form : c.named)
      EXPECT_NE(o.warnings.find("descriptor with " + form + "\n"), std::string::npos) << o.warnings;
  }
  int pw[2];
  ASSERT_EQ(pipe(pw), 0);
  ASSERT_EQ(write(pw[1], "s3cret\n", 7), 7);
  close(pw[1]);
  const QXFSOptions_s fromFd = parse({"--password-fd", std::to_string(pw[0])});
  EXPECT_EQ(fromFd.password, "s3cret");
  EXPECT_TRUE(fromFd.havePassword);
  // fcntl answers -1 for a descriptor that is not open.
  EXPECT_EQ(fcntl(pw[0], F_GETFD), -1);  // closed once read
  Argv bad({"--password-fd", "notanumber"});
  QXFSOptions_s b;
  EXPECT_EQ(QXFSOptions__parse(&b, bad.argc(), bad.argv()), BRERR_IO);
  const std::string usage = QXFSOptions__usage();
  for (const char* hint : {"(readable by every local user: use --valtoken-fd)",
                           "(readable by every local user: use --password-fd)"})
    EXPECT_NE(usage.find(hint), std::string::npos) << hint;
}

// The program itself says so on standard error, before it does anything
// else (here: no service to sign in to).
TEST(QXFSOptions, TheDriveWarnsOnStandardError) {
  // The program gets its own preferences folder, so the run does not depend on the user's
  // settings.
  ScratchFolder prefs("qxfsprefs");
  const std::string run = "KESTRUNE_PREFS_DIR='" + prefs.path() + "' " + testpaths__binaryDir() + "/kestrunefs ";
  // The order of the redirections matters: standard error is sent to the captured output first,
  // and only then is standard output thrown away. Reversed, both would be lost.
  const std::string warned = run_command(run + "--valtoken T --mountpoint '" + prefs.at("m") + "' 2>&1 >/dev/null");
  // rfind limited to position 0 is a test for a prefix, so nothing may be printed ahead of the
  // warning.
  EXPECT_EQ(warned.rfind("WARNING: the secret of --valtoken on the command line was readable by every local user; "
                         "pass it on a descriptor with --valtoken-fd\n",
                         0),
            0u)
      << warned;
  const std::string quiet =
      run_command("echo T | " + run + "--valtoken-fd 0 --mountpoint '" + prefs.at("m") + "' 2>&1 >/dev/null");
  EXPECT_EQ(quiet.find("WARNING"), std::string::npos) << quiet;
}

TEST(QXFSOptions, TokenFromAnInheritedDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The token ends at the first newline; the rest of the input must not become part of it.
  const std::string line = "PIPETOKEN\nignored";
  ASSERT_EQ(write(fds[1], line.data(), line.size()), (ssize_t)line.size());
  close(fds[1]);
  QXFSOptions_s o = parse({"--valtoken-fd", std::to_string(fds[0])});
  EXPECT_EQ(o.token, "PIPETOKEN");
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed once read

  Argv bad({"--valtoken-fd", "notanumber"});
  QXFSOptions_s b;
  // Set beforehand to show that a parse that fails leaves this field as it was.
  b.user = "untouched";
  EXPECT_EQ(QXFSOptions__parse(&b, bad.argc(), bad.argv()), BRERR_IO);
  EXPECT_EQ(b.user, "untouched");
  Argv closed({"--valtoken-fd", "999"});
  EXPECT_EQ(QXFSOptions__parse(&b, closed.argc(), closed.argv()), BRERR_IO);
}

TEST(QXFSOptions, LinuxMountOptions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"local,auto_xattr,volname=Kestrune,daemon_timeout=420", "fsname=Kestrune,subtype=kestrunefs"},
      {"volname=x\\,allow_other", "fsname=x\\,allow_other,subtype=kestrunefs"},
      {"volname=back\\\\slash,ro", "fsname=back\\\\slash,ro,subtype=kestrunefs"},
      {"", "subtype=kestrunefs"},
      {"ro,,daemon_timeout", "ro,subtype=kestrunefs"},
  };
  // volname turns into fsname, the options local, auto_xattr and daemon_timeout are dropped, and
  // subtype is added last. An escaped comma does not split: "x\,allow_other" stays one name and
  // never becomes the option allow_other. Empty entries disappear.
  for (const Case& c : cases) EXPECT_EQ(QXFSOptions__linuxMountOptions(c.in), c.out) << c.in;
}
