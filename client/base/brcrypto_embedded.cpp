/*
 * Computes SHA-1, MD5 and MD4 digests and HMAC-SHA1, and adds a seeded number generator and a byte
 * comparison. An init function gives a digest record its start words, digest length and add and
 * finish functions; from then on the three algorithms share one path. Added data goes through a
 * common 64-byte buffer to the algorithm's block function, and taking the digest pads the message
 * and writes out the state words. The order is init, any number of adds, then the digest, after
 * which a digest object ignores further data. The generator shares nothing with the digests: its
 * whole state is one int that the caller holds.
 */
#include "brcrypto_embedded.h"

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brlog.h"
#include "brthread.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// Zero forces the portable SHA-1 code; any other value allows the processor's SHA instructions
// where they exist. It is read at every compression, so a change takes effect at the next one,
// even in the middle of a message, because both paths keep the state in the same form.
int g_brcrypto_sha1_hw = 1;

// The record behind a digest object; the one-shot functions keep one on the
// stack.  Invariant: fill < 64 between calls, so a whole block is always
// compressed as soon as it is complete.
struct brcryptoDigest_s {
  // SHA-1 uses all five words; MD5 and MD4 use the first four.
  uint32_t state[5];
  unsigned char block[64];
  unsigned fill;
  // Message length so far in bits, modulo 2^64. Padding needs it at the end, and the padding bytes
  // themselves are not counted.
  uint64_t bits;
  // Set once the digest has been written; state and block are then used up and must not be fed
  // again.
  int finished;
  unsigned digest_len;
  unsigned char digest[BRCRYPTO_SHA1_LEN];
  // Both are set by the init functions and must belong to the same algorithm, since they fix the
  // block function and the byte order of the padding.
  void (*add)(brcryptoDigest_s* d, const unsigned char* data, size_t len);
  void (*finish)(brcryptoDigest_s* d);
};

