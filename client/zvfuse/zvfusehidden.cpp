#include "zvfusehidden.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "brlog.h"
#include "pfprefs.h"
#include "qxfssettings.h"
#include "zvobj.h"

namespace {

const char* kDom = "ZVFUSE";
const char kPrefix[] = ".kestrune-hidden-";

// One entry: the hidden path and the path it came from ("" at unlink).
typedef std::vector<std::pair<std::string, std::string>> Entries;

std::mutex g_journalLock;

// The journal's path: beside the user's preferences of the drive, which
// outlive the process (a temporary folder may not outlive a reboot).
BR_MUST_CHECK brerror_t journalPath(std::string* out) {
  std::string prefs;
  brerror_t err = pfprefs__filePath(QXFSSETTINGS_PREF_DOMAIN, PFPREFS_SCOPE_USER, &prefs);
  if (err != BRERR_NONE) return err;
  size_t slash = prefs.rfind('/');
  *out = (slash == std::string::npos ? std::string(".") : prefs.substr(0, slash)) + "/kestrunefs-hidden";
  return BRERR_NONE;
}

// The entries, as NUL-ended texts in pairs (no name holds a NUL); none
// when there is no journal.
Entries load(const std::string& path) {
  Entries e;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return e;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  std::vector<std::string> parts;
  size_t at = 0, nul;
  while ((nul = text.find('\0', at)) != std::string::npos) {
    parts.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) e.emplace_back(parts[i], parts[i + 1]);
  return e;
}

// Replaces the journal by e through a synced temporary file, so a crash
// leaves the old journal or the new one, never half of one.
BR_MUST_CHECK brerror_t save(const std::string& path, const Entries& e) {
  if (e.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT ? BRERR_NONE : BRERR_IO;
  std::string text;
  for (const auto& p : e) {
    text += p.first;
    text += '\0';
    text += p.second;
    text += '\0';
  }
  const std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return BRERR_IO;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return BRERR_NONE;
  unlink(tmp.c_str());
  return BRERR_IO;
}

void splitPath(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entry at path: 0 with *out (a new reference), BRERR_NOENT when the
// folder answers that there is none, another error when it cannot tell.
BR_MUST_CHECK brerror_t nodeAt(IQXFSApp* app, const std::string& path, IQXFSNode** out) {
  std::string dir, name;
  splitPath(path, &dir, &name);
  ZVRef<IQXFSNode> parent(app->getNodeByPath(dir.c_str()));
  if (parent.get() == NULL) return BRERR_IO;
  return app->lookupChildEx(out, parent->getNodeID(), name.c_str());
}

// Settles one entry: 0 when nothing is left to do.
BR_MUST_CHECK brerror_t settle(IQXFSApp* app, const std::string& hidden, const std::string& original) {
  IQXFSNode* raw = NULL;
  brerror_t err = nodeAt(app, hidden, &raw);
  if (err == BRERR_NOENT) return BRERR_NONE;  // settled before the strike was written
  if (err != BRERR_NONE) return err;
  ZVRef<IQXFSNode> copy(raw);
  if (!original.empty()) {
    IQXFSNode* taken = NULL;
    err = nodeAt(app, original, &taken);
    if (err == BRERR_NOENT) {
      std::string dir, name;
      splitPath(original, &dir, &name);
      ZVRef<IQXFSNode> parent(app->getNodeByPath(dir.c_str()));
      if (parent.get() == NULL) return BRERR_IO;
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "HIDDEN: '%s' back to '%s'\n", hidden.c_str(), original.c_str());
      return app->moveNode(copy.get(), parent.get(), name.c_str(), 0);
    }
    if (err != BRERR_NONE) return err;
    taken->dnref();
  }
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "HIDDEN: removing '%s'\n", hidden.c_str());
  return app->deleteNode(copy.get());
}

}  // namespace

std::string ZVFUSE__hiddenName() {
  static unsigned long counter = 0;
  char name[64];
  snprintf(name, sizeof name, "%s%ld-%lu", kPrefix, (long)getpid(), __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
  return name;
}

bool ZVFUSE__isHiddenName(const char* name) { return strncmp(name, kPrefix, sizeof kPrefix - 1) == 0; }

brerror_t ZVFUSE__nodePath(IQXFSApp* app, IQXFSNode* node, std::string* out) {
  std::string path = std::string("/") + node->getName();
  uint64_t up = node->getParentNodeID();
  while (up != 0 && up != QXFS_ROOT_ID) {
    ZVRef<IQXFSNode> p(app->getNodeByID(up));
    if (p.get() == NULL) return BRERR_NOENT;
    path = std::string("/") + p->getName() + path;
    up = p->getParentNodeID();
  }
  *out = path;
  return BRERR_NONE;
}

brerror_t ZVFUSE__noteHidden(const std::string& hidden, const std::string& original) {
  std::lock_guard<std::mutex> hold(g_journalLock);
  std::string path;
  brerror_t err = journalPath(&path);
  if (err != BRERR_NONE) return err;
  Entries e = load(path);
  e.emplace_back(hidden, original);
  return save(path, e);
}

void ZVFUSE__strikeHidden(const std::string& hidden) {
  std::lock_guard<std::mutex> hold(g_journalLock);
  std::string path;
  brerror_t err = journalPath(&path);
  if (err == BRERR_NONE) {
    Entries e = load(path);
    for (size_t i = 0; i < e.size(); i++)
      if (e[i].first == hidden) {
        e.erase(e.begin() + (long)i);
        break;
      }
    err = save(path, e);
  }
  if (err != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "HIDDEN: '%s' not struck out: %d (%s)\n", hidden.c_str(), (int)err,
            brerror_tostring(err));
}

void ZVFUSE__settleHidden(IQXFSApp* app) {
  std::string path;
  if (journalPath(&path) != BRERR_NONE) return;
  Entries left;
  {
    std::lock_guard<std::mutex> hold(g_journalLock);
    left = load(path);
  }
  for (const auto& entry : left) {
    brerror_t err = settle(app, entry.first, entry.second);
    if (err == BRERR_NONE)
      ZVFUSE__strikeHidden(entry.first);
    else
      __brlog(kDom, BRLOG_SEVERITY_ERROR, "HIDDEN: '%s' left for the next start: %d (%s)\n", entry.first.c_str(),
              (int)err, brerror_tostring(err));
  }
}
