#include "brstr.h"

#include <ctype.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"

const char brstring_hexdigits[17] = "0123456789abcdef";

// The "C" locale's classes, spelled out so that a program that switches
// locales cannot change how paths, numbers or headers are read.
static inline bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
static inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static inline unsigned char to_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

// ---- Paths and comparison -------------------------------------------------

// Removes n bytes at p, keeping the terminator.
static void cut(char* p, size_t n) { memmove(p, p + n, strlen(p + n) + 1); }

static bool ends_component(char c) { return c == '/' || c == '\0'; }

BR_MUST_CHECK brerror_t brstrcanon(char* path) {
  __brlog("BRSTR", BRLOG_SEVERITY_DEBUG3, "Canoning: %s\n", path);
  if (path[0] == '.' && path[1] == '/') cut(path, 2);
  char* p = path;
  while ((p = strchr(p, '/')) != NULL) {
    if (ends_component(p[1])) {
      cut(p, 1);
    } else if (p[1] == '.' && ends_component(p[2])) {
      cut(p, 2);
    } else if (p[1] == '.' && p[2] == '.' && ends_component(p[3])) {
      // The component before "/.." starts at the previous "/"; without one
      // the path would climb above its first component.
      ptrdiff_t prev = p - path - 1;
      while (prev >= 0 && path[prev] != '/') --prev;
      if (prev < 0) return BRERR_INVAL;
      cut(path + prev, (size_t)(p + 3 - (path + prev)));
      p = path + prev;
    } else {
      ++p;
    }
  }
  __brlog("BRSTR", BRLOG_SEVERITY_DEBUG3, "Canoned:  %s\n", path);
  return 0;
}

int brstrcasecmp(const char* a, const char* b) {
  if (a == b) return 0;
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (;; ++x, ++y) {
    const int d = to_lower(*x) - to_lower(*y);
    if (d != 0 || *x == 0) return d;
  }
}

int brstrncasecmp(const char* a, const char* b, unsigned n) {
  if (n == 0 || a == b) return 0;
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (; n > 0; --n, ++x, ++y) {
    const int d = to_lower(*x) - to_lower(*y);
    if (d != 0 || *x == 0) return d;
  }
  return 0;
}

char* brstrcatn(char* dst, const char* src, unsigned size) {
  // strnlen keeps a dst that is not terminated inside its buffer from being
  // read past the end; such a dst is "full" and refused like a long one.
  const size_t len = strnlen(dst, size);
  if (len >= size) return NULL;
  size_t n = strlen(src);
  if (n > size - 1 - len) n = size - 1 - len;
  memcpy(dst + len, src, n);
  dst[len + n] = '\0';
  return dst;
}

// ---- Number parsing -------------------------------------------------------

template <typename T>
static T parse_unsigned(const char* s, char** end, int base, int maxhex, int maxdec) {
  const char* p = s;
  while (is_space((unsigned char)*p)) ++p;
  const bool hexprefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (base == 0) {
    if (hexprefix) {
      base = 16;
    } else if (p[0] == '0' && is_digit((unsigned char)p[1])) {
      // Leading zeros are not octal here: the "0" ends the number.
      if (end) *end = (char*)p;
      return 0;
    } else {
      base = 10;
    }
  }
  T value = 0;
  if (base == 16) {
    if (hexprefix) p += 2;
    for (int n = 0; n < maxhex; ++n, ++p) {
      const int v = brstrhexval((unsigned char)*p);
      if (v < 0) break;
      value = (T)(value * 16u + (unsigned)v);
    }
  } else if (base == 10) {
    for (int n = 0; n < maxdec && is_digit((unsigned char)*p); ++n, ++p)
      value = (T)(value * 10u + (unsigned)(*p - '0'));
  }
  if (end) *end = (char*)p;
  return value;
}

uint32_t brstrtoul(const char* s, char** end, int base) {
  return parse_unsigned<uint32_t>(s, end, base, 8, 10);
}

uint64_t brstrtoull(const char* s, char** end, int base) {
  return parse_unsigned<uint64_t>(s, end, base, 16, 20);
}

