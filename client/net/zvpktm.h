// zvpktm: the binary tagged message, the compact body of binary RPC
// requests and responses: numbered fields, each holding one or more typed
// values (unsigned and zigzag-signed varints, 8-byte fixed words, byte
// strings and nested messages).
//
// Wire format (fixed here and nowhere else).  A message is its encoded
// values back to back, no header, count or terminator; its length comes from
// outside (the HTTP body, or the varint length in front of a nested message).
// A value is a key varint, id * 8 + type computed in 32 bits (ids 0 to
// 2^29 - 1), then by type: UINT a varint; SINT the varint of the zigzag form;
// FIX and DOUBLE 8 bytes little-endian; STR and MSG a varint byte count and
// the bytes.  Varints are little-endian groups of 7 bits, 0x80 on every byte
// but the last, shortest form.  An id may repeat: those are the values of a
// repeated field in order of arrival.  Writers go bucket by bucket (id mod
// 32, buckets 0 to 31); inside a bucket the id most recently entered comes
// first; all values of one id follow each other.  Readers never depend on
// the order.
//
// Memory: every holder, id entry and copied string of a message tree
// lives in the root's string arena and is given back only when the root is
// destroyed.  The readers keep the numbers an id repeats (UINT, SINT, FIX,
// DOUBLE) packed, 4 bytes each below 2^32 and 8 otherwise, behind one
// holder per run of them; a holder is made for each only when getField or
// getFieldIdx hands one out.  A message created under a parent shares the
// parent's arena and must not outlive the root.  The nested messages a reader makes are
// placed in the arena too, each holding a reference to it, so one kept
// past its root stays readable.  Not locked: a message and everything
// sharing its arena belong to one thread at a time; only the count is
// atomic.  Log lines go to "ZVPKT" and "PKTM".
#ifndef ZVPKTM_H
#define ZVPKTM_H

#include <stdint.h>

#include "brht.h"
#include "brlog.h"
#include "zvmemstream.h"
#include "zvobj.h"
#include "zvstralloc.h"
#include "zvstream.h"

enum ZVPKTDataType_e {
  ZVPKT_TYPE_UINT = 0,
  ZVPKT_TYPE_SINT = 1,
  ZVPKT_TYPE_FIX = 2,     // 64-bit word (setFieldDouble stores doubles here)
  ZVPKT_TYPE_DOUBLE = 3,  // IEEE 754 binary64
  ZVPKT_TYPE_STR = 4,
  ZVPKT_TYPE_MSG = 5,
};

union ZVPKTFieldData_s {
  uint64_t u;
  int64_t s;
  double d;
  void* p;  // string bytes or nested ZVPKTMessage
};

// Storage flags, kept for strings and nested messages only.
#define ZVPKT_FLAG_NOCOPY 0x1  // data is the caller's pointer, not a copy
#define ZVPKT_FLAG_FREE 0x2    // with NOCOPY: free() when cleared or replaced
#define ZVPKT_FLAG_OBJECT 0x4  // with NOCOPY: a counted object, upref'd when stored

// The largest field id: the key is id * 8 + type in 32 bits.
#define ZVPKT_MAX_ID 0x1FFFFFFFu
// Nested messages deeper than this are refused by the readers and end the
// dump; the top message is depth 0.
#define ZVPKT_MAX_DEPTH 20
// Binary bodies may carry session tokens and passwords: callers dump them
// at this severity (debug), and the dump masks the values of such keys.
#define ZVPKT_DUMP_SEVERITY BRLOG_SEVERITY_DEBUG

// What a reading may hold: the message tree it builds (the blocks the
// arena handed out for its values and nested objects, and the reader's
// indexes) stays within this many bytes of memory per input byte plus
// ZVPKT_MEM_SLACK, or the reading is refused (BRERR_NOSPACE); the rest of
// the arena's newest buffer (at most ZVSTRALLOC_MAXGROW) is the most it
// holds beyond.  A nested message costs its object and an entry per id
// (about 300 bytes for a map entry of a listing) however few bytes describe
// it: a listing of small map entries holds about 12 bytes per byte,
// ascending ids at most 14 (40 bytes an id, 4 bytes on the wire), random
// ids 12, a list of maps of one short key and value (14 bytes each) 19, a
// body of nested one-value messages would hold 35 and is refused
// (bench/zvpktm_bench.cpp prints the cost of each shape).
#define ZVPKT_MEM_PER_BYTE 24
#define ZVPKT_MEM_SLACK (256 * 1024)

