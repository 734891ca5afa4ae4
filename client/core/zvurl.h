// zvurl: URLs as reference-counted objects (the service's API, files and
// update URLs, local URLs, "file" URLs, the URL of every HTTP connection),
// their text form, the builders that turn one service URL into another by
// the end of its path, and percent-encoding and -decoding of paths.
//
// Text form: scheme://[user[:password]@]host[:port][path].  The path is kept
// percent-decoded, so it may hold spaces, CR or LF: whoever puts it on an HTTP
// request line must encode it again.  A decoded NUL is never produced ("%00"
// ends decoding like a malformed escape).  A password is never logged in the
// clear.  Log domain "ZVURL".  A ZVURL is not locked: one thread at a time
// changes it; holders that need a stable copy make one with ZVURL__copy.
#ifndef ZVURL_H
#define ZVURL_H

#include <stdint.h>

#include <string>

#include "zvobj.h"
#include "zvstr.h"

class IZVStream;

// Any resource identifier (id 0x10000028).
class IZVURI : public IZVObj {
 public:
  // The whole text as a new string object (NULL without memory).
  virtual IZVStr* toString() = 0;
  // Borrowed, never NULL.
  virtual const char* getScheme() = 0;

 protected:
  ~IZVURI() {}
};

// The text form of uri (its toString), or none when uri is NULL or gives no
// text (no memory).  Borrows uri.  The one way the programs turn an address
// into text for a log line, a key or a page.
std::string ZVURI__text(IZVURI* uri, const char* none = "");

// A URL (id 0x10000029).  Getters return the stored text, borrowed until the
// field changes or the object goes (NULL when unset).  Setters store a copy
// (NULL clears the field) and return 0.
class IZVURL : public IZVURI {
 public:
  using IZVURI::toString;
  // At most 31 characters are kept.
  BR_MUST_CHECK virtual brerror_t setScheme(const char* scheme) = 0;
  virtual const char* getHostname() = 0;
  BR_MUST_CHECK virtual brerror_t setHostname(const char* host) = 0;
  // Percent-decoded.
  virtual const char* getPath() = 0;
  BR_MUST_CHECK virtual brerror_t setPath(const char* path) = 0;
  // 0: none.
  virtual uint16_t getPort() = 0;
  BR_MUST_CHECK virtual brerror_t setPort(uint16_t port) = 0;
  virtual const char* getUser() = 0;
  BR_MUST_CHECK virtual brerror_t setUser(const char* user) = 0;
  virtual const char* getPassword() = 0;
  BR_MUST_CHECK virtual brerror_t setPassword(const char* password) = 0;
  // Writes the text as snprintf does and returns the length of the whole
  // text.
  virtual int toString(char* buf, int size) = 0;

 protected:
  ~IZVURL() {}
};

#define ZVURL_SCHEME_MAX 31

// The one implementation.  getifc answers IZVObj, IZVURI and IZVURL.
class ZVURL final : public ZVObjBase<IZVURL> {
 public:
  ZVURL();

  IZVStr* toString() override;
  const char* getScheme() override { return m_scheme; }
  BR_MUST_CHECK brerror_t setScheme(const char* scheme) override;
  const char* getHostname() override { return m_hostname; }
  BR_MUST_CHECK brerror_t setHostname(const char* host) override;
  const char* getPath() override { return m_path; }
  BR_MUST_CHECK brerror_t setPath(const char* path) override;
  uint16_t getPort() override { return m_port; }
  BR_MUST_CHECK brerror_t setPort(uint16_t port) override;
  const char* getUser() override { return m_user; }
  BR_MUST_CHECK brerror_t setUser(const char* user) override;
  const char* getPassword() override { return m_password; }
  BR_MUST_CHECK brerror_t setPassword(const char* password) override;
  int toString(char* buf, int size) override;

  // Replaces every field but the port (kept unless the text names one) by
  // the parsed text.  BRERR_UNSPECIFIED without "://"; BRERR_INVAL for a port above 65535; BRERR_NOMEM
  // without memory.  On failure the fields may be partly cleared.
  BR_MUST_CHECK brerror_t parseURL(const char* text);

 private:
  ~ZVURL() override;
  void* ifcfor(zvtype_t iid) override;
  void clear();

  char m_scheme[ZVURL_SCHEME_MAX + 1];
  char* m_hostname;
  char* m_path;
  uint16_t m_port;
  char* m_user;
  char* m_password;
};

