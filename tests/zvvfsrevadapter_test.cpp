/*
 * Checks the adapter that presents a store of metadata records as files with separate resources. A
 * test puts records into a fake store, looks them up through the adapter and compares what the
 * file interface reports with what the record holds or was asked. Opening, creating and deleting
 * are followed down to the store, and listings are read both as adapted files and as the store's
 * own records. Files, resources, streams and iterators are counted references that the test
 * releases itself.
 */
#include "zvvfsrevadapter.h"

#include <gtest/gtest.h>

#include <string>

#include "zvvfsfake.h"

namespace {

// Members are initialised in the order they are declared, and vfs is built from store, so store
// must stay first. The destructor releases the adapter before the store it wraps.
struct World {
  FakeVFS* store = new FakeVFS("svc1", "My Service");
  ZVVFSBaseRevAdapter* vfs = new ZVVFSBaseRevAdapter(NULL, store);
  ~World() {
    vfs->dnref();
    store->dnref();
  }
  IZVVFSFile* file(FakeRecord* r) {
    IZVVFSFile* f = nullptr;
    // EXPECT is used because a gtest ASSERT cannot return from a function with a result. After a
    // failed lookup the caller may therefore get null. Otherwise it owns a reference.
    EXPECT_EQ(vfs->getFileByID(r->getID(), &f), BRERR_NONE);
    return f;
  }
};

// Finds the field's index by name in the table, which ends at a null name, and reads it as text. A
// code such as -3 becomes "<-3>", distinct from "<no field>" for a name the table lacks.
std::string field(IZVVFSFile* f, const char* name) {
  const ZVRPCSerializableField_s* t = ZVVFS2__getSerializableFields(NULL);
  for (int i = 0; t[i].name != NULL; i++) {
    if (strcmp(t[i].name, name) != 0) continue;
    char buf[256];
    int n = ZVVFS2__getSerializableFieldStr(f, i, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf);
  }
  return "<no field>";
}

// Collects the stream in pieces of up to 64 bytes. An error ends the loop just like the end of the
// data, so a caller sees it as missing text.
std::string readAll(IZVStream* s) {
  std::string out;
  char buf[64];
  for (;;) {
    brssize_t n = s->read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST(ZVVFSRevAdapter, ProbedResourcesAndTheirFields) {
  World w;
  FakeRecord* photo = w.store->file(w.store->root, "p.jpg", std::string(5000, 'x'));
  photo->setMTime(1234);
  photo->setCTime(1000);
  photo->setMime("image/jpeg");
  photo->setContent(ZVMETADATAFILESTREAM_PREVIEW, "preview");
  photo->streams[ZVMETADATAFILESTREAM_PREVIEW].info = true;
  // Differs from the file's "image/jpeg", so an answer taken from the wrong place would show.
  photo->streams[ZVMETADATAFILESTREAM_PREVIEW].mime = "image/png";
  IZVVFSFile* f = w.file(photo);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(photo->opens, 4);  // primary, tn, pv and st probed once each

  IZVVFSResource* pv = nullptr;
  ASSERT_EQ(f->getResource(ZVVFS2_RES_PV, &pv), BRERR_NONE);
  EXPECT_EQ(pv->getResourceType(), ZVVFS2_RES_PV);
  EXPECT_STREQ(pv->getResourceMimeType(), "image/png");
  EXPECT_EQ(pv->getResourceSize(), 7);
  pv->dnref();
  // The output pointer may be null when the caller just wants to know whether a resource exists.
  // The preview does not stand in for the missing thumbnail.
  EXPECT_EQ(f->getResource(ZVVFS2_RES_TN, NULL), BRERR_NOENT);
  EXPECT_EQ(f->getResource(ZVVFS2_RES_HD, NULL), BRERR_NOENT);

  struct Case {
    const char* name;
    std::string want;
  } cases[] = {{"thumbnail", "<-3>"},
               {"preview", std::string(photo->getID()) + "/pv"},
               {"size", "5000"},
               {"mtime", "1234"},  // the primary's times stand in for the file's
               {"ctime", "-1"},    // a made-up primary information has no creation time
               {"type", "0"},
               {"mimetype", "image/jpeg"}};
  for (const Case& c : cases) EXPECT_EQ(field(f, c.name), c.want) << c.name;
  EXPECT_EQ(f->getFileModifiedTime(), 1234);
  f->dnref();
}

TEST(ZVVFSRevAdapter, OpenPassesTheSizeOnce) {
  World w;
  FakeRecord* r = w.store->file(w.store->root, "v.mov", std::string(5000, 'v'));
  IZVVFSFile* f = w.file(r);
  IZVVFSResource* prim = nullptr;
  ASSERT_EQ(f->getResource(ZVVFS2_RES_PRIMARY, &prim), BRERR_NONE);
  // The size must be known for the cases below, since it is the 5000 that the adapter adds to the
  // options.
  ASSERT_EQ(prim->getResourceSize(), 5000);
  struct Case {
    const char* options;
    const char* reached;
  } cases[] = {
      {"purpose=import", "purpose=import;fsize=5000"},
      {NULL, "fsize=5000"},
      {"", "fsize=5000"},
      {"purpose=import;fsize=7", "purpose=import;fsize=7"},  // the caller's size stays, whole
      {"fsize=123456789012345;purpose=import;a=b", "fsize=123456789012345;purpose=import;a=b"},
  };
  // The size is appended after a semicolon, but null or empty options get no leading one. If the
  // caller already gives fsize, first or last in the list, the text goes through untouched.
  for (const Case& c : cases) {
    IZVStream* s = nullptr;
    ASSERT_EQ(prim->openStream(ZVSTREAM_WRITE | ZVSTREAM_CREATE, c.options, &s), BRERR_NONE);
    EXPECT_EQ(r->openedOptions.back(), c.reached) << (c.options ? c.options : "NULL");
    s->dnref();
  }
  // A stream asks for nothing but a stream; it outlives the file and resource.
  IZVStream* s = nullptr;
  r->setContent(ZVMETADATAFILESTREAM_PRIMARY, "hello");
  ASSERT_EQ(prim->openStream(ZVSTREAM_READ, NULL, &s), BRERR_NONE);
  void* p = nullptr;
  EXPECT_EQ(s->getifc(ZVTYPE_IID_IZVFILESTREAM, &p), BRERR_UNSUPPORTED);
  ASSERT_EQ(s->getifc(ZVTYPE_IID_IZVSTREAM, &p), BRERR_NONE);
  // Returns the reference that the successful getifc added; s still holds its own.
  static_cast<IZVStream*>(p)->dnref();
  prim->dnref();
  f->dnref();
  EXPECT_EQ(readAll(s), "hello");
  EXPECT_EQ(s->close(), BRERR_NONE);
  s->dnref();
  // Without a known size, no size is made up.
  char* none = ZVVFSBaseResourceRevAdapter__options("a=b", 0);
  EXPECT_STREQ(none, "a=b");
  // The text is allocated for the caller, who has to free it.
  free(none);
}

TEST(ZVVFSRevAdapter, SettersNeedAWritableInformation) {
  World w;
  FakeRecord* r = w.store->file(w.store->root, "a.txt", "abc");
  // The null second argument leaves the adapter without resource information. Setters then have
  // nowhere to write and answer BRERR_READONLY, while getters fall back to the record, whose "abc"
  // gives a size of 3.
  ZVVFSBaseResourceRevAdapter* bare = new ZVVFSBaseResourceRevAdapter(r, NULL, w.store);
  EXPECT_EQ(bare->setResourceMimeType("text/plain"), BRERR_READONLY);
  EXPECT_EQ(bare->setResourceSize(9), BRERR_READONLY);
  EXPECT_EQ(bare->getResourceSize(), 3);  // read from the record
  EXPECT_EQ(bare->getResourceType(), ZVVFS2_RES_PRIMARY);
  bare->dnref();

  IZVVFSFile* f = w.file(r);
  IZVVFSResource* tn = nullptr;
  EXPECT_EQ(f->createResource(ZVVFS2_RES_HD, &tn), BRERR_NOENT);
  ASSERT_EQ(f->createResource(ZVVFS2_RES_TN, &tn), BRERR_NONE);
  std::string longMime(200, 'm');
  EXPECT_EQ(tn->setResourceMimeType(longMime.c_str()), BRERR_NONE);
  // The type is cut to 127 characters and the setter still answers BRERR_NONE, so a caller learns
  // of the cut only by reading it back.
  EXPECT_EQ(std::string(tn->getResourceMimeType()), longMime.substr(0, 127));
  EXPECT_EQ(tn->setResourceSize(42), BRERR_NONE);
  EXPECT_EQ(tn->setResourceModifiedTime(77), BRERR_NONE);
  EXPECT_EQ(tn->getResourceSize(), 42);
  EXPECT_EQ(tn->getResourceModifiedTime(), 77);
  IZVVFSResource* again = nullptr;
  ASSERT_EQ(f->createResource(ZVVFS2_RES_TN, &again), BRERR_NONE);
  EXPECT_EQ(again, tn);  // the slot is filled once
  // Both calls returned the same object, but each added a reference, so both are dropped.
  again->dnref();
  tn->dnref();
  f->dnref();
}

TEST(ZVVFSRevAdapter, ChildrenLookupCreationAndName) {
  World w;
  FakeRecord* trip = w.store->folder(w.store->root, "Trip");
  FakeRecord* a = w.store->file(trip, "a.jpg", "A");
  w.store->file(trip, "b.jpg", "BB");

  EXPECT_STREQ(w.vfs->getVFSName(), "My Service");
  EXPECT_STREQ(w.vfs->getVFSID(), "svc1");
  EXPECT_STREQ(w.vfs->getVFSType(), "FAKE");
  IZVVFSFile* root = w.file(w.store->root);
  IZVVFSFile* t = nullptr;
  ASSERT_EQ(root->getNamedChild("Trip", &t), BRERR_NONE);
  EXPECT_EQ(t->getFileType(), ZVVFS2_FOLDER);
  EXPECT_EQ(root->getNamedChild("nope", NULL), BRERR_NOENT);

  // Asked for files, the listing hands out adapters; asked for records, the
  // store's own objects.
  IZVIter* it = nullptr;
  ASSERT_EQ(t->iterateChildren(&it, 0, NULL, NULL, 0, -1), BRERR_NONE);
  std::string names;
  for (;;) {
    // The type is an input as well: it tells the iterator which interface to hand out, so it is
    // set again before each call.
    zvtype_t type = ZVTYPE_IID_IZVVFSFILE;
    void* v = nullptr;
    if (it->getNext(&type, &v) != BRERR_NONE) break;
    IZVVFSFile* c = static_cast<IZVVFSFile*>(v);
    names += std::string(c->getFileName()) + "=" + std::to_string(IZVVFSFile__getPrimaryResourceSize(c)) + ";";
    c->dnref();
  }
  EXPECT_EQ(names, "a.jpg=1;b.jpg=2;");
  it->dnref();
  ASSERT_EQ(t->iterateChildren(&it, 0, NULL, NULL, 0, -1), BRERR_NONE);
  zvtype_t type = ZVTYPE_IID_IZVMETADATAFILE;
  void* v = nullptr;
  ASSERT_EQ(it->getNext(&type, &v), BRERR_NONE);
  EXPECT_EQ(v, static_cast<IZVMetadataFile*>(a));
  static_cast<IZVMetadataFile*>(v)->dnref();
  type = ZVTYPE_IID_IZVVFSFILE;
  // With a null output the iterator still moves on. The folder has two children, so the next call
  // finds the end, BRERR_RANGE.
  EXPECT_EQ(it->getNext(&type, NULL), BRERR_NONE);  // skips b
  type = ZVTYPE_IID_IZVVFSFILE;
  EXPECT_EQ(it->getNext(&type, &v), BRERR_RANGE);
  it->dnref();

  IZVVFSFile* made = nullptr;
  ASSERT_EQ(w.vfs->createFile(t, "c.txt", ZVVFS2_FILE, NULL, &made), BRERR_NONE);
  EXPECT_NE(trip->child("c.txt"), nullptr);
  EXPECT_STREQ(made->getParentID(), trip->getID());
  // A second create of the name is the store's refusal.
  IZVVFSFile* dup = nullptr;
  EXPECT_EQ(w.vfs->createFile(t, "c.txt", ZVVFS2_FILE, NULL, &dup), BRERR_EXISTS);
  EXPECT_EQ(dup, nullptr);
  // Deleting removes the file from the store at once, while the adapter object stays usable until
  // its dnref.
  EXPECT_EQ(made->deleteFile(0), BRERR_NONE);
  EXPECT_EQ(trip->child("c.txt"), nullptr);
  made->dnref();
  t->dnref();
  root->dnref();
}

TEST(ZVVFSRevAdapter, NameFromTheManagersLookupFirst) {
  FakeVFS* store = new FakeVFS("svc1", "Root Name");
  FakeVFS* other = new FakeVFS("svc2", "Other Root");
  FakeVFSManager* m = new FakeVFSManager("svc1", "Family Photos");
  ZVVFSBaseRevAdapter* a = new ZVVFSBaseRevAdapter(m, store);
  ZVVFSBaseRevAdapter* b = new ZVVFSBaseRevAdapter(m, other);
  // The manager knows a name for "svc1" alone. It wins over the root's "Root Name", and the lookup
  // is made with the VFS id.
  EXPECT_STREQ(a->getVFSName(), "Family Photos");
  EXPECT_EQ(m->asked, "svc1");
  EXPECT_STREQ(b->getVFSName(), "Other Root");  // the lookup does not know it: the root's name
  a->dnref();
  b->dnref();
  m->dnref();
  store->dnref();
  other->dnref();
}

TEST(ZVVFSRevAdapter, PropertiesWinOverFields) {
  World w;
  FakeRecord* r = w.store->file(w.store->root, "song.mp3", "la");
  // "name" exists both as a property and as the record's field song.mp3, so it shows which one
  // wins. "xcstamp" comes from the properties, while "fileid" and "size" have no property and come
  // from the record.
  r->props["name"] = "from property";
  r->props["xcstamp"] = "s1";
  IZVVFSFile* f = w.file(r);
  IZVMap* m = nullptr;
  ASSERT_EQ(f->getProperties(&m), BRERR_NONE);
  EXPECT_STREQ(m->getStringAtKey("name"), "from property");
  EXPECT_STREQ(m->getStringAtKey("xcstamp"), "s1");
  EXPECT_STREQ(m->getStringAtKey("fileid"), r->getID());  // a field of the record
  EXPECT_STREQ(m->getStringAtKey("size"), "2");
  m->dnref();
  // A single field read finds the property too, not just the map as a whole.
  EXPECT_EQ(field(f, "xcstamp"), "s1");
  f->dnref();
}

}  // namespace
