// Buffered reader: reads, line reading across child reads, hand-back.
#include "zvbufstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "streamfakes.h"

namespace {

// One gets result; an error is kept as its negative n with empty text.
struct Line {
  int n;
  std::string text;
};

// Every gets result until 0 or an error; text holds what came back, and
// (n < size) lines must have a NUL after them.
std::vector<Line> all_lines(IZVBufferedReadStream* b, brsize_t size) {
  std::vector<Line> out;
  // The bound ends the loop even if a reader keeps returning data without reaching the end.
  for (int guard = 0; guard < 1000; guard++) {
    // The extra '#' byte lies just past the size given to gets, so a terminator written there
    // would show.
    std::vector<char> buf(size + 1, '#');
    brssize_t n = b->gets(buf.data(), size);
    if (n <= 0) {
      if (n < 0) out.push_back({n, ""});
      break;
    }
    if ((brsize_t)n < size) EXPECT_EQ(buf[n], '\0');
    else EXPECT_EQ(buf[size], '#');  // a full piece carries no terminator
    out.push_back({n, std::string(buf.data(), n)});
  }
  return out;
}

// Brackets make the piece borders visible, and an error entry shows up as "[]".
std::string texts(const std::vector<Line>& lines) {
  std::string s;
  for (auto& l : lines) s += "[" + l.text + "]";
  return s;
}

}  // namespace

TEST(ZVBufStreamGets, LineEnds) {
  // With pieces {3, 4} the first child read stops at "ab\r", so the reader must fetch more before
  // it can tell a CRLF from a lone CR. With size 3, "abcdef\n" fills two pieces of three bytes and
  // leaves the "\n" for a third.
  struct {
    const char* name;
    std::string data;
    std::vector<int> pieces;  // child read sizes; empty: all at once
    brsize_t size;
    std::string expect;
  } cases[] = {
      {"lf and crlf", "ab\r\ncd\nef", {}, 100, "[ab\r\n][cd\n][ef]"},
      {"short size", "abcdef\n", {}, 3, "[abc][def][\n]"},
      {"cr then lf in the next read", "ab\r\ncd\n", {3, 4}, 100, "[ab\r\n][cd\n]"},
      {"cr alone at the very end", "ab\r", {3}, 100, "[ab\r]"},
      {"cr before other bytes is ordinary", "a\rb\nc", {}, 100, "[a\rb\n][c]"},
      {"one byte at a time", "x\r\ny\n\nz", {1, 1, 1, 1, 1, 1, 1}, 100, "[x\r\n][y\n][\n][z]"},
      {"empty input", "", {}, 100, ""},
      {"line split over many reads", "hello world\n", {2, 3, 4, 3}, 100, "[hello world\n]"},
  };
  for (auto& c : cases) {
    FakeSource src(c.data);
    for (int p : c.pieces) src.script.push_back(p);
    IZVBufferedReadStream* b = NULL;
    ASSERT_EQ(ZVBufStream__new(&b, &src), 0);
    EXPECT_EQ(texts(all_lines(b, c.size)), c.expect) << c.name;
    b->dnref();
    EXPECT_EQ(src.refs, 1u) << c.name;  // the reader released its reference
  }
}

TEST(ZVBufStreamGets, NothingNowIsRetriedInLineMode) {
  FakeSource src("abc\ndef\n");
  // The first line needs "ab", two failed reads and "c\n"; the second meets one timeout before
  // "def\n". A code passed up would end all_lines early and add an "[]" entry.
  src.script = {2, BRERR_TIMEDOUT, BRERR_TRYAGAIN, 2, BRERR_TIMEDOUT, 100};
  IZVBufferedReadStream* b = NULL;
  ASSERT_EQ(ZVBufStream__new(&b, &src), BRERR_NONE);
  EXPECT_EQ(texts(all_lines(b, 100)), "[abc\n][def\n]");
  b->dnref();
}

TEST(ZVBufStreamGets, ErrorsBeforeAndAfterBufferedBytes) {
  FakeSource src("ab");
  src.script = {2, BRERR_IO, BRERR_IO, BRERR_IO};
  IZVBufferedReadStream* b = NULL;
  ASSERT_EQ(ZVBufStream__new(&b, &src), BRERR_NONE);
  // The error after "ab" ends the line; the next call has nothing buffered
  // and sees the error itself.
  EXPECT_EQ(texts(all_lines(b, 100)), "[ab][]");
  b->dnref();

  FakeSource fail("");
  fail.script = {BRERR_IO};
  ASSERT_EQ(ZVBufStream__new(&b, &fail), BRERR_NONE);
  char buf[8];
  EXPECT_EQ(b->gets(buf, sizeof buf), BRERR_IO);
  b->dnref();
}

