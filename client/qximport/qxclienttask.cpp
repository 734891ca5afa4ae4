// qxclienttask: task records.
#include "qxclienttask.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "brlog.h"
#include "zvproperties.h"

namespace {

// Keeps the record of one import or export task: where it reads from, where it writes, its state,
// counters, progress and collected errors. It publishes these as numbered rows: a row's place in a
// field table is the index passed to the two getSerializableField overloads, one giving text, the
// other an object. A task holds a counted reference to its source, whose URI list has its own
// lock. The task's mutex covers the destination, the progress and the error list, while the
// counters are relaxed atomics outside it. Getters that hand out objects add a reference, which
// the caller must release.
const char kTask[] = "TASK";
const char kRef[] = "TASKR";

// Fills a buffer that must hold 37 bytes: at most 36 characters and at least one zero. A
// 40-character id is cut to 36 and gets one zero; a 4-character id gets 33. NULL counts as empty,
// and the zero fill leaves no stale bytes behind the text.
void copyId(char* dst, const char* id) {
  if (id == NULL) id = "";
  const size_t n = strnlen(id, 36);
  memcpy(dst, id, n);
  memset(dst + n, 0, 37 - n);
}

// Adds a reference if there is an object. Together with drop it lets optional members be NULL
// without a test at each use.
template <class T>
void keep(T* obj) {
  if (obj) obj->upref();
}

template <class T>
void drop(T* obj) {
  if (obj) obj->dnref();
}

// The text of a URI into buf as the helpers do; BRERR_NOENT for none.
int uriText(IZVURI* uri, char* buf, unsigned size) {
  if (uri == NULL) return BRERR_NOENT;
  IZVStr* s = uri->toString();
  if (s == NULL) return BRERR_NOENT;
  const char* t = s->getString();
  // The characters belong to s, so they must be copied into buf before s is released.
  int n = t ? ZVRPCSerialize__stringHelper(buf, size, t, -1) : BRERR_NOENT;
  s->dnref();
  return n;
}

// Unlike uriText, this borrows s and leaves its reference count alone, so it can be given a member
// directly.
int strText(IZVStr* s, char* buf, unsigned size) {
  if (s == NULL || s->getString() == NULL) return BRERR_NOENT;
  return ZVRPCSerialize__stringHelper(buf, size, s->getString(), -1);
}

// Row order is a contract: getSerializableField switches on these positions, counted from 0.
// Inserting a row in the middle shifts the later numbers, so the switch, kTaskRows and kSrcUrisRow
// must change with it. The NULL name ends the table.
const ZVRPCSerializableField_s kTaskFields[] = {
    {"taskid", ZVTYPE_STRING},       {"finished", ZVTYPE_STRING},
    {"running", ZVTYPE_STRING},      {"cancelled", ZVTYPE_STRING},
    {"totfiles", ZVTYPE_STRING},     {"currfileidx", ZVTYPE_STRING},
    {"currentfile", ZVTYPE_STRING},  {"errors", ZVTYPE_STRING},
    {"errormask", ZVTYPE_STRING},    {"skipped", ZVTYPE_STRING},
    {"sourceid", ZVTYPE_STRING},     {"type", ZVTYPE_STRING},
    {"state", ZVTYPE_STRING},        {"taskclass", ZVTYPE_STRING},
    {"flags", ZVTYPE_STRING},        {"currentfileprogress", ZVTYPE_STRING},
    {"progressstate", ZVTYPE_STRING}, {"srcuris", ZVTYPE_IID_IZVITER},
    {"desturi", ZVTYPE_STRING},      {"timestamp", ZVTYPE_STRING},
    {NULL, 0}};
const int kTaskRows = 20;
// The one row whose value is a list. The text overload answers BRERR_INVAL for it, and the object
// overload answers BRERR_INVAL for the other valid rows.
const int kSrcUrisRow = 17;

// Same scheme as the task table: the position is the index, and kReferenceRows and kUrisRow must
// follow any change here.
const ZVRPCSerializableField_s kReferenceFields[] = {
    {"sourceid", ZVTYPE_STRING}, {"sourceclass", ZVTYPE_STRING}, {"name", ZVTYPE_STRING},
    {"uris", ZVTYPE_IID_IZVITER}, {NULL, 0}};
const int kReferenceRows = 4;
const int kUrisRow = 3;

const ZVRPCSerializableField_s kErrorFields[] = {{"uri", ZVTYPE_STRING}, {"errormask", ZVTYPE_STRING}, {NULL, 0}};

}  // namespace