namespace {

// Folds nblocks blocks of 64 bytes at p into state. The pointer p needs no alignment, and the
// state is carried from block to block, so one call for many blocks equals many calls for one.
typedef void (*compress_t)(uint32_t* state, const unsigned char* p, size_t nblocks);

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reading byte by byte works at any address and on a host of either byte order. The casts come
// before the shifts because a byte promoted to int could overflow when shifted by 24.
inline uint32_t load_be32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// MD5 and MD4 read their words lowest byte first, where SHA-1 reads them highest byte first.
inline uint32_t load_le32(const unsigned char* p) {
  return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

inline void store_be32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

// --- SHA-1 ---------------------------------------------------------------------

// Rounds are written with rotating variable names so that no register moves
// are needed between rounds; the schedule lives in a 16-word ring.
#define SHA1_W(i)                                                                      \
  ((i) < 16 ? w[(i)&15]                                                                \
            : (w[(i)&15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ \
                                   w[(i)&15],                                          \
                               1)))
// Where a bit of b is 1 the result takes c's bit, otherwise d's, with one operation fewer than the
// textbook form.
#define SHA1_F1(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority of b, c and d. The two halves never have the same bit set, as one needs b and c
// both 1 and the other needs them different, so the addition cannot carry and equals an OR.
#define SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// From round 16 on SHA1_W overwrites a word of the ring, so it must be expanded exactly once per
// round and the rounds must run in ascending order. Round 16, for example, combines w[13], w[8],
// w[2] and w[0] and stores the result in w[0], which is not needed again in its old form.
#define SHA1_ROUND(F, K, a, b, c, d, e, i)         \
  do {                                             \
    e += rol(a, 5) + F(b, c, d) + (K) + SHA1_W(i); \
    b = rol(b, 30);                                \
  } while (0)
// Each round shifts the roles by one name, so after five rounds every variable is back in its own
// role. That is why groups of five can follow one another with the same argument order.
#define SHA1_R5(F, K, i)                      \
  SHA1_ROUND(F, K, a, b, c, d, e, (i));       \
  SHA1_ROUND(F, K, e, a, b, c, d, (i) + 1);   \
  SHA1_ROUND(F, K, d, e, a, b, c, (i) + 2);   \
  SHA1_ROUND(F, K, c, d, e, a, b, (i) + 3);   \
  SHA1_ROUND(F, K, b, c, d, e, a, (i) + 4)
#define SHA1_R20(F, K, i) \
  SHA1_R5(F, K, (i));     \
  SHA1_R5(F, K, (i) + 5); \
  SHA1_R5(F, K, (i) + 10); \
  SHA1_R5(F, K, (i) + 15)

// Portable SHA-1. The working variables stay in locals over all blocks and go back to state only
// at the end.
void sha1_blocks(uint32_t* state, const unsigned char* p, size_t nblocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (; nblocks > 0; nblocks--, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    // The values from before the block are added back after its 80 rounds; the sum is the state
    // for the next block.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    SHA1_R20(SHA1_F1, 0x5A827999u, 0);
    SHA1_R20(SHA1_F2, 0x6ED9EBA1u, 20);
    SHA1_R20(SHA1_F3, 0x8F1BBCDCu, 40);
    SHA1_R20(SHA1_F2, 0xCA62C1D6u, 60);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

#if defined(__x86_64__)
// The processor's SHA extensions run four rounds per instruction; files are
// hashed on the upload path, where this doubles the throughput.  The message
// words sit in the high lanes first, as the instructions expect.
#define SHA1NI_GROUP(g, f)                                                            \
  do {                                                                                \
    if ((g) >= 4)                                                                     \
      m[(g)&3] = _mm_sha1msg2_epu32(                                                  \
          _mm_xor_si128(_mm_sha1msg1_epu32(m[(g)&3], m[((g) + 1) & 3]), m[((g) + 2) & 3]), \
          m[((g) + 3) & 3]);                                                          \
    const __m128i ev =                                                                \
        (g) == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(esave, m[(g)&3]);    \
    esave = abcd;                                                                     \
    abcd = _mm_sha1rnds4_epu32(abcd, ev, f);                                          \
  } while (0)
// One group is four rounds, so five groups cover the 20 rounds that share a function and constant,
// selected by f from 0 to 3. Group g reuses message vector g & 3, so the groups must run in order
// from 0 to 19.
#define SHA1NI_GROUP5(g, f) \
  SHA1NI_GROUP((g), f);     \
  SHA1NI_GROUP((g) + 1, f); \
  SHA1NI_GROUP((g) + 2, f); \
  SHA1NI_GROUP((g) + 3, f); \
  SHA1NI_GROUP((g) + 4, f)

// The target attribute lets the compiler use these instructions in this function alone. Calling it
// on a processor without them would fault, so sha1_compress checks cpu_has_sha first.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_hw(uint32_t* state,
                                                                 const unsigned char* p,
                                                                 size_t nblocks) {
  // Reverses all 16 bytes of a vector: this turns the big-endian words into host order and also
  // puts the first word into the highest lane.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // Shuffle 0x1B reverses the four lanes, so state[0] lands in the highest one; the same shuffle
  // undoes this before the store.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)state), 0x1B);
  // The fifth word sits in the highest lane with zeros below it, so that adding m[0] in group 0
  // changes only the lane of the first round.
  __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
  for (; nblocks > 0; nblocks--, p += 64) {
    const __m128i abcd0 = abcd, e00 = e0;
    __m128i m[4], esave;
    for (int i = 0; i < 4; i++)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * i)), reverse);
    SHA1NI_GROUP5(0, 0);
    SHA1NI_GROUP5(5, 1);
    SHA1NI_GROUP5(10, 2);
    SHA1NI_GROUP5(15, 3);
    // After four rounds the new e is the old a rotated by 30. esave holds the state from before
    // the last group, so this instruction derives e from it and adds the block's starting e in one
    // step.
    e0 = _mm_sha1nexte_epu32(esave, e00);
    abcd = _mm_add_epi32(abcd, abcd0);
  }
  _mm_storeu_si128((__m128i*)state, _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

// True only if the processor has every extension that sha1_blocks_hw is compiled for. A failing
// query means the leaf does not exist and counts as no support.
bool cpu_has_sha() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // These two bits must be taken before the second query, which overwrites c.
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}
#endif

void sha1_compress(uint32_t* state, const unsigned char* p, size_t nblocks) {
#if defined(__x86_64__)
  // Asked once, at the first compression; initialization of a local static is thread-safe in C++.
  static const bool has_sha = cpu_has_sha();
  if (has_sha && g_brcrypto_sha1_hw) {
    sha1_blocks_hw(state, p, nblocks);
    return;
  }
#endif
  sha1_blocks(state, p, nblocks);
}

// --- MD5 -------------------------------------------------------------------------

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Here z selects: a 1 bit takes x, a 0 bit takes y.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// xt is the message word with the step's constant already added. The rotation comes after the sum,
// and b is added last.
#define MD5_STEP(F, a, b, c, d, xt, s) \
  do {                                 \
    a += F(b, c, d) + (xt);            \
    a = rol(a, s) + b;                 \
  } while (0)

// The steps are written out in full, with the roles turning a, d, c, b. For i from 0 to 15 the
// four rounds read word i, 5i+1, 3i+5 and 7i, each modulo 16; the second round thus starts with
// words 1, 6, 11 and 0.
void md5_blocks(uint32_t* state, const unsigned char* p, size_t nblocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; nblocks > 0; nblocks--, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    MD5_STEP(MD5_F, a, b, c, d, x[0] + 0xd76aa478u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1] + 0xe8c7b756u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2] + 0x242070dbu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3] + 0xc1bdceeeu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4] + 0xf57c0fafu, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5] + 0x4787c62au, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6] + 0xa8304613u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7] + 0xfd469501u, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8] + 0x698098d8u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9] + 0x8b44f7afu, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10] + 0xffff5bb1u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11] + 0x895cd7beu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12] + 0x6b901122u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13] + 0xfd987193u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14] + 0xa679438eu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15] + 0x49b40821u, 22);
    MD5_STEP(MD5_G, a, b, c, d, x[1] + 0xf61e2562u, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6] + 0xc040b340u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11] + 0x265e5a51u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0] + 0xe9b6c7aau, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5] + 0xd62f105du, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10] + 0x02441453u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15] + 0xd8a1e681u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4] + 0xe7d3fbc8u, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9] + 0x21e1cde6u, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14] + 0xc33707d6u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3] + 0xf4d50d87u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8] + 0x455a14edu, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13] + 0xa9e3e905u, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2] + 0xfcefa3f8u, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7] + 0x676f02d9u, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12] + 0x8d2a4c8au, 20);
    MD5_STEP(MD5_H, a, b, c, d, x[5] + 0xfffa3942u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8] + 0x8771f681u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11] + 0x6d9d6122u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14] + 0xfde5380cu, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1] + 0xa4beea44u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4] + 0x4bdecfa9u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7] + 0xf6bb4b60u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10] + 0xbebfbc70u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13] + 0x289b7ec6u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0] + 0xeaa127fau, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3] + 0xd4ef3085u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6] + 0x04881d05u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9] + 0xd9d4d039u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12] + 0xe6db99e5u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15] + 0x1fa27cf8u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2] + 0xc4ac5665u, 23);
    MD5_STEP(MD5_I, a, b, c, d, x[0] + 0xf4292244u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7] + 0x432aff97u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14] + 0xab9423a7u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5] + 0xfc93a039u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12] + 0x655b59c3u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3] + 0x8f0ccc92u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10] + 0xffeff47du, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1] + 0x85845dd1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8] + 0x6fa87e4fu, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15] + 0xfe2ce6e0u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6] + 0xa3014314u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13] + 0x4e0811a1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4] + 0xf7537e82u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11] + 0xbd3af235u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2] + 0x2ad7d2bbu, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9] + 0xeb86d391u, 21);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

