/*
 * Checks the base64 encoder and decoder against coreutils and against small cases worked out by
 * hand. The encode and decode helpers call each function twice, first with a null buffer to learn
 * the size and then with a buffer of that size plus one, so most tests see a terminated result.
 * The tests at the end call the decoder directly with short buffers and bad characters, where the
 * return code and the untouched bytes matter.
 */
#include "zvbase64.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

#include "cmdoracle.h"
#include "logcapture.h"

namespace {

std::string encode(const std::string& in, int flags) {
  const unsigned char* data = (const unsigned char*)in.data();
  // The size asked for includes the padding even with the no-padding flag, so n below can be
  // smaller than need and the string is cut to n.
  int need = zvbase64__encode(data, (int)in.size(), nullptr, 0, flags);
  std::string out(need + 1, '\0');
  int n = zvbase64__encode(data, (int)in.size(), (unsigned char*)&out[0], need + 1, flags);
  EXPECT_GE(n, 0);
  EXPECT_EQ(out[n], '\0');
  out.resize(n < 0 ? 0 : n);
  return out;
}

// Returns the decoded bytes, or "<rc>" when decoding failed.
std::string decode(const std::string& text) {
  int need = zvbase64__decode(text.data(), (int)text.size(), nullptr, 0);
  std::string out(need + 1, '\0');
  int n = zvbase64__decode(text.data(), (int)text.size(), &out[0], need + 1);
  // The angle brackets turn a failure into a text that shows the return code in the failed
  // comparison.
  if (n < 0) return "<" + std::to_string(n) + ">";
  out.resize(n);
  return out;
}

std::string strip_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

// The standard alphabet is RFC 4648's; the URL alphabet is base64url with
// '-' and '_' exchanged.
TEST(ZvBase64, EncodingEqualsCoreutils) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<size_t> lengths;
  // Lengths 0 to 40 cover every remainder of a division by three many times; the random ones reach
  // from 41 to 5040.
  for (size_t n = 0; n <= 40; n++) lengths.push_back(n);
  for (int i = 0; i < 10; i++) lengths.push_back(41 + rng() % 5000);
  lengths.push_back(70000);
  for (size_t n : lengths) {
    std::string data(n, '\0');
    for (char& c : data) c = (char)rng();
    TempFile f(data);
    const std::string std_want = run_command("base64 -w0 " + f.path());
    const std::string url_want = run_command("basenc --base64url -w0 " + f.path() + " | tr -- '-_' '_-'");
    SCOPED_TRACE("length " + std::to_string(n));
    EXPECT_EQ(encode(data, 0), std_want);
    EXPECT_EQ(encode(data, ZVBASE64_FLAG_URL), url_want);
    EXPECT_EQ(encode(data, ZVBASE64_FLAG_NOPAD), strip_padding(std_want));
    EXPECT_EQ(encode(data, ZVBASE64_FLAG_URL | ZVBASE64_FLAG_NOPAD), strip_padding(url_want));
    // The size query ignores the missing padding and still gives the padded length.
    EXPECT_EQ(zvbase64__encode((const unsigned char*)data.data(), (int)n, nullptr, 0,
                               ZVBASE64_FLAG_NOPAD),
              (int)std_want.size());
    EXPECT_EQ(decode(std_want), data);
    // The decoder is not told which alphabet it gets; it has to accept both.
    EXPECT_EQ(decode(url_want), data);
    EXPECT_EQ(decode(strip_padding(url_want)), data);
  }
}

TEST(ZvBase64, DecodingEqualsCoreutils) {
  // Texts made by another encoder, from bytes chosen to hit both ends of the
  // alphabet.
  const std::string data("\xfb\xff\xbf\x00\x10\x83\xfa\xef", 8);
  // The first three bytes split into the six-bit values 62, 63, 62, 63 and the next three into 0,
  // 1, 2, 3, so the text starts with "+/+/ABCD". The explicit length 8 above keeps the zero byte
  // from ending the string.
  TempFile f(data);
  const std::string text = run_command("base64 -w0 " + f.path());
  EXPECT_EQ(decode(text), data);
  const std::string mixed = run_command("basenc --base64url -w0 " + f.path() + " | tr -- '-_' '_-'");
  EXPECT_EQ(decode(mixed), data);
}

