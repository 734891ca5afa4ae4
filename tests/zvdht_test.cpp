/*
 * Tests the text names that start with a kind, such as "NODE:abc" or "FILE:[s][p]name", in both
 * directions, and the hash keys made from SHA-1. Serialisers, parser and hash share one calling
 * pattern: a null buffer returns the size needed, and a buffer below that size is refused with
 * BRERR_NOSPACE and left unwritten. The tests use this by first asking for the size, then filling
 * buffers with a marker byte and looking for it after the call. Digests are compared with those of
 * the openssl command.
 */
#include "zvdht.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "brlog.h"
#include "cmdoracle.h"
#include "logcapture.h"
#include "testsupport.h"

namespace {

// Common signature of the serialisers that take one text field, so that a table can hold them.
typedef brerror_t (*serialize1_t)(char*, unsigned, const char*);

// Parses text into a buffer of exactly the size the parser asks for, with
// guard bytes behind it that must stay untouched.
struct ParsedBuf {
  brerror_t rc;
  // Stays empty when the sizing call fails, so the accessors below may be used only after rc is 0.
  // File names and paths run on behind the fixed fields, hence the access by offset into the raw
  // bytes.
  std::vector<char> mem;
  const ZVDHT_cname_t* rec() const { return (const ZVDHT_cname_t*)mem.data(); }
  const char* file_name() const { return mem.data() + offsetof(ZVDHT_cname_t, u.file.name); }
  const char* path() const { return mem.data() + offsetof(ZVDHT_cname_t, u.path.path); }
};

ParsedBuf parse(const std::string& text) {
  ParsedBuf b;
  // A negative result is the error itself, otherwise it is the record size to allocate.
  brerror_t need = ZVDHT__parseCName(nullptr, 0, text.data(), (int)text.size());
  if (need < 0) {
    b.rc = need;
    return b;
  }
  b.mem.assign(need + 16, '\x5a');
  b.rc = ZVDHT__parseCName((ZVDHT_cname_t*)b.mem.data(), need, text.data(), (int)text.size());
  for (int i = need; i < need + 16; i++) EXPECT_EQ(b.mem[i], '\x5a') << "written past " << need;
  return b;
}

class ZvDht : public ::testing::Test {
 protected:
  // ParseLogsEachKind raises the verbosity for the whole process; setting it here keeps that from
  // reaching later tests.
  void TearDown() override { brlog_setverbosity(8); }
};

}  // namespace

