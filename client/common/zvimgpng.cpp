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
  BR_MUST_CHECK brerror_t decode(png_structp png, png_infop info, ZVImg** out);
  BR_MUST_CHECK brerror_t setTransforms(png_structp png, png_infop info);

  IZVStream* stream_ = NULL;
  const unsigned char* pending_ = NULL;
  uint32_t npending_ = 0;
  brssize_t lastRead_ = 0;
  uint32_t sigBytes_ = 0;
  // Owned across the libpng calls that may jump, so the jump path frees them.
  ZVImg* img_ = NULL;
  png_bytep* rows_ = NULL;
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

brerror_t ZVImageDecoderPNG::setTransforms(png_structp png, png_infop info) {
  png_uint_32 width, height;
  int depth, ctype, interlace;
  png_get_IHDR(png, info, &width, &height, &depth, &ctype, &interlace, NULL, NULL);
  int channels = png_get_channels(png, info);
  if (ctype == PNG_COLOR_TYPE_GRAY) {
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    channels = 3;
  } else if (ctype == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    channels = 3;
  }
  if (depth == 16) png_set_strip_16(png);
  depth = 8;
  if (png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_tRNS_to_alpha(png);
    channels++;
  }
  if (channels == 4) {
    png_set_strip_alpha(png);
    channels = 3;
  }
  if (depth * channels != 24) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Unsupported bit depth: %d", depth * channels);
    return BRERR_INVAL;
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return BRERR_NONE;
}

// Everything that may jump back lives here; the caller holds the recovery
// point and cleans up img_ and rows_.
brerror_t ZVImageDecoderPNG::decode(png_structp png, png_infop info, ZVImg** out) {
  png_set_user_limits(png, MAXSIDE, MAXSIDE);
  png_set_chunk_malloc_max(png, MAXCHUNKALLOC);
  png_set_read_fn(png, this, readData);
  png_set_sig_bytes(png, (int)sigBytes_);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  // libpng itself has no bound on a picture's area: a tiny file may declare
  // gigapixels and have every row written into memory that was never had.
  if ((uint64_t)width * height > ZVIMG_MAXPIXELS) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Image too large to decode: %u x %u", width, height);
    return BRERR_NOSPACE;
  }
  brerror_t rc = setTransforms(png, info);
  if (rc < 0) return rc;
  size_t rowbytes = png_get_rowbytes(png, info);
  size_t pitch = (size_t)width * 3;
  if (rowbytes > pitch) pitch = rowbytes;
  if (pitch > 0x7fffffff) return BRERR_NOSPACE;
  rc = ZVImg__new(&img_, (int)pitch, (int)width, (int)height, 24);
  if (rc < 0) return rc;
  rows_ = (png_bytep*)malloc(sizeof(png_bytep) * height);
  if (rows_ == NULL) return BRERR_NOMEM;
  for (png_uint_32 i = 0; i < height; i++)
    rows_[i] = img_->pixels() + (size_t)i * img_->getPitch();
  png_read_image(png, rows_);
  png_read_end(png, NULL);
  *out = img_;
  img_ = NULL;
  return BRERR_NONE;
}

brerror_t ZVImageDecoderPNG::decodeImage(ZVImg** out, ZVImgHeader*, IZVStream* stream) {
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
    rc = decode(png, info, out);
  }
  free(rows_);
  rows_ = NULL;
  if (img_ != NULL) {
    img_->dnref();
    img_ = NULL;
  }
  png_destroy_read_struct(&png, &info, NULL);
  return rc;
}
