/*
 * Splits URLs, reads Range values and converts HTTP dates in both directions, with no state
 * between calls. The date reader moves one cursor through the text with small readers that advance
 * it only on a match, so the order of their calls is the grammar. URL texts other than the user
 * information go out through a copy that cuts and terminates.
 */
#include "brhttp.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "brlog.h"
#include "brstr.h"
#include "brutil.h"

namespace {

const char kDomain[] = "BRHTTP";

// ---- Helpers for HTTP texts -------------------------------------------------

// HTTP dates are English whatever the locale: the C library's names would
// follow LC_TIME.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Copies n bytes of src into dst (size bytes), cut and terminated.
void copyCut(char* dst, unsigned size, const char* src, size_t n) {
  if (dst == NULL || size == 0) return;
  // size is at least 1 here, so size - 1 cannot wrap around.
  if (n > size - 1) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void clearText(char* dst, unsigned size) {
  if (dst != NULL && size > 0) dst[0] = '\0';
}

// The index of the three-letter name at *p in names (any case), advancing
// *p past it; -1 when none matches.
int readName(const char** p, const char* const* names, int count) {
  // The index is the result itself: for months it is already the zero-based value that tm_mon
  // takes.
  for (int i = 0; i < count; i++) {
    if (brstrncasecmp(*p, names[i], 3) == 0) {
      *p += 3;
      return i;
    }
  }
  return -1;
}

// Reads between minDigits and maxDigits decimal digits at *p into *out.
bool readNumber(const char** p, int minDigits, int maxDigits, int* out) {
  int n = 0;
  int value = 0;
  // Stops at maxDigits even if more digits follow; the literal expected next then rejects them.
  // With a limit of 2, "123 " leaves "3 " and the match of " " fails.
  while (n < maxDigits && (*p)[n] >= '0' && (*p)[n] <= '9') {
    value = value * 10 + ((*p)[n] - '0');
    n++;
  }
  if (n < minDigits) return false;
  *p += n;
  *out = value;
  return true;
}

bool readLiteral(const char** p, const char* text) {
  size_t n = strlen(text);
  if (strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}

}  // namespace

brerror_t BRHTTP__parseUrl(const char* url, uint16_t* port, char* scheme, unsigned schemeSize,
                           char* host, unsigned hostSize, char* path, unsigned pathSize,
                           char* userinfo) {
  // Defaults go in before any check, so a url without "://" still leaves the outputs defined.
  if (port != NULL) *port = 80;
  clearText(scheme, schemeSize);
  clearText(host, hostSize);
  clearText(path, pathSize);
  if (userinfo != NULL) userinfo[0] = '\0';
  const char* sep = url != NULL ? strstr(url, "://") : NULL;
  if (sep == NULL) return BRERR_INVAL;
  copyCut(scheme, schemeSize, url, (size_t)(sep - url));

  const char* rest = sep + 3;
  const char* slash = strchr(rest, '/');
  const char* at = strchr(rest, '@');
  const char* hostStart = rest;
  if (at != NULL && (slash == NULL || at < slash)) {
    if (userinfo != NULL) {
      memcpy(userinfo, rest, (size_t)(at - rest));
      userinfo[at - rest] = '\0';
    }
    hostStart = at + 1;
  }
  size_t hostLen = strcspn(hostStart, "/:");
  copyCut(host, hostSize, hostStart, hostLen);

  const char* after = hostStart + hostLen;
  uint16_t portValue = strncmp(url, "https:", 6) == 0 ? 443 : 80;
  if (*after == ':') {
    // Copied out so that the number ends at the '/': for ":8080/a" n is 4, and after then moves 5
    // characters on to "/a".
    char digits[12];
    size_t n = strcspn(after + 1, "/");
    copyCut(digits, sizeof(digits), after + 1, n);
    portValue = (uint16_t)brstrtoul(digits, NULL, 10);
    after += 1 + n;
  }
  if (port != NULL) *port = portValue;
  if (*after == '\0')
    copyCut(path, pathSize, "/", 1);
  else
    copyCut(path, pathSize, after, strlen(after));

  // The user information may carry a password: it never reaches the log.
  if (hostStart != rest)
    __brlog(kDomain, 20, "Parsed url '%.*s://***@%s' -> host '%s' port '%u' path '%s'\n",
            (int)(sep - url), url, hostStart, host ? host : "", (unsigned)portValue,
            path ? path : "");
  else
    __brlog(kDomain, 20, "Parsed url '%s' -> host '%s' port '%u' path '%s'\n", url,
            host ? host : "", (unsigned)portValue, path ? path : "");
  return BRERR_NONE;
}

int BRHTTP__parseHTTPRangeHeader(const char* value, uint64_t range[], int count) {
  // Both elements are written before count is looked at, so range needs room for two whatever
  // count says.
  range[0] = UINT64_MAX;
  range[1] = UINT64_MAX;
  if (count < 1) return 19;
  if (value == NULL || brstrncasecmp(value, "bytes=", 6) != 0) return 0;
  char* end = NULL;
  range[0] = brstrtoull(value + 6, &end, 10);
  // "bytes=100-199" gives 100 and 199; "bytes=100-" has nothing after the '-', so the last byte
  // stays unknown.
  if (end != NULL && end[0] == '-' && end[1] != '\0') range[1] = brstrtoull(end + 1, NULL, 10);
  return 1;
}

int64_t BRHTTP__getHTTPDate(const char* text) {
  if (text == NULL) return BRERR_INVAL;
  const char* p = text;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  int year = 0;
  // The weekday must be a known name, but its index is dropped and not compared with the date.
  if (readName(&p, kDayNames, 7) < 0 || !readLiteral(&p, ", ")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_mday) || !readLiteral(&p, " ")) return BRERR_INVAL;
  if ((tm.tm_mon = readName(&p, kMonthNames, 12)) < 0 || !readLiteral(&p, " ")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 4, &year) || !readLiteral(&p, " ")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_hour) || !readLiteral(&p, ":")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_min) || !readLiteral(&p, ":")) return BRERR_INVAL;
  if (!readNumber(&p, 1, 2, &tm.tm_sec) || !readLiteral(&p, " GMT")) return BRERR_INVAL;
  // Second 60 is let through for leap seconds. Lower bounds are needed only for the day, since
  // readNumber takes no sign.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return BRERR_INVAL;
  // tm_year counts from 1900, so 1994 is stored as 94.
  tm.tm_year = year - 1900;
  return brmktimegm(&tm);
}

int BRHTTP__makeHTTPDate(int64_t ms, char* buf, unsigned size) {
  time_t seconds = (time_t)(ms / 1000);
  struct tm tm;
  if (gmtime_r(&seconds, &tm) == NULL) return BRERR_INVAL;
  char text[64];
  int n = snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday],
                   tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
  // n leaves out the terminator, so n equal to size does not fit either: a 29-character date needs
  // size 30.
  if (buf == NULL || n < 0 || (unsigned)n >= size) {
    if (buf != NULL && size > 0) buf[0] = '\0';
    return BRERR_NOSPACE;
  }
  memcpy(buf, text, (size_t)n + 1);
  return n;
}
