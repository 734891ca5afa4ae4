/*
 * Sends one chunked POST through ZVBRHTTPReqStrm to a loopback peer, which decodes the body and
 * echoes it with a Content-Length, then reads the reply through the same adapter. The adapter and
 * the test share the request, so the test follows its state between steps: write the body, receive
 * the response header, read, and destroy the request before its connection.
 */
#include "zvbrhttpreqstrm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "loopbackpeer.h"
#include "zvmemstream.h"

namespace {

// Echoes a chunked request body back as a response with a declared length.
void echoPeer(int fd, int) {
  std::string got = LoopbackPeer::readHeader(fd);
  while (got.find("\r\n0\r\n\r\n") == std::string::npos && LoopbackPeer::readSome(fd, &got, 5000)) {
  }
  std::string wire = got.substr(got.find("\r\n\r\n") + 4);
  std::string body;
  // Each round takes one chunk: with "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, so p moves to
  // 1 + 2 + 5 + 2 = 10, the start of the "0" line that ends the loop.
  for (size_t p = 0;;) {
    size_t eol = wire.find("\r\n", p);
    if (eol == std::string::npos) break;
    size_t n = strtoul(wire.substr(p, eol - p).c_str(), NULL, 16);
    if (n == 0) break;
    body += wire.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body);
}

TEST(ZVBRHTTPReqStrm, WritesTheBodyAndReadsTheReply) {
  LoopbackPeer peer(echoPeer);
  BRHTTPConnection_s* c = nullptr;
  ASSERT_EQ(BRHTTPConnection__new(&c, "http", "127.0.0.1", peer.port(), 0, 5000, 5000, 5000), 0);
  BRHTTPRequest_s* r = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(c, &r, "POST", "/echo", NULL), 0);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"), 0);
  std::string body(20000, '\0');
  std::mt19937 rng(4);
  for (char& ch : body) ch = (char)rng();
  {
    ZVBRHTTPReqStrm strm(r);
    // The first write sends the header with it.
    EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_REQUEST_HEADER);
    size_t off = 0;
    while (off < body.size()) {
      brssize_t n = strm.write(body.data() + off, (brsize_t)(body.size() - off));
      ASSERT_GT(n, 0);
      off += (size_t)n;
    }
    EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_REQUEST_BODY);
    EXPECT_EQ(strm.sync(), 0);
    EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_REQUEST_BODY);  // sync sends nothing
    ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0), 200);

    EXPECT_EQ(strm.seek(0, ZVSTREAM_SEEK_SET), BRERR_NOTIMPL);
    // A non-null start value shows that a refused getifc leaves the out pointer alone.
    void* out = &strm;
    EXPECT_EQ(strm.getifc(ZVTYPE_IID_IZVSTREAM, &out), BRERR_UNSUPPORTED);
    EXPECT_EQ(out, &strm);
    // Both calls report 1: the adapter lives on the stack and its lifetime is not governed by a
    // count.
    EXPECT_EQ(strm.upref(), 1u);
    EXPECT_EQ(strm.dnref(), 1u);

    char first[10];
    ASSERT_EQ(strm.read(first, sizeof(first)), 10);
    EXPECT_EQ(strm.close(), 0);  // close does not end the request: reading goes on
    IZVMemStream* mem = nullptr;
    ASSERT_EQ(ZVMemStream__new(&mem, NULL, 0, ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED), 0);
    // -1 means up to the end: 10 of the 20000 bytes are already read, so 19990 remain.
    EXPECT_EQ(strm.sendTo(mem, -1), (int64_t)body.size() - 10);
    void* data = nullptr;
    brsize_t len = 0;
    ASSERT_EQ(mem->getBuffer(&data, &len), BRERR_NONE);
    EXPECT_TRUE(std::string(first, 10) + std::string((const char*)data, len) == body);
    mem->dnref();
    EXPECT_EQ(strm.read(first, sizeof(first)), 0);
  }
  EXPECT_EQ(BRHTTPRequest__getState(r), BRHTTP_STATE_DONE);  // the adapter ended nothing
  BRHTTPRequest__destroy(r);
  ASSERT_EQ(BRHTTPConnection__destroy(c), BRERR_NONE);
}

}  // namespace
