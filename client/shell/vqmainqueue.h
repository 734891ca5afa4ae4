// vqmainqueue: hand-over of work to the program's main thread, where the
// pages, the menu and every framework value live.  Background work (the
// update check, sign-ins) finishes on its own thread and posts a function
// here; the main thread runs it in the order posted.
//
// Two implementations: one on a GLib main context for the graphical
// programs, and a plain queue that a headless program (or a test) drains
// itself.  The process has one instance, set at start-up.
//
// Every posted item ends exactly once: fn(arg) runs on the main thread, or,
// when the queue goes away first, drop(arg) runs (when given) so that what
// arg owns is freed.
#ifndef VQMAINQUEUE_H
#define VQMAINQUEUE_H

#include "brerror.h"
#include "zvobj.h"

typedef struct _GMainContext GMainContext;

typedef void (*vqmainqueue_fn_t)(void* arg);

class IVQMainQueue : public IZVObj {
 public:
  // Queues fn(arg) for the main thread and returns at once, never running
  // fn on the calling thread, even when that is the main thread.  0; -19
  // without memory (nothing queued, drop not called).
  BR_MUST_CHECK virtual brerror_t post(vqmainqueue_fn_t fn, void* arg, vqmainqueue_fn_t drop) = 0;

 protected:
  ~IVQMainQueue() {}
};

// A queue drained by the thread that calls run.  Locked: post from any
// thread.
class IVQMainQueuePlain : public IVQMainQueue {
 public:
  // Runs the items queued so far, waiting up to waitMs (-1: without limit,
  // 0: not at all) for the first one when there is none.  Returns the
  // number run.
  virtual int run(int waitMs) = 0;

 protected:
  ~IVQMainQueuePlain() {}
};

// A new plain queue (count 1).  Its destruction drops what is left.  -19
// without memory.
BR_MUST_CHECK brerror_t VQMainQueue__newPlain(IVQMainQueuePlain** out);

// A new queue over ctx (NULL: the default main context), count 1, whose
// items run when that context is iterated by its loop.  The context gets a
// reference.  Items still pending when the context is destroyed are dropped
// by GLib through drop.  -19 without memory.
BR_MUST_CHECK brerror_t VQMainQueue__newGLib(IVQMainQueue** out, GMainContext* ctx);

// The process instance: replaced (old released, new referenced; NULL
// clears) at start-up and at the end; cannot fail.
void VQMainQueue__setInstance(IVQMainQueue* q);
// The instance with a new reference; -3 when none is set.
BR_MUST_CHECK brerror_t VQMainQueue__getInstance(IVQMainQueue** out);

#endif
