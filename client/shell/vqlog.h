// vqlog: start and end of both programs (log sink, TLS, User-Agent,
// preferences, log verbosity, service URLs, uncaught-exception logger,
// worker pool "MTP" and the process-wide connection pool), and logging from
// shell code.
//
// VQLog_init runs once on the main thread before anything else of the
// program; VQLog_deinit once at quit, after the work that uses the pools,
// the URLs and the preferences has stopped.  The process-wide state below is
// written only by those two and is not locked.  Log domain "MAIN".
#ifndef VQLOG_H
#define VQLOG_H

#include "brerror.h"
#include "brlog.h"
#include "zvsvcurl.h"

class IZVURL;
class ZVProperties;
struct brtp_s;

// VQLog_init fills the service URLs (zvsvcurl.h); the API URL is never NULL
// between VQLog_init and VQLog_deinit.
// The worker pool "MTP" (4 threads, 256 items), NULL when it could not be
// made.
extern brtp_s* g_tp;
// The properties store over the program's preferences domain, also the
// process instance.
extern ZVProperties* g_props;

// The service API URL used when the preference "svcurl" holds none (or one
// that does not parse).
#define VQLOG_BUILTIN_SVCURL "http://svc.kestrune.com/svc/api"

// Start-up, in this order: names the thread "MAIN"; installs the log sink
// (the bundle name and ".log" in the logs folder, echoed to a terminal on
// standard output or standard error, with the memory ring); registers TLS;
// logs the banner; sets the User-Agent suffix " KestruneBackup/<version>
// Linux/x.y.z"; creates the properties store; sets the verbosity from
// "logseverity" (a C integer literal; 8 when absent); sets the service URL
// from "svcurl" (else the built-in one) and the secure URL from
// "svcurlsecure" (else the service URL with scheme https, and port 443
// unless it already was https); installs the uncaught-exception logger;
// creates the pools.  A preference URL that does not parse is logged and
// the default kept.  A worker pool that cannot be made is logged and start-up
// goes on without it.
void VQLog_init();

// End: stops the update checks still running (waiting a bounded time),
// shuts the worker pool down and joins its threads, clears the process
// connection pool and properties store, releases the store and the two
// URLs, logs the farewell and removes the log sink.  Returns the result of
// zvlogsink__destroy.
BR_MUST_CHECK brerror_t VQLog_deinit();

// Formats like printf and logs the text with a newline added.
void VQLog(const char* domain, int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The uncaught-exception logger, installed with std::set_terminate: logs
// "*** UNCAUGHT EXCEPTION ***", the exception's type name and message, and
// the call stack (domain "VQLOG", severity 1), then aborts.
[[noreturn]] void VQLog_uncaughtExceptionHandler();

#endif
