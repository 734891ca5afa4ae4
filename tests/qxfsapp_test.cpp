// The drive core over an in-memory service: ids, path lookup, create, move
// and delete, the open tables and the modes' fixed nodes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "qxfsapp.h"
#include "qxfssettings.h"
#include "testsupport.h"
#include "qxfsfakevfs.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvproperties.h"

namespace {

// Two separate number series, each starting at 64. Nodes are numbered as they are first looked up
// (folder 64, then file 65), and open files and folders share the other series (file handle 64,
// then directory handle 65). The same number can therefore stand for a node and a handle at once.
TEST(QXFSAppIds, FirstNodeAndHandleAre64AndFilesAndFoldersShareNumbers) {
  FakeStore store;
  FakeDrive d(&store);
  std::string dir = store.add("0", "d", 1);
  store.add(dir, "f", 0, "x");
  QXFSNode* dn = d.child(1, "d");
  ASSERT_NE(dn, nullptr);
  EXPECT_EQ(dn->getNodeID(), 64u);
  QXFSNode* fn = d.child(dn->getNodeID(), "f");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->getNodeID(), 65u);
  IQXFSOpenFile* h = d.core->openFile(fn, QXFSOF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->getFileDescriptor(), 64u);
  IQXFSOpenDirectory* c = d.core->openDirectory(dn);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getDirectoryDescriptor(), 65u);
  EXPECT_EQ(d.core->releaseOpenDirectory(65), BRERR_NONE);
  EXPECT_EQ(d.core->releaseOpenFile(64), BRERR_NONE);
  // The first release took 64 out of the open table, so a second one is answered just like 999, a
  // number never handed out.
  EXPECT_EQ(d.core->releaseOpenFile(64), BRERR_NOENT);
  EXPECT_EQ(d.core->releaseOpenFile(999), BRERR_NOENT);
  // Releasing a number only clears its table entry; the pointer from the open call carries a
  // reference of its own, which still has to be dropped.
  c->dnref();
  h->dnref();
  fn->dnref();
  dn->dnref();
}

// A leading slash is optional and repeated slashes count as one, but a trailing slash finds
// nothing, even after an existing folder. NULL, an empty path and "/" all mean the root.
TEST(QXFSAppPath, LookupTable) {
  FakeStore store;
  FakeDrive d(&store);
  std::string a = store.add("0", "a", 1);
  std::string b = store.add(a, "b", 1);
  store.add(b, "c.txt", 0, "c");
  const struct {
    const char* path;
    const char* name;  // NULL: no node; "" the root
  } cases[] = {
      {NULL, ""},
      {"", ""},
      {"/", ""},
      {QXFS_STATUSFILE_NAME, QXFS_STATUSFILE_NAME},
      {"/a", "a"},
      {"/a/b/c.txt", "c.txt"},
      {"//a//b///c.txt", "c.txt"},
      {"a/b", "b"},
      {"/a/missing/c.txt", NULL},
      {"/a/b/", NULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path != NULL ? c.path : "(null)");
    IQXFSNode* n = d.core->getNodeByPath(c.path);
    // With no node expected there is no reference to drop, so the case ends here.
    if (c.name == NULL) {
      EXPECT_EQ(n, nullptr);
      continue;
    }
    ASSERT_NE(n, nullptr);
    // An empty name in the table is only a marker for the root, which is recognised by its id
    // instead of its name.
    if (c.name[0] == 0)
      EXPECT_EQ(n->getNodeID(), QXFS_ROOT_ID);
    else
      EXPECT_STREQ(n->getName(), c.name);
    n->dnref();
  }
}

