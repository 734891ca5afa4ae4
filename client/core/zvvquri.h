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

#include <stddef.h>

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

// Parses text as ZVVQURI_SPLIT_PATH_AT_SLASH splits it; BRERR_INVAL (logged)
// when the prefix is neither "xqxvq://" nor "vq://".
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

// ---- Splitting ----------------------------------------------------------------

// How a reader ends the fields of a URI text.  Two readings exist because the
// texts come from two writers.  The pages name a place to put files in by its
// parent id with the folders below it ("d:s:folder/sub/x.jpg") and never put a
// ':' in a path, so the shell splits at every ':' and a '/' is part of an id.
// The engine's own URIs (printed by toString, persisted with tasks) carry a
// path straight behind the last id, from its first '/', or after a fourth ':'
// with any ':' of its own.
enum ZVVQURI_split_e {
  // Every ':' ends a field and a '/' is text: up to five fields, the path the
  // fifth, present (maybe empty) after a fourth ':'; the text after a fifth ':'
  // is left in more.
  ZVVQURI_SPLIT_EVERY_COLON,
  // The ids end at ':' while there are ':'s; the last id ends at its first '/',
  // which begins the path.  After four ids the rest, ':'s and all, is the path,
  // absent when empty.  ZVVQURI__newFromString reads this way.
  ZVVQURI_SPLIT_PATH_AT_SLASH,
};

// The fields of a URI text as spans of it, nothing copied.
struct ZVVQURI_fields_s {
  const char* at[5];  // deviceid, serviceid, fileid, streamid, path; NULL when absent
  size_t len[5];
  const char* more;  // ZVVQURI_SPLIT_EVERY_COLON: the text after the fifth field's ':', else NULL
};

// The text after the "xqxvq://" or "vq://" prefix, or NULL when text (NULL
// included) has neither.
const char* ZVVQURI__skipPrefix(const char* text);
// Splits rest, a text after the prefix, into *out, which then points into
// rest.  The device id is always present (maybe empty); the others are
// present from the first on, except that the engine's path may follow an id
// before the fourth.
void ZVVQURI__splitFields(ZVVQURI_fields_s* out, const char* rest, ZVVQURI_split_e how);

#endif
