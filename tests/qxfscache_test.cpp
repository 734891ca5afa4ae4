// The drive core's caches over an in-memory service: how often the service
// is asked, which names lead where, and what an eviction takes with it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qxfsapp.h"
#include "qxfsfakevfs.h"
#include "qxfssettings.h"
#include "zvproperties.h"

namespace {

// A hit must not renew the entry: the second ask comes at 30000 ms, the third at 60001 ms after
// the entry was added but only 30001 ms after that hit, and it still has to reach the service.
TEST(QXFSCacheNegative, MissingNameAskedOncePerMinute) {
  FakeStore store;
  FakeDrive d(&store);
  EXPECT_EQ(d.child(1, "nothing"), nullptr);
  d.clock += 30000;
  EXPECT_EQ(d.child(1, "nothing"), nullptr);
  EXPECT_EQ(store.lookups, 1);
  // The negative entry expires 60 s after it was added.
  d.clock += 30001;
  EXPECT_EQ(d.child(1, "nothing"), nullptr);
  EXPECT_EQ(store.lookups, 2);
  // A file that appears replaces the negative entry once the entry expired.
  store.add("0", "nothing", 0, "now here");
  d.clock += 60001;
  QXFSNode* n = d.child(1, "nothing");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->getName(), "nothing");
  n->dnref();
}

TEST(QXFSCacheNegative, FailureOtherThanNotFoundIsAnsweredAndNotCached) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "there", 0, "x");
  store.lookupFault = BRERR_CONNRESET;
  IQXFSNode* n = NULL;
  EXPECT_EQ(d.core->lookupChildEx(&n, 1, "there"), BRERR_CONNRESET);
  // Nothing may be remembered from the first failure. A cached one would answer here and leave
  // lookups at 1 instead of 2.
  EXPECT_EQ(d.core->lookupChildEx(&n, 1, "there"), BRERR_CONNRESET);
  EXPECT_EQ(store.lookups, 2);
  store.lookupFault = 0;
  // The clock has not moved since the failures, so a negative entry left by either of them would
  // still be live and turn this into a not-found.
  ASSERT_EQ(d.core->lookupChildEx(&n, 1, "there"), BRERR_NONE);
  EXPECT_STREQ(n->getName(), "there");
  n->dnref();
  EXPECT_EQ(d.core->lookupChildEx(&n, 1, "absent"), BRERR_NOENT);
}

TEST(QXFSCacheListing, CompleteListingAnswersMissingNamesFor30s) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "a", 0);
  store.add("0", "b", 0);
  IQXFSNode* root = d.core->getRootNode();
  IQXFSOpenDirectory* dir = d.core->openDirectory(root);
  ASSERT_NE(dir, nullptr);
  // With a NULL array the nodes are only counted, so this test gets no references to release. The
  // read after it runs into the end, which makes the listing a complete one.
  EXPECT_EQ(dir->getManyNextChildNodes(NULL, 10), 2);
  EXPECT_EQ(dir->getNextChildNode(NULL), BRERR_RANGE);
  int before = store.calls();
  d.clock += 29999;
  EXPECT_EQ(d.child(1, "c"), nullptr);
  QXFSNode* a = d.child(1, "a");
  ASSERT_NE(a, nullptr);
  a->dnref();
  EXPECT_EQ(store.calls(), before);
  // This brings the age to exactly 30000 ms, where the listing no longer answers: 29999 is the
  // last millisecond it holds.
  d.clock += 1;
  EXPECT_EQ(d.child(1, "c"), nullptr);
  // Listing the folder does not count as a lookup, so the one counted here is the second ask for
  // "c".
  EXPECT_EQ(store.lookups, 1);
  EXPECT_EQ(d.core->releaseOpenDirectory(dir->getDirectoryDescriptor()), BRERR_NONE);
  dir->dnref();
  root->dnref();
}

TEST(QXFSCacheListing, SlowListingIsNoPictureOfTheFolder) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "a", 0);
  IQXFSNode* root = d.core->getRootNode();
  IQXFSOpenDirectory* dir = d.core->openDirectory(root);
  ASSERT_NE(dir, nullptr);
  // The 30 s pass between opening and reading. If the age ran from the last read, "c" would be
  // answered without the service; the single lookup shows that the time since opening counts.
  d.clock += 30000;
  EXPECT_EQ(dir->getManyNextChildNodes(NULL, 10), 1);
  EXPECT_EQ(dir->getNextChildNode(NULL), BRERR_RANGE);
  EXPECT_EQ(d.child(1, "c"), nullptr);
  EXPECT_EQ(store.lookups, 1);
  EXPECT_EQ(d.core->releaseOpenDirectory(dir->getDirectoryDescriptor()), BRERR_NONE);
  dir->dnref();
  root->dnref();
}

