// qxservicecalls: the storage service's RPC methods as the programs call
// them: for each call (a method, or one way of calling it), the endpoint it
// goes to, its arguments in the order the callers send them, the reply entry
// the callers take, the fields of it they read, and the faults they tell
// apart.  One table, read by the callers and checked against the emulated
// service; the service's own inner working is outside the system.
#ifndef QXSERVICECALLS_H
#define QXSERVICECALLS_H

enum QXServiceEndpoint_e {
  QXSERVICE_ENDPOINT_API = 0,     // the service's API URL
  QXSERVICE_ENDPOINT_SECURE = 1,  // the secure (TLS) URL
  QXSERVICE_ENDPOINT_UPDATE = 2,  // the update URL
};

struct QXServiceCall_s {
  const char* method;
  const char* variant;  // how it is called ("", "byid", "byname", "folder", "walk", "vfs")
  QXServiceEndpoint_e endpoint;
  // Argument names in order, NULL-terminated.  An argument a caller may
  // leave out (see the callers) is still listed in its place.
  const char* const* args;
  // The reply entry read ("file", "services", ...), or NULL when the fields
  // are read from the reply itself.
  const char* reply;
  const char* const* fields;  // NULL-terminated
  const int* faults;          // 0-terminated service fault codes told apart
};

extern const QXServiceCall_s g_qxservicecalls[];
extern const int g_qxservicecallsCount;

// The row of method and variant ("" or NULL: the first of the method), or
// NULL.
const QXServiceCall_s* QXServiceCalls__find(const char* method, const char* variant);

#endif
