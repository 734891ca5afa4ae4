#include "zvimg.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"

#define LOGDOMAIN "ZVIMG"

// Bytes of the first read: enough for every signature, small enough to sit
// on a 64 KiB thread stack.
#define FIRSTREAD 512

// --- the image ------------------------------------------------------------------------

static int bytesPerPixel(int depth) {
  switch (depth) {
    case 8: return 1;
    case 15:
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

static int alignmentOf(int depth) {
  int bpp = bytesPerPixel(depth);
  return bpp >= 3 ? 4 : bpp;
}

ZVImg::~ZVImg() {
  free(pixels_);
  free(icc_);
}

brerror_t ZVImg::setICCProfile(const unsigned char* data, uint32_t len) {
  unsigned char* copy = NULL;
  if (len > 0) {
    copy = (unsigned char*)malloc(len);
    if (copy == NULL) return BRERR_NOMEM;
    memcpy(copy, data, len);
  }
  free(icc_);
  icc_ = copy;
  icclen_ = len;
  return BRERR_NONE;
}

brerror_t ZVImg__new(ZVImg** out, int pitch, int width, int height, int depth) {
  int bpp = bytesPerPixel(depth);
  if (bpp == 0 || width < 1 || height < 1) return BRERR_INVAL;
  int align = alignmentOf(depth);
  int64_t p = (int64_t)width * bpp;
  if (pitch > p) p = pitch;
  p = (p + align - 1) / align * align;
  // The spare rows keep a reader that strays one cell past the last row
  // inside the buffer.
  int64_t rows = (int64_t)height + align - (((int64_t)bpp * height) % align);
  int64_t size = p * rows;
  if (size > 0x7fffffff) return BRERR_NOSPACE;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Image %d x %d (%d) -- Allocating %d bytes", width, height, depth,
          (int)size);
  unsigned char* pixels = (unsigned char*)malloc((size_t)size);
  if (pixels == NULL) return BRERR_NOMEM;
  ZVImg* img = new ZVImg();
  img->width_ = width;
  img->height_ = height;
  img->pitch_ = (int)p;
  img->depth_ = depth;
  img->size_ = (int)size;
  img->pixels_ = pixels;
  *out = img;
  return BRERR_NONE;
}

// --- choosing the decoder and decoding with a size hint -----------------------------

brerror_t ZVImageDecoder__new(IZVImgDecoder** out, const unsigned char* data, unsigned len) {
  if (len >= 2 && data[0] == 0xFF && data[1] == 0xD8) return ZVImageDecoder__newJPEG(out);
  if (len >= 4 && memcmp(data + 1, "PNG", 3) == 0) return ZVImageDecoder__newPNG(out);
  return BRERR_NOENT;
}

// Hands img out as is, or its post-decode fit/crop when it is larger than
// wanted.  Takes over img.
BR_MUST_CHECK static brerror_t finishDecoded(IZVImg** out, ZVImg* img, int width, int height, unsigned flags) {
  bool target = width > 0 || height > 0;
  if ((flags & ZVIMG_FLAG_NOSCALE) || !target ||
      (img->getWidth() <= width && img->getHeight() <= height)) {
    *out = img;
    return BRERR_NONE;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "NEED TO POST-DECODE SCALE -- %dx%d -> %dx%d", img->getWidth(),
          img->getHeight(), width, height);
  IZVImg* scaled = NULL;
  brerror_t rc = ZVImg__copyScaled(&scaled, img, width, height, flags);
  img->dnref();
  if (rc < 0) return rc;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "POST-DECODE SCALE COMPLETE -> %dx%d", scaled->getWidth(),
          scaled->getHeight());
  *out = scaled;
  return BRERR_NONE;
}

