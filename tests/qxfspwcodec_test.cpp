/*
 * Compares the password codec with the openssl command and checks its output limits and its rules
 * for the key file. The fixture writes a key file with mode 0600, and a test has to load it before
 * it can encode. The loaded key outlives a test, so TearDown clears it.
 */
#include "qxfspwcodec.h"

#include "cmdoracle.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

// The same 16 bytes twice, base64 for the key file and hex for openssl's -K; the two must be
// changed together.
const char kKeyB64[] = "AAECAwQFBgcICQoLDA0ODw==";  // 00 01 .. 0f
const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";

class PwCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = scratch_.path() + "/pwkey";
    std::ofstream(path_) << kKeyB64 << "\n";
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  }
  void TearDown() override { QXFSApp__clearPasswordKey(); }
  ScratchFolder scratch_{"pwcodec-"};
  std::string path_;
};

}  // namespace

TEST_F(PwCodec, MatchesOpenSSLForTheBlockBoundaries) {
  ASSERT_EQ(QXFSApp__loadPasswordKey(path_.c_str()), 0);
  // 800 and 1023 (the longest kept) encode to more than 1023 characters.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 100, 800, 1023}) {
    std::string text;
    for (size_t i = 0; i < len; i++) text += (char)('a' + i % 26);
    char enc[2048];
    const int n = QXFSApp__encodePassword(text.c_str(), enc, sizeof enc);
    ASSERT_GT(n, 0) << len;
    // openssl: the same zero-padded blocks, no padding of its own.
    TempFile plain(text + std::string((len / 16 + 1) * 16 - len, '\0'));
    // The input is already filled with zeros to (len / 16 + 1) * 16 bytes, hence -nopad. 15
    // characters take 16 bytes, but 16 take 32.
    const std::string want = run_command("openssl enc -aes-128-ecb -nopad -K " + std::string(kKeyHex) + " -in " +
                                         plain.path() + " | base64 -w0");
    EXPECT_EQ(std::string(enc), want) << len;
    // For 16 characters that is 32 bytes, and (32 + 2) / 3 * 4 gives 44 base64 characters.
    EXPECT_EQ(strlen(enc), ((len / 16 + 1) * 16 + 2) / 3 * 4) << len;
    char dec[2048];
    EXPECT_EQ(QXFSApp__decodePassword(enc, dec, sizeof dec), (int)len);
    EXPECT_EQ(std::string(dec), text);
  }
}

TEST_F(PwCodec, OutputIsCutToTheCallersSize) {
  ASSERT_EQ(QXFSApp__loadPasswordKey(path_.c_str()), 0);
  char enc[11];
  EXPECT_EQ(QXFSApp__encodePassword("secret", enc, sizeof enc), 10);
  EXPECT_EQ(strlen(enc), 10u);
  char full[64], dec[4];
  ASSERT_GT(QXFSApp__encodePassword("secret", full, sizeof full), 0);
  // Encoding answers the cut length, decoding the full one: 6, although dec holds three characters
  // and the NUL.
  EXPECT_EQ(QXFSApp__decodePassword(full, dec, sizeof dec), 6);
  EXPECT_STREQ(dec, "sec");
  EXPECT_EQ(QXFSApp__decodePassword("not base64 ~~", dec, sizeof dec), BRERR_INVAL);
  EXPECT_EQ(QXFSApp__encodePassword("x", enc, 0), BRERR_INVAL);
}

TEST_F(PwCodec, TheKeyComesOnlyFromAPrivateFile) {
  char enc[64];
  EXPECT_EQ(QXFSApp__encodePassword("x", enc, sizeof enc), BRERR_BADSTATE);  // nothing built in
  EXPECT_EQ(QXFSApp__decodePassword("AAAA", enc, sizeof enc), BRERR_BADSTATE);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  EXPECT_EQ(QXFSApp__loadPasswordKey(path_.c_str()), BRERR_NOTAUTH);
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  const std::string link = scratch_.path() + "/link";
  // The link is refused although the file it points to is private.
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(QXFSApp__loadPasswordKey(link.c_str()), BRERR_NOTAUTH);
  EXPECT_EQ(QXFSApp__loadPasswordKey((scratch_.path() + "/missing").c_str()), BRERR_NOENT);
  const std::string shortKey = scratch_.path() + "/short";
  // Proper base64, but 4 bytes instead of 16. The failed load leaves no key to encode with.
  std::ofstream(shortKey) << "AAECAw==";
  ASSERT_EQ(chmod(shortKey.c_str(), 0600), 0);
  EXPECT_EQ(QXFSApp__loadPasswordKey(shortKey.c_str()), BRERR_INVAL);
  EXPECT_EQ(QXFSApp__encodePassword("x", enc, sizeof enc), BRERR_BADSTATE);
  ASSERT_EQ(QXFSApp__loadPasswordKey(path_.c_str()), 0);
  EXPECT_GT(QXFSApp__encodePassword("x", enc, sizeof enc), 0);
}
