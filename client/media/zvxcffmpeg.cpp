// zvxcffmpeg: making video renditions with ffmpeg.
#include "zvxcffmpeg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brlog.h"
#include "brstr.h"
#include "pfbundle.h"
#include "qtfaststart.h"
#include "zvfile.h"
#include "zvobj.h"
#include "zvproperties.h"

namespace {

const char kXcff[] = "ZVXCFF";
// Longest side of an MP4 whose request lacks a width or a height, and the size above which
// decoding may be halved. An explicit box may exceed it.
const int kBox = 480;
const int kPathBuf = 500;

// Adds the lowest bit: 271 becomes 272 and 270 stays. 4:2:0 video stores colour at half the width
// and height, so both sides of a frame must be even.
int round_up_even(int v) { return v + (v & 1); }

char* dup_or_null(const char* s) { return s != NULL ? strdup(s) : NULL; }

// Returns the path without its last slash: "/opt/x/ffmpeg" gives "/opt/x" and a bare name gives
// ".". For "/ffmpeg" the result is empty, which still works because findFFMPEG appends "/" itself.
std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Tests existence alone; whether the file can be run or read shows later, when it is used.
bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string with_slash(const char* folder) {
  std::string f = folder;
  if (f.empty() || (f.back() != '/' && f.back() != '\\')) f += '/';
  return f;
}

}  // namespace

// --- decisions ---------------------------------------------------------------------

brerror_t zvxcffmpeg__getScaledRes(ZVXCodeFFMPEGDecisions* d, int crop) {
  // Copies taken up front, because the crop branch overwrites srcWidth and srcHeight while the log
  // lines and ratios still need the original numbers.
  const int W = d->srcWidth, H = d->srcHeight, w = d->boxWidth, h = d->boxHeight;
  if (W == 0 || H == 0) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Can't scale image\n");
    return BRERR_INVAL;
  }
  // A crop is a thumbnail, which is the box's square whatever the source's
  // size, as a picture's is: a small movie is cropped and enlarged.
  if ((w == 0 && h == 0) || (!crop && W <= w && H <= h)) {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Not scaling %dx%d -> %dx%d\n", W, H, w, h);
    // The box is not filled here: a 320x241 source in a 480x480 box stays 320x242, changed only by
    // the rounding to even.
    d->finalWidth = round_up_even(W);
    d->finalHeight = round_up_even(H);
    return BRERR_NONE;
  }
  if (crop) {
    // The square takes the shorter side and is centred on the longer one. For 1920x1080 the side
    // is 1080 and the offset (1920 - 1080) / 2 = 420, stored in cropLeft. An odd offset such as 1
    // becomes 2, so the square can sit one pixel off centre.
    const int side = W < H ? W : H;
    const int offset = round_up_even(((W > H ? W : H) - side) / 2);
    if (W > H)
      d->cropLeft = offset;
    else
      d->cropTop = offset;
    // From here the source size means the cut square, which both the "-s" test and the crop filter
    // rely on. The result is a square of the box's width; the box's height plays no part.
    d->srcWidth = d->srcHeight = side;
    d->finalWidth = d->finalHeight = round_up_even(w);
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Scaling and cropping image %dx%d -> %dx%d\n", d->cropLeft, d->cropTop, w, w);
    return BRERR_NONE;
  }
  const float sw = (float)w / (float)W, sh = (float)h / (float)H;
  // The smaller ratio keeps the whole picture inside the box without distortion. For 1920x1080 in
  // 480x480 the ratios are 0.25 and 0.44; 0.25 wins and gives 480x270. Rounding to even may then
  // exceed an odd box side by one pixel.
  const float s = sw < sh ? sw : sh;
  d->finalWidth = round_up_even((int)((float)W * s));
  d->finalHeight = round_up_even((int)((float)H * s));
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Scaling image %dx%d -> %dx%d\n", W, H, d->finalWidth, d->finalHeight);
  return BRERR_NONE;
}

namespace {

// Settles what is special to MP4 before the general scaling rule runs: the default bit rate,
// halvings during decoding, and a box when the request gave none. It sets the final size only in
// that last case, and zvxcffmpeg__decide reads a non-zero final size as finished.
void decide_mp4(const ZVXCodeFFMPEGFacts& facts, const ZVXCodeFFMPEGRequest& req, ZVXCodeFFMPEGDecisions* d) {
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "--- CHECKING BEST XCODE OPTION '%s' '%s'\n", facts.formatName, facts.videoCodec);
  if (d->targetBitrate == 0) d->targetBitrate = 384000;
  const char* codec = facts.videoCodec;
  if (strcmp(codec, "mjpeg") == 0 ||
      (req.accelmpeg && (strncmp(codec, "mpeg", 4) == 0 || strcmp(codec, "h264") == 0))) {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "---    ACCELERATE VIA DECODE SCALE\n");
    // Each pass halves both sides and counts one "-lowres" step: 1920x1080 goes to 960x540, then
    // 480x270, with lowres 2. From here srcWidth and srcHeight describe the halved frame, so all
    // later sizes are relative to it.
    while (d->srcWidth > kBox || d->srcHeight > kBox) {
      d->srcWidth /= 2;
      d->srcHeight /= 2;
      d->lowres++;
    }
  }
  // One missing side is enough to discard the requested box and derive a new one from the source,
  // already halved if that applied.
  if (d->boxWidth == 0 || d->boxHeight == 0) {
    int bw = d->srcWidth, bh = d->srcHeight;
    if (bw > kBox || bh > kBox) {
      if (bw >= bh) {
        // Integer arithmetic with the aspect ratio scaled by 4096. For 1280x720 the ratio is 720 *
        // 4096 / 1280 = 2304, and 2304 * 480 / 4096 gives a height of 270. The multiplication has
        // to come before the division, or the ratio would truncate to 0. bh is computed before bw
        // is overwritten.
        bh = (bh * 4096 / bw) * kBox / 4096;
        bw = kBox;
      } else {
        bw = (bw * 4096 / bh) * kBox / 4096;
        bh = kBox;
      }
    }
    d->boxWidth = bw;
    d->boxHeight = bh;
    // With an unknown source size these stay 0, so zvxcffmpeg__decide goes on to the scaling rule,
    // which reports the error.
    d->finalWidth = round_up_even(bw);
    d->finalHeight = round_up_even(bh);
  }
  // These branches only log. Every field of d is settled by this point, and the facts are printed
  // as probed, before any halving.
  if (strncmp(facts.formatName, "mov,", 4) == 0 && strcmp(codec, "h264") == 0) {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "---    MP4,h264 -- %d x %d (bitrate %d)\n", facts.srcWidth, facts.srcHeight,
            facts.srcBitrate);
    if (facts.srcWidth > kBox || facts.srcHeight > kBox || facts.srcBitrate > 300000)
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "---    MP4,h264 -- Need to downscale or downrate!\n");
    else
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "---    MP4,h264 -- Accelerate via streamify\n");
  } else {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "---    Unsupported acceleration\n");
  }
}

}  // namespace

