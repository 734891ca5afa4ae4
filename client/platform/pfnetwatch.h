// pfnetwatch: notice when the reachability of the network may have changed.
//
// The desktop reports the reachability of the default route.  Here the
// kernel's routing socket announces link, IPv4 address and IPv4 route
// changes, and the network counts as reachable while an IPv4 default route
// leads over an interface that is up.
#ifndef PFNETWATCH_H
#define PFNETWATCH_H

#include "brerror.h"

struct pfnetwatch_s;

// Opens a routing socket subscribed to link, IPv4 address and IPv4 route
// changes.  Returns 0 with the watcher in *out, or the mapped socket error.
BR_MUST_CHECK brerror_t pfnetwatch__open(pfnetwatch_s** out);
// The descriptor to poll for reading; owned by the watcher.
int pfnetwatch__fd(const pfnetwatch_s* w);
// Reads every queued announcement without blocking; *changed is 1 when any
// arrived (a lost one, ENOBUFS, counts too).  Returns 0 or the mapped error
// (*changed untouched; callers count a failed read as a change).
BR_MUST_CHECK brerror_t pfnetwatch__drain(pfnetwatch_s* w, int* changed);
// 2 (the desktop's "reachable" bit) while an IPv4 default route leads over an
// interface that is up, else 0.  Reads the calling thread's network
// namespace.
int pfnetwatch__isNetAvailable(void);
// Closes the watcher; NULL is ignored.
void pfnetwatch__close(pfnetwatch_s* w);

#endif
