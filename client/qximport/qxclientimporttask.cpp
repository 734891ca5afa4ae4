#include "qxclientimporttask.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brcrypto_embedded.h"
#include "brftw.h"
#include "brlog.h"
#include "brstr.h"
#include "qximport.h"
#include "qxsvccache.h"
#include "qxvfsftw.h"
#include "zvbase64.h"
#include "zvfile.h"
#include "zvhttpconnpool.h"
#include "zvproperties.h"
#include "zvrpcgeneric.h"
#include "zvsvcmultiplex.h"
#include "zvvfs2copy.h"
#include "zvvfsrevadapter.h"

namespace {

const char kDomain[] = "IMPORT";
const unsigned kMediaFlags = QXCLIENTTASK_FLAG_AUDIO | QXCLIENTTASK_FLAG_IMAGE | QXCLIENTTASK_FLAG_VIDEO;

unsigned narrowFlags(unsigned flags, QXClientTaskReference* source) {
  if ((flags & kMediaFlags) != kMediaFlags || source == NULL) return flags;
  IZVStr* cls = source->getReferenceClass();
  const char* text = cls ? cls->getString() : NULL;
  unsigned media = kMediaFlags;
  if (text && strcmp(text, "music") == 0) media = QXCLIENTTASK_FLAG_AUDIO;
  else if (text && strcmp(text, "photo") == 0) media = QXCLIENTTASK_FLAG_IMAGE | QXCLIENTTASK_FLAG_VIDEO;
  else if (text && strcmp(text, "movie") == 0) media = QXCLIENTTASK_FLAG_VIDEO;
  if (cls) cls->dnref();
  return (flags & ~kMediaFlags) | media;
}

bool activeState(QXClientTaskState_e s) {
  return s == QXCLIENTTASK_STATE_PENDING || s == QXCLIENTTASK_STATE_PREPARING || s == QXCLIENTTASK_STATE_RUNNING ||
         s == QXCLIENTTASK_STATE_FINISHED;
}

bool cancelState(QXClientTaskState_e s) { return s == QXCLIENTTASK_STATE_CANCELING || s == QXCLIENTTASK_STATE_CANCELED; }

void pathId(const char* path, char* out, int size) {
  unsigned char digest[20];
  out[0] = '\0';
  if (brcrypto_sha1(path, (unsigned)strlen(path), digest, sizeof digest) < 0) return;
  if (zvbase64__encode(digest, sizeof digest, (unsigned char*)out, size, ZVBASE64_FLAG_NOPAD) < 0) out[0] = '\0';
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, "DB file ID generated: '%s' <-- '%s'\n", out, path);
}

// The type by name, looked up only when the task selects by media kind:
// without a kind every file is taken whatever its type, and the look-up
// was a tenth of a run over unchanged files.
const char* mimeFor(const char* path, unsigned flags) {
  return (flags & kMediaFlags) != 0 ? ZVFile__mimeForFileName(path) : NULL;
}

// A transfer cut off in the middle (or a service gone): the request may
// have been carried out though its answer never came.
bool mayHaveReachedService(brerror_t rc) {
  switch (rc) {
    case BRERR_TIMEDOUT:
    case BRERR_CONNRESET:
    case BRERR_CONNABORTED:
    case BRERR_NOCONN:
    case BRERR_IO:
    case BRERR_INTR:
      return true;
    default:
      return false;
  }
}

const char* kindText(int kind, bool symlink) {
  switch (kind) {
    case BRFTW_F: return symlink ? "sl" : "f";
    case BRFTW_D: return "d";
    case BRFTW_DNR: return "dnr";
    case BRFTW_NS: return "ns";
    default: return "???";
  }
}

int64_t propertyInt(const char* key, int64_t def, int width) {
  char* buf = (char*)malloc(256);
  if (buf == NULL) return def;
  int64_t v = def;
  if (ZVProperties__getProperty(key, buf, 256) > 0) {
    buf[255] = '\0';
    if (width == 0) v = strtol(buf, NULL, 0);
    else if (width == 64) v = brstrtoll(buf, NULL, 0);
    else v = brstrtol(buf, NULL, 0);
  }
  free(buf);
  return v;
}

IZVURL* fileURLFor(const char* path) {
  IZVURL* url = NULL;
  return ZVURL__newFileURL(&url, path) == BRERR_NONE ? url : NULL;
}

}  // namespace

QXClientImportTask::QXClientImportTask(const char* id, QXClientTaskClass_e cls, unsigned flags,
                                       QXClientTaskReference* source, IZVURI* dest)
    : QXClientImportTask(id, QXCLIENTTASK_TYPE_IMPORT, cls, flags, source, dest) {}

QXClientImportTask::QXClientImportTask(const char* id, QXClientTaskType_e type, QXClientTaskClass_e cls, unsigned flags,
                                       QXClientTaskReference* source, IZVURI* dest)
    : QXClientTask(id, type, cls, narrowFlags(flags, source), source, dest),
      m_destURI(NULL),
      m_configured(source),
      m_curSize(0),
      m_curSent(0),
      m_curState(QXCLIENTTASK_PROGRESS_PARSING),
      m_token(NULL),
      m_ownerToken(NULL),
      m_oosCount(0),
      m_maxOOS(QXCLIENTIMPORTTASK_MAX_OOS_ERRORS),
      m_minOOSFileSize(QXCLIENTIMPORTTASK_MIN_OOS_RETRY_SIZE),
      m_minOOSFreeSpace(QXCLIENTIMPORTTASK_MIN_OOS_FREE_SPACE),
      m_runQueue(NULL),
      m_records(NULL),
      m_settleOnly(0),
      m_interrupted(0),
      m_unsettled(0),
      m_removed(false),
      m_heir(NULL),
      m_ticks(0),
      m_nextTry(0),
      m_backoff(1) {
  if (m_configured) m_configured->upref();
  init();
}

void QXClientImportTask::init() {
  memset(m_folderIds, 0, sizeof m_folderIds);
  m_maxOOS = (int)propertyInt("import.max_out_of_space_errors", QXCLIENTIMPORTTASK_MAX_OOS_ERRORS, 0);
  m_minOOSFileSize = propertyInt("import.min_out_of_space_file_size_to_retry", QXCLIENTIMPORTTASK_MIN_OOS_RETRY_SIZE, 64);
  m_minOOSFreeSpace = propertyInt("import.min_out_of_space_free_space_to_retry", QXCLIENTIMPORTTASK_MIN_OOS_FREE_SPACE, 32);
}

QXClientImportTask::~QXClientImportTask() {
  for (IZVStr*& s : m_folderIds) {
    if (s) s->dnref();
    s = NULL;
  }
  releaseRun();
  if (m_configured) m_configured->dnref();
  // Every run has ended (each held a reference): nothing is left to hand over.
  if (m_heir) m_heir->dnref();
  m_heir = NULL;
  closeRecords();
  if (m_runQueue) m_runQueue->dnref();
}

brerror_t QXClientImportTask::getTaskSource(IQXClientTaskReference** out) {
  if (m_configured == NULL) return BRERR_NOENT;
  if (out) {
    m_configured->upref();
    *out = m_configured;
  }
  return BRERR_NONE;
}

int QXClientImportTask::notifyImportOrCopyFile(QXClientTaskNotify_e, const char*, const char* mime, int64_t, int64_t) {
  unsigned flags = getTaskFlags();
  if ((flags & kMediaFlags) == 0 || mime == NULL) return 1;
  if ((flags & QXCLIENTTASK_FLAG_AUDIO) && strncmp(mime, "audio", 5) == 0) return 1;
  if ((flags & QXCLIENTTASK_FLAG_IMAGE) && strncmp(mime, "image", 5) == 0) return 1;
  if ((flags & QXCLIENTTASK_FLAG_VIDEO) && strncmp(mime, "video", 5) == 0) return 1;
  return 0;
}

// ---- run ------------------------------------------------------------------------------

void QXClientImportTask::runTask(const char* valtoken) {
  if (m_settleOnly.exchange(0, std::memory_order_relaxed)) {
    settleRecords(valtoken);
    return;
  }
  QXClientTaskState_e s = getTaskState();
  if (activeState(s)) {
    brerror__discard(notifyTask(QXCLIENTTASK_NOTIFY_RUN_START));  // a notice asks for no answer
    prepareImportOrCopy(valtoken);
    // Before the first create: a kill from here on leaves its record.
    if (keepsRecords()) {
      if (!openRecords(true))
        __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- No records: a kill may leave a half-made file\n",
                getTaskID());
      // Saved as under way, so that the next start takes it back when the
      // program ends before the run does.
      ZVRef<QXClientTaskQueue> q = runQueue();
      if (q) brerror__discard(q->persistImports(NULL));  // logged
    }
    performImportOrCopy(valtoken);
    closeRecords();
    brerror__discard(notifyTask(QXCLIENTTASK_NOTIFY_RUN_END));  // a notice asks for no answer
    brmutex__lock(taskMutex());
    if (progressRecord()) progressRecord()->setTimestamp(brthread__getnowtime());
    brmutex__unlock(taskMutex());
  } else if (cancelState(s)) {
    settleRecords(valtoken);
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Already Canceled\n", getTaskID());
    // A resume since the look above has queued its own run, which must
    // find the task pending.
    replaceState(s, QXCLIENTTASK_STATE_CANCELED);
  }
}

