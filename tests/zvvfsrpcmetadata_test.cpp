// Service records: how a file map becomes a record, what its updates send
// (read back from the emulated service's request log and its stored
// content), and where its content streams go, with which headers, and where
// the session token travels.  Time comes from a clock the test drives.
#include "zvvfsrpcmetadata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devservice.h"
#include "logcapture.h"
#include "testsupport.h"
#include "zvobj.h"

namespace {

// The records' wall clock, read from the test's variable.
int64_t fixedClock(void* ctx) { return *static_cast<int64_t*>(ctx); }

// Port 1 on the loopback address normally has no listener, so a test that reached for the network
// by mistake would fail to connect instead of quietly passing.
const char* kDeadAPI = "http://127.0.0.1:1/svc/api";
const char* kDeadFiles = "http://127.0.0.1:1/svc/files";

// A VFS that never reaches a service: a root map given, dead URLs.
IZVVFS* offlineVFS(const char* dev = "dev-1", const char* svc = "svc-1") {
  // A new map starts with one reference, held by this helper, and it is given up below once the
  // VFS has been built from it.
  ZVMap* root = new ZVMap("file", 256, 256, nullptr);
  // The credentials live on the stack and are gone when the helper returns. The token text "tok"
  // is what ContentURLText later looks for as a path segment.
  ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, "tok", nullptr};
  IZVVFS* vfs = nullptr;
  // EXPECT and not ASSERT, since the fatal macros need a function returning void. If creation
  // fails without setting vfs, the caller is handed null.
  EXPECT_EQ(ZVVFSRPC__new(&vfs, &cred, nullptr, root, dev, svc, nullptr, kDeadAPI, kDeadFiles, nullptr, 512),
            BRERR_NONE);
  root->dnref();
  return vfs;
}

// Values go in as text, numbers included, so a record built from the map has to parse "12" into 12
// itself. The caller owns the returned map's one reference and must drop it with dnref.
ZVMap* mapOf(std::initializer_list<std::pair<const char*, const char*>> kv) {
  ZVMap* m = new ZVMap("file", 256, 256, nullptr);
  for (const auto& p : kv) EXPECT_EQ(m->setAtKey(p.first, p.second, 0), BRERR_NONE);
  return m;
}

// The cast is unchecked, so vfs must come from ZVVFSRPC__new. The new record's reference belongs
// to the caller, and the tests hand it straight to a ZVRef.
ZVVFSRPCMetadata* recordOf(IZVVFS* vfs, const char* id, IZVMap* map, IZVMetadataFile* parent = nullptr) {
  return new ZVVFSRPCMetadata(static_cast<ZVVFSRPC*>(vfs), id, map, parent);
}

// ---- records from maps -----------------------------------------------------------------------

TEST(ZVVFSRPCMetadataMap, KeysBecomeFields) {
  // Stands in for the wall clock: a record whose map has no ctime or mtime must show exactly this
  // value.
  int64_t now = 1700000000123LL;
  // The clock is set for the record class, not for one record, and it keeps the address of a local
  // variable. It has to be installed before the records are built and removed before this test
  // returns.
  ZVVFSRPCMetadata__setClock(fixedClock, &now);
  ZVRef<IZVVFS> vfs;
  vfs.reset(offlineVFS());
  // The rows fix which key wins: "filename" over "name", and "mimetype" over "mime" over "mtype".
  // A missing type reads as 0, a missing size as -1, and a missing time as now, each time on its
  // own: the third row has mtime 9 but takes ctime from the clock. The last two rows give names in
  // decomposed form, e followed by U+0301, and expect the composed one, bytes c3 a9.
  struct Case {
    // An initializer_list does not own its elements. It works as a member here because the rows
    // are brace-initialized in place, which keeps the element arrays alive as long as the table;
    // assigning a list to the member later would leave it dangling.
    std::initializer_list<std::pair<const char*, const char*>> map;
    const char* name;
    int type;
    int64_t size, ctime, mtime;
    const char* mime;
  } cases[] = {
      {{{"filename", "a"}, {"name", "b"}, {"type", "1"}, {"size", "12"}, {"ctime", "5"}, {"mtime", "6"}},
       "a", 1, 12, 5, 6, nullptr},
      {{{"name", "b"}, {"mime", "image/png"}, {"mtype", "x/y"}}, "b", 0, -1, now, now, "image/png"},
      {{{"name", "c"}, {"mtype", "x/y"}, {"mtime", "9"}}, "c", 0, -1, now, 9, "x/y"},
      {{{"filename", "caf" "e\xcc\x81"}, {"mimetype", "text/plain"}, {"mime", "no"}},
       "caf" "\xc3\xa9", 0, -1, now, now, "text/plain"},
      {{{"filename", "A\xcc\x8a" "ngstr\xc3\xb6m"}}, "\xc3\x85ngstr\xc3\xb6m", 0, -1, now, now, nullptr},
  };
  for (const Case& c : cases) {
    ZVMap* m = mapOf(c.map);
    ZVRef<ZVVFSRPCMetadata> r;
    r.reset(recordOf(vfs.get(), "7", m));
    // The test's reference goes before any getter is called, so the record has to answer from what
    // it holds itself.
    m->dnref();
    EXPECT_STREQ(r->getFileName(), c.name);
    EXPECT_EQ(r->getFileType(), c.type) << c.name;
    EXPECT_EQ(r->getFileSize(), c.size) << c.name;
    EXPECT_EQ(r->getCreationTime(), c.ctime) << c.name;
    EXPECT_EQ(r->getModifiedTime(), c.mtime) << c.name;
    // A null in the table means that no MIME type may be reported at all, which is different from
    // an empty string.
    if (c.mime == nullptr) EXPECT_EQ(r->getMimeType(), nullptr);
    else EXPECT_STREQ(r->getMimeType(), c.mime);
    EXPECT_STREQ(r->getID(), "7");
  }
  // Python's own NFC agrees with the composed name.
  EXPECT_EQ(run_python("import unicodedata\nprint(unicodedata.normalize('NFC', 'cafe\\u0301').encode().hex())"),
            "636166c3a9\n");
  // Without this, later tests in the same process would read the time through a pointer to a
  // variable that no longer exists.
  ZVVFSRPCMetadata__setClock(nullptr, nullptr);
}

