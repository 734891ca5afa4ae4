// Any JPEG on the user's disk reaches the EXIF reader: whatever the segment
// holds, the parse must end without reading outside its slices, and every
// item must be a terminated text.
#include <stdint.h>

#include <string>

#include "../fmtfuzz.h"
#include "zvfmtexif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fmt_fuzz_one(std::string("\xff\xd8\xff\xe1", 4) + std::string((const char*)data, size),
               ZVFmtImplFactExif);
  return 0;
}
