// ffmpeg's error output is outside input: a source file's metadata and names
// reach it.  Fed through the line reader in both modes, any text must leave
// the facts terminated and within their fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zvmemstream.h"
#include "zvxcffout.h"

namespace {

struct Sink : public IZVTranscodeEventSink {
  void notifyTranscodeStart(IZVTranscode*) override {}
  int notifyTranscodeProgress(IZVTranscode*, const ZVTranscodeProgress*) override { return 0; }
  void notifyTranscodeSuccess(IZVTranscode*) override {}
  void notifyTranscodeFail(IZVTranscode*) override {}
};

void check_text(const char* field, size_t size) {
  if (memchr(field, '\0', size) == NULL) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 1; mode <= 2; mode++) {
    IZVMemStream* s = NULL;
    if (ZVMemStream__new(&s, NULL, 0, 0x70003) != 0) abort();
    if (size > 0 && s->write(data, (brsize_t)size) != (brssize_t)size) abort();
    Sink sink;
    ZVXCodeFFMPEGParse_t parse = {1, 1, &sink, NULL};
    ZVXCodeFFMPEGReader r(NULL, NULL);
    // A memory stream never fails or stalls and the sink never objects, so
    // any text reads to its end.
    if (r.parseOutput(mode, s, mode == 2 ? &parse : NULL) != BRERR_NONE) abort();
    const ZVXCodeFFMPEGFacts& f = r.m_src;
    check_text(f.formatName, sizeof f.formatName);
    check_text(f.videoCodec, sizeof f.videoCodec);
    check_text(f.audioCodec, sizeof f.audioCodec);
    check_text(f.videoStreamId, sizeof f.videoStreamId);
    check_text(f.audioStreamId, sizeof f.audioStreamId);
    s->dnref();
  }
  return 0;
}
