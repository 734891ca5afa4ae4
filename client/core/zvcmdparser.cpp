// zvcmdparser: RPC reply reader.
#include "zvcmdparser.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brstr.h"
#include "zvdump.h"
#include "zvstr.h"

namespace {

const char kDom[] = "BRCMND";
const unsigned kFromXmlBuffer = 4096;

// Drops a namespace prefix, so "soap:Body" becomes "Body". The result points into name and lives
// no longer than it does.
const char* withoutPrefix(const char* name) {
  const char* colon = strchr(name, ':');
  return colon ? colon + 1 : name;
}

bool isFaultName(const char* name) { return strcmp(name, "QXError") == 0 || strcmp(name, "MorvenaError") == 0; }

// The method's payload element: the method name followed by nothing,
// "response" or "result" in any case.
bool isPayloadName(const _zvsoapdata_s* d, const char* name) {
  // Without a method, methodLen is 0 and strncmp over 0 characters would match every name, so that
  // case is refused first.
  if (d->methodLen == 0 || strncmp(name, d->method, (size_t)d->methodLen) != 0) return false;
  const char* rest = name + d->methodLen;
  return *rest == 0 || brstrcasecmp(rest, "response") == 0 || brstrcasecmp(rest, "result") == 0;
}

// The nearest element below idx that has a list or a map; -1 when none (idx
// is first-level).
int holderOf(const _zvsoapdata_s* d, int idx) {
  // An element whose map could not be created is passed over here, and its children fall to the
  // next holder further down the stack.
  for (int i = idx - 1; i >= 0; i--)
    if (d->stack[i].list || d->stack[i].map) return i;
  return -1;
}

// The map in which element idx's own entry lives: its holder's map, the
// result for a first-level element, NULL when the holder collects a list.
ZVMap* mapAbove(const _zvsoapdata_s* d, int idx) {
  int h = holderOf(d, idx);
  if (h < 0) return d->result;
  return d->stack[h].list ? NULL : d->stack[h].map;
}

ZVListIterator* newList(const char* name) { return new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, ZVLISTITER_OWNLIST, name); }

// A value the result refuses (memory) would leave the reply silently short:
// the first such failure is kept for parseBuffer to return.
void note(_zvsoapdata_s* d, brerror_t rc) {
  if (rc == BRERR_NONE) return;
  __brlog(kDom, BRLOG_SEVERITY_ERROR, "Failed to store a parsed value: %d (%s)\n", rc, brerror_tostring(rc));
  // Parsing goes on after a failure; the callbacks do not stop it, and parseBuffer reports the
  // first code afterwards.
  if (d->failed == BRERR_NONE) d->failed = rc;
}

// Stores list under key in map, replacing (and releasing) what was there.
void storeList(_zvsoapdata_s* d, ZVMap* map, const char* key, ZVListIterator* list) {
  note(d, map->setAtKey(key, ZVTYPE_IID_IZVITER, static_cast<IZVIter*>(list), 0));
}

void appendText(_zvsoapdata_s* d, ZVListIterator* list, const char* text, int len) {
  ZVStrSA* s = ZVStrSA::newInArena(d->arena, text, len);
  if (s == NULL) {
    note(d, BRERR_NOMEM);
    return;
  }
  note(d, list->appendChild(static_cast<IZVStr*>(s)));
  // Drops the local reference whether or not the append worked.
  s->dnref();
}

// A list by contract for the element named name: kind 1 of the first entry
// of that name in the type list; without a type list "messages" and
// "features".
bool listByContract(const _zvsoapdata_s* d, const char* name) {
  // A given type list replaces the built-in names completely: "messages" is then a list only if
  // its own entry says kind 1. The array ends at the entry whose name is NULL.
  if (d->types) {
    for (const ZVSoapType_s* t = d->types; t->name; t++)
      if (strcmp(t->name, name) == 0) return t->kind == 1;
    return false;
  }
  return strcmp(name, "messages") == 0 || strcmp(name, "features") == 0;
}

