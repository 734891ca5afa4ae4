// brhttp: the HTTP/1.1 client engine, and the small helpers for HTTP texts
// that belong to no connection (URL splitting, Range values, HTTP dates).
//
// A connection (BRHTTPConnection_s) is one TCP or local-socket connection to
// one server, with connect, read and write time-outs in milliseconds
// (0xFFFFFFFF waits forever; an expired wait gives BRERR_TIMEDOUT and leaves the
// connection usable).  A transport such as TLS plugs in underneath through
// the table of transport factories.  A request (BRHTTPRequest_s) is one
// exchange on a connection: header lines, a body of declared length or in
// chunks, then the response header and body.  Ending a request decides
// whether the connection stays open for the next one (keep-alive).
//
// A synchronous connection and its requests belong to one thread at a time;
// only the reference counts are atomic.  Every byte goes out through the
// socket layer, so a peer that goes away never raises SIGPIPE.  The values
// of headers that carry secrets (Authorization, Cookie, Set-Cookie,
// X-QXVALTOKEN) never reach the log.  Log domain "BRHTTP".
#ifndef BRHTTP_H
#define BRHTTP_H

#include <stdint.h>

#include "brerror.h"
#include "brhttpparser.h"
#include "brsocket.h"

struct brem_s;
struct brevent_s;
struct brtp_s;
struct BRHTTPConnection_s;
struct BRHTTPRequest_s;

// ---- Events of event-driven connections ---------------------------------------

// -1 and 1..8 are connection events, 9..14 request events, 0 no event.
enum brhttp_async_event_e : int32_t {
  BRHTTP_ASYNC_EVENT_NONE = 0,
  BRHTTP_ASYNC_EVENT_ERROR = -1,
  BRHTTP_ASYNC_EVENT_CONNECTION_START = 1,
  BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE = 2,
  BRHTTP_ASYNC_EVENT_CONNECTION_FAIL = 3,
  BRHTTP_ASYNC_EVENT_CONNECTION_TIMEOUT = 4,
  BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE = 5,
  BRHTTP_ASYNC_EVENT_CONNECTION_LOST = 6,
  BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE_RETRY = 7,
  BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED = 8,
  BRHTTP_ASYNC_EVENT_REQUEST_HEADER = 9,
  BRHTTP_ASYNC_EVENT_REQUEST_READ = 10,
  BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE = 11,
  BRHTTP_ASYNC_EVENT_RESPONSE_READ = 12,
  BRHTTP_ASYNC_EVENT_RESPONSE_DONE = 13,
  BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE = 14,
};

// arg is the connection's or the request's callback argument; r is NULL for
// connection events.  The result is passed back by the firing call.
typedef int (*brhttp_async_cb_t)(BRHTTPConnection_s* c, BRHTTPRequest_s* r,
                                 brhttp_async_event_e event, void* arg);
// Runs on a worker thread with the request's callback argument.
typedef void (*brhttp_resp_handler_t)(void* arg);

// ---- Transports ---------------------------------------------------------------

struct BRHTTPLowConn_s;

// A transport factory; the TLS transport is one.  context is the factory's
// own word.
struct BRHTTPLowConnFactory_s {
  // Non-zero when the factory wants to serve the connection (it may look at
  // the connection's scheme and flags).
  int (*supports)(BRHTTPLowConnFactory_s* factory, BRHTTPConnection_s* conn);
  // Makes the connection's transport into *out; 0 or an error.
  brerror_t (*create)(BRHTTPLowConnFactory_s* factory, BRHTTPConnection_s* conn,
                      BRHTTPLowConn_s** out);
  void* context;
};

// A transport begins with these operations; its own data follows.  It does
// its own waiting, within the connection's time-outs as they stand at each
// call (the client lowers the read time-out to what is left of a deadline).
struct BRHTTPLowConn_s {
  // Frees the transport; does not close the socket.
  int (*destroy)(BRHTTPLowConn_s* t);
  // Creates and connects the socket itself (stored in the connection's sock)
  // from the connection's host text; fills the connection's addr when empty.
  brerror_t (*connect)(BRHTTPLowConn_s* t, const char* hostport);
  // Closes the socket and sets sock to -1; the result is the close result.
  int (*close)(BRHTTPLowConn_s* t, brhttp_async_event_e event);
  // Byte count, 0 at end of stream, or a negative error.
  int (*recv)(BRHTTPLowConn_s* t, void* buf, int len);
  int (*send)(BRHTTPLowConn_s* t, const void* buf, int len);
  int (*writev)(BRHTTPLowConn_s* t, const brvector_s* vec, int n);
};

