/*
 * Parses an ID3v2 tag of version 2.2, 2.3 or 2.4 from successive slices and reports texts, album
 * ids and one picture to a sink. The factory finds the tag; parseSlice then runs one step per
 * call, chosen by state_, and the step sets info->used and the next state. Control goes from tag
 * header through an optional extended header to frame header, frame body and back, until the tag
 * ends. A body split over slices, or bytes under unsynchronisation, are first gathered and then
 * replayed through the same steps. The steps share the offsets tagEnd_ and frameEnd_, which count
 * in stream bytes, and the buffer text_.
 */
#include "zvfmtid3.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brstr.h"
#include "zvdht.h"
#include "zvmemstream.h"

#define LOGDOMAIN "ID3"

// Size of text_. stComm splits it into two halves of 2048 bytes, and stMcdi fits 2047 bytes in it
// as 4094 hex digits plus the terminator.
#define TEXTSIZE 4096
// Bytes of a picture frame read at once to find its fields (v2.3/2.4, v2.2).
#define PICHDR23 165
#define PICHDR22 133

// --- genre table ------------------------------------------------------------------------------

static const char* const id3v1_genres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American",
    "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // 80 onwards: the extended list.
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club - House", "Hardcore", "Terror",
    "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap",
    "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock",
    "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop", "Synthpop",
};
static const char id3v1_genre_unknown[] = "Unknown";
// Ties the table to the literal 148 in the bounds check below; a genre added to one without the
// other would stop the build here.
static_assert(sizeof(id3v1_genres) / sizeof(id3v1_genres[0]) == 148, "genre table size");

// The result is a static string, so the caller must not free it. An index outside 0 to 147, such
// as the 1000 digitRun returns for huge numbers, gives "Unknown".
const char* id3v1_get_genre_by_index(int index) {
  if (index < 0 || index >= 148) return id3v1_genre_unknown;
  return id3v1_genres[index];
}

// The value of a run of n decimal digits at s, capped at 1000 (every value
// that large means the same: no entry); -1 when the run is empty or holds
// another character.
static int digitRun(const char* s, size_t n) {
  // An empty run must not count as 0, or "()" would read as the genre "Blues".
  if (n == 0) return -1;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    // Once v has reached 1000 it stops growing, so it peaks at 9999 and a long run of digits
    // cannot overflow. The loop still goes on, because a later character that is no digit must
    // turn the result into -1.
    if (v < 1000) v = v * 10 + (s[i] - '0');
  }
  return v < 1000 ? v : 1000;
}

// "CR" and "RX" stand for the two genres outside the numbered list.
static const char* namedRef(const char* s, size_t n) {
  if (n == 2 && memcmp(s, "CR", 2) == 0) return "Cover";
  if (n == 2 && memcmp(s, "RX", 2) == 0) return "Remix";
  return NULL;
}

// The genre a TCON (TCO) text names, read as the players read it: a bare
// number (version 2.4 writes "17"; below 256 only, a larger one is a name),
// else the first reference of a leading "(17)(RX)..." run, else the text
// itself with an escaped "((" unescaped.
static const char* genreOf(const char* text) {
  // Examples: "17" and "(17)Foo" give "Rock", "200" and "(1984)" give "Unknown", a bare "1984"
  // stays as it is, and "((Foo)" becomes "(Foo)". The result is either a static string or a
  // pointer into text, so it lives no longer than text does.
  const size_t len = strlen(text);
  const int bare = digitRun(text, len);
  // The cap of 1000 in digitRun lies above 256, so a capped number falls through here and is kept
  // as a name. Numbers from 148 to 255 come back as "Unknown".
  if (bare >= 0 && bare < 256) return id3v1_get_genre_by_index(bare);
  if (const char* named = namedRef(text, len)) return named;
  if (text[0] == '(') {
    const char* close = strchr(text + 1, ')');
    if (close != NULL) {
      // Length between the parentheses: for "(17)" close is at index 3, so n is 2.
      const size_t n = (size_t)(close - text - 1);
      if (const char* named = namedRef(text + 1, n)) return named;
      const int ref = digitRun(text + 1, n);
      if (ref >= 0) return id3v1_get_genre_by_index(ref);
    }
  }
  // For "((Foo)" the reference tried above was "(Foo", neither a name nor a number, so control
  // arrives here and one parenthesis is dropped.
  return strncmp(text, "((", 2) == 0 ? text + 1 : text;
}

// --- text decoding ----------------------------------------------------------------------------

// UTF-16 units (swapped from the given byte order into host order) to UTF-8.
static void utf16ToUtf8(const unsigned char* src, unsigned units, bool bigEndian, char* dst,
                        unsigned dstsize) {
  // Sets an empty result first, so that zero units leave a terminated string; dstsize must be at
  // least 1.
  dst[0] = 0;
  if (units == 0) return;
  unsigned short local[512];
  // Up to 512 units use the stack and longer texts the heap. When the allocation fails the caller
  // sees an empty text, not an error.
  unsigned short* u = units <= 512 ? local : (unsigned short*)malloc(units * sizeof(unsigned short));
  if (u == NULL) {
    dst[0] = 0;
    return;
  }
  // Units are put together byte by byte, so src needs no alignment and the host's byte order does
  // not matter: 00 41 read as big-endian gives 0x0041.
  for (unsigned i = 0; i < units; i++)
    u[i] = bigEndian ? (unsigned short)(src[2 * i] << 8 | src[2 * i + 1])
                     : (unsigned short)(src[2 * i + 1] << 8 | src[2 * i]);
  brstr_utf16_to_utf8(u, units, dst, dstsize);
  if (u != local) free(u);
}