// The lookup order is the record's own map, then the parent record, then the VFS. Each of the
// three sources gets different text, so a wrong choice shows in the value.
TEST(ZVVFSRPCMetadataMap, IdsComeFromTheMapTheParentOrTheVFS) {
  ZVRef<IZVVFS> vfs;
  vfs.reset(offlineVFS("dev-vfs", "svc-vfs"));
  ZVMap* own = mapOf({{"name", "p"}, {"deviceid", "dev-own"}, {"serviceid", "svc-own"}});
  // This map has no ids and serves two records, so the parent argument is the only thing that can
  // make child and orphan differ.
  ZVMap* plain = mapOf({{"name", "q"}});
  ZVRef<ZVVFSRPCMetadata> parent, child, orphan;
  parent.reset(recordOf(vfs.get(), "1", own));
  child.reset(recordOf(vfs.get(), "2", plain, parent.get()));
  orphan.reset(recordOf(vfs.get(), "3", plain));
  own->dnref();
  plain->dnref();
  EXPECT_STREQ(parent->getServiceID(), "svc-own");
  // The child's map says nothing of a device, so "dev-own" can only come through the parent; the
  // VFS would have given "dev-vfs".
  EXPECT_STREQ(child->getDeviceID(), "dev-own");
  EXPECT_STREQ(child->getServiceID(), "svc-own");
  EXPECT_STREQ(orphan->getDeviceID(), "dev-vfs");
  EXPECT_STREQ(orphan->getServiceID(), "svc-vfs");

  // Side interface and the map id, which is refused with a log line.
  ZVRef<IZVVFSRPCMetadata> side;
  // Fatal on failure, because the next line calls through the returned interface.
  ASSERT_EQ(child->getifc(ZVTYPE_IID_IZVVFSRPCMETADATA, (void**)side.out()), BRERR_NONE);
  EXPECT_STREQ(side->getServiceID(), "svc-own");
  LogCapture logs;
  void* map = nullptr;
  // The refusal is an ordinary "no entry" result, so a caller asking for the map must check the
  // code and not rely on getting a pointer.
  EXPECT_EQ(child->getifc(ZVTYPE_IID_IZVMAP, &map), BRERR_NOENT);
  EXPECT_TRUE(logs.contains("ZVVFSRPCMetadata::getifc(ZVTYPE_IID_IZVMAP) newly unsupported!\n"));
  ZVRef<IZVRPCSerializable> ser;
  EXPECT_EQ(child->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, (void**)ser.out()), BRERR_NONE);
}

