// zvdump: whole value trees (maps, lists, strings, other objects) written to
// the log as indented lines, three blanks per nesting level (at most 85).
//
// Every line goes through __brlog with the caller's domain and severity, so
// the usual filter applies line by line.  A dump never consumes or changes
// what it shows: map dumps walk a fresh key iterator, list dumps reset the
// list at the end, and every reference taken to inspect a value is released
// before the next value.
#ifndef ZVDUMP_H
#define ZVDUMP_H

#include "brlog.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvobj.h"

// Logs any value: nothing for NULL; a ZVMap or a ZVListIterator as their
// dumps; a string object as one "Str" line; another IZVMap through its
// getAtKey; anything else as one "{UNKNOWN-IZVOBJ}" line with the pointer.
void IZVObj__log(const char* domain, brlog_severity_e severity, IZVObj* value);
// One line per key in the map's key order: NULL, [text], [integer], or
// {type} pointer followed by the dump of an object value one level deeper.
void ZVMap__logMap(const char* domain, brlog_severity_e severity, ZVMap* map);
// One line per element (with the list's name when it has one), objects
// dumped one level deeper; the list is reset() afterwards, so a caller in
// the middle of walking it starts again from the first element.
void ZVListIterator__logIterator(const char* domain, brlog_severity_e severity, ZVListIterator* list);

#endif