// ---- enumeration texts ------------------------------------------------------------

const char* QXClientTask__typeText(uint32_t type) {
  switch (type) {
    case QXCLIENTTASK_TYPE_IMPORT: return "import";
    case QXCLIENTTASK_TYPE_EXPORT: return "export";
    case QXCLIENTTASK_TYPE_AUTOIMPORT: return "autoimport";
    default: return "unknown";
  }
}

// The state value is the index, so the order of the texts must match the enumeration. Value 4
// gives "canceling"; 7 or more falls outside the array and gives "unknown".
const char* QXClientTask__stateText(uint32_t state) {
  static const char* const kTexts[] = {"pending", "preparing", "running", "unknown", "canceling", "canceled",
                                       "finished"};
  return state < 7 ? kTexts[state] : "unknown";
}

const char* QXClientTask__classText(uint32_t cls) {
  static const char* const kTexts[] = {"user", "music", "photo", "movie"};
  return cls < 4 ? kTexts[cls] : "unknown";
}

const char* QXClientTask__progressStateText(uint32_t state) {
  static const char* const kTexts[] = {"parsing", "sending_original", "transcoding", "sending_transcode"};
  return state < 4 ? kTexts[state] : "unknown";
}

// ---- progress ---------------------------------------------------------------------------

QXClientTaskProgress::QXClientTaskProgress()
    : m_source(NULL),
      m_dest(NULL),
      m_state(QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL),
      m_progress(0),
      m_overall(0),
      m_timestamp(-1) {}

QXClientTaskProgress::~QXClientTaskProgress() {
  drop(m_source);
  drop(m_dest);
}

// Returns the source with a reference added for the caller, or NULL when none is set.
IZVURI* QXClientTaskProgress::getSource() {
  keep(m_source);
  return m_source;
}

IZVURI* QXClientTaskProgress::getDestination() {
  keep(m_dest);
  return m_dest;
}

// The new URI is kept before the old one is dropped, so setting the same URI again cannot free it
// in between. Progress of the current file restarts at 0, while the overall value stays.
void QXClientTaskProgress::setSource(IZVURI* uri) {
  keep(uri);
  drop(m_source);
  m_source = uri;
  m_progress = 0;
}

void QXClientTaskProgress::setDestination(IZVURI* uri) {
  keep(uri);
  drop(m_dest);
  m_dest = uri;
  m_progress = 0;
}

// The getters add the references that the copy's destructor later drops, so the copy stays valid
// when the original moves on to another file. The caller owns the result.
QXClientTaskProgress* QXClientTaskProgress::cloneSnapshot() {
  QXClientTaskProgress* c = new QXClientTaskProgress();
  c->m_source = getSource();
  c->m_dest = getDestination();
  c->m_state = m_state;
  c->m_progress = m_progress;
  c->m_overall = m_overall;
  c->m_timestamp = m_timestamp;
  return c;
}

// ---- error record ---------------------------------------------------------------------

QXClientTaskError::QXClientTaskError(IZVURI* uri, unsigned mask, brerror_t code, const QXClientTaskFault* fault)
    : m_uri(uri), m_mask(mask), m_code(code), m_fault() {
  keep(m_uri);
  if (fault != NULL) {
    m_fault.status = fault->status;
    m_fault.code = fault->code;
    // Bounded by the destination: a longer text is cut and still ends in a zero.
    snprintf(m_fault.text, sizeof m_fault.text, "%s", fault->text);
  }
}

QXClientTaskError::~QXClientTaskError() { drop(m_uri); }

IZVURI* QXClientTaskError::getErrorURI() {
  keep(m_uri);
  return m_uri;
}

// The cast matters because the result travels as void*: the receiver must cast it back to exactly
// the type that the id stands for, or it may get the wrong base address.
void* QXClientTaskError::ifcfor(zvtype_t iid) {
  return iid == ZVTYPE_IID_IZVRPCSERIALIZABLE ? static_cast<IZVRPCSerializable*>(this) : NULL;
}

