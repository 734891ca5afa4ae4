/*
 * Builds and sends one HTTP response over its connection: a status line, headers the handler adds,
 * then a body framed by a length, by chunks or by the end of the connection. Status and header
 * text are gathered in buffers that belong to the connection object, and the first write, a socket
 * hand-off or finalize sends them, after which they can no longer be changed. The first body bytes
 * leave in the same gathered write as the header where possible. Write may take fewer bytes than
 * offered, so the caller goes on with the rest, and finalize comes last to send a header still
 * held back and the closing chunk.
 */
#include "zvhttpserverresponse.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "brhttp.h"
#include "brlog.h"
#include "brthread.h"
#include "zvhttpserverclient.h"

namespace {

const char kDomain[] = "ZVHTTPSRV";

// Marks the headers that need no default any more, because the handler gave its own or
// headerPieces has already dealt with them.
enum {
  HDR_SERVER = 0x1,
  HDR_DATE = 0x2,
  HDR_CONNECTION = 0x4,
};

struct Reason {
  int code;
  const char* text;
};

// The texts as the server has always sent them, misspellings included:
// clients and their tests compare them.
const Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Requrired"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version Not Supported"},
};

// Stops before the code: m_statustext holds the code, the text and the CR LF, so the two together
// form the status line.
const char kStatusPrefix[] = "HTTP/1.1 ";
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// NULL for a code outside the table; setResponseCode then falls back to "Unknown".
const char* ZVHTTPServer__reasonText(int code) {
  for (const Reason& r : kReasons)
    if (r.code == code) return r.text;
  return NULL;
}

// Holds a reference on the connection, since the status and header buffers live there. Both are
// reset here, so a new response on the same connection starts as "200 OK" with no headers. A
// content length of -1 means none was given, which is different from 0, a real length that allows
// no body bytes.
ZVHTTPServerResponse::ZVHTTPServerResponse(ZVHTTPServerClient* client)
    : m_client(client), m_headersent(0), m_chunked(0), m_chunkstarted(0), m_contentlength(-1), m_written(0),
      m_code(200), m_callerheaders(0), m_headerpos(0), m_created(brthread__getticks()), m_owed(0) {
  m_client->upref();
  snprintf(m_client->m_statustext, sizeof(m_client->m_statustext), "200 OK\r\n");
  m_client->m_respheaders[0] = '\0';
}

ZVHTTPServerResponse::~ZVHTTPServerResponse() { m_client->dnref(); }

void* ZVHTTPServerResponse::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVSTREAM || iid == ZVTYPE_IID_IZVHTTPSERVERRESPONSE)
    return static_cast<IZVHTTPServerResponseExt*>(this);
  // The raw socket would bypass chunk framing and the rule that HEAD has no body, so the interface
  // is withheld in both cases. The answer can change when a chunked header is added later, which
  // is why getSocket checks again.
  if (iid == ZVTYPE_IID_IZVSOCKETSTREAM && m_client->m_method != ZVHTTP_METHOD_HEAD && !m_chunked)
    return static_cast<IZVSocketStream*>(this);
  return NULL;
}

// --- status and headers -------------------------------------------------------------------

brerror_t ZVHTTPServerResponse::setResponseCode(int code, const char* text) {
  if (m_headersent) return BRERR_INVAL;
  // Codes below 200 are interim answers and cannot end a request, so they become a 500 with the
  // table's text. The 100 answer has its own path in send100ContinueHeader.
  if (code < 200) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Someone tried to set response code to %d '%s' -- setting to 500!\n",
            code, text != NULL ? text : "");
    code = 500;
    text = NULL;
  }
  if (text == NULL) text = ZVHTTPServer__reasonText(code);
  if (text == NULL) text = "Unknown";
  m_code = code;
  snprintf(m_client->m_statustext, sizeof(m_client->m_statustext), "%d %s\r\n", code, text);
  // A cut status text still ends its line.
  size_t n = strlen(m_client->m_statustext);
  // A full buffer without a final LF means the text was cut. Its last two characters are given up
  // for CR LF, as otherwise the first header would run on in the status line.
  if (n == sizeof(m_client->m_statustext) - 1 && m_client->m_statustext[n - 1] != '\n')
    memcpy(m_client->m_statustext + n - 2, "\r\n", 2);
  // These answers carry no body. With the length at 0, write refuses data with BRERR_RANGE,
  // unframedBody leaves the connection open and finalize adds no Content-Length.
  if (code == 204 || code == 304) m_contentlength = 0;
  return BRERR_NONE;
}

