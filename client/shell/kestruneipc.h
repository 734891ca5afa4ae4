// kestruneipc: where the user's desktop programs meet.  The application and
// the monitor each listen on a local socket in one folder private to the
// user; both find it, and each other's socket name, through this module, and
// the application starts the monitor (and the monitor the application)
// through the detached spawn below.  It also holds the truth rule the
// settings and the services' flags share.
//
// Log domain "APP".
#ifndef KESTRUNEIPC_H
#define KESTRUNEIPC_H

#include "brerror.h"

// The monitor's preferences domain, and its key that records the socket
// folder used when the shared one is not ours.
#define KESTRUNEIPC_MONITOR_PREFS_DOMAIN "com.kestrune.KestruneMonitor"
#define KESTRUNEIPC_FOLDER_KEY "socket.folder"
// Where the monitor's RPC service answers on its socket.
#define KESTRUNEIPC_MONITOR_RPC_PATH "/svc/zvmon"

// The monitor's socket name "xqxmon.<uid>" into buf (at most 61 bytes
// used); the environment's KESTRUNE_MONITOR_SOCKET (a plain name) replaces
// it, so tests and a second session can run their own monitor.
void kestruneipc__monitorSocketName(char* buf, unsigned size);
// The same rule for any socket of the user's programs: "<prefix>.<uid>",
// or the environment variable envName when it holds a plain name.
void kestruneipc__localName(char* buf, unsigned size, const char* envName, const char* prefix);

// The sockets' private folder into buf: "$XDG_RUNTIME_DIR/kestrune" when
// the variable holds an absolute path and that folder is there or can be
// made, else (unset, or a folder the user cannot write: logged)
// "<tmp>/kestrune-<uid>" (<tmp> is $TMPDIR when absolute, else "/tmp");
// made with mode 0700 when missing.
// It is used only when it is a directory (not a link) owned by the
// effective user and closed to group and others.  When the one in the
// shared temporary folder is not (another user may have planted it), the
// folder recorded under KESTRUNEIPC_FOLDER_KEY of the monitor's domain is
// used while it passes the same check, else a fresh
// "<tmp>/kestrune-<uid>-XXXXXX" is made (mkdtemp) and recorded there,
// logged; the application and the monitor find it alike.  Returns 0;
// BRERR_NOTAUTH (logged) for a refused folder under $XDG_RUNTIME_DIR;
// BRERR_NAMETOOLONG for a path too long for the socket; else the mapped
// error (also when the fresh folder cannot be recorded).  buf is untouched
// on failure.
BR_MUST_CHECK brerror_t kestruneipc__socketFolder(char* buf, unsigned size);
// Checks the folder as above, puts the socket name in it for the socket
// layer of this process (brsocket__setlocalfolder) and writes the socket's
// file ("<folder>/<name>") into buf.  Server, probe and client call it
// before touching the socket and do nothing with it on failure (the error
// of kestruneipc__socketFolder or of the socket layer; buf untouched).
BR_MUST_CHECK brerror_t kestruneipc__socketPath(const char* name, char* buf, unsigned size);
// kestruneipc__socketPath for the monitor's socket ("<folder>/xqxmon.<uid>").
BR_MUST_CHECK brerror_t kestruneipc__monitorSocketPath(char* buf, unsigned size);

// The truth rule of the settings and of the flags the services answer:
// '1', 'T', 't', 'Y' or 'y' first; false for NULL.
bool kestruneipc__isTrue(const char* value);

// The signals the programs ignore (SIGHUP, SIGPIPE, SIGXFSZ; 0-terminated).
// exec keeps an ignored signal ignored, so every child the programs start
// gets them back at their defaults.
extern const int g_kestruneipc__ignoredSignals[];

// Starts argv[0] (found on PATH) detached, with descriptors 0-2 only and
// standard input and output on /dev/null, the ignored signals above back at
// their defaults and an empty signal mask.  0, or BRERR_UNSPECIFIED when no
// process could be made.
BR_MUST_CHECK brerror_t kestruneipc__spawnDetached(const char* const argv[]);

// Whether an executable file name lies in a folder of PATH (NULL or empty
// PATH: none does).
bool kestruneipc__onPath(const char* name);

// Hands an http or https address to the desktop's opener (xdg-open),
// detached.  0 once it was started; BRERR_INVAL for an address of another
// kind, BRERR_NOENT when no xdg-open is on PATH or it has no browser to
// start (neither $BROWSER, nor a handler of https addresses, nor one of the
// browsers it falls back to: nothing can open a browser here),
// BRERR_UNSPECIFIED when it could not be started.  Every failure is
// logged with the address, so the user can be shown it to copy.
BR_MUST_CHECK brerror_t kestruneipc__openBrowser(const char* url);

#endif
