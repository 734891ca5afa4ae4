/*
 * Hands a source stream's reads on to the caller while feeding the same bytes to a format
 * implementation, whose findings go into a map. Each read passes through process, which after a
 * seek skips bytes until the target offset and then gives the rest to parseSlice. The first slice
 * decides the implementation, and a tail it cannot use yet is carried over to the next read. The
 * caller can read at its own pace or let doFPFinishParse pump the source. Helpers at the end
 * collect picture data, wrap it with its MIME type and report an album hash to a sink.
 */
#include "zvfmtparser.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "zvdht.h"
#include "zvfmtaac.h"
#include "zvfmtexif.h"
#include "zvfmtid3.h"
#include "zvfmtvqxcprobe.h"
#include "zvmemstream.h"

#define LOGDOMAIN "ZVFMT"

// Reads of the pump and of a bound filter's first look.
#define PUMPSIZE 4096
#define PATHSIZE 1024

// Tried in order on the first slice of an unbound filter.  The list ends
// with NULL; each reader adds its factory at its place: ID3, EXIF, the movie
// probe, MP4.
IZVFormatImplFact* const g_zvfmtparser__factories[] = {
    ZVFmtImplFactId3,
    ZVFmtImplFactExif,
    ZVFmtImplFactVQXCProbe,
    ZVFmtImplFactAac,
    NULL,
};

// Only a gate for ZVFmtParser__new: a type found here does not influence which factory is tried.
static const char* const kMimeTypes[] = {
    "image/jpeg", "image/jpg", "audio/mpeg", "audio/mpg", "audio/aac",
    "audio/mp4",  "audio/x-m4a", "video/mp4", "video/quicktime",
};

namespace {

// The object is both the stream the caller reads and the sink the implementation reports to, so
// items arrive from inside read. Parsing trouble shows up only in the state; it does not change
// what read returns.
class ZVFmtParser : public ZVObjBase<IZVFormatParser, IZVFormatImplSink> {
 public:
  explicit ZVFmtParser(IZVStream* source) : source_(source), map_(NULL) {
    source_->upref();
    memset(&info_, 0, sizeof info_);
    info_.sink = this;
    map_ = new ZVMap("FMTITEMS", 4096, 4096, NULL);
  }
  ~ZVFmtParser() override {
    // After releaseStream there is no source left to close, and after close the flag prevents a
    // second one; the reference is dropped in both remaining cases.
    if (source_ != NULL) {
      if (!closed_) closeSource();
      source_->dnref();
    }
    dropParse();
    free(info_.path);
  }

  // The result map can also be had by asking the parser for its map interface. Like
  // getFPResultMap, this adds a reference for the caller, so a map obtained before close outlives
  // it.
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override {
    if (iid == ZVTYPE_IID_IZVMAP) {
      if (map_ == NULL) return BRERR_NOENT;
      map_->upref();
      *out = static_cast<IZVMap*>(map_);
      return BRERR_NONE;
    }
    return ZVObjBase::getifc(iid, out);
  }

  brssize_t read(void* buf, brsize_t len) override;
  brssize_t write(const void* data, brsize_t len) override {
    return source_ ? source_->write(data, len) : BRERR_BADSTATE;
  }
  broff_t seek(broff_t offset, int whence) override;
  BR_MUST_CHECK brerror_t sync() override { return source_ ? source_->sync() : BRERR_BADSTATE; }
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override {
    return ZVStream__sendToHelper(this, dst, len);
  }
  int getFPState() override { return state_; }
  int64_t getFPWantOffset() override { return info_.wantedOffset; }
  BR_MUST_CHECK brerror_t getFPResultMap(IZVMap** out) override {
    if (map_ == NULL) return BRERR_BADSTATE;
    map_->upref();
    *out = map_;
    return BRERR_NONE;
  }
  BR_MUST_CHECK brerror_t doFPFinishParse() override;
  // Gives up the source without closing it. Reads, writes and seeks return BRERR_BADSTATE from
  // here on, while the map stays available.
  BR_MUST_CHECK brerror_t releaseStream() override {
    if (source_ != NULL) source_->dnref();
    source_ = NULL;
    return BRERR_NONE;
  }
  BR_MUST_CHECK brerror_t notifyItemFound(const char* key, zvtype_t type, void* value) override;

  BR_MUST_CHECK brerror_t bindTo(IZVFormatImplFact* fact, unsigned char* data, uint32_t n, int64_t start);