TEST_F(ZvDht, KindsByExactPrefix) {
  // A length of -1 means terminated text. With length 4, "NODE:abc" loses its colon and has no
  // kind, while "FILE:abc" with 5 keeps it. "MAP:" needs at least one character after the colon,
  // unlike "NODE:" or "FILE:".
  struct {
    const char* text;
    int len;
    int kind;
  } cases[] = {
      {"MAP:", -1, 0},          {"MAP:x", -1, 11},     {"NODEx123", -1, 0},
      {"NODE:", -1, 5},         {"node:abc", -1, 0},   {"NODE:abc", 4, 0},
      {"FILE:", -1, 1},         {"FILE:abc", 5, 1},    {"PATH:[s]p", -1, 3},
      {"SPACE:x", -1, 4},       {"SPACE", -1, 0},      {"USER:k", -1, 6},
      {"NGROUP:g", -1, 7},      {"NDISK:d", -1, 8},    {"CHUNK:c", -1, 9},
      {"RULE:r", -1, 10},       {"", -1, 0},           {"XNODE:abc", -1, 0},
      {" NODE:abc", -1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZVDHT__getCNameType(c.text, c.len), c.kind) << c.text << " " << c.len;
  EXPECT_EQ(ZVDHT__getCNameType(nullptr, -1), 0);
}

TEST_F(ZvDht, SingleFieldSerialisers) {
  // required is written out because it is not always the text plus its NUL: "RULE:r1" asks for
  // exactly 7 + 1 = 8, but "NODE:abc" takes 9 bytes and asks for 12.
  struct {
    serialize1_t fn;
    const char* arg;
    const char* text;
    int required;
  } cases[] = {
      {ZVDHT__serializeMapCName, "m1", "MAP:m1", 8},
      {ZVDHT__serializeRuleCName, "r1", "RULE:r1", 8},
      {ZVDHT__serializeNodeDiskCName, "d1", "NDISK:d1", 9},
      {ZVDHT__serializeNodeGroupCName, "g1", "NGROUP:g1", 11},
      {ZVDHT__serializeNodeCName, "abc", "NODE:abc", 12},
      {ZVDHT__serializeSpaceCName, "home", "SPACE:home", 13},
      {ZVDHT__serializeUserCName, "key", "USER:key", 9},
      {ZVDHT__serializeUserCName, "", "USER:", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.fn(nullptr, 0, c.arg), c.required);
    char buf[64];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(c.fn(buf, c.required - 1, c.arg), BRERR_NOSPACE);
    EXPECT_EQ(buf[0], '#');
    // On success the result is the length without the NUL, whereas the sizing call returns the
    // required buffer size.
    EXPECT_EQ(c.fn(buf, c.required, c.arg), (int)strlen(c.text));
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(c.fn(buf, sizeof(buf), nullptr), BRERR_INVAL);
  }
}

TEST_F(ZvDht, FileAndPathSerialisers) {
  // A null hash leaves its brackets out, an empty one writes "[]". Here the required size is
  // exactly the text and its NUL.
  struct {
    const char* space;
    const char* parent;
    const char* name;
    const char* text;
  } cases[] = {
      {nullptr, nullptr, "photo.jpg", "FILE:photo.jpg"},
      {"s1", nullptr, "photo.jpg", "FILE:[s1]photo.jpg"},
      {"s1", "p1", "photo.jpg", "FILE:[s1][p1]photo.jpg"},
      // A lone parent hash takes the space hash's place.
      {nullptr, "p1", "photo.jpg", "FILE:[p1]photo.jpg"},
      {"", "", "", "FILE:[][]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int required = (int)strlen(c.text) + 1;
    EXPECT_EQ(ZVDHT__serializeFileCName(nullptr, 0, c.space, c.parent, c.name), required);
    char buf[64];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(ZVDHT__serializeFileCName(buf, required - 1, c.space, c.parent, c.name), BRERR_NOSPACE);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(ZVDHT__serializeFileCName(buf, required, c.space, c.parent, c.name), required - 1);
    EXPECT_STREQ(buf, c.text);
  }
  char buf[32];
  EXPECT_EQ(ZVDHT__serializePathCName(nullptr, 0, "s1", "/a/b"), 14);
  EXPECT_EQ(ZVDHT__serializePathCName(buf, 13, "s1", "/a/b"), BRERR_NOSPACE);
  EXPECT_EQ(ZVDHT__serializePathCName(buf, 14, "s1", "/a/b"), 13);
  EXPECT_STREQ(buf, "PATH:[s1]/a/b");
}

TEST_F(ZvDht, ParsesFileCNames) {
  ParsedBuf b = parse("FILE:[s1][p1]photo.jpg");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.rec()->kind, 1);
  EXPECT_EQ(b.rec()->reserved, 0);
  // 129 bytes of fixed part, with the name's NUL counted in, plus 9 for "photo.jpg". The hash
  // fields have fixed sizes, so leaving out the parent hash below does not change the sum.
  EXPECT_EQ(b.rec()->used, 138);
  EXPECT_EQ(b.mem.size(), 138u + 16);
  EXPECT_STREQ(b.rec()->u.file.spacehash, "s1");
  EXPECT_STREQ(b.rec()->u.file.parenthash, "p1");
  EXPECT_STREQ(b.file_name(), "photo.jpg");

  b = parse("FILE:[s1]photo.jpg");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.rec()->used, 138);
  EXPECT_STREQ(b.rec()->u.file.spacehash, "s1");
  EXPECT_STREQ(b.rec()->u.file.parenthash, "");
  EXPECT_STREQ(b.file_name(), "photo.jpg");

  b = parse("FILE:[s1][p1]");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.rec()->used, 129);
  EXPECT_STREQ(b.file_name(), "");

  // The parser insists on a closed space hash, so "FILE:photo.jpg", which the serialiser writes
  // for two null hashes, cannot be parsed back.
  const char* bad[] = {"FILE:photo.jpg", "FILE:", "FILE:[s1", "FILE:[s1][p1", "FILE:[s1][p1photo"};
  for (const char* t : bad) EXPECT_EQ(parse(t).rc, BRERR_INVAL) << t;
}

