/*
 * Turns an HTTP request into a method call and writes the answer. The verb and the path give the
 * call's flags; a reader for query strings, SOAP XML or packed messages then fills an input
 * envelope, whose arguments are checked against the method's table entry before the handler runs.
 * A result of 0 leads to a reply, BRERR_HANDLED to nothing more, and other codes to a fault;
 * replies and faults each end in an access record. A reference-counted context carries request,
 * response and envelopes through these steps and is the thread's current context while the handler
 * runs. The path for the access record is kept per thread, so it must be set before the method is
 * invoked.
 */
#include "zvrpcserver.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "brlog.h"
#include "brstr.h"
#include "brxml.h"
#include "brthread.h"
#include "brthreadpool.h"
#include "zvcmdparser.h"
#include "zvdump.h"
#include "zvmemstream.h"
#include "zvpktconv.h"
#include "zvpktm.h"
#include "zvproperties.h"
#include "zvrpcserialize.h"
#include "zvstreamdeflate.h"
#include "zvurl.h"

#define DOMAIN "RPCSRV"

// Where a reply cannot be mended any more (a header, a fault's body, an
// access record), a failure is told to the log and the reply goes on.
static void logFailure(brerror_t rc, const char* what) {
  // BRERR_NONE passes silently, so a call can be wrapped in logFailure without a test of its own.
  if (rc != BRERR_NONE)
    __brlog(DOMAIN, BRLOG_SEVERITY_WARNING, "Failed to %s: %d (%s)\n", what, rc, brerror_tostring(rc));
}

// The first failure of a reply is the one it reports.
static void keepFirst(brerror_t* e, brerror_t rc) {
  if (*e == BRERR_NONE) *e = rc;
}

// ---- envelope -------------------------------------------------------------------------------

ZVRPCEnvelope::ZVRPCEnvelope() : m_map(new ZVMap(NULL, 1024, 1024, NULL)) {
  // The name starts empty, which is how queryEnvelope later sees that the query named no method.
  memset(m_method, 0, sizeof(m_method));
  brerror__discard(m_map->setFlags(ZVMAP_FLAG_ORDERED));  // an empty map takes any flags
}

ZVRPCEnvelope::~ZVRPCEnvelope() { m_map->dnref(); }

void* ZVRPCEnvelope::ifcfor(zvtype_t iid) {
  // The pointer loses its type on return, so it must first be moved to the IZVMap base; a caller
  // casts it straight back to that.
  return iid == ZVTYPE_IID_IZVMAP ? static_cast<IZVMap*>(static_cast<IZVRPCEnvelope*>(this)) : NULL;
}

// A negative len means the name ends at its NUL. A name longer than the field is cut without an
// error, and invokeMethod then looks up the cut name.
void ZVRPCEnvelope::setMethodName(const char* name, int len) {
  size_t n = len < 0 ? strlen(name) : (size_t)len;
  if (n > sizeof(m_method) - 1) n = sizeof(m_method) - 1;
  memcpy(m_method, name, n);
  m_method[n] = 0;
}

// The lookups by key go straight to the inner map, so an envelope can be passed wherever an IZVMap
// is read.
brerror_t ZVRPCEnvelope::getAtKey(const char* key, zvtype_t* type, void** value) {
  return m_map->getAtKey(key, type, value);
}
const char* ZVRPCEnvelope::getStringAtKey(const char* key) { return m_map->getStringAtKey(key); }
brerror_t ZVRPCEnvelope::iterateKeys(IZVIter** out) { return m_map->iterateKeys(out); }
brerror_t ZVRPCEnvelope::getAtKey(const char* key, zvtype_t type, void** value) {
  return m_map->getAtKey(key, type, value);
}

// The text is borrowed from the map entry and must not be freed. An argument that holds an object
// gives NULL, the same as a missing one.
const char* ZVRPCEnvelope::getArgument(const char* name) {
  ZVMapEntry_s* e = m_map->getAtKey(name);
  if (e == NULL || e->type != ZVTYPE_STRING) return NULL;
  return (const char*)e->value;
}

// A missing argument gives -1, which a caller cannot tell from a stored value that converts to -1.
// invokeMethod counts on it being below 1: without "includelog" no log is captured.
int ZVRPCEnvelope::getArgumentInt(const char* name) {
  const char* v = getArgument(name);
  return v == NULL ? -1 : (int)brstrtoul(v, NULL, 0);
}

int64_t ZVRPCEnvelope::getArgumentInt64(const char* name) {
  const char* v = getArgument(name);
  return v == NULL ? -1 : (int64_t)brstrtoull(v, NULL, 0);
}

// Takes two forms, a written date in local time or a plain number, and gives 0 for a missing
// argument. The date form is turned into milliseconds since the epoch.
int64_t ZVRPCEnvelope::getArgumentTime(const char* name) {
  const char* v = getArgument(name);
  if (v == NULL) return 0;
  unsigned y, mo, d, h, mi, s, ms;
  int n = sscanf(v, "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &ms);
  // Six fields are a date without a fraction, seven one with it. For "2008-03-01 12:30:05.250" n
  // is 7 and the last field adds 250 milliseconds; without ".250" n is 6 and ms, which was not
  // filled, is not read.
  if (n >= 6) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // struct tm counts years from 1900 and months from 0, so 2008-03 becomes 108 and 2.
    tm.tm_year = (int)y - 1900;
    tm.tm_mon = (int)mo - 1;
    tm.tm_mday = (int)d;
    tm.tm_hour = (int)h;
    tm.tm_min = (int)mi;
    tm.tm_sec = (int)s;
    tm.tm_isdst = 0;
    int64_t t = (int64_t)mktime(&tm) * 1000;
    return n == 7 ? t + ms : t;
  }
  // Fewer than six fields means a plain number: for "86400000" the first %u takes all the digits,
  // the "-" finds nothing to match, n is 1, and the text is converted whole.
  return (int64_t)brstrtoull(v, NULL, 0);
}

// Gives the caller a reference of its own, to be released with dnref. Missing arguments, plain
// values and empty object slots all give NULL.
IZVObj* ZVRPCEnvelope::getArgumentObject(const char* name) {
  ZVMapEntry_s* e = m_map->getAtKey(name);
  if (e == NULL || (e->type & ZVTYPE_PLAINBIT) != 0 || e->value == NULL) return NULL;
  IZVObj* o = (IZVObj*)e->value;
  o->upref();
  return o;
}

brerror_t ZVRPCEnvelope::addArgument(const char* name, int nameLength, const char* text, int textLength) {
  // The name may be a slice of a longer text, as in addQueryPairs, so it is copied to get the
  // ending NUL that the map's calls by key rely on.
  std::string key(name, nameLength < 0 ? strlen(name) : (size_t)nameLength);
  size_t tl = textLength < 0 ? strlen(text) : (size_t)textLength;
  // A replaced argument moves to the end of the order.
  brerror__discard(m_map->removeAtKey(key.c_str(), 0));  // absent is fine
  // The old value has been removed by now, so when this store fails the argument is missing rather
  // than unchanged.
  return m_map->setStringAtKey(key.c_str(), text, (unsigned)tl, 0);
}

brerror_t ZVRPCEnvelope::addArgument(const char* name, const char* text) { return addArgument(name, -1, text, -1); }

brerror_t ZVRPCEnvelope::addArgument(const char* name, IZVObj* value) {
  brerror__discard(m_map->removeAtKey(name, 0));  // absent is fine
  return m_map->setAtKey(name, ZVTYPE_IID_IZVOBJ, value, 0);
}

brerror_t ZVRPCEnvelope::iterateArgumentNames(IZVIter** out) { return m_map->iterateKeys(out); }

brerror_t ZVRPCEnvelope::replaceArgument(const char* name, const char* text) {
  brerror__discard(m_map->removeAtKey(name, 0));  // absent is fine
  return addArgument(name, text);
}

// The caller gets a reference and must release it; the map then stays alive even if the envelope
// goes first.
IZVMap* ZVRPCEnvelope::getBaseMap() {
  m_map->upref();
  return m_map;
}

brerror_t ZVRPCEnvelope__new(IZVRPCEnvelope** out) {
  *out = new ZVRPCEnvelope();
  return 0;
}

// ---- context --------------------------------------------------------------------------------