// Decodes one string and returns how many source bytes it took, terminator included, or a negative
// code. stComm relies on that count to find the string that follows. The result in dst is cut to
// dstsize, which must be at least 1, but the count still covers the uncut source.
int getFldStrUTF8(int encoding, const unsigned char* src, int len, unsigned char* dst,
                  unsigned dstsize) {
  // A negative length means the source is bounded by dstsize, so that many bytes must be readable
  // at src.
  if (len < 0) len = (int)dstsize;
  dst[0] = 0;
  int ext;
  if (encoding == 0 || encoding == 3) {
    const unsigned char* z = (const unsigned char*)memchr(src, 0, (size_t)len);
    // The terminator belongs to the count; a string that runs to the end of the field without one
    // takes all len bytes.
    ext = z != NULL ? (int)(z - src) + 1 : len;
  } else if (encoding == 1 || encoding == 2) {
    // An odd last byte is no whole unit and is left out. The scan moves in steps of two, so in 41
    // 00 00 42 the two zeros in the middle, which belong to different units, do not end the
    // string.
    ext = len & ~1;
    for (int i = 0; i + 1 < len; i += 2)
      if (src[i] == 0 && src[i + 1] == 0) {
        ext = i + 2;
        break;
      }
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Str-Err: (UNK ENC BYTE: 0x%x)", encoding);
    return BRERR_INVAL;
  }
  char* out = (char*)dst;
  if (encoding == 0) {
    brstr_latin1_to_utf8(src, (unsigned)ext, out, dstsize);
  } else if (encoding == 3) {
    // The file's bytes are not trusted to be UTF-8, and a cut at dstsize
    // must not split a character.
    brstr_utf8_sanitize((const char*)src, (unsigned)ext, out, dstsize);
  } else if (encoding == 2) {
    utf16ToUtf8(src, (unsigned)ext / 2, true, out, dstsize);
  } else if (ext >= 2) {
    // The two bytes are read low byte first, so FF FE gives 0xFEFF and means little-endian, while
    // FE FF gives 0xFFFE and means big-endian.
    unsigned bom = (unsigned)(src[0] | src[1] << 8);
    if (bom == 0xFEFF || bom == 0xFFFE) {
      utf16ToUtf8(src + 2, (unsigned)(ext - 2) / 2, bom == 0xFFFE, out, dstsize);
    } else if (bom != 0) {
      // A value of 0 does not get here: it is the terminator of an empty string written without a
      // byte order mark, which is accepted and leaves dst empty.
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Str-Err: (UNK UNI BOM: 0x%x)", bom);
      return BRERR_INVAL;
    }
  }
  dst[dstsize - 1] = 0;
  return ext;
}

// Takes a field that begins with its encoding byte. The returned count leaves that byte out, so
// the string ends at src + 1 + result.
int getFldStrUTF8(const unsigned char* src, int len, unsigned char* dst, unsigned dstsize) {
  if (len < 1) {
    dst[0] = 0;
    return BRERR_INVAL;
  }
  return getFldStrUTF8(src[0], src + 1, len - 1, dst, dstsize);
}

// --- the reader ---------------------------------------------------------------------------------

