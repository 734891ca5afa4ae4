#include "zvimgjpeg.h"

#include <gtest/gtest.h>
#include <lcms2.h>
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
      {0x10, 1024, 768, true},    // 1/2, then fitted after decoding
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
    EXPECT_EQ(img->getWidth(), swapped ? 16 : 32);
    EXPECT_EQ(log.contains("JPEG ORIENTATION"), swapped) << c.orientation;
    EXPECT_FALSE(log.contains("UNHANDLED ORIENTATION"));
    img->dnref();
  }
  EXPECT_TRUE(isOrientationIFDAttr("\x01\x12", 0));
  EXPECT_TRUE(isOrientationIFDAttr("\x12\x01", 1));
  EXPECT_FALSE(isOrientationIFDAttr("\x12\x01", 0));
  EXPECT_TRUE(isExifPointerIFDAttr("\x87\x69", 0));
  EXPECT_TRUE(isExifPointerIFDAttr("\x69\x87", 1));
}

TEST(ZVImgJpegCodec, ProfileSurvivesDecodeEncodeAndRotation) {
  std::string profile;
  for (int i = 0; i < 300; i++) profile += (char)(i * 31);
  profile.replace(16, 4, "RGB ");  // the header's colour space: the picture's
  std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
  std::string jpeg = withMarker(makeJpeg(40, 30), 0xE2, icc);
  struct Case {
    unsigned flags;
    std::string orientation;  // an APP1 added in front, or none
    bool kept;
  } cases[] = {
      {ZVIMG_FLAG_KEEPICC, "", true},
      {0, "", false},
      {ZVIMG_FLAG_KEEPICC,
       std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x03\0\0xx", 30), true},
  };
  for (const Case& c : cases) {
    std::string in = c.orientation.empty() ? jpeg : withMarker(jpeg, 0xE1, c.orientation);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, in, 0, 0, c.flags), BRERR_NONE);
    ZVImg* z = static_cast<ZVImg*>(img);
    EXPECT_EQ(std::string((const char*)z->iccProfile(), z->iccLength()), c.kept ? profile : "");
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

namespace {

// Writes a JPEG with a preview and a thumbnail made as an import makes them
// (fit into 1024 x 1024 while decoding and after, then the centred 160
// square) beside vipsthumbnail's of the same picture; names them in out.
struct Renditions {
  std::string pv, tn, vipsPv, vipsTn;
};

void ownRenditions(const std::string& jpeg, const std::string& base, Renditions* r) {
  IZVImg* pv = NULL;
  ASSERT_EQ(decode_bytes(&pv, jpeg, 1024, 1024, ZVIMG_FLAG_KEEPICC), BRERR_NONE);
  IZVImg* tn = NULL;
  ASSERT_EQ(ZVImg__copyScaled(&tn, pv, 160, 160, ZVIMG_FLAG_CROP), BRERR_NONE);
  for (auto& it : {std::make_pair(pv, base + "_pv.jpg"), std::make_pair(tn, base + "_tn.jpg")}) {
    FakeSink sink;
    ASSERT_EQ(ZVImg__encodeToStreamJPEG(it.first, &sink, 80), BRERR_NONE);
    writeFile(it.second, sink.data);
  }
  tn->dnref();
  pv->dnref();
  r->pv = base + "_pv.jpg";
  r->tn = base + "_tn.jpg";
}

void vipsRenditions(const std::string& src, const std::string& base, Renditions* r) {
  r->vipsPv = base + "_vpv.jpg";
  r->vipsTn = base + "_vtn.jpg";
  int status = 0;
  run_command("vipsthumbnail " + src + " --size 1024x1024 -o " + r->vipsPv + " && vipsthumbnail " + src +
                  " --size 160x160 --smartcrop centre -o " + r->vipsTn,
              &status);
  ASSERT_EQ(status, 0);
}

std::string sizeOf(const std::string& path) { return run_command("identify -format '%wx%h' " + path); }
std::string profileOf(const std::string& path) { return run_command("convert " + path + " icc:- 2>/dev/null"); }

void setOrientation(const std::string& path, int orientation) {
  int status = 0;
  run_command("exiftool -q -n -overwrite_original -Orientation=" + std::to_string(orientation) + " " + path,
              &status);
  ASSERT_EQ(status, 0);
}

}  // namespace

// The preview and the thumbnail carry the photo's profile, whatever the
// size and the orientation, as vipsthumbnail's do: the Display P3 profile
// vips embeds, and one of 150 kB that takes three APP2 chunks.
TEST(ZVImgJpegCodec, PreviewsAndThumbnailsKeepTheProfileAsVipsthumbnailDoes) {
  TempFile big("", ".icc");
  ASSERT_TRUE(write_test_profile(big.path(), 150000));
  struct Case {
    int w, h, orientation;
    bool bigProfile;
    const char* pvSize;
  } cases[] = {
      {3000, 2000, 1, false, "1024x683"},
      {3000, 2000, 6, false, "683x1024"},
      {1200, 900, 8, true, "768x1024"},
      {1200, 900, 1, true, "1024x768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " orientation " + std::to_string(c.orientation));
    TempFile plain("", ".jpg"), src("", ".jpg");
    writeFile(plain.path(), make_fixture("convert -size " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                             " gradient:red-blue -quality 90 " + plain.path(),
                                         plain.path()));
    int status = 0;
    if (c.bigProfile) {
      run_command("cp " + plain.path() + " " + src.path() + " && exiftool -q -overwrite_original '-ICC_Profile<=" +
                      big.path() + "' " + src.path(),
                  &status);
    } else {
      run_command("vips icc_transform " + plain.path() + " " + src.path() + "[Q=92] p3", &status);
    }
    ASSERT_EQ(status, 0);
    setOrientation(src.path(), c.orientation);
    const std::string icc = profileOf(src.path());
    ASSERT_GT(icc.size(), 128u);
    if (c.bigProfile) {
      EXPECT_TRUE(icc == read_whole_file(big.path()));
    }
    Renditions r;
    ownRenditions(read_whole_file(src.path()), src.path(), &r);
    vipsRenditions(src.path(), src.path(), &r);
    EXPECT_EQ(sizeOf(r.vipsPv), c.pvSize);
    EXPECT_EQ(sizeOf(r.pv), c.pvSize);
    EXPECT_EQ(sizeOf(r.tn), "160x160");
    for (const std::string& out : {r.vipsPv, r.vipsTn, r.pv, r.tn}) EXPECT_TRUE(profileOf(out) == icc) << out;
    for (const std::string& out : {r.vipsPv, r.vipsTn, r.pv, r.tn}) unlink(out.c_str());
  }
}

// Previews are sized as vipsthumbnail sizes them: the longer side 1024, the
// other rounded to the nearest pixel; a thumbnail that fits 160 x 160 the same.
TEST(ZVImgJpegDecode, PreviewSizesEqualVipsthumbnails) {
  struct Case {
    int w, h;
  } cases[] = {{4000, 3000}, {1920, 1080}, {2000, 2000}, {3000, 2000}, {1100, 800}, {800, 600}, {5000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TempFile p("", ".jpg"), v("", ".jpg"), vt("", ".jpg");
    std::string jpeg = make_fixture("convert -size " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                        " xc:gray -quality 80 " + p.path(),
                                    p.path());
    ASSERT_FALSE(jpeg.empty());
    int status = 0;
    run_command("vipsthumbnail " + p.path() + " --size '1024x1024>' -o " + v.path() + " && vipsthumbnail " +
                    v.path() + " --size 160x160 -o " + vt.path(),
                &status);
    ASSERT_EQ(status, 0);
    IZVImg* pv = NULL;
    ASSERT_EQ(decode_bytes(&pv, jpeg, 1024, 1024, ZVIMG_FLAG_KEEPICC), BRERR_NONE);
    EXPECT_EQ(std::to_string(pv->getWidth()) + "x" + std::to_string(pv->getHeight()), sizeOf(v.path()));
    IZVImg* tn = NULL;
    ASSERT_EQ(ZVImg__copyScaled(&tn, pv, 160, 160, 0), BRERR_NONE);
    EXPECT_EQ(std::to_string(tn->getWidth()) + "x" + std::to_string(tn->getHeight()), sizeOf(vt.path()));
    tn->dnref();
    pv->dnref();
  }
}

// Each of the eight orientations turns (and, for 2, 4, 5 and 7, mirrors)
// the picture as ImageMagick's -auto-orient does, at full size and in the
// preview beside vipsthumbnail's.  A mirrored or wrongly turned picture of
// this plasma differs by far more than decoding and resampling do.
TEST(ZVImgJpegDecode, EveryOrientationAsAutoOrientShowsIt) {
  TempFile plain("", ".jpg");
  writeFile(plain.path(), make_fixture("convert -size 150x100 -seed 3 plasma: -resize 1200x800! -quality 95 "
                                       "-sampling-factor 1x1 " + plain.path(), plain.path()));
  for (int o = 1; o <= 8; o++) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    TempFile p("", ".jpg");
    int status = 0;
    run_command("cp " + plain.path() + " " + p.path(), &status);
    setOrientation(p.path(), o);
    const std::string jpeg = read_whole_file(p.path());
    Raster want = parse_ppm(run_command("convert " + p.path() + " -auto-orient ppm:-"));
    ASSERT_GT(want.width, 0);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, jpeg, 0, 0, 0), BRERR_NONE);
    Raster got = raster_of(img);
    img->dnref();
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_GT(psnr(got, want), 38.0);

    Renditions r;
    ownRenditions(jpeg, p.path(), &r);
    vipsRenditions(p.path(), p.path(), &r);
    Raster ownPv = parse_ppm(run_command("convert " + r.pv + " ppm:-"));
    Raster vipsPv = parse_ppm(run_command("convert " + r.vipsPv + " ppm:-"));
    ASSERT_EQ(ownPv.width, vipsPv.width);
    ASSERT_EQ(ownPv.height, vipsPv.height);
    EXPECT_EQ(ownPv.width, o >= 5 ? 683 : 1024);
    EXPECT_EQ(ownPv.height, o >= 5 ? 1024 : 683);
    EXPECT_GT(psnr(ownPv, vipsPv), 30.0);
    Raster ownTn = parse_ppm(run_command("convert " + r.tn + " ppm:-"));
    Raster vipsTn = parse_ppm(run_command("convert " + r.vipsTn + " ppm:-"));
    ASSERT_EQ(ownTn.width, vipsTn.width);
    EXPECT_GT(psnr(ownTn, vipsTn), 30.0);
    for (const std::string& out : {r.vipsPv, r.vipsTn, r.pv, r.tn}) unlink(out.c_str());
  }
}

