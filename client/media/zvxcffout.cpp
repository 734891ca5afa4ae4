// zvxcffout: reading the probe helper's document and ffmpeg's error output.
#include "zvxcffout.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <math.h>
#include <string.h>

#include "brlog.h"
#include "zvdump.h"
#include "zvfile.h"
#include "zvfork.h"
#include "zviter.h"
#include "zvjson.h"
#include "zvmap.h"

namespace {

const char kXcff[] = "ZVXCFF";
// The line buffer's full size. parseOutput requests at most kLineBuf - 1 - len bytes, so a line
// together with its terminator must fit in 4095 bytes.
const int kLineBuf = 4096;

// The fallback clock for ticks() and now(). Both functions ignore the context pointer, so they
// work with the NULL ctx the constructor sets.
int64_t system_ticks(void*) { return brthread__getticks(); }
int64_t system_now(void*) { return brthread__getnowtime(); }

// Copies the text from begin up to end (or its NUL) into out.
void copy_span(char* out, size_t size, const char* begin, const char* end) {
  // Text that is too long is cut rather than refused, with the last byte kept for the NUL. size
  // must be at least 1, because size - 1 would wrap around for 0.
  size_t n = end != NULL ? (size_t)(end - begin) : strlen(begin);
  if (n >= size) n = size - 1;
  memcpy(out, begin, n);
  out[n] = '\0';
}

// The codec's name is the first word: newer releases add the profile and the
// tag in brackets ("h264 (High) (avc1 / 0x31637661)").
void copy_codec(char* out, size_t size, const char* begin) {
  // The first comma, blank or opening bracket ends the name, so "h264 (High), yuv420p" gives
  // "h264". The line itself is not changed, and callers can still search it for the comma that
  // starts the parts.
  const char* end = begin + strcspn(begin, ", (");
  copy_span(out, size, begin, end);
  size_t n = strlen(out);
  while (n > 0 && out[n - 1] == ' ') out[--n] = '\0';
}

// Next comma-separated part, commas inside brackets kept ("yuv420p(tv,
// bt709)" is one part).  Leading blanks skipped; NULL at the end.
char* next_part(char** cursor) {
  // Works in place: the separating comma is overwritten with a NUL and the returned pointer points
  // into the caller's line. The line must therefore be writable and outlive the part.
  char* p = *cursor;
  if (p == NULL) return NULL;
  while (*p == ' ') p++;
  // Only the end of the text stops the walk. Two commas in a row give an empty part "", which
  // callers must tolerate.
  if (*p == '\0') return NULL;
  int depth = 0;
  char* q = p;
  for (; *q != '\0'; q++) {
    // Round and square brackets share one depth counter. A stray closing bracket is ignored
    // instead of taking the depth below zero, where no later comma would split. An unclosed
    // bracket makes the rest of the line one part.
    if (*q == '(' || *q == '[') depth++;
    if ((*q == ')' || *q == ']') && depth > 0) depth--;
    if (*q == ',' && depth == 0) break;
  }
  if (*q == ',') {
    *q = '\0';
    *cursor = q + 1;
  } else {
    *cursor = NULL;
  }
  return p;
}

// Adds the lowest bit, so 853 becomes 854 and 854 stays. Values here are never negative.
int round_up_even(int v) { return v + (v & 1); }

// Plausibility limits: ffmpeg's text comes from a source file's headers, so
// a number past these is refused rather than carried into int arithmetic.
const int64_t kMaxHours = 100000;      // about 11 years of media
const int64_t kMaxKbps = 2000000;      // 2 Gbit/s; times 1000 still fits an int
const int64_t kMaxDimension = 65535;   // the largest frame side any codec codes
const int64_t kMaxSampleRate = 10000000;
const int64_t kMaxChannels = 1024;
const double kMaxFrameRate = 1000000.0;

// A decimal number without sign at *at, at most limit: true with the value
// in *out and *at past its digits; false (and *at untouched) for no digit or
// a value over limit.  Leading blanks are skipped, as sscanf's "%d" did.
bool read_number(const char** at, int64_t limit, int64_t* out) {
  const char* p = *at;
  while (*p == ' ') p++;
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    // The limit is tested after each digit, so v never exceeds limit * 10 + 9 and cannot overflow
    // 64 bits, however long the digit run is. This holds for the limits used here, the largest
    // being INT32_MAX.
    v = v * 10 + (*p - '0');
    if (v > limit) return false;
  }
  *out = v;
  *at = p;
  return true;
}

// Like read_number, then the literal text sep must follow.
bool read_number_then(const char** at, int64_t limit, int64_t* out, const char* sep) {
  // Parsing runs on a copy of the cursor. When the number is fine but the separator is missing,
  // *at and *out stay as they were and the caller can try another form.
  const char* p = *at;
  int64_t v;
  if (!read_number(&p, limit, &v) || strncmp(p, sep, strlen(sep)) != 0) return false;
  *out = v;
  *at = p + strlen(sep);
  return true;
}

