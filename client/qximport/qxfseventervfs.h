// qxfseventervfs: the folder eventer for a folder on a storage service.
//
// It listens to the service VFS's change records, and the process-wide
// thread "FSEVENT" reduces the changed files to a short list of events
// under the watched folder (coalescing) and hands it to the sinks once the
// folder has been quiet for 30 s.  Beyond 255 pending events, or after a
// delivery that failed, detail is given up and the watched folder itself is
// reported.  The VFS comes from the service multiplexer, which no program
// of the system installs: there the factory answers BRERR_NOENT and neither an
// eventer of this kind nor the thread ever exists.
//
// Coalescing and the pending list belong to "FSEVENT"; change records
// arrive on the VFS's thread and touch only the set of changed files and the
// newest-change tick, under the eventer's mutex.  The registry of eventers
// has its own mutex, taken before an eventer's and never while one is held.
#ifndef QXFSEVENTERVFS_H
#define QXFSEVENTERVFS_H

#include <stdint.h>

#include "brerror.h"
#include "brevent.h"
#include "qxfseventer.h"
#include "zvvquri.h"

// getifc of a VFS for its change-event interface.
#define ZVTYPE_IID_IZVVFSEVENTS 0x100000a1u

// Change bits that matter; a record with none of them is ignored.
enum {
  ZVVFSEVENT_CREATED = 0x1,
  ZVVFSEVENT_CHANGED = 0x2,
  ZVVFSEVENT_REMOVED = 0x20,
};

// One change record of a VFS: the flag word and the changed file's id
// (borrowed for the call).
struct ZVVFSEvent_u {
  uint32_t flags;
  const char* fileid;
};

class IZVVFSEventListenerExt : public IZVObj {
 public:
  // The result is not used by the VFS.
  BR_MUST_CHECK virtual brerror_t notifyVFSEvent(ZVVFSEvent_u* event) = 0;

 protected:
  ~IZVVFSEventListenerExt() {}
};

// Where a VFS's change records come from.
class IZVVFSEventSource : public IZVObj {
 public:
  // The source keeps the listener (its own reference) until removed.  0 or
  // the failure.
  BR_MUST_CHECK virtual brerror_t addVFSEventListener(IZVVFSEventListenerExt* listener) = 0;
  // 0, or BRERR_NOENT when it was not added.
  BR_MUST_CHECK virtual brerror_t removeVFSEventListener(IZVVFSEventListenerExt* listener) = 0;

 protected:
  ~IZVVFSEventSource() {}
};

// Answered by a VFS that reports changes, for ZVTYPE_IID_IZVVFSEVENTS.
class IZVVFSEvents : public IZVObj {
 public:
  // The event source with a new reference in *out; 0 or the failure.
  BR_MUST_CHECK virtual brerror_t getVFSEventSource(IZVVFSEventSource** out) = 0;

 protected:
  ~IZVVFSEvents() {}
};

// (QXFSEventerVFS__new is declared in qxfseventer.h.)  The multiplexer's
// failure (BRERR_NOENT while none is installed), its VFS manager's, or getVFS's is
// returned and nothing is made.  Otherwise 0: the eventer is registered
// (the first one starts "FSEVENT") and listens to the VFS when it offers
// change events (a VFS without them is not watched, silently; one whose
// event source or listener registration fails is not watched either, logged
// "Changes of '...' not heard").

// Tests drive time: with a tick source set before the first eventer is
// made, change records read it and "FSEVENT" is never started, so the test
// runs the passes itself.  NULL restores the monotonic tick.
void QXFSEventerVFS__setTickSource(brem_ticks_t ticks, void* ctx);
// One pass of "FSEVENT" at the tick source's now: coalesce what arrived,
// deliver what has been quiet for over 30000 ms.  Returns how long the
// thread sleeps before the next pass (at most 1000 ms).
int QXFSEventerVFS__runPass(void);

#endif
