/*
 * Checks a client task and the reference that holds its sources, using a minimal subclass whose
 * run does nothing. The tests force a state or feed in errors and progress directly, then read the
 * results back through getters, single serialized fields or the whole JSON record. Progress and
 * its readers share one record guarded by the task mutex. Objects are reference counted, so
 * whatever a test creates or is handed is released with dnref. The last test works on real mounts
 * and therefore runs in a forked child.
 */
#include "qxclienttask.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "qxtesthelpers.h"
#include "zvevent.h"
#include "zvmemstream.h"
#include "zvproperties.h"
#include "zvrpcserialize.h"

namespace {

// A task whose run does nothing; the "import-like" form answers its progress
// with the current file's state, as the import task does.
class TestTask : public QXClientTask {
 public:
  // Class photo and flags 0x21 are fixed for the tests; the flags come out in decimal in the JSON
  // record, 2 * 16 + 1 = "33".
  TestTask(const char* id, QXClientTaskType_e type, QXClientTaskReference* src, IZVURI* dest, bool importLike)
      : QXClientTask(id, type, QXCLIENTTASK_CLASS_PHOTO, 0x21, src, dest), m_importLike(importLike) {}
  void runTask(const char*) override {}
  // The state is written under the task mutex, which is released again before the base builds its
  // answer. A never-run task with m_importLike set thus reads "parsing" in field 16, while the
  // export task below, built without it, reads "sending_original".
  brerror_t getTaskCurrentProgress(IQXClientTaskProgress** out) override {
    if (m_importLike) {
      brmutex__lock(taskMutex());
      progressRecord()->setState(QXCLIENTTASK_PROGRESS_PARSING);
      brmutex__unlock(taskMutex());
    }
    return QXClientTask::getTaskCurrentProgress(out);
  }
  void forceState(QXClientTaskState_e s) { setState(s); }
  // All three values change under one hold of the mutex, so a reader that takes the same mutex
  // can't pair a new source with an old percentage.
  void progress(IZVURI* src, int percent, brtime_t when) {
    brmutex__lock(taskMutex());
    progressRecord()->setSource(src);
    progressRecord()->setProgress(percent);
    progressRecord()->setTimestamp(when);
    brmutex__unlock(taskMutex());
  }

 private:
  bool m_importLike;
};

// A negative result becomes text such as "<-5>", so a failed field can't be mistaken for an empty
// one, which returns "". Pass rc to compare the exact error code.
std::string field(IZVRPCSerializable* obj, int index, int* rc = NULL) {
  char buf[512];
  int n = obj->getSerializableField(index, buf, sizeof buf);
  if (rc) *rc = n;
  return n >= 0 ? std::string(buf) : "<" + std::to_string(n) + ">";
}

std::string json(IZVRPCSerializable* obj) {
  ZVMemStream s(ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED, NULL, 256, NULL);
  EXPECT_EQ(ZVRPCServer__serializeJSONSerializable(&s, obj, NULL, 0), BRERR_NONE);
  void* d = NULL;
  brsize_t n = 0;
  EXPECT_EQ(s.getBuffer(&d, &n), BRERR_NONE);
  // Copies by length while the stream still exists, so the text depends neither on a terminator
  // nor on the stream's lifetime.
  return std::string(static_cast<const char*>(d), n);
}

}  // namespace

TEST(QXClientTask, CancelByState) {
  // States are raw numbers; 5 is canceled. States 1 and 2 only move to 4, while 0 and 6 go
  // straight to 5. States 4 and 5 accept the call but change nothing, and 3 and 7 refuse it. The
  // flag stays 0 in those last four rows, because forceState sets the state alone.
  struct Case {
    uint32_t before;
    brerror_t rc;
    uint32_t after;
    int flag;
  } cases[] = {
      {0, BRERR_NONE, 5, 1}, {1, BRERR_NONE, 4, 1}, {2, BRERR_NONE, 4, 1},      {3, BRERR_BADSTATE, 3, 0},
      {4, BRERR_NONE, 4, 0}, {5, BRERR_NONE, 5, 0}, {6, BRERR_NONE, 5, 1},      {7, BRERR_BADSTATE, 7, 0},
  };
  for (const Case& c : cases) {
    TestTask* t = new TestTask("t", QXCLIENTTASK_TYPE_IMPORT, NULL, NULL, true);
    t->forceState((QXClientTaskState_e)c.before);
    EXPECT_EQ(t->cancelTask(), c.rc) << c.before;
    EXPECT_EQ((uint32_t)t->getTaskState(), c.after) << c.before;
    EXPECT_EQ(t->isCanceled(), c.flag) << c.before;
    t->dnref();
  }
  TestTask* t = new TestTask("t", QXCLIENTTASK_TYPE_EXPORT, NULL, NULL, false);
  // In the base class pausing is a cancel: 1 takes a pending task to canceled, and 0 is refused
  // with the state untouched.
  EXPECT_EQ(t->setTaskPaused(0), BRERR_UNSUPPORTED);
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_PENDING);
  EXPECT_EQ(t->setTaskPaused(1), BRERR_NONE);
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  t->dnref();
}