// Starts from a cleared result, copies the inputs that later steps modify, lets the MP4 rules run,
// and calls the scaling rule unless those rules already fixed the output size. It uses nothing but
// its arguments, so equal facts and requests give equal decisions.
brerror_t zvxcffmpeg__decide(const ZVXCodeFFMPEGFacts& facts, const ZVXCodeFFMPEGRequest& req,
                             ZVXCodeFFMPEGDecisions* d) {
  memset(d, 0, sizeof *d);
  d->srcWidth = facts.srcWidth;
  d->srcHeight = facts.srcHeight;
  d->boxWidth = req.reqWidth;
  d->boxHeight = req.reqHeight;
  d->targetBitrate = req.targetBitrate;
  if (req.mp4) decide_mp4(facts, req, d);
  if (d->finalWidth != 0 && d->finalHeight != 0) return BRERR_NONE;
  brerror_t r = zvxcffmpeg__getScaledRes(d, req.crop);
  if (r != BRERR_NONE)
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Failed to calculate scaled resolution! %d (%s)\n", r, brerror_tostring(r));
  return r;
}

// --- the argument list -------------------------------------------------------------

std::vector<std::string> zvxcffmpeg__logicalArgs(const char* ffmpeg, const char* source, const char* preset,
                                                 const char* result, const ZVXCodeFFMPEGFacts& facts,
                                                 const ZVXCodeFFMPEGRequest& req, const ZVXCodeFFMPEGDecisions& d) {
  // ffmpeg ties options to the file that follows them, so the order is fixed: "-lowres" before
  // "-i" acts on the input, everything after it on the output, and the result path comes last.
  // "-y" is needed because makeTempPath has already created the output file, and ffmpeg would
  // otherwise ask before overwriting it.
  std::vector<std::string> a = {ffmpeg, "-y"};
  if (d.lowres > 0) a.insert(a.end(), {"-lowres", std::to_string(d.lowres)});
  a.insert(a.end(), {"-i", source != NULL ? source : "-"});
  if (!req.mp4) {
    // A still is one video frame written as JPEG with the audio left out. None of the rate,
    // duration or preset settings below apply to it.
    a.insert(a.end(), {"-f", "mjpeg", "-an", "-r", "1", "-vframes", "1"});
  } else {
    a.insert(a.end(), {"-f", "mp4", "-vcodec", "libx264"});
    if (preset != NULL) a.insert(a.end(), {"-fpre", preset});
    if (req.durationLimit > 0) a.insert(a.end(), {"-t", std::to_string(req.durationLimit)});
    // The bit rate is only ever lowered. A 2000000 bit/s source is held to 384000, while one at
    // 300000 gets no "-b", as asking for more would add size without adding detail. An unknown
    // source rate of 0 also leaves the option out.
    if (d.targetBitrate > 0 && d.targetBitrate < facts.srcBitrate)
      a.insert(a.end(), {"-b", std::to_string(d.targetBitrate)});
    else if (d.targetBitrate > 0)
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "Not overriding source bitrate! %d < %d\n", facts.srcBitrate, d.targetBitrate);
    // The two high frame rates are halved, 59 to 29.97 and 60 to 30. Any other rate, or one the
    // probe did not find, is left to ffmpeg.
    if (facts.parseFlags & ZVXCFF_HAVE_FRAMERATE) {
      if (facts.frameRate == 59) a.insert(a.end(), {"-r", "29.97"});
      if (facts.frameRate == 60) a.insert(a.end(), {"-r", "30"});
    }
    const bool rateKnown = (facts.parseFlags & ZVXCFF_HAVE_SAMPLERATE) != 0;
    // A known rate from 22000 to 44100 is kept, so 32000 stays 32000. Anything outside, such as
    // 48000 or 8000, and an unknown rate become 44100.
    if (rateKnown && facts.sampleRate >= 22000 && facts.sampleRate <= 44100)
      a.insert(a.end(), {"-ar", std::to_string(facts.sampleRate)});
    else
      a.insert(a.end(), {"-ar", "44100"});
    // Multichannel sound is mixed down to stereo and mono stays mono. Without a known channel
    // count ffmpeg decides.
    if (facts.parseFlags & ZVXCFF_HAVE_CHANNELS) a.insert(a.end(), {"-ac", facts.channels >= 2 ? "2" : "1"});
  }
  if (d.cropLeft > 0)
    a.insert(a.end(), {"-cropleft", std::to_string(d.cropLeft), "-cropright", std::to_string(d.cropLeft)});
  if (d.cropTop > 0)
    a.insert(a.end(), {"-croptop", std::to_string(d.cropTop), "-cropbottom", std::to_string(d.cropTop)});
  // Sizes are compared with the source after halving and crop. If halving alone reaches the
  // target, as with 1920x1080 halved twice to 480x270, no "-s" is written;
  // zvxcffmpeg__translateArgs adds the scale itself when it has to drop the halving.
  if (d.finalWidth > 0 && d.finalHeight > 0 && d.finalWidth != d.srcWidth && d.finalHeight != d.srcHeight)
    a.insert(a.end(), {"-s", std::to_string(d.finalWidth) + "x" + std::to_string(d.finalHeight)});
  a.push_back(result);
  return a;
}

