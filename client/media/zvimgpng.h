// zvimgpng: PNG streams into 24-bit images, over libpng's read side.
//
// Any PNG is decoded to 8-bit RGB: grey and palette pictures are expanded,
// 16-bit samples keep their high byte, and a picture with transparency (an
// alpha channel, grey with alpha included, or a tRNS colour) is laid on
// white.  PNG has no scaling while decoding: a picture within 64 megapixels
// is decoded whole and reduction is left to the resampler; a larger one is
// reduced row by row as it is read.  Every libpng allocation goes through
// the tracked allocator (brmalloc).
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
// decodeImage: references the stream until the decoder is released.  With
// flag 0x10 the image carries the iCCP profile.  A picture over 64
// megapixels, not interlaced, with a wanted size in the header (both sides
// above 0, no flag 0x08) is reduced while it is read to the size
// ZVImg__fitSize gives for the wanted box (flag 0x04: the size whose shorter
// side covers the box's larger side), holding one row and the result.
// Returns BRERR_INVAL when libpng cannot create its structures; BRERR_NOSPACE for any
// other picture over 64 megapixels (refused before anything is allocated
// for it); BRERR_UNSPECIFIED after "Failed decoding PNG!" for any libpng error
// ("PNG ERROR: %s"), a stream that ends early or fails, and the "iCCP: CRC
// error" warning, which is taken as fatal.  Nothing is handed out and
// nothing is leaked on failure.

#endif
