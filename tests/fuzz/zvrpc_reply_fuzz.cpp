// An RPC reply may never end.  The input describes a reply far larger than
// itself: a piece repeated inside a chunked listFiles or getUser reply, as
// XML or as binary messages, served through a transport that plays the
// service.  The client must read it without fault and, whenever the body
// passes the call's bound, end the call with BRERR_NOSPACE having held no
// more than the bound: run with -rss_limit_mb (512 is ample), a client
// that kept reading (or held a binary body at a hundred bytes per byte)
// would run out of it.
//
// Input: byte 0 picks the method (bit 0), the endpoint (bit 1: binary) and
// the chunk size; bytes 1-2 the body's size, from 512 bytes to 32 MiB with
// most inputs small (so that most of a run's time goes to many replies, a
// few of them past the bound); the rest is the repeated piece.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "brhttp.h"
#include "fuzz/fuzzfeed.h"
#include "zvrpcgeneric.h"
#include "zvsoap.h"

namespace {

// The reply as a generator: head, then the body in chunks, then the end.
struct Reply {
  std::string head;
  std::string open;
  std::string piece;
  std::string close;
  uint64_t repeats = 0;
  size_t chunk = 1;
  uint64_t bodySize() const { return open.size() + piece.size() * repeats + close.size(); }

  // Appends n body bytes from off to out, a span of one part at a time.
  void appendBody(uint64_t off, size_t n, std::string* out) const {
    const uint64_t middle = piece.size() * repeats;
    while (n > 0) {
      size_t take;
      if (off < open.size()) {
        take = std::min<uint64_t>(n, open.size() - off);
        out->append(open, (size_t)off, take);
      } else if (off - open.size() < middle) {
        const size_t at = (size_t)((off - open.size()) % piece.size());
        take = std::min<uint64_t>({(uint64_t)n, (uint64_t)(piece.size() - at), middle - (off - open.size())});
        out->append(piece, at, take);
      } else {
        const size_t at = (size_t)(off - open.size() - middle);
        take = std::min(n, close.size() - at);
        out->append(close, at, take);
      }
      off += take;
      n -= take;
    }
  }
};

const Reply* g_reply = nullptr;

struct Feed {
  BRHTTPLowConn_s ops;
  BRHTTPConnection_s* conn;
  std::string pending;  // the framed bytes not yet handed out, from at
  size_t at;
  uint64_t bodyOff;     // the next body byte to frame
  bool headSent;
  bool ended;
};

// Frames the next chunk (or the last one) into pending.
void refill(Feed* f) {
  const Reply& r = *g_reply;
  if (!f->headSent) {
    f->pending = r.head;
    f->headSent = true;
    return;
  }
  const uint64_t left = r.bodySize() - f->bodyOff;
  if (left == 0) {
    if (!f->ended) f->pending = "0\r\n\r\n";
    f->ended = true;
    return;
  }
  const size_t n = (size_t)std::min<uint64_t>(left, r.chunk);
  char size[24];
  snprintf(size, sizeof(size), "%zx\r\n", n);
  f->pending = size;
  r.appendBody(f->bodyOff, n, &f->pending);
  f->pending += "\r\n";
  f->bodyOff += n;
}

int feedDestroy(BRHTTPLowConn_s* t) {
  delete (Feed*)t;
  return 0;
}
brerror_t feedConnect(BRHTTPLowConn_s* t, const char*) {
  Feed* f = (Feed*)t;
  // A real descriptor, so that the client's own checks on it are harmless;
  // the bytes go through the feed.
  f->conn->sock = open("/dev/null", O_RDWR | O_CLOEXEC);
  f->headSent = f->ended = false;
  f->bodyOff = 0;
  f->pending.clear();
  f->at = 0;
  return f->conn->sock >= 0 ? BRERR_NONE : BRERR_NOCONN;
}
int feedClose(BRHTTPLowConn_s* t, brhttp_async_event_e) {
  Feed* f = (Feed*)t;
  if (f->conn->sock >= 0) close((int)f->conn->sock);
  f->conn->sock = -1;
  return 0;
}
int feedRecv(BRHTTPLowConn_s* t, void* buf, int len) {
  Feed* f = (Feed*)t;
  if (f->conn->sock < 0) return BRERR_IO;
  if (f->at == f->pending.size()) {
    f->pending.clear();
    f->at = 0;
    refill(f);
  }
  const size_t n = std::min(f->pending.size() - f->at, (size_t)len);
  memcpy(buf, f->pending.data() + f->at, n);
  f->at += n;
  return (int)n;
}

int feedSupports(BRHTTPLowConnFactory_s*, BRHTTPConnection_s* conn) { return strcmp(conn->scheme, "fuzz") == 0; }
brerror_t feedCreate(BRHTTPLowConnFactory_s*, BRHTTPConnection_s* conn, BRHTTPLowConn_s** out) {
  Feed* f = new Feed();
  f->ops = {feedDestroy, feedConnect, feedClose, feedRecv, fuzzFeedSend, fuzzFeedWritev};
  f->conn = conn;
  *out = &f->ops;
  return BRERR_NONE;
}
BRHTTPLowConnFactory_s g_factory = {feedSupports, feedCreate, NULL};

const char kEnvelopeOpen[] =
    "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>";
const char kEnvelopeClose[] = "</soap:Body></soap:Envelope>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = BRHTTP__addLowConnFactory(&g_factory) == BRERR_NONE;
  if (!registered) abort();
  if (size < 4) return 0;
  const bool listing = (data[0] & 1) != 0;
  const bool binary = (data[0] & 2) != 0;
  Reply reply;
  reply.head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  reply.chunk = (size_t)1 << (8 + (data[0] >> 2) % 9);  // 256 B to 64 KiB
  // The exponent grows with the cube of byte 1: one input in fifty
  // describes 16 MiB or more, most a few KiB.
  const unsigned exponent = (unsigned)data[1] * data[1] * data[1] / (1u << 20);  // 0 to 15
  const uint64_t target = (uint64_t)(512 + 2 * data[2]) << exponent;
  reply.piece.assign((const char*)data + 3, size - 3);
  reply.repeats = std::max<uint64_t>(1, target / reply.piece.size());
  const char* method = listing ? "listFiles" : "getUser";
  if (!binary) {
    reply.open = std::string(kEnvelopeOpen) + (listing ? "<listFilesResponse><files>" : "<getUserResponse><name>");
    reply.close = std::string(listing ? "</files></listFilesResponse>" : "</name></getUserResponse>") + kEnvelopeClose;
  }
  g_reply = &reply;

  static const ZVSoapType_s kTypes[] = {{"files", 1}, {NULL, 0}};
  ZVRPCGeneric* client =
      new ZVRPCGeneric(binary ? "fuzz://service/svc/pktm/" : "fuzz://service/svc/api", NULL, NULL, NULL, 0);
  if (client->useTypeList(kTypes) != BRERR_NONE) abort();
  const int rc = client->syncOp(method, (const char*)NULL);
  // The chunks' framing and the held bytes let a little more than the
  // bound through the transport, never a body past it into the result.
  if (reply.bodySize() > ZVSoap__replyLimit(method) && rc != BRERR_NOSPACE) {
    fprintf(stderr, "a %llu-byte reply to %s gave %d\n", (unsigned long long)reply.bodySize(), method, rc);
    abort();
  }
  client->dnref();
  g_reply = nullptr;
  return 0;
}
