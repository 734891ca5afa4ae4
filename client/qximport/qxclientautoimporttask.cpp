#include "qxclientautoimporttask.h"

#include <string.h>

#include "brlog.h"
#include "pffolders.h"
#include "zvstr.h"

static const char kDomain[] = "AIMPORT";

namespace {

std::string database_folder() {
  std::string folder;
  return qxfilemapdb__folder(&folder) == BRERR_NONE ? folder : "";
}

// Puts node in place of id's rows.  A row that cannot be written makes the
// next pass take the file again, so the failure is logged.
void replaceRow(QXFileMapDB* db, const char* id, const VQFileMapNode* node, const char* taskID) {
  brerror_t rc = qxfilemapdb__remove(db, id);
  const brerror_t put = qxfilemapdb__put(db, node);
  if (rc == BRERR_NONE) rc = put;
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s]File DB row of '%s' not replaced: %d (%s)\n", taskID, id, (int)rc,
            brerror_tostring(rc));
}

}  // namespace

QXClientAutoImportTask::QXClientAutoImportTask(const char* id, QXClientTaskClass_e cls, unsigned flags,
                                               QXClientTaskReference* source, IZVURI* dest, QXClientTaskQueue* queue)
    : QXClientImportTask(id, QXCLIENTTASK_TYPE_AUTOIMPORT, cls, flags, source, dest),
      m_db(NULL),
      m_net(NULL),
      m_queue(queue),
      m_retryMark(0),
      m_retries(0),
      m_pausedByNet(0),
      m_destChanged(0),
      m_missedChange(0),
      m_running(0),
      m_noDBRecorded(0),
      m_dbError(BRERR_NONE),
      m_pending(NULL) {
  if (m_queue) m_queue->upref();
  setState(QXCLIENTTASK_STATE_CANCELED);
  brmutex__lock(taskMutex());
  brerror_t rc = loadFileDB();
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s]Error loading file map: %d (%s)\n", getTaskID(), (int)rc,
            brerror_tostring(rc));
  else
    qxfilemapdb__migrateJSON(m_db, qxfilemapdb__jsonPathFor(database_folder().c_str(), getTaskID()).c_str());
  brmutex__unlock(taskMutex());
  watchSources();
}

void QXClientAutoImportTask::watchSources() {
  IQXClientTaskReference* src = NULL;
  IZVIter* uris = NULL;
  if (getTaskSource(&src) == BRERR_NONE) {
    if (src->iterateReferenceURIs(&uris) != BRERR_NONE) uris = NULL;
    src->dnref();
  }
  zvtype_t t = ZVTYPE_IID_IZVURI;
  void* v = NULL;
  while (uris != NULL && uris->getNext(&t, &v) == BRERR_NONE) {
    IZVURI* uri = static_cast<IZVURI*>(v);
    IQXFSEventer* w = NULL;
    if (uri != NULL && QXFSEventer__new(&w, uri, 0) == BRERR_NONE) {
      brerror__discard(w->addFSEventSink(this, 0));  // always 0
      m_watchers.push_back(w);
    } else if (uri != NULL) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Source not watched: %s\n", getTaskID(), ZVURI__text(uri, "?").c_str());
    }
    if (uri != NULL) uri->dnref();
    t = ZVTYPE_IID_IZVURI;
  }
  if (uris != NULL) uris->dnref();
  if (QXNetEventer__new(&m_net, 0) == BRERR_NONE) {
    brerror__discard(m_net->addNetEventSink(this, 0));  // always 0
    if (!m_net->isNetAvailable()) m_pausedByNet.store(1, std::memory_order_relaxed);
  } else {
    m_net = NULL;
  }
}

QXClientAutoImportTask::~QXClientAutoImportTask() {
  detachWatchers();
  closeFileDB(0);
  if (m_pending) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Freeing task with pending tasks!\n", getTaskID());
    m_pending->dnref();
  }
  if (m_queue) m_queue->dnref();
}

void* QXClientAutoImportTask::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_QXCLIENTAUTOIMPORTTASK) return static_cast<QXClientTask*>(this);
  return QXClientImportTask::ifcfor(iid);
}

// ---- the database ----------------------------------------------------------------------