TEST_F(ZvDht, ParsesPathAndSingleFieldCNames) {
  ParsedBuf b = parse("PATH:[s1]/a/b c");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.rec()->kind, 3);
  EXPECT_EQ(b.rec()->used, 57 + 6);
  EXPECT_STREQ(b.rec()->u.path.spacehash, "s1");
  EXPECT_STREQ(b.path(), "/a/b c");
  EXPECT_EQ(parse("PATH:s1]/a").rc, BRERR_INVAL);
  EXPECT_EQ(parse("PATH:[s1").rc, BRERR_INVAL);

  // Unlike FILE and PATH, these kinds have records of one fixed size: an 8-byte header and a field
  // of 48 or 256 bytes, giving 56 or 264. used counts the header and the text but not the NUL, so
  // "n-42" gives 12.
  struct {
    const char* text;
    int kind;
    const char* field;
    int record;
  } cases[] = {
      {"NODE:n-42", 5, "n-42", 56},     {"NGROUP:g7", 7, "g7", 56},
      {"NDISK:disk0", 8, "disk0", 56},  {"RULE:r", 10, "r", 56},
      {"SPACE:Home", 4, "Home", 264},   {"USER:k3y", 6, "k3y", 264},
      {"MAP:m", 11, "m", 264},          {"NODE:", 5, "", 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ZVDHT__parseCName(nullptr, 0, c.text, -1), c.record);
    b = parse(c.text);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.rec()->kind, c.kind);
    EXPECT_EQ(b.rec()->used, 8 + strlen(c.field));
    EXPECT_STREQ(b.rec()->u.id, c.field);
  }
  // CHUNK has a kind number in ZVDHT__getCNameType, yet the parser does not take it.
  for (const char* t : {"CHUNK:c1", "OTHER:x", "MAP:"}) EXPECT_EQ(parse(t).rc, BRERR_INVAL) << t;
}

TEST_F(ZvDht, ParseRefusesShortRecordsWithoutWriting) {
  std::vector<char> mem(300, '#');
  ZVDHT_cname_t* out = (ZVDHT_cname_t*)mem.data();
  // Each size is one byte short: 55 of 56, 263 of 264, 129 + 7 for an 8-letter name, 57 + 1 for a
  // 2-letter path.
  EXPECT_EQ(ZVDHT__parseCName(out, 55, "NODE:abc", -1), BRERR_NOSPACE);
  EXPECT_EQ(ZVDHT__parseCName(out, 263, "SPACE:abc", -1), BRERR_NOSPACE);
  EXPECT_EQ(ZVDHT__parseCName(out, 129 + 7, "FILE:[s][p]photo.jp", -1), BRERR_NOSPACE);
  EXPECT_EQ(ZVDHT__parseCName(out, 57 + 1, "PATH:[s]/a", -1), BRERR_NOSPACE);
  for (char c : mem) ASSERT_EQ(c, '#');
  EXPECT_EQ(ZVDHT__parseCName(out, 56, "NODE:abc", -1), 0);
  EXPECT_EQ(mem[56], '#');
}

