#include "brhttp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "brevent.h"
#include "brthreadpool.h"
#include "brlog.h"
#include "brthread.h"
#include "brstr.h"
#include "brutil.h"

namespace {

const char kDomain[] = "BRHTTP";

// ---- Helpers for HTTP texts -------------------------------------------------

// HTTP dates are English whatever the locale: the C library's names would
// follow LC_TIME.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Copies n bytes of src into dst (size bytes), cut and terminated.
void copyCut(char* dst, unsigned size, const char* src, size_t n) {
  if (dst == NULL || size == 0) return;
  if (n > size - 1) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void clearText(char* dst, unsigned size) {
  if (dst != NULL && size > 0) dst[0] = '\0';
}

// The index of the three-letter name at *p in names (any case), advancing
// *p past it; -1 when none matches.
int readName(const char** p, const char* const* names, int count) {
  for (int i = 0; i < count; i++) {
    if (brstrncasecmp(*p, names[i], 3) == 0) {
      *p += 3;
      return i;
    }
  }
  return -1;
}

// Reads between minDigits and maxDigits decimal digits at *p into *out.
bool readNumber(const char** p, int minDigits, int maxDigits, int* out) {
  int n = 0;
  int value = 0;
  while (n < maxDigits && (*p)[n] >= '0' && (*p)[n] <= '9') {
    value = value * 10 + ((*p)[n] - '0');
    n++;
  }
  if (n < minDigits) return false;
  *p += n;
  *out = value;
  return true;
}

bool readLiteral(const char** p, const char* text) {
  size_t n = strlen(text);
  if (strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}

}  // namespace

brerror_t BRHTTP__parseUrl(const char* url, uint16_t* port, char* scheme, unsigned schemeSize,
                           char* host, unsigned hostSize, char* path, unsigned pathSize,
                           char* userinfo) {
  if (port != NULL) *port = 80;
  clearText(scheme, schemeSize);
  clearText(host, hostSize);
  clearText(path, pathSize);
  if (userinfo != NULL) userinfo[0] = '\0';
  const char* sep = url != NULL ? strstr(url, "://") : NULL;
  if (sep == NULL) return BRERR_INVAL;
  copyCut(scheme, schemeSize, url, (size_t)(sep - url));

  const char* rest = sep + 3;
  const char* slash = strchr(rest, '/');
  const char* at = strchr(rest, '@');
  const char* hostStart = rest;
  if (at != NULL && (slash == NULL || at < slash)) {
    if (userinfo != NULL) {
      memcpy(userinfo, rest, (size_t)(at - rest));
      userinfo[at - rest] = '\0';
    }
    hostStart = at + 1;
  }
  size_t hostLen = strcspn(hostStart, "/:");
  copyCut(host, hostSize, hostStart, hostLen);

  const char* after = hostStart + hostLen;
  uint16_t portValue = strncmp(url, "https:", 6) == 0 ? 443 : 80;
  if (*after == ':') {
    char digits[12];
    size_t n = strcspn(after + 1, "/");
    copyCut(digits, sizeof(digits), after + 1, n);
    portValue = (uint16_t)brstrtoul(digits, NULL, 10);
    after += 1 + n;
  }
  if (port != NULL) *port = portValue;
  if (*after == '\0')
    copyCut(path, pathSize, "/", 1);
  else
    copyCut(path, pathSize, after, strlen(after));

  // The user information may carry a password: it never reaches the log.
  if (hostStart != rest)
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "Parsed url '%.*s://***@%s' -> host '%s' port '%u' path '%s'\n",
            (int)(sep - url), url, hostStart, host ? host : "", (unsigned)portValue,
            path ? path : "");
  else
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "Parsed url '%s' -> host '%s' port '%u' path '%s'\n", url,
            host ? host : "", (unsigned)portValue, path ? path : "");
  return BRERR_NONE;
}

int BRHTTP__parseHTTPRangeHeader(const char* value, uint64_t range[], int count) {
  // No slot, no write: the caller's outputs stay as they were.
  if (range == NULL) return BRERR_INVAL;
  if (count < 1) return BRERR_NOSPACE;
  range[0] = UINT64_MAX;
  range[1] = UINT64_MAX;
  if (value == NULL || brstrncasecmp(value, "bytes=", 6) != 0) return 0;
  char* end = NULL;
  range[0] = brstrtoull(value + 6, &end, 10);
  if (end != NULL && end[0] == '-' && end[1] != '\0') range[1] = brstrtoull(end + 1, NULL, 10);
  return 1;
}

int64_t BRHTTP__getHTTPDate(const char* text) {
  if (text == NULL) return BRERR_INVAL;
  const char* p = text;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  int year = 0;
  if (readName(&p, kDayNames, 7) < 0 || !readLiteral(&p, ", ")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_mday) || !readLiteral(&p, " ")) return BRERR_INVAL;
  if ((tm.tm_mon = readName(&p, kMonthNames, 12)) < 0 || !readLiteral(&p, " ")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 4, &year) || !readLiteral(&p, " ")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_hour) || !readLiteral(&p, ":")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_min) || !readLiteral(&p, ":")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_sec) || !readLiteral(&p, " GMT")) return BRERR_INVAL;
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return BRERR_INVAL;
  tm.tm_year = year - 1900;
  return brmktimegm(&tm);
}

int BRHTTP__makeHTTPDate(int64_t ms, char* buf, unsigned size) {
  time_t seconds = (time_t)(ms / 1000);
  struct tm tm;
  if (gmtime_r(&seconds, &tm) == NULL) return BRERR_INVAL;
  char text[64];
  int n = snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday],
                   tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
  if (buf == NULL || n < 0 || (unsigned)n >= size) {
    if (buf != NULL && size > 0) buf[0] = '\0';
    return BRERR_NOSPACE;
  }
  memcpy(buf, text, (size_t)n + 1);
  return n;
}

// =============================================================================
// Connections
// =============================================================================

BRHTTPLowConnFactory_s* g_BRHTTPFactories[BRHTTP_MAX_FACTORIES];

namespace {

// Polls at most this many times per send and per gathered write before a
// socket that keeps claiming writability without taking bytes is given up.
const int kSendPolls = 4;
const int kWritevPolls = 49;
const int kRecvPolls = 4;
// The poll events of a socket with bytes to read or an end to report (IN,
// ERR, HUP, NVAL): waiting for a reply and checking an idle connection ask
// the same question.
const uint16_t kReadableEvents = BRSOCKET_POLL_IN | BRSOCKET_POLL_ERR | BRSOCKET_POLL_HUP | BRSOCKET_POLL_NVAL;

bool isInfinite(unsigned timeout) { return timeout == BRHTTP_TIMEOUT_INFINITE; }

// A finite time-out as a poll argument; forever is -1.
int pollTimeout(unsigned timeout) {
  if (isInfinite(timeout)) return -1;
  return timeout > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)timeout;
}

// The socket layer logs a failed switch; the caller decides what it costs.
BR_MUST_CHECK brerror_t setBlocking(brsocket_t s, bool blocking) {
  int nonblock = blocking ? 0 : 1;
  return brsocket_setsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &nonblock, sizeof(nonblock));
}

// A write or read loop that made the socket blocking for a retry puts it
// back.  A socket left blocking would stall the caller (or the event
// manager's thread) on the next send or receive, so a failed switch back
// fails the operation, and with it the connection.
BR_MUST_CHECK int restoreNonBlocking(BRHTTPConnection_s* c, bool madeBlocking, int rc) {
  if (!madeBlocking) return rc;
  brerror_t sw = setBlocking(c->sock, false);
  if (sw == BRERR_NONE) return rc;
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] Can't make the socket non-blocking again: %d (%s)\n", c->host, sw,
          brerror_tostring(sw));
  return sw;
}

// Without Nagle's delay a request's header and body leave at once; a
// socket that refuses only costs latency.
void setNoDelay(BRHTTPConnection_s* c) {
  if (c->addr.family != BRSOCKET_FAMILY_INET) return;
  int one = 1;
  brerror_t rc = brsocket_setsockopt(c->sock, BRSOCKET_LEVEL_TCP, BRSOCKET_OPT_NODELAY, &one, sizeof(one));
  if (rc != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] Can't turn off the send delay: %d (%s)\n", c->host, rc,
            brerror_tostring(rc));
}

// The closes on failure and teardown paths: the connection is going away
// whatever the close reports (a socket's close releases the descriptor in
// any case; the TLS transport's answers BRERR_NOTIMPL by contract).
void closeDiscarding(BRHTTPConnection_s* c, brhttp_async_event_e event) {
  brerror__discard(BRHTTPConnection__closeInternal(c, event));  // the connection is going away
}

// Named for the text its assertion prints.
int BRHTTPConnection__isDestroyed(BRHTTPConnection_s* c) {
  return c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
}

// The wording of the write loops, which share one algorithm.
struct WriteTexts {
  const char* pollFailed;
  const char* timeout;
  const char* writable;
  const char* wrote;
  const char* failed;  // (result, error text)
  const char* retry;   // logged with failed when the socket would block
};

const WriteTexts kSendTexts = {
    "WRITE: brsocket_poll failed: %d!\n", "WRITE: Timeout (%d) waiting to write on connection...\n",
    "WRITE: Socket writable...\n",        "WRITE:    -- WROTE %d bytes...\n",
    "WRITE: send(%d) failed: %d (%s)!\n", "WRITE: Putting socket into blocking mode!\n",
};
const WriteTexts kWritevTexts = {
    "WRITEV: brsocket_poll failed: %d!\n",
    "WRITEV: Timeout (%d) waiting to write on connection...\n",
    "WRITEV: Socket writable...\n",
    "WRITEV:    -- WROTE %d bytes...\n",
    "WRITEV: brsocket_writev failed: %d (%s)!\n",
    "WRITEV: Retrying in 20ms...\n",
};

// One attempt of a write: a send of a buffer or a gathered write.
struct WriteOp {
  const void* buf;
  int len;
  const brvector_s* vec;
  int n;
  int flags;  // of a send
};

int writeOnce(BRHTTPConnection_s* c, const WriteOp& op) {
  if (op.vec != NULL) return brsocket_writev(c->sock, op.vec, op.n);
  return brsocket_send(c->sock, op.buf, (unsigned)op.len, op.flags);
}

void logWriteFailure(const WriteTexts& t, const WriteOp& op, brlog_severity_e sev, int rc) {
  if (op.vec != NULL)
    __brlog(kDomain, sev, t.failed, rc, brerror_tostring(rc));
  else
    __brlog(kDomain, sev, t.failed, op.len, rc, brerror_tostring(rc));
}

// Waits for writability within the write time-out and writes once.  A socket
// that claims writability but would block is made blocking for the retry
// (and non-blocking again before returning).
int writeWithin(BRHTTPConnection_s* c, const WriteOp& op, const WriteTexts& t, int* counter,
                int maxPolls) {
  // Room in the socket's buffer needs no poll: a send that cannot wait
  // comes first (bulk transfers then cost one system call per piece).
  if (op.vec == NULL) {
    int rc = brsocket_send(c->sock, op.buf, (unsigned)op.len, op.flags | MSG_DONTWAIT);
    if (rc >= 0) return rc;
    if (rc != BRERR_TIMEDOUT) {
      logWriteFailure(t, op, BRLOG_SEVERITY_ERROR, rc);
      return rc;
    }
  }
  const int start = *counter;
  bool madeBlocking = false;
  int rc;
  for (;;) {
    brpollfd_s p = {c->sock, BRSOCKET_POLL_OUT, 0};
    (*counter)++;
    rc = brsocket_poll(&p, 1, pollTimeout(c->wtimeout));
    if (rc == BRERR_INTR) continue;
    if (rc < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, t.pollFailed, rc);
      break;
    }
    if (rc == 0) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG, t.timeout, (int)c->wtimeout);
      rc = BRERR_TIMEDOUT;
      break;
    }
    if ((p.revents & BRSOCKET_POLL_OUT) == 0) {
      rc = (p.revents & BRSOCKET_POLL_HUP) ? BRERR_CONNRESET : BRERR_UNSPECIFIED;
      break;
    }
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "%s", t.writable);
    rc = writeOnce(c, op);
    if (rc >= 0) {
      __brlog(kDomain, BRLOG_SEVERITY_TRACE, t.wrote, rc);
      break;
    }
    if (rc != BRERR_TIMEDOUT || *counter - start > maxPolls) {
      logWriteFailure(t, op, BRLOG_SEVERITY_ERROR, rc);
      break;
    }
    logWriteFailure(t, op, BRLOG_SEVERITY_DEBUG2, rc);
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "%s", t.retry);
    // Still non-blocking after a failed switch: the next round polls again.
    if (setBlocking(c->sock, true) == BRERR_NONE) madeBlocking = true;
  }
  return restoreNonBlocking(c, madeBlocking, rc);
}

// Polls for data within the read time-out, telling the silence watcher
// when the wait passes its mark.
int pollReadable(BRHTTPConnection_s* c, brpollfd_s* p) {
  const int whole = pollTimeout(c->rtimeout);
  const int mark = (int)c->silenceMs;
  if (c->silence == NULL || mark <= 0 || (whole >= 0 && whole <= mark)) return brsocket_poll(p, 1, whole);
  const int rc = brsocket_poll(p, 1, mark);
  if (rc != 0) return rc;
  c->silence(c->silenceArg, c);
  return brsocket_poll(p, 1, whole < 0 ? -1 : whole - mark);
}

// Waits for data within the read time-out and receives once.
int recvWithin(BRHTTPConnection_s* c, void* buf, int len) {
  // Bytes already received need no poll.
  int first = brsocket_recv(c->sock, buf, (unsigned)len, MSG_DONTWAIT);
  if (first >= 0) return first;
  if (first != BRERR_TIMEDOUT) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "READ: brsocket_recv failed: %d (%s)!\n", first, brerror_tostring(first));
    return first;
  }
  const int start = c->nrecvpoll;
  bool madeBlocking = false;
  int rc;
  for (;;) {
    brpollfd_s p = {c->sock, kReadableEvents, 0};
    c->nrecvpoll++;
    rc = pollReadable(c, &p);
    if (rc == BRERR_INTR) {
      __brlog(kDomain, BRLOG_SEVERITY_TRACE, "READ: Poll was interrupted, trying again...\n");
      continue;
    }
    if (rc == 0) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "READ: Timeout (%d) waiting for data on connection...\n", (int)c->rtimeout);
      c->flags |= BRHTTP_CONN_RECVTIMEDOUT;
      rc = BRERR_TIMEDOUT;
      break;
    }
    if (rc < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "READ: brsocket_poll failed: %d (%s)!\n", rc, brerror_tostring(rc));
      break;
    }
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "READ: Socket readable...\n");
    rc = brsocket_recv(c->sock, buf, (unsigned)len, 0);
    if (rc >= 0) {
      __brlog(kDomain, BRLOG_SEVERITY_TRACE, "READ:    -- READ %d bytes...\n", rc);
      break;
    }
    if (rc != BRERR_TIMEDOUT || c->nrecvpoll - start > kRecvPolls) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "READ: brsocket_recv failed: %d (%s)!\n", rc, brerror_tostring(rc));
      break;
    }
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "READ: brsocket_recv failed: %d (%s)!\n", rc, brerror_tostring(rc));
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "READ: TIMEOUT when it should have worked!\n");
    // Still non-blocking after a failed switch: the next round polls again.
    if (setBlocking(c->sock, true) == BRERR_NONE) madeBlocking = true;
  }
  return restoreNonBlocking(c, madeBlocking, rc);
}

