/*
 * Runs copies between in-memory stores and compares the resulting tree, the tracker's counters and
 * the log with what the source promises. A Side holds one store with its manager and VFS adapter,
 * and a Copier holds one copy object with its tracker; run() joins them by wrapping records as
 * files and calling performCopy. Without a pool the result of the copy is the return value. With a
 * pool the return value covers just the start, and the end is seen through the tracker. Failures
 * are set up on the store or record before the run.
 */
#include "zvvfs2copy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "logcapture.h"
#include "zvvfsfake.h"

namespace {

// A tracker whose finished flag can be waited for.
class WaitTracker : public ZVFileCopyTracker {
 public:
  brerror_t setFinished(int finished) override {
    // The flag changes under the mutex that the waiter holds while testing it, so the notification
    // cannot fall between the waiter's test and its sleep.
    std::lock_guard<std::mutex> lock(mu);
    brerror_t err = ZVFileCopyTracker::setFinished(finished);
    cv.notify_all();
    return err;
  }
  bool waitFinished() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a copy that finished before the wait began as well as spurious wakeups.
    // After 60 seconds the result is false, so a stuck copy fails the test and does not hang it.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return isFinished() != 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
};

// A VFS2 over the fake whose own copy goes through the store's copyObject.
class LocalCopyAdapter : public ZVVFSBaseRevAdapter {
 public:
  LocalCopyAdapter(IZVVFSManager* m, FakeVFS* store) : ZVVFSBaseRevAdapter(m, store), store_(store) {}
  // Both files must be ZVVFSBaseFileRevAdapter objects, as the casts are unchecked. Their records
  // go to the store, and the new record comes back wrapped as a file. On an error *out stays
  // untouched.
  brerror_t copyFile(IZVVFSFile* file, IZVVFSFile* dstParent, const char* name, int,
                     IZVVFSFile** out) override {
    IZVMetadataFile* made = nullptr;
    brerror_t err = store_->copyObject(NULL, static_cast<ZVVFSBaseFileRevAdapter*>(file)->record(),
                                       static_cast<ZVVFSBaseFileRevAdapter*>(dstParent)->record(), name, 0, NULL,
                                       &made);
    if (err != BRERR_NONE) return err;
    *out = new ZVVFSBaseFileRevAdapter(store_, made);
    made->dnref();
    return BRERR_NONE;
  }

