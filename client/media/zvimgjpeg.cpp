#include "zvimgjpeg.h"

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <jerror.h>

#include "brlog.h"
#include "zvimgicc.h"

#define LOGDOMAIN "IMGJPEG"

// Input and output blocks.  The input side tops up until at most FILLSLACK
// bytes are free, so a short read from a pipe does not hand the library a
// nearly empty buffer.
#define IOBUFSIZE 8192
#define FILLSLACK 128

// A write that takes nothing this many times in a row is a sink that will
// never take anything: the encode fails instead of spinning.
#define MAXIDLEWRITES 1000

// --- shared error manager ---------------------------------------------------------------

// The library's error record followed by the recovery point its error_exit
// jumps to.  No message is formatted: the caller logs its own line.
struct JpegErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

static void errExit(j_common_ptr c) { longjmp(((JpegErr*)c->err)->jump, 1); }
static void emitMessage(j_common_ptr, int) {}
static void outputMessage(j_common_ptr) {}
static void formatMessage(j_common_ptr, char*) {}
static void resetErrorMgr(j_common_ptr c) {
  c->err->num_warnings = 0;
  c->err->msg_code = 0;
}

static void initErr(JpegErr* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = errExit;
  e->pub.emit_message = emitMessage;
  e->pub.output_message = outputMessage;
  e->pub.format_message = formatMessage;
  e->pub.reset_error_mgr = resetErrorMgr;
}

static bool retryable(brssize_t rc) { return rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN; }

// --- the decoder -----------------------------------------------------------------------

namespace {

class ZVImageDecoderJPEG : public ZVObjBase<IZVImgDecoder> {
 public:
  ZVImageDecoderJPEG() {
    memset(&cinfo_, 0, sizeof cinfo_);
    memset(&src_, 0, sizeof src_);
    initErr(&err_);
  }
  ~ZVImageDecoderJPEG() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
    free(buf_);
    free(cmykRow_);
  }
  BR_MUST_CHECK brerror_t decodeHeader(ZVImgHeader* header, const unsigned char* data, unsigned len,
                         IZVStream* stream) override;
  BR_MUST_CHECK brerror_t decodeImage(ZVImg** out, ZVImgHeader* header, IZVStream* stream) override;

  unsigned char* buf_ = NULL;
  int orientation_ = 0;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  BR_MUST_CHECK brerror_t readHeader(ZVImgHeader* header);
  void chooseScale(const ZVImgHeader* header);
  BR_MUST_CHECK brerror_t readRows();
  bool readRow(unsigned char* rgb);
  void takeProfile(bool keep);
  void fillMissingRows(unsigned done);
  BR_MUST_CHECK brerror_t applyOrientation(ZVImg** out);

  static void initSource(j_decompress_ptr) {}
  static void termSource(j_decompress_ptr) {}
  static boolean fillInputBuffer(j_decompress_ptr c);
  static void skipInputData(j_decompress_ptr c, long n);

  jpeg_decompress_struct cinfo_;
  JpegErr err_;
  jpeg_source_mgr src_;
  bool created_ = false;
  bool headerRead_ = false;
  unsigned rowsDone_ = 0;
  uint32_t pendingSkip_ = 0;
  IZVStream* stream_ = NULL;
  ZVImg* img_ = NULL;
  bool cmyk_ = false;       // four-channel picture, read as CMYK and turned into RGB
  unsigned char* cmykRow_ = NULL;
  ZVImgICCTransform cmykToSRGB_;  // prepared when the picture has a CMYK profile
};

}  // namespace

brerror_t ZVImageDecoder__newJPEG(IZVImgDecoder** out) {
  unsigned char* buf = (unsigned char*)malloc(IOBUFSIZE);
  if (buf == NULL) return BRERR_NOMEM;
  ZVImageDecoderJPEG* d = new ZVImageDecoderJPEG();
  d->buf_ = buf;
  *out = d;
  return BRERR_NONE;
}

