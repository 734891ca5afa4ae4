// qximport: the upload pipeline, which turns one local file into one new
// file of a storage service.  It decides from the name whether the file
// belongs to the task's media selection, reads its metadata through the
// format parsers, creates the service file with createFile (optionally after
// asking getFile whether an identical one is there already) and sends the
// content with HTTP PUT to the service's files URL: the original, a JPEG
// preview ("pv", the largest picture that fits 1024 x 1024, never
// enlarged), a 160-pixel square thumbnail ("tn") and, for videos, an MP4
// transcode ("st").  Older firmware (below 3.2) gets date or artist
// folders and fewer renditions.  When anything fails after the create, the
// half-made service file is removed again.
//
// Runs on the task thread only.  The cancel flag is written by other
// threads; the sent-bytes counter and progress state are read by them: all
// three are atomics.  Renditions go through temporary files, never memory.
// Log lines go to "IMPORT"; the session token never appears in one.
//
// The module also holds the task engine's process-wide service URLs.
// Start-up fills both from the preferences (or the built-in defaults)
// before any task, cache refresh or walk runs; afterwards they are only
// read, so readers take no lock.  Until then both are NULL and the callers
// that need one fail their calls with BRERR_NOCONN (no transport).
#ifndef QXIMPORT_H
#define QXIMPORT_H

#include <stdint.h>

#include <atomic>

#include "brerror.h"
#include "qxclienttask.h"
#include "zvmap.h"
#include "zvstream.h"
#include "zvsvcurl.h"
#include "zvtranscode.h"
#include "zvurl.h"

// Added to the record's flags when the destination speaks the older protocol.
#define QXIMPORT_FLAG_OLDER_FIRMWARE 0x10000u
// The client type announced on every upload ("%d; purpose=import").
#define QXIMPORT_CLIENT_TYPE 512
// How long a PUT waits for the service's reply once the body is out.
#define QXIMPORT_REPLY_WAIT_MS 120000u

// One file's upload, filled by the caller.  The pipeline changes only flags,
// leftover and the counters behind the pointers.
struct qximport__args_t {
  const char* valtoken;
  const char* deviceid;
  const char* serviceid;
  const char* parentid;  // used with QXCLIENTTASK_FLAG_FOLDERS; may be NULL
  const char* apiurl;    // overrides the service cache when not NULL or empty
  std::atomic<int>* cancel;  // the task's cancel flag, or NULL
  uint32_t flags;            // task flags (+ QXIMPORT_FLAG_OLDER_FIRMWARE)
  std::atomic<int64_t>* bytesSent;  // bytes of the current stream, or NULL
  std::atomic<int>* progressState;  // QXClientTaskProgressState_e, or NULL
  // Set by the pipeline to the id of a half-made file it created and then
  // could not remove (the service went away mid-upload); the caller keeps
  // it and removes it later.  Empty (the caller's zeroed record) otherwise.
  char leftover[128];
  // Non-zero when the caller knows the service holds an older copy of this
  // very file (an auto-import sending a file it sent before that changed):
  // the create then asks to replace a file of the name ("overwrite" = "1").
  // Without it a file of the name already there is refused (-ZVERRCODE_FILE_EXISTS), so two
  // different files of one name never silently replace each other.
  int replace;
  // Called once just before the create, when the service folder (parentid,
  // "0" for the root) and name of the file are known: the caller records
  // them, so that a run after a kill (nothing of ours ran) finds the name
  // this upload may have left half-made.  NULL: nobody is told.
  void (*creating)(void* context, const char* parentid, const char* filename);
  void* context;
  // What the service answered to the request that failed the file (its
  // status, fault number and text), for the file's error record; zeroed at
  // the start of each upload and left zero when it answered nothing.
  QXClientTaskFault fault;
};

