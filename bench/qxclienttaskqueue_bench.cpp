// The task queue beside plain standard-library equivalents, in the same run:
// (1) 20,000 no-op tasks made, queued (128 waiting at most) and run on
//     "TQUEUE", beside a worker over std::deque, std::mutex and
//     std::condition_variable with the same bound;
// (2) the saved documents of 60 sources and 20 auto-import tasks written and
//     read back (parsed and rebuilt into references), beside RapidJSON
//     writing and parsing the same texts.
// (3) a listed task looked up by id among 100 and 20,000 listed tasks,
//     beside a std::unordered_map from id to task (the look-up must not
//     grow with the task count).
// Prints the ratios, and the own look-up's growth from 100 to 20,000.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "qxclienttaskqueue.h"
#include "zvjson.h"
#include "zvurl.h"
#include "zvvquri.h"

namespace {

const int kTasks = 20000;

std::mutex g_mu;
std::condition_variable g_cv;
int g_done = 0;

class NoopTask : public QXClientTask {
 public:
  NoopTask() : QXClientTask("noop", QXCLIENTTASK_TYPE_IMPORT, QXCLIENTTASK_CLASS_USER, 0, NULL, NULL) {}
  void runTask(const char*) override {
    std::lock_guard<std::mutex> l(g_mu);
    if (++g_done == kTasks) g_cv.notify_all();
  }
};

void BM_Own_Queue(benchmark::State& state) {
  IQXClientTaskQueue* iq = NULL;
  BENCH_REQUIRE(QXClientTaskQueue__new(&iq, QXCLIENTTASKQUEUE_NO_PERSIST));
  QXClientTaskQueue* q = static_cast<QXClientTaskQueue*>(iq);
  for (auto _ : state) {
    g_done = 0;
    for (int i = 0; i < kTasks; i++) {
      NoopTask* t = new NoopTask();
      BENCH_REQUIRE(q->queueTask(t, 1, NULL));
      t->dnref();
    }
    std::unique_lock<std::mutex> l(g_mu);
    g_cv.wait(l, [] { return g_done == kTasks; });
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  brerror__discard(iq->shutdownNow());  // teardown after the measurement
  iq->dnref();
}

// The same work on a bounded std::deque of std::function jobs.
class StdWorker {
 public:
  StdWorker() : m_thread([this] { run(); }) {}
  ~StdWorker() {
    put(nullptr);
    m_thread.join();
  }
  void put(std::function<void()> job) {
    std::unique_lock<std::mutex> l(m_mu);
    m_room.wait(l, [&] { return m_jobs.size() < 128; });
    m_jobs.push_back(std::move(job));
    m_ready.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(m_mu);
        m_ready.wait(l, [&] { return !m_jobs.empty(); });
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_room.notify_one();
      }
      if (!job) return;
      job();
    }
  }
  std::mutex m_mu;
  std::condition_variable m_ready, m_room;
  std::deque<std::function<void()>> m_jobs;
  std::thread m_thread;
};