void QXClientImportTask::setDestinationURI() {
  if (m_destURI) m_destURI->dnref();
  m_destURI = NULL;
  IZVURI* dest = NULL;
  if (getTaskDestination(&dest) != BRERR_NONE) return;
  if (dest->getifc(ZVTYPE_IID_IZVVQURI, (void**)&m_destURI) != BRERR_NONE) m_destURI = NULL;
  dest->dnref();
}

bool QXClientImportTask::resolveToken(const char* valtoken) {
  m_token = valtoken;
  if (m_token == NULL && m_destURI != NULL) {
    m_ownerToken = qxsvccache__getOwnerCredentials();
    m_token = m_ownerToken ? m_ownerToken->getString() : NULL;
  }
  if (m_token == NULL) __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- No valtoken!\n", getTaskID());
  return m_token != NULL;
}

void QXClientImportTask::releaseRun() {
  m_token = NULL;
  if (m_ownerToken) m_ownerToken->dnref();
  m_ownerToken = NULL;
  if (m_destURI) m_destURI->dnref();
  m_destURI = NULL;
}

IZVIter* QXClientImportTask::sourceURIs() {
  IQXClientTaskReference* src = NULL;
  if (QXClientTask::getTaskSource(&src) != BRERR_NONE) return NULL;
  IZVIter* it = NULL;
  if (src->iterateReferenceURIs(&it) != BRERR_NONE) it = NULL;
  src->dnref();
  return it;
}

void QXClientImportTask::walkSource(IZVURI* uri, bool perform) {
  const char* pass = perform ? "perform" : "prepare";
  IZVURL* url = NULL;
  IZVVQURI* vq = NULL;
  if (uri->getifc(ZVTYPE_IID_IZVURL, (void**)&url) == BRERR_NONE) {
    const char* path = url->getPath() ? url->getPath() : "";
    if (strcmp(url->getScheme(), "file") == 0) {
      if (ZVFile__stat_fixed(path, NULL) != BRERR_NONE) {
        __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Failed statting path '%s' %d (%s)\n", getTaskID(),
                path, BRERR_NOENT, brerror_tostring(BRERR_NOENT));
        if (perform) brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_SOURCE, uri));  // a run of errors is logged there
      } else {
        __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- Walking path for %s... '%s'\n", getTaskID(), pass, path);
        int flags = perform && (getTaskFlags() & QXCLIENTTASK_FLAG_FOLDERS) ? (BRFTW_DEPTH | BRFTW_PREVISIT) : 0;
        brftw__nftw(path, perform ? performWalkCB : prepareWalkCB, QXCLIENTIMPORTTASK_MAX_DEPTH, flags, this);
      }
    }
    url->dnref();
  } else if (uri->getifc(ZVTYPE_IID_IZVVQURI, (void**)&vq) == BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- Walking path for %s... '%s'\n", getTaskID(), pass,
            ZVURI__text(vq).c_str());
    int rc = qxvfsftw__nftw(m_token, vq, perform ? performCopyWalkCB : prepareCopyWalkCB, -1, perform ? (BRFTW_DEPTH | BRFTW_PREVISIT) : 0, this);
    if (rc == BRERR_NOENT) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Failed to iterate source: %d (%s)\n", getTaskID(), rc,
              brerror_tostring(rc));
      if (perform) brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_SOURCE, NULL));  // a run of errors is logged there
    }
    vq->dnref();
  }
}

void QXClientImportTask::prepareImportOrCopy(const char* valtoken) {
  QXClientTaskState_e s = getTaskState();
  if (cancelState(s)) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "+++ [CANCEL] Task[%s] Preparing\n", getTaskID());
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "+++ Task[%s] Preparing\n", getTaskID());
    setState(QXCLIENTTASK_STATE_PREPARING);
  }
  resetCounters();
  m_oosCount = 0;
  setDestinationURI();
  if (resolveToken(valtoken)) {
    IZVIter* uris = sourceURIs();
    zvtype_t type = ZVTYPE_IID_IZVURI;
    IZVURI* uri = NULL;
    while (uris && !isCanceled() && uris->getNext(&type, (void**)&uri) == BRERR_NONE) {
      walkSource(uri, false);
      uri->dnref();
      type = ZVTYPE_IID_IZVURI;
    }
    if (uris) uris->dnref();
  }
  releaseRun();
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Prepare counted %d to import and %d skipped (%lld bytes)\n",
          getTaskID(), getTaskTotalFiles(), getTaskSkipCount(), (long long)getBytesTotal());
}

void QXClientImportTask::performImportOrCopy(const char* valtoken) {
  QXClientTaskState_e s = getTaskState();
  if (cancelState(s)) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "+++ [CANCEL] Task[%s] Starting\n", getTaskID());
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "+++ Task[%s] Starting\n", getTaskID());
    setState(QXCLIENTTASK_STATE_RUNNING);
  }
  IZVURI* dest = NULL;
  if (getTaskDestination(&dest) != BRERR_NONE) dest = NULL;
  brmutex__lock(taskMutex());
  if (progressRecord()) progressRecord()->setDestination(dest);
  brmutex__unlock(taskMutex());
  if (dest) dest->dnref();
  setDestinationURI();
  if (!resolveToken(valtoken)) {
    brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_NOT_AUTHORIZED, NULL));  // a run of errors is logged there
  } else {
    IZVIter* uris = sourceURIs();
    clearErrorRecords();
    removeLeftovers();
    settleSendings();
    zvtype_t type = ZVTYPE_IID_IZVURI;
    IZVURI* uri = NULL;
    while (uris && !isCanceled() && uris->getNext(&type, (void**)&uri) == BRERR_NONE) {
      walkSource(uri, true);
      uri->dnref();
      type = ZVTYPE_IID_IZVURI;
    }
    if (uris) uris->dnref();
  }
  releaseRun();
  brmutex__lock(taskMutex());
  if (progressRecord()) {
    progressRecord()->setSource(NULL);
    progressRecord()->setDestination(NULL);
  }
  brmutex__unlock(taskMutex());
  const QXClientTaskState_e end = getTaskState();
  if (cancelState(end)) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Canceled\n", getTaskID());
    replaceState(end, QXCLIENTTASK_STATE_CANCELED);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Finished\n", getTaskID());
    replaceState(end, QXCLIENTTASK_STATE_FINISHED);
  }
}

// ---- half-made files ---------------------------------------------------------------------

int QXClientImportTask::sentBefore(const char*) { return 0; }

void QXClientImportTask::rememberLeftover(const qxfilemapdb__leftover_t& leftover) {
  brmutex__lock(taskMutex());
  m_leftovers.push_back(leftover);
  if (m_records != NULL && qxfilemapdb__putLeftover(m_records, leftover) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Half-made file %s kept for this process only\n",
            getTaskID(), leftover.fileid.c_str());
  brmutex__unlock(taskMutex());
}

void QXClientImportTask::forgetLeftover(const qxfilemapdb__leftover_t& leftover) {
  brmutex__lock(taskMutex());
  for (size_t i = 0; i < m_leftovers.size(); i++) {
    const qxfilemapdb__leftover_t& l = m_leftovers[i];
    if (l.fileid == leftover.fileid && l.serviceid == leftover.serviceid && l.deviceid == leftover.deviceid) {
      m_leftovers.erase(m_leftovers.begin() + (long)i);
      break;
    }
  }
  // A row left behind only costs a later run one more removeFile (804).
  if (m_records != NULL && qxfilemapdb__removeLeftover(m_records, leftover) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Half-made file %s still listed\n", getTaskID(),
            leftover.fileid.c_str());
  brmutex__unlock(taskMutex());
}

std::vector<qxfilemapdb__leftover_t> QXClientImportTask::leftovers() {
  std::vector<qxfilemapdb__leftover_t> list;
  brmutex__lock(taskMutex());
  const brerror_t rc = m_records != NULL ? qxfilemapdb__leftovers(m_records, &list) : BRERR_INVAL;
  if (rc != BRERR_NONE) list = m_leftovers;
  brmutex__unlock(taskMutex());
  return list;
}

