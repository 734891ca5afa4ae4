/*
 * Exercises an event-driven XML reader, fed from a buffer or from a read callback, together with
 * its escaping and unescaping helpers. Callback tables turn the reader's events into strings,
 * which are compared with literal lists or with what expat reports for the same document. In the
 * buffer form one variable carries the byte count in and the consumed count out, so a caller has
 * to keep the unconsumed tail and present it again in front of the next bytes. The parser object
 * is initialised once per document and holds its state between such calls.
 */
#include "brxml.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "logcapture.h"

// --- recording the reader's events -------------------------------------------------------

struct Recorder {
  // One string per event: DS and DE for the document's start and end, S:name[k=v,...] and E:name
  // for tags, C:text for character data.
  std::vector<std::string> ev;
};

static int onDocStart(BRXMLParser_s*, void* u) {
  static_cast<Recorder*>(u)->ev.push_back("DS");
  return 0;
}
static int onDocEnd(BRXMLParser_s*, void* u) {
  static_cast<Recorder*>(u)->ev.push_back("DE");
  return 0;
}
static int onStart(BRXMLParser_s*, const char* name, char** attrs, void* u) {
  std::string e = std::string("S:") + name + "[";
  // attrs is a flat array of alternating names and values that ends at a null name, hence the step
  // of two.
  for (int i = 0; attrs[i]; i += 2) e += std::string(i ? "," : "") + attrs[i] + "=" + attrs[i + 1];
  static_cast<Recorder*>(u)->ev.push_back(e + "]");
  return 0;
}
static int onEnd(BRXMLParser_s*, const char* name, void* u) {
  static_cast<Recorder*>(u)->ev.push_back(std::string("E:") + name);
  return 0;
}
static int onChars(BRXMLParser_s*, const char* text, int len, void* u) {
  // Handlers get a length, but the text must also be NUL-terminated at that length while the
  // callback runs.
  EXPECT_EQ(text[len], 0);
  static_cast<Recorder*>(u)->ev.push_back("C:" + std::string(text, len));
  return 0;
}
// The initialiser is positional, so the handlers must stay in the order of the struct's fields.
static const BRXMLParserCallbacks_s kRecord = {onDocStart, onDocEnd, onStart, onEnd, onChars, NULL};

static std::string joined(const std::vector<std::string>& v) {
  std::string out;
  // Every event is followed by a bar, so no events at all gives "", and two events cannot run
  // together unnoticed.
  for (const std::string& s : v) out += s + "|";
  return out;
}

// Parses doc whole; returns the events, the result and the consumed count.
static std::string parseWhole(const std::string& doc, brerror_t* rc, unsigned* used) {
  BRXMLParser_s p;
  BRXMLParser__init(&p);
  std::vector<char> buf(doc.begin(), doc.end());
  // This NUL lies beyond the count passed in, which is the document's size alone.
  buf.push_back(0);
  Recorder r;
  *used = (unsigned)doc.size();
  *rc = BRXMLParser__parse_buffer(&p, buf.data(), used, &kRecord, &r);
  return joined(r.ev);
}

TEST(BrXmlParse, EdgeCasesOfWholeDocuments) {
  struct Case {
    std::string doc;
    std::string events;
    // Bytes the parser took. Text is held back until the '<' after it is seen, so "<a>text"
    // consumes 3 bytes, while "<a>text<" delivers the text and consumes 7.
    unsigned consumed;
  } cases[] = {
      {"  <a x='1' y='2'>hi</a>", "C:  |DS|S:a[x=1,y=2]|C:hi|E:a|DE|", 23},
      {"<a/>", "DS|S:a[]|E:a|", 4},
      {"<a />", "DS|S:a[]|E:a|", 5},
      {"<a x=\"1\"/>", "DS|S:a[x=1]|E:a|", 10},
      {"<r>\n  <b>1</b>\n</r>\n", "DS|S:r[]|C:\n  |S:b[]|C:1|E:b|C:\n|E:r|DE|", 19},
      {"<?xml version='1.0'?><a>t</a>", "DS|S:a[]|C:t|E:a|DE|", 29},
      {"<a><a></a></a>", "DS|S:a[]|S:a[]|E:a|DE|", 10},
      {"<a k=\"x>y\" f>v</a>", "DS|S:a[k=x>y,f=]|C:v|E:a|DE|", 18},
      {"<a k=u v='w'>z</a>", "DS|S:a[k=u,v=w]|C:z|E:a|DE|", 18},
      {"<a><!-- c --><b>1</b></a>", "DS|S:a[]|S:b[]|C:1|E:b|E:a|DE|", 25},
      {"   \n ", "", 0},
      {"<a>text", "DS|S:a[]|", 3},
      {"<a>text<", "DS|S:a[]|C:text|", 7},
      {"<a></b", "DS|S:a[]|", 3},
  };
  for (const Case& c : cases) {
    brerror_t rc;
    unsigned used;
    EXPECT_EQ(parseWhole(c.doc, &rc, &used), c.events) << c.doc;
    EXPECT_EQ(rc, BRERR_NONE) << c.doc;
    EXPECT_EQ(used, c.consumed) << c.doc;
  }
}

