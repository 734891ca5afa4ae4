// zvrpcserialize: JSON and XML value writers.
#include "zvrpcserialize.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <charconv>

#include "brlog.h"
#include "brstr.h"
#include "brxml.h"
#include "zvstream.h"

namespace {

// Turns trees of values into JSON or XML text on a memory stream. Each format has a dispatcher
// that asks an object for its interfaces in a fixed order and hands it to the writer for the first
// one that answers; container writers send nested objects back to the dispatcher with a path link
// to themselves and depth + 1. Plain values are written in place by the containers. The first
// write error ends the walk and is returned, and the bytes already written stay in the stream. The
// JSON string escaper also serves callers that write to a string or a raw buffer, through the same
// table and escapes.
const char kDom[] = "RPCSRV";
// Written for an object that answers none of the interfaces the dispatchers ask for; it counts as
// a value, not as an error.
const char kOpaque[] = "___OPAQUE___";
// Written where an argument value fails to deliver its content. The document stays well formed and
// the caller sees success.
const char kAvError[] = "___AVERROR___";
// Every level of nested lists keeps two arrays of this length on the stack while its elements are
// written.
const int kBatch = 32;

// Success means that all n bytes went in: a short write becomes BRERR_NOSPACE. Empty pieces return
// before the stream is touched, so callers may pass runs of length 0.
BR_MUST_CHECK brerror_t put(IZVMemStream* s, const char* p, unsigned n) {
  if (n == 0) return BRERR_NONE;
  brssize_t w = s->write(p, n);
  if (w < 0) return w;
  return (unsigned)w == n ? BRERR_NONE : BRERR_NOSPACE;
}

BR_MUST_CHECK brerror_t puts_(IZVMemStream* s, const char* text) { return put(s, text, (unsigned)strlen(text)); }

// Only object values carry a reference to drop; strings and inline integers pass through
// untouched, and so does a NULL object.
void release(zvtype_t t, void* v) {
  if (!zvtype__isplain(t) && v) ZVRPCSerialize__asObj(t, v)->dnref();
}

// The text of a plain value that is not a string: inline integers as
// decimal; other plain types have none (NULL).
const char* plainText(zvtype_t t, void* v, char* buf, unsigned size) {
  if (t == ZVTYPE_STRING) return static_cast<const char*>(v);
  if (zvtype__isinline(t)) {
    // The pointer's own bits are the integer; nothing is dereferenced. The longest result,
    // -9223372036854775808, takes 21 bytes with its NUL, so the 24 byte buffers of the callers
    // suffice.
    snprintf(buf, size, "%lld", (long long)(intptr_t)v);
    return buf;
  }
  // JSON callers turn this NULL into the word null, XML callers into an element without text.
  return NULL;
}

// Hands each entry of map (keys from the key iterator keys, which it
// releases) to write, skipping keys whose value cannot be read; releases
// object values; stops at write's first error.
template <class Write>
BR_MUST_CHECK brerror_t eachEntry(IZVMap* map, IZVIter* keys, Write write) {
  brerror_t rc = BRERR_NONE;
  zvtype_t kt = ZVTYPE_STRING;
  void* k = NULL;
  while (rc == BRERR_NONE && keys->getNext(&kt, &k) == BRERR_NONE) {
    const char* key = static_cast<const char*>(k);
    // getNext receives kt by address and may have changed it, so the type is set back before the
    // next key is fetched.
    kt = ZVTYPE_STRING;
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    // Skipping before write is called leaves no trace in the output: in JSON the comma is written
    // together with the entry, so none is left dangling.
    if (key == NULL || map->getAtKey(key, &t, &v) != BRERR_NONE) continue;
    rc = write(key, t, v);
    // Runs after a failed write too, so the value in hand is dropped before the loop condition
    // ends the walk.
    release(t, v);
  }
  keys->dnref();
  return rc;
}

// Hands each remaining element of list to write, taken in batches of up to
// 32, and releases it; stops at write's first error, releasing the rest of
// the batch.
template <class Write>
BR_MUST_CHECK brerror_t eachElement(IZVIter* list, Write write) {
  brerror_t rc = BRERR_NONE;
  while (rc == BRERR_NONE) {
    zvtype_t types[kBatch];
    void* values[kBatch];
    // The types array is filled by the previous batch, so every slot is set again before the list
    // is asked for more.
    for (int i = 0; i < kBatch; i++) types[i] = ZVTYPE_OWN;
    int got = list->getManyNext(types, values, kBatch);
    // Zero and negative counts both end the walk with rc unchanged: a list that fails partway is
    // written like one that ended there.
    if (got < 1) break;
    // The loop runs to got even after an error, since every element taken has to be released. If
    // write fails on index 3 of 32, indexes 4 to 31 are only released.
    for (int i = 0; i < got; i++) {
      if (rc == BRERR_NONE) rc = write(types[i], values[i]);
      release(types[i], values[i]);
    }
  }
  return rc;
}

// ---- JSON ----

BR_MUST_CHECK brerror_t jsonSeparator(IZVMemStream* s, int* first) {
  // Commas go before a value, not after it, so no writer needs to know which element is last. With
  // first at 1, three elements get nothing, a comma and a comma. A NULL first means the value
  // stands alone in a place its caller has already prepared.
  if (first == NULL) return BRERR_NONE;
  if (*first) {
    *first = 0;
    return BRERR_NONE;
  }
  return put(s, ",", 1);
}

BR_MUST_CHECK brerror_t jsonName(IZVMemStream* s, const char* name) {
  // Array elements and bare values come without a name and get no colon.
  if (name == NULL) return BRERR_NONE;
  brerror_t rc = ZVRPCServer__serializeJSONString(s, name, -1);
  return rc != BRERR_NONE ? rc : put(s, ":", 1);
}

// A plain value as a member or element: strings as strings, inline
// integers as numbers, anything else (the null type included) as null.
BR_MUST_CHECK brerror_t jsonPlain(IZVMemStream* s, const char* name, zvtype_t t, void* v, int* first) {
  brerror_t rc = jsonSeparator(s, first);
  if (rc == BRERR_NONE) rc = jsonName(s, name);
  if (rc != BRERR_NONE) return rc;
  // A NULL string pointer comes out as null, not as an empty string.
  if (t == ZVTYPE_STRING) return ZVRPCServer__serializeJSONString(s, static_cast<const char*>(v), -1);
  char num[24];
  const char* text = plainText(t, v, num, sizeof num);
  return puts_(s, text ? text : "null");
}

// Rows end at the first NULL name, and the row number is also the index by which the object is
// asked for the value. All rows share one first flag, so dropped rows do not disturb the commas.
BR_MUST_CHECK brerror_t jsonFields(IZVMemStream* s, IZVRPCSerializable* obj, IZVRPCPath* link, int depth) {
  const ZVRPCSerializableField_s* rows = obj->getSerializableFields(link);
  char text[ZVRPCSERIALIZE_FIELDBUF];
  int first = 1;
  brerror_t rc = BRERR_NONE;
  for (int i = 0; rows && rows[i].name && rc == BRERR_NONE; i++) {
    if (rows[i].type == ZVTYPE_STRING) {
      // An empty or unreadable text drops the whole member, name included. The XML writer differs:
      // it keeps an empty element for such a field.
      if (obj->getSerializableField(i, text, sizeof text) <= 0) continue;
      rc = jsonPlain(s, rows[i].name, ZVTYPE_STRING, text, &first);
    } else if (zvtype__isplain(rows[i].type)) {
      // Other plain field types are not fetched at all; the marker text stands in as a string. The
      // cast only removes const for the parameter type, and the text is just read.
      rc = jsonPlain(s, rows[i].name, ZVTYPE_STRING, (void*)ZVRPCSERIALIZE_UNSUPPORTED, &first);
    } else {
      zvtype_t t = ZVTYPE_OWN;
      void* v = NULL;
      if (obj->getSerializableField(i, &t, &v) != BRERR_NONE) continue;
      rc = ZVRPCServer__serializeJSONIZVObj(s, ZVRPCSerialize__asObj(t, v), rows[i].name, &first, link, depth + 1);
      release(t, v);
    }
  }
  return rc;
}

// ---- XML ----

BR_MUST_CHECK brerror_t xmlText(IZVMemStream* s, const char* text) {
  // No text means no output, which leaves an element as an open and close pair with nothing
  // between.
  if (text == NULL) return BRERR_NONE;
  // Only negative results are errors; anything else from the escaper is folded into BRERR_NONE,
  // because callers compare against that value.
  int rc = BRXMLParser__escapeToStream(text, ZVStream__xmlWriter, static_cast<IZVStream*>(s));
  return rc < 0 ? rc : BRERR_NONE;
}

BR_MUST_CHECK brerror_t xmlElement(IZVMemStream* s, const char* name, zvtype_t type, const char* text) {
  brerror_t rc = ZVRPCServer__serializeXMLTag(s, name, XML_TAG_OPEN, type);
  if (rc == BRERR_NONE) rc = xmlText(s, text);
  if (rc == BRERR_NONE) rc = ZVRPCServer__serializeXMLTag(s, name, XML_TAG_CLOSE, 0);
  return rc;
}

// The object's own name, when it has one.
const char* namedArgument(IZVObj* obj, IZVNamedArgument** holder) {
  // The returned name is borrowed from *holder, so the caller must release the holder only after
  // the last use of the name. *holder is left alone when the interface is missing, so callers
  // start it at NULL; it may be set even when the name returned is NULL.
  void* p = NULL;
  if (obj->getifc(ZVTYPE_IID_IZVNAMEDARGUMENT, &p) != BRERR_NONE) return NULL;
  *holder = static_cast<IZVNamedArgument*>(p);
  return (*holder)->getNamedArgumentName();
}

// obj travels as void*, so it must be the very pointer getifc gave for the interface that body
// casts back to; a pointer to another base of the same object could have a different address. On
// an error the closing tag is not written.
BR_MUST_CHECK brerror_t xmlWrapped(IZVMemStream* s, const char* name, brerror_t (*body)(IZVMemStream*, void*, const char*,
                                                                          IZVRPCPath*, int),
                     void* obj, const char* itemName, IZVRPCPath* path, int depth) {
  brerror_t rc = ZVRPCServer__serializeXMLTag(s, name, XML_TAG_OPEN, 0);
  if (rc == BRERR_NONE) rc = body(s, obj, itemName, path, depth);
  if (rc == BRERR_NONE) rc = ZVRPCServer__serializeXMLTag(s, name, XML_TAG_CLOSE, 0);
  return rc;
}

BR_MUST_CHECK brerror_t xmlSerializableBody(IZVMemStream* s, void* o, const char*, IZVRPCPath* p, int d) {
  return ZVRPCServer__serializeXMLSerializable(s, static_cast<IZVRPCSerializable*>(o), p, d);
}
BR_MUST_CHECK brerror_t xmlArgumentBody(IZVMemStream* s, void* o, const char*, IZVRPCPath* p, int d) {
  return ZVRPCServer__serializeXMLArgumentValue(s, static_cast<IZVRPCArgumentValue*>(o), p, d);
}
BR_MUST_CHECK brerror_t xmlMapBody(IZVMemStream* s, void* o, const char*, IZVRPCPath* p, int d) {
  return ZVRPCServer__serializeXMLMap(s, static_cast<IZVMap*>(o), p, d);
}
// The one body that uses the item name; the other three ignore that argument.
BR_MUST_CHECK brerror_t xmlIterBody(IZVMemStream* s, void* o, const char* item, IZVRPCPath* p, int d) {
  return ZVRPCServer__serializeXMLIter(s, static_cast<IZVIter*>(o), item, p, d);
}

// The interface dispatch after the serializable case: argument value, map,
// list, string object, else opaque.
BR_MUST_CHECK brerror_t xmlByInterface(IZVMemStream* s, const char* name, IZVObj* obj, const char* itemName, IZVRPCPath* path,
                         int depth) {
  // Maps and lists are tried before strings here, while the JSON dispatcher tries strings first.
  // An object that answers both as map and as string is therefore written as a map in XML and as
  // text in JSON.
  void* p = NULL;
  brerror_t rc;
  if (obj->getifc(ZVTYPE_IID_IZVRPCARGUMENTVALUE, &p) == BRERR_NONE) {
    rc = xmlWrapped(s, name, xmlArgumentBody, p, NULL, path, depth);
    static_cast<IZVRPCArgumentValue*>(p)->dnref();
  } else if (obj->getifc(ZVTYPE_IID_IZVMAP, &p) == BRERR_NONE) {
    rc = xmlWrapped(s, name, xmlMapBody, p, NULL, path, depth);
    static_cast<IZVMap*>(p)->dnref();
  } else if (obj->getifc(ZVTYPE_IID_IZVITER, &p) == BRERR_NONE) {
    rc = xmlWrapped(s, name, xmlIterBody, p, itemName, path, depth);
    static_cast<IZVIter*>(p)->dnref();
  } else if (obj->getifc(ZVTYPE_IID_IZVSTR, &p) == BRERR_NONE) {
    const char* text = static_cast<IZVStr*>(p)->getString();
    // Without a name a string object becomes bare text, whereas the other kinds get the tag
    // writer's substitute name.
    rc = name ? xmlElement(s, name, 0, text) : xmlText(s, text);
    static_cast<IZVStr*>(p)->dnref();
  } else {
    rc = xmlElement(s, name, 0, kOpaque);
  }
  return rc;
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------------

namespace {

// The bytes JSON texts carry escaped rather than as themselves; the one
// test of the writer below and of the plain-text short cut (nextEscape
// looks for the same bytes eight at a time).
struct EscapeTable {
  bool at[256] = {};
  constexpr EscapeTable() {
    // Bytes from 0x80 up are not marked, so UTF-8 sequences pass through unchanged.
    for (int c = 0; c < 256; c++) at[c] = c < 0x20 || c == '"' || c == '\\';
  }
  // Taking unsigned char keeps the index within 0 to 255; a plain char could be negative.
  constexpr bool operator[](unsigned char c) const { return at[c]; }
};
constexpr EscapeTable kNeedsEscape;

// The first byte at or after text[i] (i <= n) that needs an escape, or n;
// plain stretches go by eight bytes at a time.
inline size_t nextEscape(const char* text, size_t i, size_t n) {
  // The subtraction is unsigned, so i must not exceed n. The last bytes, fewer than eight, go one
  // at a time so that nothing past text[n - 1] is read.
  while (n - i >= 8) {
    // The helper looks for three characters and only two are needed, so the backslash is given
    // twice. A result of 8 means a clean block: with n = 20 and a quote at 13, the first step
    // moves i to 8, the second returns 5 and i becomes 13.
    const unsigned k = brstr__firstCtlOr3(text + i, '"', '\\', '\\');
    i += k;
    if (k < 8) return i;
  }
  while (i < n && !kNeedsEscape[(unsigned char)text[i]]) i++;
  return i;
}

// The escape of a byte kNeedsEscape marks, written at esc (room for 6);
// returns its length.  The one set of JSON string escapes, shared by the
// stream writer and the text writers.
inline unsigned escapeByte(char* esc, unsigned char c) {
  esc[0] = '\\';
  if (c == '\n') {
    esc[1] = 'n';
  } else if (c == '\r') {
    esc[1] = 'r';
  } else if (c == '"' || c == '\\') {
    esc[1] = (char)c;
  } else {
    // Strict parsers refuse raw control characters inside strings.
    static const char kHex[] = "0123456789abcdef";
    memcpy(esc + 1, "u00", 3);
    esc[4] = kHex[c >> 4];
    esc[5] = kHex[c & 15];
    return 6;
  }
  return 2;
}

// text quoted and escaped, written through put(p, n) (a brerror_t).
template <class Put>
BR_MUST_CHECK brerror_t escapeJSONString(const char* text, int len, Put put) {
  // A negative len means the text ends at its NUL; otherwise exactly len bytes are taken.
  const unsigned n = len < 0 ? (unsigned)strlen(text) : (unsigned)len;
  brerror_t rc = put("\"", 1);
  unsigned run = 0;  // start of the bytes not yet written
  // For the text a"b the pieces are: the opening quote, a, the escaped quote, b, the closing
  // quote. Neighbouring escapes produce empty runs, so put has to accept a length of 0.
  for (unsigned i = (unsigned)nextEscape(text, 0, n); i < n && rc == BRERR_NONE;
       i = (unsigned)nextEscape(text, i + 1, n)) {
    rc = put(text + run, i - run);
    run = i + 1;
    // Without this exit the next put would overwrite rc and the error would be lost.
    if (rc != BRERR_NONE) break;
    char esc[8];
    rc = put(esc, escapeByte(esc, (unsigned char)text[i]));
  }
  if (rc == BRERR_NONE) rc = put(text + run, n - run);
  if (rc == BRERR_NONE) rc = put("\"", 1);
  return rc;
}

}  // namespace

void ZVJSONTextWriter::text(const char* t, size_t n) {
  size_t need = ZVRPC_JSON_STRING_ROOM(n);
  // Near the end of the room the exact size saves growing for the worst
  // case that almost never comes.
  if (m_out->size() - m_at < need) need = ZVRPCServer__JSONStringSize(t, n);
  // m_at advances by the bytes written, not by the room asked for, so unused room serves the next
  // write.
  m_at += ZVRPCServer__writeJSONString(room(need), t, n);
}

void ZVJSONTextWriter::number(int64_t v) {
  // The longest int64_t takes 20 characters, so to_chars cannot run out of room. It writes no NUL;
  // -42 moves m_at by 3.
  char* w = room(24);
  m_at += (size_t)(std::to_chars(w, w + 24, v).ptr - w);
}

// At least doubling keeps the number of reallocations low over many small writes. With capacity
// 1000, m_at 900 and n 500 the new size is max(2000, 1656) = 2000. Afterwards the size of m_out
// counts room and only m_at tells where the text ends; pointers into the old buffer may be stale.
void ZVJSONTextWriter::grow(size_t n) {
  // Cut the unwritten tail first, so that growing copies only the text.
  const size_t want = std::max(m_out->capacity() * 2, m_at + n + 256);
  m_out->resize(m_at);
  m_out->resize(want);
}

// Finds the length and the need for escapes in one pass. There is no early exit, because the
// length is needed either way. text must not be NULL.
size_t ZVRPCServer__JSONPlainLength(const char* text, bool* plain) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  bool escapes = false;
  size_t n = 0;
  for (; p[n] != 0; n++) escapes |= kNeedsEscape[p[n]];
  *plain = !escapes;
  return n;
}

// Starts from the text plus two quotes and adds what each escape takes beyond the byte it
// replaces. The three bytes a, newline, b give 5 + 1 = 6; a control byte such as 0x01 adds 5. No
// NUL is counted.
size_t ZVRPCServer__JSONStringSize(const char* text, size_t n) {
  size_t size = n + 2;
  for (size_t i = nextEscape(text, 0, n); i < n; i = nextEscape(text, i + 1, n)) {
    char esc[8];
    size += escapeByte(esc, (unsigned char)text[i]) - 1;
  }
  return size;
}

// Writes exactly ZVRPCServer__JSONStringSize bytes without checking for room, adds no NUL and
// returns the length. out must not overlap text, as the runs are moved with memcpy.
size_t ZVRPCServer__writeJSONString(char* out, const char* text, size_t n) {
  char* w = out;
  *w++ = '"';
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = nextEscape(text, 0, n); i < n; i = nextEscape(text, i + 1, n)) {
    memcpy(w, text + run, i - run);
    w += i - run;
    run = i + 1;
    // The escape is built directly in the output. This fits an exactly sized buffer only because
    // escapeByte touches no byte beyond the length it returns.
    w += escapeByte(w, (unsigned char)text[i]);
  }
  memcpy(w, text + run, n - run);
  w += n - run;
  *w++ = '"';
  return (size_t)(w - out);
}

