// zvproperties: the process-wide settings store.  Text values by key, with
// 32- and 64-bit integer forms on top, kept in the program's preferences
// domain; a table of defaults answers the keys the domain does not hold.
//
// Each program creates one store at start-up and installs it as the process
// instance, through which every module reads its settings ("logseverity",
// "svcurl", "tmpdir", ...).  A process running as root reads and writes the
// any-user scope of the domain, any other process the current user's.
// Every successful write posts "core.property.changed" on the event bus with
// the key (a string object) and the store as the two values.
//
// The store has no lock of its own: the preferences layer is safe from any
// thread.  The instance is meant to be set at start-up and cleared at exit.
#ifndef ZVPROPERTIES_H
#define ZVPROPERTIES_H

#include <stdint.h>

#include "zvobj.h"

class ZVProperties : public IZVObj {
 public:
  // The stored text of key, else the default of key.  With buf NULL: the
  // length of the default, or the most bytes the stored text can take in
  // UTF-8 (three per UTF-16 unit), to size a buffer.  Otherwise the text
  // with its NUL in buf and its length as the result.  A stored text that
  // does not fit size reads as absent; a default is cut to size - 1 bytes
  // and its full length returned.  BRERR_NOENT when neither holds the key.
  BR_MUST_CHECK virtual brerror_t getProperty(const char* key, char* buf, unsigned size) = 0;
  // Stores value under key (value NULL removes the key) and writes the
  // domain through at once.  0; BRERR_UNSPECIFIED for a NULL key or one that is not UTF-8;
  // BRERR_INVAL for a value that is not UTF-8; otherwise the failure of the write
  // (BRERR_READONLY read-only, BRERR_NOTAUTH no access, BRERR_NOSPACE no space).  On any failure the stored
  // value stays as it was and no event is posted.  Removing an absent key
  // writes nothing, posts nothing and returns 0.
  BR_MUST_CHECK virtual brerror_t putProperty(const char* key, const char* value) = 0;
  // The value read as a C integer literal ("0x10" is 16, "010" is 8); the
  // failure of getProperty unchanged, *out untouched.  A stored value longer
  // than 31 bytes reads as absent (a default is cut to 31 bytes instead).
  BR_MUST_CHECK virtual brerror_t getPropertyInt(const char* key, int* out) = 0;
  // putProperty of the value in decimal.
  BR_MUST_CHECK virtual brerror_t putPropertyInt(const char* key, int value) = 0;
  BR_MUST_CHECK virtual brerror_t getPropertyInt64(const char* key, int64_t* out) = 0;
  BR_MUST_CHECK virtual brerror_t putPropertyInt64(const char* key, int64_t value) = 0;
  virtual ~ZVProperties() {}
};

// Creates a store (count 1) over the preferences domain appid (NULL: the
// program's own domain, "com.kestrune." and the program's name) with the
// defaults table: key, value, key, value, ..., NULL.  The table is not
// copied and must outlive the store.  The store is installed as the process
// instance (which takes its own reference) and *out gets the caller's.  0;
// BRERR_NOMEM when it cannot be allocated (*out untouched, instance unchanged).
// The store answers every getifc with BRERR_UNSPECIFIED.
BR_MUST_CHECK brerror_t ZVPropertiesMacOS__new(ZVProperties** out, const char* appid, const char* const* defaults);

// Releases the previous instance and keeps store with a new reference (NULL
// clears the instance).  0.
BR_MUST_CHECK brerror_t ZVProperties__setInstance(ZVProperties* store);
// *out = the instance with a new reference; BRERR_NOENT (*out untouched) when none.
BR_MUST_CHECK brerror_t ZVProperties__getInstance(ZVProperties** out);
// getProperty of the instance; BRERR_NOENT when there is none.  (The interface has
// always spelled it this way; callers rely on the name.)
BR_MUST_CHECK brerror_t ZVProperties__getProperty(const char* key, char* buf, unsigned size);

#endif