// "%d.%d" of old releases, "%d:%d" of newer ones ("0:1[0x2](und)").
void read_stream_id(const char* at, int* a, int* b) {
  *a = *b = -1;
  // Both ids are set or both stay -1. The limit of 0xffff keeps the printed "%d.%d" to 11
  // characters at most, which fits the 16-byte stream id fields.
  const char* p = at;
  int64_t x, y;
  if (!read_number(&p, 0xffff, &x) || (*p != '.' && *p != ':')) return;
  p++;
  if (!read_number(&p, 0xffff, &y)) return;
  *a = (int)x;
  *b = (int)y;
}

// "H:MM:SS" into seconds; minutes and seconds below 60 as ffmpeg prints them.
bool read_clock(const char** at, int64_t* secs) {
  // "00:01:30.50" gives 90 and leaves *at on ".50", which read_time goes on to read. "N/A" or a
  // negative time has no leading digit and fails. The largest result, 100000 * 3600 + 3599, still
  // fits an int.
  const char* p = *at;
  int64_t h, m, s;
  if (!read_number_then(&p, kMaxHours, &h, ":") || !read_number_then(&p, 59, &m, ":") || !read_number(&p, 59, &s))
    return false;
  *secs = h * 3600 + m * 60 + s;
  *at = p;
  return true;
}

// "time=10.50" of old releases, "time=00:00:10.50" of newer ones.
bool read_time(const char* at, int* secs, int* frac) {
  const char* p = at;
  int64_t s, f;
  if (read_clock(&p, &s)) {
    // A clock must have a fraction here; without one the whole time is refused. The comma
    // expression steps over the dot before the digits are read.
    if (*p != '.' || (p++, !read_number(&p, INT32_MAX, &f))) return false;
  } else {
    // read_clock leaves p alone on failure, but the restart makes the second attempt independent
    // of that. A colon anywhere later in the text rules out the plain seconds form.
    p = at;
    if (strchr(at, ':') != NULL || !read_number_then(&p, kMaxHours * 3600, &s, ".") ||
        !read_number(&p, INT32_MAX, &f))
      return false;
  }
  *secs = (int)s;
  *frac = (int)f;
  return true;
}

// "1280x720" and, when present, " [SAR 1:1 DAR 16:9]" (PAR in old
// releases): the displayed size, the width widened when the display aspect
// differs from the coded one, and then the sample aspect in *sarNum:*sarDen
// (left alone otherwise).  False when no size is there.
bool read_resolution(const char* part, int* w, int* h, int* sarNum, int* sarDen) {
  const char* p = part;
  int64_t cw, ch, p1, p2, d1, d2;
  if (!read_number_then(&p, kMaxDimension, &cw, "x") || !read_number(&p, kMaxDimension, &ch)) return false;
  *w = (int)cw;
  *h = (int)ch;
  // The coded size is already stored, so a missing or malformed aspect still counts as success and
  // leaves the size unwidened.
  if (!(strncmp(p, " [SAR ", 6) == 0 || strncmp(p, " [PAR ", 6) == 0)) return true;
  p += 6;
  if (!read_number_then(&p, kMaxDimension, &p1, ":") || !read_number_then(&p, kMaxDimension, &p2, " DAR ") ||
      !read_number_then(&p, kMaxDimension, &d1, ":") || !read_number_then(&p, kMaxDimension, &d2, "]") || d2 == 0 ||
      ch == 0)
    return true;
  // Exact in 64 bits: both products are below 2^32.
  if (cw * d2 == d1 * ch) return true;
  // The width is derived from the display aspect and the height: "720x576 [SAR 64:45 DAR 16:9]"
  // gives 16 * 576 / 9 = 1024, shown as 1024x576. The division is safe from zero because d2 was
  // checked above.
  const int64_t wide = d1 * ch / d2;
  if (wide > 0 && wide <= kMaxDimension) {
    *w = round_up_even((int)wide);
    if (p1 > 0 && p2 > 0) *sarNum = (int)p1, *sarDen = (int)p2;
  }
  return true;
}

// A probe document's number (a JSON string such as "1920" or "12.500000"):
// its whole part when at most limit, else 0.
int probe_number(const char* text, int64_t limit) {
  int64_t v = 0;
  // Only the leading digits count, so "12.500000" gives 12. NULL, a sign, other text or a value
  // over limit gives 0, which callers cannot tell from a real zero.
  if (text == NULL || !read_number(&text, limit, &v)) return 0;
  return (int)v;
}

}  // namespace

// --- the probe helper ------------------------------------------------------------

