/*
 * Exercises the brstr string, number, memory and character-set functions with GoogleTest, mostly
 * by walking tables of inputs and comparing both the return value and the bytes left in the
 * buffer. Output buffers are often filled with a marker first, so a write past the allowed size
 * shows up as a changed marker. For number formatting and charset conversion a Python script acts
 * as the oracle: it prints inputs with wanted results, unhex turns the hex columns into bytes, the
 * function runs, and hex turns its output back into text for comparison. LogCapture collects what
 * the functions log, so the tests also pin message texts.
 */
#include "brstr.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "logcapture.h"
#include "pyoracle.h"

namespace {

// Writes two lowercase digits per byte for exactly len bytes, so a NUL in the middle or at the end
// takes part in a comparison and unprintable bytes stay readable in failure output.
std::string hex(const void* data, size_t len) {
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) {
    // Two digits and the terminator that snprintf adds.
    char b[3];
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

std::vector<unsigned char> unhex(const std::string& h) {
  std::vector<unsigned char> out;
  // Testing i + 1 keeps substr on whole pairs: an odd last digit is dropped, and an empty string
  // gives an empty vector.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((unsigned char)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

}  // namespace

// ---- Paths and comparison -------------------------------------------------

TEST(BrStrCanon, Table) {
  // A null out marks a refused path. A relative path may not be emptied by ".." ("a/../b" fails)
  // although "a/b/.." still leaves "a", and a rooted path may not climb above its root ("/../x"
  // fails). A leading ".." on a relative path is kept as it is.
  struct Case {
    const char* in;
    brerror_t rc;
    const char* out;
  } cases[] = {
      {"./a//b/./c/", 0, "a/b/c"},
      {"/a/b/../c", 0, "/a/c"},
      {"/../x", BRERR_INVAL, nullptr},
      {"a/../b", BRERR_INVAL, nullptr},
      {"a/b/../../c", BRERR_INVAL, nullptr},
      {"/", 0, ""},
      {"//", 0, ""},
      {"./", 0, ""},
      {".", 0, "."},
      {"/.", 0, ""},
      {"/a/..", 0, ""},
      {"a/b/..", 0, "a"},
      {"a/./././b", 0, "a/b"},
      {"a/b/c/../../d", 0, "a/d"},
      {"/a//..//b", 0, "/b"},
      {"a/.x/..y/...", 0, "a/.x/..y/..."},
      {"../a", 0, "../a"},
      {"a/../", BRERR_INVAL, nullptr},
      {"x/a/../", 0, "x"},
  };
  for (const Case& c : cases) {
    // brstrcanon rewrites its argument in place, so each row needs a writable copy of the literal.
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(brstrcanon(buf), c.rc) << c.in;
    // After a refusal only the return code is checked; what the buffer then holds is left open.
    if (c.out) {
      EXPECT_STREQ(buf, c.out) << c.in;
    }
  }
}

TEST(BrStrCanon, LogsBeforeAndAfter) {
  LogCapture cap;
  // The two lines are expected at this level; it goes back to INFO right after the call, before
  // anything is checked.
  brlog_setverbosity(BRLOG_SEVERITY_DEBUG3);
  char buf[] = "/a/./b";
  ASSERT_EQ(brstrcanon(buf), 0);
  brlog_setverbosity(BRLOG_SEVERITY_INFO);
  auto lines = cap.lines();
  // Fatal on purpose: the checks below index lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Canoning: /a/./b\n");
  EXPECT_EQ(lines[1].text, "Canoned:  /a/b\n");
  EXPECT_EQ(lines[0].domain, "BRSTR");
  EXPECT_EQ(lines[0].severity, 19u);
}

TEST(BrStrCompare, CaseInsensitive) {
  struct Case {
    const char* a;
    const char* b;
    unsigned n;  // 0 means the unbounded compare
    // The exact difference of the first two folded bytes that differ, not just its sign. "ABC"
    // against "abd" gives 'c' - 'd' = -1, and an ended string counts as 0, so "" against "A" gives
    // -'a' = -97.
    int want;
  } cases[] = {
      {"abc", "ABC", 0, 0},
      {"ABC", "abd", 0, 'c' - 'd'},
      {"a", "", 0, 'a'},
      {"", "A", 0, -'a'},
      {"Zeta", "zetA", 0, 0},
      // Only ASCII letters fold: bytes above 0x7F compare as they are.
      {"\xC4", "\xE4", 0, 0xC4 - 0xE4},
      {"[", "{", 0, '[' - '{'},
      {"abcX", "ABCy", 3, 0},
      {"abcX", "ABCy", 4, 'x' - 'y'},
      {"ab", "abc", 5, -'c'},
      {"ab", "AB", 9, 0},
  };
  for (const Case& c : cases) {
    // Because n = 0 selects the unbounded function here, a bounded compare of zero bytes can't be
    // a table row and is checked after the loop.
    const int got = c.n ? brstrncasecmp(c.a, c.b, c.n) : brstrcasecmp(c.a, c.b);
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b << " n=" << c.n;
  }
  const char* s = "same";
  EXPECT_EQ(brstrcasecmp(s, s), 0);
  // With a limit of zero no byte is looked at, so different strings count as equal.
  EXPECT_EQ(brstrncasecmp("a", "b", 0), 0);
}

TEST(BrStrCatn, BoundedAppend) {
  struct Case {
    // Size of the whole buffer including the terminator, not the number of bytes to append. With
    // size 4, "ab" plus "cd" has room for one more byte and gives "abc". "abcd" has no terminator
    // within its first 4 bytes, so the call is refused and the buffer stays as it was.
    unsigned size;
    const char* init;
    const char* src;
    const char* want;  // NULL: refused
  } cases[] = {
      {4, "ab", "cd", "abc"},   {4, "abcd", "x", nullptr}, {4, "abc", "x", "abc"},
      {8, "ab", "cd", "abcd"},  {1, "", "x", ""},          {0, "", "x", nullptr},
      {6, "", "hello!", "hello"},
  };
  for (const Case& c : cases) {
    char buf[16];
    // The marker makes writes beyond size visible, since the real array is larger than any size in
    // the table.
    memset(buf, '#', sizeof buf);
    memcpy(buf, c.init, strlen(c.init) + 1);
    char* r = brstrcatn(buf, c.src, c.size);
    if (!c.want) {
      EXPECT_EQ(r, nullptr) << c.init;
      EXPECT_STREQ(buf, c.init);
      continue;
    }
    EXPECT_EQ(r, buf);
    EXPECT_STREQ(buf, c.want);
    for (unsigned i = c.size; i < sizeof buf; ++i) {
      // Skips positions that the setup copy of init, with its terminator, filled itself.
      if (i > strlen(c.init)) {
        EXPECT_EQ(buf[i], '#') << "wrote past size " << c.size;
      }
    }
  }
}

// ---- Number parsing -------------------------------------------------------

TEST(BrStrToUl, Table) {
  struct Case {
    const char* s;
    int base;
    uint32_t want;
    // How many characters were consumed, as an offset from s. Blanks count even when no digit
    // follows, so "  12" in base 2 ends at 2.
    int end;
  } cases[] = {
      {"  0x1F", 0, 31, 6},
      {"017", 0, 0, 0},
      {"0", 0, 0, 1},
      {"0z", 0, 0, 1},
      {"123456789012", 10, 1234567890u, 10},
      {"fffffffff", 16, 0xffffffffu, 8},
      {"0XaB", 16, 0xab, 4},
      {"aBg", 16, 0xab, 2},
      {"0x123456789", 0, 0x12345678u, 10},
      {"4294967296", 10, 0, 10},
      {"9999999999", 10, 1410065407u, 10},
      {"017", 10, 17, 3},
      {"\t\n42z", 10, 42, 4},
      {"", 10, 0, 0},
      {"-5", 10, 0, 0},
      {"12", 8, 0, 0},
      {"  12", 2, 0, 2},
  };
  // Digits are limited by count, not by value: at most 10 in decimal and 8 in hex, with the rest
  // left unread. Ten digits can still exceed 32 bits and then wrap: 9999999999 - 2 * 4294967296 =
  // 1410065407. In base 0, "017" is not taken as octal; nothing is consumed, whereas a lone "0" is
  // read.
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(brstrtoul(c.s, &end, c.base), c.want) << '"' << c.s << "\" base " << c.base;
    EXPECT_EQ(end - c.s, c.end) << '"' << c.s << "\" base " << c.base;
  }
  // The end pointer is optional.
  EXPECT_EQ(brstrtoul("77", nullptr, 10), 77u);
}

TEST(BrStrToUll, Table) {
  struct Case {
    const char* s;
    int base;
    uint64_t want;
    int end;
  } cases[] = {
      {"ffffffffffffffff1", 16, ~0ull, 16},
      {"0x0123456789abcdef0", 0, 0x0123456789abcdefull, 18},
      {"123456789012345678901", 10, 12345678901234567890ull, 20},
      {"99999999999999999999", 10, 7766279631452241919ull, 20},
      {"00123", 0, 0, 0},
      {" 4294967296", 10, 4294967296ull, 11},
  };
  // The same digit-count rule at 64 bits: 16 hex or 20 decimal digits. Twenty nines wrap modulo
  // 2^64, and 99999999999999999999 - 5 * 2^64 = 7766279631452241919. The "0x" prefix is not part
  // of the count, so that row ends at 2 + 16 = 18.
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(brstrtoull(c.s, &end, c.base), c.want) << c.s;
    EXPECT_EQ(end - c.s, c.end) << c.s;
  }
}

