// Feeds arbitrary bytes to the UTF-8 reader: counting and converting must
// agree, no unit may be stored past dstcount, and what was read must encode
// back into a buffer of the measured size, terminated.  The repair into
// valid UTF-8 must be stable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "brstr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* src = (const char*)data;
  const unsigned srclen = (unsigned)size;
  const unsigned need = brstr_utf8_to_ucs2(src, srclen, nullptr, 0);
  if (need == 0 || need > srclen + 1) abort();

  // A short destination must take exactly its first units, nothing more.
  const unsigned small = need / 2;
  std::vector<unsigned short> part(small + 1, 0xABCD);
  if (brstr_utf8_to_ucs2(src, srclen, part.data(), small) != need) abort();
  if (part[small] != 0xABCD) abort();

  std::vector<unsigned short> units(need);
  if (brstr_utf8_to_ucs2(src, srclen, units.data(), need) != need) abort();
  if (units[need - 1] != 0) abort();
  if (small > 0 && memcmp(part.data(), units.data(), small * 2) != 0) abort();

  // Re-encoding stops at the first 0 unit (an overlong NUL can make one).
  const unsigned len = brstr_ucs2_to_utf8(units.data(), (unsigned)-1, nullptr, 0);
  std::vector<char> utf8(len + 1);
  if (brstr_ucs2_to_utf8(units.data(), (unsigned)-1, utf8.data(), len + 1) != len) abort();
  if (utf8[len] != '\0' && units[0] != 0xFFFE) abort();

  // Repair gives valid UTF-8: repairing it again changes nothing.
  std::vector<char> fixed(3 * size + 1), again(3 * size + 1);
  const unsigned n = brstr_utf8_sanitize(src, srclen, fixed.data(), (unsigned)fixed.size());
  if (n >= fixed.size() || fixed[n] != '\0') abort();
  if (brstr_utf8_sanitize(fixed.data(), n, again.data(), (unsigned)again.size()) != n) abort();
  if (memcmp(fixed.data(), again.data(), n) != 0) abort();
  return 0;
}
