// Resource URIs come back from persisted tasks and from pages.  A parse either
// refuses the text or gives a URI whose printed form parses back to itself.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zvvquri.h"

static std::string printed(IZVVQURI* u) {
  IZVStr* s = u->toString();
  if (!s) abort();
  std::string out = s->getString();
  s->dnref();
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  IZVVQURI* u = NULL;
  if (ZVVQURI__newFromString(&u, text.c_str()) != 0) return 0;
  if (!u->getDeviceid()) abort();  // every accepted text names a device, maybe empty
  std::string once = printed(u);
  IZVVQURI* again = NULL;
  if (ZVVQURI__newFromString(&again, once.c_str()) != 0) abort();
  if (printed(again) != once) abort();
  IZVURL* api = NULL;
  if (ZVURL__newFromString(&api, "https://h/svc/api") == 0) {
    IZVURL* stream = u->generateStreamURL(api, NULL);
    if (stream) stream->dnref();
    api->dnref();
  }
  IZVVQURI* rel = NULL;
  if (ZVVQURI__newRelativeStream(&rel, u, "tn") == 0) rel->dnref();
  again->dnref();
  u->dnref();
  return 0;
}
