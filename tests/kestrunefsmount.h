// The drive program against the emulated service, with a real mount: a
// fixture that starts one emulated service per suite and, per test, the
// drive with a token under a scratch folder.  These tests run as root; every
// teardown detaches the mount with "fusermount -u -z".
#ifndef TESTS_KESTRUNEFSMOUNT_H
#define TESTS_KESTRUNEFSMOUNT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devservice.h"
#include "kestrunefsdrive.h"

class DriveMount : public DevServiceSuite<DriveMount>, protected KestrunefsDrive {
 protected:
  void SetUp() override {
    DevServiceSuite<DriveMount>::SetUp();
    ASSERT_TRUE(prepare(svc_->apiURL()));
  }

  void TearDown() override { stop(); }

  void start(const std::string& token, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(KestrunefsDrive::start(token, extra));
  }
};

#endif
