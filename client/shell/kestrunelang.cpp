/*
 * Works out a language code from a property or the environment, then prefers a resource in that
 * language's sub-folder over the one directly in the resource folder. Nothing is cached: each
 * lookup reads the settings and checks the disk again. The code becomes a path component, so it is
 * vetted before use.
 */
#include "kestrunelang.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vqlog.h"
#include "zvproperties.h"

static bool usable(const std::string& lang) {
  return !lang.empty() && lang != "." && lang != ".." && lang.find('/') == std::string::npos;
}

std::string KestruneLang__language() {
  char buf[32];
  // A property that is set but unusable yields no language; the environment is not consulted then.
  if (ZVProperties__getProperty("testlang", buf, sizeof buf) >= 0) {
    std::string lang(buf);
    return usable(lang) ? lang : std::string();
  }
  const char* l = getenv("LANGUAGE");
  if (!l || !*l) l = getenv("LANG");
  if (!l) return std::string();
  std::string lang(l);
  // Without a separator find_first_of gives npos and the whole value stays, so "C" remains "C";
  // ":en" becomes empty and counts as none.
  lang = lang.substr(0, lang.find_first_of(":_.@"));
  return usable(lang) ? lang : std::string();
}

static bool isFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string KestruneLang__resourcePath(const std::string& uiDir, const std::string& name, bool logChecks) {
  const std::string lang = KestruneLang__language();
  if (!lang.empty()) {
    const std::string folder = uiDir + "/" + lang;
    const std::string path = folder + "/" + name;
    const bool found = isFile(path);
    if (logChecks)
      VQLog("APP", BRLOG_SEVERITY_INFO, "Locale Check -- LANGUAGE(%s) -- Checking directory %s -- %s", lang.c_str(),
            folder.c_str(), found ? path.c_str() : "(null)");
    if (found) return path;
  }
  if (logChecks)
    VQLog("APP", BRLOG_SEVERITY_INFO, "Locale Check -- LANGUAGE(%s) -- No support, reverting to english", lang.c_str());
  return uiDir + "/" + name;
}

void KestruneLang__logAvailable(const std::string& uiDir) {
  std::vector<std::string> langs;
  if (DIR* d = opendir(uiDir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      struct stat st;
      const std::string name(e->d_name);
      // The dot test drops "." and ".." as well as hidden folders; stat follows links, so a linked
      // folder is listed too.
      if (name[0] != '.' && stat((uiDir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        langs.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order.
  std::sort(langs.begin(), langs.end());
  std::string list;
  for (const std::string& l : langs) list += (list.empty() ? "" : ", ") + l;
  VQLog("APP", BRLOG_SEVERITY_INFO, "Locale Check -- LANGUAGE(%s) -- AVAILABLE (%s)", KestruneLang__language().c_str(),
        list.c_str());
}
