// zvfmtvqxcprobe: movie metadata through the probe helper.
#include "zvfmtvqxcprobe.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "brlog.h"
#include "brstr.h"
#include "brthread.h"
#include "brutil.h"
#include "pfbundle.h"
#include "zvfmtaac.h"
#include "zvdump.h"
#include "zvproperties.h"
#include "zvxcffout.h"

namespace {

// Matches movie files by path and gathers their metadata from that path, not from the bytes handed
// in. The factory's match looks up the helper's path, which the implementation it creates reads
// later without the lock, so matching must come before parsing. On the first slice that carries a
// path, the implementation runs the helper for the capture date, then a nested filter over the
// same file for the cover, reporting both through the sink it references. A failure in either step
// only leaves its item out.
const char kProbeLog[] = "VQXCPR";
const int kProbeWaitMs = 10000;

// Found once under the lock and never changed afterwards, so it is read
// without the lock once set.
char* g_vqxcProbePath = NULL;

// A function-local static is initialised once even when threads race to the first call, so all
// callers share one lock.
brmutex_s* probe_path_lock() {
  static brmutex_s* lock = brmutex__make("zvfmtvqxcprobe:probe path");
  return lock;
}

// No search of the current folder: a helper found there would be whatever
// lies where the process happened to start.
char* find_probe() {
  char path[1024];
  if (pfbundle__copyResourcePath("vqxc_probe", "bin", NULL, path, sizeof path) == BRERR_NONE) return strdup(path);
  char dir[1024];
  // Only a positive result goes on: back() below needs a non-empty string.
  if (ZVProperties__getProperty("installdir", dir, sizeof dir) > 0) {
    std::string p = dir;
    if (p.back() != '/' && p.back() != '\\') p += '/';
    p += "vqxc_probe";
    if (access(p.c_str(), F_OK) == 0) return strdup(p.c_str());
  }
  return NULL;
}

// The string stays owned by the global, so callers must not free it.
const char* probe_path() {
  brmutex__lock(probe_path_lock());
  if (g_vqxcProbePath == NULL) g_vqxcProbePath = find_probe();
  const char* p = g_vqxcProbePath;
  brmutex__unlock(probe_path_lock());
  return p;
}

bool is_movie(const char* path) {
  static const char* const videoExts[] = {"mov", "mp4", "m4v"};
  // The last dot decides: "a.b.MP4" gives "MP4" and matches, while "dir.mp4/clip" gives "mp4/clip"
  // and does not.
  const char* dot = strrchr(path, '.');
  if (dot == NULL) return false;
  for (const char* ext : videoExts)
    if (brstrcasecmp(dot + 1, ext) == 0) return true;
  return false;
}

class ZVFmtImplVQXCProbe : public ZVObjBase<IZVFormatImpl> {
 public:
  explicit ZVFmtImplVQXCProbe(IZVFormatImplSink* sink) : m_sink(sink), m_state(1) { m_sink->upref(); }
  BR_MUST_CHECK brerror_t parseSlice(ZVFormatImplInfo_t* info) override;

 protected:
  ~ZVFmtImplVQXCProbe() override { m_sink->dnref(); }
  void* ifcfor(zvtype_t) override { return NULL; }

 private:
  void doVQXCProbeFormat(const char* path);
  void doAacFormat(const char* path);
  void reportCover(IZVMap* items);

