/*
 * Exercises the ZVVFSMetadata base record through a small concrete subclass and a backing store
 * that notes what it is asked. The tests follow a record from construction, through its first fill
 * from the store, to the stream ids, MIME types and serialized "file" fields derived from its
 * resource slots. Objects are reference counted, so a test drops with dnref what it made with new
 * or got from getifc. The last test checks operations that end the process, which is why it runs
 * them in death tests.
 */
#include "zvvfsmetadata.h"

#include <gtest/gtest.h>

#include <string>

#include "logcapture.h"
#include "testsupport.h"

namespace {

// Overriding openMetadataFileStream is enough to make the base class instantiable. The tests ask
// for stream ids but open no stream, so it just refuses.
class Record : public ZVVFSMetadata {
 public:
  using ZVVFSMetadata::ZVVFSMetadata;
  brerror_t openMetadataFileStream(ZVMetadataFileStreamType_e, unsigned, IZVStream**, const char*, const char*,
                                   IZVMetadataFileStreamInfo**) override {
    return BRERR_UNSUPPORTED;
  }
};

// Stands in for the store behind a record. It answers listings with BRERR_BUSY, a code that a test
// can recognise as the store's own when the record passes it on.
class Store : public ZVObjBase<IZVVFSMetadataBackingStore> {
 public:
  brerror_t iterateChildren(IZVIter**, const char* fileid, unsigned flags, const char* sortcrit, const char*, int,
                            int count) override {
    // Packs the arguments into one text, such as "42/3/name/-1" for id 42, flags 3, sort "name"
    // and count -1. A null sort criterion becomes "-", because a std::string must not be built
    // from null.
    listed = std::string(fileid) + "/" + std::to_string(flags) + "/" + (sortcrit ? sortcrit : "-") + "/" +
             std::to_string(count);
    return BRERR_BUSY;
  }
  // Writes through the record's public setters. The size 1234 and time 22 differ from the defaults
  // -1 and 0 of a record without a store, so a getter that answered before filling would be
  // noticed.
  brerror_t fill(ZVVFSMetadata* r) override {
    fills++;
    r->setName("filled.jpg");
    r->setParent("7");
    r->setSize(1234);
    r->setCTime(11);
    r->setMTime(22);
    r->setType(0);
    return 0;
  }
  int fills = 0;
  std::string listed;

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }
};

// Chooses which resource slots with_resources fills: thumbnail, preview and streaming, in that
// order.
struct Sub {
  bool tn, pv, st;
};

// Returns a record without a store, with one reference that the caller must drop. A null MIME type
// leaves the resource without a type of its own; the streaming resource gets none in any case.
Record* with_resources(const char* id, Sub s, const char* tnMime = nullptr, const char* pvMime = nullptr) {
  Record* r = new Record(nullptr, id);
  const struct {
    bool on;
    int slot;
    const char* mime;
  } slots[] = {{s.tn, ZVVFSMETADATA_RES_THUMBNAIL, tnMime},
               {s.pv, ZVVFSMETADATA_RES_PREVIEW, pvMime},
               {s.st, ZVVFSMETADATA_RES_STREAMING, nullptr}};
  for (auto& sl : slots) {
    if (!sl.on) continue;
    ZVVFSResource* res = new ZVVFSResource(sl.mime, nullptr);
    r->setResource(sl.slot, res);
    // The record keeps the resource in its slot from here on, so the reference from new is given
    // up.
    res->dnref();
  }
  return r;
}