// A new URL parsed from text: 0; BRERR_UNSPECIFIED when the text holds no "://" (logged);
// BRERR_INVAL for a port above 65535 (logged).  Nothing is stored on failure.
BR_MUST_CHECK brerror_t ZVURL__newFromString(IZVURL** out, const char* text);
// A new URL from parts (copied as given, not decoded).  scheme NULL means
// "http"; port 0 becomes 80 for http, 443 for https, else stays 0.  BRERR_INVAL for a
// port above 65535.  0.
BR_MUST_CHECK brerror_t ZVURL__new(IZVURL** out, const char* scheme, const char* host, unsigned port, const char* path);
// A text beginning with "file://" is parsed (its result returned); any other
// text becomes scheme "file" with the text itself as path.  0.
BR_MUST_CHECK brerror_t ZVURL__newFileURL(IZVURL** out, const char* text);
// A new URL with copies of every field of src, read through its interface.
BR_MUST_CHECK brerror_t ZVURL__copy(IZVURL** out, IZVURL* src);

// Builders from a service URL text: parse failures are returned with nothing
// stored; a path that matches no rule is kept.  The part before the matched
// ending must hold at least one character.
// ".../api" or ".../api/" -> ".../xconnect".
BR_MUST_CHECK brerror_t ZVURL__xconnectURLFromSvcURL(const char* svcurl, IZVURL** out);
// ".../api", ".../api/", ".../xconnect" or ".../xconnect/" -> ".../files".
BR_MUST_CHECK brerror_t ZVURL__filesURLFromSvcURL(const char* svcurl, IZVURL** out);
// ".../xconnect" or ".../xconnect/" -> ".../api".
BR_MUST_CHECK brerror_t ZVURL__apiURLFromSvcURL(const char* svcurl, IZVURL** out);

// A total order of IZVURL* for sorted containers: same pointer equal, NULL
// first, then scheme, host, path, port, user, password (NULL text first).
int ZVURL__compare(const void* a, const void* b);

// 1 when the URL's path lies on a volume of the drive, i.e. under a mount
// point whose root holds ".com.kestrune.KestruneDrive"; 0 otherwise.
// Existing paths are resolved first (symbolic links, "." and "..").
int ZVURL__isOnKestruneDrive(IZVURL* url);

// While one of these lives, the drive checks made on its thread share their
// look-ups: the mount table is read once, each directory resolved once, each
// volume root asked for the marker once, so that restoring many saved
// locations costs a handful of system calls instead of several per location.
// The answers reflect the file system as those look-ups found it: a scope
// spans one burst of checks that belong together, never a wait.  Scopes nest;
// the outermost one holds the look-ups.
class ZVURLDriveCheckScope {
 public:
  ZVURLDriveCheckScope();
  ~ZVURLDriveCheckScope();
  ZVURLDriveCheckScope(const ZVURLDriveCheckScope&) = delete;
  ZVURLDriveCheckScope& operator=(const ZVURLDriveCheckScope&) = delete;
  struct Lookups;  // the source's own

 private:
  Lookups* m_own;  // NULL in a nested scope
};

// 1 when the text (its first count characters, or all when count < 0) holds
// a character outside "-./0-9:A-Za-z_~%"; else 0.
int ZVURL__hasURLUnsafeChars(const char* text, int count);

// Percent-decodes at most count characters of in (count -1: all) into out.
// '+' becomes a space unless scheme is "file".  Writes at most size bytes and
// always terminates (a full buffer loses its last character).  Returns the
// decoded length (also when cut), or, when an escape is malformed or decodes
// to NUL, minus the offset of the first offending character, with what was
// decoded before it left in out.  Callers treat <= 0 as failure.
int ZVURL__decodePathn(const char* in, int count, char* out, int size, const char* scheme);
int ZVURL__decodePath(const char* in, char* out, int size, const char* scheme);

// Percent-encoding flags.
#define ZVURL_ENCODE_SPACEPLUS 0x1u  // a space becomes '+'
#define ZVURL_ENCODE_UNRESERVED 0x2u // keep only A-Z a-z 0-9 - . _ ~ ; upper-case escapes
#define ZVURL_ENCODE_COMPONENT 0x4u  // keep only 0-9 : A-Z a-z _ ~ ; lower-case escapes
// Flags 0 keep - . / 0-9 : A-Z a-z _ ~ with lower-case escapes.

// Percent-encodes at most count characters of in (count < 0: all) into out,
// written and terminated as decoding does (an escape may be cut).  Returns
// the length of the whole encoded text.
int ZVURL__encodePathn(const char* in, int count, char* out, int size, unsigned flags);
int ZVURL__encodePath(const char* in, char* out, int size, unsigned flags);

// Writes len bytes of text (len -1: up to the NUL) to out as one URL
// component: runs of A-Z a-z 0-9 - _ . ~ unchanged in one write each, every
// other byte as "%XX" (upper-case hex; a space is "%20").  Returns the
// number of characters written, or the error of the first write that
// failed, BRERR_NOSPACE for one that took fewer bytes than it was given
// (nothing is written after either).
BR_MUST_CHECK int ZVURL__encodeComponent(const char* text, int len, IZVStream* out);

#endif
