// The service information cache against the emulated service: what it
// fetches (counted in the service's own request log), when, and what readers
// see while other threads replace records.  Time comes from a clock the test
// drives; busy sleeps are recorded, not slept.
#include "zvvfsrpcsvcinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devservice.h"
#include "logcapture.h"

namespace {

struct FakeTime {
  std::atomic<int64_t> now{10000};  // ten seconds after boot
  std::atomic<int> sleeps{0};
  std::atomic<unsigned> lastSleep{0};
  std::function<void()> onSleep;  // set before the cache is shared

  static int64_t ticks(void* ctx) { return static_cast<FakeTime*>(ctx)->now.load(); }
  static void sleep(void* ctx, unsigned ms) {
    FakeTime* t = static_cast<FakeTime*>(ctx);
    t->sleeps++;
    t->lastSleep = ms;
    if (t->onSleep) t->onSleep();
  }
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)toupper(c); });
  return s;
}

ZVMap* recordWith(const std::string& apiurl) {
  ZVMap* m = new ZVMap("service", 256, 256, nullptr);
  EXPECT_EQ(m->setAtKey("apiurl", apiurl.c_str(), 0), BRERR_NONE);
  return m;
}

class SvcInfoCache : public DevServiceSuite<SvcInfoCache> {
 protected:
  static constexpr const char* kMedia = "50000000-0000-4000-8000-000000000002";

  void SetUp() override {
    DevServiceSuite<SvcInfoCache>::SetUp();
    pool_ = new ZVHTTPConnPool(nullptr, -1, 8);
    ASSERT_EQ(ZVVFSRPCSvcInfoCache__new(&cache_, pool_, svc_->apiURL().c_str(), svc_->valtoken().c_str()),
              BRERR_NONE);
    concrete()->setTickSource(FakeTime::ticks, &time_);
    concrete()->setSleep(FakeTime::sleep, &time_);
  }
  void TearDown() override {
    if (cache_ != nullptr) {
      EXPECT_EQ(cache_->shutdown(), BRERR_NONE);
      cache_->dnref();
    }
    pool_->dnref();
  }
  ZVVFSRPCSvcInfoCache* concrete() { return static_cast<ZVVFSRPCSvcInfoCache*>(cache_); }

  // getService requests the emulated service logged: one "seq" member per
  // entry of its JSON answer.
  static int getServiceCalls() {
    const std::string log = svc_->control("GET", "/log?kind=rpc&method=getService");
    int n = 0;
    for (size_t at = log.find("\"seq\""); at != std::string::npos; at = log.find("\"seq\"", at + 1)) n++;
    return n;
  }
  // The text under key of the pair's record, "<none>" without one.
  std::string lookup(const std::string& device, const std::string& service, const char* key = "apiurl") {
    IZVMap* rec = cache_->getServiceInfo(device.c_str(), service.c_str());
    if (rec == nullptr) return "<none>";
    const char* v = rec->getStringAtKey(key);
    std::string s = v != nullptr ? v : "<null>";
    rec->dnref();
    return s;
  }

  ZVHTTPConnPool* pool_ = nullptr;
  IZVVFSRPCSvcInfoCache* cache_ = nullptr;
  FakeTime time_;
};

TEST_F(SvcInfoCache, FetchesOncePerPairInAnyCaseAndAgainAfterHalfAnHour) {
  // Ten seconds after boot a new entry is fetched at once.
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome, "version"), "3.2.0.0");
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), svc_->apiURL());
  EXPECT_EQ(lookup(upper(DevService::kDevice), upper(DevService::kHome), "version"), "3.2.0.0");
  EXPECT_EQ(getServiceCalls(), 1);

  // Another service is another entry.
  EXPECT_EQ(lookup(DevService::kDevice, kMedia, "name"), "Media");
  EXPECT_EQ(getServiceCalls(), 2);

  // The service changes; the cache notices only once the record is too old.
  svc_->control("POST", "/service", std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"version\": \"3.3.0.0\"}");
  time_.now = 10000 + ZVVFSRPCSVCINFO_REFRESH_MS - 1;
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome, "version"), "3.2.0.0");
  EXPECT_EQ(getServiceCalls(), 2);
  time_.now = 10000 + ZVVFSRPCSVCINFO_REFRESH_MS;
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome, "version"), "3.3.0.0");
  EXPECT_EQ(getServiceCalls(), 3);
  EXPECT_EQ(time_.sleeps.load(), 0);
}

