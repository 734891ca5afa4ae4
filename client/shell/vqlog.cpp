/*
 * Brings up and tears down the process-wide services that the rest of the program logs, connects
 * and runs work through. VQLog_init starts the log sink first so that later steps can report their
 * failures, then opens the preferences, from which the verbosity and service URLs are read. A
 * failed step is logged or replaced by a default, and start-up carries on. VQLog_deinit stops the
 * users of the shared state before releasing it and closes the sink last. The terminate handler
 * logs what it can learn about the current exception and then aborts.
 */
#include "vqlog.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "brhttp.h"
#include "brhttp_ssl.h"
#include "brstr.h"
#include "brthread.h"
#include "brthreadpool.h"
#include "vqbundle.h"
#include "vqrpc.h"
#include "vqutil.h"
#include "zvhttpconnpool.h"
#include "zvlogsink.h"
#include "zvproperties.h"
#include "zvurl.h"

// The two service URLs are defined once, by the import library, which
// every program links.
brtp_s* g_tp = NULL;
ZVProperties* g_props = NULL;

namespace {

const char kMain[] = "MAIN";
const char kStars[] = "**********************************************\n";

// How long quit waits for an update check still talking to the service.
const int kUpdateCheckQuitWaitMs = 3000;

unsigned logSinkFlags() {
  // Standard output is tested first, so with both streams on a terminal the lines are echoed once,
  // not twice.
  if (isatty(STDOUT_FILENO)) return ZVLOGSINK_FLAG_STDOUT | ZVLOGSINK_FLAG_MEMLOG;
  if (isatty(STDERR_FILENO)) return ZVLOGSINK_FLAG_STDERR | ZVLOGSINK_FLAG_MEMLOG;
  return ZVLOGSINK_FLAG_MEMLOG;
}

void setUserAgent() {
  int v[3];
  VQUtil__getOSVersionNumbers(v);
  char ua[128];
  snprintf(ua, sizeof ua, " %s/%s Linux/%d.%d.%d", g_vqbundle__product, VQBundle__shortVersion(), v[0], v[1], v[2]);
  __brlog("VQUTIL", BRLOG_SEVERITY_INFO, "User Agent '%s'\n", ua);
  BRHTTP__setDefaultUserAgent(ua);
}

void setVerbosity() {
  char text[128];
  int level = BRLOG_SEVERITY_INFO;
  // Without a store or a value the level stays at INFO. Base 0 honours C prefixes: "0x10" gives 16
  // and "010" gives 8.
  if (g_props != NULL && g_props->getProperty("logseverity", text, sizeof text) > 0)
    level = (int)brstrtoul(text, NULL, 0);
  zvlogsink__setLogSeverity(level);
}

// A preference URL: NULL when absent or empty, else the parsed URL, or NULL
// after logging why the text is not used.
IZVURL* preferenceURL(const char* key, const char* label) {
  char text[1024];
  // A result below 1 covers an absent and an empty value alike. The URL returned further down
  // carries a reference that the caller must release.
  if (g_props == NULL || g_props->getProperty(key, text, sizeof text) < 1) return NULL;
  __brlog(kMain, BRLOG_SEVERITY_INFO, "%s Override: '%s'\n", label, text);
  IZVURL* url = NULL;
  if (ZVURL__newFromString(&url, text) != BRERR_NONE) {
    __brlog(kMain, BRLOG_SEVERITY_WARNING, "%s Override does not parse; keeping the default\n", label);
    return NULL;
  }
  return url;
}

// Clearing the pointer makes a repeated call harmless and lets the setters test for NULL.
void releaseURL(IZVURL** url) {
  if (*url) (*url)->dnref();
  *url = NULL;
}

void setServiceURLs() {
  // Whatever was set before the start is replaced by the preferences.
  releaseURL(&g_zvsvcurl__api);
  releaseURL(&g_zvsvcurl__secure);
  // The API URL has to be settled first, because the secure one may be derived from it.
  g_zvsvcurl__api = preferenceURL("svcurl", "SVCURL");
  if (g_zvsvcurl__api == NULL && ZVURL__newFromString(&g_zvsvcurl__api, VQLOG_BUILTIN_SVCURL) != BRERR_NONE)
    g_zvsvcurl__api = NULL;
  g_zvsvcurl__secure = preferenceURL("svcurlsecure", "SVCURLSECURE");
  if (g_zvsvcurl__secure != NULL || g_zvsvcurl__api == NULL) return;
  // A copy is changed, not the shared object, so the API URL keeps its own scheme and port.
  if (ZVURL__copy(&g_zvsvcurl__secure, g_zvsvcurl__api) != BRERR_NONE) return;
  // The built-in http address becomes https on port 443 with host and path kept, while an https
  // URL on port 8443 is left as it is. The port is set only once the scheme change has succeeded.
  if (strcmp(g_zvsvcurl__secure->getScheme(), "https") != 0 &&
      (g_zvsvcurl__secure->setScheme("https") != BRERR_NONE || g_zvsvcurl__secure->setPort(443) != BRERR_NONE)) {
    // A half-changed copy would send the session to the wrong place.
    __brlog(kMain, BRLOG_SEVERITY_ERROR, "ERROR: Can't make the secure service URL\n");
    releaseURL(&g_zvsvcurl__secure);
  }
}

void createPools() {
  if (brtp__new(&g_tp, "MTP", 4, 256) != BRERR_NONE) {
    g_tp = NULL;
    __brlog(kMain, BRLOG_SEVERITY_ERROR, "ERROR: Can't create thread pool!\n");
  }
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, -1, 64);
  if (ZVHTTPConnPool__setInstance(pool) != BRERR_NONE)
    __brlog(kMain, BRLOG_SEVERITY_ERROR, "ERROR: Can't install the connection pool!\n");
  // Drops the creator's reference; an installed pool lives on through the instance's own.
  pool->dnref();
}

