// Any JPEG on the user's disk reaches the EXIF reader: whatever the segment
// holds, the parse must end without reading outside its slices, and every
// item must be a terminated text.
//
// The first byte chooses the marker of the first segment after SOI (its
// length and contents are the fuzzed bytes that follow): an APP1 (Exif, or
// XMP ahead of the Exif one), an APP2 colour profile, a comment or a JFIF
// APP0, so the walk from a first segment of another kind to the Exif one is
// fuzzed as much as the Exif segment itself.
#include <stdint.h>

#include <string>

#include "../fmtfuzz.h"
#include "zvfmtexif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kFirstMarkers[] = {'\xe1', '\xe2', '\xfe', '\xe0'};
  if (size < 1) return 0;
  std::string bytes = std::string("\xff\xd8\xff", 3) + kFirstMarkers[data[0] % sizeof kFirstMarkers];
  fmt_fuzz_one(bytes + std::string((const char*)data + 1, size - 1), ZVFmtImplFactExif);
  return 0;
}