 private:
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL;
  }
  void closeSource();
  static void logStore(const char* key, brerror_t rc);
  // Clearing both pointers lets close and the destructor run this one after the other without
  // dropping a reference twice. A NULL map_ is also what marks the parser as closed for
  // notifyItemFound.
  void dropParse() {
    if (impl_ != NULL) impl_->dnref();
    impl_ = NULL;
    if (map_ != NULL) map_->dnref();
    map_ = NULL;
  }
  void newState(int next);
  void process(unsigned char* data, uint32_t n);
  BR_MUST_CHECK brerror_t parseSlice(unsigned char* data, uint32_t n, int64_t off);
  BR_MUST_CHECK brerror_t parseCarry();
  // Moves data, available and offset together, so that offset stays the stream position of
  // data[0]. The clamp keeps available from wrapping below zero when an implementation claims more
  // than the slice holds.
  void advance(uint32_t used) {
    if (used > info_.available) used = info_.available;
    info_.data += used;
    info_.available -= used;
    info_.offset += used;
  }
  void takePath();
  BR_MUST_CHECK brerror_t initFmtImpl(IZVFormatImplFact* fact);

  IZVStream* source_;
  bool closed_ = false;
  ZVFormatImplInfo_t info_;
  IZVFormatImpl* impl_ = NULL;
  ZVMap* map_;
  int state_ = ZVFP_STATE_PARSING;
  // Holds the unread tail of a slice between two reads, because the slice itself lives in the
  // buffer of whoever called read. ncarry_ is 0 when nothing is pending.
  unsigned char carry_[ZVFMT_CARRYSIZE];
  uint32_t ncarry_ = 0;
  // Meaningful only in the syncing state: the stream offset at which parsing resumes.
  int64_t syncTarget_ = 0;
  int64_t pos_ = 0;  // stream offset of the next byte read through the filter
  int64_t totalRead_ = 0;
};

}  // namespace

// --- states -------------------------------------------------------------------------------

void ZVFmtParser::newState(int next) {
  if (state_ == ZVFP_STATE_DONE || state_ == ZVFP_STATE_FAILED ||
      (state_ == ZVFP_STATE_PARSING && next == ZVFP_STATE_PARSING)) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "Invalid FP state change %d ==> %d", state_, next);
    return;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG3, "FP state change %d ==> %d", state_, next);
  state_ = next;
}

// --- feeding --------------------------------------------------------------------------------

brssize_t ZVFmtParser::read(void* buf, brsize_t len) {
  if (source_ == NULL) return BRERR_BADSTATE;
  brssize_t n = source_->read(buf, len);
  if (n > 0) process((unsigned char*)buf, (uint32_t)n);
  return n;
}

// Advances the position first, in every state, so that it is right even when the bytes are not
// parsed.
void ZVFmtParser::process(unsigned char* data, uint32_t n) {
  int64_t off = pos_;
  pos_ += n;
  totalRead_ += n;
  if (state_ == ZVFP_STATE_SYNCING) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[FMT] Syncing after seek: %lld ...> %lld", (long long)off,
            (long long)syncTarget_);
    // The read began beyond the target, so the bytes needed have not come yet; the filter stays
    // syncing until a read covers that offset.
    if (syncTarget_ < off) return;
    // With a target of 5000, a read of 4096 bytes at 0 is skipped whole and leaves off at 4096,
    // still syncing. The next one at 4096 skips 904 bytes and parsing resumes with the remaining
    // 3192. A read that ends exactly on the target switches the state but leaves n at 0, which the
    // test below catches.
    int64_t skip = syncTarget_ - off;
    if (skip > n) skip = n;
    data += skip;
    n -= (uint32_t)skip;
    off += skip;
    if (off < syncTarget_) return;
    newState(ZVFP_STATE_PARSING);
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[FMT] Synced after seek: %lld", (long long)off);
  }
  if (state_ != ZVFP_STATE_PARSING || n == 0) return;
  brerror_t rc = parseSlice(data, n, off);
  // BRERR_NONE from parseSlice means the implementation is finished, not that the slice went well;
  // a slice used up with more to come is BRERR_TRYAGAIN and leaves the state alone.
  if (rc == BRERR_NONE) {
    newState(ZVFP_STATE_DONE);
  } else if (rc != BRERR_TRYAGAIN) {
    newState(ZVFP_STATE_FAILED);
  }
}

