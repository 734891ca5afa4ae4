// Any MP3 on the user's disk reaches the ID3 reader: whatever the tag holds,
// the parse must end without reading outside its slices or allocating
// beyond the picture bound, and a picture item must read back.
#include <stdint.h>

#include <string>

#include "../fmtfuzz.h"
#include "zvfmtid3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fmt_fuzz_one(std::string("ID3", 3) + std::string((const char*)data, size), ZVFmtImplFactId3);
  return 0;
}
