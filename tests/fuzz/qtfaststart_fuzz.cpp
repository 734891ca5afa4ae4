// MP4 files arrive from the user's folders and from ffmpeg; the index mover
// reads sizes and offsets out of them.  Whatever the bytes, it must stay
// inside the file and the index it holds, and a success must leave an output
// no longer than the input, but for the 32-bit offset tables that may have
// become 64-bit ones (four bytes more for each four-byte entry).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qtfaststart.h"

namespace {
char g_in[64];
char g_out[64];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  snprintf(g_in, sizeof g_in, "/tmp/qtfsfuzz-%d.in", (int)getpid());
  snprintf(g_out, sizeof g_out, "/tmp/qtfsfuzz-%d.out", (int)getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_in, "wb");
  if (f == NULL) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  unlink(g_out);
  char* argv[] = {(char*)"", g_in, g_out, NULL};
  int rc = qt_faststart_main(3, argv);
  struct stat st;
  if (rc == 0 && stat(g_out, &st) == 0 && (size_t)st.st_size > 2 * size) abort();
  unlink(g_in);
  unlink(g_out);
  return 0;
}