TEST(QXFSAppChange, CreateRenameMoveDelete) {
  FakeStore store;
  FakeDrive d(&store);
  IQXFSNode* root = d.core->getRootNode();
  IQXFSNode* dir = d.core->createChild(root, "dir", QXFS_NODETYPE_DIR);
  ASSERT_NE(dir, nullptr);
  IQXFSNode* f = d.core->createChild(dir, "f", QXFS_NODETYPE_FILE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(store.creates, 2);
  // Found by name without asking the service.
  IQXFSNode* again = d.core->lookupChild(dir, "f");
  // Pointer equality is meant: the core must hand back the very node that createChild made, not a
  // second object for the same file. The lookup adds a reference, dropped on the next line.
  EXPECT_EQ(again, f);
  again->dnref();
  EXPECT_EQ(store.lookups, 0);
  // Same name: nothing sent.
  EXPECT_EQ(d.core->renameNode(f, "f"), BRERR_NONE);
  EXPECT_EQ(store.moves, 0);
  EXPECT_EQ(d.core->renameNode(f, "g"), BRERR_NONE);
  EXPECT_EQ(store.moves, 1);
  EXPECT_STREQ(f->getName(), "g");
  IQXFSNode* g = d.core->lookupChild(dir, "g");
  EXPECT_EQ(g, f);
  g->dnref();
  // The rename must also retire the old name, or the folder would answer to both "f" and "g" for
  // one file.
  EXPECT_EQ(d.core->lookupChild(dir, "f"), nullptr);
  // Move to the root.
  EXPECT_EQ(d.core->moveNode(f, root, NULL, 0), BRERR_NONE);
  EXPECT_EQ(f->getParentNodeID(), QXFS_ROOT_ID);
  // Delete: out of the node table; its name entry is found stale later.
  uint64_t id = f->getNodeID();
  // The id is read beforehand for the check by number below. The test's own reference keeps f
  // valid after the deletion, until its dnref at the end.
  EXPECT_EQ(d.core->deleteNode(f), BRERR_NONE);
  EXPECT_EQ(d.core->getNodeByID(id), nullptr);
  EXPECT_EQ(d.core->lookupChild(root, "g"), nullptr);
  EXPECT_FALSE(store.has("f2"));
  f->dnref();
  dir->dnref();
  root->dnref();
}

// A replacing move is two requests, delete the old file and then move, so a failed delete must
// stop it before the move. The caller gets the delete's own error code.
TEST(QXFSAppChange, ReplacingMoveTakesTheOldFileFirstAndStopsWhenItStays) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "a", 0, "A");
  const std::string oldB = store.add("0", "b", 0, "B");
  store.add("0", "c", 0, "C");
  QXFSNode* a = d.child(1, "a");
  QXFSNode* c = d.child(1, "c");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  // The old file cannot go: nothing is moved and the failure is the answer.
  store.deleteFault = BRERR_IO;
  // A NULL parent leaves the node in its present folder, so this is a rename onto an existing
  // name; the last argument, 1, allows the replacement.
  EXPECT_EQ(d.core->moveNode(c, NULL, "b", 1), BRERR_IO);
  EXPECT_EQ(store.moves, 0);
  EXPECT_STREQ(c->getName(), "c");
  // The refused attempt changed nothing, so the same target name can now be tried with the other
  // file.
  store.deleteFault = 0;
  EXPECT_EQ(d.core->moveNode(a, NULL, "b", 1), BRERR_NONE);
  EXPECT_EQ(store.moves, 1);
  EXPECT_FALSE(store.has(oldB));
  IQXFSNode* b = d.core->lookupChild(QXFS_ROOT_ID, "b");
  EXPECT_EQ(b, a);
  // The check above does not end the test when it fails, so b may still be NULL here.
  if (b != NULL) b->dnref();
  a->dnref();
  c->dnref();
}

TEST(QXFSAppChange, MoveAcrossServicesRefusedWithoutARequest) {
  FakeStore store;
  // Declared before the drive, so it is destroyed after it: a node still held by the core can
  // reach this store through vfs2 until then.
  FakeStore other("dev2", "svc2");
  FakeDrive d(&store);
  store.add("0", "a", 0);
  FakeVFS* vfs2 = new FakeVFS(&other);
  // The second service is built by hand under node 1. Its id comes from the core's own generator
  // so that it cannot clash with a looked-up node, and addNodeCache then makes it known to the
  // core.
  QXFSNodeService* svc2 = new QXFSNodeService(d.core, d.core->generateNodeID(), 1, vfs2, "Other", NULL, NULL);
  EXPECT_EQ(d.core->addNodeCache(svc2, 0, 0), BRERR_NONE);
  QXFSNode* a = d.child(1, "a");
  ASSERT_NE(a, nullptr);
  // Counted only after "a" has been looked up, since that may itself ask the service. Any
  // difference below then comes from the move alone.
  int calls = store.calls() + other.calls();
  EXPECT_EQ(d.core->moveNode(a, svc2, NULL, 0), BRERR_NOTAUTH);
  EXPECT_EQ(store.calls() + other.calls(), calls);
  EXPECT_EQ(a->getParentNodeID(), QXFS_ROOT_ID);
  // Nodes without a record cannot be moved or deleted.
  IQXFSNode* root = d.core->getRootNode();
  EXPECT_EQ(d.core->deleteNode(root), BRERR_NOTAUTH);
  EXPECT_EQ(d.core->renameNode(root, "x"), BRERR_NOTAUTH);
  root->dnref();
  a->dnref();
  svc2->dnref();
  vfs2->dnref();
}

