/*
 * Copies the task engine's tasks, sources and errors into plain snapshot structs and renders those
 * as script values, log descriptions or, for tasks, JSON text. The from functions call the
 * engine's getters once, turn numeric codes into fixed words and drop the references they were
 * handed, so a finished snapshot no longer needs the engine object. A task then has two ways out,
 * toValue and writeTask, which must agree member for member, because the page may get either form.
 * The functions at the end answer the script bridge's questions about names and selectors in one
 * fixed way for each class.
 */
#include "kestrunescript.h"

#include <stdio.h>
#include <string.h>

#include "brlog.h"
#include "qxclienttask.h"
#include "vquri.h"
#include "vqutil.h"
#include "zvmemstream.h"
#include "zvrpcserialize.h"
#include "zvurl.h"

namespace {

const char kScript[] = "SCRIPT";

// Codes past the end of the table become "unknown" instead of reading beyond it: with the 5 class
// words, code 4 gives "documents" and code 5 gives "unknown". The tables are indexed by the
// engine's numeric codes, so their words must not be reordered, and n must match the table's
// length.
const char* word(const char* const* words, unsigned n, uint32_t v) { return v < n ? words[v] : "unknown"; }

// The texts of a source's addresses; false when they cannot be listed.
bool referenceURIs(IQXClientTaskReference* ref, std::vector<std::string>* out) {
  // Addresses are appended to out, which is not cleared first. A false return comes before the
  // first append, so out is then unchanged.
  IZVIter* it = NULL;
  if (ref->iterateReferenceURIs(&it) != BRERR_NONE) return false;
  for (;;) {
    zvtype_t t = ZVTYPE_IID_IZVURI;
    void* v = NULL;
    brerror_t rc = it->getNext(&t, &v);
    // BRERR_RANGE is the normal end of the list, not a failure; it is the one result that leaves
    // the loop.
    if (rc == BRERR_RANGE) break;
    if (rc != BRERR_NONE || v == NULL) continue;
    IZVURI* uri = static_cast<IZVURI*>(v);
    out->push_back(VQUtil__uriText(uri));
    // Each address handed out by the iterator carries a reference, dropped once its text has been
    // copied.
    uri->dnref();
  }
  it->dnref();
  return true;
}

// When the task has no progress to give, the fields keep the values the snapshot started with and
// the caller is not told. The source address may be NULL: it is still passed to uriText, but only
// a non-NULL one is released.
void readProgress(KestruneScriptTask* t, IQXClientTask* task) {
  IQXClientTaskProgress* p = NULL;
  if (task->getTaskCurrentProgress(&p) != BRERR_NONE) return;
  IZVURI* src = p->getSource();
  t->currentfile = VQUtil__uriText(src);
  if (src) src->dnref();
  t->currentfileprogress = p->getProgress();
  t->overallprogress = p->getOverallProgress();
  t->progressstate = KestruneScript__progressWord(p->getState());
  t->timestamp = p->getTimestamp();
  p->dnref();
}

void readSource(KestruneScriptTask* t, IQXClientTask* task) {
  IQXClientTaskReference* src = NULL;
  if (task->getTaskSource(&src) != BRERR_NONE || src == NULL) return;
  // Only an auto-import task reports the id of its source. For other types sourceid stays as it
  // was, even when the reference has an id.
  if (task->getTaskType() == QXCLIENTTASK_TYPE_AUTOIMPORT && src->getReferenceID())
    t->sourceid = src->getReferenceID();
  // An empty list counts as no list, so the page sees null for srcuris, never an empty array. The
  // same holds when the addresses could not be listed.
  t->hasSrcuris = referenceURIs(src, &t->srcuris) && !t->srcuris.empty();
  src->dnref();
}

VQValue texts(const std::vector<std::string>& v) {
  VQValue a = VQValue::array();
  a.reserve(v.size());
  for (const std::string& s : v) a.append(VQValue(s));
  return a;
}

BR_MUST_CHECK brerror_t put(IZVMemStream* s, const char* text, unsigned n) {
  // write answers a byte count or a negative error code, which is passed on as it is. A short
  // count is an error too: 300 bytes taken of 500 gives BRERR_NOMEM.
  brssize_t w = s->write(text, n);
  if (w < 0) return (brerror_t)w;
  return (unsigned)w == n ? BRERR_NONE : BRERR_NOMEM;
}

// Writes one object's members through a text writer.  Member names are the
// fixed plain words of the page's documents (string literals, their lengths
// known when built), so they go out without escaping; values are escaped.
class Members {
 public:
  // The writer is borrowed and must outlive this object. Each member call returns the object
  // itself so that calls can be chained, and end must close the chain, since no destructor writes
  // the closing brace.
  explicit Members(ZVJSONTextWriter* w) : m_w(w) {}
  template <size_t N>
  Members& text(const char (&name)[N], const std::string& v) {
    key(name);
    m_w->text(v.data(), v.size());
    return *this;
  }
  // A NULL word is null, as the value of a NULL text is.
  template <size_t N>
  Members& word(const char (&name)[N], const char* v) {
    key(name);
    if (v == NULL) {
      m_w->put("null", 4);
    } else {
      m_w->text(v, strlen(v));
    }
    return *this;
  }
  template <size_t N>
  Members& flag(const char (&name)[N], bool v) {
    key(name);
    m_w->flag(v);
    return *this;
  }
  template <size_t N>
  Members& number(const char (&name)[N], int64_t v) {
    key(name);
    m_w->number(v);
    return *this;
  }
  template <size_t N>
  Members& texts(const char (&name)[N], bool present, const std::vector<std::string>& v) {
    key(name);
    // An absent list is written as null and a present but empty one as [], so the two stay
    // distinct in the text.
    if (!present) {
      m_w->put("null", 4);
      return *this;
    }
    m_w->put('[');
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) m_w->put(',');
      m_w->text(v[i].data(), v[i].size());
    }
    m_w->put(']');
    return *this;
  }
  void end() {
    // The opening brace is written along with the first member, so an object without members still
    // needs it here to come out as {}.
    if (m_first) m_w->put('{');
    m_w->put('}');
  }

 private:
  template <size_t N>
  void key(const char (&name)[N]) {
    if (m_first) m_w->put('{');
    // N counts the literal's terminating zero, hence N - 1: "taskid" is an array of 7 chars and a
    // name of 6. No comma is written here; plainName is told through m_first whether this is the
    // first member.
    m_w->plainName(name, N - 1, m_first);
    m_first = false;
  }
  ZVJSONTextWriter* m_w;
  // True until the first name is written; it decides both the opening brace and what plainName is
  // told about its position.
  bool m_first = true;
};

