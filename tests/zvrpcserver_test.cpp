/*
 * Exercises an RPC server, in most tests through real HTTP requests on a loopback port and
 * otherwise by calling its functions directly. The fixture builds an HTTP server, creates the RPC
 * server from a static method table with an access check that refuses, and registers it under
 * /svc/zvmon. Tests then send calls by curl, raw socket, Python or the project's own client, and
 * check the reply, the log or whether the handler ran. The handlers run on the pool's threads, so
 * what they share with a test is atomic or locked. A test that checks the handler count sets it to
 * zero before the request, because the count outlives a single call.
 */
#include "zvrpcserver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmdoracle.h"
#include "httpserverfakes.h"
#include "logcapture.h"
#include "pyoracle.h"
#include "tcpharness.h"
#include "zvrpcgeneric.h"
#include "zvrpctoken.h"
#include "zvtestvalues.h"

namespace {

// echo: returns its arguments; "args" has a required "a" and a validated "v".
brerror_t echoHandler(const ZVRPCMethodSpec_s*, IZVRPCContext*, IZVRPCEnvelope* in, IZVRPCEnvelope* out) {
  // The loop below ends on the iterator's first nonzero result or on a failed add; only the failed
  // add is returned as an error.
  IZVIter* it = NULL;
  brerror_t rc = in->iterateArgumentNames(&it);
  if (rc != 0) return rc;
  zvtype_t t;
  void* v;
  // The type goes in by address, so the comma expression sets it again before each step, and the
  // value of getNext decides whether the loop goes on.
  while (rc == 0 && (t = ZVTYPE_STRING, it->getNext(&t, &v)) == 0) {
    const char* name = (const char*)v;
    const char* val = in->getArgument(name);
    // A name without a value is passed over rather than copied as an empty text.
    if (val) rc = out->addArgument(name, val);
  }
  it->dnref();
  return rc;
}

// Checks the call's surroundings before it answers: a wrong thread context or input envelope gives
// BRERR_BADSTATE, so any test that sees "4.5.5" has also shown that both were right.
brerror_t versionHandler(const ZVRPCMethodSpec_s*, IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out) {
  IZVRPCContext* cur = NULL;
  // The handler runs as the thread's current call.
  if (ZVRPCServer__getThreadContext(&cur) != 0 || cur != ctx) return BRERR_BADSTATE;
  // The getter handed out a reference along with the pointer, so it is dropped once the comparison
  // is done; the same goes for the envelope below.
  cur->dnref();
  IZVRPCEnvelope* got = NULL;
  if (ctx->getInputEnvelope(&got) != 0 || got != in) return BRERR_BADSTATE;
  got->dnref();
  return out->addArgument("version", "4.5.5");
}

// The code returned here is not what the caller sees: the server reports a failing handler as
// fault 607.
brerror_t failHandler(const ZVRPCMethodSpec_s*, IZVRPCContext*, IZVRPCEnvelope*, IZVRPCEnvelope*) {
  return BRERR_TIMEDOUT;
}

// Counted on the pool's threads, read by the test's.
std::atomic<int> g_handlerCalls{0};
// Adds no output arguments, so a successful JSON call answers "{}".
brerror_t countHandler(const ZVRPCMethodSpec_s*, IZVRPCContext*, IZVRPCEnvelope*, IZVRPCEnvelope*) {
  g_handlerCalls++;
  return 0;
}

// Accepts a value when its leading run of digits is as long as the whole text. "12" gives 2 == 2
// and passes, "x1" gives 0 against 2 and returns 611, and an empty text passes as 0 == 0. The 611
// reaches the client unchanged as the fault code.
brerror_t digitsOnly(const ZVRPCMethodSpec_s*, const ZVRPCArgSpec_s*, IZVRPCContext*, IZVRPCEnvelope*,
                     const char* value) {
  return strspn(value, "0123456789") == strlen(value) ? 0 : 611;
}

// Each row holds a name, a default, flags and a validator, and a NULL name ends the list. A call
// with only a=1 gets d=dflt added, while "v" stays absent and its validator raises no fault.
const ZVRPCArgSpec_s kArgs[] = {
    {"a", NULL, ZVRPC_ARG_REQUIRED, NULL},
    {"v", NULL, 0, digitsOnly},
    {"d", "dflt", 0, NULL},
    {"valtoken", NULL, ZVRPC_ARG_FROMREQUEST, NULL},
    {NULL, NULL, 0, NULL},
};

// The token may come as an argument or, through the FROMREQUEST flag, from the request's header;
// either way the validator decides before the handler runs.
const ZVRPCArgSpec_s kUserArgs[] = {
    {"valtoken", NULL, ZVRPC_ARG_REQUIRED | ZVRPC_ARG_FROMREQUEST, ZVRPCUserTokenValidator},
    {NULL, NULL, 0, NULL},
};

// Without the FROMREQUEST flag, the tests pass this token as an ordinary argument.
const ZVRPCArgSpec_s kAppArgs[] = {
    {"apptoken", NULL, ZVRPC_ARG_REQUIRED, ZVRPCAppTokenValidator},
    {NULL, NULL, 0, NULL},
};

// "secret" lacks the PUBLIC flag, so the access check decides it and the call ends in fault 606.
// "nohandler" is listed but has no function, and answers 602 just like a name that is not in the
// table. The row with a NULL name ends the table.
const ZVRPCMethodSpec_s kTable[] = {
    {"getVersion", ZVRPC_METHOD_PUBLIC, NULL, versionHandler},
    {"echo", ZVRPC_METHOD_PUBLIC, NULL, echoHandler},
    {"args", ZVRPC_METHOD_PUBLIC, kArgs, echoHandler},
    {"secret", 0, NULL, echoHandler},
    {"fail", ZVRPC_METHOD_PUBLIC, NULL, failHandler},
    {"count", ZVRPC_METHOD_PUBLIC, NULL, countHandler},
    {"nohandler", ZVRPC_METHOD_PUBLIC, NULL, NULL},
    {"whoami", ZVRPC_METHOD_PUBLIC, kUserArgs, countHandler},
    {"appcall", ZVRPC_METHOD_PUBLIC, kAppArgs, countHandler},
    {NULL, 0, NULL, NULL},
};

// Refuses whatever it is asked about, so a public method that succeeds shows that this check did
// not stand in its way.
class DenyAll : public ZVObjBase<IZVRPCACL> {
 public:
  brerror_t checkAccess(const ZVRPCMethodSpec_s*, IZVRPCContext*, IZVRPCEnvelope*, IZVRPCEnvelope*) override {
    return BRERR_NOTAUTH;
  }

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
};

// Keeps the texts of the events it gets; suppresses the log line of calls
// to "count".
class EventSink : public ZVObjBase<IZVRPCServerAccessEventSink> {
 public:
  brerror_t notifyAccessEvent(IZVRPCContext*, IZVRPCEnvelope* in, IZVRPCEnvelope*, IZVMap* ev) override {
    std::string text;
    // The keys are read in a fixed order and a missing one is written as "-", so a test can
    // compare the whole text, for example "rpc_ecode=-;" for a call without a fault.
    for (const char* k : {"source_ip", "http_method", "http_path", "http_respcode", "http_useragent", "rpc_method",
                          "rpc_intype", "rpc_outtype", "rpc_ecode", "rpc_emsg"}) {
      const char* v = ev->getStringAtKey(k);
      text += std::string(k) + "=" + (v ? v : "-") + ";";
    }
    // Taken only for the append: events may come from several pool threads at once, and building
    // the text needs no shared state.
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(text);
    // The method name is read through the concrete envelope class. BRERR_HANDLED is the answer
    // that keeps the server from writing its own access line.
    return strcmp(((ZVRPCEnvelope*)in)->getMethodName(), "count") == 0 ? BRERR_HANDLED : 0;
  }
  // Guards events while calls run; the test reads the vector without it, after taking the sink off
  // the server.
  std::mutex mu;
  std::vector<std::string> events;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
};

class RpcServerTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the HTTP server must exist before it becomes a client factory,
  // and the port is known only after listening. The handler is registered last, which is early
  // enough because no test sends a request before this returns.
  void SetUp() override {
    h_.reset(new TcpHarness(4, 5000, "TCP-RPCTEST"));
    ASSERT_EQ(ZVHTTPServer__new(&http_), 0);
    ASSERT_EQ(h_->server()->addClientFactory(http_, 0), 0);
    port_ = h_->listenLoopback();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(h_->server()->startupServer(), BRERR_NONE);
    DenyAll* acl = new DenyAll();
    ASSERT_EQ(ZVRPCServer__new(&rpc_, kTable, acl), 0);
    // Drops the test's own reference. Later calls to "secret" depend on the RPC server having kept
    // one.
    acl->dnref();
    ASSERT_EQ(http_->registerHandler("/svc/zvmon", rpc_), 0);
  }
  // The harness goes first, while http_ and rpc_ are still referenced here, and the handler is
  // unregistered before either reference is dropped.
  void TearDown() override {
    h_.reset();
    ASSERT_EQ(http_->unregisterHandler("/svc/zvmon", rpc_), BRERR_NONE);
    rpc_->dnref();
    http_->dnref();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The arguments pass through a shell, so a URL containing "&" must come already quoted. Error
  // output is folded into the result, which makes a failed connection show up in the test's
  // message, and the time limit keeps a stuck server from hanging the run.
  std::string curl(const std::string& args) { return run_command("curl -sS --max-time 10 " + args + " 2>&1"); }
  // Sends the bytes exactly as given on a fresh connection, which allows requests curl would not
  // produce. When closed is passed, it tells whether the server ended the connection.
  std::string exchange(const std::string& raw, bool* closed = nullptr, int waitMs = 500) {
    TestClient c = TestClient::tcp(port_);
    c.send(raw);
    return c.recv(waitMs, closed);
  }
  // The prelude supplies the pktm codec that the scripts use, and PORT is defined ahead of the
  // body so that scripts can build their URLs with it.
  std::string py(const std::string& body) {
    return run_python(pktmPeerPrelude() + "import urllib.request, urllib.error, json\nPORT=" + std::to_string(port_) +
                      "\n" + body);
  }

  std::unique_ptr<TcpHarness> h_;
  IZVHTTPServer* http_ = nullptr;
  IZVRPCServer* rpc_ = nullptr;
  uint16_t port_ = 0;
};

// Gives an empty text both for an empty body and for a reply whose headers never ended, so a test
// expecting "" must check the status line as well.
std::string bodyOf(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// The SOAP envelope around a call's element.
const char kSoapOpen[] = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>";
const char kSoapClose[] = "</soapenv:Body></soapenv:Envelope>";

// A POST of body framed by its Content-Length.
std::string sizedPost(const std::string& path, const std::string& body) {
  // The length always fits the body, so a damaged call sent this way is damaged in its content and
  // not in its HTTP framing.
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace

TEST(RpcEnvelope, ArgumentReadersAndOrder) {
  IZVRPCEnvelope* e = NULL;
  ASSERT_EQ(ZVRPCEnvelope__new(&e), 0);
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"0x10", 16}, {"012", 0}, {"-5", 0}, {"42", 42}};
  // "012" reads as 0: the library's reader takes no octal and stops there.
  for (const Case& c : cases) {
    // Adding under the same name replaces the value, so each round reads only its own text.
    ASSERT_EQ(e->addArgument("n", c.text), 0);
    EXPECT_EQ(e->getArgumentInt("n"), c.want) << c.text;
  }
  // A missing number reads as -1, distinct from the 0 that "-5" gives, while a missing time
  // further down reads as 0.
  EXPECT_EQ(e->getArgumentInt("absent"), -1);
  EXPECT_EQ(e->getArgumentInt64("absent"), -1);
  ASSERT_EQ(e->addArgument("t", "2024-03-01 10:20:30"), 0);
  ASSERT_EQ(e->addArgument("tf", "2024-03-01 10:20:30.250"), 0);
  ASSERT_EQ(e->addArgument("td", "1700000000123"), 0);
  // Comparing the two readings, not their absolute values, keeps the test independent of the time
  // zone: only the .250 part remains, as 250 milliseconds.
  EXPECT_EQ(e->getArgumentTime("tf") - e->getArgumentTime("t"), 250);
  // A text of digits alone is taken as a count of milliseconds and comes back unchanged.
  EXPECT_EQ(e->getArgumentTime("td"), 1700000000123ll);
  EXPECT_EQ(e->getArgumentTime("absent"), 0);
  // A second add keeps the later value and moves the name to the end.
  ASSERT_EQ(e->addArgument("n", "7"), 0);
  IZVIter* it = NULL;
  ASSERT_EQ(e->iterateArgumentNames(&it), 0);
  std::string order;
  zvtype_t t;
  void* v;
  while ((t = ZVTYPE_STRING, it->getNext(&t, &v)) == 0) order += std::string((const char*)v) + ",";
  it->dnref();
  // "n" was added first, but its last add came after the three times, so it is listed last.
  EXPECT_EQ(order, "t,tf,td,n,");
  EXPECT_STREQ(e->getArgument("n"), "7");
  IZVRPCContext* ctx = NULL;
  ASSERT_EQ(ZVRPCContext__new(&ctx, NULL, NULL, NULL, NULL, NULL, 0, NULL), 0);
  IZVRPCEnvelope* in = NULL;
  // A context made without an input envelope reports BRERR_NOENT, so there is no reference in "in"
  // to drop.
  EXPECT_EQ(ctx->getInputEnvelope(&in), BRERR_NOENT);
  ctx->dnref();
  e->dnref();
}

// The segment after /svc/zvmon selects the type, and the second argument is the fallback for a
// segment that names none. So "getVersion" and "jsonx" give 0x4 back, as a NULL path does, while
// an empty segment gives the same 0x1 as "rest". The upper-case "XML" is recognised too.
TEST(RpcEnvelope, PathTypeTable) {
  struct Case {
    const char* path;
    unsigned want;
  } cases[] = {
      {"/svc/zvmon/getVersion", 0x4},   {"/svc/zvmon/soap/getVersion", 0x8}, {"/svc/zvmon/j/getVersion", 0x4},
      {"/svc/zvmon//getVersion", 0x1},  {"/svc/zvmon/XML/m", 0x10},          {"/svc/zvmon/pktm/m", 0x60},
      {"/svc/zvmon/rest/m?a=1", 0x1},   {"/svc/zvmon/json", 0x4},            {NULL, 0x4},
      {"/svc/zvmon/jsonx/m", 0x4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZVRPCServer__parsePathInfoForAPIType(c.path, 0x4), c.want) << (c.path ? c.path : "NULL");
  }
}

TEST_F(RpcServerTest, JsonAndSoapFormsOfOneCall) {
  std::string json = curl("-i " + url("/svc/zvmon/getVersion"));
  EXPECT_NE(json.find("Content-Type: application/x-javascript;charset=utf-8"), std::string::npos) << json;
  // Reading the reply with Python's parser shows that it is valid JSON, which a text search would
  // not.
  std::string parsed = py("print(json.loads(urllib.request.urlopen('http://127.0.0.1:%d/svc/zvmon/getVersion' % PORT)"
                          ".read())['version'])");
  EXPECT_EQ(parsed, "4.5.5\n");
  for (const char* kind : {"soap", "xml"}) {
    std::string xml = curl(url(std::string("/svc/zvmon/") + kind + "/getVersion"));
    EXPECT_NE(xml.find("<qx:getVersionResponse xmlns:qx=\"http://"), std::string::npos) << xml;
    EXPECT_NE(xml.find("/schema/2008\">"), std::string::npos) << xml;
    // The reply stands between single quotes for the shell, which works as long as it contains
    // none itself. The "OK" is printed only if xmllint finds the text well formed.
    std::string lint = run_command("printf '%s' '" + xml + "' | xmllint --noout - 2>&1 && echo OK");
    EXPECT_EQ(lint, "OK\n") << xml;
  }
}

// Neither path segment names a type or a method, so the query key has to supply the method. That
// key is consumed: the echoed body has only "a" and "b". An escape that cannot be decoded, such as
// %zz, stays as it was sent.
TEST_F(RpcServerTest, QueryNamesTheMethodAndDecodesValues) {
  for (const char* key : {"method", "op", "operation"}) {
    std::string body = curl("'" + url(std::string("/svc/zvmon/any/where?") + key + "=echo&a=x%20y&b=%zz") + "'");
    EXPECT_EQ(body, "{\"a\":\"x y\",\"b\":\"%zz\"}\n") << key;
  }
  // A POST of the rest type takes the URL's arguments and leaves the body.
  std::string rest = curl("-X POST --data-binary 'not xml' " + url("/svc/zvmon/rest/echo?a=1"));
  // Although the request carried no XML, the rest type answers in XML.
  EXPECT_NE(rest.find("<a>1</a>"), std::string::npos) << rest;
}

// Arguments that were sent come first in the answer, then the completed ones in table order:
// a=1&v=12 returns a, v, d. Once "a" is missing the call fails with 600, though "v" is good.
TEST_F(RpcServerTest, ArgumentCompletionAndFaultCodes) {
  struct Case {
    const char* path;
    const char* header;
    const char* want;
  } cases[] = {
      {"/svc/zvmon/args?a=1&v=12", "", "{\"a\":\"1\",\"v\":\"12\",\"d\":\"dflt\"}"},
      {"/svc/zvmon/args?a=1", "X-QXVALTOKEN: tok123", "{\"a\":\"1\",\"d\":\"dflt\",\"valtoken\":\"tok123\"}"},
      {"/svc/zvmon/args?a=1", "Cookie: valtoken=fromcookie", "{\"a\":\"1\",\"d\":\"dflt\",\"valtoken\":\"fromcookie\"}"},
      {"/svc/zvmon/args?v=1", "", "'ecode': 600"},
      {"/svc/zvmon/args?a=1&v=x1", "", "'ecode': 611"},
      {"/svc/zvmon/nosuch", "", "'ecode': 602"},
      {"/svc/zvmon/nohandler", "", "'ecode': 602"},
      {"/svc/zvmon/secret", "", "'ecode': 606"},
      {"/svc/zvmon/fail", "", "'ecode': 607"},
  };
  for (const Case& c : cases) {
    // An empty header text means no -H option at all, so the first case really is sent without a
    // token.
    std::string h = c.header[0] ? std::string("-H '") + c.header + "' " : "";
    std::string out = curl(h + "'" + url(c.path) + "'");
    EXPECT_NE(out.find(c.want), std::string::npos) << c.path << ": " << out;
  }
}

TEST_F(RpcServerTest, JsonFaultIsByteExactAndKeepsTheConnection) {
  bool closed = false;
  std::string reply = exchange("GET /svc/zvmon/nosuch HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  // Keys stand in single quotes and the message in double quotes, so a JSON parser would reject
  // this text; it has to be compared as bytes.
  std::string body = std::string("{'ZV-EXCEPTION': {'ecode': 602, 'message': \"") + zverrcode_tostring(ZVRPC_FAULT_NOMETHOD) + "\"}}\n";
  // The first 36 characters are the whole status line with its line end.
  EXPECT_EQ(reply.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n") << reply;
  EXPECT_EQ(bodyOf(reply), body);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << reply;
  // The length tells the client where the body ends, so the server need not close to mark it.
  EXPECT_FALSE(closed);
  // The xml type answers the same fault in SOAP form with status 200.
  std::string xml = curl("-i " + url("/svc/zvmon/xml/nosuch"));
  EXPECT_EQ(xml.substr(0, 15), "HTTP/1.1 200 OK") << xml;
  EXPECT_NE(xml.find("<qx:errorCode>602</qx:errorCode>"), std::string::npos) << xml;
  std::string lint = run_command("printf '%s' '" + bodyOf(xml) + "' | xmllint --noout - 2>&1 && echo OK");
  EXPECT_EQ(lint, "OK\n");
}

// The base URL alone selects the wire format: the plain path makes the client speak SOAP and the
// pktm path binary. Both must give the same values and the same fault codes.
TEST_F(RpcServerTest, ProjectClientOverSoapAndBinary) {
  for (const char* base : {"/svc/zvmon", "/svc/zvmon/pktm/"}) {
    ZVRPCGeneric* c = new ZVRPCGeneric(url(base).c_str(), nullptr, nullptr, nullptr, 0);
    // The value contains characters that XML has to escape, so it survives the SOAP round only if
    // both sides escape and unescape it. NULL ends the argument list.
    EXPECT_EQ(c->syncOp("args", "a", "x<&>y", "v", "77", NULL), 0) << base;
    EXPECT_STREQ(c->getArgumentByName("a"), "x<&>y") << base;
    EXPECT_STREQ(c->getArgumentByName("d"), "dflt") << base;
    struct Case {
      const char* method;
      const char* a;
      const char* v;
      int code;
    } faults[] = {{"nosuch", "1", "1", ZVRPC_FAULT_NOMETHOD},
                  {"args", NULL, "1", ZVRPC_FAULT_BADARG},
                  {"secret", "1", "1", ZVRPC_FAULT_DENIED},
                  {"args", "1", "bad", 611}};
    for (const Case& f : faults) {
      // A NULL "a" has to be left out of the call altogether, because a NULL among the variable
      // arguments would end the list early.
      int rc = f.a ? c->syncOp(f.method, "a", f.a, "v", f.v, NULL) : c->syncOp(f.method, "v", f.v, NULL);
      // Every fault gives the same return value; which fault it was has to be read separately.
      EXPECT_EQ(rc, BRERR_FAULT) << base << " " << f.method;
      // The binary fault is keyed "ecode"; the client looks for "errorCode"
      // only in SOAP faults, so the code is read from the result here.
      int code = strstr(base, "pktm") ? atoi(c->getArgumentByName("ecode") ? c->getArgumentByName("ecode") : "0")
                                      : c->getLastErrorCode();
      EXPECT_EQ(code, f.code) << base << " " << f.method;
    }
    c->dnref();
  }
}

TEST_F(RpcServerTest, TokenValidatorsOverTheProjectClient) {
  // Both tokens are made from the same first value and differ in the second, so "other" is well
  // formed but is not the one being held.
  const std::string held = sessionTokenFor(0x31), other = sessionTokenFor(0x31, 2);
  // The held token is set through a free function and does not belong to rpc_, so it would outlast
  // this fixture; the test clears it near the end.
  ASSERT_EQ(ZVRPCToken__setUserToken(held.c_str()), 0);
  char app[ZVRPCTOKEN_APP_TEXT_LEN + 1];
  ASSERT_EQ(ZVRPCToken__issueAppToken(app, sizeof app, 600000), 0);
  std::string forged = app;
  // Swapping between two letters guarantees a change whatever the tenth position held: "Q" becomes
  // "R", and anything else becomes "Q".
  forged[10] = forged[10] == 'Q' ? 'R' : 'Q';
  struct Case {
    const char* method;
    const char* name;
    const char* value;
    int code;  // 0: the call succeeds
  } cases[] = {{"whoami", "valtoken", held.c_str(), 0},
               {"whoami", "valtoken", other.c_str(), ZVERRCODE_INVALID_TOKEN},
               {"whoami", "valtoken", "short", ZVERRCODE_INVALID_TOKEN},
               {"appcall", "apptoken", app, 0},
               {"appcall", "apptoken", forged.c_str(), ZVERRCODE_INVALID_TOKEN},
               {"appcall", "apptoken", held.c_str(), ZVERRCODE_INVALID_TOKEN}};
  for (const char* base : {"/svc/zvmon", "/svc/zvmon/pktm/"}) {
    ZVRPCGeneric* c = new ZVRPCGeneric(url(base).c_str(), nullptr, nullptr, nullptr, 0);
    for (const Case& k : cases) {
      g_handlerCalls = 0;
      // The call returns only after the answer has come, so the handler count can be read right
      // after it without waiting.
      int rc = c->syncOp(k.method, k.name, k.value, NULL);
      EXPECT_EQ(rc, k.code ? BRERR_FAULT : 0) << base << " " << k.method << " " << k.value;
      if (k.code) {
        int code = strstr(base, "pktm") ? atoi(c->getArgumentByName("ecode") ? c->getArgumentByName("ecode") : "0")
                                        : c->getLastErrorCode();
        EXPECT_EQ(code, k.code) << base << " " << k.method << " " << k.value;
      }
      EXPECT_EQ(g_handlerCalls, k.code ? 0 : 1) << "a refused token never reaches the handler";
    }
    c->dnref();
  }
  // The session token from the request header, as a browser page sends it.
  EXPECT_EQ(curl("-H 'X-QXVALTOKEN: " + held + "' '" + url("/svc/zvmon/whoami") + "'"), "{}\n");
  EXPECT_NE(curl("-H 'X-QXVALTOKEN: " + other + "' '" + url("/svc/zvmon/whoami") + "'").find("'ecode': 826"),
            std::string::npos);
  // Signed out: the token once held is refused.
  ASSERT_EQ(ZVRPCToken__setUserToken(NULL), 0);
  ZVRPCGeneric* c = new ZVRPCGeneric(url("/svc/zvmon").c_str(), nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(c->syncOp("whoami", "valtoken", held.c_str(), NULL), BRERR_FAULT);
  EXPECT_EQ(c->getLastErrorCode(), ZVERRCODE_INVALID_TOKEN);
  c->dnref();
}

// The values of a call and its answer reach the log at the dump's own
// (debug) severity only: at the usual verbosity neither is written.
TEST_F(RpcServerTest, BinaryRoundTripThroughThePeerCodec) {
  // Has to exist before the request, since the two checks at the end look for lines written during
  // it.
  LogCapture log;
  // The doubled backslash leaves the escape for Python to resolve, so the value travels as a
  // non-ASCII character and is printed as the two bytes c3 b6. urlopen raises on status 500, which
  // is why the fault is printed in the except branch.
  std::string out = py(
      "body = pktm.encode_map([('a', 'hello'), ('b', 'w\\u00f6rld')])\n"
      "r = urllib.request.urlopen(urllib.request.Request('http://127.0.0.1:%d/svc/zvmon/pktm/echo' % PORT, data=body))\n"
      "print(r.headers['Content-Type'], r.headers['Transfer-Encoding'])\n"
      "print(pktm.decode_map(r.read()))\n"
      "try:\n"
      "  urllib.request.urlopen(urllib.request.Request('http://127.0.0.1:%d/svc/zvmon/pktm/nosuch' % PORT, data=body))\n"
      "except urllib.error.HTTPError as e:\n"
      "  print(e.code, pktm.decode_map(e.read()))\n");
  EXPECT_EQ(out,
            "application/octet-stream chunked\n[('a', 'hello'), ('b', 'w\xc3\xb6rld')]\n500 [('ecode', '602'), "
            "('message', '" + std::string(zverrcode_tostring(ZVRPC_FAULT_NOMETHOD)) + "')]\n");
  EXPECT_FALSE(log.contains("HGPKTMESSAGE"));
  EXPECT_FALSE(log.contains("hello"));
}

TEST_F(RpcServerTest, MalformedBinaryNeverCallsTheMethod) {
  // Starts from one string field and wraps it in a message sixty times, so the reader meets sixty
  // nested levels. The result is printed as hex because the script's output comes back as text.
  std::string bomb = py(
      "import sys\nf = [(1, pktm.STR, b'map')]\n"
      "for i in range(60): f = [(1, pktm.MSG, f)]\n"
      "sys.stdout.write(pktm.encode_fields(f).hex())\n");
  std::string bombBytes = unhexBytes(bomb);
  // The first cases promise more bytes than they send, 50 against 3 for example. The last three
  // send all they promise, but the bytes do not form a complete message.
  struct Case {
    const char* what;
    std::string raw;
  } cases[] = {
      {"short body", "POST /svc/zvmon/pktm/count HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nabc"},
      {"huge length", "POST /svc/zvmon/pktm/count HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\nabc"},
      {"nesting bomb", "POST /svc/zvmon/pktm/count HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(bombBytes.size()) + "\r\n\r\n" + bombBytes},
      {"short soap", "POST /svc/zvmon HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n<a:Envelope><count>"},
      {"type 6 key", "POST /svc/zvmon/pktm/args HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n\x0e\x01"},
      {"key without value", "POST /svc/zvmon/pktm/args HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n\x22"},
      {"truncated", "POST /svc/zvmon/pktm/args HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n\x0a\x03map\x12"},
  };
  for (const Case& c : cases) {
    g_handlerCalls = 0;
    TestClient cl = TestClient::tcp(port_);
    cl.send(c.raw);
    // Closing only the sending side tells the server that the missing bytes will not come, and
    // leaves the other direction open for its answer.
    if (std::string(c.what) == "short body" || std::string(c.what) == "short soap") shutdown(cl.fd(), SHUT_WR);
    std::string reply = cl.recv(1000, nullptr);
    EXPECT_EQ(g_handlerCalls, 0) << c.what;
    // Closing without an answer is accepted as well as any 4xx or 5xx; what matters is that no
    // success is reported.
    EXPECT_TRUE(reply.compare(0, 10, "HTTP/1.1 4") == 0 || reply.compare(0, 10, "HTTP/1.1 5") == 0 || reply.empty())
        << c.what << ": " << reply;
  }
}

// A call whose chunked body has loose framing is answered 400 and the
// connection closed, as nginx answers it, never the fault (500) the server
// gives a call it read and could not use: whether the framing came with the
// head or after the call began to be read.  The method is not called.
TEST_F(RpcServerTest, LooseChunkFramingIs400AndCloses) {
  const std::string head = "POST /svc/zvmon/pktm/count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each text strays from a plain hexadecimal size. The long one has 17 digits and equals 2^64 +
  // 5, so a reader that kept only the low 64 bits would take it for 5.
  const char* const sizes[] = {" 5", "0x5", "5\r", "10000000000000005", "", "-5"};
  for (const char* size : sizes) {
    for (bool later : {false, true}) {
      g_handlerCalls = 0;
      TestClient cl = TestClient::tcp(port_);
      // Later: a good chunk first, so the reader is inside the body when
      // the bad line comes.
      if (later) {
        ASSERT_TRUE(cl.send(head + "2\r\n\x0a\x03\r\n"));
        // Gives the server time to take in the first chunk, so that the bad size line arrives in a
        // later read. Sent straight away, both could arrive together.
        usleep(200000);
      } else {
        ASSERT_TRUE(cl.send(head));
      }
      ASSERT_TRUE(cl.send(std::string(size) + "\r\nmap\x12\x00\r\n0\r\n\r\n"));
      bool closed = false;
      const std::string reply = cl.recv(3000, &closed);
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << "'" << size << "' later " << later << "\n" << reply;
      EXPECT_TRUE(closed) << size;
      EXPECT_EQ(g_handlerCalls, 0) << size;
    }
  }
}

// Bodies whose bytes all arrived but whose arguments are cut or do not
// pair: a fault, and the method is not called.  The whole forms beside
// them must still call it.
TEST_F(RpcServerTest, CutOrUnpairedArgumentsNeverReachTheMethod) {
  const std::string env = kSoapOpen, end = kSoapClose;
  // Puts the whole body in one chunk, with its size in hexadecimal (20 bytes become "14"), and
  // ends with the zero chunk. The framing is therefore correct, and only the arguments inside can
  // be at fault.
  auto chunked = [](const std::string& path, const std::string& body) {
    char size[16];
    snprintf(size, sizeof(size), "%zx", body.size());
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
           "\r\n0\r\n\r\n";
  };
  const std::string call = unhexBytes(py("import sys\nsys.stdout.write(pktm.encode_map([('a', '1')]).hex())\n"));
  // The literal is split because "abc" would otherwise be read as more hex digits of \x09. The
  // explicit length of 5 covers the two leading bytes and the three letters.
  const std::string callThenLongStr = call + std::string("\x14\x09" "abc", 5);  // id 2: 9 bytes, 3 there
  struct Case {
    const char* what;
    std::string raw;
    int calls;
  } cases[] = {
      {"whole soap", sizedPost("/svc/zvmon", env + "<count><a>1</a></count>" + end), 1},
      {"mismatched end tag", sizedPost("/svc/zvmon", env + "<count><a>1</b></count>" + end), 0},
      {"cut mid-argument", sizedPost("/svc/zvmon", env + "<count><a>1"), 0},
      {"cut mid-argument, chunked", chunked("/svc/zvmon", env + "<count><a>1</a><b>"), 0},
      {"whole binary", sizedPost("/svc/zvmon/pktm/count", call), 1},
      {"whole binary, chunked", chunked("/svc/zvmon/pktm/count", call), 1},
      {"string past the end", sizedPost("/svc/zvmon/pktm/count", callThenLongStr), 0},
      {"string past the end, chunked", chunked("/svc/zvmon/pktm/count", callThenLongStr), 0},
  };
  for (const Case& c : cases) {
    g_handlerCalls = 0;
    std::string reply = exchange(c.raw, nullptr, 300);
    EXPECT_EQ(g_handlerCalls, c.calls) << c.what;
    // Here a fault comes with status 500 in SOAP and binary alike, unlike the xml type, which
    // sends its fault with 200.
    EXPECT_EQ(reply.compare(0, 12, c.calls ? "HTTP/1.1 200" : "HTTP/1.1 500"), 0) << c.what << ": " << reply;
    if (!c.calls) {
      // The code is looked for as plain text because the two formats wrap it differently.
      EXPECT_NE(reply.find("600"), std::string::npos) << c.what << ": " << reply;
    }
  }
}

// A body of tiny elements costs many times its size as entries: the reader
// stops where what it built passes the body's bytes (and a slack for small
// calls), and the call is refused.  The same elements in a small call pass.
TEST_F(RpcServerTest, SoapReaderKeepsNoMoreThanTheBody) {
  // Each element takes 8 bytes, so the bodies hold about 8000 bytes and 8 MiB of elements, and
  // only the count differs between the two calls.
  for (int n : {1000, 1 << 20}) {
    std::string items;
    for (int i = 0; i < n; i++) items += "<i>1</i>";
    g_handlerCalls = 0;
    // The inner parentheses build a std::string first; without them the expression would start by
    // adding two character arrays, which does not compile.
    std::string reply = exchange(sizedPost("/svc/zvmon", kSoapOpen + ("<count>" + items + "</count>") + kSoapClose),
                                 nullptr, 2000);
    EXPECT_EQ(g_handlerCalls, n == 1000 ? 1 : 0) << n;
    EXPECT_EQ(reply.compare(0, 12, n == 1000 ? "HTTP/1.1 200" : "HTTP/1.1 500"), 0) << n << reply.substr(0, 200);
  }
}

TEST_F(RpcServerTest, GzipReplyMatchesThePlainOne) {
  std::string plain = curl(url("/svc/zvmon/soap/getVersion"));
  std::string viaCurl = curl("--compressed " + url("/svc/zvmon/soap/getVersion"));
  // Here gzip does the unpacking and fails on a reply that was not compressed, whereas curl's own
  // option would also accept a plain one.
  std::string viaGzip =
      run_command("curl -sS --max-time 10 -H 'Accept-Encoding: gzip' " + url("/svc/zvmon/soap/getVersion") + " | gzip -d");
  // Three failed requests could otherwise compare as equal empty texts.
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(viaCurl, plain);
  EXPECT_EQ(viaGzip, plain);
  // The compressed body is thrown away and only the headers are printed, so the search works on
  // plain text.
  std::string head = curl("-si -H 'Accept-Encoding: gzip' -o /dev/null -D - " + url("/svc/zvmon/getVersion"));
  EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
}

// OPTIONS succeeds only as a cross-origin preflight, with an Origin and the requested method and
// headers; a bare OPTIONS is refused like PUT. An empty header text is found in any reply, so
// those rows check the status alone.
TEST_F(RpcServerTest, OptionsHeadAndOtherMethods) {
  struct Case {
    std::string args;
    const char* status;
    const char* header;
  } cases[] = {
      {"-X OPTIONS -H 'Origin: http://a' -H 'Access-Control-Request-Method: GET' -H 'Access-Control-Request-Headers: X-Q'",
       "HTTP/1.1 200", "Access-Control-Allow-Methods: POST, GET, OPTIONS"},
      {"-X OPTIONS", "HTTP/1.1 405", ""},
      {"-X PUT", "HTTP/1.1 405", ""},
      {"-I", "HTTP/1.1 200", ""},
  };
  for (const Case& c : cases) {
    std::string out = curl("-si " + c.args + " " + url("/svc/zvmon/getVersion"));
    EXPECT_EQ(out.substr(0, 12), c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.header), std::string::npos) << out;
  }
}

TEST_F(RpcServerTest, IncludeLogReturnsTheCallsMaskedLog) {
  std::string ok = curl("'" + url("/svc/zvmon/count?valtoken=SECRETTOK&includelog=20") + "'");
  EXPECT_NE(ok.find("\"rpclog\":"), std::string::npos) << ok;
  // Shows that the returned log has content, so the missing token below cannot be explained by an
  // empty log.
  EXPECT_NE(ok.find("+++ Invoking  'count'"), std::string::npos) << ok;
  EXPECT_EQ(ok.find("SECRETTOK"), std::string::npos) << ok;
  {
    // The server's own traces of the request mask the token too.
    LogCapture log;
    // The verbosity applies beyond this one call, so the old value is kept and put back right
    // after the request.
    int was = brlog_getverbosity();
    brlog_setverbosity(20);
    curl("-H 'Origin: http://o' -H 'X-QXVALTOKEN: SECRETHDR' '" + url("/svc/zvmon/args?a=1&valtoken=SECRETTOK") + "'");
    brlog_setverbosity(was);
    // This trace proves that the raised verbosity took effect; without it the search below could
    // pass because nothing was logged.
    EXPECT_TRUE(log.contains("Parsing query string 'a=1&valtoken=****'"));
    for (const LogLine& l : log.lines()) {
      // Lines from other domains are left out, since the check concerns the RPC server's own
      // traces.
      if (l.domain != "RPCSRV") continue;
      EXPECT_EQ(l.text.find("SECRETTOK"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("SECRETHDR"), std::string::npos) << l.text;
    }
  }
  std::string fault = curl("'" + url("/svc/zvmon/fail?includelog=16") + "'");
  // rfind with position 0 can match only at the start, so this is a prefix test. The log then
  // follows the message inside the same fault object.
  EXPECT_EQ(fault.rfind("{'ZV-EXCEPTION': {'ecode': 607, 'message': ", 0), 0u) << fault;
  EXPECT_NE(fault.find(", 'rpclog': \""), std::string::npos) << fault;
  std::string xml = curl("'" + url("/svc/zvmon/xml/fail?includelog=16") + "'");
  EXPECT_NE(xml.find("<qx:rpclog>"), std::string::npos) << xml;
  // Capture ends with the call: the next call on any thread returns no log.
  std::string plain = curl("'" + url("/svc/zvmon/getVersion") + "'");
  EXPECT_EQ(plain, "{\"version\":\"4.5.5\"}\n");
}

TEST_F(RpcServerTest, AccessEventAndLogLine) {
  EventSink* sink = new EventSink();
  ASSERT_EQ(rpc_->setAccessEventSink(sink), 0);
  LogCapture log;
  curl("-A agent1 '" + url("/svc/zvmon/getVersion?x=1") + "'");
  curl("-A agent2 '" + url("/svc/zvmon/xml/nosuch") + "'");
  curl("'" + url("/svc/zvmon/count") + "'");
  ASSERT_EQ(rpc_->setAccessEventSink(NULL), BRERR_NONE);
  // One event for each call: the fault is reported too, and so is "count", whose log line alone is
  // held back.
  ASSERT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[0],
            "source_ip=127.0.0.1:" + sink->events[0].substr(20, sink->events[0].find(';') - 20) +
                ";http_method=GET;http_path=/svc/zvmon/getVersion;http_respcode=200;http_useragent=agent1;"
                "rpc_method=getVersion;rpc_intype=QS;rpc_outtype=JSON;rpc_ecode=-;rpc_emsg=-;");
  EXPECT_NE(sink->events[1].find("http_respcode=200;http_useragent=agent2;rpc_method=nosuch;rpc_intype=QS;"
                                 "rpc_outtype=XML;rpc_ecode=602;"),
            std::string::npos)
      << sink->events[1];
  // regex_match has to cover the entire text, line end included, so anything extra in the line
  // would fail the test.
  std::regex line("[0-9]+ \"127\\.0\\.0\\.1:[0-9]+\" GET \"/svc/zvmon/getVersion :: QS\\(getVersion\\)\" 200 -1 "
                  "\"\" \"\" \"agent1\"\n");
  bool found = false, countLogged = false;
  for (const LogLine& l : log.lines()) {
    if (l.domain == "RPCSRV" && std::regex_match(l.text, line)) found = true;
    if (l.domain == "RPCSRV" && l.text.find("QS(count)") != std::string::npos) countLogged = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(log.contains(" 200 -1 \"602 " + std::string(zverrcode_tostring(ZVRPC_FAULT_NOMETHOD)) + "\" \"\" \"agent2\"\n"));
  EXPECT_FALSE(countLogged) << "the sink suppressed it";
  sink->dnref();
}

// The owner swaps the sink while calls run on the pool: each swap drops the
// only other reference, so a call that read the slot without taking its own
// would use a freed sink (and the slot itself is a race without the lock).
TEST_F(RpcServerTest, SinkSwappedWhileCallsRun) {
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      EventSink* sink = new EventSink();
      EXPECT_EQ(rpc_->setAccessEventSink(sink), BRERR_NONE);
      sink->dnref();
      // The sink is still alive after the dnref above through the server's slot, which only this
      // thread changes while it runs. Odd and even rounds alternate between the sink and NULL.
      EXPECT_EQ(rpc_->setPrivateObject(swaps++ % 2 ? sink : NULL), BRERR_NONE);
    }
  });
  // The calls run while swaps go on: on a busy machine the swapper may not
  // have been scheduled yet.
  while (swaps.load() == 0) std::this_thread::yield();
  // Each call uses its own connection and asks for it to be closed, so the long wait is only an
  // upper limit.
  for (int i = 0; i < 40; i++) {
    const std::string reply =
        exchange("GET /svc/zvmon/getVersion HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", nullptr, 5000);
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
  }
  // The swapper has to be stopped and joined before the slots are cleared, or it could put a new
  // sink in after the NULL.
  done = true;
  swapper.join();
  ASSERT_EQ(rpc_->setAccessEventSink(NULL), BRERR_NONE);
  ASSERT_EQ(rpc_->setPrivateObject(NULL), BRERR_NONE);
  EXPECT_GT(swaps.load(), 0);
}

// Calls the reader without a server. A pair with an empty value is kept ("c" reads as ""), while
// "flag" without an equals sign leaves no argument. Each successful parse hands over a new
// envelope, which the test releases.
TEST(RpcQueryString, PairsWithoutEqualsAreSkippedAndValuesDecoded) {
  IZVRPCEnvelope* e = NULL;
  ASSERT_EQ(ZVRPCServer__parseQueryString(&e, "a=x%20y&flag&b=%zz&c=&method=m&d=1+2"), 0);
  EXPECT_STREQ(((ZVRPCEnvelope*)e)->getMethodName(), "") << "the plain reader takes method as an argument";
  EXPECT_STREQ(e->getArgument("a"), "x y");
  EXPECT_EQ(e->getArgument("flag"), nullptr);
  EXPECT_STREQ(e->getArgument("b"), "%zz") << "undecodable values are taken as sent";
  EXPECT_STREQ(e->getArgument("c"), "");
  EXPECT_STREQ(e->getArgument("method"), "m");
  EXPECT_STREQ(e->getArgument("d"), "1 2");
  e->dnref();
  // A value decoded beyond the 1024-byte buffer is what the buffer holds.
  const std::string longer = "v=" + std::string(3000, 'y') + "&w=%41" + std::string(1500, 'z');
  ASSERT_EQ(ZVRPCServer__parseQueryString(&e, longer.c_str()), 0);
  EXPECT_EQ(std::string(e->getArgument("v")), std::string(1023, 'y'));
  // The limit counts decoded characters: %41 becomes a single "A", which leaves room for 1022 more
  // before the terminator.
  EXPECT_EQ(std::string(e->getArgument("w")), "A" + std::string(1022, 'z'));
  e->dnref();
}

// These two fail before a method is known or its arguments are read, so the answer has no fault
// text, only the status.
TEST_F(RpcServerTest, MultipartBodyAndMissingMethodAreEmpty500s) {
  struct Case {
    const char* raw;
  } cases[] = {
      {"POST /svc/zvmon/echo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET /svc/zvmon/ HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string reply = exchange(c.raw);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 500") << reply;
    EXPECT_EQ(bodyOf(reply), "") << reply;
  }
}

// A reply that cannot be written is logged with its failure, in each form.
TEST(RpcServerReply, FailedWriteIsLogged) {
  IZVRPCServer* rpc = nullptr;
  // No access check is given, and none is needed because "echo" is public.
  ASSERT_EQ(ZVRPCServer__new(&rpc, kTable, NULL), 0);
  const std::string big(20000, 'x');  // beyond the reply's 4096-byte buffer
  for (const char* kind : {"", "xml/"}) {
    FakeServerClient* c = new FakeServerClient();
    FakeServerRequest* q = new FakeServerRequest(std::string("/svc/zvmon/") + kind + "echo?a=" + big);
    FakeServerResponse* r = new FakeServerResponse();
    // Makes the fake response fail its writes with this code, standing in for a client that has
    // gone away.
    r->fail_code = BRERR_NOCONN;
    LogCapture logs;
    // The handler still returns 0 and the status stays 200; the failure shows up only in the log.
    EXPECT_EQ(rpc->handleHTTPRequest(c, q, r), 0) << kind;
    EXPECT_EQ(r->code, 200) << kind;
    EXPECT_GT(r->writes, 0) << kind;
    EXPECT_TRUE(logs.contains("Failed to write the reply of 'echo': " + std::to_string(BRERR_NOCONN)))
        << kind << "the failure is told";
    r->dnref();
    q->dnref();
    c->dnref();
  }
  rpc->dnref();
}