// Fields have fixed sizes; a longer text is refused instead of overrunning
// its field into the next one or past the record.
TEST_F(ZvDht, ParseRefusesFieldsLongerThanTheirSize) {
  // Pairs around each limit: 47, 71 and 255 characters fit fields of 48, 72 and 256 bytes with
  // their NUL, and one more does not.
  const std::string id47(47, 'i'), id48(48, 'i'), name255(255, 'n'), name256(256, 'n');
  const std::string h47(47, 's'), h48(48, 's'), p71(71, 'p'), p72(72, 'p');
  struct {
    std::string text;
    brerror_t rc;
  } cases[] = {
      {"NODE:" + id47, 0},
      {"NODE:" + id48, -6},
      {"NGROUP:" + id48, -6},
      {"NDISK:" + id48, -6},
      {"RULE:" + id48, -6},
      {"SPACE:" + name255, 0},
      {"SPACE:" + name256, -6},
      {"USER:" + name256, -6},
      {"MAP:" + name256, -6},
      {"FILE:[" + h47 + "][" + p71 + "]x", 0},
      {"FILE:[" + h48 + "]x", -6},
      {"FILE:[s][" + p72 + "]x", -6},
      {"PATH:[" + h47 + "]/x", 0},
      {"PATH:[" + h48 + "]/x", -6},
      // The used size is 16 bits wide.
      {"FILE:[s]" + std::string(65535 - 129, 'n'), 0},
      {"FILE:[s]" + std::string(65536 - 129, 'n'), -6},
      {"PATH:[s]" + std::string(65536 - 57, 'n'), -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12) + "... length " + std::to_string(c.text.size()));
    ParsedBuf b = parse(c.text);
    EXPECT_EQ(b.rc, c.rc);
    // parse() stops at the sizing call for these, so the writing call is made here too. 70000
    // bytes exceed each record size in the table, which means the refusal comes from the limits
    // and not from a short buffer. At the 16-bit limit, 129 + 65406 = 65535 passes and 65536 does
    // not.
    if (c.rc < 0) {
      std::vector<char> mem(70000, '#');
      EXPECT_EQ(ZVDHT__parseCName((ZVDHT_cname_t*)mem.data(), (unsigned)mem.size(),
                                  c.text.data(), (int)c.text.size()),
                c.rc);
      EXPECT_EQ(mem[0], '#');
    }
  }
}

TEST_F(ZvDht, SerialiseThenParseGivesTheFieldsBack) {
  char buf[128];
  ASSERT_GT(ZVDHT__serializeFileCName(buf, sizeof(buf), "sp", "pa", "name.txt"), 0);
  ParsedBuf b = parse(buf);
  ASSERT_EQ(b.rc, 0);
  EXPECT_STREQ(b.rec()->u.file.spacehash, "sp");
  EXPECT_STREQ(b.rec()->u.file.parenthash, "pa");
  EXPECT_STREQ(b.file_name(), "name.txt");
  ASSERT_GT(ZVDHT__serializeNodeGroupCName(buf, sizeof(buf), "grp"), 0);
  b = parse(buf);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.rec()->kind, ZVDHT_CNAME_NODEGROUP);
  EXPECT_STREQ(b.rec()->u.id, "grp");
}

TEST_F(ZvDht, ParseLogsEachKind) {
  // Most of these lines have severity 20 and need this verbosity to be seen.
  brlog_setverbosity(20);
  struct {
    const char* text;
    unsigned severity;
    const char* line;
  } cases[] = {
      {"FILE:[s][p]n", 20, "PARSED FILE CNAME 'FILE:[s][p]n' --> SPACE_HASH 's' PARENT_HASH 'p' NAME 'n'\n"},
      {"PATH:[s]/p", 20, "PARSED PATH CNAME 'PATH:[s]/p' --> SPACE_HASH 's' PATH '/p'\n"},
      {"SPACE:h", 20, "PARSED SPACE CNAME 'SPACE:h' --> SPACE_UNAME 'h'\n"},
      {"USER:k", 20, "PARSED USER CNAME 'USER:k' --> USERKEY 'k'\n"},
      {"NODE:n", 20, "PARSED NODE CNAME 'NODE:n' --> NODEID 'n'\n"},
      {"NGROUP:g", 20, "PARSED NODE CNAME 'NGROUP:g' --> NODEID 'g'\n"},
      {"RULE:r", 20, "PARSED RULE CNAME 'RULE:r' --> RULEID 'r'\n"},
      {"MAP:m", 20, "PARSED MAP CNAME 'MAP:m' --> MAPID 'm'\n"},
      {"NDISK:d", 8, "PARSED NODE DISK CNAME 'NDISK:d' --> DISKID 'd'"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    std::string text = std::string(c.text) + "trailing";  // len bounds the text
    std::vector<char> mem(400);
    // Called directly and not through parse(), which calls the parser twice, because exactly one
    // line is expected.
    ASSERT_EQ(ZVDHT__parseCName((ZVDHT_cname_t*)mem.data(), 400, text.data(), (int)strlen(c.text)), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].domain, "ZVDHT");
    EXPECT_EQ(lines[0].severity, c.severity);
    EXPECT_EQ(lines[0].text, c.line);
  }
}

