#include "zvhttpserverrequest.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "brstr.h"
#include "zvhttpserverclient.h"

namespace {

const char kDomain[] = "ZVHTTPSRV";
const int kDrainChunk = 4096;
// An unread body larger than this is not worth reading to keep the
// connection: the connection closes instead.
const int64_t kMaxDrainLength = 32768;
const int kMaxChunkedDrainReads = 5;

// A chunk-size line: 1 to 16 hex digits and nothing after them (no blank
// before, no "0x": a proxy in front would read those differently, and an
// empty line is no size at all).  Returns 0 and the size, or BRERR_IO (also
// for a size that does not fit a signed 64-bit length) with *badAt the
// offset where the number stopped, for the log.
BR_MUST_CHECK brerror_t parse_chunk_size(const char* line, int len, int64_t* size, int* badAt) {
  int i = 0;
  uint64_t v = 0;
  for (; i < len && brstrhexval((unsigned char)line[i]) >= 0 && i < 16; i++)
    v = v * 16 + (uint64_t)brstrhexval((unsigned char)line[i]);
  if (i == 0 || i < len || v > (uint64_t)INT64_MAX) {
    *badAt = i;
    return BRERR_IO;
  }
  *size = (int64_t)v;
  return BRERR_NONE;
}

// Percent-decodes a cookie value with '+' as a blank into buf (at most size
// bytes, terminated); a malformed escape is kept as it is.  Returns the
// length.  The URL decoder is not used here because it traces its input,
// and this value is the session token.
int decode_cookie(const char* in, int n, char* buf, int size) {
  int o = 0;
  for (int i = 0; i < n && o < size - 1; i++) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < n && brstrhexval((unsigned char)in[i + 1]) >= 0 &&
               brstrhexval((unsigned char)in[i + 2]) >= 0) {
      c = (char)(brstrhexval((unsigned char)in[i + 1]) * 16 + brstrhexval((unsigned char)in[i + 2]));
      i += 2;
    }
    buf[o++] = c;
  }
  buf[o] = '\0';
  return o;
}

}  // namespace

ZVHTTPServerRequest::ZVHTTPServerRequest(ZVHTTPServerClient* client)
    : m_client(client), m_consumed(0), m_lastchunk(0) {
  m_client->upref();
}

ZVHTTPServerRequest::~ZVHTTPServerRequest() { m_client->dnref(); }

void* ZVHTTPServerRequest::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVSTREAM) return static_cast<IZVHTTPServerRequestExt*>(this);
  if (iid == ZVTYPE_IID_IZVSOCKETSTREAM) return static_cast<IZVSocketStream*>(this);
  return NULL;
}

// --- body ----------------------------------------------------------------------------

brssize_t ZVHTTPServerRequest::read(void* buf, brsize_t len) {
  return m_client->m_chunked ? readChunked(buf, len) : readLength(buf, len);
}

brssize_t ZVHTTPServerRequest::readLength(void* buf, brsize_t len) {
  int64_t left = m_client->m_contentlength - m_consumed;
  if (left <= 0) return 0;
  brsize_t n = (int64_t)len < left ? len : (brsize_t)left;
  brssize_t r = m_client->connRead(buf, n);
  if (r > 0) m_consumed += r;
  // The peer closed before the announced length: the body is cut, not done.
  if (r == 0 && n > 0) return BRERR_EOF;
  return r;
}

brssize_t ZVHTTPServerRequest::readChunkData(void* buf, brsize_t len) {
  ZVHTTPServerClient* c = m_client;
  brsize_t n = (int64_t)len < c->m_contentlength ? len : (brsize_t)c->m_contentlength;
  brssize_t r = c->connRead(buf, n);
  if (r == 0 && n > 0) return BRERR_EOF;
  if (r <= 0) return r;
  m_consumed += r;
  c->m_contentlength -= r;
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "CHUNK-READ: %d bytes, %lld left in chunk\n", r, (long long)c->m_contentlength);
  if (c->m_contentlength == 0) {
    c->m_needcrlf = 1;
    c->m_contentlength = -1;
  }
  return r;
}

// Fills until the fragment holds count bytes; 0, or the fill's result below
// 1 with the end of the stream as BRERR_EOF.
brerror_t ZVHTTPServerRequest::need(int count) {
  while (m_client->m_fraglen < count) {
    brssize_t r = m_client->fill();
    if (r < 1) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Error reading while looking for chunk boundary: %d (%s)\n", r,
              brerror_tostring(r));
      return r == 0 ? BRERR_EOF : r;
    }
  }
  return BRERR_NONE;
}

