// Any file on the user's disk that starts like a JPEG reaches the decoder:
// whatever the bytes and however the reads split them, decoding must end in
// an error or a whole image, and a decoded image must scale and encode.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "../imgfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pictures above a megapixel after the deepest reduction only cost time.
  img_fuzz_one(data, size, "\xff\xd8", 1u << 20);
  return 0;
}
