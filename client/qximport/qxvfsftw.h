// qxvfsftw: the tree walk of qxrpcftw over the VFS model instead of the RPC
// interface: the same kinds, results, flags, depth limit and paths, with
// each entry handed to the callback as an IZVVFSFile.  The VFS of a
// service is reached through the service multiplexer (its VFS manager),
// which no program of the system installs: there the walk answers BRERR_NOENT at
// once, without calling the callback.  Log domain "VFSFTW".
#ifndef QXVFSFTW_H
#define QXVFSFTW_H

#include "brftw.h"
#include "zvvquri.h"

class IZVVFSFile;

// Same layout as qxrpcftw_s.
struct qxvfsftw_s {
  int base;
  int level;
  int state;
};

// As qxrpcftw_callback_t, with the entry as an IZVVFSFile (borrowed).
typedef int (*qxvfsftw_callback_t)(const char* path, IZVVFSFile* file, IZVVQURI* uri, int kind, qxvfsftw_s* ftw,
                                   void* context);

// Walks the tree at root through the VFS of its service, presented as a
// VFS2 (the reverse adapter over what the manager gives).  Each folder is
// listed in one call; entries of type 0 are files, any other type a folder.
// The root of a service ("0" named ".") is walked under the cached service
// name, else the multiplexer's display name of the device's service.
// Folders nest on a heap stack, so deep trees walk on small threads.
// Returns 0 once the root was fetched (what the walk met after is logged,
// never returned), else the failure of ZVSVCMultiplex__getInstance (BRERR_NOENT
// while no multiplexer is installed, the callback never called), of the
// multiplexer's getifc for its VFS manager, of the manager's getVFS, or of
// getFileByID of the root (logged).
BR_MUST_CHECK brerror_t qxvfsftw__nftw(const char* valtoken, IZVVQURI* root, qxvfsftw_callback_t callback, int depthLimit,
                         int flags, void* context);

#endif
