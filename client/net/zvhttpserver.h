// zvhttpserver: the embedded HTTP/1.1 server.
//
// The server does not accept connections itself: it is a client factory of
// a TCP connection server (zvtcpserver), which hands it the bytes of every
// connection that begins with an HTTP method.  It keeps a table of request
// handlers chosen by path prefix; each request runs its handler on the pool
// thread that serves the connection.  The request (zvhttpserverrequest) is a
// readable stream over the body, the response (zvhttpserverresponse) a
// writable one; the connection (zvhttpserverclient) parses, finishes the
// request and decides whether the connection stays open.
//
// Handler results: 0 done; BRERR_HANDLED the handler answered itself;
// BRERR_NOTAUTH answered 403; any other failure answered 500.
//
// House rules beyond the plain protocol, because the monitor's session token
// passes through this server:
// - the whole request, head and body, must arrive within the request
//   deadline (the head deadline, 60 s by default, counted from the head's
//   first byte), or the connection closes (a body read reads
//   BRERR_TIMEDOUT), so a client sending one header line or body byte a
//   minute cannot hold a connection slot;
// - a peer that cannot keep up (its request a second old or more, its
//   thread waiting on it) gives its record or thread to a connection that
//   waits for one, as the TCP connection server's house rules say: its
//   read or send fails with BRERR_BUSY or finds the connection shut down;
//   a connection whose request head is not whole (or not begun) gives its
//   record to a new connection at once, and is served when nobody waits;
// - a Content-Length above the body cap (16 MiB by default) is answered 413
//   and the connection closed; nothing is read or allocated for it.  A
//   chunked body that grows past the cap reads as BRERR_NOSPACE from there on, and
//   the request is answered 413 (when its handler has not answered) and
//   the connection closed;
// - the body's end must be certain, as a proxy in front would see it: a
//   Content-Length that is not a number, overflows, or disagrees with an
//   earlier one, a Content-Length together with Transfer-Encoding, a
//   Transfer-Encoding in an HTTP/1.0 request or given twice, a blank
//   before a header's colon and a folded header line are answered 400; a
//   Transfer-Encoding other than exactly "chunked" is answered 501; the
//   connection is closed after each;
// - a NUL or a bare CR in a head, a chunk-size line that is not 1 to 16
//   hex digits (before any extension), and chunk data not followed by
//   CR LF are answered 400; a version other than HTTP/1.x 505; a request
//   target of 4096 bytes or more 414; a head larger than the 4096-byte
//   header store 431 (never served with headers the handler cannot see);
//   the connection is closed after each, once what the peer still sends
//   was read away for a moment, so the answer is not lost to a reset;
// - a head is judged by its time, never by the number of pieces it
//   arrives in;
// - chunk extensions are skipped and trailer lines read and dropped;
// - a body cut short by the peer reads as BRERR_EOF, never as its end.
//
// Log domain "ZVHTTPSRV"; the access-log lines go to "HTTP".
#ifndef ZVHTTPSERVER_H
#define ZVHTTPSERVER_H

#include <stdint.h>

#include "brerror.h"
#include "brlog.h"
#include "brsocket.h"
#include "zvobj.h"
#include "zvstream.h"
#include "zvtcpserver.h"

// Method bits of a request (zvhttp_method_e).
enum {
  ZVHTTP_METHOD_GET = 0x1,
  ZVHTTP_METHOD_HEAD = 0x2,
  ZVHTTP_METHOD_POST = 0x4,
  ZVHTTP_METHOD_PUT = 0x8,
  ZVHTTP_METHOD_DELETE = 0x10,
  ZVHTTP_METHOD_OPTIONS = 0x20,
  ZVHTTP_METHOD_PROPFIND = 0x40,
  ZVHTTP_METHOD_PROPPATCH = 0x80,
  ZVHTTP_METHOD_COPY = 0x100,
  ZVHTTP_METHOD_MOVE = 0x200,
  ZVHTTP_METHOD_MKCOL = 0x400,
  ZVHTTP_METHOD_LOCK = 0x800,
  ZVHTTP_METHOD_UNLOCK = 0x1000,
  ZVHTTP_METHOD_SUBSCRIBE = 0x2000,
  ZVHTTP_METHOD_UNSUBSCRIBE = 0x4000,
};
typedef unsigned zvhttp_method_e;

