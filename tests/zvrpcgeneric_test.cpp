// The RPC client against the emulated service (an independent Python
// implementation of the service's RPC protocol) and against scripted peers
// that answer exact bytes.
#include "zvrpcgeneric.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <atomic>
#include <functional>
#include <thread>

#include "brhttp_ssl.h"
#include "devservice.h"
#include "logcapture.h"
#include "loopbackpeer.h"
#include "pktmshapes.h"
#include "procmem.h"
#include "rpcpeer.h"
#include "testsupport.h"
#include "zvhttpconnpool.h"
#include "zvmemstream.h"
#include "zvobj.h"

namespace {

using namespace rpcpeer;

// A client on url with a pool of its own.
struct PooledClient {
  explicit PooledClient(const std::string& url, int rwTimeoutMs = -1) : pool(new ZVHTTPConnPool(nullptr, rwTimeoutMs, 4)) {
    client.reset(new ZVRPCGeneric(url.c_str(), nullptr, nullptr, pool, 0));
  }
  ~PooledClient() {
    client.reset();
    EXPECT_EQ(pool->shutdown(), BRERR_NONE);
    pool->dnref();
  }
  ZVHTTPConnPool* pool;
  ZVRef<ZVRPCGeneric> client;
};

}  // namespace

// ---- against the emulated service ---------------------------------------------

class RPCService : public DevServiceSuite<RPCService> {};

TEST_F(RPCService, SuccessReadsOutputsAndFaultsCarryTheirCode) {
  PooledClient pc(svc_->apiURL());
  ZVRPCGeneric* c = pc.client.get();
  ASSERT_EQ(c->syncOp("getUser", "valtoken", svc_->valtoken().c_str(), (const char*)NULL), BRERR_NONE);
  EXPECT_EQ(c->getOpError(), 200);
  EXPECT_EQ(c->getLastErrorCode(), -1);
  EXPECT_STREQ(c->getArgumentByName("valtoken"), svc_->valtoken().c_str());
  IZVMap* user = c->getArgumentMap("user");
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user->getStringAtKey("email"), "dev@kestrune.test");
  user->dnref();
  EXPECT_EQ(c->getArgumentByName("user"), nullptr);  // a map, not a text
  char buf[256];
  EXPECT_EQ(c->produceFaultMessage(buf, sizeof(buf), nullptr), -1);

  // A bad token: a service fault; the earlier outputs are gone.
  EXPECT_EQ(c->syncOp("getUser", "valtoken", "nosuchtoken", (const char*)NULL), BRERR_FAULT);
  EXPECT_EQ(c->getOpError(), 500);
  EXPECT_EQ(c->getLastErrorCode(), 826);  // malformed token
  EXPECT_EQ(c->getArgumentByName("valtoken"), nullptr);
  EXPECT_NE(c->getArgumentByName("errorDescription"), nullptr);

  svc_->addFault(R"({"method": "getUser", "code": 808, "context": "ctx<1>"})");
  EXPECT_EQ(c->syncOp("getUser", "valtoken", svc_->valtoken().c_str(), (const char*)NULL), BRERR_FAULT);
  EXPECT_EQ(c->getLastErrorCode(), 808);
  const int want = c->produceFaultMessage(nullptr, 0, "+x");
  std::string msg(want + 1, '\0');
  EXPECT_EQ(c->produceFaultMessage(&msg[0], msg.size(), "+x"), want);
  msg.resize(want);
  EXPECT_EQ(msg, std::string("<QXError><errorCode>808</errorCode><errorDescription>") +
                     c->getArgumentByName("errorDescription") +
                     "</errorDescription><errorContext>ctx<1>+x</errorContext></QXError>");
  char small[16];
  EXPECT_EQ(c->produceFaultMessage(small, sizeof(small), "+x"), want);  // cut, full length reported
  EXPECT_STREQ(small, "<QXError><error");
  {
    LogCapture log;
    c->logLastError("TEST", BRLOG_SEVERITY_ERROR, "getUser");
    EXPECT_TRUE(log.contains(std::string("FAILED getUser RPC: 808 '") + c->getArgumentByName("errorDescription") +
                             "'\n"));
    EXPECT_TRUE(log.contains("   Context:     ctx<1>\n"));
  }

  svc_->addFault(R"({"method": "getUser", "status": 404})");
  EXPECT_EQ(c->syncOp("getUser", "valtoken", svc_->valtoken().c_str(), (const char*)NULL), BRERR_FAULT);
  EXPECT_EQ(c->getOpError(), 404);
  EXPECT_EQ(c->getLastErrorCode(), 400);
}

