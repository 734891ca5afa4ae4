// qxfseventer: watchers that tell an auto-import when a source folder changed
// and when the network came or went, once things have been quiet a while.
//
// A folder eventer reports one event after 30 s without changes anywhere in
// its tree (the preference "fsquietms" may set another window, in ms); a
// network eventer reports the reachability of the default route after 10 s
// without routing changes.  Any number of changes inside the
// window give one event: the window restarts with every change, so a folder
// that keeps changing is reported once it settles.  Watchers live on the run
// loop of the thread that makes them (pfrunloop: a reactor that thread runs)
// and call their sinks there; a thread without one cannot make them (BRERR_BADSTATE).
// Timers are due 30.2 s / 10.2 s after the last change, and every 30.2 s /
// 10.2 s while nothing happens.
//
// Sinks: notification copies the sink list (with references) under the
// eventer's mutex and calls the sinks without it, so a sink may add or
// remove sinks while it is called.
#ifndef QXFSEVENTER_H
#define QXFSEVENTER_H

#include "brerror.h"
#include "brlist.h"
#include "brthread.h"
#include "zviter.h"
#include "zvobj.h"
#include "zvurl.h"

#define ZVTYPE_IID_IQXFSEVENT 0x30020106u

// Quiet windows and timer periods, in milliseconds.
enum {
  QXFSEV_QUIET_MS = 30000,
  QXFSEV_PERIOD_MS = 30200,
  QXNETEV_QUIET_MS = 10000,
  QXNETEV_PERIOD_MS = 10200,
};

class IQXFSEvent : public IZVObj {
 public:
  virtual int getFSEventNum() = 0;
  // The URI with a new reference, NULL when the event has none.
  virtual IZVURI* getFSEventURI() = 0;
  // Non-zero when the URI names a folder.
  virtual int isFSEventDir() = 0;

 protected:
  ~IQXFSEvent() {}
};

class IQXFSEventSink : public IZVObj {
 public:
  // events yields IQXFSEvent objects (type ZVTYPE_IID_IQXFSEVENT).  0: taken
  // (the sink may keep the iterator with its own reference); BRERR_INPROGRESS: not ready;
  // any other negative value: failed.
  BR_MUST_CHECK virtual brerror_t notifyFSEvents(IZVIter* events) = 0;

 protected:
  ~IQXFSEventSink() {}
};

class IQXFSEventer : public IZVObj {
 public:
  // Appends sink with a reference; flags are kept for callers, not read.  0.
  BR_MUST_CHECK virtual brerror_t addFSEventSink(IQXFSEventSink* sink, unsigned flags) = 0;
  // Releases the first entry equal to sink: 0, or BRERR_NOENT when it is not listed.
  BR_MUST_CHECK virtual brerror_t removeFSEventSink(IQXFSEventSink* sink) = 0;

 protected:
  ~IQXFSEventer() {}
};

class IQXNetEvent : public IZVObj {
 public:
  virtual int getNetEventNum() = 0;
  // Non-zero while the network is reachable.
  virtual int isNetAvailable() = 0;

 protected:
  ~IQXNetEvent() {}
};

class IQXNetEventSink : public IZVObj {
 public:
  // The result is not used by the eventer.
  BR_MUST_CHECK virtual brerror_t notifyNetEvent(IQXNetEvent* event) = 0;

 protected:
  ~IQXNetEventSink() {}
};

class IQXNetEventer : public IZVObj {
 public:
  // 2 while the default route is reachable, else 0.
  virtual int isNetAvailable() = 0;
  BR_MUST_CHECK virtual brerror_t addNetEventSink(IQXNetEventSink* sink, unsigned flags) = 0;
  BR_MUST_CHECK virtual brerror_t removeNetEventSink(IQXNetEventSink* sink) = 0;

 protected:
  ~IQXNetEventer() {}
};

// One folder change.  getifc answers IZVObj and ZVTYPE_IID_IQXFSEVENT.
class QXFSEvent final : public ZVObjBase<IQXFSEvent> {
 public:
  // uri may be NULL; a reference is taken.
  QXFSEvent(int num, IZVURI* uri, int isdir);
  int getFSEventNum() override { return m_num; }
  IZVURI* getFSEventURI() override;
  int isFSEventDir() override { return m_isdir; }

 private:
  ~QXFSEvent() override;
  void* ifcfor(zvtype_t iid) override;

