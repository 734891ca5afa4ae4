#include "pfcomputername.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "brerror.h"

TEST(PfComputerName, MachineInfoThenHostName) {
  char path[] = "/tmp/machine-info-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char content[] = "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Mac\\\" \xc3\xa9\"\n";
  ASSERT_EQ(write(fd, content, sizeof(content) - 1), (ssize_t)sizeof(content) - 1);
  close(fd);
  char buf[64];
  ASSERT_EQ(pfcomputername__copyFrom(path, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "Ann's \"Mac\" \xc3\xa9");
  char small[4] = "abc";
  EXPECT_EQ(pfcomputername__copyFrom(path, small, sizeof(small)), BRERR_NOSPACE);
  EXPECT_STREQ(small, "abc");
  unlink(path);
  EXPECT_EQ(pfcomputername__copyFrom(path, buf, sizeof(buf)), BRERR_NOENT);

  char name[256];
  ASSERT_EQ(pfcomputername__get(name, sizeof(name)), 0);
  char expect[256];
  if (pfcomputername__copy(expect, sizeof(expect)) != 0) gethostname(expect, sizeof(expect));
  EXPECT_STREQ(name, expect);
}
