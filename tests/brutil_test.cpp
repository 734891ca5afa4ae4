/*
 * Tests the utility functions for text rendering, hex dumps, wiping, checksums, time conversion
 * and e-mail checks. Small tables pin the edge cases, while the log's own hex dump and short
 * Python scripts act as independent references for bulk data. Rendering tests fill the output with
 * a marker byte first, so that a write past the result or on failure shows up. The Python
 * comparisons take their seed from the clock and put it in the trace, which lets a failing run be
 * repeated.
 */
#include "brutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "brlog.h"
#include "logcapture.h"
#include "pyoracle.h"
#include "testsupport.h"

namespace {

// Deliberately simple and separate from brutil_parseHexString, whose results it helps to check. An
// odd last digit is ignored.
std::vector<unsigned char> unhex(const std::string& h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((unsigned char)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

const unsigned char* bytes(const char* s) { return (const unsigned char*)s; }

}  // namespace

// ---- Renderings -----------------------------------------------------------

TEST(BrUtilRender, HexString) {
  const unsigned char data[] = {0x0A, 0xBC, 0xFF};
  struct Case {
    unsigned outsize;
    const char* want;
  } cases[] = {{16, "0abcff"}, {7, "0abcff"}, {6, "0abc"}, {5, "0abc"}, {4, "0a"}, {2, ""},
               {1, ""}};
  // Only whole digit pairs are written, and the terminator needs its own byte: a size of 6 leaves
  // room for 5 characters, hence two pairs. Cutting the text short still returns 0.
  for (const Case& c : cases) {
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(brutil_toHexString(data, 3, out, c.outsize), 0);
    EXPECT_STREQ(out, c.want) << c.outsize;
  }
  char out[2] = "#";
  EXPECT_EQ(brutil_toHexString(data, 3, out, 0), 0);
  EXPECT_EQ(out[0], '#');
}

TEST(BrUtilRender, ParseHexString) {
  struct Case {
    const char* text;
    unsigned max;
    int want;
    const char* bytes;  // hex of what must be written
  } cases[] = {
      {"0aFF", 8, 2, "0aff"},     {"0a-ff", 8, 2, "0aff"}, {"0-a", 8, 1, "0a"},
      {"-0A--Bc-", 8, 2, "0abc"}, {"aabbcc", 2, 2, "aabb"}, {"aabbzz", 2, 2, "aabb"},
      {"", 8, 0, ""},             {"--", 8, 0, ""},       {"0g", 8, -1, ""},
      {"abc", 8, -1, ""},         {"ab cd", 8, -1, ""},   {"0x12", 8, -1, ""},
  };
  // Dashes are skipped anywhere, even inside a byte ("0-a"). Parsing stops once max bytes are
  // stored, so the "zz" in "aabbzz" is never reached with max 2, but an odd digit count or a
  // foreign character gives -1.
  for (const Case& c : cases) {
    unsigned char out[8];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(brutil_parseHexString(c.text, out, c.max), c.want) << c.text;
    const std::vector<unsigned char> want = unhex(c.bytes);
    EXPECT_EQ(std::vector<unsigned char>(out, out + want.size()), want) << c.text;
    // For failures want is empty, so this checks out[0]. "abc" starts with a good byte, yet
    // nothing may be stored, which rules out writing bytes before the whole text has proved valid.
    EXPECT_EQ(out[want.size()], 0xEE) << c.text << ": wrote too much or wrote on failure";
  }
}

TEST(BrUtilRender, PrintableString) {
  struct Case {
    const char* data;
    unsigned flags;
    int outsize;
    const char* want;
  } cases[] = {
      {"a%b\x01\x7F~", 0, 16, "a.b..~"},
      {"<&>", 0, 16, "<&>"},
      {"<&>", 1, 32, "&lt;&amp;&gt;"},
      {"<&>", 1, 9, "&lt;"},
      {"<&>", 1, 10, "&lt;&amp;"},
      {"x<", 1, 4, "x"},
      {"ab", 0, 2, "a"},
      {"ab", 0, 1, ""},
      {"", 0, 4, ""},
  };
  // Entities are written whole or not at all, and output ends at the first piece that does not
  // fit. With size 9, "&lt;" fits, "&amp;" would need 10 with the terminator, and "&gt;" is not
  // tried although it would fit.
  for (const Case& c : cases) {
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(brutil_toPrintableString(bytes(c.data), strlen(c.data), out, c.outsize, c.flags),
              0);
    EXPECT_STREQ(out, c.want) << c.data << " outsize " << c.outsize;
  }
  char out[2] = "#";
  EXPECT_EQ(brutil_toPrintableString(bytes("ab"), 2, out, 0, 0), BRERR_NONE);
  EXPECT_EQ(out[0], '#');
}

TEST(BrUtilRender, Pescape) {
  const unsigned char spec[] = {0x41, 0x0A, 0x00, 0xFF};
  struct Case {
    const unsigned char* data;
    unsigned len;
    unsigned outsize;
    unsigned want;
    const char* out;
  } cases[] = {
      {spec, 4, 64, 9, "A\\n\\0\\xff"},
      {spec, 4, 4, 9, "A\\n"},
      {spec, 4, 6, 9, "A\\n\\0"},
      {spec, 4, 1, 9, ""},
      {bytes("\xFF" "A"), 2, 3, 5, "A"},  // a later, shorter piece still fits
      {bytes("\r\\\t~ "), 5, 64, 10, "\\r\\\\\\x09~ "},
      {spec, 0, 64, 0, ""},
  };
  // The return value is the full escaped length without terminator, whatever the room: 1 + 2 + 2 +
  // 4 = 9 for spec. Unlike brutil_toPrintableString, a piece that does not fit is passed over and
  // later ones are still tried.
  for (const Case& c : cases) {
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(brutil_pescape(out, c.outsize, c.data, c.len), c.want) << c.out;
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(brutil_pescape(nullptr, 0, c.data, c.len), c.want);
  }
  char out[2] = "#";
  EXPECT_EQ(brutil_pescape(out, 0, spec, 4), 9u);
  EXPECT_EQ(out[0], '#');
}

namespace {

// Copies the line by its length, so the tests need neither a terminator nor the line to outlive
// the callback.
void collect(void* ctx, const char* line, unsigned len) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(line, len);
}

}  // namespace

TEST(BrUtilHexdump, SpecLine) {
  const unsigned char data[] = {0x41, 0x42, 0x25, 0x0A};
  std::vector<std::string> lines;
  brutil_hexdump(collect, &lines, data, 4, 0x100, 0);
  ASSERT_EQ(lines.size(), 1u);
  // The text column starts at 60: 10 characters of address, 16 * 3 of hex and 2 spaces. Four bytes
  // use 12 of the hex columns and leave 36 blank. The substr(60) below relies on the same layout.
  EXPECT_EQ(lines[0], "00000100: 41 42 25 0a " + std::string(36 + 2, ' ') + "AB..\n");

  lines.clear();
  brutil_hexdump(collect, &lines, "<a&>", 4, 0, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(60), "&lt;a&amp;&gt;\n");

  lines.clear();
  brutil_hexdump(collect, &lines, data, 0, 0, 0);
  brutil_hexdump(collect, &lines, data, -3, 0, 0);
  EXPECT_TRUE(lines.empty());
}

// Without flags the lines must be the log hex dump's, byte for byte.
TEST(BrUtilHexdump, MatchesLogDump) {
  srand(7);
  for (int len : {1, 15, 16, 17, 33, 200}) {
    std::vector<unsigned char> data(len);
    for (auto& b : data) b = (unsigned char)rand();
    std::vector<std::string> lines;
    // The start address lies 16 below the 32-bit limit, so from the second line on both dumps must
    // treat the overflow alike.
    brutil_hexdump(collect, &lines, data.data(), len, 0xFFFFFFF0u, 0);
    LogCapture cap;
    brlog_hexdump("TEST", BRLOG_SEVERITY_ERROR, data.data(), len, 0xFFFFFFF0u);
    const auto logged = cap.lines();
    ASSERT_EQ(lines.size(), logged.size()) << len;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], logged[i].text) << len;
  }
}

