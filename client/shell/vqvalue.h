// vqvalue: the application's framework value, the one form in which service
// answers, page arguments and page answers travel through the shell: null, a
// flag, a 64-bit integer, a text, an array or a map of texts to values (in
// the order the keys were stored).  The page bridge exchanges these as JSON.
//
// A plain C++ value type: copied and moved like a std::string, owns what it
// holds, not locked.  A value holds one kind at a time (its text, items or
// entries share one place), so a map of twenty members stays small: the
// pages poll task lists built as these maps many times a second.  A value
// moved from keeps its kind, empty.  A map's member names are checked for
// JSON escapes once, when stored, not at every write.  Reading an accessor
// of another kind answers that kind's empty value (false, 0, "", no items)
// rather than failing, as the pages' scripting language reads a missing
// property.
#ifndef VQVALUE_H
#define VQVALUE_H

#include <stdint.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "brerror.h"

class ZVJSONTextWriter;

class VQValue {
 public:
  // The containers come last: the JSON writer tells them by kind >= ARRAY.
  enum Kind { NIL = 0, BOOL, INT, TEXT, ARRAY, MAP };
  typedef std::pair<std::string, VQValue> Entry;

  VQValue() : m_kind(NIL), m_int(0) {}
  // An integer; a flag is made with VQValue::flag, so that a bool never
  // silently becomes a number.
  explicit VQValue(int64_t v) : m_kind(INT), m_int(v) {}
  // A text (NULL gives null).
  explicit VQValue(const char* text) : m_kind(NIL), m_int(0) {
    if (text) initText(text);
  }
  explicit VQValue(const std::string& text) : m_kind(TEXT), m_text(text) {}
  explicit VQValue(std::string&& text) : m_kind(TEXT), m_text(std::move(text)) {}
  VQValue(const VQValue& o);
  VQValue(VQValue&& o) noexcept;
  VQValue& operator=(const VQValue& o);
  VQValue& operator=(VQValue&& o) noexcept;
  ~VQValue() { destroy(); }
  static VQValue flag(bool v) {
    VQValue r;
    r.m_kind = BOOL;
    r.m_int = v ? 1 : 0;
    return r;
  }
  static VQValue array() {
    VQValue r;
    r.m_kind = ARRAY;
    new (&r.m_items) std::vector<VQValue>();
    return r;
  }
  static VQValue map() {
    VQValue r;
    r.m_kind = MAP;
    new (&r.m_entries) std::vector<Entry>();
    return r;
  }

  Kind kind() const { return m_kind; }
  bool isNil() const { return m_kind == NIL; }
  bool asBool() const { return (m_kind == BOOL || m_kind == INT) && m_int != 0; }
  int64_t asInt() const { return m_kind == INT || m_kind == BOOL ? m_int : 0; }
  // The text; "" for any other kind.
  const std::string& asText() const { return m_kind == TEXT ? m_text : emptyText(); }

  // Array elements (empty for other kinds).
  const std::vector<VQValue>& items() const { return m_kind == ARRAY ? m_items : emptyItems(); }
  // Appends to an array; a value of another kind is turned into an empty
  // array first.  Returns the stored element.
  VQValue& append(VQValue v);

  // Map entries in key order (empty for other kinds).
  const std::vector<Entry>& entries() const { return m_kind == MAP ? m_entries : emptyEntries(); }
  // The value under key, or NULL when absent (or not a map).
  const VQValue* get(const char* key) const;
  // Stores v under key, replacing the value of an existing key in place; a
  // value of another kind is turned into an empty map first.  Returns the
  // stored value.
  VQValue& set(const char* key, VQValue v);
  // Appends v under key without looking for it: for building a map whose
  // keys the caller knows to be new (a repeated key would be written twice).
  // A value of another kind is turned into an empty map first.
  VQValue& add(const char* key, VQValue v);
  // Room for n elements or entries, so that building a known shape moves
  // nothing.
  void reserve(size_t n);
  // Removes key; 1 when it was there.
  int remove(const char* key);
  size_t size() const { return m_kind == ARRAY ? m_items.size() : m_kind == MAP ? m_entries.size() : 0; }

  bool operator==(const VQValue& o) const;
  bool operator!=(const VQValue& o) const { return !(*this == o); }

  // The value as compact JSON (no blanks), texts through the project's
  // JSON string writer.
  std::string toJSON() const;
  // The same appended to out.
  void appendJSON(std::string* out) const;

 private:
  // The JSON writer and its size guess (exact when no text needs an
  // escape), in two walks over the tree.
  static void writeJSON(const VQValue& v, ZVJSONTextWriter* w);
  static void writeScalar(const VQValue& v, ZVJSONTextWriter* w);
  static size_t plainSize(const VQValue& v);
  static size_t scalarSize(const VQValue& v);
  static const std::string& emptyText();
  static const std::vector<VQValue>& emptyItems();
  static const std::vector<Entry>& emptyEntries();
  void initText(const char* text);
  // Builds the member of o's kind from o (copied, or moved from an rvalue).
  template <class V>
  void initFrom(V&& o);
  // Ends the member of the current kind; the value is then raw until an
  // init gives it a kind again.
  void destroy() noexcept;
  // Appends (key, v) and works out m_plainKey for it.
  VQValue& addEntry(const char* key, VQValue&& v);
  // Works m_plainKey out again for the members from i on.
  void recheckKeys(size_t i);

  Kind m_kind;
  // On the value of a map member: the member's name needs no JSON escape.
  // It belongs to the place in the map, not to the value held there: a
  // copy or move made from a member keeps it (the name goes along), an
  // assignment leaves the target's as it was (the name stays).
  bool m_plainKey = false;
  // NIL, BOOL and INT use m_int; TEXT m_text; ARRAY m_items; MAP m_entries.
  union {
    int64_t m_int;
    std::string m_text;
    std::vector<VQValue> m_items;
    std::vector<Entry> m_entries;
  };
};

// Parses a JSON object text of len bytes with the project's JSON reader into
// *out (a map).  The reader keeps every scalar as its text, so numbers,
// true, false and null arrive as texts ("5", "true"); objects become maps and
// arrays arrays.  0; on failure the reader's error (BRERR_INVAL malformed, BRERR_TRYAGAIN cut
// inside a word or string, BRERR_EOF when the root object is not closed) and *out
// untouched.
BR_MUST_CHECK brerror_t VQValue__parseJSON(VQValue* out, const char* text, unsigned len);

#endif
