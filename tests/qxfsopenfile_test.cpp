// File handles and folder cursors over an in-memory service: stale marking
// and reopening, truncation once, resizing, the status file's snapshot, the
// put-back child and the counts that keep a node's lock alive.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "qxfsapp.h"
#include "qxfsfakevfs.h"
#include "qxfsstatus.h"

namespace {

// The string is cut to the byte count pread answers, so asking for 16 bytes of a 3-byte file gives
// 3 characters. A negative answer turns into "<error>", which then shows up in the failed
// comparison.
std::string readAll(IQXFSOpenFile* h, broff_t at, unsigned n) {
  std::string buf(n, '\0');
  brssize_t got = h->pread(&buf[0], n, at);
  if (got < 0) return "<error>";
  buf.resize((size_t)got);
  return buf;
}

// B reads bytes 0 to 3, A overwrites bytes 4 to 7, and B's next plain read must return exactly
// those. A reopen that lost the position would give "0123" again, and one that was skipped could
// give the old "4567".
TEST(QXFSOpenFileStale, WriterMakesOtherHandlesRereadAtTheirPosition) {
  FakeStore store;
  FakeDrive d(&store);
  std::string id = store.add("0", "f", 0, "0123456789");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  IQXFSOpenFile* a = d.core->openFile(fn, QXFSOF_READ | QXFSOF_WRITE);
  IQXFSOpenFile* b = d.core->openFile(fn, QXFSOF_READ);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  char buf[4];
  ASSERT_EQ(b->read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Taken after both opens and B's first read, so a later difference counts reopens alone.
  int opens = store.opens;
  ASSERT_EQ(a->pwrite("ABCD", 4, 4), 4);
  // B reopens before its read, keeps its position and sees the new bytes.
  ASSERT_EQ(b->read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ABCD");
  EXPECT_EQ(store.opens, opens + 1);
  // A's own reads do not reopen.
  EXPECT_EQ(readAll(a, 0, 10), "0123ABCD89");
  EXPECT_EQ(store.opens, opens + 1);
  // Release takes the handle out of the core and answers the result of the close. The test's own
  // reference is separate and still has to be dropped with dnref.
  EXPECT_EQ(d.core->releaseOpenFile(a->getFileDescriptor()), BRERR_NONE);
  EXPECT_EQ(d.core->releaseOpenFile(b->getFileDescriptor()), BRERR_NONE);
  a->dnref();
  b->dnref();
  fn->dnref();
}

TEST(QXFSOpenFileTruncate, TruncationGoesToTheFirstStreamOnly) {
  FakeStore store;
  FakeDrive d(&store);
  std::string id = store.add("0", "f", 0, "old contents");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  IQXFSOpenFile* t = d.core->openFile(fn, QXFSOF_READ | QXFSOF_WRITE | QXFSOF_TRUNCATE);
  ASSERT_NE(t, nullptr);
  // The contents are gone as soon as the open returns, before a write has been made through the
  // handle.
  EXPECT_EQ(store.contentOf(id), "");
  IQXFSOpenFile* o = d.core->openFile(fn, QXFSOF_READ | QXFSOF_WRITE);
  ASSERT_NE(o, nullptr);
  // This write through the other handle is what makes t stale. If t's reopen used its original
  // flags unchanged, the three bytes would be lost and the read below would give an empty string.
  ASSERT_EQ(o->pwrite("new", 3, 0), 3);
  // t is stale; its reopen must not truncate again.
  EXPECT_EQ(readAll(t, 0, 16), "new");
  EXPECT_EQ(store.contentOf(id), "new");
  EXPECT_EQ(d.core->releaseOpenFile(t->getFileDescriptor()), BRERR_NONE);
  EXPECT_EQ(d.core->releaseOpenFile(o->getFileDescriptor()), BRERR_NONE);
  t->dnref();
  o->dnref();
  // A truncation whose flush fails opens nothing: the open answers the failure.
  store.syncFault = BRERR_IO;
  // Starts as NULL so that the check after the failed open has a defined value to look at.
  IQXFSOpenFile* refused = NULL;
  EXPECT_EQ(d.core->openFileEx(&refused, fn, QXFSOF_WRITE | QXFSOF_TRUNCATE), BRERR_IO);
  EXPECT_EQ(refused, nullptr);
  store.syncFault = 0;
  fn->dnref();
}

TEST(QXFSOpenFileResize, ResizeFlushesAndBothHandlesReread) {
  FakeStore store;
  FakeDrive d(&store);
  std::string id = store.add("0", "f", 0, "0123456789");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  IQXFSOpenFile* w = d.core->openFile(fn, QXFSOF_READ | QXFSOF_WRITE);
  IQXFSOpenFile* r = d.core->openFile(fn, QXFSOF_READ);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(readAll(r, 0, 10), "0123456789");
  // The resize and the two reads after it may add two opens in total, one for each handle. The
  // reads ask for 10 bytes and get the 4 that are left.
  int opens = store.opens;
  ASSERT_EQ(fn->setFileSize(4), BRERR_NONE);
  EXPECT_EQ(fn->getSize(), 4);
  EXPECT_EQ(readAll(r, 0, 10), "0123");
  EXPECT_EQ(readAll(w, 0, 10), "0123");
  EXPECT_EQ(store.opens, opens + 2);
  EXPECT_EQ(d.core->releaseOpenFile(w->getFileDescriptor()), BRERR_NONE);
  EXPECT_EQ(d.core->releaseOpenFile(r->getFileDescriptor()), BRERR_NONE);
  w->dnref();
  r->dnref();
  fn->dnref();
}

// A positioned write names its own offset, so repeating it puts the same bytes in the same place;
// a lost connection is therefore answered with BRERR_TRYAGAIN. A plain write passes the fault
// through as it is, and a full store is no reason to retry in either form.
TEST(QXFSOpenFileErrors, ConnectionResetOfPositionedWriteIsRetried) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "f", 0, "x");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  IQXFSOpenFile* h = d.core->openFile(fn, QXFSOF_WRITE);
  ASSERT_NE(h, nullptr);
  const struct {
    brerror_t fault;
    brssize_t pwriteAnswer;
    brssize_t writeAnswer;
  } cases[] = {{BRERR_CONNRESET, BRERR_TRYAGAIN, BRERR_CONNRESET},
               {BRERR_CONNABORTED, BRERR_TRYAGAIN, BRERR_CONNABORTED},
               {BRERR_NOSPACE, BRERR_NOSPACE, BRERR_NOSPACE}};
  for (const auto& c : cases) {
    store.writeFault = c.fault;
    EXPECT_EQ(h->pwrite("a", 1, 0), c.pwriteAnswer);
    EXPECT_EQ(h->write("a", 1), c.writeAnswer);
  }
  store.writeFault = 0;
  // The last flush failing is the close's answer, and the handle is gone.
  const uint64_t fd = h->getFileDescriptor();
  store.syncFault = BRERR_IO;
  EXPECT_EQ(d.core->releaseOpenFile(fd), BRERR_IO);
  store.syncFault = 0;
  EXPECT_EQ(d.core->getOpenFile(fd), nullptr);
  // Closed: every request answers BRERR_BADSTATE, a second close too.
  char b;
  EXPECT_EQ(h->read(&b, 1), BRERR_BADSTATE);
  EXPECT_EQ(h->close(), BRERR_BADSTATE);
  // This reference kept the object alive after the release, which is what allowed the calls on a
  // closed handle above.
  h->dnref();
  fn->dnref();
}

TEST(QXFSOpenFileStatus, ReaderKeepsTheSnapshotItOpened) {
  FakeStore store;
  FakeDrive d(&store);
  // The status text is global to the process, so it is reset before the test and again at its end.
  qxfsstatus__reset();
  qxfsstatus__begin(NULL, NULL, 1, 0);
  qxfsstatus__finish();
  std::string before = g_vqdriveInfo;
  IQXFSNode* st = d.core->getNodeByID(QXFS_STATUSFILE_ID);
  IQXFSOpenFile* h = d.core->openFile(st, QXFSOF_READ);
  ASSERT_NE(h, nullptr);
  // The service is added after the open: the node's size grows at once, while the handle goes on
  // reading the text it was opened with.
  EXPECT_EQ(qxfsstatus__addService("dv", "sv", "Name"), BRERR_NONE);
  EXPECT_GT(st->getSize(), (int64_t)before.size());
  std::string got = readAll(h, 0, 4096);
  // The file's contents include the text's closing NUL. The 4096 bytes asked for must stay larger
  // than the snapshot, or the comparison would see a cut text.
  EXPECT_EQ(got, before + std::string(1, '\0'));
  EXPECT_EQ(d.core->releaseOpenFile(h->getFileDescriptor()), BRERR_NONE);
  h->dnref();
  st->dnref();
  qxfsstatus__reset();
}

TEST(QXFSOpenFileCounts, HandleWithoutAccessBitsKeepsTheNodeLock) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "f", 0, "abc");
  QXFSNode* fn = d.child(1, "f");
  ASSERT_NE(fn, nullptr);
  // Opened with neither read nor write, this handle must still count as a user of the node. If it
  // did not, releasing r would free the lock while the handle is open.
  IQXFSOpenFile* none = d.core->openFile(fn, 0);
  IQXFSOpenFile* r = d.core->openFile(fn, QXFSOF_READ);
  ASSERT_NE(none, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(d.core->releaseOpenFile(r->getFileDescriptor()), BRERR_NONE);
  r->dnref();
  EXPECT_NE(fn->m_rwlock, nullptr);
  EXPECT_EQ(readAll(none, 0, 3), "abc");
  EXPECT_EQ(d.core->releaseOpenFile(none->getFileDescriptor()), BRERR_NONE);
  none->dnref();
  // The lock goes with the last handle, and the reader count must be back at 0.
  EXPECT_EQ(fn->m_rwlock, nullptr);
  EXPECT_EQ(fn->m_readers, 0);
  fn->dnref();
}

