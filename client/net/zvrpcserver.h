// zvrpcserver: the embedded RPC server.  A static method table declares the
// methods, their arguments and access rules; the server, an HTTP request
// handler, turns each request into a call of one method and writes its
// result back as JSON, a SOAP envelope or a binary tagged message.
//
// The API type of a call comes from the request path: each piece followed by
// a further "/" is compared, without case and over its own length, with
// "rest", "json", "soap", "xml" and "pktm"; the first word it is a prefix of
// wins.  Arguments come from the query string ("method", "op" or
// "operation" name the method, else the path's last piece), a SOAP body or a
// binary message body.
//
// Faults carry the service error code: 602 unknown method, 600 missing or
// mistyped argument, 606 access refused, a validator's or handler's own
// code; a negative handler result is written as 500 (607 for BRERR_TIMEDOUT).  XML-type
// faults go out with HTTP status 200, all others with 500.
//
// A body cut short, or a binary body that cannot be read (nested too deep),
// is answered with a fault and the method is not called; so is a SOAP body
// that ends inside its document or whose end tags do not pair (600), a
// binary body a value runs past (600), and a SOAP body whose elements would
// keep more than the body's own bytes plus 1 MiB in memory (BRERR_NOSPACE).
//
// Log domain "RPCSRV".
#ifndef ZVRPCSERVER_H
#define ZVRPCSERVER_H
#include <stdint.h>
#include "brerror.h"
#include "brsocket.h"
#include "zvhttpserver.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvobj.h"

class IZVRPCContext;
class IZVRPCEnvelope;
struct ZVRPCMethodSpec_s;
struct ZVRPCArgSpec_s;

// Method flags.
#define ZVRPC_METHOD_PUBLIC 0x1ull  // the access check is skipped
// Argument flags.
#define ZVRPC_ARG_REQUIRED 0x1u
#define ZVRPC_ARG_FROMREQUEST 0x2u  // absent: the cookie of that name ("valtoken": the X-QXVALTOKEN header first)

// Service error codes of faults.
#define ZVRPC_FAULT_BADARG 600
#define ZVRPC_FAULT_NOMETHOD 602
#define ZVRPC_FAULT_DENIED 606
#define ZVRPC_FAULT_TIMEOUT 607

// Call flags.
#define ZVRPC_CALL_QS 0x1u
#define ZVRPC_CALL_POST 0x2u
#define ZVRPC_CALL_JSON 0x4u
#define ZVRPC_CALL_SOAP 0x8u
#define ZVRPC_CALL_XML 0x10u
#define ZVRPC_CALL_PKTOUT 0x20u
#define ZVRPC_CALL_PKTIN 0x40u

typedef brerror_t (*ZVRPCHandler_t)(const ZVRPCMethodSpec_s* spec, IZVRPCContext* ctx, IZVRPCEnvelope* in,
                                    IZVRPCEnvelope* out);
typedef brerror_t (*ZVRPCValidator_t)(const ZVRPCMethodSpec_s* spec, const ZVRPCArgSpec_s* arg,
                                      IZVRPCContext* ctx, IZVRPCEnvelope* in, const char* value);

// One declared argument; a list ends with a NULL name.
struct ZVRPCArgSpec_s {
  const char* name;
  const char* defaultValue;  // used when absent, or NULL
  uint32_t flags;
  ZVRPCValidator_t validator;  // 0 accepts; anything else is the call's result
};

// One method; a table ends with a NULL name and must outlive its server.  A
// handler returns 0 after filling out, BRERR_HANDLED after answering by itself, a
// negative brerror_t or a positive service error code.  An entry without a
// handler counts as unknown.
struct ZVRPCMethodSpec_s {
  const char* name;
  uint64_t flags;
  const ZVRPCArgSpec_s* args;
  ZVRPCHandler_t handler;
};

