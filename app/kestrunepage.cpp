/*
 * Answers the calls that the pages' scripts make into the shell. A message comes in as JSON
 * through handleMessage, its name is looked up in the s_calls table, its tagged arguments are
 * untagged and checked against the row's kinds, and the row's handler then works through the
 * engine, the delegate, the dialogs or the drive. The handler's VQValue goes back as JSON text,
 * except that the task lists are written straight into the answer. The object's own changing state
 * is the signed-in user, held by one reference. The drive calls first ask the delegate whether the
 * monitor process runs, because that decides between a real answer, a fixed one and starting it.
 */
#include "kestrunepage.h"

#include <string.h>
#include <sys/stat.h>

#include "pfprefs.h"
#include "vqbundle.h"
#include "vqlog.h"
#include "vqrpc.h"
#include "vqtarko.h"
#include "vquri.h"
#include "vquser.h"
#include "vqutil.h"
#include "zvmoncontrol.h"
#include "zvurl.h"

// The running test and both places that start the monitor must use this same id, or a started
// monitor would not be found again.
static const char* const kMonitorBundleID = "com.kestrune.KestruneMonitor";
static const char* const kObjName = "KestruneScript";

// Parameter kinds of the table.
enum ArgKind { A_TEXT, A_INT, A_BOOL, A_ARRAY, A_OBJECT };

// One of the engine's task lists.
typedef std::vector<KestruneScriptTask> (KestrunePageEngine::*EngineTasks)();

// What a handler sees of the page's arguments. An absent parameter reads as NULL, 0 or false, so a
// handler that must tell a missing text from an empty one tests text(i) for NULL. Pointers from
// text() and arr() are for use only while this object lives.
struct KestruneScript::Args {
  // The row's parameters taken from the tagged arguments; one of the wrong
  // kind stays absent.
  Args(const Call& e, const VQValue& taggedArgs);
  VQValue v[2];
  bool present[2] = {false, false};
  const char* selector = "";
  // Copied from the row, so that one handler, getTasks, can serve the three task-list calls; NULL
  // for the other calls.
  EngineTasks tasks = nullptr;
  const char* text(int i) const { return present[i] ? v[i].asText().c_str() : NULL; }
  int64_t num(int i) const { return present[i] ? v[i].asInt() : 0; }
  bool flag(int i) const { return present[i] && v[i].asBool(); }
  // Also used for A_OBJECT parameters: setDriveInfo reads its map through it.
  const VQValue* arr(int i) const { return present[i] ? &v[i] : NULL; }
};

// One row of the table. There is room for two parameters, so argc must not exceed 2; kinds beyond
// argc are fillers that nothing reads.
struct KestruneScript::Call {
  const char* name;
  const char* selector;
  int argc;
  ArgKind kinds[2];
  Handler handler;
  // The list a polled task-list call answers (NULL for every other call):
  // handleMessage writes it straight into the answer's text.
  EngineTasks tasks = nullptr;
};

