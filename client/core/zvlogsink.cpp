#include "zvlogsink.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "brthread.h"
#include "pffolders.h"
#include "zvstream.h"

int g_zvlogsink__maxrotations = 1;
int g_zvlogsink__nextrotation = 1;
int64_t g_zvlogsink__lastrotation = 0;
const int g_zvlogsink__membufsize = 65536;

namespace {

const int64_t kRotateMs = 43200000;  // 12 hours
const int kLockBudgetMs = 250;
const size_t kPathMax = 512;

int g_initcount = 0;
char* g_procname = NULL;
char* g_logname = NULL;
FILE* g_logfile = NULL;
char* g_uploadurl = NULL;
int g_upload = 0;
unsigned g_flags = 0;

// When the file found at start began (wall-clock ms, from its first line's
// stamp), or 0: the rotation counts from there, not from this process's
// start, so programs that run less than the rotation period at a time still
// rotate the file they share.
brtime_t g_filestart = 0;

char* g_ring = NULL;
char* g_ring_wptr = NULL;
int g_ring_left = 0;
int g_ring_wraps = 0;

pthread_mutex_t g_soft_lock = PTHREAD_MUTEX_INITIALIZER;

char g_msgbuf[4096];

// The wall clock of every line; a test drives it to cross a daylight-saving
// change.
brtime_t (*g_clock)(void) = brthread__getnowtime;

// Seconds east of UTC for a forked child, which must print local time
// without the time-zone lock that localtime_r takes.  The parent refreshes
// it when the hour changes and records, for the hour ahead, when the offset
// changes and to what, so a child forked before the parent's next line still
// prints the right hour.  Two slots and an index: the child (a vfork child
// runs beside the parent's other threads) reads a slot the parent is not
// writing, and never waits.
struct ChildClock {
  int64_t valid_until;  // UTC seconds: refresh from here on
  int64_t change_at;    // UTC seconds: offset_after holds from here on
  long offset;
  long offset_after;
};
ChildClock g_child_clock[2];
int g_child_slot = 0;

char* dup_or_null(const char* s) { return s != NULL ? strdup(s) : NULL; }

long utc_offset_at(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

// Called in the parent only.  Offsets change at most once within an hour, so
// comparing the ends of the hour finds the change and a bisection its second.
void refresh_child_clock(time_t now) {
  ChildClock c;
  c.valid_until = (int64_t)now - (int64_t)now % 3600 + 3600;
  c.offset = utc_offset_at(now);
  c.offset_after = utc_offset_at((time_t)c.valid_until);
  c.change_at = c.valid_until;
  if (c.offset_after != c.offset) {
    int64_t lo = now, hi = c.valid_until;  // offset(lo) == offset, offset(hi) != offset
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (utc_offset_at((time_t)mid) == c.offset ? lo : hi) = mid;
    }
    c.change_at = hi;
  }
  const int next = 1 - __atomic_load_n(&g_child_slot, __ATOMIC_RELAXED);
  g_child_clock[next] = c;
  __atomic_store_n(&g_child_slot, next, __ATOMIC_RELEASE);
}

long child_utc_offset(int64_t now) {
  const ChildClock& c = g_child_clock[__atomic_load_n(&g_child_slot, __ATOMIC_ACQUIRE)];
  return now < c.change_at ? c.offset : c.offset_after;
}

// Opens the log file for appending: created 0600 whatever the umask, never
// through a symbolic link (the drive runs with umask 0, in a folder others
// may be able to reach), and never a file of another user (in a shared
// folder, the lines would land in a file someone else controls).
FILE* open_log_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return NULL;
  }
  fchmod(fd, 0600);
  FILE* f = fdopen(fd, "a");
  if (f == NULL) close(fd);
  return f;
}

// The wall-clock ms of the stamp "[YYYYMMDD-HHMMSS" that begins the file at
// path (local time, as the lines are written), or 0 when it has none.
brtime_t first_line_time(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char head[17] = {0};
  const ssize_t n = read(fd, head, sizeof(head) - 1);
  close(fd);
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  if (n != (ssize_t)sizeof(head) - 1 || head[0] != '[') return 0;
  const char* end = strptime(head + 1, "%Y%m%d-%H%M%S", &tm);
  if (end == NULL || *end != '\0') return 0;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  return t > 0 ? (brtime_t)t * 1000 : 0;
}

