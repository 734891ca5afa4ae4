// qxexport: the export task, which copies a folder tree of a storage
// service into a local folder, and the download of one file behind it.
//
// The task walks each service location of its source twice over the RPC
// tree walk: a counting pass, then a copying pass that re-creates the
// folders (before their contents) under the destination and downloads each
// file with an HTTP GET from the service's files URL.  It never overwrites a
// local file, never retries, and never changes anything on the service.
// Hidden entries (names beginning '.') below the top are left out.
//
// House rules a download keeps:
// - a file is created exclusively and either completed or removed: any
//   failed transfer (a reply outside 2xx, a dropped or stalled connection, a
//   short body, a full disk, a cancel) deletes the file it created;
// - every name from the service is made safe, "", "." and ".." become "_",
//   and every path made is checked to lie under the destination; a path
//   that does not fit is an error, never cut;
// - the session token never reaches a log line; it travels in the cookie,
//   or (older firmware on a dotted IPv4 host, which takes no cookie) in the
//   request path.
// Runs on "TQUEUE"; log domain "EXPORT".
#ifndef QXEXPORT_H
#define QXEXPORT_H

#include <stdint.h>

#include <atomic>

#include "qxclienttask.h"
#include "zvmap.h"
#include "zvvquri.h"

// Folder levels the copying pass creates: levels 0 to 62.  A folder at
// level 63 or deeper is left out with its contents and recorded (0x1).
#define QXEXPORT_MAXLEVELS 63
// The download's local path buffer.
#define QXEXPORT_PATHMAX 4096

// One download.
struct qxexport__args_t {
  const char* valtoken;
  const char* deviceid;
  const char* serviceid;
  const char* localpath;  // the local folder the file goes into
  const char* apiurl;     // NULL: the service cache's, else the default
  const std::atomic<int>* cancel;     // NULL: never cancelled
  unsigned flags;                     // the task's flags
  std::atomic<int64_t>* bytesSent;    // bytes received of this file, or NULL
  const char* destroot;   // the export's destination; NULL: localpath
};

// Downloads the file fileid (its service record, or NULL to fetch it with
// getFile) into args->localpath, exclusively, and gives it the record's
// modification time.  Returns 0 for a file downloaded or passed over (a
// record that is no file), else:
// - BRERR_CANCELED: the cancel flag was seen (no file is left);
// - BRERR_INVAL: the local folder is missing, no folder, or not under the
//   destination;
// - BRERR_NOSPACE: less free space than the record's size, a write that
//   found the disk full, or a body shorter than the record's size;
// - BRERR_EXISTS: a local file of that name exists (it is left untouched);
// - BRERR_NAMETOOLONG: the local path does not fit QXEXPORT_PATHMAX;
// - BRERR_FAULT: a reply outside 2xx (or the negated fault code of getFile);
// - the transport's error (BRERR_NOCONN, BRERR_TIMEDOUT, BRERR_EOF ...).
// On every failure after the file was created, the file is removed.
brerror_t qxexport__perform(qxexport__args_t* args, const char* fileid, IZVMap* record);

// The bits an export failure is recorded with (QXCLIENTTASK_ERROR_*), and
// whether it stops the walk of that source (*stop).
unsigned qxexport__errorBits(brerror_t result, int* stop);

#endif
