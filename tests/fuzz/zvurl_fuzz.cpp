// URLs arrive from preferences, pages and HTTP requests.  A parse either fails
// cleanly or gives a URL that prints within its own measure, copies to an
// equal URL and whose path never holds a NUL; percent-coding writes inside its
// buffer, always terminates, and decoding undoes encoding.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zvurl.h"

static void checkURL(const char* text) {
  IZVURL* url = NULL;
  if (ZVURL__newFromString(&url, text) != 0) return;
  int len = url->toString(NULL, 0);
  std::string buf((size_t)len + 1, '\0');
  if (url->toString(&buf[0], len + 1) != len || strlen(buf.c_str()) != (size_t)len) abort();
  char small[7];
  url->toString(small, sizeof(small));
  if (strlen(small) >= sizeof(small)) abort();
  IZVURL* copy = NULL;
  if (ZVURL__copy(&copy, url) != 0 || ZVURL__compare(copy, url) != 0) abort();
  copy->dnref();
  url->dnref();
  IZVURL* built = NULL;
  if (ZVURL__filesURLFromSvcURL(text, &built) == 0) built->dnref();
}

static void checkCoding(const std::string& text, unsigned flags, int size) {
  std::string out((size_t)size + 8, '\x55');
  int n = ZVURL__encodePath(text.c_str(), &out[0], size, flags);
  if (out[(size_t)size] != '\x55') abort();  // nothing past the buffer
  if (size > 0 && strlen(out.c_str()) >= (size_t)size) abort();

  std::string enc((size_t)n + 1, '\0');
  if (ZVURL__encodePath(text.c_str(), &enc[0], n + 1, flags) != n || strlen(enc.c_str()) != (size_t)n) abort();
  std::string dec((size_t)n + 1, '\0');
  int d = ZVURL__decodePath(enc.c_str(), &dec[0], n + 1, "http");
  if (d < 0 || std::string(dec.c_str(), (size_t)d) != text.c_str()) abort();

  int r = ZVURL__decodePath(text.c_str(), &out[0], size, (flags & 1) ? "file" : "http");
  if (out[(size_t)size] != '\x55') abort();
  if (r < 0 && -r > (int)text.size()) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned flags = data[0] & 0x7;
  int bufsize = data[0] >> 3;
  std::string text((const char*)data + 1, size - 1);
  checkURL(text.c_str());
  checkCoding(text.c_str(), flags, bufsize);
  return 0;
}
