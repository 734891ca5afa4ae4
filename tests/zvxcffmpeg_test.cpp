// The ffmpeg transcoder: its decisions as a pure function against the
// classic argument table, the translation into the installed ffmpeg's
// syntax, the run around fake ffmpeg programs (arguments, presets, cancel,
// missing programs, clean-up), the registry factory, and real renditions
// made by the installed ffmpeg checked with ffprobe and a box scan.
#include "zvxcffmpeg.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdoracle.h"
#include "fakeprog.h"
#include "imgoracle.h"
#include "pfbundle.h"
#include "runasuser.h"
#include "zvmemstream.h"
#include "zvstream.h"
#include "testpaths.h"

namespace {

// Makes a whole argument list comparable as one string, with single spaces between the arguments
// and none at the ends.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i];
  return s;
}

// Starts from all zeros, so whatever is not set here counts as not given, the sample aspect
// included. Size and bitrate are flagged as known even when they are passed as 0.
ZVXCodeFFMPEGFacts facts(const char* codec, int w, int h, int bitrate) {
  ZVXCodeFFMPEGFacts f;
  memset(&f, 0, sizeof f);
  snprintf(f.formatName, sizeof f.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
  snprintf(f.videoCodec, sizeof f.videoCodec, "%s", codec);
  f.srcWidth = w;
  f.srcHeight = h;
  f.srcBitrate = bitrate;
  f.parseFlags = ZVXCFF_HAVE_RESOLUTION | ZVXCFF_HAVE_BITRATE;
  return f;
}

// A DVD-like source whose pixels are 32:27, by its displayed size.
ZVXCodeFFMPEGFacts anamorphic(int w, int h) {
  // The width passed in is already the displayed one: 720 stored pixels at 32:27 are 853.3 wide,
  // given as 854. The aspect only tells the translation that the stored frame still has to be made
  // square.
  ZVXCodeFFMPEGFacts f = facts("h264", w, h, 8000000);
  f.sarNum = 32;
  f.sarDen = 27;
  return f;
}

// Fields not named here, such as the duration limit, stay 0, which means no limit.
ZVXCodeFFMPEGRequest request(bool mp4, int w, int h, int crop, int accel = 0) {
  ZVXCodeFFMPEGRequest r;
  memset(&r, 0, sizeof r);
  r.mp4 = mp4;
  r.reqWidth = w;
  r.reqHeight = h;
  r.crop = crop;
  r.accelmpeg = accel;
  return r;
}

// ---- decisions and arguments ---------------------------------------------------------

struct ArgCase {
  const char* name;
  ZVXCodeFFMPEGFacts f;
  ZVXCodeFFMPEGRequest req;
  // The crops are for one side only; the opposite side loses the same number of pixels.
  int finalW, finalH, lowres, cropL, cropT;
  const char* logical;     // after "ffmpeg -y"
  // Null skips the check of the translation for that case.
  const char* translated;  // after "ffmpeg -y"
};

// Each case goes through the three steps in the order a run uses them: decide the sizes, build the
// classic argument list, translate that list. The translation turns -b into -b:v, puts "file:"
// before a named input, and moves -s and the crop options into one -vf chain, with the crop before
// the scaling.
TEST(Decisions, TheClassicTableAndItsTranslation) {
  // 200000 bit/s is below the target of 384000, so no -b appears in the three cases built from
  // these facts. The frame 640x360 fits the 480 box as 480x270.
  ZVXCodeFFMPEGFacts fps59 = facts("h264", 640, 360, 200000);
  // Rates of 59 and 60 are halved, to 29.97 and 30, while 25 is left alone and gets no -r.
  fps59.frameRate = 59;
  fps59.sampleRate = 48000;
  fps59.channels = 6;
  fps59.parseFlags |= ZVXCFF_HAVE_FRAMERATE | ZVXCFF_HAVE_SAMPLERATE | ZVXCFF_HAVE_CHANNELS;
  ZVXCodeFFMPEGFacts fps60 = fps59;
  // The output's sample rate is capped at 44100: 48000 and 48001 come down to it, and 22000 is
  // kept.
  fps60.frameRate = 60;
  fps60.sampleRate = 22000;
  fps60.channels = 1;
  ZVXCodeFFMPEGFacts fps25 = fps59;
  fps25.frameRate = 25;
  fps25.sampleRate = 48001;
  // With the flag cleared the 6 still in the field must not be used, so no -ac is written.
  fps25.parseFlags &= ~ZVXCFF_HAVE_CHANNELS;
  // In the stills the crop is half the difference of the sides: (640 - 480) / 2 = 80. For 854x480
  // that half is 187, and 188 is expected, an even offset. A lowres of 2 divides both sides by 4,
  // so 1920x1080 decodes to 480x270 and the classic list needs no -s; the translation keeps
  // -lowres for mjpeg but drops it for h264 and scales instead.
  const ArgCase cases[] = {
      {"1080p h264", facts("h264", 1920, 1080, 8000000), request(true, 480, 480, 0), 480, 270, 0, 0, 0,
       "-i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b 384000 -ar 44100 -s 480x270 out",
       "-i file:in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b:v 384000 -ar 44100 -pix_fmt yuv420p "
       "-vf scale=480:270 out"},
      {"1080p h264 accelerated", facts("h264", 1920, 1080, 8000000), request(true, 480, 480, 0, 1), 480, 270, 2, 0, 0,
       "-lowres 2 -i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b 384000 -ar 44100 out",
       "-i file:in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b:v 384000 -ar 44100 -pix_fmt yuv420p "
       "-vf scale=480:270 out"},
      {"mjpeg box 0x0", facts("mjpeg", 640, 480, 100000), request(true, 0, 0, 0), 320, 240, 1, 0, 0,
       "-lowres 1 -i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -ar 44100 out",
       "-lowres 1 -i file:in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -ar 44100 -pix_fmt yuv420p out"},
      {"still 640x480", facts("h264", 640, 480, 0), request(false, 160, 160, 1), 160, 160, 0, 80, 0,
       "-i in.mov -f mjpeg -an -r 1 -vframes 1 -cropleft 80 -cropright 80 -s 160x160 out",
       "-i file:in.mov -f mjpeg -an -r 1 -vframes 1 -vf crop=480:480:80:0,scale=160:160 out"},
      {"still 480x640", facts("h264", 480, 640, 0), request(false, 160, 160, 1), 160, 160, 0, 0, 80,
       "-i in.mov -f mjpeg -an -r 1 -vframes 1 -croptop 80 -cropbottom 80 -s 160x160 out",
       "-i file:in.mov -f mjpeg -an -r 1 -vframes 1 -vf crop=480:480:0:80,scale=160:160 out"},
      // A thumbnail is the box's square even from a tiny movie.
      {"tiny still", facts("h264", 96, 64, 0), request(false, 160, 160, 1), 160, 160, 0, 16, 0,
       "-i in.mov -f mjpeg -an -r 1 -vframes 1 -cropleft 16 -cropright 16 -s 160x160 out",
       "-i file:in.mov -f mjpeg -an -r 1 -vframes 1 -vf crop=64:64:16:0,scale=160:160 out"},
      {"small rendition", facts("h264", 120, 90, 0), request(true, 480, 480, 0), 120, 90, 0, 0, 0,
       "-i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -ar 44100 out",
       "-i file:in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -ar 44100 -pix_fmt yuv420p out"},
      // 720x480 at 32:27, displayed 854x480: decided on the displayed frame,
      // made square where it is cropped or kept.
      {"anamorphic rendition", anamorphic(854, 480), request(true, 480, 480, 0), 480, 270, 0, 0, 0,
       "-i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b 384000 -ar 44100 -s 480x270 out",
       "-i file:in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b:v 384000 -ar 44100 -pix_fmt yuv420p "
       "-vf scale=480:270,setsar=1 out"},
      {"anamorphic still", anamorphic(854, 480), request(false, 160, 160, 1), 160, 160, 0, 188, 0,
       "-i in.mov -f mjpeg -an -r 1 -vframes 1 -cropleft 188 -cropright 188 -s 160x160 out",
       "-i file:in.mov -f mjpeg -an -r 1 -vframes 1 -vf scale=854:480,setsar=1,crop=480:480:188:0,scale=160:160 out"},
      {"small anamorphic rendition", anamorphic(390, 240), request(true, 480, 480, 0), 390, 240, 0, 0, 0,
       "-i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b 384000 -ar 44100 out",
       "-i file:in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -b:v 384000 -ar 44100 -pix_fmt yuv420p "
       "-vf scale=390:240,setsar=1 out"},
      {"59 fps, 48 kHz, 6 channels", fps59, request(true, 480, 480, 0), 480, 270, 0, 0, 0,
       "-i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -r 29.97 -ar 44100 -ac 2 -s 480x270 out", nullptr},
      {"60 fps, 22 kHz, mono", fps60, request(true, 480, 480, 0), 480, 270, 0, 0, 0,
       "-i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -r 30 -ar 22000 -ac 1 -s 480x270 out", nullptr},
      {"25 fps, odd rate, channels unknown", fps25, request(true, 480, 480, 0), 480, 270, 0, 0, 0,
       "-i in.mov -f mp4 -vcodec libx264 -fpre p.ffpreset -ar 44100 -s 480x270 out", nullptr},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZVXCodeFFMPEGDecisions d;
    ASSERT_EQ(zvxcffmpeg__decide(c.f, c.req, &d), 0);
    EXPECT_EQ(d.finalWidth, c.finalW);
    EXPECT_EQ(d.finalHeight, c.finalH);
    EXPECT_EQ(d.lowres, c.lowres);
    EXPECT_EQ(d.cropLeft, c.cropL);
    EXPECT_EQ(d.cropTop, c.cropT);
    // The target is the same for every rendition, even where the source's own bitrate is lower and
    // no -b is written.
    if (c.req.mp4) {
      EXPECT_EQ(d.targetBitrate, 384000);
    }
    const auto logical = zvxcffmpeg__logicalArgs("ffmpeg", "in.mov", "p.ffpreset", "out", c.f, c.req, d);
    EXPECT_EQ(joined(logical), std::string("ffmpeg -y ") + c.logical);
    // The translation works on the classic list just checked, so a failure here alone points to
    // the translation.
    if (c.translated != nullptr) {
      EXPECT_EQ(joined(zvxcffmpeg__translateArgs(logical, c.f, d)), std::string("ffmpeg -y ") + c.translated);
    }
  }
}

// Covers the inputs outside the table: sizes that are not known, a box of 0x0 on an upright movie,
// a duration limit, and a source with no path.
TEST(Decisions, UnknownSizesLimitsAndStandardInput) {
  ZVXCodeFFMPEGDecisions d;
  EXPECT_EQ(zvxcffmpeg__decide(facts("h264", 0, 0, 0), request(false, 160, 160, 1), &d), BRERR_INVAL);
  // One missing side is enough to refuse, since no aspect can be worked out from the other.
  EXPECT_EQ(zvxcffmpeg__decide(facts("h264", 1920, 0, 0), request(true, 480, 480, 0), &d), BRERR_INVAL);
  // A portrait movie with box 0x0: the longer side becomes 480.
  ASSERT_EQ(zvxcffmpeg__decide(facts("h264", 1080, 1920, 0), request(true, 0, 0, 0), &d), 0);
  // 1080 * 480 / 1920 = 270.
  EXPECT_EQ(d.finalWidth, 270);
  EXPECT_EQ(d.finalHeight, 480);
  ZVXCodeFFMPEGRequest limited = request(true, 480, 480, 0);
  limited.durationLimit = 30;
  ZVXCodeFFMPEGFacts f = facts("h264", 320, 240, 0);
  ASSERT_EQ(zvxcffmpeg__decide(f, limited, &d), 0);
  // A null input path stands for standard input and a null preset leaves -fpre out. The "-" must
  // stay without the "file:" prefix in the translation, or ffmpeg would look for a file of that
  // name.
  const auto logical = zvxcffmpeg__logicalArgs("ffmpeg", nullptr, nullptr, "out", f, limited, d);
  EXPECT_EQ(joined(logical), "ffmpeg -y -i - -f mp4 -vcodec libx264 -t 30 -ar 44100 out");
  EXPECT_EQ(joined(zvxcffmpeg__translateArgs(logical, f, d)),
            "ffmpeg -y -i - -f mp4 -vcodec libx264 -t 30 -ar 44100 -pix_fmt yuv420p out");
}

// ---- runs around fake programs -------------------------------------------------------

// A transcoder of the file movie with its result in folder.
IZVTranscode* transcoder(const std::string& movie, const char* mime, int w, int h, int crop, const char* quality,
                         const std::string& folder) {
  IZVStream* s = nullptr;
  EXPECT_EQ(ZVStream__newFromPath(&s, movie.c_str(), 0, ZVSTREAM_READ), 0);
  ZVXCodeFFMPEGParams_s p;
  // Parameters not set below reach the transcoder as zero or null.
  memset(&p, 0, sizeof p);
  p.destMime = mime;
  p.width = w;
  p.height = h;
  p.crop = crop;
  p.quality = quality;
  p.tempDir = folder.c_str();
  IZVTranscode* xc = nullptr;
  EXPECT_EQ(zvtranscode__osCreateTranscodeFFMPEG(&xc, &p, s), 0);
  // Only the local reference ends here; the run comes later, so the transcoder has to keep the
  // source usable by itself.
  s->dnref();
  return xc;
}

// Counts the notifications of a run. It can also cancel from inside the progress callback, so
// cancelTranscode() is called while doTranscode() is still on the stack or at work.
struct RecordingSink : public IZVTranscodeEventSink {
  void notifyTranscodeStart(IZVTranscode*) override { starts++; }
  int notifyTranscodeProgress(IZVTranscode* xc, const ZVTranscodeProgress*) override {
    if (cancelOnProgress) {
      EXPECT_EQ(xc->cancelTranscode(), BRERR_NONE);
    }
    // Counts first and then returns 0; the cancelling goes through cancelTranscode() and not
    // through this result.
    return ++progress, 0;
  }
  void notifyTranscodeSuccess(IZVTranscode*) override { successes++; }
  void notifyTranscodeFail(IZVTranscode*) override { fails++; }
  std::atomic<int> starts{0}, progress{0}, successes{0}, fails{0};
  bool cancelOnProgress = false;
};

// Lists the names in a folder without "." and "..". A folder that cannot be opened gives an empty
// list as well.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  closedir(d);
  return out;
}