#define BRHTTP_MAX_FACTORIES 32
// Registered factories fill the table from slot 0 without gaps.  Not locked:
// factories are registered at start-up, before any connection is made.
extern BRHTTPLowConnFactory_s* g_BRHTTPFactories[BRHTTP_MAX_FACTORIES];

// Puts f into the first free slot; BRERR_NOSPACE when all are used.
BR_MUST_CHECK brerror_t BRHTTP__addLowConnFactory(BRHTTPLowConnFactory_s* f);
// Removes f, moving later entries up one slot; BRERR_NOENT when f is not registered.
BR_MUST_CHECK brerror_t BRHTTP__removeLowConnFactory(BRHTTPLowConnFactory_s* f);

// ---- Connections --------------------------------------------------------------

// Connection flags.
#define BRHTTP_CONN_SSL 0x4u                 // the connection wants TLS
#define BRHTTP_CONN_RECVTIMEDOUT 0x1000000u  // the last receive timed out
// Creation flag: TLS whatever the scheme.
#define BRHTTP_FLAG_SSL 0x100000u
// A time-out that waits forever.
#define BRHTTP_TIMEOUT_INFINITE 0xFFFFFFFFu
#define BRHTTP_MAX_INFLIGHT 32

// Told of a new connection before it connects (c), and again with NULL when
// that connect failed and the record is about to be freed.
typedef void (*brhttp_seen_cb_t)(void* arg, BRHTTPConnection_s* c);

struct BRHTTPConnection_s {
  // -1 when closed; a transport stores its socket here too.  Changed only
  // through BRHTTPConnection__setSocket and __closeSocket, which a cut from
  // another thread may read beside.
  brsocket_t sock;
  uint32_t port;
  brsockaddr_s addr;  // resolved at creation; reconnects reuse it
  char scheme[32];
  // The host as given, then ":" and the port unless the scheme is "http"
  // with port 80: the Host header, the name in log lines, and the text a
  // transport connects to.
  char host[256];
  uint32_t flags;
  uint32_t ctimeout;
  uint32_t rtimeout;
  uint32_t wtimeout;
  // The least pace of a response body (BRHTTPConnection__setLeastRate); 0:
  // the defaults.
  uint32_t least_rate;
  uint32_t rate_window;
  BRHTTPLowConn_s* lowconn;
  brem_s* em;  // NULL for a synchronous connection
  brevent_s* evt;
  brhttp_async_cb_t evt_cb;
  void* evt_cbarg;
  brhttp_async_event_e evt_state;
  BRHTTPRequest_s* evt_rhreq;
  int onthr;
  brevent_s* resphdlrdone_evt;
  int indestroy;
  int nreq_inflight;
  BRHTTPRequest_s* req_inflight[BRHTTP_MAX_INFLIGHT];
  int nrecvpoll;
  int nsendpoll;
  int nwritevpoll;
  int refcount;  // the creator's, plus one per request on the connection
  int ineventcb;
  // Exchanges completed on the current socket with the socket kept open; 0
  // after every connect.  A request sent on a socket with exchanges behind it
  // went out on a kept-alive connection the server may have closed meanwhile.
  uint32_t exchanges;
  // Set by BRHTTPConnection__cut from any thread; read atomically.
  int cut;
  // Cuts shutting the socket down at this moment; a close waits for them.
  int cutting;
  // BRHTTPConnection__newWatched's watcher, during the first connect only.
  brhttp_seen_cb_t seen;
  void* seenArg;
  // BRHTTPConnection__watchSilence's watcher and its wait; 0: none.
  uint32_t silenceMs;
  brhttp_seen_cb_t silence;
  void* silenceArg;
};
typedef BRHTTPConnection_s BRHTTPConnection_t;

