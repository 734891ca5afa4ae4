// Drive nodes: unique display names, sizes, attributes and the modified
// time of a file with an open writer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qxfsapp.h"
#include "qxfsfakevfs.h"
#include "qxfsstatus.h"
#include "zvmap.h"

namespace {

QXFSNodeService* service(FakeDrive& d, IZVVFS* vfs, const char* name, const char* second = NULL) {
  return new QXFSNodeService(d.core, d.core->generateNodeID(), 1, vfs, name, second, NULL);
}

TEST(QXFSNodeNames, UniqueAmongOneServiceFreedNamesReused) {
  FakeStore store;
  FakeDrive d(&store, 1);
  FakeVFS* vfs = new FakeVFS(&store);
  QXFSNodeService* a = service(d, vfs, "Photos");
  QXFSNodeService* b = service(d, vfs, "Photos");
  EXPECT_STREQ(a->getName(), "Photos");
  EXPECT_STREQ(b->getName(), "Photos 1");
  // A name becomes free again when its node is destroyed: with a released, c gets the plain
  // "Photos" and not "Photos 2".
  a->dnref();
  QXFSNodeService* c = service(d, vfs, "Photos");
  EXPECT_STREQ(c->getName(), "Photos");
  // Another service may show the same name.
  FakeStore other("dev2", "svc2");
  // The second store has other device and service ids, so its names are counted separately.
  FakeVFS* vfs2 = new FakeVFS(&other);
  QXFSNodeService* e = service(d, vfs2, "Photos");
  EXPECT_STREQ(e->getName(), "Photos");
  // A two-part name is never registered nor suffixed.
  QXFSNodeService* w1 = service(d, vfs, "Work", "NAS");
  QXFSNodeService* w2 = service(d, vfs, "Work", "NAS");
  EXPECT_STREQ(w1->getName(), "Work (NAS)");
  EXPECT_STREQ(w2->getName(), "Work (NAS)");
  EXPECT_EQ(QXFSNodeService__isNameEqual(c, "Photos"), 1);
  EXPECT_EQ(QXFSNodeService__isNameEqual(c, "Videos"), 0);
  for (QXFSNodeService* n : {b, c, e, w1, w2}) n->dnref();
  vfs->dnref();
  vfs2->dnref();
}

// The plain name and the suffixes 1 to 1000 make 1001 different names. The node at index 1001
// finds them all taken and still gets "X 1000", so a name is not a unique key past that point.
TEST(QXFSNodeNames, The1002ndTakesX1000EvenThoughTaken) {
  FakeStore store;
  FakeDrive d(&store, 1);
  FakeVFS* vfs = new FakeVFS(&store);
  std::vector<QXFSNodeService*> nodes;
  for (int i = 0; i < 1002; i++) nodes.push_back(service(d, vfs, "X"));
  EXPECT_STREQ(nodes[0]->getName(), "X");
  EXPECT_STREQ(nodes[1]->getName(), "X 1");
  EXPECT_STREQ(nodes[1000]->getName(), "X 1000");
  EXPECT_STREQ(nodes[1001]->getName(), "X 1000");
  for (QXFSNodeService* n : nodes) n->dnref();
  vfs->dnref();
}

TEST(QXFSNodeSizes, FolderServiceAndStatusFile) {
  FakeStore store;
  FakeDrive d(&store);
  std::string dir = store.add("0", "d", 1);
  store.add("0", "f", 0, "hello");
  QXFSNode* dn = d.child(1, "d");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(dn, nullptr);
  ASSERT_NE(fn, nullptr);
  // The 4096 is supplied by the node: a folder's FakeRecord reports size 0. For a file the size
  // comes from the content, here the 5 bytes of "hello".
  EXPECT_EQ(dn->getSize(), 4096);
  EXPECT_EQ(fn->getSize(), 5);
  IQXFSNode* root = d.core->getRootNode();
  EXPECT_EQ(root->getSize(), 0);
  EXPECT_EQ(root->getNodeType(), QXFS_NODETYPE_DIR);
  IQXFSNode* status = d.core->getNodeByID(QXFS_STATUSFILE_ID);
  EXPECT_EQ(status->getSize(), qxfsstatus__length());
  // Static nodes refuse changes except the modified time.
  EXPECT_EQ(status->setFileSize(1), BRERR_NOTAUTH);
  EXPECT_EQ(status->setModifiedTime(42), BRERR_NONE);
  EXPECT_EQ(status->getModifiedTime(), 42);
  status->dnref();
  root->dnref();
  dn->dnref();
  fn->dnref();
}

TEST(QXFSNodeAttributes, AlbumPermsAndPlainService) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "f", 0, "x");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  void* v = NULL;
  // A plain service has no perms to report, and that answer is kept apart from the one for an
  // attribute name that is not known.
  EXPECT_EQ(fn->getAttribute("perms", NULL, &v), BRERR_NOENT);
  EXPECT_EQ(fn->getAttribute("other", NULL, &v), BRERR_BADSTATE);
  fn->dnref();
  // The first character decides: "01" reads as "0", and the empty string, whose first character is
  // the terminator, reads as "1".
  for (const char* perms : {"0", "01", "1", ""}) {
    SCOPED_TRACE(perms);
    ZVMap* map = new ZVMap(NULL, 8, 8, NULL);
    ASSERT_EQ(map->setStringAtKey("perms", perms, (unsigned)strlen(perms), 0), BRERR_NONE);
    ASSERT_EQ(map->setStringAtKey("fileid", "0", 1, 0), BRERR_NONE);
    QXFSVFSRPCAlbumInfo* info = new QXFSVFSRPCAlbumInfo(map);
    FakeVFS* vfs = new FakeVFS(&store);
    IZVMetadataFile* rootRec = NULL;
    ASSERT_EQ(vfs->getFileByMap(map, &rootRec), BRERR_NONE);
    // The album node is built with the core's table lock held, and the lock is let go before the
    // node is queried.
    brmutex__lock(d.core->tableLock());
    QXFSNodeServiceAlbum* album =
        new QXFSNodeServiceAlbum(d.core, d.core->generateNodeID(), 2, vfs, 0, "a1", "Album", info, rootRec);
    brmutex__unlock(d.core->tableLock());
    zvtype_t t = ZVTYPE_STRING;
    ASSERT_EQ(album->getAttribute("perms", &t, &v), BRERR_NONE);
    EXPECT_STREQ((const char*)v, perms[0] == '0' ? "0" : "1");
    album->dnref();
    rootRec->dnref();
    vfs->dnref();
    info->dnref();
    map->dnref();
  }
}

