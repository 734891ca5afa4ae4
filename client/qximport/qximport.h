// qximport: the task engine's process-wide service URLs.
//
// Start-up fills both from the preferences (or the built-in defaults)
// before any task, cache refresh or walk runs; afterwards they are only
// read, so readers take no lock.  Until then both are NULL and the callers
// that need one fail their calls with -10 (no transport).
#ifndef QXIMPORT_H
#define QXIMPORT_H

#include "zvurl.h"

// The default service API URL: for every service without an API URL of its
// own, and for the account-wide calls (listServices, listAlbums,
// getService).
extern IZVURL* g_qximport__svcurl;
// The secure (TLS) service API URL, for the secure calls.
extern IZVURL* g_svcurlsecure;

// Replaces both URLs: each argument is referenced (NULL empties that URL)
// and the URL held before is released.  Called at start-up, before other
// threads read them (and by tests, between their cases).  0.
brerror_t qximport__setServiceURLs(IZVURL* svcurl, IZVURL* svcurlsecure);

#endif
