/*
 * Feeds SOAP replies to ZVCommandParserCore and compares the ZVMap tree it fills, dumped as text,
 * with the expected one. Many tests go through parseReply, which keeps the order the parser needs:
 * initParser once, parseBuffer for each piece of input, then cleanupParser before the result is
 * read. The test owns the result map and the text buffer, while the parser reports through the
 * length how much of the buffer it has not yet used. The remaining tests drive the parser directly
 * for failures, filters and misuse, or read a stream with ZVMap__fromXML.
 */
#include "zvcmdparser.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "zvmemstream.h"
#include "zvtreedump.h"

namespace {

// The head stops inside Body, so whatever soap() wraps becomes a direct child of Body. The newline
// at the end of kTail matters to FromXmlReadsAStream, which counts the bytes used without it.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
    "<soap:Body>\n";
const char kTail[] = "\n</soap:Body>\n</soap:Envelope>\n";

ZVMap* newResult() {
  ZVMap* m = new ZVMap(NULL, 4096, 4096, NULL);
  EXPECT_EQ(m->setFlags(ZVMAP_FLAG_ORDERED), BRERR_NONE);  // document order, as the RPC client keeps it
  return m;
}

// Parses the reply in two pieces cut at split (0: whole) and dumps the result.
std::string parseReply(const std::string& reply, const char* method, const ZVSoapType_s* types,
                       size_t split = 0, ZVMap** keep = NULL) {
  ZVMap* result = newResult();
  ZVCommandParserCore parser;
  EXPECT_EQ(parser.initParser(method, result, types, NULL), BRERR_NONE);
  std::vector<char> buf(reply.size() + 1);
  // In and out value of parseBuffer: it goes in as the bytes present and comes back as the unused
  // tail, which stays at the front of buf. The next piece is appended there, so a tag cut by the
  // split becomes whole again.
  unsigned held = 0;
  // With split 0 both ends equal the reply size, so the second round adds no bytes and calls
  // parseBuffer once more on whatever is left, which must also succeed.
  size_t pieces[2] = {split ? split : reply.size(), reply.size()};
  size_t from = 0;
  for (size_t to : pieces) {
    memcpy(buf.data() + held, reply.data() + from, to - from);
    held += (unsigned)(to - from);
    from = to;
    EXPECT_EQ(parser.parseBuffer(buf.data(), &held), BRERR_NONE);
  }
  EXPECT_EQ(parser.cleanupParser(), BRERR_NONE);
  std::string out = mapDump(result);
  // With keep set, the reference passes to the caller, who must dnref the map.
  if (keep) {
    *keep = result;
  } else {
    result->dnref();
  }
  return out;
}

std::string soap(const std::string& body) { return kHead + body + kTail; }

// The contract "files is a list"; the entry with a NULL name ends the array.
const ZVSoapType_s kFilesList[] = {{"files", 1}, {NULL, 0}};

}  // namespace

