// The drive status text, byte for byte per mode and as services come and go.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "qxfsstatus.h"

namespace {

// KESTRUNE_VERSION has to be a string literal, because it is joined to its neighbours at compile
// time.
const std::string kHead = "<KestruneDrive>\n  <version>" KESTRUNE_VERSION "</version>\n";

// The rows fix which mode wins. Device and service together name one service, with or without a
// token; a device alone counts only with a token; shares give the shared element; the remaining
// combinations give an empty multiservice element.
TEST(QXFSStatusInitial, EachModeElement) {
  const struct {
    const char* dev;
    const char* svc;
    int token;
    int shares;
    const char* element;
  } cases[] = {
      {"D", "S", 1, 0, "  <deviceid>D</deviceid>\n  <serviceid>S</serviceid>\n"},
      {"D", "S", 0, 0, "  <deviceid>D</deviceid>\n  <serviceid>S</serviceid>\n"},
      {"D", NULL, 1, 0, "  <deviceid>D</deviceid>\n"},
      {NULL, NULL, 1, 1, "  <shared>1</shared>\n"},
      {"D", NULL, 0, 0, "  <multiservice></multiservice>\n"},
      {NULL, NULL, 1, 0, "  <multiservice></multiservice>\n"},
  };
  for (const auto& c : cases) {
    // The text is global, so each row starts from a reset before begin and finish build it anew.
    qxfsstatus__reset();
    qxfsstatus__begin(c.dev, c.svc, c.token, c.shares);
    qxfsstatus__finish();
    EXPECT_EQ(std::string(g_vqdriveInfo), kHead + c.element + "</KestruneDrive>\n");
    EXPECT_EQ(qxfsstatus__length(), (int)strlen(g_vqdriveInfo));
  }
}

std::string entry(const char* d, const char* s, const char* n) {
  return std::string("  <service>\n    <deviceid>") + d + "</deviceid>\n    <serviceid>" + s +
         "</serviceid>\n    <name>" + n + "</name>\n  </service>\n";
}

TEST(QXFSStatusServices, ListInOrderAddedAndRemoval) {
  qxfsstatus__reset();
  qxfsstatus__begin(NULL, NULL, 1, 0);
  qxfsstatus__finish();
  ASSERT_EQ(qxfsstatus__addService("d1", "s1", "Home & <Away>"), BRERR_NONE);
  ASSERT_EQ(qxfsstatus__addService("d1", "s2", "Media"), BRERR_NONE);
  // Once a service is listed, the multiservice tags stand on lines of their own, unlike the
  // one-line empty form.
  std::string open = kHead + "  <multiservice>\n";
  std::string close = "  </multiservice>\n</KestruneDrive>\n";
  EXPECT_EQ(std::string(g_vqdriveInfo), open + entry("d1", "s1", "Home & <Away>") + entry("d1", "s2", "Media") + close);
  EXPECT_EQ(qxfsstatus__removeService("d1", "s1"), BRERR_NONE);
  EXPECT_EQ(std::string(g_vqdriveInfo), open + entry("d1", "s2", "Media") + close);
  // A known device with an unknown service is no match, and the failed removal must leave the text
  // untouched.
  EXPECT_EQ(qxfsstatus__removeService("d1", "s9"), BRERR_NOENT);
  EXPECT_EQ(std::string(g_vqdriveInfo), open + entry("d1", "s2", "Media") + close);
  qxfsstatus__reset();
}

// Adding works straight after a reset, without begin and finish.
TEST(QXFSStatusServices, LongNameCutsOnlyItsOwnEntry) {
  qxfsstatus__reset();
  std::string longName(300, 'n');
  EXPECT_EQ(qxfsstatus__addService("d1", "s1", longName.c_str()), BRERR_NONE);
  EXPECT_EQ(qxfsstatus__addService("d1", "s2", "Short"), BRERR_NONE);
  // The markup before the name takes 80 characters, so 175 of the 300 letters remain. The cut
  // entry loses its closing tags and newline, and the next entry follows directly.
  std::string full = entry("d1", "s1", longName.c_str()).substr(0, 255);
  std::string expect = kHead + "  <multiservice>\n" + full + entry("d1", "s2", "Short") +
                       "  </multiservice>\n</KestruneDrive>\n";
  EXPECT_EQ(std::string(g_vqdriveInfo), expect);
  qxfsstatus__reset();
}

TEST(QXFSStatusServices, TextStaysWithinTheBuffer) {
  qxfsstatus__reset();
  std::string name(200, 'x');
  for (int i = 0; i < 100; i++) ASSERT_EQ(qxfsstatus__addService("d", std::to_string(i).c_str(), name.c_str()), BRERR_NONE);
  // The names are long enough to overfill the text, which must stop one short of the size to leave
  // room for the terminator, although each add still reports success.
  EXPECT_EQ(qxfsstatus__length(), QXFSSTATUS_SIZE - 1);
  qxfsstatus__reset();
}

}  // namespace
