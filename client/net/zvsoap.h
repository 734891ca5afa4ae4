// zvsoap: the RPC transport.  One service call at a time over HTTP: a POST
// whose body is a SOAP 1.1 envelope, or a binary tagged message when the
// service URL's path names the binary endpoint ("/pktm/"), and the reply
// read into the caller's result map as it arrives.
//
// The envelope is written straight into the chunked request body through a
// 4096-byte buffer and the reply parsed in a fixed 4096-byte buffer, so
// calls of any size take bounded memory as long as no single text run or
// tag of the reply exceeds 4096 bytes.
//
// With a connection pool the transport borrows a connection per call and
// gives it back at the end; without one it keeps its own connection open
// from call to call.  Given a reactor and no pool, the transport is
// event-driven instead: asyncOp starts a call on the reactor's thread and
// its completion hears the result there.  Not locked: one call at a time
// per transport (its owner, ZVRPCGeneric, serialises them); forceClose is
// the one operation meant for another thread.  Argument values whose names mark them as
// secrets (valtoken, any name holding "token", "password" or "secret") are
// never logged in the clear.  Log domains "ZVSOAP", "SOAP", "SOAP-S",
// "PKT-S".
#ifndef ZVSOAP_H
#define ZVSOAP_H

#include <stdarg.h>

#include <mutex>

#include "brevent.h"
#include "brhttp.h"
#include "zvcmdparser.h"
#include "zvhttpconnpool.h"
#include "zvmap.h"
#include "zvmemstream.h"
#include "zvpktconv.h"
#include "zvstream.h"
#include "zvurl.h"

class ZVSoap;

// The completion of an event-driven call (no interface id).
class IZVSoapComplete : public IZVObj {
 public:
  virtual void notifySoapComplete(ZVSoap* soap, const char* method, int result) = 0;

 protected:
  ~IZVSoapComplete() {}
};

// Transport flags.
#define ZVSOAP_FLAG_EMPTYACTION 0x1  // the SoapAction header is "" whatever the method
#define ZVSOAP_RECVBUF_SIZE 4096
#define ZVSOAP_METHOD_MAX 128
// A binary call's request path (service path, '/', method) stays below
// this many characters.
#define ZVSOAP_PKT_PATH_MAX 126
// What a parsed reply's body may hold: everything read lands in the
// caller's map, so a service (or anything between) that sends without end
// would take the process's memory.  Listings (a method whose name begins
// with "list") get more room; a page of 500 entries is well under 1 MiB.
#define ZVSOAP_REPLY_MAX (4ull << 20)
#define ZVSOAP_LISTING_REPLY_MAX (16ull << 20)

// The reply bound of a call of method: ZVSOAP_LISTING_REPLY_MAX for a
// listing, ZVSOAP_REPLY_MAX for any other.
uint64_t ZVSoap__replyLimit(const char* method);

// getifc answers only ZVTYPE_IID_IZVOBJ.
class ZVSoap final : public ZVObjBase<IZVObj> {
 public:
  // References url and pool (either may be NULL), copies auth (the text of
  // a Basic Authorization header, or NULL).  Time-outs: connect 30000 ms,
  // write -1 (forever), read 30000 ms.  With em and without pool the
  // transport is event-driven: it makes asyncOp calls on em's reactor, and
  // its synchronous calls fail with BRERR_BADSTATE.
  ZVSoap(IZVURL* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags);
  // The same with url parsed; a text that does not parse leaves the
  // transport without URL, and its calls fail with BRERR_NOCONN.
  ZVSoap(const char* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags);