  int32_t m_num;
  IZVURI* m_uri;
  int32_t m_isdir;
};

// One reachability report.  getifc answers only IZVObj.
class QXNetEvent final : public ZVObjBase<IQXNetEvent> {
 public:
  QXNetEvent(int num, int available) : m_num(num), m_available(available) {}
  int getNetEventNum() override { return m_num; }
  int isNetAvailable() override { return m_available; }

 private:
  void* ifcfor(zvtype_t) override { return NULL; }

  int32_t m_num;
  int32_t m_available;
};

// The sink list and delivery every folder eventer shares.  getifc answers
// only IZVObj.
class QXFSEventer : public ZVObjBase<IQXFSEventer> {
 public:
  BR_MUST_CHECK brerror_t addFSEventSink(IQXFSEventSink* sink, unsigned flags) override;
  BR_MUST_CHECK brerror_t removeFSEventSink(IQXFSEventSink* sink) override;
  // Delivers the one event as a one-element list; the result as below.
  BR_MUST_CHECK brerror_t notifyFSEventSinks(IQXFSEvent* event);
  // Calls every sink in list order with the same iterator (a list iterator
  // is rewound before each sink).  0 when no sink
  // fails (and with no sinks); when a sink fails, that sink's code if it is
  // the only one listed, else BRERR_UNSPECIFIED.
  BR_MUST_CHECK brerror_t notifyFSEventSinks(IZVIter* events);
  // The watched URI, borrowed.
  IZVURI* getURI() const { return m_uri; }

 protected:
  // uri gets a reference; flags are kept, not read.
  QXFSEventer(IZVURI* uri, unsigned flags);
  ~QXFSEventer() override;
  void* ifcfor(zvtype_t) override { return NULL; }

  IZVURI* m_uri;
  unsigned m_flags;
  brlist_s* m_sinks;
  brmutex_s* m_mutex;
};

// The sink list and delivery of the network eventer.  getifc answers only
// IZVObj.
class QXNetEventer : public ZVObjBase<IQXNetEventer> {
 public:
  BR_MUST_CHECK brerror_t addNetEventSink(IQXNetEventSink* sink, unsigned flags) override;
  BR_MUST_CHECK brerror_t removeNetEventSink(IQXNetEventSink* sink) override;
  // Calls every sink's notifyNetEvent in list order; results ignored; 0.
  BR_MUST_CHECK brerror_t notifyNetEventSinks(IQXNetEvent* event);

 protected:
  explicit QXNetEventer(unsigned flags);
  ~QXNetEventer() override;
  void* ifcfor(zvtype_t) override { return NULL; }

  unsigned m_flags;
  brlist_s* m_sinks;
  brmutex_s* m_mutex;
};

// Chooses the eventer for uri: "file" URLs with a path a local folder
// eventer (QXFSEventerMac__new), "xqxvq" URIs a service folder eventer
// (QXFSEventerVFS__new); another scheme, none, or a file URL without path
// BRERR_UNSUPPORTED.  Otherwise the chosen factory's result.
BR_MUST_CHECK brerror_t QXFSEventer__new(IQXFSEventer** out, IZVURI* uri, unsigned flags);

// The local folder eventer: watches the tree below the file URL's path.
// BRERR_INVAL when uri is not a "file" URL with a path; the existence check's error
// (BRERR_NOENT for a missing folder); BRERR_UNSPECIFIED when the folder cannot be watched (logged
// "Failed to add FS listener: '%s': %d\n", "QXFSEV", severity 1); BRERR_BADSTATE when
// the calling thread has no run loop.  The watched URI's events carry event
// number 1 and folder flag 1.
BR_MUST_CHECK brerror_t QXFSEventerMac__new(IQXFSEventer** out, IZVURI* uri, unsigned flags);

// The service folder eventer (qxfseventervfs).
class IZVVQURI;
BR_MUST_CHECK brerror_t QXFSEventerVFS__new(IQXFSEventer** out, IZVVQURI* uri, unsigned flags);

// The network eventer.  0; BRERR_UNSPECIFIED with nothing stored when the routing socket
// cannot be opened or watched (logged "Failed to add net event listener:
// %d\n" and "... 3: %d\n" under "QXNETEV"); BRERR_BADSTATE without a run loop.
BR_MUST_CHECK brerror_t QXNetEventer__new(IQXNetEventer** out, unsigned flags);

#endif