// ---- Secrets --------------------------------------------------------------

// Exactly the named bytes become zero: a secret's neighbours (a length, the
// next field) are left as they were.
TEST(BrUtilWipe, ZeroesExactlyTheRange) {
  const struct {
    size_t off, len;
  } cases[] = {{0, 16}, {3, 1}, {5, 7}, {15, 1}, {8, 0}};
  for (const auto& c : cases) {
    unsigned char buf[16];
    memset(buf, 0xA5, sizeof buf);
    brutil_wipe(buf + c.off, c.len);
    for (size_t i = 0; i < sizeof buf; i++) {
      const bool inside = i >= c.off && i < c.off + c.len;
      EXPECT_EQ(buf[i], inside ? 0 : 0xA5) << "offset " << c.off << " length " << c.len << " byte " << i;
    }
  }
  // A secret that was never set: nothing to do, nothing touched.
  brutil_wipe(NULL, 32);
  char token[] = "s3cret-token";
  brutil_wipe(token, strlen(token));
  // Compared by size, as a C string comparison would stop at the first zero.
  EXPECT_EQ(std::string(token, sizeof token), std::string(sizeof token, '\0'));
}

// ---- Checksums ------------------------------------------------------------

TEST(BrUtilChecksum, InternetChecksumTable) {
  struct Case {
    const char* hex;
    int len;
    unsigned short want;
  } cases[] = {
      {"0001", 2, 0xFFFE},
      {"0001f203f4f5f6f7", 8, 0x220D},  // RFC 1071's worked example
      {"01", 1, 0xFEFF},
      {"", 0, 0xFFFF},
      {"ffff", -1, 0xFFFF},
      {"ffff", 2, 0x0000},
  };
  // An odd last byte counts as the high half of a word: 01 becomes 0x0100, and its complement is
  // 0xFEFF. A negative length sums nothing, like an empty buffer.
  for (const Case& c : cases) {
    const std::vector<unsigned char> data = unhex(c.hex);
    EXPECT_EQ(bripcsum(data.data(), c.len), c.want) << c.hex;
  }
}

