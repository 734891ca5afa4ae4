/*
 * Runs RPC calls through one ZVSoap and keeps the outcome for the caller to query. Each sync or
 * async call empties m_result, lets m_soap fill it from the reply, and has judge turn the
 * transport's status into BRERR_NONE, a fault or another error; the getters then read m_result
 * until the next such call. m_pending holds the completion of a running async call and doubles as
 * the busy mark, so one client carries one call at a time. Without m_soap or m_result calls answer
 * BRERR_NOCONN, which is how a failed set-up shows to callers.
 */
#include "zvrpcgeneric.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "brstr.h"

namespace {

const char kDom[] = "ZVRPC";

// A client whose set-up failed answers every call with BRERR_NOCONN; the
// log says why.
void logInitFailure(brerror_t rc) {
  if (rc != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Failed to set up the RPC client: %d (%s)\n", rc, brerror_tostring(rc));
}

const char kSvc[] = "SVCND";
// The result map's arena: first block and growth step.
const int kArenaBlock = 4096;

// A NULL argument for %s is undefined in printf-style formatting, so text that may be absent goes
// through here.
const char* orNull(const char* s) { return s != NULL ? s : "(null)"; }

// A va_list can only be started inside a variadic function, so this wrapper exists to give
// rawOutOpVN one. The caller passes a single typed null pointer; a bare NULL might travel as an
// int of another width.
int rawCallWithEmptyList(ZVRPCGeneric* c, IZVStream* out, const char* method, int n, const ZVSoapArg_s* args,
                         ...) {
  va_list va;
  va_start(va, args);
  const int rc = c->rawOutOpVN(out, method, n, args, va);
  va_end(va);
  return rc;
}

int callWithEmptyList(ZVRPCGeneric* c, const char* method, int n, const ZVSoapArg_s* args, ...) {
  va_list va;
  va_start(va, args);
  const int rc = c->syncOpVN(method, n, args, va);
  va_end(va);
  return rc;
}

}  // namespace

// ---- construction -------------------------------------------------------------

void ZVRPCGeneric::setup(brem_s* em, int flags) {
  // Must run before init, which tests m_result, m_url, m_soap and m_pool and releases what it
  // finds there.
  m_soap = NULL;
  m_pool = NULL;
  m_flags = flags;
  m_lastResult = 0;
  m_result = NULL;
  m_fault = 0;
  m_url = NULL;
  m_em = em;
  m_pending = NULL;
}

ZVRPCGeneric::ZVRPCGeneric(IZVURL* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags) {
  setup(em, flags);
  logInitFailure(init(url, auth, pool));
}

ZVRPCGeneric::ZVRPCGeneric(const char* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags) {
  setup(em, flags);
  logInitFailure(init(url, auth, pool));
}

// Shares the other client's URL and pool, each with a reference of its own, but not its auth,
// flags or m_em; its results and running call stay behind as well.
ZVRPCGeneric::ZVRPCGeneric(ZVRPCGeneric* other) {
  setup(NULL, 0);
  logInitFailure(init(other->m_url, NULL, other->m_pool));
}

// Leaves m_soap and m_result NULL: calls answer BRERR_NOCONN until init has been given a URL.
ZVRPCGeneric::ZVRPCGeneric() { setup(NULL, 0); }

ZVRPCGeneric::~ZVRPCGeneric() {
  if (m_pending) m_pending->dnref();
  if (m_result) m_result->dnref();
  if (m_soap) m_soap->dnref();
  if (m_url) m_url->dnref();
  if (m_pool) m_pool->dnref();
}

// May be called again: the result map is made once and kept, while the URL and m_soap are
// replaced. A NULL url still returns BRERR_NONE but leaves m_soap NULL, so later calls answer
// BRERR_NOCONN.
brerror_t ZVRPCGeneric::init(IZVURL* url, const char* auth, IZVHTTPConnPool* pool) {
  if (m_result == NULL) {
    m_result = new (std::nothrow) ZVMap(NULL, kArenaBlock, kArenaBlock, NULL);
    if (m_result == NULL) return BRERR_NOMEM;
    brerror__discard(m_result->setFlags(ZVMAP_FLAG_ORDERED));  // an empty map takes any flags
  }
  if (m_url) m_url->dnref();
  m_url = NULL;
  if (m_soap) m_soap->dnref();
  m_soap = NULL;
  if (pool) {
    // Taking the new reference before dropping the old one keeps the pool alive when the same pool
    // is passed again.
    pool->upref();
    if (m_pool) m_pool->dnref();
    m_pool = pool;
  }
  if (url) {
    url->upref();
    m_url = url;
    m_soap = new (std::nothrow) ZVSoap(url, m_em, auth, pool, m_flags);
    if (m_soap == NULL) return BRERR_NOMEM;
  }
  return BRERR_NONE;
}

brerror_t ZVRPCGeneric::init(const char* url, const char* auth, IZVHTTPConnPool* pool) {
  IZVURL* parsed = NULL;
  // A NULL or unparsable text goes on as a NULL url, so the result map is still made and the
  // client exists without m_soap.
  if (url == NULL || ZVURL__newFromString(&parsed, url) != BRERR_NONE) parsed = NULL;
  const brerror_t rc = init(parsed, auth, pool);
  // init took its own reference, so the one from parsing is given back here.
  if (parsed) parsed->dnref();
  return rc;
}

// A missing pool is only logged, and the client is made without one. *out is written only on
// success; a set-up that failed inside the constructor shows at the first call, not here.
brerror_t ZVHTTPConnPool__getRPC(IZVURL* url, ZVRPCGeneric** out) {
  IZVHTTPConnPool* pool = NULL;
  if (ZVHTTPConnPool__getInstance(&pool) != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "No Connection Pool Implementation Registered!\n");
    pool = NULL;
  }
  ZVRPCGeneric* c = new (std::nothrow) ZVRPCGeneric(url, NULL, NULL, pool, 0);
  // The client holds its own reference by now.
  if (pool) pool->dnref();
  if (c == NULL) return BRERR_NOMEM;
  *out = c;
  return BRERR_NONE;
}

