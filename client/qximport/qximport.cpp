#include "qximport.h"

#include <stddef.h>

IZVURL* g_qximport__svcurl = NULL;
IZVURL* g_svcurlsecure = NULL;

static void replace(IZVURL** slot, IZVURL* url) {
  if (url != NULL) url->upref();
  IZVURL* old = *slot;
  *slot = url;
  if (old != NULL) old->dnref();
}

brerror_t qximport__setServiceURLs(IZVURL* svcurl, IZVURL* svcurlsecure) {
  replace(&g_qximport__svcurl, svcurl);
  replace(&g_svcurlsecure, svcurlsecure);
  return BRERR_NONE;
}