TEST(ZVVFSMetadata, StreamIdsFollowTheResources) {
  struct {
    Sub sub;
    ZVMetadataFileStreamType_e type;
    const char* want;  // NULL: BRERR_NOENT
  } cases[] = {
      {{false, false, false}, ZVMETADATAFILESTREAM_PRIMARY, "abc"},
      {{false, true, false}, ZVMETADATAFILESTREAM_THUMBNAIL, "XQXTN-abc"},
      {{true, false, false}, ZVMETADATAFILESTREAM_THUMBNAIL, "XQXTN-abc"},
      {{false, false, false}, ZVMETADATAFILESTREAM_THUMBNAIL, nullptr},
      {{false, true, false}, ZVMETADATAFILESTREAM_PREVIEW, "XQXPV-abc"},
      {{true, false, false}, ZVMETADATAFILESTREAM_PREVIEW, nullptr},
      {{false, false, true}, ZVMETADATAFILESTREAM_STREAMING, "XQXST-abc"},
      {{true, true, false}, ZVMETADATAFILESTREAM_STREAMING, nullptr},
      {{true, true, true}, ZVMETADATAFILESTREAM_OTHER3, nullptr},
      {{true, true, true}, ZVMETADATAFILESTREAM_NONE, nullptr},
  };
  // A thumbnail request is also met by a preview, still under the XQXTN prefix, but a preview
  // request is not met by a thumbnail. OTHER3 and NONE have no id even when the three slots are
  // filled.
  for (auto& c : cases) {
    Record* r = with_resources("abc", c.sub);
    char buf[32];
    int n = r->getStreamID(c.type, buf, sizeof buf);
    if (c.want == nullptr) {
      EXPECT_EQ(n, BRERR_NOENT) << c.type;
    } else {
      EXPECT_EQ(n, (int)strlen(c.want));
      EXPECT_STREQ(buf, c.want);
      EXPECT_EQ(r->getStreamID(c.type, nullptr, 0), n) << "NULL only measures";
    }
    r->dnref();
  }
  Record* r = with_resources("abcdef", {true, false, false});
  char small[5];
  // "XQXTN-abcdef" has 12 characters. The 5-byte buffer receives four of them and a terminator,
  // while the result stays the full length, so a caller detects truncation by comparing it with
  // the buffer size.
  EXPECT_EQ(r->getStreamID(ZVMETADATAFILESTREAM_THUMBNAIL, small, sizeof small), 12);
  EXPECT_STREQ(small, "XQXT");
  r->dnref();
}

TEST(ZVVFSMetadata, MimeTypeIsPickedByTheIdPrefix) {
  struct {
    const char* id;
    Sub sub;
    const char* tnMime;
    const char* pvMime;
    const char* want;
  } cases[] = {
      {"XQXTN-1", {false, true, false}, nullptr, "image/pv", "image/pv"},
      {"XQXTN-1", {false, true, false}, nullptr, nullptr, "own/type"},
      {"XQXTN-1", {true, true, false}, "image/tn", "image/pv", "image/tn"},
      {"XQXPV-1", {true, false, false}, "image/tn", nullptr, "own/type"},
      {"XQXPV-1", {false, true, false}, nullptr, "image/pv", "image/pv"},
      {"plain", {true, true, false}, "image/tn", "image/pv", "own/type"},
  };
  // An XQXTN id takes the thumbnail's type, or the preview's when there is no thumbnail. An XQXPV
  // id looks at the preview alone, and an id without a prefix ignores both. Where the chosen
  // resource has no type, the record's own is the answer.
  for (auto& c : cases) {
    Record* r = with_resources(c.id, c.sub, c.tnMime, c.pvMime);
    r->setMime("own/type");
    EXPECT_STREQ(r->getMimeType(), c.want) << c.id;
    r->dnref();
  }
}