// --- MD4 -------------------------------------------------------------------------

// MD4 is kept for old peers only and is never on a hot path, so its rounds
// are table-driven rather than unrolled.
const unsigned char kMd4Order[3][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15},
};
// Four shifts per round, used in turn by step number modulo 4.
const unsigned char kMd4Shift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
const uint32_t kMd4Add[3] = {0, 0x5A827999u, 0x6ED9EBA1u};

// Round 0 selects y or z by x, round 1 takes the majority, and round 2 is the exclusive or of all
// three.
uint32_t md4_f(int round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0:
      return (x & y) | (~x & z);
    case 1:
      return (x & y) | (x & z) | (y & z);
    default:
      return x ^ y ^ z;
  }
}

void md4_blocks(uint32_t* state, const unsigned char* p, size_t nblocks) {
  for (; nblocks > 0; nblocks--, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
    // v[0..3] are a, b, c, d; each step updates the word that the rotation
    // of the standard's step list names first.
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 16; i++) {
        // Gives 0, 3, 2, 1 and repeats. In step 1, for example, v[3] is updated from v[0], v[1]
        // and v[2], which stand in for b, c and d.
        const int ia = (16 - i) & 3;
        uint32_t& a = v[ia];
        const uint32_t b = v[(ia + 1) & 3], c = v[(ia + 2) & 3], d = v[(ia + 3) & 3];
        a = rol(a + md4_f(round, b, c, d) + x[kMd4Order[round][i]] + kMd4Add[round],
                kMd4Shift[round][i & 3]);
      }
    }
    for (int i = 0; i < 4; i++) state[i] += v[i];
  }
}