// Chooses the blocking mode after a synchronous connect: non-blocking exactly
// when the write time-out is finite.  A mode that cannot be set fails the
// connect: a blocking socket would ignore the time-outs, a non-blocking one
// would fail the waits its caller asked to be endless.
BR_MUST_CHECK brerror_t chooseBlockingMode(BRHTTPConnection_s* c) {
  const bool ctInf = isInfinite(c->ctimeout);
  const bool wtInf = isInfinite(c->wtimeout);
  if (ctInf && wtInf) return setBlocking(c->sock, true);
  if (ctInf) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Unblocking for %dms write timeout\n", c->host, (int)c->wtimeout);
    return setBlocking(c->sock, false);
  }
  if (wtInf) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Reblocking for %dms connect timeout\n", c->host, (int)c->ctimeout);
    return setBlocking(c->sock, true);
  }
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Leaving in non-blcoking state\n", c->host);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t connectSync(BRHTTPConnection_s* c) {
  brerror_t rc;
  if (!isInfinite(c->ctimeout)) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Unblocking for %dms connect timeout\n", c->host, (int)c->ctimeout);
    rc = setBlocking(c->sock, false);
    if (rc == BRERR_NONE) rc = brsocket_connect_async(c->sock, &c->addr, sizeof(c->addr));
    if (rc == BRERR_NONE) rc = brsocket_connect_complete(c->sock, pollTimeout(c->ctimeout));
  } else {
    rc = brsocket_connect(c->sock, &c->addr);
  }
  // A refusal reported at once by the system maps to no particular code.
  if (rc == BRERR_UNSPECIFIED) rc = BRERR_NOCONN;
  if (rc != BRERR_NONE) return rc;
  setNoDelay(c);
  return chooseBlockingMode(c);
}

BR_MUST_CHECK brerror_t connectAsync(BRHTTPConnection_s* c);

// Asks the registered factories, in order, for a transport.
void chooseTransport(BRHTTPConnection_s* c) {
  for (int i = 0; i < BRHTTP_MAX_FACTORIES && g_BRHTTPFactories[i] != NULL; i++) {
    BRHTTPLowConnFactory_s* f = g_BRHTTPFactories[i];
    if (!f->supports(f, c)) continue;
    BRHTTPLowConn_s* t = NULL;
    if (f->create(f, c, &t) == BRERR_NONE && t != NULL) {
      c->lowconn = t;
      return;
    }
    c->lowconn = NULL;
  }
}

BR_MUST_CHECK brerror_t resolveHost(BRHTTPConnection_s* c) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "Parsing or looking up host: %s\n", c->host);
  brsocklen_t len = sizeof(c->addr);
  brerror_t rc = brsocket_parseip(c->host, &c->addr, &len);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "Failed to parse or resolve host '%s'\n", c->host);
    return rc;
  }
  if (c->addr.family == BRSOCKET_FAMILY_INET) {
    c->addr.port = htons((uint16_t)c->port);
    return BRERR_NONE;
  }
  return c->addr.family == BRSOCKET_FAMILY_LOCAL ? BRERR_NONE : BRERR_INVAL;
}

void freeConnection(BRHTTPConnection_s* c) { free(c); }

}  // namespace

brerror_t BRHTTP__addLowConnFactory(BRHTTPLowConnFactory_s* f) {
  for (int i = 0; i < BRHTTP_MAX_FACTORIES; i++) {
    if (g_BRHTTPFactories[i] == NULL) {
      g_BRHTTPFactories[i] = f;
      return BRERR_NONE;
    }
  }
  return BRERR_NOSPACE;
}

brerror_t BRHTTP__removeLowConnFactory(BRHTTPLowConnFactory_s* f) {
  for (int i = 0; i < BRHTTP_MAX_FACTORIES && g_BRHTTPFactories[i] != NULL; i++) {
    if (g_BRHTTPFactories[i] != f) continue;
    for (int j = i; j + 1 < BRHTTP_MAX_FACTORIES; j++) g_BRHTTPFactories[j] = g_BRHTTPFactories[j + 1];
    g_BRHTTPFactories[BRHTTP_MAX_FACTORIES - 1] = NULL;
    return BRERR_NONE;
  }
  return BRERR_NOENT;
}

brerror_t BRHTTPConnection__initex(BRHTTPConnection_s* c, const char* scheme, const char* host,
                                   int port, unsigned flags, unsigned ctimeoutMs,
                                   unsigned rtimeoutMs, unsigned wtimeoutMs, brem_s* em,
                                   brhttp_async_cb_t cb, void* cbarg, BRHTTPLowConn_s* lowconn) {
  if (scheme == NULL) scheme = "http";
  if (host == NULL) return BRERR_INVAL;
  c->refcount = 1;
  copyCut(c->scheme, sizeof(c->scheme), scheme, strlen(scheme));
  copyCut(c->host, sizeof(c->host), host, strlen(host));
  c->port = (uint32_t)port;
  c->em = em;
  c->evt_cb = cb;
  c->evt_cbarg = cbarg;
  if (!(strcmp(c->scheme, "http") == 0 && port == 80)) {
    size_t used = strlen(c->host);
    snprintf(c->host + used, sizeof(c->host) - used, ":%d", port);
  }
  if ((flags & BRHTTP_FLAG_SSL) != 0 || strcmp(c->scheme, "https") == 0) c->flags |= BRHTTP_CONN_SSL;
  c->sock = BRSOCKET_INVALID;
  c->cut = 0;
  if (em == NULL && wtimeoutMs == 0)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Are you really sure you want a zero write timeout!\n");
  c->ctimeout = ctimeoutMs;
  c->rtimeout = rtimeoutMs;
  c->wtimeout = wtimeoutMs;
  if (lowconn != NULL)
    c->lowconn = lowconn;
  else
    chooseTransport(c);
  if (c->lowconn == NULL) {
    // Never fall back to plain text for a connection that asked for TLS.
    if ((c->flags & BRHTTP_CONN_SSL) != 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "No transport for secure connection to '%s'\n", c->host);
      return BRERR_UNSUPPORTED;
    }
    brerror_t rc = resolveHost(c);
    if (rc != BRERR_NONE) return rc;
  }
  if (c->seen != NULL) c->seen(c->seenArg, c);
  return BRHTTPConnection__connect(c);
}

brerror_t BRHTTPConnection__init(BRHTTPConnection_s* c, const char* scheme, const char* host,
                                 int port, unsigned flags, unsigned ctimeoutMs,
                                 unsigned rtimeoutMs, unsigned wtimeoutMs, brem_s* em,
                                 brhttp_async_cb_t cb, void* cbarg) {
  return BRHTTPConnection__initex(c, scheme, host, port, flags, ctimeoutMs, rtimeoutMs, wtimeoutMs,
                                  em, cb, cbarg, NULL);
}

static brerror_t newConnection(BRHTTPConnection_s** out, const char* scheme, const char* host, int port,
                               unsigned flags, unsigned ctimeoutMs, unsigned rtimeoutMs, unsigned wtimeoutMs,
                               brem_s* em, brhttp_async_cb_t cb, void* cbarg, brhttp_seen_cb_t seen,
                               void* seenArg) {
  BRHTTPConnection_s* c = (BRHTTPConnection_s*)calloc(1, sizeof(*c));
  if (c == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "malloc failed!\n");
    return BRERR_NOMEM;
  }
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "BRHTTPConnection__newInternal");
  c->sock = BRSOCKET_INVALID;
  c->seen = seen;
  c->seenArg = seenArg;
  brerror_t rc = BRHTTPConnection__initex(c, scheme, host, port, flags, ctimeoutMs, rtimeoutMs,
                                          wtimeoutMs, em, cb, cbarg, NULL);
  if (rc != BRERR_NONE) {
    // Whoever was told of the record lets go of it before it is freed.
    if (seen != NULL) seen(seenArg, NULL);
    closeDiscarding(c, em != NULL ? BRHTTP_ASYNC_EVENT_ERROR : BRHTTP_ASYNC_EVENT_NONE);
    if (c->lowconn != NULL) {
      // A transport closes only the socket it connected; one left by a
      // failed handshake goes here.
      brerror__discard(BRHTTPConnection__closeSocket(c));  // the descriptor is released whatever close reports
      c->lowconn->destroy(c->lowconn);
    }
    freeConnection(c);
    return rc;
  }
  c->seen = NULL;
  *out = c;
  return BRERR_NONE;
}

brerror_t BRHTTPConnection__newInternal(BRHTTPConnection_s** out, const char* scheme,
                                        const char* host, int port, unsigned flags,
                                        unsigned ctimeoutMs, unsigned rtimeoutMs,
                                        unsigned wtimeoutMs, brem_s* em, brhttp_async_cb_t cb,
                                        void* cbarg) {
  return newConnection(out, scheme, host, port, flags, ctimeoutMs, rtimeoutMs, wtimeoutMs, em, cb, cbarg, NULL,
                       NULL);
}

brerror_t BRHTTPConnection__newWatched(BRHTTPConnection_s** out, const char* scheme, const char* host, int port,
                                       unsigned flags, unsigned ctimeoutMs, unsigned rtimeoutMs,
                                       unsigned wtimeoutMs, brhttp_seen_cb_t seen, void* arg) {
  return newConnection(out, scheme, host, port, flags, ctimeoutMs, rtimeoutMs, wtimeoutMs, NULL, NULL, NULL, seen,
                       arg);
}

brerror_t BRHTTPConnection__new(BRHTTPConnection_s** out, const char* scheme, const char* host,
                                int port, unsigned flags, unsigned ctimeoutMs, unsigned rtimeoutMs,
                                unsigned wtimeoutMs) {
  return BRHTTPConnection__newInternal(out, scheme, host, port, flags, ctimeoutMs, rtimeoutMs,
                                       wtimeoutMs, NULL, NULL, NULL);
}

brerror_t BRHTTPConnection__connect(BRHTTPConnection_s* c) {
  if (__atomic_load_n(&c->cut, __ATOMIC_SEQ_CST)) return BRERR_INTR;
  if (c->lowconn != NULL)
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "RECONNECTING %p\n", (void*)c);
  else if (c->sock != BRSOCKET_INVALID)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "RECONNECTING %p\n", (void*)c);
  closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE);
  BRASSERT(BRHTTPConnection__isDestroyed(c) == 0);
  c->exchanges = 0;
  if (c->lowconn != NULL) return c->lowconn->connect(c->lowconn, c->host);
  // A secure connection whose transport is gone never reconnects in plain text.
  if ((c->flags & BRHTTP_CONN_SSL) != 0) return BRERR_UNSUPPORTED;
  brerror_t s = brsocket(c->addr.family, BRSOCKET_TYPE_STREAM, 0);
  if (s < 0) return BRERR_NOCONN;
  BRHTTPConnection__setSocket(c, s);
  // A cut between the check above and the socket's store found no socket
  // to end: this one is ended here.
  if (__atomic_load_n(&c->cut, __ATOMIC_SEQ_CST)) {
    brerror__discard(brsocket_shutdown(s, BRSOCKET_SHUT_RDWR));  // returns 0
    return BRERR_INTR;
  }
  setNoDelay(c);
  if (c->em != NULL) return connectAsync(c);
  return connectSync(c);
}

brerror_t BRHTTPConnection__closeInternal(BRHTTPConnection_s* c, brhttp_async_event_e event) {
  if (c->lowconn != NULL) return c->lowconn->close(c->lowconn, event);
  if (c->sock == BRSOCKET_INVALID) return BRERR_NONE;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "CLOSING SOCKET...\n");
  if (event != BRHTTP_ASYNC_EVENT_NONE) {
    BRHTTPConnection__upref(c);
    BRHTTPConnection__notifyEventState(c, NULL, event);
    const bool destroyed = BRHTTPConnection__isDestroyed(c) != 0;
    BRHTTPConnection__dnref(c);
    if (destroyed) return BRERR_NONE;
    // The callback may have closed it meanwhile.
    if (c->sock == BRSOCKET_INVALID) return BRERR_NONE;
  }
  if (c->evt != NULL) {
    // An event the manager no longer holds leaves its socket to whoever
    // removed it; worth a line in the log, nothing more to undo here.
    brerror_t rc = brem__removeEvent(c->evt, BREVENT_REMOVE_CLOSE);
    if (rc != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] Can't remove the socket's event: %d (%s)\n", c->host, rc,
              brerror_tostring(rc));
    brevent__dnref(c->evt);
    c->evt = NULL;
    BRHTTPConnection__setSocket(c, BRSOCKET_INVALID);
    return BRERR_NONE;
  }
  return BRHTTPConnection__closeSocket(c);
}

brerror_t BRHTTPConnection__close(BRHTTPConnection_s* c) {
  return BRHTTPConnection__closeInternal(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE);
}

void releaseHeldRequest(BRHTTPConnection_s* c);

brerror_t BRHTTPConnection__destroy(BRHTTPConnection_s* c) {
  BRASSERT(c->indestroy == 0 && "Would a nested BRHTTPConnection__destroy(...) ever be valid?");
  c->indestroy = 1;
  brerror_t rc = BRERR_NONE;
  if (c->lowconn != NULL) {
    rc = c->lowconn->destroy(c->lowconn);
    c->lowconn = NULL;
    // Without its transport the socket must not carry another byte.
    brerror__discard(BRHTTPConnection__closeSocket(c));  // the descriptor is released whatever close reports
  } else {
    closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE);
    releaseHeldRequest(c);
    BRASSERT(c->resphdlrdone_evt == NULL);
    BRHTTPConnection__notifyEventState(c, NULL, BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED);
  }
  c->indestroy = 0;
  BRHTTPConnection__dnref(c);
  return rc;
}

int BRHTTPConnection__isConnected(BRHTTPConnection_s* c) {
  return c->sock != BRSOCKET_INVALID && !__atomic_load_n(&c->cut, __ATOMIC_SEQ_CST);
}

void BRHTTPConnection__cut(BRHTTPConnection_s* c) {
  __atomic_store_n(&c->cut, 1, __ATOMIC_SEQ_CST);
  // Counted before the socket is read: a close that forgets the socket
  // after this read waits below until the shutdown is done.  A connect that
  // set the socket after this read checks the mark itself.
  __atomic_add_fetch(&c->cutting, 1, __ATOMIC_SEQ_CST);
  const brsocket_t s = __atomic_load_n(&c->sock, __ATOMIC_SEQ_CST);
  if (s != BRSOCKET_INVALID) brerror__discard(brsocket_shutdown(s, BRSOCKET_SHUT_RDWR));  // returns 0
  __atomic_sub_fetch(&c->cutting, 1, __ATOMIC_SEQ_CST);
}

// Stores s and hands back the socket it replaced, once no cut that may
// have read that one is still shutting it down (a shutdown is one short
// call): until then its number stays ours.
static brsocket_t swapSocket(BRHTTPConnection_s* c, brsocket_t s) {
  const brsocket_t old = __atomic_exchange_n(&c->sock, s, __ATOMIC_SEQ_CST);
  if (old != BRSOCKET_INVALID) {
    while (__atomic_load_n(&c->cutting, __ATOMIC_SEQ_CST) != 0) sched_yield();
  }
  return old;
}

// An event manager's removal closes the socket before its caller forgets it
// here; no reader cuts such a connection (cuts end a blocking read).
void BRHTTPConnection__setSocket(BRHTTPConnection_s* c, brsocket_t s) { (void)swapSocket(c, s); }

brerror_t BRHTTPConnection__closeSocket(BRHTTPConnection_s* c) {
  const brsocket_t s = swapSocket(c, BRSOCKET_INVALID);
  return s == BRSOCKET_INVALID ? BRERR_NONE : brsocket_close(s);
}

brerror_t BRHTTPConnection__getTimeouts(BRHTTPConnection_s* c, unsigned* ctimeoutMs,
                                        unsigned* rtimeoutMs, unsigned* wtimeoutMs) {
  if (ctimeoutMs != NULL) *ctimeoutMs = c->ctimeout;
  if (rtimeoutMs != NULL) *rtimeoutMs = c->rtimeout;
  if (wtimeoutMs != NULL) *wtimeoutMs = c->wtimeout;
  return BRERR_NONE;
}

