// The service cache against the emulated service: what a refresh keeps
// (compared with the service's own view in /_control/info, read by
// Python), the calls it makes (the service's request log), expiry on a
// clock the test drives, and the owner-token fetch over the service's TLS
// listener.  The checks of the SVCCACHE thread drive its wake-ups and wait
// for them with wide deadlines; one lets its own timer run.
#include "qxsvccache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brhttp_ssl.h"
#include "devservice.h"
#include "logcapture.h"
#include "qximport.h"
#include "qxtesthelpers.h"
#include "zvsvcmultiplex.h"

namespace {

const char* kDev = DevService::kDevice;
const char* kHome = DevService::kHome;
const char* kMedia = "50000000-0000-4000-8000-000000000002";
const char* kLegacy = "50000000-0000-4000-8000-000000000003";
const int64_t kGiB = 1024ll * 1024 * 1024;

std::atomic<int64_t> g_now{0};
int64_t testTicks(void*) { return g_now.load(); }

std::string str(IZVStr* s) {
  std::string v = s != NULL && s->getString() != NULL ? s->getString() : "<null>";
  if (s != NULL) s->dnref();
  return v;
}

std::string urlText(IZVURL* u) {
  if (u == NULL) return "<null>";
  char buf[512];
  u->toString(buf, sizeof buf);
  u->dnref();
  return buf;
}

bool waitFor(const std::function<bool()>& cond, int seconds = 15) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// One wake-up of the SVCCACHE thread, driven instead of its one-second
// timer; true once the thread has handled it.
bool wakeThread() {
  int before = qxsvccache__wakeCount();
  return qxsvccache__wake() == BRERR_NONE && waitFor([before] { return qxsvccache__wakeCount() > before; });
}

// How many RPC calls of method the service logged since its log was cleared.
int callCount(const DevService& svc, const std::string& method) {
  TempFile json(svc.control("GET", "/log?kind=rpc&method=" + method));
  std::string n = run_python("import json\nprint(len(json.load(open('" + json.path() + "'))['entries']))");
  return atoi(n.c_str());
}

class SvcCache : public DevServiceSuite<SvcCache> {
 protected:
  void SetUp() override {
    DevServiceSuite<SvcCache>::SetUp();
    setServiceURL(svc_->apiURL());
    // Far from every earlier test's ticks, so no node or listing of theirs
    // counts as fresh.
    g_now += 100000000;
    qxsvccache__setTickSource(testTicks, NULL);
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
  }
  void TearDown() override {
    EXPECT_EQ(qxsvccache__shutdown(), BRERR_NONE);
    qxsvccache__setTickSource(NULL, NULL);
    setServiceURL("");
  }
  // Signs in with the service's token and runs one full refresh.
  void refresh() {
    ASSERT_EQ(qxsvccache__init(svc_->valtoken().c_str(), 0), BRERR_NONE);
    qxsvccache__updateCacheNow();
  }
  void configure(const std::string& json) { svc_->control("POST", "/service", json); }
};

TEST_F(SvcCache, RefreshKeepsEveryServiceAsTheServiceShowsIt) {
  refresh();
  // The service's own view, read by Python: id, name, version, free space.
  TempFile info(svc_->control("GET", "/info"));
  std::string expect = run_python(
      "import json\n"
      "for s in json.load(open('" + info.path() + "'))['services']:\n"
      "    print(s['serviceid'], s['version'], s['space'].split('/')[0])\n");
  std::string got;
  for (const char* id : {kHome, kMedia, kLegacy}) {
    got += std::string(id) + " " + str(qxsvccache__getServiceVersion(kDev, id)) + " " +
           std::to_string(qxsvccache__getFreeSpace(kDev, id)) + "\n";
    EXPECT_EQ(urlText(qxsvccache__getAPIURL(kDev, id)), svc_->apiURL());
  }
  EXPECT_EQ(got, expect);
  EXPECT_EQ(str(qxsvccache__getServiceName(kDev, kHome)), "Home");
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), 8 * kGiB);
  // The shared album's root lies in "Media": the same node, refreshed with
  // the album's record, and no album node of its own.
  EXPECT_EQ(str(qxsvccache__getServiceName(kDev, kMedia)), "Shared Album");

  // Unknown services: nothing, not the default URL.
  EXPECT_EQ(qxsvccache__getAPIURL(kDev, "nope"), nullptr);
  EXPECT_EQ(qxsvccache__getAPIURL(NULL, kHome), nullptr);
  EXPECT_EQ(qxsvccache__getServiceName("other-device", kHome), nullptr);
  EXPECT_EQ(qxsvccache__getServiceVersion(kDev, "nope"), nullptr);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, "nope"), -1);
}