const ZVRPCSerializableField_s* QXClientTaskError::getSerializableFields(IZVRPCPath*) { return kErrorFields; }

int QXClientTaskError::getSerializableField(int index, char* buf, unsigned size) {
  if (index == 0) return uriText(m_uri, buf, size);
  // The mask is written as a signed number, so a mask with bit 31 set appears negative: 0x80000000
  // becomes -2147483648.
  if (index == 1) return ZVRPCSerialize__intHelper(buf, size, (int32_t)m_mask);
  return BRERR_NOENT;
}

// Both rows are text only: 0 and 1 exist but have no object form, hence BRERR_INVAL, while other
// indexes do not exist at all.
brerror_t QXClientTaskError::getSerializableField(int index, zvtype_t*, void**) {
  return index >= 0 && index < 2 ? BRERR_INVAL : BRERR_NOENT;
}

// ---- reference --------------------------------------------------------------------------

// The URI list's nodes: the reference's own first node (ctx[0], in use when
// *ctx[1]), then the heap's.  Most references name one location.
static brlist__node_s* firstNodeOrHeap(const brlist__node_allocator_s* a, void* data) {
  bool* used = static_cast<bool*>(a->ctx[1]);
  if (*used) return brlist__getDefaultAllocator()->alloc(brlist__getDefaultAllocator(), data);
  *used = true;
  brlist__node_s* n = static_cast<brlist__node_s*>(a->ctx[0]);
  n->data = data;
  return n;
}

// Tells the two kinds of node apart by address. The built-in node is part of the reference and
// must never reach the heap allocator; it is only marked free, so a later append can use it again.
static void firstNodeOrHeapBack(const brlist__node_allocator_s* a, brlist__node_s* node) {
  if (node == a->ctx[0]) {
    *static_cast<bool*>(a->ctx[1]) = false;
    return;
  }
  brlist__getDefaultAllocator()->dealloc(brlist__getDefaultAllocator(), node);
}

// The allocator holds the addresses of this object's own first node and flag, so a bytewise copy
// of the object would still point into the original. Class and name are borrowed from the caller
// and get a reference of their own here.
QXClientTaskReference::QXClientTaskReference(const char* id, IZVStr* cls, IZVStr* name, int userSource)
    : m_class(cls),
      m_name(name),
      m_userSource(userSource),
      m_nodes{firstNodeOrHeap, firstNodeOrHeapBack, {&m_firstNode, &m_firstNodeUsed}},
      m_firstNode(),
      m_firstNodeUsed(false),
      m_urisList{NULL, NULL, 0, &m_nodes} {
  copyId(m_id, id);
  keep(m_class);
  keep(m_name);
  brmutex__init(&m_lock, "qxtaskref");
}

// Takes over the caller's references to cls and name instead of adding new ones. The constructor
// is given NULL for both so that it keeps nothing, and the pointers are stored afterwards; the
// caller must not release them.
QXClientTaskReference* QXClientTaskReference::adopting(const char* id, IZVStr* cls, IZVStr* name, int userSource) {
  QXClientTaskReference* ref = new QXClientTaskReference(id, NULL, NULL, userSource);
  ref->m_class = cls;
  ref->m_name = name;
  return ref;
}

QXClientTaskReference::~QXClientTaskReference() {
  // The list stores plain pointers, so the URIs are released first, while the nodes can still be
  // walked. Removing the nodes comes second and needs the allocator members, which are still alive
  // in the destructor body.
  for (brlist__node_s* n = m_urisList.first; n; n = n->next) static_cast<IZVURI*>(n->data)->dnref();
  brlist__removeall(&m_urisList);
  drop(m_class);
  drop(m_name);
  brmutex__fini(&m_lock);
}

void* QXClientTaskReference::ifcfor(zvtype_t iid) {
  switch (iid) {
    case ZVTYPE_IID_QXCLIENTTASKREFERENCE: return static_cast<QXClientTaskReference*>(this);
    case ZVTYPE_IID_QXCLIENTTASKREFERENCE_B:
    case ZVTYPE_IID_QXCLIENTTASKREFERENCE_C: return static_cast<IQXClientTaskReferenceMutable*>(this);
    case ZVTYPE_IID_IZVRPCSERIALIZABLE: return static_cast<IZVRPCSerializable*>(this);
    default: return NULL;
  }
}

