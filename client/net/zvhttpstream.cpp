#include "zvhttpstream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "brsocket.h"
#include "brthread.h"

#include "brlog.h"

static const char* kTrace = "HTTPST";
static const char* kWarn = "HTTPSTR";

enum {
  STATE_NORANGE = 0x1,    // a bounded range was answered with the whole file
  STATE_REFUSED = 0x100,  // a PUT was refused: no write may start again
  // A PUT stopped taking its body: the upload is lost, and writes fail at
  // once until the close.
  STATE_PUTSTALLED = 0x200,
  // A read answered the bytes its response gave before it stalled: the
  // next read answers BRERR_TIMEDOUT at once.
  STATE_GETSTALLED = 0x400,
  CONN_TIMEOUT_MS = 30000,
  RETRY_MAX = 10,
  RETRY_FIRST_MS = 500,
  // A read at least this far from the open sequential GET (or behind it)
  // is served by a bounded GET of its own instead of moving the open one.
  WINDOW_FAR = 1024 * 1024,
  // The least a bounded GET asks for: the kernel's read-ahead pieces.
  WINDOW_MIN = 128 * 1024,
  // The most one sequential GET asks for.  Its span starts at the read's
  // length (at least WINDOW_MIN) and doubles each time a reader goes on
  // where the last one ended, so a random reader costs the service its own
  // bytes and a sequential one a GET per 64 MiB once it is under way.
  SEQ_SPAN_MAX = 64 * 1024 * 1024,
  // What the service may take to store a body it has received before it
  // answers, beyond the stall bound: a second per 4 MiB (a 500 MB body two
  // minutes more), for a service on a loaded machine.
  STORE_MS_PER_MIB = 250,
  // How much of a PUT's end is kept to compare with what the service holds.
  TAIL_MAX = 64 * 1024,
  // How often the wait for the service to take a body looks at the send queue.
  TAKEN_POLL_MS = 20,
};

#define URLFMT "[%s://%s:%u%s]"
#define URLARGS url_->getScheme(), host(), port(), (logPath_ != NULL ? logPath_ : path_)

static void default_sleep(void*, unsigned ms) { brthread__sleep(ms); }

// Only a Content-Length that is no decimal number is ever refused, and the
// headers this stream builds itself never are.
static void add_built_header(BRHTTPRequest_s* req, const char* name, const char* value) {
  brerror__discard(BRHTTPRequest__addRequestHeader(req, name, value));
}

static char** copy_headers(const char** headers) {
  if (headers == NULL) return NULL;
  int n = 0;
  while (headers[n] != NULL) n += 2;
  char** out = (char**)calloc((size_t)n + 1, sizeof(char*));
  if (out == NULL) return NULL;
  for (int i = 0; i < n; i += 2) {
    out[i] = strdup(headers[i]);
    const char* v = headers[i + 1];
    out[i + 1] = (v != NULL && v[0] != '\0') ? strdup(v) : NULL;
  }
  return out;
}

ZVHTTPStream::ZVHTTPStream(IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints, const char** headers,
                           IZVHTTPStreamNotify* notify, const char* logPath)
    : pool_(pool),
      url_(url),
      path_(url->getPath() != NULL && url->getPath()[0] != '\0' ? url->getPath() : "/"),
      logPath_(logPath != NULL ? strdup(logPath) : NULL),
      mode_(mode),
      hints_(hints),
      state_(0),
      position_(0),
      mutex_(NULL),
      getConn_(NULL),
      getReq_(NULL),
      getOffset_(0),
      getEnd_(-1),
      seqNext_(-1),
      seqSpan_(0),
      putConn_(NULL),
      putReq_(NULL),
      putEnd_(0),
      putStart_(0),
      putReplaces_(0),
      tail_(NULL),
      tailLen_(0),
      headers_(copy_headers(headers)),
      notify_(notify),
      uploadError_(0),
      sleep_(default_sleep),
      sleepCtx_(NULL),
      win_(NULL),
      winCap_(0),
      winOff_(0),
      winLen_(0),
      abortLock_(NULL),
      winConn_(NULL),
      aborted_(0) {
  if (pool_ != NULL) pool_->upref();
  url_->upref();
  if (notify_ != NULL) notify_->upref();
  mutex_ = brmutex__make("zvhttpstream:io, put, hints");
  abortLock_ = brmutex__make("zvhttpstream:abort");
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG2, "@@@@ CREATING HTTP STREAM %p (0x%x) " URLFMT "\n", (void*)this, mode_, URLARGS);
}

ZVHTTPStream::~ZVHTTPStream() {
  // Released without a close: no one is left to tell, and a failed upload
  // was logged where it failed.
  brerror__discard(close());
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG2, "@@@@ FREEING HTTP STREAM %p\n", (void*)this);
  if (headers_ != NULL) {
    for (int i = 0; headers_[i] != NULL; i += 2) {
      free(headers_[i]);
      free(headers_[i + 1]);
    }
    free(headers_);
  }
  if (notify_ != NULL) notify_->dnref();
  if (pool_ != NULL) pool_->dnref();
  free(logPath_);
  free(win_);
  free(tail_);
  brmutex__destroy(abortLock_);
  url_->dnref();
  brmutex__destroy(mutex_);
}

void* ZVHTTPStream::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVSTREAM) return static_cast<IZVStream*>(this);
  if (iid == ZVTYPE_IID_IZVSEEKABLESTREAM) return static_cast<IZVSeekableStream*>(this);
  if (iid == ZVTYPE_IID_IZVREADABORT) return static_cast<IZVReadAbort*>(this);
  return NULL;
}

const char* ZVHTTPStream::host() {
  const char* h = url_->getHostname();
  return h != NULL ? h : "";
}

unsigned ZVHTTPStream::port() {
  unsigned p = url_->getPort();
  if (p != 0) return p;
  return strcasecmp(url_->getScheme(), "https") == 0 ? 443 : 80;
}

