#include "brutil.h"

#include <stdint.h>
#include <string.h>

#include "brlog.h"
#include "brstr.h"


// ---- Renderings of binary data --------------------------------------------

BR_MUST_CHECK brerror_t brutil_toHexString(const unsigned char* data, unsigned len, char* out,
                             unsigned outsize) {
  if (outsize == 0) return 0;
  const unsigned fit = (outsize - 1) / 2;
  const unsigned n = len < fit ? len : fit;
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = brstring_hexdigits[data[i] >> 4];
    out[2 * i + 1] = brstring_hexdigits[data[i] & 0xF];
  }
  out[2 * n] = '\0';
  return 0;
}

// Reads up to max bytes of hex digit pairs (dashes skipped) from text into
// out, or only checks them when out is NULL.  Returns the byte count or -1.
static int parse_hex(const char* text, unsigned char* out, unsigned max) {
  const unsigned char* p = (const unsigned char*)text;
  unsigned n = 0;
  while (n < max) {
    while (*p == '-') ++p;
    if (*p == '\0') break;
    const int hi = brstrhexval((unsigned char)*p++);
    while (*p == '-') ++p;
    const int lo = brstrhexval((unsigned char)*p);
    if (hi < 0 || lo < 0) return -1;
    ++p;
    if (out) out[n] = (unsigned char)(hi << 4 | lo);
    ++n;
  }
  return (int)n;
}

int brutil_parseHexString(const char* text, unsigned char* out, unsigned max) {
  // Checked first so that a bad text leaves out as it was.
  if (parse_hex(text, NULL, max) < 0) return -1;
  return parse_hex(text, out, max);
}

// The text form of one byte in a printable column: the byte, ".", or an HTML
// entity when escaping for a page.  Returns its length.
static unsigned printable_piece(unsigned char c, unsigned flags, const char** piece, char* one) {
  if (flags & 1) {
    if (c == '&') return (unsigned)strlen(*piece = "&amp;");
    if (c == '<') return (unsigned)strlen(*piece = "&lt;");
    if (c == '>') return (unsigned)strlen(*piece = "&gt;");
  }
  // "%" never passes, so a rendered column is safe inside a log format.
  *one = (c >= 0x20 && c <= 0x7E && c != '%') ? (char)c : '.';
  *piece = one;
  return 1;
}

BR_MUST_CHECK brerror_t brutil_toPrintableString(const unsigned char* data, unsigned len, char* out,
                                   int outsize, unsigned flags) {
  if (outsize <= 0) return 0;
  unsigned pos = 0;
  for (unsigned i = 0; i < len; ++i) {
    const char* piece;
    char one;
    const unsigned n = printable_piece(data[i], flags, &piece, &one);
    if ((uint64_t)pos + n + 1 > (unsigned)outsize) break;
    memcpy(out + pos, piece, n);
    pos += n;
  }
  out[pos] = '\0';
  return 0;
}

// The escape of one byte for a log line; returns its length.
static unsigned escape_piece(unsigned char c, char piece[4]) {
  piece[0] = '\\';
  switch (c) {
    case 0: piece[1] = '0'; return 2;
    case '\n': piece[1] = 'n'; return 2;
    case '\r': piece[1] = 'r'; return 2;
    case '\\': piece[1] = '\\'; return 2;
    default: break;
  }
  if (c >= 0x20 && c <= 0x7E) {
    piece[0] = (char)c;
    return 1;
  }
  piece[1] = 'x';
  piece[2] = brstring_hexdigits[c >> 4];
  piece[3] = brstring_hexdigits[c & 0xF];
  return 4;
}

unsigned brutil_pescape(char* out, unsigned outsize, const unsigned char* data, unsigned len) {
  unsigned total = 0;
  unsigned pos = 0;
  for (unsigned i = 0; i < len; ++i) {
    char piece[4];
    const unsigned n = escape_piece(data[i], piece);
    total += n;
    if (out && (uint64_t)pos + n + 1 <= outsize) {
      memcpy(out + pos, piece, n);
      pos += n;
    }
  }
  if (out && outsize > 0) out[pos] = '\0';
  return total;
}