brerror_t BRHTTPConnection__setTimeouts(BRHTTPConnection_s* c, unsigned ctimeoutMs,
                                        unsigned rtimeoutMs, unsigned wtimeoutMs) {
  if (c->em == NULL && wtimeoutMs == 0)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Are you really sure you want a zero write timeout!\n");
  c->ctimeout = ctimeoutMs;
  c->rtimeout = rtimeoutMs;
  c->wtimeout = wtimeoutMs;
  return BRERR_NONE;
}

int BRHTTPConnection__upref(BRHTTPConnection_s* c) {
  int n = brthread__atomicinc(&c->refcount);
  BRASSERT(n >= 1);
  return n;
}

int BRHTTPConnection__dnref(BRHTTPConnection_s* c) {
  int n = brthread__atomicdec(&c->refcount);
  BRASSERT(n >= 0);
  if (n == 0) freeConnection(c);
  return n;
}

// A send with socket flags (MSG_MORE holds a piece back for the next one).
static int sendFlags(BRHTTPConnection_s* c, const void* buf, int len, int flags) {
  if (c->lowconn != NULL) return c->lowconn->send(c->lowconn, buf, len);
  if (len < 1) return 0;
  WriteOp op = {buf, len, NULL, 0, flags};
  if (isInfinite(c->wtimeout)) {
    int rc = brsocket_send(c->sock, buf, (unsigned)len, flags);
    // A socket left non-blocking by an earlier time-out setting still waits.
    if (rc != BRERR_TIMEDOUT) {
      if (rc < 0)
        __brlog(kDomain, BRLOG_SEVERITY_ERROR, "WRITE: send(%d) failed: %d (%s) (%d)\n", len, rc, brerror_tostring(rc),
                errno);
      return rc;
    }
  }
  return writeWithin(c, op, kSendTexts, &c->nsendpoll, kSendPolls);
}

int BRHTTPConnection__send(BRHTTPConnection_s* c, const void* buf, int len) { return sendFlags(c, buf, len, 0); }

int BRHTTPConnection__writev(BRHTTPConnection_s* c, const brvector_s* vec, int n) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%lld] WRITEV [%d]:\n", (long long)c->sock, n);
  // Lengths only: the elements carry header lines and body bytes, which may
  // hold credentials or session tokens.
  for (int i = 0; i < n; i++) __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%lld]   %d: %u bytes\n", (long long)c->sock, i, vec[i].len);
  int rc;
  if (c->lowconn != NULL) {
    rc = c->lowconn->writev(c->lowconn, vec, n);
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%lld] WRITEV RETURNING: %d (%s)\n", (long long)c->sock, rc,
            brerror_tostring(rc));
    return rc;
  }
  WriteOp op = {NULL, 0, vec, n, 0};
  rc = BRERR_TIMEDOUT;
  if (isInfinite(c->wtimeout)) {
    rc = brsocket_writev(c->sock, vec, n);
    if (rc < 0 && rc != BRERR_TIMEDOUT)
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "WRITEV: brsocket_writev(%d) failed: %d (%s)!\n", n, rc,
              brerror_tostring(rc));
  }
  if (rc == BRERR_TIMEDOUT) rc = writeWithin(c, op, kWritevTexts, &c->nwritevpoll, kWritevPolls);
  if (rc >= 0)
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%lld] WRITEV RETURNING: %d (%s)\n", (long long)c->sock, rc,
            brerror_tostring(rc));
  return rc;
}

int BRHTTPConnection__recv(BRHTTPConnection_s* c, void* buf, int len) {
  c->flags &= ~BRHTTP_CONN_RECVTIMEDOUT;
  if (c->lowconn != NULL) return c->lowconn->recv(c->lowconn, buf, len);
  if (len < 1) return 0;
  if (isInfinite(c->rtimeout)) {
    int rc = brsocket_recv(c->sock, buf, (unsigned)len, 0);
    // A non-blocking socket (finite write time-out) still waits for data.
    if (rc != BRERR_TIMEDOUT) return rc;
  }
  return recvWithin(c, buf, len);
}

// =============================================================================
// Requests
// =============================================================================

namespace {

// The process-wide User-Agent suffix: written once at start-up.
char* g_defUserAgent = NULL;

// Headers whose values are secrets; their values never reach the log.
bool isSecretHeader(const char* name) {
  static const char* const kSecret[] = {"authorization", "proxy-authorization", "cookie",
                                        "set-cookie", "x-qxvaltoken"};
  if (name == NULL) return false;
  for (const char* s : kSecret)
    if (brstrcasecmp(name, s) == 0) return true;
  return false;
}

const char* shownValue(const char* name, const char* value) {
  if (value == NULL) return "";
  return isSecretHeader(name) ? "********" : value;
}

bool inRequestHeaderState(const BRHTTPRequest_s* r) {
  return r->state == BRHTTP_STATE_REQUEST_HEADER || r->state == (brhttp_state_e)3;
}
bool inResponseHeaderState(const BRHTTPRequest_s* r) {
  return r->state == BRHTTP_STATE_RESPONSE_HEADER || r->state == (brhttp_state_e)6;
}

// A decimal length of at most 63 bits, blanks around it allowed; the
// library's own number reader wraps silently, which must not frame a body.
bool parseLength(const char* text, int64_t* out) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (v > (uint64_t)(INT64_MAX - (*p - '0')) / 10) return false;
    v = v * 10 + (uint64_t)(*p - '0');
  }
  while (*p == ' ' || *p == '\t') p++;
  if (*p != '\0') return false;
  *out = (int64_t)v;
  return true;
}

// A chunk size from the start of a size line of n bytes (without its CR):
// 1 to 15 hex digits (so it stays a positive 64-bit count), then the end, a
// blank or a ';' that starts the extensions.
bool parseChunkSize(const char* line, int n, int64_t* out) {
  int64_t v = 0;
  int i = 0;
  for (; i < n && brstrhexval((unsigned char)line[i]) >= 0; i++) {
    if (i == 15) return false;
    v = v * 16 + brstrhexval((unsigned char)line[i]);
  }
  if (i == 0) return false;
  if (i < n && line[i] != ';' && line[i] != ' ' && line[i] != '\t') return false;
  *out = v;
  return true;
}

// Writes "method path protocol\r\n" with the path's control bytes, blanks and
// bytes from 0x7F up percent-encoded.  Returns the length, or -12 when it does
// not fit into size bytes.
int writeRequestLine(char* out, int size, const char* method, const char* path,
                     const char* protocol) {
  int n = 0;
  auto put = [&](char ch) {
    if (n < size) out[n] = ch;
    n++;
  };
  for (const char* p = method; *p; p++) put(*p);
  put(' ');
  for (const unsigned char* p = (const unsigned char*)path; *p; p++) {
    if (*p < 0x21 || *p >= 0x7F) {
      put('%');
      put(brstring_hexdigits[*p >> 4]);
      put(brstring_hexdigits[*p & 15]);
    } else {
      put((char)*p);
    }
  }
  put(' ');
  for (const char* p = protocol; *p; p++) put(*p);
  put('\r');
  put('\n');
  // The header's closing empty line must still fit after it.
  return n + 2 < size ? n : BRERR_NOSPACE;
}

// Appends one header line when it fits with room left for the empty line
// that ends the header.
void appendHeaderLine(BRHTTPRequest_s* r, const char* name, const char* value) {
  const size_t n = strlen(name) + strlen(value) + 4;
  if (r->hdrlen + n + 2 < BRHTTP_IOBUF_SIZE) {
    r->hdrlen += (uint32_t)snprintf(r->iobuf + r->hdrlen, BRHTTP_IOBUF_SIZE - r->hdrlen, "%s: %s\r\n",
                                    name, value);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "BUFFER OVERFLOW! YIKES -- Dropping header '%s: %s'\n", name,
            shownValue(name, value));
  }
}

// Notes the request headers that the engine itself acts on.
void noteRequestHeader(BRHTTPRequest_s* r, const char* name, const char* value, int64_t clen) {
  if (brstrcasecmp(name, "content-length") == 0) {
    r->req_clen = clen;
    r->flags |= BRHTTP_REQ_CLEN;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "  -- Content length of request: %llu\n", (unsigned long long)clen);
  } else if (brstrcasecmp(name, "transfer-encoding") == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "  -- Transfer Encoding is '%s'\n", value);
    if (brstrcasecmp(value, "chunked") == 0) {
      r->flags |= BRHTTP_REQ_CHUNKED;
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "  -- Request is chunked\n");
    }
  } else if (brstrcasecmp(name, "host") == 0) {
    r->flags |= BRHTTP_REQ_HOST;
  } else if (brstrcasecmp(name, "user-agent") == 0) {
    r->flags |= BRHTTP_REQ_UAGENT;
  }
}

void addHeaderInternal(BRHTTPRequest_s* r, const char* name, const char* value, int64_t clen) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "Adding request Header '%s: %s'\n", name, shownValue(name, value));
  appendHeaderLine(r, name, value);
  noteRequestHeader(r, name, value, clen);
}

// ---- Framed writes ----------------------------------------------------------

// One piece of a gathered write.  Framing pieces (header, chunk-size lines,
// CR LF) must go out whole once begun; data pieces may be cut, and the cut
// rest of a chunk whose size line has gone is owed.
struct Piece {
  const void* data;
  uint32_t len;
  bool isData;
  bool mustFinish;    // framing to complete even when none of it went (the header)
  int32_t owedAfter;  // bytes still owed to the chunk once this data piece is whole
};

// Sends all n bytes, for framing that a write cut.  A stalled socket gets a
// few more chances; then the framing is lost and the caller must give up the
// connection.
int sendAll(BRHTTPConnection_s* c, const char* p, int n) {
  int stalls = 0;
  while (n > 0) {
    int rc = BRHTTPConnection__send(c, p, n);
    if (rc > 0) {
      p += rc;
      n -= rc;
      stalls = 0;
      continue;
    }
    if ((rc == 0 || rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) && ++stalls <= 3) {
      if (c->em != NULL) {
        brpollfd_s pfd = {c->sock, BRSOCKET_POLL_OUT, 0};
        // A pause before the next try: the send reports what the poll saw.
        brerror__discard(brsocket_poll(&pfd, 1, 1000));
      }
      continue;
    }
    return rc < 0 ? rc : BRERR_IO;
  }
  return BRERR_NONE;
}

// One gathered write.  A plain socket's gathered write takes at most 4096
// bytes, so a large body would go out 4096 bytes per system call; large
// writes send piece after piece instead, stopping at the first short one,
// which leaves the same picture as a gathered write cut at that point.
int gatherWrite(BRHTTPConnection_s* c, const brvector_s* vec, int n, uint32_t total) {
  if (c->lowconn != NULL || total <= BRHTTP_IOBUF_SIZE) return BRHTTPConnection__writev(c, vec, n);
  int written = 0;
  for (int i = 0; i < n; i++) {
    if (vec[i].len == 0) continue;
    // Every piece but the last waits for the next, so a size line does not
    // leave as a segment of its own.
    int rc = sendFlags(c, vec[i].data, (int)vec[i].len, i + 1 < n ? MSG_MORE : 0);
    if (rc < 0) return written > 0 ? written : rc;
    written += rc;
    if ((uint32_t)rc < vec[i].len) break;
  }
  return written;
}

// One gathered write of the pieces, then completion of any framing it cut.
// Returns 0 with *taken data bytes written and *owed updated, the write's
// error (nothing went, *broken false), or a completion error (*broken true:
// the framing on the wire is lost).
int writePieces(BRHTTPConnection_s* c, const Piece* pieces, int n, int* taken, int32_t* owed,
                bool* broken) {
  brvector_s vec[6] = {};
  uint32_t total = 0;
  for (int i = 0; i < n && i < 6; i++) {
    vec[i] = {(void*)pieces[i].data, pieces[i].len};
    total += pieces[i].len;
  }
  *taken = 0;
  *broken = false;
  int rc = gatherWrite(c, vec, n, total);
  if (rc < 0) return rc;
  uint32_t w = (uint32_t)rc;
  for (int i = 0; i < n; i++) {
    const Piece& p = pieces[i];
    if (w >= p.len) {
      w -= p.len;
      if (p.isData) {
        *taken += (int)p.len;
        *owed = p.owedAfter;
      }
      continue;
    }
    if (p.isData) {
      *taken += (int)w;
      *owed = p.owedAfter + (int32_t)(p.len - w);
      return BRERR_NONE;
    }
    const bool afterData = i > 0 && pieces[i - 1].isData;
    if (w == 0 && !afterData && !p.mustFinish) return BRERR_NONE;
    if (i == 0 && w < p.len) __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to send full header!\n");
    rc = sendAll(c, (const char*)p.data + w, (int)(p.len - w));
    if (rc < 0) {
      *broken = true;
      return rc;
    }
    w = 0;
  }
  return BRERR_NONE;
}

// The state once the header and some body went out.
void stateAfterSend(BRHTTPRequest_s* r) {
  if ((r->flags & BRHTTP_REQ_HTTP) == 0)
    r->state = BRHTTP_STATE_REQUEST_BODY;
  else if (r->flags & BRHTTP_REQ_CLEN)
    r->state = r->req_clen > 0 ? BRHTTP_STATE_REQUEST_BODY : BRHTTP_STATE_RESPONSE_HEADER;
  else if (r->flags & BRHTTP_REQ_CHUNKED)
    r->state = BRHTTP_STATE_REQUEST_BODY;
  else
    r->state = BRHTTP_STATE_RESPONSE_HEADER;
}

// Adds the automatic lines and the empty line that ends the header.
void finishHeader(BRHTTPRequest_s* r) {
  if ((r->flags & (BRHTTP_REQ_HTTP | BRHTTP_REQ_HTTP11)) == (BRHTTP_REQ_HTTP | BRHTTP_REQ_HTTP11) &&
      (r->flags & BRHTTP_REQ_HOST) == 0)
    addHeaderInternal(r, "Host", r->connection->host, 0);
  if ((r->flags & BRHTTP_REQ_UAGENT) == 0) {
    char ua[128];
    BRHTTP__getUserAgent(ua, sizeof(ua));
    addHeaderInternal(r, "User-Agent", ua, 0);
  }
  if (r->hdrdone) return;
  if (r->hdrlen <= BRHTTP_IOBUF_SIZE - 3) {
    memcpy(r->iobuf + r->hdrlen, "\r\n", 2);
    r->hdrlen += 2;
    r->hdrdone = 1;
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "BUFFER OVERFLOW!\n");
  }
}

// True when the socket has bytes or an end of stream waiting; asked with a
// zero wait.
bool idleSocketStirred(BRHTTPConnection_s* c) {
  brpollfd_s p = {c->sock, kReadableEvents, 0};
  return brsocket_poll(&p, 1, 0) > 0;
}