namespace {

// Holds what one call works with. Each object passed in is referenced for the context's life, and
// the getters hand out a further reference that the caller releases. The envelopes can be set
// later, since handleWatchedHTTPRequest creates the context before the request is parsed.
class ZVRPCContext final : public ZVObjBase<IZVRPCContext> {
 public:
  ZVRPCContext(IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r, IZVRPCEnvelope* in,
               IZVRPCEnvelope* out, int flags, IZVObj* priv)
      : m_client(c), m_request(q), m_response(r), m_spec(NULL), m_in(NULL), m_out(NULL), m_priv(priv),
        m_state(new ZVMap(NULL, 128, 1024, NULL)), m_flags((unsigned)flags) {
    if (c) c->upref();
    if (q) q->upref();
    if (r) r->upref();
    if (priv) priv->upref();
    // setEnvelopes releases what m_in and m_out held, so the initializer list must have set both
    // to NULL before this call.
    setEnvelopes(in, out);
  }
  BR_MUST_CHECK brerror_t getHTTPRequest(IZVHTTPServerRequest** out) override { return give(m_request, out); }
  BR_MUST_CHECK brerror_t getHTTPClient(IZVHTTPServerClient** out) override { return give(m_client, out); }
  BR_MUST_CHECK brerror_t getHTTPResponse(IZVHTTPServerResponse** out) override { return give(m_response, out); }
  // NULL until invokeMethod has accepted the arguments. A validator therefore gets the spec as a
  // parameter, and an access event sink finds none here for a call that failed earlier.
  const ZVRPCMethodSpec_s* getMethodSpec() override { return m_spec; }
  BR_MUST_CHECK brerror_t getInputEnvelope(IZVRPCEnvelope** out) override { return give(m_in, out); }
  BR_MUST_CHECK brerror_t getOutputEnvelope(IZVRPCEnvelope** out) override { return give(m_out, out); }
  // State under a key lasts as long as the context, so what one step of a call stores can be read
  // by a later step of the same call, and by no other call.
  BR_MUST_CHECK brerror_t getContextState(const char* key, zvtype_t* type, void** value) override {
    return m_state->getAtKey(key, type, value);
  }
  BR_MUST_CHECK brerror_t setContextState(const char* key, zvtype_t type, void* value) override {
    return m_state->setAtKey(key, type, value, 0);
  }
  BR_MUST_CHECK brerror_t getClientAddr(brsockaddr_s* addr, unsigned* len) override {
    return ZVHTTPServer__getClientAddr(m_client, m_request, addr, len);
  }
  // Returns a new reference, or NULL when the server had no private object as the call began. A
  // later setPrivateObject on the server does not change what this call sees.
  IZVObj* getPrivateObject() override {
    if (m_priv) m_priv->upref();
    return m_priv;
  }
  void setEnvelopes(IZVRPCEnvelope* in, IZVRPCEnvelope* out) {
    // The new envelopes are referenced before the old ones are released, so passing in the
    // envelope that is already held does not free it in between.
    if (in) in->upref();
    if (out) out->upref();
    if (m_in) m_in->dnref();
    if (m_out) m_out->dnref();
    m_in = in;
    m_out = out;
  }
  void setSpec(const ZVRPCMethodSpec_s* s) { m_spec = s; }
  unsigned flags() const { return m_flags; }

 private:
  // Private, so a context ends only through its last dnref and cannot be put on the stack or
  // deleted directly.
  ~ZVRPCContext() override {
    setEnvelopes(NULL, NULL);
    m_state->dnref();
    if (m_priv) m_priv->dnref();
    if (m_response) m_response->dnref();
    if (m_request) m_request->dnref();
    if (m_client) m_client->dnref();
  }
  void* ifcfor(zvtype_t) override { return NULL; }
  // Hands out a member with an added reference. When the member is NULL the result is BRERR_NOENT
  // and *out is left alone, so a caller that goes on regardless, as postAccessEvent does for the
  // client, must preset its pointer to NULL.
  template <class T>
  BR_MUST_CHECK static brerror_t give(T* v, T** out) {
    if (v == NULL) return BRERR_NOENT;
    v->upref();
    *out = v;
    return 0;
  }
  IZVHTTPServerClient* m_client;
  IZVHTTPServerRequest* m_request;
  IZVHTTPServerResponse* m_response;
  // Points into the method table given to the server and holds no reference, so that table must
  // outlive the context.
  const ZVRPCMethodSpec_s* m_spec;
  IZVRPCEnvelope* m_in;
  IZVRPCEnvelope* m_out;
  IZVObj* m_priv;
  ZVMap* m_state;
  unsigned m_flags;
};

// The context of the call running on this thread. It counts as a reference, taken and released by
// ZVRPCServer__setThreadContext.
thread_local IZVRPCContext* t_current = NULL;

}  // namespace

brerror_t ZVRPCContext__new(IZVRPCContext** out, IZVHTTPServerClient* client, IZVHTTPServerRequest* request,
                            IZVHTTPServerResponse* response, IZVRPCEnvelope* in, IZVRPCEnvelope* outEnv,
                            int flags, IZVObj* priv) {
  *out = new ZVRPCContext(client, request, response, in, outEnv, flags, priv);
  return 0;
}

// The caller releases the context it gets. On a thread with no call under way the result is
// BRERR_NOENT and *out is not written.
brerror_t ZVRPCServer__getThreadContext(IZVRPCContext** out) {
  if (t_current == NULL) return BRERR_NOENT;
  t_current->upref();
  *out = t_current;
  return 0;
}

void ZVRPCServer__setThreadContext(IZVRPCContext* ctx) {
  if (ctx) ctx->upref();
  // The slot is changed before the old context is released: its destructor may run in dnref, and
  // code called from there must not find a dying context as the current one. Setting the same
  // context again is harmless because upref came first.
  IZVRPCContext* old = t_current;
  t_current = ctx;
  if (old) old->dnref();
}

brerror_t ZVRPCServer__cleanupGlobalState() {
  // The slot is thread-local, so this releases the context of the calling thread only.
  ZVRPCServer__setThreadContext(NULL);
  return BRERR_NONE;
}

// ---- path and query -------------------------------------------------------------------------

unsigned ZVRPCServer__parsePathInfoForAPIType(const char* path, unsigned def) {
  // The pieces between slashes are compared with this table from left to right and the first match
  // decides. In "/rpc/json/getList?a=1" the text from "?" on is left out, "rpc" matches nothing
  // and "json" gives 0x4; "getList" has no slash after it and is not compared.
  static const struct {
    const char* word;
    unsigned type;
  } kTypes[] = {{"rest", 0x1}, {"json", 0x4}, {"soap", 0x8}, {"xml", 0x10}, {"pktm", 0x60}};
  if (path == NULL) return def;
  const char* q = strchr(path, '?');
  size_t end = q ? (size_t)(q - path) : strlen(path);
  // Pieces begin after a "/": the text before the first one is none.
  const char* first = (const char*)memchr(path, '/', end);
  if (first == NULL) return def;
  size_t start = (size_t)(first - path) + 1;
  // For a path ending in "/" start reaches end; memchr then searches zero bytes, finds nothing and
  // the loop stops.
  while (start <= end) {
    const char* slash = (const char*)memchr(path + start, '/', end - start);
    if (slash == NULL) break;  // the last piece is never a type
    size_t len = (size_t)(slash - (path + start));
    for (const auto& t : kTypes) {
      // The piece may be a shortened word in either case: "js" counts as json and "X" as xml. The
      // length test comes first, so a longer piece such as "jsonp" does not match.
      if (len <= strlen(t.word) && strncasecmp(path + start, t.word, len) == 0) return t.type;
    }
    start = (size_t)(slash - path) + 1;
  }
  return def;
}

namespace {

// Adds the pairs of query to env; with takeMethod the names method, op and
// operation name the method instead.  0, or the first pair the envelope
// could not store (the rest are not added).
BR_MUST_CHECK brerror_t addQueryPairs(ZVRPCEnvelope* env, const char* query, bool takeMethod) {
  // The decoded text and its ending NUL share this buffer, so a value that decodes to 1500 bytes
  // is stored as its first 1023.
  const int kDecoded = 1024;
  char* buf = new char[kDecoded];
  brerror_t rc = 0;
  const char* p = query;
  while (*p && rc == 0) {
    const char* amp = strchr(p, '&');
    size_t plen = amp ? (size_t)(amp - p) : strlen(p);
    const char* eq = (const char*)memchr(p, '=', plen);
    // A piece without "=" is skipped without an error, and so is the empty one in "a=1&&b=2".
    if (eq != NULL) {
      size_t nlen = (size_t)(eq - p);
      const char* val = eq + 1;
      size_t vlen = plen - nlen - 1;
      std::string name(p, nlen);
      // The comparison is exact, including case. The method's name is taken as it stands in the
      // query, without URL decoding, and the pair does not become an argument.
      if (takeMethod && (name == "method" || name == "operation" || name == "op")) {
        env->setMethodName(val, (int)vlen);
      } else {
        // Only the value is decoded; the name is used as it was sent.
        int d = ZVURL__decodePathn(val, (int)vlen, buf, kDecoded, "http");
        // The decoder counts what did not fit too: the value is what the
        // buffer holds, never bytes past it.
        if (d >= kDecoded) d = kDecoded - 1;
        bool secret = brlog__isSecretName(name.c_str()) != 0;
        if (d > 0) {
          rc = env->addArgument(name.c_str(), (int)nlen, buf, d);
          __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG1, "    -- '%s' -> '%s'\n", name.c_str(), secret ? "****" : buf);
        } else {
          // When the decoder yields nothing or fails, the raw value is stored. "a=" therefore
          // still makes an argument a, with empty text, which invokeMethod counts as present.
          rc = env->addArgument(name.c_str(), (int)nlen, val, (int)vlen);
        }
      }
    }
    if (amp == NULL) break;
    p = amp + 1;
  }
  delete[] buf;
  return rc;
}

}  // namespace

