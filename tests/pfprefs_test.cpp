/*
 * Exercises the preferences store on real files: one file per domain, in a folder for each scope,
 * below the folder named by KESTRUNE_PREFS_DIR. The fixture points that variable at a fresh
 * scratch folder, so no test sees another's values or the user's own. Beyond plain storing and
 * reading, the tests check file modes, a folder that can't be written, a writer killed at work and
 * a link in place of the folder.
 */
#include "pfprefs.h"

#include "logcapture.h"
#include "runasuser.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

class PfPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    setenv("KESTRUNE_PREFS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("KESTRUNE_PREFS_DIR"); }
  ScratchFolder scratch_{"pfprefs-"};
  // Initialised from scratch_, so it must stay declared after it.
  const std::string dir_ = scratch_.path();
};

const char kDomain[] = "com.kestrune.Test";

}  // namespace

TEST_F(PfPrefs, RoundTripsAwkwardValuesAndKeepsScopesApart) {
  // A tab parts key from value in the file and a newline ends the entry, so values holding them
  // must be escaped. The fifth value has a real backslash before a t, which must not come back as
  // a tab.
  const char* values[] = {"plain", "", "tab\there", "two\nlines\r\n", "back\\slash\\t", "=\xc3\xa9"};
  for (const char* v : values) {
    ASSERT_EQ(pfprefs__setValue(kDomain, "k", v, PFPREFS_SCOPE_USER), 0);
    std::string out;
    ASSERT_EQ(pfprefs__copyValue(kDomain, "k", PFPREFS_SCOPE_USER, &out), 0);
    EXPECT_EQ(out, v);
  }
  std::string out;
  EXPECT_EQ(pfprefs__copyValue(kDomain, "k", PFPREFS_SCOPE_ANYUSER, &out), BRERR_NOENT);
  ASSERT_EQ(pfprefs__setValue(kDomain, "k", "host", PFPREFS_SCOPE_ANYUSER), 0);
  // The host-wide value was written last under the same key, yet the user scope must still give
  // the last value from the loop.
  ASSERT_EQ(pfprefs__copyValue(kDomain, "k", PFPREFS_SCOPE_USER, &out), 0);
  EXPECT_EQ(out, "=\xc3\xa9");
  // A null value removes the key.
  ASSERT_EQ(pfprefs__setValue(kDomain, "k", nullptr, PFPREFS_SCOPE_USER), 0);
  EXPECT_EQ(pfprefs__copyValue(kDomain, "k", PFPREFS_SCOPE_USER, &out), BRERR_NOENT);
  EXPECT_EQ(pfprefs__copyValue("com.kestrune.Other", "k", PFPREFS_SCOPE_USER, &out), BRERR_NOENT);
}

TEST_F(PfPrefs, RefusesDomainsAndKeysThatWouldEscape) {
  // The domain becomes part of a file name, so separators and leading dots are refused.
  const char* bad_domains[] = {"../etc/passwd", "a/b", "", ".hidden", "sp ace"};
  for (const char* d : bad_domains) {
    EXPECT_EQ(pfprefs__setValue(d, "k", "v", PFPREFS_SCOPE_USER), BRERR_INVAL) << d;
  }
  EXPECT_EQ(pfprefs__setValue(kDomain, "a\tb", "v", PFPREFS_SCOPE_USER), BRERR_INVAL);
  EXPECT_EQ(pfprefs__setValue(kDomain, "a\nb", "v", PFPREFS_SCOPE_USER), BRERR_INVAL);
}