// --- the shared block buffer ------------------------------------------------------

void feed(brcryptoDigest_s* d, const unsigned char* data, size_t len, compress_t compress) {
  d->bits += (uint64_t)len << 3;
  if (d->fill > 0) {
    size_t take = 64 - d->fill;
    if (take > len) take = len;
    memcpy(d->block + d->fill, data, take);
    d->fill += (unsigned)take;
    data += take;
    len -= take;
    // The data ran out before the block was full, so nothing can be compressed yet.
    if (d->fill < 64) return;
    compress(d->state, d->block, 1);
    d->fill = 0;
  }
  if (len >= 64) {
    compress(d->state, data, len / 64);
    // Clears the low six bits of len, which gives the number of bytes just compressed.
    data += len & ~(size_t)63;
    len &= 63;
  }
  // Fewer than 64 bytes are left here and the buffer is empty, so they always fit.
  memcpy(d->block, data, len);
  d->fill = (unsigned)len;
}

// Appends 0x80, zeros and the 64-bit message length in bits, so that the
// padded message is a whole number of blocks.
void pad(brcryptoDigest_s* d, compress_t compress, bool big_endian) {
  const uint64_t bits = d->bits;
  // There is always room for this byte, because fill is below 64 between calls.
  d->block[d->fill++] = 0x80;
  // The length needs bytes 56 to 63. A 55-byte message ends at fill 56 and still fits in one
  // block; a 56-byte message reaches 57, so this block is filled with zeros and the length goes
  // into another one.
  if (d->fill > 56) {
    memset(d->block + d->fill, 0, 64 - d->fill);
    compress(d->state, d->block, 1);
    d->fill = 0;
  }
  memset(d->block + d->fill, 0, 56 - d->fill);
  for (int i = 0; i < 8; i++) {
    // SHA-1 stores the length highest byte first, MD5 and MD4 lowest byte first. For a 3-byte
    // message, 24 bits, the value 24 lands in byte 63 or in byte 56 respectively.
    const int shift = big_endian ? 56 - 8 * i : 8 * i;
    d->block[56 + i] = (unsigned char)(bits >> shift);
  }
  compress(d->state, d->block, 1);
  d->fill = 0;
}

void sha1_add(brcryptoDigest_s* d, const unsigned char* data, size_t len) {
  feed(d, data, len, sha1_compress);
}

void sha1_finish(brcryptoDigest_s* d) {
  pad(d, sha1_compress, true);
  for (int i = 0; i < 5; i++) store_be32(d->digest + 4 * i, d->state[i]);
}

void md5_add(brcryptoDigest_s* d, const unsigned char* data, size_t len) {
  feed(d, data, len, md5_blocks);
}

void md5_finish(brcryptoDigest_s* d) {
  pad(d, md5_blocks, false);
  for (int i = 0; i < 4; i++) store_le32(d->digest + 4 * i, d->state[i]);
}

void md4_add(brcryptoDigest_s* d, const unsigned char* data, size_t len) {
  feed(d, data, len, md4_blocks);
}

void md4_finish(brcryptoDigest_s* d) {
  pad(d, md4_blocks, false);
  for (int i = 0; i < 4; i++) store_le32(d->digest + 4 * i, d->state[i]);
}

// Sets the four start words that all three algorithms share; SHA-1 adds a fifth. Clearing the
// whole record makes it usable on fresh memory and also resets one that was used before.
void init_md(brcryptoDigest_s* d) {
  memset(d, 0, sizeof(*d));
  d->state[0] = 0x67452301u;
  d->state[1] = 0xEFCDAB89u;
  d->state[2] = 0x98BADCFEu;
  d->state[3] = 0x10325476u;
}

