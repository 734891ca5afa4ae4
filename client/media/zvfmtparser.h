// zvfmtparser: the metadata-extracting stream filter, the protocol between
// it and the format implementations (ID3, EXIF, movie probe, MP4), the
// vocabulary of item keys they report, and the stream that carries a
// picture found inside a file together with its MIME type.
//
// The filter passes every read through unchanged and feeds the bytes, slice
// by slice, to the implementation chosen from the first slice.  Items land
// in a result map; the last report of a key wins.
//
// House rules for implementations:
// - parseSlice returns 0 (go on; `used` bytes consumed, possibly 0), BRERR_TRYAGAIN
//   (more bytes are needed at once; nothing consumed), BRERR_RANGE (finished) or
//   another error.  A record needed at once must lie within one slice, or be
//   at most 256 bytes long and start within the last 255 bytes of a slice:
//   the filter carries at most 255 bytes between reads.
// - An implementation that wants to skip ahead sets `wantedOffset` and
//   consumes the whole slice; the pump (doFPFinishParse) then seeks there.
// - A factory sets `used` to the offset where its implementation starts.
// No locking: a filter belongs to one thread.
#ifndef ZVFMTPARSER_H
#define ZVFMTPARSER_H

#include <stdint.h>

#include "zvmap.h"
#include "zvstream.h"

// The side interface of an object that carries a MIME type.
#define ZVTYPE_IID_IZVOBJWITHMIMETYPE 0x1000000fu

// Item keys.  Every value is a trimmed, non-empty string except ZVFMT_KEY_TN.
#define ZVFMT_KEY_EXIFMAKE "EXIF-Make"
#define ZVFMT_KEY_EXIFMODEL "EXIF-Model"
#define ZVFMT_KEY_DATETIMEORIGINAL "EXIF-DateTimeOriginal"  // ms since 1970, "%lld"
#define ZVFMT_KEY_GPS "EXIF-GPSCoordinates"                 // "%lf,%lf", south/west negative
#define ZVFMT_KEY_TITLE "title"
#define ZVFMT_KEY_ARTIST "artist"
#define ZVFMT_KEY_ALBUM "album"
#define ZVFMT_KEY_GENRE "genre"
#define ZVFMT_KEY_TRACK "originalTrackNumber"
#define ZVFMT_KEY_ALBUMID "xqx-UniqueAlbumID"  // 28-character URL-safe base64 SHA-1
// An object of type ZVTYPE_IID_IZVSTREAM: a ZVStreamWithMimeType over a
// memory stream holding the embedded picture, positioned at its start.
#define ZVFMT_KEY_TN "xqx-tn"

// States of a filter.
typedef enum {
  ZVFP_STATE_PARSING = 1,
  ZVFP_STATE_SYNCING = 2,  // after a seek, skipping to the sync target
  ZVFP_STATE_DONE = 3,
  ZVFP_STATE_FAILED = 4,
} ZVFormatParserState_t;

// Bytes the filter can carry from one read to the next, plus one.
#define ZVFMT_CARRYSIZE 256

class IZVFormatImplSink : public IZVObj {
 public:
  // Records an item (a string is trimmed and copied; an object referenced).
  // 0 always; items after the filter's close are dropped.
  BR_MUST_CHECK virtual brerror_t notifyItemFound(const char* key, zvtype_t type, void* value) = 0;

 protected:
  ~IZVFormatImplSink() {}
};

// The slice record handed to matchFormat and parseSlice.
struct ZVFormatImplInfo_t {
  IZVFormatImplSink* sink;  // the filter's item callback (an implementation references it)
  char* path;               // the source's file path, or NULL
  uint32_t available;       // bytes at data
  unsigned char* data;      // this slice
  int64_t offset;           // stream offset of data[0]
  uint32_t used;            // out: bytes consumed (cleared before each call)
  int64_t wantedOffset;     // out: > 0 asks the pump to seek there (cleared before each call)
};

class IZVFormatImpl : public IZVObj {
 public:
  BR_MUST_CHECK virtual brerror_t parseSlice(ZVFormatImplInfo_t* info) = 0;

 protected:
  ~IZVFormatImpl() {}
};

// A factory: a static object, not counted.
class IZVFormatImplFact {
 public:
  virtual const char* getDesc() = 0;
  // 0 and a new implementation (count 1) when the slice is of its format,
  // with info->used set to where the implementation starts; negative else.
  BR_MUST_CHECK virtual brerror_t matchFormat(ZVFormatImplInfo_t* info, IZVFormatImpl** out) = 0;

