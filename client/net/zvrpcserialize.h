// zvrpcserialize: the JSON and XML writers of value trees (maps, lists,
// string objects, serializable objects, argument values and nestings of
// them), with which the RPC server answers and the SOAP request builder
// writes map and list arguments.  The envelopes around this text belong to
// their callers.
//
// Every writer appends to a memory stream and returns 0 or the first error
// the stream reported (a short write counts as BRERR_NOSPACE), stopping there: the
// output is then cut, an opened "{", "[" or element not closed.  Values are
// written in the order they are taken: map entries in the map's key order,
// list elements from the list's current position, serializable fields in
// table order.  A writer that descends into a map, a list, a serializable
// object or the object behind an argument value passes a path link of that
// container (on its own stack) to everything inside.  Objects taken from
// containers are released after writing; objects passed in are borrowed.
// depth counts the nesting (0 at the top) and does not change the output.
//
// JSON has no blanks except in a null member ("k": null).  Strings escape
// '"', '\', LF as \n, CR as \r and the other bytes below 0x20 as \u00XX;
// bytes from 0x7F up pass unchanged.  XML text and tag names are escaped by
// brxml; a text field's element carries xsi:type="xsd:string".  Objects
// that answer none of the known interfaces are written as "___OPAQUE___".
// Log lines go to "RPCSRV".
#ifndef ZVRPCSERIALIZE_H
#define ZVRPCSERIALIZE_H

#include <stdint.h>
#include <string.h>

#include <string>

#include "zviter.h"
#include "zvmap.h"
#include "zvmemstream.h"
#include "zvserialize.h"
#include "zvstr.h"

enum xml_tag_type_e {
  XML_TAG_OPEN = 0,
  XML_TAG_CLOSE = 1,
  XML_TAG_EMPTY = 2,
};

// ---- JSON -------------------------------------------------------------------------------

// A quoted JSON string of text (len < 0: up to the NUL); NULL gives null.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeJSONString(IZVMemStream* s, const char* text, int len);
// The same appended to out (for writers that build a text without a
// stream).  0.
BR_MUST_CHECK brerror_t ZVRPCServer__appendJSONString(std::string* out, const char* text, int len);
// The room ZVRPCServer__writeJSONString needs for n bytes of text: each
// byte may become a six-byte \u escape, and the quotes.
#define ZVRPC_JSON_STRING_ROOM(n) ((size_t)(n) * 6 + 2)
// The same quoted string of the n bytes at text (NUL bytes included, each
// as \u0000) written at out, which the caller has made room for
// ZVRPC_JSON_STRING_ROOM(n) bytes; returns the bytes written.  For writers
// that keep their own buffer and would pay a length check per byte.
size_t ZVRPCServer__writeJSONString(char* out, const char* text, size_t n);
// The bytes ZVRPCServer__writeJSONString writes for the n bytes at text.
size_t ZVRPCServer__JSONStringSize(const char* text, size_t n);
// The length of the NUL-ended text, as strlen; *plain says whether it goes
// into a JSON string as itself (no byte needs an escape).  One pass, for
// names checked once when stored and then written without a look.
size_t ZVRPCServer__JSONPlainLength(const char* text, bool* plain);

// Appends JSON to a text by writing into its unused tail, grown ahead of
// need: for documents of many small words (the pages' task lists, polled
// many times a second) a length check, a call and a terminator per word,
// what std::string::append costs, weigh more than the words.  The text's
// size runs ahead of what is written until finish (or the writer's end)
// cuts it to what was written; read the text only after that.
class ZVJSONTextWriter {
 public:
  // Starts with room for expect bytes: a writer that knows about how much
  // it writes saves growing (copying) the text on the way.
  ZVJSONTextWriter(std::string* out, size_t expect) : m_out(out), m_at(out->size()) { out->resize(m_at + expect); }
  ~ZVJSONTextWriter() { finish(); }
  ZVJSONTextWriter(const ZVJSONTextWriter&) = delete;
  ZVJSONTextWriter& operator=(const ZVJSONTextWriter&) = delete;

