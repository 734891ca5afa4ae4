/*
 * Checks the PNG decoder against outside tools. One setup per suite has Python write small PNGs,
 * some with the raw RGB they should decode to, into a temporary directory that the tests share
 * through dir_ and file(). The tests decode with decode_bytes, turn the image into plain RGB with
 * raster_of, and compare it with Python's bytes, ImageMagick's flattening or vipsthumbnail's
 * thumbnails. The refusal tests look instead at the return code, the untouched out pointer, the
 * log and the allocator's counters. The colour profile has to be on disk before the Python script
 * runs, because the script embeds it.
 */
#include "zvimgpng.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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
# grey with alpha, 8 and 16 bits
ga = [[rnd.randrange(256) for x in range(W * 2)] for y in range(H)]
save('greyalpha', png(W, H, 8, 4, [bytes(r) for r in ga]))
ga16 = [[rnd.randrange(65536) for x in range(W * 2)] for y in range(H)]
save('greyalpha16', png(W, H, 16, 4, [struct.pack('>%dH' % (W * 2), *r) for r in ga16]))
# RGB with a colour profile
icc = open(os.path.join(out, 'test.icc'), 'rb').read()
save('rgb_iccp', png(W, H, 8, 2, [bytes(r) for r in rgb], chunk(b'iCCP', b'test\0\0' + zlib.compress(icc))))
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

// gtest runs the setup and teardown once for the whole suite, so the generated files are shared: a
// test may add files under new names but must not alter the ones the setup wrote.
class ZVImgPngTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kestrune_png_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(write_test_profile(dir_ + "/test.icc", 3000));
    // The script takes its directory from OUTDIR when it gets no argument, so the assignment is
    // put in front of its text.
    run_python(std::string("OUTDIR = '") + dir_ + "'\n" + kWriter);
    // The interlaced copy comes from ImageMagick, which keeps 8-bit RGB.
    int status = 0;
    // The PNG24: prefix forces plain RGB output. The pixels equal those of rgb8.png, which lets
    // rgb8.rgb serve as the expected result for the interlaced copy too.
    run_command("convert " + dir_ + "/rgb8.png -interlace PNG PNG24:" + dir_ + "/interlaced.png",
                &status);
    ASSERT_EQ(status, 0);
  }
  // If mkdtemp failed, dir_ is still empty and the command names no target.
  static void TearDownTestSuite() { run_command("rm -rf " + dir_); }
  std::string file(const std::string& name) { return read_whole_file(dir_ + "/" + name); }

  static std::string dir_;
};

std::string ZVImgPngTest::dir_;

}  // namespace

// palette_trns and rgba are left out although the script writes .rgb files for them: those files
// just drop the alpha, while the decoder lays transparent pixels on white, so the bytes would
// differ.
TEST_F(ZVImgPngTest, LayoutsReduceToRgb) {
  struct Case {
    const char* png;
    const char* rgb;
  } cases[] = {
      {"grey1", "grey1"},   {"rgb16", "rgb16"}, {"grey16", "grey16"},
      {"rgb8", "rgb8"},     {"interlaced", "rgb8"},
  };
  // Confirms that the converted file really is interlaced; otherwise its case would only repeat
  // the rgb8 one.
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
    // EXPECT_TRUE on the comparison keeps 273 raw bytes (13 x 7 x 3) out of a failure message.
    EXPECT_TRUE(r.rgb == file(std::string(c.rgb) + ".rgb")) << c.png;
    img->dnref();
  }
}

// Every picture with transparency (a palette's, grey or colour with alpha,
// 8 or 16 bits, interlaced) is laid on white as ImageMagick's -flatten lays
// it, so the colours under transparent pixels never show.
TEST_F(ZVImgPngTest, TransparencyIsComposedOntoWhiteAsImageMagickDoes) {
  int status = 0;
  run_command("convert " + dir_ + "/rgba.png -interlace PNG PNG32:" + dir_ + "/rgba_interlaced.png", &status);
  ASSERT_EQ(status, 0);
  for (const char* name : {"palette_trns", "rgba", "greyalpha", "greyalpha16", "rgba_interlaced"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + name + ".png";
    // The rgb: output has no header, so its length is exactly width x height x 3 and can be
    // compared with the raster directly.
    std::string want = run_command("convert " + path + " -background white -flatten -depth 8 rgb:-", &status);
    ASSERT_EQ(status, 0);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, read_whole_file(path), 0, 0, 0, 5), BRERR_NONE);
    Raster r = raster_of(img);
    img->dnref();
    // Equal sizes are asserted first because the loop below indexes both strings with one counter.
    ASSERT_EQ(r.rgb.size(), want.size());
    // The largest difference of a single sample is kept, and one level is allowed for rounding in
    // the blend. The casts matter where char is signed: 0x7f and 0x80 would otherwise read as 127
    // and -128 and differ by 255 instead of 1.
    int worst = 0;
    for (size_t i = 0; i < want.size(); i++)
      worst = std::max(worst, abs((unsigned char)r.rgb[i] - (unsigned char)want[i]));
    EXPECT_LE(worst, 1);
  }
}