// ---- calls --------------------------------------------------------------------

void ZVRPCGeneric::logFault(const char* method, brlog_severity_e severity, const char* code) {
  __brlog(kDom, severity, "Soap Fault on '%s':\n", method);
  if (code != NULL) {
    __brlog(kDom, severity, "   errorCode:        %s\n", code);
    __brlog(kDom, severity, "   errorDescription: %s\n", orNull(m_result->getStringAtKey("errorDescription")));
    __brlog(kDom, severity, "   errorContext: %s\n", orNull(m_result->getStringAtKey("errorContext")));
  }
  if (m_url)
    __brlog(kDom, severity, "   URL: %s://%s:%u%s\n", m_url->getScheme(), orNull(m_url->getHostname()),
            ZVSoap__portOf(m_url), orNull(m_url->getPath()));
}

// The errorCode text, NULL when absent or not a text (the latter logged).
const char* ZVRPCGeneric::faultCodeText() { return getArgumentByName("errorCode"); }

// Turns the transport's status into the call's result.  A success status
// whose body did not arrive whole would hand the caller a partial result
// as if complete: unless it carried a fault, the call fails with BRERR_IO.
int ZVRPCGeneric::judge(const char* method, int result, brlog_severity_e severity) {
  // The order of the tests decides the answer. Negative results are transport errors and pass
  // unchanged. An errorCode in the reply outranks the status, so a 200 carrying one returns
  // BRERR_FAULT. A 500 without one is a fault too, and getLastErrorCode then reports 400, not 500.
  if (result < 0) return result;
  // What was read of a reply that passed its bound is no answer to rely
  // on, fault or not.
  if (m_soap && m_soap->replyTooLarge()) {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Reply to '%s' passed its bound of %llu bytes\n", method,
            (unsigned long long)ZVSoap__replyLimit(method));
    return BRERR_NOSPACE;
  }
  const char* code = faultCodeText();
  if (code != NULL) {
    m_fault = 1;
    logFault(method, severity, code);
    return BRERR_FAULT;
  }
  if (result >= 200 && result <= 299) {
    if (m_soap && m_soap->replyIncomplete()) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "Incomplete reply to '%s'\n", method);
      return BRERR_IO;
    }
    return BRERR_NONE;
  }
  logFault(method, severity, NULL);
  m_fault = 1;
  return BRERR_FAULT;
}

int ZVRPCGeneric::syncOpVN(const char* method, int n, const ZVSoapArg_s* args, va_list va) {
  // Tested before anything is reset: a running async call still fills m_result, and flushing it
  // here would pull the map from under that call.
  if (m_pending) return BRERR_BUSY;
  m_fault = 0;
  m_lastResult = 0;
  if (m_result) brerror__discard(m_result->flush());  // returns 0
  if (m_soap == NULL || m_result == NULL) return BRERR_NOCONN;
  brerror__discard(m_soap->parser()->cleanupParser());  // returns 0
  const int rc = m_soap->syncOpVN(method, m_result, n, args, va);
  // m_lastResult keeps the transport's raw result, while the caller gets the judged one.
  m_lastResult = rc;
  return judge(method, rc, BRLOG_SEVERITY_DEBUG);
}

int ZVRPCGeneric::syncOp(const char* method, ...) {
  va_list va;
  va_start(va, method);
  const int rc = syncOpVN(method, 0, NULL, va);
  va_end(va);
  return rc;
}

