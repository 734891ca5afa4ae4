// zvlogsink: the process sink behind __brlog in every program.
//
// Each wanted message becomes one line with local time, thread, domain and
// severity; it is appended to the log file, optionally echoed to a terminal
// and kept in a 64 KiB in-memory ring; the file is rotated every 12 hours,
// counted from its first line, whichever run of the program wrote it.
// Writers share a soft lock that they wait for at most 250 ms: a writer that
// cannot get it prints its line to standard error instead, so logging never
// stalls a thread for long (for instance behind a write to a full disk).
//
// File line:    [YYYYMMDD-HHMMSS.mmm][thread][domain][sv] message
// Console line: [HHMMSS.mmm][thread][domain][sv] message
// (thread and domain left-aligned in six columns, severity in two hex digits)
#ifndef ZVLOGSINK_H
#define ZVLOGSINK_H

#include <stdarg.h>
#include <stdint.h>

#include "brerror.h"
#include "brlog.h"
#include "brthread.h"

class IZVStream;

enum {
  ZVLOGSINK_FLAG_COMPRESS = 0x1,   // recorded only
  ZVLOGSINK_FLAG_STDOUT = 0x2,     // echo each line to standard output
  ZVLOGSINK_FLAG_STDERR = 0x4,     // echo to standard error (without 0x2)
  ZVLOGSINK_FLAG_MEMLOG = 0x8,     // keep the in-memory ring
  ZVLOGSINK_FLAG_NOFILE = 0x10,    // open no log file
  ZVLOGSINK_FLAG_NOROTATE = 0x20,  // never rotate
  ZVLOGSINK_FLAG_NOFLUSH = 0x40,   // do not flush the file after each line
};

// Rotation state, exposed so a program (or a test) can read or move it.
extern int g_zvlogsink__maxrotations;    // names kept: ".toupload" or ".toupload.N"
extern int g_zvlogsink__nextrotation;    // the N of the next rotation
extern int64_t g_zvlogsink__lastrotation;  // tick of the last rotation or the file's start, 0 before the first line
extern const int g_zvlogsink__membufsize;  // 65536

// Installs the sink (first call) or counts a nested call.  logname holding
// "/" is used as given; otherwise the file lies in "<Logs>/Kestrune/" (folder
// made or tightened to 0700; the file is made 0600, never opened through a
// link, and refused when another user owns it; a folder that is a link or
// another user's is refused with a line on standard error, "Refusing log
// folder", and no file).  A file that cannot be opened
// leaves the sink running without one.  A file already over 1 MiB logs
// "Uploading Old Log in zvlogsink__init...".  Returns 0.
BR_MUST_CHECK brerror_t zvlogsink__init(const char* procname, const char* logname, const char* uploadurl,
                          unsigned flags);
BR_MUST_CHECK brerror_t zvlogsink__initEx(const char* procname, const char* logname, const char* uploadurl,
                            unsigned flags, void* reserved, int maxrotations);
// Undoes one init; the last removes the sink and closes the file.
BR_MUST_CHECK brerror_t zvlogsink__destroy(void);
void zvlogsink__setLogSeverity(int level);
// The wall clock (milliseconds since 1970 UTC) that stamps every line, in the
// parent and in a forked child; NULL restores the system's.  For tests.
void zvlogsink__setClock(brtime_t (*now)(void));

// The soft lock: 1 when taken, 0 when it could not be had within 250 ms.
int zvlogsink__lock(void);
void zvlogsink__unlock(void);

// The process sink itself.
void my_log_sink(void* data, const char* domain, brlog_severity_e severity, const char* fmt,
                 va_list args);

// Writes the ring's complete lines, oldest first, through write(ctx, ...);
// a write result below zero other than BRERR_TRYAGAIN stops the dump.  Returns 0, or BRERR_BADSTATE
// without a ring or when the lock could not be had.
typedef brerror_t (*zvlogsink_writer_t)(void* ctx, const void* buf, unsigned len);
BR_MUST_CHECK brerror_t zvlogsink__dumpMemoryLogTo(zvlogsink_writer_t write, void* ctx);
// The same into a stream (its write; the stream stays the caller's).
BR_MUST_CHECK brerror_t zvlogsink__dumpMemoryLog(IZVStream* out);

// For a forked child before exec: no lock, no severity test; formats on the
// stack and writes with write(2) to standard output and the log file.  The
// local time comes from an offset the parent keeps for the current hour and
// the change within it, so it is right across daylight-saving changes
// without the time-zone lock.
void __zvlogsink__log__inchildpid(const char* domain, brlog_severity_e severity, const char* fmt,
                                  ...) __attribute__((format(printf, 3, 4)));
void __zvlogsink__logv__inchildpid(const char* domain, brlog_severity_e severity, const char* fmt,
                                   va_list args);

// The log file's path, or NULL when the sink has none.
const char* zvlogsink__getLogFileName(void);

#endif
