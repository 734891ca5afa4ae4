/*
 * Forwards stream reads and writes to one HTTP request, noting the bytes read and the last write
 * error, and gives fixed answers to calls a request cannot serve.
 */
#include "zvbrhttpreqstrm.h"

unsigned ZVBRHTTPReqStrm::upref() { return 1; }

unsigned ZVBRHTTPReqStrm::dnref() { return 1; }

brerror_t ZVBRHTTPReqStrm::getifc(zvtype_t, void**) { return BRERR_UNSUPPORTED; }

brssize_t ZVBRHTTPReqStrm::read(void* buf, brsize_t len) {
  const brssize_t r = BRHTTPRequest__receiveResponseBody(m_request, buf, len);
  // The end of the body (0) and negative errors leave the total unchanged.
  if (r > 0) m_read += r;
  return r;
}

brssize_t ZVBRHTTPReqStrm::write(const void* data, brsize_t len) {
  const brssize_t n = BRHTTPRequest__writeRequestBody(m_request, data, len);
  // A later successful write does not clear it.
  if (n < 0) m_writeFailure = (brerror_t)n;
  return n;
}

broff_t ZVBRHTTPReqStrm::seek(broff_t, int) { return BRERR_NOTIMPL; }

brerror_t ZVBRHTTPReqStrm::sync() { return BRERR_NONE; }

brerror_t ZVBRHTTPReqStrm::close() { return BRERR_NONE; }

int64_t ZVBRHTTPReqStrm::sendTo(IZVStream* dst, broff_t len) { return ZVStream__sendTo(this, dst, len); }