int ZVRPCGeneric::syncOpV(const char* method, va_list va) { return syncOpVN(method, 0, NULL, va); }

int ZVRPCGeneric::syncOpN(const char* method, int n, const ZVSoapArg_s* args) {
  return callWithEmptyList(this, method, n, args, (const char*)NULL);
}

// The reply goes to out, so m_result and m_fault keep what the previous call left. The status is
// not judged: any rc of 0 or more returns BRERR_NONE and stays readable only in m_lastResult.
int ZVRPCGeneric::rawOutOpVN(IZVStream* out, const char* method, int n, const ZVSoapArg_s* args, va_list va) {
  if (m_pending) return BRERR_BUSY;
  if (m_soap == NULL) return BRERR_NOCONN;
  const int rc = m_soap->rawOutOpVN(out, method, n, args, va);
  m_lastResult = rc;
  return rc < 0 ? rc : BRERR_NONE;
}

int ZVRPCGeneric::rawOutOp(IZVStream* out, const char* method, ...) {
  va_list va;
  va_start(va, method);
  const int rc = rawOutOpVN(out, method, 0, NULL, va);
  va_end(va);
  return rc;
}

int ZVRPCGeneric::rawOutOpV(IZVStream* out, const char* method, va_list va) {
  return rawOutOpVN(out, method, 0, NULL, va);
}

int ZVRPCGeneric::rawOutOpN(IZVStream* out, const char* method, int n, const ZVSoapArg_s* args) {
  return rawCallWithEmptyList(this, out, method, n, args, (const char*)NULL);
}

int ZVRPCGeneric::asyncOpV(IZVRPCCompletion* done, const char* method, va_list va) {
  if (m_pending) return BRERR_BUSY;
  // m_pending is also the busy mark, so a NULL completion would leave the client looking idle
  // during the call.
  if (done == NULL) return BRERR_INVAL;
  m_fault = 0;
  m_lastResult = 0;
  if (m_result) brerror__discard(m_result->flush());  // returns 0
  if (m_soap == NULL || m_result == NULL) return BRERR_NOCONN;
  brerror__discard(m_soap->parser()->cleanupParser());  // returns 0
  // The reference is taken and m_pending set before the call starts, so that a completion arriving
  // before asyncOpV returns finds them in place.
  done->upref();
  m_pending = done;
  const int rc = m_soap->asyncOpV(method, m_result, this, va);
  if (rc != BRERR_NONE) {
    // Refused: done is never called.
    m_pending = NULL;
    done->dnref();
  }
  return rc;
}

int ZVRPCGeneric::asyncOp(IZVRPCCompletion* done, const char* method, ...) {
  va_list va;
  va_start(va, method);
  const int rc = asyncOpV(done, method, va);
  va_end(va);
  return rc;
}

void ZVRPCGeneric::notifySoapComplete(ZVSoap*, const char* method, int result) {
  __brlog(kSvc, BRLOG_SEVERITY_DEBUG1, "+++ SOAP COMPLETE '%s' %d +++!\n", method, result);
  m_lastResult = result;
  const int final = result >= 0 ? judge(method, result, BRLOG_SEVERITY_INFO) : result;
  IZVRPCCompletion* done = m_pending;
  // Cleared before the callback, so that the completion may start the next call on this client.
  // The local done carries the reference, and no member is touched after the callback.
  m_pending = NULL;
  if (done) {
    done->notifyRPCComplete(this, method, final);
    done->dnref();
  }
}

// ---- results ------------------------------------------------------------------

const char* ZVRPCGeneric::getArgumentByName(const char* name) {
  // The returned text is borrowed from m_result: copy it if it must survive the next call, which
  // flushes the map.
  if (m_result == NULL) return NULL;
  ZVMapEntry_s* e = m_result->getAtKey(name);
  if (e == NULL) return NULL;
  if (e->type != ZVTYPE_STRING) {
    __brlog(kDom, BRLOG_SEVERITY_DEBUG1, "RPC::getArgmentByName('%s') wasn't a string: 0x%x!\n", name, e->type);
    return NULL;
  }
  return static_cast<const char*>(e->value);
}

uint32_t ZVRPCGeneric::getArgumentUInt32(const char* name) {
  const char* s = getArgumentByName(name);
  // An absent or non-text value gives 0, the same as a value of zero; getArgumentByName tells the
  // two apart.
  return s != NULL ? brstrtoul(s, NULL, 0) : 0;
}

uint64_t ZVRPCGeneric::getArgumentUInt64(const char* name) {
  const char* s = getArgumentByName(name);
  return s != NULL ? brstrtoull(s, NULL, 0) : 0;
}

