// zvhttpstream: one file on the service's files URL as a positional,
// seekable stream.  Reads at any offset become GET requests with a bounded
// Range header; with the linear hint one GET stays open and sequential reads
// continue in its body until a write ends it.  That GET asks for the read's
// length (at least 128 KiB) and, each time a reader reads it to its end and
// goes on, the next asks for twice as much (up to 64 MiB), so a handle's
// first read costs the service its own bytes, never the rest of the file.
// A read behind the open GET or at least 1 MiB ahead is served by a bounded
// GET (at least 128 KiB) on a pooled connection of its own, whose bytes are
// kept for the reads that follow inside them.  Writes become one open PUT per run of consecutive
// writes ("Range: bytes=<offset>-", "Expect: 100-Continue", a chunked body);
// a write anywhere else, sync or close finishes the PUT and reads its answer.
// A stream opened with ZVSTREAM_TRUNCATE empties the file with its first
// write (a PUT without Range), or with an empty PUT at a sync or close that
// comes before any write.
//
// House rules:
// - The mutex "zvhttpstream:io, put, hints" serialises reads, flushes, the open PUT's
//   bookkeeping and the hint flags.  A new PUT is set up outside it, so one
//   stream must not be written from two threads at once.
// - A failed read drops its GET, so a dead connection never poisons later
//   reads: the next read opens a new GET.  So does a read whose response
//   went a whole read time-out without a byte: no later read waits on a
//   response that once stalled.  When that read had bytes first, it answers
//   them and the next read answers BRERR_TIMEDOUT at once.
// - A 206 answer whose Content-Range does not start at the asked offset is
//   BRERR_IO, never data from the wrong place.
// - An upload failure is never lost: when finishing a PUT fails (507:
//   BRERR_NOSPACE, 416: BRERR_RANGE, any other status from 400: BRERR_IO,
//   or the transport's error), the failure is kept and answered by the next sync and by close,
//   even when the step that finished the PUT had its result ignored.
// - A PUT refused at its interim answer makes that write BRERR_UNSUPPORTED
//   and every later write ZVHTTPSTREAM_ERR_REFUSED (-31) for good.
// - A PUT whose body the service stops taking for a whole write time-out
//   is given up, never waited on again: that write answers the bytes it
//   sent (BRERR_TIMEDOUT when none), every later write BRERR_IO at once,
//   and sync and close BRERR_TIMEDOUT at once; the close ends that state.
// - Connections come from the keep-alive pool given, or without one are
//   made per request (30 s time-outs) and closed when let go.
// Log lines go to "HTTPST" (traces) and "HTTPSTR" (warnings).
#ifndef ZVHTTPSTREAM_H
#define ZVHTTPSTREAM_H

#include <stdint.h>

#include "brhttp.h"
#include "brthread.h"
#include "zvhttpconnpool.h"
#include "zvstream.h"
#include "zvurl.h"

// A write after the service refused a PUT of this stream.
#define ZVHTTPSTREAM_ERR_REFUSED (-31)

// Hint flags.
#define ZVHTTPSTREAM_HINT_LINEAR 0x1u        // keep one GET open for sequential reads
#define ZVHTTPSTREAM_HINT_RETRYWRITES 0x4u   // retry writes failing on the connection

class IZVHTTPStream : public IZVSeekableStream {
 public:
  virtual unsigned getHintFlags() = 0;
  BR_MUST_CHECK virtual brerror_t setHintFlags(unsigned hints) = 0;

 protected:
  ~IZVHTTPStream() {}
};

// Told of every new GET or PUT after its request line is made and before
// the headers are added, so it may add headers of its own.
class IZVHTTPStreamNotify : public IZVObj {
 public:
  virtual void notifyRequest(BRHTTPConnection_s* conn, BRHTTPRequest_s* req, const char* method, const char* path,
                             const char* protocol) = 0;

 protected:
  ~IZVHTTPStreamNotify() {}
};