void ZVHTTPStream::setSleep(zvhttpstream_sleep_t fn, void* ctx) {
  sleep_ = fn != NULL ? fn : default_sleep;
  sleepCtx_ = fn != NULL ? ctx : NULL;
}

// ---- connections and bodies ----------------------------------------------------------

brerror_t ZVHTTPStream::getHTTPConn(IZVURL* url, BRHTTPConnection_s** out) {
  return getHTTPConn(url, out, NULL, NULL);
}

brerror_t ZVHTTPStream::getHTTPConn(IZVURL* url, BRHTTPConnection_s** out, brhttp_seen_cb_t seen, void* arg) {
  if (pool_ != NULL) return pool_->getHTTPConn(url, out, seen, arg);
  return BRHTTPConnection__newWatched(out, url->getScheme(), host(), (int)port(), 0, CONN_TIMEOUT_MS,
                                     CONN_TIMEOUT_MS, CONN_TIMEOUT_MS, seen, arg);
}

brerror_t ZVHTTPStream::releaseHTTPConn(IZVURL* url, BRHTTPConnection_s* conn) {
  if (conn == NULL) return BRERR_NONE;
  if (pool_ != NULL) return pool_->releaseHTTPConn(url, conn);
  brerror__discard(BRHTTPConnection__close(conn));  // the destroy below ends it either way
  return BRHTTPConnection__destroy(conn);
}

void ZVHTTPStream::dropRequest(BRHTTPConnection_s* conn, BRHTTPRequest_s* req) {
  if (req != NULL) BRHTTPRequest__destroy(req);
  // The pool or a close takes the connection over whatever it answers.
  brerror__discard(releaseHTTPConn(url_, conn));
}

int ZVHTTPStream::sendRequestBody(BRHTTPConnection_s*, BRHTTPRequest_s* req, const void* buf, unsigned len,
                                  int* failed) {
  unsigned done = 0;
  int rc = 0;
  while (done < len) {
    __brlog(kTrace, BRLOG_SEVERITY_TRACE1, "@@@     -- SEND RESPONSE BODY %d @ %d\n", (int)(len - done), (int)done);
    rc = BRHTTPRequest__writeRequestBody(req, (const char*)buf + done, len - done);
    __brlog(kTrace, BRLOG_SEVERITY_TRACE1, "@@@     -- SEND RESPONSE BODY %d @ %d: %d (%s)\n", (int)(len - done),
            (int)done, rc, brerror_tostring(rc));
    if (rc == BRERR_TRYAGAIN) continue;
    if (rc <= 0) break;
    done += (unsigned)rc;
  }
  if (failed != NULL) *failed = rc < 0 ? rc : 0;
  return done > 0 ? (int)done : rc;
}

int ZVHTTPStream::receiveResponseBody(BRHTTPConnection_s*, BRHTTPRequest_s* req, void* buf, unsigned len, int* failed) {
  unsigned done = 0;
  int rc = 0;
  while (done < len) {
    __brlog(kTrace, BRLOG_SEVERITY_TRACE1, "@@@     -- RECV RESPONSE BODY %d @ %d\n", (int)(len - done), (int)done);
    rc = BRHTTPRequest__receiveResponseBody(req, (char*)buf + done, len - done);
    __brlog(kTrace, BRLOG_SEVERITY_TRACE1, "@@@     -- RECV RESPONSE BODY %d @ %d: %d (%s)\n", (int)(len - done),
            (int)done, rc, brerror_tostring(rc));
    if (rc == BRERR_TRYAGAIN) continue;
    if (rc <= 0) break;
    done += (unsigned)rc;
  }
  if (failed != NULL) *failed = rc < 0 ? rc : 0;
  return done > 0 ? (int)done : rc;
}

void ZVHTTPStream::notify(BRHTTPConnection_s* conn, BRHTTPRequest_s* req, const char* method) {
  if (notify_ != NULL) notify_->notifyRequest(conn, req, method, path_, "HTTP/1.1");
}

void ZVHTTPStream::addExtraHeaders(BRHTTPRequest_s* req, int* ownLength, int withLength) {
  if (headers_ == NULL) return;
  for (int i = 0; headers_[i] != NULL; i += 2) {
    if (!withLength && strcasecmp(headers_[i], "Content-Length") == 0) continue;
    const brerror_t rc =
        BRHTTPRequest__addRequestHeader(req, headers_[i], headers_[i + 1] != NULL ? headers_[i + 1] : "");
    // A length the request refused does not frame the body: chunks must.
    if (rc != BRERR_NONE) {
      __brlog(kWarn, BRLOG_SEVERITY_WARNING, "@@@ " URLFMT " header '%s' refused: %d (%s)\n", URLARGS, headers_[i], rc,
              brerror_tostring(rc));
      continue;
    }
    if (ownLength != NULL && strcasecmp(headers_[i], "Content-Length") == 0) *ownLength = 1;
  }
}

// ---- reading ------------------------------------------------------------------------------

void ZVHTTPStream::endGet() {
  if (getReq_ == NULL && getConn_ == NULL) return;
  brmutex__lock(abortLock_);
  dropRequest(getConn_, getReq_);
  getReq_ = NULL;
  getConn_ = NULL;
  brmutex__unlock(abortLock_);
  getOffset_ = 0;
  getEnd_ = -1;
}

void ZVHTTPStream::abortRead() {
  brmutex__lock(abortLock_);
  aborted_ = 1;
  BRHTTPConnection_s* conns[2] = {getConn_, winConn_};
  for (BRHTTPConnection_s* c : conns)
    if (c != NULL) BRHTTPConnection__cut(c);
  brmutex__unlock(abortLock_);
  __brlog(kWarn, BRLOG_SEVERITY_INFO, "@@@ %p " URLFMT " READ ABORTED\n", (void*)this, URLARGS);
}

