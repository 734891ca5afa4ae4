// qxsvccache: the process-wide memory of the user's storage services (API
// URL, firmware version, free space, keyed by device and service id) that
// the upload pipeline and the import task consult before each file.
//
// Declarations only: the cache itself comes with its own module.
#ifndef QXSVCCACHE_H
#define QXSVCCACHE_H

#include <stdint.h>

#include "brerror.h"
#include "zvstr.h"
#include "zvurl.h"

// The process-wide default service API URL, set at start-up.
extern IZVURL* g_qximport__svcurl;

// A new string with a copy of the held token, or NULL.
IZVStr* qxsvccache__getOwnerCredentials();
// A new copy of the service's API URL, or NULL when not cached.
IZVURL* qxsvccache__getAPIURL(const char* deviceid, const char* serviceid);
// The dotted firmware version with a new reference, or NULL.
IZVStr* qxsvccache__getServiceVersion(const char* deviceid, const char* serviceid);
// Free bytes, or -1 when the service is not cached.
int64_t qxsvccache__getFreeSpace(const char* deviceid, const char* serviceid);
// Subtracts count bytes just sent (stopping at 0).
void qxsvccache__consumeFreeSpace(const char* deviceid, const char* serviceid, unsigned count);
// Refreshes one service now, on the calling thread.  0.
brerror_t qxsvccache__forceUpdate(const char* deviceid, const char* serviceid);

#endif
