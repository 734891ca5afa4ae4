// zvpktconv: map and message conversion.
#include "zvpktconv.h"

#include <string.h>

#include "brlog.h"
#include "zvstr.h"

namespace {

const char kDom[] = "PCONV";

IZVObj* asObj(zvtype_t t, void* v) { return ZVRPCSerialize__asObj(t, v); }

// Plain values and ZVTYPE_OWN carry no reference to give back, and a NULL pointer is passed over,
// so a caller can use this without first checking whether a value was handed out.
void releaseValue(zvtype_t t, void* v) {
  if (!zvtype__isplain(t) && t != ZVTYPE_OWN && v) asObj(t, v)->dnref();
}

// A value with no field form (a plain type, an argument value that yields
// an object) leaves its key without a value, the form readers know; any
// other failure (memory) ends the message.
BR_MUST_CHECK brerror_t unlessFormless(brerror_t rc) {
  return rc == BRERR_UNSUPPORTED || rc == BRERR_INVAL ? BRERR_NONE : rc;
}

// A key and its text value, the key first.
BR_MUST_CHECK brerror_t setPair(ZVPKTMessage* msg, uint32_t a, const char* key, const char* text) {
  brerror_t rc = msg->setFieldString(a, key);
  return rc != BRERR_NONE ? rc : msg->setFieldString(a + 1, text);
}

// Uses up the caller's reference on nested. setFieldMessage takes one of its own when it stores
// the message, so the one from createEmpty goes on success and on failure alike; after a failure
// it was the last, and nested is freed.
BR_MUST_CHECK brerror_t nestedMessage(ZVPKTMessage* msg, uint32_t id, ZVPKTMessage* nested) {
  brerror_t rc = msg->setFieldMessage(id, nested);
  nested->dnref();
  return rc;
}

BR_MUST_CHECK brerror_t encodeArgumentValue(IZVRPCArgumentValue* av, ZVPKTMessage* msg, uint32_t id, IZVRPCPath* path) {
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  // An argument value that cannot be read counts as success with no field written, so an enclosing
  // map keeps the key alone.
  if (av->getRPCArgumentValue(&t, &v) != BRERR_NONE) return BRERR_NONE;
  // An argument value stands for a plain value; an object here could loop.
  if (t & 0x10000018u) {
    releaseValue(t, v);
    return BRERR_INVAL;
  }
  return ZVPKTConv__toMessageInt(t, v, msg, id, path);
}

// Any other object: the first of the interfaces it answers.
BR_MUST_CHECK brerror_t encodeAnyObject(IZVObj* obj, ZVPKTMessage* msg, uint32_t id, IZVRPCPath* path) {
  // The order decides for an object with several interfaces: one that is both a map and a list is
  // written as a map. The first answer is final, even when its conversion fails.
  static const zvtype_t kAsk[] = {ZVTYPE_IID_IZVMAP, ZVTYPE_IID_IZVITER, ZVTYPE_IID_IZVRPCSERIALIZABLE,
                                  ZVTYPE_IID_IZVRPCARGUMENTVALUE};
  if (obj == NULL) return BRERR_NONE;
  for (zvtype_t iid : kAsk) {
    void* ifc = NULL;
    if (obj->getifc(iid, &ifc) != BRERR_NONE) continue;
    brerror_t rc = ZVPKTConv__toMessageInt(iid, ifc, msg, id, path);
    // By now the message holds its own copies of texts and its own nested messages, so the
    // interface obtained above can go.
    releaseValue(iid, ifc);
    return rc;
  }
  return BRERR_NONE;
}

}  // namespace

// ---- path link ------------------------------------------------------------------------

unsigned ZVPKTConvRPCPath::dnref() {
  // The test and the return value use the count the decrement gave: after the delete the member
  // can no longer be read.
  int n = brthread__atomicdec(&m_refcount);
  if (n == 0) delete this;
  return (unsigned)n;
}

// ---- writing ----------------------------------------------------------------------------