brerror_t QXClientAutoImportTask::loadFileDB() {
  if (m_db != NULL) return BRERR_INVAL;
  // The design's fallback beside the source needs a service multiplexer,
  // which no program installs: without a caches folder there is none.
  std::string folder;
  brerror_t made = qxfilemapdb__folder(&folder);
  if (made != BRERR_NONE) {
    m_dbError.store(made, std::memory_order_relaxed);
    return made;
  }
  std::string path = qxfilemapdb__pathFor(folder.c_str(), getTaskID());
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]*** loadFileMap {\n", getTaskID());
  brerror_t rc = qxfilemapdb__open(&m_db, path.c_str(), getTaskID());
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]*** }\n", getTaskID());
  if (rc != BRERR_NONE) m_db = NULL;
  m_dbError.store(rc, std::memory_order_relaxed);
  return rc;
}

void QXClientAutoImportTask::closeFileDB(int unlinkfile) {
  if (m_db == NULL) return;
  __brlog(kDomain, BRLOG_SEVERITY_INFO, unlinkfile ? "[%s]Unlinked DB: '%s'\n" : "[%s]Closed DB: '%s'\n",
          getTaskID(), qxfilemapdb__path(m_db));
  qxfilemapdb__close(m_db, unlinkfile);
  m_db = NULL;
}

std::string QXClientAutoImportTask::fileDBPath() {
  brmutex__lock(taskMutex());
  std::string p = m_db ? qxfilemapdb__path(m_db) : "";
  brmutex__unlock(taskMutex());
  return p;
}

// ---- the change test -------------------------------------------------------------------

void QXClientAutoImportTask::recordNoDatabase() {
  IQXClientTaskReference* src = NULL;
  IZVURI* uri = NULL;
  if (getTaskSource(&src) == BRERR_NONE) {
    uri = src->getReferenceURI();
    src->dnref();
  }
  // With why the records could not be kept, so the pages can say it.
  const brerror_t why = (brerror_t)m_dbError.load(std::memory_order_relaxed);
  brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_SOURCE, uri,
                                       why != BRERR_NONE ? why : BRERR_NOFILE));  // a run of errors is logged there
  if (uri) uri->dnref();
}

int QXClientAutoImportTask::notifyImportOrCopyFilePriv(QXClientTaskNotify_e what, const char* id, const char* mime,
                                                       int64_t mtime, int64_t size, VQFileMapNode** out) {
  if (!QXClientImportTask::notifyImportOrCopyFile(what, id, mime, mtime, size)) return 0;
  brmutex__lock(taskMutex());
  if (m_db == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s]No file DB!\n", getTaskID());
    m_noDBRecorded = 1;  // the run's end records it once
    brmutex__unlock(taskMutex());
    return 0;
  }
  // An unchanged file, the common case of a run, needs only its time and
  // size, and a new one nothing more; a row to change or hand out is read
  // whole below.
  brerror_t known = BRERR_NONE;
  if (out == NULL) {
    int64_t haveTime = 0, haveSize = 0;
    known = qxfilemapdb__findTimes(m_db, id, &haveTime, &haveSize);
    if (known == BRERR_NONE && haveTime == mtime && haveSize == size) {
      brmutex__unlock(taskMutex());
      return 0;
    }
  }
  VQFileMapNode* node = NULL;
  int take = 0;
  if (known != BRERR_NONE || qxfilemapdb__find(m_db, id, &node) != BRERR_NONE) {
    if (what == QXCLIENTTASK_NOTIFY_PERFORM) {
      node = new VQFileMapNode(id, mtime, size, NULL, NULL);
      brerror_t r = qxfilemapdb__put(m_db, node);
      if (r != BRERR_NONE)
        __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s]File DB node collision '%s': %d (%s)\n", getTaskID(), id, (int)r,
                brerror_tostring(r));
    }
    take = 1;
  } else if (node->mtime != mtime || node->size != size) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, "[%s]Mismatch: '%s',%lld,%lld != '%s',%lld,%lld\n", getTaskID(), id,
            (long long)mtime, (long long)size, node->getID(), (long long)node->mtime, (long long)node->size);
    if (what == QXCLIENTTASK_NOTIFY_PERFORM) {
      node->mtime = mtime;
      node->size = size;
      replaceRow(m_db, id, node, getTaskID());
    }
    take = 1;
  }
  // A file taken is sent next, which may take long: the lock goes first.
  if (take) qxfilemapdb__endRead(m_db);
  brmutex__unlock(taskMutex());
  if (out != NULL) *out = node;
  else if (node != NULL) node->dnref();
  return take;
}

