// qxclienttask: the records of a backup task as the queue runs them and the
// application's pages read them: the task base class with everything the
// import, auto-import and export tasks share (identity, state changes on
// cancel, counters, error accounting with its limits, source, destination
// and progress), the source reference, the progress record and snapshot,
// the error record, and the "task", "reference" and "error" field tables
// through which the RPC writers serialize them.
//
// Threads: "TQUEUE" runs a task and moves its counters; the pages read them
// from the main thread.  The counters, mask, state and cancel flag are
// word-sized relaxed atomics read without a lock; the task mutex guards the
// source and destination, the progress record and the error list.  Readers
// get copies (snapshots, iterators), so they need no lock afterwards.  Log
// lines go to "TASK" and "TASKR".
#ifndef QXCLIENTTASK_H
#define QXCLIENTTASK_H

#include <stdint.h>

#include <atomic>
#include <new>

#include "brlist.h"
#include "brobjpool.h"
#include "brthread.h"
#include "zviter.h"
#include "zvobj.h"
#include "zvserialize.h"
#include "zvstr.h"
#include "zvurl.h"

enum QXClientTaskType_e : uint32_t {
  QXCLIENTTASK_TYPE_IMPORT = 1,
  QXCLIENTTASK_TYPE_EXPORT = 2,
  QXCLIENTTASK_TYPE_AUTOIMPORT = 3,
};

enum QXClientTaskState_e : uint32_t {
  QXCLIENTTASK_STATE_PENDING = 0,
  QXCLIENTTASK_STATE_PREPARING = 1,
  QXCLIENTTASK_STATE_RUNNING = 2,
  QXCLIENTTASK_STATE_PAUSED = 3,  // never entered
  QXCLIENTTASK_STATE_CANCELING = 4,
  QXCLIENTTASK_STATE_CANCELED = 5,  // an auto-import task here is paused
  QXCLIENTTASK_STATE_FINISHED = 6,  // an auto-import task here is idle
};

enum QXClientTaskClass_e : uint32_t {
  QXCLIENTTASK_CLASS_USER = 0,
  QXCLIENTTASK_CLASS_MUSIC = 1,
  QXCLIENTTASK_CLASS_PHOTO = 2,
  QXCLIENTTASK_CLASS_MOVIE = 3,
};

enum QXClientTaskProgressState_e : uint32_t {
  QXCLIENTTASK_PROGRESS_PARSING = 0,
  QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL = 1,
  QXCLIENTTASK_PROGRESS_TRANSCODING = 2,
  QXCLIENTTASK_PROGRESS_SENDING_TRANSCODE = 3,
};

enum QXClientTaskNotify_e : uint32_t {
  QXCLIENTTASK_NOTIFY_PREPARE = 1,
  QXCLIENTTASK_NOTIFY_PERFORM = 2,
  QXCLIENTTASK_NOTIFY_TICK = 3,
  QXCLIENTTASK_NOTIFY_REMOVED = 4,
  QXCLIENTTASK_NOTIFY_FORGET = 5,
  QXCLIENTTASK_NOTIFY_RUN_START = 6,
  QXCLIENTTASK_NOTIFY_RUN_END = 7,
};

// Error-mask bits.
#define QXCLIENTTASK_ERROR_GENERIC 0x1u
#define QXCLIENTTASK_ERROR_NO_SPACE 0x2u
#define QXCLIENTTASK_ERROR_NO_CONNECTION 0x4u
#define QXCLIENTTASK_ERROR_SERVICE_FAULT 0x8u
#define QXCLIENTTASK_ERROR_NOT_AUTHORIZED 0x10u
#define QXCLIENTTASK_ERROR_SOURCE 0x20u

// Task flags.
#define QXCLIENTTASK_FLAG_ORIGINALS 0x1u
#define QXCLIENTTASK_FLAG_FOLDERS 0x4u
#define QXCLIENTTASK_FLAG_AUDIO 0x10u
#define QXCLIENTTASK_FLAG_IMAGE 0x20u
#define QXCLIENTTASK_FLAG_VIDEO 0x40u
#define QXCLIENTTASK_FLAG_CHECK_EXISTING 0x80u
#define QXCLIENTTASK_FLAG_NO_ROOT_FOLDER 0x100u