// A rotation in degrees, either sense, as 0, 90, 180 or 270 clockwise
// quarter turns' worth; a rotation between quarter turns counts as none
// (ffmpeg turns only by quarter turns and leaves others alone).
static int quarter_turns(double degrees) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. It also
  // keeps lround within what a long can hold.
  if (!(degrees > -1e6 && degrees < 1e6)) return 0;
  long whole = lround(degrees);
  if (fabs(degrees - (double)whole) > 0.01) return 0;
  whole %= 360;
  // The remainder of a negative number is negative in C++, so -90 becomes 270 here. A value of 45
  // passes this step and is turned into 0 by the test below.
  if (whole < 0) whole += 360;
  return whole % 90 == 0 ? (int)whole : 0;
}

int zvxcffout__displayedWidth(int codedWidth, int64_t num, int64_t den) {
  // These bounds also keep the product in range: a coded width and a num of at most 65535 each
  // stay below 2^32. For 720 at 32:27, 23040 / 27 rounds down to 853 and then goes up to 854.
  if (num <= 0 || den <= 0 || num == den || num > kMaxDimension || den > kMaxDimension) return codedWidth;
  const int64_t wide = (int64_t)codedWidth * num / den;
  return wide > 0 && wide <= kMaxDimension ? round_up_even((int)wide) : codedWidth;
}

// The probe's "32:27": widens the coded width to the displayed one (before
// any rotation, which turns the widened frame).
void ZVXCodeFFMPEGReader::takeSampleAspect(const char* sar) {
  const char* p = sar;
  int64_t num = 0, den = 0;
  // An aspect such as "0:1" parses, but zvxcffout__displayedWidth then returns the coded width and
  // nothing is changed.
  if (p == NULL || !read_number_then(&p, kMaxDimension, &num, ":") || !read_number(&p, kMaxDimension, &den)) return;
  const int wide = zvxcffout__displayedWidth(m_src.srcWidth, num, den);
  // The aspect is recorded only when the width really changed. A nonzero sarNum therefore means
  // that srcWidth is already the widened one.
  if (wide == m_src.srcWidth) return;
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed sample aspect %d:%d -> displayed width %d\n", (int)num, (int)den, wide);
  m_src.srcWidth = wide;
  m_src.sarNum = (int)num;
  m_src.sarDen = (int)den;
}

// Must run after the size is known and widened, since it swaps the sides in place: 1280x720 at 90
// degrees becomes 720x1280.
void ZVXCodeFFMPEGReader::takeRotation(double degrees) {
  if (m_src.parseFlags & ZVXCFF_HAVE_ROTATION) return;
  // Set before the angle is judged, so the first rotation seen is final even when it counts as 0.
  // A file may state its turn twice, as metadata and as a display matrix, and a second swap would
  // undo the first.
  m_src.parseFlags |= ZVXCFF_HAVE_ROTATION;
  m_src.rotation = quarter_turns(degrees);
  if (m_src.rotation == 90 || m_src.rotation == 270) {
    const int w = m_src.srcWidth;
    m_src.srcWidth = m_src.srcHeight;
    m_src.srcHeight = w;
  }
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed rotation: %d -> displayed %dx%d\n", m_src.rotation, m_src.srcWidth,
          m_src.srcHeight);
}

// The returned error comes from starting the child, getting its stream or parsing. The helper's
// exit status is collected but does not affect the result.
brerror_t zvxcffout__runProbe(ZVMap** doc, const char* domain, const char* helper, const char* path,
                              int waitMs) {
  __brlog(domain, BRLOG_SEVERITY_INFO, "--- USING VQXC_PROBE:\n");
  __brlog(domain, BRLOG_SEVERITY_INFO, "---    \"%s\" \"%s\"\n", helper, path);
  IZVFork2* child = NULL;
  brerror_t ret = ZVFork2__new(ZVFORK2_STDOUT, &child);
  if (ret != BRERR_NONE) return ret;
  static const char* const kNoEnv[] = {NULL};
  const char* argv[] = {helper, path, NULL};
  ZVMap* parsed = NULL;
  ret = child->run(argv, kNoEnv);
  if (ret == BRERR_NONE) {
    IZVStream* out = NULL;
    ret = child->getStream(2, &out);
    if (ret == BRERR_NONE) {
      // The output is read before the wait. A helper with more output than the pipe holds would
      // otherwise block on writing while this side waits for it to exit.
      ret = ZVJSON__parseStream(&parsed, out);
      brerror__discard(out->close());  // the read end: nothing to lose
      out->dnref();
    }
    int status = 0;
    if (child->waitExit(waitMs, &status) != BRERR_NONE) {
      // A probe that outlives its time is ended; -3 only when it already went.
      brerror__discard(child->kill(SIGTERM));
      const brerror_t reaped = child->waitExit(0, &status);
      if (reaped != BRERR_NONE)
        __brlog(domain, BRLOG_SEVERITY_WARNING, "--- VQXC_PROBE not reaped after SIGTERM: %d (%s)\n", reaped,
                brerror_tostring(reaped));
    }
  }
  child->dnref();
  // The caller's pointer is written on success alone, so it keeps its earlier value on every
  // failure.
  if (ret == BRERR_NONE) *doc = parsed;
  return ret;
}