// Runs the transcoder against shell scripts. The resource folder is pointed at bin_, where the
// transcoder looks for its probe helper, for ffmpeg and for the presets; src_ holds the movie and
// tmp_ receives the temporary files, so what is left in tmp_ after a test comes from the
// transcoder or from the test itself. A test has to write its scripts before it starts a run.
class FakeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    pfbundle__setResourceFolder(bin_.path().c_str());
    // The content does not matter, because the scripts answer without reading the movie.
    movie_ = src_.write("movie.mov", "not really a movie");
  }
  // The resource folder is a setting of the whole process, so it is reset for the tests that
  // follow.
  void TearDown() override { pfbundle__setResourceFolder(nullptr); }
  // A probe helper that describes a 100 s 1080p movie.
  void fakeProbe() {
    // The numbers are sent as JSON strings, so the transcoder has to take them in that form.
    bin_.script("vqxc_probe",
                "echo '{\"format\": {\"format_name\": \"mov,mp4,m4a,3gp,3g2,mj2\", \"bit_rate\": \"8000000\"}, "
                "\"streams\": [{\"codec_type\": \"video\", \"codec_name\": \"h264\", \"width\": \"1920\", "
                "\"height\": \"1080\", \"duration\": \"100.5\"}]}'");
  }
  // A fake ffmpeg that records its arguments, reports progress and writes
  // its output file.
  void fakeFfmpeg(const std::string& extra = "") {
    // The arguments are recorded before the extra lines run, so they are there even if those lines
    // never end. The progress line goes to stderr, where ffmpeg reports, and the loop leaves the
    // last argument, the output path, in last. The output is "data" and a newline, 5 bytes.
    bin_.script("ffmpeg", "echo \"$@\" > " + bin_.at("args") + "\n" + extra +
                              "\necho 'frame=1 time=00:00:01.00' >&2\nfor a; do last=$a; done\necho data > \"$last\"");
  }
  IZVTranscode* make(const char* mime, int w, int h, int crop, const char* quality = nullptr) {
    return transcoder(movie_, mime, w, h, crop, quality, tmp_.path());
  }
  FakeFolder bin_, src_, tmp_;
  std::string movie_;
};

