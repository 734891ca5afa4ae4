// zvaccesstoken: reads the user id and the token id out of a session token.
//
// The token (the valtoken the service issues at sign-in) is 70 characters of
// unpadded base64 in either alphabet, 52 bytes once decoded.  Only its layout
// is read here: nothing checks a signature or an expiry, so the result tells
// whose token it is, never whether it is genuine.  Everywhere else the token
// stays an opaque credential.
#ifndef ZVACCESSTOKEN_H
#define ZVACCESSTOKEN_H

#include <stdint.h>

#include "brerror.h"

#define ZVACCESSTOKEN_TEXT_LEN 70

struct ZVAccessToken_s {
  uint64_t reserved0;        // zero
  uint64_t id;               // the token's id
  unsigned char userid[16];  // the user's UUID, as raw bytes
  unsigned char reserved1[32];  // zero
};
static_assert(sizeof(ZVAccessToken_s) == 64, "callers pass the record with the size 64");

// Clears *out and fills it from the token text[0..len) (len < 0: strlen).
// Returns 0; BRERR_INVAL when out is NULL or size is not 64 (nothing written), and BRERR_INVAL
// with the record left cleared when the text is not exactly 70 base64
// characters or its kind byte is not one the service issues.
BR_MUST_CHECK brerror_t ZVAccessToken__parse(const char* text, int len, ZVAccessToken_s* out, int size);

#endif