// W's map already holds the name of P: the values of that name become a
// list that W collects from now on.
void startRepetition(_zvsoapdata_s* d, int w, int p) {
  // Example: for a first-level <users> with three <user> elements that have children, the first
  // <user> is stored as a map in the map of users. The first child of the second one leads here:
  // users gets a list holding both maps, and the result's "users" entry changes from the map to
  // that list. The third <user> finds the list and is appended by makeParentMap.
  _zvsoapelem_s* W = &d->stack[w];
  _zvsoapelem_s* P = &d->stack[p];
  W->list = newList(P->name);
  ZVMapEntry_s* earlier = W->map->getAtKey(P->name);
  if (earlier && earlier->type == ZVTYPE_IID_IZVMAP) {
    note(d, W->list->appendChild(static_cast<IZVObj*>(static_cast<IZVMap*>(earlier->value))));
    note(d, W->list->appendChild(static_cast<IZVObj*>(static_cast<IZVMap*>(P->map))));
    __brlog(kDom, BRLOG_SEVERITY_DEBUG1, "  -- ADD MAP: %d %s -> LIST-CONVERT: %d %s\n", p, P->name, w, W->name);
  } else {
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "At Key[%s] Not a Map!\n", P->name);
  }
  ZVMap* above = mapAbove(d, w);
  ZVMapEntry_s* own = above ? above->getAtKey(W->name) : NULL;
  if (own && own->type == ZVTYPE_STRING) {
    __brlog("BRCMD", BRLOG_SEVERITY_WARNING, "\n\nFound Primitive at %d: %s, Is this bad XML?\n\n\n", w, W->name);
    return;
  }
  if (above) storeList(d, above, W->name, W->list);
}

// P receives its first child: P becomes a map (or a list by contract) and
// is attached to its holder.
void makeParentMap(_zvsoapdata_s* d, int p, const char* childName) {
  _zvsoapelem_s* P = &d->stack[p];
  P->map = d->result->createChild(P->name);
  // P keeps no map after a failure, so its next child tries again.
  if (P->map == NULL) return;
  if (listByContract(d, P->name)) {
    P->list = newList(childName);
    __brlog(kDom, d->traceSeverity, "  -- SPECIAL LIST-CONVERT: %d %s {%s}\n", p, P->name, childName);
  }
  // A list by contract is stored as the list at once, so it exists even
  // when only one child follows.
  IZVObj* value = P->list ? static_cast<IZVObj*>(static_cast<IZVIter*>(P->list))
                          : static_cast<IZVObj*>(static_cast<IZVMap*>(P->map));
  zvtype_t type = P->list ? ZVTYPE_IID_IZVITER : ZVTYPE_IID_IZVMAP;
  // A holder with a list usually still has its map as well, so the list has to be tested first
  // below; otherwise later repetitions would go into the map it replaced.
  int w = holderOf(d, p);
  if (w < 0) {
    note(d, d->result->setAtKey(P->name, type, value, 0));
    __brlog(kDom, d->traceSeverity, "  -- ADD MAP: %d %s -> %d %s\n", p, P->name, 0, "ROOT");
  } else if (d->stack[w].list) {
    note(d, d->stack[w].list->appendChild(value));
    __brlog(kDom, d->traceSeverity, "  -- ADD MAP: %d %s -> LIST: %d %s\n", p, P->name, w, d->stack[w].name);
  } else if (d->stack[w].map->getAtKey(P->name) != NULL) {
    startRepetition(d, w, p);
  } else {
    note(d, d->stack[w].map->setAtKey(P->name, type, value, 0));
    __brlog(kDom, d->traceSeverity, "  -- ADD MAP: %d %s -> %d %s\n", p, P->name, w, d->stack[w].name);
  }
  // Tells endTop that P has content; without it an empty string would be stored for P when it
  // closes.
  P->flags |= ZVCMDPARSER_FLAG_HASVALUE;
}

