/*
 * Tests the SHA-1, MD5 and MD4 digests, HMAC-SHA1, the random generator and the byte comparison.
 * Digests are computed through the one-shot functions and through the digest object, then compared
 * as hex with fixed vectors or with the output of the openssl command, which must therefore be
 * installed. HMACs are checked against the same command. The SHA-1 tests share the global
 * g_brcrypto_sha1_hw, which has to be back at 1 when a test ends.
 */
#include "brcrypto_embedded.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "brlog.h"
#include "cmdoracle.h"
#include "testsupport.h"

namespace {

struct Algo {
  const char* name;         // digest object name
  const char* openssl_args; // arguments of openssl dgst
  // In bytes; the hex text is twice as long.
  unsigned len;
};

// OpenSSL keeps MD4 in its legacy provider. Naming a provider stops the default one from being
// loaded by itself, so both are named.
const Algo kAlgos[] = {
    {"SHA1", "-sha1", 20},
    {"MD5", "-md5", 16},
    {"MD4", "-md4 -provider legacy -provider default", 16},
};

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(rng() & 0xFF);
  return s;
}

// The data goes through a file because it may hold any byte, NUL included. With -r the line begins
// with the hex digest followed by a space, so the text up to the first space is the digest.
std::string openssl_digest(const Algo& a, const std::string& data) {
  TempFile f(data);
  EXPECT_TRUE(f.ok());
  std::string out = run_command(std::string("openssl dgst ") + a.openssl_args + " -r " + f.path());
  return out.substr(0, out.find(' '));
}

// Without a chunker the data is added in one call, and empty data causes no add call at all. The
// buffer of 20 bytes fits the longest of the three digests.
std::string object_digest(const Algo& a, const std::string& data, std::mt19937* chunker) {
  brcryptoDigest_s* d = nullptr;
  EXPECT_EQ(brcryptoDigest__create(nullptr, &d, a.name), 0);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = data.size() - off;
    // Gives 0 to 199 bytes. A chunk of 0 leaves off where it was and the loop simply draws again,
    // so empty adds are tested too.
    if (chunker) n = std::min<size_t>(n, (*chunker)() % 200);
    EXPECT_EQ(brcryptoDigest__addMessageData(d, data.data() + off, (unsigned)n), 0);
    off += n;
  }
  unsigned char out[20];
  EXPECT_EQ(brcryptoDigest__getDigest(d, out, sizeof(out)), (int)a.len);
  EXPECT_EQ(brcryptoDigest__destroy(d), BRERR_NONE);
  return to_hex(out, a.len);
}

std::string oneshot_digest(const Algo& a, const std::string& data) {
  unsigned char out[20];
  if (strcmp(a.name, "SHA1") == 0) {
    EXPECT_EQ(brcrypto_sha1(data.data(), (unsigned)data.size(), out, sizeof(out)), 20);
  } else if (strcmp(a.name, "MD5") == 0) {
    EXPECT_EQ(brcrypto_md5(data.data(), (unsigned)data.size(), out, sizeof(out)), 16);
  } else {
    return object_digest(a, data, nullptr);  // MD4 has no one-shot form
  }
  return to_hex(out, a.len);
}

}  // namespace

// The 56-letter SHA1 text is one byte too long for padding and length to fit in its first block,
// so it also covers a message that spills into a second one.
TEST(BrCryptoDigest, StandardVectors) {
  struct {
    const char* algo;
    const char* text;
    const char* hex;
  } cases[] = {
      {"SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"SHA1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"MD4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"MD4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"MD4", "message digest", "d9130a8164549fe818874806e1c7014b"},
  };
  for (const auto& c : cases) {
    for (const Algo& a : kAlgos) {
      if (strcmp(a.name, c.algo) != 0) continue;
      EXPECT_EQ(oneshot_digest(a, c.text), c.hex) << c.algo << " of '" << c.text << "'";
    }
  }
}