brerror_t ZVRPCServer__parseQueryString(IZVRPCEnvelope** out, const char* text) {
  ZVRPCEnvelope* env = new ZVRPCEnvelope();
  // With false the names method, op and operation are ordinary arguments, and the envelope's
  // method name stays empty.
  const brerror_t rc = addQueryPairs(env, text, false);
  if (rc != 0) {
    env->dnref();
    return rc;
  }
  *out = env;
  return 0;
}

// ---- server ---------------------------------------------------------------------------------

namespace {

const char kSoapEnvURI[] = "http://schemas.xmlsoap.org/soap/envelope/";
// Ends inside the Envelope's start tag, without its ">": serializeResponse closes the tag at once,
// while serializeException first adds the qx namespace its detail element needs.
const char kSoapHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

std::string schemaNamespace() {
  char host[256];
  // The property is looked up for each reply. If it is missing or empty, the built-in host takes
  // its place.
  if (ZVProperties__getProperty("rpcschemahost", host, sizeof(host)) < 0 || host[0] == 0) {
    snprintf(host, sizeof(host), "%s", ZVRPCSERVER_SCHEMA_HOST);
  }
  return std::string("http://") + host + "/schema/2008";
}

// The SOAP request reader: the envelope's own elements are passed over, the
// first other element names the method and the rest go to the XML-to-map
// reader, which fills the envelope's map.
struct SoapState {
  _zvsoapdata_s data;
  // The prefix the document bound to the envelope namespace, colon included, such as "S:"; empty
  // while none has been seen.
  char envPrefix[64];
  int haveMethod;
  ZVRPCEnvelope* env;
  // The open elements' names, each ended by a NUL, and whether the document
  // closed its root and every element with its own end tag: the reader
  // itself does not pair tags, and a method must never run on what a cut or
  // mismatched body happened to hold.
  char open[4096];
  // Bytes in use in open, the NULs included: inside <a><bc> it is 2 + 3 = 5. It is back at 0 when
  // all elements are closed, which soapEnvelope checks.
  int openLen;
  // Once set it stays set, whatever the rest of the document looks like.
  int malformed;
  int ended;
  // Borrowed from the caller for the time of the parse. The budget check needs it for the position
  // reached.
  IZVHTTPServerRequest* body;
  // Keeps the warning to one line when the parser asks for more input after a refusal.
  int overBudget;
};

// What the reader may keep beyond the body's own bytes, for the small
// documents whose values cost more as entries than as text.
const int64_t kSoapSlack = 1 << 20;
// A generous cost of one element or value outside the map's arena (list
// records, list nodes, map objects).
const int64_t kSoapEntryCost = 64;

// Reads the body for the XML reader while what the document built stays
// within the body's bytes read so far (plus kSoapSlack): a body of tiny
// elements must not cost many times its size, so over the budget the read
// fails (BRERR_NOSPACE) and the call is refused.
int soapBodyReader(void* ctx, void* buf, unsigned room) {
  SoapState* st = static_cast<SoapState*>(ctx);
  const int64_t kept =
      (int64_t)st->data.arena->getAllocatedSize() + (int64_t)st->data.count * kSoapEntryCost;
  // Seeking by 0 from the current position moves nothing and gives the number of body bytes read
  // so far; a negative answer is counted as 0 below.
  const broff_t read = st->body->seek(0, ZVSTREAM_SEEK_CUR);
  // With 2 MB of the body read, up to 3 MB may be kept: 2097152 + 1048576 = 3145728 bytes. The
  // test runs before each read, so the built data can pass the limit by what one buffer of input
  // adds.
  if (kept > (read > 0 ? (int64_t)read : 0) + kSoapSlack) {
    if (!st->overBudget)
      __brlog(DOMAIN, BRLOG_SEVERITY_WARNING, "SOAPPARSER: %lld bytes kept for a body of %lld -- no call\n",
              (long long)kept, (long long)read);
    st->overBudget = 1;
    return BRERR_NOSPACE;
  }
  return (int)st->body->read(buf, room);
}

void pushOpen(SoapState* st, const char* name) {
  const int n = (int)strlen(name) + 1;
  // n counts the NUL, so a name is either recorded whole or not at all; half a name would fail to
  // match its own end tag.
  if (st->openLen + n > (int)sizeof(st->open)) {
    st->malformed = 1;  // nested beyond any call's arguments
    return;
  }
  memcpy(st->open + st->openLen, name, (size_t)n);
  st->openLen += n;
}

void popOpen(SoapState* st, const char* name) {
  // After a mismatch or an overflow the record no longer follows the document, so comparing
  // further would only add misleading warnings. The malformed mark already settles the outcome.
  if (st->malformed) return;
  if (st->openLen == 0) {
    st->malformed = 1;
    return;
  }
  // Begins at the last name's NUL and walks back to the byte after the previous NUL. With "a" and
  // "bc" open, openLen is 5, start goes from 4 to 2, "bc" is compared, and openLen becomes 2.
  int start = st->openLen - 1;
  while (start > 0 && st->open[start - 1] != '\0') start--;
  if (strcmp(st->open + start, name) != 0) {
    __brlog(DOMAIN, BRLOG_SEVERITY_WARNING, "SOAPPARSER: end tag </%.64s> inside <%.64s>\n", name, st->open + start);
    st->malformed = 1;
  }
  st->openLen = start;
}

int soapDocStart(BRXMLParser_s*, void*) {
  __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG3, "SOAPPARSER: DOCUMENT-START\n");
  return 0;
}
int soapDocEnd(BRXMLParser_s*, void* user) {
  __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG3, "SOAPPARSER: DOCUMENT-END\n");
  ((SoapState*)user)->ended = 1;
  return 0;
}
int soapStart(BRXMLParser_s* p, const char* name, char** attributes, void* user) {
  SoapState* st = (SoapState*)user;
  // Recorded for envelope elements too, since soapEnd pops a name for every end tag.
  pushOpen(st, name);
  __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG3, "SOAPPARSER: START-ELEMENT: <%s>\n", name);
  // The attributes are name and value pairs in a row, ended by a NULL.
  for (int i = 0; attributes && attributes[i] && attributes[i + 1]; i += 2) {
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG3, "SOAPPARSER:     ATTRIBUTE: '%s' -- '%s'\n", attributes[i],
            attributes[i + 1]);
    // Runs before the test of the element's name, because the envelope element usually declares
    // the prefix it uses itself. "xmlns:S" bound to the envelope URI gives "S:".
    if (strncmp(attributes[i], "xmlns:", 6) == 0 && strcmp(attributes[i + 1], kSoapEnvURI) == 0) {
      // At most 62 bytes of prefix, the colon and the NUL fill the 64 bytes exactly, so the colon
      // is not lost when a long prefix is cut.
      snprintf(st->envPrefix, sizeof(st->envPrefix), "%.62s:", attributes[i] + 6);
    }
  }
  // The prefix "soapenv:" is accepted even when the document has not declared it; any other must
  // have been bound to the envelope URI.
  if (strncmp(name, "soapenv:", 8) == 0 || (st->envPrefix[0] && strncmp(name, st->envPrefix, strlen(st->envPrefix)) == 0)) {
    return 0;
  }
  if (!st->haveMethod) {
    const char* colon = strchr(name, ':');
    // The namespace prefix is dropped: <qx:getList> calls "getList", the form in which methods are
    // indexed.
    st->env->setMethodName(colon ? colon + 1 : name);
    st->haveMethod = 1;
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG2, "SOAPPARSER:   -- SET METHOD: %s\n", st->env->getMethodName());
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG1, "METHOD '%s'\n", st->env->getMethodName());
    return 0;
  }
  // Only elements after the method's own get here, so the reader sees arguments and their contents
  // but neither envelope nor method.
  return ZVCommandParser_elementStart(p, name, attributes, &st->data);
}
int soapEnd(BRXMLParser_s* p, const char* name, void* user) {
  popOpen((SoapState*)user, name);
  // Every end tag is passed on, also those of the envelope and the method, whose start tags the
  // reader was not given.
  return ZVCommandParser_elementEnd(p, name, &((SoapState*)user)->data);
}
int soapChars(BRXMLParser_s* p, const char* text, int len, void* user) {
  return ZVCommandParser_characters(p, text, len, &((SoapState*)user)->data);
}
int soapCdata(BRXMLParser_s* p, const char* text, int len, void* user) {
  return ZVCommandParser_cdata(p, text, len, &((SoapState*)user)->data);
}
const BRXMLParserCallbacks_s kSoapCallbacks = {soapDocStart, soapDocEnd, soapStart, soapEnd, soapChars, soapCdata};