int QXClientAutoImportTask::notifyImportOrCopyFile(QXClientTaskNotify_e what, const char* id, const char* mime,
                                                   int64_t time, int64_t size) {
  return notifyImportOrCopyFilePriv(what, id, mime, time, size, NULL);
}

brerror_t QXClientAutoImportTask::createOrGetImportOrCopyFolder(int level, const char* id, const char* name,
                                                                int64_t mtime, int64_t ctime) {
  const char* have = folderIdAt(level);
  if (have != NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Existing fileid at this level! '%s' [%s]\n", getTaskID(), name,
            have);
    return BRERR_NONE;
  }
  VQFileMapNode* node = NULL;
  notifyImportOrCopyFilePriv(QXCLIENTTASK_NOTIFY_PERFORM, id, NULL, mtime, 0, &node);
  if (node == NULL) return BRERR_NONE;  // no database: the files go to the parent's folder
  brerror_t rc = BRERR_NONE;
  if (node->getFileID() != NULL) {
    setFolderIdAt(level, node->getFileID());
  } else {
    brmutex__lock(taskMutex());
    qxfilemapdb__endRead(m_db);  // the service is asked next
    brmutex__unlock(taskMutex());
    rc = QXClientImportTask::createOrGetImportOrCopyFolder(level, id, name, mtime, ctime);
    if (rc == BRERR_NONE && folderIdAt(level) != NULL) {
      node->setFileID(folderIdAt(level));
      brmutex__lock(taskMutex());
      if (m_db != NULL) {
        replaceRow(m_db, id, node, getTaskID());
      }
      brmutex__unlock(taskMutex());
    }
  }
  node->dnref();
  return rc;
}

// ---- notifications ---------------------------------------------------------------------

// The file database holds a row for every file a run has sent; a file
// taken again with its row still there has changed since.
int QXClientAutoImportTask::sentBefore(const char* id) {
  int64_t mtime = 0, size = 0;
  brmutex__lock(taskMutex());
  const bool known = m_db != NULL && qxfilemapdb__findTimes(m_db, id, &mtime, &size) == BRERR_NONE;
  brmutex__unlock(taskMutex());
  return known ? 1 : 0;
}

void QXClientAutoImportTask::rememberLeftover(const qxfilemapdb__leftover_t& leftover) {
  QXClientImportTask::rememberLeftover(leftover);
  brmutex__lock(taskMutex());
  if (m_db != NULL && qxfilemapdb__putLeftover(m_db, leftover) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Half-made file %s kept for this process only\n", getTaskID(),
            leftover.fileid.c_str());
  brmutex__unlock(taskMutex());
}

void QXClientAutoImportTask::forgetLeftover(const qxfilemapdb__leftover_t& leftover) {
  QXClientImportTask::forgetLeftover(leftover);
  brmutex__lock(taskMutex());
  // A row left behind only costs the next run one more removeFile (804).
  if (m_db != NULL && qxfilemapdb__removeLeftover(m_db, leftover) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Half-made file %s still listed\n", getTaskID(),
            leftover.fileid.c_str());
  brmutex__unlock(taskMutex());
}

std::vector<qxfilemapdb__leftover_t> QXClientAutoImportTask::leftovers() {
  std::vector<qxfilemapdb__leftover_t> list;
  brmutex__lock(taskMutex());
  brerror_t rc = m_db != NULL ? qxfilemapdb__leftovers(m_db, &list) : BRERR_INVAL;
  brmutex__unlock(taskMutex());
  return rc == BRERR_NONE ? list : QXClientImportTask::leftovers();
}