TEST(ZVVFSRPCMetadataMap, SubStreamMarkersAndCopiesFromAnotherRecord) {
  ZVRef<IZVVFS> vfs;
  vfs.reset(offlineVFS());
  // Expected presence of a thumbnail, preview and streaming id, in that order. In the third row
  // the thumbnail key exists but is empty, and that counts as having none.
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> map;
    bool tn, pv, st;
  } cases[] = {
      {{{"thumbnail", "x"}}, true, false, false},
      {{{"preview", "x"}}, true, true, false},  // the thumbnail falls back to the preview
      {{{"stream", "x"}, {"thumbnail", ""}}, false, false, true},
      {{}, false, false, false},
  };
  for (const Case& c : cases) {
    ZVMap* m = mapOf(c.map);
    ZVRef<ZVVFSRPCMetadata> r;
    r.reset(recordOf(vfs.get(), "5", m));
    m->dnref();
    char buf[32];
    // A positive result means the record has such a stream. The test looks at the sign alone, so
    // the text of the id is not fixed here.
    EXPECT_EQ(r->getStreamID(ZVMETADATAFILESTREAM_THUMBNAIL, buf, sizeof buf) > 0, c.tn);
    EXPECT_EQ(r->getStreamID(ZVMETADATAFILESTREAM_PREVIEW, buf, sizeof buf) > 0, c.pv);
    EXPECT_EQ(r->getStreamID(ZVMETADATAFILESTREAM_STREAMING, buf, sizeof buf) > 0, c.st);
    // No row has a marker for this stream type, so the answer is the same error each time.
    EXPECT_EQ(r->getStreamID(ZVMETADATAFILESTREAM_OTHER3, buf, sizeof buf), BRERR_NOENT);
  }

  // The two maps share no value, so every number read from ra after the copy tells which record it
  // came from.
  ZVMap* a = mapOf({{"size", "10"}, {"ctime", "1"}, {"mtime", "2"}});
  ZVMap* b = mapOf({{"size", "99"}, {"ctime", "3"}, {"mtime", "4"}});
  ZVRef<ZVVFSRPCMetadata> ra, rb;
  ra.reset(recordOf(vfs.get(), "1", a));
  rb.reset(recordOf(vfs.get(), "2", b));
  a->dnref();
  b->dnref();
  // This time is only pending in rb, whose stored time stays 4. The copy has to carry the pending
  // value along with size 99 and creation time 3.
  EXPECT_EQ(rb->setModifiedTime(77), BRERR_NONE);
  ASSERT_EQ(ra->updateFromOtherMeta(rb.get()), BRERR_NONE);
  EXPECT_EQ(ra->getFileSize(), 99);
  EXPECT_EQ(ra->getCreationTime(), 3);
  EXPECT_EQ(ra->pendingModifiedTime(), 77);
  EXPECT_EQ(ra->getModifiedTime(), 77);
  // A pending time hides the stored one: with 5 stored and 77 pending, the getter still answers
  // 77.
  EXPECT_EQ(ra->setStoredTime(5), BRERR_NONE);
  EXPECT_EQ(ra->getModifiedTime(), 77);
}

TEST(ZVVFSRPCMetadataMap, ContentURLText) {
  ZVRef<IZVVFS> vfs;
  // A space and a slash are put into the ids on purpose. Each id must remain a single path
  // segment, so "svc/1" has to become svc%2F1 and not two segments.
  vfs.reset(offlineVFS("dev 1", "svc/1"));
  ZVMap* m = mapOf({{"name", "x"}});
  ZVRef<ZVVFSRPCMetadata> r;
  r.reset(recordOf(vfs.get(), "a/b c", m));
  m->dnref();
  // The path is the base, then the token if asked for, then device, service, file id and the
  // optional sub-stream name. The second row shows that a trailing slash on the base is not
  // doubled, and the fourth that a %20 already in the base is not escaped again to %2520. Ports 80
  // and 443 are filled in from the scheme.
  struct Case {
    const char* base;
    const char* sub;
    int tokenInPath;
    const char* url;  // the URL text, port written; the log text never has the token
  } cases[] = {
      {"http://10.0.0.5/svc/files", "tn", 0, "http://10.0.0.5:80/svc/files/dev%201/svc%2F1/a%2Fb%20c/tn"},
      {"https://host.example/files/", nullptr, 0, "https://host.example:443/files/dev%201/svc%2F1/a%2Fb%20c"},
      {"http://10.0.0.5:8080/f", "st", 1, "http://10.0.0.5:8080/f/tok/dev%201/svc%2F1/a%2Fb%20c/st"},
      {"http://10.0.0.5:8080/a%20b", nullptr, 0, "http://10.0.0.5:8080/a%20b/dev%201/svc%2F1/a%2Fb%20c"},
  };
  for (const Case& c : cases) {
    IZVURL* base = nullptr;
    ASSERT_EQ(ZVURL__newFromString(&base, c.base), BRERR_NONE);
    IZVURL* url = nullptr;
    char logText[2048];
    ASSERT_EQ(r->buildContentURL(&url, logText, sizeof logText, base, c.sub, c.tokenInPath), BRERR_NONE);
    char text[2048];
    // The URL is put together again from its parts, which makes the implied port visible for the
    // comparison.
    snprintf(text, sizeof text, "%s://%s:%u%s", url->getScheme(), url->getHostname(), url->getPort(),
             url->getPath());
    EXPECT_STREQ(text, c.url);
    std::string noToken = c.url;
    size_t at = noToken.find("/tok/");
    // Removes the four characters "/tok" and leaves the slash after them, so /f/tok/dev%201
    // becomes /f/dev%201, the form the log must show.
    if (at != std::string::npos) noToken.erase(at, 4);
    EXPECT_EQ(logText, noToken);
    url->dnref();
    base->dnref();
  }
  // A URL longer than 2047 characters is refused.
  std::string longid(2100, 'x');
  // The file id alone has 2100 characters, so the limit is passed whatever the base adds.
  ZVRef<ZVVFSRPCMetadata> big;
  ZVMap* bm = mapOf({{"name", "x"}});
  big.reset(recordOf(vfs.get(), longid.c_str(), bm));
  bm->dnref();
  IZVURL* base = nullptr;
  ASSERT_EQ(ZVURL__newFromString(&base, "http://h/f"), BRERR_NONE);
  IZVURL* url = nullptr;
  char logText[64];
  // On refusal the output pointer stays null, so only the base is left to release.
  EXPECT_EQ(big->buildContentURL(&url, logText, sizeof logText, base, nullptr, 0), BRERR_NAMETOOLONG);
  EXPECT_EQ(url, nullptr);
  base->dnref();
}

