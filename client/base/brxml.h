// brxml: the small, allocation-free XML reader and the XML escaping functions
// under every XML exchange (RPC replies, the embedded server's SOAP requests,
// the SOAP and XML writers).
//
// The reader is event based and works in place: it cuts the caller's buffer
// into start tags, end tags and character data, writes NUL bytes into that
// buffer to end names, attribute values and text, and says how many bytes it
// consumed, so that an unfinished construct at the end of a buffer can be
// completed by the next arrival of data.  It knows no namespaces, no DTD, no
// CDATA sections and no encodings: bytes pass through as they are (callers
// treat them as UTF-8), and it does not validate (unbalanced or mismatched
// tags are delivered as found).  Text is handed out still escaped; callbacks
// unescape it with BRXMLParser__unescape.  No locks; a reader record belongs
// to one thread for the length of a document.  Log lines go to "XML" (bad
// input) and "BRXML" (escaping).
#ifndef BRXML_H
#define BRXML_H

#include "brerror.h"

// The reader state, owned by the caller and reset by BRXMLParser__init.
struct BRXMLParser_s {
  int started;         // 0 until the first start tag of the document
  char rootname[50];   // name of the first start tag, cut to 49 characters
  int callerbuffer;    // non-zero: parse_stream uses buffer/buffersize below
  char* buffer;        // read buffer of BRXMLParser__parse_stream
  unsigned buffersize;
  unsigned buffered;   // bytes currently held in buffer
};

// Event callbacks; any may be NULL (skipped).  Return values are ignored.
// Every callback gets the reader first and the caller's user pointer last.
struct BRXMLParserCallbacks_s {
  // The first start tag of the document is about to be reported.
  int (*documentStart)(BRXMLParser_s* p, void* user);
  // An end tag whose name equals the root name has been reported.
  int (*documentEnd)(BRXMLParser_s* p, void* user);
  // attributes: name, value, name, value, ..., NULL; owned by the reader and
  // valid only during the call.
  int (*elementStart)(BRXMLParser_s* p, const char* name, char** attributes, void* user);
  // An end tag, or the end of an empty-element tag.
  int (*elementEnd)(BRXMLParser_s* p, const char* name, void* user);
  // Raw (still escaped) text between two tags, len bytes, text[len] == 0.
  int (*characters)(BRXMLParser_s* p, const char* text, int len, void* user);
  // Part of the table for its users; the reader never calls it.
  int (*cdata)(BRXMLParser_s* p, const char* text, int len, void* user);
};

// Receives escaped output; the stream writer ZVStream__xmlWriter (ctx an
// IZVStream*) has this shape.  A negative result is an error.
typedef int (*BRXMLWriter_t)(void* ctx, const void* bytes, unsigned len);
// Supplies input for parse_stream: bytes placed in dst, 0 at the end, or a
// negative error.  ZVStream__xmlReader has this shape.
typedef int (*BRXMLReader_t)(void* ctx, void* dst, unsigned room);

// Zeroes every field; 0.  Needed before the first parse of each document.
void BRXMLParser__init(BRXMLParser_s* p);

// Parses the *inoutLen bytes at buf (cb NULL: the structure is scanned and
// the root remembered, nothing is reported).  On return *inoutLen is the
// count consumed from the start of buf; the bytes after it are an unfinished
// construct the caller keeps, moves to the front and completes before the
// next call.  Comments, declarations and processing instructions ("<!...>",
// "<?...>") are skipped up to their first '>' without a callback; one that
// is unfinished stays unconsumed like a tag.  Parsing stops after the end
// tag of the root (documentEnd), the bytes after it left unconsumed.  Until
// the first start tag, a text run that is not blank (at the start, or after
// a declaration or comment) is logged ("Bad XML input: ...") and gives BRERR_UNSUPPORTED
// before it is reported, *inoutLen untouched.  Otherwise 0.
BR_MUST_CHECK brerror_t BRXMLParser__parse_buffer(BRXMLParser_s* p, char* buf, unsigned* inoutLen,
                                    const BRXMLParserCallbacks_s* cb, void* user);

// Reads the whole input through read and parses it chunk by chunk in the
// caller's buffer (callerbuffer set) or in a 4096-byte buffer of its own,
// freed before returning.  Returns 0; BRERR_UNSUPPORTED from the parse; the negative
// result of read; BRERR_UNSPECIFIED when callerbuffer is set without a buffer, or the
// buffer cannot be allocated; BRERR_NOSPACE when one text run or tag does not fit in
// the buffer (rather than ending early with success, the rest unread).
BR_MUST_CHECK brerror_t BRXMLParser__parse_stream(BRXMLParser_s* p, BRXMLReader_t read, void* ctx,
                                    const BRXMLParserCallbacks_s* cb, void* user);

// Replaces the references "&amp;", "&apos;", "&quot;", "&lt;", "&gt;" and
// numeric references (decimal "&#N;" or hex "&#xH;", any code point up to
// 0x10FFFF, written as UTF-8; 0 writes nothing) in place in the first
// *inoutLen bytes, NUL-terminates and stores the new length.  One level
// only: "&amp;lt;" gives "&lt;".  An unknown reference is dropped with a
// log line; one still open at the end is dropped silently.  Returns 0, or
// BRERR_UNSPECIFIED for a blank, tab, CR or LF inside an open reference (text rewritten up
// to there, *inoutLen unchanged).
BR_MUST_CHECK brerror_t BRXMLParser__unescape(char* text, unsigned* inoutLen);

// Escaping of text as XML character data: '"' "&quot;", '&' "&amp;", '\''
// "&#x27;", '<' "&lt;", '>' "&gt;"; control bytes 0x01-0x1F other than LF
// and CR become "_"; in tag mode a blank becomes "_" too; every other byte
// (UTF-8 included) is copied.  All log "NOT ESCAPING NULL STRING" and give
// -1 for a NULL text.
//
// Buffer forms: write into out, NUL-terminated, and return the length; -1
// when the output with its NUL does not fit in *capacity (only read).
int BRXMLParser__escape(const char* text, char* out, unsigned* capacity);
int BRXMLParser__escapeTag(const char* text, char* out, unsigned* capacity);
// Stream forms: hand each produced piece to writer; 0, or the writer's first
// negative result (writing stops there).
int BRXMLParser__escapeToStream(const char* text, BRXMLWriter_t writer, void* ctx);
int BRXMLParser__escapeTagToStream(const char* text, BRXMLWriter_t writer, void* ctx);
// The worker of all four: writer mode when writer is not NULL, else buffer
// mode; tagMode non-zero turns blanks into "_".
int BRXMLParser__escapeInternal(const char* text, char* out, unsigned* capacity, BRXMLWriter_t writer,
                                void* ctx, int tagMode);

#endif
