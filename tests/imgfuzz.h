// The body of the image decoder fuzz targets: the input, after a one-byte
// read-size header, is the file behind a fixed signature; the decoded image
// is cropped and encoded again.  An odd header byte asks what an import
// asks (the 1024 fit with the profile: the decoder's reduction, then the
// resampler, then the 160 crop); an even one the deepest reduction to 64.
#ifndef TESTS_IMGFUZZ_H
#define TESTS_IMGFUZZ_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "streamfakes.h"
#include "zvimg.h"
#include "zvimgjpeg.h"
#include "zvmemstream.h"

inline void img_fuzz_one(const uint8_t* data, size_t size, const char* magic, uint32_t maxpixels) {
  if (size < 1) return;
  size_t step = data[0] == 0 ? 0 : data[0];
  std::string bytes = std::string(magic) + std::string((const char*)data + 1, size - 1);
  TextSource src(bytes, step);
  unsigned char first[512];
  brssize_t n = src.read(first, sizeof first);
  if (n <= 0) return;
  IZVImgDecoder* dec = NULL;
  if (ZVImageDecoder__new(&dec, first, (unsigned)n) < 0) return;
  const bool preview = (data[0] & 1) != 0;
  const int side = preview ? 1024 : 64;
  const unsigned flags = preview ? ZVIMG_FLAG_KEEPICC : ZVIMG_FLAG_KEEPICC | ZVIMG_FLAG_FITDECODE;
  ZVImgHeader hdr = {0, 0, flags};
  // The JPEG decoder reports the size; a PNG's stands in its IHDR.
  if (bytes.size() >= 24 && bytes[1] == 'P') {
    hdr.width = (int)((uint8_t)bytes[16] << 24 | (uint8_t)bytes[17] << 16 | (uint8_t)bytes[18] << 8 |
                      (uint8_t)bytes[19]);
    hdr.height = (int)((uint8_t)bytes[20] << 24 | (uint8_t)bytes[21] << 16 |
                       (uint8_t)bytes[22] << 8 | (uint8_t)bytes[23]);
    // No reduction while decoding a PNG: its size must fit the limit whole.
    if ((uint64_t)(uint32_t)hdr.width * (uint32_t)hdr.height > maxpixels) hdr.width = -1;
  }
  if (dec->decodeHeader(&hdr, first, (unsigned)n, &src) == 0 && hdr.width >= 0 &&
      (uint64_t)(hdr.width / 8 + 1) * (uint64_t)(hdr.height / 8 + 1) <= maxpixels) {
    ZVImg* img = NULL;
    hdr.width = hdr.height = side;
    if (dec->decodeImage(&img, &hdr, &src) == 0) {
      if (img->getWidth() < 1 || img->getHeight() < 1 || img->getDepth() != 24) abort();
      if (preview && (img->getWidth() > side || img->getHeight() > side)) {
        IZVImg* fitted = NULL;
        if (ZVImg__copyScaled(&fitted, img, side, side, 0) != 0) abort();
        if (fitted->getWidth() > side || fitted->getHeight() > side) abort();
        if (static_cast<ZVImg*>(fitted)->iccLength() != img->iccLength()) abort();
        img->dnref();
        img = static_cast<ZVImg*>(fitted);
      }
      IZVImg* thumb = NULL;
      if (ZVImg__copyScaled(&thumb, img, preview ? 160 : 16, preview ? 160 : 16, ZVIMG_FLAG_CROP) != 0) abort();
      ZVMemStream out(ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED |
                          ZVMEMSTREAM_ALLOCATE,
                      NULL, 4096, NULL);
      if (ZVImg__encodeToStreamJPEG(img, &out, 80) != 0) abort();
      thumb->dnref();
      img->dnref();
    }
  }
  dec->dnref();
}

#endif