// Mode 1 alone has the Team Folders node and mode 2 alone has a named root, while the status file
// can be reached by id in all three.
TEST(QXFSAppModes, FixedNodesOfEachMode) {
  const struct {
    int mode;
    const char* rootName;
    bool team;
  } cases[] = {{0, "", false}, {1, "", true}, {2, "Kestrune Team Folders", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeStore store;
    FakeDrive d(&store, c.mode);
    IQXFSNode* root = d.core->getRootNode();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getName(), c.rootName);
    EXPECT_NE(root->getNodeType(), 0);
    IQXFSNode* team = d.core->getNodeByID(QXFS_TEAMFOLDERS_ID);
    EXPECT_EQ(team != nullptr, c.team);
    IQXFSNode* status = d.core->getNodeByID(QXFS_STATUSFILE_ID);
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status->getName(), QXFS_STATUSFILE_NAME);
    // The root's listing never shows the status file.
    IQXFSOpenDirectory* dir = d.core->openDirectory(root);
    ASSERT_NE(dir, nullptr);
    IQXFSNode* n = NULL;
    // Each successful call hands over a reference, dropped in the same pass; any other code ends
    // the listing.
    while (dir->getNextChildNode(&n) == BRERR_NONE) {
      EXPECT_NE(n->getNodeID(), QXFS_STATUSFILE_ID);
      n->dnref();
    }
    // In modes 1 and 2 the top level is fixed, so neither the root nor Team Folders accepts a new
    // child.
    if (c.mode != 0) {
      EXPECT_EQ(d.core->createChild(root, "x", 0), nullptr);
      if (team != NULL) {
        EXPECT_EQ(d.core->createChild(team, "x", 0), nullptr);
      }
    }
    QXFSStatFS st;
    EXPECT_EQ(d.core->statFS(&st), BRERR_NONE);
    EXPECT_EQ(st.blockSize, 4096u);
    // The size is the same in each mode: 1073741824 blocks of 4096 bytes make 4 TiB.
    EXPECT_EQ(st.totalBlocks, 1073741824ull);
    EXPECT_EQ(st.freeFiles, 512000ull);
    EXPECT_EQ(d.core->releaseOpenDirectory(dir->getDirectoryDescriptor()), BRERR_NONE);
    dir->dnref();
    status->dnref();
    if (team != NULL) team->dnref();
    root->dnref();
  }
}

TEST(QXFSAppOpen, StreamOpenErrorIsAnsweredAndNoHandleKept) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "f", 0, "abc");
  QXFSNode* f = d.child(1, "f");
  ASSERT_NE(f, nullptr);
  store.readOnly = true;
  IQXFSOpenFile* h = NULL;
  // openFileEx passes on the reason for the refusal, whereas openFile can only answer NULL.
  EXPECT_EQ(d.core->openFileEx(&h, f, QXFSOF_WRITE), BRERR_NOTAUTH);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(d.core->openFile(f, QXFSOF_READ | QXFSOF_WRITE), nullptr);
  // 64 is the first handle number given out, so finding nothing there shows that neither failed
  // open left an entry behind.
  EXPECT_EQ(d.core->getOpenFile(64), nullptr);
  ASSERT_EQ(d.core->openFileEx(&h, f, QXFSOF_READ), BRERR_NONE);
  char buf[8];
  // The answer is the count of bytes read, 3 for "abc", not the size of the buffer.
  EXPECT_EQ(h->read(buf, sizeof buf), 3);
  EXPECT_EQ(d.core->releaseOpenFile(h->getFileDescriptor()), BRERR_NONE);
  h->dnref();
  // A folder has no content stream.
  std::string dir = store.add("0", "d", 1);
  QXFSNode* dn = d.child(1, "d");
  ASSERT_NE(dn, nullptr);
  EXPECT_EQ(d.core->openFileEx(&h, dn, QXFSOF_READ), BRERR_INVAL);
  dn->dnref();
  f->dnref();
}

}  // namespace

