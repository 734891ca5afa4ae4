// brlog: the one entry point through which every module writes diagnostic
// lines, the assertion and soft-check forms, and the hex-dump helper.
//
// A message is filtered by severity (smaller is more important) and handed,
// still unformatted, to at most two sinks: the calling thread's own sink and
// the one process sink.  Until a process sink is installed messages go
// nowhere.  Logging never fails towards the caller and takes no lock.
#ifndef BRLOG_H
#define BRLOG_H

#include <stdarg.h>

#include "brerror.h"

typedef unsigned brlog_severity_e;
enum {
  BRLOG_SEVERITY_ERROR = 1,
  BRLOG_SEVERITY_WARNING = 2,
  // Worth a line at the default verbosity, yet no warning: a step the user
  // took that did not go through.
  BRLOG_SEVERITY_NOTICE = 4,
  BRLOG_SEVERITY_INFO = 8,
  BRLOG_SEVERITY_DEBUG = 16,
  // Finer debugging, each step more talkative: a "logseverity" of 18 shows
  // the lines of 16 to 18.
  BRLOG_SEVERITY_DEBUG1 = 17,
  BRLOG_SEVERITY_DEBUG2 = 18,
  BRLOG_SEVERITY_DEBUG3 = 19,
  BRLOG_SEVERITY_DEBUG4 = 20,
  BRLOG_SEVERITY_TRACE = 32,
  BRLOG_SEVERITY_TRACE1 = 33,
  BRLOG_SEVERITY_TRACE2 = 34,
  BRLOG_SEVERITY_TRACE3 = 35,
};

// A sink formats the message itself; args must be consumed at most once.
typedef void (*brlog_sink_t)(void* data, const char* domain, brlog_severity_e severity,
                             const char* fmt, va_list args);
// Called as destroy(sink, data) when a thread's sink context is discarded.
typedef void (*brlog_sink_destroy_t)(brlog_sink_t sink, void* data);

// Logs one message: the thread sink first (when its level wants it), then the
// process sink (when the process verbosity wants it).  Returns at once,
// without reading the arguments, when neither wants the severity.
void __brlog(const char* domain, brlog_severity_e severity, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void brlogv(const char* domain, brlog_severity_e severity, const char* fmt, va_list args);

// The finest severity any sink may want: the larger of the process verbosity
// and the highest level a thread sink was ever installed with.  Only the log
// module writes it.
extern unsigned g_brlog__wanted;
static inline int brlog__wanted(brlog_severity_e severity) {
  return severity <= __atomic_load_n(&g_brlog__wanted, __ATOMIC_RELAXED);
}

// Trace lines sit on hot paths and are filtered out in normal use: the call
// site compares the severity and neither calls nor evaluates the remaining
// arguments of a line nobody wants.  The severity is evaluated once; the
// function of the same name stays for callers that take its address.
#define __brlog(domain, severity, ...)                                  \
  do {                                                                  \
    const brlog_severity_e brlog_severity_ = (severity);                \
    if (brlog__wanted(brlog_severity_)) (__brlog)((domain), brlog_severity_, __VA_ARGS__); \
  } while (0)

// The process verbosity (initially 8).  Read and written without a lock.
int brlog_getverbosity(void);
void brlog_setverbosity(int level);

// Installs (sink, data) as the process sink, replacing any previous one; 0.
void brlog__addSink(brlog_sink_t sink, void* data);
// Clears the process sink when (sink, data) is the installed pair and returns
// 0, once calls of it under way in other threads have returned (so that data
// can be freed then); otherwise returns BRERR_UNSPECIFIED and leaves the installed sink
// alone.  A sink must not wait for a thread that is removing it.
BR_MUST_CHECK brerror_t brlog__removeSink(brlog_sink_t sink, void* data);
// Replaces the calling thread's sink context (NULL sink clears it); the old
// context's destroy function runs once with its own sink and data.  Returns 0.
BR_MUST_CHECK brerror_t brlog__setThreadSink(brlog_sink_t sink, brlog_severity_e level, void* data,
                               brlog_sink_destroy_t destroy);

// Whether a value kept under this name is a secret that no log line may
// show: "valtoken" and every name holding "token", "password" or "secret",
// in any case.  0 for NULL.
int brlog__isSecretName(const char* name);

// Logs three ABORTING lines under "BRABRT" and ends the process with a trap:
// no clean-up, no exit handlers.  Never returns.
[[noreturn]] void brabort_f(const char* where, int line);

// Logs data as lines of 16 bytes: offset (base + off), hex column, text column
// where bytes outside 0x20..0x7E and '%' show as '.'.  Nothing is logged
// unless the process verbosity wants the severity and len > 0.
void brlog_hexdump(const char* domain, brlog_severity_e severity, const void* data, int len,
                   unsigned base);

// A broken invariant ends the process; the enclosing function names the place.
#define BRASSERT(cond)                                  \
  do {                                                  \
    if (!(cond)) {                                      \
      __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "%s\n", #cond);              \
      brabort_f(__func__, __LINE__);                    \
    }                                                   \
  } while (0)
// The same inside a class method, named by its full signature.
#define BRASSERT_METHOD(cond)                           \
  do {                                                  \
    if (!(cond)) {                                      \
      __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "%s\n", #cond);              \
      brabort_f(__PRETTY_FUNCTION__, __LINE__);         \
    }                                                   \
  } while (0)

// A soft check: always evaluates expr, logs a VERIFY line when it is false and
// yields its truth so the call site can decide what to do next.
#define BRVERIFY(expr) brlog__verify((expr) ? 1 : 0, BRLOG_FILE_NAME, __LINE__, #expr)

#ifndef BRLOG_FILE_NAME
#define BRLOG_FILE_NAME brlog__basename(__FILE__)
#endif
int brlog__verify(int ok, const char* file, int line, const char* text);
const char* brlog__basename(const char* path);

#endif