 private:
  FakeVFS* store_;
};

struct Side {
  FakeVFS* store;
  FakeVFSManager* manager;
  ZVVFSBaseRevAdapter* vfs;
  // The store and manager are created in the initializer list because either adapter needs both of
  // them.
  Side(const char* id, const char* display, bool localCopy = false)
      : store(new FakeVFS(id)), manager(new FakeVFSManager(id, display)) {
    vfs = localCopy ? new LocalCopyAdapter(manager, store) : new ZVVFSBaseRevAdapter(manager, store);
  }
  // Releases in the reverse order of creation, the adapter before the objects it was built on.
  ~Side() {
    vfs->dnref();
    manager->dnref();
    store->dnref();
  }
  // Fetches the file through the VFS by id, the way a real caller would. The caller owns the
  // returned reference.
  IZVVFSFile* file(FakeRecord* r) {
    IZVVFSFile* f = nullptr;
    EXPECT_EQ(vfs->getFileByID(r->getID(), &f), BRERR_NONE);
    return f;
  }
};

// The tracker's initializer runs before the constructor body, which hands it to the copy object.
struct Copier {
  WaitTracker* tracker = new WaitTracker();
  IZVVFS2Copy* copy = nullptr;
  Copier() { EXPECT_EQ(ZVVFS2Copy__new(&copy, tracker), BRERR_NONE); }
  ~Copier() {
    copy->dnref();
    tracker->dnref();
  }
  // Drops both files as soon as performCopy returns, even if a pool worker is still busy, so a
  // pooled copy depends on references of its own.
  brerror_t run(Side& from, FakeRecord* src, Side& to, FakeRecord* dstParent, brtp_s* pool = nullptr) {
    IZVVFSFile* s = from.file(src);
    IZVVFSFile* d = to.file(dstParent);
    brerror_t err = copy->performCopy(pool, "job", from.vfs, s, to.vfs, d);
    s->dnref();
    d->dnref();
    return err;
  }
};

// The tree below r as "name(bytes of each present stream)" lines, for
// comparing a copy with its source.
std::string dump(FakeRecord* r, const std::string& indent = "") {
  std::string out = indent + r->getFileName();
  // Covers the six resource types by number and skips absent streams. MIME types are left out, so
  // a test that cares about them checks them itself.
  for (int t = 0; t < 6; t++) {
    if (r->streams[t].present) out += " " + std::to_string(t) + ":" + r->streams[t].bytes;
  }
  out += "\n";
  // Children are printed in stored order, so two dumps match only if the copy created them in the
  // source's order.
  for (FakeRecord* c : r->children) out += dump(c, indent + " ");
  return out;
}

// Builds five objects, namely two folders and three files. a.jpg carries three streams, of which
// the preview has a MIME type of its own, and one file is empty so that zero bytes are covered
// too.
FakeRecord* trip(FakeVFS* store) {
  FakeRecord* t = store->folder(store->root, "Trip");
  FakeRecord* a = store->file(t, "a.jpg", std::string(3000, 'a'));
  a->setContent(ZVMETADATAFILESTREAM_PREVIEW, "preview-bytes");
  a->streams[ZVMETADATAFILESTREAM_PREVIEW].info = true;
  a->streams[ZVMETADATAFILESTREAM_PREVIEW].mime = "image/png";
  a->setContent(ZVMETADATAFILESTREAM_THUMBNAIL, "tn");
  FakeRecord* sub = store->folder(t, "Sub");
  store->file(sub, "b.txt", "bee");
  store->file(sub, "empty", "");
  return t;
}

TEST(ZVVFS2Copy, TreeAcrossVFSsEveryResource) {
  Side src("A", "Source"), dst("B", "Dest");
  FakeRecord* t = trip(src.store);
  Copier c;
  ASSERT_EQ(c.run(src, t, dst, dst.store->root), BRERR_NONE);
  FakeRecord* copied = dst.store->root->child("Trip");
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(dump(copied), dump(t));
  FakeRecord* a = copied->child("a.jpg");
  EXPECT_EQ(a->streams[ZVMETADATAFILESTREAM_PREVIEW].mime, "image/png");
  // Each resource is opened for import with the size set from the source.
  ASSERT_EQ(a->openedOptions.size(), 3u);
  EXPECT_EQ(a->openedOptions[0], "purpose=import;fsize=3000");
  // "preview-bytes" is 13 characters long. The entry between these two is the thumbnail's.
  EXPECT_EQ(a->openedOptions[2], "purpose=import;fsize=13");
  EXPECT_EQ(c.tracker->getFileCount(), 3);
  EXPECT_EQ(c.tracker->getFileIndex(), 3);
  EXPECT_EQ(c.tracker->getTotalSize(), 3000 + 13 + 3);  // the thumbnail's size is unknown to the store
  // The copied size counts the bytes moved, so the thumbnail's 2 bytes bring it to 3018 against a
  // total of 3016. Progress can therefore pass the total.
  EXPECT_EQ(c.tracker->getCopiedSize(), 3000 + 13 + 2 + 3);
  EXPECT_EQ(c.tracker->isFinished(), 1);
  // Across two VFSs the store's own copy is not tried.
  EXPECT_EQ(src.store->copies, 0);
}

TEST(ZVVFS2Copy, WithinOneVFS) {
  // The VFS's own copy first; a VFS that cannot copy gets the full copy.
  struct Case {
    bool localCopy;
    brerror_t copyResult;
    int copies;
  } cases[] = {{false, BRERR_NOTIMPL, 0}, {true, BRERR_NOTIMPL, 1}, {true, BRERR_UNSUPPORTED, 1},
               {true, BRERR_NONE, 5}};
  // The first row's adapter cannot copy, so the store is not asked. NOTIMPL and UNSUPPORTED cost
  // one attempt, on the top folder, before the full copy takes over. With NONE the store copies
  // Trip, a.jpg, Sub, b.txt and empty one by one, which makes 5.
  for (const Case& k : cases) {
    Side one("A", "One", k.localCopy);
    one.store->copyResult = k.copyResult;
    FakeRecord* t = trip(one.store);
    FakeRecord* into = one.store->folder(one.store->root, "Into");
    Copier c;
    ASSERT_EQ(c.run(one, t, one, into), BRERR_NONE) << k.localCopy << k.copyResult;
    ASSERT_NE(into->child("Trip"), nullptr);
    EXPECT_EQ(dump(into->child("Trip")), dump(t));
    EXPECT_EQ(one.store->copies, k.copies);
    EXPECT_EQ(c.tracker->isFinished(), 1);
    EXPECT_EQ(c.tracker->getFileIndex(), 3);
  }
}

TEST(ZVVFS2Copy, LocalCopyStopsOnCancelAndOnFailure) {
  Side one("A", "One", true);
  one.store->copyResult = BRERR_NONE;
  FakeRecord* t = trip(one.store);
  Copier c;
  // Cancelling before the start shows that the flag is tested ahead of the first object, since the
  // store's counter stays at 0.
  EXPECT_EQ(c.tracker->setCancelling(1), BRERR_NONE);
  EXPECT_EQ(c.run(one, t, one, one.store->root), BRERR_CANCELED);
  EXPECT_EQ(one.store->copies, 0);
  EXPECT_EQ(c.tracker->isFinished(), 1);

  LogCapture logs;
  // Running out of space is a real failure and not a sign that the VFS cannot copy, so there is no
  // fallback to the full copy.
  one.store->copyResult = BRERR_NOSPACE;
  // A fresh Copier is needed because the first one's tracker is still cancelling.
  Copier d;
  EXPECT_EQ(d.run(one, t, one, one.store->root), BRERR_NOSPACE);
  EXPECT_TRUE(logs.contains("Failed to copy to dest file: [-12] Trip"));
}

TEST(ZVVFS2Copy, DeepTreesCountedTo32AndBoundedAt64) {
  struct Case {
    int levels;
    brerror_t want;
  } cases[] = {{40, BRERR_NONE}, {64, BRERR_NONE}, {70, BRERR_INVAL}};
  for (const Case& k : cases) {
    Side src("A", "S"), dst("B", "D");
    FakeRecord* top = src.store->folder(src.store->root, "L0");
    FakeRecord* f = top;
    // Every folder but the last holds one file, so 40, 64 and 70 levels hold 39, 63 and 69 files.
    // Each row thus goes past the 32 that are counted.
    for (int i = 1; i < k.levels; i++) {
      src.store->file(f, "x", "1");
      f = src.store->folder(f, ("L" + std::to_string(i)).c_str());
    }
    // Runs on a pool worker: the copy must fit the library's thread stack.
    brtp_s* pool = nullptr;
    ASSERT_EQ(brtp__new(&pool, "CPY", 1, -1), BRERR_NONE);
    Copier c;
    // With a pool this returns BRERR_NONE even for the 70-level tree, so the refusal has to be
    // read from the depth that was reached.
    ASSERT_EQ(c.run(src, top, dst, dst.store->root, pool), BRERR_NONE);
    ASSERT_TRUE(c.tracker->waitFinished());
    EXPECT_EQ(brtp__shutdown(pool, 1), BRERR_NONE);
    // Files sit at depths 1 .. levels-1; those at depth 32 and above are not counted.
    EXPECT_EQ(c.tracker->getFileCount(), std::min(k.levels - 1, 32)) << k.levels;
    int depth = 0;
    // Follows L0, L1 and so on down the destination. depth grows by one per folder found, so it
    // ends as the number of levels that were created.
    for (FakeRecord* d = dst.store->root->child("L0"); d != nullptr; d = d->child(("L" + std::to_string(++depth)).c_str())) {
    }
    EXPECT_EQ(depth, k.want == BRERR_NONE ? k.levels : ZVVFS2COPY_MAXDEPTH) << k.levels;
  }
  Side src("A", "S"), dst("B", "D");
  FakeRecord* top = src.store->folder(src.store->root, "L0");
  FakeRecord* f = top;
  for (int i = 1; i < 70; i++) f = src.store->folder(f, "L");
  Copier c;
  // Without a pool the depth error comes straight back from performCopy.
  EXPECT_EQ(c.run(src, top, dst, dst.store->root), BRERR_INVAL);
}

TEST(ZVVFS2Copy, ExistingNameIsOverwritten) {
  Side src("A", "S"), dst("B", "D");
  FakeRecord* a = src.store->file(src.store->root, "a.jpg", "new");
  dst.store->file(dst.store->root, "a.jpg", "old");
  Copier c;
  ASSERT_EQ(c.run(src, a, dst, dst.store->root), BRERR_NONE);
  FakeRecord* now = dst.store->root->child("a.jpg");
  // The overwrite property is the visible sign that the copy noticed the existing name. The child
  // count of 1 shows that the old entry was replaced and not joined by a second one.
  EXPECT_EQ(now->props["overwrite"], "1");
  EXPECT_EQ(now->streams[0].bytes, "new");
  EXPECT_EQ(dst.store->root->children.size(), 1u);
  // A new name carries no overwrite.
  FakeRecord* b = src.store->file(src.store->root, "b.jpg", "b");
  ASSERT_EQ(c.run(src, b, dst, dst.store->root), BRERR_NONE);
  EXPECT_EQ(dst.store->root->child("b.jpg")->props.count("overwrite"), 0u);
}

TEST(ZVVFS2Copy, ShortPumpAndCreateFailure) {
  LogCapture logs;
  Side src("A", "S"), dst("B", "D");
  FakeRecord* f = src.store->folder(src.store->root, "F");
  FakeRecord* shortOne = src.store->file(f, "short.bin", std::string(100, 's'));
  shortOne->setSize(200);  // the record promises more than the stream gives
  shortOne->setContent(ZVMETADATAFILESTREAM_THUMBNAIL, "tn");
  src.store->file(f, "later.bin", "z");
  Copier c;
  // The first stream ends 100 bytes early. The failure is remembered while the other resources of
  // the same file are still copied, and then it ends the folder before later.bin.
  EXPECT_EQ(c.run(src, f, dst, dst.store->root), BRERR_NOCONN);
  EXPECT_TRUE(logs.contains("Attempted inter-vfs copy of 200 bytes, but only copied 100 bytes"));
  FakeRecord* copied = dst.store->root->child("F")->child("short.bin");
  EXPECT_EQ(copied->streams[ZVMETADATAFILESTREAM_THUMBNAIL].bytes, "tn");  // later resources still go
  EXPECT_EQ(dst.store->root->child("F")->child("later.bin"), nullptr);       // the folder stops
  EXPECT_EQ(c.tracker->isFinished(), 1);

  // Setting the limit to the number of creates so far makes the next one fail, which is the one
  // for the top folder F.
  dst.store->failCreateAfter = dst.store->creates;
  Copier d;
  EXPECT_EQ(d.run(src, f, dst, dst.store->root), BRERR_NOSPACE);
  EXPECT_TRUE(logs.contains("Failed to create dest file: [-12] F"));
}

TEST(ZVVFS2Copy, DestinationThatCannotFinishAResourceFailsTheCopy) {
  LogCapture logs;
  Side src("A", "S"), dst("B", "D");
  FakeRecord* a = src.store->file(src.store->root, "a.bin", "abc");
  // Makes the failure come from closing the written stream, so the copy has to heed that result as
  // well as the byte count.
  dst.store->writeCloseResult = BRERR_FAULT;
  Copier c;
  EXPECT_EQ(c.run(src, a, dst, dst.store->root), BRERR_FAULT);
  EXPECT_TRUE(logs.contains("Failed to finish dest resource: [-"));
  EXPECT_EQ(c.tracker->isFinished(), 1);

  dst.store->writeCloseResult = BRERR_NONE;
  Copier d;
  // The same source copied again after the failure must succeed and leave the full content under
  // the same name.
  EXPECT_EQ(d.run(src, a, dst, dst.store->root), BRERR_NONE);
  EXPECT_EQ(dst.store->root->child("a.bin")->streams[0].bytes, "abc");
}

TEST(ZVVFS2Copy, ListingThatBreaksOffFailsTheCopy) {
  // Full copy across VFSs and the VFS's own copy within one: neither may
  // take a listing that broke off for the end of the folder.
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "full");
    LogCapture logs;
    Side src("A", "S", local), other("B", "D");
    src.store->copyResult = BRERR_NONE;
    // For the local case source and destination are the same Side, which is what makes the copy
    // try the VFS's own method.
    Side& dst = local ? src : other;
    FakeRecord* into = dst.store->folder(dst.store->root, "Into");
    FakeRecord* f = src.store->folder(src.store->root, "F");
    src.store->file(f, "a", "1");
    src.store->file(f, "b", "2");
    // "a" is delivered and then the listing breaks, so "b" is never seen. What was copied before
    // the break stays in place.
    f->listBreaksAfter = 1;
    Copier c;
    EXPECT_EQ(c.run(src, f, dst, into), BRERR_NOCONN);
    EXPECT_TRUE(logs.contains("Failed to list children: [-10] F"));
    ASSERT_NE(into->child("F"), nullptr);
    EXPECT_NE(into->child("F")->child("a"), nullptr);
    EXPECT_EQ(into->child("F")->child("b"), nullptr);
    EXPECT_EQ(c.tracker->isFinished(), 1);
  }
}