// Protocol numbers of a request.
#define ZVHTTP_PROTOCOL_10 0x100
#define ZVHTTP_PROTOCOL_11 0x101

// Connection flag: write no access-log line for its requests.
#define ZVHTTPSERVER_FLAG_NOACCESSLOG 0x1u

// Defaults of the house rules above.
#define ZVHTTPSERVER_HEAD_DEADLINE_MS 60000
#define ZVHTTPSERVER_MAX_BODY_LENGTH (16ll * 1024 * 1024)

// The method name of a method bit, "UNKNOWN" for anything else.
const char* ZVHTTPServer__methodName(zvhttp_method_e method);
// The method bit of the method name that begins text and is followed by a
// blank (case counts); 0 when there is none.  len bounds what is read.
zvhttp_method_e ZVHTTPServer__parseMethod(const char* text, unsigned len);

class IZVTCPServerExt;

// One request, as its handler sees it: a readable stream over the body.
// Texts returned are borrowed and valid until the connection's next request.
class IZVHTTPServerRequest : public IZVStream {
 public:
  virtual zvhttp_method_e getMethod() = 0;
  virtual const char* getMethodAsString() = 0;
  // The target as received (path and query, not decoded).
  virtual const char* getRequestPath() = 0;
  // The value of a header (name in any case), the last one sent; NULL.
  virtual const char* getHTTPHeader(const char* name) = 0;
  // Calls fn once per distinct header name; a non-zero return of fn removes
  // that header from the index.  0.
  BR_MUST_CHECK virtual brerror_t iterateHTTPHeaders(int (*fn)(void* name, void* value, void* ctx), void* ctx) = 0;
  // 1 when the request is chunked or announces a length above 0.
  virtual int hasBody() = 0;
  // The value of the cookie named exactly name (the "Cookie" header split on
  // ';', names trimmed), percent-decoded with '+' as a blank into buf (at
  // most size bytes, always terminated).  Returns the decoded length, or 0
  // when there is no such cookie.
  virtual int getCookie(const char* name, char* buf, int size) = 0;
  // "https" for a connection over a stream, else "http".
  virtual const char* getProtocol() = 0;

 protected:
  ~IZVHTTPServerRequest() {}
};

class IZVHTTPServerRequestExt : public IZVHTTPServerRequest {
 public:
  // Ends the request's body: 0 when it was read to its end.  Otherwise,
  // unless noDrain, a small rest is read and dropped (at most 32768 bytes
  // of a body with a length, five reads of 4096 of a chunked one); what is
  // left is BRERR_IO (the connection must close), a read failure its code.
  BR_MUST_CHECK virtual brerror_t finalize(int noDrain) = 0;

 protected:
  ~IZVHTTPServerRequestExt() {}
};

// One response (interface id ZVTYPE_IID_IZVHTTPSERVERRESPONSE): status and
// headers, then the body as a writable stream.  Without Content-Length and
// without "Transfer-Encoding: chunked" the body ends with the connection.
class IZVHTTPServerResponse : public IZVStream {
 public:
  // BRERR_INVAL once the header went out.  A code below 200 becomes 500; a NULL
  // text is the reason text of the code.  204 and 304 set the length to 0.
  BR_MUST_CHECK virtual brerror_t setResponseCode(int code, const char* text) = 0;
  // BRERR_INVAL once the header went out; a header that does not fit the 4096-byte
  // store is dropped but still interpreted (Content-Length, Connection,
  // Date, Server, Transfer-Encoding).  0.
  BR_MUST_CHECK virtual brerror_t addResponseHeader(const char* name, const char* value) = 0;
  // Monotonic milliseconds at which the response was made.
  virtual int64_t getCreationTick() = 0;

