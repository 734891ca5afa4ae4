#include "pfcredstore.h"

#include "cmdoracle.h"
#include "pfprefs.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include "testpaths.h"

namespace {

const char kDomain[] = "com.kestrune.Test";

// Every test runs with no session bus, so the private file is the store,
// unless a test starts its own bus.
class PfCredStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  ScratchFolder scratch_{"pfcredstore-"};
  const std::string dir_ = scratch_.path();
  EnvScope prefs_{"KESTRUNE_PREFS_DIR", dir_.c_str()};
  EnvScope bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  EnvScope runtime_{"XDG_RUNTIME_DIR", nullptr};
};

std::string file_path() {
  std::string path;
  EXPECT_EQ(pfcredstore__filePath(kDomain, &path), 0);
  return path;
}

}  // namespace

TEST_F(PfCredStore, FileFormIsPrivateAndReadsBack) {
  ASSERT_EQ(pfcredstore__setItem(kDomain, "valtoken", "tok\tline\nwith=\xc3\xa9"), 0);
  ASSERT_EQ(pfcredstore__setItem(kDomain, "svcpassword", "pw"), 0);
  struct stat st;
  ASSERT_EQ(lstat(file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::string folder;
  ASSERT_EQ(pfprefs__folder(PFPREFS_SCOPE_USER, &folder), 0);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string out;
  ASSERT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), 0);
  EXPECT_EQ(out, "tok\tline\nwith=\xc3\xa9");
  // Not a preference: the program's plain preferences never see the secret.
  EXPECT_EQ(pfprefs__copyValue(kDomain, "valtoken", PFPREFS_SCOPE_USER, &out), BRERR_NOENT);

  ASSERT_EQ(pfcredstore__deleteItem(kDomain, "valtoken"), 0);
  out = "untouched";
  EXPECT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), BRERR_NOENT);
  EXPECT_EQ(out, "untouched");
  ASSERT_EQ(pfcredstore__copyItem(kDomain, "svcpassword", &out), 0);
  EXPECT_EQ(out, "pw");
  EXPECT_EQ(pfcredstore__deleteItem(kDomain, "never-stored"), 0);
}

TEST_F(PfCredStore, RefusesAFileOthersCouldReadOrThatIsALink) {
  ASSERT_EQ(pfcredstore__setItem(kDomain, "valtoken", "secret"), 0);
  const std::string path = file_path();
  std::string out = "untouched";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), BRERR_NOTAUTH);
  EXPECT_EQ(pfcredstore__setItem(kDomain, "valtoken", "new"), BRERR_NOTAUTH);
  EXPECT_EQ(out, "untouched");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  const std::string real = path + ".real";
  ASSERT_EQ(rename(path.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
  EXPECT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), BRERR_NOTAUTH);
  EXPECT_EQ(out, "untouched");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rename(real.c_str(), path.c_str()), 0);

  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 1, 1), 0);  // another user's file
    EXPECT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), BRERR_NOTAUTH);
    EXPECT_EQ(out, "untouched");
  }
}

TEST_F(PfCredStore, RejectsBadNames) {
  std::string out;
  EXPECT_EQ(pfcredstore__copyItem("../etc", "valtoken", &out), BRERR_INVAL);
  EXPECT_EQ(pfcredstore__copyItem(kDomain, "", &out), BRERR_INVAL);
  EXPECT_EQ(pfcredstore__setItem(kDomain, "a\tb", "v"), BRERR_INVAL);
  EXPECT_EQ(pfcredstore__setItem(kDomain, "valtoken", NULL), BRERR_INVAL);
  EXPECT_EQ(pfcredstore__deleteItem(NULL, "valtoken"), BRERR_INVAL);
}

// Run by the next test inside a private session bus with an unlocked keyring:
// the phase in PFCREDSTORE_PHASE says what to do.
TEST_F(PfCredStore, DISABLED_SecretServicePhase) {
  const char* phase = getenv("PFCREDSTORE_PHASE");
  const char* bus = getenv("PFCREDSTORE_BUS");
  ASSERT_TRUE(phase != NULL && bus != NULL);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
  std::string out;
  if (strcmp(phase, "store") == 0) {
    ASSERT_EQ(pfcredstore__setItem(kDomain, "valtoken", "in-the-keyring \xc3\xa9"), 0);
    ASSERT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), 0);
    EXPECT_EQ(out, "in-the-keyring \xc3\xa9");
    struct stat st;
    EXPECT_NE(lstat(file_path().c_str(), &st), 0) << "the secret also went to the file";
  } else if (strcmp(phase, "nokeyring") == 0) {
    ASSERT_EQ(pfcredstore__setItem(kDomain, "valtoken", "in-the-file"), 0);
    struct stat st;
    EXPECT_EQ(lstat(file_path().c_str(), &st), 0) << "the secret did not go to the file";
    ASSERT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), 0);
    EXPECT_EQ(out, "in-the-file");
    ASSERT_EQ(pfcredstore__deleteItem(kDomain, "valtoken"), 0);
    EXPECT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), BRERR_NOENT);
  } else {
    ASSERT_EQ(pfcredstore__copyItem(kDomain, "svcpassword", &out), 0);
    EXPECT_EQ(out, "from-secret-tool");
    ASSERT_EQ(pfcredstore__deleteItem(kDomain, "valtoken"), 0);
    EXPECT_EQ(pfcredstore__copyItem(kDomain, "valtoken", &out), BRERR_NOENT);
  }
}