// A NULL text gives the bare word null, whatever len says.
brerror_t ZVRPCServer__serializeJSONString(IZVMemStream* s, const char* text, int len) {
  if (text == NULL) return puts_(s, "null");
  return escapeJSONString(text, len, [s](const char* p, unsigned n) { return put(s, p, n); });
}

brerror_t ZVRPCServer__appendJSONString(std::string* out, const char* text, int len) {
  if (text == NULL) {
    out->append("null");
    return BRERR_NONE;
  }
  // Most texts need no escape: those go in with one copy.
  const size_t n = len < 0 ? strlen(text) : (size_t)len;
  if (nextEscape(text, 0, n) == n) {
    out->push_back('"');
    out->append(text, n);
    out->push_back('"');
    return BRERR_NONE;
  }
  // Only texts with at least one escape get here; appending reports no error code, so the callback
  // returns BRERR_NONE each time.
  return escapeJSONString(text, (int)n, [out](const char* q, unsigned k) {
    out->append(q, k);
    return BRERR_NONE;
  });
}

brerror_t ZVRPCServer__serializeJSONMap(IZVMemStream* s, IZVMap* map, IZVRPCPath* path, int depth) {
  brerror_t rc = put(s, "{", 1);
  IZVIter* keys = NULL;
  // A map that gives no key iterator is written as the empty object {}, and there is then no
  // iterator to release.
  if (rc != BRERR_NONE || map->iterateKeys(&keys) != BRERR_NONE) return rc != BRERR_NONE ? rc : put(s, "}", 1);
  // The link lives in this stack frame and points up to the caller's path. Nested writers may use
  // it only until this call returns.
  ZVRPCPath link(map, path);
  int first = 1;
  rc = eachEntry(map, keys, [&](const char* key, zvtype_t t, void* v) {
    if (zvtype__isplain(t)) return jsonPlain(s, key, t, v, &first);
    return ZVRPCServer__serializeJSONIZVObj(s, ZVRPCSerialize__asObj(t, v), key, &first, &link, depth + 1);
  });
  return rc == BRERR_NONE ? put(s, "}", 1) : rc;
}

