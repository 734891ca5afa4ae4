// The second run of an auto-import over an unchanged tree (20,000 and
// 100,000 files in 100 folders): the task's own run (both walks, every file
// looked up in its database, nothing sent) beside `rsync -an
// --itemize-changes` against a copy of the tree and `find -newer`, in the
// same run.  The database is filled as a first run leaves it (every file and
// folder recorded), without sending the files to a service, and the task
// runs once untimed, as a task that stays open has run before.  Also the same
// run without the database's index (20,000 only: the files are looked up in
// the run's copy of the table, so only the folders' look-ups scan it), and
// the set-up time and memory of a folder watcher over 10,000 folders beside
// `inotifywait -m -r`.  The task's runs also report their processor time
// (cpu_ms, of which sys_ms in the kernel), and its growth from 20,000 to
// 100,000, also as the median of pairs of runs made one right after the
// other.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchproc.h"
#include "benchratio.h"
#include "brevent.h"
#include "brftw.h"
#include "cmdoracle.h"
#include "pfrunloop.h"
#include "qxclientautoimporttask.h"
#include "qxclienttaskqueue.h"
#include "qxfseventer.h"
#include "zvvquri.h"

namespace {

const int kFolders = 100;

std::string g_base;

// Processor time of the whole process (the task's worker and the waiting
// thread), beside the wall time: on a shared machine it is the steadier
// measure of how a run's work grows with the tree.
double cpuSeconds(double* system = nullptr) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  if (system != nullptr) *system = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
std::map<int, double> g_ownCpu;  // tree size -> processor seconds a run

double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool writeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  return ok;
}

// The queue whose worker runs the tasks, signed in with a token the
// service is never asked about (nothing is sent).
IQXClientTaskQueue* benchQueue() {
  static IQXClientTaskQueue* q = nullptr;
  if (q == nullptr && QXClientTaskQueue__new(&q, QXCLIENTTASKQUEUE_NO_PERSIST) == BRERR_NONE)
    BENCH_REQUIRE(q->setValtoken("benchtoken"));
  return q;
}

// Resumes the task and waits for the run it queues to settle.
QXClientTaskState_e runOnce(QXClientAutoImportTask* task) {
  BENCH_REQUIRE(task->setTaskPaused(1));
  if (task->setTaskPaused(0) != BRERR_NONE) return task->getTaskState();
  for (;;) {
    QXClientTaskState_e s = task->getTaskState();
    if (s == QXCLIENTTASK_STATE_FINISHED || s == QXCLIENTTASK_STATE_CANCELED) return s;
    usleep(1000);
  }
}

// One tree and the task whose database records it, per size.
struct Tree {
  std::string root, src, copy;
  QXClientAutoImportTask* task = nullptr;
  bool ok = false;