IZVStr* QXClientTaskReference::getReferenceClass() {
  keep(m_class);
  return m_class;
}

IZVStr* QXClientTaskReference::getReferenceName() {
  keep(m_name);
  return m_name;
}

int QXClientTaskReference::getReferenceQuantity() {
  brmutex__lock(&m_lock);
  int n = m_urisList.count;
  brmutex__unlock(&m_lock);
  return n;
}

// Answers only when the choice is unambiguous: with no URI, or with two or more, the result is
// NULL. The reference is added under the lock, so the URI cannot go away between reading and
// keeping it.
IZVURI* QXClientTaskReference::getReferenceURI() {
  IZVURI* only = NULL;
  brmutex__lock(&m_lock);
  if (m_urisList.count == 1) {
    only = static_cast<IZVURI*>(m_urisList.first->data);
    only->upref();
  }
  brmutex__unlock(&m_lock);
  return only;
}

brerror_t QXClientTaskReference::iterateReferenceURIs(IZVIter** out) {
  brmutex__lock(&m_lock);
  // The iterator is built in copy mode while the lock is held, so the caller can walk it after the
  // lock is released.
  ZVListIterator* it = new ZVListIterator(&m_urisList, ZVTYPE_IID_IZVURI, ZVLISTITER_COPYLIST, NULL);
  brmutex__unlock(&m_lock);
  *out = it;
  return BRERR_NONE;
}

// Builds a new list of the URIs' texts for serializing, which the caller must release. A URI
// without a text is left out, so the list can be shorter than getReferenceQuantity says.
ZVListIterator* QXClientTaskReference::newURITextList(const char* name) {
  ZVListIterator* list = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, ZVLISTITER_OWNLIST, name);
  forEachURI([list](IZVURI* uri) {
    IZVStr* s = uri->toString();
    if (s == NULL) return;
    brerror__discard(list->appendChild(s));  // always 0 for the owned list made here
    // Drops the reference obtained from toString once the string has been offered to the list.
    s->dnref();
  });
  brerror__discard(list->reset());  // always 0
  return list;
}

// Tests in two steps: a marker file at the root of a volume under /Volumes/, then a general check
// that also covers other mount points. NULL, or a URI that offers no URL interface, counts as not
// on a drive.
int QXClientTaskReference__isDriveLocation(IZVURI* uri) {
  void* p = NULL;
  if (uri == NULL || uri->getifc(ZVTYPE_IID_IZVURL, &p) != BRERR_NONE) return 0;
  IZVURL* url = static_cast<IZVURL*>(p);
  const char* path = url->getPath();
  int onDrive = 0;
  if (path && strncmp(path, "/Volumes/", 9) == 0) {
    const char* slash = strchr(path + 9, '/');
    // Cuts the path down to the volume root with its closing slash, ready for the marker name.
    // "/Volumes/Disk/a/b" has its next slash at offset 13, so the first 14 characters,
    // "/Volumes/Disk/", remain; "/Volumes/Disk" has none and gets one added.
    std::string root = slash ? std::string(path, (size_t)(slash - path) + 1) : std::string(path) + "/";
    struct stat st;
    onDrive = stat((root + QXCLIENTTASK_DRIVE_MARKER).c_str(), &st) == 0;
  }
  // Drive volumes are mounted anywhere here, not only under /Volumes/.
  if (!onDrive) onDrive = ZVURL__isOnKestruneDrive(url);
  // Pairs with the successful getifc above; path points into url's data, so the release comes
  // after its last use.
  url->dnref();
  return onDrive;
}

// A URI a reference may hold: not NULL, and no location on a drive volume.
BR_MUST_CHECK static brerror_t admitURI(IZVURI* uri) {
  if (uri == NULL) return BRERR_INVAL;
  if (QXClientTaskReference__isDriveLocation(uri)) {
    __brlog(kRef, BRLOG_SEVERITY_WARNING, "Not allowing autoimporting Kestrune Drive path\n");
    return BRERR_INVAL;
  }
  return BRERR_NONE;
}

// Adds the reference only once the list has accepted the URI, so a failed append leaves the count
// unchanged. It takes no lock itself: the caller either holds m_lock or is the sole user of the
// object.
brerror_t QXClientTaskReference::linkURI(IZVURI* uri) {
  brerror_t rc = brlist__append(&m_urisList, uri);
  if (rc == BRERR_NONE) uri->upref();
  return rc;
}

