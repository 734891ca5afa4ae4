/*
 * Checks where caches, logs and settings go for given environment variables. Each test walks a
 * table of cases, sets the variables for one case through EnvScope objects inside the loop, and
 * compares the error code or path with the expected one. The caches and logs look-ups also make
 * the folder they name, so those tests work in a scratch folder and look at the result on disk,
 * while the settings cases can use made-up paths such as /x/conf.
 */
#include "pffolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pfprefs.h"
#include "testsupport.h"

namespace {

// A folder read from an XDG variable and the home, as each case sets them.
struct XdgCase {
  const char* what;
  const char* xdgvalue;  // nullptr: unset
  const char* homevalue;
  brerror_t want;
  // Expected result; where a failure is wanted, the settings test compares this with the output
  // too, so it then holds the text the output started with.
  std::string path;
};

}  // namespace

TEST(PfFolders, CachesFolderFollowsXdgRules) {
  ScratchFolder dir("pffold");
  const std::string home = dir.at("home");
  const std::string xdg = dir.at("xdgcache");
  const XdgCase cases[] = {
      {"absolute XDG_CACHE_HOME", xdg.c_str(), home.c_str(), BRERR_NONE, xdg},
      {"relative XDG_CACHE_HOME is ignored", "rel/cache", home.c_str(), BRERR_NONE, home + "/.cache"},
      {"unset: the home's .cache", nullptr, home.c_str(), BRERR_NONE, home + "/.cache"},
      {"no home", nullptr, nullptr, BRERR_NOENT, ""},
  };
  for (const XdgCase& c : cases) {
    EnvScope x("XDG_CACHE_HOME", c.xdgvalue);
    EnvScope h("HOME", c.homevalue);
    // A recognisable starting text shows whether a failing call wrote to the buffer.
    char buf[512] = "untouched";
    EXPECT_EQ(pffolders__getCachesFolder(buf, sizeof(buf)), c.want) << c.what;
    if (c.want != BRERR_NONE) {
      EXPECT_STREQ(buf, "untouched") << c.what;
      continue;
    }
    EXPECT_EQ(std::string(buf), c.path) << c.what;
    // The test itself makes neither home nor xdgcache, so a folder found here was made by the
    // look-up, missing parents included.
    struct stat st;
    ASSERT_EQ(stat(buf, &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
  }
  EnvScope x("XDG_CACHE_HOME", xdg.c_str());
  char small[8] = "keep";
  EXPECT_EQ(pffolders__getCachesFolder(small, sizeof(small)), BRERR_NOSPACE);
  EXPECT_STREQ(small, "keep");
  struct stat st;
  ASSERT_EQ(stat(xdg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private";
}

// The domain's folder, unless KESTRUNE_LOGS_DIR names an absolute one
// (made private when missing); a relative one is ignored.
TEST(PfFolders, LogsFolderOfTheDomain) {
  ScratchFolder dir("pffold");
  EnvScope x("XDG_STATE_HOME", dir.at("state").c_str());
  // Root gets /var/log even though XDG_STATE_HOME is set; another user gets the state folder
  // itself, with nothing appended.
  const std::string domain = geteuid() == 0 ? std::string("/var/log") : dir.at("state");
  const struct {
    const char* name;
    // Tells an unset variable from a set one, which the string in over can't do by itself.
    bool set;
    std::string over, want;
  } cases[] = {
      {"unset", false, "", domain},
      {"absolute", true, dir.at("own/logs"), dir.at("own/logs")},
      {"relative is ignored", true, "own/logs", domain},
  };
  for (const auto& c : cases) {
    EnvScope o("KESTRUNE_LOGS_DIR", c.set ? c.over.c_str() : nullptr);
    char buf[512];
    ASSERT_EQ(pffolders__getLogsFolder(buf, sizeof(buf)), BRERR_NONE) << c.name;
    EXPECT_EQ(std::string(buf), c.want) << c.name;
  }
  struct stat st;
  // Only the "absolute" case names this folder, so its look-up must have made it.
  ASSERT_EQ(stat(dir.at("own/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private";
}

// The settings folder reads its XDG variable by the same rules, and makes
// nothing.
TEST(PfFolders, SettingsFolderFollowsXdgRules) {
  // KESTRUNE_PREFS_DIR would take the place of the XDG folder, so it has to be unset for these
  // cases to mean anything.
  EnvScope over("KESTRUNE_PREFS_DIR", nullptr);
  const XdgCase cases[] = {
      {"absolute XDG_CONFIG_HOME", "/x/conf", "/h", BRERR_NONE, "/x/conf/Kestrune"},
      {"relative XDG_CONFIG_HOME is ignored", "x/conf", "/h", BRERR_NONE, "/h/.config/Kestrune"},
      {"unset: the home's .config", nullptr, "/h", BRERR_NONE, "/h/.config/Kestrune"},
      {"relative home", nullptr, "h", BRERR_NOENT, "untouched"},
      {"no home", "", nullptr, BRERR_NOENT, "untouched"},
  };
  for (const XdgCase& c : cases) {
    EnvScope x("XDG_CONFIG_HOME", c.xdgvalue);
    EnvScope h("HOME", c.homevalue);
    std::string out = "untouched";
    EXPECT_EQ(pfprefs__folder(PFPREFS_SCOPE_USER, &out), c.want) << c.what;
    EXPECT_EQ(out, c.path) << c.what;
  }
}