void keepWhitespaceRule(_zvsoapelem_s* e, char** attrs) {
  // attrs alternates names and values and ends with NULL. Both comparisons check prefixes only, so
  // a longer value that begins with "xsd:string" also keeps its whitespace.
  for (int i = 0; attrs && attrs[i]; i += 2)
    if (strncmp(attrs[i], "xsi:type", 8) == 0 && strncmp(attrs[i + 1], "xsd:string", 10) == 0)
      e->flags |= ZVCMDPARSER_FLAG_KEEPWS;
}

void pushElement(_zvsoapdata_s* d, const char* name, char** attrs) {
  if (d->depth >= ZVCMDPARSER_MAXDEPTH) {
    __brlog(kDom, d->traceSeverity,
            "WOW That is a deeply nested xml fragment. You will need to increase the size of the names array");
    return;
  }
  // Whether an element is a leaf or a map is unknown until its first child arrives, so the parent
  // is converted here and not when it was pushed itself.
  if (d->depth > 0 && d->stack[d->depth - 1].map == NULL) makeParentMap(d, d->depth - 1, name);
  _zvsoapelem_s* e = &d->stack[d->depth];
  // The slot may have served an earlier sibling; clearing it removes that element's flags, list
  // and map.
  memset(e, 0, sizeof(*e));
  // Names live with the stack (the maps copy their keys): a document of
  // many small elements then costs no arena block per element name.
  size_t n = strlen(name);
  // Strictly less, to leave room for the terminator. name then points into the entry itself, so
  // stack entries must not be copied or moved.
  if (n < sizeof(e->nameBuf)) {
    memcpy(e->nameBuf, name, n + 1);
    e->name = e->nameBuf;
  } else {
    e->name = d->arena->adoptString(name, (int)n);
    if (e->name == NULL) return;  // the arena is full: the element is ignored like a too-deep one
  }
  d->depth++;
  d->haveElement = 1;
  keepWhitespaceRule(e, attrs);
  __brlog(kDom, d->traceSeverity, "  -- ADD NAME[%d]: %s\n", d->depth - 1, e->name);
  d->count++;
}

void selectPayloadOrFault(_zvsoapdata_s* d, const char* name) {
  if (isFaultName(name)) {
    d->inFault = 1;
  } else if (isPayloadName(d, name)) {
    d->inPayload = 1;
  }
}

// A repeated leaf under a holder that has none of the list yet.
void repeatedLeaf(_zvsoapdata_s* d, int t, int p, const char* text, int len) {
  // Example: <tags> at index 1 holds two <tag> leaves "a" and "b". The first was stored as a
  // string in the map of tags; the second leads here, where a list receives "a" and "b" and
  // replaces the "tags" entry in the map above. A third leaf finds P->list and is appended
  // directly by ZVCommandParser_addValue.
  _zvsoapelem_s* P = &d->stack[p];
  const char* name = d->stack[t].name;
  P->list = newList(name);
  // Not NULL: the caller comes here only after finding this key in the map.
  ZVMapEntry_s* earlier = P->map->getAtKey(name);
  if (earlier->type == ZVTYPE_STRING) {
    appendText(d, P->list, static_cast<const char*>(earlier->value), -1);
  } else if (!zvtype__isplain(earlier->type) && earlier->value) {
    note(d, P->list->appendChild(static_cast<IZVObj*>(earlier->value)));
  }
  appendText(d, P->list, text, len);
  __brlog(kDom, BRLOG_SEVERITY_DEBUG1, "  -- ADD VALUE: %d %s -> LIST-CONVERT: %d %s\n", t, name, p, P->name);
  ZVMap* above = mapAbove(d, p);
  if (above) storeList(d, above, P->name, P->list);
}

