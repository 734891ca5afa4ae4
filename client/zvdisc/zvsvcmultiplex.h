// zvsvcmultiplex: the process-wide slot of the service multiplexer and the
// interfaces through which the task engine would reach per-service VFSs,
// service names and online/offline events.
//
// No program of the system installs a multiplexer: the slot stays empty,
// ZVSVCMultiplex__getInstance answers BRERR_NOENT and the callers skip
// what needs one (the VFS tree walk, the service folder eventer, the
// service-to-service copy, the service cache's online listener).  The
// interfaces below are what those callers rely on; whoever adds a
// multiplexer implements them.
//
// The slot has no lock: it is set once before the task engine starts.
#ifndef ZVSVCMULTIPLEX_H
#define ZVSVCMULTIPLEX_H

#include "zvobj.h"
#include "zvvfs.h"
#include "zvvfsmanager.h"

class ZVPKTMessage;
struct ZVServiceConnection;

enum ZVServiceEvent_e {
  ZVSERVICEEVENT_ONLINE = 1,
  ZVSERVICEEVENT_OFFLINE = 2,
};

// Told of service events on the multiplexer's thread.  Returns 0.
class IZVServiceEventListener : public IZVObj {
 public:
  // message and connection are borrowed for the call and may be NULL.
  BR_MUST_CHECK virtual brerror_t notifyServiceEvent(ZVPKTMessage* message, const ZVServiceConnection* connection,
                                       ZVServiceEvent_e event) = 0;

 protected:
  ~IZVServiceEventListener() {}
};

// The multiplexer's service-event source.
class IZVServiceEventSource : public IZVObj {
 public:
  // The source keeps listener (its own reference) until unregistered.  0.
  BR_MUST_CHECK virtual brerror_t registerListener(IZVServiceEventListener* listener) = 0;
  BR_MUST_CHECK virtual brerror_t unregisterListener(IZVServiceEventListener* listener) = 0;

 protected:
  ~IZVServiceEventSource() {}
};

class IZVSVCMultiplex : public IZVObj {
 public:
  // The service of a device id, a new reference in *out; 0 or BRERR_NOENT.
  BR_MUST_CHECK virtual brerror_t getServiceByDevice(IZVSVCService** out, const char* deviceid) = 0;
  // The service-event source, a new reference in *out; 0 or the failure.
  BR_MUST_CHECK virtual brerror_t getServiceEventSource(IZVServiceEventSource** out) = 0;

 protected:
  ~IZVSVCMultiplex() {}
};

// The installed multiplexer with a new reference in *out; BRERR_NOENT
// with *out untouched while the slot is empty, as it always is in the
// programs of the system.
BR_MUST_CHECK brerror_t ZVSVCMultiplex__getInstance(IZVSVCMultiplex** out);
// Installs m (a new reference; NULL empties the slot) and releases the one
// held before.  0.
BR_MUST_CHECK brerror_t ZVSVCMultiplex__setInstance(IZVSVCMultiplex* m);

#endif