// Sizes around the padding boundary (55 fits the length in one block, 56 does
// not) and a large input, one-shot and fed in random chunks.
TEST(BrCryptoDigest, EqualsOpensslAcrossSizesAndChunkings) {
  // Each run uses new data; the trace prints the seed with a failure so that the run can be
  // repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Padding takes at least 1 byte and the length 8, so 55 + 1 + 8 = 64 fills one block exactly and
  // 119 + 1 + 8 = 128 fills two. 56 and 120 each need one block more.
  const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 1 << 20};
  for (size_t size : sizes) {
    const std::string data = random_bytes(rng, size);
    for (const Algo& a : kAlgos) {
      SCOPED_TRACE(std::string(a.name) + " size " + std::to_string(size));
      const std::string want = openssl_digest(a, data);
      // Stops here when openssl gave no proper digest, for instance because it has no MD4. The
      // hardware switch has not been touched yet, so this early return can't leave it at 0.
      ASSERT_EQ(want.size(), 2 * a.len);
      // SHA-1 has a second set of rounds on processors with SHA instructions.
      for (int hw : {1, 0}) {
        g_brcrypto_sha1_hw = hw;
        EXPECT_EQ(oneshot_digest(a, data), want) << "hw " << hw;
        EXPECT_EQ(object_digest(a, data, nullptr), want) << "hw " << hw;
        EXPECT_EQ(object_digest(a, data, &rng), want) << "hw " << hw;
      }
      // The switch is global, so it is put back for the tests that run after this one.
      g_brcrypto_sha1_hw = 1;
    }
  }
}

// A NULL buffer asks for the digest's length. A buffer one byte short gives BRERR_NOSPACE and must
// keep its 0xAA fill, so nothing is written in part.
TEST(BrCryptoDigest, OneShotSizeChecks) {
  unsigned char out[20];
  memset(out, 0xAA, sizeof(out));
  EXPECT_EQ(brcrypto_sha1("abc", 3, nullptr, 0), 20);
  EXPECT_EQ(brcrypto_sha1("abc", 3, out, 19), BRERR_NOSPACE);
  EXPECT_EQ(brcrypto_md5("abc", 3, nullptr, 0), 16);
  EXPECT_EQ(brcrypto_md5("abc", 3, out, 15), BRERR_NOSPACE);
  for (unsigned char b : out) EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(brcrypto_md5("abc", 3, out, 16), 16);
  // MD5 wrote bytes 0 to 15; the byte right behind them must be untouched.
  EXPECT_EQ(out[16], 0xAA);
}

