/*
 * Sends one HTTP request per call and parses the body of a 2xx reply as JSON into a ZVMap. The
 * POST entry first encodes its name and value arguments as a form, building beside it a second
 * text with secret values masked for the log; the GET entry has no body to build. Both then go
 * through exchange, which takes a pooled connection, sends the headers and any body, lets
 * read_reply judge the answer, and gives the connection back. *out is set only when the result is
 * BRERR_NONE.
 */
#include "zvjsonurl.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "brhttp.h"
#include "brlog.h"
#include "brthread.h"
#include "zvbrhttpreqstrm.h"
#include "zvdump.h"
#include "zvhttpconnpool.h"
#include "zvjson.h"
#include "zvmemstream.h"

static const char* kDomain = "JSONURL";
// The whole document is parsed into memory: a reply without end must not
// take the process's.  The documents fetched here are a few kilobytes.
static const uint64_t kReplyMax = 4ull << 20;
static const char* kMask = "********";

// Exactly 1000 ms still logs as information; 1001 ms is a warning.
static unsigned slow_severity(int64_t ms) {
  return ms <= 1000 ? (unsigned)BRLOG_SEVERITY_INFO : (unsigned)BRLOG_SEVERITY_WARNING;
}

// headers is name, value, ..., NULL, read two at a time, so the list must end with NULL where a
// name would stand. With skipBodyHeaders the caller's length and type are left out, because
// exchange adds its own for the body. A refused header is logged by name and the request goes on
// without it.
static void add_headers(BRHTTPRequest_s* req, const char* const* headers, int skipBodyHeaders) {
  if (headers == NULL) return;
  for (int i = 0; headers[i] != NULL; i += 2) {
    if (skipBodyHeaders &&
        (strcasecmp(headers[i], "content-length") == 0 || strcasecmp(headers[i], "content-type") == 0))
      continue;
    const brerror_t rc = BRHTTPRequest__addRequestHeader(req, headers[i], headers[i + 1]);
    if (rc != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- JSONURL header '%s' refused: %d (%s)\n", headers[i], rc,
              brerror_tostring(rc));
  }
}

// Repeats after short writes: for a len of 1000, a first write of 600 leaves body + 600 and 400
// bytes for the next. A failure is logged but not returned, so exchange still reads the reply and
// that decides the result.
static void write_body(BRHTTPRequest_s* req, const char* body, unsigned len) {
  int64_t start = brthread__getticks();
  unsigned done = 0;
  while (done < len) {
    int n = BRHTTPRequest__writeRequestBody(req, body + done, len - done);
    // Tested before the failure check below, which would otherwise end the body early.
    if (n == BRERR_TRYAGAIN) continue;
    // 0 ends the loop too, since a write that moves nothing would repeat forever.
    if (n <= 0) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- JSONURL Error Writing Data: %d (%s) @ %d\n", n,
              brerror_tostring(n), (int)done);
      break;
    }
    done += (unsigned)n;
  }
  int64_t ms = brthread__getticks() - start;
  __brlog(kDomain, slow_severity(ms), "   -- JSONURL WRITE Latency: %.03f sec\n", ms / 1000.0);
}

// start was taken before the headers were added, so the latency logged here includes sending the
// body but not getting the connection. A negative failure code also falls below 200 and so becomes
// BRERR_FAULT, with the code itself only in the log.
BR_MUST_CHECK static brerror_t read_reply(ZVMap** out, BRHTTPRequest_s* req, int64_t start) {
  char reason[128] = "";
  int status = BRHTTPRequest__receiveResponseHeader(req, NULL, 0, reason, sizeof reason);
  int64_t ms = brthread__getticks() - start;
  if (status < 200 || status > 299) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- JSONURL Error Response: %.02f sec %d \"%s\"\n", ms / 1000.0,
            status, reason);
    return BRERR_FAULT;
  }
  __brlog(kDomain, slow_severity(ms), "   -- JSONURL Latency: %.03f sec %d \"%s\"\n", ms / 1000.0, status, reason);
  const char* clen = BRHTTPRequest__getResponseHeader(req, "Content-Length");
  const char* ctype = BRHTTPRequest__getResponseHeader(req, "Content-Type");
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "   -- JSONURL Content-Length: %s\n", clen != NULL ? clen : "(null)");
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "   -- JSONURL Content-Type: %s\n", ctype != NULL ? ctype : "(null)");
  // Must come before the parse, which is what reads the body.
  BRHTTPRequest__setResponseBodyLimit(req, kReplyMax);
  ZVBRHTTPReqStrm body(req);
  ZVMap* map = NULL;
  brerror_t rc = ZVJSON__parseStream(&map, &body);
  // The parser can succeed although the bound was passed; that map is dropped, and the changed rc
  // leads into the next branch.
  if (rc == BRERR_NONE && BRHTTPRequest__bodyLimitPassed(req)) {
    map->dnref();
    rc = BRERR_NOSPACE;
  }
  // Also reached when the parse itself failed: passing the bound then answers BRERR_NOSPACE
  // instead of the parser's error.
  if (rc != BRERR_NONE && BRHTTPRequest__bodyLimitPassed(req)) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- JSONURL reply passed its bound of %llu bytes\n",
            (unsigned long long)kReplyMax);
    return BRERR_NOSPACE;
  }
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- JSONURL Failed parsing response: %d (%s)\n", rc,
            brerror_tostring(rc));
    return rc;
  }
  IZVObj__log(kDomain, BRLOG_SEVERITY_DEBUG, static_cast<IZVMap*>(map));
  *out = map;
  return BRERR_NONE;
}

