// pfbundle: resources of type "bin" beside the running program.
#include "pfbundle.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <mutex>

namespace {

std::mutex g_lock;
std::string g_folder;  // empty: the running program's folder

std::string program_folder() {
  char self[PATH_MAX];
  // readlink adds no NUL, so one byte is held back for the terminator written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  self[n] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == NULL) return std::string();
  *slash = '\0';
  // For "/prog" the cut leaves an empty text, which the caller would take for failure, so the root
  // is given as "/".
  return self[0] != '\0' ? std::string(self) : std::string("/");
}

bool known_kind(const char* v) { return v == NULL || v[0] == '\0' || strcmp(v, "bin") == 0; }

}  // namespace

brerror_t pfbundle__copyResourcePath(const char* name, const char* type, const char* subdir, char* out,
                                     unsigned size) {
  if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL || !known_kind(type) || !known_kind(subdir))
    return BRERR_NOENT;
  std::string folder;
  {
    // Only the copy is made under the lock, so the file look-ups below do not hold up
    // pfbundle__setResourceFolder.
    std::lock_guard<std::mutex> hold(g_lock);
    folder = g_folder;
  }
  if (folder.empty()) folder = program_folder();
  if (folder.empty()) return BRERR_NOENT;
  const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
  if (access(path.c_str(), F_OK) != 0) return BRERR_NOENT;
  // The size includes the NUL: "/opt/x" needs 6 + 1 = 7 bytes. A missing file has already answered
  // BRERR_NOENT, however small out is.
  if (path.size() + 1 > size) return BRERR_NOSPACE;
  memcpy(out, path.c_str(), path.size() + 1);
  return BRERR_NONE;
}

void pfbundle__setResourceFolder(const char* folder) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_folder = folder != NULL ? folder : "";
}
