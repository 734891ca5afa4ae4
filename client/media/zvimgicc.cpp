#include "zvimgicc.h"

#include <lcms2.h>

#include "brlog.h"

#define LOGDOMAIN "IMGICC"

// The header's fields are big-endian wherever the profile was made.
static uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint32_t ZVImgICC__colourSpace(const unsigned char* profile, uint32_t len) {
  if (profile == nullptr || len < 128) return 0;
  return be32(profile + 16);
}

ZVImgICCTransform::~ZVImgICCTransform() {
  if (xform_ != nullptr) cmsDeleteTransform((cmsHTRANSFORM)xform_);
}

brerror_t ZVImgICCTransform::initInvertedCMYK(const unsigned char* profile, uint32_t len) {
  if (xform_ != nullptr || ZVImgICC__colourSpace(profile, len) != ZVIMGICC_SPACE_CMYK) return BRERR_INVAL;
  cmsHPROFILE in = cmsOpenProfileFromMem(profile, len);
  if (in == nullptr) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "CMYK profile of %u bytes unreadable", len);
    return BRERR_INVAL;
  }
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM x = nullptr;
  if (out != nullptr && cmsGetColorSpace(in) == cmsSigCmykData) {
    // The intent the profile's maker chose (its header's): a picture
    // separated through a press profile's perceptual tables comes back to
    // its colours through them, where the colorimetric ones shift them.
    cmsUInt32Number intent = cmsGetHeaderRenderingIntent(in);
    if (intent > INTENT_ABSOLUTE_COLORIMETRIC) intent = INTENT_PERCEPTUAL;
    x = cmsCreateTransform(in, TYPE_CMYK_8_REV, out, TYPE_RGB_8, intent, 0);
  }
  if (out != nullptr) cmsCloseProfile(out);
  cmsCloseProfile(in);
  if (x == nullptr) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "No transform from the CMYK profile of %u bytes to sRGB", len);
    return BRERR_INVAL;
  }
  xform_ = x;
  return BRERR_NONE;
}

void ZVImgICCTransform::apply(const unsigned char* cmyk, unsigned char* rgb, unsigned width) const {
  cmsDoTransform((cmsHTRANSFORM)xform_, cmyk, rgb, width);
}