class ZVPKTMessage;
class ZVPKTTailIndex;
class ZVPKTReading;
struct ZVPKTIdEntry_s;

// One stored value, in the message's arena.
// 32 bytes: flags sits beside len so that no padding is left.
struct ZVPKTFieldHolder_s {
  uint32_t id;
  ZVPKTDataType_e type;
  int32_t len;  // string bytes; nested message size when last measured or read; 8 (4 for setFieldDouble)
  uint32_t flags;
  ZVPKTFieldData_s data;
  ZVPKTFieldHolder_s* next;  // the next value of the same id
};

// State of one dump (log or memory stream).
struct ZVPKTDumpCtx_s {
  const char* domain;
  brlog_severity_e severity;
  IZVMemStream* out;  // NULL: to the log
  int depth;
  char indent[65];
  char line[64];
  brerror_t result;
};

// getifc answers ZVTYPE_IID_IZVOBJ with the message itself; BRERR_NOENT otherwise.
class ZVPKTMessage : public ZVObjBase<IZVObj> {
 public:
  // An empty message, count 1.  parent NULL: a root with its own arena
  // (4096-byte blocks); otherwise it shares parent's arena without holding
  // parent.
  explicit ZVPKTMessage(ZVPKTMessage* parent);
  ~ZVPKTMessage() override;

  static ZVPKTMessage* createEmpty(ZVPKTMessage* parent);
  // A new root filled by parseBuffer; returned even when nothing could be
  // read, NULL when the input nests deeper than ZVPKT_MAX_DEPTH.
  static ZVPKTMessage* createFromBuffer(const void* bytes, int len, unsigned flags);
  // Decodes base64 (len < 0: up to the NUL) into at most 4096 bytes and
  // reads them as createFromBuffer; NULL when nothing decodes (illegal
  // character, more than 4096 bytes, empty).  flags must not hold NOCOPY.
  static ZVPKTMessage* createFromBase64(const char* text, int len, unsigned flags);

  // Reads values from bytes and adds them, in time linear in len however
  // many values or distinct ids it holds; returns the bytes consumed by
  // complete values and skipped keys.  Bad input (truncated key, length or
  // payload, over-long length, unknown type, a key beyond 32 bits) ends or
  // skips as the wire rules say and never fails, except nesting deeper than
  // ZVPKT_MAX_DEPTH: BRERR_INVAL, memory running out: BRERR_NOMEM, and a
  // tree that would hold more than ZVPKT_MEM_PER_BYTE bytes per byte read so
  // far (plus ZVPKT_MEM_SLACK): BRERR_NOSPACE, at the value that passes it (the
  // values read before any of these kept, never a message silently cut
  // short).  flags: 0 (strings copied into the
  // arena) or ZVPKT_FLAG_NOCOPY (strings point into bytes, which must then
  // outlive the message).
  int parseBuffer(const void* bytes, int len, unsigned flags);
  // Reads from a stream while fewer than limit bytes were consumed (limit <
  // 0: until the stream ends); returns the bytes consumed, or BRERR_INVAL,
  // BRERR_NOMEM or BRERR_NOSPACE as parseBuffer (the budget counts the bytes
  // taken from the stream so far).  The stream is read in blocks of up to
  // 16 KiB, never past limit: a reading that ends before the stream does
  // (bad input) may have taken bytes past the count it returns, which
  // callers see by comparing the two.  Strings above 4096 bytes are refused
  // ("Cowardly refusing ...") and end the reading.
  int parseStream(IZVStream* stream, unsigned flags);
  int parseStream(IZVStream* stream, int limit, unsigned flags);