TEST(ZVCommandParser, ReplyShapes) {
  struct Case {
    const char* name;
    const char* method;
    const ZVSoapType_s* types;
    std::string body;
    std::string want;
  } cases[] = {
      {"leaf and map", "getFiles", NULL,
       "<getFilesResponse><count>2</count><user><name>a</name></user></getFilesResponse>",
       "{\"count\":\"2\",\"user\":{\"name\":\"a\"}}"},
      {"repeated element gives a list", "getFiles", NULL,
       "<getFilesResponse><files><file><id>1</id></file><file><id>2</id></file></files></getFilesResponse>",
       "{\"files\":[{\"id\":\"1\"},{\"id\":\"2\"}]}"},
      {"list by contract of one", "getFiles", kFilesList,
       "<getFilesResponse><files><file><id>1</id></file></files></getFilesResponse>",
       "{\"files\":[{\"id\":\"1\"}]}"},
      {"same without the type list", "getFiles", NULL,
       "<getFilesResponse><files><file><id>1</id></file></files></getFilesResponse>",
       "{\"files\":{\"file\":{\"id\":\"1\"}}}"},
      {"list by contract without children", "getFiles", kFilesList,
       "<getFilesResponse><files>\n  </files></getFilesResponse>", "{\"files\":\"\"}"},
      {"repeated first-level leaf keeps the first", "getFiles", NULL,
       "<getFilesResponse><ids><id>1</id><id>2</id><id>3</id></ids></getFilesResponse>",
       "{\"ids\":{\"id\":\"1\"}}"},
      {"repeated leaf one level deeper", "getFiles", NULL,
       "<getFilesResponse><r><ids><id>1</id><id>2</id><id>3</id></ids></r></getFilesResponse>",
       "{\"r\":{\"ids\":[\"1\",\"2\",\"3\"]}}"},
      {"later first-level value replaces", "getFiles", NULL, "<getFilesResponse><a>1</a><a>2</a></getFilesResponse>",
       "{\"a\":\"2\"}"},
      {"empty first-level element", "getFiles", NULL, "<getFilesResponse><e/><f></f></getFilesResponse>",
       "{\"e\":\"\",\"f\":\"\"}"},
      {"fault", "getFiles", NULL,
       "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>x</faultstring><detail>"
       "<ns:QXError xmlns:ns=\"urn:q\"><errorCode>808</errorCode><errorDescription>File exists</errorDescription>"
       "<errorContext>createFile</errorContext></ns:QXError></detail></soap:Fault>",
       "{\"errorCode\":\"808\",\"errorDescription\":\"File exists\",\"errorContext\":\"createFile\"}"},
      {"other fault element", "getFiles", NULL, "<MorvenaError><errorCode>606</errorCode></MorvenaError>",
       "{\"errorCode\":\"606\"}"},
      {"fault name inside the payload is data", "getFiles", NULL,
       "<getFilesResponse><QXError><errorCode>1</errorCode></QXError></getFilesResponse>",
       "{\"QXError\":{\"errorCode\":\"1\"}}"},
      {"method prefix is case-sensitive", "getUser", NULL, "<GETUSERRESPONSE><a>1</a></GETUSERRESPONSE>", "{}"},
      {"suffix case is free", "getUser", NULL, "<getUserRESULT><a>1</a></getUserRESULT>", "{\"a\":\"1\"}"},
      {"bare method name", "getUser", NULL, "<getUser><a>1</a></getUser>", "{\"a\":\"1\"}"},
      {"longer name is another method", "getUser", NULL, "<getUsersResponse><a>1</a></getUsersResponse>", "{}"},
      {"prefixes dropped", "getUser", NULL, "<ns1:getUserResponse><ns1:a>1</ns1:a></ns1:getUserResponse>",
       "{\"a\":\"1\"}"},
      {"white space rules", "getUser", NULL,
       "<getUserResponse><n xsi:type=\"xsd:string\">  a  </n><m>  b  </m><w>   </w></getUserResponse>",
       "{\"n\":\"  a  \",\"m\":\"b\",\"w\":\"\"}"},
      {"one level of references", "getUser", NULL, "<getUserResponse><t>&amp;lt;&#xE9;</t></getUserResponse>",
       "{\"t\":\"&lt;\\xc3\\xa9\"}"},
      {"leaf after a repetition joins the list", "getUser", NULL,
       "<getUserResponse><r><f><x>1</x></f><f><x>2</x></f><s>t</s></r></getUserResponse>",
       "{\"r\":[{\"x\":\"1\"},{\"x\":\"2\"},\"t\"]}"},
      {"messages is a list", "getUser", NULL,
       "<getUserResponse><messages><m>a</m></messages><features><f>x</f><f>y</f></features></getUserResponse>",
       "{\"messages\":[\"a\"],\"features\":[\"x\",\"y\"]}"},
      {"mismatched end tag is skipped", "getUser", NULL, "<getUserResponse><a><b>1</c></b></a></getUserResponse>",
       "{\"a\":{\"b\":\"1\"}}"},
      {"no method: whole document", NULL, NULL, "<x>1</x>", "{\"Envelope\":{\"Body\":{\"x\":\"1\"}}}"},
  };
  // Other rules in the table: text is trimmed unless xsi:type says string, references are decoded
  // once ("&amp;lt;" gives "&lt;"), and a fault puts the fields of its detail element at the root,
  // where the payload would otherwise go. A response element matches if it is the method name
  // alone or with a Response or Result suffix; otherwise the map stays empty.
  for (const Case& c : cases) {
    EXPECT_EQ(parseReply(soap(c.body), c.method, c.types), c.want) << c.name;
  }
}

