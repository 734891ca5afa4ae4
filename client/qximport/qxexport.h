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
// - a file is received under a temporary name in its folder ("xqx_" and six
//   characters, created exclusively, 0600), given its times and mode, and
//   only then renamed to its final name, never over an existing entry; any
//   failed transfer (a reply outside 2xx, a dropped or stalled connection, a
//   short body, a full disk, a cancel) deletes the temporary file, and a
//   process killed mid-transfer leaves at most that temporary file, never a
//   truncated file under a final name; the temporary file is locked while
//   it is written, and a later run removes those whose lock is free;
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
// getFile) into args->localpath through a temporary file, gives it the
// record's modification time and the mode a plain create would (0666 less
// the umask), and renames it to its final name.  Returns 0 for a file downloaded or passed over (a
// record that is no file); BRERR_SKIPPED when the file is there already (a
// regular file of the record's size and modification time, to the
// millisecond, as an earlier export left it: nothing is downloaded); else:
// - BRERR_CANCELED: the cancel flag was seen (no file is left);
// - BRERR_INVAL: the local folder is missing, no folder, or not under the
//   destination;
// - BRERR_NOSPACE: less free space than the record's size, a write that
//   found the disk full, or a body shorter than the record's size;
// - BRERR_EXISTS: another local entry of that name exists, before the
//   transfer or by its end (it is left untouched);
// - BRERR_NAMETOOLONG: the local path does not fit QXEXPORT_PATHMAX;
// - BRERR_FAULT: a reply outside 2xx, or a fault of getFile;
// - the transport's error (BRERR_NOCONN, BRERR_TIMEDOUT, BRERR_EOF ...).
// On every failure after the temporary file was created, it is removed.
BR_MUST_CHECK brerror_t qxexport__perform(qxexport__args_t* args, const char* fileid, IZVMap* record);

// Removes from folder the temporary files ("xqx_" and six letters or
// digits, the user's own regular files of mode 0600) that earlier, killed
// exports left: only those whose writer's lock can be taken, so a download
// of a running process (this one or another) keeps its file.  The task
// calls it for every folder it enters.  Failures are passed over.
void qxexport__removeAbandonedTemps(const char* folder);

// The bits an export failure is recorded with (QXCLIENTTASK_ERROR_*), and
// whether it stops the walk of that source (*stop).
unsigned qxexport__errorBits(brerror_t result, int* stop);

// ---- the task -------------------------------------------------------------------------

struct qxrpcftw_s;

// Type 2, class 0, flags 0.  One run: preparing (1), running (2), then
// finished (6), or canceled (5) when the cancel flag was set before or
// during the run.  A file already there counts as skipped.  Failures per
// file are recorded (qxexport__errorBits) and
// the walk goes on unless the table says stop; folders that cannot be made,
// or lie deeper than QXEXPORT_MAXLEVELS, are recorded (0x1) and left out
// with their contents.
class QXClientExportTask : public QXClientTask {
 public:
  // source and dest (a local folder URL) get references.
  QXClientExportTask(const char* id, QXClientTaskReference* source, IZVURI* dest);

  void runTask(const char* valtoken) override;
  // Percent of the current file and of the whole run, stored in the
  // progress record, then a snapshot of it.
  BR_MUST_CHECK brerror_t getTaskCurrentProgress(IQXClientTaskProgress** out) override;
  // Whether to export a file found by the walk (what: PREPARE or PERFORM);
  // every file here.
  virtual int notifyExportFile(IZVVQURI* uri, IZVMap* record, QXClientTaskNotify_e what);

 protected:
  ~QXClientExportTask() override;

 private:
  static int prepareCB(const char* path, IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw, void* ctx);
  static int performCB(const char* path, IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw, void* ctx);
  void prepareExport(const char* valtoken);
  void performExport(const char* valtoken);
  void exportSource(const char* valtoken, IZVVQURI* uri, int destLen);
  int prepareEntry(IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw);
  int performEntry(const char* path, IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw);
  int enterFolder(const char* path, IZVMap* record, IZVVQURI* uri, qxrpcftw_s* ftw);
  int leaveFolder(qxrpcftw_s* ftw);
  int exportFile(IZVMap* record, IZVVQURI* uri);
  int recordFailure(brerror_t rc, IZVVQURI* uri, const char* where);
  BR_MUST_CHECK brerror_t appendName(int start, const char* name);
  IZVIter* sourceURIs();
  void setProgressSource(IZVURI* uri);

  std::atomic<int64_t> m_currentSize{0};
  std::atomic<int64_t> m_received{0};
  std::atomic<int64_t> m_bytesDone{0};
  std::atomic<int64_t> m_bytesTotal{0};
  int m_pathLen = 0;
  int m_pathSize = 0;
  char* m_path = nullptr;  // the local folder being filled, ending in '/'
  int m_destLen = 0;       // length of the destination's path (with its '/')
  const char* m_token = nullptr;
  int m_levels[QXEXPORT_MAXLEVELS + 1] = {0};  // path length after the folder open at each level
};

// A new export task (count 1) in *out; 0.
BR_MUST_CHECK brerror_t QXClientExportTask__new(QXClientTask** out, const char* id, QXClientTaskReference* source, IZVURI* dest);

#endif