TEST(BrStrToL, Signs) {
  struct Case {
    const char* s;
    int base;
    int64_t want;
    int end;
  } cases[] = {
      {"-42", 10, -42, 3},           {"+7", 10, 7, 2},
      {" -0x10", 0, -16, 6},         {"--5", 10, 0, 1},
      {"-2147483648", 10, INT32_MIN, 11}, {"4294967295", 10, -1, 10},
  };
  // One sign is accepted after the blanks and is consumed even if no digit follows, so "--5" gives
  // 0 and ends at 1. The magnitude is read as 32 unsigned bits and reinterpreted, which is why
  // "4294967295" comes out as -1.
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(brstrtol(c.s, &end, c.base), c.want) << c.s;
    EXPECT_EQ(end - c.s, c.end) << c.s;
  }
  char* end = nullptr;
  const char* min64 = "-9223372036854775808";
  // The magnitude 2^63 has no positive int64_t counterpart, so this row fails if the value is
  // limited to INT64_MAX before the sign is applied. The 20 characters consumed are the sign and
  // 19 digits.
  EXPECT_EQ(brstrtoll(min64, &end, 10), INT64_MIN);
  EXPECT_EQ(end - min64, 20);
  // 2^64 - 1 sets all 64 bits, which read as a signed number is -1.
  EXPECT_EQ(brstrtoll("+18446744073709551615", nullptr, 10), -1);
  EXPECT_EQ(brstrtoll("-42", nullptr, 10), -42);
}

