// zvfmtvqxcprobe: the format implementation for movie files (.mov, .mp4,
// .m4v, any case) known to the parser framework as "VQXCPROBE".  It does not
// parse the file's bytes: it runs the probe helper "vqxc_probe" on the file's
// path, reports the capture date of the helper's document as
// "EXIF-DateTimeOriginal", then runs the framework's MP4 reader ("AAC") over
// the file on its own and passes on only its cover picture ("xqx-tn").  The
// framework ends the parse after the first slice.
//
// The helper is looked for beside the programs (resource "vqxc_probe" of type
// "bin"), else in the folder of the property "installdir"; the first path
// found is kept for the life of the process, a failed search is repeated at
// the next match.  A helper that stays silent for a second yields no date; one
// that runs longer than 10 s is sent SIGTERM.  Log domain "VQXCPR".
#ifndef ZVFMTVQXCPROBE_H
#define ZVFMTVQXCPROBE_H

#include <stdint.h>

#include "zvfmtparser.h"

// Matches when the helper is installed and the slice record's path ends in
// ".mov", ".mp4" or ".m4v"; the implementation starts at 0.  BRERR_INVAL otherwise.
extern IZVFormatImplFact* const ZVFmtImplFactVQXCProbe;

// The helper's date "2012-06-30T14:05:09+0200" (year, month, day, hour,
// minute, second and the zone as +HHMM) as milliseconds since 1970 UTC:
// 0 and *ms set; BRERR_INVAL when any of the seven numbers is missing or the date
// cannot be converted (*ms untouched).  The zone's last two digits are
// minutes.
BR_MUST_CHECK brerror_t zvfmtvqxcprobe__parseDate(const char* text, int64_t* ms);

#endif
