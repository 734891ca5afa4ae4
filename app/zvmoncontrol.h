// zvmoncontrol: the application's client of the monitor's local RPC service
// (kestruneipc.h): read and change the three drive settings, reload the
// drives, hand over or withdraw the session token.
//
// Each call opens its own RPC client and connection on the monitor's socket,
// makes one synchronous call and closes it, so a restarted monitor is
// reached by the next call.  The socket layer refuses a socket file of
// another owner and a peer of another uid before anything, the token
// included, is sent.  A failed call writes "FAILED RPC: '<method>' - <code>"
// (and the fault's description when there is one) to the log, domain
// "ZVMONCTL".
#ifndef ZVMONCONTROL_H
#define ZVMONCONTROL_H

#include <string>
#include <vector>

#include "brerror.h"

class ZVRPCGeneric;

// One volume of the monitor's getDriveStatus answer.
struct ZVMonDriveState {
  std::string name;
  std::string state;   // "running", "restarting", "givenup"
  std::string reason;  // the last unasked end; "" when none
  int restarts = 0;
};

// The answer of getDriveStatus.  A result counts as true when its first
// character is '1', 'T', 'Y', 't' or 'y'; absent is false.  The volumes
// are "drives" (their number, at most 64 read) and, for each i,
// "drive<i>name", "drive<i>state", "drive<i>reason", "drive<i>restarts"; a
// volume without a state is left out.
class ZVMonDriveStatus {
 public:
  ZVMonDriveStatus() = default;
  // Reads the results of the client's last call.
  explicit ZVMonDriveStatus(ZVRPCGeneric* rpc);
  bool enabled() const { return m_enabled; }
  bool multidrive() const { return m_multidrive; }
  bool showshared() const { return m_showshared; }
  const std::vector<ZVMonDriveState>& drives() const { return m_drives; }

 private:
  bool m_enabled = false;
  bool m_multidrive = false;
  bool m_showshared = false;
  std::vector<ZVMonDriveState> m_drives;
};

class ZVMonControl {
 public:
  // The process's instance, made on first use.
  static ZVMonControl* sharedControl();

  // "http://xqxl<socket name>/svc/zvmon".
  static std::string endpoint();
  // A new client on the endpoint (no pool, no authorization); the caller
  // releases it with releaseRPC.  NULL (logged) when the socket's private
  // folder is refused (kestruneipc__monitorSocketPath); the calls below then
  // fail with BRERR_NOTAUTH and one failure line.
  ZVRPCGeneric* getRPC();
  void releaseRPC(ZVRPCGeneric* rpc);
  void logRPCFailure(ZVRPCGeneric* rpc, const char* method, int rc);

  // getDriveStatus on rpc (NULL: a client of its own).  0 with *out filled;
  // otherwise the call's error and *out untouched.
  BR_MUST_CHECK brerror_t updateStatus(ZVMonDriveStatus* out, ZVRPCGeneric* rpc);
  BR_MUST_CHECK brerror_t getDriveStatus(ZVMonDriveStatus* out) { return updateStatus(out, nullptr); }

  // The result of the call: 0, or the client's syncOp error.
  int setDriveEnabled(bool on);
  int setDriveMultidrive(bool on);
  int setDriveShowShared(bool on);
  int setDriveMultidrive(bool multidrive, bool showShared, bool enabled);
  int reloadDrive();
  // loginUser with "valtoken" = token; NULL sends no argument at all (the
  // monitor signs the user out).
  int setLoggedInUser(const char* token);

 private:
  int failNoClient(const char* method);
  int call(const char* method, const char* n1 = nullptr, const char* v1 = nullptr, const char* n2 = nullptr,
           const char* v2 = nullptr, const char* n3 = nullptr, const char* v3 = nullptr);
};

#endif