void endTop(_zvsoapdata_s* d) {
  _zvsoapelem_s* top = &d->stack[d->depth - 1];
  // An element such as <x/> or one with only trimmed whitespace still gets its key, with an empty
  // string. This must happen before depth drops, because ZVCommandParser_addValue works on the top
  // of the stack.
  if (!(top->flags & ZVCMDPARSER_FLAG_HASVALUE)) {
    __brlog(kDom, d->traceSeverity, "  -- ADD EMPTY VALUE\n");
    ZVCommandParser_addValue(d, "", 0);
  }
  top->flags = 0;
  if (top->list) {
    // Leave a finished list on its first element for the caller.
    __brlog(kDom, BRLOG_SEVERITY_DEBUG3, "  -- ITER-RESET: '%s' {%s}\n", top->name, top->name);
    note(d, top->list->reset());
    top->list->dnref();
    top->list = NULL;
  }
  // Releases the stack's own reference; a map that was stored in the result or in a list lives on
  // there.
  if (top->map) top->map->dnref();
  top->map = NULL;
  top->name = NULL;
  d->depth--;
  if (d->depth == 0) d->haveElement = 0;
}

}  // namespace

// ---- callbacks ----------------------------------------------------------------

const BRXMLParserCallbacks_s g_zvcommandparsercallbacks = {
    ZVCommandParser_documentStart, ZVCommandParser_documentEnd, ZVCommandParser_elementStart,
    ZVCommandParser_elementEnd,    ZVCommandParser_characters,  ZVCommandParser_cdata,
};

int ZVCommandParser_documentStart(BRXMLParser_s*, void* data) {
  __brlog(kDom, static_cast<_zvsoapdata_s*>(data)->traceSeverity, "DOCUMENT-START\n");
  return 0;
}

int ZVCommandParser_documentEnd(BRXMLParser_s*, void* data) {
  __brlog(kDom, static_cast<_zvsoapdata_s*>(data)->traceSeverity, "DOCUMENT-END\n");
  return 0;
}

int ZVCommandParser_elementStart(BRXMLParser_s*, const char* name, char** attributes, void* data) {
  _zvsoapdata_s* d = static_cast<_zvsoapdata_s*>(data);
  name = withoutPrefix(name);
  __brlog(kDom, d->traceSeverity, "START-ELEMENT: <%s>\n", name);
  // The payload or fault element only opens the gate and is not pushed itself, so its children
  // become the first-level entries of the result. Everything before it, such as envelope elements,
  // is skipped.
  if (!d->inPayload && !d->inFault) {
    selectPayloadOrFault(d, name);
    return 0;
  }
  pushElement(d, name, attributes);
  return 0;
}

int ZVCommandParser_elementEnd(BRXMLParser_s*, const char* name, void* data) {
  _zvsoapdata_s* d = static_cast<_zvsoapdata_s*>(data);
  name = withoutPrefix(name);
  __brlog(kDom, d->traceSeverity, "END-ELEMENT:   <%s>\n", name);
  if ((d->inPayload || d->inFault) && d->depth > 0) {
    // An end tag that does not match the top is logged and ignored, leaving the stack alone. The
    // end tag of an element that pushElement skipped can arrive here too.
    if (strcmp(d->stack[d->depth - 1].name, name) != 0) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, " -- ACK We are in element: <%s> but end tag is <%s>\n",
              d->stack[d->depth - 1].name, name);
      return 0;
    }
    endTop(d);
    return 0;
  }
  // Reached only with an empty stack. When no method was given, isPayloadName matches nothing and
  // inPayload stays set for the whole document.
  if (d->inFault) {
    if (isFaultName(name)) d->inFault = 0;
  } else if (d->inPayload && isPayloadName(d, name)) {
    d->inPayload = 0;
  }
  return 0;
}