 protected:
  ~IZVFormatImplFact() {}
};

class IZVFormatParser : public IZVStream {
 public:
  virtual int getFPState() = 0;
  virtual int64_t getFPWantOffset() = 0;
  // 0 and the result map with a new reference; BRERR_BADSTATE after close.
  BR_MUST_CHECK virtual brerror_t getFPResultMap(IZVMap** out) = 0;
  // Pumps the rest of the source through the filter (seeking where the
  // implementation asks) until the parse is done or failed or the source
  // ends.  0, or the failing read's result.  Logs "[FMT] Done pumping,
  // fpstate=%d, tnr=%lld".
  BR_MUST_CHECK virtual brerror_t doFPFinishParse() = 0;
  // Drops the filter's reference to the source: a later close no longer
  // closes it.  0.
  BR_MUST_CHECK virtual brerror_t releaseStream() = 0;

 protected:
  ~IZVFormatParser() {}
};

class IZVObjWithMimeType : public IZVObj {
 public:
  virtual const char* getObjMimeType() = 0;  // borrowed

 protected:
  ~IZVObjWithMimeType() {}
};

// A new filter (count 1, state 1) over source, which it references.  mime,
// when given, must be one of "image/jpeg", "image/jpg", "audio/mpeg",
// "audio/mpg", "audio/aac", "audio/mp4", "audio/x-m4a", "video/mp4",
// "video/quicktime": else BRERR_UNSUPPORTED and nothing is created.  The implementation
// is chosen from the data of the first read, from the factory list.
//
// The filter as a stream: read passes the source's result on and feeds
// positive counts to the implementation; write and sync go to the source;
// sendTo pumps through read; seek goes to the source and (unless done or
// failed) enters state 2, skipping up to the wanted offset (or the old
// position) before parsing resumes; a refused seek keeps the old position.
// close closes the source (when still held, not releasing it) and releases
// the implementation and the result map.  getifc answers IZVObj and
// IZVStream with the filter, IZVMap with the result map.  The
// implementation holds the filter through the sink: close before the last
// dnref.
BR_MUST_CHECK brerror_t ZVFmtParser__new(IZVStream* source, const char* mime, IZVFormatParser** out);
// A filter bound to one factory: notes the source's position, reads up to
// 4096 bytes, offers them to fact only and seeks the source back.  0, or BRERR_NOENT
// when the factory refuses (or the source gives nothing), nothing created.
// The bytes before the implementation's start are skipped when they are
// read again.
BR_MUST_CHECK brerror_t ZVFmtParser__newWithFmtImplFact(IZVStream* source, IZVFormatImplFact* fact,
                                          IZVFormatParser** out);

// The factories tried for an unbound filter, in order, ending with NULL.
extern IZVFormatImplFact* const g_zvfmtparser__factories[];

// The largest embedded picture a reader collects: a picture announced
// larger is skipped before anything is allocated for it.
#define ZVFMT_MAXPICTURE (16u << 20)

class IZVMemStream;
// Appends n bytes of an embedded picture to *pic, making the memory stream
// (readable, writable, growing, first size total) on the first call.
// 1 when this call made it, 0 otherwise; BRERR_NOMEM when it cannot be made or
// grown (*pic is then released and NULL).
BR_MUST_CHECK brerror_t ZVFmt__collectPicture(IZVMemStream** pic, const void* data, unsigned n, unsigned total);
// Reports ZVFMT_KEY_TN as a ZVStreamWithMimeType over pic (rewound to its
// start).  0, or the wrapper's error with nothing reported.
BR_MUST_CHECK brerror_t ZVFmt__reportPicture(IZVFormatImplSink* sink, IZVStream* pic, const char* mime);
// Reports ZVFMT_KEY_ALBUMID as the 28-character URL-safe base64 SHA-1 of
// len bytes of data (ZVDHT__generateHash with padding); the value is also
// written to hash (32 bytes) when given.
void ZVFmt__reportAlbumId(IZVFormatImplSink* sink, const void* data, unsigned len, char* hash);

// A stream over stream (referenced) that also answers
// ZVTYPE_IID_IZVOBJWITHMIMETYPE with a copy of mime.  read, write, seek,
// sync and sendTo are the inner stream's; close closes and releases the
// inner stream and returns BRERR_HANDLED (or the inner close's error),
// after which every call gives BRERR_BADSTATE.  0, or BRERR_NOMEM.
BR_MUST_CHECK brerror_t ZVStreamWithMimeType__new(IZVStream* stream, const char* mime, IZVStream** out);

#endif