// Appends "name: value" and CR LF at m_headerpos. A header that does not fit is left out whole, so
// the store never ends in half a line.
void ZVHTTPServerResponse::appendHeader(const char* name, const char* value) {
  if (value == NULL) value = "";
  size_t nl = strlen(name), vl = strlen(value);
  size_t space = sizeof(m_client->m_respheaders) - m_headerpos;
  // The line takes nl + vl + 4 bytes and its terminator one more. Asking for over 7 leaves at
  // least 4 bytes behind the line, enough for the 3 that headerPieces copies for the blank line.
  // For "Date" with a 29-character value, 40 or fewer free bytes are refused and 41 will do.
  if (nl + vl + 7 >= space) return;
  char* at = m_client->m_respheaders + m_headerpos;
  memcpy(at, name, nl);
  memcpy(at + nl, ": ", 2);
  memcpy(at + nl + 2, value, vl);
  // Copies the terminator too, so the store stays a valid string for the log; the next header
  // overwrites it.
  memcpy(at + nl + 2 + vl, "\r\n", 3);
  m_headerpos += (unsigned)(nl + vl + 4);
}

// Besides storing the header, picks out those that steer the response: the length and chunked
// coding choose the framing write uses, "Connection: close" ends keep-alive, and Server, Date or
// Connection suppress the default of that name.
brerror_t ZVHTTPServerResponse::addResponseHeader(const char* name, const char* value) {
  if (m_headersent) return BRERR_INVAL;
  appendHeader(name, value);
  const char* v = value != NULL ? value : "";
  if (strcasecmp(name, "content-length") == 0) {
    m_contentlength = strtoll(v, NULL, 10);
  } else if (strcasecmp(name, "connection") == 0) {
    m_callerheaders |= HDR_CONNECTION;
    if (strcasecmp(v, "close") == 0) m_client->m_keepalive = 0;
  } else if (strcasecmp(name, "date") == 0) {
    m_callerheaders |= HDR_DATE;
  } else if (strcasecmp(name, "server") == 0) {
    m_callerheaders |= HDR_SERVER;
  } else if (strcasecmp(name, "transfer-encoding") == 0 && strcasecmp(v, "chunked") == 0) {
    m_chunked = 1;
  }
  return BRERR_NONE;
}

int64_t ZVHTTPServerResponse::getCreationTick() { return m_created; }

// Runs when the header has gone out, not at the end of the body. The time is therefore that from
// creation to the header, and the size is the announced length (-1 if none was given), not the
// bytes sent.
void ZVHTTPServerResponse::accessLog() {
  char peer[32] = "";
  if (m_client->m_peer.family == BRSOCKET_FAMILY_INET)
    if (brsocket_ntoa(&m_client->m_peer, sizeof(m_client->m_peer), peer, sizeof(peer)) < 0) peer[0] = 0;  // not shown
  const char* referer = m_client->header("referer");
  const char* agent = m_client->header("user-agent");
  char path[512];
  ZVHTTPServer__logPath(m_client->m_path, path, sizeof(path));
  __brlog("HTTP", m_client->getAccessLogLevel(), "%lld \"%s\" %s \"%s\" %d %lld \"\" \"%s\" \"%s\"\n",
          (long long)(brthread__getticks() - m_created), peer, ZVHTTPServer__methodName(m_client->m_method), path,
          m_code, (long long)m_contentlength, referer != NULL ? referer : "", agent != NULL ? agent : "");
}

