// kestruneimport: the shell's side of the task engine.  KestruneImport owns
// the process's one task queue, made with the four standard-folder sources,
// and turns the pages' and the delegate's requests into queue calls with the
// task flags the user interface implies.  KestruneTask, VQTaskReference and
// VQTaskError each hold one reference to an engine object and read its
// fields at the moment of the call (successive getters are not one
// snapshot); VQTaskProgress is a copy of one progress snapshot.
//
// Every object is made and used on the main thread; the engine objects they
// hold do their own locking against the queue's thread.  Every object handed
// out through an out-parameter or in a vector carries one reference the
// caller releases (KestruneImport__release for a vector).  Engine failures
// answer NULL, false, 0 or an empty vector; nothing reaches the user from
// here.  Log domain "SCRIPT".
#ifndef KESTRUNEIMPORT_H
#define KESTRUNEIMPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "brerror.h"
#include "qxclienttask.h"
#include "zvobj.h"

class IQXClientTaskQueue;
class VQURI;
class VQUser;
class VQTaskReference;
class VQTaskProgress;

class KestruneTask final : public ZVObjBase<IZVObj> {
 public:
  IQXClientTask* clientTask() const { return m_task; }  // borrowed
  std::string taskid() const;
  unsigned tasktype() const { return m_task->getTaskType(); }
  unsigned taskstate() const { return m_task->getTaskState(); }
  unsigned taskclass() const { return m_task->getTaskClass(); }
  unsigned taskflags() const { return m_task->getTaskFlags(); }
  unsigned errormask() const { return m_task->getTaskErrorMask(); }
  int64_t totalfiles() const { return m_task->getTaskTotalFiles(); }
  int64_t currentindex() const { return m_task->getTaskFileIndex(); }
  int skippedfiles() const { return m_task->getTaskSkipCount(); }
  int64_t errorcount() const { return m_task->getTaskErrorCount(); }
  bool isFinished() const;         // canceled or finished
  bool isRunning() const;          // preparing, running or canceling
  bool wasTaskCanceled() const;    // canceling or canceled
  // The current file's address; false when the task has none (out untouched).
  bool currentfile(std::string* out) const;
  // The destination's address; false when none (out untouched).
  bool desturi(std::string* out) const;
  // The task's source or progress snapshot: 0, or BRERR_NOENT when it has none.
  BR_MUST_CHECK brerror_t source(VQTaskReference** out) const;
  BR_MUST_CHECK brerror_t progress(VQTaskProgress** out) const;
  // The engine's refusal (a task that cannot resume, for one) is logged.
  void pauseTask() { setPaused(1); }
  void unpauseTask() { setPaused(0); }

 private:
  BR_MUST_CHECK friend brerror_t KestruneTask__new(KestruneTask** out, IQXClientTask* task);
  explicit KestruneTask(IQXClientTask* task);
  ~KestruneTask() override;
  void setPaused(int paused);
  void* ifcfor(zvtype_t) override { return NULL; }
  IQXClientTask* m_task;
};
// task is borrowed; the wrapper takes its own reference.  BRERR_INVAL for NULL.
BR_MUST_CHECK brerror_t KestruneTask__new(KestruneTask** out, IQXClientTask* task);

class VQTaskReference final : public ZVObjBase<IZVObj> {
 public:
  IQXClientTaskReference* clientTaskReference() const { return m_ref; }  // borrowed
  std::string refid() const;
  std::string refclass() const;  // "" when the source has none
  std::string refname() const;   // "" when the source has none
  int refquantity() const { return m_ref->getReferenceQuantity(); }
  // The texts of the addresses, in order; empty when they cannot be listed.
  std::vector<std::string> refuris() const;

 private:
  BR_MUST_CHECK friend brerror_t VQTaskReference__new(VQTaskReference** out, IQXClientTaskReference* ref);
  explicit VQTaskReference(IQXClientTaskReference* ref);
  ~VQTaskReference() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  IQXClientTaskReference* m_ref;
};
BR_MUST_CHECK brerror_t VQTaskReference__new(VQTaskReference** out, IQXClientTaskReference* ref);

class VQTaskError final : public ZVObjBase<IZVObj> {
 public:
  IQXClientTaskError* clientTaskError() const { return m_err; }  // borrowed
  std::string uri() const;  // "" when no address was recorded
  unsigned errormask() const { return m_err->getErrorMask(); }

 private:
  BR_MUST_CHECK friend brerror_t VQTaskError__new(VQTaskError** out, IQXClientTaskError* err);
  explicit VQTaskError(IQXClientTaskError* err);
  ~VQTaskError() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  IQXClientTaskError* m_err;
};
BR_MUST_CHECK brerror_t VQTaskError__new(VQTaskError** out, IQXClientTaskError* err);

// A copy made once; later changes of the engine's progress do not show.
class VQTaskProgress final : public ZVObjBase<IZVObj> {
 public:
  const std::string& source() const { return m_source; }            // "" when none
  const std::string& destination() const { return m_destination; }  // "" when none
  uint64_t state() const { return m_state; }                         // QXClientTaskProgressState_e
  int64_t progress() const { return m_progress; }                    // percent of the current file
  int64_t timestamp() const { return m_timestamp; }                  // ms since 1970