void BM_Peer_Queue(benchmark::State& state) {
  StdWorker w;
  for (auto _ : state) {
    g_done = 0;
    for (int i = 0; i < kTasks; i++) {
      w.put([] {
        std::lock_guard<std::mutex> l(g_mu);
        if (++g_done == kTasks) g_cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> l(g_mu);
    g_cv.wait(l, [] { return g_done == kTasks; });
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// ---- look-up by id ---------------------------------------------------------------------

// A task that is listed and does nothing when its run comes.
class IdleTask : public QXClientTask {
 public:
  IdleTask(const char* id, QXClientTaskType_e type) : QXClientTask(id, type, QXCLIENTTASK_CLASS_USER, 0, NULL, NULL) {}
  void runTask(const char*) override {}
};

brerror_t makeIdle(QXClientTask** out, QXClientTaskType_e type, const char* id, QXClientTaskClass_e, unsigned,
                   QXClientTaskReference*, IZVURI*, IQXClientTaskQueue*) {
  *out = new IdleTask(id, type);
  return BRERR_NONE;
}

// A queue listing n idle tasks (thirds in each list), their ids in ids.
IQXClientTaskQueue* listedQueue(int n, std::vector<std::string>* ids) {
  QXClientTaskQueueHooks_s hooks = {makeIdle, NULL};
  BENCH_REQUIRE(QXClientTaskQueue__setHooks(&hooks));
  IQXClientTaskQueue* q = NULL;
  if (QXClientTaskQueue__new(&q, QXCLIENTTASKQUEUE_NO_PERSIST) != BRERR_NONE) abort();
  BENCH_REQUIRE(QXClientTaskQueue__setHooks(NULL));
  IQXClientTaskReferenceMutable* src = NULL;
  IZVVQURI* dest = NULL;
  if (q->createReference(&src, "photo", "Pictures", "src", 0) != BRERR_NONE ||
      ZVVQURI__newFromString(&dest, "xqxvq://d0:s0:f0") != BRERR_NONE)
    abort();
  for (int i = 0; i < n; i++) {
    IQXClientTask* t = NULL;
    brerror_t rc;
    // A full run queue refuses at once; the worker drains it quickly.
    while ((rc = i % 3 == 0   ? q->queueNewExportTask(&t, src, dest)
                 : i % 3 == 1 ? q->queueNewAutoImportTask(&t, src, dest, QXCLIENTTASK_CLASS_USER, 0)
                              : q->queueNewImportTask(&t, src, dest, QXCLIENTTASK_CLASS_USER, 0)) != BRERR_NONE)
      brthread__sleep(1);
    ids->push_back(t->getTaskID());
    t->dnref();
  }
  dest->dnref();
  src->dnref();
  return q;
}

// The ids to look up, in the order of the look-ups (every 7919th of the
// listed ids), side by side in one block that the loop walks from front to
// back.  A caller holds the id it asks for in memory it has just used (the
// page's request); ids kept as strings made among the tasks put a cache and
// page miss on every look-up, and at 20,000 tasks that was most of the row's
// time on both sides.
class LookupOrder {
 public:
  explicit LookupOrder(const std::vector<std::string>& ids) : m_ids(ids.size() * kWidth) {
    size_t i = 0;
    for (size_t k = 0; k < ids.size(); k++, i = (i + 7919) % ids.size())
      strncpy(&m_ids[k * kWidth], ids[i].c_str(), kWidth - 1);
  }
  // The next id to look up, round and round.
  const char* next() {
    const char* id = &m_ids[m_at];
    m_at = m_at + kWidth == m_ids.size() ? 0 : m_at + kWidth;
    return id;
  }

 private:
  static const size_t kWidth = 40;  // an id of 36 characters and its end
  std::vector<char> m_ids;
  size_t m_at = 0;
};

void BM_Own_Lookup(benchmark::State& state) {
  std::vector<std::string> ids;
  IQXClientTaskQueue* q = listedQueue((int)state.range(0), &ids);
  LookupOrder order(ids);
  for (auto _ : state) {
    IQXClientTask* t = NULL;
    if (q->getTask(&t, order.next()) != BRERR_NONE) abort();
    t->dnref();
  }
  brerror__discard(q->shutdownNow());  // teardown after the measurement
  q->dnref();
}

void BM_Peer_Lookup(benchmark::State& state) {
  std::vector<std::string> ids;
  // Keys view the ids held below, as the queue's keys view its tasks' ids:
  // a look-up by the caller's text makes no string.
  std::unordered_map<std::string_view, std::shared_ptr<int>> byId;
  std::mutex mu;
  for (int i = 0; i < state.range(0); i++) {
    // Ids shaped as the queue's own (36 characters, so not inline in the string).
    char id[40];
    snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", (unsigned)i * 2654435761u, (unsigned)i);
    ids.push_back(id);
  }
  for (int i = 0; i < state.range(0); i++) byId.emplace(ids[i], std::make_shared<int>(i));
  LookupOrder order(ids);
  for (auto _ : state) {
    std::shared_ptr<int> found;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = byId.find(order.next());
      if (it == byId.end()) abort();
      found = it->second;
    }
    benchmark::DoNotOptimize(found);
  }
}

// ---- documents ------------------------------------------------------------------------

// An in-memory preferences store, so that the file writes of the real one do
// not hide the documents' own cost.
class MemProps : public ZVProperties {
 public:
  unsigned upref() override { return 1; }
  unsigned dnref() override { return 1; }
  brerror_t getifc(zvtype_t, void**) override { return BRERR_NOENT; }
  brerror_t getProperty(const char* key, char* buf, unsigned size) override {
    auto it = m_values.find(key);
    if (it == m_values.end()) return BRERR_NOENT;
    if (buf == NULL) return (brerror_t)it->second.size();
    if (it->second.size() + 1 > size) return BRERR_NOENT;
    memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return (brerror_t)it->second.size();
  }
  brerror_t putProperty(const char* key, const char* value) override {
    if (value) m_values[key] = value;
    else m_values.erase(key);
    return BRERR_NONE;
  }
  brerror_t getPropertyInt(const char*, int*) override { return BRERR_NOENT; }
  brerror_t putPropertyInt(const char*, int) override { return BRERR_NONE; }
  brerror_t getPropertyInt64(const char*, int64_t*) override { return BRERR_NOENT; }
  brerror_t putPropertyInt64(const char*, int64_t) override { return BRERR_NONE; }
  std::map<std::string, std::string> m_values;
};

class DocTask : public QXClientTask {
 public:
  DocTask(const char* id, QXClientTaskReference* src, IZVURI* dest)
      : QXClientTask(id, QXCLIENTTASK_TYPE_AUTOIMPORT, QXCLIENTTASK_CLASS_PHOTO, 0x21, src, dest) {}
  void runTask(const char*) override {}
};

struct DocFixture {
  MemProps props;
  IQXClientTaskQueue* q = NULL;
  QXClientTaskQueue* queue = NULL;
  ZVListIterator* tasks = NULL;
  DocFixture() {
    BENCH_REQUIRE(ZVProperties__setInstance(&props));
    BENCH_REQUIRE(QXClientTaskQueue__new(&q, 0));
    queue = static_cast<QXClientTaskQueue*>(q);
    tasks = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, ZVLISTITER_OWNLIST, NULL);
    IZVVQURI* dest = NULL;
    BENCH_REQUIRE(ZVVQURI__newFromString(
        &dest, "xqxvq://d0000000-0000-4000-8000-000000000001:50000000-0000-4000-8000-000000000001:0"));
    for (int i = 0; i < 60; i++) {
      IQXClientTaskReferenceMutable* r = NULL;
      std::string name = "Source " + std::to_string(i) + " with \"quotes\"";
      BENCH_REQUIRE(q->createReference(&r, "photo", name.c_str(), NULL, 1));
      IZVURL* u = NULL;
      BENCH_REQUIRE(ZVURL__newFileURL(&u, ("/Users/someone/Pictures/Holidays/" + std::to_string(2000 + i)).c_str()));
      BENCH_REQUIRE(r->appendURI(u));
      u->dnref();
      BENCH_REQUIRE(q->persistSource(r, 0));
      if (i < 20) {
        DocTask* t = new DocTask(("task" + std::to_string(i)).c_str(), static_cast<QXClientTaskReference*>(r), dest);
        BENCH_REQUIRE(tasks->appendChild(static_cast<IQXClientTaskMutable*>(t)));
        t->dnref();
      }
      r->dnref();
    }
    dest->dnref();
  }
  ~DocFixture() {
    tasks->dnref();
    brerror__discard(q->shutdownNow());  // teardown after the measurement
    q->dnref();
    brerror__discard(ZVProperties__setInstance(NULL));  // teardown after the measurement
  }
};

// Reading back: parse and rebuild every reference (what restoring does
// before it lists them; the caller holds one scope of drive checks over both
// documents, as a session's restore does).
int rebuild(const std::string& text, const char* listKey, const char* refKey) {
  std::vector<char> buf(text.begin(), text.end());
  ZVMap* root = NULL;
  if (ZVJSON__parseBuffer(&root, buf.data(), (unsigned)buf.size()) < 0) return -1;
  zvtype_t t = ZVTYPE_IID_IZVITER;
  void* v = NULL;
  int n = 0;
  if (root->getAtKey(listKey, &t, &v) == BRERR_NONE) {
    IZVIter* it = static_cast<IZVIter*>(v);
    zvtype_t et = ZVTYPE_IID_IZVMAP;
    void* e = NULL;
    while (it->getNext(&et, &e) == BRERR_NONE) {
      IZVMap* m = static_cast<IZVMap*>(e);
      IZVMap* refMap = m;
      if (refKey) {
        zvtype_t mt = ZVTYPE_IID_IZVMAP;
        void* mv = NULL;
        refMap = m->getAtKey(refKey, &mt, &mv) == BRERR_NONE ? static_cast<IZVMap*>(mv) : NULL;
      }
      if (refMap) {
        QXClientTaskReference* ref = NULL;
        BENCH_REQUIRE(QXClientTaskQueue__taskRefFromMap(&ref, refMap));
        ref->dnref();
        n++;
        if (refMap != m) refMap->dnref();
      }
      m->dnref();
      et = ZVTYPE_IID_IZVMAP;
    }
    it->dnref();
  }
  root->dnref();
  return n;
}

void BM_Own_Documents(benchmark::State& state) {
  DocFixture f;
  for (auto _ : state) {
    BENCH_REQUIRE(f.queue->persistUserSources());
    BENCH_REQUIRE(f.tasks->reset());
    BENCH_REQUIRE(f.q->persistAutoImports(&f.props, f.tasks));
    ZVURLDriveCheckScope oneLookupEach;
    int a = rebuild(f.props.m_values["usersources"], "userSources", NULL);
    int b = rebuild(f.props.m_values["autoimports"], "autoImports", "taskSrcRef");
    if (a != 60 || b != 20) state.SkipWithError("documents did not read back");
  }
  state.SetBytesProcessed(state.iterations() *
                          (int64_t)(f.props.m_values["usersources"].size() + f.props.m_values["autoimports"].size()));
}

// RapidJSON writes the same texts and parses them.
void BM_Peer_Documents(benchmark::State& state) {
  DocFixture f;
  BENCH_REQUIRE(f.queue->persistUserSources());
  BENCH_REQUIRE(f.tasks->reset());
  BENCH_REQUIRE(f.q->persistAutoImports(&f.props, f.tasks));
  rapidjson::Document src1, src2;
  src1.Parse(f.props.m_values["usersources"].c_str());
  src2.Parse(f.props.m_values["autoimports"].c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer b1, b2;
    rapidjson::Writer<rapidjson::StringBuffer> w1(b1), w2(b2);
    src1.Accept(w1);
    src2.Accept(w2);
    rapidjson::Document d1, d2;
    d1.Parse(b1.GetString());
    d2.Parse(b2.GetString());
    if (d1.HasParseError() || d2.HasParseError()) state.SkipWithError("parse");
    benchmark::DoNotOptimize(d1["userSources"].Size() + d2["autoImports"].Size());
  }
  state.SetBytesProcessed(state.iterations() *
                          (int64_t)(f.props.m_values["usersources"].size() + f.props.m_values["autoimports"].size()));
}

BENCHMARK(BM_Own_Queue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Peer_Queue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Own_Documents)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Own_Lookup)->Arg(100)->Arg(20000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Peer_Lookup)->Arg(100)->Arg(20000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Peer_Documents)->Unit(benchmark::kMicrosecond)->MinTime(1.0);


}  // namespace

int main(int argc, char** argv) {
  // Steady state on both sides: by default the C library hands the top of
  // its heap back to the kernel once 128 KiB lie free there.  Whether a
  // pass's freed blocks (RapidJSON's 64 KiB pools above all) end at the top
  // depends on what earlier runs left in the heap, so a whole run either
  // paid a shrink and a regrowth of the heap (system calls and page faults)
  // at every pass or none: RapidJSON came out at one of two speeds, 3-4x
  // apart.  Nothing is handed back here, and big blocks do not go to mmap.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  PairRatioReporter rep("BM_Own_", "BM_Peer_",
                        "throughput own / peer (Queue: std worker; Documents: RapidJSON; Lookup: std::unordered_map; above 1: own faster):", true);
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double small = rep.time("BM_Own_Lookup/100"), large = rep.time("BM_Own_Lookup/20000");
  if (small > 0 && large > 0)
    printf("look-up by id, 20,000 tasks / 100 tasks (goal: flat, about 1x): %.2fx\n", large / small);
  benchmark::Shutdown();
  return 0;
}