brerror_t ZVImg__newFromStreamScaled(IZVImg** out, IZVStream* stream, int width, int height,
                                     unsigned flags) {
  unsigned char first[FIRSTREAD];
  brssize_t n = stream->read(first, sizeof first);
  if (n < 0) return n;
  if (n == 0) return BRERR_EOF;
  IZVImgDecoder* dec = NULL;
  brerror_t rc = ZVImageDecoder__new(&dec, first, (unsigned)n);
  if (rc < 0) return rc;
  ZVImgHeader hdr = {0, 0, flags};
  rc = dec->decodeHeader(&hdr, first, (unsigned)n, stream);
  if (rc >= 0) {
    if (width > 0 || height > 0) {
      hdr.width = width;
      hdr.height = height;
    }
    ZVImg* img = NULL;
    rc = dec->decodeImage(&img, &hdr, stream);
    if (rc >= 0) {
      if (out == NULL) {
        img->dnref();
      } else {
        rc = finishDecoded(out, img, width, height, flags);
      }
    }
  }
  dec->dnref();
  return rc < 0 ? rc : BRERR_NONE;
}

brerror_t ZVImg__newFromStream(IZVImg** out, IZVStream* stream) {
  return ZVImg__newFromStreamScaled(out, stream, 0, 0, 0);
}

// --- fitting and cropping -----------------------------------------------------------

// Rounded to the nearest pixel as vipsthumbnail sizes its output: a side
// cut short by truncation leaves previews one pixel shy of the size every
// viewer expects (1024x767 for a 4:3 photo).
void ZVImg__fitSize(int sw, int sh, int width, int height, int* ow, int* oh) {
  int64_t w = width, h = height;
  if ((int64_t)sw * height >= (int64_t)sh * width) {
    h = ((int64_t)2 * sh * width + sw) / ((int64_t)2 * sw);
  } else {
    w = ((int64_t)2 * sw * height + sh) / ((int64_t)2 * sh);
  }
  *ow = w < 1 ? 1 : (int)w;
  *oh = h < 1 ? 1 : (int)h;
}

// Gives dst a copy of src's profile; takes over dst, released on failure.
BR_MUST_CHECK static brerror_t carryProfile(ZVImg* dst, const ZVImg* src) {
  if (src->iccLength() == 0) return BRERR_NONE;
  brerror_t rc = dst->setICCProfile(src->iccProfile(), src->iccLength());
  if (rc < 0) dst->dnref();
  return rc;
}

brerror_t ZVImg__copyScaled(IZVImg** out, IZVImg* isrc, int width, int height, unsigned flags) {
  ZVImg* src = static_cast<ZVImg*>(isrc);
  int sw = src->getWidth(), sh = src->getHeight();
  int rx = 0, ry = 0, rw = sw, rh = sh;
  int w = width, h = height;
  if (flags & ZVIMG_FLAG_CROP) {
    if (sw > sh) {
      rx = (sw - sh) / 2;
      rw = sh;
    } else {
      ry = (sh - sw) / 2;
      rh = sw;
    }
  } else {
    ZVImg__fitSize(sw, sh, width, height, &w, &h);
  }
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  ZVImg* dst = NULL;
  brerror_t rc = ZVImg__new(&dst, 0, w, h, src->getDepth());
  if (rc < 0) return rc;
  rc = ZVImg__scaledCopy(dst, src, 0, 0, rx, ry, w, h, rw, rh);
  if (rc < 0) {
    dst->dnref();
    return rc;
  }
  rc = carryProfile(dst, src);
  if (rc < 0) return rc;
  *out = dst;
  return BRERR_NONE;
}

// --- area-average resampling -----------------------------------------------------------

// The source cells one destination column (or row) covers and their weights
// in 1/4096 of a cell.  Cells of weight 0 are left out: they add nothing and
// the last one may lie past the source rectangle.
struct SpanTable {
  int* first;      // first cell of span i
  int* count;      // cells of span i
  int* weightAt;   // index into weights of span i's first weight
  int* weights;    // all weights, span after span
};

static void freeSpans(SpanTable* t) {
  free(t->first);
  free(t->count);
  free(t->weightAt);
  free(t->weights);
}

