/*
 * Encrypts a password with AES-128 into base64 text and turns such text back, using one key held
 * in process memory. The key must first be loaded from a file that belongs to the effective user
 * and is closed to everyone else; until then, and after a clear, both conversions answer
 * BRERR_BADSTATE. Each conversion works on its own copy of the key, so the lock is held just for
 * the copying and not during the encryption.
 */
#include "qxfspwcodec.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "brutil.h"
#include "zvbase64.h"

namespace {

const int kBlock = 16;
const int kBuffer = 1024;

std::mutex g_keyLock;
bool g_haveKey = false;
unsigned char g_pwKey[kBlock];

bool copy_key(unsigned char* key) {
  std::lock_guard<std::mutex> lock(g_keyLock);
  if (!g_haveKey) return false;
  memcpy(key, g_pwKey, kBlock);
  return true;
}

// ECB over whole blocks, no padding of OpenSSL's own: the text is padded
// with zeros already.
bool crypt_blocks(const unsigned char* key, bool encrypt, const unsigned char* in, int len, unsigned char* out) {
  // With padding off, the final step fails unless len is a multiple of 16, so callers pass whole
  // blocks. A failing call skips the rest of the chain but still reaches the free.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL) return false;
  int n = 0, tail = 0;
  const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), NULL, key, NULL, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, len) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Clips to size - 1 bytes, adds the terminator and returns the number copied. size must not be 0,
// as the unsigned subtraction would wrap; both callers check that first.
int copy_out(const char* text, size_t len, char* out, unsigned size) {
  const size_t n = len < size - 1 ? len : size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
  return (int)n;
}

BR_MUST_CHECK brerror_t read_private_file(const char* path, std::string* text) {
  // O_NOFOLLOW refuses a path whose last component is a symbolic link. The checks below use the
  // open descriptor, so they concern the very file that is read, even if the path is replaced
  // meanwhile.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? BRERR_NOENT : BRERR_NOTAUTH;
  struct stat st;
  // The mask 077 covers every group and other permission bit: mode 0600 passes, 0640 does not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > 256) {
    close(fd);
    return BRERR_NOTAUTH;
  }
  char buf[257];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) return BRERR_IO;
  text->assign(buf, (size_t)n);
  brutil_wipe(buf, sizeof buf);
  return BRERR_NONE;
}

}  // namespace

brerror_t QXFSApp__loadPasswordKey(const char* path) {
  if (path == NULL) return BRERR_INVAL;
  std::string text;
  const brerror_t rc = read_private_file(path, &text);
  if (rc != BRERR_NONE) return rc;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // The 4 bytes beyond a key leave room for a decoded length above 16, which the comparison below
  // then refuses.
  char key[kBlock + 4];
  const brerror_t n = zvbase64__decode(text.c_str(), (int)text.size(), key, sizeof key);
  brutil_wipe(&text[0], text.size());
  if (n != kBlock) {
    brutil_wipe(key, sizeof key);
    return BRERR_INVAL;
  }
  std::lock_guard<std::mutex> lock(g_keyLock);
  // Reached after the length check, so a failed load leaves the key loaded earlier in use.
  memcpy(g_pwKey, key, kBlock);
  g_haveKey = true;
  brutil_wipe(key, sizeof key);
  return BRERR_NONE;
}

void QXFSApp__clearPasswordKey(void) {
  std::lock_guard<std::mutex> lock(g_keyLock);
  brutil_wipe(g_pwKey, sizeof g_pwKey);
  g_haveKey = false;
}

int QXFSApp__encodePassword(const char* text, char* out, unsigned size) {
  if (size == 0 || text == NULL) return BRERR_INVAL;
  unsigned char key[kBlock];
  if (!copy_key(key)) return BRERR_BADSTATE;
  unsigned char plain[kBuffer] = {0};
  unsigned char cipher[kBuffer];
  char b64[kBuffer * 2] = {0};
  const size_t n = strnlen(text, kBuffer - 1);
  memcpy(plain, text, n);
  // Rounds up to whole blocks with at least one zero byte after the text, which decoding needs to
  // find its end: 5 bytes give 16, 16 give 32, and the longest, 1023, give 1024, exactly the
  // buffer.
  const int len = (int)(n / kBlock + 1) * kBlock;
  int result = BRERR_INVAL;
  if (crypt_blocks(key, true, plain, len, cipher)) {
    const brerror_t w = zvbase64__encode(cipher, len, (unsigned char*)b64, sizeof b64, 0);
    if (w >= 0) result = copy_out(b64, (size_t)w, out, size);
  }
  brutil_wipe(plain, sizeof plain);
  brutil_wipe(key, sizeof key);
  return result;
}

int QXFSApp__decodePassword(const char* text, char* out, unsigned size) {
  if (size == 0 || text == NULL) return BRERR_INVAL;
  unsigned char key[kBlock];
  if (!copy_key(key)) return BRERR_BADSTATE;
  char cipher[kBuffer];
  unsigned char plain[kBuffer + kBlock] = {0};
  // The longest text encodes to 1368 characters: a longer one cannot fit cipher.
  const brerror_t n = zvbase64__decode(text, (int)strnlen(text, kBuffer * 2 - 1), cipher, sizeof cipher);
  int result = BRERR_INVAL;
  if (n >= 0) {
    // Drops an incomplete last block: 40 decoded bytes give 32.
    const int whole = n / kBlock * kBlock;
    if (crypt_blocks(key, false, (const unsigned char*)cipher, whole, plain)) {
      const size_t len = strnlen((const char*)plain, (size_t)whole);
      copy_out((const char*)plain, len, out, size);
      // This is the full length even when out was too small, so a result of size or more tells the
      // caller that the text was clipped.
      result = (int)len;
    }
  }
  brutil_wipe(plain, sizeof plain);
  brutil_wipe(key, sizeof key);
  return result;
}
