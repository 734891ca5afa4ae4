/*
 * Exercises VQRPC calls and the asynchronous update check, judging them by the values that come
 * back and by the calls the emulator logged. The fixture points the service and update URLs at the
 * emulator and installs a main queue, but leaves starting the shell to the tests, so that they can
 * still set preferences first. VQRPC fills its output value before it returns. An update check
 * answers later, as a job on the main queue, so a test has to run the queue until its UpdateTarget
 * is called.
 */
#include "vqrpc.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "devservice.h"
#include "loopbackpeer.h"
#include "vqmainqueue.h"
#include "vqtestenv.h"
#include "vqutil.h"
#include "zvstr.h"

namespace {

// The shell started against the emulated service, with a plain main queue.
class VQRPCTest : public DevServiceSuite<VQRPCTest> {
 protected:
  void SetUp() override {
    DevServiceSuite<VQRPCTest>::SetUp();
    ASSERT_TRUE(env_.useService(svc_->apiURL()));
    ASSERT_TRUE(env_.pref("upgsvcurl", (svc_->base() + "/svc/xconnect").c_str()));
    ASSERT_EQ(VQMainQueue__newPlain(&queue_), BRERR_NONE);
    VQMainQueue__setInstance(queue_);
  }
  // The instance is withdrawn before the reference is dropped, so the global does not point at a
  // released queue. queue_ is still null if SetUp stopped at an earlier assertion.
  void TearDown() override {
    VQMainQueue__setInstance(nullptr);
    if (queue_) queue_->dnref();
  }

  // name, value pairs of the last logged call of method, then its
  // User-Agent as the pair ("User-Agent", value).
  std::vector<std::pair<std::string, std::string>> lastCall(const std::string& method) {
    TempFile log(svc_->control("GET", "/log?kind=rpc&method=" + method));
    std::string out = run_python(
        "import json\n"
        "e = json.load(open('" + log.path() + "'))['entries'][-1]\n"
        "for k, v in e['args']: print(k + '\\t' + v)\n"
        "print('User-Agent\\t' + dict(e['headers']).get('User-Agent', ''))\n");
    std::vector<std::pair<std::string, std::string>> v;
    size_t at = 0;
    // The script ends each pair with a newline, so nl is found for every line. Only the first tab
    // splits, so a value may contain tabs but not a newline.
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl - at);
      at = nl + 1;
      size_t tab = line.find('\t');
      v.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return v;
  }

  VQTestEnv env_;
  IVQMainQueuePlain* queue_ = nullptr;
};

TEST_F(VQRPCTest, ResultMapWithNestedUser) {
  env_.start();
  VQValue tok(svc_->valtoken());
  VQValue out;
  ASSERT_EQ(VQRPC(&out, 1, "getUser", "valtoken", &tok, NULL), BRERR_NONE);
  EXPECT_EQ(out.get("valtoken")->asText(), svc_->valtoken());
  ASSERT_NE(out.get("user"), nullptr);
  EXPECT_EQ(out.get("user")->get("email")->asText(), "dev@kestrune.test");
  EXPECT_EQ(out.get("user")->get("screenname")->asText(), "Dev User");
}

TEST_F(VQRPCTest, FaultLeavesTheOutputAlone) {
  env_.start();
  VQValue bad("not-a-token");
  // The preset text shows whether the fault path writes to the output.
  VQValue out("untouched");
  EXPECT_EQ(VQRPC(&out, 0, "getUser", "valtoken", &bad, NULL), BRERR_FAULT);
  EXPECT_EQ(out.asText(), "untouched");
}