// ---- against the emulated service ---------------------------------------------------------

class RPCRecord : public DevServiceSuite<RPCRecord> {
 protected:
  // The suite's own setup runs first. Each test gets a new connection pool, so connections kept
  // open by one test are not reused in the next.
  void SetUp() override {
    DevServiceSuite<RPCRecord>::SetUp();
    pool_ = new ZVHTTPConnPool(nullptr, -1, 8);
  }
  // This runs after the test body, when the body's local references to streams, records and the
  // VFS have already been released.
  void TearDown() override { pool_->dnref(); }

  // A VFS of Home with its own information cache; files URL as given.
  IZVVFS* vfs(const std::string& files = "") {
    // Unlike offlineVFS, this one passes no root map and uses the service's real token, so its
    // records come from the running service.
    ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, svc_->valtoken().c_str(), nullptr};
    IZVVFS* v = nullptr;
    EXPECT_EQ(ZVVFSRPC__new(&v, &cred, nullptr, nullptr, DevService::kDevice, DevService::kHome, nullptr,
                            svc_->apiURL().c_str(), (files.empty() ? svc_->base() + "/svc/files" : files).c_str(),
                            pool_, 512),
              BRERR_NONE);
    return v;
  }
  // The caller owns the returned record. Looking the same id up again is how the tests compare the
  // service's view with what an older record holds in memory.
  IZVMetadataFile* byId(IZVVFS* v, const std::string& id) {
    IZVMetadataFile* r = nullptr;
    EXPECT_EQ(v->getFileByID(nullptr, id.c_str(), 0, &r), BRERR_NONE);
    return r;
  }
  // Stops at zero or at a negative result alike, so a read error shows up as a body that is too
  // short, not as an error code.
  static std::string readAll(IZVStream* s) {
    std::string out;
    char buf[4096];
    for (brssize_t n; (n = s->read(buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    return out;
  }
  // The argument is a list of JSON members without braces. Passing "free": 100 sends an object
  // with the home service's id and that one member.
  void setService(const std::string& json) {
    svc_->control("POST", "/service", "{\"serviceid\": \"" + std::string(DevService::kHome) + "\", " + json + "}");
  }
  // Counts requests received since the last clearLog, including those the service answered with an
  // error, so the tests must count failed attempts too.
  static std::vector<DevService::Entry> updates() { return svc_->entries("rpc", "updateFile"); }
  // The record's primary content in mode, without options.
  static brerror_t openPrimary(IZVMetadataFile* r, unsigned mode, IZVStream** out) {
    return r->openMetadataFileStream(ZVMETADATAFILESTREAM_PRIMARY, mode, out, nullptr, nullptr, nullptr);
  }

  IZVHTTPConnPool* pool_ = nullptr;
};

TEST_F(RPCRecord, ModifiedTimeIsPendingUntilCommit) {
  const std::string id = svc_->seed("t.txt", "abc");
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> r;
  r.reset(byId(v.get(), id));
  const int64_t stored = r->getModifiedTime();
  // Seeding and the lookup are over, so from here the log holds only what the record itself sends.
  svc_->clearLog();
  EXPECT_EQ(r->commitChanges(0), BRERR_NONE) << "nothing pending";
  ASSERT_EQ(r->setModifiedTime(stored), BRERR_NONE);
  EXPECT_EQ(r->commitChanges(0), BRERR_NONE) << "pending equals stored";
  EXPECT_TRUE(updates().empty());
  // The flag sends the time even though pending and stored are equal, the very case that was
  // skipped just above. This is the first request in the log.
  EXPECT_EQ(r->commitChanges(ZVVFS_FLAG_FORCECOMMIT), BRERR_NONE);
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0].args["mtime"], std::to_string(stored));

  const int64_t t = 1600000000000LL;
  ASSERT_EQ(r->setModifiedTime(t), BRERR_NONE);
  EXPECT_EQ(r->getModifiedTime(), t) << "before any commit";
  // A failed commit is answered and keeps the time pending.
  svc_->addFault(R"({"method": "updateFile", "code": 807})");
  // The fault is used up by one call: this commit fails and the identical one after it succeeds.
  // Since the time stays pending, the retry needs no new setModifiedTime.
  EXPECT_EQ(r->commitChanges(0), BRERR_FAULT);
  EXPECT_EQ(r->getModifiedTime(), t);
  ASSERT_EQ(r->commitChanges(0), BRERR_NONE);
  std::vector<DevService::Entry> log = updates();
  // Three requests: the forced commit, the one that failed with 807, and the retry, which is entry
  // 2.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].args["mtime"], std::to_string(t));
  EXPECT_EQ(log[2].args["fileid"], id);
  EXPECT_EQ(r->commitChanges(0), BRERR_NONE);
  EXPECT_EQ(updates().size(), 3u) << "after success the stored time equals the pending one";
  ZVRef<IZVMetadataFile> again;
  // A second record built from the service's answer, since r would show t from its own memory even
  // if the service had not stored it.
  again.reset(byId(v.get(), id));
  EXPECT_EQ(again->getModifiedTime(), t) << "read back from the service";

  // A time the service refuses for good is dropped: the stored one shows.
  ASSERT_EQ(r->setModifiedTime(t + 1000), BRERR_NONE);
  svc_->addFault(R"({"method": "updateFile", "code": 601})");
  EXPECT_NE(r->commitChanges(0), BRERR_NONE);
  // Code 601 discards the pending t + 1000, while 807 kept its value. With nothing pending the
  // getter falls back to t, and the next commit has nothing to send, so the count stops at 3 + 1.
  EXPECT_EQ(r->getModifiedTime(), t);
  EXPECT_EQ(r->commitChanges(0), BRERR_NONE);
  EXPECT_EQ(updates().size(), 4u) << "nothing left to send";
}

