// brstr: the library's own small string toolkit.
//
// Used instead of the C library wherever the system needs fixed rules: path
// canonicalisation, case-insensitive comparison, bounded appending, number
// parsing with its own base rules and digit caps, trimming, fixed-width
// number formatting, memory duplication and search, and conversions between
// UTF-8, host-order UCS-2 and ISO Latin-1.  Everything works on bytes in the
// "C" locale's classes and takes no lock.  Log lines go to "BRSTR" and "UTF8".
#ifndef BRSTR_H
#define BRSTR_H

#include <stdint.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brerror.h"

// One byte of UTF-8 text.
typedef char brchar_t;

// "0123456789abcdef": every hex output of the library is lower case.
extern const char brstring_hexdigits[17];

// The value of one hexadecimal digit (either case), or -1 for any other
// byte.  The one decoder of the library: URLs, JSON escapes, number parsing
// and hex strings all read their digits through it.
static inline int brstrhexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offset (0 to 7) of the first of the eight bytes at p that is below
// 0x20 or equals a, b or c; 8 when none is.  The one scanner of JSON texts:
// the reader looks for the end of a string and the writer for the first
// byte to escape eight bytes at a time, since paths and names run long
// between such bytes.  Only the lowest marked byte of each test is exact
// (a borrow may mark later ones), which is the one taken.
static inline unsigned brstr__firstCtlOr3(const char* p, unsigned char a, unsigned char b, unsigned char c) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t w;
  __builtin_memcpy(&w, p, sizeof w);
  const uint64_t xa = w ^ (ones * a), xb = w ^ (ones * b), xc = w ^ (ones * c);
  const uint64_t marks = (((w - ones * 0x20) & ~w) | ((xa - ones) & ~xa) | ((xb - ones) & ~xb) |
                          ((xc - ones) & ~xc)) & highs;
  return marks ? (unsigned)__builtin_ctzll(marks) >> 3 : 8;
#else
  for (unsigned i = 0; i < 8; i++) {
    const unsigned char x = (unsigned char)p[i];
    if (x < 0x20 || x == a || x == b || x == c) return i;
  }
  return 8;
#endif
}

// The same test over sixteen bytes at p: the offset (0 to 15) of the first
// byte below 0x20 or equal to a, b or c, 16 when none is.  Exact for every
// byte; with SSE2 (every x86-64) one compare per class, else two steps of
// the eight-byte form.
static inline unsigned brstr__firstCtlOr3x16(const char* p, unsigned char a, unsigned char b, unsigned char c) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128((const __m128i*)(const void*)p);
  const __m128i ctl = _mm_set1_epi8(0x1f);
  __m128i m = _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl);  // v <= 0x1f, unsigned
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8((char)a)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8((char)b)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8((char)c)));
  const unsigned bits = (unsigned)_mm_movemask_epi8(m);
  return bits ? (unsigned)__builtin_ctz(bits) : 16;
#else
  const unsigned i = brstr__firstCtlOr3(p, a, b, c);
  return i < 8 ? i : 8 + brstr__firstCtlOr3(p + 8, a, b, c);
#endif
}

// ---- Paths and comparison -------------------------------------------------

// Canonicalises path in place: drops a leading "./", collapses "//", removes
// "/." components and a trailing "/", and folds "/.." into the component
// before it.  Returns 0, or BRERR_INVAL when ".." would climb above the first
// component (path may then be partly rewritten).  "/" alone becomes "".
BR_MUST_CHECK brerror_t brstrcanon(char* path);

// Compares lower-cased unsigned bytes; returns the difference of the first
// pair that differs (or of the terminators), 0 when a == b.
int brstrcasecmp(const char* a, const char* b);
// The same over at most n bytes; 0 when n is 0 or a == b.
int brstrncasecmp(const char* a, const char* b, unsigned n);

// Appends src to the NUL-terminated dst inside a buffer of size bytes, as much
// as fits with the terminator, and always terminates.  Returns dst, or NULL
// without touching anything when dst already holds size or more characters.
char* brstrcatn(char* dst, const char* src, unsigned size);

// ---- Number parsing -------------------------------------------------------
// These follow the library's rules, not strtoul's:
//  - leading white space is skipped;
//  - base 0: "0x"/"0X" means hex; a "0" followed by a digit is NOT octal: the
//    result is 0 with *end at that "0"; anything else is decimal;
//  - base 16: an optional "0x"/"0X" is skipped, then at most 8 (64-bit: 16)
//    hex digits are read;
//  - base 10: at most 10 (64-bit: 20) digits are read, wrapping silently;
//  - any other base: 0 with *end at the first non-blank character;
//  - *end (when end is not NULL) points after the last digit read.

