// vqrpc: service calls from shell code with framework values, and the
// asynchronous update check.
//
// VQRPC blocks the calling (main) thread for the whole exchange.  The update
// check runs on a thread "CHKUPG" of its own and hands its answer to the
// main queue (vqmainqueue.h).  Log domains "VQRPC" and "VQBROWSER".
#ifndef VQRPC_H
#define VQRPC_H

#include "brerror.h"
#include "vqvalue.h"
#include "zvobj.h"

class IZVStr;

// Most name/value pairs one VQRPC call sends; later pairs are not read.
#define VQRPC_MAX_ARGS 32

// The update endpoint used when the preference "upgsvcurl" holds none.
#define VQRPC_BUILTIN_UPDATEURL "http://update.kestrune.com/svc/xconnect"

// Calls method on the secure service URL (secure non-zero) or the plain one
// with name/value pairs ended by a NULL name: each name a C string, each
// value a const VQValue* (NULL or null: the argument is sent empty; a text:
// its text; anything else is logged "VQRPC {unsupported id type} %s" and the
// argument left out).  0 with every output argument of the call in *out (a
// map); otherwise *out untouched and BRERR_NOENT without a service URL, BRERR_FAULT for a
// fault or a reply status outside 200-299, BRERR_IO for a reply that is not a
// result map, or the transport error.
BR_MUST_CHECK brerror_t VQRPC(VQValue* out, int secure, const char* method, ...);

// The two service URLs as texts (VQUtil__convertIZVURL); null before start-up.
VQValue VQRPC__getServiceURL();
VQValue VQRPC__getServiceURLSecure();

// Receives the update check's answer on the main thread.  failed is 0 when
// the update service answered: upgurl is then a new string object the
// receiver releases, or NULL when there is no update.  Otherwise failed
// says why no answer came (the transport's error, BRERR_FAULT for a fault,
// BRERR_INVAL for an endpoint that is no address, BRERR_CANCELED for a
// check cut short by quit) and upgurl is NULL: a failed check is never
// "no update".
typedef void (*vqrpc_update_fn_t)(IZVObj* target, IZVStr* upgurl, brerror_t failed);

// Starts the update check on its own thread: asks the update endpoint
// (preference "upgsvcurl", else the built-in one) with checkUpgrade, and
// later calls fn(target, address) on the main queue.  Only an http or https
// "upgurl" counts as an update.  target (may be NULL) and the main queue are
// kept alive until fn has run or been dropped.  0; BRERR_NOENT when no main queue is
// set; the thread start failure (nothing will be called then).
BR_MUST_CHECK brerror_t VQRPC__checkUpdateAsync(IZVObj* target, vqrpc_update_fn_t fn);

// Quit's side of the update checks: cuts the exchange of every check still
// running and waits up to waitMs for them to end.  A check that outlives the
// wait holds its own references and ends safely later (its answer is then
// dropped or delivered by the main queue).  Returns the number still
// running.
int VQRPC__stopUpdateChecks(int waitMs);

// The number of update checks whose thread has not ended.
int VQRPC__runningUpdateChecks();

#endif
