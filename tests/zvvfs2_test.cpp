/*
 * Exercises the VFS base classes and their helper functions through small in-memory subclasses. A
 * test builds a tree of files by hand, puts a VFS over its root if paths or refusals are at stake,
 * and then checks serialized fields, path lookups, or errors with their log lines. Objects are
 * reference counted: a parent drops its children's references when it is destroyed, so a test
 * releases the root alone, while the VFS merely borrows that root. The failure fields on a file
 * must be set before the call that lists its children.
 */
#include "zvvfs2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "zvvfsfake.h"

namespace {

class Res : public ZVVFSBaseResource {
 public:
  Res(IZVVFSResourceType_e type, const char* mime, int64_t size) : ZVVFSBaseResource(type, mime, size, 5, 6) {}
  // Streams are refused because these tests read a resource's type, MIME type and size, not its
  // bytes.
  brerror_t openStream(unsigned, const char*, IZVStream**) override { return BRERR_UNSUPPORTED; }
};

// A file whose children are a plain list, so the base's getNamedChild runs.
class File : public ZVVFSBaseFile {
 public:
  File(const char* id, const char* name, IZVVFSFileType_e type) : ZVVFSBaseFile(id, "p", name, type) {}
  // Puts a resource into the slot for its type and then drops the creating reference, which leaves
  // the resource to the file.
  void give(IZVVFSResourceType_e type, const char* mime, int64_t size) {
    Res* r = new Res(type, mime, size);
    setResourceSlot(type, r);
    r->dnref();
  }
  // The returned pointer is borrowed. The new file's reference goes into kids and is dropped by
  // the destructor, so callers may chain on the result but must not dnref it.
  File* add(const char* id, const char* name, IZVVFSFileType_e type) {
    File* f = new File(id, name, type);
    kids.push_back(f);
    return f;
  }
  // Has three outcomes: an outright error that leaves *out alone, a full listing in the order of
  // kids, or a listing wrapped so that it ends early with BRERR_NOCONN. This lets a test tell
  // "could not list" from "listed up to a point".
  brerror_t iterateChildren(IZVIter** out, unsigned, const char*, const char*, int, int) override {
    listings++;
    if (listFailure != BRERR_NONE) return listFailure;
    ZVListIterator* it = new ZVListIterator(NULL, ZVTYPE_IID_IZVVFSFILE, ZVLISTITER_OWNLIST, NULL);
    for (File* k : kids) EXPECT_EQ(it->appendChild(static_cast<IZVVFSFile*>(k)), BRERR_NONE);
    *out = listBreaksAfter >= 0 ? static_cast<IZVIter*>(new BrokenListing(it, listBreaksAfter, BRERR_NOCONN)) : it;
    return BRERR_NONE;
  }
  // Without props the call falls through to the base, which refuses with BRERR_NOTIMPL. With props
  // the caller receives a reference of its own and must drop it.
  brerror_t getProperties(IZVMap** out) override {
    if (props == nullptr) return ZVVFSBaseFile::getProperties(out);
    props->upref();
    *out = props;
    return BRERR_NONE;
  }
  using ZVVFSBaseFile::setFileClass;
  using ZVVFSBaseFile::setTimes;

  std::vector<File*> kids;
  ZVMap* props = nullptr;
  int listings = 0;
  brerror_t listFailure = BRERR_NONE;
  int listBreaksAfter = -1;  // >= 0: the listing breaks off after that many

 protected:
  // Protected, so that a File cannot live on the stack or be deleted from outside; its lifetime
  // ends through dnref. Children go first, then the property map if a test attached one.
  ~File() override {
    for (File* k : kids) k->dnref();
    if (props != nullptr) props->dnref();
  }
};

class VFS : public ZVVFSBase {
 public:
  // Stores the pointer without taking a reference, so the caller must keep root alive while the
  // VFS is in use. A null root is allowed and stands for a VFS whose root cannot be found.
  explicit VFS(File* root) : ZVVFSBase("vid", "T", "n", 3), root_(root) {}
  // Resolves the single id "0". A lookup that is given no start has no other way to reach the
  // tree.
  brerror_t getFileByID(const char* id, IZVVFSFile** out) override {
    if (root_ == nullptr || strcmp(id, "0") != 0) return BRERR_NOENT;
    root_->upref();
    *out = root_;
    return BRERR_NONE;
  }

