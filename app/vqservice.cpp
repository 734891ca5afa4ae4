/*
 * Builds service objects through three factories. The URI and page-object ones check their input
 * and pull out strings, then leave allocation, copying and setting *out to the by-ids one; on
 * failure *out is left as it was.
 */
#include "vqservice.h"

#include <new>

#include "brlog.h"
#include "vquri.h"

VQService::~VQService() { __brlog("VQSERVICE", BRLOG_SEVERITY_INFO, "VQService: dealloc called\n"); }

brerror_t VQService__newWithIds(VQService** out, const char* deviceid, const char* serviceid, const char* apiurl) {
  VQService* s = new (std::nothrow) VQService();
  if (s == NULL) return BRERR_NOMEM;
  s->m_deviceid = deviceid ? deviceid : "";
  s->m_serviceid = serviceid ? serviceid : "";
  s->m_hasApi = apiurl != NULL;
  if (s->m_hasApi) s->m_apiurl = apiurl;
  *out = s;
  return BRERR_NONE;
}

brerror_t VQService__newWithURI(VQService** out, VQURI* uri, const char* apiurl) {
  if (uri == NULL || uri->serviceid() == NULL) return BRERR_INVAL;
  // An empty apiurl is turned into NULL here because newWithIds takes any non-NULL pointer, even
  // "", as a URL of its own.
  return VQService__newWithIds(out, uri->deviceid(), uri->serviceid(), apiurl && *apiurl ? apiurl : NULL);
}

brerror_t VQService__newWithPageObject(VQService** out, const VQValue& page) {
  if (page.kind() != VQValue::MAP) return BRERR_INVAL;
  const VQValue* d = page.get("deviceid");
  const VQValue* s = page.get("serviceid");
  const VQValue* u = page.get("url");
  // Strings returned by value live until this full expression ends, so the pointers hold while
  // newWithIds copies them.
  return VQService__newWithIds(out, d ? d->asText().c_str() : NULL, s ? s->asText().c_str() : NULL,
                               u ? u->asText().c_str() : NULL);
}
