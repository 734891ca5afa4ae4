/*
 * Turns a stream of JPEG or PNG bytes into an image in memory, and scales, crops and rotates such
 * images. ZVImg__newFromStreamScaled reads the first bytes, picks a decoder by their signature,
 * hands it those bytes along with the stream, and shrinks the result if it came out larger than
 * wanted. Shrinking goes through ZVImg__copyScaled, which settles the output size and the source
 * rectangle, and ZVImg__scaledCopy, which averages source pixels by area with the help of two span
 * tables. The pixel buffers come from ZVImg__new, which fixes the pitch the other functions step
 * by.
 */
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

// An unknown depth gives 0, which would be a division by zero in ZVImg__new, so the depth has to
// be refused before this result is used.
static int alignmentOf(int depth) {
  int bpp = bytesPerPixel(depth);
  return bpp >= 3 ? 4 : bpp;
}

ZVImg::~ZVImg() {
  free(pixels_);
  free(icc_);
}

// Copies first and frees last, so a failed allocation leaves the old profile in place and data may
// point into the current one. A len of 0 clears the profile.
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

// A pitch of 0 asks for the tightest row; a larger request is kept but still rounded up. A 5 x 5
// image at depth 24 has 15 bytes per row, rounded to 16, and 5 + 4 - 15 % 4 = 6 rows, so 96 bytes.
// The pixels come uncleared from malloc: the caller must fill them.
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
  // The scaled copy has its own pixels, so img is released whether or not the scaling worked.
  img->dnref();
  if (rc < 0) return rc;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "POST-DECODE SCALE COMPLETE -> %dx%d", scaled->getWidth(),
          scaled->getHeight());
  *out = scaled;
  return BRERR_NONE;
}

// A decoder may keep pointers into first between decodeHeader and decodeImage, as the PNG one
// does, so both calls must be made while this stack buffer lives. An empty stream gives BRERR_EOF,
// an unknown signature BRERR_NOENT. With out NULL the picture is still decoded in full and then
// dropped, so the result tells whether it decodes.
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
    // The wanted size replaces whatever decodeHeader filled in, as a hint to the decoder;
    // finishDecoded deals with one that ignores it.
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

static void fitSize(int sw, int sh, int width, int height, int* ow, int* oh) {
  // The smaller ratio, in 1/4096, keeps both sides inside the box. 1000 x 500 into 100 x 100 gives
  // ratios of 409 and 819, so 409 is used and the sides become 99 and 49.
  int64_t s1 = (int64_t)width * 4096 / sw;
  int64_t s2 = (int64_t)height * 4096 / sh;
  int64_t s = s1 < s2 ? s1 : s2;
  int64_t w = ((int64_t)sw * s) >> 12;
  int64_t h = ((int64_t)sh * s) >> 12;
  // Rounding down can leave a side just short, so one within 2 pixels of the box is set to it: the
  // 99 becomes 100 and the 49 stays.
  if (w + 2 >= width) {
    w = width;
  } else if (h + 2 >= height) {
    h = height;
  }
  *ow = (int)w;
  *oh = (int)h;
}

// isrc must really be a ZVImg, since the cast does not check. With ZVIMG_FLAG_CROP the centred
// square of the source is read and width and height are used as given: 640 x 480 reads 480 x 480
// from x = 80. Without it the whole source is read and the output takes its shape.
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
    fitSize(sw, sh, width, height, &w, &h);
  }
  // A very flat source can fit to a side of 0, which ZVImg__new refuses: 4000 x 1 into 100 x 100
  // gets a height of 1 * 102 >> 12 = 0.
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
  // Shrinking 5 cells to 2 gives a step of 10240. Span 0 takes cells 0 to 2 with weights 4096,
  // 4096 and 2048, span 1 takes cells 2 to 4 with 2048, 4096 and 4096. The step is rounded down,
  // so no weight falls on a cell past the source.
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
    // When enlarging, a span can start and end inside one cell, so its weight is cut to its own
    // length.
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
  // The sums are made in 64 bits so that a large offset plus a large size cannot wrap and pass the
  // test.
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
          // The product of two weights in 1/4096 is brought back to 1/4096. Dividing by tw, the
          // sum of these same rounded weights, gives the average: a 2 x 2 block has four weights
          // of 4096 and a tw of 16384.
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

// --- rotation ----------------------------------------------------------------------

// Where source pixel (x, y) of a W x H image lands.
typedef void (*RotateMap)(int x, int y, int W, int H, int* ox, int* oy);

// Clockwise: in a 3 x 2 image the top left pixel (0, 0) lands at (1, 0), the top right of the 2 x
// 3 result.
static void map90(int x, int y, int, int H, int* ox, int* oy) {
  *ox = H - 1 - y;
  *oy = x;
}
static void map180(int x, int y, int W, int H, int* ox, int* oy) {
  *ox = W - 1 - x;
  *oy = H - 1 - y;
}
static void map270(int x, int y, int W, int, int* ox, int* oy) {
  *ox = y;
  *oy = W - 1 - x;
}

// The new pixels start uncleared, so map has to reach each destination pixel. swap exchanges the
// sides for quarter turns.
BR_MUST_CHECK static brerror_t rotate(ZVImg** out, ZVImg* src, bool swap, RotateMap map) {
  const int W = src->getWidth(), H = src->getHeight();
  ZVImg* dst = NULL;
  brerror_t rc = ZVImg__new(&dst, 0, swap ? H : W, swap ? W : H, 24);
  if (rc < 0) return rc;
  const int sp = src->getPitch(), dp = dst->getPitch();
  for (int y = 0; y < H; y++) {
    const unsigned char* s = src->pixels() + (size_t)y * sp;
    for (int x = 0; x < W; x++, s += 3) {
      int ox, oy;
      map(x, y, W, H, &ox, &oy);
      unsigned char* d = dst->pixels() + (size_t)oy * dp + (size_t)ox * 3;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  *out = dst;
  return BRERR_NONE;
}

// rotate steps through both images three bytes at a time, hence the demand for depth 24.
brerror_t ZVImg__rotate90(ZVImg** out, ZVImg* src) {
  BRASSERT_METHOD(src->getDepth() == 24);
  return rotate(out, src, true, map90);
}

brerror_t ZVImg__rotate180(ZVImg** out, ZVImg* src) {
  BRASSERT_METHOD(src->getDepth() == 24);
  return rotate(out, src, false, map180);
}

brerror_t ZVImg__rotate270(ZVImg** out, ZVImg* src) {
  BRASSERT_METHOD(src->getDepth() == 24);
  return rotate(out, src, true, map270);
}