TEST(ZVCommandParser, RepeatedFirstLevelLeafIsLogged) {
  // parseBuffer still returns BRERR_NONE for the dropped value, as parseReply checks, so the log
  // line is what tells a maintainer about it. The capture must exist before the parse.
  LogCapture log;
  parseReply(soap("<getFilesResponse><ids><id>1</id><id>2</id></ids></getFilesResponse>"), "getFiles", NULL);
  EXPECT_TRUE(log.contains("  -- ADD VALUE: 1 id -> ROOT CAN'T BE LIST\n"));
}

TEST(ZVCommandParser, ListsAreNamedAndPositionedOnTheirFirstElement) {
  ZVMap* result = NULL;
  parseReply(soap("<getFilesResponse><files><file><id>1</id></file></files></getFilesResponse>"), "getFiles",
             kFilesList, 0, &result);
  ZVListIterator* list = NULL;
  ASSERT_EQ(result->getAtKey("files", ZVTYPE_IID_ZVLISTITERATOR, (void**)&list), BRERR_NONE);
  // The dump does not show the element name, but the list keeps it. The getNext below is made
  // without a rewind and must still yield the first entry.
  EXPECT_STREQ(list->getNamedArgumentName(), "file");
  zvtype_t t = ZVTYPE_IID_IZVMAP;
  IZVMap* first = NULL;
  ASSERT_EQ(list->getNext(&t, (void**)&first), BRERR_NONE);
  EXPECT_STREQ(IZVMap__getStringAtKey(first, "id"), "1");
  first->dnref();
  list->dnref();
  result->dnref();
}

TEST(ZVCommandParser, EverySplitPointGivesTheSameTree) {
  // Prefix, attribute, padded text, reference and nested lists are all present, so that the cuts
  // fall inside each of them.
  std::string body = "<ns1:listFilesResponse><count>3</count><files>";
  for (int i = 0; i < 3; i++)
    body += "<file><name xsi:type=\"xsd:string\"> f" + std::to_string(i) + " &amp; g </name><size>" +
            std::to_string(i * 100) + "</size><tags><tag>a</tag><tag>b</tag></tags></file>";
  body += "</files></ns1:listFilesResponse>";
  const std::string reply = soap(body);
  const std::string want = parseReply(reply, "listFiles", NULL);
  // Checks the unsplit result first; otherwise every split could agree with a tree that is itself
  // wrong.
  ASSERT_NE(want.find("\" f2 & g \""), std::string::npos) << want;
  for (size_t split = 1; split < reply.size(); split++)
    ASSERT_EQ(parseReply(reply, "listFiles", NULL, split), want) << "split at " << split;
}

TEST(ZVCommandParser, DeepNestingIsCutAtThirtyTwo) {
  std::string body = "<getUserResponse>";
  // d0 to d31 make up the 32 levels that are kept. The text sits in d39 but lands in d31, the
  // deepest one left, and <after> shows that the depth is counted back correctly through the
  // dropped end tags.
  for (int i = 0; i < 40; i++) body += "<d" + std::to_string(i) + ">";
  body += "x";
  for (int i = 39; i >= 0; i--) body += "</d" + std::to_string(i) + ">";
  body += "<after>1</after></getUserResponse>";
  std::string got = parseReply(soap(body), "getUser", NULL);
  EXPECT_NE(got.find("{\"d31\":\"x\"}"), std::string::npos) << got;
  EXPECT_EQ(got.find("d32"), std::string::npos) << got;
  EXPECT_NE(got.find("\"after\":\"1\""), std::string::npos) << got;
}