TEST(QXFSOpenDirectoryCursor, PutBackNamelessAndRewind) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "a", 0);
  store.add("0", "", 0);  // nameless: skipped, not counted
  store.add("0", "b", 0);
  IQXFSNode* root = d.core->getRootNode();
  IQXFSOpenDirectory* dir = d.core->openDirectory(root);
  ASSERT_NE(dir, nullptr);
  // The cast gives access to getCurOffset, which the test calls on the concrete class.
  QXFSOpenDirectory* cur = static_cast<QXFSOpenDirectory*>(dir);
  IQXFSNode* first = NULL;
  IQXFSNode* second = NULL;
  ASSERT_EQ(dir->getNextChildNode(&first), BRERR_NONE);
  // Putting a child back leaves the caller's reference in place. Every handout adds one to drop:
  // first, second, out[0] and out[1] are each released once.
  EXPECT_EQ(dir->reputChildNode(first), BRERR_NONE);
  ASSERT_EQ(dir->getNextChildNode(&second), BRERR_NONE);
  EXPECT_EQ(second, first);
  second->dnref();
  EXPECT_EQ(dir->reputChildNode(first), BRERR_NONE);
  // There is room for a single put-back child, so a second one is refused until the first has been
  // handed out.
  EXPECT_EQ(dir->reputChildNode(first), BRERR_BUSY);
  IQXFSNode* out[4] = {};
  // Four are asked for and two come: the put-back "a", then "b".
  EXPECT_EQ(dir->getManyNextChildNodes(out, 4), 2);
  EXPECT_EQ(out[0], first);
  EXPECT_STREQ(out[1]->getName(), "b");
  // "a" was handed out three times and "b" once, which makes 4.
  EXPECT_EQ(cur->getCurOffset(), 4);  // a put-back entry counts each time it is handed out
  // At the end of the folder the answer is BRERR_RANGE and not a count of 0; a request for no
  // entries gets the same.
  EXPECT_EQ(dir->getManyNextChildNodes(out + 2, 1), BRERR_RANGE);
  EXPECT_EQ(dir->getManyNextChildNodes(out, 0), BRERR_RANGE);
  out[0]->dnref();
  out[1]->dnref();
  int lists = store.lists;
  // The cursor stands at 4, so going back to the start fetches the listing again.
  EXPECT_EQ(dir->rewind(), BRERR_NONE);
  EXPECT_EQ(store.lists, lists + 1);
  EXPECT_EQ(cur->getCurOffset(), 0);
  // At offset 0 an unchanged folder keeps its listing.
  EXPECT_EQ(dir->rewind(), BRERR_NONE);
  EXPECT_EQ(store.lists, lists + 1);
  first->dnref();
  EXPECT_EQ(d.core->releaseOpenDirectory(dir->getDirectoryDescriptor()), BRERR_NONE);
  dir->dnref();
  root->dnref();
}

// The put-back child must come before the folder's next one here too. A NULL result pointer is
// answered with BRERR_RANGE.
TEST(QXFSOpenDirectoryCursor, StaticFolderHandsOutPutBackFirst) {
  FakeStore store;
  FakeDrive d(&store, 1);
  IQXFSNode* root = d.core->getRootNode();
  IQXFSOpenDirectory* dir = d.core->openDirectory(root);
  ASSERT_NE(dir, nullptr);
  IQXFSNode* team = NULL;
  ASSERT_EQ(dir->getNextChildNode(&team), BRERR_NONE);
  EXPECT_EQ(team->getNodeID(), QXFS_TEAMFOLDERS_ID);
  EXPECT_EQ(dir->reputChildNode(team), BRERR_NONE);
  IQXFSNode* again = NULL;
  ASSERT_EQ(dir->getNextChildNode(&again), BRERR_NONE);
  EXPECT_EQ(again, team);
  EXPECT_EQ(dir->getNextChildNode(NULL), BRERR_RANGE);
  again->dnref();
  team->dnref();
  EXPECT_EQ(d.core->releaseOpenDirectory(dir->getDirectoryDescriptor()), BRERR_NONE);
  dir->dnref();
  root->dnref();
}

}  // namespace
