#include "vqvalue.h"

#include <string.h>

#include "vqutil.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvmemstream.h"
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

brerror_t put(IZVMemStream* s, const char* p, unsigned n) {
  brssize_t w = s->write(p, n);
  if (w < 0) return (brerror_t)w;
  return (unsigned)w == n ? BRERR_NONE : BRERR_NOMEM;
}

brerror_t putInt(IZVMemStream* s, int64_t v) {
  char num[24];
  int n = snprintf(num, sizeof num, "%lld", (long long)v);
  return put(s, num, (unsigned)n);
}

brerror_t writeArray(IZVMemStream* s, const std::vector<VQValue>& items) {
  brerror_t rc = put(s, "[", 1);
  for (size_t i = 0; i < items.size() && rc == BRERR_NONE; i++) {
    if (i > 0) rc = put(s, ",", 1);
    if (rc == BRERR_NONE) rc = items[i].writeJSON(s);
  }
  return rc == BRERR_NONE ? put(s, "]", 1) : rc;
}

brerror_t writeMap(IZVMemStream* s, const std::vector<VQValue::Entry>& entries) {
  brerror_t rc = put(s, "{", 1);
  for (size_t i = 0; i < entries.size() && rc == BRERR_NONE; i++) {
    if (i > 0) rc = put(s, ",", 1);
    if (rc == BRERR_NONE)
      rc = ZVRPCServer__serializeJSONString(s, entries[i].first.data(), (int)entries[i].first.size());
    if (rc == BRERR_NONE) rc = put(s, ":", 1);
    if (rc == BRERR_NONE) rc = entries[i].second.writeJSON(s);
  }
  return rc == BRERR_NONE ? put(s, "}", 1) : rc;
}

}  // namespace

brerror_t VQValue::writeJSON(IZVMemStream* s) const {
  switch (m_kind) {
    case BOOL:
      return m_int ? put(s, "true", 4) : put(s, "false", 5);
    case INT:
      return putInt(s, m_int);
    case TEXT:
      return ZVRPCServer__serializeJSONString(s, m_text.data(), (int)m_text.size());
    case ARRAY:
      return writeArray(s, m_items);
    case MAP:
      return writeMap(s, m_entries);
    case NIL:
      break;
  }
  return put(s, "null", 4);
}

std::string VQValue::toJSON() const {
  ZVMemStream s(ZVSTREAM_WRITE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE, NULL, 1024, NULL);
  if (writeJSON(&s) != BRERR_NONE) return std::string();
  void* data = NULL;
  brsize_t len = 0;
  s.getBuffer(&data, &len);
  return std::string(static_cast<const char*>(data), len);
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