// Interface and class ids answered by the records.
#define ZVTYPE_IID_QXCLIENTTASKREFERENCE 0x30020100u
#define ZVTYPE_IID_QXCLIENTTASK 0x30020101u
#define ZVTYPE_IID_IQXCLIENTTASKMUTABLE 0x30020102u
#define ZVTYPE_IID_QXCLIENTTASKREFERENCE_B 0x30020103u
#define ZVTYPE_IID_QXCLIENTTASKREFERENCE_C 0x30020104u
#define ZVTYPE_IID_QXCLIENTAUTOIMPORTTASK 0x30020105u

// Consecutive errors that stop a run.
#define QXCLIENTTASK_MAX_CONSECUTIVE_ERRORS 1000u
#define QXCLIENTTASK_DEFAULT_ERRORLIMIT 100
// The marker the drive keeps at the root of each of its volumes.
#define QXCLIENTTASK_DRIVE_MARKER ".com.kestrune.KestruneDrive"

// The serialized texts of the enumerations ("unknown" for other values).
const char* QXClientTask__typeText(uint32_t type);
const char* QXClientTask__stateText(uint32_t state);
const char* QXClientTask__classText(uint32_t cls);
const char* QXClientTask__progressStateText(uint32_t state);

// ---- interfaces -----------------------------------------------------------------

class IQXClientTaskProgress : public IZVObj {
 public:
  // New references, or NULL.
  virtual IZVURI* getSource() = 0;
  virtual IZVURI* getDestination() = 0;
  virtual QXClientTaskProgressState_e getState() = 0;
  virtual int getProgress() = 0;         // percent of the current file
  virtual int getOverallProgress() = 0;  // percent of the run
  virtual brtime_t getTimestamp() = 0;   // ms since 1970, -1 none

 protected:
  ~IQXClientTaskProgress() {}
};

// What the service answered to the request that failed a file, where it
// answered at all: the HTTP status (0: no answer), its fault number (0:
// none) and the fault's own text ("": none, cut to fit).  The pages show an
// unknown fault by the service's own words.
struct QXClientTaskFault {
  int status;
  int code;
  char text[160];
};

class IQXClientTaskError : public IZVObj {
 public:
  virtual IZVURI* getErrorURI() = 0;  // a new reference, or NULL
  virtual unsigned getErrorMask() = 0;
  // Why the file failed: the most precise code the engine has, a local
  // result (BRERR_NAMEREFUSED, BRERR_CONNRESET) or the service's fault code
  // negated where nothing more precise names it (-ZVERRCODE_FILE_EXISTS); 0
  // when the run gave none.
  virtual brerror_t getErrorCode() = 0;
  // What the service answered, as QXClientTaskFault says (all zero when it
  // answered nothing); borrowed, valid while the record lives.
  virtual const QXClientTaskFault& getErrorFault() = 0;

 protected:
  ~IQXClientTaskError() {}
};

class IQXClientTaskReference : public IZVObj {
 public:
  virtual const char* getReferenceID() = 0;   // borrowed
  virtual IZVStr* getReferenceClass() = 0;    // new reference or NULL
  virtual IZVStr* getReferenceName() = 0;     // new reference or NULL
  virtual int getReferenceQuantity() = 0;     // number of URIs
  // The only URI (new reference) when there is exactly one, else NULL.
  virtual IZVURI* getReferenceURI() = 0;
  // 0 and a list (copy, element type ZVTYPE_IID_IZVURI, unnamed).
  BR_MUST_CHECK virtual brerror_t iterateReferenceURIs(IZVIter** out) = 0;

 protected:
  ~IQXClientTaskReference() {}
};

class IQXClientTaskReferenceMutable : public IQXClientTaskReference {
 public:
  // Appends uri with a reference: 0; BRERR_INVAL for a location on a drive volume
  // (logged), or the list's error.
  BR_MUST_CHECK virtual brerror_t appendURI(IZVURI* uri) = 0;