// Nothing here rewinds the list: writing starts where the iterator stands and uses it up.
brerror_t ZVRPCServer__serializeJSONIter(IZVMemStream* s, IZVIter* list, IZVRPCPath* path, int depth) {
  brerror_t rc = put(s, "[", 1);
  if (rc != BRERR_NONE) return rc;
  ZVRPCPath link(list, path);
  int first = 1;
  rc = eachElement(list, [&](zvtype_t t, void* v) {
    if (zvtype__isplain(t)) return jsonPlain(s, NULL, t, v, &first);
    return ZVRPCServer__serializeJSONIZVObj(s, ZVRPCSerialize__asObj(t, v), NULL, &first, &link, depth + 1);
  });
  return rc == BRERR_NONE ? put(s, "]", 1) : rc;
}

brerror_t ZVRPCServer__serializeJSONSerializable(IZVMemStream* s, IZVRPCSerializable* obj, IZVRPCPath* path,
                                                 int depth) {
  brerror_t rc = put(s, "{", 1);
  if (rc != BRERR_NONE) return rc;
  // The link is made before the fields are asked for, because getSerializableFields receives it.
  ZVRPCPath link(obj, path);
  rc = jsonFields(s, obj, &link, depth);
  return rc == BRERR_NONE ? put(s, "}", 1) : rc;
}