// Reads from the open GET at its offset: the bytes, 0 at its end, or a
// failure (after which the GET is gone).  A time-out after some bytes
// answers them, ends the GET and keeps the stall for the next read.
int ZVHTTPStream::readOpenGet(void* buf, brsize_t len) {
  int failed = 0;
  int rc = receiveResponseBody(getConn_, getReq_, buf, len, &failed);
  if (rc > 0) getOffset_ += rc;
  if (failed == BRERR_TIMEDOUT) {
    // A response that once went a whole bound without a byte is not waited
    // on again: the caller's next read would wait out a second bound on it.
    endGet();
    keepStall(rc);
  } else if (rc < 0) {
    // A connection that failed keeps failing.
    endGet();
  }
  return rc;
}

void ZVHTTPStream::keepStall(int answered) {
  if (answered > 0) state_ |= STATE_GETSTALLED;
}

namespace {

// A GET's connection as abortRead may cut it, from before its connect: a
// service whose accept queue is full leaves a connect waiting out its whole
// time-out.
struct GetSlot {
  brmutex_s* lock;  // the stream's abortLock_
  BRHTTPConnection_s** slot;
  const int* aborted;
};

void showConnecting(void* arg, BRHTTPConnection_s* c) {
  GetSlot* g = (GetSlot*)arg;
  brmutex__lock(g->lock);
  *g->slot = c;
  if (c != NULL && *g->aborted) BRHTTPConnection__cut(c);
  brmutex__unlock(g->lock);
}

}  // namespace

brerror_t ZVHTTPStream::newGet(BRHTTPConnection_s** slot, BRHTTPConnection_s** conn, BRHTTPRequest_s** req) {
  BRHTTPConnection_s* c = NULL;
  GetSlot shown = {abortLock_, slot, &aborted_};
  brerror_t rc = getHTTPConn(url_, &c, showConnecting, &shown);
  if (rc != 0) return rc;
  BRHTTPRequest_s* r = NULL;
  rc = BRHTTPConnection__newRequest(c, &r, "GET", path_, "HTTP/1.1");
  if (rc != 0) {
    showConnecting(&shown, NULL);
    brerror__discard(releaseHTTPConn(url_, c));  // taken over whatever it answers; rc is the failure
    return rc;
  }
  // An idle connection from the pool was not shown while it connected; an
  // abort that came before the read had a connection to cut cuts this one,
  // or the read would wait out the whole bound on it.
  showConnecting(&shown, c);
  notify(c, r, "GET");
  addExtraHeaders(r, NULL);
  *conn = c;
  *req = r;
  return BRERR_NONE;
}

broff_t ZVHTTPStream::sequentialSpan(broff_t offset, brsize_t len) {
  const broff_t least = len > (brsize_t)WINDOW_MIN ? (broff_t)len : (broff_t)WINDOW_MIN;
  broff_t span = least;
  const broff_t most = SEQ_SPAN_MAX;
  if (offset == seqNext_ && seqSpan_ > 0) span = seqSpan_ * 2 < most ? seqSpan_ * 2 : most;
  if (span < least) span = least;
  seqSpan_ = span;
  seqNext_ = -1;
  return span;
}

brerror_t ZVHTTPStream::openGet(broff_t offset, brsize_t len, int* status) {
  endGet();
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@ NEW GET " URLFMT "\n", URLARGS);
  BRHTTPConnection_s* conn = NULL;
  BRHTTPRequest_s* req = NULL;
  brerror_t rc = newGet(&getConn_, &conn, &req);
  if (rc != 0) return rc;
  getReq_ = req;
  broff_t span = (broff_t)len;
  if (hints_ & ZVHTTPSTREAM_HINT_LINEAR) {
    span = sequentialSpan(offset, len);
    getEnd_ = offset + span;
  }
  char range[64];
  snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)offset, (long long)(offset + span - 1));
  add_built_header(req, "Range", range);
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@     -- Range: %s\n", range);
  *status = BRHTTPRequest__receiveResponseHeader(req, NULL, 0, NULL, 0);
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@     -- Respcode: %d\n", *status);
  return BRERR_NONE;
}

// Skips a whole-file answer up to offset through the caller's buffer.
// Returns 1 when the GET stands at offset, else the answer of the read (0:
// the file ends before offset, or the failure).
brssize_t ZVHTTPStream::discardTo(void* buf, brsize_t len, broff_t offset) {
  while (getOffset_ < offset) {
    broff_t gap = offset - getOffset_;
    brsize_t chunk = gap < (broff_t)len ? (brsize_t)gap : len;
    __brlog(kWarn, BRLOG_SEVERITY_DEBUG, "@@@ %p " URLFMT " PREAD-DISCARD %u @ %lld/%lld\n", (void*)this, URLARGS, chunk,
            (long long)position_, (long long)offset);
    int failed = 0;
    int n = receiveResponseBody(getConn_, getReq_, buf, chunk, &failed);
    // Skipped bytes are nobody's answer: a stall ends the read at once.
    if (n <= 0 || failed == BRERR_TIMEDOUT) {
      endGet();
      return failed == BRERR_TIMEDOUT ? BRERR_TIMEDOUT : n;
    }
    getOffset_ += n;
  }
  return 1;
}

// The first byte of a Content-Range answer ("bytes FIRST-LAST/TOTAL"), or -1.
static broff_t content_range_start(const char* value) {
  if (value == NULL || strncasecmp(value, "bytes", 5) != 0) return -1;
  const char* p = value + 5;
  while (*p == ' ' || *p == '=') ++p;
  if (*p < '0' || *p > '9') return -1;
  broff_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return *p == '-' ? v : -1;
}

