// The RPC transport on the wire: request bytes as a scripted peer receives
// them (Python's XML parser reading the envelope back), the binary form
// against the emulated service, read time-outs and forceClose.
#include "zvsoap.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmdoracle.h"
#include "devservice.h"
#include "httpserverfakes.h"
#include "logcapture.h"
#include "pyoracle.h"
#include "rpcpeer.h"
#include "testsupport.h"
#include "zvhttpserver.h"

using namespace rpcpeer;

namespace {

// Ends just after the opening bracket of the method element, so the bare method name can be
// appended directly.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><";
const char kStyle[] = " soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// The method name is used twice, for the start tag with the encoding style and for the end tag.
// With method m and no arguments the body holds an empty m element, which is what a call without
// arguments must send.
std::string envelopeOf(const std::string& method, const std::string& args) {
  return kHead + method + kStyle + args + "</" + method + "></soapenv:Body></soapenv:Envelope>";
}

// A peer that records every request it reads and answers each with reply.
struct RecordingPeer {
  explicit RecordingPeer(const std::string& answer)
      : peer([this, answer](int fd, int) {
          std::string buffered, request;
          while (readRequest(fd, &buffered, &request)) {
            {
              // The request is stored before the answer goes out, so a test whose call has
              // returned finds that request in last(). The lock ends before sendAll, so a slow
              // send does not hold up a reader.
              std::lock_guard<std::mutex> lock(mu);
              requests.push_back(request);
            }
            if (!LoopbackPeer::sendAll(fd, answer)) return;
          }
        }) {}
  std::string last() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.empty() ? "" : requests.back();
  }
  std::mutex mu;
  std::vector<std::string> requests;
  // Declared last, so mu and requests exist before the handler can run and are destroyed only
  // after the peer.
  LoopbackPeer peer;
};

// The 4 keeps the blank line as part of the head, so a comparison also covers the end of the
// headers. Both this and bodyOf need a request that contains the blank line.
std::string headOf(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 4); }
std::string bodyOf(const std::string& request) { return dechunk(request.substr(request.find("\r\n\r\n") + 4)); }

// Owns one reference to a transport and one to a result map. The second constructor argument of
// ZVSoap, the reactor, is null here, so these transports make synchronous calls only.
struct Soap {
  Soap(const std::string& url, const char* auth = nullptr, int flags = 0, IZVHTTPConnPool* pool = nullptr)
      : soap(new ZVSoap(url.c_str(), nullptr, auth, pool, flags)), map(new ZVMap(nullptr, 1024, 1024, nullptr)) {}
  ~Soap() {
    soap->dnref();
    map->dnref();
  }
  ZVSoap* soap;
  ZVMap* map;
};

// Passes an array and a variable list in the same call, so a test can see which of the two the
// transport uses.
int callVN(ZVSoap* s, ZVMap* map, const char* method, int n, const ZVSoapArg_s* args, ...) {
  va_list va;
  va_start(va, args);
  const int rc = s->syncOpVN(method, map, n, args, va);
  va_end(va);
  return rc;
}

// The null array, not the count of 0, is what selects the variable list: an array that is given
// wins over the list even when its count is 0.
int rawVN(ZVSoap* s, IZVStream* out, const char* method, ...) {
  va_list va;
  va_start(va, method);
  const int rc = s->rawOutOpVN(out, method, 0, nullptr, va);
  va_end(va);
  return rc;
}

// Its single field a lets a test see that the reply was parsed into the map and not merely
// received.
const std::string kOk = reply(200, envelope("<getUserResponse><a>1</a></getUserResponse>"));

}  // namespace