// Sends the header together with the first body bytes.  Returns the body
// bytes taken or an error.
int sendReqInternal(BRHTTPRequest_s* r, const void* body, unsigned len) {
  BRHTTPConnection_s* c = r->connection;
  finishHeader(r);
  // A cut socket reads as closed by the server: reconnecting would undo the cut.
  if (__atomic_load_n(&c->cut, __ATOMIC_SEQ_CST)) return BRERR_INTR;
  if (c->sock != BRSOCKET_INVALID && c->em == NULL && c->exchanges > 0 && idleSocketStirred(c)) {
    // Whatever waits on an idle kept-alive socket answers no request of
    // ours (a late or unasked body, or the server's close): read as this
    // request's reply it would hand over another exchange's bytes.
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "[%s] -- Bytes or a close waiting on the idle connection, reconnecting\n", c->host);
    closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE);
  }
  r->reused = c->sock != BRSOCKET_INVALID && c->exchanges > 0;
  if (c->sock == BRSOCKET_INVALID) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "Implicitly reconnecting to support non-keep alive...\n");
    brerror_t rc = BRHTTPConnection__connect(c);
    if (rc != BRERR_NONE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to reconnect to server: %d (%s)\n", rc, brerror_tostring(rc));
      return rc;
    }
  }
  if (r->flags & BRHTTP_REQ_CLEN) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Asked to send %u bytes from remaining content length %llu\n", len,
            (unsigned long long)r->req_clen);
    if ((int64_t)len > r->req_clen) len = r->req_clen > 0 ? (unsigned)r->req_clen : 0;
  }
  const bool chunked = (r->flags & BRHTTP_REQ_CHUNKED) != 0;
  if (chunked && len > 0x40000000u) len = 0x40000000u;
  Piece pieces[4];
  int n = 0;
  char sizeLine[16];
  pieces[n++] = {r->iobuf, r->hdrlen, false, true, 0};
  if (body != NULL && len > 0) {
    if (chunked) {
      int sl = snprintf(sizeLine, sizeof(sizeLine), "%x\r\n", len);
      pieces[n++] = {sizeLine, (uint32_t)sl, false, false, 0};
      pieces[n++] = {body, len, true, false, 0};
      pieces[n++] = {"\r\n", 2, false, false, 0};
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "### CHUNK-WRITE_REQ(%d) HEAD(%d) '%.*s'(%d) DATA(%d) CRLF(%d)\n",
              (int)(r->hdrlen + sl + len + 2), (int)r->hdrlen, sl - 2, sizeLine, sl, (int)len, 2);
    } else {
      pieces[n++] = {body, len, true, false, 0};
    }
  }
  __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Writing %u bytes...\n", (unsigned)(r->hdrlen + len));
  int taken = 0;
  int32_t owed = r->chunk_owed;
  bool broken = false;
  int rc = writePieces(c, pieces, n, &taken, &owed, &broken);
  if (rc < 0) {
    if (c->em != NULL && !broken && (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN)) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "[%s] -- WRITE TIMEOUT OR AGAIN DURING ASYNC: %d (%s)\n", c->host, rc,
              brerror_tostring(rc));
      return rc;
    }
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to send: %s %d (%s)\n", c->host, rc, brerror_tostring(rc));
    r->state = BRHTTP_STATE_ERROR;
    return rc;
  }
  if (chunked) {
    r->chunk_owed = owed;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "### CHUNK-WRITE_REQ-WROTE(%d) owed(%d)\n", taken, (int)owed);
  } else if (r->flags & BRHTTP_REQ_CLEN) {
    r->req_clen -= taken;
  }
  stateAfterSend(r);
  return taken;
}

// The pieces of one chunked body write, given what the current chunk is
// still owed; returns their count.
int chunkPieces(Piece* pieces, const char* data, uint32_t len, int32_t owed, char* line1,
                size_t line1Size, char* line2, size_t line2Size) {
  int n = 0;
  if (owed == 0) {
    int sl = snprintf(line1, line1Size, "%x\r\n", len);
    pieces[n++] = {line1, (uint32_t)sl, false, false, 0};
    pieces[n++] = {data, len, true, false, 0};
    pieces[n++] = {"\r\n", 2, false, false, 0};
  } else if ((uint32_t)owed >= len) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE1, "writeRequestBody - prior short write (%d) filling with (%d)\n", (int)owed, (int)len);
    pieces[n++] = {data, len, true, false, owed - (int32_t)len};
    if ((uint32_t)owed == len) pieces[n++] = {"\r\n", 2, false, false, 0};
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE1, "writeRequestBody - prior short write (%d) then next chunk (%d)\n", (int)owed,
            (int)(len - (uint32_t)owed));
    int sl = snprintf(line2, line2Size, "\r\n%x\r\n", len - (uint32_t)owed);
    pieces[n++] = {data, (uint32_t)owed, true, false, 0};
    pieces[n++] = {line2, (uint32_t)sl, false, false, 0};
    pieces[n++] = {data + owed, len - (uint32_t)owed, true, false, 0};
    pieces[n++] = {"\r\n", 2, false, false, 0};
  }
  return n;
}

int writeBodyError(BRHTTPRequest_s* r, int rc, bool broken) {
  if (!broken && rc == BRERR_CONNABORTED) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "writeRequestBody -- failed to send: CONNABORTED\n");
  } else if (!broken && rc == BRERR_CONNRESET) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "writeRequestBody -- failed to send: CONNRESET\n");
  } else if (!broken && (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN)) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG1, "writeRequestBody -- failed to send: TIMEOUT\n");
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "writeRequestBody -- failed to send: %d (%s)\n", rc, brerror_tostring(rc));
    r->state = BRHTTP_STATE_ERROR;
  }
  return rc;
}

// Sends body bytes once the header has gone.  Returns the bytes taken.
int writeBodyBytes(BRHTTPRequest_s* r, const char* data, unsigned len) {
  BRHTTPConnection_s* c = r->connection;
  __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Writing %u bytes...\n", len);
  if ((r->flags & BRHTTP_REQ_CHUNKED) == 0) {
    int rc = BRHTTPConnection__send(c, data, (int)(len > 0x40000000u ? 0x40000000u : len));
    if (rc < 0) return writeBodyError(r, rc, false);
    if ((unsigned)rc < len) __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "writeRequestBody - short write: %d of %d\n", rc, (int)len);
    return rc;
  }
  if (len > 0x40000000u) len = 0x40000000u;
  Piece pieces[4];
  char line1[16], line2[20];
  int n = chunkPieces(pieces, data, len, r->chunk_owed, line1, sizeof(line1), line2, sizeof(line2));
  int taken = 0;
  int32_t owed = r->chunk_owed;
  bool broken = false;
  int rc = writePieces(c, pieces, n, &taken, &owed, &broken);
  if (rc < 0) return writeBodyError(r, rc, broken);
  if ((unsigned)taken < len)
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "writeRequestBody - short writev: %d -- owed %d of %d\n", taken, (int)owed, (int)len);
  r->chunk_owed = owed;
  return taken;
}

}  // namespace

int BRHTTP__getUserAgent(char* buf, unsigned size) {
  const char* suffix = g_defUserAgent != NULL ? g_defUserAgent : "";
  if (buf != NULL && size > 0) snprintf(buf, size, "%s%s", BRHTTP_USER_AGENT, suffix);
  return (int)(strlen(BRHTTP_USER_AGENT) + strlen(suffix));
}

void BRHTTP__setDefaultUserAgent(const char* suffix) {
  free(g_defUserAgent);
  g_defUserAgent = suffix != NULL ? strdup(suffix) : NULL;
}

BR_MUST_CHECK static brerror_t newRequestInternal(BRHTTPConnection_s* c, BRHTTPRequest_s** out,
                                    brhttp_async_cb_t cb, void* cbarg, const char* method,
                                    const char* path, const char* protocol) {
  if (c->em != NULL && c->nreq_inflight >= BRHTTP_MAX_INFLIGHT) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Too many in-flight requests!\n");
    return BRERR_BUSY;
  }
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)calloc(1, sizeof(*r));
  char* iobuf = (char*)malloc(BRHTTP_IOBUF_SIZE);
  char* hdrstore = (char*)malloc(BRHTTP_HDRSTORE_SIZE);
  if (r == NULL || iobuf == NULL || hdrstore == NULL) {
    free(r);
    free(iobuf);
    free(hdrstore);
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "malloc failed!\n");
    return BRERR_NOMEM;
  }
  if (method == NULL) method = "GET";
  if (protocol == NULL) protocol = "HTTP/1.1";
  if (path == NULL) path = "/";
  int n = writeRequestLine(iobuf, BRHTTP_IOBUF_SIZE, method, path, protocol);
  if (n < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Request line too long for '%s'\n", c->host);
    free(r);
    free(iobuf);
    free(hdrstore);
    return n;
  }
  r->iobuf = iobuf;
  r->hdrlen = (uint32_t)n;
  r->hdrstore = hdrstore;
  r->hdrstore[0] = '\0';
  r->hdrstore_end = hdrstore;
  BRHTTPConnection__upref(c);
  r->connection = c;
  r->pending = iobuf;
  r->resp_clen = -1;
  r->deadline = -1;
  r->head_clen = -1;
  BRHTTPParser__init(&r->parser);
  r->cb = cb;
  r->cbarg = cbarg;
  if (strncmp(protocol, "HTTP", 4) == 0) {
    r->flags |= BRHTTP_REQ_HTTP;
    if (strcmp(protocol, "HTTP/1.0") != 0) r->flags |= BRHTTP_REQ_HTTP11;
    if (strcmp(method, "HEAD") == 0 || strcmp(method, "CONNECT") == 0) r->flags |= BRHTTP_REQ_NOBODY;
  }
  if (c->em != NULL) {
    // The in-flight list owns the first reference.
    r->refcount = 1;
    c->req_inflight[c->nreq_inflight++] = r;
  }
  r->state = BRHTTP_STATE_REQUEST_HEADER;
  BRHTTPRequest__upref(r);
  *out = r;
  return BRERR_NONE;
}

brerror_t BRHTTPConnection__newRequest(BRHTTPConnection_s* c, BRHTTPRequest_s** out,
                                       const char* method, const char* path,
                                       const char* protocol) {
  return newRequestInternal(c, out, NULL, NULL, method, path, protocol);
}

brerror_t BRHTTPRequest__addRequestHeader(BRHTTPRequest_s* r, const char* name, const char* value) {
  if (value == NULL) value = "";
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "BRHTTPRequest__addRequestHeader(%s,%s)\n", name ? name : "",
          shownValue(name, value));
  if (name == NULL || name[0] == '\0') return BRHTTPRequest__sendRequest(r);
  if (!inRequestHeaderState(r) || r->hdrdone) return BRERR_BADSTATE;
  int64_t clen = 0;
  if (brstrcasecmp(name, "content-length") == 0 && !parseLength(value, &clen)) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Refusing request Content-Length '%s'\n", value);
    return BRERR_INVAL;
  }
  addHeaderInternal(r, name, value, clen);
  return BRERR_NONE;
}

brerror_t BRHTTPRequest__sendRequest(BRHTTPRequest_s* r) {
  if (inRequestHeaderState(r)) {
    int rc = sendReqInternal(r, NULL, 0);
    if (rc < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "sendRequest -- sendReqInternal failed!\n");
      return rc;
    }
    if (r->state == BRHTTP_STATE_RESPONSE_HEADER) return BRERR_NONE;
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "sendRequest -- sendReqInternal didn't fix state: %d!\n", r->state);
    return BRERR_BADSTATE;
  }
  // The last chunk may only follow a chunk that is complete.
  if (r->state == BRHTTP_STATE_REQUEST_BODY && (r->flags & BRHTTP_REQ_CHUNKED) && r->chunk_owed == 0) {
    int rc = sendAll(r->connection, "0\r\n\r\n", 5);
    if (rc == BRERR_NONE) {
      r->state = BRHTTP_STATE_RESPONSE_HEADER;
      return BRERR_NONE;
    }
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "sendRequest -- sendBody failed!\n");
    r->state = BRHTTP_STATE_ERROR;
  }
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "sendRequest -- bad state: %d!\n", r->state);
  return BRERR_BADSTATE;
}

int BRHTTPRequest__writeRequestBody(BRHTTPRequest_s* r, const void* data, unsigned len) {
  const char* p = (const char*)data;
  int total = 0;
  if (inRequestHeaderState(r)) {
    int rc = sendReqInternal(r, p, len);
    if (rc < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "Failed to send request header\n");
      return rc;
    }
    p += rc;
    len -= (unsigned)rc;
    total = rc;
    if (len == 0 || r->state != BRHTTP_STATE_REQUEST_BODY) return total;
  }
  if (r->state != BRHTTP_STATE_REQUEST_BODY) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "writeRequestBody -- bad state: %d!\n", r->state);
    return BRERR_BADSTATE;
  }
  if (r->flags & BRHTTP_REQ_CLEN) {
    __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Asked to send %u bytes from remaining content length %llu\n", len,
            (unsigned long long)r->req_clen);
    if (r->req_clen <= 0) {
      r->state = BRHTTP_STATE_RESPONSE_HEADER;
      return total;
    }
    if ((int64_t)len > r->req_clen) len = (unsigned)r->req_clen;
  }
  if (len == 0) return total;
  int rc = writeBodyBytes(r, p, len);
  // Bytes already taken in this call must be reported, or the caller would
  // send them twice; the error comes back on the next call.
  if (rc < 0) return total > 0 ? total : rc;
  total += rc;
  if (r->flags & BRHTTP_REQ_CLEN) {
    r->req_clen -= rc;
    if (r->req_clen <= 0) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "All request body data sent!\n");
      r->state = BRHTTP_STATE_RESPONSE_HEADER;
    }
  }
  return total;
}

brhttp_state_e BRHTTPRequest__getState(BRHTTPRequest_s* r) { return r->state; }

int BRHTTPRequest__upref(BRHTTPRequest_s* r) {
  int n = brthread__atomicinc(&r->refcount);
  BRASSERT(n >= 1);
  return n;
}

int BRHTTPRequest__dnref(BRHTTPRequest_s* r) {
  int n = brthread__atomicdec(&r->refcount);
  BRASSERT(n >= 0);
  if (n == 0) free(r);
  return n;
}

// =============================================================================
// Responses
// =============================================================================

namespace {

// Keeps the pair for getResponseHeader.  BRERR_NOSPACE when the store is
// full: a caller would otherwise read a header with lines missing as if whole.
BR_MUST_CHECK brerror_t storeHeaderPair(BRHTTPRequest_s* r, const char* name, const char* value) {
  const size_t nl = strlen(name);
  const size_t vl = strlen(value);
  const size_t used = (size_t)(r->hdrstore_end - r->hdrstore);
  if (nl + vl + 3 >= BRHTTP_HDRSTORE_SIZE - used) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] Response header lines past the %d bytes kept\n", r->connection->host,
            BRHTTP_HDRSTORE_SIZE);
    return BRERR_NOSPACE;
  }
  memcpy(r->hdrstore_end, name, nl + 1);
  memcpy(r->hdrstore_end + nl + 1, value, vl + 1);
  r->hdrstore_end += nl + vl + 2;
  r->hdrstore_end[0] = '\0';
  return BRERR_NONE;
}

// True when the n bytes at p, blanks around them aside, are token (any case).
bool isToken(const char* p, size_t n, const char* token) {
  while (n > 0 && (*p == ' ' || *p == '\t')) p++, n--;
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
  return n == strlen(token) && brstrncasecmp(p, token, n) == 0;
}

// True when one of the comma-separated tokens of value is token.
bool listHasToken(const char* value, const char* token) {
  for (const char* p = value;;) {
    const char* comma = strchr(p, ',');
    const size_t n = comma != NULL ? (size_t)(comma - p) : strlen(p);
    if (isToken(p, n, token)) return true;
    if (comma == NULL) return false;
    p = comma + 1;
  }
}

}  // namespace

// Interprets the framing headers and stores every pair.  BRERR_INVAL for a
// Content-Length that is not a plain decimal count or a transfer coding
// other than chunked; BRERR_IO for a second, different Content-Length;
// BRERR_NOSPACE when the header store is full.  The framing is read from
// every line, stored or not.
BR_MUST_CHECK static brerror_t BRHTTPRequest__checkResponseHeader(BRHTTPRequest_s* r, const char* name,
                                                    const char* value) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "BRHTTPRequest__checkResponseHeader\n");
  if (brstrcasecmp(name, "content-length") == 0) {
    int64_t clen = 0;
    if (!parseLength(value, &clen)) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Bad response Content-Length '%s'\n", value);
      return BRERR_INVAL;
    }
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "  -- Content length of response: %llu\n", (unsigned long long)clen);
    if (r->head_clen >= 0 && r->head_clen != clen) {
      // Which one frames the body is a guess either way; a wrong guess would
      // read the next reply's bytes as this body, or this body's as the next
      // reply.
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Two response Content-Length values: %lld and '%s'\n",
              (long long)r->head_clen, value);
      return BRERR_IO;
    }
    r->head_clen = clen;
    if (r->flags & BRHTTP_RESP_CHUNKED) {
      // Chunks frame the body; a server that sent both may have meant the
      // other, so what follows this reply is no reply to trust.
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Chunked response with Content-Length: read as chunks, then closed\n");
      r->resp_clen = -1;
      r->flags |= BRHTTP_RESP_CLOSE;
    } else {
      r->resp_clen = clen;
      r->flags |= BRHTTP_RESP_CLEN;
    }
  } else if (brstrcasecmp(name, "connection") == 0) {
    if (listHasToken(value, "close")) {
      r->flags |= BRHTTP_RESP_CLOSE;
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "  -- Closing connection after response\n");
    }
  } else if (brstrcasecmp(name, "transfer-encoding") == 0) {
    // Any other coding ("chunkedX", "gzip, chunked") is one this client
    // cannot undo: reading it as chunks or as plain bytes would both frame
    // the body wrongly.
    if (!isToken(value, strlen(value), "chunked")) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Unknown transfer encoding: '%s'\n", value);
      return BRERR_INVAL;
    }
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "  -- Response is chunked\n");
    r->flags |= BRHTTP_RESP_CHUNKED;
    if (r->flags & BRHTTP_RESP_CLEN) {
      // As above: read as chunks, never kept.
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Chunked response with Content-Length: read as chunks, then closed\n");
      r->flags &= ~BRHTTP_RESP_CLEN;
      r->flags |= BRHTTP_RESP_CLOSE;
    }
    r->resp_clen = -1;
  }
  return storeHeaderPair(r, name, value);
}

