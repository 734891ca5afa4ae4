/*
 * Exercises the UTF-8 normaliser with hand-written cases, then against ICU. Tests state code
 * points, encode them with the library's own encoder, run the library into roomy buffers and
 * compare bytes. The ICU half walks the decomposition table beside ICU's data, then compares
 * composed forms of random names. The library's composed form is not full NFC, so those names are
 * built to avoid the places where the two differ, and a change to the composing rules has to be
 * matched in that generator.
 */
#include "brunicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::vector<unsigned>& cps) {
  std::string s;
  for (unsigned cp : cps) {
    unsigned char b[4];
    int n = brunicode_cptoutf8(cp, b, sizeof b);
    EXPECT_GE(n, 0);
    // EXPECT_GE does not stop the loop, so a negative n is clamped: cast to size_t it would ask
    // append for a huge length.
    s.append(reinterpret_cast<char*>(b), (size_t)std::max(n, 0));
  }
  return s;
}

// Without rc an error looks the same as an empty result. The returned n can be a needed size
// larger than the buffer, so building the string from it relies on the fourfold room.
std::string normalize(const std::string& in, int* rc = nullptr) {
  std::vector<char> out(in.size() * 4 + 16);
  int n = brunicode_normalizec_utf8(in.data(), (int)in.size(), out.data(), (unsigned)out.size());
  if (rc) *rc = n;
  return n < 0 ? std::string() : std::string(out.data(), (size_t)n);
}

std::string decompose(const std::string& in) {
  std::vector<char> out(in.size() * 4 + 16);
  int n = brunicode_decompose_utf8(in.data(), (int)in.size(), out.data(), (unsigned)out.size());
  EXPECT_GE(n, 0);
  return n < 0 ? std::string() : std::string(out.data(), (size_t)n);
}

// The nfc field is the library's composed form, not strict NFC: U+0915 U+093C is expected to give
// U+0958, which Unicode excludes from composition.
struct Case {
  const char* what;
  std::vector<unsigned> in;
  std::vector<unsigned> nfc;
  std::vector<unsigned> nfd;
};