TEST(ZVCommandParser, ReplyNotStartingWithATagFails) {
  ZVMap* result = newResult();
  ZVCommandParserCore parser;
  ASSERT_EQ(parser.initParser("getUser", result, NULL, NULL), BRERR_NONE);
  char buf[] = "HTTP/1.1 500 oops";
  unsigned len = (unsigned)strlen(buf);
  EXPECT_EQ(parser.parseBuffer(buf, &len), BRERR_UNSUPPORTED);
  // Cleanup is also due after a failed parse, and the result must still be empty then.
  ASSERT_EQ(parser.cleanupParser(), BRERR_NONE);
  EXPECT_EQ(result->getMapSize(), 0);
  result->dnref();
}

TEST(ZVCommandParser, DataFilterReceivesTheText) {
  struct Upper {
    // The text comes with a length and is not assumed to be terminated, while add takes -1 for a
    // terminated string. What the filter hands to add is what gets stored, so a filter that skips
    // the call stores nothing by itself.
    static int filter(_zvsoapdata_s* d, const char* text, int len, ZVCommandParser_addValue_t add, void*) {
      std::string s(text, len);
      for (char& ch : s) ch = (char)toupper((unsigned char)ch);
      return add(d, s.c_str(), -1);
    }
  };
  ZVCommandParserDataFilter_s filter = {Upper::filter, NULL};
  ZVMap* result = newResult();
  ZVCommandParserCore parser;
  ASSERT_EQ(parser.initParser("getUser", result, NULL, &filter), BRERR_NONE);
  std::string reply = soap("<getUserResponse><a>abc</a></getUserResponse>");
  std::vector<char> buf(reply.begin(), reply.end());
  unsigned len = (unsigned)buf.size();
  ASSERT_EQ(parser.parseBuffer(buf.data(), &len), BRERR_NONE);
  ASSERT_EQ(parser.cleanupParser(), BRERR_NONE);
  EXPECT_STREQ(result->getStringAtKey("a"), "ABC");
  result->dnref();
}

TEST(ZVCommandParser, FromXmlReadsAStream) {
  std::string reply = soap("<getUserResponse><a>1</a><b><c>2</c></b></getUserResponse>");
  ZVMemStream in(ZVSTREAM_READ, (void*)reply.data(), (int)reply.size(), NULL);
  ZVMap* result = newResult();
  int used = ZVMap__fromXML("getUser", NULL, &in, result);
  EXPECT_EQ(used, (int)reply.size() - 1);  // the final newline follows the root
  EXPECT_EQ(mapDump(result), "{\"a\":\"1\",\"b\":{\"c\":\"2\"}}");
  result->dnref();

  // A text run longer than the buffer is reported, not cut off as success.
  std::string huge = soap("<getUserResponse><a>" + std::string(5000, 'x') + "</a></getUserResponse>");
  ZVMemStream in2(ZVSTREAM_READ, (void*)huge.data(), (int)huge.size(), NULL);
  result = newResult();
  EXPECT_EQ(ZVMap__fromXML("getUser", NULL, &in2, result), BRERR_NOSPACE);
  result->dnref();
}

namespace {
// Death tests match their pattern against stderr, so the log has to go there.
void stderr_sink(void*, const char*, brlog_severity_e, const char* fmt, va_list args) { vfprintf(stderr, fmt, args); }
}  // namespace

TEST(ZVCommandParserDeathTest, SecondInitWithoutCleanupAborts) {
  ZVMap* result = newResult();
  // The block runs in a child process: the sink added there and the abort do not touch this
  // process, which still has to release result.
  EXPECT_DEATH(
      {
        brlog__addSink(stderr_sink, nullptr);
        ZVCommandParserCore parser;
        ASSERT_EQ(parser.initParser("a", result, NULL, NULL), BRERR_NONE);
        brerror__discard(parser.initParser("a", result, NULL, NULL));  // aborts before it returns
      },
      "initParser.*ABORTING");
  result->dnref();
}
