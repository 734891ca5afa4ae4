// zvvquri: the service resource URI, the short text that addresses a device,
// a storage service on it, a file or folder in that service, one stream of a
// file, or a path below a folder:
//
//   "xqxvq://" deviceid [":" serviceid [":" fileid [":" streamid]]] [path]
//
// "vq://" is accepted as a prefix on input and never written.  The path
// begins with '/' or, after all four ids, follows a fourth ':'.  The third id
// is a file id, or the parent folder's id when the URI names a place to put
// files in.  Objects are immutable after construction and may be shared
// between threads by reference.  Log domain "VQURI".
#ifndef ZVVQURI_H
#define ZVVQURI_H

#include "zvobj.h"
#include "zvstr.h"
#include "zvurl.h"

// A service resource URI (id 0x1000002b).  Getters return borrowed texts,
// NULL when absent.
class IZVVQURI : public IZVURI {
 public:
  virtual const char* getDeviceid() = 0;
  virtual const char* getServiceid() = 0;
  virtual const char* getFileid() = 0;
  virtual const char* getStreamid() = 0;
  virtual const char* getPath() = 0;
  // The files URL of the resource, built from the service's API URL: the
  // API path from its first "/api" on becomes "/files", then "/" deviceid
  // "/" serviceid "/" fileid ["/" streamid] and the path.  Scheme, user,
  // password, host and port come from apiurl.  A new URL, or NULL when it
  // cannot be made (missing ids, a path over 1024 characters, no memory).
  // reserved is unused.
  virtual IZVURL* generateStreamURL(IZVURL* apiurl, const char* reserved) = 0;

 protected:
  ~IZVVQURI() {}
};

// getifc answers IZVObj, IZVURI and IZVVQURI.  getScheme is always "xqxvq".
class ZVVQURI final : public ZVObjBase<IZVVQURI> {
 public:
  // "xqxvq://" and each id while the one before it is present; the path
  // only after all four ids, after a ':' unless it begins with '/' and holds
  // no ':' (so that the text parses back to the same URI).
  IZVStr* toString() override;
  const char* getScheme() override { return "xqxvq"; }
  const char* getDeviceid() override { return m_deviceid; }
  const char* getServiceid() override { return m_serviceid; }
  const char* getFileid() override { return m_fileid; }
  const char* getStreamid() override { return m_streamid; }
  const char* getPath() override { return m_path; }
  IZVURL* generateStreamURL(IZVURL* apiurl, const char* reserved) override;

 private:
  BR_MUST_CHECK friend brerror_t zvvquri__make(IZVVQURI** out, const char* d, const char* s, const char* f, const char* st,
                                 const char* p);
  BR_MUST_CHECK friend brerror_t ZVVQURI__newFromString(IZVVQURI** out, const char* text);
  ZVVQURI();
  ~ZVVQURI() override;
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t parseString(const char* text);

  char* m_deviceid;
  char* m_serviceid;
  char* m_fileid;
  char* m_streamid;
  char* m_path;
};

// Every factory hands out the object with one reference, copies the texts
// (NULL stays NULL) and returns 0, or BRERR_NOMEM with nothing stored.

// Parses text; BRERR_INVAL (logged) when the prefix is neither "xqxvq://" nor "vq://".
BR_MUST_CHECK brerror_t ZVVQURI__newFromString(IZVVQURI** out, const char* text);
// 1 when text starts with a prefix ZVVQURI__newFromString reads, so that a
// reader of mixed URI texts can send the others elsewhere without a logged
// refusal; 0 otherwise (NULL included).
int ZVVQURI__hasPrefix(const char* text);
BR_MUST_CHECK brerror_t ZVVQURI__newForDevice(IZVVQURI** out, const char* deviceid);
BR_MUST_CHECK brerror_t ZVVQURI__newForService(IZVVQURI** out, const char* deviceid, const char* serviceid);
BR_MUST_CHECK brerror_t ZVVQURI__newForFile(IZVVQURI** out, const char* deviceid, const char* serviceid, const char* fileid);
BR_MUST_CHECK brerror_t ZVVQURI__newForStream(IZVVQURI** out, const char* deviceid, const char* serviceid, const char* fileid,
                                const char* streamid);
// Relative to base (read through its interface); base's path is never kept.
// base's device and service ids with fileid.
BR_MUST_CHECK brerror_t ZVVQURI__newRelativeFile(IZVVQURI** out, IZVVQURI* base, const char* fileid);
// base's device and service ids with fileid and streamid.
BR_MUST_CHECK brerror_t ZVVQURI__newRelativeFileStream(IZVVQURI** out, IZVVQURI* base, const char* fileid,
                                         const char* streamid);
// base's device, service and file ids with streamid.
BR_MUST_CHECK brerror_t ZVVQURI__newRelativeStream(IZVVQURI** out, IZVVQURI* base, const char* streamid);
// All four of base's ids with path.
BR_MUST_CHECK brerror_t ZVVQURI__newRelativePath(IZVVQURI** out, IZVVQURI* base, const char* path);

#endif