// Creates a synchronous connection and connects it.  Returns 0 with one
// reference for the caller in *out; BRERR_NOMEM without memory; the resolver's error
// (BRERR_NOENT for a local socket that does not exist); BRERR_TIMEDOUT when the connect time-out
// ran out; BRERR_NOCONN when the connect was refused or failed, also when the
// socket cannot be put in the blocking mode the time-outs need (the socket
// layer's error for a TLS transport's socket); BRERR_UNSUPPORTED when the
// connection wants TLS (scheme "https" or BRHTTP_FLAG_SSL) and no registered
// transport serves it (nothing is connected then).  Nothing stays allocated
// on failure and *out is untouched.
BR_MUST_CHECK brerror_t BRHTTPConnection__new(BRHTTPConnection_s** out, const char* scheme, const char* host,
                                int port, unsigned flags, unsigned ctimeoutMs, unsigned rtimeoutMs,
                                unsigned wtimeoutMs);
// BRHTTPConnection__new, with seen(arg, c) called once the record exists and
// before it connects, so that another thread may end a connect that hangs
// (BRHTTPConnection__cut) until seen(arg, NULL), which a failed connect calls
// before the record goes.  seen runs on the caller's thread.
BR_MUST_CHECK brerror_t BRHTTPConnection__newWatched(BRHTTPConnection_s** out, const char* scheme, const char* host,
                                       int port, unsigned flags, unsigned ctimeoutMs, unsigned rtimeoutMs,
                                       unsigned wtimeoutMs, brhttp_seen_cb_t seen, void* arg);
// The constructor behind the synchronous (em NULL) and event-driven forms.
BR_MUST_CHECK brerror_t BRHTTPConnection__newInternal(BRHTTPConnection_s** out, const char* scheme,
                                        const char* host, int port, unsigned flags,
                                        unsigned ctimeoutMs, unsigned rtimeoutMs,
                                        unsigned wtimeoutMs, brem_s* em, brhttp_async_cb_t cb,
                                        void* cbarg);
// Fills a zeroed record and connects; lowconn, when given, is used instead of
// asking the factories.  Results as BRHTTPConnection__new; on failure the
// caller releases the record.
BR_MUST_CHECK brerror_t BRHTTPConnection__initex(BRHTTPConnection_s* c, const char* scheme, const char* host,
                                   int port, unsigned flags, unsigned ctimeoutMs,
                                   unsigned rtimeoutMs, unsigned wtimeoutMs, brem_s* em,
                                   brhttp_async_cb_t cb, void* cbarg, BRHTTPLowConn_s* lowconn);
BR_MUST_CHECK brerror_t BRHTTPConnection__init(BRHTTPConnection_s* c, const char* scheme, const char* host,
                                 int port, unsigned flags, unsigned ctimeoutMs,
                                 unsigned rtimeoutMs, unsigned wtimeoutMs, brem_s* em,
                                 brhttp_async_cb_t cb, void* cbarg);
// Closes the connection if open and connects again to the address resolved
// at creation (no new look-up).  0, BRERR_NOCONN, BRERR_TIMEDOUT, or the transport's result.
BR_MUST_CHECK brerror_t BRHTTPConnection__connect(BRHTTPConnection_s* c);
// Closes the socket (or the transport's connection); the record stays valid
// and the next request reconnects.  Returns 0 (also when already closed),
// the socket's close result, or the transport's close result.
BR_MUST_CHECK brerror_t BRHTTPConnection__close(BRHTTPConnection_s* c);
// The close behind close, connect and destroy; event 0 fires nothing.
BR_MUST_CHECK brerror_t BRHTTPConnection__closeInternal(BRHTTPConnection_s* c, brhttp_async_event_e event);
// Ends the caller's use: destroys the transport (whose socket the caller
// closed first) or closes the socket, and drops the caller's reference.  The
// record lives on while a request on it exists.  0 or the transport's
// destroy result.  A nested destroy is a broken invariant.
BR_MUST_CHECK brerror_t BRHTTPConnection__destroy(BRHTTPConnection_s* c);
// Non-zero while the socket is open and the connection not cut.
int BRHTTPConnection__isConnected(BRHTTPConnection_s* c);
// From any thread, while another sends or receives on c: ends what waits on
// its socket at once, and for good.  The connection never connects again
// (a kept-alive one would otherwise reconnect for its next request, and
// the request wait its whole time-out on a fresh socket): a connect or a
// request on it fails with BRERR_INTR, and it reads as not connected, so a
// pool drops it.
void BRHTTPConnection__cut(BRHTTPConnection_s* c);
// Makes s the connection's socket (a transport's connect).
void BRHTTPConnection__setSocket(BRHTTPConnection_s* c, brsocket_t s);
// Closes the socket, if any, and forgets it: the result of the close, or 0.
// A cut shutting it down meanwhile ends first, so a cut never shuts down
// the descriptor's number once it names another file.
BR_MUST_CHECK brerror_t BRHTTPConnection__closeSocket(BRHTTPConnection_s* c);
// Stores the time-outs through the pointers that are not NULL; 0.
BR_MUST_CHECK brerror_t BRHTTPConnection__getTimeouts(BRHTTPConnection_s* c, unsigned* ctimeoutMs,
                                        unsigned* rtimeoutMs, unsigned* wtimeoutMs);
