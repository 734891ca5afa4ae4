/*
 * Fills the process-wide drive settings from the preferences and the credential store, with fixed
 * defaults where a value is absent. Each preference lookup goes through one helper that treats an
 * empty value like an absent one, so the fallbacks need a single test. g_prop must be set
 * beforehand, or the preferences all count as absent, while g_pool is read only when a VFS is
 * built. The service URL has to be read before the files URL, which may be derived from it.
 */
#include "qxfssettings.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "brlog.h"
#include "brutil.h"
#include "pfcredstore.h"
#include "qxfscache.h"
#include "zvurl.h"

char g_svcurl[128];
char g_svcfileurl[128];
char g_user[128];
char g_password[128];
char* g_skipDeviceIDs;
int g_skipLocal;
char* g_localDeviceID;
IZVHTTPConnPool* g_pool;
ZVProperties* g_prop;
int g_refreshIntervalMs = QXFSSETTINGS_REFRESH_MS;
int g_nameExpiryMs = QXFSCACHE_EXPIRE_MS;

BR_MUST_CHECK static brerror_t service_vfs(IZVVFS** out, const char* token, IZVVFSRPCSvcInfoCache* cache, IZVMap* rootFile,
                             const char* deviceid, const char* serviceid, IZVVFSRPCAlbumInfo* album,
                             const char* apiURL, const char* filesURL) {
  ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, token, NULL};
  return ZVVFSRPC__new(out, &cred, cache, rootFile, deviceid, serviceid, album, apiURL, filesURL, g_pool,
                       ZVVFSRPC_CLIENTTYPE_DRIVE);
}

qxfssettings_newvfs_t g_qxfsNewServiceVFS = service_vfs;

brerror_t qxfssettings__pref(const char* key, char* buf, unsigned size) {
  // This exit leaves buf as it was; the failure exit below leaves it an empty text.
  if (g_prop == NULL || size == 0) return BRERR_NOENT;
  buf[0] = 0;
  if (g_prop->getProperty(key, buf, size) < 0 || buf[0] == 0) {
    buf[0] = 0;
    return BRERR_NOENT;
  }
  return BRERR_NONE;
}

static const char kDefaultHost[] = "svc.kestrune.com";

static void pref_or(const char* key, char* buf, unsigned size, const char* dflt) {
  if (qxfssettings__pref(key, buf, size) != BRERR_NONE) snprintf(buf, size, "%s", dflt);
}

void qxfssettings__readService(void) {
  pref_or("svcuser", g_user, sizeof(g_user), "");
  std::string pw;
  if (pfcredstore__copyItem(QXFSSETTINGS_PREF_DOMAIN, "svcpassword", &pw) == BRERR_NONE && !pw.empty())
    snprintf(g_password, sizeof(g_password), "%s", pw.c_str());
  else
    pref_or("svcpassword", g_password, sizeof(g_password), "");
  // g_password already holds the text, so this copy is overwritten before the string gives its
  // memory back.
  if (!pw.empty()) brutil_wipe(&pw[0], pw.size());
  std::string dflt = std::string("http://") + kDefaultHost + "/svc/api";
  pref_or("svcurl", g_svcurl, sizeof(g_svcurl), dflt.c_str());
  char secure[128];
  dflt = std::string("https://") + kDefaultHost + "/svc/api";
  pref_or("svcurlsecure", secure, sizeof(secure), dflt.c_str());
  // A repeated read releases the earlier URL here, and clearing the pointer makes a failed parse
  // leave NULL, not a released object.
  if (g_zvsvcurl__secure != NULL) g_zvsvcurl__secure->dnref();
  g_zvsvcurl__secure = NULL;
  // Without it a sign-in by password answers that it cannot connect.
  if (ZVURL__newFromString(&g_zvsvcurl__secure, secure) != BRERR_NONE)
    __brlog("QXFSAP", BRLOG_SEVERITY_WARNING, "Unusable secure service URL '%s'\n", secure);
  if (qxfssettings__pref("svcfileurl", g_svcfileurl, sizeof(g_svcfileurl)) != BRERR_NONE) {
    IZVURL* files = NULL;
    // Works on the g_svcurl read above; if no URL can be derived, g_svcfileurl keeps what the
    // failed lookup left in it.
    if (ZVURL__filesURLFromSvcURL(g_svcurl, &files) == BRERR_NONE) {
      IZVStr* text = files->toString();
      if (text != NULL) {
        snprintf(g_svcfileurl, sizeof(g_svcfileurl), "%s", text->getString());
        text->dnref();
      }
      files->dnref();
    }
  }
}