static void BRHTTPRequest__updateResponseState(BRHTTPRequest_s* r) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "UPDATING_RESPONSE_STATE: %x\n", r->flags);
  if ((r->flags & BRHTTP_REQ_HTTP) && (r->flags & BRHTTP_RESP_HTTP)) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "UPDATING_RESPONSE_STATE: both HTTP\n");
    if (r->flags & BRHTTP_REQ_NOBODY) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "UPDATING_RESPONSE_STATE: No response body for method\n");
      r->state = BRHTTP_STATE_DONE;
    } else if ((r->flags & BRHTTP_RESP_CLEN) && r->resp_clen == 0) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "UPDATING_RESPONSE_STATE: Response content-length 0\n");
      r->state = BRHTTP_STATE_DONE;
    } else if (r->status == 204 || r->status == 304) {
      r->state = BRHTTP_STATE_DONE;
    } else {
      r->state = BRHTTP_STATE_RESPONSE_BODY;
    }
  } else {
    r->state = BRHTTP_STATE_RESPONSE_BODY;
  }
}

// Notes the response protocol's flags.
static void noteResponseProtocol(BRHTTPRequest_s* r, const char* proto, size_t len) {
  if (len < 4 || strncmp(proto, "HTTP", 4) != 0) return;
  r->flags |= BRHTTP_RESP_HTTP;
  if (len == 8 && strncmp(proto, "HTTP/1.0", 8) == 0) {
    r->flags |= BRHTTP_RESP_CLOSE;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "  -- Closing connection after response\n");
  } else {
    r->flags |= BRHTTP_RESP_HTTP11;
  }
}

// The status line of a synchronous read: "proto SP code SP reason", the
// code decimal digits ending exactly at the second blank.
static int syncStatusLine(BRHTTPParser_s*, const char* line, void* arg) {
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)arg;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "receiveResponseHeader -- Response status '%s'!\n", line);
  const char* sp1 = strchr(line, ' ');
  if (sp1 == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- Failed to parse status proto '%s'!\n", line);
    return BRERR_INVAL;
  }
  noteResponseProtocol(r, line, (size_t)(sp1 - line));
  copyCut(r->proto, sizeof(r->proto), line, (size_t)(sp1 - line));
  const char* sp2 = strchr(sp1 + 1, ' ');
  if (sp2 == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- Failed to parse status line '%s'!\n", sp1 + 1);
    return BRERR_INVAL;
  }
  const char* p = sp1 + 1;
  unsigned code = 0;
  for (; p < sp2 && *p >= '0' && *p <= '9' && code < 100000; p++) code = code * 10 + (unsigned)(*p - '0');
  // Three digits, 100 to 599: a code outside names no class of reply, and
  // a caller would take 2000 for a success of some kind.
  if (p != sp2 || p - (sp1 + 1) != 3 || code < 100 || code > 599) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- Failed to parse status code '%s'!\n", sp1 + 1);
    return BRERR_INVAL;
  }
  r->status = code;
  copyCut(r->reason, sizeof(r->reason), sp2 + 1, strlen(sp2 + 1));
  return 0;
}

// The status line of an event-driven read: whatever it can read, never an
// error.
static int BRHTTPRequest__statusLine(BRHTTPParser_s*, const char* line, void* arg) {
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)arg;
  r->status = 0;
  r->proto[0] = '\0';
  r->reason[0] = '\0';
  const char* sp = strchr(line, ' ');
  if (sp != NULL) {
    copyCut(r->proto, sizeof(r->proto), line, (size_t)(sp - line));
    r->status = (uint32_t)brstrtoul(sp + 1, NULL, 10);
    const char* p = sp + 1;
    while (*p >= '0' && *p <= '9') p++;
    while (*p == ' ') p++;
    copyCut(r->reason, sizeof(r->reason), p, strlen(p));
    noteResponseProtocol(r, line, (size_t)(sp - line));
  }
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] RESPONSE: '%s' %d '%s' (%s)\n", r->connection->host, r->proto,
          (int)r->status, r->reason, line);
  return 0;
}

static int BRHTTPRequest__headerLine(BRHTTPParser_s*, const char* name, const char* value,
                                     void* arg) {
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)arg;
  // The parser hands a line without a colon as a name whose value is its own
  // terminator; such a line carries nothing.
  if (value == name + strlen(name)) return 0;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] HEADER '%s': '%s'\n", r->connection->host, name, shownValue(name, value));
  return BRHTTPRequest__checkResponseHeader(r, name, value);
}

static int BRHTTPRequest__endOfHeader(BRHTTPParser_s*, char* buf, unsigned, int* remaining,
                                      void* arg) {
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)arg;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] END OF RESPONSE HEADER (%d bytes pending @ %p)\n", r->connection->host,
          *remaining, (void*)buf);
  r->bodystart = buf;
  BRHTTPRequest__updateResponseState(r);
  return 0;
}

// A trailer line is kept, never read as framing: the body it follows is over.
static int trailerLine(BRHTTPParser_s*, const char* name, const char* value, void* arg) {
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)arg;
  if (value == name + strlen(name)) return 0;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] TRAILER '%s': '%s'\n", r->connection->host, name, shownValue(name, value));
  return storeHeaderPair(r, name, value);
}

static int BRHTTPRequest__endOfTrailer(BRHTTPParser_s*, char* buf, unsigned, int* remaining,
                                       void* arg) {
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)arg;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] END OF RESPONSE TRAILER (%d bytes pending @ %p)\n", r->connection->host,
          *remaining, (void*)buf);
  r->state = BRHTTP_STATE_DONE;
  return 0;
}

const BRHTTPParserCallbacks_s g_BRHTTPRequest_parser = {
    BRHTTPRequest__statusLine, BRHTTPRequest__endOfHeader, BRHTTPRequest__headerLine};
const BRHTTPParserCallbacks_s g_BRHTTPRequest_trailer = {NULL, BRHTTPRequest__endOfTrailer, trailerLine};
// The synchronous header read stops at the end of the header by itself.
static const BRHTTPParserCallbacks_s kSyncHeaderParser = {syncStatusLine, NULL,
                                                          BRHTTPRequest__headerLine};

// Sends what the request still owes before its response can come.
static int completeRequest(BRHTTPRequest_s* r) {
  if (inRequestHeaderState(r)) {
    int rc = sendReqInternal(r, NULL, 0);
    if (rc < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- sendReqInternal failed!\n");
      return rc;
    }
    if (!inResponseHeaderState(r)) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "receiveResponseHeader -- sendReqInternal didn't fix state: %d!\n", r->state);
      return BRERR_BADSTATE;
    }
    return BRERR_NONE;
  }
  if (r->state == BRHTTP_STATE_REQUEST_BODY && (r->flags & BRHTTP_REQ_CHUNKED) && r->chunk_owed == 0) {
    if (sendAll(r->connection, "0\r\n\r\n", 5) == BRERR_NONE) {
      r->state = BRHTTP_STATE_RESPONSE_HEADER;
      return BRERR_NONE;
    }
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- sendBody failed!\n");
    r->state = BRHTTP_STATE_ERROR;
  }
  if (inResponseHeaderState(r)) return BRERR_NONE;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "receiveResponseHeader -- bad state: %d!\n", r->state);
  return BRERR_BADSTATE;
}

// ---- Deadlines ------------------------------------------------------------------

namespace {
thread_local int64_t t_callDeadline = -1;
}  // namespace

int64_t BRHTTP__setCallDeadline(int64_t atTicks) {
  const int64_t was = t_callDeadline;
  t_callDeadline = atTicks < 0 ? -1 : atTicks;
  return was;
}

int64_t BRHTTP__callDeadline(void) {
  return t_callDeadline;
}

int64_t BRHTTP__callTimeLeft(void) {
  if (t_callDeadline < 0) return -1;
  const int64_t left = t_callDeadline - brthread__getticks();
  return left > 0 ? left : 0;
}

namespace {

// Narrows the request's deadline to ms from now for one read phase (a head,
// a body window, a trailer, the drain at the end), restoring it afterwards;
// an outer deadline that is nearer stays; ms < 0 adds none.  Only a
// synchronous connection with a finite, non-zero read time-out waits, so
// only it gets one.
class DeadlineScope {
 public:
  DeadlineScope(BRHTTPRequest_s* r, int64_t ms) : r_(r), saved_(r->deadline) {
    const BRHTTPConnection_s* c = r->connection;
    if (ms < 0 || c->em != NULL || isInfinite(c->rtimeout) || c->rtimeout == 0) return;
    const int64_t d = brthread__getticks() + (ms > 0 ? ms : 0);
    if (saved_ < 0 || d < saved_) r->deadline = d;
  }
  ~DeadlineScope() { r_->deadline = saved_; }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  BRHTTPRequest_s* r_;
  int64_t saved_;
};

}  // namespace

// A receive within the read time-out that also ends at the request's
// deadline: a peer sending a byte just inside each read time-out renews the
// one but not the other.  A passed deadline is a receive time-out.
static int recvBeforeDeadline(BRHTTPRequest_s* r, void* buf, int len) {
  BRHTTPConnection_s* c = r->connection;
  if (r->deadline < 0) return BRHTTPConnection__recv(c, buf, len);
  const int64_t left = r->deadline - brthread__getticks();
  if (left <= 0) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "[%s] -- Read not complete within its deadline\n", c->host);
    c->flags |= BRHTTP_CONN_RECVTIMEDOUT;
    return BRERR_TIMEDOUT;
  }
  const uint32_t timeout = c->rtimeout;
  if (left < (int64_t)timeout) c->rtimeout = (uint32_t)left;
  const int rc = BRHTTPConnection__recv(c, buf, len);
  c->rtimeout = timeout;
  return rc;
}

// Receives more header bytes after the held ones.  Returns the count, or the
// error with the request's state set as the failure asks.
static int receiveHeaderBytes(BRHTTPRequest_s* r, int held) {
  if (held >= BRHTTP_IOBUF_SIZE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- header buffer overflow!\n");
    r->state = BRHTTP_STATE_ERROR;
    return BRERR_NOSPACE;
  }
  int rc = recvBeforeDeadline(r, r->iobuf + held, BRHTTP_IOBUF_SIZE - held);
  if (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "receiveResponseHeader -- header not complete within %u ms!\n",
            (unsigned)r->connection->rtimeout);
    return rc;
  }
  if (rc < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- failed to recv header!\n");
    r->state = BRHTTP_STATE_ERROR;
    return rc;
  }
  if (rc == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- EOF while reading HTTP header (%d %d %d)!\n", rc, held,
            BRHTTP_IOBUF_SIZE - held);
    r->state = BRHTTP_STATE_ERROR;
    return BRERR_EOF;
  }
  r->replied = 1;
  __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Received %d HTTP bytes\n", rc);
  return rc;
}

static void copyStatusTexts(BRHTTPRequest_s* r, char* protoBuf, int protoSize, char* reasonBuf,
                            int reasonSize) {
  if (protoBuf != NULL && protoSize > 0) copyCut(protoBuf, (unsigned)protoSize, r->proto, strlen(r->proto));
  if (reasonBuf != NULL && reasonSize > 0)
    copyCut(reasonBuf, (unsigned)reasonSize, r->reason, strlen(r->reason));
}

int BRHTTPRequest__receiveResponseHeader(BRHTTPRequest_s* r, char* protoBuf, int protoSize,
                                         char* reasonBuf, int reasonSize) {
  int rc = completeRequest(r);
  if (rc != BRERR_NONE) return rc;
  const uint32_t requestFlags = r->flags;
  int held = (int)r->npending;
  if (held > 0 && r->pending != r->iobuf) memmove(r->iobuf, r->pending, (size_t)held);
  r->pending = r->iobuf;
  r->npending = 0;
  BRHTTPParser__init(&r->parser);
  // The read time-out bounds the whole header, interim ones included, not
  // each piece of it.
  DeadlineScope head(r, r->connection->rtimeout);
  DeadlineScope call(r, BRHTTP__callTimeLeft());
  r->body_waited = r->body_progress = 0;
  for (;;) {
    if (held > 0) {
      rc = BRHTTPParser__parseBuffer(&r->parser, r->iobuf, BRHTTP_IOBUF_SIZE, &held, &kSyncHeaderParser, r);
      if (rc == BRERR_NONE) {
        r->pending = r->bodystart = r->iobuf;
        r->npending = (uint32_t)held;
        __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "End of header -- Still have %u bytes of response body:\n", r->npending);
        BRHTTPRequest__updateResponseState(r);
        if (r->status < 100 || r->status > 199) {
          copyStatusTexts(r, protoBuf, protoSize, reasonBuf, reasonSize);
          return (int)r->status;
        }
        __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receiveResponseHeader -- 100 Continue Response -- Eating it!\n");
        r->state = BRHTTP_STATE_RESPONSE_HEADER;
        r->flags = requestFlags;
        r->bodystart = NULL;
        r->resp_clen = 0;
        r->head_clen = -1;
        r->npending = 0;
        BRHTTPParser__init(&r->parser);
        continue;
      }
      if (rc != BRERR_TRYAGAIN) {
        r->state = BRHTTP_STATE_ERROR;
        return rc;
      }
    }
    rc = receiveHeaderBytes(r, held);
    if (rc < 0) return rc;
    held += rc;
  }
}

const char* BRHTTPRequest__getResponseHeader(BRHTTPRequest_s* r, const char* name) {
  for (const char* p = r->hdrstore; p < r->hdrstore_end;) {
    const char* value = p + strlen(p) + 1;
    __brlog(kDomain, BRLOG_SEVERITY_TRACE3, "Checking response header '%s' @ '%s'\n", p, shownValue(p, value));
    if (brstrcasecmp(p, name) == 0) return value;
    p = value + strlen(value) + 1;
  }
  return NULL;
}

int BRHTTPRequest__getResponseStatus(BRHTTPRequest_s* r, char* protoBuf, int protoLen,
                                     char* reasonBuf, int reasonLen) {
  if (r->state == BRHTTP_STATE_ERROR) return BRERR_FAULT;
  if (r->state != BRHTTP_STATE_RESPONSE_BODY && r->state != BRHTTP_STATE_RESPONSE_TRAILER &&
      r->state != BRHTTP_STATE_DONE)
    return BRERR_BADSTATE;
  copyStatusTexts(r, protoBuf, protoLen, reasonBuf, reasonLen);
  return (int)r->status;
}

// ---- Body ---------------------------------------------------------------------