TEST_F(RPCRecord, SizeAndCreationTimeGoOutAtOnce) {
  const std::string id = svc_->seed("s.bin", std::string(50, 'a'));
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> r;
  r.reset(byId(v.get(), id));
  svc_->clearLog();
  // The seeded file already has 50 bytes, so this is a request for no change.
  EXPECT_EQ(r->setFileSize(50), BRERR_NONE);
  EXPECT_EQ(r->setCreationTime(r->getCreationTime()), BRERR_NONE);
  EXPECT_TRUE(updates().empty()) << "unchanged values send nothing";

  ASSERT_EQ(r->setFileSize(20), BRERR_NONE);
  EXPECT_EQ(r->getFileSize(), 20);
  // No commitChanges is involved: the service's content is cut when setFileSize returns, while a
  // modified time would wait for a commit.
  EXPECT_EQ(svc_->content(id), std::string(20, 'a'));
  ASSERT_EQ(r->setCreationTime(1234), BRERR_NONE);
  EXPECT_EQ(r->getCreationTime(), 1234);
  std::vector<DevService::Entry> log = updates();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].args["fsize"], "20");
  EXPECT_EQ(log[1].args["ctime"], "1234");

  // Each service code maps to its own error. The faults are queued one per call, and the size must
  // still be 20 after each, so the record may take the new value only once the service has
  // accepted it.
  struct Case {
    int code;
    brerror_t want;
  } cases[] = {{817, BRERR_NOSPACE}, {601, BRERR_RANGE}, {807, BRERR_FAULT}};
  for (const Case& c : cases) {
    svc_->addFault("{\"method\": \"updateFile\", \"code\": " + std::to_string(c.code) + "}");
    EXPECT_EQ(r->setFileSize(4000), c.want) << c.code;
    EXPECT_EQ(r->getFileSize(), 20) << "a failure changes nothing";
  }
  svc_->addFault(R"({"method": "updateFile", "code": 807})");
  EXPECT_EQ(r->setCreationTime(99), BRERR_FAULT);
  EXPECT_EQ(r->getCreationTime(), 1234);
  // The service's own refusal beyond its free space.
  setService("\"free\": 100");
  // Growing from 20 to 1000 bytes needs 980 more, over the 100 left free, so this refusal comes
  // without an injected fault.
  EXPECT_EQ(r->setFileSize(1000), BRERR_NOSPACE);
}

// A truncating stream's record shrinks once the content stream has emptied
// the file: to nothing at a sync before any write, to what was written since
// the open at a close after shorter writes.
TEST_F(RPCRecord, TruncationSetsTheRecordsSize) {
  // The first round truncates and writes nothing, the second replaces 29 bytes with 4. Both start
  // from a newly seeded file.
  for (bool write : {false, true}) {
    const std::string id = svc_->seed("t.bin", std::string(29, 'a'));
    ZVRef<IZVVFS> v;
    v.reset(vfs());
    ZVRef<IZVMetadataFile> r;
    r.reset(byId(v.get(), id));
    ASSERT_EQ(r->getFileSize(), 29);
    ZVRef<IZVStream> s;
    ASSERT_EQ(openPrimary(r.get(), ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE, s.out()), BRERR_NONE);
    if (write) {
      ASSERT_EQ(s->write("wxyz", 4), 4);
      EXPECT_EQ(s->close(), BRERR_NONE);
    } else {
      ZVRef<IZVSeekableStream> seekable;
      // Sync is reached through the seekable interface of the same stream. It must empty the file
      // on the service even though no byte was written.
      ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, (void**)seekable.out()), BRERR_NONE);
      EXPECT_EQ(seekable->sync(), BRERR_NONE);
    }
    // Record and service are checked together, so a size that shrank in memory alone would be
    // caught.
    EXPECT_EQ(r->getFileSize(), write ? 4 : 0) << write;
    EXPECT_EQ(svc_->content(id), write ? "wxyz" : "") << write;
  }
}