// Names that share their first 32 characters, or differ only in case, are
// different files on a case-sensitive volume: each reaches its own file, and
// "missing" for one never answers for another.
TEST(QXFSCacheNames, LongAndCaseVariantNamesReachTheirOwnFiles) {
  const std::string stem(32, 'n');
  // The second name is a std::string because the stem is joined at run time and the table has to
  // own the result. The "x" in the last row only marks the place where the loop puts the stem plus
  // "-two".
  const struct {
    const char* first;
    std::string second;
  } cases[] = {
      {"Makefile", "makefile"},
      {"README", "readme"},
      {"x", (stem + "-one")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    FakeStore store;
    FakeDrive d(&store);
    std::string first = c.first[0] == 'x' ? stem + "-two" : c.first;
    std::string idFirst = store.add("0", first, 0, "first");
    // The second name is first looked up while missing: a negative entry.
    EXPECT_EQ(d.child(1, c.second.c_str()), nullptr);
    // The second name's negative entry is still live here. A cache key that folded case or stopped
    // at 32 characters would find that entry and call the first name missing.
    QXFSNode* a = d.child(1, first.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->fileKey().fileid), idFirst);
    std::string idSecond = store.add("0", c.second, 0, "second");
    // The second file exists by now, but its negative entry would hide it until 60 s have passed.
    d.clock += 60001;
    QXFSNode* b = d.child(1, c.second.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->fileKey().fileid), idSecond);
    EXPECT_NE(a->getNodeID(), b->getNodeID());
    // Both now cached: each name still answers its own node.
    QXFSNode* a2 = d.child(1, first.c_str());
    QXFSNode* b2 = d.child(1, c.second.c_str());
    // Equal pointers mean one node object per file. Each successful lookup still hands out its own
    // reference, hence four releases for two nodes.
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    a->dnref();
    b->dnref();
    a2->dnref();
    b2->dnref();
  }
}

// File keys order as strcmp of device id, then service id, then file id,
// each cut to 32 characters (std::string's comparison as the oracle): a
// prefix sorts first, bytes compare unsigned, and an earlier field decides
// before a later one.
TEST(QXFSCacheKeys, CompareOrdersFieldByField) {
  // Device ids that differ only after 32 characters are cut to one.
  const std::string dx = std::string(32, 'd') + "x", dy = std::string(32, 'd') + "y", hi("\xc3\xa9");
  // The byte 0xC3 is 195 unsigned and sorts after 'z' (122); as a signed char it would be -61 and
  // sort before it. The rows hold bare pointers into dx, dy and hi, so those strings must outlive
  // the table.
  const struct {
    const char* a[3];
    const char* b[3];
  } cases[] = {
      {{"dev", "svc", "a"}, {"dev", "svc", "ab"}},
      {{"dev", "svc", "b"}, {"dev", "svc", "ab"}},
      {{"dev", "svc", "z"}, {"dev", "svd", "a"}},
      {{"de", "zzz", "zzz"}, {"dev", "a", "a"}},
      {{"", "svc", "1"}, {"d", "", ""}},
      {{"dev", "svc", hi.c_str()}, {"dev", "svc", "z"}},
      {{dx.c_str(), "s", "f"}, {dy.c_str(), "s", "f"}},
      {{"dev", "svc", "f"}, {"dev", "svc", "f"}},
  };
  // Only the sign of either comparison carries meaning, so both are reduced to -1, 0 or 1 before
  // they are compared.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    QXFSFileKey a, b;
    QXFSFileKey__set(&a, c.a[0], c.a[1], c.a[2]);
    QXFSFileKey__set(&b, c.b[0], c.b[1], c.b[2]);
    int want = 0;
    // The loop stops at the first field that differs: "de" against "dev" gives -1 at once, and the
    // larger "zzz" fields after it have no say.
    for (int f = 0; f < 3 && want == 0; f++)
      want = sign(std::string(c.a[f]).substr(0, 32).compare(std::string(c.b[f]).substr(0, 32)));
    SCOPED_TRACE(std::string(c.a[0]) + ":" + c.a[1] + ":" + c.a[2]);
    EXPECT_EQ(sign(QXFSApp__compareFileGUID(&a, &b)), want);
    EXPECT_EQ(sign(QXFSApp__compareFileGUID(&b, &a)), -want);
  }
}

TEST(QXFSCacheNames, NeverExpiringEntriesHoldAnHour) {
  FakeStore store;
  FakeDrive d(&store);
  d.clock += 3600 * 1000;
  IQXFSNode* status = d.core->lookupChild(1, QXFS_STATUSFILE_NAME);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->getNodeID(), QXFS_STATUSFILE_ID);
  status->dnref();
  EXPECT_EQ(store.calls(), 0);
}

