// Resource look-up beside the running program.
#include "pfbundle.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "fakeprog.h"

namespace {

// Gives the folder the running test program lies in, by resolving the /proc/self/exe link and
// cutting the path at its last slash. readlink adds no terminator, so one byte of the buffer is
// kept back for it; if the call fails, the result is an empty string.
std::string own_folder() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  std::string s = self;
  return s.substr(0, s.rfind('/'));
}

TEST(PfBundle, FindsFilesBesideTheRunningProgram) {
  // The resource folder is a setting that outlasts a call, and NULL selects the program's own
  // folder, so this test doesn't depend on what ran before it.
  pfbundle__setResourceFolder(NULL);
  char out[PATH_MAX];
  // The test program itself lies in its own folder.
  std::string self = own_folder() + "/pfbundle_test";
  ASSERT_EQ(pfbundle__copyResourcePath("pfbundle_test", "bin", NULL, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), self);
  EXPECT_EQ(pfbundle__copyResourcePath("pfbundle_test", NULL, "bin", out, sizeof out), 0);
  EXPECT_EQ(pfbundle__copyResourcePath("no_such_tool", "bin", NULL, out, sizeof out), BRERR_NOENT);
  EXPECT_EQ(pfbundle__copyResourcePath("pfbundle_test", "png", NULL, out, sizeof out), BRERR_NOENT);
  EXPECT_EQ(pfbundle__copyResourcePath("../pfbundle_test", "bin", NULL, out, sizeof out), BRERR_NOENT);
  // Eight bytes can't hold the full path, and a refused copy must leave no partial path behind.
  char small[8] = "keep";
  EXPECT_EQ(pfbundle__copyResourcePath("pfbundle_test", "bin", NULL, small, sizeof small), BRERR_NOSPACE);
  EXPECT_STREQ(small, "keep");
}

TEST(PfBundle, AnotherFolderCanBeNamed) {
  FakeFolder dir;
  dir.script("ffmpeg", "exit 0");
  pfbundle__setResourceFolder(dir.path().c_str());
  char out[PATH_MAX];
  EXPECT_EQ(pfbundle__copyResourcePath("ffmpeg", NULL, "bin", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir.at("ffmpeg"));
  EXPECT_EQ(pfbundle__copyResourcePath("pfbundle_test", "bin", NULL, out, sizeof out), BRERR_NOENT);
  // Goes back to the default while the named folder still exists.
  pfbundle__setResourceFolder(NULL);
  EXPECT_EQ(pfbundle__copyResourcePath("pfbundle_test", "bin", NULL, out, sizeof out), 0);
}

}  // namespace