// A removal hands them over from another thread.
bool QXClientImportTask::leftoversInMemory() {
  brmutex__lock(taskMutex());
  const bool any = !m_leftovers.empty();
  brmutex__unlock(taskMutex());
  return any;
}

// Before anything is sent: a half-made file still on the service would
// block its file's name (808) and look like the file to the exact-match
// test's name, size and time.
void QXClientImportTask::removeLeftovers() {
  for (const qxfilemapdb__leftover_t& l : leftovers()) {
    if (isCanceled()) return;
    qximport__args_t args;
    memset(&args, 0, sizeof args);
    args.valtoken = m_token;
    args.deviceid = l.deviceid.c_str();
    args.serviceid = l.serviceid.c_str();
    brerror_t rc = qximport__removeFile(&args, l.fileid.c_str());
    if (rc == BRERR_NONE || rc == -ZVERRCODE_NO_SUCH_FILE) {
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- Removed half-made file %s\n", getTaskID(),
              l.fileid.c_str());
      forgetLeftover(l);
    } else {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING,
              "    Task[%s] -- Half-made file %s not removed (%d (%s)), kept for later\n", getTaskID(),
              l.fileid.c_str(), rc, brerror_tostring(rc));
    }
  }
}

void QXClientImportTask::rememberSending(const qxfilemapdb__sending_t& sending) {
  brmutex__lock(taskMutex());
  if (m_records != NULL && qxfilemapdb__putSending(m_records, sending) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Upload of '%s' not recorded\n", getTaskID(),
            sending.name.c_str());
  brmutex__unlock(taskMutex());
}

void QXClientImportTask::forgetSending(const qxfilemapdb__sending_t& sending) {
  brmutex__lock(taskMutex());
  // A row left behind only costs a later run one more look-up.
  if (m_records != NULL && qxfilemapdb__removeSending(m_records, sending) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Upload of '%s' still recorded\n", getTaskID(),
            sending.name.c_str());
  brmutex__unlock(taskMutex());
}

std::vector<qxfilemapdb__sending_t> QXClientImportTask::sendings() {
  std::vector<qxfilemapdb__sending_t> list;
  brmutex__lock(taskMutex());
  const brerror_t rc = m_records != NULL ? qxfilemapdb__sendings(m_records, &list) : BRERR_INVAL;
  brmutex__unlock(taskMutex());
  return rc == BRERR_NONE ? list : std::vector<qxfilemapdb__sending_t>();
}

// ---- records of a one-shot import ---------------------------------------------------------

void QXClientImportTask::attachQueue(QXClientTaskQueue* queue) {
  if (queue) queue->upref();
  brmutex__lock(taskMutex());
  QXClientTaskQueue* old = m_runQueue;
  m_runQueue = queue;
  brmutex__unlock(taskMutex());
  if (old) old->dnref();
}

// Removal lets go of the queue from another thread while a run or tick
// may use it: each use holds its own reference.
ZVRef<QXClientTaskQueue> QXClientImportTask::runQueue() {
  brmutex__lock(taskMutex());
  if (m_runQueue) m_runQueue->upref();
  ZVRef<QXClientTaskQueue> q(m_runQueue);
  brmutex__unlock(taskMutex());
  return q;
}

bool QXClientImportTask::keepsRecords() {
  if (getTaskType() != QXCLIENTTASK_TYPE_IMPORT) return false;
  ZVRef<QXClientTaskQueue> q = runQueue();
  return q && q->keepsState();
}

bool QXClientImportTask::openRecords(bool create) {
  brmutex__lock(taskMutex());
  bool open = m_records != NULL;
  // Removed: its records went, or go, to the queue's keeper.
  if (!open && !m_removed.load(std::memory_order_relaxed)) {
    std::string folder;
    const std::string path =
        qxfilemapdb__folder(&folder) == BRERR_NONE ? qxfilemapdb__pathFor(folder.c_str(), getTaskID()) : "";
    if (!path.empty() && (create || access(path.c_str(), F_OK) == 0))
      open = qxfilemapdb__open(&m_records, path.c_str(), getTaskID()) == BRERR_NONE;
    if (!open) m_records = NULL;
  }
  brmutex__unlock(taskMutex());
  return open;
}

// Rows still there stay for the next run, tick or start; a file without
// any goes, so that a finished import leaves nothing in the caches.
void QXClientImportTask::closeRecords() {
  brmutex__lock(taskMutex());
  QXFileMapDB* db = m_records;
  m_records = NULL;
  QXClientTaskQueue* heir = m_heir;
  m_heir = NULL;
  int left = 0;
  if (db != NULL) {
    std::vector<qxfilemapdb__leftover_t> l;
    std::vector<qxfilemapdb__sending_t> sn;
    const bool read = qxfilemapdb__leftovers(db, &l) == BRERR_NONE && qxfilemapdb__sendings(db, &sn) == BRERR_NONE;
    left = read ? (int)(l.size() + sn.size()) : 1;
    qxfilemapdb__close(db, left == 0);
  } else {
    left = (int)m_leftovers.size();
  }
  brmutex__unlock(taskMutex());
  m_unsettled.store(left, std::memory_order_relaxed);
  if (heir) {
    handOverRecords(heir);
    heir->dnref();
  }
}

void QXClientImportTask::leaveQueue() {
  if (!keepsRecords()) return;
  ZVRef<QXClientTaskQueue> q = runQueue();
  brmutex__lock(taskMutex());
  m_removed.store(true, std::memory_order_relaxed);
  // A run with its records open hands them over as it closes them; so does
  // a run still to come, which keeps what it leaves in memory only.
  const bool running = m_records != NULL;
  if (m_heir == NULL) {
    q->upref();
    m_heir = q.get();
  }
  brmutex__unlock(taskMutex());
  if (!running) handOverRecords(q.get());
}

// No run has the records open now, nor will: they are read, given to the
// queue's keeper and only then deleted, so a kill in between leaves a row
// twice (settled twice, the second time as gone), never a file no one reads.
void QXClientImportTask::handOverRecords(QXClientTaskQueue* heir) {
  std::string folder;
  const std::string path =
      qxfilemapdb__folder(&folder) == BRERR_NONE ? qxfilemapdb__pathFor(folder.c_str(), getTaskID()) : "";
  QXFileMapDB* db = NULL;
  brerror_t rc = BRERR_NONE;
  if (!path.empty() && access(path.c_str(), F_OK) == 0) rc = qxfilemapdb__open(&db, path.c_str(), getTaskID());
  std::vector<qxfilemapdb__leftover_t> l;
  std::vector<qxfilemapdb__sending_t> sn;
  if (db != NULL) {
    rc = qxfilemapdb__leftovers(db, &l);
    if (rc == BRERR_NONE) rc = qxfilemapdb__sendings(db, &sn);
  } else if (rc == BRERR_NONE) {
    brmutex__lock(taskMutex());
    l = m_leftovers;
    brmutex__unlock(taskMutex());
  }
  if (rc == BRERR_NONE) rc = heir->keepLeftovers(l, sn);
  if (rc == BRERR_NONE) {
    brmutex__lock(taskMutex());
    m_leftovers.clear();
    brmutex__unlock(taskMutex());
    m_unsettled.store(0, std::memory_order_relaxed);
  }
  if (db != NULL) qxfilemapdb__close(db, rc == BRERR_NONE);
  __brlog(kDomain, rc == BRERR_NONE ? BRLOG_SEVERITY_INFO : BRLOG_SEVERITY_ERROR,
          "    Task[%s] -- Removed: %zu half-made and %zu interrupted files handed over: %d (%s)\n", getTaskID(),
          l.size(), sn.size(), rc, brerror_tostring(rc));
}

brerror_t QXClientImportTask::adoptRecords(const std::vector<qxfilemapdb__leftover_t>& leftovers,
                                           const std::vector<qxfilemapdb__sending_t>& sendings) {
  brmutex__lock(taskMutex());
  QXFileMapDB* db = m_records;
  brerror_t rc = BRERR_NONE;
  if (db == NULL) {
    std::string folder;
    rc = qxfilemapdb__folder(&folder);
    if (rc == BRERR_NONE)
      rc = qxfilemapdb__open(&db, qxfilemapdb__pathFor(folder.c_str(), getTaskID()).c_str(), getTaskID());
  }
  for (const qxfilemapdb__leftover_t& l : leftovers)
    if (rc == BRERR_NONE) rc = qxfilemapdb__putLeftover(db, l);
  for (const qxfilemapdb__sending_t& s : sendings)
    if (rc == BRERR_NONE) rc = qxfilemapdb__putSending(db, s);
  if (db != NULL && db != m_records) qxfilemapdb__close(db, 0);
  brmutex__unlock(taskMutex());
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "    Task[%s] -- Leftovers not taken: %d (%s)\n", getTaskID(), rc,
            brerror_tostring(rc));
    return rc;
  }
  // A settle run that counted its rows before these came may still say 0:
  // the run queued here reads them.
  m_unsettled.store(1, std::memory_order_relaxed);
  m_settleOnly.store(1, std::memory_order_relaxed);
  ZVRef<QXClientTaskQueue> q = runQueue();
  if (q && q->reQueueTask(this) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Leftovers left to the next tick\n", getTaskID());
  return BRERR_NONE;
}

