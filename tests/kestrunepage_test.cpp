/*
 * Drives the script object behind the web pages with messages as a page would send them, and
 * compares the JSON it answers and the calls it makes. Four fakes stand in for the task engine,
 * the delegate, the dialogs and the drive control; they record what reaches them and answer from
 * fields a test sets beforehand. A message carries a name and tagged arguments, the script untags
 * and checks them, and only then calls a fake. Checking that a fake recorded nothing is therefore
 * how a refusal is proved. The last tests compare the directly written task lists with their value
 * form and with Python's reading.
 */
#include "kestrunepage.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <map>
#include <set>

#include "cmdoracle.h"
#include "logcapture.h"
#include "pyoracle.h"
#include "vquri.h"
#include "vquser.h"

namespace {

// The engine as the page calls see it: records what was queued.
struct FakeEngine : KestrunePageEngine {
  // One record for all kinds of queueing; fields a kind does not use keep their defaults. An
  // export fills in only the number of its sources, an import from a source only that source's id
  // and no urls.
  struct Queued {
    std::string kind;
    std::vector<std::string> urls;
    std::string dest;
    uint32_t flags = 0;
    size_t sources = 0;
    std::string source;
  };
  std::vector<Queued> queued;
  std::map<std::string, KestruneScriptReference> refs;
  // The ids the engine knows. A test inserts an id here to make it exist; newTask() does not add
  // the ones it hands out.
  std::set<std::string> tasks;
  std::vector<std::string> removed;
  bool refuseFolder = false;

  // Ids count the records in queued, so the first task is "task-1", and clearing queued starts the
  // count again. The flags are echoed so that a test can follow them into the answer.
  KestruneScriptTask newTask(const Queued& q) {
    queued.push_back(q);
    KestruneScriptTask t;
    t.taskid = "task-" + std::to_string(queued.size());
    t.flags = (int32_t)q.flags;
    return t;
  }
  std::vector<KestruneScriptTask> imports, autoImports, exports;

