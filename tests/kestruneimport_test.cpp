// The shell's task wrappers over a real task queue: the standard sources of
// a private home, the flags an import gets, sources on a drive volume, and
// an import of photos into the emulated service.
#include "kestruneimport.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "cmdoracle.h"
#include "kestrunescript.h"
#include "logcapture.h"
#include "qxclienttaskqueue.h"
#include "qximportfixtures.h"
#include "qxtesthelpers.h"
#include "tcpharness.h"
#include "vqtestenv.h"
#include "vquri.h"
#include "vquser.h"

namespace {

// The caller owns the returned reference and gives it back with dnref(). The check is an EXPECT
// because gtest's ASSERT macros only work in functions that return void, so a text that does not
// parse fails the test but still returns what u holds.
VQURI* vquri(const std::string& text) {
  VQURI* u = nullptr;
  EXPECT_EQ(VQURI__newFromString(&u, text.c_str()), BRERR_NONE) << text;
  return u;
}

// The source the task reads, as "refquantity:uri,uri".
std::string sourceOf(KestruneTask* t) {
  VQTaskReference* r = nullptr;
  if (t->source(&r) != BRERR_NONE) return "none";
  std::string s = std::to_string(r->refquantity()) + ":";
  for (const std::string& u : r->refuris()) s += u + ",";
  r->dnref();
  return s;
}

// Gives each test a private home whose folder names differ from the usual ones. The queue is not
// made here: tests differ in the flags they need, and two of them never use k_ at all.
class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(env_.dir().at("config").c_str(), 0700);
    // This has to be written before make(), because the queue derives its standard sources from
    // these folders. There is no entry for videos, so the movies source falls back to
    // $HOME/Videos, which the first test expects.
    ASSERT_TRUE(env_.dir().touch("config/user-dirs.dirs",
                                 "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
                                 "XDG_PICTURES_DIR=\"$HOME/Photo Library\"\n"
                                 "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"));
  }
  // Not every test calls make(), hence the null check. The last reference is dropped here, before
  // gtest destroys the fixture and env_ with it, so the queue does not outlive its private home.
  void TearDown() override {
    if (k_) k_->dnref();
  }
  // A failed ASSERT leaves only this function, not the calling test. Call it once per test: a
  // second call would overwrite k_ without releasing the first queue.
  void make(unsigned flags = 0) { ASSERT_EQ(KestruneImport__new(&k_, flags), BRERR_NONE); }
  std::string file(const std::string& rel) { return "file://" + env_.dir().at(rel); }

  VQTestEnv env_;
  KestruneImport* k_ = nullptr;
};

TEST_F(Wrappers, TheStandardFoldersBecomeTheFourSources) {
  // The capture has to stand before make(), so that the "Added Source" lines logged while the
  // queue sets itself up are in it.
  LogCapture log;
  make();
  const std::string home = env_.dir().path();
  // Settles first that the private home is in effect. If these fail, the source list below could
  // not match anyway, and the ASSERTs stop the test here.
  ASSERT_EQ(xdg_user_dir("MUSIC"), home + "/Tunes");
  ASSERT_EQ(xdg_user_dir("PICTURES"), home + "/Photo Library");
  ASSERT_EQ(xdg_user_dir("DOCUMENTS"), home + "/Papers");
  struct Row {
    std::string id, cls, name, uri;
  };
  // Compared by index, so the order music, photos, movies, documents is part of what is checked.
  // The space in "Photo Library" stays a plain space in the URI; it is not percent-encoded.
  const std::vector<Row> want = {{"folder:music", "music", "Tunes", "file://" + home + "/Tunes"},
                                 {"folder:photos", "photo", "Photo Library", "file://" + home + "/Photo Library"},
                                 {"folder:movies", "movie", "Videos", "file://" + home + "/Videos"},
                                 {"folder:documents", "documents", "Papers", "file://" + home + "/Papers"}};
  // The vector holds references that belong to the caller. KestruneImport__release() gives them
  // back, and the same vector is filled again further down.
  std::vector<VQTaskReference*> got = k_->savedSources();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i]->refid(), want[i].id);
    EXPECT_EQ(got[i]->refclass(), want[i].cls);
    EXPECT_EQ(got[i]->refname(), want[i].name);
    EXPECT_EQ(got[i]->refquantity(), 1);
    EXPECT_EQ(got[i]->refuris(), std::vector<std::string>{want[i].uri});
    EXPECT_TRUE(log.contains("  -- Added Source " + want[i].id + " '" + want[i].name + "' @ '" +
                             want[i].uri.substr(7) + "'"))
        << want[i].id;
  }
  KestruneImport__release(&got);

  VQTaskReference* music = nullptr;
  ASSERT_EQ(k_->getReferenceWithID(&music, "folder:music"), BRERR_NONE);
  // The answer is the number of sources removed: 1 the first time, then 0 because the id is no
  // longer known.
  EXPECT_EQ(k_->removeReferenceWithID("folder:music"), 1);
  EXPECT_EQ(k_->removeReferenceWithID("folder:music"), 0);
  // The failed lookup gets the pointer that still holds the first wrapper. It has to leave it
  // alone, or the next line would read something else and the reference would be lost.
  EXPECT_EQ(k_->getReferenceWithID(&music, "folder:music"), BRERR_NOENT);
  EXPECT_EQ(music->refname(), "Tunes");  // the wrapper keeps the forgotten source
  music->dnref();
  got = k_->savedSources();
  EXPECT_EQ(got.size(), 3u);
  KestruneImport__release(&got);
  // A second shutdown must do no harm, and after it the queue lists no sources, although three
  // were left just before.
  k_->shutdownNow();
  k_->shutdownNow();
  EXPECT_TRUE(k_->savedSources().empty());
}