ZVXCodeFFMPEGReader::ZVXCodeFFMPEGReader(ZVXCodeFFMPEGProc* proc, IZVTranscode* owner)
    : m_position(0),
      m_lastProgressTick(0),
      m_probeDoc(NULL),
      m_probeFormat(NULL),
      m_probeVideo(NULL),
      m_probeAudio(NULL),
      m_proc(proc),
      m_owner(owner),
      m_waitMs(10000),
      m_inVideo(false) {
  // Zeroed facts are a working start state: no parse flag is set, and the empty codec names tell
  // parseStreamLine that no stream has been chosen yet.
  memset(&m_src, 0, sizeof m_src);
  m_clock.ticks = NULL;
  m_clock.now = NULL;
  m_clock.ctx = NULL;
}

// Releases the counts the reader holds on the streams, the format and the document. m_proc and
// m_owner are borrowed and left alone.
ZVXCodeFFMPEGReader::~ZVXCodeFFMPEGReader() {
  ZVMap* maps[] = {m_probeAudio, m_probeVideo, m_probeFormat, m_probeDoc};
  for (ZVMap* m : maps)
    if (m != NULL) m->dnref();
}

// Each clock function falls back to the system on its own, so an owner may replace just one of the
// two.
int64_t ZVXCodeFFMPEGReader::ticks() { return (m_clock.ticks ? m_clock.ticks : system_ticks)(m_clock.ctx); }
int64_t ZVXCodeFFMPEGReader::now() { return (m_clock.now ? m_clock.now : system_now)(m_clock.ctx); }

void ZVXCodeFFMPEGReader::takeProbeStreams() {
  IZVIter* streams = NULL;
  if (m_probeDoc->getAtKey("streams", ZVTYPE_IID_IZVITER, (void**)&streams) != BRERR_NONE) return;
  for (;;) {
    // Reset on each round because getNext receives its address and could change it.
    zvtype_t type = ZVTYPE_IID_IZVMAP;
    IZVMap* elem = NULL;
    if (streams->getNext(&type, (void**)&elem) != BRERR_NONE) break;
    if (elem == NULL) continue;
    ZVMap* s = NULL;
    if (elem->getifc(ZVTYPE_IID_ZVMAP, (void**)&s) != BRERR_NONE) {
      elem->dnref();
      continue;
    }
    // The element's own count is given up here; from now on s holds the count that keeps the map
    // alive.
    elem->dnref();
    const char* codec = s->getStringAtKey("codec_name");
    const char* kind = s->getStringAtKey("codec_type");
    if (codec != NULL && kind != NULL && kind[0] == 'a' && m_probeAudio == NULL) {
      // The count on s passes to the member, so this branch skips the release at the bottom of the
      // loop. The same goes for the video branch.
      m_probeAudio = s;
      copy_span(m_src.audioCodec, sizeof m_src.audioCodec, codec, NULL);
      continue;
    }
    if (codec != NULL && kind != NULL && kind[0] == 'v' && m_probeVideo == NULL) {
      m_probeVideo = s;
      copy_span(m_src.videoCodec, sizeof m_src.videoCodec, codec, NULL);
      const char* w = s->getStringAtKey("width");
      const char* h = s->getStringAtKey("height");
      const char* d = s->getStringAtKey("duration");
      if (w != NULL) m_src.srcWidth = probe_number(w, kMaxDimension);
      if (h != NULL) m_src.srcHeight = probe_number(h, kMaxDimension);
      // The order matters: width and height first, then the aspect that widens the width, then the
      // rotation that swaps the sides. Rotating first would widen the wrong side.
      takeSampleAspect(s->getStringAtKey("sample_aspect_ratio"));
      if (d != NULL) m_src.duration = probe_number(d, kMaxHours * 3600);
      const char* r = s->getStringAtKey("rotation");
      if (r != NULL) takeRotation(strtod(r, NULL));
      continue;
    }
    // Reached by streams that were not chosen, such as subtitles or a second video stream.
    s->dnref();
  }
  streams->dnref();
}