TEST(ZVSoapWire, HeadOrderAndEnvelopeForEachActionForm) {
  struct Case {
    int flags;
    const char* format;
    const char* auth;
    const char* actionLine;
  } cases[] = {
      {0, nullptr, nullptr, "SoapAction: getUser\r\n"},
      {0, "urn:kest#%s", "dXNlcjpwdw==", "SoapAction: urn:kest#getUser\r\n"},
      {ZVSOAP_FLAG_EMPTYACTION, "urn:kest#%s", nullptr, "SoapAction: \"\"\r\n"},
  };
  // Without a format the action is the bare method name, and with one the name replaces %s. In the
  // last case a format is set as well, yet the flag wins and the action is a pair of quotes.
  for (const Case& c : cases) {
    RecordingPeer rp(kOk);
    Soap s(urlOf(rp.peer), c.auth, c.flags);
    if (c.format) {
      ASSERT_EQ(s.soap->setActionFormat(c.format), BRERR_NONE);
    }
    ASSERT_EQ(s.soap->syncOp("getUser", s.map, "valtoken", "a&b", (const char*)NULL), 200);
    EXPECT_STREQ(s.map->getStringAtKey("a"), "1");
    char agent[256];
    BRHTTP__getUserAgent(agent, sizeof(agent));
    // The whole head is compared as one string, so the order of the headers matters and an extra
    // one fails the test. The auth text follows Basic exactly as it was given, without further
    // encoding.
    const std::string want = std::string("POST /svc/api HTTP/1.1\r\n") +
                             (c.auth ? std::string("Authorization: Basic ") + c.auth + "\r\n" : "") + c.actionLine +
                             "Content-Type: text/xml; charset=\"utf-8\"\r\nTransfer-Encoding: chunked\r\n"
                             "Host: 127.0.0.1:" + std::to_string(rp.peer.port()) + "\r\nUser-Agent: " + agent +
                             "\r\n\r\n";
    EXPECT_EQ(headOf(rp.last()), want);
    EXPECT_EQ(bodyOf(rp.last()),
              envelopeOf("getUser", "<valtoken xsi:type=\"xsd:string\">a&amp;b</valtoken>"));
  }
}

TEST(ZVSoapWire, ArgumentsAreEscapedAndReadBackByPython) {
  RecordingPeer rp(kOk);
  Soap s(urlOf(rp.peer));
  // The list is made of name and value pairs and ends at a NULL name. The first NULL here is the
  // value of n, which sends an empty element, so a second NULL is needed to end the list.
  ASSERT_EQ(s.soap->syncOp("setThing", s.map, "v", "<a&\"b'\tc>\n", "n", (const char*)NULL, (const char*)NULL), 200);
  const std::string body = bodyOf(rp.last());
  // The tab is replaced by an underscore while the newline passes unchanged. The markup characters
  // and both kinds of quote become entities.
  EXPECT_EQ(body, envelopeOf("setThing",
                             "<v xsi:type=\"xsd:string\">&lt;a&amp;&quot;b&#x27;_c&gt;\n</v>"
                             "<n xsi:type=\"xsd:string\"></n>"));
  // A separate parser confirms that the entities decode to the original characters. The underscore
  // stays, since the replaced tab cannot be recovered, and the empty element reads as None. The
  // two indexes step from the envelope to the body and then to the method element.
  TempFile f(body);
  EXPECT_EQ(run_python("import xml.etree.ElementTree as E\n"
                       "b = E.parse('" + f.path() + "').getroot()[0][0]\n"
                       "print(repr([(c.tag, c.text) for c in b]))\n"),
            "[('v', '<a&\"b\\'_c>\\n'), ('n', None)]\n");
}

TEST(ZVSoapWire, ArrayFormsWinOverTheListAndCarryMaps) {
  RecordingPeer rp(kOk);
  Soap s(urlOf(rp.peer));
  // The array does hold an entry, but the call passes a count of 0, so neither x nor the valtoken
  // of the list may appear in the request.
  ZVSoapArg_s none[1] = {{"x", (void*)"y", 0}};
  // An array of no entries: the variable list is ignored.
  ASSERT_EQ(callVN(s.soap, s.map, "m", 0, none, "valtoken", "t", (const char*)NULL), 200);
  EXPECT_EQ(bodyOf(rp.last()), envelopeOf("m", ""));

  ZVMap* inner = new ZVMap(nullptr, 1024, 1024, nullptr);
  ASSERT_EQ(inner->setAtKey("k", "v<", 0), BRERR_NONE);
  // The type of each entry tells how its pointer is read: as text for s, and as a map for m, whose
  // keys become child elements.
  ZVSoapArg_s args[] = {{"s", (void*)"t", ZVTYPE_STRING}, {"m", inner, ZVTYPE_IID_IZVMAP}};
  ASSERT_EQ(s.soap->syncOpN("m", s.map, 2, args), 200);
  // The test still owns its reference after the call and gives it up here; passing the map as an
  // argument did not hand it over.
  inner->dnref();
  TempFile f(bodyOf(rp.last()));
  EXPECT_EQ(run_python("import xml.etree.ElementTree as E\n"
                       "b = E.parse('" + f.path() + "').getroot()[0][0]\n"
                       "print(b[0].tag, b[0].text, b[1].tag, b[1][0].tag, b[1][0].text)\n"),
            "s t m k v<\n");
}

