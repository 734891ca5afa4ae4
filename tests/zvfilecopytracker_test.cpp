// Copy trackers and their manager: what the polling side reads after the
// copying side's reports, the shared cancel flag, and the manager's idle
// sweep on a clock the test drives.
#include "zvfilecopytracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// One call of recordProgressEvent. A NULL file and sizes of -1 are real inputs: the tracker
// answers them with BRERR_NONE, and the table below pins what they do to the counts.
struct Report {
  const char* file;
  int64_t done;
  int64_t total;
};

// The caller owns one reference to the returned tracker and gives it up with dnref().
IZVFileCopyTracker* newTracker() {
  IZVFileCopyTracker* t = NULL;
  EXPECT_EQ(ZVFileCopyTracker__new(&t), BRERR_NONE);
  return t;
}

// The copied size grows by the rise over the previous report for the same file, not by the
// reported value: 100, 300 and 200 for "f" add 100, 200 and 0, which makes 300. Done and total are
// just the last ones reported, so done can fall to 200 while the copied size stays.
TEST(ZVFileCopyTracker, CopiedSizeCountsOnlyGrowthPerFile) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
    int64_t copied;
    int64_t done;
    int64_t total;
  };
  // The growth is measured against the latest file alone. In f 300, g 50, f 100 each switch counts
  // from zero again, so the sum is 300 + 50 + 100 = 450 although f had already reached 300. A NULL
  // id does not even match the NULL before it, so two reports of 100 add 200.
  const Case cases[] = {
      {"repeat and shrink add nothing", {{"f", 100, 1000}, {"f", 300, 1000}, {"f", 200, 1000}}, 300, 200, 1000},
      {"a new file counts from zero",
       {{"f", 100, 1000}, {"f", 300, 1000}, {"f", 200, 1000}, {"g", 50, 80}},
       350,
       50,
       80},
      {"back to an earlier file counts it again", {{"f", 300, 1000}, {"g", 50, 80}, {"f", 100, 1000}}, 450, 100, 1000},
      {"a negative done or total is not reported", {{"f", 300, 1000}, {"f", -1, -1}}, 300, 300, 1000},
      {"a null file id restarts the count", {{NULL, 100, 500}, {NULL, 100, 500}}, 200, 100, 500},
      {"ids equal in their first 31 bytes are one file",
       {{"0123456789012345678901234567890-A", 100, 0}, {"0123456789012345678901234567890-B", 150, 0}},
       150,
       150,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IZVFileCopyTracker* t = newTracker();
    for (const Report& r : c.reports) EXPECT_EQ(t->recordProgressEvent(r.file, r.done, r.total), BRERR_NONE);
    EXPECT_EQ(t->getCopiedSize(), c.copied);
    // No case expects -7, so an output that getProgressStatus leaves unwritten shows up as a
    // mismatch.
    int64_t done = -7, total = -7;
    EXPECT_EQ(t->getProgressStatus("ignored", &done, &total), BRERR_NONE);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(total, c.total);
    t->dnref();
  }
}

TEST(ZVFileCopyTracker, StatusKeepsTheEarlierTotalAndFirstFileId) {
  ZVFileCopyTracker* t = static_cast<ZVFileCopyTracker*>(newTracker());
  EXPECT_EQ(t->recordProgressEvent("f", 100, 1000), BRERR_NONE);
  // A negative total leaves the stored one alone while done still moves on to 300.
  EXPECT_EQ(t->recordProgressEvent("f", 300, -1), BRERR_NONE);
  int64_t done = 0, total = 0;
  // Either output may be NULL when the caller wants just the other value.
  EXPECT_EQ(t->getProgressStatus(NULL, &done, NULL), BRERR_NONE);
  EXPECT_EQ(t->getProgressStatus(NULL, NULL, &total), BRERR_NONE);
  EXPECT_EQ(done, 300);
  EXPECT_EQ(total, 1000);

  // The first file id stays at "f" when a new file begins; the current one follows the report, cut
  // to 31 characters.
  EXPECT_EQ(t->recordProgressEvent("a-much-longer-file-identifier-than-fits-here", 10, 20), BRERR_NONE);
  char first[64], current[64];
  EXPECT_EQ(t->getFirstFileID(first, sizeof first), BRERR_NONE);
  EXPECT_EQ(t->getCurrentFileID(current, sizeof current), BRERR_NONE);
  EXPECT_STREQ(first, "f");
  EXPECT_STREQ(current, std::string("a-much-longer-file-identifier-than-fits-here").substr(0, 31).c_str());
  t->dnref();
}