TEST_F(RPCService, BadRepliesFailUnlessAFaultWasRead) {
  PooledClient pc(svc_->apiURL(), 400);  // read time-out of pooled connections
  ZVRPCGeneric* c = pc.client.get();
  const std::string token = svc_->valtoken();
  svc_->addFault(R"({"method": "getUser", "action": "drop", "after_bytes": 60})");
  EXPECT_EQ(c->syncOp("getUser", "valtoken", token.c_str(), (const char*)NULL), BRERR_IO);
  EXPECT_EQ(c->getOpError(), 200);
  svc_->addFault(R"({"method": "getUser", "action": "stall", "seconds": 3, "after_bytes": 60})");
  EXPECT_EQ(c->syncOp("getUser", "valtoken", token.c_str(), (const char*)NULL), BRERR_IO);
  // The next call is whole again, on a fresh connection.
  EXPECT_EQ(c->syncOp("getUser", "valtoken", token.c_str(), (const char*)NULL), BRERR_NONE);
  EXPECT_STREQ(c->getArgumentByName("valtoken"), token.c_str());
}

TEST_F(RPCService, BinaryEndpointThroughTheClient) {
  PooledClient pc(svc_->base() + "/svc/pktm/");
  ZVRPCGeneric* c = pc.client.get();
  ASSERT_EQ(c->syncOp("getUser", "valtoken", svc_->valtoken().c_str(), (const char*)NULL), BRERR_NONE);
  EXPECT_STREQ(c->getArgumentByName("valtoken"), svc_->valtoken().c_str());
  svc_->addFault(R"({"method": "getUser", "code": 808})");
  EXPECT_EQ(c->syncOp("getUser", "valtoken", svc_->valtoken().c_str(), (const char*)NULL), BRERR_FAULT);
  EXPECT_EQ(c->getLastErrorCode(), 808);
}

// ---- event-driven calls -----------------------------------------------------------

namespace {

// Records what an event-driven call's sink hears, with the client's view of
// the result at that moment.
class RPCDone final : public ZVObjBase<IZVRPCCompletion> {
 public:
  void notifyRPCComplete(ZVRPCGeneric* client, const char* method, int result) override {
    calls++;
    results.push_back(result);
    methods.push_back(method);
    codes.push_back(client->getLastErrorCode());
    const char* v = client->getArgumentByName("valtoken");
    outputs.push_back(v ? v : "");
  }
  int refs() const { return refcount(); }
  int calls = 0;
  std::vector<int> results, codes;
  std::vector<std::string> methods, outputs;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
};

// An event-driven client on a reactor the test drives.
struct AsyncClient {
  explicit AsyncClient(const std::string& url)
      : client(new ZVRPCGeneric(url.c_str(), reactor.em, nullptr, nullptr, 0)), done(new RPCDone()) {}
  ~AsyncClient() {
    if (client) client->dnref();
    done->dnref();
  }
  bool finish(int calls) {
    return reactor.pump([&] { return done->calls >= calls; });
  }
  rpcpeer::TestReactor reactor;
  ZVRPCGeneric* client;
  RPCDone* done;
};

}  // namespace

