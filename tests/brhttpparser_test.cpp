#include "brhttpparser.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Records every callback as one text: "S:<line>", "H:<name>=<value>",
// "E:<bytes after the header>".
struct Recorder {
  std::vector<std::string> events;
  int headerResult = 0;
  int statusResult = 0;
  int consume = 0;  // bytes the end-of-header callback takes
};

int onStatus(BRHTTPParser_s*, const char* line, void* arg) {
  Recorder* r = static_cast<Recorder*>(arg);
  r->events.push_back(std::string("S:") + line);
  return r->statusResult;
}

int onHeader(BRHTTPParser_s*, const char* name, const char* value, void* arg) {
  Recorder* r = static_cast<Recorder*>(arg);
  r->events.push_back(std::string("H:") + name + "=" + value);
  return r->headerResult;
}

int onEnd(BRHTTPParser_s*, char* buf, unsigned, int* remaining, void* arg) {
  Recorder* r = static_cast<Recorder*>(arg);
  r->events.push_back("E:" + std::string(buf, (size_t)*remaining));
  *remaining -= r->consume < *remaining ? r->consume : *remaining;
  return 0;
}

const BRHTTPParserCallbacks_s kAll = {onStatus, onEnd, onHeader};

// Feeds text in pieces of the given sizes (the last piece takes the rest),
// the way a reader appends received bytes.  Returns the last result; *left
// gets what stayed in the buffer.
int feed(const std::string& text, const std::vector<size_t>& pieces, Recorder* rec,
         std::string* left, std::vector<int>* results = nullptr) {
  BRHTTPParser_s parser;
  BRHTTPParser__init(&parser);
  std::vector<char> buf(text.size() + 16, 'Z');
  int len = 0;
  size_t off = 0;
  int rc = BRERR_TRYAGAIN;
  for (size_t i = 0; off < text.size(); i++) {
    size_t n = i < pieces.size() ? pieces[i] : text.size() - off;
    if (n > text.size() - off) n = text.size() - off;
    memcpy(buf.data() + len, text.data() + off, n);
    len += (int)n;
    off += n;
    rc = BRHTTPParser__parseBuffer(&parser, buf.data(), (int)buf.size(), &len, &kAll, rec);
    if (results) results->push_back(rc);
    if (rc != BRERR_TRYAGAIN) break;
  }
  // What the parser left, then what was never delivered.
  *left = std::string(buf.data(), (size_t)len) + text.substr(off);
  return rc;
}

TEST(BRHTTPParser, WholeHeaderWithBodyBytes) {
  const std::string text = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nXYZ";
  BRHTTPParser_s parser;
  BRHTTPParser__init(&parser);
  std::vector<char> buf(64, 'Z');
  memcpy(buf.data(), text.data(), text.size());
  int len = (int)text.size();
  Recorder rec;
  ASSERT_EQ(BRHTTPParser__parseBuffer(&parser, buf.data(), 64, &len, &kAll, &rec), 0);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"S:HTTP/1.1 200 OK", "H:A=b", "E:XYZ"}));
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(buf.data(), 3), "XYZ");
  for (size_t i = 3; i < text.size(); i++) EXPECT_EQ((unsigned char)buf[i], 0xA5) << i;
  EXPECT_EQ(buf[text.size()], 'Z');  // nothing beyond the old data is touched
  EXPECT_EQ(parser.started, 1u);
}

TEST(BRHTTPParser, EndOfHeaderCallbackConsumes) {
  Recorder rec;
  rec.consume = 2;
  std::string left;
  EXPECT_EQ(feed("S\r\n\r\nXYZ", {}, &rec, &left), 0);
  EXPECT_EQ(left, "Z");
}

// The recorded events without the bytes the end-of-header callback saw,
// which depend on how much had been delivered.
std::vector<std::string> lines(std::vector<std::string> events) {
  for (std::string& e : events)
    if (e.compare(0, 2, "E:") == 0) e = "E";
  return events;
}

// Every way of cutting the bytes into deliveries reports the same lines once
// each, and only the delivery that completes the header ends the parse.
TEST(BRHTTPParser, SplitDeliveriesSeeTheSameLines) {
  const std::string texts[] = {
      "HTTP/1.1 200 OK\r\nA: b\r\nLong-Name:   spaced  \r\n\r\nXYZ",
      "HTTP/1.0 404 Nope\nA:\tv\nB:\n\nbody",
      "S\r\nMixed: 1\nCRLF: 2\r\n\n",
  };
  std::mt19937 rng(7);
  for (const std::string& text : texts) {
    Recorder whole;
    std::string wholeLeft;
    ASSERT_EQ(feed(text, {text.size()}, &whole, &wholeLeft), 0) << text;
    std::vector<size_t> ones(text.size(), 1);
    Recorder single;
    std::string singleLeft;
    std::vector<int> results;
    ASSERT_EQ(feed(text, ones, &single, &singleLeft, &results), 0) << text;
    EXPECT_EQ(lines(single.events), lines(whole.events)) << text;
    EXPECT_EQ(singleLeft, wholeLeft) << text;
    for (size_t i = 0; i + 1 < results.size(); i++) EXPECT_EQ(results[i], BRERR_TRYAGAIN);
    for (int round = 0; round < 200; round++) {
      std::vector<size_t> pieces;
      for (size_t n = 0; n < text.size();) {
        size_t p = 1 + rng() % 7;
        pieces.push_back(p);
        n += p;
      }
      Recorder cut;
      std::string cutLeft;
      ASSERT_EQ(feed(text, pieces, &cut, &cutLeft), 0) << text;
      EXPECT_EQ(lines(cut.events), lines(whole.events)) << text;
      EXPECT_EQ(cutLeft, wholeLeft) << text;
    }
  }
}

