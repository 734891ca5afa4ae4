// Paths and numbers arrive from HTTP requests and headers: canonicalisation
// may only shrink a path, and the number readers must end inside the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brstr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  const size_t len = strlen(text.c_str());

  std::string path = text;
  if (brstrcanon(&path[0]) == 0 && strlen(path.c_str()) > len) abort();

  static const int bases[] = {0, 10, 16, 7};
  for (int base : bases) {
    char* end = nullptr;
    brstrtoul(text.c_str(), &end, base);
    if (end < text.c_str() || end > text.c_str() + len) abort();
    brstrtoll(text.c_str(), &end, base);
    if (end < text.c_str() || end > text.c_str() + len) abort();
  }

  std::string trimmed = text;
  const char* t = brstrtrim(&trimmed[0]);
  if (strlen(t) > len) abort();
  return 0;
}
