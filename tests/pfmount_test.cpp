#include "pfmount.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kInfo[] =
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "40 28 0:40 / /media/My\\040Drive rw - fuse kestrunefs rw\n"
    "41 28 0:41 / /media/My rw - tmpfs tmpfs rw\n"
    "42 28 0:42 / /mnt/a\\134b rw - tmpfs tmpfs rw\n"
    "43 28 0:43 / /data rw - tmpfs tmpfs rw";  // no final newline

TEST(PFMount, FindsLongestMountPointOnAComponentBoundary) {
  const struct {
    const char* path;
    brerror_t rc;
    const char* root;
  } cases[] = {
      {"/dev/shm/x/y", 0, "/dev/shm"},
      {"/dev/shm", 0, "/dev/shm"},
      {"/dev/shmx", 0, "/"},
      {"/media/My Drive/photo.jpg", 0, "/media/My Drive"},
      {"/media/My/photo.jpg", 0, "/media/My"},
      {"/media/My Dr", 0, "/"},
      {"/mnt/a\\b/c", 0, "/mnt/a\\b"},
      {"/data/z", 0, "/data"},
      {"/", 0, "/"},
      {"relative/path", -6, NULL},
      {NULL, -6, NULL},
  };
  for (const auto& c : cases) {
    char out[64] = "untouched";
    EXPECT_EQ(pfmount__findMountRoot(out, sizeof(out), c.path, kInfo), c.rc) << (c.path ? c.path : "NULL");
    EXPECT_STREQ(out, c.root ? c.root : "untouched");
  }
}

TEST(PFMount, NoMatchAndSmallBuffer) {
  char out[4] = "abc";
  EXPECT_EQ(pfmount__findMountRoot(out, sizeof(out), "/x", "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"), -3);
  EXPECT_EQ(pfmount__findMountRoot(out, sizeof(out), "/dev/shm/a", kInfo), -12);
  EXPECT_STREQ(out, "abc");
}

TEST(PFMount, RealMountTable) {
  char out[4096];
  ASSERT_EQ(pfmount__getMountRoot(out, sizeof(out), "/"), 0);
  EXPECT_STREQ(out, "/");
  ASSERT_EQ(pfmount__getMountRoot(out, sizeof(out), "/proc/self/status"), 0);
  EXPECT_STREQ(out, "/proc");
}

}  // namespace
