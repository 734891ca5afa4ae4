// Any MP4 on the user's disk reaches the box reader: whatever the boxes
// announce, the walk must end (seeking at most where the file allows)
// without reading outside its slices or allocating beyond the cover bound.
#include <stdint.h>

#include <string>

#include "../fmtfuzz.h"
#include "zvfmtaac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fmt_fuzz_one(std::string("\0\0\0\x10" "ftyp", 8) + std::string((const char*)data, size),
               ZVFmtImplFactAac);
  return 0;
}