TEST_F(PfPrefs, FileIsPrivate) {
  // With the umask cleared, the private modes below can only come from the store itself.
  const mode_t old = umask(0);
  ASSERT_EQ(pfprefs__setValue(kDomain, "valtoken", "secret", PFPREFS_SCOPE_USER), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/user/" + kDomain + ".prefs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PfPrefs, ExistingWideFolderIsTightened) {
  ASSERT_EQ(mkdir((dir_ + "/user").c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask; chmod makes the folder really 0777.
  ASSERT_EQ(chmod((dir_ + "/user").c_str(), 0777), 0);
  ASSERT_EQ(pfprefs__setValue(kDomain, "k", "v", PFPREFS_SCOPE_USER), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string value;
  ASSERT_EQ(pfprefs__copyValue(kDomain, "k", PFPREFS_SCOPE_USER, &value), 0);
  EXPECT_EQ(value, "v");
}

TEST_F(PfPrefs, ReadOnlyStoreReportsTheErrorAndKeepsTheOldValue) {
  ASSERT_EQ(pfprefs__setValue(kDomain, "k", "old", PFPREFS_SCOPE_USER), 0);
  // Root ignores permission bits, so check as an ordinary user in a child.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The child must own the folder and its 0600 file, or it could not read the old value back; when
  // not run as root, the owner is already right.
  std::string cmd = "chown -R " + std::to_string(kUnprivilegedUid) + " '" + dir_ + "/user'";
  if (geteuid() == 0) {
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Mode 0500 lets the owner enter and read but not create or rename files. It comes after the
  // chown, which needs the folder in place.
  ASSERT_EQ(chmod((dir_ + "/user").c_str(), 0500), 0);
  // The child's result names the failing step: 11 the write was accepted, 12 the old value could
  // not be read, 13 it had changed.
  EXPECT_EQ(run_as_user([] {
              if (pfprefs__setValue(kDomain, "k", "new", PFPREFS_SCOPE_USER) >= 0) return 11;
              std::string out;
              if (pfprefs__copyValue(kDomain, "k", PFPREFS_SCOPE_USER, &out) != 0) return 12;
              return out == "old" ? 0 : 13;
            }),
            0);
}

TEST_F(PfPrefs, WriterKilledMidLoopNeverLeavesAnUnreadableFile) {
  ASSERT_EQ(pfprefs__setValue(kDomain, "counter", "0", PFPREFS_SCOPE_USER), 0);
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A large second value makes each rewrite longer, so that the kill is likelier to land
      // inside one.
      const std::string big(20000, 'x');
      for (int i = 1;; ++i) {
        // Killed mid-write on purpose: what the parent reads is the check.
        brerror__discard(pfprefs__setValue(kDomain, "counter", std::to_string(i).c_str(), PFPREFS_SCOPE_USER));
        brerror__discard(pfprefs__setValue(kDomain, "filler", big.c_str(), PFPREFS_SCOPE_USER));
      }
    }
    // The delay grows by 7 ms a round, from 20 ms to 48 ms, to stop the writer at different
    // points.
    usleep(20000 + round * 7000);
    kill(pid, SIGKILL);
    // Waiting for the child's end ensures that nothing writes while the parent reads.
    waitpid(pid, nullptr, 0);
    std::string counter, filler;
    ASSERT_EQ(pfprefs__copyValue(kDomain, "counter", PFPREFS_SCOPE_USER, &counter), 0);
    EXPECT_FALSE(counter.empty());
    for (char c : counter) EXPECT_TRUE(c >= '0' && c <= '9') << counter;
    // The child may die before its first filler is stored, so a missing one is accepted; one that
    // is found must have its full length.
    const brerror_t rc = pfprefs__copyValue(kDomain, "filler", PFPREFS_SCOPE_USER, &filler);
    if (rc == 0) {
      EXPECT_EQ(filler.size(), 20000u);
    }
  }
}

// A link planted in place of the preferences folder (a local user who can
// write its parent): nothing is written through it or read from it, and the
// log says why the setting went unsaved.
TEST_F(PfPrefs, ALinkInPlaceOfTheFolderIsRefusedAndSaid) {
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  { std::ofstream(elsewhere + "/" + kDomain + ".prefs") << "k\tplanted\n"; }
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir_ + "/user").c_str()), 0);
  // Must exist before the refused call, whose message it is to catch.
  LogCapture log;
  EXPECT_EQ(pfprefs__setValue(kDomain, "k", "mine", PFPREFS_SCOPE_USER), BRERR_NOTAUTH);
  std::string out;
  EXPECT_EQ(pfprefs__copyValue(kDomain, "k", PFPREFS_SCOPE_USER, &out), BRERR_NOTAUTH);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log.contains("Refusing preferences folder '" + dir_ + "/user': a symbolic link"));
  EXPECT_EQ(read_whole_file(elsewhere + "/" + kDomain + ".prefs"), "k\tplanted\n");
}