TEST(BrXmlParse, InputNotStartingWithATagIsRefused) {
  LogCapture log;
  brerror_t rc;
  unsigned used;
  EXPECT_EQ(parseWhole(" \nhello <a/>", &rc, &used), "");
  EXPECT_EQ(rc, BRERR_UNSUPPORTED);
  EXPECT_EQ(used, 12u);
  // The logged excerpt runs up to the first character that is neither blank nor '<', here the h.
  // The blanks before it are not reported as an event either, unlike those in front of a proper
  // tag.
  EXPECT_TRUE(log.contains("Bad XML input:  \nh!\n"));
  // Also after a declaration, so that where a reply is cut cannot matter.
  EXPECT_EQ(parseWhole("<?xml version='1.0'?> junk<a/>", &rc, &used), "");
  EXPECT_EQ(rc, BRERR_UNSUPPORTED);
  EXPECT_TRUE(log.contains("Bad XML input:  j!\n"));
}

TEST(BrXmlParse, CutTagIsCompletedByTheNextCall) {
  const std::string doc = "  <a x='1' y='2'>hi</a>";
  // The cut falls inside the quoted value of y, after 15 of the 23 bytes.
  const size_t cut = doc.find("2") + 1;
  BRXMLParser_s p;
  BRXMLParser__init(&p);
  std::vector<char> buf(doc.begin(), doc.begin() + cut);
  // Makes room for the second piece and zeroes everything behind the first one.
  buf.resize(64);
  Recorder r;
  unsigned used = (unsigned)cut;
  ASSERT_EQ(BRXMLParser__parse_buffer(&p, buf.data(), &used, &kRecord, &r), BRERR_NONE);
  EXPECT_EQ(joined(r.ev), "C:  |");
  // Only the two blanks are consumed; the unfinished tag stays with the caller as a whole.
  EXPECT_EQ(used, 2u);
  // The tail comes from the buffer, not from doc, so any change the parser made to bytes it did
  // not consume would show. It is 13 bytes long, and with the remaining 8 the second call gets 21.
  std::string rest = std::string(buf.data() + used, cut - used) + doc.substr(cut);
  memcpy(buf.data(), rest.data(), rest.size());
  used = (unsigned)rest.size();
  ASSERT_EQ(BRXMLParser__parse_buffer(&p, buf.data(), &used, &kRecord, &r), BRERR_NONE);
  // The blanks appear once: consumed text is not reported again, and the tag is read afresh from
  // its '<'.
  EXPECT_EQ(joined(r.ev), "C:  |DS|S:a[x=1,y=2]|C:hi|E:a|DE|");
  EXPECT_EQ(used, rest.size());
}