// About the bytes a task's document takes, so that the text is not grown
// on the way: the names, marks and numbers take under 400 bytes; texts as
// they are unless escaped.
size_t expectedSize(const KestruneScriptTask& t) {
  size_t n = 400 + t.taskid.size() + t.currentfile.size() + t.sourceid.size() + t.desturi.size();
  // The 3 extra bytes are the two quotes and the comma around each address, so one of 20
  // characters counts as 23.
  for (const std::string& u : t.srcuris) n += u.size() + 3;
  return n;
}

// The one list of a task's members and their order, for writeJSON and for
// the polled lists alike; toValue keeps the same order.
void writeTask(ZVJSONTextWriter* w, const KestruneScriptTask& t) {
  // A member added here must also be added at the same place in toValue, or the polled lists and
  // the value form would differ. Words go through word rather than text because they are C strings
  // that may be NULL.
  Members(w)
      .text("taskid", t.taskid)
      .flag("finished", t.finished)
      .flag("running", t.running)
      .flag("cancelled", t.cancelled)
      .number("totfiles", t.totfiles)
      .number("currfileidx", t.currfileidx)
      .text("currentfile", t.currentfile)
      .number("errors", t.errors)
      .number("errormask", t.errormask)
      .number("skipped", t.skipped)
      .text("sourceid", t.sourceid)
      .word("type", t.type)
      .word("state", t.state)
      .word("taskclass", t.taskclass)
      .number("flags", t.flags)
      .number("currentfileprogress", t.currentfileprogress)
      .number("overallprogress", t.overallprogress)
      .word("progressstate", t.progressstate)
      .texts("srcuris", t.hasSrcuris, t.srcuris)
      .text("desturi", t.desturi)
      .number("timestamp", t.timestamp)
      .end();
}

