/*
 * Checks how engine tasks, sources and errors turn into the plain snapshots and JSON text that the
 * pages read. A snapshot is filled from an engine object by a call returning a brerror_t, then
 * read through its fields, its value tree, its description or, for a task, a direct JSON writer.
 * Engine objects are reference counted, so the tests give up their own references with dnref.
 * Tests that look for log messages set up a LogCapture and a Verbosity before the calls that
 * should write them.
 */
#include "kestrunescript.h"

#include <gtest/gtest.h>

#include "cmdoracle.h"
#include "logcapture.h"
#include "pyoracle.h"
#include "vqtesttask.h"
#include "vquri.h"
#include "zvmap.h"
#include "zvmemstream.h"
#include "zvvquri.h"

namespace {

TEST(KestruneScriptWords, TablesOfThePages) {
  struct Case {
    const char* (*fn)(uint32_t);
    // Position is the number passed to fn, so the order here must follow the numeric values. For
    // typeWord the word at 0 is itself "unknown".
    std::vector<const char*> words;  // for 0, 1, 2, ...; one past the end reads "unknown"
  } cases[] = {
      {KestruneScript__typeWord, {"unknown", "import", "export", "autoimport"}},
      {KestruneScript__stateWord, {"pending", "preparing", "running", "paused", "canceling", "canceled", "finished"}},
      {KestruneScript__classWord, {"user", "music", "photo", "movie", "documents"}},
      {KestruneScript__progressWord, {"parsing", "sending_original", "transcoding", "sending_transcode"}},
  };
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < c.words.size(); i++) EXPECT_STREQ(c.fn(i), c.words[i]) << i;
    // The first index past the list: 4 for typeWord, 7 for stateWord. A word added to a table
    // without being added here fails at this line.
    EXPECT_STREQ(c.fn((uint32_t)c.words.size()), "unknown");
    EXPECT_STREQ(c.fn(9), "unknown");
    // The largest uint32_t would become -1 if an implementation compared it as a signed int, and
    // so slip under a check of the upper bound alone.
    EXPECT_STREQ(c.fn(0xffffffffu), "unknown");
  }
}

// Canceling counts as running and cancelled at once, canceled as finished and cancelled. No row is
// both finished and running, and pending is neither.
TEST(KestruneScriptTaskSnapshot, FlagsFollowTheState) {
  struct Case {
    uint32_t state;
    bool finished, running, cancelled;
    const char* word;
  } cases[] = {
      {QXCLIENTTASK_STATE_PENDING, false, false, false, "pending"},
      {QXCLIENTTASK_STATE_PREPARING, false, true, false, "preparing"},
      {QXCLIENTTASK_STATE_RUNNING, false, true, false, "running"},
      {QXCLIENTTASK_STATE_CANCELING, false, true, true, "canceling"},
      {QXCLIENTTASK_STATE_CANCELED, true, false, true, "canceled"},
      {QXCLIENTTASK_STATE_FINISHED, true, false, false, "finished"},
      {9, false, false, false, "unknown"},  // no state of the engine
  };
  for (const Case& c : cases) {
    VQTestTask* task = new VQTestTask("t1", QXCLIENTTASK_TYPE_IMPORT, QXCLIENTTASK_CLASS_USER, 1, nullptr, nullptr);
    // Sets the state directly, which also allows 9, a value no real run would reach.
    task->forceState(c.state);
    KestruneScriptTask t;
    ASSERT_EQ(KestruneScriptTask__fromTask(&t, task), BRERR_NONE);
    EXPECT_EQ(t.finished, c.finished) << c.state;
    EXPECT_EQ(t.running, c.running) << c.state;
    EXPECT_EQ(t.cancelled, c.cancelled) << c.state;
    EXPECT_STREQ(t.state, c.word);
    task->dnref();
  }
}

// Both tasks share one reference, so the type alone decides whether its id shows up: the plain
// import reports an empty sourceid but still lists the source addresses.
TEST(KestruneScriptTaskSnapshot, SourceIdOnlyForAnAutoImport) {
  QXClientTaskReference* ref = vqtest_reference("folder:photos", "photo", "Pictures", {"/home/u/Pictures"});
  for (auto type : {QXCLIENTTASK_TYPE_IMPORT, QXCLIENTTASK_TYPE_AUTOIMPORT}) {
    VQTestTask* task = new VQTestTask("t2", type, QXCLIENTTASK_CLASS_PHOTO, 0x21, ref, nullptr);
    KestruneScriptTask t;
    ASSERT_EQ(KestruneScriptTask__fromTask(&t, task), BRERR_NONE);
    EXPECT_EQ(t.sourceid, type == QXCLIENTTASK_TYPE_AUTOIMPORT ? "folder:photos" : "");
    ASSERT_TRUE(t.hasSrcuris);
    // The reference was given a bare path; the snapshot holds it as a file address.
    EXPECT_EQ(t.srcuris, (std::vector<std::string>{"file:///home/u/Pictures"}));
    task->dnref();
  }
  ref->dnref();
  EXPECT_EQ(KestruneScriptTask__fromTask(nullptr, nullptr), BRERR_INVAL);
}