// Completes the header and describes it as three pieces for a gathered write. The pieces point
// into the connection's buffers, so these must stay unchanged until the send is over.
void ZVHTTPServerResponse::headerPieces(brvector_s vec[3]) {
  // A body whose framing the handler found bad while reading it is answered
  // 400 whatever the handler meant to answer (a fault envelope, a 500), and
  // the connection ends: where the next request would begin is unknown.
  if (m_client->m_badbody && m_code != 400) {
    brerror__discard(setResponseCode(400, NULL));  // the header has not gone out: 0
    m_client->m_keepalive = 0;
  }
  if (!(m_callerheaders & HDR_SERVER)) appendHeader("Server", ZVHTTPSERVER_SERVER_STRING);
  if (!(m_callerheaders & HDR_DATE)) {
    char date[64];
    if (BRHTTP__makeHTTPDate(brthread__getnowtime(), date, sizeof(date)) > 0) appendHeader("Date", date);
  }
  // HTTP/1.1 keeps a connection open by default and needs no header for it, while a 1.0 client has
  // to be told. Keep-alive must be settled before this point to show in the header.
  if (!(m_callerheaders & HDR_CONNECTION)) {
    if (!m_client->m_keepalive)
      appendHeader("Connection", "close");
    else if (m_client->m_protocol == ZVHTTP_PROTOCOL_10)
      appendHeader("Connection", "keep-alive");
  }
  // A failed send must not add them a second time.
  m_callerheaders |= HDR_SERVER | HDR_DATE | HDR_CONNECTION;
  // appendHeader always leaves room for the blank line.
  memcpy(m_client->m_respheaders + m_headerpos, "\r\n", 3);
  vec[0] = {(void*)kStatusPrefix, sizeof(kStatusPrefix) - 1};
  vec[1] = {m_client->m_statustext, (uint32_t)strlen(m_client->m_statustext)};
  // Counts the blank line's two bytes without moving m_headerpos, so a second call writes the
  // blank line in the same place again.
  vec[2] = {m_client->m_respheaders, m_headerpos + 2};
}

// Called only after the whole header was sent. Setting m_headersent closes setResponseCode and
// addResponseHeader and keeps later writes from sending the header again.
void ZVHTTPServerResponse::headerWentOut() {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "RESPONSE STATUS: HTTP/1.1 %s\n", m_client->m_statustext);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "RESPONSE HEADER: %s\n", m_client->m_respheaders);
  if (!(m_client->m_flags & ZVHTTPSERVER_FLAG_NOACCESSLOG)) accessLog();
  m_headersent = 1;
}

// Sends the pieces whole, then data in the same gathered writes (status,
// headers, a chunk's size line and the first body bytes leave together).
// Returns once the pieces are out and, when len > 0, at least one byte of
// data: the data bytes sent, or the failure.
brssize_t ZVHTTPServerResponse::sendPieces(const brvector_s* pieces, int n, const void* data, brsize_t len) {
  // Room for four pieces and the data: the three of the header and a chunk's size line are the
  // most a caller passes.
  brvector_s all[5];
  uint32_t head = 0;
  for (int i = 0; i < n; i++) {
    all[i] = pieces[i];
    head += pieces[i].len;
  }
  all[n] = {(void*)data, len};
  uint32_t sent = 0;
  for (;;) {
    brvector_s rest[5];
    int k = 0;
    // Rebuilds the list from the total sent, as a write may stop inside a piece. With pieces of 9,
    // 8 and 100 bytes and 20 sent, skip falls to 11, then 3, and the list resumes at byte 3 of the
    // third piece with 97 bytes left, followed by the data.
    uint32_t skip = sent;
    for (int i = 0; i <= n; i++) {
      if (skip >= all[i].len) {
        skip -= all[i].len;
        continue;
      }
      rest[k++] = {(char*)all[i].data + skip, all[i].len - skip};
      skip = 0;
    }
    brssize_t r = m_client->lowwritev(rest, k);
    if (r < 0) return r;
    // No progress counts as a failure, or the loop could spin.
    if (r == 0) return BRERR_IO;
    sent += (uint32_t)r;
    // When the pieces end exactly where a write stopped, another round follows for the data, so a
    // caller with data never gets 0 back.
    if (sent >= head && (len == 0 || sent > head)) return (brssize_t)(sent - head);
  }
}