TEST_F(RPCService, AsyncCallsApplyTheFaultRuleOnce) {
  AsyncClient a(svc_->apiURL());
  const std::string tok = svc_->valtoken();
  ASSERT_EQ(a.client->asyncOp(a.done, "getUser", "valtoken", tok.c_str(), (const char*)NULL), BRERR_NONE);
  // Busy until the sink has heard the call.
  EXPECT_EQ(a.client->asyncOp(a.done, "getUser", (const char*)NULL), BRERR_BUSY);
  EXPECT_EQ(a.client->syncOp("getUser", (const char*)NULL), BRERR_BUSY);
  ZVMemStream raw(ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED, nullptr, 256, nullptr);
  EXPECT_EQ(a.client->rawOutOp(&raw, "getUser", (const char*)NULL), BRERR_BUSY);
  ASSERT_TRUE(a.finish(1));

  svc_->addFault(R"({"method": "getUser", "code": 808})");
  ASSERT_EQ(a.client->asyncOp(a.done, "getUser", "valtoken", tok.c_str(), (const char*)NULL), BRERR_NONE);
  ASSERT_TRUE(a.finish(2));
  // A bad token: the service's own fault, and the earlier outputs are gone.
  ASSERT_EQ(a.client->asyncOp(a.done, "getUser", "valtoken", "nosuchtoken", (const char*)NULL), BRERR_NONE);
  ASSERT_TRUE(a.finish(3));
  // A bad status without a fault body.
  svc_->addFault(R"({"method": "getUser", "status": 404})");
  ASSERT_EQ(a.client->asyncOp(a.done, "getUser", "valtoken", tok.c_str(), (const char*)NULL), BRERR_NONE);
  ASSERT_TRUE(a.finish(4));
  EXPECT_EQ(a.client->getOpError(), 404);
  a.reactor.pump([] { return false; }, 200);
  EXPECT_EQ(a.done->calls, 4);
  EXPECT_EQ(a.done->results, (std::vector<int>{BRERR_NONE, BRERR_FAULT, BRERR_FAULT, BRERR_FAULT}));
  EXPECT_EQ(a.done->codes, (std::vector<int>{-1, 808, 826, 400}));
  EXPECT_EQ(a.done->outputs, (std::vector<std::string>{tok, "", "", ""}));
  EXPECT_EQ(a.done->methods[0], "getUser");
  // A synchronous call on an event-driven client is refused.
  EXPECT_EQ(a.client->syncOp("getUser", (const char*)NULL), BRERR_BADSTATE);
}

