// zvhttpserverclient: one connection of the embedded HTTP server.
//
// The connection owns the input and output state that its request and
// response objects work on: the request line and the header store with its
// index, the body framing, the fragment of received bytes not yet consumed,
// the status text and response header store, the time-outs, and the timed
// reads and writes on its socket (or on the stream it was made over).  It
// drives the header parser with the bytes the TCP connection server hands
// it, runs one handler per request on that pool thread, finishes the
// request and decides whether the connection stays open.
//
// Internal to the server modules; handlers see the IZVHTTPServerClient
// interfaces only.
#ifndef ZVHTTPSERVERCLIENT_H
#define ZVHTTPSERVERCLIENT_H

#include <stdint.h>

#include "brhttpparser.h"
#include "brht.h"
#include "brsocket.h"
#include "zvhttpserver.h"
#include "zvobj.h"
#include "zvtcpserver.h"

#define ZVHTTPSERVER_PATH_MAX 4096
#define ZVHTTPSERVER_HEADERSTORE 4096
#define ZVHTTPSERVER_STATUS_MAX 256

class ZVHTTPServerRequest;
class ZVHTTPServerResponse;

class ZVHTTPServerClient : public ZVObjBase<IZVHTTPServerClientExt, IZVTCPServerClient> {
 public:
  // Over a socket of the TCP connection server tcp (referenced; NULL for a
  // connection that belongs to nobody), or over stream (referenced) when
  // stream is not NULL.  Time-outs 60000 ms.
  ZVHTTPServerClient(IZVHTTPServerExt* server, IZVTCPServer* tcp, unsigned long sock, IZVStream* stream,
                     const brsockaddr_s* peer, unsigned peerlen, int headDeadlineMs, int64_t maxBody);
  // 0, or BRERR_NOMEM when the header index cannot be made.
  BR_MUST_CHECK brerror_t init();

  // --- IZVHTTPServerClient(Ext) ---
  BR_MUST_CHECK brerror_t getRemoteInterface(brsockaddr_s* addr, unsigned* len) override;
  BR_MUST_CHECK brerror_t getLocalInterface(brsockaddr_s* addr, unsigned* len) override;
  unsigned setFlags(unsigned value, unsigned mask) override;
  BR_MUST_CHECK brerror_t getTimeouts(int* readMs, int* writeMs) override;
  BR_MUST_CHECK brerror_t setTimeouts(int readMs, int writeMs) override;
  brlog_severity_e getAccessLogLevel() override;
  BR_MUST_CHECK brerror_t releaseHTTPSocket(IZVTCPServerExt** tcp, unsigned long* sock) override;
  BR_MUST_CHECK brerror_t releaseHTTPThread(IZVHTTPServerRequestExt** request, IZVHTTPServerResponseExt** response) override;
  BR_MUST_CHECK brerror_t returnHTTPThread() override;
  int hasConnectionDied() override;
  BR_MUST_CHECK brerror_t getHTTPServer(IZVHTTPServerExt** out) override;

  // --- IZVTCPServerClient ---
  // Parses what buf holds; serves a request whose header is complete.  0
  // keeps the connection; BRERR_TRYAGAIN keeps it while the rest of a head
  // begun is awaited (the request deadline judges it); anything else
  // closes it, after answering a head that cannot be served (400, 414,
  // 431, 505).
  BR_MUST_CHECK brerror_t notifyIncomingData(unsigned char* buf, unsigned size, unsigned* len) override;

  // Serves what a connection over a stream holds in its first len bytes
  // (buffer of size bytes, copied), reading on while a line is incomplete.
  // 0, BRERR_EOF when the stream ends inside a request, or the parse failure.
  BR_MUST_CHECK brerror_t serveStreamBuffer(const unsigned char* buf, unsigned size, unsigned len);

  // --- input (used by the request) ---
  // Reset and parse of a request line; 0 or BRERR_IO after answering 400.
  int requestLine(const char* line);
  void headerLine(const char* name, const char* value);
  // One read with the read time-out, within the request's deadline: bytes,
  // 0 at the end, or the failure (BRERR_TIMEDOUT at either bound, BRERR_BUSY
  // when the wait gave way to a waiting connection).
  BR_MUST_CHECK brssize_t timedRead(void* buf, unsigned n);
  // Waits up to timeoutMs (-1 without end) for events on the socket,
  // through the connection server's pollPeer where a pool thread serves
  // the connection; the poll's result or BRERR_BUSY.
  brerror_t waitPeer(uint16_t events, int timeoutMs);
  // Moves the fragment to the buffer's start and reads once behind it.
  BR_MUST_CHECK brssize_t fill();
  // Bytes from the fragment first, then one timed read for the rest.
  BR_MUST_CHECK brssize_t connRead(void* buf, unsigned n);
  const char* header(const char* name) const;