TEST(BrXmlParse, AttributesBeyondFortyNineAreNotReported) {
  std::string doc = "<a";
  // Each value repeats the number in its name, k0='0' to k59='59', so the last value seen tells
  // where the list was cut.
  for (int i = 0; i < 60; i++) doc += " k" + std::to_string(i) + "='" + std::to_string(i) + "'";
  doc += ">x</a>";
  BRXMLParser_s p;
  BRXMLParser__init(&p);
  std::vector<char> buf(doc.begin(), doc.end());
  int seen = -1;
  std::string last;
  // All other callbacks stay null, so this also needs the parser to skip handlers that are not
  // set.
  BRXMLParserCallbacks_s cb = {};
  struct Ctx {
    int* seen;
    std::string* last;
  } ctx = {&seen, &last};
  cb.elementStart = [](BRXMLParser_s*, const char*, char** attrs, void* u) {
    Ctx* c = static_cast<Ctx*>(u);
    // Counts the pairs up to the null name. The last value is then at 2 * n - 1, which needs at
    // least one pair.
    int n = 0;
    while (attrs[2 * n]) n++;
    *c->seen = n;
    *c->last = attrs[2 * n - 1];
    return 0;
  };
  unsigned used = (unsigned)buf.size();
  ASSERT_EQ(BRXMLParser__parse_buffer(&p, buf.data(), &used, &cb, &ctx), BRERR_NONE);
  EXPECT_EQ(seen, 49);
  EXPECT_EQ(last, "48");
  // The surplus attributes are dropped, but their bytes are still consumed and parsing goes on to
  // the end.
  EXPECT_EQ(used, buf.size());
}

// --- agreement with expat ----------------------------------------------------------------
// Events are compared after the same normalisation on both sides: text is
// unescaped and merged between tags, text outside the root is dropped.

struct Normal {
  std::vector<std::string> ev;
  std::string text;
  int depth = 0;
  // Turns the collected text into a single event. Text that came as "ab" and "cd" gives C:abcd, so
  // the two parsers may split a run differently and still agree.
  void flush() {
    if (!text.empty()) ev.push_back("C:" + text);
    text.clear();
  }
  void start(const std::string& e) {
    // The text before a tag has to be recorded ahead of the tag itself, or the order of events
    // would be lost.
    flush();
    depth++;
    ev.push_back(e);
  }
  void end(const std::string& e) {
    flush();
    depth--;
    ev.push_back(e);
  }
  void chars(const std::string& t) {
    // Depth is 0 before the root opens and after it closes, which is how the blanks around it are
    // dropped.
    if (depth > 0) text += t;
  }
};

static std::string unescaped(const char* s, size_t len) {
  // Unescaping rewrites its buffer in place, so it works on a copy and leaves the parser's own
  // text alone.
  std::vector<char> b(s, s + len);
  b.push_back(0);
  // Holds the length going in and the shorter or equal length coming out.
  unsigned n = (unsigned)len;
  EXPECT_EQ(BRXMLParser__unescape(b.data(), &n), BRERR_NONE);
  return std::string(b.data(), n);
}

static int nStart(BRXMLParser_s*, const char* name, char** attrs, void* u) {
  std::string e = std::string("S:") + name;
  for (int i = 0; attrs[i]; i += 2) e += " " + std::string(attrs[i]) + "=" + unescaped(attrs[i + 1], strlen(attrs[i + 1]));
  static_cast<Normal*>(u)->start(e);
  return 0;
}
static int nEnd(BRXMLParser_s*, const char* name, void* u) {
  static_cast<Normal*>(u)->end(std::string("E:") + name);
  return 0;
}
static int nChars(BRXMLParser_s*, const char* text, int len, void* u) {
  // Each piece is unescaped by itself. A reference split over two callbacks would lose its first
  // half, as "tail&am" does in the table below, and so differ from expat.
  static_cast<Normal*>(u)->chars(unescaped(text, len));
  return 0;
}
// The document events stay unset because the expat side records no counterpart to compare them
// with.
static const BRXMLParserCallbacks_s kNormal = {NULL, NULL, nStart, nEnd, nChars, NULL};

static std::vector<std::string> expatEvents(const std::string& doc) {
  Normal n;
  XML_Parser x = XML_ParserCreate(NULL);
  XML_SetUserData(x, &n);
  XML_SetElementHandler(
      x,
      [](void* u, const XML_Char* name, const XML_Char** attrs) {
        std::string e = std::string("S:") + name;
        // Expat hands over values with their references already resolved, so they are used as they
        // are.
        for (int i = 0; attrs[i]; i += 2) e += " " + std::string(attrs[i]) + "=" + attrs[i + 1];
        static_cast<Normal*>(u)->start(e);
      },
      [](void* u, const XML_Char* name) { static_cast<Normal*>(u)->end(std::string("E:") + name); });
  XML_SetCharacterDataHandler(
      x, [](void* u, const XML_Char* s, int len) { static_cast<Normal*>(u)->chars(std::string(s, len)); });
  // The final 1 marks the input as complete, which makes expat report a document that is cut
  // short. A failed check does not return here, so the parser is still freed.
  EXPECT_EQ(XML_Parse(x, doc.data(), (int)doc.size(), 1), XML_STATUS_OK) << XML_ErrorString(XML_GetErrorCode(x));
  XML_ParserFree(x);
  n.flush();
  return n.ev;
}