void QXClientAutoImportTask::rememberSending(const qxfilemapdb__sending_t& sending) {
  brmutex__lock(taskMutex());
  // Without the row a kill now leaves a half-made file only an upload of
  // the same name replaces.
  if (m_db != NULL && qxfilemapdb__putSending(m_db, sending) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Upload of '%s' not recorded\n", getTaskID(), sending.name.c_str());
  brmutex__unlock(taskMutex());
}

void QXClientAutoImportTask::forgetSending(const qxfilemapdb__sending_t& sending) {
  brmutex__lock(taskMutex());
  // A row left behind only costs the next run one more look-up.
  if (m_db != NULL && qxfilemapdb__removeSending(m_db, sending) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Upload of '%s' still recorded\n", getTaskID(), sending.name.c_str());
  brmutex__unlock(taskMutex());
}

std::vector<qxfilemapdb__sending_t> QXClientAutoImportTask::sendings() {
  std::vector<qxfilemapdb__sending_t> list;
  brmutex__lock(taskMutex());
  brerror_t rc = m_db != NULL ? qxfilemapdb__sendings(m_db, &list) : BRERR_INVAL;
  brmutex__unlock(taskMutex());
  return rc == BRERR_NONE ? list : std::vector<qxfilemapdb__sending_t>();
}

void QXClientAutoImportTask::startOverIfDestinationChanged() {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]Retrying import with new destination...\n", getTaskID());
  m_destChanged.store(0, std::memory_order_relaxed);
  // The half-made files stand in the old destination whatever the new one
  // is: the fresh database keeps them.
  std::vector<qxfilemapdb__leftover_t> kept = leftovers();
  brmutex__lock(taskMutex());
  closeFileDB(1);
  brerror_t rc = loadFileDB();
  for (const qxfilemapdb__leftover_t& l : kept) {
    if (m_db != NULL && qxfilemapdb__putLeftover(m_db, l) != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Half-made file %s forgotten\n", getTaskID(), l.fileid.c_str());
  }
  brmutex__unlock(taskMutex());
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s]Error loading file map: %d (%s)\n", getTaskID(), (int)rc,
            brerror_tostring(rc));
  setCanceled(0);
  brerror__discard(queueRun(QXCLIENTTASK_STATE_FINISHED));  // a refusal is logged; the next tick asks again
}

// Puts one more run on the queue, shown as pending until it starts.  When
// the queue refuses it (full, or no queue) the task goes back to fallback,
// so it does not look busy for ever and the next tick or change asks again.
brerror_t QXClientAutoImportTask::queueRun(QXClientTaskState_e fallback) {
  setState(QXCLIENTTASK_STATE_PENDING);
  // A run not yet begun finds the task pending and serves this request too
  // (a restored or new task's first run and its resume are one run).
  if (queuedRuns() > 0) return BRERR_NONE;
  brerror_t rc = reQueue();
  if (rc != BRERR_NONE) setState(fallback);
  return rc;
}

QXClientTaskQueue* QXClientAutoImportTask::listingQueue() {
  brmutex__lock(taskMutex());
  QXClientTaskQueue* q = m_queue;
  if (q != NULL) q->upref();
  brmutex__unlock(taskMutex());
  return q;
}

brerror_t QXClientAutoImportTask::reQueue() {
  QXClientTaskQueue* q = listingQueue();
  if (q == NULL) return BRERR_BADSTATE;
  brerror_t rc = q->reQueueTask(this);
  q->dnref();
  return rc;
}

// The queue lists the task while the task holds the queue: the task lets go
// once it is unlisted, or neither would ever be freed.
void QXClientAutoImportTask::releaseQueue() {
  brmutex__lock(taskMutex());
  QXClientTaskQueue* q = m_queue;
  m_queue = NULL;
  brmutex__unlock(taskMutex());
  if (q != NULL) q->dnref();
}

void QXClientAutoImportTask::onTick() {
  if (getTaskState() != QXCLIENTTASK_STATE_FINISHED) return;
  QXClientTaskQueue* q = listingQueue();
  if (q == NULL) return;
  const int64_t now = q->currentTicks();
  q->dnref();
  // A new destination wins over retries: the next run sends everything
  // there anyway, and exhausted retries must not hold it back for ever.
  if (m_destChanged.load(std::memory_order_relaxed)) {
    startOverIfDestinationChanged();
    return;
  }
  if (getTaskErrorCount() <= 0) return;
  if (m_retryMark == 0) {
    m_retryMark = now > 0 ? now : 1;
  } else if (now - m_retryMark > QXAUTOIMPORT_RETRY_WAIT_MS && m_retries < QXAUTOIMPORT_MAX_RETRIES) {
    m_retries++;
    m_retryMark = 0;
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]Retrying import #%d...\n", getTaskID(), m_retries);
    if (queueRun(QXCLIENTTASK_STATE_FINISHED) != BRERR_NONE) m_retries--;
  }
}