TEST(BRHTTPParser, LineShapes) {
  const struct {
    const char* text;
    std::vector<std::string> events;
  } cases[] = {
      {"S\nA:   b  \n\n", {"S:S", "H:A=b  ", "E:"}},
      {"S\nA:\tb\n\n", {"S:S", "H:A=\tb", "E:"}},
      {"S\nA:\n\n", {"S:S", "H:A=", "E:"}},
      {"S\r\nA:\r\n\r\n", {"S:S", "H:A=", "E:"}},
      {"S\r\nNoColon\r\n\r\n", {"S:S", "H:NoColon=", "E:"}},
      {"S\r\nK: a:b: c\r\n\r\n", {"S:S", "H:K=a:b: c", "E:"}},
      {"S\r\n Name : v\r\n\r\n", {"S:S", "H: Name =v", "E:"}},
      {"\r\nA: b\r\n\r\n", {"S:", "H:A=b", "E:"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    std::string left;
    EXPECT_EQ(feed(c.text, {}, &rec, &left), 0) << c.text;
    EXPECT_EQ(rec.events, c.events) << c.text;
  }
}

// A CR alone ends no line: read as a line end it would split one header
// into two that another reader sees as one.  Refused wherever it stands and
// however the bytes arrive; the lines before it were handled.
TEST(BRHTTPParser, BareCarriageReturnIsRefused) {
  const struct {
    const char* text;
    std::vector<std::string> before;
  } cases[] = {
      {"S\rA: b\r\n\r\n", {}},
      {"S\r\nX-A: a\rContent-Length: 5\r\n\r\nhello", {"S:S"}},
      {"S\r\nA: b\r\n\r\r\n", {"S:S", "H:A=b"}},
      {"S\r\nA: b\r\r\n\r\n", {"S:S"}},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    for (size_t piece : {text.size(), (size_t)1}) {
      Recorder rec;
      std::string left;
      std::vector<size_t> pieces(piece == 1 ? text.size() : 1, piece);
      std::vector<int> results;
      EXPECT_EQ(feed(text, pieces, &rec, &left, &results), BRERR_INVAL) << text << " in pieces of " << piece;
      EXPECT_EQ(rec.events, c.before) << text;
    }
  }
}

TEST(BRHTTPParser, FinalCarriageReturnWaits) {
  BRHTTPParser_s parser;
  BRHTTPParser__init(&parser);
  parser.started = 1;
  char buf[16] = "A: b\r";
  int len = 5;
  Recorder rec;
  EXPECT_EQ(BRHTTPParser__parseBuffer(&parser, buf, sizeof(buf), &len, &kAll, &rec),
            BRERR_TRYAGAIN);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(buf, 5), "A: b\r");
}

TEST(BRHTTPParser, IncompleteLineMovesToFront) {
  BRHTTPParser_s parser;
  BRHTTPParser__init(&parser);
  char buf[32] = "S\r\nA: b\r\nPart";
  int len = (int)strlen(buf);
  Recorder rec;
  EXPECT_EQ(BRHTTPParser__parseBuffer(&parser, buf, sizeof(buf), &len, &kAll, &rec),
            BRERR_TRYAGAIN);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::string(buf, 4), "Part");
  EXPECT_EQ((unsigned char)buf[4], 0xA5);
}

TEST(BRHTTPParser, CallbacksStopTheParse) {
  {
    Recorder rec;
    rec.headerResult = 1;
    std::string left;
    EXPECT_EQ(feed("S\r\nA: b\r\nC: d\r\n\r\n", {}, &rec, &left), 1);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"S:S", "H:A=b"}));
    // The stopping line is removed but for the last byte of its terminator.
    EXPECT_EQ(left, "\nC: d\r\n\r\n");
  }
  {
    Recorder rec;
    rec.statusResult = -6;
    std::string left;
    EXPECT_EQ(feed("Bad\nA: b\n\n", {}, &rec, &left), BRERR_INVAL);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"S:Bad"}));
  }
  {
    // A positive first-line result does not stop.
    Recorder rec;
    rec.statusResult = 3;
    std::string left;
    EXPECT_EQ(feed("S\n\n", {}, &rec, &left), 0);
  }
}

TEST(BRHTTPParser, NoCallbacksAndBadLength) {
  const BRHTTPParserCallbacks_s none = {NULL, NULL, NULL};
  BRHTTPParser_s parser;
  BRHTTPParser__init(&parser);
  char buf[32] = "S\r\nA: b\r\n\r\nrest";
  int len = (int)strlen(buf);
  EXPECT_EQ(BRHTTPParser__parseBuffer(&parser, buf, sizeof(buf), &len, &none, NULL), 0);
  EXPECT_EQ(std::string(buf, (size_t)len), "rest");
  len = 40;
  EXPECT_EQ(BRHTTPParser__parseBuffer(&parser, buf, sizeof(buf), &len, &none, NULL), BRERR_INVAL);
  len = -1;
  EXPECT_EQ(BRHTTPParser__parseBuffer(&parser, buf, sizeof(buf), &len, &none, NULL), BRERR_INVAL);
}

}  // namespace
