#include "zvimg.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "imgoracle.h"
#include "logcapture.h"
#include "streamfakes.h"

namespace {

// A 24-bit image whose pixel (x, y) is given by fn.
template <class F>
ZVImg* makeImage(int w, int h, F fn, int depth = 24) {
  ZVImg* img = NULL;
  EXPECT_EQ(ZVImg__new(&img, 0, w, h, depth), BRERR_NONE);
  if (img == NULL) return NULL;
  const int B = (depth + 7) / 8;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      unsigned char* p = img->pixels() + (size_t)y * img->getPitch() + (size_t)x * B;
      fn(x, y, p);
    }
  return img;
}

void solid(int, int, unsigned char* p) {
  p[0] = 255;
  p[1] = 128;
  p[2] = 1;
}

}  // namespace

// --- construction ----------------------------------------------------------------------

TEST(ZVImgNew, PitchAndSpareRowsFollowTheDepthAlignment) {
  struct Case {
    int pitch, width, height, depth;
    int wantPitch, wantSize;
  } cases[] = {
      {0, 5, 7, 24, 16, 16 * (7 + 4 - (21 % 4))},   // width 5: 15 bytes round up to 16
      {0, 5, 4, 24, 16, 16 * (4 + 4)},              // 3h mod 4 = 0: four spare rows
      {0, 4, 1, 24, 12, 12 * (1 + 4 - 3)},
      {40, 5, 2, 24, 40, 40 * (2 + 4 - 2)},         // a larger requested pitch wins
      {0, 3, 3, 8, 3, 3 * 4},
      {0, 3, 3, 16, 6, 6 * (3 + 2 - 0)},
      {0, 3, 3, 32, 12, 12 * (3 + 4 - 0)},
  };
  for (const Case& c : cases) {
    ZVImg* img = NULL;
    ASSERT_EQ(ZVImg__new(&img, c.pitch, c.width, c.height, c.depth), BRERR_NONE);
    EXPECT_EQ(img->getPitch(), c.wantPitch) << c.width << "x" << c.height << "@" << c.depth;
    EXPECT_EQ(img->size(), c.wantSize) << c.width << "x" << c.height << "@" << c.depth;
    EXPECT_EQ(img->iccLength(), 0u);
    img->dnref();
  }
}

