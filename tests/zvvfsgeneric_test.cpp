/*
 * Checks the push, pull, lookup and delete code that ZVVFSGeneric supplies, by way of a subclass
 * that implements just the store operations it needs. In a push, bytes go from a FakeSource
 * through pushStream into the stream that the record opens; in a pull, they go from the stream
 * TestVFS::openStream hands out into a sink. The fakes note modes, options, seeks, closes and
 * references, and the tests compare these notes after the call. Failures are set on the fakes
 * beforehand. One test pushes to an emulated HTTP service instead, through a real ranged stream.
 */
#include "zvvfsgeneric.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devservice.h"
#include "logcapture.h"
#include "zvhttpstream.h"
#include "streamfakes.h"
#include "zvvfsmetadata.h"

namespace {

// The content stream a record opens: records the open and the seeks, and
// can be made to take nothing.
class ContentSink : public FakeSink {
 public:
  // The call is noted even when it is set to fail. On success the answer is the offset itself,
  // whatever whence says.
  broff_t seek(broff_t offset, int whence) override {
    seeks.push_back({offset, whence});
    return seek_result < 0 ? seek_result : offset;
  }
  brssize_t write(const void* p, brsize_t len) override {
    if (takes_nothing) {
      // Counted so that a test can tell a bounded number of retries from an endless loop.
      zero_writes++;
      return 0;
    }
    return FakeSink::write(p, len);
  }
  std::vector<std::pair<broff_t, int>> seeks;
  broff_t seek_result = 0;
  bool takes_nothing = false;
  int zero_writes = 0;
};

class Record : public ZVVFSMetadata {
 public:
  // Keeps a plain pointer to the content stream, which must outlive the record; references are
  // taken only by opens.
  Record(const char* id, IZVStream* content) : ZVVFSMetadata(nullptr, id), content_(content) {}
  brerror_t openMetadataFileStream(ZVMetadataFileStreamType_e type, unsigned mode, IZVStream** out,
                                   const char* mime, const char* options, IZVMetadataFileStreamInfo**) override {
    opens++;
    // The arguments are noted before open_result is looked at, so a refused open leaves its traces
    // too.
    last_type = type;
    last_mode = mode;
    last_options = options ? options : "(none)";
    last_mime = mime ? mime : "(none)";
    if (open_result != 0) return open_result;
    // One reference per open, for the caller to release. The push test checks that the sink is
    // back at one.
    content_->upref();
    *out = content_;
    return BRERR_NONE;
  }
  brerror_t deleteMetadata(unsigned flags) override {
    deleted_flags = flags;
    // A distinctive failure, by which the delete test knows that the answer came from the record.
    return BRERR_NOTAUTH;
  }
  int opens = 0;
  int last_type = -2;
  unsigned last_mode = 0;
  std::string last_options, last_mime;
  brerror_t open_result = 0;
  unsigned deleted_flags = 0;

 private:
  IZVStream* content_;
};

class TestVFS : public ZVVFSGeneric {
 public:
  const char* getVFSID() override { return "test"; }
  // Hands out whatever records are set, each with a reference, even if lookup_result is a failure.
  // That lets a test check that the caller releases them in that case as well.
  brerror_t lookupPath(ZVVFSContext* ctx, unsigned, char*, unsigned) override {
    seen_context = ctx->context ? ctx->context : "";
    seen_name = ctx->name ? ctx->name : "";
    if (set_parent) {
      set_parent->upref();
      ctx->parent = set_parent;
    }
    if (set_file) {
      set_file->upref();
      ctx->file = set_file;
    }
    return lookup_result;
  }
  using ZVVFSGeneric::lookupPath;
  brerror_t getFileByID(const char*, const char*, unsigned, IZVMetadataFile**) override { return BRERR_NOENT; }
  brerror_t createObject(const char*, IZVMetadataFile*, const char*, int, unsigned, IZVMap*,
                         IZVMetadataFile**) override {
    return BRERR_UNSUPPORTED;
  }
  brerror_t copyObject(const char*, IZVMetadataFile*, IZVMetadataFile*, const char*, unsigned, IZVVFSProgressTracker*,
                       IZVMetadataFile**) override {
    return BRERR_UNSUPPORTED;
  }
  brerror_t moveObject(const char*, IZVMetadataFile*, IZVMetadataFile*, const char*, unsigned, IZVVFSProgressTracker*,
                       IZVMetadataFile**) override {
    return BRERR_UNSUPPORTED;
  }
  brerror_t openStream(IZVMetadataFile*, unsigned mode, IZVStream** out) override {
    open_mode = mode;
    // Without a readable stream the open fails, which the pull test uses as its first failure.
    if (readable == nullptr) return BRERR_NOENT;
    readable->upref();
    *out = readable;
    return BRERR_NONE;
  }
  brerror_t statFS(ZVVFSStatFS*) override { return BRERR_UNSUPPORTED; }

