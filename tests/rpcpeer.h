// Scripted RPC peers for the transport and client tests: reading one
// request off a socket (chunked or sized body) and building replies; a
// reactor for event-driven calls.
#ifndef TESTS_RPCPEER_H
#define TESTS_RPCPEER_H

#include <stdlib.h>

#include <atomic>
#include <string>

#include "brevent.h"
#include "loopbackpeer.h"

namespace rpcpeer {

// Reads one request (head and a chunked or sized body) from fd (what arrives after it stays in *buffered);
// the request's bytes in *request when given.  false at EOF.
inline bool readRequest(int fd, std::string* buffered, std::string* request = nullptr) {
  while (buffered->find("\r\n\r\n") == std::string::npos)
    if (!LoopbackPeer::readSome(fd, buffered, 10000)) return false;
  const size_t headEnd = buffered->find("\r\n\r\n") + 4;
  const std::string head = buffered->substr(0, headEnd);
  size_t end = headEnd;
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    for (;;) {
      while (buffered->find("\r\n", end) == std::string::npos)
        if (!LoopbackPeer::readSome(fd, buffered, 10000)) return false;
      const size_t lineEnd = buffered->find("\r\n", end);
      const unsigned long size = strtoul(buffered->substr(end, lineEnd - end).c_str(), nullptr, 16);
      LoopbackPeer::readAtLeast(fd, buffered, lineEnd + 2 + size + 2);
      end = lineEnd + 2 + size + 2;
      if (size == 0) break;
    }
  } else {
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) end += strtoul(head.c_str() + at + 16, nullptr, 10);
    LoopbackPeer::readAtLeast(fd, buffered, end);
  }
  if (request) *request = buffered->substr(0, end);
  buffered->erase(0, end);
  return true;
}

// A whole reply with a declared length; extra holds further header lines.
inline std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

inline std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Body>" +
         inner + "</soap:Body></soap:Envelope>";
}

// A peer that answers every request of a connection with the same bytes.
inline LoopbackPeer::Handler answerAlways(const std::string& bytes) {
  return [bytes](int fd, int) {
    std::string buffered;
    while (readRequest(fd, &buffered))
      if (!LoopbackPeer::sendAll(fd, bytes)) return;
  };
}

// A chunked body's data, or "" when the framing is broken.
inline std::string dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t nl = body.find("\r\n", at);
    if (nl == std::string::npos) return "";
    const unsigned long size = strtoul(body.substr(at, nl - at).c_str(), nullptr, 16);
    if (size == 0) return out;
    out += body.substr(nl + 2, size);
    at = nl + 2 + size + 2;
  }
}

// A peer that reads one request, sets *asked and never answers (until the
// client closes or 10 s pass).
inline LoopbackPeer::Handler readThenHold(std::atomic<bool>* asked) {
  return [asked](int fd, int) {
    std::string buffered;
    if (!readRequest(fd, &buffered)) return;
    *asked = true;
    LoopbackPeer::readAll(fd);
  };
}

inline std::string urlOf(const LoopbackPeer& peer, const std::string& path = "/svc/api") {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
}

// A reactor that the test's thread owns and drives: pump runs passes until
// cond holds or about maxMs of passes went by; the destructor lets pending
// removals run before the manager goes.
struct TestReactor {
  brem_s* em = nullptr;
  TestReactor() { EXPECT_EQ(brem__new(&em, 64), 0); }
  ~TestReactor() {
    for (int i = 0; i < 20; i++) brerror__discard(brem__dispatch(em, 0, 0));  // draining removals; a failed pass leaves nothing to undo
    EXPECT_EQ(brem__destroy(em), BRERR_NONE);
  }
  template <class F>
  bool pump(F cond, int maxMs = 10000) {
    for (int waited = 0; waited < maxMs && !cond(); waited += 20) EXPECT_GE(brem__dispatch(em, 0, 20), 0);
    return cond();
  }
};

}  // namespace rpcpeer

#endif
