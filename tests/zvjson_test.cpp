/*
 * Checks the JSON reader by dumping each parsed ZVMap tree back to text and comparing that with an
 * expected dump. The same text can go in by three routes: parseText hands it over whole, to the
 * copying and the in-place parse; parseChunks feeds one ZVJSONParser in pieces; parseStreamText
 * reads it through a fake stream. The one-shot calls return the number of bytes read, while the
 * parser object and the stream call return 0. A parser that stops inside a token returns
 * BRERR_TRYAGAIN and moves the unread bytes to the front, where the caller appends more. Scalars
 * stay text in the tree, so 12 is dumped as "12".
 */
#include "zvjson.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "logcapture.h"
#include "pyoracle.h"
#include "streamfakes.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvstr.h"
#include "zvstream.h"
#include "zvtestvalues.h"
#include "zvtreedump.h"
#include "testpaths.h"

static std::string rootDump(ZVMap* m) { return mapDump(m); }

// Parses a whole text with ZVJSON__parseBuffer; the dump on success.  The
// parse in place must give the same result and tree, read while its buffer
// lives; the copying parse's tree is read after its buffer is gone.
static brerror_t parseText(const std::string& text, std::string* dump) {
  ZVMap* root = NULL;
  brerror_t rc;
  {
    // The buffer lives in a block of its own so that it is freed before the dump. A tree still
    // pointing into it would then be caught, above all under a memory checker.
    std::vector<char> buf(text.begin(), text.end());
    rc = ZVJSON__parseBuffer(&root, buf.data(), (unsigned)buf.size());
  }
  if (rc >= 0) {
    EXPECT_EQ(rc, (brerror_t)text.size());
    *dump = rootDump(root);
    root->dnref();
  } else {
    // Failure must leave the caller's pointer as it was, here NULL.
    EXPECT_EQ(root, nullptr);
  }
  // The tree of the in-place parse borrows from this buffer, so the buffer must stay alive and
  // unchanged until borrowing is released.
  std::vector<char> inplace(text.begin(), text.end());
  ZVMap* borrowing = NULL;
  EXPECT_EQ(ZVJSON__parseInPlace(&borrowing, inplace.data(), (unsigned)inplace.size()), rc) << text;
  if (rc >= 0) {
    // A success must hand over a tree, or the dump below is never compared.
    EXPECT_NE(borrowing, nullptr) << text;
    if (borrowing) {
      EXPECT_EQ(rootDump(borrowing), *dump) << text;
      borrowing->dnref();
    }
  } else {
    EXPECT_EQ(borrowing, nullptr);
  }
  return rc;
}

// Feeds text to one parser in pieces of the given sizes (the last size
// repeats), as a caller reading a socket would: the kept bytes stay at the
// front and the next piece goes after them.  The result of the last call.
static brerror_t parseChunks(const std::string& text, const std::vector<unsigned>& sizes,
                             std::string* dump, int* finished = NULL) {
  ZVJSONParser parser;
  EXPECT_EQ(parser.initParser(NULL), 0);
  // The kept bytes are the tail of what has been fed already, so kept + n never exceeds the text's
  // length and the buffer cannot overflow.
  std::vector<char> buf(text.size() + 1);
  unsigned kept = 0;
  size_t at = 0;
  size_t piece = 0;
  brerror_t rc = 0;
  while (at < text.size()) {
    // With sizes {3, 100} the pieces are 3 bytes, then 100 at a time; {1} feeds single bytes. The
    // last piece is clipped to what remains.
    unsigned n = sizes[piece < sizes.size() ? piece : sizes.size() - 1];
    piece++;
    if (n > text.size() - at) n = (unsigned)(text.size() - at);
    memcpy(buf.data() + kept, text.data() + at, n);
    at += n;
    unsigned len = kept + n;
    rc = parser.parseBuffer(buf.data(), &len);
    // A real error ends the feeding at once and leaves *dump alone. BRERR_TRYAGAIN only means that
    // a token is incomplete.
    if (rc != 0 && rc != BRERR_TRYAGAIN) return rc;
    // On BRERR_TRYAGAIN the parser has put len unread bytes at the front, and the next piece must
    // go right behind them. On 0 everything was consumed and the buffer is filled from its start.
    kept = rc == BRERR_TRYAGAIN ? len : 0;
  }
  if (finished) *finished = parser.isFinished();
  // Text that ends inside a token leaves rc at BRERR_TRYAGAIN, so no dump is made. The dump has to
  // be taken here because the parser, a local, goes out of scope on return.
  if (rc == 0) *dump = rootDump(parser.getRoot());
  return rc;
}

// failAtEnd is the code the fake stream gives once the text has run out, which lets a test put a
// read error at a chosen place.
static brerror_t parseStreamText(const std::string& text, unsigned step, std::string* dump,
                                 brerror_t failAtEnd = 0) {
  TextSource s(text, step, failAtEnd);
  ZVMap* root = NULL;
  brerror_t rc = ZVJSON__parseStream(&root, &s);
  if (rc == 0) {
    *dump = rootDump(root);
    root->dnref();
  } else {
    EXPECT_EQ(root, nullptr);
  }
  return rc;
}