TEST(ZVBufStreamGets, LineLongerThanTheBufferComesInPieces) {
  std::string longline(5000, 'x');
  FakeSource src(longline + "\nend\n");
  IZVBufferedReadStream* b = NULL;
  ASSERT_EQ(ZVBufStream__new(&b, &src), BRERR_NONE);
  // The size of 8192 would hold the whole line, so the cut at 4096 comes from the reader's own
  // default buffer; 5000 - 4096 leaves 904 bytes and the newline.
  auto lines = all_lines(b, 8192);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].n, 4096);
  EXPECT_EQ(lines[1].text, std::string(904, 'x') + "\n");
  EXPECT_EQ(lines[2].text, "end\n");
  b->dnref();

  // A caller's small buffer also splits.
  FakeSource src2("abcdefgh\n");
  ZVBufStream fixed(&src2, 4, NULL);
  EXPECT_EQ(texts(all_lines(&fixed, 100)), "[abcd][efgh][\n]");
}

TEST(ZVBufStreamRead, BuffersAndHandsBackTheChild) {
  FakeSource src("0123456789abcdef");
  // The child's first read yields 10 bytes; 4 go to the caller, which leaves "456789" buffered
  // when the child is released.
  src.script = {10};
  ZVBufStream* b = new ZVBufStream(&src, 0, NULL);
  EXPECT_EQ(src.refs, 2u);
  char buf[32];
  EXPECT_EQ(b->read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(b->getBufferedBytes(), 6);
  IZVStream* child = NULL;
  // After this the reader can only serve what it has buffered and then reports 0, while the child
  // continues at "abcdef", right after the 10 bytes already taken.
  EXPECT_EQ(b->releaseReadFrom(&child), 0);
  EXPECT_EQ(child, &src);
  EXPECT_EQ(src.refs, 2u);  // the reference travelled with the child
  EXPECT_EQ(b->read(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(b->read(buf, sizeof buf), 0);
  EXPECT_EQ(b->gets(buf, sizeof buf), 0);
  // The rest is read from the raw stream.
  EXPECT_EQ(child->read(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  child->dnref();
  b->dnref();
  EXPECT_EQ(src.refs, 1u);
}

TEST(ZVBufStreamRead, ReleaseWithoutOutDropsTheReference) {
  FakeSource src("abc");
  ZVBufStream* b = new ZVBufStream(&src, 0, NULL);
  // With no out pointer the caller gets no reference to drop, so the reader has to drop its own
  // here and not at the last dnref.
  EXPECT_EQ(b->releaseReadFrom(NULL), 0);
  EXPECT_EQ(src.refs, 1u);
  char buf[4];
  EXPECT_EQ(b->read(buf, sizeof buf), 0);
  b->dnref();
}

TEST(ZVBufStreamRead, ErrorsAndRefusals) {
  FakeSource src("abc");
  // One scripted failure, after which the whole text is delivered: the error must not stick to the
  // reader.
  src.script = {BRERR_TIMEDOUT};
  IZVBufferedReadStream* b = NULL;
  ASSERT_EQ(ZVBufStream__new(&b, &src), BRERR_NONE);
  char buf[8];
  EXPECT_EQ(b->read(buf, sizeof buf), BRERR_TIMEDOUT);  // outside line mode: passed up
  EXPECT_EQ(b->read(buf, sizeof buf), 3);
  EXPECT_EQ(b->write("x", 1), BRERR_INVAL);
  {
    LogCapture log;
    EXPECT_EQ(b->seek(0, ZVSTREAM_SEEK_SET), BRERR_INVAL);
    EXPECT_TRUE(log.contains("SEEKING NOT IMPLEMENTED!"));
  }
  EXPECT_EQ(b->sync(), 0);
  void* p = (void*)0x1;
  EXPECT_EQ(b->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, &p), BRERR_NOENT);
  EXPECT_EQ(p, (void*)0x1);
  EXPECT_EQ(b->close(), 0);
  EXPECT_EQ(src.closes, 1);
  b->dnref();
}

// A close the child refuses is the caller's to hear, not to be told success.
TEST(ZVBufStreamRead, CloseReportsTheChildsFailure) {
  // BRERR_NONE is in the list so that a reader which returned a fixed error would fail as well.
  for (brerror_t child : {BRERR_NONE, BRERR_IO, BRERR_CONNRESET}) {
    FakeSource src("abc");
    src.close_result = child;
    IZVBufferedReadStream* b = NULL;
    ASSERT_EQ(ZVBufStream__new(&b, &src), BRERR_NONE);
    EXPECT_EQ(b->close(), child);
    EXPECT_EQ(src.closes, 1);
    b->dnref();
  }
}

TEST(ZVBufStreamRead, SendToCopiesBufferedAndUnreadBytes) {
  FakeSource src("line one\nthe rest of it");
  IZVBufferedReadStream* b = NULL;
  ASSERT_EQ(ZVBufStream__new(&b, &src), BRERR_NONE);
  char buf[64];
  // The single child read takes in all 23 bytes, so after the 9-byte line the other 14 are in the
  // buffer, and sendTo must copy those before it turns to the child.
  EXPECT_EQ(b->gets(buf, sizeof buf), 9);
  FakeSink dst;
  EXPECT_EQ(b->sendTo(&dst, -1), 14);
  EXPECT_EQ(dst.data, "the rest of it");
  b->dnref();
}