  IZVMetadataFile* set_parent = nullptr;
  IZVMetadataFile* set_file = nullptr;
  brerror_t lookup_result = 0;
  std::string seen_context, seen_name;
  IZVStream* readable = nullptr;
  unsigned open_mode = 0;
};

// Records every report; after cancel_after reports its cancel flag is up.
class Tracker : public ZVObjBase<IZVVFSProgressTracker, IZVVFSOpCanceller> {
 public:
  brerror_t recordProgressEvent(const char* fileId, int64_t done, int64_t total) override {
    events.push_back({fileId ? fileId : "", done, total});
    // The flag goes up during the report itself: with cancel_after 1, the first report raises it.
    // 0 leaves it to setCancelling.
    if (cancel_after > 0 && (int)events.size() >= cancel_after) cancelling = 1;
    return 0;
  }
  brerror_t getProgressStatus(const char*, int64_t*, int64_t*) override { return 0; }
  int isCancelling() override { return cancelling; }
  brerror_t setCancelling(int c) override {
    cancelling = c;
    return 0;
  }
  struct Event {
    std::string id;
    int64_t done, total;
  };
  std::vector<Event> events;
  int cancel_after = 0;
  int cancelling = 0;

 protected:
  // pushStream is given only the progress interface; the cancel flag is reached by asking for the
  // other one here. Each cast is needed because the two bases lie at different addresses in the
  // object.
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVVFSPROGRESSTRACKER) return static_cast<IZVVFSProgressTracker*>(this);
    if (iid == ZVTYPE_IID_IZVVFSOPCANCELLER) return static_cast<IZVVFSOpCanceller*>(this);
    return nullptr;
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Only the low 8 bits are kept, so the bytes begin 0, 131, 6 (262 - 256). The product alone
  // repeats every 256 bytes; the shift adds 1 every 512, so s[512] is 1 where s[0] is 0, and
  // neighbouring blocks differ.
  for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 131 + (i >> 9));
  return s;
}

struct Fixture {
  Fixture() : record(new Record("F1", &sink)), vfs(new TestVFS()), tracker(new Tracker()) {}
  // Runs before the members are destroyed, so the sink still exists while the record that points
  // to it is released.
  ~Fixture() {
    record->dnref();
    vfs->dnref();
    tracker->dnref();
  }
  ContentSink sink;
  Record* record;
  TestVFS* vfs;
  Tracker* tracker;
};

TEST(ZVVFSGenericPush, ChunksOfTheCopyBufferWithProgressAfterEachWrite) {
  Fixture f;
  FakeSource src(pattern(300000));
  EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, 300000, 0, f.tracker), BRERR_NONE);
  // 300000 is 131072 + 131072 + 37856. The last request is cut to what is left, and no further
  // read looks for the end of the source.
  EXPECT_EQ(src.asked, (std::vector<brsize_t>{131072, 131072, 37856}));
  ASSERT_EQ(f.tracker->events.size(), 3u);
  const int64_t want[] = {131072, 262144, 300000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.tracker->events[i].id, "F1");
    EXPECT_EQ(f.tracker->events[i].done, want[i]);
    // The total is expected as -1 even though the push was given a size.
    EXPECT_EQ(f.tracker->events[i].total, -1);
  }
  EXPECT_EQ(f.sink.data, src.data);
  EXPECT_EQ(f.record->last_mode, 0x3002u);
  // The option carries the size passed to the push; with size -1, as in the next test, no options
  // are passed.
  EXPECT_EQ(f.record->last_options, "fsize=300000");
  EXPECT_EQ(f.record->last_type, 0);
  EXPECT_TRUE(f.sink.seeks.empty());
  EXPECT_EQ(f.sink.closes, 1);
  EXPECT_EQ(f.sink.refs, 1u) << "the content stream is released";
}

