// Version texts come from the service's replies.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "zvversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  unsigned out[4];
  if (zvversion__parse(text.c_str(), out) != 0) abort();
  return 0;
}