// ---- Trimming and formatting ----------------------------------------------

// Every byte against the C library's own reading of one hex digit.
TEST(BrStrHexVal, EveryByteAgreesWithStrtol) {
  for (int c = 0; c < 256; ++c) {
    const char text[2] = {(char)c, '\0'};
    char* end = nullptr;
    const long v = strtol(text, &end, 16);
    // strtol returns 0 both for "0" and for text without a digit, so the end pointer decides: it
    // must have moved past the one character. Byte 0 is ruled out separately because it makes the
    // text empty.
    const bool digit = c != 0 && end == text + 1 && isxdigit(c);
    EXPECT_EQ(brstrhexval((unsigned char)c), digit ? (int)v : -1) << c;
  }
}

// Every word built from bytes at the edges of the tests (below and at 0x20,
// the three bytes, their neighbours, high bytes that a borrow can mark) and
// every stop placed before others: the answer is the first stop a byte loop
// finds.
TEST(BrStrFirstCtlOr3, AgreesWithAByteLoop) {
  const unsigned char edges[] = {0x00, 0x01, 0x1f, 0x20, 0x21, '"', '"' + 1, '\\', '\\' + 1, '\'',
                                 'a', 0x7f, 0x80, 0x9f, 0xa0, 0xdf, 0xe0, 0xff};
  const int nedges = (int)sizeof edges;
  // A fixed seed makes each run try the same words, so a reported round can be reproduced.
  unsigned seed = 12345;
  for (int round = 0; round < 200000; round++) {
    char w[8];
    for (int i = 0; i < 8; i++) {
      // Unsigned arithmetic wraps by definition, so the generator has no overflow problem. About a
      // third of the bytes come from edges, and 6 of its 18 entries are stops, so roughly one byte
      // in nine stops the scan; words with a late stop or none at all are common.
      seed = seed * 1103515245u + 12345u;
      // Mostly plain bytes, so that stops late in the word are tried too.
      w[i] = (char)((seed >> 16) % 3 ? 'a' + (seed >> 20) % 26 : edges[(seed >> 8) % nedges]);
    }
    // 8 means that no byte of the word is a stop; the loop ends as soon as expect takes an index.
    unsigned expect = 8;
    for (unsigned i = 0; i < 8 && expect == 8; i++) {
      // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
      // would pass the x < 0x20 test.
      const unsigned char x = (unsigned char)w[i];
      if (x < 0x20 || x == '"' || x == '\\' || x == '\'') expect = i;
    }
    // Fatal, so that one defect reports a single round instead of up to 200000.
    ASSERT_EQ(brstr__firstCtlOr3(w, '"', '\\', '\''), expect) << "round " << round;
  }
}

TEST(BrStrTrim, Table) {
  struct Case {
    const char* in;
    const char* want;
    // Distance of the returned pointer from the start of the buffer. Leading blanks are skipped by
    // moving the pointer, not the text, so callers must keep the original pointer if they own the
    // memory.
    int offset;
  } cases[] = {
      {"  ab \t\n", "ab", 2}, {"   ", "", 3},     {"a", "a", 0},  {" a ", "a", 1},
      {"ab", "ab", 0},        {"\vx y\f", "x y", 1}, {"", "", 0}, {"a\r\n", "a", 0},
  };
  for (const Case& c : cases) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    char* r = brstrtrim(buf);
    EXPECT_STREQ(r, c.want) << '"' << c.in << '"';
    EXPECT_EQ(r - buf, c.offset) << '"' << c.in << '"';
  }
}

TEST(BrStrFormat, Table) {
  struct Case {
    bool is16;
    unsigned value;
    // Width is both the padding target and a limit: 4321 at width 2 keeps the low digits, "21". It
    // is itself capped at the most digits the type can need, 10 decimal or 8 hex for unsigned and
    // 5 or 4 for unsigned short, so 65535 at width 7 yields just "65535". A pad of 0 means no
    // padding.
    int width;
    int radix;
    char pad;
    const char* want;
  } cases[] = {
      {false, 255, 2, 16, '0', "ff"},
      {false, 0, 8, 16, '0', "00000000"},
      {false, 0, 5, 10, 0, "0"},
      {false, 0, 3, 10, ' ', "  0"},
      {false, 7, 3, 10, '0', "007"},
      {false, 7, 3, 10, ' ', "  7"},
      {false, 7, 3, 10, 0, "7"},
      {false, 4321, 2, 10, '0', "21"},
      {false, 4321, 2, 10, 0, "21"},
      {false, 0xABC, 2, 16, 0, "bc"},
      {false, 0xABC, 5, 16, '0', "00abc"},
      {false, 0xFFFFFFFFu, 12, 10, '0', "4294967295"},
      {false, 1, 12, 10, '*', "*********1"},
      {false, 0xFFFFFFFFu, 8, 16, '0', "ffffffff"},
      {true, 65535, 7, 10, '0', "65535"},
      {true, 42, 7, 10, '0', "00042"},
      {true, 0xBEEF, 6, 16, 'x', "beef"},
      {true, 5, 3, 16, '0', "005"},
      {true, 0x1234, 2, 16, 0, "34"},
  };
  for (const Case& c : cases) {
    char out[16];
    memset(out, '#', sizeof out);
    // The same table serves both functions; is16 picks the unsigned short one, hence the narrowing
    // cast.
    const int n = c.is16 ? brustostr((unsigned short)c.value, out, c.width, c.radix, c.pad)
                         : brultostr(c.value, out, c.width, c.radix, c.pad);
    EXPECT_EQ(n, (int)strlen(c.want)) << c.value << " w" << c.width;
    EXPECT_STREQ(out, c.want) << c.value << " w" << c.width;
  }
}