TEST_F(SvcInfoCache, StoredRecordSuppressesTheFetchAndOutlivesItsReplacement) {
  ZVMap* mine = recordWith("http://127.0.0.1:9/api");
  EXPECT_EQ(cache_->updateServiceInfo(DevService::kDevice, DevService::kHome, mine), BRERR_NONE);
  IZVMap* held = cache_->getServiceInfo(upper(DevService::kDevice).c_str(), DevService::kHome);
  ASSERT_EQ(held, static_cast<IZVMap*>(mine));
  mine->dnref();
  EXPECT_EQ(getServiceCalls(), 0);

  // Half an hour later a fetch replaces it; the reader's text stays valid.
  const char* text = held->getStringAtKey("apiurl");
  time_.now += ZVVFSRPCSVCINFO_REFRESH_MS;
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), svc_->apiURL());
  EXPECT_EQ(getServiceCalls(), 1);
  EXPECT_STREQ(text, "http://127.0.0.1:9/api");
  // And after the cache is gone.
  EXPECT_EQ(cache_->shutdown(), BRERR_NONE);
  cache_->dnref();
  cache_ = nullptr;
  EXPECT_STREQ(held->getStringAtKey("apiurl"), "http://127.0.0.1:9/api");
  held->dnref();
}

TEST_F(SvcInfoCache, FailedFetchAnswersNothingAndWaitsHalfAnHour) {
  svc_->addFault("{\"method\": \"getService\", \"code\": 817}");
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), "<none>");
  time_.now += ZVVFSRPCSVCINFO_REFRESH_MS - 1;
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), "<none>");
  EXPECT_EQ(getServiceCalls(), 1);

  time_.now += 1;  // the fault was for one call only
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), svc_->apiURL());
  EXPECT_EQ(getServiceCalls(), 2);

  // A failed refresh keeps the record it had.
  svc_->addFault("{\"method\": \"getService\", \"code\": 817}");
  time_.now += ZVVFSRPCSVCINFO_REFRESH_MS;
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), svc_->apiURL());
  EXPECT_EQ(getServiceCalls(), 3);

  // A store fills an entry whose fetch failed.
  svc_->addFault("{\"method\": \"getService\", \"code\": 817}");
  EXPECT_EQ(lookup(DevService::kDevice, kMedia), "<none>");
  ZVMap* mine = recordWith("http://127.0.0.1:9/api");
  EXPECT_EQ(cache_->updateServiceInfo(DevService::kDevice, kMedia, mine), BRERR_NONE);
  mine->dnref();
  EXPECT_EQ(lookup(DevService::kDevice, kMedia), "http://127.0.0.1:9/api");
  EXPECT_EQ(cache_->updateServiceInfo(DevService::kDevice, kMedia, nullptr), BRERR_INVAL);
}

