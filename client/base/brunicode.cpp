/*
 * Normalizes UTF-8 text in two passes: one replaces characters by their full decomposition, the
 * other folds starters and marks back into single characters. brunicode_normalizec_utf8 drives
 * both, writing the first pass into dst and letting the second reread dst and overwrite it from
 * the front. The second pass holds one starter with its marks in a stack array, so it expects text
 * that is already decomposed. Lookups bisect constant tables, which therefore have to stay sorted.
 * Negative results are errors and are handed up unchanged.
 */
#include "brunicode.h"

#include <string.h>

#include "brunicode_tables.inc"

const brunicode_modchar_s g_brunicode_modchars[] = {
    {0x0300, 230}, {0x0301, 230}, {0x0302, 230}, {0x0303, 230}, {0x0304, 230}, {0x0306, 230},
    {0x0307, 230}, {0x0308, 230}, {0x0309, 230}, {0x030A, 230}, {0x030B, 230}, {0x030C, 230},
    {0x030F, 230}, {0x0311, 230}, {0x0313, 230}, {0x0314, 230}, {0x031B, 216}, {0x0323, 220},
    {0x0324, 220}, {0x0325, 220}, {0x0326, 220}, {0x0327, 202}, {0x0328, 202}, {0x032D, 220},
    {0x032E, 220}, {0x0330, 220}, {0x0331, 220}, {0x0338, 1},   {0x0342, 230}, {0x0345, 240},
    {0x05B4, 14},  {0x05B7, 17},  {0x05B8, 18},  {0x05B9, 19},  {0x05BC, 21},  {0x05BF, 23},
    {0x05C1, 24},  {0x05C2, 25},  {0x0653, 230}, {0x0654, 230}, {0x0655, 220}, {0x093C, 7},
    {0x09BC, 7},   {0x0A3C, 7},   {0x0B3C, 7},   {0x0C56, 91},  {0x0DCA, 9},   {0x0F71, 129},
    {0x0F72, 130}, {0x0F74, 132}, {0x0F80, 130}, {0x3099, 8},   {0x309A, 8},
};
const int g_brunicode_modchars_len = (int)(sizeof(g_brunicode_modchars) / sizeof(g_brunicode_modchars[0]));

static int is_mark(unsigned cp) {
  // These bounds repeat the table's first and last entries; a mark added outside them would be
  // rejected before the search.
  if (cp < 0x0300 || cp > 0x309A) return 0;  // outside the table's span
  int lo = 0, hi = g_brunicode_modchars_len - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    unsigned v = g_brunicode_modchars[mid].cp;
    if (v == cp) return 1;
    if (v < cp) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0;
}

static const brunicode_decomp_s* find_decomp(unsigned cp) {
  if (cp < 0x00C0 || cp > 0xFB4E) return NULL;
  int lo = 0, hi = g_brunicode_decompchars_len - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    unsigned v = g_brunicode_decompchars[mid].cp;
    if (v == cp) return &g_brunicode_decompchars[mid];
    if (v < cp) lo = mid + 1;
    else hi = mid - 1;
  }
  return NULL;
}

// The character whose two-character mapping is exactly (a, b), or 0.
static unsigned find_composite(unsigned a, unsigned b) {
  // Singletons are stored with second 0, so refusing b == 0 keeps a lookup from matching one as if
  // it were a pair.
  if (a > 0xFFFF || b > 0xFFFF || b == 0) return 0;
  int lo = 0, hi = g_brunicode_pairindex_len - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    // The decomposition table is ordered by cp, which is no use here; the pair index lists its
    // positions ordered by first, then second.
    const brunicode_decomp_s* e = &g_brunicode_decompchars[g_brunicode_pairindex[mid]];
    if (e->first == a && e->second == b) return e->cp;
    if (e->first < a || (e->first == a && e->second < b)) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0;
}

