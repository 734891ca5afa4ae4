// zvversion: the program's version constants and the parser for dotted
// version texts, with which the service's firmware versions are compared.
#ifndef ZVVERSION_H
#define ZVVERSION_H

#include "brerror.h"

extern const char g_productSKU[];     // product code
extern const char g_swVersionNum[];   // numeric software version
extern const char g_swVersion[];      // software version text
extern const char g_protoVersion[];   // protocol version text
extern const char g_buildDate[];      // "Jun 30 2015 16:08:39" form

// Reads the part of text after its last blank (all of it without one) as up
// to four decimal numbers separated by "." or "_" into out, which is zeroed
// first.  A stray character ends the parse, logged, keeping what was read.
// Returns 0.  Callers compare the four numbers in order.
BR_MUST_CHECK brerror_t zvversion__parse(const char* text, unsigned out[4]);

// 1: this is a release build.
int zvversion__isRelease(void);

#endif
