// Service addresses come from the pages.  Any text is either refused or
// read into at most five fields; the written form of what was read reads
// back to the same fields, and the files address built from it stays
// inside its buffers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brlog.h"
#include "vquri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brlog_setverbosity(0);
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the pages hand over C strings
  VQURI* uri = NULL;
  if (VQURI__newFromString(&uri, text.c_str()) != BRERR_NONE) return 0;
  VQValue written = uri->stringValue();
  if (!written.isNil() && uri->path() == NULL) {
    // Without a path the written form is the fields joined again.
    VQURI* again = NULL;
    if (VQURI__newFromString(&again, written.asText().c_str()) != BRERR_NONE) abort();
    if (again->stringValue() != written) abort();
    again->dnref();
  }
  uri->generateStreamURL("pv", "https://h.test/svc/api");
  uri->dnref();
  return 0;
}