// Handles a 206: with the linear hint the GET is kept (*keep = 1) for step
// one; without it the bytes are read here and the request ends.
brssize_t ZVHTTPStream::answerRange(void* buf, brsize_t len, broff_t offset, int* keep) {
  if (state_ & STATE_NORANGE) {
    __brlog(kWarn, BRLOG_SEVERITY_DEBUG, "GET " URLFMT " Supports Range\n", URLARGS);
    state_ &= ~STATE_NORANGE;
  }
  const char* clen = BRHTTPRequest__getResponseHeader(getReq_, "Content-Length");
  const char* crange = BRHTTPRequest__getResponseHeader(getReq_, "Content-Range");
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@     -- Content-Length: %s\n", clen != NULL ? clen : "(null)");
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@     -- Content-Range: %s\n", crange != NULL ? crange : "(null)");
  // Bytes from anywhere but the asked offset would land at the wrong place
  // of the caller's file.
  if (content_range_start(crange) != offset) {
    __brlog(kWarn, BRLOG_SEVERITY_WARNING, "GET " URLFMT " Range answered from '%s' for %lld\n", URLARGS,
            crange != NULL ? crange : "(null)", (long long)offset);
    endGet();
    return BRERR_IO;
  }
  getOffset_ = offset;
  if (hints_ & ZVHTTPSTREAM_HINT_LINEAR) {
    *keep = 1;
    return 0;
  }
  int failed = 0;
  int n = receiveResponseBody(getConn_, getReq_, buf, len, &failed);
  endGet();
  if (failed == BRERR_TIMEDOUT) keepStall(n);
  return n;
}

// ---- reads away from the open GET ------------------------------------------------------

bool ZVHTTPStream::farFromGet(broff_t offset) const {
  if ((hints_ & ZVHTTPSTREAM_HINT_LINEAR) == 0 || (state_ & STATE_NORANGE) || getReq_ == NULL) return false;
  return offset < getOffset_ || offset - getOffset_ >= WINDOW_FAR;
}

bool ZVHTTPStream::inWindow(broff_t offset) const {
  return winLen_ > 0 && offset >= winOff_ && offset < winOff_ + (broff_t)winLen_;
}

void ZVHTTPStream::dropWindow() { winLen_ = 0; }

// One bounded GET of want bytes from offset on a pooled connection of its
// own, its body kept as the window: the bytes (0: past the end of the
// file), or the failure.  A service that answers the range with the whole
// file is marked, and the caller goes the sequential way.
brssize_t ZVHTTPStream::fillWindow(broff_t offset, brsize_t want) {
  dropWindow();
  if (want > winCap_) {
    char* grown = (char*)realloc(win_, want);
    if (grown == NULL) return BRERR_NOMEM;
    win_ = grown;
    winCap_ = want;
  }
  BRHTTPConnection_s* conn = NULL;
  BRHTTPRequest_s* req = NULL;
  brerror_t rc = newGet(&winConn_, &conn, &req);
  if (rc != 0) return rc;
  char range[64];
  snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)offset, (long long)(offset + (broff_t)want - 1));
  add_built_header(req, "Range", range);
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@ WINDOW GET " URLFMT " Range: %s\n", URLARGS, range);
  int status = BRHTTPRequest__receiveResponseHeader(req, NULL, 0, NULL, 0);
  brssize_t got = 0;
  if (status == 206 && content_range_start(BRHTTPRequest__getResponseHeader(req, "Content-Range")) == offset) {
    int failed = 0;
    got = receiveResponseBody(conn, req, win_, (unsigned)want, &failed);
    // Bytes before a stall are the window, and the stall is the next read's
    // answer; after any other failure the failure is this read's.
    if (failed == BRERR_TIMEDOUT)
      keepStall((int)got);
    else if (failed < 0)
      got = failed;
  } else if (status == 200) {
    state_ |= STATE_NORANGE;
    got = BRERR_UNSUPPORTED;
  } else if (status != 416) {
    __brlog(kWarn, BRLOG_SEVERITY_WARNING, "WINDOW GET " URLFMT " Returned %d for %s\n", URLARGS, status, range);
    got = status < 0 ? status : BRERR_IO;
  }
  // A connection whose body was not read to its end fails the pool's life
  // test and is closed rather than kept.
  brmutex__lock(abortLock_);
  winConn_ = NULL;
  dropRequest(conn, req);
  brmutex__unlock(abortLock_);
  if (got > 0) {
    winOff_ = offset;
    winLen_ = (brsize_t)got;
  }
  return got;
}

brssize_t ZVHTTPStream::readWindow(void* buf, brsize_t len, broff_t offset) {
  if (!inWindow(offset)) {
    brssize_t got = fillWindow(offset, len > (brsize_t)WINDOW_MIN ? len : (brsize_t)WINDOW_MIN);
    if (got <= 0) return got;
  }
  brsize_t at = (brsize_t)(offset - winOff_);
  brsize_t n = winLen_ - at < len ? winLen_ - at : len;
  memcpy(buf, win_ + at, n);
  return (brssize_t)n;
}

brssize_t ZVHTTPStream::preadLocked(void* buf, brsize_t len, broff_t offset) {
  brmutex__assertHeld(mutex_);
  if (state_ & STATE_GETSTALLED) {
    __brlog(kWarn, BRLOG_SEVERITY_WARNING, "GET " URLFMT " stalled after the last read's bytes\n", URLARGS);
    state_ &= ~STATE_GETSTALLED;
    return BRERR_TIMEDOUT;
  }
  // The sequential download stays where it is for the reader that goes on
  // from there; a read elsewhere costs one bounded request.
  if (inWindow(offset) || farFromGet(offset)) {
    brssize_t n = readWindow(buf, len, offset);
    if (n != BRERR_UNSUPPORTED) return n;
  }
  int opened = 0;
  for (;;) {
    if (getReq_ != NULL && getOffset_ == offset) {
      int n = readOpenGet(buf, len);
      if (n != 0) return n;
      // The whole span asked was read: the reader goes on sequentially, and
      // the next GET asks for more.
      if (getEnd_ >= 0 && getOffset_ == getEnd_) {
        seqNext_ = getEnd_;
        endGet();
        continue;
      }
      // The body ended here.  Past what this stream wrote it is the end of
      // the file; otherwise the file grew behind the GET, so ask again once.
      if (getOffset_ >= putEnd_ || opened) return 0;
    }
    int status = 0;
    brerror_t rc = openGet(offset, len, &status);
    opened = 1;
    if (rc != 0) return rc;
    if (status == 200) {
      __brlog(kWarn, BRLOG_SEVERITY_WARNING, "GET " URLFMT " Doesn't support Range\n", URLARGS);
      state_ |= STATE_NORANGE;
      // The whole file comes: its end is the end of the body.
      getEnd_ = -1;
      const char* clen = BRHTTPRequest__getResponseHeader(getReq_, "Content-Length");
      __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@     -- Content-Length: %s\n", clen != NULL ? clen : "(null)");
      getOffset_ = 0;
      brssize_t d = discardTo(buf, len, offset);
      if (d <= 0) return d;
      continue;
    }
    if (status == 206) {
      int keep = 0;
      brssize_t n = answerRange(buf, len, offset, &keep);
      if (!keep) return n;
      continue;
    }
    endGet();
    if (status == 416) return 0;
    __brlog(kWarn, BRLOG_SEVERITY_WARNING, "GET " URLFMT " Returned %d result! %d (%s)\n", URLARGS, status,
            status < 0 ? status : BRERR_IO, brerror_tostring(status < 0 ? status : BRERR_IO));
    return status < 0 ? status : BRERR_IO;
  }
}