// What a cut run, an outage or a refusal left: each half-made file removed
// (or, arrived whole, kept), as far as the service answers now.
void QXClientImportTask::settleRecords(const char* valtoken) {
  if (getTaskType() != QXCLIENTTASK_TYPE_IMPORT) return;
  if (m_removed.load(std::memory_order_relaxed)) {
    m_unsettled.store(0, std::memory_order_relaxed);
    return;
  }
  if (!openRecords(false) && !leftoversInMemory()) {
    m_unsettled.store(0, std::memory_order_relaxed);
    return;
  }
  setDestinationURI();
  if (resolveToken(valtoken)) {
    // A cancel that stopped the run must not stop its clean-up.
    const int cancelled = isCanceled();
    setCanceled(0);
    removeLeftovers();
    settleSendings();
    setCanceled(cancelled);
  }
  releaseRun();
  closeRecords();
  const int left = unsettledFiles();
  __brlog(kDomain, left ? BRLOG_SEVERITY_WARNING : BRLOG_SEVERITY_INFO,
          "    Task[%s] -- Half-made files settled, %d left for later\n", getTaskID(), left);
  if (left == 0) m_backoff = 1;
}

void QXClientImportTask::restoreCounts(int totalFiles, int fileIndex, int skipCount) {
  setTotalFiles(totalFiles);
  setFileIndex(fileIndex);
  setSkipCount(skipCount);
}

void QXClientImportTask::takeBack(QXClientTaskState_e state, int interrupted) {
  m_settleOnly.store(1, std::memory_order_relaxed);
  // Unknown until its settle run has read its records: it may have left one.
  m_unsettled.store(1, std::memory_order_relaxed);
  if (!interrupted) {
    setState(state);
    return;
  }
  m_interrupted.store(1, std::memory_order_relaxed);
  setState(QXCLIENTTASK_STATE_CANCELED);
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Stopped when the program ended\n", getTaskID());
  // Kept against its first source location: the pages list records by place.
  IZVIter* uris = sourceURIs();
  zvtype_t type = ZVTYPE_IID_IZVURI;
  IZVURI* first = NULL;
  if (uris == NULL || uris->getNext(&type, (void**)&first) != BRERR_NONE) first = NULL;
  if (uris) uris->dnref();
  brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_GENERIC, first, BRERR_INTR));  // one error, never 1000
  if (first) first->dnref();
}

brerror_t QXClientImportTask::setTaskPaused(int paused) {
  if (getTaskType() != QXCLIENTTASK_TYPE_IMPORT || paused) return QXClientTask::setTaskPaused(paused);
  ZVRef<QXClientTaskQueue> q = runQueue();
  const QXClientTaskState_e was = getTaskState();
  // Stopped, or ended with files that did not go: either runs again.
  const bool again =
      was == QXCLIENTTASK_STATE_CANCELED || (was == QXCLIENTTASK_STATE_FINISHED && getTaskErrorCount() > 0);
  if (!q || !again || !replaceState(was, QXCLIENTTASK_STATE_PENDING)) return BRERR_BADSTATE;
  setCanceled(0);
  m_interrupted.store(0, std::memory_order_relaxed);
  const brerror_t rc = q->reQueueTask(this);
  if (rc != BRERR_NONE) replaceState(QXCLIENTTASK_STATE_PENDING, was);
  return rc;
}

brerror_t QXClientImportTask::notifyTask(QXClientTaskNotify_e what) {
  if (getTaskType() != QXCLIENTTASK_TYPE_IMPORT) return QXClientTask::notifyTask(what);
  if (what == QXCLIENTTASK_NOTIFY_REMOVED || what == QXCLIENTTASK_NOTIFY_FORGET) {
    attachQueue(NULL);
  } else if (what == QXCLIENTTASK_NOTIFY_TICK && unsettledFiles() > 0 && queuedRuns() == 0) {
    const QXClientTaskState_e s = getTaskState();
    ZVRef<QXClientTaskQueue> q = runQueue();
    if (q && (s == QXCLIENTTASK_STATE_FINISHED || s == QXCLIENTTASK_STATE_CANCELED)) {
      if (++m_ticks >= m_nextTry) {
        m_nextTry = m_ticks + m_backoff;
        m_backoff = m_backoff < 32 ? m_backoff * 2 : 32;
        m_settleOnly.store(1, std::memory_order_relaxed);
        if (q->reQueueTask(this) != BRERR_NONE) m_settleOnly.store(0, std::memory_order_relaxed);
      }
    }
  }
  return QXClientTask::notifyTask(what);
}

// Before anything is sent: a run killed in the middle of a file left its
// name recorded.  A half-made file of ours there would block that name
// (808) for ever: it is removed, and the walk sends the file afresh.  One
// that arrived whole before the kill let the database record it is the
// file: it is recorded as sent now, so nothing is sent or reported again.
void QXClientImportTask::settleSendings() {
  for (const qxfilemapdb__sending_t& s : sendings()) {
    if (isCanceled()) return;
    settleSending(s);
  }
}

namespace {

const char* mapText(IZVMap* m, const char* key) {
  const char* v = m->getStringAtKey(key);
  return v != NULL ? v : "";
}

}  // namespace

void QXClientImportTask::settleSending(const qxfilemapdb__sending_t& s) {
  qximport__args_t args;
  memset(&args, 0, sizeof args);
  args.valtoken = m_token;
  args.deviceid = s.deviceid.c_str();
  args.serviceid = s.serviceid.c_str();
  IZVMap* file = NULL;
  brerror_t rc = qximport__getNamed(&args, s.parentid.c_str(), s.name.c_str(), &file);
  if (rc == -ZVERRCODE_NO_SUCH_FILE) {
    forgetSending(s);  // never created
    return;
  }
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING,
            "    Task[%s] -- Interrupted upload of '%s' not looked at (%d (%s)), kept\n", getTaskID(), s.name.c_str(),
            rc, brerror_tostring(rc));
    return;
  }
  const std::string fileid = mapText(file, "fileid"), complete = mapText(file, "complete");
  const bool whole = complete == "1" && brstrtoll(mapText(file, "size"), NULL, 10) == s.size &&
                     brstrtoll(mapText(file, "mtime"), NULL, 10) == s.mtime;
  file->dnref();
  if (complete == "0") {
    rc = qximport__removeFile(&args, fileid.c_str());
    __brlog(kDomain, BRLOG_SEVERITY_INFO,
            "    Task[%s] -- Half-made file '%s' (%s) of an interrupted run removed: %d (%s)\n", getTaskID(),
            s.name.c_str(), fileid.c_str(), rc, brerror_tostring(rc));
    if (rc != BRERR_NONE && rc != -ZVERRCODE_NO_SUCH_FILE) return;
  } else if (whole && !s.id.empty()) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- '%s' arrived whole before the run was interrupted\n",
            getTaskID(), s.name.c_str());
    notifyImportOrCopyFile(QXCLIENTTASK_NOTIFY_PERFORM, s.id.c_str(), NULL, s.mtime, s.size);
  }
  // Anything else of the name is not ours to touch: the walk meets it.
  forgetSending(s);
}

// The pipeline's word that the service file is about to be made.
void QXClientImportTask::creatingCB(void* context, const char* parentid, const char* filename) {
  Sending* at = static_cast<Sending*>(context);
  at->row.parentid = parentid;
  at->row.name = filename;
  at->task->rememberSending(at->row);
  at->recorded = true;
}

// ---- walks ------------------------------------------------------------------------------

// Cancel, hidden service entries and the top folder's own entry: the
// callback's answer, or -1 to go on with the entry.
int QXClientImportTask::commonEntryRule(const char* name, int level) {
  if (isCanceled()) return BRFTW_STOP;
  if (level > 0 && (strncmp(name, ".qx", 3) == 0 || strncmp(name, "..", 2) == 0)) return BRFTW_SKIP_SUBTREE;
  if (level == 0 && (getTaskFlags() & QXCLIENTTASK_FLAG_NO_ROOT_FOLDER)) return BRFTW_CONTINUE;
  return -1;
}

