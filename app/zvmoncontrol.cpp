/*
 * Sends the monitor's settings, reload and sign-in calls over its local socket and turns the
 * status answer into plain values. The setters, reloadDrive and setLoggedInUser go through call,
 * which makes a client, runs one synchronous operation, logs a failure and releases the client.
 * updateStatus follows the same path but can also run on a client the caller owns. ZVMonControl
 * keeps no state between calls; results live in the client until it is released.
 */
#include "zvmoncontrol.h"

#include <stdlib.h>

#include "brlog.h"
#include "brsocket.h"
#include "kestruneipc.h"
#include "zvrpcgeneric.h"

namespace {

const char kDomain[] = "ZVMONCTL";

// The monitor's own table holds 64 volumes; an answer claiming more is
// read no further.
const int kMaxDrives = 64;

std::vector<ZVMonDriveState> readDrives(ZVRPCGeneric* rpc) {
  std::vector<ZVMonDriveState> out;
  const char* count = rpc->getArgumentByName("drives");
  // atoi gives 0 for text that is not a number, and a negative count never enters the loop, so
  // both read as no volumes.
  const int n = count ? atoi(count) : 0;
  for (int i = 0; i < n && i < kMaxDrives; i++) {
    const std::string at = "drive" + std::to_string(i);
    const char* state = rpc->getArgumentByName((at + "state").c_str());
    // The index still moves on: when drive0 has no state, drive1 becomes the first element of out.
    if (state == nullptr || *state == 0) continue;
    const char* name = rpc->getArgumentByName((at + "name").c_str());
    const char* reason = rpc->getArgumentByName((at + "reason").c_str());
    const char* restarts = rpc->getArgumentByName((at + "restarts").c_str());
    out.push_back({name ? name : "", state, reason ? reason : "", restarts ? atoi(restarts) : 0});
  }
  return out;
}

}  // namespace

ZVMonDriveStatus::ZVMonDriveStatus(ZVRPCGeneric* rpc)
    : m_enabled(kestruneipc__isTrue(rpc->getArgumentByName("enabled"))),
      m_multidrive(kestruneipc__isTrue(rpc->getArgumentByName("multidrive"))),
      m_showshared(kestruneipc__isTrue(rpc->getArgumentByName("showshared"))),
      m_drives(readDrives(rpc)) {}

ZVMonControl* ZVMonControl::sharedControl() {
  // Initialised once even when several threads arrive together, and never deleted, so it stays
  // usable while the process exits.
  static ZVMonControl* instance = new ZVMonControl();
  return instance;
}

std::string ZVMonControl::endpoint() {
  char name[BRSOCKADDR_NAME_MAX + 1];
  kestruneipc__monitorSocketName(name, sizeof(name));
  return std::string("http://xqxl") + name + KESTRUNEIPC_MONITOR_RPC_PATH;
}

ZVRPCGeneric* ZVMonControl::getRPC() {
  // Until the private folder has been checked the name would still lead to
  // the shared /tmp: no client at all then.
  char path[128];
  // Only the result matters here: the client below is given the endpoint's name, not this path.
  brerror_t r = kestruneipc__monitorSocketPath(path, sizeof(path));
  if (r != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "No private folder for the monitor's socket (%d (%s))\n", r,
            brerror_tostring(r));
    return nullptr;
  }
  return new ZVRPCGeneric(endpoint().c_str(), nullptr, nullptr, nullptr, 0);
}

void ZVMonControl::releaseRPC(ZVRPCGeneric* rpc) {
  if (rpc) rpc->dnref();
}

// Takes the code and the fault text from the client, so it must run before releaseRPC.
void ZVMonControl::logRPCFailure(ZVRPCGeneric* rpc, const char* method, int rc) {
  int code = rpc->getLastErrorCode();
  // The client's own code is logged unless it is negative: code 500 with rc -1 gives 500, code -1
  // with rc -5 gives -5.
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "FAILED RPC: '%s' - %d (%s)\n", method, code >= 0 ? code : rc,
          zverrcode_tostring(code >= 0 ? code : rc));
  char text[256];
  if (rpc->produceFaultMessage(text, sizeof(text), nullptr) > 0)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "FAILED RPC: '%s' - %s\n", method, text);
}

int ZVMonControl::failNoClient(const char* method) {
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "FAILED RPC: '%s' - %d (%s)\n", method, BRERR_NOTAUTH,
          brerror_tostring(BRERR_NOTAUTH));
  return BRERR_NOTAUTH;
}

int ZVMonControl::call(const char* method, const char* n1, const char* v1, const char* n2, const char* v2,
                       const char* n3, const char* v3) {
  ZVRPCGeneric* rpc = getRPC();
  if (!rpc) return failNoClient(method);
  // The first NULL name ends the argument list, so pairs left at their defaults are not sent.
  int rc = rpc->syncOp(method, n1, v1, n2, v2, n3, v3, NULL);
  if (rc != 0) logRPCFailure(rpc, method, rc);
  releaseRPC(rpc);
  return rc;
}

brerror_t ZVMonControl::updateStatus(ZVMonDriveStatus* out, ZVRPCGeneric* given) {
  ZVRPCGeneric* rpc = given ? given : getRPC();
  if (!rpc) return failNoClient("getDriveStatus");
  int rc = rpc->syncOp("getDriveStatus", NULL);
  // The answer is read out of the client, so this has to come before the release below.
  if (rc == 0) *out = ZVMonDriveStatus(rpc);
  else logRPCFailure(rpc, "getDriveStatus", rc);
  // A client passed in stays the caller's to release, and can serve further calls.
  if (!given) releaseRPC(rpc);
  return rc;
}

int ZVMonControl::setDriveEnabled(bool on) { return call("setDriveProps", "enabled", on ? "1" : "0"); }
int ZVMonControl::setDriveMultidrive(bool on) { return call("setDriveProps", "multidrive", on ? "1" : "0"); }
int ZVMonControl::setDriveShowShared(bool on) { return call("setDriveProps", "showshared", on ? "1" : "0"); }

// One call carries all three settings, so they travel together instead of through three clients,
// where a later call could fail after an earlier one took effect.
int ZVMonControl::setDriveMultidrive(bool multidrive, bool showShared, bool enabled) {
  return call("setDriveProps", "enabled", enabled ? "1" : "0", "multidrive", multidrive ? "1" : "0", "showshared",
              showShared ? "1" : "0");
}

int ZVMonControl::reloadDrive() { return call("reloadDrive"); }

int ZVMonControl::setLoggedInUser(const char* token) {
  // Without a token the name is left out along with the value, so the monitor sees no "valtoken"
  // argument instead of an empty one.
  return token ? call("loginUser", "valtoken", token) : call("loginUser");
}
