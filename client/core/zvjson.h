// zvjson: the JSON reader, which turns a JSON object text into an ordered
// ZVMap tree.
//
// The reader is a byte-driven state machine with an explicit stack of 32
// entries, fed buffer by buffer, so a document can arrive from a stream in
// chunks of any size: a string or word cut at the end of a chunk stays in the
// buffer and is read again with the next chunk.
//
// Text accepted: an object at the top; members whose keys are quoted strings
// or bare words; values that are quoted strings, bare words, numbers (kept as
// their text: "-1", "1.5", "2e-3"), objects and arrays.  Single quotes
// delimit strings like double quotes.  true, false and null are bare words.
// A raw control byte (below 0x20) inside a string is refused as a bad
// character: it is not JSON, and a NUL would cut the value short.  Inside a string the standard escapes \" \\ \/ \b \f \n \r \t and \uXXXX
// (to UTF-8, surrogate pairs joined) are decoded; any other backslash
// sequence, a lone surrogate and \u0000 (which a C string cannot carry) stay
// in the value as written.  A member stored twice keeps the last value, which
// moves to the end of the key order.
//
// The tree: the root map has its own arena and remembers insertion order;
// nested objects are children on the root's arena; arrays are
// ZVListIterator values (element type IZVObj).  A member's scalar is a plain
// ZVTYPE_STRING in the arena; an array's scalar is a ZVStrSA on the arena.
// A parse in place (ZVJSON__parseInPlace) keeps quoted strings, keys and
// values, and the words and numbers a comma follows where they are in its
// input instead, each terminated there.
//
// Not locked: a parser belongs to the calling thread.
#ifndef ZVJSON_H
#define ZVJSON_H

#include <stdint.h>

#include "brerror.h"
#include "zvobj.h"

class ZVMap;
class IZVStream;

// Parser states; getStateName gives the names used in log lines.
enum {
  ZVJSON_STATE_TOP = 0,         // before the root object
  ZVJSON_STATE_MAPSTART = 1,    // an object just opened
  ZVJSON_STATE_MAPKEY = 2,      // expecting a key
  ZVJSON_STATE_MAPKEYSEP = 3,   // key read, expecting ':'
  ZVJSON_STATE_MAPVAL = 4,      // expecting a member value
  ZVJSON_STATE_MAPSEP = 5,      // member stored, expecting ',' or '}'
  ZVJSON_STATE_ARRAYSTART = 6,  // an array just opened
  ZVJSON_STATE_ARRAYVAL = 7,    // expecting an element
  ZVJSON_STATE_ARRAYSEP = 8,    // element stored, expecting ',' or ']'
  ZVJSON_STATE_TOKEN = 9,       // reading a bare word or number
  ZVJSON_STATE_QSTRING = 10,    // reading a quoted string
  ZVJSON_STATE_FINISHED = 11,   // the root object is closed
};

// Nesting limit: entry 0 is the root object, so 31 levels below it.
#define ZVJSON_STACK_DEPTH 32

// Size of the stream buffer; a word or string must fit in it whole.
#define ZVJSON_STREAM_BUFSIZE 4096

// One stack entry: the value being read at one nesting depth.
struct ZVJSONStackEntry_s {
  // Pending member key or NULL: keylen bytes still in the input buffer
  // (inbuf 1, copied into the arena before the buffer can move), a text
  // terminated in the input that stays there (inbuf 2, a parse in place) or
  // a text in the root's arena.
  const char* key;
  unsigned keylen;
  int inbuf;
  zvtype_t type;    // ZVTYPE_IID_IZVMAP, ZVTYPE_IID_IZVITER, ZVTYPE_STRING or 0
  void* value;      // ZVMap*, ZVListIterator* or NULL for a scalar
  int state;
};

// One remembered key: its arena copy (NULL: the slot is free), its length
// and its bytes as two words (see sharedKey).
struct ZVJSONKeySlot_s {
  uint64_t a, b;
  const char* copy;
  unsigned len;
};
#define ZVJSON_KEY_SLOTS_LOG2 7

