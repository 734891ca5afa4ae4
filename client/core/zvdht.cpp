/*
 * Parses typed key texts into fixed-layout records, builds such texts from their pieces, and
 * hashes bytes into a short text key. Parsing runs in stages: the prefix table gives the kind, a
 * split step cuts the input into spans and checks them against the field sizes, and only then is
 * the record filled and logged. The per-kind serialisers go the other way through one helper that
 * answers size queries, checks the room and formats. Both directions share the constant prefix
 * table, and no state is kept between calls.
 */
#include "zvdht.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "brcrypto_embedded.h"
#include "brlog.h"
#include "zvbase64.h"

// The header gives record sizes as plain numbers while fill() writes by offsetof, so these checks
// stop the build when the two drift apart. For kind 1 the name starts at 8 + 48 + 72 = 128; the
// fixed part is 129 because it also counts the name's terminator.
static_assert(offsetof(ZVDHT_cname_t, u) == 8, "the header is 8 bytes");
static_assert(offsetof(ZVDHT_cname_t, u.file.parenthash) == 56, "kind 1 layout");
static_assert(offsetof(ZVDHT_cname_t, u.file.name) == ZVDHT_CNAME_FILE_FIXED - 1, "kind 1 layout");
static_assert(offsetof(ZVDHT_cname_t, u.path.path) == ZVDHT_CNAME_PATH_FIXED - 1, "kind 3 layout");
static_assert(sizeof(ZVDHT_cname_t) == ZVDHT_CNAME_NAME_RECORD, "largest fixed record");