namespace {

// Values of state_ and gatherResume_. S_DONE has no step of its own: parseSlice answers it with
// BRERR_RANGE, the code with which a tag also ends normally.
enum Id3State {
  S_HEADER = 1,
  S_EXTHDR,
  S_FRAME,
  S_SKIP,
  S_TEXT,
  S_COMM,
  S_MCDI,
  S_PICHDR,
  S_PICDATA,
  S_GATHER,
  S_DONE,
};

// The most a frame body, or an unsynchronised version 2.2/2.3 tag, is
// gathered into memory for: a picture at its limit plus its fields, and for
// a whole tag room for a second such frame.  Larger ones are skipped.
const uint32_t kFrameGatherLimit = ZVFMT_MAXPICTURE + 4096;
const uint32_t kTagGatherLimit = 2 * kFrameGatherLimit;

// Header and frame flags that matter here.
const unsigned kTagUnsync = 0x80;
// Bits of the 16-bit word stFrame builds from the two flag bytes, the first one high; both lie in
// the second byte.
const unsigned kFrame24Unsync = 0x0002;
const unsigned kFrame24DataLength = 0x0001;

// Undoes unsynchronisation in place (0xFF 0x00 -> 0xFF); the new length.
uint32_t resync(unsigned char* b, uint32_t n) {
  // The write index w never passes the read index r, which makes working in place possible. FF 00
  // E0 becomes FF E0, and FF 00 00 becomes FF 00, since just one zero is dropped per FF. An FF on
  // the last byte is kept without looking past n.
  uint32_t w = 0;
  for (uint32_t r = 0; r < n; r++) {
    b[w++] = b[r];
    if (b[r] == 0xFF && r + 1 < n && b[r + 1] == 0x00) r++;
  }
  return w;
}

enum Kind { K_NONE, K_TEXT, K_GENRE, K_COMM, K_MCDI, K_PIC };

// One row pairs the four-letter id of versions 2.3 and 2.4 with the three-letter id of 2.2. key is
// NULL where the body's step reports through a helper and needs no key.
struct FrameKind {
  const char* id23;
  const char* id22;
  Kind kind;
  const char* key;
};

const FrameKind kFrames[] = {
    {"TIT2", "TT2", K_TEXT, ZVFMT_KEY_TITLE},  {"TPE1", "TP1", K_TEXT, ZVFMT_KEY_ARTIST},
    {"TALB", "TAL", K_TEXT, ZVFMT_KEY_ALBUM},  {"TRCK", "TRK", K_TEXT, ZVFMT_KEY_TRACK},
    {"TCON", "TCO", K_GENRE, ZVFMT_KEY_GENRE}, {"COMM", "COM", K_COMM, NULL},
    {"MCDI", "MCI", K_MCDI, NULL},             {"APIC", "PIC", K_PIC, NULL},
};

// Joins four groups of 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257. High bits are not masked, so a
// byte of 0x80 or more would spill into its neighbour's bits.
uint32_t synchsafe(const unsigned char* p) {
  return (uint32_t)p[0] << 21 | (uint32_t)p[1] << 14 | (uint32_t)p[2] << 7 | p[3];
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Holds one reference on the sink for its whole life, one on pic_ while a picture is being
// collected, and owns the buffer gather_. One object reads one tag.
class ZVFmtImplId3 : public ZVObjBase<IZVFormatImpl> {
 public:
  explicit ZVFmtImplId3(IZVFormatImplSink* sink) : sink_(sink) { sink_->upref(); }
  ~ZVFmtImplId3() override {
    resetFrmInfo();
    free(gather_);
    sink_->dnref();
  }
  BR_MUST_CHECK brerror_t parseSlice(ZVFormatImplInfo_t* info) override;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  // Run at each frame header and on destruction. It is also what releases a picture whose
  // collecting was broken off, since stPicData leaves pic_ set when it fails.
  void resetFrmInfo() {
    if (pic_ != NULL) pic_->dnref();
    pic_ = NULL;
    mime_[0] = 0;
    frameStart_ = frameEnd_ = 0;
    frameSize_ = 0;
    kind_ = K_NONE;
    key_ = NULL;
  }
  BR_MUST_CHECK brerror_t stHeader(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stExtHeader(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stFrame(ZVFormatImplInfo_t* info);
  uint32_t frameSize24(const unsigned char* h, const ZVFormatImplInfo_t* info);
  bool landsOnFrame(const ZVFormatImplInfo_t* info, uint64_t at);
  void dispatch();
  void selectState();
  BR_MUST_CHECK brerror_t stSkip(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stText(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stComm(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stMcdi(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stPicHeader(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t picFields23(const unsigned char* b, uint32_t n, uint32_t* prefix);
  BR_MUST_CHECK brerror_t picFields22(const unsigned char* b, uint32_t n, uint32_t* prefix);
  BR_MUST_CHECK brerror_t stPicData(ZVFormatImplInfo_t* info);
  void startGather(int resume, int64_t end, bool unsync);
  BR_MUST_CHECK brerror_t stGather(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t replayFrame(const ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t replayTag(const ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t replay(const ZVFormatImplInfo_t* info, const unsigned char* data, uint32_t n, int64_t offset,
                   int until);
  static void logReplay(brerror_t rc, const char* what);
  // Bytes of the frame body a step needs at once, or 0 when the body is
  // too large to be gathered (the frame is then skipped).
  uint32_t wholeBody() const { return frameSize_ <= kFrameGatherLimit ? frameSize_ : 0; }
  // A body that is not all in this slice is gathered from the slices to
  // come and then read whole: the filter itself carries only 255 bytes.
  BR_MUST_CHECK brerror_t needWhole(ZVFormatImplInfo_t* info, uint32_t need) {
    if (info->available >= need) return BRERR_NONE;
    // A replay has all the bytes there will be, so a shortfall is an error here; gathering again
    // would also overwrite the buffer being read.
    if (replaying_) return BRERR_RANGE;
    // The current state is the one to resume, so the same step runs again, this time with the
    // whole body in front of it.
    startGather(state_, frameEnd_, false);
    // Takes this slice's part at once, which also sets info->used.
    return stGather(info);
  }
  const char* picLabel() const { return version_ == 2 ? "PIC" : "APIC"; }

  IZVFormatImplSink* sink_;
  int state_ = S_HEADER;
  int version_ = 0;
  int64_t tagOffset_ = 0;
  // Stream offset just past the tag's last byte. replayTag moves it to the end of the
  // resynchronised bytes.
  int64_t tagEnd_ = 0;
  unsigned flags_ = 0;
  uint32_t tagSize_ = 0;
  // Offsets of the frame header's first byte and of the byte just past the body. stExtHeader
  // borrows frameEnd_ as the target of a skip, and replayFrame changes it for the length of a
  // replay.
  int64_t frameStart_ = 0, frameEnd_ = 0;
  uint32_t frameSize_ = 0;
  // Stays 0 in version 2.2, whose frame header has no flags.
  unsigned frameFlags_ = 0;
  char id_[5] = {0};
  Kind kind_ = K_NONE;
  const char* key_ = NULL;
  char mime_[64] = {0};
  IZVMemStream* pic_ = NULL;
  // Set once the sink has accepted a picture. One that failed leaves it false, so a later picture
  // frame still gets its turn.
  bool picTaken_ = false;
  unsigned char text_[TEXTSIZE];
  // Gathering: the bytes up to gatherEnd_ collect in gather_, then the
  // state gatherResume_ reads them as one slice.
  unsigned char* gather_ = NULL;
  // gatherLen_ starts again at 0 for each gathering, while the buffer and its capacity are kept
  // for reuse.
  uint32_t gatherLen_ = 0, gatherCap_ = 0;
  int64_t gatherStart_ = 0, gatherEnd_ = 0;
  int gatherResume_ = 0;
  bool gatherUnsync_ = false;
  // True while replay drives the steps, so that none of them starts a new gathering.
  bool replaying_ = false;
};

class ZVFmtImplFactId3C : public IZVFormatImplFact {
 public:
  const char* getDesc() override { return "ID3"; }
  // Searches the whole slice for the first "ID3", not just its start, and judges only that one.
  // The new object goes to the caller through out.
  BR_MUST_CHECK brerror_t matchFormat(ZVFormatImplInfo_t* info, IZVFormatImpl** out) override {
    const unsigned char* p = (const unsigned char*)brmemmem(info->data, info->available, "ID3", 3);
    if (p == NULL) return BRERR_INVAL;
    size_t at = (size_t)(p - info->data);
    // The length test must come first: p[3] to p[9] are read only when the ten header bytes are
    // there.
    if (info->available - at < 10 || p[3] == 0xFF || p[4] == 0xFF) return BRERR_INVAL;
    // Size bytes carry 7 bits each, so a set high bit shows that these letters do not begin a tag.
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return BRERR_INVAL;
    if (p[3] < 2 || p[3] > 4) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3v2.%d.%d unsupported!", p[3], p[4]);
      return BRERR_INVAL;
    }
    // Counts the bytes before the tag as used, because stHeader expects "ID3" at the very start of
    // its slice.
    info->used = (uint32_t)at;
    *out = new ZVFmtImplId3(info->sink);
    return BRERR_NONE;
  }
};

ZVFmtImplFactId3C s_factId3;

}  // namespace

IZVFormatImplFact* const ZVFmtImplFactId3 = &s_factId3;

// A step may change the state without using bytes, as when stText hands a body to S_SKIP, so a
// caller must not take zero used bytes alone for a standstill; replay checks the state as well.
brerror_t ZVFmtImplId3::parseSlice(ZVFormatImplInfo_t* info) {
  switch (state_) {
    case S_HEADER: return stHeader(info);
    case S_EXTHDR: return stExtHeader(info);
    case S_FRAME: return stFrame(info);
    case S_SKIP: return stSkip(info);
    case S_TEXT: return stText(info);
    case S_COMM: return stComm(info);
    case S_MCDI: return stMcdi(info);
    case S_PICHDR: return stPicHeader(info);
    case S_PICDATA: return stPicData(info);
    case S_GATHER: return stGather(info);
    default: return BRERR_RANGE;
  }
}

brerror_t ZVFmtImplId3::stHeader(ZVFormatImplInfo_t* info) {
  // Leaves the state as it is, so the same step runs again when more bytes are there.
  if (info->available < 10) return BRERR_TRYAGAIN;
  const unsigned char* b = info->data;
  if (memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF || ((b[6] | b[7] | b[8] | b[9]) & 0x80))
    return BRERR_NOENT;
  tagOffset_ = info->offset;
  version_ = b[3];
  flags_ = b[5];
  tagSize_ = synchsafe(b + 6);
  // The size counts the bytes after the 10-byte header.
  tagEnd_ = tagOffset_ + 10 + tagSize_;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "ID3 Hdr: ID3v2.%lld.%d 0x%x %u @ %lld", (long long)version_, b[4],
          flags_, tagSize_, (long long)tagOffset_);
  info->used = 10;
  if (flags_ & 0x40) {
    // In version 2.2 the flag means a compressed tag, which nobody reads.
    state_ = version_ == 2 ? S_DONE : S_EXTHDR;
  } else {
    state_ = S_FRAME;
  }
  // Before 2.4 unsynchronisation covers the whole tag, headers and sizes
  // included: the frames can only be walked once it is undone.
  if (version_ < 4 && (flags_ & kTagUnsync) && state_ != S_DONE) {
    if (tagSize_ > kTagGatherLimit) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Hdr: unsynchronised tag of %u bytes skipped", tagSize_);
      state_ = S_DONE;
      return BRERR_RANGE;
    }
    // The state to resume is S_FRAME or S_EXTHDR; an extended header is covered by
    // unsynchronisation too and so is read in the replay.
    startGather(state_, tagEnd_, true);
  }
  return BRERR_NONE;
}

brerror_t ZVFmtImplId3::stExtHeader(ZVFormatImplInfo_t* info) {
  if (info->available < 6) return BRERR_TRYAGAIN;
  const unsigned char* b = info->data;
  // Version 2.3 counts the bytes after the size field; 2.4 the whole header
  // as a synchsafe number.
  uint64_t size = version_ == 4 ? synchsafe(b) : (uint64_t)be32(b) + 4;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "ID3 Ext Hdr: %u 0x%x @ %lld", (unsigned)size, b[4] << 8 | b[5],
          (long long)info->offset);
  // The sum is made in 64 bits, so a size near 4 GB cannot wrap and slip past this test.
  if (info->offset + (int64_t)size > tagEnd_) {
    state_ = S_DONE;
    return BRERR_RANGE;
  }
  // No bytes are used here. The skip starts at the size field itself, which is why size counts
  // that field: a 2.3 value of 6 gives 10.
  frameEnd_ = info->offset + (int64_t)size;
  state_ = S_SKIP;
  return BRERR_NONE;
}

// A frame header, padding or the tag's end at stream offset at, judged from
// the bytes at hand; true when they are not at hand.
bool ZVFmtImplId3::landsOnFrame(const ZVFormatImplInfo_t* info, uint64_t at) {
  // frameSize24 uses this to choose between two readings of a size. A frame ending exactly at the
  // tag's end is as good as one followed by another frame.
  if ((int64_t)at == tagEnd_) return true;
  if ((int64_t)at > tagEnd_) return false;
  uint64_t rel = at - (uint64_t)info->offset;
  // Bytes beyond the slice cannot speak against a size, so the answer is yes.
  if (rel + 4 > info->available) return true;
  const unsigned char* p = info->data + rel;
  if (p[0] == 0) return true;
  for (int i = 0; i < 4; i++)
    if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9'))) return false;
  return true;
}

uint32_t ZVFmtImplId3::frameSize24(const unsigned char* h, const ZVFormatImplInfo_t* info) {
  uint32_t plain = be32(h + 4);
  // Version 2.3 sizes are plain numbers. A high bit set in a 2.4 size rules out the synchsafe
  // reading.
  if (version_ != 4 || ((h[4] | h[5] | h[6] | h[7]) & 0x80)) return plain;
  uint32_t safe = synchsafe(h + 4);
  // Below 128 both readings agree and nothing has to be looked up.
  if (safe == plain) return safe;
  // Some writers put plain sizes in 2.4 tags: trust the reading that lands
  // on the next frame.
  uint64_t base = (uint64_t)info->offset + 10;
  // For the bytes 00 00 01 00 the readings are 128 and 256. The plain 256 wins only if no frame,
  // padding or tag end can be at base + 128 while one can be at base + 256; in doubt the synchsafe
  // reading stands.
  if (!landsOnFrame(info, base + safe) && landsOnFrame(info, base + plain)) return plain;
  return safe;
}

brerror_t ZVFmtImplId3::stFrame(ZVFormatImplInfo_t* info) {
  // Three id and three size bytes in version 2.2; four id, four size and two flag bytes later.
  const uint32_t hdr = version_ == 2 ? 6 : 10;
  // Also the normal end of a tag without padding, where the offset equals tagEnd_. It is tested
  // before the bytes at hand, so the parser does not wait for a header that cannot come.
  if (info->offset + (int64_t)hdr > tagEnd_) {
    state_ = S_DONE;
    return BRERR_RANGE;
  }
  if (info->available < hdr) return BRERR_TRYAGAIN;
  resetFrmInfo();
  const unsigned char* h = info->data;
  // An id does not begin with a zero byte, so the rest of the tag is padding and there are no more
  // frames.
  if (h[0] == 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Pad: 0x00 x %u", (unsigned)(tagEnd_ - info->offset));
    state_ = S_DONE;
    return BRERR_RANGE;
  }
  frameStart_ = info->offset;
  if (version_ == 2) {
    memcpy(id_, h, 3);
    id_[3] = 0;
    frameSize_ = (uint32_t)h[3] << 16 | (uint32_t)h[4] << 8 | h[5];
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "ID3 Frm: %c%c%c (0x%06x) %u @ %lld", h[0], h[1], h[2],
            (unsigned)(h[0] << 16 | h[1] << 8 | h[2]), frameSize_, (long long)frameStart_);
  } else {
    memcpy(id_, h, 4);
    id_[4] = 0;
    frameSize_ = frameSize24(h, info);
    frameFlags_ = (unsigned)(h[8] << 8 | h[9]);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "ID3 Frm: %c%c%c%c (0x%08x) %u 0x%x @ %lld", h[0], h[1], h[2], h[3],
            be32(h), frameSize_, frameFlags_, (long long)frameStart_);
  }
  // frameStart_ is 64 bits wide, so the sum cannot wrap even for the largest 32-bit size.
  frameEnd_ = frameStart_ + hdr + frameSize_;
  if (frameEnd_ > tagEnd_) {
    // A frame cannot outgrow its tag: what follows is not a frame.
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Frm-Err: %s %u runs past the tag", id_, frameSize_);
    state_ = S_DONE;
    return BRERR_RANGE;
  }
  if (brlog_getverbosity() > 31) {
    uint32_t n = info->available - hdr;
    brlog_hexdump(LOGDOMAIN, BRLOG_SEVERITY_TRACE, h + hdr, (int)(n < 32 ? n : 32), 0);
  }
  // Only the header is used, so the body's step finds the body's first byte at the start of its
  // slice.
  info->used = hdr;
  dispatch();
  return BRERR_NONE;
}

void ZVFmtImplId3::dispatch() {
  // An id that matches no row leaves kind_ at K_NONE, as resetFrmInfo set it, and selectState then
  // skips the frame.
  for (const FrameKind& f : kFrames) {
    if (strcmp(id_, version_ == 2 ? f.id22 : f.id23) != 0) continue;
    kind_ = f.kind;
    key_ = f.key;
  }
  // Must run before startGather, which takes the state chosen here as the one to resume.
  selectState();
  // In 2.4 a frame is unsynchronised on its own (or every frame, by the
  // header's flag); its size counts the stored bytes.
  const bool unsync = version_ == 4 && ((frameFlags_ & kFrame24Unsync) || (flags_ & kTagUnsync));
  // A frame that will be skipped need not be gathered: its stored size is enough to step over it.
  if (!unsync || state_ == S_SKIP || replaying_) return;
  if (frameSize_ > kFrameGatherLimit) {
    state_ = S_SKIP;
    return;
  }
  startGather(state_, frameEnd_, true);
}

void ZVFmtImplId3::selectState() {
  switch (kind_) {
    case K_TEXT:
    case K_GENRE: state_ = S_TEXT; return;
    case K_COMM: state_ = S_COMM; return;
    case K_MCDI: state_ = S_MCDI; return;
    case K_PIC:
      if (picTaken_) {
        __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, version_ == 2 ? "ID3 Fld [PIC]: Skipping multiple PICs!"
                                            : "ID3 Fld [APIC]: Skipping multiple APICs!");
        state_ = S_SKIP;
      } else {
        state_ = S_PICHDR;
      }
      return;
    default:
      if (version_ == 2) {
        __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Frm-Ign: %c%c%c (0x%06x) %u", id_[0], id_[1], id_[2],
                (unsigned)((unsigned char)id_[0] << 16 | (unsigned char)id_[1] << 8 |
                           (unsigned char)id_[2]),
                frameSize_);
      } else {
        __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Frm-Ign: %c%c%c%c (0x%08x) %u 0x%x", id_[0], id_[1], id_[2],
                id_[3], be32((const unsigned char*)id_), frameSize_, frameFlags_);
      }
      state_ = S_SKIP;
  }
}

brerror_t ZVFmtImplId3::stSkip(ZVFormatImplInfo_t* info) {
  // The position has already passed the target and the stream does not go back, so the tag is
  // given up.
  if (frameEnd_ < info->offset) {
    state_ = S_DONE;
    return BRERR_RANGE;
  }
  int64_t rest = frameEnd_ - info->offset;
  uint32_t n = rest < info->available ? (uint32_t)rest : info->available;
  info->used = n;
  // With 5000 bytes left and slices of 4096, the first call uses 4096 and stays in this state; the
  // second uses 904 and returns to the frame headers. An empty rest uses nothing and moves on at
  // once.
  if (info->offset + n == frameEnd_) state_ = S_FRAME;
  return BRERR_NONE;
}

brerror_t ZVFmtImplId3::stText(ZVFormatImplInfo_t* info) {
  uint32_t need = wholeBody();
  // Zero stands for an empty body as well as one above the gather limit; S_SKIP handles both.
  if (need == 0) {
    state_ = S_SKIP;
    return BRERR_NONE;
  }
  if (info->available < need) return needWhole(info, need);
  int ext = getFldStrUTF8(info->data, (int)need, text_, sizeof text_);
  const char* text = (const char*)text_;
  // Texts that are empty or cannot be decoded are not reported, but the frame still counts as
  // read. Only the first string of a body is decoded, as decoding stops at its terminator.
  if (ext >= 0 && text[0] != 0) {
    const char* name = kind_ == K_GENRE ? genreOf(text) : text;
    // Comparing pointers is enough: genreOf hands back text itself when it changed nothing.
    if (name != text) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: '%s' --> '%s'", id_, text, name);
      brerror__discard(sink_->notifyItemFound(key_, ZVTYPE_STRING, (void*)name));  // 0 always
    } else {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: '%s'", id_, text);
      brerror__discard(sink_->notifyItemFound(key_, ZVTYPE_STRING, (void*)text));  // 0 always
    }
  }
  info->used = need;
  state_ = S_FRAME;
  return BRERR_NONE;
}

brerror_t ZVFmtImplId3::stComm(ZVFormatImplInfo_t* info) {
  uint32_t need = wholeBody();
  // One encoding byte, three language bytes and at least one byte of description are needed; a
  // body of size 0, too large to gather, goes the same way.
  if (need < 5) {
    state_ = S_SKIP;
    return BRERR_NONE;
  }
  if (info->available < need) return needWhole(info, need);
  const unsigned char* b = info->data;
  // Set before decoding, so that the early returns below also leave the frame fully used and the
  // next header in place.
  info->used = need;
  state_ = S_FRAME;
  int enc = b[0];
  const unsigned half = TEXTSIZE / 2;
  // dext includes the terminator, so the text begins at b + 4 + dext. With a Latin-1 description
  // "iTunes_CDDB_1" dext is 14, the text starts at 18, and a body of 30 bytes leaves rest at 12.
  int dext = getFldStrUTF8(enc, b + 4, (int)need - 4, text_, half);
  if (dext < 0) return BRERR_NONE;
  const char* desc = (const char*)text_;
  int rest = (int)need - 4 - dext;
  bool printable = true;
  // Language bytes that are not printable ASCII are logged as hex only.
  for (int i = 1; i <= 3; i++) printable = printable && b[i] >= 0x20 && b[i] <= 0x7E;
  if (rest <= 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: 0x%x '%c%c%c' (0x%02x%02x%02x) '%s'.(empty)", id_, enc,
            b[1], b[2], b[3], b[1], b[2], b[3], desc);
    return BRERR_NONE;
  }
  unsigned char* textbuf = text_ + half;
  if (getFldStrUTF8(enc, b + 4 + dext, rest, textbuf, TEXTSIZE - half) < 0) return BRERR_NONE;
  const char* text = (const char*)textbuf;
  if (printable) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: 0x%x '%c%c%c' (0x%02x%02x%02x) '%s'.'%s'", id_, enc,
            b[1], b[2], b[3], b[1], b[2], b[3], desc, text);
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: 0x%x 0x%02x%02x%02x '%s'.'%s'", id_, enc, b[1], b[2],
            b[3], desc, text);
  }
  // Only comments with one of these two descriptions reach the sink, as album ids; others are
  // merely logged.
  if (text[0] != 0 && (strcmp(desc, "iTunes_CDDB_IDs") == 0 || strcmp(desc, "iTunes_CDDB_1") == 0)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: ==> '%s'", id_, desc);
    ZVFmt__reportAlbumId(sink_, text, (unsigned)strlen(text), NULL);
  }
  return BRERR_NONE;
}