 protected:
  ~IZVHTTPServerResponse() {}
};

class IZVHTTPServerResponseExt : public IZVHTTPServerResponse {
 public:
  // Writes status line and headers (adding Server, Date and Connection as
  // needed); the write's failure, else 0.
  BR_MUST_CHECK virtual brerror_t sendHeader() = 0;
  // Writes "HTTP/1.1 100 Continue" and the blank line; the failure, else 0.
  BR_MUST_CHECK virtual brerror_t send100ContinueHeader() = 0;
  // Sends the header when it has not gone out (with "Content-Length: 0"
  // when no framing was given) and ends a chunked body; BRERR_BADSTATE when a chunk is
  // still owed bytes.
  BR_MUST_CHECK virtual brerror_t finalize() = 0;

 protected:
  ~IZVHTTPServerResponseExt() {}
};

class IZVHTTPServerClient;
class IZVHTTPServerExt;

// A request handler (interface id ZVTYPE_IID_IZVHTTPSERVERHANDLER).
class IZVHTTPServerHandler : public IZVObj {
 public:
  // The header is complete: 0 to go on to handleHTTPRequest, BRERR_HANDLED when the
  // handler answered by itself, BRERR_NOTAUTH for 403, anything else for 500.
  BR_MUST_CHECK virtual brerror_t notifyHTTPHeaderComplete(IZVHTTPServerClient* client, IZVHTTPServerRequest* request) = 0;
  // 0, BRERR_HANDLED, or a failure (500 unless the header went out).
  BR_MUST_CHECK virtual brerror_t handleHTTPRequest(IZVHTTPServerClient* client, IZVHTTPServerRequest* request,
                                      IZVHTTPServerResponse* response) = 0;

 protected:
  ~IZVHTTPServerHandler() {}
};

// One connection (interface id ZVTYPE_IID_IZVHTTPSERVERCLIENT).
class IZVHTTPServerClient : public IZVObj {
 public:
  // The peer's address; BRERR_NOCONN once the socket was released.
  BR_MUST_CHECK virtual brerror_t getRemoteInterface(brsockaddr_s* addr, unsigned* len) = 0;
  BR_MUST_CHECK virtual brerror_t getLocalInterface(brsockaddr_s* addr, unsigned* len) = 0;
  // Sets the bits of mask to value's; returns the new flags.
  virtual unsigned setFlags(unsigned value, unsigned mask) = 0;
  // Read and write time-outs in ms (-1 none); either out may be NULL.  0.
  BR_MUST_CHECK virtual brerror_t getTimeouts(int* readMs, int* writeMs) = 0;
  BR_MUST_CHECK virtual brerror_t setTimeouts(int readMs, int writeMs) = 0;
  virtual brlog_severity_e getAccessLogLevel() = 0;

 protected:
  ~IZVHTTPServerClient() {}
};

class IZVHTTPServerClientExt : public IZVHTTPServerClient {
 public:
  // Takes the socket over for good: *sock gets it (and *tcp the TCP
  // connection server's interface with a reference when tcp is not NULL).
  // BRERR_UNSUPPORTED for a connection over a stream.
  BR_MUST_CHECK virtual brerror_t releaseHTTPSocket(IZVTCPServerExt** tcp, unsigned long* sock) = 0;
  // Frees the pool thread: the request goes on from another thread, which
  // receives the request and response (new references; NULL skips) and
  // ends with returnHTTPThread.  BRERR_UNSUPPORTED for a connection over a stream.
  BR_MUST_CHECK virtual brerror_t releaseHTTPThread(IZVHTTPServerRequestExt** request, IZVHTTPServerResponseExt** response) = 0;
  // Finishes a released request and gives the socket back to the TCP
  // connection server (or closes it when finishing failed or keep-alive is
  // off).  0, or the failure.
  BR_MUST_CHECK virtual brerror_t returnHTTPThread() = 0;
  // 1 when the socket reports anything at once (data, hang-up, error).
  virtual int hasConnectionDied() = 0;
  // The owning server with a new reference; 0.
  BR_MUST_CHECK virtual brerror_t getHTTPServer(IZVHTTPServerExt** out) = 0;