namespace {

// A four-channel JPEG written with libjpeg itself (no tool writes YCCK or
// CMYK without Adobe's marker on request): ink amounts that vary smoothly
// over the picture, inverted as Adobe's applications write them, as CMYK
// with and without their APP14 marker and as YCCK.
std::string cmykJpeg(int w, int h, J_COLOR_SPACE space, bool adobe) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = NULL;
  unsigned long memlen = 0;
  jpeg_mem_dest(&c, &mem, &memlen);
  c.image_width = (JDIMENSION)w;
  c.image_height = (JDIMENSION)h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, space);
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row((size_t)w * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      unsigned char ink[4] = {(unsigned char)(x * 255 / w), (unsigned char)(y * 255 / h),
                              (unsigned char)((x + y) * 127 / (w + h)), (unsigned char)(x < w / 2 ? 0 : 60)};
      for (int k = 0; k < 4; k++) row[(size_t)x * 4 + k] = (unsigned char)(255 - ink[k]);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out((const char*)mem, memlen);
  free(mem);
  return out;
}

}  // namespace

// The ink over white that vips reads from a CMYK JPEG.
Raster vipsInkOverWhite(const std::string& path) {
  TempFile raw("", ".raw");
  int status = 0;
  run_command("vips rawsave " + path + " " + raw.path(), &status);
  EXPECT_EQ(status, 0);
  std::string ink = read_whole_file(raw.path());
  Raster r;
  for (size_t i = 0; i + 4 <= ink.size(); i += 4) {
    unsigned k = 255u - (unsigned char)ink[i + 3];
    for (int c = 0; c < 3; c++) r.rgb += (char)(((255u - (unsigned char)ink[i + c]) * k + 127) / 255);
  }
  return r;
}