brerror_t ZVRPCServer__serializeJSONArgumentValue(IZVMemStream* s, IZVRPCArgumentValue* av, IZVRPCPath* path,
                                                  int depth) {
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  if (av->getRPCArgumentValue(&t, &v) != BRERR_NONE) return ZVRPCServer__serializeJSONString(s, kAvError, -1);
  // first is NULL because the dispatcher has already written the comma and the name. For a member
  // a holding 5 it wrote "a": and this adds just 5; passing a flag here could put a comma after
  // the colon.
  if (zvtype__isplain(t)) return jsonPlain(s, NULL, t, v, NULL);
  ZVRPCPath link(av, path);
  brerror_t rc = ZVRPCServer__serializeJSONIZVObj(s, ZVRPCSerialize__asObj(t, v), NULL, NULL, &link, depth + 1);
  release(t, v);
  return rc;
}

brerror_t ZVRPCServer__serializeJSONIZVObj(IZVMemStream* s, IZVObj* obj, const char* name, int* first,
                                           IZVRPCPath* path, int depth) {
  // Separator and name precede the interface checks, so the value writers below must add neither.
  brerror_t rc = jsonSeparator(s, first);
  if (rc != BRERR_NONE) return rc;
  // A missing object still takes its place: null as an element, or its name followed by null as a
  // member. This branch writes the name itself, as its colon is followed by a space.
  if (obj == NULL) {
    if (name == NULL) return puts_(s, "null");
    rc = ZVRPCServer__serializeJSONString(s, name, -1);
    return rc == BRERR_NONE ? puts_(s, ": null") : rc;
  }
  rc = jsonName(s, name);
  if (rc != BRERR_NONE) return rc;
  void* p = NULL;
  // The first interface that answers wins, so an object that is both serializable and a map is
  // written by its fields. Each successful getifc yields a reference that is dropped after
  // writing.
  if (obj->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, &p) == BRERR_NONE) {
    rc = ZVRPCServer__serializeJSONSerializable(s, static_cast<IZVRPCSerializable*>(p), path, depth);
    static_cast<IZVRPCSerializable*>(p)->dnref();
  } else if (obj->getifc(ZVTYPE_IID_IZVRPCARGUMENTVALUE, &p) == BRERR_NONE) {
    rc = ZVRPCServer__serializeJSONArgumentValue(s, static_cast<IZVRPCArgumentValue*>(p), path, depth);
    static_cast<IZVRPCArgumentValue*>(p)->dnref();
  } else if (obj->getifc(ZVTYPE_IID_IZVSTR, &p) == BRERR_NONE) {
    // The text is borrowed from the string object, so it is written before the reference goes.
    rc = ZVRPCServer__serializeJSONString(s, static_cast<IZVStr*>(p)->getString(), -1);
    static_cast<IZVStr*>(p)->dnref();
  } else if (obj->getifc(ZVTYPE_IID_IZVMAP, &p) == BRERR_NONE) {
    rc = ZVRPCServer__serializeJSONMap(s, static_cast<IZVMap*>(p), path, depth);
    static_cast<IZVMap*>(p)->dnref();
  } else if (obj->getifc(ZVTYPE_IID_IZVITER, &p) == BRERR_NONE) {
    rc = ZVRPCServer__serializeJSONIter(s, static_cast<IZVIter*>(p), path, depth);
    static_cast<IZVIter*>(p)->dnref();
  } else {
    rc = ZVRPCServer__serializeJSONString(s, kOpaque, -1);
  }
  return rc;
}