// Feeds doc in two pieces cut at split, the way a network reader does: the
// unconsumed tail of the first call moves to the front and the rest follows.
static std::vector<std::string> ourEvents(const std::string& doc, size_t split) {
  Normal n;
  BRXMLParser_s p;
  BRXMLParser__init(&p);
  // The extra byte is zero and stays so, since the two pieces together never exceed the document's
  // size.
  std::vector<char> buf(doc.size() + 1);
  memcpy(buf.data(), doc.data(), split);
  unsigned used = (unsigned)split;
  // A split of 0 makes this a call with no input, which must succeed and consume nothing.
  EXPECT_EQ(BRXMLParser__parse_buffer(&p, buf.data(), &used, &kNormal, &n), BRERR_NONE);
  size_t held = split - used;
  // The held bytes can overlap their new place at the front, hence memmove.
  memmove(buf.data(), buf.data() + used, held);
  memcpy(buf.data() + held, doc.data() + split, doc.size() - split);
  used = (unsigned)(held + doc.size() - split);
  EXPECT_EQ(BRXMLParser__parse_buffer(&p, buf.data(), &used, &kNormal, &n), BRERR_NONE);
  n.flush();
  return n.ev;
}

// Between them the documents hold a declaration, prefixed names, named and numeric references,
// multi-byte UTF-8, empty elements, a comment, and both kinds of attribute quotes.
static const char* const kSoapCorpus[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "  <soap:Body>\n    <ns1:getUserResponse xmlns:ns1=\"urn:svc\">\n"
    "      <user><name xsi:type=\"xsd:string\">  Dev &amp; User  </name><id>42</id>"
    "<email>dev@kestrune.test</email><quota/></user>\n"
    "    </ns1:getUserResponse>\n  </soap:Body>\n</soap:Envelope>\n",

    "<soap:Envelope><soap:Body><listFilesResponse><count>3</count><files>"
    "<file><name>a&lt;b&gt;.txt</name><size>10</size></file>"
    "<file><name>caf&#xE9; &#233; &#x1F600;</name><size>20</size></file>"
    "<file><name>\xe6\x97\xa5\xe6\x9c\xac.jpg</name><size>30</size><tags><tag>x</tag><tag>y</tag></tags></file>"
    "</files></listFilesResponse></soap:Body></soap:Envelope>",

    "<soap:Envelope><soap:Body><soap:Fault><faultcode>soap:Server</faultcode>"
    "<faultstring>fault</faultstring><detail><QXError><errorCode>808</errorCode>"
    "<errorDescription>File &quot;x&quot; exists</errorDescription>"
    "<errorContext>createFile &apos;x&apos;</errorContext></QXError></detail>"
    "</soap:Fault></soap:Body></soap:Envelope>",

    "<r a='1' b=\"two words\"><e/><e k='v'/><t>line1\nline2</t><!-- note --><u>after</u></r>",
};

TEST(BrXmlParse, EventsEqualExpatsForEverySplitPoint) {
  for (const char* docp : kSoapCorpus) {
    const std::string doc = docp;
    const std::vector<std::string> want = expatEvents(doc);
    // Guards against agreement over nothing: two empty lists would compare equal.
    ASSERT_GT(want.size(), 4u);
    // Both ends are included. At doc.size() the first call sees the whole document and the second
    // only what was left over.
    for (size_t split = 0; split <= doc.size(); split++) {
      std::vector<std::string> got = ourEvents(doc, split);
      ASSERT_EQ(joined(got), joined(want)) << "split at " << split << " of\n" << doc;
    }
  }
}

// --- streams -----------------------------------------------------------------------------

struct ChunkSource {
  // The members are filled by position as {data, 0, piece}, so their order matters.
  std::string data;
  size_t pos = 0;
  unsigned piece;
  static int read(void* ctx, void* dst, unsigned room) {
    ChunkSource* s = static_cast<ChunkSource*>(ctx);
    // A read gives at most what the caller has room for, the piece size and what is left. At the
    // end of the data that is 0, which tells the reader there is no more.
    size_t n = std::min<size_t>({room, s->piece, s->data.size() - s->pos});
    memcpy(dst, s->data.data() + s->pos, n);
    s->pos += n;
    return (int)n;
  }
};