TEST_F(Wrappers, AnImportGetsTheFlagsItsDestinationImplies) {
  make(QXCLIENTTASKQUEUE_NO_PERSIST);
  ASSERT_TRUE(env_.dir().touch("a.jpg"));
  // A destination with a parent part gets 0x5, one that ends at the service gets 0x71. Row two
  // drops "no address" but keeps the repeated file, so three entries give a quantity of 2. In row
  // three neither the bare path nor the empty text is an address; the task is still queued, with
  // the source "0:".
  const struct {
    const char* dest;
    std::vector<std::string> urls;
    unsigned flags;
    std::string source;
  } rows[] = {
      {"xqxvq://dev:svc:parent", {file("a.jpg")}, 0x5u, "1:" + file("a.jpg") + ","},
      {"xqxvq://dev:svc", {file("a.jpg"), "no address", file("a.jpg")}, 0x71u,
       "2:" + file("a.jpg") + "," + file("a.jpg") + ","},
      {"xqxvq://dev:svc:p", {"a.jpg", ""}, 0x5u, "0:"},
  };
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    VQURI* d = vquri(r.dest);
    KestruneTask* t = nullptr;
    ASSERT_EQ(k_->queueImportTaskForURLs(&t, r.urls, d), BRERR_NONE) << r.dest;
    EXPECT_EQ(t->taskflags(), r.flags) << r.dest;
    EXPECT_EQ(t->tasktype(), (unsigned)QXCLIENTTASK_TYPE_IMPORT);
    EXPECT_EQ(t->taskclass(), (unsigned)QXCLIENTTASK_CLASS_USER);
    EXPECT_EQ(sourceOf(t), r.source) << r.dest;
    std::string dest;
    EXPECT_TRUE(t->desturi(&dest));
    // Either scheme is accepted; the check is only that the task answers a destination of one of
    // these two forms.
    EXPECT_EQ(dest.rfind("vq://", 0) == 0 || dest.rfind("xqxvq://", 0) == 0, true) << dest;
    // Kept in the order of queueing, to be compared with the listing below. Dropping the wrapper
    // on the next line does not remove the task from the queue.
    ids.push_back(t->taskid());
    t->dnref();
    d->dnref();
  }
  // No destination: logged, nothing queued.
  LogCapture log;
  KestruneTask* none = nullptr;
  EXPECT_EQ(k_->queueImportTaskForURLs(&none, {file("a.jpg")}, nullptr), BRERR_INVAL);
  EXPECT_EQ(none, nullptr);
  // Domain, severity and the start of the text have to match on one and the same line, which a
  // plain search of the log for the text would not show.
  bool logged = false;
  for (const LogLine& l : log.lines())
    logged |= l.domain == "SCRIPT" && l.severity == BRLOG_SEVERITY_WARNING &&
              l.text.find("  -- Import cancelled VQURI == ") == 0;
  EXPECT_TRUE(logged);

  // All three imports are listed in the order they were queued, the one without any usable file
  // included.
  std::vector<KestruneTask*> listed = k_->importTasks();
  ASSERT_EQ(listed.size(), ids.size());
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(listed[i]->taskid(), ids[i]);
  EXPECT_TRUE(k_->exportTasks().empty());
  // None of the tasks queued here has this type; the answer is an empty list.
  EXPECT_TRUE(k_->getTasksWithType(9).empty());
  EXPECT_TRUE(k_->getTaskErrors(listed[0]).empty());

  // Removing: a listed task once, then never again.
  EXPECT_TRUE(k_->removeTask(listed[0], true, true));
  // The wrapper in listed[0] outlives the removal, so it can be passed again; the queue no longer
  // knows its task and answers false. A null task is refused in the same way.
  EXPECT_FALSE(k_->removeTask(listed[0], false, false));
  EXPECT_FALSE(k_->removeTask(nullptr, false, true));
  KestruneTask* back = nullptr;
  EXPECT_EQ(k_->getTaskByID(&back, ids[0].c_str()), BRERR_NOENT);
  ASSERT_EQ(k_->getTaskByID(&back, ids[1].c_str()), BRERR_NONE);
  // A lookup and a listing may hand out different wrappers for one task, so the comparison is made
  // on the wrapped task and not on the wrappers.
  EXPECT_EQ(back->clientTask(), listed[1]->clientTask());
  back->dnref();
  // Released before the vector is assigned again; otherwise the three references in it would be
  // lost. The new listing holds 3 - 1 = 2 tasks.
  KestruneImport__release(&listed);
  listed = k_->importTasks();
  EXPECT_EQ(listed.size(), 2u);
  KestruneImport__release(&listed);
  k_->shutdownNow();  // its thread logs no more into the capture
}