// Delivers held bytes first, then reads the connection: straight into buf,
// or, when discarding, into the request's own buffer (nothing held is left
// there by then).
static int BRHTTPRequest__receiveResponseBodyInternal(BRHTTPRequest_s* r, void* buf, unsigned len) {
  unsigned delivered = 0;
  if (r->npending > 0) {
    delivered = len < r->npending ? len : r->npending;
    if (buf != NULL) memcpy(buf, r->pending, delivered);
    r->pending += delivered;
    r->npending -= delivered;
    __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Delivering %u of %u pending bytes first\n", delivered, delivered + r->npending);
    __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "buffer(%u) pending(%u)\n", len, r->npending);
    if (r->npending > 0 || delivered == len) return (int)delivered;
  }
  __brlog(kDomain, BRLOG_SEVERITY_TRACE3, "Receiving %u bytes...\n", len - delivered);
  void* dst = buf != NULL ? (char*)buf + delivered : (void*)r->iobuf;
  unsigned room = len - delivered;
  if (buf == NULL && room > BRHTTP_IOBUF_SIZE) room = BRHTTP_IOBUF_SIZE;
  if (room > 0x40000000u) room = 0x40000000u;
  int rc = recvBeforeDeadline(r, dst, (int)room);
  if (rc < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "Failed to read: %d (%s)\n", rc, brerror_tostring(rc));
    if (delivered > 0) return (int)delivered;
    if (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) return rc;
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s:%d -- Error reading response body: %d (%s)!\n", __func__, __LINE__, rc,
            brerror_tostring(rc));
    r->state = BRHTTP_STATE_ERROR;
    return rc;
  }
  const int total = (int)delivered + rc;
  if (total == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "EOF on stream -- Assume end...\n");
    r->state = BRHTTP_STATE_DONE;
  }
  __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Actually Received %d bytes\n", total);
  return total;
}

// Moves the held bytes back to where the body began and receives more after
// them.  Returns the count received, 0 at the end of stream, or an error;
// -6 when no room is left (a framing line longer than the buffer).
static int BRHTTPRequest__fillPending(BRHTTPRequest_s* r) {
  if (r->bodystart == NULL) r->bodystart = r->iobuf;
  if (r->npending > 0 && r->pending != r->bodystart) memmove(r->bodystart, r->pending, r->npending);
  r->pending = r->bodystart;
  const int room = (int)(r->iobuf + BRHTTP_IOBUF_SIZE - (r->pending + r->npending));
  if (room <= 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s:%d -- Chunk header or trailer line too long!\n", __func__, __LINE__);
    r->state = BRHTTP_STATE_ERROR;
    return BRERR_INVAL;
  }
  int rc = recvBeforeDeadline(r, r->pending + r->npending, room);
  if (rc > 0) {
    r->npending += (uint32_t)rc;
  } else if (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "%s:%d -- Timeout getting chunk header...\n", __func__, __LINE__);
  } else if (rc < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s:%d -- Error getting chunk header: %d (%s)!\n", __func__, __LINE__, rc,
            brerror_tostring(rc));
    r->state = BRHTTP_STATE_ERROR;
  }
  return rc;
}

static int bodyFails(BRHTTPRequest_s* r, int rc, const char* why) {
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] %s\n", r->connection->host, why);
  r->state = BRHTTP_STATE_ERROR;
  return rc;
}

// Reads the CR LF ending the previous chunk and the next size line, leaving
// the held bytes untouched until the whole line is there (so a time-out
// loses nothing).  Returns 1 inside a chunk, 0 at the last chunk (state
// TRAILER), or an error.
static int readChunkHeader(BRHTTPRequest_s* r) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "%s:%d [%s] --- Not Currently In Chunk -- Reading chunk header...\n", __func__,
          __LINE__, r->connection->host);
  const uint32_t skip = r->inchunks ? 2 : 0;
  const char* cr = NULL;
  for (;;) {
    if (skip > 0 && r->npending >= 1 && r->pending[0] != '\r')
      return bodyFails(r, BRERR_INVAL, "missing chunk terminator");
    if (skip > 0 && r->npending >= 2 && r->pending[1] != '\n')
      return bodyFails(r, BRERR_INVAL, "missing chunk terminator");
    if (r->npending > skip) {
      cr = (const char*)memchr(r->pending + skip, '\r', r->npending - skip);
      if (cr != NULL && cr + 1 < r->pending + r->npending) break;
    }
    int rc = BRHTTPRequest__fillPending(r);
    if (rc == 0) return bodyFails(r, BRERR_EOF, "Connection closed where a chunk header was due");
    if (rc < 0) return rc;
  }
  if (cr[1] != '\n') return bodyFails(r, BRERR_INVAL, "Chunk header format error!");
  int64_t size = 0;
  const char* line = r->pending + skip;
  if (!parseChunkSize(line, (int)(cr - line), &size)) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s:%d -- Chunk header format error: '%.20s' '%.20s'!\n", __func__, __LINE__, line,
            cr);
    brlog_hexdump(kDomain, BRLOG_SEVERITY_ERROR, line, (int)(cr - line), 0);
    r->state = BRHTTP_STATE_ERROR;
    return BRERR_INVAL;
  }
  const uint32_t used = (uint32_t)(cr + 2 - r->pending);
  r->pending += used;
  r->npending -= used;
  r->inchunks = 1;
  if (size == 0) {
    r->state = BRHTTP_STATE_RESPONSE_TRAILER;
    r->resp_clen = -1;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "%s:%d [%s] --- Parsed Chunk Header: %lld bytes -- EOF\n", __func__, __LINE__,
            r->connection->host, (long long)size);
    return 0;
  }
  r->resp_clen = size;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "%s:%d [%s] --- Parsed Chunk Header: %lld bytes\n", __func__, __LINE__,
          r->connection->host, (long long)size);
  return 1;
}

static int readChunked(BRHTTPRequest_s* r, void* buf, unsigned len) {
  if (r->resp_clen == -1) {
    int rc = readChunkHeader(r);
    if (rc <= 0) return rc;
  }
  unsigned want = (int64_t)len < r->resp_clen ? len : (unsigned)r->resp_clen;
  int rc = BRHTTPRequest__receiveResponseBodyInternal(r, buf, want);
  if (rc > 0) {
    r->resp_clen -= rc;
    if (r->resp_clen == 0) r->resp_clen = -1;
    return rc;
  }
  if (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "%s:%d -- Timeout reading chunk data...!\n", __func__, __LINE__);
    return rc;
  }
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s:%d -- Failed reading chunk data: %d (%s)!\n", __func__, __LINE__, rc,
          brerror_tostring(rc));
  r->state = BRHTTP_STATE_ERROR;
  // A close inside a chunk cut the body: never report it as its end.
  return rc == 0 ? BRERR_EOF : rc;
}

// The end of the body: the server's request to close is honoured here.
static int finishBody(BRHTTPRequest_s* r, int rc) {
  if (r->flags & BRHTTP_RESP_CLOSE) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "Closing connection at server's request\n");
    closeDiscarding(r->connection, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE);
    if (r->state != BRHTTP_STATE_INVALID) r->state = BRHTTP_STATE_DONE;
  }
  return rc;
}

static int readDeclared(BRHTTPRequest_s* r, void* buf, unsigned len) {
  __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Asked for %u bytes from remaining content length %llu\n", len,
          (unsigned long long)r->resp_clen);
  if (r->resp_clen <= 0) {
    r->state = BRHTTP_STATE_DONE;
    return finishBody(r, 0);
  }
  unsigned want = (int64_t)len < r->resp_clen ? len : (unsigned)r->resp_clen;
  int rc = BRHTTPRequest__receiveResponseBodyInternal(r, buf, want);
  if (rc > 0) {
    r->resp_clen -= rc;
    return rc;
  }
  if (rc < 0) return rc;
  // A close before the declared length cut the body: never report it whole.
  return bodyFails(r, BRERR_EOF, "Connection closed before the declared length");
}

static int readUntilClose(BRHTTPRequest_s* r, void* buf, unsigned len) {
  int rc = BRHTTPRequest__receiveResponseBodyInternal(r, buf, len);
  if (rc < 0 && rc != BRERR_TIMEDOUT && rc != BRERR_TRYAGAIN) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "%s:%d -- Failed reading data: %d (%s)!\n", __func__, __LINE__, rc,
            brerror_tostring(rc));
    r->state = BRHTTP_STATE_ERROR;
  }
  if (rc != 0) return rc;
  return finishBody(r, 0);
}

static int receiveBodyFramed(BRHTTPRequest_s* r, void* buf, unsigned len) {
  if (r->state == BRHTTP_STATE_RESPONSE_TRAILER || r->state == BRHTTP_STATE_DONE) return finishBody(r, 0);
  if (r->state != BRHTTP_STATE_RESPONSE_BODY) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "Attempt to call receiveResponseBody in bad state: %d\n", r->state);
    return BRERR_BADSTATE;
  }
  if (r->flags & BRHTTP_RESP_CHUNKED) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "%s:%d [%s] --- ENTER STATE [%p %p(%d) %u -- %lld]\n", __func__, __LINE__,
            r->connection->host, (void*)r->iobuf, (void*)r->pending, (int)r->npending, r->inchunks,
            (long long)r->resp_clen);
    int rc = readChunked(r, buf, len);
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "%s:%d [%s] --- EXIT STATE (%d (%s)) [%p %u -- %lld]\n", __func__, __LINE__,
            r->connection->host, rc, brerror_tostring(rc), (void*)r->pending, r->npending, (long long)r->resp_clen);
    return rc;
  }
  if (r->flags & BRHTTP_RESP_CLEN) return readDeclared(r, buf, len);
  return readUntilClose(r, buf, len);
}

// A body must keep coming: its least rate over every window of time spent
// waiting for it, however the bytes are spread.  Without this a server
// dripping a byte before each time-out ran out would hold the caller for as
// long as it liked; judged per time-out instead, bursts of an honest server
// that straddle one fail, and a drip just above it goes on for ever.
void BRHTTPConnection__watchSilence(BRHTTPConnection_s* c, unsigned ms, brhttp_seen_cb_t silent, void* arg) {
  c->silenceMs = silent != NULL ? ms : 0;
  c->silence = ms > 0 ? silent : NULL;
  c->silenceArg = arg;
}

void BRHTTPConnection__setLeastRate(BRHTTPConnection_s* c, unsigned bytesPerSecond, unsigned windowMs) {
  c->least_rate = bytesPerSecond;
  c->rate_window = windowMs;
}

static int64_t rateWindow(const BRHTTPConnection_s* c) {
  return c->rate_window > 0 ? (int64_t)c->rate_window : 4 * (int64_t)c->rtimeout;
}

// The bytes a window must bring.
static int64_t windowBytes(const BRHTTPConnection_s* c) {
  const int64_t rate = c->least_rate > 0 ? (int64_t)c->least_rate : BRHTTP_LEAST_RATE;
  return std::max<int64_t>(1, rate * rateWindow(c) / 1000);
}

void BRHTTPRequest__setResponseBodyLimit(BRHTTPRequest_s* r, uint64_t limit) { r->body_limit = limit; }

int BRHTTPRequest__bodyLimitPassed(const BRHTTPRequest_s* r) {
  return r->body_limit > 0 && r->body_count > r->body_limit;
}

int BRHTTPRequest__receiveResponseBody(BRHTTPRequest_s* r, void* buf, unsigned len) {
  BRHTTPConnection_s* c = r->connection;
  // One byte past the limit is enough to know the body passed it.
  if (r->body_limit > 0 && r->body_count <= r->body_limit && len > r->body_limit - r->body_count + 1)
    len = (unsigned)(r->body_limit - r->body_count + 1);
  const bool bounded = c->em == NULL && !isInfinite(c->rtimeout) && r->state == BRHTTP_STATE_RESPONSE_BODY;
  const int64_t window = rateWindow(c);
  const int64_t need = windowBytes(c);
  // Once too slow, the body stays refused: bytes still trickling in would
  // otherwise start the count afresh.
  if (bounded && r->body_waited >= window && r->body_progress < need) return BRERR_TIMEDOUT;
  const int64_t start = bounded ? brthread__getticks() : 0;
  int rc;
  {
    // While the window still lacks bytes, what is left of it bounds this
    // call as a whole: a chunk-size line dripped a byte at a time is read in
    // one call.  Once it has them, each wait is the read time-out's alone.
    const int64_t left = r->body_progress < need ? window - r->body_waited : -1;
    DeadlineScope bound(r, left);
    rc = receiveBodyFramed(r, buf, len);
  }
  if (rc > 0 && r->body_limit > 0) {
    r->body_count += (uint64_t)rc;
    if (r->body_count > r->body_limit) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] -- Response body passed its bound of %llu bytes\n", c->host,
              (unsigned long long)r->body_limit);
      r->state = BRHTTP_STATE_ERROR;
      return BRERR_NOSPACE;
    }
  }
  if (!bounded) return rc;
  r->body_waited += brthread__getticks() - start;
  if (rc > 0) r->body_progress += rc;
  if (rc == 0) {
    r->body_waited = 0;
    r->body_progress = 0;
  } else if (r->body_waited >= window) {
    if (r->body_progress >= need) {
      // The next window starts now; what it waited past this one's end
      // counts towards it.
      r->body_waited -= window;
      r->body_progress = 0;
      return rc;
    }
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] -- Body slower than %lld bytes in %lld ms, giving up\n", c->host,
            (long long)need, (long long)window);
    // As a read time-out: the rest is not drained, the connection closes.
    c->flags |= BRHTTP_CONN_RECVTIMEDOUT;
    return rc > 0 ? rc : BRERR_TIMEDOUT;
  }
  return rc;
}

// Reads the trailer after the last chunk.  0 when it ended (state DONE),
// -11 or -2 to be continued later, or an error (state ERROR; -24 for an end
// of stream).
static int BRHTTPRequest__responseTrailerData(BRHTTPRequest_s* r) {
  // The whole trailer within one read time-out, however it is spread.
  DeadlineScope trailer(r, r->connection->rtimeout);
  while (r->state == BRHTTP_STATE_RESPONSE_TRAILER) {
    r->parser.started = 1;
    if (r->npending > 0) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] -- trailer -- parseBuffer(%d)\n", r->connection->host, (int)r->npending);
      int left = (int)r->npending;
      int size = (int)(r->iobuf + BRHTTP_IOBUF_SIZE - r->pending);
      int rc = BRHTTPParser__parseBuffer(&r->parser, r->pending, size, &left, &g_BRHTTPRequest_trailer, r);
      r->npending = (uint32_t)left;
      if (rc == BRERR_NONE) break;
      if (rc != BRERR_TRYAGAIN) return bodyFails(r, rc, "bad response trailer");
    }
    int rc = BRHTTPRequest__fillPending(r);
    if (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "[%s] -- timeout response trailer data\n", r->connection->host);
      return rc;
    }
    if (rc <= 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] error in response trailer: %d (%s)\n", r->connection->host, rc,
              brerror_tostring(rc));
      r->state = BRHTTP_STATE_ERROR;
      return rc == 0 ? BRERR_EOF : rc;
    }
  }
  return BRERR_NONE;
}

// ---- The end of a request -----------------------------------------------------

static void disconnect(BRHTTPRequest_s* r, brhttp_async_event_e event) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "DISCONNECTING %p in state %d\n", (void*)r->connection, r->state);
  closeDiscarding(r->connection, event);
}