TEST(BrXmlParse, StreamDeliversTheWholeDocumentInPieces) {
  // Single bytes cut every tag and reference, 7 puts the cuts at shifting places, and 4096 is more
  // than the document holds.
  for (unsigned piece : {1u, 7u, 4096u}) {
    ChunkSource src{kSoapCorpus[1], 0, piece};
    BRXMLParser_s p;
    BRXMLParser__init(&p);
    Normal n;
    ASSERT_EQ(BRXMLParser__parse_stream(&p, ChunkSource::read, &src, &kNormal, &n), BRERR_NONE);
    n.flush();
    EXPECT_EQ(joined(n.ev), joined(expatEvents(kSoapCorpus[1]))) << piece;
    // The caller supplied no buffer, so none may be left in the parser object after the call.
    EXPECT_EQ(p.buffer, nullptr);
  }
}

TEST(BrXmlParse, StreamReportsATextRunLongerThanTheBuffer) {
  // The run has no '<' for 5000 bytes, so it can be neither delivered nor consumed before the
  // buffer is full.
  ChunkSource src{"<a>" + std::string(5000, 'x') + "</a>", 0, 1000};
  BRXMLParser_s p;
  BRXMLParser__init(&p);
  Recorder r;
  EXPECT_EQ(BRXMLParser__parse_stream(&p, ChunkSource::read, &src, &kRecord, &r), BRERR_NOSPACE);
  EXPECT_EQ(p.buffer, nullptr);

  // A caller buffer is used as given, and a caller flag without one is refused.
  char mine[16];
  BRXMLParser__init(&p);
  // Initialising has left buffer null, so the flag promises a buffer that is not there.
  p.callerbuffer = 1;
  EXPECT_EQ(BRXMLParser__parse_stream(&p, ChunkSource::read, &src, &kRecord, &r), BRERR_UNSPECIFIED);
  p.buffer = mine;
  p.buffersize = sizeof mine;
  ChunkSource small{"<a><b>1</b></a>", 0, 3};
  // A fresh recorder, since r may hold events from the stream that failed.
  Recorder r2;
  EXPECT_EQ(BRXMLParser__parse_stream(&p, ChunkSource::read, &small, &kRecord, &r2), BRERR_NONE);
  EXPECT_EQ(joined(r2.ev), "DS|S:a[]|S:b[]|C:1|E:b|E:a|DE|");
  // The caller's buffer stays in place after the call, whereas one of the parser's own is gone by
  // then.
  EXPECT_EQ(p.buffer, mine);
}

TEST(BrXmlParse, StreamPassesOnReadErrors) {
  BRXMLParser_s p;
  BRXMLParser__init(&p);
  auto failing = [](void*, void*, unsigned) { return (int)BRERR_CONNRESET; };
  // The recorder is null, so a handler called before the error came back would crash the test.
  EXPECT_EQ(BRXMLParser__parse_stream(&p, failing, NULL, &kRecord, NULL), BRERR_CONNRESET);
}

// --- escaping ----------------------------------------------------------------------------

TEST(BrXmlEscape, BufferForms) {
  char out[64];
  unsigned cap = sizeof out;
  // The result counts the escaped text without its NUL: nine input characters grow to 26, as '<'
  // takes 4, '&' takes 5 and each quote 6.
  EXPECT_EQ(BRXMLParser__escape("a<b & 'c'", out, &cap), 26);
  EXPECT_STREQ(out, "a&lt;b &amp; &#x27;c&#x27;");
  // Unlike unescaping, escaping leaves the size it was given unchanged, so cap can serve the next
  // calls.
  EXPECT_EQ(cap, 64u);
  unsigned small = 3;
  EXPECT_EQ(BRXMLParser__escape("a<b & 'c'", out, &small), -1);
  // The tag form replaces blanks by underscores as well, since a tag name cannot hold them.
  EXPECT_EQ(BRXMLParser__escapeTag("a b\tc", out, &cap), 5);
  EXPECT_STREQ(out, "a_b_c");
  // The tab and \x01 each become an underscore, while line ends and bytes above 0x7F pass through
  // unchanged.
  EXPECT_EQ(BRXMLParser__escape("a b\tc\x01\n\r\">\xc3\xa9", out, &cap), 20);
  EXPECT_STREQ(out, "a b_c_\n\r&quot;&gt;\xc3\xa9");
  unsigned exact = 4;  // "abc" and its NUL fit exactly; "abcd" does not
  EXPECT_EQ(BRXMLParser__escape("abc", out, &exact), 3);
  EXPECT_EQ(BRXMLParser__escape("abcd", out, &exact), -1);
  LogCapture log;
  EXPECT_EQ(BRXMLParser__escape(NULL, out, &cap), -1);
  EXPECT_TRUE(log.contains("NOT ESCAPING NULL STRING\n"));
}