brerror_t ZVHTTPServerResponse::sendHeader() {
  brvector_s vec[3];
  headerPieces(vec);
  brssize_t r = sendPieces(vec, 3, NULL, 0);
  if (r < 0) return r;
  headerWentOut();
  return BRERR_NONE;
}

// Leaves m_headersent and the stored status alone, so the final answer can still follow. A short
// write is a failure here, as nothing keeps track of the rest.
brerror_t ZVHTTPServerResponse::send100ContinueHeader() {
  brvector_s vec = {(void*)kContinue, sizeof(kContinue) - 1};
  brssize_t r = m_client->lowwritev(&vec, 1);
  if (r < 0) return r;
  if (r != (brssize_t)vec.len) return BRERR_IO;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "RESPONSE STATUS: %s\n", kContinue);
  return BRERR_NONE;
}

// --- body ----------------------------------------------------------------------------------

// A body with neither a length nor chunks ends with the connection.
void ZVHTTPServerResponse::unframedBody() {
  // Must run before the header is built, because clearing keep-alive is what makes headerPieces
  // announce "Connection: close".
  if (m_headersent || m_contentlength >= 0 || m_chunked) return;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "NO CONTENT-LENGTH AND NOT-CHUNKED!  Closing on finish!\n");
  m_client->m_keepalive = 0;
}

// Sends data as one chunk, or continues a chunk whose size line promised more than has gone out.
// For 5000 bytes the size line is "1388"; if 3000 leave at first, m_owed is 2000 and the next
// write sends at most 2000 bytes, with no new size line.
brssize_t ZVHTTPServerResponse::writeChunk(const void* data, brsize_t len) {
  if (m_owed > 0) {
    brsize_t n = (int64_t)len < m_owed ? len : (brsize_t)m_owed;
    brssize_t r = m_client->lowwrite(data, n);
    if (r < 1) return r;
    m_owed -= r;
    m_written += r;
    return r;
  }
  brvector_s pieces[4];
  int n = 0;
  if (!m_headersent) {
    headerPieces(pieces);
    n = 3;
  }
  char head[32];
  // The CR LF that ends a chunk's data is sent in front of the next size line, or by finalize
  // after the last chunk, which saves a separate write.
  int h = snprintf(head, sizeof(head), "%s%x\r\n", m_chunkstarted ? "\r\n" : "", (unsigned)len);
  pieces[n++] = {head, (uint32_t)h};
  // A peer that takes nothing within the write time-out ends the write.
  brssize_t datasent = sendPieces(pieces, n, data, len);
  if (datasent < 0) return datasent;
  if (!m_headersent) headerWentOut();
  m_owed = (int64_t)len - datasent;
  m_written += datasent;
  m_chunkstarted = 1;
  return datasent;
}

brssize_t ZVHTTPServerResponse::write(const void* data, brsize_t len) {
  unframedBody();
  // A HEAD answer reports the bytes as taken though only the header is sent, so a handler can run
  // the same code as for GET. An empty write must not reach writeChunk: a chunk of size 0 would
  // end the body.
  if (len == 0 || m_client->m_method == ZVHTTP_METHOD_HEAD) {
    brerror_t err = m_headersent ? BRERR_NONE : sendHeader();
    return err != BRERR_NONE ? err : (brssize_t)len;
  }
  if (m_chunked) return writeChunk(data, len);
  // A given length is a limit: bytes past it would be read as the start of
  // the next response.  (A length of 0 counts too, as for 204 and 304.)
  if (m_contentlength >= 0) {
    if (m_written >= m_contentlength) return BRERR_RANGE;
    // With a length of 10 and 8 bytes written, a write of 5 is cut to 2 and the next one gets
    // BRERR_RANGE.
    if ((int64_t)len > m_contentlength - m_written) len = (brsize_t)(m_contentlength - m_written);
  }
  brssize_t r;
  if (!m_headersent) {
    brvector_s vec[3];
    headerPieces(vec);
    r = sendPieces(vec, 3, data, len);
    if (r < 0) return r;
    headerWentOut();
  } else {
    r = m_client->lowwrite(data, len);
    if (r < 1) return r;
  }
  m_written += r;
  return r;
}

