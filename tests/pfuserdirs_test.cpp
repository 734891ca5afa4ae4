/*
 * Checks how the four named user folders are looked up from user-dirs.dirs, in a home and
 * configuration folder made afresh for each test. The tests write that file, ask for folders
 * through one helper, and compare the paths with expected ones. One covers entries that are
 * honoured, the other entries that are passed over and a refused folder number.
 */
#include "pfuserdirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cmdoracle.h"
#include "testsupport.h"

namespace {

// HOME and XDG_CONFIG_HOME point into a scratch folder for one test.
class UserDirs : public ::testing::Test {
 protected:
  void SetUp() override { mkdir(dir_.at("cfg").c_str(), 0700); }
  std::string folder(PFUserDir_e which) {
    // The starting text shows up in the comparison if a call reports success without setting the
    // string.
    std::string out = "untouched";
    EXPECT_EQ(pfuserdirs__getFolder(&out, which), BRERR_NONE);
    return out;
  }

  // Must stay declared first: members are constructed in order, and the two below take their paths
  // from it.
  ScratchFolder dir_{"pfuserdirs_"};
  EnvScope home_{"HOME", dir_.path().c_str()};
  EnvScope cfg_{"XDG_CONFIG_HOME", dir_.at("cfg").c_str()};
};

TEST_F(UserDirs, NamedFoldersMatchTheDesktopsAnswer) {
  // $HOME is the scratch folder, so $HOME/Tunes must come back as dir_.at("Tunes"), while the
  // absolute /srv/media/films comes back unchanged.
  ASSERT_TRUE(dir_.touch("cfg/user-dirs.dirs",
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                         "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
                         "XDG_PICTURES_DIR=\"$HOME/My Photos\"\n"
                         "XDG_VIDEOS_DIR=\"/srv/media/films\"\n"
                         "XDG_DOCUMENTS_DIR=\"$HOME/Papers/2024\"\n"));
  const struct {
    PFUserDir_e which;
    const char* name;
    std::string want;
  } rows[] = {{PFUSERDIR_MUSIC, "MUSIC", dir_.at("Tunes")},
              {PFUSERDIR_PICTURES, "PICTURES", dir_.at("My Photos")},
              {PFUSERDIR_VIDEOS, "VIDEOS", "/srv/media/films"},
              {PFUSERDIR_DOCUMENTS, "DOCUMENTS", dir_.at("Papers/2024")}};
  for (const auto& r : rows) {
    EXPECT_EQ(folder(r.which), r.want) << r.name;
    // Holds the table itself to a second answer, so a wrong expectation fails too.
    EXPECT_EQ(xdg_user_dir(r.name), r.want) << r.name;
  }
}

TEST_F(UserDirs, MissingOrUnusableEntriesFallBackToTheHomeFolders) {
  // No file at all.
  EXPECT_EQ(folder(PFUSERDIR_MUSIC), dir_.at("Music"));
  EXPECT_EQ(folder(PFUSERDIR_DOCUMENTS), dir_.at("Documents"));
  // A relative value, an unterminated one, a commented one and another
  // variable are not paths this reader trusts; the last good line wins.
  ASSERT_TRUE(dir_.touch("cfg/user-dirs.dirs",
                         "XDG_MUSIC_DIR=\"Music2\"\n"
                         "XDG_PICTURES_DIR=\"$HOME/Pics\n"
                         "# XDG_VIDEOS_DIR=\"$HOME/Old\"\n"
                         "XDG_DOCUMENTS_DIR=\"$HOME/A\"\n"
                         "XDG_DOCUMENTS_DIR=\"$HOMEX/B\"\n"
                         "XDG_DOCUMENTS_DIR=\"$HOME/Docs \\\"quoted\\\"\"\n"));
  EXPECT_EQ(folder(PFUSERDIR_MUSIC), dir_.at("Music"));
  EXPECT_EQ(folder(PFUSERDIR_PICTURES), dir_.at("Pictures"));
  EXPECT_EQ(folder(PFUSERDIR_VIDEOS), dir_.at("Videos"));
  // $HOME/A is good but superseded; $HOMEX must not be read as $HOME plus X. The last line wins,
  // its \" pairs reduced to plain quotes.
  EXPECT_EQ(folder(PFUSERDIR_DOCUMENTS), dir_.at("Docs \"quoted\""));
  std::string out = "untouched";
  EXPECT_EQ(pfuserdirs__getFolder(&out, (PFUserDir_e)4), BRERR_INVAL);
  EXPECT_EQ(out, "untouched");
}

}  // namespace