brerror_t ZVPKTConv__toMessageInt(zvtype_t type, void* value, ZVPKTMessage* msg, uint32_t id, IZVRPCPath* path) {
  // Strings are copied into the message's arena, so value need not outlive the call. A NULL text
  // is stored as an empty string field, not left out.
  switch (type) {
    case ZVTYPE_STRING:
      return msg->setFieldString(id, static_cast<const char*>(value));
    case ZVTYPE_BINARY16:
      // The length is given because an id may contain zero bytes, at which a text would end.
      return msg->setFieldStringN(id, value, 16);
    case ZVTYPE_INLINE:
    case ZVTYPE_INT:
      // The number sits in the pointer itself, and going through intptr_t keeps its sign: -3 is
      // stored as -3 and goes out zigzag-coded as 5, one byte.
      return msg->setFieldSInt(id, (int64_t)(intptr_t)value);
    case ZVTYPE_IID_IZVMAP: {
      // A nested message created under msg shares its arena, so the bytes of one that fails
      // halfway stay there until the root message goes.
      ZVPKTMessage* nested = ZVPKTMessage::createEmpty(msg);
      const brerror_t rc = ZVPKTConv__mapToMessageInt(static_cast<IZVMap*>(value), nested, path);
      if (rc != BRERR_NONE) {
        nested->dnref();
        return rc;
      }
      return nestedMessage(msg, id, nested);
    }
    case ZVTYPE_IID_IZVITER: {
      ZVPKTMessage* nested = ZVPKTMessage::createEmpty(msg);
      const brerror_t rc = ZVPKTConv__iterToMessageInt(static_cast<IZVIter*>(value), nested, path);
      if (rc != BRERR_NONE) {
        nested->dnref();
        return rc;
      }
      return nestedMessage(msg, id, nested);
    }
    case ZVTYPE_IID_IZVSTR:
      return msg->setFieldString(id, static_cast<IZVStr*>(value)->getString());
    case ZVTYPE_IID_IZVRPCSERIALIZABLE: {
      // Built as a root of its own: the object's rows may be large.
      ZVPKTMessage* nested = ZVPKTMessage::createEmpty(NULL);
      const brerror_t rc = ZVPKTConv__rpcToMessageInt(static_cast<IZVRPCSerializable*>(value), nested, path);
      if (rc != BRERR_NONE) {
        nested->dnref();
        return rc;
      }
      return nestedMessage(msg, id, nested);
    }
    case ZVTYPE_IID_IZVRPCARGUMENTVALUE:
      return encodeArgumentValue(static_cast<IZVRPCArgumentValue*>(value), msg, id, path);
    default:
      // Past this test value is used as an object pointer, so a new plain type has to be known to
      // zvtype__isplain.
      if (zvtype__isplain(type)) return BRERR_UNSUPPORTED;
      return encodeAnyObject(static_cast<IZVObj*>(value), msg, id, path);
  }
}

// The link joins this map to the enclosing levels and is handed down with each value;
// getSerializableFields is where a serializable object gets to see the chain.
brerror_t ZVPKTConv__mapToMessageInt(IZVMap* map, ZVPKTMessage* msg, IZVRPCPath* path) {
  ZVPKTConvRPCPath* link = new ZVPKTConvRPCPath(map, path);
  brerror_t rc = msg->setFieldString(0, "map");
  IZVIter* keys = NULL;
  // When the keys cannot be listed the result is still 0, with a message that holds only its head:
  // an empty map.
  if (rc == BRERR_NONE && map->iterateKeys(&keys) == BRERR_NONE) {
    uint32_t a = 1;
    zvtype_t kt = ZVTYPE_STRING;
    void* k = NULL;
    while (rc == BRERR_NONE && keys->getNext(&kt, &k) == BRERR_NONE) {
      const char* key = static_cast<const char*>(k);
      zvtype_t t = ZVTYPE_OWN;
      void* v = NULL;
      kt = ZVTYPE_STRING;
      // An entry that cannot be fetched is passed over before a moves on. Numbering stays dense,
      // which matters because messageToMap stops at the first absent key field.
      if (key == NULL || map->getAtKey(key, &t, &v) != BRERR_NONE) continue;
      rc = msg->setFieldString(a, key);
      if (rc == BRERR_NONE) rc = unlessFormless(ZVPKTConv__toMessageInt(t, v, msg, a + 1, link));
      // The step is taken even when the value left no field. With texts under the first and third
      // keys and an unsupported second value, the fields are 1, 2, then 3 alone, then 5 and 6.
      a += 2;
      releaseValue(t, v);
    }
    keys->dnref();
  }
  link->dnref();
  return rc;
}