void init_sha1(brcryptoDigest_s* d) {
  init_md(d);
  d->state[4] = 0xC3D2E1F0u;
  d->digest_len = BRCRYPTO_SHA1_LEN;
  d->add = sha1_add;
  d->finish = sha1_finish;
}

void init_md5(brcryptoDigest_s* d) {
  init_md(d);
  d->digest_len = BRCRYPTO_MD5_LEN;
  d->add = md5_add;
  d->finish = md5_finish;
}

void init_md4(brcryptoDigest_s* d) {
  init_md(d);
  d->digest_len = BRCRYPTO_MD4_LEN;
  d->add = md4_add;
  d->finish = md4_finish;
}

// Padding changes the state, so finishing twice would give a different digest. The flag makes
// every later call leave the stored digest as it is.
void take_digest(brcryptoDigest_s* d) {
  if (!d->finished) {
    d->finish(d);
    d->finished = 1;
  }
}

void sha1_oneshot(const void* data, size_t len, unsigned char* out) {
  brcryptoDigest_s d;
  init_sha1(&d);
  sha1_add(&d, (const unsigned char*)data, len);
  take_digest(&d);
  memcpy(out, d.digest, BRCRYPTO_SHA1_LEN);
}

}  // namespace

// Returns the digest length, not 0, on success. A null out only asks for that length and hashes
// nothing; a buffer that is too small gets BRERR_NOSPACE and is not written.
BR_MUST_CHECK brerror_t brcrypto_sha1(const char* data, unsigned len, unsigned char* out, unsigned size) {
  if (out == NULL) return BRCRYPTO_SHA1_LEN;
  if (size < BRCRYPTO_SHA1_LEN) return BRERR_NOSPACE;
  sha1_oneshot(data, len, out);
  return BRCRYPTO_SHA1_LEN;
}

// Follows the same conventions for out, size and result as brcrypto_sha1.
BR_MUST_CHECK brerror_t brcrypto_md5(const char* data, unsigned len, unsigned char* out, unsigned size) {
  if (out == NULL) return BRCRYPTO_MD5_LEN;
  if (size < BRCRYPTO_MD5_LEN) return BRERR_NOSPACE;
  brcryptoDigest_s d;
  init_md5(&d);
  md5_add(&d, (const unsigned char*)data, len);
  take_digest(&d);
  memcpy(out, d.digest, BRCRYPTO_MD5_LEN);
  return BRCRYPTO_MD5_LEN;
}

// Hashes the inner pad and the message, then the outer pad and that first digest. A null out or a
// small buffer yields the digest length with nothing written, so the caller must pass enough room
// to get a result.
brerror_t brcrypto__hmac_sha1(const char* key, int keylen, const char* data, unsigned len,
                              unsigned char* out, unsigned size) {
  if (out == NULL || size < BRCRYPTO_SHA1_LEN) return BRCRYPTO_SHA1_LEN;
  unsigned char k[64] = {0};
  // HMAC works with a key of exactly one block. A longer key is replaced by its SHA-1 digest, a
  // shorter one is extended with the zeros already in k; a key of exactly 64 bytes is used as it
  // is, and a length of 0 or less means an empty key.
  if (keylen > 64) {
    sha1_oneshot(key, (size_t)keylen, k);
  } else if (keylen > 0) {
    memcpy(k, key, (size_t)keylen);
  }
  unsigned char ipad[64], opad[64];
  for (int i = 0; i < 64; i++) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  brcryptoDigest_s d;
  init_sha1(&d);
  sha1_add(&d, ipad, sizeof(ipad));
  sha1_add(&d, (const unsigned char*)data, len);
  take_digest(&d);
  unsigned char inner[BRCRYPTO_SHA1_LEN];
  // The inner digest must be copied out first, because init_sha1 clears the whole record, digest
  // included.
  memcpy(inner, d.digest, sizeof(inner));
  init_sha1(&d);
  sha1_add(&d, opad, sizeof(opad));
  sha1_add(&d, inner, sizeof(inner));
  take_digest(&d);
  memcpy(out, d.digest, BRCRYPTO_SHA1_LEN);
  return BRCRYPTO_SHA1_LEN;
}

