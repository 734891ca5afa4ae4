#include "zvfmtexif.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "brlog.h"
#include "brstr.h"
#include "brutil.h"

#define LOGDOMAIN "EXIF"

// Longest text reported, terminator excluded.
#define TEXTMAX 99

namespace {

enum ExifState {
  ST_MARKER = 1,
  ST_TIFF = 2,
  ST_MOVE = 3,
  ST_COUNT = 4,
  ST_ENTRIES = 5,
  ST_VALUE = 6,
  ST_DONE = 7,
  ST_SEGMENT = 8,   // at a JPEG marker, looking for the Exif APP1
  ST_SKIPSEG = 9,   // skipping a segment that is not it
};

// Segments looked at for the Exif APP1 before giving up: XMP, ICC
// profiles and maker segments may come first, as exiftool allows.
const int kMaxSegments = 64;

bool is_exif_app1(const unsigned char* p) { return p[0] == 0xFF && p[1] == 0xE1 && memcmp(p + 4, "Exif\0\0", 6) == 0; }

// Markers without a length: SOI, the restart markers and TEM.
bool is_bare_marker(unsigned m) { return m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01; }

// The places the reader visits, in the order ties are broken.
enum Place { PL_MAKE, PL_MODEL, PL_DATE, PL_OFFSET, PL_LAT, PL_LON, PL_EXIFIFD, PL_GPSIFD, PL_COUNT };

#define IFD0 0
#define IFD_EXIF 0x8769
#define IFD_GPS 0x8825

class ZVFmtImplExif : public ZVObjBase<IZVFormatImpl> {
 public:
  ZVFmtImplExif(IZVFormatImplSink* sink, int state) : sink_(sink), state_(state) {
    sink_->upref();
    for (int i = 0; i < PL_COUNT; i++) place_[i] = -1;
  }
  ~ZVFmtImplExif() override { sink_->dnref(); }
  BR_MUST_CHECK brerror_t parseSlice(ZVFormatImplInfo_t* info) override;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  unsigned get16(const unsigned char* p) const {
    return big_ ? (unsigned)(p[0] << 8 | p[1]) : (unsigned)(p[1] << 8 | p[0]);
  }
  uint32_t get32(const unsigned char* p) const {
    return big_ ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
                : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
  }
  int64_t segmentEnd() const { return marker_ + 2 + seglen_; }
  bool insideSegment(int64_t tiffOffset, int64_t len) const {
    return tiffOffset > 0 && tiffBase_ + tiffOffset + len <= segmentEnd();
  }
  void remember(Place pl, uint32_t off, int64_t len) {
    if (insideSegment(off, len)) place_[pl] = off;
  }

