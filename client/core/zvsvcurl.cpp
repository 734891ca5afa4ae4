/*
 * Holds one counted reference on each service URL; a replacement is referenced before the old one
 * is released, so setting the same URL again cannot free it.
 */
#include "zvsvcurl.h"

#include "zvurl.h"

IZVURL* g_zvsvcurl__api = nullptr;
IZVURL* g_zvsvcurl__secure = nullptr;

namespace {

void replaceURL(IZVURL** slot, IZVURL* url) {
  if (url != nullptr) url->upref();
  IZVURL* old = *slot;
  *slot = url;
  if (old != nullptr) old->dnref();
}

}  // namespace

void zvsvcurl__set(IZVURL* api, IZVURL* secure) {
  replaceURL(&g_zvsvcurl__api, api);
  replaceURL(&g_zvsvcurl__secure, secure);
}
