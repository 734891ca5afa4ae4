/*
 * Implements a tagged union that owns its text, array or map, and its way to JSON and back. m_kind
 * says which union member is alive, so construction, assignment and destruction all go through
 * initFrom and destroy, which must stay paired. Writing takes two walks over the tree: plainSize
 * measures it, then writeJSON emits it, using the m_plainKey flag that addEntry and recheckKeys
 * keep in step with each member's name. Parsing goes through the library's map and
 * VQUtil__mapToDictionary.
 */
#include "vqvalue.h"

#include <string.h>

#include <tuple>

#include "vqutil.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvrpcserialize.h"

// The accessors return references, so the empty answer for a wrong kind must outlive the call; a
// static object does.
const std::string& VQValue::emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

const std::vector<VQValue>& VQValue::emptyItems() {
  static const std::vector<VQValue> kEmpty;
  return kEmpty;
}

const std::vector<VQValue::Entry>& VQValue::emptyEntries() {
  static const std::vector<Entry> kEmpty;
  return kEmpty;
}

// Builds the string in raw union storage, so no text, array or map may be alive there. The kind is
// set only once the string exists.
void VQValue::initText(const char* text) {
  new (&m_text) std::string(text);
  m_kind = TEXT;
}

// Copies from an lvalue and moves from an rvalue: std::forward passes o's
// kind of reference on to the member taken.
template <class V>
void VQValue::initFrom(V&& o) {
  switch (o.m_kind) {
    case TEXT:
      new (&m_text) std::string(std::forward<V>(o).m_text);
      break;
    case ARRAY:
      new (&m_items) std::vector<VQValue>(std::forward<V>(o).m_items);
      break;
    case MAP:
      new (&m_entries) std::vector<Entry>(std::forward<V>(o).m_entries);
      break;
    default:
      m_int = o.m_int;
      break;
  }
  m_kind = o.m_kind;
}

// Leaves m_kind as it was, so a second call without an init between would end the same member
// twice.
void VQValue::destroy() noexcept {
  switch (m_kind) {
    case TEXT:
      m_text.~basic_string();
      break;
    case ARRAY:
      m_items.~vector();
      break;
    case MAP:
      m_entries.~vector();
      break;
    default:
      break;
  }
}

VQValue::VQValue(const VQValue& o) : m_kind(NIL), m_plainKey(o.m_plainKey) { initFrom(o); }

// Being noexcept lets std::vector move its elements when it grows; otherwise it would copy whole
// subtrees.
VQValue::VQValue(VQValue&& o) noexcept : m_kind(NIL), m_plainKey(o.m_plainKey) { initFrom(std::move(o)); }

// Both assignments take o over before ending the old member: o may live
// inside this value (v = v.items()[0]).  m_plainKey stays, see the header.
VQValue& VQValue::operator=(const VQValue& o) {
  // The copy is complete before the old value is touched, so running out of memory while copying
  // leaves this value as it was.
  if (this != &o) *this = VQValue(o);
  return *this;
}

VQValue& VQValue::operator=(VQValue&& o) noexcept {
  if (this == &o) return *this;
  VQValue taken(std::move(o));
  destroy();
  initFrom(std::move(taken));
  return *this;
}

// v is taken by value, so an element of this same array can be appended even if the vector
// reallocates. The returned reference holds only until the array next grows.
VQValue& VQValue::append(VQValue v) {
  if (m_kind != ARRAY) *this = array();
  m_items.push_back(std::move(v));
  return m_items.back();
}

const VQValue* VQValue::get(const char* key) const {
  if (m_kind != MAP) return NULL;
  // A linear search in stored order; if add stored a key twice, the first one is found.
  for (const Entry& e : m_entries)
    if (e.first == key) return &e.second;
  return NULL;
}

VQValue& VQValue::set(const char* key, VQValue v) {
  if (m_kind != MAP) *this = map();
  for (Entry& e : m_entries) {
    if (e.first == key) {
      // Assignment keeps the m_plainKey of this place, which is still right because the name does
      // not change.
      e.second = std::move(v);
      return e.second;
    }
  }
  return addEntry(key, std::move(v));
}

VQValue& VQValue::add(const char* key, VQValue v) {
  if (m_kind != MAP) *this = map();
  return addEntry(key, std::move(v));
}

VQValue& VQValue::addEntry(const char* key, VQValue&& v) {
  bool plain = false;
  // One pass over the key yields both its length and whether it can be written without escapes.
  const size_t n = ZVRPCServer__JSONPlainLength(key, &plain);
  m_entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, n),
                         std::forward_as_tuple(std::move(v)));
  VQValue& stored = m_entries.back().second;
  // Must follow the emplace: the move constructor brings along v's own flag, which may describe
  // the name v had in another map.
  stored.m_plainKey = plain;
  return stored;
}

// Members before i have not moved, so their flags still hold.
void VQValue::recheckKeys(size_t i) {
  for (; i < m_entries.size(); i++) {
    Entry& e = m_entries[i];
    ZVRPCServer__JSONPlainLength(e.first.c_str(), &e.second.m_plainKey);
  }
}

// Does nothing for other kinds, so start from map() or array() before reserving.
void VQValue::reserve(size_t n) {
  if (m_kind == MAP) m_entries.reserve(n);
  if (m_kind == ARRAY) m_items.reserve(n);
}

