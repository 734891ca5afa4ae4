#include "zvimgjpeg.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "imgoracle.h"
#include "logcapture.h"
#include "streamfakes.h"
#include "zvmemstream.h"

namespace {

// A noisy picture made with ImageMagick: texture in every block, so a
// wrong DCT, upsampling or scale shows in many pixels.
std::string makeJpeg(int w, int h, const std::string& extra = "") {
  TempFile p("", ".jpg");
  char cmd[512];
  snprintf(cmd, sizeof cmd,
           "convert -size %dx%d -seed 7 plasma: -attenuate 0.4 +noise Gaussian %s -quality 92 %s", w,
           h, extra.c_str(), p.path().c_str());
  std::string bytes = make_fixture(cmd, p.path());
  EXPECT_FALSE(bytes.empty()) << cmd;
  return bytes;
}

// djpeg of the same library as the reference decoder.
Raster djpeg(const std::string& jpeg, const std::string& opts) {
  TempFile in("", ".jpg");
  FILE* f = fopen(in.path().c_str(), "wb");
  fwrite(jpeg.data(), 1, jpeg.size(), f);
  fclose(f);
  int status = 0;
  std::string ppm = run_command("djpeg -dct float -nosmooth " + opts + " -ppm " + in.path(), &status);
  EXPECT_EQ(status, 0) << "djpeg " << opts;
  return parse_ppm(ppm);
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The payloads of the markers of one type before the first SOS.
std::vector<std::string> markerPayloads(const std::string& jpeg, unsigned char type) {
  std::vector<std::string> out;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && (unsigned char)jpeg[i] == 0xFF) {
    unsigned char m = (unsigned char)jpeg[i + 1];
    size_t len = ((unsigned char)jpeg[i + 2] << 8) | (unsigned char)jpeg[i + 3];
    if (m == 0xDA) break;
    if (m == type) out.push_back(jpeg.substr(i + 4, len - 2));
    i += 2 + len;
  }
  return out;
}

// The offset of the byte after the SOS header.
size_t scanDataStart(const std::string& jpeg) {
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    unsigned char m = (unsigned char)jpeg[i + 1];
    size_t len = ((unsigned char)jpeg[i + 2] << 8) | (unsigned char)jpeg[i + 3];
    if (m == 0xDA) return i + 2 + len;
    i += 2 + len;
  }
  return 0;
}

// The jpeg with one extra marker right after SOI.
std::string withMarker(const std::string& jpeg, unsigned char type, const std::string& payload) {
  std::string seg = "\xff";
  seg += (char)type;
  seg += (char)((payload.size() + 2) >> 8);
  seg += (char)((payload.size() + 2) & 0xff);
  return jpeg.substr(0, 2) + seg + payload + jpeg.substr(2);
}

int decodedRows(LogCapture& log) {
  for (const LogLine& l : log.lines()) {
    int done, total;
    if (sscanf(l.text.c_str(), "Decoded %d of %d scanlines", &done, &total) == 2) return done;
  }
  return -1;
}

}  // namespace

// --- decoding against djpeg ------------------------------------------------------------

TEST(ZVImgJpegDecode, EqualsDjpegAtEveryScale) {
  for (const char* sampling : {"1x1", "2x2"}) {
    std::string jpeg = makeJpeg(643, 481, std::string("-sampling-factor ") + sampling);
    for (int n : {1, 2, 4, 8}) {
      Raster want = djpeg(jpeg, "-scale 1/" + std::to_string(n));
      ASSERT_GT(want.width, 0);
      IZVImg* img = NULL;
      // Asking for the scaled size with the fit flag selects exactly 1/n.
      ASSERT_EQ(decode_bytes(&img, jpeg, want.width, want.height,
                             ZVIMG_FLAG_FITDECODE | ZVIMG_FLAG_NOSCALE, 1000),
                BRERR_NONE);
      Raster got = raster_of(img);
      EXPECT_EQ(got.width, want.width) << sampling << " 1/" << n;
      EXPECT_EQ(got.height, want.height) << sampling << " 1/" << n;
      EXPECT_TRUE(got.rgb == want.rgb) << sampling << " 1/" << n;
      img->dnref();
    }
  }
}

