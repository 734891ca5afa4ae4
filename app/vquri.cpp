#include "vquri.h"

#include <string.h>

#include <new>

#include "brlog.h"
#include "vqrpc.h"
#include "vqutil.h"
#include "zvurl.h"

static const char kDom[] = "VQURI";

brerror_t VQURI__newFromString(VQURI** out, const char* text) {
  const char* rest = NULL;
  if (text != NULL && strncmp(text, "xqxvq://", 8) == 0) rest = text + 8;
  if (text != NULL && strncmp(text, "vq://", 5) == 0) rest = text + 5;
  if (rest == NULL) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Invalid URI Provided: %s\n", text ? text : "(null)");
    return BRERR_INVAL;
  }
  VQURI* uri = new (std::nothrow) VQURI();
  if (uri == NULL) return BRERR_NOMEM;
  VQValue parts = VQValue::array();
  for (const char* p = rest;;) {
    const char* colon = strchr(p, ':');
    std::string part = colon ? std::string(p, (size_t)(colon - p)) : std::string(p);
    if (uri->m_count < 5) uri->m_fields[uri->m_count++] = part;
    parts.append(VQValue(part));
    if (colon == NULL) break;
    p = colon + 1;
  }
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Parsed '%s' into %s\n", rest, parts.toJSON().c_str());
  *out = uri;
  return BRERR_NONE;
}

VQValue VQURI::stringValue() const {
  if (deviceid() == NULL) return VQValue();
  std::string s = std::string("xqxvq://") + deviceid();
  for (const char* f : {serviceid(), parentid(), streamid()})
    if (f != NULL) s += std::string(":") + f;
  if (path() != NULL) s += path();
  return VQValue(s);
}

std::string VQURI::description() const {
  VQValue v = stringValue();
  return v.isNil() ? "(null)" : v.asText();
}

VQValue VQURI::generateStreamURL(const char* stream, const char* apiURL) const {
  if (parentid() == NULL) return VQValue();
  const std::string base = apiURL && *apiURL ? apiURL : VQRPC__getServiceURL().asText();
  IZVURL* url = NULL;
  if (base.empty() || ZVURL__newFromString(&url, base.c_str()) != BRERR_NONE) return VQValue();
  std::string p = url->getPath() ? url->getPath() : "";
  const size_t api = p.rfind("/api");
  if (api != std::string::npos) p.resize(api + 1);
  if (p.empty() || p.back() != '/') p += "/";
  p += "files";
  if (stream != NULL) p += std::string("/") + stream;
  p += std::string("/") + (deviceid() ? deviceid() : "") + "/" + (serviceid() ? serviceid() : "") + "/" +
       (streamid() ? streamid() : parentid());
  if (path() != NULL) {
    if (path()[0] != '/') p += "/";
    p += path();
  }
  VQValue out = url->setPath(p.c_str()) == BRERR_NONE ? VQUtil__convertIZVURL(url) : VQValue();
  url->dnref();
  return out;
}