TEST(BrStrFormat, UnsupportedRadix) {
  LogCapture cap;
  char out[8] = "keep";
  // The two functions report an unknown radix with different codes, and neither may touch the
  // output buffer.
  EXPECT_EQ(brultostr(5, out, 3, 8, '0'), BRERR_UNSUPPORTED);
  EXPECT_EQ(brustostr(5, out, 3, 2, '0'), BRERR_UNSPECIFIED);
  EXPECT_STREQ(out, "keep");
  EXPECT_TRUE(cap.contains("TODO: Implement radix 8 in brultostr"));
  EXPECT_TRUE(cap.contains("TODO: Implement radix 2 in brustostr"));
}

TEST(BrStrFormat, SixtyFourBitTable) {
  struct Case {
    uint64_t value;
    // The same limits at 64 bits: 20 decimal or 16 hex digits. A width of 30 with pad '0' still
    // gives the 20 characters of 18446744073709551615, and 0xFEDCBA9876543210 at width 20 gives
    // 16.
    int width;
    unsigned radix;
    char pad;
    const char* want;
  } cases[] = {
      {0, 5, 10, 0, "0"},
      {567, 5, 10, '0', "00567"},
      {987, 2, 10, ' ', "87"},
      {255, 4, 16, 0, "ff"},
      {255, 4, 16, '0', "00ff"},
      {18446744073709551615ull, 30, 10, 0, "18446744073709551615"},
      {18446744073709551615ull, 30, 10, '0', "18446744073709551615"},
      {1, 25, 10, '-', "-------------------1"},
      {0xFEDCBA9876543210ull, 20, 16, '0', "fedcba9876543210"},
      {0xFEDCBA9876543210ull, 3, 16, 0, "210"},
      {4294967296ull, 12, 10, 0, "4294967296"},
  };
  for (const Case& c : cases) {
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(brulltostr(c.value, out, c.width, c.radix, c.pad), (int)strlen(c.want)) << c.want;
    EXPECT_STREQ(out, c.want);
  }
  // Capture starts after the table, so the message searched for can only come from the failing
  // call below.
  LogCapture cap;
  char keep[8] = "keep";
  EXPECT_EQ(brulltostr(5, keep, 3, 8, '0'), BRERR_UNSUPPORTED);
  EXPECT_STREQ(keep, "keep");
  EXPECT_TRUE(cap.contains("TODO: Implement radix 8 in brultostr"));
}

// Python's own formatting of the full-width forms, on values across the
// whole 64-bit range.
TEST(BrStrFormat, SixtyFourBitAgreesWithPython) {
  // Each row is the value followed by its four wanted forms. The bit length is drawn first because
  // evenly drawn 64-bit values would almost never be short enough to test the padding.
  std::vector<std::vector<std::string>> rows = python_rows(
      "import random\nr = random.Random(5)\n"
      "for i in range(400):\n"
      "    v = r.getrandbits(r.choice([1, 8, 20, 33, 50, 64]))\n"
      "    print(v, '%020d' % v, '%016x' % v, '%d' % v, '%x' % v)\n");
  ASSERT_EQ(rows.size(), 400u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    // Parsed with the C library and not with brstrtoull, so a parsing error there can't disturb a
    // formatting test.
    uint64_t v = strtoull(row[0].c_str(), nullptr, 10);
    char out[32];
    brulltostr(v, out, 20, 10, '0');
    EXPECT_EQ(out, row[1]);
    brulltostr(v, out, 16, 16, '0');
    EXPECT_EQ(out, row[2]);
    // With pad 0 the full width serves as an upper limit only, which gives the shortest form, like
    // Python's '%d' and '%x'.
    brulltostr(v, out, 20, 10, 0);
    EXPECT_EQ(out, row[3]);
    brulltostr(v, out, 16, 16, 0);
    EXPECT_EQ(out, row[4]);
  }
}

TEST(BrStrDowncase, InPlace) {
  char text[] = "MiXeD Case\xC3\x89!";
  // A length of -1 means up to the terminator; the return value is the number of characters
  // covered, changed or not.
  EXPECT_EQ(brstrdowncase(text, -1), (int)strlen(text));
  EXPECT_STREQ(text, "mixed case\xC3\x89!");  // bytes above 0x7F stay in the C locale
  char part[] = "ABCD";
  // Only the first two characters may change, and the count returned is that limit.
  EXPECT_EQ(brstrdowncase(part, 2), 2);
  EXPECT_STREQ(part, "abCD");
  char empty[] = "";
  EXPECT_EQ(brstrdowncase(empty, -1), 0);
  EXPECT_EQ(brstrdowncase(part, 0), 0);
}

// ---- Memory ---------------------------------------------------------------