int ZVCommandParser_characters(BRXMLParser_s*, const char* text, int len, void* data) {
  _zvsoapdata_s* d = static_cast<_zvsoapdata_s*>(data);
  if (d->depth == 0 || (!d->inPayload && !d->inFault)) return 0;
  // Trimming and unescaping work in place in the parser's text, so the buffer handed to
  // parseBuffer must be writable.
  char* t = const_cast<char*>(text);
  if (!(d->stack[d->depth - 1].flags & ZVCMDPARSER_FLAG_KEEPWS)) {
    t = brstrtrim(t);
    len = (int)strlen(t);
  }
  // Indentation between tags is trimmed to nothing and stops here; otherwise it would be stored as
  // a value of the enclosing element.
  if (len == 0) return 0;
  __brlog(kDom, d->traceSeverity, "CHARACTERS:      '%s'\n",
          brlog__isSecretName(d->stack[d->depth - 1].name) ? "****" : t);
  unsigned n = (unsigned)len;
  // Unescaping comes after trimming, so the trim sees only whitespace that stood literally in the
  // text.
  if (BRXMLParser__unescape(t, &n) == BRERR_NONE) len = (int)n;
  if (d->filter && d->filter->filter) {
    // The filter receives the store function instead of returning text, so it decides what is
    // stored and whether anything is.
    d->filter->filter(d, t, len, ZVCommandParser_addValue, d->filter->user);
  } else {
    ZVCommandParser_addValue(d, t, len);
  }
  return 0;
}

int ZVCommandParser_cdata(BRXMLParser_s*, const char*, int, void*) { return 0; }

// Stores text for the element on top of the stack and returns that element's index, or -1 when
// none is open. The holder decides the place: no holder means the result itself, a list is
// appended to, a map gets a new key, and a key already present turns the holder into a list.
int ZVCommandParser_addValue(_zvsoapdata_s* d, const char* text, int len) {
  if (d->depth == 0) return -1;
  if (len < 0) len = (int)strlen(text);
  int t = d->depth - 1;
  _zvsoapelem_s* T = &d->stack[t];
  int p = holderOf(d, t);
  if (p < 0) {
    note(d, d->result->setStringAtKey(T->name, text, (unsigned)len, 0));
  } else if (d->stack[p].list) {
    appendText(d, d->stack[p].list, text, len);
  } else if (d->stack[p].map->getAtKey(T->name) == NULL) {
    note(d, d->stack[p].map->setStringAtKey(T->name, text, (unsigned)len, 0));
    __brlog(kDom, BRLOG_SEVERITY_TRACE, "    -- '%s' -> '%.*s'\n", T->name, brlog__isSecretName(T->name) ? 4 : len,
            brlog__isSecretName(T->name) ? "****" : text);
  } else {
    // A holder at index 0 is not converted for a repeated leaf: the first value stays and the new
    // one is only logged.
    if (p == 0) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "  -- ADD VALUE: %d %s -> ROOT CAN'T BE LIST\n", t, T->name);
      return t;
    }
    repeatedLeaf(d, t, p, text, len);
  }
  T->flags |= ZVCMDPARSER_FLAG_HASVALUE;
  d->count++;
  return t;
}

// ---- the parser object ----------------------------------------------------------

ZVCommandParserCore::ZVCommandParserCore() : m_traceSeverity(BRLOG_SEVERITY_DEBUG3), m_dumpSeverity(BRLOG_SEVERITY_DEBUG) {
  memset(&m_parser, 0, sizeof(m_parser));
  memset(&m_data, 0, sizeof(m_data));
}

ZVCommandParserCore::~ZVCommandParserCore() { brerror__discard(cleanupParser()); }  // returns 0