// A Python rendering of RFC 1071 and RFC 793 checks random IP payloads and
// TCP segments of odd and even lengths, large ones included.
TEST(BrUtilChecksum, AgreeWithPython) {
  const unsigned seed = (unsigned)time(nullptr);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The 300001 bytes of 0xFF add up to more than 32 bits can hold, so a plain 32-bit sum without
  // folding would lose carries. The TCP rows zero bytes 16 and 17 of the segment, the checksum
  // field, before summing.
  const auto rows = python_rows(
      "import random, struct\n"
      "r = random.Random(" + std::to_string(seed) + ")\n"
      "def csum(b):\n"
      "    if len(b) % 2: b += b'\\0'\n"
      "    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))\n"
      "    while s >> 16: s = (s & 0xFFFF) + (s >> 16)\n"
      "    return ~s & 0xFFFF\n"
      "for n in [1, 2, 3, 255, 4096, 200001] + [r.randint(1, 3000) for _ in range(30)]:\n"
      "    b = bytes(r.getrandbits(8) for _ in range(n))\n"
      "    if r.random() < 0.3: b = b'\\xff' * n\n"
      "    print('IP', b.hex(), '%04x' % csum(b))\n"
      "b = b'\\xff' * 300001\n"
      "print('IP', b.hex(), '%04x' % csum(b))\n"
      "for n in [20, 21, 1480, 65515] + [r.randint(20, 1500) for _ in range(30)]:\n"
      "    ip = bytearray(r.getrandbits(8) for _ in range(20))\n"
      "    ip[9] = 6\n"
      "    seg = bytearray(r.getrandbits(8) for _ in range(n))\n"
      "    seg[16:18] = b'\\0\\0'\n"
      "    pseudo = bytes(ip[12:20]) + struct.pack('!BBH', 0, ip[9], n)\n"
      "    print('TCP', (bytes(ip) + bytes(seg)).hex(), '%04x' % csum(pseudo + bytes(seg)))\n");
  // The script prints 37 IP and 34 TCP rows, 71 in all; fewer than 70 means it did not run to its
  // end.
  ASSERT_GE(rows.size(), 70u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    std::vector<unsigned char> data = unhex(row[1]);
    const unsigned want = (unsigned)strtoul(row[2].c_str(), nullptr, 16);
    if (row[0] == "IP") {
      EXPECT_EQ(bripcsum(data.data(), (int)data.size()), want) << data.size() << " bytes";
      continue;
    }
    // Aligned storage with a spare byte that the call must clear.
    std::vector<uint16_t> storage(data.size() / 2 + 2);
    unsigned char* packet = (unsigned char*)storage.data();
    memcpy(packet, data.data(), data.size());
    packet[data.size()] = 0xFF;
    // The length excludes the 20-byte IP header. The header's other bytes are random, its length
    // fields included, so the result must depend only on this argument, the addresses and the
    // protocol.
    const unsigned short sum = brtcpcsum(packet, (unsigned)data.size() - 20);
    unsigned char wire[2];
    memcpy(wire, &sum, 2);  // stored as returned, no byte swap
    // Unlike bripcsum, whose value is compared as a number, this sum is already in network byte
    // order, so its bytes in memory are compared.
    EXPECT_EQ(wire[0] << 8 | wire[1], want) << data.size() - 20 << " segment bytes";
    EXPECT_EQ(packet[data.size()], 0);
  }
}