// Drains a short rest of the body so the connection can serve the next
// request.  true when the response ended cleanly.
static bool drainBody(BRHTTPRequest_s* r) {
  const char* host = r->connection->host;
  if (r->connection->flags & BRHTTP_CONN_RECVTIMEDOUT) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "[%s] -- Not reading pending data from timed-out request, closing\n", host);
    return false;
  }
  if (r->flags & BRHTTP_RESP_CHUNKED) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "[%s] -- Request response still has pending chunks, consuming...\n", host);
    for (int i = 0; i < 4; i++)
      if (BRHTTPRequest__receiveResponseBody(r, NULL, BRHTTP_IOBUF_SIZE) <= 0) break;
    if (r->state == BRHTTP_STATE_RESPONSE_TRAILER && BRHTTPRequest__responseTrailerData(r) != 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "error reading trailer!\n");
      return false;
    }
    if (r->state == BRHTTP_STATE_DONE) return true;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "[%s] -- Request response still has pending chunks, closing\n", host);
    return false;
  }
  if (r->flags & BRHTTP_RESP_CLEN) {
    if (r->resp_clen > BRHTTP_IOBUF_SIZE) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "[%s] -- Request response still has pending %lld bytes, closing\n", host,
              (long long)r->resp_clen);
      return false;
    }
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "[%s] -- Request response still has pending %lld bytes, consuming...\n", host,
            (long long)r->resp_clen);
    int rc;
    do {
      rc = BRHTTPRequest__receiveResponseBody(r, NULL, (unsigned)(r->resp_clen > 0 ? r->resp_clen : 1));
    } while (rc > 0);
    if (rc == 0) return true;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "[%s] -- Request response still has pending %lld bytes, closing\n", host,
            (long long)r->resp_clen);
    return false;
  }
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "[%s] -- Request response body of unknown length, closing\n", host);
  return false;
}

// Leaves the connection open for the next request, or closes it.
static void decideKeepAlive(BRHTTPRequest_s* r) {
  bool keep = false;
  brhttp_async_event_e closeEvent = BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE;
  // Draining is a courtesy to the next request: it gets one read time-out
  // in all, rest of body and trailer together.
  DeadlineScope drain(r, r->connection->rtimeout);
  if (inRequestHeaderState(r) || r->state == BRHTTP_STATE_DONE) {
    keep = true;
  } else if (r->state == BRHTTP_STATE_RESPONSE_BODY) {
    keep = drainBody(r);
    if (!keep && r->state == BRHTTP_STATE_ERROR && (r->flags & BRHTTP_RESP_CHUNKED))
      closeEvent = BRHTTP_ASYNC_EVENT_CONNECTION_LOST;
  } else if (r->state == BRHTTP_STATE_RESPONSE_TRAILER) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] -- Reading off response trailer...\n", r->connection->host);
    keep = BRHTTPRequest__responseTrailerData(r) == 0;
    if (!keep) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "error reading trailer!\n");
      closeEvent = BRHTTP_ASYNC_EVENT_CONNECTION_LOST;
    }
  }
  if (keep && r->connection->em == NULL && r->npending > 0 && !inRequestHeaderState(r)) {
    // One caller at a time on a synchronous connection: bytes past the
    // reply's end answer nothing it asked, and the next request would read
    // them as its own reply.
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "[%s] -- %u bytes past the end of the reply, closing\n", r->connection->host,
            (unsigned)r->npending);
    keep = false;
  }
  if (!keep || (r->flags & BRHTTP_RESP_CLOSE)) disconnect(r, closeEvent);
  else if (!inRequestHeaderState(r)) r->connection->exchanges++;
}

static void logRequestStats(BRHTTPRequest_s* r) {
  BRHTTPConnection_s* c = r->connection;
  const char* h = c->host;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] REQ DESTROY STATS (%p):\n", h, (void*)r);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s]    ctimeout:    %d\n", h, (int)c->ctimeout);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s]    rtimeout:    %d\n", h, (int)c->rtimeout);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s]    wtimeout:    %d\n", h, (int)c->wtimeout);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s]    nrecvpoll:   %d\n", h, c->nrecvpoll);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s]    nsendpoll:   %d\n", h, c->nsendpoll);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s]    nwritevpoll: %d\n", h, c->nwritevpoll);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] FREEING REQUEST (%p)\n", h, (void*)r);
  c->nrecvpoll = 0;
  c->nsendpoll = 0;
  c->nwritevpoll = 0;
}

static void removeInflight(BRHTTPConnection_s* c, BRHTTPRequest_s* r);

int BRHTTPRequest__destroy(BRHTTPRequest_s* r) {
  BRASSERT(r->indestroy == 0 && "Would a nested BRHTTPRequest__destroy(...) ever be valid?");
  r->indestroy = 1;
  BRHTTPConnection_s* c = r->connection;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] -- Destroying request in state [%d] flags [0x%x] resp_clen [%lld]\n", c->host,
          r->state, r->flags, (long long)r->resp_clen);
  if (c->em != NULL) removeInflight(c, r);
  decideKeepAlive(r);
  logRequestStats(r);
  r->connection = NULL;
  BRHTTPConnection__dnref(c);
  free(r->hdrstore);
  free(r->iobuf);
  r->hdrstore = r->hdrstore_end = NULL;
  r->iobuf = r->pending = r->bodystart = NULL;
  r->npending = 0;
  r->state = BRHTTP_STATE_INVALID;
  r->indestroy = 0;
  BRHTTPRequest__dnref(r);
  return 0;
}

int BRHTTPRequest__mayResend(const BRHTTPRequest_s* r) { return r->reused && !r->replied; }

int BRHTTPRequest__retry(BRHTTPRequest_s* r) {
  if (r->state != BRHTTP_STATE_ERROR) return BRERR_BADSTATE;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "Closing connection for retry\n");
  closeDiscarding(r->connection, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE_RETRY);
  r->state = BRHTTP_STATE_REQUEST_HEADER;
  return 0;
}

// Interim response (100 Continue) ----------------------------------------------

struct InterimRead {
  int status;
};

static int interimStatusLine(BRHTTPParser_s*, const char* line, void* arg) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "Response line: '%s'\n", line);
  const char* sp1 = strchr(line, ' ');
  const char* sp2 = sp1 != NULL ? strchr(sp1 + 1, ' ') : NULL;
  if (sp1 == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- Failed to parse status proto '%s'!\n", line);
    return BRERR_INVAL;
  }
  if (sp2 == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- Failed to parse status line '%s'!\n", sp1 + 1);
    return BRERR_INVAL;
  }
  int code = 0;
  const char* p = sp1 + 1;
  for (; p < sp2 && *p >= '0' && *p <= '9' && code < 100000; p++) code = code * 10 + (*p - '0');
  if (p != sp2 || p == sp1 + 1) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- Failed to parse status code '%s'!\n", p);
    return BRERR_INVAL;
  }
  ((InterimRead*)arg)->status = code;
  return 0;
}

static const BRHTTPParserCallbacks_s kInterimParser = {interimStatusLine, NULL, NULL};

int BRHTTPRequest__receive100ResponseHeader(BRHTTPRequest_s* r) {
  if (!inRequestHeaderState(r)) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "receive100ResponseHeader -- bad state: %d!\n", r->state);
    return BRERR_BADSTATE;
  }
  int rc = sendReqInternal(r, NULL, 0);
  if (rc < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- sendReqInternal failed!\n");
    return rc;
  }
  // A body follows the interim answer.
  if (inResponseHeaderState(r)) r->state = BRHTTP_STATE_REQUEST_BODY;
  if (r->state != BRHTTP_STATE_REQUEST_BODY) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "receive100ResponseHeader -- sendReqInternal didn't fix state: %d!\n", r->state);
    return BRERR_BADSTATE;
  }
  InterimRead interim = {0};
  BRHTTPParser_s parser;
  BRHTTPParser__init(&parser);
  DeadlineScope head(r, r->connection->rtimeout);
  int held = 0;
  for (;;) {
    if (held >= BRHTTP_IOBUF_SIZE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- header buffer overflow!\n");
      r->state = BRHTTP_STATE_ERROR;
      return BRERR_NOSPACE;
    }
    rc = recvBeforeDeadline(r, r->iobuf + held, BRHTTP_IOBUF_SIZE - held);
    if (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- timeout recv header!\n");
      return BRERR_TIMEDOUT;
    }
    if (rc < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- failed to recv header!\n");
      r->state = BRHTTP_STATE_ERROR;
      return rc;
    }
    if (rc == 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "receive100ResponseHeader -- EOF while reading HTTP header!\n");
      r->state = BRHTTP_STATE_ERROR;
      return BRERR_EOF;
    }
    __brlog(kDomain, BRLOG_SEVERITY_TRACE2, "Received %d HTTP bytes\n", rc);
    r->replied = 1;
    held += rc;
    rc = BRHTTPParser__parseBuffer(&parser, r->iobuf, BRHTTP_IOBUF_SIZE, &held, &kInterimParser, &interim);
    if (rc == BRERR_NONE) break;
    if (rc != BRERR_TRYAGAIN) {
      r->state = BRHTTP_STATE_ERROR;
      return rc;
    }
  }
  // The bytes after the interim header begin the final response.
  r->bodystart = r->pending = r->iobuf;
  r->npending = (uint32_t)held;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "End of header -- Still have %u bytes of response body:\n", r->npending);
  return interim.status;
}

// =============================================================================
// Events of event-driven connections
// =============================================================================

const char* BRHTTPAsync__eventName(brhttp_async_event_e event) {
  switch (event) {
    case BRHTTP_ASYNC_EVENT_ERROR: return "ERROR";
    case BRHTTP_ASYNC_EVENT_CONNECTION_START: return "CON-START";
    case BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE: return "CON-COMPLETE";
    case BRHTTP_ASYNC_EVENT_CONNECTION_FAIL: return "CON-FAIL";
    case BRHTTP_ASYNC_EVENT_CONNECTION_TIMEOUT: return "CON-TIMEOUT";
    case BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE: return "CON-CLOSE";
    case BRHTTP_ASYNC_EVENT_CONNECTION_LOST: return "CON-LOST";
    case BRHTTP_ASYNC_EVENT_CONNECTION_CLOSE_RETRY: return "CON-CLOSERETRY";
    case BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED: return "CON-DESTROY";
    case BRHTTP_ASYNC_EVENT_REQUEST_HEADER: return "REQ-HEADER";
    case BRHTTP_ASYNC_EVENT_REQUEST_READ: return "REQ-READ";
    case BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE: return "RESP-AVAIL";
    case BRHTTP_ASYNC_EVENT_RESPONSE_READ: return "RESP-READ";
    case BRHTTP_ASYNC_EVENT_RESPONSE_DONE: return "RESP-DONE";
    case BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE: return "RESP-HANDLER-DONE";
    default: return "UNKNOWN";
  }
}

static int fireConnectionEvent(BRHTTPConnection_s* c, brhttp_async_event_e event) {
  const char* name = BRHTTPAsync__eventName(event);
  if (c->onthr) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING,
            "[notifyEventState][%p][%p][%s] In response handler; updating 'evt_state' w/o invoking callback...\n",
            (void*)c, (void*)NULL, name);
    c->evt_state = event;
    return 0;
  }
  if (event == c->evt_state) {
    if (c->ineventcb > 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[notifyEventState][%p][%p][%s] Suppressing nested duplicate event.\n", (void*)c,
              (void*)NULL, name);
      BRASSERT(c->ineventcb == 0);
    }
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[notifyEventState][%p][%p][%s] WARNING: repeat event.\n", (void*)c, (void*)NULL, name);
  } else if (c->ineventcb > 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[notifyEventState][%p][%p][%s] In callback; nested con event (beneath %s, ineventcb %d)...\n",
            (void*)c, (void*)NULL, name, BRHTTPAsync__eventName(c->evt_state), c->ineventcb);
  }
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "[notifyEventState][%p][%p][%s] Firing...\n", (void*)c, (void*)NULL, name);
  c->evt_state = event;
  c->ineventcb++;
  int rc = c->evt_cb(c, NULL, event, c->evt_cbarg);
  c->ineventcb--;
  BRASSERT(c->ineventcb >= 0);
  return rc;
}

static int fireRequestEvent(BRHTTPConnection_s* c, BRHTTPRequest_s* r, brhttp_async_event_e event) {
  const char* name = BRHTTPAsync__eventName(event);
  if (c->onthr) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[notifyEventState][%p][%p][%s] In response handler; req event suppressed...\n",
            (void*)c, (void*)r, name);
    return 0;
  }
  if (r->ineventcb > 0)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[notifyEventState][%p][%p][%s] In callback; nested req event...\n", (void*)c,
            (void*)r, name);
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "[notifyEventState][%p][%p][%s] Firing...\n", (void*)c, (void*)r, name);
  r->ineventcb++;
  int rc = r->cb(c, r, event, r->cbarg);
  r->ineventcb--;
  BRASSERT(r->ineventcb >= 0);
  return rc;
}

int BRHTTPConnection__notifyEventState(BRHTTPConnection_s* c, BRHTTPRequest_s* r,
                                       brhttp_async_event_e event) {
  const char* name = BRHTTPAsync__eventName(event);
  if (r != NULL)
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "+++ Req Event [%.16s][%s] %p\n", name, c->host, (void*)r);
  else
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "+++ Con Event [%.16s][%s]\n", name, c->host);
  if (c->em == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[notifyEventState][%p][%p][%s] This is a synchronous connection; ignoring event...\n",
            (void*)c, (void*)r, name);
    return 0;
  }
  BRASSERT(event == BRHTTP_ASYNC_EVENT_ERROR || (event >= 1 && event <= 14));
  if (event == BRHTTP_ASYNC_EVENT_ERROR || event <= BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED) {
    BRASSERT(r == NULL);
    return fireConnectionEvent(c, event);
  }
  return fireRequestEvent(c, r, event);
}

// Takes r out of the in-flight list and drops the list's reference (the
// caller still holds its own).
static void removeInflight(BRHTTPConnection_s* c, BRHTTPRequest_s* r) {
  for (int i = 0; i < c->nreq_inflight; i++) {
    if (c->req_inflight[i] != r) continue;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "Destroying %srequest: [%s][%p]  -- State %d\n", i == 0 ? "in-flight " : "", c->host,
            (void*)r, r->state);
    memmove(&c->req_inflight[i], &c->req_inflight[i + 1],
            sizeof(c->req_inflight[0]) * (size_t)(c->nreq_inflight - i - 1));
    c->nreq_inflight--;
    c->req_inflight[c->nreq_inflight] = NULL;
    BRHTTPRequest__dnref(r);
    return;
  }
}

// Releases a request still held for a worker-thread response handler.
void releaseHeldRequest(BRHTTPConnection_s* c) {
  BRHTTPRequest_s* r = c->evt_rhreq;
  if (r == NULL) return;
  c->evt_rhreq = NULL;
  BRHTTPRequest__dnref(r);
}

// =============================================================================
// Event-driven connections
// =============================================================================

namespace {

const unsigned kSocketInterest = BREVENT_FLAG_READ | BREVENT_FLAG_HANGUP | BREVENT_FLAG_READHANGUP;
const unsigned kHandlerTimeoutMs = 30000;

brint_t BRHTTPConnection__event(brevent_s* ev, brevent_type_t type, bruint_t fired, bruint_t, void*);

// The event is named prefix and the host text, cut to 63 characters.
BR_MUST_CHECK brerror_t watchSocket(BRHTTPConnection_s* c, const char* prefix, unsigned interest) {
  char name[64];
  snprintf(name, sizeof(name), "%s%.*s", prefix, (int)(sizeof(name) - 1 - strlen(prefix)), c->host);
  return brem__newEventNRemove(c->em, &c->evt, name, BREVENT_TYPE_SOCKET, interest, 0,
                               (brpointer_t)(intptr_t)c->sock, BRHTTPConnection__event, c, NULL);
}

bool requestGone(BRHTTPRequest_s* r) { return r->state == BRHTTP_STATE_INVALID; }

BR_MUST_CHECK brerror_t connectAsync(BRHTTPConnection_s* c) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Unblocking socket for asynchronous http\n", c->host);
  // A blocking socket in the event manager would stall every connection it
  // serves: one that stays blocking fails here.
  brerror_t rc = setBlocking(c->sock, false);
  BRHTTPConnection__upref(c);
  BRHTTPConnection__notifyEventState(c, NULL, BRHTTP_ASYNC_EVENT_CONNECTION_START);
  BRASSERT(BRHTTPConnection__isDestroyed(c) == 0);
  BRHTTPConnection__dnref(c);
  if (rc == BRERR_NONE) rc = brsocket_connect_async(c->sock, &c->addr, sizeof(c->addr));
  if (rc != BRERR_NONE) {
    BRHTTPConnection__notifyEventState(c, NULL, BRHTTP_ASYNC_EVENT_ERROR);
    // Reported once: the constructor's clean-up finds nothing left to close.
    brerror__discard(BRHTTPConnection__closeSocket(c));  // the descriptor is released whatever close reports
    return rc == BRERR_UNSPECIFIED ? BRERR_NOCONN : rc;
  }
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Binding event for socket events\n", c->host);
  rc = watchSocket(c, "HTTP-NEW-", kSocketInterest | BREVENT_FLAG_WRITE);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "ERROR: Can't add client socket to event manager: %d (%s)\n", rc,
            brerror_tostring(rc));
    brerror__discard(BRHTTPConnection__closeSocket(c));  // the descriptor is released whatever close reports
    c->evt = NULL;
    BRHTTPConnection__notifyEventState(c, NULL, BRHTTP_ASYNC_EVENT_ERROR);
    return rc;
  }
  return BRERR_NONE;
}