brerror_t ZVHTTPServerResponse::finalize() {
  if (!m_headersent) {
    brerror_t err = BRERR_NONE;
    // Without a length the peer would read the next answer as this body.
    if (m_contentlength < 0 && !m_chunked && m_client->m_method != ZVHTTP_METHOD_HEAD)
      err = addResponseHeader("Content-Length", "0");
    if (err != BRERR_NONE) return err;
    err = sendHeader();
    if (err != BRERR_NONE) return err;
  }
  if (!m_chunked || m_client->m_method == ZVHTTP_METHOD_HEAD) return BRERR_NONE;
  // The peer still expects data of the open chunk and would take the closing bytes for it.
  if (m_owed > 0) return BRERR_BADSTATE;
  // After a chunk, the leading CR LF ends its data; with no chunk sent, the body is just the last
  // chunk and an empty trailer.
  const char* last = m_chunkstarted ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
  uint32_t len = (uint32_t)strlen(last), sent = 0;
  while (sent < len) {
    brvector_s vec = {(void*)(last + sent), len - sent};
    brssize_t r = m_client->lowwritev(&vec, 1);
    if (r < 0) return r;
    if (r == 0) return BRERR_IO;
    sent += (uint32_t)r;
  }
  m_chunkstarted = 1;
  return BRERR_NONE;
}

// The response is a stream for writing only, so reading, seeking and copying from it are refused.
brssize_t ZVHTTPServerResponse::read(void*, brsize_t) { return BRERR_INVAL; }
broff_t ZVHTTPServerResponse::seek(broff_t, int) { return BRERR_UNSUPPORTED; }
brerror_t ZVHTTPServerResponse::sync() { return BRERR_NONE; }
brerror_t ZVHTTPServerResponse::close() { return BRERR_NONE; }
int64_t ZVHTTPServerResponse::sendTo(IZVStream*, broff_t) { return BRERR_UNSUPPORTED; }

// --- socket hand-off -------------------------------------------------------------------------

brerror_t ZVHTTPServerResponse::getSocket(int64_t* maxlen) {
  if (m_client->m_stream != NULL || m_client->m_s < 0) return -1;
  unframedBody();
  // The header has to be out first, since whoever gets the socket writes body bytes straight to
  // it.
  if (!m_headersent && sendHeader() != BRERR_NONE) return -1;
  if (m_client->m_method == ZVHTTP_METHOD_HEAD || m_chunked) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Refusing to give socket to sendTo because we are chunked or HEAD!\n");
    return -1;
  }
  int64_t left = m_contentlength - m_written;
  if (m_contentlength >= 0 && left <= 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING,
            "Refusing to give socket to sendTo because we have exceeded response len!\n");
    return -1;
  }
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "RESPONSE: GIVING SENDTO MY SOCKET: %lld\n", (long long)m_client->m_s);
  // With a length of 1000 and 200 written, a maxlen of -1 becomes 800. Without a length there is
  // no limit to apply and maxlen stays as it was.
  if (m_contentlength >= 0 && (*maxlen < 0 || *maxlen > left)) {
    *maxlen = left;
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "   -- Setting maxlen to '%lld'\n", (long long)left);
  }
  return (brerror_t)m_client->m_s;
}

brerror_t ZVHTTPServerResponse::returnSocket(unsigned long sock, broff_t count) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)\n",
          (long long)m_client->m_s, (long long)sock, (long long)count);
  // Bytes sent on the raw socket count toward the length, so a later write or hand-off sees only
  // what is left. A negative count changes nothing.
  if (count >= 0) m_written += count;
  return BRERR_NONE;
}