namespace {

// Without a sink the refresh runs once at start and then only on demand: no
// repeat is scheduled, so an opener of the root a minute later gets its
// refresh at once (a pending repeat would make the opener skip it).
TEST(QXFSAppRefresh, NoRepeatWithoutASink) {
  FakeStore store;
  FakeDrive d(&store, 2);
  ASSERT_EQ(d.core->start(), BRERR_NONE);
  EXPECT_EQ(d.core->refreshCount(), 1);
  // The drive's clock is moved by hand, in milliseconds, so a minute passes without waiting.
  d.clock += 60000;
  IQXFSNode* root = d.core->getNodeByID(QXFS_ROOT_ID);
  ASSERT_NE(root, nullptr);
  IQXFSOpenDirectory* dir = d.core->openDirectory(root);
  ASSERT_NE(dir, nullptr);
  // Opening the root causes the second refresh; the first was made by start.
  EXPECT_EQ(d.core->refreshCount(), 2);
  EXPECT_EQ(d.core->releaseOpenDirectory(dir->getDirectoryDescriptor()), BRERR_NONE);
  dir->dnref();
  root->dnref();
}

}  // namespace

namespace {

// Builds one album record as the service would list it. With rootId the top folder is a nested
// "root" map; without it the record carries only a file id of its own. The caller receives the
// map's single reference.
ZVMap* albumMap(const char* id, const char* name, const char* rootId) {
  ZVMap* m = new ZVMap(NULL, 256, 256, NULL);
  EXPECT_EQ(m->setAtKey("albumid", id, 0), BRERR_NONE);
  EXPECT_EQ(m->setAtKey("name", name, 0), BRERR_NONE);
  EXPECT_EQ(m->setAtKey("perms", "1", 0), BRERR_NONE);
  // The record stands for its top folder.
  if (rootId == NULL) {
    EXPECT_EQ(m->setAtKey("fileid", "album-top", 0), BRERR_NONE);
  }
  if (rootId != NULL) {
    ZVMap* root = new ZVMap(NULL, 256, 256, NULL);
    EXPECT_EQ(root->setAtKey("fileid", rootId, 0), BRERR_NONE);
    EXPECT_EQ(root->setAtKey("deviceid", "dev1", 0), BRERR_NONE);
    EXPECT_EQ(root->setAtKey("serviceid", "svc1", 0), BRERR_NONE);
    EXPECT_EQ(m->setAtKey("root", ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(root), 0), BRERR_NONE);
    // The album map holds its own reference to the nested map by now, so the local one can go.
    root->dnref();
  }
  return m;
}

// Lists the children of Team Folders, joined by "|" in listing order, for example "Rooted|NoRoot";
// an empty listing gives an empty text. The drive must be in a mode that has this node, as mode 1
// does.
std::string teamFolders(QXFSApp* core) {
  IQXFSNode* team = core->getNodeByID(QXFS_TEAMFOLDERS_ID);
  IQXFSOpenDirectory* d = core->openDirectory(team);
  std::string out;
  IQXFSNode* c = NULL;
  while (d != NULL && d->getNextChildNode(&c) == BRERR_NONE) {
    out += std::string(out.empty() ? "" : "|") + c->getName();
    c->dnref();
  }
  if (d != NULL) {
    EXPECT_EQ(core->releaseOpenDirectory(d->getDirectoryDescriptor()), BRERR_NONE);
    d->dnref();
  }
  team->dnref();
  return out;
}

// Albums without a root file are shown only when "ignoreweirdalbums" is
// "0"; an album no longer listed leaves "Team Folders".
TEST(QXFSAppAlbums, RootlessAlbumsAndRemoval) {
  // The cast gives all three elements one type; a bare NULL would keep the compiler from deducing
  // the list's type.
  for (const char* pref : {(const char*)NULL, "1", "0"}) {
    SCOPED_TRACE(pref != NULL ? pref : "absent");
    DrivePref prefs("ignoreweirdalbums", pref);
    ASSERT_TRUE(prefs.ok());
    {
      FakeStore store;
      FakeDrive d(&store, 1);
      brlist_s* list = NULL;
      ASSERT_EQ(brlist__new(&list), BRERR_NONE);
      ASSERT_EQ(brlist__append(list, albumMap("a1", "Rooted", "r1")), BRERR_NONE);
      ASSERT_EQ(brlist__append(list, albumMap("a2", "NoRoot", NULL)), BRERR_NONE);
      IZVIter* it = NULL;
      // With ZVOBJITER_TAKE the iterator takes over the list and the maps in it, so the test
      // releases only the iterator.
      ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_IID_IZVMAP, list, ZVOBJITER_TAKE), BRERR_NONE);
      EXPECT_EQ(d.core->updateAlbumsFromMaps(it, QXFS_TEAMFOLDERS_ID), BRERR_NONE);
      it->dnref();
      bool shown = pref != NULL && strcmp(pref, "0") == 0;
      EXPECT_EQ(teamFolders(d.core), shown ? "Rooted|NoRoot" : "Rooted");
      // The next listing without "Rooted" removes it.
      ASSERT_EQ(brlist__new(&list), BRERR_NONE);
      // A listing is the full state, not a set of changes: what it leaves out is removed. Where
      // rootless albums are hidden, this leaves the folder empty.
      ASSERT_EQ(brlist__append(list, albumMap("a2", "NoRoot", NULL)), BRERR_NONE);
      ASSERT_EQ(ZVObjIter__new(&it, ZVTYPE_IID_IZVMAP, list, ZVOBJITER_TAKE), BRERR_NONE);
      EXPECT_EQ(d.core->updateAlbumsFromMaps(it, QXFS_TEAMFOLDERS_ID), BRERR_NONE);
      it->dnref();
      EXPECT_EQ(teamFolders(d.core), shown ? "NoRoot" : "");
      // The name must be gone from lookups too, not just from the directory listing.
      EXPECT_EQ(d.core->lookupChild(QXFS_TEAMFOLDERS_ID, "Rooted"), nullptr);
    }
  }
}

