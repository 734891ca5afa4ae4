/*
 * Keeps a linked stack of heap-allocated frames for each thread and logs calls as frames are
 * pushed and popped. Entry finds the thread's state through a pthread key, stamps a new frame with
 * the clock and links it in under g_mutex. Exit unlinks the top frame under the same mutex, then
 * compares names, measures the time and frees it. Logging happens after the mutex is released, so
 * a slow log line does not hold up other threads' tracing.
 */
#include "brdebug.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brthread.h"

static const char* kDomain = "STACK";
enum { SLOW_MS = 401, INDENT_LEVELS = 31, STACK_MARGIN = 4095 };

static unsigned g_style = 0;
static unsigned g_level = 32;
static int64_t (*g_ticks)(void*) = NULL;
static void* g_tickctx = NULL;

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static brmutex_s* g_mutex = NULL;
static pthread_key_t g_key;
static brdebug__threadstate_s* g_threads = NULL;

// Runs once through pthread_once, before the key or mutex is used. The key gets no destructor, so
// a state outlives its thread and stays reachable through g_threads.
static void init_once(void) {
  g_mutex = brmutex__make("brdebug:thread states");
  pthread_key_create(&g_key, NULL);
}

static int64_t now_ticks(void) { return g_ticks != NULL ? g_ticks(g_tickctx) : brthread__getticks(); }

void brdebug__setReportStyle(unsigned style, unsigned level) {
  g_style = style;
  g_level = level;
}

void brdebug__setTickSource(int64_t (*fn)(void* ctx), void* ctx) {
  g_ticks = fn;
  g_tickctx = fn != NULL ? ctx : NULL;
}

brdebug__threadstate_s* brdebug__getThreadState(void) {
  pthread_once(&g_once, init_once);
  brdebug__threadstate_s* st = (brdebug__threadstate_s*)pthread_getspecific(g_key);
  // After a thread's first call this is the usual way out, and it takes no lock because the key's
  // value belongs to the calling thread.
  if (st != NULL) return st;
  st = (brdebug__threadstate_s*)calloc(1, sizeof(*st));
  if (st == NULL) return NULL;
  const char* name = brthread__getname(brthread__current());
  // The name is copied because the state stays in the list after the thread has ended.
  st->name = strdup(name != NULL ? name : "");
  pthread_setspecific(g_key, st);
  brmutex__lock(g_mutex);
  st->next = g_threads;
  g_threads = st;
  brmutex__unlock(g_mutex);
  return st;
}

// Two spaces per level, at most 31 levels, into a buffer of 63 bytes.
static const char* indent_for(int depth, char* buf) {
  // Depth 3 gives 6 spaces; depth 40 is cut to 31 levels, so 62 spaces and the terminator exactly
  // fill the 63 bytes.
  int levels = depth < 0 ? 0 : (depth > INDENT_LEVELS ? INDENT_LEVELS : depth);
  memset(buf, ' ', (size_t)levels * 2);
  buf[levels * 2] = '\0';
  return buf;
}

static void log_entry(int depth, const char* function) {
  char indent[INDENT_LEVELS * 2 + 1];
  indent_for(depth, indent);
  void* base = NULL;
  int size = 0;
  // Without figures base and size stay empty, which the check below expects.
  brerror__discard(brthread__getstack(brthread__current(), &base, &size));
  // The address of this local stands for the current stack position. The stack is taken to grow
  // down from base + size, so the distance from that end is what is in use: with size 0x10000 and
  // 0xF800 used, 2048 bytes are left and the warning is logged.
  char here = 0;
  long used = 0;
  if (base != NULL && size > 0) used = (long)(((char*)base + size) - &here);
  // Without stack figures from the thread library there is nothing to
  // measure against, so no overflow warning.
  if (size > 0 && size - used <= STACK_MARGIN) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "%s+++ STACK CLOSE TO OVERFLOW: [0x%x/0x%x] %s\n", indent,
            (unsigned)used, (unsigned)size, function);
  } else {
    __brlog(kDomain, g_level, "%s+++ [0x%x/0x%x] %s\n", indent, (unsigned)used, (unsigned)size, function);
  }
}

void brdebug__stackenterargs(const char* file, int line, const char* function, ...) {
  if ((g_style & BRDEBUG_STYLE_TRACK) == 0) return;
  brdebug__threadstate_s* st = brdebug__getThreadState();
  brdebug__frame_s* frame = (brdebug__frame_s*)calloc(1, sizeof(*frame));
  if (st == NULL || frame == NULL) {
    // One path serves both failures: frame may be NULL here, which free accepts.
    free(frame);
    return;
  }
  frame->file = file;
  frame->line = line;
  frame->function = function;
  frame->entered = now_ticks();
  brmutex__lock(g_mutex);
  // Incremented before it is stored, so the outermost frame has depth 1 and its lines are indented
  // by two spaces.
  frame->depth = ++st->depth;
  frame->prev = st->top;
  st->top = frame;
  brmutex__unlock(g_mutex);
  if (g_style & BRDEBUG_STYLE_LOGALL) log_entry(frame->depth, function);
}

static int same_function(const char* a, const char* b) {
  // Equal pointers settle it without reading the text; strcmp covers equal names held at different
  // addresses. NULL matches only NULL.
  return a == b || (a != NULL && b != NULL && strcmp(a, b) == 0);
}

void brdebug__stackexit(const char* file, int line, const char* function, ...) {
  (void)file;
  (void)line;
  if ((g_style & BRDEBUG_STYLE_TRACK) == 0) return;
  brdebug__threadstate_s* st = brdebug__getThreadState();
  if (st == NULL) return;
  brmutex__lock(g_mutex);
  brdebug__frame_s* frame = st->top;
  if (frame != NULL) {
    // Once unlinked, the frame is reachable from this call alone, so it is read and freed below
    // without the mutex.
    st->top = frame->prev;
    st->depth--;
  }
  brmutex__unlock(g_mutex);
  if (frame == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "No Current Frame when exiting: %s\n", function);
    return;
  }
  if (!same_function(frame->function, function)) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Current Frame: %s but exiting: %s \n", frame->function, function);
  }
  int64_t elapsed = now_ticks() - frame->entered;
  // 401 ms is slow, 400 ms is not. With style 0x110 a 400 ms frame logs nothing; with a LOGALL bit
  // added it is logged at g_level, while a slow one still gives a single line, as a warning.
  int slow = (g_style & BRDEBUG_STYLE_SLOW) != 0 && elapsed >= SLOW_MS;
  if ((g_style & BRDEBUG_STYLE_LOGALL) != 0 || slow) {
    char indent[INDENT_LEVELS * 2 + 1];
    __brlog(kDomain, slow ? (unsigned)BRLOG_SEVERITY_WARNING : g_level, "%s--- %s[%lld] %s\n", indent_for(frame->depth, indent),
            slow ? "[SLOW FRAME] " : "", (long long)elapsed, function);
  }
  free(frame);
}

void brdebug__dumpAllThreads(void) {}

void brdebug__dumpThread(void) {}
