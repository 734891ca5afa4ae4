#include "zvimgpng.h"

#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brmalloc.h"

#define LOGDOMAIN "PNG"

// Sides libpng itself refuses beyond; the pixel cap below is the real bound.
#define MAXSIDE 1000000
// The most libpng may allocate for one ancillary chunk (text, profile): a
// chunk header can announce gigabytes that the file never holds.
#define MAXCHUNKALLOC (8u << 20)

namespace {

class ZVImageDecoderPNG : public ZVObjBase<IZVImgDecoder> {
 public:
  ~ZVImageDecoderPNG() override {
    if (stream_ != NULL) stream_->dnref();
  }
  BR_MUST_CHECK brerror_t decodeHeader(ZVImgHeader* header, const unsigned char* data, unsigned len,
                         IZVStream* stream) override;
  BR_MUST_CHECK brerror_t decodeImage(ZVImg** out, ZVImgHeader* header, IZVStream* stream) override;

  static void errorFun(png_structp png, png_const_charp msg);
  static void warnFun(png_structp png, png_const_charp msg);
  static void readData(png_structp png, png_bytep buf, png_size_t len);

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  BR_MUST_CHECK brerror_t decode(png_structp png, png_infop info, const ZVImgHeader* header, ZVImg** out);
  BR_MUST_CHECK brerror_t setTransforms(png_structp png, png_infop info, bool passes);
  BR_MUST_CHECK brerror_t decodeWhole(png_structp png, png_infop info);
  BR_MUST_CHECK brerror_t decodeRows(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, int ow,
                                     int oh);

  IZVStream* stream_ = NULL;
  const unsigned char* pending_ = NULL;
  uint32_t npending_ = 0;
  brssize_t lastRead_ = 0;
  uint32_t sigBytes_ = 0;
  // Owned across the libpng calls that may jump, so the jump path frees them.
  ZVImg* img_ = NULL;
  png_bytep* rows_ = NULL;
  png_bytep row_ = NULL;
  ZVImgRowReducer* reducer_ = NULL;
  bool alpha_ = false;  // rows come with a fourth, alpha, byte
};

}  // namespace

brerror_t ZVImageDecoder__newPNG(IZVImgDecoder** out) {
  *out = new ZVImageDecoderPNG();
  return BRERR_NONE;
}

brerror_t ZVImageDecoderPNG::decodeHeader(ZVImgHeader*, const unsigned char* data, unsigned len,
                                          IZVStream*) {
  unsigned c = len < 4 ? len : 4;
  pending_ = data + c;
  npending_ = len - c;
  sigBytes_ = c;
  return png_sig_cmp(data, 0, c) == 0 ? BRERR_NONE : BRERR_UNSUPPORTED;
}

void ZVImageDecoderPNG::errorFun(png_structp png, png_const_charp msg) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "PNG ERROR: %s", msg);
  png_longjmp(png, 1);
}

// A damaged colour profile is refused outright: a picture decoded without it
// would be sent with wrong colours.  libpng only warns about a chunk larger
// than its allocation limit and then allocates it all the same, so that
// warning ends the decode too.
void ZVImageDecoderPNG::warnFun(png_structp png, png_const_charp msg) {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "PNG WARN: %s", msg);
  if (strstr(msg, "iCCP: CRC error") != NULL || strstr(msg, "chunk data is too large") != NULL)
    png_longjmp(png, 1);
}

// Serves the bytes of the first read, then reads the stream until the
// request is filled; an early end or a hard error is a libpng error, so a
// short file can never decode from stale buffer contents.
void ZVImageDecoderPNG::readData(png_structp png, png_bytep buf, png_size_t len) {
  ZVImageDecoderPNG* self = (ZVImageDecoderPNG*)png_get_io_ptr(png);
  size_t n = len < self->npending_ ? len : self->npending_;
  if (n > 0) {
    memcpy(buf, self->pending_, n);
    self->pending_ += n;
    self->npending_ -= (uint32_t)n;
  }
  while (n < len) {
    brssize_t r = self->stream_->read(buf + n, (brsize_t)(len - n));
    self->lastRead_ = r;
    if (r == BRERR_TIMEDOUT || r == BRERR_TRYAGAIN) continue;
    if (r <= 0) png_error(png, r == 0 ? "Unexpected end of stream" : "Stream read failed");
    n += (size_t)r;
  }
}

