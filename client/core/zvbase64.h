// zvbase64: base64 text of binary values, in the standard alphabet or in this
// system's URL alphabet.
//
// The URL alphabet ends in '_' (62) and '-' (63): the reverse of RFC 4648's
// base64url, and what the service and the stored cname keys expect.  The
// decoder takes both alphabets at once, so it never needs to be told which.
#ifndef ZVBASE64_H
#define ZVBASE64_H

#include "brerror.h"

enum {
  ZVBASE64_FLAG_NOPAD = 0x1,  // leave out the '=' padding
  ZVBASE64_FLAG_URL = 0x2,    // '_' and '-' in place of '+' and '/'
};

// Encodes data[0..len) into out.  The required size is 4 * ceil(len / 3)
// characters, padded or not; out NULL returns it, a size below it returns BRERR_NOSPACE
// and writes nothing.  Every 3 bytes give 4 characters; a final 1 or 2 bytes
// give 2 or 3 characters followed by "==" or "=" unless ZVBASE64_FLAG_NOPAD
// is set.  A NUL follows when there is room for it.  Returns the number of
// characters written; BRERR_INVAL when len is negative or too large to count.
BR_MUST_CHECK brerror_t zvbase64__encode(const unsigned char* data, int len, unsigned char* out, int size,
                           int flags);

// Decodes text[0..len) (len < 0: strlen) into out.  The length is rounded up
// to a multiple of 4, the missing characters counting as padding; out NULL
// returns (rounded length / 4) * 3.  Each group of 4 gives 3 bytes, one fewer
// for each '=' or missing position, but at least 1; a '=' inside the text
// pads its own group and decoding goes on.  A byte outside both alphabets
// (bytes at or above 0x80 included) is logged under "BASE64" with its offset
// and gives BRERR_INVAL; an output that does not fit into size gives BRERR_NOSPACE.  On failure
// out is left as it was.  A NUL follows when there is room.  Returns the
// number of bytes written.
BR_MUST_CHECK brerror_t zvbase64__decode(const char* text, int len, char* out, unsigned size);

#endif
