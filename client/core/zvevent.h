// zvevent: the process-wide event bus, through which modules that do not know
// each other exchange notices (a setting changed, the agent reset its
// settings).
//
// A post names a dotted domain ("core.property.changed") and carries up to
// two object values.  A sink registers for a domain and then receives the
// posts of that domain and of every sub-domain ("core.property" hears
// "core.property.changed", never "core" nor "core.propertyx").  Immediate
// sinks run on the posting thread; queued sinks run one after another on the
// bus thread "EVT", fed by a queue of 128 posts.
//
// The bus exists only between ZVEvent__initialize and ZVEvent__shutdown;
// outside that window every operation returns BRERR_BADSTATE and reaches nobody.
// Registrations cannot be withdrawn one by one: they all go at shutdown.
#ifndef ZVEVENT_H
#define ZVEVENT_H

#include "zvobj.h"
#include "zvstr.h"

// ZVEvent__addSink: put the sink on the immediate list (called on the
// posting thread) instead of the queued list.
#define ZVEVENT_SINK_IMMEDIATE 0x1u
// ZVEvent__post: hand the post to "EVT" for immediate sinks too, so that no
// sink runs on the posting thread.
#define ZVEVENT_POST_QUEUED 0x1u

// How many posts may wait for the bus thread before a post is refused.
#define ZVEVENT_QUEUE_SIZE 128

// The receiver.  Every argument is borrowed for the call only; a sink that
// keeps a value calls upref.  The result is not looked at.
class IZVEventSink : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t notifyEvent(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2) = 0;

 protected:
  ~IZVEventSink() {}
};

// "core.property.changed": a key of the properties store was written or
// removed; value is the key (a string object), value2 the store.
extern ZVStrStatic kZVEventDomainCorePropertyChanged;
// "zvagent.settings.reset": reserved for the agent; nothing posts it yet.
extern ZVStrStatic kZVEventDomainZVAgentSettingsReset;

// Creates the bus and starts its thread "EVT".  0, also when the bus already
// runs; BRERR_UNSPECIFIED when the queue, the lock or the thread cannot be made (no bus).
BR_MUST_CHECK brerror_t ZVEvent__initialize(void);

// Stops the bus: every registration is released (a sink being called right
// now is released when its call returns), posts still queued are delivered
// to nobody and released, the thread is joined.  BRERR_BADSTATE when there is no bus.
BR_MUST_CHECK brerror_t ZVEvent__shutdown(void);

// Registers sink for domain and its sub-domains (domain NULL: for every
// post).  The bus keeps one reference on each until shutdown.  flags
// ZVEVENT_SINK_IMMEDIATE selects the immediate list.  0; BRERR_BADSTATE without a bus;
// BRERR_NOMEM when the record cannot be allocated (nothing kept).
BR_MUST_CHECK brerror_t ZVEvent__addSink(IZVStr* domain, IZVEventSink* sink, unsigned flags);
BR_MUST_CHECK brerror_t ZVEvent__addSink(IZVEventSink* sink, unsigned flags);

// Withdrawing a registration is not supported: BRERR_NOENT on a running bus (the sink
// keeps receiving), BRERR_BADSTATE without a bus.
BR_MUST_CHECK brerror_t ZVEvent__removeSink(IZVStr* domain, IZVEventSink* sink);
BR_MUST_CHECK brerror_t ZVEvent__removeSink(IZVEventSink* sink);

// Posts (domain, value, value2); values may be NULL, domain may not (BRERR_INVAL).
// Without ZVEVENT_POST_QUEUED the matching immediate sinks are called before
// this returns.  When any sink remains to be served on "EVT" the post is
// queued with one reference on each object; when none does, the post is
// logged as ignored.  0 in both cases; BRERR_BADSTATE without a bus; BRERR_UNSPECIFIED when 128 posts
// already wait (logged as an overflow; the references are given back).
BR_MUST_CHECK brerror_t ZVEvent__post(unsigned flags, IZVStr* domain, IZVObj* value, IZVObj* value2);

#endif