brerror_t ZVPKTConv__iterToMessageInt(IZVIter* list, ZVPKTMessage* msg, IZVRPCPath* path) {
  ZVPKTConvRPCPath* link = new ZVPKTConvRPCPath(list, path);
  brerror_t rc = msg->setFieldString(0, "iter");
  uint32_t i = 1;
  while (rc == BRERR_NONE) {
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    // Any failure of getNext is taken as the end of the list, so it does not make the call fail.
    if (list->getNext(&t, &v) != BRERR_NONE) break;
    rc = unlessFormless(ZVPKTConv__toMessageInt(t, v, msg, i++, link));
    releaseValue(t, v);
  }
  link->dnref();
  return rc;
}

brerror_t ZVPKTConv__rpcToMessageInt(IZVRPCSerializable* obj, ZVPKTMessage* msg, IZVRPCPath* path) {
  ZVPKTConvRPCPath* link = new ZVPKTConvRPCPath(obj, path);
  const ZVRPCSerializableField_s* rows = obj->getSerializableFields(link);
  brerror_t rc = msg->setFieldString(0, "map");
  // One buffer serves all text rows; setPair copies it into the message before the next row
  // overwrites it.
  char text[ZVRPCSERIALIZE_FIELDBUF];
  uint32_t a = 1;
  for (int i = 0; rc == BRERR_NONE && rows && rows[i].name; i++) {
    if (rows[i].type == ZVTYPE_STRING) {
      // A row with no text is left out together with its key, and the continue also skips the step
      // of a, so no gap appears.
      if (obj->getSerializableField(i, text, sizeof text) < 1) continue;
      rc = setPair(msg, a, rows[i].name, text);
    } else if (zvtype__isplain(rows[i].type)) {
      rc = setPair(msg, a, rows[i].name, ZVRPCSERIALIZE_UNSUPPORTED);
    } else {
      zvtype_t t = ZVTYPE_OWN;
      void* v = NULL;
      if (obj->getSerializableField(i, &t, &v) != BRERR_NONE) continue;
      rc = msg->setFieldString(a, rows[i].name);
      if (rc == BRERR_NONE) rc = unlessFormless(ZVPKTConv__toMessageInt(rows[i].type, v, msg, a + 1, link));
      releaseValue(t, v);
    }
    a += 2;
  }
  link->dnref();
  return rc;
}

// No head is written here: a map or list ends up as a nested message in field 0, and a reader must
// take that message out before messageToMap accepts it.
brerror_t ZVPKTConv__objToMessageInt(IZVObj* obj, ZVPKTMessage* msg, IZVRPCPath* path) {
  return encodeAnyObject(obj, msg, 0, path);
}

brerror_t ZVPKTConv__mapToMessage(IZVMap* map, ZVPKTMessage* msg) { return ZVPKTConv__mapToMessageInt(map, msg, NULL); }
brerror_t ZVPKTConv__iterToMessage(IZVIter* list, ZVPKTMessage* msg) {
  return ZVPKTConv__iterToMessageInt(list, msg, NULL);
}
brerror_t ZVPKTConv__rpcToMessage(IZVRPCSerializable* obj, ZVPKTMessage* msg) {
  return ZVPKTConv__rpcToMessageInt(obj, msg, NULL);
}
brerror_t ZVPKTConv__objToMessage(IZVObj* obj, ZVPKTMessage* msg) { return ZVPKTConv__objToMessageInt(obj, msg, NULL); }