namespace {

struct Prefix {
  const char* text;
  size_t len;
  int kind;
  // Bytes a serialiser asks for beyond the prefix, the text and the
  // terminator: stored keys were always made with these sizes.
  size_t slack;
};

// Expands to two initialisers, the text and its length without the NUL that sizeof counts. It
// needs a string literal: on a pointer, sizeof would give the pointer's size.
#define CNAME_PREFIX(text) text, sizeof(text) - 1

// The order is free, since no prefix is the beginning of another. The slack values feed the sizes
// promised in the header: a NODE key needs 5 + strlen + 1 + 3, that is strlen + 9.
const Prefix kPrefixes[] = {
    {CNAME_PREFIX("FILE:"), ZVDHT_CNAME_FILE, 0},      {CNAME_PREFIX("PATH:"), ZVDHT_CNAME_PATH, 0},
    {CNAME_PREFIX("SPACE:"), ZVDHT_CNAME_SPACE, 2},    {CNAME_PREFIX("NODE:"), ZVDHT_CNAME_NODE, 3},
    {CNAME_PREFIX("USER:"), ZVDHT_CNAME_USER, 0},      {CNAME_PREFIX("NGROUP:"), ZVDHT_CNAME_NODEGROUP, 1},
    {CNAME_PREFIX("NDISK:"), ZVDHT_CNAME_NODEDISK, 0}, {CNAME_PREFIX("CHUNK:"), ZVDHT_CNAME_CHUNK, 0},
    {CNAME_PREFIX("RULE:"), ZVDHT_CNAME_RULE, 0},      {CNAME_PREFIX("MAP:"), ZVDHT_CNAME_MAP, 1},
};

// Every kind passed in is one of the table's.
const Prefix& prefix_of(int kind) {
  for (const Prefix& p : kPrefixes)
    if (p.kind == kind) return p;
  brabort_f(__func__, __LINE__);
}

size_t prefix_len(int kind) {
  for (const Prefix& p : kPrefixes)
    if (p.kind == kind) return p.len;
  return 0;
}

// A piece of the input text.
struct Span {
  // Points into the caller's text and is not NUL-terminated, so it is valid only while that text
  // is and must be copied with its length.
  const char* p;
  size_t n;
};

// The pieces of one cname and the record they make.
struct Parsed {
  int kind;
  Span a;  // id, name or key; the space hash of kinds 1 and 3
  Span b;  // kind 1: parent hash
  Span c;  // kind 1: name; kind 3: path
  // The bytes the output buffer must hold, terminator of the last field included.
  size_t record;
  size_t used;
};

// Finds the next ']' in text[from..len); -1 when there is none.
long find_close(const char* text, size_t len, size_t from) {
  // The test on from keeps len - from from wrapping below zero when the text ends before the
  // search starts. The result counts from the start of text, not from the search position.
  const void* p = from < len ? memchr(text + from, ']', len - from) : NULL;
  return p ? (const char*)p - text : -1;
}

// The character after "FILE:" stands for the opening bracket and is not
// looked at; stored keys were made that way.
BR_MUST_CHECK brerror_t split_file(const char* text, size_t len, Parsed* out) {
  if (len <= 5) return BRERR_INVAL;
  // Traced for "FILE:[ab][cd]x.txt" (18 characters): close is 8, so a is "ab"; text[9] is '[' and
  // close2 is 12, so b is "cd"; the name starts at 13 with 5 characters, and the record takes 129
  // + 5 = 134 bytes.
  const long close = find_close(text, len, 6);
  if (close < 0) return BRERR_INVAL;
  out->a = {text + 6, (size_t)close - 6};
  size_t rest = (size_t)close + 1;
  // Without a second bracket the parent hash is an empty span, but one with a real pointer, so
  // put() can copy it like any other and leave an empty string.
  out->b = {text + rest, 0};
  // A '[' right after the first ']' always opens a parent hash, so a name that itself begins with
  // '[' is not taken as a name here.
  if (rest < len && text[rest] == '[') {
    const long close2 = find_close(text, len, rest + 1);
    if (close2 < 0) return BRERR_INVAL;
    out->b = {text + rest + 1, (size_t)close2 - rest - 1};
    rest = (size_t)close2 + 1;
  }
  out->c = {text + rest, len - rest};
  // The comparison is >= because each field must also hold its terminator: 47 characters fit a
  // 48-byte hash field, 48 do not.
  if (out->a.n >= ZVDHT_SPACEHASH_SIZE || out->b.n >= ZVDHT_PARENTHASH_SIZE) return BRERR_INVAL;
  out->record = ZVDHT_CNAME_FILE_FIXED + out->c.n;
  out->used = out->record;
  return 0;
}

BR_MUST_CHECK brerror_t split_path(const char* text, size_t len, Parsed* out) {
  // Unlike the FILE form, the opening bracket is checked here. The first ']' ends the hash, so
  // later brackets belong to the path: "PATH:[ab]/x" gives the hash "ab", the path "/x" and a
  // record of 57 + 2 = 59 bytes.
  if (len < 6 || text[5] != '[') return BRERR_INVAL;
  const long close = find_close(text, len, 6);
  if (close < 0) return BRERR_INVAL;
  out->a = {text + 6, (size_t)close - 6};
  out->c = {text + close + 1, len - (size_t)close - 1};
  if (out->a.n >= ZVDHT_SPACEHASH_SIZE) return BRERR_INVAL;
  out->record = ZVDHT_CNAME_PATH_FIXED + out->c.n;
  out->used = out->record;
  return 0;
}

BR_MUST_CHECK brerror_t split_single(const char* text, size_t len, Parsed* out) {
  const size_t plen = prefix_len(out->kind);
  out->a = {text + plen, len - plen};
  const bool wide = out->kind == ZVDHT_CNAME_SPACE || out->kind == ZVDHT_CNAME_USER ||
                    out->kind == ZVDHT_CNAME_MAP;
  // Space, user and map texts may have 255 characters, the other kinds 47. The record size depends
  // only on this choice and not on the length of the text.
  const size_t field = wide ? ZVDHT_NAME_SIZE : ZVDHT_ID_SIZE;
  if (out->a.n >= field) return BRERR_INVAL;
  out->record = wide ? ZVDHT_CNAME_NAME_RECORD : ZVDHT_CNAME_ID_RECORD;
  // Header plus text, without the terminator: "NODE:n1" gives used 10 in a 56-byte record. For
  // kinds 1 and 3 used equals the record size and does count it.
  out->used = 8 + out->a.n;
  return 0;
}

// Splits text into its pieces and checks that each fits its field and that
// the record fits its 16-bit used size.
BR_MUST_CHECK brerror_t split(const char* text, size_t len, Parsed* out) {
  brerror_t rc;
  switch (out->kind) {
    case ZVDHT_CNAME_FILE:
      rc = split_file(text, len, out);
      break;
    case ZVDHT_CNAME_PATH:
      rc = split_path(text, len, out);
      break;
    case ZVDHT_CNAME_SPACE:
    case ZVDHT_CNAME_NODE:
    case ZVDHT_CNAME_USER:
    case ZVDHT_CNAME_NODEGROUP:
    case ZVDHT_CNAME_NODEDISK:
    case ZVDHT_CNAME_RULE:
    case ZVDHT_CNAME_MAP:
      rc = split_single(text, len, out);
      break;
    default:
      // CHUNK keys end here as well as texts without a known prefix: the table recognises them,
      // but no record layout exists for them.
      return BRERR_INVAL;
  }
  if (rc < 0) return rc;
  // Bounds the kinds that end in a free-length text, because fill() narrows used to 16 bits. The
  // longest FILE name is 65535 - 129 = 65406 characters.
  return out->record > 0xFFFF ? BRERR_INVAL : 0;
}

// The field must have room for s.n + 1 bytes; the split functions establish that before anything
// is written.
void put(char* field, Span s) {
  memcpy(field, s.p, s.n);
  field[s.n] = '\0';
}

void log_parsed(const ZVDHT_cname_t* c, const char* text, int len) {
  // The input is printed with an explicit length because a caller that passes len need not
  // terminate it; the record's fields are terminated by put().
  switch (c->kind) {
    case ZVDHT_CNAME_FILE:
      __brlog("ZVDHT", BRLOG_SEVERITY_DEBUG4,
              "PARSED FILE CNAME '%.*s' --> SPACE_HASH '%s' PARENT_HASH '%s' NAME '%s'\n", len,
              text, c->u.file.spacehash, c->u.file.parenthash, (const char*)c + offsetof(ZVDHT_cname_t, u.file.name));
      break;
    case ZVDHT_CNAME_PATH:
      __brlog("ZVDHT", BRLOG_SEVERITY_DEBUG4, "PARSED PATH CNAME '%.*s' --> SPACE_HASH '%s' PATH '%s'\n", len, text,
              c->u.path.spacehash, (const char*)c + offsetof(ZVDHT_cname_t, u.path.path));
      break;
    case ZVDHT_CNAME_SPACE:
      __brlog("ZVDHT", BRLOG_SEVERITY_DEBUG4, "PARSED SPACE CNAME '%.*s' --> SPACE_UNAME '%s'\n", len, text, c->u.name);
      break;
    case ZVDHT_CNAME_USER:
      __brlog("ZVDHT", BRLOG_SEVERITY_DEBUG4, "PARSED USER CNAME '%.*s' --> USERKEY '%s'\n", len, text, c->u.name);
      break;
    case ZVDHT_CNAME_NODE:
    case ZVDHT_CNAME_NODEGROUP:
      __brlog("ZVDHT", BRLOG_SEVERITY_DEBUG4, "PARSED NODE CNAME '%.*s' --> NODEID '%s'\n", len, text, c->u.id);
      break;
    case ZVDHT_CNAME_RULE:
      __brlog("ZVDHT", BRLOG_SEVERITY_DEBUG4, "PARSED RULE CNAME '%.*s' --> RULEID '%s'\n", len, text, c->u.id);
      break;
    case ZVDHT_CNAME_MAP:
      __brlog("ZVDHT", BRLOG_SEVERITY_DEBUG4, "PARSED MAP CNAME '%.*s' --> MAPID '%s'\n", len, text, c->u.name);
      break;
    case ZVDHT_CNAME_NODEDISK:
      __brlog("ZVDHT", BRLOG_SEVERITY_INFO, "PARSED NODE DISK CNAME '%.*s' --> DISKID '%s'", len, text, c->u.id);
      break;
  }
}

// Fills a record already known to fit: header, then the kind's fields.  The
// variable fields are reached by offset because they run past the declared
// one-character arrays.
void fill(ZVDHT_cname_t* out, const Parsed& p) {
  // Clears the whole record, so the reserved field and the unused tail of each text field are zero
  // and do not carry over old buffer contents.
  memset(out, 0, p.record);
  out->kind = p.kind;
  out->used = (uint16_t)p.used;
  char* base = (char*)out;
  switch (p.kind) {
    case ZVDHT_CNAME_FILE:
      put(base + offsetof(ZVDHT_cname_t, u.file.spacehash), p.a);
      put(base + offsetof(ZVDHT_cname_t, u.file.parenthash), p.b);
      put(base + offsetof(ZVDHT_cname_t, u.file.name), p.c);
      break;
    case ZVDHT_CNAME_PATH:
      put(base + offsetof(ZVDHT_cname_t, u.path.spacehash), p.a);
      put(base + offsetof(ZVDHT_cname_t, u.path.path), p.c);
      break;
    default:
      // The id and name arrays both start at the beginning of the union, so one copy serves all
      // the single-text kinds.
      put(base + offsetof(ZVDHT_cname_t, u), p.a);
      break;
  }
}

__attribute__((format(printf, 4, 5))) brerror_t serialize(char* buf, unsigned size,
                                                          size_t required, const char* fmt, ...) {
  // The size goes back through a signed return value whose negative range means errors, so a
  // larger one could not be told apart from a failure.
  if (required > (size_t)INT_MAX) return BRERR_INVAL;
  if (buf == NULL) return (brerror_t)required;
  if (size < required) return BRERR_NOSPACE;
  va_list args;
  va_start(args, fmt);
  // required counts the terminator, so the check above rules out truncation. The result excludes
  // terminator and slack: for the node id "ab" a size query gives 11, while writing gives 7.
  const int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

// "<prefix><text>" for the kinds named by one text.
BR_MUST_CHECK brerror_t serialize_named(int kind, char* buf, unsigned size, const char* text) {
  if (text == NULL) return BRERR_INVAL;
  const Prefix& p = prefix_of(kind);
  return serialize(buf, size, p.len + strlen(text) + 1 + p.slack, "%s%s", p.text, text);
}

}  // namespace

int ZVDHT__getCNameType(const char* text, int len) {
  if (text == NULL) return ZVDHT_CNAME_NONE;
  const size_t n = len < 0 ? strlen(text) : (size_t)len;
  // A bare "MAP:" is therefore no cname, while a bare "NODE:" has 5 characters and is one with an
  // empty id.
  if (n <= 4) return ZVDHT_CNAME_NONE;
  for (const Prefix& p : kPrefixes)
    if (n >= p.len && memcmp(text, p.text, p.len) == 0) return p.kind;
  return ZVDHT_CNAME_NONE;
}

brerror_t ZVDHT__serializeMapCName(char* buf, unsigned size, const char* id) {
  return serialize_named(ZVDHT_CNAME_MAP, buf, size, id);
}

brerror_t ZVDHT__serializeRuleCName(char* buf, unsigned size, const char* id) {
  return serialize_named(ZVDHT_CNAME_RULE, buf, size, id);
}

brerror_t ZVDHT__serializeNodeDiskCName(char* buf, unsigned size, const char* id) {
  return serialize_named(ZVDHT_CNAME_NODEDISK, buf, size, id);
}

brerror_t ZVDHT__serializeNodeGroupCName(char* buf, unsigned size, const char* id) {
  return serialize_named(ZVDHT_CNAME_NODEGROUP, buf, size, id);
}

brerror_t ZVDHT__serializeNodeCName(char* buf, unsigned size, const char* id) {
  return serialize_named(ZVDHT_CNAME_NODE, buf, size, id);
}

brerror_t ZVDHT__serializeSpaceCName(char* buf, unsigned size, const char* name) {
  return serialize_named(ZVDHT_CNAME_SPACE, buf, size, name);
}

brerror_t ZVDHT__serializeUserCName(char* buf, unsigned size, const char* key) {
  return serialize_named(ZVDHT_CNAME_USER, buf, size, key);
}

brerror_t ZVDHT__serializePathCName(char* buf, unsigned size, const char* spacehash,
                                    const char* path) {
  if (spacehash == NULL || path == NULL) return BRERR_INVAL;
  const Prefix& p = prefix_of(ZVDHT_CNAME_PATH);
  return serialize(buf, size, p.len + strlen(spacehash) + 2 + strlen(path) + 1, "%s[%s]%s", p.text,
                   spacehash, path);
}

brerror_t ZVDHT__serializeFileCName(char* buf, unsigned size, const char* spacehash,
                                    const char* parenthash, const char* name) {
  if (name == NULL) return BRERR_INVAL;
  const Prefix& p = prefix_of(ZVDHT_CNAME_FILE);
  // Each hash present is written in brackets, the space's first.
  const char* first = spacehash != NULL ? spacehash : parenthash;
  // With only a parent hash, that hash moves into the first bracket pair. The text does not record
  // which one it was, and split_file() reads a single pair as the space hash.
  const char* second = spacehash != NULL ? parenthash : NULL;
  // An empty hash is not a NULL one: it still adds its two brackets. The hashes "ab" and "cd" with
  // the name "x.txt" need 5 + 4 + 4 + 5 + 1 = 19 bytes.
  const size_t required = p.len + (first ? strlen(first) + 2 : 0) +
                          (second ? strlen(second) + 2 : 0) + strlen(name) + 1;
  return serialize(buf, size, required, "%s%s%s%s%s%s%s%s", p.text, first ? "[" : "",
                   first ? first : "", first ? "]" : "", second ? "[" : "", second ? second : "",
                   second ? "]" : "", name);
}

brerror_t ZVDHT__serializeCName(char* buf, unsigned size, const ZVDHT_cname_t* cname) {
  (void)buf;
  (void)size;
  (void)cname;
  brabort_f(__func__, __LINE__);
}

brerror_t ZVDHT__parseCName(ZVDHT_cname_t* out, unsigned size, const char* text, int len) {
  if (text == NULL) return BRERR_INVAL;
  if (len < 0) {
    const size_t n = strlen(text);
    if (n > (size_t)INT_MAX) return BRERR_INVAL;
    len = (int)n;
  }
  Parsed p = {};
  p.kind = ZVDHT__getCNameType(text, len);
  // All validation happens before out is looked at, so a size query also rejects malformed text,
  // and a failed parse leaves the caller's buffer unchanged.
  brerror_t rc = split(text, (size_t)len, &p);
  if (rc < 0) return rc;
  if (out == NULL) return (brerror_t)p.record;
  if (size < p.record) return BRERR_NOSPACE;
  fill(out, p);
  log_parsed(out, text, len);
  return 0;
}

brerror_t ZVDHT__generateHash(const unsigned char* data, int len, char* out, unsigned size,
                              int nopad) {
  // Tested before data, so the size can be asked for without any input.
  if (out == NULL) return ZVDHT_HASH_SIZE;
  if (size < ZVDHT_HASH_SIZE) return BRERR_NOSPACE;
  if (data == NULL) return BRERR_INVAL;
  const size_t n = len < 0 ? strlen((const char*)data) : (size_t)len;
  if (n > UINT_MAX) return BRERR_INVAL;
  unsigned char digest[BRCRYPTO_SHA1_LEN];
  // Returns the digest length: the buffer is exactly that size.
  brerror__discard(brcrypto_sha1((const char*)data, (unsigned)n, digest, sizeof(digest)));
  // Runs after the digest is complete in its local buffer, so out may overlap data. The zeroes
  // also terminate the key, which fills at most 28 of the 32 or more bytes.
  memset(out, 0, size);
  const int flags = ZVBASE64_FLAG_URL | (nopad ? ZVBASE64_FLAG_NOPAD : 0);
  // Cannot fail: 20 bytes give 28 characters and size was checked above.
  brerror__discard(zvbase64__encode(digest, sizeof(digest), (unsigned char*)out,
                                    size > (unsigned)INT_MAX ? INT_MAX : (int)size, flags));
  return ZVDHT_HASH_SIZE;
}
