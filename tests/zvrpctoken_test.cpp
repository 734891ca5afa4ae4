/*
 * Calls the user and app token validators directly, with no server around them. A user token
 * passes only while it is the one being held, and setting another or NULL replaces it for the
 * whole process. An app token is issued with a lifetime and passes until its expiry or until the
 * key is reset. The app tests run on a clock they set themselves, so expiry is tested without
 * waiting.
 */
#include "zvrpctoken.h"

#include <gtest/gtest.h>

#include <string>

#include "zvtestvalues.h"

namespace {

// The validators get NULL for all but the value, so the outcome depends on the value and the
// shared token state alone.
brerror_t userCheck(const char* v) { return ZVRPCUserTokenValidator(NULL, NULL, NULL, NULL, v); }
brerror_t appCheck(const char* v) { return ZVRPCAppTokenValidator(NULL, NULL, NULL, NULL, v); }

int64_t g_now = 0;
int64_t testClock(void*) { return g_now; }

class AppTokenTest : public ::testing::Test {
 protected:
  // Pins the time before any token is issued; TearDown takes the clock out again so that no later
  // test reads g_now.
  void SetUp() override {
    g_now = 1800000000000LL;
    ZVRPCToken__setClock(testClock, NULL);
  }
  void TearDown() override { ZVRPCToken__setClock(NULL, NULL); }
  std::string issue(int64_t lifetime) {
    char t[ZVRPCTOKEN_APP_TEXT_LEN + 1];
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ZVRPCToken__issueAppToken(t, sizeof t, lifetime), 0);
    return std::string(t);
  }
};

}  // namespace

TEST(UserToken, OnlyTheHeldTokenPasses) {
  const std::string held = sessionTokenFor(0x21), sameUser = sessionTokenFor(0x21, 1), other = sessionTokenFor(0x50);
  // Holds only if nothing earlier in the process left a token set.
  EXPECT_EQ(userCheck(held.c_str()), ZVERRCODE_INVALID_TOKEN) << "nothing held yet";
  ASSERT_EQ(ZVRPCToken__setUserToken(held.c_str()), 0);
  std::string lastChanged = held;
  lastChanged.back() = lastChanged.back() == 'A' ? 'B' : 'A';
  const std::string prefix = held.substr(0, 69);
  struct Case {
    const char* what;
    const char* value;
    brerror_t want;
  } cases[] = {
      {"held", held.c_str(), 0},
      {"same user, other id", sameUser.c_str(), ZVERRCODE_INVALID_TOKEN},
      {"other user", other.c_str(), ZVERRCODE_INVALID_TOKEN},
      {"last character changed", lastChanged.c_str(), ZVERRCODE_INVALID_TOKEN},
      {"prefix", prefix.c_str(), ZVERRCODE_INVALID_TOKEN},
      {"empty", "", ZVERRCODE_INVALID_TOKEN},
      {"absent", NULL, ZVERRCODE_INVALID_TOKEN},
  };
  for (const Case& c : cases) EXPECT_EQ(userCheck(c.value), c.want) << c.what;
  // A text that is no session token is never held.
  EXPECT_EQ(ZVRPCToken__setUserToken("not-a-token"), BRERR_INVAL);
  EXPECT_EQ(userCheck(held.c_str()), 0) << "a refused set changes nothing";
  ASSERT_EQ(ZVRPCToken__setUserToken(other.c_str()), 0);
  EXPECT_EQ(userCheck(held.c_str()), ZVERRCODE_INVALID_TOKEN);
  EXPECT_EQ(userCheck(other.c_str()), 0);
  ASSERT_EQ(ZVRPCToken__setUserToken(NULL), 0);
  EXPECT_EQ(userCheck(other.c_str()), ZVERRCODE_INVALID_TOKEN) << "signed out";
}

TEST_F(AppTokenTest, IssuedTokenPassesUntilItsExpiry) {
  const std::string t = issue(60000);
  ASSERT_EQ(t.size(), (size_t)ZVRPCTOKEN_APP_TEXT_LEN);
  EXPECT_NE(issue(60000), t) << "two tokens of one millisecond differ";
  EXPECT_EQ(appCheck(t.c_str()), 0);
  // With a lifetime of 60000, the token passes at 59999 and fails one step later, so the moment of
  // expiry itself no longer counts.
  g_now += 59999;
  EXPECT_EQ(appCheck(t.c_str()), 0);
  g_now += 1;
  EXPECT_EQ(appCheck(t.c_str()), ZVERRCODE_INVALID_TOKEN) << "expired";
  // Back to the time of issue, so the refusal after the reset comes from the key and not from the
  // expiry.
  g_now -= 60000;
  ASSERT_EQ(ZVRPCToken__resetAppKey(), BRERR_NONE);
  EXPECT_EQ(appCheck(t.c_str()), ZVERRCODE_INVALID_TOKEN) << "issued under the old key";
}

TEST_F(AppTokenTest, EveryAlteredCharacterIsRefused) {
  const std::string t = issue(60000);
  ASSERT_EQ(appCheck(t.c_str()), 0);
  for (size_t i = 0; i < t.size(); i++) {
    for (char c : {'A', 'z', '7', '_', '-'}) {
      // Replacing a character with itself would leave a valid token.
      if (t[i] == c) continue;
      std::string bad = t;
      bad[i] = c;
      EXPECT_EQ(appCheck(bad.c_str()), ZVERRCODE_INVALID_TOKEN) << "position " << i << " '" << c << "'";
    }
  }
  // The same bytes in the standard alphabet, a cut or extended text, and
  // texts that are not base64 at all.
  std::string standard = t;
  for (char& c : standard) c = c == '_' ? '+' : c == '-' ? '/' : c;
  const std::string cases[] = {t.substr(0, 49), t + "A", t.substr(0, 49) + "=", std::string(50, '!'), ""};
  for (const std::string& bad : cases) EXPECT_EQ(appCheck(bad.c_str()), ZVERRCODE_INVALID_TOKEN) << bad;
  // A token without "_" or "-" comes out unchanged and is still valid, so it is not checked here.
  if (standard != t) {
    EXPECT_EQ(appCheck(standard.c_str()), ZVERRCODE_INVALID_TOKEN) << "only the URL alphabet is issued";
  }
  EXPECT_EQ(appCheck(NULL), ZVERRCODE_INVALID_TOKEN);
}

TEST_F(AppTokenTest, IssueChecksItsArguments) {
  char t[ZVRPCTOKEN_APP_TEXT_LEN + 1] = "untouched";
  // One byte short: the text also needs room for its terminator.
  EXPECT_EQ(ZVRPCToken__issueAppToken(t, ZVRPCTOKEN_APP_TEXT_LEN, 1000), BRERR_NOSPACE);
  EXPECT_EQ(ZVRPCToken__issueAppToken(t, sizeof t, 0), BRERR_INVAL);
  EXPECT_EQ(ZVRPCToken__issueAppToken(t, sizeof t, -5), BRERR_INVAL);
  // None of the refused calls wrote to the buffer.
  EXPECT_STREQ(t, "untouched");
}