// Positions are 64-bit so that a side above 2^19 pixels cannot wrap; below
// that they equal the 32-bit positions of the original arithmetic.
BR_MUST_CHECK static brerror_t buildSpans(SpanTable* t, int dn, int sn) {
  int64_t step = ((int64_t)sn << 12) / dn;
  int64_t maxcells = step / 4096 + 2;
  memset(t, 0, sizeof *t);
  t->first = (int*)malloc(sizeof(int) * (size_t)dn);
  t->count = (int*)malloc(sizeof(int) * (size_t)dn);
  t->weightAt = (int*)malloc(sizeof(int) * (size_t)dn);
  t->weights = (int*)malloc(sizeof(int) * (size_t)(maxcells * dn));
  if (!t->first || !t->count || !t->weightAt || !t->weights) {
    freeSpans(t);
    return BRERR_NOMEM;
  }
  int nw = 0;
  for (int i = 0; i < dn; i++) {
    int64_t a = step * i, b = step * (i + 1);
    int64_t cell = a >> 12;
    int64_t w = 4096 - (a & 4095);
    if (b - a < w) w = b - a;
    t->first[i] = (int)cell;
    t->weightAt[i] = nw;
    int cnt = 0;
    if (w > 0) {
      t->weights[nw + cnt++] = (int)w;
    } else {
      // An empty span still names its cell; its total weight stays 0.
      t->weights[nw + cnt++] = 0;
    }
    for (cell++; (cell << 12) < b; cell++) {
      int64_t cw = ((cell + 1) << 12) <= b ? 4096 : (b & 4095);
      t->weights[nw + cnt++] = (int)cw;
    }
    t->count[i] = cnt;
    nw += cnt;
  }
  return BRERR_NONE;
}

brerror_t ZVImg__scaledCopy(ZVImg* dst, ZVImg* src, int dx, int dy, int sx, int sy, int dw, int dh,
                            int sw, int sh) {
  if (dw <= 0 || dh <= 0) return BRERR_NONE;
  if (sw <= 0 || sh <= 0 || sx < 0 || sy < 0 || dx < 0 || dy < 0 ||
      (int64_t)sx + sw > src->getWidth() || (int64_t)sy + sh > src->getHeight() ||
      (int64_t)dx + dw > dst->getWidth() || (int64_t)dy + dh > dst->getHeight())
    return BRERR_INVAL;
  SpanTable cols, rows;
  brerror_t rc = buildSpans(&cols, dw, sw);
  if (rc < 0) return rc;
  rc = buildSpans(&rows, dh, sh);
  if (rc < 0) {
    freeSpans(&cols);
    return rc;
  }
  const int B = (src->getDepth() + 7) / 8;
  const bool alpha = src->getDepth() > 24 && src->getDepth() <= 32;
  const int dB = (dst->getDepth() + 7) / 8;
  const int spitch = src->getPitch(), dpitch = dst->getPitch();
  const unsigned char* sbase = src->pixels();
  for (int j = 0; j < dh; j++) {
    unsigned char* drow = dst->pixels() + (size_t)(dy + j) * dpitch;
    const int* wy = rows.weights + rows.weightAt[j];
    for (int i = 0; i < dw; i++) {
      const int* wx = cols.weights + cols.weightAt[i];
      // 64-bit: one output pixel may cover far more than the 2^32 / (255 *
      // 4096) source pixels that 32-bit sums survive.
      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, tw = 0;
      for (int r = 0; r < rows.count[j]; r++) {
        if (wy[r] == 0) continue;
        const unsigned char* p =
            sbase + (size_t)(rows.first[j] + r + sy) * spitch + (size_t)(cols.first[i] + sx) * B;
        for (int c = 0; c < cols.count[i]; c++, p += B) {
          uint64_t w = ((uint64_t)wx[c] * (uint64_t)wy[r]) >> 12;
          if (wx[c] == 0) continue;
          s0 += p[0] * w;
          s1 += p[1] * w;
          s2 += p[2] * w;
          if (alpha) s3 += p[3] * w;
          tw += w;
        }
      }
      uint64_t v0, v1, v2, v3;
      if (tw != 0) {
        v0 = s0 / tw, v1 = s1 / tw, v2 = s2 / tw, v3 = s3 / tw;
      } else {
        v0 = s0 >> 12, v1 = s1 >> 12, v2 = s2 >> 12, v3 = s3 >> 12;
      }
      unsigned char* q = drow + (size_t)(dx + i) * dB;
      q[0] = (unsigned char)(v0 > 255 ? 255 : v0);
      q[1] = (unsigned char)(v1 > 255 ? 255 : v1);
      q[2] = (unsigned char)(v2 > 255 ? 255 : v2);
      if (alpha) q[3] = (unsigned char)v3;
    }
  }
  freeSpans(&cols);
  freeSpans(&rows);
  return BRERR_NONE;
}