// A hosting process's set-up reads the account and the URLs from its own
// store (the files URL derived from the API URL when absent), keeps the
// store and the pool with a reference each, and lets both go again.
TEST(QXFSAppHosted, InitTakesTheStoreAndPoolAndDeinitLetsThemGo) {
  ScratchFolder prefs("qxfshosted");
  EnvScope dir("KESTRUNE_PREFS_DIR", prefs.path().c_str());
  // Keys and values alternate up to the closing NULL. There is no entry for the files URL, so that
  // init has to derive it.
  static const char* const defaults[] = {"svcurl", "http://127.0.0.1:9/svc/api", "svcuser", "host@kestrune.test",
                                         "svcurlsecure", "https://127.0.0.1:10/svc/api", NULL};
  ZVProperties* props = NULL;
  ASSERT_EQ(ZVPropertiesMacOS__new(&props, "com.kestrune.hostedtest", defaults), BRERR_NONE);
  EXPECT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 4);
  // The globals belong to the whole test process. They are put aside and cleared here, then
  // restored at the end, so that other tests find them unchanged.
  ZVProperties* oldProp = g_prop;
  IZVHTTPConnPool* oldPool = g_pool;
  g_prop = NULL;
  g_pool = NULL;
  ASSERT_EQ(QXFSApp__init(props, pool), BRERR_NONE);
  EXPECT_EQ(g_prop, props);
  EXPECT_EQ(g_pool, static_cast<IZVHTTPConnPool*>(pool));
  EXPECT_STREQ(g_svcurl, "http://127.0.0.1:9/svc/api");
  EXPECT_STREQ(g_user, "host@kestrune.test");
  EXPECT_STREQ(g_password, "");
  ASSERT_NE(g_zvsvcurl__secure, nullptr);
  EXPECT_EQ(g_zvsvcurl__secure->getPort(), 10u);
  // rfind with position 0 matches only at the very start, so this tests a prefix: the derived URL
  // keeps the host and port 9 of the plain API URL, not port 10 of the secure one.
  EXPECT_EQ(std::string(g_svcfileurl).rfind("http://127.0.0.1:9/", 0), 0u) << g_svcfileurl;
  QXFSApp__deinit();
  EXPECT_EQ(g_prop, nullptr);
  EXPECT_EQ(g_pool, nullptr);
  // Each is left with the test's own reference alone: one more release
  // frees it, which the sanitizer builds would report if it were early.
  EXPECT_EQ(props->dnref(), 0u);
  EXPECT_EQ(pool->dnref(), 0u);
  g_prop = oldProp;
  g_pool = oldPool;
}

}  // namespace