TEST(QXClientTask, ErrorLimitKeepsRecordsButCountsAll) {
  const char* const defaults[] = {"errorlimit", "2", NULL};
  PrefsScope prefs(defaults);
  TestTask* t = new TestTask("t", QXCLIENTTASK_TYPE_IMPORT, NULL, NULL, true);
  EXPECT_EQ(t->getErrorLimit(), 2);
  // Each error has its own bit, so the mask shows that all five were merged: 1 + 2 + 4 + 8 + 16 =
  // 0x1F. With a limit of 2 only f0 and f1 keep a record, though the count reaches 5.
  const unsigned bits[] = {0x1, 0x2, 0x4, 0x8, 0x10};
  for (int i = 0; i < 5; i++) {
    IZVURL* u = fileURL("/src/f" + std::to_string(i));
    EXPECT_EQ(t->incrementErrorCount(bits[i], u), BRERR_NONE);
    u->dnref();
  }
  EXPECT_EQ(t->getTaskErrorCount(), 5);
  EXPECT_EQ(t->getTaskErrorMask(), 0x1Fu);
  IZVIter* errs = NULL;
  ASSERT_EQ(t->iterateTaskErrors(&errs), BRERR_NONE);
  std::vector<std::string> seen;
  zvtype_t type = ZVTYPE_IID_IZVOBJ;
  void* v = NULL;
  while (errs->getNext(&type, &v) == BRERR_NONE) {
    void* e = NULL;
    ASSERT_EQ(static_cast<IZVObj*>(v)->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, &e), BRERR_NONE);
    seen.push_back(field(static_cast<IZVRPCSerializable*>(e), 0) + " " +
                   field(static_cast<IZVRPCSerializable*>(e), 1));
    // Two releases for each round: one for the interface getifc returned, one for the object the
    // iterator returned.
    static_cast<IZVRPCSerializable*>(e)->dnref();
    static_cast<IZVObj*>(v)->dnref();
    // getNext takes the type by address and may overwrite it, so the wanted interface is set again
    // before the next call.
    type = ZVTYPE_IID_IZVOBJ;
  }
  errs->dnref();
  EXPECT_EQ(seen, (std::vector<std::string>{"file:///src/f0 1", "file:///src/f1 2"}));

  // The prepare pass of a run starts the books again.
  t->resetCounters();
  EXPECT_EQ(t->getTaskErrorCount(), 0);
  EXPECT_EQ(t->getTaskErrorMask(), 0u);
  t->dnref();
}

TEST(QXClientTask, ThousandConsecutiveErrorsStopARun) {
  LogCapture log;
  TestTask* t = new TestTask("abc", QXCLIENTTASK_TYPE_IMPORT, NULL, NULL, true);
  for (int i = 1; i < 1000; i++) ASSERT_EQ(t->incrementErrorCount(0, NULL), BRERR_NONE) << i;
  // The loop made 999 accepted calls, so this is the 1000th in a row. It is refused but still
  // counted.
  EXPECT_EQ(t->incrementErrorCount(0, NULL), BRERR_BADSTATE);
  EXPECT_TRUE(log.contains("    Task[abc] -- Too Many Consecutive Errors: 1000\n"));
  t->resetConsecutiveErrors();
  EXPECT_EQ(t->incrementErrorCount(0, NULL), BRERR_NONE);
  // Clearing the run of consecutive errors leaves the total alone: 1000 before it plus 1 after.
  EXPECT_EQ(t->getTaskErrorCount(), 1001);
  EXPECT_EQ(t->getTaskErrorMask(), 0u);
  t->dnref();
}

TEST(QXClientTask, DestinationChangeOfTheBase) {
  IZVURL* dest = fileURL("/backup/here");
  // A separate object with equal text, which shows that destinations are compared by value and not
  // by pointer.
  IZVURL* same = fileURL("/backup/here");
  IZVURL* other = fileURL("/backup/there");
  TestTask* t = new TestTask("t", QXCLIENTTASK_TYPE_IMPORT, NULL, dest, true);
  LogCapture log;
  EXPECT_EQ(t->setTaskDestination(NULL), BRERR_INVAL);
  EXPECT_EQ(t->setTaskDestination(dest), BRERR_HANDLED);
  EXPECT_EQ(t->setTaskDestination(same), BRERR_HANDLED);
  EXPECT_EQ(t->setTaskDestination(other), BRERR_UNSUPPORTED);
  IZVURI* cur = NULL;
  ASSERT_EQ(t->getTaskDestination(&cur), BRERR_NONE);
  // The refused change left the first object in place, not even swapped for its equal.
  EXPECT_EQ(cur, static_cast<IZVURI*>(dest));
  cur->dnref();
  TestTask* none = new TestTask("n", QXCLIENTTASK_TYPE_IMPORT, NULL, NULL, true);
  EXPECT_EQ(none->setTaskDestination(other), BRERR_UNSUPPORTED);
  EXPECT_EQ(none->getTaskDestination(NULL), BRERR_NOENT);
  none->dnref();
  t->dnref();
  dest->dnref();
  same->dnref();
  other->dnref();
}