TEST_F(Wrappers, SavedSourcesAndExportsBecomeTasks) {
  make(QXCLIENTTASKQUEUE_NO_PERSIST);
  VQTaskReference* photos = nullptr;
  ASSERT_EQ(k_->getReferenceWithID(&photos, "folder:photos"), BRERR_NONE);
  VQURI* d = vquri("xqxvq://dev:svc:parent");
  KestruneTask* once = nullptr;
  KestruneTask* auto_ = nullptr;
  // Here the caller names the flags and the task must carry them unchanged, whereas the import of
  // URLs derives them from the destination. The two values differ, so flags that ended up on the
  // wrong task would show.
  ASSERT_EQ(k_->queueImportTaskForSource(&once, photos, d, 0x21u), BRERR_NONE);
  ASSERT_EQ(k_->queueAutoImportTaskForSource(&auto_, photos, d, 0x41u), BRERR_NONE);
  EXPECT_EQ(once->tasktype(), (unsigned)QXCLIENTTASK_TYPE_IMPORT);
  EXPECT_EQ(once->taskflags(), 0x21u);
  EXPECT_EQ(auto_->tasktype(), (unsigned)QXCLIENTTASK_TYPE_AUTOIMPORT);
  EXPECT_EQ(auto_->taskflags(), 0x41u);
  VQTaskReference* src = nullptr;
  ASSERT_EQ(auto_->source(&src), BRERR_NONE);
  EXPECT_EQ(src->refid(), "folder:photos");
  src->dnref();
  // One of two queued tasks: the plain import from the same source must not appear in this list.
  std::vector<KestruneTask*> autos = k_->autoImportTasks();
  ASSERT_EQ(autos.size(), 1u);
  EXPECT_EQ(autos[0]->taskid(), auto_->taskid());
  KestruneImport__release(&autos);

  VQURI* a = vquri("xqxvq://dev:svc:f1");
  VQURI* b = vquri("xqxvq://dev:svc:f2");
  KestruneTask* ex = nullptr;
  ASSERT_EQ(k_->queueExportTaskFromURIs(&ex, {a, b}, env_.dir().at("out").c_str()), BRERR_NONE);
  EXPECT_EQ(ex->tasktype(), (unsigned)QXCLIENTTASK_TYPE_EXPORT);
  ASSERT_EQ(ex->source(&src), BRERR_NONE);
  EXPECT_EQ(src->refquantity(), 2);
  EXPECT_EQ(src->refname(), "Unspecified Source");
  src->dnref();
  std::string dest;
  EXPECT_TRUE(ex->desturi(&dest));
  EXPECT_EQ(dest, file("out"));
  std::vector<KestruneTask*> exports = k_->exportTasks();
  EXPECT_EQ(exports.size(), 1u);
  KestruneImport__release(&exports);

  KestruneTask* none = nullptr;
  // A missing source and a missing destination are each refused, and the output pointer stays
  // null, so there is nothing to release after a failure.
  EXPECT_NE(k_->queueImportTaskForSource(&none, nullptr, d, 1), BRERR_NONE);
  EXPECT_NE(k_->queueImportTaskForSource(&none, photos, nullptr, 1), BRERR_NONE);
  EXPECT_EQ(none, nullptr);
  // Removing the task from the queue does not use up this test's own reference; auto_ is still
  // released with the others on the next line.
  EXPECT_TRUE(k_->removeTask(auto_, true, true));
  for (KestruneTask* t : {once, auto_, ex}) t->dnref();
  for (VQURI* u : {a, b, d}) u->dnref();
  photos->dnref();
  k_->shutdownNow();
}