TEST(ZVImgNew, RefusesWhatItCannotHold) {
  ZVImg* img = (ZVImg*)0x1;
  EXPECT_EQ(ZVImg__new(&img, 0, 10, 10, 12), BRERR_INVAL);
  EXPECT_EQ(ZVImg__new(&img, 0, 0, 10, 24), BRERR_INVAL);
  EXPECT_EQ(ZVImg__new(&img, 0, 100000, 100000, 24), BRERR_NOSPACE);
  EXPECT_EQ(img, (ZVImg*)0x1);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
static int newUnderCappedAddressSpace() {
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = 512u << 20;
  setrlimit(RLIMIT_AS, &lim);
  ZVImg* img = (ZVImg*)0x1;
  brerror_t rc = ZVImg__new(&img, 0, 20000, 20000, 24);
  return rc == BRERR_NOMEM && img == (ZVImg*)0x1 ? 0 : 1;
}

TEST(ZVImgNewDeathTest, AllocationFailureIsReported) {
  // In a child whose address space is capped below the buffer asked for.
  EXPECT_EXIT(exit(newUnderCappedAddressSpace()), ::testing::ExitedWithCode(0), "");
}
#endif

// --- fit and crop ------------------------------------------------------------------------

// The shorter side is rounded to the nearest pixel, as vipsthumbnail sizes
// its output (zvimgjpeg_test asks vipsthumbnail itself for the previews).
TEST(ZVImgCopyScaled, FitRoundsTheShorterSide) {
  struct Case {
    int sw, sh, w, h, ow, oh;
  } cases[] = {
      {4000, 3000, 160, 160, 160, 120}, {3000, 4000, 160, 160, 120, 160},
      {1000, 1000, 160, 160, 160, 160}, {1024, 768, 160, 160, 160, 120},
      {1, 1000, 160, 160, 1, 160},      {1100, 800, 1024, 1024, 1024, 745},
      {2000, 1500, 1024, 1024, 1024, 768}, {640, 480, 1024, 1024, 1024, 768},
      {1920, 1080, 1024, 1024, 1024, 576}, {3000, 2000, 1024, 1024, 1024, 683},
      {2000, 3000, 1024, 1024, 683, 1024}, {10000, 3, 1024, 1024, 1024, 1},
  };
  for (const Case& c : cases) {
    ZVImg* src = NULL;
    ASSERT_EQ(ZVImg__new(&src, 0, c.sw, c.sh, 24), BRERR_NONE);
    memset(src->pixels(), 7, (size_t)src->size());
    IZVImg* out = NULL;
    ASSERT_EQ(ZVImg__copyScaled(&out, src, c.w, c.h, 0), BRERR_NONE);
    EXPECT_EQ(out->getWidth(), c.ow) << c.sw << "x" << c.sh;
    EXPECT_EQ(out->getHeight(), c.oh) << c.sw << "x" << c.sh;
    EXPECT_EQ(out->getDepth(), 24);
    out->dnref();
    src->dnref();
  }
}

TEST(ZVImgCopyScaled, CopiesCarryTheProfile) {
  ZVImg* src = makeImage(300, 200, solid);
  const std::string icc = "a profile\0with a zero";
  ASSERT_EQ(src->setICCProfile((const unsigned char*)icc.data(), (uint32_t)icc.size()), BRERR_NONE);
  for (unsigned flags : {0u, (unsigned)ZVIMG_FLAG_CROP}) {
    IZVImg* out = NULL;
    ASSERT_EQ(ZVImg__copyScaled(&out, src, 160, 160, flags), BRERR_NONE);
    ZVImg* img = static_cast<ZVImg*>(out);
    EXPECT_EQ(std::string((const char*)img->iccProfile(), img->iccLength()), icc) << flags;
    out->dnref();
  }
  src->dnref();
}

TEST(ZVImgCopyScaled, CropTakesTheCentredSquare) {
  // Columns outside 500..3499 (or rows outside 500..3499 when taller) are
  // red; a crop that strays into them shows red in its border pixels.
  for (int tall = 0; tall < 2; tall++) {
    int sw = tall ? 3000 : 4000, sh = tall ? 4000 : 3000;
    ZVImg* src = makeImage(sw, sh, [&](int x, int y, unsigned char* p) {
      int v = tall ? y : x;
      bool inside = v >= 500 && v < 3500;
      p[0] = inside ? 0 : 255;
      p[1] = inside ? 200 : 0;
      p[2] = 0;
    });
    IZVImg* out = NULL;
    ASSERT_EQ(ZVImg__copyScaled(&out, src, 160, 160, ZVIMG_FLAG_CROP), BRERR_NONE);
    Raster r = raster_of(out);
    ASSERT_EQ(r.width, 160);
    ASSERT_EQ(r.height, 160);
    for (size_t i = 0; i < r.rgb.size(); i += 3)
      ASSERT_EQ(std::string(r.rgb, i, 3), std::string("\x00\xc8\x00", 3)) << "pixel " << i / 3;
    out->dnref();
    src->dnref();
  }
}

// --- resampling ------------------------------------------------------------------------

TEST(ZVImgScaledCopy, SameSizeIsTheIdentity) {
  ZVImg* src = makeImage(37, 23, [](int x, int y, unsigned char* p) {
    p[0] = (unsigned char)(x * 7 + y * 13);
    p[1] = (unsigned char)(x * y);
    p[2] = (unsigned char)(255 - x - y);
  });
  IZVImg* out = NULL;
  ASSERT_EQ(ZVImg__copyScaled(&out, src, 37, 23, 0), BRERR_NONE);
  EXPECT_EQ(raster_of(out).rgb, raster_of(src).rgb);
  out->dnref();
  src->dnref();
}

TEST(ZVImgScaledCopy, HugeSpansKeepTheColourExactly) {
  // Each of the 160 x 5 output pixels covers 75 x 80 source pixels: far past
  // what 32-bit sums of byte * 4096 hold.
  ZVImg* src = makeImage(12000, 400, solid);
  IZVImg* out = NULL;
  ASSERT_EQ(ZVImg__copyScaled(&out, src, 160, 160, 0), BRERR_NONE);
  Raster r = raster_of(out);
  EXPECT_EQ(r.width, 160);
  EXPECT_EQ(r.height, 5);
  for (size_t i = 0; i < r.rgb.size(); i += 3)
    ASSERT_EQ(std::string(r.rgb, i, 3), std::string("\xff\x80\x01", 3)) << "pixel " << i / 3;
  out->dnref();
  src->dnref();
}

TEST(ZVImgScaledCopy, HalvingAveragesEachBlock) {
  // 2 x 2 blocks of 0, 10, 20, 30 average to 15 in every channel; a 32-bit
  // image carries the fourth channel the same way.
  for (int depth : {24, 32}) {
    ZVImg* src = makeImage(
        8, 6,
        [&](int x, int y, unsigned char* p) {
          unsigned char v = (unsigned char)(((x & 1) + 2 * (y & 1)) * 10);
          for (int c = 0; c < depth / 8; c++) p[c] = v;
        },
        depth);
    ZVImg* dst = NULL;
    ASSERT_EQ(ZVImg__new(&dst, 0, 4, 3, depth), BRERR_NONE);
    ASSERT_EQ(ZVImg__scaledCopy(dst, src, 0, 0, 0, 0, 4, 3, 8, 6), BRERR_NONE);
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 4; x++)
        for (int c = 0; c < depth / 8; c++)
          EXPECT_EQ(dst->pixels()[y * dst->getPitch() + x * depth / 8 + c], 15);
    dst->dnref();
    src->dnref();
  }
}