TEST_F(VQRPCTest, ArgumentsAsSentAndUserAgent) {
  env_.start();
  VQValue tok(svc_->valtoken());
  VQValue number((int64_t)5);
  VQValue v[33];
  std::string names[33];
  for (int i = 0; i < 33; i++) {
    v[i] = VQValue("v" + std::to_string(i));
    names[i] = "a" + std::to_string(i);
  }
  VQValue out;
  // valtoken, a nil, an unsupported number, then 29 more: 32 pairs read,
  // the number left out; the 33rd and later pairs never read.
#define P(i) names[i].c_str(), &v[i]
  // A null value does not end the list; only a null name does.
  ASSERT_EQ(VQRPC(&out, 0, "getUser", "valtoken", &tok, "nothing", (const VQValue*)nullptr, "number", &number,
                  P(0), P(1), P(2), P(3), P(4), P(5), P(6), P(7), P(8), P(9), P(10), P(11), P(12), P(13), P(14),
                  P(15), P(16), P(17), P(18), P(19), P(20), P(21), P(22), P(23), P(24), P(25), P(26), P(27), P(28),
                  P(29), P(30), NULL),
            BRERR_NONE);
#undef P
  auto call = lastCall("getUser");
  // 34 pairs are passed: three leading ones, then a0 to a30. The first 32 end at a28, and without
  // the number 31 are left, so a0 stands at index 2 and a28 at index 30.
  ASSERT_EQ(call.size(), 32u);  // 31 arguments and the User-Agent
  EXPECT_EQ(call[0], std::make_pair(std::string("valtoken"), svc_->valtoken()));
  EXPECT_EQ(call[1], std::make_pair(std::string("nothing"), std::string("")));
  EXPECT_EQ(call[2].first, "a0");
  EXPECT_EQ(call[30].first, "a28");
  EXPECT_EQ(call[31].first, "User-Agent");
  // The sixth character of the OS version text becomes a slash. Only the tail of the header is
  // compared, so what stands before it is left open.
  const std::string want = " KestruneBackup/4.5.5.27 " + VQUtil__getOSVersion().replace(5, 1, "/");
  EXPECT_EQ(call[31].second.substr(call[31].second.size() - want.size()), want) << call[31].second;
}

// Both "no update" and a failed check give "(nil)", so failed is needed to tell them apart; calls
// exposes a missing or repeated answer.
struct UpdateAnswer {
  int calls = 0;
  std::string url;  // "(nil)" for none
  brerror_t failed = BRERR_NONE;
};

// A target object that records the answer it is handed.
class UpdateTarget final : public ZVObjBase<IZVObj> {
 public:
  UpdateAnswer answer;
  // Runs inside the queue's run(). upgurl comes with a reference that the receiver has to drop,
  // and it is null when there is nothing to offer. The cast holds because the checks that get as
  // far as an answer were given an UpdateTarget.
  static void receive(IZVObj* target, IZVStr* upgurl, brerror_t failed) {
    UpdateTarget* t = static_cast<UpdateTarget*>(target);
    t->answer.calls++;
    t->answer.failed = failed;
    t->answer.url = upgurl ? upgurl->getString() : "(nil)";
    if (upgurl) upgurl->dnref();
  }

 private:
  void* ifcfor(zvtype_t) override { return nullptr; }
};

TEST_F(VQRPCTest, UpdateCheckAnswersOnTheMainQueue) {
  struct Case {
    const char* control;  // the emulator's upgrade setting
    const char* want;
  } cases[] = {
      {"{\"version\": \"9.0.0.0\", \"url\": \"https://dl.kestrune.test/k.deb\"}", "https://dl.kestrune.test/k.deb"},
      {"{\"version\": null}", "(nil)"},
      {"{\"version\": \"1.0\", \"url\": \"https://old.test/k.deb\"}", "(nil)"},
      {"{\"version\": \"9.0\", \"url\": \"file:///etc/passwd\"}", "(nil)"},
      {"{\"version\": \"9.0\", \"url\": \"javascript:alert(1)\"}", "(nil)"},
  };
  env_.start();
  for (const Case& c : cases) {
    svc_->control("POST", "/upgrade", c.control);
    UpdateTarget* target = new UpdateTarget();
    ASSERT_EQ(VQRPC__checkUpdateAsync(target, UpdateTarget::receive), BRERR_NONE);
    // The bound turns a lost answer into a failed count below instead of a hang.
    for (int i = 0; i < 100 && target->answer.calls == 0; i++) queue_->run(100);
    EXPECT_EQ(target->answer.calls, 1);
    EXPECT_EQ(target->answer.url, c.want) << c.control;
    EXPECT_EQ(target->answer.failed, BRERR_NONE) << c.control;
    // This drops the test's own reference, so the answer has to be read before it.
    EXPECT_EQ(target->dnref(), 0u) << "the job let go of its target";
  }
  auto call = lastCall("checkUpgrade");
  std::map<std::string, std::string> args(call.begin(), call.end());
  EXPECT_EQ(args["product"], "kestrune");
  EXPECT_EQ(args["hwversion"], "LINUX");
  EXPECT_EQ(args["swversion"], "4.5.5.27");
  EXPECT_EQ(args["osversion"], VQUtil__getOSVersion());
  EXPECT_EQ(args["fsversion"], "0.0");
}

