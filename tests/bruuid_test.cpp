/*
 * Checks the conversion of 16-byte ids to and from text, their generation, their ordering and
 * their hash. One fixed byte sequence drives the cases on short buffers and malformed text, while
 * random ids go through Python's uuid module, whose output serves as the reference in both
 * directions. Generated ids are compared with rand_r run from the same seed, so those checks
 * depend on the state held in the generator context. That context is created and shut down inside
 * the one test that uses it.
 */
#include "bruuid.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include "brcrypto_embedded.h"
#include "pyoracle.h"

namespace {

// Each byte equals its index, so a swapped, repeated or dropped byte changes the expected text.
const unsigned char kSeq[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

TEST(BrUuid, ToString) {
  char buf[40];
  EXPECT_EQ(bruuid_to_string(kSeq, buf, sizeof buf, 0), 36);
  EXPECT_STREQ(buf, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(bruuid_to_string(kSeq, buf, sizeof buf, BRUUID_FLAG_PLAIN), 32);
  EXPECT_STREQ(buf, "000102030405060708090a0b0c0d0e0f");

  memset(buf, '#', sizeof buf);
  // The result is the full length, 36, even when the text is cut. A size of 10 leaves room for
  // nine characters and the NUL, and buf[10] must stay untouched.
  EXPECT_EQ(bruuid_to_string(kSeq, buf, 10, 0), 36);
  EXPECT_STREQ(buf, "00010203-");
  EXPECT_EQ(buf[10], '#');
  // With size 0 not even a NUL is written, so buf[0] still holds the '0' of the call before.
  EXPECT_EQ(bruuid_to_string(kSeq, buf, 0, 1), 32);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(bruuid_to_string(kSeq, buf, 1, 0), 36);
  EXPECT_EQ(buf[0], '\0');
}

// Python's uuid module renders the same bytes the same way, in both forms,
// and reads them back.
TEST(BrUuid, AgreesWithPython) {
  // A clock seed gives other ids on each run; the trace prints it so that a failing run can be
  // repeated.
  const unsigned seed = (unsigned)time(nullptr);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto rows = python_rows(
      "import random, uuid\n"
      "r = random.Random(" + std::to_string(seed) + ")\n"
      "for _ in range(50):\n"
      "    u = uuid.UUID(bytes=bytes(r.getrandbits(8) for _ in range(16)))\n"
      "    print(u.bytes.hex(), str(u), u.hex)\n");
  ASSERT_EQ(rows.size(), 50u);
  for (const auto& row : rows) {
    unsigned char id[16];
    for (int i = 0; i < 16; ++i)
      id[i] = (unsigned char)strtoul(row[0].substr(2 * i, 2).c_str(), nullptr, 16);
    char buf[37];
    bruuid_to_string(id, buf, sizeof buf, 0);
    EXPECT_EQ(row[1], buf);
    bruuid_to_string(id, buf, sizeof buf, BRUUID_FLAG_PLAIN);
    EXPECT_EQ(row[2], buf);
    // Column 1 is the dashed form and column 2 the plain one. Both are upper-cased first, so the
    // reader has to take capital hex digits too.
    for (int form = 1; form <= 2; ++form) {
      std::string text = row[form];
      for (char& c : text) c = (char)toupper((unsigned char)c);
      unsigned char back[16] = {0};
      ASSERT_EQ(bruuid_from_string(text.c_str(), back), 0) << text;
      EXPECT_EQ(memcmp(back, id, 16), 0) << text;
    }
  }
}

TEST(BrUuid, FromStringTable) {
  struct Case {
    const char* text;
    brerror_t rc;
    int filled;  // leading bytes expected to match kSeq; the rest stay 0xEE
  } cases[] = {
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", 0, 16},
      {"000102030405060708090A0B0C0D0E0F", 0, 16},
      {"000102030405060708090a0b0c0d0e0f00ff", 0, 16},  // reading stops at 16 bytes
      {"0001-02", 0, 3},
      {"", 0, 0},
      {"00010g", -1, 0},
      {"000", -1, 0},
      {"00 01", -1, 0},
      {"{00010203-0405-0607-0809-0a0b0c0d0e0f}", -1, 0},
  };
  for (const Case& c : cases) {
    unsigned char out[16];
    // 0xEE occurs nowhere in kSeq, so bytes left alone can be told from bytes written. "00010g"
    // must leave all 16 as they were, although its first two pairs are valid.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(bruuid_from_string(c.text, out), c.rc) << c.text;
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(out[i], i < c.filled ? kSeq[i] : 0xEE) << c.text << " byte " << i;
  }
}

// The id's bytes are the generator's next four rand_r draws, in memory order.
TEST(BrUuid, RandomComesFromTheGenerator) {
  int* gen = nullptr;
  ASSERT_EQ(brcrypto__initialize(&gen), 0);
  *gen = 12345;
  unsigned seed = 12345;
  int words[4];
  for (int& w : words) w = rand_r(&seed);
  unsigned char id[16];
  EXPECT_EQ(bruuid_generate_random(gen, id), 0);
  EXPECT_EQ(memcmp(id, words, 16), 0);
  // Equal states after the call show that the id took four draws from the context and that the
  // next id continues from there.
  EXPECT_EQ((unsigned)*gen, seed);

  char text[37];
  EXPECT_EQ(bruuid_generate_randomstr(gen, text, sizeof text, 0), 36);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << text;
  EXPECT_EQ(brcrypto__shutdown(gen), BRERR_NONE);
}

TEST(BrUuid, RandomWithoutContext) {
  unsigned char a[16], b[16];
  EXPECT_EQ(bruuid_generate_random(nullptr, a), 0);
  EXPECT_EQ(bruuid_generate_random(nullptr, b), 0);
  EXPECT_NE(memcmp(a, b, 16), 0);
  // rand_r gives 31 bits: every host-order word has its top bit clear.
  uint32_t w[4];
  memcpy(w, a, 16);
  for (uint32_t x : w) EXPECT_EQ(x >> 31, 0u);

  char text[33];
  EXPECT_EQ(bruuid_generate_randomstr(nullptr, text, sizeof text, BRUUID_FLAG_PLAIN), 32);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{32}"))) << text;
}

TEST(BrUuid, CompareAndHash) {
  unsigned char a[16], b[16];
  memcpy(a, kSeq, 16);
  memcpy(b, kSeq, 16);
  EXPECT_EQ(bruuid__compare(a, b), 0);
  // Only the last byte differs, 16 against 15, so a comparison that stops early would call the ids
  // equal.
  b[15] = 0x10;
  EXPECT_LT(bruuid__compare(a, b), 0);
  EXPECT_GT(bruuid__compare(b, a), 0);

  const uint32_t words[4] = {1, 2, 3, 0xFFFFFFFFu};
  unsigned char id[16];
  memcpy(id, words, 16);
  // The words add up as 1 + 2 + 3 = 6, and adding 0xFFFFFFFF is the same as subtracting 1, which
  // leaves 5.
  EXPECT_EQ(bruuid__hash(id), 5u);  // wraps modulo 2^32
}