  std::vector<KestruneScriptTask> importTasks() override { return imports; }
  std::vector<KestruneScriptTask> autoImportTasks() override { return autoImports; }
  std::vector<KestruneScriptTask> exportTasks() override { return exports; }
  int hasTask(const char* id) override { return tasks.count(id) ? 1 : 0; }
  // Records the id and reports success without asking whether the task exists. A test can so tell
  // whether the script checked the id first: for an unknown one, removed has to stay empty.
  int removeTask(const char* id) override {
    removed.push_back(id);
    return 1;
  }
  // The sense is the opposite of hasTask(): 0 means done and 1 means the id is unknown.
  int pauseTask(const char* id, bool) override { return tasks.count(id) ? 0 : 1; }
  brerror_t getTaskErrors(std::vector<KestruneScriptError>* out, const char* id) override {
    if (!tasks.count(id)) return BRERR_NOENT;
    KestruneScriptError e;
    e.uri = "file:///a.jpg";
    e.errormask = 4;
    out->push_back(e);
    return BRERR_NONE;
  }
  // The map hands the sources out sorted by id, not in the order they were added.
  std::vector<KestruneScriptReference> savedSources() override {
    std::vector<KestruneScriptReference> r;
    for (auto& kv : refs) r.push_back(kv.second);
    return r;
  }
  brerror_t getReference(KestruneScriptReference* out, const char* id) override {
    auto it = refs.find(id);
    if (it == refs.end()) return BRERR_NOENT;
    *out = it->second;
    return BRERR_NONE;
  }
  brerror_t createReference(KestruneScriptReference* out, const char* url, const char* cls,
                            const char* name) override {
    // The refusal leaves *out and refs untouched. An accepted folder always gets the id "src-new",
    // so a second one replaces the first.
    if (refuseFolder) return BRERR_INVAL;
    KestruneScriptReference r;
    r.sourceid = "src-new";
    r.sourceclass = cls;
    r.name = name;
    r.uris.push_back(url);
    refs[r.sourceid] = r;
    *out = r;
    return BRERR_NONE;
  }
  int removeReference(const char* id) override { return refs.erase(id) ? 1 : 0; }
  // An import of urls or of one source into dest.
  brerror_t queueImport(KestruneScriptTask* out, const char* kind, const std::vector<std::string>& urls,
                        const char* source, VQURI* dest, uint32_t flags) {
    Queued q;
    q.kind = kind;
    q.urls = urls;
    // Null for an import of URLs; a std::string must not be assigned from a null pointer.
    if (source) q.source = source;
    // The address is kept as text, so the record stays readable after the VQURI is gone. The
    // destination is used unchecked: the script has to have refused a missing one before it comes
    // here.
    q.dest = dest->stringValue().asText();
    q.flags = flags;
    *out = newTask(q);
    return BRERR_NONE;
  }
  brerror_t queueImportForURLs(KestruneScriptTask* out, const std::vector<std::string>& urls, VQURI* dest,
                               uint32_t flags) override {
    return queueImport(out, "import", urls, nullptr, dest, flags);
  }
  brerror_t queueImportForSource(KestruneScriptTask* out, const char* id, VQURI* dest, uint32_t flags) override {
    return queueImport(out, "source", {}, id, dest, flags);
  }
  brerror_t queueAutoImportForSource(KestruneScriptTask* out, const char* id, VQURI* dest,
                                     uint32_t flags) override {
    return queueImport(out, "auto", {}, id, dest, flags);
  }
  brerror_t queueExport(KestruneScriptTask* out, const std::vector<VQURI*>& sources, const char* dir) override {
    Queued q;
    q.kind = "export";
    q.sources = sources.size();
    q.dest = dir;
    *out = newTask(q);
    return BRERR_NONE;
  }
};

// The delegate: a monitor that starts when asked and only answers after
// the start has settled, as a freshly launched one does.
struct FakeDelegate : KestrunePageDelegate {
  // Only a test changes this. startChild() counts the request but does not set it, so a monitor
  // that was started still looks as if it were not running.
  bool running = false;
  bool startWorks = true;
  int starts = 0;
  int readies = 0;
  // Starts as a text no test sends, and a null argument is recorded as "(null)", so a call without
  // a pane can be told from no call.
  std::string pane = "-";
  std::vector<std::string> logins;
  int logouts = 0;
  bool loginUser(const char* t) override {
    logins.push_back(t);
    return true;
  }
  void logoutUser() override { logouts++; }
  void notifyUIReady() override { readies++; }
  void showPreferences(const char* p) override { pane = p ? p : "(null)"; }
  bool isChildRunning(const char* id) override {
    // The script may ask about this one child only; any other id fails the test from inside the
    // fake.
    EXPECT_STREQ("com.kestrune.KestruneMonitor", id);
    return running;
  }
  bool startChild(const char*, bool onLogin) override {
    EXPECT_TRUE(onLogin);
    starts++;
    return startWorks;
  }
};

struct FakeDialogs : KestrunePageDialogs {
  bool ok = true;
  std::vector<std::string> answer;
  std::vector<std::string> asked;  // title keys
  std::vector<std::string> alerts;
  std::vector<std::string> opened;
  bool choose(std::vector<std::string>* urls, const char* title, const char*, bool, bool, bool) override {
    // Recorded before the outcome is decided, so a cancelled chooser counts as shown. On a cancel
    // the caller's list is left as it was.
    asked.push_back(title);
    if (!ok) return false;
    *urls = answer;
    return true;
  }
  void alert(const char*, const char*, const char* text) override { alerts.push_back(text); }
  bool openBrowser(const char* url) override {
    opened.push_back(url);
    return true;
  }
};

struct FakeDrive : KestrunePageDrive {
  bool answers = true;
  std::vector<std::string> sent;
  static const char* b(bool v) { return v ? "1" : "0"; }
  // Answers enabled 1, multidrive 0, shared 1. This differs from what the script reports without a
  // monitor (0, 1, 1), so a test can tell where an answer came from.
  brerror_t getDriveStatus(bool* e, bool* m, bool* s) override {
    if (!answers) return BRERR_NOCONN;
    *e = true;
    *m = false;
    *s = true;
    return BRERR_NONE;
  }
  std::vector<KestrunePageDriveState> states;
  brerror_t getDriveStates(std::vector<KestrunePageDriveState>* out) override {
    if (!answers) return BRERR_NOCONN;
    *out = states;
    return BRERR_NONE;
  }
  int setDriveEnabled(bool on) override {
    sent.push_back(std::string("enabled=") + b(on));
    return 0;
  }
  int setDriveMultidrive(bool on) override {
    sent.push_back(std::string("multi=") + b(on));
    return 0;
  }
  int setDriveShowShared(bool on) override {
    sent.push_back(std::string("shared=") + b(on));
    return 0;
  }
  int setDriveAll(bool m, bool s, bool e) override {
    // The parameters come as multidrive, shared, enabled, but the text is written as enabled,
    // multidrive, shared: "100" means enabled only.
    sent.push_back(std::string(b(e)) + b(m) + b(s));
    return 0;
  }
  int reloadDrive() override {
    sent.push_back("reload");
    return 0;
  }
};

// Joins the script to its four fakes. They are declared before it because it is built from their
// addresses; members are destroyed in reverse, so the script goes first.
struct Page : ::testing::Test {
  FakeEngine engine;
  FakeDelegate delegate;
  FakeDialogs dialogs;
  FakeDrive drive;
  KestruneScript script{&engine, &delegate, &dialogs, &drive};

