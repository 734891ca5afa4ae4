// zvxcffout: everything the ffmpeg transcoder learns about its source and
// about a running conversion, read from text: the JSON document the probe
// helper "vqxc_probe" prints, or the lines ffmpeg writes to its error output.
//
// The line parsers accept both the lines of old ffmpeg releases and those of
// the installed one, so the same facts come out of either:
//   Stream #0.1: Audio: aac, 48000 Hz, stereo, s16
//   Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp
//   720x576 [PAR 16:15 DAR 4:3]        720x576 [SAR 16:15 DAR 4:3]
//   time=10.50                         time=00:00:10.50
// Codec names are the first word (the profile and tag in brackets dropped).
//
// The line reader gives up on a child that stays silent for more than 600 s,
// or whose result file stays unchanged for 600 s; both limits run on a clock
// the owner may replace (tests drive it).  Log domain "ZVXCFF".  A reader
// belongs to its transcoder's thread.
#ifndef ZVXCFFOUT_H
#define ZVXCFFOUT_H

#include <stdint.h>

#include "zvtranscode.h"
#include "zvxcffproc.h"

class ZVMap;

// Parse flags: which facts are known.
#define ZVXCFF_HAVE_RESOLUTION 0x1
#define ZVXCFF_HAVE_DURATION 0x2
#define ZVXCFF_HAVE_BITRATE 0x4
#define ZVXCFF_HAVE_SAMPLERATE 0x8
#define ZVXCFF_HAVE_CHANNELS 0x10
#define ZVXCFF_HAVE_FRAMERATE 0x20
#define ZVXCFF_HAVE_ROTATION 0x40
#define ZVXCFF_PROBE_BEGUN 0x1000

// Silence (ms) after which the reader gives up on the child, and age (ms) of
// an unchanged result file that does the same.
#define ZVXCFF_STALL_LIMIT_MS 599999
#define ZVXCFF_STALE_FILE_MS 600000

// Handed to the line reader: the two ints are 1 and become the first fields
// of every progress report.
struct ZVXCodeFFMPEGParse_t {
  int one;
  int alsoone;
  IZVTranscodeEventSink* sink;  // NULL: progress lines are only logged
  const char* resultPath;       // NULL: the result file is not watched
};

// What probing learned of the source.  The size is the displayed frame's:
// the coded width times the sample aspect (an anamorphic DVD's 720x480 at
// 32:27 shows as 854x480), then the sides swapped when the display turns
// it a quarter.  ffmpeg turns a rotated source upright before any filter,
// and the filters widen an anamorphic one first (zvxcffmpeg__translateArgs),
// so every size, crop and scale is decided on the displayed frame.
struct ZVXCodeFFMPEGFacts {
  int parseFlags;
  int srcWidth;
  int srcHeight;
  int sarNum;      // the coded frame's sample aspect when it is not square and the
  int sarDen;      // width above was widened by it; else 0 and 0
  int rotation;    // the display's turn of the coded frame in degrees, 0, 90, 180 or 270
                   // (either sense: only whether the sides swap matters here)
  int duration;    // seconds
  int srcBitrate;  // bit/s
  int frameRate;   // whole frames per second
  int sampleRate;
  int channels;
  char formatName[128];
  char videoCodec[64];
  char audioCodec[64];
  char videoStreamId[16];  // "%d.%d"
  char audioStreamId[16];
};

// True when the coded frame's pixels are not square (facts.sarNum:sarDen).
inline bool zvxcffout__anamorphic(const ZVXCodeFFMPEGFacts& f) {
  return f.sarNum > 0 && f.sarDen > 0 && f.sarNum != f.sarDen;
}

// The displayed width of a frame codedWidth wide whose pixels are num:den
// (width over height): the product rounded down, then up to even; the coded
// width itself when the aspect is square, unknown (0) or the product is
// not a frame side (above 65535).
int zvxcffout__displayedWidth(int codedWidth, int64_t num, int64_t den);

// The clock of the stall limits: monotonic ticks and wall-clock time, both
// in milliseconds.
struct ZVXCodeFFMPEGClock {
  int64_t (*ticks)(void* ctx);
  int64_t (*now)(void* ctx);
  void* ctx;
};

// Runs helper with path as its only argument and no environment and reads
// its standard output as one JSON document; waits up to waitMs for it to
// end, then sends SIGTERM.  0 with the document (count 1) in *doc; else the
// error met on the way (BRERR_TIMEDOUT when the helper stayed silent for a second) and
// *doc untouched.  Lines are logged under domain at severity 8.
BR_MUST_CHECK brerror_t zvxcffout__runProbe(ZVMap** doc, const char* domain, const char* helper, const char* path,
                              int waitMs);

