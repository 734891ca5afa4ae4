// zvrpcgeneric: the one RPC client.  Bound to one service URL and usually to
// the process-wide connection pool; a call names the method and passes name
// and value arguments, and the caller reads the output arguments of the
// last call from the client's result map with typed accessors.
//
// A call's result: 0 for success; BRERR_FAULT when the service
// answered with a fault or an HTTP status outside 200-299, its code then in
// getLastErrorCode (400 when the reply carried none; callers negate it into
// a brerror_t themselves); BRERR_IO for a success status whose body
// did not arrive whole and well formed and held no fault; BRERR_NOSPACE
// for a reply body that passed its bound (ZVSoap__replyLimit: 16 MiB for a
// listing, 4 MiB for any other call), whatever it held; or the negative
// transport error.  Values read from the result stay valid until the next
// call.  Not locked: a client serves one call at a time; forceClose may come
// from another thread.  Log domain "ZVRPC".
#ifndef ZVRPCGENERIC_H
#define ZVRPCGENERIC_H

#include <stdarg.h>

#include "brlog.h"
#include "zvsoap.h"

class ZVRPCGeneric;

// The sink of an event-driven call (no interface id): called once with the
// final result, then released.
class IZVRPCCompletion : public IZVObj {
 public:
  virtual void notifyRPCComplete(ZVRPCGeneric* client, const char* method, int result) = 0;

 protected:
  ~IZVRPCCompletion() {}
};

// getifc answers no interface: always BRERR_UNSPECIFIED.  Callers hold the concrete class.
class ZVRPCGeneric final : public ZVObjBase<IZVSoapComplete> {
 public:
  // Count 1, then init(url, auth, pool).
  ZVRPCGeneric(IZVURL* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags);
  // The same with url parsed; a text that does not parse leaves the client
  // without transport, and its calls return BRERR_NOCONN.
  ZVRPCGeneric(const char* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags);
  // A new client on other's URL and pool, without authorization.
  explicit ZVRPCGeneric(ZVRPCGeneric* other);
  // An empty client: init must follow.
  ZVRPCGeneric();

  // Creates the result map if missing (insertion-ordered, own arena);
  // replaces URL and transport; references pool when given.  0, BRERR_NOMEM without
  // memory.
  BR_MUST_CHECK brerror_t init(IZVURL* url, const char* auth, IZVHTTPConnPool* pool);
  BR_MUST_CHECK brerror_t init(const char* url, const char* auth, IZVHTTPConnPool* pool);

  BR_MUST_CHECK brerror_t getifc(zvtype_t, void**) override { return BRERR_UNSPECIFIED; }

  // One synchronous call: pairs are name and text arguments ended by a NULL
  // name; an array call without an array sends no arguments.  Results as
  // the banner says; BRERR_BUSY while an event-driven call is pending, BRERR_BADSTATE on an
  // event-driven client.
  int syncOp(const char* method, ...);
  int syncOpV(const char* method, va_list va);
  int syncOpN(const char* method, int n, const ZVSoapArg_s* args);
  int syncOpVN(const char* method, int n, const ZVSoapArg_s* args, va_list va);
  // The same request with the reply body copied into out unparsed: 0 for
  // any HTTP status, a negative transport error, BRERR_BUSY while busy.
  int rawOutOp(IZVStream* out, const char* method, ...);
  int rawOutOpV(IZVStream* out, const char* method, va_list va);
  int rawOutOpN(IZVStream* out, const char* method, int n, const ZVSoapArg_s* args);
  int rawOutOpVN(IZVStream* out, const char* method, int n, const ZVSoapArg_s* args, va_list va);

  // One event-driven call on a client made with an event manager and no
  // pool, on the reactor's thread.  0: done (referenced until then) hears
  // notifyRPCComplete exactly once, on the reactor's thread, with the
  // result syncOp would give (a lost or failed connection: BRERR_NOCONN), the result
  // map then readable; the client stays alive until then.  Otherwise done
  // is never called: BRERR_BUSY while a call is pending, BRERR_INVAL without done, BRERR_NOCONN
  // without transport, BRERR_FAULT for a client that is not event-driven, or the
  // connection or request error.  forceClose ends a pending call (BRERR_NOCONN).
  int asyncOp(IZVRPCCompletion* done, const char* method, ...);
  int asyncOpV(IZVRPCCompletion* done, const char* method, va_list va);
  void notifySoapComplete(ZVSoap* soap, const char* method, int result) override;

  // Accessors of the last call's result; names are looked up exactly.
  // The borrowed text, or NULL when absent or not a text.
  const char* getArgumentByName(const char* name);
  // The text parsed in base 0 (0x10 is 16, 12abc is 12); 0 when absent.
  uint32_t getArgumentUInt32(const char* name);
  uint64_t getArgumentUInt64(const char* name);
  // New references (caller releases), or NULL when absent or of another type.
  IZVMap* getArgumentMap(const char* name);
  IZVIter* getArgumentIterator(const char* name);
  IZVMap* getAllOutputArgs();
  // The last transport result (HTTP status or negative error).
  int getOpError() const { return m_lastResult; }
  // -1 without a fault; the errorCode text in base 0 (empty: 0); 400 when
  // the fault carried none.
  int getLastErrorCode();
  // -1 without a fault; otherwise snprintf's result for the QXError text
  // (texts inserted unescaped; a short buf is cut).
  int produceFaultMessage(char* buf, unsigned size, const char* extra);
  void logLastError(const char* domain, brlog_severity_e severity, const char* what);

  // New references, or NULL.
  IZVURL* getRemoteURL();
  IZVHTTPConnPool* getHTTPConnPool();
  // Handed to the transport; 0 (BRERR_NOCONN without one).
  BR_MUST_CHECK brerror_t setTimeout(int connectMs, int writeMs, int readMs);
  BR_MUST_CHECK brerror_t useTypeList(const ZVSoapType_s* types);
  BR_MUST_CHECK brerror_t useDataFilter(const ZVCommandParserDataFilter_s* filter);
  BR_MUST_CHECK brerror_t setActionFormat(const char* fmt);
  BR_MUST_CHECK brerror_t forceClose();
  void checkThread() {}

 private:
  ~ZVRPCGeneric() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  void setup(brem_s* em, int flags);
  int judge(const char* method, int result, brlog_severity_e severity);
  void logFault(const char* method, brlog_severity_e severity, const char* code);
  const char* faultCodeText();
  void* objectArgument(const char* name, zvtype_t iid, const char* mistyped);

  ZVSoap* m_soap;
  IZVHTTPConnPool* m_pool;
  int m_flags;
  int m_lastResult;
  ZVMap* m_result;
  int m_fault;
  IZVURL* m_url;
  brem_s* m_em;
  IZVRPCCompletion* m_pending;
};

// The usual factory: a client bound to the process-wide pool (without one,
// logged, it opens its own connections), no authorization.  0 with the
// client in *out (count 1); BRERR_NOMEM without memory.
BR_MUST_CHECK brerror_t ZVHTTPConnPool__getRPC(IZVURL* url, ZVRPCGeneric** out);

#endif
