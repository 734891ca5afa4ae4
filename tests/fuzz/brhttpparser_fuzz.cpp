// Header blocks arrive from any server the client talks to and from any local
// program that talks to the embedded server.  Whatever the bytes and however
// they are cut into deliveries, the parser stays inside the data it was
// given, hands out terminated texts, and leaves a count within the buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "brhttp.h"
#include "brhttpparser.h"

namespace {

int onStatus(BRHTTPParser_s*, const char* line, void*) { return strlen(line) > 4000 ? -1 : 0; }
int onHeader(BRHTTPParser_s*, const char* name, const char* value, void*) {
  return (strlen(name) + strlen(value)) == 4095 ? 1 : 0;
}
int onEnd(BRHTTPParser_s*, char* buf, unsigned size, int* remaining, void*) {
  if (*remaining < 0 || (unsigned)*remaining > size) abort();
  if (*remaining > 0 && buf[0] == 'Q') *remaining -= 1;
  return 0;
}

const BRHTTPParserCallbacks_s kCallbacks = {onStatus, onEnd, onHeader};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the delivery size; the rest is the stream.
  const size_t step = 1 + data[0] % 64;
  const size_t n = size - 1;
  // Exactly as large as the data, so any read beyond it is caught.
  std::vector<char> buf(n > 0 ? n : 1);
  BRHTTPParser_s parser;
  BRHTTPParser__init(&parser);
  int len = 0;
  for (size_t off = 0; off < n;) {
    size_t take = step < n - off ? step : n - off;
    if ((size_t)len + take > buf.size()) break;
    memcpy(buf.data() + len, data + 1 + off, take);
    len += (int)take;
    off += take;
    int rc = BRHTTPParser__parseBuffer(&parser, buf.data(), (int)buf.size(), &len, &kCallbacks, NULL);
    if (len < 0 || (size_t)len > buf.size()) abort();
    if (rc != BRERR_TRYAGAIN) break;
  }

  // The text helpers take the same bytes as one terminated text.
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  uint16_t port;
  char scheme[8], host[16], path[16];
  std::vector<char> user(text.size());
  const brerror_t urc = BRHTTP__parseUrl(text.data(), &port, scheme, sizeof(scheme), host, sizeof(host), path,
                                         sizeof(path), user.data());
  // Whatever the text: success or BRERR_INVAL, and every output terminated
  // within its buffer (a success never leaves the path empty).
  if (urc != BRERR_NONE && urc != BRERR_INVAL) abort();
  if (!memchr(scheme, '\0', sizeof(scheme)) || !memchr(host, '\0', sizeof(host)) || !memchr(path, '\0', sizeof(path)))
    abort();
  if (urc == BRERR_NONE && path[0] == '\0') abort();
  uint64_t range[2];
  BRHTTP__parseHTTPRangeHeader(text.data(), range, 2);
  int64_t ms = BRHTTP__getHTTPDate(text.data());
  if (ms >= 0) {
    char out[40];
    if (BRHTTP__makeHTTPDate(ms, out, sizeof(out)) < 0) abort();
  }
  return 0;
}