// Works off a pending skip by reading and discarding, then tops the buffer
// up.  FALSE (the library's suspension) at the end of the stream with nothing
// read, or on a hard read error.
boolean ZVImageDecoderJPEG::fillInputBuffer(j_decompress_ptr c) {
  ZVImageDecoderJPEG* self = (ZVImageDecoderJPEG*)c->client_data;
  self->src_.next_input_byte = self->buf_;
  self->src_.bytes_in_buffer = 0;
  while (self->pendingSkip_ != 0) {
    uint32_t want = self->pendingSkip_ < IOBUFSIZE ? self->pendingSkip_ : IOBUFSIZE;
    brssize_t n = self->stream_->read(self->buf_, want);
    if (n < 0) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Error while reading: %d (%s)", n, brerror_tostring(n));
      if (retryable(n)) continue;
      return FALSE;
    }
    if (n == 0) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "EOF while reading: %d", n);
      return FALSE;
    }
    self->pendingSkip_ -= (uint32_t)n;
  }
  size_t got = 0;
  while (IOBUFSIZE - got > FILLSLACK) {
    brssize_t n = self->stream_->read(self->buf_ + got, (brsize_t)(IOBUFSIZE - got));
    if (n < 0) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Error while reading: %d (%s)", n, brerror_tostring(n));
      if (retryable(n)) continue;
      return FALSE;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  self->src_.bytes_in_buffer = got;
  return got > 0 ? TRUE : FALSE;
}

// Skips within the buffer when it can; the rest is read and discarded by the
// next fill, so the stream never has to seek.
void ZVImageDecoderJPEG::skipInputData(j_decompress_ptr c, long n) {
  ZVImageDecoderJPEG* self = (ZVImageDecoderJPEG*)c->client_data;
  if (n <= 0) return;
  if ((size_t)n <= self->src_.bytes_in_buffer) {
    self->src_.next_input_byte += n;
    self->src_.bytes_in_buffer -= (size_t)n;
    return;
  }
  self->pendingSkip_ += (uint32_t)((size_t)n - self->src_.bytes_in_buffer);
  self->src_.next_input_byte = self->buf_;
  self->src_.bytes_in_buffer = 0;
}

brerror_t ZVImageDecoderJPEG::decodeHeader(ZVImgHeader* header, const unsigned char* data,
                                           unsigned len, IZVStream* stream) {
  if (created_ || (data != NULL && len > IOBUFSIZE)) return BRERR_INVAL;
  src_.next_input_byte = buf_;
  src_.bytes_in_buffer = 0;
  if (data != NULL && len > 0) {
    memcpy(buf_, data, len);
    src_.bytes_in_buffer = len;
  }
  stream_ = stream;
  brerror_t rc = readHeader(header);
  stream_ = NULL;
  return rc;
}

brerror_t ZVImageDecoderJPEG::readHeader(ZVImgHeader* header) {
  if (setjmp(err_.jump)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Error while reading header!");
    return BRERR_UNSPECIFIED;
  }
  cinfo_.err = &err_.pub;
  jpeg_create_decompress(&cinfo_);
  created_ = true;
  src_.init_source = initSource;
  src_.fill_input_buffer = fillInputBuffer;
  src_.skip_input_data = skipInputData;
  src_.resync_to_restart = jpeg_resync_to_restart;
  src_.term_source = termSource;
  cinfo_.src = &src_;
  cinfo_.client_data = this;
  jpeg_set_marker_processor(&cinfo_, JPEG_APP0 + 1, process_app1);
  // Kept whatever the flags: a CMYK picture's colours need its profile
  // even when the profile itself is not kept.
  jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xffff);
  if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) errExit((j_common_ptr)&cinfo_);
  cinfo_.raw_data_out = FALSE;
  // The library turns YCCK into CMYK but CMYK into nothing else: the last
  // step to RGB is ours.
  cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_RGB;
  cinfo_.quantize_colors = FALSE;
  cinfo_.dct_method = JDCT_FLOAT;
  cinfo_.do_fancy_upsampling = FALSE;
  cinfo_.scale_num = 1;
  cinfo_.scale_denom = 1;
  jpeg_calc_output_dimensions(&cinfo_);
  if (orientation_ >= 5 && orientation_ <= 8) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "JPEG ORIENTATION -- %d -- Rotated camera", orientation_);
    header->width = (int)cinfo_.output_height;
    header->height = (int)cinfo_.output_width;
  } else {
    header->width = (int)cinfo_.output_width;
    header->height = (int)cinfo_.output_height;
  }
  headerRead_ = true;
  return BRERR_NONE;
}