TEST(BrStrMemory, DupAndSearch) {
  // A null source or a zero length gives null rather than an empty block, so null here does not
  // have to mean that memory ran out.
  EXPECT_EQ(brmemdup(nullptr, 4), nullptr);
  EXPECT_EQ(brmemdup("x", 0), nullptr);
  char* d = (char*)brmemdup("ab\0c", 4);
  ASSERT_NE(d, nullptr);
  // memcmp is needed because a string compare would stop at the NUL in the middle and never see
  // the 'c'.
  EXPECT_EQ(memcmp(d, "ab\0c", 4), 0);
  // The copy belongs to the caller and is released with free.
  free(d);

  struct Case {
    const char* hay;
    const char* needle;
    int at;  // -1: not found
  } cases[] = {
      {"abc", "bc", -1},   {"abcd", "bc", 1}, {"abcd", "abcd", -1}, {"abcbc", "bc", 1},
      {"aab", "ab", -1},   {"xaab", "a", 1},  {"ab", "abc", -1},    {"aaab", "aab", -1},
      {"aaabx", "aab", 1},
  };
  // Searching "aab" in "aaabx" shows that a failed partial match must restart one byte further on:
  // the attempt at 0 breaks at the third 'a', and the match begins at 1. The table also pins that
  // a match reaching the last byte of hay is reported as not found: "bc" is found in "abcd" but
  // not in "abc".
  for (const Case& c : cases) {
    const void* r = brmemmem(c.hay, strlen(c.hay), c.needle, strlen(c.needle));
    if (c.at < 0)
      EXPECT_EQ(r, nullptr) << c.hay << " / " << c.needle;
    else
      EXPECT_EQ(r, c.hay + c.at) << c.hay << " / " << c.needle;
  }
}

// ---- Character sets -------------------------------------------------------

TEST(BrStrLatin1, SizesAndTruncation) {
  const unsigned char src[] = {'A', 0xE9, 0};
  struct Case {
    bool withdst;
    unsigned dstsize;
    // The count returned includes the terminator if there is room for it: 'A' takes 1 byte, 0xE9
    // takes 2 and the NUL 1, making 4. With dstsize 3 the two-byte character would leave no place
    // for the NUL, so only "A" and the NUL are stored and 2 is returned.
    unsigned want;
    const char* out;   // expected bytes (with terminator when written)
    size_t outlen;
    const char* log;   // expected log text or NULL
  } cases[] = {
      {true, 16, 4, "A\xC3\xA9", 4, nullptr},
      {true, 4, 4, "A\xC3\xA9", 4, nullptr},
      {true, 3, 2, "A", 2, "No more room converting Latin-1 to UTF-8!\n"},
      {true, 1, 1, "", 1, "No more room converting Latin-1 to UTF-8!\n"},
      {true, 0, 0, "", 0, "No more room for null-terminator!\n"},
      {false, 100, 4, "", 0, nullptr},
      {false, 2, 3, "", 0, "No more room for null-terminator!\n"},
  };
  for (const Case& c : cases) {
    // Created anew for each row, so one row's messages can't satisfy or spoil the next.
    LogCapture cap;
    char dst[16];
    memset(dst, '#', sizeof dst);
    // The NUL at src[2] ends the input before the count of 5 does.
    EXPECT_EQ(brstr_latin1_to_utf8(src, 5, c.withdst ? dst : nullptr, c.dstsize), c.want)
        << c.dstsize;
    EXPECT_EQ(hex(dst, c.outlen), hex(c.out, c.outlen)) << c.dstsize;
    // The first byte after the expected output must still hold the marker; for rows with outlen 0
    // this shows that nothing was written at all.
    EXPECT_EQ(dst[c.outlen], '#') << c.dstsize;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.dstsize;
      EXPECT_EQ(cap.lines()[0].domain, "UTF8");
    } else {
      EXPECT_TRUE(cap.lines().empty()) << c.dstsize;
    }
  }
  // srclen bounds the input even without a NUL.
  char dst[8];
  // Two characters and the terminator.
  EXPECT_EQ(brstr_latin1_to_utf8((const unsigned char*)"abcdef", 2, dst, sizeof dst), 3u);
  EXPECT_STREQ(dst, "ab");
}

TEST(BrStrUcs2ToUtf8, SizesAndTruncation) {
  const unsigned short src[] = {0x41, 0xE9, 0x20AC, 0};
  struct Case {
    unsigned dstsize;
    const char* out;
    size_t outlen;  // bytes written, terminator included
  } cases[] = {
      {16, "A\xC3\xA9\xE2\x82\xAC", 7},
      {6, "A\xC3\xA9\xE2\x82\xAC", 6},  // filled exactly: not terminated
      {5, "A\xC3\xA9", 4},
      {4, "A\xC3\xA9", 4},
      {3, "A\xC3\xA9", 3},
      {2, "A", 2},
      {0, "", 0},
  };
  // Here the return value is the length of the full text without terminator, 1 + 2 + 3 = 6,
  // whatever dstsize is. Storing stops before a character that does not fit: at size 5 the
  // three-byte one would need bytes 3 to 5, so the NUL goes to index 3. At size 3 the text fills
  // the buffer and no NUL is stored, so callers must compare the result with the size.
  for (const Case& c : cases) {
    char dst[16];
    memset(dst, '#', sizeof dst);
    // The largest unsigned value as the count leaves the end of the input to the NUL.
    EXPECT_EQ(brstr_ucs2_to_utf8(src, (unsigned)-1, dst, c.dstsize), 6u) << c.dstsize;
    EXPECT_EQ(hex(dst, c.outlen), hex(c.out, c.outlen)) << c.dstsize;
    EXPECT_EQ(dst[c.outlen], '#') << c.dstsize;
  }
  EXPECT_EQ(brstr_ucs2_to_utf8(src, (unsigned)-1, nullptr, 0), 6u);
  EXPECT_EQ(brstr_ucs2_to_utf8(src, 2, nullptr, 0), 3u);

  const unsigned short bom[] = {0xFEFF, 0x41, 0};
  char dst[8];
  // A leading 0xFEFF is dropped and not counted.
  EXPECT_EQ(brstr_ucs2_to_utf8(bom, (unsigned)-1, dst, sizeof dst), 1u);
  EXPECT_STREQ(dst, "A");

  LogCapture cap;
  const unsigned short swapped[] = {0xFFFE, 0x4100, 0};
  memset(dst, '#', sizeof dst);
  // A byte-swapped mark refuses the whole string: the result is 0 and not even a terminator is
  // written.
  EXPECT_EQ(brstr_ucs2_to_utf8(swapped, (unsigned)-1, dst, sizeof dst), 0u);
  EXPECT_EQ(dst[0], '#');
  EXPECT_TRUE(cap.contains("ACK: Incoming UTF-16 string not host-order!\n"));

  // A lone surrogate is encoded on its own, not combined or dropped.
  const unsigned short sur[] = {0xD83D, 0xDE00, 0};
  // Each half becomes three bytes: 0xD83D gives ed a0 bd and 0xDE00 gives ed b8 80.
  // brstr_utf16_to_utf8 is the function that joins such a pair into one character.
  EXPECT_EQ(brstr_ucs2_to_utf8(sur, (unsigned)-1, dst, sizeof dst), 6u);
  EXPECT_EQ(hex(dst, 7), "eda0bdedb88000");
}