// The response body framing of faults: a length when known, else chunks.
class ZVRPCStream final : public ZVObjBase<IZVStream> {
 public:
  // A negative length selects chunked transfer. The response is borrowed and must outlive this
  // object.
  ZVRPCStream(IZVHTTPServerResponse* r, int64_t length) : m_response(r), m_headerSet(0), m_length(length) {}
  brssize_t read(void*, brsize_t) override { return BRERR_INVAL; }
  brssize_t write(const void* data, brsize_t len) override {
    if (!m_headerSet) {
      // Set before the header is added, so a failed attempt is not repeated by a later write.
      m_headerSet = 1;
      brerror_t rc;
      if (m_length >= 0) {
        char n[32];
        snprintf(n, sizeof(n), "%llu", (unsigned long long)m_length);
        rc = m_response->addResponseHeader("Content-Length", n);
      } else {
        rc = m_response->addResponseHeader("Transfer-Encoding", "chunked");
      }
      // Without its framing header the body would be read wrong.
      if (rc != BRERR_NONE) return rc;
    }
    return m_response->write(data, len);
  }
  broff_t seek(broff_t, int) override { return BRERR_INVAL; }
  BR_MUST_CHECK brerror_t sync() override { return 0; }
  BR_MUST_CHECK brerror_t close() override { return 0; }
  int64_t sendTo(IZVStream*, broff_t) override { return BRERR_INVAL; }
  // The object lives on serializeException's stack. Counting is switched off so that a dnref
  // cannot delete it.
  unsigned upref() override { return 1; }
  unsigned dnref() override { return 1; }

 private:
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL; }
  IZVHTTPServerResponse* m_response;
  int m_headerSet;
  int64_t m_length;
};

// The query as the log may show it: values of secret names are "****".
std::string maskedQuery(const std::string& query) {
  std::string shown;
  size_t pos = 0;
  // The bound includes the size itself, so an empty last piece is copied too and "a=1&" keeps its
  // "&". After the last piece pos is size + 1 and the loop ends.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && brlog__isSecretName(pair.substr(0, eq).c_str())) pair = pair.substr(0, eq + 1) + "****";
    // The test of pos matters when the first piece is empty: "&a=1" leaves shown empty after one
    // round and would otherwise lose its leading "&".
    if (!shown.empty() || pos > 0) shown += "&";
    shown += pair;
    pos = amp + 1;
  }
  return shown;
}

// Masks a token for the log: its first four characters.
std::string maskToken(const char* t) {
  if (t == NULL) return "";
  // strnlen stops at the NUL, so a shorter token is not read past its end: "ab" gives "ab****".
  return std::string(t, strnlen(t, 4)) + "****";
}

// A server call's context holds its request and response from its start;
// false (nothing held) for one that does not.
bool requestAndResponse(ZVRPCContext* ctx, IZVHTTPServerRequest** q, IZVHTTPServerResponse** r) {
  if (ctx->getHTTPRequest(q) != BRERR_NONE) return false;
  // On true the caller holds both references and must release each.
  if (ctx->getHTTPResponse(r) == BRERR_NONE) return true;
  (*q)->dnref();
  *q = NULL;
  return false;
}

BR_MUST_CHECK brerror_t addCacheHeaders(IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) {
  const char* ua = q->getHTTPHeader("user-agent");
  // A browser calling itself MSIE gets no-store alone; other clients get the no-cache pair, the
  // second header only if the first was accepted.
  if (ua && strstr(ua, "MSIE")) return r->addResponseHeader("Cache-Control", "no-store");
  brerror_t rc = r->addResponseHeader("Cache-Control", "no-cache");
  if (rc == BRERR_NONE) rc = r->addResponseHeader("Pragma", "no-cache");
  return rc;
}

// "includelog": the call's own log lines, captured on its thread.  They are
// the lines every sink gets, so secrets are masked where they are logged.
void captureSink(void* data, const char* domain, brlog_severity_e severity, const char* fmt, va_list args) {
  IZVMemStream* s = (IZVMemStream*)data;
  char* line = (char*)malloc(2048);
  if (line == NULL) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  brthread_s* self = brthread__current();
  const char* tn = self ? brthread__getname(self) : NULL;
  int n = snprintf(line, 2048, "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                   (unsigned)(ts.tv_nsec / 1000000), tn ? tn : "", domain ? domain : "", (unsigned)severity);
  // The message is formatted only when the prefix left room for at least one character.
  if (n > 0 && n < 2047) {
    va_list copy;
    // args belongs to the caller, and reading a va_list uses it up; working on a copy leaves the
    // original usable after this sink.
    va_copy(copy, args);
    // Output is cut so that text and NUL fit in 2048 bytes. The NUL is not copied to the stream,
    // so invokeMethod writes a single one after the last line.
    vsnprintf(line + n, (size_t)(2048 - n), fmt, copy);
    va_end(copy);
  }
  // A sink has nobody to tell: a line the stream cannot keep (no memory) is
  // missing from the call's log, and the call goes on.
  brerror__discard(s->write(line, (brsize_t)strnlen(line, 2047)));
  free(line);
}

// Releases the reference invokeMethod took for the sink, not the one it keeps for itself to read
// the text.
void captureDestroy(brlog_sink_t, void* data) { ((IZVMemStream*)data)->dnref(); }

class ZVRPCServer final : public ZVObjBase<IZVRPCServer> {
 public:
  ZVRPCServer(const ZVRPCMethodSpec_s* table, IZVRPCACL* acl)
      : m_priv(NULL), m_sink(NULL), m_acl(acl) {
    if (acl) acl->upref();
    // The table ends at the entry without a name, and a NULL table gives a server without methods.
    // If a name occurs twice, the later entry wins. The index keeps pointers into the table, which
    // must therefore outlive the server.
    for (const ZVRPCMethodSpec_s* m = table; m && m->name; m++) m_index[m->name] = m;
  }
  BR_MUST_CHECK brerror_t notifyHTTPHeaderComplete(IZVHTTPServerClient*, IZVHTTPServerRequest*) override { return 0; }
  BR_MUST_CHECK brerror_t handleHTTPRequest(IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) override {
    return handleWatchedHTTPRequest(c, q, r, NULL);
  }
  BR_MUST_CHECK brerror_t setPrivateObject(IZVObj* obj) override { return swap(&m_priv, obj); }
  IZVObj* getPrivateObject() override { return take(&m_priv); }
  BR_MUST_CHECK brerror_t setAccessEventSink(IZVRPCServerAccessEventSink* sink) override { return swap(&m_sink, sink); }
  BR_MUST_CHECK brerror_t handleWatchedHTTPRequest(IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r,
                                     IZVRPCWatcher* watcher) override;

 private:
  ~ZVRPCServer() override {
    if (m_sink) m_sink->dnref();
    if (m_priv) m_priv->dnref();
    if (m_acl) m_acl->dnref();
  }
  // A server answers two interfaces. Each needs its own cast, because the pointer returned may
  // differ between the two bases.
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVRPCSERVER) return static_cast<IZVRPCServer*>(this);
    if (iid == ZVTYPE_IID_IZVHTTPSERVERHANDLER) return static_cast<IZVHTTPServerHandler*>(this);
    return NULL;
  }
  // The slots change on the owner's thread while calls read them on the
  // pool's: each read takes its reference under the lock, so a swap never
  // frees what a call still uses.
  template <class T>
  BR_MUST_CHECK brerror_t swap(T** slot, T* v) {
    // The new object is referenced before it is visible in the slot, so a call that takes it at
    // once finds it held. NULL empties the slot.
    if (v) v->upref();
    T* old;
    {
      std::lock_guard<std::mutex> hold(m_slotLock);
      old = *slot;
      *slot = v;
    }
    // Released outside the lock: the last reference's destructor may run.
    if (old) old->dnref();
    return 0;
  }
  // Returns a reference the caller releases, or NULL for an empty slot.
  template <class T>
  T* take(T** slot) {
    std::lock_guard<std::mutex> hold(m_slotLock);
    T* v = *slot;
    if (v) v->upref();
    return v;
  }
  // Sets *out only on success. On an error handleWatchedHTTPRequest has no envelope, writes no
  // fault and returns the code to its own caller.
  BR_MUST_CHECK brerror_t queryEnvelope(std::string* path, ZVRPCEnvelope** out);
  // Sets *out even when parsing fails, so that a fault can be written for the call; only the
  // refused content type leaves it unset.
  BR_MUST_CHECK brerror_t soapEnvelope(IZVHTTPServerRequest* q, ZVRPCEnvelope** out);
  // An unreadable body still sets *out, so the call is answered with a fault. A message that was
  // read but cannot be converted leaves *out unset.
  BR_MUST_CHECK brerror_t pktEnvelope(IZVHTTPServerRequest* q, const std::string& path, ZVRPCEnvelope** out);
  BR_MUST_CHECK brerror_t invokeMethod(ZVRPCContext* ctx, ZVRPCEnvelope* in, IZVRPCWatcher* watcher, const char* valtoken);
  BR_MUST_CHECK brerror_t serializeResponse(ZVRPCContext* ctx, ZVRPCEnvelope* in, ZVRPCEnvelope* out);
  void serializeException(ZVRPCContext* ctx, ZVRPCEnvelope* in, int code, int status, const char* text,
                          const char* log);
  void postAccessEvent(ZVRPCContext* ctx, ZVRPCEnvelope* in, ZVRPCEnvelope* out, int status, const int* code,
                       const char* message);

  // Filled in the constructor and only read afterwards, so calls on several threads look methods
  // up without the lock.
  std::unordered_map<std::string, const ZVRPCMethodSpec_s*> m_index;
  IZVObj* m_priv;
  IZVRPCServerAccessEventSink* m_sink;
  std::mutex m_slotLock;
  // Set once in the constructor, so unlike the two slots it is read without the lock. NULL means
  // no access check.
  IZVRPCACL* m_acl;
  // Per call, of the calling thread: the path the access line names.
  static thread_local std::string t_path;
};