void QXClientAutoImportTask::detachWatchers() {
  std::vector<IQXFSEventer*> watchers;
  IQXNetEventer* net = NULL;
  brmutex__lock(taskMutex());
  watchers.swap(m_watchers);
  net = m_net;
  m_net = NULL;
  brmutex__unlock(taskMutex());
  for (IQXFSEventer* w : watchers) {
    brerror__discard(w->removeFSEventSink(this));  // BRERR_NOENT: never listed
    w->dnref();
  }
  if (net != NULL) {
    brerror__discard(net->removeNetEventSink(this));  // BRERR_NOENT: never listed
    net->dnref();
  }
}

brerror_t QXClientAutoImportTask::notifyTask(QXClientTaskNotify_e what) {
  switch (what) {
    case QXCLIENTTASK_NOTIFY_TICK:
      onTick();
      break;
    case QXCLIENTTASK_NOTIFY_RUN_START: {
      // Every run walks all sources, so a refusal before it is covered.
      m_missedChange.store(0, std::memory_order_relaxed);
      m_running.store(1, std::memory_order_relaxed);
      brmutex__lock(taskMutex());
      m_noDBRecorded = 0;
      // Without the copy the run still works, asking the file per look-up.
      if (m_db != NULL && qxfilemapdb__copyTimes(m_db) != BRERR_NONE)
        __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]File map not copied for the run\n", getTaskID());
      IZVIter* pending = m_pending;
      m_pending = NULL;
      brmutex__unlock(taskMutex());
      if (pending != NULL) {
        __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]Always falling back to full import!\n", getTaskID());
        pending->dnref();
      }
      break;
    }
    case QXCLIENTTASK_NOTIFY_RUN_END: {
      brmutex__lock(taskMutex());
      qxfilemapdb__endRead(m_db);  // an idle task holds no lock on its file
      qxfilemapdb__dropTimes(m_db);  // nor a copy of it
      bool nodb = m_noDBRecorded != 0;
      brmutex__unlock(taskMutex());
      // Importing nothing must not look like "nothing changed".
      if (nodb) recordNoDatabase();
      if (getTaskErrorCount() == 0) clearTaskFlags(QXCLIENTTASK_FLAG_CHECK_EXISTING);
      m_running.store(0, std::memory_order_relaxed);
      if (m_missedChange.exchange(0, std::memory_order_relaxed)) {
        __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]Changes arrived during the run, running again\n", getTaskID());
        // A paused task keeps its state: the run it queues only confirms it.
        brerror_t rc =
            getTaskState() == QXCLIENTTASK_STATE_FINISHED ? queueRun(QXCLIENTTASK_STATE_FINISHED) : reQueue();
        if (rc != BRERR_NONE)
          __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s]Can't queue the run again: %d (%s)\n", getTaskID(), (int)rc,
                  brerror_tostring(rc));
      }
      break;
    }
    case QXCLIENTTASK_NOTIFY_REMOVED:
    case QXCLIENTTASK_NOTIFY_FORGET:
      detachWatchers();
      brmutex__lock(taskMutex());
      if (m_db != NULL && what == QXCLIENTTASK_NOTIFY_FORGET)
        __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]Deleting file map: %s\n", getTaskID(), qxfilemapdb__path(m_db));
      closeFileDB(what == QXCLIENTTASK_NOTIFY_FORGET);
      brmutex__unlock(taskMutex());
      releaseQueue();
      break;
    default:
      break;
  }
  return BRERR_NONE;
}

