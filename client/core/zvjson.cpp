#include "zvjson.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "brlog.h"
#include "brstr.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvstr.h"
#include "zvstralloc.h"
#include "zvstream.h"

#define ZVJSON "ZVJSON"

// The most members a map's size hint asks room for at once.
static const int kMaxSizeHint = 64;

// Arena references counted at once for the objects the reader makes.
#define ZVJSON_PREPAID_REFS 256

// Character classes.  A value token that starts like a number may also hold
// '.', '+' and '-'; keys and other words hold word characters only, so a key
// such as a-b is refused as before.
enum {
  CC_WS = 0x1,
  CC_WORD = 0x2,
  CC_QUOTE = 0x4,
  CC_NUMSTART = 0x8,
  CC_NUMBODY = 0x10,
  CC_NUMSIGN = 0x20,  // '.', '+' and '-': a token holding one must be a JSON number
};

struct CharClasses {
  unsigned char c[256];
  constexpr CharClasses() : c() {
    c[(unsigned char)' '] = c[(unsigned char)'\t'] = CC_WS;
    c[(unsigned char)'\n'] = c[(unsigned char)'\r'] = CC_WS;
    for (int i = 'A'; i <= 'Z'; i++) c[i] = CC_WORD | CC_NUMBODY;
    for (int i = 'a'; i <= 'z'; i++) c[i] = CC_WORD | CC_NUMBODY;
    for (int i = '0'; i <= '9'; i++) c[i] = CC_WORD | CC_NUMBODY | CC_NUMSTART;
    c[(unsigned char)'_'] = CC_WORD | CC_NUMBODY;
    c[(unsigned char)'-'] = CC_NUMSTART | CC_NUMBODY | CC_NUMSIGN;
    c[(unsigned char)'.'] = CC_NUMBODY | CC_NUMSIGN;
    c[(unsigned char)'+'] = CC_NUMBODY | CC_NUMSIGN;
    c[(unsigned char)'"'] = c[(unsigned char)'\''] = CC_QUOTE;
  }
};
static constexpr CharClasses kClass;

static inline int isclass(unsigned char ch, int cls) { return kClass.c[ch] & cls; }

static const char* const kStateNames[] = {
    "TOP",        "MAPSTART", "MAPKEY",   "MAPKEYSEP", "MAPVAL", "MAPSEP",
    "ARRAYSTART", "ARRAYVAL", "ARRAYSEP", "TOKEN",     "QSTRING", "FINISHED",
};

const char* ZVJSONParser::getStateName(int state) {
  if (state < 0 || state > ZVJSON_STATE_FINISHED) return "UNKNOWN";
  return kStateNames[state];
}

// --- numbers and escapes ------------------------------------------------------------

static inline int isdigit_(char c) { return c >= '0' && c <= '9'; }

// A word made of letters, digits and '_' is a bare word whatever it looks
// like ("12", "1e5", "0x1f").  Once it holds '.', '+' or '-' it must be a JSON
// number.  Returns len when the token is acceptable, else the offset of the
// first byte that spoils the number (len itself when the number stops short,
// as in "1." or "-": the byte after the token is then the culprit).
static unsigned checkNumber(const char* s, unsigned len, int* ok) {
  *ok = 1;
  unsigned k = 0;
  while (k < len && s[k] != '.' && s[k] != '+' && s[k] != '-') k++;
  if (k == len) return len;
  *ok = 0;
  unsigned i = 0;
  if (s[i] == '-') i++;
  if (i < len && s[i] == '0') {
    i++;
  } else if (i < len && isdigit_(s[i])) {
    while (i < len && isdigit_(s[i])) i++;
  } else {
    return i;
  }
  if (i < len && s[i] == '.') {
    i++;
    if (i >= len || !isdigit_(s[i])) return i;
    while (i < len && isdigit_(s[i])) i++;
  }
  if (i < len && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < len && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= len || !isdigit_(s[i])) return i;
    while (i < len && isdigit_(s[i])) i++;
  }
  if (i == len) *ok = 1;
  return i;
}