// Uploads the file at path ("file://" URLs are turned into paths first).
// Returns 0 when the file was uploaded or is not part of the selection;
// BRERR_SKIPPED when this very file is there already, whole (same name,
// size and time, "complete" = "1"): found before the create with
// QXCLIENTTASK_FLAG_CHECK_EXISTING, else when the create meets its name
// (808); BRERR_NOTTEXT when the file's name is not valid UTF-8 and
// BRERR_NAMECHARS when it holds a control character such as a tab (nothing
// is asked of the service: no request could carry it unchanged; every
// other character goes as the file's name has it); BRERR_NAMEREFUSED when
// the service refuses the name (822); -ZVERRCODE_FILE_EXISTS when another whole file holds the name (a
// half-made one, "complete" = "0", is replaced by this upload whatever the
// flags);
// the negated fault code of a failed getFile or createFile; BRERR_INVAL for a folder;
// BRERR_NOSPACE no space; BRERR_CONNRESET a send cut short by the service
// closing the connection; BRERR_TIMEDOUT a send cut short otherwise while
// space remained; BRERR_IO a send cut
// short with the free space unknown, or an I/O error of the format, stream
// or transcode layers; for a content reply outside 200-299 BRERR_NOSPACE (507),
// BRERR_NOTAUTH (401, 403), -ZVERRCODE_NO_SUCH_FILE (404), else BRERR_FAULT; BRERR_CONNRESET a
// reply the service cut off; BRERR_CANCELED cancelled; BRERR_NOENT a
// create reply without "fileid"; BRERR_EOF when the file ended before
// the size taken at the start (it changed meanwhile); or a transport error.
// The original is sent with the size taken at the start, however much the
// file grew meanwhile.  Content failures after the create remove the new
// file; when that removal fails too, the file's id goes to args->leftover.
// A service file counts as identical only when its record says its content
// is complete ("complete" = "1") as well as matching name, size and time: a
// half-made file is never taken for the file, and is replaced by it.
BR_MUST_CHECK brerror_t qximport__perform(qximport__args_t* args, const char* path);

// Whether text is valid UTF-8 (no stray or missing continuation byte, no
// overlong form, surrogate or value past U+10FFFF), so that a request can
// carry it.  Tags that are not are left out of the create.
bool qximport__isText(const char* text);

// Whether name (a file's or folder's, as the source has it) can go to the
// service as it is: 0; BRERR_NOTTEXT when it is not valid UTF-8;
// BRERR_NAMECHARS when it holds a control character (a tab, a line feed).
// Every other character is sent unchanged: the service takes them all.
BR_MUST_CHECK brerror_t qximport__checkName(const char* name);

// getFile of filename in the folder parentid ("0": the root) of args'
// device and service (the API URL as for an upload): 0 and the file's map
// (a new reference); BRERR_NOENT for a reply without one; the negated fault code
// (-ZVERRCODE_NO_SUCH_FILE when there is no such file); or a transport
// error.  *out is untouched on failure.
BR_MUST_CHECK brerror_t qximport__getNamed(const qximport__args_t* args, const char* parentid, const char* filename,
                                           IZVMap** out);

// Removes the service file fileid of args' device and service (the API URL
// as for an upload).  0; the negated fault code (-ZVERRCODE_NO_SUCH_FILE); or a
// transport error.
BR_MUST_CHECK brerror_t qximport__removeFile(const qximport__args_t* args, const char* fileid);

// Sends content to the files URL of fileid: the stream named streamName
// ("pv", "tn", "st") or, for NULL, the primary content.  A known length is
// checked against the service's free space first (BRERR_NOSPACE without sending; the
// cache is refreshed once when its figure is unknown or too small); an
// unknown one (content cannot seek) goes chunked.  Returns 0, BRERR_CANCELED when
// cancelled, BRERR_NOSPACE/BRERR_CONNRESET/BRERR_TIMEDOUT/BRERR_IO for a short send as qximport__perform says, the
// negative transport result of the reply, or for a status outside 200-299
// what it means as qximport__perform says (BRERR_FAULT when it says nothing
// more).  A connection whose request did not end cleanly is closed, never
// given back to the pool.  A seekable content is sent from its start; one
// that cannot seek from where it stands.  A content whose length was found
// but that then cannot go back to its start is not sent: the seek's error
// (BRERR_IO when it gave a position), logged.
BR_MUST_CHECK brerror_t qximport__uploadstream(qximport__args_t* args, const char* fileid, const char* streamName,
                                 IZVStream* content);

// The pipeline's transcode event sink: reports progress and stops the
// transcoder (BRERR_CANCELED) once the task's cancel flag is set.  No counting; lives
// on the stack of the step that runs the transcode.
class QXIXCodeEvtSink final : public IZVTranscodeEventSink {
 public:
  explicit QXIXCodeEvtSink(std::atomic<int>* cancel) : m_cancel(cancel) {}
  void notifyTranscodeStart(IZVTranscode* xc) override;
  int notifyTranscodeProgress(IZVTranscode* xc, const ZVTranscodeProgress* progress) override;
  void notifyTranscodeSuccess(IZVTranscode* xc) override;
  void notifyTranscodeFail(IZVTranscode* xc) override;

 private:
  std::atomic<int>* m_cancel;
};

#endif
