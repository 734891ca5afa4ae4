// zvimg: the in-memory raster image, the decoder interface that fills it,
// and the operations that turn an image file into the small pictures sent
// with an upload: decoding with a size hint, area-average scaling, the
// centred-square crop and rotation by quarter turns.
//
// House rules:
// - Every image the system makes is 24-bit, three bytes per pixel in the
//   order red, green, blue, rows top to bottom, `pitch` bytes apart.  Depths
//   8, 15, 16 and 32 exist in the data model only.
// - A row is padded to the depth's alignment (4 bytes for 24 and 32 bits)
//   and the buffer holds between one and `alignment` spare rows below the
//   last one.  Pixel bytes are not cleared at construction: whoever makes an
//   image writes every row it hands out.
// - The only implementation of IZVImg is ZVImg; the operations below that
//   take an IZVImg* rely on that.
// - No locking: an image belongs to one thread at a time; only its count is
//   atomic.
#ifndef ZVIMG_H
#define ZVIMG_H

#include <stdint.h>

#include "zvobj.h"
#include "zvstream.h"

// Request flags, one set shared by the decoders, newFromStreamScaled and
// copyScaled.
#define ZVIMG_FLAG_CROP 0x04       // copyScaled: the centred square, not a fit
#define ZVIMG_FLAG_NOSCALE 0x08    // newFromStreamScaled: no scaling after decoding
#define ZVIMG_FLAG_KEEPICC 0x10    // keep the embedded colour profile (JPEG APP2, PNG iCCP)
#define ZVIMG_FLAG_FITDECODE 0x20  // JPEG: reduce while decoding until it fits

// The largest picture any decoder builds (64 megapixels): bounds the memory
// of one decode.
#define ZVIMG_MAXPIXELS 0x4000000u

class IZVImg : public IZVObj {
 public:
  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  virtual int getPitch() = 0;
  virtual int getDepth() = 0;

 protected:
  ~IZVImg() {}
};

class ZVImg : public ZVObjBase<IZVImg> {
 public:
  int getWidth() override { return width_; }
  int getHeight() override { return height_; }
  int getPitch() override { return pitch_; }
  int getDepth() override { return depth_; }

  // The pixel buffer (owned by the image) and its size in bytes.
  unsigned char* pixels() const { return pixels_; }
  int size() const { return size_; }
  // The attached ICC colour profile, whole (as the JPEG APP2 "ICC_PROFILE"
  // chunks join up, without their headers), NULL and 0 when there is none.
  // Every copy the operations below make carries it on: the pixels mean
  // nothing without it for a wide-gamut picture.
  const unsigned char* iccProfile() const { return icc_; }
  uint32_t iccLength() const { return icclen_; }
  // Replaces the profile with a copy of len bytes (len 0 removes it).
  // 0, or BRERR_NOMEM with the old profile kept when the copy cannot be allocated.
  BR_MUST_CHECK brerror_t setICCProfile(const unsigned char* data, uint32_t len);

 private:
  BR_MUST_CHECK friend brerror_t ZVImg__new(ZVImg** out, int pitch, int width, int height, int depth);
  ZVImg() {}
  ~ZVImg() override;
  void* ifcfor(zvtype_t) override { return NULL; }

  int width_ = 0;
  int height_ = 0;
  int pitch_ = 0;
  int depth_ = 0;
  int size_ = 0;
  unsigned char* pixels_ = NULL;
  uint32_t icclen_ = 0;
  unsigned char* icc_ = NULL;
};

// A decode request handed between newFromStreamScaled and a decoder.
struct ZVImgHeader {
  int width;       // in: wanted width (0 = none); out of decodeHeader: the image's
  int height;      // the same for the height
  unsigned flags;  // ZVIMG_FLAG_*
};

// One decoder object serves one image: decodeHeader, then decodeImage.
class IZVImgDecoder : public IZVObj {
 public:
  // data/len: the bytes already read from the stream, which are not read
  // again; the decoder continues from the stream's position.  0 or the
  // decoder's error.
  BR_MUST_CHECK virtual brerror_t decodeHeader(ZVImgHeader* header, const unsigned char* data, unsigned len,
                                 IZVStream* stream) = 0;
  // Decodes the rest of the stream into a new 24-bit image in *out; 0 or
  // the decoder's error with *out untouched.
  BR_MUST_CHECK virtual brerror_t decodeImage(ZVImg** out, ZVImgHeader* header, IZVStream* stream) = 0;

 protected:
  ~IZVImgDecoder() {}
};

// A new image with count 1 and no profile.  The pitch is the larger of pitch
// and width * bytes per pixel, rounded up to the depth's alignment; the
// buffer (not cleared) has one to `alignment` spare rows.  Logs "Image %d x
// %d (%d) -- Allocating %d bytes" (ZVIMG, 16).  BRERR_INVAL for a depth outside 8,
// 15, 16, 24, 32 or a side below 1; BRERR_NOSPACE when the buffer size does not fit an
// int; BRERR_NOMEM when it cannot be allocated.  *out untouched on failure.
BR_MUST_CHECK brerror_t ZVImg__new(ZVImg** out, int pitch, int width, int height, int depth);

// The decoder for the first bytes of a stream: at least 2 bytes FF D8 give
// the JPEG decoder, else at least 4 bytes with "PNG" at offsets 1 to 3 the
// PNG decoder; anything else BRERR_NOENT.  A decoder's own creation error is passed on.
BR_MUST_CHECK brerror_t ZVImageDecoder__new(IZVImgDecoder** out, const unsigned char* data, unsigned len);

