// vqservice: one storage service as the shell names it: device id, service
// id and, when it has one of its own, its API URL.  A plain value, made on
// the main thread.  Log domain "VQSERVICE".
#ifndef VQSERVICE_H
#define VQSERVICE_H

#include <string>

#include "vqvalue.h"
#include "zvobj.h"

class VQURI;

class VQService final : public ZVObjBase<IZVObj> {
 public:
  const char* deviceid() const { return m_deviceid.c_str(); }
  const char* serviceid() const { return m_serviceid.c_str(); }
  // NULL when the service has no API URL of its own.
  const char* apiurl() const { return m_hasApi ? m_apiurl.c_str() : NULL; }

 private:
  BR_MUST_CHECK friend brerror_t VQService__newWithURI(VQService** out, VQURI* uri, const char* apiurl);
  BR_MUST_CHECK friend brerror_t VQService__newWithIds(VQService** out, const char* deviceid, const char* serviceid,
                                         const char* apiurl);
  BR_MUST_CHECK friend brerror_t VQService__newWithPageObject(VQService** out, const VQValue& page);
  VQService() {}
  ~VQService() override;
  void* ifcfor(zvtype_t) override { return NULL; }

  std::string m_deviceid, m_serviceid, m_apiurl;
  bool m_hasApi = false;
};

// From an address that names a service: its device and service ids, and
// apiurl unless NULL or empty.  BRERR_INVAL (nothing made) without a service id.
BR_MUST_CHECK brerror_t VQService__newWithURI(VQService** out, VQURI* uri, const char* apiurl);
// From the ids (NULL reads as ""), and apiurl unless NULL.
BR_MUST_CHECK brerror_t VQService__newWithIds(VQService** out, const char* deviceid, const char* serviceid, const char* apiurl);
// From a page object: its "deviceid", "serviceid" and "url" (the API URL).
// BRERR_INVAL when page is not a map.
BR_MUST_CHECK brerror_t VQService__newWithPageObject(VQService** out, const VQValue& page);

#endif
