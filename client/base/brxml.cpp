// brxml: in-place XML reader and XML escaping.
#include "brxml.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brstr.h"

namespace {

const char kXml[] = "XML";
const char kBrxml[] = "BRXML";
const unsigned kStreamBuffer = 4096;
// Room for 50 name/value pairs; the NULL name that ends the list takes one.
const int kAttrPairs = 50;

bool isblank_(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where the tag starting at buf[from] (just after its '<') closes: the index
// of its closing '>', honouring quoted attribute values (a '>' inside quotes
// is data); -1 when the buffer ends first.  Walks the same grammar as
// takeTagApart without writing, so an unfinished tag leaves the buffer as it
// was.
long findTagEnd(const char* buf, unsigned from, unsigned n) {
  unsigned i = from;
  while (i < n && buf[i] != '>' && !isblank_(buf[i])) i++;
  while (i < n) {
    char c = buf[i];
    if (c == '>') return (long)i;
    if (c == '=' && i + 1 < n && (buf[i + 1] == '"' || buf[i + 1] == '\'')) {
      const char* q = static_cast<const char*>(memchr(buf + i + 2, buf[i + 1], n - i - 2));
      if (q == NULL) return -1;
      i = (unsigned)(q - buf) + 1;
      continue;
    }
    i++;
  }
  return -1;
}

struct TagParts {
  char* name;
  char* attrs[2 * kAttrPairs];
  int nattrs;
  bool empty;
};

void addAttr(TagParts* t, char* name, char* value) {
  if (t->nattrs >= kAttrPairs - 1) return;  // the last pair holds the end marker
  t->attrs[2 * t->nattrs] = name;
  t->attrs[2 * t->nattrs + 1] = value;
  t->nattrs++;
}

// Cuts an attribute value starting at buf[i]; returns the index after it.
unsigned takeValue(char* buf, unsigned i, unsigned gt, char** value) {
  if (buf[i] == '"' || buf[i] == '\'') {
    char* q = static_cast<char*>(memchr(buf + i + 1, buf[i], gt - i - 1));
    *value = buf + i + 1;
    if (q == NULL) return gt;  // cannot happen: findTagEnd saw the quote close
    *q = 0;
    return (unsigned)(q - buf) + 1;
  }
  *value = buf + i;
  while (i < gt && !isblank_(buf[i])) i++;
  if (i < gt) buf[i++] = 0;
  return i;
}

// Takes the start tag buf[lt+1 .. gt) apart in place; buf[gt] is its '>'.
void takeTagApart(char* buf, unsigned lt, unsigned gt, TagParts* t) {
  static char kEmptyValue[] = "";
  unsigned i = lt + 1;
  t->name = buf + i;
  t->nattrs = 0;
  t->empty = gt >= lt + 2 && buf[gt - 1] == '/';
  while (i < gt && !isblank_(buf[i])) i++;
  if (i < gt) buf[i++] = 0;
  while (i < gt) {
    if (isblank_(buf[i])) {
      i++;
      continue;
    }
    if (buf[i] == '/') {
      t->empty = true;
      i++;
      continue;
    }
    char* aname = buf + i;
    while (i < gt && !isblank_(buf[i]) && buf[i] != '=') i++;
    if (i < gt && buf[i] == '=') {
      buf[i++] = 0;
      char* value = kEmptyValue;
      if (i < gt) i = takeValue(buf, i, gt, &value);
      addAttr(t, aname, value);
    } else {
      if (i < gt) buf[i++] = 0;
      addAttr(t, aname, kEmptyValue);
    }
  }
  buf[gt] = 0;
  t->attrs[2 * t->nattrs] = NULL;
  t->attrs[2 * t->nattrs + 1] = NULL;
}

void reportStartTag(BRXMLParser_s* p, TagParts* t, const BRXMLParserCallbacks_s* cb, void* user) {
  if (!p->started) {
    p->started = 1;
    strncpy(p->rootname, t->name, sizeof(p->rootname) - 1);
    p->rootname[sizeof(p->rootname) - 1] = 0;
    if (cb && cb->documentStart) cb->documentStart(p, user);
  }
  if (t->empty) {
    char* slash = strchr(t->name, '/');
    if (slash) *slash = 0;
  }
  if (cb && cb->elementStart) cb->elementStart(p, t->name, t->attrs, user);
  if (t->empty && cb && cb->elementEnd) cb->elementEnd(p, t->name, user);
}

// Until the first start tag, input must begin (after blanks) with '<'.
BR_MUST_CHECK brerror_t checkStart(const char* buf, unsigned n) {
  unsigned i = 0;
  while (i < n && isblank_(buf[i])) i++;
  if (i < n && buf[i] != '<') {
    __brlog(kXml, BRLOG_SEVERITY_ERROR, "Bad XML input: %.*s!\n", (int)(i + 1), buf);
    return BRERR_UNSUPPORTED;
  }
  return BRERR_NONE;
}

}  // namespace

void BRXMLParser__init(BRXMLParser_s* p) {
  memset(p, 0, sizeof(*p));
}

brerror_t BRXMLParser__parse_buffer(BRXMLParser_s* p, char* buf, unsigned* inoutLen,
                                    const BRXMLParserCallbacks_s* cb, void* user) {
  const unsigned n = *inoutLen;
  unsigned pos = 0;
  while (pos < n) {
    char* ltp = static_cast<char*>(memchr(buf + pos, '<', n - pos));
    if (!p->started) {
      // Every text run before the root is checked, not only the first: a
      // reply cut after its declaration must be judged as the whole would.
      brerror_t rc = checkStart(buf + pos, ltp ? (unsigned)(ltp - buf) - pos + 1 : n - pos);
      if (rc != BRERR_NONE) return rc;
    }
    if (ltp == NULL) {
      *inoutLen = pos;  // the text stays for the next call
      return BRERR_NONE;
    }
    unsigned lt = (unsigned)(ltp - buf);
    *ltp = 0;
    if (lt > pos && cb && cb->characters) cb->characters(p, buf + pos, (int)(lt - pos), user);
    if (lt + 1 == n) {
      *ltp = '<';
      *inoutLen = n - 1;
      return BRERR_NONE;
    }
    char kind = buf[lt + 1];
    if (kind == '!' || kind == '?') {
      // Kept whole until its '>' arrives: consuming part of it would hand
      // the rest of a comment to the next call as text.
      char* gt = static_cast<char*>(memchr(buf + lt + 2, '>', n - lt - 2));
      if (gt == NULL) {
        *ltp = '<';
        *inoutLen = lt;
        return BRERR_NONE;
      }
      pos = (unsigned)(gt - buf) + 1;
      continue;
    }
    if (kind == '/') {
      char* gt = static_cast<char*>(memchr(buf + lt + 2, '>', n - lt - 2));
      if (gt == NULL) {
        *ltp = '<';
        *inoutLen = lt;
        return BRERR_NONE;
      }
      *gt = 0;
      const char* name = buf + lt + 2;
      if (cb && cb->elementEnd) cb->elementEnd(p, name, user);
      pos = (unsigned)(gt - buf) + 1;
      if (p->started && strcmp(name, p->rootname) == 0) {
        if (cb && cb->documentEnd) cb->documentEnd(p, user);
        *inoutLen = pos;
        return BRERR_NONE;
      }
      continue;
    }
    long gt = findTagEnd(buf, lt + 1, n);
    if (gt < 0) {
      *ltp = '<';
      *inoutLen = lt;
      return BRERR_NONE;
    }
    TagParts t;
    takeTagApart(buf, lt, (unsigned)gt, &t);
    reportStartTag(p, &t, cb, user);
    pos = (unsigned)gt + 1;
  }
  *inoutLen = n;
  return BRERR_NONE;
}

brerror_t BRXMLParser__parse_stream(BRXMLParser_s* p, BRXMLReader_t read, void* ctx,
                                    const BRXMLParserCallbacks_s* cb, void* user) {
  bool own = false;
  if (p->buffer == NULL) {
    if (p->callerbuffer) return BRERR_UNSPECIFIED;
    p->buffer = static_cast<char*>(malloc(kStreamBuffer));
    if (p->buffer == NULL) return BRERR_UNSPECIFIED;
    p->buffersize = kStreamBuffer;
    own = true;
  }
  brerror_t rc = BRERR_NONE;
  p->buffered = 0;
  for (;;) {
    if (p->buffered >= p->buffersize) {
      // One construct fills the whole buffer: reading on would offer no room
      // and end the parse as if the input had been complete.
      rc = BRERR_NOSPACE;
      break;
    }
    int got = read(ctx, p->buffer + p->buffered, p->buffersize - p->buffered);
    if (got <= 0) {
      if (got < 0) rc = got;
      break;
    }
    p->buffered += (unsigned)got;
    unsigned used = p->buffered;
    rc = BRXMLParser__parse_buffer(p, p->buffer, &used, cb, user);
    if (rc != BRERR_NONE) break;
    memmove(p->buffer, p->buffer + used, p->buffered - used);
    p->buffered -= used;
  }
  if (own) {
    free(p->buffer);
    p->buffer = NULL;
    p->buffersize = 0;
  }
  return rc;
}

// ---- unescaping -------------------------------------------------------------

namespace {

// UTF-8 of a code point (up to 0x10FFFF) into out; the byte count, 0 for a
// code point that has no UTF-8 form.
unsigned putUtf8(char* out, unsigned long cp) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x10FFFF) {
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
  }
  return 0;
}

