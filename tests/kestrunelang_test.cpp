/*
 * Checks which translation of a page is chosen for the user's language. The fixture lays out a
 * small resource folder, and each test sets the environment or the testlang property through
 * scoped helpers before it asks for a path. The property wins over LANGUAGE, LANGUAGE over LANG,
 * and a language without a usable page ends at the English one in the root.
 */
#include "kestrunelang.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "logcapture.h"
#include "qxtesthelpers.h"
#include "testsupport.h"

namespace {

// A resource folder with a German page and an English fall-back.
class KestruneLangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ui_.path().empty());
    ASSERT_EQ(mkdir((ui_.path() + "/de").c_str(), 0700), 0);
    // Stays empty, so that "fr" is a language with a folder but without the page.
    ASSERT_EQ(mkdir((ui_.path() + "/fr").c_str(), 0700), 0);
    std::ofstream(ui_.path() + "/signin.html") << "en";
    std::ofstream(ui_.path() + "/de/signin.html") << "de";
  }
  ScratchFolder ui_{"kestrunelang_"};
  Verbosity verbose_{8};
};

TEST_F(KestruneLangTest, LanguageFromTheEnvironmentChoosesThePage) {
  PrefsScope prefs(NULL);
  struct Case {
    const char* language;
    const char* lang;
    const char* want;  // folder part of the chosen path
  } cases[] = {
      {"de:en", NULL, "/de/signin.html"},
      {NULL, "de_DE.UTF-8", "/de/signin.html"},
      {"", "de_AT@euro", "/de/signin.html"},
      {"fr", "de_DE", "/signin.html"},     // a language folder without the page
      {"es", NULL, "/signin.html"},         // no folder at all
      {"../de", NULL, "/signin.html"},      // never leaves the resource folder
      {"..", NULL, "/signin.html"},
      {NULL, NULL, "/signin.html"},
  };
  for (const Case& c : cases) {
    // NULL leaves the variable unset, an empty text sets it to nothing; in both cases LANG
    // decides. The scopes end with each turn, so no case sees another's values.
    EnvScope language("LANGUAGE", c.language);
    EnvScope lang("LANG", c.lang);
    EXPECT_EQ(KestruneLang__resourcePath(ui_.path(), "signin.html", false), ui_.path() + c.want)
        << (c.language ? c.language : "(unset)") << " / " << (c.lang ? c.lang : "(unset)");
  }
}

TEST_F(KestruneLangTest, TestlangPropertyOverridesTheUsersLanguage) {
  PrefsScope prefs(NULL);
  EnvScope language("LANGUAGE", "fr");
  ASSERT_EQ(prefs.store()->putProperty("testlang", "de"), BRERR_NONE);
  EXPECT_EQ(KestruneLang__language(), "de");
  EXPECT_EQ(KestruneLang__resourcePath(ui_.path(), "signin.html", false), ui_.path() + "/de/signin.html");
  ASSERT_EQ(prefs.store()->putProperty("testlang", "../de"), BRERR_NONE);
  // A rejected property gives no language at all; the environment's "fr" only returns once the
  // property is removed.
  EXPECT_EQ(KestruneLang__language(), "");
  ASSERT_EQ(prefs.store()->putProperty("testlang", NULL), BRERR_NONE);
  EXPECT_EQ(KestruneLang__language(), "fr");
}

TEST_F(KestruneLangTest, ChecksAndFallBackAreLogged) {
  PrefsScope prefs(NULL);
  LogCapture log;
  {
    EnvScope language("LANGUAGE", "de");
    KestruneLang__resourcePath(ui_.path(), "signin.html", true);
    KestruneLang__logAvailable(ui_.path());
  }
  EXPECT_TRUE(log.contains("Locale Check -- LANGUAGE(de) -- Checking directory " + ui_.path() + "/de -- " +
                           ui_.path() + "/de/signin.html"));
  EXPECT_TRUE(log.contains("Locale Check -- LANGUAGE(de) -- AVAILABLE (de, fr)"));
  // Has to come before the French lookup, which adds a "reverting" line to the same capture.
  EXPECT_FALSE(log.contains("reverting"));
  {
    EnvScope language("LANGUAGE", "fr");
    KestruneLang__resourcePath(ui_.path(), "signin.html", true);
  }
  EXPECT_TRUE(log.contains("Locale Check -- LANGUAGE(fr) -- Checking directory " + ui_.path() + "/fr -- (null)"));
  EXPECT_TRUE(log.contains("Locale Check -- LANGUAGE(fr) -- No support, reverting to english"));
}

}  // namespace