  // Sends one message as the bridge script would and answers the JSON text.
  std::string send(const std::string& name, const std::string& taggedArgs) {
    // The arguments have to be JSON already, each value wrapped in an object that names its kind,
    // such as [{"s":"id"},{"b":"1"}]. The output starts as "unset", so a handler that answers
    // nothing is noticed.
    std::string msg = "{\"name\":\"" + name + "\",\"args\":" + taggedArgs + "}";
    std::string out = "unset";
    EXPECT_EQ(BRERR_NONE, script.handleMessage(&out, msg.c_str(), (unsigned)msg.size())) << msg;
    return out;
  }
  VQValue parsed(const std::string& json) {
    VQValue v;
    // An answer may be a bare value such as a text or null, so it is wrapped as a member of an
    // object for parsing and taken out again. It is returned by value because the parsed document
    // is local.
    std::string doc = "{\"r\":" + json + "}";
    EXPECT_EQ(BRERR_NONE, VQValue__parseJSON(&v, doc.c_str(), (unsigned)doc.size()));
    return *v.get("r");
  }
};

TEST_F(Page, OnlyTheFortyNamesAnswer) {
  std::vector<std::string> names = KestruneScript::names();
  ASSERT_EQ(40u, names.size());
  EXPECT_EQ(40u, std::set<std::string>(names.begin(), names.end()).size());
  for (const std::string& n : names) {
    int answered = 0;
    // An empty argument list for every name: each call has to cope with missing arguments and
    // still count as answered.
    script.call(&answered, n, VQValue::array());
    EXPECT_EQ(1, answered) << n;
  }
  LogCapture logs;
  for (const char* n : {"user", "addAutoImportFromSource:toURI:", "setUser", "pimport", "delegate", "getValtoken:",
                        "log:", ""}) {
    // Starts at neither 0 nor 1, so the check below shows that an unknown name sets it to 0 and
    // does not merely leave it alone.
    int answered = 7;
    VQValue r = script.call(&answered, n, VQValue::array());
    EXPECT_EQ(0, answered) << n;
    EXPECT_TRUE(r.isNil()) << n;
  }
  EXPECT_TRUE(logs.contains("called name: 'user' with arguments"));
}

TEST_F(Page, MalformedMessagesAreRefused) {
  std::string out = "untouched";
  // In turn: no text, an array instead of an object, no name, a name that is not a text, and an
  // object that is never closed. Each is refused without writing to the output.
  for (std::string msg : {"", "[1]", "{\"args\":[]}", "{\"name\":{\"a\":1}}", "{\"name\":\"log\""}) {
    EXPECT_EQ(BRERR_INVAL, script.handleMessage(&out, msg.c_str(), (unsigned)msg.size())) << msg;
    EXPECT_EQ("untouched", out);
  }
}

TEST_F(Page, DoimportTable) {
  // An address without a service queues nothing. One that ends at the service gives 0x71 and one
  // with a parent gives 0x5, as the shell's own wrappers do. List entries that are not texts are
  // dropped, and a list left empty this way queues nothing either.
  struct Case {
    const char* uri;
    const char* files;
    bool queues;
    uint32_t flags;
  } cases[] = {
      {"xqxvq://dev1", "{\"a\":[{\"s\":\"file:///p/1.jpg\"},{\"s\":\"file:///p/2.jpg\"}]}", false, 0},
      {"xqxvq://dev1:svc1", "{\"a\":[{\"s\":\"file:///p/1.jpg\"},{\"s\":\"file:///p/2.jpg\"}]}", true, 0x71},
      {"xqxvq://dev1:svc1:par1", "{\"a\":[{\"s\":\"file:///p/1.jpg\"},{\"s\":\"file:///p/2.jpg\"}]}", true, 0x5},
      {"xqxvq://dev1:svc1", "{\"a\":[]}", false, 0},
      {"xqxvq://dev1:svc1", "{\"a\":[{\"n\":\"5\"},{\"b\":\"1\"}]}", false, 0},
      {"not a uri", "{\"a\":[{\"s\":\"file:///p/1.jpg\"}]}", false, 0},
      // A wrong kind for the file list counts as no list at all.
      {"xqxvq://dev1:svc1", "{\"s\":\"file:///p/1.jpg\"}", false, 0},
  };
  for (const Case& c : cases) {
    // Clearing also restarts the fake's numbering, which is why each queueing case below expects
    // "task-1".
    engine.queued.clear();
    std::string r = send("doimport", std::string("[{\"s\":\"") + c.uri + "\"}," + c.files + "]");
    SCOPED_TRACE(std::string(c.uri) + " " + c.files);
    if (!c.queues) {
      EXPECT_EQ("null", r);
      EXPECT_TRUE(engine.queued.empty());
      continue;
    }
    ASSERT_EQ(1u, engine.queued.size());
    EXPECT_EQ(c.flags, engine.queued[0].flags);
    EXPECT_EQ((std::vector<std::string>{"file:///p/1.jpg", "file:///p/2.jpg"}), engine.queued[0].urls);
    VQValue v = parsed(r);
    ASSERT_NE(nullptr, v.get("taskid"));
    EXPECT_EQ("task-1", v.get("taskid")->asText());
    // The flags reach the page as a decimal number: 0x71 is compared as "113".
    EXPECT_EQ(std::to_string(c.flags), v.get("flags")->asText());
  }
}

TEST_F(Page, UnknownIdsChangeNothing) {
  EXPECT_EQ("0", send("removeTask", "[{\"s\":\"nope\"}]"));
  // For this call 1 is the failure value; the known id further down answers 0.
  EXPECT_EQ("1", send("pauseTask", "[{\"s\":\"nope\"},{\"b\":\"1\"}]"));
  EXPECT_EQ("[]", send("getTaskErrors", "[{\"s\":\"nope\"}]"));
  EXPECT_EQ("null", send("addImportFromSource", "[{\"s\":\"nosrc\"},{\"s\":\"xqxvq://d:s\"}]"));
  EXPECT_EQ("0", send("removeAutoImportSource", "[{\"s\":\"nosrc\"}]"));
  // A number where the id belongs is no id.
  engine.tasks.insert("5");
  // Task "5" exists by now, but the argument is the number 5. It must not be turned into a text
  // and match; the empty removed list below shows that the engine was never asked to remove it.
  EXPECT_EQ("0", send("removeTask", "[{\"n\":\"5\"}]"));
  EXPECT_TRUE(engine.removed.empty());
  EXPECT_TRUE(engine.queued.empty());

  EXPECT_EQ("1", send("removeTask", "[{\"s\":\"5\"}]"));
  EXPECT_EQ("0", send("pauseTask", "[{\"s\":\"5\"},{\"b\":\"1\"}]"));
  VQValue errs = parsed(send("getTaskErrors", "[{\"s\":\"5\"}]"));
  ASSERT_EQ(1u, errs.size());
  EXPECT_EQ("file:///a.jpg", errs.items()[0].get("uri")->asText());
}

TEST_F(Page, SourcesQueueWithTheirClassFlags) {
  struct Case {
    const char* cls;
    uint32_t flags;
  } cases[] = {{"documents", 0x5}, {"user", 0x5}, {"photo", 0x71}, {"music", 0x71}, {"movie", 0x71}};
  for (const Case& c : cases) {
    engine.refs.clear();
    engine.queued.clear();
    KestruneScriptReference ref;
    ref.sourceid = "src1";
    ref.sourceclass = c.cls;
    engine.refs["src1"] = ref;
    // The plain import is sent first and the automatic one second, so the records below are told
    // apart by their position.
    EXPECT_NE("null", send("addImportFromSource", "[{\"s\":\"src1\"},{\"s\":\"xqxvq://d:s\"}]"));
    EXPECT_NE("null", send("addAutoImportFromSource", "[{\"s\":\"src1\"},{\"s\":\"xqxvq://d:s\"}]"));
    ASSERT_EQ(2u, engine.queued.size()) << c.cls;
    EXPECT_EQ("source", engine.queued[0].kind);
    EXPECT_EQ("auto", engine.queued[1].kind);
    EXPECT_EQ(c.flags, engine.queued[0].flags) << c.cls;
    EXPECT_EQ(c.flags, engine.queued[1].flags) << c.cls;
    EXPECT_EQ("xqxvq://d:s", engine.queued[0].dest);
  }
  // A missing or unparsable destination queues nothing.
  engine.queued.clear();
  EXPECT_EQ("null", send("addImportFromSource", "[{\"s\":\"src1\"}]"));
  EXPECT_EQ("null", send("addImportFromSource", "[{\"s\":\"src1\"},{\"s\":\"http://x\"}]"));
  EXPECT_TRUE(engine.queued.empty());
}

// While the monitor is not running, reading answers fixed values and the single setters answer 6
// without sending anything. Only switching the drive on may start the monitor.
TEST_F(Page, MonitorJustAskedToStart) {
  delegate.running = false;
  VQValue info = parsed(send("getDriveInfo", "[]"));
  EXPECT_EQ("false", info.get("enabled")->asText());
  EXPECT_EQ("true", info.get("multidrive")->asText());
  EXPECT_EQ("true", info.get("showsharedwithme")->asText());
  EXPECT_EQ("6", send("setDriveMulti", "[{\"b\":\"1\"}]"));
  EXPECT_EQ("6", send("setDriveShowShared", "[{\"b\":\"1\"}]"));
  EXPECT_EQ("6", send("reloadDrive", "[]"));
  EXPECT_TRUE(drive.sent.empty());

  // Only enabled is given; the other two come from the values reported without a monitor, both
  // true, hence "111". The settings are sent right after the start, although the delegate still
  // says the monitor is not running.
  EXPECT_EQ("0", send("setDriveInfo", "[{\"o\":{\"enabled\":{\"b\":\"1\"}}}]"));
  EXPECT_EQ(1, delegate.starts);
  EXPECT_EQ((std::vector<std::string>{"111"}), drive.sent);

  // A start that fails answers -1 and sends nothing, so the one record from before stays the only
  // one.
  delegate.startWorks = false;
  EXPECT_EQ("-1", send("setDriveInfo", "[{\"o\":{\"enabled\":{\"b\":\"1\"}}}]"));
  EXPECT_EQ("-1", send("setDriveEnabled", "[{\"b\":\"1\"}]"));
  EXPECT_EQ(1u, drive.sent.size());
}

TEST_F(Page, RunningMonitorAnswersThroughTheControl) {
  delegate.running = true;
  EXPECT_EQ("true", send("getDriveEnabled", "[]"));
  EXPECT_EQ("false", send("getDriveMulti", "[]"));
  // The status call fails (a monitor that does not listen yet): all false.
  drive.answers = false;
  VQValue info = parsed(send("getDriveInfo", "[]"));
  EXPECT_EQ("false", info.get("enabled")->asText());
  EXPECT_EQ("false", info.get("multidrive")->asText());
  EXPECT_EQ("false", info.get("showsharedwithme")->asText());
  drive.answers = true;
  // Only the keys given change; the rest come from the monitor (1,0,1).
  EXPECT_EQ("0", send("setDriveInfo", "[{\"o\":{\"showsharedwithme\":{\"b\":\"0\"},\"x\":{\"b\":\"1\"}}}]"));
  EXPECT_EQ("0", send("setDriveMulti", "[{\"b\":\"1\"}]"));
  EXPECT_EQ("0", send("reloadDrive", "[]"));
  EXPECT_EQ((std::vector<std::string>{"100", "multi=1", "reload"}), drive.sent);
  // With the monitor running, none of the changes above may start it again.
  EXPECT_EQ(0, delegate.starts);
}

// The drives' states as the monitor reports them, each with its reason; a
// monitor that does not answer is said to be down, not left out.
TEST_F(Page, DriveStatesCarryTheReasonAndAMissingMonitor) {
  delegate.running = true;
  // The first state has a restart count of 0 and the last an empty reason; both still have to be
  // written out, not left away.
  drive.states = {
      {"Home", "restarting", "Signaled: 9", 0}, {"Media", "givenup", "Exit code: 3", 7}, {"Legacy", "running", "", 2}};
  EXPECT_EQ(
      "[{\"name\":\"Home\",\"state\":\"restarting\",\"reason\":\"Signaled: 9\",\"restarts\":0},"
      "{\"name\":\"Media\",\"state\":\"givenup\",\"reason\":\"Exit code: 3\",\"restarts\":7},"
      "{\"name\":\"Legacy\",\"state\":\"running\",\"reason\":\"\",\"restarts\":2}]",
      send("getDriveStates", "[]"));
  drive.answers = false;
  EXPECT_EQ("[{\"state\":\"nomonitor\"}]", send("getDriveStates", "[]"));
  drive.answers = true;
  // The control would answer again here, so this shows that a monitor reported as not running is
  // enough for the same result.
  delegate.running = false;
  EXPECT_EQ("[{\"state\":\"nomonitor\"}]", send("getDriveStates", "[]"));
}

TEST_F(Page, ExportKeepsOnlyFullAddresses) {
  LogCapture logs;
  dialogs.answer = {"file:///home/u/Out"};
  // None of the three entries is a full address: one lacks the parent, one is junk and one is a
  // number. The export is still queued, with no sources, and answers a task.
  VQValue r = parsed(send("doExportDialog", "[{\"a\":[{\"s\":\"xqxvq://d:s\"},{\"s\":\"junk\"},{\"n\":\"3\"}]},{\"s\":\"x\"}]"));
  ASSERT_EQ(1u, engine.queued.size());
  EXPECT_EQ("export", engine.queued[0].kind);
  EXPECT_EQ(0u, engine.queued[0].sources);
  EXPECT_EQ("file:///home/u/Out", engine.queued[0].dest);
  EXPECT_FALSE(r.isNil());
  // The odd spelling belongs to the logged text; the search has to match it letter by letter.
  EXPECT_TRUE(logs.contains("Invalid URI: 'junk' -- exptected deviceid, serviceid and parentid"));
  EXPECT_TRUE(logs.contains("Invalid URI: 'xqxvq://d:s'"));

  // Sent without the second argument, which is optional. Both addresses have all three parts, so
  // both are kept.
  send("doExportDialog", "[{\"a\":[{\"s\":\"xqxvq://d:s:p\"},{\"s\":\"xqxvq://d:s:q\"}]}]");
  ASSERT_EQ(2u, engine.queued.size());
  EXPECT_EQ(2u, engine.queued[1].sources);
  // A chooser closed without a choice is a cancel, not a failure.
  dialogs.ok = false;
  EXPECT_EQ("false", send("doExportDialog", "[{\"a\":[{\"s\":\"xqxvq://d:s:p\"}]}]"));
  EXPECT_EQ(2u, engine.queued.size());
}

TEST_F(Page, ChoosersQueueWhatWasChosen) {
  dialogs.answer = {"file:///p/a.jpg", "file:///p/b.jpg"};
  EXPECT_NE("null", send("doImportDialog", "[{\"s\":\"xqxvq://d:s:p\"},{\"s\":\"ignored\"}]"));
  ASSERT_EQ(1u, engine.queued.size());
  // The destination has a parent, hence 0x5; the extra text argument changes nothing.
  EXPECT_EQ(0x5u, engine.queued[0].flags);
  EXPECT_EQ(2u, engine.queued[0].urls.size());

  // The chooser's addresses come encoded; the name is the folder's own.
  dialogs.answer = {"file:///home/u/My%20Pictures/"};
  EXPECT_NE("null", send("doAutoImportDialog", "[{\"s\":\"xqxvq://d:s\"}]"));
  ASSERT_EQ(2u, engine.queued.size());
  EXPECT_EQ("auto", engine.queued[1].kind);
  // This destination has no parent, but the chosen folder becomes a source of class "user", and
  // for a source the class decides.
  EXPECT_EQ(0x5u, engine.queued[1].flags);
  // The name is the last part of the address with the closing slash dropped and %20 decoded:
  // ".../My%20Pictures/" gives "My Pictures".
  EXPECT_EQ("My Pictures", engine.refs["src-new"].name);
  EXPECT_EQ("user", engine.refs["src-new"].sourceclass);

  // A folder the engine refuses: the alert and nothing else.
  engine.refuseFolder = true;
  EXPECT_EQ("null", send("doAutoImportSourceDialog", "[{\"s\":\"photo\"}]"));
  EXPECT_EQ((std::vector<std::string>{"alert.kestrune.add.drive"}), dialogs.alerts);
  EXPECT_EQ(2u, engine.queued.size());

  dialogs.ok = false;
  EXPECT_EQ("false", send("doImportDialog", "[{\"s\":\"xqxvq://d:s\"}]"));
  EXPECT_EQ("false", send("doAutoImportDialog", "[{\"s\":\"xqxvq://d:s\"}]"));
  EXPECT_EQ("false", send("doAutoImportSourceDialog", "[{\"s\":\"photo\"}]"));
  // No service: the chooser is never shown.
  size_t asked = dialogs.asked.size();
  EXPECT_EQ("null", send("doImportDialog", "[{\"s\":\"xqxvq://d\"}]"));
  EXPECT_EQ(asked, dialogs.asked.size());
}

TEST_F(Page, SignInSignOutAndToken) {
  VQUser* user = NULL;
  ASSERT_EQ(BRERR_NONE, VQUser__newWithValtoken(&user, "tok-123", 0));
  script.setUser(user);
  // Released at once: the script has to hold the user by a reference of its own for the token to
  // be readable on the next line.
  user->dnref();
  EXPECT_EQ("\"tok-123\"", send("getValtoken", "[]"));
  EXPECT_EQ("true", send("loginUser", "[{\"s\":\"tok-456\"}]"));
  EXPECT_EQ((std::vector<std::string>{"tok-456"}), delegate.logins);
  // The fake accepts the sign-in but passes no new user to the script, so the null shows that the
  // attempt itself dropped the old one.
  EXPECT_EQ("null", send("getValtoken", "[]"));  // cleared at each attempt
  // A token of the wrong kind reaches no one.
  EXPECT_EQ("false", send("loginUser", "[{\"n\":\"456\"}]"));
  EXPECT_EQ(1u, delegate.logins.size());
  EXPECT_EQ("null", send("logoutUser", "[]"));
  EXPECT_EQ(1, delegate.logouts);
  send("uiIsReady", "[]");
  EXPECT_EQ(1, delegate.readies);
  send("showPreferences", "[{\"s\":\"hide\"}]");
  EXPECT_EQ("hide", delegate.pane);
}

TEST_F(Page, BrowserOnlyForWebAddresses) {
  // Refused addresses answer 0 and never reach the browser call, as the empty opened list shows. A
  // missing argument is treated the same.
  EXPECT_EQ("0", send("openBrowserWindowAt", "[{\"s\":\"file:///etc/passwd\"}]"));
  EXPECT_EQ("0", send("openBrowserWindowAt", "[{\"s\":\"javascript:alert(1)\"}]"));
  EXPECT_EQ("0", send("openBrowserWindowAt", "[]"));
  EXPECT_TRUE(dialogs.opened.empty());
  EXPECT_EQ("1", send("openBrowserWindowAt", "[{\"s\":\"https://example.org/x\"}]"));
  EXPECT_EQ((std::vector<std::string>{"https://example.org/x"}), dialogs.opened);
}

TEST_F(Page, UserPropertiesReadBack) {
  char tmpl[] = "/tmp/kestrunepage-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  // Points the preferences at the scratch folder before the first read, so the test neither finds
  // nor changes those of the user running it.
  setenv("KESTRUNE_PREFS_DIR", tmpl, 1);
  EXPECT_EQ("null", send("getUserProperty", "[{\"s\":\"lastpane\"}]"));
  // The script gets JSON escapes here, a tab and quotes. The next line expects the plain
  // characters back, so they have to survive the parsing, the store and the writing of the answer.
  EXPECT_EQ("0", send("setUserProperty", "[{\"s\":\"lastpane\"},{\"s\":\"a\\tb \\\"q\\\"\"}]"));
  EXPECT_EQ("a\tb \"q\"", parsed(send("getUserProperty", "[{\"s\":\"lastpane\"}]")).asText());
  EXPECT_EQ("0", send("setUserProperty", "[{\"s\":\"lastpane\"}]"));  // no value: removed
  EXPECT_EQ("null", send("getUserProperty", "[{\"s\":\"lastpane\"}]"));
  EXPECT_EQ("null", send("getUserProperty", "[]"));
  // Undone before the folder is deleted, so that later tests in this process do not work on a path
  // that no longer exists.
  unsetenv("KESTRUNE_PREFS_DIR");
  std::string cmd = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(0, system(cmd.c_str()));
}

// The pages poll the three task lists every few seconds: those calls log
// at debug severity only, every other call at info severity.
TEST_F(Page, PolledListsLogAtDebugSeverity) {
  struct Case {
    const char* name;
    unsigned severity;
  } cases[] = {
      {"getImportTasks", BRLOG_SEVERITY_DEBUG},
      {"getAutoImportTasks", BRLOG_SEVERITY_DEBUG},
      {"getExportTasks", BRLOG_SEVERITY_DEBUG},
      {"getAutoImportSources", BRLOG_SEVERITY_INFO},  // asked for once per page, not polled
  };
  // The verbosity is shared by the whole process, so the old value is put back at the end.
  const int verbosity = brlog_getverbosity();
  brlog_setverbosity(BRLOG_SEVERITY_DEBUG);  // so a debug line is written at all
  for (const Case& c : cases) {
    // A fresh capture for each name, so the count of one below covers this call alone.
    LogCapture logs;
    EXPECT_EQ("[]", send(c.name, "[]"));
    int seen = 0;
    for (const LogLine& l : logs.lines()) {
      if (l.text.find(std::string(c.name) + " called") == std::string::npos) continue;
      seen++;
      EXPECT_EQ(c.severity, l.severity) << c.name;
    }
    EXPECT_EQ(1, seen) << c.name;
  }
  brlog_setverbosity(verbosity);
}

// Snapshots whose texts and numbers a JSON writer gets wrong first: escapes,
// bytes from 0x7F up (valid UTF-8 or not), a NUL inside a text, the two
// srcuris forms, the ends of the integer ranges, words that are no table's,
// and escapes far beyond the room a writer sets aside for a text.
struct AwkwardTask {
  // Names the case in a failure message.
  const char* what;
  // Runs on a snapshot fresh from its defaults and sets only the fields its case is about; the
  // rest keep their default values.
  std::function<void(KestruneScriptTask*)> fill;
};

const AwkwardTask kAwkwardTasks[] = {
    {"as made", [](KestruneScriptTask*) {}},
    {"quotes and backslashes",
     [](KestruneScriptTask* t) {
       t->taskid = "id\"1\\";
       t->currentfile = "C:\\Users\\\"me\"\\a.jpg";
       t->sourceid = "\\";
       t->desturi = "\"";
     }},
    {"control bytes and a NUL",
     [](KestruneScriptTask* t) {
       // The length has to be given: built from the literal alone, the string would end at the
       // NUL, after "nul". All ten bytes count, the NUL among them.
       t->taskid = std::string("nul\0inside", 10);
       t->currentfile = "a\x01\x1f\n\r\t\b\f\x7f/b";
     }},
    {"UTF-8 and stray high bytes",
     [](KestruneScriptTask* t) {
       // Not valid UTF-8: the first two bytes never occur in it, and the third begins a sequence
       // that does not go on.
       t->taskid = "\xff\xfe\xc3";
       // The literal is split after \xaf and \xb6 because a hex escape takes in every hex digit
       // that follows; joined, the letters c and d would become part of the escapes.
       t->currentfile =
           "file:///Fotos/\xc3\x9cn\xc3\xaf"
           "c\xc3\xb6"
           "d\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80.jpg";
     }},
    {"srcuris present and empty",
     [](KestruneScriptTask* t) {
       // An empty list is not the same as none: this has to be written as [], while an absent list
       // is written as null.
       t->hasSrcuris = true;
       t->srcuris.clear();
     }},
    {"srcuris filled but absent",
     [](KestruneScriptTask* t) {
       // The flag alone decides. The entries are there, but the list must still be written as
       // absent.
       t->hasSrcuris = false;
       t->srcuris = {"file:///never/written"};
     }},
    {"srcuris of awkward texts",
     [](KestruneScriptTask* t) {
       t->hasSrcuris = true;
       t->srcuris = {"", "a\"b", "\\\\server\\share", "\xc3\xbc", std::string(1, '\0')};
     }},
    {"largest numbers",
     [](KestruneScriptTask* t) {
       t->finished = t->running = t->cancelled = true;
       t->totfiles = t->currfileidx = t->errors = t->skipped = t->flags = INT32_MAX;
       t->errormask = t->currentfileprogress = t->overallprogress = INT32_MAX;
       t->timestamp = INT64_MAX;
     }},
    {"negative numbers",
     [](KestruneScriptTask* t) {
       t->totfiles = -1;
       t->errors = -7;
       t->errormask = INT32_MIN;  // the top bit of the engine's mask
       t->flags = -1;
       t->currentfileprogress = INT32_MIN;
       t->timestamp = INT64_MIN;
     }},
    {"timestamp beyond 32 bits",
     [](KestruneScriptTask* t) {
       // Well above 4294967296, the count of 32-bit values, so a writer that narrows the number
       // would change it.
       t->timestamp = 1718000000123LL;
       t->overallprogress = 100;
     }},
    {"words off the tables",
     [](KestruneScriptTask* t) {
       // A null word has to come out as null, and not as an empty text or a crash; the empty class
       // below stays an empty text.
       t->type = nullptr;
       // These fields are plain pointers. String literals live as long as the program, so the
       // snapshot can be copied and kept after the function returns.
       t->state = "sta\"te";
       t->taskclass = "";
       t->progressstate = nullptr;
     }},
    {"escapes beyond the room set aside",
     [](KestruneScriptTask* t) {
       t->currentfile = std::string(3000, '\x01');
       t->desturi = std::string(500, '"');
       t->hasSrcuris = true;
       t->srcuris = {std::string(700, '\\')};
     }},
};

KestruneScriptTask awkwardTask(const AwkwardTask& c) {
  KestruneScriptTask t;
  c.fill(&t);
  return t;
}

// The tasks' text through their values, as call() answers the lists.
std::string throughValues(const std::vector<KestruneScriptTask>& tasks) {
  // The reference for the comparisons: it builds a value for each task and lets the general JSON
  // writer produce the text.
  VQValue list = VQValue::array();
  for (const KestruneScriptTask& t : tasks) list.append(t.toValue());
  return list.toJSON();
}

// The polled lists are written straight from the snapshots: each list's
// answer is byte for byte what its values write, task by task, all tasks in
// one list, and no task at all; and each call answers its own list.
TEST_F(Page, PolledListsWriteWhatTheirValuesWrite) {
  // Points at the fake's own vectors, so that one loop can both fill a list and compare it.
  struct List {
    const char* name;
    std::vector<KestruneScriptTask>* tasks;
  } lists[] = {
      {"getImportTasks", &engine.imports},
      {"getAutoImportTasks", &engine.autoImports},
      {"getExportTasks", &engine.exports},
  };
  std::vector<KestruneScriptTask> all;
  for (const AwkwardTask& c : kAwkwardTasks) {
    all.push_back(awkwardTask(c));
    // One list is filled at a time and emptied again, so a call that answered from another list
    // would give "[]" and fail.
    for (const List& l : lists) {
      *l.tasks = {all.back()};
      EXPECT_EQ(throughValues(*l.tasks), send(l.name, "[]")) << l.name << ": " << c.what;
      *l.tasks = {};
    }
  }
  engine.imports = all;
  // Reversed, and a choice of two for the exports, so that the three lists differ and a mix-up
  // shows. Indexes 1 and 7 are the quotes and the largest numbers.
  engine.autoImports.assign(all.rbegin(), all.rend());
  engine.exports = {all[1], all[7]};
  for (const List& l : lists) {
    const std::string got = send(l.name, "[]");
    EXPECT_EQ(throughValues(*l.tasks), got) << l.name;
    int answered = 0;
    // call() answers values and send() the finished text; the two routes have to agree for the
    // same list.
    EXPECT_EQ(script.call(&answered, l.name, VQValue::array()).toJSON(), got) << l.name;
    EXPECT_EQ(1, answered) << l.name;
  }
  engine.exports.clear();
  EXPECT_EQ("[]", send("getExportTasks", "[]"));
}

// Python's json reads the straight list back to the snapshots' bytes (read
// as UTF-8, other bytes kept as they were), so the two paths cannot agree
// on a wrong text.
TEST_F(Page, PolledListReadsBackInPython) {
  // Grows into the source text of a Python list with one tuple per task, in the same order as the
  // tuples the script below builds from the answer.
  std::string want = "[";
  for (const AwkwardTask& c : kAwkwardTasks) {
    const KestruneScriptTask t = awkwardTask(c);
    engine.imports.push_back(t);
    auto text = [](const std::string& s) {
      // Texts go in as hex, so quotes, control bytes and a NUL need no escaping in the Python
      // source. t() in the script turns them back.
      return "t('" + to_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()) + "')";
    };
    // A null pointer becomes None, which is what Python's json makes of null.
    auto word = [&](const char* w) { return w ? text(w) : std::string("None"); };
    std::string uris = "None";
    if (t.hasSrcuris) {
      uris = "[";
      for (const std::string& u : t.srcuris) uris += text(u) + ",";
      uris += "]";
    }
    want += "(" + text(t.taskid) + "," + text(t.currentfile) + "," + text(t.desturi) + "," + uris + "," + word(t.type) +
            "," + word(t.state) + "," + std::to_string(t.errormask) + "," + std::to_string(t.timestamp) + "," +
            (t.running ? "True" : "False") + "),\n";
  }
  want += "]";
  TempFile f(send("getImportTasks", "[]"));
  ASSERT_TRUE(f.ok());
  // Both sides decode with surrogateescape, which maps each stray byte to a character of its own,
  // so invalid UTF-8 can be compared too. On a mismatch the script prints the differing pairs
  // instead of True, and they appear in the failure message.
  EXPECT_EQ(run_python("import json\n"
                       "def t(h): return bytes.fromhex(h).decode('utf-8', 'surrogateescape')\n"
                       "got = json.loads(open('" + f.path() + "', 'rb').read().decode('utf-8', 'surrogateescape'))\n"
                       "want = " + want + "\n"
                       "have = [(g['taskid'], g['currentfile'], g['desturi'], g['srcuris'], g['type'], g['state'],\n"
                       "         g['errormask'], g['timestamp'], g['running']) for g in got]\n"
                       "print(have == want or [(h, w) for h, w in zip(have, want) if h != w], end='')"),
            "True");
}

