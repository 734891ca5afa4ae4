// zvcmdparser: turns an XML RPC reply into a ZVMap tree while the reply is
// still arriving.
//
// The reader picks the payload element of the called method (the method's
// name, optionally followed by "Response" or "Result" in any case) or a
// service fault ("QXError", "MorvenaError"), and stores what is inside it in
// the caller's result map: leaf elements as strings, elements with children
// as child maps, repeated elements as lists (ZVListIterator of maps or ZVStrSA
// strings).  A type list forces list shape for names that are lists by
// contract; without one, "messages" and "features" are lists.  Element names
// lose their namespace prefix.  Malformed but tag-shaped replies never fail:
// mismatched end tags are logged and skipped, elements deeper than 32 levels
// are ignored, a repeated leaf at the first level keeps its first value.
//
// The callbacks also serve the embedded RPC server's SOAP request reader,
// which fills a _zvsoapdata_s of its own.  Not locked: a parser, its result
// map and that map's arena belong to one thread for the length of a call.
// Log lines go to "BRCMND".
#ifndef ZVCMDPARSER_H
#define ZVCMDPARSER_H

#include "brxml.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvstream.h"

// One entry of a type list; a table ends with a NULL name.  kind 1: the
// element's value is always a list.  Held by pointer: it must outlive the
// parse.
struct ZVSoapType_s {
  const char* name;
  int kind;
};
typedef ZVSoapType_s ZVSoapType_t;

struct _zvsoapdata_s;

// Stores one text value for the innermost open element (len -1: up to the
// NUL); returns the stack index of that element.
typedef int (*ZVCommandParser_addValue_t)(_zvsoapdata_s* data, const char* text, int len);

// When given with a function, character data goes to it instead of being
// stored; it may transform the text and store it through add.
struct ZVCommandParserDataFilter_s {
  int (*filter)(_zvsoapdata_s* data, const char* text, int len, ZVCommandParser_addValue_t add, void* user);
  void* user;
};
typedef ZVCommandParserDataFilter_s ZVCommandParserDataFilter_t;

#define ZVCMDPARSER_MAXDEPTH 32
#define ZVCMDPARSER_FLAG_HASVALUE 0x1  // the element got a value or a child element
#define ZVCMDPARSER_FLAG_KEEPWS 0x2    // xsi:type="xsd:string": text keeps its blanks

struct _zvsoapelem_s {
  char* name;             // nameBuf, or a copy in the result's arena when longer
  char nameBuf[40];
  unsigned char flags;
  ZVListIterator* list;   // the list the element collects (a reference), or NULL
  ZVMap* map;             // the element's own map once it has a child (a reference), or NULL
};

// The document state handed to every callback as the user pointer.
struct _zvsoapdata_s {
  int traceSeverity;
  int dumpSeverity;
  int count;        // elements and values added so far
  int inPayload;
  int inFault;
  int haveElement;  // the element stack is not empty
  _zvsoapelem_s stack[ZVCMDPARSER_MAXDEPTH];
  int depth;
  char method[128];
  int methodLen;
  ZVMap* result;                 // a reference
  ZVStringAllocator* arena;      // the result's arena, a reference
  const ZVSoapType_s* types;     // borrowed
  const ZVCommandParserDataFilter_s* filter;  // borrowed
  brerror_t failed;  // the first value the result refused (memory), or 0
};

class ZVCommandParserCore {
 public:
  // Trace severity 19, dump severity 16, everything else zero.
  ZVCommandParserCore();
  ~ZVCommandParserCore();

  // Prepares one parse into result (method, types and filter may be NULL;
  // without a method the whole document is payload).  Takes references on
  // result and its arena.  0.  Calling it on a prepared parser is a broken
  // invariant that ends the process.
  BR_MUST_CHECK brerror_t initParser(const char* method, ZVMap* result, const ZVSoapType_s* types,
                       const ZVCommandParserDataFilter_s* filter);
  // Feeds *inoutLen bytes; on success the unconsumed tail is moved to the
  // front of buf and *inoutLen set to its length (0 when all was consumed).
  // Returns 0, or the reader's error (BRERR_UNSUPPORTED for a reply that
  // does not start with a tag) with buf and *inoutLen as the reader left
  // them, or (buf consumed) the first store the result refused, logged:
  // the result then lacks a value.
  BR_MUST_CHECK brerror_t parseBuffer(char* buf, unsigned* inoutLen);
  // Ends a parse (dumping the result at the dump severity) and makes the
  // parser reusable; releases the references.  Does nothing when idle.  0.
  BR_MUST_CHECK brerror_t cleanupParser();

  int m_traceSeverity;
  int m_dumpSeverity;
  BRXMLParser_s m_parser;
  _zvsoapdata_s m_data;
};

// The reader's callback table and its entries.
extern const BRXMLParserCallbacks_s g_zvcommandparsercallbacks;
int ZVCommandParser_documentStart(BRXMLParser_s* p, void* data);
int ZVCommandParser_documentEnd(BRXMLParser_s* p, void* data);
int ZVCommandParser_elementStart(BRXMLParser_s* p, const char* name, char** attributes, void* data);
int ZVCommandParser_elementEnd(BRXMLParser_s* p, const char* name, void* data);
// text must lie in the caller's writable buffer: it is trimmed and
// unescaped in place.
int ZVCommandParser_characters(BRXMLParser_s* p, const char* text, int len, void* data);
int ZVCommandParser_cdata(BRXMLParser_s* p, const char* text, int len, void* data);
int ZVCommandParser_addValue(_zvsoapdata_s* data, const char* text, int len);

// Parses a whole XML document read from in into result with a parser of its
// own and a 4096-byte buffer, until the stream ends or the parse fails.
// Returns the bytes consumed, or BRERR_NOSPACE when one text run or tag does not fit
// in the buffer (what was read before stays in result).
int ZVMap__fromXML(const char* method, const ZVSoapType_s* types, IZVStream* in, ZVMap* result);

#endif