TEST_F(RPCRecord, SizeChangeWaitsForTheOpenUpload) {
  const std::string id = svc_->seed("w.bin", "");
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> r;
  r.reset(byId(v.get(), id));
  ZVRef<IZVStream> s;
  ASSERT_EQ(openPrimary(r.get(), ZVSTREAM_WRITE, s.out()), BRERR_NONE);
  ASSERT_EQ(s->write("0123456789", 10), 10);
  // The size is already 10 while the upload is still open, before the stream has been closed.
  EXPECT_EQ(r->getFileSize(), 10) << "the wrapper tracks the size";
  // Were the open PUT finished after the truncation, the file would keep 10 bytes.
  ASSERT_EQ(r->setFileSize(4), BRERR_NONE);
  // The upload was finished before the size change, so closing now must not send the ten bytes
  // again; the content stays at its first four.
  EXPECT_EQ(s->close(), BRERR_NONE);
  EXPECT_EQ(svc_->content(id), "0123");
}

TEST_F(RPCRecord, DeleteSendsRecurse) {
  const std::string id = svc_->seed("d/x.txt", "x");
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> file;
  file.reset(byId(v.get(), id));
  ZVRef<IZVMetadataFile> dir;
  // Seeding "d/x.txt" also made the directory, whose id is known only through the file's parent.
  dir.reset(byId(v.get(), file->getParentID()));
  svc_->clearLog();
  // The directory still holds a file, so the plain delete is refused. The request is sent all the
  // same: the service decides, not the record.
  EXPECT_EQ(dir->deleteMetadata(0), BRERR_FAULT);
  EXPECT_EQ(dir->deleteMetadata(ZVVFS_FLAG_RECURSIVE), BRERR_NONE);
  std::vector<DevService::Entry> log = svc_->entries("rpc", "removeFile");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].args["recurse"], "0");
  EXPECT_EQ(log[1].args["recurse"], "1");
  EXPECT_EQ(log[1].args["fileid"], dir->getID());
}

// The token travels in the path to a dotted-IPv4 host until a sub-stream
// open has found firmware 3 or later; then in the cookie.
TEST_F(RPCRecord, TokenPlacementFollowsTheFirmwareCheck) {
  const std::string id = svc_->seed("p.txt", "primary bytes");
  const std::string token = svc_->valtoken();
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> r;
  r.reset(byId(v.get(), id));
  // Raised so that the detailed log lines checked below are produced. It is held by pointer so
  // that it can be ended before those checks.
  std::unique_ptr<Verbosity> loud(new Verbosity(40));
  LogCapture logs;
  // Opens, reads to the end and closes, so each call leaves one finished request in the log. On
  // failure the body is left as it was.
  auto open = [&](ZVMetadataFileStreamType_e type, std::string* body) {
    IZVStream* s = nullptr;
    brerror_t rc = r->openMetadataFileStream(type, ZVSTREAM_READ, &s, nullptr, nullptr, nullptr);
    if (rc == BRERR_NONE) {
      *body = readAll(s);
      brerror__discard(s->close());  // only read: nothing to lose
      s->dnref();
    }
    return rc;
  };
  std::string body;
  svc_->clearLog();
  ASSERT_EQ(open(ZVMETADATAFILESTREAM_PRIMARY, &body), BRERR_NONE);
  EXPECT_EQ(body, "primary bytes");
  // This open triggers the version check. The same primary stream is opened before and after it,
  // and the only difference between those two requests is where the token travels.
  ASSERT_EQ(open(ZVMETADATAFILESTREAM_THUMBNAIL, &body), BRERR_NONE);
  ASSERT_EQ(open(ZVMETADATAFILESTREAM_PRIMARY, &body), BRERR_NONE);
  EXPECT_EQ(body, "primary bytes");
  ASSERT_EQ(open((ZVMetadataFileStreamType_e)9, &body), BRERR_NONE) << "outside -1..5: the primary";
  EXPECT_EQ(body, "primary bytes");
  loud.reset();

  std::vector<DevService::Entry> files = svc_->entries("files");
  ASSERT_EQ(files.size(), 4u);
  // Device, service and file id, the part of the path that does not change with the token's place.
  const std::string tail = std::string(DevService::kDevice) + "/" + DevService::kHome + "/" + id;
  EXPECT_EQ(files[0].path, "/svc/files/" + token + "/" + tail);
  EXPECT_EQ(files[0].headers.count("cookie"), 0u);
  EXPECT_EQ(files[1].path, "/svc/files/" + tail + "/tn");
  EXPECT_EQ(files[1].headers["cookie"], "valtoken=" + token + ";");
  EXPECT_EQ(files[2].path, "/svc/files/" + tail);
  EXPECT_EQ(files[2].headers["cookie"], "valtoken=" + token + ";");
  EXPECT_EQ(files[3].path, "/svc/files/" + tail);
  EXPECT_TRUE(logs.contains("Verifying Service Version '3.2.0.0': [3.2.0.0]\n"));
  EXPECT_TRUE(logs.contains("  -- Older firmware local(127.0.0.1) -- no cookie\n"));
  EXPECT_TRUE(logs.contains("Sending Stream '(primary)' to " + svc_->base() + "/svc/files/" + tail + "\n"));
  // The first request had the token in its URL, so the logged address has to be a separate text
  // without it. Every captured line is searched, not just the ones about streams.
  for (const LogLine& l : logs.lines()) EXPECT_EQ(l.text.find(token), std::string::npos) << l.domain << l.text;
}

