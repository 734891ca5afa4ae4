#include "vqmainqueue.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace {

struct Item {
  vqmainqueue_fn_t fn;
  void* arg;
  vqmainqueue_fn_t drop;
};

class VQMainQueuePlain final : public ZVObjBase<IVQMainQueuePlain> {
 public:
  BR_MUST_CHECK brerror_t post(vqmainqueue_fn_t fn, void* arg, vqmainqueue_fn_t drop) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(Item{fn, arg, drop});
    m_cond.notify_one();
    return BRERR_NONE;
  }

  int run(int waitMs) override {
    std::deque<Item> batch;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_items.empty() && waitMs < 0) m_cond.wait(lock, [this] { return !m_items.empty(); });
      if (m_items.empty() && waitMs > 0)
        m_cond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_items.empty(); });
      batch.swap(m_items);
    }
    // Items run unlocked: an item may post the next one.
    for (const Item& it : batch) it.fn(it.arg);
    return (int)batch.size();
  }

 private:
  ~VQMainQueuePlain() override {
    for (const Item& it : m_items)
      if (it.drop) it.drop(it.arg);
  }
  void* ifcfor(zvtype_t) override { return NULL; }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<Item> m_items;
};

// The GLib form of an item: GLib frees the record through its destroy
// notification, which tells a run item from a dropped one.
struct GItem {
  Item item;
  bool ran;
};

gboolean runGItem(gpointer data) {
  GItem* g = static_cast<GItem*>(data);
  g->ran = true;
  g->item.fn(g->item.arg);
  return G_SOURCE_REMOVE;
}

void endGItem(gpointer data) {
  GItem* g = static_cast<GItem*>(data);
  if (!g->ran && g->item.drop) g->item.drop(g->item.arg);
  delete g;
}

class VQMainQueueGLib final : public ZVObjBase<IVQMainQueue> {
 public:
  explicit VQMainQueueGLib(GMainContext* ctx) : m_ctx(g_main_context_ref(ctx ? ctx : g_main_context_default())) {}

  // An idle source rather than g_main_context_invoke: invoke runs the
  // function at once on the calling thread whenever that thread can take the
  // context (a worker while the main loop is between iterations), and work
  // meant for the main thread would then run on the worker.
  BR_MUST_CHECK brerror_t post(vqmainqueue_fn_t fn, void* arg, vqmainqueue_fn_t drop) override {
    GItem* g = new (std::nothrow) GItem{Item{fn, arg, drop}, false};
    if (g == NULL) return BRERR_NOMEM;
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, runGItem, g, endGItem);
    g_source_attach(src, m_ctx);
    g_source_unref(src);
    return BRERR_NONE;
  }

 private:
  ~VQMainQueueGLib() override { g_main_context_unref(m_ctx); }
  void* ifcfor(zvtype_t) override { return NULL; }

  GMainContext* m_ctx;
};

std::mutex g_instanceLock;
IVQMainQueue* g_instance = NULL;

}  // namespace

brerror_t VQMainQueue__newPlain(IVQMainQueuePlain** out) {
  VQMainQueuePlain* q = new (std::nothrow) VQMainQueuePlain();
  if (q == NULL) return BRERR_NOMEM;
  *out = q;
  return BRERR_NONE;
}

brerror_t VQMainQueue__newGLib(IVQMainQueue** out, GMainContext* ctx) {
  VQMainQueueGLib* q = new (std::nothrow) VQMainQueueGLib(ctx);
  if (q == NULL) return BRERR_NOMEM;
  *out = q;
  return BRERR_NONE;
}

void VQMainQueue__setInstance(IVQMainQueue* q) {
  if (q) q->upref();
  IVQMainQueue* old;
  {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    old = g_instance;
    g_instance = q;
  }
  if (old) old->dnref();
}

brerror_t VQMainQueue__getInstance(IVQMainQueue** out) {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == NULL) return BRERR_NOENT;
  g_instance->upref();
  *out = g_instance;
  return BRERR_NONE;
}
