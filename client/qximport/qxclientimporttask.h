// qxclientimporttask: the import task, which copies everything its source
// reference names into one folder of a storage service.  A run has two
// passes over the sources: prepare counts the files and bytes to send (for
// the overall progress), perform walks again and uploads each regular file
// through the upload pipeline, mirroring the folders when the task asks for
// it.  Each file's result becomes error bits and a decision to go on or stop
// the walk of that source.  Service sources (service URIs) are copied
// service to service, resource by resource, through the VFSs the installed
// service multiplexer hands out; no program installs one, so there they
// fail at the walk with bit 0x20.
//
// A one-shot import made by a queue that saves its state keeps, in a small
// database of its own (qxfilemapdb, named after the task), the file it is
// sending and the half-made service files it could not remove, so that a
// kill of the program, an outage or a refusal never leaves one for good:
// the next run, a later tick or the next start of the queue (which takes
// the task back) removes or settles each.
//
// Runs on "TQUEUE"; the pages read progress from the main thread through
// atomics and snapshots.  Log lines go to "IMPORT".
#ifndef QXCLIENTIMPORTTASK_H
#define QXCLIENTIMPORTTASK_H

#include <atomic>
#include <vector>

#include "brftw.h"
#include "qxclienttask.h"
#include "qxclienttaskqueue.h"
#include "qxfilemapdb.h"
#include "qximport.h"
#include "qxvfsftw.h"
#include "zvfilecopytracker.h"
#include "zvvquri.h"

// Both walks stop reading folders this deep; a folder left unread records
// an error with bit 0x20 and its URL.
#define QXCLIENTIMPORTTASK_MAX_DEPTH 63
// Out-of-space policy defaults (properties "import.max_out_of_space_errors",
// "import.min_out_of_space_file_size_to_retry",
// "import.min_out_of_space_free_space_to_retry").
#define QXCLIENTIMPORTTASK_MAX_OOS_ERRORS 10
#define QXCLIENTIMPORTTASK_MIN_OOS_RETRY_SIZE 10485760
#define QXCLIENTIMPORTTASK_MIN_OOS_FREE_SPACE 10485760
// Sends of one file that changed while it was read before it is reported
// (BRERR_EOF, "the file changed while it was sent").
#define QXCLIENTIMPORTTASK_MAX_SENDS 3

class QXClientImportTask : public QXClientTask {
 public:
  // An import task (type 1).  With all three media flags set, class "music"
  // keeps 0x10 only, "photo" 0x20 and 0x40, "movie" 0x40; other classes
  // keep them all.  source and dest (may be NULL) get references.
  QXClientImportTask(const char* id, QXClientTaskClass_e cls, unsigned flags, QXClientTaskReference* source,
                     IZVURI* dest);

  // The reference the task was made with (new reference; out may be NULL);
  // BRERR_NOENT when none.
  BR_MUST_CHECK brerror_t getTaskSource(IQXClientTaskReference** out) override;
  // 0 and a snapshot with the current file's percent (0-100) and the run's
  // overall percent; BRERR_NOENT without a progress record.
  BR_MUST_CHECK brerror_t getTaskCurrentProgress(IQXClientTaskProgress** out) override;
  // States 0, 1, 2, 6: prepare and perform (1 -> 2 -> 6, or 5 when cancelled
  // meanwhile); 4 and 5: state 5; 3: nothing.  A one-shot import in 4 or 5,
  // or one whose run was asked only to settle (a tick, a take-back), first
  // removes or settles the half-made files its records name, and does
  // nothing else.
  void runTask(const char* valtoken) override;
  // A one-shot import (type 1): non-zero cancels; zero in state 5, or in 6
  // after a run with errors, runs it again from the start (state 0, the
  // cut's record dropped; the queue's put result, BRERR_BADSTATE once removed from
  // its queue), and is BRERR_BADSTATE in any other state.  Other kinds: as the base.
  BR_MUST_CHECK brerror_t setTaskPaused(int paused) override;
  // A one-shot import: a tick while it has ended with half-made files still
  // recorded (the service did not answer or refused their removal) queues
  // a run that only settles them, after 1, 2, 4 ... 32 ticks; removal (4,
  // 5) lets go of the queue.  0.
  BR_MUST_CHECK brerror_t notifyTask(QXClientTaskNotify_e what) override;
  // For the queue taking a saved one-shot import back at its start: the
  // task gets state, and with interrupted (the program ended while it was
  // under way) state 5 and one error (bit 0x1, BRERR_INTR, its first source location) that says
  // so; its next run only settles what it left.  Before the task is queued.
  void takeBack(QXClientTaskState_e state, int interrupted);
  // For the same: the counts its last run showed (files counted, files
  // done, files skipped), until its next run counts again.
  void restoreCounts(int totalFiles, int fileIndex, int skipCount);
  // For the factory: the queue that lists a one-shot import (a reference,
  // kept until the task is removed), which it re-queues itself on and
  // whose saved state says whether it keeps records.
  void attachQueue(QXClientTaskQueue* queue);
  // For the queue removing a one-shot import that keeps records: from now
  // on it opens none, and what they still name goes to the queue's keeper
  // of leftovers (QXClientTaskQueue::keepLeftovers) at once, or, while a run
  // has them open, when that run ends; its record file is then deleted (it
  // stays, logged, only when the keeper's records fail).  Before the
  // removal notice.
  void leaveQueue();
  // For the queue's keeper: adds the rows to its records and queues a run
  // that settles them.  0; else the records' failure (logged), and the rows
  // written so far stay.
  BR_MUST_CHECK brerror_t adoptRecords(const std::vector<qxfilemapdb__leftover_t>& leftovers,
                                       const std::vector<qxfilemapdb__sending_t>& sendings);
  // Whether the program's end cut its last run (as takeBack was told).
  int wasInterrupted() const { return m_interrupted.load(std::memory_order_relaxed); }
  // The half-made files its records still name, as its last run or settle
  // left them (0 without records; 1 for a task taken back until its settle
  // run has read them).
  int unsettledFiles() const { return m_unsettled.load(std::memory_order_relaxed); }