// Every layout is brought to 8-bit RGB, with alpha when the picture has any
// (an alpha channel or a transparent colour); composeRow then lays it on
// white.  With passes, libpng lays an interlaced picture's passes into whole
// rows; without, it gives each pass's rows as a picture of their own.
brerror_t ZVImageDecoderPNG::setTransforms(png_structp png, png_infop info, bool passes) {
  int ctype = png_get_color_type(png, info);
  if (ctype == PNG_COLOR_TYPE_GRAY || ctype == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_expand(png);
    png_set_gray_to_rgb(png);
  } else if (ctype == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
  }
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (passes) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  int bits = png_get_bit_depth(png, info) * png_get_channels(png, info);
  if (bits != 24 && bits != 32) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Unsupported bit depth: %d", bits);
    return BRERR_INVAL;
  }
  alpha_ = bits == 32;
  return BRERR_NONE;
}

// Transparent pixels keep whatever colour the encoder left under them;
// shown as they are, hidden colours would appear.  Viewers put a picture on
// white, and so does the preview.  rgba and rgb may be the same row.
static void composeRow(unsigned char* rgb, const unsigned char* rgba, png_uint_32 width) {
  for (png_uint_32 x = 0; x < width; x++, rgba += 4, rgb += 3) {
    unsigned a = rgba[3], r = rgba[0], g = rgba[1], b = rgba[2];
    rgb[0] = (unsigned char)((r * a + 255u * (255u - a) + 127u) / 255u);
    rgb[1] = (unsigned char)((g * a + 255u * (255u - a) + 127u) / 255u);
    rgb[2] = (unsigned char)((b * a + 255u * (255u - a) + 127u) / 255u);
  }
}

// The size a picture over the pixel limit is reduced to while it is read:
// what the request will fit (or, for a crop, cover) in the end, so the
// post-decode step has little or nothing left to do.  False when no size is
// asked for or the result would still be over the limit.
static bool reducedSize(const ZVImgHeader* h, png_uint_32 sw, png_uint_32 sh, int* ow, int* oh) {
  if (h == NULL || h->width <= 0 || h->height <= 0 || (h->flags & ZVIMG_FLAG_NOSCALE)) return false;
  if (h->flags & ZVIMG_FLAG_CROP) {
    int side = h->width > h->height ? h->width : h->height;
    ZVImg__fitSize((int)sw, (int)sh, sw <= sh ? side : MAXSIDE, sw <= sh ? MAXSIDE : side, ow, oh);
  } else {
    ZVImg__fitSize((int)sw, (int)sh, h->width, h->height, ow, oh);
  }
  return (uint64_t)*ow * (uint64_t)*oh <= ZVIMG_MAXPIXELS && (png_uint_32)*ow <= sw && (png_uint_32)*oh <= sh;
}

// Everything that may jump back lives here; the caller holds the recovery
// point and cleans up img_, rows_, row_ and reducer_.
brerror_t ZVImageDecoderPNG::decode(png_structp png, png_infop info, const ZVImgHeader* header, ZVImg** out) {
  png_set_user_limits(png, MAXSIDE, MAXSIDE);
  png_set_chunk_malloc_max(png, MAXCHUNKALLOC);
  png_set_read_fn(png, this, readData);
  png_set_sig_bytes(png, (int)sigBytes_);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  int ow = (int)width, oh = (int)height;
  // libpng itself has no bound on a picture's area: a tiny file may declare
  // gigapixels and have every row written into memory that was never had.
  // A larger picture is reduced row by row as it is read.  An interlaced
  // one's passes fill the whole picture, but its first pass alone is every
  // eighth pixel of every eighth row, read row by row as a picture of its
  // own: over the limit, that is still more pixels than the result needs.
  bool firstPass = false;
  if ((uint64_t)width * height > ZVIMG_MAXPIXELS) {
    bool fits = reducedSize(header, width, height, &ow, &oh);
    if (fits && interlaced) {
      firstPass = (png_uint_32)ow <= PNG_PASS_COLS(width, 0) && (png_uint_32)oh <= PNG_PASS_ROWS(height, 0);
      fits = firstPass;
    }
    if (!fits) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Image too large to decode: %u x %u", width, height);
      return BRERR_NOSPACE;
    }
  }
  brerror_t rc = setTransforms(png, info, !firstPass);
  if (rc < 0) return rc;
  if (firstPass) {
    rc = decodeRows(png, info, PNG_PASS_COLS(width, 0), PNG_PASS_ROWS(height, 0), ow, oh);
  } else if (interlaced) {
    rc = decodeWhole(png, info);
  } else {
    rc = decodeRows(png, info, width, height, ow, oh);
  }
  if (rc < 0) return rc;
  png_bytep icc = NULL;
  png_charp name = NULL;
  png_uint_32 icclen = 0;
  int compression = 0;
  if ((header == NULL || (header->flags & ZVIMG_FLAG_KEEPICC)) &&
      png_get_iCCP(png, info, &name, &compression, &icc, &icclen) == PNG_INFO_iCCP && icclen > 0) {
    rc = img_->setICCProfile(icc, icclen);
    if (rc < 0) return rc;
  }
  // After a first pass the other passes are left unread: the end would
  // report them missing.
  if (!firstPass) png_read_end(png, NULL);
  *out = img_;
  img_ = NULL;
  return BRERR_NONE;
}