TEST(ZVVFS2Copy, CancelDuringAFullCopyShortensIt) {
  Side src("A", "S"), dst("B", "D");
  FakeRecord* big = src.store->file(src.store->root, "big", std::string(1 << 20, 'b'));
  Copier c;
  EXPECT_EQ(c.tracker->setCancelling(1), BRERR_NONE);
  // A cancelled full copy shows up as a stream that ended early, hence BRERR_NOCONN, whereas the
  // VFS's own copy reports BRERR_CANCELED. The destination file exists but holds less than the
  // 1048576 source bytes.
  EXPECT_EQ(c.run(src, big, dst, dst.store->root), BRERR_NOCONN);
  EXPECT_LT(dst.store->root->child("big")->streams[0].bytes.size(), (size_t)(1 << 20));
}

TEST(ZVVFS2Copy, ServiceRootIsNamedAfterItsVFS) {
  Side src("A", "Holiday Service"), dst("B", "D");
  src.store->file(src.store->root, "a", "1");
  Copier c;
  ASSERT_EQ(c.run(src, src.store->root, dst, dst.store->root), BRERR_NONE);
  // The new folder takes the display name given to the source's manager, not the name of the root
  // record.
  ASSERT_NE(dst.store->root->child("Holiday Service"), nullptr);
  EXPECT_NE(dst.store->root->child("Holiday Service")->child("a"), nullptr);
}