 protected:
  ~IQXClientTaskReferenceMutable() {}
};

class IQXClientTask : public IZVObj {
 public:
  virtual const char* getTaskID() = 0;  // borrowed, at most 36 characters
  virtual QXClientTaskType_e getTaskType() = 0;
  virtual QXClientTaskState_e getTaskState() = 0;
  virtual QXClientTaskClass_e getTaskClass() = 0;
  virtual unsigned getTaskFlags() = 0;
  virtual int getTaskFileIndex() = 0;
  virtual int getTaskTotalFiles() = 0;
  virtual int getTaskSkipCount() = 0;
  virtual int getTaskErrorCount() = 0;
  virtual unsigned getTaskErrorMask() = 0;
  // 0 and a copy of the error list (named "errors", IQXClientTaskError
  // elements with references held by the list).
  BR_MUST_CHECK virtual brerror_t iterateTaskErrors(IZVIter** out) = 0;
  // 0 with a new reference, BRERR_NOENT when none (out untouched); out may be NULL.
  BR_MUST_CHECK virtual brerror_t getTaskSource(IQXClientTaskReference** out) = 0;
  BR_MUST_CHECK virtual brerror_t getTaskDestination(IZVURI** out) = 0;
  // 0 and a new snapshot owned by the caller, BRERR_NOENT without a progress record.
  BR_MUST_CHECK virtual brerror_t getTaskCurrentProgress(IQXClientTaskProgress** out) = 0;
  // Base: non-zero cancels (cancelTask's result); zero gives BRERR_UNSUPPORTED.
  BR_MUST_CHECK virtual brerror_t setTaskPaused(int paused) = 0;

 protected:
  ~IQXClientTask() {}
};

class IQXClientTaskMutable : public IQXClientTask {
 public:
  // Base: BRERR_INVAL for NULL, BRERR_HANDLED when dest is the current destination (same object
  // or same text), else BRERR_UNSUPPORTED; the base never changes the destination.
  BR_MUST_CHECK virtual brerror_t setTaskDestination(IZVURI* dest) = 0;

 protected:
  ~IQXClientTaskMutable() {}
};

// ---- records ----------------------------------------------------------------------

// The progress of the file at hand.  Setters are for the task, under its
// mutex; readers get snapshots (cloneSnapshot).  A task's own record lives
// inside the task and ends with it: only snapshots are handed out counted.
class QXClientTaskProgress final : public ZVObjBase<IQXClientTaskProgress> {
 public:
  // No URIs, state SENDING_ORIGINAL, both percentages 0, timestamp -1.
  QXClientTaskProgress();
  IZVURI* getSource() override;
  IZVURI* getDestination() override;
  QXClientTaskProgressState_e getState() override { return m_state; }
  int getProgress() override { return m_progress; }
  int getOverallProgress() override { return m_overall; }
  brtime_t getTimestamp() override { return m_timestamp; }

  // Release the old URI, keep the new one, and set the file's percent to 0.
  void setSource(IZVURI* uri);
  void setDestination(IZVURI* uri);
  void setState(QXClientTaskProgressState_e s) { m_state = s; }
  void setProgress(int percent) { m_progress = percent; }
  void setOverallProgress(int percent) { m_overall = percent; }
  void setTimestamp(brtime_t t) { m_timestamp = t; }
  // A new record (count 1) with new references to the URIs and copies of
  // the rest.
  QXClientTaskProgress* cloneSnapshot();

 protected:
  friend class QXClientTask;  // holds its record as a member
  ~QXClientTaskProgress() override;
  void* ifcfor(zvtype_t) override { return NULL; }

 private:
  IZVURI* m_source;
  IZVURI* m_dest;
  QXClientTaskProgressState_e m_state;
  int m_progress;
  int m_overall;
  brtime_t m_timestamp;
};