// An offset of -1 gives a mode with the bit 0x2000, which the other offsets lack. Only an offset
// above 0 leads to a seek, since a stream just opened stands at 0 already.
TEST(ZVVFSGenericPush, OffsetChoosesModeAndSeek) {
  struct {
    int64_t offset;
    unsigned mode;
    std::vector<std::pair<broff_t, int>> seeks;
  } cases[] = {
      {-1, 0x3002, {}},
      {0, 0x1002, {}},
      {4096, 0x1002, {{4096, ZVSTREAM_SEEK_SET}}},
  };
  for (auto& c : cases) {
    // The sink adds up data and seeks, so each case needs a fresh fixture.
    Fixture f;
    FakeSource src("hello");
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, c.offset, -1, 0, nullptr), BRERR_NONE) << c.offset;
    EXPECT_EQ(f.record->last_mode, c.mode) << c.offset;
    EXPECT_EQ(f.record->last_options, "(none)");
    EXPECT_EQ(f.sink.seeks, c.seeks) << c.offset;
    EXPECT_EQ(f.sink.data, "hello");
  }
  Fixture f;
  // If the seek fails, nothing may be written, as it would land at the wrong place, but the opened
  // stream must still be closed.
  f.sink.seek_result = BRERR_IO;
  FakeSource src("hello");
  EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, 10, -1, 0, nullptr), BRERR_IO);
  EXPECT_EQ(f.sink.data, "");
  EXPECT_EQ(f.sink.closes, 1);
}

TEST(ZVVFSGenericPush, CancelStopsAfterTheChunkBeingWritten) {
  Fixture f;
  // The flag rises with the report on the first chunk. That chunk of 131072 bytes stays written,
  // the source is not asked again, and the stream is closed as usual.
  f.tracker->cancel_after = 1;
  FakeSource src(pattern(300000));
  EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, 300000, 0, f.tracker), BRERR_CANCELED);
  EXPECT_EQ(f.sink.data.size(), 131072u);
  EXPECT_EQ(src.asked.size(), 1u);
  EXPECT_EQ(f.sink.closes, 1);
}

// The source ends at 200000 of the 300000 bytes announced. The push must not pass that off as
// success, though the bytes that came have been written. Both runs matter because the tracker is
// optional.
TEST(ZVVFSGenericPush, ShortSourceFailsWithOrWithoutTracker) {
  for (bool withTracker : {false, true}) {
    Fixture f;
    FakeSource src(pattern(200000));
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, 300000, 0, withTracker ? f.tracker : nullptr), BRERR_EOF)
        << withTracker;
    EXPECT_EQ(f.sink.data.size(), 200000u);
  }
}

TEST(ZVVFSGenericPush, RefusalAtCloseIsTheAnswer) {
  for (bool withTracker : {false, true}) {
    Fixture f;
    // All 1000 bytes are accepted and only the close refuses, so a push that ignored the result of
    // close would report success.
    f.sink.close_result = BRERR_NOSPACE;
    FakeSource src(pattern(1000));
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, 1000, 0, withTracker ? f.tracker : nullptr),
              BRERR_NOSPACE);
    EXPECT_EQ(f.sink.closes, 1);
  }
}

TEST(ZVVFSGenericPush, FailuresOfOpenReadAndWrite) {
  {
    Fixture f;
    f.record->open_result = BRERR_NOTAUTH;
    FakeSource src("x");
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, -1, 0, f.tracker), BRERR_NOTAUTH);
  }
  {
    // Time-outs and try-again are repeated; another failure is the answer.
    Fixture f;
    FakeSource src(pattern(10));
    // The script gives the results of successive reads: two that are retried, one of 4 bytes, then
    // the failure that ends the push. The 4 bytes must have reached the sink.
    src.script = {BRERR_TIMEDOUT, BRERR_TRYAGAIN, 4, BRERR_CONNRESET};
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, -1, 0, f.tracker), BRERR_CONNRESET);
    EXPECT_EQ(f.sink.data, src.data.substr(0, 4));
  }
  {
    Fixture f;
    // Writes are retried after a time-out in the same way, and the next failure is passed on.
    f.sink.script = {BRERR_TIMEDOUT, BRERR_IO};
    FakeSource src("abc");
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, -1, 0, f.tracker), BRERR_IO);
  }
  {
    // A destination that takes nothing ends the copy instead of spinning.
    Fixture f;
    f.sink.takes_nothing = true;
    FakeSource src("abc");
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, -1, 0, f.tracker), BRERR_IO);
    // More than one try is expected, but a bounded number; the upper limit is loose so that the
    // exact count may change.
    EXPECT_GT(f.sink.zero_writes, 1);
    EXPECT_LT(f.sink.zero_writes, 1000);
  }
  {
    Fixture f;
    FakeSource src("abc");
    // Size 0 is a real size and differs from -1, which sets no limit.
    EXPECT_EQ(f.vfs->pushStream("/p", f.record, &src, -1, 0, 0, f.tracker), BRERR_NONE);
    EXPECT_TRUE(src.asked.empty()) << "a size of 0 copies nothing";
  }
}