void ZVImageDecoderJPEG::chooseScale(const ZVImgHeader* header) {
  bool swapped = orientation_ >= 5 && orientation_ <= 8;
  int64_t tw = swapped ? header->height : header->width;
  int64_t th = swapped ? header->width : header->height;
  int64_t w = cinfo_.output_width, h = cinfo_.output_height;
  unsigned d = 1;
  if (tw != w || th != h) {
    if (header->flags & ZVIMG_FLAG_FITDECODE) {
      while (d <= 7 && (tw < w || th < h)) d *= 2, w >>= 1, h >>= 1;
    } else {
      while (d <= 7 && ((w >> 1) > tw || (h >> 1) > th)) d *= 2, w >>= 1, h >>= 1;
    }
    while (w * h > (int64_t)ZVIMG_MAXPIXELS && d < 8) d *= 2, w >>= 1, h >>= 1;
  }
  cinfo_.scale_num = 1;
  cinfo_.scale_denom = d;
  jpeg_calc_output_dimensions(&cinfo_);
}

brerror_t ZVImageDecoderJPEG::decodeImage(ZVImg** out, ZVImgHeader* header, IZVStream* stream) {
  if (!headerRead_ || img_ != NULL) return BRERR_BADSTATE;
  stream_ = stream;
  if (setjmp(err_.jump)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Error while decoding JPEG: scan %d of %d", (int)cinfo_.output_scanline,
            (int)cinfo_.output_height);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "FAILED DECODING: %d (%s)", BRERR_UNSPECIFIED,
            brerror_tostring(BRERR_UNSPECIFIED));
    if (img_ != NULL) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "  -- FREEING IMAGE");
      img_->dnref();
      img_ = NULL;
    }
    stream_ = NULL;
    return BRERR_UNSPECIFIED;
  }
  chooseScale(header);
  uint64_t pixels = (uint64_t)cinfo_.output_width * cinfo_.output_height;
  if (pixels > ZVIMG_MAXPIXELS) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Image too large to decode: %d x %d (scaled %d x %d)",
            (int)cinfo_.image_width, (int)cinfo_.image_height, (int)cinfo_.output_width,
            (int)cinfo_.output_height);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "FAILED DECODING: %d (%s)", BRERR_NOSPACE,
            brerror_tostring(BRERR_NOSPACE));
    stream_ = NULL;
    return BRERR_NOSPACE;
  }
  ZVImg* img = NULL;
  brerror_t rc = ZVImg__new(&img, 0, (int)cinfo_.output_width, (int)cinfo_.output_height, 24);
  if (rc < 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "FAILED DECODING: %d (%s)", rc, brerror_tostring(rc));
    stream_ = NULL;
    return rc;
  }
  img_ = img;
  if (cmyk_) {
    cmykRow_ = (unsigned char*)malloc((size_t)cinfo_.output_width * 4);
    if (cmykRow_ == NULL) {
      img_ = NULL;
      img->dnref();
      stream_ = NULL;
      return BRERR_NOMEM;
    }
  }
  // A progressive picture is read whole here; running out of data now
  // leaves nothing to show, unlike a cut in sequential scan data.
  if (!jpeg_start_decompress(&cinfo_)) errExit((j_common_ptr)&cinfo_);
  // Every marker before the scan is read by now: a picture cut inside its
  // scan data keeps its colours too.
  takeProfile((header->flags & ZVIMG_FLAG_KEEPICC) != 0);
  if (readRows() == BRERR_NONE) jpeg_finish_decompress(&cinfo_);
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Decoded %d of %d scanlines", (int)rowsDone_, (int)img_->getHeight());
  stream_ = NULL;
  return applyOrientation(out);
}