  // Re-targets the transport: URL and pool referenced (previous ones
  // released, an own connection closed), the HTTP flags for connections it
  // opens, connect and read time-out timeoutMs, write time-out forever, no
  // type list or filter.  0; BRERR_BUSY (nothing changed) while an event-driven
  // call is pending.
  BR_MUST_CHECK brerror_t initialize(IZVURL* url, unsigned httpFlags, int timeoutMs, IZVHTTPConnPool* pool);
  // Time-outs of connections the transport opens itself (pooled ones carry
  // the pool's); -1 waits forever.  0.
  BR_MUST_CHECK brerror_t setTimeout(int connectMs, int writeMs, int readMs);
  // Borrowed and handed to the reply reader for every later call; 0.
  BR_MUST_CHECK brerror_t useTypeList(const ZVSoapType_s* types);
  BR_MUST_CHECK brerror_t useDataFilter(const ZVCommandParserDataFilter_s* filter);
  // A printf format with one %s (the method) for the SoapAction header, or
  // NULL for the method name alone; copied.  0, BRERR_NOMEM without memory.
  BR_MUST_CHECK brerror_t setActionFormat(const char* fmt);

  // One synchronous call.  map is filled (not emptied first).  With args not
  // NULL its n records are the arguments and va is ignored; otherwise va
  // holds name and text pairs ended by a NULL name.  Returns the HTTP status
  // of the reply (any value; 200-299 is success to the caller) even when the
  // body could not be read whole (see replyIncomplete), or: the connect
  // error; BRERR_BUSY while an event-driven call is pending; BRERR_NOSPACE for a binary call
  // whose path and method reach 126 characters (nothing sent); the request
  // or header read error.  A kept-alive connection (one that had served an
  // earlier call) that the server closed before any byte of the reply came
  // (reset, end of stream) is replaced and the request sent once more: the
  // server closed it idle and never read the call.  Never on a fresh
  // connection, after a reply byte, or after forceClose: the server may have
  // run the call.  Bytes waiting on an idle connection before a call (an
  // unasked reply) mean a new connection, never the call's reply.
  int syncOpVN(const char* method, ZVMap* map, int n, const ZVSoapArg_s* args, va_list va);
  int syncOpN(const char* method, ZVMap* map, int n, const ZVSoapArg_s* args);
  int syncOpV(const char* method, ZVMap* map, va_list va);
  int syncOp(const char* method, ZVMap* map, ...);
  // The same request (binary when the path holds "/pktm" followed by '/' or
  // its end) with the reply body copied unparsed into out; an out that is a
  // server response (ZVTYPE_IID_IZVHTTPSERVERRESPONSE) also gets the status,
  // reason and Content-Length.  The HTTP status or a negative error.
  int rawOutOpVN(IZVStream* out, const char* method, int n, const ZVSoapArg_s* args, va_list va);

  // One event-driven call, on the reactor's thread (SOAP envelope whatever
  // the path).  0: the request is under way, and done (referenced until
  // then) hears notifySoapComplete exactly once on the reactor's thread,
  // with the HTTP status (map filled as syncOpVN fills it; see
  // replyIncomplete) or a negative error: BRERR_NOCONN for a connection that fails
  // or is lost, the body's read error for a reply cut short.  The pending
  // call holds a reference on the transport, so its owner may let go of it
  // meanwhile; forceClose ends the call early.  Otherwise done is never
  // called: BRERR_FAULT for a transport that is not event-driven, BRERR_BUSY while a call
  // is pending, BRERR_INVAL without method, map or done, or the connection, request
  // or send error.
  int asyncOpV(const char* method, ZVMap* map, IZVSoapComplete* done, va_list va);
  int asyncOp(const char* method, ZVMap* map, IZVSoapComplete* done, ...);

  // Shuts both directions of the current connection's socket down so that
  // a call blocked in another thread returns; 0.  Any thread.  For an
  // event-driven transport the shutdown runs in the reactor's next pass,
  // and a pending call then completes with BRERR_NOCONN.
  BR_MUST_CHECK brerror_t forceClose();
  // Opens or borrows a connection unless one is held; 0 or the error.
  BR_MUST_CHECK brerror_t checkConnect();

  // 1 when the last call's reply body did not arrive whole and well formed
  // (read error or time-out, cut short, not XML, a text run beyond the
  // buffer, a binary body that does not decode); 0 otherwise.
  int replyIncomplete() const { return m_replyIncomplete; }
  // 1 when the last call's reply body passed its bound (ZVSoap__replyLimit;
  // the reading stopped there and the connection was closed; the reply is
  // also incomplete); 0 otherwise.  An event-driven call completes with
  // BRERR_NOSPACE then.
  int replyTooLarge() const { return m_replyTooLarge; }
  // The reply reader, for the owner to clean before a call.
  ZVCommandParserCore* parser() { return &m_parser; }
  IZVURL* url() const { return m_url; }