// Makes the line at the front of the fragment complete; 0 with its length
// without its CR LF (or LF) in *linelen, BRERR_IO for a line longer than the
// buffer or one holding a CR elsewhere (a bare CR is no line end here, and
// a reader in front may take it for one), or the fill's failure.
brerror_t ZVHTTPServerRequest::wholeLine(int* linelen) {
  ZVHTTPServerClient* c = m_client;
  for (;;) {
    brerror_t err = need(1);
    if (err != BRERR_NONE) return err;
    unsigned char* lf = (unsigned char*)memchr(c->m_frag, '\n', (size_t)c->m_fraglen);
    if (lf != NULL) {
      int n = (int)(lf - c->m_frag);
      if (n > 0 && c->m_frag[n - 1] == '\r') n--;
      if (memchr(c->m_frag, '\r', (size_t)n) != NULL) return badFraming("bare CR in a chunk line");
      *linelen = n;
      return BRERR_NONE;
    }
    if (c->m_fraglen >= (int)c->m_fragcap) return badFraming("chunk line longer than the buffer");
    if ((err = need(c->m_fraglen + 1)) != BRERR_NONE) return err;
  }
}

// Drops a line wholeLine measured, with its CR LF or LF.
void ZVHTTPServerRequest::dropLine(int linelen) {
  ZVHTTPServerClient* c = m_client;
  int drop = linelen + (c->m_frag[linelen] == '\r' ? 2 : 1);
  c->m_frag += drop;
  c->m_fraglen -= drop;
}

// A body whose framing cannot be read: the request is answered 400 and the
// connection closed, as a proxy in front would refuse it.
brerror_t ZVHTTPServerRequest::badFraming(const char* why) {
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Chunked body from [%s]: %s\n", m_client->m_peertext, why);
  m_client->m_badbody = 1;
  return BRERR_IO;
}

// Reads the trailer after the last chunk up to its empty line.  Its fields
// are dropped: nothing here reads them, and taking them for headers would
// let a body's sender add headers after the handler chose on them.
brerror_t ZVHTTPServerRequest::skipTrailer() {
  int total = 0;
  for (;;) {
    int linelen = 0;
    brerror_t err = wholeLine(&linelen);
    if (err != BRERR_NONE) return err;
    dropLine(linelen);
    if (linelen == 0) return BRERR_NONE;
    // As much as a request head may hold, so an endless trailer ends.
    total += linelen + 2;
    if (total > ZVHTTPSERVER_HEADERSTORE) return badFraming("trailer beyond the header store");
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "CHUNK-READ: trailer line of %d bytes dropped\n", linelen);
  }
}

// The length of the size in a chunk-size line: up to a ';' that starts the
// extensions (blanks before it allowed), which carry nothing this server
// uses and are skipped.
static int chunkSizeLength(const unsigned char* line, int linelen) {
  const unsigned char* semi = (const unsigned char*)memchr(line, ';', (size_t)linelen);
  if (semi == NULL) return linelen;
  int n = (int)(semi - line);
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) n--;
  return n;
}

// Reads the next chunk-size line; 0 with the chunk's size in the content
// length, or the last chunk's flag set.
brerror_t ZVHTTPServerRequest::nextChunkSize() {
  ZVHTTPServerClient* c = m_client;
  brerror_t err;
  if (c->m_needcrlf) {
    // Chunk data ends exactly at CR LF (or LF): anything else means the
    // size and the data disagree.
    if ((err = need(1)) != BRERR_NONE) return err;
    if (c->m_frag[0] == '\r' && (err = need(2)) != BRERR_NONE) return err;
    int eol = c->m_frag[0] == '\n' ? 1 : c->m_frag[0] == '\r' && c->m_frag[1] == '\n' ? 2 : 0;
    if (eol == 0) return badFraming("chunk data not followed by CR LF");
    c->m_frag += eol;
    c->m_fraglen -= eol;
    c->m_needcrlf = 0;
  }
  int linelen = 0;
  if ((err = wholeLine(&linelen)) != BRERR_NONE) return err;
  int64_t size = 0;
  int at = 0;
  if (parse_chunk_size((const char*)c->m_frag, chunkSizeLength(c->m_frag, linelen), &size, &at) != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "### CHUNK-READ(%d) CHUNK-BOUNDARY INVALID (not number at %d [0x%x]):\n",
            c->m_fraglen, at, at < c->m_fraglen ? c->m_frag[at] : 0);
    brlog_hexdump(kDomain, BRLOG_SEVERITY_WARNING, c->m_frag, c->m_fraglen < 32 ? c->m_fraglen : 32, 0);
    return badFraming("bad chunk size");
  }
  dropLine(linelen);
  if (size > 0) {
    if (c->m_maxbody >= 0 && size > c->m_maxbody - m_consumed) {
      // Chunks are counted against the cap a declared length meets at once.
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Chunked request body from [%s] beyond %lld bytes\n", c->m_peertext,
              (long long)c->m_maxbody);
      c->m_bodytoolarge = 1;
      return BRERR_NOSPACE;
    }
    c->m_contentlength = size;
    return BRERR_NONE;
  }
  if ((err = skipTrailer()) != BRERR_NONE) return err;
  m_lastchunk = 1;
  return BRERR_NONE;
}

