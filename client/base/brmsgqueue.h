// brmsgqueue: a bounded blocking ring of (64-bit id, pointer) messages with a
// timed get.  The task queue, service cache, event bus and drive supervisor
// threads each read one.  The queue never owns the pointers it carries.
#ifndef BRMSGQUEUE_H
#define BRMSGQUEUE_H

#include <stdint.h>

#include "brerror.h"
#include "brthread.h"

struct brmsgqueue__entry_s {
  uint64_t id;
  void* data;
};

struct brmsgqueue_s {
  brmutex_s* mutex;
  brcond_s* notempty;
  brcond_s* notfull;
  int capacity;
  int count;
  int wpos;
  int rpos;
  int getters;  // threads waiting for an entry: only they need a signal
  int putters;  // threads waiting for room
  int watch;    // nonzero: watch the count a few microseconds before sleeping
  int single_reader;  // nonzero: one reader, which takes without the lock
  brmsgqueue__entry_s ring[1];  // capacity entries, allocated with the record
};

// A queue of capacity entries in one allocation; BRERR_UNSPECIFIED (*out
// untouched) when it fails or when capacity is not positive.
BR_MUST_CHECK brerror_t brmsgqueue__new(brmsgqueue_s** out, int capacity);
// The same for a queue that one thread at a time reads (any number may
// write): the reader takes its messages without the lock, so that it and a
// writer do not meet on it at every message.  Two threads in
// brmsgqueue__get at once on such a queue are a fault of the caller.
BR_MUST_CHECK brerror_t brmsgqueue__new_single_reader(brmsgqueue_s** out, int capacity);
// Appends (id, data); 0.  When full: BRERR_UNSPECIFIED at once with
// block == 0, else waits.
// A thread about to wait (a writer here, a reader in brmsgqueue__get) first
// watches the count for about 10 microseconds without the lock, when the
// process may run on more than one processor and the machine has an idle
// one (see brmsgqueue__idle_processors), so that a steady stream is
// handed over without a sleep and a wake-up per message.
BR_MUST_CHECK brerror_t brmsgqueue__put(brmsgqueue_s* q, uint64_t id, void* data, int block);
// Takes the oldest message.  While empty waits up to timeout_ms (negative: no
// limit; each wake-up without a message starts a full new wait; the watch
// above comes on top, never with timeout_ms == 0); BRERR_TRYAGAIN when the
// time ran out, BRERR_UNSPECIFIED on another failure, outputs untouched.
BR_MUST_CHECK brerror_t brmsgqueue__get(brmsgqueue_s* q, uint64_t* id, void** data, int timeout_ms);
// The current count, read without the lock.
int brmsgqueue__length(brmsgqueue_s* q);
// The processors that /proc/loadavg's text (loadavg) shows idle on a machine
// of `processors`: those beyond its runnable threads ("R/T", fourth field)
// other than the one reading, 0 when there are as many runnable threads as
// processors or more; -1 when the text is not of that form.  A thread about
// to wait watches the count only while this is positive, read again at most
// every 20 ms: on a machine with no idle processor the watch would only
// keep the thread it waits for from running.
int brmsgqueue__idle_processors(const char* loadavg, int processors);
// Frees the queue; queued pointers are neither freed nor reported.
void brmsgqueue__destroy(brmsgqueue_s* q);

#endif