brssize_t ZVHTTPStream::pread(void* buf, brsize_t len, broff_t offset) {
  brmutex__lock(mutex_);
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@ %p " URLFMT " PREAD %u @ %lld\n", (void*)this, URLARGS, len, (long long)offset);
  brssize_t rc = preadLocked(buf, len, offset);
  // A cut connection reads as an early end of the body: never answered as
  // the end of the file.
  brmutex__lock(abortLock_);
  int aborted = aborted_;
  aborted_ = 0;
  brmutex__unlock(abortLock_);
  if (aborted) {
    endGet();
    dropWindow();
    rc = BRERR_INTR;
  }
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@ %p " URLFMT " PREAD %u @ %lld: %d (%s)\n", (void*)this, URLARGS, len,
          (long long)offset, rc, brerror_tostring(rc));
  brmutex__unlock(mutex_);
  return rc;
}

// ---- writing ------------------------------------------------------------------------------

// Keeps the last TAIL_MAX bytes of the open PUT's body.
void ZVHTTPStream::keepTail(const void* data, brsize_t len) {
  if (tail_ == NULL) tail_ = (char*)malloc(TAIL_MAX);
  if (tail_ == NULL) return;
  if (len >= TAIL_MAX) {
    memcpy(tail_, (const char*)data + len - TAIL_MAX, TAIL_MAX);
    tailLen_ = TAIL_MAX;
    return;
  }
  brsize_t keep = tailLen_ + len > TAIL_MAX ? TAIL_MAX - len : tailLen_;
  memmove(tail_, tail_ + tailLen_ - keep, keep);
  memcpy(tail_ + keep, data, len);
  tailLen_ = keep + len;
}

// Sends the last chunk of a chunked body when the socket takes it at once,
// before the wait for the body to be taken: the service then answers, and
// its answer carries the acknowledgement of the body that a peer with
// nothing to send holds back (a delayed ACK, 40 ms on Linux) and that every
// PUT would otherwise wait out.  With a full send queue, or an answer (or
// an error) already there, the chunk waits for the answer's read, as
// before.  0, or the failure of its send.
brerror_t ZVHTTPStream::endChunkedBody() {
  if (BRHTTPRequest__getState(putReq_) != BRHTTP_STATE_REQUEST_BODY || !(putReq_->flags & BRHTTP_REQ_CHUNKED) ||
      putReq_->chunk_owed != 0 || putConn_->sock < 0)
    return BRERR_NONE;
  brpollfd_s p = {putConn_->sock, BRSOCKET_POLL_OUT | BRSOCKET_POLL_IN, 0};
  if (brsocket_poll(&p, 1, 0) <= 0 || p.revents != BRSOCKET_POLL_OUT) return BRERR_NONE;
  return BRHTTPRequest__sendRequest(putReq_);
}

// Waits until the service has taken every byte of the body sent so far (the
// socket's send queue is empty), so the wait for its answer is its own.  A
// stall is only a wait of stallMs in which the queue does not shrink: a
// service reading slowly is no stalled one.  0 (also when the queue cannot
// be seen, or an answer came first), BRERR_TIMEDOUT, or BRERR_INTR after an
// abort.
brerror_t ZVHTTPStream::awaitBodyTaken(unsigned stallMs) {
  int last = -1;
  int64_t since = brthread__getticks();
  for (;;) {
    int queued = 0;
    if (putConn_->sock < 0 || brsocket_unsent(putConn_->sock, &queued) != BRERR_NONE || queued == 0) return BRERR_NONE;
    int aborted;
    {
      // abortRead sets it from another thread.
      BRLockGuard hold(abortLock_);
      aborted = aborted_;
    }
    if (aborted) return BRERR_INTR;
    const int64_t now = brthread__getticks();
    if (last < 0 || queued < last) {
      last = queued;
      since = now;
    } else if (now - since >= (int64_t)stallMs) {
      __brlog(kWarn, BRLOG_SEVERITY_WARNING, "PUT " URLFMT " %d bytes not taken in %u ms\n", URLARGS, queued, stallMs);
      return BRERR_TIMEDOUT;
    }
    brpollfd_s p = {putConn_->sock, BRSOCKET_POLL_IN | BRSOCKET_POLL_ERR | BRSOCKET_POLL_HUP, 0};
    if (brsocket_poll(&p, 1, TAKEN_POLL_MS) > 0) return BRERR_NONE;
  }
}