bool ZVHTTPServerRequest::bufferedChunksAreBad() const {
  const unsigned char* p = m_client->m_frag;
  const int n = m_client->m_fraglen;
  int at = 0;
  for (;;) {
    const unsigned char* lf = (const unsigned char*)memchr(p + at, '\n', (size_t)(n - at));
    if (lf == NULL) return false;
    int linelen = (int)(lf - (p + at));
    if (linelen > 0 && p[at + linelen - 1] == '\r') linelen--;
    if (memchr(p + at, '\r', (size_t)linelen) != NULL) return true;
    int64_t size = 0;
    int badAt = 0;
    if (parse_chunk_size((const char*)p + at, chunkSizeLength(p + at, linelen), &size, &badAt) != BRERR_NONE)
      return true;
    at = (int)(lf - p) + 1;
    // The trailer is the reader's: its lines are dropped unread.
    if (size == 0 || (int64_t)(n - at) <= size) return false;
    at += (int)size;
    if (p[at] == '\n') {
      at++;
    } else if (p[at] != '\r') {
      return true;
    } else if (at + 1 == n) {
      return false;
    } else if (p[at + 1] != '\n') {
      return true;
    } else {
      at += 2;
    }
  }
}

brssize_t ZVHTTPServerRequest::readChunked(void* buf, brsize_t len) {
  if (m_lastchunk) return 0;
  if (m_client->m_bodytoolarge) return BRERR_NOSPACE;
  if (m_client->m_contentlength < 0) {
    brerror_t err = nextChunkSize();
    if (err != BRERR_NONE) return err;
    if (m_lastchunk) return 0;
  }
  return readChunkData(buf, len);
}

brssize_t ZVHTTPServerRequest::write(const void*, brsize_t) { return BRERR_INVAL; }

broff_t ZVHTTPServerRequest::seek(broff_t offset, int whence) {
  if ((whence == ZVSTREAM_SEEK_CUR && offset == 0) || (whence == ZVSTREAM_SEEK_SET && offset == m_consumed))
    return m_consumed;
  return BRERR_UNSUPPORTED;
}

brerror_t ZVHTTPServerRequest::sync() { return BRERR_NONE; }
brerror_t ZVHTTPServerRequest::close() { return BRERR_NONE; }

int64_t ZVHTTPServerRequest::sendTo(IZVStream* dst, broff_t len) {
  if (!m_client->m_chunked && m_consumed >= m_client->m_contentlength) return 0;
  return ZVStream__sendToHelper(this, dst, len);
}

// --- finishing -------------------------------------------------------------------------

brerror_t ZVHTTPServerRequest::drainChunked() {
  char* scratch = (char*)malloc(kDrainChunk);
  if (scratch == NULL) return BRERR_NOMEM;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "Consuming remaining %lld bytes of request...\n", (long long)m_client->m_contentlength);
  for (int i = 0; i < kMaxChunkedDrainReads && !m_lastchunk; i++)
    if (read(scratch, kDrainChunk) <= 0) break;
  free(scratch);
  return m_lastchunk ? BRERR_NONE : BRERR_IO;
}

brerror_t ZVHTTPServerRequest::drainLength() {
  char* scratch = (char*)malloc(kDrainChunk);
  if (scratch == NULL) return BRERR_NOMEM;
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "Consuming remaining %lld bytes of request...\n",
          (long long)(m_client->m_contentlength - m_consumed));
  brssize_t r;
  while ((r = read(scratch, kDrainChunk)) > 0) {
  }
  free(scratch);
  return r < 0 ? r : BRERR_NONE;
}