int QXClientImportTask::prepareWalkCB(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw, void* ctx) {
  return static_cast<QXClientImportTask*>(ctx)->prepareEntry(path, st, kind, ftw);
}

int QXClientImportTask::prepareEntry(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw) {
  int rule = commonEntryRule(path + ftw->base, ftw->level);
  if (rule >= 0) return rule;
  if (st == NULL || (kind != BRFTW_F && kind != BRFTW_D)) return BRFTW_CONTINUE;
  if (kind == BRFTW_D && !(getTaskFlags() & QXCLIENTTASK_FLAG_FOLDERS)) return BRFTW_CONTINUE;
  char id[128];
  pathId(path, id, sizeof id);
  const char* mime = mimeFor(path, getTaskFlags());
  int take = notifyImportOrCopyFile(QXCLIENTTASK_NOTIFY_PREPARE, id, mime, st->mtime, st->size);
  if (kind == BRFTW_F) {
    if (take) {
      setTotalFiles(getTaskTotalFiles() + 1);
      addBytesTotal(st->size);
    } else {
      setSkipCount(getTaskSkipCount() + 1);
    }
  }
  return BRFTW_CONTINUE;
}

int QXClientImportTask::performWalkCB(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw, void* ctx) {
  return static_cast<QXClientImportTask*>(ctx)->performEntry(path, st, kind, ftw);
}

int QXClientImportTask::performEntry(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw) {
  const bool pre = (ftw->state & BRFTW_STATE_PREVISIT) != 0;
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "WALK: %-3s %2d %7lld %s %-40s %d %s\n", kindText(kind, false), ftw->level,
          (long long)(st ? st->size : 0), pre ? "[PRE]" : "", path, ftw->base, path + ftw->base);
  int rule = commonEntryRule(path + ftw->base, ftw->level);
  if (rule >= 0) return rule;
  if (st == NULL) return BRFTW_CONTINUE;
  if (kind == BRFTW_D) return performFolder(path, st, ftw);
  if (kind == BRFTW_F) return performFile(path, st, ftw);
  return BRFTW_CONTINUE;
}

brerror_t QXClientImportTask::recordFailure(unsigned bits, const char* path, brerror_t code) {
  IZVURL* url = fileURLFor(path);
  brerror_t rc = incrementErrorCount(bits, url, code);
  if (url) url->dnref();
  return rc;
}

int QXClientImportTask::performFolder(const char* path, const brftw_stat_s* st, brftw_s* ftw) {
  const bool folders = (getTaskFlags() & QXCLIENTTASK_FLAG_FOLDERS) != 0;
  const bool pre = (ftw->state & BRFTW_STATE_PREVISIT) != 0;
  const bool tooDeep = ftw->level >= QXCLIENTIMPORTTASK_MAX_DEPTH;
  if (!folders) {
    // Its files would silently never be sent: say so.
    if (tooDeep) brerror__discard(recordFailure(QXCLIENTTASK_ERROR_SOURCE, path));  // a run of errors is logged there
    return BRFTW_CONTINUE;
  }
  if (!pre) {
    if (ftw->level < 64 && m_folderIds[ftw->level]) {
      m_folderIds[ftw->level]->dnref();
      m_folderIds[ftw->level] = NULL;
    }
    return BRFTW_CONTINUE;
  }
  if (tooDeep) {
    brerror__discard(recordFailure(QXCLIENTTASK_ERROR_SOURCE, path));  // a run of errors is logged there
    return BRFTW_SKIP_SUBTREE;
  }
  // No startup-volume query here: a mirrored file-system root is "ROOT".
  // The name is made safe as a file's is (see FileUpload::run).
  const char* name = path[ftw->base] ? path + ftw->base : "ROOT";
  std::string safe(strlen(name) + 1, '\0');
  brerror__discard(ZVFile__makeSafeFilename(name, &safe[0], (int)safe.size()));  // always 0
  char id[128];
  pathId(path, id, sizeof id);
  // A name no request can carry unchanged: the folder and its files are
  // reported.
  brerror_t rc = qximport__checkName(safe.c_str());
  if (rc == BRERR_NONE) rc = createOrGetImportOrCopyFolder(ftw->level, id, safe.c_str(), 0, st->ctime);
  if (rc == -ZVERRCODE_INVALID_NAME) rc = BRERR_NAMEREFUSED;
  // The index counts files, as the total does (the pages read it as files
  // done): a folder does not move it.
  if (rc == BRERR_NONE) {
    resetConsecutiveErrors();
    return BRFTW_CONTINUE;
  }
  Outcome o = folderOutcome(rc);
  brerror_t er = recordFailure(o.bits, path, rc);
  return (o.stop || er == BRERR_BADSTATE) ? BRFTW_STOP : BRFTW_SKIP_SUBTREE;
}

const char* QXClientImportTask::parentIdFor(int level) {
  const bool noRoot = (getTaskFlags() & QXCLIENTTASK_FLAG_NO_ROOT_FOLDER) != 0;
  const char* id = NULL;
  if (level == 0 || (level == 1 && noRoot) || level - 1 >= 64 || m_folderIds[level - 1] == NULL) {
    id = m_destURI ? m_destURI->getFileid() : NULL;
  } else {
    id = m_folderIds[level - 1]->getString();
  }
  return id ? id : "0";
}

// The current file (size 0 and no source: none) as progress reads it; a
// new file starts at 0 bytes sent in state 0.
void QXClientImportTask::setCurrentFile(int64_t size, IZVURI* source) {
  brmutex__lock(taskMutex());
  m_curSize.store(size, std::memory_order_relaxed);
  m_curSent.store(0, std::memory_order_relaxed);
  m_curState.store(QXCLIENTTASK_PROGRESS_PARSING, std::memory_order_relaxed);
  if (progressRecord()) progressRecord()->setSource(source);
  brmutex__unlock(taskMutex());
}

int QXClientImportTask::performFile(const char* path, const brftw_stat_s* st, brftw_s* ftw) {
  char id[128];
  pathId(path, id, sizeof id);
  const char* mime = mimeFor(path, getTaskFlags());
  if (!notifyImportOrCopyFile(QXCLIENTTASK_NOTIFY_PREPARE, id, mime, st->mtime, st->size)) return BRFTW_CONTINUE;
  if (!S_ISREG(st->mode)) {
    // A socket, a pipe or a device has no content to send (and opening a
    // pipe would wait for a writer for ever): reported as what it is.
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Not a regular file (mode %o), not sent: '%s'\n",
            getTaskID(), (unsigned)(st->mode & S_IFMT), path);
    setFileIndex(getTaskFileIndex() + 1);
    IZVURL* url = fileURLFor(path);
    brerror_t er = incrementErrorCount(QXCLIENTTASK_ERROR_SOURCE, url, BRERR_UNSUPPORTED);
    if (url) url->dnref();
    return er == BRERR_BADSTATE ? BRFTW_STOP : BRFTW_CONTINUE;
  }
  if (!destinationKnown()) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- No Destination to Import Source '%s'\n", getTaskID(), path);
    setFileIndex(getTaskFileIndex() + 1);
    brerror__discard(recordFailure(QXCLIENTTASK_ERROR_GENERIC, path));  // a run of errors is logged there
    addBytesDone(st->size);
    return BRFTW_STOP;
  }
  IZVURL* url = fileURLFor(path);
  setCurrentFile(st->size, url);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- [%d/%d] Importing Source '%s'\n", getTaskID(),
          getTaskFileIndex() + 1, getTaskTotalFiles(), path);

  const bool media = (getTaskFlags() & kMediaFlags) != 0;
  qximport__args_t args;
  memset(&args, 0, sizeof args);
  args.valtoken = m_token;
  args.deviceid = m_destURI->getDeviceid();
  args.serviceid = m_destURI->getServiceid();
  args.parentid = media ? NULL : parentIdFor(ftw->level);
  args.apiurl = NULL;
  args.cancel = cancelFlag();
  args.flags = getTaskFlags();
  args.bytesSent = &m_curSent;
  args.progressState = &m_curState;
  args.replace = sentBefore(id);
  brerror_t rc = sendUnchanged(&args, path, id, st);
  setFileIndex(getTaskFileIndex() + 1);
  // A call that timed out or lost its connection may have met a service
  // that stopped: asked once,
  // one that does not answer ends the walk, instead of every file after
  // this one paying the same bound.
  bool stop = (rc == BRERR_TIMEDOUT || rc == BRERR_CONNRESET) && !serviceAnswers(&args, path + ftw->base);
  if (rc == BRERR_NONE || rc == BRERR_SKIPPED) {
    // A file found there already, whole, is sent as far as the task goes:
    // counted as skipped, and (for an auto-import) recorded as sent.
    if (rc == BRERR_SKIPPED) setSkipCount(getTaskSkipCount() + 1);
    resetConsecutiveErrors();
    notifyImportOrCopyFile(QXCLIENTTASK_NOTIFY_PERFORM, id, mime, st->mtime, st->size);
    // The service answers again: what it could not remove before goes now.
    if (leftoversInMemory()) removeLeftovers();
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Import Failed: %d (%s) Source '%s'\n", getTaskID(), rc,
            rc <= -ZVERRCODE_CLIENT ? zverrcode_tostring(-rc) : brerror_tostring(rc), path);
    Outcome o = fileOutcome(rc, st->size);
    brerror_t er = incrementErrorCount(o.bits, url, rc, &args.fault);
    if (stop) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "    Task[%s] -- The service does not answer: nothing more is sent\n",
              getTaskID());
      brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_NO_CONNECTION, m_destURI, BRERR_NOCONN));  // stops anyway
    }
    stop = stop || o.stop || er == BRERR_BADSTATE;
  }
  setCurrentFile(0, NULL);
  if (url) url->dnref();
  addBytesDone(st->size);
  return stop ? BRFTW_STOP : BRFTW_CONTINUE;
}