  IZVFormatImplSink* m_sink;
  // 1 until the helper has been started, then 2, so a further slice cannot run it again.
  int m_state;
};

brerror_t ZVFmtImplVQXCProbe::parseSlice(ZVFormatImplInfo_t* info) {
  if (m_state == 1 && info->path != NULL) {
    m_state = 2;
    doVQXCProbeFormat(info->path);
    doAacFormat(info->path);
  }
  // Finished in every case, even without a path or any item found.
  return BRERR_RANGE;
}

void ZVFmtImplVQXCProbe::doVQXCProbeFormat(const char* path) {
  ZVMap* doc = NULL;
  if (zvxcffout__runProbe(&doc, kProbeLog, g_vqxcProbePath, path, kProbeWaitMs) != BRERR_NONE) return;
  ZVMap__logMap(kProbeLog, BRLOG_SEVERITY_INFO, doc);
  // Both start as NULL because either lookup may fail or be skipped, and the releases at the end
  // test for that.
  ZVMap* format = NULL;
  ZVMap* meta = NULL;
  const char* date = NULL;
  if (doc->getAtKey("format", ZVTYPE_IID_IZVMAP, (void**)&format) == BRERR_NONE &&
      format->getAtKey("metadata", ZVTYPE_IID_IZVMAP, (void**)&meta) == BRERR_NONE)
    date = meta->getStringAtKey("date");
  int64_t ms;
  if (date != NULL && zvfmtvqxcprobe__parseDate(date, &ms) == BRERR_NONE) {
    time_t secs = (time_t)(ms / 1000);
    struct tm back;
    memset(&back, 0, sizeof back);
    gmtime_r(&secs, &back);
    __brlog(kProbeLog, BRLOG_SEVERITY_INFO, "VQXCPROBE DateTimeOriginal: '%s' --> %lld --> '%d-%d-%d %d:%d:%d\n", date,
            (long long)ms, back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour, back.tm_min,
            back.tm_sec);
    // The longest 64-bit decimal takes 20 characters and a terminator, so 32 bytes cannot truncate
    // it.
    char text[32];
    snprintf(text, sizeof text, "%lld", (long long)ms);
    brerror__discard(m_sink->notifyItemFound(ZVFMT_KEY_DATETIMEORIGINAL, ZVTYPE_STRING, text));  // 0 always
  }
  // The date text was obtained from meta and is used above, so the maps are released only now.
  if (meta != NULL) meta->dnref();
  if (format != NULL) format->dnref();
  doc->dnref();
}

void ZVFmtImplVQXCProbe::reportCover(IZVMap* items) {
  zvtype_t type = ZVTYPE_IID_IZVSTREAM;
  IZVStream* tn = NULL;
  if (items->getAtKey(ZVFMT_KEY_TN, &type, (void**)&tn) != BRERR_NONE || tn == NULL) return;
  IZVObjWithMimeType* typed = NULL;
  const char* mime = "";
  if (tn->getifc(ZVTYPE_IID_IZVOBJWITHMIMETYPE, (void**)&typed) == BRERR_NONE) mime = typed->getObjMimeType();
  __brlog(kProbeLog, BRLOG_SEVERITY_INFO, "VQXCPROBE (VIA AAC_PARSER) Embedded Thumbnail: '%s' --> '%s'\n",
          ZVFMT_KEY_TN, mime);
  // Only the picture goes on: the nested parse's title and movie time are
  // the MP4 reader's own findings, not the probe's.
  brerror__discard(m_sink->notifyItemFound(ZVFMT_KEY_TN, ZVTYPE_IID_IZVSTREAM, tn));  // 0 always
  // The MIME text is borrowed from this object, hence its release after the log line.
  if (typed != NULL) typed->dnref();
  tn->dnref();
}

void ZVFmtImplVQXCProbe::doAacFormat(const char* path) {
  __brlog(kProbeLog, BRLOG_SEVERITY_INFO, "--- ALSO USING AAC_PARSER: \"%s\"\n", path);
  IZVStream* file = NULL;
  if (ZVStream__newFromPath(&file, path, 0, ZVSTREAM_READ) != BRERR_NONE) return;
  IZVFormatParser* fp = NULL;
  // Binding the filter to the AAC factory keeps this nested parse from choosing the probe again
  // for the same path.
  if (ZVFmtParser__newWithFmtImplFact(file, ZVFmtImplFactAac, &fp) == BRERR_NONE) {
    // A read that fails part way still leaves what was found before it.
    const brerror_t rc = fp->doFPFinishParse();
    if (rc < 0)
      __brlog(kProbeLog, BRLOG_SEVERITY_WARNING, "AAC_PARSER stopped on a read error: %d (%s)\n", rc,
              brerror_tostring(rc));
    IZVMap* items = NULL;
    if (fp->getFPResultMap(&items) == BRERR_NONE) {
      reportCover(items);
      items->dnref();
    }
    // Releasing the stream first keeps close() from closing the file, which this method still
    // references. The close must precede the last dnref, as the implementation holds the filter
    // through its sink.
    brerror__discard(fp->releaseStream());  // 0 always
    brerror__discard(fp->close());          // 0 always: the stream was released
    fp->dnref();
  }
  file->dnref();
}

class ZVFmtImplFactVQXCProbeC : public IZVFormatImplFact {
 public:
  const char* getDesc() override { return "VQXCPROBE"; }
  BR_MUST_CHECK brerror_t matchFormat(ZVFormatImplInfo_t* info, IZVFormatImpl** out) override {
    // The path lookup comes first and also fills the global that doVQXCProbeFormat passes to the
    // helper.
    if (probe_path() == NULL || info->path == NULL || !is_movie(info->path)) return BRERR_INVAL;
    *out = new ZVFmtImplVQXCProbe(info->sink);
    info->used = 0;
    return BRERR_NONE;
  }
};

ZVFmtImplFactVQXCProbeC s_factVQXCProbe;

}  // namespace

IZVFormatImplFact* const ZVFmtImplFactVQXCProbe = &s_factVQXCProbe;

brerror_t zvfmtvqxcprobe__parseDate(const char* text, int64_t* ms) {
  int y, mo, d, h, mi, s, zone;
  // The seconds stop at the sign, which the last %d takes with the zone: "09+0200" gives 9 and
  // 200. A date ending in "Z" yields only six numbers and is refused.
  if (sscanf(text, "%d-%d-%dT%d:%d:%d%d", &y, &mo, &d, &h, &mi, &s, &zone) != 7) return BRERR_INVAL;
  struct tm t;
  memset(&t, 0, sizeof t);
  // struct tm counts years from 1900 and months from 0, so June 2012 becomes 112 and 5.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  const int64_t utc = brmktimegm(&t);
  if (utc == -1) return BRERR_INVAL;
  // +0530 is five hours and thirty minutes, not 5.3 hours.
  const int az = zone < 0 ? -zone : zone;
  // Zone -0330 gives az 330, so 3 * 60 + 30 = 210 minutes or 12600000 ms, which is added to reach
  // UTC; a zone east of Greenwich is subtracted, so 14:05:09+0200 becomes 12:05:09.
  const int64_t offset = ((int64_t)(az / 100) * 60 + az % 100) * 60000;
  *ms = utc - (zone < 0 ? -offset : offset);
  return BRERR_NONE;
}
