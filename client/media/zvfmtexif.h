// zvfmtexif: the format implementation that reads a JPEG's APP1 "Exif"
// segment as the file streams past and reports "EXIF-Make", "EXIF-Model",
// "EXIF-DateTimeOriginal" and "EXIF-GPSCoordinates".
//
// It walks the first IFD, the Exif sub-IFD and the GPS sub-IFD visiting the
// places it needs in increasing file order, so it never seeks: whatever lies
// behind the reading position (a pointer backwards) is not read.  Log lines
// go to domain "EXIF".
//
// Hostile input: every IFD, entry count and value must lie inside the
// segment (an IFD's count is cut to the entries the segment holds, a value
// outside it is not read); texts are reported at most 99 bytes long; GPS
// coordinates are reported only when both references and both positions
// were read with non-zero denominators.  The capture time is converted to
// UTC with OffsetTimeOriginal when the file has it; without it the camera's
// wall-clock date is taken as UTC.  A DateTimeOriginal that is no calendar
// date (zeros from a camera whose clock was never set, a month 13, a 30
// February, an hour 24, a year outside 1000 to 9999) is not reported.
#ifndef ZVFMTEXIF_H
#define ZVFMTEXIF_H

#include "zvfmtparser.h"

// Matches a JPEG (FF D8 at the slice's start) whose segments in the slice
// lead to an APP1 or run past the slice: the implementation starts at the
// Exif APP1, or at a first APP1 of another kind (XMP) or the segment that
// runs past, from where it walks up to 64 segments for the Exif one,
// stopping at the image data (no items then).  Otherwise matches when the
// first FF E1 pair of the slice (not ending on its last byte) has at least
// 10 bytes from it to the end of the slice and "Exif", 0, 0 at 4 past it;
// the implementation starts at the marker.  BRERR_INVAL otherwise.
extern IZVFormatImplFact* const ZVFmtImplFactExif;

#endif