namespace {

// What says a local file is the one that was read: a write in place moves
// the change time even where the size and modification time stay.
struct Fingerprint {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;
};

bool fingerprintOf(const char* path, Fingerprint* out) {
  struct stat sb;
  if (stat(path, &sb) != 0) return false;
  *out = {sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim, sb.st_ctim};
  return true;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const Fingerprint& a, const Fingerprint& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && sameTime(a.mtime, b.mtime) &&
         sameTime(a.ctime, b.ctime);
}

}  // namespace

// One upload of path with its records kept; a file that changed while it
// was read is sent again, up to QXCLIENTIMPORTTASK_MAX_SENDS times, each
// torn copy removed (or, when the service refuses, kept as a half-made file
// to remove), and then fails with BRERR_EOF: a copy is never called sent
// unless it is what the file held.
brerror_t QXClientImportTask::sendUnchanged(qximport__args_t* args, const char* path, const char* id,
                                            const brftw_stat_s* st) {
  brerror_t rc = BRERR_NONE;
  for (int attempt = 1;; attempt++) {
    Sending sending = {this, {args->deviceid, args->serviceid, "", "", id, st->mtime, st->size}, false};
    args->creating = creatingCB;
    args->context = &sending;
    args->leftover[0] = '\0';
    Fingerprint before = {}, after = {};
    const bool known = fingerprintOf(path, &before);
    rc = qximport__perform(args, path);
    const bool torn =
        rc == BRERR_NONE && sending.recorded && known && !(fingerprintOf(path, &after) && sameFile(before, after));
    if (torn) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- '%s' changed while it was sent (try %d of %d)\n",
              getTaskID(), path, attempt, QXCLIENTIMPORTTASK_MAX_SENDS);
      rc = removeTornCopy(sending.row) ? (attempt < QXCLIENTIMPORTTASK_MAX_SENDS ? BRERR_TRYAGAIN : BRERR_EOF)
                                       : BRERR_EOF;
    }
    // A create whose answer was lost may still have made the file: its
    // record stays for the settling that follows the service's return,
    // unless the file's id is known (kept as a half-made file below).
    if (sending.recorded && (args->leftover[0] != '\0' || !mayHaveReachedService(rc))) forgetSending(sending.row);
    if (args->leftover[0] != '\0') rememberLeftover({args->deviceid, args->serviceid, args->leftover});
    if (rc != BRERR_TRYAGAIN) return rc;
    if (args->bytesSent) args->bytesSent->store(0, std::memory_order_relaxed);
  }
}

// One question the service answers quickly when it is there: any answer,
// a fault included, says it is; a transport failure says it is not.
bool QXClientImportTask::serviceAnswers(const qximport__args_t* upload, const char* name) {
  qximport__args_t args;
  memset(&args, 0, sizeof args);
  args.valtoken = m_token;
  args.deviceid = upload->deviceid;
  args.serviceid = upload->serviceid;
  IZVMap* file = NULL;
  const brerror_t rc = qximport__getNamed(&args, upload->parentid ? upload->parentid : "0", name, &file);
  if (file) file->dnref();
  const bool answers = rc == BRERR_NONE || rc == BRERR_NOENT || rc <= -400;
  __brlog(kDomain, answers ? BRLOG_SEVERITY_INFO : BRLOG_SEVERITY_WARNING,
          "    Task[%s] -- Asked whether the service answers: %d (%s)\n", getTaskID(), rc, brerror_tostring(rc));
  return answers;
}

// The copy just made of row's name, removed; when the service does not
// take the removal its id is kept as a half-made file (removed later), so
// that it never stands for the file.  Whether it is gone now.
bool QXClientImportTask::removeTornCopy(const qxfilemapdb__sending_t& row) {
  qximport__args_t args;
  memset(&args, 0, sizeof args);
  args.valtoken = m_token;
  args.deviceid = row.deviceid.c_str();
  args.serviceid = row.serviceid.c_str();
  IZVMap* file = NULL;
  brerror_t rc = qximport__getNamed(&args, row.parentid.c_str(), row.name.c_str(), &file);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "    Task[%s] -- Torn copy of '%s' not found: %d (%s)\n", getTaskID(),
            row.name.c_str(), rc, brerror_tostring(rc));
    return false;
  }
  const std::string fileid = mapText(file, "fileid");
  file->dnref();
  rc = qximport__removeFile(&args, fileid.c_str());
  if (rc == BRERR_NONE || rc == -ZVERRCODE_NO_SUCH_FILE) return true;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Torn copy %s not removed (%d (%s)), kept for later\n",
          getTaskID(), fileid.c_str(), rc, brerror_tostring(rc));
  rememberLeftover({row.deviceid, row.serviceid, fileid});
  return false;
}

// ---- service-to-service copy ------------------------------------------------------------

int QXClientImportTask::prepareCopyWalkCB(const char* path, IZVVFSFile* file, IZVVQURI*, int kind, qxvfsftw_s* ftw,
                                          void* ctx) {
  QXClientImportTask* t = static_cast<QXClientImportTask*>(ctx);
  int rule = t->commonEntryRule(path + ftw->base, ftw->level);
  if (rule >= 0) return rule;
  return t->prepareCopyEntry(file, kind, ftw);
}

int QXClientImportTask::prepareCopyEntry(IZVVFSFile* file, int kind, qxvfsftw_s*) {
  if (file == NULL || (kind != BRFTW_F && kind != BRFTW_D)) return BRFTW_CONTINUE;
  if (kind == BRFTW_D && !(getTaskFlags() & QXCLIENTTASK_FLAG_FOLDERS)) return BRFTW_CONTINUE;
  const int64_t size = IZVVFSFile__getPrimaryResourceSize(file);
  if (notifyImportOrCopyFile(QXCLIENTTASK_NOTIFY_PREPARE, file->getID(), NULL, file->getFileModifiedTime(), size)) {
    setTotalFiles(getTaskTotalFiles() + 1);
    // A size the service does not know adds nothing.
    if (kind == BRFTW_F && size > 0) addBytesTotal(size);
  } else {
    setSkipCount(getTaskSkipCount() + 1);
  }
  return BRFTW_CONTINUE;
}

int QXClientImportTask::performCopyWalkCB(const char* path, IZVVFSFile* file, IZVVQURI* uri, int kind, qxvfsftw_s* ftw,
                                          void* ctx) {
  return static_cast<QXClientImportTask*>(ctx)->performCopyEntry(path, file, uri, kind, ftw);
}

int QXClientImportTask::performCopyEntry(const char* path, IZVVFSFile* file, IZVVQURI* uri, int kind,
                                         qxvfsftw_s* ftw) {
  const bool pre = (ftw->state & BRFTW_STATE_PREVISIT) != 0;
  const int64_t size = file != NULL && kind == BRFTW_F ? IZVVFSFile__getPrimaryResourceSize(file) : 0;
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "WALK: %-3s %2d %7lld %s %-40s %d %s\n", kindText(kind, false), ftw->level,
          (long long)size, pre ? "[PRE]" : "", path, ftw->base, path + ftw->base);
  int rule = commonEntryRule(path + ftw->base, ftw->level);
  if (rule >= 0) return rule;
  if (file == NULL || uri == NULL) return BRFTW_CONTINUE;
  if (kind == BRFTW_D) return performCopyFolder(file, ftw);
  if (kind == BRFTW_F) return performCopyFile(path, file, uri, ftw);
  return BRFTW_CONTINUE;
}