// Follows one transcoder through its life: values before the probe, estimates after it, the run,
// the real values, and the clean-up at close. The order matters, since the same keys answer
// differently at each stage.
TEST_F(FakeRun, ArgumentsPresetEstimateResultAndCleanUp) {
  fakeProbe();
  fakeFfmpeg();
  bin_.write("xqx.low.ffpreset", "preset=veryfast\n");
  IZVTranscode* xc = make("video/mp4", 480, 480, 0);
  char buf[64];
  // Before the source has been examined a value is not there yet, and before a run there is
  // nothing to read. The two states have different error codes.
  EXPECT_EQ(xc->getFormatValue("width", buf, sizeof buf), BRERR_TRYAGAIN);
  EXPECT_EQ(xc->read(buf, sizeof buf), BRERR_BUSY);
  ASSERT_EQ(xc->doParseFormat(), 0);
  ASSERT_EQ(xc->getFormatValue("size", buf, sizeof buf), 0);
  // An estimate from the target bitrate: 384000 bit/s are 48000 bytes a second, times 100 whole
  // seconds of the 100.5 gives 4800000.
  EXPECT_STREQ(buf, "4800000");
  ASSERT_EQ(xc->getFormatValue("width", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "480");
  ASSERT_EQ(xc->getFormatValue("height", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "270");
  // A buffer of 6 holds "video" and the terminator. The value "video/mp4" is cut to fit and the
  // call still succeeds.
  ASSERT_EQ(xc->getFormatValue("mimetype", buf, 6), 0);
  EXPECT_STREQ(buf, "video");
  EXPECT_EQ(xc->getFormatValue("colour", buf, sizeof buf), BRERR_NOENT);

  RecordingSink sink;
  IZVStream* copy = nullptr;
  // The copy lies in the folder that is listed further down, so it is unlinked once read;
  // otherwise it would show up beside the transcoder's own folder.
  std::string copyPath = tmp_.at("copy");
  ASSERT_EQ(ZVStream__newRaw(&copy, copyPath.c_str(), ZVSTREAM_WRITE | ZVSTREAM_CREATE), 0);
  ASSERT_EQ(xc->doTranscode(&sink, copy), 0);
  // Closed before the file is read back, so that a failure to finish the writing shows up here.
  EXPECT_EQ(copy->close(), BRERR_NONE);
  copy->dnref();
  EXPECT_EQ(read_whole_file(copyPath), "data\n");
  unlink(copyPath.c_str());
  EXPECT_EQ(sink.starts, 1);
  EXPECT_EQ(sink.successes, 1);
  EXPECT_GE(sink.progress, 1);
  // After the run "url" names the result file itself, which is also the last argument ffmpeg was
  // given.
  ASSERT_EQ(xc->getFormatValue("url", buf, sizeof buf), 0);
  const std::string url = buf;
  EXPECT_EQ(read_whole_file(bin_.at("args")), "-y -i file:" + movie_ + " -f mp4 -vcodec libx264 -fpre " +
                                        bin_.at("xqx.low.ffpreset") +
                                        " -b:v 384000 -ar 44100 -pix_fmt yuv420p -vf scale=480:270 " +
                                        url + "\n");
  ASSERT_EQ(xc->getFormatValue("size", buf, sizeof buf), 0);
  // The estimate has given way to the real size of "data\n".
  EXPECT_STREQ(buf, "5");
  // Not an MP4, so the index mover had nothing to do: ffmpeg's file is it,
  // in a folder of the transcoder's own that only its user may enter.
  const std::string folder = url.substr(0, url.rfind('/'));
  EXPECT_EQ(url.substr(folder.size()), "/out");
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{folder.substr(folder.rfind('/') + 1)});
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the set-id and sticky bits too, so the mode has to be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(url.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Close takes exactly the transcoder's files.
  tmp_.write("zvxcneighbour", "keep");
  EXPECT_EQ(xc->close(), 0);
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"zvxcneighbour"});
  xc->dnref();
}