TEST(ZVFileCopyTracker, FileNameIsCutToTheFieldAndTheBuffer) {
  IZVFileCopyTracker* t = newTracker();
  std::string longName(500, 'n');
  // A first letter that differs from the rest shows which end is cut: the start has to survive.
  // The stored name keeps 383 of the 500 characters.
  longName[0] = 'A';
  EXPECT_EQ(t->setFileName(longName.c_str()), BRERR_NONE);
  char buf[512];
  EXPECT_EQ(t->getFileName(buf, sizeof buf), BRERR_NONE);
  EXPECT_EQ(std::string(buf), longName.substr(0, 383));
  // Four bytes hold three characters and the terminator. A name cut to fit the buffer still counts
  // as success.
  char small[4];
  EXPECT_EQ(t->getFileName(small, sizeof small), BRERR_NONE);
  EXPECT_STREQ(small, "Ann");
  EXPECT_EQ(t->setFileName(NULL), BRERR_NONE);
  EXPECT_EQ(t->getFileName(buf, sizeof buf), BRERR_NONE);
  EXPECT_STREQ(buf, "");
  t->dnref();
}

TEST(ZVFileCopyTracker, InterfacesShareOneCancelFlagAndRefuseUnknownIds) {
  ZVFileCopyTracker* t = static_cast<ZVFileCopyTracker*>(newTracker());
  void* p = NULL;
  // A successful getifc hands out a reference of its own. With the creator's that makes four here,
  // matched by the four dnref() calls: the IZVObj one at once, the other three at the end of the
  // test.
  ASSERT_EQ(t->getifc(ZVTYPE_IID_IZVVFSPROGRESSTRACKER, &p), BRERR_NONE);
  IZVVFSProgressTracker* progress = static_cast<IZVVFSProgressTracker*>(p);
  EXPECT_EQ(progress, static_cast<IZVVFSProgressTracker*>(t));
  ASSERT_EQ(t->getifc(ZVTYPE_IID_IZVVFSOPCANCELLER, &p), BRERR_NONE);
  IZVVFSOpCanceller* canceller = static_cast<IZVVFSOpCanceller*>(p);
  ASSERT_EQ(t->getifc(ZVTYPE_IID_IZVOBJ, &p), BRERR_NONE);
  static_cast<IZVObj*>(p)->dnref();

  // A pointer to itself is a value that is easy to recognise and not NULL, so the check below
  // proves that a refused id leaves the output untouched.
  p = &p;
  EXPECT_EQ(t->getifc(ZVTYPE_IID_IZVMAP, &p), BRERR_UNSUPPORTED);
  EXPECT_EQ(p, (void*)&p);

  // The flag is set through one interface and read through the other, in both directions, which
  // two separate flags could not pass.
  EXPECT_EQ(canceller->isCancelling(), 0);
  EXPECT_EQ(canceller->setCancelling(1), BRERR_NONE);
  EXPECT_EQ(t->isCancelling(), 1);
  EXPECT_EQ(t->setCancelling(0), BRERR_NONE);
  EXPECT_EQ(canceller->isCancelling(), 0);
  EXPECT_EQ(t->setCancelling(1), BRERR_NONE);
  EXPECT_EQ(canceller->isCancelling(), 1);

  // Each side holds its own reference: the tracker outlives the creator's.
  t->dnref();
  EXPECT_EQ(progress->recordProgressEvent("f", 5, 10), BRERR_NONE);
  progress->dnref();
  // The canceller now holds the last reference, and the flag set before the other two were
  // released must still be readable.
  EXPECT_EQ(canceller->isCancelling(), 1);
  canceller->dnref();
}

