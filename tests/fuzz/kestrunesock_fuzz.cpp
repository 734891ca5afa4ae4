// Requests on the application's socket come from any program of the user.
// Any text is refused or read into a request whose written form reads back
// to the same request.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "brlog.h"
#include "kestrunesock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brlog_setverbosity(0);
  kestrunesock_request_s req;
  if (kestrunesock__parse(&req, reinterpret_cast<const char*>(data), size) != BRERR_NONE) return 0;
  std::string text;
  if (kestrunesock__encode(&text, req) != BRERR_NONE) abort();
  kestrunesock_request_s again;
  if (kestrunesock__parse(&again, text.data(), text.size()) != BRERR_NONE) abort();
  if (again.verb != req.verb || again.urls != req.urls) abort();
  return 0;
}