TEST_F(RPCRecord, OlderFirmwareRefusesSubStreams) {
  // Set before the VFS is made, so it cannot have seen a newer version first.
  setService("\"version\": \"2.5.0.0\"");
  const std::string id = svc_->seed("o.txt", "old");
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> r;
  r.reset(byId(v.get(), id));
  LogCapture logs;
  for (ZVMetadataFileStreamType_e t :
       {ZVMETADATAFILESTREAM_THUMBNAIL, ZVMETADATAFILESTREAM_PREVIEW, ZVMETADATAFILESTREAM_STREAMING,
        ZVMETADATAFILESTREAM_NONE, ZVMETADATAFILESTREAM_OTHER3, ZVMETADATAFILESTREAM_OTHER5}) {
    IZVStream* s = nullptr;
    // The type for no stream is refused like the sub-streams; it is not taken to mean the primary
    // content.
    EXPECT_EQ(r->openMetadataFileStream(t, ZVSTREAM_READ, &s, nullptr, nullptr, nullptr), BRERR_UNSUPPORTED) << t;
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_TRUE(logs.contains("  -- Older 2.x or 1.x firmware!\n"));
  svc_->clearLog();
  ZVRef<IZVStream> s;
  ASSERT_EQ(openPrimary(r.get(), ZVSTREAM_READ, s.out()), BRERR_NONE);
  EXPECT_EQ(readAll(s.get()), "old");
  std::vector<DevService::Entry> files = svc_->entries("files");
  ASSERT_EQ(files.size(), 1u);
  // Finding the text at position 0 makes this a prefix check. The failed sub-stream opens have not
  // moved the token to the cookie, and the primary content stays readable.
  EXPECT_EQ(files[0].path.find("/svc/files/" + svc_->valtoken() + "/"), 0u);
  EXPECT_EQ(files[0].headers.count("cookie"), 0u);
}

TEST_F(RPCRecord, BaseComesFromTheServiceRecord) {
  // The VFS's own files URL leads nowhere: only the service record's URLs work.
  struct Case {
    // Members for the service record, with placeholders because the emulator's address is known
    // only at run time. The first row gives the files URL directly, the second leaves only the API
    // URL to work from, and in the third neither leads to the content.
    const char* json;
    brerror_t want;
  } cases[] = {
      {"\"fileurl\": \"%FILES%\"", BRERR_NONE},
      {"\"fileurl\": null, \"apiurl\": \"%API%\"", BRERR_NONE},
      {"\"fileurl\": \"\", \"apiurl\": \"%BASE%/svc/xconnect\"", BRERR_NOCONN},
  };
  for (const Case& c : cases) {
    // Service settings outlast a round, so they are cleared before the file is seeded and the next
    // row applied.
    svc_->control("POST", "/reset");
    const std::string id = svc_->seed("b.txt", "based");
    std::string json = c.json;
    // Replaces the first occurrence and does nothing when the placeholder is absent, so all three
    // calls can be made for every row.
    auto put = [&](const std::string& key, const std::string& value) {
      size_t at = json.find(key);
      if (at != std::string::npos) json.replace(at, key.size(), value);
    };
    put("%FILES%", svc_->base() + "/svc/files");
    put("%API%", svc_->apiURL());
    put("%BASE%", svc_->base());
    setService(json);
    ZVRef<IZVVFS> v;
    v.reset(vfs("http://127.0.0.1:1/svc/files"));
    ZVRef<IZVMetadataFile> r;
    r.reset(byId(v.get(), id));
    ZVRef<IZVStream> s;
    // The open succeeds even in the row that cannot connect; the failure appears at the first
    // read, so callers must check reads as well.
    ASSERT_EQ(openPrimary(r.get(), ZVSTREAM_READ, s.out()), BRERR_NONE);
    char buf[16];
    brssize_t n = s->read(buf, sizeof buf);
    // The n > 0 guard keeps a negative error code from turning into a huge length. In the failing
    // row any negative result passes, so the exact code is not compared.
    if (c.want == BRERR_NONE) EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "based") << json;
    else EXPECT_LT(n, 0) << json;
  }
}