// A record whose primary content is a file of the emulated service, written
// through the ranged HTTP stream.
class ServiceRecord : public ZVVFSMetadata {
 public:
  ServiceRecord(const std::string& url, const std::string& cookie)
      : ZVVFSMetadata(nullptr, "svc"), url_(url), cookie_(cookie) {}
  brerror_t openMetadataFileStream(ZVMetadataFileStreamType_e, unsigned mode, IZVStream** out, const char*,
                                   const char*, IZVMetadataFileStreamInfo**) override {
    // Names and values alternate, and a null pointer ends the list.
    const char* headers[] = {"Cookie", cookie_.c_str(), nullptr};
    IZVHTTPStream* s = nullptr;
    brerror_t rc = ZVHTTPStream__new(&s, nullptr, url_.c_str(), mode, 0, headers);
    // The caller's pointer is written only if the stream could be made.
    if (rc == BRERR_NONE) *out = s;
    return rc;
  }

 private:
  std::string url_, cookie_;
};

TEST(ZVVFSGenericPushToService, RefusalAtCloseAndSuccessAgainstTheEmulatedService) {
  DevService ds;
  ASSERT_TRUE(ds.ok());
  std::string cookie = "valtoken=" + ds.valtoken() + ";";
  TestVFS* vfs = new TestVFS();
  std::string data = pattern(300000);
  for (bool refuse : {false, true}) {
    // Each run has a file of its own, so the fault set for the refused one cannot touch the other.
    // The old content shows whether a refused upload replaced anything.
    std::string id = ds.seed(refuse ? "p/refused.bin" : "p/ok.bin", "old");
    // HTTP status 507 means insufficient storage, and the push is expected to turn it into
    // BRERR_NOSPACE.
    if (refuse) ds.addFault("{\"transfer\": \"PUT\", \"path\": \"" + id + "\", \"status\": 507}");
    ServiceRecord* rec = new ServiceRecord(ds.fileURL(id), cookie);
    Tracker* tracker = new Tracker();
    FakeSource src(data);
    EXPECT_EQ(vfs->pushStream("/p", rec, &src, -1, 300000, 0, tracker), refuse ? BRERR_NOSPACE : BRERR_NONE);
    // Three reports in both runs: the refusal does not show while the chunks are written, only at
    // the close.
    EXPECT_EQ(tracker->events.size(), 3u);
    if (refuse) EXPECT_EQ(ds.content(id), "old");
    else EXPECT_TRUE(ds.content(id) == data);
    tracker->dnref();
    rec->dnref();
  }
  vfs->dnref();
}

// A content stream that cannot pump itself, so the pull's own loop runs.
class NoSendToSource : public FakeSource {
 public:
  using FakeSource::FakeSource;
  int64_t sendTo(IZVStream*, broff_t) override { return BRERR_UNSUPPORTED; }
};

