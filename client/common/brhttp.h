// brhttp: the HTTP/1.1 client engine, and the small helpers for HTTP texts
// that belong to no connection (URL splitting, Range values, HTTP dates).
//
// Log domain "BRHTTP".
#ifndef BRHTTP_H
#define BRHTTP_H

#include <stdint.h>

#include "brerror.h"

// ---- Helpers for HTTP texts -------------------------------------------------

// Splits url ("scheme://[userinfo@]host[:port][path]") into its parts.  Every
// output may be NULL (skipped).  The port is set to 80 and every text output
// to "" first.  The scheme (cut to schemeSize - 1), the host (to hostSize -
// 1) and the path (to pathSize - 1, query included; "" becomes "/") are
// always terminated.  userinfo, the text before a '@' that comes before the
// first '/', must be able to hold the whole url.  The port is the decimal
// number after a ':' following the host (at most 11 characters read; empty or
// not numeric reads 0); without one it stays 80, or 443 when url begins with
// "https:".  Returns 0, or -6 when url holds no "://".
brerror_t BRHTTP__parseUrl(const char* url, uint16_t* port, char* scheme, unsigned schemeSize,
                           char* host, unsigned hostSize, char* path, unsigned pathSize,
                           char* userinfo);

// Reads the first range of a Range header value into range[0] (first byte)
// and range[1] (last byte); both are first set to 0xFFFFFFFFFFFFFFFF
// (unknown).  Returns 19 without parsing when count < 1, 0 for a NULL value
// or one not beginning with "bytes=" (any case), else 1: range[0] is the
// decimal number after "bytes=", range[1] the one after a '-' that is
// followed by at least one character (else it stays unknown).
int BRHTTP__parseHTTPRangeHeader(const char* value, uint64_t range[], int count);

// Reads an HTTP date, "%a, %d %b %Y %H:%M:%S GMT" with English day and month
// abbreviations (any case), as Coordinated Universal Time whatever the
// process's locale and time zone.  Returns the milliseconds since 1970 (whole
// seconds times 1000), or -6 when the text does not match.
int64_t BRHTTP__getHTTPDate(const char* text);

// Writes ms (divided by 1000, truncated toward zero) as an HTTP date in
// Coordinated Universal Time, e.g. "Thu, 01 Jan 1970 00:00:00 GMT", into buf
// (size bytes, terminated).  Returns the text's length, -12 when it does not
// fit (buf then holds "" when size > 0), or -6 for a time the calendar
// cannot hold.
int BRHTTP__makeHTTPDate(int64_t ms, char* buf, unsigned size);

#endif