  explicit Tree(int files) {
    root = g_base + "/t" + std::to_string(files);
    src = root + "/src";
    copy = root + "/copy";
    run_command("rm -rf '" + root + "' && mkdir -p '" + src + "'");
    for (int d = 0; d < kFolders; d++) {
      std::string dir = src + "/dir" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int i = 0; i < files / kFolders; i++)
        if (!writeFile(dir + "/file" + std::to_string(i) + ".txt", "content " + std::to_string(i))) return;
    }
    run_command("cp -a '" + src + "' '" + copy + "'");
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    QXClientTaskReference* ref = new QXClientTaskReference("src", NULL, NULL, 1);
    IZVURL* u = NULL;
    BENCH_REQUIRE(ZVURL__newFileURL(&u, ("file://" + src).c_str()));
    BENCH_REQUIRE(ref->appendURI(u));
    u->dnref();
    IZVVQURI* dest = NULL;
    BENCH_REQUIRE(ZVVQURI__newForFile(&dest, "d0000000-0000-4000-8000-000000000001",
                                      "50000000-0000-4000-8000-000000000001", "0"));
    // Unlisted on a queue of its own (a resume runs it on the queue's
    // worker, as in the programs) and no run loop: unwatched.
    task = new QXClientAutoImportTask(("bench" + std::to_string(files)).c_str(), QXCLIENTTASK_CLASS_USER,
                                      QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_FOLDERS, ref, dest,
                                      static_cast<QXClientTaskQueue*>(benchQueue()));
    ref->dnref();
    dest->dnref();
    ok = record() && task->getTaskState() == QXCLIENTTASK_STATE_CANCELED;
    // Outside the timed part, the same for both sizes: the set-up's writes
    // reach the disk now rather than during a timed run, and one run warms
    // what a task that stays open keeps from its last run (its database
    // cache, which the outside writes above emptied).
    run_command("sync");
    ok = ok && runOnce(task) == QXCLIENTTASK_STATE_FINISHED;
  }
  ~Tree() {
    if (task) task->dnref();
    run_command("rm -rf '" + root + "'");
  }

  // What a first run leaves: a row for every file (time and size as the
  // walk reads them) and for every folder (with a service folder id).
  bool record() {
    sqlite3* db = NULL;
    if (sqlite3_open(task->fileDBPath().c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
    sqlite3_stmt* st = NULL;
    sqlite3_prepare_v2(db, "INSERT INTO filedb (f_id, f_modTime, f_fileSize, f_fileID) VALUES (?1, ?2, ?3, ?4)", -1,
                       &st, NULL);
    int folder = 0;
    auto put = [&](const std::string& path, bool isdir) {
      char id[64];
      QXClientImportTask__entryId(path.c_str(), id, sizeof id);
      brftw_stat_s s;
      if (brftw__stat_fixed(path.c_str(), &s) != BRERR_NONE) return;
      std::string mt = isdir ? "0" : std::to_string(s.mtime), sz = isdir ? "0" : std::to_string(s.size);
      std::string fid = "F" + std::to_string(++folder);
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, mt.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, sz.c_str(), -1, SQLITE_TRANSIENT);
      if (isdir) sqlite3_bind_text(st, 4, fid.c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, 4);
      sqlite3_step(st);
    };
    put(src, true);
    for (int d = 0; d < kFolders; d++) {
      std::string dir = src + "/dir" + std::to_string(d);
      put(dir, true);
      for (int i = 0; ; i++) {
        std::string f = dir + "/file" + std::to_string(i) + ".txt";
        if (access(f.c_str(), F_OK) != 0) break;
        put(f, false);
      }
    }
    sqlite3_finalize(st);
    bool done = sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) == SQLITE_OK;
    sqlite3_close(db);
    return done;
  }
  void sqlOutside(const char* sql) {
    sqlite3* db = NULL;
    if (sqlite3_open(task->fileDBPath().c_str(), &db) == SQLITE_OK) sqlite3_exec(db, sql, NULL, NULL, NULL);
    sqlite3_close(db);
  }
};

Tree* tree(int files) {
  static Tree* t20 = nullptr;
  static Tree* t100 = nullptr;
  Tree*& t = files == 20000 ? t20 : t100;
  if (t == nullptr) t = new Tree(files);
  return t;
}

// One run of the task over its unchanged tree, in seconds of wall time.
// A run that does not finish, or that counts a file as new or an error,
// spoils the figure.
double timedRun(benchmark::State& state, Tree* t) {
  const double start = nowSeconds();
  const bool finished = runOnce(t->task) == QXCLIENTTASK_STATE_FINISHED;
  const double took = nowSeconds() - start;
  if (!finished) state.SkipWithError("the run did not finish");
  else if (t->task->getTaskTotalFiles() != 0 || t->task->getTaskErrorCount() != 0)
    state.SkipWithError("the unchanged tree was not unchanged to the task");
  return took;
}