// The open PUT's answer: its status or the failure.  Once the service holds
// the whole body, the wait for the answer allows for it storing what it
// received, as much longer than a stall as the body is large.
int ZVHTTPStream::answerPut() {
  unsigned ctimeout = 0, rtimeout = 0, wtimeout = 0;
  if (BRHTTPConnection__getTimeouts(putConn_, &ctimeout, &rtimeout, &wtimeout) != BRERR_NONE ||
      rtimeout == BRHTTP_TIMEOUT_INFINITE)
    return BRHTTPRequest__receiveResponseHeader(putReq_, NULL, 0, NULL, 0);
  brerror_t ended = endChunkedBody();
  if (ended != BRERR_NONE) return ended;
  brerror_t taken = awaitBodyTaken(rtimeout);
  if (taken != BRERR_NONE) return taken;
  const uint64_t mib = (uint64_t)(putEnd_ - putStart_) >> 20;
  const uint64_t bound = rtimeout + mib * STORE_MS_PER_MIB;
  const unsigned answerMs = bound < BRHTTP_TIMEOUT_INFINITE ? (unsigned)bound : BRHTTP_TIMEOUT_INFINITE - 1;
  // Only the time-outs change, on a connection this stream holds alone.
  brerror__discard(BRHTTPConnection__setTimeouts(putConn_, ctimeout, answerMs, wtimeout));
  int status = BRHTTPRequest__receiveResponseHeader(putReq_, NULL, 0, NULL, 0);
  brerror__discard(BRHTTPConnection__setTimeouts(putConn_, ctimeout, rtimeout, wtimeout));
  return status;
}

// The Content-Range total ("bytes FIRST-LAST/TOTAL"), or -1.
static broff_t content_range_total(const char* value) {
  const char* slash = value != NULL ? strchr(value, '/') : NULL;
  if (slash == NULL || slash[1] < '0' || slash[1] > '9') return -1;
  broff_t v = 0;
  for (const char* p = slash + 1; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
  return v;
}

// Whether the service holds the open PUT's whole body although its answer
// never came: the file ends where the body did (or, for a ranged PUT, no
// earlier) and its last bytes are the body's.
bool ZVHTTPStream::holdsWholePut() {
  if (putEnd_ <= putStart_ || tailLen_ == 0) return false;
  BRHTTPConnection_s* conn = NULL;
  BRHTTPRequest_s* req = NULL;
  if (newGet(&winConn_, &conn, &req) != BRERR_NONE) return false;
  char range[64];
  snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)(putEnd_ - (broff_t)tailLen_), (long long)(putEnd_ - 1));
  add_built_header(req, "Range", range);
  bool whole = false;
  if (BRHTTPRequest__receiveResponseHeader(req, NULL, 0, NULL, 0) == 206) {
    const broff_t total = content_range_total(BRHTTPRequest__getResponseHeader(req, "Content-Range"));
    char* got = (char*)malloc(tailLen_);
    if (got != NULL && (putReplaces_ ? total == putEnd_ : total >= putEnd_) &&
        receiveResponseBody(conn, req, got, (unsigned)tailLen_) == (int)tailLen_)
      whole = memcmp(got, tail_, tailLen_) == 0;
    free(got);
  }
  brmutex__lock(abortLock_);
  winConn_ = NULL;
  brmutex__unlock(abortLock_);
  dropRequest(conn, req);
  return whole;
}

void ZVHTTPStream::abandonStalledPut(BRHTTPConnection_s* conn, BRHTTPRequest_s* req) {
  __brlog(kWarn, BRLOG_SEVERITY_WARNING, "PUT " URLFMT " stopped taking its body; the upload fails\n", URLARGS);
  // The service may take the rest of the body, or answer, later: nobody
  // may read that as theirs.
  brerror__discard(BRHTTPConnection__close(conn));
  dropRequest(conn, req);
  state_ |= STATE_PUTSTALLED;
  uploadError_ = BRERR_TIMEDOUT;
}

brerror_t ZVHTTPStream::syncLocked() {
  brmutex__assertHeld(mutex_);
  brerror_t rc = BRERR_NONE;
  if (putReq_ != NULL) {
    __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@ SYNC %p " URLFMT "\n", (void*)this, URLARGS);
    int status = answerPut();
    __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@ PUT " URLFMT " Respcode: %d\n", URLARGS, status);
    // Before a time-out is told, what the service holds decides.
    if (status == BRERR_TIMEDOUT && holdsWholePut()) {
      __brlog(kWarn, BRLOG_SEVERITY_WARNING, "PUT " URLFMT " not answered; the service holds all %lld bytes\n", URLARGS,
              (long long)(putEnd_ - putStart_));
      // Its answer may still come: nobody else may read it as theirs.
      brerror__discard(BRHTTPConnection__close(putConn_));
      status = 200;
    }
    if (status >= 400) {
      __brlog(kWarn, BRLOG_SEVERITY_WARNING, "PUT " URLFMT " Returned %d result!\n", URLARGS, status);
      rc = status == 507 ? BRERR_NOSPACE : status == 416 ? BRERR_RANGE : BRERR_IO;
    } else if (status < 0) {
      __brlog(kWarn, BRLOG_SEVERITY_WARNING, "PUT " URLFMT " Failed: %d (%s)!\n", URLARGS, status,
              brerror_tostring(status));
      rc = status;
      // A late answer must not reach the connection's next user.
      brerror__discard(BRHTTPConnection__close(putConn_));
    }
    BRHTTPRequest__destroy(putReq_);
    putReq_ = NULL;
  }
  if (putConn_ != NULL) {
    // Taken over whatever it answers; the PUT's own answer is rc.
    brerror__discard(releaseHTTPConn(url_, putConn_));
    putConn_ = NULL;
  }
  // Kept for the next sync and close: the step that finished the PUT may be
  // one whose result nobody reads.
  if (rc < 0 && rc != BRERR_UNSUPPORTED) uploadError_ = rc;
  return rc;
}

