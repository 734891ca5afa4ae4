// brerror: the one table of local result codes and the table of the service's
// own error codes, with their texts.
//
// Every fallible call of the system returns a brerror_t: zero or a positive
// count is success, a negative value is one of the BRERR_ codes below.  The
// service's codes (400 to 890) travel in RPC faults; callers that pass one on
// as a brerror_t negate it, so -1 to -36 are local and -400 to -899 remote.
#ifndef BRERROR_H
#define BRERROR_H

#include <stdint.h>

typedef int32_t brerror_t;

// Marks every fallible call: the compiler refuses a call whose result is
// dropped (the build treats the warning as an error).  GCC's nodiscard is not
// checked through a virtual call, this attribute is, so the interfaces carry
// it too.  A result dropped on purpose goes through brerror__discard with the
// reason beside it; a cast to void does not silence this attribute.
#define BR_MUST_CHECK __attribute__((warn_unused_result))

// Drops a result on purpose.  The caller says why in a comment: the failure
// is already logged, the object is going away, or nothing could be done.
static inline void brerror__discard(brerror_t) {}

enum {
  BRERR_NONE = 0,
  BRERR_UNSPECIFIED = -1,
  BRERR_TRYAGAIN = -2,
  BRERR_NOENT = -3,
  BRERR_NOTIMPL = -4,
  BRERR_BADSTATE = -5,
  BRERR_INVAL = -6,
  BRERR_RANGE = -7,
  BRERR_IO = -8,
  BRERR_BUSY = -9,
  BRERR_NOCONN = -10,
  BRERR_TIMEDOUT = -11,
  BRERR_NOSPACE = -12,
  BRERR_TOOFEW = -13,
  BRERR_TOOMANY = -14,
  BRERR_FAULT = -15,
  BRERR_UNSUPPORTED = -16,
  BRERR_NOTAUTH = -17,
  BRERR_CANCELED = -18,
  BRERR_NOMEM = -19,
  BRERR_NOFILE = -20,
  BRERR_INTR = -21,
  BRERR_INPROGRESS = -22,
  BRERR_EXISTS = -23,
  BRERR_EOF = -24,
  BRERR_HANDLED = -25,
  BRERR_EXPIRED = -26,
  BRERR_READONLY = -27,
  BRERR_NAMETOOLONG = -28,
  BRERR_NULLVALUE = -29,
  BRERR_SKIPPED = -32,
  BRERR_NOTEMPTY = -34,
  BRERR_CONNRESET = -35,
  BRERR_CONNABORTED = -36,
  // A name that is not valid UTF-8: no request can carry it as text.
  BRERR_NOTTEXT = -37,
  // The service refused a name it was given (its fault 822).
  BRERR_NAMEREFUSED = -38,
  // A name holding a control character (a tab, a line feed): the service's
  // names cannot hold one, and a request would carry it changed.
  BRERR_NAMECHARS = -39,
};

// Service error codes carried in RPC faults (a separate, positive space).
enum {
  ZVERRCODE_CLIENT = 400,
  ZVERRCODE_SERVER = 500,
  ZVERRCODE_INVALID_ARGUMENT = 600,
  ZVERRCODE_OUT_OF_RANGE = 601,
  ZVERRCODE_NOT_IMPLEMENTED = 602,
  ZVERRCODE_NOT_AUTHORIZED = 606,
  ZVERRCODE_TIMEOUT = 607,
  ZVERRCODE_TEMPORARY = 608,
  ZVERRCODE_NO_SUCH_USER = 800,
  ZVERRCODE_NO_SUCH_DEVICE = 801,
  ZVERRCODE_NO_SUCH_SERVICE = 802,
  ZVERRCODE_NO_SUCH_ALBUM = 803,
  ZVERRCODE_NO_SUCH_FILE = 804,
  ZVERRCODE_PERMISSION_DENIED = 805,
  ZVERRCODE_NOT_AVAILABLE = 806,
  ZVERRCODE_STORAGE_OFFLINE = 807,
  ZVERRCODE_FILE_EXISTS = 808,
  ZVERRCODE_NAMED_FILE_MISSING = 809,
  ZVERRCODE_NAME_TOO_LONG = 812,
  ZVERRCODE_NO_SPACE = 817,
  ZVERRCODE_INVALID_NAME = 822,
  ZVERRCODE_INVALID_TOKEN = 826,
  ZVERRCODE_UPLOAD_PENDING = 890,
};

// Returns a constant text: "No Error" for every code >= 0, the table's text
// for a local code that has one, "Unknown Error" for every other negative.
const char* brerror_tostring(brerror_t code);

// Returns a constant text for a service error code: the service table's text;
// for 1..99 the local text of -code; "UNSPECIFIED ZVERRCODE!" for any other
// positive code; brerror_tostring(code) for zero and negatives.
const char* zverrcode_tostring(int code);

#endif
