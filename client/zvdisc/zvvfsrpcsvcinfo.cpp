#include "zvvfsrpcsvcinfo.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brstr.h"
#include "zvrpcgeneric.h"

#define LOGDOMAIN "VFSRPC"

static char* copy_text(const char* text) { return text != NULL ? strdup(text) : NULL; }

// The broken invariants of construction end the process, worded as the
// checks the service side's tools look for.
static void require(const void* p, const char* text, const char* where, int line) {
  if (p != NULL) return;
  __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "%s\n", text);
  brabort_f(where, line);
}

int ZVVFSRPCSvcInfoKey__cmp(const void* a, const void* b) {
  const ZVVFSRPCSvcInfoKey_s* ka = static_cast<const ZVVFSRPCSvcInfoKey_s*>(a);
  const ZVVFSRPCSvcInfoKey_s* kb = static_cast<const ZVVFSRPCSvcInfoKey_s*>(b);
  int c = brstrcasecmp(ka->deviceid, kb->deviceid);
  return c != 0 ? c : brstrcasecmp(ka->serviceid, kb->serviceid);
}

static int64_t default_ticks(void*) { return brthread__getticks(); }
static void default_sleep(void*, unsigned ms) { brthread__sleep(ms); }

// ---- entry -------------------------------------------------------------------

ZVVFSRPCSvcInfo::ZVVFSRPCSvcInfo(ZVVFSRPCSvcInfoCache* cache, const char* deviceid, const char* serviceid)
    : m_deviceid(NULL),
      m_serviceid(NULL),
      m_cache(cache),
      m_everUpdated(0),
      m_lastUpdate(0),
      m_record(NULL),
      m_updating(0) {
  require(cache, "cache!=((brptrint_t)0)", __PRETTY_FUNCTION__, __LINE__);
  require(deviceid, "deviceid!=((brptrint_t)0)", __PRETTY_FUNCTION__, __LINE__);
  require(serviceid, "serviceid!=((brptrint_t)0)", __PRETTY_FUNCTION__, __LINE__);
  m_cache->upref();
  m_deviceid = copy_text(deviceid);
  m_serviceid = copy_text(serviceid);
  m_key.deviceid = m_deviceid;
  m_key.serviceid = m_serviceid;
}

ZVVFSRPCSvcInfo::~ZVVFSRPCSvcInfo() {
  if (m_record != NULL) m_record->dnref();
  m_cache->dnref();
  free(m_deviceid);
  free(m_serviceid);
}

// The service's current record with a new reference, or NULL when the call
// fails or the reply holds none.
IZVMap* ZVVFSRPCSvcInfo::fetch() {
  if (m_cache->m_apiURL == NULL) return NULL;
  ZVRPCGeneric* rpc = new ZVRPCGeneric(m_cache->m_apiURL, NULL, NULL, m_cache->m_pool, 0);
  IZVMap* record = NULL;
  if (rpc->syncOp("getService", "valtoken", m_cache->m_valtoken != NULL ? m_cache->m_valtoken : "", "deviceid",
                  m_deviceid, "serviceid", m_serviceid, (const char*)NULL) == BRERR_NONE)
    record = rpc->getArgumentMap("service");
  rpc->dnref();
  return record;
}

brerror_t ZVVFSRPCSvcInfo::updateIfNeeded(int64_t now) {
  brmutex__lock(m_cache->m_mutex);
  if (m_updating) {
    brmutex__unlock(m_cache->m_mutex);
    return BRERR_BUSY;
  }
  // A new entry is fetched at once whatever the clock says: the monotonic
  // clock starts at boot, so measuring its age from 0 would leave it without
  // a record for the first half hour of uptime.
  if (m_everUpdated && now - m_lastUpdate <= ZVVFSRPCSVCINFO_REFRESH_MS - 1) {
    brmutex__unlock(m_cache->m_mutex);
    return BRERR_NONE;
  }
  m_updating = 1;
  brmutex__unlock(m_cache->m_mutex);

  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%s][%s] Service updating...\n", m_deviceid, m_serviceid);
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "GETSERVICE [%s][%s]\n", m_deviceid, m_serviceid);
  IZVMap* fresh = fetch();

  // A failed fetch still counts as an update, so it is retried only after
  // another refresh period instead of on every lookup.
  IZVMap* old = NULL;
  brmutex__lock(m_cache->m_mutex);
  if (fresh != NULL) {
    old = m_record;
    m_record = fresh;
  }
  m_lastUpdate = m_cache->now();
  m_everUpdated = 1;
  m_updating = 0;
  brmutex__unlock(m_cache->m_mutex);
  if (old != NULL) old->dnref();
  return BRERR_NONE;
}

// ---- cache -------------------------------------------------------------------

ZVVFSRPCSvcInfoCache::ZVVFSRPCSvcInfoCache(IZVHTTPConnPool* pool)
    : m_pool(pool),
      m_apiURL(NULL),
      m_valtoken(NULL),
      m_tree(NULL),
      m_mutex(NULL),
      m_ticks(default_ticks),
      m_ticksCtx(NULL),
      m_sleep(default_sleep),
      m_sleepCtx(NULL) {
  m_pool->upref();
}

ZVVFSRPCSvcInfoCache::~ZVVFSRPCSvcInfoCache() {
  brerror__discard(shutdown());  // always 0
  if (m_mutex != NULL) brmutex__destroy(m_mutex);
  free(m_apiURL);
  free(m_valtoken);
  m_pool->dnref();
}

