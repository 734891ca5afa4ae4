// pfrunloop: the reactor that serves as a thread's run loop.
//
// The desktop gives every thread a run loop on which watchers schedule their
// sources and timers.  Here a thread has one only when it registered a
// reactor (brem) it runs itself; watchers made on a thread without one are
// refused, so nothing is scheduled where no loop will ever serve it.  A
// desktop program's main thread runs GLib's main loop, not a reactor:
// pfrunloop__newMain makes a reactor that GLib's loop serves, so the
// watchers' callbacks and timers run on that thread between its other work.
#ifndef PFRUNLOOP_H
#define PFRUNLOOP_H

#include "brerror.h"

struct brem_s;

// Makes em the calling thread's run loop (NULL: none).  The thread must be
// em's owner, the one that runs its passes.  Returns 0, or BRERR_INVAL when em is
// owned by another thread.
BR_MUST_CHECK brerror_t pfrunloop__setCurrent(brem_s* em);
// The calling thread's run loop, or NULL.
brem_s* pfrunloop__getCurrent(void);

// Makes a reactor of maxevents events owned by the calling thread, attaches
// it to the thread's default GLib main context (a pass runs whenever one of
// its descriptors is ready, a timer is due or a request waits) and makes it
// the thread's run loop.  Returns 0 with the reactor in *out; BRERR_INVAL when the
// thread already has a run loop; brem__new's failure otherwise (*out
// untouched and nothing registered on any failure).
BR_MUST_CHECK brerror_t pfrunloop__newMain(brem_s** out, int maxevents);
// Unregisters em (made by pfrunloop__newMain on this thread), detaches it
// from the main context and destroys it; events still registered are
// dropped as brem__destroy drops them.  Call it once the watchers are gone.
void pfrunloop__destroyMain(brem_s* em);

#endif