TEST(ZVVFSMetadata, DefaultsAndLazyFill) {
  Record* bare = new Record(nullptr, "9");
  EXPECT_STREQ(bare->getID(), "9");
  EXPECT_EQ(bare->getFileName(), nullptr);
  EXPECT_EQ(bare->getFileSize(), -1);
  EXPECT_EQ(bare->getFileType(), 0);
  EXPECT_EQ(bare->getModifiedTime(), 0);
  EXPECT_EQ(bare->commitChanges(0), BRERR_NONE);
  zvtype_t t;
  void* v;
  EXPECT_EQ(bare->getProperty("x", &t, &v), BRERR_NOENT);
  bare->dnref();

  Store* store = new Store();
  Record* r = new Record(store, "42");
  // Construction must not touch the store; the first getter that needs data triggers the fill, and
  // the later getters reuse it.
  EXPECT_EQ(store->fills, 0);
  EXPECT_EQ(r->getFileSize(), 1234);
  EXPECT_EQ(store->fills, 1);
  EXPECT_STREQ(r->getFileName(), "filled.jpg");
  EXPECT_STREQ(r->getParentID(), "7");
  EXPECT_EQ(r->getCreationTime(), 11);
  EXPECT_EQ(r->getModifiedTime(), 22);
  EXPECT_EQ(store->fills, 1) << "filled once";
  IZVIter* it = nullptr;
  // The record adds its own id "42" and hands flags, sort criterion and count on unchanged.
  EXPECT_EQ(r->iterateChildren(&it, 3, "name", nullptr, 0, -1), BRERR_BUSY);
  EXPECT_EQ(store->listed, "42/3/name/-1");
  r->dnref();
  // dnref returns the references left. The record took one on the store, so a zero here shows that
  // it gave it back when it went.
  EXPECT_EQ(store->dnref(), 0u) << "the record released its store";
}

// A file renamed while another thread holds its old name: the old texts
// stay readable until the record goes (the sanitizer build reads freed
// memory here otherwise).
TEST(ZVVFSMetadata, ReplacedNameAndParentStayReadable) {
  Record* r = new Record(nullptr, "3");
  r->setName("before.txt");
  r->setParent("10");
  // These are pointers into the record, not copies, so a setter that freed the replaced text would
  // leave them dangling.
  const char* name = r->getFileName();
  const char* parent = r->getParentID();
  r->setName("after.txt");
  r->setParent("11");
  EXPECT_STREQ(name, "before.txt");
  EXPECT_STREQ(parent, "10");
  EXPECT_STREQ(r->getFileName(), "after.txt");
  EXPECT_STREQ(r->getParentID(), "11");
  r->dnref();
}

TEST(ZVVFSMetadata, IteratingWithoutAStoreIsRefused) {
  LogCapture cap;
  Record* r = new Record(nullptr, "5");
  r->setName("Folder");
  IZVIter* it = nullptr;
  EXPECT_EQ(r->iterateChildren(&it, 0, nullptr, nullptr, 0, -1), BRERR_NOENT);
  EXPECT_EQ(it, nullptr);
  // The message names both the id and the file name, so the record has to be named before the
  // call.
  EXPECT_TRUE(cap.contains("Asked to iterate something we don't support: 5 'Folder'\n"));
  void* p = nullptr;
  EXPECT_EQ(r->getifc(ZVTYPE_IID_IZVMETADATAFILE, &p), BRERR_NONE);
  EXPECT_EQ(p, static_cast<IZVMetadataFile*>(r));
  // Drops the reference that the successful getifc added. The refused getifc below adds none, so
  // one more dnref ends the record.
  r->dnref();
  EXPECT_EQ(r->getifc(ZVTYPE_IID_IZVVFS, &p), BRERR_NOENT);
  r->dnref();
}

// Reads one field as text, with a negative code shown as "ERR-3" so that values and failures fit
// in one table. The result is used as the length, so a field must fit in the 128 bytes.
std::string row(IZVRPCSerializable* s, int index) {
  char buf[128];
  int n = s->getSerializableField(index, buf, sizeof buf);
  if (n < 0) return "ERR" + std::to_string(n);
  // The cast and the unsigned zero select the text overload; the other overload takes a type and a
  // value pointer.
  EXPECT_EQ(s->getSerializableField(index, (char*)nullptr, 0u), n) << "NULL only measures";
  return std::string(buf, (size_t)n);
}