// ---- XML ----------------------------------------------------------------------------------

brerror_t ZVRPCServer__serializeXMLTag(IZVMemStream* s, const char* name, xml_tag_type_e kind, zvtype_t valueType) {
  // The substitute applies to opening and closing tags alike, so a nameless pair still matches:
  // <item> and </item>.
  if (name == NULL) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "XML TAG WITHOUT NAME -- USING 'item'\n");
    name = "item";
  }
  brerror_t rc = kind == XML_TAG_CLOSE ? put(s, "</", 2) : put(s, "<", 1);
  if (rc == BRERR_NONE) {
    int e = BRXMLParser__escapeTagToStream(name, ZVStream__xmlWriter, static_cast<IZVStream*>(s));
    if (e < 0) rc = e;
  }
  // An attribute belongs to the opening tag only.
  if (rc == BRERR_NONE && valueType == ZVTYPE_STRING && kind != XML_TAG_CLOSE)
    rc = puts_(s, " xsi:type=\"xsd:string\"");
  // A string-typed opening tag for a reads <a xsi:type="xsd:string">. Nothing here declares the
  // xsi and xsd prefixes, so an enclosing element has to.
  if (rc == BRERR_NONE) rc = kind == XML_TAG_EMPTY ? put(s, "/>", 2) : put(s, ">", 1);
  return rc;
}