// One failed location and what failed ("error" record).
class QXClientTaskError final : public ZVObjBase<IQXClientTaskError, IZVRPCSerializable> {
 public:
  // uri (may be NULL) gets a reference; fault (may be NULL: none) is copied.
  QXClientTaskError(IZVURI* uri, unsigned mask, brerror_t code = BRERR_NONE, const QXClientTaskFault* fault = NULL);
  IZVURI* getErrorURI() override;
  unsigned getErrorMask() override { return m_mask; }
  brerror_t getErrorCode() override { return m_code; }
  const QXClientTaskFault& getErrorFault() override { return m_fault; }
  const char* getSerializablePreferedTypeName() override { return "error"; }
  const ZVRPCSerializableField_s* getSerializableFields(IZVRPCPath* path) override;
  int getSerializableField(int index, char* buf, unsigned size) override;
  BR_MUST_CHECK brerror_t getSerializableField(int index, zvtype_t* type, void** value) override;

 protected:
  ~QXClientTaskError() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  IZVURI* m_uri;
  unsigned m_mask;
  brerror_t m_code;
  QXClientTaskFault m_fault;
};

// A named set of source locations ("reference" record).
class QXClientTaskReference final : public ZVObjBase<IQXClientTaskReferenceMutable, IZVRPCSerializable> {
 public:
  // id cut to 36 characters; cls and name (may be NULL) get references;
  // userSource non-zero for a source the user saved.
  QXClientTaskReference(const char* id, IZVStr* cls, IZVStr* name, int userSource);
  // The same, taking over the caller's references to cls and name rather
  // than taking new ones (a restore makes both just for the reference).
  static QXClientTaskReference* adopting(const char* id, IZVStr* cls, IZVStr* name, int userSource);
  const char* getReferenceID() override { return m_id; }
  IZVStr* getReferenceClass() override;
  IZVStr* getReferenceName() override;
  int getReferenceQuantity() override;
  IZVURI* getReferenceURI() override;
  BR_MUST_CHECK brerror_t iterateReferenceURIs(IZVIter** out) override;
  BR_MUST_CHECK brerror_t appendURI(IZVURI* uri) override;
  // appendURI for a reference no other thread can reach yet (one being
  // built from a saved document): the same checks and result, no lock.
  BR_MUST_CHECK brerror_t appendURIUnshared(IZVURI* uri);
  int isUserSource() const { return m_userSource; }
  // The class and name objects (NULL when absent), borrowed: no reference
  // is taken, and they live as long as the reference, which never changes
  // them.
  IZVStr* peekReferenceClass() const { return m_class; }
  IZVStr* peekReferenceName() const { return m_name; }

  const char* getSerializablePreferedTypeName() override { return "reference"; }
  const ZVRPCSerializableField_s* getSerializableFields(IZVRPCPath* path) override;
  int getSerializableField(int index, char* buf, unsigned size) override;
  BR_MUST_CHECK brerror_t getSerializableField(int index, zvtype_t* type, void** value) override;

  // A new list named name of the URIs' texts as string objects, or NULL.
  ZVListIterator* newURITextList(const char* name);
  // Calls fn(IZVURI*) with each URI in order, borrowed, under the
  // reference's lock, so fn must not call back into this reference.  The
  // writers of the saved documents read every URI without copying the list.
  template <class Fn>
  void forEachURI(Fn fn) {
    brmutex__lock(&m_lock);
    for (brlist__node_s* n = m_urisList.first; n; n = n->next) fn(static_cast<IZVURI*>(n->data));
    brmutex__unlock(&m_lock);
  }

 protected:
  ~QXClientTaskReference() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  BR_MUST_CHECK brerror_t linkURI(IZVURI* uri);

  char m_id[37];
  IZVStr* m_class;
  IZVStr* m_name;
  int m_userSource;
  // The URIs, in a list held in the object with its first node: a restore
  // makes one reference per saved source, most with one location.
  brlist__node_allocator_s m_nodes;
  brlist__node_s m_firstNode;
  bool m_firstNodeUsed;
  brlist_s m_urisList;
  // The URI list is read by the pages while a task runs.  Held in the
  // object: a restore makes one reference per saved source.
  brmutex_s m_lock;
};

