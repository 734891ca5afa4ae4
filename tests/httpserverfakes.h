// Server-side HTTP objects for tests that call a request handler directly:
// a connection without a peer, a GET request of a given target, and a
// response that keeps what it is told or fails every body write.
#ifndef TESTS_HTTPSERVERFAKES_H
#define TESTS_HTTPSERVERFAKES_H

#include <string>

#include "zvhttpserver.h"
#include "zvstream.h"

class FakeServerClient final : public ZVObjBase<IZVHTTPServerClient> {
 public:
  brerror_t getRemoteInterface(brsockaddr_s*, unsigned*) override { return BRERR_NOCONN; }
  brerror_t getLocalInterface(brsockaddr_s*, unsigned*) override { return BRERR_NOCONN; }
  unsigned setFlags(unsigned value, unsigned) override { return value; }
  brerror_t getTimeouts(int*, int*) override { return BRERR_NONE; }
  brerror_t setTimeouts(int, int) override { return BRERR_NONE; }
  brlog_severity_e getAccessLogLevel() override { return BRLOG_SEVERITY_DEBUG; }

 private:
  void* ifcfor(zvtype_t) override { return nullptr; }
};

// A GET without headers or body.
class FakeServerRequest final : public ZVObjBase<IZVHTTPServerRequest> {
 public:
  explicit FakeServerRequest(std::string target) : target_(std::move(target)) {}
  brssize_t read(void*, brsize_t) override { return 0; }
  brssize_t write(const void*, brsize_t) override { return BRERR_BADSTATE; }
  broff_t seek(broff_t, int) override { return BRERR_NOTIMPL; }
  brerror_t sync() override { return BRERR_NONE; }
  brerror_t close() override { return BRERR_NONE; }
  int64_t sendTo(IZVStream*, broff_t) override { return BRERR_NOTIMPL; }
  zvhttp_method_e getMethod() override { return ZVHTTP_METHOD_GET; }
  const char* getMethodAsString() override { return "GET"; }
  const char* getRequestPath() override { return target_.c_str(); }
  const char* getHTTPHeader(const char*) override { return nullptr; }
  brerror_t iterateHTTPHeaders(int (*)(void*, void*, void*), void*) override { return BRERR_NONE; }
  int hasBody() override { return 0; }
  int getCookie(const char*, char*, int) override { return 0; }
  const char* getProtocol() override { return "http"; }

 private:
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVSTREAM ? this : nullptr; }
  std::string target_;
};

// Keeps status, reason, headers ("Name: value\n" each) and body in memory;
// with fail_code set, every body write fails with it, as on a connection
// the peer dropped.
class FakeServerResponse final : public ZVObjBase<IZVHTTPServerResponse> {
 public:
  brssize_t read(void*, brsize_t) override { return BRERR_BADSTATE; }
  brssize_t write(const void* data, brsize_t len) override {
    writes++;
    if (fail_code != BRERR_NONE) return fail_code;
    body.append(static_cast<const char*>(data), len);
    return (brssize_t)len;
  }
  broff_t seek(broff_t, int) override { return BRERR_NOTIMPL; }
  brerror_t sync() override { return BRERR_NONE; }
  brerror_t close() override { return BRERR_NONE; }
  int64_t sendTo(IZVStream* dst, broff_t len) override { return ZVStream__sendTo(this, dst, len); }
  brerror_t setResponseCode(int c, const char* t) override {
    code = c;
    reason = t ? t : "";
    return BRERR_NONE;
  }
  brerror_t addResponseHeader(const char* n, const char* v) override {
    headers += std::string(n) + ": " + v + "\n";
    return BRERR_NONE;
  }
  int64_t getCreationTick() override { return 0; }
  int code = 0;
  std::string reason, headers, body;
  int writes = 0;
  brerror_t fail_code = BRERR_NONE;

 private:
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVHTTPSERVERRESPONSE || iid == ZVTYPE_IID_IZVSTREAM ? this : nullptr;
  }
};

#endif