// --- reducing row by row -----------------------------------------------------------------

ZVImgRowReducer::~ZVImgRowReducer() {
  if (cols_ != NULL) freeSpans((SpanTable*)cols_);
  if (rows_ != NULL) freeSpans((SpanTable*)rows_);
  free(cols_);
  free(rows_);
  free(acc_);
}

brerror_t ZVImgRowReducer::init(ZVImg* dst, int sw, int sh) {
  if (dst_ != NULL || sw < 1 || sh < 1 || dst->getDepth() != 24) return BRERR_INVAL;
  SpanTable* cols = (SpanTable*)calloc(1, sizeof(SpanTable));
  SpanTable* rows = (SpanTable*)calloc(1, sizeof(SpanTable));
  uint64_t* acc = (uint64_t*)calloc((size_t)dst->getWidth() * 3, sizeof(uint64_t));
  brerror_t rc = cols && rows && acc ? BRERR_NONE : BRERR_NOMEM;
  if (rc == BRERR_NONE) rc = buildSpans(cols, dst->getWidth(), sw);
  if (rc == BRERR_NONE) {
    rc = buildSpans(rows, dst->getHeight(), sh);
    if (rc < 0) freeSpans(cols);
  }
  if (rc < 0) {
    free(cols);
    free(rows);
    free(acc);
    return rc;
  }
  dst_ = dst;
  sw_ = sw;
  cols_ = cols;
  rows_ = rows;
  acc_ = acc;
  return BRERR_NONE;
}

// Each column is averaged across its span first and kept with 8 fraction
// bits, so the row sums stay far inside 64 bits however many source rows a
// destination row covers.
void ZVImgRowReducer::addRow(const unsigned char* rgb) {
  const SpanTable* cols = (const SpanTable*)cols_;
  const SpanTable* rows = (const SpanTable*)rows_;
  const int dw = dst_->getWidth(), dh = dst_->getHeight();
  const int y = y_++;
  while (j_ < dh && rows->first[j_] + cell_ == y) {
    const int wy = rows->weights[rows->weightAt[j_] + cell_];
    if (wy != 0) {
      for (int i = 0; i < dw; i++) {
        const int* wx = cols->weights + cols->weightAt[i];
        const unsigned char* p = rgb + (size_t)cols->first[i] * 3;
        uint64_t s0 = 0, s1 = 0, s2 = 0, tw = 0;
        for (int c = 0; c < cols->count[i]; c++, p += 3) {
          s0 += (uint64_t)p[0] * wx[c];
          s1 += (uint64_t)p[1] * wx[c];
          s2 += (uint64_t)p[2] * wx[c];
          tw += (uint64_t)wx[c];
        }
        if (tw == 0) tw = 1;
        uint64_t* a = acc_ + (size_t)i * 3;
        a[0] += ((s0 << 8) / tw) * (uint64_t)wy;
        a[1] += ((s1 << 8) / tw) * (uint64_t)wy;
        a[2] += ((s2 << 8) / tw) * (uint64_t)wy;
      }
      accw_ += (uint64_t)wy;
    }
    if (++cell_ < rows->count[j_]) return;
    finishRow();
  }
}