TEST(ZVVFS2Copy, MissingArgumentsAndNoTracker) {
  Side src("A", "S");
  IZVVFS2Copy* copy = nullptr;
  // A copy object without a tracker is valid and must still carry out a whole copy.
  ASSERT_EQ(ZVVFS2Copy__new(&copy, NULL), BRERR_NONE);
  IZVVFSFile* root = src.file(src.store->root);
  // A missing VFS or source file is refused with BRERR_NOENT before anything is copied.
  EXPECT_EQ(copy->performCopy(NULL, "x", src.vfs, root, NULL, root), BRERR_NOENT);
  EXPECT_EQ(copy->performCopy(NULL, "x", src.vfs, NULL, src.vfs, root), BRERR_NOENT);
  FakeRecord* a = src.store->file(src.store->root, "a", "abc");
  FakeRecord* into = src.store->folder(src.store->root, "Into");
  IZVVFSFile* fa = src.file(a);
  IZVVFSFile* fi = src.file(into);
  // The job name may be NULL too. This adapter has no copy of its own, so the bytes arrive through
  // the full copy.
  EXPECT_EQ(copy->performCopy(NULL, NULL, src.vfs, fa, src.vfs, fi), BRERR_NONE);
  EXPECT_EQ(into->child("a")->streams[0].bytes, "abc");
  fa->dnref();
  fi->dnref();
  root->dnref();
  copy->dnref();
}

}  // namespace
