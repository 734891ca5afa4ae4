/*
 * Puts the client task queue behind small reference-counted wrappers, so that the rest of the
 * program handles tasks, sources, errors and progress without touching engine pointers.
 * KestruneImport owns the queue from creation until shutdownNow, which clears the pointer; calls
 * that need the queue then fail, return nothing or do nothing. Queueing runs one path: the
 * destination text is parsed into an engine address, a reference collects the files, the queue
 * makes a task, and the task comes back wrapped. Each wrapper of a task, source or error holds its
 * own engine reference, while a progress wrapper is a copy of values. Engine references obtained
 * along the way are released here on success and failure alike.
 */
#include "kestruneimport.h"

#include <string.h>

#include "brlog.h"
#include "kestrunescript.h"
#include "pfuserdirs.h"
#include "qxclienttaskqueue.h"
#include "vquri.h"
#include "vquser.h"
#include "vqutil.h"
#include "zvurl.h"
#include "zvvquri.h"

namespace {

const char kScript[] = "SCRIPT";

// The address's text; false, out untouched, without an address or a text.
bool uriText(IZVURI* uri, std::string* out) {
  // The text goes through a local so that a caller's string keeps its old value when there is
  // nothing to report.
  std::string text = VQUtil__uriText(uri);
  if (text.empty()) return false;
  *out = text;
  return true;
}

// Each object of the iterator, taken as the interface Ifc that the engine
// stored it as (its lists keep IZVObj pointers of single-inheritance
// interfaces).
template <class Ifc, class Fn>
void eachObject(IZVIter* it, Fn fn) {
  // Only BRERR_RANGE ends the walk; an entry that fails otherwise or comes back NULL is skipped.
  // The iterator is used up here, so callers must not release it themselves.
  for (;;) {
    // Declared inside the loop because getNext receives its address: each pass asks for IZVObj
    // afresh, whatever the last call left there.
    zvtype_t t = ZVTYPE_IID_IZVOBJ;
    void* v = NULL;
    brerror_t rc = it->getNext(&t, &v);
    if (rc == BRERR_RANGE) break;
    if (rc != BRERR_NONE || v == NULL) continue;
    IZVObj* o = static_cast<IZVObj*>(v);
    fn(static_cast<Ifc*>(o));
    // This gives up the reference that came with the entry, so fn must take its own to keep the
    // object. The wrappers do that in their constructors.
    o->dnref();
  }
  it->dnref();
}

// The service address parsed from a shell address's text form.
BR_MUST_CHECK brerror_t engineDestination(IZVVQURI** out, VQURI* dest) {
  // A NULL shell address is an ordinary error here, which lets callers pass on an unchecked dest
  // or list entry.
  if (dest == NULL) return BRERR_INVAL;
  VQValue text = dest->stringValue();
  if (text.isNil()) return BRERR_INVAL;
  return ZVVQURI__newFromString(out, text.asText().c_str());
}

// Takes over the caller's reference to task. A failed rc is handed straight back with task and
// *out untouched, so a queue call's result can be passed in unchecked; with BRERR_NONE, task must
// not be NULL. The wrapper adds its reference before the caller's is dropped, so the count never
// reaches zero in between.
BR_MUST_CHECK brerror_t wrapNewTask(KestruneTask** out, brerror_t rc, IQXClientTask* task) {
  if (rc != BRERR_NONE) return rc;
  rc = KestruneTask__new(out, task);
  task->dnref();
  return rc;
}

// One user folder offered as a source. The id is a constant, so a folder is presented to the queue
// under the same id at each start, even if its path has changed; the display name is derived from
// the path instead.
struct StandardFolder {
  PFUserDir_e dir;
  const char* cls;
  const char* id;
};
const StandardFolder kStandard[] = {{PFUSERDIR_MUSIC, "music", "folder:music"},
                                    {PFUSERDIR_PICTURES, "photo", "folder:photos"},
                                    {PFUSERDIR_VIDEOS, "movie", "folder:movies"},
                                    {PFUSERDIR_DOCUMENTS, "documents", "folder:documents"}};

}  // namespace

// ---- KestruneTask

KestruneTask::KestruneTask(IQXClientTask* task) : m_task(task) { m_task->upref(); }
KestruneTask::~KestruneTask() { m_task->dnref(); }