TEST(RPCAsync, CutSuccessFailsAndRefusalsNeverComplete) {
  // A 200 reply whose document the server's close cuts short.
  const std::string whole = envelope("<getUserResponse><valtoken>abc</valtoken></getUserResponse>");
  const std::string cut = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + whole.substr(0, whole.size() - 30);
  LoopbackPeer peer([cut](int fd, int) {
    std::string buffered;
    if (readRequest(fd, &buffered)) LoopbackPeer::sendAll(fd, cut);
  });
  AsyncClient a(urlOf(peer));
  ASSERT_EQ(a.client->asyncOp(a.done, "getUser", (const char*)NULL), BRERR_NONE);
  ASSERT_TRUE(a.finish(1));
  EXPECT_EQ(a.done->results[0], BRERR_IO);
  // Refused at the start: the sink is never called and not kept.
  EXPECT_EQ(a.client->asyncOp(nullptr, "getUser", (const char*)NULL), BRERR_INVAL);
  ZVRef<ZVRPCGeneric> sync(new ZVRPCGeneric(urlOf(peer).c_str(), nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(sync->asyncOp(a.done, "getUser", (const char*)NULL), BRERR_FAULT);
  a.reactor.pump([] { return false; }, 100);
  EXPECT_EQ(a.done->calls, 1);
  EXPECT_EQ(a.done->refs(), 1);
}

TEST(RPCAsync, ClientLivesUntilItsPendingCallCompletes) {
  LoopbackPeer peer(answerAlways(reply(200, envelope("<getUserResponse><valtoken>v1</valtoken></getUserResponse>"))));
  AsyncClient a(urlOf(peer));
  ASSERT_EQ(a.client->asyncOp(a.done, "getUser", (const char*)NULL), BRERR_NONE);
  a.client->dnref();  // the owner lets go; the call holds the client
  a.client = nullptr;
  ASSERT_TRUE(a.finish(1));
  EXPECT_EQ(a.done->results[0], BRERR_NONE);
  EXPECT_EQ(a.done->outputs[0], "v1");
}

TEST(RPCServiceTLS, HttpsWithTheTestCA) {
  DevService svc(true);
  ASSERT_TRUE(svc.ok());
  ASSERT_FALSE(svc.caFile().empty());
  ASSERT_EQ(BRHTTPSSL__register(svc.caFile().c_str(), nullptr), BRERR_NONE);
  ASSERT_EQ(BRHTTPSSL__resetContext(svc.caFile().c_str(), nullptr), BRERR_NONE);
  PooledClient pc(svc.secureURL());
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(pc.client->syncOp("getUser", "valtoken", svc.valtoken().c_str(), (const char*)NULL), BRERR_NONE);
    EXPECT_STREQ(pc.client->getArgumentByName("valtoken"), svc.valtoken().c_str());
  }
  EXPECT_EQ(pc.pool->idleCount(), 1);
  // Without the test CA the certificate does not verify: no connection, no fault.
  ASSERT_EQ(BRHTTPSSL__resetContext("/dev/null", nullptr), BRERR_NONE);
  ASSERT_EQ(pc.pool->shutdown(), BRERR_NONE);
  const int rc = pc.client->syncOp("getUser", "valtoken", svc.valtoken().c_str(), (const char*)NULL);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, BRERR_FAULT);
  EXPECT_EQ(pc.client->getLastErrorCode(), -1);
  ASSERT_EQ(BRHTTPSSL__unregister(), BRERR_NONE);
}

// ---- against scripted peers ---------------------------------------------------