uint32_t brstrtoul(const char* s, char** end, int base);
uint64_t brstrtoull(const char* s, char** end, int base);
// Skip white space, take one "+" or "-", parse the rest as above and negate
// for "-".
int32_t brstrtol(const char* s, char** end, int base);
int64_t brstrtoll(const char* s, char** end, int base);

// ---- Trimming and formatting ----------------------------------------------

// Returns a pointer past the leading white space of s and cuts its trailing
// white space by writing a NUL.  A string of at most one character after the
// leading skip is returned as it is.
char* brstrtrim(char* s);

// Formats value in radix 10 or 16 (lower case) into out, which must hold
// width + 1 bytes; returns the number of characters written (the output is
// always terminated).  width is clipped to 10 decimal or 8 hex positions.
// With pad != 0 the text is exactly width characters, right-aligned, pad to
// the left of the most significant digit; with pad == 0 it is the minimal
// digits.  Either way only the lowest width digits are kept.  Any other radix
// logs and returns BRERR_UNSUPPORTED without writing.
int brultostr(unsigned value, char* out, int width, int radix, char pad);
// The same for 64-bit values: at most 20 decimal or 16 hex positions, so out
// holds at least width + 1 bytes (21 for decimal widths above 20).  Any other
// radix logs "TODO: Implement radix %d in brultostr" and returns BRERR_UNSUPPORTED.
int brulltostr(uint64_t value, char* out, int width, unsigned radix, char pad);
// The same for 16-bit values (at most 5 decimal or 4 hex positions); an
// unsupported radix returns -1.
int brustostr(unsigned short value, char* out, int width, int radix, char pad);

// Lower-cases len bytes of text in place with the C library's tolower (len
// -1: up to the NUL).  Returns len, or 0 when len is below 1.
int brstrdowncase(char* text, int len);

// ---- Memory ---------------------------------------------------------------

// A malloc'ed copy of size bytes (release with free); NULL when src is NULL,
// size is 0 or the allocation fails.
void* brmemdup(const void* src, unsigned size);

// The first occurrence of the nlen (>= 1) bytes of needle in hay, tried at
// the start offsets 0 to haylen - nlen - 1: an occurrence that ends exactly at
// the last byte of hay is not found.  NULL when none or when haylen <= nlen.
void* brmemmem(const void* hay, unsigned haylen, const void* needle, unsigned nlen);

// ---- Character sets -------------------------------------------------------

// The number of 16-bit units before the terminating 0.
unsigned brucs2len(const unsigned short* s);

// Latin-1 to UTF-8 over at most srclen bytes, stopping at a NUL byte.  With
// dst, a character is written only when it fits with a byte left for the
// terminator (else the conversion stops, logged); dst NULL only counts.
// Returns the bytes produced plus one for the terminator, or, when no byte is
// left for a terminator within dstsize (in both modes), the bytes produced
// alone and no terminator.
unsigned brstr_latin1_to_utf8(const unsigned char* src, unsigned srclen, char* dst,
                              unsigned dstsize);

// Host-order UCS-2 to UTF-8 over count units ((unsigned)-1: up to the 0
// unit; otherwise stopping early at a 0 unit).  A leading 0xFEFF is skipped;
// a leading 0xFFFE (wrong byte order) is logged and gives 0, writing nothing.
// Surrogates are encoded one by one.  Returns the full UTF-8 length of the
// input without terminator, whether or not it fitted.  With dst, whole
// characters are written while they fit inside dstsize, then a terminator
// when a byte is left: an output that fills dstsize exactly is NOT
// terminated.
unsigned brstr_ucs2_to_utf8(const unsigned short* src, unsigned count, char* dst,
                            unsigned dstsize);

// The same for UTF-16: a surrogate pair becomes one 4-byte sequence and a
// lone half U+FFFD, so the output is always valid UTF-8.
unsigned brstr_utf16_to_utf8(const unsigned short* src, unsigned count, char* dst,
                             unsigned dstsize);

// Copies text that should be UTF-8 (at most srclen bytes, stopping at a NUL)
// into dst as valid UTF-8: each maximal ill-formed part (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF)
// becomes U+FFFD, as Python's "replace" decoding does.  Whole characters are
// written while they fit, then a terminator (dstsize at least 1).  Returns
// the bytes written without the terminator.
unsigned brstr_utf8_sanitize(const char* src, unsigned srclen, char* dst, unsigned dstsize);

// UTF-8 to host-order UCS-2 over at most srclen bytes, stopping at a NUL
// byte.  Returns the units produced plus one for the terminator (dst NULL
// only counts); at most dstcount units are stored, the terminator when room
// is left.  Stray continuation bytes and the lead bytes 0xFE/0xFF are taken
// as Latin-1; overlong forms are logged and used; a truncated sequence, a bad
// continuation byte or a character beyond the BMP is logged and ends the
// conversion.
unsigned brstr_utf8_to_ucs2(const char* src, unsigned srclen, unsigned short* dst,
                            unsigned dstcount);

#endif
