// zvvfsrpcsvcinfo: the drive's cache of service records ("apiurl",
// "fileurl", "version"), one per (device id, service id), fetched with the
// service's getService when first asked for and again once older than 30
// minutes.  The drive core also stores records it already holds, so those
// are never fetched.
//
// Any thread may ask.  One mutex guards the tree and every entry's
// bookkeeping and is never held across the RPC; an entry's updating flag
// lets one thread fetch while the others wait in 500 ms steps.  A reader is
// handed the record itself with its own reference, so a refresh or a store
// that replaces the record never frees a text the reader still uses.  Log
// domain "VFSRPC".
#ifndef ZVVFSRPCSVCINFO_H
#define ZVVFSRPCSVCINFO_H

#include <stdint.h>

#include "brrbtree.h"
#include "brthread.h"
#include "zvhttpconnpool.h"
#include "zvmap.h"

// A record is fetched again once more than this has passed since the last
// update (fetched or stored).
#define ZVVFSRPCSVCINFO_REFRESH_MS 1800000
// A caller that finds the entry busy retries this often, sleeping after each.
#define ZVVFSRPCSVCINFO_BUSY_TRIES 4
#define ZVVFSRPCSVCINFO_BUSY_SLEEP_MS 500

// The cache (no interface id of its own; getifc answers only IZVObj).
class IZVVFSRPCSvcInfoCache : public IZVObj {
 public:
  // The record of the pair (ids compared without regard to case) with a new
  // reference, fetched first when the entry was never updated or its last
  // update is too old.  NULL when the entry holds no record (no fetch has
  // succeeded and none was stored), or when another thread's fetch kept it
  // busy for every try (logged "Service didn't update in time!").  Both ids
  // must be set: a NULL id ends the process.
  virtual IZVMap* getServiceInfo(const char* deviceid, const char* serviceid) = 0;
  // Makes service (referenced) the pair's record, creating the entry when
  // missing, and counts as an update, so no fetch follows for 30 minutes.
  // 0; BRERR_INVAL (VERIFY logged) for a NULL service; BRERR_NOMEM without memory; BRERR_BADSTATE after
  // shutdown.
  BR_MUST_CHECK virtual brerror_t updateServiceInfo(const char* deviceid, const char* serviceid, IZVMap* service) = 0;
  // Drops every entry; the cache must not be asked again.  Entries hold the
  // cache, so an owner calls this before its last dnref.  0.
  BR_MUST_CHECK virtual brerror_t shutdown() = 0;

 protected:
  ~IZVVFSRPCSvcInfoCache() {}
};

// The key of an entry: its own two ids.
struct ZVVFSRPCSvcInfoKey_s {
  const char* deviceid;
  const char* serviceid;
};
// Device id first, then service id, each without regard to case.
int ZVVFSRPCSvcInfoKey__cmp(const void* a, const void* b);

// The cache's clock (monotonic milliseconds) and its sleep between busy
// tries; tests drive both.
typedef int64_t (*zvvfsrpcsi_ticks_t)(void* ctx);
typedef void (*zvvfsrpcsi_sleep_t)(void* ctx, unsigned ms);

class ZVVFSRPCSvcInfoCache;

// One entry; lives while the tree or a caller holds it.
class ZVVFSRPCSvcInfo final : public ZVObjBase<IZVObj> {
 public:
  // cache, deviceid and serviceid are required (a NULL one ends the
  // process); the ids are copied, the cache referenced.
  ZVVFSRPCSvcInfo(ZVVFSRPCSvcInfoCache* cache, const char* deviceid, const char* serviceid);

  // Fetches the record when the entry was never updated or now is more than
  // 1799999 ms past its last update.  0 when fresh or after the fetch (a
  // failed fetch keeps the old record and still counts as an update);
  // BRERR_BUSY while another thread fetches.
  BR_MUST_CHECK brerror_t updateIfNeeded(int64_t now);

  const ZVVFSRPCSvcInfoKey_s* key() const { return &m_key; }

 private:
  friend class ZVVFSRPCSvcInfoCache;
  ~ZVVFSRPCSvcInfo() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  IZVMap* fetch();

  char* m_deviceid;
  char* m_serviceid;
  ZVVFSRPCSvcInfoKey_s m_key;
  ZVVFSRPCSvcInfoCache* m_cache;
  // The fields below are read and written under the cache's mutex only.
  int m_everUpdated;     // 0 until the first fetch or store: fetch at once
  int64_t m_lastUpdate;  // monotonic ms of the last fetch or store
  IZVMap* m_record;      // counted, or NULL
  int m_updating;
};

class ZVVFSRPCSvcInfoCache final : public ZVObjBase<IZVVFSRPCSvcInfoCache> {
 public:
  IZVMap* getServiceInfo(const char* deviceid, const char* serviceid) override;
  BR_MUST_CHECK brerror_t updateServiceInfo(const char* deviceid, const char* serviceid, IZVMap* service) override;
  BR_MUST_CHECK brerror_t shutdown() override;

  // Replace the clock (default brthread__getticks) and the busy sleep
  // (default brthread__sleep); NULL restores the default.  Set before the
  // cache is shared.
  void setTickSource(zvvfsrpcsi_ticks_t fn, void* ctx);
  void setSleep(zvvfsrpcsi_sleep_t fn, void* ctx);

 private:
  friend class ZVVFSRPCSvcInfo;
  BR_MUST_CHECK friend brerror_t ZVVFSRPCSvcInfoCache__new(IZVVFSRPCSvcInfoCache** out, IZVHTTPConnPool* pool,
                                             const char* apiURL, const char* valtoken);
  ZVVFSRPCSvcInfoCache(IZVHTTPConnPool* pool);
  ~ZVVFSRPCSvcInfoCache() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  int64_t now();
  // Under the mutex: the pair's entry, created (the tree holding its first
  // reference) when missing, with a new reference for the caller; NULL
  // without memory or after shutdown.
  ZVVFSRPCSvcInfo* entryFor(const char* deviceid, const char* serviceid);

  IZVHTTPConnPool* m_pool;
  char* m_apiURL;
  char* m_valtoken;
  brrbtree_s* m_tree;
  brmutex_s* m_mutex;
  zvvfsrpcsi_ticks_t m_ticks;
  void* m_ticksCtx;
  zvvfsrpcsi_sleep_t m_sleep;
  void* m_sleepCtx;
};

// A cache of records fetched from apiURL with valtoken over pool (required:
// NULL ends the process; referenced); texts copied.  0 with the cache in
// *out (count 1); BRERR_NOMEM without memory, *out untouched.
BR_MUST_CHECK brerror_t ZVVFSRPCSvcInfoCache__new(IZVVFSRPCSvcInfoCache** out, IZVHTTPConnPool* pool, const char* apiURL,
                                    const char* valtoken);

#endif