brerror_t ZVFmtImplId3::stMcdi(ZVFormatImplInfo_t* info) {
  uint32_t need = wholeBody();
  if (need == 0) {
    state_ = S_SKIP;
    return BRERR_NONE;
  }
  if (info->available < need) return needWhole(info, need);
  static const char kHex[] = "0123456789abcdef";
  // At most 2047 bytes are turned into hex, and the rest of a longer body is ignored, though
  // info->used below still covers all of it.
  uint32_t n = need < (TEXTSIZE - 1) / 2 ? need : (TEXTSIZE - 1) / 2;
  for (uint32_t i = 0; i < n; i++) {
    text_[2 * i] = (unsigned char)kHex[info->data[i] >> 4];
    text_[2 * i + 1] = (unsigned char)kHex[info->data[i] & 15];
  }
  text_[2 * n] = 0;
  char hash[ZVDHT_HASH_SIZE];
  ZVFmt__reportAlbumId(sink_, text_, 2 * n, hash);
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: 0x%s ==> '%s'", id_, (const char*)text_, hash);
  info->used = need;
  state_ = S_FRAME;
  return BRERR_NONE;
}

// Version 2.3/2.4 picture fields: MIME type, picture type, description.
brerror_t ZVFmtImplId3::picFields23(const unsigned char* b, uint32_t n, uint32_t* prefix) {
  // n is at least 1, since stPicHeader skips empty frames. On success *prefix is the distance from
  // the body's start to the first picture byte.
  int enc = b[0];
  // The ID3 standard marks a picture that is only a link with the MIME type "-->"; the first dash
  // decides.
  if (n < 2 || b[1] == '-') {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld [APIC]: Image Link Unsupported!");
    return BRERR_UNSUPPORTED;
  }
  const unsigned char* z = (const unsigned char*)memchr(b + 1, 0, n - 1);
  // Steps over the terminator and the picture type byte. With "image/png" the terminator is at 10,
  // the type at 11 and the description at 12; an empty Latin-1 description then makes the prefix
  // 13.
  uint32_t descAt = z != NULL ? (uint32_t)(z - b) + 2 : n;
  if (z == NULL || descAt >= n || descAt >= frameSize_) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld [APIC]: Truncated Field!");
    return BRERR_RANGE;
  }
  size_t mlen = (size_t)(z - (b + 1));
  // A longer MIME type is cut to 63 bytes to leave room for the terminator.
  if (mlen >= sizeof mime_) mlen = sizeof mime_ - 1;
  memcpy(mime_, b + 1, mlen);
  mime_[mlen] = 0;
  // Version 2.4 brought UTF-16BE and UTF-8 descriptions, terminated like
  // their UTF-16 and Latin-1 kin.
  if (enc == 1 || enc == 2) {
    uint32_t i = descAt;
    while (i + 1 < n && (b[i] != 0 || b[i + 1] != 0)) i += 2;
    // The description must end inside the window stPicHeader passes in; one that runs on costs the
    // whole picture.
    if (i + 1 >= n) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld-Err [APIC]: Malformed Field!");
      return BRERR_INVAL;
    }
    *prefix = i + 2;
  } else if (enc == 0 || enc == 3) {
    const unsigned char* d = (const unsigned char*)memchr(b + descAt, 0, n - descAt);
    if (d == NULL) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld [APIC]: Truncated Field!");
      return BRERR_RANGE;
    }
    *prefix = (uint32_t)(d - b) + 1;
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld-Err [APIC]: (UNK ENC BYTE: 0x%x)", enc);
    return BRERR_INVAL;
  }
  // The description serves only the log line, so the result is not checked: a bad byte order mark
  // leaves text_ empty and the picture is still read.
  getFldStrUTF8(enc, b + descAt, (int)(*prefix - descAt), text_, sizeof text_);
  return BRERR_NONE;
}