// Adds to the open PUT when it ends at offset (*handled = 1), or finishes
// it.  Called with the mutex held.
brssize_t ZVHTTPStream::writeOpenPut(const void* data, brsize_t len, broff_t offset, int* handled) {
  *handled = 0;
  if (putReq_ == NULL) return 0;
  if (putEnd_ == offset) {
    *handled = 1;
    int failed = 0;
    int n = sendRequestBody(putConn_, putReq_, data, len, &failed);
    if (n >= 0) {
      putEnd_ = offset + n;
      keepTail(data, (brsize_t)n);
    }
    if (failed == BRERR_TIMEDOUT) {
      abandonStalledPut(putConn_, putReq_);
      putConn_ = NULL;
      putReq_ = NULL;
      return n;
    }
    // n is this write's answer; what the finish meets is kept for the next
    // sync and close.
    if (n < 0) brerror__discard(syncLocked());
    return n;
  }
  __brlog(kWarn, BRLOG_SEVERITY_DEBUG, "@@@ " URLFMT " PWRITE %u @ %lld != %lld\n", URLARGS, len, (long long)offset,
          (long long)putEnd_);
  brerror_t rc = syncLocked();
  if (rc < 0 && rc != BRERR_UNSUPPORTED) {
    *handled = 1;
    return rc;
  }
  return 0;
}

brerror_t ZVHTTPStream::newPutRequest(BRHTTPConnection_s** conn, BRHTTPRequest_s** req, int* ownLength,
                                      int withLength) {
  brerror_t rc = getHTTPConn(url_, conn);
  if (rc != 0) return rc;
  rc = BRHTTPConnection__newRequest(*conn, req, "PUT", path_, "HTTP/1.1");
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@ NEW PUT " URLFMT "\n", URLARGS);
  if (rc != 0) {
    brerror__discard(releaseHTTPConn(url_, *conn));  // taken over whatever it answers; rc is the failure
    return rc;
  }
  notify(*conn, *req, "PUT");
  *ownLength = 0;
  addExtraHeaders(*req, ownLength, withLength);
  return BRERR_NONE;
}

brerror_t ZVHTTPStream::truncateNow() {
  mode_ &= ~ZVSTREAM_TRUNCATE;
  __brlog(kWarn, BRLOG_SEVERITY_DEBUG, "@@@     -- TRUNCATING NOW\n");
  BRHTTPConnection_s* conn = NULL;
  BRHTTPRequest_s* req = NULL;
  int ownLength = 0;
  // A length declared for the upload to come is not this request's.
  brerror_t rc = newPutRequest(&conn, &req, &ownLength, 0);
  if (rc != 0) return rc;
  // Servers want a length on every PUT; this one carries no body.
  add_built_header(req, "Content-Length", "0");
  brmutex__lock(mutex_);
  putConn_ = conn;
  putReq_ = req;
  putStart_ = putEnd_ = 0;
  tailLen_ = 0;
  rc = syncLocked();
  brmutex__unlock(mutex_);
  return rc;
}

brssize_t ZVHTTPStream::startPut(const void* data, brsize_t len, broff_t offset) {
  // Truncation first, then the write goes at its offset.
  if ((mode_ & ZVSTREAM_TRUNCATE) && offset > 0) {
    brerror_t truncated = truncateNow();
    if (truncated < 0) return truncated;
  }
  BRHTTPConnection_s* conn = NULL;
  BRHTTPRequest_s* req = NULL;
  int ownLength = 0;
  brerror_t rc = newPutRequest(&conn, &req, &ownLength);
  if (rc != 0) return rc;
  const int replaces = (mode_ & ZVSTREAM_TRUNCATE) != 0;
  if (replaces) {
    mode_ &= ~ZVSTREAM_TRUNCATE;  // offset 0: a PUT without Range replaces the file
  } else {
    char range[48];
    snprintf(range, sizeof range, "bytes=%lld-", (long long)offset);
    add_built_header(req, "Range", range);
    __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@     -- Range: %s\n", range);
  }
  add_built_header(req, "Expect", "100-Continue");
  if (!ownLength) add_built_header(req, "Transfer-Encoding", "chunked");
  int interim = BRHTTPRequest__receive100ResponseHeader(req);
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG1, "@@@     -- 100 Respcode: %d\n", interim);
  if (interim == 416) {
    // An offset past what the service holds a file to: this write's
    // answer, not a refusal of ranged writes.
    __brlog(kWarn, BRLOG_SEVERITY_WARNING, "PUT " URLFMT " at %lld out of range\n", URLARGS, (long long)offset);
    dropRequest(conn, req);
    return BRERR_RANGE;
  }
  if (interim != 100) {
    __brlog(kWarn, BRLOG_SEVERITY_WARNING, "PUT " URLFMT " Returned %d result!\n", URLARGS, interim);
    brmutex__lock(mutex_);
    state_ = STATE_REFUSED;
    brmutex__unlock(mutex_);
    dropRequest(conn, req);
    return BRERR_UNSUPPORTED;
  }
  int failed = 0;
  int n = sendRequestBody(conn, req, data, len, &failed);
  if (failed == BRERR_TIMEDOUT) {
    brmutex__lock(mutex_);
    abandonStalledPut(conn, req);
    brmutex__unlock(mutex_);
    return n;
  }
  if (n < 0) {
    dropRequest(conn, req);
    return n;
  }
  brmutex__lock(mutex_);
  putConn_ = conn;
  putReq_ = req;
  putStart_ = offset;
  putEnd_ = offset + n;
  putReplaces_ = replaces;
  tailLen_ = 0;
  keepTail(data, (brsize_t)n);
  brmutex__unlock(mutex_);
  return n;
}