// A size of -1 copies everything, 0 nothing and 10 just ten bytes. A size of 400000 over a source
// of 300000 still succeeds, unlike a push, where a short source is a failure.
TEST(ZVVFSGenericPull, SizeBoundsTheCopyInBothPaths) {
  for (bool ownLoop : {false, true}) {
    struct {
      int64_t size;
      size_t want;
    } cases[] = {{-1, 300000}, {0, 0}, {10, 10}, {400000, 300000}};
    for (auto& c : cases) {
      Fixture f;
      FakeSource plain(pattern(300000));
      NoSendToSource own(pattern(300000));
      // The branches have different pointer types, and the cast brings them to the common
      // interface.
      f.vfs->readable = ownLoop ? static_cast<IZVStream*>(&own) : &plain;
      FakeSink dst;
      EXPECT_EQ(f.vfs->pullStream("/p", f.record, &dst, 0, c.size, 0), BRERR_NONE) << c.size;
      EXPECT_EQ(dst.data, pattern(300000).substr(0, c.want)) << c.size << " own " << ownLoop;
      EXPECT_EQ(f.vfs->open_mode, (unsigned)ZVSTREAM_READ);
      EXPECT_EQ((ownLoop ? own.closes : plain.closes), 1);
      // The pull has to give back the reference that openStream took, in both paths.
      EXPECT_EQ((ownLoop ? own.refs : plain.refs), 1u);
    }
  }
}

TEST(ZVVFSGenericPull, Failures) {
  Fixture f;
  FakeSink dst;
  EXPECT_EQ(f.vfs->pullStream("/p", f.record, &dst, 0, -1, 0), BRERR_NOENT);
  NoSendToSource src(pattern(100));
  // Ten bytes arrive before the read fails; they stay in the destination, and the failure is the
  // answer.
  src.script = {10, BRERR_IO};
  f.vfs->readable = &src;
  EXPECT_EQ(f.vfs->pullStream("/p", f.record, &dst, 0, -1, 0), BRERR_IO);
  EXPECT_EQ(dst.data.size(), 10u);
}

TEST(ZVVFSGeneric, LookupPathFormHandsOutOnlyWhatWasSet) {
  Fixture f;
  Record* parent = new Record("P", &f.sink);
  f.vfs->set_file = f.record;
  // A marker that is only compared and never followed. It shows whether lookupPath wrote to the
  // pointer.
  IZVMetadataFile* parentOut = reinterpret_cast<IZVMetadataFile*>(0x1);
  IZVMetadataFile* fileOut = nullptr;
  char buf[8];
  EXPECT_EQ(f.vfs->lookupPath("ctx", "name", 0, &parentOut, &fileOut, buf, sizeof buf), BRERR_NONE);
  EXPECT_EQ(parentOut, reinterpret_cast<IZVMetadataFile*>(0x1)) << "untouched without a parent";
  EXPECT_EQ(fileOut, f.record);
  EXPECT_EQ(f.vfs->seen_context, "ctx");
  EXPECT_EQ(f.vfs->seen_name, "name");
  fileOut->dnref();
  // A record with no out-pointer to take it is released, not leaked.
  f.vfs->set_parent = parent;
  // Both records are handed out along with a failure and there is nowhere to put them, so
  // lookupPath itself has to drop the references.
  f.vfs->lookup_result = BRERR_NOENT;
  EXPECT_EQ(f.vfs->lookupPath("ctx", "n", 0, nullptr, nullptr, buf, sizeof buf), BRERR_NOENT);
  parent->upref();
  // dnref answers the count that remains. After the extra upref, 1 means that only the test's own
  // reference is left; a leaked one would give 2.
  EXPECT_EQ(parent->dnref(), 1u);
  parent->dnref();
}

TEST(ZVVFSGeneric, DeleteGoesThroughTheRecordAndTypeIsUnknown) {
  Fixture f;
  // Both the answer and the flags must pass through unchanged, which shows that the base class
  // leaves deletion to the record.
  EXPECT_EQ(f.vfs->deleteObject(nullptr, nullptr, f.record, 0x1000000), BRERR_NOTAUTH);
  EXPECT_EQ(f.record->deleted_flags, 0x1000000u);
  // TestVFS does not override these two, so the defaults of the base class are seen.
  EXPECT_STREQ(f.vfs->getVFSType(), "UNKNOWN");
  EXPECT_EQ(f.vfs->getVFSProperties(), nullptr);
  IZVVFS* as = nullptr;
  ASSERT_EQ(f.vfs->getifc(ZVTYPE_IID_IZVVFS, (void**)&as), BRERR_NONE);
  EXPECT_EQ(as, static_cast<IZVVFS*>(f.vfs));
  // getifc returned the pointer with a reference of its own.
  as->dnref();
}

}  // namespace
