// Feeds arbitrary text to the base64 decoder, and arbitrary bytes through an
// encode and decode round trip in both alphabets.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zvbase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int len = (int)size;

  const int bound = zvbase64__decode((const char*)data, len, NULL, 0);
  // An exact-size buffer lets the sanitizer see any write past the bound.
  char* out = (char*)malloc(bound > 0 ? bound : 1);
  const int n = zvbase64__decode((const char*)data, len, out, (unsigned)bound);
  if (n > bound) abort();
  free(out);

  const int flags = size > 0 ? data[0] & 3 : 0;
  const int need = zvbase64__encode(data, len, NULL, 0, flags);
  unsigned char* text = (unsigned char*)malloc(need > 0 ? need : 1);
  const int w = zvbase64__encode(data, len, text, need, flags);
  if (w < 0 || w > need) abort();
  char* back = (char*)malloc(size + 3);
  const int r = zvbase64__decode((const char*)text, w, back, (unsigned)size + 3);
  if (r != len || memcmp(back, data, size) != 0) abort();
  free(back);
  free(text);
  return 0;
}