thread_local std::string ZVRPCServer::t_path;

brerror_t ZVRPCServer::queryEnvelope(std::string* path, ZVRPCEnvelope** out) {
  ZVRPCEnvelope* env = new ZVRPCEnvelope();
  size_t qm = path->find('?');
  if (qm != std::string::npos) {
    std::string query = path->substr(qm + 1);
    // Cuts the caller's string too: handleWatchedHTTPRequest keeps it as the path for the access
    // record, which then shows no query.
    path->resize(qm);
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG1, "Parsing query string '%s'\n", maskedQuery(query).c_str());
    const brerror_t rc = addQueryPairs(env, query.c_str(), true);
    if (rc != 0) {
      env->dnref();
      return rc;
    }
  }
  // A method named in the query wins over the path. Otherwise the last piece counts:
  // "/rpc/json/getList" calls "getList", and a path without a slash is the name itself.
  if (env->getMethodName()[0] == 0) {
    size_t slash = path->rfind('/');
    env->setMethodName(path->c_str() + (slash == std::string::npos ? 0 : slash + 1));
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG1, "METHOD '%s'\n", env->getMethodName());
  }
  // Reached with an empty name when the path is empty or ends in "/" and the query names no
  // method.
  if (env->getMethodName()[0] == 0) {
    env->dnref();
    return BRERR_INVAL;
  }
  *out = env;
  return 0;
}

brerror_t ZVRPCServer::soapEnvelope(IZVHTTPServerRequest* q, ZVRPCEnvelope** out) {
  const char* ct = q->getHTTPHeader("Content-Type");
  if (ct && strcasecmp(ct, "multipart/form-data") == 0) {
    __brlog(DOMAIN, BRLOG_SEVERITY_ERROR, "Can't handle multipart/form-data with xml parser!\n");
    return BRERR_UNSUPPORTED;
  }
  ZVRPCEnvelope* env = new ZVRPCEnvelope();
  SoapState* st = new SoapState();
  // Must come before the fields are set. It gives a plain struct zero counts, no open elements and
  // an empty prefix.
  memset(st, 0, sizeof(*st));
  st->env = env;
  st->data.traceSeverity = 20;
  st->data.dumpSeverity = 17;
  st->data.inPayload = 1;
  st->data.result = env->map();
  // The reader allocates from the map's own arena, which is also what soapBodyReader measures for
  // its budget.
  st->data.arena = env->map()->getStringAllocator();
  BRXMLParser_s* p = new BRXMLParser_s;
  BRXMLParser__init(p);
  st->body = q;
  // The same state serves the body reader and the callbacks, so the budget check sees what the
  // callbacks have built so far.
  brerror_t rc = BRXMLParser__parse_stream(p, soapBodyReader, st, &kSoapCallbacks, st);
  // A parse that stopped early leaves lists and maps on the reader's stack that nothing else will
  // release. With depth 2 the entries 1 and 0 are released, in that order.
  while (st->data.depth > 0) {
    _zvsoapelem_s* e = &st->data.stack[--st->data.depth];
    if (e->list) e->list->dnref();
    if (e->map) e->map->dnref();
  }
  // A body cut short, by the peer or inside the document, or with tags that
  // do not pair, must not call the method with part of its arguments.  A
  // body with no element at all names no method and is answered as such.
  if (rc == BRERR_NONE && p->started && (!st->ended || st->openLen != 0 || st->malformed)) {
    __brlog(DOMAIN, BRLOG_SEVERITY_WARNING, "SOAPPARSER: body %s -- no call\n",
            st->malformed ? "with unpaired tags" : "ends inside the document");
    rc = ZVRPC_FAULT_BADARG;
  }
  delete p;
  delete st;
  *out = env;
  return rc;
}

// Whether a body has bytes left after its reader stopped (an error counts
// as more: the end was not seen).
bool readsMore(IZVHTTPServerRequest* q) {
  char extra;
  // Takes a byte from the body when there is one, so it can be asked only when nothing else will
  // read that body.
  return q->read(&extra, 1) != 0;
}