// --- the accepted text ----------------------------------------------------------------------

struct Case {
  const char* name;
  std::string text;
  // The error expected, or 0 for success whatever the number of bytes read.
  brerror_t rc;
  std::string dump;  // expected tree when rc is 0
};

static void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string dump;
    brerror_t rc = parseText(c.text, &dump);
    // parseText returns a byte count on success, so results from 0 up are folded to 0 before the
    // comparison.
    EXPECT_EQ(rc < 0 ? rc : 0, c.rc) << c.name << ": " << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(dump, c.dump) << c.name << ": " << c.text;
    }
  }
}

TEST(ZVJSONText, DocumentShapes) {
  // In the raw literals \x22 stays four characters, because that is how the dump writes a quote
  // inside a value. Note the uneven treatment of incomplete input: an empty root and a colon
  // without a value are refused, but a lone key is dropped, and a root still open at the end of
  // the text counts as success with the members read so far.
  runCases({
      {"mixed members", R"({"a":"b","c":["x",{"d":"e"}],"n":12})", 0,
       R"({"a":"b","c":["x",{"d":"e"}],"n":"12"})"},
      {"bare keys and words", "{a:1,_b2:xyz}", 0, R"({"a":"1","_b2":"xyz"})"},
      {"literals stay text", R"({"t":true,"f":false,"z":null})", 0,
       R"({"t":"true","f":"false","z":"null"})"},
      {"single quotes", R"({'a':'say "hi"',"b":"it's"})", 0,
       R"({"a":"say \x22hi\x22","b":"it's"})"},
      {"empty root refused at the brace", "{}", BRERR_INVAL, ""},
      {"empty map and list as values", R"({"m":{},"l":[]})", 0, R"({"m":{},"l":[]})"},
      {"key without colon, closed at once", R"({"k"})", 0, "{}"},
      {"colon without value refused", R"({"k":})", BRERR_INVAL, ""},
      {"byte after the root", R"({"a":"b"} x)", BRERR_BADSTATE, ""},
      {"blanks after the root", "{\"a\":\"b\"}  \n\r\t", 0, R"({"a":"b"})"},
      {"array at the top refused", R"(["a"])", BRERR_INVAL, ""},
      {"array closed with a brace", R"({"a":["x"}})", BRERR_INVAL, ""},
      {"object closed with a bracket", R"({"a":{"x":"y"]})", BRERR_INVAL, ""},
      {"empty array closed with a brace", R"({"a":[}})", BRERR_INVAL, ""},
      {"empty object closed with a bracket", R"({"a":{]})", BRERR_INVAL, ""},
      {"last value wins and moves to the end", R"({"b":"1","a":"2","b":"3"})", 0,
       R"({"a":"2","b":"3"})"},
      {"byte above 0x7f outside a string", "{\"a\":\xc3\xa9}", BRERR_INVAL, ""},
      {"byte above 0x7f inside a string", "{\"a\":\"\xc3\xa9\"}", 0, R"({"a":"\xc3\xa9"})"},
      {"records of other sizes than the one before",
       R"({"r":[{"a":"1","b":"2","c":"3"},{"a":"1"},{},{"x":"1","y":"2","z":"3","w":"4","a":"5"},{"a":"1","a":"2"}]})",
       0, R"({"r":[{"a":"1","b":"2","c":"3"},{"a":"1"},{},{"x":"1","y":"2","z":"3","w":"4","a":"5"},{"a":"2"}]})"},
      {"nested arrays of words", R"({"a":[[1,2],[],[[x]]]})", 0, R"({"a":[["1","2"],[],[["x"]]]})"},
      {"open root is kept so far", R"({"a":"b","c":)", 0, R"({"a":"b"})"},
      {"blank-only text", "  ", 0, "{}"},
  });
}

// The reader keeps one copy of each short key for the whole document and
// recognises it by its bytes: keys that differ in any one byte, or only in
// length, must each keep their own text in every record.
TEST(ZVJSONText, KeysDifferingInOneByteStayApart) {
  // For length 2 the pairs are kk/qk, kk/kq and kk/kkk: one differing byte at each position, then
  // one byte more.
  for (unsigned len = 1; len <= 26; len++) {
    for (unsigned at = 0; at <= len; at++) {
      const std::string a(len, 'k');
      std::string b = a;
      if (at < len)
        b[at] = 'q';
      else
        b += 'k';  // one byte longer
      std::string text = "{\"r\":[", want = "{\"r\":[";
      // Three records repeat both keys with the values 0 to 5, so a mix-up shows as a wrong key or
      // as a lost member, also when a key is met again.
      for (int rec = 0; rec < 3; rec++) {
        const std::string sep = rec ? "," : "";
        text += sep + "{\"" + a + "\":\"" + std::to_string(2 * rec) + "\",\"" + b + "\":\"" +
                std::to_string(2 * rec + 1) + "\"}";
      }
      text += "]}";
      std::string dump;
      ASSERT_EQ(parseText(text, &dump), (brerror_t)text.size());
      // The values are quoted and nothing needs escaping, so a correct dump is the input itself.
      EXPECT_EQ(dump, text) << "length " << len << ", byte " << at;
    }
  }
}

TEST(ZVJSONText, Numbers) {
  // A number keeps its spelling, so -0 and 0E0 come out unchanged. A word may begin with digits,
  // as 12abc does, but once a minus or a point is involved the token has to be a whole number.
  // Bare keys may hold neither of the two.
  runCases({
      {"negative", R"({"a":-1})", 0, R"({"a":"-1"})"},
      {"fraction", R"({"a":1.5})", 0, R"({"a":"1.5"})"},
      {"exponents", R"({"a":[1e5,-2.5E-3,0.5e+10,-0,0E0]})", 0,
       R"({"a":["1e5","-2.5E-3","0.5e+10","-0","0E0"]})"},
      {"number then brace", R"({"a":-12.75})", 0, R"({"a":"-12.75"})"},
      {"point without digits", R"({"a":1.})", BRERR_INVAL, ""},
      {"lone minus", R"({"a":-})", BRERR_INVAL, ""},
      {"two points", R"({"a":1.2.3})", BRERR_INVAL, ""},
      {"double minus", R"({"a":--1})", BRERR_INVAL, ""},
      {"minus inside", R"({"a":1-2})", BRERR_INVAL, ""},
      {"exponent without digits", R"({"a":1e+})", BRERR_INVAL, ""},
      {"leading point", R"({"a":.5})", BRERR_INVAL, ""},
      {"minus before a word", R"({"a":-x})", BRERR_INVAL, ""},
      {"words with digits stay words", R"({"a":0x1f,"b":12abc})", 0, R"({"a":"0x1f","b":"12abc"})"},
      {"number-like key is refused", "{1.5:x}", BRERR_INVAL, ""},
      {"minus in a bare key is refused", "{a-b:x}", BRERR_INVAL, ""},
  });
}

TEST(ZVJSONText, Escapes) {
  runCases({
      {"short escapes", R"({"a":"q\" b\\ s\/ \b\f\n\r\t."})", 0,
       R"({"a":"q\x22 b\x5c s/ \x08\x0c\x0a\x0d\x09."})"},
      {"unicode escapes", R"({"a":"\u0041\u00e9\u20AC\ud83d\ude00"})", 0,
       R"({"a":"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"})"},
      {"escaped key", R"({"k\"\u0041":"v"})", 0, R"({"k\x22A":"v"})"},
      {"doubled backslash before u", R"({"a":"\\u0041"})", 0, R"({"a":"\x5cu0041"})"},
      {"unknown escape kept", R"({"a":"\x\'\q"})", 0, R"({"a":"\x5cx\x5c'\x5cq"})"},
      {"lone high surrogate kept", R"({"a":"\ud800x"})", 0, R"({"a":"\x5cud800x"})"},
      {"lone low surrogate kept", R"({"a":"\udc00"})", 0, R"({"a":"\x5cudc00"})"},
      {"high then non-low kept", R"({"a":"\ud800\u0041"})", 0, R"({"a":"\x5cud800A"})"},
      {"nul escape kept", R"({"a":"\u0000"})", 0, R"({"a":"\x5cu0000"})"},
      {"short u kept", R"({"a":"\u12"})", 0, R"({"a":"\x5cu12"})"},
      {"escaped quote in single quotes", R"({"a":'x\"y'})", 0, R"({"a":"x\x22y"})"},
      {"escapes in array strings", R"({"a":["\n","\u00e9"]})", 0, R"({"a":["\x0a","\xc3\xa9"]})"},
  });
}