 private:
  File* root_;
};

// Turns a negative result into text such as "<-3>", so that one table column can hold both values
// and errors, and an error cannot pass for an empty string.
std::string field(IZVVFSFile* f, int i) {
  char buf[256];
  int n = ZVVFS2__getSerializableFieldStr(f, i, buf, sizeof buf);
  return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf);
}

// Finds a field's position by name, which keeps the test rows independent of the table order. The
// loop relies on the entry with a NULL name that ends the table.
int fieldIndex(const char* name) {
  const ZVRPCSerializableField_s* t = ZVVFS2__getSerializableFields(NULL);
  for (int i = 0; t[i].name != NULL; i++)
    if (strcmp(t[i].name, name) == 0) return i;
  return -1;
}

TEST(ZVVFS2ResourceTypes, NamesAndLookupAreExact) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{NULL, 0}, {"", 0}, {"primary", 0}, {"tn", 1}, {"pv", 2}, {"hd", 3},
               {"st", 4}, {"ts", 5}, {"HD", -1}, {"tn ", -1}, {"x", -1}};
  // Matching is exact: "HD" and "tn " give -1, while NULL, "" and "primary" all mean type 0.
  for (const Case& c : cases) EXPECT_EQ(IZVVFSResourceType__forName(c.name), c.type) << (c.name ? c.name : "NULL");
  // The round trip holds for type 0 whichever of its accepted spellings the name function returns.
  for (int t = 0; t < 6; t++) EXPECT_EQ(IZVVFSResourceType__forName(IZVVFSResourceType__name(t)), t);
  EXPECT_EQ(IZVVFSResourceType__name(6), nullptr);
  EXPECT_EQ(IZVVFSResourceType__name(-1), nullptr);
}

TEST(ZVVFS2Serialize, TableOrderAndTypes) {
  // The order is part of what is tested, since callers address fields by index; the literal 18
  // used further down is "properties".
  const char* order[] = {"fileid",  "type",       "name",      "parentid", "mimetype",  "size",
                         "ctime",   "mtime",      "origtime",  "xcstamp",  "tnstamp",   "mdstamp",
                         "streamtype", "thumbnail", "preview", "stream",   "livestream", "flvstream",
                         "properties", "metaver",  "filename", "mediatype"};
  const ZVRPCSerializableField_s* t = ZVVFS2__getSerializableFields(NULL);
  for (int i = 0; i < 22; i++) {
    // Must be an assertion: if the table were shorter, its NULL name would fail here and stop the
    // loop before it read past the end.
    ASSERT_STREQ(t[i].name, order[i]);
    EXPECT_EQ(t[i].type, i == 18 ? ZVTYPE_IID_IZVMAP : ZVTYPE_STRING) << order[i];
  }
  EXPECT_EQ(t[22].name, nullptr);
}

