// zvbrhttpreqstrm: one HTTP client request seen as a stream, so code that
// works on streams can write a request body into it and read the response
// body out of it (the RPC transport, uploads pumped from files, replies read
// as JSON).
//
// A thin wrapper without ownership: it lives on the stack of the function
// that owns the request and never ends the request or its connection.
// Reference counting through it does nothing, so it must not be handed to
// code that keeps a reference beyond the owner's scope.
#ifndef ZVBRHTTPREQSTRM_H
#define ZVBRHTTPREQSTRM_H

#include "brhttp.h"
#include "zvstream.h"

class ZVBRHTTPReqStrm : public IZVStream {
 public:
  // Stores the request; nothing else happens.
  explicit ZVBRHTTPReqStrm(BRHTTPRequest_s* request) : m_request(request) {}
  // Forgets the request without destroying it.
  virtual ~ZVBRHTTPReqStrm() {}
  ZVBRHTTPReqStrm(const ZVBRHTTPReqStrm&) = delete;
  ZVBRHTTPReqStrm& operator=(const ZVBRHTTPReqStrm&) = delete;

  // Both do nothing and return 1: the owner's scope is the object's life.
  unsigned upref() override;
  unsigned dnref() override;
  // BRERR_UNSUPPORTED for every id (the stream's own too); out is not written.
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override;
  // BRHTTPRequest__receiveResponseBody: a count, 0 at the end of the body, or
  // the request's error (BRERR_BADSTATE, BRERR_INVAL, BRERR_EOF, BRERR_TIMEDOUT, BRERR_TRYAGAIN).
  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  // BRHTTPRequest__writeRequestBody (the header goes with the first bytes):
  // the bytes taken, possibly fewer than len, or the request's error.
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  // BRERR_NOTIMPL: a request cannot seek.
  broff_t seek(broff_t offset, int whence) override;
  // 0 and nothing is sent: a chunked body ends only when the response is
  // asked for.
  BR_MUST_CHECK brerror_t sync() override;
  // 0; neither the request nor its connection is touched.
  BR_MUST_CHECK brerror_t close() override;
  // The generic copy pump (ZVStream__sendTo).
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  // The response body bytes read through this wrapper so far.
  int64_t bytesRead() const { return m_read; }
  // The error of the last write that failed (0 when none did): a copy pump
  // that returns a short count keeps it from its caller, which needs it to
  // tell a closed connection from a silent one.
  brerror_t writeFailure() const { return m_writeFailure; }

 private:
  BRHTTPRequest_s* m_request;
  int64_t m_read = 0;
  brerror_t m_writeFailure = BRERR_NONE;
};

#endif