TEST_F(SvcCache, SpaceTextsAndTypes) {
  struct Case {
    const char* change;
    int64_t space;
  };
  const Case cases[] = {
      {"\"total\": null", QXSVCCACHE_SPACE_UNLIMITED},
      {"\"space\": \"garbage\"", -1},
      {"\"space\": \"5/\"", -1},
      {"\"space\": \"123/456\"", 123},
      {"\"space\": \"6442450944/6442450944\"", 6 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    svc_->control("POST", "/reset");
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
    configure(std::string("{\"serviceid\": \"") + kHome + "\", " + c.change + "}");
    refresh();
    EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), c.space);
  }

  svc_->control("POST", "/reset");
  EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
  configure(std::string("{\"serviceid\": \"") + kHome + "\", \"type\": \"xqx:kestfs:cloud\"}");
  configure(std::string("{\"serviceid\": \"") + kLegacy + "\", \"type\": \"xqx:photos\"}");
  refresh();
  EXPECT_EQ(str(qxsvccache__getServiceName(kDev, kHome)), "Home");
  EXPECT_EQ(qxsvccache__getAPIURL(kDev, kLegacy), nullptr);
}

TEST_F(SvcCache, NodesNotListedAgainExpireAfterFortyFiveMinutes) {
  LogCapture log;
  refresh();
  ASSERT_EQ(qxsvccache__getFreeSpace(kDev, kLegacy), 1 * kGiB);
  configure(std::string("{\"serviceid\": \"") + kLegacy + "\", \"type\": \"gone\"}");

  g_now += QXSVCCACHE_EXPIRE_MS;  // exactly the limit: not yet
  qxsvccache__updateCacheNow();
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kLegacy), 1 * kGiB);

  g_now += 1;
  qxsvccache__updateCacheNow();
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kLegacy), -1);
  EXPECT_TRUE(log.contains(std::string("  -- EXPIRING STALE SERVICE: [") + kDev + ":" + kLegacy + "]"));
  // The listed ones were refreshed by the first run and stay.
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), 8 * kGiB);
  EXPECT_FALSE(log.contains(std::string("EXPIRING STALE SERVICE: [") + kDev + ":" + kHome));
}

TEST_F(SvcCache, ForceUpdateIsOneGetServiceAndFreeSpaceIsConsumedIn64Bits) {
  refresh();
  qxsvccache__consumeFreeSpace(kDev, kHome, 5 * kGiB);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), 3 * kGiB);
  qxsvccache__consumeFreeSpace(kDev, kHome, 4 * kGiB);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), 0);
  qxsvccache__consumeFreeSpace(kDev, kHome, 1);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), 0);

  svc_->clearLog();
  configure(std::string("{\"serviceid\": \"") + kHome + "\", \"version\": \"3.3.0.0\"}");
  EXPECT_EQ(qxsvccache__forceUpdate(kDev, kHome), BRERR_NONE);
  TempFile json(svc_->control("GET", "/log?kind=rpc"));
  std::string calls = run_python(
      "import json\n"
      "for e in json.load(open('" + json.path() + "'))['entries']:\n"
      "    print(e['method'], ','.join(k for k, v in e['args']))\n");
  EXPECT_EQ(calls, "getService valtoken,deviceid,serviceid\n");
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), 8 * kGiB);
  EXPECT_EQ(str(qxsvccache__getServiceVersion(kDev, kHome)), "3.3.0.0");

  // A cached -1 ("space" unreadable) is left for a refresh to mend.
  configure(std::string("{\"serviceid\": \"") + kHome + "\", \"space\": \"x\"}");
  EXPECT_EQ(qxsvccache__forceUpdate(kDev, kHome), BRERR_NONE);
  qxsvccache__consumeFreeSpace(kDev, kHome, 10);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), -1);

  // Without a token nothing is asked.
  EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
  svc_->clearLog();
  EXPECT_EQ(qxsvccache__forceUpdate(kDev, kHome), BRERR_NONE);
  EXPECT_EQ(callCount(*svc_, "getService"), 0);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), -1);
}

TEST_F(SvcCache, TokenRules) {
  LogCapture log;
  refresh();
  IZVStr* t = qxsvccache__getOwnerCredentials();
  EXPECT_EQ(str(t), svc_->valtoken());

  // The same token again: nothing flushed, nothing logged.
  EXPECT_EQ(qxsvccache__init(svc_->valtoken().c_str(), 0), BRERR_NONE);
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), 8 * kGiB);
  EXPECT_FALSE(log.contains("USER CHANGE"));

  // Another user's token empties the cache.
  std::string other = DevService::jsonField(svc_->control("POST", "/token", "{\"email\": \"dev@kestrune.test\"}"),
                                            "valtoken");
  ASSERT_NE(other, svc_->valtoken());
  EXPECT_EQ(qxsvccache__init(other.c_str(), 0), BRERR_NONE);
  EXPECT_TRUE(log.contains("USER CHANGE WITHOUT FLUSH!  Compensating\n"));
  EXPECT_EQ(qxsvccache__getFreeSpace(kDev, kHome), -1);
  EXPECT_EQ(str(qxsvccache__getOwnerCredentials()), other);

  // Without a token the refresh only expires.
  EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
  EXPECT_EQ(qxsvccache__getOwnerCredentials(), nullptr);
  svc_->clearLog();
  qxsvccache__updateCacheNow();
  EXPECT_EQ(callCount(*svc_, "listServices"), 0);
}