// Replaces the time-outs for later calls (the socket's blocking mode, chosen
// at connect, stays); a zero write time-out is logged as suspicious.  0.
BR_MUST_CHECK brerror_t BRHTTPConnection__setTimeouts(BRHTTPConnection_s* c, unsigned ctimeoutMs,
                                        unsigned rtimeoutMs, unsigned wtimeoutMs);
// The least pace a response body must keep on a synchronous connection
// with a finite read time-out: bytesPerSecond averaged over every windowMs
// spent waiting for it (curl's --speed-limit and --speed-time), so a body
// that drips for ever ends within a window of falling below the rate, and
// one that comes in bursts passes whatever their sizes.  0 for either keeps
// its default: BRHTTP_LEAST_RATE bytes a second over four read time-outs.
// A silent peer still ends at the read time-out.
#define BRHTTP_LEAST_RATE 4096
void BRHTTPConnection__setLeastRate(BRHTTPConnection_s* c, unsigned bytesPerSecond, unsigned windowMs);
// The calling thread's call deadline (brthread__getticks() milliseconds; -1
// none, the default): a caller whose one operation makes several exchanges
// bounds them together.  On this thread every wait for a response head ends
// by it as by the read time-out (BRERR_TIMEDOUT, BRHTTP_CONN_RECVTIMEDOUT);
// bodies keep their own bounds, as a transfer may outlive the operation
// that began it.  Returns the deadline it replaces.
int64_t BRHTTP__setCallDeadline(int64_t atTicks);
// The calling thread's call deadline, or -1.
int64_t BRHTTP__callDeadline(void);
// What is left of it in milliseconds (0 once passed), or -1 without one.
int64_t BRHTTP__callTimeLeft(void);
// Has silent(arg, c) called, on the receiving thread, each time one receive
// has waited ms without data and still waits (once per wait, which goes on
// to the read time-out): who lends connections learns of a peer gone
// silent before the wait fails.  A wait no longer than ms calls nothing;
// silent NULL or ms 0 ends the watch.
void BRHTTPConnection__watchSilence(BRHTTPConnection_s* c, unsigned ms, brhttp_seen_cb_t silent, void* arg);
// Atomic counting; the last dnref frees the record.  A count below 0 is a
// broken invariant.  Both return the new count.
int BRHTTPConnection__upref(BRHTTPConnection_s* c);
int BRHTTPConnection__dnref(BRHTTPConnection_s* c);
// Byte I/O within the connection's time-outs (the transport's own when it
// has one).  Byte count (recv: 0 when the peer closed), BRERR_TIMEDOUT when the time-out
// ran out (a receive time-out also sets BRHTTP_CONN_RECVTIMEDOUT until the
// next receive), BRERR_CONNRESET when the peer hung up, or another socket error.  A
// length below 1 gives 0.  writev takes at most 4096 bytes per call on a
// plain socket: a short count is normal.
int BRHTTPConnection__send(BRHTTPConnection_s* c, const void* buf, int len);
int BRHTTPConnection__writev(BRHTTPConnection_s* c, const brvector_s* vec, int n);
int BRHTTPConnection__recv(BRHTTPConnection_s* c, void* buf, int len);
// Fires an event to the connection's (r NULL) or the request's callback and
// returns the callback's result; a synchronous connection only logs it.
int BRHTTPConnection__notifyEventState(BRHTTPConnection_s* c, BRHTTPRequest_s* r,
                                       brhttp_async_event_e event);

// The event's text ("CON-START", "RESP-HANDLER-DONE", ...; "UNKNOWN" for a
// value that is no event).
const char* BRHTTPAsync__eventName(brhttp_async_event_e event);