// The arguments of a call or of its reply: a map in insertion order
// (getifc: IZVObj and IZVMap give the object).
class IZVRPCEnvelope : public IZVMap {
 public:
  // The string value (borrowed), or NULL.
  virtual const char* getArgument(const char* name) = 0;
  // Read with brstrtoul base 0 ("0x" hex, else decimal, no sign); -1 when absent.
  virtual int getArgumentInt(const char* name) = 0;
  virtual int64_t getArgumentInt64(const char* name) = 0;
  // Milliseconds since 1970 from "Y-M-D h:m:s[.ms]" (local time, no DST) or
  // from a number of milliseconds; 0 when absent.
  virtual int64_t getArgumentTime(const char* name) = 0;
  // A new reference, or NULL when absent or not an object.
  virtual IZVObj* getArgumentObject(const char* name) = 0;
  // Copies both and stores the text, replacing (and moving to the end) an
  // argument of the same name; the map's result (BRERR_NOMEM arena full).
  BR_MUST_CHECK virtual brerror_t addArgument(const char* name, const char* text) = 0;
  // Stores value with a reference under a copied name.
  BR_MUST_CHECK virtual brerror_t addArgument(const char* name, IZVObj* value) = 0;
  BR_MUST_CHECK virtual brerror_t iterateArgumentNames(IZVIter** out) = 0;
  BR_MUST_CHECK virtual brerror_t replaceArgument(const char* name, const char* text) = 0;
  // The argument map with a new reference.
  virtual IZVMap* getBaseMap() = 0;
 protected:
  ~IZVRPCEnvelope() {}
};

class ZVRPCEnvelope : public ZVObjBase<IZVRPCEnvelope> {
 public:
  ZVRPCEnvelope();
  BR_MUST_CHECK brerror_t getAtKey(const char* key, zvtype_t* type, void** value) override;
  const char* getStringAtKey(const char* key) override;
  BR_MUST_CHECK brerror_t iterateKeys(IZVIter** out) override;
  BR_MUST_CHECK virtual brerror_t getAtKey(const char* key, zvtype_t type, void** value);
  const char* getArgument(const char* name) override;
  int getArgumentInt(const char* name) override;
  int64_t getArgumentInt64(const char* name) override;
  int64_t getArgumentTime(const char* name) override;
  IZVObj* getArgumentObject(const char* name) override;
  BR_MUST_CHECK brerror_t addArgument(const char* name, const char* text) override;
  BR_MUST_CHECK brerror_t addArgument(const char* name, IZVObj* value) override;
  // Copies the given lengths (-1: up to the NUL).
  BR_MUST_CHECK brerror_t addArgument(const char* name, int nameLength, const char* text, int textLength);
  BR_MUST_CHECK brerror_t iterateArgumentNames(IZVIter** out) override;
  BR_MUST_CHECK brerror_t replaceArgument(const char* name, const char* text) override;
  IZVMap* getBaseMap() override;
  // The method name ("" when unnamed); set cuts it to 63 characters.
  const char* getMethodName() const { return m_method; }
  void setMethodName(const char* name, int len = -1);
  ZVMap* map() { return m_map; }
 protected:
  ~ZVRPCEnvelope() override;
  void* ifcfor(zvtype_t iid) override;
 private:
  char m_method[64];
  ZVMap* m_map;
};

// An empty envelope (count 1); 0.
BR_MUST_CHECK brerror_t ZVRPCEnvelope__new(IZVRPCEnvelope** out);

// What a handler knows of the call it serves (getifc: IZVObj only).
class IZVRPCContext : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t getHTTPRequest(IZVHTTPServerRequest** out) = 0;
  BR_MUST_CHECK virtual brerror_t getHTTPClient(IZVHTTPServerClient** out) = 0;
  BR_MUST_CHECK virtual brerror_t getHTTPResponse(IZVHTTPServerResponse** out) = 0;
  virtual const ZVRPCMethodSpec_s* getMethodSpec() = 0;
  // 0 with a new reference; BRERR_NOENT when not set.
  BR_MUST_CHECK virtual brerror_t getInputEnvelope(IZVRPCEnvelope** out) = 0;
  BR_MUST_CHECK virtual brerror_t getOutputEnvelope(IZVRPCEnvelope** out) = 0;
  // The call state, a map of the call's own.
  BR_MUST_CHECK virtual brerror_t getContextState(const char* key, zvtype_t* type, void** value) = 0;
  BR_MUST_CHECK virtual brerror_t setContextState(const char* key, zvtype_t type, void* value) = 0;
  BR_MUST_CHECK virtual brerror_t getClientAddr(brsockaddr_s* addr, unsigned* len) = 0;
  virtual IZVObj* getPrivateObject() = 0;
 protected:
  ~IZVRPCContext() {}
};