// The iCCP profile rides along as vipsthumbnail keeps it, only when asked for.
TEST_F(ZVImgPngTest, ProfileIsKeptWhenAsked) {
  const std::string path = dir_ + "/rgb_iccp.png";
  // ImageMagick extracts the profile from the PNG and it must equal test.icc, so a fault in the
  // generated file shows up here and not as a decoder failure below.
  const std::string icc = run_command("convert " + path + " icc:-");
  ASSERT_TRUE(icc == file("test.icc"));
  for (unsigned flags : {0u, (unsigned)ZVIMG_FLAG_KEEPICC}) {
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, read_whole_file(path), 0, 0, flags), BRERR_NONE);
    ZVImg* z = static_cast<ZVImg*>(img);
    // Without the flag the expected profile is the empty string, so iccLength() has to be 0 even
    // though the file carries a profile.
    EXPECT_TRUE(std::string((const char*)z->iccProfile(), z->iccLength()) == (flags ? icc : "")) << flags;
    img->dnref();
  }
}

// Each damaged file must fail with its code and log text, leave the caller's pointer alone and
// give back what was allocated on the way.
TEST_F(ZVImgPngTest, RefusalsAndDamage) {
  struct Case {
    const char* png;
    brerror_t want;
    const char* line;
  } cases[] = {
      {"iccp_badcrc", BRERR_UNSPECIFIED, "PNG WARN: iCCP: CRC error"},
      {"truncated", BRERR_UNSPECIFIED, "Failed decoding PNG!"},
      {"hugetext", BRERR_UNSPECIFIED, "chunk data is too large"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The allocator's counters are read under its lock, here and after the decode; the difference
    // between the two readings is what the decode left behind.
    brmalloc_alloc__lock();
    uint32_t live = g_brmalloc_nallocs;
    brmalloc_alloc__unlock();
    // A sentinel that is neither NULL nor a real image shows a write to the out pointer on
    // failure, even a write of NULL.
    IZVImg* img = (IZVImg*)0x1;
    EXPECT_EQ(decode_bytes(&img, file(std::string(c.png) + ".png"), 0, 0, 0), c.want) << c.png;
    EXPECT_EQ(img, (IZVImg*)0x1);
    EXPECT_TRUE(log.contains(c.line)) << c.png;
    brmalloc_alloc__lock();
    EXPECT_EQ(g_brmalloc_nallocs, live) << c.png << ": libpng memory left behind";
    // The bound is 4 x 1048576 = 4194304 bytes. The hugetext file announces a chunk of 100000000
    // bytes, so reserving the announced length would go far past it.
    EXPECT_LT(g_brmalloc_maxbytes, 4u << 20) << c.png;
    brmalloc_alloc__unlock();
  }
}

TEST_F(ZVImgPngTest, SizeBombIsRefusedBeforeAllocating) {
  std::string bomb = file("bomb.png");
  // The file is tiny while its header declares 100000 x 100000 pixels, which is 30000000000 bytes
  // of RGB, so the refusal has to rest on the declared size.
  ASSERT_LT(bomb.size(), 100u);
  LogCapture log;
  // Verbosity is raised before the decode so that detailed lines can reach the capture; at the
  // usual level a missing "Allocating" line would prove less. It goes back to 8 afterwards for the
  // tests that follow.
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

// A picture over 64 megapixels (9000 x 8000, 72 MP) is reduced as its rows
// are read into what the request fits or covers, as vipsthumbnail makes its
// thumbnails, and no image larger than the result is ever allocated; an
// interlaced one is reduced from its first pass (every eighth pixel of
// every eighth row; it is drawn in 8 x 8 blocks, so that this pass sees
// what vipsthumbnail averages).  One with no size asked for, or an
// interlaced one asked for more than its first pass holds, is refused.
TEST_F(ZVImgPngTest, OverTheLimitIsReducedWhileRead) {
  // Two pictures are written, path and path + ".interlaced". In the plain one the row offset is at
  // most 3 x 1364 = 4092, inside the 4096 spare bytes of base, so each slice is a full row. In the
  // interlaced one a pass with column step dx holds 8 / dx pixels of each 8-pixel block, so each
  // block colour is repeated that often: once in the first pass, eight times in the last.
  const std::string path = dir_ + "/huge.png";
  run_python("import struct, zlib\n"
             "W, H = 9000, 8000\n"
             "base = bytes((x * 7 // 300 + (x % 3) * 80) & 255 for x in range(W * 3 + 4096))\n"
             "z = zlib.compressobj(1)\n"
             "parts = []\n"
             "for y in range(H):\n"
             "    o = 3 * ((y // 8) % 1365)\n"
             "    parts.append(z.compress(b'\\0' + base[o:o + W * 3]))\n"
             "parts.append(z.flush())\n"
             "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)\n"
             "open('" + path + "', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 2, 0, 0, 0))"
             " + chunk(b'IDAT', b''.join(parts)) + chunk(b'IEND', b''))\n"
             "BW, BH = W // 8, H // 8\n"
             "blocks = [b''.join(bytes((bx * 255 // BW, by * 255 // BH, (bx // 16 + by // 16) * 40 & 255))"
             " for bx in range(BW)) for by in range(BH)]\n"
             "z = zlib.compressobj(1)\n"
             "parts = []\n"
             "adam7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))\n"
             "for x0, y0, dx, dy in adam7:\n"
             "    rows = [b''.join(b[i:i + 3] * (8 // dx) for i in range(0, len(b), 3)) for b in blocks]\n"
             "    for y in range(y0, H, dy):\n"
             "        parts.append(z.compress(b'\\0' + rows[y // 8]))\n"
             "parts.append(z.flush())\n"
             "open('" + path + ".interlaced', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'"
             " + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 2, 0, 0, 1))"
             " + chunk(b'IDAT', b''.join(parts)) + chunk(b'IEND', b''))\n");
  const std::string png = read_whole_file(path);
  ASSERT_GT(png.size(), 1000u);
  // The first case fits the picture into a square: 9000 x 8000 becomes 1024 wide and about 910
  // high. The second covers a square and crops it: the reduction to height 160 is 180 wide, and
  // the centre 160 columns stay.
  struct Case {
    unsigned flags;
    int side;
    const char* vipsArgs;
  } cases[] = {
      {ZVIMG_FLAG_KEEPICC, 1024, "--size 1024x1024"},
      {ZVIMG_FLAG_KEEPICC | ZVIMG_FLAG_CROP, 160, "--size 160x160 --smartcrop centre"},
  };
  // The loop variable hides the fixture's file() method, so the bytes are read by full path.
  for (const std::string& file : {path, path + ".interlaced"}) {
    const std::string bytes = read_whole_file(file);
    for (const Case& c : cases) {
      SCOPED_TRACE(file + " " + c.vipsArgs);
      const std::string v = dir_ + "/huge_vips.png";
      int status = 0;
      run_command("vipsthumbnail " + file + " " + c.vipsArgs + " -o " + v, &status);
      ASSERT_EQ(status, 0);
      std::string vips = run_command("convert " + v + " -depth 8 ppm:-");
      Raster want = parse_ppm(vips);
      ASSERT_GT(want.width, 0);
      LogCapture log;
      brlog_setverbosity(16);
      IZVImg* img = NULL;
      ASSERT_EQ(decode_bytes(&img, bytes, c.side, c.side, c.flags), BRERR_NONE);
      brlog_setverbosity(8);
      Raster got = raster_of(img);
      img->dnref();
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      // psnr compares pixel by pixel, so it is skipped when the sizes differ; the two expectations
      // above have then already failed.
      if (got.width == want.width && got.height == want.height) {
        // The two reductions need not match exactly. By the usual definition for 8-bit samples, 30
        // dB is a mean squared error of about 65, or roughly 8 levels.
        EXPECT_GT(psnr(got, want), 30.0);
      }
      for (const LogLine& l : log.lines()) {
        int w = 0, h = 0;
        if (sscanf(l.text.c_str(), "Image %d x %d", &w, &h) == 2) {
          // The limit of 1048576 pixels is tight enough to catch a buffer for the whole first
          // pass, which is 1125 x 1000 = 1125000 pixels, and not just one for the full picture.
          // The product is taken in 64 bits so a larger logged size cannot overflow int.
          EXPECT_LE((int64_t)w * h, 1024 * 1024) << l.text;
        }
      }
    }
  }
  // One sentinel serves all three refusals: no size given, a size cancelled by NOSCALE, and 2000
  // asked of a first pass that is 1125 x 1000.
  IZVImg* img = (IZVImg*)0x1;
  EXPECT_EQ(decode_bytes(&img, png, 0, 0, 0), BRERR_NOSPACE);
  EXPECT_EQ(decode_bytes(&img, png, 1024, 1024, ZVIMG_FLAG_NOSCALE), BRERR_NOSPACE);
  EXPECT_EQ(decode_bytes(&img, read_whole_file(path + ".interlaced"), 2000, 2000, 0), BRERR_NOSPACE);
  EXPECT_EQ(img, (IZVImg*)0x1);
  unlink(path.c_str());
  unlink((path + ".interlaced").c_str());
}

TEST_F(ZVImgPngTest, SignatureIsCheckedByTheDecoder) {
  IZVImgDecoder* dec = NULL;
  ASSERT_EQ(ZVImageDecoder__newPNG(&dec), BRERR_NONE);
  ZVImgHeader hdr = {5, 6, 0};
  // The first byte is 0x88 where a PNG starts with 0x89. The decoder must say the format is
  // unsupported and leave the caller's header as it was.
  EXPECT_EQ(dec->decodeHeader(&hdr, (const unsigned char*)"\x88PNG", 4, NULL), BRERR_UNSUPPORTED);
  EXPECT_EQ(hdr.width, 5);
  dec->dnref();
}
