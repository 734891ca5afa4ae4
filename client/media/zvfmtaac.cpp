/*
 * Walks the box tree of an MP4-style file as a state machine and hands the tags it finds to a
 * sink. Each parseSlice call runs one step: the handler for state_ reads info->data, sets
 * info->used to the bytes it has finished with and picks the next state, or answers BRERR_TRYAGAIN
 * with the state kept when the slice is too short. The usual round is header, dispatch, then a
 * descent, a value handler or a skip, and back to the next header. levels_ and depth_ hold the
 * path of open boxes; value handlers find their tag one level up.
 */
#include "zvfmtaac.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "brlog.h"
#include "zvfmtid3.h"
#include "zvmemstream.h"

#define LOGDOMAIN "AAC"

// Size of text_ with its terminator, so the longest text kept is 4095 bytes.
#define TEXTSIZE 4096
#define MAXDEPTH 10
// Seconds from 1904-01-01 (the movie clock's origin) to 1970-01-01, in ms.
#define MAC_EPOCH_MS 2082844800000LL

// The casts to unsigned char matter for '\xa9': where char is signed it would otherwise widen to
// 0xFFFFFFA9 and set all the higher bytes.
#define FOURCC(a, b, c, d) \
  ((uint32_t)(unsigned char)(a) << 24 | (uint32_t)(unsigned char)(b) << 16 | \
   (uint32_t)(unsigned char)(c) << 8 | (uint32_t)(unsigned char)(d))

