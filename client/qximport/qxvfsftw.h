// qxvfsftw: the tree walk of qxrpcftw over the VFS model instead of the RPC
// interface: the same kinds, results, flags, depth limit and paths, with
// each entry handed to the callback as an IZVVFSFile.  The VFS of a
// service is reached through the service multiplexer (its VFS manager),
// which no program of the system installs: there the walk answers -3 at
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

// Walks the tree at root through the VFS of its service.  Returns the
// failure of ZVSVCMultiplex__getInstance (-3 while no multiplexer is
// installed), of the multiplexer's getifc for its VFS manager, or of the
// manager's getVFS.  The walk over the VFS2 adapter itself is not part of
// this build: a multiplexer that gets that far is answered with -4
// (BRERR_NOTIMPL, logged) and the callback is never called.
brerror_t qxvfsftw__nftw(const char* valtoken, IZVVQURI* root, qxvfsftw_callback_t callback, int depthLimit,
                         int flags, void* context);

#endif
