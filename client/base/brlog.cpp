#include "brlog.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "brthread.h"

namespace {

struct ThreadContext {
  brlog_severity_e level;
  brlog_sink_t sink;
  void* data;
  brlog_sink_destroy_t destroy;
};

// Set-up code writes it before other threads log; a racing reader sees either
// the old or the new value (relaxed atomics make that explicit).
unsigned g_verbosity = BRLOG_SEVERITY_INFO;
// Writers of g_brlog__wanted: two writers racing could otherwise leave it
// below what one of them needs, and a line would be dropped at its call site.
pthread_mutex_t g_wanted_lock = PTHREAD_MUTEX_INITIALIZER;
inline unsigned verbosity() { return __atomic_load_n(&g_verbosity, __ATOMIC_RELAXED); }
struct ProcessSink {
  brlog_sink_t sink;
  void* data;
};
ProcessSink g_process_sink = {NULL, NULL};
pthread_mutex_t g_sink_lock = PTHREAD_MUTEX_INITIALIZER;

// The highest level any thread sink was ever installed with: a message above
// it and above the process verbosity is dropped without looking up the
// calling thread's context (trace lines on hot paths cost a compare).
unsigned g_thread_level_max = 0;

brtls_s* g_slot = NULL;
pthread_once_t g_slot_once = PTHREAD_ONCE_INIT;

void destroy_context(void* p) {
  ThreadContext* ctx = (ThreadContext*)p;
  if (ctx == NULL) return;
  if (ctx->destroy != NULL) ctx->destroy(ctx->sink, ctx->data);
  memset(ctx, 0, sizeof(*ctx));
  free(ctx);
}

void create_slot() {
  brtls_s* slot = NULL;
  if (brtls__new(&slot, destroy_context) == BRERR_NONE) __atomic_store_n(&g_slot, slot, __ATOMIC_RELEASE);
}

void ensure_slot() { pthread_once(&g_slot_once, create_slot); }

// Until some thread installs a sink there is no slot, and no look-up is made.
ThreadContext* thread_context() {
  brtls_s* slot = __atomic_load_n(&g_slot, __ATOMIC_ACQUIRE);
  return slot != NULL ? (ThreadContext*)brtls__get(slot) : NULL;
}

// Calls of the process sink under way in all threads, and of them the
// calling thread's own (a sink may log, or remove itself): the owner of a
// removed sink frees its data once removal returns, so removal waits for
// the calls of other threads to leave it.
int g_sink_calls = 0;
int g_sink_waiters = 0;
pthread_cond_t g_sink_idle = PTHREAD_COND_INITIALIZER;
thread_local int t_sink_calls = 0;

// The process sink, counted as called until leave_process_sink; false and
// nothing counted when there is none.
bool enter_process_sink(brlog_sink_t* sink, void** data) {
  pthread_mutex_lock(&g_sink_lock);
  *sink = g_process_sink.sink;
  *data = g_process_sink.data;
  if (*sink != NULL) {
    g_sink_calls++;
    t_sink_calls++;
  }
  pthread_mutex_unlock(&g_sink_lock);
  return *sink != NULL;
}

void leave_process_sink() {
  pthread_mutex_lock(&g_sink_lock);
  g_sink_calls--;
  t_sink_calls--;
  if (g_sink_waiters > 0) pthread_cond_broadcast(&g_sink_idle);
  pthread_mutex_unlock(&g_sink_lock);
}

void refresh_wanted() {
  pthread_mutex_lock(&g_wanted_lock);
  unsigned v = verbosity();
  unsigned t = __atomic_load_n(&g_thread_level_max, __ATOMIC_RELAXED);
  __atomic_store_n(&g_brlog__wanted, v > t ? v : t, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&g_wanted_lock);
}

}  // namespace

unsigned g_brlog__wanted = BRLOG_SEVERITY_INFO;

void brlogv(const char* domain, brlog_severity_e severity, const char* fmt, va_list args) {
  if (severity > verbosity() && severity > __atomic_load_n(&g_thread_level_max, __ATOMIC_RELAXED)) {
    return;
  }
  ThreadContext* ctx = thread_context();
  const bool process_wants = severity <= verbosity();
  const bool thread_wants = ctx != NULL && ctx->sink != NULL && severity <= ctx->level;
  if (!process_wants && !thread_wants) return;
  if (thread_wants) {
    va_list copy;
    va_copy(copy, args);
    ctx->sink(ctx->data, domain, severity, fmt, copy);
    va_end(copy);
  }
  if (process_wants) {
    brlog_sink_t sink;
    void* data;
    if (enter_process_sink(&sink, &data)) {
      sink(data, domain, severity, fmt, args);
      leave_process_sink();
    }
  }
}

void(__brlog)(const char* domain, brlog_severity_e severity, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  brlogv(domain, severity, fmt, args);
  va_end(args);
}

int brlog_getverbosity(void) { return (int)verbosity(); }

void brlog_setverbosity(int level) {
  __atomic_store_n(&g_verbosity, (unsigned)level, __ATOMIC_RELAXED);
  refresh_wanted();
}