// ---- Event-driven connections ---------------------------------------------------
//
// An event-driven connection is bound to a reactor instead of blocking: it
// connects without waiting and reports through callbacks on the reactor's
// thread (connection events to the connection's callback with a NULL
// request, request events to the request's callback).  Its time-outs are 0:
// every receive and send is tried once and gives BRERR_TIMEDOUT when it cannot proceed.
// Up to 32 requests may be in flight, their responses matched in order.
// What callbacks do: on CON-COMPLETE send queued requests; on RESP-AVAIL look
// at BRHTTPRequest__getResponseStatus; on RESP-READ read the body until BRERR_TIMEDOUT
// (or 0), or hand it to a worker with BRHTTPRequest__schedRespHandler; on
// RESP-DONE destroy the request; on CON-FAIL, CON-LOST and ERROR destroy the
// requests in flight.  Everything but a worker handler runs on the reactor
// thread, which alone touches the records.

// Creates an event-driven connection and starts connecting; em and cb are
// required.  CON-START reaches cb before this returns, CON-COMPLETE or
// CON-FAIL later on the reactor thread (also when the reactor cannot watch
// the connected socket for replies, which is logged).  A socket that cannot
// be made non-blocking never enters the reactor: cb gets ERROR after
// CON-START and the result is BRERR_NOCONN.  Results as BRHTTPConnection__new.
BR_MUST_CHECK brerror_t BRHTTPConnection__newAsync(BRHTTPConnection_s** out, const char* scheme, const char* host, int port,
                                     unsigned flags, brem_s* em, brhttp_async_cb_t cb, void* cbarg);
// A request on an event-driven connection with its own callback (required);
// it joins the in-flight list, which holds its first reference.  Results as
// BRHTTPConnection__newRequest; BRERR_BUSY when 32 are in flight.
BR_MUST_CHECK brerror_t BRHTTPConnection__newRequestAsync(BRHTTPConnection_s* c, BRHTTPRequest_s** out, brhttp_async_cb_t cb,
                                            void* cbarg, const char* method, const char* path,
                                            const char* protocol);
// From the RESP-READ callback: hands the rest of r's response to handler on a
// worker of tp, which reads it with the blocking calls (30 s time-outs); the
// reactor stops watching the socket meanwhile and takes the connection back
// afterwards (RESP-HANDLER-DONE).  0, or the queueing error (BRERR_NOSPACE when tp's
// queue is full) with the connection watched again.
BR_MUST_CHECK brerror_t BRHTTPRequest__schedRespHandler(BRHTTPRequest_s* r, brtp_s* tp, brhttp_resp_handler_t handler);

// ---- Requests -----------------------------------------------------------------

enum brhttp_state_e : int32_t {
  BRHTTP_STATE_ERROR = -1,
  BRHTTP_STATE_INVALID = 0,
  BRHTTP_STATE_REQUEST_HEADER = 2,
  BRHTTP_STATE_REQUEST_BODY = 4,
  BRHTTP_STATE_RESPONSE_HEADER = 5,
  BRHTTP_STATE_RESPONSE_BODY = 7,
  BRHTTP_STATE_RESPONSE_TRAILER = 8,
  BRHTTP_STATE_DONE = 9,
};

// Request flags (0x1..0x2000) and response flags (0x10000..0x100000).
#define BRHTTP_REQ_HTTP 0x1u         // the request protocol begins with "HTTP"
#define BRHTTP_REQ_HTTP11 0x2u       // and is not exactly "HTTP/1.0"
#define BRHTTP_REQ_HOST 0x100u       // a Host line was added
#define BRHTTP_REQ_CLEN 0x200u       // a Content-Length line was added
#define BRHTTP_REQ_CHUNKED 0x400u    // Transfer-Encoding: chunked was added
#define BRHTTP_REQ_NOBODY 0x800u     // HEAD or CONNECT: the response has no body
#define BRHTTP_REQ_UAGENT 0x2000u    // a User-Agent line was added
#define BRHTTP_RESP_HTTP 0x10000u    // the response protocol begins with "HTTP"
#define BRHTTP_RESP_HTTP11 0x20000u  // and is not "HTTP/1.0"
#define BRHTTP_RESP_CLEN 0x40000u    // declared length, not chunked
#define BRHTTP_RESP_CHUNKED 0x80000u
#define BRHTTP_RESP_CLOSE 0x100000u  // the connection closes after this response

