// kmonsuper: the drive supervisor of the monitor.  It owns the signed-in
// user and the drive processes and runs on its own thread "MQUEUE", working
// through a queue of four messages (0 quit, 1 sign out, 2 sign in with a
// heap token it takes over, 3 reload).  Only that thread starts or stops a
// process.
//
// A drive never sees the session token on its command line (world-readable
// in /proc): it reads it from an inherited pipe named by "--valtoken-fd N".
// Every child keeps descriptors 0-2 and that pipe only.  The mount point of
// a stopped child is detached when its mount is dead and removed when it is
// an empty folder, so the next start finds the volume's name free again.
//
// A drive that ends without being asked to stop is started again after a
// back-off (restartFirstMs, doubling up to restartMaxMs; reset once a drive
// has run healthyRunMs).  After maxQuickDeaths ends in a row, each before
// healthyRunMs, the drive is given up with the reason of its last end,
// until the next reload or sign-in.  Each volume's state (running,
// restarting with the reason, given up with the reason) is kept for the
// menu and the local service (kmonsuper__driveStates).
//
// Log domains "MSGQ" and "USER"; the trace lines "SPAWN:", "SIGTERM:",
// "SIGKILL:", "WAITING:", "EXITED:", "GONE:" are logged under "MSGQ".
#ifndef KMONSUPER_H
#define KMONSUPER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "brerror.h"
#include "brmsgqueue.h"
#include "brthread.h"

class IZVMap;

#define KMONSUPER_MAX_CHILDREN 64
#define KMONSUPER_MAX_ARGS 16

enum {
  KMONSUPER_MSG_QUIT = 0,
  KMONSUPER_MSG_SIGNOUT = 1,
  KMONSUPER_MSG_SIGNIN = 2,
  KMONSUPER_MSG_RELOAD = 3,
};

// Which polls a wait between two polls of a child belongs to.
enum kmonsuper_poll_e {
  KMONSUPER_POLL_START = 0,  // the start polls; ms is startPollMs
  KMONSUPER_POLL_STOP = 1,   // the polls after SIGTERM; ms is stopPollMs
};

// One drive process; pid 0 = slot free.  A record owns its strings.
struct kmonsuper_child_s {
  int pid;
  char* path;
  char* argv[KMONSUPER_MAX_ARGS + 1];
  int argc;
};

// Where the supervisor finds what it needs.  Set before the thread starts.
struct kmonsuper_config_s {
  std::string drivePath;         // the drive program (kestrunefs)
  std::string mountBase;         // folder of the volumes' mount points ("": $HOME/Kestrune)
  std::string iconPath;          // "--volicon" when not empty
  std::string sharedName;        // name of the shared-with-me volume
  std::string prefsDomain;       // the monitor's preferences domain
  int idleWaitMs = 30000;        // queue wait; a kept token is checked again after it
  int stopPollMs = 50;           // 200 polls this far apart before SIGKILL
  int startPollMs = 10;          // 3 polls after a start
  // The wait between two polls of child pid, called on "MQUEUE" (NULL:
  // sleeps ms).  Tests drive the polls with it instead of the wall clock.
  void (*pollWait)(kmonsuper_poll_e kind, int pid, int ms) = nullptr;
  // The clock of the restart back-off, in milliseconds of any monotonic
  // clock (NULL: brthread__getticks).  Tests hold it still and move it.
  int64_t (*nowMs)() = nullptr;
  int restartFirstMs = 1000;     // first back-off after an unasked end
  int restartMaxMs = 60000;      // the back-off doubles up to this
  int healthyRunMs = 60000;      // a drive that ran this long starts from the first back-off again
  int maxQuickDeaths = 8;        // this many ends in a row, each before healthyRunMs: given up
  int childPollMs = 250;         // queue wait while a drive runs or waits to restart: how soon an end is seen
  // How long a start waits for the mount of an ended monitor's drive to go
  // from the volume's own mount point before taking "<name>2".
  int staleMountWaitMs = 15000;
  // A failed start; called on "MQUEUE" and must not block (NULL: logged only).
  void (*notice)(const char* title, const char* text) = nullptr;
  // The credential store of the token (NULL: the store of the platform).
  brerror_t (*tokenLoad)(std::string* out) = nullptr;
  brerror_t (*tokenSave)(const char* token) = nullptr;
  brerror_t (*tokenRemove)() = nullptr;
};

// Monitor state shared with the service thread, the supervisor and the
// menu.  mtx guards valtoken, lastScreenName and running (cond is
// broadcast when running drops) and the child records; msgq and msgtid are
// set and cleared by "RAMAIN" while "MQUEUE" is not running.
struct kmonsuper_state_s {
  brmutex_s* mtx = nullptr;
  brcond_s* cond = nullptr;
  char* valtoken = nullptr;
  char* lastScreenName = nullptr;
  int running = 0;
  brmsgqueue_s* msgq = nullptr;
  brthread_s* msgtid = nullptr;
};
extern kmonsuper_state_s g_kmonsuper;