// The only calls a page can make; a name absent here answers nothing.
const KestruneScript::Call KestruneScript::s_calls[] = {
    {"log", "log:", 1, {A_TEXT, A_TEXT}, &KestruneScript::log},
    {"brlog", "brlog:withMessage:", 2, {A_INT, A_TEXT}, &KestruneScript::brlog},
    {"uiIsReady", "uiIsReady", 0, {A_TEXT, A_TEXT}, &KestruneScript::uiIsReady},
    {"getOSVersion", "getOSVersion", 0, {A_TEXT, A_TEXT}, &KestruneScript::getOSVersion},
    {"getSWVersion", "getSWVersion", 0, {A_TEXT, A_TEXT}, &KestruneScript::getSWVersion},
    {"openBrowserWindowAt", "openBrowserWindowAt:", 1, {A_TEXT, A_TEXT}, &KestruneScript::openBrowserWindowAt},
    {"getUserProperty", "getUserProperty:", 1, {A_TEXT, A_TEXT}, &KestruneScript::getUserProperty},
    {"setUserProperty", "setUserProperty:value:", 2, {A_TEXT, A_TEXT}, &KestruneScript::setUserProperty},
    {"getImportTasks",
     "getImportTasks",
     0,
     {A_TEXT, A_TEXT},
     &KestruneScript::getTasks,
     &KestrunePageEngine::importTasks},
    {"getAutoImportTasks",
     "getAutoImportTasks",
     0,
     {A_TEXT, A_TEXT},
     &KestruneScript::getTasks,
     &KestrunePageEngine::autoImportTasks},
    {"getExportTasks",
     "getExportTasks",
     0,
     {A_TEXT, A_TEXT},
     &KestruneScript::getTasks,
     &KestrunePageEngine::exportTasks},
    {"removeTask", "removeTask:", 1, {A_TEXT, A_TEXT}, &KestruneScript::removeTask},
    {"pauseTask", "pauseTask:pause:", 2, {A_TEXT, A_BOOL}, &KestruneScript::pauseTask},
    {"loginUser", "loginUser:", 1, {A_TEXT, A_TEXT}, &KestruneScript::loginUser},
    {"logoutUser", "logoutUser", 0, {A_TEXT, A_TEXT}, &KestruneScript::logoutUser},
    {"getAutoImportSources", "getAutoImportSources", 0, {A_TEXT, A_TEXT}, &KestruneScript::getAutoImportSources},
    {"doAutoImportSourceDialog",
     "doAutoImportSourceDialog:",
     1,
     {A_TEXT, A_TEXT},
     &KestruneScript::doAutoImportSourceDialog},
    {"addImportFromSource",
     "addImportFromSource:toStringURI:",
     2,
     {A_TEXT, A_TEXT},
     &KestruneScript::addImportFromSource},
    {"addAutoImportFromSource",
     "addAutoImportFromSource:toStringURI:",
     2,
     {A_TEXT, A_TEXT},
     &KestruneScript::addAutoImportFromSourceCall},
    {"removeAutoImportSource", "removeAutoImportSource:", 1, {A_TEXT, A_TEXT}, &KestruneScript::removeAutoImportSource},
    {"getValtoken", "getValtoken", 0, {A_TEXT, A_TEXT}, &KestruneScript::getValtoken},
    {"getServiceURL", "getServiceURL", 0, {A_TEXT, A_TEXT}, &KestruneScript::getServiceURL},
    {"doimport", "doimport:files:", 2, {A_TEXT, A_ARRAY}, &KestruneScript::doimport},
    {"doImportDialog", "doImportDialog:apiurl:", 2, {A_TEXT, A_TEXT}, &KestruneScript::doImportDialog},
    {"doAutoImportDialog", "doAutoImportDialog:apiurl:", 2, {A_TEXT, A_TEXT}, &KestruneScript::doAutoImportDialog},
    {"doExportDialog", "doExportDialog:apiurl:", 2, {A_ARRAY, A_TEXT}, &KestruneScript::doExportDialog},
    {"showPreferences", "showPreferences:", 1, {A_TEXT, A_TEXT}, &KestruneScript::showPreferences},
    {"getTaskErrors", "getTaskErrors:", 1, {A_TEXT, A_TEXT}, &KestruneScript::getTaskErrors},
    {"getDriveInfo", "getDriveInfo", 0, {A_TEXT, A_TEXT}, &KestruneScript::getDriveInfo},
    {"getDriveStates", "getDriveStates", 0, {A_TEXT, A_TEXT}, &KestruneScript::getDriveStates},
    {"setDriveInfo", "setDriveInfo:", 1, {A_OBJECT, A_TEXT}, &KestruneScript::setDriveInfo},
    {"getDriveEnabled", "getDriveEnabled", 0, {A_TEXT, A_TEXT}, &KestruneScript::getDriveEnabled},
    {"getDriveMulti", "getDriveMulti", 0, {A_TEXT, A_TEXT}, &KestruneScript::getDriveMulti},
    {"getDriveShowShared", "getDriveShowShared", 0, {A_TEXT, A_TEXT}, &KestruneScript::getDriveShowShared},
    {"setDriveEnabled", "setDriveEnabled:", 1, {A_BOOL, A_TEXT}, &KestruneScript::setDriveEnabled},
    {"setDriveMulti", "setDriveMulti:", 1, {A_BOOL, A_TEXT}, &KestruneScript::setDriveMulti},
    {"setDriveShowShared", "setDriveShowShared:", 1, {A_BOOL, A_TEXT}, &KestruneScript::setDriveShowShared},
    {"reloadDrive", "reloadDrive", 0, {A_TEXT, A_TEXT}, &KestruneScript::reloadDrive},
    {"startTarkoLogin", "startTarkoLogin:password:", 2, {A_TEXT, A_TEXT}, &KestruneScript::startTarkoLogin},
    {"getTarkoLoginResponse", "getTarkoLoginResponse", 0, {A_TEXT, A_TEXT}, &KestruneScript::getTarkoLoginResponse},
};

// Turns a tagged argument into a plain value. Each tagged value is a map with one entry whose key
// gives the kind: {"s":"abc"} gives the text abc, {"n":"12"} the number 12, and
// {"a":[{"n":"1"},{"s":"x"}]} the array [1, "x"]. An unknown tag or a payload of the wrong kind
// gives an empty VQValue, which the caller treats as unusable.
VQValue KestrunePage__untag(const VQValue& tagged) {
  // The size test is also what makes entries()[0] below valid.
  if (tagged.kind() != VQValue::MAP || tagged.size() != 1) return VQValue();
  const VQValue::Entry& e = tagged.entries()[0];
  const VQValue& v = e.second;
  if (e.first == "s") return v.kind() == VQValue::TEXT ? v : VQValue();
  if (e.first == "n" || e.first == "b") {
    if (v.kind() != VQValue::TEXT) return VQValue();
    const char* t = v.asText().c_str();
    // A flag does not fail on an odd text: whatever is not exactly "1" or "true" is false, "TRUE"
    // and "yes" included.
    if (e.first == "b") return VQValue::flag(strcmp(t, "1") == 0 || strcmp(t, "true") == 0);
    char* end = NULL;
    double d = strtod(t, &end);
    // Refuses a text with no number in it, one with something after the number ("12px"), NaN, and
    // infinity or values beyond 9.2e18. That bound lies just under the largest int64_t (about
    // 9.223e18), so the cast below stays defined.
    if (end == t || *end != '\0' || d != d || d > 9.2e18 || d < -9.2e18) return VQValue();
    // The fraction is cut off towards zero: "2.9" gives 2 and "-2.9" gives -2.
    return VQValue((int64_t)d);
  }
  if (e.first == "a") {
    VQValue r = VQValue::array();
    // An item that cannot be untagged is still appended, as an empty value, so the other items
    // keep their positions.
    for (const VQValue& item : v.items()) r.append(KestrunePage__untag(item));
    return r;
  }
  if (e.first == "o") {
    VQValue r = VQValue::map();
    // Keys are plain and stay as they are; only the values carry tags.
    for (const VQValue::Entry& item : v.entries()) r.set(item.first.c_str(), KestrunePage__untag(item.second));
    return r;
  }
  return VQValue();
}

