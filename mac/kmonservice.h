// kmonservice: the monitor's service thread "RAMAIN" and its local RPC
// service.  The thread hosts the event reactor, the worker pool "MTP", the
// TCP connection server "TCP-MAIN" (4 clients, 60 s idle) with the HTTP
// layer, and the RPC service at "/svc/zvmon" on the local socket
// "xqxmon.<uid>" in a folder private to the user (the file made 0600 by the
// socket layer, whose connect checks the file's owner and the peer's uid).  It starts and ends the supervisor
// (kmonsuper.h): every drive is stopped before the thread ends.
//
// Methods (all answer success): getVersion, getDriveStatus, setDriveProps,
// reloadDrive, loginUser.  getDriveStatus answers "enabled", "multidrive",
// "showshared", and each volume's state as kmonsuper__driveStates gives it:
// "drives" (their number) and, for each i from 0, "drive<i>name",
// "drive<i>state" ("running", "restarting", "givenup"), "drive<i>reason"
// and "drive<i>restarts" (one argument each: the RPC's texts carry no
// control characters to split on).  The handlers only write the preferences and post
// to the supervisor's queue.
//
// Log domains "APP" and "ZVMON".
#ifndef KMONSERVICE_H
#define KMONSERVICE_H

#include <atomic>

#include "brerror.h"
#include "kestruneipc.h"
#include "zvrpcserver.h"

struct brem_s;
struct brtp_s;

// The reactor of "RAMAIN" while it runs, else NULL; read by any thread and
// by the signal handlers, so atomic (lock-free).
extern std::atomic<brem_s*> g_kmonservice_em;

// Called when the thread ends by itself (a signal) and the application is
// not already quitting; NULL: nothing.
extern void (*g_kmonservice_terminate)();
// Set by the application when it quits (on its thread, read on "RAMAIN").
extern std::atomic<int> g_kmonservice_isexiting;
// Set on "RAMAIN" when the service could not start (no socket folder, no
// reactor, no server, no socket) before it ends the application: the
// monitor then exits with a failure.
extern std::atomic<int> g_kmonservice_failed;

// Body of "RAMAIN".  g_kmonsuper.running must be 1 and kmonsuper__init done; clears
// g_kmonsuper.running under g_kmonsuper.mtx and broadcasts g_kmonsuper.cond at its end.
void* kmonservice__threadMain(void*);

// Asks the reactor to end (no-op before it exists); safe in a signal handler.
void kmonservice__signalExit();

// The quit: marks the application as exiting, asks the reactor to end and
// waits until the thread has stopped every drive and cleared g_kmonsuper.running.
void kmonservice__stopAndWait();

// The object behind the RPC methods (getifc: IZVObj only).
class VQMonitorRPC : public ZVObjBase<IZVObj> {
 public:
  explicit VQMonitorRPC(IZVHTTPServer* http);
  BR_MUST_CHECK brerror_t bindHTTP();
  // Unbinds the RPC handler (no-op when unbound); cannot fail.
  void shutdownNow();

  BR_MUST_CHECK brerror_t getVersion(IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out);
  BR_MUST_CHECK brerror_t getDriveStatus(IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out);
  BR_MUST_CHECK brerror_t setDriveProps(IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out);
  BR_MUST_CHECK brerror_t reloadDrive(IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out);
  BR_MUST_CHECK brerror_t loginUser(IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out);

 protected:
  ~VQMonitorRPC() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  IZVHTTPServer* m_http;
  IZVRPCServer* m_rpc = nullptr;
};

#endif