TEST(RPCReplies, TableOfRepliesAndResults) {
  struct Case {
    const char* what;
    std::string bytes;  // the whole reply; the peer closes after it
    int rc;
    int code;
    const char* key;
    const char* value;
  } cases[] = {
      {"prefixed response", reply(200, envelope("<ns1:getUserResponse><a>1</a></ns1:getUserResponse>")), 0, -1,
       "a", "1"},
      {"suffix in another case", reply(200, envelope("<getUserRESULT><a>2</a></getUserRESULT>")), 0, -1, "a",
       "2"},
      {"method in another case", reply(200, envelope("<GETUSERResponse><a>2</a></GETUSERResponse>")), 0, -1, "a",
       nullptr},
      {"method name alone", reply(200, envelope("<getUser><a>3</a></getUser>")), 0, -1, "a", "3"},
      {"another element", reply(200, envelope("<listFiles><a>4</a></listFiles>")), 0, -1, "a", nullptr},
      {"fault 808",
       reply(500, envelope("<QXError><errorCode>808</errorCode><errorDescription>d</errorDescription>"
                           "<errorContext>c</errorContext></QXError>")),
       BRERR_FAULT, 808, "errorDescription", "d"},
      {"empty errorCode", reply(500, envelope("<QXError><errorCode></errorCode></QXError>")), BRERR_FAULT, 0,
       "errorCode", ""},
      {"errorCode in a 200 reply", reply(200, envelope("<getUserResponse><errorCode>0x10</errorCode></getUserResponse>")),
       BRERR_FAULT, 16, nullptr, nullptr},
      {"500 without fault", reply(500, ""), BRERR_FAULT, 400, nullptr, nullptr},
      {"404", reply(404, "<html>not here</html>"), BRERR_FAULT, 400, nullptr, nullptr},
      {"not XML", reply(200, "hello, world"), BRERR_IO, -1, nullptr, nullptr},
      {"cut inside a declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + envelope("<getUserResponse><a>5</a>"), BRERR_IO, -1, "a",
       "5"},
      {"cut before the close-framed end",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + envelope("<getUserResponse><a>6</a>").substr(0, 150),
       BRERR_IO, -1, nullptr, nullptr},
      {"text run beyond the buffer",
       reply(200, envelope("<getUserResponse><a>" + std::string(5000, 'x') + "</a></getUserResponse>")), BRERR_IO,
       -1, nullptr, nullptr},
      {"fault cut short",
       "HTTP/1.1 500 X\r\nContent-Length: 900\r\n\r\n" + envelope("<QXError><errorCode>817</errorCode><x>"),
       BRERR_FAULT, 817, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.bytes;
    LoopbackPeer peer([bytes](int fd, int) {
      std::string buffered;
      if (readRequest(fd, &buffered)) LoopbackPeer::sendAll(fd, bytes);
    });
    ZVRef<ZVRPCGeneric> client(new ZVRPCGeneric(urlOf(peer).c_str(), nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(client->syncOp("getUser", (const char*)NULL), c.rc) << c.what;
    EXPECT_EQ(client->getLastErrorCode(), c.code) << c.what;
    if (c.key) {
      const char* got = client->getArgumentByName(c.key);
      if (c.value)
        EXPECT_STREQ(got, c.value) << c.what;
      else
        EXPECT_EQ(got, nullptr) << c.what;
    }
  }
}

// ---- reply bounds --------------------------------------------------------------

// A listing entry as the service writes one (about 330 bytes).
std::string fileEntry(int i) {
  const std::string id = std::to_string(1000000 + i);
  return "<file><fileid>" + id + "</fileid><parentid>42</parentid><filename>holiday-photo-" + id +
         ".jpg</filename><mimetype>image/jpeg</mimetype><size>2345678</size><ctime>1700000000000</ctime>"
         "<mtime>1700000000000</mtime><checksum>0123456789abcdef0123456789abcdef</checksum>"
         "<status>V</status><flags>0</flags><shared>0</shared></file>";
}

// A chunked reply: head, then the body's pieces as chunks, sent until the
// client goes or stopAfter bytes went; *sent counts the body bytes sent.
// The document is closed properly at stopAfter, so a client without a bound
// would take it all as a success.
LoopbackPeer::Handler endlessReply(const std::string& open, std::function<std::string(int)> piece,
                                   const std::string& close, size_t stopAfter, std::atomic<size_t>* sent) {
  return [=](int fd, int) {
    std::string buffered;
    if (!readRequest(fd, &buffered)) return;
    auto chunk = [fd, sent](const std::string& data) {
      char size[16];
      snprintf(size, sizeof(size), "%zx\r\n", data.size());
      *sent += data.size();
      return LoopbackPeer::sendAll(fd, size + data + "\r\n");
    };
    if (!LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n") ||
        !chunk(open))
      return;
    for (int i = 0; *sent < stopAfter; i += 100) {
      std::string batch;
      for (int j = 0; j < 100; j++) batch += piece(i + j);
      if (!chunk(batch)) return;
    }
    if (chunk(close)) LoopbackPeer::sendAll(fd, "0\r\n\r\n");
    LoopbackPeer::readAll(fd);
  };
}

// A reply that never ends, as a listing of small entries or as one text
// value, ends the call with BRERR_NOSPACE at its bound, long before the
// peer's 40 MiB (where it would close the document and the call would
// succeed); a real page of 500 entries is far inside the bound.
TEST(RPCReplies, EndlessRepliesEndAtTheirBound) {
  static const ZVSoapType_s kListTypes[] = {{"files", 1}, {NULL, 0}};
  const size_t kStop = 40u << 20;
  const std::string listing = envelope("<listFilesResponse><count>1</count><files>@</files></listFilesResponse>");
  const std::string user = envelope("<getUserResponse><name>@</name></getUserResponse>");
  const struct {
    const char* what;
    const char* method;
    const std::string& doc;  // the pieces go where its '@' is
    std::function<std::string(int)> piece;
    size_t stopAfter;
    int rc;
  } cases[] = {
      {"endless listing", "listFiles", listing, fileEntry, kStop, BRERR_NOSPACE},
      {"endless text value", "getUser", user, [](int) { return std::string(4096, 'a'); }, kStop, BRERR_NOSPACE},
      {"a page of 500 entries", "listFiles", listing, fileEntry, 500 * fileEntry(0).size(), BRERR_NONE},
  };
  for (const auto& k : cases) {
    const size_t at = k.doc.find('@');
    std::atomic<size_t> sent{0};
    LoopbackPeer peer(endlessReply(k.doc.substr(0, at), k.piece, k.doc.substr(at + 1), k.stopAfter, &sent));
    ZVRef<ZVRPCGeneric> client(new ZVRPCGeneric(urlOf(peer).c_str(), nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(client->useTypeList(kListTypes), BRERR_NONE);
    EXPECT_EQ(client->syncOp(k.method, (const char*)NULL), k.rc) << k.what;
    if (k.rc == BRERR_NOSPACE) {
      EXPECT_LT(sent.load(), kStop) << k.what;
    } else {
      IZVIter* files = client->getArgumentIterator("files");
      ASSERT_NE(files, nullptr) << k.what;
      int n = 0;
      zvtype_t type = ZVTYPE_OWN;
      void* value = nullptr;
      while (files->getNext(&type, &value) == BRERR_NONE) {
        if (!zvtype__isplain(type)) static_cast<IZVObj*>(value)->dnref();
        type = ZVTYPE_OWN;
        n++;
      }
      files->dnref();
      EXPECT_GE(n, 500) << k.what;
    }
    client.reset();  // closes the connection: the peer stops sending
  }
  // An event-driven call hears the same result.
  std::atomic<size_t> sent{0};
  const size_t at = user.find('@');
  LoopbackPeer peer(endlessReply(user.substr(0, at), [](int) { return std::string(4096, 'a'); }, user.substr(at + 1),
                                 kStop, &sent));
  AsyncClient a(urlOf(peer));
  ASSERT_EQ(a.client->asyncOp(a.done, "getUser", (const char*)NULL), BRERR_NONE);
  ASSERT_TRUE(a.finish(1));
  EXPECT_EQ(a.done->results[0], BRERR_NOSPACE);
  EXPECT_LT(sent.load(), kStop);
}

// A binary listing reply: a map message whose "files" is a list message of
// n map entries.
std::string binaryListing(int n) {
  auto varintOf = [](uint64_t v) {
    std::string out;
    pktmshapes::putVarint(&out, v);
    return out;
  };
  std::string list;
  pktmshapes::putString(&list, 0, "iter");
  for (int i = 0; i < n; i++) {
    std::string e = pktmshapes::listingEntry((uint32_t)i);
    list += varintOf((uint64_t)(i + 1) * 8 + 5) + e.substr(1);  // the entry at field i + 1
  }
  std::string body;
  pktmshapes::putString(&body, 0, "map");
  pktmshapes::putString(&body, 1, "files");
  return body + varintOf(2 * 8 + 5) + varintOf(list.size()) + list;
}

// A binary reply is held in memory within a few tens of bytes per byte
// whatever its shape: nested one-value messages (a hundred bytes of memory
// each four bytes took) end the call with BRERR_NOSPACE within a few MiB,
// though the peer's 2 MiB are well inside the byte bound; an honest listing
// of the same size is read.  Memory is the kernel's count for a child that makes the
// call.
TEST(RPCReplies, BinaryRepliesStayWithinTheirMemoryBudget) {
  const size_t kStop = 2u << 20;
  const std::string nested = pktmshapes::body(pktmshapes::kNestedOneValue, 400);
  const std::string listing = binaryListing(1);
  const struct {
    const char* what;
    std::string first;  // the first chunk; the pieces follow until the peer's stop
    size_t stopAfter;
    int rc;
  } cases[] = {
      {"nested one-value messages", nested, kStop, BRERR_NOSPACE},
      {"a listing", binaryListing(kStop / 20), 0, BRERR_NONE},
  };
  for (const auto& k : cases) {
    int rc = 0;
    const long grew = procmem::peakGrowthInChild(
        [&] {
          // The peer's thread starts in the child: one running across the
          // fork could hold an allocator lock the child would wait on for
          // ever.  The close is the chunked body's end: an empty chunk.
          std::atomic<size_t> sent{0};
          LoopbackPeer peer(endlessReply(
              k.first, [&](int) { return nested; }, "", k.stopAfter, &sent));
          ZVRef<ZVRPCGeneric> client(new ZVRPCGeneric(urlOf(peer, "/svc/pktm/").c_str(), nullptr, nullptr, nullptr, 0));
          return client->syncOp("listFiles", (const char*)NULL);
        },
        &rc);
    ASSERT_GE(grew, 0) << k.what;
    EXPECT_EQ(rc, k.rc) << k.what;
    if (k.rc == BRERR_NOSPACE) {
      EXPECT_LT(grew, 32l << 20) << k.what;  // 250 MiB before: 120 bytes per byte
    }
    printf("%-28s %.1f MiB of memory\n", k.what, grew / 1048576.0);
  }
}

TEST(RPCReplies, TypedAccessors) {
  LoopbackPeer peer(answerAlways(reply(
      200, envelope("<getUserResponse><h>0x10</h><d>12abc</d><big>0x100000000</big><m><k>v</k></m>"
                    "<messages><message><t>1</t></message><message><t>2</t></message></messages>"
                    "</getUserResponse>"))));
  ZVRef<ZVRPCGeneric> client(new ZVRPCGeneric(urlOf(peer).c_str(), nullptr, nullptr, nullptr, 0));
  ASSERT_EQ(client->syncOp("getUser", (const char*)NULL), BRERR_NONE);
  EXPECT_EQ(client->getArgumentUInt32("h"), 16u);
  EXPECT_EQ(client->getArgumentUInt32("d"), 12u);
  EXPECT_EQ(client->getArgumentUInt32("absent"), 0u);
  EXPECT_EQ(client->getArgumentUInt64("big"), 0x100000000ull);
  EXPECT_EQ(client->getArgumentUInt32("m"), 0u);  // a map
  IZVMap* m1 = client->getArgumentMap("m");
  IZVMap* m2 = client->getArgumentMap("m");
  ASSERT_TRUE(m1 && m2);
  EXPECT_STREQ(m1->getStringAtKey("k"), "v");
  m1->dnref();
  m2->dnref();
  EXPECT_EQ(client->getArgumentMap("h"), nullptr);
  IZVIter* list = client->getArgumentIterator("messages");
  ASSERT_NE(list, nullptr);
  list->dnref();
  EXPECT_EQ(client->getArgumentIterator("m"), nullptr);
  IZVMap* all = client->getAllOutputArgs();
  EXPECT_STREQ(all->getStringAtKey("d"), "12abc");
  all->dnref();
}

TEST(RPCPool, HundredCallsOneConnectionAndServerClosesBetweenCalls) {
  const std::string ok = reply(200, envelope("<getUserResponse><a>1</a></getUserResponse>"));
  LoopbackPeer keep(answerAlways(ok));
  {
    PooledClient pc(urlOf(keep));
    for (int i = 0; i < 100; i++) ASSERT_EQ(pc.client->syncOp("getUser", "i", "x", (const char*)NULL), BRERR_NONE);
  }
  EXPECT_EQ(keep.connections(), 1);

  // One answer per connection, then the server closes.
  LoopbackPeer once([ok](int fd, int) {
    std::string buffered;
    if (readRequest(fd, &buffered)) LoopbackPeer::sendAll(fd, ok);
  });
  PooledClient pc(urlOf(once));
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(pc.client->syncOp("getUser", (const char*)NULL), BRERR_NONE) << i;
    EXPECT_STREQ(pc.client->getArgumentByName("a"), "1");
  }
  EXPECT_EQ(once.connections(), 5);
}

TEST(RPCClient, ForceCloseFromAnotherThreadAndNoTransport) {
  std::atomic<bool> asked{false};
  LoopbackPeer peer(readThenHold(&asked));
  PooledClient pc(urlOf(peer));
  std::thread closer([&] {
    while (!asked) usleep(1000);
    usleep(20000);
    brerror__discard(pc.client->forceClose());  // the peer may have closed first
  });
  const int rc = pc.client->syncOp("getUser", (const char*)NULL);
  closer.join();
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, BRERR_TIMEDOUT);
  EXPECT_EQ(pc.client->getLastErrorCode(), -1);

  ZVRef<ZVRPCGeneric> none(new ZVRPCGeneric("not a url", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(none->syncOp("getUser", (const char*)NULL), BRERR_NOCONN);
  void* out = nullptr;
  EXPECT_EQ(none->getifc(ZVTYPE_IID_IZVOBJ, &out), BRERR_UNSPECIFIED);
}

TEST(RPCClient, FactoryUsesTheProcessPool) {
  LoopbackPeer peer(answerAlways(reply(200, envelope("<getUserResponse><a>1</a></getUserResponse>"))));
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 4);
  ASSERT_EQ(ZVHTTPConnPool__setInstance(pool), BRERR_NONE);
  IZVURL* url = nullptr;
  ASSERT_EQ(ZVURL__newFromString(&url, urlOf(peer).c_str()), BRERR_NONE);
  ZVRPCGeneric* c = nullptr;
  ASSERT_EQ(ZVHTTPConnPool__getRPC(url, &c), BRERR_NONE);
  IZVHTTPConnPool* got = c->getHTTPConnPool();
  EXPECT_EQ(got, static_cast<IZVHTTPConnPool*>(pool));
  if (got) got->dnref();
  EXPECT_EQ(c->syncOp("getUser", (const char*)NULL), BRERR_NONE);
  EXPECT_EQ(pool->idleCount(), 1);
  c->dnref();
  url->dnref();
  ASSERT_EQ(ZVHTTPConnPool__setInstance(nullptr), BRERR_NONE);
  ASSERT_EQ(pool->shutdown(), BRERR_NONE);
  pool->dnref();
}

TEST_F(RPCService, RawCopyOfTheReplyForAnyStatus) {
  PooledClient pc(svc_->apiURL());
  ZVMemStream out(ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED, nullptr, 256, nullptr);
  ASSERT_EQ(pc.client->rawOutOp(&out, "getUser", "valtoken", svc_->valtoken().c_str(), (const char*)NULL), BRERR_NONE);
  EXPECT_EQ(pc.client->getOpError(), 200);
  void* data = nullptr;
  brsize_t len = 0;
  ASSERT_EQ(out.getBuffer(&data, &len), BRERR_NONE);
  const std::string body(static_cast<char*>(data), len);
  EXPECT_NE(body.find("getUserResponse"), std::string::npos) << body;
  EXPECT_NE(body.find(svc_->valtoken()), std::string::npos);

  out.resetStream();
  EXPECT_EQ(pc.client->rawOutOp(&out, "getUser", "valtoken", "bad", (const char*)NULL), BRERR_NONE);
  EXPECT_EQ(pc.client->getOpError(), 500);
  ASSERT_EQ(out.getBuffer(&data, &len), BRERR_NONE);
  const std::string fault(static_cast<char*>(data), len);
  EXPECT_NE(fault.find("826"), std::string::npos) << fault;
}