  BR_MUST_CHECK brerror_t stSegment(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stSkipSegment(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stMarker(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stTiff(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stMove(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stCount(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stEntries(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stValue(ZVFormatImplInfo_t* info);
  void entryIfd0(const unsigned char* e, unsigned tag, unsigned format, uint32_t count);
  void entryExif(unsigned tag, unsigned format, uint32_t count, uint32_t value);
  void entryGps(const unsigned char* e, unsigned tag, unsigned format, uint32_t value);
  void nextPlace(int64_t cur);
  void reportText(const char* key, const unsigned char* p, uint32_t len);
  void readDate(const unsigned char* p);
  void readOffset(const unsigned char* p);
  void reportDate();
  bool readDegrees(const unsigned char* p, double* out);
  void reportGps();

  IZVFormatImplSink* sink_;
  int state_;
  int segments_ = 0;
  int64_t skipTo_ = 0;
  brtime_t date_ = -1;       // the capture time as the camera's clock read it
  int offsetMinutes_ = 0;    // its offset from UTC, when the file has one
  int64_t marker_ = 0;
  int seglen_ = 0;
  int64_t tiffBase_ = 0;
  bool big_ = false;
  int64_t target_ = 0;
  int ifd_ = IFD0;
  Place at_ = PL_MAKE;  // the value being read in ST_VALUE
  unsigned count_ = 0, index_ = 0;
  int64_t place_[PL_COUNT];
  uint32_t makeLen_ = 0, modelLen_ = 0;
  int latSign_ = 0, lonSign_ = 0;
  bool latRead_ = false, lonRead_ = false;
  double lat_ = 0, lon_ = 0;
};

class ZVFmtImplFactExifC : public IZVFormatImplFact {
 public:
  const char* getDesc() override { return "EXIF"; }
  BR_MUST_CHECK brerror_t matchFormat(ZVFormatImplInfo_t* info, IZVFormatImpl** out) override {
    int state = ST_MARKER;
    uint32_t at = 0;
    if (!walkSegments(info->data, info->available, &at, &state)) {
      const unsigned char* p =
          (const unsigned char*)brmemmem(info->data, info->available, "\xff\xe1", 2);
      if (p == NULL) return BRERR_INVAL;
      at = (uint32_t)(p - info->data);
      if (info->available - at < 10 || memcmp(p + 4, "Exif\0\0", 6) != 0) return BRERR_INVAL;
      state = ST_MARKER;
    }
    info->used = at;
    *out = new ZVFmtImplExif(info->sink, state);
    return BRERR_NONE;
  }

 private:
  // A JPEG's segments from its start: true with *at on the Exif APP1
  // (state ST_MARKER), or on a first APP1 that is not Exif or a segment that
  // runs past the slice (state ST_SEGMENT: the search goes on from there).
  // False when the slice is no JPEG or its image data starts first.
  static bool walkSegments(const unsigned char* d, uint32_t n, uint32_t* at, int* state) {
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    uint32_t i = 2;
    for (int seg = 0; seg < kMaxSegments && i + 4 <= n && d[i] == 0xFF; seg++) {
      const unsigned m = d[i + 1];
      if (m == 0xDA || m == 0xD9) return false;
      if (is_bare_marker(m) || m == 0xFF) {
        i += m == 0xFF ? 1 : 2;
        continue;
      }
      if (m == 0xE1 && i + 10 <= n && is_exif_app1(d + i)) {
        *at = i;
        *state = ST_MARKER;
        return true;
      }
      if (m == 0xE1) {
        *at = i;
        *state = ST_SEGMENT;
        return true;
      }
      const uint32_t next = i + 2 + (uint32_t)(d[i + 2] << 8 | d[i + 3]);
      // A large segment first (a colour profile, a maker's block): the
      // search goes on past this slice from there.
      if (next + 4 > n) {
        *at = i;
        *state = ST_SEGMENT;
        return true;
      }
      i = next;
    }
    return false;
  }
};

ZVFmtImplFactExifC s_factExif;

}  // namespace

IZVFormatImplFact* const ZVFmtImplFactExif = &s_factExif;

brerror_t ZVFmtImplExif::parseSlice(ZVFormatImplInfo_t* info) {
  switch (state_) {
    case ST_SEGMENT: return stSegment(info);
    case ST_SKIPSEG: return stSkipSegment(info);
    case ST_MARKER: return stMarker(info);
    case ST_TIFF: return stTiff(info);
    case ST_MOVE: return stMove(info);
    case ST_COUNT: return stCount(info);
    case ST_ENTRIES: return stEntries(info);
    case ST_VALUE: return stValue(info);
    default: return BRERR_RANGE;
  }
}

brerror_t ZVFmtImplExif::stSegment(ZVFormatImplInfo_t* info) {
  if (info->available < 10) return BRERR_TRYAGAIN;
  const unsigned char* p = info->data;
  if (p[0] != 0xFF || p[1] == 0xDA || p[1] == 0xD9 || ++segments_ > kMaxSegments) {
    state_ = ST_DONE;
    return BRERR_RANGE;
  }
  if (is_exif_app1(p)) {
    state_ = ST_MARKER;
    return BRERR_NONE;
  }
  if (is_bare_marker(p[1]) || p[1] == 0xFF) {
    info->used = p[1] == 0xFF ? 1 : 2;
    return BRERR_NONE;
  }
  skipTo_ = info->offset + 2 + (p[2] << 8 | p[3]);
  state_ = ST_SKIPSEG;
  return BRERR_NONE;
}

brerror_t ZVFmtImplExif::stSkipSegment(ZVFormatImplInfo_t* info) {
  int64_t rest = skipTo_ - info->offset;
  uint32_t n = rest < info->available ? (uint32_t)rest : info->available;
  info->used = n;
  if (info->offset + n == skipTo_) state_ = ST_SEGMENT;
  return BRERR_NONE;
}

brerror_t ZVFmtImplExif::stMarker(ZVFormatImplInfo_t* info) {
  if (info->available < 10) return BRERR_TRYAGAIN;
  const unsigned char* p = info->data;
  if (p[0] != 0xFF || p[1] != 0xE1 || memcmp(p + 4, "Exif\0\0", 6) != 0) return BRERR_NOENT;
  marker_ = info->offset;
  seglen_ = p[2] << 8 | p[3];
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "APP1 Marker (with Exif): %d @ %lld\n", seglen_, (long long)marker_);
  info->used = 10;
  state_ = ST_TIFF;
  return BRERR_NONE;
}

brerror_t ZVFmtImplExif::stTiff(ZVFormatImplInfo_t* info) {
  if (info->available < 8) return BRERR_TRYAGAIN;
  const unsigned char* p = info->data;
  tiffBase_ = info->offset;
  if (p[0] == 'M' && p[1] == 'M') {
    big_ = true;
  } else if (p[0] == 'I' && p[1] == 'I') {
    big_ = false;
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Exif TIFF header missing!\n");
    return BRERR_NOENT;
  }
  if (get16(p + 2) != 42) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Exif TIFF header corrupted!\n");
    return BRERR_NOENT;
  }
  target_ = get32(p + 4);
  info->used = 8;
  state_ = ST_MOVE;
  return BRERR_NONE;
}

brerror_t ZVFmtImplExif::stMove(ZVFormatImplInfo_t* info) {
  int64_t dest = tiffBase_ + target_;
  if (info->offset >= marker_ + seglen_ - 2 || dest < info->offset) {
    state_ = ST_DONE;
    return BRERR_NONE;
  }
  int64_t skip = dest - info->offset;
  if (skip > info->available) skip = info->available;
  info->used = (uint32_t)skip;
  if (info->offset + skip == dest) state_ = ST_COUNT;
  return BRERR_NONE;
}

brerror_t ZVFmtImplExif::stCount(ZVFormatImplInfo_t* info) {
  if (info->offset >= marker_ + seglen_ - 2) {
    state_ = ST_DONE;
    return BRERR_NONE;
  }
  if (info->available < 2) return BRERR_TRYAGAIN;
  count_ = get16(info->data);
  // An announced count never walks past the segment into the picture data.
  int64_t room = (segmentEnd() - info->offset - 2) / 12;
  if (room < 0) room = 0;
  if (count_ > room) count_ = (unsigned)room;
  index_ = 0;
  info->used = 2;
  state_ = ST_ENTRIES;
  return BRERR_NONE;
}

brerror_t ZVFmtImplExif::stEntries(ZVFormatImplInfo_t* info) {
  if (index_ == count_) {
    if (info->available < 4) return BRERR_TRYAGAIN;
    nextPlace(info->offset);
    return BRERR_NONE;
  }
  if (info->available < 12) return BRERR_TRYAGAIN;
  const unsigned char* e = info->data;
  unsigned tag = get16(e), format = get16(e + 2);
  uint32_t count = get32(e + 4), value = get32(e + 8);
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "Exif Tag: [0x%04hx]0x%04hx 0x%hx %d\n", (unsigned short)ifd_,
          (unsigned short)tag, (unsigned short)format, (int)count);
  if (ifd_ == IFD0) {
    entryIfd0(e, tag, format, count);
  } else if (ifd_ == IFD_EXIF) {
    entryExif(tag, format, count, value);
  } else {
    entryGps(e, tag, format, value);
  }
  info->used = 12;
  index_++;
  return BRERR_NONE;
}

void ZVFmtImplExif::entryIfd0(const unsigned char* e, unsigned tag, unsigned format,
                              uint32_t count) {
  uint32_t value = get32(e + 8);
  if (tag == 0x010F || tag == 0x0110) {
    bool make = tag == 0x010F;
    if (format != 2) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, make ? "Exif Make: Tag Format: %x\n" : "Exif Model: Tag Format: %x\n",
              format);
      return;
    }
    if (count < 5) {
      reportText(make ? ZVFMT_KEY_EXIFMAKE : ZVFMT_KEY_EXIFMODEL, e + 8, count);
      return;
    }
    uint32_t len = count > TEXTMAX ? TEXTMAX : count;
    remember(make ? PL_MAKE : PL_MODEL, value, len);
    (make ? makeLen_ : modelLen_) = len;
  } else if (tag == 0x8769 || tag == 0x8825) {
    if (format != 4) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING,
              tag == 0x8769 ? "Exif Sub-IFD: Tag Format: %x\n" : "Exif GPS Sub-IFD: Tag Format: %x\n",
              format);
      return;
    }
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1,
            tag == 0x8769 ? "Descending Exif Sub-IFD Tag: 0x%04hx\n"
                          : "Descending GPS Sub-IFD Tag: 0x%04hx\n",
            (unsigned short)tag);
    remember(tag == 0x8769 ? PL_EXIFIFD : PL_GPSIFD, value, 2);
  }
}