// An object value answering iid with a new reference; NULL when absent or
// of another kind (logged with mistyped, a format of the name and type).
void* ZVRPCGeneric::objectArgument(const char* name, zvtype_t iid, const char* mistyped) {
  if (m_result == NULL) return NULL;
  ZVMapEntry_s* e = m_result->getAtKey(name);
  if (e == NULL) return NULL;
  zvtype_t t = iid;
  void* v = NULL;
  // Plain values are ruled out first; the second lookup then asks the object for iid and puts the
  // referenced interface in v. The caller must release it.
  if (zvtype__isplain(e->type) || static_cast<IZVMap*>(m_result)->getAtKey(name, &t, &v) != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_DEBUG1, mistyped, name, e->type);
    return NULL;
  }
  return v;
}

IZVMap* ZVRPCGeneric::getArgumentMap(const char* name) {
  return static_cast<IZVMap*>(objectArgument(name, ZVTYPE_IID_IZVMAP, "RPC::getArgmentMap('%s') wasn't a map: 0x%x!\n"));
}

IZVIter* ZVRPCGeneric::getArgumentIterator(const char* name) {
  return static_cast<IZVIter*>(objectArgument(name, ZVTYPE_IID_IZVITER,
                                             "RPC::getArgmentIterator('%s') wasn't an iterator: 0x%x!\n"));
}

IZVMap* ZVRPCGeneric::getAllOutputArgs() {
  if (m_result == NULL) return NULL;
  // This is the live map, not a copy: the next sync or async call empties it even while the caller
  // holds a reference.
  m_result->upref();
  return m_result;
}

int ZVRPCGeneric::getLastErrorCode() {
  // Calls that failed without a fault, such as BRERR_IO for an incomplete reply, also give -1. A
  // fault without an errorCode text gives 400.
  if (!m_fault) return -1;
  const char* code = faultCodeText();
  return code != NULL ? (int)brstrtol(code, NULL, 0) : 400;
}

int ZVRPCGeneric::produceFaultMessage(char* buf, unsigned size, const char* extra) {
  if (!m_fault) return -1;
  // No NULL test is needed: m_fault is set only in judge, which runs after the call found m_result
  // present. The return value is snprintf's, so size or more means the text was cut.
  const char* desc = m_result->getStringAtKey("errorDescription");
  const char* ctx = m_result->getStringAtKey("errorContext");
  return snprintf(buf, size,
                  "<QXError><errorCode>%d</errorCode><errorDescription>%s</errorDescription>"
                  "<errorContext>%s%s</errorContext></QXError>",
                  getLastErrorCode(), desc ? desc : "Unknown Error", ctx ? ctx : "", extra ? extra : "");
}

void ZVRPCGeneric::logLastError(const char* domain, brlog_severity_e severity, const char* what) {
  // Works without a fault or a result map as well; the code is then logged as -1.
  const int code = m_fault ? getLastErrorCode() : -1;
  const char* desc = m_result ? m_result->getStringAtKey("errorDescription") : NULL;
  if (desc == NULL) desc = "Unknown Error";
  if (what != NULL)
    __brlog(domain, severity, "FAILED %s RPC: %d '%s'\n", what, code, desc);
  else
    __brlog(domain, severity, "FAILED RPC: %d '%s'\n", code, desc);
  const char* ctx = m_result ? m_result->getStringAtKey("errorContext") : NULL;
  if (ctx != NULL) __brlog(domain, severity, "   Context:     %s\n", ctx);
}

// ---- settings -----------------------------------------------------------------

IZVURL* ZVRPCGeneric::getRemoteURL() {
  if (m_url) m_url->upref();
  return m_url;
}

IZVHTTPConnPool* ZVRPCGeneric::getHTTPConnPool() {
  if (m_pool) m_pool->upref();
  return m_pool;
}

brerror_t ZVRPCGeneric::setTimeout(int connectMs, int writeMs, int readMs) {
  // Settings live in m_soap and not in this object, so a later init, which replaces m_soap, loses
  // them and they must be made again.
  return m_soap ? m_soap->setTimeout(connectMs, writeMs, readMs) : BRERR_NOCONN;
}

brerror_t ZVRPCGeneric::useTypeList(const ZVSoapType_s* types) {
  return m_soap ? m_soap->useTypeList(types) : BRERR_NOCONN;
}

brerror_t ZVRPCGeneric::useDataFilter(const ZVCommandParserDataFilter_s* filter) {
  return m_soap ? m_soap->useDataFilter(filter) : BRERR_NOCONN;
}

brerror_t ZVRPCGeneric::setActionFormat(const char* fmt) {
  return m_soap ? m_soap->setActionFormat(fmt) : BRERR_NOCONN;
}

// Without m_soap there is nothing to close, so this counts as success where the setters answer
// BRERR_NOCONN.
brerror_t ZVRPCGeneric::forceClose() { return m_soap ? m_soap->forceClose() : BRERR_NONE; }
