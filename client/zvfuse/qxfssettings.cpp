#include "qxfssettings.h"

#include <string.h>

char g_svcurl[128];
char g_svcfileurl[128];
char g_user[128];
char g_password[128];
char* g_skipDeviceIDs;
int g_skipLocal;
char* g_localDeviceID;
IZVHTTPConnPool* g_pool;
ZVProperties* g_prop;

static brerror_t service_vfs(IZVVFS** out, const char* token, IZVVFSRPCSvcInfoCache* cache, IZVMap* rootFile,
                             const char* deviceid, const char* serviceid, IZVVFSRPCAlbumInfo* album,
                             const char* apiURL, const char* filesURL) {
  ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, token, NULL};
  return ZVVFSRPC__new(out, &cred, cache, rootFile, deviceid, serviceid, album, apiURL, filesURL, g_pool,
                       ZVVFSRPC_CLIENTTYPE_DRIVE);
}

qxfssettings_newvfs_t g_qxfsNewServiceVFS = service_vfs;

brerror_t qxfssettings__pref(const char* key, char* buf, unsigned size) {
  if (g_prop == NULL || size == 0) return BRERR_NOENT;
  buf[0] = 0;
  if (g_prop->getProperty(key, buf, size) < 0 || buf[0] == 0) {
    buf[0] = 0;
    return BRERR_NOENT;
  }
  return BRERR_NONE;
}