// How the stream waits between write retries (milliseconds); replaceable so
// that tests drive time themselves.
typedef void (*zvhttpstream_sleep_t)(void* ctx, unsigned ms);

class ZVHTTPStream : public ZVObjBase<IZVHTTPStream, IZVReadAbort> {
 public:
  // pool may be NULL (referenced); url is referenced; headers is NULL or name, value, ...,
  // NULL (copied; an empty value is sent as an empty text); notify may be
  // NULL (referenced).
  // logPath, when not NULL, is the text (copied) that log lines show in
  // place of the request path, for paths that carry a secret.
  ZVHTTPStream(IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints, const char** headers,
               IZVHTTPStreamNotify* notify, const char* logPath = NULL);

  // Bytes read into buf (0 at the end of the file) or a failure: BRERR_IO
  // for a status other than 200, 206 or 416, or a 206 from the wrong offset;
  // BRERR_INTR after abortRead; BRERR_TIMEDOUT when the response made no
  // progress within the read time-out, also at once for the read after one
  // that answered the bytes it had before such a stall (the read after
  // that opens a new GET); the transport's error otherwise.
  BR_MUST_CHECK brssize_t pread(void* buf, brsize_t len, broff_t offset) override;
  // Cuts the connection of the read in progress (or of the GET kept open
  // for the next one): that read ends at once answering BRERR_INTR, and the
  // read after it opens a new GET.  Writes are not touched.
  void abortRead() override;
  // Bytes written or a failure: BRERR_RANGE when the server answered the
  // PUT's offset with 416 (past what it holds a file to); BRERR_UNSUPPORTED
  // when the server refused the PUT otherwise or showed no range support; ZVHTTPSTREAM_ERR_REFUSED after a
  // refusal; the transport's error; BRERR_IO / BRERR_NOSPACE when finishing
  // the previous PUT failed; BRERR_TIMEDOUT / BRERR_IO after a stalled
  // upload (see the house rules).  With the retry hint, connection failures
  // and time-outs are tried again up to 10 times (500 ms, doubling).
  BR_MUST_CHECK brssize_t pwrite(const void* data, brsize_t len, broff_t offset) override;
  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  // Whence ZVSTREAM_SEEK_SET or _CUR; the new position (clipped at 0).
  // ZVSTREAM_SEEK_END: BRERR_UNSUPPORTED; anything else BRERR_INVAL.
  broff_t seek(broff_t offset, int whence) override;
  // Finishes the open PUT; 0, or its failure or a kept upload failure.
  BR_MUST_CHECK brerror_t sync() override;
  // sync, then ends the open GET; answers the sync result and forgets a
  // kept failure.  The stream stays usable.
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  unsigned getHintFlags() override;
  BR_MUST_CHECK brerror_t setHintFlags(unsigned hints) override;

  // Replaces the retry sleep (default brthread__sleep); NULL restores it.
  void setSleep(zvhttpstream_sleep_t fn, void* ctx);

  // Building blocks: a connection for the URL's scheme, host and port from
  // the pool (or a new one), and its return (or close and destroy).
  BR_MUST_CHECK brerror_t getHTTPConn(IZVURL* url, BRHTTPConnection_s** out);
  // The same, a new connection shown to seen before its connect (see
  // BRHTTPConnection__newWatched).
  BR_MUST_CHECK brerror_t getHTTPConn(IZVURL* url, BRHTTPConnection_s** out, brhttp_seen_cb_t seen, void* arg);
  BR_MUST_CHECK brerror_t releaseHTTPConn(IZVURL* url, BRHTTPConnection_s* conn);
  // Move len bytes, repeating while the request layer answers
  // BRERR_TRYAGAIN; the bytes moved, or the failure when none moved (0 when
  // the body ended first).  *failed, when not NULL, is the failure that
  // ended the move early, also after bytes moved (0: none).
  int sendRequestBody(BRHTTPConnection_s* conn, BRHTTPRequest_s* req, const void* buf, unsigned len,
                      int* failed = NULL);
  int receiveResponseBody(BRHTTPConnection_s* conn, BRHTTPRequest_s* req, void* buf, unsigned len, int* failed = NULL);
  // Finishes the open PUT with the mutex held.
  BR_MUST_CHECK brerror_t syncLocked() BR_REQUIRES(mutex_);

