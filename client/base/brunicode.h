// brunicode: brings a UTF-8 file name into the one composed form the drive
// keeps, whichever form the operating system or the service handed over.
//
// This is deliberately not full Unicode NFC, because names already stored at
// the service were made with these rules: marks are never reordered,
// composition knows no exclusions and no blocking, Hangul is left alone, and
// only the 53 characters of the class table count as marks.  Everything is
// reentrant: two constant tables, no state, no allocation.
//
// Conventions of every call:
// - lengths are bytes; an input length of -1 means up to the terminating NUL;
// - output is never NUL-terminated;
// - a NULL output, or one too small for the next character, is not written
//   to but the count still grows, so a call with NULL measures; callers must
//   check the answer against their buffer before using the text;
// - a malformed UTF-8 sequence stops the conversion after the text collected
//   so far is written, and the answer is the error, never a count.
// A segment (a starter and the marks after it) holds at most 16 code points;
// a longer run of marks is written through uncomposed.
#ifndef BRUNICODE_H
#define BRUNICODE_H

#include <stdint.h>

#include "brerror.h"

// One canonical mapping: second is 0 for a singleton.
struct brunicode_decomp_s {
  uint32_t cp;
  uint32_t first;
  uint32_t second;
};

// A mark of the class table (only membership matters).
struct brunicode_modchar_s {
  uint16_t cp;
  uint16_t cls;
};

// Canonical decompositions of Unicode 5.2 from U+00C0 to U+FB4E, without
// Hangul, sorted by code point (1491 entries).
extern const brunicode_decomp_s g_brunicode_decompchars[];
extern const int g_brunicode_decompchars_len;
// The 53 marks, sorted by code point.
extern const brunicode_modchar_s g_brunicode_modchars[];
extern const int g_brunicode_modchars_len;

#define BRUNICODE_SEGMENT_MAX 16

// Reads one code point from s (at most len bytes; -1: up to the NUL).
// Returns the bytes it takes (1 to 4), BRERR_INVAL for a bad lead or
// following byte, BRERR_RANGE when the sequence runs past len.  The value is
// assembled without further checks (overlong forms and surrogates pass).
// cp may be NULL; it is untouched on failure.
int brunicode_utf8cp(const unsigned char* s, int len, unsigned* cp);

// The UTF-8 length of cp: 0 for U+FEFF (byte-order marks are dropped), 1 to
// 4 below U+110000, else BRERR_INVAL.  Writes only when out is not NULL and
// size holds the whole encoding.
int brunicode_cptoutf8(unsigned cp, unsigned char* out, unsigned size);

// Writes the full canonical decomposition of cp (the character itself when
// it has none) into out and returns the number of code points.  When more
// than space code points would result, returns BRERR_NOSPACE and writes
// nothing.
int brunicode_decompose_cp(unsigned cp, unsigned* out, int space);

// Decomposes every character of src; returns the bytes of the result.
int brunicode_decompose_utf8(const char* src, int srclen, char* dst, unsigned dstsize);

// Composes one segment in place (cps[0] absorbs, one after another, every
// later code point it has a composition with); returns the new count.
int brunicode_compose_cpn(unsigned* cps, int n);

// Composes the decomposed text in buf in place (the text never grows);
// returns its new length in bytes.
int brunicode_normcpostd_utf8(char* buf, int len);

// Decomposes src into dst and, when that gave at least 1 and fewer than
// dstsize bytes, composes dst in place and answers the composed length.
// Otherwise answers the decomposition's result: an error, 0 for an empty
// name, or the size the decomposed text needs (dst then holds nothing usable).
int brunicode_normalizec_utf8(const char* src, int srclen, char* dst, unsigned dstsize);

#endif
