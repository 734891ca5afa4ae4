#include "brhttp.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

// ---- Helpers for HTTP texts -------------------------------------------------

TEST(BRHTTPHelpers, ParseUrlTable) {
  const struct {
    const char* url;
    unsigned port;
    const char* scheme;
    const char* host;
    const char* path;
    const char* userinfo;
  } cases[] = {
      {"https://u:p@srv:8443/a?b=1", 8443, "https", "srv", "/a?b=1", "u:p"},
      {"http://srv", 80, "http", "srv", "/", ""},
      {"https://srv/x", 443, "https", "srv", "/x", ""},
      {"http://srv:/x", 0, "http", "srv", "/x", ""},
      {"http://srv:abc/x", 0, "http", "srv", "/x", ""},
      {"http://srv/a@b", 80, "http", "srv", "/a@b", ""},
      {"ftp://h:21", 21, "ftp", "h", "/", ""},
      {"http://u@h", 80, "http", "h", "/", "u"},
  };
  for (const auto& c : cases) {
    uint16_t port = 1;
    char scheme[16], host[64], path[64], user[64];
    ASSERT_EQ(BRHTTP__parseUrl(c.url, &port, scheme, sizeof(scheme), host, sizeof(host), path,
                               sizeof(path), user),
              0)
        << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_STREQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
    EXPECT_STREQ(user, c.userinfo) << c.url;
  }
}

TEST(BRHTTPHelpers, ParseUrlCutsAndRefuses) {
  uint16_t port = 1;
  char scheme[4] = "zzz", host[4] = "zzz", path[4] = "zzz";
  EXPECT_EQ(BRHTTP__parseUrl("srv/x", &port, scheme, 4, host, 4, path, 4, NULL), BRERR_INVAL);
  EXPECT_EQ(port, 80);
  EXPECT_STREQ(host, "");
  ASSERT_EQ(BRHTTP__parseUrl("https://longhost/longpath", &port, scheme, 4, host, 4, path, 4, NULL),
            0);
  EXPECT_STREQ(scheme, "htt");
  EXPECT_STREQ(host, "lon");
  EXPECT_STREQ(path, "/lo");
  EXPECT_EQ(BRHTTP__parseUrl("http://h:99", NULL, NULL, 0, NULL, 0, NULL, 0, NULL), 0);
}

TEST(BRHTTPHelpers, RangeHeader) {
  const uint64_t unknown = UINT64_MAX;
  const struct {
    const char* value;
    int result;
    uint64_t first, last;
  } cases[] = {
      {"bytes=100-", 1, 100, unknown},  {"Bytes=0-499", 1, 0, 499},
      {"BYTES=5-9,20-30", 1, 5, 9},     {"items=0-1", 0, unknown, unknown},
      {NULL, 0, unknown, unknown},      {"bytes=7", 1, 7, unknown},
  };
  for (const auto& c : cases) {
    uint64_t range[2] = {1, 2};
    EXPECT_EQ(BRHTTP__parseHTTPRangeHeader(c.value, range, 2), c.result) << (c.value ? c.value : "NULL");
    EXPECT_EQ(range[0], c.first);
    EXPECT_EQ(range[1], c.last);
  }
  uint64_t range[2] = {1, 2};
  EXPECT_EQ(BRHTTP__parseHTTPRangeHeader("bytes=1-2", range, 0), 19);
  EXPECT_EQ(range[0], unknown);
}

TEST(BRHTTPHelpers, HttpDateEpochAndSpace) {
  char buf[64];
  EXPECT_EQ(BRHTTP__makeHTTPDate(0, buf, sizeof(buf)), 29);
  EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
  char small[10];
  EXPECT_EQ(BRHTTP__makeHTTPDate(0, small, sizeof(small)), BRERR_NOSPACE);
  EXPECT_EQ(BRHTTP__makeHTTPDate(0, buf, 29), BRERR_NOSPACE);  // no room for the terminator
  EXPECT_EQ(BRHTTP__makeHTTPDate(1999, buf, sizeof(buf)), 29);
  EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(BRHTTP__getHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  const char* bad[] = {"", "Thu, 01 Jan 1970 00:00:00", "Thu 01 Jan 1970 00:00:00 GMT",
                       "Thu, 01 Foo 1970 00:00:00 GMT", "Thu, 32 Jan 1970 00:00:00 GMT",
                       "Thu, 01 Jan 1970 24:00:00 GMT", "Xyz, 01 Jan 1970 00:00:00 GMT", NULL};
  for (const char* text : bad) EXPECT_EQ(BRHTTP__getHTTPDate(text), BRERR_INVAL) << (text ? text : "NULL");
}

// Python's email.utils is the oracle for both directions, with the process in
// a far-off time zone and a non-English locale where one is installed.
TEST(BRHTTPHelpers, HttpDatesMatchPythonInAnyZone) {
  const char* oldTz = getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  setlocale(LC_TIME, "de_DE.UTF-8");
  std::mt19937_64 rng(11);
  std::vector<int64_t> seconds = {0, 951782400, 4102444799, 1700000000, 86399};
  for (int i = 0; i < 40; i++) seconds.push_back((int64_t)(rng() % 4102444800ULL));
  std::string script = "import email.utils\nfor s in [";
  for (int64_t s : seconds) script += std::to_string(s) + ",";
  script += "]:\n  print(email.utils.formatdate(s, usegmt=True).replace(' ', '_'))\n";
  std::vector<std::vector<std::string>> rows = python_rows(script);
  ASSERT_EQ(rows.size(), seconds.size());
  for (size_t i = 0; i < seconds.size(); i++) {
    std::string expected = rows[i][0];
    for (char& ch : expected)
      if (ch == '_') ch = ' ';
    char buf[64];
    ASSERT_EQ(BRHTTP__makeHTTPDate(seconds[i] * 1000 + 999, buf, sizeof(buf)), (int)expected.size());
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(BRHTTP__getHTTPDate(expected.c_str()), seconds[i] * 1000) << expected;
  }
  setlocale(LC_TIME, "C");
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
