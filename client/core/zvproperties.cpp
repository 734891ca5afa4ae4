#include "zvproperties.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "brthread.h"
#include "pfprefs.h"
#include "zvevent.h"
#include "zvstr.h"

namespace {

// Counts the UTF-16 units of a UTF-8 text; false when the text is not
// well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included), which the preferences layer of the desktop refuses to store.
bool utf16_units(const char* text, size_t* units) {
  const unsigned char* p = (const unsigned char*)text;
  size_t n = 0;
  while (*p) {
    const unsigned c = *p;
    int extra;
    unsigned cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    n += extra == 3 ? 2 : 1;
    p += extra + 1;
  }
  *units = n;
  return true;
}

bool is_utf8(const char* text) {
  size_t units;
  return utf16_units(text, &units);
}

// The desktop keeps root's settings host-wide; an ordinary user has their own.
pfprefs_scope_e current_scope() { return geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER; }

// "com.kestrune." and the program's name, with anything the preferences layer
// would refuse in a file name replaced by '_'.
std::string own_domain() {
  char name[64] = "";
  FILE* f = fopen("/proc/self/comm", "re");
  if (f != NULL) {
    if (fgets(name, sizeof(name), f) == NULL) name[0] = '\0';
    fclose(f);
  }
  name[strcspn(name, "\n")] = '\0';
  if (name[0] == '\0') snprintf(name, sizeof(name), "%s", "unknown");
  for (char* p = name; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) *p = '_';
  }
  return std::string("com.kestrune.") + name;
}

class ZVPropertiesMACOS : public ZVObjBase<ZVProperties> {
 public:
  ZVPropertiesMACOS(const std::string& domain, const char* const* defaults)
      : m_domain(domain), m_defaults(defaults) {}

  // The store answers no interface at all, not even the root one: callers
  // hold it only as the settings store it was handed out as.
  BR_MUST_CHECK brerror_t getifc(zvtype_t, void**) override { return BRERR_UNSPECIFIED; }

  BR_MUST_CHECK brerror_t getProperty(const char* key, char* buf, unsigned size) override;
  BR_MUST_CHECK brerror_t putProperty(const char* key, const char* value) override;
  BR_MUST_CHECK brerror_t getPropertyInt(const char* key, int* out) override;
  BR_MUST_CHECK brerror_t putPropertyInt(const char* key, int value) override;
  BR_MUST_CHECK brerror_t getPropertyInt64(const char* key, int64_t* out) override;
  BR_MUST_CHECK brerror_t putPropertyInt64(const char* key, int64_t value) override;

 private:
  ~ZVPropertiesMACOS() override {}
  void* ifcfor(zvtype_t) override { return NULL; }
  BR_MUST_CHECK brerror_t getPropertyStore(const char* key, char* buf, unsigned size);
  BR_MUST_CHECK brerror_t getDefault(const char* key, char* buf, unsigned size);
  bool holds(const char* key);

  const std::string m_domain;
  const char* const* m_defaults;
};

brerror_t ZVPropertiesMACOS::getPropertyStore(const char* key, char* buf, unsigned size) {
  if (key == NULL || !is_utf8(key)) return BRERR_UNSPECIFIED;
  std::string value;
  if (pfprefs__copyValue(m_domain.c_str(), key, current_scope(), &value) != BRERR_NONE)
    return BRERR_UNSPECIFIED;
  if (buf == NULL) {
    // Callers size their buffer from this: three bytes per UTF-16 unit is
    // the bound the desktop gives, and never less than the real length.
    size_t units = 0;
    if (!utf16_units(value.c_str(), &units)) units = value.size();
    const size_t most = units * 3 > value.size() ? units * 3 : value.size();
    return most > 0x7FFFFFFF ? BRERR_UNSPECIFIED : (brerror_t)most;
  }
  if (value.size() + 1 > size) return BRERR_UNSPECIFIED;
  memcpy(buf, value.c_str(), value.size() + 1);
  return (brerror_t)value.size();
}

brerror_t ZVPropertiesMACOS::getDefault(const char* key, char* buf, unsigned size) {
  if (m_defaults == NULL || key == NULL) return BRERR_NOENT;
  for (const char* const* pair = m_defaults; pair[0] != NULL; pair += 2) {
    if (strcmp(pair[0], key) != 0) continue;
    const size_t len = strlen(pair[1]);
    if (buf != NULL && size > 0) {
      const size_t n = len < size - 1 ? len : size - 1;
      memcpy(buf, pair[1], n);
      buf[n] = '\0';
    }
    return (brerror_t)len;
  }
  return BRERR_NOENT;
}

