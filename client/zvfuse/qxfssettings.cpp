#include "qxfssettings.h"

#include <string.h>

char g_svcurl[128];
char g_svcurlsecure[128];
char g_svcfileurl[128];
char g_user[128];
char g_password[128];
char* g_skipDeviceIDs;
int g_skipLocal;
char* g_localDeviceID;
IZVHTTPConnPool* g_pool;
ZVProperties* g_prop;

static brerror_t no_service_vfs(IZVVFS**, const char*, IZVMap*, const char*, const char*, IZVVFSRPCAlbumInfo*,
                                const char*, const char*) {
  return BRERR_UNSUPPORTED;
}

qxfssettings_newvfs_t g_qxfsNewServiceVFS = no_service_vfs;

brerror_t qxfssettings__pref(const char* key, char* buf, unsigned size) {
  if (g_prop == NULL || size == 0) return BRERR_NOENT;
  buf[0] = 0;
  if (g_prop->getProperty(key, buf, size) < 0 || buf[0] == 0) {
    buf[0] = 0;
    return BRERR_NOENT;
  }
  return BRERR_NONE;
}
