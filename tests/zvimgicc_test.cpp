/*
 * Checks ICC header reading and CMYK conversion on real profiles loaded from kIccDir. The colour
 * space is compared with what the exiftool command prints, so that tool must be runnable. The
 * transform is taken through refused profiles, one successful init, a repeated init and a
 * two-pixel conversion.
 */
#include "zvimgicc.h"

#include <gtest/gtest.h>

#include <string>

#include "imgoracle.h"

namespace {

std::string profile(const char* name) {
  return read_whole_file(kIccDir + name);
}

// The pointer borrows from s; a temporary argument lasts only until the end of the calling
// statement.
const unsigned char* bytes(const std::string& s) {
  return (const unsigned char*)s.data();
}

}  // namespace

// The colour space is the header's, as exiftool reads it.
TEST(ZVImgICC, ColourSpaceIsTheHeaders) {
  for (const char* name : {"srgb.icc", "sgray.icc", "default_cmyk.icc", "lab.icc"}) {
    SCOPED_TRACE(name);
    const std::string p = profile(name);
    ASSERT_GT(p.size(), 128u);
    const uint32_t space = ZVImgICC__colourSpace(bytes(p), (uint32_t)p.size());
    std::string text;
    // Unpacks the signature high byte first: 0x47524159 becomes "GRAY".
    for (int shift = 24; shift >= 0; shift -= 8) text += (char)(space >> shift);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    EXPECT_EQ(text + "\n", run_command("exiftool -s3 -ColorSpaceData " + kIccDir + name));
  }
  // One byte short of the 128-byte ICC header, so 0 is expected.
  EXPECT_EQ(ZVImgICC__colourSpace(bytes(profile("sgray.icc")), 127), 0u);
  EXPECT_EQ(ZVImgICC__colourSpace(nullptr, 0), 0u);
}

// Only a readable CMYK profile makes a transform; inverted samples mean
// 255 = no ink (paper white) and 0 = all four inks (near black).
TEST(ZVImgICC, CmykTransformFromAReadableCmykProfileOnly) {
  const std::string cmyk = profile("default_cmyk.icc");
  struct Case {
    const char* what;
    std::string data;
  } refused[] = {
      {"an RGB profile", profile("srgb.icc")},
      {"a CMYK profile cut short", cmyk.substr(0, 400)},
      {"a CMYK header over nothing", cmyk.substr(0, 128)},
  };
  for (const Case& c : refused) {
    ZVImgICCTransform t;
    EXPECT_EQ(t.initInvertedCMYK(bytes(c.data), (uint32_t)c.data.size()), BRERR_INVAL) << c.what;
    EXPECT_FALSE(t.ready()) << c.what;
  }
  ZVImgICCTransform t;
  ASSERT_EQ(t.initInvertedCMYK(bytes(cmyk), (uint32_t)cmyk.size()), BRERR_NONE);
  ASSERT_TRUE(t.ready());
  // A ready transform refuses a second init, even with the same valid profile.
  EXPECT_EQ(t.initInvertedCMYK(bytes(cmyk), (uint32_t)cmyk.size()), BRERR_INVAL);
  const unsigned char in[8] = {255, 255, 255, 255, 0, 0, 0, 0};
  unsigned char rgb[6] = {0};
  // The count is in pixels: 2 reads 8 bytes and writes 6.
  t.apply(in, rgb, 2);
  for (int c = 0; c < 3; c++) {
    EXPECT_GT(rgb[c], 240) << c;
    EXPECT_LT(rgb[3 + c], 40) << c;
  }
}