TEST_F(SvcInfoCache, StalledFetchGivesOthersNothingAfterFourTriesOrTheFreshRecord) {
  const int verbosity = brlog_getverbosity();
  brlog_setverbosity(BRLOG_SEVERITY_DEBUG);
  LogCapture log;
  svc_->addFault("{\"method\": \"getService\", \"action\": \"stall\", \"seconds\": 2}");
  std::future<std::string> fetcher =
      std::async(std::launch::async, [this] { return lookup(DevService::kDevice, DevService::kHome); });
  for (int i = 0; i < 20000 && !log.contains("GETSERVICE ["); i++) usleep(1000);
  ASSERT_TRUE(log.contains("GETSERVICE ["));

  // The fetch is under way: every try finds the entry busy.
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), "<none>");
  EXPECT_EQ(time_.sleeps.load(), ZVVFSRPCSVCINFO_BUSY_TRIES);
  EXPECT_EQ(time_.lastSleep.load(), (unsigned)ZVVFSRPCSVCINFO_BUSY_SLEEP_MS);
  EXPECT_TRUE(log.contains("Service didn't update in time!"));

  // A caller whose first sleep outlasts the fetch gets the fresh record.
  time_.sleeps = 0;
  time_.onSleep = [&fetcher] { fetcher.wait(); };
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), svc_->apiURL());
  EXPECT_EQ(time_.sleeps.load(), 1);
  EXPECT_EQ(fetcher.get(), svc_->apiURL());
  EXPECT_EQ(getServiceCalls(), 1);
  brlog_setverbosity(verbosity);
}

TEST_F(SvcInfoCache, ReadersKeepTheirRecordWhileOthersReplaceIt) {
  ZVMap* first = recordWith("http://host-0/api");
  EXPECT_EQ(cache_->updateServiceInfo(DevService::kDevice, DevService::kHome, first), BRERR_NONE);
  first->dnref();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++)
    readers.emplace_back([&] {
      while (!done) {
        IZVMap* rec = cache_->getServiceInfo(DevService::kDevice, DevService::kHome);
        if (rec == nullptr) continue;  // busy behind a refresh
        const char* v = rec->getStringAtKey("apiurl");
        std::string s = v != nullptr ? v : "";
        usleep(10);  // a replacement lands while the text is held
        if (v == nullptr || s != v || (s.rfind("http://host-", 0) != 0 && s != svc_->apiURL())) bad++;
        rec->dnref();
        seen++;
      }
    });
  for (int i = 1; i < 600; i++) {
    if (i % 200 == 0) {
      // Age the record: the next lookup refreshes it from the service.
      time_.now += ZVVFSRPCSVCINFO_REFRESH_MS;
      IZVMap* r = cache_->getServiceInfo(DevService::kDevice, DevService::kHome);
      if (r != nullptr) r->dnref();
    }
    ZVMap* m = recordWith("http://host-" + std::to_string(i) + "/api");
    EXPECT_EQ(cache_->updateServiceInfo(DevService::kDevice, DevService::kHome, m), BRERR_NONE);
    m->dnref();
  }
  done = true;
  // A reader's refresh may still be out and land after any record set
  // meanwhile; the last record is set once every reader is back.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(seen.load(), 0);
  ZVMap* last = recordWith("http://host-600/api");
  EXPECT_EQ(cache_->updateServiceInfo(DevService::kDevice, DevService::kHome, last), BRERR_NONE);
  last->dnref();
  EXPECT_EQ(lookup(DevService::kDevice, DevService::kHome), "http://host-600/api");
}

TEST(SvcInfoCacheDeathTest, MissingPoolOrIdsEndTheProcess) {
  EXPECT_DEATH(
      {
        log_to_stderr();
        IZVVFSRPCSvcInfoCache* c = nullptr;
        // Aborts before it returns.
        brerror__discard(ZVVFSRPCSvcInfoCache__new(&c, nullptr, "http://127.0.0.1:9/api", "t"));
      },
      "pool!=\\(\\(brptrint_t\\)0\\)");
  EXPECT_DEATH(
      {
        log_to_stderr();
        ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 1);
        IZVVFSRPCSvcInfoCache* c = nullptr;
        // Set-up of the child that dies below.
        brerror__discard(ZVVFSRPCSvcInfoCache__new(&c, pool, "http://127.0.0.1:9/api", "t"));
        ZVMap* m = recordWith("http://127.0.0.1:9/api");
        brerror__discard(c->updateServiceInfo("d", "s", m));  // set-up of the child that dies below
        c->getServiceInfo(nullptr, "s");
      },
      "deviceid!=\\(\\(brptrint_t\\)0\\)");
}

}  // namespace