// An update host that cannot be reached, or one that answers with a
// fault, is a failed check with its reason, never "no update".
TEST_F(VQRPCTest, AnUnreachableUpdateHostIsAFailedCheck) {
  const std::string endpoints[] = {
      "http://update.kestrune.invalid/svc/xconnect",  // a name no resolver knows (RFC 6761)
      "http://127.0.0.1:1/svc/xconnect",              // nothing listens there
      svc_->apiURL().substr(0, svc_->apiURL().find("/svc/")) + "/svc/nosuchservice",
  };
  for (const std::string& endpoint : endpoints) {
    ASSERT_TRUE(env_.pref("upgsvcurl", endpoint.c_str()));
    env_.start();
    UpdateTarget* target = new UpdateTarget();
    ASSERT_EQ(VQRPC__checkUpdateAsync(target, UpdateTarget::receive), BRERR_NONE);
    for (int i = 0; i < 300 && target->answer.calls == 0; i++) queue_->run(100);
    EXPECT_EQ(target->answer.calls, 1) << endpoint;
    EXPECT_EQ(target->answer.url, "(nil)") << endpoint;
    EXPECT_NE(target->answer.failed, BRERR_NONE) << endpoint;
    target->dnref();
    env_.stop();
    EXPECT_EQ(env_.logText().find("No Upgrade Available."), std::string::npos) << endpoint;
    EXPECT_NE(env_.logText().find("Upgrade check failed: "), std::string::npos) << endpoint;
  }
}

TEST_F(VQRPCTest, NoMainQueueNoCheck) {
  env_.start();
  // TearDown withdraws the instance again, which does no harm, and still releases queue_.
  VQMainQueue__setInstance(nullptr);
  EXPECT_EQ(VQRPC__checkUpdateAsync(nullptr, UpdateTarget::receive), BRERR_NOENT);
}

TEST_F(VQRPCTest, QuitDuringAStalledCheckCutsItShort) {
  LoopbackPeer stalled{LoopbackPeer::HoldOpen()};
  ASSERT_TRUE(env_.pref("upgsvcurl", ("http://127.0.0.1:" + std::to_string(stalled.port()) + "/svc/xconnect").c_str()));
  env_.start();
  UpdateTarget* target = new UpdateTarget();
  ASSERT_EQ(VQRPC__checkUpdateAsync(target, UpdateTarget::receive), BRERR_NONE);
  // Without this wait the stop could come before the call is under way, and nothing would be cut
  // short.
  ASSERT_TRUE(stalled.waitConnections(1));
  const int64_t t0 = brthread__getticks();
  env_.stop();
  // Far below the 30 s read time-out of the stalled call.
  EXPECT_LT(brthread__getticks() - t0, 2500);
  EXPECT_EQ(VQRPC__runningUpdateChecks(), 0);
  // The stop leaves the answer queued, and run(0) carries out that one job. The url starts out
  // empty, so "(nil)" below proves that the target was called.
  EXPECT_EQ(queue_->run(0), 1);
  EXPECT_EQ(target->answer.url, "(nil)");
  target->dnref();
}

TEST_F(VQRPCTest, NoTokenInTheLogAtTheHighestVerbosity) {
  ASSERT_TRUE(env_.pref("logseverity", "0xffff"));
  env_.start();
  VQValue tok(svc_->valtoken());
  VQValue out;
  ASSERT_EQ(VQRPC(&out, 1, "getUser", "valtoken", &tok, NULL), BRERR_NONE);
  env_.stop();
  const std::string log = env_.logText();
  // Without this check an empty log would pass the token search below.
  EXPECT_NE(log.find("getUser"), std::string::npos) << "the call was logged at all";
  EXPECT_EQ(log.find(svc_->valtoken()), std::string::npos);
}

}  // namespace