int QXClientImportTask::performCopyFolder(IZVVFSFile* file, qxvfsftw_s* ftw) {
  if (!(getTaskFlags() & QXCLIENTTASK_FLAG_FOLDERS)) return BRFTW_CONTINUE;
  if (!(ftw->state & BRFTW_STATE_PREVISIT)) {
    setFolderIdAt(ftw->level, NULL);
    return BRFTW_CONTINUE;
  }
  if (ftw->level >= QXCLIENTIMPORTTASK_MAX_DEPTH) {
    // No folder id entry to nest it in: its files would land elsewhere.
    brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_SOURCE, NULL));  // a run of errors is logged there
    return BRFTW_SKIP_SUBTREE;
  }
  const char* name = file->getFileName();
  char* safe = (char*)malloc(1024);
  if (safe == NULL) return BRFTW_STOP;
  brerror__discard(ZVFile__makeSafeFilename(name != NULL && name[0] ? name : "ROOT", safe, 1024));  // always 0
  brerror_t rc = createOrGetImportOrCopyFolder(ftw->level, file->getID(), safe, 0, file->getFileCreationTime());
  free(safe);
  if (rc == BRERR_NONE) {
    resetConsecutiveErrors();
    return BRFTW_CONTINUE;
  }
  Outcome o = folderOutcome(rc);
  brerror_t er = incrementErrorCount(o.bits == QXCLIENTTASK_ERROR_GENERIC ? 0 : o.bits, NULL);
  return (o.stop || er == BRERR_BADSTATE) ? BRFTW_STOP : BRFTW_SKIP_SUBTREE;
}

bool QXClientImportTask::destinationKnown() {
  if (m_destURI == NULL) return false;
  if (qxsvccache__getFreeSpace(m_destURI->getDeviceid(), m_destURI->getServiceid()) < 0) {
    // A run queued before the cache first listed the services.
    brerror__discard(qxsvccache__forceUpdate(m_destURI->getDeviceid(), m_destURI->getServiceid()));  // always 0
  }
  return qxsvccache__getFreeSpace(m_destURI->getDeviceid(), m_destURI->getServiceid()) >= 0;
}

int QXClientImportTask::performCopyFile(const char* path, IZVVFSFile* file, IZVVQURI* uri, qxvfsftw_s* ftw) {
  const char* id = file->getID();
  const int64_t size = IZVVFSFile__getPrimaryResourceSize(file);
  const int64_t mtime = file->getFileModifiedTime();
  if (!notifyImportOrCopyFile(QXCLIENTTASK_NOTIFY_PREPARE, id, NULL, mtime, size)) return BRFTW_CONTINUE;
  if (!destinationKnown()) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- No Destination to Copy Source '%s'\n", getTaskID(), path);
    setFileIndex(getTaskFileIndex() + 1);
    brerror__discard(incrementErrorCount(0, NULL));  // the walk stops anyway
    return BRFTW_STOP;
  }
  setCurrentFile(size, uri);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- [%d/%d] Copying Source '%s'\n", getTaskID(),
          getTaskFileIndex() + 1, getTaskTotalFiles(), path);
  brerror_t rc = copyServiceFile(uri, ftw->level);
  setFileIndex(getTaskFileIndex() + 1);
  bool stop = false;
  // The destination already holding this very file is what was asked for.
  if (rc == BRERR_NONE || rc == BRERR_EXISTS || rc == BRERR_SKIPPED) {
    if (rc == BRERR_SKIPPED) setSkipCount(getTaskSkipCount() + 1);
    resetConsecutiveErrors();
    notifyImportOrCopyFile(QXCLIENTTASK_NOTIFY_PERFORM, id, NULL, mtime, size);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Copy Failed: %d (%s) Source '%s'\n", getTaskID(), rc,
            brerror_tostring(rc), path);
    Outcome o = fileOutcome(rc, size);
    brerror_t er = incrementErrorCount(o.bits, NULL);
    stop = o.stop || er == BRERR_BADSTATE;
  }
  setCurrentFile(0, NULL);
  if (size > 0) addBytesDone(size);
  return stop ? BRFTW_STOP : BRFTW_CONTINUE;
}

namespace {

// The VFS of one service as a VFS2 and one of its files, through the
// multiplexer's VFS manager; either out may stay NULL.
void openServiceFile(IZVVFSManager* mgr, const char* token, const char* deviceid, const char* serviceid,
                     const char* fileid, IZVVFS2** vfs, IZVVFSFile** file) {
  IZVVFS* store = NULL;
  if (mgr->getVFS(&store, token, deviceid, serviceid) != BRERR_NONE || store == NULL) return;
  ZVVFSBaseRevAdapter* adapter = new ZVVFSBaseRevAdapter(mgr, store);
  store->dnref();
  *vfs = adapter;
  if (adapter->getFileByID(fileid, file) != BRERR_NONE) *file = NULL;
}

}  // namespace

brerror_t QXClientImportTask::copyServiceFile(IZVVQURI* uri, int level) {
  IZVSVCMultiplex* mux = NULL;
  brerror_t rc = ZVSVCMultiplex__getInstance(&mux);
  if (rc != BRERR_NONE) return rc;
  IZVVFSManager* mgr = NULL;
  rc = mux->getifc(ZVTYPE_IID_IZVVFSMANAGER, (void**)&mgr);
  mux->dnref();
  if (rc != BRERR_NONE) return rc;
  IZVVFS2* srcVFS = NULL;
  IZVVFSFile* srcFile = NULL;
  IZVVFS2* dstVFS = NULL;
  IZVVFSFile* dstFile = NULL;
  openServiceFile(mgr, m_token, uri->getDeviceid(), uri->getServiceid(), uri->getFileid(), &srcVFS, &srcFile);
  openServiceFile(mgr, m_token, m_destURI->getDeviceid(), m_destURI->getServiceid(), parentIdFor(level), &dstVFS,
                  &dstFile);
  if (!brlog__verify(srcVFS != NULL, BRLOG_FILE_NAME, __LINE__, "srcvfs != __null") ||
      !brlog__verify(srcFile != NULL, BRLOG_FILE_NAME, __LINE__, "srcfile != __null") ||
      !brlog__verify(dstVFS != NULL, BRLOG_FILE_NAME, __LINE__, "dstvfs != __null") ||
      !brlog__verify(dstFile != NULL, BRLOG_FILE_NAME, __LINE__, "dstfile != __null")) {
    rc = BRERR_INVAL;
  } else {
    const int64_t size = IZVVFSFile__getPrimaryResourceSize(srcFile);
    const int64_t mtime = srcFile->getFileModifiedTime();
    IZVVFSFile* existing = NULL;
    bool same = false;
    if ((getTaskFlags() & QXCLIENTTASK_FLAG_CHECK_EXISTING) && srcFile->getFileName() != NULL &&
        dstFile->getNamedChild(srcFile->getFileName(), &existing) == BRERR_NONE && existing != NULL) {
      same = existing->getFileModifiedTime() == mtime && IZVVFSFile__getPrimaryResourceSize(existing) == size;
      existing->dnref();
    }
    if (same) {
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "Exact match: '%s' --> %s (%llub, %llu)\n", srcFile->getFileName(),
              dstFile->getID() ? dstFile->getID() : "", (unsigned long long)size, (unsigned long long)mtime);
      rc = BRERR_SKIPPED;
    } else {
      MyFileCopyTracker* tracker = new MyFileCopyTracker(this);
      IZVVFS2Copy* copy = NULL;
      rc = ZVVFS2Copy__new(&copy, tracker);
      if (rc == BRERR_NONE) {
        rc = copy->performCopy(NULL, m_token, srcVFS, srcFile, dstVFS, dstFile);
        copy->dnref();
      }
      tracker->dnref();
    }
  }
  if (dstFile) dstFile->dnref();
  if (dstVFS) dstVFS->dnref();
  if (srcFile) srcFile->dnref();
  if (srcVFS) srcVFS->dnref();
  mgr->dnref();
  return rc;
}

MyFileCopyTracker::MyFileCopyTracker(QXClientImportTask* task)
    : m_task(task), m_cancel(task->cancelFlag()), m_bytesSent(&task->m_curSent) {
  m_task->upref();
}

MyFileCopyTracker::~MyFileCopyTracker() { m_task->dnref(); }

brerror_t MyFileCopyTracker::recordProgressEvent(const char* fileId, int64_t done, int64_t total) {
  brerror_t rc = ZVFileCopyTracker::recordProgressEvent(fileId, done, total);
  const int64_t copied = getCopiedSize();
  m_bytesSent->store(copied, std::memory_order_relaxed);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "--- Task[%s] -- Progress Updated: [%d] %lld/? (?%%)\n", m_task->getTaskID(),
          (int)m_task->getTaskState(), (long long)copied);
  return rc;
}