// Version 2.2 picture fields: image format, picture type, description.
brerror_t ZVFmtImplId3::picFields22(const unsigned char* b, uint32_t n, uint32_t* prefix) {
  // Encoding, three format letters and picture type take five bytes, and the description needs at
  // least one more.
  if (n < 6) return BRERR_RANGE;
  int enc = b[0];
  if (memcmp(b + 1, "PNG", 3) == 0) {
    strcpy(mime_, "image/png");
  } else if (memcmp(b + 1, "JPG", 3) == 0) {
    strcpy(mime_, "image/jpeg");
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld [PIC]: Unknown Image format: %c%c%c", b[1], b[2], b[3]);
    return BRERR_UNSUPPORTED;
  }
  // The description starts at 5; when it is empty in Latin-1, its terminator there makes the
  // prefix 6.
  uint32_t i = 5;
  if (enc == 1) {
    while (i + 1 < n && (b[i] != 0 || b[i + 1] != 0)) i += 2;
    if (i + 1 >= n) return BRERR_RANGE;
    *prefix = i + 2;
  } else if (enc == 0) {
    while (i < n && b[i] != 0) i++;
    if (i >= n) return BRERR_RANGE;
    *prefix = i + 1;
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld-Err [PIC]: (UNK ENC BYTE: 0x%x)", enc);
    return BRERR_INVAL;
  }
  getFldStrUTF8(enc, b + 5, (int)(*prefix - 5), text_, sizeof text_);
  return BRERR_NONE;
}