TEST_F(SvcCache, NoLogLineHoldsTheToken) {
  LogCapture log;
  int old = brlog_getverbosity();
  brlog_setverbosity(32);
  refresh();
  EXPECT_EQ(qxsvccache__forceUpdate(kDev, kHome), BRERR_NONE);
  svc_->addFault("{\"method\": \"listServices\", \"code\": 606}");
  qxsvccache__updateCacheNow();
  brlog_setverbosity(old);
  ASSERT_TRUE(log.contains("FAILED listServices RPC: 606"));
  for (const LogLine& l : log.lines()) EXPECT_EQ(l.text.find(svc_->valtoken()), std::string::npos) << l.text;
}

// The one real-time check of the thread: a failed listing is tried again
// at the thread's next wake-up, about a second later.
TEST_F(SvcCache, FailedListingIsRetriedAtTheNextWakeUp) {
  svc_->addFault("{\"method\": \"listServices\", \"code\": 500}");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(qxsvccache__init(svc_->valtoken().c_str(), QXSVCCACHE_FLAG_THREAD), BRERR_NONE);
  ASSERT_TRUE(waitFor([] { return qxsvccache__getFreeSpace(kDev, kHome) > 0; }));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.9);
  EXPECT_EQ(callCount(*svc_, "listServices"), 2);
}

// ---- owner token ---------------------------------------------------------------

class FakeSource : public ZVObjBase<IZVServiceEventSource> {
 public:
  brerror_t registerListener(IZVServiceEventListener* l) override {
    l->upref();
    listeners.push_back(l);
    return BRERR_NONE;
  }
  brerror_t unregisterListener(IZVServiceEventListener*) override { return BRERR_NONE; }
  std::vector<IZVServiceEventListener*> listeners;

 private:
  ~FakeSource() override {
    for (IZVServiceEventListener* l : listeners) l->dnref();
  }
  void* ifcfor(zvtype_t) override { return NULL; }
};

class FakeMultiplex : public ZVObjBase<IZVSVCMultiplex> {
 public:
  FakeMultiplex() : source(new FakeSource()) {}
  brerror_t getServiceByDevice(IZVSVCService**, const char*) override { return BRERR_NOENT; }
  brerror_t getServiceEventSource(IZVServiceEventSource** out) override {
    source->upref();
    *out = source;
    return BRERR_NONE;
  }
  FakeSource* source;

 private:
  ~FakeMultiplex() override { source->dnref(); }
  void* ifcfor(zvtype_t) override { return NULL; }
};

class OwnerToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new DevService(true);
    other_ = new DevService(true);
    EXPECT_EQ(BRHTTPSSL__register(tls_->caFile().c_str(), NULL), BRERR_NONE);
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete other_;
  }
  void SetUp() override {
    ASSERT_TRUE(tls_->ok() && !tls_->secureURL().empty());
    ASSERT_EQ(BRHTTPSSL__resetContext(tls_->caFile().c_str(), NULL), 0);
    tls_->control("POST", "/reset");
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
    EXPECT_EQ(prefs_.store()->putProperty("svcurlsecure", tls_->secureURL().c_str()), BRERR_NONE);
  }
  void TearDown() override { EXPECT_EQ(qxsvccache__shutdown(), BRERR_NONE); }
  static DevService* tls_;
  static DevService* other_;
  PrefsScope prefs_{NULL};
};
DevService* OwnerToken::tls_ = nullptr;
DevService* OwnerToken::other_ = nullptr;

TEST_F(OwnerToken, StoredOnlyFromAServerWhoseCertificateVerifies) {
  LogCapture log;
  int old = brlog_getverbosity();
  brlog_setverbosity(32);
  // Another CA: the handshake fails and nothing is stored.
  ASSERT_EQ(BRHTTPSSL__resetContext(other_->caFile().c_str(), NULL), 0);
  brerror_t rc = qxsvccache__retrieveValtoken();
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, -801);
  EXPECT_EQ(qxsvccache__getOwnerCredentials(), nullptr);

  ASSERT_EQ(BRHTTPSSL__resetContext(tls_->caFile().c_str(), NULL), 0);
  EXPECT_EQ(qxsvccache__retrieveValtoken(), BRERR_NONE);
  brlog_setverbosity(old);
  std::string token = str(qxsvccache__getOwnerCredentials());
  EXPECT_EQ(token.size(), 70u);
  EXPECT_EQ(callCount(*tls_, "getOwnerAuth"), 1);
  for (const LogLine& l : log.lines()) EXPECT_EQ(l.text.find(token), std::string::npos) << l.text;

  // A held token is not fetched again.
  EXPECT_EQ(qxsvccache__retrieveValtoken(), BRERR_NONE);
  EXPECT_EQ(callCount(*tls_, "getOwnerAuth"), 1);
}