struct Named {
  const char* text;  // after the '&', with the ';'
  unsigned len;
  char value;
};
const Named kNamed[] = {{"amp;", 4, '&'}, {"apos;", 5, '\''}, {"quot;", 5, '"'}, {"lt;", 3, '<'}, {"gt;", 3, '>'}};

// The named reference at text[amp] ('&'), or NULL.
const Named* matchNamed(const char* text, unsigned amp, unsigned len) {
  for (const Named& e : kNamed)
    if (amp + e.len < len && memcmp(text + amp + 1, e.text, e.len) == 0) return &e;
  return NULL;
}

// Decodes the numeric reference text[amp..semi] ('&' to ';') and writes its
// UTF-8 at text[*w]; false when it is not a numeric reference.  Digits are
// parsed to the ';' only: the NUL the caller writes there ends the number.
// The code point is taken whole (not cut to 16 bits), so characters beyond
// the basic plane survive.
bool writeNumeric(char* text, unsigned amp, unsigned semi, unsigned* w) {
  const char* r = text + amp + 1;
  unsigned rlen = semi - amp - 1;
  uint64_t v;
  if (rlen >= 3 && r[0] == '#' && r[1] == 'x' && isxdigit((unsigned char)r[2])) {
    v = brstrtoull(r + 2, NULL, 16);
  } else if (rlen >= 2 && r[0] == '#' && r[1] >= '0' && r[1] <= '9') {
    v = brstrtoull(r + 1, NULL, 10);
  } else {
    return false;
  }
  unsigned long cp = v > 0x10FFFFu ? 0x110000ul : (unsigned long)v;
  if (cp == 0) return true;
  char utf8[4];
  unsigned k = putUtf8(utf8, cp);
  if (k == 0) return false;
  memcpy(text + *w, utf8, k);  // k <= semi - amp + 1: never past the read position
  *w += k;
  return true;
}

}  // namespace