void ZVFmtImplExif::entryExif(unsigned tag, unsigned format, uint32_t count, uint32_t value) {
  if (tag == 0x9003) {
    if (format != 2) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Exif DateTimeOriginal: Tag Format: %x\n", format);
      return;
    }
    remember(PL_DATE, value, 20);
  } else if (tag == 0x9011) {
    // OffsetTimeOriginal, "+HH:MM": 7 bytes with the terminator, so never
    // inside the entry itself.
    if (format != 2 || count < 6) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Exif OffsetTimeOriginal: Tag Format: %x %u\n", format, count);
      return;
    }
    remember(PL_OFFSET, value, 6);
  } else if (tag == 0x882A && format != 8) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "Exif TimeZoneOffset: Tag Format: %x\n", format);
  }
}

void ZVFmtImplExif::entryGps(const unsigned char* e, unsigned tag, unsigned format,
                             uint32_t value) {
  static const char* const kFormatLines[] = {
      NULL,
      "Exif GPSLatitudeRef: Tag Format: %x\n",
      "Exif GPSLatitude: Tag Format: %x\n",
      "Exif GPSLongitudeRef: Tag Format: %x\n",
      "Exif GPSLongitude: Tag Format: %x\n",
  };
  if (tag < 1 || tag > 4) return;
  bool ref = tag == 1 || tag == 3;
  if (format != (ref ? 2u : 5u)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, kFormatLines[tag], format);
    return;
  }
  if (tag == 1) latSign_ = e[8] == 'N' ? 1 : -1;
  if (tag == 3) lonSign_ = e[8] == 'E' ? 1 : -1;
  if (tag == 2) remember(PL_LAT, value, 24);
  if (tag == 4) remember(PL_LON, value, 24);
}

