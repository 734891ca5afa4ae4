// The RPC client against the emulated service (an independent Python
// implementation of the service's RPC protocol) and against scripted peers
// that answer exact bytes.
#include "zvrpcgeneric.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "brhttp_ssl.h"
#include "devservice.h"
#include "logcapture.h"
#include "loopbackpeer.h"
#include "rpcpeer.h"
#include "testsupport.h"
#include "zvhttpconnpool.h"

namespace {

using namespace rpcpeer;

struct ClientRef {
  ZVRPCGeneric* c = nullptr;
  ~ClientRef() {
    if (c) c->dnref();
  }
  ZVRPCGeneric* operator->() { return c; }
};

// A client on url with a pool of its own.
struct PooledClient {
  explicit PooledClient(const std::string& url, int rwTimeoutMs = -1) : pool(new ZVHTTPConnPool(nullptr, rwTimeoutMs, 4)) {
    client.c = new ZVRPCGeneric(url.c_str(), nullptr, nullptr, pool, 0);
  }
  ~PooledClient() {
    client.c->dnref();
    client.c = nullptr;
    pool->shutdown();
    pool->dnref();
  }
  ZVHTTPConnPool* pool;
  ClientRef client;
};

}  // namespace

// ---- against the emulated service ---------------------------------------------

class RPCService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new DevService(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(svc_->ok());
    svc_->control("POST", "/reset");
  }
  static DevService* svc_;
};
DevService* RPCService::svc_ = nullptr;

TEST_F(RPCService, SuccessReadsOutputsAndFaultsCarryTheirCode) {
  PooledClient pc(svc_->apiURL());
  ZVRPCGeneric* c = pc.client.c;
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

  svc_->addFault(R"({"method": "getUser", "status": 404})");
  EXPECT_EQ(c->syncOp("getUser", "valtoken", svc_->valtoken().c_str(), (const char*)NULL), BRERR_FAULT);
  EXPECT_EQ(c->getOpError(), 404);
  EXPECT_EQ(c->getLastErrorCode(), 400);
}