// Envelopes are referenced when not NULL.  0.
BR_MUST_CHECK brerror_t ZVRPCContext__new(IZVRPCContext** out, IZVHTTPServerClient* client, IZVHTTPServerRequest* request,
                            IZVHTTPServerResponse* response, IZVRPCEnvelope* in, IZVRPCEnvelope* outEnv,
                            int flags, IZVObj* priv);

// The access check: 0 allows; negative refuses with 606; positive refuses
// with that code.  Consulted for every method that is not public.
class IZVRPCACL : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t checkAccess(const ZVRPCMethodSpec_s* spec, IZVRPCContext* ctx, IZVRPCEnvelope* in,
                                IZVRPCEnvelope* out) = 0;
 protected:
  ~IZVRPCACL() {}
};

// Told just before a handler runs; its result is not used.
class IZVRPCWatcher : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t notifyMethodInvoke(const ZVRPCMethodSpec_s* spec, IZVRPCContext* ctx, IZVRPCEnvelope* in,
                                       IZVRPCEnvelope* out) = 0;
 protected:
  ~IZVRPCWatcher() {}
};

// Gets one event map per call; BRERR_HANDLED suppresses the call's access-log line.
class IZVRPCServerAccessEventSink : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t notifyAccessEvent(IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out,
                                      IZVMap* event) = 0;
 protected:
  ~IZVRPCServerAccessEventSink() {}
};

// The server (id ZVTYPE_IID_IZVRPCSERVER; also IZVHTTPServerHandler).
class IZVRPCServer : public IZVHTTPServerHandler {
 public:
  BR_MUST_CHECK virtual brerror_t setPrivateObject(IZVObj* obj) = 0;
  virtual IZVObj* getPrivateObject() = 0;
  BR_MUST_CHECK virtual brerror_t handleWatchedHTTPRequest(IZVHTTPServerClient* client, IZVHTTPServerRequest* request,
                                             IZVHTTPServerResponse* response, IZVRPCWatcher* watcher) = 0;
  BR_MUST_CHECK virtual brerror_t setAccessEventSink(IZVRPCServerAccessEventSink* sink) = 0;
 protected:
  ~IZVRPCServer() {}
};

// A server of table (borrowed, up to its NULL-named end) with the access
// check acl (referenced; may be NULL).  0.
BR_MUST_CHECK brerror_t ZVRPCServer__new(IZVRPCServer** out, const ZVRPCMethodSpec_s* table, IZVRPCACL* acl);

// The call served on this thread with a new reference; BRERR_NOENT outside a call.
BR_MUST_CHECK brerror_t ZVRPCServer__getThreadContext(IZVRPCContext** out);
// Makes ctx (referenced; NULL clears) this thread's current call.
void ZVRPCServer__setThreadContext(IZVRPCContext* ctx);
BR_MUST_CHECK brerror_t ZVRPCServer__cleanupGlobalState();

// The API type bits of path; def when no piece matches.
unsigned ZVRPCServer__parsePathInfoForAPIType(const char* path, unsigned def);
// A new envelope without method name holding the pairs of text; 0, or the
// envelope's failure to store a pair (BRERR_NOMEM) with *out untouched.
BR_MUST_CHECK brerror_t ZVRPCServer__parseQueryString(IZVRPCEnvelope** out, const char* text);

// The host of the service schema namespace of replies and faults (the
// property "rpcschemahost", else ZVRPCSERVER_SCHEMA_HOST).
#define ZVRPCSERVER_SCHEMA_HOST "www.kestrune.com"
#endif
