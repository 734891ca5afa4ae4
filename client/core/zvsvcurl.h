// zvsvcurl: the service's two API URLs, which every program of the system
// reads: the application's tasks and pages, the monitor's token check and the
// drive's sign-in.
//
// The programs' start-up fills them before any other thread starts and
// empties them at the end; other threads only read them.
#ifndef ZVSVCURL_H
#define ZVSVCURL_H

class IZVURL;

// The default service API URL: for every service without an API URL of its
// own, and for the account-wide calls (listServices, listAlbums, getService).
extern IZVURL* g_zvsvcurl__api;
// The secure (TLS) service API URL, for the secure calls (sign-in, getUser).
extern IZVURL* g_zvsvcurl__secure;

// Replaces both URLs: each argument is referenced (NULL empties that URL)
// and the URL held before is released.  Called at start-up, before other
// threads read them, at the end, and by tests between their cases.
void zvsvcurl__set(IZVURL* api, IZVURL* secure);

#endif
