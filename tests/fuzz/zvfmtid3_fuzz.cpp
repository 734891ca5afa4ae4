// Any MP3 on the user's disk reaches the ID3 reader: whatever the tag holds,
// the parse must end without reading outside its slices or allocating
// beyond the picture bound, and a picture item must read back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zvfmtid3.h"
#include "zvfmtparser.h"
#include "zvmemstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = std::string("ID3", 3) + std::string((const char*)data, size);
  ZVMemStream src(ZVSTREAM_READ, (void*)bytes.data(), (int)bytes.size(), NULL);
  IZVFormatParser* p = NULL;
  if (ZVFmtParser__newWithFmtImplFact(&src, ZVFmtImplFactId3, &p) != 0) return 0;
  p->doFPFinishParse();
  IZVMap* map = NULL;
  if (p->getFPResultMap(&map) == 0) {
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    if (map->getAtKey(ZVFMT_KEY_TN, &t, &v) == 0) {
      if (t != ZVTYPE_IID_IZVSTREAM) abort();
      char buf[256];
      while (((IZVStream*)v)->read(buf, sizeof buf) > 0) {
      }
      ((IZVStream*)v)->dnref();
    }
    map->dnref();
  }
  p->releaseStream();
  p->close();
  p->dnref();
  return 0;
}