brerror_t BRXMLParser__unescape(char* text, unsigned* inoutLen) {
  const unsigned len = *inoutLen;
  unsigned w = 0;
  long pending = -1;  // index of the '&' of an unrecognised reference
  for (unsigned i = 0; i < len; i++) {
    char c = text[i];
    if (c == '&') {
      const Named* e = matchNamed(text, i, len);
      if (e) {
        text[w++] = e->value;
        i += e->len;
        pending = -1;
      } else {
        pending = (long)i;
      }
      continue;
    }
    if (pending < 0) {
      text[w++] = c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return BRERR_UNSPECIFIED;
    if (c != ';') continue;
    text[i] = 0;  // ends the digits for the number parser
    bool ok = writeNumeric(text, (unsigned)pending, i, &w);
    text[i] = ';';
    if (!ok)
      __brlog(kBrxml, BRLOG_SEVERITY_WARNING, "UNHANDLED ESCAPE SEQUENCE: %d at %s\n", (int)(i - pending),
              text + pending);
    pending = -1;
  }
  text[w] = 0;
  *inoutLen = w;
  return BRERR_NONE;
}

// ---- escaping ---------------------------------------------------------------

namespace {

// The replacement of one byte, or NULL when it is copied as it is.
const char* replacementFor(unsigned char c, int tagMode) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&#x27;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case ' ': return tagMode ? "_" : NULL;
    case '\n':
    case '\r': return NULL;
    default: return (c >= 0x01 && c < 0x20) ? "_" : NULL;
  }
}

}  // namespace

int BRXMLParser__escapeInternal(const char* text, char* out, unsigned* capacity, BRXMLWriter_t writer,
                                void* ctx, int tagMode) {
  if (text == NULL) {
    __brlog(kBrxml, BRLOG_SEVERITY_ERROR, "NOT ESCAPING NULL STRING\n");
    return -1;
  }
  unsigned cap = capacity ? *capacity : 0;
  unsigned w = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; s++) {
    const char* rep = replacementFor(*s, tagMode);
    const char* piece = rep ? rep : reinterpret_cast<const char*>(s);
    unsigned plen = rep ? (unsigned)strlen(rep) : 1;
    if (writer) {
      int r = writer(ctx, piece, plen);
      if (r < 0) return r;
      continue;
    }
    if (out == NULL || w + plen + 1 > cap) return -1;
    memcpy(out + w, piece, plen);
    w += plen;
  }
  if (writer) return 0;
  if (out == NULL || w + 1 > cap) return -1;
  out[w] = 0;
  return (int)w;
}

int BRXMLParser__escape(const char* text, char* out, unsigned* capacity) {
  return BRXMLParser__escapeInternal(text, out, capacity, NULL, NULL, 0);
}

int BRXMLParser__escapeTag(const char* text, char* out, unsigned* capacity) {
  return BRXMLParser__escapeInternal(text, out, capacity, NULL, NULL, 1);
}

int BRXMLParser__escapeToStream(const char* text, BRXMLWriter_t writer, void* ctx) {
  return BRXMLParser__escapeInternal(text, NULL, NULL, writer, ctx, 0);
}

int BRXMLParser__escapeTagToStream(const char* text, BRXMLWriter_t writer, void* ctx) {
  return BRXMLParser__escapeInternal(text, NULL, NULL, writer, ctx, 1);
}