// The type argument is ignored and no type attribute is written. Without a name only the escaped
// text goes out.
brerror_t ZVRPCServer__serializeXMLPrimitive(IZVMemStream* s, const char* name, zvtype_t, const char* text) {
  return name ? xmlElement(s, name, 0, text) : xmlText(s, text);
}

brerror_t ZVRPCServer__serializeXMLSerializablePrimitive(IZVMemStream* s, IZVRPCSerializable* obj, const char* name,
                                                         zvtype_t type, int index) {
  char text[ZVRPCSERIALIZE_FIELDBUF];
  const char* shown = NULL;
  if (type == ZVTYPE_STRING) {
    // An empty or failing field leaves shown at NULL, so the element is written with no content.
    if (obj->getSerializableField(index, text, sizeof text) > 0) shown = text;
  } else {
    shown = ZVRPCSERIALIZE_UNSUPPORTED;
  }
  // The marker for unsupported types goes out without the string attribute.
  brerror_t rc = ZVRPCServer__serializeXMLTag(s, name, XML_TAG_OPEN, type == ZVTYPE_STRING ? ZVTYPE_STRING : 0);
  if (rc == BRERR_NONE) rc = xmlText(s, shown);
  if (rc == BRERR_NONE) rc = ZVRPCServer__serializeXMLTag(s, name, XML_TAG_CLOSE, 0);
  return rc;
}

