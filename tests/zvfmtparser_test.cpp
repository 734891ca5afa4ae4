/*
 * Checks a stream filter that hands its source's bytes on unchanged while a format implementation
 * parses them on the side. A factory is offered the first bytes and supplies the implementation,
 * which then gets one slice record per call and steers the filter through that record's fields and
 * its return code. Parsing advances either as a side effect of reading the filter or through
 * doFPFinishParse, which needs no reads from the caller. A parse that fails changes the state and
 * the log, but never the bytes the reader receives.
 */
#include "zvfmtparser.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "logcapture.h"
#include "streamfakes.h"
#include "zvmemstream.h"

namespace {

// Bytes whose value tells their offset, so a slice shows where it came from.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 251 term shifts the sequence so that it does not simply repeat every 256 bytes: offset
  // 0 holds 0, while offset 256 holds 1792 + 1 = 1793, which is 1 after masking.
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 7 + i / 251) & 0xff);
  return s;
}

// A scripted implementation: each call goes to the test's function, which
// sees the record and answers as a real reader would.
class FakeImpl : public ZVObjBase<IZVFormatImpl> {
 public:
  explicit FakeImpl(std::function<brerror_t(ZVFormatImplInfo_t*)> fn) : fn_(fn) {}
  brerror_t parseSlice(ZVFormatImplInfo_t* info) override {
    calls++;
    return fn_(info);
  }
  int calls = 0;

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  std::function<brerror_t(ZVFormatImplInfo_t*)> fn_;
};

class FakeFact : public IZVFormatImplFact {
 public:
  const char* getDesc() override { return "FAKE"; }
  brerror_t matchFormat(ZVFormatImplInfo_t* info, IZVFormatImpl** out) override {
    // Copied before the decision, so a refusing factory also leaves a record of what it was shown.
    offered.push_back(std::string((char*)info->data, info->available));
    if (!match) return BRERR_INVAL;
    // Tells the filter how many leading bytes the match has consumed; the first parseSlice call is
    // then expected at this offset.
    info->used = start;
    impl = new FakeImpl(fn);
    // The caller takes one reference through out. This second one keeps impl readable, for
    // instance its call count, after the filter has let go, and the destructor drops it.
    impl->upref();
    *out = impl;
    return BRERR_NONE;
  }
  bool match = true;
  uint32_t start = 0;
  std::function<brerror_t(ZVFormatImplInfo_t*)> fn;
  FakeImpl* impl = NULL;  // the test's own reference
  std::vector<std::string> offered;
  ~FakeFact() {
    if (impl) impl->dnref();
  }
};

// A read-only memory stream over text that counts reads and can seek.
class CountingSource : public ZVMemStream {
 public:
  explicit CountingSource(const std::string& text, size_t step = 0)
      : ZVMemStream(ZVSTREAM_READ, (void*)text.data(), (int)text.size(), NULL), step_(step) {}
  brssize_t read(void* buf, brsize_t len) override {
    reads++;
    // A nonzero step forces short reads, so the test decides where slices end: with 1000, a
    // request for 4096 bytes yields at most 1000. Zero leaves requests as they are.
    if (step_ > 0 && len > step_) len = (brsize_t)step_;
    return ZVMemStream::read(buf, len);
  }
  int reads = 0;

 private:
  size_t step_;
};

// An error ends the loop just as the end of data does, so callers compare the whole text to notice
// a read that stopped early.
std::string readAll(IZVStream* s, brsize_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  brssize_t n;
  while ((n = s->read(buf.data(), chunk)) > 0) out.append(buf.data(), n);
  return out;
}

}  // namespace

TEST(ZVFmtParser, PlainTextPassesThroughAndFails) {
  std::string text = "Dear diary,\n" + std::string(10000, 'x');
  TextSource src(text, 700);
  IZVFormatParser* p = NULL;
  ASSERT_EQ(ZVFmtParser__new(&src, NULL, &p), BRERR_NONE);
  // Creation alone settles nothing here; the state turns to FAILED only once data has flowed and
  // no format was found.
  EXPECT_EQ(p->getFPState(), ZVFP_STATE_PARSING);
  EXPECT_EQ(readAll(p, 4096), text);
  EXPECT_EQ(p->getFPState(), ZVFP_STATE_FAILED);
  IZVMap* map = NULL;
  ASSERT_EQ(p->getFPResultMap(&map), BRERR_NONE);
  IZVIter* keys = NULL;
  ASSERT_EQ(map->iterateKeys(&keys), BRERR_NONE);
  zvtype_t t = ZVTYPE_STRING;
  void* v;
  // A failed parse still hands out a map, but an empty one: the very first getNext reports the
  // end.
  EXPECT_EQ(keys->getNext(&t, &v), BRERR_RANGE);
  keys->dnref();
  map->dnref();
  EXPECT_EQ(p->doFPFinishParse(), BRERR_NONE);
  EXPECT_EQ(p->close(), BRERR_NONE);
  EXPECT_EQ(src.closes, 1);
  p->dnref();
  // The remaining reference is the test's own, so the filter has returned the one it took.
  EXPECT_EQ(src.refs, 1u);
}

