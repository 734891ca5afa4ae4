/*
 * Splits a service address into at most five fields and builds other texts from them: the address
 * again, its log form and the files URL. VQURI__newFromString fills the fields once; the const
 * methods only read them. Fields are taken from the front without gaps, so a present field means
 * that those before it are present too.
 */
#include "vquri.h"

#include <new>

#include "brlog.h"
#include "vqrpc.h"
#include "vqutil.h"
#include "zvurl.h"
#include "zvvquri.h"

static const char kDom[] = "VQURI";

// Every field of the text for the log, those beyond the five kept too.
static VQValue allFields(ZVVQURI_fields_s f) {
  // f is a copy, so splitting the remainder into it again leaves the caller's fields alone.
  VQValue parts = VQValue::array();
  for (;;) {
    for (int i = 0; i < 5 && f.at[i] != NULL; i++) parts.append(VQValue(std::string(f.at[i], f.len[i])));
    if (f.more == NULL) return parts;
    ZVVQURI__splitFields(&f, f.more, ZVVQURI_SPLIT_EVERY_COLON);
  }
}

brerror_t VQURI__newFromString(VQURI** out, const char* text) {
  const char* rest = ZVVQURI__skipPrefix(text);
  if (rest == NULL) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Invalid URI Provided: %s\n", text ? text : "(null)");
    return BRERR_INVAL;
  }
  VQURI* uri = new (std::nothrow) VQURI();
  if (uri == NULL) return BRERR_NOMEM;
  ZVVQURI_fields_s f;
  ZVVQURI__splitFields(&f, rest, ZVVQURI_SPLIT_EVERY_COLON);
  // m_count is both index and result: "a:b:c" stops at 3, and field(3) then reads as NULL.
  for (; uri->m_count < 5 && f.at[uri->m_count] != NULL; uri->m_count++)
    uri->m_fields[uri->m_count].assign(f.at[uri->m_count], f.len[uri->m_count]);
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Parsed '%s' into %s\n", rest, allFields(f).toJSON().c_str());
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
  // Keeps the slash before "api": "/svc/api" is cut to "/svc/" and grows into "/svc/files/...".
  // Without "/api" the whole path stays in front.
  if (api != std::string::npos) p.resize(api + 1);
  if (p.empty() || p.back() != '/') p += "/";
  p += "files";
  if (stream != NULL) p += std::string("/") + stream;
  p += std::string("/") + (deviceid() ? deviceid() : "") + "/" + (serviceid() ? serviceid() : "") + "/" +
       (streamid() ? streamid() : parentid());
  if (path() != NULL) {
    // An empty path gets the slash too, since its first character is the terminator.
    if (path()[0] != '/') p += "/";
    p += path();
  }
  // The conversion has to come before dnref gives up this function's reference to url.
  VQValue out = url->setPath(p.c_str()) == BRERR_NONE ? VQUtil__convertIZVURL(url) : VQValue();
  url->dnref();
  return out;
}