brerror_t ZVXCodeFFMPEGReader::doVQXCProbeFormat(const char* probePath, const char* sourcePath) {
  ZVMap* doc = NULL;
  brerror_t ret = zvxcffout__runProbe(&doc, kXcff, probePath, sourcePath, m_waitMs);
  if (ret != BRERR_NONE) return ret;
  // A repeated probe replaces the document, whereas the format and stream maps from the first one
  // are kept because they are looked up only while still NULL.
  if (m_probeDoc != NULL) m_probeDoc->dnref();
  m_probeDoc = doc;
  ZVMap__logMap(kXcff, BRLOG_SEVERITY_INFO, doc);
  if (m_probeFormat == NULL && doc->getAtKey("format", ZVTYPE_IID_IZVMAP, (void**)&m_probeFormat) == BRERR_NONE) {
    const char* name = m_probeFormat->getStringAtKey("format_name");
    const char* rate = m_probeFormat->getStringAtKey("bit_rate");
    if (name != NULL) copy_span(m_src.formatName, sizeof m_src.formatName, name, NULL);
    // The limit is 2000000 * 1000 = 2000000000 bit/s, just under the largest int. A higher rate is
    // stored as 0.
    if (rate != NULL) m_src.srcBitrate = probe_number(rate, kMaxKbps * 1000);
  }
  ZVMapEntry_s* streams = doc->getAtKey("streams");
  // Facts taken from "format" stay in m_src even when this error is returned.
  if (streams == NULL) return BRERR_NOENT;
  takeProbeStreams();
  return BRERR_NONE;
}

// --- ffmpeg's own probe ------------------------------------------------------------

brerror_t ZVXCodeFFMPEGReader::doFormatFFMPEG(const char* ffmpegPath, const char* sourcePath, IZVStream* source) {
  const int64_t start = brthread__getticks();
  // "file:" keeps a source name from being read as an option or a protocol.
  char* input = NULL;
  if (sourcePath != NULL && asprintf(&input, "file:%s", sourcePath) < 0) return BRERR_NOMEM;
  // Without a path ffmpeg reads its standard input, and the source stream is passed to forkFFMPEG
  // to feed it. argv points into input, so input is freed only after the start.
  const char* argv[] = {ffmpegPath, "-i", input != NULL ? input : "-", NULL};
  IZVStream* err = NULL;
  brerror_t ret = m_proc->forkFFMPEG(argv, sourcePath != NULL ? NULL : source, &err);
  free(input);
  if (ret != BRERR_NONE) return ret;
  // Reads until ffmpeg closes its error output, so the child cannot block on a full pipe before
  // the wait below. A parse error is logged but does not become the result, which depends on how
  // the child ended.
  brerror_t parsed = parseOutput(1, err, NULL);
  if (parsed != BRERR_NONE)
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Failed to parse source format! %d (%s)\n", parsed,
            brerror_tostring(parsed));
  const int needed = ZVXCFF_HAVE_RESOLUTION | ZVXCFF_HAVE_DURATION;
  if ((m_src.parseFlags & needed) != needed) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Failed to parse source format -- needed bits: 0x%x!\n", m_src.parseFlags);
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Failed to parse source format! %d (%s)\n", -1, brerror_tostring(-1));
  }
  int status = 0;
  ret = m_proc->waitFFMPEG(m_waitMs, &status);
  if (ret == BRERR_TIMEDOUT) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING,
            "format ffmpeg invocation did not exit within 10 seconds! Killing it and retrying wait...\n");
    m_proc->killFFMPEG();
    // After the kill the wait has no time limit, so that the child is collected before its stream
    // is released.
    ret = m_proc->waitFFMPEG(-1, &status);
  }
  // For a child ended by a signal, status holds the signal number, so this case must come before
  // the exit code test.
  if (ret == BRERR_CANCELED) {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "ffmpeg format invocation received signal %d.\n", status);
  } else if (status > 1) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "External transcoder error! %d\n", status);
    ret = BRERR_FAULT;
  }
  brerror__discard(err->close());  // the child's error output, read to its end
  err->dnref();
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "[%s] took %llums ==> %d (%s)\n", ffmpegPath,
          (unsigned long long)(brthread__getticks() - start), ret, brerror_tostring(ret));
  return ret;
}

// --- the line reader ---------------------------------------------------------------

brerror_t ZVXCodeFFMPEGReader::handleLines(int mode, char* buf, int* len, ZVXCodeFFMPEGParse_t* parse) {
  // Handles each complete line in buf and moves the unfinished rest to the front. With "ab\ncd"
  // the line "ab" is parsed, "cd" moves to the start and *len becomes 2.
  int start = 0;
  for (int i = 0; i < *len; i++) {
    // ffmpeg rewrites its progress line with a bare carriage return, so that ends a line as well.
    // "\r\n" gives an extra empty line, which matches nothing in the parsers.
    if (buf[i] != '\r' && buf[i] != '\n') continue;
    buf[i] = '\0';
    char* line = buf + start;
    start = i + 1;
    __brlog(kXcff, BRLOG_SEVERITY_DEBUG1, "LINE: '%s'\n", line);
    brerror_t r = mode == 1 ? parseFormatLineFFMPEG(line) : parseProgressLineFFMPEG(line, parse);
    // Leaves the buffer uncompacted, with the handled lines still in it. The caller has to stop
    // reading after an error.
    if (r != BRERR_NONE) return r;
  }
  BRASSERT_METHOD(start >= 0 && start <= *len);
  memmove(buf, buf + start, (size_t)(*len - start));
  *len -= start;
  return BRERR_NONE;
}