// The NULL check has to sit here, since the constructor uses the pointer at once. The caller keeps
// its own reference to task and still has to release it.
brerror_t KestruneTask__new(KestruneTask** out, IQXClientTask* task) {
  if (task == NULL) return BRERR_INVAL;
  *out = new KestruneTask(task);
  return BRERR_NONE;
}

// A refusal is only logged. Callers get no result and must read the task's state to learn whether
// the change took hold.
void KestruneTask::setPaused(int paused) {
  const brerror_t rc = m_task->setTaskPaused(paused);
  if (rc != BRERR_NONE)
    __brlog(kScript, BRLOG_SEVERITY_WARNING, "  -- Task %s not %s (%d (%s))\n", taskid().c_str(),
            paused ? "paused" : "resumed", (int)rc, brerror_tostring(rc));
}

std::string KestruneTask::taskid() const {
  const char* id = m_task->getTaskID();
  return id ? id : "";
}

// A task still being cancelled is not finished yet. In state CANCELING this is false while
// isRunning and wasTaskCanceled are true; once it is CANCELED, this and wasTaskCanceled are true
// and isRunning is false.
bool KestruneTask::isFinished() const {
  const unsigned s = m_task->getTaskState();
  return s == QXCLIENTTASK_STATE_CANCELED || s == QXCLIENTTASK_STATE_FINISHED;
}

// Not the opposite of isFinished: a state named in neither method makes both false. Each call also
// reads the state anew, so two calls in a row may see different states.
bool KestruneTask::isRunning() const {
  const unsigned s = m_task->getTaskState();
  return s == QXCLIENTTASK_STATE_PREPARING || s == QXCLIENTTASK_STATE_RUNNING || s == QXCLIENTTASK_STATE_CANCELING;
}

bool KestruneTask::wasTaskCanceled() const {
  const unsigned s = m_task->getTaskState();
  return s == QXCLIENTTASK_STATE_CANCELING || s == QXCLIENTTASK_STATE_CANCELED;
}

// False covers no current progress, no source address and an address without text; *out is
// unchanged in each case.
bool KestruneTask::currentfile(std::string* out) const {
  IQXClientTaskProgress* p = NULL;
  if (m_task->getTaskCurrentProgress(&p) != BRERR_NONE || p == NULL) return false;
  IZVURI* src = p->getSource();
  const bool ok = uriText(src, out);
  // The source may be missing even when there is progress, hence the check before the release.
  if (src) src->dnref();
  p->dnref();
  return ok;
}

bool KestruneTask::desturi(std::string* out) const {
  IZVURI* d = NULL;
  if (m_task->getTaskDestination(&d) != BRERR_NONE || d == NULL) return false;
  const bool ok = uriText(d, out);
  d->dnref();
  return ok;
}

// Any failure to get the source is reported as BRERR_NOENT, so the engine's own error code is lost
// to the caller.
brerror_t KestruneTask::source(VQTaskReference** out) const {
  IQXClientTaskReference* ref = NULL;
  if (m_task->getTaskSource(&ref) != BRERR_NONE || ref == NULL) return BRERR_NOENT;
  brerror_t rc = VQTaskReference__new(out, ref);
  ref->dnref();
  return rc;
}

// Gives a snapshot, not a live view: call it again to see the task move on.
brerror_t KestruneTask::progress(VQTaskProgress** out) const {
  IQXClientTaskProgress* p = NULL;
  if (m_task->getTaskCurrentProgress(&p) != BRERR_NONE || p == NULL) return BRERR_NOENT;
  brerror_t rc = VQTaskProgress__new(out, p);
  p->dnref();
  return rc;
}

// ---- VQTaskReference

VQTaskReference::VQTaskReference(IQXClientTaskReference* ref) : m_ref(ref) { m_ref->upref(); }
VQTaskReference::~VQTaskReference() { m_ref->dnref(); }

brerror_t VQTaskReference__new(VQTaskReference** out, IQXClientTaskReference* ref) {
  if (ref == NULL) return BRERR_INVAL;
  *out = new VQTaskReference(ref);
  return BRERR_NONE;
}

std::string VQTaskReference::refid() const {
  const char* id = m_ref->getReferenceID();
  return id ? id : "";
}
std::string VQTaskReference::refclass() const { return VQUtil__takeText(m_ref->getReferenceClass()); }
std::string VQTaskReference::refname() const { return VQUtil__takeText(m_ref->getReferenceName()); }