TEST(QXFSCacheMetadata, RecordFetchedOnceThenFromTheCache) {
  FakeStore store;
  FakeDrive d(&store);
  store.add("0", "f", 0, "12345");
  QXFSNode* n = d.child(1, "f");
  ASSERT_NE(n, nullptr);
  for (int i = 0; i < 5; i++) EXPECT_EQ(n->getSize(), 5);
  // The lookup's answer already carried the record, so not even the first getSize needs a separate
  // fetch.
  EXPECT_EQ(store.gets, 0);
  EXPECT_EQ(d.core->flruSize(), 1);
  n->dnref();
}

// A node whose record cannot be fetched answers the failure, never the
// defaults of a node without a record.
TEST(QXFSCacheMetadata, FailedFetchAnswersTheFailure) {
  // The preference has to be in place before the drive is built, and the inner block destroys the
  // drive while the preference is still in scope.
  DrivePref pref("nodecachesize", "1");
  ASSERT_TRUE(pref.ok());
  {
    FakeStore store;
    FakeDrive d(&store);
    EXPECT_EQ(d.core->cacheSize(), 1);
    store.add("0", "one", 0, "1");
    store.add("0", "two", 0, "22");
    QXFSNode* one = d.child(1, "one");
    ASSERT_NE(one, nullptr);
    // The second record evicts the first, and the first's name with it.
    QXFSNode* two = d.child(1, "two");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(d.core->flruSize(), 1);
    int lookups = store.lookups;
    // Eviction takes the record and the name, not a node someone still holds: the service is asked
    // again, yet the answer is the same object. Bringing "one" back pushes "two" out of the single
    // slot.
    QXFSNode* again = d.child(1, "one");
    EXPECT_EQ(store.lookups, lookups + 1);
    EXPECT_EQ(again, one);
    again->dnref();
    // Now "two" is out of the cache; its fetch fails.
    store.getFault = BRERR_CONNRESET;
    EXPECT_EQ(two->getName(), nullptr);
    // The size getter returns the error code in place of a size, so callers have to check for
    // errors before using the number.
    EXPECT_EQ(two->getSize(), BRERR_CONNRESET);
    EXPECT_EQ(two->recordError(), BRERR_CONNRESET);
    EXPECT_EQ(two->getNodeType(), QXFS_NODETYPE_FILE);
    store.getFault = 0;
    // The failure does not stick to the node; the next getter tries the fetch again.
    EXPECT_STREQ(two->getName(), "two");
    EXPECT_EQ(two->getSize(), 2);
    one->dnref();
    two->dnref();
  }
}

TEST(QXFSCacheMetadata, ListingUpdatesTheCachedRecordInPlace) {
  FakeStore store;
  FakeDrive d(&store);
  std::string id = store.add("0", "f", 0, "abc");
  QXFSNode* n = d.child(1, "f");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->getSize(), 3);
  // This changes the service's copy only. The cached record still says 3 until the listing
  // delivers a newer one.
  store.setContent(id, "abcdef");
  IQXFSNode* root = d.core->getRootNode();
  IQXFSOpenDirectory* dir = d.core->openDirectory(root);
  ASSERT_NE(dir, nullptr);
  IQXFSNode* listed = NULL;
  ASSERT_EQ(dir->getNextChildNode(&listed), BRERR_NONE);
  EXPECT_EQ(listed, n);
  EXPECT_EQ(n->getSize(), 6);
  listed->dnref();
  EXPECT_EQ(d.core->releaseOpenDirectory(dir->getDirectoryDescriptor()), BRERR_NONE);
  dir->dnref();
  root->dnref();
  n->dnref();
}

TEST(QXFSCacheMove, MovingAFolderDropsItsChildrensNames) {
  FakeStore store;
  FakeDrive d(&store);
  std::string folder = store.add("0", "dir", 1);
  store.add(folder, "inner", 0);
  std::string other = store.add("0", "other", 1);
  QXFSNode* dir = d.child(1, "dir");
  QXFSNode* dest = d.child(1, "other");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(dest, nullptr);
  QXFSNode* inner = d.child(dir->getNodeID(), "inner");
  ASSERT_NE(inner, nullptr);
  int lookups = store.lookups;
  // A NULL name keeps the old one: the folder is found as "dir" under its new parent below.
  ASSERT_EQ(d.core->moveNode(dir, dest, NULL, 0), BRERR_NONE);
  EXPECT_EQ(dir->getParentNodeID(), dest->getNodeID());
  QXFSNode* again = d.child(dir->getNodeID(), "inner");
  EXPECT_EQ(store.lookups, lookups + 1);
  EXPECT_EQ(again, inner);
  QXFSNode* moved = d.child(dest->getNodeID(), "dir");
  EXPECT_EQ(moved, dir);
  // The count has not risen since "inner" was asked for, so the move itself entered the folder's
  // name under the new parent.
  EXPECT_EQ(store.lookups, lookups + 1);
  EXPECT_EQ(d.child(1, "dir"), nullptr);
  // The last two lookups were checked without stopping the test, so either may be NULL here.
  for (QXFSNode* n : {dir, dest, inner, again, moved})
    if (n != NULL) n->dnref();
}