class ZVJSONParser {
 public:
  ZVJSONParser();
  ~ZVJSONParser();  // as cleanupParser

  // Releases a previous root, clears the stack (depth 0, state TOP) and
  // adopts root (the caller's reference passes to the parser) or, for NULL,
  // creates an empty root map with its own arena (1024 bytes, growing by
  // 1024).  Sets the insertion-order flag on the root, which must therefore
  // be empty.  Returns 0, or BRERR_NOMEM when no root can be created.
  BR_MUST_CHECK brerror_t initParser(ZVMap* root);
  // Releases the root and everything half-built on the stack; 0.
  BR_MUST_CHECK brerror_t cleanupParser();

  // Consumes bytes from the start of buf.  Returns 0 when all were consumed
  // (the document may be complete or continue in the next buffer); BRERR_TRYAGAIN when
  // the buffer ends inside a word or string; BRERR_INVAL on a bad character or a
  // malformed number, BRERR_NOMEM when nesting exceeds the stack or memory runs out,
  // BRERR_BADSTATE on a non-blank byte after the root object.  On every return *len is
  // the number of bytes not consumed; when that is neither 0 nor the whole
  // buffer they are moved to the start of buf, where the caller appends the
  // next input before calling again with the total length.  The consumed
  // part of buf may be rewritten (escapes are decoded in place).
  BR_MUST_CHECK brerror_t parseBuffer(char* buf, unsigned* len);

  // From now until the next initParser or cleanupParser, quoted strings
  // (keys, member values, array elements) and value words and numbers that
  // a comma follows stay in the buffer given to parseBuffer, each
  // terminated where its closing quote or comma was, and the tree points to
  // them there.  Only for a document given whole in one call
  // whose buffer stays unchanged for as long as the tree lives.
  void borrowTexts() { m_borrow = 1; }

  // The root being built (borrowed; NULL before initParser).
  ZVMap* getRoot() const { return m_root; }
  // 1 once the root object has been closed.
  int isFinished() const { return m_stack[0].state == ZVJSON_STATE_FINISHED; }

  // The state's name ("TOP", "MAPSTART", ...), "UNKNOWN" for other numbers.
  static const char* getStateName(int state);

 private:
  ZVJSONParser(const ZVJSONParser&) = delete;
  ZVJSONParser& operator=(const ZVJSONParser&) = delete;