// Checks the kind without converting. Numbers and flags stand in for each other, so a page may
// send {"n":"1"} where the row asks for A_BOOL, but a text such as "1" does not fit A_INT.
static bool kindFits(ArgKind want, const VQValue& v) {
  switch (want) {
    case A_TEXT:
      return v.kind() == VQValue::TEXT;
    case A_INT:
    case A_BOOL:
      return v.kind() == VQValue::INT || v.kind() == VQValue::BOOL;
    case A_ARRAY:
      return v.kind() == VQValue::ARRAY;
    case A_OBJECT:
      return v.kind() == VQValue::MAP;
  }
  return false;
}

// Passes the drive calls on to the process's shared ZVMonControl. The two getters write their
// out-parameters only after the monitor has answered, so on failure the caller's values stand.
class MonitorDrive : public KestrunePageDrive {
 public:
  BR_MUST_CHECK brerror_t getDriveStatus(bool* enabled, bool* multidrive, bool* showshared) override {
    ZVMonDriveStatus st;
    brerror_t rc = ZVMonControl::sharedControl()->getDriveStatus(&st);
    if (rc != BRERR_NONE) return rc;
    *enabled = st.enabled();
    *multidrive = st.multidrive();
    *showshared = st.showshared();
    return BRERR_NONE;
  }
  BR_MUST_CHECK brerror_t getDriveStates(std::vector<KestrunePageDriveState>* out) override {
    ZVMonDriveStatus st;
    brerror_t rc = ZVMonControl::sharedControl()->getDriveStatus(&st);
    if (rc != BRERR_NONE) return rc;
    // Filled apart from *out, which is replaced in one assignment.
    std::vector<KestrunePageDriveState> states;
    // The braces fill KestrunePageDriveState by position, so this order must follow the order of
    // its fields.
    for (const ZVMonDriveState& d : st.drives()) states.push_back({d.name, d.state, d.reason, d.restarts});
    *out = states;
    return BRERR_NONE;
  }
  int setDriveEnabled(bool on) override { return ZVMonControl::sharedControl()->setDriveEnabled(on); }
  int setDriveMultidrive(bool on) override { return ZVMonControl::sharedControl()->setDriveMultidrive(on); }
  int setDriveShowShared(bool on) override { return ZVMonControl::sharedControl()->setDriveShowShared(on); }
  // Reaches the three-argument form of setDriveMultidrive, with enabled last. All three are bool,
  // so a swapped pair would still compile.
  int setDriveAll(bool multidrive, bool showShared, bool enabled) override {
    return ZVMonControl::sharedControl()->setDriveMultidrive(multidrive, showShared, enabled);
  }
  int reloadDrive() override { return ZVMonControl::sharedControl()->reloadDrive(); }
};

// One instance for the whole process, made at the first call. The caller must not delete it.
KestrunePageDrive* KestrunePage__monitorDrive() {
  static MonitorDrive drive;
  return &drive;
}

// The four pointers are stored and not released by the destructor, so what they point to must
// outlive this object.
KestruneScript::KestruneScript(KestrunePageEngine* engine, KestrunePageDelegate* delegate,
                               KestrunePageDialogs* dialogs, KestrunePageDrive* drive)
    : m_engine(engine), m_delegate(delegate), m_dialogs(dialogs), m_drive(drive) {}

KestruneScript::~KestruneScript() {
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: %s called", kObjName, "dealloc");
  // Gives back the reference setUser took.
  setUser(NULL);
}

// Keeps one reference to user, or none for NULL. The new user is referenced before the old one is
// released; in the other order, setting the same user again could free it while it is still
// needed.
void KestruneScript::setUser(VQUser* user) {
  if (user) user->upref();
  if (m_user) m_user->dnref();
  m_user = user;
}

// The callable names in the table's order, for whoever offers them to the pages.
std::vector<std::string> KestruneScript::names() {
  std::vector<std::string> r;
  // Adding or removing a row stops the build until the number here is changed too, so the set the
  // pages see cannot change unnoticed.
  static_assert(sizeof(s_calls) / sizeof(s_calls[0]) == 40, "the pages see exactly 40 calls");
  for (const Call& c : s_calls) r.push_back(c.name);
  return r;
}

// An exact, case-sensitive search through the rows. NULL means the page asked for something that
// is not offered.
const KestruneScript::Call* KestruneScript::findCall(const std::string& name) {
  for (const Call& e : s_calls)
    if (name == e.name) return &e;
  return NULL;
}

KestruneScript::Args::Args(const Call& e, const VQValue& taggedArgs) : selector(e.selector), tasks(e.tasks) {
  // Runs to the row's argc, not to the number of arguments sent: surplus arguments are ignored.
  for (int k = 0; k < e.argc; k++) {
    // With too few arguments, the remaining parameters stay absent.
    if (k >= (int)taggedArgs.items().size()) break;
    VQValue a = KestrunePage__untag(taggedArgs.items()[k]);
    // Skips this parameter but not its place. If pauseTask gets a number as its id, the id is
    // absent while the flag still lands at index 1.
    if (!kindFits(e.kinds[k], a)) continue;
    v[k] = a;
    present[k] = true;
  }
}

// The entry for a caller that wants the value itself. The task lists then come through getTasks,
// not through writeTasks.
VQValue KestruneScript::call(int* answered, const std::string& name, const VQValue& taggedArgs) {
  return callRow(findCall(name), answered, name, taggedArgs);
}

