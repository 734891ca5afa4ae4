// zvimgpng: PNG streams into 24-bit images, over libpng's read side.
//
// Any PNG that reduces to 8-bit RGB is decoded at full size: grey and
// palette pictures are expanded, 16-bit samples keep their high byte,
// transparency becomes alpha and the alpha is then dropped (not blended).
// Grey with alpha is refused.  PNG has no scaling while decoding, so the
// header's wanted size is not used; reduction is left to the resampler.
// Every libpng allocation goes through the tracked allocator (brmalloc).
#ifndef ZVIMGPNG_H
#define ZVIMGPNG_H

#include "zvimg.h"

// ZVImageDecoder__newPNG (declared in zvimg.h): a new decoder with count 1
// and no stream; 0.
//
// decodeHeader: checks the first min(len, 4) bytes against the PNG
// signature; 0, or BRERR_UNSUPPORTED on a mismatch.  The rest of data is served before the
// stream and must stay valid until decodeImage returns.  Does not write the
// header.
//
// decodeImage: references the stream until the decoder is released.
// Returns BRERR_INVAL when libpng cannot create its structures; BRERR_NOSPACE when the picture
// declares more than 64 megapixels (refused before anything is allocated
// for it); BRERR_INVAL after "Unsupported bit depth: %d" for a layout that does not
// reduce to 24 bits (grey with alpha gives 16); BRERR_UNSPECIFIED after "Failed decoding
// PNG!" for any libpng error ("PNG ERROR: %s"), a stream that ends early or
// fails, and the "iCCP: CRC error" warning, which is taken as fatal.
// Nothing is handed out and nothing is leaked on failure.

#endif