brerror_t ZVPKTConv__soapArgsToMessage(const ZVSoapArg_s* args, int n, ZVPKTMessage* msg) {
  brerror_t rc = msg->setFieldString(0, "map");
  uint32_t a = 1;
  for (int i = 0; rc == BRERR_NONE && i < n; i++) {
    const ZVSoapArg_s* r = &args[i];
    if (r->type == 0 || r->type == ZVTYPE_STRING) {
      rc = setPair(msg, a, r->name, r->value ? static_cast<const char*>(r->value) : "");
    } else if (r->type == ZVTYPE_IID_IZVMAP || r->type == ZVTYPE_IID_IZVITER) {
      rc = msg->setFieldString(a, r->name);
      // The arguments are the outermost level, hence no path. Unlike a text, a map or list
      // argument must not be NULL, as the writers call it straight away.
      if (rc == BRERR_NONE) rc = unlessFormless(ZVPKTConv__toMessageInt(r->type, r->value, msg, a + 1, NULL));
    } else {
      continue;
    }
    a += 2;
  }
  return rc;
}

// The list must end with a null pointer, since the name is fetched as a pointer. After the call
// the caller's args may only be passed to va_end.
brerror_t ZVPKTConv__valistToMessage(va_list args, ZVPKTMessage* msg) {
  brerror_t rc = msg->setFieldString(0, "map");
  uint32_t a = 1;
  while (rc == BRERR_NONE) {
    const char* name = va_arg(args, const char*);
    if (name == NULL) break;
    const char* value = va_arg(args, const char*);
    rc = setPair(msg, a, name, value ? value : "");
    a += 2;
  }
  return rc;
}

// ---- reading ----------------------------------------------------------------------------

namespace {

// Field 0 is the text head exactly.
bool headIs(ZVPKTMessage* msg, const char* head) {
  char* p = NULL;
  int n = msg->getFieldString(0, &p);
  // A missing or non-string field gives -1, which matches no length, so p is compared only when it
  // points to enough bytes. "mapx" has length 4 and is not "map".
  return n == (int)strlen(head) && memcmp(p, head, (size_t)n) == 0;
}

BR_MUST_CHECK brerror_t readEntry(ZVPKTMessage* msg, ZVMap* map, uint32_t k) {
  ZVStringAllocator* arena = map->getStringAllocator();
  char* kp = NULL;
  int klen = msg->getFieldString(k, &kp);
  // A key is a C text in the map: one that starts with a NUL would be the
  // empty key, which a writer cannot send back.
  if (klen < 1 || kp[0] == 0) {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Supposedly parsing a map-message, but I have not key at field: %d\n", (int)k);
    return BRERR_INVAL;
  }
  // kp points into the message, where strings are kept by length without a closing NUL, so the key
  // needs a copy of its own.
  char* key = arena->adoptString(kp, klen);
  if (key == NULL) return BRERR_NOMEM;
  // When a peer repeats the id, getField gives the first value and the later ones are ignored.
  ZVPKTFieldHolder_s* h = msg->getField(k + 1);
  if (h && h->type == ZVPKT_TYPE_MSG) {
    zvtype_t t = 0;
    void* v = NULL;
    // The map's own arena is passed on, so everything nested below this entry shares it.
    brerror_t rc = ZVPKTConv__messageToObjInt(static_cast<ZVPKTMessage*>(h->data.p), arena, &t, &v);
    if (rc != BRERR_NONE) return rc;
    // A nested message that is neither a map nor a list drops its entry without failing the rest.
    if (v == NULL) return BRERR_NONE;
    __brlog(kDom, BRLOG_SEVERITY_DEBUG1, "Setting map from msg key: %s val: %p\n", key, v);
    rc = map->setAtKey(key, t, v, ZVMAP_SET_STATIC);
    // The reader's reference is given up whether or not the map accepted the entry.
    releaseValue(t, v);
    return rc;
  }
  if (h && h->type == ZVPKT_TYPE_STR) {
    // An empty string field may have no data pointer at all, so the literal stands in for it.
    const char* text = "";
    if (h->len > 0) {
      text = arena->adoptString(static_cast<const char*>(h->data.p), h->len);
      if (text == NULL) return BRERR_NOMEM;
    } else {
      __brlog(kDom, BRLOG_SEVERITY_WARNING,
              "Parsing map out of message, no value specified for field: %d key: %s, assuming empty string\n",
              (int)k + 1, key);
    }
    __brlog(kDom, BRLOG_SEVERITY_DEBUG1, "Setting map from msg key: %s val: %s\n", key, brlog__isSecretName(key) ? "****" : text);
    return map->setAtKey(key, ZVTYPE_STRING, const_cast<char*>(text), ZVMAP_SET_STATIC);
  }
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "Parsing map out of message, no entry specified for field: %d key: %s!!!\n",
          (int)k + 1, key);
  return BRERR_INVAL;
}