// Reads every output row into the image.  A read that delivers no row means
// the stream ended inside the scan data: the decompressor is given up and the
// missing rows are filled, so no uninitialised byte ever leaves the image.
brerror_t ZVImageDecoderJPEG::readRows() {
  const int pitch = img_->getPitch();
  while (cinfo_.output_scanline < cinfo_.output_height) {
    if (!readRow(img_->pixels() + (size_t)cinfo_.output_scanline * pitch)) {
      rowsDone_ = cinfo_.output_scanline;
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "FAILED TO READ SCANLINE!");
      jpeg_abort_decompress(&cinfo_);
      jpeg_destroy_decompress(&cinfo_);
      created_ = false;
      fillMissingRows(rowsDone_);
      return BRERR_EOF;
    }
  }
  rowsDone_ = cinfo_.output_scanline;
  return BRERR_NONE;
}

// Adobe's applications write CMYK with every sample inverted, and nearly
// every four-channel JPEG comes from them: vips and ImageMagick read every
// one as inverted, marker or not, and so does this.  Without a profile:
// ink over white, as those tools show a CMYK picture without one.
static void cmykToRgb(unsigned char* rgb, const unsigned char* cmyk, unsigned width) {
  for (unsigned x = 0; x < width; x++, cmyk += 4, rgb += 3) {
    const unsigned k = cmyk[3];
    for (int c = 0; c < 3; c++) rgb[c] = (unsigned char)((cmyk[c] * k + 127) / 255);
  }
}

// One output row into rgb; false when the stream ended inside the scan data.
bool ZVImageDecoderJPEG::readRow(unsigned char* rgb) {
  JSAMPROW row = cmyk_ ? cmykRow_ : rgb;
  if (jpeg_read_scanlines(&cinfo_, &row, 1) == 0) return false;
  if (cmyk_ && cmykToSRGB_.ready()) {
    cmykToSRGB_.apply(cmykRow_, rgb, cinfo_.output_width);
  } else if (cmyk_) {
    cmykToRgb(rgb, cmykRow_, cinfo_.output_width);
  }
  return true;
}

void ZVImageDecoderJPEG::fillMissingRows(unsigned done) {
  const int pitch = img_->getPitch();
  const size_t rowbytes = (size_t)img_->getWidth() * 3;
  unsigned char* px = img_->pixels();
  for (int y = (int)done; y < img_->getHeight(); y++) {
    if (done > 0) {
      memcpy(px + (size_t)y * pitch, px + (size_t)(done - 1) * pitch, rowbytes);
    } else {
      memset(px + (size_t)y * pitch, 0x80, rowbytes);
    }
  }
}

// A profile larger than one marker is split over several, numbered; the
// library joins them and refuses a set with a chunk missing or twice, which
// leaves the picture without profile rather than with a broken one.
//
// The image is RGB, or grey in RGB's three bytes: only an RGB profile, or a
// grey one on a grey picture, describes it.  A CMYK profile on a CMYK
// picture turns it into sRGB instead; any other profile would make viewers
// misread the preview and is dropped.
void ZVImageDecoderJPEG::takeProfile(bool keep) {
  JOCTET* icc = NULL;
  unsigned int len = 0;
  if (!jpeg_read_icc_profile(&cinfo_, &icc, &len) || icc == NULL) return;
  const uint32_t space = ZVImgICC__colourSpace(icc, len);
  if (cmyk_) {
    if (space == ZVIMGICC_SPACE_CMYK && cmykToSRGB_.initInvertedCMYK(icc, len) == BRERR_NONE)
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "CMYK picture turned into sRGB through its profile of %u bytes", len);
  } else if (keep && (space == ZVIMGICC_SPACE_RGB ||
                      (space == ZVIMGICC_SPACE_GRAY && cinfo_.jpeg_color_space == JCS_GRAYSCALE))) {
    if (img_->setICCProfile(icc, len) == BRERR_NONE)
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Image has ICC data of length %u", len);
  } else if (keep) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Profile of colour space 0x%08x does not fit the picture: dropped",
            space);
  }
  free(icc);
}