TEST(QXClientTaskSerialize, NeverRunTasksAndAbsentTexts) {
  TestTask* imp = new TestTask("0123456789abcdef0123456789abcdef", QXCLIENTTASK_TYPE_IMPORT, NULL, NULL, true);
  EXPECT_EQ(field(imp, 19), "-1");
  EXPECT_EQ(field(imp, 6), "");
  EXPECT_EQ(field(imp, 16), "parsing");
  int rc = 0;
  // Absent is not the same as empty: field 6 above succeeds with "", while fields 10 and 20 return
  // BRERR_NOENT.
  field(imp, 10, &rc);
  EXPECT_EQ(rc, BRERR_NOENT);
  field(imp, 20, &rc);
  EXPECT_EQ(rc, BRERR_NOENT);
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  EXPECT_EQ(imp->getSerializableField(0, &t, &v), BRERR_INVAL);
  EXPECT_EQ(imp->getSerializableField(17, &t, &v), BRERR_NOENT);  // no source
  // Absent texts and empty ones are left out of the written record.
  EXPECT_EQ(json(imp),
            "{\"taskid\":\"0123456789abcdef0123456789abcdef\",\"finished\":\"0\",\"running\":\"0\",\"cancelled\":\"0\","
            "\"totfiles\":\"0\",\"currfileidx\":\"0\",\"errors\":\"0\",\"errormask\":\"0\",\"skipped\":\"0\","
            "\"type\":\"import\",\"state\":\"pending\",\"taskclass\":\"photo\",\"flags\":\"33\","
            "\"currentfileprogress\":\"0\",\"progressstate\":\"parsing\",\"timestamp\":\"-1\"}");
  imp->dnref();

  TestTask* exp = new TestTask("e", QXCLIENTTASK_TYPE_EXPORT, NULL, NULL, false);
  EXPECT_EQ(field(exp, 16), "sending_original");
  EXPECT_EQ(field(exp, 11), "export");
  exp->dnref();
}

TEST(QXClientTaskSerialize, SourceDestinationAndProgress) {
  ZVStrHeap* cls = new ZVStrHeap("photo");
  QXClientTaskReference* ref = new QXClientTaskReference("src1", cls, NULL, 1);
  IZVURL* a = fileURL("/pics/a");
  IZVURL* b = fileURL("/pics/b");
  ASSERT_EQ(ref->appendURI(a), BRERR_NONE);
  EXPECT_EQ(ref->getReferenceURI(), static_cast<IZVURI*>(a));
  static_cast<IZVURI*>(a)->dnref();
  ASSERT_EQ(ref->appendURI(b), BRERR_NONE);
  EXPECT_EQ(ref->getReferenceQuantity(), 2);
  // A single URI is returned only while there is exactly one; with two, callers have to use the
  // list.
  EXPECT_EQ(ref->getReferenceURI(), nullptr);
  EXPECT_EQ(json(ref), "{\"sourceid\":\"src1\",\"sourceclass\":\"photo\",\"uris\":[\"file:///pics/a\",\"file:///pics/b\"]}");
  int rc = 0;
  field(ref, 2, &rc);
  EXPECT_EQ(rc, BRERR_NOENT);

  IZVURL* dest = fileURL("/backup");
  TestTask* t = new TestTask("t1", QXCLIENTTASK_TYPE_IMPORT, ref, dest, false);
  // The timestamp is larger than 32 bits can hold, so field 19 also proves that no digits are lost
  // on the way to text.
  t->progress(b, 40, 1700000000123LL);
  t->forceState(QXCLIENTTASK_STATE_RUNNING);
  EXPECT_EQ(field(t, 10), "src1");
  EXPECT_EQ(field(t, 6), "file:///pics/b");
  EXPECT_EQ(field(t, 15), "40");
  EXPECT_EQ(field(t, 18), "file:///backup");
  EXPECT_EQ(field(t, 19), "1700000000123");
  EXPECT_EQ(field(t, 2), "1");
  EXPECT_EQ(field(t, 12), "running");
  const std::string j = json(t);
  EXPECT_NE(j.find("\"srcuris\":[\"file:///pics/a\",\"file:///pics/b\"]"), std::string::npos) << j;

  // A snapshot is a copy: later progress does not change it.
  IQXClientTaskProgress* snap = NULL;
  ASSERT_EQ(t->getTaskCurrentProgress(&snap), BRERR_NONE);
  t->progress(a, 90, 5);
  EXPECT_EQ(snap->getProgress(), 40);
  IZVURI* s = snap->getSource();
  // The snapshot copies the values but shares the URI object, so the pointer is b itself, with a
  // reference to release.
  EXPECT_EQ(s, static_cast<IZVURI*>(b));
  s->dnref();
  snap->dnref();

  t->dnref();
  ref->dnref();
  cls->dnref();
  a->dnref();
  b->dnref();
  dest->dnref();
}