// The four files differ in where their MIME type can come from. photo has a primary resource with
// an empty type, folder has no primary resource, album is a folder with an empty type, and bare
// has just a "mime" property.
TEST(ZVVFS2Serialize, FieldsOfFilesAndFolders) {
  File* photo = new File("42", "Beach.JPG", ZVVFS2_FILE);
  photo->give(ZVVFS2_RES_PRIMARY, "", 5000);
  photo->give(ZVVFS2_RES_PV, "image/jpeg", 300);
  // Three distinct values reveal the argument order: 7 comes back as origtime, 8 as mtime and 9 as
  // ctime.
  photo->setTimes(7, 8, 9);
  photo->setFileClass("photo");
  photo->props = new ZVMap("p", 64, 64, NULL);
  // Sets one stamp and leaves out the others, so "xcstamp" reads "x1" while "tnstamp" reports an
  // error.
  EXPECT_EQ(photo->props->setAtKey("xcstamp", "x1", 0), BRERR_NONE);
  File* folder = new File("9", "Trip", ZVVFS2_FOLDER);
  folder->give(ZVVFS2_RES_TN, "image/png", 10);
  File* album = new File("8", "Album.jpg", ZVVFS2_FOLDER);
  album->give(ZVVFS2_RES_PRIMARY, "", 0);  // a folder's empty MIME type is not guessed
  File* bare = new File("5", "notes.zz9", ZVVFS2_FILE);
  bare->props = new ZVMap("p", 64, 64, NULL);
  EXPECT_EQ(bare->props->setAtKey("mime", "text/x-own", 0), BRERR_NONE);

  struct Case {
    IZVVFSFile* file;
    const char* field;
    std::string want;
  } cases[] = {
      {photo, "fileid", "42"},        {photo, "type", "0"},
      {photo, "name", "Beach.JPG"},   {photo, "filename", "Beach.JPG"},
      {photo, "parentid", "p"},       {photo, "mimetype", "image/jpeg"},  // empty MIME: from the name
      {photo, "size", "5000"},        {photo, "ctime", "9"},
      {photo, "mtime", "8"},          {photo, "origtime", "7"},
      {photo, "xcstamp", "x1"},       {photo, "tnstamp", "<-3>"},
      {photo, "streamtype", "full"},  {photo, "thumbnail", "<-3>"},
      {photo, "preview", "42/pv"},    {photo, "stream", "<-3>"},
      {photo, "livestream", "<-3>"},  {photo, "flvstream", "<-3>"},
      {photo, "properties", "<-3>"},  {photo, "mediatype", "photo"},
      {folder, "type", "1"},          {folder, "size", "0"},
      {folder, "mimetype", "application/octet-stream"},  // no content: the name's type
      {album, "mimetype", "<-3>"},    {folder, "thumbnail", "9/tn"},
      {folder, "xcstamp", "<-3>"},    {folder, "mediatype", "<-3>"},
      {bare, "mimetype", "text/x-own"},
  };
  for (const Case& c : cases) EXPECT_EQ(field(c.file, fieldIndex(c.field)), c.want) << c.file->getID() << " " << c.field;

  // The serializable side of the base answers the same.
  IZVRPCSerializable* ser = nullptr;
  ASSERT_EQ(photo->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, (void**)&ser), BRERR_NONE);
  EXPECT_STREQ(ser->getSerializablePreferedTypeName(), "file");
  char buf[8];
  // The text form returns the length without the terminator: "5000" gives 4 and fits the 8-byte
  // buffer.
  EXPECT_EQ(ser->getSerializableField(fieldIndex("size"), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "5000");
  zvtype_t type = 0;
  void* value = nullptr;
  // The object form hands over a reference to the map, which is dropped after the check. Asking it
  // for a text field such as "size" gives BRERR_NOENT instead of a converted value.
  ASSERT_EQ(ser->getSerializableField(fieldIndex("properties"), &type, &value), BRERR_NONE);
  EXPECT_EQ(type, ZVTYPE_IID_IZVMAP);
  EXPECT_STREQ(static_cast<IZVMap*>(value)->getStringAtKey("xcstamp"), "x1");
  static_cast<IZVMap*>(value)->dnref();
  EXPECT_EQ(ser->getSerializableField(fieldIndex("size"), &type, &value), BRERR_NOENT);
  ser->dnref();
  // Without properties the object field is the base's refusal.
  EXPECT_EQ(ZVVFS2__getSerializableFieldObj(folder, 18, &type, &value), BRERR_NOTIMPL);

  photo->dnref();
  folder->dnref();
  album->dnref();
  bare->dnref();
}

