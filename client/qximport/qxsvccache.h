// qxsvccache: the process-wide memory of the user's storage services.
//
// For every drive-capable service of the account (listServices, types
// beginning "xqx:kestfs") and every album root shared with the user
// (listAlbums) it keeps the API URL, name, firmware version and free space,
// keyed by device id then service id.  It also holds the session token the
// task engine sends with its calls, and can fetch the owner's token from the
// central service over verified TLS.  A thread "SVCCACHE" refreshes the
// list when the last listing is 15 minutes old (at once after a failed one,
// about a second later) and drops services not refreshed for 45 minutes.
//
// Module state is made by the first qxsvccache__init and never freed.  Every
// function may be called from any thread.  The cache mutex guards the
// nodes, the token and the tick of the last listing, and is never held
// across an RPC: a refresh copies the token, calls unlocked, then merges
// under the mutex only while a token is still held.  What a lookup returns
// is a copy or a new reference, so it stays valid after the node is
// refreshed or dropped.  No RPC failure reaches a caller: failures are
// logged and the cache keeps what it had.  No log line carries the token.
// Log domain "SVCCACHE".
#ifndef QXSVCCACHE_H
#define QXSVCCACHE_H

#include <stdint.h>

#include "zvstr.h"
#include "zvurl.h"

// Free space of a service whose record has no "space": unlimited.
#define QXSVCCACHE_SPACE_UNLIMITED 0x0FFFFFFFFFFFFFFFll
// The thread lists again once the last listing is this old.
#define QXSVCCACHE_REFRESH_MS 900000
// A service not refreshed for longer than this is dropped by the next
// full refresh.
#define QXSVCCACHE_EXPIRE_MS 2700000
// The owner's token comes from here when neither "svcurlsecure" nor
// "svcurl" is set.
#define QXSVCCACHE_DEFAULT_SECURE_URL "https://secure.kestrune.com/svc/xconnect"

// init flag: start the thread when it is not running.
#define QXSVCCACHE_FLAG_THREAD 0x1

// Stores the session token (a copy) or, with NULL, drops the held one and
// asks the thread to fetch the owner's token.  A different token than the
// held one empties the cache first (logged "USER CHANGE WITHOUT FLUSH!");
// the same token changes nothing.  Registers the online listener with the
// service multiplexer when one is installed; with QXSVCCACHE_FLAG_THREAD
// starts the thread; finally asks the thread for a full refresh (the
// request waits in its queue when no thread runs).  0, or BRERR_NOMEM when the
// module state cannot be made.
BR_MUST_CHECK brerror_t qxsvccache__init(const char* valtoken, int flags);
// Forgets every service and the token.  0.
BR_MUST_CHECK brerror_t qxsvccache__flush(void);
// Flushes, tells the thread to end and joins it.  A later init with
// QXSVCCACHE_FLAG_THREAD starts a new one.  0.
BR_MUST_CHECK brerror_t qxsvccache__shutdown(void);

// A new string with a copy of the held token (the caller releases it), or
// NULL when none is held.
IZVStr* qxsvccache__getOwnerCredentials(void);
// A copy of the service's API URL (the caller releases it), or NULL when
// the service is not cached (never the default URL).
IZVURL* qxsvccache__getAPIURL(const char* deviceid, const char* serviceid);
// The service's name / dotted firmware version with a new reference, or
// NULL when not cached or not given by the service.
IZVStr* qxsvccache__getServiceName(const char* deviceid, const char* serviceid);
IZVStr* qxsvccache__getServiceVersion(const char* deviceid, const char* serviceid);
// The service's free space in bytes: QXSVCCACHE_SPACE_UNLIMITED when the
// service gave none, -1 when its "space" could not be read or the service
// is not cached.
int64_t qxsvccache__getFreeSpace(const char* deviceid, const char* serviceid);
// Subtracts count bytes just sent from a cached free space above 0,
// stopping at 0; a free space of 0 or -1 is left alone.  The count is
// 64-bit: a file over 4 GiB is subtracted whole.
void qxsvccache__consumeFreeSpace(const char* deviceid, const char* serviceid, int64_t count);
// Refreshes one service now on the calling thread with getService (a
// service of another type is not cached; a failure is logged).  Without a
// token it logs and does nothing.  0 in every case.
BR_MUST_CHECK brerror_t qxsvccache__forceUpdate(const char* deviceid, const char* serviceid);
// The full refresh the thread runs: drops expired services, then (with a
// token) merges listServices and listAlbums.  Tests call it directly.
void qxsvccache__updateCacheNow(void);
// The owner-token fetch the thread runs when asked (skipped with 0 when a
// token is already held): getOwnerAuth on "svcurlsecure", else "svcurl",
// else QXSVCCACHE_DEFAULT_SECURE_URL, as https with the server's
// certificate verified (a plain http "svcurlsecure" on this machine's
// loopback host, a local service without TLS, is taken as given), through
// the process-wide connection pool.  A
// non-empty "valtoken" of the reply is stored when no token is held by
// then.  0, the negated fault code (-ZVERRCODE_NO_SUCH_DEVICE: the owner's device is offline),
// or the local failure (an untrusted certificate among them; nothing is
// stored then).
BR_MUST_CHECK brerror_t qxsvccache__retrieveValtoken(void);

// For tests: 1 while the thread waits for the owner's device to come online
// after a fetch failed with -ZVERRCODE_NO_SUCH_DEVICE or BRERR_TRYAGAIN, else 0.
int qxsvccache__isWaitingForOnline(void);
// For tests: asks the running thread for one wake-up now, handled as its
// one-second idle wake-up is, so a test drives the thread's timer.  0 when
// asked; BRERR_NOENT when no thread runs; BRERR_UNSPECIFIED when its queue is full.
BR_MUST_CHECK brerror_t qxsvccache__wake(void);
// For tests: how many wake-ups asked by qxsvccache__wake the thread has
// handled so far.
int qxsvccache__wakeCount(void);

// The cache's monotonic clock in milliseconds (default brthread__getticks);
// tests drive it.  NULL restores the default.  Set while no refresh runs.
typedef int64_t (*qxsvccache_ticks_t)(void* ctx);
void qxsvccache__setTickSource(qxsvccache_ticks_t fn, void* ctx);

#endif