// An empty list can also mean that the reference could not be read; the two cases look the same to
// the caller.
std::vector<std::string> VQTaskReference::refuris() const {
  KestruneScriptReference r;
  if (KestruneScriptReference__fromReference(&r, m_ref) != BRERR_NONE) return std::vector<std::string>();
  return r.uris;
}

// ---- VQTaskError

VQTaskError::VQTaskError(IQXClientTaskError* err) : m_err(err) { m_err->upref(); }
VQTaskError::~VQTaskError() { m_err->dnref(); }

brerror_t VQTaskError__new(VQTaskError** out, IQXClientTaskError* err) {
  if (err == NULL) return BRERR_INVAL;
  *out = new VQTaskError(err);
  return BRERR_NONE;
}

// getErrorURI hands over a reference, which is released once the text has been taken. The address
// may be NULL.
std::string VQTaskError::uri() const {
  IZVURI* u = m_err->getErrorURI();
  std::string out = VQUtil__uriText(u);
  if (u) u->dnref();
  return out;
}

// ---- VQTaskProgress

brerror_t VQTaskProgress__new(VQTaskProgress** out, IQXClientTaskProgress* p) {
  // Everything is copied out of p and no reference to it is kept, so the result stays readable,
  // and unchanged, after the engine object is gone.
  if (p == NULL) return BRERR_INVAL;
  VQTaskProgress* r = new VQTaskProgress();
  IZVURI* s = p->getSource();
  r->m_source = VQUtil__uriText(s);
  if (s) s->dnref();
  IZVURI* d = p->getDestination();
  r->m_destination = VQUtil__uriText(d);
  if (d) d->dnref();
  r->m_state = p->getState();
  r->m_progress = p->getProgress();
  r->m_timestamp = p->getTimestamp();
  *out = r;
  return BRERR_NONE;
}

// ---- KestruneImport

brerror_t KestruneImport__new(KestruneImport** out, unsigned queueFlags) {
  IQXClientTaskQueue* q = NULL;
  brerror_t rc = QXClientTaskQueue__new(&q, queueFlags);
  if (rc != BRERR_NONE) return rc;
  KestruneImport* k = new KestruneImport();
  // The reference from QXClientTaskQueue__new passes to the object without another upref;
  // shutdownNow releases it.
  k->m_queue = q;
  // Remembered because setTaskPaused must not save auto-imports for a queue that was made without
  // persistence.
  k->m_persist = (queueFlags & QXCLIENTTASKQUEUE_NO_PERSIST) == 0;
  // Needs m_queue to be set already. Folders that cannot be added do not make the creation fail.
  k->addStandardSources();
  *out = k;
  return BRERR_NONE;
}

// After an explicit shutdownNow the queue pointer is NULL, and this second call does nothing.
KestruneImport::~KestruneImport() { shutdownNow(); }

void KestruneImport::addStandardSources() {
  for (const StandardFolder& f : kStandard) {
    std::string path;
    // A folder that is not available, or whose path makes no file address, is left out without a
    // log line.
    if (pfuserdirs__getFolder(&path, f.dir) != BRERR_NONE) continue;
    IZVURL* url = NULL;
    if (ZVURL__newFileURL(&url, path.c_str()) != BRERR_NONE) continue;
    const std::string name = VQUtil__folderName(path);
    IQXClientTaskReferenceMutable* ref = NULL;
    brerror_t r = m_queue->createReference(&ref, f.cls, name.c_str(), f.id, 0);
    // Each step runs only if the one before succeeded, so r still holds the first error when the
    // log line is written.
    if (r == BRERR_NONE) r = ref->appendURI(url);
    if (r == BRERR_NONE) r = m_queue->persistSource(ref, 0);
    if (r == BRERR_NONE)
      __brlog(kScript, BRLOG_SEVERITY_INFO, "  -- Added Source %s '%s' @ '%s'\n", ref->getReferenceID(), name.c_str(),
              path.c_str());
    else
      __brlog(kScript, BRLOG_SEVERITY_ERROR, "  -- Could not add Source '%s' @ '%s' (%d (%s))\n", name.c_str(),
              path.c_str(), (int)r, brerror_tostring(r));
    // ref is still NULL when createReference failed, whereas url is always set by this point.
    if (ref) ref->dnref();
    url->dnref();
  }
}

