// A task record whose state, counters and progress a test sets directly,
// for the shell's snapshots of tasks (tests and benchmarks).
#ifndef TESTS_VQTESTTASK_H
#define TESTS_VQTESTTASK_H

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "kestrunescript.h"
#include "qxclienttask.h"

// Set-up that must work for the fixture to mean anything; shared with the
// benchmarks, which have no test framework: a failure ends the process.
inline void vqtest__must(brerror_t r, const char* what) {
  if (r == BRERR_NONE) return;
  fprintf(stderr, "vqtesttask: %s failed (%d)\n", what, (int)r);
  abort();
}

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
  void progress(IZVURI* src, QXClientTaskProgressState_e state, int percent, brtime_t when, int overall = 0) {
    brmutex__lock(taskMutex());
    progressRecord()->setSource(src);
    progressRecord()->setState(state);
    progressRecord()->setProgress(percent);
    progressRecord()->setOverallProgress(overall);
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
      vqtest__must(ref->appendURI(url), "appendURI");
      url->dnref();
    }
  }
  return ref;
}

// n snapshots of tasks part way through a photo folder, as the pages poll
// them; with autoImports every third task is an auto-import.
inline std::vector<KestruneScriptTask> vqtest_snapshots(int n, bool autoImports) {
  std::vector<KestruneScriptTask> out;
  QXClientTaskReference* ref = vqtest_reference("folder:photos", "photo", "Pictures",
                                                {"/home/user/Pictures", "/home/user/Pictures/Trip \"2024\""});
  IZVURL* cur = nullptr;
  vqtest__must(ZVURL__newFileURL(&cur, "/home/user/Pictures/Trip/IMG_0042.JPG"), "ZVURL__newFileURL");
  for (int i = 0; i < n; i++) {
    char id[40];
    snprintf(id, sizeof id, "%032x", i * 2654435761u);
    VQTestTask* t =
        new VQTestTask(id, autoImports && i % 3 == 0 ? QXCLIENTTASK_TYPE_AUTOIMPORT : QXCLIENTTASK_TYPE_IMPORT,
                       QXCLIENTTASK_CLASS_PHOTO, 0x21, ref, nullptr);
    t->forceState((uint32_t)(i % 7));
    t->counters(i % 50, 50, i % 5);
    t->progress(cur, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL, i % 100, 1718000000000LL + i);
    KestruneScriptTask s;
    vqtest__must(KestruneScriptTask__fromTask(&s, t), "KestruneScriptTask__fromTask");
    out.push_back(s);
    t->dnref();
  }
  cur->dnref();
  ref->dnref();
  return out;
}

#endif