// Only these two classes log when asked about selectors; the drive info class is added separately
// where the script name is asked for.
bool logsQuestions(const char* cls) {
  return strcmp(cls, "KestruneScriptReference") == 0 || strcmp(cls, "KestruneScriptError") == 0;
}

}  // namespace

const char* KestruneScript__typeWord(uint32_t type) {
  static const char* const kWords[] = {"unknown", "import", "export", "autoimport"};
  return word(kWords, 4, type);
}

const char* KestruneScript__stateWord(uint32_t state) {
  static const char* const kWords[] = {"pending", "preparing", "running", "paused", "canceling", "canceled", "finished"};
  return word(kWords, 7, state);
}

const char* KestruneScript__classWord(uint32_t cls) {
  static const char* const kWords[] = {"user", "music", "photo", "movie", "documents"};
  return word(kWords, 5, cls);
}

const char* KestruneScript__progressWord(uint32_t state) {
  static const char* const kWords[] = {"parsing", "sending_original", "transcoding", "sending_transcode"};
  return word(kWords, 4, state);
}

// The snapshot is built in a local and moved to out at the end, so a NULL task leaves out
// untouched. Parts that cannot be read, such as source, progress or destination, do not fail the
// call: their fields keep their initial values and the answer is still BRERR_NONE.
brerror_t KestruneScriptTask__fromTask(KestruneScriptTask* out, IQXClientTask* task) {
  if (task == NULL) return BRERR_INVAL;
  KestruneScriptTask t;
  t.taskid = task->getTaskID() ? task->getTaskID() : "";
  // The state is read once, so the three flags and the state word describe the same moment even if
  // the task moves on meanwhile.
  const uint32_t st = task->getTaskState();
  // The flags overlap: a task being cancelled is running and cancelled, a cancelled one is
  // finished and cancelled. A pending or paused task has none of the three set.
  t.finished = st == QXCLIENTTASK_STATE_CANCELED || st == QXCLIENTTASK_STATE_FINISHED;
  t.running =
      st == QXCLIENTTASK_STATE_PREPARING || st == QXCLIENTTASK_STATE_RUNNING || st == QXCLIENTTASK_STATE_CANCELING;
  t.cancelled = st == QXCLIENTTASK_STATE_CANCELING || st == QXCLIENTTASK_STATE_CANCELED;
  t.totfiles = task->getTaskTotalFiles();
  t.currfileidx = task->getTaskFileIndex();
  t.skipped = task->getTaskSkipCount();
  t.errors = task->getTaskErrorCount();
  // The mask is kept as a signed 32-bit number, so one with the top bit set reaches the page
  // negative: 0x80000000 becomes -2147483648.
  t.errormask = (int32_t)task->getTaskErrorMask();
  readSource(&t, task);
  t.type = KestruneScript__typeWord(task->getTaskType());
  t.state = KestruneScript__stateWord(st);
  t.taskclass = KestruneScript__classWord(task->getTaskClass());
  t.flags = (int32_t)task->getTaskFlags();
  readProgress(&t, task);
  IZVURI* dest = NULL;
  if (task->getTaskDestination(&dest) == BRERR_NONE && dest != NULL) {
    t.desturi = VQUtil__uriText(dest);
    dest->dnref();
  }
  *out = std::move(t);
  return BRERR_NONE;
}

VQValue KestruneScriptTask::toValue() const {
  VQValue v = VQValue::map();
  // Room for exactly the 21 members added below; keep the number in step when one is added or
  // removed.
  v.reserve(21);
  v.add("taskid", VQValue(taskid));
  v.add("finished", VQValue::flag(finished));
  v.add("running", VQValue::flag(running));
  v.add("cancelled", VQValue::flag(cancelled));
  v.add("totfiles", VQValue((int64_t)totfiles));
  v.add("currfileidx", VQValue((int64_t)currfileidx));
  v.add("currentfile", VQValue(currentfile));
  v.add("errors", VQValue((int64_t)errors));
  v.add("errormask", VQValue((int64_t)errormask));
  v.add("skipped", VQValue((int64_t)skipped));
  v.add("sourceid", VQValue(sourceid));
  v.add("type", VQValue(type));
  v.add("state", VQValue(state));
  v.add("taskclass", VQValue(taskclass));
  v.add("flags", VQValue((int64_t)flags));
  v.add("currentfileprogress", VQValue((int64_t)currentfileprogress));
  v.add("overallprogress", VQValue((int64_t)overallprogress));
  v.add("progressstate", VQValue(progressstate));
  // Null rather than an empty array when there is no list, matching what writeTask writes.
  v.add("srcuris", hasSrcuris ? texts(srcuris) : VQValue());
  v.add("desturi", VQValue(desturi));
  v.add("timestamp", VQValue(timestamp));
  return v;
}