TEST_F(ZvDht, HashKeyEqualsCommandLineDigest) {
  std::mt19937 rng(31);
  // SHA-1 works on 64-byte blocks: 55 bytes are the most that fit one block with the padding, and
  // 64 fill a block so that the padding needs another.
  for (size_t n : {0, 1, 3, 55, 64, 1000}) {
    std::string data(n, '\0');
    for (char& c : data) c = (char)rng();
    TempFile f(data);
    // The 20 digest bytes give 28 base64 characters. Note the mapping: '+' becomes '_' and '/'
    // becomes '-', the reverse of the usual URL-safe alphabet.
    const std::string want =
        run_command("openssl dgst -sha1 -binary " + f.path() + " | base64 -w0 | tr '+/' '_-'");
    ASSERT_EQ(want.size(), 28u);
    char out[40];
    memset(out, '#', sizeof(out));
    // The last argument 0 keeps the '=' at the end: 28 characters, then zeros up to the given size
    // of 32 and nothing beyond.
    EXPECT_EQ(ZVDHT__generateHash((const unsigned char*)data.data(), (int)n, out, 32, 0), 32);
    EXPECT_EQ(std::string(out, 28), want);
    for (int i = 28; i < 32; i++) EXPECT_EQ(out[i], '\0');
    EXPECT_EQ(out[32], '#');
    // With 1 the '=' is dropped, which leaves 27 characters. The zeros now reach the end of the 40
    // bytes given, but the result is still 32.
    EXPECT_EQ(ZVDHT__generateHash((const unsigned char*)data.data(), (int)n, out, 40, 1), 32);
    EXPECT_EQ(std::string(out), want.substr(0, 27));
    for (int i = 27; i < 40; i++) EXPECT_EQ(out[i], '\0');
  }
}

TEST_F(ZvDht, HashKeySizes) {
  char out[32];
  memset(out, '#', sizeof(out));
  EXPECT_EQ(ZVDHT__generateHash((const unsigned char*)"abc", -1, nullptr, 0, 0), 32);
  // The 28 characters and a NUL would fit into 31 bytes, but the function holds to its fixed 32.
  EXPECT_EQ(ZVDHT__generateHash((const unsigned char*)"abc", -1, out, 31, 0), BRERR_NOSPACE);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(ZVDHT__generateHash((const unsigned char*)"abc", -1, out, 32, 0), 32);
  // SHA-1 of "abc" is a9993e36...d89d; its 62 ("+" in the standard alphabet) is "_".
  EXPECT_STREQ(out, "qZk_NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(ZvDhtDeathTest, GenericSerialiserAborts) {
  ZVDHT_cname_t c = {};
  char buf[64];
  // Logging is sent to stderr inside the block because it runs in the child process whose stderr
  // is matched. The pattern accepts any line number, so edits to the source do not break it.
  EXPECT_DEATH(
      {
        log_to_stderr();
        brerror__discard(ZVDHT__serializeCName(buf, sizeof(buf), &c));  // aborts before it returns
      },
      "ZVDHT__serializeCName:[0-9]+ +\\.ABORTING\\.");
}