void ZVFmtParser::takePath() {
  IZVFileStream* fs = NULL;
  if (source_ == NULL || source_->getifc(ZVTYPE_IID_IZVFILESTREAM, (void**)&fs) < 0) return;
  char path[PATHSIZE];
  brssize_t n = fs->getFilePath(path, sizeof path);
  // Terminated by hand so that the test of path[0] and strdup do not depend on how the path was
  // written.
  path[PATHSIZE - 1] = 0;
  fs->dnref();
  // A path cut to fit the buffer would name another file.
  if (n > 0 && n < (brssize_t)sizeof path && path[0] != 0) {
    free(info_.path);
    info_.path = strdup(path);
  }
}

// Chooses the implementation from the slice already in the record: the
// given factory, or the list in order.
brerror_t ZVFmtParser::initFmtImpl(IZVFormatImplFact* fact) {
  // Done before matching, so that a factory already finds the path in the record. It stays NULL
  // when the source is not a file stream.
  takePath();
  IZVFormatImplFact* const one[] = {fact, NULL};
  IZVFormatImplFact* const* list = fact != NULL ? one : g_zvfmtparser__factories;
  for (; *list != NULL; list++) {
    // Cleared for each candidate, so that a factory which declined leaves no skip or seek wish
    // behind for the next one.
    info_.used = 0;
    info_.wantedOffset = 0;
    IZVFormatImpl* impl = NULL;
    if ((*list)->matchFormat(&info_, &impl) >= 0 && impl != NULL) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[FMT] Using parser implementation '%s'", (*list)->getDesc());
      impl_ = impl;
      // Skips what the factory wants left out in front of its format, such as bytes before an
      // "ID3".
      advance(info_.used);
      return BRERR_NONE;
    }
  }
  return BRERR_NOENT;
}

// The first look of a bound filter: the implementation is chosen from bytes
// that the source will hand out again from start, so the reads up to where
// it begins are skipped as after a seek.
brerror_t ZVFmtParser::bindTo(IZVFormatImplFact* fact, unsigned char* data, uint32_t n,
                              int64_t start) {
  info_.data = data;
  info_.available = n;
  info_.offset = start;
  brerror_t rc = initFmtImpl(fact);
  if (rc < 0) return rc;
  // The position goes back to start because those bytes will come through read again. If matching
  // used 10 bytes from start 0, the target is 10 and the first read skips 10; if it used none,
  // parsing begins with the first byte read.
  pos_ = start;
  if (info_.offset > start) {
    syncTarget_ = info_.offset;
    newState(ZVFP_STATE_SYNCING);
  }
  return BRERR_NONE;
}

// Offers the carried bytes, topped up from the new slice, until the
// implementation has consumed at least all of the carried ones.
brerror_t ZVFmtParser::parseCarry() {
  uint32_t c = ncarry_;
  uint32_t add = ZVFMT_CARRYSIZE - c < info_.available ? ZVFMT_CARRYSIZE - c : info_.available;
  memcpy(carry_ + c, info_.data, add);
  // The carry is taken over by this call: on success everything in it has been consumed, and on
  // the other returns parsing ends.
  ncarry_ = 0;
  ZVFormatImplInfo_t ci = info_;
  ci.data = carry_;
  ci.available = c + add;
  // The carried bytes directly precede the slice in the stream, so the joined buffer starts c
  // bytes earlier.
  ci.offset = info_.offset - c;
  uint32_t consumed = 0;
  while (consumed < c) {
    ci.used = 0;
    ci.wantedOffset = 0;
    brerror_t rc = impl_->parseSlice(&ci);
    // The implementation works on a copy of the record, so its seek wish has to be copied back for
    // seek and the pump to see it.
    info_.wantedOffset = ci.wantedOffset;
    // The buffer already holds as much as it can or the whole slice, and the implementation still
    // wants more; this is treated as a failure.
    if (rc == BRERR_TRYAGAIN) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "[BUF] Can't buffer enough!!");
      return BRERR_NOMEM;
    }
    if (rc == BRERR_RANGE) return BRERR_RANGE;
    if (rc < 0) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "[BUF] ERROR: %d (%s)", rc, brerror_tostring(rc));
      return rc;
    }
    uint32_t used = ci.used > ci.available ? ci.available : ci.used;
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG4, "[BUF] Used %u bytes", used);
    ci.data += used;
    ci.available -= used;
    ci.offset += used;
    consumed += used;
  }
  // Only what was used beyond the carry belongs to the slice. With 10 carried bytes and calls
  // using 6 and then 30, consumed is 36 and the slice advances by 26; the other topped-up bytes
  // are offered again from the slice.
  advance(consumed - c);
  return BRERR_NONE;
}

