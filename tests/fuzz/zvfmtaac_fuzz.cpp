// Any MP4 on the user's disk reaches the box reader: whatever the boxes
// announce, the walk must end (seeking at most where the file allows)
// without reading outside its slices or allocating beyond the cover bound.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zvfmtaac.h"
#include "zvfmtparser.h"
#include "zvmemstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = std::string("\0\0\0\x10" "ftyp", 8) + std::string((const char*)data, size);
  ZVMemStream src(ZVSTREAM_READ, (void*)bytes.data(), (int)bytes.size(), NULL);
  IZVFormatParser* p = NULL;
  if (ZVFmtParser__newWithFmtImplFact(&src, ZVFmtImplFactAac, &p) != 0) return 0;
  p->doFPFinishParse();
  IZVMap* map = NULL;
  if (p->getFPResultMap(&map) == 0) {
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    if (map->getAtKey(ZVFMT_KEY_TN, &t, &v) == 0) {
      if (t != ZVTYPE_IID_IZVSTREAM) abort();
      ((IZVStream*)v)->dnref();
    }
    map->dnref();
  }
  p->releaseStream();
  p->close();
  p->dnref();
  return 0;
}