// 1 when the URL is a location on a drive volume: under "/Volumes/<name>/"
// holding the marker, or on a mount whose root holds it.
int QXClientTaskReference__isDriveLocation(IZVURI* uri);

// The task base.  Subclasses implement runTask; the queue calls it on
// "TQUEUE" only.
class QXClientTask : public ZVObjBase<IQXClientTaskMutable, IZVRPCSerializable> {
 public:
  // Tasks are made by callers and freed on "TQUEUE": recycled blocks spare
  // the heap's cross-thread free on every task.
  static void* operator new(size_t size) {
    void* p = brobjpool__alloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p, size_t size) { brobjpool__free(p, size); }

  const char* getTaskID() override { return m_id; }
  QXClientTaskType_e getTaskType() override { return m_type; }
  QXClientTaskState_e getTaskState() override { return (QXClientTaskState_e)m_state.load(std::memory_order_relaxed); }
  QXClientTaskClass_e getTaskClass() override { return m_class; }
  unsigned getTaskFlags() override { return __atomic_load_n(&m_flags, __ATOMIC_RELAXED); }
  int getTaskFileIndex() override { return m_fileIndex.load(std::memory_order_relaxed); }
  int getTaskTotalFiles() override { return m_totalFiles.load(std::memory_order_relaxed); }
  int getTaskSkipCount() override { return m_skipCount.load(std::memory_order_relaxed); }
  int getTaskErrorCount() override { return m_errorCount.load(std::memory_order_relaxed); }
  unsigned getTaskErrorMask() override { return m_errorMask.load(std::memory_order_relaxed); }
  BR_MUST_CHECK brerror_t iterateTaskErrors(IZVIter** out) override;
  BR_MUST_CHECK brerror_t getTaskSource(IQXClientTaskReference** out) override;
  BR_MUST_CHECK brerror_t getTaskDestination(IZVURI** out) override;
  BR_MUST_CHECK brerror_t getTaskCurrentProgress(IQXClientTaskProgress** out) override;
  BR_MUST_CHECK brerror_t setTaskPaused(int paused) override;
  BR_MUST_CHECK brerror_t setTaskDestination(IZVURI* dest) override;

  const char* getSerializablePreferedTypeName() override { return "task"; }
  const ZVRPCSerializableField_s* getSerializableFields(IZVRPCPath* path) override;
  int getSerializableField(int index, char* buf, unsigned size) override;
  BR_MUST_CHECK brerror_t getSerializableField(int index, zvtype_t* type, void** value) override;

  // One run with the session token as the run starts (NULL without a
  // session); the text stays valid until the run returns, whatever the
  // session does meanwhile.
  virtual void runTask(const char* valtoken) = 0;
  // By state: 0/6 -> 5, 1/2 -> 4 (cancel flag set), 4/5 unchanged: 0;
  // 3 or unknown: BRERR_BADSTATE.
  BR_MUST_CHECK virtual brerror_t cancelTask();
  BR_MUST_CHECK virtual brerror_t notifyTask(QXClientTaskNotify_e what);
  // Counts one error (mask |= bits); keeps a record of uri, with code (why
  // it failed, as IQXClientTaskError::getErrorCode) and what the service
  // answered (fault, may be NULL), while fewer than the error limit are
  // kept.  BRERR_BADSTATE (logged) once 1000 errors came in a row.
  BR_MUST_CHECK virtual brerror_t incrementErrorCount(unsigned bits, IZVURI* uri, brerror_t code = BRERR_NONE,
                                                      const QXClientTaskFault* fault = NULL);

  int isCanceled() const { return m_cancel.load(std::memory_order_relaxed); }
  // The flag itself, for a transfer that polls it while it runs.
  const std::atomic<int>* cancelFlag() const { return &m_cancel; }
  int getErrorLimit() const { return m_errorLimit; }
  // For the walks: after a file that succeeded, and at a run's prepare pass
  // (which also drops the error records and zeroes the counters).
  void resetConsecutiveErrors() { m_consecutive.store(0, std::memory_order_relaxed); }
  void resetCounters();
  // Runs put on the queue that the worker has not taken yet: the queue
  // counts one up before it puts a run and down as the worker takes it (or
  // the put fails), so a task asking for a run while one waits can let the
  // waiting one serve instead of running twice back to back.
  void noteQueuedRun(int delta) { m_queuedRuns.fetch_add(delta, std::memory_order_acq_rel); }
  int queuedRuns() const { return m_queuedRuns.load(std::memory_order_acquire); }

