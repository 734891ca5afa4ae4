// bruuid: 16-byte ids in text form, random ids, and hashing and comparing
// ids.  No structure is imposed on the bytes: random ids carry no version or
// variant bits.  The text form is 32 lower-case hex digits, grouped 8-4-4-4-12
// with "-" unless the plain form is asked for.
#ifndef BRUUID_H
#define BRUUID_H

#include <stdint.h>

#include "brerror.h"

enum {
  BRUUID_FLAG_PLAIN = 1,  // 32 digits without dashes
};

// Formats id with "%02x" per byte, 36 characters in groups or 32 plain.
// Writes at most size bytes including the terminator (nothing when size <= 0)
// and returns the length of the full text, 36 or 32, even when it was cut.
int bruuid_to_string(const unsigned char id[16], char* buf, int size, unsigned flags);

// Reads two hex digits (either case) per byte, skipping "-", until 16 bytes
// are filled or the text ends; bytes beyond the end of the text keep their
// value.  Returns 0, or BRERR_UNSPECIFIED at any other character (a text ending inside a
// byte included), out then untouched.
BR_MUST_CHECK brerror_t bruuid_from_string(const char* text, unsigned char out[16]);

// 16 bytes from the seeded generator ctx, or from a temporary generator when
// ctx is NULL.  Returns 0, or the failure to make the temporary generator
// (out then untouched).
BR_MUST_CHECK brerror_t bruuid_generate_random(int* ctx, unsigned char out[16]);

// A random id as above, formatted by bruuid_to_string with size and flags;
// returns that function's result, or the failure of bruuid_generate_random
// (buf then untouched).
int bruuid_generate_randomstr(int* ctx, char* buf, int size, unsigned flags);

// memcmp over the 16 bytes.
int bruuid__compare(const unsigned char a[16], const unsigned char b[16]);
// The 32-bit sum of the id's four 32-bit words, read in host order.
uint32_t bruuid__hash(const unsigned char id[16]);

#endif