TEST(BrStrUtf8ToUcs2, Table) {
  struct Case {
    const char* src;
    unsigned srclen;
    // Expected units without the terminator; the function's count includes it.
    std::vector<unsigned short> units;
    const char* log;
    bool dumped;
  } cases[] = {
      {"\xC3\xA9", 2, {0xE9}, nullptr, false},
      {"\xC3", 1, {}, "Invalid UTF-8 Sequence -- Truncated UTF-8 Buffer at offset 0x0!", true},
      {"a\xE2\x82", 3, {'a'}, "Truncated UTF-8 Buffer at offset 0x1!", true},
      {"a\xC3(b", 4, {'a'}, "Truncated UTF-8 Buffer at offset 0x2!", true},
      // A NUL inside a sequence ends it even when srclen reaches further.
      {"\xE2\x82", 100, {}, "Truncated UTF-8 Buffer at offset 0x2!", true},
      {"x\x80y", 3, {'x', 0x80, 'y'},
       "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 character at offset 0x1 -- 0x80!", false},
      {"\xFE\xFF", 2, {0xFE, 0xFF}, "Assuming ISO Latin-1 character at offset 0x1 -- 0xff!", false},
      {"\xE0\x80\xAF", 3, {0x2F}, "Overlong encoding of UTF-8 Sequence at offset 0x0 -- 0x2f!",
       false},
      {"\xC1\xBF", 2, {0x7F}, "Overlong encoding", false},
      {"z\xF0\x9F\x98\x80z", 6, {'z'},
       "UTF-8 Sequence includes UCS-4 character that can't be represented in UCS-2 at offset "
       "0x1!",
       false},
      {"\xFC\x80\x80\x80\x80\x80", 6, {}, "UCS-4 character", false},
      {"\xEF\xBF\xBF\xE0\xA0\x80\xDF\xBF", 8, {0xFFFF, 0x800, 0x7FF}, nullptr, false},
      {"ab\0cd", 5, {'a', 'b'}, nullptr, false},
      {"abcd", 2, {'a', 'b'}, nullptr, false},
  };
  // What happens to bad input depends on its kind. A stray byte is stored as it is and an overlong
  // form is stored decoded (c1 bf gives 1 * 64 + 63 = 0x7F), and both go on. A truncated sequence
  // or a character beyond UCS-2 ends the output there, so the last 'z' of its row is missing. The
  // logged offset of a truncation is the lead byte if srclen cuts the sequence, else the byte that
  // failed to continue it.
  for (const Case& c : cases) {
    LogCapture cap;
    unsigned short dst[16];
    const unsigned n = brstr_utf8_to_ucs2(c.src, c.srclen, dst, 16);
    // One row claims a srclen of 100 for a two-byte literal, so the failure text prints srclen
    // bytes only when that number is small.
    ASSERT_EQ(n, c.units.size() + 1) << hex(c.src, c.srclen < 8 ? c.srclen : 2);
    EXPECT_EQ(std::vector<unsigned short>(dst, dst + c.units.size()), c.units);
    EXPECT_EQ(dst[c.units.size()], 0);
    // Without a destination the function only measures, and must arrive at the same count.
    EXPECT_EQ(brstr_utf8_to_ucs2(c.src, c.srclen, nullptr, 0), n);
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.log;
    }
    bool dump = false;
    // rfind with position 0 tests for a prefix; it recognises the first line of a hex dump, which
    // is expected for truncated sequences only.
    for (const LogLine& l : cap.lines()) dump |= l.text.rfind("00000000: ", 0) == 0;
    EXPECT_EQ(dump, c.dumped) << hex(c.src, 2);
  }
}