// Runs a row that has already been looked up. *answered separates an unknown name (0) from a known
// call whose answer happens to be empty (1).
VQValue KestruneScript::callRow(const Call* e, int* answered, const std::string& name, const VQValue& taggedArgs) {
  if (e == NULL) {
    *answered = 0;
    VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: %s called name: '%s' with arguments: '%s'", kObjName,
          "invokeUndefinedMethodFromWebScript:withArguments:", name.c_str(), taggedArgs.toJSON().c_str());
    return VQValue();
  }
  *answered = 1;
  // The temporary Args lives until the handler has returned, so a handler may use text() pointers
  // throughout but must not keep them.
  return (this->*e->handler)(Args(*e, taggedArgs));
}

// Takes one message such as {"name":"pauseTask","args":[{"s":"t1"},{"b":"1"}]} and writes the
// answer's JSON to out. BRERR_INVAL, with out untouched, means the message was not JSON or had no
// text as its name. An unknown name is no error here: it is logged and the empty value is written.
brerror_t KestruneScript::handleMessage(std::string* out, const char* json, unsigned len) {
  VQValue msg;
  brerror_t rc = VQValue__parseJSON(&msg, json, len);
  if (rc != BRERR_NONE) return BRERR_INVAL;
  const VQValue* name = msg.get("name");
  const VQValue* args = msg.get("args");
  if (!name || name->kind() != VQValue::TEXT) return BRERR_INVAL;
  // Declared outside the test below because args may point to it until the end of the function.
  VQValue noArgs = VQValue::array();
  // Missing arguments, or ones that are not an array, count as none; the handler then finds its
  // parameters absent.
  if (!args || args->kind() != VQValue::ARRAY) args = &noArgs;
  const Call* e = findCall(name->asText());
  // A task-list row skips its handler, so no VQValue has to be built for each task on every poll.
  if (e != NULL && e->tasks != NULL) {
    writeTasks(out, Args(*e, *args));
    return BRERR_NONE;
  }
  int answered = 0;
  VQValue r = callRow(e, &answered, name->asText(), *args);
  *out = r.toJSON();
  return BRERR_NONE;
}

static void logCalled(const char* selector) { VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: %s called", kObjName, selector); }

// The pages poll the task lists while they are visible: those calls log at
// debug severity, so a normal log is not one line a second per list.
static void logPolled(const char* selector) { VQLog("SCRIPT", BRLOG_SEVERITY_DEBUG, "%s: %s called", kObjName, selector); }

// Builds the list as a value for call(), in the engine's order. No tasks give an empty array, not
// an empty value.
static VQValue taskList(const std::vector<KestruneScriptTask>& tasks) {
  VQValue r = VQValue::array();
  r.reserve(tasks.size());
  for (const KestruneScriptTask& t : tasks) r.append(t.toValue());
  return r;
}

VQValue KestruneScript::log(const Args& a) {
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "SCRIPT LOG: '%s'", a.text(0) ? a.text(0) : "(null)");
  return VQValue();
}

VQValue KestruneScript::brlog(const Args& a) {
  // The page chooses the severity by number; if it is absent or of the wrong kind, num() gives 0.
  VQLog("SCRIPT", (int)a.num(0), "SCRIPT LOG: '%s'", a.text(1) ? a.text(1) : "(null)");
  return VQValue();
}

VQValue KestruneScript::uiIsReady(const Args& a) {
  logCalled(a.selector);
  m_delegate->notifyUIReady();
  return VQValue();
}

VQValue KestruneScript::getOSVersion(const Args& a) {
  logCalled(a.selector);
  return VQValue(VQUtil__getOSVersion());
}

VQValue KestruneScript::getSWVersion(const Args& a) {
  logCalled(a.selector);
  return VQValue(VQBundle__shortVersion());
}

VQValue KestruneScript::openBrowserWindowAt(const Args& a) {
  logCalled(a.selector);
  const char* url = a.text(0);
  if (!url || (strncmp(url, "http:", 5) != 0 && strncmp(url, "https:", 6) != 0)) return VQValue((int64_t)0);
  return VQValue((int64_t)(m_dialogs->openBrowser(url) ? 1 : 0));
}

VQValue KestruneScript::getUserProperty(const Args& a) {
  logCalled(a.selector);
  if (!a.text(0)) return VQValue();
  // The prefix keeps the pages' keys apart from the program's other preferences: "theme" is stored
  // as "ui.theme". setUserProperty must use the same prefix or stored values would not be found.
  std::string key = std::string("ui.") + a.text(0), value;
  if (pfprefs__copyValue(VQBundle__identifier().c_str(), key.c_str(), PFPREFS_SCOPE_USER, &value) != BRERR_NONE)
    return VQValue();
  return VQValue(value);
}

// Answers 0 on each path. A store that failed shows in the log, not in the answer.
VQValue KestruneScript::setUserProperty(const Args& a) {
  logCalled(a.selector);
  if (!a.text(0)) return VQValue((int64_t)0);
  std::string key = std::string("ui.") + a.text(0);
  brerror_t rc = pfprefs__setValue(VQBundle__identifier().c_str(), key.c_str(), a.text(1), PFPREFS_SCOPE_USER);
  if (rc != BRERR_NONE)
    VQLog("SCRIPT", BRLOG_SEVERITY_WARNING, "%s: cannot store '%s': %d (%s)", kObjName, key.c_str(), rc,
          brerror_tostring(rc));
  return VQValue((int64_t)0);
}

// Relies on the row having set tasks, as the three rows with this handler do; a row without it
// would call through a null member pointer.
VQValue KestruneScript::getTasks(const Args& a) {
  logPolled(a.selector);
  return taskList((m_engine->*a.tasks)());
}

// The same list as getTasks, written directly as text for handleMessage. Both serve the same
// calls, so a change to one form of the answer has to be made in the other.
void KestruneScript::writeTasks(std::string* out, const Args& a) {
  logPolled(a.selector);
  const std::vector<KestruneScriptTask> tasks = (m_engine->*a.tasks)();
  // The function below appends, so anything the caller left in out has to go first.
  out->clear();
  KestruneScript__appendTasksJSON(out, tasks);
}