// The tree is a/b/c.txt plus a second child of a with a very long name. The rows cover repeated
// slashes and "." being skipped, ".." being refused even where it would stay inside the tree, and
// an empty path giving back the start.
TEST(ZVVFS2Lookup, PathsAgainstATree) {
  File* root = new File("0", ".", ZVVFS2_FOLDER);
  File* a = root->add("1", "a", ZVVFS2_FOLDER);
  File* b = a->add("2", "b", ZVVFS2_FOLDER);
  b->add("3", "c.txt", ZVVFS2_FILE);
  // A 600-character component must match whole, so the lookup may not cut names to a small fixed
  // buffer.
  std::string longName(600, 'n');
  a->add("4", longName.c_str(), ZVVFS2_FOLDER)->add("5", "deep", ZVVFS2_FILE);
  VFS* vfs = new VFS(root);

  struct Case {
    IZVVFSFile* start;
    std::string path;
    brerror_t err;
    const char* id;
  } cases[] = {
      {root, "//./a//b/", BRERR_NONE, "2"},
      {root, "a/../b", BRERR_INVAL, nullptr},
      {root, "..", BRERR_INVAL, nullptr},
      {root, "", BRERR_NONE, "0"},
      {a, "", BRERR_NONE, "1"},
      {a, ".", BRERR_NONE, "1"},
      {root, "A/B/C.TXT", BRERR_NONE, "3"},  // the base matches ignoring case
      {root, "a/b/missing", BRERR_NOENT, nullptr},
      {root, "a/missing/c.txt", BRERR_NOENT, nullptr},
      {nullptr, "a/b/c.txt", BRERR_NONE, "3"},  // no start: the root
      {root, "a/" + longName + "/deep", BRERR_NONE, "5"},
  };
  for (const Case& c : cases) {
    // Starts as null so that the rows that fail can show that the lookup left nothing behind. On
    // success the caller owns a reference and drops it.
    IZVVFSFile* out = nullptr;
    EXPECT_EQ(ZVVFS2__lookupPath(vfs, c.start, c.path.c_str(), &out), c.err) << c.path;
    if (c.id != nullptr && out != nullptr) {
      EXPECT_STREQ(out->getID(), c.id) << c.path;
      out->dnref();
    } else {
      EXPECT_EQ(out, nullptr) << c.path;
    }
  }
  // A NULL result pointer turns the lookup into a plain check that the path exists.
  EXPECT_EQ(ZVVFS2__lookupPath(vfs, root, "a/b", NULL), BRERR_NONE);

  VFS* rootless = new VFS(nullptr);
  // With no start and no root, the error from getFileByID comes back unchanged.
  EXPECT_EQ(ZVVFS2__lookupPath(rootless, NULL, "a", NULL), BRERR_NOENT);
  rootless->dnref();

  // A listing that fails stops the lookup with its error.
  a->listFailure = BRERR_BUSY;
  EXPECT_EQ(ZVVFS2__lookupPath(vfs, root, "a/b", NULL), BRERR_BUSY);
  // So does one that breaks off before the name: it is not "no such child".
  a->listFailure = BRERR_NONE;
  // Breaking off after 0 children hides "b" although it exists, so the answer has to be
  // BRERR_NOCONN and not BRERR_NOENT.
  a->listBreaksAfter = 0;
  EXPECT_EQ(ZVVFS2__lookupPath(vfs, root, "a/b", NULL), BRERR_NOCONN);
  // "b" is the first child of a, so it arrives before the break and the lookup succeeds.
  a->listBreaksAfter = 1;
  EXPECT_EQ(ZVVFS2__lookupPath(vfs, root, "a/b", NULL), BRERR_NONE);
  vfs->dnref();
  root->dnref();
}