 protected:
  // id cut to 36 characters; source and dest (may be NULL) get references.
  QXClientTask(const char* id, QXClientTaskType_e type, QXClientTaskClass_e cls, unsigned flags,
               QXClientTaskReference* source, IZVURI* dest);
  ~QXClientTask() override;
  void* ifcfor(zvtype_t iid) override;

  void setState(QXClientTaskState_e s) { m_state.store(s, std::memory_order_relaxed); }
  // The state becomes to only while it is still from: a run ending on what
  // it read must not undo a pause or resume made meanwhile.  Whether it did.
  bool replaceState(QXClientTaskState_e from, QXClientTaskState_e to) {
    uint32_t expected = from;
    return m_state.compare_exchange_strong(expected, to, std::memory_order_relaxed);
  }
  void setCanceled(int c) { m_cancel.store(c, std::memory_order_relaxed); }
  void setFileIndex(int n) { m_fileIndex.store(n, std::memory_order_relaxed); }
  void setTotalFiles(int n) { m_totalFiles.store(n, std::memory_order_relaxed); }
  void setSkipCount(int n) { m_skipCount.store(n, std::memory_order_relaxed); }
  // The progress record, for subclasses holding the task mutex.
  QXClientTaskProgress* progressRecord() { return &m_progress; }
  brmutex_s* taskMutex() { return &m_mutex; }
  // The walks' byte counters and the cancel flag the transfers poll.
  void addBytesDone(int64_t n) { m_bytesDone.fetch_add(n, std::memory_order_relaxed); }
  void addBytesTotal(int64_t n) { m_bytesTotal.fetch_add(n, std::memory_order_relaxed); }
  int64_t getBytesDone() const { return m_bytesDone.load(std::memory_order_relaxed); }
  int64_t getBytesTotal() const { return m_bytesTotal.load(std::memory_order_relaxed); }
  std::atomic<int>* cancelFlag() { return &m_cancel; }
  // Drops the error records and clears the mask; the error count stays.
  void clearErrorRecords();
  // Replaces the destination (dest gets a reference) under the task mutex.
  void replaceDestination(IZVURI* dest);
  // Clears flag bits; the pages read the flags while a run changes them.
  void clearTaskFlags(unsigned bits) { __atomic_fetch_and(&m_flags, ~bits, __ATOMIC_RELAXED); }

 private:
  // A task is mostly made on one thread and ended on "TQUEUE": what the end
  // of a task reads and writes (the count, these three, the mutex and the
  // progress record) comes first, so that it spans the fewest cache lines
  // the two processors have to pass between them.
  QXClientTaskReference* m_source;
  IZVURI* m_dest;
  brlist_s m_errors;  // QXClientTaskError* as IZVObj*; inside the task: one allocation fewer per task
  brmutex_s m_mutex;  // inside the task: no allocation of its own per task
  QXClientTaskProgress m_progress;  // inside the task, as the mutex
  std::atomic<int> m_queuedRuns{0};
  char m_id[37];
  QXClientTaskType_e m_type;
  std::atomic<uint32_t> m_state;
  QXClientTaskClass_e m_class;
  unsigned m_flags;
  std::atomic<int> m_fileIndex;
  std::atomic<int> m_totalFiles;
  std::atomic<int> m_skipCount;
  std::atomic<int> m_errorCount;
  std::atomic<unsigned> m_errorMask;
  std::atomic<int64_t> m_bytesDone;
  std::atomic<int64_t> m_bytesTotal;
  std::atomic<int> m_cancel;
  int m_errorLimit;
  std::atomic<unsigned> m_consecutive;
};

#endif
