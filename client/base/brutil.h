// brutil: small helpers the rest of the system shares: printable and hex
// renderings of binary data, escape-printing for log lines, a hex dump to any
// writer, Internet checksums, UTC broken-down time to milliseconds, and a
// trivial e-mail check.
#ifndef BRUTIL_H
#define BRUTIL_H

#include <stddef.h>
#include <time.h>

#include "brerror.h"
#include "brthread.h"

// ---- Renderings of binary data --------------------------------------------

// Two lower-case hex digits per byte, for as many whole bytes as fit together
// with the terminator; out is terminated when outsize > 0.  Returns 0.
BR_MUST_CHECK brerror_t brutil_toHexString(const unsigned char* data, unsigned len, char* out,
                             unsigned outsize);

// Reads two hex digits (either case) per byte, skipping "-", until the text
// ends or max bytes are written.  Returns the number of bytes written, or -1
// (writing nothing) at any other character, a lone final digit included.
int brutil_parseHexString(const char* text, unsigned char* out, unsigned max);

// Copies bytes 0x20..0x7E, writing "." for "%" and every other byte; with
// flags bit 0, "&", "<" and ">" become "&amp;", "&lt;" and "&gt;".  Stops at
// the first piece that does not fit with a byte left for the terminator; out
// is terminated when outsize > 0.  Returns 0.
BR_MUST_CHECK brerror_t brutil_toPrintableString(const unsigned char* data, unsigned len, char* out,
                                   int outsize, unsigned flags);

// Escapes bytes for a log line: "\0", "\n", "\r", "\\", "\xhh" for other
// bytes outside 0x20..0x7E, printable bytes as they are.  A piece that does
// not fit with the terminator is dropped whole, though later, shorter pieces
// may still be written.  out may be NULL to measure; it is terminated when
// outsize > 0.  Returns the length of the complete escaped text (without
// terminator), whether or not all of it was written.
unsigned brutil_pescape(char* out, unsigned outsize, const unsigned char* data, unsigned len);

// Receives one line of a hex dump, newline included, len bytes, not
// terminated.
typedef void (*brutil_writefn_t)(void* ctx, const char* line, unsigned len);

// The log hex dump's lines (offset base + off, hex column, text column with
// "." for "%" and non-printable bytes) handed to writefn one by one; with
// flags bit 0 the text column writes "&amp;", "&lt;" and "&gt;".  Nothing is
// written when len <= 0.
void brutil_hexdump(brutil_writefn_t writefn, void* ctx, const void* data, int len,
                    unsigned base, unsigned flags);

// ---- Secrets --------------------------------------------------------------

// Overwrites data[0..len) with zeros in a way the compiler keeps even when
// the memory is freed or goes out of scope right after (a plain memset there
// is a dead store it may drop).  Every token, password and key is wiped
// through it.  NULL or len 0: nothing.
void brutil_wipe(void* data, size_t len);

// ---- Checksums ------------------------------------------------------------

// The Internet checksum (RFC 1071) of data read as big-endian 16-bit words,
// an odd final byte padded with zero, returned as a host-order number (store
// it in network order).  len < 1 gives 0xFFFF.
unsigned short bripcsum(const unsigned char* data, int len);

// The TCP checksum of an IPv4 packet with a 20-byte header followed by a
// tcplen-byte segment whose checksum field the caller has zeroed: pseudo
// header (addresses, protocol, tcplen) plus segment.  Writes a 0 into the
// byte after the segment, so the buffer needs one spare byte.  The result is
// already in network order: store it as it is.  packet must be 2-byte
// aligned; otherwise the process is aborted.
unsigned short brtcpcsum(unsigned char* packet, unsigned tcplen);

// ---- Time -----------------------------------------------------------------

// Milliseconds since 1970 UTC of a broken-down UTC time (tm_sec, tm_min,
// tm_hour, tm_mday, tm_mon, tm_year are read; tm_mon outside 0..11 carries
// into the year), computed without the C library and valid for any year a
// 64-bit count of milliseconds can hold.
brtime_t brmktimegm(const struct tm* tm);

// ---- Other ----------------------------------------------------------------

// 0 when the first "@" of s is neither its first nor its last character;
// otherwise, also without any "@" or for NULL, BRERR_INVAL.
BR_MUST_CHECK brerror_t bremail_validate(const char* s);
// Kept for callers that bracket their use of the check; both do nothing.
BR_MUST_CHECK brerror_t bremail_init(void);
BR_MUST_CHECK brerror_t bremail_shutdown(void);

#endif