TEST(ZVSoapWire, PathDecidesBinaryFormPerCallKind) {
  // A reply with no body lets one answer serve both forms, since there is nothing to parse and the
  // result is just the status.
  const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* path;
    bool raw;
    const char* requestLine;
    const char* type;
  } cases[] = {
      {"/svc/pktm/", false, "POST /svc/pktm/getUser HTTP/1.1", "application/octet-stream"},
      {"/svc/pktm/", true, "POST /svc/pktm/getUser HTTP/1.1", "application/octet-stream"},
      {"/svc/pktm", false, "POST /svc/pktm HTTP/1.1", "text/xml"},
      {"/svc/pktm", true, "POST /svc/pktm/getUser HTTP/1.1", "application/octet-stream"},
      {"/svc/pktmx", true, "POST /svc/pktmx HTTP/1.1", "text/xml"},
  };
  // With a trailing slash both kinds of call use the binary form and append the method to the
  // path. Without it only the raw call does, and it adds the missing slash itself. A path that
  // merely begins with the same letters, such as /svc/pktmx, stays XML.
  for (const Case& c : cases) {
    RecordingPeer rp(empty);
    Soap s(urlOf(rp.peer, c.path));
    ZVMemStream out(ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED, nullptr, 64, nullptr);
    const int rc = c.raw ? rawVN(s.soap, &out, "getUser", "valtoken", "t", (const char*)NULL)
                         : s.soap->syncOp("getUser", s.map, "valtoken", "t", (const char*)NULL);
    EXPECT_EQ(rc, 200) << c.path << " raw " << c.raw;
    const std::string head = headOf(rp.last());
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine) << c.path << " raw " << c.raw;
    // Only the start of the value is matched, so the charset that follows text/xml does not
    // matter.
    EXPECT_NE(head.find(std::string("Content-Type: ") + c.type), std::string::npos) << head;
  }
}