TEST(ZVImgJpegDecode, ScaleChoiceFollowsTheFitFlag) {
  TempFile p("", ".jpg");
  std::string jpeg = make_fixture("convert -size 4000x3000 xc:gray -quality 92 " + p.path(), p.path());
  ASSERT_FALSE(jpeg.empty());
  struct Case {
    unsigned flags;
    int w, h;
    bool postScaled;
  } cases[] = {
      {0x38, 1000, 750, false},   // fit while decoding: 1/4
      {0x18, 2000, 1500, false},  // only until one more halving fits: 1/2, kept
      {0x10, 1024, 767, true},    // 1/2, then fitted after decoding
  };
  for (const Case& c : cases) {
    LogCapture log;
    brlog_setverbosity(16);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, jpeg, 1024, 1024, c.flags), BRERR_NONE);
    brlog_setverbosity(8);
    EXPECT_EQ(img->getWidth(), c.w) << std::hex << c.flags;
    EXPECT_EQ(img->getHeight(), c.h) << std::hex << c.flags;
    EXPECT_EQ(log.contains("NEED TO POST-DECODE SCALE -- 2000x1500 -> 1024x1024"), c.postScaled);
    img->dnref();
  }
  // No wanted size: the decoder's own size.
  IZVImg* img = NULL;
  TextSource src(jpeg);
  ASSERT_EQ(ZVImg__newFromStream(&img, &src), BRERR_NONE);
  EXPECT_EQ(img->getWidth(), 4000);
  EXPECT_EQ(img->getHeight(), 3000);
  img->dnref();
  // A null out decodes and discards.
  EXPECT_EQ(decode_bytes(NULL, jpeg, 160, 160, 0x38), BRERR_NONE);
}

// --- orientation and profile -----------------------------------------------------------------

TEST(ZVImgJpegDecode, OrientationSixIsTurnedClockwise) {
  TempFile p("", ".jpg");
  writeFile(p.path(), makeJpeg(96, 64));
  int status = 0;
  run_command("exiftool -q -n -Orientation=6 -overwrite_original " + p.path(), &status);
  ASSERT_EQ(status, 0);
  std::string jpeg = read_whole_file(p.path());
  Raster stored = djpeg(jpeg, "");
  // ImageMagick turns the reference clockwise, ignoring the tag in a PPM.
  TempFile ppm("", ".ppm");
  writeFile(ppm.path(), std::string("P6 96 64 255\n") + stored.rgb);
  Raster want = parse_ppm(run_command("convert " + ppm.path() + " -rotate 90 ppm:-"));
  ASSERT_EQ(want.width, 64);

  IZVImgDecoder* dec = NULL;
  ASSERT_EQ(ZVImageDecoder__newJPEG(&dec), BRERR_NONE);
  ZVImgHeader hdr = {0, 0, 0};
  std::string rest = jpeg.substr(512);
  TextSource src(rest);
  LogCapture log;
  brlog_setverbosity(16);
  ASSERT_EQ(dec->decodeHeader(&hdr, (const unsigned char*)jpeg.data(), 512, &src), BRERR_NONE);
  brlog_setverbosity(8);
  EXPECT_TRUE(log.contains("JPEG ORIENTATION -- 6 -- Rotated camera"));
  EXPECT_EQ(hdr.width, 64);
  EXPECT_EQ(hdr.height, 96);
  ZVImg* img = NULL;
  ASSERT_EQ(dec->decodeImage(&img, &hdr, &src), BRERR_NONE);
  Raster got = raster_of(img);
  EXPECT_EQ(got.width, 64);
  EXPECT_EQ(got.height, 96);
  EXPECT_TRUE(got.rgb == want.rgb);
  img->dnref();
  dec->dnref();
}

// An XMP segment ahead of the Exif one does not hide the orientation, as
// exiftool reads it from the same file.
TEST(ZVImgJpegDecode, OrientationAfterAnXmpSegment) {
  for (int xmp : {100, 10000}) {
    TempFile p("", ".jpg");
    writeFile(p.path(), makeJpeg(96, 64));
    int status = 0;
    run_command("exiftool -q -n -Orientation=6 -overwrite_original " + p.path(), &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(put_xmp_first(p.path(), xmp));
    ASSERT_EQ(run_command("exiftool -s3 -n -Orientation " + p.path()), "6\n");
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, read_whole_file(p.path()), 0, 0, 0), BRERR_NONE);
    EXPECT_EQ(img->getWidth(), 64) << xmp;
    EXPECT_EQ(img->getHeight(), 96) << xmp;
    img->dnref();
  }
}