  // --- output (used by the response) ---
  BR_MUST_CHECK brssize_t lowwrite(const void* data, unsigned len);
  BR_MUST_CHECK brssize_t lowwritev(const brvector_s* vec, int n);

  // --- state shared with the request and the response ---
  IZVHTTPServerExt* m_server;
  IZVStream* m_stream;
  IZVTCPServer* m_tcpserver;
  IZVTCPServerExt* m_tcpext;  // m_tcpserver's socket hand-over interface, NULL without
  int64_t m_s;  // -1 once released
  brsockaddr_s m_peer;
  unsigned m_peerlen;
  char m_peertext[64];
  zvhttp_method_e m_method;
  int m_keepalive;
  int m_expectcontinue;
  int m_chunked;
  int64_t m_contentlength;
  // A Content-Length was seen in this request, and one the request cannot
  // be served with (not a number, too large, or a second one that differs).
  int m_haslength;
  int m_badlength;
  int64_t m_declaredlength;
  // The refusal a header line asked for (400, 501), 0 none; and whether a
  // Transfer-Encoding line came.
  int m_refusecode;
  int m_hasencoding;
  // A chunked body went past m_maxbody while the handler read it; its
  // framing could not be read (a bad size line, data not ending at CR LF).
  int m_bodytoolarge;
  int m_badbody;
  // Host lines of the request head, and whether the request-target named
  // the host (absolute form) in their place.
  int m_hostlines;
  int m_hostintarget;
  unsigned m_flags;
  unsigned m_protocol;
  char m_protocoltext[64];
  char m_path[ZVHTTPSERVER_PATH_MAX];
  char m_headers[ZVHTTPSERVER_HEADERSTORE];
  unsigned m_headerpos;
  brht_s* m_headerindex;
  unsigned char* m_frag;
  int m_fraglen;
  int m_needcrlf;
  unsigned char* m_fragbuf;
  unsigned m_fragcap;
  bool m_ownsfragbuf;
  int m_readtimeout;
  int m_writetimeout;
  char m_statustext[ZVHTTPSERVER_STATUS_MAX];
  char m_respheaders[ZVHTTPSERVER_HEADERSTORE];
  bool m_released;
  bool m_wasnonblocking;
  ZVHTTPServerRequest* m_req;
  ZVHTTPServerResponse* m_resp;
  int m_headdeadline;  // ms, -1 none
  int64_t m_maxbody;   // -1 none
  int64_t m_headstart; // tick at which the pending request head began; 0 none
  // The tick by which the request being served must have come whole (head
  // and body); 0 none.
  int64_t m_requestdeadline;

 protected:
  ~ZVHTTPServerClient() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  BR_MUST_CHECK brerror_t requestComplete(unsigned char* buf, unsigned size, int* remaining);
  BR_MUST_CHECK brerror_t refuseRequest(int code);
  void lingerAfterRefusal();
  int protocolVersion(const char* text);
  void refuseLater(int code, const char* why, const char* name);
  void noteRequest();
  void refuseBadBody();
  void transferEncoding(const char* value);
  BR_MUST_CHECK brerror_t runHandler(const char* path, int* noDrain);
  BR_MUST_CHECK brerror_t finishRequest(brerror_t handlerResult, int noDrain);
  void makeBlocking();
  void restoreBlocking();
  void resetRequestState();
  BR_MUST_CHECK brerror_t parse(unsigned char* buf, unsigned size, unsigned* len);

  static int cbStatusLine(BRHTTPParser_s* parser, const char* line, void* arg);
  static int cbHeaderLine(BRHTTPParser_s* parser, const char* name, const char* value, void* arg);
  static int cbEndOfHeader(BRHTTPParser_s* parser, char* buf, unsigned size, int* remaining, void* arg);

  BRHTTPParser_s m_parser;
  unsigned char* m_streambuf;
  // Set by the end-of-header callback: the bytes left in the receive buffer
  // once the request was finished (the parser cannot know them, since the
  // body reads may have filled the buffer further).
  bool m_completed;
  int m_afterlen;
};

// --- implemented by zvhttpserver, for the connection ---------------------------

// The handler of path (a new reference in *out): the first entry whose
// prefix begins path, else the default handler; BRERR_NOENT when there is none.
BR_MUST_CHECK brerror_t ZVHTTPServer__lookupHandler(IZVHTTPServerExt* server, const char* path, IZVHTTPServerHandler** out);
brlog_severity_e ZVHTTPServer__accessLogSeverity(IZVHTTPServerExt* server);
// Sets this thread's handler context (each referenced), or clears it with
// three NULLs.
void ZVHTTPServer__setThreadContext(IZVHTTPServerClient* client, IZVHTTPServerRequest* request,
                                    IZVHTTPServerResponse* response);
// A request target as log lines show it: without its query, whose values
// may be credentials.
void ZVHTTPServer__logPath(const char* path, char* buf, size_t size);

#endif