brerror_t ZVRPCServer::pktEnvelope(IZVHTTPServerRequest* q, const std::string& path, ZVRPCEnvelope** out) {
  ZVRPCEnvelope* env = new ZVRPCEnvelope();
  size_t slash = path.rfind('/');
  // Packed calls take the method from the path alone: its last piece, or the whole path if it has
  // no slash.
  env->setMethodName(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
  ZVPKTMessage* msg = NULL;
  brerror_t rc = 0;
  const char* cl = q->getHTTPHeader("Content-Length");
  if (cl != NULL) {
    long long n = strtoll(cl, NULL, 10);
    // A length of 0, a negative one or text that is no number means no body: no message is built
    // and the method is called without arguments.
    if (n >= 1) {
      // The size comes from a request header, so a failed allocation has to become BRERR_NOMEM
      // here instead of an exception.
      char* buf = new (std::nothrow) char[(size_t)n];
      if (buf != NULL) {
        long long got = 0;
        brssize_t r = 0;
        while (got < n && (r = q->read(buf + got, (brsize_t)(n - got))) > 0) got += r;
        if (got == n) {
          msg = new ZVPKTMessage(NULL);
          // The result is the number of bytes used, or an error below 0. Only a count equal to the
          // body's length means every byte belonged to a value.
          int used = msg->parseBuffer(buf, (int)n, 0);
          if (used < 0) rc = used;
          // A value running past the body's end (or bytes no value starts)
          // leave arguments unread: no call on the rest.
          else if (used != n) rc = ZVRPC_FAULT_BADARG;
        } else {
          // A read error is reported as itself; a body that ended early, where the last read gave
          // 0, becomes BRERR_EOF.
          rc = r < 0 ? (brerror_t)r : BRERR_EOF;
        }
        delete[] buf;
      } else {
        rc = BRERR_NOMEM;
      }
    }
  } else {
    msg = new ZVPKTMessage(NULL);
    int used = msg->parseStream(static_cast<IZVStream*>(q), 0);
    if (used < 0) {
      rc = used;
    } else if (used != (int)q->seek(0, ZVSTREAM_SEEK_CUR) || readsMore(q)) {
      // The reader stopped inside a value (cut, or a string it refuses):
      // what it read is not the whole call.
      rc = ZVRPC_FAULT_BADARG;
    } else if (used == 0) {
      // An empty body gives no message, so it ends like a Content-Length of 0: a call without
      // arguments.
      msg->dnref();
      msg = NULL;
    }
  }
  if (rc != 0) {
    // Nested too deep or cut short: a fault, never a call.
    if (msg) msg->dnref();
    *out = env;
    return rc;
  }
  if (msg != NULL) {
    brerror__discard(msg->dumpLog(DOMAIN, ZVPKT_DUMP_SEVERITY));  // a dump cut at its depth limit still serves
    // Conversion fills the map that becomes the handler's input. If it fails midway the envelope
    // is dropped, so the method does not run on part of its arguments.
    rc = ZVPKTConv__messageToZVMap(msg, env->map());
    msg->dnref();
    if (rc != 0) {
      env->dnref();
      return rc;
    }
  }
  *out = env;
  return 0;
}

brerror_t ZVRPCServer::invokeMethod(ZVRPCContext* ctx, ZVRPCEnvelope* in, IZVRPCWatcher* watcher,
                                    const char* valtoken) {
  auto it = m_index.find(in->getMethodName());
  // A table entry without a handler is answered like an unknown method.
  if (it == m_index.end() || it->second->handler == NULL) return ZVRPC_FAULT_NOMETHOD;
  const ZVRPCMethodSpec_s* spec = it->second;
  IZVHTTPServerRequest* q = NULL;
  brerror_t rc = ctx->getHTTPRequest(&q);
  if (rc != BRERR_NONE) return rc;
  // Arguments are handled in the table's order, so a validator can see values and defaults filled
  // in for earlier entries but not those of later ones.
  for (const ZVRPCArgSpec_s* a = spec->args; rc == 0 && a && a->name; a++) {
    ZVMapEntry_s* e = in->map()->getAtKey(a->name);
    // The request's header or cookie is a fallback: an argument the caller sent itself is kept.
    if (e == NULL && (a->flags & ZVRPC_ARG_FROMREQUEST)) {
      // For valtoken the X-QXVALTOKEN header comes before the cookie, which is asked only when the
      // header is absent.
      if (strcmp(a->name, "valtoken") == 0 && valtoken != NULL) {
        rc = in->addArgument(a->name, valtoken);
      } else {
        char buf[160];
        if (q->getCookie(a->name, buf, sizeof(buf)) > 0) rc = in->addArgument(a->name, buf);
      }
      if (rc != 0) break;
      // Looked up again because the entry exists only now. The value then passes the validator
      // just as if it had been sent as an argument.
      e = in->map()->getAtKey(a->name);
    }
    if (e == NULL) {
      if (a->flags & ZVRPC_ARG_REQUIRED) {
        rc = ZVRPC_FAULT_BADARG;
        break;
      }
      // A default is stored as it stands; the continue below keeps it from the validator.
      if (a->defaultValue) rc = in->addArgument(a->name, a->defaultValue);
      continue;
    }
    if (a->validator) {
      // Validators take text, so an argument that arrived as a map or a list is refused before its
      // pointer could be read as a string.
      if (e->type != ZVTYPE_STRING) {
        rc = ZVRPC_FAULT_BADARG;
        break;
      }
      rc = a->validator(spec, a, ctx, in, (const char*)e->value);
    }
  }
  q->dnref();
  // Up to here nothing has been written and the context has no envelopes, so the caller writes the
  // fault for all these errors.
  if (rc != 0) return rc;

  ZVRPCEnvelope* out = new ZVRPCEnvelope();
  // "getList" answers as "getListResponse", which also becomes the element around the values in an
  // XML reply.
  std::string outName = std::string(in->getMethodName()) + "Response";
  out->setMethodName(outName.c_str());
  ctx->setSpec(spec);
  ctx->setEnvelopes(in, out);
  // Set before the access check, since that code and the handler may both ask for the thread's
  // context.
  ZVRPCServer__setThreadContext(ctx);
  brtp__nameworkitem(spec->name);
  ZVMemStream* logStream = NULL;
  bool faultWritten = false;
  // The argument's value is also the severity passed to the sink. Absent (-1) or 0 means no
  // capture.
  int captureLevel = in->getArgumentInt("includelog");
  if (captureLevel > 0) {
    logStream = new ZVMemStream(
        ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW, NULL, 4096, NULL);
    logStream->upref();  // the sink's reference
    brerror__discard(brlog__setThreadSink(captureSink, (brlog_severity_e)captureLevel, static_cast<IZVMemStream*>(logStream),
                         captureDestroy));  // returns 0
  }

  // Methods marked public skip the check, and so does every method of a server without an access
  // object.
  if (m_acl != NULL && (spec->flags & ZVRPC_METHOD_PUBLIC) == 0) {
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, " +++ ACL Check '%s'\n", spec->name);
    brerror_t a = m_acl->checkAccess(spec, ctx, in, out);
    if (a != 0) {
      __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, "Access denied to method: %s\n", spec->name);
      // A negative result is a failure of the check itself and counts as a denial. A positive one
      // is a fault code chosen by the check and reaches the client unchanged.
      rc = a < 0 ? ZVRPC_FAULT_DENIED : a;
    }
  }
  if (rc == 0) {
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, " +++ Invoking  '%s'\n", spec->name);
    if (brlog_getverbosity() >= BRLOG_SEVERITY_DEBUG1) ZVMap__logMap(DOMAIN, BRLOG_SEVERITY_DEBUG1, in->map());
    if (watcher) brerror__discard(watcher->notifyMethodInvoke(spec, ctx, in, out));  // told only; its result is not used
    // 0 lets the reply be written from out. BRERR_HANDLED means neither reply nor fault is written
    // here, and any other value becomes a fault.
    rc = spec->handler(spec, ctx, in, out);
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, " --- Invoked   '%s'\n", spec->name);
  }
  if (logStream != NULL && rc != BRERR_HANDLED) {
    // Without its terminator (no memory for it) the text would be read
    // past its end: the call then answers without its log.
    const bool ended = logStream->write("", 1) == 1;
    void* text = NULL;
    brerror__discard(logStream->getBuffer(&text, NULL));  // a memory stream always has its buffer
    if (!ended) text = (void*)"";
    // The sink comes off before text is used: text points into the stream's buffer, which a
    // further log line could move. The stream stays alive through the reference held here and is
    // released only after the fault is written.
    brerror__discard(brlog__setThreadSink(NULL, (brlog_severity_e)0, NULL, NULL));  // returns 0
    if (rc == 0) rc = out->addArgument("rpclog", (const char*)text);
    // The fault is written here because only this method has the captured text; the caller would
    // write one without it.
    if (rc != 0) {
      // The status follows the same rule as in handleWatchedHTTPRequest: XML calls get their fault
      // with 200, the others with 500.
      if (ctx->flags() & ZVRPC_CALL_XML) serializeException(ctx, in, rc, 200, "OK", (const char*)text);
      else serializeException(ctx, in, rc, 500, "Internal Server Error", (const char*)text);
      faultWritten = true;
    }
  } else if (logStream != NULL) {
    // With BRERR_HANDLED the captured text is dropped, but the sink must still come off, or later
    // calls on this thread would write into it.
    brerror__discard(brlog__setThreadSink(NULL, (brlog_severity_e)0, NULL, NULL));  // returns 0
  }
  if (logStream != NULL) logStream->dnref();
  if (rc == 0) {
    int64_t t0 = brthread__getticks();
    // A failed reply is logged there; it has begun, so no fault can follow.
    brerror__discard(serializeResponse(ctx, in, out));
    int64_t took = brthread__getticks() - t0;
    // Only a reply that took more than 100 ms to write is logged.
    if (took > 100) __brlog("LISTFL", BRLOG_SEVERITY_WARNING, "   -- Serialize Response Latency: %lld ms\n", (long long)took);
  }
  ZVRPCServer__setThreadContext(NULL);
  out->dnref();
  // A fault written with the captured log is the call's answer.
  return faultWritten ? 0 : rc;
}