TEST(ZVSoapWire, RawCopyIntoAServerResponseKeepsStatusAndLength) {
  const std::string body = "<x>raw &amp; unparsed</x>";
  LoopbackPeer peer(answerAlways("HTTP/1.1 404 Not Here\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body));
  Soap s(urlOf(peer));
  FakeServerResponse* resp = new FakeServerResponse();
  // When the target stream is a server response, the status, reason and headers are passed on
  // along with the body. The entity in the body must arrive undecoded, because a decoded one would
  // no longer match the copied Content-Length.
  EXPECT_EQ(rawVN(s.soap, resp, "getUser", (const char*)NULL), 404);
  EXPECT_EQ(resp->code, 404);
  EXPECT_EQ(resp->reason, "Not Here");
  EXPECT_EQ(resp->headers, "Content-Length: " + std::to_string(body.size()) + "\n");
  EXPECT_EQ(resp->body, body);
  resp->dnref();
}

TEST(ZVSoapWire, StalledBodyReturnsStatusAfterReadTimeout) {
  LoopbackPeer peer([](int fd, int) {
    std::string buffered;
    if (!readRequest(fd, &buffered)) return;
    // The head promises 500 bytes and far fewer follow, but the x element is complete, so it can
    // be stored before the stall.
    LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<?xml version=\"1.0\"?><a><getUserResponse><x>1</x>");
    LoopbackPeer::readAll(fd);  // until the client gives up
  });
  Soap s(urlOf(peer));
  // Only the last limit is short, so the 300 ms read time-out is what ends the call.
  ASSERT_EQ(s.soap->setTimeout(5000, 5000, 300), BRERR_NONE);
  // The status was already known when the time-out struck, so it is returned in place of an error.
  // What was parsed stays in the map, and replyIncomplete is the only sign that the rest is
  // lacking.
  EXPECT_EQ(s.soap->syncOp("getUser", s.map, (const char*)NULL), 200);
  EXPECT_STREQ(s.map->getStringAtKey("x"), "1");
  EXPECT_EQ(s.soap->replyIncomplete(), 1);
}

TEST(ZVSoapWire, ForceCloseFromAnotherThreadEndsABlockedRead) {
  std::atomic<bool> asked{false};
  LoopbackPeer peer(readThenHold(&asked));
  Soap s(urlOf(peer));  // read time-out 30 s
  std::thread closer([&] {
    while (!asked) usleep(1000);
    // Gives the calling thread time to go from sending the request to blocking in the read, which
    // is the state this test is about.
    usleep(20000);
    brerror__discard(s.soap->forceClose());  // the peer may have closed first
  });
  const int rc = s.soap->syncOp("getUser", s.map, (const char*)NULL);
  closer.join();
  EXPECT_LT(rc, 0);
  // Excludes the time-out as the cause, so the call must have ended through forceClose. The exact
  // error is left open.
  EXPECT_NE(rc, BRERR_TIMEDOUT);
}

// ---- the binary form against the emulated service --------------------------------

class ZVSoapService : public DevServiceSuite<ZVSoapService> {
 protected:
  // Asks the service how many binary calls it has logged. The log may come as an object with an
  // entries field or as a bare list, and both are counted.
  static int pktmEntries() {
    TempFile log(svc_->control("GET", "/log?kind=pktm"));
    const std::string n = run_python("import json\nl = json.load(open('" + log.path() +
                                     "'))\nprint(len(l['entries'] if isinstance(l, dict) else l))");
    return atoi(n.c_str());
  }
};

TEST_F(ZVSoapService, BinaryCallDecodesInServiceAndReplyFillsMap) {
  Soap s(svc_->base() + "/svc/pktm/");
  ASSERT_EQ(s.soap->syncOp("getUser", s.map, "valtoken", svc_->valtoken().c_str(), (const char*)NULL), 200);
  EXPECT_EQ(s.soap->replyIncomplete(), 0);
  // The valtoken comes back in the reply, which shows that the service decoded the binary argument
  // correctly.
  EXPECT_STREQ(s.map->getStringAtKey("valtoken"), svc_->valtoken().c_str());
  IZVMap* user = nullptr;
  zvtype_t t = ZVTYPE_IID_IZVMAP;
  // t states the type wanted, here a nested map. The reference returned belongs to the caller,
  // hence the dnref below.
  ASSERT_EQ(static_cast<IZVMap*>(s.map)->getAtKey("user", &t, (void**)&user), BRERR_NONE);
  EXPECT_STREQ(user->getStringAtKey("email"), "dev@kestrune.test");
  user->dnref();

  // A service fault arrives as a map with status 500.
  ZVMap* fault = new ZVMap(nullptr, 1024, 1024, nullptr);
  // A separate map is used so that no field left from the successful call can be mistaken for part
  // of the fault.
  EXPECT_EQ(s.soap->syncOp("getUser", fault, "valtoken", "bad", (const char*)NULL), 500);
  EXPECT_STREQ(fault->getStringAtKey("errorCode"), "826");
  fault->dnref();
}

TEST_F(ZVSoapService, BinaryPathAndMethodBelow126Characters) {
  const std::string path = "/svc/pktm/";  // 10 characters
  Soap s(svc_->base() + path);
  svc_->clearLog();
  // The limit covers path and method together: 10 + 115 = 125 characters are still sent.
  const std::string fits(125 - path.size(), 'm');
  EXPECT_EQ(s.soap->syncOp(fits.c_str(), s.map, (const char*)NULL), 500);  // unknown method, but sent
  EXPECT_EQ(pktmEntries(), 1);
  // One character more, 10 + 116 = 126, is refused with BRERR_NOSPACE. The count of logged calls
  // stays at 1, so the refusal comes before the request reaches the service.
  const std::string tooLong(126 - path.size(), 'm');
  EXPECT_EQ(s.soap->syncOp(tooLong.c_str(), s.map, (const char*)NULL), BRERR_NOSPACE);
  EXPECT_EQ(pktmEntries(), 1);
}

TEST_F(ZVSoapService, NoLogLineCarriesTokenOrPassword) {
  Verbosity v(1000);
  LogCapture log;
  const char* password = "kestrune-dev";
  // Runs the same calls in the XML and in the binary form, as each must keep secrets out of the
  // log.
  for (const char* path : {"/svc/api", "/svc/pktm/"}) {
    Soap s(svc_->base() + path);
    ASSERT_EQ(s.soap->syncOp("getUser", s.map, "valtoken", svc_->valtoken().c_str(), (const char*)NULL), 200);
    ZVMap* login = new ZVMap(nullptr, 1024, 1024, nullptr);
    ASSERT_EQ(s.soap->syncOp("loginUser", login, "email", "dev@kestrune.test", "password", password,
                             "apisecret", "s3cr3t-value", (const char*)NULL),
              200);
    // Copied before login is released, since the text belongs to the map. A missing token becomes
    // an empty string, so the test fails at the next check and does not crash.
    const std::string issued = login->getStringAtKey("valtoken") ? login->getStringAtKey("valtoken") : "";
    EXPECT_FALSE(issued.empty());
    login->dnref();
    // Without this check the loop below would also pass if nothing had been captured at all.
    EXPECT_TRUE(log.contains("getUser")) << "the log is captured";
    for (const LogLine& l : log.lines()) {
      EXPECT_EQ(l.text.find(svc_->valtoken()), std::string::npos) << l.domain << ": " << l.text;
      EXPECT_EQ(l.text.find(password), std::string::npos) << l.domain << ": " << l.text;
      EXPECT_EQ(l.text.find("s3cr3t-value"), std::string::npos) << l.domain << ": " << l.text;
      // Searching for an empty string succeeds at position 0 of any line, so an empty token would
      // make each line look like a leak.
      if (!issued.empty()) {
        EXPECT_EQ(l.text.find(issued), std::string::npos) << l.domain << ": " << l.text;
      }
    }
  }
}

// ---- event-driven calls -----------------------------------------------------------

namespace {

// Records what an event-driven call's completion hears.
class SoapDone final : public ZVObjBase<IZVSoapComplete> {
 public:
  void notifySoapComplete(ZVSoap*, const char* method, int result) override {
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(result);
    methods.push_back(method);
    // Raised after the result and method are stored, so a thread that sees the new count finds the
    // matching entries already there.
    calls++;
  }
  // Returns 0 when nothing has completed, a value that differs from the statuses and errors the
  // tests expect.
  int last() {
    std::lock_guard<std::mutex> lock(mu);
    return results.empty() ? 0 : results.back();
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<int> results;
  std::vector<std::string> methods;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
};

// An event-driven transport on a reactor the test drives.
struct AsyncSoap {
  explicit AsyncSoap(const std::string& url)
      : soap(new ZVSoap(url.c_str(), reactor.em, nullptr, nullptr, 0)),
        map(new ZVMap(nullptr, 1024, 1024, nullptr)),
        done(new SoapDone()) {}
  ~AsyncSoap() {
    // A test may release the transport early and set the pointer to null, so the destructor must
    // allow for that.
    if (soap) soap->dnref();
    map->dnref();
    done->dnref();
  }
  // The return value only tells whether the call was started; its outcome arrives later through
  // done.
  int start(const char* method, const char* token) {
    return soap->asyncOp(method, map, done, "valtoken", token, (const char*)NULL);
  }
  // The number is the total of completions since done was created, not the number still to come:
  // after one finished call, the next one is awaited with finish(2).
  bool finish(int calls = 1) {
    return reactor.pump([&] { return done->calls.load() >= calls; });
  }
  // Declared first because the constructor hands reactor.em to the transport. It is also destroyed
  // last, after the references to the transport have been dropped.
  rpcpeer::TestReactor reactor;
  ZVSoap* soap;
  ZVMap* map;
  SoapDone* done;
};

}  // namespace

TEST_F(ZVSoapService, AsyncCallCompletesOnceWithTheResultMap) {
  AsyncSoap a(svc_->apiURL());
  const std::string tok = svc_->valtoken();
  ASSERT_EQ(a.start("getUser", tok.c_str()), BRERR_NONE);
  EXPECT_EQ(a.done->calls.load(), 0) << "nothing is heard before the reactor runs";
  // A second call, event-driven or not, waits for the first.
  EXPECT_EQ(a.start("getUser", tok.c_str()), BRERR_BUSY);
  EXPECT_EQ(a.soap->syncOp("getUser", a.map, (const char*)NULL), BRERR_BUSY);
  ASSERT_TRUE(a.finish());
  // The condition is never true, so the reactor runs for the full 200 ms and a wrongly repeated
  // completion would have time to show up.
  a.reactor.pump([] { return false; }, 200);  // nothing more arrives
  EXPECT_EQ(a.done->calls.load(), 1);
  EXPECT_EQ(a.done->last(), 200);
  EXPECT_EQ(a.done->methods[0], "getUser");
  EXPECT_EQ(a.soap->replyIncomplete(), 0);
  EXPECT_STREQ(a.map->getStringAtKey("valtoken"), tok.c_str());
  IZVMap* user = nullptr;
  zvtype_t t = ZVTYPE_IID_IZVMAP;
  ASSERT_EQ(static_cast<IZVMap*>(a.map)->getAtKey("user", &t, (void**)&user), BRERR_NONE);
  EXPECT_STREQ(user->getStringAtKey("email"), "dev@kestrune.test");
  user->dnref();

  // The next call on the kept-alive connection; a service fault is a 500
  // with the fault's fields.
  svc_->addFault(R"({"method": "getUser", "code": 808})");
  ZVMap* fault = new ZVMap(nullptr, 1024, 1024, nullptr);
  ASSERT_EQ(a.soap->asyncOp("getUser", fault, a.done, "valtoken", tok.c_str(), (const char*)NULL), BRERR_NONE);
  ASSERT_TRUE(a.finish(2));
  EXPECT_EQ(a.done->last(), 500);
  EXPECT_STREQ(fault->getStringAtKey("errorCode"), "808");
  fault->dnref();
}

TEST_F(ZVSoapService, AsyncCallEndsOnceWhenTheServerDrops) {
  struct Case {
    const char* rule;
    int want;
  } cases[] = {
      {R"({"method": "getUser", "action": "close"})", BRERR_NOCONN},
      {R"({"method": "getUser", "action": "drop", "after_bytes": 60})", BRERR_EOF},
  };
  for (const Case& c : cases) {
    // The rule is used up by one call, which is why the second call in this pass is answered
    // normally. A close before any reply gives BRERR_NOCONN, while a reply cut after 60 bytes
    // gives BRERR_EOF.
    svc_->addFault(c.rule);
    AsyncSoap a(svc_->apiURL());
    ASSERT_EQ(a.start("getUser", svc_->valtoken().c_str()), BRERR_NONE) << c.rule;
    ASSERT_TRUE(a.finish()) << c.rule;
    a.reactor.pump([] { return false; }, 200);
    EXPECT_EQ(a.done->calls.load(), 1) << c.rule;
    EXPECT_EQ(a.done->last(), c.want) << c.rule;
    // The transport takes the next call on a new connection.
    ASSERT_EQ(a.start("getUser", svc_->valtoken().c_str()), BRERR_NONE) << c.rule;
    ASSERT_TRUE(a.finish(2)) << c.rule;
    EXPECT_EQ(a.done->last(), 200) << c.rule;
  }
}

TEST(ZVSoapAsync, RefusedCallsNeverComplete) {
  int port;
  {
    // The peer lives only long enough to obtain a port number. Once it is gone nothing listens
    // there and a connect is refused.
    LoopbackPeer gone(answerAlways(""));
    port = gone.port();
  }
  // A refused connect is reported at once or through the reactor, once.
  AsyncSoap a("http://127.0.0.1:" + std::to_string(port) + "/svc/api");
  const int rc = a.start("getUser", "t");
  if (rc == BRERR_NONE) {
    ASSERT_TRUE(a.finish());
    EXPECT_EQ(a.done->last(), BRERR_NOCONN);
  } else {
    EXPECT_EQ(rc, BRERR_NOCONN);
  }
  a.reactor.pump([] { return false; }, 100);
  // A failure is reported in one place only: a call refused by asyncOp itself must not reach the
  // completion as well.
  EXPECT_EQ(a.done->calls.load(), rc == BRERR_NONE ? 1 : 0);

  // Without a reactor there is no event-driven call; with one, no
  // synchronous call.
  Soap sync("http://127.0.0.1:" + std::to_string(port) + "/svc/api");
  EXPECT_EQ(sync.soap->asyncOp("getUser", sync.map, a.done, (const char*)NULL), BRERR_FAULT);
  EXPECT_EQ(a.soap->syncOp("getUser", a.map, (const char*)NULL), BRERR_BADSTATE);
  EXPECT_EQ(a.soap->asyncOp("getUser", a.map, nullptr, (const char*)NULL), BRERR_INVAL);
}

TEST(ZVSoapAsync, OwnerMayLetGoWhileTheCallIsPending) {
  RecordingPeer peer(reply(200, envelope("<getUserResponse><x>1</x></getUserResponse>")));
  AsyncSoap a(urlOf(peer.peer));
  ASSERT_EQ(a.start("getUser", "t"), BRERR_NONE);
  a.soap->dnref();  // the call keeps the transport
  // Keeps the destructor of AsyncSoap from releasing the same reference a second time.
  a.soap = nullptr;
  ASSERT_TRUE(a.finish());
  EXPECT_EQ(a.done->last(), 200);
  EXPECT_STREQ(a.map->getStringAtKey("x"), "1");
  // The same request bytes as a synchronous call sends.
  char agent[256];
  BRHTTP__getUserAgent(agent, sizeof(agent));
  EXPECT_EQ(headOf(peer.last()), "POST /svc/api HTTP/1.1\r\nSoapAction: getUser\r\n"
                                 "Content-Type: text/xml; charset=\"utf-8\"\r\nTransfer-Encoding: chunked\r\n"
                                 "Host: 127.0.0.1:" + std::to_string(peer.peer.port()) + "\r\nUser-Agent: " + agent +
                                     "\r\n\r\n");
  EXPECT_EQ(bodyOf(peer.last()), envelopeOf("getUser", "<valtoken xsi:type=\"xsd:string\">t</valtoken>"));
}

// A body far beyond the socket's buffer: the reactor's connection, which
// tries each write once, still sends it whole.
TEST(ZVSoapAsync, LargeBodyGoesOutWhole) {
  RecordingPeer peer(reply(200, envelope("<getUserResponse><x>1</x></getUserResponse>")));
  AsyncSoap a(urlOf(peer.peer));
  // 1 << 20 is 1,048,576 characters, so the body cannot leave in a single write and sending must
  // resume whenever the socket accepts more.
  const std::string big(1 << 20, 'q');
  ASSERT_EQ(a.start("getUser", big.c_str()), BRERR_NONE);
  ASSERT_TRUE(a.finish());
  ASSERT_EQ(a.done->last(), 200);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of a megabyte each on
  // failure.
  EXPECT_TRUE(bodyOf(peer.last()) == envelopeOf("getUser", "<valtoken xsi:type=\"xsd:string\">" + big + "</valtoken>"));
}

// The reactor on a thread of its own, as a program runs it; forceClose
// comes from another thread while the reply stalls.
TEST_F(ZVSoapService, ForceCloseFromAnotherThreadEndsAPendingAsyncCall) {
  svc_->addFault(R"({"method": "getUser", "action": "stall", "seconds": 20})");
  SoapDone* done = new SoapDone();
  // Hands the transport to the main thread. It is set only once asyncOp has succeeded; on failure
  // stop is set, so the wait below ends either way.
  std::atomic<ZVSoap*> started{nullptr};
  std::atomic<bool> stop{false};
  std::thread reactor([&] {
    rpcpeer::TestReactor r;
    ZVSoap* soap = new ZVSoap(svc_->apiURL().c_str(), r.em, nullptr, nullptr, 0);
    ZVMap* map = new ZVMap(nullptr, 1024, 1024, nullptr);
    if (soap->asyncOp("getUser", map, done, "valtoken", svc_->valtoken().c_str(), (const char*)NULL) == 0)
      started = soap;
    else
      stop = true;
    // The reactor thread keeps its own reference to the transport until this returns, so the
    // pointer in started stays usable while the call is pending.
    r.pump([&] { return stop.load() || done->calls.load() > 0; }, 60000);
    soap->dnref();
    map->dnref();
  });
  while (started.load() == nullptr && !stop) usleep(1000);
  ASSERT_NE(started.load(), nullptr);
  // The service spends the stall rule when the request reaches it: from
  // then on the request is under way and its reply held back.
  bool stalled = false;
  // Up to 1000 rounds of 10 ms make about 10 s, less than the 20 s stall, so the reply is still
  // held back when forceClose is called.
  for (int i = 0; i < 1000 && !stalled && !stop; i++) {
    stalled = svc_->control("GET", "/faults").find("\"stall\"") == std::string::npos;
    if (!stalled) usleep(10000);
  }
  EXPECT_TRUE(stalled) << "the request never reached the service";
  brerror__discard(started.load()->forceClose());  // the peer may have closed first
  // After the join the completion can no longer change, so its count and result are final when
  // they are checked.
  reactor.join();
  EXPECT_EQ(done->calls.load(), 1);
  EXPECT_EQ(done->last(), BRERR_NOCONN);
  done->dnref();
}

TEST(ZVSoapWire, OwnConnectionClosedByServerBetweenCallsIsTransparent) {
  const std::string ok = kOk;
  // The handler returns after one answer, which ends the connection although the client expects to
  // keep it alive.
  LoopbackPeer once([ok](int fd, int) {
    std::string buffered;
    if (readRequest(fd, &buffered)) LoopbackPeer::sendAll(fd, ok);
  });
  Soap s(urlOf(once));
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(s.soap->syncOp("getUser", s.map, (const char*)NULL), 200) << i;
    EXPECT_STREQ(s.map->getStringAtKey("a"), "1");
  }
  // Five calls on five connections: each later call found its old connection closed and opened a
  // new one without reporting an error.
  EXPECT_EQ(once.connections(), 5);
}

// What the server does with a call on connection index (0, 1, ...) after
// answering the calls before it on that connection.
enum class Fate { Answer, CloseUnanswered, CloseMidReply };

// Sending a call again is safe only when it went out on a kept-alive
// connection and no byte of the reply came: anything else may have run it.
TEST(ZVSoapWire, CallGoesAgainOnlyAfterAnIdleCloseOnAReusedConnection) {
  struct Case {
    const char* name;
    int answeredFirst;  // calls answered on the first connection before the fate
    Fate fate;
    int wantCalls;      // the last call's requests the server read, in all
    int wantStatus;     // of the last call; 0: any failure
  } cases[] = {
      {"fresh connection closed after reading", 0, Fate::CloseUnanswered, 1, 0},
      {"fresh connection closed mid-reply", 0, Fate::CloseMidReply, 1, 0},
      {"reused connection closed mid-reply", 1, Fate::CloseMidReply, 1, 0},
      {"reused connection closed before any reply byte", 1, Fate::CloseUnanswered, 2, 200},
  };
  for (const Case& c : cases) {
    // Counts only removeFile requests, so the getUser calls that first bring the connection into
    // reuse do not affect the result.
    std::atomic<int> removes{0};
    const std::string ok = kOk;
    LoopbackPeer peer([&removes, &c, ok](int fd, int index) {
      std::string buffered, request;
      for (int served = 0; readRequest(fd, &buffered, &request); served++) {
        if (request.find("removeFile") != std::string::npos) removes++;
        // Connections after the first are answered normally, so a call that is sent again succeeds
        // there. On the first one the fate strikes once answeredFirst calls have been served.
        if (index > 0 || served < c.answeredFirst) {
          if (!LoopbackPeer::sendAll(fd, ok)) return;
          continue;
        }
        // Twelve bytes are enough for the client to know that a reply has begun, but not for a
        // complete one. Returning afterwards ends the connection.
        if (c.fate == Fate::CloseMidReply) LoopbackPeer::sendAll(fd, ok.substr(0, 12));
        return;
      }
    });
    Soap s(urlOf(peer));
    for (int i = 0; i < c.answeredFirst; i++) ASSERT_EQ(s.soap->syncOp("getUser", s.map, (const char*)NULL), 200);
    const int rc = s.soap->syncOp("removeFile", s.map, (const char*)NULL);
    if (c.wantStatus != 0) {
      EXPECT_EQ(rc, c.wantStatus) << c.name;
    } else {
      // A cut reply may surface as a negative result or as a status with replyIncomplete set, and
      // both count as failure here.
      EXPECT_TRUE(rc < 0 || s.soap->replyIncomplete()) << c.name << " " << rc;
    }
    // In the last case the request is read once on connection 0, which closes unanswered, and once
    // on connection 1, which answers: 2 requests and status 200. In the other cases a second
    // request would mean the call was wrongly repeated.
    EXPECT_EQ(removes.load(), c.wantCalls) << c.name;
  }
}

// Bytes the server sends unasked after a reply are no answer to the next
// call: the connection they wait on is given up for a new one, whether they
// came with the reply or after the call had ended.
TEST(ZVSoapWire, UnaskedBytesAfterAReplyAreNotTheNextReply) {
  const std::string first = reply(200, envelope("<getUserResponse><a>1</a></getUserResponse>"));
  const std::string stale = reply(200, envelope("<getUserResponse><a>stale</a></getUserResponse>"));
  const std::string second = reply(200, envelope("<getUserResponse><a>2</a></getUserResponse>"));
  for (bool withReply : {true, false}) {
    // These flags order the two threads. In the second pass the stale bytes go out only after the
    // first call has returned, and in both passes the next call starts only after they have been
    // sent.
    std::atomic<bool> callEnded{false}, staleSent{false};
    LoopbackPeer peer([&](int fd, int index) {
      std::string buffered;
      if (index == 0) {
        if (!readRequest(fd, &buffered)) return;
        // In the first pass the stale reply follows the real one in the same send, so its bytes
        // may already be in the client's buffer when the first call ends.
        LoopbackPeer::sendAll(fd, withReply ? first + stale : first);
        while (!withReply && !callEnded) usleep(1000);
        if (!withReply) LoopbackPeer::sendAll(fd, stale);
        staleSent = true;
        // Keeps the first connection open, so the client cannot notice a close and has only the
        // unread bytes to tell it that the connection is unfit for reuse.
        LoopbackPeer::readAll(fd);
        return;
      }
      while (readRequest(fd, &buffered))
        if (!LoopbackPeer::sendAll(fd, second)) return;
    });
    Soap s(urlOf(peer));
    ASSERT_EQ(s.soap->setTimeout(5000, 5000, 5000), BRERR_NONE);
    ASSERT_EQ(s.soap->syncOp("getUser", s.map, (const char*)NULL), 200);
    EXPECT_STREQ(s.map->getStringAtKey("a"), "1");
    callEnded = true;
    while (!staleSent) usleep(1000);
    ASSERT_EQ(s.soap->syncOp("getUser", s.map, (const char*)NULL), 200);
    EXPECT_STREQ(s.map->getStringAtKey("a"), "2") << withReply;
    // Two connections prove that the first was given up although the server had not closed it.
    // Reading a as 2 alone would not show where the answer came from.
    EXPECT_EQ(peer.connections(), 2) << withReply;
  }
}
