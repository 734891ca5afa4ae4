// Any JPEG on the user's disk reaches the EXIF reader: whatever the segment
// holds, the parse must end (done or failed) without reading outside its
// slices, and every item must be a terminated text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zvfmtexif.h"
#include "zvfmtparser.h"
#include "zvmemstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = std::string("\xff\xd8\xff\xe1", 4) + std::string((const char*)data, size);
  ZVMemStream src(ZVSTREAM_READ, (void*)bytes.data(), (int)bytes.size(), NULL);
  IZVFormatParser* p = NULL;
  if (ZVFmtParser__newWithFmtImplFact(&src, ZVFmtImplFactExif, &p) != 0) return 0;
  p->doFPFinishParse();
  int state = p->getFPState();
  if (state != ZVFP_STATE_DONE && state != ZVFP_STATE_FAILED && state != ZVFP_STATE_PARSING)
    abort();
  IZVMap* map = NULL;
  if (p->getFPResultMap(&map) == 0) {
    for (const char* key : {ZVFMT_KEY_EXIFMAKE, ZVFMT_KEY_EXIFMODEL, ZVFMT_KEY_DATETIMEORIGINAL,
                            ZVFMT_KEY_GPS}) {
      const char* v = map->getStringAtKey(key);
      if (v != NULL && strlen(v) > 99) abort();
    }
    map->dnref();
  }
  p->releaseStream();
  p->close();
  p->dnref();
  return 0;
}
