// zvvfsmanager: the interfaces through which a VFS user reaches the VFS of
// one service and that service's name, whoever serves them (the service
// multiplexer, zvsvcmultiplex.h, hands out the manager).
#ifndef ZVVFSMANAGER_H
#define ZVVFSMANAGER_H

#include "zvobj.h"
#include "zvvfs.h"

// getifc of the multiplexer for its VFS manager.
#define ZVTYPE_IID_IZVVFSMANAGER 0x1000005cu
// getifc of the VFS manager for its service lookup by VFS id.
#define ZVTYPE_IID_IZVVFSSERVICELOOKUP 0x100000c7u

// One service as a lookup finds it.
class IZVSVCService : public IZVObj {
 public:
  // The service's display name (borrowed while the object lives), or NULL.
  virtual const char* getDisplayName() = 0;

 protected:
  ~IZVSVCService() {}
};

// Answered by the VFS manager for ZVTYPE_IID_IZVVFSSERVICELOOKUP.
class IZVVFSServiceLookup : public IZVObj {
 public:
  // The service behind a VFS id, a new reference in *out; 0 or BRERR_NOENT.
  BR_MUST_CHECK virtual brerror_t getServiceForVFS(IZVSVCService** out, const char* vfsid) = 0;

 protected:
  ~IZVVFSServiceLookup() {}
};

// Answered by the multiplexer for ZVTYPE_IID_IZVVFSMANAGER.
class IZVVFSManager : public IZVObj {
 public:
  // The VFS of one service, a new reference in *out; 0 or the failure.
  BR_MUST_CHECK virtual brerror_t getVFS(IZVVFS** out, const char* valtoken, const char* deviceid, const char* serviceid) = 0;

 protected:
  ~IZVVFSManager() {}
};

#endif