TEST(ZVImgScaledCopy, RectanglesOutsideTheImagesAreRefused) {
  ZVImg* src = makeImage(8, 8, solid);
  ZVImg* dst = makeImage(4, 4, solid);
  EXPECT_EQ(ZVImg__scaledCopy(dst, src, 0, 0, 4, 0, 4, 4, 8, 8), BRERR_INVAL);
  EXPECT_EQ(ZVImg__scaledCopy(dst, src, 1, 0, 0, 0, 4, 4, 8, 8), BRERR_INVAL);
  EXPECT_EQ(ZVImg__scaledCopy(dst, src, 0, 0, 0, 0, 0, 4, 8, 8), BRERR_NONE);
  dst->dnref();
  src->dnref();
}

// --- rotation ------------------------------------------------------------------------

// Where each of the eight Exif orientations puts source pixel (x, y), as
// the tag's definition reads: row 0 and column 0 of the stored picture are
// the visual top and left (1), right and top (2 mirrored), bottom and right
// (3), bottom and left (4), left and top (5), right and top (6), left and
// bottom (7), left and bottom turned (8).  zvimgjpeg_test checks the same
// against ImageMagick's -auto-orient.
TEST(ZVImgOrient, EveryOrientationMovesEveryPixel) {
  const int W = 5, H = 3;
  auto id = [](int x, int y, unsigned char* p) {
    p[0] = (unsigned char)x;
    p[1] = (unsigned char)y;
    p[2] = (unsigned char)(x * 16 + y);
  };
  ZVImg* src = makeImage(W, H, id);
  ASSERT_EQ(src->setICCProfile((const unsigned char*)"ICC_PROFILE", 11), BRERR_NONE);
  struct Case {
    int orientation;
    brerror_t (*fn)(ZVImg**, ZVImg*);  // the quarter-turn call that does the same, if any
    void (*map)(int x, int y, int* ox, int* oy);
  } cases[] = {
      {1, NULL, [](int x, int y, int* ox, int* oy) { *ox = x, *oy = y; }},
      {2, NULL, [](int x, int y, int* ox, int* oy) { *ox = W - 1 - x, *oy = y; }},
      {3, ZVImg__rotate180, [](int x, int y, int* ox, int* oy) { *ox = W - 1 - x, *oy = H - 1 - y; }},
      {4, NULL, [](int x, int y, int* ox, int* oy) { *ox = x, *oy = H - 1 - y; }},
      {5, NULL, [](int x, int y, int* ox, int* oy) { *ox = y, *oy = x; }},
      {6, ZVImg__rotate90, [](int x, int y, int* ox, int* oy) { *ox = H - 1 - y, *oy = x; }},
      {7, NULL, [](int x, int y, int* ox, int* oy) { *ox = H - 1 - y, *oy = W - 1 - x; }},
      {8, ZVImg__rotate270, [](int x, int y, int* ox, int* oy) { *ox = y, *oy = W - 1 - x; }},
  };
  for (const Case& c : cases) {
    for (int viaTurn = 0; viaTurn < (c.fn ? 2 : 1); viaTurn++) {
      SCOPED_TRACE(c.orientation);
      ZVImg* out = NULL;
      ASSERT_EQ(viaTurn ? c.fn(&out, src) : ZVImg__orient(&out, src, c.orientation), BRERR_NONE);
      const bool swap = c.orientation >= 5;
      ASSERT_EQ(out->getWidth(), swap ? H : W);
      ASSERT_EQ(out->getHeight(), swap ? W : H);
      // A turned picture is still the same picture: its colours keep their meaning.
      EXPECT_EQ(std::string((const char*)out->iccProfile(), out->iccLength()), "ICC_PROFILE");
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          int ox, oy;
          c.map(x, y, &ox, &oy);
          const unsigned char* p = out->pixels() + oy * out->getPitch() + ox * 3;
          EXPECT_EQ(p[0], x);
          EXPECT_EQ(p[1], y);
          EXPECT_EQ(p[2], x * 16 + y);
        }
      out->dnref();
    }
  }
  ZVImg* out = (ZVImg*)0x1;
  EXPECT_EQ(ZVImg__orient(&out, src, 9), BRERR_INVAL);
  EXPECT_EQ(ZVImg__orient(&out, src, 0), BRERR_INVAL);
  EXPECT_EQ(out, (ZVImg*)0x1);
  src->dnref();
}