class ZVXCodeFFMPEGReader {
 public:
  // proc: the transcoder's process layer (its cancel flag, its child);
  // owner: handed to the sink with every report (may be NULL).  Neither is
  // referenced.
  ZVXCodeFFMPEGReader(ZVXCodeFFMPEGProc* proc, IZVTranscode* owner);
  ~ZVXCodeFFMPEGReader();

  // Probe with the helper: the container name and bit rate from "format",
  // the first audio and video streams from "streams" (codecs, video width,
  // height, rotation and duration; width and height swapped for a quarter
  // turn).  Sets no parse flags but ZVXCFF_HAVE_ROTATION.  0 when "streams" was there;
  // the helper's or the look-up's error otherwise.
  BR_MUST_CHECK brerror_t doVQXCProbeFormat(const char* probePath, const char* sourcePath);
  // Probe with ffmpeg itself ({ffmpeg, "-i", path or "-"}; source, when
  // given, is fed into its input).  Missing resolution or duration is only
  // logged.  0 (exit codes 0 and 1: ffmpeg ends with 1 when it has no output
  // file); BRERR_CANCELED when a signal ended it; BRERR_FAULT for another exit code; the start's
  // failure.
  BR_MUST_CHECK brerror_t doFormatFFMPEG(const char* ffmpegPath, const char* sourcePath, IZVStream* source);
  // Reads output line by line until it ends: mode 1 feeds parseFormatLineFFMPEG,
  // mode 2 parseProgressLineFFMPEG.  0 at the end of the output (also when a
  // line longer than 4095 bytes fills the buffer); BRERR_CANCELED once the transcoder is
  // cancelled; BRERR_TIMEDOUT after the stall limits; the stream's own error; the
  // sink's non-zero answer to a report.
  BR_MUST_CHECK brerror_t parseOutput(int mode, IZVStream* output, ZVXCodeFFMPEGParse_t* parse);
  // One line of ffmpeg's probe output into the facts; 0.  The first video
  // stream's rotation ("displaymatrix: rotation of -90.00 degrees", or an
  // older release's "rotate : 90" metadata) swaps the size it gave for a
  // quarter turn.
  BR_MUST_CHECK brerror_t parseFormatLineFFMPEG(char* line);
  // One progress line: "time=" sets the position; at least 1001 ms after the
  // last report the sink hears {1, 1, duration, position}.  0, or the sink's
  // non-zero answer.
  BR_MUST_CHECK brerror_t parseProgressLineFFMPEG(char* line, ZVXCodeFFMPEGParse_t* parse);
  // Reports the current progress to the sink; its answer.
  int progressTick(ZVXCodeFFMPEGParse_t* parse);

  // Replaces the clock (NULL functions: the system clocks).
  void setClock(const ZVXCodeFFMPEGClock& clock) { m_clock = clock; }
  // How long the probe runs may take before their child is ended (10000 ms).
  void setWaitMs(int ms) { m_waitMs = ms; }

  ZVXCodeFFMPEGFacts m_src;
  int m_position;              // seconds
  int64_t m_lastProgressTick;  // 0: the next "time=" line reports
  ZVMap* m_probeDoc;
  ZVMap* m_probeFormat;
  ZVMap* m_probeVideo;
  ZVMap* m_probeAudio;

 private:
  ZVXCodeFFMPEGReader(const ZVXCodeFFMPEGReader&) = delete;
  ZVXCodeFFMPEGReader& operator=(const ZVXCodeFFMPEGReader&) = delete;

  int64_t ticks();
  int64_t now();
  BR_MUST_CHECK brerror_t handleLines(int mode, char* buf, int* len, ZVXCodeFFMPEGParse_t* parse);
  BR_MUST_CHECK brerror_t checkResultFile(ZVXCodeFFMPEGParse_t* parse, int64_t* lastCheck, int64_t* mtime);
  void parseStreamLine(char* line);
  void parseVideoParts(char* parts);
  void parseAudioParts(char* parts);
  void takeProbeStreams();
  void takeRotation(double degrees);
  void takeSampleAspect(const char* sar);

  ZVXCodeFFMPEGProc* m_proc;
  IZVTranscode* m_owner;
  ZVXCodeFFMPEGClock m_clock;
  int m_waitMs;
  bool m_inVideo;  // the lines being read belong to the chosen video stream
};

#endif