void ZVImgRowReducer::finishRow() {
  const int dw = dst_->getWidth();
  unsigned char* q = dst_->pixels() + (size_t)j_ * dst_->getPitch();
  const uint64_t div = (accw_ == 0 ? 1 : accw_) << 8;
  for (int k = 0; k < dw * 3; k++) {
    uint64_t v = (acc_[k] + div / 2) / div;
    q[k] = (unsigned char)(v > 255 ? 255 : v);
    acc_[k] = 0;
  }
  accw_ = 0;
  cell_ = 0;
  j_++;
}

// --- orientation ----------------------------------------------------------------------

// Where source pixel (x, y) of a W x H image lands for each Exif orientation
// (index 1 to 8), as the tag's definition places row 0 and column 0.
typedef void (*OrientMap)(int x, int y, int W, int H, int* ox, int* oy);

static void mapAsIs(int x, int y, int, int, int* ox, int* oy) { *ox = x, *oy = y; }
static void mapMirror(int x, int y, int W, int, int* ox, int* oy) { *ox = W - 1 - x, *oy = y; }
static void map180(int x, int y, int W, int H, int* ox, int* oy) { *ox = W - 1 - x, *oy = H - 1 - y; }
static void mapFlip(int x, int y, int, int H, int* ox, int* oy) { *ox = x, *oy = H - 1 - y; }
static void mapTranspose(int x, int y, int, int, int* ox, int* oy) { *ox = y, *oy = x; }
static void map90(int x, int y, int, int H, int* ox, int* oy) { *ox = H - 1 - y, *oy = x; }
static void mapTransverse(int x, int y, int W, int H, int* ox, int* oy) { *ox = H - 1 - y, *oy = W - 1 - x; }
static void map270(int x, int y, int W, int, int* ox, int* oy) { *ox = y, *oy = W - 1 - x; }

static const OrientMap kOrientMaps[9] = {NULL,   mapAsIs,      mapMirror, map180,       mapFlip,
                                         mapTranspose, map90, mapTransverse, map270};

// Every map is affine, so the walk over the source needs only where (0, 0)
// lands and how far one step right and one step down move in the
// destination: a pointer add per pixel instead of a call.
BR_MUST_CHECK static brerror_t remap(ZVImg** out, ZVImg* src, int orientation) {
  if (orientation < 1 || orientation > 8) return BRERR_INVAL;
  const OrientMap map = kOrientMaps[orientation];
  const int W = src->getWidth(), H = src->getHeight();
  const bool swap = orientation >= 5;
  ZVImg* dst = NULL;
  brerror_t rc = ZVImg__new(&dst, 0, swap ? H : W, swap ? W : H, 24);
  if (rc < 0) return rc;
  const int64_t dp = dst->getPitch();
  auto offset = [&](int x, int y) {
    int ox, oy;
    map(x, y, W, H, &ox, &oy);
    return (int64_t)oy * dp + (int64_t)ox * 3;
  };
  const int64_t origin = offset(0, 0);
  const int64_t stepX = offset(W > 1 ? 1 : 0, 0) - origin, stepY = offset(0, H > 1 ? 1 : 0) - origin;
  const int sp = src->getPitch();
  for (int y = 0; y < H; y++) {
    const unsigned char* s = src->pixels() + (size_t)y * sp;
    unsigned char* d = dst->pixels() + origin + stepY * y;
    for (int x = 0; x < W; x++, s += 3, d += stepX) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  rc = carryProfile(dst, src);
  if (rc < 0) return rc;
  *out = dst;
  return BRERR_NONE;
}

brerror_t ZVImg__orient(ZVImg** out, ZVImg* src, int orientation) {
  BRASSERT_METHOD(src->getDepth() == 24);
  return remap(out, src, orientation);
}

brerror_t ZVImg__rotate90(ZVImg** out, ZVImg* src) {
  BRASSERT_METHOD(src->getDepth() == 24);
  return remap(out, src, 6);
}

brerror_t ZVImg__rotate180(ZVImg** out, ZVImg* src) {
  BRASSERT_METHOD(src->getDepth() == 24);
  return remap(out, src, 3);
}

brerror_t ZVImg__rotate270(ZVImg** out, ZVImg* src) {
  BRASSERT_METHOD(src->getDepth() == 24);
  return remap(out, src, 8);
}