brerror_t ZVRPCServer__serializeXMLMap(IZVMemStream* s, IZVMap* map, IZVRPCPath* path, int depth) {
  IZVIter* keys = NULL;
  // A map without a key iterator adds nothing and counts as success; the surrounding tags come
  // from the caller.
  if (map->iterateKeys(&keys) != BRERR_NONE) return BRERR_NONE;
  ZVRPCPath link(map, path);
  return eachEntry(map, keys, [&](const char* key, zvtype_t t, void* v) {
    if (!zvtype__isplain(t))
      return ZVRPCServer__serializeXMLIZVObj(s, key, ZVRPCSerialize__asObj(t, v), NULL, &link, depth + 1);
    char num[24];
    // The key becomes the tag name. A plain value that has no text gives an empty element, not the
    // word null.
    return xmlElement(s, key, 0, plainText(t, v, num, sizeof num));
  });
}

brerror_t ZVRPCServer__serializeXMLIter(IZVMemStream* s, IZVIter* list, const char* itemName, IZVRPCPath* path,
                                        int depth) {
  IZVNamedArgument* named = NULL;
  // The caller's item name wins over the list's own. With neither, plain elements run together: 1,
  // 2, 3 come out as 123, while the name n gives <n>1</n><n>2</n><n>3</n>.
  if (itemName == NULL) itemName = namedArgument(list, &named);
  ZVRPCPath link(list, path);
  brerror_t rc = eachElement(list, [&](zvtype_t t, void* v) {
    if (!zvtype__isplain(t))
      return ZVRPCServer__serializeXMLIZVObj(s, itemName, ZVRPCSerialize__asObj(t, v), NULL, &link, depth + 1);
    char num[24];
    const char* text = plainText(t, v, num, sizeof num);
    return itemName ? xmlElement(s, itemName, 0, text) : xmlText(s, text);
  });
  // itemName may point into this object, so it is released only after the last element.
  if (named) named->dnref();
  return rc;
}