brerror_t ZVXCodeFFMPEGReader::checkResultFile(ZVXCodeFFMPEGParse_t* parse, int64_t* lastCheck, int64_t* mtime) {
  // Looks at the file at most once a second. *lastCheck of 0 means never checked, which is why a
  // tick of 0 is stored as 1.
  const int64_t t = ticks();
  if (*lastCheck != 0 && t - *lastCheck < 1000) return BRERR_NONE;
  *lastCheck = t != 0 ? t : 1;
  ZVFile_stat_s st;
  // A negative *mtime means the file has not been seen yet. Until it exists, this check cannot
  // time out; only the silence limit applies.
  if (*mtime < 0) {
    if (ZVFile__stat_broken(parse->resultPath, &st) == BRERR_NONE) *mtime = st.mtime;
    return BRERR_NONE;
  }
  // The remembered time is tested first, so a file known to be fresh needs no new stat. Only when
  // that time is 600 s old is the file looked at again, and a newer change restarts the period.
  // File times are in seconds, hence the factor 1000.
  if (now() - *mtime * 1000 < ZVXCFF_STALE_FILE_MS) return BRERR_NONE;
  if (ZVFile__stat_broken(parse->resultPath, &st) != BRERR_NONE) return BRERR_NONE;
  *mtime = st.mtime;
  const int64_t age = now() - *mtime * 1000;
  if (age < ZVXCFF_STALE_FILE_MS) return BRERR_NONE;
  __brlog(kXcff, BRLOG_SEVERITY_ERROR, "FFMPEG_TIMEOUT: %llds elapsed with no change to output file: %s\n",
          (long long)(age / 1000), parse->resultPath);
  return BRERR_TIMEDOUT;
}

brerror_t ZVXCodeFFMPEGReader::parseOutput(int mode, IZVStream* output, ZVXCodeFFMPEGParse_t* parse) {
  char* buf = (char*)malloc(kLineBuf);
  if (buf == NULL) return BRERR_NOMEM;
  int len = 0;
  bool quiet = false;
  int64_t lastData = 0, lastCheck = 0, mtime = -1;
  brerror_t ret;
  for (;;) {
    // Tested before every read. A read that times out comes back round the loop, so a cancel is
    // noticed even while the child is silent.
    if (m_proc != NULL && m_proc->isCancelled()) {
      ret = BRERR_CANCELED;
      break;
    }
    brssize_t n = output->read(buf + len, (brsize_t)(kLineBuf - 1 - len));
    __brlog(kXcff, BRLOG_SEVERITY_DEBUG3, "READ: %d (%s)\n", (int)n, n > 0 ? "NO ERROR" : n == 0 ? "EOF" : brerror_tostring(n));
    if (n == 0 || (n < 0 && n != BRERR_TIMEDOUT && n != BRERR_TRYAGAIN)) {
      ret = n;
      break;
    }
    if (n < 0) {
      const int64_t t = ticks();
      // If nothing has arrived yet, the silence is timed from the first read that returned without
      // data, not from the call.
      if (!quiet) {
        quiet = true;
        lastData = t;
      } else if (t - lastData > ZVXCFF_STALL_LIMIT_MS) {
        __brlog(kXcff, BRLOG_SEVERITY_ERROR, "FFMPEG_TIMEOUT: %llds elapsed with nothing from stdout/stderr\n",
                (long long)((t - lastData) / 1000));
        ret = BRERR_TIMEDOUT;
        break;
      }
    } else {
      // Any data restarts the silence period. The flag is set as well, so that the next empty read
      // compares against this time instead of starting a new one.
      quiet = true;
      lastData = ticks();
      brlog_hexdump(kXcff, BRLOG_SEVERITY_DEBUG4, buf + len, n, 0);
      len += n;
      ret = handleLines(mode, buf, &len, parse);
      if (ret != BRERR_NONE) break;
      // A line that fills the whole buffer ends the reading.
      if (len >= kLineBuf - 1) break;
    }
    // Runs after data as well as after silence, so a child that keeps printing but no longer
    // writes its result file is still given up.
    if (parse != NULL && parse->resultPath != NULL) {
      ret = checkResultFile(parse, &lastCheck, &mtime);
      if (ret != BRERR_NONE) break;
    }
  }
  free(buf);
  return ret;
}

// --- progress lines ------------------------------------------------------------------

int ZVXCodeFFMPEGReader::progressTick(ZVXCodeFFMPEGParse_t* parse) {
  if (parse == NULL || parse->sink == NULL) return 0;
  // The duration comes from an earlier probe and is 0 when none found it. The position is the last
  // one parsed, in seconds.
  ZVTranscodeProgress p = {parse->one, parse->alsoone, m_src.duration, m_position};
  return parse->sink->notifyTranscodeProgress(m_owner, &p);
}

