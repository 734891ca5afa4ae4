/*
 * Converts 16-byte ids to and from hex text, draws random ones, and compares and hashes them. The
 * text of a random id comes from the binary generator followed by the formatter, and no state is
 * kept between calls.
 */
#include "bruuid.h"

#include <stdio.h>
#include <string.h>

#include "brcrypto_embedded.h"
#include "brutil.h"

int bruuid_to_string(const unsigned char id[16], char* buf, int size, unsigned flags) {
  char text[37];
  int n = 0;
  for (int i = 0; i < 16; ++i) {
    if (!(flags & BRUUID_FLAG_PLAIN) && (i == 4 || i == 6 || i == 8 || i == 10)) text[n++] = '-';
    n += snprintf(text + n, sizeof text - (size_t)n, "%02x", id[i]);
  }
  if (size > 0) {
    // The cut keeps one byte for the terminator: size 10 gives the first nine characters.
    const int copy = n < size - 1 ? n : size - 1;
    memcpy(buf, text, (size_t)copy);
    buf[copy] = '\0';
  }
  return n;
}

BR_MUST_CHECK brerror_t bruuid_from_string(const char* text, unsigned char out[16]) {
  // A local takes the parse, so a failure part way leaves out as it was.
  unsigned char id[16];
  const int n = brutil_parseHexString(text, id, 16);
  if (n < 0) return BRERR_UNSPECIFIED;
  memcpy(out, id, (size_t)n);
  return 0;
}

BR_MUST_CHECK brerror_t bruuid_generate_random(int* ctx, unsigned char out[16]) {
  // ctx itself stays NULL, which later marks the generator as temporary and due for shutdown.
  int* gen = ctx;
  if (gen == NULL) {
    const brerror_t rc = brcrypto__initialize(&gen);
    if (rc < 0) return rc;
  }
  const brerror_t drawn = brcrypto__genrandom(gen, out, 16);
  if (ctx == NULL) brerror__discard(brcrypto__shutdown(gen));  // frees the generator; returns 0 by contract
  return drawn < 0 ? drawn : BRERR_NONE;
}

int bruuid_generate_randomstr(int* ctx, char* buf, int size, unsigned flags) {
  unsigned char id[16];
  const brerror_t rc = bruuid_generate_random(ctx, id);
  if (rc < 0) return rc;
  return bruuid_to_string(id, buf, size, flags);
}

int bruuid__compare(const unsigned char a[16], const unsigned char b[16]) {
  return memcmp(a, b, 16);
}

uint32_t bruuid__hash(const unsigned char id[16]) {
  uint32_t w[4];
  memcpy(w, id, sizeof w);
  // The sum wraps, and ids with the same words in another order collide, so equality needs
  // bruuid__compare.
  return w[0] + w[1] + w[2] + w[3];
}
