// Requests arrive from any local program that reaches the embedded server.
// Whatever the bytes and however they are cut into reads, a connection
// parses the request line and headers, reads the body by its length or its
// chunks, answers, and never reads or writes outside its buffers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "streamfakes.h"
#include "zvhttpserver.h"

namespace {

// The input as the peer's side of the connection; what the server writes
// is counted and dropped.
class PeerStream : public TextSource {
 public:
  PeerStream(const char* d, size_t n, size_t step) : TextSource(d, n, step) {}
  brssize_t write(const void*, brsize_t len) override {
    written += len;
    return (brssize_t)len;
  }
  size_t written = 0;
};

// Reads the whole body, looks at a cookie and a header, and answers in
// chunks.
class Handler : public ZVObjBase<IZVHTTPServerHandler> {
 public:
  brerror_t notifyHTTPHeaderComplete(IZVHTTPServerClient*, IZVHTTPServerRequest* q) override {
    return q->getRequestPath()[1] == 'x' ? BRERR_NOTAUTH : 0;
  }
  brerror_t handleHTTPRequest(IZVHTTPServerClient*, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) override {
    char buf[512];
    brssize_t n;
    size_t total = 0;
    while ((n = q->read(buf, sizeof(buf))) > 0) total += (size_t)n;
    char cookie[64];
    int c = q->getCookie("valtoken", cookie, sizeof(cookie));
    if (c < 0 || c >= (int)sizeof(cookie)) abort();
    const char* h = q->getHTTPHeader("content-type");
    if (h != NULL && strlen(h) > 4096) abort();
    // The header cannot have gone out yet: the handler writes first.
    if (r->addResponseHeader("Transfer-Encoding", "chunked") != BRERR_NONE) abort();
    std::string out = std::to_string(total) + ":" + std::to_string(c);
    const brssize_t sent = r->write(out.data(), (brsize_t)out.size());
    if (n < 0) return n;
    return sent < 0 ? sent : 0;
  }

 protected:
  void* ifcfor(zvtype_t) override { return NULL; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = data[0] % 64;   // 0: as much as is asked
  size_t first = data[1] * 16u;  // bytes the connection starts with
  data += 2;
  size -= 2;
  if (first > size) first = size;
  if (first > 4096) first = 4096;
  static IZVHTTPServer* http = NULL;
  if (http == NULL) {
    // Set-up without outside input: neither call can fail.
    if (ZVHTTPServer__new(&http) != BRERR_NONE || http->setDefaultHandler(new Handler) != BRERR_NONE) abort();
  }
  PeerStream stream((const char*)data + first, size - first, step);
  unsigned char buf[4096];
  memcpy(buf, data, first);
  IZVTCPServerClient* client = NULL;
  if (http->createNewClient(&client, NULL, (unsigned long)-1, &stream, buf, sizeof(buf), (unsigned)first) == 0 &&
      client != NULL)
    client->dnref();
  return 0;
}