brerror_t QXClientTaskReference::appendURI(IZVURI* uri) {
  // Checked before locking, because the test may touch the file system through stat and would
  // otherwise hold up other users of the list.
  brerror_t rc = admitURI(uri);
  if (rc != BRERR_NONE) return rc;
  brmutex__lock(&m_lock);
  rc = linkURI(uri);
  brmutex__unlock(&m_lock);
  return rc;
}

// Does the same as appendURI without the lock, so it is for a reference that no other thread can
// reach yet. The admission rules still apply.
brerror_t QXClientTaskReference::appendURIUnshared(IZVURI* uri) {
  brerror_t rc = admitURI(uri);
  return rc != BRERR_NONE ? rc : linkURI(uri);
}

const ZVRPCSerializableField_s* QXClientTaskReference::getSerializableFields(IZVRPCPath*) { return kReferenceFields; }

int QXClientTaskReference::getSerializableField(int index, char* buf, unsigned size) {
  switch (index) {
    case 0: return ZVRPCSerialize__stringHelper(buf, size, m_id, -1);
    case 1: return strText(m_class, buf, size);
    case 2: return strText(m_name, buf, size);
    case kUrisRow: return BRERR_INVAL;
    default: return BRERR_NOENT;
  }
}

brerror_t QXClientTaskReference::getSerializableField(int index, zvtype_t* type, void** value) {
  if (index < 0 || index >= kReferenceRows) return BRERR_NOENT;
  if (index != kUrisRow) return BRERR_INVAL;
  // The list is created with one reference, which is released below once objectHelper has dealt
  // with it.
  ZVListIterator* list = newURITextList("uris");
  brerror_t rc = ZVRPCSerialize__objectHelper(type, value, static_cast<IZVIter*>(list), ZVTYPE_IID_IZVITER);
  list->dnref();
  return rc;
}

// ---- task -------------------------------------------------------------------------------

QXClientTask::QXClientTask(const char* id, QXClientTaskType_e type, QXClientTaskClass_e cls, unsigned flags,
                           QXClientTaskReference* source, IZVURI* dest)
    : m_source(source),
      m_dest(dest),
      m_type(type),
      m_state(QXCLIENTTASK_STATE_PENDING),
      m_class(cls),
      m_flags(flags),
      m_fileIndex(0),
      m_totalFiles(0),
      m_skipCount(0),
      m_errorCount(0),
      m_errorMask(0),
      m_bytesDone(0),
      m_bytesTotal(0),
      m_cancel(0),
      m_errorLimit(QXCLIENTTASK_DEFAULT_ERRORLIMIT),
      m_consecutive(0) {
  copyId(m_id, id);
  keep(m_source);
  keep(m_dest);
  char buf[256];
  // The property replaces the default limit on stored error records. Base 0 lets strtol accept
  // prefixes: "0x20" gives 32 and "010" gives 8. Text that is no number gives 0, and then no
  // records are stored, though errors are still counted.
  if (ZVProperties__getProperty("errorlimit", buf, sizeof buf) > 0) {
    buf[sizeof buf - 1] = 0;
    m_errorLimit = (int)strtol(buf, NULL, 0);
  }
  m_errors.first = m_errors.last = NULL;
  m_errors.count = 0;
  m_errors.allocator = brlist__getDefaultAllocator();
  brmutex__init(&m_mutex, "qxtask");
}

// Releases the records of list and empties it.  An empty list is only
// read: the end of a task touches only the fields laid out first (see the
// class).
static void drop_records(brlist_s* list) {
  // Returning early keeps an empty list free of writes. The function does not lock, so the task's
  // mutex must be held unless the task is being destroyed.
  if (list->first == NULL) return;
  for (brlist__node_s* n = list->first; n; n = n->next) static_cast<IZVObj*>(n->data)->dnref();
  brlist__removeall(list);
}

QXClientTask::~QXClientTask() {
  drop_records(&m_errors);
  drop(m_source);
  drop(m_dest);
  brmutex__fini(&m_mutex);
}