TEST(BrXmlEscape, StreamFormsWriteEveryPieceAndStopAtAnError) {
  struct Sink {
    std::string out;
    int calls = 0;
    int failAt = -1;
    static int write(void* ctx, const void* b, unsigned n) {
      Sink* s = static_cast<Sink*>(ctx);
      // failAt is the zero-based number of the write that fails; the default -1 matches no call.
      if (s->calls++ == s->failAt) return BRERR_IO;
      s->out.append(static_cast<const char*>(b), n);
      return (int)n;
    }
  } sink;
  EXPECT_EQ(BRXMLParser__escapeToStream("x <y>", Sink::write, &sink), 0);
  EXPECT_EQ(sink.out, "x &lt;y&gt;");
  // One write per input character, with a whole escape such as &lt; going out as one piece.
  EXPECT_EQ(sink.calls, 5);
  Sink tag;
  EXPECT_EQ(BRXMLParser__escapeTagToStream("x y", Sink::write, &tag), 0);
  EXPECT_EQ(tag.out, "x_y");
  Sink failing;
  failing.failAt = 1;
  EXPECT_EQ(BRXMLParser__escapeToStream("abc", Sink::write, &failing), BRERR_IO);
  // The second write failed and no third followed, so only the first character arrived.
  EXPECT_EQ(failing.out, "a");
}

TEST(BrXmlUnescape, Table) {
  // The input is read once, so "&amp;lt;" ends as "&lt;" and not as "<". References that give no
  // character are removed without an error: unknown names, code point 0, values above 0x10FFFF and
  // one cut off by the end of the text.
  struct Case {
    std::string in;
    brerror_t rc;
    std::string out;
  } cases[] = {
      {"&lt;", 0, "<"},
      {"&amp;lt;", 0, "&lt;"},
      {"&#x41;&#66;", 0, "AB"},
      {"&#xE9;", 0, "\xc3\xa9"},
      {"&#x1F600;", 0, "\xf0\x9f\x98\x80"},
      {"&#128512;", 0, "\xf0\x9f\x98\x80"},
      {"&#x110000;x", 0, "x"},
      {"a&nbsp;b", 0, "ab"},
      {"&quot;&apos;&gt;", 0, "\"'>"},
      {"a&#0;b", 0, "ab"},
      {"tail&am", 0, "tail"},
      {"&&amp;", 0, "&"},
  };
  for (const Case& c : cases) {
    std::vector<char> b(c.in.begin(), c.in.end());
    b.push_back(0);
    unsigned n = (unsigned)c.in.size();
    EXPECT_EQ(BRXMLParser__unescape(b.data(), &n), c.rc) << c.in;
    EXPECT_EQ(std::string(b.data(), n), c.out) << c.in;
    // The text shrinks in place, so a new NUL has to follow at the new length.
    EXPECT_EQ(b[n], 0) << c.in;
  }
}

TEST(BrXmlUnescape, BlankInsideAReferenceFails) {
  char t[] = "1 & 2";
  unsigned n = 5;
  EXPECT_EQ(BRXMLParser__unescape(t, &n), BRERR_UNSPECIFIED);
  // On failure the count keeps its old value, so it says nothing about how far the text was
  // converted.
  EXPECT_EQ(n, 5u);
  LogCapture log;
  char u[] = "x&nbsp;y";
  n = 8;
  EXPECT_EQ(BRXMLParser__unescape(u, &n), BRERR_NONE);
  EXPECT_TRUE(log.contains("UNHANDLED ESCAPE SEQUENCE: 5 at &nbsp;y\n"));
}