brerror_t ZVFmtParser::parseSlice(unsigned char* data, uint32_t n, int64_t off) {
  info_.data = data;
  info_.available = n;
  info_.offset = off;
  if (impl_ == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[FMT] Locating parser implementation");
    // The choice gets a single chance: when no factory matches the first slice, the parser goes to
    // FAILED.
    if (initFmtImpl(NULL) < 0) return BRERR_NOENT;
  }
  if (ncarry_ > 0) {
    brerror_t rc = parseCarry();
    if (rc == BRERR_RANGE) return BRERR_NONE;
    if (rc < 0) return rc;
  }
  while (info_.available > 0) {
    // Reset before each call, so the wish that survives the loop is the one from the last call.
    info_.used = 0;
    info_.wantedOffset = 0;
    brerror_t rc = impl_->parseSlice(&info_);
    // BRERR_RANGE is how an implementation says it needs no more data; it becomes the BRERR_NONE
    // that process turns into DONE.
    if (rc == BRERR_RANGE) return BRERR_NONE;
    if (rc == BRERR_TRYAGAIN) {
      // The tail must be strictly shorter than the carry buffer, so that parseCarry has room to
      // add at least one byte.
      if (info_.available >= ZVFMT_CARRYSIZE) {
        __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG4, "[FMT] Can't buffer enough!!");
        return BRERR_NOMEM;
      }
      memcpy(carry_, info_.data, info_.available);
      ncarry_ = info_.available;
      return BRERR_TRYAGAIN;
    }
    if (rc < 0) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "[FMT] ERROR: %d (%s)", rc, brerror_tostring(rc));
      return rc;
    }
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG4, "[FMT] Used %u bytes", info_.used);
    advance(info_.used);
  }
  return BRERR_TRYAGAIN;
}

// --- seeking, pumping, closing ------------------------------------------------------------------

broff_t ZVFmtParser::seek(broff_t offset, int whence) {
  if (source_ == NULL) return BRERR_BADSTATE;
  broff_t r = source_->seek(offset, whence);
  newState(ZVFP_STATE_SYNCING);
  // Must run before pos_ takes the new value. Without a wish, the target is where reading had got
  // to: after 8192 bytes, a caller that goes back to 0 has those 8192 skipped and parsing
  // continues behind them.
  syncTarget_ = info_.wantedOffset > 0 ? info_.wantedOffset : pos_;
  // The wish is served: the pump must not seek for it again.
  info_.wantedOffset = 0;
  // A refused seek leaves the source where it was, and so the position.
  if (r >= 0) pos_ = r;
  // Carried bytes would no longer adjoin the next slice.
  ncarry_ = 0;
  return r;
}

// Returns 0 when parsing ended or the source ran out, so the state tells the two apart; a negative
// result is a read error.
brerror_t ZVFmtParser::doFPFinishParse() {
  if (state_ == ZVFP_STATE_DONE || state_ == ZVFP_STATE_FAILED) return BRERR_NONE;
  unsigned char* buf = (unsigned char*)malloc(PUMPSIZE);
  if (buf == NULL) return BRERR_NOMEM;
  brssize_t rc = 0;
  for (;;) {
    if (info_.wantedOffset > 0) {
      __brlog("VFSBG", BRLOG_SEVERITY_DEBUG, "[FMT] Parser wants offset %lld", (long long)info_.wantedOffset);
      // The result is not needed: if the source refuses, pos_ stays and process skips forward
      // through the reads until the wanted offset arrives.
      seek(info_.wantedOffset, ZVSTREAM_SEEK_SET);
    }
    rc = read(buf, PUMPSIZE);
    if (rc <= 0) break;
    if (state_ == ZVFP_STATE_DONE || state_ == ZVFP_STATE_FAILED) {
      // rc still holds the byte count of the last read, which must not be returned as a result.
      rc = 0;
      break;
    }
  }
  free(buf);
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "[FMT] Done pumping, fpstate=%d, tnr=%lld", state_,
          (long long)totalRead_);
  return rc;
}

// A read-only source's close has nothing to lose: its failure is only logged.
void ZVFmtParser::closeSource() {
  const brerror_t rc = source_->close();
  if (rc < 0)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "[FMT] Closing the source failed: %d (%s)", rc, brerror_tostring(rc));
}