// The quality goes into the middle of the preset's name: null counts as "low", an empty text
// leaves that part out, and "high" is used as it is. No preset files are written here, so the path
// is passed on whether the file exists or not.
TEST_F(FakeRun, PresetNamesFollowTheQuality) {
  fakeProbe();
  fakeFfmpeg();
  struct Case {
    const char* quality;
    const char* preset;
  } cases[] = {{nullptr, "xqx.low.ffpreset"}, {"", "xqx.ffpreset"}, {"high", "xqx.high.ffpreset"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    IZVTranscode* xc = make("video/mp4", 480, 480, 0, c.quality);
    // Both the sink and the output stream may be null; the run then only leaves its result file.
    ASSERT_EQ(xc->doTranscode(nullptr, nullptr), 0);
    // The closing space makes the match cover the whole name.
    EXPECT_NE(read_whole_file(bin_.at("args")).find("-fpre " + bin_.at(c.preset) + " "), std::string::npos);
    xc->dnref();
  }
  // The transcoders were released without a close(), so the last release has to clean up too.
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// A cancel that comes first is remembered: doTranscode() reports the failure without a start.
TEST_F(FakeRun, CancelBeforeTheRunStartsNothing) {
  fakeProbe();
  fakeFfmpeg();
  IZVTranscode* xc = make("image/jpeg", 160, 160, 1);
  EXPECT_EQ(xc->cancelTranscode(), 0);
  RecordingSink sink;
  EXPECT_EQ(xc->doTranscode(&sink, nullptr), BRERR_CANCELED);
  EXPECT_EQ(sink.fails, 1);
  EXPECT_EQ(sink.starts, 0);
  // The script writes this file as its first act, so its absence shows that ffmpeg was not
  // launched.
  EXPECT_FALSE(std::ifstream(bin_.at("args")).good());
  // The cancel is not used up by the first attempt; a second one is refused as well.
  EXPECT_EQ(xc->doTranscode(&sink, nullptr), BRERR_CANCELED);
  xc->dnref();
}

TEST_F(FakeRun, CancelDuringTheRunStopsTheChild) {
  fakeProbe();
  // The script ignores SIGTERM and loops for ever, so only a signal that cannot be ignored ends
  // it. Its progress line comes before the loop, because that line is what makes the sink cancel.
  fakeFfmpeg("trap '' TERM\necho 'frame=1 time=00:00:00.50' >&2\nwhile :; do /bin/sleep 1; done");
  IZVTranscode* xc = make("video/mp4", 480, 480, 0);
  RecordingSink sink;
  sink.cancelOnProgress = true;
  const int64_t t0 = brthread__getticks();
  EXPECT_EQ(xc->doTranscode(&sink, nullptr), BRERR_CANCELED);
  // Without a forced stop the call would wait for a script that never ends.
  EXPECT_LT(brthread__getticks() - t0, 5000);
  EXPECT_EQ(sink.fails, 1);
  xc->dnref();
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// A child that exits with an error and one that is killed by a signal give the same result code,
// one failure notification and nothing to read.
TEST_F(FakeRun, FailuresOfTheRun) {
  fakeProbe();
  struct Case {
    const char* body;
    brerror_t want;
  } cases[] = {{"exit 1", BRERR_FAULT}, {"kill -9 $$", BRERR_FAULT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    bin_.script("ffmpeg", c.body);
    IZVTranscode* xc = make("image/jpeg", 160, 160, 1);
    RecordingSink sink;
    EXPECT_EQ(xc->doTranscode(&sink, nullptr), c.want);
    EXPECT_EQ(sink.fails, 1);
    char buf[8];
    EXPECT_EQ(xc->read(buf, sizeof buf), BRERR_BUSY);
    xc->dnref();
  }
}

// A source without a path is probed and converted through ffmpeg's input.
TEST_F(FakeRun, APipedSourceReachesFfmpeg) {
  // Plays two parts. Called with just "-i -" it is the probe: it drains its input so that the
  // writer does not hit a closed pipe, describes a 640x480 movie on stderr and exits with 1, as
  // ffmpeg does when no output is named. Called otherwise it copies its input to the output file.
  bin_.script("ffmpeg",
              "if [ \"$#\" = 2 ] && [ \"$2\" = - ]; then\n"
              "  /bin/cat > /dev/null\n"
              "  echo '  Duration: 00:00:07.00, start: 0.0, bitrate: 900 kb/s' >&2\n"
              "  echo '  Stream #0:0: Video: mjpeg, yuvj420p, 640x480, 25 tbr' >&2\n"
              "  exit 1\n"
              "fi\n"
              "for a; do last=$a; done; /bin/cat > \"$last\"");
  // Larger than the usual 64 KiB pipe buffer, so the source has to be fed while the child is
  // reading and cannot be written in one go beforehand.
  const std::string body(200000, 'v');
  IZVMemStream* src = nullptr;
  ASSERT_EQ(ZVMemStream__new(&src, nullptr, 0, 0x70003), 0);
  ASSERT_EQ(src->write(body.data(), (brsize_t)body.size()), (brssize_t)body.size());
  ZVXCodeFFMPEGParams_s p;
  memset(&p, 0, sizeof p);
  p.destMime = "image/jpeg";
  p.width = p.height = 160;
  p.crop = 1;
  const std::string folder = tmp_.path();
  p.tempDir = folder.c_str();
  IZVTranscode* xc = nullptr;
  ASSERT_EQ(zvtranscode__osCreateTranscodeFFMPEG(&xc, &p, src), 0);
  ASSERT_EQ(xc->doTranscode(nullptr, nullptr), 0);
  std::string got;
  char buf[4096];
  brssize_t n;
  while ((n = xc->read(buf, sizeof buf)) > 0) got.append(buf, n);
  // The probe has read the source once already, so a full match shows that the conversion got it
  // from the start again. Comparing inside EXPECT_TRUE keeps 200000 bytes out of the failure
  // message.
  EXPECT_TRUE(got == body);
  char w[16];
  ASSERT_EQ(xc->getFormatValue("width", w, sizeof w), 0);
  EXPECT_STREQ(w, "160");
  xc->dnref();
  src->dnref();
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// An earlier rendition of the same file, as large and not cropped, is reused:
// the new transcoder reads the earlier result instead of the movie.
TEST_F(FakeRun, TheFactoryReusesAnEarlierResult) {
  fakeProbe();
  // The result tells where the input came from. In a conversion the arguments start "-y -i
  // <input>", so $3 is the input: a named one is written down as text, a piped one is copied
  // behind the line "piped". The first branch answers the probe of a piped source.
  bin_.script("ffmpeg",
              "if [ \"$#\" = 2 ] && [ \"$2\" = - ]; then\n"
              "  /bin/cat > /dev/null\n"
              "  echo '  Duration: 00:00:07.00, start: 0.0, bitrate: 900 kb/s' >&2\n"
              "  echo '  Stream #0:0: Video: h264, yuv420p, 480x270, 25 tbr' >&2\n"
              "  exit 1\n"
              "fi\n"
              "for a; do last=$a; done\n"
              "if [ \"$3\" = - ]; then { echo piped; /bin/cat; } > \"$last\"; else echo \"$3\" > \"$last\"; fi");
  // Its result is the text "file:" with the movie's path, which the second transcoder then has to
  // pass on.
  IZVTranscode* first = make("video/mp4", 480, 480, 0);
  ASSERT_EQ(first->doTranscode(nullptr, nullptr), 0);
  IZVTranscodeImpl* prev = nullptr;
  // The factory wants the earlier transcoder through its implementation interface, which brings
  // one more reference to release.
  ASSERT_EQ(first->getifc(ZVTYPE_IID_IZVTRANSCODEIMPL, (void**)&prev), 0);
  ASSERT_EQ(zvtranscode__clearTranscodes(), BRERR_NONE);
  ASSERT_EQ(ZVTranscodeFFMPEG__registerSelf(), 0);
  IZVStream* movie = nullptr;
  ASSERT_EQ(ZVStream__newFromPath(&movie, movie_.c_str(), 0, ZVSTREAM_READ), 0);
  ZVTranscodeInfo_s info;
  memset(&info, 0, sizeof info);
  // Formats are lists of key=value entries, each closed by a NUL, with an empty entry as the end.
  // The literal's own terminator supplies that last NUL.
  info.srcFormat = "url=movie.mov\0";
  info.srcMimeType = "video/quicktime";
  static const char kDest[] = "mimetype=video/mp4\0width=320\0height=180\0";
  info.destFormat = kDest;
  const std::string folder = tmp_.path();
  info.tempDir = folder.c_str();
  IZVTranscode* second = nullptr;
  // The request of 320x180 fits inside the earlier 480x270, so the earlier result is good enough
  // as a source.
  ASSERT_EQ(zvtranscode__createTranscodeFFMPEG(&second, prev, &info, movie), 0);
  ASSERT_NE(second, first);
  ASSERT_EQ(second->doTranscode(nullptr, nullptr), 0);
  std::string got;
  char buf[64];
  brssize_t n;
  while ((n = second->read(buf, sizeof buf)) > 0) got.append(buf, n);
  // The "piped" line comes from the second run, and the line after it is the first run's result
  // that was fed in.
  EXPECT_EQ(got, "piped\nfile:" + movie_ + "\n");
  // A larger request makes a new run from the movie instead.
  static const char kLarger[] = "mimetype=video/mp4\0width=960\0height=540\0";
  info.destFormat = kLarger;
  IZVTranscode* third = nullptr;
  // 960x540 is more than the earlier 480x270 can give, so passing the same earlier transcoder must
  // not lead to its reuse.
  ASSERT_EQ(zvtranscode__createTranscodeFFMPEG(&third, prev, &info, movie), 0);
  ASSERT_EQ(third->doTranscode(nullptr, nullptr), 0);
  got.clear();
  while ((n = third->read(buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "file:" + movie_ + "\n");
  third->dnref();
  second->dnref();
  prev->dnref();
  first->dnref();
  movie->dnref();
  EXPECT_EQ(zvtranscode__clearTranscodes(), BRERR_NONE);
  // Looked at only after every transcoder is released, since each keeps its temporary files until
  // then.
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// The probe helper is there but ffmpeg is not. Examining the format already fails, and a run
// reports the same code and tells the sink.
TEST_F(FakeRun, MissingFfmpeg) {
  fakeProbe();
  IZVTranscode* xc = make("video/mp4", 480, 480, 0);
  EXPECT_EQ(xc->doParseFormat(), BRERR_NOENT);
  RecordingSink sink;
  EXPECT_EQ(xc->doTranscode(&sink, nullptr), BRERR_NOENT);
  EXPECT_EQ(sink.fails, 1);
  xc->dnref();
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// ---- the registry factory -------------------------------------------------------------

TEST(Factory, RefusalsAndAcceptance) {
  FakeFolder dir;
  const std::string movie = dir.write("a.mov", "x");
  IZVStream* s = nullptr;
  ASSERT_EQ(ZVStream__newFromPath(&s, movie.c_str(), 0, ZVSTREAM_READ), 0);
  struct Case {
    const char* mime;
    // Built with an explicit length because the list has NULs inside: a plain literal would end at
    // the first one. For instance "mimetype=image/jpeg" is 19 characters, and 20 with its NUL.
    std::string dest;
    brerror_t want;
  } cases[] = {
      {"image/png", std::string("mimetype=image/jpeg\0", 20), BRERR_INVAL},
      {"video/quicktime", std::string("mimetype=video/mp4\0bitrate=300\0", 32), BRERR_INVAL},
      {"video/quicktime", std::string("mimetype=audio/mp4\0", 20), BRERR_INVAL},
      {nullptr, std::string("mimetype=video/mp4\0", 20), BRERR_INVAL},
      {"video/quicktime", std::string("mimetype=video/mp4\0width=480\0height=480\0quality=Medium\0", 56), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.c_str());
    ZVTranscodeInfo_s info;
    memset(&info, 0, sizeof info);
    info.srcFormat = "duration=12\0";
    info.srcMimeType = c.mime;
    info.destFormat = c.dest.c_str();
    IZVTranscode* xc = nullptr;
    EXPECT_EQ(zvtranscode__createTranscodeFFMPEG(&xc, nullptr, &info, s), c.want);
    // Only the accepted case has an object to look at.
    if (xc != nullptr) {
      IZVTranscodeImpl* impl = nullptr;
      ASSERT_EQ(xc->getifc(ZVTYPE_IID_IZVTRANSCODEIMPL, (void**)&impl), 0);
      // The object names the function that made it, and a request for an interface it does not
      // have is refused.
      EXPECT_EQ(impl->getFactory(), zvtranscode__createTranscodeFFMPEG);
      impl->dnref();
      void* other = nullptr;
      EXPECT_EQ(xc->getifc(ZVTYPE_IID_IZVMAP, &other), BRERR_NOENT);
      xc->dnref();
    }
  }
  // Through the registry.
  ASSERT_EQ(zvtranscode__clearTranscodes(), BRERR_NONE);
  // The registry was emptied just before, so an answer below can only come from this factory.
  ASSERT_EQ(ZVTranscodeFFMPEG__registerSelf(), 0);
  IZVTranscode* xc = nullptr;
  // No media type is passed here, only a url entry. "a.mov" is taken as a movie, and "a.jpg" with
  // the same stream finds no transcoder, so the decision follows the name and not the content.
  EXPECT_EQ(zvtranscode__findTranscode(&xc, nullptr, "url=a.mov\0", "mimetype=image/jpeg\0", s, nullptr), 0);
  ASSERT_NE(xc, nullptr);
  xc->dnref();
  EXPECT_EQ(zvtranscode__findTranscode(&xc, nullptr, "url=a.jpg\0", "mimetype=image/jpeg\0", s, nullptr), BRERR_NOENT);
  EXPECT_EQ(zvtranscode__clearTranscodes(), BRERR_NONE);
  s->dnref();
}

// ---- real renditions ---------------------------------------------------------------------

class RealRun : public ::testing::Test {
 protected:
  // The helper programs and presets are taken from the build's binary folder in place of a folder
  // of scripts.
  void SetUp() override { pfbundle__setResourceFolder(testpaths__binaryDir().c_str()); }
  void TearDown() override { pfbundle__setResourceFolder(nullptr); }
  std::string clip(const std::string& name, const std::string& size, double secs) {
    const std::string p = src_.at(name);
    int rc = 0;
    // Makes a test picture at 25 frames a second with a sine tone, so the clip has a video and an
    // audio track.
    run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -f lavfi -i sine -t " +
                    std::to_string(secs) + " -c:v libx264 -pix_fmt yuv420p -c:a aac " + p,
                &rc);
    EXPECT_EQ(rc, 0);
    return p;
  }
  // Runs one rendition; its file is copied to keep, the transcoder closed.
  brerror_t render(const std::string& movie, const char* mime, int w, int h, int crop, const std::string& keep) {
    IZVTranscode* xc = transcoder(movie, mime, w, h, crop, "medium", tmp_.path());
    IZVStream* out = nullptr;
    // Truncation matters when a test writes to the same name twice: a shorter second result must
    // not keep the tail of the first.
    EXPECT_EQ(ZVStream__newRaw(&out, keep.c_str(), ZVSTREAM_WRITE | ZVSTREAM_CREATE | ZVSTREAM_TRUNCATE), 0);
    RecordingSink sink;
    brerror_t r = xc->doTranscode(&sink, out);
    EXPECT_EQ(out->close(), BRERR_NONE);
    out->dnref();
    xc->dnref();
    EXPECT_TRUE(entries(tmp_.path()).empty());
    return r;
  }
  // Answers one line such as "h264,480,270" with its newline, for the first video track only.
  std::string probe(const std::string& file) {
    return run_command("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                       "-of csv=p=0 " + file);
  }
  FakeFolder src_, tmp_, out_;
};

// A wide and an upright source, so that the crop is taken once from the sides and once from top
// and bottom.
TEST_F(RealRun, StillsAreSquareThumbnails) {
  for (const char* size : {"640x480", "480x640"}) {
    SCOPED_TRACE(size);
    const std::string movie = clip(std::string("s") + size + ".mp4", size, 1);
    const std::string jpg = out_.at("thumb.jpg");
    ASSERT_EQ(render(movie, "image/jpeg", 160, 160, 1, jpg), 0);
    EXPECT_EQ(probe(jpg), "mjpeg,160,160\n");
  }
}

TEST_F(RealRun, The1080pRenditionIsSmallAndStartsWithItsIndex) {
  const std::string movie = clip("big.mp4", "1920x1080", 2);
  const std::string mp4 = out_.at("web.mp4");
  ASSERT_EQ(render(movie, "video/mp4", 480, 480, 0, mp4), 0);
  EXPECT_EQ(probe(mp4), "h264,480,270\n");
  // Walks the file's top-level boxes: each starts with a 4-byte big-endian size and a 4-byte type,
  // and the size leads to the next box. The types are printed in file order.
  const std::string order = run_command(
      "python3 -c 'import struct,sys\nd=open(sys.argv[1],\"rb\").read(); p=0; t=[]\n"
      "while p+8<=len(d):\n  s,k=struct.unpack(\">I4s\",d[p:p+8]); t.append(k.decode()); p+=s\n"
      "print(\" \".join(t))' " + mp4);
  // With the index in front a player can start before the whole file has arrived. A missing "moov"
  // gives npos, the largest value, and so fails as well.
  EXPECT_LT(order.find("moov"), order.find("mdat")) << order;
}

// A phone video held upright: the rendition is upright with the displayed
// aspect, and the thumbnail is the centre square of the displayed frame, as
// ffmpeg's own centre crop makes it.
TEST_F(RealRun, RotatedSourcesAreDecidedOnTheDisplayedFrame) {
  const std::string plain = clip("plain.mp4", "640x360", 1);
  for (int rotation : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotation);
    const std::string r = std::to_string(rotation);
    const std::string movie = src_.at("r" + r + ".mp4");
    int rc = 0;
    // Only the rotation tag is added and the streams are copied, so the stored frame stays 640x360
    // in each of the four movies.
    run_command("ffmpeg -v error -y -i " + plain + " -c copy -metadata:s:v:0 rotate=" + r + " " + movie, &rc);
    ASSERT_EQ(rc, 0);
    // Makes sure that the tag took effect before anything is concluded from it. The remainder is
    // 90 for 90 and 270, the two turns that swap the sides.
    ASSERT_EQ(ffprobe_displayed_size(movie), rotation % 180 ? "360x640" : "640x360");

    const std::string mp4 = out_.at("web" + r + ".mp4");
    ASSERT_EQ(render(movie, "video/mp4", 480, 480, 0, mp4), 0);
    EXPECT_EQ(ffprobe_displayed_size(mp4), rotation % 180 ? "270x480" : "480x270");

    const std::string jpg = out_.at("tn" + r + ".jpg"), ref = out_.at("ref" + r + ".jpg");
    ASSERT_EQ(render(movie, "image/jpeg", 160, 160, 1, jpg), 0);
    // The commas inside min() are escaped because a bare comma separates filters, and the single
    // quotes keep the shell away from the backslashes and brackets.
    run_command("ffmpeg -v error -y -i " + movie +
                    " -vf 'crop=min(iw\\,ih):min(iw\\,ih),scale=160:160' -frames:v 1 " + ref, &rc);
    ASSERT_EQ(rc, 0);
    // Both pictures are decoded by the same program, so differences come from how the thumbnails
    // were made and not from the decoder.
    Raster got = parse_ppm(run_command("djpeg -ppm " + jpg));
    Raster want = parse_ppm(run_command("djpeg -ppm " + ref));
    ASSERT_EQ(got.width, 160);
    ASSERT_EQ(got.height, 160);
    // The two are compressed separately and cannot match exactly. A crop at the wrong place or a
    // wrong turn changes the test picture enough to fall below the limit.
    EXPECT_GT(psnr(got, want), 30.0);
  }
}

// A DVD's 720x480 shown at 16:9 (pixels of 32:27): the rendition fits the
// displayed frame into the box with square pixels, upright or turned, as
// ffprobe reads it; the thumbnail is the centre square of the displayed
// frame, as ffmpeg's own filters make it.
TEST_F(RealRun, AnamorphicSourcesAreDecidedOnTheDisplayedFrame) {
  // Encoded once and then only retagged in the loop, so both rotations start from the same stored
  // frame.
  const std::string stored = src_.at("dvd.mp4");
  int rc = 0;
  run_command(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=720x480:rate=25 -t 1 -vf setsar=32/27 -c:v libx264 "
      "-pix_fmt yuv420p " +
          stored,
      &rc);
  ASSERT_EQ(rc, 0);
  for (int rotation : {0, 90}) {
    SCOPED_TRACE(rotation);
    const std::string r = std::to_string(rotation);
    const std::string movie = src_.at("dvd" + r + ".mp4");
    run_command("ffmpeg -v error -y -i " + stored + " -c copy -metadata:s:v:0 rotate=" + r + " " + movie, &rc);
    ASSERT_EQ(rc, 0);
    // 720 * 32 / 27 = 853.3, shown as 853.
    ASSERT_EQ(ffprobe_displayed_size(movie), rotation ? "480x853" : "853x480");

    const std::string mp4 = out_.at("dvd" + r + ".mp4");
    ASSERT_EQ(render(movie, "video/mp4", 480, 480, 0, mp4), 0);
    // 480 * 480 / 853 = 270. Deciding on the stored 720x480 would give 480x320 instead.
    EXPECT_EQ(ffprobe_displayed_size(mp4), rotation ? "270x480" : "480x270");

    const std::string jpg = out_.at("dvdtn" + r + ".jpg"), ref = out_.at("dvdref" + r + ".jpg");
    ASSERT_EQ(render(movie, "image/jpeg", 160, 160, 1, jpg), 0);
    // The reference is first widened by the sample aspect and marked square, so that its crop is a
    // square of the displayed frame.
    run_command("ffmpeg -v error -y -i " + movie +
                    " -vf 'scale=iw*sar:ih,setsar=1,crop=min(iw\\,ih):min(iw\\,ih),scale=160:160' -frames:v 1 " + ref,
                &rc);
    ASSERT_EQ(rc, 0);
    // Uses the displayed size, so a thumbnail of 160x160 stored pixels that still carried the
    // 32:27 aspect would fail.
    EXPECT_EQ(ffprobe_displayed_size(jpg), "160x160");
    Raster got = parse_ppm(run_command("djpeg -ppm " + jpg));
    Raster want = parse_ppm(run_command("djpeg -ppm " + ref));
    ASSERT_EQ(got.width, 160);
    ASSERT_EQ(got.height, 160);
    // The two paths resample differently (the reference narrows the frame,
    // ours widens it, and its even offset may sit two pixels off ffmpeg's):
    // about 26 dB; a thumbnail squeezed by the sample aspect scores below 10.
    EXPECT_GT(psnr(got, want), 20.0);
  }
}

// A movie smaller than the thumbnail's box still gets the square every
// picture gets: its centre square, enlarged, as ffmpeg's own filters make it.
TEST_F(RealRun, TinyMoviesGetSquareThumbnails) {
  // Both sides are below the box of 160, so the centre square of 64x64 has to grow by 2.5.
  const std::string movie = clip("tiny.mp4", "96x64", 1);
  const std::string jpg = out_.at("tiny.jpg"), ref = out_.at("tinyref.jpg");
  ASSERT_EQ(render(movie, "image/jpeg", 160, 160, 1, jpg), 0);
  EXPECT_EQ(probe(jpg), "mjpeg,160,160\n");
  int rc = 0;
  run_command("ffmpeg -v error -y -i " + movie + " -vf 'crop=64:64,scale=160:160' -frames:v 1 " + ref, &rc);
  ASSERT_EQ(rc, 0);
  Raster got = parse_ppm(run_command("djpeg -ppm " + jpg));
  Raster want = parse_ppm(run_command("djpeg -ppm " + ref));
  ASSERT_EQ(got.width, 160);
  ASSERT_EQ(want.width, 160);
  EXPECT_GT(psnr(got, want), 30.0);
}

// Another user shares the temporary folder (sticky, open to all, links
// followed: fs.protected_symlinks=0) and, once ffmpeg has written, plants
// links to the importing user's private file at every name the transcoder
// could open next and beside its file.  None may be made, the private file
// stays as it was, and the rendition still gets its index in front.
TEST_F(RealRun, AnotherUserCannotPlantLinksAmongTheTemporaryFiles) {
  // Switching to a second user is only possible for root, so the test is skipped for other users.
  if (geteuid() != 0) GTEST_SKIP() << "acting as a second local user needs root";
  // Everyone may create names in the folder, but the sticky bit lets only the owner of a name, the
  // owner of the folder or root remove or rename it.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 01777), 0);
  // The file has a known text and is private to the importing user, so any write through a link
  // would show in it.
  const std::string victim = out_.write("important.txt", "mine\n", 0600);
  // Acts from the progress callback, the moment in a run when ffmpeg's file has a name and the
  // later steps are still to come.
  struct Attacker : RecordingSink {
    int notifyTranscodeProgress(IZVTranscode* xc, const ZVTranscodeProgress* p) override {
      char url[1024];
      // Below 0 means not tried yet, so the links are attempted once, at the first progress report
      // that can name the file.
      if (planted < 0 && xc->getFormatValue("url", url, sizeof url) == 0) {
        const std::string file = url, dir = file.substr(0, file.rfind('/'));
        planted = run_as_user([&] {
          int made = 0;
          // The result file, a sibling name with "-", the name "indexed" and a fresh name in the
          // same folder. The last one shows whether the folder lets the second user create
          // anything at all.
          for (const std::string& at : {file, file + "-", dir + "/indexed", dir + "/planted"})
            made += symlink(victim.c_str(), at.c_str()) == 0;
          return made;
        });
      }
      // The usual counting still happens, and its 0 is handed back to the transcoder.
      return RecordingSink::notifyTranscodeProgress(xc, p);
    }
    std::string victim;
    int planted = -1;
  } attacker;
  attacker.victim = victim;
  const std::string movie = clip("attacked.mp4", "640x360", 1);
  IZVTranscode* xc = transcoder(movie, "video/mp4", 480, 480, 0, "medium", tmp_.path());
  const std::string mp4 = out_.at("web.mp4");
  IZVStream* out = nullptr;
  ASSERT_EQ(ZVStream__newRaw(&out, mp4.c_str(), ZVSTREAM_WRITE | ZVSTREAM_CREATE | ZVSTREAM_TRUNCATE), 0);
  EXPECT_EQ(xc->doTranscode(&attacker, out), 0);
  EXPECT_EQ(out->close(), BRERR_NONE);
  out->dnref();
  xc->dnref();
  // 0 means that the attempt was made and no link came about. Had the callback never got a file
  // name, the value would still be -1 and the check would fail too.
  EXPECT_EQ(attacker.planted, 0) << "the other user placed links where the transcoder writes";
  EXPECT_EQ(read_whole_file(victim), "mine\n");
  EXPECT_EQ(probe(mp4), "h264,480,270\n");
  const std::string head = read_whole_file(mp4).substr(0, 64);
  // The index's type has to appear within the first 64 bytes, so only a small box can stand before
  // it.
  EXPECT_NE(head.find("moov"), std::string::npos) << "the index is not in front";
}

}  // namespace