brerror_t KestruneScriptTask::writeJSON(IZVMemStream* out) const {
  // Gathered in a buffer and handed to the stream in one write: a write per
  // token through the stream's interface cost more than the text.
  std::string buf;
  ZVJSONTextWriter w(&buf, expectedSize(*this));
  writeTask(&w, *this);
  // The writer is still alive when buf is read on the next line, so it has to be finished
  // explicitly first.
  w.finish();
  return put(out, buf.data(), (unsigned)buf.size());
}

void KestruneScript__appendTasksJSON(std::string* out, const std::vector<KestruneScriptTask>& tasks) {
  // Starts with the two brackets and adds one byte per task for its comma. Three tasks need only
  // two commas, so this reckons one byte too many, which does no harm.
  size_t expect = 2;
  for (const KestruneScriptTask& t : tasks) expect += expectedSize(t) + 1;
  ZVJSONTextWriter w(out, expect);
  w.put('[');
  for (size_t i = 0; i < tasks.size(); i++) {
    if (i > 0) w.put(',');
    writeTask(&w, tasks[i]);
  }
  w.put(']');
}

// A text for logs, not JSON: the strings are put between single quotes without escaping, and the
// flags print as 1 or 0.
std::string KestruneScriptTask::description() const {
  return "{taskid:'" + taskid + "', finished:" + std::to_string(finished) + ", running:" + std::to_string(running) +
         ", cancelled:" + std::to_string(cancelled) + ", errors:" + std::to_string(errors) + ", currentfile:'" +
         currentfile + "'}";
}

brerror_t KestruneScriptReference__fromReference(KestruneScriptReference* out, IQXClientTaskReference* ref) {
  if (ref == NULL) return BRERR_INVAL;
  KestruneScriptReference r;
  r.sourceid = ref->getReferenceID() ? ref->getReferenceID() : "";
  r.sourceclass = VQUtil__takeText(ref->getReferenceClass());
  r.name = VQUtil__takeText(ref->getReferenceName());
  // The result is ignored on purpose of the format: a source whose addresses cannot be listed is
  // still returned, with an empty uris.
  referenceURIs(ref, &r.uris);
  *out = std::move(r);
  return BRERR_NONE;
}

brerror_t KestruneScriptReference__make(KestruneScriptReference* out, const char* sourceid, const char* sourceclass,
                                        const char* name, const std::vector<IZVObj*>& uris) {
  KestruneScriptReference r;
  r.sourceid = sourceid ? sourceid : "";
  r.sourceclass = sourceclass ? sourceclass : "";
  r.name = name ? name : "";
  // Each entry is tried as a VQURI, then as an IZVURL, then as a string, and the first match wins.
  // Anything else, a NULL entry included, is logged and left out, so uris can be shorter than the
  // input: a VQURI, a NULL and a string give two texts in that order.
  for (IZVObj* o : uris) {
    void* ifc = NULL;
    const VQURI* vq = dynamic_cast<const VQURI*>(o);
    if (vq != NULL) {
      r.uris.push_back(vq->stringValue().asText());
    } else if (o != NULL && o->getifc(ZVTYPE_IID_IZVURL, &ifc) == BRERR_NONE) {
      r.uris.push_back(VQUtil__uriText(static_cast<IZVURL*>(ifc)));
      static_cast<IZVURL*>(ifc)->dnref();
    } else if (o != NULL && o->getifc(ZVTYPE_IID_IZVSTR, &ifc) == BRERR_NONE) {
      r.uris.push_back(VQUtil__takeText(static_cast<IZVStr*>(ifc)));
    } else {
      __brlog("TYPE", BRLOG_SEVERITY_WARNING, "Unexpected value in array: %p\n", (void*)o);
    }
  }
  *out = std::move(r);
  return BRERR_NONE;
}