  // Writes into buf (NULL: measures and returns the full size) and returns
  // the bytes of the values written completely; a value that does not fit
  // ends the writing, nothing is written past size.  Callers measure first
  // and compare.
  int serializeBuffer(void* buf, int size);
  // Writes to stream (NULL: measures); returns the bytes of the values
  // completed before a failing or short write.
  int serializeStream(IZVStream* stream);
  // The dump (header, one line per value, nested messages indented); 0, or
  // BRERR_NOSPACE when the nesting reaches ZVPKT_MAX_DEPTH.  The value after a key
  // that brlog__isSecretName calls a secret shows as "****".  dumpLog does
  // nothing (0) when no sink wants severity.
  BR_MUST_CHECK brerror_t dumpLog(const char* domain, brlog_severity_e severity);
  BR_MUST_CHECK brerror_t dumpMemStream(IZVMemStream* out);
  BR_MUST_CHECK brerror_t dumpLogDepth(ZVPKTDumpCtx_s* ctx);

  // ---- access (idx counts the values of one id from 0) ----
  // A holder of its own for every value of id (NULL also when memory runs
  // out making them); the typed getters below need none.
  ZVPKTFieldHolder_s* getField(uint32_t id);
  ZVPKTFieldHolder_s* getFieldIdx(uint32_t id, int idx);
  int hasField(uint32_t id);
  int countField(uint32_t id);
  // The value when it has the type, else 0 / 0.0.
  uint64_t getFieldUInt(uint32_t id);
  uint64_t getFieldUIntIdx(uint32_t id, int idx);
  int64_t getFieldSInt(uint32_t id);
  int64_t getFieldSIntIdx(uint32_t id, int idx);
  // FIX or DOUBLE read as a double, else 0.0.
  double getFieldDouble(uint32_t id);
  double getFieldDoubleIdx(uint32_t id, int idx);
  // A string's length and its borrowed, unterminated bytes in *out; -1 and
  // *out untouched otherwise.
  int getFieldString(uint32_t id, char** out);
  int getFieldStringIdx(uint32_t id, int idx, char** out);
  // The string's length (-1: missing or not a string).  With buf: an empty
  // string stores a NUL; a length below size copies it with a NUL;
  // otherwise the first size bytes without a NUL.
  int getFieldStringN(uint32_t id, char* buf, int size);
  int getFieldStringNIdx(uint32_t id, int idx, char* buf, int size);
  // The nested message with a new reference, or NULL.
  ZVPKTMessage* getFieldMessage(uint32_t id);
  ZVPKTMessage* getFieldMessageIdx(uint32_t id, int idx);

  // ---- adding a value after the existing values of its id; 0 ----
  // Strings and messages: with NOCOPY data is kept (upref'd with OBJECT);
  // otherwise len > 0 bytes are copied into the arena, len < 0 copies the
  // NUL-terminated text (len becomes its length), 0 stores no bytes.  A
  // nested message is always stored with NOCOPY | OBJECT.  BRERR_NOMEM when the
  // arena is full; BRERR_INVAL for an id above ZVPKT_MAX_ID.
  BR_MUST_CHECK brerror_t addField(uint32_t id, ZVPKTDataType_e type, int len, ZVPKTFieldData_s data, unsigned flags);
  BR_MUST_CHECK brerror_t addFieldUInt(uint32_t id, uint64_t value);
  BR_MUST_CHECK brerror_t addFieldSInt(uint32_t id, int64_t value);
  BR_MUST_CHECK brerror_t addFieldString(uint32_t id, const char* text);
  BR_MUST_CHECK brerror_t addFieldStringN(uint32_t id, const void* bytes, int len);
  BR_MUST_CHECK brerror_t addFieldMessage(uint32_t id, ZVPKTMessage* msg);

  // ---- replacing all values of an id by one; 0 ----
  BR_MUST_CHECK brerror_t setField(uint32_t id, ZVPKTDataType_e type, int len, ZVPKTFieldData_s data, unsigned flags);
  BR_MUST_CHECK brerror_t setFieldUInt(uint32_t id, uint64_t value);
  BR_MUST_CHECK brerror_t setFieldSInt(uint32_t id, int64_t value);
  BR_MUST_CHECK brerror_t setFieldDouble(uint32_t id, double value);  // FIX, length 4
  BR_MUST_CHECK brerror_t setFieldString(uint32_t id, const char* text);  // NULL: empty string
  BR_MUST_CHECK brerror_t setFieldStringN(uint32_t id, const void* bytes, int len);
  BR_MUST_CHECK brerror_t setFieldMessage(uint32_t id, ZVPKTMessage* msg);