TEST(ZVFmtParser, MimeTypeOnlyGatesCreation) {
  TextSource src("");
  struct Case {
    const char* mime;
    brerror_t want;
  } cases[] = {{NULL, BRERR_NONE},         {"video/quicktime", BRERR_NONE}, {"image/jpg", BRERR_NONE},
               {"audio/flac", BRERR_UNSUPPORTED}, {"image/png", BRERR_UNSUPPORTED}};
  for (const Case& c : cases) {
    IZVFormatParser* p = NULL;
    EXPECT_EQ(ZVFmtParser__new(&src, c.mime, &p), c.want) << (c.mime ? c.mime : "null");
    // A refused type leaves p null, so only filters that were really created are closed and
    // released.
    if (p) {
      EXPECT_EQ(p->close(), BRERR_NONE);
      p->dnref();
    }
  }
  EXPECT_EQ(src.refs, 1u);
}

// Records of a fixed size read back to back: each must arrive whole, at its
// own offset, with its own bytes, whether it came in one slice or carried.
TEST(ZVFmtParser, CarryJoinsRecordsAcrossReads) {
  // With reads of 1000 bytes, the first slice holds six records of 150 and leaves 100 bytes, three
  // of 300 and leaves 100, or two of 350 and leaves 300. Those leftovers must be joined with the
  // next read.
  const std::string data = pattern(20000);
  struct Case {
    uint32_t record;
    int state;
    const char* line;
  } cases[] = {
      {150, ZVFP_STATE_DONE, NULL},                               // 100 carried, 150 needed
      {300, ZVFP_STATE_FAILED, "[BUF] Can't buffer enough!!"},    // 100 carried, 300 needed
      {350, ZVFP_STATE_FAILED, "[FMT] Can't buffer enough!!"},    // -2 with 300 available
  };
  for (const Case& c : cases) {
    FakeFact fact;
    int64_t next = 0;
    int records = 0, wrong = 0;
    // Stops two records short so that the implementation ends the parse before the data runs out:
    // for 150 that is 133 - 2 = 131 records, or 19650 of 20000 bytes.
    const int wanted = 20000 / c.record - 2;
    fact.fn = [&](ZVFormatImplInfo_t* info) -> brerror_t {
      // Leaves used and next alone, so the same record has to be offered again with more bytes
      // behind it.
      if (info->available < c.record) return BRERR_TRYAGAIN;
      if (info->offset != next || memcmp(info->data, data.data() + next, c.record) != 0) wrong++;
      next += c.record;
      info->used = c.record;
      // BRERR_RANGE is the implementation's normal way to say it has finished, and leads to the
      // DONE state rather than FAILED.
      return ++records == wanted ? BRERR_RANGE : BRERR_NONE;
    };
    IZVFormatParser* p = NULL;
    CountingSource mem(data, 1000);
    LogCapture log;
    brlog_setverbosity(20);
    ASSERT_EQ(ZVFmtParser__newWithFmtImplFact(&mem, &fact, &p), BRERR_NONE);
    std::string got = readAll(p, 4096);
    brlog_setverbosity(8);
    // Holds for the failing record sizes too: the reader gets all 20000 bytes whatever became of
    // the parse.
    EXPECT_EQ(got, data) << c.record;
    EXPECT_EQ(p->getFPState(), c.state) << c.record;
    EXPECT_EQ(wrong, 0) << c.record;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.record;
    } else {
      EXPECT_EQ(records, wanted);
    }
    EXPECT_EQ(p->close(), BRERR_NONE);
    p->dnref();
  }
}

