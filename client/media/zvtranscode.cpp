// zvtranscode: the factory registry.
#include "zvtranscode.h"

#include <string.h>

#include "brlog.h"
#include "zvfile.h"

namespace {

// Picks a transcoder by offering a source's option lists and first bytes to a fixed table of
// factories. A lookup reads the hint, derives the MIME type from the source options, then asks the
// factories in table order until one returns BRERR_NONE, and finally puts the stream back where it
// was. The table is the only state kept between calls, so factories must be added before a lookup
// can find anything.
const char kXcode[] = "XCODE";

// Nothing registers at start-up; entries are only ever added, so a reader
// racing a registration sees either NULL or a complete pointer.
ZVTranscodeFactory_t g_xcodeFacts[ZVTRANSCODE_MAX_FACTORIES];

// An option list is bounded so that a missing terminator cannot send the
// walk through memory that is not the caller's.
const char* next_option(const char* list, const char* bp) {
  // Steps over the text and its terminator: from "url=a" at offset 0 the next option starts at
  // offset 6. An offset of exactly 1000 still passes the check below.
  bp += strlen(bp) + 1;
  if (!(bp >= list && bp <= list + 1000)) {
    __brlog("ASSERT", BRLOG_SEVERITY_ERROR, "%s\n", "bp>=srcFormat && bp<=srcFormat+1000");
    brabort_f("brerror_t zvtranscode__findTranscode(IZVTranscode**, IZVTranscode*, const char*, "
              "const char*, IZVStream*, const char*)",
              __LINE__);
  }
  return bp;
}

void read_source_options(ZVTranscodeInfo_s* info) {
  const char* list = info->srcFormat;
  if (list == NULL) return;
  for (const char* bp = list; *bp != '\0'; bp = next_option(list, bp)) {
    __brlog(kXcode, BRLOG_SEVERITY_INFO, "SRC FORMAT OPTION: %s\n", bp);
    // A "url=" only fills a type that is still NULL, while "mimetype=" overwrites, so the explicit
    // type wins in whichever order the two appear.
    if (strncmp(bp, "url=", 4) == 0) {
      if (info->srcMimeType == NULL) info->srcMimeType = ZVFile__mimeForFileName(bp + 4);
    } else if (strncmp(bp, "mimetype=", 9) == 0) {
      // Points into the caller's list, which must therefore outlive info.
      info->srcMimeType = bp + 9;
    }
  }
}

void log_dest_options(const char* list) {
  if (list == NULL) return;
  for (const char* bp = list; *bp != '\0'; bp = next_option(list, bp))
    __brlog(kXcode, BRLOG_SEVERITY_INFO, "DEST FORMAT OPTION: %s\n", bp);
}

// The hint is read from the start; the position found first is what the
// caller gets back.
broff_t read_hint(IZVStream* source, unsigned char* hint, int* hintLen) {
  *hintLen = 0;
  if (source == NULL) return -1;
  broff_t pos = source->seek(0, ZVSTREAM_SEEK_CUR);
  // With a negative position the hint is read from wherever the stream stands, and the caller
  // skips the restore.
  if (pos < 0)
    __brlog(kXcode, BRLOG_SEVERITY_WARNING, "Failed to get current stream byte offset, ignoring: %lld\n",
            (long long)pos);
  else if (pos > 0)
    source->seek(0, ZVSTREAM_SEEK_SET);
  brssize_t n = source->read(hint, ZVTRANSCODE_HINT_SIZE);
  // A failed read leaves hintLen at 0; the factories are still asked and have just the formats to
  // go by.
  if (n < 0) {
    __brlog(kXcode, BRLOG_SEVERITY_ERROR, "Failed to read from source stream: %d (%s)\n", (int)n, brerror_tostring(n));
  } else {
    *hintLen = n;
    __brlog(kXcode, BRLOG_SEVERITY_DEBUG, "Read %d bytes from source stream for hint:\n", (int)n);
    brlog_hexdump(kXcode, BRLOG_SEVERITY_DEBUG, hint, n, 0);
  }
  return pos;
}

}  // namespace

brerror_t zvtranscode__addTranscode(ZVTranscodeFactory_t factory) {
  for (int i = 0; i < ZVTRANSCODE_MAX_FACTORIES; i++) {
    // The lowest free slot is taken, so registration order is priority. Duplicates are not
    // detected: a factory added twice uses two slots.
    if (g_xcodeFacts[i] == NULL) {
      g_xcodeFacts[i] = factory;
      return BRERR_NONE;
    }
  }
  return BRERR_NOSPACE;
}

brerror_t zvtranscode__clearTranscodes() {
  memset(g_xcodeFacts, 0, sizeof g_xcodeFacts);
  return BRERR_NONE;
}

brerror_t zvtranscode__findTranscode(IZVTranscode** out, IZVTranscode* previous, const char* srcFormat,
                                     const char* destFormat, IZVStream* source, const char* tempDir) {
  __brlog(kXcode, BRLOG_SEVERITY_DEBUG3, "FIND TRANSCODE...\n");
  unsigned char hint[ZVTRANSCODE_HINT_SIZE];
  ZVTranscodeInfo_s info;
  // read_source_options relies on srcMimeType starting as NULL.
  memset(&info, 0, sizeof info);
  broff_t pos = read_hint(source, hint, &info.hintLen);
  info.hint = hint;
  info.srcFormat = srcFormat;
  info.destFormat = destFormat;
  info.tempDir = tempDir;
  read_source_options(&info);
  log_dest_options(destFormat);

  IZVTranscodeImpl* prev = NULL;
  // A successful getifc leaves a reference in prev, released after the search; a previous without
  // this interface counts as none.
  if (previous != NULL && previous->getifc(ZVTYPE_IID_IZVTRANSCODEIMPL, (void**)&prev) != BRERR_NONE)
    prev = NULL;
  brerror_t ret = BRERR_NOENT;
  for (int i = 0; i < ZVTRANSCODE_MAX_FACTORIES && ret != BRERR_NONE; i++) {
    ZVTranscodeFactory_t f = g_xcodeFacts[i];
    // A factory's own error code is dropped: the search moves on, and the caller sees BRERR_NOENT
    // if nobody accepts.
    if (f != NULL && f(out, prev, &info, source) == BRERR_NONE) ret = BRERR_NONE;
  }
  __brlog(kXcode, BRLOG_SEVERITY_DEBUG, ret == BRERR_NONE ? "  FOUND TRANSCODER\n" : "  NO TRANSCODER FOUND\n");
  // Runs whether or not a factory accepted, and for position 0 too, since reading the hint has
  // moved the stream.
  if (pos >= 0) {
    __brlog(kXcode, BRLOG_SEVERITY_INFO, "Restoring stream byte offset to %lld\n", (long long)pos);
    source->seek(pos, ZVSTREAM_SEEK_SET);
  }
  if (prev != NULL) prev->dnref();
  return ret;
}
