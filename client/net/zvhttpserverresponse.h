// zvhttpserverresponse: the response object of the embedded HTTP server:
// status and headers, then the body as a writable stream framed by its
// Content-Length, by chunks, or by the end of the connection.  The exact
// bytes of the status line and header block, the "100 Continue" interim
// answer and the access-log line are written here; the connection makes one
// response per request before its handler runs and finalizes it after.
#ifndef ZVHTTPSERVERRESPONSE_H
#define ZVHTTPSERVERRESPONSE_H

#include <stdint.h>

#include "zvhttpserver.h"
#include "zvobj.h"
#include "zvstream.h"

// The server string every response carries unless the handler sets one.
#define ZVHTTPSERVER_SERVER_STRING "ZVHTTP VQDRIVE - 4.5.5.27 - MACOSX"

// The reason text of a status code (the server's table, its spellings
// kept), or NULL for a code the table does not hold.
const char* ZVHTTPServer__reasonText(int code);

class ZVHTTPServerClient;

class ZVHTTPServerResponse : public ZVObjBase<IZVHTTPServerResponseExt, IZVSocketStream> {
 public:
  // Status 200 "OK", no length; references the connection.
  explicit ZVHTTPServerResponse(ZVHTTPServerClient* client);

  // --- IZVStream ---
  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;  // BRERR_INVAL
  // Sends the header first (a response with neither a length nor chunks
  // then ends with the connection).  Returns the body bytes taken: all of
  // len for a HEAD request (nothing is sent), what one write sent, one
  // chunk of exactly len announced for a chunked response; BRERR_RANGE once a given
  // length is reached; the write's failure.
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  broff_t seek(broff_t offset, int whence) override;  // BRERR_UNSUPPORTED
  BR_MUST_CHECK brerror_t sync() override;                           // 0
  BR_MUST_CHECK brerror_t close() override;                          // 0
  int64_t sendTo(IZVStream* dst, broff_t len) override;  // BRERR_UNSUPPORTED

  // --- IZVHTTPServerResponse(Ext) ---
  BR_MUST_CHECK brerror_t setResponseCode(int code, const char* text) override;
  BR_MUST_CHECK brerror_t addResponseHeader(const char* name, const char* value) override;
  int64_t getCreationTick() override;
  BR_MUST_CHECK brerror_t sendHeader() override;
  BR_MUST_CHECK brerror_t send100ContinueHeader() override;
  BR_MUST_CHECK brerror_t finalize() override;

  // --- IZVSocketStream: writing the body straight to the socket ---
  BR_MUST_CHECK brerror_t getSocket(int64_t* maxlen) override;
  BR_MUST_CHECK brerror_t returnSocket(unsigned long sock, broff_t count) override;

  bool headerSent() const { return m_headersent != 0; }

 protected:
  ~ZVHTTPServerResponse() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  void appendHeader(const char* name, const char* value);
  void accessLog();
  BR_MUST_CHECK brssize_t writeChunk(const void* data, brsize_t len);
  void unframedBody();
  void headerPieces(brvector_s vec[3]);
  void headerWentOut();
  BR_MUST_CHECK brssize_t sendPieces(const brvector_s* pieces, int n, const void* data, brsize_t len);

  ZVHTTPServerClient* m_client;
  int m_headersent;
  int m_chunked;
  int m_chunkstarted;
  int64_t m_contentlength;
  int64_t m_written;
  int m_code;
  unsigned m_callerheaders;
  unsigned m_headerpos;
  int64_t m_created;
  int64_t m_owed;
};

#endif