// Can be called repeatedly: the flag guards the source and dropParse guards itself.
brerror_t ZVFmtParser::close() {
  if (source_ != NULL && !closed_) closeSource();
  closed_ = true;
  dropParse();
  return BRERR_NONE;
}

// --- items ------------------------------------------------------------------------------------

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strings lose spaces and tabs at both ends, and one that is NULL or blank is not stored at all: "
// Foo " is kept as "Foo", three characters from offset 2. Other types go to the map as they are.
brerror_t ZVFmtParser::notifyItemFound(const char* key, zvtype_t type, void* value) {
  if (map_ == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "notifyItemFound: CLOSED");
    return BRERR_NONE;
  }
  if (type != ZVTYPE_STRING) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "notifyItemFound: '%s':%p (hbt:0x%08x)", key, value, type);
    logStore(key, map_->setAtKey(key, type, value, 0));
    return BRERR_NONE;
  }
  const char* text = value != NULL ? (const char*)value : "";
  const char* start = text;
  while (isBlank(*start)) start++;
  size_t len = strlen(start);
  while (len > 0 && isBlank(start[len - 1])) len--;
  if (start == text && start[len] == 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "notifyItemFound: '%s':'%s'", key, text);
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "notifyItemFound: '%s':'%s'-->'%.*s'%s", key, text, (int)len, start,
            len == 0 ? " (EMPTY)" : "");
  }
  // The length is passed along because the trimmed text is not terminated at its new end.
  if (len > 0) logStore(key, map_->setStringAtKey(key, start, (unsigned)len, 0));
  return BRERR_NONE;
}

// The sink's contract is to accept every item, so a map that cannot store
// one (out of memory) is told in the log rather than to the format reader.
void ZVFmtParser::logStore(const char* key, brerror_t rc) {
  if (rc < 0)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_WARNING, "notifyItemFound: '%s' not stored: %d (%s)", key, rc,
            brerror_tostring(rc));
}

// --- factories --------------------------------------------------------------------------------

brerror_t ZVFmtParser__new(IZVStream* source, const char* mime, IZVFormatParser** out) {
  // A NULL type skips the check.
  if (mime != NULL) {
    bool known = false;
    for (const char* m : kMimeTypes) known = known || strcmp(m, mime) == 0;
    if (!known) return BRERR_UNSUPPORTED;
  }
  *out = new ZVFmtParser(source);
  return BRERR_NONE;
}

// Binds the parser to one factory, or to the list when fact is NULL, and decides at once whether
// the data matches. Any failure after the buffer is allocated also closes the source, through the
// parser's close.
brerror_t ZVFmtParser__newWithFmtImplFact(IZVStream* source, IZVFormatImplFact* fact,
                                          IZVFormatParser** out) {
  broff_t start = source->seek(0, ZVSTREAM_SEEK_CUR);
  if (start < 0) start = 0;
  unsigned char* buf = (unsigned char*)malloc(PUMPSIZE);
  if (buf == NULL) return BRERR_NOMEM;
  ZVFmtParser* p = new ZVFmtParser(source);
  // Read from the source directly, since going through the parser would feed these bytes to
  // process before an implementation is bound.
  brssize_t n = source->read(buf, PUMPSIZE);
  brerror_t rc = n > 0 ? p->bindTo(fact, buf, (uint32_t)n, start) : BRERR_NOENT;
  // The implementation reads the same bytes again from start: a source
  // that cannot go back cannot be parsed this way.
  if (source->seek(start, ZVSTREAM_SEEK_SET) != start && rc == BRERR_NONE) rc = BRERR_NOENT;
  free(buf);
  if (rc < 0) {
    brerror__discard(p->close());  // always 0; the source's failure is logged
    p->dnref();
    return BRERR_NOENT;
  }
  *out = p;
  return BRERR_NONE;
}

// --- the picture stream --------------------------------------------------------------------------