 protected:
  ~ZVHTTPStream() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  BR_MUST_CHECK brssize_t preadLocked(void* buf, brsize_t len, broff_t offset) BR_REQUIRES(mutex_);
  int readOpenGet(void* buf, brsize_t len) BR_REQUIRES(mutex_);
  // A read answering answered bytes met a stall after them: the next read
  // answers it (answered 0 or less: the read answers the stall itself).
  void keepStall(int answered) BR_REQUIRES(mutex_);
  // A GET on a connection of the pool, published in *slot (getConn_ or
  // winConn_) for abortRead, told to the observer and given the extra
  // headers: 0 with both in *conn and *req, or the failure (nothing kept).
  BR_MUST_CHECK brerror_t newGet(BRHTTPConnection_s** slot, BRHTTPConnection_s** conn, BRHTTPRequest_s** req)
      BR_REQUIRES(mutex_);
  // The span of a linear GET from offset for a read of len: doubled from
  // the last one when offset is where that one was read to its end, else
  // the read's length (at least 128 KiB).
  broff_t sequentialSpan(broff_t offset, brsize_t len) BR_REQUIRES(mutex_);
  BR_MUST_CHECK brerror_t openGet(broff_t offset, brsize_t len, int* status) BR_REQUIRES(mutex_);
  BR_MUST_CHECK brssize_t discardTo(void* buf, brsize_t len, broff_t offset) BR_REQUIRES(mutex_);
  BR_MUST_CHECK brssize_t answerRange(void* buf, brsize_t len, broff_t offset, int* keep) BR_REQUIRES(mutex_);
  void endGet() BR_REQUIRES(mutex_);
  bool farFromGet(broff_t offset) const BR_REQUIRES(mutex_);
  bool inWindow(broff_t offset) const BR_REQUIRES(mutex_);
  void dropWindow() BR_REQUIRES(mutex_);
  BR_MUST_CHECK brssize_t fillWindow(broff_t offset, brsize_t want) BR_REQUIRES(mutex_);
  BR_MUST_CHECK brssize_t readWindow(void* buf, brsize_t len, broff_t offset) BR_REQUIRES(mutex_);
  BR_MUST_CHECK brssize_t pwriteInternal(const void* data, brsize_t len, broff_t offset) BR_EXCLUDES(mutex_);
  BR_MUST_CHECK brssize_t writeOpenPut(const void* data, brsize_t len, broff_t offset, int* handled)
      BR_REQUIRES(mutex_);
  BR_MUST_CHECK brssize_t startPut(const void* data, brsize_t len, broff_t offset) BR_EXCLUDES(mutex_);
  // withLength 0 leaves out a Content-Length among the extra headers.
  BR_MUST_CHECK brerror_t newPutRequest(BRHTTPConnection_s** conn, BRHTTPRequest_s** req, int* ownLength, int withLength = 1);
  void addExtraHeaders(BRHTTPRequest_s* req, int* ownLength, int withLength = 1);
  // Empties the file with a PUT without Range or body and clears the
  // truncate mode; 0 or the PUT's failure.  Mutex not held.
  BR_MUST_CHECK brerror_t truncateNow() BR_EXCLUDES(mutex_);
  // The parts of finishing the open PUT (mutex held): the end of a chunked
  // body, the wait for the service to take the body, for its answer, and
  // the look at what it holds when that answer did not come.
  BR_MUST_CHECK brerror_t endChunkedBody() BR_REQUIRES(mutex_);
  BR_MUST_CHECK brerror_t awaitBodyTaken(unsigned stallMs) BR_REQUIRES(mutex_);
  int answerPut() BR_REQUIRES(mutex_);
  bool holdsWholePut() BR_REQUIRES(mutex_);
  void keepTail(const void* data, brsize_t len) BR_REQUIRES(mutex_);
  // Gives up a PUT (conn and req, taken over) whose body the service
  // stopped taking for a whole write time-out: its connection closed, the
  // stream marked so that writes fail at once, BRERR_TIMEDOUT kept.
  void abandonStalledPut(BRHTTPConnection_s* conn, BRHTTPRequest_s* req) BR_REQUIRES(mutex_);
  void notify(BRHTTPConnection_s* conn, BRHTTPRequest_s* req, const char* method);
  void dropRequest(BRHTTPConnection_s* conn, BRHTTPRequest_s* req);
  const char* host();
  unsigned port();