// CMYK and YCCK pictures come out in RGB as ImageMagick and vips show them
// without a profile (ink over white; both read every CMYK JPEG as Adobe's
// inverted samples, marker or not); the preview is made from them like any
// other.
TEST(ZVImgJpegDecode, CmykAndYcckAsImageMagickAndVipsShowThem) {
  struct Case {
    const char* what;
    J_COLOR_SPACE space;
    bool adobe;
  } cases[] = {
      {"Adobe CMYK", JCS_CMYK, true},
      {"Adobe YCCK", JCS_YCCK, true},
      {"CMYK without the marker", JCS_CMYK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile p("", ".jpg");
    const std::string jpeg = cmykJpeg(240, 160, c.space, c.adobe);
    writeFile(p.path(), jpeg);
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, jpeg, 0, 0, 0), BRERR_NONE);
    Raster got = raster_of(img);
    img->dnref();
    ASSERT_EQ(got.width, 240);
    ASSERT_EQ(got.height, 160);
    Raster vips = vipsInkOverWhite(p.path());
    ASSERT_EQ(vips.rgb.size(), got.rgb.size());
    EXPECT_GT(psnr(got, vips), 40.0);
    Raster magick = parse_ppm(run_command("convert " + p.path() + " -colorspace sRGB ppm:-"));
    ASSERT_EQ(magick.width, 240);
    EXPECT_GT(psnr(got, magick), 40.0);
    IZVImg* pv = NULL;
    ASSERT_EQ(decode_bytes(&pv, jpeg, 100, 100, ZVIMG_FLAG_KEEPICC), BRERR_NONE);
    EXPECT_EQ(pv->getWidth(), 100);
    EXPECT_EQ(pv->getHeight(), 67);
    pv->dnref();
  }
}

