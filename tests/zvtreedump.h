// A readable, typed dump of a value tree, for tests of the readers that
// build maps: maps {k:v,...} in iteration order, lists [v,...], texts
// "..." with bytes outside 0x20..0x7e and '"', '\' as \xHH.
#ifndef TESTS_ZVTREEDUMP_H
#define TESTS_ZVTREEDUMP_H

#include <stdio.h>

#include <string>

#include "zviter.h"
#include "zvmap.h"
#include "zvstr.h"


inline std::string textDump(const char* s) {
  if (!s) return "<null text>";
  std::string out = "\"";
  for (const unsigned char* p = (const unsigned char*)s; *p; p++) {
    if (*p >= 0x20 && *p <= 0x7e && *p != '"' && *p != '\\') {
      out += (char)*p;
    } else {
      char h[8];
      snprintf(h, sizeof h, "\\x%02x", *p);
      out += h;
    }
  }
  return out + "\"";
}

inline std::string objDump(IZVObj* obj);

inline std::string mapDump(IZVMap* m) {
  std::string out = "{";
  IZVIter* keys = NULL;
  if (m->iterateKeys(&keys) != 0) return "<no keys>";
  zvtype_t kt = ZVTYPE_STRING;
  void* k = NULL;
  bool first = true;
  while (keys->getNext(&kt, &k) == 0) {
    const char* key = (const char*)k;
    if (!first) out += ",";
    first = false;
    out += textDump(key) + ":";
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    if (m->getAtKey(key, &t, &v) != 0) {
      out += "<unreadable>";
    } else if (t == ZVTYPE_STRING) {
      out += textDump((const char*)v);
    } else if (t == ZVTYPE_IID_IZVMAP || t == ZVTYPE_IID_IZVITER) {
      out += objDump((IZVObj*)v);
      ((IZVObj*)v)->dnref();
    } else {
      out += "<member type " + std::to_string(t) + ">";
      if (!zvtype__isplain(t)) ((IZVObj*)v)->dnref();
    }
    kt = ZVTYPE_STRING;
  }
  keys->dnref();
  return out + "}";
}

inline std::string listDump(IZVIter* it) {
  std::string out = "[";
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  bool first = true;
  while (it->getNext(&t, &v) == 0) {
    if (!first) out += ",";
    first = false;
    if (t == ZVTYPE_STRING) {
      out += textDump((const char*)v);
    } else if (zvtype__isplain(t)) {
      out += "<element type " + std::to_string(t) + ">";
    } else {
      out += objDump((IZVObj*)v);
      ((IZVObj*)v)->dnref();
    }
    t = ZVTYPE_OWN;
  }
  return out + "]";
}

inline std::string objDump(IZVObj* obj) {
  void* p = NULL;
  if (obj->getifc(ZVTYPE_IID_IZVMAP, &p) == 0) {
    std::string s = mapDump((IZVMap*)p);
    ((IZVMap*)p)->dnref();
    return s;
  }
  if (obj->getifc(ZVTYPE_IID_ZVLISTITERATOR, &p) == 0) {
    ZVListIterator* it = (ZVListIterator*)p;
    std::string s = listDump(it);
    EXPECT_EQ(it->reset(), BRERR_NONE);
    it->dnref();
    return s;
  }
  if (obj->getifc(ZVTYPE_IID_IZVITER, &p) == 0) {  // not resettable: the dump uses it up
    std::string s = listDump((IZVIter*)p);
    ((IZVIter*)p)->dnref();
    return s;
  }
  if (obj->getifc(ZVTYPE_IID_IZVSTR, &p) == 0) {
    std::string s = textDump(((IZVStr*)p)->getString());
    ((IZVStr*)p)->dnref();
    return s;
  }
  return "<unknown object>";
}

#endif