TEST(ZVImgJpegDecode, OrientationEntriesAsTheReaderSeesThem) {
  std::string base = makeJpeg(32, 16);
  auto entry = [](bool le, unsigned tag, unsigned value) {
    std::string e(12, '\0');
    e[le ? 0 : 1] = (char)(tag & 0xff);
    e[le ? 1 : 0] = (char)(tag >> 8);
    e[le ? 8 : 9] = (char)value;
    return e;
  };
  auto exif = [&](bool le, const std::string& entries) {
    std::string tiff = le ? std::string("II*\0\x08\0\0\0", 8) : std::string("MM\0*\0\0\0\x08", 8);
    return std::string("Exif\0\0", 6) + tiff + std::string("\x03\0", 2) + entries;
  };
  struct Case {
    std::string payload;
    int orientation;  // what the header's swap and the log show; 0 = none
  } cases[] = {
      {exif(false, entry(false, 0x0112, 6) + std::string(4, '\0')), 6},
      {exif(true, entry(true, 0x0100, 9) + entry(true, 0x0112, 8) + std::string(2, '\0')), 8},
      // An entry that ends exactly with the segment is not examined.
      {exif(true, entry(true, 0x0112, 6)), 0},
      // The Exif pointer ends the walk.
      {exif(true, entry(true, 0x8769, 0) + entry(true, 0x0112, 6) + "xx"), 0},
      {std::string("Exif\0\0", 6) + std::string(15, '\0'), 0},  // 21-byte segment
      {std::string("Exig\0\0MM\0*\0\0\0\x08\0\x01", 16) + entry(false, 0x0112, 6) + "xx", 0},
      {exif(false, entry(false, 0x0112, 5) + "xx"), 5},
  };
  for (const Case& c : cases) {
    std::string jpeg = withMarker(base, 0xE1, c.payload);
    LogCapture log;
    brlog_setverbosity(16);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, jpeg, 0, 0, 0), BRERR_NONE);
    brlog_setverbosity(8);
    bool swapped = c.orientation >= 5;
    EXPECT_EQ(img->getWidth(), c.orientation == 6 || c.orientation == 8 ? 16 : 32);
    EXPECT_EQ(log.contains("JPEG ORIENTATION"), swapped) << c.orientation;
    EXPECT_EQ(log.contains("UNHANDLED ORIENTATION: 5"), c.orientation == 5);
    img->dnref();
  }
  EXPECT_TRUE(isOrientationIFDAttr("\x01\x12", 0));
  EXPECT_TRUE(isOrientationIFDAttr("\x12\x01", 1));
  EXPECT_FALSE(isOrientationIFDAttr("\x12\x01", 0));
  EXPECT_TRUE(isExifPointerIFDAttr("\x87\x69", 0));
  EXPECT_TRUE(isExifPointerIFDAttr("\x69\x87", 1));
}

TEST(ZVImgJpegCodec, ProfileSurvivesDecodeAndEncodeUnlessRotated) {
  std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14);
  for (int i = 0; i < 300; i++) icc += (char)(i * 31);
  std::string jpeg = withMarker(makeJpeg(40, 30), 0xE2, icc);
  struct Case {
    unsigned flags;
    std::string orientation;  // an APP1 added in front, or none
    bool kept;
  } cases[] = {
      {ZVIMG_FLAG_KEEPICC, "", true},
      {0, "", false},
      {ZVIMG_FLAG_KEEPICC,
       std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x03\0\0xx", 30), false},
  };
  for (const Case& c : cases) {
    std::string in = c.orientation.empty() ? jpeg : withMarker(jpeg, 0xE1, c.orientation);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, in, 0, 0, c.flags), BRERR_NONE);
    EXPECT_EQ(static_cast<ZVImg*>(img)->iccLength(), c.kept ? icc.size() : 0u);
    ZVMemStream out(ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED |
                        ZVMEMSTREAM_ALLOCATE,
                    NULL, 4096, NULL);
    ASSERT_EQ(ZVImg__encodeToStreamJPEG(img, &out, 80), BRERR_NONE);
    void* data = NULL;
    brsize_t len = 0;
    EXPECT_EQ(out.getBuffer(&data, &len), BRERR_NONE);
    std::vector<std::string> app2 = markerPayloads(std::string((char*)data, len), 0xE2);
    if (c.kept) {
      ASSERT_EQ(app2.size(), 1u);
      EXPECT_TRUE(app2[0] == icc);
    } else {
      EXPECT_TRUE(app2.empty());
    }
    img->dnref();
  }
}

// --- damaged and hostile files ------------------------------------------------------------------

TEST(ZVImgJpegDecode, CutScanDataFillsTheMissingRows) {
  std::string jpeg = makeJpeg(256, 256);
  size_t sos = scanDataStart(jpeg);
  ASSERT_GT(sos, 0u);
  struct Case {
    size_t cut;
    bool none;  // nothing of the scan decoded: mid-grey
  } cases[] = {{sos + (jpeg.size() - sos) * 6 / 10, false}, {sos, true}};
  for (const Case& c : cases) {
    LogCapture log;
    brlog_setverbosity(16);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, jpeg.substr(0, c.cut), 0, 0, 0), BRERR_NONE);
    brlog_setverbosity(8);
    EXPECT_TRUE(log.contains("FAILED TO READ SCANLINE!"));
    int done = decodedRows(log);
    Raster r = raster_of(img);
    ASSERT_GE(done, 0);
    ASSERT_LT(done, 256);
    const size_t row = 256 * 3;
    std::string fill = c.none ? std::string(row, '\x80') : r.rgb.substr((done - 1) * row, row);
    if (c.none) {
      EXPECT_EQ(done, 0);
    }
    for (int y = done; y < 256; y++) ASSERT_TRUE(r.rgb.substr(y * row, row) == fill) << y;
    // The rows that were decoded are the reference decoder's.
    Raster want = djpeg(jpeg, "");
    EXPECT_TRUE(r.rgb.substr(0, done * row) == want.rgb.substr(0, done * row));
    img->dnref();
  }
}

