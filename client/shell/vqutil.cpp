/*
 * Turns library objects into VQValue trees, with small helpers for addresses, folder names and the
 * kernel version. VQUtil__convertIZVObj asks an object for its map, list and string interfaces in
 * that order, and the map and list walks call it again for nested objects, so a tree is converted
 * by recursion. Texts are copied into the result, and each reference gained through getifc is
 * released once its conversion is done.
 */
#include "vqutil.h"

#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

#include "brlog.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvstr.h"
#include "zvurl.h"

static const char kDom[] = "VQUTIL";

void VQUtil__getOSVersionNumbers(int out[3]) {
  // Zeros come first, so a failed uname or a short release text still leaves three defined
  // numbers.
  out[0] = out[1] = out[2] = 0;
  struct utsname u;
  if (uname(&u) != 0) return;
  // Only the leading dotted numbers count: distributions append their own
  // build tags after a '-' or '+'.
  const char* p = u.release;
  // "5.15-rc1" gives 5 and 15, then stops at the '-' with the third number still 0.
  for (int i = 0; i < 3; i++) {
    if (*p < '0' || *p > '9') break;
    int v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    out[i] = v;
    if (*p != '.') break;
    p++;
  }
}

std::string VQUtil__getOSVersion() {
  int v[3];
  VQUtil__getOSVersionNumbers(v);
  char text[64];
  snprintf(text, sizeof text, "Linux %d.%d.%d", v[0], v[1], v[2]);
  return text;
}

namespace {

VQValue convList(ZVListIterator* list) {
  VQValue out = VQValue::array();
  for (;;) {
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    brerror_t rc = list->getNext(&t, &v);
    if (rc == BRERR_RANGE) break;
    // Only BRERR_RANGE ends the walk; an element that fails with another code is left out.
    if (rc != BRERR_NONE) continue;
    // The list hands out object elements with a reference, released here after the conversion,
    // which only borrows. Map entries in convEntry are borrowed and not released.
    if (!zvtype__isplain(t)) {
      IZVObj* o = static_cast<IZVObj*>(v);
      out.append(VQUtil__convertIZVObj(o, t));
      if (o) o->dnref();
    } else if (t == ZVTYPE_STRING) {
      out.append(VQValue(static_cast<const char*>(v)));
    }
  }
  brerror__discard(list->reset());  // rewinding the caller's list returns 0
  return out;
}

VQValue convEntry(const ZVMapEntry_s* e) {
  if (e == NULL) return VQValue();
  // The integer sits in a pointer-sized slot: its low 32 bits are taken and sign-extended, so
  // 0xFFFFFFFF reads as -1 whatever the upper half holds.
  if (e->type == ZVTYPE_INT) return VQValue((int64_t)(int32_t)(intptr_t)e->value);
  if (e->type == ZVTYPE_STRING) return VQValue(static_cast<const char*>(e->value));
  if (zvtype__isplain(e->type)) return VQValue();
  return VQUtil__convertIZVObj(static_cast<IZVObj*>(e->value), e->type);
}

VQValue convZVMap(ZVMap* map) {
  VQValue out = VQValue::map();
  IZVIter* keys = NULL;
  if (map->iterateKeys(&keys) != BRERR_NONE) return out;
  for (;;) {
    zvtype_t t = ZVTYPE_STRING;
    void* k = NULL;
    if (keys->getNext(&t, &k) != BRERR_NONE) break;
    const char* key = static_cast<const char*>(k);
    if (key == NULL) continue;
    out.set(key, convEntry(map->getAtKey(key)));
  }
  keys->dnref();
  return out;
}

}  // namespace

VQValue VQUtil__convertIZVObj(IZVObj* obj, zvtype_t type) {
  if (obj == NULL) return VQValue();
  void* ifc = NULL;
  if (obj->getifc(ZVTYPE_IID_ZVMAP, &ifc) == BRERR_NONE) {
    // The untyped pointer goes back to the interface type first and only then down to the class; a
    // direct cast from void* would skip any base-class offset.
    ZVMap* map = static_cast<ZVMap*>(static_cast<IZVMap*>(ifc));
    VQValue out = convZVMap(map);
    map->dnref();
    return out;
  }
  if (obj->getifc(ZVTYPE_IID_ZVLISTITERATOR, &ifc) == BRERR_NONE) {
    ZVListIterator* list = static_cast<ZVListIterator*>(static_cast<IZVIter*>(ifc));
    VQValue out = convList(list);
    list->dnref();
    return out;
  }
  if (obj->getifc(ZVTYPE_IID_IZVSTR, &ifc) == BRERR_NONE) {
    IZVStr* s = static_cast<IZVStr*>(ifc);
    VQValue out(s->getString());
    s->dnref();
    return out;
  }
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "VQUtil__convertIZVObj {UNKNOWN-IZVOBJ} %p -- 0x%x\n", (void*)obj,
          (unsigned)type);
  return VQValue();
}

VQValue VQUtil__mapToDictionary(IZVMap* map) {
  void* ifc = NULL;
  // Null here means "not a map", which differs from an empty map: VQRPC turns the null into
  // BRERR_IO.
  if (map == NULL || map->getifc(ZVTYPE_IID_ZVMAP, &ifc) != BRERR_NONE) return VQValue();
  ZVMap* m = static_cast<ZVMap*>(static_cast<IZVMap*>(ifc));
  VQValue out = convZVMap(m);
  m->dnref();
  return out;
}

bool VQUtil__isWebURL(const char* text) {
  IZVURL* url = NULL;
  if (text == NULL || ZVURL__newFromString(&url, text) != BRERR_NONE) return false;
  const bool web = strcmp(url->getScheme(), "http") == 0 || strcmp(url->getScheme(), "https") == 0;
  url->dnref();
  return web;
}

std::string VQUtil__folderName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/a/b//" has become "/a/b" and gives "b"; "/" keeps its one slash and gives "".
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string VQUtil__takeText(IZVStr* s) {
  // The text is copied before the reference is given up, as s may own it.
  std::string out = s && s->getString() ? s->getString() : "";
  if (s) s->dnref();
  return out;
}

std::string VQUtil__uriText(IZVURI* uri) { return VQUtil__takeText(uri ? uri->toString() : NULL); }

VQValue VQUtil__convertIZVURL(IZVURL* url) {
  if (url == NULL) return VQValue();
  const char* s = url->getScheme();
  const char* h = url->getHostname() ? url->getHostname() : "";
  const char* path = url->getPath() ? url->getPath() : "";
  const unsigned p = url->getPort();
  const bool http = strcmp(s, "http") == 0;
  const bool https = strcmp(s, "https") == 0;
  std::string text = std::string(s) + "://" + h;
  if ((http && p != 80) || (https && p != 443)) text += ":" + std::to_string(p);
  return VQValue(text + path);
}
