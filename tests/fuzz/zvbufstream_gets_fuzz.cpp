// Child-process output reaches the line reader unfiltered: whatever the
// bytes and however the reads split them, the lines must add up to the input
// and break only after a line feed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../streamfakes.h"
#include "zvbufstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Header: gets size (1..4096), then read sizes for the first reads, where
  // 0 stands for a "nothing now" answer.
  brsize_t linesize = 1 + ((data[0] | (data[1] << 8)) % 4096);
  unsigned nsteps = data[2] % 16;
  if (size < 3 + nsteps) return 0;
  FakeSource src(std::string((const char*)data + 3 + nsteps, size - 3 - nsteps));
  for (unsigned i = 0; i < nsteps; i++)
    src.script.push_back(data[3 + i] == 0 ? BRERR_TIMEDOUT : data[3 + i]);
  IZVBufferedReadStream* b = NULL;
  if (ZVBufStream__new(&b, &src) != BRERR_NONE) abort();  // cannot fail
  std::string got;
  char* buf = (char*)malloc(linesize + 1);
  bool ended = false;
  for (;;) {
    brssize_t n = b->gets(buf, linesize);
    if (n < 0) abort();  // this source only answers "nothing now"
    if (n == 0) break;
    if (ended) abort();  // a piece without a line end must be the last
    if ((brsize_t)n > linesize) abort();
    const char* lf = (const char*)memchr(buf, '\n', n);
    if (lf != NULL && lf != buf + n - 1) abort();
    if ((brsize_t)n < linesize && lf == NULL) ended = true;
    got.append(buf, n);
  }
  if (got != src.data) abort();
  free(buf);
  b->dnref();
  return 0;
}
