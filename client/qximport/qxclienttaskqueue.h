// qxclienttaskqueue: the one owner of backup tasks and saved sources in a
// process.  Three task lists (import, auto-import, export) and a source list;
// every task runs on the worker thread "TQUEUE", one at a time in queue
// order, and every task is ticked about every 10 s.  The queue follows the
// signed-in account: a new session token cancels and forgets the previous
// session's tasks and restores the new one's saved state, kept in the
// preferences as the JSON documents "usersources" and "autoimports".
//
// Callers use the queue from the main thread; the queue mutex guards the
// lists and the token and is never held while a task runs or is notified.
// Log lines go to "TASKQ".
#ifndef QXCLIENTTASKQUEUE_H
#define QXCLIENTTASKQUEUE_H

#include <stdint.h>

#include <new>
#include <string>
#include <vector>

#include "brlist.h"
#include "brmsgqueue.h"
#include "brobjpool.h"
#include "brthread.h"
#include "qxclienttask.h"
#include "qxfilemapdb.h"
#include "zvmap.h"
#include "zvproperties.h"
#include "zvvquri.h"

class QXClientImportTask;

#define QXCLIENTTASKQUEUE_NO_PERSIST 0x2u      // never write the saved documents
#define QXCLIENTTASKQUEUE_REMOVE_WAIT 0x4u     // accepted and ignored
#define QXCLIENTTASKQUEUE_REMOVE_CANCEL 0x8u   // cancel before removing
#define QXCLIENTTASKQUEUE_REMOVE_FORGET 0x10u  // notify "forget stored data"
#define QXCLIENTTASKQUEUE_CAPACITY 128         // queued runs
#define QXCLIENTTASKQUEUE_TICK_MS 10000

class IQXClientTaskQueue : public IZVObj {
 public:
  // Saves and forgets everything (setValtoken(NULL)), cancels and removes
  // the tasks queued without a session too (notified 4), stops and joins
  // the worker.  0.  Reads still work afterwards; nothing runs.
  BR_MUST_CHECK virtual brerror_t shutdownNow() = 0;
  // Follows the account of valtoken (NULL: signed out) and records it as
  // "ui.user-id", so a later sign-in of another account, in this process or
  // the next, starts without this one's saved sources and auto-imports.  0.
  BR_MUST_CHECK virtual brerror_t setValtoken(const char* valtoken) = 0;
  // The task with that id (import list first, then export, then auto-import)
  // with a new reference; out NULL tests.  BRERR_NOENT when none.
  BR_MUST_CHECK virtual brerror_t getTask(IQXClientTask** out, const char* id) = 0;
  // A copy of the list of a type (1, 2, 3); BRERR_NOENT for another type.
  BR_MUST_CHECK virtual brerror_t getTaskQueue(QXClientTaskType_e type, IZVIter** out) = 0;
  // Removes a task from its list (flags REMOVE_*), then saves.  BRERR_NOENT when the
  // type names no list or the task is not listed.
  BR_MUST_CHECK virtual brerror_t removeTask(IQXClientTask* task, unsigned flags) = 0;
  // A copy of the source list, named "sources".
  BR_MUST_CHECK virtual brerror_t iterateSources(IZVIter** out) = 0;
  // The listed source with that reference id (new reference; out may be
  // NULL); BRERR_NOENT when none.
  BR_MUST_CHECK virtual brerror_t getSource(IQXClientTaskReference** out, const char* id) = 0;
  // Lists ref (a QXClientTaskReference, else that getifc error); flags 0x1
  // also writes the saved sources, and when that write fails returns its
  // error (logged) with ref unlisted again.  No duplicate test.
  BR_MUST_CHECK virtual brerror_t persistSource(IQXClientTaskReference* ref, unsigned flags) = 0;
  // Unlists the first source with ref's id; BRERR_NOENT when none.  Writes nothing.
  BR_MUST_CHECK virtual brerror_t forgetSource(IQXClientTaskReference* ref) = 0;
  // A new, unlisted reference (count 1); a fresh 32-hex-digit id when id is
  // NULL.  0.
  BR_MUST_CHECK virtual brerror_t createReference(IQXClientTaskReferenceMutable** out, const char* cls, const char* name,
                                    const char* id, int userSource) = 0;
  // Create, list and queue a task of the kind; 0 with a new reference in out
  // (when given), or the error (source not a reference, no task kind, queue
  // full) with out untouched and nothing listed; a refused task is notified
  // 4 and released.
  BR_MUST_CHECK virtual brerror_t queueNewImportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVVQURI* dest,
                                       QXClientTaskClass_e cls, unsigned flags) = 0;
  BR_MUST_CHECK virtual brerror_t queueNewExportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVURI* dest) = 0;
  // The same; on success also writes the saved auto-imports and sources (a
  // failed write is logged; the task stays queued for this session).
  BR_MUST_CHECK virtual brerror_t queueNewAutoImportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVVQURI* dest,
                                           QXClientTaskClass_e cls, unsigned flags) = 0;
  // Writes "autoimports" of tasks (NULL: the auto-import list) into props
  // (NULL: the process store).  0, or the store's failure (logged;
  // BRERR_NOENT without a process store).
  BR_MUST_CHECK virtual brerror_t persistAutoImports(ZVProperties* props, IZVIter* tasks) = 0;
  // Restores and queues the saved auto-import tasks; out (when given) gets
  // an iterator over them.  0.
  BR_MUST_CHECK virtual brerror_t restoreAutoImports(ZVProperties* props, IZVIter** out) = 0;

 protected:
  ~IQXClientTaskQueue() {}
};