// Answers 1 when the engine removed the task, and 0 when it did not, the id is absent or the task
// is not known.
VQValue KestruneScript::removeTask(const Args& a) {
  logCalled(a.selector);
  if (!a.text(0) || !m_engine->hasTask(a.text(0))) return VQValue((int64_t)0);
  return VQValue((int64_t)(m_engine->removeTask(a.text(0)) ? 1 : 0));
}

// An absent or unknown id answers 1, unlike removeTask, where 1 is success. Otherwise the engine's
// own result goes back. A missing second argument is passed on as false.
VQValue KestruneScript::pauseTask(const Args& a) {
  logCalled(a.selector);
  if (!a.text(0) || !m_engine->hasTask(a.text(0))) return VQValue((int64_t)1);
  return VQValue((int64_t)m_engine->pauseTask(a.text(0), a.flag(1)));
}

// The previous user is dropped before the delegate is asked. After a failed sign-in, or a call
// without a text, getValtoken therefore does not go on answering for the old user.
VQValue KestruneScript::loginUser(const Args& a) {
  logCalled(a.selector);
  setUser(NULL);
  return VQValue::flag(a.text(0) && m_delegate->loginUser(a.text(0)));
}

VQValue KestruneScript::logoutUser(const Args& a) {
  logCalled(a.selector);
  // Dropped before the delegate is told, so a script call made during the sign-out finds no user
  // here.
  setUser(NULL);
  m_delegate->logoutUser();
  return VQValue();
}

// Whether url is a local address whose folder is not there.  The standard
// sources are offered for the user's folders whether they were ever made
// or not, and one whose folder is missing can only fail.
static bool localFolderMissing(const std::string& url) {
  // An address of another scheme, and below one that does not parse, counts as not missing:
  // nothing can be said about it here.
  if (url.compare(0, 7, "file://") != 0) return false;
  IZVURL* parsed = NULL;
  if (ZVURL__newFromString(&parsed, url.c_str()) != BRERR_NONE) return false;
  struct stat st;
  // A plain file at the path, or a folder that stat cannot reach, counts as missing as well. The
  // result is worked out before parsed is released, because the path belongs to parsed.
  const bool missing = parsed->getPath() && (stat(parsed->getPath(), &st) != 0 || !S_ISDIR(st.st_mode));
  parsed->dnref();
  return missing;
}

// Each saved source as its value, with "missing": true when one of its
// local folders is not there.
VQValue KestruneScript::getAutoImportSources(const Args& a) {
  logCalled(a.selector);
  VQValue r = VQValue::array();
  for (const KestruneScriptReference& ref : m_engine->savedSources()) {
    VQValue v = ref.toValue();
    // A single missing folder marks the whole source. When all are there the key is absent, not
    // false, so pages must test for its presence.
    for (const std::string& url : ref.uris)
      if (localFolderMissing(url)) v.set("missing", VQValue::flag(true));
    r.append(std::move(v));
  }
  return r;
}

// A chooser's answer when it queued nothing: a cancel is no failure.
static VQValue chooserAnswer(brerror_t rc) {
  return rc == BRERR_CANCELED ? VQValue::flag(false) : VQValue();
}

// Asks for one folder and saves it as a source; shared by the two auto-import dialogs. *out is set
// only on success. BRERR_CANCELED means that nothing was chosen, and other codes come from the
// engine. Without a class the source is saved as "user".
brerror_t KestruneScript::chooseSourceFolder(KestruneScriptReference* out, const char* cls, const char* titleKey,
                                             const char* msgKey) {
  std::vector<std::string> urls;
  if (!m_dialogs->choose(&urls, titleKey, msgKey, false, true, false) || urls.empty())
    return BRERR_CANCELED;
  const std::string& url = urls[0];
  // The chooser gives encoded addresses; the name is shown as the folder's.
  std::string path = url;
  IZVURL* parsed = NULL;
  if (url.compare(0, 7, "file://") == 0 && ZVURL__newFromString(&parsed, url.c_str()) == BRERR_NONE) {
    if (parsed->getPath()) path = parsed->getPath();
    parsed->dnref();
  }
  const std::string name = VQUtil__folderName(path);
  KestruneScriptReference ref;
  brerror_t rc = m_engine->createReference(&ref, url.c_str(), cls ? cls : "user", name.c_str());
  if (rc != BRERR_NONE) {
    // The user is told here about a refused folder, so the callers only pass an answer to the page
    // and show no second alert.
    m_dialogs->alert(titleKey, "but.ok", "alert.kestrune.add.drive");
    return rc;
  }
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "  -- Adding %s @ '%s'", ref.sourceid.c_str(), url.c_str());
  *out = ref;
  return BRERR_NONE;
}

// Answers the saved source, false when the user cancelled, or an empty value when the engine
// refused the folder.
VQValue KestruneScript::doAutoImportSourceDialog(const Args& a) {
  logCalled(a.selector);
  KestruneScriptReference ref;
  // Only saved here: the dialog says so.
  const brerror_t rc = chooseSourceFolder(&ref, a.text(0), "source.dlg.title", "source.dlg.message");
  if (rc != BRERR_NONE) return chooserAnswer(rc);
  return ref.toValue();
}