namespace {

// What exiftool says of a JPEG's components and its profile's colour space
// ("3" alone when there is no profile).
// Little CMS's sRGB, the one the decoder converts into, as a file for
// ImageMagick, so both sides mean the same sRGB (Ghostscript's differs by
// about 3 per channel).
std::string writeLcmsSRGB(const TempFile& f) {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  std::string bytes;
  if (p != NULL && cmsSaveProfileToMem(p, NULL, &n) && n > 0) {
    bytes.resize(n);
    if (!cmsSaveProfileToMem(p, &bytes[0], &n)) bytes.clear();
  }
  if (p != NULL) cmsCloseProfile(p);
  writeFile(f.path(), bytes);
  return bytes.empty() ? std::string() : f.path();
}

std::string componentsAndProfile(const std::string& path) {
  return run_command("exiftool -s3 -ColorComponents -ICC_Profile:ColorSpaceData " + path);
}

Raster ppmOf(const std::string& path, const std::string& opts = "") {
  return parse_ppm(run_command("convert " + path + " " + opts + " -depth 8 ppm:-"));
}

}  // namespace

// A CMYK photo with its press profile (ImageMagick separates an sRGB
// picture through it, writing Adobe's inverted YCCK, or plain inverted CMYK
// when asked for no subsampling): the preview and the thumbnail are sRGB
// without the CMYK profile, as vipsthumbnail's are, and their colours are
// the picture's own, as ImageMagick reads them back through the profile.
// The colours stay inside the press's gamut.  Ink over white is off by 15
// and more.  (vipsthumbnail reads
// through the profile's colorimetric tables, not the perceptual ones the
// picture was separated with, and lands 6 to 10 away from both.)
TEST(ZVImgJpegCodec, CmykWithItsProfileBecomesSRGBAsVipsthumbnailMakesIt) {
  TempFile plain("", ".png");
  ASSERT_FALSE(make_fixture("convert -size 300x200 -seed 5 plasma: -resize 1200x800! -modulate 100,50 "
                            "+level 15%,90% " +
                                plain.path(),
                            plain.path())
                   .empty());
  const Raster original = ppmOf(plain.path());
  TempFile srgbFile("", ".icc");
  const std::string srgb = writeLcmsSRGB(srgbFile);
  ASSERT_FALSE(srgb.empty());
  for (const char* sampling : {"2x2,1x1,1x1,1x1", "1x1,1x1,1x1,1x1"}) {
    SCOPED_TRACE(sampling);
    TempFile src("", ".jpg");
    const std::string jpeg =
        make_fixture("convert " + plain.path() + " -profile " + srgb + " -profile " + kIccDir +
                         "default_cmyk.icc -sampling-factor " + sampling + " -quality 95 " + src.path(),
                     src.path());
    ASSERT_FALSE(jpeg.empty());
    ASSERT_EQ(componentsAndProfile(src.path()), "4\nCMYK\n");
    Renditions r;
    ownRenditions(jpeg, src.path(), &r);
    vipsRenditions(src.path(), src.path(), &r);
    EXPECT_EQ(componentsAndProfile(r.vipsPv), "3\n");
    for (const std::string& out : {r.pv, r.tn}) EXPECT_EQ(componentsAndProfile(out), "3\n") << out;
    EXPECT_EQ(sizeOf(r.pv), sizeOf(r.vipsPv));
    EXPECT_EQ(sizeOf(r.tn), "160x160");

    // The colours at full size, before resampling and encoding add their
    // own differences.
    IZVImg* img = NULL;
    ASSERT_EQ(decode_bytes(&img, jpeg, 0, 0, 0), BRERR_NONE);
    const Raster own = raster_of(img);
    img->dnref();
    const Raster magick = ppmOf(src.path(), "-profile " + srgb);
    ASSERT_EQ(own.width, 1200);
    ASSERT_EQ(magick.width, 1200);
    // ImageMagick's reading, and the picture before separation, which the
    // way there and back through the press's tables only keeps to about 4.
    const struct {
      const Raster* want;
      double bound;
    } oracles[] = {{&magick, 2.0}, {&original, 5.0}};
    for (const auto& o : oracles) {
      const ChannelDiff d = mean_channel_diff(own, *o.want);
      EXPECT_LT(d.worst(), o.bound) << d.c[0] << " " << d.c[1] << " " << d.c[2];
    }
    for (const std::string& out : {r.vipsPv, r.vipsTn, r.pv, r.tn}) unlink(out.c_str());
  }
}