// How the queue makes tasks and reads time.  The task kinds register the
// factory; tests install a small task and a clock they drive.
typedef brerror_t (*QXClientTaskQueue_factory_t)(QXClientTask** out, QXClientTaskType_e type, const char* id,
                                                  QXClientTaskClass_e cls, unsigned flags,
                                                  QXClientTaskReference* source, IZVURI* dest,
                                                  IQXClientTaskQueue* queue);
struct QXClientTaskQueueHooks_s {
  QXClientTaskQueue_factory_t createTask;  // NULL: the built-in kinds (import, export, auto-import)
  int64_t (*ticks)(void);                  // NULL: brthread__getticks (coarse read for TQUEUE's pass)
};
// Installs the hooks for queues created afterwards (NULL: the defaults).  0.
BR_MUST_CHECK brerror_t QXClientTaskQueue__setHooks(const QXClientTaskQueueHooks_s* hooks);

class QXClientTaskQueue;
// A new queue (count 1 for the caller) with its worker running; flags:
// QXCLIENTTASKQUEUE_NO_PERSIST.  0, or BRERR_NOMEM / the thread's failure.
BR_MUST_CHECK brerror_t QXClientTaskQueue__new(IQXClientTaskQueue** out, unsigned flags);

// ---- saved documents ---------------------------------------------------------------

// The reference object {"taskRefID":..,["taskRefClass":..,]["taskRefName":..,]
// "taskRefURIs":[..]} of ref, appended to out (complete JSON, standard
// escapes).  0; BRERR_INVAL without an id.
BR_MUST_CHECK brerror_t QXClientTaskQueue__taskRefToJSON(IQXClientTaskReference* ref, std::string* out);
// A new reference (count 1, user source) from a parsed reference object.  0.
BR_MUST_CHECK brerror_t QXClientTaskQueue__taskRefFromMap(QXClientTaskReference** out, IZVMap* map);