brerror_t ZVImageDecoderJPEG::applyOrientation(ZVImg** out) {
  ZVImg* img = img_;
  img_ = NULL;
  if (orientation_ < 2 || orientation_ > 8) {
    if (orientation_ > 8) __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "UNHANDLED ORIENTATION: %d", orientation_);
    *out = img;
    return BRERR_NONE;
  }
  ZVImg* upright = NULL;
  brerror_t rc = ZVImg__orient(&upright, img, orientation_);
  img->dnref();
  if (rc < 0) return rc;
  *out = upright;
  return BRERR_NONE;
}

// --- the APP1 orientation reader ----------------------------------------------------------

static bool readBytes(j_decompress_ptr c, unsigned char* out, unsigned n) {
  jpeg_source_mgr* s = c->src;
  for (unsigned i = 0; i < n; i++) {
    if (s->bytes_in_buffer == 0 && !s->fill_input_buffer(c)) return false;
    out[i] = *s->next_input_byte++;
    s->bytes_in_buffer--;
  }
  return true;
}

static unsigned tag16(const char* e, int littleEndian) {
  const unsigned char* u = (const unsigned char*)e;
  return littleEndian ? (unsigned)(u[0] | u[1] << 8) : (unsigned)(u[0] << 8 | u[1]);
}

int isOrientationIFDAttr(const char* entry, int littleEndian) {
  return tag16(entry, littleEndian) == 0x0112;
}

int isExifPointerIFDAttr(const char* entry, int littleEndian) {
  return tag16(entry, littleEndian) == 0x8769;
}

// Walks the first IFD of an Exif segment for the orientation tag, taking the
// IFD to start right after the TIFF header as cameras write it.  Stops at the
// Exif sub-IFD pointer: the orientation lives in IFD0 only.
static void readOrientation(j_decompress_ptr c, long* remaining, int* orientation) {
  unsigned char b[12];
  if (*remaining <= 19) return;
  if (!readBytes(c, b, 6)) return;
  *remaining -= 6;
  if (memcmp(b, "Exif\0\0", 6) != 0) return;
  if (!readBytes(c, b, 10)) return;
  *remaining -= 10;
  int little;
  if (b[0] == 'M') {
    little = 0;
  } else if (b[0] == 'I') {
    little = 1;
  } else {
    return;
  }
  while (*remaining > 12) {
    if (!readBytes(c, b, 12)) return;
    *remaining -= 12;
    if (isOrientationIFDAttr((const char*)b, little)) {
      *orientation = little ? b[8] : b[9];
      return;
    }
    if (isExifPointerIFDAttr((const char*)b, little)) return;
  }
}

boolean process_app1(j_decompress_ptr c) {
  unsigned char len[2];
  if (!readBytes(c, len, 2)) return FALSE;
  long remaining = (long)(len[0] << 8 | len[1]) - 2;
  if (remaining < 0) {
    c->err->msg_code = JERR_BAD_LENGTH;
    c->err->error_exit((j_common_ptr)c);
  }
  int orientation = 0;
  readOrientation(c, &remaining, &orientation);
  if (orientation != 0) {
    ZVImageDecoderJPEG* self = (ZVImageDecoderJPEG*)c->client_data;
    self->orientation_ = orientation;
  }
  if (remaining > 0) c->src->skip_input_data(c, remaining);
  return TRUE;
}

// --- the encoder ---------------------------------------------------------------------------

namespace {

struct JpegDest {
  jpeg_destination_mgr pub;
  IZVStream* stream;
  unsigned char* buf;
};

}  // namespace

// Writes n bytes whole; FALSE after logging when the stream fails.
static bool writeAll(IZVStream* s, const unsigned char* p, size_t n) {
  int idle = 0;
  while (n > 0) {
    brssize_t w = s->write(p, (brsize_t)n);
    if (w > 0) {
      p += w;
      n -= (size_t)w;
      idle = 0;
      continue;
    }
    if ((w == 0 || retryable(w)) && ++idle < MAXIDLEWRITES) continue;
    if (w == 0) w = BRERR_IO;
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Failed writing to stream: %d (%s)", w, brerror_tostring(w));
    return false;
  }
  return true;
}