// Plain http is used only where it was set as the secure URL on purpose
// for a service on this machine; the plain service URL standing in for a
// missing secure one still goes over TLS (and fails at a plain listener).
TEST_F(OwnerToken, APlainSecureURLIsUsedOnlyWhenGivenForThisMachine) {
  struct {
    const char* key;
    std::string url;
    bool fetched;
  } cases[] = {
      {"svcurlsecure", tls_->apiURL(), true},
      {"svcurl", tls_->apiURL(), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
    ASSERT_EQ(prefs_.store()->putProperty("svcurlsecure", NULL), BRERR_NONE);
    ASSERT_EQ(prefs_.store()->putProperty(c.key, c.url.c_str()), BRERR_NONE);
    ASSERT_EQ(c.url.rfind("http://127.0.0.1:", 0), 0u) << c.url;
    brerror_t rc = qxsvccache__retrieveValtoken();
    EXPECT_EQ(rc == BRERR_NONE, c.fetched) << c.key << " " << rc;
    EXPECT_EQ(str(qxsvccache__getOwnerCredentials()) != "<null>", c.fetched) << c.key;
    ASSERT_EQ(prefs_.store()->putProperty(c.key, NULL), BRERR_NONE);
  }
}

TEST_F(OwnerToken, AnAnswerWithoutTokenIsLoggedAsFinal) {
  LogCapture log;
  tls_->addFault("{\"method\": \"getOwnerAuth\", \"action\": \"rewrite\", \"set_result\": {\"valtoken\": null}}");
  ASSERT_EQ(qxsvccache__init(NULL, QXSVCCACHE_FLAG_THREAD), BRERR_NONE);
  ASSERT_TRUE(waitFor([&] { return log.contains("THIS WILL NEVER RECOVER"); }));
  int lines = 0;
  for (const LogLine& l : log.lines())
    if (l.text == "qxsvccache__retrieveValtoken() returned 0 -- THIS WILL NEVER RECOVER!!!\n") lines++;
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(qxsvccache__isWaitingForOnline(), 0);
  EXPECT_EQ(qxsvccache__getOwnerCredentials(), nullptr);
}

TEST_F(OwnerToken, OfflineOwnerWaitsForTheDeviceAndIsNotRetried) {
  LogCapture log;
  FakeMultiplex* mux = new FakeMultiplex();
  EXPECT_EQ(ZVSVCMultiplex__setInstance(mux), BRERR_NONE);
  tls_->control("POST", "/device", std::string("{\"deviceid\": \"") + kDev + "\", \"online\": \"0\"}");

  ASSERT_EQ(qxsvccache__init(NULL, QXSVCCACHE_FLAG_THREAD), BRERR_NONE);
  ASSERT_EQ(mux->source->listeners.size(), 1u);
  ASSERT_TRUE(waitFor([] { return qxsvccache__isWaitingForOnline() == 1; }));
  EXPECT_TRUE(log.contains("Waiting for device to go online"));
  // Two more wake-ups of the thread, one after the other: no second call.
  ASSERT_TRUE(wakeThread());
  ASSERT_TRUE(wakeThread());
  EXPECT_EQ(callCount(*tls_, "getOwnerAuth"), 1);
  EXPECT_EQ(qxsvccache__getOwnerCredentials(), nullptr);

  // A second init does not register the listener twice (its own fetch
  // request meets the same offline device).
  EXPECT_EQ(qxsvccache__init(NULL, 0), BRERR_NONE);
  EXPECT_EQ(mux->source->listeners.size(), 1u);

  // The device comes online: the next wake-up fetches the token.
  tls_->control("POST", "/device", std::string("{\"deviceid\": \"") + kDev + "\", \"online\": \"1\"}");
  EXPECT_EQ(mux->source->listeners[0]->notifyServiceEvent(NULL, NULL, ZVSERVICEEVENT_ONLINE), BRERR_NONE);
  ASSERT_TRUE(wakeThread());
  EXPECT_TRUE(waitFor([] {
    IZVStr* t = qxsvccache__getOwnerCredentials();
    if (t != NULL) t->dnref();
    return t != NULL;
  }));
  EXPECT_EQ(qxsvccache__isWaitingForOnline(), 0);

  EXPECT_EQ(qxsvccache__shutdown(), BRERR_NONE);
  EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
  mux->dnref();
}

}  // namespace