brerror_t ZVFmtImplId3::stPicHeader(ZVFormatImplInfo_t* info) {
  uint32_t window = version_ == 2 ? PICHDR22 : PICHDR23;
  uint32_t need = frameSize_ < window ? frameSize_ : window;
  if (need == 0) {
    state_ = S_SKIP;
    return BRERR_NONE;
  }
  // Waits instead of gathering: the window of at most 165 bytes is below the 255 the filter
  // carries over, and the picture itself is to be streamed.
  if (info->available < need) return BRERR_TRYAGAIN;
  uint32_t prefix = 0;
  brerror_t rc = version_ == 2 ? picFields22(info->data, need, &prefix)
                               : picFields23(info->data, need, &prefix);
  // Unreadable fields cost only this frame; the skip goes on to the next header.
  if (rc < 0) {
    state_ = S_SKIP;
    return BRERR_NONE;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "ID3 Fld [%s]: '%s' 0x%x '%s' [%u] @ %lld", picLabel(), mime_,
          info->data[prefix - 1], (const char*)text_, prefix, (long long)info->offset);
  // prefix is at most need, and need at most frameSize_, so the subtraction cannot go below zero.
  if (frameSize_ - prefix > ZVFMT_MAXPICTURE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Fld [%s]: Skipping a picture of %u bytes", picLabel(),
            frameSize_ - prefix);
    state_ = S_SKIP;
    return BRERR_NONE;
  }
  // The window may already hold the first picture bytes. Using only the prefix leaves them for
  // stPicData.
  info->used = prefix;
  state_ = S_PICDATA;
  return BRERR_NONE;
}