 private:
  BR_MUST_CHECK friend brerror_t VQTaskProgress__new(VQTaskProgress** out, IQXClientTaskProgress* p);
  VQTaskProgress() {}
  void* ifcfor(zvtype_t) override { return NULL; }
  std::string m_source;
  std::string m_destination;
  uint64_t m_state = 0;
  int64_t m_progress = 0;
  int64_t m_timestamp = 0;
};
BR_MUST_CHECK brerror_t VQTaskProgress__new(VQTaskProgress** out, IQXClientTaskProgress* p);

class KestruneImport final : public ZVObjBase<IZVObj> {
 public:
  // Cancels the tasks, saves the sources and joins the queue's thread; later
  // calls (and the destructor) do nothing.  Every other method then answers
  // as for an engine failure.
  void shutdownNow();
  // The signed-in user's token to the queue (restores what was saved at the
  // first sign-in); NULL signs out.
  void notifyUserChange(VQUser* user);

  std::vector<KestruneTask*> getTasksWithType(int type);  // queue order; empty for an unknown type
  std::vector<KestruneTask*> importTasks() { return getTasksWithType(QXCLIENTTASK_TYPE_IMPORT); }
  std::vector<KestruneTask*> exportTasks() { return getTasksWithType(QXCLIENTTASK_TYPE_EXPORT); }
  std::vector<KestruneTask*> autoImportTasks() { return getTasksWithType(QXCLIENTTASK_TYPE_AUTOIMPORT); }
  BR_MUST_CHECK brerror_t getTaskByID(KestruneTask** out, const char* taskid);  // BRERR_NOENT when not found
  // Removes the task listed under task's id: true when the queue removed it.
  bool removeTask(KestruneTask* task, bool wait, bool cancel);
  std::vector<VQTaskError*> getTaskErrors(KestruneTask* task);  // the task's order
  // Pauses or resumes task (the engine's refusal is logged).  The choice of
  // an auto-import is saved at once (unless the queue keeps nothing), so a
  // restart, even after a crash, restores what the user last chose.
  void setTaskPaused(KestruneTask* task, bool paused);

  std::vector<VQTaskReference*> savedSources();
  BR_MUST_CHECK brerror_t getReferenceWithID(VQTaskReference** out, const char* sourceid);  // BRERR_NOENT when not found
  int removeReferenceWithID(const char* sourceid);  // 1 when forgotten, else 0
  // A new saved user source of the URLs (absolute texts; one that does not
  // parse is skipped), written to the preferences at once.  BRERR_INVAL and nothing
  // saved when the engine refuses one of them (a file on a drive volume).
  BR_MUST_CHECK brerror_t createReferenceWithURLs(VQTaskReference** out, const std::vector<std::string>& urls, const char* cls,
                                    const char* name);

  // An import of the files: flags ORIGINALS|FOLDERS (0x5) into a folder of
  // the service (dest has a parent id), else ORIGINALS and media only
  // (0x71).  NULL dest: logged, nothing queued, BRERR_INVAL.  Files the engine refuses
  // (a drive volume) or that do not parse are left out silently; another
  // failure to list a file queues nothing and is returned.
  BR_MUST_CHECK brerror_t queueImportTaskForURLs(KestruneTask** out, const std::vector<std::string>& urls, VQURI* dest);
  BR_MUST_CHECK brerror_t queueImportTaskForURLs(KestruneTask** out, const std::vector<std::string>& urls, VQURI* dest,
                                   unsigned flags);
  BR_MUST_CHECK brerror_t queueImportTaskForSource(KestruneTask** out, VQTaskReference* source, VQURI* dest, unsigned flags);
  BR_MUST_CHECK brerror_t queueAutoImportTaskForSource(KestruneTask** out, VQTaskReference* source, VQURI* dest,
                                         unsigned flags);
  // An export of the service addresses into the local folder (a path or
  // "file://" text); addresses that do not parse are left out, a failure to
  // list one queues nothing and is returned.
  BR_MUST_CHECK brerror_t queueExportTaskFromURIs(KestruneTask** out, const std::vector<VQURI*>& uris, const char* folder);

  IQXClientTaskQueue* clientQueue() const { return m_queue; }  // borrowed; NULL after shutdownNow
  unsigned defaultImportFlags() const { return m_defaultImportFlags; }

 private:
  BR_MUST_CHECK friend brerror_t KestruneImport__new(KestruneImport** out, unsigned queueFlags);
  KestruneImport() {}
  ~KestruneImport() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  void addStandardSources();
  BR_MUST_CHECK brerror_t queueFromSource(KestruneTask** out, VQTaskReference* source, VQURI* dest, unsigned flags, bool autoImport);

  IQXClientTaskQueue* m_queue = nullptr;
  bool m_persist = false;
  unsigned m_defaultImportFlags = QXCLIENTTASK_FLAG_ORIGINALS;
};

// Makes the queue (queueFlags as QXClientTaskQueue__new: 0 saves sources and
// auto-imports whenever they change) and adds the standard sources "music",
// "photo", "movie" and "documents" (ids "folder:music", "folder:photos",
// "folder:movies", "folder:documents") of the user's folders (pfuserdirs.h),
// named by the folder's name and kept in the queue's list only.  0, or the
// queue's failure.
BR_MUST_CHECK brerror_t KestruneImport__new(KestruneImport** out, unsigned queueFlags);

// Releases every object of v and empties it.
template <class T>
void KestruneImport__release(std::vector<T*>* v) {
  for (T* o : *v)
    if (o) o->dnref();
  v->clear();
}

#endif