// A parsed destination, released with the holder.
class URIHolder {
 public:
  // An absent text and one that does not parse both leave get() NULL. Resetting m_uri after a
  // failure makes sure the destructor releases only an address that was really made.
  explicit URIHolder(const char* text) {
    if (text && VQURI__newFromString(&m_uri, text) != BRERR_NONE) m_uri = NULL;
  }
  ~URIHolder() {
    if (m_uri) m_uri->dnref();
  }
  // A copy would release the same reference a second time.
  URIHolder(const URIHolder&) = delete;
  URIHolder& operator=(const URIHolder&) = delete;
  VQURI* get() const { return m_uri; }
  std::string text() const { return m_uri ? m_uri->description() : std::string("(null)"); }

 private:
  VQURI* m_uri = NULL;
};

// The flags for a saved source follow its class. The three media classes match by exact text, so
// "photos" would not; all others, such as "user" and "documents", are mirrored.
static uint32_t sourceFlags(const std::string& cls) {
  return cls == "music" || cls == "photo" || cls == "movie" ? KESTRUNEPAGE_FLAGS_MEDIA : KESTRUNEPAGE_FLAGS_MIRROR;
}

// The common path of the one-time import and the auto-import from a saved source. Both arguments
// are needed, and each failure gives the page an empty value rather than an error code.
VQValue KestruneScript::addFromSource(const Args& a, bool autoImport) {
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: %s called(%s, %s)", kObjName, a.selector, a.text(0) ? a.text(0) : "(null)",
        a.text(1) ? a.text(1) : "(null)");
  if (!a.text(0) || !a.text(1)) return VQValue();
  KestruneScriptReference ref;
  // The lookup refuses an unknown id and also brings the class that sourceFlags needs.
  if (m_engine->getReference(&ref, a.text(0)) != BRERR_NONE) return VQValue();
  URIHolder dest(a.text(1));
  if (!dest.get()) return VQValue();
  if (autoImport) return addAutoImportFromSource(ref.sourceid, dest.get());
  KestruneScriptTask task;
  if (m_engine->queueImportForSource(&task, ref.sourceid.c_str(), dest.get(), sourceFlags(ref.sourceclass)) !=
      BRERR_NONE)
    return VQValue();
  return task.toValue();
}

// Queues the auto-import for a source that is already saved, whether just chosen in
// doAutoImportDialog or named by the page. It gets only the id, so it looks the source up again
// for its class. dest is borrowed and must stay valid during the call.
VQValue KestruneScript::addAutoImportFromSource(const std::string& sourceid, VQURI* dest) {
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s called...", "addAutoImportFromSource:toURI:");
  KestruneScriptReference ref;
  if (!dest || m_engine->getReference(&ref, sourceid.c_str()) != BRERR_NONE) return VQValue();
  KestruneScriptTask task;
  if (m_engine->queueAutoImportForSource(&task, ref.sourceid.c_str(), dest, sourceFlags(ref.sourceclass)) !=
      BRERR_NONE)
    return VQValue();
  return task.toValue();
}

VQValue KestruneScript::addImportFromSource(const Args& a) { return addFromSource(a, false); }
VQValue KestruneScript::addAutoImportFromSourceCall(const Args& a) { return addFromSource(a, true); }

// Answers 1 when the engine forgot the source, otherwise 0, also for an absent id.
VQValue KestruneScript::removeAutoImportSource(const Args& a) {
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s(%s) called...", a.selector, a.text(0) ? a.text(0) : "(null)");
  if (!a.text(0)) return VQValue((int64_t)0);
  return VQValue((int64_t)(m_engine->removeReference(a.text(0)) ? 1 : 0));
}

VQValue KestruneScript::getValtoken(const Args& a) {
  logCalled(a.selector);
  // Empty while nobody is signed in, which a page can tell from a text.
  return m_user ? VQValue(m_user->valtoken()) : VQValue();
}

VQValue KestruneScript::getServiceURL(const Args& a) {
  logCalled(a.selector);
  return VQRPC__getServiceURL();
}

// The destination of an import: NULL (after the invalid-URI line) unless it
// parses and names a service.
static VQURI* importDestination(const URIHolder& dest, const char* selector, const char* text) {
  // The pointer belongs to the holder, so the caller must keep the holder alive while it uses the
  // result.
  if (dest.get() && dest.get()->serviceid()) return dest.get();
  VQLog("SCRIPT", BRLOG_SEVERITY_WARNING, "%s: Invalid URI: '%s' -- exptected at least serviceid: %s", selector, text ? text : "(null)",
        dest.text().c_str());
  return NULL;
}

// For files picked one by one the destination decides, not a source's class: a parent id means a
// folder, which gets a mirror, while a bare service gets media only. dest must not be NULL, which
// importDestination has checked for its callers.
static uint32_t destinationFlags(VQURI* dest) {
  return dest->parentid() ? KESTRUNEPAGE_FLAGS_MIRROR : KESTRUNEPAGE_FLAGS_MEDIA;
}

// Imports addresses that the page supplies itself, without a dialog. The answer is the queued
// task, or empty when the destination is unusable, no usable address is left or the engine fails.
VQValue KestruneScript::doimport(const Args& a) {
  const VQValue* files = a.arr(1);
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: %s called (%s %s)", kObjName, a.selector, a.text(0) ? a.text(0) : "(null)",
        files ? files->toJSON().c_str() : "(null)");
  URIHolder dest(a.text(0));
  VQURI* uri = importDestination(dest, a.selector, a.text(0));
  if (!uri) return VQValue();
  std::vector<std::string> urls;
  if (files) {
    VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "SCRIPT: importing set from WebScriptObject '%s'", files->toJSON().c_str());
    int i = 0;
    for (const VQValue& item : files->items()) {
      if (item.isNil()) break;  // the bridge's end of the array
      if (item.kind() == VQValue::TEXT) {
        VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "SCRIPT:   [%d] importing from String '%s'", i, item.asText().c_str());
        // Only a text with a scheme forms a URL the engine can open.
        if (item.asText().find("://") != std::string::npos) urls.push_back(item.asText());
      }
      // Counts items that are not texts too, so the index in the log is the position in the page's
      // array.
      i++;
    }
  }
  if (urls.empty()) return VQValue();
  KestruneScriptTask task;
  if (m_engine->queueImportForURLs(&task, urls, uri, destinationFlags(uri)) != BRERR_NONE) return VQValue();
  return task.toValue();
}

