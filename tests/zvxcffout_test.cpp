// Reading ffmpeg's output and the probe helper's document: old and current
// line forms give the same facts, progress reports are paced, the stall
// limits run on a clock the test drives, and probes against the installed
// ffmpeg agree with ffprobe.
#include "zvxcffout.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdoracle.h"
#include "fakeprog.h"
#include "streamfakes.h"
#include "zvmap.h"
#include "zvmemstream.h"
#include "testpaths.h"

namespace {

// A clock the test moves by hand. The two times are separate, both in milliseconds: ticks paces
// reports and measures silence, while now is wall time to compare with a file's modification time.
// clock() hands out a pointer to this object, so it must outlive the reader that was given it and
// stay where it is.
struct TestClock {
  int64_t ticks = 5000000;
  int64_t now = 0;
  static int64_t getTicks(void* c) { return static_cast<TestClock*>(c)->ticks; }
  static int64_t getNow(void* c) { return static_cast<TestClock*>(c)->now; }
  ZVXCodeFFMPEGClock clock() { return {getTicks, getNow, this}; }
};

// A scripted source whose every read moves the test clock on.
class TickingSource : public FakeSource {
 public:
  TickingSource(std::string d, TestClock* c, int64_t step) : FakeSource(std::move(d)), clock(c), stepMs(step) {}
  // Time moves first and onRead runs next, so the callback already sees the new time but a reads
  // count that does not yet include this call. Scripted steps and unread data go to FakeSource;
  // the endless text starts once both are used up, and reads counts just those endless reads.
  brssize_t read(void* buf, brsize_t len) override {
    clock->ticks += stepMs;
    clock->now += stepMs;
    if (onRead) onRead();
    if (repeat.empty() || pos < data.size() || !script.empty()) return FakeSource::read(buf, len);
    // Endless output: the same text again.
    reads++;
    // Past the limit the source reports end of stream, which lets a test finish with a normal
    // result in place of a timeout.
    if (reads > limit) return 0;
    // Each endless read starts the text again from its first byte, so a buffer shorter than the
    // text would get its beginning repeated, not the rest of it.
    size_t n = repeat.size() < len ? repeat.size() : len;
    memcpy(buf, repeat.data(), n);
    return (brssize_t)n;
  }
  TestClock* clock;
  int64_t stepMs;
  std::string repeat;
  int reads = 0;
  int limit = 1 << 30;
  std::function<void()> onRead;
};

// Keeps a copy of each progress report and gives back answer, so a test can count the reports and
// also play a caller that wants to stop. Zero lets the work go on.
struct Sink : public IZVTranscodeEventSink {
  void notifyTranscodeStart(IZVTranscode*) override {}
  int notifyTranscodeProgress(IZVTranscode*, const ZVTranscodeProgress* p) override {
    reports.push_back(*p);
    return answer;
  }
  void notifyTranscodeSuccess(IZVTranscode*) override {}
  void notifyTranscodeFail(IZVTranscode*) override {}
  std::vector<ZVTranscodeProgress> reports;
  int answer = 0;
};

// One reader takes all the lines, so what an earlier line taught it still holds for the later
// ones; the take-once and rotation checks depend on that. The loop copies each string because the
// parser is given a writable buffer. Neither a process layer nor a clock is set here.
ZVXCodeFFMPEGFacts parse_lines(const std::vector<std::string>& lines) {
  ZVXCodeFFMPEGReader r(nullptr, nullptr);
  for (std::string l : lines) brerror__discard(r.parseFormatLineFFMPEG(&l[0]));  // every line gives 0; the facts are what the tests check
  return r.m_src;
}

// ---- probe lines ------------------------------------------------------------------

struct FormatCase {
  const char* name;
  std::vector<std::string> lines;
};

// Both tables must end in one set of facts. The width is the displayed one, 720 * 16 / 15 = 768,
// whether the ratio is called PAR or SAR. Stream numbers come out with a dot even when the line
// has "0:0[0x1]". The second table's attached picture is a later video stream and must not replace
// h264 or its size.
TEST(FormatLines, OldAndCurrentFormsGiveTheSameFacts) {
  const FormatCase cases[] = {
      {"old release",
       {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':",
        "  Duration: 00:01:30.52, start: 0.000000, bitrate: 512 kb/s",
        "    Stream #0.0(und): Video: h264, yuv420p, 720x576 [PAR 16:15 DAR 4:3], 25 tbr, 90k tbn, 50 tbc",
        "    Stream #0.1(und): Audio: aac, 48000 Hz, stereo, s16"}},
      {"ffmpeg 5.1",
       {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':",
        "  Duration: 00:01:30.52, start: 0.000000, bitrate: 512 kb/s",
        "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), "
        "720x576 [SAR 16:15 DAR 4:3], 380 kb/s, 25 fps, 25 tbr, 12800 tbn (default)",
        "    Metadata:", "      handler_name    : VideoHandler",
        "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 128 kb/s (default)",
        "  Stream #0:2[0x0]: Video: mjpeg (Baseline), yuvj420p(pc), 300x300 [SAR 1:1 DAR 1:1], 90k tbr (attached pic)",
        "At least one output file must be specified"}},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZVXCodeFFMPEGFacts f = parse_lines(c.lines);
    EXPECT_STREQ(f.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
    // Fractions of a second are cut, not rounded: 00:01:30.52 gives 90. The bit rate is turned
    // from kb/s into bits per second, 512 * 1000.
    EXPECT_EQ(f.duration, 90);
    EXPECT_EQ(f.srcBitrate, 512000);
    EXPECT_EQ(f.srcWidth, 768);
    EXPECT_EQ(f.srcHeight, 576);
    EXPECT_EQ(f.frameRate, 25);
    EXPECT_STREQ(f.videoCodec, "h264");
    EXPECT_STREQ(f.videoStreamId, "0.0");
    EXPECT_STREQ(f.audioCodec, "aac");
    EXPECT_STREQ(f.audioStreamId, "0.1");
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_EQ(f.channels, 2);
    // All six bits are set, so each group of facts that has a flag was learned from either form of
    // the output.
    EXPECT_EQ(f.parseFlags, 0x3f);
  }
}

// Frame rates are cut to whole numbers and tbr wins over fps, so "30 fps, 59.94 tbr" gives 59.
// Widening gives 352 * 12 / 11 = 384 exactly, while 720 * 32 / 27 is 853 after the division and
// becomes the even 854. "5.1(side)" counts as 5 channels, since the number is read up to the dot.
TEST(FormatLines, SizesAndChannelForms) {
  struct Case {
    const char* line;
    int w, h, channels, rate;
    int sarNum = 0, sarDen = 0;  // kept only when it widened the frame
  } cases[] = {
      {"Stream #0.0: Video: h264, yuv420p, 1280x720 [PAR 1:1 DAR 16:9], 29.97 tbr", 1280, 720, 0, 29},
      {"Stream #0:0: Video: mpeg4 (Simple Profile), yuv420p, 640x480, 30 fps, 59.94 tbr", 640, 480, 0, 59},
      {"Stream #0:0: Video: mjpeg, yuvj422p(pc, bt470bg/unknown/unknown), 352x288 [SAR 12:11 DAR 4:3], 15 tbr", 384,
       288, 0, 15, 12, 11},
      {"Stream #0:0: Video: h264, yuv420p, 720x480 [SAR 32:27 DAR 16:9], 25 tbr", 854, 480, 0, 25, 32, 27},
      {"Stream #0.1: Audio: mp3, 22050 Hz, mono, s16, 64 kb/s", 0, 0, 1, 0},
      {"Stream #0:1(eng): Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s", 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ZVXCodeFFMPEGFacts f = parse_lines({c.line});
    EXPECT_EQ(f.srcWidth, c.w);
    EXPECT_EQ(f.srcHeight, c.h);
    EXPECT_EQ(f.sarNum, c.sarNum);
    EXPECT_EQ(f.sarDen, c.sarDen);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.frameRate, c.rate);
  }
  // Duration and bit rate are taken once; a missing second ", " after the
  // input number falls through to the other rules.
  ZVXCodeFFMPEGFacts f = parse_lines({"Duration: 00:00:10.00, bitrate: 100 kb/s", "Duration: 01:00:00.00, bitrate: 7 kb/s",
                                      "Input #0, mov"});
  // The second Duration line would have given 3600 seconds and 7000 bits per second; the first
  // values stay.
  EXPECT_EQ(f.duration, 10);
  EXPECT_EQ(f.srcBitrate, 100000);
  EXPECT_STREQ(f.formatName, "");
}

// Numbers from a source's headers reach these lines: values whose products
// would pass an int are refused, and the fact stays unknown.
TEST(FormatLines, ImplausibleNumbersAreRefused) {
  struct Case {
    const char* line;
    // Going by the rows, 0x1 stands for the frame size, 0x6 for duration with bit rate, 0x18 for
    // the audio facts and 0x20 for the frame rate. A flag stays clear when its number is refused,
    // so a zero fact can be told from one that was read.
    int flags;  // what is learned
    // The first row is just inside the range: 99999 * 3600 + 59 * 60 + 59 = 359999999 and 2000000
    // * 1000 both fit an int. In the second, 2147484 * 1000 is 353 over the largest int. An
    // extreme aspect ratio costs the widening but not the size, so 1920 stays 1920. 4294967297
    // would wrap to a believable 1 in 32 bits, so the check has to come before the value is
    // narrowed.
    int duration, bitrate, w, h, rate, hz, channels;
  } cases[] = {
      {"Duration: 99999:59:59.00, start: 0, bitrate: 2000000 kb/s", 0x6, 359999999, 2000000000, 0, 0, 0, 0, 0},
      {"Duration: 999999:00:00.00, start: 0, bitrate: 2147484 kb/s", 0, 0, 0, 0, 0, 0, 0, 0},
      {"Duration: 00:61:00.00, start: 0, bitrate: 99999999999999999999 kb/s", 0, 0, 0, 0, 0, 0, 0, 0},
      {"Stream #0:0: Video: h264, yuv420p, 99999x1080, 1e30 tbr", 0, 0, 0, 0, 0, 0, 0, 0},
      {"Stream #0:0: Video: h264, yuv420p, 1920x1080 [SAR 65535:1 DAR 65535:1], 1e30 tbr", 0x1, 0, 0, 1920, 1080, 0,
       0, 0},
      {"Stream #0:0: Video: h264, yuv420p, 64x65535 [SAR 65535:1 DAR 65535:1], 25 tbr", 0x21, 0, 0, 64, 65535, 25, 0,
       0},
      {"Stream #0:1: Audio: aac, 4294967296 Hz, stereo", 0, 0, 0, 0, 0, 0, 0, 0},
      {"Stream #0:1: Audio: aac, 48000 Hz, 4294967297 channels", 0x18, 0, 0, 0, 0, 0, 48000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ZVXCodeFFMPEGFacts f = parse_lines({c.line});
    EXPECT_EQ(f.parseFlags, c.flags);
    EXPECT_EQ(f.duration, c.duration);
    EXPECT_EQ(f.srcBitrate, c.bitrate);
    EXPECT_EQ(f.srcWidth, c.w);
    EXPECT_EQ(f.srcHeight, c.h);
    EXPECT_EQ(f.frameRate, c.rate);
    EXPECT_EQ(f.sampleRate, c.hz);
    EXPECT_EQ(f.channels, c.channels);
  }
}

// The installed ffmpeg's own lines, read through the process layer, agree
// with what ffprobe says of the same file.
TEST(FormatLines, InstalledFfmpegAgreesWithFfprobe) {
  FakeFolder dir;
  const std::string clip = dir.at("clip.mp4");
  int rc = 0;
  // The settings are chosen so that a wrong reading shows: a 16/15 sample aspect makes the
  // displayed width differ from the stored 720, and mono at 32000 Hz differs from the stereo 48000
  // Hz of the written-out lines.
  run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=sample_rate=32000 -t 4 "
              "-vf setsar=16/15 -c:v libx264 -c:a aac -ac 1 " + clip + " 2>&1",
              &rc);
  ASSERT_EQ(rc, 0);
  // The script prints seven values on one line in the order the sscanf below reads them. The
  // duration goes through int(float()), which cuts the fraction just as the reader does, so the
  // two can be compared for equality.
  const std::string oracle = run_command(
      "ffprobe -v error -print_format json -show_format -show_streams " + clip +
      " | python3 -c 'import json,sys; d=json.load(sys.stdin); v=[s for s in d[\"streams\"] if "
      "s[\"codec_type\"]==\"video\"][0]; a=[s for s in d[\"streams\"] if s[\"codec_type\"]==\"audio\"][0]; "
      "print(int(float(d[\"format\"][\"duration\"])), v[\"codec_name\"], v[\"height\"], v[\"display_aspect_ratio\"], "
      "a[\"codec_name\"], a[\"sample_rate\"], a[\"channels\"])'");
  // The sscanf widths of 31 and 15 leave one byte in each array for the ending zero; change the
  // sizes and the widths together.
  char vcodec[32], acodec[32], dar[16];
  int dur, height, rate, channels;
  ASSERT_EQ(sscanf(oracle.c_str(), "%d %31s %d %15s %31s %d %d", &dur, vcodec, &height, dar, acodec, &rate, &channels),
            7)
      << oracle;
  int d1, d2;
  ASSERT_EQ(sscanf(dar, "%d:%d", &d1, &d2), 2);

  ZVXCodeFFMPEGPosixProc proc;
  ZVXCodeFFMPEGReader r(&proc, nullptr);
  EXPECT_EQ(r.doFormatFFMPEG("/usr/bin/ffmpeg", clip.c_str(), nullptr), 0);
  EXPECT_EQ(r.m_src.duration, dur);
  EXPECT_STREQ(r.m_src.videoCodec, vcodec);
  EXPECT_STREQ(r.m_src.audioCodec, acodec);
  EXPECT_EQ(r.m_src.srcHeight, height);
  // The expected width is worked out from ffprobe's display ratio and rounded up to an even
  // number: 4 * 576 / 3 = 768 is even already and stays, while 853 would become 854.
  EXPECT_EQ(r.m_src.srcWidth, (d1 * height / d2 + 1) & ~1);
  EXPECT_EQ(r.m_src.sampleRate, rate);
  EXPECT_EQ(r.m_src.channels, channels);
  EXPECT_EQ(r.m_src.frameRate, 25);
  EXPECT_STREQ(r.m_src.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
}

// A phone held upright records a landscape frame and a rotation: both the
// probe helper and ffmpeg's own output give the displayed size, which
// ffprobe's size with the sides swapped for a quarter turn.
TEST(FormatLines, RotatedSourcesGiveTheDisplayedSize) {
  FakeFolder dir;
  const std::string plain = dir.at("plain.mp4");
  int rc = 0;
  run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=10 -t 1 -c:v libx264 " + plain, &rc);
  ASSERT_EQ(rc, 0);
  for (int rotation : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotation);
    const std::string clip = dir.at("r" + std::to_string(rotation) + ".mp4");
    // The stream is copied and only the rotate tag is added, so the coded frame stays 320x180 and
    // any change of size must come from the rotation.
    run_command("ffmpeg -v error -y -i " + plain + " -c copy -metadata:s:v:0 rotate=" + std::to_string(rotation) +
                    " " + clip, &rc);
    ASSERT_EQ(rc, 0);
    int w = 0, h = 0;
    const std::string oracle = ffprobe_displayed_size(clip);
    ASSERT_EQ(sscanf(oracle.c_str(), "%dx%d", &w, &h), 2) << oracle;
    // This checks the clip before the reader: if the installed ffmpeg had not stored the rotation,
    // the comparisons below would hold without testing a turn.
    EXPECT_EQ(w, rotation % 180 ? 180 : 320);

    ZVXCodeFFMPEGPosixProc proc;
    ZVXCodeFFMPEGReader fromFfmpeg(&proc, nullptr);
    EXPECT_EQ(fromFfmpeg.doFormatFFMPEG("/usr/bin/ffmpeg", clip.c_str(), nullptr), 0);
    EXPECT_EQ(fromFfmpeg.m_src.srcWidth, w);
    EXPECT_EQ(fromFfmpeg.m_src.srcHeight, h);

    ZVXCodeFFMPEGReader fromHelper(nullptr, nullptr);
    ASSERT_EQ(fromHelper.doVQXCProbeFormat((testpaths__binaryDir() + "/vqxc_probe").c_str(), clip.c_str()),
              0);
    EXPECT_EQ(fromHelper.m_src.srcWidth, w);
    EXPECT_EQ(fromHelper.m_src.srcHeight, h);
    // The comparison is modulo 180, so 90 and 270 count as equal. The sign still matters: in C++
    // -90 % 180 is -90, so a quarter turn has to be held as a positive angle to pass.
    EXPECT_EQ(fromHelper.m_src.rotation % 180, rotation % 180);
  }
  // Older releases' metadata line, and a cover picture's rotation after the
  // movie's stream, which is not the movie's.
  ZVXCodeFFMPEGFacts f = parse_lines({"    Stream #0.0: Video: h264, yuv420p, 1920x1080, 30 tbr", "    Metadata:",
                                      "      rotate          : 90", "    Stream #0:1: Audio: aac, 48000 Hz, stereo"});
  // The rotation arrives on a line after the size, so the sides are swapped in facts that were
  // already stored.
  EXPECT_EQ(f.srcWidth, 1080);
  EXPECT_EQ(f.srcHeight, 1920);
  f = parse_lines({"    Stream #0:0: Video: h264, yuv420p, 1920x1080, 30 tbr", "    Stream #0:1: Video: mjpeg, 300x200",
                   "      displaymatrix: rotation of -90.00 degrees"});
  // The matrix line follows stream 0:1, a second video stream, so it must leave the size taken
  // from stream 0:0 alone.
  EXPECT_EQ(f.srcWidth, 1920);
  EXPECT_EQ(f.srcHeight, 1080);
}

// A source without a path is fed into ffmpeg's input ("-i -").
TEST(FormatLines, APipedSourceIsProbedThroughTheChildsInput) {
  FakeFolder dir;
  const std::string clip = dir.at("fast.mp4");
  int rc = 0;
  // With faststart the index is written ahead of the media data. A pipe cannot be sought, so
  // ffmpeg needs the index first to describe the streams.
  run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -movflags +faststart " +
                  clip,
              &rc);
  ASSERT_EQ(rc, 0);
  const std::string bytes = read_whole_file(clip);
  IZVMemStream* src = nullptr;
  ASSERT_EQ(ZVMemStream__new(&src, nullptr, 0, 0x70003), 0);
  ASSERT_EQ(src->write(bytes.data(), (brsize_t)bytes.size()), (brssize_t)bytes.size());
  ZVXCodeFFMPEGPosixProc proc;
  ZVXCodeFFMPEGReader r(&proc, nullptr);
  // A null path together with a stream selects feeding through the child's input; the other probe
  // runs here pass a path and a null stream.
  EXPECT_EQ(r.doFormatFFMPEG("/usr/bin/ffmpeg", nullptr, src), 0);
  EXPECT_EQ(r.m_src.srcWidth, 352);
  EXPECT_EQ(r.m_src.srcHeight, 288);
  EXPECT_EQ(r.m_src.duration, 2);
  EXPECT_STREQ(r.m_src.videoCodec, "h264");
  src->dnref();
}

// With no output file named, ffmpeg prints what it found and exits with 1, so 1 has to count as
// success just like 0. Exit code 2 is a fault, and a child ended by a signal is reported as
// cancelled; "$$" is the shell's own process id, so the script kills itself.
TEST(FormatLines, ExitCodesOfTheProbeRun) {
  FakeFolder dir;
  struct Case {
    const char* body;
    brerror_t want;
  } cases[] = {
      {"echo '  Duration: 00:00:05.00, start: 0.0, bitrate: 9 kb/s' >&2; exit 1", BRERR_NONE},
      {"exit 0", BRERR_NONE},
      {"exit 2", BRERR_FAULT},
      {"kill -9 $$", BRERR_CANCELED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string prog = dir.script("ffmpeg", c.body);
    ZVXCodeFFMPEGPosixProc proc;
    ZVXCodeFFMPEGReader r(&proc, nullptr);
    EXPECT_EQ(r.doFormatFFMPEG(prog.c_str(), "/x/-y.mov", nullptr), c.want);
  }
}

// ---- progress -------------------------------------------------------------------

TEST(ProgressLines, BothTimeFormsAndThePacingOfReports) {
  // The first line is reported at once. The next two come 200 ms and 1000 ms after that report and
  // are held back, and one more millisecond lets the fourth through, so more than 1000 ms must
  // pass. The position moves on with lines that are not reported: it is 12 while the count is
  // still 1.
  TestClock clock;
  Sink sink;
  ZVXCodeFFMPEGReader r(nullptr, nullptr);
  r.setClock(clock.clock());
  // No probe has run, so the duration is set by hand for the report to carry. The last position,
  // 62, is past it and is passed on as it is, not cut to 60.
  r.m_src.duration = 60;
  ZVXCodeFFMPEGParse_t parse = {1, 1, &sink, nullptr};
  struct Step {
    const char* line;
    int64_t after;  // ms since the previous line
    size_t reports;
    int position;
  } steps[] = {
      {"frame=  250 fps=25 q=28.0 size=    1024kB time=10.00 bitrate= 838.9kbits/s", 0, 1, 10},
      {"frame=  262 fps=25 q=28.0 size=    1100kB time=10.50 bitrate= 838.9kbits/s", 200, 1, 10},
      {"frame=  300 fps=25 q=28.0 size=    1300kB time=00:00:12.04 bitrate= 838.9kbits/s speed=1x", 800, 1, 12},
      {"frame=  320 fps=25 q=28.0 size=    1400kB time=00:01:02.88 bitrate= 838.9kbits/s speed=1x", 1, 2, 62},
      {"frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A", 5000, 2, 62},
      {"frame=    1 size=0kB time=-577014:32:22.77 bitrate=N/A", 5000, 2, 62},
      {"frame=    1 size=0kB time=596524:00:00.00 bitrate=N/A", 5000, 2, 62},
      {"frame=    1 size=0kB time=99999999999.00 bitrate=N/A", 5000, 2, 62},
      {"frame=    1 size=0kB time=00:00:05.99999999999 bitrate=N/A", 5000, 2, 62},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    // The lines with unusable times come 5000 ms apart, long enough for a report to be due, so a
    // count that stays at 2 is due to the line and not to the pacing. One of them, 596524 hours,
    // is 2147486400 seconds and passes the largest int.
    clock.ticks += s.after;
    std::string l = s.line;
    EXPECT_EQ(r.parseProgressLineFFMPEG(&l[0], &parse), 0);
    EXPECT_EQ(sink.reports.size(), s.reports);
    EXPECT_EQ(r.m_position, s.position);
  }
  ASSERT_EQ(sink.reports.size(), 2u);
  EXPECT_EQ(sink.reports[1].one, 1);
  EXPECT_EQ(sink.reports[1].alsoone, 1);
  EXPECT_EQ(sink.reports[1].duration, 60);
  EXPECT_EQ(sink.reports[1].position, 62);
}

TEST(ProgressLines, ASinkAnswerStopsTheReader) {
  TestClock clock;
  Sink sink;
  sink.answer = -18;
  ZVXCodeFFMPEGReader r(nullptr, nullptr);
  r.setClock(clock.clock());
  TickingSource out("frame=1 time=00:00:01.00\rframe=2 time=00:00:02.00\rframe=3", &clock, 10);
  ZVXCodeFFMPEGParse_t parse = {1, 1, &sink, nullptr};
  // The first argument picks the kind of lines: 2 is used for progress output and 1 for the
  // probe's description. Progress lines end in a carriage return, so that must end a line as a
  // newline does. The sink's nonzero answer to the first report comes back as BRERR_CANCELED.
  EXPECT_EQ(r.parseOutput(2, &out, &parse), BRERR_CANCELED);
  EXPECT_EQ(sink.reports.size(), 1u);
}

// ---- the line reader ---------------------------------------------------------------

TEST(LineReader, LinesSplitAcrossReadsAndLineEnds) {
  ZVXCodeFFMPEGReader r(nullptr, nullptr);
  FakeSource out("Input #0, avi, from 'x':\r\n  Duration: 00:00:07.00, start: 0, bitrate: 3 kb/s\n"
                 "  Stream #0:0: Video: mjpeg, yuvj420p, 320x240, 25 tbr\n");
  // Positive numbers are the bytes one read delivers, and the error codes are what a read returns
  // instead. A timeout or try-again means nothing has come yet and must not end the reading or
  // lose the half line held so far. 5 + 17 + 3 = 25 bytes stop between the carriage return and the
  // newline of the first line.
  out.script = {5, BRERR_TIMEDOUT, 17, BRERR_TRYAGAIN, 3, 40, 1, 100, 100};
  EXPECT_EQ(r.parseOutput(1, &out, nullptr), 0);
  EXPECT_STREQ(r.m_src.formatName, "avi");
  EXPECT_EQ(r.m_src.duration, 7);
  EXPECT_EQ(r.m_src.srcBitrate, 3000);
  EXPECT_EQ(r.m_src.srcWidth, 320);
  EXPECT_STREQ(r.m_src.videoCodec, "mjpeg");
}

TEST(LineReader, EndsOnTheStreamsErrorOnCancelAndOnAnOverlongLine) {
  {
    ZVXCodeFFMPEGReader r(nullptr, nullptr);
    FakeSource out("abc");
    // Two bytes without a line end arrive, then the stream fails; the reader hands that error on
    // unchanged.
    out.script = {2, BRERR_IO};
    EXPECT_EQ(r.parseOutput(1, &out, nullptr), BRERR_IO);
  }
  {
    ZVXCodeFFMPEGPosixProc proc;
    // The cancel comes before the reading starts. The reader must look for it ahead of its first
    // read, so the source is not asked even once.
    proc.cancelFFMPEG();
    ZVXCodeFFMPEGReader r(&proc, nullptr);
    FakeSource out("Duration: 00:00:07.00\n");
    EXPECT_EQ(r.parseOutput(1, &out, nullptr), BRERR_CANCELED);
    EXPECT_EQ(out.asked.size(), 0u);
  }
  {
    ZVXCodeFFMPEGReader r(nullptr, nullptr);
    // A line of 5000 characters is more than the reader accepts. It stops there with 0, not an
    // error, and the Duration line behind it is not taken.
    FakeSource out(std::string(5000, 'x') + "\nDuration: 00:00:07.00\n");
    EXPECT_EQ(r.parseOutput(1, &out, nullptr), 0);
    EXPECT_EQ(r.m_src.duration, 0);
  }
}

TEST(LineReader, SilenceLongerThanTheLimitEndsTheReading) {
  TestClock clock;
  ZVXCodeFFMPEGReader r(nullptr, nullptr);
  r.setClock(clock.clock());
  // A line every 500 s keeps the reader going; then only silence.
  TickingSource out("", &clock, 1000);
  for (int i = 0; i < 3; i++) {
    for (int q = 0; q < 500; q++) out.script.push_back(BRERR_TIMEDOUT);
    // The 11 bytes are exactly the text added below, "time=1.00" and two newlines. The 500 quiet
    // seconds before it are under the limit, but two such rounds together are over it, so the
    // count has to start again with each line.
    out.script.push_back(11);
    out.data += "time=1.00\n\n";
  }
  // More timeouts than the limit needs, so the reader has to stop by itself before the script runs
  // out.
  for (int q = 0; q < 1000; q++) out.script.push_back(BRERR_TIMEDOUT);
  EXPECT_EQ(r.parseOutput(2, &out, nullptr), BRERR_TIMEDOUT);
  // Three lines, then the limit: more than 599.999 s of silence, i.e. the
  // 600th quiet second after the last line.
  EXPECT_EQ(out.asked.size(), 3u * 501u + 600u);
}

TEST(LineReader, AnUnchangedResultFileEndsTheReading) {
  FakeFolder dir;
  const std::string result = dir.write("result.mp4", "x");
  struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes(result.c_str(), tv), 0);
  TestClock clock;
  // The wall time is in milliseconds while utimes was given seconds, hence the factor of 1000.
  clock.now = 1000000LL * 1000 + 590000;  // the file is 590 s old
  Sink sink;
  ZVXCodeFFMPEGReader r(nullptr, nullptr);
  r.setClock(clock.clock());
  ZVXCodeFFMPEGParse_t parse = {1, 1, &sink, result.c_str()};
  TickingSource out("", &clock, 500);
  // Output keeps coming, so the silence limit cannot be what ends this reading; the timeout has to
  // come from the age of the result file named in parse.
  out.repeat = "frame=1 time=00:00:01.00\n";
  EXPECT_EQ(r.parseOutput(2, &out, &parse), BRERR_TIMEDOUT);
  // 10 s until the file is 600 s old, checked once a second.
  EXPECT_GE(out.reads, 19);
  // At 500 ms a read, 10 seconds are 20 reads. The range leaves room for the once-a-second check
  // to fall a little to either side.
  EXPECT_LE(out.reads, 23);

  // A file that keeps changing does not stop the reading.
  ZVXCodeFFMPEGReader r2(nullptr, nullptr);
  r2.setClock(clock.clock());
  TickingSource out2("", &clock, 500);
  out2.repeat = "frame=1 time=00:00:01.00\n";
  // 2000 reads are 1000 seconds of test time, well past the 600 second limit, so reaching the end
  // with 0 shows that the changes to the file kept the reading alive.
  out2.limit = 2000;
  out2.onRead = [&] {
    // The count is still 0 on the first read, so the file is touched at once. That matters because
    // the clock has run on from the first half and the file is already about 600 seconds old.
    // After that it is touched every 100 reads, or 50 seconds.
    if (out2.reads % 100 != 0) return;
    struct timeval t[2] = {{(time_t)(clock.now / 1000), 0}, {(time_t)(clock.now / 1000), 0}};
    utimes(result.c_str(), t);
  };
  EXPECT_EQ(r2.parseOutput(2, &out2, &parse), 0);
}

// ---- the probe helper ---------------------------------------------------------------

TEST(ProbeHelper, TheDocumentGivesFormatAndFirstStreams) {
  FakeFolder dir;
  // The script gives no document unless its first argument is the exact path. The streams hold two
  // traps: an mjpeg entry of type data ahead of the real ones, and a second video stream of
  // 300x300 after the movie's.
  const std::string helper = dir.script(
      "vqxc_probe",
      "[ \"$1\" = '/m/-clip.mov' ] || exit 3\n"
      "echo '{\"streams\": [{\"codec_name\": \"mjpeg\", \"codec_type\": \"data\"},'\n"
      "echo ' {\"codec_name\": \"aac\", \"codec_type\": \"audio\", \"sample_rate\": \"48000\"},'\n"
      "echo ' {\"codec_name\": \"h264\", \"codec_type\": \"video\", \"width\": 1920, \"height\": 1080, "
      "\"duration\": \"12.960000\"},'\n"
      "echo ' {\"codec_name\": \"mjpeg\", \"codec_type\": \"video\", \"width\": 300, \"height\": 300}],'\n"
      "echo ' \"format\": {\"format_name\": \"mov,mp4,m4a,3gp,3g2,mj2\", \"bit_rate\": \"8123456\", '\n"
      "echo '   \"metadata\": {\"date\": \"2012-06-30T14:05:09+0200\"}}}'");
  ZVXCodeFFMPEGReader r(nullptr, nullptr);
  ASSERT_EQ(r.doVQXCProbeFormat(helper.c_str(), "/m/-clip.mov"), 0);
  EXPECT_STREQ(r.m_src.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(r.m_src.srcBitrate, 8123456);
  EXPECT_STREQ(r.m_src.videoCodec, "h264");
  EXPECT_STREQ(r.m_src.audioCodec, "aac");
  EXPECT_EQ(r.m_src.srcWidth, 1920);
  EXPECT_EQ(r.m_src.srcHeight, 1080);
  // The format part has no duration here, so the value comes from the video stream's "12.960000"
  // with the fraction cut.
  EXPECT_EQ(r.m_src.duration, 12);
  // The flags belong to the reading of ffmpeg's text lines; the helper's document fills in the
  // facts without setting them.
  EXPECT_EQ(r.m_src.parseFlags, 0);
  // The audio stream's own entry stays within reach after the probe, with its values as the
  // document wrote them, so the sample rate is still a string.
  ASSERT_NE(r.m_probeAudio, nullptr);
  EXPECT_STREQ(r.m_probeAudio->getStringAtKey("sample_rate"), "48000");
}

TEST(ProbeHelper, NoDocumentNoStreamsAndASilentHelper) {
  FakeFolder dir;
  {
    const std::string helper = dir.script("p1", "echo 'not json'");
    ZVXCodeFFMPEGReader r(nullptr, nullptr);
    EXPECT_LT(r.doVQXCProbeFormat(helper.c_str(), "/m/a.mov"), 0);
  }
  {
    const std::string helper = dir.script("p2", "echo '{\"format\": {\"format_name\": \"avi\"}}'");
    ZVXCodeFFMPEGReader r(nullptr, nullptr);
    // A document without streams is an error, yet the format name read before that is kept.
    EXPECT_EQ(r.doVQXCProbeFormat(helper.c_str(), "/m/a.mov"), BRERR_NOENT);
    EXPECT_STREQ(r.m_src.formatName, "avi");
  }
  {
    // With exec the sleep takes the place of the shell, so the helper is a single process and
    // ending it leaves no sleeping child behind.
    const std::string helper = dir.script("p3", "exec /bin/sleep 30");
    ZVXCodeFFMPEGReader r(nullptr, nullptr);
    r.setWaitMs(100);
    const int64_t t0 = brthread__getticks();
    EXPECT_EQ(r.doVQXCProbeFormat(helper.c_str(), "/m/a.mov"), BRERR_TIMEDOUT);
    // The 8 seconds are generous for a slow machine but far below the 30 the helper would sleep,
    // so passing shows that the reader did not wait for it to finish.
    EXPECT_LT(brthread__getticks() - t0, 8000);
  }
}

}  // namespace
