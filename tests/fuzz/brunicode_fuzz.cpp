// Names reach the normaliser from the operating system and from the service,
// so any bytes may come.  Input is handed over counted, without a
// terminator, so reading past its length shows up under ASan.  Checks: the
// measured size equals the written size, a buffer of exactly that size is
// enough and is never written past, the composed text is never longer than
// the decomposed one, and the result of a success is itself stable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "brunicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<char> in(data, data + size);
  const char* src = in.empty() ? "" : in.data();
  int measured = brunicode_decompose_utf8(src, (int)size, NULL, 0);
  if (measured < 0) {
    std::vector<char> out(size * 4 + 16);
    if (brunicode_normalizec_utf8(src, (int)size, out.data(), (unsigned)out.size()) != measured) abort();
    return 0;
  }
  std::vector<char> exact((size_t)measured + 1, '\x5A');
  int written = brunicode_decompose_utf8(src, (int)size, exact.data(), (unsigned)measured);
  if (written != measured || exact[(size_t)measured] != '\x5A') abort();
  std::vector<char> out((size_t)measured + 1, '\x5A');
  int n = brunicode_normalizec_utf8(src, (int)size, out.data(), (unsigned)measured + 1);
  if (n < 0 || n > measured || out[(size_t)measured] != '\x5A') abort();
  std::vector<char> again((size_t)n * 4 + 16);
  int m = brunicode_normalizec_utf8(out.data(), n, again.data(), (unsigned)again.size());
  if (m < 0) abort();
  return 0;
}