// Checks the destination before the dialog opens, so the user does not pick files that have
// nowhere to go. The page gets false for a cancel, an empty value for a failure, or the task.
VQValue KestruneScript::doImportDialog(const Args& a) {
  logCalled(a.selector);
  URIHolder dest(a.text(0));
  VQURI* uri = importDestination(dest, a.selector, a.text(0));
  if (!uri) return VQValue();
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: Parsed URI: '%s'", a.selector, dest.text().c_str());
  std::vector<std::string> urls;
  if (!m_dialogs->choose(&urls, "import.dlg.title", "import.dlg.msg", true, false, false) || urls.empty())
    return chooserAnswer(BRERR_CANCELED);
  KestruneScriptTask task;
  if (m_engine->queueImportForURLs(&task, urls, uri, destinationFlags(uri)) != BRERR_NONE) return VQValue();
  return task.toValue();
}

// Two steps: the chosen folder is saved as a source, then the auto-import is queued for it. If the
// second step fails the page gets an empty value, but the source remains saved.
VQValue KestruneScript::doAutoImportDialog(const Args& a) {
  logCalled(a.selector);
  URIHolder dest(a.text(0));
  VQURI* uri = importDestination(dest, a.selector, a.text(0));
  if (!uri) return VQValue();
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: Parsed URI: '%s'", a.selector, dest.text().c_str());
  KestruneScriptReference ref;
  const brerror_t rc = chooseSourceFolder(&ref, "user", "aimport.dlg.title", "aimport.dlg.message");
  if (rc != BRERR_NONE) return chooserAnswer(rc);
  return addAutoImportFromSource(ref.sourceid, uri);
}

VQValue KestruneScript::doExportDialog(const Args& a) {
  logCalled(a.selector);
  // Each address in here holds one reference, given back at the end of the function.
  std::vector<VQURI*> kept;
  if (const VQValue* uris = a.arr(0)) {
    for (const VQValue& item : uris->items()) {
      if (item.kind() != VQValue::TEXT) continue;
      VQURI* uri = NULL;
      if (VQURI__newFromString(&uri, item.asText().c_str()) != BRERR_NONE) uri = NULL;
      // An export needs all three ids. An address without them is logged and dropped, and the
      // others go on.
      if (uri && uri->deviceid() && uri->serviceid() && uri->parentid()) {
        VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: Parsed URI: '%s'", a.selector, uri->description().c_str());
        kept.push_back(uri);
        continue;
      }
      VQLog("SCRIPT", BRLOG_SEVERITY_WARNING, "%s: Invalid URI: '%s' -- exptected deviceid, serviceid and parentid: %s", a.selector,
            item.asText().c_str(), uri ? uri->description().c_str() : "(null)");
      if (uri) uri->dnref();
    }
  }
  // The answer for a cancelled dialog, replaced below once a folder was chosen.
  VQValue r = chooserAnswer(BRERR_CANCELED);
  std::vector<std::string> urls;
  if (m_dialogs->choose(&urls, "export.dlg.title", "export.dlg.msg", false, true, true) && !urls.empty()) {
    KestruneScriptTask task;
    r = m_engine->queueExport(&task, kept, urls[0].c_str()) == BRERR_NONE ? task.toValue() : VQValue();
  }
  // The engine call above borrows the addresses, so they are released only after it. The function
  // has no earlier return, so a cancelled dialog passes here as well.
  for (VQURI* uri : kept) uri->dnref();
  return r;
}

VQValue KestruneScript::showPreferences(const Args& a) {
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: %s called(%s)", kObjName, a.selector, a.text(0) ? a.text(0) : "(null)");
  // An absent argument reaches the delegate as NULL.
  m_delegate->showPreferences(a.text(0));
  return VQValue();
}

// The answer is an array in every case, so a page can loop over it without a test; an absent id
// and an engine failure look like a task without errors.
VQValue KestruneScript::getTaskErrors(const Args& a) {
  logCalled(a.selector);
  VQValue r = VQValue::array();
  std::vector<KestruneScriptError> errs;
  if (!a.text(0) || m_engine->getTaskErrors(&errs, a.text(0)) != BRERR_NONE) return r;
  for (const KestruneScriptError& e : errs) r.append(e.toValue());
  return r;
}

// Asked afresh on each call, since the monitor can start or end between two calls.
bool KestruneScript::monitorRunning() { return m_delegate->isChildRunning(kMonitorBundleID); }

// The settings as the pages should show them. With no monitor running it does not ask the drive
// and shows both options as on. If the monitor runs but gives no status, the defaults of
// KestruneScriptDriveInfo remain.
KestruneScriptDriveInfo KestruneScript::driveInfo() {
  KestruneScriptDriveInfo info;
  if (!monitorRunning()) {
    info.multidrive = true;
    info.showsharedwithme = true;
    return info;
  }
  // Separate variables, so that info changes only after a successful call.
  bool e = false, m = false, s = false;
  if (m_drive->getDriveStatus(&e, &m, &s) == BRERR_NONE) {
    info.enabled = e;
    info.multidrive = m;
    info.showsharedwithme = s;
  }
  return info;
}