TEST(BrUnicode, NamesNormaliseAsTheRulesSay) {
  // Marks are absorbed one at a time. U+0061 U+0323 U+0302 goes through U+1EA1 to U+1EAD, while
  // U+0061 U+0308 U+0301 stops at U+00E4, which has no composed form with U+0301.
  const Case cases[] = {
      {"mark composes", {0x65, 0x301}, {0xE9}, {0x65, 0x301}},
      {"composed round trip", {0xC7}, {0xC7}, {0x43, 0x327}},
      {"second mark left", {0x61, 0x308, 0x301}, {0xE4, 0x301}, {0x61, 0x308, 0x301}},
      {"no exclusions", {0x915, 0x93C}, {0x958}, {0x915, 0x93C}},
      {"singleton", {0x212B}, {0xC5}, {0x41, 0x30A}},
      {"byte-order mark dropped", {0x61, 0xFEFF, 0x62}, {0x61, 0x62}, {0x61, 0x62}},
      {"CJK compatibility", {0xF900}, {0x8C48}, {0x8C48}},
      {"beyond the BMP", {0xFA6C}, {0x242EE}, {0x242EE}},
      {"mapping begins with a mark", {0x344}, {0x308, 0x301}, {0x308, 0x301}},
      {"Tibetan", {0xF73}, {0xF71, 0xF72}, {0xF71, 0xF72}},
      {"second part not a mark", {0xB48}, {0xB47, 0xB56}, {0xB47, 0xB56}},
      {"Myanmar", {0x1026}, {0x1025, 0x102E}, {0x1025, 0x102E}},
      {"next starter separate", {0x41, 0x30A, 0x62}, {0xC5, 0x62}, {0x41, 0x30A, 0x62}},
      {"leading mark kept", {0x301, 0x61}, {0x301, 0x61}, {0x301, 0x61}},
      {"absorbs across a mark", {0x61, 0x323, 0x302}, {0x1EAD}, {0x61, 0x323, 0x302}},
      {"recursive mapping", {0x1E08}, {0x1E08}, {0x43, 0x327, 0x301}},
      {"Hangul untouched", {0xAC00, 0x1100, 0x1161}, {0xAC00, 0x1100, 0x1161}, {0xAC00, 0x1100, 0x1161}},
      {"ASCII", {'a', '.', 'T', 'x', 't'}, {'a', '.', 'T', 'x', 't'}, {'a', '.', 'T', 'x', 't'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize(utf8(c.in)), utf8(c.nfc)) << c.what;
    EXPECT_EQ(decompose(utf8(c.in)), utf8(c.nfd)) << c.what;
  }
}

TEST(BrUnicode, EmptyAndMeasuring) {
  char out[8] = {'x'};
  EXPECT_EQ(brunicode_normalizec_utf8("", -1, out, sizeof out), 0);
  EXPECT_EQ(out[0], 'x');
  std::string s = utf8({0x1E08, 0x61});  // 3 + 1 bytes in, 1 + 2 + 2 + 1 out
  EXPECT_EQ(brunicode_decompose_utf8(s.c_str(), -1, nullptr, 0), 6);
  // Measuring gives the decomposed size even for the composing call: 6 bytes, although the
  // composed text takes 3 + 1 = 4. The 4-byte buffer below is therefore reported as too small as
  // well.
  EXPECT_EQ(brunicode_normalizec_utf8(s.c_str(), -1, nullptr, 0), 6);
  // Too small: the answer is the needed size and nothing past the buffer.
  char small[5];
  memset(small, 'z', sizeof small);
  int n = brunicode_normalizec_utf8(s.c_str(), -1, small, 4);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(small[4], 'z');
}

// BRERR_RANGE means the input ends inside a sequence so far well formed; BRERR_INVAL means that
// more bytes could not mend it, as with a stray continuation byte or a lead byte followed by '('.
TEST(BrUnicode, MalformedInputIsAnError) {
  struct {
    std::string in;
    int want;
  } cases[] = {
      {std::string("ab\xE2\x82", 4), BRERR_RANGE},
      {std::string("a\x80", 2), BRERR_INVAL},
      {std::string("\xFF", 1), BRERR_INVAL},
      {std::string("\xC3(", 2), BRERR_INVAL},
      {std::string("\xF7\xBF\xBF\xBF", 4), BRERR_INVAL},  // U+1FFFFF cannot be written
  };
  for (auto& c : cases) {
    int rc = 0;
    normalize(c.in, &rc);
    EXPECT_EQ(rc, c.want) << c.in;
  }
  // The 7 shows that a failed decode leaves cp alone. A length of -1 lifts the limit, so all three
  // bytes are read.
  unsigned cp = 7;
  EXPECT_EQ(brunicode_utf8cp((const unsigned char*)"\xE2\x82\xAC", 2, &cp), BRERR_RANGE);
  EXPECT_EQ(cp, 7u);
  EXPECT_EQ(brunicode_utf8cp((const unsigned char*)"\xE2\x82\xAC", -1, &cp), 3);
  EXPECT_EQ(cp, 0x20ACu);
}

TEST(BrUnicode, LongMarkRunsPassThroughWithoutOverrun) {
  for (int marks : {15, 16, 20, 40}) {
    std::vector<unsigned> in{0x61};
    for (int i = 0; i < marks; ++i) in.push_back(0x301);
    in.push_back(0x62);
    std::string s = utf8(in);
    std::string got = normalize(s);
    // A starter with up to 15 marks is composed: the first U+0301 turns U+0061 into U+00E1 and the
    // rest stay. From 16 marks on the run comes out unchanged, with not even the first mark
    // absorbed.
    if (marks < 16) {
      std::vector<unsigned> want{0xE1};
      for (int i = 1; i < marks; ++i) want.push_back(0x301);
      want.push_back(0x62);
      EXPECT_EQ(got, utf8(want)) << marks;
    } else {
      EXPECT_EQ(got, s) << marks;
    }
  }
}

// --- ICU as the oracle -----------------------------------------------------------

std::u16string to16(const std::string& s) {
  std::u16string out(s.size() * 2 + 4, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8((UChar*)&out[0], (int32_t)out.size(), &len, s.data(), (int32_t)s.size(), &err);
  EXPECT_TRUE(U_SUCCESS(err));
  out.resize((size_t)len);
  return out;
}

std::string to8(const std::u16string& s) {
  // A UTF-16 unit needs at most 3 bytes of UTF-8; a surrogate pair needs 4 for its two units.
  std::string out(s.size() * 3 + 4, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(&out[0], (int32_t)out.size(), &len, (const UChar*)s.data(), (int32_t)s.size(), &err);
  EXPECT_TRUE(U_SUCCESS(err));
  out.resize((size_t)len);
  return out;
}

std::string icu(const UNormalizer2* norm, const std::string& s) {
  std::u16string in = to16(s);
  std::u16string out(in.size() * 4 + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = unorm2_normalize(norm, (const UChar*)in.data(), (int32_t)in.size(), (UChar*)&out[0],
                               (int32_t)out.size(), &err);
  EXPECT_TRUE(U_SUCCESS(err));
  out.resize((size_t)n);
  return to8(out);
}

bool assigned_by_5_2(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  // ICU may know characters newer than the table, and these must not count as gaps in it. An
  // unassigned character has age 0.0 and passes here, but the caller has already skipped it for
  // want of a mapping.
  return age[0] < 5 || (age[0] == 5 && age[1] <= 2);
}

TEST(BrUnicodeIcu, TableHoldsEveryCanonicalMappingOf5_2) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  ASSERT_TRUE(U_SUCCESS(err));
  int k = 0;
  for (UChar32 c = 0xC0; c <= 0xFB4E; ++c) {
    // Hangul syllables decompose by arithmetic in ICU, and the library leaves them whole, so they
    // have no rows.
    if (c >= 0xAC00 && c <= 0xD7A3) continue;
    UChar raw[8];
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = unorm2_getRawDecomposition(nfc, c, raw, 8, &e);
    if (n <= 0 || !assigned_by_5_2(c)) continue;
    ASSERT_LT(k, g_brunicode_decompchars_len);
    // k advances only when ICU has a mapping, so the rows must be in ascending order without gaps
    // or extras. Each row holds one level, with second 0 for a singleton: U+1E08 is U+00C7 U+0301
    // here and three code points when fully decomposed.
    const brunicode_decomp_s& row = g_brunicode_decompchars[k++];
    ASSERT_EQ(row.cp, (unsigned)c);
    std::u16string mapping((const char16_t*)raw, (size_t)n);
    std::vector<unsigned> cps{row.first};
    if (row.second) cps.push_back(row.second);
    EXPECT_EQ(utf8(cps), to8(mapping)) << std::hex << c;
    // The full decomposition equals ICU's canonical one.
    unsigned full[16];
    int m = brunicode_decompose_cp((unsigned)c, full, 16);
    ASSERT_GT(m, 0);
    EXPECT_EQ(utf8(std::vector<unsigned>(full, full + m)), icu(nfd, utf8({(unsigned)c}))) << std::hex << c;
  }
  EXPECT_EQ(k, g_brunicode_decompchars_len);
  EXPECT_EQ(g_brunicode_modchars_len, 53);
  for (int i = 0; i < g_brunicode_modchars_len; ++i)
    EXPECT_EQ(u_getCombiningClass(g_brunicode_modchars[i].cp), g_brunicode_modchars[i].cls);
}

bool in_mark_table(unsigned cp) {
  for (int i = 0; i < g_brunicode_modchars_len; ++i)
    if (g_brunicode_modchars[i].cp == cp) return true;
  return false;
}

// A character whose every mapping level is a starter and a table mark; the
// others come out decomposed by the rules, unlike in NFC.
bool recomposes_by_rule(unsigned cp) {
  for (int i = 0; i < g_brunicode_decompchars_len; ++i) {
    const brunicode_decomp_s& row = g_brunicode_decompchars[i];
    if (row.cp != cp) continue;
    // Turns away singletons, mappings that begin with a mark (U+0344) and those whose second part
    // is no table mark (U+0B48). The first part is then tested the same way: U+1E08, U+00C7, then
    // U+0043, which has no row and ends the search.
    if (row.second == 0 || in_mark_table(row.first) || !in_mark_table(row.second)) return false;
    return recomposes_by_rule(row.first);
  }
  return true;
}

// Names built so that neither reordering, blocking, exclusions nor Hangul
// come into play: there the rules must agree with full NFC.
std::string random_name(std::mt19937& rng, const UNormalizer2* nfc) {
  // The draws below use the literal counts 26 and 9, so a new entry here or in kGreek needs them
  // changed too.
  static const unsigned kMarks[] = {0x300, 0x301, 0x302, 0x303, 0x304, 0x306, 0x307, 0x308, 0x309,
                                    0x30A, 0x30B, 0x30C, 0x30F, 0x311, 0x31B, 0x323, 0x324, 0x325,
                                    0x326, 0x327, 0x328, 0x32D, 0x32E, 0x330, 0x331, 0x345};
  static const unsigned kGreek[] = {0x3B1, 0x3B5, 0x3B7, 0x3B9, 0x3BF, 0x3C5, 0x3C9, 0x391, 0x3A9};
  std::vector<unsigned> cps;
  int len = 1 + (int)(rng() % 12);
  for (int i = 0; i < len; ++i) {
    int kind = (int)(rng() % 6);
    if (kind <= 1) {
      cps.push_back(0x20 + rng() % 0x5F);
    } else if (kind == 2) {
      const brunicode_decomp_s& row = g_brunicode_decompchars[rng() % g_brunicode_decompchars_len];
      std::string s = utf8({row.cp});
      // A rejected character adds nothing, so a name can be shorter than len, or even empty.
      if (icu(nfc, s) == s && recomposes_by_rule(row.cp)) cps.push_back(row.cp);
    } else if (kind == 3) {
      cps.push_back(0x4E00 + rng() % 0x5000);
    } else {
      unsigned base = kind == 4 ? (unsigned)('A' + rng() % 58) : kGreek[rng() % 9];
      if (base > 'Z' && base < 'a') base = 'q';
      cps.push_back(base);
      unsigned m1 = kMarks[rng() % 26];
      cps.push_back(m1);
      unsigned m2 = kMarks[rng() % 26];
      // Strictly rising classes keep the marks in canonical order and unblocked: U+0323 (220) then
      // U+0302 (230) is kept, while a second mark of class 230 is dropped.
      if (u_getCombiningClass(m2) > u_getCombiningClass(m1)) cps.push_back(m2);
    }
  }
  return utf8(cps);
}

TEST(BrUnicodeIcu, ComposedFormAgreesWithNfcOutsideTheKnownDifferences) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  ASSERT_TRUE(U_SUCCESS(err));
  // A fixed seed with plain modulo draws repeats the same names on each run.
  std::mt19937 rng(2024);
  for (int i = 0; i < 20000; ++i) {
    std::string name = random_name(rng, nfc);
    ASSERT_EQ(normalize(name), icu(nfc, name)) << name;
    // Decomposed input comes back the same.
    ASSERT_EQ(normalize(decompose(name)), icu(nfc, name)) << name;
  }
}

}  // namespace
