// qxrpcftw: a walk over a folder tree that lives on a storage service,
// through its RPC interface, in the manner of the local walker brftw__nftw:
// the same callback kinds and results, the same pre-visit flag, the same
// depth limit and a path built from the names of the folders passed.
//
// The root comes from getFile, each folder's entries from listFiles in pages
// of 500 ("pageoffset" 0, 1, ...); the callback gets each record as the
// service sent it.  The walk runs on the calling thread, one synchronous
// call at a time, through the process-wide connection pool; the API URL is
// the service cache's for the root's service, else g_zvsvcurl__api.
// Folders are walked without recursion on the machine stack, so a deep tree
// walks on a 64 KiB library thread.  Log domains "RPCFTW" and "FTW".
#ifndef QXRPCFTW_H
#define QXRPCFTW_H

#include "brftw.h"
#include "zvmap.h"
#include "zvvquri.h"

// Entries asked for per listFiles page.
#define QXRPCFTW_PAGE_SIZE 500
// A folder still not at its end after this many pages is given up (logged;
// its result becomes BRERR_TOOMANY), as is one whose pages repeat.
#define QXRPCFTW_MAX_PAGES 10000
// Size of the path buffer; longer paths are cut, and the walk goes on.
#define QXRPCFTW_PATH_SIZE 4096

// The walk record handed to callbacks.
struct qxrpcftw_s {
  int base;   // offset of the entry's name in the path (0 for the root)
  int level;  // 0 for the root, 1 for its entries, ...
  int state;  // BRFTW_STATE_PREVISIT (0x1000) only during a folder's pre-visit
};

// Called for each file (kind BRFTW_F) and, with BRFTW_PREVISIT, for each
// folder (kind BRFTW_D) before its entries (state bit set) and after them.
// path, record and ftw are borrowed for the call; uri is the entry's
// service URI (made from the root's device and service and the entry's
// "fileid"), released by the walker after the call.
// Results: BRFTW_CONTINUE (0) goes on; BRFTW_STOP (1) ends the walk;
// BRFTW_SKIP_SUBTREE (2) at a pre-visit skips the folder without a
// post-visit (at a post-visit it counts as 0); BRFTW_SKIP_SIBLINGS (3) ends
// the entries of the current reply page (the result becomes 0, and a full
// page still asks for the next).  A pre-visit result other than 0-2 (an
// error) skips the listing and goes to the post-visit.  A folder's result
// is that of its last entry or listing; a post-visit replaces it.  A parent
// stops its own entries on any result other than 0 and 3, so a stop or an
// error climbs until a post-visit replaces it.
typedef int (*qxrpcftw_callback_t)(const char* path, IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw,
                                   void* context);

// Walks the tree whose root is root (its device, service and file ids);
// valtoken is sent with every call.  depthLimit > 0 stops listing folders
// whose level has reached it (logged); 0 or less means no limit.  flags:
// BRFTW_PREVISIT, no other.  callback may be NULL (then nothing is told).
// Root name: a root "0" named "." (a service's root) takes the service's
// name from the service cache when it has one.
//
// Returns 0 when the root could be fetched, whatever the walk met after
// (stops, listing failures and records without "type" are logged, never
// returned); else the error of making the client (BRERR_NOCONN when no
// API URL is known), the negated fault code of getFile, or the local
// error.  A root record without "type" ends the walk (logged) with 0.
//
// A page continues the folder when its "count" (base 0, read unsigned) is
// 500 or more; a reply without "count" continues only when it held 500
// entries or more.  A page that repeats the previous one, or a folder that
// passes QXRPCFTW_MAX_PAGES, ends that folder with BRERR_TOOMANY (logged).
BR_MUST_CHECK brerror_t qxrpcftw__nftw(const char* valtoken, IZVVQURI* root, qxrpcftw_callback_t callback, int depthLimit,
                         int flags, void* context);

#endif