  void clearStack();
  BR_MUST_CHECK brerror_t push(int state, zvtype_t type, const char* buf, unsigned pos, unsigned len);
  BR_MUST_CHECK brerror_t pushValue(char* buf, unsigned len, unsigned* pos, int nextState);
  BR_MUST_CHECK brerror_t close();
  // endFree: the byte after the text (at most a string's closing quote, or
  // a comma already taken) belongs to no other token and may be
  // overwritten.
  BR_MUST_CHECK brerror_t closeText(char* text, unsigned len, int endFree);
  BR_MUST_CHECK brerror_t giveText(ZVJSONStackEntry_s* parent, char* text, unsigned len, int endFree);
  BR_MUST_CHECK brerror_t giveText(ZVJSONStackEntry_s* parent, char* text, unsigned len, int endFree, unsigned* pos,
                     unsigned next);
  BR_MUST_CHECK brerror_t giveWord(char* buf, unsigned len, unsigned* pos, unsigned end);
  BR_MUST_CHECK brerror_t giveMember(ZVJSONStackEntry_s* parent, char* text, unsigned len, int borrow);
  // A word or string may skip its own stack entry only where it could have
  // had one.
  int textFits() const { return m_depth < ZVJSON_STACK_DEPTH - 1; }
  BR_MUST_CHECK brerror_t readToken(char* buf, unsigned len, unsigned* pos);
  BR_MUST_CHECK brerror_t readString(char* buf, unsigned len, unsigned* pos);
  BR_MUST_CHECK brerror_t startString(char* buf, unsigned len, unsigned* pos);
  BR_MUST_CHECK brerror_t badChar(const char* buf, unsigned pos);
  // One step of the main loop, and the function of each state it calls.
  BR_MUST_CHECK brerror_t step(char* buf, unsigned len, unsigned* pos);
  BR_MUST_CHECK brerror_t onTop(const char* buf, unsigned* pos);
  BR_MUST_CHECK brerror_t onMapStart(const char* buf, unsigned* pos);
  BR_MUST_CHECK brerror_t onMapKey(char* buf, unsigned len, unsigned* pos);
  BR_MUST_CHECK brerror_t readKey(char* buf, unsigned len, unsigned* pos);
  BR_MUST_CHECK brerror_t onArrayVal(char* buf, unsigned len, unsigned* pos);
  bool continuesAt(const char* buf, unsigned len, unsigned pos, int depth, int state) const;
  BR_MUST_CHECK brerror_t onMapKeySep(const char* buf, unsigned* pos);
  BR_MUST_CHECK brerror_t onMapSep(const char* buf, unsigned* pos);
  BR_MUST_CHECK brerror_t onArrayStart(const char* buf, unsigned* pos);
  BR_MUST_CHECK brerror_t onArraySep(const char* buf, unsigned* pos);
  BR_MUST_CHECK brerror_t consumeClose(unsigned* pos);
  BR_MUST_CHECK brerror_t takeSeparator(const char* buf, unsigned len, unsigned* pos, brerror_t rc);
  BR_MUST_CHECK brerror_t storeMember(ZVJSONStackEntry_s* parent, brerror_t rc);
  BR_MUST_CHECK brerror_t keepKey(ZVJSONStackEntry_s* e);
  BR_MUST_CHECK brerror_t keepKeys();
  BR_MUST_CHECK brerror_t addElement(ZVJSONStackEntry_s* e, IZVObj* obj);
  const char* sharedKey(const char* key, unsigned len);

  ZVMap* m_root;
  ZVJSONStackEntry_s m_stack[ZVJSON_STACK_DEPTH];
  int m_depth;
  char m_quote;
  int m_borrow;  // borrowTexts
  // Members of the map last closed at each depth: its next sibling, most
  // likely a record of the same kind, gets that much room in one run.
  int m_sizeHint[ZVJSON_STACK_DEPTH];
  // Arena copies of recent short keys, by hash: the members of a listing's
  // records repeat the same few names, stored once per document.
  ZVJSONKeySlot_s m_keys[1 << ZVJSON_KEY_SLOTS_LOG2];
};

// Reads the stream into a 4096-byte buffer and feeds a fresh parser until
// the stream ends.  On success stores the root map with one reference in
// *out (when out is not NULL) and returns 0.  Fails, handing nothing out,
// with the parser's error; BRERR_NOSPACE (logged) for a word or string that does not
// fit the buffer; the stream's own read error; BRERR_EOF when the stream ends
// before the root object is closed (an empty stream included).
BR_MUST_CHECK brerror_t ZVJSON__parseStream(ZVMap** out, IZVStream* in);

// Parses len bytes of buf with a fresh parser.  On success stores the root
// in *out (when out is not NULL) and returns len.  Otherwise returns the
// parser's error (BRERR_TRYAGAIN when the buffer ends inside a word or string) and hands
// nothing out.  As with the parser, a document whose root object is still
// open at the end of buf is a success with what was read; buf may be
// rewritten.
BR_MUST_CHECK brerror_t ZVJSON__parseBuffer(ZVMap** out, char* buf, unsigned len);

// The same, parsing in place like ZVJSONParser::borrowTexts: the tree
// points into buf for its quoted strings (each terminated where its closing
// quote was) and for its words and numbers that a comma follows (each
// terminated where the comma was), so buf must stay valid and unchanged
// until the tree and every text taken from it are gone.  Other words and
// numbers are copied: the byte after them belongs to the document.  Saves a copy per string and
// keeps the tree smaller, for a caller whose buffer outlives the tree.
BR_MUST_CHECK brerror_t ZVJSON__parseInPlace(ZVMap** out, char* buf, unsigned len);

#endif