namespace {

// A_HEADER is the state after which parseSlice looks for finished parents, so a handler that has
// reached a box's end goes there through A_SKIP. A_DATAHDR to A_NAME run inside the children of an
// ilst item. A_DONE and A_FAILED are final: step answers BRERR_RANGE for the first and BRERR_NOENT
// for the second.
enum AacState {
  A_START = 1,
  A_HEADER = 2,
  A_DISPATCH = 3,
  A_SKIP = 4,
  A_DESCEND = 5,
  A_LEAVE = 6,
  A_DATAHDR = 10,
  A_INTEGER = 11,
  A_TEXT = 12,
  A_IMAGE = 13,
  A_IMAGEDATA = 14,
  A_MEAN = 15,
  A_NAME = 16,
  A_DONE = 30,
  A_FAILED = 31,
};

const uint32_t T_MOOV = FOURCC('m', 'o', 'o', 'v'), T_MVHD = FOURCC('m', 'v', 'h', 'd'),
               T_UDTA = FOURCC('u', 'd', 't', 'a'), T_META = FOURCC('m', 'e', 't', 'a'),
               T_ILST = FOURCC('i', 'l', 's', 't'), T_DATA = FOURCC('d', 'a', 't', 'a'),
               T_NAME = FOURCC('n', 'a', 'm', 'e'), T_MEAN = FOURCC('m', 'e', 'a', 'n'),
               T_FREE = FOURCC('-', '-', '-', '-'), T_COVR = FOURCC('c', 'o', 'v', 'r'),
               T_GNRE = FOURCC('g', 'n', 'r', 'e'), T_PLID = FOURCC('p', 'l', 'I', 'D'),
               T_TRKN = FOURCC('t', 'r', 'k', 'n'), T_ART = FOURCC('\xa9', 'A', 'R', 'T'),
               T_ALB = FOURCC('\xa9', 'a', 'l', 'b'), T_GEN = FOURCC('\xa9', 'g', 'e', 'n'),
               T_NAM = FOURCC('\xa9', 'n', 'a', 'm');

// Both bits must be set on a "----" item before its text counts as an album id; stMean and stName
// each set one.
const uint32_t FF_MEAN_ITUNES = 0x1, FF_NAME_CDDB = 0x2;

// One open box. start is the file offset of its header and size includes that header, so the box
// ends at start + size. flags holds the FF_ bits and is cleared with each new header, so that one
// item's bits do not reach the next.
struct Level {
  int64_t start;
  int64_t size;
  uint32_t type;
  uint32_t flags;
};

// A box type as four printable characters, a leading 0xA9 as a blank.
struct Cc {
  // Undoes FOURCC, top byte first. A temporary Cc lives until the end of the full expression, so
  // its s can be passed straight to a log call but must not be kept.
  explicit Cc(uint32_t t) {
    for (int i = 0; i < 4; i++) s[i] = (char)(t >> (24 - 8 * i));
    if ((unsigned char)s[0] == 0xA9) s[0] = ' ';
    s[4] = 0;
  }
  char s[5];
};

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit.
uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t be64(const unsigned char* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

class ZVFmtImplAac : public ZVObjBase<IZVFormatImpl> {
 public:
  // Holds a reference on the sink until the destructor releases it. levels_ has no initializer of
  // its own, so it is zeroed here.
  explicit ZVFmtImplAac(IZVFormatImplSink* sink) : sink_(sink) {
    sink_->upref();
    memset(levels_, 0, sizeof levels_);
  }
  ~ZVFmtImplAac() override {
    if (pic_ != NULL) pic_->dnref();
    sink_->dnref();
  }
  BR_MUST_CHECK brerror_t parseSlice(ZVFormatImplInfo_t* info) override;

 private:
  BR_MUST_CHECK brerror_t step(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t leaveFinished(int64_t pos);
  void* ifcfor(zvtype_t) override { return NULL; }
  Level& cur() { return levels_[depth_]; }
  // The box around the current one. In the value handlers depth_ is 5, so this is the ilst item at
  // level 4, whose type says what the data means. At depth 0 it falls back to level 0 instead of
  // indexing below the array.
  Level& item() { return levels_[depth_ > 0 ? depth_ - 1 : 0]; }
  int64_t curEnd() { return cur().start + cur().size; }
  BR_MUST_CHECK brerror_t checkParentBoxBounds(int64_t pos);
  bool pushBoxInfo();
  BR_MUST_CHECK brerror_t popBoxInfo();

  BR_MUST_CHECK brerror_t stStart(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stHeader(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stDispatch(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stMovieHeader(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stSkip(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stDescend();
  BR_MUST_CHECK brerror_t stLeave();
  BR_MUST_CHECK brerror_t stDataHeader(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stInteger(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stText(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stImage(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stImageData(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stMean(ZVFormatImplInfo_t* info);
  BR_MUST_CHECK brerror_t stName(ZVFormatImplInfo_t* info);
  void report(const char* key, const char* value) {
    brerror__discard(sink_->notifyItemFound(key, ZVTYPE_STRING, (void*)value));  // 0 always
  }

  IZVFormatImplSink* sink_;
  int state_ = A_START;
  int depth_ = 0;
  Level levels_[MAXDEPTH];
  // Type field of the latest "data" box; its low byte chose the handler now at work.
  uint32_t dataType_ = 0;
  // Points to a string literal set by stImage and is read when the finished picture is reported.
  const char* mime_ = NULL;
  // The cover collected so far, kept across slices and released in the destructor.
  IZVMemStream* pic_ = NULL;
  // Set once a cover has been handed over, so later images in the file are skipped.
  bool picDone_ = false;
  char text_[TEXTSIZE];
};

class ZVFmtImplFactAacC : public IZVFormatImplFact {
 public:
  const char* getDesc() override { return "AAC"; }
  BR_MUST_CHECK brerror_t matchFormat(ZVFormatImplInfo_t* info, IZVFormatImpl** out) override {
    // The size field takes bytes 0 to 3, so the type to compare is at byte 4.
    if (info->available < 12 || memcmp(info->data + 4, "ftyp", 4) != 0) return BRERR_INVAL;
    *out = new ZVFmtImplAac(info->sink);
    return BRERR_NONE;
  }
};

ZVFmtImplFactAacC s_factAac;

}  // namespace

IZVFormatImplFact* const ZVFmtImplFactAac = &s_factAac;

// --- levels -------------------------------------------------------------------------------------

brerror_t ZVFmtImplAac::checkParentBoxBounds(int64_t pos) {
  // Sorts a position against the enclosing box: BRERR_NONE inside, BRERR_EOF exactly at its end,
  // BRERR_RANGE beyond. With a parent at 100 of size 50, 140 is inside, 150 is the end and 151 is
  // beyond. Callers read BRERR_EOF differently: for the start of a header it means no more
  // children, for the end of a box it means the last child fits exactly. At depth 0 there is no
  // parent, so only a negative position is refused.
  if (pos < 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "[%d]Box Check: Negative offset! [%d]%lld\n", depth_, depth_,
            (long long)pos);
    return BRERR_INVAL;
  }
  if (depth_ == 0) return BRERR_NONE;
  const Level& parent = levels_[depth_ - 1];
  int64_t end = parent.start + parent.size;
  if (pos < end) return BRERR_NONE;
  if (pos == end) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box Check: End of parent box [%d]%lld\n", depth_, depth_ - 1,
            (long long)end);
    return BRERR_EOF;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "[%d]Box Check: Beyond end of parent box! [%d]%lld < [%d]%lld\n", depth_,
          depth_ - 1, (long long)end, depth_, (long long)pos);
  return BRERR_RANGE;
}

bool ZVFmtImplAac::pushBoxInfo() {
  // The last usable index is MAXDEPTH - 1. stDispatch descends from depths 0 to 4, so the walk
  // itself reaches depth 5; on a refusal stDescend skips the box instead of entering it.
  if (depth_ >= MAXDEPTH - 1) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box Push: Too deep!\n", depth_);
    return false;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box Push: '%s'\n", depth_, Cc(cur().type).s);
  depth_++;
  // depth_ has already moved, so this clears the new child level and leaves the parent's start and
  // size intact.
  memset(&cur(), 0, sizeof(Level));
  return true;
}

brerror_t ZVFmtImplAac::popBoxInfo() {
  if (depth_ == 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box Pop: No more boxes!\n", depth_);
    return BRERR_NOENT;
  }
  // Read before depth_ changes, since cur() names the parent afterwards.
  uint32_t was = cur().type;
  depth_--;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box Pop: '%s' <<- '%s'\n", depth_, Cc(cur().type).s, Cc(was).s);
  return BRERR_NONE;
}

// --- the walk ------------------------------------------------------------------------------------

brerror_t ZVFmtImplAac::parseSlice(ZVFormatImplInfo_t* info) {
  brerror_t rc = step(info);
  // The position is where the next read will start, after the bytes just consumed. This also runs
  // after a descent, so an empty container is closed before a header is looked for inside it.
  if (rc == BRERR_NONE && state_ == A_HEADER) return leaveFinished(info->offset + info->used);
  return rc;
}

// Leaves every box that ends exactly here at once: the movie box is often
// the file's last, and no further read would come to find its end.
brerror_t ZVFmtImplAac::leaveFinished(int64_t pos) {
  // Several boxes can end together: with moov at 1000 of size 500 and udta at 1200 of size 300,
  // position 1500 closes udta and then moov in one call. After a pop, state_ stays A_HEADER and
  // the next header overwrites the level of the closed box.
  while (depth_ > 0 && levels_[depth_ - 1].start + levels_[depth_ - 1].size == pos) {
    brerror__discard(popBoxInfo());  // cannot fail: the loop runs only while depth_ > 0
    if (depth_ == 0 && cur().type == T_MOOV) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box-Done: '%s': No further interesting boxes!\n", depth_,
              Cc(cur().type).s);
      state_ = A_DONE;
      // BRERR_RANGE is the answer of the finished state too, so the caller sees the end in this
      // call instead of needing another slice.
      return BRERR_RANGE;
    }
  }
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::step(ZVFormatImplInfo_t* info) {
  switch (state_) {
    case A_START: return stStart(info);
    case A_HEADER: return stHeader(info);
    case A_DISPATCH: return stDispatch(info);
    case A_SKIP: return stSkip(info);
    case A_DESCEND: return stDescend();
    case A_LEAVE: return stLeave();
    case A_DATAHDR: return stDataHeader(info);
    case A_INTEGER: return stInteger(info);
    case A_TEXT: return stText(info);
    case A_IMAGE: return stImage(info);
    case A_IMAGEDATA: return stImageData(info);
    case A_MEAN: return stMean(info);
    case A_NAME: return stName(info);
    case A_FAILED: return BRERR_NOENT;
    default: return BRERR_RANGE;
  }
}

// Consumes nothing: the "ftyp" box is then read by stHeader like other boxes and skipped by
// stDispatch.
brerror_t ZVFmtImplAac::stStart(ZVFormatImplInfo_t* info) {
  if (info->available < 8) return BRERR_TRYAGAIN;
  if (memcmp(info->data + 4, "ftyp", 4) != 0) return BRERR_NOENT;
  state_ = A_HEADER;
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stHeader(ZVFormatImplInfo_t* info) {
  // Either the children are used up or the position lies past the parent; in both cases the parent
  // is left and stSkip moves to its end.
  if (checkParentBoxBounds(info->offset) != BRERR_NONE) {
    state_ = A_LEAVE;
    return BRERR_NONE;
  }
  if (info->available < 8) return BRERR_TRYAGAIN;
  const unsigned char* b = info->data;
  Level& l = cur();
  l.start = info->offset;
  l.size = be32(b);
  l.type = be32(b + 4);
  l.flags = 0;
  uint32_t hdr = 8;
  // The 64-bit size follows the type, which makes the header 16 bytes long. Both waits for more
  // data come before info->used is set, so a retry reads the header from its start again.
  if (l.size == 1) {
    if (info->available < 16) return BRERR_TRYAGAIN;
    uint64_t big = be64(b + 8);
    // Past any file a stream can hold: taken as an overrun below.
    l.size = big > (uint64_t)INT64_MAX / 2 ? INT64_MAX / 2 : (int64_t)big;
    hdr = 16;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box Hdr: '%s' %lld @ %lld\n", depth_, Cc(l.type).s,
          (long long)l.size, (long long)l.start);
  if (brlog_getverbosity() > 31) {
    uint32_t n = info->available - hdr;
    brlog_hexdump(LOGDOMAIN, BRLOG_SEVERITY_TRACE, b + hdr, (int)(n < 32 ? n : 32), 0);
  }
  // Set ahead of the size checks, so the header counts as consumed on each path below, and the
  // next handler sees the payload at the front of its slice.
  info->used = hdr;
  // In ISO media files a size of 0 means the box runs to the end of the file, so there is no next
  // sibling to go to and the walk stops.
  if (l.size == 0) {
    state_ = A_DONE;
    return BRERR_NONE;
  }
  // A box smaller than its own header would never move the walk forward.
  if (l.size < hdr) {
    state_ = A_LEAVE;
    return BRERR_NONE;
  }
  // Tests the box's end against its parent. BRERR_EOF is good here: the box is the last child and
  // fills the parent exactly. An overrun leaves the parent instead of trusting the size.
  brerror_t fit = checkParentBoxBounds(l.start + l.size);
  state_ = fit == BRERR_NONE || fit == BRERR_EOF ? A_DISPATCH : A_LEAVE;
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stDispatch(ZVFormatImplInfo_t* info) {
  uint32_t t = cur().type;
  bool itemType = t == T_FREE || t == T_COVR || t == T_GNRE || t == T_PLID || t == T_TRKN ||
                  t == T_ART || t == T_ALB || t == T_GEN || t == T_NAM;
  // Depth stands in for the parent's type: only moov is entered at depth 0, only udta at 1, only
  // meta at 2 and only ilst at 3. The same type at another depth is skipped. With a verbosity
  // above 31 unknown ilst items are entered as well, which gets their children logged.
  if ((depth_ == 0 && t == T_MOOV) || (depth_ == 1 && t == T_UDTA) || (depth_ == 3 && t == T_ILST) ||
      (depth_ == 4 && (itemType || brlog_getverbosity() > 31))) {
    state_ = A_DESCEND;
    return BRERR_NONE;
  }
  // state_ is still A_DISPATCH here, so when stMovieHeader asks for more data the next call comes
  // back through this line.
  if (depth_ == 1 && t == T_MVHD) return stMovieHeader(info);
  if (depth_ == 2 && t == T_META) {
    if (info->available < 4) return BRERR_TRYAGAIN;
    // The four bytes are the version and flags of "meta"; its child boxes start after them, and a
    // header read without this step would be misaligned.
    info->used = 4;
    state_ = A_DESCEND;
    return BRERR_NONE;
  }
  if (depth_ == 5 && t == T_DATA) {
    state_ = A_DATAHDR;
    return BRERR_NONE;
  }
  if (depth_ == 5 && t == T_NAME) {
    state_ = A_NAME;
    return BRERR_NONE;
  }
  if (depth_ == 5 && t == T_MEAN) {
    state_ = A_MEAN;
    return BRERR_NONE;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box-Ign: '%s'\n", depth_, Cc(t).s);
  state_ = A_SKIP;
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stMovieHeader(ZVFormatImplInfo_t* info) {
  if (info->available < 12) return BRERR_TRYAGAIN;
  const unsigned char* b = info->data;
  int64_t created, modified;
  // Version 0 has 32-bit times at bytes 4 and 8, version 1 has 64-bit times at bytes 4 and 12. The
  // mask on the 64-bit values clears the top bit, so the conversion to int64_t cannot give a
  // negative time.
  if (b[0] == 0) {
    created = be32(b + 4);
    modified = be32(b + 8);
    info->used = 12;
  } else if (b[0] == 1) {
    if (info->available < 20) return BRERR_TRYAGAIN;
    created = (int64_t)(be64(b + 4) & 0x7fffffffffffffffULL);
    modified = (int64_t)(be64(b + 12) & 0x7fffffffffffffffULL);
    info->used = 20;
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box 'mvhd': Skipping unknown version: %d\n", depth_, b[0]);
    state_ = A_SKIP;
    return BRERR_NONE;
  }
  // Set before the date is judged, so the early return below still continues with the next box.
  state_ = A_SKIP;
  // Writers that record no time leave 0, which is no capture date; a time
  // past what milliseconds hold is no date either.
  if (created == 0 || created > INT64_MAX / 1000) return BRERR_NONE;
  // Moves the count from 1904 to 1970: a stored 3600000000 becomes 3600000000000 - 2082844800000 =
  // 1517155200000 ms, which is 2018-01-28 16:00 UTC. The broken-down time below is for the log;
  // the sink gets the milliseconds as decimal text.
  long long ms = (long long)created * 1000 - MAC_EPOCH_MS;
  time_t secs = (time_t)(ms / 1000);
  struct tm t;
  memset(&t, 0, sizeof t);
  gmtime_r(&secs, &t);
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG2,
          "Mac UTC crtime: %lld, mtime: %lld --> Exif DateTimeOriginal: %lld --> '%d-%d-%d "
          "%d:%d:%d'\n",
          (long long)created, (long long)modified, ms, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
          t.tm_hour, t.tm_min, t.tm_sec);
  char num[32];
  snprintf(num, sizeof num, "%lld", ms);
  report(ZVFMT_KEY_DATETIMEORIGINAL, num);
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stSkip(ZVFormatImplInfo_t* info) {
  int64_t end = curEnd();
  // The current offset is already past the box's end, so there is no forward skip to make; the
  // parent is given up instead.
  if (end < info->offset) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "[%d]Box Skip: Out of bounds? Bytes used would be negative! %lld < %lld\n",
            depth_, (long long)end, (long long)info->offset);
    state_ = A_LEAVE;
    return BRERR_NONE;
  }
  int64_t rest = end - info->offset;
  // Also covers a box that is fully consumed: rest is 0, nothing is used and the walk moves on to
  // the next header.
  if (rest <= info->available) {
    info->used = (uint32_t)rest;
    state_ = A_HEADER;
    return BRERR_NONE;
  }
  // state_ stays A_SKIP, and the next call works out the rest from its new offset. This holds
  // whether the caller jumped to wantedOffset or simply delivered the following bytes.
  info->used = info->available;
  info->wantedOffset = end;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box Skip: Ask for offset %lld+%lld\n", depth_,
          (long long)cur().start, (long long)cur().size);
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stDescend() {
  state_ = pushBoxInfo() ? A_HEADER : A_SKIP;
  return BRERR_NONE;
}

// Drops the current level and skips what remains of the box around it, so one bad child costs its
// siblings but not the boxes after the parent. Two cases end the walk: at depth 0 there is nothing
// to drop, which is a failure, and back at moov the rest of the file is of no interest.
brerror_t ZVFmtImplAac::stLeave() {
  if (popBoxInfo() < 0) {
    state_ = A_FAILED;
    return BRERR_NOENT;
  }
  if (depth_ == 0 && cur().type == T_MOOV) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box-Done: '%s': No further interesting boxes!\n", depth_,
            Cc(cur().type).s);
    state_ = A_DONE;
    return BRERR_RANGE;
  }
  state_ = A_SKIP;
  return BRERR_NONE;
}

// --- item values ----------------------------------------------------------------------------------

brerror_t ZVFmtImplAac::stDataHeader(ZVFormatImplInfo_t* info) {
  if (info->available < 8) return BRERR_TRYAGAIN;
  const unsigned char* b = info->data;
  dataType_ = (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Hdr: 0x%x%s\n", depth_, dataType_,
          dataType_ == 1 ? " (TEXT)" : dataType_ == 13 ? " (IMG)" : "");
  // Only the low byte of the type selects the handler. 13 and 14 share one because stImage takes
  // the format from the picture's first bytes.
  switch (dataType_ & 0xff) {
    case 0:
    case 21: state_ = A_INTEGER; break;
    case 1: state_ = A_TEXT; break;
    case 13:
    case 14: state_ = A_IMAGE; break;
    default:
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box-Ign 'data'\n", depth_);
      state_ = A_SKIP;
  }
  info->used = 8;
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stInteger(ZVFormatImplInfo_t* info) {
  const uint32_t it = item().type;
  const Cc name(it);
  int64_t rest = curEnd() - info->offset;
  const unsigned char* b = info->data;
  // Skipping is the default outcome; the branches that need more bytes put A_INTEGER back before
  // answering BRERR_TRYAGAIN, or the retry would skip the value.
  state_ = A_SKIP;
  if (it == T_TRKN) {
    if (rest <= 5) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box 'data' Data '%s': Malformed track number!\n", depth_, name.s);
      return BRERR_NONE;
    }
    if (info->available < 6) {
      state_ = A_INTEGER;
      return BRERR_TRYAGAIN;
    }
    // The first two bytes are passed over: 00 00 00 07 00 0c gives track 7 and total 12, reported
    // as "7/12". The longest result, "65535/65535", needs 12 bytes with its terminator.
    unsigned short track = (unsigned short)(b[2] << 8 | b[3]), total = (unsigned short)(b[4] << 8 | b[5]);
    // A total of 0 is no total: the track alone, as ffprobe shows it.
    char text[16];
    if (total == 0)
      snprintf(text, sizeof text, "%hu", track);
    else
      snprintf(text, sizeof text, "%hu/%hu", track, total);
    report(ZVFMT_KEY_TRACK, text);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Data '%s': 0x%x 0x%x --> '%s'\n", depth_, name.s, track,
            total, text);
    info->used = 6;
  } else if (it == T_PLID) {
    if (rest <= 7) return BRERR_NONE;
    if (info->available < 8) {
      state_ = A_INTEGER;
      return BRERR_TRYAGAIN;
    }
    static const char kHex[] = "0123456789abcdef";
    char hex[17];
    // Each byte gives two digits, high half first, so the eight bytes become 16 lowercase digits
    // in the file's byte order.
    for (int i = 0; i < 8; i++) {
      hex[2 * i] = kHex[b[i] >> 4];
      hex[2 * i + 1] = kHex[b[i] & 15];
    }
    hex[16] = 0;
    char hash[32];
    ZVFmt__reportAlbumId(sink_, hex, 16, hash);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Data '%s': 0x%s ==> '%s'\n", depth_, name.s, hex, hash);
    info->used = 8;
  } else if (it == T_GNRE) {
    if (rest < 2) return BRERR_NONE;
    if (info->available < 2) {
      state_ = A_INTEGER;
      return BRERR_TRYAGAIN;
    }
    // The stored genre number counts from 1 and the ID3v1 list from 0, so a stored 18 looks up
    // index 17.
    int index = (b[0] << 8 | b[1]) - 1;
    const char* genre = id3v1_get_genre_by_index(index);
    report(ZVFMT_KEY_GENRE, genre);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Data '%s': %d --> '%s'\n", depth_, name.s, index, genre);
    info->used = 2;
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box-Ign 'data' Data '%s'\n", depth_, name.s);
  }
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stText(ZVFormatImplInfo_t* info) {
  int64_t rest = curEnd() - info->offset;
  // rest is negative when the "data" box had no room for the 8 bytes stDataHeader consumed. The
  // upper limit leaves one byte of text_ for the terminator.
  if (rest < 0 || rest >= TEXTSIZE) {
    state_ = A_SKIP;
    return BRERR_NONE;
  }
  // The text is taken in one piece, so the whole of it, up to 4095 bytes, has to be in a single
  // slice.
  if (info->available < rest) return BRERR_TRYAGAIN;
  const uint32_t it = item().type;
  const Cc name(it);
  memcpy(text_, info->data, (size_t)rest);
  text_[rest] = 0;
  info->used = (uint32_t)rest;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Text '%s': '%s'\n", depth_, name.s, text_);
  const char* key = it == T_NAM   ? ZVFMT_KEY_TITLE
                    : it == T_ART ? ZVFMT_KEY_ARTIST
                    : it == T_ALB ? ZVFMT_KEY_ALBUM
                    : it == T_GEN ? ZVFMT_KEY_GENRE
                    : it == T_TRKN ? ZVFMT_KEY_TRACK
                                   : NULL;
  if (key != NULL) {
    // The flags were set by the "mean" and "name" boxes read earlier in the same item; a "data"
    // box that precedes either of them is not reported.
    report(key, text_);
  } else if (it == T_FREE && (item().flags & (FF_MEAN_ITUNES | FF_NAME_CDDB)) ==
                                 (FF_MEAN_ITUNES | FF_NAME_CDDB)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Text '%s': ==> '%s'\n", depth_, name.s, text_);
    ZVFmt__reportAlbumId(sink_, text_, (unsigned)strlen(text_), NULL);
  }
  int64_t itemEnd = item().start + item().size;
  // With an item at 100 of size 60 and its "data" box ending at 140, 20 bytes are left. A_LEAVE
  // then returns to the item's level and skips to 160, so further children of that item are not
  // read.
  if (curEnd() >= itemEnd) {
    state_ = A_SKIP;
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box 'data' Text '%s': Wrong text length? %lld left...\n", depth_,
            name.s, (long long)(itemEnd - curEnd()));
    state_ = A_LEAVE;
  }
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stImage(ZVFormatImplInfo_t* info) {
  const Cc name(item().type);
  int64_t rest = curEnd() - info->offset;
  state_ = A_SKIP;
  if (picDone_) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Img '%s': Skipping multiple Imgs!\n", depth_, name.s);
    return BRERR_NONE;
  }
  // Four bytes are needed to recognise the format; a negative rest ends here as well.
  if (rest <= 3) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Img '%s': Skipping empty Img!\n", depth_, name.s);
    return BRERR_NONE;
  }
  if (rest > ZVFMT_MAXPICTURE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box 'data' Img '%s': Skipping Img of %lld bytes\n", depth_, name.s,
            (long long)rest);
    return BRERR_NONE;
  }
  if (info->available < 4) {
    state_ = A_IMAGE;
    return BRERR_TRYAGAIN;
  }
  const unsigned char* b = info->data;
  if (memcmp(b, "\xff\xd8\xff\xe0", 4) == 0) {
    mime_ = "image/jpeg";
  } else if (memcmp(b, "\x89PNG", 4) == 0) {
    mime_ = "image/png";
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box 'data' Img '%s': Skipping Img with unknown magic:\n", depth_,
            name.s);
    brlog_hexdump(LOGDOMAIN, BRLOG_SEVERITY_WARNING, b, 4, 0);
    return BRERR_NONE;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Img '%s': '%s'\n", depth_, name.s, mime_);
  // info->used is left alone, so the four bytes just tested are still at the front of the slice
  // and become the start of the collected picture.
  state_ = A_IMAGEDATA;
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stImageData(ZVFormatImplInfo_t* info) {
  const Cc name(item().type);
  int64_t rest = curEnd() - info->offset;
  // Takes what the slice holds, but no more than the box has left; a picture may therefore arrive
  // over many calls, with the state unchanged between them.
  uint32_t n = rest < info->available ? (uint32_t)rest : info->available;
  if (n > 0) {
    brerror_t rc = ZVFmt__collectPicture(&pic_, info->data, n, (unsigned)rest);
    if (rc < 0) {
      // Nothing is marked as used, so stSkip goes on from this same offset to the end of the box.
      state_ = A_SKIP;
      return BRERR_NONE;
    }
    if (rc == 1) __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Img '%s': START\n", depth_, name.s);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "[%d]Box 'data' Img '%s': WRITE %u\n", depth_, name.s, n);
    brlog_hexdump(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, info->data, (int)(n < 16 ? n : 16), 0);
  }
  info->used = n;
  if (info->offset + n < curEnd()) return BRERR_NONE;
  state_ = A_SKIP;
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[%d]Box 'data' Img '%s': DONE%s\n", depth_, name.s,
          pic_ == NULL ? " (EMPTY)" : "");
  if (pic_ != NULL) {
    const brerror_t rc = ZVFmt__reportPicture(sink_, pic_, mime_);
    if (rc != BRERR_NONE)
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[%d]Box 'data' Img '%s': not reported: %d (%s)\n", depth_, name.s, rc,
              brerror_tostring(rc));
    // Set even when the report failed, so a later image is not tried in its place.
    picDone_ = true;
  }
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stMean(ZVFormatImplInfo_t* info) {
  state_ = A_SKIP;
  // Four bytes of version and flags plus the 16 characters compared below. A shorter box cannot
  // match and is skipped without waiting for data.
  if (curEnd() - info->offset < 20) return BRERR_NONE;
  if (info->available < 20) {
    state_ = A_MEAN;
    return BRERR_TRYAGAIN;
  }
  // Marks the enclosing item, not this box, because this level is reused by the next child. The
  // comparison covers a prefix, so a longer string that starts this way matches too.
  if (memcmp(info->data + 4, "com.apple.iTunes", 16) == 0) item().flags |= FF_MEAN_ITUNES;
  info->used = 20;
  return BRERR_NONE;
}

brerror_t ZVFmtImplAac::stName(ZVFormatImplInfo_t* info) {
  state_ = A_SKIP;
  // Works like stMean with 4 + 15 = 19 bytes, so a payload of 18 or fewer cannot hold the name.
  if (curEnd() - info->offset <= 18) return BRERR_NONE;
  if (info->available < 19) {
    state_ = A_NAME;
    return BRERR_TRYAGAIN;
  }
  if (memcmp(info->data + 4, "iTunes_CDDB_IDs", 15) == 0) item().flags |= FF_NAME_CDDB;
  info->used = 19;
  return BRERR_NONE;
}