brerror_t ZVXCodeFFMPEGReader::parseProgressLineFFMPEG(char* line, ZVXCodeFFMPEGParse_t* parse) {
  if (parse == NULL || parse->sink == NULL) {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "%s\n", line);
    return BRERR_NONE;
  }
  const char* t = strstr(line, "time=");
  int secs, frac;
  // Lines without a readable time, including "time=N/A", are passed over without error and leave
  // the position as it was.
  if (t == NULL || !read_time(t + 5, &secs, &frac)) return BRERR_NONE;
  __brlog(kXcff, BRLOG_SEVERITY_DEBUG1, "Parsed time: %d.%d\n", secs, frac);
  // Updated even when the report below is held back, so a direct call to progressTick sends the
  // newest position.
  m_position = secs;
  const int64_t tick = ticks();
  if (m_lastProgressTick != 0 && tick - m_lastProgressTick < 1001) return BRERR_NONE;
  __brlog(kXcff, BRLOG_SEVERITY_DEBUG, "PROGRESS %llu: %d.%d\n", (unsigned long long)tick, secs, frac);
  m_lastProgressTick = tick != 0 ? tick : 1;
  // A nonzero answer goes back through handleLines and parseOutput and ends the reading, which
  // lets the sink stop it.
  return progressTick(parse);
}

// --- probe lines ---------------------------------------------------------------------

void ZVXCodeFFMPEGReader::parseVideoParts(char* parts) {
  char* cursor = parts;
  for (char* part = next_part(&cursor); part != NULL; part = next_part(&cursor)) {
    __brlog(kXcff, BRLOG_SEVERITY_DEBUG3, "Checking part: '%s'\n", part);
    // Parts are tried as a size until one fits, and only later parts are tried as a frame rate. In
    // "yuv420p, 1280x720, 25 fps, 25 tbr" the second part gives the size and the fourth the rate.
    if (!(m_src.parseFlags & ZVXCFF_HAVE_RESOLUTION)) {
      int w, h;
      if (read_resolution(part, &w, &h, &m_src.sarNum, &m_src.sarDen)) {
        m_src.srcWidth = w;
        m_src.srcHeight = h;
        m_src.parseFlags |= ZVXCFF_HAVE_RESOLUTION;
        __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed source resolution: %dx%d\n", w, h);
      }
    } else if (!(m_src.parseFlags & ZVXCFF_HAVE_FRAMERATE)) {
      float rate;
      // sscanf returns 1 for "25 fps" too, because the number matched. %n is reached only after "
      // tbr", so end still being 0 shows that the unit was missing.
      int end = 0;
      // The bound keeps the conversion to int defined ("1e30 tbr").
      if (sscanf(part, "%f tbr%n", &rate, &end) == 1 && end > 0 && rate >= 0 && rate <= kMaxFrameRate) {
        // The fraction is dropped: 23.98 is stored as 23.
        m_src.frameRate = (int)rate;
        m_src.parseFlags |= ZVXCFF_HAVE_FRAMERATE;
        __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed source frame rate: %.2f\n", rate);
      }
    }
  }
}

void ZVXCodeFFMPEGReader::parseAudioParts(char* parts) {
  char* cursor = parts;
  for (char* part = next_part(&cursor); part != NULL; part = next_part(&cursor)) {
    __brlog(kXcff, BRLOG_SEVERITY_DEBUG3, "Checking part: '%s'\n", part);
    // The channel layout is expected in the part right after the sample rate, as in "48000 Hz,
    // stereo, fltp". Parts before the rate are not considered for it.
    if (!(m_src.parseFlags & ZVXCFF_HAVE_SAMPLERATE)) {
      const char* p = part;
      int64_t hz;
      if (read_number_then(&p, kMaxSampleRate, &hz, " Hz")) {
        m_src.sampleRate = (int)hz;
        m_src.parseFlags |= ZVXCFF_HAVE_SAMPLERATE;
        __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed sample freq: %d\n", (int)hz);
      }
    } else if (!(m_src.parseFlags & ZVXCFF_HAVE_CHANNELS)) {
      int n = 0;
      if (strncmp(part, "st", 2) == 0)
        n = 2;
      else if (strncmp(part, "mo", 2) == 0)
        n = 1;
      else
        n = probe_number(part, kMaxChannels);
      m_src.channels = n;
      // Set even when no count was found. Otherwise a later part such as "128 kb/s" would be read
      // as 128 channels.
      m_src.parseFlags |= ZVXCFF_HAVE_CHANNELS;
      if (n < 1)
        __brlog(kXcff, BRLOG_SEVERITY_INFO, "Failed to parse channels!\n");
      else
        __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed channels: %d\n", n);
    }
  }
}