brerror_t ZVRPCServer::serializeResponse(ZVRPCContext* ctx, ZVRPCEnvelope* in, ZVRPCEnvelope* out) {
  IZVHTTPServerRequest* q = NULL;
  IZVHTTPServerResponse* r = NULL;
  if (!requestAndResponse(ctx, &q, &r)) return BRERR_BADSTATE;
  unsigned flags = ctx->flags();
  // Where the buffer's bytes go: straight to the response, or through the compressor, which writes
  // to the response in turn.
  IZVStream* sink = r;
  brerror_t e = 0;
  ZVDeflateWriter* gz = NULL;
  // Packed replies go out uncompressed whatever the client accepts.
  if ((flags & ZVRPC_CALL_PKTOUT) == 0) {
    const char* ae = q->getHTTPHeader("accept-encoding");
    if (ae && strstr(ae, "gzip")) {
      // Without a compressor the reply goes out plain.
      if (ZVDeflateWriter::create(&gz, r) == BRERR_NONE && gz != NULL) {
        __brlog(DOMAIN, BRLOG_SEVERITY_INFO, "Serializing Response With GZIP encoding '%s' ...\n", ae);
        keepFirst(&e, r->addResponseHeader("Content-Encoding", "gzip"));
        sink = gz;
      }
    }
  }
  keepFirst(&e, r->setResponseCode(200, "OK"));
  keepFirst(&e, addCacheHeaders(q, r));
  ZVMemStream* buf =
      new ZVMemStream(ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_WRITETHROUGH, NULL,
                      4096, sink);
  // The first failed write ends the reply: a peer that stopped reading is
  // not offered the rest.
  auto emit = [&](const char* text) {
    if (e != 0) return;
    const brssize_t w = buf->puts(text);
    if (w < 0) e = (brerror_t)w;
  };
  // JSON is tested first, then packed output, and XML is what remains. serializeException tests in
  // the same order, so a call's fault comes in the form of its reply.
  if (flags & ZVRPC_CALL_JSON) {
    keepFirst(&e, r->addResponseHeader("Content-Type", "application/x-javascript;charset=utf-8"));
    if (e == 0) e = ZVRPCServer__serializeJSONMap(buf, out->map(), NULL, 0);
    emit("\n");
  } else if (flags & ZVRPC_CALL_PKTOUT) {
    keepFirst(&e, r->addResponseHeader("Content-Type", "application/octet-stream"));
    ZVPKTMessage* msg = new ZVPKTMessage(NULL);
    if (e == 0 && ZVPKTConv__mapToMessage(out->map(), msg) == 0) {
      brerror__discard(msg->dumpLog(DOMAIN, ZVPKT_DUMP_SEVERITY));  // a dump cut at its depth limit still serves
      // A message with nothing to send gets no Transfer-Encoding header and no body from here.
      if (msg->serializeStream(NULL) > 0) {
        keepFirst(&e, r->addResponseHeader("Transfer-Encoding", "chunked"));
        const int w = e == 0 ? msg->serializeStream(buf) : 0;
        if (w < 0) e = w;
      }
    }
    msg->dnref();
  } else {
    keepFirst(&e, r->addResponseHeader("Content-Type", "text/xml;charset=utf-8"));
    std::string ns = schemaNamespace();
    emit(kSoapHead);
    // The leading ">" closes the Envelope tag that kSoapHead left open.
    emit("><soapenv:Body>");
    const char* name = out->getMethodName();
    if (name[0]) {
      emit("<qx:");
      emit(name);
      emit(" xmlns:qx=\"");
      emit(ns.c_str());
      emit("\">");
    }
    if (e == 0) e = ZVRPCServer__serializeXMLMap(buf, out->map(), NULL, 0);
    if (name[0]) {
      emit("</qx:");
      emit(name);
      emit(">");
    }
    emit("</soapenv:Body></soapenv:Envelope>\n");
  }
  if (e == 0) {
    // The last bytes still sit in the buffer and must reach the compressor before its sync; the
    // other way round they would miss the compressed stream.
    const brssize_t f = buf->flushStream();
    if (f < 0) e = (brerror_t)f;
  }
  // Released before the compressor, because the buffer writes into it.
  buf->dnref();
  if (gz != NULL) {
    if (e == 0) e = gz->sync();
    gz->dnref();
  }
  if (e != 0)
    __brlog(DOMAIN, BRLOG_SEVERITY_WARNING, "Failed to write the reply of '%s': %d (%s)\n", in->getMethodName(), e,
            brerror_tostring(e));
  // The record says 200 even after a failed write, since that is the status set above; the failure
  // itself is in the warning.
  postAccessEvent(ctx, in, out, 200, NULL, NULL);
  r->dnref();
  q->dnref();
  return e;
}

void ZVRPCServer::serializeException(ZVRPCContext* ctx, ZVRPCEnvelope* in, int code, int status, const char* text,
                                     const char* log) {
  if (ctx == NULL || in == NULL) return;
  IZVHTTPServerRequest* q = NULL;
  IZVHTTPServerResponse* r = NULL;
  if (!requestAndResponse(ctx, &q, &r)) return;
  unsigned flags = ctx->flags();
  // Codes below 0 are library errors that mean nothing to a client: a timeout gets its own fault
  // code and the rest become 500. Other codes pass unchanged.
  if (code < 0) code = code == BRERR_TIMEDOUT ? ZVRPC_FAULT_TIMEOUT : 500;
  const char* message = zverrcode_tostring(code);
  if (message == NULL) message = "";
  char codeText[16];
  snprintf(codeText, sizeof(codeText), "%d", code);
  ZVMemStream* body = new ZVMemStream(
      ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW, NULL, 1024, NULL);
  // The body grows in memory and fails only without it: the first failure
  // is logged and the fault goes out as far as it was written.
  brerror_t unwritten = BRERR_NONE;
  auto put = [&](const char* text) {
    const brssize_t n = body->puts(text);
    if (n < 0) keepFirst(&unwritten, n);
  };
  logFailure(r->setResponseCode(status, text ? text : "Internal Server Error"), "set the fault's status");
  logFailure(addCacheHeaders(q, r), "set the fault's cache headers");
  if (flags & ZVRPC_CALL_JSON) {
    logFailure(r->addResponseHeader("Content-Type", "application/x-javascript;charset=utf-8"), "set the fault's type");
    // The keys stand in single quotes while the message and the log get double ones from the JSON
    // writer, so this is a JavaScript literal, not strict JSON.
    put("{'ZV-EXCEPTION': {'ecode': ");
    put(codeText);
    put(", 'message': ");
    logFailure(ZVRPCServer__serializeJSONString(body, message, -1), "write the fault's message");
    if (log) {
      put(", 'rpclog': ");
      logFailure(ZVRPCServer__serializeJSONString(body, log, -1), "write the fault's log");
    }
    put("}}\n");
  } else if (flags & ZVRPC_CALL_PKTOUT) {
    // The packed form carries the code, as text, and the message; a captured log is not part of
    // it.
    ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
    logFailure(m->setAtKey("ecode", codeText, 0), "keep the fault's code");
    logFailure(m->setAtKey("message", message, 0), "keep the fault's message");
    ZVPKTMessage* msg = new ZVPKTMessage(NULL);
    if (ZVPKTConv__mapToMessage(m, msg) == 0) msg->serializeStream(body);
    msg->dnref();
    m->dnref();
  } else {
    logFailure(r->addResponseHeader("Content-Type", "text/xml;charset=utf-8"), "set the fault's type");
    std::string ns = schemaNamespace();
    put(kSoapHead);
    put(" xmlns:qx=\"");
    put(ns.c_str());
    put(
        "\"><soapenv:Body><soapenv:Fault><faultcode>qx:Client</faultcode><faultstring>QXError</faultstring>"
        "<faultactor></faultactor><detail><qx:QXError><qx:errorCode>");
    put(codeText);
    put("</qx:errorCode><qx:errorDescription>");
    // Messages and log lines may hold "<" or "&", which would break the document unescaped.
    BRXMLParser__escapeToStream(message, ZVStream__xmlWriter, static_cast<IZVStream*>(body));
    put("</qx:errorDescription>");
    if (log) {
      put("<qx:rpclog>");
      BRXMLParser__escapeToStream(log, ZVStream__xmlWriter, static_cast<IZVStream*>(body));
      put("</qx:rpclog>");
    }
    put("</qx:QXError></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>");
  }
  logFailure(unwritten, "write the fault's body");
  void* data = NULL;
  brsize_t len = 0;
  brerror__discard(body->getBuffer(&data, &len));  // a memory stream always has its buffer
  // A fault that fits the buffer goes out with its length, a larger one in chunks.
  ZVRPCStream framing(r, len <= 1024 ? (int64_t)len : -1);
  brsize_t done = 0;
  // A write may take only part of the data, so the rest is offered again. 0 counts as a failure,
  // or the loop would not end.
  while (done < len) {
    brssize_t w = framing.write((const char*)data + done, len - done);
    if (w <= 0) {
      __brlog(DOMAIN, BRLOG_SEVERITY_WARNING, "Failed to write the fault of '%s': %d (%s)\n", in->getMethodName(),
              (int)w, brerror_tostring(w));
      break;
    }
    done += (brsize_t)w;
  }
  // The framing header is added by the first write, so an empty body needs one too in order to
  // send its Content-Length of 0.
  if (len == 0) framing.write("", 0);
  body->dnref();
  // Many faults arise before invokeMethod has set the thread's context, yet the event sink may ask
  // for it. It is set for the record and cleared afterwards, also when this runs inside
  // invokeMethod, which needs it no more by then.
  ZVRPCServer__setThreadContext(ctx);
  postAccessEvent(ctx, in, NULL, status, &code, message);
  ZVRPCServer__setThreadContext(NULL);
  r->dnref();
  q->dnref();
}