brerror_t ZVFmtImplId3::stPicData(ZVFormatImplInfo_t* info) {
  int64_t rest = frameEnd_ - info->offset;
  uint32_t n = rest < info->available ? (uint32_t)rest : info->available;
  if (n > 0) {
    // Hands over this piece together with the count of bytes still to come, this piece included.
    brerror_t rc = ZVFmt__collectPicture(&pic_, info->data, n, (unsigned)rest);
    if (rc < 0) {
      state_ = S_SKIP;
      return BRERR_NONE;
    }
    if (rc == 1) __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: START", picLabel());
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: WRITE %u", picLabel(), n);
    brlog_hexdump(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, info->data, (int)(n < 16 ? n : 16), 0);
  }
  info->used = n;
  // More of the picture is to come, so the state stays and the next slice continues here.
  if (info->offset + n < frameEnd_) return BRERR_NONE;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "ID3 Fld [%s]: DONE%s", picLabel(), pic_ == NULL ? " (EMPTY)" : "");
  if (pic_ != NULL && ZVFmt__reportPicture(sink_, pic_, mime_) == BRERR_NONE) picTaken_ = true;
  if (pic_ != NULL) pic_->dnref();
  // Cleared so that resetFrmInfo does not release the same reference again at the next frame.
  pic_ = NULL;
  state_ = S_FRAME;
  return BRERR_NONE;
}

