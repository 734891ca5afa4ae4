// vquri: the shell's own reading of a service address, "xqxvq://" or
// "vq://" followed by device id, service id, parent id, stream id and path
// separated by ':'.  The pages hand such texts in; the shell checks which
// ids are present and writes the address back for the task engine, which
// reads it again (zvvquri.h).  Both split with ZVVQURI__splitFields, by
// different rules: here (ZVVQURI_SPLIT_EVERY_COLON) every ':' splits and a
// '/' means nothing, so a parent id may carry a "/folder" tail and a path
// stops at the next ':'; the engine ends its last id at the first '/' and
// keeps everything after the fourth ':' as the path.
//
// Immutable after creation; copying is taking a reference.  Log domain
// "VQURI".
#ifndef VQURI_H
#define VQURI_H

#include <string>

#include "vqvalue.h"
#include "zvobj.h"

class VQURI final : public ZVObjBase<IZVObj> {
 public:
  // Each field's text, or NULL when the address had no such field (an
  // empty field reads as "").  Borrowed for the object's life.
  const char* deviceid() const { return field(0); }
  const char* serviceid() const { return field(1); }
  const char* parentid() const { return field(2); }
  const char* streamid() const { return field(3); }
  const char* path() const { return field(4); }

  // "xqxvq://" and deviceid, then ":" and each present one of serviceid,
  // parentid and streamid, then the path directly behind; null without a
  // deviceid.
  VQValue stringValue() const;
  std::string description() const;

  // The files address of the parent (or of a stream of it): the API URL's
  // path up to its last "/api" becomes ".../files[/stream]/device/service/
  // streamid-or-parentid" and the path follows.  apiURL NULL or empty: the
  // service URL.  Null without a parentid or a base that does not parse.
  VQValue generateStreamURL(const char* stream, const char* apiURL) const;

 private:
  BR_MUST_CHECK friend brerror_t VQURI__newFromString(VQURI** out, const char* text);
  VQURI() {}
  void* ifcfor(zvtype_t) override { return NULL; }
  const char* field(int i) const { return i < m_count ? m_fields[i].c_str() : NULL; }

  std::string m_fields[5];
  int m_count = 0;  // fields present, from the first
};

// Parses text into a new address (count 1).  0; BRERR_INVAL after the warning
// "Invalid URI Provided: %s" for a text (or NULL) without the prefix; BRERR_NOMEM
// without memory.  Fields beyond the fifth are dropped.
BR_MUST_CHECK brerror_t VQURI__newFromString(VQURI** out, const char* text);

#endif
