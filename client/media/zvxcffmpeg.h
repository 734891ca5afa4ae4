// zvxcffmpeg: the ffmpeg transcoder.  Turns one local video into one
// rendition by running the installed ffmpeg: a streamable MP4 (H.264 through
// libx264, index at the front) or a single JPEG still, and then serves the
// result file as a readable stream.
//
// The programs are found beside ours (resources of type "bin": ffmpeg, the
// preset "xqx.<quality>.ffpreset" and the probe helper "vqxc_probe"), else in
// the folder named by the property "installdir".  The source is probed once;
// the output size, crop, frame rate, bit rate and audio settings are
// decided by a pure function of the probe's facts and the request
// (zvxcffmpeg__decide), written as the classic argument list
// (zvxcffmpeg__logicalArgs) and translated into the installed ffmpeg's
// syntax (zvxcffmpeg__translateArgs): crop options become a crop and scale
// filter, "-lowres" stays only for decoders that honour it (MJPEG) and is
// otherwise replaced by scaling, "-b" becomes "-b:v", the H.264 rendition is
// asked for in 4:2:0, and file names travel as "file:" URLs so no name is
// read as an option or a protocol.
//
// One thread drives a transcoder; cancelTranscode may come from any thread.
// close (and the last release) deletes exactly the files the transcoder made.
// Log domain "ZVXCFF".
#ifndef ZVXCFFMPEG_H
#define ZVXCFFMPEG_H

#include <string>
#include <vector>

#include "zvtranscode.h"
#include "zvxcffout.h"
#include "zvxcffproc.h"

// Filled by the caller; the texts are copied.
struct ZVXCodeFFMPEGParams_s {
  const char* destMime;  // "image/jpeg" or "video/mp4" (required)
  int width;             // requested box; 0 and 0: decided from the source
  int height;
  int crop;              // non-zero: a centred square crop
  const char* quality;   // preset name part; NULL: "low"
  const char* srcPath;   // used when the source stream has no file path
  const char* tempDir;   // folder of the result; NULL: "datadir", else the temporary folder
  const char* durationLimit;  // decimal seconds passed as "-t"; NULL: none
};

// The request as the decisions see it.
struct ZVXCodeFFMPEGRequest {
  bool mp4;            // destination "video/mp4" (else a JPEG still)
  int reqWidth;
  int reqHeight;
  int crop;
  int accelmpeg;       // the property "accelmpeg" is "1"
  int targetBitrate;   // bit/s; 0: the rendition's default
  unsigned durationLimit;
};

// What the decisions settle.
struct ZVXCodeFFMPEGDecisions {
  int lowres;          // decode-time halvings
  int srcWidth;        // the source size after halving and crop
  int srcHeight;
  int boxWidth;        // the requested box, possibly decided
  int boxHeight;
  int finalWidth;
  int finalHeight;
  int cropLeft;        // even
  int cropTop;
  int targetBitrate;
};

// The decisions for facts and req: 0, or BRERR_INVAL when a size cannot be decided
// (the source size is unknown).  d is filled in every case as far as it got.
BR_MUST_CHECK brerror_t zvxcffmpeg__decide(const ZVXCodeFFMPEGFacts& facts, const ZVXCodeFFMPEGRequest& req,
                             ZVXCodeFFMPEGDecisions* d);
// The scaling rule alone: source W x H into the box w x h; crop as above.
// 0, or BRERR_INVAL (logged "Can't scale image") when W or H is 0.
BR_MUST_CHECK brerror_t zvxcffmpeg__getScaledRes(ZVXCodeFFMPEGDecisions* d, int crop);

// The argument list in the classic ffmpeg syntax, program path first;
// source NULL reads standard input ("-"); preset NULL: no "-fpre".
std::vector<std::string> zvxcffmpeg__logicalArgs(const char* ffmpeg, const char* source, const char* preset,
                                                 const char* result, const ZVXCodeFFMPEGFacts& facts,
                                                 const ZVXCodeFFMPEGRequest& req, const ZVXCodeFFMPEGDecisions& d);
// The same list in the installed ffmpeg's syntax (see the banner).
std::vector<std::string> zvxcffmpeg__translateArgs(const std::vector<std::string>& logical,
                                                   const ZVXCodeFFMPEGFacts& facts, const ZVXCodeFFMPEGDecisions& d);

// A new transcoder (count 1) for params over source (borrowed; kept only
// when it has no file path, to be fed into ffmpeg).  Nothing runs yet; 0.
BR_MUST_CHECK brerror_t zvtranscode__osCreateTranscodeFFMPEG(IZVTranscode** out, ZVXCodeFFMPEGParams_s* params, IZVStream* source);

// The registry's factory for ffmpeg transcoders: BRERR_INVAL for a source type that
// is not "video/...", an unknown destination option or no destination type;
// else 0 with a transcoder (or with the reused result of previous).
BR_MUST_CHECK brerror_t zvtranscode__createTranscodeFFMPEG(IZVTranscode** out, IZVTranscodeImpl* previous,
                                             const ZVTranscodeInfo_s* info, IZVStream* source);
// zvtranscode__addTranscode with the factory above.
BR_MUST_CHECK brerror_t ZVTranscodeFFMPEG__registerSelf();

#endif