  // Non-zero to take a file: no media flags, mime NULL, or mime's kind
  // selected by the flags.  The walks pass mime NULL when the task has no
  // media flags (the type is then not looked up).
  virtual int notifyImportOrCopyFile(QXClientTaskNotify_e what, const char* id, const char* mime, int64_t time,
                                     int64_t size);
  // Creates (or, when it exists, finds) folder name in the folder of level
  // - 1 and keeps its id for level.  0, a negated fault code, a local error,
  // or BRERR_NOENT when the reply holds no "fileid".
  BR_MUST_CHECK virtual brerror_t createOrGetImportOrCopyFolder(int level, const char* id, const char* name, int64_t mtime,
                                                  int64_t ctime);

  // The walks' callbacks (brftw); context is the task.
  static int prepareWalkCB(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw, void* context);
  static int performWalkCB(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw, void* context);
  // The service walks' callbacks (qxvfsftw); context is the task.
  static int prepareCopyWalkCB(const char* path, IZVVFSFile* file, IZVVQURI* uri, int kind, qxvfsftw_s* ftw,
                               void* context);
  static int performCopyWalkCB(const char* path, IZVVFSFile* file, IZVVQURI* uri, int kind, qxvfsftw_s* ftw,
                               void* context);

 protected:
  QXClientImportTask(const char* id, QXClientTaskType_e type, QXClientTaskClass_e cls, unsigned flags,
                     QXClientTaskReference* source, IZVURI* dest);
  ~QXClientImportTask() override;

  void prepareImportOrCopy(const char* valtoken);
  void performImportOrCopy(const char* valtoken);
  // Half-made service files the pipeline created and could not remove (the
  // service went away mid-upload).  Each is kept until the start of a later
  // run removes it, so that it never stands for the file.  The import task
  // keeps them in memory; the auto-import task also in its database.  Run
  // thread only.
  // Non-zero when the file of entry id went to the service in an earlier
  // run (so the service's file of its name is this file's older copy and
  // may be replaced).  The import task keeps no such record: 0.
  virtual int sentBefore(const char* id);
  virtual void rememberLeftover(const qxfilemapdb__leftover_t& leftover);
  virtual void forgetLeftover(const qxfilemapdb__leftover_t& leftover);
  virtual std::vector<qxfilemapdb__leftover_t> leftovers();
  // The file being sent, for a later run after a kill: recorded just before
  // its service file is created, dropped once its upload has ended either
  // way.  The import task keeps no such record (a process that ended took
  // it along): these do nothing, and the list is empty.  Run thread only.
  virtual void rememberSending(const qxfilemapdb__sending_t& sending);
  virtual void forgetSending(const qxfilemapdb__sending_t& sending);
  virtual std::vector<qxfilemapdb__sending_t> sendings();
  // The service id of the folder mirrored at level (borrowed), or NULL.
  const char* folderIdAt(int level) const;
  // Keeps a copy of fileid as the folder mirrored at level.
  void setFolderIdAt(int level, const char* fileid);