#define BRHTTP_IOBUF_SIZE 4096
#define BRHTTP_HDRSTORE_SIZE 4096
// The fixed product text that begins every User-Agent.
#define BRHTTP_USER_AGENT "QXHTTP/4.5.5.27"

struct BRHTTPRequest_s {
  BRHTTPConnection_s* connection;  // referenced while the request exists
  uint32_t flags;
  brhttp_state_e state;
  char* bodystart;  // where the response body begins in iobuf
  char* pending;    // first received byte not yet delivered
  uint32_t npending;
  int64_t req_clen;   // request body bytes still to send
  int64_t resp_clen;  // response bytes still to deliver, or left in the chunk; -1 unknown
  uint32_t inchunks;  // 1 once a chunk-size line has been read
  int32_t chunk_owed;  // body bytes owed to an outgoing chunk whose size line went
  uint32_t hdrdone;    // 1 once the empty line ending the request header is in
  BRHTTPParser_s parser;
  uint32_t status;
  char proto[32];
  char reason[128];
  brhttp_async_cb_t cb;
  void* cbarg;
  int ineventcb;
  brhttp_resp_handler_t evt_resphdlr;
  uint32_t hdrlen;
  char* iobuf;     // 4096 bytes: request header, later response header and bytes
  char* hdrstore;  // 4096 bytes: response header lines as name NUL value NUL pairs
  char* hdrstore_end;
  int indestroy;
  int refcount;
  uint32_t reused;   // 1 when the header went out on a socket with exchanges behind it
  uint32_t replied;  // 1 once any byte of the response arrived
  // Time spent waiting for body bytes, and the bytes got, in the body's
  // current window (see BRHTTPRequest__receiveResponseBody).
  int64_t body_waited;
  int64_t body_progress;
  // The tick by which the read under way must end, or -1: one bound for a
  // whole head, a chunk-size line or a trailer, which a peer sending a byte
  // just inside each read time-out cannot stretch.
  int64_t deadline;
  // The first Content-Length of the response head, or -1: kept apart from
  // the header store, which may have no room left for it.
  int64_t head_clen;
  // Body bytes the caller may receive (0: no bound), and those delivered.
  uint64_t body_limit;
  uint64_t body_count;
};
typedef BRHTTPRequest_s BRHTTPRequest_t;

// Creates a request on a synchronous connection; nothing is sent.  method
// NULL means "GET", protocol NULL "HTTP/1.1".  Bytes of path below 0x21 and
// from 0x7F up go onto the request line percent-encoded (a decoded path may
// hold blanks, CR or LF).  Returns 0 with *out (one reference for the
// caller), BRERR_NOMEM without memory, BRERR_NOSPACE when the request line does not fit the
// 4096-byte header buffer, BRERR_BUSY when an event-driven connection has 32
// requests in flight.
BR_MUST_CHECK brerror_t BRHTTPConnection__newRequest(BRHTTPConnection_s* c, BRHTTPRequest_s** out,
                                       const char* method, const char* path,
                                       const char* protocol);
// Appends "name: value" (value NULL is ""); a line that does not fit is
// dropped (logged).  Host, User-Agent, Content-Length and Transfer-Encoding
// chunked are noted.  Returns 0, or BRERR_INVAL for a Content-Length value that is not
// a decimal number of at most 63 bits (the line is then not added).  A NULL
// or empty name ends the header instead: BRHTTPRequest__sendRequest.
BR_MUST_CHECK brerror_t BRHTTPRequest__addRequestHeader(BRHTTPRequest_s* r, const char* name, const char* value);
// Finishes the request part: sends the header of a request without body, or
// the last chunk of a chunked body.  0 when the request is complete (state
// RESPONSE_HEADER), the send error, or BRERR_BADSTATE otherwise (also for a request
// whose body is still to come: its header has then been sent; and while a
// chunk is still owed bytes, which must come first).
BR_MUST_CHECK brerror_t BRHTTPRequest__sendRequest(BRHTTPRequest_s* r);
// Sends body bytes, the header first when it has not gone.  Returns the count of data
// bytes taken (maybe fewer than len: pass the rest again), 0 when a declared length is
// already complete, BRERR_BADSTATE in a wrong state, or the send error (BRERR_TIMEDOUT
// time-out, BRERR_CONNRESET reset, BRERR_CONNABORTED aborted leave the state; others set
// ERROR).  Chunk framing stays exact whatever the socket takes: a size line or CR LF cut
// by a short write is completed at once, and when that fails the request is in ERROR (the
// framing on the wire is lost).  Bytes taken before a failure in the same call are
// reported; the error comes back on the next call.
int BRHTTPRequest__writeRequestBody(BRHTTPRequest_s* r, const void* data, unsigned len);
// Sends the header if it has not gone and reads one interim response header.  Returns its
// status code (100 expected); BRERR_BADSTATE in a wrong state; BRERR_TIMEDOUT time-out;
// BRERR_EOF end of stream; BRERR_INVAL a status line that does not parse; BRERR_NOSPACE
// no status line within 4096 bytes.  Bytes after the interim header stay for the final
// one.
int BRHTTPRequest__receive100ResponseHeader(BRHTTPRequest_s* r);
brhttp_state_e BRHTTPRequest__getState(BRHTTPRequest_s* r);
// Atomic counting; the last dnref frees the record (its buffers are freed by
// destroy).  Both return the new count.
int BRHTTPRequest__upref(BRHTTPRequest_s* r);
int BRHTTPRequest__dnref(BRHTTPRequest_s* r);

