#include "zvaccesstoken.h"

#include <string.h>

#include "zvbase64.h"

namespace {

// Offsets into the decoded token.
const int kKindAt = 0;
const int kUserIdAt = 4;
const int kIdAt = 24;
const int kDecodedMax = ZVACCESSTOKEN_TEXT_LEN / 4 * 3 + 3;  // what the decoder may claim

bool known_kind(unsigned char kind) {
  return kind == 0xD2 || kind == 0xE4 || kind == 0x2F || kind == 0x37;
}

}  // namespace

brerror_t ZVAccessToken__parse(const char* text, int len, ZVAccessToken_s* out, int size) {
  if (out == NULL || size != (int)sizeof(ZVAccessToken_s)) return BRERR_INVAL;
  memset(out, 0, sizeof(*out));
  if (text == NULL) return BRERR_INVAL;
  if (len < 0) len = strnlen(text, ZVACCESSTOKEN_TEXT_LEN + 1);
  if (len != ZVACCESSTOKEN_TEXT_LEN) return BRERR_INVAL;

  unsigned char raw[kDecodedMax];
  const int n = zvbase64__decode(text, len, (char*)raw, sizeof(raw));
  if (n < 1 || !known_kind(raw[kKindAt])) return BRERR_INVAL;
  // A 70-character text always decodes to 52 bytes, which covers both fields.
  if (n < kIdAt + 8) return BRERR_INVAL;

  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | raw[kIdAt + i];
  out->id = id;
  memcpy(out->userid, raw + kUserIdAt, sizeof(out->userid));
  return 0;
}