// The code unit of "\uXXXX" at s (avail bytes readable), or -1.
static long hex4(const char* s, unsigned avail) {
  if (avail < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; i++) {
    int h = brstrhexval((unsigned char)s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

static unsigned pututf8(char* out, unsigned long cp) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | cp >> 6);
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | cp >> 12);
    out[1] = (char)(0x80 | (cp >> 6 & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | cp >> 18);
  out[1] = (char)(0x80 | (cp >> 12 & 0x3F));
  out[2] = (char)(0x80 | (cp >> 6 & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes one "\u" escape (a surrogate pair counts as one) at s into out.
// Returns the input bytes used, or 0 when the escape is to stay as written:
// malformed, a lone surrogate, or U+0000, which would cut the C string short.
static unsigned decodeU(const char* s, unsigned avail, char* out, unsigned* outlen) {
  long hi = hex4(s, avail);
  if (hi <= 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return 0;
  if (hi < 0xD800 || hi > 0xDBFF) {
    *outlen = pututf8(out, (unsigned long)hi);
    return 6;
  }
  long lo = hex4(s + 6, avail - 6);
  if (lo < 0xDC00 || lo > 0xDFFF) return 0;
  *outlen = pututf8(out, 0x10000 + ((unsigned long)(hi - 0xD800) << 10) + (unsigned long)(lo - 0xDC00));
  return 12;
}

// Decodes the escapes of the len raw bytes at s in place and returns the new
// length.  Every escape is at least as long as what it stands for, so the
// write position never passes the read position.  The scan that found the
// closing quote guarantees that no backslash is the last byte.  The bytes
// before from, where the first backslash is, stay where they are.
// Kept out of line: most strings have no escape.
__attribute__((noinline)) static unsigned decodeEscapes(char* s, unsigned len, unsigned from) {
  unsigned r = from, w = from;
  while (r < len) {
    char c = s[r];
    if (c != '\\') {
      s[w++] = c;
      r++;
      continue;
    }
    char e = s[r + 1];
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char utf8[4];
        unsigned n = 0;
        unsigned used = decodeU(s + r, len - r, utf8, &n);
        if (used) {
          memcpy(s + w, utf8, n);
          w += n;
          r += used;
        } else {
          s[w++] = c;  // as written: the 'u' and the rest follow as text
          r++;
        }
        continue;
      }
      default:
        // Not an escape of the format: kept as written, and the second byte
        // never starts an escape of its own.
        s[w++] = c;
        s[w++] = e;
        r += 2;
        continue;
    }
    s[w++] = plain;
    r += 2;
  }
  return w;
}

// --- scanning -------------------------------------------------------------------------

// The end of the word of class body that starts at buf[start]: 1 with *end
// on the first byte after it, 0 when the buffer ends first.
static inline int wordEnd(const char* buf, unsigned len, unsigned start, int body, unsigned* end) {
  unsigned p = start;
  while (p < len && isclass((unsigned char)buf[p], body)) p++;
  *end = p;
  return p < len;
}

// As wordEnd for a token that starts like a number; *plain says whether it
// holds word characters only, so that most numbers ("1700000000") need no
// second look by checkNumber.
static inline int numberEnd(const char* buf, unsigned len, unsigned start, unsigned* end, int* plain) {
  unsigned p = start;
  unsigned char seen = 0;
  for (; p < len; p++) {
    const unsigned char c = kClass.c[(unsigned char)buf[p]];
    if (!(c & CC_NUMBODY)) break;
    seen |= c;
  }
  *end = p;
  *plain = !(seen & CC_NUMSIGN);
  return p < len;
}

// Bytes that end a run of plain string bytes.  A raw control byte is not
// JSON, and a raw NUL would cut the value short once it is a C string (a
// member could hide behind another), so each ends the scan as a bad
// character.
struct StringStops {
  unsigned char c[256];
  constexpr StringStops() : c() {
    c[(unsigned char)'"'] = c[(unsigned char)'\''] = c[(unsigned char)'\\'] = 1;
    for (int b = 0; b < 0x20; b++) c[b] = 1;
  }
};
static constexpr StringStops kStops;

// The first stop at or after p, or end; plain stretches go by sixteen
// bytes at a time, the last few by eight.
static inline const char* nextStop(const char* p, const char* end) {
  while (end - p >= 16) {
    const unsigned i = brstr__firstCtlOr3x16(p, '"', '\'', '\\');
    if (i < 16) return p + i;
    p += 16;
  }
  while (end - p >= 8) {
    const unsigned i = brstr__firstCtlOr3(p, '"', '\'', '\\');
    if (i < 8) return p + i;
    p += 8;
  }
  while (p < end && !kStops.c[(unsigned char)*p]) p++;
  return p;
}

// The quoted string whose bytes start at buf[start], after the opening
// quote: 1 with *q on the closing quote and *n the length of the value,
// its escapes decoded in place; 0, with nothing changed, when the buffer
// ends first (also right after a backslash); -1 with *q on a raw control
// byte (NUL included).
// Inlined where a string starts: the call cost as much as a short string's scan.
__attribute__((always_inline)) static inline int scanString(char* buf, unsigned len, unsigned start, char quote,
                                                            unsigned* q, unsigned* n) {
  const char* p = buf + start;
  const char* end = buf + len;
  const char* first = NULL;  // the first backslash
  for (;;) {
    p = nextStop(p, end);
    if (p >= end) return 0;
    if (*p == quote) break;
    if ((unsigned char)*p < 0x20) {
      *q = (unsigned)(p - buf);
      return -1;
    }
    if (*p == '\\') {
      if (p + 1 >= end) return 0;
      if ((unsigned char)p[1] < 0x20) {
        *q = (unsigned)(p + 1 - buf);
        return -1;
      }
      if (!first) first = p;
      p += 2;
    } else {
      p++;  // the other quote character is plain text here
    }
  }
  *q = (unsigned)(p - buf);
  *n = first ? decodeEscapes(buf + start, *q - start, (unsigned)(first - (buf + start))) : *q - start;
  return 1;
}

// --- the parser -----------------------------------------------------------------------

ZVJSONParser::ZVJSONParser() : m_root(NULL), m_depth(0), m_quote('"'), m_borrow(0) {
  memset(m_stack, 0, sizeof(m_stack));
  memset(m_sizeHint, 0, sizeof(m_sizeHint));
  memset(m_keys, 0, sizeof(m_keys));
}

ZVJSONParser::~ZVJSONParser() { brerror__discard(cleanupParser()); }  // 0 always

// Releases the half-built values that only the stack holds.  Entry 0 holds
// the root without a reference of its own.
void ZVJSONParser::clearStack() {
  for (int d = m_depth; d >= 1; d--) {
    ZVJSONStackEntry_s* e = &m_stack[d];
    if (e->type == ZVTYPE_IID_IZVMAP && e->value) static_cast<ZVMap*>(e->value)->dnref();
    if (e->type == ZVTYPE_IID_IZVITER && e->value) static_cast<ZVListIterator*>(e->value)->dnref();
  }
  memset(m_stack, 0, sizeof(m_stack));
  memset(m_sizeHint, 0, sizeof(m_sizeHint));
  m_depth = 0;
  m_stack[0].state = ZVJSON_STATE_TOP;
}

brerror_t ZVJSONParser::initParser(ZVMap* root) {
  brerror__discard(cleanupParser());  // 0 always
  if (!root) {
    root = new (std::nothrow) ZVMap(NULL, 1024, 1024, NULL);
    if (!root) return BRERR_NOMEM;
  }
  m_root = root;
  brerror__discard(m_root->setFlags(m_root->getFlags() | ZVMAP_FLAG_ORDERED));  // 0 always
  return 0;
}

brerror_t ZVJSONParser::cleanupParser() {
  clearStack();
  // The shared keys live in the old root's arena.
  memset(m_keys, 0, sizeof(m_keys));
  m_borrow = 0;
  if (m_root) m_root->dnref();
  m_root = NULL;
  return 0;
}

// A byte as a log line may show it: printable ASCII as itself, any other
// byte as \xHH, so input never puts raw control bytes into the log.
static const char* shownByte(char c, char out[5]) {
  const unsigned char b = (unsigned char)c;
  if (b >= 0x20 && b <= 0x7e) {
    out[0] = c;
    out[1] = '\0';
  } else {
    static const char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHex[b >> 4];
    out[3] = kHex[b & 0xF];
    out[4] = '\0';
  }
  return out;
}

brerror_t ZVJSONParser::badChar(const char* buf, unsigned pos) {
  const int state = m_stack[m_depth].state;
  char shown[5];
  __brlog(ZVJSON, BRLOG_SEVERITY_WARNING, "BAD CHARACTER IN STATE %d - '%s': '%s' @ %d\n", m_depth,
          getStateName(state), shownByte(buf[pos], shown), (int)pos);
  return BRERR_INVAL;
}

// Raises the depth for a value that starts at buf[pos]; after a consumed
// opening character pos may be the buffer's end, and the log then shows a
// blank rather than a byte that is not there.  The value is created only once
// the stack has room, so a refused push leaks nothing.
brerror_t ZVJSONParser::push(int state, zvtype_t type, const char* buf, unsigned pos, unsigned len) {
  if (m_depth >= ZVJSON_STACK_DEPTH - 1) {
    char shown[5];
    __brlog(ZVJSON, BRLOG_SEVERITY_WARNING, "DEPTH EXCEEDED IN STATE %d - '%s': '%s' @ %d\n", m_depth,
            getStateName(m_stack[m_depth].state), shownByte(pos < len ? buf[pos] : ' ', shown), (int)pos);
    return BRERR_NOMEM;
  }
  void* value = NULL;
  if (type == ZVTYPE_IID_IZVMAP) {
    ZVMap* map = m_root->createChild(NULL);
    if (!map) return BRERR_NOMEM;
    map->reserveEntries(m_sizeHint[m_depth + 1]);
    value = map;
  } else if (type == ZVTYPE_IID_IZVITER) {
    value = ZVListIterator::newArrayInArena(m_root->getStringAllocator(), ZVTYPE_IID_IZVOBJ);
    if (!value) return BRERR_NOMEM;
  }
  ZVJSONStackEntry_s* e = &m_stack[++m_depth];
  e->key = NULL;
  e->inbuf = 0;
  e->type = type;
  e->value = value;
  e->state = state;
  return 0;
}

// A string whose opening quote was just consumed, at buf[*pos]: given to
// the top entry at once when it is whole in the buffer, else pushed to be
// read in the QSTRING state.  Inlined into the two places a string starts,
// like scanString: the call cost as much as a short string's scan.
__attribute__((always_inline)) inline brerror_t ZVJSONParser::startString(char* buf, unsigned len, unsigned* pos) {
  if (textFits()) {
    unsigned q, n;
    const int found = scanString(buf, len, *pos, m_quote, &q, &n);
    if (found > 0) return giveText(&m_stack[m_depth], buf + *pos, n, 1, pos, q + 1);
    if (found < 0) return badChar(buf, q);
  }
  return push(ZVJSON_STATE_QSTRING, ZVTYPE_STRING, buf, *pos, len);
}

// MAPVAL and ARRAYVAL: the entry moves on to its separator state and the
// value is pushed.  Opening characters are consumed; a word is read again
// in the TOKEN state.
brerror_t ZVJSONParser::pushValue(char* buf, unsigned len, unsigned* pos, int nextState) {
  const char c = buf[*pos];
  const unsigned char uc = (unsigned char)c;
  if (c == '{' || c == '[' || isclass(uc, CC_QUOTE)) {
    m_stack[m_depth].state = nextState;
    ++*pos;
    if (c == '{' || c == '[') {
      // The key waits for the value's close, when the buffer may have moved.
      brerror_t rc = keepKey(&m_stack[m_depth]);
      if (rc != 0) return rc;
    }
    if (c == '{') return push(ZVJSON_STATE_MAPSTART, ZVTYPE_IID_IZVMAP, buf, *pos, len);
    if (c == '[') return push(ZVJSON_STATE_ARRAYSTART, ZVTYPE_IID_IZVITER, buf, *pos, len);
    m_quote = c;
    return takeSeparator(buf, len, pos, startString(buf, len, pos));
  }
  if (isclass(uc, CC_WORD | CC_NUMSTART)) {
    m_stack[m_depth].state = nextState;
    if (textFits()) {
      const int number = isclass(uc, CC_NUMSTART);
      unsigned end;
      int ok = 1, plain = 1;
      if (number ? numberEnd(buf, len, *pos, &end, &plain) : wordEnd(buf, len, *pos, CC_WORD, &end)) {
        if (!plain) checkNumber(buf + *pos, end - *pos, &ok);
        // A malformed number takes the long way, which reports it.
        if (ok) return giveWord(buf, len, pos, end);
      }
    }
    return push(ZVJSON_STATE_TOKEN, ZVTYPE_STRING, buf, *pos, len);
  }
  return badChar(buf, *pos);
}

// A value word whole in the buffer, from buf[*pos] to end.  Parsing in
// place, a word that a comma follows stays where it is: the comma is taken
// here, and its byte ends the word.
brerror_t ZVJSONParser::giveWord(char* buf, unsigned len, unsigned* pos, unsigned end) {
  ZVJSONStackEntry_s* e = &m_stack[m_depth];
  if (m_borrow && end < len && buf[end] == ',') {
    const int after = e->state == ZVJSON_STATE_MAPSEP ? ZVJSON_STATE_MAPKEY : ZVJSON_STATE_ARRAYVAL;
    const brerror_t rc = giveText(e, buf + *pos, end - *pos, 1, pos, end + 1);
    if (rc == 0) e->state = after;
    return rc;
  }
  return takeSeparator(buf, len, pos, giveText(e, buf + *pos, end - *pos, 0, pos, end));
}

// After a step that returned rc: when it read a text whole, a ':' or ','
// right behind it is taken at once, as the next step would take it in the
// state it leaves (one dispatch per member instead of two).  Returns rc.
__attribute__((always_inline)) inline brerror_t ZVJSONParser::takeSeparator(const char* buf, unsigned len,
                                                                           unsigned* pos, brerror_t rc) {
  if (rc != 0 || *pos >= len) return rc;
  ZVJSONStackEntry_s* e = &m_stack[m_depth];
  const char c = buf[*pos];
  int next;
  if (c == ':' && e->state == ZVJSON_STATE_MAPKEYSEP)
    next = ZVJSON_STATE_MAPVAL;
  else if (c == ',' && e->state == ZVJSON_STATE_MAPSEP)
    next = ZVJSON_STATE_MAPKEY;
  else if (c == ',' && e->state == ZVJSON_STATE_ARRAYSEP)
    next = ZVJSON_STATE_ARRAYVAL;
  else
    return 0;
  e->state = next;
  ++*pos;
  return 0;
}

// Gives obj's reference to the array being read in e; an element the
// array cannot hold is released.
brerror_t ZVJSONParser::addElement(ZVJSONStackEntry_s* e, IZVObj* obj) {
  brerror_t rc = static_cast<ZVListIterator*>(e->value)->adoptChild(obj);
  if (rc != 0) obj->dnref();
  return rc;
}

// Pops a finished map or list and gives it to its parent.
brerror_t ZVJSONParser::close() {
  if (m_depth == 0) {
    m_stack[0].state = ZVJSON_STATE_FINISHED;
    return 0;
  }
  ZVJSONStackEntry_s done = m_stack[m_depth];
  memset(&m_stack[m_depth], 0, sizeof(m_stack[0]));
  if (done.type == ZVTYPE_IID_IZVMAP) {
    // A map of more than kMaxSizeHint members asks no room for the next:
    // after one large map, every small sibling would waste room.
    const int size = static_cast<ZVMap*>(done.value)->getMapSize();
    m_sizeHint[m_depth] = size <= kMaxSizeHint ? size : 0;
  }
  ZVJSONStackEntry_s* parent = &m_stack[--m_depth];
  IZVObj* obj = done.type == ZVTYPE_IID_IZVMAP
                    ? static_cast<IZVObj*>(static_cast<IZVMap*>(static_cast<ZVMap*>(done.value)))
                    : static_cast<IZVObj*>(static_cast<IZVIter*>(static_cast<ZVListIterator*>(done.value)));
  if (parent->state == ZVJSON_STATE_ARRAYSEP) {
    // The list takes over the reference the stack held.
    return addElement(parent, obj);
  }
  // Only a text can become a key.
  BRASSERT_METHOD(parent->state == ZVJSON_STATE_MAPSEP);
  // The map takes over the reference the stack held.
  brerror_t rc = static_cast<ZVMap*>(parent->value)->adoptAtStaticKey(parent->key, parent->keylen, done.type, obj);
  parent->key = NULL;
  if (rc != 0) obj->dnref();
  return rc;
}

// Pops a finished word or string (len bytes at text, not terminated) and
// gives it to its parent as a key, a member value or an element.
brerror_t ZVJSONParser::closeText(char* text, unsigned len, int endFree) {
  memset(&m_stack[m_depth], 0, sizeof(m_stack[0]));
  return giveText(&m_stack[--m_depth], text, len, endFree);
}

// A word or string found whole in the buffer goes to the entry that would
// have been its parent without a stack entry of its own.  That is only
// taken when the stack has room for one, so that a document too deep is
// still refused as it is the long way.  On success *pos moves to next.
brerror_t ZVJSONParser::giveText(ZVJSONStackEntry_s* parent, char* text, unsigned len, int endFree, unsigned* pos,
                                 unsigned next) {
  brerror_t rc = giveText(parent, text, len, endFree);
  if (rc == 0) *pos = next;
  return rc;
}

brerror_t ZVJSONParser::giveText(ZVJSONStackEntry_s* parent, char* text, unsigned len, int endFree) {
  ZVStringAllocator* arena = m_root->getStringAllocator();
  const int borrow = endFree && m_borrow;
  if (borrow) text[len] = '\0';
  if (parent->state == ZVJSON_STATE_ARRAYSEP) {
    ZVStrSA* s = borrow ? ZVStrSA::newBorrowingInArena(arena, text) : ZVStrSA::newInArena(arena, text, (int)len);
    if (!s) return BRERR_NOMEM;
    return addElement(parent, static_cast<IZVObj*>(static_cast<IZVStr*>(s)));
  }
  // Keys and member values are copied once, into the arena that every map
  // of the document shares: a key stays in the input until its value comes
  // (or the buffer may move: see keepKeys), then both go into one entry.
  if (parent->state == ZVJSON_STATE_MAPKEYSEP) {
    parent->key = text;
    parent->keylen = len;
    parent->inbuf = borrow ? 2 : 1;
    return 0;
  }
  return giveMember(parent, text, len, borrow);
}

// A member's value: stored with the pending key of parent, which it uses up.
// Inlined: it is the work of a member, a call per member.
__attribute__((always_inline)) inline brerror_t ZVJSONParser::giveMember(ZVJSONStackEntry_s* parent, char* text, unsigned len, int borrow) {
  ZVMap* map = static_cast<ZVMap*>(parent->value);
  if (borrow) {
    const brerror_t kept = keepKey(parent);
    if (kept != 0) return storeMember(parent, kept);
    return storeMember(parent, map->setStaticStringAtStaticKey(parent->key, parent->keylen, text));
  }
  const char* key = parent->key;
  if (parent->inbuf == 1) {
    const char* shared = sharedKey(key, parent->keylen);
    if (!shared) return storeMember(parent, map->setStringAtKey(key, parent->keylen, text, len, 0));
    key = shared;
  }
  return storeMember(parent, map->setStringAtStaticKey(key, parent->keylen, text, len));
}

// The pending key of parent is used up by a store that returned rc.
brerror_t ZVJSONParser::storeMember(ZVJSONStackEntry_s* parent, brerror_t rc) {
  parent->key = NULL;
  parent->inbuf = 0;
  return rc;
}

// Copies a pending key that is still in the input buffer into the arena.
brerror_t ZVJSONParser::keepKey(ZVJSONStackEntry_s* e) {
  if (!e->inbuf) return 0;
  if (e->inbuf == 2) {
    e->inbuf = 0;  // terminated in the input, which outlives the tree
    return 0;
  }
  const char* copy = sharedKey(e->key, e->keylen);
  if (!copy) copy = m_root->getStringAllocator()->adoptString(e->key, (int)e->keylen);
  if (!copy) return BRERR_NOMEM;
  e->key = copy;
  e->inbuf = 0;
  return 0;
}

// The bytes of a key of len bytes as two words, reading only those bytes:
// up to 8 bytes in a, then the last eight in b (overlapping the first for
// 9 to 15 bytes).  Two keys of one length agree when their words do, up to
// 16 bytes.  Short keys are read with overlapping fixed-size loads rather
// than a copy of variable length, which the processor cannot forward to the
// load that follows it.
static inline void keyWords(const char* key, unsigned len, uint64_t* a, uint64_t* b) {
  uint64_t x = 0, y = 0;
  if (len >= 8) {
    memcpy(&x, key, 8);
    memcpy(&y, key + len - 8, 8);
  } else if (len >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, key, 4);
    memcpy(&hi, key + len - 4, 4);
    x = (uint64_t)lo | (uint64_t)hi << 32;
  } else if (len >= 2) {
    uint16_t lo, hi;
    memcpy(&lo, key, 2);
    memcpy(&hi, key + len - 2, 2);
    x = (uint64_t)lo | (uint64_t)hi << 16;
  } else if (len == 1) {
    x = (unsigned char)key[0];
  }
  *a = x;
  *b = y;
}

static inline unsigned keySlot(uint64_t a, uint64_t b, unsigned len) {
  const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ len;
  return (unsigned)((h ^ (h >> 29)) >> (64 - ZVJSON_KEY_SLOTS_LOG2));
}

// The arena copy of a short key (len bytes, not terminated, no NUL) that
// every entry of the document with that key points to; NULL for a long key
// or a full arena, which the caller copies itself.  A key is looked up for
// every member, so a slot keeps the key's words and is checked without
// reading the copy (keys over 16 bytes are also compared with it).  A slot
// whose key differs is taken over: only the cost of a copy is at stake.
const char* ZVJSONParser::sharedKey(const char* key, unsigned len) {
  if (len > 24) return NULL;
  uint64_t a, b;
  keyWords(key, len, &a, &b);
  ZVJSONKeySlot_s* slot = &m_keys[keySlot(a, b, len)];
  if (slot->copy && slot->a == a && slot->b == b && slot->len == len &&
      (len <= 16 || memcmp(slot->copy, key, len) == 0))
    return slot->copy;
  char* copy = m_root->getStringAllocator()->adoptString(key, (int)len);
  if (copy) {
    slot->copy = copy;
    slot->a = a;
    slot->b = b;
    slot->len = len;
  }
  return copy;
}

// Before the buffer can move or be refilled: every pending key leaves it.
brerror_t ZVJSONParser::keepKeys() {
  for (int d = 0; d <= m_depth; d++) {
    brerror_t rc = keepKey(&m_stack[d]);
    if (rc != 0) return rc;
  }
  return 0;
}

// TOKEN: the word starts at buf[*pos].  A buffer that ends inside the word
// leaves *pos on its first byte, so the caller keeps the whole word.
brerror_t ZVJSONParser::readToken(char* buf, unsigned len, unsigned* pos) {
  const unsigned start = *pos;
  const int isKey = m_stack[m_depth - 1].state == ZVJSON_STATE_MAPKEYSEP;
  const int number = !isKey && isclass((unsigned char)buf[start], CC_NUMSTART);
  unsigned p;
  if (!wordEnd(buf, len, start, number ? CC_NUMBODY : CC_WORD, &p)) return BRERR_TRYAGAIN;
  if (number) {
    int ok;
    unsigned at = checkNumber(buf + start, p - start, &ok);
    if (!ok) return badChar(buf, start + at);
  }
  brerror_t rc = closeText(buf + start, p - start, 0);
  if (rc == 0) *pos = p;
  return rc;
}

// QSTRING: the string's bytes start at buf[*pos], after the opening quote.
// A buffer that ends first (or right after a backslash) leaves *pos there.
brerror_t ZVJSONParser::readString(char* buf, unsigned len, unsigned* pos) {
  unsigned q, n;
  const int found = scanString(buf, len, *pos, m_quote, &q, &n);
  if (found == 0) return BRERR_TRYAGAIN;
  if (found < 0) return badChar(buf, q);
  brerror_t rc = closeText(buf + *pos, n, 1);
  if (rc == 0) *pos = q + 1;
  return rc;
}

// --- one function per state: each looks at the byte at buf[*pos] ---------------------

brerror_t ZVJSONParser::onTop(const char* buf, unsigned* pos) {
  if (buf[*pos] != '{') return badChar(buf, *pos);
  ZVJSONStackEntry_s* e = &m_stack[0];
  e->type = ZVTYPE_IID_IZVMAP;
  e->value = m_root;
  e->state = ZVJSON_STATE_MAPKEY;
  ++*pos;
  return 0;
}

brerror_t ZVJSONParser::onMapStart(const char* buf, unsigned* pos) {
  const char c = buf[*pos];
  if (c == '}') return consumeClose(pos);
  if (c == ']') return badChar(buf, *pos);
  m_stack[m_depth].state = ZVJSON_STATE_MAPKEY;
  return 0;
}

// Whether the next step would be taken at depth in state: the top entry is
// there and a byte other than a blank follows.  Lets a state that read a
// whole text carry on at once with what the next step would do, without
// going back through the loop for every member or element.
__attribute__((always_inline)) inline bool ZVJSONParser::continuesAt(const char* buf, unsigned len, unsigned pos,
                                                                     int depth, int state) const {
  return m_depth == depth && m_stack[depth].state == state && pos < len &&
         !isclass((unsigned char)buf[pos], CC_WS);
}

// MAPKEY: reads members as long as each comes right after the one before:
// key, ':', value and ',' in one go.
brerror_t ZVJSONParser::onMapKey(char* buf, unsigned len, unsigned* pos) {
  const int depth = m_depth;
  for (;;) {
    brerror_t rc = readKey(buf, len, pos);
    if (rc != 0 || !continuesAt(buf, len, *pos, depth, ZVJSON_STATE_MAPVAL)) return rc;
    rc = pushValue(buf, len, pos, ZVJSON_STATE_MAPSEP);
    if (rc != 0 || !continuesAt(buf, len, *pos, depth, ZVJSON_STATE_MAPKEY)) return rc;
  }
}

// ARRAYVAL: reads elements as long as each comes right after the one
// before.
brerror_t ZVJSONParser::onArrayVal(char* buf, unsigned len, unsigned* pos) {
  const int depth = m_depth;
  for (;;) {
    brerror_t rc = pushValue(buf, len, pos, ZVJSON_STATE_ARRAYSEP);
    if (rc != 0 || !continuesAt(buf, len, *pos, depth, ZVJSON_STATE_ARRAYVAL)) return rc;
  }
}

// The key at buf[*pos], in the MAPKEY state.
brerror_t ZVJSONParser::readKey(char* buf, unsigned len, unsigned* pos) {
  ZVJSONStackEntry_s* e = &m_stack[m_depth];
  const char c = buf[*pos];
  const unsigned char uc = (unsigned char)c;
  if (isclass(uc, CC_QUOTE)) {
    m_quote = c;
    e->state = ZVJSON_STATE_MAPKEYSEP;
    ++*pos;
    return takeSeparator(buf, len, pos, startString(buf, len, pos));
  }
  if (!isclass(uc, CC_WORD)) return badChar(buf, *pos);
  e->state = ZVJSON_STATE_MAPKEYSEP;
  unsigned end;
  if (textFits() && wordEnd(buf, len, *pos, CC_WORD, &end))
    return takeSeparator(buf, len, pos, giveText(e, buf + *pos, end - *pos, 0, pos, end));
  return push(ZVJSON_STATE_TOKEN, ZVTYPE_STRING, buf, *pos, len);
}

brerror_t ZVJSONParser::onMapKeySep(const char* buf, unsigned* pos) {
  ZVJSONStackEntry_s* e = &m_stack[m_depth];
  const char c = buf[*pos];
  if (c == ':') {
    e->state = ZVJSON_STATE_MAPVAL;
    ++*pos;
    return 0;
  }
  if (c != '}') return badChar(buf, *pos);
  e->key = NULL;  // a key without a value is dropped
  e->inbuf = 0;
  return consumeClose(pos);
}

brerror_t ZVJSONParser::onMapSep(const char* buf, unsigned* pos) {
  const char c = buf[*pos];
  if (c == '}') return consumeClose(pos);
  if (c != ',') return badChar(buf, *pos);
  m_stack[m_depth].state = ZVJSON_STATE_MAPKEY;
  ++*pos;
  return 0;
}

brerror_t ZVJSONParser::onArrayStart(const char* buf, unsigned* pos) {
  const char c = buf[*pos];
  if (c == ']') return consumeClose(pos);
  if (c == '}') return badChar(buf, *pos);
  m_stack[m_depth].state = ZVJSON_STATE_ARRAYVAL;
  return 0;
}

brerror_t ZVJSONParser::onArraySep(const char* buf, unsigned* pos) {
  const char c = buf[*pos];
  if (c == ']') return consumeClose(pos);
  if (c != ',') return badChar(buf, *pos);
  m_stack[m_depth].state = ZVJSON_STATE_ARRAYVAL;
  ++*pos;
  return 0;
}

// The closing character at buf[*pos] is consumed whatever close says: an
// error ends the parse anyway.
brerror_t ZVJSONParser::consumeClose(unsigned* pos) {
  ++*pos;
  return close();
}

// One step from the byte at buf[*pos] in the top entry's state.
brerror_t ZVJSONParser::step(char* buf, unsigned len, unsigned* pos) {
  switch (m_stack[m_depth].state) {
    case ZVJSON_STATE_TOKEN: return readToken(buf, len, pos);
    case ZVJSON_STATE_QSTRING: return readString(buf, len, pos);
    default: break;
  }
  if (isclass((unsigned char)buf[*pos], CC_WS)) {
    ++*pos;
    return 0;
  }
  switch (m_stack[m_depth].state) {
    case ZVJSON_STATE_TOP: return onTop(buf, pos);
    case ZVJSON_STATE_MAPSTART: return onMapStart(buf, pos);
    case ZVJSON_STATE_MAPKEY: return onMapKey(buf, len, pos);
    case ZVJSON_STATE_MAPKEYSEP: return onMapKeySep(buf, pos);
    case ZVJSON_STATE_MAPVAL: return pushValue(buf, len, pos, ZVJSON_STATE_MAPSEP);
    case ZVJSON_STATE_MAPSEP: return onMapSep(buf, pos);
    case ZVJSON_STATE_ARRAYSTART: return onArrayStart(buf, pos);
    case ZVJSON_STATE_ARRAYVAL: return onArrayVal(buf, len, pos);
    case ZVJSON_STATE_ARRAYSEP: return onArraySep(buf, pos);
    case ZVJSON_STATE_FINISHED: return BRERR_BADSTATE;
    default: BRASSERT_METHOD(!"unknown parser state");
  }
  return BRERR_BADSTATE;
}

brerror_t ZVJSONParser::parseBuffer(char* buf, unsigned* len) {
  if (!m_root) return BRERR_BADSTATE;
  const unsigned n = *len;
  unsigned pos = 0;
  brerror_t rc = 0;
  // The maps, lists and array texts made on the arena take their arena
  // references from a batch counted at once; what is left goes back before
  // the tree can reach the caller.
  ZVStringAllocator* arena = m_root->getStringAllocator();
  while (pos < n && rc == 0) {
    if (arena->prepaidRefs() == 0) arena->prepayRefs(ZVJSON_PREPAID_REFS);
    rc = step(buf, n, &pos);
  }
  arena->settleRefs();
  if (rc == 0 || rc == BRERR_TRYAGAIN) {
    brerror_t kept = keepKeys();
    if (kept != 0) rc = kept;
  }
  const unsigned left = n - pos;
  if (left != 0 && left != n) memmove(buf, buf + pos, left);
  *len = left;
  return rc;
}

// --- whole documents -------------------------------------------------------------------

brerror_t ZVJSON__parseStream(ZVMap** out, IZVStream* in) {
  char* buf = (char*)malloc(ZVJSON_STREAM_BUFSIZE);
  if (!buf) return BRERR_NOMEM;
  ZVJSONParser parser;
  brerror_t rc = parser.initParser(NULL);
  unsigned kept = 0;
  int readfailed = 0;
  while (rc == 0 || rc == BRERR_TRYAGAIN) {
    brssize_t got = in->read(buf + kept, ZVJSON_STREAM_BUFSIZE - kept);
    if (got <= 0) {
      readfailed = got < 0;
      if (readfailed) rc = got;
      break;
    }
    unsigned len = kept + (unsigned)got;
    rc = parser.parseBuffer(buf, &len);
    kept = rc == BRERR_TRYAGAIN ? len : 0;
    if (kept >= ZVJSON_STREAM_BUFSIZE) {
      __brlog(ZVJSON, BRLOG_SEVERITY_WARNING, "NOT ENOUGH BUFFER ROOM TO PARSE: %d\n",
              ZVJSON_STREAM_BUFSIZE);
      rc = BRERR_NOSPACE;
    }
  }
  free(buf);
  // A stream that ends with the root object still open, or inside a word or
  // string, has lost the rest of the document: that is no success.
  if (!readfailed && (rc == 0 || rc == BRERR_TRYAGAIN) && !parser.isFinished()) rc = BRERR_EOF;
  if (rc == 0 && out) {
    *out = parser.getRoot();
    (*out)->upref();
  }
  return rc;
}

// The first arena buffer for a document of len bytes: the tree takes a few
// times the text, so a buffer as large as the text (a growth size, so that
// it is reused) keeps the number of buffers small without overshooting.
static unsigned firstArenaBuffer(unsigned len) {
  unsigned size = 1024;
  while (size < len && size < ZVSTRALLOC_MAXGROW) size <<= 1;
  return size;
}

BR_MUST_CHECK static brerror_t parseWhole(ZVMap** out, char* buf, unsigned len, int borrow) {
  ZVJSONParser parser;
  ZVMap* root = new (std::nothrow) ZVMap(NULL, (int)firstArenaBuffer(len), 1024, NULL);
  if (!root) return BRERR_NOMEM;
  brerror_t rc = parser.initParser(root);
  if (rc != 0) return rc;
  if (borrow) parser.borrowTexts();
  unsigned left = len;
  rc = parser.parseBuffer(buf, &left);
  if (rc != 0) return rc;
  if (out) {
    *out = parser.getRoot();
    (*out)->upref();
  }
  return (brerror_t)len;
}

brerror_t ZVJSON__parseBuffer(ZVMap** out, char* buf, unsigned len) { return parseWhole(out, buf, len, 0); }

brerror_t ZVJSON__parseInPlace(ZVMap** out, char* buf, unsigned len) { return parseWhole(out, buf, len, 1); }