// Only the first video and the first audio stream count, as with the probe
// helper: a cover picture is a second video stream and must not replace the
// codec of the movie itself.
void ZVXCodeFFMPEGReader::parseStreamLine(char* line) {
  int a, b;
  // The caller must have found "Stream #" in the line already, since the result of strstr is used
  // unchecked. 8 is the length of that text.
  read_stream_id(strstr(line, "Stream #") + 8, &a, &b);
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed stream ID: %d.%d\n", a, b);
  char* v = strstr(line, "Video: ");
  // Cleared on every stream line, so rotation lines that follow an audio stream or a second video
  // stream are not applied to the chosen one.
  m_inVideo = false;
  if (v != NULL) {
    if (m_src.videoCodec[0] != '\0') return;
    m_inVideo = true;
    copy_codec(m_src.videoCodec, sizeof m_src.videoCodec, v + 7);
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed video format: '%s'\n", m_src.videoCodec);
    snprintf(m_src.videoStreamId, sizeof m_src.videoStreamId, "%d.%d", a, b);
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Saved video stream ID: %s\n", m_src.videoStreamId);
    // The codec is copied before this point because parseVideoParts cuts the line up with NULs.
    char* comma = strchr(v + 7, ',');
    if (comma != NULL) parseVideoParts(comma + 1);
    return;
  }
  char* au = strstr(line, "Audio:");
  if (au == NULL || m_src.audioCodec[0] != '\0') return;
  char* codec = au + 6;
  while (*codec == ' ') codec++;
  copy_codec(m_src.audioCodec, sizeof m_src.audioCodec, codec);
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed audio format: '%s'\n", m_src.audioCodec);
  snprintf(m_src.audioStreamId, sizeof m_src.audioStreamId, "%d.%d", a, b);
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Saved audio stream ID: %s\n", m_src.audioStreamId);
  char* comma = strchr(codec, ',');
  if (comma != NULL) parseAudioParts(comma + 1);
}

brerror_t ZVXCodeFFMPEGReader::parseFormatLineFFMPEG(char* line) {
  const char* input = strstr(line, "Input #");
  if (input != NULL) {
    // The name lies between the first two ", " pairs. In "Input #0, mov,mp4,m4a, from 'x'" the
    // commas without a blank do not split, so the result is "mov,mp4,m4a".
    const char* a = strstr(input, ", ");
    const char* b = a != NULL ? strstr(a + 2, ", ") : NULL;
    if (b != NULL) {
      copy_span(m_src.formatName, sizeof m_src.formatName, a + 2, b);
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed file format: '%s'\n", m_src.formatName);
      return BRERR_NONE;
    }
  }
  if (strstr(line, "Stream #") != NULL) {
    parseStreamLine(line);
    return BRERR_NONE;
  }
  // The rotation follows the stream's line, with its metadata and side data.
  if (m_inVideo && (m_src.parseFlags & ZVXCFF_HAVE_RESOLUTION)) {
    const char* num = NULL;
    const char* rot = strstr(line, "displaymatrix: rotation of ");
    const char* text = line + strspn(line, " ");
    if (rot != NULL) {
      num = rot + strlen("displaymatrix: rotation of ");
    } else if (strncmp(text, "rotate ", 7) == 0 && strchr(text, ':') != NULL) {
      num = strchr(text, ':') + 1;
    }
    char* end = NULL;
    const double degrees = num != NULL ? strtod(num, &end) : 0;
    // strtod leaves end at num when it finds no number. Such a line does not use up the single
    // rotation and goes on to the checks below.
    if (num != NULL && end != num) {
      takeRotation(degrees);
      return BRERR_NONE;
    }
  }
  const char* d = strstr(line, "Duration:");
  const char* blank = d != NULL ? strchr(d, ' ') : NULL;
  int64_t secs;
  // No return follows, because ffmpeg prints the bit rate on the same line: "Duration:
  // 00:01:30.50, start: 0.000000, bitrate: 1205 kb/s" gives 90 seconds here and 1205000 bit/s
  // below. "N/A" leaves the flag unset, so a later line can still supply the value.
  if (blank != NULL && !(m_src.parseFlags & ZVXCFF_HAVE_DURATION) && read_clock(&blank, &secs)) {
    m_src.duration = (int)secs;
    m_src.parseFlags |= ZVXCFF_HAVE_DURATION;
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed duration: %ds\n", m_src.duration);
  }
  const char* br = strstr(line, "bitrate:");
  blank = br != NULL ? strchr(br, ' ') : NULL;
  int64_t kbps;
  if (blank != NULL && !(m_src.parseFlags & ZVXCFF_HAVE_BITRATE) && read_number(&blank, kMaxKbps, &kbps)) {
    m_src.srcBitrate = (int)(kbps * 1000);
    m_src.parseFlags |= ZVXCFF_HAVE_BITRATE;
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Parsed bitrate: %lld kb/s\n", (long long)kbps);
  }
  return BRERR_NONE;
}