std::string resolve_log_path(const char* logname) {
  if (strchr(logname, '/') != NULL) return logname;
  char folder[kPathMax];
  if (pffolders__getLogsFolder(folder, sizeof(folder)) != BRERR_NONE) return logname;
  std::string dir = std::string(folder) + "/Kestrune/";
  const brerror_t rc = pffolders__makePrivateDirs(dir.c_str());
  if (rc != BRERR_NONE) {
    // A link or a folder not ours in its place would take our lines to
    // someone else: no file then, and the reason where a person sees it
    // (the log itself is what is missing).
    fprintf(stderr, "Refusing log folder '%s' (%d (%s)): the log goes unwritten\n", dir.c_str(), rc,
            brerror_tostring(rc));
    return "";
  }
  std::string path = dir + logname;
  if (path.size() >= kPathMax) return logname;
  return path;
}

struct LocalStamp {
  struct tm tm;
  unsigned ms;
};

LocalStamp local_stamp(brtime_t now_ms) {
  LocalStamp s;
  const time_t secs = (time_t)(now_ms / 1000);
  localtime_r(&secs, &s.tm);
  s.ms = (unsigned)(now_ms % 1000);
  return s;
}

// The prefixes are built by hand: printf's field machinery was most of the
// cost of a line.
char* put_digits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = (char)('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "[name  ]": left-aligned, padded with blanks, cut to six characters.
char* put_column(char* p, const char* text) {
  *p++ = '[';
  int i = 0;
  for (; i < 6 && text[i] != '\0'; ++i) *p++ = text[i];
  for (; i < 6; ++i) *p++ = ' ';
  *p++ = ']';
  return p;
}

char* put_columns(char* p, const char* thread, const char* domain, unsigned severity) {
  static const char kHex[] = "0123456789abcdef";
  p = put_column(p, thread);
  p = put_column(p, domain);
  *p++ = '[';
  *p++ = kHex[(severity >> 4) & 0xf];
  *p++ = kHex[severity & 0xf];
  *p++ = ']';
  *p++ = ' ';
  *p = '\0';
  return p;
}

// "[HHMMSS.mmm]" then the columns; returns the length (buf holds >= 48).
int format_console_prefix(char* buf, size_t, const LocalStamp& s, const char* thread,
                          const char* domain, unsigned severity) {
  char* p = buf;
  *p++ = '[';
  p = put_digits(p, (unsigned)s.tm.tm_hour, 2);
  p = put_digits(p, (unsigned)s.tm.tm_min, 2);
  p = put_digits(p, (unsigned)s.tm.tm_sec, 2);
  *p++ = '.';
  p = put_digits(p, s.ms, 3);
  *p++ = ']';
  return (int)(put_columns(p, thread, domain, severity) - buf);
}

// "[YYYYMMDD-HHMMSS.mmm]" then the columns; returns the length (buf >= 56).
int format_file_prefix(char* buf, size_t, const LocalStamp& s, const char* thread,
                       const char* domain, unsigned severity) {
  char* p = buf;
  *p++ = '[';
  p = put_digits(p, (unsigned)(s.tm.tm_year + 1900) % 10000, 4);
  p = put_digits(p, (unsigned)s.tm.tm_mon + 1, 2);
  p = put_digits(p, (unsigned)s.tm.tm_mday, 2);
  *p++ = '-';
  p = put_digits(p, (unsigned)s.tm.tm_hour, 2);
  p = put_digits(p, (unsigned)s.tm.tm_min, 2);
  p = put_digits(p, (unsigned)s.tm.tm_sec, 2);
  *p++ = '.';
  p = put_digits(p, s.ms, 3);
  *p++ = ']';
  return (int)(put_columns(p, thread, domain, severity) - buf);
}

void write_rotation_marker(const LocalStamp& s, const char* thread, const char* text) {
  fprintf(g_logfile, "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] %s",
          s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min,
          s.tm.tm_sec, thread, "LOGROT", 8, text);
}

// Called with the soft lock held and a file open; now is the wall clock.
void rotate_if_due(int64_t ticks, brtime_t now, const LocalStamp& stamp, const char* thread) {
  if (g_zvlogsink__lastrotation == 0) {
    // A stamp ahead of the clock (the clock was set back) counts as new.
    const int64_t age = g_filestart > 0 && now > g_filestart ? (int64_t)(now - g_filestart) : 0;
    g_zvlogsink__lastrotation = ticks - age;
  }
  if (ticks - g_zvlogsink__lastrotation <= kRotateMs) return;
  if (g_zvlogsink__nextrotation > g_zvlogsink__maxrotations) g_zvlogsink__nextrotation = 1;
  // Another program writing the same file may have rotated it already:
  // the name then holds its new file, which must not replace the rotated one.
  struct stat mine, named;
  const bool ours = fstat(fileno(g_logfile), &mine) == 0 && stat(g_logname, &named) == 0 &&
                    mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  write_rotation_marker(stamp, thread, "-------- ROTATING LOG FILE --------\n");
  fclose(g_logfile);
  g_logfile = NULL;
  char rotated[kPathMax + 32];
  if (g_zvlogsink__maxrotations == 1) {
    snprintf(rotated, sizeof(rotated), "%s.toupload", g_logname);
  } else {
    snprintf(rotated, sizeof(rotated), "%s.toupload.%d", g_logname, g_zvlogsink__nextrotation);
  }
  // The rotated name is literal: no pattern expansion here.  rename
  // replaces an older rotated file in the same step.
  int failed = 0;
  if (ours && rename(g_logname, rotated) != 0) failed = errno;
  g_logfile = open_log_file(g_logname);
  if (g_logfile != NULL) {
    // A file that could not be renamed goes on growing: the next period
    // tries again, and the file says why meanwhile.
    char text[160];
    if (failed)
      snprintf(text, sizeof(text), "-------- LOG FILE NOT ROTATED: %s --------\n", strerror(failed));
    write_rotation_marker(stamp, thread, failed ? text : "-------- LOG FILE ROTATED --------\n");
  }
  g_zvlogsink__nextrotation++;
  g_zvlogsink__lastrotation = ticks;
}

void ring_append(const char* line, int len) {
  // A line that does not fit leaves its beginning at the end of the ring and
  // appears whole again at the start; the dump skips the cut copy.
  snprintf(g_ring_wptr, (size_t)g_ring_left, "%s", line);
  const int advance = len < g_ring_left ? len : g_ring_left;
  g_ring_wptr += advance;
  g_ring_left -= advance;
  if (g_ring_left == 0) {
    g_ring_wptr = g_ring;
    g_ring_left = g_zvlogsink__membufsize;
    snprintf(g_ring_wptr, (size_t)g_ring_left, "%s", line);
    const int again = len < g_ring_left ? len : g_ring_left - 1;
    g_ring_wptr += again;
    g_ring_left -= again;
    g_ring_wraps++;
  }
}

// Hands the complete lines of text[0..len) to write in chunks of at most
// 16 KiB; a trailing partial line is dropped.  Returns false when a write
// failed for good.
bool write_complete_lines(const char* text, size_t len, zvlogsink_writer_t write, void* ctx) {
  const size_t kChunk = 16384;
  size_t pos = 0;
  while (pos < len) {
    size_t end = pos;
    size_t last_nl = (size_t)-1;
    while (end < len && end - pos < kChunk) {
      if (text[end] == '\n') last_nl = end;
      end++;
    }
    size_t chunk_end;
    if (last_nl != (size_t)-1) {
      chunk_end = last_nl + 1;
    } else {
      // A single line longer than a chunk gives its first 16 KiB; without a
      // newline ahead at all this is the partial tail.
      const void* nl = memchr(text + pos, '\n', len - pos);
      if (nl == NULL) return true;
      chunk_end = pos + kChunk;
    }
    const brerror_t rc = write(ctx, text + pos, (unsigned)(chunk_end - pos));
    if (rc < 0 && rc != BRERR_TRYAGAIN) return false;
    pos = chunk_end;
    if (last_nl == (size_t)-1) {
      const char* nl = (const char*)memchr(text + pos, '\n', len - pos);
      pos = (size_t)(nl - text) + 1;
    }
  }
  return true;
}

// Writes a preformatted text with write(2) only: safe between fork and exec.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

// Civil date from days since 1970 (proleptic Gregorian), without libc's
// time-zone machinery, for the forked child's lines.
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = (int64_t)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int)(yy + (*m <= 2));
}

}  // namespace