namespace {

// Halving while decoding is honoured by the MJPEG decoder only.
bool lowres_applies(const ZVXCodeFFMPEGFacts& facts) { return strcmp(facts.videoCodec, "mjpeg") == 0; }

std::string size_text(int w, int h) { return std::to_string(w) + ":" + std::to_string(h); }

}  // namespace

// Walks the classic list once, copying or renaming options and collecting crop and size, then
// builds a single "-vf" filter chain from what it collected. It must get the facts and decisions
// that produced the list, since the filter takes its sizes from them and not from the text.
std::vector<std::string> zvxcffmpeg__translateArgs(const std::vector<std::string>& logical,
                                                   const ZVXCodeFFMPEGFacts& facts, const ZVXCodeFFMPEGDecisions& d) {
  std::vector<std::string> a;
  bool mp4 = false, scaled = false, cropped = false, droppedLowres = false;
  int cropL = 0, cropT = 0;
  // The last element is the output path and is kept out of the loop, so a path that looks like an
  // option is not translated. The list must hold at least that element, or the subtraction wraps
  // around.
  const size_t outputAt = logical.size() - 1;
  for (size_t i = 0; i < outputAt; i++) {
    const std::string& arg = logical[i];
    // An option counts as having a value only if that value lies before the output path; otherwise
    // the path would be swallowed as its value.
    const bool hasValue = i + 1 < outputAt;
    if (arg == "-lowres" && hasValue) {
      if (lowres_applies(facts)) {
        a.insert(a.end(), {arg, logical[i + 1]});
      } else {
        // Remembered because the decoder will now deliver full-size frames, which the scale filter
        // has to shrink instead.
        droppedLowres = true;
      }
      i++;
    } else if (arg == "-i" && hasValue) {
      const std::string& src = logical[i + 1];
      // A bare "-" stands for standard input and must stay as it is; with the prefix it would name
      // a file called "-".
      a.insert(a.end(), {"-i", src == "-" ? src : "file:" + src});
      i++;
    } else if (arg == "-b" && hasValue) {
      a.insert(a.end(), {"-b:v", logical[i + 1]});
      i++;
    } else if ((arg == "-cropleft" || arg == "-croptop") && hasValue) {
      (arg == "-cropleft" ? cropL : cropT) = atoi(logical[i + 1].c_str());
      cropped = true;
      i++;
    } else if ((arg == "-cropright" || arg == "-cropbottom") && hasValue) {
      // The right and bottom margins are skipped: the crop filter takes a width, a height and the
      // top left corner, which already fix the other two edges.
      i++;
    } else if (arg == "-s" && hasValue) {
      // The text of the size is dropped, as finalScale is built from the same finalWidth and
      // finalHeight that produced it.
      scaled = true;
      i++;
    } else {
      // The encoder's name marks an MP4 request; the still's list does not contain it. Everything
      // not matched above passes through unchanged and in order.
      if (arg == "libx264") mp4 = true;
      a.push_back(arg);
    }
  }
  if (mp4) a.insert(a.end(), {"-pix_fmt", "yuv420p"});
  // Scaling is due when a size was asked for, or when a dropped halving leaves frames larger than
  // planned. In the second case the list holds no "-s", because the sizes matched on the
  // assumption that halving worked.
  const bool needScale = scaled || (droppedLowres && d.finalWidth > 0 && d.finalHeight > 0);
  const std::string finalScale = "scale=" + size_text(d.finalWidth, d.finalHeight);
  std::string filter;
  // Crop and scale are in displayed pixels.  An anamorphic frame is made
  // square first when it is cropped or kept at its size; when it is only
  // scaled, that one scale squares it.  Either way the rendition says its
  // pixels are square, or players would widen it a second time.
  const bool anamorphic = zvxcffout__anamorphic(facts);
  if (anamorphic && (cropped || !needScale)) {
    // When the decoder really halves, the frames reach the filter already reduced, so the squared
    // size must shrink as well: facts of 1920x1080 with lowres 2 give 480x270. Otherwise the shift
    // is 0 and the full size is used.
    const int shift = lowres_applies(facts) ? d.lowres : 0;
    filter = "scale=" + size_text(round_up_even(facts.srcWidth >> shift), round_up_even(facts.srcHeight >> shift)) +
             ",setsar=1";
  }
  // Crop has to precede the scale, since its numbers are in source pixels. A 1920x1080 source with
  // square pixels and a 100x100 thumbnail gives "crop=1080:1080:420:0,scale=100:100".
  if (cropped) {
    filter += filter.empty() ? "" : ",";
    // The square's side, not what the even offsets leave: an odd margin
    // would otherwise leave a frame a pixel narrower than it is high.
    filter += "crop=" + size_text(d.srcWidth, d.srcHeight) + ":" + std::to_string(cropL) + ":" + std::to_string(cropT);
  }
  if (needScale) filter += (filter.empty() ? "" : ",") + finalScale;
  if (anamorphic && needScale && !cropped) filter += ",setsar=1";
  if (!filter.empty()) a.insert(a.end(), {"-vf", filter});
  a.push_back(logical[outputAt]);
  return a;
}

// --- the transcoder ----------------------------------------------------------------

namespace {

// One conversion and the stream over its result. The constructor only records the request;
// doParseFormat probes and decides, doTranscode runs ffmpeg and opens the finished file, and read,
// seek and sendTo then forward to that file. close deletes the files, after which those three
// answer BRERR_BUSY again.
class ZVXCodeFFMPEG : public ZVObjBase<IZVTranscodeImpl> {
 public:
  ZVXCodeFFMPEG(const ZVXCodeFFMPEGParams_s* params, IZVStream* source);

  brssize_t read(void* buf, brsize_t len) override;
  brssize_t write(const void*, brsize_t) override { return unsupported("write"); }
  broff_t seek(broff_t offset, int whence) override;
  BR_MUST_CHECK brerror_t sync() override { return unsupported("sync"); }
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  BR_MUST_CHECK brerror_t getFormatValue(const char* key, char* buf, unsigned len) override;
  BR_MUST_CHECK brerror_t doParseFormat() override;
  BR_MUST_CHECK brerror_t doTranscode(IZVTranscodeEventSink* sink, IZVStream* out) override;
  BR_MUST_CHECK brerror_t cancelTranscode() override;
  // Also serves as a type tag: zvtranscode__createTranscodeFFMPEG compares this pointer before it
  // casts a previous transcoder to this class.
  ZVTranscodeFactory_t getFactory() override { return zvtranscode__createTranscodeFFMPEG; }

