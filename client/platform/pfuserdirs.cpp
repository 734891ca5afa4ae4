#include "pfuserdirs.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "pffolders.h"

namespace {

const char* const kKeys[] = {"XDG_MUSIC_DIR", "XDG_PICTURES_DIR", "XDG_VIDEOS_DIR", "XDG_DOCUMENTS_DIR"};
const char* const kDefaults[] = {"Music", "Pictures", "Videos", "Documents"};

bool homeFolder(std::string* out) {
  const char* h = getenv("HOME");
  if (h == NULL || h[0] == '\0') {
    struct passwd* pw = getpwuid(getuid());
    h = pw ? pw->pw_dir : NULL;
  }
  if (h == NULL || h[0] == '\0') return false;
  *out = h;
  return true;
}

// The quoted value of key in one line, when the line assigns it.
bool lineValue(const std::string& line, const char* key, std::string* out) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] == '#') return false;
  const std::string k(key);
  if (line.compare(i, k.size(), k) != 0) return false;
  i += k.size();
  if (i >= line.size() || line[i] != '=') return false;
  i++;
  if (i >= line.size() || line[i] != '"') return false;
  std::string v;
  for (i++; i < line.size(); i++) {
    if (line[i] == '"') {
      *out = v;
      return true;
    }
    if (line[i] == '\\' && i + 1 < line.size()) i++;
    v += line[i];
  }
  return false;  // unterminated
}

// A value with "$HOME" at its start replaced by home; BRERR_INVAL for one that is
// neither that nor absolute.
BR_MUST_CHECK brerror_t expandValue(std::string* out, const std::string& value, const std::string& home) {
  if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
    *out = home + value.substr(5);
    return BRERR_NONE;
  }
  if (!value.empty() && value[0] == '/') {
    *out = value;
    return BRERR_NONE;
  }
  return BRERR_INVAL;
}

}  // namespace

brerror_t pfuserdirs__getFolder(std::string* out, PFUserDir_e which) {
  if ((int)which < 0 || (int)which > 3) return BRERR_INVAL;
  std::string home;
  if (!homeFolder(&home)) return BRERR_NOENT;
  std::string cfg;
  // A home known only from the user database still has its .config.
  if (pffolders__xdgFolder(&cfg, "XDG_CONFIG_HOME", "/.config") != BRERR_NONE) cfg = home + "/.config";
  std::ifstream in(cfg + "/user-dirs.dirs");
  std::string line;
  std::string found;
  bool have = false;
  // The last assignment wins, as when the file is sourced by the shell.
  while (std::getline(in, line)) {
    std::string v;
    std::string path;
    if (lineValue(line, kKeys[which], &v) && expandValue(&path, v, home) == BRERR_NONE) {
      found = path;
      have = true;
    }
  }
  *out = have ? found : home + "/" + kDefaults[which];
  return BRERR_NONE;
}