// The soft lock is a mutex taken with a deadline: a writer stuck behind a
// blocked write gives up after 250 ms, and the uncontended path is one
// atomic operation.  The wait is a try-lock loop on the monotonic clock (a
// wall-clock jump must not stretch or cut it): ThreadSanitizer models
// pthread_mutex_trylock but not the deadline-taking locks, and an
// acquisition it cannot see turned every contended line into a false race.
int zvlogsink__lock(void) {
  if (pthread_mutex_trylock(&g_soft_lock) == 0) return 1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec + (int64_t)kLockBudgetMs * 1000000LL;
  long pause = 20000;  // ns; doubles up to 1 ms so a long wait costs little
  for (;;) {
    const struct timespec nap = {0, pause};
    nanosleep(&nap, NULL);
    if (pthread_mutex_trylock(&g_soft_lock) == 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((int64_t)now.tv_sec * 1000000000LL + now.tv_nsec >= deadline) return 0;
    if (pause < 1000000L) pause *= 2;
  }
}

void zvlogsink__unlock(void) { pthread_mutex_unlock(&g_soft_lock); }

brerror_t zvlogsink__init(const char* procname, const char* logname, const char* uploadurl,
                          unsigned flags) {
  if (!zvlogsink__lock()) return BRERR_NONE;
  if (g_initcount == 0) {
    g_procname = dup_or_null(procname);
    g_logname = strdup(resolve_log_path(logname != NULL ? logname : "kestrune.log").c_str());
    if (!(flags & ZVLOGSINK_FLAG_NOFILE)) g_logfile = open_log_file(g_logname);
    g_filestart = g_logfile != NULL ? first_line_time(g_logname) : 0;
    g_uploadurl = dup_or_null(uploadurl);
    g_upload = uploadurl != NULL;
    g_flags = flags;
    if (flags & ZVLOGSINK_FLAG_MEMLOG) {
      g_ring = (char*)calloc(1, (size_t)g_zvlogsink__membufsize);
      g_ring_wptr = g_ring;
      g_ring_left = g_ring != NULL ? g_zvlogsink__membufsize : 0;
      g_ring_wraps = 0;
    }
    refresh_child_clock((time_t)(g_clock() / 1000));
    brlog__addSink(my_log_sink, NULL);
  }
  g_initcount++;
  // The stream is in append mode: its position reads 0 until the first
  // write, so the size comes from the descriptor.
  struct stat st;
  const bool big = g_logfile != NULL && fstat(fileno(g_logfile), &st) == 0 && st.st_size > 1048576;
  zvlogsink__unlock();
  if (big) __brlog("ZVSRVC", BRLOG_SEVERITY_INFO, "Uploading Old Log in zvlogsink__init...\n");
  return BRERR_NONE;
}

brerror_t zvlogsink__initEx(const char* procname, const char* logname, const char* uploadurl,
                            unsigned flags, void* reserved, int maxrotations) {
  (void)reserved;
  const brerror_t rc = zvlogsink__init(procname, logname, uploadurl, flags);
  if (maxrotations > 0) g_zvlogsink__maxrotations = maxrotations;
  return rc;
}

brerror_t zvlogsink__destroy(void) {
  if (!zvlogsink__lock()) return BRERR_NONE;
  if (g_initcount > 0 && --g_initcount == 0) {
    // Refused only when another sink replaced ours: ours is then no longer
    // called, so its state may go all the same.
    brerror__discard(brlog__removeSink(my_log_sink, NULL));
    if (g_logfile != NULL) fclose(g_logfile);
    g_logfile = NULL;
    free(g_procname);
    free(g_logname);
    free(g_uploadurl);
    free(g_ring);
    g_procname = g_logname = g_uploadurl = g_ring = g_ring_wptr = NULL;
    g_ring_left = 0;
    g_ring_wraps = 0;
    g_upload = 0;
    g_flags = 0;
    g_zvlogsink__lastrotation = 0;
    g_filestart = 0;
    g_zvlogsink__nextrotation = 1;
    g_zvlogsink__maxrotations = 1;
  }
  // The lock is static and stays: a thread may still be logging through the
  // old sink pointer it loaded.
  zvlogsink__unlock();
  return BRERR_NONE;
}

void zvlogsink__setClock(brtime_t (*now)(void)) {
  g_clock = now != NULL ? now : brthread__getnowtime;
  if (!zvlogsink__lock()) return;
  if (g_initcount > 0) refresh_child_clock((time_t)(g_clock() / 1000));
  zvlogsink__unlock();
}

void zvlogsink__setLogSeverity(int level) { brlog_setverbosity(level); }

const char* zvlogsink__getLogFileName(void) { return g_logfile != NULL ? g_logname : NULL; }

void my_log_sink(void* data, const char* domain, brlog_severity_e severity, const char* fmt,
                 va_list args) {
  (void)data;
  if (severity > (unsigned)brlog_getverbosity()) return;
  const int64_t ticks = brthread__getticks();
  const brtime_t now = g_clock();
  const LocalStamp stamp = local_stamp(now);
  const char* thread = brthread__getname(brthread__current());
  char prefix[96];
  if (!zvlogsink__lock()) {
    char local[2048];
    vsnprintf(local, sizeof(local) - 1, fmt, args);
    format_console_prefix(prefix, sizeof(prefix), stamp, thread, domain, severity);
    fprintf(stderr, "%s%s", prefix, local);
    fflush(stderr);
    return;
  }
  vsnprintf(g_msgbuf, sizeof(g_msgbuf) - 1, fmt, args);
  if (now / 1000 >= g_child_clock[g_child_slot].valid_until) refresh_child_clock((time_t)(now / 1000));
  if (g_logfile != NULL && !(g_flags & ZVLOGSINK_FLAG_NOROTATE)) rotate_if_due(ticks, now, stamp, thread);
  if (g_flags & (ZVLOGSINK_FLAG_STDOUT | ZVLOGSINK_FLAG_STDERR | ZVLOGSINK_FLAG_MEMLOG)) {
    char line[96 + sizeof(g_msgbuf)];
    const int n = format_console_prefix(line, sizeof(line), stamp, thread, domain, severity);
    const size_t msglen = strlen(g_msgbuf);  // < sizeof(g_msgbuf), so it fits
    memcpy(line + n, g_msgbuf, msglen + 1);
    const int len = n + (int)msglen;
    FILE* echo = (g_flags & ZVLOGSINK_FLAG_STDOUT)   ? stdout
                 : (g_flags & ZVLOGSINK_FLAG_STDERR) ? stderr
                                                     : NULL;
    if (echo != NULL) {
      fputs(line, echo);
      fflush(echo);
    }
    if (g_ring != NULL) ring_append(line, len);
  }
  if (g_logfile != NULL) {
    format_file_prefix(prefix, sizeof(prefix), stamp, thread, domain, severity);
    fputs(prefix, g_logfile);
    fputs(g_msgbuf, g_logfile);
    if (!(g_flags & ZVLOGSINK_FLAG_NOFLUSH)) fflush(g_logfile);
  }
  zvlogsink__unlock();
}

brerror_t zvlogsink__dumpMemoryLogTo(zvlogsink_writer_t write, void* ctx) {
  if (!zvlogsink__lock()) return BRERR_BADSTATE;
  if (g_ring == NULL) {
    zvlogsink__unlock();
    return BRERR_BADSTATE;
  }
  // A snapshot taken under the lock and written without it: writers keep
  // logging meanwhile and the snapshot cannot be overtaken half-read.
  std::string older, newer;
  const size_t wpos = (size_t)(g_ring_wptr - g_ring);
  if (g_ring_wraps > 0) {
    // Skip the terminator of the newest line; the older text ends where the
    // last line written there was cut (a NUL), or at the end of the ring.
    const char* from = g_ring + wpos + 1;
    const char* end = g_ring + g_zvlogsink__membufsize;
    if (from < end) {
      const char* nul = (const char*)memchr(from, '\0', (size_t)(end - from));
      older.assign(from, nul != NULL ? (size_t)(nul - from) : (size_t)(end - from));
    }
  }
  newer.assign(g_ring, wpos);
  zvlogsink__unlock();
  if (!write_complete_lines(older.data(), older.size(), write, ctx)) return BRERR_NONE;
  write_complete_lines(newer.data(), newer.size(), write, ctx);
  return BRERR_NONE;
}

brerror_t zvlogsink__dumpMemoryLog(IZVStream* out) {
  return zvlogsink__dumpMemoryLogTo(
      [](void* ctx, const void* buf, unsigned len) -> brerror_t {
        return (brerror_t)static_cast<IZVStream*>(ctx)->write(buf, len);
      },
      out);
}

void __zvlogsink__logv__inchildpid(const char* domain, brlog_severity_e severity, const char* fmt,
                                   va_list args) {
  const brtime_t now = g_clock();
  const int64_t secs = now / 1000;
  const int64_t local = secs + child_utc_offset(secs);
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  const int hh = (int)(rem / 3600), mm = (int)(rem / 60 % 60), ss = (int)(rem % 60);
  const unsigned ms = (unsigned)(now % 1000);
  char msg[2048];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(msg, sizeof(msg), fmt, copy);
  va_end(copy);
  char line[2048 + 96];
  int n = snprintf(line, sizeof(line), "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s", hh, mm, ss,
                   ms, "FORKPID", domain, severity & 0xff, msg);
  write_all(1, line, (size_t)(n < (int)sizeof(line) ? n : (int)sizeof(line) - 1));
  if (g_logfile != NULL) {
    n = snprintf(line, sizeof(line), "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s",
                 year, month, day, hh, mm, ss, ms, "FORKPID", domain, severity & 0xff, msg);
    write_all(fileno(g_logfile), line, (size_t)(n < (int)sizeof(line) ? n : (int)sizeof(line) - 1));
  }
}

void __zvlogsink__log__inchildpid(const char* domain, brlog_severity_e severity, const char* fmt,
                                  ...) {
  va_list args;
  va_start(args, fmt);
  __zvlogsink__logv__inchildpid(domain, severity, fmt, args);
  va_end(args);
}