// Writes "QXHTTP/4.5.5.27" and the process-wide suffix into buf (may be NULL;
// cut to size - 1 and terminated) and returns the whole text's length.
int BRHTTP__getUserAgent(char* buf, unsigned size);
// Replaces the process-wide suffix with a copy (NULL removes it).  Not
// locked: called once at start-up.
void BRHTTP__setDefaultUserAgent(const char* suffix);

// ---- Responses ----------------------------------------------------------------

// The header parser's tables: a response header (event-driven connections)
// and the trailer of a chunked body.
extern const BRHTTPParserCallbacks_s g_BRHTTPRequest_parser;
extern const BRHTTPParserCallbacks_s g_BRHTTPRequest_trailer;

// Completes the request if needed (header of a body-less request, the last
// chunk of a chunked body) and reads the response header of a synchronous
// connection, skipping interim 1xx responses.  Returns the status code; BRERR_BADSTATE in
// a wrong state; BRERR_INVAL for a status line that does not parse, a framing
// header that is not a number, a Transfer-Encoding other than exactly
// "chunked" (any case) or a CR not followed by LF; BRERR_IO for two
// Content-Length values that differ, however far apart (the request is in
// ERROR: its end closes the connection); BRERR_NOSPACE for a header line
// above 4096 bytes or header lines that do not fit the 4096-byte header
// store (never a cut view of the header); BRERR_EOF for an end of stream
// before the header's end; or the receive error (BRERR_TIMEDOUT, also when
// the whole header, interim ones included, has not arrived within the read
// time-out, over TLS too).
// protoBuf and reasonBuf (may be NULL) get the protocol and reason phrase.
int BRHTTPRequest__receiveResponseHeader(BRHTTPRequest_s* r, char* protoBuf, int protoSize,
                                         char* reasonBuf, int reasonSize);
// The value of the first stored response header line with that name (any
// case), valid until the request is destroyed; NULL when none.
const char* BRHTTPRequest__getResponseHeader(BRHTTPRequest_s* r, const char* name);
// BRERR_FAULT in ERROR; in RESPONSE_BODY, TRAILER or DONE the status code with the
// stored protocol and reason (event-driven connections only; "" otherwise);
// BRERR_BADSTATE in any other state.
int BRHTTPRequest__getResponseStatus(BRHTTPRequest_s* r, char* protoBuf, int protoLen,
                                     char* reasonBuf, int reasonLen);
