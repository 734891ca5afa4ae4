// pffswatch: notice of changes anywhere in a folder tree.
//
// The desktop reports changes of a whole tree through one event stream.
// Here inotify watches one folder at a time, so the tree is watched folder by
// folder and folders made or moved in later are added as they appear.  The
// watcher only answers "something changed"; which entry changed is not kept,
// because its one user re-reads the tree anyway.  A change the kernel could
// not report (a queue overflow, a folder the watch limit left unwatched) is
// counted as a change, never dropped: the reader then looks at the whole
// tree, which is the safe answer.
#ifndef PFFSWATCH_H
#define PFFSWATCH_H

#include "brerror.h"

struct pffswatch_s;

// Watches the folder at path and every folder below it (symbolic links are
// not followed below the top).  Returns 0 with the watcher in *out; the
// mapped error of the first watch (BRERR_NOENT missing, BRERR_INVAL not a folder, BRERR_NOTAUTH not
// readable), logged "Failed to add FS listener: '%s': %d\n" under "QXFSEV";
// BRERR_NOMEM out of memory.  A folder below the top that cannot be watched is
// logged and makes the first pffswatch__drain report a change.
BR_MUST_CHECK brerror_t pffswatch__open(pffswatch_s** out, const char* path);
// The descriptor to poll for reading; owned by the watcher.
int pffswatch__fd(const pffswatch_s* w);
// Reads every queued notice without blocking, adding watches for folders
// that appeared, and sets *changed to 1 when the tree changed since the last
// drain (0 otherwise).  Returns 0, or the mapped read error with *changed
// untouched and what was seen kept for the next drain.
BR_MUST_CHECK brerror_t pffswatch__drain(pffswatch_s* w, int* changed);
// How many folders are watched now.
int pffswatch__count(const pffswatch_s* w);
// Closes the watcher; NULL is ignored.
void pffswatch__close(pffswatch_s* w);

#endif