int MyFileCopyTracker::isCancelling() {
  if (ZVFileCopyTracker::isCancelling()) return 1;
  const QXClientTaskState_e s = m_task->getTaskState();
  if (s == QXCLIENTTASK_STATE_CANCELING || s == QXCLIENTTASK_STATE_CANCELED ||
      m_cancel->load(std::memory_order_relaxed)) {
    brerror__discard(setCancelling(1));  // always 0
    return ZVFileCopyTracker::isCancelling();
  }
  return 0;
}

// ---- results ---------------------------------------------------------------------------

QXClientImportTask::Outcome QXClientImportTask::fileOutcome(brerror_t rc, int64_t size) {
  switch (rc) {
    case BRERR_NAMEREFUSED:
    case BRERR_NAMECHARS:
    case -ZVERRCODE_INVALID_NAME:
    case -814:  // a service fault the service's table gives no name
    case -ZVERRCODE_NAMED_FILE_MISSING:
    case -ZVERRCODE_FILE_EXISTS:
    case -ZVERRCODE_NO_SUCH_FILE:
    case -ZVERRCODE_TEMPORARY:
    case -ZVERRCODE_TIMEOUT:
    case -ZVERRCODE_OUT_OF_RANGE:
    case -ZVERRCODE_INVALID_ARGUMENT:
    case -ZVERRCODE_SERVER:
    case -ZVERRCODE_CLIENT:
      return {QXCLIENTTASK_ERROR_GENERIC, false};
    case BRERR_NOSPACE: {
      if (size <= 0) return {QXCLIENTTASK_ERROR_NO_SPACE, false};
      m_oosCount++;
      if (m_oosCount >= m_maxOOS || size < m_minOOSFileSize) return {QXCLIENTTASK_ERROR_NO_SPACE, true};
      int64_t free = m_destURI ? qxsvccache__getFreeSpace(m_destURI->getDeviceid(), m_destURI->getServiceid()) : -1;
      return {QXCLIENTTASK_ERROR_NO_SPACE, !(free >= m_minOOSFreeSpace)};
    }
    case BRERR_NOCONN: return {QXCLIENTTASK_ERROR_NO_CONNECTION, false};
    case BRERR_IO: return {QXCLIENTTASK_ERROR_GENERIC, true};
    case -ZVERRCODE_NO_SPACE: return {QXCLIENTTASK_ERROR_NO_SPACE, true};
    case -ZVERRCODE_NO_SUCH_SERVICE: return {QXCLIENTTASK_ERROR_SERVICE_FAULT, true};
    case BRERR_NOTAUTH:
    case -ZVERRCODE_NO_SUCH_USER:
    case -ZVERRCODE_NOT_AUTHORIZED: return {QXCLIENTTASK_ERROR_NOT_AUTHORIZED, true};
    default: return {QXCLIENTTASK_ERROR_GENERIC, rc < -ZVERRCODE_CLIENT};
  }
}

QXClientImportTask::Outcome QXClientImportTask::folderOutcome(brerror_t rc) {
  if (rc == BRERR_NOSPACE) return {QXCLIENTTASK_ERROR_NO_SPACE, false};
  Outcome o = fileOutcome(rc, 0);
  return o;
}

void QXClientImportTask__entryId(const char* path, char* out, int size) { pathId(path, out, size); }

// ---- folders ---------------------------------------------------------------------------

const char* QXClientImportTask::folderIdAt(int level) const {
  return level >= 0 && level < 64 && m_folderIds[level] ? m_folderIds[level]->getString() : NULL;
}

void QXClientImportTask::setFolderIdAt(int level, const char* fileid) {
  if (level < 0 || level >= 64) return;
  if (m_folderIds[level]) m_folderIds[level]->dnref();
  m_folderIds[level] = fileid ? new ZVStrHeap(fileid) : NULL;
}

brerror_t QXClientImportTask::createOrGetImportOrCopyFolder(int level, const char*, const char* name, int64_t,
                                                            int64_t ctime) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- [%d/%d] Creating Folder @ %d: '%s'\n", getTaskID(),
          getTaskFileIndex() + 1, getTaskTotalFiles(), level, name);
  if (level < 0 || level >= 64 || m_destURI == NULL) return BRERR_INVAL;
  const char* deviceid = m_destURI->getDeviceid();
  const char* serviceid = m_destURI->getServiceid();
  const char* parent = parentIdFor(level);
  char ctimeText[24] = "";
  if (ctime > 0) snprintf(ctimeText, sizeof ctimeText, "%lld", (long long)ctime);
  IZVURL* url = qxsvccache__getAPIURL(deviceid, serviceid);
  if (url == NULL && g_zvsvcurl__api != NULL) {
    url = g_zvsvcurl__api;
    url->upref();
  }
  if (url == NULL) return BRERR_NOCONN;
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = ZVHTTPConnPool__getRPC(url, &rpc);
  url->dnref();
  if (rc != BRERR_NONE) return rc;
  rc = ctime > 0 ? rpc->syncOp("createFile", "valtoken", m_token, "deviceid", deviceid, "serviceid", serviceid,
                               "parentid", parent, "filename", name, "type", "1", "ctime", ctimeText, (const char*)NULL)
                 : rpc->syncOp("createFile", "valtoken", m_token, "deviceid", deviceid, "serviceid", serviceid,
                               "parentid", parent, "filename", name, "type", "1", (const char*)NULL);
  if (rc != BRERR_NONE && rpc->getLastErrorCode() == 808) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "File Exists, looking up: '%s'\n", name);
    rc = rpc->syncOp("getFile", "valtoken", m_token, "deviceid", deviceid, "serviceid", serviceid, "parentid", parent,
                     "filename", name, (const char*)NULL);
  } else if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to create file via RPC: '%s'\n", name);
  }
  if (rc != BRERR_NONE) {
    int code = rpc->getLastErrorCode();
    if (code > 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "   RPC Error Code: %d (%s)\n", code, zverrcode_tostring(code));
      rc = -code;
    } else {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "   RPC Local Error: %d (%s)\n", rc, brerror_tostring(rc));
    }
  } else {
    IZVMap* file = rpc->getArgumentMap("file");
    const char* fid = file ? file->getStringAtKey("fileid") : NULL;
    if (fid == NULL) {
      rc = BRERR_NOENT;
    } else {
      if (m_folderIds[level]) m_folderIds[level]->dnref();
      m_folderIds[level] = new ZVStrHeap(fid);
    }
    if (file) file->dnref();
  }
  rpc->dnref();
  return rc;
}

// ---- progress ------------------------------------------------------------------------

brerror_t QXClientImportTask::getTaskCurrentProgress(IQXClientTaskProgress** out) {
  const int64_t sent = m_curSent.load(std::memory_order_relaxed);
  const int64_t size = m_curSize.load(std::memory_order_relaxed);
  const int state = m_curState.load(std::memory_order_relaxed);
  const int total = getTaskTotalFiles();
  double current = size > 0 ? (double)sent * 100.0 / (double)size : 0.0;
  // Renditions may be larger than the file they come from.
  if (current > 100.0) current = 100.0;
  if (current < 0.0) current = 0.0;
  double overall = 0.0;
  if (total > 0) {
    overall = ((double)(getTaskFileIndex() + 1) * 1024.0 + (double)getBytesDone() + (double)sent) * 100.0 /
              ((double)getBytesTotal() + (double)total * 1024.0);
  }
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "--- Task[%s] -- Progress Retrieved: [%d] %lld/%lld (%.2f%%/%.2f%%)\n",
          getTaskID(), state, (long long)sent, (long long)size, current, overall);
  brmutex__lock(taskMutex());
  QXClientTaskProgress* rec = progressRecord();
  if (rec) {
    rec->setProgress((int)current);
    rec->setOverallProgress((int)overall);
    rec->setState((QXClientTaskProgressState_e)state);
  }
  brmutex__unlock(taskMutex());
  return QXClientTask::getTaskCurrentProgress(out);
}

brerror_t QXClientImportTask__create(QXClientTask** out, QXClientTaskType_e type, const char* id,
                                     QXClientTaskClass_e cls, unsigned flags, QXClientTaskReference* source,
                                     IZVURI* dest, IQXClientTaskQueue* queue) {
  if (type != QXCLIENTTASK_TYPE_IMPORT) return BRERR_NOTIMPL;
  QXClientImportTask* t = new QXClientImportTask(id, cls, flags, source, dest);
  t->attachQueue(static_cast<QXClientTaskQueue*>(queue));
  *out = t;
  return BRERR_NONE;
}