TEST(ZVVFS2Bases, RefusalsAndTheirLogLines) {
  LogCapture logs;
  int verbosity = brlog_getverbosity();
  // Many of the refusals are logged at severity 16, so the verbosity is raised to let them
  // through. The old value is put back at the end because the setting outlives this test.
  brlog_setverbosity(16);
  File* root = new File("0", ".", ZVVFS2_FOLDER);
  VFS* vfs = new VFS(root);
  IZVVFSFile* out = nullptr;
  IZVMap* map = nullptr;
  IZVIter* it = nullptr;
  ZVVFS2StatFS st;

  // The calls run while the table is being initialized, so by the time the loop below starts,
  // every result and log line already exists.
  struct Case {
    const char* what;
    brerror_t got;
    brerror_t want;
    const char* domain;
    unsigned severity;  // 0: no log line
  } cases[] = {
      {"getVFSProperties", vfs->getVFSProperties(&map), BRERR_NOTIMPL, "VFSBASE", 2},
      {"moveFile", vfs->moveFile(root, root, "x", &out), BRERR_READONLY, "VFSBASE", 16},
      {"copyFile", vfs->copyFile(root, root, "x", 0, &out), BRERR_NOTIMPL, "VFSBASE", 16},
      {"searchFiles", vfs->searchFiles(&it, 0, NULL, NULL, 0, -1), BRERR_NOTIMPL, "VFSBASE", 2},
      {"createFile", vfs->createFile(root, "x", ZVVFS2_FILE, NULL, &out), BRERR_NOTIMPL, "VFSBASE", 2},
      {"statFS", vfs->statFS(&st), BRERR_NOTIMPL, "", 0},
      {"getProperties", root->ZVVFSBaseFile::getProperties(&map), BRERR_NOTIMPL, "VFSBFILE", 2},
      {"searchChildren", root->searchChildren(&it, 0, NULL, NULL, 0, -1), BRERR_NOTIMPL, "VFSBFILE", 2},
      {"setProperty", root->setProperty("k", "v"), BRERR_READONLY, "VFSBFILE", 16},
      {"setProperty(const char*, zvtype_t", root->setProperty("k", ZVTYPE_INT, (void*)1), BRERR_READONLY, "VFSBFILE", 16},
      {"deleteFile", root->deleteFile(1), BRERR_READONLY, "VFSBFILE", 16},
      {"removeChild", root->removeChild(root, 0), BRERR_READONLY, "VFSBFILE", 16},
      {"createChild", root->createChild("x", ZVVFS2_FILE, NULL, &out), BRERR_READONLY, "VFSBFILE", 16},
      {"createResource", root->createResource(ZVVFS2_RES_TN, NULL), BRERR_READONLY, "VFSBFILE", 16},
  };
  std::vector<LogLine> lines = logs.lines();
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
    // statFS refuses without logging, so its row checks just the error.
    if (c.severity == 0) continue;
    bool seen = false;
    for (const LogLine& l : lines) {
      // One single line must carry the domain, the severity, the method name and the phrase. The
      // row with the open parameter list is there to tell the typed setProperty from the text one.
      if (l.domain == c.domain && l.severity == c.severity && l.text.find(c.what) != std::string::npos &&
          l.text.find("doesn't implement '") != std::string::npos)
        seen = true;
    }
    EXPECT_TRUE(seen) << c.what;
  }
  // None of the refused calls may have touched its output pointer.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(it, nullptr);
  // The text form of setProperty is what a text value reaches.
  logs.clear();
  EXPECT_EQ(root->setProperty("k", ZVTYPE_STRING, (void*)"v"), BRERR_READONLY);
  EXPECT_TRUE(logs.contains("ZVVFSBaseFile::setProperty(const char*, const char*)"));

  EXPECT_EQ(vfs->getMetaVersion(), 0);
  EXPECT_TRUE(logs.contains("VFSBase doesn't implement"));
  // 6 is one past the last resource type. It is answered like an empty slot.
  EXPECT_EQ(root->getResource((IZVVFSResourceType_e)6, NULL), BRERR_NOENT);
  EXPECT_EQ(root->getResource(ZVVFS2_RES_PRIMARY, NULL), BRERR_NOENT);

  EXPECT_STREQ(vfs->getVFSName(), "n");
  EXPECT_EQ(vfs->setVFSName("other"), BRERR_NONE);
  EXPECT_STREQ(vfs->getVFSName(), "other");
  // NULL is a valid name and clears the old one.
  EXPECT_EQ(vfs->setVFSName(NULL), BRERR_NONE);
  EXPECT_EQ(vfs->getVFSName(), nullptr);
  // The flags are the last argument that the VFS constructor passes to its base.
  EXPECT_EQ(vfs->getVFSFlags(), 3u);

  // Interfaces: the base's own ids, and a logged refusal of others.
  logs.clear();
  void* p = nullptr;
  EXPECT_EQ(vfs->getifc(ZVTYPE_IID_IZVVFSFILE, &p), BRERR_NOENT);
  EXPECT_TRUE(logs.contains("Asked for interface 0x10000201"));
  // A successful getifc returns a new reference, hence the dnref that follows.
  EXPECT_EQ(root->getifc(ZVTYPE_IID_IZVVFSFILE, &p), BRERR_NONE);
  static_cast<IZVVFSFile*>(p)->dnref();
  Res* res = new Res(ZVVFS2_RES_ST, "video/mp4", 3);
  EXPECT_EQ(res->getifc(ZVTYPE_IID_IZVVFS2, &p), BRERR_NOENT);
  EXPECT_EQ(res->getResourceType(), ZVVFS2_RES_ST);
  EXPECT_EQ(res->setResourceSize(1), BRERR_READONLY);
  EXPECT_EQ(res->deleteResource(), BRERR_READONLY);
  res->dnref();
  brlog_setverbosity(verbosity);
  vfs->dnref();
  root->dnref();
}

}  // namespace
