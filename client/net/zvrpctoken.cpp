#include "zvrpctoken.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <mutex>

#include "brcrypto_embedded.h"
#include "brthread.h"
#include "brutil.h"
#include "zvaccesstoken.h"
#include "zvbase64.h"

namespace {

// Application token bytes: version, expiry (ms since 1970, most significant
// first), a random nonce so two tokens issued in one millisecond differ,
// then the MAC of everything before it.
const unsigned char kAppVersion = 0xA1;
const int kAppBodyLen = 1 + 8 + 8;
const int kMacLen = 20;
const int kAppLen = kAppBodyLen + kMacLen;
static_assert((kAppLen * 4 + 2) / 3 == ZVRPCTOKEN_APP_TEXT_LEN, "unpadded base64 of the token bytes");
// The encoder wants room for the padded length and a NUL even when it pads
// nothing.
const int kTextRoom = (kAppLen + 2) / 3 * 4 + 1;

std::mutex g_mutex;  // guards everything below
char* g_userToken = NULL;
unsigned char g_key[32];
bool g_haveKey = false;
int64_t (*g_clock)(void* ctx) = NULL;
void* g_clockCtx = NULL;

int64_t nowMs() { return g_clock != NULL ? g_clock(g_clockCtx) : brthread__getnowtime(); }

void wipeUserToken() {
  if (g_userToken == NULL) return;
  brutil_wipe(g_userToken, strlen(g_userToken));
  free(g_userToken);
  g_userToken = NULL;
}

// The key comes from the kernel's generator: the library's seeded generator
// is not meant for secrets.
bool makeKeyLocked() {
  unsigned char k[sizeof(g_key)];
  size_t got = 0;
  while (got < sizeof(k)) {
    ssize_t n = getrandom(k + got, sizeof(k) - got, 0);
    if (n <= 0) return false;
    got += (size_t)n;
  }
  memcpy(g_key, k, sizeof(k));
  brutil_wipe(k, sizeof(k));
  g_haveKey = true;
  return true;
}

// The MAC fills mac only when it has room for the whole digest.
static_assert(kMacLen == BRCRYPTO_SHA1_LEN, "the token carries the whole HMAC-SHA1 digest");

void macLocked(const unsigned char* body, unsigned char* mac) {
  // Returns the digest length: with room for it the digest is always written.
  brerror__discard(
      brcrypto__hmac_sha1((const char*)g_key, (int)sizeof(g_key), (const char*)body, kAppBodyLen, mac, kMacLen));
}

}  // namespace

BR_MUST_CHECK brerror_t ZVRPCUserTokenValidator(const ZVRPCMethodSpec_s*, const ZVRPCArgSpec_s*, IZVRPCContext*, IZVRPCEnvelope*,
                                  const char* value) {
  if (value == NULL) return ZVERRCODE_INVALID_TOKEN;
  ZVAccessToken_s rec;
  if (ZVAccessToken__parse(value, -1, &rec, (int)sizeof(rec)) != 0) return ZVERRCODE_INVALID_TOKEN;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_userToken == NULL) return ZVERRCODE_INVALID_TOKEN;
  return brcrypto__sameBytes(value, strlen(value), g_userToken, strlen(g_userToken)) ? 0 : ZVERRCODE_INVALID_TOKEN;
}

BR_MUST_CHECK brerror_t ZVRPCAppTokenValidator(const ZVRPCMethodSpec_s*, const ZVRPCArgSpec_s*, IZVRPCContext*, IZVRPCEnvelope*,
                                 const char* value) {
  if (value == NULL || strlen(value) != ZVRPCTOKEN_APP_TEXT_LEN) return ZVERRCODE_INVALID_TOKEN;
  // Room for the decoder's rounding up and its NUL.
  unsigned char raw[kAppLen + 4];
  if (zvbase64__decode(value, ZVRPCTOKEN_APP_TEXT_LEN, (char*)raw, sizeof(raw)) != kAppLen)
    return ZVERRCODE_INVALID_TOKEN;
  // Only the system's URL alphabet is issued: a text in the other alphabet
  // decodes to the same bytes, so compare the re-encoded text too.
  unsigned char again[kTextRoom];
  if (zvbase64__encode(raw, kAppLen, again, sizeof(again), ZVBASE64_FLAG_URL | ZVBASE64_FLAG_NOPAD) !=
          ZVRPCTOKEN_APP_TEXT_LEN ||
      memcmp(again, value, ZVRPCTOKEN_APP_TEXT_LEN) != 0)
    return ZVERRCODE_INVALID_TOKEN;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_haveKey || raw[0] != kAppVersion) return ZVERRCODE_INVALID_TOKEN;
  unsigned char mac[kMacLen];
  macLocked(raw, mac);
  if (!brcrypto__sameBytes(mac, kMacLen, raw + kAppBodyLen, kMacLen)) return ZVERRCODE_INVALID_TOKEN;
  uint64_t expiry = 0;
  for (int i = 1; i <= 8; i++) expiry = (expiry << 8) | raw[i];
  int64_t now = nowMs();
  return now >= 0 && (uint64_t)now < expiry ? 0 : ZVERRCODE_INVALID_TOKEN;
}

brerror_t ZVRPCToken__setUserToken(const char* token) {
  if (token != NULL) {
    ZVAccessToken_s rec;
    if (ZVAccessToken__parse(token, -1, &rec, (int)sizeof(rec)) != 0) return BRERR_INVAL;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  wipeUserToken();
  if (token == NULL) return 0;
  g_userToken = strdup(token);
  return g_userToken != NULL ? 0 : BRERR_NOMEM;
}

brerror_t ZVRPCToken__issueAppToken(char* out, unsigned size, int64_t lifetimeMs) {
  if (out == NULL || size < ZVRPCTOKEN_APP_TEXT_LEN + 1) return BRERR_NOSPACE;
  if (lifetimeMs <= 0) return BRERR_INVAL;
  unsigned char raw[kAppLen];
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_haveKey && !makeKeyLocked()) return BRERR_IO;
  if (getrandom(raw + 9, 8, 0) != 8) return BRERR_IO;
  uint64_t expiry = (uint64_t)nowMs() + (uint64_t)lifetimeMs;
  raw[0] = kAppVersion;
  for (int i = 8; i >= 1; i--, expiry >>= 8) raw[i] = (unsigned char)expiry;
  macLocked(raw, raw + kAppBodyLen);
  unsigned char text[kTextRoom];
  if (zvbase64__encode(raw, kAppLen, text, sizeof(text), ZVBASE64_FLAG_URL | ZVBASE64_FLAG_NOPAD) !=
      ZVRPCTOKEN_APP_TEXT_LEN)
    return BRERR_IO;
  memcpy(out, text, ZVRPCTOKEN_APP_TEXT_LEN + 1);
  return 0;
}

brerror_t ZVRPCToken__resetAppKey(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  brutil_wipe(g_key, sizeof(g_key));
  g_haveKey = false;
  return 0;
}

void ZVRPCToken__setClock(int64_t (*fn)(void* ctx), void* ctx) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock = fn;
  g_clockCtx = fn != NULL ? ctx : NULL;
}
