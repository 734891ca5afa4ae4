#include "brhttpparser.h"

#include <string.h>

namespace {

// Filled into the tail a removal vacates, so stale bytes are recognisable.
const unsigned char kVacated = 0xA5;

// Drops the first n of *len bytes.
void removeFront(char* buf, int* len, int n) {
  if (n <= 0) return;
  if (n > *len) n = *len;
  memmove(buf, buf + n, (size_t)(*len - n));
  memset(buf + *len - n, kVacated, (size_t)n);
  *len -= n;
}

// Calls the header-line callback for one non-empty line.
int headerLine(BRHTTPParser_s* parser, char* line, const BRHTTPParserCallbacks_s* cb, void* arg) {
  char* value = strchr(line, ':');
  if (value == NULL) {
    value = line + strlen(line);
  } else {
    *value++ = '\0';
    while (*value == ' ') value++;
  }
  return cb->headerLine != NULL ? cb->headerLine(parser, line, value, arg) : 0;
}

// The end of the header: the consumed bytes go first, then what the
// callback takes.
BR_MUST_CHECK brerror_t endOfHeader(BRHTTPParser_s* parser, char* buf, int size, int* len, int consumed,
                      const BRHTTPParserCallbacks_s* cb, void* arg) {
  removeFront(buf, len, consumed);
  if (cb->endOfHeader == NULL) return BRERR_NONE;
  int count = *len;
  int rc = cb->endOfHeader(parser, buf, (unsigned)size, &count, arg);
  if (rc != 0) return rc;
  if (count < 0) count = 0;
  if (count < *len) removeFront(buf, len, *len - count);
  return BRERR_NONE;
}

}  // namespace

void BRHTTPParser__init(BRHTTPParser_s* parser) {
  parser->started = 0;
}

brerror_t BRHTTPParser__parseBuffer(BRHTTPParser_s* parser, char* buf, int size, int* inoutLen,
                                    const BRHTTPParserCallbacks_s* callbacks, void* arg) {
  const int len = *inoutLen;
  if (len < 0 || len > size) return BRERR_INVAL;
  int lineStart = 0;
  for (int i = 0; i < len; i++) {
    const char c = buf[i];
    if (c != '\r' && c != '\n') continue;
    // A final CR may be the first half of CR LF: wait for the next byte.
    if (c == '\r' && i == len - 1) break;
    // A CR alone ends no line: a peer that reads it as text would see one
    // header where this reader sees two ("X-A: a\rContent-Length: 5").
    if (c == '\r' && buf[i + 1] != '\n') {
      removeFront(buf, inoutLen, lineStart);
      return BRERR_INVAL;
    }
    const int next = c == '\r' ? i + 2 : i + 1;
    buf[i] = '\0';
    char* line = buf + lineStart;
    int rc = 0;
    if (!parser->started) {
      if (callbacks->statusLine != NULL) rc = callbacks->statusLine(parser, line, arg);
      if (rc < 0) {
        removeFront(buf, inoutLen, next - 1);
        return rc;
      }
      parser->started = 1;
    } else if (i == lineStart) {
      return endOfHeader(parser, buf, size, inoutLen, next, callbacks, arg);
    } else {
      rc = headerLine(parser, line, callbacks, arg);
      if (rc != 0) {
        removeFront(buf, inoutLen, next - 1);
        return rc;
      }
    }
    lineStart = next;
    i = next - 1;
  }
  removeFront(buf, inoutLen, lineStart);
  return BRERR_TRYAGAIN;
}
