// Feeds arbitrary text to the session-token reader.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zvaccesstoken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  ZVAccessToken_s t;
  const brerror_t rc = ZVAccessToken__parse((const char*)data, (int)size, &t, sizeof(t));
  if (rc != 0) {
    static const ZVAccessToken_s zero = {};
    if (rc != -6 || memcmp(&t, &zero, sizeof(t)) != 0) abort();
  } else if (size != 70 || t.reserved0 != 0) {
    abort();
  }
  // The same text as a C string, when it holds no NUL of its own.
  if (memchr(data, 0, size) == NULL) {
    char* text = (char*)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
    if (ZVAccessToken__parse(text, -1, &t, sizeof(t)) != rc) abort();
    free(text);
  }
  return 0;
}