TEST_F(PfCredStore, UsesTheSecretServiceWhenASessionBusOffersOne) {
  const std::string self = testpaths__binaryDir() + "/pfcredstore_test";
  // The results go to a file of their own: a keyring daemon the bus starts
  // on demand writes to the bus's output, and a daemon of the machine's
  // session (named by the environment) is never the one asked.
  const std::string result = dir_ + "/result";
  const std::string script =
      "exec >" + result + "; unset GNOME_KEYRING_CONTROL GNOME_KEYRING_PID;"
      " export HOME=" + dir_ + "/home XDG_DATA_HOME=" + dir_ + "/home/data XDG_RUNTIME_DIR=" + dir_ +
      "/run; mkdir -p $HOME $XDG_DATA_HOME; mkdir -m 700 -p $XDG_RUNTIME_DIR;"
      " eval $(printf pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null 2>&1;"
      " for i in $(seq 1 600); do dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break;"
      " sleep 0.1; done;"
      " export PFCREDSTORE_BUS=$DBUS_SESSION_BUS_ADDRESS KESTRUNE_PREFS_DIR=" + dir_ + "/child PFCREDSTORE_OUT=" + dir_ + "/child.out;"
      " run() { PFCREDSTORE_PHASE=$1 " + self +
      " --gtest_also_run_disabled_tests --gtest_filter=PfCredStore.DISABLED_SecretServicePhase >$PFCREDSTORE_OUT 2>&1"
      " && echo phase-$1-ok; };"
      " run store; echo \"lookup=$(secret-tool lookup domain com.kestrune.Test name valtoken)\";"
      " printf from-secret-tool | secret-tool store --label=t xdg:schema com.kestrune.Credential domain com.kestrune.Test name svcpassword;"
      " run delete; secret-tool lookup domain com.kestrune.Test name valtoken >/dev/null 2>&1 || echo gone;"
      " kill ${GNOME_KEYRING_PID:-} 2>/dev/null; true";
  int status = -1;
  run_command("dbus-run-session -- sh -c '" + script + "' 2>/dev/null", &status);
  const std::string out = read_whole_file(result);
  EXPECT_EQ(out,
            "phase-store-ok\nlookup=in-the-keyring \xc3\xa9\nphase-delete-ok\ngone\n");
  EXPECT_EQ(status, 0);
  if (HasFailure()) {
    std::ifstream child(dir_ + "/child.out");
    std::string line;
    while (std::getline(child, line)) fprintf(stderr, "child: %s\n", line.c_str());
  }
}

namespace {

// A fresh account on a session bus whose keyring daemon has no keyring yet
// (a trial run's private bus): the store, read and removal go to the
// private file, and the daemon is never asked to make or open a keyring,
// each of which would put a password window in front of the user.
TEST_F(PfCredStore, NeverMakesTheKeyringPromptOnAFreshAccount) {
  const std::string self = testpaths__binaryDir() + "/pfcredstore_test";
  const std::string result = dir_ + "/result", calls = dir_ + "/calls";
  const std::string script =
      "exec >" + result + "; unset GNOME_KEYRING_CONTROL GNOME_KEYRING_PID DISPLAY WAYLAND_DISPLAY;"
      " export HOME=" + dir_ + "/home XDG_DATA_HOME=" + dir_ + "/home/data XDG_RUNTIME_DIR=" + dir_ +
      "/run; mkdir -p $HOME $XDG_DATA_HOME; mkdir -m 700 -p $XDG_RUNTIME_DIR;"
      " dbus-monitor --session \"type=method_call,interface=org.freedesktop.Secret.Service\""
      " \"type=method_call,interface=org.freedesktop.Secret.Prompt\" >" + calls + " 2>/dev/null & mon=$!;"
      " for i in $(seq 1 600); do grep -q NameAcquired " + calls + " 2>/dev/null && break; sleep 0.1; done;"
      " export PFCREDSTORE_BUS=$DBUS_SESSION_BUS_ADDRESS KESTRUNE_PREFS_DIR=" + dir_ + "/child;"
      " PFCREDSTORE_PHASE=nokeyring " + self +
      " --gtest_also_run_disabled_tests --gtest_filter=PfCredStore.DISABLED_SecretServicePhase >" + dir_ +
      "/child.out 2>&1 && echo phase-ok; sleep 0.5; kill $mon; true";
  int status = -1;
  run_command("dbus-run-session -- sh -c '" + script + "' 2>/dev/null", &status);
  EXPECT_EQ(read_whole_file(result), "phase-ok\n") << read_whole_file(dir_ + "/child.out");
  const std::string seen = read_whole_file(calls);
  // The check itself: the daemon was asked at all (it was there to prompt).
  EXPECT_NE(seen.find("interface=org.freedesktop.Secret.Service;"), std::string::npos) << seen;
  for (const char* prompting : {"member=CreateCollection", "member=Unlock", "member=Prompt"})
    EXPECT_EQ(seen.find(prompting), std::string::npos) << prompting << "\n" << seen;
}

}  // namespace