TEST(ZVImgJpegDecode, HostileHeadersFailCleanly) {
  std::string jpeg = makeJpeg(16, 16);
  // SOF0 of the fixture, patched to 8200 x 8200: 67.2 megapixels at 1/1.
  std::string huge = jpeg;
  size_t sof = huge.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = huge[sof + 7] = (char)(8200 >> 8);
  huge[sof + 6] = huge[sof + 8] = (char)(8200 & 0xff);
  struct Case {
    const char* what;
    std::string bytes;
    unsigned flags;
    brerror_t want;
  } cases[] = {
      {"soi only", std::string("\xff\xd8\xff", 3), 0, BRERR_UNSPECIFIED},
      {"garbage header", std::string("\xff\xd8\xff\xc0\x00\x02\x01\x02\x03", 9), 0,
       BRERR_UNSPECIFIED},
      {"cut in the header", jpeg.substr(0, 100), 0, BRERR_UNSPECIFIED},
      {"app1 length below 2", withMarker(jpeg, 0xE1, "").replace(4, 2, std::string("\0\x01", 2)),
       0, BRERR_UNSPECIFIED},
      {"app1 length past the file", withMarker(jpeg, 0xE1, "Exif").replace(4, 2, "\xff\xff"),
       0, BRERR_UNSPECIFIED},
      {"over 64 megapixels", huge, 0, BRERR_NOSPACE},
      {"icc marker past the file", withMarker(jpeg, 0xE2, "ICC_PROFILE").replace(4, 2, "\xff\xf0"),
       ZVIMG_FLAG_KEEPICC, BRERR_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    IZVImg* img = (IZVImg*)0x1;
    EXPECT_EQ(decode_bytes(&img, c.bytes, 0, 0, c.flags), c.want) << c.what;
    EXPECT_EQ(img, (IZVImg*)0x1) << c.what;
  }
}

// --- encoding ---------------------------------------------------------------------------------

TEST(ZVImgJpegEncode, OutputDecodesCloseToTheInput) {
  for (int size : {1, 200}) {
    ZVImg* img = NULL;
    ASSERT_EQ(ZVImg__new(&img, 0, size, size, 24), BRERR_NONE);
    for (int y = 0; y < size; y++)
      for (int x = 0; x < size; x++) {
        unsigned char* p = img->pixels() + y * img->getPitch() + x * 3;
        p[0] = (unsigned char)(x + y / 2);
        p[1] = (unsigned char)(128 + (x - y) / 4);
        p[2] = (unsigned char)(255 - y);
      }
    FakeSink sink;
    sink.max_piece = 1000;
    sink.script = {BRERR_TRYAGAIN, BRERR_TIMEDOUT};
    ASSERT_EQ(ZVImg__encodeToStreamJPEG(img, &sink, 80), BRERR_NONE);
    Raster got = djpeg(sink.data, "");
    ASSERT_EQ(got.width, size);
    ASSERT_EQ(got.height, size);
    EXPECT_GT(psnr(got, raster_of(img)), 34.0) << size;
    img->dnref();
  }
}

TEST(ZVImgJpegEncode, FailuresReturnAnError) {
  ZVImg* img = NULL;
  ASSERT_EQ(ZVImg__new(&img, 0, 300, 300, 24), BRERR_NONE);
  memset(img->pixels(), 90, img->size());
  LogCapture log;
  FakeSink sink;
  sink.fail_after = 0;
  EXPECT_EQ(ZVImg__encodeToStreamJPEG(img, &sink, 80), BRERR_UNSPECIFIED);
  EXPECT_TRUE(log.contains("Failed writing to stream: -8"));
  // A buffer that cannot grow takes nothing once full.
  ZVMemStream full(ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED, NULL, 100, NULL);
  EXPECT_EQ(ZVImg__encodeToStreamJPEG(img, &full, 80), BRERR_UNSPECIFIED);
  img->dnref();
  ZVImg* grey = NULL;
  ASSERT_EQ(ZVImg__new(&grey, 0, 8, 8, 8), BRERR_NONE);
  EXPECT_EQ(ZVImg__encodeToStreamJPEG(grey, &sink, 80), BRERR_INVAL);
  grey->dnref();
}
