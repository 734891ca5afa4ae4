// The drive program against the emulated service, with a real mount: a
// fixture that starts one emulated service per suite and, per test, the
// drive with a token under a scratch folder.  These tests run as root; every
// teardown detaches the mount with "fusermount -u -z".
#ifndef TESTS_KESTRUNEFSMOUNT_H
#define TESTS_KESTRUNEFSMOUNT_H

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "devservice.h"
#include "kestrunefsdrive.h"
#include "pfprefs.h"
#include "testsupport.h"

class DriveMount : public DevServiceSuite<DriveMount>, protected KestrunefsDrive {
 protected:
  void SetUp() override {
    DevServiceSuite<DriveMount>::SetUp();
    ASSERT_TRUE(prepare(svc_->apiURL()));
  }

  // A failed test shows the end of the drive's error output: a drive that
  // died (a dead mount answers ENOTCONN) says there why, a sanitizer's
  // report among it.
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- the drive's error output, its end\n" << text_tail(stderrText(), 32768);
    stop();
  }

  void start(const std::string& token, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(KestrunefsDrive::start(token, extra));
  }

  // Sets a drive preference in both scopes the drive reads.
  static void setPref(const char* key, const std::string& value) {
    for (pfprefs_scope_e s : {PFPREFS_SCOPE_USER, PFPREFS_SCOPE_ANYUSER})
      ASSERT_EQ(pfprefs__setValue("com.kestrune.vqdrive", key, value.c_str(), s), BRERR_NONE);
  }
  // Runs a shell command in the background: its pid, or -1.
  static pid_t spawnShell(const std::string& cmd) {
    pid_t pid = -1;
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
  }
  std::string home() const { return mnt_ + "/Home"; }
  // The names the service holds in the Home folder named parent, sorted,
  // one repr() a line, by Python from the service's own tree.
  static std::string serviceNames(const std::string& parent) {
    TempFile tree(svc_->control("GET", "/tree?serviceid=" + std::string(DevService::kHome)));
    return run_python("import json\n"
                      "files = json.load(open('" + tree.path() + "'))['files']\n"
                      "ids = {f['fileid']: f for f in files}\n"
                      "print('\\n'.join(repr(f['name']) for f in sorted(files, key=lambda f: f['name'])\n"
                      "                 if ids.get(f['parentid'], {}).get('name') == '" + parent + "'))\n");
  }
  std::string stderrText() const { return read_whole_file(scratch_ + "/stderr"); }
};

#endif