TEST(ZVVFSMetadata, SerializesAsAFile) {
  Record* video = with_resources("77", {true, true, false});
  video->setName("clip.mp4");
  video->setParent("5");
  video->setSize(1234567890123LL);
  video->setCTime(1000);
  video->setMTime(2000);
  IZVRPCSerializable* s = nullptr;
  ASSERT_EQ(video->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, (void**)&s), BRERR_NONE);
  EXPECT_STREQ(s->getSerializablePreferedTypeName(), "file");
  const ZVRPCSerializableField_s* f = s->getSerializableFields(nullptr);
  const char* names[] = {"name",     "fileid",   "spaceid", "parentid",  "mimetype",   "size",       "ctime",
                         "mtime",    "type",     "thumbnail", "preview", "stream",     "filename",   "xcstamp",
                         "tnstamp",  "mdstamp",  "origtime", "streamtype", "livestream", "flvstream", "properties"};
  // The position in this table is the index that getSerializableField takes, so the order matters
  // as much as the names. An entry with a null name ends it.
  for (int i = 0; i < 21; ++i) {
    ASSERT_NE(f[i].name, nullptr) << i;
    EXPECT_STREQ(f[i].name, names[i]);
    EXPECT_EQ(f[i].type, i == 20 ? ZVTYPE_IID_IZVMAP : ZVTYPE_STRING) << i;
  }
  EXPECT_EQ(f[21].name, nullptr);
  const std::string want[] = {"clip.mp4", "77", "0", "5", "video/mp4", "1234567890123", "1000", "2000", "0",
                              "XQXTN-77", "XQXPV-77", "ERR-3", "clip.mp4", "ERR-3", "ERR-3", "ERR-3", "ERR-3",
                              "ERR-3", "77/a.xqx.als.m3u8", "77/a.xqx.als.flv", "ERR-3"};
  // No MIME type was set on the video, yet field 4 reads "video/mp4", which fits the name
  // clip.mp4. Without a streaming resource field 11 is absent, and the playlists in 18 and 19
  // start with the plain id 77.
  for (int i = 0; i < 21; ++i) EXPECT_EQ(row(s, i), want[i]) << names[i];
  EXPECT_EQ(row(s, 99), "ERR-3");
  zvtype_t t = ZVTYPE_OWN;
  void* v = nullptr;
  EXPECT_EQ(s->getSerializableField(20, &t, &v), BRERR_NOENT);
  s->dnref();
  video->dnref();

  // A streaming rendition names its own playlists; a picture has none.
  Record* streamed = with_resources("9", {false, false, true});
  streamed->setName("a.mov");
  ASSERT_EQ(streamed->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, (void**)&s), BRERR_NONE);
  EXPECT_EQ(row(s, 11), "XQXST-9");
  EXPECT_EQ(row(s, 18), "XQXST-9/a.xqx.als.m3u8");
  EXPECT_EQ(row(s, 19), "XQXST-9/a.xqx.als.flv");
  EXPECT_EQ(row(s, 9), "ERR-3");
  s->dnref();
  streamed->dnref();
  Record* photo = with_resources("3", {false, false, false});
  photo->setName("p.jpg");
  photo->setMime("image/jpeg");
  ASSERT_EQ(photo->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, (void**)&s), BRERR_NONE);
  EXPECT_EQ(row(s, 4), "image/jpeg");
  // The picture has neither a streaming resource nor a video type, so no playlist is named for it.
  EXPECT_EQ(row(s, 18), "ERR-3");
  s->dnref();
  photo->dnref();
}

TEST(ZVVFSMetadataDeathTest, UnservedOperationsAbortNamingThemselves) {
  // EXPECT_DEATH runs the block in a child process and matches the text against its stderr, so the
  // log must be sent there first. The record needs no dnref, since the child ends.
  EXPECT_DEATH(
      {
        log_to_stderr();
        Record* r = new Record(nullptr, "1");
        brerror__discard(r->setFileSize(10));  // aborts before it returns
      },
      "ZVVFSMetadata::setFileSize");
  EXPECT_DEATH(
      {
        log_to_stderr();
        Record* r = new Record(nullptr, "1");
        brerror__discard(r->moveMetadata(nullptr, "x", 0));  // aborts before it returns
      },
      "ZVVFSMetadata::moveMetadata");
}

}  // namespace