void* QXClientTask::ifcfor(zvtype_t iid) {
  switch (iid) {
    case ZVTYPE_IID_QXCLIENTTASK: return static_cast<QXClientTask*>(this);
    case ZVTYPE_IID_IQXCLIENTTASKMUTABLE: return static_cast<IQXClientTaskMutable*>(this);
    case ZVTYPE_IID_IZVRPCSERIALIZABLE: return static_cast<IZVRPCSerializable*>(this);
    default: return NULL;
  }
}

brerror_t QXClientTask::iterateTaskErrors(IZVIter** out) {
  brmutex__lock(&m_mutex);
  ZVListIterator* it = new ZVListIterator(&m_errors, ZVTYPE_IID_IZVOBJ, ZVLISTITER_COPYLIST, "errors");
  brmutex__unlock(&m_mutex);
  *out = it;
  return BRERR_NONE;
}

// With out NULL this only tells whether a source exists. Otherwise the reference is added under
// the mutex, before the pointer leaves it.
brerror_t QXClientTask::getTaskSource(IQXClientTaskReference** out) {
  brmutex__lock(&m_mutex);
  QXClientTaskReference* s = m_source;
  if (s && out) s->upref();
  brmutex__unlock(&m_mutex);
  if (s == NULL) return BRERR_NOENT;
  if (out) *out = s;
  return BRERR_NONE;
}

brerror_t QXClientTask::getTaskDestination(IZVURI** out) {
  brmutex__lock(&m_mutex);
  IZVURI* d = m_dest;
  if (d && out) d->upref();
  brmutex__unlock(&m_mutex);
  if (d == NULL) return BRERR_NOENT;
  if (out) *out = d;
  return BRERR_NONE;
}

// The new URI is kept before locking and the old one released after unlocking, so whatever the
// final release triggers does not run under the mutex. NULL clears the destination.
void QXClientTask::replaceDestination(IZVURI* dest) {
  if (dest) dest->upref();
  brmutex__lock(&m_mutex);
  IZVURI* old = m_dest;
  m_dest = dest;
  brmutex__unlock(&m_mutex);
  if (old) old->dnref();
}

brerror_t QXClientTask::getTaskCurrentProgress(IQXClientTaskProgress** out) {
  brmutex__lock(&m_mutex);
  // Copying under the mutex gives the caller source, state and numbers from one moment; later
  // changes to the task do not show in the copy.
  QXClientTaskProgress* snap = m_progress.cloneSnapshot();
  brmutex__unlock(&m_mutex);
  if (snap == NULL) return BRERR_NOENT;
  *out = snap;
  return BRERR_NONE;
}

// Pausing is carried out as a cancel, and there is no resume: a zero argument gives
// BRERR_UNSUPPORTED.
brerror_t QXClientTask::setTaskPaused(int paused) { return paused ? cancelTask() : BRERR_UNSUPPORTED; }

// Never changes the destination; it only tells whether the request matches the current one. The
// same object or an equal text gives BRERR_HANDLED, and anything else, including a task with no
// destination, gives BRERR_UNSUPPORTED. replaceDestination does the real change.
brerror_t QXClientTask::setTaskDestination(IZVURI* dest) {
  if (!BRVERIFY(dest != NULL)) return BRERR_INVAL;
  IZVURI* cur = NULL;
  if (!BRVERIFY(getTaskDestination(&cur) == BRERR_NONE)) cur = NULL;
  bool same = cur == dest;
  if (!same && cur) {
    IZVStr* a = cur->toString();
    IZVStr* b = dest->toString();
    same = a && b && a->getString() && b->getString() && strcmp(a->getString(), b->getString()) == 0;
    drop(a);
    drop(b);
  }
  drop(cur);
  return same ? BRERR_HANDLED : BRERR_UNSUPPORTED;
}

// What follows depends on whether work may be under way. A pending task goes straight to canceled,
// while a preparing or running one only becomes canceling, with the cancel flag set. Repeating the
// call while canceling or canceled succeeds and changes nothing.
brerror_t QXClientTask::cancelTask() {
  switch (getTaskState()) {
    case QXCLIENTTASK_STATE_PENDING:
    case QXCLIENTTASK_STATE_FINISHED:
      setCanceled(1);
      setState(QXCLIENTTASK_STATE_CANCELED);
      return BRERR_NONE;
    case QXCLIENTTASK_STATE_PREPARING:
    case QXCLIENTTASK_STATE_RUNNING:
      setCanceled(1);
      setState(QXCLIENTTASK_STATE_CANCELING);
      return BRERR_NONE;
    case QXCLIENTTASK_STATE_CANCELING:
    case QXCLIENTTASK_STATE_CANCELED:
      return BRERR_NONE;
    default:
      return BRERR_BADSTATE;
  }
}

