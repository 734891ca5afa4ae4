// brthreadpool: a fixed set of named worker threads that run work items (a
// function and its argument) in arrival order, with an optional bound on the
// number of items queued or running; and the process-wide default pool.
//
// Every program makes one pool "MTP" at start; HTTP server connections, the
// asynchronous HTTP client's handlers and the copy engine run on it.
#ifndef BRTHREADPOOL_H
#define BRTHREADPOOL_H

#include "brerror.h"
#include "brlist.h"
#include "brthread.h"

typedef void (*brtp_func_t)(void* arg);

struct brtp_s;

struct brtp__workitem_s {
  brtp_func_t fn;
  brtp_func_t cleanup;
  void* arg;
  char name[BRTHREAD_NAME_MAX + 1];
};

// Makes a pool of nthreads workers named "%.28s%02d" after name ("TP" when
// NULL); maxqueue bounds queued plus running items, -1 for no bound.  All
// workers exist when it returns 0.  BRERR_NOMEM when the pool's record, lists
// or locks cannot be made; when a thread cannot be started the pool is undone
// and BRERR_UNSPECIFIED returned; *out untouched on failure.
BR_MUST_CHECK brerror_t brtp__new(brtp_s** out, const char* name, int nthreads, int maxqueue);
// Queues fn(arg).  BRERR_NOSPACE (with a "No Room in Queue" line) when the
// bound is reached; BRERR_BADSTATE once shutdown has begun, since such an
// item would never run; BRERR_NOMEM when the item cannot be allocated.
// cleanup(arg) runs instead of fn only for items still pending when the pool
// is destroyed.
BR_MUST_CHECK brerror_t brtp__dowork_cleanup(brtp_s* tp, brtp_func_t fn, brtp_func_t cleanup, void* arg);
BR_MUST_CHECK brerror_t brtp__dowork(brtp_s* tp, brtp_func_t fn, void* arg);
// Stops the pool: running items finish, pending ones never run (their cleanup
// runs at destruction).  With wait, joins every worker first (one that cannot
// be joined is logged and left to run).  Drops the
// caller's reference: tp must not be used afterwards.  Returns 0.
BR_MUST_CHECK brerror_t brtp__shutdown(brtp_s* tp, int wait);
// Labels the item the calling worker runs (at most 31 characters); does
// nothing outside a worker or between items.
void brtp__nameworkitem(const char* name);
// The calling worker's current item name, or NULL outside a worker's item.
const char* brtp__getworkitemname(void);

// Process-wide default pool (NULL: none); 0.
BR_MUST_CHECK brerror_t brtps__setinstance(brtp_s* tp);
// BRERR_BADSTATE when no default pool is set; otherwise as
// brtp__dowork(_cleanup).
BR_MUST_CHECK brerror_t brtps__dowork(brtp_func_t fn, void* arg);
BR_MUST_CHECK brerror_t brtps__dowork_cleanup(brtp_func_t fn, brtp_func_t cleanup, void* arg);

#endif