// The whole document of one task, read by Python's json.
TEST(KestruneScriptTaskSnapshot, DocumentAsThePagesReadIt) {
  QXClientTaskReference* ref =
      vqtest_reference("src-1", "photo", "Trip \"2024\"", {"/home/u/Trip", "/home/u/Trip 2"});
  IZVVQURI* dest = nullptr;
  ASSERT_EQ(ZVVQURI__newFromString(&dest, "xqxvq://dev:svc:folder"), BRERR_NONE);
  VQTestTask* task = new VQTestTask("0123456789abcdef0123456789abcdef", QXCLIENTTASK_TYPE_AUTOIMPORT,
                                    QXCLIENTTASK_CLASS_PHOTO, 0x21, ref, dest);
  task->forceState(QXCLIENTTASK_STATE_CANCELED);
  // These come out as currfileidx 3, totfiles 10 and skipped 2 in the document below.
  task->counters(3, 10, 2);
  // One call with mask 0x4 gives errors 1 and errormask 4: the count and the mask are separate
  // fields.
  ASSERT_EQ(task->incrementErrorCount(0x4, nullptr), BRERR_NONE);
  IZVURL* cur = nullptr;
  ASSERT_EQ(ZVURL__newFileURL(&cur, "/home/u/Trip/a.jpg"), BRERR_NONE);
  // A time stamp beyond 32 bits: the pages get it whole.
  task->progress(cur, QXCLIENTTASK_PROGRESS_TRANSCODING, 42, 1718000000123LL, 17);
  // Dropped before the snapshot is taken, so currentfile below must come from what the task itself
  // kept.
  cur->dnref();
  KestruneScriptTask t;
  ASSERT_EQ(KestruneScriptTask__fromTask(&t, task), BRERR_NONE);
  // The lambda returns a string, and gtest's ASSERT macros work only in functions returning void,
  // hence EXPECT inside. The text is copied out by length before the stream goes away.
  const std::string direct = [&] {
    ZVMemStream s(ZVSTREAM_WRITE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE, nullptr, 256,
                  nullptr);
    EXPECT_EQ(t.writeJSON(&s), BRERR_NONE);
    void* d = nullptr;
    brsize_t n = 0;
    EXPECT_EQ(s.getBuffer(&d, &n), BRERR_NONE);
    return std::string(static_cast<const char*>(d), n);
  }();
  // The direct writer and the route through values must agree byte for byte, key order and escapes
  // included.
  EXPECT_EQ(direct, t.toValue().toJSON());
  TempFile f(direct);
  // Python's dict comparison ignores order, so the key lists are compared as well. On a mismatch
  // both dicts are printed instead of True, which puts the difference into the failure message.
  // The flags 0x21 read back as 33.
  EXPECT_EQ(run_python("import json\n"
                       "a = json.load(open('" + f.path() + "'))\n"
                       "b = {'taskid': '0123456789abcdef0123456789abcdef', 'finished': True, 'running': False,\n"
                       "     'cancelled': True, 'totfiles': 10, 'currfileidx': 3,\n"
                       "     'currentfile': 'file:///home/u/Trip/a.jpg', 'errors': 1, 'errormask': 4, 'skipped': 2,\n"
                       "     'sourceid': 'src-1', 'type': 'autoimport', 'state': 'canceled', 'taskclass': 'photo',\n"
                       "     'flags': 33, 'currentfileprogress': 42, 'overallprogress': 17, 'progressstate': 'transcoding',\n"
                       "     'srcuris': ['file:///home/u/Trip', 'file:///home/u/Trip 2'],\n"
                       "     'desturi': 'xqxvq://dev:svc:folder', 'timestamp': 1718000000123}\n"
                       "print(a == b and list(a) == list(b) or (a, b))"),
            "True\n");
  // The description is not JSON: keys are bare, text is in single quotes and flags are written as
  // 1 or 0.
  EXPECT_EQ(t.description(),
            "{taskid:'0123456789abcdef0123456789abcdef', finished:1, running:0, cancelled:1, errors:1, "
            "currentfile:'file:///home/u/Trip/a.jpg'}");
  task->dnref();
  dest->dnref();
  ref->dnref();
}

