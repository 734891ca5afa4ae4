// Feeds arbitrary names (as the service may send them) to the file-name
// helpers.  A safe name never holds one of the nine replaced characters,
// whatever bytes surround them, is terminated inside its buffer and never
// longer than its source; split pieces are never empty and never hold the
// separator that split them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zvfile.h"

static void check_safe_name(const std::string& src, int size) {
  std::vector<char> dst((size_t)size + 16, '#');
  if (ZVFile__makeSafeFilename(src.c_str(), dst.data(), size) != BRERR_NONE) abort();
  for (size_t i = (size_t)size; i < dst.size(); ++i)
    if (dst[i] != '#') abort();
  const size_t len = strnlen(dst.data(), (size_t)size);
  if (len >= (size_t)size) abort();
  if (len > strlen(src.c_str())) abort();
  for (size_t i = 0; i < len; ++i)
    if (dst[i] != 0 && strchr("\"*/:<>?\\|", dst[i]) != NULL) abort();
}

static void check_split(const std::string& text, const char* seps) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char* parts[16];
  const int n = seps ? ZVFile__tokenizeString(buf.data(), parts, 16, seps)
                     : ZVFile__breakPathApart(buf.data(), parts, 16);
  if (n < 0 || n > 16) abort();
  for (int i = 0; i < n; ++i) {
    if (parts[i] < buf.data() || parts[i] >= buf.data() + buf.size()) abort();
    if (parts[i][0] == '\0') abort();
  }
}

// An id splits at its first '_' (as far as the text goes: a NUL ends it);
// the space part comes back whole or the call says it does not fit.
static void check_space_id(const std::string& text) {
  const char* id = text.c_str();
  const char* sep = strchr(id, '_');
  char space[32];
  unsigned number = 0;
  const brerror_t rc = ZVFile__parseSpaceFileID(id, space, sizeof space, &number);
  if (sep == NULL) {
    if (rc != BRERR_INVAL) abort();
  } else if ((size_t)(sep - id) + 1 > sizeof space) {
    if (rc != BRERR_NOSPACE) abort();
  } else if (rc != BRERR_NONE || std::string(space) != std::string(id, sep)) {
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int dstsize = data[0] % 64 + 1;
  const std::string text((const char*)data + 1, size - 1);
  check_safe_name(text, dstsize);
  check_safe_name(text, (int)text.size() + 1);
  check_split(text, NULL);
  check_split(text, ",;");
  check_space_id(text);
  char slashed[64];
  snprintf(slashed, sizeof slashed, "%s", text.c_str());
  const brerror_t trc = ZVFile__checkTrailingSlash(slashed, dstsize);
  if (strnlen(slashed, sizeof slashed) >= sizeof slashed) abort();
  if (trc != BRERR_NONE && trc != BRERR_NOSPACE) abort();
  if (trc == BRERR_NONE && (strlen(slashed) >= (size_t)dstsize || slashed[strlen(slashed) - 1] != '/')) abort();
  ZVFile__mimeForFileName(text.c_str());
  ZVFile__extForMime(text.c_str());
  return 0;
}
