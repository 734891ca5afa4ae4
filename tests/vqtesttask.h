// A task record whose state, counters and progress a test sets directly,
// for the shell's snapshots of tasks (tests and benchmarks).
#ifndef TESTS_VQTESTTASK_H
#define TESTS_VQTESTTASK_H

#include "qxclienttask.h"

class VQTestTask : public QXClientTask {
 public:
  VQTestTask(const char* id, QXClientTaskType_e type, QXClientTaskClass_e cls, unsigned flags,
             QXClientTaskReference* src, IZVURI* dest)
      : QXClientTask(id, type, cls, flags, src, dest) {}
  void runTask(const char*) override {}
  void forceState(uint32_t s) { setState((QXClientTaskState_e)s); }
  void counters(int index, int total, int skipped) {
    setFileIndex(index);
    setTotalFiles(total);
    setSkipCount(skipped);
  }
  void progress(IZVURI* src, QXClientTaskProgressState_e state, int percent, brtime_t when) {
    brmutex__lock(taskMutex());
    progressRecord()->setSource(src);
    progressRecord()->setState(state);
    progressRecord()->setProgress(percent);
    progressRecord()->setTimestamp(when);
    brmutex__unlock(taskMutex());
  }
};

// A source of class cls with the given addresses (file paths or URLs).
inline QXClientTaskReference* vqtest_reference(const char* id, const char* cls, const char* name,
                                               std::initializer_list<const char*> uris) {
  ZVStrHeap* c = new ZVStrHeap(cls);
  ZVStrHeap* n = new ZVStrHeap(name);
  QXClientTaskReference* ref = new QXClientTaskReference(id, c, n, 1);
  c->dnref();
  n->dnref();
  for (const char* u : uris) {
    IZVURL* url = nullptr;
    if (ZVURL__newFileURL(&url, u) == BRERR_NONE) {
      ref->appendURI(url);
      url->dnref();
    }
  }
  return ref;
}

#endif