  // ---- replacing value idx in place; 0, or BRERR_INVAL when it does not exist ----
  BR_MUST_CHECK brerror_t setFieldIdx(uint32_t id, ZVPKTDataType_e type, int idx, int len, ZVPKTFieldData_s data,
                        unsigned flags);
  BR_MUST_CHECK brerror_t setFieldUIntIdx(uint32_t id, int idx, uint64_t value);
  BR_MUST_CHECK brerror_t setFieldSIntIdx(uint32_t id, int idx, int64_t value);
  BR_MUST_CHECK brerror_t setFieldStringIdx(uint32_t id, int idx, const char* text);
  BR_MUST_CHECK brerror_t setFieldStringNIdx(uint32_t id, int idx, const void* bytes, int len);
  BR_MUST_CHECK brerror_t setFieldMessageIdx(uint32_t id, int idx, ZVPKTMessage* msg);

  // Removes the id and releases its values by their flags; BRERR_NOENT when absent.
  BR_MUST_CHECK brerror_t clearField(uint32_t id);

  ZVPKTMessage* getParent() const { return m_parent; }
  ZVStringAllocator* getArena() const { return m_arena; }
  // Calls fn with the first holder of each id (the others follow on next),
  // in writing order, until fn returns false; false then, else true.  fn
  // must not add or remove ids.
  bool forEachId(bool (*fn)(void* ctx, ZVPKTFieldHolder_s* first), void* ctx);

 protected:
  void* ifcfor(zvtype_t) override { return NULL; }
  void zvend() override;

 private:
  BR_MUST_CHECK brerror_t storeValue(ZVPKTFieldHolder_s* h, uint32_t id, ZVPKTDataType_e type, int len, ZVPKTFieldData_s data,
                       unsigned flags);
  void releaseValue(ZVPKTFieldHolder_s* h);
  BR_MUST_CHECK brerror_t appendToRun(ZVPKTTailIndex* tails, ZVPKTFieldHolder_s* tail, uint64_t value);
  void enterId(ZVPKTIdEntry_s* e);
  BR_MUST_CHECK brerror_t roomForId();
  bool spreadIds();
  template <class F>
  void forEachIdUnordered(F fn);
  BR_MUST_CHECK brerror_t appendParsed(ZVPKTTailIndex* tails, uint32_t id, ZVPKTDataType_e type, int len, ZVPKTFieldData_s data,
                         unsigned flags);
  int parseBufferDepth(const uint8_t* bytes, int len, unsigned flags, int depth, ZVPKTReading* r);
  int parseStreamDepth(int limit, unsigned flags, int depth, ZVPKTReading* r);
  ZVPKTMessage* nestedForReading();
  void keepNested(ZVPKTReading* r, ZVPKTTailIndex* tails, uint32_t id, int n, ZVPKTMessage* child, int got);
  ZVPKTFieldHolder_s* firstOf(uint32_t id);
  void buildIndex();
  void dropIndex();
  const ZVPKTFieldHolder_s* locate(uint32_t id, int idx, ZVPKTFieldData_s* value);
  BR_MUST_CHECK brerror_t unpack(uint32_t id);

  ZVPKTMessage* m_parent;
  ZVStringAllocator* m_arena;
  // The ids, each as the entry of its first value.  A message of a few ids
  // (every entry of a listing) keeps them in one chain, newest first, and
  // costs no bucket array; past eight they go to 32 bucket chains (id mod
  // 32, newest first) in the arena.  Writing order is the buckets' either
  // way.
  ZVPKTIdEntry_s* m_chain = NULL;
  ZVPKTIdEntry_s** m_heads = NULL;
  bool m_packed = false;  // some id holds a run of packed numbers
  bool m_indexTried = false;            // since the ids last changed
  ZVPKTFieldHolder_s** m_index = NULL;  // first holder by id, when the ids are dense (malloc)
  uint32_t m_indexSize = 0;
  uint32_t m_ids = 0;          // ids entered
  bool m_holdsNested = false;  // some value was ever a nested message
  bool m_placed = false;       // made by a reader in the arena, not on the heap
};

#endif