BR_MUST_CHECK brerror_t readList(ZVPKTMessage* msg, ZVStringAllocator* arena, zvtype_t* type, void** value) {
  brlist_s* list = NULL;
  if (brlist__new(&list) != BRERR_NONE) return BRERR_NOMEM;
  zvtype_t shared = 0;
  for (uint32_t i = 1; msg->hasField(i); i++) {
    ZVPKTFieldHolder_s* h = msg->getField(i);
    if (h->type != ZVPKT_TYPE_MSG) continue;
    zvtype_t t = 0;
    void* v = NULL;
    brerror_t rc = ZVPKTConv__messageToObjInt(static_cast<ZVPKTMessage*>(h->data.p), arena, &t, &v);
    if (rc == BRERR_NONE && v == NULL) continue;
    if (rc != BRERR_NONE || brlist__append(list, asObj(t, v)) != BRERR_NONE) {
      // The current element is not in the list yet, so it is released apart from those appended
      // before it.
      releaseValue(t, v);
      for (brlist__node_s* n = list->first; n; n = n->next) static_cast<IZVObj*>(n->data)->dnref();
      brlist__destroy(list);
      return rc != BRERR_NONE ? rc : BRERR_NOMEM;
    }
    // The element type stays specific while all agree: two maps give ZVTYPE_IID_IZVMAP, a list
    // after them gives ZVTYPE_IID_IZVOBJ, and a further map no longer changes that.
    shared = shared == 0 || shared == t ? t : ZVTYPE_IID_IZVOBJ;
  }
  IZVIter* it = NULL;
  // On success the iterator takes over the list and its references; on failure both are still held
  // here and are released below. An empty list gets the general object type.
  brerror_t rc = ZVObjIter__new(&it, shared ? shared : ZVTYPE_IID_IZVOBJ, list, ZVOBJITER_TAKE);
  if (rc != BRERR_NONE) {
    for (brlist__node_s* n = list->first; n; n = n->next) static_cast<IZVObj*>(n->data)->dnref();
    brlist__destroy(list);
    return rc;
  }
  *type = ZVTYPE_IID_IZVITER;
  *value = it;
  return BRERR_NONE;
}

}  // namespace

brerror_t ZVPKTConv__messageToMap(ZVPKTMessage* msg, ZVMap* map) {
  if (!headIs(msg, "map")) return BRERR_INVAL;
  // Entries are looked up by number, so the order in which the fields arrived does not matter.
  for (uint32_t k = 1; msg->hasField(k); k += 2) {
    brerror_t rc = readEntry(msg, map, k);
    if (rc != BRERR_NONE) return rc;
  }
  return BRERR_NONE;
}

brerror_t ZVPKTConv__messageToZVMap(ZVPKTMessage* msg, ZVMap* map) { return ZVPKTConv__messageToMap(msg, map); }

brerror_t ZVPKTConv__messageToObjInt(ZVPKTMessage* msg, ZVStringAllocator* arena, zvtype_t* type, void** value) {
  // With a NULL arena each map directly in the list gets an arena of its own, because readList
  // passes the NULL on.
  if (headIs(msg, "iter")) return readList(msg, arena, type, value);
  // Here *value is left as it was, so callers set it to NULL beforehand and test it after a result
  // of 0.
  if (!headIs(msg, "map")) return BRERR_NONE;
  ZVMap* map = arena ? new ZVMap(NULL, arena, NULL) : new ZVMap(NULL, 1024, 1024, NULL);
  brerror_t rc = ZVPKTConv__messageToMap(msg, map);
  if (rc != BRERR_NONE) {
    map->dnref();
    return rc;
  }
  *type = ZVTYPE_IID_IZVMAP;
  *value = static_cast<IZVMap*>(map);
  return BRERR_NONE;
}

brerror_t ZVPKTConv__messageToObj(ZVPKTMessage* msg, zvtype_t* type, void** value) {
  return ZVPKTConv__messageToObjInt(msg, NULL, type, value);
}
