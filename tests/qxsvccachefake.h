// A service cache of the test's own for the upload pipeline and the import
// task: a table of services (API URL, version, free space) the test fills,
// with a count of forced refreshes.  It stands in for the process-wide
// cache, whose entries come from listing the account's services; included
// by exactly one source of a test program (it defines the cache's calls).
#ifndef TESTS_QXSVCCACHEFAKE_H
#define TESTS_QXSVCCACHEFAKE_H

#include <map>
#include <mutex>
#include <string>

#include "qxsvccache.h"
#include "zvstr.h"
#include "zvurl.h"

struct FakeSvc {
  std::string apiurl;  // "" = not cached
  std::string version;  // "" = none known
  int64_t free = -1;
  int64_t freeAfterRefresh = -2;  // -2: a refresh changes nothing
};

struct FakeSvcCache {
  std::mutex mu;
  std::map<std::string, FakeSvc> services;  // serviceid -> entry
  std::string token;
  int refreshes = 0;

  static FakeSvcCache& get() {
    static FakeSvcCache c;
    return c;
  }
  void reset() {
    std::lock_guard<std::mutex> l(mu);
    services.clear();
    token.clear();
    refreshes = 0;
  }
  void put(const std::string& svc, const FakeSvc& s) {
    std::lock_guard<std::mutex> l(mu);
    services[svc] = s;
  }
  void setFree(const std::string& svc, int64_t free) {
    std::lock_guard<std::mutex> l(mu);
    services[svc].free = free;
  }
  int refreshCount() {
    std::lock_guard<std::mutex> l(mu);
    return refreshes;
  }
};

IZVURL* g_qximport__svcurl = NULL;

IZVStr* qxsvccache__getOwnerCredentials() {
  FakeSvcCache& c = FakeSvcCache::get();
  std::lock_guard<std::mutex> l(c.mu);
  return c.token.empty() ? NULL : new ZVStrHeap(c.token.c_str());
}

IZVURL* qxsvccache__getAPIURL(const char*, const char* serviceid) {
  FakeSvcCache& c = FakeSvcCache::get();
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.services.find(serviceid);
  if (it == c.services.end() || it->second.apiurl.empty()) return NULL;
  IZVURL* url = NULL;
  return ZVURL__newFromString(&url, it->second.apiurl.c_str()) == BRERR_NONE ? url : NULL;
}

IZVStr* qxsvccache__getServiceVersion(const char*, const char* serviceid) {
  FakeSvcCache& c = FakeSvcCache::get();
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.services.find(serviceid);
  if (it == c.services.end() || it->second.version.empty()) return NULL;
  return new ZVStrHeap(it->second.version.c_str());
}

int64_t qxsvccache__getFreeSpace(const char*, const char* serviceid) {
  FakeSvcCache& c = FakeSvcCache::get();
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.services.find(serviceid);
  return it == c.services.end() ? -1 : it->second.free;
}

void qxsvccache__consumeFreeSpace(const char*, const char* serviceid, unsigned count) {
  FakeSvcCache& c = FakeSvcCache::get();
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.services.find(serviceid);
  if (it == c.services.end() || it->second.free <= 0) return;
  it->second.free = it->second.free > (int64_t)count ? it->second.free - count : 0;
}

brerror_t qxsvccache__forceUpdate(const char*, const char* serviceid) {
  FakeSvcCache& c = FakeSvcCache::get();
  std::lock_guard<std::mutex> l(c.mu);
  c.refreshes++;
  auto it = c.services.find(serviceid);
  if (it != c.services.end() && it->second.freeAfterRefresh != -2) it->second.free = it->second.freeAfterRefresh;
  return BRERR_NONE;
}

#endif
