// Feeds arbitrary text to the token validators: no input may pass, since
// no user token is held and no application token was issued.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "brerror.h"
#include "zvrpctoken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  char* text = (char*)malloc(size + 1);
  memcpy(text, data, size);
  text[size] = '\0';
  if (ZVRPCAppTokenValidator(NULL, NULL, NULL, NULL, text) != ZVERRCODE_INVALID_TOKEN) abort();
  if (ZVRPCUserTokenValidator(NULL, NULL, NULL, NULL, text) != ZVERRCODE_INVALID_TOKEN) abort();
  free(text);
  return 0;
}
