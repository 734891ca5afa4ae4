// A response comes from whatever server the client reaches.  Fed through a
// transport that hands out the bytes in pieces the input chooses, the client
// reads header, body (declared, chunked or until close), trailer and the
// drain at the end without reading outside its buffers, delivers no more than
// asked, and leaves the request in a state that destroy accepts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "brhttp.h"
#include "fuzz/fuzzfeed.h"

namespace {

struct Feed {
  BRHTTPLowConn_s ops;
  BRHTTPConnection_s* conn;
  const uint8_t* data;
  size_t size;
  size_t off;
  uint8_t step;
};

int feedDestroy(BRHTTPLowConn_s*) { return 0; }
brerror_t feedConnect(BRHTTPLowConn_s* t, const char*) {
  Feed* f = (Feed*)t;
  f->conn->sock = 1000;  // never used as a descriptor: all I/O goes through the feed
  return 0;
}
int feedClose(BRHTTPLowConn_s* t, brhttp_async_event_e) {
  ((Feed*)t)->conn->sock = -1;
  return 0;
}
int feedRecv(BRHTTPLowConn_s* t, void* buf, int len) {
  Feed* f = (Feed*)t;
  if (f->conn->sock == -1) return BRERR_IO;
  size_t left = f->size - f->off;
  size_t n = (size_t)len < left ? (size_t)len : left;
  if (n > f->step) n = f->step;
  memcpy(buf, f->data + f->off, n);
  f->off += n;
  return (int)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Feed feed = {{feedDestroy, feedConnect, feedClose, feedRecv, fuzzFeedSend, fuzzFeedWritev}, NULL, data + 2, size - 2, 0,
               (uint8_t)(1 + data[0] % 200)};
  BRHTTPConnection_s* c = (BRHTTPConnection_s*)calloc(1, sizeof(BRHTTPConnection_s));
  feed.conn = c;
  if (BRHTTPConnection__initex(c, "http", "fuzz", 80, 0, 1000, 1000, 1000, NULL, NULL, NULL, &feed.ops) != 0) abort();
  BRHTTPRequest_s* r = NULL;
  const char* method = (data[1] & 1) ? "HEAD" : "GET";
  if (BRHTTPConnection__newRequest(c, &r, method, "/", (data[1] & 2) ? "HTTP/1.0" : NULL) != 0) abort();
  int status = BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0);
  if (status > 0) {
    std::vector<char> buf(1 + data[1] / 4);
    for (int i = 0; i < 100000; i++) {
      int n = BRHTTPRequest__receiveResponseBody(r, (data[1] & 4) ? NULL : buf.data(), (unsigned)buf.size());
      if (n > (int)buf.size()) abort();
      if (n <= 0) break;
    }
    BRHTTPRequest__getResponseHeader(r, "content-length");
  }
  BRHTTPRequest__destroy(r);
  BRHTTPConnection__dnref(c);  // the creator's reference: frees the record
  return 0;
}