// Creates g_kmonsuper.mtx and g_kmonsuper.cond and keeps config.  0;
// BRERR_UNSPECIFIED on failure.
BR_MUST_CHECK brerror_t kmonsuper__init(const kmonsuper_config_s& config);
// Destroys them (after the thread has ended).
void kmonsuper__deinit();
// The configuration in use.
const kmonsuper_config_s& kmonsuper__config();

// A heap copy of the session token, taken under g_kmonsuper.mtx (NULL when
// signed out); every heap copy of a token goes back through
// kmonsuper__freeSecret, which wipes it first (NULL is allowed).
char* kmonsuper__copyToken();
void kmonsuper__freeSecret(char* secret);

// Posts one message, waiting while the queue is full.  0, or
// BRERR_UNSPECIFIED without a queue; else the queue's error.
BR_MUST_CHECK brerror_t kmonsuper__post(uint64_t id, void* data);

// Body of "MQUEUE": signs the stored user in, then handles messages until 0.
void* kmonsuper__threadMain(void*);

// Called on "MQUEUE" only.
void kmonsuper__changeUser(char* token);
// The idle wait's check of a token kept through an outage: asks the
// service again and, once it knows the token, starts the drives that do
// not run yet.
void kmonsuper__recheckUser();
void kmonsuper__stopDrive();
// Starts the drives the preferences ask for that do not run yet: a running
// one is left as it is.  Every mount point lies in the mount base.
void kmonsuper__startDrive();
// Starts one drive into record (slot 0 the combined drive, 1 the shared
// one, from 2 the service's own) unless no mount point is free; a drive
// that ends within its three start polls counts as a failed start and
// shows a notice.
void kmonsuper__startDriveService(IZVMap* service, kmonsuper_child_s* record, int slot);
// Reaps every drive that has ended since its start (the queue's thread
// calls it after each wait, so at least every idleWaitMs): logs "Drive
// <slot> [<pid>] ended: Exit code: <n>" or "... Signaled: <n>" under "MSGQ",
// releases its mount point and frees its record, as a stop would.
void kmonsuper__reapChildren();

// What the user is shown of each volume the supervisor looks after.
enum kmonsuper_drivestate_e {
  KMONSUPER_DRIVE_RUNNING = 1,
  KMONSUPER_DRIVE_RESTARTING = 2,  // ended unasked; started again at dueMs
  KMONSUPER_DRIVE_GIVENUP = 3,     // ended too often; waits for a reload or sign-in
};
struct kmonsuper_driveinfo_s {
  int slot;
  kmonsuper_drivestate_e state;
  std::string name;    // the volume's name
  std::string reason;  // the last unasked end ("Signaled: 9", "Exit code: 3"); "" when none
  int restarts;        // starts after an unasked end since the last reload or sign-in
  int64_t dueMs;       // RESTARTING: when, on the back-off clock
};
// "running", "restarting", "givenup".
const char* kmonsuper__driveStateName(kmonsuper_drivestate_e state);
// Every volume started since the last stop, in slot order; taken under
// g_kmonsuper.mtx, so any thread may ask.
std::vector<kmonsuper_driveinfo_s> kmonsuper__driveStates();
// The back-off after the n-th unasked end in a row (n >= 1).
int kmonsuper__backoffMs(int n);
// Runs every restart whose time has come; called on "MQUEUE" after each
// wait (and by tests).
void kmonsuper__restartDue();

// The number of running child records; and a copy of their argument
// vectors (slot order) for the menu and tests.
int kmonsuper__getRunningChildCount();
std::vector<std::vector<std::string>> kmonsuper__childArgs(std::vector<int>* pids);
// Failed starts since init.
int kmonsuper__failedStarts();

// The volume name a service record's name becomes: "/" and control
// characters become "_", "." and ".." and the empty name become
// "Unnamed Kestrune".
std::string kmonsuper__volumeName(const char* name);
// The name with ',' and '\' escaped for a FUSE option list.
std::string kmonsuper__escapeOption(const std::string& name);

// Preferences "drive.enabled", "drive.multi", "drive.shared" of the domain.
// getPref gives "" for a key that is absent or cannot be read.
bool kmonsuper__hasPref(const char* key);
// "drive.enabled" and "drive.multi" are stored inverted: the key present
// (any value) means the setting is off, absent means on, so a fresh user
// gets the drive and one drive per service without anything stored.  Every
// read and write of the two goes through these two.
bool kmonsuper__invertedPrefOn(const char* key);
BR_MUST_CHECK brerror_t kmonsuper__setInvertedPref(const char* key, bool on);
std::string kmonsuper__getPref(const char* key);
BR_MUST_CHECK brerror_t kmonsuper__setPref(const char* key, const char* value);

#endif
