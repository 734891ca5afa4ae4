/*
 * Keeps the version constants as plain arrays and turns a dotted version text into four numbers
 * that callers can compare one by one.
 */
#include "zvversion.h"

#include <stdlib.h>
#include <string.h>

#include "brlog.h"

const char g_productSKU[] = "VQDRIVE";
const char g_swVersionNum[] = "4.5.5.27";
const char g_swVersion[] = "VOZADA RADARIV - 4.5.5.27";
const char g_protoVersion[] = "VQDRIVE - 0.80";
const char g_buildDate[] = __DATE__ " " __TIME__;

brerror_t zvversion__parse(const char* text, unsigned out[4]) {
  const char* blank = strrchr(text, ' ');
  const char* version = blank ? blank + 1 : text;
  for (int i = 0; i < 4; ++i) out[i] = 0;
  const char* p = version;
  for (int i = 0; i < 4; ++i) {
    char* end;
    // Without digits strtoul yields 0 and does not move, so "1..2" reads as 1, 0, 2, 0. A fifth
    // number is ignored without a warning.
    out[i] = (unsigned)strtoul(p, &end, 10);
    p = end;
    if (*p == '\0') break;
    if (*p != '.' && *p != '_') {
      __brlog("IMPORT", BRLOG_SEVERITY_WARNING, "Invalid character in version '%s': '%s'\n", version, p);
      break;
    }
    ++p;
  }
  __brlog("IMPORT", BRLOG_SEVERITY_INFO, "Parsed Version '%s': [%u.%u.%u.%u]\n", version, out[0], out[1], out[2],
          out[3]);
  return 0;
}

int zvversion__isRelease(void) { return 1; }