 protected:
  ~IZVHTTPServerClientExt() {}
};

// The server (interface ids ZVTYPE_IID_IZVHTTPSERVER_A and _B).
class IZVHTTPServer : public IZVTCPServerClientFactory {
 public:
  // Replaces the handler of paths no prefix matches (NULL: none, 404).
  BR_MUST_CHECK virtual brerror_t setDefaultHandler(IZVHTTPServerHandler* handler) = 0;
  // Adds (prefix, handler) to the first free of 64 entries; earlier entries
  // win.  0; BRERR_BUSY when the table is full.
  BR_MUST_CHECK virtual brerror_t registerHandler(const char* prefix, IZVHTTPServerHandler* handler) = 0;
  // Removes the entry of exactly this handler and prefix; 0, or BRERR_NOENT.
  BR_MUST_CHECK virtual brerror_t unregisterHandler(const char* prefix, IZVHTTPServerHandler* handler) = 0;
  BR_MUST_CHECK virtual brerror_t setAccessLogLevel(brlog_severity_e level) = 0;

 protected:
  ~IZVHTTPServer() {}
};

class IZVHTTPServerClientExt;

class IZVHTTPServerExt : public IZVHTTPServer {
 public:
  // A connection over sock (no TCP connection server) that has taken the
  // request line "GET / HTTP/1.1", and a response on it; both count 1.
  BR_MUST_CHECK virtual brerror_t prepareClientResponse(unsigned long sock, IZVHTTPServerClientExt** client,
                                          IZVHTTPServerResponseExt** response) = 0;
  // The request deadline (ms, -1 none; head and body) and the largest Content-Length taken
  // (-1 none) for connections made from now on.  0.
  BR_MUST_CHECK virtual brerror_t setRequestLimits(int headDeadlineMs, int64_t maxBodyLength) = 0;

 protected:
  ~IZVHTTPServerExt() {}
};

// A new server (count 1); 0, or BRERR_UNSPECIFIED (nothing made) when no
// thread slot is left for the calls' context.
BR_MUST_CHECK brerror_t ZVHTTPServer__new(IZVHTTPServer** out);

// The connection, request and response of the handler call running on this
// thread, each with a new reference (a NULL out skips it); BRERR_NOENT outside one.
BR_MUST_CHECK brerror_t ZVHTTPServer__getThreadContext(IZVHTTPServerClient** client, IZVHTTPServerRequest** request,
                                         IZVHTTPServerResponse** response);

// The client's address: the connection's peer.  (A forwarded-for header is
// honoured only from a trusted proxy; none is declared, so it is ignored.)
// BRERR_NOENT without a connection.
BR_MUST_CHECK brerror_t ZVHTTPServer__getClientAddr(IZVHTTPServerClient* client, IZVHTTPServerRequest* request,
                                      brsockaddr_s* addr, unsigned* len);

// Writes protocol "://" host "/" into buf (size bytes, terminated): the
// "Host" header, else the connection's local address.  Returns the length.
int ZVHTTPServer__getHostURL(IZVHTTPServerClient* client, IZVHTTPServerRequest* request, char* buf, int size);

// 1 when the peer is on the local network: both addresses IPv4 and the peer
// in the subnet of the interface that holds the local address (any
// interface with anyInterface), among the first 8 interface addresses whose
// kinds do not meet excludeKinds; else 0.
int ZVHTTPServer__isClientLAN(IZVHTTPServerClient* client, int anyInterface, unsigned excludeKinds);

#endif