void ownRun(benchmark::State& state, bool index) {
  Tree* t = tree((int)state.range(0));
  if (!t->ok) return state.SkipWithError("tree not set up");
  if (!index) t->sqlOutside("DROP INDEX IF EXISTS filedb_f_id");
  double cpu = 0, sys = 0;
  for (auto _ : state) {
    double sysStart = 0, sysEnd = 0;
    const double cpuStart = cpuSeconds(&sysStart);
    state.SetIterationTime(timedRun(state, t));
    cpu += cpuSeconds(&sysEnd) - cpuStart;
    sys += sysEnd - sysStart;
  }
  state.counters["cpu_ms"] = 1000 * cpu / (double)state.iterations();
  // The kernel's share (the walk's stat calls, mostly) apart from the rest.
  state.counters["sys_ms"] = 1000 * sys / (double)state.iterations();
  if (index) g_ownCpu[(int)state.range(0)] = cpu / (double)state.iterations();
  if (!index) t->sqlOutside("CREATE INDEX IF NOT EXISTS filedb_f_id ON filedb (f_id)");
}

// The growth from 20,000 to 100,000 files, measured by pairs of runs one
// right after the other, in turns (small first, then large first): the
// shared machine's speed drifts by up to a fifth between benchmarks a
// minute apart, and a ratio of two runs made apart carries that drift.
// The median of the pairs' ratios.
double g_growthMedian = 0;
void BM_OwnGrowth(benchmark::State& state) {
  Tree* small = tree(20000);
  Tree* large = tree(100000);
  if (!small->ok || !large->ok) return state.SkipWithError("tree not set up");
  std::vector<double> ratios;
  for (auto _ : state) {
    double took[2] = {0, 0};  // small, large
    for (int k = 0; k < 2; k++) {
      const bool isLarge = (k == 0) == (ratios.size() % 2 == 1);
      took[isLarge] = timedRun(state, isLarge ? large : small);
    }
    state.SetIterationTime(took[0] + took[1]);
    ratios.push_back(took[1] / took[0]);
  }
  g_growthMedian = median_of(ratios);
  state.counters["ratio"] = g_growthMedian;
  state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

void BM_Own(benchmark::State& state) { ownRun(state, true); }
void BM_OwnNoIndex(benchmark::State& state) { ownRun(state, false); }

void timedCommand(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    double start = nowSeconds();
    int status = 0;
    run_command(cmd, &status);
    state.SetIterationTime(nowSeconds() - start);
    if (status != 0) state.SkipWithError(cmd.c_str());
  }
}

void BM_Rsync(benchmark::State& state) {
  Tree* t = tree((int)state.range(0));
  timedCommand(state, "rsync -an --itemize-changes '" + t->src + "/' '" + t->copy + "/' > /dev/null");
}

void BM_FindNewer(benchmark::State& state) {
  Tree* t = tree((int)state.range(0));
  writeFile(t->root + "/stamp", "");
  timedCommand(state, "find '" + t->src + "' -newer '" + t->root + "/stamp' > /dev/null");
}