  // What the factory's reuse rule compares.
  const char* sourcePath() const { return m_srcPath; }
  const char* destMime() const { return m_destMime; }
  int finalWidth() const { return m_d.finalWidth; }
  int finalHeight() const { return m_d.finalHeight; }
  bool cropped() const { return m_crop != 0; }

 protected:
  ~ZVXCodeFFMPEG() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  BR_MUST_CHECK brerror_t unsupported(const char* what) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "%s unsupported!\n", what);
    return BRERR_INVAL;
  }
  // Reads m_destMime, so the constructor may call it only once that member is set.
  bool mp4() const { return strcmp(m_destMime, "video/mp4") == 0; }
  // The flag lives in m_proc, where cancelTranscode sets it, and doTranscode polls it between its
  // steps.
  bool cancelled() { return m_proc.isCancelled() != 0; }
  BR_MUST_CHECK brerror_t makeTempPath();
  BR_MUST_CHECK brerror_t findFFMPEG();
  BR_MUST_CHECK brerror_t probe();
  BR_MUST_CHECK brerror_t doTranscodeFFMPEG(IZVTranscodeEventSink* sink);
  BR_MUST_CHECK brerror_t waitAndReap(brerror_t readRet);
  void moveIndexToFront();
  BR_MUST_CHECK brerror_t openResult();

  char* m_srcPath;
  char* m_destMime;
  int m_crop;
  IZVStream* m_pipeSource;  // referenced; only for a source without a path
  IZVStream* m_result;
  ZVXCodeFFMPEGRequest m_req;
  ZVXCodeFFMPEGDecisions m_d;
  // The outcome of the first doParseFormat, handed out again by later calls.
  brerror_t m_parseResult;
  char* m_quality;
  // Bytes of the finished file; 0 until openResult has measured it, and getFormatValue then falls
  // back to an estimate.
  int64_t m_actualSize;
  char* m_tempFolder;   // private (0700, mkdtemp): holds the two files below
  char* m_tempPath;     // ffmpeg's file
  char* m_movedPath;    // the index mover's copy of it, with the index in front
  // Points at m_tempPath or m_movedPath and owns nothing: close frees those two and merely clears
  // this one.
  char* m_resultPath;   // whichever of the two is the result
  std::string m_ffmpegPath;
  std::string m_presetPath;
  std::string m_probePath;
  // Set once the programs have been looked for, found or not; an empty path afterwards means not
  // found.
  bool m_searched;
  char* m_tempDir;
  // Declared before m_reader, which is given its address. Members are built in declaration order
  // and destroyed in reverse, so the reader goes first.
  ZVXCodeFFMPEGPosixProc m_proc;
  ZVXCodeFFMPEGReader m_reader;
};

// Prefers the path of the source stream, so that ffmpeg can open the file itself. Without one the
// stream is kept for piping, and params->srcPath fills in as the path. Texts needed later are
// duplicated, so params may go away after the call.
ZVXCodeFFMPEG::ZVXCodeFFMPEG(const ZVXCodeFFMPEGParams_s* params, IZVStream* source)
    : m_srcPath(NULL),
      m_destMime(strdup(params->destMime)),
      m_crop(params->crop),
      m_pipeSource(NULL),
      m_result(NULL),
      m_parseResult(BRERR_NONE),
      m_quality(strdup(params->quality != NULL ? params->quality : "low")),
      m_actualSize(0),
      m_tempFolder(NULL),
      m_tempPath(NULL),
      m_movedPath(NULL),
      m_resultPath(NULL),
      m_searched(false),
      m_tempDir(dup_or_null(params->tempDir)),
      m_reader(&m_proc, this) {
  memset(&m_d, 0, sizeof m_d);
  if (source != NULL) {
    IZVFileStream* fs = NULL;
    if (source->getifc(ZVTYPE_IID_IZVFILESTREAM, (void**)&fs) == BRERR_NONE) {
      // The first call, with no buffer, asks for the length; the second fetches the text with room
      // for the terminator.
      brssize_t n = fs->getFilePath(NULL, 0);
      if (n > 0) {
        m_srcPath = (char*)malloc((size_t)n + 1);
        // A path that changed length or went meanwhile is not read from:
        // the stream is piped instead.
        if (m_srcPath != NULL && fs->getFilePath(m_srcPath, (brsize_t)n + 1) != n) {
          free(m_srcPath);
          m_srcPath = NULL;
        }
      }
      fs->dnref();
    }
    if (m_srcPath == NULL) {
      m_pipeSource = source;
      // This reference keeps the stream alive until the destructor gives it back.
      m_pipeSource->upref();
    }
  }
  if (m_srcPath == NULL) m_srcPath = dup_or_null(params->srcPath);
  // targetBitrate is left at 0 here, which makes decide_mp4 choose its default of 384000.
  memset(&m_req, 0, sizeof m_req);
  m_req.mp4 = mp4();
  m_req.reqWidth = params->width;
  m_req.reqHeight = params->height;
  m_req.crop = params->crop;
  // Text that is not a number gives 0, which means no limit, just like NULL.
  m_req.durationLimit = params->durationLimit != NULL ? (unsigned)strtoul(params->durationLimit, NULL, 10) : 0;
  char accel[16];
  m_req.accelmpeg = ZVProperties__getProperty("accelmpeg", accel, sizeof accel) > 0 && strcmp(accel, "1") == 0;
}

ZVXCodeFFMPEG::~ZVXCodeFFMPEG() {
  brerror__discard(close());  // 0 always
  if (m_pipeSource != NULL) m_pipeSource->dnref();
  free(m_srcPath);
  free(m_destMime);
  free(m_quality);
  free(m_tempDir);
}

