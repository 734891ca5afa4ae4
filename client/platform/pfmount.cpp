#include "pfmount.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Undoes the octal escapes of a mountinfo field.
static std::string unescapeField(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\\' && i + 3 < n && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += (char)(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount point (fifth blank-separated field) of one mountinfo line.
static bool mountPointOf(const char* line, size_t len, std::string* mp) {
  size_t i = 0;
  for (int field = 0; field < 4; field++) {
    while (i < len && line[i] != ' ') i++;
    while (i < len && line[i] == ' ') i++;
  }
  size_t start = i;
  while (i < len && line[i] != ' ') i++;
  if (i == start) return false;
  *mp = unescapeField(line + start, i - start);
  return true;
}

static bool liesUnder(const char* path, const std::string& mp) {
  size_t n = mp.size();
  if (n == 0 || strncmp(path, mp.c_str(), n) != 0) return false;
  return mp == "/" || path[n] == '\0' || path[n] == '/';
}

brerror_t pfmount__findMountRoot(char* out, size_t size, const char* path, const char* mountinfo) {
  if (!path || path[0] != '/' || !mountinfo) return BRERR_INVAL;
  std::string best;
  const char* line = mountinfo;
  while (*line) {
    const char* end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    std::string mp;
    if (mountPointOf(line, len, &mp) && liesUnder(path, mp) && mp.size() > best.size()) best = mp;
    line += len;
    if (*line == '\n') line++;
  }
  if (best.empty()) return BRERR_NOENT;
  if (best.size() + 1 > size) return BRERR_NOSPACE;
  memcpy(out, best.c_str(), best.size() + 1);
  return 0;
}

brerror_t pfmount__getMountRoot(char* out, size_t size, const char* path) {
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return BRERR_NOENT;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  return pfmount__findMountRoot(out, size, path, text.c_str());
}