// Returns s past white space and one sign; *negative tells which sign.
static const char* skip_sign(const char* s, bool* negative) {
  while (is_space((unsigned char)*s)) ++s;
  *negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  return s;
}

int32_t brstrtol(const char* s, char** end, int base) {
  bool negative;
  const uint32_t v = brstrtoul(skip_sign(s, &negative), end, base);
  return (int32_t)(negative ? 0u - v : v);
}

int64_t brstrtoll(const char* s, char** end, int base) {
  bool negative;
  const uint64_t v = brstrtoull(skip_sign(s, &negative), end, base);
  return (int64_t)(negative ? 0u - v : v);
}

// ---- Trimming and formatting ----------------------------------------------

char* brstrtrim(char* s) {
  while (is_space((unsigned char)*s)) ++s;
  const size_t len = strlen(s);
  if (len <= 1) return s;
  char* last = s + len - 1;
  while (last > s && is_space((unsigned char)*last)) --last;
  last[1] = '\0';
  return s;
}

static int format_unsigned(uint64_t value, char* out, int width, unsigned radix, char pad,
                           int maxwidth) {
  if (width > maxwidth) width = maxwidth;
  if (width < 0) width = 0;
  char digits[20];  // least significant first; 20 covers 2^64 in decimal
  int nd = 0;
  do {
    digits[nd++] = brstring_hexdigits[value % radix];
    value /= radix;
  } while (value != 0);
  const int keep = nd < width ? nd : width;
  int n = 0;
  if (pad != 0)
    while (n < width - keep) out[n++] = pad;
  for (int i = keep - 1; i >= 0; --i) out[n++] = digits[i];
  out[n] = '\0';
  return n;
}

int brultostr(unsigned value, char* out, int width, int radix, char pad) {
  if (radix == 10) return format_unsigned(value, out, width, 10, pad, 10);
  if (radix == 16) return format_unsigned(value, out, width, 16, pad, 8);
  __brlog("BRSTR", BRLOG_SEVERITY_WARNING, "TODO: Implement radix %d in brultostr", radix);
  return BRERR_UNSUPPORTED;
}

int brulltostr(uint64_t value, char* out, int width, unsigned radix, char pad) {
  if (radix == 10) return format_unsigned(value, out, width, 10, pad, 20);
  if (radix == 16) return format_unsigned(value, out, width, 16, pad, 16);
  __brlog("BRSTR", BRLOG_SEVERITY_WARNING, "TODO: Implement radix %d in brultostr", (int)radix);
  return BRERR_UNSUPPORTED;
}

int brstrdowncase(char* text, int len) {
  if (len == -1) len = (int)strlen(text);
  if (len < 1) return 0;
  for (int i = 0; i < len; ++i) text[i] = (char)tolower((unsigned char)text[i]);
  return len;
}

int brustostr(unsigned short value, char* out, int width, int radix, char pad) {
  if (radix == 10) return format_unsigned(value, out, width, 10, pad, 5);
  if (radix == 16) return format_unsigned(value, out, width, 16, pad, 4);
  __brlog("BRSTR", BRLOG_SEVERITY_WARNING, "TODO: Implement radix %d in brustostr", radix);
  return BRERR_UNSPECIFIED;
}

// ---- Memory ---------------------------------------------------------------

void* brmemdup(const void* src, unsigned size) {
  if (src == NULL || size == 0) return NULL;
  void* copy = malloc(size);
  if (copy) memcpy(copy, src, size);
  return copy;
}

void* brmemmem(const void* hay, unsigned haylen, const void* needle, unsigned nlen) {
  if (haylen <= nlen) return NULL;
  const unsigned char* h = (const unsigned char*)hay;
  // The last start offset tried is haylen - nlen - 1: callers have come to
  // rely on a match flush with the end of hay not being reported.
  for (unsigned off = 0; off < haylen - nlen; ++off)
    if (memcmp(h + off, needle, nlen) == 0) return (void*)(h + off);
  return NULL;
}

// ---- Character sets -------------------------------------------------------