TEST(KestrunePageUntag, KindsStayApart) {
  // A fraction is cut toward zero, so -2.5 gives -2, while a number too large for an integer or
  // not a number at all gives null. An unknown kind, an object with two kinds and the untagged 7
  // inside the array also become null; the array keeps its length.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{\"s\":\"5\"}", "\"5\""},
      {"{\"n\":\"5\"}", "5"},
      {"{\"n\":\"-2.5\"}", "-2"},
      {"{\"n\":\"1e300\"}", "null"},
      {"{\"n\":\"abc\"}", "null"},
      {"{\"b\":\"1\"}", "true"},
      {"{\"b\":\"0\"}", "false"},
      {"{\"u\":\"\"}", "null"},
      {"{\"x\":\"1\"}", "null"},
      {"{\"s\":\"a\",\"n\":\"1\"}", "null"},
      {"{\"a\":[{\"s\":\"x\"},{\"n\":\"2\"},7]}", "[\"x\",2,null]"},
      {"{\"o\":{\"k\":{\"b\":\"1\"}}}", "{\"k\":true}"},
  };
  for (const Case& c : cases) {
    // The tagged value is parsed as a member of an object and taken out again below.
    std::string doc = std::string("{\"v\":") + c.json + "}";
    VQValue v;
    ASSERT_EQ(BRERR_NONE, VQValue__parseJSON(&v, doc.c_str(), (unsigned)doc.size())) << c.json;
    // Compared as JSON text because that keeps the kinds visible: "5" in quotes is a text and 5 a
    // number.
    EXPECT_EQ(c.want, KestrunePage__untag(*v.get("v")).toJSON()) << c.json;
  }
}

}  // namespace
