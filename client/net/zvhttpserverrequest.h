// zvhttpserverrequest: the request object of the embedded HTTP server, a
// readable stream over the request body (by Content-Length or chunked) with
// the request line, headers and cookies of the connection's current
// request.  The connection makes one per request and releases it when the
// request is finished; a handler that keeps it takes a reference.
//
// A body cut short by the peer (the end of the stream before the announced
// length or before the last chunk) reads as BRERR_EOF, never as the end of the
// body, so no handler acts on part of a body.
#ifndef ZVHTTPSERVERREQUEST_H
#define ZVHTTPSERVERREQUEST_H

#include <stdint.h>

#include "zvhttpserver.h"
#include "zvobj.h"
#include "zvstream.h"

class ZVHTTPServerClient;

class ZVHTTPServerRequest : public ZVObjBase<IZVHTTPServerRequestExt, IZVSocketStream> {
 public:
  // References the connection for the request's whole life.
  explicit ZVHTTPServerRequest(ZVHTTPServerClient* client);

  // --- IZVStream ---
  // Body bytes: at most len, 0 at the end of the body (a chunked body's
  // trailer read and dropped), BRERR_EOF when the peer ended it early, BRERR_IO for a
  // malformed chunk-size line or a trailer above 4096 bytes, BRERR_NOSPACE from the
  // chunk that takes a chunked body past the server's body cap on (the
  // request is then answered 413 unless its handler answered), BRERR_TIMEDOUT when the
  // read time-out passed.  Chunk extensions are skipped.
  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;  // BRERR_INVAL
  // Only asks for the position: (0, ZVSTREAM_SEEK_CUR) or (consumed,
  // ZVSTREAM_SEEK_SET) give the bytes consumed; anything else BRERR_UNSUPPORTED.
  broff_t seek(broff_t offset, int whence) override;
  BR_MUST_CHECK brerror_t sync() override;   // 0
  BR_MUST_CHECK brerror_t close() override;  // 0
  // Copies up to len body bytes (len < 0: the rest) to dst through read.
  int64_t sendTo(IZVStream* dst, broff_t len) override;

  // --- IZVHTTPServerRequest(Ext) ---
  zvhttp_method_e getMethod() override;
  const char* getMethodAsString() override;
  const char* getRequestPath() override;
  const char* getHTTPHeader(const char* name) override;
  BR_MUST_CHECK brerror_t iterateHTTPHeaders(int (*fn)(void* name, void* value, void* ctx), void* ctx) override;
  int hasBody() override;
  int getCookie(const char* name, char* buf, int size) override;
  const char* getProtocol() override;
  BR_MUST_CHECK brerror_t finalize(int noDrain) override;

  // --- IZVSocketStream: reading the body straight from the socket ---
  // The socket, -1 for a chunked body, a consumed one or a connection over a
  // stream; *maxlen is cut to the unread length when it asks for more.
  // Bytes still held in the fragment are not handed over.
  BR_MUST_CHECK brerror_t getSocket(int64_t* maxlen) override;
  // Counts bytes read from the socket (count >= 0) as consumed.  0.
  BR_MUST_CHECK brerror_t returnSocket(unsigned long sock, broff_t count) override;

  // Whether the chunked body bytes already received (none read yet) hold a
  // framing fault the reader would refuse: a size line that is not 1 to 16
  // hex digits, a CR inside a line, data not ended by CR LF.  Reads nothing
  // from the socket and consumes nothing; what is not in yet counts as good.
  bool bufferedChunksAreBad() const;

 protected:
  ~ZVHTTPServerRequest() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  BR_MUST_CHECK brssize_t readLength(void* buf, brsize_t len);
  BR_MUST_CHECK brssize_t readChunked(void* buf, brsize_t len);
  BR_MUST_CHECK brssize_t readChunkData(void* buf, brsize_t len);
  BR_MUST_CHECK brerror_t nextChunkSize();
  BR_MUST_CHECK brerror_t wholeLine(int* linelen);
  void dropLine(int linelen);
  BR_MUST_CHECK brerror_t badFraming(const char* why);
  BR_MUST_CHECK brerror_t skipTrailer();
  BR_MUST_CHECK brerror_t need(int count);
  BR_MUST_CHECK brerror_t drainChunked();
  BR_MUST_CHECK brerror_t drainLength();

  ZVHTTPServerClient* m_client;
  int64_t m_consumed;
  int m_lastchunk;
};

#endif