// Delivers body bytes into buf, or discards them when buf is NULL.  Returns
// the count (at most len; for chunks at most the rest of the current chunk);
// 0 when the body has ended; BRERR_BADSTATE in a wrong state; BRERR_INVAL for a chunk framing
// error; BRERR_EOF (state ERROR) when the peer closes before a declared length is
// complete, inside a chunk or where a chunk-size line is due (only a body
// framed by the connection's close ends at close with 0); BRERR_TIMEDOUT time-out, BRERR_TRYAGAIN
// try again (state unchanged).  On a synchronous connection with a finite
// read time-out the body must keep its least pace (BRHTTPConnection__setLeastRate)
// over every window of time spent waiting in these calls, chunk-size lines included:
// a slower one gives BRERR_TIMEDOUT (bytes got in that call are returned first) and
// its end closes the connection.  BRERR_NOSPACE (state ERROR) once the body passes the request's body
// limit (BRHTTPRequest__setResponseBodyLimit); no byte beyond limit + 1 is read.
int BRHTTPRequest__receiveResponseBody(BRHTTPRequest_s* r, void* buf, unsigned len);
// Bounds the response body the caller may receive to limit bytes (0: no
// bound, the initial value); what passes it fails as receiveResponseBody
// says.  For callers that hold what they read (a reply parsed into memory);
// streams to a file need none.
void BRHTTPRequest__setResponseBodyLimit(BRHTTPRequest_s* r, uint64_t limit);
// Non-zero when the body passed the request's limit (the request is then in ERROR).
int BRHTTPRequest__bodyLimitPassed(const BRHTTPRequest_s* r);
// Ends the request and decides keep-alive: a request that ended cleanly
// keeps its connection open (at most 4096 unread bytes of a declared length,
// or four reads and the trailer of a chunked body, are drained first, all
// within one read time-out on a synchronous connection; trailer lines that
// do not fit the header store fail the drain); any other is closed, and so
// is one whose server asked to close.  Always 0.
int BRHTTPRequest__destroy(BRHTTPRequest_s* r);
// Non-zero when r went out on a kept-alive connection (one that had already
// served an exchange) and no byte of its response has arrived: the case of a
// server that closed the idle connection as the request went out, which
// never read it.  Only then may a caller send the request again without
// risking running it twice; any other failure may have reached the server.
int BRHTTPRequest__mayResend(const BRHTTPRequest_s* r);
// For a request in ERROR: closes the connection and sets REQUEST_HEADER, so
// the next send reconnects and sends the header again.  0, or BRERR_BADSTATE otherwise.
int BRHTTPRequest__retry(BRHTTPRequest_s* r);

// ---- Helpers for HTTP texts -------------------------------------------------

// Splits url ("scheme://[userinfo@]host[:port][path]") into its parts.  Every
// output may be NULL (skipped).  The port is set to 80 and every text output
// to "" first.  The scheme (cut to schemeSize - 1), the host (to hostSize -
// 1) and the path (to pathSize - 1, query included; "" becomes "/") are
// always terminated.  userinfo, the text before a '@' that comes before the
// first '/', must be able to hold the whole url.  The port is the decimal
// number after a ':' following the host (at most 11 characters read; empty or
// not numeric reads 0); without one it stays 80, or 443 when url begins with
// "https:".  Returns 0, or BRERR_INVAL when url holds no "://".
BR_MUST_CHECK brerror_t BRHTTP__parseUrl(const char* url, uint16_t* port, char* scheme, unsigned schemeSize,
                           char* host, unsigned hostSize, char* path, unsigned pathSize,
                           char* userinfo);

// Reads the first range of a Range header value into range[0] (first byte)
// and range[1] (last byte).  Returns BRERR_INVAL for a NULL range and
// BRERR_NOSPACE when count < 1, writing nothing either way.  Otherwise both
// are first set to 0xFFFFFFFFFFFFFFFF (unknown); returns 0 for a NULL value
// or one not beginning with "bytes=" (any case), else 1: range[0] is the
// decimal number after "bytes=", range[1] the one after a '-' that is
// followed by at least one character (else it stays unknown).
int BRHTTP__parseHTTPRangeHeader(const char* value, uint64_t range[], int count);

// Reads an HTTP date, "%a, %d %b %Y %H:%M:%S GMT" with English day and month
// abbreviations (any case), as Coordinated Universal Time whatever the
// process's locale and time zone.  Returns the milliseconds since 1970 (whole
// seconds times 1000), or BRERR_INVAL when the text does not match.
int64_t BRHTTP__getHTTPDate(const char* text);

// Writes ms (divided by 1000, truncated toward zero) as an HTTP date in
// Coordinated Universal Time, e.g. "Thu, 01 Jan 1970 00:00:00 GMT", into buf
// (size bytes, terminated).  Returns the text's length, BRERR_NOSPACE when it does not
// fit (buf then holds "" when size > 0), or BRERR_INVAL for a time the calendar
// cannot hold.
int BRHTTP__makeHTTPDate(int64_t ms, char* buf, unsigned size);

#endif