brssize_t ZVHTTPStream::pwriteInternal(const void* data, brsize_t len, broff_t offset) {
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG2, "@@@ " URLFMT " PWRITE %u @ %lld\n", URLARGS, len, (long long)offset);
  brmutex__lock(mutex_);
  // A reader on another thread changes the state under the mutex.
  const int state = state_;
  if (state & STATE_REFUSED) {
    brmutex__unlock(mutex_);
    return ZVHTTPSTREAM_ERR_REFUSED;
  }
  // A stalled upload is not waited on again, nor a new one started where
  // the service holds none of the bytes before it.
  if (state & STATE_PUTSTALLED) {
    brmutex__unlock(mutex_);
    return BRERR_IO;
  }
  // A GET kept open for sequential reads, and the window of bytes read
  // elsewhere, would go on with the bytes from before this write.
  endGet();
  dropWindow();
  int handled = 0;
  brssize_t rc = writeOpenPut(data, len, offset, &handled);
  brmutex__unlock(mutex_);
  if (!handled) rc = (state & STATE_NORANGE) ? BRERR_UNSUPPORTED : startPut(data, len, offset);
  if (rc == BRERR_UNSUPPORTED) {
    __brlog(kWarn, BRLOG_SEVERITY_WARNING,
            "@@@ " URLFMT " PWRITE %u @ %lld : %d (%s) ((( LINEAR MODE UNSUPPORTED )))\n", URLARGS, len,
            (long long)offset, rc, brerror_tostring(rc));
  }
  __brlog(kWarn, rc < 0 ? BRLOG_SEVERITY_WARNING : 18, "@@@ " URLFMT " PWRITE %u @ %lld : %d (%s)\n", URLARGS, len,
          (long long)offset, rc, brerror_tostring(rc));
  return rc;
}

static int worth_retrying(brssize_t rc) {
  return rc == BRERR_CONNABORTED || rc == BRERR_CONNRESET || rc == BRERR_TIMEDOUT || rc == BRERR_NOCONN;
}

brssize_t ZVHTTPStream::pwrite(const void* data, brsize_t len, broff_t offset) {
  brssize_t rc = pwriteInternal(data, len, offset);
  unsigned delay = RETRY_FIRST_MS;
  for (int retry = 1; retry <= RETRY_MAX && worth_retrying(rc) && (hints_ & ZVHTTPSTREAM_HINT_RETRYWRITES);
       ++retry) {
    __brlog(kWarn, BRLOG_SEVERITY_INFO, "@@@ Retry [%d/%d] pwrite in %lldms: %d (%s)\n", retry, RETRY_MAX,
            (long long)delay, rc, brerror_tostring(rc));
    sleep_(sleepCtx_, delay);
    delay *= 2;
    rc = pwriteInternal(data, len, offset);
  }
  return rc;
}

// ---- the plain stream operations ------------------------------------------------------------

brssize_t ZVHTTPStream::read(void* buf, brsize_t len) {
  brssize_t n = pread(buf, len, position_);
  if (n > 0) position_ += n;
  return n;
}

brssize_t ZVHTTPStream::write(const void* data, brsize_t len) {
  brssize_t n = pwrite(data, len, position_);
  if (n > 0) position_ += n;
  return n;
}

broff_t ZVHTTPStream::seek(broff_t offset, int whence) {
  broff_t to;
  if (whence == ZVSTREAM_SEEK_SET) {
    to = offset;
  } else if (whence == ZVSTREAM_SEEK_CUR) {
    to = position_ + offset;
  } else if (whence == ZVSTREAM_SEEK_END) {
    __brlog(kWarn, BRLOG_SEVERITY_ERROR, "Can't seek from the end!\n");
    return BRERR_UNSUPPORTED;
  } else {
    return BRERR_INVAL;
  }
  position_ = to < 0 ? 0 : to;
  return position_;
}

brerror_t ZVHTTPStream::sync() {
  // A truncating stream that has not written yet empties the file now: its
  // opener counts on the file being empty once the flush succeeds.
  if (mode_ & ZVSTREAM_TRUNCATE) {
    brerror_t truncated = truncateNow();
    if (truncated < 0) return truncated;
  }
  brmutex__lock(mutex_);
  brerror_t rc = syncLocked();
  if (rc == BRERR_NONE) rc = uploadError_;
  brmutex__unlock(mutex_);
  return rc;
}

brerror_t ZVHTTPStream::close() {
  __brlog(kTrace, BRLOG_SEVERITY_DEBUG2, "@@@@ CLOSING HTTP STREAM %p\n", (void*)this);
  brerror_t truncated = (mode_ & ZVSTREAM_TRUNCATE) ? truncateNow() : BRERR_NONE;
  brmutex__lock(mutex_);
  brerror_t rc = syncLocked();
  if (rc == BRERR_NONE) rc = truncated;
  if (rc == BRERR_NONE) rc = uploadError_;
  uploadError_ = BRERR_NONE;
  state_ &= ~(STATE_PUTSTALLED | STATE_GETSTALLED);
  endGet();
  brmutex__unlock(mutex_);
  return rc;
}

int64_t ZVHTTPStream::sendTo(IZVStream* dst, broff_t len) { return ZVStream__sendTo(this, dst, len); }

unsigned ZVHTTPStream::getHintFlags() { return hints_; }

brerror_t ZVHTTPStream::setHintFlags(unsigned hints) {
  brmutex__lock(mutex_);
  hints_ = hints;
  brmutex__unlock(mutex_);
  return BRERR_NONE;
}

// ---- factories ---------------------------------------------------------------------------------

brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints,
                            const char** headers) {
  *out = new ZVHTTPStream(pool, url, mode, hints, headers, NULL);
  return BRERR_NONE;
}

brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints,
                            IZVHTTPStreamNotify* notify) {
  *out = new ZVHTTPStream(pool, url, mode, hints, NULL, notify);
  return BRERR_NONE;
}

brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, IZVURL* url, unsigned mode, unsigned hints,
                            const char** headers, const char* logPath) {
  *out = new ZVHTTPStream(pool, url, mode, hints, headers, NULL, logPath);
  return BRERR_NONE;
}

brerror_t ZVHTTPStream__new(IZVHTTPStream** out, IZVHTTPConnPool* pool, const char* url, unsigned mode,
                            unsigned hints, const char** headers) {
  IZVURL* parsed = NULL;
  brerror_t rc = ZVURL__newFromString(&parsed, url);
  if (rc != 0) return rc;
  rc = ZVHTTPStream__new(out, pool, parsed, mode, hints, headers);
  parsed->dnref();
  return rc;
}