brerror_t QXClientTask::notifyTask(QXClientTaskNotify_e) { return BRERR_NONE; }

// Counts each error, but stores a record only if there is a URI and the list is below its limit.
// BRERR_BADSTATE means that the run of consecutive errors has reached its maximum; the error has
// been counted by then.
brerror_t QXClientTask::incrementErrorCount(unsigned bits, IZVURI* uri, brerror_t code,
                                            const QXClientTaskFault* fault) {
  m_errorMask.fetch_or(bits, std::memory_order_relaxed);
  m_errorCount.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the value before the addition, so 1 is added to include this error. Using
  // that result, not a second read, gives each concurrent caller its own number.
  unsigned consecutive = m_consecutive.fetch_add(1, std::memory_order_relaxed) + 1;
  if (uri) {
    brmutex__lock(&m_mutex);
    if (m_errors.count < m_errorLimit) {
      QXClientTaskError* e = new QXClientTaskError(uri, bits, code, fault);
      // The list keeps void*, and drop_records reads it back as IZVObj*, so exactly that base
      // pointer must go in. The list takes over the reference from new; if the append fails, it is
      // released instead.
      if (brlist__append(&m_errors, static_cast<IZVObj*>(static_cast<IQXClientTaskError*>(e))) != BRERR_NONE)
        e->dnref();
    }
    brmutex__unlock(&m_mutex);
  }
  if (consecutive >= QXCLIENTTASK_MAX_CONSECUTIVE_ERRORS) {
    __brlog(kTask, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Too Many Consecutive Errors: %d\n", m_id, (int)consecutive);
    return BRERR_BADSTATE;
  }
  return BRERR_NONE;
}

// Empties the records and the mask but leaves the error count and the consecutive run as they are;
// resetCounters clears those too.
void QXClientTask::clearErrorRecords() {
  brmutex__lock(&m_mutex);
  drop_records(&m_errors);
  brmutex__unlock(&m_mutex);
  m_errorMask.store(0, std::memory_order_relaxed);
}

// The fields are cleared one after another, not as a unit, so a reader running at the same time
// can see some old and some new values.
void QXClientTask::resetCounters() {
  clearErrorRecords();
  m_fileIndex.store(0, std::memory_order_relaxed);
  m_totalFiles.store(0, std::memory_order_relaxed);
  m_skipCount.store(0, std::memory_order_relaxed);
  m_errorCount.store(0, std::memory_order_relaxed);
  m_errorMask.store(0, std::memory_order_relaxed);
  m_bytesDone.store(0, std::memory_order_relaxed);
  m_bytesTotal.store(0, std::memory_order_relaxed);
  m_consecutive.store(0, std::memory_order_relaxed);
}

const ZVRPCSerializableField_s* QXClientTask::getSerializableFields(IZVRPCPath*) { return kTaskFields; }

namespace {

// Rows 0..16 and 18..19 that read plain fields of the task.
int flagText(char* buf, unsigned size, bool on) { return ZVRPCSerialize__stringHelper(buf, size, on ? "1" : "0", 1); }

}  // namespace

int QXClientTask::getSerializableField(int index, char* buf, unsigned size) {
  // Read once so that the row is worked out from a single state, even if another thread changes it
  // during the call.
  const uint32_t st = getTaskState();
  switch (index) {
    case 0: return ZVRPCSerialize__stringHelper(buf, size, getTaskID(), -1);
    // The three flags derive from the state and can overlap: canceling reads as both running and
    // cancelled, and canceled as both finished and cancelled.
    case 1: return flagText(buf, size, st == QXCLIENTTASK_STATE_CANCELED || st == QXCLIENTTASK_STATE_FINISHED);
    case 2:
      return flagText(buf, size,
                      st == QXCLIENTTASK_STATE_PREPARING || st == QXCLIENTTASK_STATE_RUNNING ||
                          st == QXCLIENTTASK_STATE_CANCELING);
    case 3: return flagText(buf, size, st == QXCLIENTTASK_STATE_CANCELING || st == QXCLIENTTASK_STATE_CANCELED);
    case 4: return ZVRPCSerialize__intHelper(buf, size, getTaskTotalFiles());
    case 5: return ZVRPCSerialize__intHelper(buf, size, getTaskFileIndex());
    case 7: return ZVRPCSerialize__intHelper(buf, size, getTaskErrorCount());
    case 8: return ZVRPCSerialize__intHelper(buf, size, (int32_t)getTaskErrorMask());
    case 9: return ZVRPCSerialize__intHelper(buf, size, getTaskSkipCount());
    case 11: return ZVRPCSerialize__stringHelper(buf, size, QXClientTask__typeText(getTaskType()), -1);
    case 12: return ZVRPCSerialize__stringHelper(buf, size, QXClientTask__stateText(st), -1);
    case 13: return ZVRPCSerialize__stringHelper(buf, size, QXClientTask__classText(getTaskClass()), -1);
    case 14: return ZVRPCSerialize__intHelper(buf, size, (int32_t)getTaskFlags());
    case kSrcUrisRow: return BRERR_INVAL;
    default: break;
  }
  if (index == 10) {
    IQXClientTaskReference* src = NULL;
    if (getTaskSource(&src) != BRERR_NONE) return BRERR_NOENT;
    int n = ZVRPCSerialize__stringHelper(buf, size, src->getReferenceID(), -1);
    src->dnref();
    return n;
  }
  if (index == 18) {
    IZVURI* d = NULL;
    // A missing destination gives an empty text, whereas a missing source id above gives
    // BRERR_NOENT.
    if (getTaskDestination(&d) != BRERR_NONE) return ZVRPCSerialize__stringHelper(buf, size, "", 0);
    int n = uriText(d, buf, size);
    d->dnref();
    return n;
  }
  // The remaining rows come from the progress record. Other indexes are turned away here, before a
  // snapshot is made for nothing.
  if (index != 6 && index != 15 && index != 16 && index != 19) return BRERR_NOENT;
  IQXClientTaskProgress* p = NULL;
  if (getTaskCurrentProgress(&p) != BRERR_NONE) {
    return index == 6 ? ZVRPCSerialize__stringHelper(buf, size, "", 0) : BRERR_NOENT;
  }
  int n;
  if (index == 6) {
    IZVURI* src = p->getSource();
    // No current file gives an empty text. A source that exists but yields no text gives
    // BRERR_NOENT through uriText.
    n = src ? uriText(src, buf, size) : ZVRPCSerialize__stringHelper(buf, size, "", 0);
    drop(src);
  } else if (index == 15) {
    n = ZVRPCSerialize__intHelper(buf, size, p->getProgress());
  } else if (index == 16) {
    n = ZVRPCSerialize__stringHelper(buf, size, QXClientTask__progressStateText(p->getState()), -1);
  } else {
    n = ZVRPCSerialize__int64Helper(buf, size, p->getTimestamp());
  }
  p->dnref();
  return n;
}

brerror_t QXClientTask::getSerializableField(int index, zvtype_t* type, void** value) {
  if (index < 0 || index >= kTaskRows) return BRERR_NOENT;
  if (index != kSrcUrisRow) return BRERR_INVAL;
  IQXClientTaskReference* src = NULL;
  if (getTaskSource(&src) != BRERR_NONE) return BRERR_NOENT;
  void* cls = NULL;
  // newURITextList belongs to the concrete class, not to the interface that getTaskSource returns,
  // so the class pointer is requested by id. That adds a second reference, released separately
  // from src.
  brerror_t rc = src->getifc(ZVTYPE_IID_QXCLIENTTASKREFERENCE, &cls);
  if (rc == BRERR_NONE) {
    QXClientTaskReference* ref = static_cast<QXClientTaskReference*>(cls);
    ZVListIterator* list = ref->newURITextList("srcuris");
    rc = ZVRPCSerialize__objectHelper(type, value, static_cast<IZVIter*>(list), ZVTYPE_IID_IZVITER);
    list->dnref();
    ref->dnref();
  }
  src->dnref();
  return rc;
}
