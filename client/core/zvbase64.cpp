/*
 * Converts between bytes and base64 text in two alphabets. The encoder picks one by flag, while
 * the decoder uses a single table, built at compile time, that accepts both. Decoding runs in two
 * passes: measure checks each character and counts the output, and decode_checked writes only once
 * the result is known to be valid and to fit.
 */
#include "zvbase64.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "brlog.h"

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

constexpr signed char kIllegal = -1;
constexpr signed char kPad = -2;

// Sextet value of every byte for either alphabet; kPad for '=', kIllegal for
// everything else.
struct DecodeTable {
  // The initializer is needed because, before C++20, a constexpr constructor has to find every
  // member initialized.
  signed char v[256] = {};
  constexpr DecodeTable() {
    for (int i = 0; i < 256; i++) v[i] = kIllegal;
    for (int i = 0; i < 64; i++) {
      v[(unsigned char)kStandard[i]] = (signed char)i;
      // The alphabets agree on values 0 to 61, so this second store changes nothing there and only
      // adds '_' and '-'.
      v[(unsigned char)kUrl[i]] = (signed char)i;
    }
    v[(unsigned char)'='] = kPad;
  }
};

constexpr DecodeTable kDecode;

// Bytes one group of 4 positions gives: one fewer per pad, at least 1.
int group_bytes(int npad) { return npad >= 3 ? 1 : 3 - npad; }

int pads_in_group(const char* text, int len, int start) {
  int npad = 0;
  for (int i = start; i < start + 4; i++)
    if (i >= len || text[i] == '=') npad++;
  return npad;
}

// Checks every character and counts the bytes the text decodes to; -6 (after
// logging the first bad character) when one is outside the alphabets.
BR_MUST_CHECK brerror_t measure(const char* text, int len, int* nbytes) {
  for (int i = 0; i < len; i++) {
    const unsigned char c = (unsigned char)text[i];
    if (kDecode.v[c] == kIllegal) {
      __brlog("BASE64", BRLOG_SEVERITY_ERROR, "Illegal Base 64 character '%c' (0x%02x) at offset %d\n", c, c, i);
      return BRERR_INVAL;
    }
  }
  int n = 0;
  for (int start = 0; start < len; start += 4) n += group_bytes(pads_in_group(text, len, start));
  *nbytes = n;
  return 0;
}

// Decodes text already checked by measure; padding positions count as zero.
void decode_checked(const char* text, int len, unsigned char* out) {
  for (int start = 0; start < len; start += 4) {
    uint32_t bits = 0;
    for (int i = start; i < start + 4; i++) {
      const signed char v = i < len ? kDecode.v[(unsigned char)text[i]] : kPad;
      // A pad still shifts in six zero bits, which keeps the other characters of the group in
      // their places. "TQ==" gives 19 and 16, so bits is 0x4D0000 and the single output byte is
      // 0x4D.
      bits = (bits << 6) | (uint32_t)(v >= 0 ? v : 0);
    }
    const int n = group_bytes(pads_in_group(text, len, start));
    for (int k = 0; k < n; k++) *out++ = (unsigned char)(bits >> (16 - 8 * k));
  }
}

}  // namespace

brerror_t zvbase64__encode(const unsigned char* data, int len, unsigned char* out, int size,
                           int flags) {
  if (len < 0 || (data == NULL && len > 0)) return BRERR_INVAL;
  // Computed in 64 bits because len + 2 and the product could overflow an int. For len 4 this is 4
  // * (6 / 3) = 8.
  const int64_t required64 = 4 * (((int64_t)len + 2) / 3);
  if (required64 > INT_MAX) return BRERR_INVAL;
  const int required = (int)required64;
  if (out == NULL) return required;
  if (size < required) return BRERR_NOSPACE;

  const char* alphabet = (flags & ZVBASE64_FLAG_URL) ? kUrl : kStandard;
  const bool pad = (flags & ZVBASE64_FLAG_NOPAD) == 0;
  int w = 0;
  int i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t bits = ((uint32_t)data[i] << 16) | ((uint32_t)data[i + 1] << 8) | data[i + 2];
    out[w++] = (unsigned char)alphabet[(bits >> 18) & 63];
    out[w++] = (unsigned char)alphabet[(bits >> 12) & 63];
    out[w++] = (unsigned char)alphabet[(bits >> 6) & 63];
    out[w++] = (unsigned char)alphabet[bits & 63];
  }
  const int rest = len - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte 0x4D gives the values 19 and 16, hence
    // "TQ" and then "==" when padding is on.
    const uint32_t bits = ((uint32_t)data[i] << 16) | (rest == 2 ? (uint32_t)data[i + 1] << 8 : 0);
    out[w++] = (unsigned char)alphabet[(bits >> 18) & 63];
    out[w++] = (unsigned char)alphabet[(bits >> 12) & 63];
    if (rest == 2) out[w++] = (unsigned char)alphabet[(bits >> 6) & 63];
    if (pad) {
      out[w++] = '=';
      if (rest == 1) out[w++] = '=';
    }
  }
  if (pad && w != required)
    __brlog("BASE64", BRLOG_SEVERITY_ERROR, "Goofey error in base64 encode: %d!=%d (%d, %d)\n", w, required, len, len);
  if (w < size) out[w] = '\0';
  return w;
}

brerror_t zvbase64__decode(const char* text, int len, char* out, unsigned size) {
  if (text == NULL && len != 0) return BRERR_INVAL;
  if (len < 0) {
    const size_t n = strlen(text);
    if (n > (size_t)INT_MAX) return BRERR_INVAL;
    len = (int)n;
  }
  // An upper bound that looks at no character: for 5 characters it is 6, while decoding them
  // yields 3 + 1 = 4 bytes.
  if (out == NULL) return (int)(((int64_t)len + 3) / 4 * 3);
  int nbytes = 0;
  brerror_t rc = measure(text, len, &nbytes);
  if (rc < 0) return rc;
  if ((unsigned)nbytes > size) return BRERR_NOSPACE;
  decode_checked(text, len, (unsigned char*)out);
  if ((unsigned)nbytes < size) out[nbytes] = '\0';
  return nbytes;
}