unsigned brucs2len(const unsigned short* s) {
  unsigned n = 0;
  while (s[n] != 0) ++n;
  return n;
}

unsigned brstr_latin1_to_utf8(const unsigned char* src, unsigned srclen, char* dst,
                              unsigned dstsize) {
  unsigned n = 0;
  for (unsigned i = 0; i < srclen && src[i] != 0; ++i) {
    const unsigned char b = src[i];
    const unsigned need = b < 0x80 ? 1 : 2;
    if (dst) {
      if ((uint64_t)n + need + 1 > dstsize) {
        __brlog("UTF8", BRLOG_SEVERITY_ERROR, "No more room converting Latin-1 to UTF-8!\n");
        break;
      }
      if (need == 1) {
        dst[n] = (char)b;
      } else {
        dst[n] = (char)(0xC0 | (b >> 6));
        dst[n + 1] = (char)(0x80 | (b & 0x3F));
      }
    }
    n += need;
  }
  if ((uint64_t)n + 1 > dstsize) {
    __brlog("UTF8", BRLOG_SEVERITY_ERROR, "No more room for null-terminator!\n");
    return n;
  }
  if (dst) dst[n] = '\0';
  return n + 1;
}

// Writes the UTF-8 form of one UCS-2 unit into out; returns its length.
static unsigned cp_encode(unsigned cp, unsigned char out[4]) {
  if (cp < 0x80) {
    out[0] = (unsigned char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (unsigned char)(0xC0 | (cp >> 6));
    out[1] = (unsigned char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (unsigned char)(0xE0 | (cp >> 12));
    out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (unsigned char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (unsigned char)(0xF0 | (cp >> 18));
  out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (unsigned char)(0x80 | (cp & 0x3F));
  return 4;
}

static bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
static bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point at src[*i], *i moved past a surrogate pair it completes.
// With pairs false every unit stands alone (UCS-2); with pairs true a lone
// half becomes U+FFFD, since UTF-8 cannot carry it validly.
static unsigned next_cp(const unsigned short* src, unsigned count, unsigned* i, bool pairs) {
  const unsigned u = src[*i];
  if (!pairs || (!is_high_surrogate(u) && !is_low_surrogate(u))) return u;
  if (is_high_surrogate(u) && *i + 1 < count && is_low_surrogate(src[*i + 1])) {
    ++*i;
    return 0x10000 + ((u - 0xD800) << 10) + (src[*i] - 0xDC00u);
  }
  return 0xFFFD;
}

static unsigned units_to_utf8(const unsigned short* src, unsigned count, char* dst, unsigned dstsize,
                              bool pairs) {
  unsigned i = 0;
  if (count > 0 && src[0] == 0xFFFE) {
    __brlog("BRSTR", BRLOG_SEVERITY_WARNING, "ACK: Incoming UTF-16 string not host-order!\n");
    return 0;
  }
  if (count > 0 && src[0] == 0xFEFF) i = 1;
  unsigned total = 0;    // UTF-8 length of the whole input
  unsigned written = 0;  // bytes stored in dst
  bool writing = dst != NULL;
  for (; i < count && src[i] != 0; ++i) {
    unsigned char enc[4];
    const unsigned len = cp_encode(next_cp(src, count, &i, pairs), enc);
    if (writing && (uint64_t)written + len > dstsize) writing = false;
    if (writing) {
      memcpy(dst + written, enc, len);
      written += len;
    }
    total += len;
  }
  if (dst && written < dstsize) dst[written] = '\0';
  return total;
}

unsigned brstr_ucs2_to_utf8(const unsigned short* src, unsigned count, char* dst,
                            unsigned dstsize) {
  return units_to_utf8(src, count, dst, dstsize, false);
}

unsigned brstr_utf16_to_utf8(const unsigned short* src, unsigned count, char* dst,
                             unsigned dstsize) {
  return units_to_utf8(src, count, dst, dstsize, true);
}

// The length a lead byte announces (0: not a lead) and the range its second
// byte must fall in, which is where overlong forms, surrogates and values
// past U+10FFFF are refused.
static unsigned utf8_lead(unsigned char b, unsigned char* lo, unsigned char* hi) {
  *lo = 0x80;
  *hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) *lo = 0xA0;
    if (b == 0xED) *hi = 0x9F;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) *lo = 0x90;
    if (b == 0xF4) *hi = 0x8F;
    return 4;
  }
  return 0;
}

unsigned brstr_utf8_sanitize(const char* src, unsigned srclen, char* dst, unsigned dstsize) {
  const unsigned char* s = (const unsigned char*)src;
  unsigned r = 0, w = 0;
  while (r < srclen && s[r] != 0) {
    unsigned n = 1;  // bytes of the character or of the ill-formed part
    bool good = s[r] < 0x80;
    unsigned char lo, hi;
    const unsigned need = good ? 1 : utf8_lead(s[r], &lo, &hi);
    if (need > 1) {
      while (n < need && r + n < srclen && s[r + n] >= lo && s[r + n] <= hi) {
        n++;
        lo = 0x80;
        hi = 0xBF;
      }
      good = n == need;
    }
    const unsigned len = good ? n : 3;
    if ((uint64_t)w + len + 1 > dstsize) break;
    memcpy(dst + w, good ? (const char*)s + r : "\xEF\xBF\xBD", len);
    w += len;
    r += n;
  }
  if (dstsize > 0) dst[w] = '\0';
  return w;
}

// The sequence length announced by a lead byte: 2 to 6, or 0 for a byte that
// cannot start a multi-byte sequence (continuation bytes, 0xFE, 0xFF).
static unsigned utf8_seqlen(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  if ((b & 0xFC) == 0xF8) return 5;
  if ((b & 0xFE) == 0xFC) return 6;
  return 0;
}

// Logs a truncated or broken sequence and dumps the readable source, which
// ends at srclen or at its first NUL, whichever comes first.
static void utf8_broken(const char* src, unsigned srclen, unsigned offset) {
  __brlog("UTF8", BRLOG_SEVERITY_ERROR, "Invalid UTF-8 Sequence -- Truncated UTF-8 Buffer at offset 0x%x!", offset);
  brlog_hexdump("UTF8", BRLOG_SEVERITY_ERROR, src, (int)strnlen(src, srclen), 0);
}

unsigned brstr_utf8_to_ucs2(const char* src, unsigned srclen, unsigned short* dst,
                            unsigned dstcount) {
  const unsigned char* s = (const unsigned char*)src;
  unsigned units = 0;
  unsigned i = 0;
  while (i < srclen && s[i] != 0) {
    const unsigned char b0 = s[i];
    unsigned short unit;
    unsigned len = 1;
    if (b0 < 0x80) {
      unit = b0;
    } else if ((len = utf8_seqlen(b0)) == 0) {
      __brlog("UTF8", BRLOG_SEVERITY_WARNING,
              "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 character at offset 0x%x -- 0x%x!",
              i, b0);
      unit = b0;
      len = 1;
    } else {
      if (len > srclen - i) {
        utf8_broken(src, srclen, i);
        break;
      }
      unsigned bad = 0;
      for (unsigned k = 1; k < len && bad == 0; ++k)
        if ((s[i + k] & 0xC0) != 0x80) bad = k;
      if (bad != 0) {
        utf8_broken(src, srclen, i + bad);
        break;
      }
      if (len >= 4) {
        __brlog("UTF8", BRLOG_SEVERITY_ERROR,
                "UTF-8 Sequence includes UCS-4 character that can't be represented in UCS-2 at "
                "offset 0x%x!",
                i);
        break;
      }
      unsigned value;
      if (len == 2)
        value = ((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      else
        value = ((b0 & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      if (value < (len == 2 ? 0x80u : 0x800u))
        __brlog("UTF8", BRLOG_SEVERITY_WARNING, "Overlong encoding of UTF-8 Sequence at offset 0x%x -- 0x%x!", i,
                value);
      unit = (unsigned short)value;
    }
    if (dst && units < dstcount) dst[units] = unit;
    ++units;
    i += len;
  }
  if (dst && units < dstcount) dst[units] = 0;
  return units + 1;
}