int VQValue::remove(const char* key) {
  for (size_t i = 0; m_kind == MAP && i < m_entries.size(); i++) {
    if (m_entries[i].first == key) {
      // Erasing assigns each later member to the place before it, and an
      // assignment keeps the place's flag: the names moved, so look again.
      m_entries.erase(m_entries.begin() + (long)i);
      recheckKeys(i);
      return 1;
    }
  }
  return 0;
}

bool VQValue::operator==(const VQValue& o) const {
  // A flag and an integer differ even when both hold 1.
  if (m_kind != o.m_kind) return false;
  switch (m_kind) {
    case NIL:
      return true;
    case BOOL:
    case INT:
      return m_int == o.m_int;
    case TEXT:
      return m_text == o.m_text;
    case ARRAY:
      return m_items == o.m_items;
    case MAP:
      // Entries are compared in stored order, so two maps with the same members in another order
      // are unequal.
      return m_entries == o.m_entries;
  }
  return false;
}

namespace {

size_t digits(int64_t v) {
  static const uint64_t kTens[] = {10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                   100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
                                   1000000000000ull, 10000000000000ull, 100000000000000ull,
                                   1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
                                   1000000000000000000ull, 10000000000000000000ull};
  // Negating as unsigned also gives the right magnitude for the smallest int64_t, whose signed
  // negation would overflow.
  const uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  size_t n = 1;
  while (n < 20 && u >= kTens[n - 1]) n++;
  // For -120, u is 120, the loop stops at n = 3 and the sign makes 4.
  return n + (v < 0 ? 1 : 0);
}

}  // namespace

// The two walks below take null, flags, numbers and texts in the loop and
// call themselves only for arrays and maps: a task map is twenty scalars.
size_t VQValue::scalarSize(const VQValue& v) {
  switch (v.m_kind) {
    case BOOL:
      return v.m_int ? 4 : 5;
    case INT:
      return digits(v.m_int);
    case TEXT:
      return v.m_text.size() + 2;
    default:
      return 4;
  }
}

size_t VQValue::plainSize(const VQValue& v) {
  // Starts with the two brackets. Each array item adds a comma, each map member 4 for two quotes,
  // a colon and a comma. {"a":1} counts 2 + (1 + 4 + 1) = 8, less the surplus comma = 7; an empty
  // container stays at 2.
  size_t n = 2;
  if (v.m_kind == ARRAY) {
    for (const VQValue& item : v.m_items) n += 1 + (item.m_kind >= ARRAY ? plainSize(item) : scalarSize(item));
  } else if (v.m_kind == MAP) {
    for (const Entry& e : v.m_entries)
      n += e.first.size() + 4 + (e.second.m_kind >= ARRAY ? plainSize(e.second) : scalarSize(e.second));
  } else {
    return scalarSize(v);
  }
  // One comma fewer than members, when there are any.
  return n - (n > 2 ? 1 : 0);
}

void VQValue::writeScalar(const VQValue& v, ZVJSONTextWriter* w) {
  switch (v.m_kind) {
    case BOOL:
      w->flag(v.m_int != 0);
      return;
    case INT:
      w->number(v.m_int);
      return;
    case TEXT:
      w->text(v.m_text.data(), v.m_text.size());
      return;
    default:
      w->put("null", 4);
      return;
  }
}

void VQValue::writeJSON(const VQValue& v, ZVJSONTextWriter* w) {
  if (v.m_kind == ARRAY) {
    w->put('[');
    for (size_t i = 0; i < v.m_items.size(); i++) {
      const VQValue& item = v.m_items[i];
      if (i > 0) w->put(',');
      if (item.m_kind >= ARRAY) {
        writeJSON(item, w);
      } else {
        writeScalar(item, w);
      }
    }
    w->put(']');
  } else if (v.m_kind == MAP) {
    w->put('{');
    for (size_t i = 0; i < v.m_entries.size(); i++) {
      const Entry& e = v.m_entries[i];
      // plainName gets the first-member flag in place of a separate comma; the other branch writes
      // comma and colon itself and sends the name through the escaping text writer.
      if (e.second.m_plainKey) {
        w->plainName(e.first.data(), e.first.size(), i == 0);
      } else {
        if (i > 0) w->put(',');
        w->text(e.first.data(), e.first.size());
        w->put(':');
      }
      if (e.second.m_kind >= ARRAY) {
        writeJSON(e.second, w);
      } else {
        writeScalar(e.second, w);
      }
    }
    w->put('}');
  } else {
    writeScalar(v, w);
  }
}

void VQValue::appendJSON(std::string* out) const {
  // An escape makes the real text longer than this size, so it is only a starting estimate.
  ZVJSONTextWriter w(out, plainSize(*this));
  writeJSON(*this, &w);
}

std::string VQValue::toJSON() const {
  std::string out;
  appendJSON(&out);
  return out;
}

brerror_t VQValue__parseJSON(VQValue* out, const char* text, unsigned len) {
  // The reader decodes escapes in place, so it gets a copy of its own.
  std::string buf(text, len);
  ZVJSONParser parser;
  brerror_t rc = parser.initParser(NULL);
  unsigned left = len;
  if (rc == BRERR_NONE) rc = parser.parseBuffer(&buf[0], &left);
  // A text that breaks off between tokens can parse without error; only the still open root shows
  // that it is incomplete.
  if (rc == BRERR_NONE && !parser.isFinished()) rc = BRERR_EOF;
  if (rc != BRERR_NONE) return rc;
  *out = VQUtil__mapToDictionary(parser.getRoot());
  return BRERR_NONE;
}