TEST(QXFSNodeChanges, EachChangeIsCommittedAndReadBackAndNeedsTheRecord) {
  // Declared before the drive, so the one-entry cache setting is there when the core is built and
  // is dropped after the core is gone.
  DrivePref pref("nodecachesize", "1");
  ASSERT_TRUE(pref.ok());
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "f", 0, "x");
  store.add("0", "g", 0, "y");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  // Counted from here, so commits made during the setup do not matter.
  int commits = store.commits;
  EXPECT_EQ(fn->setMimeType("text/x-note"), BRERR_NONE);
  EXPECT_STREQ(fn->getMimeType(), "text/x-note");
  EXPECT_EQ(fn->setCreationTime(777000), BRERR_NONE);
  EXPECT_EQ(fn->getCreationTime(), 777000);
  EXPECT_EQ(fn->setAttribute("color", ZVTYPE_STRING, (void*)"red"), BRERR_NONE);
  EXPECT_EQ(store.commits, commits + 3);
  // Properties live on the record, not in the store, so this has to get the cached record that was
  // changed; a fresh one would have no color.
  IZVMetadataFile* rec = NULL;
  ASSERT_EQ(d.core->lookupFLRUByNode(fn, &rec), BRERR_NONE);
  EXPECT_EQ(static_cast<FakeRecord*>(rec)->props["color"], "red");
  rec->dnref();
  // A refused change is answered and not committed.
  EXPECT_EQ(fn->setAttribute("size", ZVTYPE_INT, NULL), BRERR_INVAL);
  EXPECT_EQ(store.commits, commits + 3);
  // A record that can be neither found in the cache nor fetched: nothing
  // changes, nothing is committed.
  QXFSNode* gn = d.child(1, "g");  // the one-entry cache drops f's record
  ASSERT_NE(gn, nullptr);
  // Both ways to the record are closed now: g's lookup took the one cache slot and a fetch by id
  // fails. The setters then answer BRERR_BADSTATE in place of the fetch error.
  store.getFault = BRERR_CONNRESET;
  EXPECT_EQ(fn->setMimeType("a/b"), BRERR_BADSTATE);
  EXPECT_EQ(fn->setCreationTime(1), BRERR_BADSTATE);
  EXPECT_EQ(fn->setAttribute("color", ZVTYPE_STRING, (void*)"blue"), BRERR_BADSTATE);
  EXPECT_EQ(store.commits, commits + 3);
  store.getFault = 0;
  gn->dnref();
  fn->dnref();
}

TEST(QXFSNodeTimes, ModifiedTimeWithAnOpenWriterWaitsForItsCommit) {
  FakeStore store;
  FakeDrive d(&store);
  std::string id = store.add("0", "f", 0, "x");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  IQXFSOpenFile* w = d.core->openFile(fn, QXFSOF_WRITE);
  ASSERT_NE(w, nullptr);
  int commits = store.commits;
  // Answers success, yet with a writer open neither the store nor the visible time changes; 1000
  // is the time the store gave the entry when it was added.
  EXPECT_EQ(fn->setModifiedTime(5000), BRERR_NONE);
  EXPECT_EQ(store.commits, commits);
  EXPECT_EQ(fn->getModifiedTime(), 1000);
  // The writer's release commits it.
  EXPECT_EQ(d.core->releaseOpenFile(w->getFileDescriptor()), BRERR_NONE);
  w->dnref();
  EXPECT_EQ(store.commits, commits + 1);
  {
    // Here entries is read directly, so the test takes the lock that the store's own methods take.
    std::lock_guard<std::mutex> g(store.mu);
    EXPECT_EQ(store.entries[id].mtime, 5000);
  }
  // Without a writer it commits at once.
  EXPECT_EQ(fn->setModifiedTime(6000), BRERR_NONE);
  EXPECT_EQ(store.commits, commits + 2);
  fn->dnref();
}

}  // namespace