TEST(QXClientTask, CountersAndSnapshotsReadWhileTheTaskRuns) {
  TestTask* t = new TestTask("t", QXCLIENTTASK_TYPE_IMPORT, NULL, NULL, false);
  IZVURL* u = fileURL("/f");
  TaskReaders readers(t);
  for (int i = 0; i < 2000; i++) {
    // BRERR_BADSTATE past the limit of errors in a row: still counted.
    brerror__discard(t->incrementErrorCount(1u << (i % 6), (i % 3) ? u : NULL));
    t->progress(u, i % 100, i);
    // Resets fall at i = 0, 500, 1000 and 1500, so the errors from 1501 to 1999 remain for the
    // check after the loop.
    if (i % 500 == 0) t->resetCounters();
  }
  // The readers use t, so they must end before it is released.
  readers.stop();
  EXPECT_GT(t->getTaskErrorCount(), 0);
  u->dnref();
  t->dnref();
}

// The drive's volumes are mounts whose root holds the marker; run in a
// private mount namespace so the tmpfs is seen by this process alone.
TEST(QXClientTaskReference, DriveVolumesAreRefused) {
  char tmpl[] = "/tmp/qxtask_vol_XXXXXX";
  const std::string T = mkdtemp(tmpl);
  // unshare changes the mounts of the calling process, so it is done in a child. The child has its
  // own copy of memory and reports back through its exit status.
  pid_t pid = fork();
  if (pid == 0) {
    // A new namespace can still pass mounts on to its parent; marking the whole tree private stops
    // that before anything is mounted.
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) _exit(77);
    const std::string vol = T + "/vol";
    mkdir(vol.c_str(), 0700);
    if (mount("none", vol.c_str(), "tmpfs", 0, NULL) != 0) _exit(78);
    // Made after the mount, since a directory created earlier would be hidden beneath the tmpfs.
    mkdir((vol + "/Photos").c_str(), 0700);
    // The link lies outside the volume, so a path through it is recognised only once the link is
    // resolved.
    if (symlink(vol.c_str(), (T + "/link").c_str()) != 0) _exit(79);
    QXClientTaskReference* ref = new QXClientTaskReference("r", NULL, NULL, 1);
    IZVURL* direct = NULL;
    IZVURL* viaLink = NULL;
    EXPECT_EQ(ZVURL__newFileURL(&direct, ("file://" + vol + "/Photos").c_str()), BRERR_NONE);
    EXPECT_EQ(ZVURL__newFileURL(&viaLink, (T + "/link/Photos").c_str()), BRERR_NONE);
    // Both ways in: a restored reference takes its URIs unlocked.
    typedef brerror_t (QXClientTaskReference::*Append)(IZVURI*);
    const Append forms[] = {&QXClientTaskReference::appendURI, &QXClientTaskReference::appendURIUnshared};
    int fails = 0;
    for (Append append : forms)
      if ((ref->*append)(direct) != BRERR_NONE || (ref->*append)(viaLink) != BRERR_NONE) fails |= 1;
    // The same two URIs were accepted a moment ago; only the marker is new, so the check must look
    // at the disk on each append.
    FILE* f = fopen((vol + "/" QXCLIENTTASK_DRIVE_MARKER).c_str(), "w");
    if (f) fclose(f);
    for (Append append : forms)
      if ((ref->*append)(direct) != BRERR_INVAL || (ref->*append)(viaLink) != BRERR_INVAL) fails |= 2;
    // Two forms times two URIs gives the 4 accepted earlier; a refused URI must not have been
    // added. Failure bits add up, so an exit status of 6 means 2 and 4 together.
    if (ref->getReferenceQuantity() != 4) fails |= 4;
    direct->dnref();
    viaLink->dnref();
    ref->dnref();
    umount(vol.c_str());
    _exit(fails);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Cleaning up before the status checks removes the directory even if the child died. The tmpfs
  // was never visible here, so only an empty directory and the link are left.
  std::string cmd = "rm -rf '" + T + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "77-79: namespace set-up failed; 1 accepted wrongly refused, 2 not refused";
}