TEST(ZVFmtParser, ItemsAreTrimmedAndTheLastWins) {
  TextSource src("");
  IZVFormatParser* p = NULL;
  ASSERT_EQ(ZVFmtParser__new(&src, NULL, &p), BRERR_NONE);
  IZVFormatImplSink* sink = NULL;
  // The sink is the filter's second face; reach it as an implementation does.
  sink = dynamic_cast<IZVFormatImplSink*>(p);
  ASSERT_NE(sink, nullptr);
  LogCapture log;
  brlog_setverbosity(16);
  struct Item {
    const char* key;
    const char* value;
  } items[] = {
      {"EXIF-Make", "  Canon\t"}, {"EXIF-Model", " \t "}, {"title", "first"},
      {"title", "second"},        {"artist", "plain"},    {"album", ""},
  };
  // Each call returns 0, even for values that are blank after trimming and therefore never reach
  // the map.
  for (const Item& i : items) EXPECT_EQ(sink->notifyItemFound(i.key, ZVTYPE_STRING, (void*)i.value), 0);
  IZVMemStream* mem = NULL;
  ASSERT_EQ(ZVMemStream__new(&mem, NULL, 16, 0x70003), BRERR_NONE);
  ASSERT_EQ(mem->write("\xff\xd8", 2), 2);
  IZVStream* pic = NULL;
  ASSERT_EQ(ZVStreamWithMimeType__new(mem, "image/jpeg", &pic), BRERR_NONE);
  // The wrapper holds its own reference to the memory stream, which is read through it further
  // down.
  mem->dnref();
  EXPECT_EQ(sink->notifyItemFound(ZVFMT_KEY_TN, ZVTYPE_IID_IZVSTREAM, pic), 0);
  brlog_setverbosity(8);
  // A value that trimming changes is logged with both forms, and one that ends up blank is marked
  // EMPTY as well.
  EXPECT_TRUE(log.contains("notifyItemFound: 'EXIF-Make':'  Canon\t'-->'Canon'"));
  EXPECT_TRUE(log.contains("notifyItemFound: 'EXIF-Model':' \t '-->'' (EMPTY)"));
  EXPECT_TRUE(log.contains("notifyItemFound: 'artist':'plain'"));

  IZVMap* map = NULL;
  ASSERT_EQ(p->getifc(ZVTYPE_IID_IZVMAP, (void**)&map), BRERR_NONE);
  EXPECT_STREQ(map->getStringAtKey("EXIF-Make"), "Canon");
  EXPECT_EQ(map->getStringAtKey("EXIF-Model"), nullptr);
  EXPECT_EQ(map->getStringAtKey("album"), nullptr);
  EXPECT_STREQ(map->getStringAtKey("title"), "second");
  // Starts as ZVTYPE_OWN and comes back as the type the item was stored with. The stream returned
  // in v carries a reference that the test must drop.
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  ASSERT_EQ(map->getAtKey(ZVFMT_KEY_TN, &t, &v), BRERR_NONE);
  EXPECT_EQ(t, ZVTYPE_IID_IZVSTREAM);
  IZVObjWithMimeType* mt = NULL;
  ASSERT_EQ(((IZVStream*)v)->getifc(ZVTYPE_IID_IZVOBJWITHMIMETYPE, (void**)&mt), BRERR_NONE);
  EXPECT_STREQ(mt->getObjMimeType(), "image/jpeg");
  char two[4];
  EXPECT_EQ(((IZVStream*)v)->read(two, 4), 2);
  mt->dnref();
  ((IZVStream*)v)->dnref();
  map->dnref();

  EXPECT_EQ(p->close(), BRERR_NONE);
  log.clear();
  // After close a late item is not an error for the implementation: the call still returns 0 and
  // only the log tells that it was dropped.
  EXPECT_EQ(sink->notifyItemFound("title", ZVTYPE_STRING, (void*)"late"), 0);
  EXPECT_TRUE(log.contains("notifyItemFound: CLOSED"));
  EXPECT_EQ(p->getFPResultMap(&map), BRERR_BADSTATE);
  // Closing the filter did not close the picture, so this first close succeeds, and only then do
  // reads fail.
  EXPECT_EQ(pic->close(), BRERR_HANDLED);
  EXPECT_EQ(pic->read(two, 1), BRERR_BADSTATE);
  pic->dnref();
  p->dnref();
}

// The picture wrapper's close says BRERR_HANDLED when the inner stream
// closed, and passes on the inner stream's own failure.
TEST(ZVFmtParser, PictureWrapperCloseReportsTheInnerFailure) {
  for (brerror_t inner : {BRERR_NONE, BRERR_IO}) {
    FakeSource src("jpeg bytes");
    src.close_result = inner;
    IZVStream* pic = NULL;
    ASSERT_EQ(ZVStreamWithMimeType__new(&src, "image/jpeg", &pic), BRERR_NONE);
    EXPECT_EQ(pic->close(), inner == BRERR_NONE ? BRERR_HANDLED : inner);
    EXPECT_EQ(src.closes, 1);
    // The wrapper counts as closed after the first attempt, even when the inner close failed with
    // BRERR_IO.
    EXPECT_EQ(pic->close(), BRERR_BADSTATE);
    pic->dnref();
  }
}