brerror_t QXClientAutoImportTask::notifyFSEvents(IZVIter* events) {
  QXClientTaskState_e state = getTaskState();
  brmutex__lock(taskMutex());
  if (state == QXCLIENTTASK_STATE_FINISHED && m_pending == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s] *** RECEIVED FS EVENTS: %p ***\n", getTaskID(), (void*)events);
    events->upref();
    m_pending = events;
    brmutex__unlock(taskMutex());
    if (queueRun(QXCLIENTTASK_STATE_FINISHED) == BRERR_NONE) return BRERR_NONE;
    // No run will take them: the watcher keeps them for its next window.
    brmutex__lock(taskMutex());
    IZVIter* kept = m_pending;
    m_pending = NULL;
    brmutex__unlock(taskMutex());
    if (kept != NULL) kept->dnref();
    return BRERR_INPROGRESS;
  }
  if (state == QXCLIENTTASK_STATE_FINISHED)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] *** RECEIVED FS EVENTS: %p -- BUT I ALREADY HAVE SOME!!! ***\n",
            getTaskID(), (void*)events);
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] *** NOT READY TO RECEIVE FS EVENTS: %p ***\n", getTaskID(),
          (void*)events);
  // The watcher drops what we refuse; a run in progress may already have
  // passed the changed file, so it runs once more when it ends.
  if (m_running.load(std::memory_order_relaxed)) m_missedChange.store(1, std::memory_order_relaxed);
  brmutex__unlock(taskMutex());
  return BRERR_INPROGRESS;
}

brerror_t QXClientAutoImportTask::notifyNetEvent(IQXNetEvent* event) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s] *** RECEIVED NET EVENT ***\n", getTaskID());
  if (event == NULL || event->getNetEventNum() != 1) return BRERR_NONE;
  switch (getTaskState()) {
    case QXCLIENTTASK_STATE_CANCELING:
    case QXCLIENTTASK_STATE_CANCELED:
    case QXCLIENTTASK_STATE_FINISHED:
      if (event->isNetAvailable() && m_pausedByNet.load(std::memory_order_relaxed)) {
        __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]Network available, unpausing task...\n", getTaskID());
        m_pausedByNet.store(0, std::memory_order_relaxed);
        brerror__discard(setTaskPaused(0));  // its failures are logged there
      }
      break;
    case QXCLIENTTASK_STATE_PENDING:
    case QXCLIENTTASK_STATE_PREPARING:
    case QXCLIENTTASK_STATE_RUNNING:
      if (!event->isNetAvailable() && !m_pausedByNet.load(std::memory_order_relaxed)) {
        __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]Network unavailable, pausing task...\n", getTaskID());
        brerror__discard(setTaskPaused(1));  // refused only in a state the task never enters
        m_pausedByNet.store(1, std::memory_order_relaxed);
      }
      break;
    default:
      break;
  }
  return BRERR_NONE;
}

// ---- pause and destination -------------------------------------------------------------

brerror_t QXClientAutoImportTask::setTaskPaused(int paused) {
  if (paused) return cancelTask();
  if (getTaskState() != QXCLIENTTASK_STATE_CANCELED) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s]Can't un-cancel autoimport in state: %d\n", getTaskID(),
            (int)getTaskState());
    return BRERR_BADSTATE;
  }
  setCanceled(0);
  m_retries = 0;
  m_retryMark = 0;
  return queueRun(QXCLIENTTASK_STATE_CANCELED);
}

brerror_t QXClientAutoImportTask::setTaskDestination(IZVURI* dest) {
  brerror_t rc = QXClientTask::setTaskDestination(dest);
  if (rc == BRERR_HANDLED || rc == BRERR_INVAL) return rc;
  replaceDestination(dest);
  setCanceled(1);
  m_destChanged.store(1, std::memory_order_relaxed);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Destination Changed: %s\n", getTaskID(), ZVURI__text(dest, "?").c_str());
  return BRERR_NONE;
}

brerror_t QXClientAutoImportTask__create(QXClientTask** out, QXClientTaskType_e type, const char* id,
                                         QXClientTaskClass_e cls, unsigned flags, QXClientTaskReference* source,
                                         IZVURI* dest, IQXClientTaskQueue* queue) {
  if (type != QXCLIENTTASK_TYPE_AUTOIMPORT) return BRERR_NOTIMPL;
  *out = new QXClientAutoImportTask(id, cls, flags, source, dest, static_cast<QXClientTaskQueue*>(queue));
  return BRERR_NONE;
}