// Lookups, listings, reads, writes, resizes and evictions from 8 threads at
// once; the sanitizer builds run it for races and lifetime faults.
TEST(QXFSCacheThreads, EightThreadsOfEveryOperation) {
  // Eight slots for 40 files and their folder keep evictions going while other threads use the
  // same nodes.
  DrivePref pref("nodecachesize", "8");
  ASSERT_TRUE(pref.ok());
  FakeStore store;
  FakeDrive d(&store);
  std::string dir = store.add("0", "d", 1);
  const int kFiles = 40;
  for (int i = 0; i < kFiles; i++) store.add(dir, "f" + std::to_string(i), 0, "0123456789");
  QXFSNode* dn = d.child(1, "d");
  ASSERT_NE(dn, nullptr);
  const uint64_t dirId = dn->getNodeID();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    // Capturing by reference holds because the threads are joined before these locals go away; t
    // is copied since the loop goes on changing it.
    threads.emplace_back([&, t] {
      char buf[16];
      for (int i = 0; i < 300; i++) {
        // 13 and 40 share no factor, so any 40 turns in a row reach every file. Thread 1 starts at
        // f7, then f20.
        int k = (i * 13 + t * 7) % kFiles;
        std::string name = "f" + std::to_string(k);
        switch ((i + t) % 6) {
          case 0: {
            // In this case i is odd exactly when t is, so odd threads ask for real names and even
            // threads for missing ones.
            IQXFSNode* n = d.core->lookupChild(dirId, (i % 2) ? name.c_str() : ("missing" + name).c_str());
            if (n != NULL) n->dnref();
            break;
          }
          case 1: {
            IQXFSOpenDirectory* c = d.core->openDirectory(dn);
            if (c == NULL) break;
            IQXFSNode* out[8];
            int got;
            // Each node returned is a reference to release. An error ends the loop just as the end
            // of the listing does and is not counted.
            while ((got = c->getManyNextChildNodes(out, 8)) > 0)
              for (int j = 0; j < got; j++) out[j]->dnref();
            if (d.core->releaseOpenDirectory(c->getDirectoryDescriptor()) != BRERR_NONE) failures++;
            c->dnref();
            break;
          }
          case 2:
          case 3: {
            IQXFSNode* n = d.core->lookupChild(dirId, name.c_str());
            if (n == NULL) break;
            unsigned flags = (i + t) % 6 == 2 ? QXFSOF_READ : QXFSOF_READ | QXFSOF_WRITE;
            IQXFSOpenFile* h = d.core->openFile(n, flags);
            if (h != NULL) {
              if (flags & QXFSOF_WRITE) {
                // Four bytes at offset 2 stay within the 10 the file has, so writes never change
                // its size, and neither does the resize to 10 below.
                if (h->pwrite("abcd", 4, 2) != 4) failures++;
              }
              if (h->pread(buf, sizeof buf, 0) < 0) failures++;
              // Releasing the descriptor does not give up the caller's reference, which needs its
              // own dnref.
              if (d.core->releaseOpenFile(h->getFileDescriptor()) != BRERR_NONE) failures++;
              h->dnref();
            }
            n->dnref();
            break;
          }
          case 4: {
            IQXFSNode* n = d.core->lookupChild(dirId, name.c_str());
            if (n == NULL) break;
            if (n->setFileSize(10) != BRERR_NONE) failures++;
            n->dnref();
            break;
          }
          default: {
            IQXFSNode* n = d.core->lookupChild(dirId, name.c_str());
            if (n == NULL) break;
            const char* nm = n->getName();
            if (nm != NULL && name != nm) failures++;
            n->getSize();
            n->getMimeType();
            n->dnref();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // After all the churn every file must still resolve; a negative entry wrongly stored for a real
  // name would show up here.
  for (int i = 0; i < kFiles; i++) {
    std::string name = "f" + std::to_string(i);
    IQXFSNode* in = NULL;
    brerror_t e = d.core->lookupChildEx(&in, dirId, name.c_str());
    QXFSNode* n = static_cast<QXFSNode*>(in);
    ASSERT_NE(n, nullptr) << name << " " << e << " listed " << dn->lastCompleteListing() << " lookups " << store.lookups;
    EXPECT_EQ(std::string(n->getName()), name);
    n->dnref();
  }
  // The limit is on cached records: 40 files were just looked up, yet at most 8 records may
  // remain.
  EXPECT_LE(d.core->flruSize(), 8);
  dn->dnref();
}

}  // namespace