// --- gathering and replay ---------------------------------------------------------------

void ZVFmtImplId3::startGather(int resume, int64_t end, bool unsync) {
  gatherLen_ = 0;
  gatherResume_ = resume;
  gatherEnd_ = end;
  gatherUnsync_ = unsync;
  // Marks the start as not yet known. dispatch calls this while info still stands at the frame
  // header, so stGather takes the offset from the first slice it sees.
  gatherStart_ = -1;
  state_ = S_GATHER;
}

brerror_t ZVFmtImplId3::stGather(ZVFormatImplInfo_t* info) {
  if (gatherStart_ < 0) gatherStart_ = info->offset;
  int64_t rest = gatherEnd_ - info->offset;
  uint32_t n = rest < info->available ? (uint32_t)rest : info->available;
  // Allocated even for an empty body: the replay reads from it.
  if (gather_ == NULL || gatherLen_ + n > gatherCap_) {
    // Doubles from 4096, so 10000 bytes lead to a buffer of 16384 and a body arriving in many
    // slices causes few reallocations.
    uint32_t cap = gatherCap_ > 0 ? gatherCap_ : 4096;
    while (cap < gatherLen_ + n) cap *= 2;
    unsigned char* grown = (unsigned char*)realloc(gather_, cap);
    // The old buffer stays valid when realloc fails; gather_ still points to it and the destructor
    // frees it.
    if (grown == NULL) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 Gather: no memory for %u bytes", cap);
      state_ = S_DONE;
      return BRERR_RANGE;
    }
    gather_ = grown;
    gatherCap_ = cap;
  }
  memcpy(gather_ + gatherLen_, info->data, n);
  gatherLen_ += n;
  info->used = n;
  if (info->offset + n < gatherEnd_) return BRERR_NONE;
  // Must precede the replay, which starts from whatever state_ holds.
  state_ = gatherResume_;
  // Below version 2.4 only stHeader gathers with the unsync flag, and then for the whole tag. A
  // 2.3 frame that merely ends at the tag's end has the flag clear and takes the frame path.
  return gatherEnd_ == tagEnd_ && gatherUnsync_ && version_ < 4 ? replayTag(info) : replayFrame(info);
}

// Runs the state machine over n bytes at data as if they were the stream
// from offset, until the state until is reached or nothing moves.
brerror_t ZVFmtImplId3::replay(const ZVFormatImplInfo_t* info, const unsigned char* data, uint32_t n,
                               int64_t offset, int until) {
  replaying_ = true;
  uint32_t pos = 0;
  brerror_t rc = BRERR_NONE;
  while (state_ != until) {
    // Steps work on a copy, so the info->used that stGather set for the real stream is not
    // touched.
    ZVFormatImplInfo_t sub = *info;
    sub.data = (unsigned char*)data + pos;
    sub.available = n - pos;
    sub.offset = offset + pos;
    sub.used = 0;
    sub.wantedOffset = 0;
    const int before = state_;
    rc = parseSlice(&sub);
    if (rc < 0) break;
    // Keeps pos at or below n; otherwise n - pos would wrap to a huge count.
    if (sub.used > sub.available) sub.used = sub.available;
    pos += sub.used;
    // The step neither used bytes nor changed state, so it would repeat for ever on the same data.
    if (sub.used == 0 && state_ == before) break;
  }
  replaying_ = false;
  return rc;
}

// A broken frame inside gathered bytes ends only that replay: the tag's
// other frames still count, as they would when read directly.
void ZVFmtImplId3::logReplay(brerror_t rc, const char* what) {
  if (rc < 0)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "ID3 replay of gathered %s stopped: %d (%s)", what, rc,
            brerror_tostring(rc));
}

// A gathered frame body: resynchronised when flagged, the 2.4 data length
// field dropped, then read by the frame's own state with the frame's size
// set to what is left.
brerror_t ZVFmtImplId3::replayFrame(const ZVFormatImplInfo_t* info) {
  uint32_t n = gatherLen_;
  unsigned char* body = gather_;
  // The field takes the first four bytes of the body and is removed before resynchronising, so
  // that n counts only the frame's content.
  if (gatherUnsync_ && (frameFlags_ & kFrame24DataLength) && n >= 4) {
    body += 4;
    n -= 4;
  }
  if (gatherUnsync_) n = resync(body, n);
  // The saved values count stored bytes, the replay resynchronised ones. With 1000 stored bytes at
  // offset 500, a length field and 3 inserted zeros, n is 993 and frameEnd_ is 1493 during the
  // replay, then 1500 again.
  const int64_t realEnd = frameEnd_;
  const uint32_t realSize = frameSize_;
  frameSize_ = n;
  frameEnd_ = gatherStart_ + n;
  logReplay(replay(info, body, n, gatherStart_, S_FRAME), "frame");
  frameEnd_ = realEnd;
  frameSize_ = realSize;
  // Set whatever state the replay stopped in. The stored body is already used, so the next slice
  // begins at the next frame's header.
  state_ = S_FRAME;
  return BRERR_NONE;
}

// A whole unsynchronised tag: its frames are walked over the resynchronised
// bytes, which end the tag.
brerror_t ZVFmtImplId3::replayTag(const ZVFormatImplInfo_t* info) {
  const uint32_t n = resync(gather_, gatherLen_);
  // Dropping zeros shortens the data: 1000 stored bytes with 12 inserted zeros leave 988. Without
  // the new end, the walk would look for frames behind the last byte.
  tagEnd_ = gatherStart_ + n;
  logReplay(replay(info, gather_, n, gatherStart_, S_DONE), "tag");
  // The stored tag has been used up whole, so there is nothing left to walk in the stream itself.
  state_ = S_DONE;
  return BRERR_RANGE;
}