// Creates a digest object that the caller releases with brcryptoDigest__destroy. The name must
// match exactly, case included; a null or unknown name is logged and aborts, even before out is
// checked.
brerror_t brcryptoDigest__create(void* context, brcryptoDigest_s** out, const char* algorithm) {
  (void)context;
  void (*init)(brcryptoDigest_s*) = NULL;
  if (algorithm != NULL && strcmp(algorithm, "SHA1") == 0) {
    init = init_sha1;
  } else if (algorithm != NULL && strcmp(algorithm, "MD5") == 0) {
    init = init_md5;
  } else if (algorithm != NULL && strcmp(algorithm, "MD4") == 0) {
    init = init_md4;
  } else {
    __brlog("BRCRYPT", BRLOG_SEVERITY_ERROR, "NO SUCH ALGORITHM: '%s'\n", algorithm ? algorithm : "(null)");
    brabort_f(__func__, __LINE__);
  }
  if (out == NULL) return BRERR_INVAL;
  brcryptoDigest_s* d = (brcryptoDigest_s*)malloc(sizeof(*d));
  if (d == NULL) return BRERR_NOMEM;
  init(d);
  *out = d;
  return 0;
}

// Data that arrives after the digest was taken is dropped and still reported as 0. An empty piece
// is skipped, so data is not touched when len is 0.
brerror_t brcryptoDigest__addMessageData(brcryptoDigest_s* d, const char* data, unsigned len) {
  if (!d->finished && len > 0) d->add(d, (const unsigned char*)data, len);
  return 0;
}

// Finishes the message even when out is null or too small, so merely asking for the length ends
// the adding of data. The digest stays in the record, and a second call with a large enough buffer
// still gets it.
brerror_t brcryptoDigest__getDigest(brcryptoDigest_s* d, unsigned char* out, unsigned size) {
  take_digest(d);
  if (out != NULL && size >= d->digest_len) memcpy(out, d->digest, d->digest_len);
  return (brerror_t)d->digest_len;
}

brerror_t brcryptoDigest__destroy(brcryptoDigest_s* d) {
  free(d);
  return 0;
}

// --- seeded generator ----------------------------------------------------------

namespace {

// A short read counts as failure, so a partly filled seed is not reported as good.
bool read_urandom_seed(unsigned* seed) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, seed, sizeof(*seed));
  close(fd);
  return n == (ssize_t)sizeof(*seed);
}

}  // namespace

// Allocates the generator's state, which the caller hands back to brcrypto__shutdown. If the
// system's random device gives no seed, the current tick count is used instead.
brerror_t brcrypto__initialize(int** gen) {
  if (gen == NULL) return BRERR_INVAL;
  int* g = (int*)malloc(sizeof(int));
  if (g == NULL) return BRERR_NOMEM;
  unsigned seed = 0;
  if (!read_urandom_seed(&seed)) seed = (unsigned)brthread__getticks();
  memcpy(g, &seed, sizeof(seed));
  *gen = g;
  return 0;
}

// Fills out from successive rand_r draws, each of which advances the state in *gen; the same state
// therefore gives the same bytes again. The result is len itself, which is why lengths above
// INT_MAX are refused.
brerror_t brcrypto__genrandom(int* gen, void* out, unsigned len) {
  if (gen == NULL || len > (unsigned)INT_MAX) return BRERR_INVAL;
  unsigned char* p = (unsigned char*)out;
  for (unsigned done = 0; done < len; done += 4) {
    const int draw = rand_r((unsigned*)gen);
    // The last draw may be used only in part: a request for 10 bytes makes three draws and copies
    // 4, 4 and 2 bytes.
    const unsigned n = len - done < 4 ? len - done : 4;
    memcpy(p + done, &draw, n);
  }
  return (brerror_t)len;
}

brerror_t brcrypto__shutdown(int* gen) {
  free(gen);
  return 0;
}

// Collects all differences instead of stopping at the first, so the running time depends on the
// shorter length and not on where the contents differ. Two empty ranges are equal.
int brcrypto__sameBytes(const void* a, size_t alen, const void* b, size_t blen) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  // Unequal lengths set a bit here that the loop can never clear, so a range that is merely a
  // prefix of the other does not compare equal.
  unsigned char diff = (unsigned char)(alen != blen);
  const size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; i++) diff |= (unsigned char)(x[i] ^ y[i]);
  return diff == 0;
}