// The nearest place at or after cur, ties going to the earlier kind.
void ZVFmtImplExif::nextPlace(int64_t cur) {
  int best = -1;
  for (int pl = 0; pl < PL_COUNT; pl++) {
    if (place_[pl] <= 0 || tiffBase_ + place_[pl] < cur) continue;
    if (best < 0 || place_[pl] < place_[best]) best = pl;
  }
  if (best < 0) {
    state_ = ST_DONE;
    return;
  }
  target_ = place_[best];
  if (best == PL_EXIFIFD || best == PL_GPSIFD) {
    ifd_ = best == PL_EXIFIFD ? IFD_EXIF : IFD_GPS;
    state_ = ST_MOVE;
  } else {
    ifd_ = IFD0;
    at_ = (Place)best;
    state_ = ST_VALUE;
  }
}

brerror_t ZVFmtImplExif::stValue(ZVFormatImplInfo_t* info) {
  int64_t dest = tiffBase_ + target_;
  if (info->offset < dest) {
    int64_t skip = dest - info->offset;
    info->used = (uint32_t)(skip < info->available ? skip : info->available);
    return BRERR_NONE;
  }
  uint32_t need = at_ == PL_MAKE    ? makeLen_
                  : at_ == PL_MODEL ? modelLen_
                  : at_ == PL_DATE  ? 20
                  : at_ == PL_OFFSET ? 6
                                    : 24;
  if (info->available < need) return BRERR_TRYAGAIN;
  const unsigned char* p = info->data;
  switch (at_) {
    case PL_MAKE: reportText(ZVFMT_KEY_EXIFMAKE, p, need); break;
    case PL_MODEL: reportText(ZVFMT_KEY_EXIFMODEL, p, need); break;
    case PL_DATE: readDate(p); break;
    case PL_OFFSET: readOffset(p); break;
    case PL_LAT: latRead_ = readDegrees(p, &lat_); break;
    case PL_LON: lonRead_ = readDegrees(p, &lon_); break;
    default: BRASSERT_METHOD(0);
  }
  if (at_ == PL_LAT || at_ == PL_LON) reportGps();
  info->used = need;
  nextPlace(info->offset + need);
  return BRERR_NONE;
}