// Texts whose escapes take far more room than the writer first set aside
// (every byte of a file name a control character): the straight document
// still equals the one through values, and Python reads the names whole.
TEST(KestruneScriptTaskSnapshot, EscapeHeavyTextsOutgrowTheFirstRoom) {
  KestruneScriptTask t;
  t.taskid = "t\"1";
  t.currentfile = std::string(5000, '\x02');
  t.hasSrcuris = true;
  // Each backslash doubles, so 700 become 1400. The plain entry after it shows that writing goes
  // on correctly once the buffer has grown.
  t.srcuris = {std::string(700, '\\'), "plain"};
  // Starts at only 16 bytes, so the stream has to grow as well.
  ZVMemStream s(ZVSTREAM_WRITE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE, nullptr, 16, nullptr);
  ASSERT_EQ(t.writeJSON(&s), BRERR_NONE);
  void* d = nullptr;
  brsize_t n = 0;
  ASSERT_EQ(s.getBuffer(&d, &n), BRERR_NONE);
  const std::string direct(static_cast<const char*>(d), n);
  EXPECT_EQ(direct, t.toValue().toJSON());
  TempFile f(direct);
  // The text is unescaped twice, by C++ and then by Python: four backslashes here are two in the
  // script and one in the compared string. The timestamp, never set above, must read 0.
  EXPECT_EQ(run_python("import json\n"
                       "a = json.load(open('" + f.path() + "'))\n"
                       "print(a['taskid'] == 't\"1' and a['currentfile'] == '\\x02' * 5000 and\n"
                       "      a['srcuris'] == ['\\\\' * 700, 'plain'] and a['timestamp'] == 0, end='')"),
            "True");
}

// Without a reference srcuris is nil rather than an empty array, while desturi and sourceid are
// present as empty strings.
TEST(KestruneScriptTaskSnapshot, NoSourceNoProgressNoDestination) {
  VQTestTask* task = new VQTestTask("t3", QXCLIENTTASK_TYPE_EXPORT, QXCLIENTTASK_CLASS_USER, 0, nullptr, nullptr);
  KestruneScriptTask t;
  ASSERT_EQ(KestruneScriptTask__fromTask(&t, task), BRERR_NONE);
  VQValue v = t.toValue();
  EXPECT_TRUE(v.get("srcuris")->isNil());
  EXPECT_EQ(v.get("desturi")->asText(), "");
  EXPECT_EQ(v.get("sourceid")->asText(), "");
  EXPECT_EQ(v.get("type")->asText(), "export");
  task->dnref();
}

TEST(KestruneScriptReference, FromEngineSourceAndFromAddresses) {
  QXClientTaskReference* ref = vqtest_reference("folder:music", "music", "Music", {"/home/u/Music", "/srv/m"});
  KestruneScriptReference r;
  ASSERT_EQ(KestruneScriptReference__fromReference(&r, ref), BRERR_NONE);
  EXPECT_EQ(r.toValue().toJSON(), "{\"sourceid\":\"folder:music\",\"sourceclass\":\"music\",\"name\":\"Music\","
                                  "\"uris\":[\"file:///home/u/Music\",\"file:///srv/m\"]}");
  EXPECT_EQ(r.description(), "{id:'folder:music', class:'music', name:'Music'}");
  ref->dnref();
  EXPECT_EQ(KestruneScriptReference__fromReference(&r, nullptr), BRERR_INVAL);

  LogCapture log;
  Verbosity verbosity(8);
  IZVURL *a = nullptr, *b = nullptr;
  ASSERT_EQ(ZVURL__newFileURL(&a, "/home/u/A"), BRERR_NONE);
  ASSERT_EQ(ZVURL__newFileURL(&b, "/home/u/B"), BRERR_NONE);
  // The short vq scheme given here is listed as xqxvq in the result below.
  VQURI* vq = nullptr;
  ASSERT_EQ(VQURI__newFromString(&vq, "vq://d:s:p"), BRERR_NONE);
  ZVStrHeap* text = new ZVStrHeap("file:///home/u/C");
  // A map is no address: it is left out of the list and logged, and the call still succeeds with
  // the other four.
  ZVMap* odd = new ZVMap("odd", 64, 64, nullptr);
  ASSERT_EQ(KestruneScriptReference__make(&r, "id", "photo", nullptr,
                                          {a, b, vq, static_cast<IZVStr*>(text), static_cast<IZVMap*>(odd)}),
            BRERR_NONE);
  // r still held the Music source from above; only the new addresses remain, in the order given,
  // so make replaces the old list.
  EXPECT_EQ(r.uris,
            (std::vector<std::string>{"file:///home/u/A", "file:///home/u/B", "xqxvq://d:s:p", "file:///home/u/C"}));
  // A null name is stored as empty text and also clears the earlier "Music".
  EXPECT_EQ(r.name, "");
  EXPECT_TRUE(log.contains("Unexpected value in array: "));
  for (IZVObj* o : std::vector<IZVObj*>{a, b, vq, static_cast<IZVStr*>(text), static_cast<IZVMap*>(odd)}) o->dnref();
}