TEST(ZvBase64, EncodeEdgeCases) {
  EXPECT_EQ(encode("ab", 0), "YWI=");
  EXPECT_EQ(encode("ab", ZVBASE64_FLAG_NOPAD), "YWI");
  EXPECT_EQ(zvbase64__encode((const unsigned char*)"ab", 2, nullptr, 0, 0), 4);
  EXPECT_EQ(zvbase64__encode((const unsigned char*)"ab", 2, nullptr, 0, ZVBASE64_FLAG_NOPAD), 4);
  EXPECT_EQ(encode("\xfb\xff", 0), "+/8=");
  // 62 is written '_' and 63 '-' here, so the result is "_-8=" where plain base64url would give
  // "-_8=".
  EXPECT_EQ(encode("\xfb\xff", ZVBASE64_FLAG_URL), "_-8=");
  EXPECT_EQ(encode("", 0), "");

  // A short buffer is refused whole; an exact one gets no terminator.
  unsigned char out[8];
  memset(out, '#', sizeof(out));
  // Four bytes need eight characters, so seven are too few, and the first '#' shows that no
  // partial output was written.
  EXPECT_EQ(zvbase64__encode((const unsigned char*)"abcd", 4, out, 7, 0), BRERR_NOSPACE);
  EXPECT_EQ(out[0], '#');
  // Six characters are written and the seventh byte is the terminator, which is not counted in the
  // result.
  EXPECT_EQ(zvbase64__encode((const unsigned char*)"abcd", 4, out, 8, ZVBASE64_FLAG_NOPAD), 6);
  EXPECT_EQ(std::string((char*)out, 7), std::string("YWJjZA\0", 7));
  memset(out, '#', sizeof(out));
  // The four characters fill the buffer exactly, so the '#' after them must survive.
  EXPECT_EQ(zvbase64__encode((const unsigned char*)"abc", 3, out, 4, 0), 4);
  EXPECT_EQ(std::string((char*)out, 5), "YWJj#");
  // The encoder refuses a negative length, whereas the decoder takes -1 as "up to the NUL".
  EXPECT_EQ(zvbase64__encode((const unsigned char*)"abc", -1, out, 8, 0), BRERR_INVAL);
}

TEST(ZvBase64, DecodeEdgeCases) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"+/8=", std::string("\xfb\xff")},
      {"_-8=", std::string("\xfb\xff")},
      {"+/8", std::string("\xfb\xff")},
      {"_-8", std::string("\xfb\xff")},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"Y", std::string("\x60", 1)},             // one character still gives a byte
      {"====", std::string("\0", 1)},            // an all-padding group gives one zero byte
      {"YQ==YWJj", "aabc"},                      // padding inside the text pads its group only
      {"", ""},
  };
  // The lone "Y" has the value 24, binary 011000; as the top six bits of a byte it gives 0x60.
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.want) << "'" << c.text << "'";

  // The size query counts whole groups: 70 characters make 18 groups and so 54 bytes, although the
  // last group of two characters holds only one byte.
  EXPECT_EQ(zvbase64__decode(std::string(70, 'A').c_str(), -1, nullptr, 0), 54);
  EXPECT_EQ(zvbase64__decode("YWJj", -1, nullptr, 0), 3);
}

TEST(ZvBase64, DecodeRefusesBadCharactersAndLogsTheOffset) {
  struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"YW Jj", "Illegal Base 64 character ' ' (0x20) at offset 2\n"},
      {"YWJ\xc3", "Illegal Base 64 character '\xc3' (0xc3) at offset 3\n"},
      {"YWJj.A==", "(0x2e) at offset 4\n"},
      // The logged line stops at the NUL itself, so only its start is seen.
      {std::string("YW\0j", 4), "Illegal Base 64 character '"},
      {"YWJ\x80", "(0x80) at offset 3\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the single line found below belongs to this text.
    LogCapture cap;
    char out[8];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(zvbase64__decode(c.text.data(), (int)c.text.size(), out, sizeof(out)), BRERR_INVAL);
    // In "YWJj.A==" a whole valid group comes before the bad character, yet nothing may be
    // written, so the text must be checked before any output. Bytes such as 0xc3 must be logged as
    // unsigned values, without sign extension.
    EXPECT_EQ(out[0], '#');
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].domain, "BASE64");
    EXPECT_EQ(lines[0].severity, 1u);
    EXPECT_NE(lines[0].text.find(c.logged), std::string::npos) << lines[0].text;
  }
}

TEST(ZvBase64, DecodeIntoShortBuffers) {
  char out[4];
  memset(out, '#', sizeof(out));
  // Three bytes fit exactly, so the call succeeds and leaves the terminator out; callers must go
  // by the returned count.
  EXPECT_EQ(zvbase64__decode("YWJj", 4, out, 3), 3);
  EXPECT_EQ(std::string(out, 4), "abc#");  // no room for the terminator
  memset(out, '#', sizeof(out));
  EXPECT_EQ(zvbase64__decode("YWJj", 4, out, 2), BRERR_NOSPACE);
  EXPECT_EQ(std::string(out, 4), "####");
  EXPECT_EQ(zvbase64__decode("YWJj", 4, out, 4), 3);
  EXPECT_EQ(std::string(out, 4), std::string("abc\0", 4));
  // "YWI" decodes to two bytes and two are enough here, so the room check uses the real count and
  // not the three that a whole group would take.
  EXPECT_EQ(zvbase64__decode("YWI", -1, out, 2), 2);
  EXPECT_EQ(zvbase64__decode("YWI", -1, out, 1), BRERR_NOSPACE);
}