namespace {

}  // namespace

TEST(BrUtilChecksumDeathTest, TcpChecksumNeedsAlignment) {
  alignas(4) unsigned char packet[64] = {0};
  // The death test matches the child's stderr, so the log has to be sent there inside the
  // statement. With alignas(4), packet + 1 is certain to be an odd address.
  EXPECT_DEATH(
      {
        log_to_stderr();
        brtcpcsum(packet + 1, 20);
      },
      "brtcpcsum:[0-9]+ +\\.ABORTING");
}

// ---- Time -----------------------------------------------------------------

namespace {

// Takes calendar years and months counted from 1, and returns milliseconds. The month is passed on
// unchecked so that tests can try values outside the year.
brtime_t gm(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return brmktimegm(&t);
}

}  // namespace

TEST(BrUtilTime, EdgeCases) {
  EXPECT_EQ(gm(1970, 1, 1), 0);
  EXPECT_EQ(gm(2012, 3, 1) - gm(2012, 2, 29), 86400000);
  EXPECT_EQ(gm(2012, 2, 29), 1330473600000LL);
  EXPECT_EQ(gm(2038, 1, 19, 3, 14, 8), 2147483648000LL);
  EXPECT_EQ(gm(1969, 12, 31, 23, 59, 59), -1000);
  // Month numbers outside 0..11 carry into the year.
  EXPECT_EQ(gm(1999, 13, 1), gm(2000, 1, 1));
  EXPECT_EQ(gm(2000, 0, 1), gm(1999, 12, 1));
  // Month -23 becomes tm_mon -24, exactly two years back.
  EXPECT_EQ(gm(2000, -23, 1), gm(1998, 1, 1));
}

// Every year from 1900 to 2200 at its turns and around its end of February,
// with a random moment each, against Python's calendar.timegm.
TEST(BrUtilTime, AgreesWithPythonTimegm) {
  const unsigned seed = (unsigned)time(nullptr);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto rows = python_rows(
      "import calendar, random\n"
      "r = random.Random(" + std::to_string(seed) + ")\n"
      "for y in range(1900, 2201):\n"
      "    days = [(1, 1), (2, 28), (3, 1), (12, 31)]\n"
      "    if calendar.isleap(y): days.append((2, 29))\n"
      "    m = r.randint(1, 12)\n"
      "    days.append((m, r.randint(1, calendar.monthrange(y, m)[1])))\n"
      "    for mo, d in days:\n"
      "        t = (y, mo, d, r.randint(0, 23), r.randint(0, 59), r.randint(0, 59))\n"
      "        print(*t, calendar.timegm(t))\n");
  // Each of the 301 years gives five rows, and leap years add a sixth, so the count must exceed
  // 1505.
  ASSERT_GT(rows.size(), 301u * 5);
  std::set<int> leapyears;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 7u);
    int v[6];
    for (int i = 0; i < 6; ++i) v[i] = atoi(row[i].c_str());
    if (v[1] == 2 && v[2] == 29) leapyears.insert(v[0]);
    EXPECT_EQ(gm(v[0], v[1], v[2], v[3], v[4], v[5]), strtoll(row[6].c_str(), nullptr, 10) * 1000)
        << v[0] << "-" << v[1] << "-" << v[2] << " " << v[3] << ":" << v[4] << ":" << v[5];
  }
  // The random day may fall on a 29 February too: count years, not rows.
  EXPECT_EQ(leapyears.size(), 73u);  // 1900 and 2100 are not leap years, 2000 is
}

// ---- Other ----------------------------------------------------------------

TEST(BrUtilEmail, Validate) {
  struct Case {
    const char* s;
    brerror_t want;
  } cases[] = {
      {"a@b", 0},         {"@b", BRERR_INVAL},  {"a@", BRERR_INVAL}, {"ab", BRERR_INVAL},
      {"", BRERR_INVAL},  {"a@@", 0},           {"@", BRERR_INVAL},  {"a@b@", 0},
  };
  // The table asks only that the first '@' has something before and after it, which may be another
  // '@', as in "a@@".
  for (const Case& c : cases) EXPECT_EQ(bremail_validate(c.s), c.want) << c.s;
  EXPECT_EQ(bremail_validate(nullptr), BRERR_INVAL);
  EXPECT_EQ(bremail_init(), 0);
  EXPECT_EQ(bremail_shutdown(), 0);
}