class QXClientTaskQueue final : public ZVObjBase<IQXClientTaskQueue> {
 public:
  BR_MUST_CHECK brerror_t shutdownNow() override;
  BR_MUST_CHECK brerror_t setValtoken(const char* valtoken) override;
  BR_MUST_CHECK brerror_t getTask(IQXClientTask** out, const char* id) override;
  BR_MUST_CHECK brerror_t getTaskQueue(QXClientTaskType_e type, IZVIter** out) override;
  BR_MUST_CHECK brerror_t removeTask(IQXClientTask* task, unsigned flags) override;
  BR_MUST_CHECK brerror_t iterateSources(IZVIter** out) override;
  BR_MUST_CHECK brerror_t getSource(IQXClientTaskReference** out, const char* id) override;
  BR_MUST_CHECK brerror_t persistSource(IQXClientTaskReference* ref, unsigned flags) override;
  BR_MUST_CHECK brerror_t forgetSource(IQXClientTaskReference* ref) override;
  BR_MUST_CHECK brerror_t createReference(IQXClientTaskReferenceMutable** out, const char* cls, const char* name, const char* id,
                            int userSource) override;
  BR_MUST_CHECK brerror_t queueNewImportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVVQURI* dest,
                               QXClientTaskClass_e cls, unsigned flags) override;
  BR_MUST_CHECK brerror_t queueNewExportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVURI* dest) override;
  BR_MUST_CHECK brerror_t queueNewAutoImportTask(IQXClientTask** out, IQXClientTaskReference* source, IZVVQURI* dest,
                                   QXClientTaskClass_e cls, unsigned flags) override;
  BR_MUST_CHECK brerror_t persistAutoImports(ZVProperties* props, IZVIter* tasks) override;
  BR_MUST_CHECK brerror_t restoreAutoImports(ZVProperties* props, IZVIter** out) override;

  // Queue-internal, for the task kinds.  Puts a run of task (block 0: fail
  // at once when 128 runs wait); on success appends it to list (when given)
  // with a reference.  0, or the put error (logged).
  BR_MUST_CHECK brerror_t queueTask(QXClientTask* task, int block, brlist_s* list);
  BR_MUST_CHECK brerror_t reQueueTask(QXClientTask* task);
  // The queue's clock in milliseconds (the hooks' ticks, else monotonic).
  int64_t currentTicks() const { return m_hooks.ticks ? m_hooks.ticks() : brthread__getticks(); }
  // Writes "usersources": 0, or the store's failure (logged; BRERR_NOENT
  // without a process store).
  BR_MUST_CHECK brerror_t persistUserSources();
  // Lists the sources saved in "usersources"; an absent or unreadable
  // document lists none.
  void restoreUserSources();
  // Whether the queue saves its state (made without NO_PERSIST): only then
  // do one-shot imports keep records of what they send.
  bool keepsState() const { return (m_flags & QXCLIENTTASKQUEUE_NO_PERSIST) == 0; }
  // Writes "imports": the listed one-shot imports whose run is under way,
  // that a program's end cut, or that still name half-made files, so that
  // the next start takes them back.  0 (nothing written with NO_PERSIST), or
  // the store's failure (logged; BRERR_NOENT without a process store).
  BR_MUST_CHECK brerror_t persistImports(ZVProperties* props);
  // Lists the imports saved in "imports" again, each with one run queued
  // that only removes or settles the half-made files it left: one saved
  // under way shows as stopped with the reason (QXClientImportTask::takeBack)
  // and runs again from the start when resumed.
  void restoreImports(ZVProperties* props);
  // Takes over the half-made files of a one-shot import being removed (its
  // records would otherwise name them for no one): they join the queue's
  // own record of leftovers, whose settle run is queued at once and again
  // on ticks, and which the next sign-in takes back while it names any.
  // 0 (nothing to take: nothing written); BRERR_BADSTATE without saved
  // state; else the records' failure (logged), and nothing was taken.
  BR_MUST_CHECK brerror_t keepLeftovers(const std::vector<qxfilemapdb__leftover_t>& leftovers,
                                        const std::vector<qxfilemapdb__sending_t>& sendings);

 private:
  BR_MUST_CHECK friend brerror_t QXClientTaskQueue__new(IQXClientTaskQueue** out, unsigned flags);
  QXClientTaskQueue(unsigned flags, const QXClientTaskQueueHooks_s& hooks);
  ~QXClientTaskQueue() override;
  void* ifcfor(zvtype_t) override { return NULL; }

  static void* threadEntry(void* arg);
  void threadMain();
  void pingTasks();
  void copyToken(char** copy, unsigned* seen);
  void refreshToken(char** copy, unsigned* seen);
  void cancelAndRemoveAllTasks();
  void removeAllUserSources();
  // Append task to list / unlink it, keeping m_byId in step.  Under m_mutex.
  BR_MUST_CHECK brerror_t listTaskLocked(brlist_s* list, QXClientTask* task) BR_REQUIRES(m_mutex);
  bool unlistTaskLocked(brlist_s* list, QXClientTask* task) BR_REQUIRES(m_mutex);
  brlist_s* listFor(uint32_t type);
  BR_MUST_CHECK brerror_t queueNew(IQXClientTask** out, QXClientTaskType_e type, IQXClientTaskReference* source, IZVURI* dest,
                     QXClientTaskClass_e cls, unsigned flags, const char* id, QXClientTask** made);
  void persistAll();
  BR_MUST_CHECK brerror_t storeDocument(ZVProperties* props, const char* key, const std::string& text);
  struct SavedTask {
    std::string id;
    QXClientTaskClass_e cls = QXCLIENTTASK_CLASS_USER;
    unsigned flags = 0;
    long state = 0;
    bool interrupted = false;
    ZVRef<IQXClientTaskReference> source;
    ZVRef<IZVVQURI> dest;
  };
  bool savedTask(IZVMap* m, SavedTask* out);
  void restoreOneAutoImport(IZVMap* m, brlist_s* collected);
  void restoreOneImport(IZVMap* m);
  // After a run of a one-shot import that is still listed: its saved state.
  void importRunEnded(QXClientTask* task);
  // Keeps user as the session's account, in memory and (unless NO_PERSIST)
  // as the preference "ui.user-id"; a failed write is logged.
  void recordUser(const char* user);
  // The queue's keeper of removed imports' leftovers (a reference; NULL when
  // none), made when make is set; and, at sign-in, one for a record file a
  // removed import left to the previous session.
  ZVRef<QXClientImportTask> leftoverKeeper(bool make);
  void restoreLeftoverKeeper();

  unsigned m_flags;
  QXClientTaskQueueHooks_s m_hooks;
  char* m_token BR_GUARDED_BY(m_mutex);
  // Bumped under m_mutex at every change of m_token, so that the worker
  // copies the token only when it changed, not at every run.
  unsigned m_tokenChanges BR_GUARDED_BY(m_mutex);
  brmutex_s* m_mutex;
  // The lists are made with the queue and never replaced; what they hold is
  // under m_mutex.
  brlist_s* m_imports;
  brlist_s* m_autoImports;
  brlist_s* m_exports;
  // Every listed task's node by its id, under m_mutex: the pages look tasks
  // up by id at every poll, so a look-up must not walk thousands of tasks.
  // Open addressing over one array of 64-byte slots, each holding a copy of
  // its id: a look-up reads one slot line or two and never a task's id, so
  // among thousands of tasks (12 MB of them at 20,000) it touches only the
  // task it returns.  A node-based hash map chased three scattered nodes
  // and the task's id line for every look-up, 10x slower at 20,000 tasks.
  class TaskIndex {
   public:
    struct Slot {
      QXClientTask* task;  // NULL: empty
      brlist__node_s* node;
      uint32_t hash;
      int32_t rank;  // which list: 0 imports, 1 exports, 2 auto-imports
      char id[40];
    };
    // Adds task (listed at node of list rank); throws std::bad_alloc when
    // the table cannot grow, with the index as it was.
    void insert(QXClientTask* task, brlist__node_s* node, int rank);
    // Of the tasks listed as id, the one of the lowest rank; NULL for none.
    QXClientTask* find(const char* id) const;
    // Removes task's entry; returns its node, or NULL when task is not in.
    brlist__node_s* erase(QXClientTask* task);
    void clear();

   private:
    // The slots of thousands of tasks are a table of megabytes reached at
    // random: on large pages, so that a look-up costs no translation miss.
    template <class T>
    struct TableAllocator {
      using value_type = T;
      TableAllocator() = default;
      template <class U>
      TableAllocator(const TableAllocator<U>&) {}
      T* allocate(size_t n) {
        void* p = brobjpool__allocTable(n * sizeof(T));
        if (p == NULL) throw std::bad_alloc();
        return static_cast<T*>(p);
      }
      void deallocate(T* p, size_t n) { brobjpool__freeTable(p, n * sizeof(T)); }
      bool operator==(const TableAllocator&) const { return true; }
      bool operator!=(const TableAllocator&) const { return false; }
    };
    using Slots = std::vector<Slot, TableAllocator<Slot>>;
    size_t home(uint32_t hash) const { return hash & (m_slots.size() - 1); }
    void grow();
    Slots m_slots;  // a power of two long, at most 3/4 full
    size_t m_count = 0;
  };
  TaskIndex m_byId BR_GUARDED_BY(m_mutex);
  brlist_s* m_sources;
  brmsgqueue_s* m_messages;
  brthread_s* m_thread;
  char* m_userId;
  // Unlisted: it runs only to settle, and holds the queue until the
  // sign-out or shutdown lets it go.
  QXClientImportTask* m_keeper BR_GUARDED_BY(m_mutex);
};

#endif
