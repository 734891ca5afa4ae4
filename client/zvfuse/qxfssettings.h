// qxfssettings: the drive process's settings, written by the drive program's
// start-up on the main thread before any other drive thread runs and only
// read afterwards (g_localDeviceID alone is written later, by the refresh
// thread "QXFSBG"), plus the one seam through which the drive core builds a
// service VFS.
#ifndef QXFSSETTINGS_H
#define QXFSSETTINGS_H

#include "zvsvcurl.h"
#include "zvhttpconnpool.h"
#include "zvproperties.h"
#include "zvvfs.h"
#include "zvvfsrpc.h"
#include "zvvfsrpcsvcinfo.h"

extern char g_svcurl[128];        // service API URL
extern char g_svcfileurl[128];    // content base URL
extern char g_user[128];          // default account of the password sign-in
extern char g_password[128];      // its password; never logged
extern char* g_skipDeviceIDs;     // own copy of the skip list, or NULL
extern int g_skipLocal;           // 1: hide the services of the local device
extern char* g_localDeviceID;     // learnt by the refresh thread, or NULL
extern IZVHTTPConnPool* g_pool;   // the process's connection pool, or NULL
extern ZVProperties* g_prop;      // the drive's preferences, or NULL
// A root opener this long after the last refresh of the services and albums
// asks for another ("refreshinterval"; QXFSSETTINGS_REFRESH_MS by default).
extern int g_refreshIntervalMs;
// A name-cache entry answers this long after its last confirmation
// ("nameexpiry"; QXFSCACHE_EXPIRE_MS by default).
extern int g_nameExpiryMs;

// The default refresh interval: a service renamed elsewhere shows within a
// minute, and a busy volume asks the service for its tree at most that often.
#define QXFSSETTINGS_REFRESH_MS 60000

// The domain of the drive's preferences and of its stored password.
#define QXFSSETTINGS_PREF_DOMAIN "com.kestrune.vqdrive"

// Builds the VFS of one service or album: the session token, the core's
// service-information cache (or NULL), the service record or album root map
// (or NULL), the ids, the album information (or NULL) and the two URL texts.
// 0 with the VFS in *out, else the error and *out untouched.
typedef brerror_t (*qxfssettings_newvfs_t)(IZVVFS** out, const char* token, IZVVFSRPCSvcInfoCache* cache,
                                           IZVMap* rootFile,
                                           const char* deviceid, const char* serviceid,
                                           IZVVFSRPCAlbumInfo* album, const char* apiURL,
                                           const char* filesURL);
// The builder the core uses: the service VFS over the RPC API (token
// credentials, g_pool, the drive's client type).  Tests put their own in
// place.
extern qxfssettings_newvfs_t g_qxfsNewServiceVFS;

// The preference key read as a text into buf (size bytes, NUL-terminated):
// 0, or BRERR_NOENT when there are no preferences, the key is absent or its
// value is empty.
BR_MUST_CHECK brerror_t qxfssettings__pref(const char* key, char* buf, unsigned size);

// Reads the account and the service URLs from g_prop: "svcuser" into
// g_user; the stored "svcpassword" (the credential store first, then the
// preference) into g_password; "svcurl" into g_svcurl and "svcurlsecure"
// into g_zvsvcurl__secure, each with the public service's URL when absent; and
// "svcfileurl" into g_svcfileurl, derived from g_svcurl when absent.  Values
// are cut to 127 characters; an unusable secure URL is logged and leaves
// g_zvsvcurl__secure NULL.
void qxfssettings__readService(void);

#endif