// Decodes one image from the current position of stream (which need not
// seek: one read of at most 512 bytes, then the decoder reads on).  Returns
// BRERR_EOF for an empty stream, the read's error, BRERR_NOENT for unknown first bytes, or
// the decoder's error.  With width or height above 0 the decoder is asked
// for that size; unless flag 0x08 is set an image that is still larger is
// then fitted (or, with flag 0x04, cropped) by copyScaled, logging "NEED TO
// POST-DECODE SCALE -- %dx%d -> %dx%d" and "POST-DECODE SCALE COMPLETE ->
// %dx%d" (ZVIMG, 16); a failing copy returns its error.  An image that
// already fits is never enlarged.  out may be NULL: the image is decoded and
// discarded.  A PNG over 64 megapixels is reduced while it is read (see
// zvimgpng.h), so the post-decode step has little left to do.
BR_MUST_CHECK brerror_t ZVImg__newFromStreamScaled(IZVImg** out, IZVStream* stream, int width, int height,
                                     unsigned flags);
// The same with no wanted size and no flags: the decoder's own size.
BR_MUST_CHECK brerror_t ZVImg__newFromStream(IZVImg** out, IZVStream* stream);

// The size that fits sw x sh inside width x height keeping the aspect (may
// enlarge): the limiting side takes the box's side, the other is rounded to
// the nearest pixel (half up) and is at least 1.
void ZVImg__fitSize(int sw, int sh, int width, int height, int* ow, int* oh);

// A new image of the source's depth (24 or 32 bits) with the source's
// profile.  Fit: the size ZVImg__fitSize gives.  Crop (flag 0x04): exactly
// width x height from the centred square of the source.  A side below 1
// becomes 1.  0, or the allocation's error.
BR_MUST_CHECK brerror_t ZVImg__copyScaled(IZVImg** out, IZVImg* src, int width, int height, unsigned flags);

// Area-average resampling of the source rectangle (sx, sy, sw x sh) into the
// destination rectangle (dx, dy, dw x dh), positions in 12-bit fixed point
// and sums in 64 bits.  Both images 24- or 32-bit; the rectangles must lie
// inside their images.  0 (nothing done for dw or dh below 1), BRERR_INVAL for a
// rectangle outside its image, BRERR_NOMEM when the position tables cannot be
// allocated.
BR_MUST_CHECK brerror_t ZVImg__scaledCopy(ZVImg* dst, ZVImg* src, int dx, int dy, int sx, int sy, int dw, int dh,
                            int sw, int sh);

// Area-average reduction of a picture that arrives one row at a time into a
// smaller image, for pictures too large to hold whole: memory is the
// destination, one row of sums and the span tables.  The same weights as
// ZVImg__scaledCopy, applied per axis.
class ZVImgRowReducer {
 public:
  ZVImgRowReducer() {}
  ~ZVImgRowReducer();
  ZVImgRowReducer(const ZVImgRowReducer&) = delete;
  ZVImgRowReducer& operator=(const ZVImgRowReducer&) = delete;
  // Prepares to fill dst (24-bit, not taken over) from sw x sh source rows.
  // 0, BRERR_INVAL for a side below 1 or another depth, BRERR_NOMEM.
  BR_MUST_CHECK brerror_t init(ZVImg* dst, int sw, int sh);
  // Takes the next source row (sw pixels of red, green, blue); rows past the
  // sh-th are ignored.  Every destination row is written once the last
  // source row is in.
  void addRow(const unsigned char* rgb);

 private:
  void finishRow();
  ZVImg* dst_ = NULL;
  int sw_ = 0;
  int y_ = 0;       // next source row
  int j_ = 0;       // destination row being summed
  int cell_ = 0;    // index of y_ within row j_'s span
  void* cols_ = NULL;
  void* rows_ = NULL;
  uint64_t* acc_ = NULL;  // row j_'s sums, 8 fraction bits, weighted by rows
  uint64_t accw_ = 0;     // row j_'s total row weight
};

// A new copy of a 24-bit image turned upright from the Exif orientation it
// was stored with (1 as stored, 2 mirrored left-right, 3 turned 180, 4
// mirrored top-bottom, 5 mirrored along the main diagonal, 6 turned 90
// clockwise, 7 mirrored along the other diagonal, 8 turned 90
// counter-clockwise), with the source's profile.  BRERR_INVAL for another
// orientation; else 0 or the allocation's error.  Any other depth is a broken
// invariant and aborts.
BR_MUST_CHECK brerror_t ZVImg__orient(ZVImg** out, ZVImg* src, int orientation);

// A new rotated copy of a 24-bit image (90 clockwise, 180, 270 clockwise =
// 90 counter-clockwise), with the source's profile; 0 or the allocation's
// error.  Any other depth is a broken invariant and aborts.
BR_MUST_CHECK brerror_t ZVImg__rotate90(ZVImg** out, ZVImg* src);
BR_MUST_CHECK brerror_t ZVImg__rotate180(ZVImg** out, ZVImg* src);
BR_MUST_CHECK brerror_t ZVImg__rotate270(ZVImg** out, ZVImg* src);

// Created by the codec modules; declared here so the choice by first bytes
// needs no codec header.
BR_MUST_CHECK brerror_t ZVImageDecoder__newJPEG(IZVImgDecoder** out);
BR_MUST_CHECK brerror_t ZVImageDecoder__newPNG(IZVImgDecoder** out);

#endif