void KestruneImport::shutdownNow() {
  IQXClientTaskQueue* q = m_queue;
  if (q == NULL) return;
  // Cleared before the shutdown starts, so a call that comes in meanwhile finds no queue, and a
  // repeated shutdown cannot release it twice.
  m_queue = NULL;
  const brerror_t r = q->shutdownNow();
  if (r != BRERR_NONE)
    __brlog(kScript, BRLOG_SEVERITY_ERROR, "  -- The task queue did not shut down cleanly (%d (%s))\n", (int)r,
            brerror_tostring(r));
  q->dnref();
}

void KestruneImport::notifyUserChange(VQUser* user) {
  if (m_queue == NULL) return;
  // A NULL user means signed out and is passed on as a NULL token.
  const brerror_t r = m_queue->setValtoken(user ? user->valtoken() : NULL);
  if (r != BRERR_NONE)
    __brlog(kScript, BRLOG_SEVERITY_ERROR, "  -- The task queue did not take the user change (%d (%s))\n", (int)r,
            brerror_tostring(r));
}

// The caller receives one wrapper per task and has to release each. No queue, a refused type and
// an empty queue all give an empty list.
std::vector<KestruneTask*> KestruneImport::getTasksWithType(int type) {
  std::vector<KestruneTask*> out;
  IZVIter* it = NULL;
  // A negative type is turned away before the cast to the enum; the upper end is left to the queue
  // to judge.
  if (m_queue == NULL || type < 0 || m_queue->getTaskQueue((QXClientTaskType_e)type, &it) != BRERR_NONE || !it)
    return out;
  eachObject<IQXClientTask>(it, [&](IQXClientTask* t) {
    KestruneTask* w = NULL;
    if (KestruneTask__new(&w, t) == BRERR_NONE) out.push_back(w);
  });
  return out;
}

brerror_t KestruneImport::getTaskByID(KestruneTask** out, const char* taskid) {
  if (m_queue == NULL || taskid == NULL) return BRERR_NOENT;
  IQXClientTask* t = NULL;
  if (m_queue->getTask(&t, taskid) != BRERR_NONE || t == NULL) return BRERR_NOENT;
  // The lookup has already succeeded, so BRERR_NONE goes in and only the wrapping and the release
  // of the lookup's reference remain.
  return wrapNewTask(out, BRERR_NONE, t);
}

bool KestruneImport::removeTask(KestruneTask* task, bool wait, bool cancel) {
  if (m_queue == NULL || task == NULL) return false;
  IQXClientTask* listed = NULL;
  // The task is looked up again by its id because a wrapper can outlive its place in the queue;
  // one that is no longer listed gives false.
  if (m_queue->getTask(&listed, task->taskid().c_str()) != BRERR_NONE || listed == NULL) return false;
  // The two bits are independent: wait without cancel passes only QXCLIENTTASKQUEUE_REMOVE_WAIT,
  // and neither passes 0.
  const unsigned flags = (cancel ? QXCLIENTTASKQUEUE_REMOVE_CANCEL : 0u) | (wait ? QXCLIENTTASKQUEUE_REMOVE_WAIT : 0u);
  const bool ok = m_queue->removeTask(listed, flags) == BRERR_NONE;
  listed->dnref();
  return ok;
}

void KestruneImport::setTaskPaused(KestruneTask* task, bool paused) {
  if (task == NULL) return;
  if (paused) task->pauseTask();
  else task->unpauseTask();
  // Pausing works without a queue; only the saving needs one. Other task types are not saved here,
  // and the save comes after the change so that it can include the new state.
  if (!m_persist || m_queue == NULL || task->tasktype() != QXCLIENTTASK_TYPE_AUTOIMPORT) return;
  brerror_t rc = m_queue->persistAutoImports(NULL, NULL);
  if (rc != BRERR_NONE)
    __brlog(kScript, BRLOG_SEVERITY_ERROR, "  -- Auto-imports not saved (%d (%s))\n", (int)rc, brerror_tostring(rc));
}

std::vector<VQTaskError*> KestruneImport::getTaskErrors(KestruneTask* task) {
  std::vector<VQTaskError*> out;
  if (m_queue == NULL || task == NULL) return out;
  IQXClientTask* listed = NULL;
  // Errors are read from the queue's own entry, so a task that has left the queue yields an empty
  // list even though its wrapper still exists.
  if (m_queue->getTask(&listed, task->taskid().c_str()) != BRERR_NONE || listed == NULL) return out;
  IZVIter* it = NULL;
  if (listed->iterateTaskErrors(&it) == BRERR_NONE && it) {
    eachObject<IQXClientTaskError>(it, [&](IQXClientTaskError* e) {
      VQTaskError* w = NULL;
      if (VQTaskError__new(&w, e) == BRERR_NONE) out.push_back(w);
    });
  }
  listed->dnref();
  return out;
}

