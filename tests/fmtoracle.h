// Helpers for the metadata reader tests: a file parsed through the format
// filter as a map of items, items written by an oracle script read back,
// and the system Python (which has mutagen) run on a script.
#ifndef TESTS_FMTORACLE_H
#define TESTS_FMTORACLE_H

#include <openssl/sha.h>
#include <stdio.h>

#include <map>
#include <string>

#include "cmdoracle.h"
#include "zvfmtparser.h"
#include "zvstream.h"

// A picture item as "mime:sha1-hex of its bytes".
inline std::string fmt_picture_text(IZVStream* s) {
  IZVObjWithMimeType* mt = NULL;
  std::string mime = "<no mime>";
  if (s->getifc(ZVTYPE_IID_IZVOBJWITHMIMETYPE, (void**)&mt) == 0) {
    mime = mt->getObjMimeType();
    mt->dnref();
  }
  std::string bytes;
  char buf[8192];
  brssize_t n;
  while ((n = s->read(buf, sizeof buf)) > 0) bytes.append(buf, n);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1((const unsigned char*)bytes.data(), bytes.size(), md);
  return mime + ":" + to_hex(md, sizeof md);
}

// Pumps the filter to its end and returns every item (a picture as
// fmt_picture_text; a value of any other type as "<type 0x...>", counted in
// *odd when given), then releases the source, closes and releases the
// filter.
inline std::map<std::string, std::string> fmt_collect_items(IZVFormatParser* p, int* state,
                                                            int* odd = NULL) {
  std::map<std::string, std::string> items;
  brerror__discard(p->doFPFinishParse());  // the outcome is the parse state the caller reads
  if (state) *state = p->getFPState();
  IZVMap* map = NULL;
  IZVIter* keys = NULL;
  if (p->getFPResultMap(&map) == 0 && map->iterateKeys(&keys) == 0) {
    zvtype_t t = ZVTYPE_STRING;
    void* k;
    while (keys->getNext(&t, &k) == 0) {
      zvtype_t vt = ZVTYPE_OWN;
      void* v = NULL;
      if (map->getAtKey((const char*)k, &vt, &v) == 0) {
        char other[32];
        snprintf(other, sizeof other, "<type 0x%08x>", vt);
        if (vt == ZVTYPE_STRING) {
          items[(const char*)k] = (const char*)v;
        } else if (vt == ZVTYPE_IID_IZVSTREAM) {
          items[(const char*)k] = fmt_picture_text((IZVStream*)v);
        } else {
          items[(const char*)k] = other;
          if (odd) ++*odd;
        }
        if (!zvtype__isplain(vt)) ((IZVObj*)v)->dnref();
      }
      t = ZVTYPE_STRING;
    }
    keys->dnref();
  }
  if (map) map->dnref();
  // Shared with the fuzz targets, which have no test framework: both are
  // 0 by contract.
  brerror__discard(p->releaseStream());
  brerror__discard(p->close());
  p->dnref();
  return items;
}

// Every item of the filter's parse of the file at path.
inline std::map<std::string, std::string> fmt_parse_file(const std::string& path, const char* mime,
                                                         int* state) {
  std::map<std::string, std::string> items;
  IZVStream* file = NULL;
  if (ZVStream__newFromPath(&file, path.c_str(), 0, ZVSTREAM_READ) != 0) return items;
  IZVFormatParser* p = NULL;
  if (ZVFmtParser__new(file, mime, &p) == 0) items = fmt_collect_items(p, state);
  brerror__discard(file->close());  // only read: nothing to lose
  file->dnref();
  return items;
}

// "key<TAB>value" lines of a file.
inline std::map<std::string, std::string> read_items(const std::string& path) {
  std::map<std::string, std::string> items;
  FILE* f = fopen(path.c_str(), "r");
  if (f == NULL) return items;
  char line[8192];
  while (fgets(line, sizeof line, f) != NULL) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t tab = s.find('\t');
    if (tab != std::string::npos) items[s.substr(0, tab)] = s.substr(tab + 1);
  }
  fclose(f);
  return items;
}

// Runs a script with the system Python 3 (the one with mutagen); its output.
inline std::string run_system_python(const std::string& script, int* status) {
  return run_command("/usr/bin/python3 - 2>&1 <<'PYEOF'\n" + script + "\nPYEOF\n", status);
}

#endif