// The saved state of the one auto-import in the saved document.
std::string savedState(PrefsScope* prefs) {
  // A plain text search that finds the first task state only, so it suits a document with one
  // auto-import. For a document holding "taskState":"5" it answers "5". Without the key it answers
  // the whole document, so a failed comparison prints what was saved.
  const std::string doc = prefs->get("autoimports");
  const std::string key = "\"taskState\":\"";
  size_t at = doc.find(key);
  return at == std::string::npos ? doc : doc.substr(at + key.size(), 1);
}

// What the user chose is saved as chosen: a crash after a resume restores
// a running auto-import, one after a pause a paused one.
TEST_F(Wrappers, PausingOrResumingAnAutoImportSavesTheChoice) {
  // Stands before make(), so the queue already runs on these preferences. The queue is made
  // without QXCLIENTTASKQUEUE_NO_PERSIST here, because the saved document is what the test reads.
  PrefsScope prefs(NULL);
  make();
  VQTaskReference* photos = nullptr;
  ASSERT_EQ(k_->getReferenceWithID(&photos, "folder:photos"), BRERR_NONE);
  VQURI* d = vquri("xqxvq://dev:svc:parent");
  KestruneTask* t = nullptr;
  ASSERT_EQ(k_->queueAutoImportTaskForSource(&t, photos, d, 0x41u), BRERR_NONE);
  EXPECT_EQ(savedState(&prefs), "5") << "made paused";
  k_->setTaskPaused(t, false);
  const std::string resumed = savedState(&prefs);
  // Several states are accepted because the queue works on a thread of its own, and how far the
  // resumed task has got when the document is read is not fixed. What matters is that none of the
  // paused states accepted below is saved.
  EXPECT_TRUE(resumed == "0" || resumed == "1" || resumed == "2" || resumed == "6") << resumed;
  k_->setTaskPaused(t, true);
  const std::string paused = savedState(&prefs);
  EXPECT_TRUE(paused == "4" || paused == "5") << paused;
  k_->shutdownNow();
  t->dnref();
  d->dnref();
  photos->dnref();
}

