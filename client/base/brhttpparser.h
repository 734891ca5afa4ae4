// brhttpparser: the incremental, in-place line parser for the header block of
// an HTTP message, shared by the HTTP client (response headers of event-driven
// connections, trailers of chunked bodies) and the embedded HTTP server
// (request headers).
//
// The parser owns no memory.  The caller keeps the bytes received so far at
// the start of its own buffer and calls the parser whenever more have
// arrived; the parser cuts complete lines (LF or CR LF ends one; a CR not
// followed by LF is refused),
// hands them to the caller's callbacks and removes what it consumed from the
// front of the buffer.  It does not interpret names or values.  Nothing is
// allocated and nothing is kept between calls but `started`.
//
// An over-long line is not the parser's concern: a caller whose buffer fills
// up without a complete line must notice that itself.
#ifndef BRHTTPPARSER_H
#define BRHTTPPARSER_H

#include <stdint.h>

#include "brerror.h"

// Embedded in the caller's record.
struct BRHTTPParser_s {
  // 0 while the next complete line is the first line of a message (status or
  // request line), 1 once header lines follow.  Only BRHTTPParser__init sets
  // it back to 0; a trailer reader sets it to 1 itself before each call.
  uint32_t started;
};
typedef BRHTTPParser_s BRHTTPParser_t;

// The caller's callbacks; each may be NULL.  The texts point into the
// caller's buffer and are valid only during the call.
struct BRHTTPParserCallbacks_s {
  // The first line of a message, without its terminator.  A negative result
  // stops the parse.
  int (*statusLine)(BRHTTPParser_s* parser, const char* line, void* arg);
  // The empty line ending the header was met; the bytes after it already
  // begin at buf[0], *remaining of them, in a buffer of size bytes.  The
  // callback may consume bytes from the front by lowering *remaining.  A
  // non-zero result stops the parse.
  int (*endOfHeader)(BRHTTPParser_s* parser, char* buf, unsigned size, int* remaining, void* arg);
  // One header line: the name as written (not trimmed, case kept) and the
  // value after the colon and any following blanks (0x20 only; a tab stays,
  // trailing blanks stay).  A line without a colon is all name, value "".
  // A non-zero result stops the parse.
  int (*headerLine)(BRHTTPParser_s* parser, const char* name, const char* value, void* arg);
};
typedef BRHTTPParserCallbacks_s BRHTTPParserCallbacks_t;

// Sets started to 0; returns 0.
void BRHTTPParser__init(BRHTTPParser_s* parser);

// Parses buf[0 .. *inoutLen) (size is the buffer's capacity).  Returns:
//  0   the empty line ending the header was found and endOfHeader returned 0
//      (or is absent);
//  BRERR_TRYAGAIN  the data ended first: every complete line has been
//      handled and removed, an incomplete last line (or a final CR, whose
//      meaning waits for the next byte) is kept at buf[0]; call again with
//      more bytes appended;
//  BRERR_INVAL  *inoutLen is negative or larger than size (nothing is touched),
//      or a CR is followed by anything but LF (the lines before it have been
//      handled and removed);
//  any other value: the result of the callback that stopped the parse.
// Consumed bytes are removed from the front: the rest moves to buf[0], the
// vacated tail is filled with 0xA5 and *inoutLen is lowered.  At the end of
// the header everything up to and including the empty line is removed, then
// whatever endOfHeader consumed (unless it stopped the parse).  When a line
// callback stops the parse, the lines before it are removed, and the
// stopping line up to but not including the last byte of its terminator.
BR_MUST_CHECK brerror_t BRHTTPParser__parseBuffer(BRHTTPParser_s* parser, char* buf, int size, int* inoutLen,
                                    const BRHTTPParserCallbacks_s* callbacks, void* arg);

#endif
