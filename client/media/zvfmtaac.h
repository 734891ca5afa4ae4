// zvfmtaac: the format implementation for ISO base media files (MP4, M4A,
// MOV starting with an "ftyp" box).
//
// It walks the box tree as the file streams past, descending only along
// moov, udta, meta and ilst, and reports the movie header's creation time as
// "EXIF-DateTimeOriginal" and the iTunes-style items "title", "artist",
// "album", "genre", "originalTrackNumber" ("7/12", or "7" when the total
// is 0), "xqx-UniqueAlbumID" and the cover "xqx-tn".  Boxes it does not need are skipped by asking the pump to seek,
// so media data before the movie box costs a seek, not a read.  Log lines go
// to domain "AAC".
//
// Hostile input: a box that overruns its parent is left; a creation time of
// 0 (no time recorded) gives no date; a cover larger than ZVFMT_MAXPICTURE
// and a text of 4096 bytes or more are skipped before anything is allocated.
#ifndef ZVFMTAAC_H
#define ZVFMTAAC_H

#include "zvfmtparser.h"

// Matches a slice of at least 12 bytes with "ftyp" at bytes 4 to 7; the
// implementation starts at the slice's first byte.  BRERR_INVAL otherwise.
extern IZVFormatImplFact* const ZVFmtImplFactAac;

#endif