TEST_F(Wrappers, AProgressSnapshotWithoutAFileHasEmptyTexts) {
  // A progress object that no task has touched. The snapshot must turn its missing file into empty
  // texts rather than fail, and it reports a timestamp of -1.
  QXClientTaskProgress* p = new QXClientTaskProgress();
  VQTaskProgress* snap = nullptr;
  ASSERT_EQ(VQTaskProgress__new(&snap, p), BRERR_NONE);
  EXPECT_EQ(snap->source(), "");
  EXPECT_EQ(snap->destination(), "");
  EXPECT_EQ(snap->state(), (uint64_t)QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
  EXPECT_EQ(snap->progress(), 0);
  EXPECT_EQ(snap->timestamp(), -1);
  snap->dnref();
  p->dnref();
}

TEST_F(Wrappers, FilesOnADriveVolumeAreLeftOutOrRefused) {
  const std::string vol = env_.dir().at("vol");
  // The order matters. Mounts are made private first so that the tmpfs does not spread out of the
  // child's namespace, and the files are created after the mount, which would otherwise hide them.
  // The marker file at its root is what makes the volume count as a drive.
  const std::string setup = "mkdir -p '" + vol + "' && mount --make-rprivate / && mount -t tmpfs none '" + vol +
                            "' && touch '" + vol + "/" QXCLIENTTASK_DRIVE_MARKER "' '" + vol + "/on.jpg'";
  ASSERT_TRUE(env_.dir().touch("off.jpg"));
  const std::string on = file("vol/on.jpg");
  const std::string off = file("off.jpg");
  // Deviations are collected in one text instead of ending at the first, and an empty text means
  // there were none. The queue is a local one, made inside the body where the mount can be seen.
  in_child_namespace(CLONE_NEWNS, setup, [&]() -> std::string {
    std::string faults;
    KestruneImport* k = nullptr;
    if (KestruneImport__new(&k, QXCLIENTTASKQUEUE_NO_PERSIST) != BRERR_NONE) return "no queue";
    VQURI* d = nullptr;
    if (VQURI__newFromString(&d, "xqxvq://dev:svc:p") != BRERR_NONE) {
      k->dnref();
      return "no address";
    }
    KestruneTask* t = nullptr;
    if (k->queueImportTaskForURLs(&t, {on, off}, d) != BRERR_NONE) {
      faults += "import not queued;";
    } else {
      // An import leaves out the file on the drive volume and goes on with the other one, so the
      // quantity is 1.
      if (sourceOf(t) != "1:" + off + ",") faults += "import source " + sourceOf(t) + ";";
      t->dnref();
    }
    VQTaskReference* r = nullptr;
    // A saved source is stricter than an import: one address on the drive volume refuses it as a
    // whole.
    if (k->createReferenceWithURLs(&r, {off, on}, "photo", "Mixed") == BRERR_NONE) {
      faults += "mixed source saved;";
      r->dnref();
    }
    // Counted after the refused source and before the accepted one: 4 standard sources, then 5. A
    // mixed source that was saved in spite of its error would make the first count 5.
    std::vector<VQTaskReference*> all = k->savedSources();
    const size_t before = all.size();
    KestruneImport__release(&all);
    if (k->createReferenceWithURLs(&r, {off}, "photo", "Local") != BRERR_NONE) {
      faults += "local source refused;";
    } else {
      // The caller gives no id for a new source; the queue makes one up, 32 characters long.
      if (r->refuris() != std::vector<std::string>{off} || r->refclass() != "photo" || r->refname() != "Local" ||
          r->refid().size() != 32)
        faults += "local source read back wrong;";
      r->dnref();
    }
    all = k->savedSources();
    if (before != 4 || all.size() != 5) faults += "saved sources " + std::to_string(all.size()) + ";";
    KestruneImport__release(&all);
    d->dnref();
    k->dnref();
    return faults;
  });
}

class WrappersService : public UploadSuite<WrappersService> {};

TEST_F(WrappersService, AnImportOfThreePhotosReachesTheService) {
  VQTestEnv env;
  const std::vector<std::string> names = {"one.jpg", "two.jpg", "three.jpg"};
  std::vector<std::string> urls;
  for (const std::string& n : names) {
    ASSERT_TRUE(make_photo(dir_.at("trip/" + n), 640, 480));
    urls.push_back("file://" + dir_.at("trip/" + n));
  }
  KestruneImport* k = nullptr;
  ASSERT_EQ(KestruneImport__new(&k, QXCLIENTTASKQUEUE_NO_PERSIST), BRERR_NONE);
  VQUser* user = nullptr;
  // The queue is told of a user signed in with the service's own token before the import is
  // queued, because the upload needs that user.
  ASSERT_EQ(VQUser__newWithValtoken(&user, svc_->valtoken().c_str(), 0), BRERR_NONE);
  k->notifyUserChange(user);
  // The trailing ":0" is the parent part, so this destination implies the flags 0x5, as in the
  // table of the wrapper test above.
  VQURI* d = vquri(std::string("xqxvq://") + DevService::kDevice + ":" + DevService::kHome + ":0");
  KestruneTask* t = nullptr;
  ASSERT_EQ(k->queueImportTaskForURLs(&t, urls, d), BRERR_NONE);
  EXPECT_EQ(t->taskflags(), 0x5u);
  // A wide margin: the machine may be busy.
  EXPECT_TRUE(eventually([&] { return t->isFinished(); }, 30000));
  EXPECT_FALSE(t->wasTaskCanceled());
  EXPECT_EQ(t->taskstate(), (unsigned)QXCLIENTTASK_STATE_FINISHED);
  EXPECT_EQ(t->totalfiles(), 3);
  EXPECT_EQ(t->errorcount(), 0);
  std::set<std::string> stored;
  // Keeps what follows the last slash of the row's first column. Without a slash rfind() gives
  // npos, and npos + 1 wraps to 0, so a bare name stays whole.
  for (auto& row : service_tree(*svc_, DevService::kHome)) stored.insert(row[0].substr(row[0].rfind('/') + 1));
  for (const std::string& n : names) EXPECT_TRUE(stored.count(n)) << n;
  // The page snapshot reads the same task through the wrapper.
  KestruneScriptTask snap;
  ASSERT_EQ(KestruneScriptTask__fromTask(&snap, t->clientTask()), BRERR_NONE);
  EXPECT_STREQ(snap.state, "finished");
  EXPECT_EQ(snap.taskid, t->taskid());
  t->dnref();
  d->dnref();
  // Taken down in reverse: the user is withdrawn from the queue, the queue is stopped and
  // released, and only then does the test drop its own reference to the user.
  k->notifyUserChange(nullptr);
  k->shutdownNow();
  k->dnref();
  user->dnref();
}

}  // namespace