void ZVFmtImplExif::reportText(const char* key, const unsigned char* p, uint32_t len) {
  char text[TEXTMAX + 1];
  if (len > TEXTMAX) len = TEXTMAX;
  memcpy(text, p, len);
  text[len] = 0;
  brerror__discard(sink_->notifyItemFound(key, ZVTYPE_STRING, text));  // 0 always
}

// A camera whose clock was never set writes "0000:00:00 00:00:00"; others
// write out-of-range fields.  Taken as they are, they would be normalised
// into some other day (year 0 sorts the photo before every other one), so
// only a calendar date with a time of day counts, years 1000 to 9999 as
// exiftool accepts them.  tm holds the fields as written (year, month 1-12).
static bool isRealDate(const struct tm& tm) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = tm.tm_year;
  if (y < 1000 || y > 9999 || tm.tm_mon < 1 || tm.tm_mon > 12) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = kDays[tm.tm_mon - 1] + (tm.tm_mon == 2 && leap ? 1 : 0);
  return tm.tm_mday >= 1 && tm.tm_mday <= days && tm.tm_hour >= 0 && tm.tm_hour <= 23 && tm.tm_min >= 0 &&
         tm.tm_min <= 59 && tm.tm_sec >= 0 && tm.tm_sec <= 59;
}

void ZVFmtImplExif::readDate(const unsigned char* p) {
  char text[21];
  memcpy(text, p, 20);
  text[20] = 0;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  if (sscanf(text, "%d:%d:%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec) != 6)
    return;
  if (!isRealDate(tm)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG2, "Exif DateTimeOriginal: '%s' is no date, not sent\n", text);
    return;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  brtime_t ms = brmktimegm(&tm);
  if (ms == -1) return;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG2, "Exif DateTimeOriginal: '%s' --> %lld\n", text, (long long)ms);
  date_ = ms;
  reportDate();
}

// "+HH:MM" or "-HH:MM"; anything else (exiftool writes "   :  " for an
// unknown offset) leaves the camera's clock standing.
void ZVFmtImplExif::readOffset(const unsigned char* p) {
  const bool digits = p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' && p[4] >= '0' &&
                      p[4] <= '5' && p[5] >= '0' && p[5] <= '9';
  if ((p[0] != '+' && p[0] != '-') || p[3] != ':' || !digits) return;
  const int minutes = ((p[1] - '0') * 10 + (p[2] - '0')) * 60 + (p[4] - '0') * 10 + (p[5] - '0');
  if (minutes > 18 * 60) return;
  offsetMinutes_ = p[0] == '-' ? -minutes : minutes;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG2, "Exif OffsetTimeOriginal: %d min\n", offsetMinutes_);
  if (date_ != -1) reportDate();
}

// The capture time in UTC when the offset is known, else the camera's wall
// clock taken as UTC.  Reported again when the offset comes after the date
// in the file: the last report of a key wins.
void ZVFmtImplExif::reportDate() {
  const brtime_t ms = date_ - (brtime_t)offsetMinutes_ * 60000;
  char num[32];
  snprintf(num, sizeof num, "%lld", (long long)ms);
  brerror__discard(sink_->notifyItemFound(ZVFMT_KEY_DATETIMEORIGINAL, ZVTYPE_STRING, num));  // 0 always
}

// Degrees, minutes and seconds as three signed rationals; false when a
// denominator is 0.
bool ZVFmtImplExif::readDegrees(const unsigned char* p, double* out) {
  double v[3];
  for (int i = 0; i < 3; i++) {
    int32_t num = (int32_t)get32(p + 8 * i), den = (int32_t)get32(p + 8 * i + 4);
    if (den == 0) return false;
    v[i] = (double)num / (double)den;
  }
  *out = v[0] + v[1] / 60 + v[2] / 3600;
  return true;
}

// Only a position with both halves and both references is a place: a
// missing half would put the picture on the equator or the meridian.
void ZVFmtImplExif::reportGps() {
  if (!latRead_ || !lonRead_ || latSign_ == 0 || lonSign_ == 0) return;
  char text[64];
  snprintf(text, sizeof text, "%lf,%lf", latSign_ * lat_, lonSign_ * lon_);
  brerror__discard(sink_->notifyItemFound(ZVFMT_KEY_GPS, ZVTYPE_STRING, text));  // 0 always
}