void brutil_hexdump(brutil_writefn_t writefn, void* ctx, const void* data, int len,
                    unsigned base, unsigned flags) {
  const unsigned char* bytes = (const unsigned char*)data;
  for (int off = 0; off < len; off += 16) {
    // offset, ": ", 16 hex groups, 2 blanks, 16 entities at most, newline
    char line[8 + 2 + 48 + 2 + 16 * 5 + 1];
    unsigned p = 0;
    const unsigned addr = base + (unsigned)off;
    for (int shift = 28; shift >= 0; shift -= 4)
      line[p++] = brstring_hexdigits[(addr >> shift) & 0xF];
    line[p++] = ':';
    line[p++] = ' ';
    const int n = len - off < 16 ? len - off : 16;
    for (int i = 0; i < 16; ++i) {
      line[p++] = i < n ? brstring_hexdigits[bytes[off + i] >> 4] : ' ';
      line[p++] = i < n ? brstring_hexdigits[bytes[off + i] & 0xF] : ' ';
      line[p++] = ' ';
    }
    line[p++] = ' ';
    line[p++] = ' ';
    for (int i = 0; i < n; ++i) {
      const char* piece;
      char one;
      const unsigned k = printable_piece(bytes[off + i], flags, &piece, &one);
      memcpy(line + p, piece, k);
      p += k;
    }
    line[p++] = '\n';
    writefn(ctx, line, p);
  }
}

// ---- Checksums ------------------------------------------------------------

// Folds a one's-complement sum into 16 bits.  The sum is kept in 64 bits so
// that no carry is lost on buffers larger than 128 KiB.
static uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)sum;
}

unsigned short bripcsum(const unsigned char* data, int len) {
  if (len < 1) return 0xFFFF;
  uint64_t sum = 0;
  int i = 0;
  for (; i + 1 < len; i += 2) sum += (unsigned)(data[i] << 8 | data[i + 1]);
  if (i < len) sum += (unsigned)data[i] << 8;
  return (unsigned short)~fold(sum);
}

// Sums count 16-bit words as they lie in memory (host order).  The one's
// complement sum commutes with byte swapping, so summing in host order and
// storing the result unchanged gives the network-order checksum.
static uint64_t sum_words(const unsigned char* p, unsigned count) {
  uint64_t sum = 0;
  for (unsigned i = 0; i < count; ++i) {
    uint16_t w;
    memcpy(&w, p + 2 * i, 2);
    sum += w;
  }
  return sum;
}

unsigned short brtcpcsum(unsigned char* packet, unsigned tcplen) {
  BRASSERT(((uintptr_t)packet & 1) == 0);
  unsigned char* segment = packet + 20;
  segment[tcplen] = 0;  // pads an odd segment; the caller reserved the byte
  const unsigned char pseudo[4] = {0, packet[9], (unsigned char)(tcplen >> 8),
                                   (unsigned char)tcplen};
  uint64_t sum = sum_words(packet + 12, 4) + sum_words(pseudo, 2);
  sum += sum_words(segment, (tcplen + 1) / 2);
  return (unsigned short)~fold(sum);
}

// ---- Time -----------------------------------------------------------------

static int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to the first of a month (month 1..12) of the
// proleptic Gregorian calendar, counted in 400-year eras of 146097 days so
// that no year is out of range.
static int64_t days_from_civil(int64_t year, int month) {
  year -= month <= 2;
  const int64_t era = floor_div(year, 400);
  const int64_t yoe = year - era * 400;                           // 0..399
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;     // 0..146096
  return era * 146097 + doe - 719468;
}

brtime_t brmktimegm(const struct tm* tm) {
  const int64_t months = (int64_t)tm->tm_year * 12 + tm->tm_mon;
  const int64_t year = 1900 + floor_div(months, 12);
  const int month = (int)(months - floor_div(months, 12) * 12) + 1;
  const int64_t days = days_from_civil(year, month) + tm->tm_mday - 1;
  const int64_t secs = days * 86400 + (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 +
                       tm->tm_sec;
  return secs * 1000;
}

// ---- Other ----------------------------------------------------------------

BR_MUST_CHECK brerror_t bremail_validate(const char* s) {
  if (s == NULL) return BRERR_INVAL;
  const char* at = strchr(s, '@');
  if (at == NULL || at == s || at[1] == '\0') return BRERR_INVAL;
  return 0;
}

BR_MUST_CHECK brerror_t bremail_init(void) { return 0; }

BR_MUST_CHECK brerror_t bremail_shutdown(void) { return 0; }

void brutil_wipe(void* data, size_t len) {
  if (data != NULL && len > 0) explicit_bzero(data, len);
}