VQValue KestruneScript::getDriveInfo(const Args& a) {
  logCalled(a.selector);
  return driveInfo().toValue();
}

// Each volume the monitor looks after: {name, state, reason, restarts}; a
// monitor that does not answer is one entry of the state "nomonitor" (it
// is being started again).
VQValue KestruneScript::getDriveStates(const Args& a) {
  logCalled(a.selector);
  VQValue r = VQValue::array();
  std::vector<KestrunePageDriveState> states;
  // The monitor is asked only if it runs, and both failures give the page the same single entry,
  // which has no "name".
  if (!monitorRunning() || m_drive->getDriveStates(&states) != BRERR_NONE) {
    VQValue e = VQValue::map();
    e.set("state", VQValue(std::string("nomonitor")));
    r.append(std::move(e));
    return r;
  }
  for (const KestrunePageDriveState& d : states) {
    VQValue e = VQValue::map();
    e.set("name", VQValue(d.name));
    e.set("state", VQValue(d.state));
    e.set("reason", VQValue(d.reason));
    e.set("restarts", VQValue((int64_t)d.restarts));
    r.append(std::move(e));
  }
  return r;
}

// This getter and the two below each ask the monitor again, so together they are not one snapshot;
// getDriveInfo answers all the settings from a single status.
VQValue KestruneScript::getDriveEnabled(const Args& a) {
  logCalled(a.selector);
  return VQValue::flag(driveInfo().enabled);
}

VQValue KestruneScript::getDriveMulti(const Args& a) {
  logCalled(a.selector);
  return VQValue::flag(driveInfo().multidrive);
}

VQValue KestruneScript::getDriveShowShared(const Args& a) {
  logCalled(a.selector);
  return VQValue::flag(driveInfo().showsharedwithme);
}

// Changes the settings the page names and keeps the rest. If the status is enabled, multidrive off
// and sharing on, {"multidrive":true} leads to setDriveAll(true, true, true).
VQValue KestruneScript::setDriveInfo(const Args& a) {
  logCalled(a.selector);
  bool running = monitorRunning();
  // The starting point when the monitor does not run or gives no status; the two options match
  // what driveInfo shows for a stopped monitor.
  bool enabled = false, multi = true, shared = true;
  if (running) {
    bool e = false, m = false, s = false;
    if (m_drive->getDriveStatus(&e, &m, &s) == BRERR_NONE) {
      enabled = e;
      multi = m;
      shared = s;
    }
  }
  if (const VQValue* obj = a.arr(0)) {
    const VQValue* v;
    // A key that is missing or of the wrong kind leaves the current value alone, here and for the
    // two keys below.
    if ((v = obj->get("enabled")) && kindFits(A_BOOL, *v)) enabled = v->asBool();
    if ((v = obj->get("multidrive")) && kindFits(A_BOOL, *v)) multi = v->asBool();
    if ((v = obj->get("showsharedwithme")) && kindFits(A_BOOL, *v)) shared = v->asBool();
  }
  // The monitor is started only if the drive is to be on; -1 tells the page that the start failed,
  // and no settings are sent then.
  if (!running && enabled && !m_delegate->startChild(kMonitorBundleID, true)) return VQValue((int64_t)-1);
  return VQValue((int64_t)m_drive->setDriveAll(multi, shared, enabled));
}

// Switching on starts the monitor if need be and answers -1 when that fails. Switching off starts
// nothing and goes straight to the drive, whose result is the answer.
VQValue KestruneScript::setDriveEnabled(const Args& a) {
  logCalled(a.selector);
  bool on = a.flag(0);
  if (!monitorRunning() && on && !m_delegate->startChild(kMonitorBundleID, true)) return VQValue((int64_t)-1);
  return VQValue((int64_t)m_drive->setDriveEnabled(on));
}

// The monitor answers 6 to a settings call while it is not running.
static const int64_t kNotRunning = 6;

// Unlike setDriveEnabled, this does not start the monitor: an option alone is no reason to run it.
VQValue KestruneScript::setDriveMulti(const Args& a) {
  logCalled(a.selector);
  if (!monitorRunning()) return VQValue(kNotRunning);
  return VQValue((int64_t)m_drive->setDriveMultidrive(a.flag(0)));
}

VQValue KestruneScript::setDriveShowShared(const Args& a) {
  logCalled(a.selector);
  if (!monitorRunning()) return VQValue(kNotRunning);
  return VQValue((int64_t)m_drive->setDriveShowShared(a.flag(0)));
}

VQValue KestruneScript::reloadDrive(const Args& a) {
  logCalled(a.selector);
  if (!monitorRunning()) return VQValue(kNotRunning);
  return VQValue((int64_t)m_drive->reloadDrive());
}

// The answer is empty whether or not the sign-in started; the page learns the outcome from
// getTarkoLoginResponse. The log lines here carry the selector and the error code but not the
// arguments, which keeps the password out of them.
VQValue KestruneScript::startTarkoLogin(const Args& a) {
  logCalled(a.selector);
  brerror_t rc = VQTarko__startLogin(a.text(0), a.text(1));
  if (rc != BRERR_NONE)
    VQLog("SCRIPT", BRLOG_SEVERITY_WARNING, "%s: partner sign-in not started: %d (%s)", kObjName, rc,
          brerror_tostring(rc));
  return VQValue();
}

VQValue KestruneScript::getTarkoLoginResponse(const Args& a) {
  logCalled(a.selector);
  std::string resp;
  // An empty value covers every failure, so the page cannot see from it why there is no response.
  if (VQTarko__getLoginResponse(&resp) != BRERR_NONE) return VQValue();
  return VQValue(resp);
}