brerror_t ZVCommandParserCore::initParser(const char* method, ZVMap* result, const ZVSoapType_s* types,
                                          const ZVCommandParserDataFilter_s* filter) {
  // A parser serves one document at a time; a second init without cleanupParser in between would
  // lose the references held on result and arena, so it aborts.
  if (m_data.result != NULL) brabort_f(__PRETTY_FUNCTION__, __LINE__);
  memset(&m_data, 0, sizeof(m_data));
  m_data.traceSeverity = m_traceSeverity;
  m_data.dumpSeverity = m_dumpSeverity;
  if (method) {
    // Copies at most one byte less than the array holds; the memset above has already put the
    // terminator there.
    strncpy(m_data.method, method, sizeof(m_data.method) - 1);
    m_data.methodLen = (int)strlen(m_data.method);
  } else {
    // Without a method the gate is open from the start, and the document's outermost element
    // becomes a first-level entry.
    m_data.inPayload = 1;
  }
  result->upref();
  m_data.result = result;
  m_data.arena = result->getStringAllocator();
  m_data.arena->saupref();
  // types and filter are kept as bare pointers and must stay valid until cleanupParser.
  m_data.types = types;
  m_data.filter = filter;
  BRXMLParser__init(&m_parser);
  return BRERR_NONE;
}

brerror_t ZVCommandParserCore::parseBuffer(char* buf, unsigned* inoutLen) {
  unsigned total = *inoutLen;
  unsigned used = total;
  brerror_t rc = BRXMLParser__parse_buffer(&m_parser, buf, &used, &g_zvcommandparsercallbacks, &m_data);
  if (rc != BRERR_NONE) return rc;
  // Stays set until cleanupParser, so once a value could not be stored each later call fails too.
  if (m_data.failed != BRERR_NONE) return m_data.failed;
  // Moves the unparsed tail to the front for the caller to read more behind it: of 100 bytes with
  // 80 used, 20 remain and *inoutLen becomes 20. On the error returns above *inoutLen keeps its
  // old value.
  memmove(buf, buf + used, total - used);
  *inoutLen = total - used;
  return BRERR_NONE;
}

brerror_t ZVCommandParserCore::cleanupParser() {
  // A NULL result marks a parser that is not initialized, so the destructor may call this again
  // after an explicit cleanup.
  if (m_data.result == NULL) return BRERR_NONE;
  __brlog(kDom, m_data.dumpSeverity, "Full Response Arguments (MAP-MODE):\n");
  if (brlog_getverbosity() >= BRLOG_SEVERITY_DEBUG) ZVMap__logMap(kDom, m_data.dumpSeverity, m_data.result);
  // A reply cut short leaves elements open: their references go here.
  while (m_data.depth > 0) {
    _zvsoapelem_s* e = &m_data.stack[--m_data.depth];
    if (e->list) e->list->dnref();
    if (e->map) e->map->dnref();
  }
  m_data.types = NULL;
  m_data.result->dnref();
  m_data.arena->sadnref();
  // Clearing result is what lets initParser be called again.
  memset(&m_data, 0, sizeof(m_data));
  memset(&m_parser, 0, sizeof(m_parser));
  return BRERR_NONE;
}

int ZVMap__fromXML(const char* method, const ZVSoapType_s* types, IZVStream* in, ZVMap* result) {
  char* buf = static_cast<char*>(malloc(kFromXmlBuffer));
  if (buf == NULL) return BRERR_NOMEM;
  ZVCommandParserCore parser;
  brerror__discard(parser.initParser(method, result, types, NULL));  // returns 0
  unsigned held = 0;
  int consumed = 0;
  for (;;) {
    // The buffer is full and the last parse consumed none of it, so no room is left to read the
    // rest of that piece.
    if (held == kFromXmlBuffer) {
      consumed = BRERR_NOSPACE;
      break;
    }
    brssize_t got = in->read(buf + held, kFromXmlBuffer - held);
    if (got <= 0) break;
    unsigned len = held + (unsigned)got;
    if (parser.parseBuffer(buf, &len) != BRERR_NONE) break;
    // Counts what this round used up: with 20 bytes held, 100 read and 30 left over, that is 90.
    consumed += (int)(held + (unsigned)got - len);
    held = len;
  }
  brerror__discard(parser.cleanupParser());  // returns 0
  free(buf);
  return consumed;
}