// s[0] is read before len is looked at, so at least one byte must be readable; callers test at_end
// first. Example: E2 82 AC gives n = 3 and v = 0x2, then 0x82, then 0x20AC.
int brunicode_utf8cp(const unsigned char* s, int len, unsigned* cp) {
  unsigned c = s[0];
  int n;
  unsigned v;
  if (c < 0x80) {
    n = 1;
    v = c;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return BRERR_INVAL;
  }
  if (len != -1 && n > len) return BRERR_RANGE;
  for (int i = 1; i < n; ++i) {
    // With len -1 this test also stops at the terminating NUL, which is no following byte, so
    // nothing beyond it is read.
    if ((s[i] & 0xC0) != 0x80) return BRERR_INVAL;
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (cp != NULL) *cp = v;
  return n;
}

int brunicode_cptoutf8(unsigned cp, unsigned char* out, unsigned size) {
  if (cp == 0xFEFF) return 0;
  int n;
  // A four-byte sequence can decode to as much as 0x1FFFFF; values from 0x110000 up are refused
  // here, not in brunicode_utf8cp.
  if (cp < 0x80) n = 1;
  else if (cp < 0x800) n = 2;
  else if (cp < 0x10000) n = 3;
  else if (cp < 0x110000) n = 4;
  else return BRERR_INVAL;
  if (out == NULL || size < (unsigned)n) return n;
  switch (n) {
    case 1:
      out[0] = (unsigned char)cp;
      break;
    case 2:
      // Example: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out[0] = (unsigned char)(0xC0 | (cp >> 6));
      out[1] = (unsigned char)(0x80 | (cp & 0x3F));
      break;
    case 3:
      out[0] = (unsigned char)(0xE0 | (cp >> 12));
      out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      out[2] = (unsigned char)(0x80 | (cp & 0x3F));
      break;
    default:
      out[0] = (unsigned char)(0xF0 | (cp >> 18));
      out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
      out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      out[3] = (unsigned char)(0x80 | (cp & 0x3F));
      break;
  }
  return n;
}

// The longest full decomposition in the table is 4 code points; 8 leaves
// room for the recursion without a bounds check on every step.
enum { DECOMP_MAX = 8 };

// Expands first before second, so the base character precedes its marks. Example: U+1EA5 maps to
// U+00E2 U+0301, and U+00E2 to U+0061 U+0302, giving 0061 0302 0301.
static int decompose_into(unsigned cp, unsigned* out, int at) {
  const brunicode_decomp_s* e = find_decomp(cp);
  if (e == NULL || at >= DECOMP_MAX - 1) {
    out[at] = cp;
    return at + 1;
  }
  at = decompose_into(e->first, out, at);
  // Expanding a singleton's 0 would put a NUL character into the text.
  if (e->second != 0) at = decompose_into(e->second, out, at);
  return at;
}

int brunicode_decompose_cp(unsigned cp, unsigned* out, int space) {
  unsigned tmp[DECOMP_MAX];
  int n = decompose_into(cp, tmp, 0);
  if (n > space) return BRERR_NOSPACE;
  memcpy(out, tmp, (size_t)n * sizeof(unsigned));
  return n;
}

// Appends cp's encoding at *pos when it fits; the count grows either way.
static int put_cp(unsigned cp, char* dst, unsigned dstsize, int* pos) {
  // Without the comparison the unsigned subtraction would wrap to a huge room once *pos exceeds
  // dstsize. A character that does not fit pushes *pos past dstsize, so no later, shorter one is
  // written after the gap.
  unsigned room = (dst != NULL && (unsigned)*pos < dstsize) ? dstsize - (unsigned)*pos : 0;
  int n = brunicode_cptoutf8(cp, dst != NULL ? (unsigned char*)dst + *pos : NULL, room);
  if (n < 0) return n;
  *pos += n;
  return 0;
}

static int put_segment(const unsigned* seg, int n, char* dst, unsigned dstsize, int* pos) {
  for (int i = 0; i < n; ++i) {
    int rc = put_cp(seg[i], dst, dstsize, pos);
    if (rc < 0) return rc;
  }
  return 0;
}

// -1 must stay -1 at any offset, since brunicode_utf8cp takes only that value as unbounded.
static int input_left(int srclen, int at) { return srclen == -1 ? -1 : srclen - at; }

static int at_end(const char* src, int srclen, int at) {
  return srclen == -1 ? src[at] == '\0' : at >= srclen;
}

// Segments only matter for composition: a character's decomposition does
// not depend on its neighbours, so each one is written as soon as it is read
// (which also writes out everything read before a malformed sequence).
int brunicode_decompose_utf8(const char* src, int srclen, char* dst, unsigned dstsize) {
  int in = 0, out = 0;
  while (!at_end(src, srclen, in)) {
    unsigned char c = (unsigned char)src[in];
    if (c < 0x80) {
      if (dst != NULL && (unsigned)out < dstsize) dst[out] = (char)c;
      ++out;
      ++in;
      continue;
    }
    unsigned cp;
    int used = brunicode_utf8cp((const unsigned char*)src + in, input_left(srclen, in), &cp);
    if (used < 0) return used;
    in += used;
    unsigned parts[DECOMP_MAX];
    int n = decompose_into(cp, parts, 0);
    int rc = put_segment(parts, n, dst, dstsize, &out);
    if (rc < 0) return rc;
  }
  return out;
}

// Starts over at the first mark after each success, because the new character may combine with a
// mark passed over earlier. Example: 004C 0304 0323 finds nothing for 0304, makes 1E36 with 0323,
// then 1E38 with the 0304 left behind.
int brunicode_compose_cpn(unsigned* cps, int n) {
  int i = 1;
  while (n >= 2 && i < n) {
    unsigned composite = find_composite(cps[0], cps[i]);
    if (composite == 0) {
      ++i;
      continue;
    }
    cps[0] = composite;
    memmove(cps + i, cps + i + 1, (size_t)(n - i - 1) * sizeof(unsigned));
    --n;
    i = 1;
  }
  return n;
}

// Writes one segment, composed when it has marks to absorb.  Writing in
// place is safe: a segment's output is never longer than its input.
static int flush_composed(unsigned* seg, int n, char* buf, int* out) {
  if (n >= 2) n = brunicode_compose_cpn(seg, n);
  return put_segment(seg, n, buf, 0x7FFFFFFF, out);
}

// A segment is written only when the next starter or the end shows that it is complete. Example:
// 65 CC 81 78 holds 0065 0301 until 78 arrives, writes C3 A9, then writes 78 at the end and
// returns 3.
int brunicode_normcpostd_utf8(char* buf, int len) {
  unsigned seg[BRUNICODE_SEGMENT_MAX];
  int n = 0, in = 0, out = 0;
  while (!at_end(buf, len, in)) {
    unsigned cp;
    int used = 1;
    if ((unsigned char)buf[in] < 0x80) cp = (unsigned char)buf[in];
    else used = brunicode_utf8cp((const unsigned char*)buf + in, input_left(len, in), &cp);
    if (used < 0) {
      int rc = flush_composed(seg, n, buf, &out);
      return rc < 0 ? rc : used;
    }
    in += used;
    int rc = 0;
    if (cp < 0x80 || !is_mark(cp)) {
      rc = flush_composed(seg, n, buf, &out);
      n = 0;
      seg[n++] = cp;
    } else if (n == 0) {
      // No starter is held, at the start of the text or after an overlong run, so the mark goes
      // out alone and n stays 0 until a starter comes.
      rc = put_cp(cp, buf, 0x7FFFFFFF, &out);
    } else if (n == BRUNICODE_SEGMENT_MAX) {
      // Too many marks to compose safely: the held run goes out as it came,
      // and the rest of the run follows mark by mark.
      rc = put_segment(seg, n, buf, 0x7FFFFFFF, &out);
      n = 0;
      if (rc == 0) rc = put_cp(cp, buf, 0x7FFFFFFF, &out);
    } else {
      seg[n++] = cp;
    }
    if (rc < 0) return rc;
  }
  // The last segment is still held when the input ends.
  int rc = flush_composed(seg, n, buf, &out);
  return rc < 0 ? rc : out;
}

// The length of src when it is all ASCII (which neither decomposes nor
// composes), else -1.
static int ascii_length(const char* src, int srclen) {
  int i = 0;
  if (srclen == -1) {
    while (src[i] != '\0') {
      if ((unsigned char)src[i] >= 0x80) return -1;
      ++i;
    }
    return i;
  }
  for (; i < srclen; ++i) {
    if ((unsigned char)src[i] >= 0x80 || src[i] == '\0') return -1;
  }
  return i;
}

int brunicode_normalizec_utf8(const char* src, int srclen, char* dst, unsigned dstsize) {
  // Most names are plain ASCII: they come back unchanged.
  int plain = ascii_length(src, srclen);
  // A text of exactly dstsize bytes takes the long way, whose answer, equal to dstsize, tells the
  // caller that it did not fit.
  if (plain >= 0 && dst != NULL && (unsigned)plain < dstsize) {
    memcpy(dst, src, (size_t)plain);
    return plain;
  }
  int n = brunicode_decompose_utf8(src, srclen, dst, dstsize);
  // Composing when n exceeds dstsize would read past dst. The limit applies to the decomposed
  // size: C3 A9 becomes 65 CC 81, so dstsize must be at least 4 although the result takes 2 bytes.
  if (n < 1 || (unsigned)n >= dstsize || dst == NULL) return n;
  return brunicode_normcpostd_utf8(dst, n);
}