  void put(char c) {
    *room(1) = c;
    m_at++;
  }
  void put(const char* p, size_t n) {
    memcpy(room(n), p, n);
    m_at += n;
  }
  // The n bytes at t as a quoted, escaped JSON string.
  void text(const char* t, size_t n);
  // "," unless first, the n bytes at name quoted as they are (the caller
  // knows they need no escape), and ":".
  void plainName(const char* name, size_t n, bool first) {
    char* const start = room(n + 4);
    char* w = start;
    if (!first) *w++ = ',';
    *w++ = '"';
    memcpy(w, name, n);
    w += n;
    *w++ = '"';
    *w++ = ':';
    m_at += (size_t)(w - start);
  }
  void number(int64_t v);
  void flag(bool v) {
    if (v) {
      put("true", 4);
    } else {
      put("false", 5);
    }
  }
  // Cuts the text to what was written; writing may go on after.
  void finish() { m_out->resize(m_at); }

 private:
  // Room for n bytes after what is written.
  char* room(size_t n) {
    if (m_out->size() - m_at < n) grow(n);
    return &(*m_out)[m_at];
  }
  void grow(size_t n);
  std::string* m_out;
  size_t m_at;
};

// "{" members "}"; a map whose keys cannot be listed gives "{}".
BR_MUST_CHECK brerror_t ZVRPCServer__serializeJSONMap(IZVMemStream* s, IZVMap* map, IZVRPCPath* path, int depth);
// "[" elements "]".
BR_MUST_CHECK brerror_t ZVRPCServer__serializeJSONIter(IZVMemStream* s, IZVIter* list, IZVRPCPath* path, int depth);
// "{" the fields as members "}".
BR_MUST_CHECK brerror_t ZVRPCServer__serializeJSONSerializable(IZVMemStream* s, IZVRPCSerializable* obj, IZVRPCPath* path,
                                                 int depth);
// What the argument value yields; "___AVERROR___" when it fails.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeJSONArgumentValue(IZVMemStream* s, IZVRPCArgumentValue* av, IZVRPCPath* path,
                                                  int depth);
// One member (name given) or element (name NULL) for obj (NULL: null),
// preceded by "," unless *first is set (then cleared); first NULL: no
// separator at all.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeJSONIZVObj(IZVMemStream* s, IZVObj* obj, const char* name, int* first,
                                           IZVRPCPath* path, int depth);

// ---- XML --------------------------------------------------------------------------------

// "<name>", "</name>" or "<name/>", the name escaped as a tag; an opening
// or empty tag of a ZVTYPE_STRING value carries xsi:type="xsd:string".  A
// NULL name is logged and written as "item".
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLTag(IZVMemStream* s, const char* name, xml_tag_type_e kind, zvtype_t valueType);
// With a name the escaped text inside its tags (no type attribute), without
// one the escaped text alone; NULL text writes no text.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLPrimitive(IZVMemStream* s, const char* name, zvtype_t type, const char* text);
// The element of the plain field at index: its text, or
// "___UNSUPPORTED_TYPE___" for a plain type other than text.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLSerializablePrimitive(IZVMemStream* s, IZVRPCSerializable* obj,
                                                         const char* name, zvtype_t type, int index);
// One element per entry, no wrapper; nothing when the keys cannot be listed.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLMap(IZVMemStream* s, IZVMap* map, IZVRPCPath* path, int depth);
// One element per element named itemName (NULL: the list's own name, else
// plain elements bare and object elements as their own kind), no wrapper.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLIter(IZVMemStream* s, IZVIter* list, const char* itemName, IZVRPCPath* path,
                                        int depth);
// One element per field, no wrapper; a text field without text is empty.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLSerializable(IZVMemStream* s, IZVRPCSerializable* obj, IZVRPCPath* path,
                                                int depth);
// What the argument value yields, without a wrapper.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLArgumentValue(IZVMemStream* s, IZVRPCArgumentValue* av, IZVRPCPath* path,
                                                 int depth);
// One element named name for obj (NULL obj: an empty tag).  Without a name
// a serializable object is named by its kind and other objects by their
// own name; a list's elements are named itemName.
BR_MUST_CHECK brerror_t ZVRPCServer__serializeXMLIZVObj(IZVMemStream* s, const char* name, IZVObj* obj, const char* itemName,
                                          IZVRPCPath* path, int depth);

#endif