// A picture too large to hold, reduced as its rows arrive, comes out as the
// whole-picture resampler makes it from the same rows, up to rounding.
TEST(ZVImgRowReducer, EqualsTheWholePictureResampling) {
  struct Case {
    int sw, sh, dw, dh;
  } cases[] = {{4000, 3000, 1024, 768}, {997, 1499, 160, 241}, {50, 7, 50, 7}, {3000, 3, 1024, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    ZVImg* src = makeImage(c.sw, c.sh, [](int x, int y, unsigned char* p) {
      p[0] = (unsigned char)(x * 7 + y * 3);
      p[1] = (unsigned char)((x / 5) ^ (y / 3));
      p[2] = (unsigned char)(x * y % 251);
    });
    ZVImg* want = NULL;
    ZVImg* got = NULL;
    ASSERT_EQ(ZVImg__new(&want, 0, c.dw, c.dh, 24), BRERR_NONE);
    ASSERT_EQ(ZVImg__new(&got, 0, c.dw, c.dh, 24), BRERR_NONE);
    ASSERT_EQ(ZVImg__scaledCopy(want, src, 0, 0, 0, 0, c.dw, c.dh, c.sw, c.sh), BRERR_NONE);
    {
      ZVImgRowReducer r;
      ASSERT_EQ(r.init(got, c.sw, c.sh), BRERR_NONE);
      for (int y = 0; y < c.sh; y++) r.addRow(src->pixels() + (size_t)y * src->getPitch());
    }
    Raster a = raster_of(want), b = raster_of(got);
    int worst = 0;
    for (size_t i = 0; i < a.rgb.size(); i++)
      worst = std::max(worst, abs((unsigned char)a.rgb[i] - (unsigned char)b.rgb[i]));
    EXPECT_LE(worst, 1);
    want->dnref();
    got->dnref();
    src->dnref();
  }
  ZVImg* dst = makeImage(4, 4, solid);
  ZVImgRowReducer r;
  EXPECT_EQ(r.init(dst, 0, 8), BRERR_INVAL);
  dst->dnref();
}

static void stderrSink(void*, const char* domain, brlog_severity_e, const char* fmt, va_list args) {
  fprintf(stderr, "%s: ", domain);
  vfprintf(stderr, fmt, args);
}

TEST(ZVImgRotateDeathTest, OtherDepthsAbortWithTheSignature) {
  ZVImg* src = NULL;
  ASSERT_EQ(ZVImg__new(&src, 0, 2, 2, 32), BRERR_NONE);
  EXPECT_DEATH(
      {
        brlog__addSink(stderrSink, NULL);
        ZVImg* out = NULL;
        brerror__discard(ZVImg__rotate90(&out, src));  // aborts before it returns
      },
      "brerror_t ZVImg__rotate90\\(ZVImg\\*\\*, ZVImg\\*\\).*ABORTING");
  src->dnref();
}

// --- choosing the decoder ------------------------------------------------------------------

TEST(ZVImgFromStream, FirstBytesChooseTheDecoder) {
  struct Case {
    std::string bytes;
    brerror_t want;
  } cases[] = {
      {"", BRERR_EOF},
      {"\xff", BRERR_NOENT},
      {"GIF89a", BRERR_NOENT},
      // PNG at offsets 1..3 picks the PNG decoder, whose signature check refuses.
      {"xPNG\r\n\x1a\n", BRERR_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    IZVImg* out = (IZVImg*)0x1;
    EXPECT_EQ(decode_bytes(&out, c.bytes, 0, 0, 0), c.want) << c.bytes;
    EXPECT_EQ(out, (IZVImg*)0x1);
  }
  FakeSource failing("");
  failing.script.push_back(BRERR_IO);
  IZVImg* out = NULL;
  EXPECT_EQ(ZVImg__newFromStream(&out, &failing), BRERR_IO);
}