TEST(BrStrUtf8ToUcs2, StoresOnlyDstcountUnits) {
  // The marker shows which units were stored. The result stays 4, three letters and the
  // terminator, for each dstcount, and the terminator is stored only when dstcount reaches 4.
  unsigned short dst[4] = {0x7777, 0x7777, 0x7777, 0x7777};
  EXPECT_EQ(brstr_utf8_to_ucs2("abc", 3, dst, 2), 4u);
  EXPECT_EQ(dst[0], 'a');
  EXPECT_EQ(dst[1], 'b');
  EXPECT_EQ(dst[2], 0x7777);
  EXPECT_EQ(brstr_utf8_to_ucs2("abc", 3, dst, 3), 4u);
  EXPECT_EQ(dst[2], 'c');
  EXPECT_EQ(dst[3], 0x7777);
  EXPECT_EQ(brstr_utf8_to_ucs2("abc", 3, dst, 4), 4u);
  EXPECT_EQ(dst[3], 0);
}

TEST(BrStrUcs2, Length) {
  // Only a zero unit ends the string; 0xFFFF and 0x8000 count like any other.
  const unsigned short s[] = {1, 0xFFFF, 0x8000, 0};
  EXPECT_EQ(brucs2len(s), 3u);
  EXPECT_EQ(brucs2len(s + 3), 0u);
}

// Random BMP text (no surrogates, no NUL, no byte-order marks) round-trips with Python's codecs as
// the oracle, in both directions; Latin-1 text likewise.
TEST(BrStrCharsets, AgreeWithPython) {
  // The seed changes between runs to cover new text, and the trace prints it so that a failing run
  // can be repeated.
  const unsigned seed = (unsigned)time(nullptr);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Each line holds a kind letter, the input in hex and the wanted UTF-8 in hex. An empty field is
  // printed as '-' because sscanf could not read it otherwise. Adding 0x800 from 0xD800 upwards
  // steps over the surrogates: 0xD7FF stays, while 0xD800 becomes 0xE000 and 0xF7FF becomes
  // 0xFFFF.
  const std::string out = run_python(
      "import random\n"
      "r = random.Random(" + std::to_string(seed) + ")\n"
      "edges = [1, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF]\n"
      "def cp():\n"
      "    k = r.random()\n"
      "    if k < 0.2: return r.choice(edges)\n"
      "    if k < 0.4: return r.randint(1, 0x7F)\n"
      "    if k < 0.6: return r.randint(0x80, 0x7FF)\n"
      "    c = r.randint(0x800, 0xFFFF - 0x800)\n"
      "    c = c + 0x800 if c >= 0xD800 else c\n"
      // A leading U+FEFF is a byte-order mark and a leading U+FFFE a refusal,
      // as the converter's contract says; neither is plain text here.
      "    return 0x4E00 if c in (0xFEFF, 0xFFFE) else c\n"
      "for i in range(400):\n"
      "    s = ''.join(chr(cp()) for _ in range(r.randint(0, 40)))\n"
      "    print('U', s.encode('utf-16-le').hex() or '-', s.encode('utf-8').hex() or '-')\n"
      "for i in range(100):\n"
      "    s = ''.join(chr(r.randint(1, 255)) for _ in range(r.randint(0, 40)))\n"
      "    print('L', s.encode('latin-1').hex() or '-', s.encode('utf-8').hex() or '-')\n");
  size_t pos = 0;
  int checked = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) break;
    char kind;
    // Enough for the longest line: 40 characters of at most 3 bytes are 120 bytes, or 240 hex
    // digits. The %511s limits leave room for the terminator.
    char a[512], b[512];
    ASSERT_EQ(sscanf(out.substr(pos, eol - pos).c_str(), "%c %511s %511s", &kind, a, b), 3);
    pos = eol + 1;
    std::vector<unsigned char> in = unhex(a[0] == '-' ? "" : a);
    std::vector<unsigned char> utf8 = unhex(b[0] == '-' ? "" : b);
    char got[256];
    if (kind == 'L') {
      // The Latin-1 converter counts the terminator, hence the + 1; the UCS-2 converter further
      // down does not.
      ASSERT_EQ(brstr_latin1_to_utf8(in.data(), in.size(), got, sizeof got), utf8.size() + 1);
      EXPECT_EQ(hex(got, utf8.size() + 1), hex(utf8.data(), utf8.size()) + "00");
      ++checked;
      continue;
    }
    // The extra zero unit is the terminator that the count of -1 relies on.
    std::vector<unsigned short> units(in.size() / 2 + 1, 0);
    // The script writes UTF-16 little-endian, low byte first; building the value by shifting gives
    // the right unit on any host.
    for (size_t i = 0; i < in.size() / 2; ++i) units[i] = in[2 * i] | (in[2 * i + 1] << 8);
    ASSERT_EQ(brstr_ucs2_to_utf8(units.data(), (unsigned)-1, got, sizeof got), utf8.size());
    EXPECT_EQ(hex(got, utf8.size() + 1), hex(utf8.data(), utf8.size()) + "00");
    unsigned short back[64];
    // The count includes the terminator, as does units, so the comparison below covers the final
    // zero too.
    ASSERT_EQ(brstr_utf8_to_ucs2((const char*)utf8.data(), utf8.size(), back, 64),
              units.size());
    EXPECT_EQ(std::vector<unsigned short>(back, back + units.size()), units);
    ++checked;
  }
  // 400 'U' lines and 100 'L' lines. Without this check, a script that printed nothing would let
  // the test pass.
  EXPECT_EQ(checked, 500);
}