// An implementation that reads a header, asks to skip far ahead, and ends on
// the record it finds there: the pump must seek instead of reading through.
TEST(ZVFmtParser, PumpSeeksWhereTheImplementationAsks) {
  const size_t size = 4 << 20;
  const int64_t target = 3 << 20;
  std::string data = pattern(size);
  for (int start : {0, 10}) {
    FakeFact fact;
    fact.start = (uint32_t)start;
    int phase = 0;
    int64_t seenAt = -1;
    std::string seen;
    fact.fn = [&](ZVFormatImplInfo_t* info) -> brerror_t {
      if (phase == 0) {
        // With start at 10, the bytes consumed by the match must not be delivered again.
        if (info->offset != start) return BRERR_INVAL;
        phase = 1;
        // The target is an absolute offset in the source. Marking everything as used leaves no
        // carried bytes between here and there.
        info->wantedOffset = target;
        info->used = info->available;
        return BRERR_NONE;
      }
      if (info->available < 16) return BRERR_TRYAGAIN;
      seenAt = info->offset;
      seen.assign((char*)info->data, 16);
      return BRERR_RANGE;
    };
    CountingSource src(data);
    IZVFormatParser* p = NULL;
    ASSERT_EQ(ZVFmtParser__newWithFmtImplFact(&src, &fact, &p), BRERR_NONE);
    // Matching had to read the source, so the filter must have moved it back to where it began.
    EXPECT_EQ(src.seek(0, ZVSTREAM_SEEK_CUR), 0);
    // A nonzero start leaves bytes to skip before the first slice, and until then the state is
    // SYNCING.
    EXPECT_EQ(p->getFPState(), start ? ZVFP_STATE_SYNCING : ZVFP_STATE_PARSING);
    // Leaves the reads made for matching out of the count checked below.
    src.reads = 0;
    EXPECT_EQ(p->doFPFinishParse(), BRERR_NONE);
    EXPECT_EQ(p->getFPState(), ZVFP_STATE_DONE);
    EXPECT_EQ(seenAt, target);
    EXPECT_TRUE(seen == data.substr(target, 16));
    EXPECT_LE(src.reads, 3);
    EXPECT_EQ(p->releaseStream(), BRERR_NONE);
    EXPECT_EQ(p->close(), BRERR_NONE);
    p->dnref();
  }
}

TEST(ZVFmtParser, BoundFilterNeedsAMatchAndASeekableSource) {
  std::string data = pattern(5000);
  FakeFact refusing;
  refusing.match = false;
  CountingSource src(data);
  src.seek(100, ZVSTREAM_SEEK_SET);
  // A marker value that is never dereferenced; it shows that a failed creation does not write to
  // the output pointer.
  IZVFormatParser* p = (IZVFormatParser*)0x1;
  EXPECT_EQ(ZVFmtParser__newWithFmtImplFact(&src, &refusing, &p), BRERR_NOENT);
  EXPECT_EQ(p, (IZVFormatParser*)0x1);
  EXPECT_EQ(src.seek(0, ZVSTREAM_SEEK_CUR), 100);
  ASSERT_EQ(refusing.offered.size(), 1u);
  // The sample begins at the source's current position, not at its start, and is limited to 4096
  // of the 4900 bytes left.
  EXPECT_TRUE(refusing.offered[0] == data.substr(100, 4096));

  // Bytes that cannot be read again cannot be parsed from their start.
  FakeFact fact;
  // This factory does match, so the refusal below can only come from the source being unable to
  // seek.
  fact.fn = [](ZVFormatImplInfo_t*) { return BRERR_RANGE; };
  TextSource pipe(data);
  EXPECT_EQ(ZVFmtParser__newWithFmtImplFact(&pipe, &fact, &p), BRERR_NOENT);
  EXPECT_EQ(pipe.refs, 1u);
}

TEST(ZVFmtParser, ImplementationErrorsFailTheParseButNotTheReads) {
  std::string data = pattern(9000);
  FakeFact fact;
  fact.fn = [](ZVFormatImplInfo_t* info) -> brerror_t {
    if (info->offset >= 5000) return BRERR_INVAL;
    info->used = info->available;
    return BRERR_NONE;
  };
  CountingSource src(data, 1000);
  IZVFormatParser* p = NULL;
  ASSERT_EQ(ZVFmtParser__newWithFmtImplFact(&src, &fact, &p), BRERR_NONE);
  LogCapture log;
  EXPECT_EQ(readAll(p, 4096), data);
  EXPECT_EQ(p->getFPState(), ZVFP_STATE_FAILED);
  EXPECT_TRUE(log.contains("[FMT] ERROR: -6"));
  // Slices of 1000 bytes at offsets 0 to 4000 are accepted and the one at 5000 fails, which makes
  // six calls. The remaining bytes up to 9000 pass through without calling the implementation
  // again.
  EXPECT_EQ(fact.impl->calls, 6);
  EXPECT_EQ(p->close(), BRERR_NONE);
  p->dnref();
}