// One exchange: connection, request, headers, body (when given), reply.
BR_MUST_CHECK static brerror_t exchange(ZVMap** out, IZVURL* url, const char* method, const char* const* headers,
                          const char* body, unsigned bodyLen) {
  BRHTTPConnection_s* conn = NULL;
  brerror_t rc = ZVHTTPConnPool__getHTTPConn(url, &conn);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- JSONURL Connection Failure: %d (%s)\n", rc, brerror_tostring(rc));
    return rc;
  }
  BRHTTPRequest_s* req = NULL;
  rc = BRHTTPConnection__newRequest(conn, &req, method, url->getPath(), "HTTP/1.1");
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- JSONURL Failed creating request: %d (%s)\n", rc,
            brerror_tostring(rc));
    brerror__discard(ZVHTTPConnPool__releaseHTTPConn(url, conn));  // taken over whatever it answers
    return rc;
  }
  int64_t start = brthread__getticks();
  // A body counts as given when the pointer is not NULL, even at length 0, so an empty form still
  // gets both body headers.
  add_headers(req, headers, body != NULL);
  if (body != NULL) {
    char len[24];
    snprintf(len, sizeof len, "%u", bodyLen);
    // A decimal length and a fixed type are never refused.
    brerror__discard(BRHTTPRequest__addRequestHeader(req, "Content-Length", len));
    brerror__discard(BRHTTPRequest__addRequestHeader(req, "Content-Type", "application/x-www-form-urlencoded"));
    write_body(req, body, bodyLen);
  }
  rc = read_reply(out, req, start);
  // The request was made on conn, so it is destroyed before conn goes back to the pool, after
  // which conn must not be touched here.
  BRHTTPRequest__destroy(req);
  brerror__discard(ZVHTTPConnPool__releaseHTTPConn(url, conn));  // taken over whatever it answers; rc is the reply's
  return rc;
}

brerror_t ZVJSON__getURL(ZVMap** out, IZVURL* url, const char* const* headers) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "-- JSON GETTING URL: %s://%s%s\n", url->getScheme(), url->getHostname(),
          url->getPath());
  return exchange(out, url, "GET", headers, NULL, 0);
}

// The encoder's count as a result: 0, or the error it met.
BR_MUST_CHECK static brerror_t encode(const char* text, IZVStream* s) {
  const int n = ZVURL__encodeComponent(text, -1, s);
  return n < 0 ? (brerror_t)n : BRERR_NONE;
}

// Appends "&name=value" (no "&" first) to the body, and the same with a
// secret value masked to the text that is logged; the first failure (the
// growing streams are out of memory) is the result.
BR_MUST_CHECK static brerror_t add_pair(IZVMemStream* body, IZVMemStream* shown, int first, const char* name,
                                        const char* value) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "      '%s' -> '%s'\n", name,
          value == NULL ? "NULL" : (brlog__isSecretName(name) ? kMask : value));
  // Both streams get the same separator and name; only the value may differ. Pairs a, 1 and b, 2
  // give "a=1&b=2".
  IZVMemStream* both[] = {body, shown};
  for (IZVMemStream* s : both) {
    brerror_t rc = first ? BRERR_NONE : ZVStream__writeWhole(s, "&", 1);
    if (rc == BRERR_NONE) rc = encode(name, s);
    if (rc == BRERR_NONE) rc = ZVStream__writeWhole(s, "=", 1);
    if (rc != BRERR_NONE) return rc;
  }
  // A NULL value still sends the name, as "name=" with nothing after it.
  if (value == NULL) return BRERR_NONE;
  brerror_t rc = encode(value, body);
  if (rc == BRERR_NONE) rc = encode(brlog__isSecretName(name) ? kMask : value, shown);
  return rc;
}

// The arguments after headers are const char* pairs, ended by a NULL in a name's place; a NULL
// value does not end the list. The end must be passed as a pointer, since va_arg reads it as one.
brerror_t ZVJSON__postURLQS(ZVMap** out, IZVURL* url, const char* const* headers, ...) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "-- JSON BUILDING FORM URL-ENCODING ARGUMENTS:\n");
  const unsigned flags = ZVSTREAM_WRITE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE;
  ZVMemStream* body = new ZVMemStream(flags, NULL, 1024, NULL);
  ZVMemStream* shown = new ZVMemStream(flags, NULL, 1024, NULL);
  va_list ap;
  va_start(ap, headers);
  brerror_t built = 0;
  for (int first = 1;; first = 0) {
    const char* name = va_arg(ap, const char*);
    if (name == NULL) break;
    const char* value = va_arg(ap, const char*);
    // After a failure the remaining pairs are read but not added, which keeps the first error.
    if (built == 0) built = add_pair(body, shown, first, name, value);
  }
  va_end(ap);
  if (built != 0) {
    // A form missing a pair would ask the service something else.
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "-- JSON FORM NOT BUILT: %d (%s)\n", built, brerror_tostring(built));
    body->dnref();
    shown->dnref();
    return built;
  }
  // data points into the body stream's buffer, so body is released only after exchange returns.
  void* data = NULL;
  brsize_t len = 0;
  brerror__discard(body->getBuffer(&data, &len));  // a memory stream always has its buffer
  void* shownData = NULL;
  brsize_t shownLen = 0;
  brerror__discard(shown->getBuffer(&shownData, &shownLen));  // a memory stream always has its buffer
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "-- JSON POSTING %d bytes to URL: %s://%s%s\n", (int)len, url->getScheme(),
          url->getHostname(), url->getPath());
  // Printed by its length, so the buffer needs no terminating zero.
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "--    %-.*s\n", (int)shownLen, shownData != NULL ? (const char*)shownData : "");
  // The empty text stands in for a NULL buffer, because exchange would take NULL to mean a request
  // without a body.
  brerror_t rc = exchange(out, url, "POST", headers, data != NULL ? (const char*)data : "", len);
  body->dnref();
  shown->dnref();
  return rc;
}
