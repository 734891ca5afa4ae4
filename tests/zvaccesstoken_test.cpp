/*
 * Checks ZVAccessToken__parse on token texts encoded by coreutils, so that the project's own
 * base64 code does not vouch for itself. The helpers make 52 raw bytes with a chosen first byte
 * and turn them into text; the parser must find the user id in bytes 4 to 19 and the id in bytes
 * 24 to 31. Refusals are checked for the state they leave the record in as well as for the return
 * code.
 */
#include "zvaccesstoken.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

#include "cmdoracle.h"

namespace {

// A token text made by coreutils from raw bytes, padding stripped.
std::string token_text(const std::string& raw, bool url) {
  TempFile f(raw);
  // tr exchanges '-' and '_', because the URL alphabet used here has the two the other way round
  // from base64url.
  std::string cmd = url ? "basenc --base64url -w0 " + f.path() + " | tr -- '-_' '_-'"
                        : "base64 -w0 " + f.path();
  std::string text = run_command(cmd);
  while (!text.empty() && text.back() == '=') text.pop_back();
  // 52 bytes are 17 groups of three and one byte over: 68 characters plus 2, which makes 70 once
  // the "==" is gone.
  return text;
}

std::string raw_token(std::mt19937& rng, unsigned char kind) {
  std::string raw(52, '\0');
  for (char& c : raw) c = (char)rng();
  raw[0] = (char)kind;
  return raw;
}

bool is_cleared(const ZVAccessToken_s& t) {
  static const ZVAccessToken_s zero = {};
  return memcmp(&t, &zero, sizeof(t)) == 0;
}

}  // namespace

TEST(ZvAccessToken, ReadsIdAndUserIdInBothAlphabets) {
  const unsigned seed = std::random_device{}();
  // The seed changes from run to run and is shown with a failure, so that the failing bytes can be
  // made again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (unsigned char kind : {0xD2, 0xE4, 0x2F, 0x37}) {
    for (bool url : {false, true}) {
      const std::string raw = raw_token(rng, kind);
      const std::string text = token_text(raw, url);
      ASSERT_EQ(text.size(), 70u);
      ZVAccessToken_s t;
      // Filled with ones first, so the zeros expected in the reserved fields must have been
      // written by the parser.
      memset(&t, 0xFF, sizeof(t));
      // A length of -1 means that the text runs to its terminating NUL.
      ASSERT_EQ(ZVAccessToken__parse(text.c_str(), -1, &t, 64), 0) << text;
      uint64_t id = 0;
      // Builds the number with byte 24 as the highest, independent of the machine's byte order.
      for (int i = 24; i < 32; i++) id = (id << 8) | (unsigned char)raw[i];
      EXPECT_EQ(t.id, id);
      EXPECT_EQ(memcmp(t.userid, raw.data() + 4, 16), 0);
      EXPECT_EQ(t.reserved0, 0u);
      for (unsigned char b : t.reserved1) EXPECT_EQ(b, 0);
    }
  }
}

TEST(ZvAccessToken, KnownIdIsMostSignificantByteFirst) {
  std::string raw(52, '\0');
  raw[0] = (char)0xE4;
  for (int i = 0; i < 16; i++) raw[4 + i] = (char)(0xA0 + i);
  for (int i = 0; i < 8; i++) raw[24 + i] = (char)(i + 1);
  std::string text = token_text(raw, true) + "trailing";  // len bounds the text
  ZVAccessToken_s t;
  ASSERT_EQ(ZVAccessToken__parse(text.c_str(), 70, &t, 64), 0);
  EXPECT_EQ(t.id, 0x0102030405060708ull);
  EXPECT_EQ(to_hex(t.userid, 16), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(ZvAccessToken, RefusesAndLeavesTheRecordCleared) {
  std::mt19937 rng(7);
  const std::string good = token_text(raw_token(rng, 0xD2), false);
  std::string bad_char = good;
  bad_char[10] = '.';
  // One character short, one too many, two first bytes that are not accepted, a character outside
  // both alphabets, and no text at all.
  const std::string cases[] = {
      good.substr(0, 69),
      good + "A",
      token_text(raw_token(rng, 0x00), false),
      token_text(raw_token(rng, 0xD3), false),
      bad_char,
      "",
  };
  for (const std::string& text : cases) {
    ZVAccessToken_s t;
    memset(&t, 0xFF, sizeof(t));
    EXPECT_EQ(ZVAccessToken__parse(text.c_str(), -1, &t, 64), BRERR_INVAL) << text;
    EXPECT_TRUE(is_cleared(t)) << text;
  }
}

TEST(ZvAccessToken, RefusesABadRecordWithoutTouchingIt) {
  std::mt19937 rng(9);
  const std::string good = token_text(raw_token(rng, 0x37), false);
  ZVAccessToken_s t;
  memset(&t, 0xFF, sizeof(t));
  EXPECT_EQ(ZVAccessToken__parse(good.c_str(), -1, &t, 63), BRERR_INVAL);
  EXPECT_EQ(ZVAccessToken__parse(good.c_str(), -1, &t, 65), BRERR_INVAL);
  // Checked before the null text is tried, because that call has a valid record and clears it; the
  // two wrong sizes must have left all the ones in place.
  EXPECT_EQ(t.id, ~0ull);
  EXPECT_EQ(ZVAccessToken__parse(good.c_str(), -1, nullptr, 64), BRERR_INVAL);
  EXPECT_EQ(ZVAccessToken__parse(nullptr, -1, &t, 64), BRERR_INVAL);
  EXPECT_TRUE(is_cleared(t));
}
