#include "qxvfsftw.h"

#include "brlog.h"
#include "zvsvcmultiplex.h"

#define LOGDOMAIN "VFSFTW"

brerror_t qxvfsftw__nftw(const char* valtoken, IZVVQURI* root, qxvfsftw_callback_t, int, int, void*) {
  if (root == NULL) return BRERR_INVAL;
  IZVSVCMultiplex* mux = NULL;
  brerror_t rc = ZVSVCMultiplex__getInstance(&mux);
  if (rc != BRERR_NONE) return rc;
  void* p = NULL;
  rc = mux->getifc(ZVTYPE_IID_IZVVFSMANAGER, &p);
  mux->dnref();
  if (rc != BRERR_NONE) return rc;
  IZVVFSManager* manager = static_cast<IZVVFSManager*>(p);
  IZVVFS* vfs = NULL;
  rc = manager->getVFS(&vfs, valtoken, root->getDeviceid(), root->getServiceid());
  manager->dnref();
  if (rc != BRERR_NONE) return rc;
  vfs->dnref();
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "VFS walk is not available in this build\n");
  return BRERR_NOTIMPL;
}
