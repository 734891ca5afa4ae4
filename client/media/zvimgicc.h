// zvimgicc: colour profiles of pictures, over Little CMS.
//
// Previews are RGB (or grey, see zvimgjpeg.h) and carry on the profile of
// the picture they come from, so a viewer shows them as the picture.  A
// profile only fits a preview when it describes the preview's colour space:
// a CMYK picture's profile describes ink, which an RGB preview cannot carry,
// so such a picture is turned into sRGB through its profile instead
// (ZVImgICCTransform) and its preview goes without a profile, which viewers
// take as sRGB.
//
// No locking: a transform belongs to one decoder; Little CMS's own state is
// safe to share between threads.
#ifndef ZVIMGICC_H
#define ZVIMGICC_H

#include <stdint.h>

#include "brerror.h"

// The colour spaces of a profile header (bytes 16 to 19) this system tells
// apart.
#define ZVIMGICC_SPACE_RGB 0x52474220u   // 'RGB '
#define ZVIMGICC_SPACE_GRAY 0x47524159u  // 'GRAY'
#define ZVIMGICC_SPACE_CMYK 0x434D594Bu  // 'CMYK'

// The colour space signature of the profile's header; 0 when len is below
// the 128-byte header.  Reads the header only: a profile that Little CMS
// would refuse still has a colour space here.
uint32_t ZVImgICC__colourSpace(const unsigned char* profile, uint32_t len);

// Turns rows of CMYK samples described by a CMYK profile into sRGB.
class ZVImgICCTransform {
 public:
  ZVImgICCTransform() {}
  ~ZVImgICCTransform();
  ZVImgICCTransform(const ZVImgICCTransform&) = delete;
  ZVImgICCTransform& operator=(const ZVImgICCTransform&) = delete;

  // Prepares the transform from len bytes of profile (not kept) for CMYK
  // samples stored inverted (0 is full ink), as Adobe's applications write
  // them and as every CMYK JPEG is read here (zvimgjpeg.h), with the
  // rendering intent the profile's header names (perceptual when it names
  // none of the four).  0; BRERR_INVAL when
  // this transform is already prepared, the profile is not a CMYK profile or
  // Little CMS cannot read it or build the transform (nothing is kept then).
  BR_MUST_CHECK brerror_t initInvertedCMYK(const unsigned char* profile, uint32_t len);

  // Converts width pixels of 4 bytes at cmyk into 3 bytes of red, green,
  // blue at rgb.  Only on a prepared transform.
  void apply(const unsigned char* cmyk, unsigned char* rgb, unsigned width) const;

  bool ready() const { return xform_ != nullptr; }

 private:
  void* xform_ = nullptr;  // cmsHTRANSFORM
};

#endif
