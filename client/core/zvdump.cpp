/*
 * Turns a value tree into log lines by recursion. The public functions each build a short-lived
 * Dumper holding domain and severity and start it at level 0. object() asks a value which
 * interface it offers and hands it to map(), genericMap() or list(); those print one line per
 * entry and call object() again, one level deeper, for entries that are objects. Nothing is kept
 * between calls, and a reference obtained from getifc is given back in the branch that used it.
 */
#include "zvdump.h"

#include <stdint.h>
#include <string.h>

#include "zvstr.h"

namespace {

// Map dumps reach the log at debug level: a secret's value stays out.
const char* shown(const char* key, const char* value) { return brlog__isSecretName(key) ? "****" : value; }

// Three blanks per level, built in a 256-byte buffer: deeper levels stay at
// the deepest indentation that fits.
struct Indent {
  char text[256];
  // Level 85 gives 255 blanks, the most that fits beside the terminator; level 86 would need 258
  // and is held at 255.
  explicit Indent(int level) {
    int n = level * 3;
    if (n > (int)sizeof(text) - 1) n = ((int)sizeof(text) - 1) / 3 * 3;
    memset(text, ' ', (size_t)n);
    text[n] = '\0';
  }
};

struct Dumper {
  const char* domain;
  brlog_severity_e severity;

  void object(IZVObj* value, int level);
  void map(ZVMap* map, int level);
  void genericMap(IZVMap* map, int level);
  void list(ZVListIterator* list, int level);
};

// The probes run from specific to general: ZVMap comes before IZVMap because map() prints integers
// as numbers, which genericMap() shows as type and pointer.
void Dumper::object(IZVObj* value, int level) {
  if (!value) return;
  void* ifc = NULL;
  if (value->getifc(ZVTYPE_IID_ZVMAP, &ifc) == 0) {
    // The void pointer is taken as IZVMap first and only then as ZVMap, so the compiler can adjust
    // the address if that base sits elsewhere in the object.
    map((ZVMap*)(IZVMap*)ifc, level);
    ((IZVMap*)ifc)->dnref();
  } else if (value->getifc(ZVTYPE_IID_ZVLISTITERATOR, &ifc) == 0) {
    list((ZVListIterator*)(IZVIter*)ifc, level);
    ((IZVIter*)ifc)->dnref();
  } else if (value->getifc(ZVTYPE_IID_IZVSTR, &ifc) == 0) {
    IZVStr* s = (IZVStr*)ifc;
    const char* text = s->getString();
    __brlog(domain, severity, "%s  -- Str -> [%s]\n", Indent(level).text, text ? text : "(null)");
    s->dnref();
  } else if (value->getifc(ZVTYPE_IID_IZVMAP, &ifc) != 0) {
    __brlog(domain, severity, "%s  ---> {UNKNOWN-IZVOBJ} %p\n", Indent(level).text, (void*)value);
  } else {
    genericMap((IZVMap*)ifc, level);
    ((IZVMap*)ifc)->dnref();
  }
}

void Dumper::map(ZVMap* m, int level) {
  IZVIter* keys = NULL;
  if (m->iterateKeys(&keys) != 0) return;
  Indent in(level);
  zvtype_t kt = ZVTYPE_STRING;
  const char* key = NULL;
  while (keys->getNext(&kt, (void**)&key) == 0) {
    // The entry stays the map's own, so its value is not released here, unlike in genericMap().
    ZVMapEntry_s* e = m->getAtKey(key);
    if (!e || e->type == ZVTYPE_NULL) {
      __brlog(domain, severity, "%s  -- [%s] -> NULL\n", in.text, key);
    } else if (e->type == ZVTYPE_STRING) {
      __brlog(domain, severity, "%s  -- [%s] -> [%s]\n", in.text, key, shown(key, (const char*)e->value));
    } else if (e->type == ZVTYPE_INT) {
      // An integer is stored in the pointer field itself, not behind it.
      __brlog(domain, severity, "%s  -- [%s] -> [%d]\n", in.text, key, (int)(intptr_t)e->value);
    } else {
      __brlog(domain, severity, "%s  -- [%s] -> {0x%x} %p\n", in.text, key, e->type, e->value);
      if (!zvtype__isplain(e->type)) object((IZVObj*)e->value, level + 1);
    }
  }
  keys->dnref();
}

void Dumper::genericMap(IZVMap* m, int level) {
  IZVIter* keys = NULL;
  if (m->iterateKeys(&keys) != 0 || !keys) return;
  Indent in(level);
  zvtype_t kt = ZVTYPE_STRING;
  const char* key = NULL;
  while (keys->getNext(&kt, (void**)&key) == 0) {
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    if (m->getAtKey(key, &t, &v) != 0 || t == ZVTYPE_NULL) {
      __brlog(domain, severity, "%s  -- [%s] -> NULL\n", in.text, key);
    } else if (t == ZVTYPE_STRING) {
      __brlog(domain, severity, "%s  -- [%s] -> [%s]\n", in.text, key, shown(key, (const char*)v));
    } else {
      __brlog(domain, severity, "%s  -- [%s] -> {0x%x} %p\n", in.text, key, t, v);
      if (!zvtype__isplain(t) && v) {
        // getAtKey of this interface hands out a reference on an object, given back after its
        // dump.
        object((IZVObj*)v, level + 1);
        ((IZVObj*)v)->dnref();
      }
    }
    kt = ZVTYPE_STRING;
  }
  keys->dnref();
}

// The walk begins at the list's present position, so elements already passed are not shown. The
// index counts strings too: after one string, an object is printed as [1].
void Dumper::list(ZVListIterator* l, int level) {
  const char* name = l->getNamedArgumentName();
  Indent in(level);
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  for (int i = 0; l->getNext(&t, &v) == 0; i++) {
    if (t == ZVTYPE_STRING) {
      Indent deeper(level + 1);
      if (name)
        __brlog(domain, severity, "%s  -- Str(%s) -> [%s]\n", deeper.text, name, v ? (const char*)v : "(null)");
      else
        __brlog(domain, severity, "%s  -- Str -> [%s]\n", deeper.text, v ? (const char*)v : "(null)");
    } else {
      if (name)
        __brlog(domain, severity, "%s  -- (%s)[%d] -> {0x%x} %p\n", in.text, name, i, t, v);
      else
        __brlog(domain, severity, "%s  -- [%d] -> {0x%x} %p\n", in.text, i, t, v);
      if (!zvtype__isplain(t) && v) {
        object((IZVObj*)v, level + 1);
        ((IZVObj*)v)->dnref();
      }
    }
    t = ZVTYPE_OWN;
    v = NULL;
  }
  brerror__discard(l->reset());  // returns 0
}

}  // namespace

void IZVObj__log(const char* domain, brlog_severity_e severity, IZVObj* value) {
  Dumper{domain, severity}.object(value, 0);
}

void ZVMap__logMap(const char* domain, brlog_severity_e severity, ZVMap* map) {
  if (map) Dumper{domain, severity}.map(map, 0);
}

void ZVListIterator__logIterator(const char* domain, brlog_severity_e severity, ZVListIterator* list) {
  if (list) Dumper{domain, severity}.list(list, 0);
}
