#include "pfmount.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testsupport.h"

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
  EXPECT_EQ(pfmount__findMountRoot(out, sizeof(out), "/x", "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"), BRERR_NOENT);
  EXPECT_EQ(pfmount__findMountRoot(out, sizeof(out), "/dev/shm/a", kInfo), BRERR_NOSPACE);
  EXPECT_STREQ(out, "abc");
}

TEST(PFMount, RealMountTable) {
  char out[4096];
  ASSERT_EQ(pfmount__getMountRoot(out, sizeof(out), "/"), 0);
  EXPECT_STREQ(out, "/");
  ASSERT_EQ(pfmount__getMountRoot(out, sizeof(out), "/proc/self/status"), 0);
  EXPECT_STREQ(out, "/proc");
}

// The kept table follows mounts made after it was read: in a child with a
// private mount namespace, a tmpfs mounted at T/vol (and then unmounted) is
// the root of T/vol/x at the very next call.  primeBeforeUnshare reads the
// table while still in the parent's namespace, so only a check of the
// namespace can notice the switch.
int mountsFollowedInChild(bool primeBeforeUnshare) {
  ScratchFolder T("pfmount_");
  if (T.path().empty()) return -3;
  const std::string vol = T.at("vol");
  const std::string inside = vol + "/x";
  mkdir(vol.c_str(), 0700);
  pid_t pid = fork();
  if (pid == 0) {
    char before[4096], out[4096];
    if (primeBeforeUnshare && pfmount__getMountRoot(before, sizeof before, inside.c_str()) != 0) _exit(80);
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) _exit(77);
    if (pfmount__getMountRoot(before, sizeof before, inside.c_str()) != 0) _exit(81);
    pfmount_view_s* view = NULL;
    if (pfmount__openView(&view) != 0) _exit(82);
    if (mount("none", vol.c_str(), "tmpfs", 0, NULL) != 0) _exit(78);
    int fails = 0;
    if (pfmount__getMountRoot(out, sizeof out, inside.c_str()) != 0 || vol != out) fails |= 1;
    // A view keeps the table it was opened with; a new one sees the mount.
    if (pfmount__getMountRootInView(out, sizeof out, inside.c_str(), view) != 0 || strcmp(out, before) != 0)
      fails |= 4;
    pfmount__closeView(view);
    if (pfmount__openView(&view) != 0) _exit(82);
    if (pfmount__getMountRootInView(out, sizeof out, inside.c_str(), view) != 0 || vol != out) fails |= 8;
    if (umount(vol.c_str()) != 0) _exit(79);
    if (pfmount__getMountRoot(out, sizeof out, inside.c_str()) != 0 || strcmp(out, before) != 0) fails |= 2;
    pfmount__closeView(view);
    _exit(fails);
  }
  int status = -1;
  if (waitpid(pid, &status, 0) != pid) status = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PFMount, KeptTableFollowsMountsAndNamespaces) {
  char out[4096];
  // The parent's own table is read (and kept) before the children fork.
  ASSERT_EQ(pfmount__getMountRoot(out, sizeof(out), "/"), 0);
  const char* legend = "77-82: set-up failed; 1 mount not seen, 2 unmount not seen, 4 view changed, 8 new view stale";
  EXPECT_EQ(mountsFollowedInChild(false), 0) << legend;
  EXPECT_EQ(mountsFollowedInChild(true), 0) << legend;
  ASSERT_EQ(pfmount__getMountRoot(out, sizeof(out), "/proc/self/status"), 0);
  EXPECT_STREQ(out, "/proc");
}

}  // namespace
