// zvtranscode: the one interface through which the upload pipeline sees a
// video rendition being made by an outside program, the event sink that
// follows a conversion, and a small registry of transcoder factories chosen
// by format descriptions.
//
// A transcoder is made for one source and one destination format, asked to
// probe (doParseFormat), to run (doTranscode) and is then read like a stream
// that yields the result file.  Only cancelTranscode may come from another
// thread than the one driving the transcoder.
//
// Format descriptions are lists of NUL-terminated options ended by an empty
// one, for example "url=clip.mov\0mimetype=video/quicktime\0\0".
#ifndef ZVTRANSCODE_H
#define ZVTRANSCODE_H

#include "zvstream.h"

#define ZVTYPE_IID_IZVTRANSCODE 0x10000030u
#define ZVTYPE_IID_IZVTRANSCODEIMPL 0x10000032u

// Bytes of the source stream handed to the factories as a hint.
#define ZVTRANSCODE_HINT_SIZE 128
// Entries of the factory table.
#define ZVTRANSCODE_MAX_FACTORIES 20

// The transcoder is also the readable stream of its result: read, seek and
// sendTo reach the result file once doTranscode succeeded.  write and sync
// are not supported.
class IZVTranscodeEventSink;
class IZVTranscode : public IZVStream {
 public:
  // A property of the result as text into buf (cut to len - 1 bytes): keys
  // "url", "mimetype", "size", "width", "height".  0; BRERR_TRYAGAIN while not yet
  // known; BRERR_NOENT for an unknown key.
  BR_MUST_CHECK virtual brerror_t getFormatValue(const char* key, char* buf, unsigned len) = 0;
  // Probes the source and settles the output parameters.  The first call's
  // result is kept and every later call returns it.
  BR_MUST_CHECK virtual brerror_t doParseFormat() = 0;
  // Runs the conversion, reporting to sink (may be NULL); with out the
  // result is also copied into it.  0 or a negative brerror_t.
  BR_MUST_CHECK virtual brerror_t doTranscode(IZVTranscodeEventSink* sink, IZVStream* out) = 0;
  // Asks a running (or a later) conversion to stop; 0.
  BR_MUST_CHECK virtual brerror_t cancelTranscode() = 0;

 protected:
  ~IZVTranscode() {}
};

class IZVTranscodeImpl;
struct ZVTranscodeInfo_s;

// A registered factory: 0 when it made a transcoder into *out; otherwise a
// negative brerror_t and *out untouched.  previous is the implementation of
// an earlier transcoder of the same source (may be NULL).
typedef brerror_t (*ZVTranscodeFactory_t)(IZVTranscode** out, IZVTranscodeImpl* previous,
                                          const ZVTranscodeInfo_s* info, IZVStream* source);

class IZVTranscodeImpl : public IZVTranscode {
 public:
  // The factory that makes transcoders of this kind.
  virtual ZVTranscodeFactory_t getFactory() = 0;

 protected:
  ~IZVTranscodeImpl() {}
};

// Progress of one conversion: the first two fields are always 1.
struct ZVTranscodeProgress {
  int one;
  int alsoone;
  int duration;  // source duration in seconds, 0 when unknown
  int position;  // current position of the conversion in seconds
};

// Implemented by the caller; no counting.  A non-zero answer to a progress
// report asks the transcoder to stop with that code.
class IZVTranscodeEventSink {
 public:
  virtual void notifyTranscodeStart(IZVTranscode* xc) = 0;
  virtual int notifyTranscodeProgress(IZVTranscode* xc, const ZVTranscodeProgress* progress) = 0;
  virtual void notifyTranscodeSuccess(IZVTranscode* xc) = 0;
  virtual void notifyTranscodeFail(IZVTranscode* xc) = 0;

 protected:
  ~IZVTranscodeEventSink() {}
};

// What the registry hands to a factory.  The texts are borrowed for the call.
struct ZVTranscodeInfo_s {
  const char* srcFormat;      // option list ("url=", "mimetype=", "duration=")
  const char* srcMimeType;    // from "mimetype=", else derived from "url=", else NULL
  const unsigned char* hint;  // the first bytes of the source
  int hintLen;
  const char* destFormat;     // option list read by the factories
  const char* tempDir;        // folder of the result, or NULL
};

// Puts factory into the first free entry: 0, or BRERR_NOSPACE when all 20 are taken.
BR_MUST_CHECK brerror_t zvtranscode__addTranscode(ZVTranscodeFactory_t factory);
// Empties the table (for tests and for a program that re-registers); 0.
BR_MUST_CHECK brerror_t zvtranscode__clearTranscodes();

// Asks each registered factory in table order for a transcoder of source
// from srcFormat to destFormat.  0 with the first one made in *out; BRERR_NOENT (and
// *out untouched) when none answers.  The source is rewound to read up to
// 128 bytes of hint and left at the position it had.  An option list longer
// than 1000 bytes is a broken invariant that ends the process.
BR_MUST_CHECK brerror_t zvtranscode__findTranscode(IZVTranscode** out, IZVTranscode* previous, const char* srcFormat,
                                     const char* destFormat, IZVStream* source, const char* tempDir);

#endif