void* ZVXCodeFFMPEG::ifcfor(zvtype_t iid) {
  // The cast to the interface happens before the type is lost in void*, because the caller reads
  // the address back as an interface pointer. A plain this could have a different address.
  if (iid == ZVTYPE_IID_IZVTRANSCODEIMPL || iid == ZVTYPE_IID_IZVTRANSCODE) return static_cast<IZVTranscodeImpl*>(this);
  __brlog(kXcff, BRLOG_SEVERITY_WARNING, "%s(): Unsupported IID: %d\n", "getifc", (int)iid);
  return NULL;
}

// The result exists only between a successful openResult and close; outside that span the caller
// gets BRERR_BUSY and buf is untouched.
brssize_t ZVXCodeFFMPEG::read(void* buf, brsize_t len) {
  if (m_result == NULL) {
    __brlog(kXcff, BRLOG_SEVERITY_ERROR, "Conversion not yet done!\n");
    return BRERR_BUSY;
  }
  return m_result->read(buf, len);
}

broff_t ZVXCodeFFMPEG::seek(broff_t offset, int whence) {
  if (m_result == NULL) {
    __brlog(kXcff, BRLOG_SEVERITY_ERROR, "Conversion not yet done!\n");
    return BRERR_BUSY;
  }
  return m_result->seek(offset, whence);
}

int64_t ZVXCodeFFMPEG::sendTo(IZVStream* dst, broff_t len) {
  if (m_result == NULL) {
    __brlog(kXcff, BRLOG_SEVERITY_ERROR, "Conversion not yet done!\n");
    return BRERR_BUSY;
  }
  return ZVStream__sendTo(m_result, dst, len);
}

// Exactly the two files this transcoder made go; a pattern could take a
// neighbour's file along.
brerror_t ZVXCodeFFMPEG::close() {
  if (m_result != NULL) {
    brerror__discard(m_result->close());  // only ever read: nothing to lose
    m_result->dnref();
    m_result = NULL;
  }
  // Pointers are cleared as they are freed, so a second close, such as the one in the destructor,
  // finds nothing to do.
  for (char** p : {&m_movedPath, &m_tempPath}) {
    if (*p == NULL) continue;
    unlink(*p);
    free(*p);
    *p = NULL;
  }
  if (m_tempFolder != NULL) {
    // Must follow the unlinks, as rmdir removes only an empty folder.
    rmdir(m_tempFolder);
    free(m_tempFolder);
    m_tempFolder = NULL;
  }
  m_resultPath = NULL;
  return BRERR_NONE;
}

// Tells two kinds of absence apart: BRERR_NOENT for a key it does not know, and BRERR_TRYAGAIN for
// a known key whose value is not there yet. Width and height are available after doParseFormat,
// the url once the temporary file exists, and the size first as an estimate.
brerror_t ZVXCodeFFMPEG::getFormatValue(const char* key, char* buf, unsigned len) {
  char text[64];
  const char* value = NULL;
  const char* notYet = NULL;
  if (strcmp(key, "url") == 0) {
    value = m_resultPath;
    notYet = "Final URL not yet available\n";
  } else if (strcmp(key, "mimetype") == 0) {
    value = m_destMime;
  } else if (strcmp(key, "size") == 0) {
    const ZVXCodeFFMPEGFacts& f = m_reader.m_src;
    // The rate aimed for comes first, then the source's own, else 0, which rules out an estimate.
    const uint64_t rate = (uint64_t)(m_d.targetBitrate > 0 ? m_d.targetBitrate : f.srcBitrate > 0 ? f.srcBitrate : 0);
    if (m_actualSize > 0) {
      snprintf(text, sizeof text, "%lld", (long long)m_actualSize);
      value = text;
    } else if (f.duration > 0 && rate > 0) {
      // Bits per second times duration, divided by 8 for bytes: 60 seconds at 384000 bit/s give
      // 2880000. The product is taken in 64 bits, as 6000 seconds at that rate would already
      // overflow a 32-bit int.
      const uint64_t estimate = (uint64_t)f.duration * rate / 8;
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "Returning estimated file size: %llu\n", (unsigned long long)estimate);
      snprintf(text, sizeof text, "%llu", (unsigned long long)estimate);
      value = text;
    }
    notYet = "Final size not yet available\n";
  } else if (strcmp(key, "width") == 0 || strcmp(key, "height") == 0) {
    const int v = key[0] == 'w' ? m_d.finalWidth : m_d.finalHeight;
    if (v > 0) {
      snprintf(text, sizeof text, "%d", v);
      value = text;
    }
    notYet = key[0] == 'w' ? "Final width not yet available\n" : "Final height not yet available\n";
  } else {
    return BRERR_NOENT;
  }
  if (value == NULL) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "%s", notYet);
    return BRERR_TRYAGAIN;
  }
  if (len > 0) {
    // A value too long for the buffer is cut and still terminated, and the call still succeeds:
    // "1920" with len 3 yields "19". With len 0 nothing is written.
    size_t n = strlen(value);
    if (n > len - 1) n = len - 1;
    memcpy(buf, value, n);
    buf[n] = '\0';
  }
  return BRERR_NONE;
}

// May run while another thread is inside doTranscode, so it touches only m_proc and the source
// path, which does not change after construction. Files and notifications are left to the driving
// thread, which notices the flag.
brerror_t ZVXCodeFFMPEG::cancelTranscode() {
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "cancelling transcode of '%s'...\n", m_srcPath != NULL ? m_srcPath : "");
  m_proc.cancelFFMPEG();
  return BRERR_NONE;
}

// The files live in a folder of their own that no other user may enter,
// each created exclusively before any program writes it: in the shared
// temporary folder another user could plant a link under a name we use and
// have our output written wherever it points.
brerror_t ZVXCodeFFMPEG::makeTempPath() {
  // The names are made once and kept, so a repeated call does not create a second folder.
  if (m_tempPath != NULL) return BRERR_NONE;
  char base[1024];
  if (m_tempDir != NULL) {
    snprintf(base, sizeof base, "%s", m_tempDir);
  } else if (ZVProperties__getProperty("datadir", base, sizeof base) <= 0) {
    brerror__discard(ZVFile__getTempDir(base, sizeof base));  // fails only for size < 1
  }
  char folder[1100];
  brerror_t e = ZVFile__makePrivateFolder(base, "zvxc", folder, sizeof folder);
  if (e != BRERR_NONE) return e;
  const std::string path = std::string(folder) + "/out";
  // Only the file's existence matters here; the descriptor is closed again at once, because ffmpeg
  // opens the file by name.
  const int fd = ZVFile__createExclusive(path.c_str());
  if (fd < 0) {
    rmdir(folder);
    return fd;
  }
  ::close(fd);
  // The members are set only after folder and file both exist. On an earlier failure they stay
  // NULL, and close will not try to delete something that was not made.
  m_tempFolder = strdup(folder);
  m_tempPath = strdup(path.c_str());
  m_resultPath = m_tempPath;
  return BRERR_NONE;
}