// Each "input-hex wanted-hex" line of out: convert(input, got, size) must
// return the wanted length and write the wanted bytes and a terminator.
// The lines checked.
template <class Convert>
int each_conversion(const std::string& out, Convert convert) {
  std::istringstream lines(out);
  std::string a, b;
  int checked = 0;
  // Reads by whitespace, so an empty column would shift all later pairs; the scripts used here
  // build each input from at least one piece and need no placeholder.
  while (lines >> a >> b) {
    std::vector<unsigned char> in = unhex(a), want = unhex(b);
    // The largest case is 20 pieces of f4 90 80 80, each repaired to four U+FFFD of 3 bytes: 20 *
    // 12 = 240 bytes plus the terminator.
    char got[256];
    EXPECT_EQ(convert(in, got, (unsigned)sizeof got), want.size()) << a;
    // Keeps the comparison, which also reads the terminator, inside got.
    if (want.size() < sizeof got) {
      EXPECT_EQ(hex(got, want.size() + 1), hex(want.data(), want.size()) + "00") << a;
    }
    ++checked;
  }
  return checked;
}

// Pairs make one code point and lone halves U+FFFD, as Python's own UTF-16
// decoder reads them; the result is valid UTF-8 by Python's strict check.
TEST(BrStrUtf16ToUtf8, AgreesWithPython) {
  // If the text would open with a byte-order mark, the script puts an 'A' in front, so that
  // handling of marks stays out of this comparison.
  const std::string out = run_python(
      "import random\n"
      "r = random.Random(46)\n"
      "def unit():\n"
      "    k = r.random()\n"
      "    if k < 0.3: return chr(r.randint(0x10000, 0x10FFFF)).encode('utf-16-le')\n"
      "    if k < 0.4: return r.randint(0xD800, 0xDFFF).to_bytes(2, 'little')\n"
      "    return chr(r.choice([r.randint(1, 0x7F), r.randint(0x80, 0xD7FF), r.randint(0xE000, 0xFFFD)]))"
      ".encode('utf-16-le')\n"
      "for i in range(300):\n"
      "    b = b''.join(unit() for _ in range(r.randint(1, 30)))\n"
      "    if b[:2] in (b'\\xff\\xfe', b'\\xfe\\xff'): b = b'A\\x00' + b\n"
      "    u = b.decode('utf-16-le', errors='replace').encode('utf-8')\n"
      "    u.decode('utf-8')\n"
      "    print(b.hex(), u.hex())\n");
  const int checked = each_conversion(out, [](const std::vector<unsigned char>& in, char* got, unsigned size) {
    std::vector<unsigned short> units(in.size() / 2 + 1, 0);
    for (size_t i = 0; i < in.size() / 2; ++i) units[i] = in[2 * i] | (in[2 * i + 1] << 8);
    return brstr_utf16_to_utf8(units.data(), (unsigned)-1, got, size);
  });
  EXPECT_EQ(checked, 300);
  // A pair at the end of the count is cut there: its high half stands alone.
  const unsigned short cut[] = {0x41, 0xD83D, 0xDE00};
  char dst[8];
  // 1 byte for 'A' and 3 for U+FFFD. The array has no terminator, so the count alone ends the
  // input.
  EXPECT_EQ(brstr_utf16_to_utf8(cut, 2, dst, sizeof dst), 4u);
  EXPECT_EQ(hex(dst, 5), "41efbfbd00");
  // A 4-byte sequence is written whole or not at all.
  EXPECT_EQ(brstr_utf16_to_utf8(cut, 3, dst, 4), 5u);
  // The call above returns the full need, 1 + 4 = 5, although only 'A' and the terminator are
  // stored.
  EXPECT_EQ(hex(dst, 2), "4100");
}

// Ill-formed UTF-8 is repaired as Python's "replace" decoding repairs it,
// one U+FFFD per maximal ill-formed part; a cut never splits a character.
TEST(BrStrUtf8Sanitize, AgreesWithPython) {
  // The pieces mix whole characters with overlong forms, an encoded surrogate, values above
  // U+10FFFF and cut sequences. Random single bytes start at 1, because a NUL would end the input
  // early.
  const std::string out = run_python(
      "import random\n"
      "r = random.Random(4646)\n"
      "pieces = [b'a', b'\\xc3\\xa9', b'\\xe2\\x82\\xac', b'\\xf0\\x9f\\x98\\x80', b'\\xc0\\xaf', b'\\xe0\\x80\\xaf',\n"
      "          b'\\xed\\xa0\\x80', b'\\xf4\\x90\\x80\\x80', b'\\xf5', b'\\xff', b'\\x80', b'\\xe2\\x82', b'\\xf0\\x9f']\n"
      "for i in range(300):\n"
      "    b = b''.join(r.choice(pieces) if r.random() < 0.7 else bytes([r.randint(1, 255)])\n"
      "                 for _ in range(r.randint(1, 20)))\n"
      "    print(b.hex(), b.decode('utf-8', errors='replace').encode('utf-8').hex())\n");
  const int checked = each_conversion(out, [](const std::vector<unsigned char>& in, char* got, unsigned size) {
    return brstr_utf8_sanitize((const char*)in.data(), (unsigned)in.size(), got, size);
  });
  EXPECT_EQ(checked, 300);
  // Stops at a NUL; a character that does not fit is left out whole.
  char dst[8];
  EXPECT_EQ(brstr_utf8_sanitize("ab\0cd", 5, dst, sizeof dst), 2u);
  EXPECT_STREQ(dst, "ab");
  // The text needs 1 + 3 + 1 = 5 bytes and has 4, so the three-byte character is dropped. The
  // result is the length actually stored, unlike brstr_utf16_to_utf8, which returns the length the
  // full text needs.
  EXPECT_EQ(brstr_utf8_sanitize("a\xe2\x82\xac", 4, dst, 4), 1u);
  EXPECT_STREQ(dst, "a");
}