std::string exceptionTypeName() {
  // The type is NULL when terminate was called with no exception in flight.
  std::type_info* t = abi::__cxa_current_exception_type();
  if (t == NULL) return "(none)";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), NULL, NULL, &status);
  std::string out = status == 0 && name ? name : t->name();
  // The demangler allocates its result with malloc; on failure it is NULL, which free accepts.
  free(name);
  return out;
}

// Rethrows the current exception so that the catch clauses can sort it by type: one derived from
// std::exception yields its message, while a thrown int, for example, yields "(null)".
std::string exceptionReason() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "(null)";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "(null)";
}

std::string callStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n; i++) out += std::string(names[i]) + "\n";
  // backtrace_symbols returns the array and its strings as one block, so a single free releases
  // both.
  free(names);
  return out;
}

}  // namespace

void VQLog(const char* domain, int severity, const char* format, ...) {
  // Checked before formatting, so unwanted lines cost no allocation.
  if (!brlog__wanted((brlog_severity_e)severity)) return;
  va_list ap;
  va_start(ap, format);
  char* text = NULL;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  // After a failed vasprintf the pointer is not defined, so it must not be freed.
  if (n < 0) return;
  // The finished text goes in as an argument, so a percent sign in it is not expanded again.
  __brlog(domain, (brlog_severity_e)severity, "%s\n", text);
  free(text);
}

void VQLog_uncaughtExceptionHandler() {
  const std::string pad(45, ' ');
  __brlog("VQLOG", BRLOG_SEVERITY_ERROR, "*** UNCAUGHT EXCEPTION ***\n");
  __brlog("VQLOG", BRLOG_SEVERITY_ERROR, " ** Exception:\n%sname: %s\n%sreason: %s\n%suserInfo: %s\n", pad.c_str(),
          exceptionTypeName().c_str(), pad.c_str(), exceptionReason().c_str(), pad.c_str(), "(null)");
  __brlog("VQLOG", BRLOG_SEVERITY_ERROR, " ** Call Stack:\n%s", callStack().c_str());
  // A terminate handler must not return.
  abort();
}

void VQLog_init() {
  brerror__discard(brthread__setname("MAIN"));  // best effort: the name only labels log lines
  const std::string name = VQBundle__name();
  // Without the file sink the lines still reach standard error.
  const brerror_t sink = zvlogsink__init(name.c_str(), (name + ".log").c_str(), NULL, logSinkFlags());
  if (sink != BRERR_NONE)
    __brlog(kMain, BRLOG_SEVERITY_ERROR, "ERROR: No log file (%d (%s))\n", (int)sink, brerror_tostring(sink));
  // Plain http still works without it.
  const brerror_t ssl = BRHTTPSSL__register(NULL, NULL);
  if (ssl != BRERR_NONE)
    __brlog(kMain, BRLOG_SEVERITY_ERROR, "ERROR: No https transport (%d (%s))\n", (int)ssl, brerror_tostring(ssl));
  __brlog(kMain, BRLOG_SEVERITY_INFO, "%s", kStars);
  __brlog(kMain, BRLOG_SEVERITY_INFO, "%s", kStars);
  VQLog(kMain, BRLOG_SEVERITY_INFO, "*** Application %s starting", VQBundle__identifier().c_str());
  __brlog(kMain, BRLOG_SEVERITY_INFO, "***\n");
  setUserAgent();
  // With NULL here, the verbosity and URL steps fall back to their defaults.
  if (ZVPropertiesMacOS__new(&g_props, VQBundle__identifier().c_str(), NULL) != BRERR_NONE) g_props = NULL;
  if (ZVProperties__setInstance(g_props) != BRERR_NONE)
    __brlog(kMain, BRLOG_SEVERITY_ERROR, "ERROR: Can't install the properties store!\n");
  setVerbosity();
  setServiceURLs();
  std::set_terminate(VQLog_uncaughtExceptionHandler);
  createPools();
}

// The order matters: update checks and workers end before the connection pool, store and URLs they
// may use are released.
BR_MUST_CHECK brerror_t VQLog_deinit() {
  VQRPC__stopUpdateChecks(kUpdateCheckQuitWaitMs);
  if (g_tp != NULL) {
    if (brtp__shutdown(g_tp, 1) != BRERR_NONE) __brlog(kMain, BRLOG_SEVERITY_ERROR, "ERROR: The worker pool did not stop\n");
    g_tp = NULL;
  }
  brerror__discard(ZVHTTPConnPool__setInstance(NULL));  // clearing only releases: nothing to act on
  brerror__discard(ZVProperties__setInstance(NULL));    // clearing only releases: nothing to act on
  // This is the reference from creation, separate from the one the process instance held.
  if (g_props != NULL) g_props->dnref();
  g_props = NULL;
  releaseURL(&g_zvsvcurl__api);
  releaseURL(&g_zvsvcurl__secure);
  __brlog(kMain, BRLOG_SEVERITY_INFO, "***\n");
  __brlog(kMain, BRLOG_SEVERITY_INFO, "*** Application Gracefully exiting\n");
  __brlog(kMain, BRLOG_SEVERITY_INFO, "%s", kStars);
  return zvlogsink__destroy();
}
