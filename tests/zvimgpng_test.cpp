#include "zvimgpng.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brmalloc.h"
#include "imgoracle.h"
#include "logcapture.h"
#include "pyoracle.h"

namespace {

// Python writes each PNG with zlib and struct, and beside it the RGB it
// means with alpha dropped: high bytes of 16-bit samples, palette entries
// looked up, 1-bit grey as 0 or 255.
const char* kWriter = R"PY(
import struct, zlib, sys, os, random
out = sys.argv[1] if len(sys.argv) > 1 else OUTDIR
def chunk(t, d, badcrc=False):
    c = zlib.crc32(t + d) & 0xffffffff
    if badcrc: c ^= 1
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', c)
def png(w, h, depth, ctype, rows, pre=b'', after=b''):
    ihdr = struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, 0)
    raw = b''.join(b'\0' + r for r in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + pre +
            chunk(b'IDAT', zlib.compress(raw)) + after + chunk(b'IEND', b''))
def save(name, data, rgb=None):
    open(os.path.join(out, name + '.png'), 'wb').write(data)
    if rgb is not None: open(os.path.join(out, name + '.rgb'), 'wb').write(bytes(rgb))
rnd = random.Random(5)
W, H = 13, 7
# 1-bit grey
bits = [[rnd.randrange(2) for x in range(W)] for y in range(H)]
rows = []
for r in bits:
    b = bytearray((W + 7) // 8)
    for x, v in enumerate(r):
        if v: b[x // 8] |= 0x80 >> (x % 8)
    rows.append(bytes(b))
save('grey1', png(W, H, 1, 0, rows), [c for r in bits for v in r for c in (255 * v,) * 3])
# palette with tRNS
pal = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for i in range(6)]
idx = [[rnd.randrange(6) for x in range(W)] for y in range(H)]
pre = chunk(b'PLTE', bytes(c for p in pal for c in p)) + chunk(b'tRNS', bytes([0, 128, 255]))
save('palette_trns', png(W, H, 8, 3, [bytes(r) for r in idx], pre),
     [c for r in idx for i in r for c in pal[i]])
# 16-bit RGB
s16 = [[rnd.randrange(65536) for x in range(W * 3)] for y in range(H)]
save('rgb16', png(W, H, 16, 2, [struct.pack('>%dH' % (W * 3), *r) for r in s16]),
     [v >> 8 for r in s16 for v in r])
# RGBA
s8 = [[rnd.randrange(256) for x in range(W * 4)] for y in range(H)]
save('rgba', png(W, H, 8, 6, [bytes(r) for r in s8]),
     [v for r in s8 for i, v in enumerate(r) if i % 4 != 3])
# 16-bit grey
g16 = [[rnd.randrange(65536) for x in range(W)] for y in range(H)]
save('grey16', png(W, H, 16, 0, [struct.pack('>%dH' % W, *r) for r in g16]),
     [c for r in g16 for v in r for c in (v >> 8,) * 3])
# plain RGB, the source of the interlaced one
rgb = [[rnd.randrange(256) for x in range(W * 3)] for y in range(H)]
save('rgb8', png(W, H, 8, 2, [bytes(r) for r in rgb]), [v for r in rgb for v in r])
# grey with alpha
save('greyalpha', png(W, H, 8, 4, [bytes(2 * W) for y in range(H)]))
# a colour profile whose CRC is wrong
iccp = chunk(b'iCCP', b'icc\0\0' + zlib.compress(b'x' * 200), badcrc=True)
save('iccp_badcrc', png(W, H, 8, 2, [bytes(r) for r in rgb], iccp))
# truncated inside IDAT
whole = png(W, H, 8, 2, [bytes(r) for r in rgb])
save('truncated', whole[:len(whole) - 30])
# a text chunk that announces 100 MB the file does not hold
hdr = struct.pack('>IIBBBBB', W, H, 8, 2, 0, 0, 0)
save('hugetext', b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', hdr) + struct.pack('>I', 100000000) +
     b'tEXtComment\0' + b'x' * 100)
# 60 bytes that declare 100000 x 100000 pixels
save('bomb', png(100000, 100000, 8, 2, []))
)PY";

class ZVImgPngTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kestrune_png_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    run_python(std::string("OUTDIR = '") + dir_ + "'\n" + kWriter);
    // The interlaced copy comes from ImageMagick, which keeps 8-bit RGB.
    int status = 0;
    run_command("convert " + dir_ + "/rgb8.png -interlace PNG PNG24:" + dir_ + "/interlaced.png",
                &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() { run_command("rm -rf " + dir_); }
  std::string file(const std::string& name) { return read_whole_file(dir_ + "/" + name); }

  static std::string dir_;
};

