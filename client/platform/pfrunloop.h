// pfrunloop: the reactor that serves as a thread's run loop.
//
// The desktop gives every thread a run loop on which watchers schedule their
// sources and timers.  Here a thread has one only when it registered a
// reactor (brem) it runs itself; watchers made on a thread without one are
// refused, so nothing is scheduled where no loop will ever serve it.
#ifndef PFRUNLOOP_H
#define PFRUNLOOP_H

#include "brerror.h"

struct brem_s;

// Makes em the calling thread's run loop (NULL: none).  The thread must be
// em's owner, the one that runs its passes.  Returns 0, or -6 when em is
// owned by another thread.
brerror_t pfrunloop__setCurrent(brem_s* em);
// The calling thread's run loop, or NULL.
brem_s* pfrunloop__getCurrent(void);

#endif