TEST(ZVFileCopyTracker, CountersAddAtomicallyFromManyThreads) {
  IZVFileCopyTracker* t = newTracker();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([t, i] {
      // A different id per thread turns interleaved reports into file switches, so the copied size
      // depends on scheduling. The plain counters do not: 4 threads of 1000 rounds adding 1, 2 and
      // 3 give 4000, 8000 and 12000.
      std::string id = "file" + std::to_string(i);
      for (int n = 1; n <= 1000; n++) {
        EXPECT_EQ(t->incFileCount(1), BRERR_NONE);
        EXPECT_EQ(t->incFileIndex(2), BRERR_NONE);
        EXPECT_EQ(t->incTotalSize(3), BRERR_NONE);
        EXPECT_EQ(t->recordProgressEvent(id.c_str(), n, 1000), BRERR_NONE);
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(t->getFileCount(), 4000);
  EXPECT_EQ(t->getFileIndex(), 8000);
  EXPECT_EQ(t->getTotalSize(), 12000);
  // Interleaved files restart their counts, so the copied size is at least
  // one file's bytes; it never exceeds the sum of every report's growth.
  EXPECT_GE(t->getCopiedSize(), 1000);
  // A negative increment is accepted, and it is the way to take the counter back to zero.
  EXPECT_EQ(t->incCopiedSize(-t->getCopiedSize()), BRERR_NONE);
  EXPECT_EQ(t->getCopiedSize(), 0);
  t->dnref();
}

// The manager gets the address of this object as its clock context, so the clock has to outlive
// the manager's last lookup. Tests move time by changing now.
struct TestClock {
  int64_t now = 1700000000000;
  static int64_t read(void* ctx) { return static_cast<TestClock*>(ctx)->now; }
};

ZVFileCopyTrackerManager* newManager(TestClock* clock) {
  IZVFileCopyTrackerManager* m = NULL;
  EXPECT_EQ(ZVFileCopyTrackerManager__new(&m), BRERR_NONE);
  ZVFileCopyTrackerManager* mgr = static_cast<ZVFileCopyTrackerManager*>(m);
  // The clock is replaced before the first lookup; a tracker stamped with the real time would make
  // the idle sums below meaningless.
  mgr->setClock(TestClock::read, clock);
  return mgr;
}

TEST(ZVFileCopyTrackerManager, SameIdGivesTheSameTrackerAndLongIdsAreCut) {
  TestClock clock;
  ZVFileCopyTrackerManager* m = newManager(&clock);
  IZVFileCopyTracker *a = NULL, *b = NULL, *c = NULL, *d = NULL;
  EXPECT_EQ(m->getTrackerForID(&a, "copy-1"), BRERR_NONE);
  clock.now += 1000;
  EXPECT_EQ(m->getTrackerForID(&b, "copy-1"), BRERR_NONE);
  EXPECT_EQ(a, b);

  std::string id40(40, 'x');
  EXPECT_EQ(m->getTrackerForID(&c, id40.c_str()), BRERR_NONE);
  EXPECT_STREQ(static_cast<ZVFileCopyTracker*>(c)->getTrackerID(), id40.substr(0, 31).c_str());
  EXPECT_EQ(m->getTrackerForID(&d, id40.c_str()), BRERR_NONE);
  // The stored id is cut to 31 characters but the lookup compares the full 40, so the same long id
  // finds no match and makes a second tracker. Together with "copy-1" that gives the count of 3.
  EXPECT_NE(c, d);
  EXPECT_EQ(m->trackerCount(), 3);

  void* p = &p;
  EXPECT_EQ(m->getifc(ZVTYPE_IID_IZVVFSPROGRESSTRACKER, &p), BRERR_UNSUPPORTED);
  EXPECT_EQ(p, (void*)&p);
  // a and b are the same tracker, yet each lookup added a reference, so it is released once for
  // each of them.
  for (IZVFileCopyTracker* t : {a, b, c, d}) t->dnref();
  m->dnref();
}

TEST(ZVFileCopyTrackerManager, IdleTrackersAreDroppedByTheNextLookup) {
  TestClock clock;
  ZVFileCopyTrackerManager* m = newManager(&clock);
  IZVFileCopyTracker *old = NULL, *kept = NULL, *again = NULL, *other = NULL;
  EXPECT_EQ(m->getTrackerForID(&old, "old"), BRERR_NONE);
  EXPECT_EQ(old->setFileName("held by the caller"), BRERR_NONE);
  // "old" was last asked for at 0 and "kept" at 100000. At 180000 "old" has been idle for exactly
  // the limit and stays; at 180001 it goes, while "kept" has been idle for 80001.
  clock.now += 100000;
  EXPECT_EQ(m->getTrackerForID(&kept, "kept"), BRERR_NONE);

  // Exactly the idle limit is not yet idle "for more than" it.
  clock.now += 80000;
  EXPECT_EQ(m->getTrackerForID(&other, "other"), BRERR_NONE);
  EXPECT_EQ(m->trackerCount(), 3);
  // Released here because the next lookup stores a fresh reference in the same variable.
  other->dnref();

  clock.now += 1;
  EXPECT_EQ(m->getTrackerForID(&other, "other"), BRERR_NONE);
  EXPECT_EQ(m->trackerCount(), 2);  // "old" dropped, "kept" and "other" stay
  other->dnref();

  // The caller's reference outlives the manager's; asking again makes anew.
  char name[64];
  EXPECT_EQ(old->getFileName(name, sizeof name), BRERR_NONE);
  EXPECT_STREQ(name, "held by the caller");
  EXPECT_EQ(m->getTrackerForID(&again, "old"), BRERR_NONE);
  // The comparison proves something because old is still held: a freed tracker's address could
  // have been given to the new one.
  EXPECT_NE(again, old);
  EXPECT_EQ(again->getFileName(name, sizeof name), BRERR_NONE);
  EXPECT_STREQ(name, "");
  for (IZVFileCopyTracker* t : {old, kept, again}) t->dnref();
  m->dnref();
}

}  // namespace