std::vector<VQTaskReference*> KestruneImport::savedSources() {
  std::vector<VQTaskReference*> out;
  IZVIter* it = NULL;
  if (m_queue == NULL || m_queue->iterateSources(&it) != BRERR_NONE || it == NULL) return out;
  eachObject<IQXClientTaskReference>(it, [&](IQXClientTaskReference* r) {
    VQTaskReference* w = NULL;
    if (VQTaskReference__new(&w, r) == BRERR_NONE) out.push_back(w);
  });
  return out;
}

brerror_t KestruneImport::getReferenceWithID(VQTaskReference** out, const char* sourceid) {
  if (m_queue == NULL || sourceid == NULL) return BRERR_NOENT;
  IQXClientTaskReference* r = NULL;
  if (m_queue->getSource(&r, sourceid) != BRERR_NONE || r == NULL) return BRERR_NOENT;
  brerror_t rc = VQTaskReference__new(out, r);
  r->dnref();
  return rc;
}

// Returns 1 when the source was forgotten and 0 otherwise; 0 does not tell an unknown id from a
// refusal by the queue.
int KestruneImport::removeReferenceWithID(const char* sourceid) {
  if (m_queue == NULL || sourceid == NULL) return 0;
  IQXClientTaskReference* r = NULL;
  if (m_queue->getSource(&r, sourceid) != BRERR_NONE || r == NULL) return 0;
  const int forgotten = m_queue->forgetSource(r) == BRERR_NONE ? 1 : 0;
  r->dnref();
  return forgotten;
}

brerror_t KestruneImport::createReferenceWithURLs(VQTaskReference** out, const std::vector<std::string>& urls,
                                                  const char* cls, const char* name) {
  if (m_queue == NULL) return BRERR_NOENT;
  IQXClientTaskReferenceMutable* ref = NULL;
  brerror_t rc = m_queue->createReference(&ref, cls, name, NULL, 1);
  if (rc != BRERR_NONE) return rc;
  for (const std::string& text : urls) {
    IZVURL* u = NULL;
    // Text that does not parse as an address is skipped without a log line, but a parsed address
    // that the reference refuses ends the whole call, BRERR_INVAL included. queueImportTaskForURLs
    // is more lenient there.
    if (ZVURL__newFromString(&u, text.c_str()) != BRERR_NONE) continue;
    rc = ref->appendURI(u);
    u->dnref();
    if (rc != BRERR_NONE) {
      ref->dnref();
      return rc;
    }
  }
  rc = m_queue->persistSource(ref, 1);
  // The wrapper is made only after the source was saved, so *out is not set when saving fails.
  if (rc == BRERR_NONE) rc = VQTaskReference__new(out, ref);
  ref->dnref();
  return rc;
}

brerror_t KestruneImport::queueImportTaskForURLs(KestruneTask** out, const std::vector<std::string>& urls,
                                                 VQURI* dest) {
  // The application passes NULL when the main page's current address could not be parsed; the
  // import is then dropped instead of going to a guessed folder.
  if (dest == NULL) {
    __brlog(kScript, BRLOG_SEVERITY_WARNING, "  -- Import cancelled VQURI == %s\n", "(null)");
    return BRERR_INVAL;
  }
  // A destination with a parent id gets the default flags plus FOLDERS; one without gets them plus
  // AUDIO, IMAGE and VIDEO. The outer parentheses matter: | binds tighter than ?:, so without them
  // the default flags would become part of the condition and be lost from the result.
  const unsigned flags =
      m_defaultImportFlags | (dest->parentid() != NULL
                                  ? QXCLIENTTASK_FLAG_FOLDERS
                                  : QXCLIENTTASK_FLAG_AUDIO | QXCLIENTTASK_FLAG_IMAGE | QXCLIENTTASK_FLAG_VIDEO);
  return queueImportTaskForURLs(out, urls, dest, flags);
}

