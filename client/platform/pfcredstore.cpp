#include "pfcredstore.h"

#include <libsecret/secret.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brlog.h"
#include "pfbus.h"
#include "pfprefs.h"

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.kestrune.Credential",
      SECRET_SCHEMA_NONE,
      {{"domain", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {NULL, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, 0, 0, 0, 0, 0, 0, 0};
  return &s;
}

// Without a session bus libsecret would try to autolaunch one, which on a
// server or under a service manager only costs time and prints noise.
bool session_bus_offered() { return pfbus__sessionOffered(); }

bool valid_name(const char* name) {
  return name != NULL && name[0] != '\0' && strpbrk(name, "\t\n") == NULL;
}

std::string file_domain(const char* domain) { return std::string(domain) + ".credentials"; }

// The error text names the bus or the service, never the secret.
void note_service_error(const char* what, GError* error) {
  __brlog("pfcredstore", BRLOG_SEVERITY_DEBUG, "Secret Service %s failed (%s); using the private file\n", what,
        error != NULL && error->message != NULL ? error->message : "unknown");
  if (error != NULL) g_error_free(error);
}

// Whether the Secret Service holds a default keyring that is open: only
// then is it used.  Creating one or opening a locked one makes the keyring
// ask the user for a password in a window of its own, and both programs
// would ask (each stores and reads the session), on a fresh account even
// at a start with no window; the private file serves instead.  Asking
// which keyring is the default and whether it is locked never prompts.
bool default_keyring_open() {
  if (!session_bus_offered()) return false;
  GError* error = NULL;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, NULL, &error);
  if (service == NULL) {
    note_service_error("connect", error);
    return false;
  }
  SecretCollection* keyring =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, NULL, &error);
  g_object_unref(service);
  if (keyring == NULL) {
    if (error != NULL) note_service_error("default keyring", error);
    else __brlog("pfcredstore", BRLOG_SEVERITY_DEBUG, "No default keyring; using the private file\n");
    return false;
  }
  const bool open = !secret_collection_get_locked(keyring);
  g_object_unref(keyring);
  if (!open) __brlog("pfcredstore", BRLOG_SEVERITY_DEBUG, "The default keyring is locked; using the private file\n");
  return open;
}

// 1 found (value in *out), 0 not held, -1 no service answered.
int service_lookup(const char* domain, const char* name, std::string* out) {
  if (!default_keyring_open()) return -1;
  GError* error = NULL;
  gchar* value = secret_password_lookup_sync(schema(), NULL, &error, "domain", domain, "name", name, NULL);
  if (error != NULL) {
    note_service_error("lookup", error);
    return -1;
  }
  if (value == NULL) return 0;
  out->assign(value);
  secret_password_free(value);
  return 1;
}

bool service_store(const char* domain, const char* name, const char* value) {
  if (!default_keyring_open()) return false;
  GError* error = NULL;
  const std::string label = std::string(domain) + " " + name;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, NULL,
                                                 &error, "domain", domain, "name", name, NULL);
  if (!ok || error != NULL) {
    note_service_error("store", error);
    return false;
  }
  return true;
}

void service_clear(const char* domain, const char* name) {
  if (!default_keyring_open()) return;
  GError* error = NULL;
  secret_password_clear_sync(schema(), NULL, &error, "domain", domain, "name", name, NULL);
  if (error != NULL) note_service_error("clear", error);
}

// A credentials file anyone else could have written or read is not trusted.
BR_MUST_CHECK brerror_t check_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return BRERR_NOENT;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    __brlog("pfcredstore", BRLOG_SEVERITY_WARNING, "Credentials file %s is not a private file of this user; ignored\n", path.c_str());
    return BRERR_NOTAUTH;
  }
  return BRERR_NONE;
}

// path is the domain's credentials file (pfcredstore__filePath).
BR_MUST_CHECK brerror_t file_lookup(const std::string& path, const char* domain, const char* name, std::string* out) {
  const brerror_t rc = check_file(path);
  if (rc != BRERR_NONE) return rc;
  return pfprefs__copyValue(file_domain(domain).c_str(), name, PFPREFS_SCOPE_USER, out);
}

}  // namespace

brerror_t pfcredstore__filePath(const char* domain, std::string* out) {
  if (domain == NULL) return BRERR_INVAL;
  return pfprefs__filePath(file_domain(domain).c_str(), PFPREFS_SCOPE_USER, out);
}

brerror_t pfcredstore__copyItem(const char* domain, const char* name, std::string* out) {
  std::string path;
  if (!valid_name(name)) return BRERR_INVAL;
  // Without a settings folder the keyring may still hold the item.
  const brerror_t rc = pfcredstore__filePath(domain, &path);
  if (rc == BRERR_INVAL) return rc;
  std::string value;
  if (service_lookup(domain, name, &value) == 1) {
    out->swap(value);
    return BRERR_NONE;
  }
  return rc != BRERR_NONE ? rc : file_lookup(path, domain, name, out);
}

brerror_t pfcredstore__setItem(const char* domain, const char* name, const char* value) {
  std::string path;
  if (!valid_name(name) || value == NULL) return BRERR_INVAL;
  brerror_t rc = pfcredstore__filePath(domain, &path);
  if (rc != BRERR_NONE) return rc;
  if (service_store(domain, name, value)) {
    std::string old;
    if (file_lookup(path, domain, name, &old) == BRERR_NONE)
      return pfprefs__setValue(file_domain(domain).c_str(), name, NULL, PFPREFS_SCOPE_USER);
    return BRERR_NONE;
  }
  // The writer replaces the file through a new 0600 file; refuse to merge
  // into one that someone else may have planted.
  rc = check_file(path);
  if (rc != BRERR_NONE && rc != BRERR_NOENT) return rc;
  return pfprefs__setValue(file_domain(domain).c_str(), name, value, PFPREFS_SCOPE_USER);
}

brerror_t pfcredstore__deleteItem(const char* domain, const char* name) {
  std::string path;
  if (!valid_name(name)) return BRERR_INVAL;
  brerror_t rc = pfcredstore__filePath(domain, &path);
  if (rc != BRERR_NONE) return rc;
  service_clear(domain, name);
  rc = check_file(path);
  if (rc == BRERR_NOENT) return BRERR_NONE;
  if (rc != BRERR_NONE) return rc;
  return pfprefs__setValue(file_domain(domain).c_str(), name, NULL, PFPREFS_SCOPE_USER);
}