TEST(BrCryptoDigest, ObjectFinishesOnceAndIgnoresLaterData) {
  brcryptoDigest_s* d = nullptr;
  ASSERT_EQ(brcryptoDigest__create(nullptr, &d, "SHA1"), 0);
  EXPECT_EQ(brcryptoDigest__addMessageData(d, "a", 1), BRERR_NONE);
  EXPECT_EQ(brcryptoDigest__addMessageData(d, "b", 1), BRERR_NONE);
  EXPECT_EQ(brcryptoDigest__addMessageData(d, "c", 1), BRERR_NONE);
  unsigned char small[19];
  memset(small, 0x55, sizeof(small));
  // Unlike the one-shot functions, the object answers a short buffer with the needed length, 20,
  // and not with an error. The buffer stays as it was and the digest can still be fetched
  // afterwards.
  EXPECT_EQ(brcryptoDigest__getDigest(d, small, sizeof(small)), 20);
  for (unsigned char b : small) EXPECT_EQ(b, 0x55);
  unsigned char first[20], second[20];
  EXPECT_EQ(brcryptoDigest__getDigest(d, first, sizeof(first)), 20);
  EXPECT_EQ(to_hex(first, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Data added after the digest was read is accepted with 0 but has no effect, so a caller gets no
  // sign that it was ignored.
  EXPECT_EQ(brcryptoDigest__addMessageData(d, "more", 4), 0);
  EXPECT_EQ(brcryptoDigest__getDigest(d, second, sizeof(second)), 20);
  EXPECT_EQ(memcmp(first, second, 20), 0);
  EXPECT_EQ(brcryptoDigest__getDigest(d, nullptr, 0), 20);
  EXPECT_EQ(brcryptoDigest__destroy(d), 0);

  ASSERT_EQ(brcryptoDigest__create(nullptr, &d, "MD4"), 0);
  EXPECT_EQ(brcryptoDigest__getDigest(d, nullptr, 0), 16);
  EXPECT_EQ(brcryptoDigest__destroy(d), BRERR_NONE);
}

// Names are matched exactly: lower case, an algorithm that is not supported and the empty name all
// end the process. The message is matched on stderr, so the log is sent there first.
TEST(BrCryptoDigestDeathTest, UnknownAlgorithmAborts) {
  const char* names[] = {"sha1", "SHA256", ""};
  for (const char* name : names) {
    EXPECT_DEATH(
        {
          log_to_stderr();
          brcryptoDigest_s* d = nullptr;
          brerror__discard(brcryptoDigest__create(nullptr, &d, name));  // aborts before it returns
        },
        "NO SUCH ALGORITHM: '" + std::string(name) + "'");
  }
}

// The lengths lie around SHA-1's block of 64 bytes: a key of up to 64 is padded with zeros, a
// longer one is replaced by its digest first.
TEST(BrCryptoHmac, EqualsOpensslForKeyLengths) {
  std::mt19937 rng(20261214);
  const size_t keylens[] = {0, 1, 20, 63, 64, 65, 100, 200};
  const size_t datalens[] = {0, 1, 64, 1000};
  for (size_t kl : keylens) {
    const std::string key = random_bytes(rng, kl);
    for (size_t dl : datalens) {
      const std::string data = random_bytes(rng, dl);
      TempFile f(data);
      // HMAC pads the key with zeros, so the empty key is the one zero byte
      // (openssl refuses an empty hexkey).
      const std::string hexkey = kl ? to_hex((const unsigned char*)key.data(), kl) : "00";
      const std::string want =
          run_command("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + hexkey + " -r " + f.path());
      unsigned char out[20];
      EXPECT_EQ(brcrypto__hmac_sha1(key.data(), (int)kl, data.data(), (unsigned)dl, out, 20), 20);
      EXPECT_EQ(to_hex(out, 20), want.substr(0, 40)) << "key " << kl << " data " << dl;
    }
  }
}

TEST(BrCryptoHmac, LongKeyIsItsDigest) {
  std::string key;
  // Letters only, so the key can stand on the command line without quoting.
  for (int i = 0; i < 100; i++) key += (char)('A' + i % 26);
  const std::string data = "The upload path signs this";
  TempFile f(data);
  const std::string want = run_command("openssl dgst -sha1 -hmac " + key + " -r " + f.path());
  unsigned char out[20];
  ASSERT_EQ(brcrypto__hmac_sha1(key.data(), 100, data.data(), (unsigned)data.size(), out, 20), 20);
  EXPECT_EQ(to_hex(out, 20), want.substr(0, 40));

  // HMAC replaces a key longer than a block by its digest, so signing with the 20-byte SHA-1 of
  // the 100-byte key must give the same result.
  unsigned char kd[20], viadigest[20];
  ASSERT_EQ(brcrypto_sha1(key.data(), 100, kd, sizeof(kd)), 20);
  ASSERT_EQ(brcrypto__hmac_sha1((const char*)kd, 20, data.data(), (unsigned)data.size(), viadigest, 20), 20);
  EXPECT_EQ(memcmp(out, viadigest, 20), 0);
}

// The return value is 20 whether or not the bytes were written, so a caller has to make sure of
// the buffer's size itself.
TEST(BrCryptoHmac, ShortOrMissingOutputIsLeftAlone) {
  unsigned char out[20];
  memset(out, 0x11, sizeof(out));
  EXPECT_EQ(brcrypto__hmac_sha1("k", 1, "d", 1, out, 10), 20);
  for (unsigned char b : out) EXPECT_EQ(b, 0x11);
  EXPECT_EQ(brcrypto__hmac_sha1("k", 1, "d", 1, nullptr, 20), 20);
}

TEST(BrCryptoRandom, DrawsAreRandRInMachineOrder) {
  int* gen = nullptr;
  ASSERT_EQ(brcrypto__initialize(&gen), 0);
  ASSERT_NE(gen, nullptr);
  *gen = 12345;  // a known seed makes the draws predictable
  unsigned mirror = 12345;
  unsigned char out[8];
  memset(out, 0xEE, sizeof(out));
  // Six bytes take one whole draw of 4 and the first 2 bytes of a second; the rest of that draw is
  // dropped. The mirror seed repeats both draws, and the 0xEE fill shows that nothing is written
  // past the sixth byte.
  EXPECT_EQ(brcrypto__genrandom(gen, out, 6), 6);
  int d1 = rand_r(&mirror), d2 = rand_r(&mirror);
  EXPECT_EQ(memcmp(out, &d1, 4), 0);
  EXPECT_EQ(memcmp(out + 4, &d2, 2), 0);
  EXPECT_EQ(out[6], 0xEE);
  EXPECT_EQ((unsigned)*gen, mirror);  // exactly two draws were taken
  EXPECT_EQ(brcrypto__shutdown(gen), 0);
}

// rand_r returns at most 2^31 - 1, so the top bit of each 4-byte word stays 0. Over 4096 words
// each of the other 31 bits should turn up at least once, which the OR of all words shows.
TEST(BrCryptoRandom, EveryWordHas31Bits) {
  int* gen = nullptr;
  ASSERT_EQ(brcrypto__initialize(&gen), 0);
  std::vector<uint32_t> words(4096);
  EXPECT_EQ(brcrypto__genrandom(gen, words.data(), (unsigned)(words.size() * 4)), 16384);
  uint32_t ored = 0;
  for (uint32_t w : words) {
    EXPECT_EQ(w & 0x80000000u, 0u);
    ored |= w;
  }
  EXPECT_EQ(ored, 0x7FFFFFFFu);  // every other bit is used
  EXPECT_EQ(brcrypto__genrandom(gen, words.data(), 0), 0);
  EXPECT_EQ(brcrypto__shutdown(gen), BRERR_NONE);
}

TEST(BrCryptoRandom, GeneratorsAreSeededApart) {
  int *g1 = nullptr, *g2 = nullptr;
  ASSERT_EQ(brcrypto__initialize(&g1), 0);
  ASSERT_EQ(brcrypto__initialize(&g2), 0);
  unsigned char a[16], b[16];
  // On success the result is the number of bytes written, not BRERR_NONE, hence the cast.
  EXPECT_EQ(brcrypto__genrandom(g1, a, sizeof(a)), (brerror_t)sizeof(a));
  EXPECT_EQ(brcrypto__genrandom(g2, b, sizeof(b)), (brerror_t)sizeof(b));
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  EXPECT_EQ(brcrypto__shutdown(g1), BRERR_NONE);
  EXPECT_EQ(brcrypto__shutdown(g2), BRERR_NONE);
  EXPECT_EQ(brcrypto__initialize(nullptr), BRERR_INVAL);
}

// Lengths are passed explicitly, so equal text with lengths 6 and 5 counts as different, and two
// empty ranges count as equal. The last pair differs only in the top bit of its single byte.
TEST(BrCryptoSameBytes, EqualOnlyForTheSameBytesAndLength) {
  struct Case {
    const char* a;
    size_t alen;
    const char* b;
    size_t blen;
    int want;
  } cases[] = {
      {"secret", 6, "secret", 6, 1},
      {"secret", 6, "secreT", 6, 0},
      {"secret", 6, "Secret", 6, 0},
      {"secret", 6, "secret!", 7, 0},  // a prefix is not equal
      {"secret", 6, "secret", 5, 0},
      {"a\0b", 3, "a\0c", 3, 0},  // bytes after a NUL count
      {"", 0, "", 0, 1},
      {"\xff", 1, "\x7f", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brcrypto__sameBytes(c.a, c.alen, c.b, c.blen), c.want) << c.a << "/" << c.b << " " << c.blen;
    // The arguments are swapped to show that the answer does not depend on which side is longer or
    // comes first.
    EXPECT_EQ(brcrypto__sameBytes(c.b, c.blen, c.a, c.alen), c.want);
  }
}