brerror_t ZVHTTPServerRequest::finalize(int noDrain) {
  if (m_client->m_chunked) {
    if (m_lastchunk) return BRERR_NONE;
    return noDrain ? BRERR_IO : drainChunked();
  }
  int64_t left = m_client->m_contentlength - m_consumed;
  if (left <= 0) return BRERR_NONE;
  if (noDrain || left > kMaxDrainLength) return BRERR_IO;
  return drainLength();
}

// --- request line and headers ------------------------------------------------------------

zvhttp_method_e ZVHTTPServerRequest::getMethod() { return m_client->m_method; }
const char* ZVHTTPServerRequest::getMethodAsString() { return ZVHTTPServer__methodName(m_client->m_method); }
const char* ZVHTTPServerRequest::getRequestPath() { return m_client->m_path; }
const char* ZVHTTPServerRequest::getHTTPHeader(const char* name) { return m_client->header(name); }

namespace {
struct IterateCtx {
  int (*fn)(void*, void*, void*);
  void* ctx;
};
int iterate_one(const void* key, void* data, void* ctx) {
  IterateCtx* it = static_cast<IterateCtx*>(ctx);
  return it->fn((void*)key, data, it->ctx);
}
}  // namespace

brerror_t ZVHTTPServerRequest::iterateHTTPHeaders(int (*fn)(void* name, void* value, void* ctx), void* ctx) {
  IterateCtx it = {fn, ctx};
  brht__foreach(m_client->m_headerindex, iterate_one, &it);
  return BRERR_NONE;
}

int ZVHTTPServerRequest::hasBody() { return m_client->m_chunked || m_client->m_contentlength > 0 ? 1 : 0; }

// The cookie named exactly name.  The header is split on ';' and each name
// trimmed: a cookie whose name only contains name, or a value that holds
// "name=", must not stand in for it (the session token travels this way).
int ZVHTTPServerRequest::getCookie(const char* name, char* buf, int size) {
  const char* cookies = m_client->header("Cookie");
  if (cookies == NULL || size <= 0) return 0;
  size_t namelen = strlen(name);
  const char* p = cookies;
  while (*p != '\0') {
    const char* end = strchr(p, ';');
    if (end == NULL) end = p + strlen(p);
    const char* n = p;
    while (n < end && (*n == ' ' || *n == '\t')) n++;
    const char* eq = (const char*)memchr(n, '=', (size_t)(end - n));
    if (eq != NULL) {
      const char* ne = eq;
      while (ne > n && (ne[-1] == ' ' || ne[-1] == '\t')) ne--;
      if ((size_t)(ne - n) == namelen && memcmp(n, name, namelen) == 0) {
        const char* v = eq + 1;
        const char* ve = end;
        while (v < ve && (*v == ' ' || *v == '\t')) v++;
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) ve--;
        return decode_cookie(v, (int)(ve - v), buf, size);
      }
    }
    p = *end == ';' ? end + 1 : end;
  }
  return 0;
}

const char* ZVHTTPServerRequest::getProtocol() { return m_client->m_stream != NULL ? "https" : "http"; }

// --- socket hand-off ---------------------------------------------------------------------

brerror_t ZVHTTPServerRequest::getSocket(int64_t* maxlen) {
  if (m_client->m_stream != NULL || m_client->m_s < 0) return -1;
  if (m_client->m_chunked) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Refusing to give socket to sendTo because we are chunked!\n");
    return -1;
  }
  int64_t left = m_client->m_contentlength - m_consumed;
  if (left <= 0) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING,
            "Refusing to give socket to sendTo because we have exceeded request len!\n");
    return -1;
  }
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "REQUEST: GIVING SENDTO MY SOCKET: %lld\n", (long long)m_client->m_s);
  if (*maxlen != 0 && (*maxlen < 0 || *maxlen > left)) {
    *maxlen = left;
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "   -- Setting maxlen to '%lld'\n", (long long)left);
  }
  return (brerror_t)m_client->m_s;
}

brerror_t ZVHTTPServerRequest::returnSocket(unsigned long sock, broff_t count) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)\n",
          (long long)m_client->m_s, (long long)sock, (long long)count);
  if (count >= 0) m_consumed += count;
  return BRERR_NONE;
}