 private:
  ~ZVSoap() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  void init(IZVURL* url, brem_s* em, const char* auth, IZVHTTPConnPool* pool, int flags);

  bool eventDriven() const { return m_em != NULL && m_pool == NULL; }
  void dropOwnConnection();
  void shutdownSocket();
  void publishSocket();
  void unpublishSocket();
  BR_MUST_CHECK brerror_t addSoapHeaders(BRHTTPRequest_s* req, const char* method);
  int startRequestAsync(const char* method, va_list va);
  BR_MUST_CHECK brerror_t sendPendingBody();
  void completeCall(int result);
  void asyncError(BRHTTPConnection_s* conn, BRHTTPRequest_s* req, brhttp_async_event_e event, int error);
  static int requestEvent(BRHTTPConnection_s* c, BRHTTPRequest_s* r, brhttp_async_event_e event, void* arg);
  static int connectionEvent(BRHTTPConnection_s* c, BRHTTPRequest_s* r, brhttp_async_event_e event, void* arg);
  static brint_t forceCloseEvent(brevent_s* ev, brevent_type_t type, bruint_t fired, bruint_t, void* now);
  static void releaseAfterEvent(void* data);
  BR_MUST_CHECK brerror_t prepareCall(const char* method);
  int newPost(const char* path, BRHTTPRequest_s** out);
  BR_MUST_CHECK brerror_t addAuthHeader(BRHTTPRequest_s* req);
  int startRequestVN(const char* method, int n, const ZVSoapArg_s* args, va_list va);
  int startRequestVNPKT(const char* method, int n, const ZVSoapArg_s* args, va_list va);
  int sendCall(bool binary, const char* method, ZVMap* map, int n, const ZVSoapArg_s* args, va_list va, char* reason,
               int reasonSize);
  int startRequest(bool binary, const char* method, int n, const ZVSoapArg_s* args, va_list va);
  int asyncRead(BRHTTPRequest_s* req, int status);
  int readXMLBody(BRHTTPRequest_s* req);
  int dropRest(BRHTTPRequest_s* req);
  int pktRead(BRHTTPRequest_s* req, int status);
  void asyncComplete(BRHTTPRequest_s* req);
  void cleanupInflight();
  void dumpResponse(BRHTTPRequest_s* req, brlog_severity_e severity);

  ZVCommandParserCore m_parser;
  IZVHTTPConnPool* m_pool;
  BRHTTPConnection_s* m_conn;
  IZVURL* m_url;
  unsigned m_httpFlags;
  int m_ctimeout;
  int m_wtimeout;
  int m_rtimeout;
  char* m_actionFormat;
  char* m_auth;
  int m_flags;
  brem_s* m_em;
  int m_inCleanup;
  IZVSoapComplete* m_complete;
  BRHTTPRequest_s* m_req;
  char m_method[ZVSOAP_METHOD_MAX];
  char m_recv[ZVSOAP_RECVBUF_SIZE];
  unsigned m_held;
  ZVMap* m_map;
  const ZVSoapType_s* m_types;
  const ZVCommandParserDataFilter_s* m_filter;
  int m_replyIncomplete;
  int m_replyTooLarge;
  int m_forceClosed;  // set by forceClose: the call's failure is not retried
  ZVMemStream* m_body;  // an event-driven call's envelope until its connection is up
  int m_dropping;       // the rest of an overflowing reply is being dropped
  std::mutex m_sockLock;  // guards m_sockDup between the call and forceClose
  int m_sockDup;          // a duplicate of a synchronous call's socket, or -1
};

// The port the transport connects to: the URL's, else 443 for "https" and
// 80 for any other scheme.
unsigned ZVSoap__portOf(IZVURL* url);

#endif