brerror_t KestruneImport::queueImportTaskForURLs(KestruneTask** out, const std::vector<std::string>& urls,
                                                 VQURI* dest, unsigned flags) {
  if (m_queue == NULL) return BRERR_NOENT;
  IZVVQURI* d = NULL;
  // The destination is parsed first, so a bad one ends the call before any reference is created.
  brerror_t rc = engineDestination(&d, dest);
  if (rc != BRERR_NONE) return rc;
  IQXClientTaskReferenceMutable* ref = NULL;
  rc = m_queue->createReference(&ref, "user", "Unspecified File Source", NULL, 1);
  if (rc != BRERR_NONE) {
    d->dnref();
    return rc;
  }
  for (const std::string& text : urls) {
    IZVURL* u = NULL;
    // Of three addresses where one does not parse and one is refused with BRERR_INVAL, the task
    // still gets the third.
    if (ZVURL__newFromString(&u, text.c_str()) != BRERR_NONE) continue;
    rc = ref->appendURI(u);
    u->dnref();
    // A file on a drive volume stays out (refused with BRERR_INVAL); any other
    // refusal leaves the list incomplete, and nothing is queued.
    if (rc != BRERR_NONE && rc != BRERR_INVAL) {
      ref->dnref();
      d->dnref();
      return rc;
    }
  }
  IQXClientTask* t = NULL;
  // Assigning rc anew also clears a BRERR_INVAL left by a tolerated refusal of the last file.
  rc = m_queue->queueNewImportTask(&t, ref, d, QXCLIENTTASK_CLASS_USER, flags);
  rc = wrapNewTask(out, rc, t);
  ref->dnref();
  d->dnref();
  return rc;
}

// Shared by the one-time and automatic imports. The source's engine reference is only borrowed, so
// nothing is released for it here. Unlike the import from addresses, a missing queue gives
// BRERR_INVAL, not BRERR_NOENT.
brerror_t KestruneImport::queueFromSource(KestruneTask** out, VQTaskReference* source, VQURI* dest, unsigned flags,
                                          bool autoImport) {
  if (m_queue == NULL || source == NULL) return BRERR_INVAL;
  IZVVQURI* d = NULL;
  brerror_t rc = engineDestination(&d, dest);
  if (rc != BRERR_NONE) return rc;
  IQXClientTask* t = NULL;
  rc = autoImport ? m_queue->queueNewAutoImportTask(&t, source->clientTaskReference(), d, QXCLIENTTASK_CLASS_USER,
                                                    flags)
                  : m_queue->queueNewImportTask(&t, source->clientTaskReference(), d, QXCLIENTTASK_CLASS_USER, flags);
  d->dnref();
  return wrapNewTask(out, rc, t);
}

brerror_t KestruneImport::queueImportTaskForSource(KestruneTask** out, VQTaskReference* source, VQURI* dest,
                                                   unsigned flags) {
  // The flags go through as given; m_defaultImportFlags is added only by the import overload that
  // chooses its own flags.
  return queueFromSource(out, source, dest, flags, false);
}

brerror_t KestruneImport::queueAutoImportTaskForSource(KestruneTask** out, VQTaskReference* source, VQURI* dest,
                                                       unsigned flags) {
  return queueFromSource(out, source, dest, flags, true);
}

brerror_t KestruneImport::queueExportTaskFromURIs(KestruneTask** out, const std::vector<VQURI*>& uris,
                                                  const char* folder) {
  if (m_queue == NULL || folder == NULL) return BRERR_INVAL;
  IZVURL* dir = NULL;
  brerror_t rc = ZVURL__newFileURL(&dir, folder);
  if (rc != BRERR_NONE) return rc;
  IQXClientTaskReferenceMutable* ref = NULL;
  rc = m_queue->createReference(&ref, "user", "Unspecified Source", NULL, 0);
  if (rc != BRERR_NONE) {
    dir->dnref();
    return rc;
  }
  for (VQURI* v : uris) {
    IZVVQURI* a = NULL;
    // Entries that are NULL, have no text or do not parse are skipped, and the export goes on with
    // the rest. A refusal by appendURI, by contrast, abandons it before anything is queued.
    if (engineDestination(&a, v) != BRERR_NONE) continue;
    rc = ref->appendURI(a);
    a->dnref();
    if (rc != BRERR_NONE) {
      ref->dnref();
      dir->dnref();
      return rc;
    }
  }
  IQXClientTask* t = NULL;
  // The roles are reversed from an import: the reference lists drive addresses and the local
  // folder is the destination.
  rc = m_queue->queueNewExportTask(&t, ref, dir);
  rc = wrapNewTask(out, rc, t);
  ref->dnref();
  dir->dnref();
  return rc;
}
