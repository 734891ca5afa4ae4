#include "vqvalue.h"

#include <string.h>

#include <charconv>

#include "vqutil.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvrpcserialize.h"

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
  m_entries.emplace_back(key, std::move(v));
  return m_entries.back().second;
}

VQValue& VQValue::add(const char* key, VQValue v) {
  if (m_kind != MAP) *this = map();
  m_entries.emplace_back(key, std::move(v));
  return m_entries.back().second;
}

void VQValue::reserve(size_t n) {
  if (m_kind == MAP) m_entries.reserve(n);
  if (m_kind == ARRAY) m_items.reserve(n);
}

int VQValue::remove(const char* key) {
  for (size_t i = 0; m_kind == MAP && i < m_entries.size(); i++) {
    if (m_entries[i].first == key) {
      m_entries.erase(m_entries.begin() + (long)i);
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

void appendInt(std::string* out, int64_t v) {
  char num[24];
  out->append(num, (size_t)(std::to_chars(num, num + sizeof num, v).ptr - num));
}

}  // namespace

// One writer for both forms: the pages poll task lists of a few hundred
// maps many times a second, and appending to one growing text costs far
// less than a stream call per word.
void VQValue::appendJSON(std::string* out) const {
  switch (m_kind) {
    case BOOL:
      out->append(m_int ? "true" : "false");
      return;
    case INT:
      appendInt(out, m_int);
      return;
    case TEXT:
      ZVRPCServer__appendJSONString(out, m_text.data(), (int)m_text.size());
      return;
    case ARRAY:
      out->push_back('[');
      for (size_t i = 0; i < m_items.size(); i++) {
        if (i > 0) out->push_back(',');
        m_items[i].appendJSON(out);
      }
      out->push_back(']');
      return;
    case MAP:
      out->push_back('{');
      for (size_t i = 0; i < m_entries.size(); i++) {
        if (i > 0) out->push_back(',');
        ZVRPCServer__appendJSONString(out, m_entries[i].first.data(), (int)m_entries[i].first.size());
        out->push_back(':');
        m_entries[i].second.appendJSON(out);
      }
      out->push_back('}');
      return;
    case NIL:
      break;
  }
  out->append("null");
}

std::string VQValue::toJSON() const {
  std::string out;
  out.reserve(256);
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