static void writeFailed(j_compress_ptr c) {
  c->err->msg_code = JERR_FILE_WRITE;
  c->err->error_exit((j_common_ptr)c);
}

static void initDestination(j_compress_ptr c) {
  JpegDest* d = (JpegDest*)c->dest;
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = IOBUFSIZE;
}

static boolean emptyOutputBuffer(j_compress_ptr c) {
  JpegDest* d = (JpegDest*)c->dest;
  if (!writeAll(d->stream, d->buf, IOBUFSIZE)) writeFailed(c);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = IOBUFSIZE;
  return TRUE;
}

static void termDestination(j_compress_ptr c) {
  JpegDest* d = (JpegDest*)c->dest;
  if (!writeAll(d->stream, d->buf, IOBUFSIZE - d->pub.free_in_buffer)) writeFailed(c);
}

namespace {

// Everything an encode touches after its recovery point, kept together so
// nothing the longjmp crosses lives in a register or has a destructor.
struct JpegEncode {
  jpeg_compress_struct cinfo;
  JpegErr err;
  JpegDest dest;
  bool created;
};

}  // namespace

BR_MUST_CHECK static brerror_t encodeRows(JpegEncode* e, ZVImg* img, int quality) {
  if (setjmp(e->err.jump)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Error while encoding JPEG: scanline %d of %d!",
            e->created ? (int)e->cinfo.next_scanline : 0, img->getHeight());
    return BRERR_UNSPECIFIED;
  }
  e->cinfo.err = &e->err.pub;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  e->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e->cinfo);
  e->cinfo.image_width = (JDIMENSION)img->getWidth();
  e->cinfo.image_height = (JDIMENSION)img->getHeight();
  e->cinfo.input_components = 3;
  e->cinfo.in_color_space = JCS_RGB;
  e->cinfo.optimize_coding = TRUE;
  // A grey profile describes one channel: the picture goes out grey, as it
  // came in (its three bytes are equal), and the profile fits it.
  if (ZVImgICC__colourSpace(img->iccProfile(), img->iccLength()) == ZVIMGICC_SPACE_GRAY)
    jpeg_set_colorspace(&e->cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&e->cinfo, quality, FALSE);
  e->cinfo.dct_method = JDCT_FLOAT;
  e->dest.pub.init_destination = initDestination;
  e->dest.pub.empty_output_buffer = emptyOutputBuffer;
  e->dest.pub.term_destination = termDestination;
  e->cinfo.dest = &e->dest.pub;
  jpeg_start_compress(&e->cinfo, TRUE);
  if (img->iccLength() > 0) jpeg_write_icc_profile(&e->cinfo, img->iccProfile(), img->iccLength());
  const int pitch = img->getPitch();
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    JSAMPROW row = img->pixels() + (size_t)e->cinfo.next_scanline * pitch;
    jpeg_write_scanlines(&e->cinfo, &row, 1);
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Encoded %d of %d scanlines", (int)e->cinfo.next_scanline,
          img->getHeight());
  jpeg_finish_compress(&e->cinfo);
  return BRERR_NONE;
}

brerror_t ZVImg__encodeToStreamJPEG(IZVImg* image, IZVStream* stream, int quality) {
  ZVImg* img = static_cast<ZVImg*>(image);
  // Three bytes are read per pixel: any other depth would read past rows.
  if (img->getDepth() != 24) return BRERR_INVAL;
  JpegEncode* e = (JpegEncode*)calloc(1, sizeof(JpegEncode));
  if (e == NULL) return BRERR_NOMEM;
  e->dest.buf = (unsigned char*)malloc(IOBUFSIZE);
  if (e->dest.buf == NULL) {
    free(e);
    return BRERR_NOMEM;
  }
  e->dest.stream = stream;
  initErr(&e->err);
  brerror_t rc = encodeRows(e, img, quality);
  if (e->created) jpeg_destroy_compress(&e->cinfo);
  free(e->dest.buf);
  free(e);
  return rc;
}