// A grey photo with a grey profile keeps one component and its profile,
// byte for byte, in the preview and the thumbnail, as vipsthumbnail keeps
// them; an RGB photo's profile stays RGB, and a profile of the wrong colour
// space on an RGB photo is not carried.
TEST(ZVImgJpegCodec, ProfilesOnlyGoWhereTheyFit) {
  struct Case {
    const char* what;
    std::string make;  // ImageMagick's arguments between the picture and the file
    const char* want;  // componentsAndProfile of the preview and the thumbnail
    bool sameProfile;  // the source's profile, byte for byte
  } cases[] = {
      {"grey with a grey profile", "-colorspace Gray -profile " + kIccDir + "sgray.icc", "1\nGRAY\n", true},
      {"rgb with an rgb profile", "-profile " + kIccDir + "a98.icc", "3\nRGB\n", true},
      {"rgb with a grey profile", "", "3\n", false},
  };
  TempFile greyIcc("", ".icc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile src("", ".jpg");
    std::string jpeg = make_fixture(
        "convert -size 150x100 -seed 9 plasma: -resize 1200x800! " + c.make + " -quality 92 " + src.path(), src.path());
    ASSERT_FALSE(jpeg.empty());
    if (!c.sameProfile) {
      // ImageMagick refuses a grey profile on colour; exiftool writes it.
      int status = 0;
      run_command("exiftool -q -overwrite_original '-ICC_Profile<=" + kIccDir + "sgray.icc' " + src.path(), &status);
      ASSERT_EQ(status, 0);
      jpeg = read_whole_file(src.path());
      ASSERT_EQ(componentsAndProfile(src.path()), "3\nGRAY\n");
    }
    Renditions r;
    ownRenditions(jpeg, src.path(), &r);
    vipsRenditions(src.path(), src.path(), &r);
    for (const std::string& out : {r.pv, r.tn}) EXPECT_EQ(componentsAndProfile(out), c.want) << out;
    if (c.sameProfile) {
      const std::string icc = profileOf(src.path());
      ASSERT_GT(icc.size(), 128u);
      for (const std::string& out : {r.vipsPv, r.vipsTn, r.pv, r.tn}) EXPECT_TRUE(profileOf(out) == icc) << out;
      EXPECT_EQ(componentsAndProfile(r.vipsPv), c.want);
    }
    Raster own = ppmOf(r.pv), vips = ppmOf(r.vipsPv);
    ASSERT_EQ(own.width, vips.width);
    EXPECT_GT(psnr(own, vips), 30.0);
    for (const std::string& out : {r.vipsPv, r.vipsTn, r.pv, r.tn}) unlink(out.c_str());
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