// Pipelined bytes that arrived with the end of r's response begin the next
// one.  false when they cannot (the next request has not gone out yet).
bool carryOver(BRHTTPConnection_s* c, BRHTTPRequest_s* r) {
  if (c->nreq_inflight == 0 || r->npending == 0) return true;
  BRHTTPRequest_s* next = c->req_inflight[0];
  if (!inResponseHeaderState(next)) return false;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "DATAIN moving %d pending bytes to next request...\n", (int)r->npending);
  memmove(next->iobuf, r->pending, r->npending);
  next->pending = next->iobuf;
  next->npending = r->npending;
  r->npending = 0;
  return true;
}

// The oldest request is complete: it leaves the list and its callback (which
// must destroy it) hears RESP-DONE.  false when the handling ends here.
bool BRHTTPRequest__movedToDone(BRHTTPConnection_s* c, BRHTTPRequest_s* r, unsigned) {
  BRASSERT(c->req_inflight[0] == r);
  BRHTTPRequest__upref(r);
  removeInflight(c, r);
  const bool carried = carryOver(c, r);
  BRHTTPConnection__notifyEventState(c, r, BRHTTP_ASYNC_EVENT_RESPONSE_DONE);
  BRASSERT(requestGone(r) && "Callback should have destroyed this request");
  BRHTTPRequest__dnref(r);
  if (BRHTTPConnection__isDestroyed(c)) return false;
  if (!carried) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] DATAIN for a request not yet sent -- closing socket\n", c->host);
    closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
    return false;
  }
  if (c->nreq_inflight == 0 || c->sock == BRSOCKET_INVALID) return false;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "DATAIN hit DONE state -- RECURSE...\n");
  return true;
}

// Parses the held bytes of the response header.  Returns the parser's
// result; the bytes after the header stay held at iobuf[0].
int parseHeldHeader(BRHTTPRequest_s* r) {
  int held = (int)r->npending;
  if (r->pending != r->iobuf && held > 0) memmove(r->iobuf, r->pending, (size_t)held);
  r->pending = r->iobuf;
  int rc = BRHTTPParser__parseBuffer(&r->parser, r->iobuf, BRHTTP_IOBUF_SIZE, &held, &g_BRHTTPRequest_parser, r);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "responseHeaderData -- parser left %d bytes!\n", held);
  r->npending = (uint32_t)held;
  if (rc != BRERR_NONE && rc != BRERR_TRYAGAIN) r->state = BRHTTP_STATE_ERROR;
  return rc;
}

// Reads what the socket holds of the response header.  false when the
// handling ends (the connection was lost and the request destroyed).
bool readHeaderData(BRHTTPConnection_s* c, BRHTTPRequest_s* r) {
  if (r->npending > 0) parseHeldHeader(r);
  while (inResponseHeaderState(r)) {
    if (r->npending >= BRHTTP_IOBUF_SIZE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] response header too large\n", c->host);
      r->state = BRHTTP_STATE_ERROR;
      break;
    }
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "responseHeaderData -- Reading %d bytes into %p!\n", BRHTTP_IOBUF_SIZE - (int)r->npending,
            (void*)(r->iobuf + r->npending));
    int rc = BRHTTPConnection__recv(c, r->iobuf + r->npending, BRHTTP_IOBUF_SIZE - (int)r->npending);
    if (rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN) break;
    if (rc < 0) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "responseHeaderData -- failed to recv: %d (%s)!\n", rc,
              brerror_tostring(rc));
      r->state = BRHTTP_STATE_ERROR;
      break;
    }
    if (rc == 0) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] EOF hit while parsing response header\n", c->host);
      r->state = BRHTTP_STATE_ERROR;
      closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
      if (requestGone(r)) {
        __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "%s:%d [?] --- EXIT STATE (%d) [request destroyed in LOST event for EOF]\n", __func__,
                __LINE__, rc);
        return false;
      }
      break;
    }
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "responseHeaderData -- Read %d bytes into %p!\n", rc, (void*)(r->iobuf + r->npending));
    r->npending += (uint32_t)rc;
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "responseHeaderData -- parsing %d bytes of header!\n", (int)r->npending);
    parseHeldHeader(r);
  }
  return true;
}

// One readable event for the oldest request.  Returns true when the next
// request in flight is to be handled with the same event.
bool dispatchOldest(BRHTTPConnection_s* c, BRHTTPRequest_s* r, unsigned fired) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s][%p] Event in state %d\n", c->host, (void*)r, r->state);
  if (inResponseHeaderState(r)) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "DATAIN part of response header...\n");
    if (!readHeaderData(c, r)) return false;
    if (inResponseHeaderState(r)) return false;  // the rest comes with a later event
    BRHTTPConnection__notifyEventState(c, r, BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE);
    if (BRHTTPConnection__isDestroyed(c) || requestGone(r)) return false;
  }
  if (r->state == BRHTTP_STATE_RESPONSE_BODY) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "DATAIN part of response body...\n");
    BRASSERT(r->evt_resphdlr == NULL);
    BRHTTPConnection__notifyEventState(c, r, BRHTTP_ASYNC_EVENT_RESPONSE_READ);
    if (c->onthr || BRHTTPConnection__isDestroyed(c) || requestGone(r)) return false;
  }
  if (r->state == BRHTTP_STATE_RESPONSE_TRAILER) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "DATAIN part of response trailer...\n");
    BRHTTPRequest__responseTrailerData(r);
  }
  if (r->state == BRHTTP_STATE_DONE) return BRHTTPRequest__movedToDone(c, r, fired);
  if (r->state == BRHTTP_STATE_ERROR) {
    closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
    return false;
  }
  return false;
}

// Readable data on a connected socket: it belongs to the oldest request in
// flight, and may run on into the following ones.
void BRHTTPConnection__reqEvent(BRHTTPConnection_s* c, unsigned fired) {
  for (;;) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] EVENT -- INFLIGHT LIST:\n", c->host);
    for (int i = 0; i < c->nreq_inflight; i++)
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s][%p]  -- State %d\n", c->host, (void*)c->req_inflight[i], c->req_inflight[i]->state);
    if ((fired & BREVENT_FLAG_READ) == 0) return;  // a writable report needs nothing
    if (c->nreq_inflight == 0) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING,
              "[%s] DATAIN while no inflight requests -- Either server hangup or protocol error -- closing socket\n",
              c->host);
      closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
      return;
    }
    BRHTTPRequest_s* r = c->req_inflight[0];
    BRASSERT(r->state != BRHTTP_STATE_INVALID);
    const bool expecting = inResponseHeaderState(r) || r->state == BRHTTP_STATE_RESPONSE_BODY ||
                           r->state == BRHTTP_STATE_RESPONSE_TRAILER ||
                           (r->state == BRHTTP_STATE_DONE && r->npending == 0);
    if (!expecting) {
      // An answer before the request went out, or after a failure: the
      // connection cannot be trusted any more; the callback ends the requests.
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] DATAIN in request state %d -- closing socket\n", c->host, r->state);
      closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
      return;
    }
    if (r->state == BRHTTP_STATE_DONE) __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "DATAIN after done -- RECURSE...\n");
    BRHTTPRequest__upref(r);
    const bool more = dispatchOldest(c, r, fired);
    BRHTTPRequest__dnref(r);
    if (!more) return;
  }
}

void closeOnHangup(BRHTTPConnection_s* c) {
  closeDiscarding(c, c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_START
                         ? BRHTTP_ASYNC_EVENT_CONNECTION_FAIL
                         : BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
}

void finishConnect(BRHTTPConnection_s* c, unsigned fired) {
  if ((fired & BREVENT_FLAG_WRITE) == 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Event in unexpected event flags: 0x%x!\n", fired);
    BRASSERT((fired & BREVENT_FLAG_WRITE) != 0);
  }
  if (brsocket_connect_complete(c->sock, -1) != BRERR_NONE) {
    closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_FAIL);
    return;
  }
  // Still watching for writability, the connected socket would fire on every
  // pass of the event manager: a connection the manager cannot re-watch fails.
  brerror_t rc = brem__updateEvent(c->evt, kSocketInterest, 0);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "[%s] Can't watch the connected socket for replies: %d (%s)\n", c->host, rc,
            brerror_tostring(rc));
    closeDiscarding(c, BRHTTP_ASYNC_EVENT_CONNECTION_FAIL);
    return;
  }
  BRHTTPConnection__notifyEventState(c, NULL, BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
}

brint_t BRHTTPConnection__event(brevent_s* ev, brevent_type_t type, bruint_t fired, bruint_t, void*) {
  BRHTTPConnection_s* c = (BRHTTPConnection_s*)ev->data;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Event %d 0x%x on http socket %lld\n", c->host, type, fired, (long long)ev->value);
  if (type != BREVENT_TYPE_SOCKET) __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Non socket event: %d!\n", type);
  BRASSERT(type == BREVENT_TYPE_SOCKET);
  if (ev->value != c->sock) __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Mismatched socket on event!\n");
  BRASSERT(ev->value == c->sock);
  BRHTTPConnection__upref(c);
  if (fired & BREVENT_FLAG_READHANGUP) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Read Hangup Occurred -- closing socket\n", c->host);
    closeOnHangup(c);
  } else if ((fired & BREVENT_FLAG_HANGUP) && !(c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE &&
                                                (fired & BREVENT_FLAG_READ))) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Hangup Occurred -- closing socket\n", c->host);
    closeOnHangup(c);
  } else if (fired & BREVENT_FLAG_ERROR) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG4, "[%s] Error Occurred -- closing socket\n", c->host);
    closeDiscarding(c, BRHTTP_ASYNC_EVENT_ERROR);
  } else if (c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) {
    BRHTTPConnection__reqEvent(c, fired);
  } else if (c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_START) {
    finishConnect(c, fired);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Event in unexpected state: %d!\n", c->evt_state);
    BRASSERT(c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
  }
  BRHTTPConnection__dnref(c);
  return 0;
}

// ---- Worker-thread response handlers --------------------------------------------

void BRHTTPRequest__doRespHandlerCleanup(void*) {
  // The pool discards only items of a pool being destroyed; a connection
  // would then never return to its reactor.
  BRASSERT(!"a response handler was discarded unrun");
}

brint_t BRHTTPRequest__respHandlerDoneEvent(brevent_s* ev, brevent_type_t, bruint_t, bruint_t, void*);

void BRHTTPRequest__doRespHandler(void* arg) {
  BRHTTPRequest_s* r = (BRHTTPRequest_s*)arg;
  BRHTTPConnection_s* c = r->connection;
  BRASSERT(c->evt_rhreq == r);
  BRHTTPConnection__upref(c);
  r->evt_resphdlr(r->cbarg);
  if (!BRHTTPConnection__isDestroyed(c)) {
    BRASSERT(c->evt_rhreq == r && c->resphdlrdone_evt == NULL);
    BRVERIFY(brem__newEventNRemove(c->em, &c->resphdlrdone_evt, "HTTP-RESPHANDLERDONE", BREVENT_TYPE_TIMER, 0, 0, NULL,
                                   BRHTTPRequest__respHandlerDoneEvent, c, NULL) == BRERR_NONE);
  }
  BRHTTPConnection__dnref(c);
}

// Back on the reactor thread after a worker handler: the connection is
// watched again and the request hears RESP-HANDLER-DONE.
brint_t BRHTTPRequest__respHandlerDoneEvent(brevent_s* ev, brevent_type_t, bruint_t, bruint_t, void*) {
  BRHTTPConnection_s* c = (BRHTTPConnection_s*)ev->data;
  BRASSERT(c->evt_rhreq != NULL && ev == c->resphdlrdone_evt);
  BRVERIFY(brem__removeEvent(ev, BREVENT_REMOVE_WAIT) == BRERR_NONE);
  brevent__dnref(ev);
  c->resphdlrdone_evt = NULL;
  BRHTTPRequest_s* r = c->evt_rhreq;
  c->evt_rhreq = NULL;
  BRASSERT(c->onthr == 1);
  c->onthr = 0;
  c->rtimeout = c->wtimeout = 0;
  if (c->sock != BRSOCKET_INVALID) BRVERIFY(watchSocket(c, "HTTP-DONE-", kSocketInterest) == BRERR_NONE);
  BRHTTPConnection__notifyEventState(c, r, BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE);
  BRHTTPRequest__dnref(r);
  return 0;
}

}  // namespace

brerror_t BRHTTPConnection__newAsync(BRHTTPConnection_s** out, const char* scheme, const char* host, int port,
                                     unsigned flags, brem_s* em, brhttp_async_cb_t cb, void* cbarg) {
  BRASSERT(em && cb);
  return BRHTTPConnection__newInternal(out, scheme, host, port, flags, 0, 0, 0, em, cb, cbarg);
}

brerror_t BRHTTPConnection__newRequestAsync(BRHTTPConnection_s* c, BRHTTPRequest_s** out, brhttp_async_cb_t cb,
                                            void* cbarg, const char* method, const char* path,
                                            const char* protocol) {
  BRASSERT(c->em && c->evt_cb);
  BRASSERT(cb != NULL);
  return newRequestInternal(c, out, cb, cbarg, method, path, protocol);
}

brerror_t BRHTTPRequest__schedRespHandler(BRHTTPRequest_s* r, brtp_s* tp, brhttp_resp_handler_t handler) {
  BRHTTPConnection_s* c = r->connection;
  BRASSERT(c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
  BRASSERT(r->state == BRHTTP_STATE_RESPONSE_BODY);
  BRASSERT(c->rtimeout == 0 && c->wtimeout == 0);
  BRASSERT(c->onthr == 0 && c->evt_rhreq == NULL);
  if (c->evt != NULL) {
    // On the reactor's thread the removal is immediate; one refused means the
    // event was no longer watched, which is what the handler needs anyway.
    brerror_t removed = brem__removeEvent(c->evt, BREVENT_REMOVE_WAIT);
    if (removed != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] Can't remove the socket's event: %d (%s)\n", c->host, removed,
              brerror_tostring(removed));
    brevent__dnref(c->evt);
    c->evt = NULL;
  }
  c->rtimeout = c->wtimeout = kHandlerTimeoutMs;
  c->onthr = 1;
  BRHTTPRequest__upref(r);
  c->evt_rhreq = r;
  r->evt_resphdlr = handler;
  brerror_t rc = brtp__dowork_cleanup(tp, BRHTTPRequest__doRespHandler, BRHTTPRequest__doRespHandlerCleanup, r);
  if (rc == BRERR_NONE) return BRERR_NONE;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s] Failed to queue threadq work item for request: %d (%s).\n", c->host,
          rc, brerror_tostring(rc));
  r->evt_resphdlr = NULL;
  c->onthr = 0;
  c->rtimeout = c->wtimeout = 0;
  c->evt_rhreq = NULL;
  BRHTTPRequest__dnref(r);
  BRVERIFY(watchSocket(c, "HTTP-", kSocketInterest) == BRERR_NONE);
  return rc;
}
