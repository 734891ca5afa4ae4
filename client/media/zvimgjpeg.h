// zvimgjpeg: JPEG streams into 24-bit images and 24-bit images into JPEG
// streams, over the libjpeg 6b interface (with libjpeg-turbo's ICC profile
// calls).
//
// The decoder reduces the picture while decoding (DCT scaling by 1/2, 1/4
// and 1/8), turns camera pictures upright from their EXIF orientation, turns
// CMYK and YCCK pictures into RGB (through their profile when they have
// one) and can keep the embedded ICC profile.
// Decoding uses the float DCT without fancy upsampling, the same output
// `djpeg -dct float -nosmooth` gives.  It reads the stream forwards only and
// never seeks.  No library message is ever formatted or printed; every codec
// error comes back as BRERR_UNSPECIFIED.
#ifndef ZVIMGJPEG_H
#define ZVIMGJPEG_H

#include <stdio.h>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include "zvimg.h"

// ZVImageDecoder__newJPEG (declared in zvimg.h): a new decoder with count 1
// and its 8192-byte input buffer; 0, or BRERR_NOMEM when the buffer cannot be had.
//
// decodeHeader: data (at most 8192 bytes, BRERR_INVAL beyond) is taken as the first
// bytes of the file.  Reads the header, reports the size at 1/1 in the
// header (width and height swapped for orientations 5 to 8, logging "JPEG
// ORIENTATION -- %d -- Rotated camera").  With flag 0x10 the APP2 markers
// are kept for decodeImage.  0, or BRERR_UNSPECIFIED after "Error while reading header!"
// for any codec error, a suspension (the data ended) included.
//
// decodeImage: reduces by the largest of 1/2, 1/4, 1/8 that the header's
// wanted size allows (flag 0x20: until it fits inside; else until one more
// halving would fit), and further while above 64 megapixels.  Returns BRERR_NOSPACE
// when the picture still exceeds 64 megapixels ("Image too large to decode:
// %d x %d (scaled %d x %d)"), the image allocation's error, BRERR_UNSPECIFIED for a codec
// error ("Error while decoding JPEG: scan %d of %d").  A stream that ends
// inside the scan data is a success ("FAILED TO READ SCANLINE!"): the rows
// never decoded repeat the last decoded row (mid-grey when there is none).
// CMYK and YCCK samples are taken as Adobe's inverted ones (as vips and
// ImageMagick take them); with a CMYK profile in the APP2 "ICC_PROFILE"
// markers (flags or not) they are turned into sRGB through it, else shown
// as ink over white.  With flag 0x10 the image carries the profile of those
// markers, joined when split over several (an incomplete set is dropped),
// when it describes the image: an RGB profile, or a grey one on a grey
// picture.  A CMYK picture's profile, or one of another colour space, is
// not carried (logged "Profile of colour space 0x%08x does not fit the
// picture: dropped" when kept was asked).  Orientations 2 to 8
// hand out the upright copy (ZVImg__orient), with the profile; a value above
// 8 is logged as "UNHANDLED ORIENTATION: %d" and left as stored.

// Encodes a 24-bit image as a JPEG at quality (passed to the library
// unchanged, no forced baseline), optimised Huffman tables, float DCT,
// with the image's ICC profile (if any) in APP2 "ICC_PROFILE" markers, as
// many as it needs.  An image with a grey profile is written with one
// component (its luma), so the profile fits the file.  Writes through
// an 8192-byte buffer; writes taking nothing or answering BRERR_TIMEDOUT/BRERR_TRYAGAIN are
// repeated.  0; BRERR_INVAL for an image that is not 24-bit; BRERR_UNSPECIFIED after "Error while
// encoding JPEG: scanline %d of %d!" for a codec error or a failing write
// ("Failed writing to stream: %d %s").
BR_MUST_CHECK brerror_t ZVImg__encodeToStreamJPEG(IZVImg* image, IZVStream* stream, int quality);

// The APP1 marker processor that reads the EXIF orientation; installed for
// JPEG_APP0 + 1 on every decompressor of this module.
boolean process_app1(j_decompress_ptr cinfo);
// 1 when the first two bytes of a 12-byte IFD entry are the tag 0x0112
// (orientation), resp. 0x8769 (Exif sub-IFD pointer), in the given byte
// order; else 0.
int isOrientationIFDAttr(const char* entry, int littleEndian);
int isExifPointerIFDAttr(const char* entry, int littleEndian);

#endif