brerror_t ZVXCodeFFMPEG::findFFMPEG() {
  // The quality "low" gives "xqx.low.ffpreset"; an empty quality gives the plain "xqx.ffpreset".
  const std::string preset = m_quality[0] != '\0' ? std::string("xqx.") + m_quality + ".ffpreset" : "xqx.ffpreset";
  if (!m_searched) {
    m_searched = true;
    char path[kPathBuf];
    if (pfbundle__copyResourcePath("ffmpeg", NULL, "bin", path, sizeof path) == BRERR_NONE) {
      m_ffmpegPath = path;
      const std::string folder = folder_of(m_ffmpegPath) + "/";
      m_presetPath = folder + preset;
      if (file_exists(folder + "vqxc_probe")) m_probePath = folder + "vqxc_probe";
    } else {
      // No search of the current folder: a program found there would be
      // whatever happens to lie where the process was started.
      char installdir[kPathBuf];
      if (ZVProperties__getProperty("installdir", installdir, sizeof installdir) > 0) {
        const std::string folder = with_slash(installdir);
        __brlog(kXcff, BRLOG_SEVERITY_INFO, "Searching for FFMPEG in '%s'!\n", folder.c_str());
        if (file_exists(folder + "ffmpeg")) m_ffmpegPath = folder + "ffmpeg";
        if (file_exists(folder + preset)) m_presetPath = folder + preset;
        if (file_exists(folder + "vqxc_probe")) m_probePath = folder + "vqxc_probe";
      }
    }
    if (!m_presetPath.empty())
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "Found ffmpeg preset path: '%s'\n", m_presetPath.c_str());
    else
      __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Couldn't find ffmpeg preset path: %s!\n", preset.c_str());
    if (!m_probePath.empty())
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "Found vqxc_probe: '%s'\n", m_probePath.c_str());
    else
      __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Couldn't find vqxc_probe: %s!\n", "vqxc_probe");
  }
  // Only ffmpeg itself is indispensable. Without a preset path "-fpre" is left out, and without
  // the helper probe reads the format through ffmpeg.
  if (m_ffmpegPath.empty()) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Couldn't find ffmpeg: %s!\n", "ffmpeg");
    return BRERR_NOENT;
  }
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Found ffmpeg: '%s'\n", m_ffmpegPath.c_str());
  return BRERR_NONE;
}

brerror_t ZVXCodeFFMPEG::probe() {
  // The helper is given a path, so it cannot serve a source that exists only as a stream; that one
  // goes to ffmpeg, which can be fed through the pipe.
  if (!m_probePath.empty() && m_srcPath != NULL) return m_reader.doVQXCProbeFormat(m_probePath.c_str(), m_srcPath);
  return m_reader.doFormatFFMPEG(m_ffmpegPath.c_str(), m_srcPath, m_pipeSource);
}

brerror_t ZVXCodeFFMPEG::doParseFormat() {
  // The parse flags double as the run-once guard. ZVXCFF_PROBE_BEGUN is set before any work, so
  // even a failed attempt is not repeated: its error is returned each time. That lets a caller ask
  // for the format first and call doTranscode afterwards without a second probe.
  int& flags = m_reader.m_src.parseFlags;
  if (flags != 0) return m_parseResult;
  flags |= ZVXCFF_PROBE_BEGUN;
  brerror_t r = makeTempPath();
  if (r == BRERR_NONE) r = findFFMPEG();
  if (r == BRERR_NONE) r = probe();
  // The decisions need the probed facts, so this has to come last; on an earlier error m_d stays
  // zeroed and getFormatValue reports no width or height.
  if (r == BRERR_NONE) r = zvxcffmpeg__decide(m_reader.m_src, m_req, &m_d);
  m_parseResult = r;
  return r;
}

brerror_t ZVXCodeFFMPEG::waitAndReap(brerror_t readRet) {
  int status = 0;
  // By now the error output has been read, so the process should be about to exit. One that
  // lingers for 10 seconds is killed, and the second wait has no limit, so that the dead child is
  // collected.
  brerror_t w = m_proc.waitFFMPEG(10000, &status);
  if (w == BRERR_TIMEDOUT) {
    __brlog(kXcff, BRLOG_SEVERITY_WARNING,
            "Transcode ffmpeg invocation did not exit within 10 seconds! Killing it and retrying wait...\n");
    m_proc.killFFMPEG();
    w = m_proc.waitFFMPEG(-1, &status);
  }
  // Here status holds a signal number, not an exit code. Ending by a signal counts as failure,
  // since the output may be incomplete.
  if (w == BRERR_CANCELED) {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Transcode ffmpeg invocation recieved signal %d.\n", status);
    return BRERR_FAULT;
  }
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "FFMPEG RETURN CODE: %d\n", status);
  if (status != 0) return BRERR_FAULT;
  // Once ffmpeg has exited with 0, trouble in reading its messages does not spoil the result; only
  // a cancellation seen by the reader is passed on.
  return readRet == BRERR_CANCELED ? BRERR_CANCELED : BRERR_NONE;
}