void ZVRPCServer::postAccessEvent(ZVRPCContext* ctx, ZVRPCEnvelope* in, ZVRPCEnvelope* out, int status,
                                  const int* code, const char* message) {
  IZVHTTPServerRequest* q = NULL;
  IZVHTTPServerResponse* r = NULL;
  IZVHTTPServerClient* c = NULL;
  if (!requestAndResponse(ctx, &q, &r)) return;
  brerror__discard(ctx->getHTTPClient(&c));  // c stays NULL without a client; checked below
  const char* referer = q->getHTTPHeader("referer");
  const char* ua = q->getHTTPHeader("user-agent");
  char addr[64] = "";
  brsockaddr_s sa;
  unsigned salen = sizeof(sa);
  // An address that cannot be shown (not IPv4) leaves the field empty.
  if (ctx->getClientAddr(&sa, &salen) == 0 && brsocket_ntoa(&sa, (brsocklen_t)salen, addr, sizeof(addr)) < 0) addr[0] = 0;
  // Counted from the response's creation, so it covers parsing and the handler as well as the
  // writing.
  long long latency = (long long)(brthread__getticks() - r->getCreationTick());
  unsigned flags = ctx->flags();
  bool logLine = true;
  IZVRPCServerAccessEventSink* sink = take(&m_sink);
  if (sink != NULL) {
    ZVMap* ev = new ZVMap(NULL, 2048, 1024, NULL);
    char num[32];
    logFailure(ev->setAtKey("source_ip", addr, 0), "record source_ip");
    snprintf(num, sizeof(num), "%lld", latency);
    logFailure(ev->setAtKey("latency", num, 0), "record latency");
    brthread_s* self = brthread__current();
    const char* tn = self ? brthread__getname(self) : NULL;
    logFailure(ev->setAtKey("thread", tn ? tn : "", 0), "record thread");
    logFailure(ev->setAtKey("http_method", q->getMethodAsString(), 0), "record http_method");
    const char* host = q->getHTTPHeader("Host");
    if (host) logFailure(ev->setAtKey("http_host", host, 0), "record http_host");
    logFailure(ev->setAtKey("http_path", t_path.c_str(), 0), "record http_path");
    snprintf(num, sizeof(num), "%d", status);
    logFailure(ev->setAtKey("http_respcode", num, 0), "record http_respcode");
    if (referer) logFailure(ev->setAtKey("http_referer", referer, 0), "record http_referer");
    if (ua) logFailure(ev->setAtKey("http_useragent", ua, 0), "record http_useragent");
    logFailure(ev->setAtKey("rpc_method", in->getMethodName(), 0), "record rpc_method");
    logFailure(ev->setAtKey("rpc_intype", (flags & ZVRPC_CALL_QS) ? "QS" : (flags & ZVRPC_CALL_PKTIN) ? "PKTMSG" : "SOAP", 0), "record rpc_intype");
    // The first match wins, in the order in which the reply's form was chosen. A call with none of
    // these flags gets no rpc_outtype.
    const char* ot = (flags & ZVRPC_CALL_JSON) ? "JSON"
                     : (flags & ZVRPC_CALL_PKTOUT) ? "PKTMSG"
                     : (flags & ZVRPC_CALL_XML) ? "XML"
                     : (flags & ZVRPC_CALL_SOAP) ? "SOAP" : NULL;
    if (ot) logFailure(ev->setAtKey("rpc_outtype", ot, 0), "record rpc_outtype");
    if (code) {
      snprintf(num, sizeof(num), "%d", *code);
      logFailure(ev->setAtKey("rpc_ecode", num, 0), "record rpc_ecode");
      if (message) logFailure(ev->setAtKey("rpc_emsg", message, 0), "record rpc_emsg");
    }
    // A sink that returns BRERR_HANDLED has taken over the record, and the log line is left out.
    if (sink->notifyAccessEvent(ctx, in, out, ev) == BRERR_HANDLED) logLine = false;
    ev->dnref();
    sink->dnref();
  }
  if (logLine) {
    brlog_severity_e sev = c ? c->getAccessLogLevel() : (brlog_severity_e)5;
    const char* kind = (flags & ZVRPC_CALL_QS) ? "QS" : "SOAP";
    if (code == NULL) {
      __brlog(DOMAIN, sev, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"\" \"%s\" \"%s\"\n", latency, addr,
              q->getMethodAsString(), t_path.c_str(), kind, in->getMethodName(), status, -1, referer ? referer : "",
              ua ? ua : "");
    } else {
      __brlog(DOMAIN, sev, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"%d %s\" \"%s\" \"%s\"\n", latency, addr,
              q->getMethodAsString(), t_path.c_str(), kind, in->getMethodName(), status, -1, *code,
              message ? message : "", referer ? referer : "", ua ? ua : "");
    }
  }
  if (c) c->dnref();
  r->dnref();
  q->dnref();
}

brerror_t ZVRPCServer::handleWatchedHTTPRequest(IZVHTTPServerClient* c, IZVHTTPServerRequest* q,
                                                IZVHTTPServerResponse* r, IZVRPCWatcher* watcher) {
  zvhttp_method_e method = q->getMethod();
  std::string path = q->getRequestPath() ? q->getRequestPath() : "";
  const char* origin = q->getHTTPHeader("Origin");
  brerror__discard(c->setFlags(ZVHTTPSERVER_FLAG_NOACCESSLOG, ZVHTTPSERVER_FLAG_NOACCESSLOG));  // known flags

  // HEAD is answered at once; no arguments are read and no method runs.
  if (method == ZVHTTP_METHOD_HEAD) return r->setResponseCode(200, "OK");
  if (method == ZVHTTP_METHOD_OPTIONS) {
    if (origin == NULL) return r->setResponseCode(405, NULL);
    const char* rm = q->getHTTPHeader("Access-Control-Request-Method");
    const char* rh = q->getHTTPHeader("Access-Control-Request-Headers");
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, "OPTIONS request -- origin: '%s' method: '%s' headers: '%s'\n", origin,
            rm ? rm : "", rh ? rh : "");
    brerror_t rc = BRERR_NONE;
    // Only a complete preflight for GET or POST gets a status and headers. For anything else this
    // method sets nothing and returns BRERR_NONE.
    if (rm && rh && (strcmp(rm, "GET") == 0 || strcmp(rm, "POST") == 0)) {
      keepFirst(&rc, r->setResponseCode(200, "OK"));
      keepFirst(&rc, r->addResponseHeader("Access-Control-Allow-Origin", origin));
      keepFirst(&rc, r->addResponseHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS"));
      keepFirst(&rc, r->addResponseHeader("Access-Control-Allow-Headers", rh));
      keepFirst(&rc, r->addResponseHeader("Content-Length", "0"));
    }
    return rc;
  }
  if (method != ZVHTTP_METHOD_GET && method != ZVHTTP_METHOD_POST) return r->setResponseCode(405, NULL);
  const char* valtoken = q->getHTTPHeader("X-QXVALTOKEN");
  if (origin != NULL) {
    __brlog(DOMAIN, BRLOG_SEVERITY_DEBUG, "CROSS_DOMAIN %s request -- origin: '%s' X-QXVALTOKEN: '%s'\n",
            method == ZVHTTP_METHOD_GET ? "GET" : "POST", origin, maskToken(valtoken).c_str());
    // Added before parsing, while no reply has begun, so both the later reply and a fault carry
    // it.
    const brerror_t rc = r->addResponseHeader("Access-Control-Allow-Origin", origin);
    if (rc != BRERR_NONE) return rc;
  }
  unsigned flags;
  if (method == ZVHTTP_METHOD_GET) {
    brtp__nameworkitem("RPC-PARSE-QS");
    // The default type depends on the verb: a GET of "/rpc/getList" is answered in JSON and a POST
    // to the same path in SOAP, while "/rpc/xml/getList" selects XML for both.
    flags = ZVRPCServer__parsePathInfoForAPIType(path.c_str(), ZVRPC_CALL_JSON) | ZVRPC_CALL_QS;
  } else {
    brtp__nameworkitem("RPC-PARSE-SOAP");
    flags = ZVRPCServer__parsePathInfoForAPIType(path.c_str(), ZVRPC_CALL_SOAP) | ZVRPC_CALL_POST;
  }
  IZVObj* priv = take(&m_priv);
  ZVRPCContext* ctx = new ZVRPCContext(c, q, r, NULL, NULL, (int)flags, priv);
  // The context has taken its own reference, so the one from take is returned here.
  if (priv) priv->dnref();
  ZVRPCEnvelope* in = NULL;
  brerror_t rc;
  if (flags & ZVRPC_CALL_QS) {
    rc = queryEnvelope(&path, &in);
  } else {
    size_t qm = path.find('?');
    // A POST takes its arguments from the body alone. The query is cut off, which also keeps it
    // out of the method's name and the access record.
    if (qm != std::string::npos) path.resize(qm);
    rc = (flags & ZVRPC_CALL_PKTIN) ? pktEnvelope(q, path, &in) : soapEnvelope(q, &in);
  }
  // Must be set after the query is cut and before invokeMethod or serializeException, since both
  // lead to an access record that reads it.
  t_path = path;
  if (rc == 0 && in != NULL) rc = invokeMethod(ctx, in, watcher, valtoken);
  // Without an envelope no fault is written and rc goes back to the caller, which then has to deal
  // with the request.
  if (rc != 0 && rc != BRERR_HANDLED && in != NULL) {
    if (flags & ZVRPC_CALL_XML) serializeException(ctx, in, rc, 200, "OK", NULL);
    else serializeException(ctx, in, rc, 500, "Internal Server Error", NULL);
    // The fault is the answer; the connection stays usable.
    rc = 0;
  }
  if (in) in->dnref();
  ctx->dnref();
  return rc;
}

}  // namespace

brerror_t ZVRPCServer__new(IZVRPCServer** out, const ZVRPCMethodSpec_s* table, IZVRPCACL* acl) {
  *out = new ZVRPCServer(table, acl);
  return 0;
}