void brlog__addSink(brlog_sink_t sink, void* data) {
  ensure_slot();
  pthread_mutex_lock(&g_sink_lock);
  g_process_sink.sink = sink;
  g_process_sink.data = data;
  pthread_mutex_unlock(&g_sink_lock);
}

brerror_t brlog__removeSink(brlog_sink_t sink, void* data) {
  brerror_t rc = BRERR_UNSPECIFIED;
  pthread_mutex_lock(&g_sink_lock);
  if (g_process_sink.sink == sink && g_process_sink.data == data) {
    g_process_sink.sink = NULL;
    g_process_sink.data = NULL;
    rc = BRERR_NONE;
    // No new call can start; those under way in other threads end first.
    while (g_sink_calls > t_sink_calls) {
      g_sink_waiters++;
      pthread_cond_wait(&g_sink_idle, &g_sink_lock);
      g_sink_waiters--;
    }
  }
  pthread_mutex_unlock(&g_sink_lock);
  return rc;
}

brerror_t brlog__setThreadSink(brlog_sink_t sink, brlog_severity_e level, void* data,
                               brlog_sink_destroy_t destroy) {
  ensure_slot();
  if (__atomic_load_n(&g_slot, __ATOMIC_ACQUIRE) == NULL) return BRERR_UNSPECIFIED;
  ThreadContext* ctx = NULL;
  if (sink != NULL) {
    ctx = (ThreadContext*)calloc(1, sizeof(*ctx));
    if (ctx == NULL) return BRERR_NOMEM;
    ctx->level = level;
    unsigned seen = __atomic_load_n(&g_thread_level_max, __ATOMIC_RELAXED);
    while (level > seen &&
           !__atomic_compare_exchange_n(&g_thread_level_max, &seen, level, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
    refresh_wanted();
    ctx->sink = sink;
    ctx->data = data;
    ctx->destroy = destroy;
  }
  return brtls__set(g_slot, ctx);
}

void brabort_f(const char* where, int line) {
  __brlog("BRABRT", BRLOG_SEVERITY_ERROR, "%s:%d   .ABORTING.\n", where, line);
  __brlog("BRABRT", BRLOG_SEVERITY_ERROR, "%s:%d  ..ABORTING..\n", where, line);
  __brlog("BRABRT", BRLOG_SEVERITY_ERROR, "%s:%d ...ABORTING...\n", where, line);
  __builtin_trap();
}

void brlog_hexdump(const char* domain, brlog_severity_e severity, const void* data, int len,
                   unsigned base) {
  if (len <= 0 || severity > verbosity()) return;
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = (const unsigned char*)data;
  for (int off = 0; off < len; off += 16) {
    // 8 + 2 + 16*3 + 2 + 16 + newline + NUL
    char line[8 + 2 + 48 + 2 + 16 + 2];
    char* p = line;
    const unsigned addr = base + (unsigned)off;
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(addr >> shift) & 0xF];
    *p++ = ':';
    *p++ = ' ';
    const int n = len - off < 16 ? len - off : 16;
    for (int i = 0; i < 16; ++i) {
      if (i < n) {
        *p++ = kHex[bytes[off + i] >> 4];
        *p++ = kHex[bytes[off + i] & 0xF];
      } else {
        *p++ = ' ';
        *p++ = ' ';
      }
      *p++ = ' ';
    }
    *p++ = ' ';
    *p++ = ' ';
    for (int i = 0; i < n; ++i) {
      const unsigned char c = bytes[off + i];
      // '%' never survives, so the line is safe to pass as a format.
      *p++ = (c >= 0x20 && c <= 0x7E && c != '%') ? (char)c : '.';
    }
    *p++ = '\n';
    *p = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    __brlog(domain, severity, line);
#pragma GCC diagnostic pop
  }
}

int brlog__verify(int ok, const char* file, int line, const char* text) {
  if (!ok) __brlog("VERIFY", BRLOG_SEVERITY_ERROR, "%s:%d VERIFY(%s) failed!\n", file, line, text);
  return ok;
}

const char* brlog__basename(const char* path) {
  // VERIFY lines name the module ("zvmap"), not the file: keep a small ring
  // of stripped names so the returned text outlives this call.
  static __thread char names[4][64];
  static __thread int next = 0;
  const char* slash = strrchr(path, '/');
  const char* base = slash != NULL ? slash + 1 : path;
  char* out = names[next];
  next = (next + 1) % 4;
  snprintf(out, sizeof(names[0]), "%s", base);
  char* dot = strrchr(out, '.');
  if (dot != NULL && dot != out) *dot = '\0';
  return out;
}

int brlog__isSecretName(const char* name) {
  static const char* const kWords[] = {"token", "password", "secret"};
  if (name == NULL) return 0;
  for (const char* w : kWords) {
    const size_t n = strlen(w);
    for (const char* p = name; *p; p++)
      if (strncasecmp(p, w, n) == 0) return 1;
  }
  return 0;
}