brerror_t ZVXCodeFFMPEG::doTranscodeFFMPEG(IZVTranscodeEventSink* sink) {
  const int64_t start = brthread__getticks();
  const std::vector<std::string> logical =
      zvxcffmpeg__logicalArgs(m_ffmpegPath.c_str(), m_srcPath, m_presetPath.empty() ? NULL : m_presetPath.c_str(),
                              m_resultPath, m_reader.m_src, m_req, m_d);
  const std::vector<std::string> args = zvxcffmpeg__translateArgs(logical, m_reader.m_src, m_d);
  // argv borrows the characters of args, so args must stay alive and unchanged until the process
  // has been started. The closing NULL marks the end of the list.
  std::vector<const char*> argv;
  for (const std::string& s : args) argv.push_back(s.c_str());
  argv.push_back(NULL);
  IZVStream* err = NULL;
  brerror_t r = m_proc.forkFFMPEG(argv.data(), sink == NULL ? m_pipeSource : NULL, &err);
  if (r != BRERR_NONE) return r;
  // The reader has already been used for the probe, so progress starts again from zero.
  m_reader.m_position = 0;
  m_reader.m_lastProgressTick = 0;
  ZVXCodeFFMPEGParse_t parse = {1, 1, sink, m_resultPath};
  // Reads the child's messages before waiting for it. In the opposite order a full pipe would
  // block ffmpeg in its writing, and the wait would run into its time limit.
  const brerror_t readRet = m_reader.parseOutput(2, err, &parse);
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "FINAL PROGRESS (RET: %d (%s)) %llu: %d.%d (Saved)\n", readRet,
          brerror_tostring(readRet), (unsigned long long)m_reader.m_lastProgressTick, m_reader.m_position, 0);
  // One last report after the output has ended, so that the sink hears of the final position.
  if (sink != NULL) m_reader.progressTick(&parse);
  r = waitAndReap(readRet);
  brerror__discard(err->close());  // the child's error output, read to its end
  err->dnref();
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "[%s] took %llums ==> %d\n", m_ffmpegPath.c_str(),
          (unsigned long long)(brthread__getticks() - start), r);
  // doTranscode recognises failure by r < 0, so a positive code must not leave here or it would be
  // announced as success.
  if (r > 0) {
    __brlog(kXcff, BRLOG_SEVERITY_ERROR, "External transcoder error! %d\n", r);
    r = BRERR_UNSPECIFIED;
  }
  return r;
}

// ffmpeg leaves the index at the end; the rendition must start playing while
// it downloads.  When the move fails the unmoved file is delivered.
void ZVXCodeFFMPEG::moveIndexToFront() {
  const int64_t start = brthread__getticks();
  // A new name, made before the mover opens it: no name of ours is ever
  // freed and then created again.
  const std::string moved = std::string(m_tempFolder) + "/indexed";
  const int fd = ZVFile__createExclusive(moved.c_str());
  if (fd < 0) {
    __brlog(kXcff, BRLOG_SEVERITY_ERROR, "Failed to qtfs! %d (%s)\n", fd, brerror_tostring(fd));
    return;
  }
  ::close(fd);
  // Recorded before the mover runs, so close deletes this file even when the move fails.
  m_movedPath = strdup(moved.c_str());
  // The mover has the interface of a main function: argv[0] stands for the program name, followed
  // by input and output, which makes the count 3.
  char* argv[] = {(char*)"", m_tempPath, m_movedPath, NULL};
  const int rc = qt_faststart_main(3, argv);
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "[qtfs] took %llums\n", (unsigned long long)(brthread__getticks() - start));
  if (rc != 0) __brlog(kXcff, BRLOG_SEVERITY_ERROR, "Failed to qtfs! %d\n", rc);
  // With nothing to move the mover answers 0 and leaves its output empty.
  struct stat st;
  const bool written = rc == 0 && stat(m_movedPath, &st) == 0 && st.st_size > 0;
  // Both files remain until close; this only chooses which one is opened and reported as "url".
  m_resultPath = written ? m_movedPath : m_tempPath;
}

brerror_t ZVXCodeFFMPEG::openResult() {
  ZVFile_stat_s st;
  // A failed stat is not fatal: the size stays 0, "size" keeps answering with the estimate, and
  // opening the file decides whether there is a result.
  if (ZVFile__stat_fixed(m_resultPath, &st) == BRERR_NONE) m_actualSize = st.size;
  __brlog(kXcff, BRLOG_SEVERITY_INFO, "Created [%s] %dx%d of %llu bytes\n", m_destMime, m_d.finalWidth,
          m_d.finalHeight, (unsigned long long)m_actualSize);
  return ZVStream__newFromPath(&m_result, m_resultPath, 0, ZVSTREAM_READ);
}

brerror_t ZVXCodeFFMPEG::doTranscode(IZVTranscodeEventSink* sink, IZVStream* out) {
  // Starting from BRERR_CANCELED sends a cancellation that came before the start straight to the
  // failure notice, without probing or running anything.
  brerror_t r = BRERR_CANCELED;
  if (!cancelled()) {
    r = doParseFormat();
    if (r == BRERR_NONE && cancelled()) r = BRERR_CANCELED;
    if (r == BRERR_NONE) {
      // Sent only once probing and decisions have succeeded, so a sink can receive a failure
      // without a preceding start.
      if (sink != NULL) sink->notifyTranscodeStart(this);
      r = doTranscodeFFMPEG(sink);
      // Overrides whatever ffmpeg returned: a cancelled run may end as BRERR_FAULT because its
      // process was killed, and the caller should see the cancellation instead.
      if (cancelled()) r = BRERR_CANCELED;
    }
  }
  if (r == BRERR_NONE && mp4()) moveIndexToFront();
  if (r == BRERR_NONE) r = openResult();
  // The sink is told as soon as the result is open, before anything is copied to out. An error in
  // that copy therefore shows only in the return value.
  if (sink != NULL) {
    if (r < 0)
      sink->notifyTranscodeFail(this);
    else
      sink->notifyTranscodeSuccess(this);
  }
  if (out != NULL && r == BRERR_NONE) {
    int64_t n = sendTo(out, -1);
    if (n < 0) r = (brerror_t)n;
  }
  return r;
}

}  // namespace

brerror_t zvtranscode__osCreateTranscodeFFMPEG(IZVTranscode** out, ZVXCodeFFMPEGParams_s* params, IZVStream* source) {
  *out = new ZVXCodeFFMPEG(params, source);
  return BRERR_NONE;
}

// --- the registry's factory ----------------------------------------------------------

