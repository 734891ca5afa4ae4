/*
 * Checks the version constants against fixed text and runs the version parser over a table of
 * inputs. Each row compares the four numbers written and the log lines emitted during that one
 * call.
 */
#include "zvversion.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "logcapture.h"

TEST(ZvVersion, Constants) {
  EXPECT_STREQ(g_productSKU, "VQDRIVE");
  EXPECT_STREQ(g_swVersionNum, "4.5.5.27");
  EXPECT_STREQ(g_swVersion, "VOZADA RADARIV - 4.5.5.27");
  EXPECT_STREQ(g_protoVersion, "VQDRIVE - 0.80");
  // "Jun 30 2015 16:08:39": month, day, year, time.
  struct tm t;
  memset(&t, 0, sizeof t);
  // strptime returns the first character it did not use, or NULL on a mismatch, so the two checks
  // below also catch trailing text.
  const char* rest = strptime(g_buildDate, "%b %d %Y %H:%M:%S", &t);
  ASSERT_NE(rest, nullptr) << g_buildDate;
  EXPECT_EQ(*rest, '\0');
  EXPECT_EQ(zvversion__isRelease(), 1);
}

TEST(ZvVersion, Parse) {
  struct Case {
    const char* text;
    unsigned want[4];
    const char* invalid;  // the rest named by the invalid-character line, or NULL
  } cases[] = {
      {"VOZADA RADARIV - 4.5.5.27", {4, 5, 5, 27}, nullptr},
      {"3.2", {3, 2, 0, 0}, nullptr},
      {"1.2x", {1, 2, 0, 0}, "x"},
      {"fw 7_8.9", {7, 8, 9, 0}, nullptr},
      {"1.2.3.4.5", {1, 2, 3, 4}, nullptr},
      {"1.2.3.4x", {1, 2, 3, 4}, "x"},
      {"beta", {0, 0, 0, 0}, "beta"},
      {"v ", {0, 0, 0, 0}, nullptr},
      {"", {0, 0, 0, 0}, nullptr},
      {"1..2", {1, 0, 2, 0}, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    // The nines show that the parser writes all four slots: "3.2" must turn the last two into 0.
    unsigned out[4] = {9, 9, 9, 9};
    EXPECT_EQ(zvversion__parse(c.text, out), 0);
    EXPECT_EQ(std::vector<unsigned>(out, out + 4), std::vector<unsigned>(c.want, c.want + 4))
        << c.text;
    const auto lines = cap.lines();
    // The log names the text after the last space: "fw 7_8.9" gives "7_8.9", and "v " gives an
    // empty part.
    const char* blank = strrchr(c.text, ' ');
    const std::string part = blank ? blank + 1 : c.text;
    // An assertion, because lines[0] and lines.back() are read below.
    ASSERT_EQ(lines.size(), c.invalid ? 2u : 1u) << c.text;
    if (c.invalid) {
      EXPECT_EQ(lines[0].text,
                "Invalid character in version '" + part + "': '" + c.invalid + "'\n");
      EXPECT_EQ(lines[0].severity, 2u);
    }
    char parsed[128];
    snprintf(parsed, sizeof parsed, "Parsed Version '%s': [%u.%u.%u.%u]\n", part.c_str(),
             c.want[0], c.want[1], c.want[2], c.want[3]);
    EXPECT_EQ(lines.back().text, parsed);
    EXPECT_EQ(lines.back().domain, "IMPORT");
    EXPECT_EQ(lines.back().severity, 8u);
  }
}