std::string ZVImgPngTest::dir_;

}  // namespace

TEST_F(ZVImgPngTest, LayoutsReduceToRgbWithAlphaDropped) {
  struct Case {
    const char* png;
    const char* rgb;
  } cases[] = {
      {"grey1", "grey1"},   {"palette_trns", "palette_trns"}, {"rgb16", "rgb16"},
      {"rgba", "rgba"},     {"grey16", "grey16"},             {"rgb8", "rgb8"},
      {"interlaced", "rgb8"},
  };
  int status = 0;
  std::string info = run_command("identify -format '%[interlace]' " + dir_ + "/interlaced.png",
                                 &status);
  EXPECT_NE(info.find("PNG"), std::string::npos) << info;
  for (const Case& c : cases) {
    std::string png = file(std::string(c.png) + ".png");
    ASSERT_FALSE(png.empty()) << c.png;
    IZVImg* img = NULL;
    // A wanted size has no effect on a PNG before the post-decode step.
    ASSERT_EQ(decode_bytes(&img, png, 4, 4, ZVIMG_FLAG_NOSCALE, 7), BRERR_NONE) << c.png;
    Raster r = raster_of(img);
    EXPECT_EQ(r.width, 13);
    EXPECT_EQ(r.height, 7);
    EXPECT_TRUE(r.rgb == file(std::string(c.rgb) + ".rgb")) << c.png;
    img->dnref();
  }
}

TEST_F(ZVImgPngTest, RefusalsAndDamage) {
  struct Case {
    const char* png;
    brerror_t want;
    const char* line;
  } cases[] = {
      {"greyalpha", BRERR_INVAL, "Unsupported bit depth: 16"},
      {"iccp_badcrc", BRERR_UNSPECIFIED, "PNG WARN: iCCP: CRC error"},
      {"truncated", BRERR_UNSPECIFIED, "Failed decoding PNG!"},
      {"hugetext", BRERR_UNSPECIFIED, "chunk data is too large"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    brmalloc_alloc__lock();
    uint32_t live = g_brmalloc_nallocs;
    brmalloc_alloc__unlock();
    IZVImg* img = (IZVImg*)0x1;
    EXPECT_EQ(decode_bytes(&img, file(std::string(c.png) + ".png"), 0, 0, 0), c.want) << c.png;
    EXPECT_EQ(img, (IZVImg*)0x1);
    EXPECT_TRUE(log.contains(c.line)) << c.png;
    brmalloc_alloc__lock();
    EXPECT_EQ(g_brmalloc_nallocs, live) << c.png << ": libpng memory left behind";
    EXPECT_LT(g_brmalloc_maxbytes, 4u << 20) << c.png;
    brmalloc_alloc__unlock();
  }
}

TEST_F(ZVImgPngTest, SizeBombIsRefusedBeforeAllocating) {
  std::string bomb = file("bomb.png");
  ASSERT_LT(bomb.size(), 100u);
  LogCapture log;
  brlog_setverbosity(16);
  brmalloc_alloc__lock();
  uint32_t live = g_brmalloc_nallocs;
  brmalloc_alloc__unlock();
  IZVImg* img = (IZVImg*)0x1;
  EXPECT_EQ(decode_bytes(&img, bomb, 0, 0, 0), BRERR_NOSPACE);
  brlog_setverbosity(8);
  EXPECT_EQ(img, (IZVImg*)0x1);
  EXPECT_FALSE(log.contains("Allocating"));
  brmalloc_alloc__lock();
  EXPECT_EQ(g_brmalloc_nallocs, live);
  // libpng's own blocks for the header stay small.
  EXPECT_LT(g_brmalloc_maxbytes, 4u << 20);
  brmalloc_alloc__unlock();
}

TEST_F(ZVImgPngTest, SignatureIsCheckedByTheDecoder) {
  IZVImgDecoder* dec = NULL;
  ASSERT_EQ(ZVImageDecoder__newPNG(&dec), BRERR_NONE);
  ZVImgHeader hdr = {5, 6, 0};
  EXPECT_EQ(dec->decodeHeader(&hdr, (const unsigned char*)"\x88PNG", 4, NULL), BRERR_UNSUPPORTED);
  EXPECT_EQ(hdr.width, 5);
  dec->dnref();
}