namespace {

// The pointers are borrowed: mime points into the option list and quality at a literal. The list
// must outlive this struct, until the transcoder's constructor has copied the texts.
struct DestOptions {
  const char* mime = NULL;
  int width = 0;
  int height = 0;
  int crop = 0;
  const char* quality = NULL;
};

// The list is a run of NUL-terminated elements closed by an empty one, for example
// "mimetype=video/mp4", "width=320", "". Each step skips one string and its terminator. NULL
// counts as an empty list, and a repeated element overrides the earlier one.
BR_MUST_CHECK brerror_t read_dest_options(const char* list, DestOptions* o) {
  for (const char* bp = list; bp != NULL && *bp != '\0'; bp += strlen(bp) + 1) {
    if (strncmp(bp, "mimetype=", 9) == 0) {
      // Another type is not an error at this point: mime stays as it was, and the factory turns
      // down a list that leaves it NULL.
      if (strcmp(bp + 9, "image/jpeg") == 0 || strcmp(bp + 9, "video/mp4") == 0) o->mime = bp + 9;
    } else if (strncmp(bp, "width=", 6) == 0) {
      o->width = atoi(bp + 6);
    } else if (strncmp(bp, "height=", 7) == 0) {
      o->height = atoi(bp + 7);
    } else if (strncmp(bp, "crop=", 5) == 0) {
      o->crop = atoi(bp + 5);
    } else if (strncmp(bp, "quality=", 8) == 0) {
      const char* q = bp + 8;
      // Matches by prefix and without regard to case, so "Medium" and "med" both give "medium". An
      // unknown word leaves quality as it was, and NULL ends up as "low" in the constructor.
      if (brstrncasecmp(q, "low", 3) == 0) o->quality = "low";
      if (brstrncasecmp(q, "med", 3) == 0) o->quality = "medium";
      if (brstrncasecmp(q, "hi", 2) == 0) o->quality = "high";
    } else {
      __brlog(kXcff, BRLOG_SEVERITY_WARNING, "Unsupported destination format element: '%s'\n", bp);
      return BRERR_INVAL;
    }
  }
  return BRERR_NONE;
}

// The name includes the "=", so the returned rest is the value alone. An absent option and an
// empty value both give an empty string. The text is a copy, independent of the list.
std::string source_option(const char* list, const char* name) {
  const size_t n = strlen(name);
  for (const char* bp = list; bp != NULL && *bp != '\0'; bp += strlen(bp) + 1)
    if (strncmp(bp, name, n) == 0) return bp + n;
  return std::string();
}

// The earlier rendition of the same file serves when it is of the same type,
// at least as large and not cropped.
bool can_reuse(ZVXCodeFFMPEG* prev, IZVStream* source, const DestOptions& o) {
  if (prev == NULL || source == NULL || prev->sourcePath() == NULL) return false;
  IZVFileStream* fs = NULL;
  if (source->getifc(ZVTYPE_IID_IZVFILESTREAM, (void**)&fs) != BRERR_NONE) return false;
  char path[1024];
  const brssize_t n = fs->getFilePath(path, sizeof path);
  fs->dnref();
  // The length check rejects a path that did not fit the buffer, as a shortened one could match
  // the wrong file.
  return n > 0 && (size_t)n < sizeof path && strcmp(path, prev->sourcePath()) == 0 &&
         strcmp(prev->destMime(), o.mime) == 0 && prev->finalWidth() >= o.width && prev->finalHeight() >= o.height &&
         !prev->cropped();
}

}  // namespace

brerror_t zvtranscode__createTranscodeFFMPEG(IZVTranscode** out, IZVTranscodeImpl* previous,
                                             const ZVTranscodeInfo_s* info, IZVStream* source) {
  ZVXCodeFFMPEG* prev = NULL;
  // Only a transcoder from this same factory is known to be a ZVXCodeFFMPEG, which is what makes
  // the static_cast valid.
  if (previous != NULL && previous->getFactory() == zvtranscode__createTranscodeFFMPEG)
    prev = static_cast<ZVXCodeFFMPEG*>(previous);
  if (info->srcMimeType != NULL) {
    if (strncmp(info->srcMimeType, "video/", 6) != 0) {
      __brlog(kXcff, BRLOG_SEVERITY_INFO, "Failed to discern video\n");
      return BRERR_INVAL;
    }
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Identified video\n");
  }
  const std::string duration = source_option(info->srcFormat, "duration=");
  DestOptions o;
  if (read_dest_options(info->destFormat, &o) != BRERR_NONE) return BRERR_INVAL;
  if (info->srcMimeType == NULL || o.mime == NULL) return BRERR_INVAL;
  // Instead of decoding the video again, the finished rendition becomes the source of a new
  // conversion, found through the registry by its own type. If none is found, the code below
  // starts from the video after all.
  if (can_reuse(prev, source, o)) {
    __brlog(kXcff, BRLOG_SEVERITY_INFO, "Reusing previous transcode result!\n");
    // The earlier result may have been read already, so it is rewound for its new reader.
    prev->seek(0, ZVSTREAM_SEEK_SET);
    // The added NUL ends the element and the one from c_str ends the list, the form that
    // source_option walks through.
    const std::string src = std::string("mimetype=") + prev->destMime() + '\0';
    if (zvtranscode__findTranscode(out, NULL, src.c_str(), info->destFormat, prev, info->tempDir) == BRERR_NONE)
      return BRERR_NONE;
  }
  ZVXCodeFFMPEGParams_s p;
  // Clearing leaves srcPath NULL, so the source stream alone decides where the video comes from.
  memset(&p, 0, sizeof p);
  p.destMime = o.mime;
  p.width = o.width;
  p.height = o.height;
  p.crop = o.crop;
  p.quality = o.quality;
  p.tempDir = info->tempDir;
  // Points into the local string, which is enough because the constructor converts it to a number
  // before this function returns.
  p.durationLimit = duration.empty() ? NULL : duration.c_str();
  return zvtranscode__osCreateTranscodeFFMPEG(out, &p, source);
}

brerror_t ZVTranscodeFFMPEG__registerSelf() { return zvtranscode__addTranscode(zvtranscode__createTranscodeFFMPEG); }