// A raw NUL would cut a key or value short once stored as a C string, so a
// second "role" could replace the first: every string with one, or with any
// other raw control byte, is refused,
// whole or cut at any point, as a key, a value or an element.
TEST(ZVJSONText, RawNulInsideAStringIsRefused) {
  using namespace std::string_literals;
  // The s suffix is needed: it takes the literal's full length, whereas building from a char
  // pointer would stop at the first NUL and lose the case under test.
  const std::string texts[] = {
      "{\"role\":\"user\",\"role\0x\":\"admin\"}"s,
      "{\"role\":\"admin\0user\"}"s,
      "{\"a\":[\"x\",'\0']}"s,
      "{'k\0':1}"s,
      "{\"a\":\"\\\0\"}"s,  // right after a backslash
      "{\"a\":\"x\ty\"}"s,       // any other raw control byte is not JSON either
      "{\"a\":\"x\x01\"}"s,
      "{\"a\":\"\\\x1f\"}"s,
  };
  for (const std::string& text : texts) {
    std::string dump;
    EXPECT_EQ(parseText(text, &dump), BRERR_INVAL) << textDump(text.c_str());
    // Each cut leaves the bad byte in either the first or the second piece, and both must be
    // refused, including a cut between a backslash and the control byte.
    for (unsigned cut = 1; cut < text.size(); cut++)
      EXPECT_EQ(parseChunks(text, {cut, (unsigned)text.size()}, &dump), BRERR_INVAL) << "cut at " << cut;
    EXPECT_EQ(parseStreamText(text, 3, &dump), BRERR_INVAL);
  }
  LogCapture log;
  std::string dump;
  // The offset counts from 0 over the raw text: {"role":" takes bytes 0 to 8, admin 9 to 13, and
  // the NUL is byte 14.
  EXPECT_EQ(parseText("{\"role\":\"admin\0user\"}"s, &dump), BRERR_INVAL);
  EXPECT_TRUE(log.contains("'\\x00' @ 14\n")) << "the byte and its offset";
}