TEST(KestruneScriptError, FromEngineError) {
  IZVURL* u = nullptr;
  ASSERT_EQ(ZVURL__newFileURL(&u, "/home/u/bad.jpg"), BRERR_NONE);
  // The mask 0x20 is written as 32 and the negated engine code as -808. With no fault given, the
  // JSON has no status, fault or faulttext keys.
  QXClientTaskError* e = new QXClientTaskError(u, 0x20, -ZVERRCODE_FILE_EXISTS);
  KestruneScriptError err;
  ASSERT_EQ(KestruneScriptError__fromError(&err, e), BRERR_NONE);
  EXPECT_EQ(err.toValue().toJSON(), "{\"uri\":\"file:///home/u/bad.jpg\",\"errormask\":32,\"errorcode\":-808}");
  EXPECT_EQ(err.description(), "{uri:'file:///home/u/bad.jpg', errormask:'32', errorcode:'-808'}");
  e->dnref();
  u->dnref();
  // No address and no code: the same err is filled again, so these checks also show that the
  // earlier address and -808 are overwritten.
  QXClientTaskError* none = new QXClientTaskError(nullptr, 0x1);
  ASSERT_EQ(KestruneScriptError__fromError(&err, none), BRERR_NONE);
  EXPECT_EQ(err.uri, "");
  EXPECT_EQ(err.errorcode, BRERR_NONE);
  none->dnref();
  // What the service answered goes along, its text escaped as JSON.
  const QXClientTaskFault refused = {500, 899, "Quota \"x\" hit"};
  QXClientTaskError* faulted = new QXClientTaskError(nullptr, 0x1, -899, &refused);
  ASSERT_EQ(KestruneScriptError__fromError(&err, faulted), BRERR_NONE);
  EXPECT_EQ(err.toValue().toJSON(),
            "{\"uri\":\"\",\"errormask\":1,\"errorcode\":-899,\"status\":500,\"fault\":899,"
            "\"faulttext\":\"Quota \\\"x\\\" hit\"}");
  faulted->dnref();
}

// Fields are open to the pages (0, not excluded) while methods are withheld (1, excluded).
TEST(KestruneScriptBridge, FieldsVisibleMethodsNot) {
  LogCapture log;
  Verbosity verbosity(8);
  KestruneScriptDriveInfo d;
  d.enabled = true;
  d.showsharedwithme = true;
  EXPECT_EQ(d.toValue().toJSON(), "{\"enabled\":true,\"multidrive\":false,\"showsharedwithme\":true}");
  EXPECT_EQ(KestruneScript__isKeyExcluded("KestruneScriptTask", "taskid"), 0);
  EXPECT_EQ(KestruneScript__isSelectorExcluded("KestruneScriptTask", "description"), 1);
  // Must come before the cancel call below, which concerns the same class and is logged. The Error
  // class gives the same answer of 1 as Task but does log it.
  EXPECT_FALSE(log.contains("KestruneScriptTask: "));
  EXPECT_EQ(KestruneScript__isSelectorExcluded("KestruneScriptError", "description"), 1);
  EXPECT_TRUE(log.contains("KestruneScriptError: isSelectorExcludedFromWebScript called"));
  EXPECT_EQ(KestruneScript__webScriptNameForSelector("KestruneScriptDriveInfo", "enabled"), nullptr);
  EXPECT_TRUE(log.contains("KestruneScriptDriveInfo: webScriptNameForSelector called"));
  VQValue args = VQValue::array();
  args.append(VQValue("x"));
  // Calling a method that does not exist yields nil instead of an error, and the log shows its
  // name with the arguments as a JSON array.
  EXPECT_TRUE(KestruneScript__invokeUndefinedMethod("KestruneScriptTask", "cancel", args).isNil());
  EXPECT_TRUE(log.contains("called name: 'cancel' with arguments: '[\"x\"]'"));
}

}  // namespace