brerror_t ZVVFSRPCSvcInfoCache__new(IZVVFSRPCSvcInfoCache** out, IZVHTTPConnPool* pool, const char* apiURL,
                                    const char* valtoken) {
  require(pool, "pool!=((brptrint_t)0)", __func__, __LINE__);
  ZVVFSRPCSvcInfoCache* c = new ZVVFSRPCSvcInfoCache(pool);
  c->m_apiURL = copy_text(apiURL);
  c->m_valtoken = copy_text(valtoken);
  if (brrbtree__new(&c->m_tree, ZVVFSRPCSvcInfoKey__cmp) != BRERR_NONE ||
      brmutex__new_named(&c->m_mutex, "zvvfsrpcsi:svc info tree") != BRERR_NONE ||
      (apiURL != NULL && c->m_apiURL == NULL) || (valtoken != NULL && c->m_valtoken == NULL)) {
    c->dnref();
    return BRERR_NOMEM;
  }
  *out = c;
  return BRERR_NONE;
}

void ZVVFSRPCSvcInfoCache::setTickSource(zvvfsrpcsi_ticks_t fn, void* ctx) {
  m_ticks = fn != NULL ? fn : default_ticks;
  m_ticksCtx = fn != NULL ? ctx : NULL;
}

void ZVVFSRPCSvcInfoCache::setSleep(zvvfsrpcsi_sleep_t fn, void* ctx) {
  m_sleep = fn != NULL ? fn : default_sleep;
  m_sleepCtx = fn != NULL ? ctx : NULL;
}

int64_t ZVVFSRPCSvcInfoCache::now() { return m_ticks(m_ticksCtx); }

ZVVFSRPCSvcInfo* ZVVFSRPCSvcInfoCache::entryFor(const char* deviceid, const char* serviceid) {
  // Checked before the tree's comparisons could read a NULL id.
  require(deviceid, "deviceid!=((brptrint_t)0)", __PRETTY_FUNCTION__, __LINE__);
  require(serviceid, "serviceid!=((brptrint_t)0)", __PRETTY_FUNCTION__, __LINE__);
  if (m_tree == NULL) return NULL;  // shut down
  ZVVFSRPCSvcInfoKey_s probe = {deviceid, serviceid};
  brrbtree__node_s* node = brrbtree__findexact(m_tree, &probe);
  if (node != NULL) {
    ZVVFSRPCSvcInfo* e = static_cast<ZVVFSRPCSvcInfo*>(node->data);
    e->upref();
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%s][%s] Found existing service\n", deviceid, serviceid);
    return e;
  }
  ZVVFSRPCSvcInfo* e = new ZVVFSRPCSvcInfo(this, deviceid, serviceid);
  if (e->m_deviceid == NULL || e->m_serviceid == NULL || brrbtree__insert(m_tree, e->key(), e) == NULL) {
    e->dnref();
    return NULL;
  }
  e->upref();
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%s][%s] Created new service\n", deviceid, serviceid);
  return e;
}

IZVMap* ZVVFSRPCSvcInfoCache::getServiceInfo(const char* deviceid, const char* serviceid) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%s][%s] Looking up service\n", deviceid, serviceid);
  brmutex__lock(m_mutex);
  ZVVFSRPCSvcInfo* e = entryFor(deviceid, serviceid);
  brmutex__unlock(m_mutex);
  if (e == NULL) return NULL;

  brerror_t rc = BRERR_BUSY;
  for (int i = 0; i < ZVVFSRPCSVCINFO_BUSY_TRIES; i++) {
    rc = e->updateIfNeeded(now());
    if (rc != BRERR_BUSY) break;
    m_sleep(m_sleepCtx, ZVVFSRPCSVCINFO_BUSY_SLEEP_MS);
  }
  IZVMap* record = NULL;
  if (rc == BRERR_BUSY) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%s][%s] Service didn't update in time!\n", deviceid, serviceid);
  } else {
    // The reader's own reference keeps the record's texts alive however
    // soon a refresh replaces it.
    brmutex__lock(m_mutex);
    record = e->m_record;
    if (record != NULL) record->upref();
    brmutex__unlock(m_mutex);
  }
  e->dnref();
  return record;
}

brerror_t ZVVFSRPCSvcInfoCache::updateServiceInfo(const char* deviceid, const char* serviceid, IZVMap* service) {
  if (!BRVERIFY(service != NULL)) return BRERR_INVAL;
  brmutex__lock(m_mutex);
  ZVVFSRPCSvcInfo* e = entryFor(deviceid, serviceid);
  brerror_t rc = e != NULL ? BRERR_NONE : m_tree == NULL ? BRERR_BADSTATE : BRERR_NOMEM;
  IZVMap* old = NULL;
  if (e != NULL) {
    service->upref();
    old = e->m_record;
    e->m_record = service;
    e->m_lastUpdate = now();
    e->m_everUpdated = 1;
  }
  brmutex__unlock(m_mutex);
  if (old != NULL) old->dnref();
  if (e != NULL) e->dnref();
  return rc;
}

brerror_t ZVVFSRPCSvcInfoCache::shutdown() {
  if (m_mutex == NULL || m_tree == NULL) return BRERR_NONE;
  // The entries are released after the tree is gone and the mutex is free:
  // an entry's last reference may drop the cache's, which must not end
  // while its mutex is held.
  brmutex__lock(m_mutex);
  brrbtree_s* tree = m_tree;
  m_tree = NULL;
  brmutex__unlock(m_mutex);
  for (brrbtree__node_s* n = brrbtree__first(tree); n != NULL; n = brrbtree__next(tree, n))
    static_cast<ZVVFSRPCSvcInfo*>(n->data)->dnref();
  brerror__discard(brrbtree__destroy(tree));  // always 0
  return BRERR_NONE;
}