brerror_t ZVRPCServer__serializeXMLSerializable(IZVMemStream* s, IZVRPCSerializable* obj, IZVRPCPath* path,
                                                int depth) {
  ZVRPCPath link(obj, path);
  const ZVRPCSerializableField_s* rows = obj->getSerializableFields(&link);
  brerror_t rc = BRERR_NONE;
  for (int i = 0; rows && rows[i].name && rc == BRERR_NONE; i++) {
    if (zvtype__isplain(rows[i].type)) {
      rc = ZVRPCServer__serializeXMLSerializablePrimitive(s, obj, rows[i].name, rows[i].type, i);
      continue;
    }
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    // An object field that cannot be read gets no element, unlike an unreadable string field,
    // which keeps an empty one.
    if (obj->getSerializableField(i, &t, &v) != BRERR_NONE) continue;
    rc = ZVRPCServer__serializeXMLIZVObj(s, rows[i].name, ZVRPCSerialize__asObj(t, v), NULL, &link, depth + 1);
    release(t, v);
  }
  return rc;
}

brerror_t ZVRPCServer__serializeXMLArgumentValue(IZVMemStream* s, IZVRPCArgumentValue* av, IZVRPCPath* path,
                                                 int depth) {
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  if (av->getRPCArgumentValue(&t, &v) != BRERR_NONE) return xmlText(s, kAvError);
  if (zvtype__isplain(t)) {
    char num[24];
    return xmlText(s, plainText(t, v, num, sizeof num));
  }
  ZVRPCPath link(av, path);
  // The outer tag is already open, so the inner object goes without a name. A string object
  // becomes bare text inside it; a map that has no name of its own gets a second level, as in
  // <a><item>...</item></a>.
  brerror_t rc = ZVRPCServer__serializeXMLIZVObj(s, NULL, ZVRPCSerialize__asObj(t, v), NULL, &link, depth + 1);
  release(t, v);
  return rc;
}

brerror_t ZVRPCServer__serializeXMLIZVObj(IZVMemStream* s, const char* name, IZVObj* obj, const char* itemName,
                                          IZVRPCPath* path, int depth) {
  // A missing object becomes a single empty tag such as <a/>, or <item/> without a name.
  if (obj == NULL) return ZVRPCServer__serializeXMLTag(s, name, XML_TAG_EMPTY, 0);
  void* p = NULL;
  if (obj->getifc(ZVTYPE_IID_IZVRPCSERIALIZABLE, &p) == BRERR_NONE) {
    IZVRPCSerializable* ser = static_cast<IZVRPCSerializable*>(p);
    // The type name is borrowed from ser, which is therefore released only after the closing tag.
    // Serializable objects are not asked for a named argument.
    if (name == NULL) name = ser->getSerializablePreferedTypeName();
    brerror_t rc = xmlWrapped(s, name, xmlSerializableBody, ser, NULL, path, depth);
    ser->dnref();
    return rc;
  }
  IZVNamedArgument* named = NULL;
  // Only a nameless object is asked for its own name; the holder keeps that name valid until the
  // value is written.
  if (name == NULL) name = namedArgument(obj, &named);
  brerror_t rc = xmlByInterface(s, name, obj, itemName, path, depth);
  if (named) named->dnref();
  return rc;
}
