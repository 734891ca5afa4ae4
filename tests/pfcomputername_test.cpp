/*
 * Checks that the computer's name comes from PRETTY_HOSTNAME with its quotes and escapes undone,
 * and that a short buffer or a removed file gives an error.
 */
#include "pfcomputername.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "brerror.h"
#include "testsupport.h"

TEST(PfComputerName, MachineInfoThenHostName) {
  TempFile info("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Mac\\\" \xc3\xa9\"\n");
  ASSERT_TRUE(info.ok());
  const char* path = info.path().c_str();
  char buf[64];
  ASSERT_EQ(pfcomputername__copyFrom(path, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "Ann's \"Mac\" \xc3\xa9");
  char small[4] = "abc";
  EXPECT_EQ(pfcomputername__copyFrom(path, small, sizeof(small)), BRERR_NOSPACE);
  EXPECT_STREQ(small, "abc");
  ASSERT_EQ(unlink(path), 0);
  EXPECT_EQ(pfcomputername__copyFrom(path, buf, sizeof(buf)), BRERR_NOENT);

  char name[256];
  ASSERT_EQ(pfcomputername__get(name, sizeof(name)), 0);
  char expect[256];
  // The host name is expected only where the first source gives nothing, so the test holds on
  // either kind of machine.
  if (pfcomputername__copy(expect, sizeof(expect)) != 0) {
    ASSERT_EQ(gethostname(expect, sizeof(expect)), 0);
  }
  EXPECT_STREQ(name, expect);
}
