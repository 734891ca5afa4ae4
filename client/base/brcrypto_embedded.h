// brcrypto_embedded: message digests (SHA-1, MD5, MD4, HMAC-SHA1) and a small
// seeded generator of random bytes, with no outside library.
//
// The digests follow FIPS 180 (SHA-1), RFC 1321 (MD5), RFC 1320 (MD4) and
// RFC 2104 (HMAC) to the bit.  The generator makes ids, not secrets: it is the
// C library's rand_r over a 32-bit seed.
//
// The one-shot functions keep no state and may run on any thread; a digest
// object and a generator belong to one thread at a time.
#ifndef BRCRYPTO_EMBEDDED_H
#define BRCRYPTO_EMBEDDED_H

#include <stddef.h>

#include "brerror.h"

#define BRCRYPTO_SHA1_LEN 20
#define BRCRYPTO_MD5_LEN 16
#define BRCRYPTO_MD4_LEN 16

// 1 (the default) lets SHA-1 use the processor's SHA instructions where it
// has them; 0 keeps it on the portable rounds.  Both give the same digests.
extern int g_brcrypto_sha1_hw;

// --- one-shot digests --------------------------------------------------------

// Writes the 20-byte SHA-1 digest of data[0..len) into out and returns 20.
// out NULL returns 20 and reads nothing; size below 20 returns BRERR_NOSPACE and writes
// nothing.
BR_MUST_CHECK brerror_t brcrypto_sha1(const char* data, unsigned len, unsigned char* out, unsigned size);

// The same for the 16-byte MD5 digest: out NULL returns 16, size below 16
// returns BRERR_NOSPACE and writes nothing, else writes the digest and returns 16.
BR_MUST_CHECK brerror_t brcrypto_md5(const char* data, unsigned len, unsigned char* out, unsigned size);

// HMAC-SHA1 of data[0..len) under key[0..keylen) (a key longer than the 64-byte
// block is first replaced by its SHA-1 digest; keylen below 0 counts as 0).
// The 20-byte result is written only when out is not NULL and size is at
// least 20; returns 20 in every case.
BR_MUST_CHECK brerror_t brcrypto__hmac_sha1(const char* key, int keylen, const char* data, unsigned len,
                              unsigned char* out, unsigned size);

// 1 when a[0..alen) and b[0..blen) are the same bytes, else 0, in a time
// that depends on the lengths only: for secrets (credentials, MACs), which
// an early exit would give away one byte at a time.
int brcrypto__sameBytes(const void* a, size_t alen, const void* b, size_t blen);

// --- incremental digest objects ----------------------------------------------

struct brcryptoDigest_s;

// Creates a digest object for algorithm "SHA1", "MD5" or "MD4" (exact case)
// in *out and returns 0; context is not used.  Returns BRERR_NOMEM (out untouched)
// when the allocation fails, BRERR_INVAL when out is NULL.  Any other algorithm name
// is a programming error: it logs "NO SUCH ALGORITHM" and aborts the process.
BR_MUST_CHECK brerror_t brcryptoDigest__create(void* context, brcryptoDigest_s** out, const char* algorithm);

// Feeds data[0..len) to the digest; 0.  Once the digest has been taken with
// getDigest, further data is ignored.
BR_MUST_CHECK brerror_t brcryptoDigest__addMessageData(brcryptoDigest_s* d, const char* data, unsigned len);

// Finishes the digest on the first call; later calls give the same bytes.
// Copies the digest into out when out is not NULL and size is at least the
// digest length; returns the digest length (20 or 16) in every case.
BR_MUST_CHECK brerror_t brcryptoDigest__getDigest(brcryptoDigest_s* d, unsigned char* out, unsigned size);

// Frees the object (NULL is allowed); 0.
BR_MUST_CHECK brerror_t brcryptoDigest__destroy(brcryptoDigest_s* d);

// --- seeded generator ----------------------------------------------------------

// Allocates a generator in *gen, seeded with 4 bytes of /dev/urandom, or with
// the monotonic millisecond tick when that cannot be read; 0.  Returns BRERR_NOMEM
// when the allocation fails and BRERR_INVAL when gen is NULL (*gen untouched).
BR_MUST_CHECK brerror_t brcrypto__initialize(int** gen);

// Fills out[0..len) with successive rand_r draws, 4 bytes per draw in the
// machine's byte order, the last draw cut to the bytes that remain.  Every
// draw is 31 random bits (0 to 0x7FFFFFFF).  Returns len; BRERR_INVAL when gen is NULL,
// or when len does not fit a brerror_t.
BR_MUST_CHECK brerror_t brcrypto__genrandom(int* gen, void* out, unsigned len);

// Frees the generator (NULL is allowed); 0.
BR_MUST_CHECK brerror_t brcrypto__shutdown(int* gen);

#endif