long rssKiB(const std::string& statusFile) {
  FILE* f = fopen(statusFile.c_str(), "r");
  char line[256];
  long kib = -1;
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

std::string watchTree() {
  static std::string dir;
  if (!dir.empty()) return dir;
  dir = g_base + "/watch";
  // By the system call: a shell a folder took minutes on a busy machine.
  mkdir(dir.c_str(), 0755);
  for (int a = 0; a < 100; a++) {
    const std::string outer = dir + "/a" + std::to_string(a);
    mkdir(outer.c_str(), 0755);
    for (int b = 0; b < 100; b++) mkdir((outer + "/b" + std::to_string(b)).c_str(), 0755);
  }
  return dir;
}

void BM_WatchOwn(benchmark::State& state) {
  std::string dir = watchTree();
  brem_s* em = NULL;
  BENCH_REQUIRE(brem__new(&em, 64));
  BENCH_REQUIRE(pfrunloop__setCurrent(em));
  IZVURL* u = NULL;
  BENCH_REQUIRE(ZVURL__newFileURL(&u, ("file://" + dir).c_str()));
  for (auto _ : state) {
    long before = rssKiB("/proc/self/status");
    double start = nowSeconds();
    IQXFSEventer* ev = NULL;
    if (QXFSEventer__new(&ev, u, 0) != BRERR_NONE) {
      state.SkipWithError("no watcher");
      break;
    }
    state.SetIterationTime(nowSeconds() - start);
    state.counters["rss_KiB"] = (double)(rssKiB("/proc/self/status") - before);
    ev->dnref();
    BENCH_REQUIRE(brem__dispatch(em, 0, 0));
  }
  u->dnref();
  // Teardown after the measurement.
  brerror__discard(pfrunloop__setCurrent(NULL));
  brerror__discard(brem__destroy(em));
}

void BM_WatchInotifywait(benchmark::State& state) {
  std::string dir = watchTree();
  for (auto _ : state) {
    // The peer's own report of when its watches stand, and its resident size.
    std::string out = run_command(
        "S=$(date +%s%N); inotifywait -m -r '" + dir + "' > /dev/null 2> '" + g_base + "/iw.err' & P=$!; "
        "while ! grep -q 'Watches established' '" + g_base + "/iw.err' 2>/dev/null; do sleep 0.001; done; "
        "E=$(date +%s%N); echo $(( (E - S) / 1000 )) $(awk '/VmRSS/ {print $2}' /proc/$P/status); kill $P; wait $P 2>/dev/null");
    long micros = 0, kib = 0;
    if (sscanf(out.c_str(), "%ld %ld", &micros, &kib) != 2) {
      state.SkipWithError(("inotifywait: " + out).c_str());
      break;
    }
    state.SetIterationTime(micros / 1e6);
    state.counters["rss_KiB"] = (double)kib;
  }
}

BENCHMARK(BM_Own)->Arg(20000)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnGrowth)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rsync)->Arg(20000)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNewer)->Arg(20000)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnNoIndex)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchOwn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchInotifywait)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/aibench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_base = tmpl;
  bench_remove_when_done(g_base);
  benchmark::Initialize(&argc, argv);
  PairRatioReporter reporter("BM_Own/", "BM_Rsync/", "Second run, own time / rsync -an time (goal <= 1.5x):", false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b, const char* what) {
    double x = reporter.time(a), y = reporter.time(b);
    if (x > 0 && y > 0) printf("  %-40s %6.2fx\n", what, x / y);
  };
  ratio("BM_Own/20000/iterations:3/manual_time", "BM_FindNewer/20000/iterations:3/manual_time",
        "own / find -newer, 20,000 (yardstick: find looks nothing up)");
  ratio("BM_Own/100000/iterations:3/manual_time", "BM_FindNewer/100000/iterations:3/manual_time",
        "own / find -newer, 100,000 (yardstick: find looks nothing up)");
  ratio("BM_Own/100000/iterations:3/manual_time", "BM_Own/20000/iterations:3/manual_time",
        "own 100,000 / own 20,000, apart");
  if (g_growthMedian > 0)
    printf("  %-40s %6.2fx\n", "own 100,000 / own 20,000 (goal <= 5.5x)", g_growthMedian);
  if (g_ownCpu[20000] > 0 && g_ownCpu[100000] > 0)
    printf("  %-40s %6.2fx\n", "own 100,000 / own 20,000, processor time", g_ownCpu[100000] / g_ownCpu[20000]);
  ratio("BM_OwnNoIndex/20000/iterations:1/manual_time", "BM_Own/20000/iterations:3/manual_time",
        "without index / with index, 20,000");
  ratio("BM_WatchOwn/iterations:3/manual_time", "BM_WatchInotifywait/iterations:3/manual_time",
        "watch 10,000 folders: own / inotifywait");
  benchmark::Shutdown();
  return reporter.exitStatus();
}
