// The application's socket in a test: a private runtime folder and a socket
// name of the test's own, so suites running side by side never reach each
// other's listener, and a way to take one request as the application would.
#ifndef KESTRUNESOCKTEST_H
#define KESTRUNESOCKTEST_H

#include <unistd.h>

#include <string>

#include "kestrunesock.h"
#include "tcpharness.h"
#include "testsupport.h"

class KestruneSockScope {
 public:
  explicit KestruneSockScope(const char* prefix)
      : run_(prefix),
        runEnv_("XDG_RUNTIME_DIR", run_.path().c_str()),
        nameEnv_("KESTRUNE_APP_SOCKET", ("app." + std::to_string(getpid())).c_str()) {}

  const ScratchFolder& run() const { return run_; }
  std::string socketFile() const { return run_.at("kestrune/app." + std::to_string(getpid())); }

 private:
  ScratchFolder run_;
  EnvScope runEnv_, nameEnv_;
};

// Serves one request on the listener l, waiting up to 10 s for a client;
// BRERR_TIMEDOUT when none came.
inline brerror_t kestrunesocktest_serve(kestrunesock_request_s* out, brsocket_t l) {
  brerror_t rc = BRERR_TIMEDOUT;
  eventually([&] { return (rc = kestrunesock__serveOne(out, l)) != BRERR_TIMEDOUT; }, 10000);
  return rc;
}

#endif
