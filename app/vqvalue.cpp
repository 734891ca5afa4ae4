#include "vqvalue.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "vqutil.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvrpcserialize.h"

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

void VQValue::initText(const char* text) {
  new (&m_text) std::string(text);
  m_kind = TEXT;
}

void VQValue::initFrom(const VQValue& o) {
  switch (o.m_kind) {
    case TEXT:
      new (&m_text) std::string(o.m_text);
      break;
    case ARRAY:
      new (&m_items) std::vector<VQValue>(o.m_items);
      break;
    case MAP:
      new (&m_entries) std::vector<Entry>(o.m_entries);
      break;
    default:
      m_int = o.m_int;
      break;
  }
  m_kind = o.m_kind;
}

void VQValue::initFrom(VQValue&& o) noexcept {
  switch (o.m_kind) {
    case TEXT:
      new (&m_text) std::string(std::move(o.m_text));
      break;
    case ARRAY:
      new (&m_items) std::vector<VQValue>(std::move(o.m_items));
      break;
    case MAP:
      new (&m_entries) std::vector<Entry>(std::move(o.m_entries));
      break;
    default:
      m_int = o.m_int;
      break;
  }
  m_kind = o.m_kind;
}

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

VQValue::VQValue(VQValue&& o) noexcept : m_kind(NIL), m_plainKey(o.m_plainKey) { initFrom(std::move(o)); }

// Both assignments take o over before ending the old member: o may live
// inside this value (v = v.items()[0]).  m_plainKey stays, see the header.
VQValue& VQValue::operator=(const VQValue& o) {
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

VQValue& VQValue::append(VQValue v) {
  if (m_kind != ARRAY) *this = array();
  m_items.push_back(std::move(v));
  return m_items.back();
}

const VQValue* VQValue::get(const char* key) const {
  if (m_kind != MAP) return NULL;
  for (const Entry& e : m_entries)
    if (e.first == key) return &e.second;
  return NULL;
}

VQValue& VQValue::set(const char* key, VQValue v) {
  if (m_kind != MAP) *this = map();
  for (Entry& e : m_entries) {
    if (e.first == key) {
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
  const size_t n = ZVRPCServer__JSONPlainLength(key, &plain);
  m_entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, n),
                         std::forward_as_tuple(std::move(v)));
  VQValue& stored = m_entries.back().second;
  stored.m_plainKey = plain;
  return stored;
}

void VQValue::recheckKeys(size_t i) {
  for (; i < m_entries.size(); i++) {
    Entry& e = m_entries[i];
    ZVRPCServer__JSONPlainLength(e.first.c_str(), &e.second.m_plainKey);
  }
}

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
      return m_entries == o.m_entries;
  }
  return false;
}

namespace {

size_t digits(int64_t v) {
  uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  size_t n = v < 0 ? 2 : 1;
  for (; u >= 10; u /= 10) n++;
  return n;
}

// The size of v's JSON when no text needs an escape (then exact).
size_t plainSize(const VQValue& v) {
  size_t n = 0;
  switch (v.kind()) {
    case VQValue::BOOL:
      return v.asBool() ? 4 : 5;
    case VQValue::INT:
      return digits(v.asInt());
    case VQValue::TEXT:
      return v.asText().size() + 2;
    case VQValue::ARRAY:
      n = 1 + v.items().size();
      for (const VQValue& item : v.items()) n += plainSize(item);
      return n < 2 ? 2 : n;
    case VQValue::MAP:
      n = 1 + v.entries().size();
      for (const VQValue::Entry& e : v.entries()) n += e.first.size() + 3 + plainSize(e.second);
      return n < 2 ? 2 : n;
    case VQValue::NIL:
      break;
  }
  return 4;
}

}  // namespace

// Writes into the unused tail of the text it appends to, grown ahead of
// need: the pages poll task lists of a few hundred maps many times a
// second, and a length check and terminator per word cost more than the
// words.  The text's size runs ahead of what is written until finish.
class VQValue::JSONWriter {
 public:
  // Starts with room for expect bytes, so that a text whose size is known
  // beforehand is neither copied nor zeroed twice on the way.
  JSONWriter(std::string* out, size_t expect) : m_out(out), m_at(out->size()) { out->resize(m_at + expect); }
  // Room for n bytes at the end of what is written.
  char* room(size_t n) {
    if (m_out->size() - m_at < n) grow(n);
    return &(*m_out)[m_at];
  }
  void put(char c) {
    *room(1) = c;
    m_at++;
  }
  void put(const char* p, size_t n) {
    memcpy(room(n), p, n);
    m_at += n;
  }
  void text(const std::string& t) {
    size_t need = ZVRPC_JSON_STRING_ROOM(t.size());
    // Near the end of the room the exact size saves growing for the
    // worst case that almost never comes.
    if (m_out->size() - m_at < need) need = ZVRPCServer__JSONStringSize(t.data(), t.size());
    m_at += ZVRPCServer__writeJSONString(room(need), t.data(), t.size());
  }
  void number(int64_t v) {
    char* w = room(24);
    m_at += (size_t)(std::to_chars(w, w + 24, v).ptr - w);
  }
  void finish() { m_out->resize(m_at); }
  void value(const VQValue& v);
  // ",", when not first, the quoted name and ":"; a name known plain goes
  // in as it is.
  void name(const Entry& e, bool first) {
    const std::string& k = e.first;
    if (!e.second.m_plainKey) {
      if (!first) put(',');
      text(k);
      put(':');
      return;
    }
    char* const start = room(k.size() + 4);
    char* w = start;
    if (!first) *w++ = ',';
    *w++ = '"';
    memcpy(w, k.data(), k.size());
    w += k.size();
    *w++ = '"';
    *w++ = ':';
    m_at += (size_t)(w - start);
  }

 private:
  void grow(size_t n) {
    // Cut the unwritten tail first, so that growing copies only the text.
    const size_t want = std::max(m_out->capacity() * 2, m_at + n + 256);
    m_out->resize(m_at);
    m_out->resize(want);
  }
  std::string* m_out;
  size_t m_at;
};

void VQValue::JSONWriter::value(const VQValue& v) {
  switch (v.kind()) {
    case VQValue::BOOL:
      if (v.asBool()) {
        put("true", 4);
      } else {
        put("false", 5);
      }
      return;
    case VQValue::INT:
      number(v.asInt());
      return;
    case VQValue::TEXT:
      text(v.asText());
      return;
    case VQValue::ARRAY: {
      const std::vector<VQValue>& items = v.items();
      put('[');
      for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) put(',');
        value(items[i]);
      }
      put(']');
      return;
    }
    case VQValue::MAP: {
      const std::vector<VQValue::Entry>& entries = v.entries();
      put('{');
      for (size_t i = 0; i < entries.size(); i++) {
        name(entries[i], i == 0);
        value(entries[i].second);
      }
      put('}');
      return;
    }
    case VQValue::NIL:
      break;
  }
  put("null", 4);
}

void VQValue::appendJSON(std::string* out) const {
  JSONWriter w(out, plainSize(*this));
  w.value(*this);
  w.finish();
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
  if (rc == BRERR_NONE && !parser.isFinished()) rc = BRERR_EOF;
  if (rc != BRERR_NONE) return rc;
  *out = VQUtil__mapToDictionary(parser.getRoot());
  return BRERR_NONE;
}