 private:
  friend class MyFileCopyTracker;
  struct Outcome {
    unsigned bits;
    bool stop;
  };
  // The file performFile is sending, as the pipeline's creating callback
  // fills it in.
  struct Sending {
    QXClientImportTask* task;
    qxfilemapdb__sending_t row;
    bool recorded;
  };
  void init();
  bool resolveToken(const char* valtoken);
  void releaseRun();
  void setDestinationURI();
  IZVIter* sourceURIs();
  int prepareEntry(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw);
  int performEntry(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw);
  int performFolder(const char* path, const brftw_stat_s* st, brftw_s* ftw);
  int performFile(const char* path, const brftw_stat_s* st, brftw_s* ftw);
  BR_MUST_CHECK brerror_t sendUnchanged(qximport__args_t* args, const char* path, const char* id,
                                        const brftw_stat_s* st);
  bool removeTornCopy(const qxfilemapdb__sending_t& row);
  bool serviceAnswers(const qximport__args_t* upload, const char* name);
  int commonEntryRule(const char* name, int level);
  int prepareCopyEntry(IZVVFSFile* file, int kind, qxvfsftw_s* ftw);
  int performCopyEntry(const char* path, IZVVFSFile* file, IZVVQURI* uri, int kind, qxvfsftw_s* ftw);
  int performCopyFolder(IZVVFSFile* file, qxvfsftw_s* ftw);
  int performCopyFile(const char* path, IZVVFSFile* file, IZVVQURI* uri, qxvfsftw_s* ftw);
  BR_MUST_CHECK brerror_t copyServiceFile(IZVVQURI* uri, int level);
  bool destinationKnown();
  void setCurrentFile(int64_t size, IZVURI* source);
  void walkSource(IZVURI* uri, bool perform);
  const char* parentIdFor(int level);
  Outcome fileOutcome(brerror_t rc, int64_t size);
  Outcome folderOutcome(brerror_t rc);
  // Counts one error of path with bits and code (why, 0: none given).
  BR_MUST_CHECK brerror_t recordFailure(unsigned bits, const char* path, brerror_t code = BRERR_NONE);
  void removeLeftovers();
  bool leftoversInMemory();
  void settleSendings();
  void settleSending(const qxfilemapdb__sending_t& s);
  static void creatingCB(void* context, const char* parentid, const char* filename);

  IZVVQURI* m_destURI;
  IZVStr* m_folderIds[64];
  QXClientTaskReference* m_configured;
  std::atomic<int64_t> m_curSize;
  std::atomic<int64_t> m_curSent;
  std::atomic<int> m_curState;
  const char* m_token;
  IZVStr* m_ownerToken;
  int m_oosCount;
  int m_maxOOS;
  int64_t m_minOOSFileSize;
  int64_t m_minOOSFreeSpace;
  // Opens the task's records (creating them only with create); false
  // when the task keeps none.  Closes them again, deleting an empty file.
  bool openRecords(bool create);
  void closeRecords();
  void settleRecords(const char* valtoken);
  bool keepsRecords();
  ZVRef<QXClientTaskQueue> runQueue();
  void handOverRecords(QXClientTaskQueue* heir);

  std::vector<qxfilemapdb__leftover_t> m_leftovers;  // under the task mutex
  // A one-shot import's queue (a reference, until removed), its records
  // (under the task mutex), and the settle runs' state.
  QXClientTaskQueue* m_runQueue;  // under the task mutex
  QXFileMapDB* m_records;
  std::atomic<int> m_settleOnly;
  std::atomic<int> m_interrupted;
  std::atomic<int> m_unsettled;
  // Set (under the task mutex) once the queue removed it; the queue that
  // takes its records when the run that has them open ends (a reference).
  std::atomic<bool> m_removed;
  QXClientTaskQueue* m_heir;  // under the task mutex
  int m_ticks;    // ticks seen while unsettled (TQUEUE)
  int m_nextTry;  // the tick count of the next settle run
  int m_backoff;  // ticks between settle runs, doubling up to 32
};

// The tracker of one service-to-service file copy: the copied bytes become
// the task's current-file bytes sent, and a task being cancelled (state 4
// or 5, or its cancel flag) cancels the copy.  Holds a reference to the task.
class MyFileCopyTracker : public ZVFileCopyTracker {
 public:
  explicit MyFileCopyTracker(QXClientImportTask* task);
  BR_MUST_CHECK brerror_t recordProgressEvent(const char* fileId, int64_t done, int64_t total) override;
  int isCancelling() override;

 protected:
  ~MyFileCopyTracker() override;

 private:
  QXClientImportTask* m_task;
  const std::atomic<int>* m_cancel;
  std::atomic<int64_t>* m_bytesSent;
};

// The id of a local entry (what the change test and the file database key
// on): base64 without padding of the SHA-1 of its full path; "" when out is
// too small (28 bytes are enough).
void QXClientImportTask__entryId(const char* path, char* out, int size);

// The queue's factory for task kinds: an import task for type 1; BRERR_NOTIMPL for
// the kinds not made here.
BR_MUST_CHECK brerror_t QXClientImportTask__create(QXClientTask** out, QXClientTaskType_e type, const char* id,
                                     QXClientTaskClass_e cls, unsigned flags, QXClientTaskReference* source,
                                     IZVURI* dest, IQXClientTaskQueue* queue);

#endif
