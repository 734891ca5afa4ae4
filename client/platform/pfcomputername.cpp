/*
 * Takes the machine's display name from a file of assignments, with the host name as fallback. The
 * get call tries the copy call first, and any failure there, even a name too long for buf, leads
 * on to gethostname.
 */
#include "pfcomputername.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Undoes the quoting that machine-info allows: single quotes, double quotes
// with backslash escapes, or a bare word.
std::string unquote(const char* value) {
  std::string out;
  char quote = 0;
  for (const char* p = value; *p != '\0' && *p != '\n'; ++p) {
    if (quote == 0 && (*p == '"' || *p == '\'')) {
      quote = *p;
    } else if (quote != 0 && *p == quote) {
      quote = 0;
    } else if (quote != '\'' && *p == '\\' && p[1] != '\0' && p[1] != '\n') {
      // The character after the backslash is kept as it stands: "a\"b" gives a"b. Inside single
      // quotes a backslash is ordinary text.
      out += *++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

brerror_t pfcomputername__copyFrom(const char* path, char* buf, size_t size) {
  FILE* f = fopen(path, "re");
  if (f == NULL) return BRERR_NOENT;
  char line[1024];
  std::string name;
  static const char kKey[] = "PRETTY_HOSTNAME=";
  while (fgets(line, sizeof(line), f) != NULL) {
    // The last assignment wins, so an empty one at the end gives BRERR_NOENT.
    if (strncmp(line, kKey, sizeof(kKey) - 1) == 0) name = unquote(line + sizeof(kKey) - 1);
  }
  fclose(f);
  if (name.empty()) return BRERR_NOENT;
  if (name.size() + 1 > size) return BRERR_NOSPACE;
  memcpy(buf, name.c_str(), name.size() + 1);
  return BRERR_NONE;
}

brerror_t pfcomputername__copy(char* buf, size_t size) {
  return pfcomputername__copyFrom("/etc/machine-info", buf, size);
}

brerror_t pfcomputername__get(char* buf, size_t size) {
  if (pfcomputername__copy(buf, size) == BRERR_NONE) return BRERR_NONE;
  if (gethostname(buf, size) != 0) return BRERR_UNSPECIFIED;
  // gethostname may cut a long name without terminating it.
  if (size > 0) buf[size - 1] = '\0';
  return BRERR_NONE;
}