TEST_F(RPCRecord, WritesGrowTheRecordAndCarryTheOptionHeaders) {
  const std::string id = svc_->seed("g.bin", std::string(50, 'z'));
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> r;
  r.reset(byId(v.get(), id));
  ASSERT_EQ(r->getFileSize(), 50);
  // Set before the open and not committed here, so that the close below has something to send.
  EXPECT_EQ(r->setModifiedTime(1500000000000LL), BRERR_NONE);
  svc_->clearLog();
  ZVRef<IZVStream> s;
  ASSERT_EQ(openPrimary(r.get(), ZVSTREAM_WRITE, s.out()), BRERR_NONE);
  ZVRef<IZVSeekableStream> seekable;
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, (void**)seekable.out()), BRERR_NONE);
  // Ten bytes at offset 100 end at 110, well past the current 50.
  ASSERT_EQ(seekable->pwrite("0123456789", 10, 100), 10);
  EXPECT_EQ(r->getFileSize(), 110);
  EXPECT_EQ(s->close(), BRERR_NONE);
  // The gap from 50 to 99 is filled with zero bytes: 50 + 50 + 10 makes the 110 the record
  // reported.
  EXPECT_EQ(svc_->content(id), std::string(50, 'z') + std::string(50, '\0') + "0123456789");
  // Closing committed the pending modified time.
  std::vector<DevService::Entry> log = updates();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args["mtime"], "1500000000000");

  // An import names itself and declares the final size; the exclusive bit
  // is not passed on to the content stream.
  svc_->clearLog();
  ZVRef<IZVStream> imp;
  ASSERT_EQ(r->openMetadataFileStream(ZVMETADATAFILESTREAM_PRIMARY,
                                      ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE | ZVSTREAM_CREATE | ZVSTREAM_EXCLUSIVE,
                                      imp.out(), nullptr, "purpose=import;fsize=0xA", nullptr),
            BRERR_NONE);
  // Exactly as many bytes as fsize declares: 0xA is read as hexadecimal, 10.
  ASSERT_EQ(imp->write("abcdefghij", 10), 10);
  EXPECT_EQ(imp->close(), BRERR_NONE);
  EXPECT_EQ(svc_->content(id), "abcdefghij");
  std::vector<DevService::Entry> files = svc_->entries("files");
  ASSERT_GE(files.size(), 1u);
  // The last request is taken, since the test allows others to come before the upload.
  DevService::Entry put = files.back();
  EXPECT_EQ(put.httpMethod, "PUT");
  // The 512 is the same number that vfs() passes to ZVVFSRPC__new, followed by the purpose from
  // the option string.
  EXPECT_EQ(put.headers["x-qjclienttype"], "512; purpose=import");
  char agent[128];
  BRHTTP__getUserAgent(agent, sizeof agent);
  EXPECT_EQ(put.headers["x-qjuser-agent"], agent);
  EXPECT_EQ(put.headers["content-length"], "10") << "the declared length";

  // Plain writes move the position and the size with it (a fresh record:
  // the size in memory only ever grows with writes).
  svc_->clearLog();
  ZVRef<IZVMetadataFile> fresh;
  fresh.reset(byId(v.get(), id));
  ASSERT_EQ(fresh->getFileSize(), 10);
  ZVRef<IZVStream> w;
  ASSERT_EQ(openPrimary(fresh.get(), ZVSTREAM_WRITE, w.out()), BRERR_NONE);
  // The write starts at 5 and adds 10, so the size becomes 15 and the first five bytes, abcde,
  // survive.
  ASSERT_EQ(w->seek(5, ZVSTREAM_SEEK_SET), 5);
  ASSERT_EQ(w->write("0123456789", 10), 10);
  EXPECT_EQ(fresh->getFileSize(), 15);
  EXPECT_EQ(w->close(), BRERR_NONE);
  files = svc_->entries("files");
  ASSERT_EQ(files.size(), 1u);
  // Without an option string the upload carries neither the client type nor a declared length.
  EXPECT_EQ(files[0].headers.count("x-qjclienttype"), 0u);
  EXPECT_EQ(files[0].headers.count("content-length"), 0u);
  EXPECT_EQ(svc_->content(id), "abcde0123456789");
}

TEST_F(RPCRecord, ACloseThatCannotCommitIsAFailure) {
  const std::string id = svc_->seed("c.txt", "c");
  ZVRef<IZVVFS> v;
  v.reset(vfs());
  ZVRef<IZVMetadataFile> r;
  r.reset(byId(v.get(), id));
  EXPECT_EQ(r->setModifiedTime(1400000000000LL), BRERR_NONE);
  ZVRef<IZVStream> s;
  ASSERT_EQ(openPrimary(r.get(), ZVSTREAM_WRITE, s.out()), BRERR_NONE);
  ASSERT_EQ(s->write("x", 1), 1);
  // Added after the write and just before the close, so that the fault meets the commit which the
  // close makes.
  svc_->addFault(R"({"method": "updateFile", "code": 807})");
  // The close reports the failed commit although the content has arrived, as the next line shows.
  // An error here therefore does not mean that the data was lost, and the time can still be
  // committed later.
  EXPECT_EQ(s->close(), BRERR_FAULT);
  EXPECT_EQ(svc_->content(id), "x");
  EXPECT_EQ(r->getModifiedTime(), 1400000000000LL) << "still pending";
}

}  // namespace