// An interlaced picture: its passes land in the whole buffer (alpha rows
// four bytes a pixel), then each row is laid on white in place.
brerror_t ZVImageDecoderPNG::decodeWhole(png_structp png, png_infop info) {
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  size_t rowbytes = png_get_rowbytes(png, info);
  size_t pitch = (size_t)width * 3;
  if (rowbytes > pitch) pitch = rowbytes;
  if (pitch > 0x7fffffff) return BRERR_NOSPACE;
  brerror_t rc = ZVImg__new(&img_, (int)pitch, (int)width, (int)height, 24);
  if (rc < 0) return rc;
  rows_ = (png_bytep*)malloc(sizeof(png_bytep) * height);
  if (rows_ == NULL) return BRERR_NOMEM;
  for (png_uint_32 i = 0; i < height; i++)
    rows_[i] = img_->pixels() + (size_t)i * img_->getPitch();
  png_read_image(png, rows_);
  if (alpha_)
    for (png_uint_32 i = 0; i < height; i++) composeRow(rows_[i], rows_[i], width);
  return BRERR_NONE;
}

// A picture of width x height (the whole one, or an interlaced one's first
// pass) read one row at a time into an ow x oh image: at full size, or
// reduced as it is read when it is over the pixel limit.
brerror_t ZVImageDecoderPNG::decodeRows(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, int ow,
                                        int oh) {
  const bool reduce = (png_uint_32)ow != width || (png_uint_32)oh != height;
  brerror_t rc = ZVImg__new(&img_, 0, ow, oh, 24);
  if (rc < 0) return rc;
  if (reduce) {
    reducer_ = new ZVImgRowReducer();
    rc = reducer_->init(img_, (int)width, (int)height);
    if (rc < 0) return rc;
  }
  if (reduce || alpha_) {
    row_ = (png_bytep)malloc(png_get_rowbytes(png, info));
    if (row_ == NULL) return BRERR_NOMEM;
  }
  for (png_uint_32 y = 0; y < height; y++) {
    png_bytep dst = img_->pixels() + (size_t)(reduce ? 0 : y) * img_->getPitch();
    png_read_row(png, row_ != NULL ? row_ : dst, NULL);
    if (alpha_) composeRow(reduce ? row_ : dst, row_, width);
    if (reduce) reducer_->addRow(row_);
  }
  return BRERR_NONE;
}

brerror_t ZVImageDecoderPNG::decodeImage(ZVImg** out, ZVImgHeader* header, IZVStream* stream) {
  if (stream_ != NULL) return BRERR_BADSTATE;
  stream->upref();
  stream_ = stream;
  // Created for the library this was built against: libpng refuses a
  // version text from another series.
  png_structp png =
      brmalloc__png_create_read_struct(PNG_LIBPNG_VER_STRING, this, errorFun, warnFun);
  if (png == NULL) return BRERR_INVAL;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    return BRERR_INVAL;
  }
  brerror_t rc;
  if (setjmp(png_jmpbuf(png))) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Failed decoding PNG!");
    rc = BRERR_UNSPECIFIED;
  } else {
    rc = decode(png, info, header, out);
  }
  free(rows_);
  rows_ = NULL;
  free(row_);
  row_ = NULL;
  delete reducer_;
  reducer_ = NULL;
  if (img_ != NULL) {
    img_->dnref();
    img_ = NULL;
  }
  png_destroy_read_struct(&png, &info, NULL);
  return rc;
}