namespace {

// Forwards every stream call to the inner stream and adds a MIME type. It holds its own reference
// to the stream and owns mime, which must come from malloc or strdup because it is released with
// free.
class ZVStreamWithMimeType : public ZVObjBase<IZVStream, IZVObjWithMimeType> {
 public:
  ZVStreamWithMimeType(IZVStream* inner, char* mime) : inner_(inner), mime_(mime) {
    inner_->upref();
  }
  ~ZVStreamWithMimeType() override {
    if (inner_ != NULL) inner_->dnref();
    free(mime_);
  }
  brssize_t read(void* buf, brsize_t len) override {
    return inner_ ? inner_->read(buf, len) : BRERR_BADSTATE;
  }
  brssize_t write(const void* data, brsize_t len) override {
    return inner_ ? inner_->write(data, len) : BRERR_BADSTATE;
  }
  broff_t seek(broff_t offset, int whence) override {
    return inner_ ? inner_->seek(offset, whence) : (broff_t)BRERR_BADSTATE;
  }
  BR_MUST_CHECK brerror_t sync() override { return inner_ ? inner_->sync() : BRERR_BADSTATE; }
  // Drops the inner stream even when closing it fails, so a second close and later calls return
  // BRERR_BADSTATE. The MIME type stays readable until the object goes.
  BR_MUST_CHECK brerror_t close() override {
    if (inner_ == NULL) return BRERR_BADSTATE;
    const brerror_t rc = inner_->close();
    inner_->dnref();
    inner_ = NULL;
    return rc < 0 ? rc : BRERR_HANDLED;
  }
  int64_t sendTo(IZVStream* dst, broff_t len) override {
    return inner_ ? inner_->sendTo(dst, len) : (int64_t)BRERR_BADSTATE;
  }
  const char* getObjMimeType() override { return mime_; }

 private:
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVSTREAM) return static_cast<IZVStream*>(this);
    if (iid == ZVTYPE_IID_IZVOBJWITHMIMETYPE) return static_cast<IZVObjWithMimeType*>(this);
    return NULL;
  }

  IZVStream* inner_;
  char* mime_;
};

}  // namespace

// A NULL type is stored as an empty string, so getObjMimeType does not return NULL.
brerror_t ZVStreamWithMimeType__new(IZVStream* stream, const char* mime, IZVStream** out) {
  char* copy = strdup(mime != NULL ? mime : "");
  if (copy == NULL) return BRERR_NOMEM;
  *out = new ZVStreamWithMimeType(stream, copy);
  return BRERR_NONE;
}

// Appends n bytes, creating the stream on the first call. A picture of 10000 bytes arriving as
// 4096, 4096 and 1808 returns 1, 0 and 0, the 1 marking the call that made the stream. A short
// write counts as failure: the partial picture is dropped and *pic is NULL again.
brerror_t ZVFmt__collectPicture(IZVMemStream** pic, const void* data, unsigned n, unsigned total) {
  brerror_t made = 0;
  if (*pic == NULL) {
    if (ZVMemStream__new(pic, NULL, total, ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_OWNED |
                                               ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE) < 0)
      return BRERR_NOMEM;
    made = 1;
  }
  if ((*pic)->write(data, n) != (brssize_t)n) {
    (*pic)->dnref();
    *pic = NULL;
    return BRERR_NOMEM;
  }
  return made;
}

brerror_t ZVFmt__reportPicture(IZVFormatImplSink* sink, IZVStream* pic, const char* mime) {
  IZVStream* wrapped = NULL;
  brerror_t rc = ZVStreamWithMimeType__new(pic, mime, &wrapped);
  if (rc < 0) return rc;
  // Collecting leaves the stream positioned behind the last byte written, so it is rewound for
  // whoever reads the item.
  wrapped->seek(0, ZVSTREAM_SEEK_SET);
  brerror__discard(sink->notifyItemFound(ZVFMT_KEY_TN, ZVTYPE_IID_IZVSTREAM, wrapped));  // 0 always
  // Only the local reference to the wrapper is dropped; the caller's reference to pic is
  // untouched.
  wrapped->dnref();
  return BRERR_NONE;
}

// A caller that passes hash must provide ZVDHT_HASH_SIZE bytes and gets the generated text there
// as well; with NULL a local buffer serves. When hashing fails, nothing is reported.
void ZVFmt__reportAlbumId(IZVFormatImplSink* sink, const void* data, unsigned len, char* hash) {
  char local[ZVDHT_HASH_SIZE];
  if (hash == NULL) hash = local;
  hash[0] = 0;
  if (ZVDHT__generateHash((const unsigned char*)data, (int)len, hash, ZVDHT_HASH_SIZE, 0) < 0)
    return;
  brerror__discard(sink->notifyItemFound(ZVFMT_KEY_ALBUMID, ZVTYPE_STRING, hash));  // 0 always
}