  IZVHTTPConnPool* pool_;
  IZVURL* url_;
  const char* path_;  // the URL's path, borrowed from url_
  char* logPath_;     // what log lines show for the path, or NULL: path_
  unsigned mode_;
  unsigned hints_;
  int state_ BR_GUARDED_BY(mutex_);
  broff_t position_;
  brmutex_s* mutex_;
  BRHTTPConnection_s* getConn_;
  BRHTTPRequest_s* getReq_ BR_GUARDED_BY(mutex_);
  broff_t getOffset_ BR_GUARDED_BY(mutex_);
  // Where the open GET's asked range ends (-1: at the end of the file), the
  // offset at which a GET read to that end was left (-1: none), and the span
  // the last linear GET asked.
  broff_t getEnd_ BR_GUARDED_BY(mutex_);
  broff_t seqNext_ BR_GUARDED_BY(mutex_);
  broff_t seqSpan_ BR_GUARDED_BY(mutex_);
  BRHTTPConnection_s* putConn_ BR_GUARDED_BY(mutex_);
  BRHTTPRequest_s* putReq_ BR_GUARDED_BY(mutex_);
  broff_t putEnd_ BR_GUARDED_BY(mutex_);
  // Where the open PUT's body began, whether it replaces the whole file
  // (no Range), and the last bytes of its body: what the service must hold
  // for a PUT whose answer never came to count as done.
  broff_t putStart_ BR_GUARDED_BY(mutex_);
  int putReplaces_ BR_GUARDED_BY(mutex_);
  char* tail_;
  brsize_t tailLen_;
  char** headers_;
  IZVHTTPStreamNotify* notify_;
  brerror_t uploadError_ BR_GUARDED_BY(mutex_);
  zvhttpstream_sleep_t sleep_;
  void* sleepCtx_;
  // The window: bytes a bounded GET read away from the sequential one
  // (winLen_ 0: none); dropped by every write.
  char* win_;
  brsize_t winCap_;
  broff_t winOff_ BR_GUARDED_BY(mutex_);
  brsize_t winLen_ BR_GUARDED_BY(mutex_);
  // abortRead's side: the connections a read may wait on, changed under
  // the mutex "zvhttpstream:abort" (taken after mutex_, never before it)
  // so a cut never reaches a connection already given back; aborted_ is
  // set there and cleared by the read that answers it.
  brmutex_s* abortLock_;
  BRHTTPConnection_s* winConn_ BR_GUARDED_BY(abortLock_);
  int aborted_ BR_GUARDED_BY(abortLock_);
};

// A stream on the URL text (its parse failure is the answer), or on a URL
// object, with extra headers or an observer.  0 with the stream in *out.
BR_MUST_CHECK brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, const char* url, unsigned mode,
                            unsigned hints, const char** headers);
BR_MUST_CHECK brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints,
                            const char** headers);
BR_MUST_CHECK brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints,
                            IZVHTTPStreamNotify* notify);
// With headers and a path for the log lines (NULL: the request path), for
// URLs whose path carries a session token.
BR_MUST_CHECK brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints,
                            const char** headers, const char* logPath);

#endif