VQValue KestruneScriptReference::toValue() const {
  VQValue v = VQValue::map();
  v.set("sourceid", VQValue(sourceid));
  v.set("sourceclass", VQValue(sourceclass));
  v.set("name", VQValue(name));
  v.set("uris", texts(uris));
  return v;
}

std::string KestruneScriptReference::description() const {
  return "{id:'" + sourceid + "', class:'" + sourceclass + "', name:'" + name + "'}";
}

// Fields are written straight into out, but only after the NULL check, so a NULL error leaves it
// unchanged. The fault is held by reference, so its code and text are copied while err is still
// there.
brerror_t KestruneScriptError__fromError(KestruneScriptError* out, IQXClientTaskError* err) {
  if (err == NULL) return BRERR_INVAL;
  IZVURI* uri = err->getErrorURI();
  out->uri = VQUtil__uriText(uri);
  if (uri) uri->dnref();
  out->errormask = (int32_t)err->getErrorMask();
  out->errorcode = (int32_t)err->getErrorCode();
  const QXClientTaskFault& f = err->getErrorFault();
  out->status = f.status;
  out->fault = f.code;
  out->faulttext = f.text;
  return BRERR_NONE;
}

VQValue KestruneScriptError::toValue() const {
  VQValue v = VQValue::map();
  v.set("uri", VQValue(uri));
  v.set("errormask", VQValue((int64_t)errormask));
  v.set("errorcode", VQValue((int64_t)errorcode));
  // With status 0 the three fault members are missing altogether, not null, so a reader has to
  // test whether they are present.
  if (status != 0) {
    v.set("status", VQValue((int64_t)status));
    v.set("fault", VQValue((int64_t)fault));
    v.set("faulttext", VQValue(faulttext));
  }
  return v;
}

std::string KestruneScriptError::description() const {
  return "{uri:'" + uri + "', errormask:'" + std::to_string(errormask) + "', errorcode:'" + std::to_string(errorcode) + "'}";
}

VQValue KestruneScriptDriveInfo::toValue() const {
  VQValue v = VQValue::map();
  v.set("enabled", VQValue::flag(enabled));
  v.set("multidrive", VQValue::flag(multidrive));
  v.set("showsharedwithme", VQValue::flag(showsharedwithme));
  return v;
}

// The two exclusion questions get opposite answers whatever the name: no key is excluded, while
// every selector is.
int KestruneScript__isKeyExcluded(const char*, const char*) { return 0; }

int KestruneScript__isSelectorExcluded(const char* cls, const char* selector) {
  if (logsQuestions(cls)) __brlog(kScript, BRLOG_SEVERITY_INFO, "%s: %s called\n", cls, "isSelectorExcludedFromWebScript");
  (void)selector;
  return 1;
}

const char* KestruneScript__webScriptNameForSelector(const char* cls, const char*) {
  if (logsQuestions(cls) || strcmp(cls, "KestruneScriptDriveInfo") == 0)
    __brlog(kScript, BRLOG_SEVERITY_INFO, "%s: %s called\n", cls, "webScriptNameForSelector");
  return NULL;
}

VQValue KestruneScript__invokeUndefinedMethod(const char* cls, const char* name, const VQValue& args) {
  // A NULL name is replaced because printing NULL through %s is undefined. The temporary string
  // from toJSON lives until the end of the statement, so its c_str stays valid during the log
  // call.
  __brlog(kScript, BRLOG_SEVERITY_INFO, "%s: %s called name: '%s' with arguments: '%s'\n", cls,
          "invokeUndefinedMethodFromWebScript", name ? name : "(null)", args.toJSON().c_str());
  return VQValue();
}

// Calling the object itself as a function does nothing but log the arguments; the page gets null.
VQValue KestruneScript__invokeDefaultMethod(const char* cls, const VQValue& args) {
  __brlog(kScript, BRLOG_SEVERITY_INFO, "%s: %s called (%s)\n", cls, "invokeDefaultMethodWithArguments",
          args.toJSON().c_str());
  return VQValue();
}
