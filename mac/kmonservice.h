// kmonservice: the monitor's service thread "RAMAIN" and its local RPC
// service.  The thread hosts the event reactor, the worker pool "MTP", the
// TCP connection server "TCP-MAIN" (4 clients, 60 s idle) with the HTTP
// layer, and the RPC service at "/svc/zvmon" on the local socket
// "xqxmon.<uid>" in a folder private to the user (the file made 0600 by the
// socket layer, whose connect checks the file's owner and the peer's uid).  It starts and ends the supervisor
// (kmonsuper.h): every drive is stopped before the thread ends.
//
// Methods (all answer success): getVersion, getDriveStatus, setDriveProps,
// reloadDrive, loginUser.  The handlers only write the preferences and post
// to the supervisor's queue.
//
// Log domains "APP" and "ZVMON".
#ifndef KMONSERVICE_H
#define KMONSERVICE_H

#include <atomic>

#include "brerror.h"
#include "zvrpcserver.h"

struct brem_s;
struct brtp_s;

// The reactor of "RAMAIN" while it runs, else NULL; read by any thread and
// by the signal handlers, so atomic (lock-free).
extern std::atomic<brem_s*> g_em;

#define KMONSERVICE_PATH "/svc/zvmon"

// The socket name "xqxmon.<uid>" into buf (at most 61 bytes used); the
// environment's KESTRUNE_MONITOR_SOCKET (a plain name) replaces it, so
// tests and a second session can run their own monitor.
void kmonservice__socketName(char* buf, unsigned size);
// The same rule for any socket of the user's programs: "<prefix>.<uid>",
// or the environment variable envName when it holds a plain name.
void kmonservice__localName(char* buf, unsigned size, const char* envName, const char* prefix);
// The monitor's preferences domain, and its key that records the socket
// folder used when the shared one is not ours.
#define KMONSERVICE_PREFS_DOMAIN "com.kestrune.KestruneMonitor"
#define KMONSERVICE_FOLDER_KEY "socket.folder"

// The socket's private folder into buf: "$XDG_RUNTIME_DIR/kestrune" when
// the variable holds an absolute path, else "<tmp>/kestrune-<uid>" (<tmp>
// is $TMPDIR when absolute, else "/tmp"); made with mode 0700 when missing.
// It is used only when it is a directory (not a link) owned by the
// effective user and closed to group and others.  When the one in the
// shared temporary folder is not (another user may have planted it), the
// folder recorded under KMONSERVICE_FOLDER_KEY is used while it passes the
// same check, else a fresh "<tmp>/kestrune-<uid>-XXXXXX" is made (mkdtemp)
// and recorded there, logged; the application and the monitor find it
// alike.  Returns 0; BRERR_NOTAUTH (logged) for a refused folder under
// $XDG_RUNTIME_DIR; BRERR_NAMETOOLONG for a path too long for the socket;
// else the mapped error (also when the fresh folder cannot be recorded).
// buf is untouched on failure.
BR_MUST_CHECK brerror_t kmonservice__socketFolder(char* buf, unsigned size);
// Checks the folder as above, puts the socket name in it for the socket
// layer of this process (brsocket__setlocalfolder) and writes the socket's
// file ("<folder>/xqxmon.<uid>") into buf.  Server, probe and client call it
// before touching the socket and do nothing with it on failure (the error
// of kmonservice__socketFolder; buf untouched).
BR_MUST_CHECK brerror_t kmonservice__socketPath(char* buf, unsigned size);

// The truth rule of the settings and of the flags the services answer:
// '1', 'T', 't', 'Y' or 'y' first; false for NULL.
bool kmonservice__isTrue(const char* value);

// Called when the thread ends by itself (a signal) and the application is
// not already quitting; NULL: nothing.
extern void (*g_kmonservice_terminate)();
// Set by the application when it quits (on its thread, read on "RAMAIN").
extern std::atomic<int> g_kmonservice_isexiting;

// Body of "RAMAIN".  g_running must be 1 and kmonsuper__init done; clears
// g_running under g_monmtx and broadcasts g_moncond at its end.
void* kmonservice__threadMain(void*);

// Asks the reactor to end (no-op before it exists); safe in a signal handler.
void kmonservice__signalExit();

// The quit: marks the application as exiting, asks the reactor to end and
// waits until the thread has stopped every drive and cleared g_running.
void kmonservice__stopAndWait();

// The object behind the RPC methods (getifc: IZVObj only).
class VQMonitorRPC : public ZVObjBase<IZVObj> {
 public:
  VQMonitorRPC(IZVHTTPServer* http, brtp_s* pool);
  BR_MUST_CHECK brerror_t bindHTTP();
  BR_MUST_CHECK brerror_t shutdownNow();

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
  brtp_s* m_pool;
};

#endif