brerror_t ZVPropertiesMACOS::getProperty(const char* key, char* buf, unsigned size) {
  const brerror_t rc = getPropertyStore(key, buf, size);
  if (rc >= 0) return rc;
  return getDefault(key, buf, size);
}

bool ZVPropertiesMACOS::holds(const char* key) {
  std::string ignored;
  return pfprefs__copyValue(m_domain.c_str(), key, current_scope(), &ignored) != BRERR_NOENT;
}

brerror_t ZVPropertiesMACOS::putProperty(const char* key, const char* value) {
  if (key == NULL || !is_utf8(key)) return BRERR_UNSPECIFIED;
  // Storing nothing in place of a text that cannot be kept would silently
  // lose the setting the caller meant to change.
  if (value != NULL && !is_utf8(value)) return BRERR_INVAL;
  if (value == NULL && !holds(key)) return BRERR_NONE;
  const brerror_t rc = pfprefs__setValue(m_domain.c_str(), key, value, current_scope());
  if (rc != BRERR_NONE) return rc;
  ZVStrHeap* name = new (std::nothrow) ZVStrHeap(key);
  if (name != NULL) {
    // The value is stored either way: the bus logs an overflow, and without
    // a bus nobody listens.
    brerror__discard(ZVEvent__post(0, &kZVEventDomainCorePropertyChanged, static_cast<IZVStr*>(name), this));
    name->dnref();
  }
  return BRERR_NONE;
}

brerror_t ZVPropertiesMACOS::getPropertyInt(const char* key, int* out) {
  char buf[32];
  const brerror_t rc = getProperty(key, buf, sizeof(buf));
  if (rc < 0) return rc;
  *out = (int)strtol(buf, NULL, 0);
  return BRERR_NONE;
}

brerror_t ZVPropertiesMACOS::putPropertyInt(const char* key, int value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%d", value);
  return putProperty(key, buf);
}

brerror_t ZVPropertiesMACOS::getPropertyInt64(const char* key, int64_t* out) {
  char buf[32];
  const brerror_t rc = getProperty(key, buf, sizeof(buf));
  if (rc < 0) return rc;
  *out = (int64_t)strtoll(buf, NULL, 0);
  return BRERR_NONE;
}

brerror_t ZVPropertiesMACOS::putPropertyInt64(const char* key, int64_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lld", (long long)value);
  return putProperty(key, buf);
}

pthread_mutex_t g_instance_lock = PTHREAD_MUTEX_INITIALIZER;
ZVProperties* g_instance = NULL;

}  // namespace

brerror_t ZVPropertiesMacOS__new(ZVProperties** out, const char* appid, const char* const* defaults) {
  ZVPropertiesMACOS* store = new (std::nothrow) ZVPropertiesMACOS(appid ? appid : own_domain(), defaults);
  if (store == NULL) return BRERR_NOMEM;
  brerror__discard(ZVProperties__setInstance(store));  // 0 always
  *out = store;
  return BRERR_NONE;
}

brerror_t ZVProperties__setInstance(ZVProperties* store) {
  if (store) store->upref();
  pthread_mutex_lock(&g_instance_lock);
  ZVProperties* old = g_instance;
  g_instance = store;
  pthread_mutex_unlock(&g_instance_lock);
  if (old) old->dnref();
  return BRERR_NONE;
}

brerror_t ZVProperties__getInstance(ZVProperties** out) {
  pthread_mutex_lock(&g_instance_lock);
  ZVProperties* store = g_instance;
  if (store) store->upref();
  pthread_mutex_unlock(&g_instance_lock);
  if (store == NULL) return BRERR_NOENT;
  *out = store;
  return BRERR_NONE;
}

brerror_t ZVProperties__getProperty(const char* key, char* buf, unsigned size) {
  ZVProperties* store;
  const brerror_t found = ZVProperties__getInstance(&store);
  if (found != BRERR_NONE) return found;
  const brerror_t rc = store->getProperty(key, buf, size);
  store->dnref();
  return rc;
}
