// Helpers for the image tests and benchmarks: fixtures made with command-line
// tools, PPM output of the reference decoders read back, and our images
// compared row by row.
#ifndef TESTS_IMGORACLE_H
#define TESTS_IMGORACLE_H

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cmdoracle.h"
#include "streamfakes.h"
#include "zvimg.h"

// Ghostscript's colour profiles (Debian libgs-common): sRGB, grey, a press
// CMYK profile with real tables, Lab and others.
const std::string kIccDir = "/usr/share/color/icc/ghostscript/";

// Runs a shell command that makes a file; its bytes, empty when it failed.
inline std::string make_fixture(const std::string& cmd, const std::string& path) {
  int status = 0;
  run_command(cmd + " 2>&1", &status);
  if (status != 0) return std::string();
  return read_whole_file(path);
}

// Puts an XMP packet of about xmpBytes bytes right after the SOI of the JPEG
// at path, ahead of its Exif APP1, as some editors write them: in an APP1
// segment, or in the segment of the given marker (0xFE: a comment).  False
// when the file is no JPEG or the tool failed.
inline bool put_xmp_first(const std::string& path, int xmpBytes, int marker = 0xE1) {
  int status = 0;
  run_command("/usr/bin/python3 -c \"import sys; p=sys.argv[1]; n=int(sys.argv[2]);"
              "d=open(p,'rb').read(); assert d[:2]==b'\\xff\\xd8';"
              "x=b'http://ns.adobe.com/xap/1.0/\\x00<x:xmpmeta xmlns:x=\\'adobe:ns:meta/\\'>'+b' '*n+b'</x:xmpmeta>';"
              "seg=bytes([255," + std::to_string(marker) + "])+(len(x)+2).to_bytes(2,'big')+x;"
              "open(p,'wb').write(d[:2]+seg+d[2:])\" " + path + " " + std::to_string(xmpBytes),
              &status);
  return status == 0;
}

// Writes an ICC profile that exiftool and ImageMagick read (a display
// profile with a description, a white point and extra bytes of a private
// tag, so its size can pass the 65519 bytes one JPEG APP2 marker holds).
// False when the tool failed.
inline bool write_test_profile(const std::string& path, int extraBytes) {
  int status = 0;
  run_command("/usr/bin/python3 -c \"import struct,sys\n"
              "n=int(sys.argv[2]); wp=struct.pack('>iii',63190,65536,54061)\n"
              "tags=[(b'desc',b'desc'+bytes(4)+struct.pack('>I',5)+b'test'+bytes(80)),(b'wtpt',b'XYZ '+bytes(4)+wp),"
              "(b'zzzz',b'zzzz'+bytes(4)+bytes(i*7%251 for i in range(n)))]\n"
              "off=132+12*len(tags); table=b''; data=b''\n"
              "for sig,d in tags:\n"
              "  data+=bytes(-(off+len(data))%4); table+=sig+struct.pack('>II',off+len(data),len(d)); data+=d\n"
              "body=struct.pack('>I',len(tags))+table+data\n"
              "hdr=struct.pack('>I',128+len(body))+b'none'+bytes([2,16,0,0])+b'mntrRGB XYZ '+bytes(12)+b'acsp'+bytes(28)+wp+bytes(48)\n"
              "open(sys.argv[1],'wb').write(hdr+body)\" " + path + " " + std::to_string(extraBytes),
              &status);
  return status == 0;
}

// An RGB raster: width, height and tightly packed rows.
struct Raster {
  int width = 0;
  int height = 0;
  std::string rgb;
};

// Reads a binary PPM (P6, maxval 255); width 0 when it is not one.
inline Raster parse_ppm(const std::string& ppm) {
  Raster r;
  int w = 0, h = 0, maxv = 0, used = 0;
  if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &maxv, &used) != 3 || maxv != 255) return r;
  size_t off = (size_t)used + 1;
  if (ppm.size() < off + (size_t)w * h * 3) return r;
  r.width = w;
  r.height = h;
  r.rgb = ppm.substr(off, (size_t)w * h * 3);
  return r;
}

// The image's pixels without the row padding.
inline Raster raster_of(IZVImg* iimg) {
  ZVImg* img = static_cast<ZVImg*>(iimg);
  Raster r;
  r.width = img->getWidth();
  r.height = img->getHeight();
  for (int y = 0; y < r.height; y++)
    r.rgb.append((const char*)img->pixels() + (size_t)y * img->getPitch(), (size_t)r.width * 3);
  return r;
}

// Decodes bytes as a stream handing out at most step bytes a read.
inline brerror_t decode_bytes(IZVImg** out, const std::string& bytes, int w, int h,
                              unsigned flags, size_t step = 0) {
  TextSource src(bytes, step);
  return ZVImg__newFromStreamScaled(out, &src, w, h, flags);
}

// Peak signal-to-noise ratio in dB of two rasters of one size.
inline double psnr(const Raster& a, const Raster& b) {
  double se = 0;
  for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); i++) {
    double d = (double)(unsigned char)a.rgb[i] - (double)(unsigned char)b.rgb[i];
    se += d * d;
  }
  double mse = se / (double)a.rgb.size();
  return mse == 0 ? 999.0 : 10.0 * log10(255.0 * 255.0 / mse);
}

// The mean absolute difference of each channel (red, green, blue) of two
// rasters of one size: how far their colours are apart on average, which a
// colour conversion moves across the whole picture while resampling only
// moves edges.
struct ChannelDiff {
  double c[3] = {0, 0, 0};
  double worst() const { return fmax(c[0], fmax(c[1], c[2])); }
};
inline ChannelDiff mean_channel_diff(const Raster& a, const Raster& b) {
  ChannelDiff d;
  const size_t n = a.rgb.size() < b.rgb.size() ? a.rgb.size() : b.rgb.size();
  for (size_t i = 0; i < n; i++) d.c[i % 3] += fabs((double)(unsigned char)a.rgb[i] - (double)(unsigned char)b.rgb[i]);
  for (double& v : d.c) v = n == 0 ? 1e9 : v / (double)(n / 3);
  return d;
}

#endif
