// qxclientautoimporttask: the auto-import task, an import task that keeps a
// service folder in step with local folders.
//
// It stays listed after a run and runs again when a source folder changes
// (one folder watcher per source), when a run that ended with errors is
// retried (at most 3 times, each over 60 s after the idle tick that first
// saw the errors), after a destination change (into the new destination,
// from an empty record) and on resume.  It pauses itself while the network
// is down and resumes when it returns.  A file database (qxfilemapdb)
// records every file and folder once it went up, so a run sends only what
// is new or changed, and a failed file is tried again next time.
//
// Watchers call in on the run loop of the thread that made the task;
// ticks and runs come on "TQUEUE".  The task mutex guards the database, the
// pending change events, the folder ids and the queue pointer.  Log lines go
// to "AIMPORT".
#ifndef QXCLIENTAUTOIMPORTTASK_H
#define QXCLIENTAUTOIMPORTTASK_H

#include <atomic>
#include <vector>

#include "qxclientimporttask.h"
#include "qxfilemapdb.h"
#include "qxfseventer.h"

// The folder inside the user's caches folder that holds the databases.
#define QXAUTOIMPORT_CACHE_FOLDER QXFILEMAPDB_CACHE_FOLDER
// Retries of a run that ended with errors, and the wait before each.
#define QXAUTOIMPORT_MAX_RETRIES 3
#define QXAUTOIMPORT_RETRY_WAIT_MS 60000

class QXClientAutoImportTask final : public QXClientImportTask, public IQXFSEventSink, public IQXNetEventSink {
 public:
  // Type 3, state 5 (paused until setTaskPaused(0)).  Opens (or makes) the
  // database and adds the older JSON rows; watches each source URI that can
  // be watched and the network (paused-by-network when it is down now).
  // queue gets a reference, kept until the task is removed (notified 4 or
  // 5): the task queues its own runs while it is listed.
  QXClientAutoImportTask(const char* id, QXClientTaskClass_e cls, unsigned flags, QXClientTaskReference* source,
                         IZVURI* dest, QXClientTaskQueue* queue);

  unsigned upref() override { return QXClientImportTask::upref(); }
  unsigned dnref() override { return QXClientImportTask::dnref(); }
  // The task ids and ZVTYPE_IID_QXCLIENTAUTOIMPORTTASK (the task itself),
  // from every base.
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override { return QXClientImportTask::getifc(iid, out); }

  // Non-zero cancels; zero resumes a paused task (state 5: a fresh run,
  // retries cleared; the re-queue's result, BRERR_BADSTATE once removed) and is BRERR_BADSTATE in
  // any other state.
  BR_MUST_CHECK brerror_t setTaskPaused(int paused) override;
  // BRERR_HANDLED unchanged, BRERR_INVAL NULL; else the destination is replaced, a run in
  // progress stops at its next step, and the next idle tick starts over
  // from an empty database.  0.
  BR_MUST_CHECK brerror_t setTaskDestination(IZVURI* dest) override;
  // Removal (4, 5) detaches the watchers, closes the database (5 deletes
  // it) and lets go of the queue: a removed task never runs again.
  BR_MUST_CHECK brerror_t notifyTask(QXClientTaskNotify_e what) override;
  // The change test: 1 for a file the selection takes that is not recorded
  // or whose time or size differ, else 0; what PERFORM (after a successful
  // send) records it.  Without a database 0 (and bit 0x20 once a run).
  int notifyImportOrCopyFile(QXClientTaskNotify_e what, const char* id, const char* mime, int64_t time,
                             int64_t size) override;
  // A folder already recorded with its service id is not asked for again.
  BR_MUST_CHECK brerror_t createOrGetImportOrCopyFolder(int level, const char* id, const char* name, int64_t mtime,
                                          int64_t ctime) override;
  // Idle: keeps the events and queues a run, 0.  Otherwise (or when the
  // queue is full) BRERR_INPROGRESS; a change refused during a run queues one more run
  // when that run ends.
  BR_MUST_CHECK brerror_t notifyFSEvents(IZVIter* events) override;
  // Pauses on loss while pending or running, resumes on return when the
  // network had paused it.  0.
  BR_MUST_CHECK brerror_t notifyNetEvent(IQXNetEvent* event) override;

  // The database file, or "" without one (tests read it with sqlite3).
  std::string fileDBPath();
  int isPausedByNetwork() const { return m_pausedByNet.load(std::memory_order_relaxed); }

 private:
  ~QXClientAutoImportTask() override;
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t loadFileDB();
  void closeFileDB(int unlinkfile);
  int notifyImportOrCopyFilePriv(QXClientTaskNotify_e what, const char* id, const char* mime, int64_t mtime,
                                 int64_t size, VQFileMapNode** out);
  void recordNoDatabase();
  // Half-made files go into the database as well, so a later run (of this
  // process or the next) removes them; without a database, the task's own.
  int sentBefore(const char* id) override;
  void rememberLeftover(const qxfilemapdb__leftover_t& leftover) override;
  void forgetLeftover(const qxfilemapdb__leftover_t& leftover) override;
  std::vector<qxfilemapdb__leftover_t> leftovers() override;
  // The file being sent goes into the database, so that the next run, of
  // this process or the next after a kill, settles what it left.
  void rememberSending(const qxfilemapdb__sending_t& sending) override;
  void forgetSending(const qxfilemapdb__sending_t& sending) override;
  std::vector<qxfilemapdb__sending_t> sendings() override;
  BR_MUST_CHECK brerror_t queueRun(QXClientTaskState_e fallback);
  // The queue with a new reference while the task is listed, else NULL.
  QXClientTaskQueue* listingQueue();
  // Puts one run on the queue: its result, or BRERR_BADSTATE once unlisted.
  BR_MUST_CHECK brerror_t reQueue();
  void releaseQueue();
  void onTick();
  void startOverIfDestinationChanged();
  void detachWatchers();
  void watchSources();

  QXFileMapDB* m_db;
  std::vector<IQXFSEventer*> m_watchers;
  IQXNetEventer* m_net;
  QXClientTaskQueue* m_queue;  // NULL once removed from the queue
  int64_t m_retryMark;  // queue tick of the first idle tick that saw errors; 0 none
  int m_retries;
  std::atomic<int> m_pausedByNet;
  std::atomic<int> m_destChanged;
  std::atomic<int> m_missedChange;  // a change was refused during a run
  std::atomic<int> m_running;       // between a run's start and end
  int m_noDBRecorded;               // this run met no database
  std::atomic<int> m_dbError;       // why the database could not be opened, 0 when it was
  IZVIter* m_pending;
};

// The queue's factory for auto-import tasks (type 3; BRERR_NOTIMPL otherwise).
BR_MUST_CHECK brerror_t QXClientAutoImportTask__create(QXClientTask** out, QXClientTaskType_e type, const char* id,
                                         QXClientTaskClass_e cls, unsigned flags, QXClientTaskReference* source,
                                         IZVURI* dest, IQXClientTaskQueue* queue);

#endif