// The project's JSON writers escape '"', '\', line feed, carriage return
// and every other control byte as \u00XX; what they write reads back equal.
TEST(ZVJSONText, WriterRoundTrip) {
  // The text ends with a backslash and the letter n, which must come back as those two characters
  // and not as a line feed.
  const std::string original = "a\"b\\c\nd\re\tf\x01g\xc3\xa9h/i\\n";
  std::string written = "{\"k\":\"";
  // The comparison with 0x20 is made on an unsigned char; where char is signed, bytes such as 0xc3
  // would be negative and be escaped as control bytes.
  for (char c : original) {
    if (c == '"') written += "\\\"";
    else if (c == '\\') written += "\\\\";
    else if (c == '\n') written += "\\n";
    else if (c == '\r') written += "\\r";
    else if ((unsigned char)c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", (unsigned char)c);
      written += esc;
    } else written += c;
  }
  written += "\"}";
  std::string dump;
  ASSERT_EQ(parseText(written, &dump), (brerror_t)written.size());
  EXPECT_EQ(dump, "{\"k\":" + textDump(original.c_str()) + "}");
}

TEST(ZVJSONText, BadCharacterIsLoggedWithStateAndOffset) {
  LogCapture log;
  std::string dump;
  // The number after STATE is the nesting depth and not the state's index: MAPKEY has index 2 in
  // getStateName but is logged here at depth 0.
  EXPECT_EQ(parseText("{}", &dump), BRERR_INVAL);
  EXPECT_TRUE(log.contains("BAD CHARACTER IN STATE 0 - 'MAPKEY': '}' @ 1\n"));
  log.clear();
  // The token starts at byte 5 with the minus, and the x at byte 8 is the first byte that fits
  // neither a number nor a word. In the next case the point is still waiting for a digit when the
  // brace comes at byte 7.
  EXPECT_EQ(parseText(R"({"a":-1.x})", &dump), BRERR_INVAL);
  EXPECT_TRUE(log.contains("BAD CHARACTER IN STATE 1 - 'TOKEN': 'x' @ 8\n"));
  log.clear();
  EXPECT_EQ(parseText(R"({"a":1.})", &dump), BRERR_INVAL);
  EXPECT_TRUE(log.contains("'TOKEN': '}' @ 7\n"));
  // Bytes outside printable ASCII are shown escaped, never raw.
  const struct {
    const char* text;
    const char* shown;
  } raw[] = {{"{\x01}", "'MAPKEY': '\\x01' @ 1\n"},
             {"{\"a\":\xc3\xa9}", "'MAPVAL': '\\xc3' @ 5\n"},
             {"\x1b[2J{}", "'TOP': '\\x1b' @ 0\n"},
             {"{\"a\":\"b\"\x7f}", "'MAPSEP': '\\x7f' @ 8\n"}};
  for (const auto& r : raw) {
    log.clear();
    EXPECT_EQ(parseText(r.text, &dump), BRERR_INVAL) << r.shown;
    EXPECT_TRUE(log.contains(r.shown)) << r.shown;
    // Checks the complete lines, not just the expected part, so a raw byte elsewhere in a message
    // is caught as well.
    for (const LogLine& l : log.lines())
      for (unsigned char c : l.text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte in " << l.text;
  }
}

TEST(ZVJSONParser, StateNames) {
  const char* names[] = {"TOP",      "MAPSTART", "MAPKEY",   "MAPKEYSEP", "MAPVAL",  "MAPSEP",
                         "ARRAYSTART", "ARRAYVAL", "ARRAYSEP", "TOKEN",     "QSTRING", "FINISHED"};
  // The position in the table is the state's number, so reordering the states has to be matched
  // here. Numbers outside 0 to 11 give UNKNOWN.
  for (int i = 0; i < 12; i++) EXPECT_STREQ(ZVJSONParser::getStateName(i), names[i]);
  EXPECT_STREQ(ZVJSONParser::getStateName(12), "UNKNOWN");
  EXPECT_STREQ(ZVJSONParser::getStateName(-1), "UNKNOWN");
}

// --- nesting ------------------------------------------------------------------------

static std::string nested(int arrays, const std::string& inner) {
  // nested(2, "1") gives {"a":[[1]]}.
  return "{\"a\":" + std::string(arrays, '[') + inner + std::string(arrays, ']') + "}";
}

TEST(ZVJSONNesting, ThirtyLevelsFitThirtyOneDoNot) {
  std::string dump;
  // A string, word or number takes a level of its own while it is read: 30 arrays and a string
  // make 31 levels and fit, 31 arrays and a string make 32 and do not.
  EXPECT_GT(parseText(nested(30, "\"s\""), &dump), 0);
  EXPECT_EQ(dump, "{\"a\":" + std::string(30, '[') + "\"s\"" + std::string(30, ']') + "}");

  LogCapture log;
  EXPECT_EQ(parseText(nested(31, "\"s\""), &dump), BRERR_NOMEM);
  // Depth 31 has just become ARRAYSEP; the string's first byte is shown.
  EXPECT_TRUE(log.contains("DEPTH EXCEEDED IN STATE 31 - 'ARRAYSEP': 's' @ 37\n"));

  // Without an inner value 31 arrays still fit. A word, one more array or a map inside them needs
  // the level that is missing.
  EXPECT_GT(parseText(nested(31, ""), &dump), 0);
  EXPECT_EQ(parseText(nested(31, "1"), &dump), BRERR_NOMEM);
  EXPECT_EQ(parseText(nested(32, ""), &dump), BRERR_NOMEM);
  EXPECT_EQ(parseText(nested(31, "{}"), &dump), BRERR_NOMEM);
}

// A refused push at the very end of a buffer has no byte to show.
TEST(ZVJSONNesting, DepthErrorAtBufferEnd) {
  LogCapture log;
  ZVJSONParser parser;
  ASSERT_EQ(parser.initParser(NULL), 0);
  std::string text = "{\"a\":" + std::string(31, '[');
  std::vector<char> buf(text.begin(), text.end());
  unsigned len = (unsigned)buf.size();
  // The buffer ends between tokens, so nothing has to be kept and the result is 0 although 31
  // arrays are open.
  EXPECT_EQ(parser.parseBuffer(buf.data(), &len), 0);
  char more[] = "[";
  len = 1;
  // The offset is relative to the current buffer: its single bracket was consumed before the push
  // failed, so the position is 1, past the end, and a blank stands in for the byte.
  EXPECT_EQ(parser.parseBuffer(more, &len), BRERR_NOMEM);
  EXPECT_TRUE(log.contains("DEPTH EXCEEDED IN STATE 31 - 'ARRAYSEP': ' ' @ 1\n"));
}

// --- resuming across buffers ---------------------------------------------------------------

TEST(ZVJSONResume, SplitInsideAStringResumes) {
  ZVJSONParser parser;
  ASSERT_EQ(parser.initParser(NULL), 0);
  char buf[64] = "{\"a\":\"hello wo";
  unsigned len = (unsigned)strlen(buf);
  EXPECT_EQ(parser.parseBuffer(buf, &len), BRERR_TRYAGAIN);
  ASSERT_EQ(len, 8u);  // the cut string, from its first byte after the quote
  EXPECT_EQ(std::string(buf, len), "hello wo");
  // The rest goes directly behind the 8 kept bytes. The opening quote is not repeated, because the
  // parser remembers that it is inside a string.
  memcpy(buf + len, "rld\"}", 5);
  len += 5;
  EXPECT_EQ(parser.parseBuffer(buf, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(parser.isFinished());
  EXPECT_EQ(rootDump(parser.getRoot()), R"({"a":"hello world"})");
}

TEST(ZVJSONResume, CutAfterBackslashAndInsideWordsResume) {
  struct {
    const char* first;
    // How many bytes of the cut token must be kept: x and the backslash make 2, -12. makes 4, key
    // 3 and tr 2. The backslash has to be among them, since its escape cannot be decoded yet.
    unsigned kept;
  } cuts[] = {{"{\"a\":\"x\\", 2}, {"{\"a\":-12.", 4}, {"{key", 3}, {"{\"a\":tr", 2}};
  for (auto& c : cuts) {
    ZVJSONParser parser;
    ASSERT_EQ(parser.initParser(NULL), 0);
    char buf[64];
    strcpy(buf, c.first);
    unsigned len = (unsigned)strlen(buf);
    EXPECT_EQ(parser.parseBuffer(buf, &len), BRERR_TRYAGAIN) << c.first;
    EXPECT_EQ(len, c.kept) << c.first;
  }
}

// Every split point of a document with escapes, numbers and nesting gives
// the same tree as the whole buffer.
TEST(ZVJSONResume, EverySplitPointGivesTheSameTree) {
  // The document has a surrogate pair, an escaped quote and a bare key, so some of the cuts fall
  // inside an escape or between the two halves of a pair.
  const std::string text =
      "{ \"k\\u00e9y\" : [ -1.5e3, \"a\\\"b\\\\c\\ud83d\\ude00\", {x: 'y', \"z\": [ ] } ],"
      " n: 12 , 's': true}";
  std::string whole;
  ASSERT_GT(parseText(text, &whole), 0);
  for (unsigned cut = 1; cut < text.size(); cut++) {
    std::string dump;
    EXPECT_EQ(parseChunks(text, {cut, (unsigned)text.size()}, &dump), 0) << cut;
    EXPECT_EQ(dump, whole) << "cut at " << cut;
  }
  std::string dump;
  // Single bytes make the parser resume several times within one token, which a single cut cannot
  // do.
  EXPECT_EQ(parseChunks(text, {1}, &dump), 0);
  EXPECT_EQ(dump, whole);
}

TEST(ZVJSONResume, ErrorMovesTheUnconsumedBytesToTheFront) {
  ZVJSONParser parser;
  ASSERT_EQ(parser.initParser(NULL), 0);
  char buf[] = "{\"a\":\"b\"} xyz";
  unsigned len = (unsigned)strlen(buf);
  EXPECT_EQ(parser.parseBuffer(buf, &len), BRERR_BADSTATE);
  // The root and the blank after it are consumed, and what is left begins with the byte that was
  // refused.
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(std::string(buf, len), "xyz");
}

// --- streams ------------------------------------------------------------------------------

TEST(ZVJSONStream, WholeDocumentsInAnyReadSize) {
  const std::string text = "{\"a\":[\"x\",{\"d\":\"e\"}],\"n\":-12.5,\"s\":\"\\u00e9\\n\"}\n";
  for (unsigned step : {1u, 2u, 3u, 7u, 4096u}) {
    std::string dump;
    EXPECT_EQ(parseStreamText(text, step, &dump), 0) << step;
    EXPECT_EQ(dump, R"({"a":["x",{"d":"e"}],"n":"-12.5","s":"\xc3\xa9\x0a"})") << step;
  }
}

// A root still open when the text ends satisfies the buffer parse, but a stream has no more to
// come, so its end there must be BRERR_EOF. An error in the text itself is reported in preference
// to the end.
TEST(ZVJSONStream, AnUnfinishedDocumentIsNoSuccess) {
  struct {
    const char* text;
    brerror_t rc;
  } cases[] = {
      {"", BRERR_EOF},
      {"  \n", BRERR_EOF},
      {"{\"a\":\"b\"", BRERR_EOF},
      {"{\"a\":\"b\",\"c\":{\"d\":1}", BRERR_EOF},
      {"{\"a\":\"cut str", BRERR_EOF},
      {"{\"a\":12", BRERR_EOF},
      {"{\"a\":\"b\"}", 0},
      {"{\"a\":\"b\"} x", BRERR_BADSTATE},
      {"{\"a\":]}", BRERR_INVAL},
      // Arrays still open hold elements that must be let go.
      {"{\"a\":[[\"x\",{\"b\":[\"c\"]}],\"y\",", BRERR_EOF},
      {"{\"a\":[[\"x\",{\"b\":[\"c\"]}],\"y\",}", BRERR_INVAL},
  };
  for (auto& c : cases) {
    std::string dump;
    EXPECT_EQ(parseStreamText(c.text, 3, &dump), c.rc) << c.text;
  }
}

TEST(ZVJSONStream, ReadErrorIsPassedOn) {
  std::string dump;
  // The stream's own code comes back even when the root is already closed, as in the second call,
  // because reading goes on after the last brace. A BRERR_TRYAGAIN from the stream must reach the
  // caller too and not be taken for the parser's request for more bytes.
  EXPECT_EQ(parseStreamText("{\"a\":\"b\"", 4, &dump, BRERR_IO), BRERR_IO);
  EXPECT_EQ(parseStreamText("{\"a\":\"b\"}", 4, &dump, BRERR_TIMEDOUT), BRERR_TIMEDOUT);
  EXPECT_EQ(parseStreamText("{\"a\":\"cut", 4, &dump, BRERR_TRYAGAIN), BRERR_TRYAGAIN);
}

TEST(ZVJSONStream, AStringLongerThanTheBufferIsRefused) {
  LogCapture log;
  std::string dump;
  // A string must lie in the buffer in one piece before it can be stored. 5000 bytes cannot fit in
  // the 4096 that the log names, so waiting for more input would never help.
  const std::string text = "{\"a\":\"" + std::string(5000, 'x') + "\"}";
  EXPECT_EQ(parseStreamText(text, 4096, &dump), BRERR_NOSPACE);
  EXPECT_TRUE(log.contains("NOT ENOUGH BUFFER ROOM TO PARSE: 4096\n"));
  // One that fits, cut across two reads, is whole.
  const std::string fits = "{\"a\":\"" + std::string(4000, 'y') + "\"}";
  EXPECT_EQ(parseStreamText(fits, 4096, &dump), 0);
  EXPECT_EQ(dump, "{\"a\":\"" + std::string(4000, 'y') + "\"}");
}

// A real file stream, whose reads stop at the descriptor's end of file.
TEST(ZVJSONStream, ReadsAFileStream) {
  char path[] = "/tmp/zvjson_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "{\"files\":[";
  for (int i = 0; i < 2000; i++)
    text += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"n\":\"f\\u00e9 " +
            std::to_string(i) + "\"}";
  text += "]}";
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  ::close(fd);
  IZVStream* in = NULL;
  ASSERT_EQ(ZVStream__newRaw(&in, path, ZVSTREAM_READ), 0);
  ZVMap* root = NULL;
  EXPECT_EQ(ZVJSON__parseStream(&root, in), 0);
  // The stream is released before the tree is read, so the tree must not depend on it.
  in->dnref();
  unlink(path);
  ASSERT_NE(root, nullptr);
  // getAtKey takes the wanted type and hands out a reference, which is dropped once the count is
  // done.
  zvtype_t t = ZVTYPE_IID_ZVLISTITERATOR;
  ZVListIterator* files = NULL;
  ASSERT_EQ(root->getAtKey("files", &t, (void**)&files), 0);
  EXPECT_EQ(files->getManyNext(NULL, NULL, 100000), 2000);
  // The iterator is the tree's own, and counting ran it to its end. Without reset the array could
  // look empty in the dump below.
  EXPECT_EQ(files->reset(), BRERR_NONE);
  files->dnref();
  std::string whole;
  ASSERT_GT(parseText(text, &whole), 0);
  // Compared as a bool so that a mismatch does not print two dumps of 2000 records.
  EXPECT_TRUE(rootDump(root) == whole);
  root->dnref();
}

// --- the tree's types and ownership -----------------------------------------------------

TEST(ZVJSONTree, TypesOrderAndLifetime) {
  char text[] = "{\"z\":\"1\",\"m\":{\"q\":\"r\"},\"l\":[\"s\",[]],\"a\":w}";
  ZVMap* root = NULL;
  ASSERT_GT(ZVJSON__parseBuffer(&root, text, (unsigned)strlen(text)), 0);
  EXPECT_TRUE(root->getFlags() & ZVMAP_FLAG_ORDERED);
  EXPECT_EQ(root->getMapSize(), 4);
  // This form of getAtKey gives the map's own entry, which is not released here. The form with a
  // type argument gives a reference that must be.
  ZVMapEntry_s* e = root->getAtKey("z");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, ZVTYPE_STRING);
  EXPECT_EQ(root->getAtKey("m")->type, ZVTYPE_IID_IZVMAP);
  EXPECT_EQ(root->getAtKey("l")->type, ZVTYPE_IID_IZVITER);

  // A nested value outlives the root that held it.
  zvtype_t t = ZVTYPE_IID_IZVMAP;
  IZVMap* m = NULL;
  ASSERT_EQ(root->getAtKey("m", &t, (void**)&m), 0);
  t = ZVTYPE_IID_ZVLISTITERATOR;
  ZVListIterator* l = NULL;
  ASSERT_EQ(root->getAtKey("l", &t, (void**)&l), 0);
  EXPECT_TRUE(root->getFlags() & ZVMAP_FLAG_ORDERED);
  root->dnref();
  EXPECT_STREQ(m->getStringAtKey("q"), "r");
  // A string in an array is an IZVStr object, unlike a string value in a map, which is plain
  // ZVTYPE_STRING.
  zvtype_t et = ZVTYPE_IID_IZVSTR;
  IZVStr* s = NULL;
  ASSERT_EQ(l->getNext(&et, (void**)&s), 0);
  EXPECT_STREQ(s->getString(), "s");
  // These are the last references to parts of the tree; the root went earlier and must not have
  // taken the nested map or list with it.
  s->dnref();
  m->dnref();
  l->dnref();
}

// Arrays past the few elements kept beside the list object, up to many
// thousands, mixing texts, maps and nested arrays: every element in order,
// whole and streamed; the same arrays cut short leak nothing (LSan).
TEST(ZVJSONTree, LongArraysKeepEveryElementInOrder) {
  for (int n : {5, 9, 517, 3000}) {
    std::string text = "{\"a\":[", dump = "{\"a\":[";
    for (int i = 0; i < n; i++) {
      const std::string v = std::to_string(i), sep = i ? "," : "";
      // For n = 5 the elements are "s0", {"k":1}, [2,[]], "s3" and {"k":4}, so a misplaced element
      // shows both by its number and by its kind.
      switch (i % 3) {
        case 0: text += sep + "\"s" + v + "\""; dump += sep + "\"s" + v + "\""; break;
        case 1: text += sep + "{\"k\":" + v + "}"; dump += sep + "{\"k\":\"" + v + "\"}"; break;
        default: text += sep + "[" + v + ",[]]"; dump += sep + "[\"" + v + "\",[]]"; break;
      }
    }
    text += "],\"z\":[]}";
    dump += "],\"z\":[]}";
    std::string got;
    EXPECT_GT(parseText(text, &got), 0) << n;
    EXPECT_EQ(got, dump) << n;
    got.clear();
    EXPECT_EQ(parseStreamText(text, 7, &got), 0) << n;
    EXPECT_EQ(got, dump) << n;
    // Two thirds of the text end inside the long array, so the parser has to release a list that
    // is only partly filled.
    EXPECT_EQ(parseStreamText(text.substr(0, text.size() * 2 / 3), 7, &got), BRERR_EOF) << n;
  }
}

TEST(ZVJSONTree, AdoptedRootReceivesTheMembers) {
  ZVMap* mine = new ZVMap("doc", 64, 64, NULL);
  // initParser takes over one reference to the map it is given. The extra one keeps mine valid
  // after cleanupParser has let the parser's go, and the final dnref drops it.
  mine->upref();
  ZVJSONParser parser;
  ASSERT_EQ(parser.initParser(mine), 0);
  char buf[] = "{\"a\":{\"b\":[\"c\"]}}";
  unsigned len = (unsigned)strlen(buf);
  ASSERT_EQ(parser.parseBuffer(buf, &len), 0);
  EXPECT_TRUE(parser.isFinished());
  // The outer braces of the text stand for the given map itself, so "a" becomes its direct member
  // and no map is put in between.
  EXPECT_EQ(rootDump(mine), R"({"a":{"b":["c"]}})");
  EXPECT_EQ(parser.cleanupParser(), BRERR_NONE);
  EXPECT_EQ(rootDump(mine), R"({"a":{"b":["c"]}})");
  mine->dnref();
}

TEST(ZVJSONTree, OutIsOptionalAndUntouchedOnFailure) {
  char ok[] = "{\"a\":\"b\"}";
  // With no out pointer the text is still parsed in full and its length returned, which allows a
  // pure check of the syntax.
  EXPECT_EQ(ZVJSON__parseBuffer(NULL, ok, (unsigned)strlen(ok)), (brerror_t)strlen(ok));
  ZVMap* sentinel = (ZVMap*)0x1;
  ZVMap* out = sentinel;
  char bad[] = "{\"a\":[}";
  EXPECT_EQ(ZVJSON__parseBuffer(&out, bad, (unsigned)strlen(bad)), BRERR_INVAL);
  EXPECT_EQ(out, sentinel);
  char cut[] = "{\"a\":\"b";
  // A text cut inside a string is BRERR_TRYAGAIN here as well, but the one-shot call keeps no
  // state, so the caller must start over with the whole text.
  EXPECT_EQ(ZVJSON__parseBuffer(&out, cut, (unsigned)strlen(cut)), BRERR_TRYAGAIN);
  EXPECT_EQ(out, sentinel);
}

// --- Python's json module as the oracle -----------------------------------------------------

TEST(ZVJSONDifferential, AgreesWithPythonOnGeneratedDocuments) {
  // The 400 is the number of documents asked for and has to agree with the count checked at the
  // end.
  const std::string out =
      run_python("import runpy, sys\nsys.argv = ['gen', '20261214', '400']\n"
                 "runpy.run_path('" + testpaths__sourceDir() + "/tests/zvjson_gen.py', run_name='__main__')");
  std::istringstream in(out);
  std::string dline, eline;
  int docs = 0;
  // The output comes in pairs: a line with the document in hex and a line with its expected dump.
  // Hex keeps a line break inside a document from splitting the pair.
  while (std::getline(in, dline) && std::getline(in, eline)) {
    ASSERT_EQ(dline.compare(0, 2, "D "), 0);
    ASSERT_EQ(eline.compare(0, 2, "E "), 0);
    const std::string doc = unhexBytes(dline.substr(2));
    const std::string expected = eline.substr(2);
    std::string dump;
    ASSERT_GT(parseText(doc, &dump), 0) << doc;
    EXPECT_EQ(dump, expected) << doc;
    // The same through a stream in small reads and through odd buffer cuts.
    dump.clear();
    // The read size runs from 5 to 65 bytes with the document's number, so the cuts fall in
    // different places from one document to the next.
    EXPECT_EQ(parseStreamText(doc, 5 + docs % 61, &dump), 0) << doc;
    EXPECT_EQ(dump, expected) << doc;
    dump.clear();
    // Pieces of 1 to 13 bytes, the same size throughout one document. The cast makes the value
    // unsigned, since the braces do not allow a narrowing from int.
    EXPECT_EQ(parseChunks(doc, {1 + (unsigned)docs % 13}, &dump), 0) << doc;
    EXPECT_EQ(dump, expected) << doc;
    docs++;
  }
  // Without this count a generator that stopped early, or printed nothing, would let the test pass
  // with little or nothing compared.
  EXPECT_EQ(docs, 400);
}
